/*
 * Tests the CPU refinement steps on small Splats with their Adam moments. The steps covered are
 * weighted sampling, the opacity-sharing rule, MCMC relocation and growth, and vanilla clone,
 * split and prune densification. Opacity reset, repair of non-finite values, and the schedules of
 * VanillaRefinement and McmcRefinement are tested as well. Fixture gives each splat values derived
 * from its index so moved parameters can be traced, and nonzero moments so cleared ones show up.
 * Randomness goes through a uint64_t state passed by reference, which tests replay to predict
 * draws.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/Random.h"
#include "core/Refinement.h"
#include "core/TrainerSchedule.h"

using namespace tesk::gs;

namespace {

// n splats with distinct, recognisable parameters, the given opacities and unit moments.
struct Fixture {
    Splats splats;
    AdamMoments moments;

    // Every float of splat i in every group starts as 10i + k; scales, quaternions and opacity are
    // then overwritten with fixed values.
    explicit Fixture(const std::vector<float>& opacities) {
        const uint64_t n = opacities.size();
        resizeSplats(splats, moments, n);
        for (uint64_t i = 0; i < n; ++i) {
            for (int g = 0; g < kGroupCount; ++g)
                for (int k = 0; k < kGroupFloats[g]; ++k)
                    splats.group(g)[i * kGroupFloats[g] + k] = 10.0f * i + k;
            for (int k = 0; k < 3; ++k) splats.scales[3 * i + k] = std::log(0.01f);
            splats.quats[4 * i] = 1.0f;
            for (int k = 1; k < 4; ++k) splats.quats[4 * i + k] = 0.0f;
            // Opacities are given as probabilities and stored as logits.
            splats.opacity[i] = clampedLogit(opacities[i]);
        }
        for (int g = 0; g < kGroupCount; ++g) {
            // m = 1 and v = 2, so momentsZero can tell when a step cleared them.
            std::fill(moments.m[g].begin(), moments.m[g].end(), 1.0f);
            std::fill(moments.v[g].begin(), moments.v[g].end(), 2.0f);
        }
    }
    float opacity(uint64_t i) const { return sigmoidOpacity(splats.opacity[i]); }
    // True only when every m and v float of splat i is zero in every group.
    bool momentsZero(uint64_t i) const {
        for (int g = 0; g < kGroupCount; ++g)
            for (int k = 0; k < kGroupFloats[g]; ++k)
                if (moments.m[g][i * kGroupFloats[g] + k] != 0.0f ||
                    moments.v[g][i * kGroupFloats[g] + k] != 0.0f)
                    return false;
        return true;
    }
};

// Compares the count and every group bit for bit.
bool sameSplats(const Splats& a, const Splats& b) {
    if (a.count != b.count) return false;
    for (int g = 0; g < kGroupCount; ++g)
        if (a.group(g) != b.group(g)) return false;
    return true;
}

}  // namespace

TEST(RefinementTest, SampleWeightedDrawsInProportionAndIsReproducible) {
    uint64_t state = 42;
    // Empty weights, or weights that are all zero or negative, give no picks and leave the state
    // untouched.
    EXPECT_TRUE(sampleWeighted({}, 5, state).empty());
    EXPECT_TRUE(sampleWeighted({0.0f, -1.0f}, 5, state).empty());
    EXPECT_EQ(state, 42u);  // nothing drawn

    // Zero, negative and NaN weights must never be picked, so only indices 0 and 2 remain, with
    // weights in the ratio 1 to 3.
    const std::vector<float> w = {1.0f, 0.0f, 3.0f, -2.0f, std::numeric_limits<float>::quiet_NaN()};
    const std::vector<uint64_t> picks = sampleWeighted(w, 20000, state);
    ASSERT_EQ(picks.size(), 20000u);
    size_t counts[5] = {};
    for (uint64_t p : picks) ++counts[p];
    EXPECT_EQ(counts[1] + counts[3] + counts[4], 0u);
    EXPECT_NEAR(static_cast<double>(counts[2]) / counts[0], 3.0, 0.25);

    // The same starting state gives the same picks and the same final state.
    uint64_t a = 7, b = 7;
    EXPECT_EQ(sampleWeighted(w, 50, a), sampleWeighted(w, 50, b));
    EXPECT_EQ(a, b);
}

TEST(RefinementTest, ShareRuleSplitsTheOpacityAndShrinksTheScale) {
    // Opacity 0.9 shared by two splats: 1 - sqrt(0.1) each, scales shrunk by sqrt(1/2).
    const ShareRule two = shareRule(clampedLogit(0.9f), 2);
    EXPECT_NEAR(sigmoidOpacity(two.opacityLogit), 1.0 - std::sqrt(0.1), 1e-5);
    EXPECT_NEAR(two.logScaleDelta, std::log(std::sqrt(0.5)), 1e-5);
    // A single holder keeps everything.
    const ShareRule one = shareRule(clampedLogit(0.3f), 1);
    EXPECT_NEAR(sigmoidOpacity(one.opacityLogit), 0.3, 1e-5);
    EXPECT_NEAR(one.logScaleDelta, 0.0, 1e-6);
    // One share never shrinks by more than sqrt(0.05) per axis.
    EXPECT_NEAR(shareRule(clampedLogit(0.5f), 52).logScaleDelta, std::log(std::sqrt(0.05f)), 1e-5);

    EXPECT_EQ(shareCount(0), 2u);
    EXPECT_EQ(shareCount(1), 2u);
    EXPECT_EQ(shareCount(3), 4u);
    EXPECT_EQ(shareCount(100), 52u);
}

TEST(RefinementTest, RelocateChangesNothingWithoutDeadOrWithoutLiveSplats) {
    for (const std::vector<float>& opacities :
         {std::vector<float>{0.5f, 0.2f, 0.9f}, std::vector<float>{0.001f, 0.004f}}) {
        Fixture f(opacities);
        const Splats before = f.splats;
        uint64_t state = 3;
        // With null weights and nothing to move, relocation returns 0 and touches neither splats
        // nor moments.
        EXPECT_EQ(mcmcRelocate(f.splats, f.moments, nullptr, state), 0u);
        EXPECT_TRUE(sameSplats(f.splats, before));
        EXPECT_FALSE(f.momentsZero(0));
    }
}

TEST(RefinementTest, RelocateMovesDeadSplatsOntoLiveOnesAndSharesTheirOpacity) {
    // Splat 1 is dead; only splat 2 has weight, so it is the source.
    Fixture f({0.5f, 0.001f, 0.9f, 0.6f});
    const Splats before = f.splats;
    const std::vector<float> weights = {0.0f, 5.0f, 1.0f, 0.0f};
    uint64_t state = 11;
    // Exactly one splat is moved.
    EXPECT_EQ(mcmcRelocate(f.splats, f.moments, &weights, state), 1u);
    ASSERT_EQ(f.splats.count, 4u);

    const float shared = static_cast<float>(1.0 - std::sqrt(0.1));
    const float delta = std::log(std::sqrt(0.5f));
    // The moved splat 1 and its source splat 2 now share 0.9 two ways: both take splat 2's fields,
    // indices 6 + k for means and scales and 90 + k for shRest, with scales shrunk by sqrt(1/2)
    // and moments cleared.
    for (uint64_t i : {1u, 2u}) {
        EXPECT_NEAR(f.opacity(i), shared, 1e-5) << i;
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(f.splats.scales[3 * i + k], before.scales[6 + k] + delta, 1e-5);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(f.splats.means[3 * i + k], before.means[6 + k]);
        for (int k = 0; k < 45; ++k) EXPECT_EQ(f.splats.shRest[45 * i + k], before.shRest[90 + k]);
        EXPECT_TRUE(f.momentsZero(i));
    }
    EXPECT_FALSE(f.momentsZero(0));
    EXPECT_FALSE(f.momentsZero(3));
    EXPECT_EQ(f.splats.opacity[0], before.opacity[0]);
}

TEST(RefinementTest, ZeroOrBrokenWeightsFallBackToOpacity) {
    // Weights that are all zero, or that hold an infinity, are not used; relocation falls back to
    // weighting by opacity.
    for (float bad : {0.0f, std::numeric_limits<float>::infinity()}) {
        Fixture f({0.001f, 0.8f, 0.002f});
        std::vector<float> weights(3, 0.0f);
        weights[1] = bad;
        uint64_t state = 5;
        EXPECT_EQ(mcmcRelocate(f.splats, f.moments, &weights, state), 2u);
        // Both dead splats went onto the only live one: three holders of 0.8.
        const float shared = 1.0f - std::pow(0.2f, 1.0f / 3.0f);
        for (uint64_t i = 0; i < 3; ++i) EXPECT_NEAR(f.opacity(i), shared, 1e-5);

        Fixture g({0.3f, 0.6f});
        uint64_t s2 = 5;
        // Growth with the same bad weights still reaches its target of 5.
        EXPECT_EQ(mcmcGrow(g.splats, g.moments, 5, &weights, s2), 5u);
    }
}

TEST(RefinementTest, GrowAddsSharedCopiesUpToTheTarget) {
    Fixture f({0.4f, 0.7f, 0.2f});
    uint64_t state = 99;
    const uint64_t untouched = state;
    // A target at or below the current count does nothing, returns the count and draws nothing
    // from the state.
    EXPECT_EQ(mcmcGrow(f.splats, f.moments, 3, nullptr, state), 3u);
    EXPECT_EQ(mcmcGrow(f.splats, f.moments, 2, nullptr, state), 3u);
    EXPECT_EQ(state, untouched);

    const Fixture before = f;
    // Growth to 10 resizes every array, the moments included: 10 × 45 = 450 rest floats.
    EXPECT_EQ(mcmcGrow(f.splats, f.moments, 10, nullptr, state), 10u);
    ASSERT_EQ(f.splats.count, 10u);
    ASSERT_EQ(f.splats.shRest.size(), 450u);
    ASSERT_EQ(f.moments.v[5].size(), 450u);
    // Every new splat sits on one of the originals; the summed opacity "mass" of each source family is kept:
    // 1 - prod(1 - o_i) over the family equals the source's opacity.
    double remaining[3] = {1, 1, 1};
    for (uint64_t j = 0; j < 10; ++j) {
        int source = -1;
        for (int s = 0; s < 3; ++s)
            if (f.splats.means[3 * j] == before.splats.means[3 * s]) source = s;
        ASSERT_GE(source, 0);
        remaining[source] *= 1.0 - f.opacity(j);
        // The first three are the originals; only the added splats must have cleared moments.
        if (j >= 3) {
            EXPECT_TRUE(f.momentsZero(j));
        }
    }
    for (int s = 0; s < 3; ++s) EXPECT_NEAR(1.0 - remaining[s], before.opacity(s), 1e-4) << s;
}

TEST(RefinementTest, SamplingWeightsFavourOpaqueSplatsWithLargeGradients) {
    Fixture f({0.5f, 0.5f, 1.0f});
    // Weights grow with opacity and gradient; with all-zero statistics every weight is zero.
    const std::vector<float> w = samplingWeights(f.splats, {2.0f, 4.0f, 4.0f}, {2.0f, 1.0f, 0.0f});
    ASSERT_EQ(w.size(), 3u);
    EXPECT_NEAR(w[0], 0.5f * 1.0f / 4.0f, 1e-6);
    EXPECT_NEAR(w[1], 0.5f, 1e-6);
    EXPECT_NEAR(w[2], 1.0f, 1e-5);
    const std::vector<float> none = samplingWeights(f.splats, {0, 0, 0}, {0, 0, 0});
    for (float x : none) EXPECT_EQ(x, 0.0f);
}

TEST(RefinementTest, DensifyClonesSmallSplatsSplitsLargeOnesAndPrunes) {
    // 0: small, large gradient -> clone. 1: large, large gradient -> split. 2: transparent -> pruned.
    // 3: small gradient -> kept. Scale limit for cloning: 0.5 x 2 = 1 (exactly e^0).
    Fixture f({0.5f, 0.5f, 0.001f, 0.5f});
    for (int k = 0; k < 3; ++k) {
        f.splats.scales[0 + k] = 0.0f;            // largest scale exactly the limit: cloned
        f.splats.scales[3 + k] = std::log(3.2f);  // split
    }
    const Splats before = f.splats;
    DensifyParams p;
    p.gradThreshold = 0.5f;
    p.percentDense = 0.5f;
    p.extent = 2.0f;
    p.minOpacity = 0.005f;
    uint64_t state = 1;
    // Gradients 1, 1, 0, 0.1 against a threshold of 0.5 select splats 0 and 1; splat 2 at 0.001 is
    // below the minimum opacity of 0.005.
    const DensifyCounts c = densifyVanilla(f.splats, f.moments, {1, 1, 0, 0.1f}, {1, 1, 1, 1}, p, state);
    EXPECT_EQ(c.cloned, 1u);
    EXPECT_EQ(c.split, 1u);
    EXPECT_EQ(c.pruned, 1u);
    // kept: 0, 3 (2 pruned, 1 split away); then the clone of 0; then two children of 1.
    ASSERT_EQ(f.splats.count, 5u);
    EXPECT_EQ(f.splats.means[0], before.means[0]);
    EXPECT_EQ(f.splats.means[3], before.means[9]);
    EXPECT_EQ(f.splats.means[6], before.means[0]);
    EXPECT_FALSE(f.momentsZero(0));
    EXPECT_FALSE(f.momentsZero(1));
    // The clone and both children start with cleared moments, while survivors keep theirs.
    for (uint64_t j : {2u, 3u, 4u}) EXPECT_TRUE(f.momentsZero(j)) << j;

    // Children: scales 1/1.6 of the parent's, means offset by normal draws scaled by the parent's scales.
    uint64_t replay = 1;
    for (uint64_t j : {3u, 4u}) {
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(std::exp(f.splats.scales[3 * j + k]), 2.0f, 1e-5);
        const double a = normalRandom(replay), b = normalRandom(replay), cc = normalRandom(replay);
        // Identity rotation: offsets (c, b, a) x 3.2.
        EXPECT_NEAR(f.splats.means[3 * j + 0], before.means[3] + cc * 3.2, 1e-4);
        EXPECT_NEAR(f.splats.means[3 * j + 1], before.means[4] + b * 3.2, 1e-4);
        EXPECT_NEAR(f.splats.means[3 * j + 2], before.means[5] + a * 3.2, 1e-4);
        EXPECT_EQ(f.splats.shDc[3 * j], before.shDc[3]);
    }
    // The state advanced by exactly the six draws replayed.
    EXPECT_EQ(state, replay);
}

TEST(RefinementTest, SplitOffsetFollowsTheParentRotation) {
    Fixture f({0.5f});
    // 90 degrees about z: x -> y.
    const float h = std::sqrt(0.5f);
    // (2h, 0, 0, 2h) scales to (h, 0, 0, h), a 90-degree turn about z, so the split must normalise
    // the quaternion.
    f.splats.quats[0] = 2 * h;  // unnormalised on purpose
    f.splats.quats[3] = 2 * h;
    f.splats.scales[0] = std::log(1.0f);
    f.splats.scales[1] = std::log(0.001f);
    f.splats.scales[2] = std::log(0.001f);
    // Adds room at index 1 for the child.
    resizeSplats(f.splats, f.moments, 2);
    uint64_t state = 8, replay = 8;
    splitInto(f.splats, 0, 1, state);
    normalRandom(replay);
    normalRandom(replay);
    const double c = normalRandom(replay);
    // The x scale of 1 turns onto y, while the 0.001 scales of the other axes make their offsets
    // fall inside the tolerance of 1e-2.
    EXPECT_NEAR(f.splats.means[3] - f.splats.means[0], 0.0, 1e-2);
    EXPECT_NEAR(f.splats.means[4] - f.splats.means[1], c, 1e-2);
}

TEST(RefinementTest, DensifyRespectsTheSplatLimit) {
    Fixture f({0.5f, 0.5f, 0.001f, 0.5f});
    DensifyParams p;
    p.gradThreshold = 0.5f;
    p.extent = 100.0f;
    p.maxCount = 4;  // no room: nothing cloned or split, but pruning still runs
    uint64_t state = 1;
    // Pruning splat 2 still leaves 3 splats.
    DensifyCounts c = densifyVanilla(f.splats, f.moments, {1, 2, 3, 4}, {1, 1, 1, 1}, p, state);
    EXPECT_EQ(c.cloned + c.split, 0u);
    EXPECT_EQ(c.pruned, 1u);
    EXPECT_EQ(f.splats.count, 3u);

    // Room for two: the two largest gradients (indices 2 and 0 of the remaining three) are cloned.
    const Splats before = f.splats;
    p.maxCount = 5;
    // Gradients 3, 1, 4 rank index 2 first and index 0 second; the clones are appended at
    // positions 3 and 4, means[9] and means[12].
    c = densifyVanilla(f.splats, f.moments, {3, 1, 4}, {1, 1, 1}, p, state);
    EXPECT_EQ(c.cloned, 2u);
    ASSERT_EQ(f.splats.count, 5u);
    EXPECT_EQ(f.splats.means[9], before.means[0]);
    EXPECT_EQ(f.splats.means[12], before.means[6]);
}

TEST(RefinementTest, BigSplatsArePrunedOnlyWhenAsked) {
    Fixture f({0.5f, 0.5f});
    for (int k = 0; k < 3; ++k) f.splats.scales[3 + k] = std::log(5.0f);
    DensifyParams p;
    p.extent = 10.0f;  // big limit 1
    // A threshold of 100 stops any densification, so the only change left is pruning the splat
    // with scale 5 above the limit of 1.
    p.gradThreshold = 100.0f;
    uint64_t state = 1;
    EXPECT_EQ(densifyVanilla(f.splats, f.moments, {0, 0}, {0, 0}, p, state).pruned, 0u);
    p.pruneBig = true;
    EXPECT_EQ(densifyVanilla(f.splats, f.moments, {0, 0}, {0, 0}, p, state).pruned, 1u);
    EXPECT_EQ(f.splats.count, 1u);
}

TEST(RefinementTest, OpacityResetCapsAndZeroesEveryOpacityMoment) {
    Fixture f({0.5f, 0.001f, 0.95f});
    const float low = f.splats.opacity[1];
    // Opacities above 0.01 are capped at it, lower ones stay as they are, and the test treats
    // moment group 3 as opacity, which is cleared while group 0 keeps its value.
    resetOpacity(f.splats, f.moments, 0.01f);
    EXPECT_NEAR(f.opacity(0), 0.01f, 1e-6);
    EXPECT_NEAR(f.opacity(2), 0.01f, 1e-6);
    EXPECT_EQ(f.splats.opacity[1], low);
    for (float m : f.moments.m[3]) EXPECT_EQ(m, 0.0f);
    for (float v : f.moments.v[3]) EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(f.moments.m[0][0], 1.0f);
}

TEST(RefinementTest, NonFiniteSplatsAreRepairedInPlace) {
    Fixture f({0.5f, 0.5f, 0.5f});
    const Splats before = f.splats;
    f.splats.means[3 + 1] = std::numeric_limits<float>::quiet_NaN();
    f.splats.shRest[90 + 7] = std::numeric_limits<float>::infinity();
    // Two splats hold a non-finite value: the NaN in splat 1's mean and the infinity in splat 2's
    // rest coefficients.
    EXPECT_EQ(resetNonFinite(f.splats, f.moments), 2u);
    // Only the non-finite float is zeroed; its neighbours keep their values.
    EXPECT_EQ(f.splats.means[3], before.means[3]);
    EXPECT_EQ(f.splats.means[4], 0.0f);
    EXPECT_EQ(f.splats.means[5], before.means[5]);
    for (uint64_t i : {1u, 2u}) {
        // A repaired splat gets scales of -8, an opacity logit of -20, an identity quaternion and
        // cleared moments.
        for (int k = 0; k < 3; ++k) EXPECT_EQ(f.splats.scales[3 * i + k], -8.0f);
        EXPECT_EQ(f.splats.opacity[i], -20.0f);
        EXPECT_EQ(f.splats.quats[4 * i], 1.0f);
        EXPECT_TRUE(f.momentsZero(i));
    }
    EXPECT_EQ(f.splats.shRest[90 + 7], 0.0f);
    EXPECT_EQ(f.splats.shRest[90 + 8], before.shRest[98]);
    EXPECT_FALSE(f.momentsZero(0));
    // Once repaired, a second pass finds nothing to fix.
    EXPECT_EQ(resetNonFinite(f.splats, f.moments), 0u);
}

TEST(RefinementTest, VanillaScheduleAndSummary) {
    TrainConfig c;
    c.technique = Technique::Vanilla;
    c.iterations = 7000;
    // Fills in the defaults for a 7000-step run; densification then covers 500 to 3500, with an
    // opacity reset at 3000.
    c = normaliseTrainConfig(c);
    VanillaRefinement v(c);
    EXPECT_FALSE(v.runsAt(100));  // before densifyFrom and no reset
    EXPECT_TRUE(v.runsAt(600));
    EXPECT_TRUE(v.runsAt(3000));
    EXPECT_FALSE(v.runsAt(3500));  // densifyUntil
    EXPECT_TRUE(v.gathersGradStats(3499));
    EXPECT_FALSE(v.gathersGradStats(3500));
    EXPECT_FALSE(v.needsGradStats(500));
    EXPECT_TRUE(v.needsGradStats(501));

    Fixture f({0.5f, 0.9f});
    uint64_t state = 1;
    RefinementLimits limits{100, 0, 1.0f};
    // A round that densifies nothing and resets nothing leaves the splats as they were.
    const RefinementOutcome idle = v.apply(600, limits, f.splats, f.moments, {0, 0}, {0, 0}, state);
    EXPECT_EQ(idle.summary, "0 cloned, 0 split, 0 pruned -> 2 splats");
    EXPECT_FALSE(idle.changed);
    // At step 3000 the opacity reset also runs, bringing 0.9 down to 0.01 and setting changed.
    const RefinementOutcome reset = v.apply(3000, limits, f.splats, f.moments, {0, 0}, {0, 0}, state);
    EXPECT_EQ(reset.summary, "0 cloned, 0 split, 0 pruned -> 2 splats; opacity reset");
    EXPECT_TRUE(reset.changed);
    EXPECT_NEAR(f.opacity(1), 0.01f, 1e-6);

    // Step 3000 now lies before the densify window, so only the reset is reported.
    TrainConfig early = c;
    early.densifyFrom = 5000;
    early.densifyUntil = 6500;
    EXPECT_EQ(VanillaRefinement(early).apply(3000, limits, f.splats, f.moments, {}, {}, state).summary,
              "opacity reset");
    early.opacityResetEvery = 0;  // never resets instead of dividing by zero
    EXPECT_FALSE(VanillaRefinement(early).runsAt(3000));
}

TEST(RefinementTest, DefaultVanillaRefinesOnlyInsideTheFirstHalfOfAShortRun) {
    // The trainer refines on multiples of refineEvery where the technique runs: after densifyFrom (500) and
    // before half the iterations, so a run needs more than 1200 steps for its first round.
    const struct {
        int32_t iterations;
        std::vector<int32_t> rounds;
    } cases[] = {
        {1000, {}},
        {1200, {}},
        {1202, {600}},
        {2000, {600, 700, 800, 900}},
        {3000, {600, 700, 800, 900, 1000, 1100, 1200, 1300, 1400}},
    };
    for (const auto& k : cases) {
        TrainConfig c;
        c.technique = Technique::Vanilla;
        c.iterations = k.iterations;
        c = normaliseTrainConfig(c);
        const VanillaRefinement v(c);
        std::vector<int32_t> rounds;
        // Walks the multiples of refineEvery up to the last iteration: with 1202 steps, 600 lies
        // before 601, half the run, while with 1200 it lands on 600 and is left out.
        for (int32_t s = c.refineEvery; s <= c.iterations; s += c.refineEvery)
            if (v.runsAt(s)) rounds.push_back(s);
        EXPECT_EQ(rounds, k.rounds) << k.iterations << " iterations";
    }
}

TEST(RefinementTest, McmcScheduleAndSummary) {
    TrainConfig c;
    c.technique = Technique::MCMC;
    c.iterations = 1000;
    c = normaliseTrainConfig(c);
    McmcRefinement m(c);
    // For 1000 iterations growth ends at 700 and relocation at 850, so step 900 has no round.
    EXPECT_EQ(m.growUntil(), 700);
    EXPECT_EQ(m.relocateUntil(), 850);
    EXPECT_TRUE(m.runsAt(800));
    EXPECT_FALSE(m.runsAt(900));
    EXPECT_TRUE(m.gathersGradStats(999));

    Fixture f({0.5f, 0.001f, 0.7f, 0.6f});
    uint64_t state = 4;
    RefinementLimits limits{10, 4, 1.0f};
    // Half-way through growth: 4 + 3 splats.
    const RefinementOutcome grown =
        m.apply(350, limits, f.splats, f.moments, {1, 1, 1, 1}, {1, 1, 1, 1}, state);
    EXPECT_EQ(grown.summary, "relocated 1, 7 splats");
    EXPECT_TRUE(grown.changed);
    // Past growth with no dead splat: nothing moves.
    const RefinementOutcome idle = m.apply(800, limits, f.splats, f.moments, std::vector<float>(7, 1.0f),
                                           std::vector<float>(7, 1.0f), state);
    EXPECT_EQ(idle.summary, "relocated 0, 7 splats");
    EXPECT_FALSE(idle.changed);
}

TEST(RefinementTest, SameSeedSameResult) {
    // Relocates and then grows to 12 splats with fixed weights; only the seed differs between
    // runs.
    auto run = [](uint64_t seed) {
        Fixture f({0.5f, 0.001f, 0.7f, 0.003f, 0.9f});
        uint64_t state = seed;
        const std::vector<float> w = {0.1f, 0.0f, 0.4f, 0.0f, 0.2f};
        mcmcRelocate(f.splats, f.moments, &w, state);
        mcmcGrow(f.splats, f.moments, 12, &w, state);
        return f.splats;
    };
    EXPECT_TRUE(sameSplats(run(123), run(123)));
    EXPECT_FALSE(sameSplats(run(123), run(124)));
}
