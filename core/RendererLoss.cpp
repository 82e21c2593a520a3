// The photometric loss of the Renderer: ground-truth staging, the L1 + SSIM loss on the GPU, its statistics
// for the host and its per-pixel gradient, which RendererBackward.cpp carries back to the parameters.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/Camera.h"
#include "core/CommandRecorder.h"
#include "core/Image.h"
#include "core/ParameterStore.h"
#include "core/Renderer.h"
#include "core/VulkanContext.h"

namespace tesk::gs {

namespace {

// The smallest storage-buffer range Vulkan guarantees, for a device that reports none.
constexpr uint64_t kGuaranteedStorageRange = 1ull << 27;

// Push constants for kernels that need only the image size.
struct SizePush {
    uint32_t width;
    uint32_t height;
};

// Push constants of ssim_blur15. The same kernel runs the forward vertical pass and both
// transposed backward passes, chosen by direction, planes and mapStep.
struct BlurPush {
    uint32_t width;
    uint32_t height;
    uint32_t direction;  // 0 horizontal, otherwise vertical
    uint32_t planes;
    uint32_t mapStep;  // plane of z: (z / 3) * mapStep + z % 3; 3 blurs planes 0 ... planes - 1
};

// Push constants of ssim_tail_backward: the pixel count and the factor the SSIM gradient is scaled
// by.
struct TailBackwardPush {
    uint32_t pixels;
    float scale;
};

// Push constants of loss_grad; hasBackground is 1 when any background channel is non-zero.
struct LossGradPush {
    uint32_t pixels;
    float l1Scale;
    float background[3];
    uint32_t hasBackground;
};
// Fixes the record at 24 bytes (three 4-byte scalars and a 12-byte array, no padding), the size
// passed to dispatch1D.
static_assert(sizeof(LossGradPush) == 24);

constexpr uint32_t kStackPlanes = 15;
// The gradient reaches the rendered value through its own maps only (mu_x, x*x, x*y: planes 0-2, 6-8 and
// 12-14); the backward blurs skip the ground truth's.
constexpr uint32_t kRenderedPlanes = 9;
// Worked example of mapStep: with kRenderedMaps (6) and 9 planes, z = 0 ... 8 maps to planes 0, 1,
// 2, 6, 7, 8, 12, 13, 14. With kAllMaps (3), every z maps to itself, so all 15 planes are blurred.
constexpr uint32_t kAllMaps = 3, kRenderedMaps = 6;
constexpr uint32_t kBlurHorizontal = 0;
constexpr uint32_t kBlurVertical = 1;

// Widens to 64 bits before multiplying, so the product cannot overflow 32-bit arithmetic.
uint64_t pixelCount(const Camera& camera) {
    return static_cast<uint64_t>(camera.width) * camera.height;
}

// Workgroups of loss_partials over 3W values: ceil(3W / 256).
uint64_t partialGroups(uint64_t pixels) {
    // (W + 85) * 3 equals 3W + 255, so the shift is an exact ceiling division. For example, W =
    // 100 gives 555 >> 8 = 2 groups, and ceil(300 / 256) = 2.
    return ((pixels + 85) * 3) >> 8;
}

// An SSIM stack bound to exactly the planes of this image, so that a larger reservation never exceeds the
// device's storage-buffer range.
BufferBinding stackBinding(GpuBuffer& stack, const Camera& camera) {
    // If the stack was reserved for a larger image, only the bytes this camera's pixels need are
    // bound.
    uint64_t bytes = pixelCount(camera) * kSsimStackBytesPerPixel;
    return BufferBinding(stack, 0, std::min<uint64_t>(stack.size(), bytes));
}

}  // namespace

// The MSE floor of 1e-10 turns a perfect match into 100 dB instead of taking log10 of zero.
double psnrFromStats(const LossStats& stats) {
    return -10.0 * std::log10(std::max(stats.mse, 1e-10));
}

// Counts the pixels whose whole SSIM stack fits in one storage-buffer binding; a device reporting
// a range of 0 falls back to the 2^27-byte guarantee.
uint64_t maxTrainingPixels(const DeviceInfo& info) {
    uint64_t range = info.maxStorageBufferRange != 0 ? info.maxStorageBufferRange : kGuaranteedStorageRange;
    return range / kSsimStackBytesPerPixel;
}

void checkTrainingImageSize(const DeviceInfo& info, uint64_t width, uint64_t height) {
    uint64_t limit = maxTrainingPixels(info);
    // Returns quietly when the image fits; otherwise throws std::runtime_error naming the largest
    // size of the same aspect ratio.
    if (width * height <= limit) return;
    // The largest size of the same aspect ratio that fits.
    uint64_t w = 0, h = 0;
    fitWithinPixels(width, height, limit, w, h);
    char text[400];
    std::snprintf(
        text, sizeof(text),
        "Training images of %llu x %llu pixels are too large for this GPU: it can train on at most %llu "
        "pixels per image (%llu x %llu at this aspect ratio). Lower the training resolution.",
        static_cast<unsigned long long>(width), static_cast<unsigned long long>(height),
        static_cast<unsigned long long>(limit), static_cast<unsigned long long>(w),
        static_cast<unsigned long long>(h));
    throw std::runtime_error(text);
}

// Negative picture dimensions count as 0. Every check runs before the memcpy, so a rejected
// picture leaves the staging buffer and gtWidth_, gtHeight_ and gtBytes_ as they were.
void Renderer::stageGroundTruth(const RgbImage& picture) {
    uint64_t width = static_cast<uint64_t>(std::max(picture.width, 0));
    uint64_t height = static_cast<uint64_t>(std::max(picture.height, 0));
    uint64_t bytes = width * height * 3;
    if (picture.pixels.size() < bytes)
        throw std::logic_error("ground truth picture holds fewer bytes than its size");
    // The 16 spare bytes cover the later device copy, which rounds gtBytes_ up to a multiple of 4
    // (at most 3 extra bytes).
    if (!hasBuffer("gt_staging") || bytes + 16 > buffer("gt_staging").size())
        throw std::logic_error("ground truth larger than the reserved pixels");
    checkTrainingImageSize(context_->info(), width, height);
    GpuBuffer& staging = buffer("gt_staging");
    if (bytes > 0) std::memcpy(staging.mapped(), picture.pixels.data(), bytes);
    gtBytes_ = bytes;
    gtWidth_ = static_cast<int32_t>(width);
    gtHeight_ = static_cast<int32_t>(height);
}

// Runs three checks in order: the renderer's reserved pixelCapacity_, the device's storage-range
// limit, and a match with the staged picture's size.
void Renderer::checkLossCamera(const Camera& camera) const {
    if (pixelCount(camera) > pixelCapacity_) throw std::logic_error("Renderer: image too large");
    checkTrainingImageSize(context_->info(), camera.width, camera.height);
    // A picture of another size would be read with the wrong row length: a silently wrong loss.
    if (static_cast<int64_t>(camera.width) != gtWidth_ || static_cast<int64_t>(camera.height) != gtHeight_) {
        char text[200];
        std::snprintf(text, sizeof(text), "The training picture is %d x %d pixels but its camera is %u x %u.",
                      gtWidth_, gtHeight_, camera.width, camera.height);
        throw std::runtime_error(text);
    }
}

// Copies the staged bytes to the device, then u8_to_f32 expands them to 3W floats in gt. It sizes
// the work by the camera, which checkLossCamera has tied to the staged picture.
void Renderer::recordGroundTruthFloats(CommandRecorder& rec, const Camera& camera) {
    uint64_t values = pixelCount(camera) * 3;
    // The copy size is rounded up to a multiple of 4 bytes: a 5 x 5 picture has 75 bytes and
    // copies 76.
    rec.copy(buffer("gt_staging"), buffer("gt_bytes"), (gtBytes_ + 3) & ~uint64_t(3));
    uint32_t n = static_cast<uint32_t>(values);
    rec.dispatch1D("u8_to_f32", {buffer("gt_bytes"), buffer("gt")}, &n, sizeof(n), values);
}

// ssim_stack_blur_h reads rgb and gt and writes horizontally blurred planes into stack a. The
// vertical pass then blurs all 15 planes from a into b, the stack that the forward and backward
// SSIM tails read.
void Renderer::recordSsimBlur(CommandRecorder& rec, const Camera& camera) {
    uint32_t tilesX = tilesAlong(camera.width), tilesY = tilesAlong(camera.height);
    SizePush size{camera.width, camera.height};
    rec.dispatch("ssim_stack_blur_h",
                 {buffer("rgb"), buffer("gt"), stackBinding(buffer("ssim_stack_a"), camera)}, &size,
                 sizeof(size), tilesX, tilesY, 3);
    BlurPush vertical{camera.width, camera.height, kBlurVertical, kStackPlanes, kAllMaps};
    rec.dispatch("ssim_blur15",
                 {stackBinding(buffer("ssim_stack_a"), camera), stackBinding(buffer("ssim_stack_b"), camera)},
                 &vertical, sizeof(vertical), tilesX, tilesY, kStackPlanes);
}

// ssim_tail_forward turns stack b into a per-value SSIM map. loss_partials then reduces L1,
// squared error and SSIM per group, three floats (12 bytes) each, which is exactly what the copy
// moves to the readback that readLoss sums.
void Renderer::recordSsimMapAndPartials(CommandRecorder& rec, const Camera& camera) {
    uint64_t pixels = pixelCount(camera);
    uint32_t w = static_cast<uint32_t>(pixels);
    rec.dispatch1D("ssim_tail_forward", {stackBinding(buffer("ssim_stack_b"), camera), buffer("ssim_map")},
                   &w, sizeof(w), pixels * 3);
    uint32_t n = static_cast<uint32_t>(pixels * 3);
    rec.dispatch1D("loss_partials", {buffer("rgb"), buffer("gt"), buffer("ssim_map"), buffer("partials")}, &n,
                   sizeof(n), pixels * 3);
    rec.copy(buffer("partials"), buffer("partials_readback"), partialGroups(pixels) * 12);
}

// Records only the loss statistics, with no gradients; readLoss turns the copied partials into
// LossStats.
void Renderer::lossForward(CommandRecorder& rec, const Camera& camera) {
    checkLossCamera(camera);
    // The checks run before this early return, so an empty camera with a mismatched picture still
    // throws.
    if (pixelCount(camera) == 0) return;
    rec.section("loss_ssim");
    recordGroundTruthFloats(rec, camera);
    recordSsimBlur(rec, camera);
    recordSsimMapAndPartials(rec, camera);
}

// Records the loss, the per-pixel gradient and then the parameter backward passes in one batch. It
// needs a training Renderer, a store with gradients and a picture staged at the camera's size.
void Renderer::lossAndBackward(CommandRecorder& rec, ParameterStore& store, uint32_t count,
                               const Camera& camera, uint32_t shDegree, const LossWeights& weights,
                               const float background[3], bool wantLoss) {
    if (!training_) throw std::logic_error("lossAndBackward on a render-only Renderer");
    if (!store.training) throw std::logic_error("lossAndBackward needs a parameter store with gradients");
    checkLossCamera(camera);
    uint64_t pixels = pixelCount(camera);
    if (pixels == 0) return;
    uint32_t tilesX = tilesAlong(camera.width), tilesY = tilesAlong(camera.height);
    float w = weights.ssimWeight;
    bool withSsim = w > 0.0f;  // NaN counts as not greater
    // values is 3W, the count the losses average over; both gradient scales divide by it.
    float values = static_cast<float>(3 * pixels);

    rec.section("loss_ssim");
    // 1. Ground truth as floats and, when needed, the blurred SSIM stack (and the statistics when asked).
    if (wantLoss) {
        recordGroundTruthFloats(rec, camera);
        recordSsimBlur(rec, camera);
        recordSsimMapAndPartials(rec, camera);
    } else {
        recordGroundTruthFloats(rec, camera);
        if (withSsim) recordSsimBlur(rec, camera);
    }

    // 2. The SSIM gradient per rendered value: through the SSIM formula, then the transposed blur (vertical
    //    first, then horizontal), then the products x*x and x*y.
    if (withSsim) {
        // The scale is -w / 3W: for w = 0.2 on a 100 x 100 image, -0.2 / 30000, about -6.7e-6. It
        // reads stack b and writes stack c.
        TailBackwardPush tail{static_cast<uint32_t>(pixels), -w / values};
        rec.dispatch1D(
            "ssim_tail_backward",
            {stackBinding(buffer("ssim_stack_b"), camera), stackBinding(buffer("ssim_stack_c"), camera)},
            &tail, sizeof(tail), pixels * 3);
        // The transposed blur runs vertical before horizontal, the reverse of the forward order,
        // and covers only the 9 rendered planes through mapStep 6. Stack a's forward contents were
        // already consumed by the forward vertical pass, so it serves as scratch here.
        BlurPush vertical{camera.width, camera.height, kBlurVertical, kRenderedPlanes, kRenderedMaps};
        rec.dispatch(
            "ssim_blur15",
            {stackBinding(buffer("ssim_stack_c"), camera), stackBinding(buffer("ssim_stack_a"), camera)},
            &vertical, sizeof(vertical), tilesX, tilesY, kRenderedPlanes);
        BlurPush horizontal{camera.width, camera.height, kBlurHorizontal, kRenderedPlanes, kRenderedMaps};
        rec.dispatch(
            "ssim_blur15",
            {stackBinding(buffer("ssim_stack_a"), camera), stackBinding(buffer("ssim_stack_c"), camera)},
            &horizontal, sizeof(horizontal), tilesX, tilesY, kRenderedPlanes);
        SizePush size{camera.width, camera.height};
        // Combines the blurred gradients in stack c with rgb and gt into d_ssim, three floats per
        // pixel.
        rec.dispatch(
            "ssim_chain_backward",
            {buffer("rgb"), buffer("gt"), stackBinding(buffer("ssim_stack_c"), camera), buffer("d_ssim")},
            &size, sizeof(size), tilesX, tilesY, 3);
    } else {
        // Zeroing 12 bytes per pixel lets loss_grad read d_ssim unconditionally when SSIM carries
        // no weight.
        rec.fill(buffer("d_ssim"), 0, pixels * 12, 0);
    }

    // 3. Per-pixel gradients of colour and accumulated alpha.
    LossGradPush grad{};
    grad.pixels = static_cast<uint32_t>(pixels);
    // The L1 share is (1 - w) / 3W; with w = 0 on a 100 x 100 image it is 1 / 30000.
    grad.l1Scale = (1.0f - w) / values;
    // A black background sets hasBackground to 0; any non-zero channel sets it to 1.
    bool hasBackground = !(background[0] == 0.0f && background[1] == 0.0f && background[2] == 0.0f);
    for (int c = 0; c < 3; ++c) grad.background[c] = background[c];
    grad.hasBackground = hasBackground ? 1u : 0u;
    // Runs one invocation per pixel, not per value, writing grad_rgb and grad_alpha for
    // recordBackwardPasses.
    rec.dispatch1D("loss_grad",
                   {buffer("rgb"), buffer("gt"), buffer("d_ssim"), buffer("alpha"), buffer("grad_rgb"),
                    buffer("grad_alpha")},
                   &grad, sizeof(grad), pixels);

    // 4. Rasterizer, projection and activations backward.
    recordBackwardPasses(rec, store, count, camera, shDegree, weights);
}

// Sums the per-group partials in double, then divides each sum by 3W. An empty camera returns
// default-constructed stats without touching the readback.
LossStats Renderer::readLoss(const Camera& camera) const {
    LossStats stats;
    uint64_t pixels = pixelCount(camera);
    if (pixels == 0) return stats;
    uint64_t groups = partialGroups(pixels);
    const GpuBuffer& readback = buffer("partials_readback");
    // Stops a camera larger than the reservation from reading past the mapped readback.
    if (groups * 12 > readback.size()) throw std::logic_error("Renderer: image too large");
    const float* partials = static_cast<const float*>(readback.mapped());
    double l1 = 0.0, mse = 0.0, ssim = 0.0;
    for (uint64_t g = 0; g < groups; ++g) {
        l1 += partials[3 * g];
        mse += partials[3 * g + 1];
        ssim += partials[3 * g + 2];
    }
    double values = static_cast<double>(3 * pixels);
    stats.l1 = l1 / values;
    stats.mse = mse / values;
    stats.ssim = ssim / values;
    return stats;
}

}  // namespace tesk::gs
