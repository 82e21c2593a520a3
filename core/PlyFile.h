#pragma once
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "core/Splats.h"

// scene.ply (binary little-endian Gaussian-splat PLY) writing, and reading of splat and point-cloud PLYs.
namespace tesk::gs {

struct PlyProperty {
    std::string name;
    std::string type;     // the type word as written
    uint64_t offset = 0;  // inside a binary vertex row
    uint64_t size = 0;
};

struct PlyHeader {
    std::string format;
    uint64_t vertexCount = 0;
    std::vector<PlyProperty> properties;  // of the vertex element, in header order
    uint64_t stride = 0;                  // bytes of one binary vertex row
    bool vertexFirst = true;
};

// The 62 property names of a written vertex, in order.
const std::vector<std::string>& plyPropertyNames();

// The header text writePly writes.
std::string plyHeaderText(uint64_t count, const std::string& comment);

// Writes splats as scene.ply through a ".partial" file. Throws std::runtime_error.
void writePly(const std::string& path, const Splats& splats, const std::string& comment);

// Reads only the header. False (outputs untouched) when the file cannot be opened or parsed.
bool probePly(const std::string& path, uint64_t& vertexCount, bool& isSplat);

// Reads a Gaussian-splat PLY, or a point cloud as small round splats. Throws std::runtime_error.
Splats loadPly(const std::string& path);

// Reads the header and leaves the stream at the first data byte. Throws std::runtime_error; refuses unknown
// property types.
PlyHeader parsePlyHeader(std::istream& in, const std::string& path);

// Size of a property type in bytes; 0 for an unknown type.
uint64_t plyTypeSize(const std::string& type);
// Little-endian value of a known type, widened to double; 0.0 for an unknown type.
double readPlyValue(const uint8_t* bytes, const std::string& type);

}  // namespace tesk::gs
