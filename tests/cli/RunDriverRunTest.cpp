// Whole runs of the real console program on the GPU: training a tiny synthetic COLMAP dataset, resuming it,
// a saved batch, an interrupted run, and (long) a capture of real photos end to end through COLMAP.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "capture/Project.h"
#include "core/PlyFile.h"
#include "tests/cli/CommandLineProcess.h"
#include "tests/support/Media.h"
#include "tests/support/SyntheticDataset.h"
#include "tests/support/TestSupport.h"

namespace tesk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::CliResult;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Standard output must be one JSON object and its newline, nothing before or after.
json onlyJsonObject(const CliResult& r) {
    EXPECT_GE(r.out.size(), 3u);
    if (r.out.size() < 3) return json();
    EXPECT_EQ(r.out.front(), '{');
    EXPECT_EQ(r.out.substr(r.out.size() - 2), "}\n");
    json value = json::parse(r.out, nullptr, false);
    EXPECT_TRUE(value.is_object()) << r.out;
    return value;
}

class RunDriverRun : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        data_ = new test::TempDir("cli-data");
        test::SyntheticOptions options;
        options.splats = 150;
        options.views = 8;  // every eighth view held out: one
        options.width = 48;
        options.height = 36;
        test::writeSyntheticDataset(data_->path() / "scene", options);
    }
    static void TearDownTestSuite() {
        delete data_;
        data_ = nullptr;
    }
    void SetUp() override { fs::create_directories(dir_ / "config"); }

    static std::string dataset() { return (data_->path() / "scene").string(); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    test::EnvList env() const { return {{"XDG_CONFIG_HOME", path("config")}, {"TESK_DEVICE", ""}}; }
    CliResult cli(const std::vector<std::string>& args) const { return test::runCli(args, env()); }

    static test::TempDir* data_;
    test::TempDir dir_{"cli-run"};
};

test::TempDir* RunDriverRun::data_ = nullptr;

TEST_F(RunDriverRun, TrainOnADatasetPrintsOneJsonObject) {
    const CliResult r = cli({"train", dataset(), "--out", path("out"), "--iterations", "30", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const json result = onlyJsonObject(r);
    const std::string root = path("out") + "/scene_corvantis";
    EXPECT_EQ(result["project"], root);
    EXPECT_EQ(result["iterations"], 30);
    EXPECT_GT(result["splats"].get<uint64_t>(), 0u);
    EXPECT_TRUE(result["seconds"].is_number_integer());
    EXPECT_EQ(result["ply"], Project::scenePlyPath(root));
    EXPECT_EQ(result["checkpoint"], Project::checkpointPath(root));
    EXPECT_FALSE(result.contains("splat"));
    EXPECT_TRUE(result["psnr"].is_number());
    EXPECT_TRUE(result["ssim"].is_number());
    EXPECT_EQ(gs::loadPly(Project::scenePlyPath(root)).count, result["splats"].get<uint64_t>());
    // The log and the project line went to standard error.
    EXPECT_TRUE(contains(r.err, "GPU: ")) << r.err;
    EXPECT_TRUE(contains(r.err, "Project: " + root)) << r.err;

    // import makes a second project beside the first, here without evaluation and quietly.
    const CliResult q = cli({"import", dataset(), "--out", path("out"), "--iterations", "10", "--no-eval",
                             "--splat", "--json", "--quiet"});
    ASSERT_EQ(q.exitCode, 0) << q.err;
    const json second = onlyJsonObject(q);
    const std::string root2 = path("out") + "/scene_corvantis_2";
    EXPECT_EQ(second["project"], root2);
    EXPECT_EQ(second["splat"], Project::sceneSplatPath(root2));
    EXPECT_FALSE(second.contains("psnr"));
    EXPECT_FALSE(second.contains("ssim"));
    EXPECT_FALSE(contains(q.err, "GPU: ")) << q.err;
}

TEST_F(RunDriverRun, TrainResumeContinuesFromTheCheckpoint) {
    const CliResult first = cli({"import", dataset(), "--out", path("out"), "--iterations", "20", "--json"});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    const std::string root = onlyJsonObject(first)["project"];

    const CliResult resumed = cli({"train", root, "--resume", "--iterations", "40", "--json"});
    ASSERT_EQ(resumed.exitCode, 0) << resumed.err;
    EXPECT_EQ(onlyJsonObject(resumed)["iterations"], 40);
    EXPECT_TRUE(contains(test::readTextFile(Project::trainingLogPath(root)), "(continued from step 20)"));
    // The options given are saved with the project.
    EXPECT_TRUE(Project::load(root).training.continueFromCheckpoint);
    EXPECT_EQ(Project::load(root).training.iterations, 40);

    // --fresh starts over; without --json standard output holds the scene path alone, and --quiet keeps
    // standard error free of information and progress.
    const CliResult fresh = cli({"train", root, "--fresh", "--iterations", "10", "--quiet"});
    ASSERT_EQ(fresh.exitCode, 0) << fresh.err;
    EXPECT_EQ(fresh.out, Project::scenePlyPath(root) + "\n");
    EXPECT_FALSE(contains(fresh.err, "GPU: ")) << fresh.err;
    EXPECT_FALSE(contains(fresh.err, "project: ")) << fresh.err;
    EXPECT_FALSE(Project::load(root).training.continueFromCheckpoint);

    // A project made by import trains only; --from is refused.
    const CliResult from = cli({"train", root, "--from", "frames"});
    EXPECT_EQ(from.exitCode, 1);
    EXPECT_TRUE(contains(from.err, "error: --from needs a Corvantis project, not a dataset.\n")) << from.err;
}

TEST_F(RunDriverRun, BatchRunsASavedQueue) {
    const std::string missing = path("no-dataset");
    const json item = {{"training", {{"iterations", 15}, {"evalMode", false}}}};
    json first = item;
    first["colmapImport"] = dataset();
    json second = item;
    second["colmapImport"] = missing;
    test::writeTextFile(dir_ / "queue" / "batch.json",
                        json({{"destination", path("built")}, {"items", {first, second}}}).dump(2));

    const CliResult r = cli({"batch", path("queue"), "--json"});
    EXPECT_EQ(r.exitCode, 1) << r.err;  // one item failed
    const json result = onlyJsonObject(r);
    EXPECT_EQ(result["projects"], 2);
    EXPECT_EQ(result["finished"], 1);
    EXPECT_EQ(result["failed"], 1);
    ASSERT_EQ(result["items"].size(), 2u);
    EXPECT_EQ(result["items"][0]["name"], "scene");
    EXPECT_EQ(result["items"][0]["state"], "finished");
    EXPECT_EQ(result["items"][0]["project"], path("built") + "/scene_corvantis");
    EXPECT_EQ(result["items"][1]["state"], "failed");
    const std::string note = result["items"][1]["note"];
    EXPECT_FALSE(note.empty());
    EXPECT_TRUE(contains(r.err, "failed: no-dataset \xE2\x80\x94 " + note + "\n")) << r.err;
    EXPECT_TRUE(fs::is_regular_file(Project::scenePlyPath(path("built") + "/scene_corvantis")));

    // Run again: the finished item is skipped, the failed one tried again.
    const CliResult again = cli({"batch", path("queue")});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_EQ(again.out, "");
    EXPECT_TRUE(contains(again.err, "1 of 2 projects finished, 1 failed")) << again.err;
    EXPECT_FALSE(fs::exists(path("built") + "/scene_corvantis_2"));
}

TEST_F(RunDriverRun, InterruptStopsTheRunAndExports) {
    test::CliProcess process(
        {"train", dataset(), "--out", path("out"), "--iterations", "1000000", "--no-eval"}, env());
    // A progress line with a step done: the checkpoint needs at least one step.
    ASSERT_TRUE(process.waitForStderr(
        [](const std::string& err) { return std::regex_search(err, std::regex("train: step [1-9]")); }, 120));
    process.sendSignal(SIGINT);
    const CliResult r = process.finish(120);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, "error: Cancelled\n")) << r.err;
    const std::string root = path("out") + "/scene_corvantis";
    EXPECT_TRUE(fs::is_regular_file(Project::scenePlyPath(root)));
    EXPECT_TRUE(fs::is_regular_file(Project::checkpointPath(root)));
    EXPECT_TRUE(contains(r.err, "scene so far: " + Project::scenePlyPath(root))) << r.err;
}

// Real photos through frames, COLMAP and training; about half a minute on lavapipe.
class RunDriverLong : public RunDriverRun {};

TEST_F(RunDriverLong, RunBuildsAProjectFromPhotosEndToEnd) {
    const fs::path shared = test::monstreePhotos();
    ASSERT_TRUE(fs::is_directory(shared)) << "the monstree photos are missing";
    std::vector<fs::path> photos;
    for (const auto& entry : fs::directory_iterator(shared)) photos.push_back(entry.path());
    std::sort(photos.begin(), photos.end());
    photos.resize(std::min<size_t>(photos.size(), 8));
    fs::create_directories(dir_ / "photos");
    for (const fs::path& photo : photos)
        test::ffmpegOrThrow({"-i", photo.string(), "-vf", "scale=320:-2", "-q:v", "3",
                             path("photos/" + photo.stem().string() + ".jpg")});

    const CliResult r = cli({"run", path("photos"), "--out", path("out"), "--iterations", "40", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const json result = onlyJsonObject(r);
    const std::string root = path("out") + "/photos_corvantis";
    EXPECT_EQ(result["project"], root);
    EXPECT_TRUE(contains(r.err, "Input: " + path("photos") + " (Image folder)")) << r.err;
    // A run of this length shows progress lines of its stages every 5 s.
    EXPECT_TRUE(contains(r.err, "\n  train: ") || contains(r.err, "\n  Sparse reconstruction: ") ||
                contains(r.err, "\n  Prepare frames: "))
        << r.err;
    const gs::Splats splats = gs::loadPly(Project::scenePlyPath(root));
    EXPECT_GT(splats.count, 0u);
    EXPECT_EQ(splats.count, result["splats"].get<uint64_t>());
}

}  // namespace
}  // namespace tesk
