/*
 * Tests probeVideo, which reads a clip's size, duration, frame rate, codec and track layout, and
 * also flags 360-degree and two-lens footage. Media helpers make every clip inside one temporary
 * folder created when the suite starts. The shared 64 by 32 landscape clip is also the source for
 * the rotated copies and the playlist inputs. Failures are checked two ways: probeVideo throws an
 * IngestError with an exact message, and tryProbeVideo returns an empty optional for the same
 * path.
 */
#include <gtest/gtest.h>

#include "capture/IngestError.h"
#include "capture/VideoProbe.h"
#include "tests/support/Media.h"
#include "tests/support/TestSupport.h"

namespace tesk {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

class VideoProbeTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Heap-allocated so the folder lives for the whole suite and is removed only in
        // TearDownTestSuite; the clip made here is reused by every test.
        dir_ = new TempDir("probe");
        landscape_ = test::makeTestVideo(*dir_ / "landscape.mp4", 64, 32, 1.0, 10);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static TempDir* dir_;
    static fs::path landscape_;
};
TempDir* VideoProbeTest::dir_ = nullptr;
fs::path VideoProbeTest::landscape_;

TEST_F(VideoProbeTest, ReadsSizeDurationRateAndCodec) {
    const VideoInfo info = probeVideo(landscape_.string());
    EXPECT_EQ(info.width, 64);
    EXPECT_EQ(info.height, 32);
    EXPECT_NEAR(info.duration, 1.0, 0.05);
    EXPECT_NEAR(info.fps, 10.0, 1e-9);
    EXPECT_EQ(info.codec, "h264");
    EXPECT_EQ(info.videoTracks, 1);
    EXPECT_FALSE(info.is360);
    EXPECT_FALSE(info.hasLensPair);
    EXPECT_EQ(info.lensSize, 0);
    EXPECT_FALSE(info.projection.has_value());
    // Width by height, frame rate to two decimals, duration as minutes and two-digit seconds, then
    // the codec.
    EXPECT_EQ(describeVideo(info), "64x32, 10.00 fps, 0m01s, h264");
}

TEST_F(VideoProbeTest, QuarterTurnRotationExchangesTheSides) {
    struct Case {
        int degrees;
        int width, height;
    };
    // Rotation metadata of 90 or 270 degrees swaps the reported width and height; 180 keeps them.
    for (const Case& c : {Case{90, 32, 64}, Case{270, 32, 64}, Case{180, 64, 32}}) {
        const fs::path rotated = test::makeRotatedCopy(
            landscape_, *dir_ / ("rot" + std::to_string(c.degrees) + ".mp4"), c.degrees);
        const VideoInfo info = probeVideo(rotated.string());
        EXPECT_EQ(info.width, c.width) << c.degrees;
        EXPECT_EQ(info.height, c.height) << c.degrees;
    }
}

TEST_F(VideoProbeTest, EquirectangularShapeCountsAs360) {
    const fs::path wide = test::makeLavfiVideo(*dir_ / "eq.mp4", "color=gray:s=2048x1024", 0.2, 5);
    const VideoInfo info = probeVideo(wide.string());
    // A 2048 by 1024 frame counts as 360 footage from its 2:1 shape alone, without spherical
    // metadata, and is given the equirectangular projection.
    EXPECT_TRUE(info.is360);
    EXPECT_FALSE(info.hasSphericalMetadata);
    EXPECT_EQ(info.projection.value_or(""), "equirectangular");

    // Below 2048 pixels wide the 2:1 shape alone is not enough.
    const fs::path narrow = test::makeLavfiVideo(*dir_ / "eq2000.mp4", "color=gray:s=2000x1000", 0.2, 5);
    const VideoInfo small = probeVideo(narrow.string());
    EXPECT_FALSE(small.is360);
    EXPECT_FALSE(small.projection.has_value());
}

TEST_F(VideoProbeTest, TwoSquareTracksAreALensPair) {
    const fs::path pair = test::makeLensTracksVideo(*dir_ / "pair.mp4", {"red", "blue"}, 48, 0.4, 5);
    const VideoInfo info = probeVideo(pair.string());
    // Two square 48 by 48 tracks make a lens pair with lens size 48, and the pair is not itself
    // counted as 360.
    EXPECT_TRUE(info.hasLensPair);
    EXPECT_EQ(info.lensSize, 48);
    EXPECT_EQ(info.videoTracks, 2);
    EXPECT_FALSE(info.is360);

    const fs::path single = test::makeLensTracksVideo(*dir_ / "single.mp4", {"red"}, 40, 0.4, 5);
    const VideoInfo one = probeVideo(single.string());
    // A single square track still reports its size as lensSize, but a pair needs two tracks.
    EXPECT_FALSE(one.hasLensPair);
    EXPECT_EQ(one.lensSize, 40);
}

TEST_F(VideoProbeTest, CoverArtIsNotATrack) {
    const VideoInfo info = probeVideo(test::makeVideoWithCoverArt(*dir_ / "cover.mp4").string());
    // The attached picture is left out of the track count, and the size comes from the real 64 by
    // 48 stream.
    EXPECT_EQ(info.videoTracks, 1);
    EXPECT_EQ(info.lensSize, 0);  // the 32 x 32 cover is square, but it is no lens
    EXPECT_EQ(info.width, 64);
    EXPECT_EQ(info.height, 48);
}

TEST_F(VideoProbeTest, FilesWithoutFootageFailClearly) {
    const std::string audio = test::makeAudioOnly(*dir_ / "audio.m4a").string();
    const std::string cover = test::makeAudioWithCoverArt(*dir_ / "song.mp3").string();
    const std::string broken = test::writeBrokenMedia(*dir_ / "broken.mp4").string();
    const std::string missing = (*dir_ / "missing.mp4").string();
    struct Case {
        std::string path, message;
    };
    // Audio-only files, with or without cover art, get the no-track message; an unreadable or
    // missing file gets the metadata message.
    for (const Case& c :
         {Case{audio, audio + " has no video track."}, Case{cover, cover + " has no video track."},
          Case{broken, "Could not read video metadata from " + broken + "."},
          Case{missing, "Could not read video metadata from " + missing + "."}}) {
        try {
            probeVideo(c.path);
            ADD_FAILURE() << c.path;
        } catch (const IngestError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_FALSE(tryProbeVideo(c.path).has_value());
    }
}

TEST_F(VideoProbeTest, OpensOnlyTheOneLocalFile) {
    // A playlist naming a real local clip, a concatenation protocol and a URL: none of them is followed.
    const std::string playlist = (*dir_ / "list.m3u8").string();
    test::writeTextFile(playlist, "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n" + landscape_.string() +
                                      "\n#EXT-X-ENDLIST\n");
    const std::string concatList = (*dir_ / "list.ffconcat").string();
    test::writeTextFile(concatList, "ffconcat version 1.0\nfile landscape.mp4\n");
    // Each path would lead to more media if followed; every attempt must fail in both probing
    // modes.
    for (const std::string& path :
         {playlist, concatList, "concat:" + landscape_.string() + "|" + landscape_.string(),
          std::string("http://127.0.0.1:9/clip.mp4")}) {
        EXPECT_FALSE(tryProbeVideo(path).has_value()) << path;
        EXPECT_FALSE(tryProbeVideo(path, "").has_value()) << path << " (through the ffmpeg program)";
    }
}

TEST(VideoDescription, CutsDurationToWholeSeconds) {
    VideoInfo info;
    info.width = 3840;
    info.height = 1920;
    info.fps = 29.97;
    info.codec = "hevc";
    info.duration = 95.6;
    // Seconds are cut, not rounded: 95.6 gives 1m35s and 59.99 stays 0m59s; an hour shows as
    // 60m00s because minutes are not carried into hours.
    EXPECT_EQ(describeVideo(info), "3840x1920, 29.97 fps, 1m35s, hevc");
    info.duration = 59.99;
    EXPECT_EQ(describeVideo(info), "3840x1920, 29.97 fps, 0m59s, hevc");
    info.duration = 3600;
    EXPECT_EQ(describeVideo(info), "3840x1920, 29.97 fps, 60m00s, hevc");
    info.duration = 0;
    EXPECT_EQ(describeVideo(info), "3840x1920, 29.97 fps, 0m00s, hevc");
}

}  // namespace
}  // namespace tesk
