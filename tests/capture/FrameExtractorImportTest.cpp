/*
 * Tests importing a folder of still images as frames. Each test fills a temporary folder with
 * generated pictures or junk files, runs a FrameExtractor in image mode with no program path and a
 * zero budget, and checks the numbered output files, the summary, the warnings and the progress
 * calls. Output numbers keep each source's position in the listing, so skipped files leave gaps.
 * Cases cover unreadable and unwritable images, shrinking to the size limit, folders with nothing
 * importable, blur rejection being ignored, cancelling before the start, and orientation tags on a
 * shared photo set that may be absent.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "capture/FrameExtractor.h"
#include "capture/LogStore.h"
#include "tests/support/Media.h"
#include "tests/support/TestSupport.h"

namespace tesk {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Builds a deterministic pattern where byte i is (i * 37 + seed * 101) % 256, so different seeds
// give different pictures of any size; with seed 1 the first bytes are 101, 138 and 175.
gs::RgbImage pattern(int width, int height, int seed) {
    gs::RgbImage picture;
    picture.width = width;
    picture.height = height;
    picture.pixels.resize(static_cast<size_t>(width) * height * 3);
    for (size_t i = 0; i < picture.pixels.size(); ++i)
        picture.pixels[i] = static_cast<uint8_t>((i * 37 + static_cast<size_t>(seed) * 101) % 256);
    return picture;
}

std::vector<std::string> namesOf(const std::vector<std::string>& paths) {
    std::vector<std::string> names;
    for (const auto& p : paths) names.push_back(fs::path(p).filename().string());
    return names;
}

class FrameExtractorImportTest : public ::testing::Test {
  protected:
    ExtractionResult run(const fs::path& input, const IngestSettings& settings) {
        FrameExtractor extractor{&log_, "", &cancel_};
        return extractor.extract(
            input.string(), InputKind::Images, settings, (work_ / "frames").string(),
            [this](const std::string& text, std::optional<double> fraction) {
                std::lock_guard<std::mutex> lock(mutex_);
                calls_.emplace_back(text, fraction);
            },
            0);
    }
    // Returns the IngestError message, or "no error" if the run succeeds; any other exception
    // propagates.
    std::string errorOf(const fs::path& input, const IngestSettings& settings) {
        try {
            run(input, settings);
        } catch (const IngestError& e) {
            return e.what();
        }
        return "no error";
    }

    TempDir work_{"import"};
    LogStore log_{100};
    std::atomic<bool> cancel_{false};
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::optional<double>>> calls_;
};

TEST_F(FrameExtractorImportTest, UnreadableImagesLeaveGapsAndWarnings) {
    const fs::path in = work_ / "photos";
    fs::create_directories(in);
    ASSERT_TRUE(gs::writeJpeg((in / "a.jpg").string(), pattern(40, 30, 1), 90));
    test::writeTextFile(in / "b.png", "not a png");
    ASSERT_TRUE(gs::writeJpeg((in / "c.JPG").string(), pattern(40, 30, 2), 90));
    const ExtractionResult result = run(in, IngestSettings{});
    // b.png sits at position 2, so frame number 2 is skipped; c.JPG is still picked up despite its
    // uppercase extension.
    EXPECT_EQ(namesOf(result.frames), (std::vector<std::string>{"f00001.jpg", "f00003.jpg"}));
    EXPECT_EQ(result.summary, "2 images");
    bool warned = false;
    for (const LogEntry& e : log_.entries())
        warned = warned || (e.level == 1 && e.text == "Skipped unreadable image: b.png");
    EXPECT_TRUE(warned);
    // There is one progress call per source file, whether or not it could be read.
    ASSERT_EQ(calls_.size(), 3u);
    EXPECT_EQ(calls_.back().first, "Importing images 3/3");
    EXPECT_DOUBLE_EQ(calls_.back().second.value_or(-1), 1.0);
}

TEST_F(FrameExtractorImportTest, CopyThatCannotBeWrittenIsNotCalledUnreadable) {
    const fs::path in = work_ / "photos";
    fs::create_directories(in);
    ASSERT_TRUE(gs::writePng((in / "big.png").string(), pattern(300, 200, 1)));  // its copy passes the limit
    ASSERT_TRUE(gs::writePng((in / "small.png").string(), pattern(4, 4, 2)));
    test::writeTextFile(in / "text.png", "not a png");
    const std::string out = (work_ / "frames").string();
    // With file size capped at 4000 bytes, the 300x200 copy cannot be written but the 4x4 one can;
    // the lambda's text is the value returned here.
    const std::string outcome = test::runUnderFileSizeLimit(4000, [&] {
        const ExtractionResult result = run(in, IngestSettings{});
        std::vector<std::string> warnings;  // workers finish in any order
        for (const LogEntry& e : log_.entries())
            if (e.level == 1) warnings.push_back(e.text);
        std::sort(warnings.begin(), warnings.end());
        std::string text = result.summary;
        for (const std::string& warning : warnings) text += "\n" + warning;
        return text;
    });
    EXPECT_EQ(outcome, "1 images\nSkipped image whose copy could not be written to " + out +
                           ": big.png\nSkipped unreadable image: text.png");
    // Only small.png, at position 2, has a copy on disk.
    EXPECT_EQ(namesOf(listMediaFiles(out, false)), std::vector<std::string>{"f00002.jpg"});
}

TEST_F(FrameExtractorImportTest, LargeImagesShrinkToTheLimit) {
    struct Case {
        int w, h, limit, outW, outH;
    };
    // Traced cases: 400x300 with limit 192 scales the long side to 192 and the short side to 300 *
    // 192 / 400 = 144. Limit 0 keeps the size. For 1000x2 with limit 100 the height works out to
    // 0.2 and is kept as 1 pixel. 31x17 under 1920 is not enlarged.
    for (const Case& c : {Case{400, 300, 192, 192, 144}, Case{400, 300, 0, 400, 300},
                          Case{1000, 2, 100, 100, 1}, Case{31, 17, 1920, 31, 17}}) {
        const fs::path in = work_ / ("in" + std::to_string(c.w) + "_" + std::to_string(c.limit));
        fs::create_directories(in);
        ASSERT_TRUE(gs::writePng((in / "p.png").string(), pattern(c.w, c.h, 3)));
        IngestSettings settings;
        settings.maxDimension = c.limit;
        const ExtractionResult result = run(in, settings);
        ASSERT_EQ(result.frames.size(), 1u);
        const gs::RgbImage out = test::loadPicture(result.frames[0]);
        EXPECT_EQ(out.width, c.outW) << c.w << "x" << c.h << " limit " << c.limit;
        EXPECT_EQ(out.height, c.outH) << c.w << "x" << c.h << " limit " << c.limit;
    }
}

TEST_F(FrameExtractorImportTest, FoldersWithoutUsableImagesFail) {
    const std::string supported = ". Supported: jpg, jpeg, png, bmp, tga, tif, webp, heic.";
    const fs::path empty = work_ / "empty";
    fs::create_directories(empty);
    // A missing folder gives the same message as an empty one.
    EXPECT_EQ(errorOf(empty, {}), "No images found in " + empty.string() + supported);
    EXPECT_EQ(errorOf(work_ / "missing", {}),
              "No images found in " + (work_ / "missing").string() + supported);

    const fs::path foreign = work_ / "foreign";
    test::writeTextFile(foreign / "x.heic", "heic bytes");
    test::writeTextFile(foreign / "y.tiff", "tiff bytes");
    // Files that are found but yield no frame give a different message from a folder where nothing
    // is found.
    EXPECT_EQ(errorOf(foreign, {}), "Frame extraction produced no images.");
}

TEST_F(FrameExtractorImportTest, ImageFoldersAreNeverBlurFiltered) {
    const fs::path in = work_ / "mixed";
    fs::create_directories(in);
    for (int i = 0; i < 12; ++i) {
        gs::RgbImage picture = pattern(32, 32, i);
        if (i % 3 == 0) std::fill(picture.pixels.begin(), picture.pixels.end(), 128);  // no detail at all
        ASSERT_TRUE(gs::writePng((in / ("p" + std::to_string(10 + i) + ".png")).string(), picture));
    }
    IngestSettings settings;
    settings.blurRejection = true;
    const ExtractionResult result = run(in, settings);
    // Every third picture is flat grey, yet with blurRejection on all 12 are kept and none
    // rejected.
    EXPECT_EQ(result.frames.size(), 12u);
    EXPECT_TRUE(result.rejected.empty());
}

TEST_F(FrameExtractorImportTest, CancelStopsTheImport) {
    const fs::path in = work_ / "some";
    fs::create_directories(in);
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(gs::writePng((in / (std::to_string(i) + ".png")).string(), pattern(8, 8, i)));
    // cancel_ is set before the run starts, so no image is processed and no progress is reported.
    cancel_ = true;
    EXPECT_EQ(errorOf(in, {}), "Cancelled");
    EXPECT_TRUE(calls_.empty());  // no worker took an image
}

TEST_F(FrameExtractorImportTest, PhonePhotosComeOutUpright) {
    const fs::path photos = test::sharedDataDir() / "monstree";
    // An empty sharedDataDir means the photo set is not present.
    if (test::sharedDataDir().empty()) GTEST_SKIP() << "shared photos not present";
    IngestSettings settings;
    settings.maxDimension = 400;
    const ExtractionResult result = run(photos, settings);
    ASSERT_EQ(result.frames.size(), 23u);
    EXPECT_EQ(result.summary, "23 images");
    // 1600 x 1200 as stored; most carry orientation 6 (turned a quarter), a few 1.
    const std::vector<std::string> sources = listMediaFiles(photos.string(), false);
    int portrait = 0;
    for (size_t i = 0; i < result.frames.size(); ++i) {
        // Frame i is compared with the i-th listed source, which relies on both lists sharing the
        // same order.
        const bool turned = gs::exifOrientation(gs::readFileBytes(sources[i])) == 6;
        portrait += turned;
        const gs::RgbImage picture = test::loadPicture(result.frames[i]);
        // A limit of 400 on a 1600x1200 source gives 400x300; a turned photo is rotated upright
        // first, so it comes out 300x400.
        EXPECT_EQ(picture.width, turned ? 300 : 400) << sources[i];
        EXPECT_EQ(picture.height, turned ? 400 : 300) << sources[i];
    }
    EXPECT_EQ(portrait, 19);
}

}  // namespace
}  // namespace tesk
