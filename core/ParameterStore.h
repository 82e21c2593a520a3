#pragma once
#include <array>
#include <cstdint>

#include "core/GpuBuffer.h"
#include "core/Splats.h"

namespace tesk::gs {

class VulkanContext;
class Transfer;
class CommandRecorder;

// Push block of the `adam` kernel (28 bytes).
struct AdamPush {
    uint32_t count;  // floats to update: live splats x floats per splat of the group
    float lr;
    float beta1;
    float beta2;
    float eps;
    float bias1;      // 1 - beta1^t
    float sqrtBias2;  // sqrt(1 - beta2^t)
};
static_assert(sizeof(AdamPush) == 28);

// Push block of the `grad_stats` kernel (16 bytes).
struct GradStatsPush {
    uint32_t count;  // live splats
    uint32_t mode;   // kGradStatsMcmc or kGradStatsVanilla
    float halfWidth;
    float halfHeight;
};
static_assert(sizeof(GradStatsPush) == 16);

// Push block of the `add_noise` kernel (20 bytes).
struct AddNoisePush {
    uint32_t count;  // live splats
    uint32_t step;
    uint32_t seedLow;
    uint32_t seedHigh;
    float noiseScale;
};
static_assert(sizeof(AddNoisePush) == 20);

constexpr uint32_t kGradStatsMcmc = 0;
constexpr uint32_t kGradStatsVanilla = 1;

constexpr float kAdamBeta1 = 0.9f;
constexpr float kAdamBeta2 = 0.999f;
constexpr float kAdamEpsilon = 1e-15f;

// The Adam push block for step `t` (1 for the first step); the bias corrections are computed in double.
// Throws std::logic_error for t = 0, where both corrections would be zero.
AdamPush adamPushBlock(uint32_t floats, float lr, uint32_t t);

// The trainable parameters of every splat on the GPU, one flat f32 buffer per group, with the optimizer
// state when it serves training. Movable, not copyable; belongs to one thread at a time.
class ParameterStore {
  public:
    ParameterStore() = default;
    ~ParameterStore() = default;
    // A moved-from store is empty, as after clear().
    ParameterStore(ParameterStore&& other) noexcept;
    ParameterStore& operator=(ParameterStore&& other) noexcept;
    ParameterStore(const ParameterStore&) = delete;
    ParameterStore& operator=(const ParameterStore&) = delete;

    // Starts from scratch: clears, then creates every buffer for `capacity` slots (1 when 0 is asked).
    // With training the moments and both statistics buffers are zeroed. If a buffer cannot be created the
    // store is left empty (as after clear) and the error propagates.
    void allocate(VulkanContext& context, uint64_t capacity, bool training);

    // Uploads s.count splats (and, for a training store, the moments when given); sets `count`.
    // Throws std::logic_error "upload beyond GPU capacity" above the capacity, and "upload from short host
    // arrays" when a group vector holds fewer than count x floats; both leave the store unchanged.
    void upload(Transfer& transfer, const Splats& s, const AdamMoments* moments);

    // Reads the first `count` splats into `out` (resized, shDegree untouched) and, when given, the moments
    // (resized; left zero on a store without training). Throws std::logic_error "download beyond GPU
    // capacity" when count exceeds the capacity.
    void download(Transfer& transfer, Splats& out, AdamMoments* moments, uint64_t count) const;

    // Releases every buffer; capacity and count become 0.
    void clear();

    // GPU bytes per splat slot: 236 without, 952 with the optimizer state.
    static uint64_t bytesPerSplat(bool training);

    // Records one Adam step of group g over the live splats, with the default betas and epsilon.
    // Throws std::logic_error for t = 0 or on a store without training.
    void recordAdam(CommandRecorder& rec, int g, float lr, uint32_t t);

    // Records one grad_stats accumulation over the live splats from the renderer's "d_uv" and "valid".
    void recordGradStats(CommandRecorder& rec, GpuBuffer& dUv, GpuBuffer& valid, uint32_t mode,
                         float halfWidth, float halfHeight);

    // Records the MCMC position noise over the live splats.
    void recordAddNoise(CommandRecorder& rec, uint32_t step, uint64_t seed, float noiseScale);

    uint64_t capacity = 0;  // splat slots every buffer holds
    uint64_t count = 0;     // live splats: the first `count` slots
    bool training = false;  // whether grads, moments and statistics exist

    std::array<GpuBuffer, kGroupCount> params;  // "means" ... "sh_rest"
    std::array<GpuBuffer, kGroupCount> grads;   // "grad"
    std::array<GpuBuffer, kGroupCount> adamM;   // "adam_m"
    std::array<GpuBuffer, kGroupCount> adamV;   // "adam_v"
    GpuBuffer gradSum;                          // "grad_sum": one f32 per slot
    GpuBuffer gradHits;                         // "grad_hits": one f32 per slot (views counted as floats)
};

}  // namespace tesk::gs
