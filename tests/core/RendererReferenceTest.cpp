#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "selftest/CpuReference.h"
#include "selftest/TestScenes.h"

namespace tesk {
namespace {

TEST(RendererReferenceTest, TestSceneIsFixedBySeed) {
    const TestScene a = makeTestScene(60, 64, 48, 99);
    const TestScene b = makeTestScene(60, 64, 48, 99);
    for (int g = 0; g < gs::kGroupCount; ++g) EXPECT_EQ(a.splats.group(g), b.splats.group(g));
    EXPECT_EQ(a.splats.count, 60u);
    EXPECT_EQ(a.splats.shDegree, 3);
    EXPECT_EQ(a.splats.shRest.size(), 60u * 45);
    EXPECT_EQ(a.camera.width, 64u);
    EXPECT_FLOAT_EQ(a.camera.fx, 57.6f);
    EXPECT_FLOAT_EQ(a.camera.cx, 35.0f);
    EXPECT_FLOAT_EQ(a.camera.cy, 22.0f);

    // The draws follow one fixed order from std::mt19937, which the standard defines exactly.
    std::mt19937 gen(99);
    const float u0 = static_cast<float>(static_cast<uint32_t>(gen()) >> 8) * (1.0f / 16777216.0f);
    const float zExpected = ((2.0f * u0 - 1.0f) + 1.0f) * 1.5f + 3.0f;
    const gs::Camera& c = a.camera;
    const float* m = &a.splats.means[0];
    const float zc = c.R[6] * m[0] + c.R[7] * m[1] + c.R[8] * m[2] + c.t[2];
    EXPECT_NEAR(zc, zExpected, 1e-5f);

    for (uint64_t i = 0; i < 60; ++i) {
        for (int k = 0; k < 3; ++k) {
            const float sd = std::exp(a.splats.scales[3 * i + k]);
            EXPECT_GE(sd, 0.0499f);
            EXPECT_LT(sd, 0.2901f);
        }
        EXPECT_LE(std::abs(a.splats.opacity[i]), 1.5f);
    }
    const TestScene other = makeTestScene(60, 64, 48, 98);
    EXPECT_NE(other.splats.means, a.splats.means);
}

TEST(RendererReferenceTest, TestPoseIsARotation) {
    const std::array<float, 9> r = makeTestPose(0.995, 0.05, -0.08, 0.02);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            float dot = 0.0f;
            for (int k = 0; k < 3; ++k) dot += r[3 * i + k] * r[3 * j + k];
            EXPECT_NEAR(dot, i == j ? 1.0f : 0.0f, 1e-6f);
        }
    }
    const std::array<float, 9> identity = makeTestPose(2.0, 0.0, 0.0, 0.0);
    EXPECT_EQ(identity, (std::array<float, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
}

TEST(RendererReferenceTest, TargetImageStaysInRangeAndVaries) {
    const gs::RgbImage img = makeTargetImage(64, 48);
    ASSERT_EQ(img.pixels.size(), 64u * 48 * 3);
    EXPECT_EQ(*std::min_element(img.pixels.begin(), img.pixels.end()) >= 27, true);
    EXPECT_EQ(*std::max_element(img.pixels.begin(), img.pixels.end()) <= 227, true);
    EXPECT_EQ(img.pixels[0], 127);  // sin(0) everywhere at the origin
    auto at = [&img](int x, int y, int c) { return img.pixels[(y * 64 + x) * 3 + c]; };
    EXPECT_EQ(at(5, 0, 0), static_cast<int>(std::sin(0.13 * 5) * 100 + 127));
    EXPECT_EQ(at(0, 7, 2), static_cast<int>(std::sin(0.07 * 7) * 100 + 127));
    EXPECT_NE(at(3, 0, 0), at(0, 3, 0));
    EXPECT_NE(at(3, 2, 0), at(3, 2, 1));
}

// A Gaussian straight ahead of an identity camera.
gs::Splats oneSplat(float z, float logit) {
    gs::Splats s;
    s.resize(1);
    s.means[2] = z;
    for (int k = 0; k < 3; ++k) s.scales[k] = std::log(0.1f);
    s.quats[0] = 1.0f;
    s.opacity[0] = logit;
    s.shDc = {0.7f, -0.3f, -3.0f};
    for (float& v : s.shRest) v = 0.2f;
    return s;
}

gs::Camera smallCamera() {
    gs::Camera cam;
    cam.width = 20;
    cam.height = 10;
    cam.fx = cam.fy = 20.0f;
    cam.cx = 10.0f;
    cam.cy = 5.0f;
    return cam;
}

TEST(RendererReferenceTest, ProjectionValidityAndDegreeZeroColour) {
    const gs::Camera cam = smallCamera();
    EXPECT_FALSE(cpuProjectDouble(oneSplat(0.01f, 1.0f), cam, 0)[0].valid);  // at the near limit
    EXPECT_FALSE(cpuProjectFloat(oneSplat(0.01f, 1.0f), cam, 0)[0].valid);
    EXPECT_FALSE(cpuProjectDouble(oneSplat(-2.0f, 1.0f), cam, 0)[0].valid);
    gs::Splats aside = oneSplat(2.0f, 1.0f);
    aside.means[0] = 10.0f;  // wholly right of the image
    EXPECT_FALSE(cpuProjectDouble(aside, cam, 0)[0].valid);
    EXPECT_FALSE(cpuProjectFloat(aside, cam, 0)[0].valid);

    const gs::Splats s = oneSplat(2.0f, 1.0f);
    const ProjectedSplatD d = cpuProjectDouble(s, cam, 0)[0];
    ASSERT_TRUE(d.valid);
    EXPECT_DOUBLE_EQ(d.u, 10.0);
    EXPECT_DOUBLE_EQ(d.depth, 2.0);
    EXPECT_NEAR(d.alpha, 1.0 / (1.0 + std::exp(-1.0)), 1e-7);
    EXPECT_NEAR(d.color[0], 0.28209479177387814 * 0.7 + 0.5, 1e-7);
    EXPECT_NEAR(d.color[1], 0.28209479177387814 * -0.3 + 0.5, 1e-7);
    EXPECT_EQ(d.color[2], 0.0);  // clamped below at 0
    // Higher degrees change the colour once their bands are on.
    EXPECT_NE(cpuProjectDouble(s, cam, 3)[0].color[0], d.color[0]);
    const ProjectedSplat f = cpuProjectFloat(s, cam, 0)[0];
    EXPECT_NEAR(f.color[0], d.color[0], 1e-6);
    EXPECT_NEAR(f.conicA, d.conicA, 1e-5 * d.conicA);
}

// Every Gaussian for every pixel, the plain definition the binned renderer must reproduce.
std::vector<float> bruteForceRender(const gs::Splats& s, const gs::Camera& cam, int degree) {
    const std::vector<ProjectedSplat> proj = cpuProjectFloat(s, cam, degree);
    const std::vector<uint64_t> order = depthOrder(proj);
    std::vector<float> out(size_t{cam.width} * cam.height * 3, 0.0f);
    for (uint32_t y = 0; y < cam.height; ++y) {
        for (uint32_t x = 0; x < cam.width; ++x)
            cpuPlainPixelFloat(proj, order, x + 0.5f, y + 0.5f, &out[(size_t{y} * cam.width + x) * 3]);
    }
    return out;
}

TEST(RendererReferenceTest, BinnedFloatRendererEqualsTheBruteForceDefinition) {
    for (uint32_t seed : {1u, 2u}) {
        TestScene scene = makeTestScene(400, 70, 45, seed);
        // Some faint and some opaque Gaussians so that both cut-offs matter.
        for (uint64_t i = 0; i < scene.splats.count; i += 7) scene.splats.opacity[i] = -5.0f;
        for (uint64_t i = 3; i < scene.splats.count; i += 11) scene.splats.opacity[i] = 9.0f;
        EXPECT_EQ(cpuRenderFloat(scene, 3), bruteForceRender(scene.splats, scene.camera, 3)) << seed;
    }
}

TEST(RendererReferenceTest, UncoveredPixelsAndBackground) {
    const gs::Camera cam = smallCamera();
    const gs::Splats s = oneSplat(2.0f, 1.0f);
    const std::vector<float> image = cpuRenderFloat(s, cam, 0);
    EXPECT_EQ(image[0], 0.0f);  // corner: nothing covers it, no background
    EXPECT_GT(image[(5 * 20 + 10) * 3], 0.1f);

    // A target equal to the background at the corner gives no loss there; the loss of an empty scene is
    // the mean distance of the background from the target.
    gs::RgbImage target;
    target.width = 20;
    target.height = 10;
    target.pixels.assign(20 * 10 * 3, 51);  // 0.2
    const float bg[3] = {0.2f, 0.2f, 0.2f};
    gs::Splats none;
    CutoffLists lists;
    EXPECT_NEAR(cpuLossL1Double(none, cam, 0, target, bg, lists, true), std::abs(0.2 - 51.0 / 255.0), 1e-7);
    const float black[3] = {0.0f, 0.0f, 0.0f};
    EXPECT_NEAR(cpuLossL1Double(none, cam, 0, target, black, lists, true), 0.2, 1e-12);
    EXPECT_EQ(lists.size(), 200u);
}

TEST(RendererReferenceTest, ReplayKeepsTheRecordedContributors) {
    const gs::Camera cam = smallCamera();
    gs::Splats s = oneSplat(2.0f, 1.0f);
    const gs::RgbImage target = makeTargetImage(20, 10);
    const float bg[3] = {0.3f, 0.1f, 0.6f};
    CutoffLists lists;
    const double recorded = cpuLossL1Double(s, cam, 0, target, bg, lists, true);
    const size_t covered =
        std::count_if(lists.begin(), lists.end(), [](const auto& l) { return !l.empty(); });
    ASSERT_GT(covered, 0u);
    ASSERT_LT(covered, lists.size());
    // Replaying the unchanged scene gives the recorded loss.
    EXPECT_DOUBLE_EQ(cpuLossL1Double(s, cam, 0, target, bg, lists, false), recorded);

    // Made nearly transparent, the Gaussian would be skipped by a new record pass but still contributes to
    // the pixels it was recorded for; its alpha keeps the loss smooth in the opacity.
    s.opacity[0] = -7.0f;
    const double replayed = cpuLossL1Double(s, cam, 0, target, bg, lists, false);
    CutoffLists fresh;
    const double rerecorded = cpuLossL1Double(s, cam, 0, target, bg, fresh, true);
    EXPECT_NE(replayed, rerecorded);
    EXPECT_EQ(std::count_if(fresh.begin(), fresh.end(), [](const auto& l) { return !l.empty(); }), 0);

    // Moved away, the recorded pixels still see it with the exponent clamped at 0 at most.
    s.opacity[0] = 1.0f;
    s.means[0] = 0.5f;
    const double moved = cpuLossL1Double(s, cam, 0, target, bg, lists, false);
    EXPECT_TRUE(std::isfinite(moved));
    EXPECT_NE(moved, recorded);
}

TEST(RendererReferenceTest, ReferenceOrderings) {
    const std::vector<uint32_t> keys = {3, 1, 3, 2, 1};
    EXPECT_EQ(stableOrderByKey(keys), (std::vector<uint32_t>{1, 4, 3, 0, 2}));
    std::vector<ProjectedSplat> proj(4);
    const float depths[4] = {2.0f, 1.0f, 2.0f, 0.5f};
    for (int i = 0; i < 4; ++i) {
        proj[i].depth = depths[i];
        proj[i].valid = i != 3;
    }
    EXPECT_EQ(depthOrder(proj), (std::vector<uint64_t>{1, 0, 2}));
    const std::vector<uint64_t> byMagnitude = orderByMagnitude({0.1f, -3.0f, 2.0f, -0.5f});
    EXPECT_EQ(byMagnitude, (std::vector<uint64_t>{1, 2, 3, 0}));
}

}  // namespace
}  // namespace tesk
