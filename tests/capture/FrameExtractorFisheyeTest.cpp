/*
 * Exercises frame extraction from dual-fisheye clips. A suite-wide media folder holds a one-second
 * clip with a red and a blue square track, plus a small green picture. Each test runs a
 * FrameExtractor into its own work folder while recording the log and every progress call. Cases
 * cover two square tracks, one square track, one side-by-side track, a track of neither shape, a
 * substitute program that records its arguments, a failing program, and cancelling from the
 * progress callback. The checks look at output names, picture sizes and mean colours, the summary,
 * log lines, progress fractions and the program's command line.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "capture/FrameExtractor.h"
#include "capture/LogStore.h"
#include "tests/support/Media.h"
#include "tests/support/TestSupport.h"

namespace tesk {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Requires an exact match on both the level and the whole text of an entry.
bool logHas(const LogStore& log, int level, const std::string& text) {
    for (const LogEntry& e : log.entries())
        if (e.level == level && e.text == text) return true;
    return false;
}

std::vector<std::string> namesOf(const std::vector<std::string>& paths) {
    std::vector<std::string> names;
    for (const auto& p : paths) names.push_back(fs::path(p).filename().string());
    return names;
}

// Mean colour of a picture.
std::array<double, 3> meanColour(const gs::RgbImage& picture) {
    std::array<double, 3> sum{0, 0, 0};
    // Pixels are interleaved RGB, so byte i belongs to channel i % 3; n is the pixel count.
    for (size_t i = 0; i < picture.pixels.size(); ++i) sum[i % 3] += picture.pixels[i];
    const double n = static_cast<double>(picture.pixels.size() / 3);
    return {sum[0] / n, sum[1] / n, sum[2] / n};
}

class FrameExtractorFisheyeTest : public ::testing::Test {
  protected:
    // Shared by every test in the suite and freed in TearDownTestSuite. pair.mp4 is 64x64 at 10
    // fps for one second, with one track per listed colour.
    static void SetUpTestSuite() {
        media_ = new TempDir("fisheye-media");
        pair_ = test::makeLensTracksVideo(*media_ / "pair.mp4", {"red", "blue"}, 64, 1.0, 10);
        picture_ = *media_ / "picture.jpg";
        test::ffmpegOrThrow(
            {"-f", "lavfi", "-i", "color=green:s=16x16", "-frames:v", "1", picture_.string()});
    }
    static void TearDownTestSuite() {
        delete media_;
        media_ = nullptr;
    }

    ExtractionResult run(const std::string& input, const IngestSettings& settings, int budget) {
        // ffmpegPath_ is read on each call, so a test can swap in a fake program between two runs.
        FrameExtractor extractor{&log_, ffmpegPath_, &cancel_};
        return extractor.extract(
            input, InputKind::DualFisheye, settings, (work_ / "frames").string(),
            [this](const std::string& text, std::optional<double> fraction) {
                // calls_ is appended under mutex_ in case progress arrives from several threads;
                // onProgress_ also runs under the lock.
                std::lock_guard<std::mutex> lock(mutex_);
                calls_.emplace_back(text, fraction);
                if (onProgress_) onProgress_(text);
            },
            budget);
    }

    // Blur rejection is off, so every sampled frame is kept and the counts stay predictable.
    // maxDimension 0 keeps the source size, as the later tests show.
    static IngestSettings settings(int maxDimension) {
        IngestSettings s;
        s.blurRejection = false;
        s.maxDimension = maxDimension;
        return s;
    }

    static TempDir* media_;
    static fs::path pair_, picture_;
    TempDir work_{"fisheye-work"};
    LogStore log_{100};
    std::string ffmpegPath_;
    std::atomic<bool> cancel_{false};
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::optional<double>>> calls_;
    std::function<void(const std::string&)> onProgress_;
};
TempDir* FrameExtractorFisheyeTest::media_ = nullptr;
fs::path FrameExtractorFisheyeTest::pair_;
fs::path FrameExtractorFisheyeTest::picture_;

TEST_F(FrameExtractorFisheyeTest, OneSquareSeriesPerLens) {
    // A budget of 10 over the one-second, 10 fps clip samples at 5 fps, giving 5 frames per lens.
    // Names go frame by frame, with lens0 before lens1.
    const ExtractionResult result = run(pair_.string(), settings(48), 10);

    std::vector<std::string> expected;
    for (int i = 1; i <= 5; ++i)
        for (const char* lens : {"lens0", "lens1"}) expected.push_back(frameFileName(i, lens));
    EXPECT_EQ(namesOf(result.frames), expected);
    for (const std::string& frame : result.frames) {
        const gs::RgbImage picture = test::loadPicture(frame);
        EXPECT_EQ(picture.width, 48);
        EXPECT_EQ(picture.height, 48);
        const auto c = meanColour(picture);
        if (frame.find("_lens0") != std::string::npos) {
            EXPECT_GT(c[0], 200) << frame;  // red lens
            EXPECT_LT(c[2], 60) << frame;
        } else {
            EXPECT_GT(c[2], 200) << frame;  // blue lens
            EXPECT_LT(c[0], 60) << frame;
        }
    }
    EXPECT_EQ(result.lensSize, 48);
    ASSERT_TRUE(result.startIntrinsics.has_value());
    EXPECT_EQ(*result.startIntrinsics, fisheyeIntrinsics(48, 190));
    EXPECT_FALSE(result.exactIntrinsics.has_value());
    EXPECT_EQ(result.summary, "10 frames from 2 lenses @ 48x48");

    EXPECT_TRUE(logHas(log_, 0, "Dual-fisheye video: 64x64, 10.00 fps, 0m01s, h264"));
    EXPECT_TRUE(logHas(log_, 0, "Sampling 5.000 fps -> ~10 frames (5 per lens x 2) at 48x48"));
    EXPECT_TRUE(logHas(log_, 0, "Lens 1: 5 frames"));
    EXPECT_TRUE(logHas(
        log_, 0, "Fisheye lens assumed 190\xC2\xB0 \xE2\x80\x94 starting focal 14 px (COLMAP refines it)"));
    ASSERT_FALSE(calls_.empty());
    EXPECT_EQ(calls_.front().first, "Extracting lens 1/2, frame 1/5");
    // The first progress call is frame 1 of 10 overall (0.1), and the last is frame 10 of 10
    // (1.0).
    EXPECT_DOUBLE_EQ(calls_.front().second.value_or(-1), 0.1);
    EXPECT_EQ(calls_.back().first, "Extracting lens 2/2, frame 5/5");
    EXPECT_DOUBLE_EQ(calls_.back().second.value_or(-1), 1.0);
}

TEST_F(FrameExtractorFisheyeTest, SingleTrackIsOneLens) {
    const fs::path single = test::makeLensTracksVideo(work_ / "single.mp4", {"white"}, 32, 0.6, 5);
    // A budget of 3 on the 0.6 s clip gives three frames, all tagged lens0, at the track's own 32
    // px because maxDimension is 0.
    const ExtractionResult result = run(single.string(), settings(0), 3);
    EXPECT_EQ(namesOf(result.frames),
              (std::vector<std::string>{"f00001_lens0.jpg", "f00002_lens0.jpg", "f00003_lens0.jpg"}));
    EXPECT_EQ(result.lensSize, 32);
    EXPECT_EQ(result.summary, "3 frames from 1 lenses @ 32x32");
    EXPECT_TRUE(logHas(
        log_, 1,
        "This clip has no pair of square lens tracks; treating its one track as a single fisheye lens."));
}

TEST_F(FrameExtractorFisheyeTest, SideBySideTrackIsSplitIntoTwoLenses) {
    // The consumer layout: one track twice as wide as high, the red lens left and the blue lens right.
    const fs::path clip = test::makeLavfiVideo(
        work_ / "sbs.mp4", "color=red:s=64x32:r=10,drawbox=x=32:y=0:w=32:h=32:color=blue:t=fill", 0.6, 10);
    // A budget of 6 gives three frame times, and each is split into a left and a right 32x32 half.
    const ExtractionResult result = run(clip.string(), settings(0), 6);
    EXPECT_EQ(namesOf(result.frames),
              (std::vector<std::string>{"f00001_lens0.jpg", "f00001_lens1.jpg", "f00002_lens0.jpg",
                                        "f00002_lens1.jpg", "f00003_lens0.jpg", "f00003_lens1.jpg"}));
    for (const std::string& frame : result.frames) {
        const gs::RgbImage picture = test::loadPicture(frame);
        EXPECT_EQ(picture.width, 32);
        EXPECT_EQ(picture.height, 32);
        const auto c = meanColour(picture);
        const bool left = frame.find("_lens0") != std::string::npos;
        EXPECT_GT(c[left ? 0 : 2], 200) << frame;
        EXPECT_LT(c[left ? 2 : 0], 60) << frame;
    }
    EXPECT_EQ(result.lensSize, 32);
    EXPECT_EQ(result.summary, "6 frames from 2 lenses @ 32x32");
    EXPECT_TRUE(
        logHas(log_, 0, "The two lenses lie side by side in one track; splitting it into two square halves"));

    // The program cuts the same half out of the one track.
    const fs::path argsFile = work_ / "args.txt";
    ffmpegPath_ = test::writeFakeFfmpeg(work_ / "fake-ffmpeg", argsFile, picture_, 1, 0).string();
    run(clip.string(), settings(1), 6);  // 0-pixel frames make the encoder fail
    const std::vector<std::string> args = test::readArgsFile(argsFile);
    // The argument list has 12 entries, laid out as in ProgramTakesOverEachLens: index 6 is the
    // stream map and index 8 the filter chain. Both lenses map the one track 0:v:0. The recorded
    // run is lens 1, whose crop=32:32:32:0 takes the right half starting at x = 32.
    ASSERT_EQ(args.size(), 12u);
    EXPECT_EQ(args[6], "0:v:0");
    EXPECT_EQ(args[8], "fps=5.000000,crop=32:32:32:0,scale=0:0:flags=lanczos");
}

TEST_F(FrameExtractorFisheyeTest, TrackOfNeitherShapeIsRefusedWithItsSize) {
    // 48x32 is neither square nor twice as wide as high, so it is refused before any frame is
    // written, which the empty frames folder confirms.
    const fs::path clip = test::makeLavfiVideo(work_ / "wide.mp4", "color=red:s=48x32:r=10", 0.3, 10);
    try {
        run(clip.string(), settings(0), 4);
        ADD_FAILURE() << "no error";
    } catch (const IngestError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "A dual-fisheye video needs two square lens tracks or one track twice as wide as high (the "
                  "lenses side by side); this one is 48x32.");
    }
    EXPECT_TRUE(fs::is_empty(work_ / "frames"));
}

TEST_F(FrameExtractorFisheyeTest, ProgramTakesOverEachLens) {
    const fs::path argsFile = work_ / "args.txt";
    ffmpegPath_ = test::writeFakeFfmpeg(work_ / "fake-ffmpeg", argsFile, picture_, 2, 0).string();
    // A one-pixel limit gives 0-pixel frames, which the JPEG encoder refuses.
    const ExtractionResult result = run(pair_.string(), settings(1), 10);
    // The frames list follows what the substitute program left in the folder, two per lens here,
    // not the five per lens the budget asked for.
    EXPECT_EQ(namesOf(result.frames), (std::vector<std::string>{"f00001_lens0.jpg", "f00001_lens1.jpg",
                                                                "f00002_lens0.jpg", "f00002_lens1.jpg"}));
    const std::vector<std::string> expected = {"-hide_banner",
                                               "-nostdin",
                                               "-y",
                                               "-i",
                                               pair_.string(),
                                               "-map",
                                               "0:v:1",
                                               "-vf",
                                               "fps=5.000000,scale=0:0:flags=lanczos",
                                               "-q:v",
                                               "2",
                                               (work_ / "frames" / "f%05d_lens1.jpg").string()};
    EXPECT_EQ(test::readArgsFile(argsFile), expected);  // the last run: lens 1
    bool sawLensProgress = false;
    for (const auto& [text, fraction] : calls_)
        sawLensProgress = sawLensProgress || (text == "Extracting lens 2/2, frame 2/5" && fraction == 0.7);
    EXPECT_TRUE(sawLensProgress);
}

TEST_F(FrameExtractorFisheyeTest, FailingProgramNamesTheLens) {
    ffmpegPath_ = test::writeFakeFfmpeg(work_ / "fake-ffmpeg", work_ / "args.txt", picture_, 1, 4).string();
    try {
        run(pair_.string(), settings(1), 10);
        ADD_FAILURE() << "no error";
    } catch (const IngestError& e) {
        // The lens is named by its 0-based index, and the program's exit status is quoted.
        EXPECT_EQ(std::string(e.what()), "ffmpeg failed on lens 0 (exit 4)");
    }
}

TEST_F(FrameExtractorFisheyeTest, CancelEndsTheLensAndTheNextOneRaises) {
    // The first progress call sets cancel_, so the frame already written for lens 0 stays on disk
    // and the next step throws Cancelled, as the listing below checks.
    onProgress_ = [this](const std::string&) { cancel_ = true; };
    try {
        run(pair_.string(), settings(0), 10);
        ADD_FAILURE() << "no error";
    } catch (const IngestError& e) {
        EXPECT_EQ(std::string(e.what()), "Cancelled");
    }
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(work_ / "frames"))
        left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"f00001_lens0.jpg"});
}

}  // namespace
}  // namespace tesk
