#pragma once
// The trainer tests use the shared synthetic dataset writer.
#include "tests/support/SyntheticDataset.h"
