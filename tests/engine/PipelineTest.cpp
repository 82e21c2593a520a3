// The pipeline's records, its lifecycle and the train stage, on the tiny synthetic dataset.
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "core/Checkpoint.h"
#include "engine/Pipeline.h"
#include "tests/engine/PipelineFixture.h"

namespace tesk::test {
namespace {

namespace fs = std::filesystem;

// A fresh pipeline with no project refuses everything that needs one: start returns false,
// project() and refreshStages() throw logic_error, editProject skips its callback, and
// closeProject quietly does nothing. A stage value outside the three known ones gets an empty
// name.
TEST_F(PipelineTest, NamesAndFreshState) {
    EXPECT_EQ(Pipeline::stageName(Stage::Frames), "Prepare frames");
    EXPECT_EQ(Pipeline::stageName(Stage::Sparse), "Sparse reconstruction");
    EXPECT_EQ(Pipeline::stageName(Stage::Train), "Train Gaussians");
    EXPECT_EQ(Pipeline::stageName(static_cast<Stage>(7)), "");

    EXPECT_FALSE(pipeline_->hasProject());
    EXPECT_FALSE(pipeline_->running());
    EXPECT_EQ(pipeline_->stageStatus(Stage::Train), StageStatus());
    // Progress -1 is the value every finished or not-run record below carries too; only the
    // completed train run shows 1.0.
    EXPECT_EQ(pipeline_->stageStatus(Stage::Train).progress, -1.0f);
    EXPECT_FALSE(pipeline_->start(Stage::Frames, Stage::Train)) << "no project is open";
    EXPECT_THROW(pipeline_->project(), std::logic_error);
    EXPECT_THROW(pipeline_->refreshStages(), std::logic_error);

    bool called = false;
    pipeline_->editProject([&](Project&) { called = true; });
    EXPECT_FALSE(called) << "an edit without a project is not applied";
    EXPECT_NO_THROW(pipeline_->closeProject());
}

// Each stage record is read back from files on disk: the frame files in the frames folder, the
// entries in sparse/0/images.txt, and scene.ply for the train stage.
TEST_F(PipelineTest, RecordsAreDerivedFromTheFolder) {
    // 5 frames and a model of 4 registered images, no scene yet.
    Project p = Project::create({{dir() + "/photos", InputKind::Images}}, dir(), dir() + "/photos");
    for (int i = 0; i < 5; ++i)
        writeTextFile(fs::path(Project::framesDir(p.root)) / ("f0000" + std::to_string(i) + ".jpg"), "x");
    writeTextFile(fs::path(Project::defaultDatasetDir(p.root)) / "sparse/0/cameras.txt",
                  "1 PINHOLE 8 8 4 4 4 4\n");
    std::string images;
    // images.txt holds two lines per image (the pose line and an empty points line), so these 4
    // entries give "4 images registered".
    for (int i = 1; i <= 4; ++i)
        images += std::to_string(i) + " 1 0 0 0 0 0 0 1 f" + std::to_string(i) + ".jpg\n\n";
    writeTextFile(fs::path(Project::defaultDatasetDir(p.root)) / "sparse/0/images.txt", images);

    // Opening the project and refreshing each bump sparseRevision by exactly one, so the test
    // compares against the value before rather than a fixed number.
    const uint64_t before = pipeline_->sparseRevision;
    pipeline_->openProject(p);
    EXPECT_EQ(pipeline_->sparseRevision, before + 1);
    EXPECT_EQ(pipeline_->stageStatus(Stage::Frames), (StageStatus{StageState::Done, "5 frames", -1.0f}));
    EXPECT_EQ(pipeline_->stageStatus(Stage::Sparse),
              (StageStatus{StageState::Done, "4 images registered", -1.0f}));
    EXPECT_EQ(pipeline_->stageStatus(Stage::Train), (StageStatus{StageState::NotRun, "Not run", -1.0f}));

    // Writing scene.ply and deleting the frames folder, then refreshing, shows that the records
    // follow the folder and do not keep earlier results.
    writeTextFile(Project::scenePlyPath(p.root), "ply");
    fs::remove_all(Project::framesDir(p.root));
    pipeline_->refreshStages();
    EXPECT_EQ(pipeline_->sparseRevision, before + 2);
    EXPECT_EQ(pipeline_->stageStatus(Stage::Frames), (StageStatus{StageState::NotRun, "Not run", -1.0f}));
    EXPECT_EQ(pipeline_->stageStatus(Stage::Train),
              (StageStatus{StageState::Done, "scene.ply exported", -1.0f}));

    // An imported reconstruction.
    const Project imported = Project::importColmap(datasetDir(), dir());
    // An imported reconstruction marks the frames and sparse stages Imported, and the sparse
    // record counts cameras instead of images: 8 for the synthetic dataset.
    pipeline_->openProject(imported);
    EXPECT_EQ(pipeline_->stageStatus(Stage::Frames),
              (StageStatus{StageState::Imported, "Using an existing reconstruction", -1.0f}));
    EXPECT_EQ(pipeline_->stageStatus(Stage::Sparse),
              (StageStatus{StageState::Imported, "8 cameras (imported)", -1.0f}));
    EXPECT_EQ(pipeline_->project().root, imported.root);

    // Closing drops the project and sets the records back to the default status.
    pipeline_->closeProject();
    EXPECT_FALSE(pipeline_->hasProject());
    EXPECT_EQ(pipeline_->stageStatus(Stage::Frames), StageStatus());
}

// editProject applies the change in memory first and then saves project.json. A failed save is
// logged once as an error and does not undo the edit, while an exception thrown by the edit itself
// reaches the caller.
TEST_F(PipelineTest, EditProjectSavesAndKeepsTheEditWhenTheSaveFails) {
    Project p = importProject(10);
    pipeline_->openProject(p);
    pipeline_->editProject([](Project& q) { q.training.iterations = 1234; });
    EXPECT_EQ(pipeline_->project().training.iterations, 1234);
    EXPECT_EQ(Project::load(p.root).training.iterations, 1234);

    // project.json replaced by a folder: the save fails, is logged, and the edit stays in memory.
    fs::remove(Project::jsonPath(p.root));
    // A folder standing where project.json was, kept non-empty by the blocker subfolder, makes the
    // write fail.
    fs::create_directories(fs::path(Project::jsonPath(p.root)) / "blocker");
    pipeline_->editProject([](Project& q) { q.training.iterations = 99; });
    EXPECT_EQ(pipeline_->project().training.iterations, 99);
    EXPECT_EQ(countLog("Cannot write", LogStore::kError), 1) << logText();

    EXPECT_THROW(pipeline_->editProject([](Project&) { throw std::runtime_error("from the edit"); }),
                 std::runtime_error);
}

// When the first stage comes after the last, no stage runs. The run still ends ok with "Done" and
// reports once, the train record stays NotRun and the engine never leaves Idle.
TEST_F(PipelineTest, ReversedRangeRunsNothingAndReportsDone) {
    pipeline_->openProject(importProject(10));
    const auto result = run(Stage::Train, Stage::Frames);
    EXPECT_TRUE(result->ok);
    EXPECT_EQ(result->message, "Done");
    EXPECT_EQ(result->calls, 1);
    EXPECT_EQ(pipeline_->stageStatus(Stage::Train).state, StageState::NotRun);
    EXPECT_EQ(engine_->status().state, TrainState::Idle);
}

TEST_F(PipelineTest, ImportedProjectTrainsOnlyAndReportsSplatsAndPsnr) {
    const Project p = importProject(60);
    pipeline_->openProject(p);
    // The gate keeps the engine's worker busy, so the train stage stays Running while the test
    // probes the pipeline from its own thread.
    WorkerGate gate(*engine_);
    const auto result = startRun(Stage::Frames, Stage::Train);

    // While it runs: opening, closing and starting are refused, the open project stays.
    EXPECT_TRUE(pipeline_->running());
    // A second start is refused while a run is in progress.
    EXPECT_FALSE(pipeline_->start(Stage::Train, Stage::Train));
    const StageStatus frames = pipeline_->stageStatus(Stage::Frames);
    // openProject must throw before it changes anything, because the project root and the Frames
    // record are compared unchanged right after.
    try {
        pipeline_->openProject(importProject(5));
        ADD_FAILURE() << "openProject while running did not throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Finish or cancel the running stage first.");
    }
    EXPECT_THROW(pipeline_->closeProject(), std::runtime_error);
    EXPECT_EQ(pipeline_->project().root, p.root);
    EXPECT_EQ(pipeline_->stageStatus(Stage::Frames), frames);
    // Frames and Sparse are imported, so the run is already at the train stage.
    const CurrentStage current = pipeline_->currentStage();
    EXPECT_TRUE(current.running);
    EXPECT_EQ(current.stage, Stage::Train);
    EXPECT_EQ(pipeline_->stageStatus(Stage::Train).state, StageState::Running);

    gate.open();
    ASSERT_TRUE(waitUntil([&] { return result->done.load(); }));
    EXPECT_TRUE(result->ok) << result->message << "\n" << logText();
    EXPECT_EQ(result->message, "Done");
    EXPECT_FALSE(pipeline_->running());
    EXPECT_FALSE(pipeline_->currentStage().running);
    EXPECT_EQ(pipeline_->stageStatus(Stage::Frames).state, StageState::Imported);
    EXPECT_EQ(pipeline_->stageStatus(Stage::Sparse).state, StageState::Imported);

    const TrainStatus status = engine_->status();
    ASSERT_EQ(status.state, TrainState::Done);
    ASSERT_TRUE(status.hasHeldOut);
    // Rounded as the output panel and the batch note show it (18.759 is 18.76 everywhere).
    char psnr[64];
    std::snprintf(psnr, sizeof(psnr), "%.2f", static_cast<double>(status.heldOutPsnr));
    const StageStatus train = pipeline_->stageStatus(Stage::Train);
    EXPECT_EQ(train.state, StageState::Done);
    EXPECT_EQ(train.text, std::to_string(status.splats) + " splats, PSNR " + psnr);
    EXPECT_EQ(train.progress, 1.0f);
    // With the default export switches the run writes scene.ply and the checkpoint but no .splat
    // file.
    EXPECT_TRUE(fs::is_regular_file(Project::scenePlyPath(p.root)));
    EXPECT_TRUE(fs::is_regular_file(Project::checkpointPath(p.root)));
    EXPECT_FALSE(fs::exists(Project::sceneSplatPath(p.root)));
    const std::string report = readTextFile(Project::trainingLogPath(p.root));
    EXPECT_NE(report.find(p.name), std::string::npos);
    EXPECT_NE(report.find("held-out    PSNR"), std::string::npos);
    // The info log names the technique and the 60 iterations set by importProject(60), exactly
    // once.
    EXPECT_EQ(countLog("Training with MCMC, 60 iterations", LogStore::kInfo), 1) << logText();
    EXPECT_FALSE(engine_->visualizer()) << "the project's visualizer setting reaches the engine";
}

// Each case prepares a project the train stage must refuse before it asks the engine: the stage
// fails with the case's message, logs it once as an error, leaves the engine Idle and writes no
// scene.
TEST_F(PipelineTest, TrainStageChecksFailBeforeTheEngineIsAsked) {
    struct Case {
        const char* name;
        std::function<void(Project&)> prepare;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no model",
         [](Project& p) {
             // With no external dataset the project trains from its own dataset folder, which
             // holds no model.
             p.externalDataset.clear();  // its own, empty dataset folder
         },
         "There is no camera solve to train from. Run Camera solve first."},
        {"continue without a checkpoint", [](Project& p) { p.training.continueFromCheckpoint = true; },
         "Continue from checkpoint is on, but there is no readable checkpoint.tesk in output/. Turn it off "
         "to "
         "train from the start."},
        {"checkpoint already at the last step",
         [](Project& p) {
             p.training.continueFromCheckpoint = true;
             // A checkpoint written by hand: the header claims one splat, and one splat's worth of
             // zero bytes follows, so the file is readable but already at step 40.
             gs::CheckpointHeader header;
             header.step = 40;
             header.iterations = 40;
             header.count = 1;
             // Writing the struct's raw bytes only matches the on-disk layout if its size equals
             // the header size, which the assert checks at compile time.
             static_assert(sizeof(header) == gs::kCheckpointHeaderBytes);
             fs::create_directories(Project::outputDir(p.root));
             std::ofstream out(Project::checkpointPath(p.root), std::ios::binary);
             out.write(reinterpret_cast<const char*>(&header), sizeof(header));
             const std::string body(gs::kCheckpointBytesPerSplat, '\0');
             out.write(body.data(), static_cast<std::streamsize>(body.size()));
         },
         "The checkpoint is already at step 40. Set more iterations than that to continue training it."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Project p = importProject(40);
        c.prepare(p);
        // Saved so that project.json holds the same settings as the project about to be opened.
        Project::save(p);
        pipeline_->openProject(p);
        const auto result = run(Stage::Train, Stage::Train);
        EXPECT_FALSE(result->ok);
        EXPECT_EQ(result->message, c.message);
        EXPECT_EQ(pipeline_->stageStatus(Stage::Train), (StageStatus{StageState::Failed, c.message, -1.0f}));
        EXPECT_EQ(countLog("Train Gaussians failed: " + c.message, LogStore::kError), 1) << logText();
        EXPECT_EQ(engine_->status().state, TrainState::Idle) << "the engine was asked to train";
        EXPECT_FALSE(fs::exists(Project::scenePlyPath(p.root)));
    }
}

// The first run trains 30 steps with PLY off and .splat on, and its checkpoint header records step
// 30. The second run, continuing with 50 iterations, starts from step 30 and stops at 50.
TEST_F(PipelineTest, ContinuesFromCheckpointAndHonoursExportSwitches) {
    Project p = importProject(30);
    p.training.exportPLY = false;
    p.training.exportSplat = true;
    Project::save(p);
    pipeline_->openProject(p);
    auto result = run(Stage::Train, Stage::Train);
    ASSERT_TRUE(result->ok) << result->message;
    EXPECT_FALSE(fs::exists(Project::scenePlyPath(p.root))) << "PLY export is off";
    EXPECT_TRUE(fs::is_regular_file(Project::sceneSplatPath(p.root)));
    const auto header = gs::peekCheckpoint(Project::checkpointPath(p.root));
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->step, 30u);

    pipeline_->editProject([](Project& q) {
        q.training.continueFromCheckpoint = true;
        q.training.iterations = 50;
    });
    result = run(Stage::Train, Stage::Train);
    ASSERT_TRUE(result->ok) << result->message << "\n" << logText();
    const TrainStatus status = engine_->status();
    EXPECT_EQ(status.startStep, 30);
    EXPECT_EQ(status.step, 50);
}

// The copied model has its sparse folder but none of its pictures, so the pipeline's own checks
// pass and the engine fails while loading; the stage takes the engine's message word for word.
TEST_F(PipelineTest, EngineFailureFailsTheStageWithItsMessage) {
    // A model whose pictures are missing: the engine fails while loading.
    const fs::path broken = dir_.path() / "broken";
    fs::create_directories(broken);
    fs::copy(fs::path(datasetDir()) / "sparse", broken / "sparse", fs::copy_options::recursive);
    Project p = Project::importColmap(broken.string(), dir());
    useTinyTraining(p.training, 20);
    Project::save(p);
    pipeline_->openProject(p);
    const auto result = run(Stage::Frames, Stage::Train);
    const TrainStatus status = engine_->status();
    ASSERT_EQ(status.state, TrainState::Failed);
    EXPECT_FALSE(result->ok);
    EXPECT_EQ(result->message, status.message);
    EXPECT_EQ(pipeline_->stageStatus(Stage::Train), (StageStatus{StageState::Failed, status.message, -1.0f}));
}

// Twenty rounds of a race: the stage thread is inside onFinished when the test clears the member
// and drops its own token. The check inside the callback passes only if the callable being run
// stays alive after the member is cleared. The reversed range runs no stage, so the callback comes
// at once.
TEST_F(PipelineTest, CallbackMayBeClearedWhileTheStageThreadRunsIt) {
    pipeline_->openProject(importProject(10));
    for (int round = 0; round < 20; ++round) {
        std::atomic<bool> inside{false};
        std::atomic<bool> release{false};
        // The token is captured by value; after token.reset() below, the running callable's copy
        // is its last owner.
        auto token = std::make_shared<int>(round);
        pipeline_->onFinished = [&, token](bool, const std::string&) {
            inside = true;
            while (!release) std::this_thread::yield();
            EXPECT_EQ(*token, round) << "the callback's state was destroyed while it ran";
        };
        ASSERT_TRUE(pipeline_->start(Stage::Train, Stage::Frames));
        ASSERT_TRUE(waitUntil([&] { return inside.load(); }));
        pipeline_->onFinished = nullptr;  // the owner clears it while the stage thread is inside
        token.reset();
        release = true;
        ASSERT_TRUE(waitUntil([&] { return !pipeline_->running(); }));
        // Reopening the same project joins the finished stage thread before the next round starts
        // another.
        pipeline_->openProject(pipeline_->project());  // joins the finished thread
    }
}

}  // namespace
}  // namespace tesk::test
