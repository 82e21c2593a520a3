// Training recovers a known scene: views of a random splat cloud rendered by the CPU reference are learnt
// back from the cloud's centres, and the held-out PSNR climbs past a recorded floor.
#include <gtest/gtest.h>

#include <cstdio>

#include "core/Trainer.h"
#include "tests/core/TrainerFixture.h"
#include "tests/support/GpuTestSupport.h"
#include "tests/support/TestSupport.h"

using namespace tesk;
using namespace tesk::gs;

namespace {

struct Recovery {
    EvalResult before;
    EvalResult after;
    uint64_t splats = 0;
    int refinements = 0;
};

Recovery train(const TrainConfig& config) {
    test::TempDir dir("trainer-recovery");
    test::SyntheticOptions options;
    test::writeSyntheticDataset(dir.path(), options);
    auto dataset = test::loadSyntheticDataset(dir.path(), 4);
    Trainer trainer(test::gpuContext(), test::gpuRegistry(), *dataset, config, {});
    Recovery r;
    r.before = trainer.evaluate();
    while (trainer.stepCount() < trainer.iterations()) {
        const StepResult s = trainer.step(false);
        if (!s.refinementLog.empty()) ++r.refinements;
    }
    r.after = trainer.evaluate();
    r.splats = trainer.splatCount();
    std::printf("PSNR %.2f -> %.2f dB, SSIM %.3f -> %.3f, %llu splats, %d refinements\n", r.before.psnr,
                r.after.psnr, r.before.ssim, r.after.ssim, static_cast<unsigned long long>(r.splats),
                r.refinements);
    return r;
}

}  // namespace

TEST(TrainerRecoveryTest, VanillaLearnsTheHeldOutViews) {
    TrainConfig c;
    c.technique = Technique::Vanilla;
    c.iterations = 300;
    c.shDegree = 0;
    c.refineEvery = 25;
    c.densifyFrom = 25;
    c.opacityResetEvery = 100;
    c.seed = 3;
    const Recovery r = train(c);
    EXPECT_EQ(r.after.views, 3);
    EXPECT_GT(r.after.psnr, 27.0f);  // measured 29.5 (Vanilla) and 30.1 dB (MCMC)
    EXPECT_GT(r.after.psnr, r.before.psnr + 5.0f);
    EXPECT_GT(r.refinements, 0);
}

TEST(TrainerRecoveryTest, McmcLearnsTheHeldOutViews) {
    TrainConfig c;
    c.technique = Technique::MCMC;
    c.iterations = 300;
    c.shDegree = 0;
    c.refineEvery = 50;
    c.splatBudget = 600;
    c.mcmcStartCount = 300;
    c.seed = 3;
    const Recovery r = train(c);
    EXPECT_EQ(r.after.views, 3);
    // Growth reaches the budget at 70 % of the run; the last refinement before it (step 200) grows to
    // 300 + 200 / 210 of the other 300.
    EXPECT_EQ(r.splats, 585u);
    EXPECT_GT(r.after.psnr, 27.0f);  // measured 29.5 (Vanilla) and 30.1 dB (MCMC)
    EXPECT_GT(r.after.psnr, r.before.psnr + 5.0f);
}
