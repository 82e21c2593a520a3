#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/ColmapDatabase.h"

namespace tesk {

namespace gs {
class VulkanContext;
}
class LogStore;

// Progress of COLMAP work: a label and, when there is a measure, a fraction from 0 to 1. It may be called
// from another thread than the caller's.
using ProgressFn = std::function<void(const std::string& text, std::optional<double> fraction)>;

// Two COLMAP image ids.
using ImagePair = std::pair<uint32_t, uint32_t>;

struct SiftMatchParams {
    float maxRatio = 0.8f;     // ratio test between the best and the second-best match
    float maxDistance = 0.7f;  // largest accepted angle between two descriptors, radians
    bool crossCheck = true;    // keep only mutual best matches
    uint64_t minMatches = 15;  // matches a pair needs to be listed in goodPairs
};

struct GpuMatchResult {
    uint64_t pairs = 0;                // pairs given
    uint64_t pairsWithMatches = 0;     // pairs for which at least one match was written
    uint64_t matches = 0;              // matches written in all
    double seconds = 0.0;              // wall time from the start to the commit
    std::vector<ImagePair> goodPairs;  // pairs with at least minMatches matches, as matched (rows first)
};

// Every (i, j) with i < j of the list (sorted by name), as image ids.
std::vector<ImagePair> exhaustivePairs(const std::vector<DbImage>& images);
// Each image with its next `overlap` images and, when `quadratic`, with those 2^e further (e < 30 and
// e < overlap); every pair once, in its first place. Empty for overlap <= 0.
std::vector<ImagePair> sequentialPairs(const std::vector<DbImage>& images, int32_t overlap, bool quadratic);

// Matches the SIFT descriptors of image pairs of a COLMAP database on the GPU (nearest neighbours by
// descriptor angle with ratio, distance and cross checks) and writes the matches into the database in one
// transaction. Builds its GPU objects per call; holds nothing between calls.
class GpuSiftMatcher {
  public:
    // Limits that are normally derived from the device; tests shrink them to reach chunking and batching.
    struct Tuning {
        uint64_t chunkBytes = 0;      // host chunk budget; 0 derives it from the device
        double batchWork = 1.5e9;     // descriptor products (na x nb summed) per submitted batch
        uint64_t resultCapacity = 0;  // entries of the results buffer; 0 derives it from the largest image
        std::chrono::nanoseconds waitLimit{0};  // fence wait per batch; 0 keeps the recorder's 120 s
        std::chrono::milliseconds progressInterval{
            250};  // least time between progress reports; 0: every batch
    };

    GpuSiftMatcher(gs::VulkanContext* context, LogStore* log, const std::atomic<bool>* cancel);

    // Throws "Cancelled", Vulkan and database errors; nothing of this call is committed then.
    GpuMatchResult match(const std::string& databasePath, const std::vector<ImagePair>& pairs,
                         const SiftMatchParams& params, const ProgressFn& progress);

    void setTuning(const Tuning& tuning) { tuning_ = tuning; }
    // Chunks and batches of the last call (for logs and tests).
    uint32_t lastChunkCount() const { return lastChunks_; }
    uint32_t lastBatchCount() const { return lastBatches_; }
    uint32_t lastUploadCount() const { return lastUploads_; }

  private:
    gs::VulkanContext* context_;
    LogStore* log_;
    const std::atomic<bool>* cancel_;
    Tuning tuning_;
    uint32_t lastChunks_ = 0;
    uint32_t lastBatches_ = 0;
    uint32_t lastUploads_ = 0;
};

}  // namespace tesk
