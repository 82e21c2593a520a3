/*
 * Checks the planning helpers behind frame extraction against fixed expected values. They cover
 * output sizing, frame and view file names, number and camera-parameter text, extension tables and
 * media listing. They also cover the sphere view layout, the sampling rate, filter graphs, the
 * external program's arguments, progress-line parsing and UTF-8 cleaning of error messages. Each
 * test calls free functions and compares what they return with literals, and only the listing test
 * writes files, in its own temporary directory.
 */
#include <gtest/gtest.h>

#include "capture/FrameExtractor.h"
#include "capture/FrameExtractorVideo.h"
#include "tests/support/TestSupport.h"

namespace tesk {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The rows show the rules. Both sides are rounded down to even numbers, and a limit of 0 leaves
// the size alone apart from that rounding. Otherwise the longer side is brought down to the limit
// with the aspect ratio kept, so 3840x2160 at 1920 gives 1920x1080 and 1279x719 only loses a pixel
// per side.
TEST(FrameNaming, FitToMaxDimensionKeepsSidesEven) {
    struct Case {
        int w, h, limit, outW, outH;
    };
    for (const Case& c : {Case{3840, 2160, 1920, 1920, 1080}, Case{1921, 1081, 0, 1920, 1080},
                          Case{1000, 3, 1920, 1000, 2}, Case{2880, 2880, 1920, 1920, 1920},
                          Case{1920, 1080, 1920, 1920, 1080}, Case{1279, 719, 1920, 1278, 718}}) {
        // Starting from -1 shows that the call writes both outputs rather than leaving earlier
        // values.
        int w = -1, h = -1;
        fitToMaxDimension(c.w, c.h, c.limit, w, h);
        EXPECT_EQ(w, c.outW) << c.w << "x" << c.h << " limit " << c.limit;
        EXPECT_EQ(h, c.outH) << c.w << "x" << c.h << " limit " << c.limit;
    }
}

TEST(FrameNaming, NamesTextsAndCameraParameters) {
    // Frame numbers are padded to five digits but grow past them, and a view or lens name follows
    // an underscore only when it is not empty.
    EXPECT_EQ(frameFileName(7, ""), "f00007.jpg");
    EXPECT_EQ(frameFileName(7, "lens1"), "f00007_lens1.jpg");
    EXPECT_EQ(frameFileName(123456, "v00"), "f123456_v00.jpg");
    EXPECT_EQ(formatFixed(2.0, 6), "2.000000");
    EXPECT_EQ(formatFixed(3.33333, 3), "3.333");
    // The fisheye model appends four zero distortion terms after fx, fy, cx, cy, while the pinhole
    // model carries just those four, each printed with six decimals.
    EXPECT_EQ(cameraParamsText({1000, 1000, 960, 960, "OPENCV_FISHEYE"}),
              "1000.000000,1000.000000,960.000000,960.000000,0,0,0,0");
    EXPECT_EQ(cameraParamsText({1234.5, 1234.5, 700, 700, "PINHOLE"}),
              "1234.500000,1234.500000,700.000000,700.000000");

    // The expected focal length equals half the width over half the field of view in radians: 960
    // / 1.658 (95 degrees) is about 578.99, and both principal-point coordinates sit at half the
    // width.
    const Intrinsics fish = fisheyeIntrinsics(1920, 190);
    EXPECT_NEAR(fish.fx, 578.988930, 1e-5);
    EXPECT_EQ(fish.fy, fish.fx);
    EXPECT_EQ(fish.cx, 960);
    EXPECT_EQ(fish.cy, 960);
    EXPECT_EQ(fish.model, "OPENCV_FISHEYE");
    // The expected value is 500 / 0.08727, half of 10 degrees in radians, which gives 5729.58.
    EXPECT_NEAR(fisheyeIntrinsics(1000, 5).fx, 5729.577951, 1e-5);  // below 10 degrees counts as 10
}

TEST(FrameNaming, ExtensionTables) {
    // The suffix is lower-cased, and a name that starts with a dot and has no other dot has no
    // extension, just like a name with no dot at all.
    EXPECT_EQ(lowerExtension("/a/B.JPG"), ".jpg");
    EXPECT_EQ(lowerExtension("/a/.hidden"), "");
    EXPECT_EQ(lowerExtension("/a/none"), "");
    // Matching ignores case, and GIF is not an accepted still image.
    EXPECT_TRUE(isImageFile("x.HEIC"));
    EXPECT_TRUE(isImageFile("x.tiff"));
    EXPECT_FALSE(isImageFile("x.gif"));
    EXPECT_TRUE(isVideoFile("clip.MP4"));
    // Camera formats such as .insv and .360 count as video beside common containers.
    EXPECT_TRUE(isVideoFile("clip.insv"));
    EXPECT_TRUE(isVideoFile("clip.360"));
    EXPECT_FALSE(isVideoFile("clip.jpg"));
    // Pins the size of the image table, so an extension added or removed shows up here.
    EXPECT_EQ(imageExtensions().size(), 10u);
}

TEST(FrameNaming, ListingSkipsHiddenEntriesAndOtherProjects) {
    TempDir dir("listing");
    // The set mixes visible and hidden files, a hidden directory, nested directories, a directory
    // that gets a project file, and videos with both letter cases.
    for (const char* name : {"B.jpg", "a.jpg", "sub/c.jpg", "notes.txt", ".hidden.jpg", ".cache/d.jpg",
                             "other_corvantis/frames/e.jpg", "clip.mp4", "sub/deeper/clip2.MOV"})
        test::writeTextFile(dir / name, "x");
    // A project.json marks this directory as another project, so nothing beneath it is listed, not
    // even e.jpg.
    test::writeTextFile(dir / "other_corvantis/project.json", "{}");
    const std::string root = dir.path().string();
    // Paths are built from the root as given and sorted by byte value, which puts B.jpg before
    // a.jpg; false asks for images only, searched through subdirectories.
    EXPECT_EQ(listMediaFiles(root, false),
              (std::vector<std::string>{root + "/B.jpg", root + "/a.jpg", root + "/sub/c.jpg"}));
    // true asks for videos only, found at any depth whatever the case of their extension.
    EXPECT_EQ(listMediaFiles(root, true),
              (std::vector<std::string>{root + "/clip.mp4", root + "/sub/deeper/clip2.MOV"}));
    // A missing root yields an empty list rather than an error.
    EXPECT_TRUE(listMediaFiles(root + "/missing", false).empty());
}

TEST(VideoPlan, SphereViewsAroundTheHorizon) {
    IngestSettings settings;
    // Default settings give six horizon views 60 degrees apart, with yaws past 180 written as
    // negative angles and names numbered with two digits.
    auto views = makeSphereViews(settings);
    ASSERT_EQ(views.size(), 6u);
    const double yaws[] = {0, 60, 120, 180, -120, -60};
    for (size_t i = 0; i < views.size(); ++i) {
        EXPECT_DOUBLE_EQ(views[i].yaw, yaws[i]);
        EXPECT_EQ(views[i].pitch, 0);
    }
    EXPECT_EQ(views[5].name, "v05");

    // With viewsPerFrame set to 2, three horizon views 120 degrees apart come out. The pitch
    // offset moves only those, and includePoles appends vup at +90 and vdn at -90 after them.
    settings.viewsPerFrame = 2;
    settings.includePoles = true;
    settings.pitchOffset = -10;
    views = makeSphereViews(settings);
    ASSERT_EQ(views.size(), 5u);
    EXPECT_DOUBLE_EQ(views[1].yaw, 120);
    EXPECT_DOUBLE_EQ(views[2].yaw, -120);
    EXPECT_EQ(views[2].pitch, -10);
    EXPECT_EQ(views[3].name, "vup");
    EXPECT_EQ(views[3].pitch, 90);
    EXPECT_EQ(views[4].name, "vdn");
    EXPECT_EQ(views[4].pitch, -90);
}

TEST(VideoPlan, SamplingRateFollowsTheBudget) {
    VideoInfo info;
    info.fps = 30;
    info.duration = 60;
    // The rate is the frame budget spread over the duration, so 200 frames over 60 s give 3.33
    // fps, but it is capped at the video's own 30 fps.
    EXPECT_NEAR(samplingFps(info, 200), 200.0 / 60, 1e-12);
    EXPECT_EQ(samplingFps(info, 10000), 30);
    // A budget of 0 gives 0.05 fps and a duration of 0 falls back to 2 fps, so neither case yields
    // a zero rate or a division by zero.
    EXPECT_EQ(samplingFps(info, 0), 0.05);
    info.duration = 0;
    EXPECT_EQ(samplingFps(info, 200), 2.0);
}

TEST(VideoPlan, FilterDescriptions) {
    VideoInfo info;
    info.width = 1920;
    info.height = 1080;
    // No scale step is added when the output size equals the input size.
    EXPECT_EQ(flatViewFilter(info, 1920, 1080), "");
    EXPECT_EQ(flatViewFilter(info, 1278, 718), "scale=1278:718:flags=lanczos");
    // In-process graphs read from [in] and end every branch in format=yuvj420p and an [outN]
    // label; an empty view filter adds nothing between them.
    EXPECT_EQ(inProcessFilterDescription(2.0, {""}), "[in]fps=2.000000,format=yuvj420p[out0]");
    // The graph for the external program uses [0:v] and [oN] labels and leaves out the
    // pixel-format step.
    EXPECT_EQ(fallbackFilterGraph(2.0, {""}), "[0:v]fps=2.000000[o0]");
    EXPECT_EQ(inProcessFilterDescription(0.5, {"scale=2:2"}),
              "[in]fps=0.500000,scale=2:2,format=yuvj420p[out0]");

    // Angles are printed with four decimals, and one field of view serves both axes.
    const std::string v = sphereViewFilter({-120, 0, "v04"}, 90, 1400, 1400);
    EXPECT_EQ(v,
              "v360=input=e:output=flat:yaw=-120.0000:pitch=0.0000:roll=0:h_fov=90.0000:v_fov=90.0000:"
              "w=1400:h=1400:interp=lanczos");
    // Several views share one fps step and are fanned out by split into t0, t1, and so on, each
    // branch then getting its own filter and output label.
    EXPECT_EQ(inProcessFilterDescription(1, {"A", "B"}),
              "[in]fps=1.000000,split=2[t0][t1];[t0]A,format=yuvj420p[out0];[t1]B,format=yuvj420p[out1]");
    EXPECT_EQ(fallbackFilterGraph(1, {"A", "B"}), "[0:v]fps=1.000000,split=2[t0][t1];[t0]A[o0];[t1]B[o1]");
}

TEST(VideoPlan, FallbackArgumentsAreAbsoluteAndEscaped) {
    // Each view gets a -map of its graph label and its own output pattern. The % in the directory
    // is doubled because ffmpeg reads a single % in an image output name as a sequence pattern,
    // and jpegQuality 40 becomes -q:v 31.
    const std::vector<std::string> args =
        videoFallbackArguments("/in/clip.mp4", "/out/100%/frames", "G", {"v00", "v01"}, 40);
    const std::vector<std::string> expected = {"-hide_banner",
                                               "-nostdin",
                                               "-y",
                                               "-i",
                                               "/in/clip.mp4",
                                               "-filter_complex",
                                               "G",
                                               "-map",
                                               "[o0]",
                                               "-q:v",
                                               "31",
                                               "/out/100%%/frames/f%05d_v00.jpg",
                                               "-map",
                                               "[o1]",
                                               "-q:v",
                                               "31",
                                               "/out/100%%/frames/f%05d_v01.jpg"};
    EXPECT_EQ(args, expected);
    // A relative input cannot be taken for a protocol such as "concat:" or "http:".
    const std::string input = ffmpegInputPath("concat:a.mp4");
    EXPECT_EQ(input.front(), '/');
    // An empty view name gives an output pattern with no suffix.
    EXPECT_EQ(videoFallbackArguments("a.mp4", "/o", "G", {""}, 0).back(), "/o/f%05d.jpg");
    // Index 10 holds the value after -q:v, so a quality of 0 gives 2.
    EXPECT_EQ(videoFallbackArguments("a.mp4", "/o", "G", {""}, 0)[10], "2");
}

TEST(VideoPlan, ProgressLinesOfTheProgram) {
    // The number after frame= is read even when spaces pad it or other text comes first; a line
    // without frame= followed by digits gives -1.
    EXPECT_EQ(ffmpegFrameNumber("frame=   42 fps=0.0 q=2.0"), 42);
    EXPECT_EQ(ffmpegFrameNumber("x frame=7"), 7);
    EXPECT_EQ(ffmpegFrameNumber("frame"), -1);
    EXPECT_EQ(ffmpegFrameNumber("Input #0, mov"), -1);
}

TEST(IngestErrors, MessagesAreValidUtf8) {
    // Valid text, multi-byte sequences included, passes unchanged.
    EXPECT_EQ(validUtf8("plain"), "plain");
    EXPECT_EQ(validUtf8("Dual-fisheye 360\xC2\xB0 \xE2\x80\x94 ok"),
              "Dual-fisheye 360\xC2\xB0 \xE2\x80\x94 ok");
    // A stray byte and a sequence cut short at the end each become one three-byte substitute.
    EXPECT_EQ(validUtf8("bad \xFF end"), "bad \xEF\xBF\xBD end");
    EXPECT_EQ(validUtf8("cut \xE2\x80"), "cut \xEF\xBF\xBD");
    // Overlong and surrogate encodings are refused, and each of their bytes is replaced on its
    // own, giving two and three substitutes.
    EXPECT_EQ(validUtf8("overlong \xC0\xAF"), "overlong \xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(validUtf8("surrogate \xED\xA0\x80"), "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    // IngestError cleans its message the same way, so what() returns the cleaned text.
    EXPECT_EQ(std::string(IngestError("clip\xFE.mp4 has no video track.").what()),
              "clip\xEF\xBF\xBD.mp4 has no video track.");
}

}  // namespace
}  // namespace tesk
