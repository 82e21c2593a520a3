/*
 * Tests the trainer against a small synthetic dataset of 150 splats and 8 views, written once per
 * suite into a temporary folder. The tests cover construction, the step schedules, evaluation,
 * checkpoints, exports, and recovery from non-finite values or exhausted GPU memory. Each trainer
 * is built by make on the shared GPU context, and its log lines are captured so that logged can
 * search them. TrainerTestAccess reaches private members: the view order, the allocation limit,
 * growth after refinement, and the exchange of active splats and moments. With these, a test can
 * arrange states that no public call produces.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <numeric>

#include "core/Checkpoint.h"
#include "core/PlyFile.h"
#include "core/Random.h"
#include "core/SplatFile.h"
#include "core/Trainer.h"
#include "core/TrainerSchedule.h"
#include "tests/core/TrainerFixture.h"
#include "tests/support/GpuTestSupport.h"
#include "tests/support/TestSupport.h"

namespace tesk::gs {

// Reaches the trainer's internals that no public operation shows.
struct TrainerTestAccess {
    static const std::vector<uint64_t>& viewOrder(const Trainer& t) { return t.viewOrder_; }
    static void limitAllocation(Trainer& t, uint64_t limit) { t.allocationLimit_ = limit; }
    // Runs the growth that follows a refinement directly on host buffers, so a test can hand it
    // more splats than the allocation holds.
    static void growAfterRefinement(Trainer& t, int32_t step, Splats& s, AdamMoments& m) {
        t.growAfterRefinement(step, s, m);
    }
    // Fills host splats and Adam moments from the trainer's active state; upload writes such
    // buffers back, and the trainer continues from them.
    static void download(Trainer& t, Splats& s, AdamMoments& m) { t.downloadActive(s, &m); }
    static void upload(Trainer& t, const Splats& s, const AdamMoments& m) { t.uploadActive(s, &m); }
    static const Renderer& renderer(const Trainer& t) { return *t.renderer_; }
};

}  // namespace tesk::gs

using namespace tesk;
using namespace tesk::gs;

namespace {

class TrainerTest : public ::testing::Test {
  protected:
    // Loading with 4 holds out every fourth of the 8 views, here views 0 and 4. That leaves the 6
    // training and 2 held-out views that the construction log and evaluate report.
    static void SetUpTestSuite() {
        dir_ = new test::TempDir("trainer-test");
        test::SyntheticOptions options;
        options.splats = 150;
        options.views = 8;
        test::writeSyntheticDataset(dir_->path() / "scene", options);
        options.writePoints = false;
        // The same views without sparse points, for the random-fill test.
        test::writeSyntheticDataset(dir_->path() / "empty", options);
        dataset_ = test::loadSyntheticDataset(dir_->path() / "scene", 4).release();
    }
    static void TearDownTestSuite() {
        // The dataset goes first, then the folder that holds its files.
        delete dataset_;
        delete dir_;
    }

    // The fixed seed makes view orders reproducible; the checkpoint test reads 17 back from the
    // header.
    static TrainConfig vanilla(int32_t iterations = 30) {
        TrainConfig c;
        c.technique = Technique::Vanilla;
        c.iterations = iterations;
        c.seed = 17;
        return c;
    }

    // Clears the captured lines first so logged sees only this trainer's output. A null dataset
    // means the shared scene. The log callback captures this, so the trainer must not outlive the
    // fixture.
    std::unique_ptr<Trainer> make(const TrainConfig& c, const Dataset* dataset = nullptr) {
        lines_.clear();
        return std::make_unique<Trainer>(test::gpuContext(), test::gpuRegistry(),
                                         dataset ? *dataset : *dataset_, c,
                                         [this](const std::string& line) { lines_.push_back(line); });
    }
    // True when any captured line contains the text anywhere, not only as a whole line.
    bool logged(const std::string& text) const {
        for (const std::string& l : lines_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    std::string path(const std::string& name) const { return (dir_->path() / name).string(); }

    static test::TempDir* dir_;
    static Dataset* dataset_;
    std::vector<std::string> lines_;
};

test::TempDir* TrainerTest::dir_ = nullptr;
Dataset* TrainerTest::dataset_ = nullptr;

// Checks every float of every parameter group, so one NaN or infinity anywhere fails it.
bool allFinite(const Splats& s) {
    for (int g = 0; g < kGroupCount; ++g)
        for (float v : s.group(g))
            if (!std::isfinite(v)) return false;
    return true;
}

}  // namespace

TEST_F(TrainerTest, VanillaConstructionNormalisesAndLogs) {
    TrainConfig c = vanilla(0);
    c.shDegree = 9;
    auto t = make(c);
    // An iteration count of 0 is raised to 1, and SH degree 9 is clamped to 3.
    EXPECT_EQ(t->iterations(), 1);
    EXPECT_EQ(t->config().shDegree, 3);
    EXPECT_EQ(t->stepCount(), 0);
    EXPECT_EQ(t->splatCount(), 150u);
    // Vanilla allocates 200000 slots up front, fewer than its cap, and grows later.
    EXPECT_EQ(t->capacity(), 200000u);
    EXPECT_NEAR(t->sceneExtent(), dataset_->radius * 1.1f, 1e-6);
    ASSERT_EQ(lines_.size(), 1u);
    // rfind with position 0 tests for a prefix, because the device description follows "Device: ".
    EXPECT_EQ(lines_[0].rfind(
                  "Vanilla: 6 training views, 2 held out, 150 sparse points; starting with 150 splats (cap " +
                      std::to_string(t->splatCap()) + "). Device: ",
                  0),
              0u)
        << lines_[0];
}

TEST_F(TrainerTest, McmcStartsFromItsStartCountUnderTheBudget) {
    TrainConfig c = vanilla(100);
    c.technique = Technique::MCMC;
    c.splatBudget = 3000;
    c.mcmcStartCount = 5000;  // above the budget: half the budget, at least 1000
    auto t = make(c);
    // Under MCMC both the cap and the allocation equal the budget at once. The start count is
    // traced as 3000 / 2 = 1500, which is above the floor of 1000.
    EXPECT_EQ(t->splatCap(), 3000u);
    EXPECT_EQ(t->capacity(), 3000u);
    EXPECT_EQ(t->splatCount(), 1500u);
    EXPECT_TRUE(logged("starting with 1500 splats (budget 3000). Device: "));
}

TEST_F(TrainerTest, BudgetsBeyondTheDevice) {
    TrainConfig c = vanilla();
    c.technique = Technique::MCMC;
    c.splatBudget = 1000000000000ull;
    try {
        make(c);
        FAIL() << "an MCMC budget beyond the device must be refused";
    } catch (const std::runtime_error& e) {
        // The first message wins here, because memory is exceeded long before the binding range.
        EXPECT_EQ(std::string(e.what()).rfind("A budget of 1000000000000 splats needs about ", 0), 0u)
            << e.what();
    }
    // A budget that memory would hold but one parameter buffer could not bind gets its own reason.
    const DeviceInfo& info = test::gpuContext().info();
    const GpuFit memory = computeGpuFit(test::gpuContext(), dataset_->largestWidth, dataset_->largestHeight);
    // rangeFit is the largest count whose product with 180 still fits the binding range, the same
    // bound the Vanilla check below uses.
    const uint64_t rangeFit = info.maxStorageBufferRange / 180;
    // The binding-range message can only appear when that range, not memory, is the tighter limit.
    // On other devices this part is skipped.
    if (info.maxStorageBufferRange > 0 && rangeFit < memory.maxFit) {
        c.splatBudget = rangeFit + 1;
        try {
            make(c);
            FAIL() << "a budget beyond the binding range must be refused";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "A budget of " + std::to_string(rangeFit + 1) +
                          " splats needs parameter buffers larger than this GPU can bind (" +
                          std::to_string(info.maxStorageBufferRange >> 20) +
                          " MB). The largest budget that fits is about " +
                          std::to_string(rangeFit / 1000 * 1000) + ".");
        }
        // Restores the oversize budget so the Vanilla part below starts from the same request.
        c.splatBudget = 1000000000000ull;
    }
    // Vanilla lowers it to what fits, within one storage binding per parameter buffer.
    c.technique = Technique::Vanilla;
    // Vanilla does not throw. It lowers the cap, which stays above its starting capacity of 200000
    // but below the request.
    auto t = make(c);
    EXPECT_LT(t->splatCap(), c.splatBudget);
    EXPECT_GT(t->splatCap(), 200000u);
    if (info.maxStorageBufferRange > 0) {
        EXPECT_LE(t->splatCap() * 180, info.maxStorageBufferRange);
    }
}

TEST_F(TrainerTest, VanillaWithoutSparsePointsStartsFromARandomFill) {
    auto empty = test::loadSyntheticDataset(dir_->path() / "empty", 4);
    auto t = make(vanilla(), empty.get());
    // With no sparse points Vanilla seeds 10000 splats instead of one per point.
    EXPECT_EQ(t->splatCount(), 10000u);
    EXPECT_TRUE(logged(" 0 sparse points; starting with 10000 splats"));
}

TEST_F(TrainerTest, StepsFollowTheSchedules) {
    TrainConfig c = vanilla(30);
    c.shDegreeInterval = 10;
    c.shDegree = 2;
    auto t = make(c);
    EXPECT_EQ(t->config().downscaleInterval, 10);

    // The first pass visits the six training views in an order that depends only on the seed.
    uint64_t state = c.seed;
    std::vector<uint64_t> expected(6);
    std::iota(expected.begin(), expected.end(), uint64_t{0});
    // A Fisher-Yates shuffle drawing from splitmix64 on a copy of the seed. The state is kept for
    // the second pass, so the expected order matches only if the trainer continues the same
    // stream.
    for (uint64_t i = 6; i >= 2; --i) std::swap(expected[i - 1], expected[splitmix64(state) % i]);

    double meanBeforePause = 0.0;
    for (int32_t s = 1; s <= 30; ++s) {
        // As after a pause: the interval up to the next step is not measured.
        if (s == 20) t->restartStepClock();
        // Loss and PSNR are requested only on step 2, and the results must carry them only then.
        const StepResult r = t->step(s == 2);
        if (s == 19) meanBeforePause = r.meanStepMs;
        if (s == 20) EXPECT_EQ(r.meanStepMs, meanBeforePause) << "an interval spanning a pause was counted";
        EXPECT_EQ(r.step, s);
        // With interval 10, steps 1 to 9 run at level 2, steps 10 to 19 at level 1, and steps from
        // 20 at full size. SH degree rises 0, 1, 2 on the same boundaries, capped at the
        // configured 2.
        EXPECT_EQ(r.downscaleLevel, std::max(2 - s / 10, 0)) << s;
        EXPECT_EQ(r.activeShDegree, std::min(s / 10, 2)) << s;
        EXPECT_EQ(r.loss.has_value(), s == 2) << s;
        EXPECT_EQ(r.psnr.has_value(), s == 2) << s;
        EXPECT_EQ(r.splatCount, 150u);
        EXPECT_GT(r.pairCount, 0u);
        if (s == 1) {
            // The first step has no previous step to measure an interval from.
            EXPECT_EQ(r.meanStepMs, 0.0);
            EXPECT_EQ(TrainerTestAccess::viewOrder(*t), expected);
        } else {
            EXPECT_GT(r.meanStepMs, 0.0);
        }
        if (s == 2) {
            EXPECT_GT(*r.loss, 0.0f);
            EXPECT_GT(*r.psnr, 5.0f);
        }
        // With 6 training views, step 7 is the first of the second pass.
        if (s == 7) {
            // A new pass shuffles the identity order again, continuing the random state.
            std::iota(expected.begin(), expected.end(), uint64_t{0});
            for (uint64_t i = 6; i >= 2; --i) std::swap(expected[i - 1], expected[splitmix64(state) % i]);
            EXPECT_EQ(TrainerTestAccess::viewOrder(*t), expected);
        }
    }
    EXPECT_EQ(t->stepCount(), 30);
    // No refinement ran on the last step, so its timing is zero.
    EXPECT_EQ(t->lastStepTimings().refineMs, 0.0);
}

TEST_F(TrainerTest, EvaluateAndRenderView) {
    auto t = make(vanilla());
    const EvalResult e = t->evaluate();
    // The 2 held-out views of the shared scene are the ones evaluated.
    EXPECT_EQ(e.views, 2);
    EXPECT_GT(e.psnr, 5.0f);
    EXPECT_GT(e.ssim, 0.0f);
    EXPECT_GT(e.l1, 0.0f);

    const Camera& camera = dataset_->heldOutViews[0]->camera;
    const uint8_t* pixels = t->renderView(camera);
    ASSERT_NE(pixels, nullptr);
    uint64_t lit = 0;
    // Pixels are RGBA bytes. Alpha must be opaque everywhere, and more than 100 pixels must have
    // some colour.
    for (uint64_t i = 0; i < uint64_t{camera.width} * camera.height; ++i) {
        EXPECT_EQ(pixels[4 * i + 3], 255);
        if (pixels[4 * i] + pixels[4 * i + 1] + pixels[4 * i + 2] > 0) ++lit;
    }
    EXPECT_GT(lit, 100u);

    // A hold-out of 0 keeps every view for training, so evaluate has nothing to score and reports
    // zeros.
    auto none = test::loadSyntheticDataset(dir_->path() / "scene", 0);
    auto u = make(vanilla(), none.get());
    const EvalResult zero = u->evaluate();
    EXPECT_EQ(zero.views, 0);
    EXPECT_EQ(zero.psnr, 0.0f);
    EXPECT_EQ(zero.ssim, 0.0f);
    EXPECT_EQ(zero.l1, 0.0f);
}

TEST_F(TrainerTest, MixedOrientationsReserveOneViewOfPixelsAndTrainEveryView) {
    // Landscape 64 x 48 and portrait 48 x 64 views: the per-pixel buffers hold one view at a time, so they
    // need 64 x 48 pixels, not the 64 x 64 of the widest and tallest views together; the tile grid covers
    // both orientations.
    test::SyntheticOptions options;
    options.splats = 150;
    options.views = 8;
    options.portraitEvery = 2;
    test::writeSyntheticDataset(dir_->path() / "mixed", options);
    auto mixed = test::loadSyntheticDataset(dir_->path() / "mixed", 3);  // holds out views 0, 3 and 6
    EXPECT_EQ(mixed->maxWidth, 64);
    EXPECT_EQ(mixed->maxHeight, 64);
    EXPECT_EQ(mixed->largestWidth, 48);  // the first training view, upright, among equals
    EXPECT_EQ(mixed->largestHeight, 64);

    TrainConfig c = vanilla(10);
    c.numDownscales = 0;  // every step at full size
    auto t = make(c, mixed.get());
    const Renderer& renderer = TrainerTestAccess::renderer(*t);
    // 64 x 48 = 3072 pixels, one view of either orientation.
    EXPECT_EQ(renderer.pixelCapacity(), 64u * 48u);
    EXPECT_GE(renderer.tileCapacity(), 4u * 4u + 1u);

    // Two passes over the five training views (both orientations), then the held-out views (both too).
    for (int s = 0; s < 10; ++s) {
        const StepResult r = t->step(true);
        ASSERT_TRUE(r.loss.has_value());
        EXPECT_TRUE(std::isfinite(*r.loss)) << r.step;
        EXPECT_GT(*r.psnr, 5.0f) << r.step;
    }
    // Training over both orientations did not enlarge the pixel buffers.
    EXPECT_EQ(renderer.pixelCapacity(), 64u * 48u);
    const std::vector<EvalResult> scores = t->evaluateViews();
    ASSERT_EQ(scores.size(), 3u);
    // The second held-out view, view 3, is portrait, so the scores below cover both orientations.
    EXPECT_EQ(mixed->heldOutViews[1]->camera.width, 48u);
    for (const EvalResult& e : scores) EXPECT_GT(e.psnr, 5.0f);
}

TEST_F(TrainerTest, CheckpointRoundTripAndRefusals) {
    const std::string file = path("round/checkpoint.tesk");
    auto a = make(vanilla());
    for (int i = 0; i < 5; ++i) a->step(false);
    // Saved after 5 steps; snapshot is taken after the save so both describe the same state.
    a->saveCheckpoint(file);
    const Splats saved = a->snapshot();

    Splats fileSplats;
    AdamMoments fileMoments;
    const CheckpointHeader header = loadCheckpoint(file, fileSplats, fileMoments);
    EXPECT_EQ(header.step, 5u);
    // Technique 0 is Vanilla, which the refusal message below names.
    EXPECT_EQ(header.technique, 0u);
    EXPECT_EQ(header.iterations, 30u);
    EXPECT_EQ(header.downscaleInterval, 10u);
    EXPECT_EQ(header.seed, 17u);
    EXPECT_EQ(header.rngState, a->rngState());
    EXPECT_EQ(header.cap, a->splatCap());
    EXPECT_EQ(header.sceneExtent, a->sceneExtent());
    EXPECT_TRUE(test::sameSplats(fileSplats, saved));

    auto b = make(vanilla());
    // b is a fresh trainer with the same config; resuming replaces its state with the file's
    // splats, moments, step and random state.
    b->resume(file);
    EXPECT_TRUE(logged("Continuing from the checkpoint at step 5 (150 splats) towards 30"));
    EXPECT_EQ(b->stepCount(), 5);
    EXPECT_EQ(b->rngState(), a->rngState());
    EXPECT_TRUE(test::sameSplats(b->snapshot(), saved));
    Splats s;
    AdamMoments m;
    TrainerTestAccess::download(*b, s, m);
    for (int g = 0; g < kGroupCount; ++g) {
        // Adam moments survive the round trip bit for bit, not only the splats.
        EXPECT_EQ(m.m[g], fileMoments.m[g]) << g;
        EXPECT_EQ(m.v[g], fileMoments.v[g]) << g;
    }
    const StepResult next = b->step(false);
    EXPECT_EQ(next.step, 6);
    EXPECT_EQ(next.meanStepMs, 0.0);  // no interval measured yet in this trainer

    // The wrong technique, or a finished run, is refused and changes nothing.
    TrainConfig mcmc = vanilla();
    mcmc.technique = Technique::MCMC;
    mcmc.splatBudget = 400;
    auto c = make(mcmc);
    const Splats before = c->snapshot();
    try {
        c->resume(file);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(
            e.what(),
            "The checkpoint was trained with Vanilla; continue it with the same technique, or train from the "
            "start.");
    }
    EXPECT_EQ(c->stepCount(), 0);
    EXPECT_TRUE(test::sameSplats(c->snapshot(), before));

    // Iterations equal to the checkpoint's step, 5, leave nothing to train, so resume is refused.
    auto d = make(vanilla(5));
    try {
        d->resume(file);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(
            e.what(),
            "The checkpoint is already at step 5. Set more iterations than that to continue training it.");
    }
    EXPECT_EQ(d->stepCount(), 0);
    // A missing file throws a runtime_error.
    EXPECT_THROW(d->resume(path("missing.tesk")), std::runtime_error);
}

TEST_F(TrainerTest, ExportsLoadBack) {
    auto t = make(vanilla());
    for (int i = 0; i < 3; ++i) t->step(false);
    const Splats snap = t->snapshot();
    // The snapshot keeps the full configured SH degree even though only 3 steps ran.
    EXPECT_EQ(snap.shDegree, 3);

    std::filesystem::create_directories(dir_->path() / "out");
    const std::string ply = path("out/scene.ply");
    t->exportPly(ply);
    EXPECT_TRUE(test::sameSplats(loadPly(ply), snap));
    std::ifstream in(ply, std::ios::binary);
    // The PLY header is text at the start of the file; 512 bytes are read and searched for the
    // comment that names the technique and iteration.
    std::string header(512, '\0');
    in.read(header.data(), static_cast<std::streamsize>(header.size()));
    EXPECT_NE(header.find("comment Corvantis Vanilla iteration 3\n"), std::string::npos);

    const std::string splat = path("out/scene.splat");
    t->exportSplat(splat);
    EXPECT_EQ(readSplat(splat).count, snap.count);
}

TEST_F(TrainerTest, DivergedSplatsAreResetNotSpread) {
    const std::string file = path("diverged/checkpoint.tesk");
    {
        auto t = make(vanilla());
        for (int i = 0; i < 3; ++i) t->step(false);
        t->saveCheckpoint(file);
    }
    Splats splats;
    AdamMoments moments;
    CheckpointHeader header = loadCheckpoint(file, splats, moments);
    // Corrupts the second mean component of splat 3, index 3 * 3 + 1 = 10.
    splats.means[3 * 3 + 1] = std::numeric_limits<float>::quiet_NaN();
    // Makes one shRest value of splat 7 infinite, the other splat the checks below expect reset.
    splats.shRest[45 * 7 + 4] = std::numeric_limits<float>::infinity();
    zeroMoments(moments, 3);  // so that its finite components stay where they are until the repair
    writeCheckpoint(file, header, splats, moments);

    // A refinement at step 10 that only resets opacities: nothing is pruned, so the repair is visible.
    TrainConfig c = vanilla();
    // Refinement and opacity reset both fall on step 10, and densification waits until 100, so no
    // split or prune changes the count of 150.
    c.refineEvery = 10;
    c.opacityResetEvery = 10;
    c.densifyFrom = 100;
    auto t = make(c);
    t->resume(file);
    StepResult r;
    while (t->stepCount() < 10) r = t->step(false);
    EXPECT_EQ(r.refinementLog, "opacity reset");
    // Both damaged splats are counted in the log line.
    EXPECT_TRUE(logged("step 10: reset 2 diverged splats"));

    const Splats after = t->snapshot();
    ASSERT_EQ(after.count, 150u);
    EXPECT_TRUE(allFinite(after));
    // Only the non-finite component is replaced: means[9] and means[11] keep their values, while
    // means[10] becomes 0.
    EXPECT_EQ(after.means[9], splats.means[9]);
    EXPECT_EQ(after.means[10], 0.0f);
    EXPECT_EQ(after.means[11], splats.means[11]);
    for (uint64_t i : {3u, 7u}) {
        // A reset splat gets log scales of -8, an opacity logit of -20 and the identity rotation
        // with w first.
        for (int k = 0; k < 3; ++k) EXPECT_EQ(after.scales[3 * i + k], -8.0f);
        EXPECT_EQ(after.opacity[i], -20.0f);
        EXPECT_EQ(after.quats[4 * i], 1.0f);
    }
    Splats s;
    AdamMoments m;
    TrainerTestAccess::download(*t, s, m);
    for (int g = 0; g < kGroupCount; ++g)
        for (int k = 0; k < kGroupFloats[g]; ++k) EXPECT_EQ(m.v[g][3 * kGroupFloats[g] + k], 0.0f);
}

TEST_F(TrainerTest, RunningOutOfGpuMemoryWhileGrowingKeepsTheRun) {
    auto t = make(vanilla());
    const uint64_t capacity = t->capacity();
    // Precondition: Vanilla starts below its cap, so growth would normally be allowed.
    ASSERT_LT(capacity, t->splatCap());
    Splats splats;
    AdamMoments moments;
    TrainerTestAccess::download(*t, splats, moments);
    // As if densification had gone 100 splats past the capacity: copies of the existing splats, the last
    // 100 of them nearly transparent.
    const uint64_t base = splats.count;
    resizeSplats(splats, moments, capacity + 100);
    for (uint64_t i = base; i < splats.count; ++i) copySplat(splats, i % base, i);
    // The 100 surplus copies are given opacity -15, lower than any copy kept, so the trim can be
    // seen to drop them.
    for (uint64_t i = capacity; i < splats.count; ++i) splats.opacity[i] = -15.0f;

    // Caps allocation at the current capacity, so growing by 100 fails as if GPU memory had run
    // out.
    TrainerTestAccess::limitAllocation(*t, capacity);
    TrainerTestAccess::growAfterRefinement(*t, 700, splats, moments);
    // Growth gives up and keeps the run: the splats are cut back to capacity and the cap is
    // lowered to match.
    EXPECT_EQ(splats.count, capacity);
    EXPECT_EQ(t->splatCap(), capacity);
    EXPECT_EQ(t->capacity(), capacity);
    // Every kept splat is above -15, so the least opaque ones were removed.
    for (uint64_t i = 0; i < splats.count; ++i) ASSERT_GT(splats.opacity[i], -15.0f) << i;
    EXPECT_TRUE(logged("step 700: GPU memory ran out growing to "));
    EXPECT_TRUE(logged("continuing with at most " + std::to_string(capacity) + " splats"));

    TrainerTestAccess::upload(*t, splats, moments);
    // The trimmed set uploads and trains on at the reduced size.
    EXPECT_EQ(t->step(false).splatCount, capacity);
}
