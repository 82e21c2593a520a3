#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/Splats.h"

// The checkpoint file: a 112-byte little-endian header, then per parameter group the parameters, first and
// second Adam moments of every splat.
namespace tesk::gs {

constexpr uint64_t kCheckpointHeaderBytes = 112;
constexpr uint64_t kCheckpointBytesPerSplat = 708;  // 59 floats x 3 blocks x 4 bytes
constexpr uint64_t kCheckpointMaxSplats = 268435456;
constexpr uint32_t kCheckpointVersion = 1;

struct CheckpointHeader {
    char magic[8] = {'T', 'E', 'S', 'K', 'C', 'K', 'P', 'T'};
    uint32_t version = kCheckpointVersion;
    uint32_t technique = 0;  // 0 Vanilla, anything else MCMC
    uint32_t step = 0;
    uint32_t iterations = 0;
    uint32_t shDegree = 3;
    uint32_t numDownscales = 2;
    uint32_t downscaleInterval = 0;
    uint32_t groupCount = 6;
    uint64_t count = 0;
    uint64_t cap = 0;
    uint64_t startCount = 0;
    uint64_t rngState = 0;
    uint64_t seed = 0;
    float sceneExtent = 1.0f;
    uint8_t reserved[28] = {};
};

// Empty when the header describes a readable checkpoint in a file of that size, else the reason.
std::string checkpointError(const CheckpointHeader& header, uint64_t fileSize);

// The header of a readable checkpoint; empty for anything else. Never throws for a bad file.
std::optional<CheckpointHeader> peekCheckpoint(const std::string& path);

// Reads the whole checkpoint; throws std::runtime_error "Cannot resume from <path>: <reason>." and the like.
CheckpointHeader loadCheckpoint(const std::string& path, Splats& splats, AdamMoments& moments);

// Writes the header (its count replaced by splats.count) and the body through a ".partial" file. Refuses,
// before touching the destination, what the loader would refuse (no splats, too many, short arrays).
void writeCheckpoint(const std::string& path, const CheckpointHeader& header, const Splats& splats,
                     const AdamMoments& moments);

// The 112 header bytes, and back (no checks).
void encodeCheckpointHeader(const CheckpointHeader& header, uint8_t out[112]);
CheckpointHeader decodeCheckpointHeader(const uint8_t in[112]);

}  // namespace tesk::gs
