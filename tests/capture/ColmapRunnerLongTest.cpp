// End to end on real photos: the frames stage imports the monstree photos, then the runner drives the real
// COLMAP, once with GPU matching (lavapipe) and once with COLMAP's own matcher.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <mutex>

#include "capture/ColmapRunner.h"
#include "capture/FrameExtractor.h"
#include "capture/LogStore.h"
#include "core/ColmapModel.h"
#include "tests/support/GpuTestSupport.h"
#include "tests/support/LogChecks.h"
#include "tests/support/Media.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using namespace tesk;
using namespace tesk::test;

namespace {

class ColmapRunnerLong : public ::testing::Test {
  protected:
    // Imports the photos once into a frames folder that each test copies.
    static void SetUpTestSuite() {
        ASSERT_TRUE(fs::is_directory(monstreePhotos())) << "monstree photos missing";
        photoCount_ = countFiles(monstreePhotos());
        frames_ = std::make_unique<TempDir>("tesk-monstree-frames");
        IngestSettings ingest;
        ingest.maxDimension = 480;
        FrameExtractor extractor{nullptr, "", nullptr};
        const ExtractionResult result = extractor.extract(
            monstreePhotos().string(), InputKind::Images, ingest, (frames_->path() / "frames").string(),
            [](const std::string&, std::optional<double>) {}, 0);
        ASSERT_EQ(int(result.frames.size()), photoCount_);
    }
    static void TearDownTestSuite() { frames_.reset(); }

    Project makeProject() {
        Project project;
        project.root = (dir_ / "monstree_corvantis").string();
        fs::create_directories(project.root);
        fs::copy(frames_->path() / "frames", Project::framesDir(project.root));
        project.sparse.maxFeatures = 2048;
        return project;
    }

    // The undistorted dataset is a readable model whose images all exist, with pinhole cameras and points.
    void expectUsableDataset(const Project& project, int registered) {
        const std::string dataset = Project::defaultDatasetDir(project.root);
        const std::string modelDir = gs::colmap::findModelDir(dataset);
        ASSERT_EQ(modelDir, (fs::path(dataset) / "sparse" / "0").string());
        const gs::colmap::Model model = gs::colmap::loadModel(modelDir, true);
        EXPECT_EQ(int(model.images.size()), registered);
        EXPECT_GT(model.points.size(), 500u);
        for (const auto& [id, camera] : model.cameras) EXPECT_TRUE(gs::colmap::isTrainableModel(camera));
        for (const auto& image : model.images)
            EXPECT_TRUE(fs::is_regular_file(fs::path(dataset) / "images" / image.name));
        EXPECT_FALSE(fs::exists(fs::path(dataset) / "stereo"));
    }

    std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        for (const LogEntry& e : log_.entries())
            if (e.level == 1) out.push_back(e.text);
        return out;
    }

    static std::unique_ptr<TempDir> frames_;
    static inline int photoCount_ = 0;
    TempDir dir_{"tesk-colmap-e2e"};
    LogStore log_;
    std::atomic<bool> cancel_{false};
    std::mutex mutex_;
    std::vector<std::string> labels_;
    ProgressFn progress_ = [this](const std::string& text, std::optional<double> fraction) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!fraction && (labels_.empty() || labels_.back() != text)) labels_.push_back(text);
    };
};

std::unique_ptr<TempDir> ColmapRunnerLong::frames_;

TEST_F(ColmapRunnerLong, GpuMatchingRegistersMostImages) {
    Project project = makeProject();
    project.sparse.matcher = Matcher::Sequential;  // overlap 15 with the quadratic neighbours
    project.sparse.gpuMatching = true;
    // COLMAP 3.8 without CUDA aborts on a signal when asked for the GPU; the run goes on on the CPU.
    project.sparse.useGPU = true;
    ColmapRunner runner(findColmap(""), &log_, &cancel_, &gpuContext());
    const ColmapRunner::Result result = runner.run(project, progress_);
    std::cout << "GPU matching: " << result.summary << "\n";
    EXPECT_EQ(result.images, photoCount_);
    EXPECT_GE(result.registered, photoCount_ * 3 / 4) << result.summary;
    EXPECT_EQ(result.summary,
              std::to_string(result.registered) + "/" + std::to_string(photoCount_) + " images registered");
    expectUsableDataset(project, result.registered);

    EXPECT_TRUE(fs::is_regular_file(fs::path(Project::colmapDir(project.root)) / "lists" / "gpu_pairs.txt"));
    EXPECT_NE(std::find(labels_.begin(), labels_.end(), "Verifying matches"), labels_.end());
    EXPECT_EQ(std::find(labels_.begin(), labels_.end(), "Matching features"), labels_.end());  // no fallback
    if (!std::getenv("DISPLAY")) {
        const auto w = warnings();
        ASSERT_FALSE(w.empty());
        // The label names the camera group when the photos' sizes differ (the full shared set).
        EXPECT_EQ(
            w.front().rfind("COLMAP could not use the GPU for feature_extractor (Extracting features", 0), 0u)
            << w.front();
        EXPECT_NE(w.front().find(" failed (COLMAP exit code "), std::string::npos) << w.front();
    }
}

TEST_F(ColmapRunnerLong, ColmapMatchingRegistersMostImages) {
    Project project = makeProject();
    project.sparse.matcher = Matcher::Exhaustive;
    project.sparse.gpuMatching = false;
    ColmapRunner runner(findColmap(""), &log_, &cancel_, nullptr);
    const ColmapRunner::Result result = runner.run(project, progress_);
    std::cout << "COLMAP matching: " << result.summary << "\n";
    EXPECT_GE(result.registered, photoCount_ * 3 / 4) << result.summary;
    expectUsableDataset(project, result.registered);
    EXPECT_NE(std::find(labels_.begin(), labels_.end(), "Matching features"), labels_.end());
    EXPECT_TRUE(warnings().empty());
}

// Landscape photos among portrait ones (as a phone's EXIF rotation leaves them) used to be refused by
// COLMAP under one shared camera; each size now has a camera and every photo registers.
TEST_F(ColmapRunnerLong, PhotosOfTwoSizesEachGetACameraAndAllRegister) {
    Project project;
    project.root = (dir_ / "sizes_corvantis").string();
    const fs::path frames = Project::framesDir(project.root);
    fs::create_directories(frames);
    const fs::path samples = fs::path(TESK_SOURCE_DIR) / "samples" / "monstree";  // 12 photos, 360x480
    int n = 0;
    for (const auto& entry : fs::directory_iterator(samples)) {
        char name[32];
        std::snprintf(name, sizeof name, "f%05d.jpg", ++n);
        // Every third photo turned a quarter: 480x360, with the same scene to match.
        if (n % 3 == 0)
            test::ffmpegOrThrow(
                {"-i", entry.path().string(), "-vf", "transpose=1", "-q:v", "2", (frames / name).string()});
        else
            fs::copy_file(entry.path(), frames / name);
    }
    ASSERT_EQ(n, 12);
    project.sparse.matcher = Matcher::Exhaustive;
    project.sparse.gpuMatching = false;
    project.sparse.maxFeatures = 2048;
    ColmapRunner runner(findColmap(""), &log_, &cancel_, nullptr);
    const ColmapRunner::Result result = runner.run(project, progress_);
    EXPECT_EQ(result.summary, "12/12 images registered");
    EXPECT_EQ(
        countLog(log_,
                 "The images differ in size, so each size gets a camera of its own: camera 1 for 8 images of "
                 "360x480; camera 2 for 4 images of 480x360",
                 LogStore::kInfo),
        1)
        << logText(log_);
    expectUsableDataset(project, 12);
    const std::string dataset = Project::defaultDatasetDir(project.root);
    EXPECT_EQ(gs::colmap::loadModel(gs::colmap::findModelDir(dataset), false).cameras.size(), 2u);
}

}  // namespace
