#pragma once
#include <cstdint>
#include <string>

#include "core/Splats.h"

// scene.splat: headerless 32-byte records (position, size, colour, alpha, rotation), largest first.
namespace tesk::gs {

constexpr uint64_t kSplatRecordBytes = 32;

// Writes splats ordered by opacity x volume through a ".partial" file. Throws std::runtime_error.
void writeSplat(const std::string& path, const Splats& splats);

// Reads the records back (quantised colour, alpha and rotation; shDegree 0, no higher coefficients).
// Throws std::runtime_error when the file cannot be read or its size is not a multiple of 32.
Splats readSplat(const std::string& path);

}  // namespace tesk::gs
