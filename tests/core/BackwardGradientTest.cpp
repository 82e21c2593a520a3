// Analytic gradients of the whole backward pass (rasterizer, projection, SH colour, activations) against
// central differences of the double-precision CPU renderer with frozen cut-off lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/Renderer.h"
#include "selftest/CpuReference.h"
#include "selftest/GradientRig.h"
#include "selftest/TestScenes.h"
#include "tests/support/GpuTestSupport.h"

namespace tesk {
namespace {

using test::gpuContext;
using test::gpuRegistry;

constexpr uint32_t kWidth = 64;
constexpr uint32_t kHeight = 48;
constexpr uint64_t kCount = 60;

// The CPU L1 loss as a smooth function of one parameter: the contributing Gaussians of every pixel are
// recorded once and replayed, so that no cut-off changes within the difference step.
class FrozenReference {
  public:
    FrozenReference(TestScene& scene, const gs::RgbImage& target, int shDegree, const float background[3])
        : scene_(scene), target_(target), shDegree_(shDegree), background_(background) {
        cpuLossL1Double(scene_.splats, scene_.camera, shDegree_, target_, background_, lists_, true);
    }

    double numeric(int group, size_t index, float step = 0.001f) {
        float& value = scene_.splats.group(group)[index];
        const float keep = value;
        value = keep + step;
        double plus =
            cpuLossL1Double(scene_.splats, scene_.camera, shDegree_, target_, background_, lists_, false);
        value = keep - step;
        double minus =
            cpuLossL1Double(scene_.splats, scene_.camera, shDegree_, target_, background_, lists_, false);
        value = keep;
        return (plus - minus) / double(2.0f * step);
    }

  private:
    TestScene& scene_;
    const gs::RgbImage& target_;
    int shDegree_;
    const float* background_;
    CutoffLists lists_;
};

struct GradientCase {
    int shDegree;
    float background[3];
    const char* label;
};

std::string caseName(const testing::TestParamInfo<GradientCase>& info) {
    return info.param.label;
}

class BackwardGradient : public testing::TestWithParam<GradientCase> {};

// Every group: the ten probes at ranks 0, 2, ... 18 of the largest analytic gradients; at least nine must lie
// within 2 % of the central difference. SH bands above the degree must get exactly zero gradient.
TEST_P(BackwardGradient, EveryGroupMatchesTheDoublePrecisionReference) {
    const GradientCase& param = GetParam();
    TestScene scene = makeTestScene(kCount, kWidth, kHeight, 99);
    gs::RgbImage target = makeTargetImage(kWidth, kHeight);
    GradientRig rig(gpuContext(), gpuRegistry(), kCount, kWidth, kHeight);
    auto grads = gpuGradients(rig, scene, target, param.shDegree, 0.0f, param.background);
    FrozenReference reference(scene, target, param.shDegree, param.background);

    const int activeBases = (param.shDegree + 1) * (param.shDegree + 1);
    for (uint64_t i = 0; i < kCount; ++i)
        for (int k = std::max(activeBases, 1); k < 16; ++k)
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(grads[5][i * 45 + (k - 1) * 3 + c], 0.0f) << "splat " << i << " coefficient " << k;

    for (int g = 0; g < gs::kGroupCount; ++g) {
        std::vector<uint64_t> order = orderByMagnitude(grads[g]);
        int within = 0;
        double worst = 0.0;
        std::string misses;
        for (int rank = 0; rank < 20; rank += 2) {
            const uint64_t index = order[rank];
            const double analytic = grads[g][index];
            const double numeric = reference.numeric(g, index);
            const double rel = std::abs(numeric - analytic) / std::max(std::abs(numeric), 1e-6);
            worst = std::max(worst, rel);
            if (rel < 0.02) {
                ++within;
            } else {
                char line[160];
                std::snprintf(line, sizeof(line), "  %s[%llu]: analytic %.6e numeric %.6e\n",
                              gs::kGroupNames[g], static_cast<unsigned long long>(index), analytic, numeric);
                misses += line;
            }
        }
        EXPECT_GE(within, 9) << gs::kGroupNames[g] << " worst " << worst * 100 << " %\n" << misses;
    }
}

INSTANTIATE_TEST_SUITE_P(ShDegreesAndBackgrounds, BackwardGradient,
                         testing::Values(GradientCase{0, {0.0f, 0.0f, 0.0f}, "sh0_black"},
                                         GradientCase{1, {0.2f, 0.5f, 0.8f}, "sh1_coloured"},
                                         GradientCase{2, {0.0f, 0.0f, 0.0f}, "sh2_black"},
                                         GradientCase{2, {0.2f, 0.5f, 0.8f}, "sh2_coloured"},
                                         GradientCase{3, {0.0f, 0.0f, 0.0f}, "sh3_black"}),
                         caseName);

// A camera-space point (x, y, z) as a world position of the test camera.
void placeAt(TestScene& scene, uint64_t i, float x, float y, float z) {
    const float* R = scene.camera.R;
    const float d[3] = {x - scene.camera.t[0], y - scene.camera.t[1], z - scene.camera.t[2]};
    for (int r = 0; r < 3; ++r)
        scene.splats.means[3 * i + r] = R[r] * d[0] + R[3 + r] * d[1] + R[6 + r] * d[2];
}

// Splats at the edges of the formulas: behind the camera, off-axis beyond the clamp of the Jacobian, with a
// colour channel clamped at 0, and opaque enough that alpha is clamped at 0.999 near its centre.
TEST(BackwardEdgeCases, ClampsAndInvalidSplatsFollowTheReference) {
    TestScene scene = makeTestScene(kCount, kWidth, kHeight, 99);
    gs::RgbImage target = makeTargetImage(kWidth, kHeight);
    const float background[3] = {0.2f, 0.5f, 0.8f};
    const int shDegree = 1;
    gs::Splats& s = scene.splats;

    placeAt(scene, 0, 0.1f, 0.0f, -1.0f);  // behind the camera: invalid
    // Off-axis: x / z = 0.85, beyond 1.3 x the half field of view (0.72), large enough to reach the image.
    placeAt(scene, 1, 0.85f * 2.5f, 0.1f, 2.5f);
    for (int k = 0; k < 3; ++k) s.scales[3 + k] = std::log(0.45f);
    s.opacity[1] = 2.0f;
    placeAt(scene, 2, -0.3f, 0.2f, 2.0f);  // red channel clamped at 0
    s.shDc[6] = -4.0f;
    s.shDc[7] = 0.6f;
    s.shDc[8] = 0.9f;
    placeAt(scene, 3, 0.2f, -0.3f, 2.2f);  // alpha clamped at 0.999 near the centre
    s.opacity[3] = 12.0f;
    for (int k = 0; k < 3; ++k) s.scales[9 + k] = std::log(0.12f);

    GradientRig rig(gpuContext(), gpuRegistry(), kCount, kWidth, kHeight);
    // The regularisers reach every splat, valid or not.
    const float lambdaO = 0.3f, lambdaS = 0.2f;
    rig.store.upload(rig.transfer, s, nullptr);
    rig.renderer.stageGroundTruth(target);
    uint32_t pairs = rig.renderer.project(rig.recorder, rig.store, kCount, scene.camera, shDegree);
    rig.renderer.rasterize(rig.recorder, rig.store, kCount, scene.camera, pairs, background);
    gs::LossWeights weights;
    weights.opacityRegularisation = lambdaO;
    weights.scaleRegularisation = lambdaS;
    rig.renderer.lossAndBackward(rig.recorder, rig.store, kCount, scene.camera, shDegree, weights, background,
                                 false);
    rig.recorder.submitAndWait();
    std::vector<int32_t> valid(kCount);
    rig.transfer.download(rig.renderer.buffer("valid"), valid.data(), kCount * 4);
    ASSERT_EQ(valid[0], 0);
    ASSERT_EQ(valid[1], 1);
    ASSERT_EQ(valid[3], 1);
    std::array<std::vector<float>, gs::kGroupCount> grads;
    for (int g = 0; g < gs::kGroupCount; ++g) {
        grads[g].resize(kCount * gs::kGroupFloats[g]);
        rig.transfer.download(rig.store.grads[g], grads[g].data(), grads[g].size() * 4);
    }

    // The invalid splat: only the regulariser terms s * lambdaS and o (1 - o) lambdaO.
    for (int g : {0, 2, 4, 5})
        for (int k = 0; k < gs::kGroupFloats[g]; ++k) EXPECT_EQ(grads[g][k], 0.0f);  // splat 0
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(grads[1][k], std::exp(s.scales[k]) * lambdaS, 1e-6);
    const float o = 1.0f / (1.0f + std::exp(-s.opacity[0]));
    EXPECT_NEAR(grads[3][0], o * (1.0f - o) * lambdaO, 1e-6);

    // The clamped red channel passes nothing to its coefficients; the others do.
    EXPECT_EQ(grads[4][6], 0.0f);
    for (int k = 1; k < 4; ++k) EXPECT_EQ(grads[5][2 * 45 + (k - 1) * 3], 0.0f);
    EXPECT_NE(grads[4][7], 0.0f);

    // Off-axis and opaque splats against the reference (without regularisers, which it does not know).
    for (int k = 0; k < 3; ++k) grads[1][3 + k] -= std::exp(s.scales[3 + k]) * lambdaS;
    for (int k = 0; k < 3; ++k) grads[1][9 + k] -= std::exp(s.scales[9 + k]) * lambdaS;
    for (uint64_t i : {1u, 3u}) {
        const float oi = 1.0f / (1.0f + std::exp(-s.opacity[i]));
        grads[3][i] -= oi * (1.0f - oi) * lambdaO;
    }
    FrozenReference reference(scene, target, shDegree, background);
    for (uint64_t i : {1u, 3u}) {
        for (int g = 0; g < 4; ++g) {
            float largest = 0.0f;
            for (float v : grads[g]) largest = std::max(largest, std::abs(v));
            for (int k = 0; k < gs::kGroupFloats[g]; ++k) {
                const size_t index = i * gs::kGroupFloats[g] + k;
                const double numeric = reference.numeric(g, index);
                EXPECT_NEAR(grads[g][index], numeric, 0.02 * std::abs(numeric) + 1e-3 * largest)
                    << "splat " << i << " " << gs::kGroupNames[g] << "[" << k << "]";
            }
        }
    }
}

}  // namespace
}  // namespace tesk
