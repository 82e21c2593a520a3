// End to end on real photos: the monstree photos as an image-folder project run Prepare frames, Sparse
// reconstruction (the real COLMAP, GPU matching on the Vulkan device) and Train Gaussians to a scene.ply with
// the held-out PSNR in the report.
#include <filesystem>
#include <iostream>
#include <regex>
#include <set>

#include "core/PlyFile.h"
#include "tests/engine/PipelineFixture.h"

namespace tesk::test {
namespace {

namespace fs = std::filesystem;

// A separate gtest suite name, so a test filter can select or leave out this long run by name
// without touching the quicker pipeline tests.
class PipelineEndToEndLong : public PipelineTest {};

TEST_F(PipelineEndToEndLong, MonstreePhotosToScene) {
    // The photo count taken here is the expected number of frames and of registered images checked
    // further down.
    const fs::path photos = monstreePhotos();
    ASSERT_TRUE(fs::is_directory(photos)) << "monstree photos missing";
    const int photoCount = countFiles(photos);
    // The whole folder must come back as one input of kind Images, not as one input per photo.
    const std::vector<InputSource> inputs = inputsFromPath(photos.string(), {});
    ASSERT_EQ(inputs.size(), 1u);
    ASSERT_EQ(inputs[0].kind, InputKind::Images);

    Project p = Project::create(inputs, dir(), photos.string());
    // Small limits on image size, feature count, splat budget, iterations and training resolution;
    // the wait below allows 1200 seconds for all three stages.
    p.ingest.maxDimension = 480;
    p.sparse.maxImageSize = 480;
    p.sparse.maxFeatures = 2048;
    p.training.technique = gs::Technique::MCMC;
    p.training.splatBudget = 3000;
    p.training.iterations = 400;
    p.training.trainingResolution = 200;
    p.training.numDownscales = 0;
    p.training.shDegree = 1;
    p.training.visualizerEnabled = false;
    Project::save(p);
    pipeline_->openProject(p);
    EXPECT_EQ(pipeline_->stageStatus(Stage::Frames).state, StageState::NotRun);

    // Read before the run; after a successful run the counter must have risen by exactly one.
    const uint64_t revision = pipeline_->sparseRevision;
    std::set<std::string> sparseTexts;
    auto result = startRun(Stage::Frames, Stage::Train);
    // Each poll records the sparse record's text only while that stage is Running, so the set
    // gathers the distinct progress texts COLMAP's runner pushed into the record.
    ASSERT_TRUE(waitUntil(
        [&] {
            const StageStatus s = pipeline_->stageStatus(Stage::Sparse);
            if (s.state == StageState::Running) sparseTexts.insert(s.text);
            return result->done.load();
        },
        1200.0));
    ASSERT_TRUE(result->ok) << result->message << "\n" << logText();
    EXPECT_EQ(result->message, "Done");

    // Every photo in the folder becomes one frame, and a finished frames record carries no
    // progress value (-1).
    EXPECT_EQ(pipeline_->stageStatus(Stage::Frames),
              (StageStatus{StageState::Done, std::to_string(photoCount) + " frames", -1.0f}));
    const StageStatus sparse = pipeline_->stageStatus(Stage::Sparse);
    EXPECT_EQ(sparse.state, StageState::Done);
    // Every photo, the landscape ones among the portrait ones too.
    EXPECT_EQ(sparse.text,
              std::to_string(photoCount) + "/" + std::to_string(photoCount) + " images registered");
    EXPECT_GT(sparseTexts.size(), 2u) << "the runner's progress reached the record";
    EXPECT_EQ(pipeline_->sparseRevision, revision + 1);
    // Exactly one log line names the COLMAP binary that was used.
    EXPECT_EQ(countLog("COLMAP: "), 1) << logText();

    const StageStatus train = pipeline_->stageStatus(Stage::Train);
    EXPECT_EQ(train.state, StageState::Done);
    // The train text gives the splat count and the held-out PSNR, for example "2980 splats, PSNR
    // 14.2".
    EXPECT_TRUE(std::regex_match(train.text, std::regex(R"(\d+ splats, PSNR [0-9.]+)"))) << train.text;

    const TrainStatus status = engine_->status();
    ASSERT_TRUE(status.hasHeldOut);
    EXPECT_GT(status.heldOutViews, 0);
    EXPECT_GT(status.heldOutPsnr, 11.0f) << "the scene does not resemble the held-out photos";
    std::cout << "monstree: " << sparse.text << "; " << train.text << "\n";

    const std::string ply = Project::scenePlyPath(p.root);
    uint64_t vertices = 0;
    bool gaussian = false;
    ASSERT_TRUE(gs::probePly(ply, vertices, gaussian));
    EXPECT_TRUE(gaussian);
    // The exported file must hold one vertex per splat the engine reports.
    EXPECT_EQ(vertices, status.splats);
    const std::string report = readTextFile(Project::trainingLogPath(p.root));
    EXPECT_NE(report.find("held-out    PSNR "), std::string::npos) << report;
    EXPECT_NE(report.find("scene       " + ply), std::string::npos) << report;

    // Opened again, the records come from the folder.
    pipeline_->openProject(Project::load(p.root));
    // Rebuilt from the files on disk, the train record says only that scene.ply exists, not the
    // splat count and PSNR of the run that wrote it.
    EXPECT_EQ(pipeline_->stageStatus(Stage::Frames).text, std::to_string(photoCount) + " frames");
    EXPECT_EQ(pipeline_->stageStatus(Stage::Train).text, "scene.ply exported");
}

}  // namespace
}  // namespace tesk::test
