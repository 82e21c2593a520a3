#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/GpuBuffer.h"
#include "core/RadixSorter.h"
#include "core/Scanner.h"

namespace tesk::gs {

class VulkanContext;
class KernelRegistry;
class CommandRecorder;
class ParameterStore;
struct Camera;

// Pixel size of a rasterizer tile.
constexpr uint32_t kTileSize = 16;

// Tiles that cover `pixels` along one image axis; the sum is taken in 64 bits so that no width wraps.
constexpr uint32_t tilesAlong(uint32_t pixels) {
    return static_cast<uint32_t>((uint64_t{pixels} + kTileSize - 1) / kTileSize);
}

// Camera constants of the projection.
constexpr float kNearPlane = 0.01f;
constexpr float kFarPlane = 10000.0f;
constexpr float kDilation = 0.3f;

// Camera push block shared by preprocess_forward and preprocess_backward (112 bytes).
struct CameraPushBlock {
    float rows[3][4];     // R row k and t[k]
    float intrinsics[4];  // fx, fy, cx, cy
    float limits[4];      // near, far, dilation, maximum screen radius 2 x max(width, height)
    float centre[4];      // camera centre -R^T t, 0
    uint32_t info[4];     // splat count, width, height, SH degree clamped to 0..3
};
static_assert(sizeof(CameraPushBlock) == 112);

CameraPushBlock cameraPushBlock(const Camera& camera, uint32_t count, uint32_t shDegree);

// ---- Loss and backward types (maintained with core/RendererLoss.cpp, core/RendererBackward.cpp) ----

struct RgbImage;
struct DeviceInfo;

// Weights of one training step's loss (1 - w) * L1 + w * (1 - SSIM) and of the two regularisers, which only
// contribute gradients: opacityRegularisation * sum of opacities, scaleRegularisation * sum of axis lengths.
struct LossWeights {
    float ssimWeight = 0.0f;
    float opacityRegularisation = 0.0f;
    float scaleRegularisation = 0.0f;
};

// Loss statistics over the 3 x width x height colour values of the last forward loss.
struct LossStats {
    double l1 = 0.0;    // mean |r - g|, r the rendered value (background included, unclamped)
    double mse = 0.0;   // mean (clamp(r, 0, 1) - g)^2
    double ssim = 0.0;  // mean SSIM
};

// -10 log10(max(mse, 1e-10)).
double psnrFromStats(const LossStats& stats);

// Bytes per pixel of the largest buffer the loss binds (an SSIM stack of 15 planes of floats).
constexpr uint64_t kSsimStackBytesPerPixel = 15 * sizeof(float);

// The largest pixel count a training image may have on this device: every SSIM plane stack must fit in one
// storage-buffer binding.
uint64_t maxTrainingPixels(const DeviceInfo& info);

// Throws std::runtime_error, naming the largest size the device can take at this aspect ratio, when a
// training image of width x height pixels is above maxTrainingPixels.
void checkTrainingImageSize(const DeviceInfo& info, uint64_t width, uint64_t height);

// ---- end of loss and backward types ----

// Tile-based rasterizer of 16 x 16-pixel tiles. project() activates, projects, depth-sorts and counts the
// tile/splat pairs (one submit and a 4-byte read-back); rasterize() bins, tile-sorts, composites front to
// back and adds the background; toRgba8() packs the result for display. A training renderer also owns the
// buffers of the loss and backward passes. Belongs to one thread at a time.
//
// Named buffers (Device kind unless noted), created by reserve():
//   per Gaussian (capacity G): "scales" f32x3, "opacity" f32, "uv" f32x2, "conic" f32x3 (A, B, C),
//     "depth" f32, "rxy" f32x2, "valid" i32, "color" f32x3, "counts" u32 (G + 3 entries: tile counts scanned
//     into pair offsets; entry count holds the pair total, count+1 and count+2 its 64-bit check),
//     "depth_keys", "depth_vals", "depth_keys_tmp", "depth_vals_tmp" u32;
//     training only: "d_uv" f32x2, "d_conic" f32x3, "d_opacity" f32, "d_color" f32x3, "d_scales" f32x3.
//   per tile: "tile_offsets" i32 (tiles + 1).
//   per pair (capacity P): "tile_keys", "gauss_ids", "tile_keys_tmp", "gauss_ids_tmp" u32.
//   per pixel (capacity W, row-major): "rgb" f32x3, "alpha" f32, "transmittance" f32, "stop_index" i32,
//     "rgba" u32, "rgba_readback" u32 (Readback), "gt_bytes" u8x3 + 16, "gt_staging" u8x3 + 16 (Upload),
//     "gt" f32x3, "ssim_map" f32x3, "ssim_stack_a", "ssim_stack_b" f32x15, "partials" f32x3 per group of
//     ((W + 85) x 3) >> 8 groups, "partials_readback" (Readback, same size);
//     training only: "grad_rgb" f32x3, "grad_alpha" f32, "d_ssim" f32x3, "ssim_stack_c" f32x15.
//   "total": 16 bytes, Readback, made by the constructor.
class Renderer {
  public:
    Renderer(VulkanContext& context, KernelRegistry& registry, bool training);
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    // Grows the buffers (contents are not kept); never shrinks.
    void reserve(uint64_t gaussians, uint64_t pixels, uint32_t tilesX, uint32_t tilesY);

    // Grows the pair buffers to at least `pairs` entries plus headroom. Throws std::runtime_error when the
    // pairs cannot be sorted with 32-bit indices.
    void reserveTilePairs(uint64_t pairs);

    // Records and submits projection, depth sort and pair counting for the first `count` splats of the
    // store; returns the number of tile/splat pairs. Throws std::logic_error beyond the reservation and
    // std::runtime_error when the view needs more pairs than 32-bit indices can address.
    uint32_t project(CommandRecorder& rec, const ParameterStore& store, uint32_t count, const Camera& camera,
                     uint32_t shDegree);

    // Records binning, tile sort, tile ranges, compositing and the background; nothing is submitted.
    // `pairs` must be what project() returned for the same splats and camera.
    void rasterize(CommandRecorder& rec, const ParameterStore& store, uint32_t count, const Camera& camera,
                   uint32_t pairs, const float background[3]);

    // Records the RGBA8 conversion and its copy to "rgba_readback"; nothing is submitted.
    void toRgba8(CommandRecorder& rec, const Camera& camera);

    // width x height packed pixels (R in the lowest byte), valid after the caller's submit and wait.
    const uint32_t* rgbaPixels() const;

    // Downloads width x height x 3 floats of "rgb" (row-major, three per pixel).
    std::vector<float> readImage(Transfer& transfer, const Camera& camera);

    bool training() const { return training_; }
    uint64_t gaussianCapacity() const { return gaussianCapacity_; }
    uint64_t pixelCapacity() const { return pixelCapacity_; }
    uint64_t tileCapacity() const { return tileCapacity_; }
    uint64_t pairCapacity() const { return pairCapacity_; }

    // A named buffer (see above); throws std::logic_error when it does not exist.
    GpuBuffer& buffer(std::string_view name);
    const GpuBuffer& buffer(std::string_view name) const;
    bool hasBuffer(std::string_view name) const;

    // Where the last project() left the depth-sorted splat indices ("depth_vals" or "depth_vals_tmp").
    GpuBuffer& depthSortedIndices();
    // Where the last rasterize() left the tile-sorted keys and splat indices.
    GpuBuffer& tileSortedKeys();
    GpuBuffer& tileSortedIds();

    Transfer& transfer() { return transfer_; }

    // ---- Loss and backward passes (core/RendererLoss.cpp, core/RendererBackward.cpp) ----

    // Copies the picture's bytes into "gt_staging"; nothing is recorded. Throws std::logic_error "ground
    // truth larger than the reserved pixels" beyond the pixel reservation, and std::runtime_error when the
    // picture is too large for the device's storage-buffer range (the message names the largest size).
    // The loss passes refuse a camera whose size differs from the staged picture's.
    void stageGroundTruth(const RgbImage& picture);

    // Records the forward loss (ground truth to floats, SSIM, per-workgroup sums and their read-back copy)
    // for the last rasterize() with this camera. Nothing is submitted.
    void lossForward(CommandRecorder& rec, const Camera& camera);

    // Records the loss gradient and every backward pass for the last project() and rasterize() of the same
    // splats, camera and background; writes the store's six gradient buffers for the first `count` splats.
    // With wantLoss also records the statistics for readLoss(). Nothing is submitted. Throws
    // std::logic_error "lossAndBackward on a render-only Renderer" before recording anything.
    void lossAndBackward(CommandRecorder& rec, ParameterStore& store, uint32_t count, const Camera& camera,
                         uint32_t shDegree, const LossWeights& weights, const float background[3],
                         bool wantLoss);

    // Sums "partials_readback" in double precision; valid after the submit that followed the forward loss.
    LossStats readLoss(const Camera& camera) const;

    // The rasterize_backward variant lossAndBackward dispatches: the registry's choice for the device
    // unless one was set (tests compare the variants on one device). Empty restores the device's choice.
    std::string rasterizeBackwardKernel() const;
    void setRasterizeBackwardKernel(const std::string& variant) { backwardVariant_ = variant; }

private:
    // Throws unless the camera has the staged picture's size and fits the device.
    void checkLossCamera(const Camera& camera) const;
    // Ground truth to "gt" and the forward SSIM blur into "ssim_stack_b".
    void recordGroundTruthFloats(CommandRecorder& rec, const Camera& camera);
    void recordSsimBlur(CommandRecorder& rec, const Camera& camera);
    void recordSsimMapAndPartials(CommandRecorder& rec, const Camera& camera);
    void recordBackwardPasses(CommandRecorder& rec, ParameterStore& store, uint32_t count,
                              const Camera& camera, uint32_t shDegree, const LossWeights& weights);

    int32_t gtWidth_ = 0;  // size of the last staged ground truth
    int32_t gtHeight_ = 0;
    std::string backwardVariant_;  // empty: the registry's choice

public:
    // ---- end of loss and backward passes ----

  private:
    // Creates `name` anew at `bytes` when it is missing or smaller; keeps it otherwise.
    void ensureBuffer(const char* name, uint64_t bytes, BufferKind kind = BufferKind::Device);
    GpuBuffer& buf(std::string_view name) { return buffer(name); }

    VulkanContext* context_;
    KernelRegistry* registry_;
    Transfer transfer_;
    bool training_;
    RadixSorter sorter_;
    Scanner scanner_;

    uint64_t gaussianCapacity_ = 0;
    uint64_t pixelCapacity_ = 0;
    uint64_t tileCapacity_ = 0;  // entries of "tile_offsets" (tiles + 1)
    uint64_t pairCapacity_ = 0;

    bool depthSortedInTemp_ = false;  // depth-sorted indices in "depth_vals_tmp"
    bool tileSortedInTemp_ = false;   // tile-sorted pairs in "tile_keys_tmp"/"gauss_ids_tmp"

    uint64_t gtBytes_ = 0;  // byte count of the last staged ground truth

    std::map<std::string, GpuBuffer, std::less<>> buffers_;
};

}  // namespace tesk::gs
