/*
 * Owns the GPU buffers holding every splat's trainable parameters, one flat f32 buffer per
 * parameter group, plus gradients, Adam moments and two per-slot statistics when the store serves
 * training. allocate creates all buffers for a fixed number of slots; upload and download move the
 * first `count` splats between host arrays and those buffers through a Transfer. The record
 * methods append adam, grad_stats and add_noise dispatches to a CommandRecorder over the live
 * splats only. `training` says whether the optimizer buffers exist, and recordAdam and
 * recordGradStats throw without them.
 */
#include "core/ParameterStore.h"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "core/CommandRecorder.h"
#include "core/GpuBuffer.h"
#include "core/VulkanContext.h"

namespace tesk::gs {
namespace {

// Bytes of one group for `splats` slots: 1000 splats of a 3-float group take 12000 bytes.
uint64_t groupBytes(uint64_t splats, int g) {
    return splats * static_cast<uint64_t>(kGroupFloats[g]) * 4;
}

// Dispatch counts and push fields are 32-bit; larger counts throw instead of wrapping.
uint32_t checkedCount(uint64_t n) {
    if (n > 0xFFFFFFFFull) throw std::logic_error("parameter store dispatch beyond 32-bit counts");
    return static_cast<uint32_t>(n);
}

}  // namespace

AdamPush adamPushBlock(uint32_t floats, float lr, uint32_t t) {
    if (t == 0) throw std::logic_error("Adam step numbers start at 1");
    AdamPush p{};
    p.count = floats;
    p.lr = lr;
    p.beta1 = kAdamBeta1;
    p.beta2 = kAdamBeta2;
    p.eps = kAdamEpsilon;
    // For t = 1 the corrections are 0.1 and sqrt(0.001), about 0.0316; for t = 2 they are 0.19 and
    // about 0.0447.
    p.bias1 = static_cast<float>(1.0 - std::pow(0.9, static_cast<double>(t)));
    p.sqrtBias2 = static_cast<float>(std::sqrt(1.0 - std::pow(0.999, static_cast<double>(t))));
    return p;
}

ParameterStore::ParameterStore(ParameterStore&& other) noexcept {
    *this = std::move(other);
}

ParameterStore& ParameterStore::operator=(ParameterStore&& other) noexcept {
    if (this == &other) return *this;
    for (int g = 0; g < kGroupCount; ++g) {
        params[g] = std::move(other.params[g]);
        grads[g] = std::move(other.grads[g]);
        adamM[g] = std::move(other.adamM[g]);
        adamV[g] = std::move(other.adamV[g]);
    }
    gradSum = std::move(other.gradSum);
    gradHits = std::move(other.gradHits);
    // Scalar fields are exchanged so the source reports capacity 0, count 0 and no training after
    // the move.
    capacity = std::exchange(other.capacity, 0);
    count = std::exchange(other.count, 0);
    training = std::exchange(other.training, false);
    return *this;
}

void ParameterStore::allocate(VulkanContext& context, uint64_t newCapacity, bool withTraining) {
    clear();
    // A request for 0 slots becomes one slot, so no buffer is created with zero bytes.
    const uint64_t cap = newCapacity == 0 ? 1 : newCapacity;
    try {
        for (int g = 0; g < kGroupCount; ++g) {
            params[g] = GpuBuffer(context, groupBytes(cap, g), BufferKind::Device, kGroupNames[g]);
            if (withTraining) {
                // Optimizer buffers match their parameter group in size; only the moments and
                // statistics are zeroed below, gradients are left as created.
                grads[g] = GpuBuffer(context, groupBytes(cap, g), BufferKind::Device, "grad");
                adamM[g] = GpuBuffer(context, groupBytes(cap, g), BufferKind::Device, "adam_m");
                adamV[g] = GpuBuffer(context, groupBytes(cap, g), BufferKind::Device, "adam_v");
            }
        }
        if (withTraining) {
            gradSum = GpuBuffer(context, cap * 4, BufferKind::Device, "grad_sum");
            gradHits = GpuBuffer(context, cap * 4, BufferKind::Device, "grad_hits");
            // The moments and both statistics start at zero, so the first Adam step and the first
            // accumulation begin from an empty state.
            Transfer transfer(context);
            for (int g = 0; g < kGroupCount; ++g) {
                transfer.fill(adamM[g], 0);
                transfer.fill(adamV[g], 0);
            }
            transfer.fill(gradSum, 0);
            transfer.fill(gradHits, 0);
        }
    } catch (...) {
        clear();  // no half-built store
        throw;
    }
    // The scalar fields are set only after every buffer exists; the store holds no live splats
    // until upload.
    capacity = cap;
    training = withTraining;
    count = 0;
}

void ParameterStore::upload(Transfer& transfer, const Splats& s, const AdamMoments* moments) {
    if (s.count > capacity) throw std::logic_error("upload beyond GPU capacity");
    // Moments are ignored on a store without optimizer buffers, even when given.
    const bool withMoments = moments != nullptr && training;
    // Every array is checked before any transfer starts, so a short array throws with the store
    // unchanged.
    for (int g = 0; g < kGroupCount; ++g) {
        const uint64_t n = s.count * static_cast<uint64_t>(kGroupFloats[g]);
        bool shortArrays = s.group(g).size() < n;
        if (withMoments) shortArrays = shortArrays || moments->m[g].size() < n || moments->v[g].size() < n;
        if (shortArrays) throw std::logic_error("upload from host arrays shorter than the splat count");
    }
    for (int g = 0; g < kGroupCount; ++g) {
        const uint64_t bytes = groupBytes(s.count, g);
        transfer.upload(params[g], s.group(g).data(), bytes, 0);
        if (withMoments) {
            transfer.upload(adamM[g], moments->m[g].data(), bytes, 0);
            transfer.upload(adamV[g], moments->v[g].data(), bytes, 0);
        }
    }
    // Only s.count slots were written; slots beyond keep their old GPU data but are no longer
    // live.
    count = s.count;
}

void ParameterStore::download(Transfer& transfer, Splats& out, AdamMoments* moments, uint64_t n) const {
    if (n > capacity) throw std::logic_error("download beyond GPU capacity");
    // Host arrays are resized and zero-filled before copying, so on a store without training the
    // moments come back as zeros of the right length.
    out.count = n;
    for (int g = 0; g < kGroupCount; ++g)
        out.group(g).assign(n * static_cast<uint64_t>(kGroupFloats[g]), 0.0f);
    if (moments != nullptr) {
        for (int g = 0; g < kGroupCount; ++g) {
            moments->m[g].assign(n * static_cast<uint64_t>(kGroupFloats[g]), 0.0f);
            moments->v[g].assign(n * static_cast<uint64_t>(kGroupFloats[g]), 0.0f);
        }
    }
    // n may exceed `count`; slots past the live ones are read as they are on the GPU.
    for (int g = 0; g < kGroupCount; ++g) {
        const uint64_t bytes = groupBytes(n, g);
        transfer.download(params[g], out.group(g).data(), bytes, 0);
        if (moments != nullptr && training) {
            transfer.download(adamM[g], moments->m[g].data(), bytes, 0);
            transfer.download(adamV[g], moments->v[g].data(), bytes, 0);
        }
    }
}

void ParameterStore::clear() {
    for (int g = 0; g < kGroupCount; ++g) {
        params[g] = GpuBuffer();
        grads[g] = GpuBuffer();
        adamM[g] = GpuBuffer();
        adamV[g] = GpuBuffer();
    }
    gradSum = GpuBuffer();
    gradHits = GpuBuffer();
    capacity = 0;
    count = 0;
    training = false;
}

uint64_t ParameterStore::bytesPerSplat(bool withTraining) {
    // 59 floats of parameters; with training also their gradients and both moments, plus the two
    // per-splat statistics.
    const uint64_t paramBytes = kFloatsPerSplat * 4;
    // 59 floats make 236 bytes; training quadruples that for parameters, gradients and both
    // moments to 944 and adds 4 bytes each for gradSum and gradHits, 952 in all.
    return withTraining ? paramBytes * 4 + 2 * 4 : paramBytes;
}

void ParameterStore::recordAdam(CommandRecorder& rec, int g, float lr, uint32_t t) {
    if (!training) throw std::logic_error("Adam on a parameter store without optimizer state");
    // Only live splats are covered: 1000 splats of a 4-float group update 4000 floats.
    const uint32_t n = checkedCount(count * static_cast<uint64_t>(kGroupFloats[g]));
    // The push block is built before the zero check, so t = 0 throws even when no splat is live.
    const AdamPush push = adamPushBlock(n, lr, t);
    if (n == 0) return;
    // List order gives the binding numbers: parameters 0, gradients 1, first moment 2, second
    // moment 3.
    rec.dispatch1D("adam", {params[g], grads[g], adamM[g], adamV[g]}, &push, sizeof(push), n);
}

void ParameterStore::recordGradStats(CommandRecorder& rec, GpuBuffer& dUv, GpuBuffer& valid, uint32_t mode,
                                     float halfWidth, float halfHeight) {
    if (!training) throw std::logic_error("gradient statistics on a parameter store without optimizer state");
    const GradStatsPush push{checkedCount(count), mode, halfWidth, halfHeight};
    // Binds the renderer's dUv and valid at 0 and 1 and the two accumulators at 2 and 3.
    rec.dispatch1D("grad_stats", {dUv, valid, gradSum, gradHits}, &push, sizeof(push), push.count);
}

// Needs no optimizer state, so it also runs on a store without training.
void ParameterStore::recordAddNoise(CommandRecorder& rec, uint32_t step, uint64_t seed, float noiseScale) {
    // The 64-bit seed is split into its low and high 32-bit halves.
    const AddNoisePush push{checkedCount(count), step, static_cast<uint32_t>(seed),
                            static_cast<uint32_t>(seed >> 32), noiseScale};
    // Only means, scales, quats and opacity are bound, as bindings 0 to 3 in that order.
    rec.dispatch1D("add_noise", {params[kMeans], params[kScales], params[kQuats], params[kOpacity]}, &push,
                   sizeof(push), push.count);
}

}  // namespace tesk::gs
