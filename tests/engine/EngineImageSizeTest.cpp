// Training runs on photos of both orientations at the device's real per-image limit: the size the trainer
// accepts, and what happens to native-size photos larger than the device can train.
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "core/Image.h"
#include "core/Renderer.h"
#include "tests/engine/EngineTestFixture.h"

using namespace tesk;
using namespace tesk::test;
namespace fs = std::filesystem;

namespace {

std::string sizeText(uint64_t width, uint64_t height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

// The size the device's refusal names for a picture of width x height.
std::string refusedFit(const gs::DeviceInfo& info, uint64_t width, uint64_t height, uint64_t& pixels) {
    try {
        gs::checkTrainingImageSize(info, width, height);
    } catch (const std::runtime_error& e) {
        const std::string text = e.what();
        unsigned w = 0, h = 0;
        const size_t at = text.find(" pixels per image (");
        if (at != std::string::npos &&
            std::sscanf(text.c_str() + at, " pixels per image (%u x %u", &w, &h) == 2) {
            pixels = uint64_t{w} * h;
            return sizeText(w, h);
        }
        return "unreadable refusal: " + text;
    }
    return "not refused";
}

class EngineImageSizeTest : public EngineTest {
  protected:
    // Four ring views, landscape (0 and 2, view 0 held out) and portrait (1 and 3), enlarged to
    // width x height and height x width; the loader scales the intrinsics to the pictures.
    std::string writePhotos(const std::string& name, uint32_t width, uint32_t height) {
        const fs::path folder = dir_.path() / name;
        SyntheticOptions options;
        options.splats = 120;
        options.views = 4;
        options.width = 32;
        options.height = 24;
        options.portraitEvery = 2;
        writeSyntheticDataset(folder, options);
        for (const auto& entry : fs::directory_iterator(folder / "images")) {
            auto small = gs::loadImage(entry.path().string(), false);
            if (!small) throw std::runtime_error("unreadable synthetic view");
            const bool portrait = small->height > small->width;
            const gs::RgbImage large =
                gs::resizeImage(*small, static_cast<int32_t>(portrait ? height : width),
                                static_cast<int32_t>(portrait ? width : height));
            if (!gs::writePng(entry.path().string(), large)) throw std::runtime_error("cannot write a view");
        }
        return folder.string();
    }

    TrainJob photoJob(const std::string& dataset, const std::string& folder) const {
        TrainJob j = job(3, folder);
        j.datasetDir = dataset;
        j.testEvery = 4;
        return j;
    }
};

}  // namespace

TEST_F(EngineImageSizeTest, BothOrientationsTrainAtNativeSizeWhenEachPhotoFits) {
    // Each photo fits the device, though the widest by the tallest would not.
    const gs::DeviceInfo& info = engine_->context().info();
    const uint64_t limit = gs::maxTrainingPixels(info);
    uint64_t w = 0, h = 0;
    gs::fitWithinPixels(4000, 3000, limit, w, h);
    ASSERT_GT(w * w, limit);
    const std::string photos = writePhotos("fitting", static_cast<uint32_t>(w), static_cast<uint32_t>(h));

    const TrainJob j = photoJob(photos, "fitting-out");
    engine_->startTraining(j);
    ASSERT_TRUE(waitIdle());
    const TrainStatus s = engine_->status();
    ASSERT_EQ(s.state, TrainState::Done) << s.message << "\n" << logText();
    EXPECT_EQ(s.step, 3);
    // The largest photo by pixels, the first training view (upright) among equals.
    EXPECT_EQ(countLog("Loaded 4 images at up to " + sizeText(h, w), LogStore::kInfo), 1) << logText();
    EXPECT_EQ(countLog("below native size"), 0) << logText();
    EXPECT_TRUE(fs::exists(j.plyPath));
    EXPECT_EQ(readTextFile(j.reportPath).find("note"), std::string::npos);
}

TEST_F(EngineImageSizeTest, PhotosLargerThanTheDeviceShrinkAtNativeSizeAndFailAtAnExplicitOne) {
    const gs::DeviceInfo& info = engine_->context().info();
    const uint64_t limit = gs::maxTrainingPixels(info);
    uint64_t w = 0, h = 0;
    gs::fitWithinPixels(4000, 3000, limit + limit / 4, w, h);
    ASSERT_GT(w * h, limit);
    const std::string photos = writePhotos("large", static_cast<uint32_t>(w), static_cast<uint32_t>(h));
    uint64_t wideFitPixels = 0, tallFitPixels = 0;
    const std::string wideFit = refusedFit(info, w, h, wideFitPixels);
    const std::string tallFit = refusedFit(info, h, w, tallFitPixels);

    // Native size: every view trains at the largest size of its own aspect ratio that fits, said once in
    // the log and in training.log.
    const TrainJob native = photoJob(photos, "native-out");
    engine_->startTraining(native);
    ASSERT_TRUE(waitIdle());
    TrainStatus s = engine_->status();
    ASSERT_EQ(s.state, TrainState::Done) << s.message << "\n" << logText();
    EXPECT_EQ(s.step, 3);
    const std::string note = "Training below native size: 4 of 4 images (up to " + sizeText(h, w) +
                             ") are larger than this GPU can train (at most " + std::to_string(limit) +
                             " pixels per image), so each is trained at the largest size of its own aspect "
                             "ratio that fits: " +
                             tallFit + ", " + wideFit + ".";
    EXPECT_EQ(countLog(note, LogStore::kWarning), 1) << logText();
    EXPECT_EQ(countLog("below native size"), 1) << logText();
    const std::string trained = wideFitPixels > tallFitPixels ? wideFit : tallFit;
    EXPECT_EQ(countLog("Loaded 4 images at up to " + trained, LogStore::kInfo), 1) << logText();
    EXPECT_TRUE(fs::exists(native.plyPath));
    const std::string report = readTextFile(native.reportPath);
    EXPECT_NE(report.find("\nresolution  native, "), std::string::npos) << report;
    EXPECT_NE(report.find("\nnote        " + note + "\n"), std::string::npos) << report;

    // An explicit resolution that keeps the photos as large is the user's choice: the clear refusal.
    TrainJob explicitSize = photoJob(photos, "explicit-out");
    explicitSize.trainingResolution = static_cast<int32_t>(w);
    engine_->startTraining(explicitSize);
    ASSERT_TRUE(waitIdle());
    s = engine_->status();
    EXPECT_EQ(s.state, TrainState::Failed);
    EXPECT_EQ(s.message.rfind("Training images of ", 0), 0u) << s.message;
    EXPECT_NE(s.message.find(" are too large for this GPU: it can train on at most " + std::to_string(limit) +
                             " pixels per image"),
              std::string::npos)
        << s.message;
    EXPECT_EQ(countLog("below native size"), 1) << logText();
    EXPECT_FALSE(fs::exists(explicitSize.plyPath));
}
