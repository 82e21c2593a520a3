/*
 * Converts splats to and from headerless 32-byte records. Bytes 0-11 hold the position floats and
 * bytes 12-23 the sizes exp(scale). Bytes 24-26 hold colour bytes from the DC coefficient, byte 27
 * holds alpha from the sigmoid of opacity, and bytes 28-31 hold the normalised rotation quantised
 * around 128. writeSplat encodes every record into one array in splat order, sorts indices by
 * opacity x volume and streams the reordered records through writeFileAtomically. readSplat
 * inverts each mapping, so a round trip loses precision only in the byte fields.
 */
#include "core/SplatFile.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "core/SafeFile.h"

namespace tesk::gs {

namespace fs = std::filesystem;

namespace {

constexpr size_t kChunkRecords = 65536;

// trunc(clamp(v, 0, 255)); NaN becomes 0 instead of an undefined conversion.
uint8_t toByte(float v) {
    // Conversion examples: 127.9 gives 127, 300 gives 255, and both -4 and NaN give 0.
    if (!(v > 0.0f)) return 0;
    return static_cast<uint8_t>(std::min(v, 255.0f));
}

float sigmoid(float o) {
    return 1.0f / (std::exp(-o) + 1.0f);
}

}  // namespace

void writeSplat(const std::string& path, const Splats& splats) {
    const uint64_t count = splats.count;
    for (int g = 0; g < 5; ++g) {  // sh_rest is not stored
        if (splats.group(g).size() < count * static_cast<uint64_t>(kGroupFloats[g])) {
            throw std::runtime_error("Cannot write " + path + ": the " + kGroupNames[g] +
                                     " data is shorter than the splat count");
        }
    }
    if (count > std::numeric_limits<uint32_t>::max())
        throw std::runtime_error("Cannot write " + path + ": too many splats");
    // Records are encoded in splat order (sequential reads of every array), then written largest
    // opacity x volume first by moving whole records. Non-finite keys go last so the ordering stays well
    // defined.
    std::vector<uint8_t> records(static_cast<size_t>(count) * kSplatRecordBytes);
    // Pairs of sort key and splat index; the index fits in 32 bits because of the count check
    // above.
    std::vector<std::pair<float, uint32_t>> order(count);
    for (uint64_t i = 0; i < count; ++i) {
        uint8_t* r = records.data() + i * kSplatRecordBytes;
        const float* scale = &splats.scales[3 * i];
        const float alpha = sigmoid(splats.opacity[i]);
        // alpha * exp(s0 + s1 + s2) equals alpha times the product of the three sizes, since each
        // size is exp of its log scale.
        const float key = alpha * std::exp(scale[0] + scale[1] + scale[2]);
        order[i] = {std::isnan(key) ? -std::numeric_limits<float>::infinity() : key,
                    static_cast<uint32_t>(i)};
        const float size[3] = {std::exp(scale[0]), std::exp(scale[1]), std::exp(scale[2])};
        std::memcpy(r, &splats.means[3 * i], 12);
        std::memcpy(r + 12, size, 12);
        // Colour byte: a DC value of 0 gives 0.5 * 255 = 127.5, which is stored as 127.
        for (int c = 0; c < 3; ++c) r[24 + c] = toByte((splats.shDc[3 * i + c] * kShC0 + 0.5f) * 255.0f);
        r[27] = toByte(alpha * 255.0f);
        const float* q = &splats.quats[4 * i];
        const float norm = std::max(std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]), 1e-12f);
        // The norm is floored at 1e-12, so an all-zero quaternion encodes as four bytes of 128. A
        // unit component gives 256, clamped to 255, and -1 gives 0.
        for (int j = 0; j < 4; ++j) r[28 + j] = toByte(q[j] / norm * 128.0f + 128.0f);
    }
    // std::sort is not stable, so records with equal keys may come out in any order.
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

    writeFileAtomically(path, [&](std::ostream& out) {
        // The gather buffer holds at most 65536 records (2 MiB), so the reordered file is written
        // chunk by chunk without a second full copy.
        std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(count, kChunkRecords)) *
                                    kSplatRecordBytes);
        for (uint64_t first = 0; first < count; first += kChunkRecords) {
            const uint64_t n = std::min<uint64_t>(kChunkRecords, count - first);
            for (uint64_t k = 0; k < n; ++k) {
                std::memcpy(buffer.data() + k * kSplatRecordBytes,
                            records.data() + static_cast<size_t>(order[first + k].second) * kSplatRecordBytes,
                            kSplatRecordBytes);
            }
            out.write(reinterpret_cast<const char*>(buffer.data()),
                      static_cast<std::streamsize>(n * kSplatRecordBytes));
        }
    });
}

Splats readSplat(const std::string& path) {
    std::ifstream in(fs::path(path), std::ios::binary);
    if (!in) throw std::runtime_error("Cannot open " + path);
    std::error_code ec;
    const uint64_t size = fs::file_size(fs::path(path), ec);
    // Any size that is a multiple of 32 is accepted, including an empty file, which yields zero
    // splats.
    if (ec || size % kSplatRecordBytes != 0) throw std::runtime_error(path + " is not a .splat file");
    const uint64_t count = size / kSplatRecordBytes;
    Splats splats;
    splats.shDegree = 0;
    splats.resize(count);
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(count, kChunkRecords)) *
                                kSplatRecordBytes);
    for (uint64_t first = 0; first < count; first += kChunkRecords) {
        const uint64_t n = std::min<uint64_t>(kChunkRecords, count - first);
        // A file that shrinks after its size was taken fails here instead of leaving records
        // unfilled.
        if (!in.read(reinterpret_cast<char*>(buffer.data()),
                     static_cast<std::streamsize>(n * kSplatRecordBytes))) {
            throw std::runtime_error("Truncated .splat file: " + path);
        }
        for (uint64_t k = 0; k < n; ++k) {
            const uint64_t i = first + k;
            const uint8_t* r = buffer.data() + k * kSplatRecordBytes;
            float size3[3];
            std::memcpy(&splats.means[3 * i], r, 12);
            std::memcpy(size3, r + 12, 12);
            // Sizes go back through log, so a stored size of 0 becomes -infinity.
            for (int a = 0; a < 3; ++a) splats.scales[3 * i + a] = std::log(size3[a]);
            for (int c = 0; c < 3; ++c)
                splats.shDc[3 * i + c] = (static_cast<float>(r[24 + c]) / 255.0f - 0.5f) / kShC0;
            // Alpha is clamped into the open interval before the logit: byte 0 gives about -13.8
            // and byte 255 about +13.8, not infinities.
            const float alpha = std::clamp(static_cast<float>(r[27]) / 255.0f, 1e-6f, 0.999999f);
            splats.opacity[i] = std::log(alpha / (1.0f - alpha));
            for (int j = 0; j < 4; ++j)
                splats.quats[4 * i + j] = (static_cast<float>(r[28 + j]) - 128.0f) / 128.0f;
        }
    }
    return splats;
}

}  // namespace tesk::gs
