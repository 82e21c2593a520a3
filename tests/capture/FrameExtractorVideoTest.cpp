/*
 * Runs FrameExtractor::extract end to end on clips made with ffmpeg, then checks the frames,
 * summaries, log lines, progress calls and errors. A suite fixture builds one short clip and one
 * still picture once. Each test gets a fresh work directory, log, cancel flag and progress
 * recorder, and extractor() builds a new extractor pointing at those members, so ffmpegPath_ must
 * be set before calling it. Flat, rotated and equirectangular inputs go through in-process
 * decoding, while fake ffmpeg scripts on PATH or in ffmpegPath_ drive the external-program
 * fallback, its failures and cancellation.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "capture/FrameExtractor.h"
#include "capture/FrameExtractorVideo.h"
#include "capture/LogStore.h"
#include "capture/ProcessRunner.h"
#include "tests/support/Media.h"
#include "tests/support/TestSupport.h"

namespace tesk {
namespace {

namespace fs = std::filesystem;
using test::ProgressLog;
using test::TempDir;

// True when some stored entry matches both the level and the whole text.
bool logHas(const LogStore& log, int level, const std::string& text) {
    for (const LogEntry& e : log.entries())
        if (e.level == level && e.text == text) return true;
    return false;
}

// rfind starting at 0 can only match at position 0, so this is a starts-with test.
bool logHasPrefix(const LogStore& log, int level, const std::string& prefix) {
    for (const LogEntry& e : log.entries())
        if (e.level == level && e.text.rfind(prefix, 0) == 0) return true;
    return false;
}

// Keeps the order of the paths, so comparisons also check the order the extractor returned.
std::vector<std::string> namesOf(const std::vector<std::string>& paths) {
    std::vector<std::string> names;
    for (const auto& p : paths) names.push_back(fs::path(p).filename().string());
    return names;
}

// A missing directory yields an empty list, because the error code ends the loop instead of
// throwing; the names are sorted so comparisons don't depend on directory order.
std::vector<std::string> filesIn(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// With blur rejection off, the number of frames kept equals the number extracted.
IngestSettings quietSettings() {
    IngestSettings s;
    s.blurRejection = false;
    return s;
}

class FrameExtractorVideoTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        media_ = new TempDir("video-media");
        // Built once for the whole suite because making media needs ffmpeg runs; the logged video
        // line confirms the clip is 96x64, two seconds at 10 fps.
        clip_ = test::makeTestVideo(*media_ / "clip.mp4", 96, 64, 2.0, 10);
        picture_ = *media_ / "picture.jpg";
        // A single 32x24 test-pattern JPEG, handed to the fake ffmpeg scripts.
        test::ffmpegOrThrow({"-f", "lavfi", "-i", "testsrc2=s=32x24", "-frames:v", "1", picture_.string()});
    }
    static void TearDownTestSuite() {
        delete media_;
        media_ = nullptr;
    }

    // The extractor holds pointers to log_ and cancel_, which live as long as the test does.
    FrameExtractor extractor() { return FrameExtractor{&log_, ffmpegPath_, &cancel_}; }

    static TempDir* media_;
    static fs::path clip_, picture_;
    TempDir work_{"video-work"};
    LogStore log_{100};
    // Left empty, so the program is looked up on PATH, which the PATH-based fallback test relies
    // on.
    std::string ffmpegPath_;
    std::atomic<bool> cancel_{false};
    ProgressLog progress_;
};
TempDir* FrameExtractorVideoTest::media_ = nullptr;
fs::path FrameExtractorVideoTest::clip_;
fs::path FrameExtractorVideoTest::picture_;

TEST_F(FrameExtractorVideoTest, FlatVideoFollowsTheBudgetAndTheSizeLimit) {
    const fs::path out = work_ / "frames";
    // A frame left over from an earlier run; the exact directory listing below shows that
    // extraction clears it.
    test::writeTextFile(out / "f00099.jpg", "stale frame of an earlier run");
    IngestSettings settings = quietSettings();
    // A limit of 48 takes 96x64 down to 48x32.
    settings.maxDimension = 48;
    const ExtractionResult result =
        extractor().extract(clip_.string(), InputKind::Video, settings, out.string(), progress_.fn(), 10);

    std::vector<std::string> expected;
    for (int i = 1; i <= 10; ++i) expected.push_back(frameFileName(i, ""));
    EXPECT_EQ(namesOf(result.frames), expected);
    EXPECT_EQ(filesIn(out), expected);
    EXPECT_EQ(result.frames.front(), (out / "f00001.jpg").string());
    for (const auto& frame : result.frames) {
        const gs::RgbImage picture = test::loadPicture(frame);
        EXPECT_EQ(picture.width, 48);
        EXPECT_EQ(picture.height, 32);
    }
    EXPECT_EQ(result.summary, "10 frames @ 48x32");
    EXPECT_FALSE(result.exactIntrinsics.has_value());
    EXPECT_TRUE(result.rejected.empty());
    EXPECT_TRUE(logHas(log_, 0, "Video: 96x64, 10.00 fps, 0m02s, h264"));
    // A budget of 10 over the two-second clip gives 5 fps, and the logged size is already the
    // reduced one.
    EXPECT_TRUE(logHas(log_, 0, "Sampling 5.000 fps -> ~10 frames at 48x32"));
    EXPECT_TRUE(logHas(log_, 0, "Extracted 10 frames"));
    ASSERT_FALSE(progress_.calls.empty());
    // Progress counts frames against the budget and ends at a fraction of exactly 1.
    EXPECT_EQ(progress_.calls.front().first, "Extracting frame 1/10");
    EXPECT_DOUBLE_EQ(progress_.calls.back().second.value_or(-1), 1.0);
}

TEST_F(FrameExtractorVideoTest, FrameThatCannotBeWrittenIsRemovedAndEndsTheRun) {
    const fs::path out = work_ / "frames";
    // The lambda returns "no error" only if extract returns normally. Otherwise the helper hands
    // back the error text, which names the directory, the frame and the system's reason.
    const std::string error = test::runUnderFileSizeLimit(600, [&] {
        extractor().extract(clip_.string(), InputKind::Video, quietSettings(), out.string(), progress_.fn(),
                            10);
        return std::string("no error");
    });
    EXPECT_EQ(error, "Could not write frames to " + out.string() + " (f00001.jpg): File too large");
    // The output directory stays, but the partly written f00001.jpg is deleted.
    EXPECT_TRUE(fs::is_directory(out));
    EXPECT_EQ(filesIn(out), std::vector<std::string>{});  // no cut frame left for COLMAP to read
}

TEST_F(FrameExtractorVideoTest, BudgetBelowOneUsesTheTargetFrameCount) {
    IngestSettings settings = quietSettings();
    // With a budget of 0, targetFrameCount decides how many frames are taken.
    settings.targetFrameCount = 4;
    const ExtractionResult result = extractor().extract(clip_.string(), InputKind::Video, settings,
                                                        (work_ / "f").string(), progress_.fn(), 0);
    EXPECT_EQ(result.frames.size(), 4u);
    EXPECT_EQ(result.summary, "4 frames @ 96x64");
}

TEST_F(FrameExtractorVideoTest, RotatedPhoneVideoComesOutUprightLikeTheProgram) {
    // Left half red, top half green: every turn and flip gives a different picture.
    const fs::path source = test::makeLavfiVideo(
        work_ / "quadrants.mp4",
        "color=black:s=64x32,geq=r='if(lt(X,W/2),255,0)':g='if(lt(Y,H/2),255,0)':b=0", 0.6, 5);
    // Two frames are asked of each 0.6-second rotated copy, and only the first is compared.
    for (int degrees : {90, 180, 270}) {
        const fs::path rotated =
            test::makeRotatedCopy(source, work_ / ("r" + std::to_string(degrees) + ".mp4"), degrees);
        const fs::path ours = work_ / ("ours" + std::to_string(degrees));
        const ExtractionResult result = extractor().extract(
            rotated.string(), InputKind::Video, quietSettings(), ours.string(), progress_.fn(), 2);
        ASSERT_FALSE(result.frames.empty());

        // The ffmpeg program, given the fallback's arguments, turns the picture by itself.
        const fs::path theirs = work_ / ("theirs" + std::to_string(degrees));
        fs::create_directories(theirs);
        // A 2 fps graph with one unnamed view writes f00001.jpg, the file compared below.
        const auto args = videoFallbackArguments(rotated.string(), theirs.string(),
                                                 fallbackFilterGraph(2.0, {""}), {""}, 2);
        ASSERT_EQ(runProcess("ffmpeg", args, {}).exitCode, 0);

        const gs::RgbImage a = test::loadPicture(result.frames.front());
        const gs::RgbImage b = test::loadPicture(theirs / "f00001.jpg");
        // 90 and 270 degrees swap the width and height of the 64x32 source; 180 keeps them.
        EXPECT_EQ(a.width, degrees == 180 ? 64 : 32) << degrees;
        EXPECT_EQ(a.height, degrees == 180 ? 32 : 64) << degrees;
        // Colours must match within a mean of 6 levels. That is loose enough for JPEG loss but not
        // for a wrong turn or flip, which would put red and green in other corners.
        EXPECT_LT(test::meanAbsDifference(a, b), 6.0) << degrees;
    }
}

// Longitude and latitude coded in red and green, with enough periods that a wrong focal length shows.
double sampleEquirect(const gs::RgbImage& eq, double lonDeg, double latDeg, int channel) {
    // Pixel centres sit at half-integers, with longitude -180 to 180 across the width and latitude
    // 90 to -90 down the height. On a 1024x512 image, lon 0 and lat 0 land at x 511.5, y 255.5,
    // blending four pixels equally.
    double x = (0.5 + lonDeg / 360.0) * eq.width - 0.5;
    const double y = (0.5 - latDeg / 180.0) * eq.height - 0.5;
    // Longitude wraps, so a point past either edge reads from the other side.
    x = std::fmod(x + eq.width, eq.width);
    // Rows are clamped so that y0 + 1 stays inside the image, and the vertical weight is clamped
    // so points beyond the top or bottom row take that row.
    const int x0 = static_cast<int>(std::floor(x)),
              y0 = std::clamp(static_cast<int>(std::floor(y)), 0, eq.height - 2);
    const double ax = x - x0, ay = std::clamp(y - y0, 0.0, 1.0);
    const auto at = [&](int xx, int yy) {
        // Wrapping again lets x0 + 1 at the last column read column 0.
        xx = (xx % eq.width + eq.width) % eq.width;
        return static_cast<double>(eq.pixels[(static_cast<size_t>(yy) * eq.width + xx) * 3 + channel]);
    };
    // Bilinear blend: first across each row, then between the two rows.
    return (at(x0, y0) * (1 - ax) + at(x0 + 1, y0) * ax) * (1 - ay) +
           (at(x0, y0 + 1) * (1 - ax) + at(x0 + 1, y0 + 1) * ax) * ay;
}

// Mean difference between a view and the sphere sampled where the intrinsics say each pixel looks.
double viewError(const gs::RgbImage& view, const gs::RgbImage& eq, double yaw, const Intrinsics& k) {
    double sum = 0;
    int count = 0;
    // Every sixth pixel is checked, keeping 8 pixels away from each edge.
    for (int v = 8; v < view.height - 8; v += 6) {
        for (int u = 8; u < view.width - 8; u += 6) {
            // Each pixel becomes a ray through a pinhole camera facing the given yaw at zero
            // pitch, so only horizon views can be checked this way.
            const double dx = (u + 0.5 - k.cx) / k.fx, dy = (v + 0.5 - k.cy) / k.fy;
            const double lon = yaw + std::atan2(dx, 1.0) * 180 / M_PI;
            // Image rows grow downward, hence the negated dy for latitude.
            const double lat = std::atan2(-dy, std::sqrt(dx * dx + 1)) * 180 / M_PI;
            // Only red and green carry the coding; blue is constant across the sphere.
            for (int c = 0; c < 2; ++c) {
                sum += std::abs(sampleEquirect(eq, lon, lat, c) -
                                view.pixels[(static_cast<size_t>(v) * view.width + u) * 3 + c]);
                ++count;
            }
        }
    }
    return sum / count;
}

TEST_F(FrameExtractorVideoTest, EquirectangularViewsLookWhereTheirIntrinsicsSay) {
    const fs::path png = work_ / "sphere.png";
    // 8 red periods around the longitude and 3 green periods down the latitude, on a 1024x512
    // image.
    test::ffmpegOrThrow(
        {"-f", "lavfi", "-i",
         "color=black:s=1024x512,geq=r='128+100*sin(2*PI*8*X/W)':g='128+100*sin(2*PI*3*Y/H)':b=128",
         "-frames:v", "1", png.string()});
    const fs::path clip = test::makeStillVideo(png, work_ / "sphere.mp4", 0.5, 2);
    IngestSettings settings = quietSettings();
    settings.viewResolution = 101;  // below the 256 px minimum
    // The poles add vup and vdn to the six horizon views, giving 8.
    settings.includePoles = true;
    const fs::path out = work_ / "views";
    const ExtractionResult result =
        extractor().extract(clip.string(), InputKind::Video360, settings, out.string(), progress_.fn(), 16);

    // One sphere (the clip's only frame) of 8 views, in view-name order.
    EXPECT_EQ(
        namesOf(result.frames),
        (std::vector<std::string>{"f00001_v00.jpg", "f00001_v01.jpg", "f00001_v02.jpg", "f00001_v03.jpg",
                                  "f00001_v04.jpg", "f00001_v05.jpg", "f00001_vdn.jpg", "f00001_vup.jpg"}));
    ASSERT_EQ(result.frames.size(), 8u);
    EXPECT_EQ(result.summary, "8 views");
    ASSERT_TRUE(result.exactIntrinsics.has_value());
    const Intrinsics k = *result.exactIntrinsics;
    // 128 is half of the 256 px width over tan(45 degrees), the pinhole focal length of a
    // 90-degree view, and the centre sits at 128 as well.
    EXPECT_NEAR(k.fx, 128.0, 1e-9);
    EXPECT_EQ(k.fy, k.fx);
    EXPECT_EQ(k.cx, 128.0);
    EXPECT_EQ(k.cy, 128.0);
    EXPECT_EQ(k.model, "PINHOLE");
    EXPECT_TRUE(logHas(
        log_, 1, "Input does not look equirectangular (expected a 2:1 aspect ratio); re-projecting anyway."));
    EXPECT_TRUE(logHas(log_, 0, "Produced 8 rectilinear views (f=128.0 px)"));

    const gs::RgbImage eq = test::loadPicture(png);
    // A focal length 15% too long must fit clearly worse, so a wrong focal-length formula would be
    // caught.
    Intrinsics wrong = k;
    wrong.fx = wrong.fy = k.fx * 1.15;
    const double yaws[] = {0, 60, 120, 180, -120, -60};
    // Only the six horizon views are checked; the pole views face straight up and down, which
    // viewError cannot model.
    for (int i = 0; i < 6; ++i) {
        const gs::RgbImage view = test::loadPicture(result.frames[i]);
        ASSERT_EQ(view.width, 256);
        const double right = viewError(view, eq, yaws[i], k);
        EXPECT_LT(right, 8.0) << "view " << i;
        EXPECT_GT(viewError(view, eq, yaws[i], wrong), 2 * right) << "view " << i;
        // Turning the assumed yaw by 30 degrees must at least quadruple the error, which shows
        // that each view faces its own yaw.
        EXPECT_GT(viewError(view, eq, yaws[i] + 30, k), 4 * right) << "view " << i;
    }
}

TEST_F(FrameExtractorVideoTest, ProgramOnPathTakesOverWhenTheLibrariesFail) {
    const fs::path bin = work_ / "bin";
    const fs::path argsFile = work_ / "args.txt";
    // The fake program, which yields three frames here, comes first on PATH and so becomes the
    // ffmpeg the fallback finds.
    test::writeFakeFfmpeg(bin / "ffmpeg", argsFile, picture_, 3, 0);
    test::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
    IngestSettings settings = quietSettings();
    settings.maxDimension = 1;  // frames of 0 x 0 pixels: the JPEG encoder refuses to open
    settings.jpegQuality = 40;
    // A space and a percent sign in the output path test quoting and the doubling of % in the
    // pattern.
    const fs::path out = work_ / "100% sure";
    const ExtractionResult result =
        extractor().extract(clip_.string(), InputKind::Video, settings, out.string(), progress_.fn(), 10);

    EXPECT_EQ(namesOf(result.frames), (std::vector<std::string>{"f00001.jpg", "f00002.jpg", "f00003.jpg"}));
    EXPECT_EQ(filesIn(out), namesOf(result.frames));
    // The library failure is logged at level 1 before the program runs, and the program's command
    // line is logged at level 0.
    EXPECT_TRUE(logHasPrefix(log_, 1, "In-process decoding failed (Could not open the JPEG encoder: "));
    EXPECT_TRUE(
        logHasPrefix(log_, 0, "$ ffmpeg -hide_banner -nostdin -y -i " + clip_.string() + " -filter_complex"));
    const std::vector<std::string> args = test::readArgsFile(argsFile);
    // maxDimension 1 rounds down to a 0:0 scale, a budget of 10 over two seconds gives fps 5, and
    // jpegQuality 40 gives -q:v 31.
    const std::vector<std::string> expected = {"-hide_banner",
                                               "-nostdin",
                                               "-y",
                                               "-i",
                                               clip_.string(),
                                               "-filter_complex",
                                               "[0:v]fps=5.000000,scale=0:0:flags=lanczos[o0]",
                                               "-map",
                                               "[o0]",
                                               "-q:v",
                                               "31",
                                               (work_ / "100%% sure" / "f%05d.jpg").string()};
    EXPECT_EQ(args, expected);
    // Frame counts read from the program's output still count against the budget, so frame 3 of 10
    // reports 0.3.
    bool sawFrameProgress = false;
    for (const auto& [text, fraction] : progress_.calls)
        sawFrameProgress = sawFrameProgress || (text == "Extracting frame 3/10" && fraction == 0.3);
    EXPECT_TRUE(sawFrameProgress);
}

TEST_F(FrameExtractorVideoTest, FailingProgramReportsItsLastLines) {
    // Here the fake program comes from ffmpegPath_ and exits with status 3, as the expected
    // message shows.
    ffmpegPath_ = test::writeFakeFfmpeg(work_ / "fake-ffmpeg", work_ / "args.txt", picture_, 1, 3).string();
    IngestSettings settings = quietSettings();
    settings.maxDimension = 1;
    try {
        extractor().extract(clip_.string(), InputKind::Video, settings, (work_ / "out").string(),
                            progress_.fn(), 10);
        ADD_FAILURE() << "no error";
    } catch (const IngestError& e) {
        // The message carries the exit status and then the program's output lines in order.
        EXPECT_EQ(std::string(e.what()),
                  "ffmpeg failed (exit 3)\nInput #0, fake\nframe=    1 fps=0.0 q=2.0\nlast line one\nlast "
                  "line two");
    }
}

TEST_F(FrameExtractorVideoTest, WithoutAProgramTheLibraryErrorStands) {
    // PATH names a directory holding no ffmpeg, so no fallback can run and the library's error is
    // thrown.
    test::ScopedEnv path("PATH", (work_ / "empty").string());
    IngestSettings noEncoder = quietSettings();
    noEncoder.maxDimension = 1;
    IngestSettings badGraph = quietSettings();
    badGraph.fieldOfView = 500;  // beyond what v360 accepts
    struct Case {
        IngestSettings settings;
        InputKind kind;
        std::string prefix;
    };
    // Both kinds of library failure must come through: the encoder error on a flat video and the
    // filter-graph error on a 360 video.
    for (const Case& c : {Case{noEncoder, InputKind::Video, "Could not open the JPEG encoder: "},
                          Case{badGraph, InputKind::Video360, "Invalid filter graph: "}}) {
        try {
            extractor().extract(clip_.string(), c.kind, c.settings, (work_ / "out").string(), progress_.fn(),
                                10);
            ADD_FAILURE() << "no error";
        } catch (const IngestError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
        }
    }
}

TEST_F(FrameExtractorVideoTest, InputsWithoutFootageFailWithoutTheProgram) {
    const fs::path argsFile = work_ / "args.txt";
    // A program is available here, yet none of these inputs may reach it.
    ffmpegPath_ = test::writeFakeFfmpeg(work_ / "fake-ffmpeg", argsFile, picture_, 3, 0).string();
    const std::string audio = test::makeAudioOnly(work_ / "a.m4a").string();
    const std::string cover = test::makeAudioWithCoverArt(work_ / "song.mp3").string();
    const std::string broken = test::writeBrokenMedia(work_ / "broken.mp4").string();
    struct Case {
        std::string input, message;
        InputKind kind;
    };
    // An audio file, a file whose only picture is cover art, and a file whose metadata cannot be
    // read; cover art does not count as a video track.
    for (const Case& c :
         {Case{audio, audio + " has no video track.", InputKind::Video},
          Case{cover, cover + " has no video track.", InputKind::Video360},
          Case{broken, "Could not read video metadata from " + broken + ".", InputKind::DualFisheye}}) {
        const fs::path out = work_ / "out";
        try {
            extractor().extract(c.input, c.kind, quietSettings(), out.string(), progress_.fn(), 10);
            ADD_FAILURE() << c.input;
        } catch (const IngestError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        // Failing before decoding leaves no frames in the output directory.
        EXPECT_TRUE(filesIn(out).empty()) << c.input;
    }
    EXPECT_FALSE(fs::exists(argsFile));  // the program never ran
}

TEST_F(FrameExtractorVideoTest, CancelStopsDecodingAndKeepsTheFramesWritten) {
    const fs::path out = work_ / "out";
    // Raises the cancel flag from inside the progress callback once 0.3 is reported, which is
    // frame 3 of 10.
    const ExtractionProgress progress = [&](const std::string&, std::optional<double> fraction) {
        if (fraction && *fraction >= 0.3) cancel_ = true;
    };
    try {
        extractor().extract(clip_.string(), InputKind::Video, quietSettings(), out.string(), progress, 10);
        ADD_FAILURE() << "no error";
    } catch (const IngestError& e) {
        EXPECT_EQ(std::string(e.what()), "Cancelled");
    }
    // Frames already written stay on disk after cancellation.
    EXPECT_EQ(filesIn(out), (std::vector<std::string>{"f00001.jpg", "f00002.jpg", "f00003.jpg"}));
}

TEST_F(FrameExtractorVideoTest, CancelEndsTheProgram) {
    ffmpegPath_ =
        test::writeFakeFfmpeg(work_ / "fake-ffmpeg", work_ / "args.txt", picture_, 1, 0, 30).string();
    IngestSettings settings = quietSettings();
    settings.maxDimension = 1;
    // The flag is raised 300 ms in, and the ten-second bound below holds only if cancellation
    // stops the running program rather than waiting for it to end.
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel_ = true;
    });
    const auto start = std::chrono::steady_clock::now();
    try {
        extractor().extract(clip_.string(), InputKind::Video, settings, (work_ / "out").string(),
                            progress_.fn(), 10);
        ADD_FAILURE() << "no error";
    } catch (const IngestError& e) {
        EXPECT_EQ(std::string(e.what()), "Cancelled");
    }
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(FrameExtractorVideoTest, BlurredFramesAreTheOnesRejected) {
    // 20 frames at 10 fps; frames 6 to 9 (t = 0.5 ... 0.8 s) are heavily blurred.
    const fs::path clip =
        test::makeTestVideo(work_ / "blur.mp4", 128, 96, 2.0, 10, "boxblur=8:enable='between(t,0.45,0.85)'");
    // Default settings keep rejection on, and a budget of 20 on the 10 fps two-second clip takes
    // every frame.
    IngestSettings settings;
    settings.blurRejection = true;
    const fs::path out = work_ / "out";
    const ExtractionResult result =
        extractor().extract(clip.string(), InputKind::Video, settings, out.string(), progress_.fn(), 20);
    // The rejected frames are exactly the blurred ones, and they are removed from disk, so the
    // folder holds only the frames kept.
    EXPECT_EQ(namesOf(result.rejected),
              (std::vector<std::string>{"f00006.jpg", "f00007.jpg", "f00008.jpg", "f00009.jpg"}));
    EXPECT_EQ(result.frames.size(), 16u);
    EXPECT_EQ(filesIn(out), namesOf(result.frames));
    // The summary counts all 20 extracted frames and notes the 4 rejected.
    EXPECT_EQ(result.summary, "20 frames @ 128x96 (4 blurry rejected)");
    EXPECT_TRUE(logHasPrefix(log_, 0, "Rejected 4 blurry frames (median score "));
    bool scored = false;
    // Scoring reports its own progress after extraction, which reports first.
    for (const auto& [text, fraction] : progress_.calls) scored = scored || text == "Scoring sharpness 20/20";
    EXPECT_TRUE(scored);
    EXPECT_EQ(progress_.calls.front().first.rfind("Extracting frame", 0), 0u);
}

TEST_F(FrameExtractorVideoTest, SharpClipLosesNothingAndShortClipsAreNotScored) {
    IngestSettings settings;
    settings.blurRejection = true;
    const ExtractionResult sharp = extractor().extract(clip_.string(), InputKind::Video, settings,
                                                       (work_ / "a").string(), progress_.fn(), 20);
    EXPECT_EQ(sharp.frames.size(), 20u);
    EXPECT_TRUE(sharp.rejected.empty());
    // Nothing in the sharp clip falls below the threshold, and the log says so.
    EXPECT_TRUE(logHas(log_, 0, "No frames fell below the blur threshold"));

    // Cleared so that only the second run's calls are checked.
    progress_.calls.clear();
    const ExtractionResult few = extractor().extract(clip_.string(), InputKind::Video, settings,
                                                     (work_ / "b").string(), progress_.fn(), 8);
    EXPECT_EQ(few.frames.size(), 8u);
    // Searching for "harpness" matches both capitalisations, so this shows an 8-frame run reports
    // no sharpness scoring at all.
    for (const auto& call : progress_.calls) EXPECT_EQ(call.first.find("harpness"), std::string::npos);
}

}  // namespace
}  // namespace tesk
