// The backward passes of the Renderer: from the per-pixel loss gradient through the tile rasterizer, the
// projection with its SH colour, and the parameter activations to the six gradient groups of the store.
#include <string>

#include "core/Camera.h"
#include "core/CommandRecorder.h"
#include "core/KernelRegistry.h"
#include "core/ParameterStore.h"
#include "core/Renderer.h"

namespace tesk::gs {

namespace {

// The same four values that rasterize_forward receives.
struct RasterPush {
    uint32_t width;
    uint32_t height;
    uint32_t tileSize;
    uint32_t tilesX;
};

// Three 4-byte fields, 12 bytes in all; the regularisation weights come straight from LossWeights.
struct ActivationPush {
    uint32_t count;
    float opacityRegularisation;
    float scaleRegularisation;
};

}  // namespace

// An override set through setRasterizeBackwardKernel wins; otherwise the registry's choice is
// used.
std::string Renderer::rasterizeBackwardKernel() const {
    return backwardVariant_.empty() ? registry_->rasterizeBackwardVariant() : backwardVariant_;
}

// Runs the gradient chain in reverse order of the forward pass. rasterize_backward turns
// "grad_rgb" and "grad_alpha" into per-splat screen gradients, using the forward pass's
// transmittance, stop indices and tile order. preprocess_backward maps these to gradients of the
// means, quaternions and SH, plus "d_scales". activation_backward adds the regularisers and writes
// the scale and opacity gradients. This relies on the buffers left by the last project() and
// rasterize().
void Renderer::recordBackwardPasses(CommandRecorder& rec, ParameterStore& store, uint32_t count,
                                    const Camera& camera, uint32_t shDegree, const LossWeights& weights) {
    uint32_t tilesX = tilesAlong(camera.width);
    uint32_t tilesY = tilesAlong(camera.height);

    rec.section("rasterize_backward");
    // The rasterizer accumulates into these; only the drawn splats need clearing.
    rec.fill(buffer("d_uv"), 0, uint64_t(count) * 8, 0);
    rec.fill(buffer("d_conic"), 0, uint64_t(count) * 12, 0);
    rec.fill(buffer("d_opacity"), 0, uint64_t(count) * 4, 0);
    rec.fill(buffer("d_color"), 0, uint64_t(count) * 12, 0);

    RasterPush raster{camera.width, camera.height, kTileSize, tilesX};
    rec.dispatch(
        rasterizeBackwardKernel(),
        {buffer("uv"), buffer("conic"), buffer("opacity"), buffer("color"), tileSortedIds(),
         buffer("tile_offsets"), buffer("transmittance"), buffer("stop_index"), buffer("grad_rgb"),
         buffer("grad_alpha"), buffer("d_uv"), buffer("d_conic"), buffer("d_opacity"), buffer("d_color")},
        &raster, sizeof(raster), tilesX, tilesY, 1);

    rec.section("preprocess_backward");
    // Rebuilt from the same camera, count and degree as in project(), so the gradients follow the
    // same projection.
    CameraPushBlock cameraBlock = cameraPushBlock(camera, count, shDegree);
    rec.dispatch1D("preprocess_backward",
                   {store.params[kMeans], store.params[kQuats], buffer("scales"), store.params[kShDc],
                    store.params[kShRest], buffer("d_uv"), buffer("d_conic"), buffer("d_color"),
                    buffer("valid"), store.grads[kMeans], store.grads[kQuats], buffer("d_scales"),
                    store.grads[kShDc], store.grads[kShRest]},
                   &cameraBlock, sizeof(cameraBlock), count);

    ActivationPush activation{count, weights.opacityRegularisation, weights.scaleRegularisation};
    rec.dispatch1D("activation_backward",
                   {buffer("scales"), buffer("opacity"), buffer("d_scales"), buffer("d_opacity"),
                    store.grads[kScales], store.grads[kOpacity]},
                   &activation, sizeof(activation), count);
}

}  // namespace tesk::gs
