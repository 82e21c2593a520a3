/*
 * Checks the pure schedule functions. normaliseTrainConfig fills the automatic windows and clamps
 * fields, and per-step helpers give the downscale level, SH degree, loss-read steps, learning
 * rates, MCMC regulariser decay and MCMC growth. Nothing here touches the GPU, so each expectation
 * is a worked number.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/TrainerSchedule.h"

using namespace tesk::gs;

namespace {

// Only technique and iterations are set; the other fields keep their TrainConfig defaults,
// including two downscales, before normalisation fills the automatic ones.
TrainConfig config(Technique technique, int32_t iterations) {
    TrainConfig c;
    c.technique = technique;
    c.iterations = iterations;
    return normaliseTrainConfig(c);
}

}  // namespace

TEST(ScheduleTest, AutomaticWindowsFollowTheIterationCount) {
    struct Case {
        Technique technique;
        int32_t iterations;
        int32_t downscaleInterval;
        int32_t densifyUntil;
    };
    // densifyUntil is half the iterations and downscaleInterval a third (7000 / 3 = 2333, 2000 / 3
    // = 666). At 30000 the Vanilla interval is 3000, while MCMC keeps 10000. Zero or negative runs
    // become at least one iteration, with both windows at 1.
    const Case cases[] = {
        {Technique::Vanilla, 7000, 2333, 3500},
        {Technique::Vanilla, 30000, 3000, 15000},
        {Technique::MCMC, 30000, 10000, 15000},
        {Technique::Vanilla, 2000, 666, 1000},
        {Technique::MCMC, 2, 1, 1},
        {Technique::Vanilla, 0, 1, 1},
        {Technique::Vanilla, -5, 1, 1},
    };
    for (const Case& c : cases) {
        const TrainConfig n = config(c.technique, c.iterations);
        EXPECT_EQ(n.downscaleInterval, c.downscaleInterval) << c.iterations;
        EXPECT_EQ(n.densifyUntil, c.densifyUntil) << c.iterations;
        EXPECT_GE(n.iterations, 1);
    }
}

TEST(ScheduleTest, NormalisationKeepsExplicitValuesAndClampsTheRest) {
    TrainConfig c;
    c.shDegree = 7;
    // refineEvery of 0 is raised to 1, and shDegree is clamped into 0..3: 7 gives 3 and -2 gives
    // 0.
    c.refineEvery = 0;
    // Non-zero densifyUntil and downscaleInterval are kept as given, not recomputed.
    c.densifyUntil = 1234;
    c.downscaleInterval = 55;
    TrainConfig n = normaliseTrainConfig(c);
    EXPECT_EQ(n.shDegree, 3);
    EXPECT_EQ(n.refineEvery, 1);
    EXPECT_EQ(n.densifyUntil, 1234);
    EXPECT_EQ(n.downscaleInterval, 55);
    c.shDegree = -2;
    EXPECT_EQ(normaliseTrainConfig(c).shDegree, 0);
}

TEST(ScheduleTest, CoarseToFineLevels) {
    // 7000 Vanilla iterations with two levels: 2 until 2332, 1 until 4665, then full resolution.
    const TrainConfig n = config(Technique::Vanilla, 7000);
    // The level is the level count minus step / interval, floored at zero: 2333 / 2333 = 1 gives 2
    // - 1 = 1, and 4666 / 2333 = 2 gives 0.
    EXPECT_EQ(downscaleLevelAt(1, 2, n.downscaleInterval), 2);
    EXPECT_EQ(downscaleLevelAt(2332, 2, n.downscaleInterval), 2);
    EXPECT_EQ(downscaleLevelAt(2333, 2, n.downscaleInterval), 1);
    EXPECT_EQ(downscaleLevelAt(4665, 2, n.downscaleInterval), 1);
    EXPECT_EQ(downscaleLevelAt(4666, 2, n.downscaleInterval), 0);
    EXPECT_EQ(downscaleLevelAt(7000, 2, n.downscaleInterval), 0);
    // A zero or negative level count means full resolution at every step.
    EXPECT_EQ(downscaleLevelAt(1, 0, n.downscaleInterval), 0);
    EXPECT_EQ(downscaleLevelAt(1, -1, n.downscaleInterval), 0);
    // 2000 iterations: quarter resolution, then half, then full from step 1333.
    const TrainConfig m = config(Technique::Vanilla, 2000);
    EXPECT_EQ(downscaleLevelAt(665, 2, m.downscaleInterval), 2);
    EXPECT_EQ(downscaleLevelAt(666, 2, m.downscaleInterval), 1);
    EXPECT_EQ(downscaleLevelAt(1331, 2, m.downscaleInterval), 1);
    EXPECT_EQ(downscaleLevelAt(1332, 2, m.downscaleInterval), 0);
}

TEST(ScheduleTest, ShDegreeRisesEveryIntervalUpToTheConfiguredDegree) {
    // The degree is step / interval, capped at the configured degree: below, 2500 / 1000 = 2 is
    // capped to 1, and a zero interval gives the full degree at once.
    EXPECT_EQ(shDegreeAt(1, 1000, 3), 0);
    EXPECT_EQ(shDegreeAt(999, 1000, 3), 0);
    EXPECT_EQ(shDegreeAt(1000, 1000, 3), 1);
    EXPECT_EQ(shDegreeAt(2000, 1000, 3), 2);
    EXPECT_EQ(shDegreeAt(3000, 1000, 3), 3);
    EXPECT_EQ(shDegreeAt(9000, 1000, 3), 3);
    EXPECT_EQ(shDegreeAt(2500, 1000, 1), 1);
    EXPECT_EQ(shDegreeAt(1, 0, 2), 2);
    EXPECT_EQ(shDegreeAt(0, 1000, 3), 0);
}

TEST(ScheduleTest, LossIsReadOnRequestAtStep100AndEvery500) {
    // Without a request, the loss is read at step 100 and at every multiple of 500; a request
    // reads it at any step.
    for (int32_t s : {100, 500, 1000, 1500, 7000}) EXPECT_TRUE(lossReadAt(s, false)) << s;
    for (int32_t s : {1, 99, 101, 200, 499, 501, 999}) EXPECT_FALSE(lossReadAt(s, false)) << s;
    EXPECT_TRUE(lossReadAt(7, true));
}

TEST(ScheduleTest, MeansLearningRateFallsExponentiallyAndUsesTheRightScale) {
    // The configured rates are floats; compare relative to them.
    auto near = [](double a, double b) { return std::abs(a - b) <= 1e-6 * std::abs(b); };
    TrainConfig v = config(Technique::Vanilla, 1000);
    // Vanilla starts at meansLrInit times the third argument and falls geometrically to a
    // hundredth of that by the last step, so halfway it is the start times sqrt(0.01).
    EXPECT_TRUE(near(meansLearningRateAt(v, 0, 2.0f, 5.0f), 0.00016 * 2.0));
    EXPECT_TRUE(near(meansLearningRateAt(v, 1000, 2.0f, 5.0f), 1.6e-6 * 2.0));
    EXPECT_TRUE(near(meansLearningRateAt(v, 500, 2.0f, 5.0f), 0.00016 * 2.0 * std::sqrt(0.01)));
    TrainConfig m = config(Technique::MCMC, 1000);
    // MCMC scales by the fourth argument instead and runs from 0.0002 down to mcmcMeansLrFinal.
    EXPECT_TRUE(near(meansLearningRateAt(m, 0, 2.0f, 5.0f), 0.0002 * 5.0));
    EXPECT_TRUE(near(meansLearningRateAt(m, 1000, 2.0f, 5.0f), 2e-6 * 5.0));
    EXPECT_TRUE(near(mcmcNoiseScale(m, 0, 5.0f), 0.0002 * 5.0 * 40000.0));
}

TEST(ScheduleTest, GroupLearningRates) {
    TrainConfig v = config(Technique::Vanilla, 1000);
    GroupLearningRates r = groupLearningRates(v, 0, 1.0f, 1.0f);
    EXPECT_FLOAT_EQ(r.lr[1], 0.005f);
    EXPECT_FLOAT_EQ(r.lr[2], 0.001f);
    EXPECT_FLOAT_EQ(r.lr[3], 0.05f);
    EXPECT_FLOAT_EQ(r.lr[4], 0.0025f);
    // Group 5 is group 4 divided by shRestLrDivisor.
    EXPECT_FLOAT_EQ(r.lr[5], 0.0025f / 20.0f);
    TrainConfig m = config(Technique::MCMC, 1000);
    EXPECT_FLOAT_EQ(groupLearningRates(m, 0, 1.0f, 1.0f).lr[3], 0.01f);
}

TEST(ScheduleTest, McmcRegularisersFallToZeroAtNinetyPercent) {
    TrainConfig m = config(Technique::MCMC, 1000);
    EXPECT_DOUBLE_EQ(mcmcRegDecay(0, 1000), 1.0);
    // The decay falls linearly from 1 at step 0 to 0 at 90 % of the run: 450 / 900 leaves 0.5, and
    // it stays 0 from step 900 on.
    EXPECT_NEAR(mcmcRegDecay(450, 1000), 0.5, 1e-12);
    EXPECT_DOUBLE_EQ(mcmcRegDecay(900, 1000), 0.0);
    EXPECT_DOUBLE_EQ(mcmcRegDecay(1000, 1000), 0.0);
    McmcRegularisers r = mcmcRegularisers(m, 450, 100);
    // The opacity weight is 0.01 times the decay over the active count; the scale weight divides
    // by three times the count.
    EXPECT_FLOAT_EQ(r.opacity, static_cast<float>(0.01 * 0.5 / 100.0));
    EXPECT_FLOAT_EQ(r.scale, static_cast<float>(0.01 * 0.5 / 300.0));
    r = mcmcRegularisers(m, 10, 0);  // no active splats counts as one
    EXPECT_GT(r.opacity, 0.009f);
    TrainConfig v = config(Technique::Vanilla, 1000);
    r = mcmcRegularisers(v, 10, 100);
    EXPECT_EQ(r.opacity, 0.0f);
    EXPECT_EQ(r.scale, 0.0f);
}

TEST(ScheduleTest, McmcGrowthAndStartCount) {
    // 7000 iterations, no budget: cap 100000, and 150000 exceeds it, so the run starts from half the cap.
    EXPECT_EQ(mcmcStartCount(150000, defaultMcmcBudget(7000)), 50000u);
    // These rows fit this rule: a requested count within the budget is kept; above it, the start
    // is half the budget, raised to at least 1000 but never above the budget. So 1500 gives 1000
    // and 800 gives 800.
    EXPECT_EQ(mcmcStartCount(150000, 1500), 1000u);
    EXPECT_EQ(mcmcStartCount(150000, 800), 800u);
    EXPECT_EQ(mcmcStartCount(20000, 100000), 20000u);

    // Iterations times the fraction, truncated: 1 * 0.7 gives 0.
    EXPECT_EQ(stepFraction(7000, 0.7f), 4900);
    EXPECT_EQ(stepFraction(7000, 0.85f), 5950);
    EXPECT_EQ(stepFraction(1, 0.7f), 0);

    // The target grows linearly from the start count at step 0 to the budget at the end step, then
    // stays there. Halfway, at 2450, it is 50000 + 25000; a zero end step or a start already at
    // the budget gives the budget.
    EXPECT_EQ(mcmcGrowTarget(0, 4900, 50000, 100000), 50000u);
    EXPECT_EQ(mcmcGrowTarget(2450, 4900, 50000, 100000), 75000u);
    EXPECT_EQ(mcmcGrowTarget(4900, 4900, 50000, 100000), 100000u);
    EXPECT_EQ(mcmcGrowTarget(6000, 4900, 50000, 100000), 100000u);
    EXPECT_EQ(mcmcGrowTarget(100, 0, 50, 100), 100u);
    EXPECT_EQ(mcmcGrowTarget(100, 4900, 100, 100), 100u);
}
