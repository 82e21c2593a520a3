// The run driver's progress lines and results, in process.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cli/RunDriver.h"
#include "tests/support/TestSupport.h"

namespace tesk {
namespace {

namespace fs = std::filesystem;

// The percentage is truncated, not rounded, so 0.427 gives 42; any negative progress means unknown
// and gives no suffix.
TEST(RunDriver, ProgressSuffix) {
    EXPECT_EQ(progressSuffix(0.427f), " (42%)");
    EXPECT_EQ(progressSuffix(0.0f), " (0%)");
    EXPECT_EQ(progressSuffix(1.0f), " (100%)");
    EXPECT_EQ(progressSuffix(-1.0f), "");
}

TEST(RunDriver, ProgressLines) {
    TrainStatus status;
    status.state = TrainState::Training;
    status.step = 1500;
    status.totalSteps = 7000;
    status.splats = 812;
    status.msPerStep = 41.3;
    // ms/step is shown to one decimal, and the loss to six decimals (0.0625 gives 0.062500),
    // appended only when hasLoss is set.
    EXPECT_EQ(trainProgressLine(status), "  train: step 1500/7000, 812 splats, 41.3 ms/step");
    status.hasLoss = true;
    status.loss = 0.0625f;
    EXPECT_EQ(trainProgressLine(status), "  train: step 1500/7000, 812 splats, 41.3 ms/step, loss 0.062500");

    status.state = TrainState::Loading;
    status.message = "Loading images 3/8";
    EXPECT_EQ(trainProgressLine(status), "  train: Loading images 3/8");
    // A long message is cut to 159 characters.
    status.message = std::string(400, 'x');
    // The prefix "  train: " is 9 characters, so a 159-character line leaves 150 for the message.
    EXPECT_EQ(trainProgressLine(status), "  train: " + std::string(159 - 9, 'x'));

    EXPECT_EQ(stageProgressLine(Stage::Frames, {StageState::Running, "Reading photos", 0.427f}),
              "  Prepare frames: Reading photos (42%)");
    EXPECT_EQ(stageProgressLine(Stage::Sparse, {StageState::Running, "Mapping", -1.0f}),
              "  Sparse reconstruction: Mapping");
}

TEST(RunDriver, JsonResultNamesOnlyFilesThatExist) {
    test::TempDir dir("cli-json");
    Project project;
    project.root = dir.path().string();
    TrainStatus status;
    status.splats = 4242;
    status.step = 300;
    status.seconds = 12.9;
    nlohmann::json result = runResultJson(project, status);
    // With nothing on disk only four keys appear: iterations comes from step, seconds is truncated
    // (12.9 gives 12), and metrics are left out because hasHeldOut is false.
    EXPECT_EQ(
        result,
        nlohmann::json({{"project", project.root}, {"splats", 4242}, {"iterations", 300}, {"seconds", 12}}));

    test::writeTextFile(Project::scenePlyPath(project.root), "ply");
    test::writeTextFile(Project::checkpointPath(project.root), "ckpt");
    status.hasHeldOut = true;
    status.heldOutPsnr = 25.5f;
    status.heldOutSsim = 0.75f;
    result = runResultJson(project, status);
    // A path is named only after its file exists; "splat" stays absent because no such file was
    // written.
    EXPECT_EQ(result["ply"], Project::scenePlyPath(project.root));
    EXPECT_EQ(result["checkpoint"], Project::checkpointPath(project.root));
    EXPECT_FALSE(result.contains("splat"));
    EXPECT_DOUBLE_EQ(result["psnr"].get<double>(), 25.5);
    EXPECT_DOUBLE_EQ(result["ssim"].get<double>(), 0.75);
    // Keys come out sorted, two-space indented.
    EXPECT_EQ(result.dump(2).rfind("{\n  \"checkpoint\": ", 0), 0u);
}

}  // namespace
}  // namespace tesk
