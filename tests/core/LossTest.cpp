// The L1 + SSIM loss of the renderer against a double-precision CPU computation: statistics, PSNR, the
// per-pixel gradient (SSIM chain against central differences) and the ground-truth checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Camera.h"
#include "core/CommandRecorder.h"
#include "core/GpuBuffer.h"
#include "core/Image.h"
#include "core/ParameterStore.h"
#include "core/Renderer.h"
#include "core/VulkanContext.h"
#include "tests/core/LossReference.h"
#include "tests/support/GpuTestSupport.h"

namespace tesk::gs {
namespace {

using test::gpuContext;
using test::gpuRegistry;

// A renderer whose rendered image is set directly, so the loss kernels are checked on chosen values.
class LossFixture : public ::testing::Test {
  protected:
    // With 16-pixel tiles, 37 and 29 leave partial tiles of 5 and 13 pixels at the right and
    // bottom edges.
    static constexpr uint32_t kWidth = 37;  // not a multiple of the tile size on either axis
    static constexpr uint32_t kHeight = 29;
    // 1073 pixels, so the rgb buffers hold 3219 floats.
    static constexpr uint64_t kPixels = uint64_t(kWidth) * kHeight;

    LossFixture()
        : renderer(gpuContext(), gpuRegistry(), true),
          rec(gpuContext(), gpuRegistry()),
          transfer(gpuContext()) {
        // Capacity 1 with training on, but nothing is uploaded, so count stays 0 and no splat is
        // drawn.
        store.allocate(gpuContext(), 1, true);
        // Tile counts round up: (37 + 15) / 16 = 3 columns and (29 + 15) / 16 = 2 rows.
        renderer.reserve(1, kPixels, (kWidth + 15) / 16, (kHeight + 15) / 16);
        camera.width = kWidth;
        camera.height = kHeight;
        camera.fx = camera.fy = 30.0f;
        camera.cx = kWidth * 0.5f;
        // Principal point at the image centre, (18.5, 14.5).
        camera.cy = kHeight * 0.5f;
    }

    // Renders no splats (so every per-tile range is empty), then replaces the image and its alpha.
    void setRendered(const std::vector<float>& rgb, const std::vector<float>& alpha,
                     const float background[3]) {
        // With no live splats every tile range is empty, and the returned pair count is passed to
        // rasterize as it is.
        uint32_t pairs = renderer.project(rec, store, 0, camera, 0);
        renderer.rasterize(rec, store, 0, camera, pairs, background);
        // The recorded passes run here. Uploading only after this keeps the rasterizer's own
        // output from overwriting the chosen values.
        rec.submitAndWait();
        // rgb is interleaved with 3 floats per pixel; alpha holds one float per pixel.
        transfer.upload(renderer.buffer("rgb"), rgb.data(), rgb.size() * sizeof(float));
        transfer.upload(renderer.buffer("alpha"), alpha.data(), alpha.size() * sizeof(float));
    }

    std::vector<float> download(const char* name, uint64_t count) {
        std::vector<float> out(count);
        transfer.download(renderer.buffer(name), out.data(), count * sizeof(float));
        return out;
    }

    // Records only the forward loss, runs it, then reads the statistics back on the host.
    LossStats forwardStats() {
        renderer.lossForward(rec, camera);
        rec.submitAndWait();
        return renderer.readLoss(camera);
    }

    void backward(float ssimWeight, const float background[3]) {
        LossWeights weights;
        weights.ssimWeight = ssimWeight;
        // Records the loss and backward pass and runs them at once, so the gradient buffers can be
        // downloaded right after.
        renderer.lossAndBackward(rec, store, 0, camera, 0, weights, background, false);
        rec.submitAndWait();
    }

    static RgbImage randomPicture(uint32_t width, uint32_t height, uint32_t seed) {
        RgbImage picture;
        picture.width = int32_t(width);
        picture.height = int32_t(height);
        picture.pixels.resize(size_t(width) * height * 3);
        std::mt19937 rng(seed);
        // A smooth pattern plus noise, so that the local statistics of the SSIM vary across the picture.
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x)
                for (int c = 0; c < 3; ++c) {
                    // The sine term spans 40 to 200 and the noise adds −20 to 20, so v lies
                    // between 20 and 220. The channel index c shifts the phase for each channel.
                    double v = 120 + 80 * std::sin(0.3 * x + 0.2 * y + c) + double(rng() % 41) - 20;
                    picture.pixels[(size_t(y) * width + x) * 3 + c] = uint8_t(std::clamp(v, 0.0, 255.0));
                }
        return picture;
    }

    // The picture's values, blended with noise; some values fall outside 0 ... 1.
    static std::vector<float> renderedNear(const RgbImage& picture, uint32_t seed) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> noise(-0.25f, 0.25f);
        std::vector<float> rgb(picture.pixels.size());
        // Picture values lie in about 0.078 to 0.863, so the ±0.25 noise yields roughly −0.17 to
        // 1.11, beyond 0 and 1 at both ends. This makes the clamped MSE differ from the unclamped
        // L1.
        for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = picture.pixels[i] / 255.0f + noise(rng);
        return rgb;
    }

    // Widens to double for the CPU reference, which takes rendered values as doubles.
    static std::vector<double> widen(const std::vector<float>& v) { return {v.begin(), v.end()}; }

    Renderer renderer;
    CommandRecorder rec;
    Transfer transfer;
    ParameterStore store;
    Camera camera;
};

const float kBlack[3] = {0.0f, 0.0f, 0.0f};
// A non-black background, so the alpha gradient, which is weighted by the background colour, is
// not zero.
const float kColoured[3] = {0.2f, 0.5f, 0.8f};

TEST_F(LossFixture, StatisticsAndPsnrMatchCpuReference) {
    RgbImage target = randomPicture(kWidth, kHeight, 1);
    std::vector<float> rgb = renderedNear(target, 2);
    // Alpha 1 everywhere, so every pixel counts as fully covered.
    setRendered(rgb, std::vector<float>(kPixels, 1.0f), kBlack);
    renderer.stageGroundTruth(target);
    LossStats gpu = forwardStats();
    test::CpuLossStats cpu = test::cpuLossStats(widen(rgb), target);

    // Relative tolerance of 1e-5 for the mean absolute and mean squared errors.
    EXPECT_NEAR(gpu.l1, cpu.l1, 1e-5 * cpu.l1);
    EXPECT_NEAR(gpu.mse, cpu.mse, 1e-5 * cpu.mse);
    EXPECT_NEAR(gpu.ssim, cpu.ssim, 2e-5);
    EXPECT_LT(cpu.ssim, 0.9);  // the noise must make the SSIM term matter
    // With values in 0 to 1 the PSNR is −10 log10(mse); for example, mse 0.001 gives 30.
    EXPECT_NEAR(psnrFromStats(gpu), -10.0 * std::log10(cpu.mse), 1e-3);
}

TEST_F(LossFixture, IdenticalPictureGivesPerfectScores) {
    RgbImage target = randomPicture(kWidth, kHeight, 3);
    std::vector<float> rgb(target.pixels.size());
    // The float product by 1/255 is used again in the sign test below. The exact equalities hold
    // only if the kernel's conversion of the target yields these same floats.
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = float(target.pixels[i]) * (1.0f / 255.0f);
    setRendered(rgb, std::vector<float>(kPixels, 1.0f), kBlack);
    renderer.stageGroundTruth(target);
    LossStats stats = forwardStats();
    EXPECT_EQ(stats.l1, 0.0);
    EXPECT_EQ(stats.mse, 0.0);
    EXPECT_NEAR(stats.ssim, 1.0, 1e-5);
    // Zero error yields the 100 ceiling instead of an infinite PSNR.
    EXPECT_EQ(psnrFromStats(stats), 100.0);
}

TEST(LossPsnr, FloorsTheErrorAt1e10) {
    LossStats stats;
    stats.mse = 0.01;
    // −10 log10(0.01) = 20.
    EXPECT_NEAR(psnrFromStats(stats), 20.0, 1e-12);
    stats.mse = 0.0;
    // Flooring the error at 1e-10 gives −10 log10(1e-10) = 100.
    EXPECT_EQ(psnrFromStats(stats), 100.0);
}

// The loss gradient per rendered value against central differences of the CPU loss, for the pure SSIM loss
// and for a mix with L1, with the background term of the alpha gradient.
TEST_F(LossFixture, PixelGradientMatchesCentralDifferences) {
    RgbImage target = randomPicture(kWidth, kHeight, 4);
    std::vector<float> rgb = renderedNear(target, 5);
    std::vector<float> alpha(kPixels);
    std::mt19937 rng(6);
    // Drawn in 0 to 1.1, so about one pixel in eleven has alpha above 1. This switches off the
    // background term checked at the end.
    for (float& a : alpha) a = std::uniform_real_distribution<float>(0.0f, 1.1f)(rng);  // some above 1
    setRendered(rgb, alpha, kColoured);
    renderer.stageGroundTruth(target);
    std::vector<double> rendered = widen(rgb);

    // Corners, edges and inner values.
    std::vector<size_t> probes = {0, 1, 2, 3 * (kWidth - 1), 3 * (kPixels - 1) + 2, 3 * (kWidth * 5) + 1};
    // The rng continues after the alpha draws. The 24 extra probes cover all 3219 values and may
    // repeat.
    for (int k = 0; k < 24; ++k) probes.push_back(rng() % (kPixels * 3));

    // w = 1 is pure SSIM; w = 0.4 gives 0.6 L1 plus 0.4 (1 − SSIM).
    for (float w : {1.0f, 0.4f}) {
        SCOPED_TRACE("ssim weight " + std::to_string(w));
        backward(w, kColoured);
        std::vector<float> grad = download("grad_rgb", kPixels * 3);
        std::vector<float> gradAlpha = download("grad_alpha", kPixels);
        float largest = 0.0f;
        for (float g : grad) largest = std::max(largest, std::abs(g));
        // Rejects a backward pass that writes nothing; the tolerances below also scale with
        // largest.
        ASSERT_GT(largest, 0.0f);

        // The CPU loss is evaluated in double at r ± h, with all other values fixed.
        const double h = 1e-4;
        for (size_t i : probes) {
            double g = target.pixels[i] / 255.0;
            // For example, r = 0.5 and g = 0.50015 differ by 1.5e-4 < 2e-4, so r ± h lands on both
            // sides of g and the probe is skipped for w = 0.4. With w = 1 there is no L1 term, so
            // nothing is skipped.
            if (w < 1.0f && std::abs(rendered[i] - g) < 2 * h) continue;  // |r - g| is not smooth there
            double keep = rendered[i];
            rendered[i] = keep + h;
            double plus = test::cpuLoss(rendered, target, w);
            rendered[i] = keep - h;
            double minus = test::cpuLoss(rendered, target, w);
            rendered[i] = keep;
            double numeric = (plus - minus) / (2 * h);
            // 1% of the numeric value plus 0.1% of the largest gradient, absorbing the GPU's float
            // rounding against the double CPU loss.
            EXPECT_NEAR(grad[i], numeric, 0.01 * std::abs(numeric) + 1e-3 * largest) << "value " << i;
        }
        for (uint64_t p = 0; p < kPixels; ++p) {
            double expected = 0.0;
            // Alpha above 1 makes 1 − alpha negative, and the expected alpha gradient is then 0.
            // Otherwise it is −Σ grad_rgb·bg. For example, grad (0.001, −0.002, 0.0005) gives
            // −(0.0002 − 0.001 + 0.0004) = 0.0004.
            if (1.0f - alpha[p] >= 0.0f)
                for (int c = 0; c < 3; ++c) expected -= double(grad[3 * p + c]) * kColoured[c];
            ASSERT_NEAR(gradAlpha[p], expected, 1e-6 * largest) << "pixel " << p;
        }
    }
}

TEST_F(LossFixture, SsimWeightZeroGivesThePureL1SignGradient) {
    RgbImage target = randomPicture(kWidth, kHeight, 7);
    std::vector<float> rgb = renderedNear(target, 8);
    // Every seventh value is made equal to its target, so those entries check a zero sign.
    for (size_t i = 0; i < rgb.size(); i += 7) rgb[i] = float(target.pixels[i]) * (1.0f / 255.0f);  // equal
    setRendered(rgb, std::vector<float>(kPixels, 0.5f), kBlack);
    renderer.stageGroundTruth(target);
    backward(0.0f, kBlack);

    std::vector<float> grad = download("grad_rgb", kPixels * 3);
    std::vector<float> dSsim = download("d_ssim", kPixels * 3);
    std::vector<float> gradAlpha = download("grad_alpha", kPixels);
    // The L1 mean runs over 3 × 1073 = 3219 values, so each entry must be ±1/3219 or exactly 0.
    const float scale = 1.0f / float(3 * kPixels);
    for (size_t i = 0; i < grad.size(); ++i) {
        float diff = rgb[i] - float(target.pixels[i]) * (1.0f / 255.0f);
        float sign = diff > 0 ? 1.0f : (diff < 0 ? -1.0f : 0.0f);
        // Compared exactly, so even a tiny SSIM contribution fails.
        ASSERT_EQ(grad[i], scale * sign) << "value " << i;
        // With weight 0 the SSIM derivative buffer must hold zeros, not leftover values.
        ASSERT_EQ(dSsim[i], 0.0f);
    }
    for (float g : gradAlpha) ASSERT_EQ(g, 0.0f);  // black background: no alpha gradient
}

TEST_F(LossFixture, SsimWeightOneLeavesNoL1Part) {
    RgbImage target = randomPicture(kWidth, kHeight, 9);
    std::vector<float> rgb = renderedNear(target, 10);
    setRendered(rgb, std::vector<float>(kPixels, 0.5f), kBlack);
    renderer.stageGroundTruth(target);
    backward(1.0f, kBlack);
    std::vector<float> grad = download("grad_rgb", kPixels * 3);
    std::vector<float> dSsim = download("d_ssim", kPixels * 3);
    // The rgb gradient must equal d_ssim element for element, so no L1 part is added.
    EXPECT_EQ(grad, dSsim);
}

TEST_F(LossFixture, GroundTruthMustFitTheReservationAndMatchTheCamera) {
    // Exactly the reserved pixel count is accepted.
    RgbImage exact = randomPicture(kWidth, kHeight, 11);
    // 37 × 29 pixels is exactly the reserved count.
    EXPECT_NO_THROW(renderer.stageGroundTruth(exact));

    // Twice as many pixels are refused.
    RgbImage twice = randomPicture(kWidth * 2, kHeight, 12);
    try {
        // 74 × 29 = 2146 pixels, twice the reservation, is refused at staging.
        renderer.stageGroundTruth(twice);
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "ground truth larger than the reserved pixels");
    }

    // The same byte count in another shape would be read with the wrong rows: the loss refuses it.
    RgbImage turned = randomPicture(kHeight, kWidth, 13);
    setRendered(std::vector<float>(kPixels * 3, 0.5f), std::vector<float>(kPixels, 1.0f), kBlack);
    // 29 × 37 has the same 1073 pixels and byte count, so staging accepts it and only the loss,
    // which compares against the camera, refuses it.
    renderer.stageGroundTruth(turned);
    try {
        renderer.lossForward(rec, camera);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "The training picture is 29 x 37 pixels but its camera is 37 x 29.");
    }
    // The backward pass refuses the same mismatch.
    EXPECT_THROW(backward(0.2f, kBlack), std::runtime_error);
    // Drops whatever the refused calls left in the recorder.
    rec.discard();
}

TEST_F(LossFixture, RenderOnlyRendererRefusesTheBackwardPass) {
    Renderer viewer(gpuContext(), gpuRegistry(), false);
    // Reserved with the same 3 × 2 tile counts as the fixture.
    viewer.reserve(1, kPixels, 3, 2);
    LossWeights weights;
    try {
        // The render-only check fires before anything is recorded, so the recorder is not left
        // recording.
        viewer.lossAndBackward(rec, store, 0, camera, 0, weights, kBlack, true);
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "lossAndBackward on a render-only Renderer");
    }
    EXPECT_FALSE(rec.recording());
}

TEST(LossImageLimit, RefusesImagesBeyondTheStorageRangeAndNamesTheLargestSize) {
    DeviceInfo info;
    info.maxStorageBufferRange = 134217728;  // 128 MiB, as on lavapipe
    // 134217728 / 60 = 2236962 in integer division, the figure the message must name.
    EXPECT_EQ(maxTrainingPixels(info), 134217728u / 60u);
    // 1920 × 1080 = 2073600 pixels, under the limit.
    EXPECT_NO_THROW(checkTrainingImageSize(info, 1920, 1080));
    try {
        // 4000 × 3000 = 12000000 pixels, more than five times the limit.
        checkTrainingImageSize(info, 4000, 3000);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        std::string text = e.what();
        EXPECT_NE(text.find("4000 x 3000"), std::string::npos) << text;
        EXPECT_NE(text.find("at most 2236962 pixels"), std::string::npos) << text;
        unsigned w = 0, h = 0;
        size_t at = text.find('(');
        // Parses the suggested size, written as "w x h" after the first '('.
        ASSERT_EQ(std::sscanf(text.c_str() + at, "(%u x %u", &w, &h), 2) << text;
        EXPECT_LE(uint64_t(w) * h, maxTrainingPixels(info));
        // Growing both sides by one must exceed the limit, and the suggestion must keep close to
        // the requested 4:3 shape.
        EXPECT_GT(uint64_t(w + 1) * (h + 1), maxTrainingPixels(info));
        EXPECT_NEAR(double(w) / h, 4.0 / 3.0, 0.01);
    }
    // A device that reports no range gets the range Vulkan guarantees.
    info.maxStorageBufferRange = 0;
    // 2^27 is 134217728, so a zero range yields the same 2236962.
    EXPECT_EQ(maxTrainingPixels(info), (uint64_t(1) << 27) / 60u);
    // The device in use accepts the small test images.
    EXPECT_GE(maxTrainingPixels(gpuContext().info()), uint64_t(64 * 48));
}

}  // namespace
}  // namespace tesk::gs
