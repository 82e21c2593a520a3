// End-to-end check of the training gradients: from a perturbed copy of a scene, Adam steps on the L1 + SSIM
// loss against the scene's own render must bring the loss down by a large factor. A wrong sign or a
// gradient written to the wrong splat passes a gradient check at one point but not this.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "core/CommandRecorder.h"
#include "core/Image.h"
#include "core/ParameterStore.h"
#include "core/Renderer.h"
#include "selftest/GradientRig.h"
#include "selftest/TestScenes.h"
#include "tests/support/GpuTestSupport.h"

namespace tesk {
namespace {

// Renders the scene's splats into an 8-bit picture. It uploads, projects, rasterises, converts to
// RGBA8 and waits. Red is taken from the low byte of each packed pixel, and alpha is dropped.
gs::RgbImage renderPicture(GradientRig& rig, const TestScene& scene, int shDegree,
                           const float background[3]) {
    const auto count = static_cast<uint32_t>(scene.splats.count);
    rig.store.upload(rig.transfer, scene.splats, nullptr);
    uint32_t pairs = rig.renderer.project(rig.recorder, rig.store, count, scene.camera, shDegree);
    rig.renderer.rasterize(rig.recorder, rig.store, count, scene.camera, pairs, background);
    rig.renderer.toRgba8(rig.recorder, scene.camera);
    rig.recorder.submitAndWait();
    gs::RgbImage picture;
    picture.width = int32_t(scene.camera.width);
    picture.height = int32_t(scene.camera.height);
    picture.pixels.resize(size_t(picture.width) * picture.height * 3);
    const uint32_t* rgba = rig.renderer.rgbaPixels();
    for (size_t p = 0; p < size_t(picture.width) * picture.height; ++p)
        for (int c = 0; c < 3; ++c) picture.pixels[3 * p + c] = uint8_t(rgba[p] >> (8 * c));
    return picture;
}

TEST(FitSmoke, AdamStepsRecoverAPerturbedScene) {
    const uint32_t width = 64, height = 48, count = 120;
    const int shDegree = 1;
    const float background[3] = {0.1f, 0.1f, 0.1f};
    // Seed 21 makes the scene fixed, so target and start are reproducible.
    TestScene scene = makeTestScene(count, width, height, 21);
    GradientRig rig(test::gpuContext(), test::gpuRegistry(), count, width, height);
    gs::RgbImage target = renderPicture(rig, scene, shDegree, background);

    // Each parameter group is perturbed with its own noise size. Opacity gets the largest (0.8),
    // so the scene starts visibly off.
    TestScene start = scene;
    std::mt19937 rng(3);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (float& v : start.splats.means) v += 0.04f * normal(rng);
    for (float& v : start.splats.scales) v += 0.25f * normal(rng);
    for (float& v : start.splats.quats) v += 0.15f * normal(rng);
    for (float& v : start.splats.opacity) v += 0.8f * normal(rng);
    for (float& v : start.splats.shDc) v += 0.5f * normal(rng);
    for (float& v : start.splats.shRest) v += 0.1f * normal(rng);
    rig.store.upload(rig.transfer, start.splats, nullptr);
    // The target is staged once, and every step's loss and backward pass compare against it.
    rig.renderer.stageGroundTruth(target);

    // One learning rate per parameter group, indexed as recordAdam takes them.
    const float rates[gs::kGroupCount] = {0.002f, 0.01f, 0.005f, 0.05f, 0.02f, 0.002f};
    gs::LossWeights weights;
    weights.ssimWeight = 0.2f;
    // 0.8 L1 + 0.2 (1 - SSIM), matching ssimWeight 0.2.
    auto loss = [&](const gs::LossStats& s) { return 0.8 * s.l1 + 0.2 * (1.0 - s.ssim); };
    const int steps = 200;
    double first = 0.0, last = 0.0;
    for (int step = 1; step <= steps; ++step) {
        // The loss is read back only on the first and last steps.
        const bool wantLoss = step == 1 || step == steps;
        uint32_t pairs = rig.renderer.project(rig.recorder, rig.store, count, scene.camera, shDegree);
        rig.renderer.rasterize(rig.recorder, rig.store, count, scene.camera, pairs, background);
        rig.renderer.lossAndBackward(rig.recorder, rig.store, count, scene.camera, shDegree, weights,
                                     background, wantLoss);
        for (int g = 0; g < gs::kGroupCount; ++g)
            rig.store.recordAdam(rig.recorder, g, rates[g], uint32_t(step));
        rig.recorder.submitAndWait();
        if (step == 1) first = loss(rig.renderer.readLoss(scene.camera));
        if (step == steps) last = loss(rig.renderer.readLoss(scene.camera));
    }
    std::printf("fit smoke: loss %.5f -> %.5f after %d steps\n", first, last, steps);
    // The start must be clearly off the target so that a tenfold drop shows real fitting.
    EXPECT_GT(first, 0.02);
    EXPECT_LT(last, first / 10.0);
}

}  // namespace
}  // namespace tesk
