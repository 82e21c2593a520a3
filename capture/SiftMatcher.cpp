/*
 * Builds the image pairs to match and runs GpuSiftMatcher::match, which matches SIFT descriptors
 * on the GPU and stores the matches in a COLMAP database. match reads the descriptors of every
 * image named in the pairs into host chunks under a byte budget. It then sorts the pairs so that
 * those needing the same two chunks sit together, and keeps at most two chunks on the device, one
 * per slot. Each run of pairs is split into batches; each pair records three kernels (tile
 * partials, reduce, cross) into one results buffer, and after a submit the results are downloaded,
 * checked and written, all inside one database transaction committed at the end.
 */
#include "capture/SiftMatcher.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

#include "capture/LogStore.h"
#include "core/CommandRecorder.h"
#include "core/GpuBuffer.h"
#include "core/KernelRegistry.h"
#include "core/VulkanContext.h"

namespace tesk {

namespace {

// Bytes of one descriptor in a chunk; a descriptor's index inside its chunk is its byte offset
// divided by this.
constexpr uint64_t kDescriptorBytes = 128;
// Descriptors per tile side; tilesOf rounds up with it, so 130 descriptors make 3 tiles.
constexpr uint32_t kTile = 64;

// Where one image's descriptors lie among the host chunks.
struct ChunkLocation {
    // Index into the list of host chunks.
    uint32_t chunk = 0;
    // Index, in descriptors, of the image's first descriptor inside its chunk.
    uint32_t first = 0;
    // Descriptors of the image; a negative count from the database is stored as 0.
    uint32_t count = 0;
};

// Push constants are passed as raw bytes with sizeof, so each struct's field order and types are
// the layout its kernel receives; offsets count descriptors, not bytes.
struct TilesPush {
    uint32_t offsetA, offsetB, na, nb, tilesA, tilesB;
};
struct ReducePush {
    uint32_t na, nb, tilesA, tilesB;
    float maxRatio, maxDistance;
};
struct CrossPush {
    uint32_t na, resultOffset, crossCheck;
};

// Ceiling division: 0 gives 0, 64 gives 1, 65 gives 2.
uint32_t tilesOf(uint32_t n) {
    return (n + kTile - 1) / kTile;
}

// A null flag means the call cannot be cancelled; the throw leaves match before its commit.
void checkCancel(const std::atomic<bool>* cancel) {
    if (cancel && cancel->load()) throw std::runtime_error("Cancelled");
}

// One pair recorded into the current batch.
struct BatchEntry {
    ImagePair pair;  // oriented: first image's descriptors are the rows
    // Index in the results buffer where this pair's na entries begin, one entry per row
    // descriptor.
    uint32_t resultOffset = 0;
    uint32_t na = 0;
    uint32_t nb = 0;
};

}  // namespace

// For n images reserves n(n-1)/2 pairs, e.g. 6 for 4 images; the size check keeps size() - 1 from
// wrapping on an empty list.
std::vector<ImagePair> exhaustivePairs(const std::vector<DbImage>& images) {
    std::vector<ImagePair> pairs;
    if (images.size() > 1) pairs.reserve(images.size() * (images.size() - 1) / 2);
    for (size_t i = 0; i < images.size(); ++i)
        for (size_t j = i + 1; j < images.size(); ++j)
            pairs.emplace_back(images[i].imageId, images[j].imageId);
    return pairs;
}

// The set `seen` is per image, so a neighbour reached by both loops is added once. With overlap 3
// and quadratic, image 0 gets 1, 2, 3, then steps 1 and 2 again (skipped) and 4. Indices past the
// end are dropped.
std::vector<ImagePair> sequentialPairs(const std::vector<DbImage>& images, int32_t overlap, bool quadratic) {
    std::vector<ImagePair> pairs;
    if (overlap <= 0) return pairs;
    const size_t n = images.size();
    for (size_t i = 0; i < n; ++i) {
        std::set<size_t> seen;
        const auto add = [&](size_t j) {
            if (j >= n || !seen.insert(j).second) return;
            pairs.emplace_back(images[i].imageId, images[j].imageId);
        };
        for (int32_t k = 1; k <= overlap; ++k) add(i + size_t(k));
        if (quadratic)
            for (int32_t e = 0; e < 30 && e < overlap; ++e) add(i + (size_t(1) << e));
    }
    return pairs;
}

// Stores the pointers as given; a null context is only rejected by match once there are pairs to
// match.
GpuSiftMatcher::GpuSiftMatcher(gs::VulkanContext* context, LogStore* log, const std::atomic<bool>* cancel)
    : context_(context), log_(log), cancel_(cancel) {}

GpuMatchResult GpuSiftMatcher::match(const std::string& databasePath, const std::vector<ImagePair>& pairs,
                                     const SiftMatchParams& params, const ProgressFn& progress) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    GpuMatchResult result;
    result.pairs = pairs.size();
    // Counters are reset before any early return, so they always describe this call.
    lastChunks_ = lastBatches_ = lastUploads_ = 0;
    if (pairs.empty()) return result;
    if (!context_) throw std::runtime_error("GPU matching needs a Vulkan device");

    // The database is opened before any GPU object, so those objects are destroyed first however
    // match is left.
    ColmapDatabase db(databasePath);
    progress("Reading features", std::nullopt);

    // Descriptors of every image in the pairs, in id order, gathered into host chunks of at most the budget.
    const gs::DeviceInfo& info = context_->info();
    // A budget of 0 derives one: a quarter of device-local memory but at least 268435456 bytes,
    // then at most half the largest allocation; e.g. 8 GiB of local memory gives 2 GiB when
    // allocations allow 4 GiB or more.
    uint64_t budget = tuning_.chunkBytes;
    if (budget == 0) {
        budget = std::min<uint64_t>(std::max<uint64_t>(info.deviceLocalBytes / 4, 268435456ull),
                                    info.maxAllocationSize / 2);
        // A chunk is bound whole; keep it inside the storage-buffer range the device can address.
        if (info.maxStorageBufferRange > 0) budget = std::min<uint64_t>(budget, info.maxStorageBufferRange);
    }
    // A set gives each image once and in ascending id order, whatever the pairs repeat.
    std::set<uint32_t> ids;
    for (const ImagePair& p : pairs) {
        ids.insert(p.first);
        ids.insert(p.second);
    }
    std::vector<std::vector<uint8_t>> chunks(1);
    std::map<uint32_t, ChunkLocation> where;
    uint32_t maxCount = 0;
    std::vector<uint8_t> one;
    for (uint32_t id : ids) {
        one.clear();
        const int32_t count = db.readDescriptors(id, one);
        // A new chunk starts only when the current one is not empty, so an image larger than the
        // budget gets a chunk of its own instead of leaving an empty one behind.
        if (!chunks.back().empty() && chunks.back().size() + one.size() > budget) chunks.emplace_back();
        ChunkLocation location;
        location.chunk = uint32_t(chunks.size() - 1);
        location.first = uint32_t(chunks.back().size() / kDescriptorBytes);
        location.count = uint32_t(std::max(count, 0));
        chunks.back().insert(chunks.back().end(), one.begin(), one.end());
        where[id] = location;
        maxCount = std::max(maxCount, location.count);
        checkCancel(cancel_);
    }
    // Swapping with an empty vector releases the read buffer's memory.
    std::vector<uint8_t>().swap(one);
    lastChunks_ = uint32_t(chunks.size());
    // No image has any descriptors: nothing is matched, no transaction is opened, and the result
    // only carries the pair count.
    if (maxCount == 0) return result;

    // GPU objects of this call. Declared after the database, so they go first on every way out.
    gs::VulkanContext& context = *context_;
    // The largest image sizes every per-pair buffer: the partials hold tilesM x M entries of 16
    // bytes, matchA and matchB 4 bytes per descriptor.
    const uint64_t M = maxCount;
    const uint64_t tilesM = (M + kTile - 1) / kTile;
    uint64_t capacity = tuning_.resultCapacity;
    if (capacity == 0) {
        // Results are 4-byte entries; for M = 1000 the formula gives 1.5e6 entries. The outer max
        // keeps room for at least one pair of the largest image.
        capacity = std::max<uint64_t>(M, uint64_t(1.5e9 / double(M)));
        // With very few descriptors per image the formula asks for gigabytes; a buffer the device can
        // allocate and bind serves just as well, since a batch stops when the results are full.
        uint64_t limit = info.maxAllocationSize;
        if (info.maxStorageBufferRange > 0) limit = std::min<uint64_t>(limit, info.maxStorageBufferRange);
        capacity = std::max<uint64_t>(M, std::min<uint64_t>(capacity, limit / 4));
    }
    gs::KernelRegistry registry(context);
    gs::CommandRecorder recorder(context, registry);
    if (tuning_.waitLimit.count() > 0) recorder.setWaitLimit(tuning_.waitLimit);
    gs::Transfer transfer(context);
    gs::GpuBuffer rowPartials(context, tilesM * M * 16, gs::BufferKind::Device, "match row partials");
    gs::GpuBuffer columnPartials(context, tilesM * M * 16, gs::BufferKind::Device, "match column partials");
    gs::GpuBuffer matchA(context, 4 * M, gs::BufferKind::Device, "match A");
    gs::GpuBuffer matchB(context, 4 * M, gs::BufferKind::Device, "match B");
    gs::GpuBuffer results(context, 4 * capacity, gs::BufferKind::Device, "match results");
    // Two descriptor slots (rows, columns); `loaded` holds each slot's chunk index, -1 when empty,
    // so a chunk already in place is not uploaded again. The 128-byte minimum keeps an empty chunk
    // from asking for a zero-size buffer.
    gs::GpuBuffer slot[2];
    int64_t loaded[2] = {-1, -1};
    const auto uploadDescriptors = [&](int s, uint32_t chunk) {
        if (loaded[s] == int64_t(chunk)) return;
        const std::vector<uint8_t>& bytes = chunks[chunk];
        slot[s] = gs::GpuBuffer(context, std::max<uint64_t>(bytes.size(), 128), gs::BufferKind::Device,
                                "descriptors");
        transfer.upload(slot[s], bytes.data(), bytes.size(), 0);
        loaded[s] = chunk;
        ++lastUploads_;
    };

    // Pairs that need the same chunks become neighbours, keeping their given order among themselves.
    const auto chunksOf = [&](const ImagePair& p) {
        const uint32_t a = where[p.first].chunk;
        const uint32_t b = where[p.second].chunk;
        return std::make_pair(std::min(a, b), std::max(a, b));
    };
    // The stable sort groups pairs by (lower chunk, higher chunk) and keeps the given order within
    // a group.
    std::vector<ImagePair> sorted = pairs;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](const ImagePair& x, const ImagePair& y) { return chunksOf(x) < chunksOf(y); });

    // Every write below belongs to this transaction; an exception before the commit leaves none of
    // them committed.
    db.begin();
    auto lastReport = Clock::now();
    const size_t total = sorted.size();
    size_t done = 0;
    size_t p = 0;
    std::vector<BatchEntry> batch;
    std::vector<uint32_t> flat;
    // Each pass handles one run of pairs with the same chunk pair, in one batch or more; when both
    // images share a chunk, rows and columns read the same slot.
    while (p < total) {
        checkCancel(cancel_);
        const auto [lo, hi] = chunksOf(sorted[p]);
        uploadDescriptors(0, lo);
        if (hi != lo) uploadDescriptors(1, hi);
        gs::GpuBuffer& columns = hi != lo ? slot[1] : slot[0];

        batch.clear();
        double work = 0;
        uint64_t used = 0;
        while (p < total) {
            ImagePair pair = sorted[p];
            if (chunksOf(pair) != std::make_pair(lo, hi)) break;
            // Orients the pair so its first image lies in slot 0; the written match and goodPairs
            // keep this orientation.
            if (where[pair.first].chunk != lo) std::swap(pair.first, pair.second);
            const ChunkLocation& a = where[pair.first];
            const ChunkLocation& b = where[pair.second];
            const double products = double(a.count) * double(b.count);
            // A batch closes when the work or the results buffer would overflow, but never while
            // empty, so a single heavy pair still runs alone; capacity >= M keeps its entries in
            // bounds.
            if (!batch.empty() && (work + products > tuning_.batchWork || used + a.count > capacity)) break;
            ++p;
            // A pair with no descriptors on either side is counted done without any GPU work or
            // database write.
            if (a.count == 0 || b.count == 0) {
                ++done;
                continue;
            }
            // The grid is tilesB x tilesA: for 130 row and 70 column descriptors that is 2 x 3
            // groups.
            const TilesPush tiles{a.first, b.first, a.count, b.count, tilesOf(a.count), tilesOf(b.count)};
            recorder.dispatch("sift_match_tiles", {slot[0], columns, rowPartials, columnPartials}, &tiles,
                              sizeof tiles, tiles.tilesB, tiles.tilesA, 1);
            const ReducePush reduce{a.count,      b.count,         tiles.tilesA,
                                    tiles.tilesB, params.maxRatio, params.maxDistance};
            // One invocation per row and per column descriptor, na + nb in all.
            recorder.dispatch1D("sift_match_reduce", {rowPartials, columnPartials, matchA, matchB}, &reduce,
                                sizeof reduce, uint64_t(a.count) + b.count);
            const CrossPush cross{a.count, uint32_t(used), params.crossCheck ? 1u : 0u};
            recorder.dispatch1D("sift_match_cross", {matchA, matchB, results}, &cross, sizeof cross, a.count);
            batch.push_back({pair, uint32_t(used), a.count, b.count});
            used += a.count;
            work += products;
        }

        if (!batch.empty()) {
            recorder.submitAndWait();
            ++lastBatches_;
            // Only the `used` entries filled by this batch are downloaded; a negative entry means
            // the row descriptor has no match.
            const std::vector<uint32_t> values = gs::downloadU32(transfer, results, used);
            for (const BatchEntry& entry : batch) {
                flat.clear();
                for (uint32_t i = 0; i < entry.na; ++i) {
                    const int32_t j = int32_t(values[entry.resultOffset + i]);
                    if (j < 0) continue;
                    // Whatever the GPU returned must name a real descriptor before COLMAP reads it.
                    if (uint32_t(j) >= entry.nb)
                        throw std::runtime_error("The GPU matcher returned an invalid feature index (" +
                                                 std::to_string(j) + " of " + std::to_string(entry.nb) +
                                                 ").");
                    flat.push_back(i);
                    flat.push_back(uint32_t(j));
                }
                // flat holds (row, column) index pairs, so its length halves to the match count;
                // pairs without matches are neither written nor counted.
                const uint64_t count = flat.size() / 2;
                if (count > 0) {
                    ++result.pairsWithMatches;
                    result.matches += count;
                    if (count >= params.minMatches) result.goodPairs.push_back(entry.pair);
                    db.writeMatches(entry.pair.first, entry.pair.second, flat);
                }
                ++done;
            }
        }
        const auto now = Clock::now();
        // An interval of 0 reports after every batch, and the final pass always reports, so the
        // last fraction is 1.
        if (now - lastReport > tuning_.progressInterval || tuning_.progressInterval.count() == 0 ||
            p >= total) {
            progress("Matching on the GPU " + std::to_string(done) + "/" + std::to_string(total),
                     double(done) / double(total));
            lastReport = now;
        }
    }
    // The single commit of all matches written above.
    db.commit();
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();

    if (log_) {
        // The chunk count is shown only when descriptors were split; snprintf cuts the line at 199
        // characters.
        const std::string suffix = chunks.size() >= 2 ? ", " + std::to_string(chunks.size()) + " chunks" : "";
        char line[200];
        std::snprintf(line, sizeof line,
                      "GPU matching: %zu pairs in %.1f s (%zu with matches, %zu matches%s)",
                      size_t(result.pairs), result.seconds, size_t(result.pairsWithMatches),
                      size_t(result.matches), suffix.c_str());
        log_->add(LogStore::kInfo, line);
    }
    return result;
}

}  // namespace tesk
