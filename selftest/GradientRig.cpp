/*
 * Holds the GPU objects for one scene size and runs the passes that the gradient checks compare
 * against. Both helpers upload the splats, stage the target, project and rasterize. gpuGradients
 * then runs the loss and backward passes and downloads each parameter group's gradients;
 * gpuLossStats runs only the forward loss and reads its statistics.
 */
#include "selftest/GradientRig.h"

namespace tesk {

GradientRig::GradientRig(gs::VulkanContext& context_, gs::KernelRegistry& registry_, uint64_t count,
                         uint32_t width, uint32_t height)
    : context(&context_),
      registry(&registry_),
      renderer(context_, registry_, true),
      recorder(context_, registry_),
      transfer(context_) {
    store.allocate(context_, count, true);
    // Reserved for count Gaussians and width × height pixels. Tile counts round up with kTileSize,
    // so a partial tile at the right or bottom edge is counted.
    renderer.reserve(count, uint64_t(width) * height, (width + gs::kTileSize - 1) / gs::kTileSize,
                     (height + gs::kTileSize - 1) / gs::kTileSize);
}

std::array<std::vector<float>, gs::kGroupCount> gpuGradients(GradientRig& rig, const TestScene& scene,
                                                             const gs::RgbImage& target, int shDegree,
                                                             float ssimWeight, const float background[3]) {
    const auto count = static_cast<uint32_t>(scene.splats.count);
    rig.store.upload(rig.transfer, scene.splats, nullptr);
    rig.renderer.stageGroundTruth(target);
    // The returned pair count sizes the rasterization that follows.
    uint32_t pairs = rig.renderer.project(rig.recorder, rig.store, count, scene.camera, uint32_t(shDegree));
    rig.renderer.rasterize(rig.recorder, rig.store, count, scene.camera, pairs, background);
    gs::LossWeights weights;
    weights.ssimWeight = ssimWeight;
    rig.renderer.lossAndBackward(rig.recorder, rig.store, count, scene.camera, uint32_t(shDegree), weights,
                                 background, false);
    rig.recorder.submitAndWait();

    std::array<std::vector<float>, gs::kGroupCount> grads;
    for (int g = 0; g < gs::kGroupCount; ++g) {
        // Each group's buffer is read from offset 0 as count × kGroupFloats[g] floats, after the
        // submitted passes have been waited on.
        grads[g].assign(size_t(count) * gs::kGroupFloats[g], 0.0f);
        rig.transfer.download(rig.store.grads[g], grads[g].data(), grads[g].size() * sizeof(float), 0);
    }
    return grads;
}

gs::LossStats gpuLossStats(GradientRig& rig, const TestScene& scene, const gs::RgbImage& target, int shDegree,
                           const float background[3]) {
    const auto count = static_cast<uint32_t>(scene.splats.count);
    rig.store.upload(rig.transfer, scene.splats, nullptr);
    rig.renderer.stageGroundTruth(target);
    uint32_t pairs = rig.renderer.project(rig.recorder, rig.store, count, scene.camera, uint32_t(shDegree));
    rig.renderer.rasterize(rig.recorder, rig.store, count, scene.camera, pairs, background);
    rig.renderer.lossForward(rig.recorder, scene.camera);
    rig.recorder.submitAndWait();
    return rig.renderer.readLoss(scene.camera);
}

}  // namespace tesk
