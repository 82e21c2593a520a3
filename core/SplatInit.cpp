/*
 * Builds the starting splats from a sparse point cloud. initSplats can add random points around a
 * centre when the cloud is small, and keeps at most the requested count by a partial shuffle. It
 * then gives each splat an isotropic scale from the mean distance to its three nearest neighbours,
 * capped at the 90th percentile. Colour becomes the DC coefficient, and all splats share one
 * opacity logit. The distances come from KdTree, an implicit tree over an index array, queried in
 * parallel by neighbourDistances; robustBounds reports per-axis quantile bounds of the splat
 * centres.
 */
#include "core/SplatInit.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

#include "core/Random.h"

namespace tesk::gs {

namespace {

constexpr uint32_t kChunk = 4096;

inline float squaredDistance(const float* a, const float* b) {
    const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return dx * dx + dy * dy + dz * dz;
}

// best is kept in ascending order. Larger entries shift right and the old best[3] drops out, so
// callers insert only when d2 < best[3]. For example, inserting 5 into {1, 4, 9, 16} gives {1, 4,
// 5, 9}.
inline void insertBest(float best[4], float d2) {
    int k = 3;
    while (k > 0 && best[k - 1] > d2) {
        best[k] = best[k - 1];
        --k;
    }
    best[k] = d2;
}

}  // namespace

KdTree::KdTree(const float* xyz, uint32_t count) : xyz_(xyz), index_(count) {
    for (uint32_t i = 0; i < count; ++i) index_[i] = i;
    build(0, count, 0);
}

// Implicit tree: nth_element puts the median along the axis at mid, with subtrees [lo, mid) and
// [mid + 1, hi). The axis cycles x, y, z with depth, and no node storage exists beyond index_.
void KdTree::build(uint32_t lo, uint32_t hi, int axis) {
    if (hi - lo <= 1) return;
    const uint32_t mid = lo + (hi - lo) / 2;
    std::nth_element(
        index_.begin() + lo, index_.begin() + mid, index_.begin() + hi,
        [this, axis](uint32_t a, uint32_t b) { return xyz_[3 * a + axis] < xyz_[3 * b + axis]; });
    const int next = (axis + 1) % 3;
    build(lo, mid, next);
    build(mid + 1, hi, next);
}

// Tests the node at mid and searches first the side of the split that holds the query. It then
// loops into the far side only while the fourth-best squared distance still exceeds the squared
// distance to the splitting plane.
void KdTree::search(uint32_t lo, uint32_t hi, int axis, const float query[3], float best[4]) const {
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        const float* p = xyz_ + 3 * static_cast<size_t>(index_[mid]);
        const float d2 = squaredDistance(query, p);
        if (d2 < best[3]) insertBest(best, d2);
        const float diff = query[axis] - p[axis];
        const int next = (axis + 1) % 3;
        if (diff < 0.0f) {
            search(lo, mid, next, query, best);
            if (!(best[3] > diff * diff)) return;
            lo = mid + 1;
        } else {
            search(mid + 1, hi, next, query, best);
            if (!(best[3] > diff * diff)) return;
            hi = mid;
        }
        axis = next;
    }
}

// Fills best with the four smallest squared distances in ascending order, leaving infinity where
// the tree has fewer than four points. A query that is itself a tree point finds its own distance
// 0 in best[0].
void KdTree::nearest4(const float query[3], float best[4]) const {
    const float inf = std::numeric_limits<float>::infinity();
    best[0] = best[1] = best[2] = best[3] = inf;
    search(0, static_cast<uint32_t>(index_.size()), 0, query, best);
}

std::vector<float> neighbourDistances(const std::vector<float>& xyz, unsigned threads) {
    const size_t n = xyz.size() / 3;
    if (n > std::numeric_limits<uint32_t>::max())
        throw std::runtime_error("Too many points to initialise splats");
    std::vector<float> d(n);
    if (n == 0) return d;
    const KdTree tree(xyz.data(), static_cast<uint32_t>(n));
    std::atomic<uint64_t> counter{0};
    const auto worker = [&] {
        for (;;) {
            // Threads claim 4096-point chunks from a shared counter, and each index is written by
            // exactly one thread, so d needs no lock. The counter can run past n, and any claim at
            // or beyond n ends that worker.
            const uint64_t first = counter.fetch_add(kChunk);
            if (first >= n) return;
            const uint64_t last = std::min<uint64_t>(first + kChunk, n);
            for (uint64_t i = first; i < last; ++i) {
                float best[4];
                tree.nearest4(&xyz[3 * i], best);
                float sum = 0.0f;
                // Skipping best[0], the query's own zero distance, averages the next three. The
                // sum is still divided by 3 when fewer are finite, so a two-point cloud gets a
                // third of its one distance. The 0.0001 floor keeps later log scales finite for
                // duplicate points.
                for (int k = 1; k < 4; ++k)
                    if (std::isfinite(best[k])) sum += std::sqrt(best[k]);
                d[i] = std::max(sum / 3.0f, 0.0001f);
            }
        }
    };
    // Zero threads means one per hardware thread, with at least one.
    const unsigned count = threads > 0 ? threads : std::max(std::thread::hardware_concurrency(), 1u);
    std::vector<std::thread> pool;
    pool.reserve(count);
    for (unsigned t = 0; t < count; ++t) pool.emplace_back(worker);
    for (std::thread& thread : pool) thread.join();
    return d;
}

Splats initSplats(const colmap::Points& points, const SplatInitOptions& options) {
    uint64_t state = options.seed ^ 0xa5a55a5aULL;
    std::vector<float> xyz(points.xyz.begin(),
                           points.xyz.begin() + static_cast<std::ptrdiff_t>(points.size() * 3));
    std::vector<uint8_t> rgb(points.rgb);
    rgb.resize(xyz.size(), 128);  // a cloud without colours reads as grey
    uint64_t n = xyz.size() / 3;
    const uint64_t c = std::max<uint64_t>(options.count, 1);

    // Below 100 points, adds min(count, 10000) points uniformly inside the cube of half-side
    // max(extent, 0.001) around the centre; the resize below makes them grey.
    if (n < 100 && options.randomIfFew) {
        const uint64_t m = std::min<uint64_t>(c, 10000);
        const float r = std::max(options.extent, 0.001f);
        xyz.reserve((n + m) * 3);
        for (uint64_t i = 0; i < m; ++i) {
            for (int a = 0; a < 3; ++a) {
                const double u = uniformRandom(state);
                xyz.push_back(static_cast<float>(2.0 * u - 1.0) * r + options.centre[a]);
            }
        }
        rgb.resize(xyz.size(), 128);
        n += m;
    }

    Splats splats;
    splats.shDegree = 3;
    if (n == 0) return splats;

    // Partial Fisher-Yates shuffle: each of the first c slots takes a uniform pick from the
    // indices not yet chosen, so the kept points are distinct.
    if (n > c) {
        std::vector<uint64_t> index(n);
        for (uint64_t i = 0; i < n; ++i) index[i] = i;
        for (uint64_t i = 0; i < c; ++i) {
            const uint64_t j = i + randomBelow(state, n - i);
            std::swap(index[i], index[j]);
        }
        std::vector<float> keptXyz(c * 3);
        std::vector<uint8_t> keptRgb(c * 3);
        for (uint64_t i = 0; i < c; ++i) {
            for (int a = 0; a < 3; ++a) {
                keptXyz[3 * i + a] = xyz[3 * index[i] + a];
                keptRgb[3 * i + a] = rgb[3 * index[i] + a];
            }
        }
        xyz = std::move(keptXyz);
        rgb = std::move(keptRgb);
        n = c;
    }

    std::vector<float> d = neighbourDistances(xyz);

    // No splat starts larger than the 90th percentile of the neighbour distances.
    std::vector<float> sorted(d);
    std::sort(sorted.begin(), sorted.end());
    // Interpolates linearly between order statistics. For n = 5, p = 3.6 and limit = s3 + 0.6 *
    // (s4 - s3); for n = 1 the limit is sorted[0].
    const double p = static_cast<double>(n - 1) * 0.9;
    const auto k = static_cast<uint64_t>(std::floor(p));
    const float limit = sorted[k] + (sorted[std::min(n - 1, k + 1)] - sorted[k]) * static_cast<float>(p - k);
    for (float& v : d) v = std::min(v, limit);

    // With exactCount the result has c splats even when fewer points remain; otherwise it has n
    // splats, which is at most c.
    const uint64_t count = options.exactCount ? c : n;
    const float o = std::clamp(options.opacity, 1e-6f, 0.999999f);
    const float logit = std::log(o / (1.0f - o));
    splats.resize(count);
    for (uint64_t i = 0; i < count; ++i) {
        // A splat past the n points copies a random point j, with d[j] as its scale and j's
        // colour. Its centre is offset per axis by normalRandom scaled by d[j].
        const uint64_t j = i < n ? i : randomBelow(state, n);
        const float logScale = std::log(d[j] * options.scaleFactor);
        for (int a = 0; a < 3; ++a) splats.scales[3 * i + a] = logScale;
        for (int a = 0; a < 3; ++a) {
            float value = xyz[3 * j + a];
            if (i >= n) value += static_cast<float>(normalRandom(state) * d[j]);
            splats.means[3 * i + a] = value;
        }
        for (int ch = 0; ch < 3; ++ch)
            splats.shDc[3 * i + ch] = (static_cast<float>(rgb[3 * j + ch]) / 255.0f - 0.5f) / kShC0;
        splats.quats[4 * i] = 1.0f;
        splats.opacity[i] = logit;
    }
    return splats;
}

// Per-axis quantile bounds: lo is the (k + 1)-th smallest centre coordinate and hi the (k + 1)-th
// largest, with k = floor(count * q) clamped to [0, count - 1]. For example, count 1000 and q =
// 0.01 give k = 10. count is limited by means.size() / 3, and an empty set leaves all bounds at 0.
void robustBounds(const Splats& splats, float lo[3], float hi[3], float q) {
    for (int a = 0; a < 3; ++a) lo[a] = hi[a] = 0.0f;
    const uint64_t count = std::min<uint64_t>(splats.count, splats.means.size() / 3);
    if (count == 0) return;
    const auto k = std::min<uint64_t>(
        static_cast<uint64_t>(std::max(std::floor(static_cast<float>(count) * q), 0.0f)), count - 1);
    std::vector<float> scratch(count);
    for (int a = 0; a < 3; ++a) {
        for (uint64_t i = 0; i < count; ++i) scratch[i] = splats.means[3 * i + a];
        std::nth_element(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(k), scratch.end());
        lo[a] = scratch[k];
        std::nth_element(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(count - 1 - k),
                         scratch.end());
        hi[a] = scratch[count - 1 - k];
    }
}

}  // namespace tesk::gs
