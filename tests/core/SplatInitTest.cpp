/*
 * Tests the seeded splitmix64 helpers and initSplats, which turns point-cloud points into splats.
 * A KdTree finds each point's nearest neighbours, their distances set the initial scales, and
 * point colours set shDc. Options control the count, filling with random points, thinning, exact
 * counts and the seed. robustBounds gives trimmed per-axis bounds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/Random.h"
#include "core/SplatInit.h"

using namespace tesk::gs;

namespace {

colmap::Points randomPoints(size_t n, uint64_t seed) {
    colmap::Points points;
    uint64_t state = seed;
    for (size_t i = 0; i < n; ++i) {
        // Coordinates are uniform in [-5, 5), and the same seed always gives the same cloud.
        for (int a = 0; a < 3; ++a) points.xyz.push_back(static_cast<float>(uniformRandom(state) * 10 - 5));
        for (int c = 0; c < 3; ++c) points.rgb.push_back(static_cast<uint8_t>(randomBelow(state, 256)));
    }
    return points;
}

SplatInitOptions plain(uint64_t count) {
    SplatInitOptions o;
    o.count = count;
    // No random filling, so the count depends only on the input points and the requested count.
    o.randomIfFew = false;
    return o;
}

}  // namespace

TEST(Random, Splitmix64ReferenceValues) {
    // The published splitmix64 sequence from state 0.
    uint64_t state = 0;
    EXPECT_EQ(splitmix64(state), 0xe220a8397b1dcdafULL);
    EXPECT_EQ(splitmix64(state), 0x6e789e6aa1b965f4ULL);
    EXPECT_EQ(splitmix64(state), 0x06c45d188009454fULL);
    // Every draw advances the state by the same constant, so three draws leave it at three times
    // that constant.
    EXPECT_EQ(state, 3 * 0x9e3779b97f4a7c15ULL);

    state = 0;
    // uniformRandom keeps the top 53 bits of one draw and scales them by 2^-53, which lands in [0,
    // 1).
    EXPECT_EQ(uniformRandom(state), static_cast<double>(0xe220a8397b1dcdafULL >> 11) * 0x1.0p-53);
    state = 0;
    // randomBelow reduces one draw modulo the bound; a bound of 0 returns 0.
    EXPECT_EQ(randomBelow(state, 10), 0xe220a8397b1dcdafULL % 10);
    EXPECT_EQ(randomBelow(state, 0), 0u);

    // Normal draws advance the state twice and look standard.
    state = 42;
    const uint64_t before = state;
    normalRandom(state);
    EXPECT_EQ(state, before + 2 * 0x9e3779b97f4a7c15ULL);
    double sum = 0, squares = 0;
    const int n = 20000;
    for (int i = 0; i < n; ++i) {
        const double v = normalRandom(state);
        sum += v;
        squares += v * v;
    }
    EXPECT_NEAR(sum / n, 0.0, 0.05);
    EXPECT_NEAR(squares / n, 1.0, 0.05);
}

TEST(SplatInit, KdTreeMatchesBruteForce) {
    const auto points = randomPoints(3000, 7);
    // Duplicates and a tight cluster stress the ties.
    auto xyz = points.xyz;
    for (int k = 0; k < 30; ++k) xyz.insert(xyz.end(), {1.0f, 1.0f, 1.0f});
    const uint32_t n = static_cast<uint32_t>(xyz.size() / 3);
    const KdTree tree(xyz.data(), n);
    for (uint32_t q = 0; q < n; q += 7) {
        std::vector<float> all;
        for (uint32_t j = 0; j < n; ++j) {
            const float dx = xyz[3 * q] - xyz[3 * j], dy = xyz[3 * q + 1] - xyz[3 * j + 1],
                        dz = xyz[3 * q + 2] - xyz[3 * j + 2];
            all.push_back(dx * dx + dy * dy + dz * dz);
        }
        std::sort(all.begin(), all.end());
        float best[4];
        // The brute-force list includes the query's own zero distance, so best[0] must be 0, and
        // all four must match exactly.
        tree.nearest4(&xyz[3 * q], best);
        for (int k = 0; k < 4; ++k) ASSERT_EQ(best[k], all[k]) << q << " " << k;
    }
}

TEST(SplatInit, NeighbourDistancesIndependentOfThreads) {
    const auto points = randomPoints(10000, 3);
    // The thread count, including 0, must not change any distance.
    const auto one = neighbourDistances(points.xyz, 1);
    EXPECT_EQ(neighbourDistances(points.xyz, 3), one);
    EXPECT_EQ(neighbourDistances(points.xyz, 0), one);
    EXPECT_EQ(initSplats(points, plain(10000)).scales.size(), 30000u);
}

TEST(SplatInit, FewPointsAreFilledAndThinned) {
    const auto points = randomPoints(50, 1);
    SplatInitOptions options;
    options.count = 30;
    options.randomIfFew = true;
    options.extent = 2;
    // Random points lie around the centre within the extent, so with the centre at x = 100 any
    // mean above 90 comes from them.
    options.centre[0] = 100;
    const Splats s = initSplats(points, options);
    EXPECT_EQ(s.count, 30u);  // 50 + 30 random points, thinned to 30
    EXPECT_EQ(s.shDegree, 3);
    int random = 0;
    for (uint64_t i = 0; i < s.count; ++i)
        if (s.means[3 * i] > 90) ++random;
    EXPECT_GT(random, 0);
    EXPECT_LT(random, 30);

    // Without filling, a count above the 50 points keeps all of them, and a smaller count thins to
    // it.
    EXPECT_EQ(initSplats(points, plain(100)).count, 50u);
    EXPECT_EQ(initSplats(points, plain(20)).count, 20u);
    EXPECT_EQ(initSplats(colmap::Points{}, plain(20)).count, 0u);
    options.count = 0;  // counts as 1
    EXPECT_EQ(initSplats(colmap::Points{}, options).count, 1u);
}

TEST(SplatInit, SizesFromNeighbours) {
    colmap::Points single;
    single.xyz = {1, 2, 3};
    single.rgb = {255, 0, 128};
    auto options = plain(10);
    options.scaleFactor = 0.5f;
    options.opacity = 1.0f;
    Splats s = initSplats(single, options);
    ASSERT_EQ(s.count, 1u);
    // A lone point has no neighbours, so its distance falls back to 0.0001; this is multiplied by
    // scaleFactor and stored as a log.
    EXPECT_FLOAT_EQ(s.scales[0], std::log(0.0001f * 0.5f));
    // shDc is (byte / 255 - 0.5) / 0.2820948: 255 gives 0.5 / 0.2820948 and 0 gives -0.5 /
    // 0.2820948.
    EXPECT_FLOAT_EQ(s.shDc[0], (1.0f - 0.5f) / 0.2820948f);
    EXPECT_FLOAT_EQ(s.shDc[1], -0.5f / 0.2820948f);
    // The opacity is stored as a logit of the value clamped to 0.999999, so opacity 0 gives about
    // -13.8.
    EXPECT_NEAR(s.opacity[0], std::log(0.999999 / 0.000001), 0.02);  // about 13.8, computed in f32
    EXPECT_EQ(s.quats, (std::vector<float>{1, 0, 0, 0}));
    EXPECT_EQ(s.shRest, std::vector<float>(45, 0.0f));
    options.opacity = 0.0f;
    EXPECT_NEAR(initSplats(single, options).opacity[0], -13.8155, 0.02);

    // Three points on a line at 0, 1, 3: each has two finite neighbour distances, summed and divided by 3.
    colmap::Points three;
    three.xyz = {0, 0, 0, 1, 0, 0, 3, 0, 0};
    three.rgb = std::vector<uint8_t>(9, 0);
    s = initSplats(three, plain(3));
    const float d[3] = {(1 + 3) / 3.0f, (1 + 2) / 3.0f, (2 + 3) / 3.0f};
    // Clamp at the 90th percentile of (1.333, 1, 1.667): 1.333 + (1.667 - 1.333) * 0.8.
    const float limit = 4 / 3.0f + (5 / 3.0f - 4 / 3.0f) * 0.8f;
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(s.scales[3 * i], std::log(std::min(d[i], limit)), 1e-5) << i;
}

TEST(SplatInit, ExactCountAddsSplatsAroundPoints) {
    const auto points = randomPoints(1000, 9);
    auto options = plain(5000);
    options.exactCount = true;
    const Splats s = initSplats(points, options);
    ASSERT_EQ(s.count, 5000u);
    // The input points come first, unchanged and in order; the extra splats follow them.
    for (int i = 0; i < 1000; ++i)
        for (int a = 0; a < 3; ++a) ASSERT_EQ(s.means[3 * i + a], points.xyz[3 * i + a]);
    // Extra splats lie near some point, within a few of its neighbour distances.
    const KdTree tree(points.xyz.data(), 1000);
    for (int i = 1000; i < 5000; i += 13) {
        float best[4];
        tree.nearest4(&s.means[3 * i], best);
        EXPECT_LT(std::sqrt(best[0]), 6 * std::exp(s.scales[3 * i])) << i;
    }
    // Deterministic for the same seed, different for another.
    EXPECT_EQ(initSplats(points, options).means, s.means);
    options.seed = 1;
    EXPECT_NE(initSplats(points, options).means, s.means);
}

TEST(SplatInit, RobustBounds) {
    Splats s;
    s.resize(100);
    for (int i = 0; i < 100; ++i) {
        s.means[3 * i] = static_cast<float>(99 - i);
        s.means[3 * i + 1] = static_cast<float>(i * 2);
        s.means[3 * i + 2] = -static_cast<float>(i);
    }
    float lo[3], hi[3];
    robustBounds(s, lo, hi, 0.02f);
    // With 100 values per axis and a 0.02 fraction, the bounds are the sorted values at indices 2
    // and 97 (x is 0..99, y is 0..198, z is -99..0).
    EXPECT_EQ(lo[0], 2);
    EXPECT_EQ(hi[0], 97);
    EXPECT_EQ(lo[1], 4);
    EXPECT_EQ(hi[1], 194);
    EXPECT_EQ(lo[2], -97);
    EXPECT_EQ(hi[2], -2);
    robustBounds(Splats{}, lo, hi, 0.02f);
    // No splats give zero bounds.
    EXPECT_EQ(lo[0], 0);
    EXPECT_EQ(hi[2], 0);
}
