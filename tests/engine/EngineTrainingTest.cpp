// Training runs on the engine's worker: outcomes, pause and stop, exports and the report.
#include <cmath>
#include <filesystem>

#include "core/Checkpoint.h"
#include "core/PlyFile.h"
#include "core/SplatFile.h"
#include "engine/RunReport.h"
#include "tests/engine/EngineTestFixture.h"

using namespace tesk;
using namespace tesk::test;
namespace fs = std::filesystem;

namespace {

// Counts the report's "result" lines for the given outcome. Searching again from at + 1 finds each
// next block, so a report with two Done blocks gives 2.
int countBlocks(const std::string& report, const std::string& result) {
    int n = 0;
    for (size_t at = report.find("result      " + result + "\n"); at != std::string::npos;
         at = report.find("result      " + result + "\n", at + 1))
        ++n;
    return n;
}

}  // namespace

TEST_F(EngineTest, RunToDoneExportsEverythingAndReports) {
    engine_->setCamera(camera(32, 24));
    TrainJob j = job(50);
    engine_->startTraining(j);
    EXPECT_TRUE(engine_->isBusy());  // busy from the moment the call returns
    // The total step count is known as soon as startTraining returns, before the worker has loaded
    // anything.
    EXPECT_EQ(engine_->status().totalSteps, 50);
    ASSERT_TRUE(waitIdle());

    const TrainStatus s = engine_->status();
    ASSERT_EQ(s.state, TrainState::Done) << s.message << "\n" << logText();
    EXPECT_EQ(s.message, "Done");
    EXPECT_EQ(s.step, 50);
    EXPECT_EQ(s.startStep, 0);
    EXPECT_GT(s.splats, 0u);
    EXPECT_GT(s.seconds, 0.0);
    ASSERT_TRUE(s.hasLoss);  // step 50 reads the loss back
    ASSERT_FALSE(s.lossHistory.empty());
    EXPECT_EQ(s.lossHistory.back().step, 50);
    EXPECT_TRUE(s.hasHeldOut);
    // One held-out view, as the fixture's 8 views with testEvery 8 give.
    EXPECT_EQ(s.heldOutViews, 1);
    EXPECT_GT(s.heldOutPsnr, 0.0f);
    EXPECT_EQ(s.exportPath, j.plyPath);

    // Every output loads back.
    EXPECT_EQ(gs::loadPly(j.plyPath).count, s.splats);
    EXPECT_EQ(gs::readSplat(j.splatPath).count, s.splats);
    const auto header = gs::peekCheckpoint(j.checkpointPath);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->step, 50u);
    EXPECT_EQ(header->count, s.splats);

    // The report holds one Done block, and its held-out line reads back as the status's scores.
    const std::string report = readTextFile(j.reportPath);
    EXPECT_EQ(countBlocks(report, "Done"), 1) << report;
    EXPECT_NE(report.find("steps       50 of 50\n"), std::string::npos) << report;
    EXPECT_NE(report.find("scene       " + j.plyPath + "\n"), std::string::npos) << report;
    const HeldOutMetrics metrics = heldOutMetrics(j.reportPath);
    ASSERT_TRUE(metrics.psnr && metrics.ssim);
    // Relative tolerance, because the score is read back from the report's text form rather than
    // from the run itself.
    EXPECT_NEAR(*metrics.psnr, s.heldOutPsnr, 1e-4 * std::fabs(s.heldOutPsnr));
    EXPECT_NEAR(*metrics.ssim, s.heldOutSsim, 1e-5);

    EXPECT_EQ(countLog("Held-out views (1): PSNR ", LogStore::kInfo), 1) << logText();
    EXPECT_EQ(countLog("Wrote " + j.plyPath, LogStore::kInfo), 1);
    EXPECT_EQ(countLog("Wrote " + j.checkpointPath + " (step 50)", LogStore::kInfo), 1);
    const SceneInfo scene = engine_->sceneInfo();
    EXPECT_EQ(scene.kind, SceneKind::Training);
    EXPECT_EQ(scene.label, "synthetic");
    EXPECT_EQ(scene.count, s.splats);

    // The finished run stays the shown scene: a camera change is rendered from it.
    ViewportFrame frame;
    // A new size and view, so a matching frame can only be a fresh render of the finished run.
    engine_->setCamera(camera(36, 20, 3));
    ASSERT_TRUE(waitUntil([&] { return engine_->latestFrame(frame, 0) && frame.width == 36; }));
    EXPECT_EQ(frame.height, 20);

    // Continuing from the checkpoint: the status starts at its step, and the report says so.
    TrainJob more = job(60);
    more.resumeFrom = j.checkpointPath;
    engine_->startTraining(more);
    ASSERT_TRUE(waitIdle());
    const TrainStatus r = engine_->status();
    ASSERT_EQ(r.state, TrainState::Done) << r.message << "\n" << logText();
    // The status starts at the checkpoint's step 50 and counts on to the new total of 60.
    EXPECT_EQ(r.startStep, 50);
    EXPECT_EQ(r.step, 60);
    const std::string both = readTextFile(j.reportPath);
    EXPECT_EQ(countBlocks(both, "Done"), 2) << both;
    EXPECT_NE(both.find("steps       60 of 60 (continued from step 50)\n"), std::string::npos) << both;
    EXPECT_EQ(countLog("Continuing from the checkpoint at step 50", LogStore::kInfo), 1) << logText();
}

TEST_F(EngineTest, StopBeforeTheFirstStepStillExportsTheStart) {
    TrainJob j = job(100000);
    {
        // Start and stop are both queued behind the gate, so the stop is already seen before the
        // first step.
        WorkerGate gate(*engine_);
        engine_->startTraining(j);
        engine_->stopTraining();
    }
    ASSERT_TRUE(waitIdle());
    const TrainStatus s = engine_->status();
    ASSERT_EQ(s.state, TrainState::Stopped) << s.message << "\n" << logText();
    EXPECT_EQ(s.message, "Stopped early (exported)");
    // No steps were made, yet the initial splats are exported.
    EXPECT_EQ(s.step, 0);
    EXPECT_FALSE(s.hasHeldOut);
    EXPECT_GT(gs::loadPly(j.plyPath).count, 0u);
    EXPECT_TRUE(fs::exists(j.splatPath));
    EXPECT_FALSE(fs::exists(j.checkpointPath));  // no step, no checkpoint
    EXPECT_EQ(countLog("Training stopped at step 0; exporting anyway.", LogStore::kWarning), 1) << logText();
    const std::string report = readTextFile(j.reportPath);
    EXPECT_EQ(countBlocks(report, "Stopped"), 1) << report;
    // No step means no held-out scoring, so the report has no held-out line and the metrics read
    // back empty.
    EXPECT_EQ(report.find("held-out"), std::string::npos) << report;
    EXPECT_FALSE(heldOutMetrics(j.reportPath).psnr.has_value());
}

TEST_F(EngineTest, StopMidRunExportsWhatItHas) {
    TrainJob j = job(100000);
    // An empty splat path turns off the .splat export, which the missing file below confirms.
    j.splatPath.clear();
    engine_->startTraining(j);
    ASSERT_TRUE(waitStep(5));
    engine_->stopTraining();
    ASSERT_TRUE(waitIdle());
    const TrainStatus s = engine_->status();
    ASSERT_EQ(s.state, TrainState::Stopped) << s.message << "\n" << logText();
    EXPECT_GE(s.step, 5);
    EXPECT_LT(s.step, 100000);
    EXPECT_TRUE(s.hasHeldOut);  // steps were made, so the held-out views are scored
    EXPECT_EQ(gs::loadPly(j.plyPath).count, s.splats);
    EXPECT_FALSE(fs::exists(out("output/scene.splat")));
    const auto header = gs::peekCheckpoint(j.checkpointPath);
    ASSERT_TRUE(header.has_value());
    // The checkpoint is written at the step the run stopped on.
    EXPECT_EQ(header->step, static_cast<uint32_t>(s.step));
    EXPECT_TRUE(heldOutMetrics(j.reportPath).psnr.has_value());
}

TEST_F(EngineTest, EveryRefinementThatChangesTheSplatsIsLoggedOnce) {
    // Vanilla refining on steps 60 and 80, none of them a multiple of 500. With no gradient threshold every
    // round densifies; with an unreachable one and no pruning no round changes anything.
    const struct {
        float gradThreshold;
        float minOpacity;
        int lines;
    } cases[] = {{0.0f, 0.005f, 2}, {1e9f, 0.0f, 0}};
    for (const auto& k : cases) {
        // Cleared per case so that each case's counts start from zero.
        log_.clear();
        TrainJob j = job(120);
        j.config.technique = gs::Technique::Vanilla;
        j.config.refineEvery = 20;
        j.config.densifyFrom = 40;
        j.config.densifyUntil = 100;
        j.config.gradThreshold = k.gradThreshold;
        j.config.minOpacity = k.minOpacity;
        engine_->startTraining(j);
        ASSERT_TRUE(waitIdle());
        ASSERT_EQ(engine_->status().state, TrainState::Done) << logText();
        EXPECT_EQ(countLog(" cloned, ", LogStore::kInfo), k.lines) << logText();
        // Half of the lines per step: one each on steps 60 and 80 in the first case, none in the
        // second.
        EXPECT_EQ(countLog("step 60: ", LogStore::kInfo), k.lines / 2) << logText();
        EXPECT_EQ(countLog("step 80: ", LogStore::kInfo), k.lines / 2) << logText();
    }
}

TEST_F(EngineTest, PauseHoldsTheStepsAndResumeContinues) {
    // With the visualizer off, the frame seen below can only come from the paused-state rendering.
    engine_->setVisualizer(false);
    TrainJob j = job(100000);
    engine_->startTraining(j);
    ASSERT_TRUE(waitStep(3));
    engine_->setPaused(true);
    ASSERT_TRUE(waitUntil([&] { return engine_->status().state == TrainState::Paused; }));
    const TrainStatus paused = engine_->status();
    EXPECT_EQ(paused.message, "Paused");

    // While paused the picture follows the camera, even with the visualizer off.
    engine_->setCamera(camera(28, 20));
    ViewportFrame frame;
    ASSERT_TRUE(waitUntil([&] { return engine_->latestFrame(frame, 0); }));
    EXPECT_EQ(frame.width, 28);

    // Long enough for steps to advance if the pause were not holding them.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    TrainStatus still = engine_->status();
    EXPECT_EQ(still.state, TrainState::Paused);
    EXPECT_EQ(still.step, paused.step);
    EXPECT_EQ(still.seconds, paused.seconds);  // paused time does not count

    // A second start is refused and changes nothing.
    EXPECT_THROW(
        {
            try {
                engine_->startTraining(job(10));
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "A training run is already in progress.");
                throw;
            }
        },
        std::runtime_error);
    // The refused start left the running job's 100000 total in place.
    EXPECT_EQ(engine_->status().totalSteps, 100000);

    engine_->setPaused(false);
    // Resuming continues from the paused step rather than restarting.
    ASSERT_TRUE(waitStep(paused.step + 3));
    EXPECT_EQ(engine_->status().state, TrainState::Training);
    engine_->stopTraining();
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(engine_->status().state, TrainState::Stopped);
}

TEST_F(EngineTest, ClearWaitsBehindARunAndIsIgnoredWhileBusy) {
    // A clear whose task starts while a run is accepted does nothing.
    TrainJob j = job(20);
    {
        WorkerGate gate(*engine_);
        engine_->clearScene();
        engine_->startTraining(j);
    }
    ASSERT_TRUE(waitIdle());
    ASSERT_EQ(engine_->status().state, TrainState::Done) << logText();
    // The clear ran while the run was already accepted, so the finished run stays the shown scene.
    EXPECT_EQ(engine_->sceneInfo().kind, SceneKind::Training);

    // A clear posted during a run waits for it, then drops its result; the run's own outcome stays.
    const uint64_t run = engine_->startTraining(job(100000, "second"));
    EXPECT_FALSE(engine_->runResult(run)) << "the run has not ended";
    ASSERT_TRUE(waitStep(2));
    engine_->clearScene();
    // A short wait shows that the clear has not acted while the run is still going.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(engine_->isBusy());
    EXPECT_EQ(engine_->sceneInfo().kind, SceneKind::Training);
    engine_->stopTraining();
    // Once the stop lets the run end, the waiting clear drops the scene.
    ASSERT_TRUE(waitUntil([&] { return engine_->sceneInfo().kind == SceneKind::None; }));
    const TrainStatus s = engine_->status();
    // The clear resets the status to Idle, step 0 and an empty message, while runResult still
    // keeps the run's own outcome.
    EXPECT_EQ(s.state, TrainState::Idle);
    EXPECT_EQ(s.step, 0);
    EXPECT_TRUE(s.message.empty());
    EXPECT_TRUE(fs::exists(out("second/scene.ply")));
    const std::optional<TrainStatus> ended = engine_->runResult(run);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->state, TrainState::Stopped);
    EXPECT_GE(ended->step, 2);
    EXPECT_GT(ended->splats, 0u);
    EXPECT_EQ(ended->exportPath, out("second/scene.ply"));
    EXPECT_EQ(engine_->lastRunResult().step, ended->step);
    // An older id finds nothing: only the newest ended run is kept.
    EXPECT_FALSE(engine_->runResult(run - 1)) << "only the newest ended run is kept";
}

TEST_F(EngineTest, AnUnwritableSceneFailsAndKeepsTheOldFiles) {
    const std::string folder = out("output");
    // Known old contents, so the checks below can tell whether the failed run replaced any of
    // them.
    writeTextFile(folder + "/scene.ply", "old scene");
    writeTextFile(folder + "/checkpoint.tesk", "old checkpoint");
    writeTextFile(folder + "/training.log", "old log\n");
    // The scene's side file cannot be created (a folder is in its way), as in a folder without write access.
    fs::create_directories(folder + "/scene.ply.partial");

    engine_->setCamera(camera(32, 24));
    TrainJob j = job(10);
    engine_->startTraining(j);
    ASSERT_TRUE(waitIdle());
    const TrainStatus s = engine_->status();
    ASSERT_EQ(s.state, TrainState::Failed) << logText();
    EXPECT_FALSE(s.message.empty());
    // The status message is repeated in one error line of the log.
    EXPECT_EQ(countLog("Training failed: " + s.message, LogStore::kError), 1) << logText();
    EXPECT_EQ(readTextFile(folder + "/scene.ply"), "old scene");
    EXPECT_EQ(readTextFile(folder + "/checkpoint.tesk"), "old checkpoint");
    EXPECT_EQ(readTextFile(folder + "/training.log"), "old log\n");
    EXPECT_FALSE(fs::exists(j.splatPath));
    // A failed run leaves no scene to show.
    EXPECT_EQ(engine_->sceneInfo().kind, SceneKind::None);

    // A folder that cannot be made at all fails the same way.
    TrainJob blocked = job(10);
    // A regular file named "file" sits where a folder would have to be made, so nothing under it
    // can be created.
    writeTextFile(out("file"), "x");
    blocked.plyPath = out("file/sub/scene.ply");
    engine_->startTraining(blocked);
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(engine_->status().state, TrainState::Failed);
    EXPECT_NE(engine_->status().message.find("Cannot create the folder"), std::string::npos)
        << engine_->status().message;

    // A missing dataset fails with the loader's message.
    TrainJob missing = job(10);
    missing.datasetDir = out("nowhere");
    engine_->startTraining(missing);
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(engine_->status().state, TrainState::Failed);
    EXPECT_EQ(engine_->status().message.rfind("No COLMAP model found in ", 0), 0u)
        << engine_->status().message;
}

TEST_F(EngineTest, AnUnwritableCheckpointOnlyWarns) {
    TrainJob j = job(5);
    // A folder at the checkpoint's side-file path blocks only the checkpoint. The run still ends
    // Done, with one warning and a full report.
    fs::create_directories(j.checkpointPath + ".partial");
    engine_->startTraining(j);
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(engine_->status().state, TrainState::Done) << logText();
    EXPECT_EQ(countLog("Could not write the checkpoint: ", LogStore::kWarning), 1) << logText();
    EXPECT_EQ(countBlocks(readTextFile(j.reportPath), "Done"), 1);
}

TEST_F(EngineTest, DestroyingTheEngineMidRunLeavesCompleteOutputs) {
    TrainJob j = job(100000);
    engine_->startTraining(j);
    ASSERT_TRUE(waitStep(3));
    engine_.reset();  // joins the worker after the run exported

    // Destroying the engine waits for the run's export, so the outputs can be read at once and
    // agree on their splat count.
    const gs::Splats scene = gs::loadPly(j.plyPath);
    EXPECT_GT(scene.count, 0u);
    EXPECT_EQ(gs::readSplat(j.splatPath).count, scene.count);
    const auto header = gs::peekCheckpoint(j.checkpointPath);
    ASSERT_TRUE(header.has_value());
    EXPECT_GE(header->step, 3u);
    EXPECT_EQ(header->count, scene.count);
    EXPECT_EQ(countBlocks(readTextFile(j.reportPath), "Stopped"), 1);
    // No side file is left behind: each export completed.
    for (const auto& entry : fs::directory_iterator(out("output")))
        EXPECT_NE(entry.path().extension(), ".partial") << entry.path();
}
