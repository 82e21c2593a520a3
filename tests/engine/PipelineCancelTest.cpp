// Cancelling during each stage: the stage reads "Cancelled" (a stopped training run reads as stopped and
// still exports), the run reports "Cancelled", and the stage thread is gone.
#include <atomic>
#include <filesystem>
#include <thread>

#include "tests/engine/PipelineFixture.h"
#include "tests/support/Media.h"

namespace tesk::test {
namespace {

namespace fs = std::filesystem;

class PipelineCancelTest : public PipelineTest {
  protected:
    // Cancels once `stage` shows a progress text of its own, then waits for the end of the run.
    // `countThreads`: check that no thread outlives the run (not for training, where the Vulkan driver may
    // start worker threads of its own on first use).
    std::shared_ptr<RunResult> cancelDuring(Stage stage, const std::function<bool(const StageStatus&)>& ready,
                                            bool countThreads = true) {
        const int threadsBefore = threadCount();
        auto result = startRun(Stage::Frames, Stage::Train);
        EXPECT_TRUE(waitUntil([&] {
            const StageStatus s = pipeline_->stageStatus(stage);
            return result->done.load() || (s.state == StageState::Running && ready(s));
        }));
        EXPECT_FALSE(result->done.load())
            << "the run ended before it could be cancelled: " << result->message;
        const auto cancelled = std::chrono::steady_clock::now();
        pipeline_->cancel();
        EXPECT_TRUE(waitUntil([&] { return result->done.load(); }, 60.0));
        EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(20))
            << "the cancel was slow";
        EXPECT_FALSE(result->ok);
        EXPECT_EQ(result->message, "Cancelled");
        EXPECT_EQ(result->calls, 1);
        EXPECT_FALSE(pipeline_->running());
        EXPECT_FALSE(pipeline_->currentStage().running);
        // The stage thread and every thread its tools started have ended.
        if (countThreads) {
            EXPECT_TRUE(waitUntil([&] { return threadCount() <= threadsBefore; }, 10.0))
                << threadCount() << " threads, " << threadsBefore << " before";
        }
        EXPECT_EQ(countLog("failed", LogStore::kError), 0) << logText();
        return result;
    }
};

TEST_F(PipelineCancelTest, DuringFrameExtraction) {
    const fs::path clip = makeTestVideo(dir_.path() / "long.mp4", 320, 240, 12.0, 30);
    Project p = Project::create({{clip.string(), InputKind::Video}}, dir(), {});
    p.ingest.targetFrameCount = 300;
    Project::save(p);
    pipeline_->openProject(p);
    const StageStatus sparse = pipeline_->stageStatus(Stage::Sparse);

    cancelDuring(Stage::Frames, [](const StageStatus& s) { return s.text != "Starting"; });
    EXPECT_EQ(pipeline_->stageStatus(Stage::Frames), (StageStatus{StageState::Failed, "Cancelled", -1.0f}));
    EXPECT_EQ(pipeline_->stageStatus(Stage::Sparse), sparse) << "the sparse stage does not run";
    EXPECT_EQ(countLog("Prepare frames cancelled", LogStore::kWarning), 1) << logText();

    // The pipeline is ready for the next run.
    const auto again = run(Stage::Train, Stage::Frames);
    EXPECT_TRUE(again->ok);
}

TEST_F(PipelineCancelTest, DuringACOLMAPStep) {
    // A stand-in COLMAP that reports progress and then works for a long time.
    const fs::path colmap = dir_.path() / "bin" / "colmap";
    writeTextFile(
        colmap,
        "#!/bin/sh\n"
        "for a in \"$@\"; do [ \"$a\" = \"-h\" ] && { echo '  --database_path arg'; exit 0; }; done\n"
        "echo 'Processed file [1/8]'\n"
        "sleep 60\n");
    fs::permissions(colmap, fs::perms::owner_all);
    settings_.colmapPath = colmap.string();
    Project p = Project::create({{datasetDir() + "/images", InputKind::Images}}, dir(), {});
    pipeline_->openProject(p);

    cancelDuring(Stage::Sparse, [](const StageStatus& s) { return s.text != "Starting"; });
    EXPECT_EQ(pipeline_->stageStatus(Stage::Frames).state, StageState::Done);
    EXPECT_EQ(pipeline_->stageStatus(Stage::Sparse), (StageStatus{StageState::Failed, "Cancelled", -1.0f}));
    EXPECT_EQ(pipeline_->stageStatus(Stage::Train).state, StageState::NotRun);
    EXPECT_EQ(countLog("Sparse reconstruction cancelled", LogStore::kWarning), 1) << logText();
}

TEST_F(PipelineCancelTest, DuringTrainingStopsAndStillExports) {
    const Project p = importProject(20000);
    pipeline_->openProject(p);
    cancelDuring(
        Stage::Train, [](const StageStatus& s) { return s.text.rfind("Step ", 0) == 0 && s.progress > 0; },
        false);

    const TrainStatus status = engine_->status();
    ASSERT_EQ(status.state, TrainState::Stopped);
    EXPECT_LT(status.step, 20000);
    EXPECT_EQ(pipeline_->stageStatus(Stage::Train),
              (StageStatus{StageState::Done,
                           "Stopped at step " + std::to_string(status.step) + ", exported (" +
                               std::to_string(status.splats) + " splats)",
                           1.0f}));
    EXPECT_EQ(countLog("Train Gaussians cancelled"), 0) << "a stopped run is not a failed stage";
    EXPECT_TRUE(fs::is_regular_file(Project::scenePlyPath(p.root)));
    EXPECT_NE(readTextFile(Project::trainingLogPath(p.root)).find("result      Stopped"), std::string::npos);
}

// A front-end that clears the shown scene as the stopped run ends (leaving a project, a batch moving on)
// resets the engine's live status to Idle; the record still tells the run's own outcome.
TEST_F(PipelineCancelTest, StoppedRunKeepsItsOutcomeWhenTheSceneIsClearedAsItEnds) {
    const Project p = importProject(20000);
    pipeline_->openProject(p);
    std::atomic<bool> clearing{true};
    // Every clear is a task on the engine's worker: paced, so that they cannot pile up faster than the
    // worker takes them and hold the run's own tasks back, yet many land between the run's end and the
    // stage's next look at it.
    std::thread clearer([&] {
        while (clearing) {
            engine_->clearScene();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    cancelDuring(
        Stage::Train, [](const StageStatus& s) { return s.text.rfind("Step ", 0) == 0 && s.progress > 0; },
        false);
    EXPECT_TRUE(waitUntil([&] { return engine_->status().state == TrainState::Idle; }))
        << "the scene was never cleared after the run";
    clearing = false;
    clearer.join();

    const TrainStatus outcome = engine_->lastRunResult();
    ASSERT_EQ(outcome.state, TrainState::Stopped);
    EXPECT_GT(outcome.splats, 0u);
    EXPECT_EQ(pipeline_->stageStatus(Stage::Train),
              (StageStatus{StageState::Done,
                           "Stopped at step " + std::to_string(outcome.step) + ", exported (" +
                               std::to_string(outcome.splats) + " splats)",
                           1.0f}));
    EXPECT_NE(
        readTextFile(Project::scenePlyPath(p.root)).find("element vertex " + std::to_string(outcome.splats)),
        std::string::npos);
}

TEST_F(PipelineCancelTest, DestroyingThePipelineStopsTraining) {
    const Project p = importProject(20000);
    pipeline_->openProject(p);
    auto result = startRun(Stage::Train, Stage::Train);
    ASSERT_TRUE(waitUntil([&] { return engine_->status().step > 0; }));
    pipeline_.reset();
    EXPECT_TRUE(result->done.load()) << "the destructor returned before the stage thread ended";
    EXPECT_FALSE(result->ok);
    EXPECT_EQ(engine_->status().state, TrainState::Stopped);
    EXPECT_TRUE(fs::is_regular_file(Project::scenePlyPath(p.root)));
}

}  // namespace
}  // namespace tesk::test
