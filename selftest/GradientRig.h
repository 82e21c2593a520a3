#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "core/CommandRecorder.h"
#include "core/GpuBuffer.h"
#include "core/Image.h"
#include "core/ParameterStore.h"
#include "core/Renderer.h"
#include "core/Splats.h"
#include "selftest/TestScenes.h"

namespace tesk {

// One GPU forward and backward pass over a fixed number of Gaussians at a fixed image size: a training
// renderer, a recorder, a transfer and a parameter store with gradients, all reserved up front.
struct GradientRig {
    GradientRig(gs::VulkanContext& context, gs::KernelRegistry& registry, uint64_t count, uint32_t width,
                uint32_t height);

    gs::VulkanContext* context;
    gs::KernelRegistry* registry;
    gs::Renderer renderer;
    gs::CommandRecorder recorder;
    gs::Transfer transfer;
    gs::ParameterStore store;
};

// Gradients of (1 - w) L1 + w (1 - SSIM) against `target` with respect to the stored (pre-activation)
// parameters of the scene's splats, one array per group in group order. Regularisers are 0.
std::array<std::vector<float>, gs::kGroupCount> gpuGradients(GradientRig& rig, const TestScene& scene,
                                                             const gs::RgbImage& target, int shDegree,
                                                             float ssimWeight, const float background[3]);

// The forward loss statistics of the scene's render against `target`, computed on the GPU.
gs::LossStats gpuLossStats(GradientRig& rig, const TestScene& scene, const gs::RgbImage& target, int shDegree,
                           const float background[3]);

}  // namespace tesk
