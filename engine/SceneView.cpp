/*
 * A display-only GPU copy of a splat scene. The constructor clamps the SH degree to 0..3, uploads
 * the splats into a parameter store and builds one renderer and one command recorder. Each render
 * sizes the renderer's buffers for the camera, then projects, rasterises and converts to RGBA8 in
 * one recording. It waits for the GPU before handing back the renderer's pixel buffer.
 */
#include "engine/SceneView.h"

#include <algorithm>

#include "core/CommandRecorder.h"
#include "core/GpuBuffer.h"
#include "core/Renderer.h"

namespace tesk {

SceneView::SceneView(gs::VulkanContext& context, gs::KernelRegistry& kernels, const gs::Splats& splats)
    : shDegree_(std::clamp(splats.shDegree, 0, 3)) {
    // At least one slot is allocated, so an empty scene still gets buffers; render decides
    // emptiness by store_.count, not by the allocation.
    store_.allocate(context, std::max<uint64_t>(splats.count, 1), false);
    {
        // The transfer exists only for the upload and is destroyed before the renderer and
        // recorder are built.
        gs::Transfer transfer(context);
        store_.upload(transfer, splats, nullptr);
    }
    renderer_ = std::make_unique<gs::Renderer>(context, kernels, false);
    recorder_ = std::make_unique<gs::CommandRecorder>(context, kernels);
}

SceneView::~SceneView() = default;

const uint32_t* SceneView::render(const gs::Camera& camera) {
    const uint64_t pixels = static_cast<uint64_t>(camera.width) * camera.height;
    if (store_.count == 0) {
        // Nothing to project: the picture is the background.
        empty_.assign(pixels, 0xFF000000u);
        // The vector is reassigned on every empty render, so the pointer stays valid only until
        // the next render, as for the GPU path.
        return empty_.data();
    }
    // Tile counts round up, so a width one pixel past a multiple of kTileSize gets one extra,
    // partly filled tile column.
    const uint32_t tilesX = (camera.width + gs::kTileSize - 1) / gs::kTileSize;
    const uint32_t tilesY = (camera.height + gs::kTileSize - 1) / gs::kTileSize;
    renderer_->reserve(store_.count, pixels, tilesX, tilesY);
    const auto n = static_cast<uint32_t>(store_.count);
    const uint32_t pairs =
        renderer_->project(*recorder_, store_, n, camera, static_cast<uint32_t>(shDegree_));
    renderer_->rasterize(*recorder_, store_, n, camera, pairs, background_);
    renderer_->toRgba8(*recorder_, camera);
    // The pixels are read only after this wait, so the returned buffer holds this frame and not
    // the previous one.
    recorder_->submitAndWait();
    return renderer_->rgbaPixels();
}

}  // namespace tesk
