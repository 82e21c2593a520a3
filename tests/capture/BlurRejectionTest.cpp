#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include "capture/BlurRejection.h"
#include "core/Image.h"
#include "tests/support/TestSupport.h"

namespace tesk {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A checkerboard of grey levels 128 +- amplitude: the Laplacian is +-8 x amplitude everywhere inside, so
// the score is 64 x amplitude^2.
gs::RgbImage checkerboard(int width, int height, int amplitude) {
    gs::RgbImage picture;
    picture.width = width;
    picture.height = height;
    picture.pixels.resize(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c)
                picture.pixels[(static_cast<size_t>(y) * width + x) * 3 + c] =
                    static_cast<uint8_t>((x + y) % 2 ? 128 + amplitude : 128 - amplitude);
    return picture;
}

class BlurRejectionTest : public ::testing::Test {
  protected:
    // One lossless frame per amplitude, named in order.
    std::vector<std::string> frames(const std::vector<int>& amplitudes) {
        std::vector<std::string> paths;
        for (size_t i = 0; i < amplitudes.size(); ++i) {
            const std::string path = (dir_ / ("f" + std::to_string(100 + counter_++) + ".png")).string();
            EXPECT_TRUE(gs::writePng(path, checkerboard(32, 24, amplitudes[i])));
            paths.push_back(path);
        }
        return paths;
    }
    static std::vector<std::string> pick(const std::vector<std::string>& all,
                                         const std::vector<int>& indices) {
        std::vector<std::string> out;
        for (int i : indices) out.push_back(all[i]);
        return out;
    }

    TempDir dir_{"blur"};
    int counter_ = 0;
};

TEST_F(BlurRejectionTest, ScoreIsTheLaplacianVariance) {
    const auto f = frames({10, 0});
    EXPECT_NEAR(sharpnessScore(f[0]).value_or(-1), 64.0 * 100, 1e-6);
    EXPECT_EQ(sharpnessScore(f[1]).value_or(-1), 0.0);  // flat grey
    const std::string tiny = (dir_ / "tiny.png").string();
    ASSERT_TRUE(gs::writePng(tiny, checkerboard(2, 50, 50)));
    EXPECT_EQ(sharpnessScore(tiny).value_or(-1), 0.0);
    EXPECT_FALSE(sharpnessScore((dir_ / "missing.png").string()).has_value());
}

TEST_F(BlurRejectionTest, RejectsFramesFarBelowTheMedian) {
    // Scores proportional to 1 ... 10 (amplitude^2 = 100 x i, up to rounding): median is the sixth; those
    // below 0.55 x median are the first three.
    const auto f = frames({10, 14, 17, 20, 22, 24, 26, 28, 30, 32});
    const BlurRejection r = rejectBlurryFrames(f, 0.55, 0.4, {}, nullptr);
    EXPECT_EQ(r.rejected, pick(f, {0, 1, 2}));
    EXPECT_EQ(r.kept, pick(f, {3, 4, 5, 6, 7, 8, 9}));
    EXPECT_NEAR(r.medianScore, 64.0 * 24 * 24, 1e-6);
}

TEST_F(BlurRejectionTest, NeverMoreThanTheShare) {
    // Six of ten below the limit (a threshold above 1 reaches above the median): only the four least sharp
    // go, listed in input order.
    const auto ten = frames({7, 30, 2, 31, 5, 32, 3, 33, 6, 4});
    EXPECT_EQ(rejectBlurryFrames(ten, 2.0, 0.4, {}, nullptr).rejected, pick(ten, {2, 4, 6, 9}));

    // Nine frames allow at most three; a threshold of 1 makes everything below the median a candidate.
    const auto nine = frames({1, 2, 3, 4, 5, 30, 31, 32, 33});
    EXPECT_EQ(rejectBlurryFrames(nine, 1.0, 0.4, {}, nullptr).rejected, pick(nine, {0, 1, 2}));
    // A threshold of 0 rejects nothing; equal frames lose nothing.
    EXPECT_TRUE(rejectBlurryFrames(nine, 0.0, 0.4, {}, nullptr).rejected.empty());
    const auto equal = frames(std::vector<int>(10, 20));
    EXPECT_TRUE(rejectBlurryFrames(equal, 0.55, 0.4, {}, nullptr).rejected.empty());
}

TEST_F(BlurRejectionTest, UnreadableFramesAreKeptAndNotCounted) {
    auto f = frames({1, 20, 21, 22, 23});
    f.push_back((dir_ / "broken.png").string());
    test::writeTextFile(f.back(), "broken");
    const BlurRejection r = rejectBlurryFrames(f, 0.55, 0.4, {}, nullptr);
    EXPECT_EQ(r.rejected, pick(f, {0}));
    EXPECT_NEAR(r.medianScore, 64.0 * 21 * 21, 1e-6);  // of the five readable frames
    EXPECT_EQ(r.kept.back(), f.back());

    const std::vector<std::string> none = {(dir_ / "x.png").string(), (dir_ / "y.png").string()};
    const BlurRejection empty = rejectBlurryFrames(none, 0.55, 0.4, {}, nullptr);
    EXPECT_EQ(empty.kept, none);
    EXPECT_TRUE(empty.rejected.empty());
    EXPECT_EQ(empty.medianScore, 0.0);
}

TEST_F(BlurRejectionTest, ProgressAndCancel) {
    const auto f = frames({1, 2, 3, 20, 21, 22, 23, 24, 25, 26, 27, 28});
    std::mutex mutex;
    std::vector<int> done;
    rejectBlurryFrames(
        f, 0.55, 0.4,
        [&](int d, int total) {
            std::lock_guard<std::mutex> lock(mutex);
            EXPECT_EQ(total, 12);
            done.push_back(d);
        },
        nullptr);
    std::sort(done.begin(), done.end());
    EXPECT_EQ(done.size(), 12u);
    EXPECT_EQ(done.back(), 12);

    // Cancelled after the first scored frame: the call returns, unscored frames are kept.
    std::atomic<bool> cancel{false};
    const BlurRejection r = rejectBlurryFrames(
        f, 0.55, 0.4, [&](int, int) { cancel = true; }, &cancel);
    EXPECT_EQ(r.kept.size() + r.rejected.size(), f.size());
    EXPECT_LE(r.rejected.size(), 4u);
    cancel = true;
    const BlurRejection before = rejectBlurryFrames(f, 0.55, 0.4, {}, &cancel);
    EXPECT_EQ(before.kept, f);
    EXPECT_EQ(before.medianScore, 0.0);
}

}  // namespace
}  // namespace tesk
