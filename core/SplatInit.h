#pragma once
#include <cstdint>
#include <vector>

#include "core/ColmapModel.h"
#include "core/Splats.h"

namespace tesk::gs {

struct SplatInitOptions {
    uint64_t count = 1;        // splats wanted; 0 counts as 1
    bool exactCount = false;   // exactly `count` splats, else at most `count` (one per point)
    float opacity = 0.1f;      // of every splat, stored as its logit
    float scaleFactor = 1.0f;  // from nearest-neighbour distance to scale
    float extent = 1.0f;       // half side of the cube of random points
    float centre[3] = {0.0f, 0.0f, 0.0f};
    bool randomIfFew = true;  // add random points when the cloud has fewer than 100 points
    uint64_t seed = 0;
};

// Isotropic splats sized by the distance to each point's nearest neighbours. Deterministic for given points
// and options, whatever the number of threads.
Splats initSplats(const colmap::Points& points, const SplatInitOptions& options);

// Per axis, the values at quantile q and 1 - q of the means; zero without splats.
void robustBounds(const Splats& splats, float lo[3], float hi[3], float q);

// k-d tree over an index array (no node objects), for the 4-nearest-neighbour search of initialisation.
class KdTree {
  public:
    // `xyz` holds three floats per point and must outlive the tree.
    KdTree(const float* xyz, uint32_t count);
    // The 4 smallest squared distances from `query` to the points (including a point at the query itself),
    // ascending, +infinity where fewer points exist.
    void nearest4(const float query[3], float best[4]) const;

  private:
    void build(uint32_t lo, uint32_t hi, int axis);
    void search(uint32_t lo, uint32_t hi, int axis, const float query[3], float best[4]) const;

    const float* xyz_;
    std::vector<uint32_t> index_;
};

// Mean distance to the 3 nearest other points, per point, computed on max(1, hardware threads) threads
// (`threads` > 0 overrides the count). At least 0.0001.
std::vector<float> neighbourDistances(const std::vector<float>& xyz, unsigned threads = 0);

}  // namespace tesk::gs
