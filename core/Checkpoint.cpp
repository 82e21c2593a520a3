/*
 * Reads and writes a training checkpoint: a fixed-size header, then for each parameter group in
 * order the splat values and the two moment arrays m and v. Each block is n times the group's
 * float count times 4 bytes. The encode and decode functions map header fields to fixed byte
 * offsets, and checkpointError checks a decoded header against the file size. peekCheckpoint and
 * loadCheckpoint both use it, peek returning nullopt on any failure and load throwing a
 * runtime_error with a readable reason. writeCheckpoint checks the same limits first, then passes
 * the header and body to writeFileAtomically with a ".partial" suffix.
 */
#include "core/Checkpoint.h"

#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <system_error>

#include "core/SafeFile.h"

namespace tesk::gs {

namespace fs = std::filesystem;

// Header fields and body floats are copied as native bytes, so the files are little-endian only
// because the build is.
static_assert(std::endian::native == std::endian::little, "checkpoint bodies are written as native floats");

namespace {

constexpr char kMagic[8] = {'T', 'E', 'S', 'K', 'C', 'K', 'P', 'T'};

// memcpy instead of a pointer cast, so offsets such as 40 need no alignment for uint64_t.
template <typename T>
void put(uint8_t* out, size_t at, T value) {
    std::memcpy(out + at, &value, sizeof(T));
}

template <typename T>
T get(const uint8_t* in, size_t at) {
    T value;
    std::memcpy(&value, in + at, sizeof(T));
    return value;
}

// Bytes of one float block of group g for n splats.
std::streamsize blockBytes(int g, uint64_t n) {
    // Multiplied in 64 bits before the cast; a group of 3 floats with 1000 splats gives 12000
    // bytes.
    return static_cast<std::streamsize>(n * static_cast<uint64_t>(kGroupFloats[g]) * 4);
}

}  // namespace

void encodeCheckpointHeader(const CheckpointHeader& h, uint8_t out[112]) {
    // Zeroing first writes any byte not covered by the fields below as zero rather than whatever
    // the buffer held.
    std::memset(out, 0, kCheckpointHeaderBytes);
    std::memcpy(out, h.magic, 8);
    put(out, 8, h.version);
    put(out, 12, h.technique);
    put(out, 16, h.step);
    put(out, 20, h.iterations);
    put(out, 24, h.shDegree);
    put(out, 28, h.numDownscales);
    put(out, 32, h.downscaleInterval);
    put(out, 36, h.groupCount);
    put(out, 40, h.count);
    put(out, 48, h.cap);
    put(out, 56, h.startCount);
    put(out, 64, h.rngState);
    put(out, 72, h.seed);
    // sceneExtent is a 4-byte float at offset 80, so the reserved bytes start at 84.
    put(out, 80, h.sceneExtent);
    std::memcpy(out + 84, h.reserved, sizeof(h.reserved));
}

CheckpointHeader decodeCheckpointHeader(const uint8_t in[112]) {
    CheckpointHeader h;
    std::memcpy(h.magic, in, 8);
    h.version = get<uint32_t>(in, 8);
    h.technique = get<uint32_t>(in, 12);
    h.step = get<uint32_t>(in, 16);
    h.iterations = get<uint32_t>(in, 20);
    h.shDegree = get<uint32_t>(in, 24);
    h.numDownscales = get<uint32_t>(in, 28);
    h.downscaleInterval = get<uint32_t>(in, 32);
    h.groupCount = get<uint32_t>(in, 36);
    h.count = get<uint64_t>(in, 40);
    h.cap = get<uint64_t>(in, 48);
    h.startCount = get<uint64_t>(in, 56);
    h.rngState = get<uint64_t>(in, 64);
    h.seed = get<uint64_t>(in, 72);
    h.sceneExtent = get<float>(in, 80);
    std::memcpy(h.reserved, in + 84, sizeof(h.reserved));
    return h;
}

std::string checkpointError(const CheckpointHeader& header, uint64_t fileSize) {
    // The checks run in order and the first failing one gives the reason; the count is bounded
    // before it is multiplied into the expected size.
    if (std::memcmp(header.magic, kMagic, 8) != 0) return "it is not a Corvantis checkpoint";
    if (header.version != kCheckpointVersion) {
        return "it was written by a newer Corvantis (format " + std::to_string(header.version) +
               ", this build reads 1)";
    }
    if (header.groupCount != static_cast<uint32_t>(kGroupCount))
        return "its parameter layout is not one this build knows";
    if (header.count < 1 || header.count > kCheckpointMaxSplats)
        return "it holds an implausible number of splats";
    // With count 1000, the file must hold at least the header plus 1000 times the per-splat bytes;
    // extra trailing bytes are accepted.
    if (fileSize < kCheckpointHeaderBytes + kCheckpointBytesPerSplat * header.count) {
        return "it is truncated (" + std::to_string(fileSize) + " bytes)";
    }
    return {};
}

std::optional<CheckpointHeader> peekCheckpoint(const std::string& path) {
    try {
        std::ifstream in(fs::path(path), std::ios::binary);
        // Any failure, including an exception from the stream or the filesystem, yields nullopt
        // rather than a reason.
        if (!in) return std::nullopt;
        uint8_t bytes[kCheckpointHeaderBytes];
        if (!in.read(reinterpret_cast<char*>(bytes), sizeof(bytes))) return std::nullopt;
        std::error_code ec;
        const uint64_t size = fs::file_size(fs::path(path), ec);
        if (ec) return std::nullopt;
        const CheckpointHeader header = decodeCheckpointHeader(bytes);
        if (!checkpointError(header, size).empty()) return std::nullopt;
        return header;
    } catch (...) {
        return std::nullopt;
    }
}

CheckpointHeader loadCheckpoint(const std::string& path, Splats& splats, AdamMoments& moments) {
    std::ifstream in(fs::path(path), std::ios::binary);
    if (!in) throw std::runtime_error("Could not open " + path);
    std::error_code ec;
    uint64_t size = fs::file_size(fs::path(path), ec);
    // An unknown size passes the size check, and a short file is then caught by the block reads
    // below.
    if (ec) size = std::numeric_limits<uint64_t>::max();
    uint8_t bytes[kCheckpointHeaderBytes];
    if (!in.read(reinterpret_cast<char*>(bytes), sizeof(bytes))) {
        throw std::runtime_error("Cannot resume from " + path + ": it is too small to be a checkpoint.");
    }
    const CheckpointHeader header = decodeCheckpointHeader(bytes);
    const std::string reason = checkpointError(header, size);
    if (!reason.empty()) throw std::runtime_error("Cannot resume from " + path + ": " + reason + ".");

    const uint64_t n = header.count;
    // Sized to the header's count before the blocks are read into them.
    splats.resize(n);
    splats.shDegree = static_cast<int32_t>(header.shDegree);
    moments.resize(n);
    // Each group's block order is values, then m, then v, the same order writeCheckpoint writes.
    for (int g = 0; g < kGroupCount; ++g) {
        const std::streamsize bytesPerBlock = blockBytes(g, n);
        in.read(reinterpret_cast<char*>(splats.group(g).data()), bytesPerBlock);
        in.read(reinterpret_cast<char*>(moments.m[g].data()), bytesPerBlock);
        in.read(reinterpret_cast<char*>(moments.v[g].data()), bytesPerBlock);
        // A failed read leaves the stream failed, so this one check per group also catches a short
        // read earlier in that group.
        if (!in) throw std::runtime_error("Cannot resume from " + path + ": it is truncated.");
    }
    return header;
}

void writeCheckpoint(const std::string& path, const CheckpointHeader& header, const Splats& splats,
                     const AdamMoments& moments) {
    const uint64_t n = splats.count;
    // Refuse here what the loader would refuse, before the good checkpoint at `path` is touched.
    if (n < 1) throw std::runtime_error("Could not write " + path + ": there are no splats to save");
    if (n > kCheckpointMaxSplats) throw std::runtime_error("Could not write " + path + ": too many splats");
    // Each buffer must hold at least n times the group's float count, because the writer copies
    // exactly that many floats from it.
    for (int g = 0; g < kGroupCount; ++g) {
        const uint64_t needed = n * static_cast<uint64_t>(kGroupFloats[g]);
        if (splats.group(g).size() < needed || moments.m[g].size() < needed || moments.v[g].size() < needed) {
            throw std::runtime_error("Could not write " + path + ": the " + kGroupNames[g] +
                                     " data is shorter than the splat count");
        }
    }

    std::error_code ec;
    const fs::path parent = fs::path(path).parent_path();
    // Missing parent directories are created first; the error code keeps a failure here from
    // throwing.
    if (!parent.empty()) fs::create_directories(parent, ec);

    CheckpointHeader stored = header;
    // The stored count is the splat count, not whatever the caller's header carried, so the header
    // matches the body.
    stored.count = n;
    uint8_t bytes[kCheckpointHeaderBytes];
    encodeCheckpointHeader(stored, bytes);
    static const SafeWriteWording kCheckpointWording{"Could not write ", "Could not write ", " (disk full?)",
                                                     "Could not replace "};
    // The lambda writes the header and then the blocks in the order loadCheckpoint reads them; the
    // ".partial" suffix and the wording go to writeFileAtomically.
    writeFileAtomically(
        path,
        [&](std::ostream& out) {
        out.write(reinterpret_cast<const char*>(bytes), sizeof(bytes));
        for (int g = 0; g < kGroupCount; ++g) {
            const std::streamsize bytesPerBlock = blockBytes(g, n);
            out.write(reinterpret_cast<const char*>(splats.group(g).data()), bytesPerBlock);
            out.write(reinterpret_cast<const char*>(moments.m[g].data()), bytesPerBlock);
            out.write(reinterpret_cast<const char*>(moments.v[g].data()), bytesPerBlock);
        }
        },
        ".partial", kCheckpointWording);
}

}  // namespace tesk::gs
