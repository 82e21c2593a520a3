// The frames and sparse stages: frames from real videos made by ffmpeg, the camera groups written back into
// the project, the fisheye mask, and COLMAP failures (a missing COLMAP, a stand-in that fails).
#include <filesystem>
#include <fstream>
#include <set>

#include "capture/FrameExtractor.h"
#include "tests/engine/PipelineFixture.h"
#include "tests/support/Media.h"

namespace tesk::test {
namespace {

namespace fs = std::filesystem;

// An executable shell script.
fs::path writeScript(const fs::path& file, const std::string& body) {
    // The shebang is prefixed so the body can be plain shell lines.
    writeTextFile(file, "#!/bin/sh\n" + body);
    // fs::permissions replaces the mode by default, so the script ends up with exactly owner rwx
    // plus group read and execute.
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    return file;
}

// Stand-in COLMAP: answers the option probes, and fails (or sleeps) for every real command.
fs::path writeFakeColmap(const fs::path& file, const std::string& action) {
    // Any call carrying -h or --help prints the two option lines and exits 0 before `action` runs;
    // every other call runs `action`, so with "exit 3" each real COLMAP step ends with exit code
    // 3.
    return writeScript(file,
                       "for a in \"$@\"; do\n"
                       "  if [ \"$a\" = \"-h\" ] || [ \"$a\" = \"--help\" ]; then\n"
                       "    echo \"  --database_path arg\"; echo \"  --image_path arg\"; exit 0\n"
                       "  fi\n"
                       "done\n" +
                           action);
}

// Adds helpers for small video projects and for watching a stage's record change during a run.
class PipelineStagesTest : public PipelineTest {
  protected:
    // A project over the given inputs with quick frame settings.
    Project videoProject(const std::vector<InputSource>& inputs, int32_t target) {
        Project p = Project::create(inputs, dir(), {});
        p.ingest.targetFrameCount = target;
        // Blur rejection is off so that the frame counts depend only on the target count.
        p.ingest.blurRejection = false;
        p.ingest.maxDimension = 160;
        Project::save(p);
        return p;
    }

    // Starts the stages and collects every distinct text of `stage`'s record until the callback.
    std::set<std::string> runWatching(Stage from, Stage to, Stage stage, std::shared_ptr<RunResult>& result) {
        // The set also picks up texts from before the stage starts and after it ends, such as "Not
        // run" or the final "N frames".
        std::set<std::string> texts;
        result = startRun(from, to);
        EXPECT_TRUE(waitUntil(
            [&] {
                texts.insert(pipeline_->stageStatus(stage).text);
                return result->done.load();
            },
            300.0));
        return texts;
    }

    // Only regular files, by name and sorted, so sub-folders such as s01 are not listed and frame
    // order is stable for comparison.
    std::vector<std::string> imagesIn(const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder))
            if (e.is_regular_file()) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(PipelineStagesTest, OneVideoGoesStraightIntoFrames) {
    const fs::path clip = makeTestVideo(dir_.path() / "media" / "clip.mp4", 192, 144, 1.0, 24);
    Project p = videoProject({{clip.string(), InputKind::Video}}, 12);
    // Known intrinsics and a lens size are set here so the checks below can show the frames stage
    // reset them for a plain video.
    p.knownIntrinsics = Intrinsics{100, 100, 50, 50, "PINHOLE"};
    p.lensSize = 77;
    Project::save(p);
    pipeline_->openProject(p);
    // Both later stages are marked Done first, so the run's effect on each record can be seen.
    pipeline_->setStage(Stage::Sparse, StageState::Done, "12 images registered", -1.0f);
    pipeline_->setStage(Stage::Train, StageState::Done, "scene.ply exported", -1.0f);

    const auto result = run(Stage::Frames, Stage::Frames);
    ASSERT_TRUE(result->ok) << result->message << "\n" << logText();
    const std::vector<std::string> frames = imagesIn(Project::framesDir(p.root));
    ASSERT_FALSE(frames.empty());
    // With a single input, frames go straight into the frames folder, with no s01 sub-folder.
    EXPECT_FALSE(fs::exists(fs::path(Project::framesDir(p.root)) / "s01"));
    EXPECT_EQ(frames.front(), "f00001.jpg");
    EXPECT_EQ(pipeline_->stageStatus(Stage::Frames),
              (StageStatus{StageState::Done, std::to_string(frames.size()) + " frames", -1.0f}));
    EXPECT_EQ(pipeline_->stageStatus(Stage::Sparse), (StageStatus{StageState::NotRun, "Not run", -1.0f}))
        << "new frames invalidate the camera solve";
    EXPECT_EQ(pipeline_->stageStatus(Stage::Train).state, StageState::Done) << "the train record is left";
    EXPECT_EQ(countLog("Preparing frames from " + clip.string(), LogStore::kInfo), 1);

    // Both the pipeline's in-memory project and the copy reloaded from disk are checked, so the
    // groups must also have been saved.
    for (const Project& q : {pipeline_->project(), Project::load(p.root)}) {
        ASSERT_EQ(q.groups.size(), 1u);
        EXPECT_EQ(q.groups[0].name, "clip.mp4");
        EXPECT_EQ(q.groups[0].images, frames);
        EXPECT_EQ(q.groups[0].cameraModel, "");
        EXPECT_EQ(q.groups[0].cameraParams, "");
        EXPECT_FALSE(q.groups[0].usesFisheyeMask);
        EXPECT_FALSE(q.knownIntrinsics.has_value());
        EXPECT_EQ(q.lensSize, 0);
    }
}

TEST_F(PipelineStagesTest, SeveralInputsShareTheBudgetInSubFolders) {
    const fs::path a = makeTestVideo(dir_.path() / "media" / "a.mp4", 160, 120, 2.0, 30);
    const fs::path b = makeTestVideo(dir_.path() / "media" / "b.mp4", 160, 120, 2.0, 30);
    // A stale frame from an earlier run must not survive.
    Project p = videoProject({{a.string(), InputKind::Video}, {b.string(), InputKind::Video}}, 30);
    // Written after the project is saved and before the run, so the frames stage must clear the
    // folder rather than only add to it.
    writeTextFile(fs::path(Project::framesDir(p.root)) / "old.jpg", "stale");
    pipeline_->openProject(p);

    std::shared_ptr<RunResult> result;
    const std::set<std::string> texts = runWatching(Stage::Frames, Stage::Frames, Stage::Frames, result);
    ASSERT_TRUE(result->ok) << result->message << "\n" << logText();
    EXPECT_FALSE(fs::exists(fs::path(Project::framesDir(p.root)) / "old.jpg"));

    const Project q = pipeline_->project();
    ASSERT_EQ(q.groups.size(), 2u);
    size_t total = 0;
    // Inputs get sub-folders s01 and s02 in input order, and each group's image names carry that
    // sub-folder as a prefix, such as "s01/f00001.jpg".
    for (int i = 0; i < 2; ++i) {
        const std::string sub = i == 0 ? "s01" : "s02";
        const std::vector<std::string> frames = imagesIn(fs::path(Project::framesDir(p.root)) / sub);
        // 30 / 2 = 15 is raised to the least budget of 20; 60 frames are available.
        EXPECT_GE(frames.size(), 15u);
        // Each clip may give between 15 and 21 frames.
        EXPECT_LE(frames.size(), 21u);
        total += frames.size();
        EXPECT_EQ(q.groups[i].name, i == 0 ? "a.mp4" : "b.mp4");
        ASSERT_EQ(q.groups[i].images.size(), frames.size());
        for (size_t k = 0; k < frames.size(); ++k) EXPECT_EQ(q.groups[i].images[k], sub + "/" + frames[k]);
    }
    EXPECT_EQ(pipeline_->stageStatus(Stage::Frames).text, std::to_string(total) + " frames");
    // Reopened later, the frames in the sub-folders still count.
    EXPECT_EQ(scanProjectStatus(q).frames, total);
    pipeline_->openProject(Project::load(p.root));
    EXPECT_EQ(pipeline_->stageStatus(Stage::Frames),
              (StageStatus{StageState::Done, std::to_string(total) + " frames", -1.0f}));

    bool sawA = false;
    bool sawB = false;
    for (const std::string& t : texts) {
        // A prefix match on each collected text; one text per input is enough.
        sawA = sawA || t.rfind("a.mp4: ", 0) == 0;
        sawB = sawB || t.rfind("b.mp4: ", 0) == 0;
    }
    EXPECT_TRUE(sawA && sawB) << "progress texts carry the input's name";
}

TEST_F(PipelineStagesTest, NoInputsFailsTheFramesStage) {
    // Create is given one input and the list is then emptied, so the saved project has no input at
    // all.
    Project p = Project::create({{dir(), InputKind::Images}}, dir(), {});
    p.inputs.clear();
    Project::save(p);
    pipeline_->openProject(p);
    // Kept so the check below can show the sparse record is untouched after the frames stage
    // fails.
    const StageStatus sparse = pipeline_->stageStatus(Stage::Sparse);
    const auto result = run(Stage::Frames, Stage::Train);
    EXPECT_FALSE(result->ok);
    EXPECT_EQ(result->message, "The project has no input media.");
    EXPECT_EQ(pipeline_->stageStatus(Stage::Frames),
              (StageStatus{StageState::Failed, "The project has no input media.", -1.0f}));
    EXPECT_EQ(pipeline_->stageStatus(Stage::Sparse), sparse) << "later stages do not run";
    // The failure is logged once at error level, with the stage name in front of the message.
    EXPECT_EQ(countLog("Prepare frames failed: The project has no input media.", LogStore::kError), 1);
}

TEST_F(PipelineStagesTest, FisheyeMaskIsWrittenOrRemovedBeforeCOLMAP) {
    // COLMAP cannot be found, so the stage fails right after the mask step.
    const ScopedEnv path("PATH", "");
    settings_.colmapPath = (dir_.path() / "no-such-colmap").string();
    struct Case {
        const char* name;
        InputKind kind;
        double below;
        double margin;
        std::string log;  // empty: no mask
    };
    // The log rounds the limits: 10.7 degrees is shown as 10° and a margin of 0.125 as 13%; zero
    // for a limit leaves it out of the text, and zero for both, like a non-fisheye input, writes
    // no mask.
    const std::vector<Case> cases = {
        {"both limits", InputKind::DualFisheye, 10.7, 0.125,
         "Fisheye mask: hiding features more than 10° below the horizon and the outer 13% of each lens"},
        {"horizon only", InputKind::DualFisheye, 5.0, 0.0,
         "Fisheye mask: hiding features more than 5° below the horizon"},
        {"margin only", InputKind::DualFisheye, 0.0, 0.2, "Fisheye mask: hiding the outer 20% of each lens"},
        {"no limits", InputKind::DualFisheye, 0.0, 0.0, ""},
        {"no fisheye input", InputKind::Video, 10.0, 0.1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The shared log is cleared per case so each count below sees only this case's run.
        log_.clear();
        Project p = Project::create({{(dir_.path() / "clip.mp4").string(), c.kind}}, dir(), {});
        p.lensSize = 64;
        p.ingest.fisheyeMaskBelow = c.below;
        p.ingest.fisheyeEdgeMargin = c.margin;
        Project::save(p);
        // A stale mask is placed before each run: cases without a mask must delete it, cases with
        // one must replace it.
        writeTextFile(Project::cameraMaskPath(p.root), "old mask");
        pipeline_->openProject(p);
        // Starting at Sparse skips frame extraction, so the clip path given to Create never has to
        // exist.
        const auto result = run(Stage::Sparse, Stage::Train);
        EXPECT_FALSE(result->ok);
        EXPECT_NE(result->message.find("COLMAP was not found"), std::string::npos) << result->message;
        EXPECT_EQ(pipeline_->stageStatus(Stage::Sparse).state, StageState::Failed);
        EXPECT_EQ(pipeline_->stageStatus(Stage::Train).state, StageState::NotRun);
        EXPECT_EQ(countLog("COLMAP: "), 0) << "nothing was found to name";
        if (c.log.empty()) {
            EXPECT_FALSE(fs::exists(Project::cameraMaskPath(p.root)));
            EXPECT_EQ(countLog("Fisheye mask"), 0);
        } else {
            EXPECT_EQ(countLog(c.log, LogStore::kInfo), 1) << logText();
            // The written mask is a square of the project's lens size, 64 by 64 pixels.
            const gs::RgbImage mask = loadPicture(Project::cameraMaskPath(p.root));
            EXPECT_EQ(mask.width, 64);
            EXPECT_EQ(mask.height, 64);
        }
    }
}

TEST_F(PipelineStagesTest, FailingColmapStepFailsTheSparseStage) {
    const fs::path colmap =
        writeFakeColmap(dir_.path() / "bin" / "colmap", "echo 'something broke'; exit 3\n");
    settings_.colmapPath = colmap.string();
    // The synthetic dataset's pictures are real images, so the frames stage succeeds and the
    // failure comes from the fake COLMAP.
    Project p = Project::create({{datasetDir() + "/images", InputKind::Images}}, dir(), {});
    pipeline_->openProject(p);
    // Frames from the synthetic pictures, then the failing COLMAP.
    const auto result = run(Stage::Frames, Stage::Train);
    EXPECT_FALSE(result->ok);
    EXPECT_EQ(pipeline_->stageStatus(Stage::Frames).state, StageState::Done) << logText();
    const StageStatus sparse = pipeline_->stageStatus(Stage::Sparse);
    EXPECT_EQ(sparse.state, StageState::Failed);
    // The sparse record's text is the same message the run reports, and that message carries the
    // script's exit code.
    EXPECT_EQ(sparse.text, result->message);
    EXPECT_NE(result->message.find("exit code 3"), std::string::npos) << result->message;
    EXPECT_EQ(countLog("Sparse reconstruction failed: " + result->message, LogStore::kError), 1) << logText();
    // The log names the binary together with its source, "(settings)", because the path came from
    // the settings.
    EXPECT_EQ(countLog("COLMAP: " + colmap.string() + " (settings)", LogStore::kInfo), 1) << logText();
    EXPECT_EQ(pipeline_->stageStatus(Stage::Train).state, StageState::NotRun);
    // Training never started, so the engine is still Idle.
    EXPECT_EQ(engine_->status().state, TrainState::Idle);
}

}  // namespace
}  // namespace tesk::test
