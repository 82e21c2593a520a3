#pragma once
// The Vulkan device shared by every GPU test of a test program.
#include "core/KernelRegistry.h"
#include "core/VulkanContext.h"

namespace tesk::test {

// One process-wide context without presentation, made on first use (after disableImplicitLayers). The
// Khronos validation layer is on unless TESK_TEST_VALIDATION is 0; any validation message fails the test
// that caused it.
gs::VulkanContext& gpuContext();

// (Re)installs the observer that fails the running test on any validation message; gpuContext() installs
// it, a test that provokes a message on purpose swaps it out and calls this afterwards.
void failOnValidationMessages();

// One process-wide kernel registry on gpuContext(), so each pipeline is built once per test program.
gs::KernelRegistry& gpuRegistry();

}  // namespace tesk::test
