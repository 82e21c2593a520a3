// The gradient checks: the analytic L1 gradients of the whole backward pass against finite differences of
// the double-precision CPU reference, and the SSIM chain through the colours against finite differences of
// the GPU's own loss.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/Image.h"
#include "core/Renderer.h"
#include "core/Splats.h"
#include "selftest/CpuReference.h"
#include "selftest/GradientRig.h"
#include "selftest/SelfTest.h"
#include "selftest/TestScenes.h"

namespace tesk {

namespace {

// The scene shared by both gradient checks: 60 Gaussians on a 64 × 48 image from a fixed seed, so
// each run probes the same parameters.
constexpr uint32_t kGradientSplats = 60;
constexpr uint32_t kGradientWidth = 64;
constexpr uint32_t kGradientHeight = 48;
constexpr uint32_t kGradientSeed = 99;
// Ten probes per group, of which nine must fall within tolerance for the group to pass.
constexpr int kProbesPerGroup = 10;
constexpr int kProbesNeeded = 9;

// kShDcGroup must be the index of the shDc group, because checkGradientSsim pairs
// analytic[kShDcGroup] with scene.splats.shDc.
constexpr int kShRestGroup = 5;
constexpr int kShDcGroup = 4;

// With SH degree 2 the degree-3 band (rest coefficients 8 to 14, counted from 0) does not reach the colour,
// so its gradient must be exactly zero.
bool inactiveBandsAreZero(const std::vector<float>& shRestGrad, uint32_t count) {
    constexpr int kFirstInactive = 8, kLastInactive = 14;
    for (uint32_t g = 0; g < count; ++g) {
        for (int k = kFirstInactive; k <= kLastInactive; ++k) {
            for (int c = 0; c < 3; ++c) {
                // Each Gaussian has kShRestFloats floats, three channels per coefficient. An index
                // past the end of the array counts as a failure.
                const size_t i = size_t(g) * gs::kShRestFloats + size_t(k) * 3 + size_t(c);
                if (i >= shRestGrad.size() || shRestGrad[i] != 0.0f) return false;
            }
        }
    }
    return true;
}

}  // namespace

void checkGradientL1(gs::VulkanContext& context, gs::KernelRegistry& registry, const float background[3],
                     const char* label) {
    std::printf("gradient check (L1, frozen cutoff, CPU double reference): %s\n", label);
    constexpr int kShDegree = 2;
    constexpr float kStep = 0.001f;
    TestScene scene = makeTestScene(kGradientSplats, kGradientWidth, kGradientHeight, kGradientSeed);
    const gs::RgbImage target = makeTargetImage(int32_t(kGradientWidth), int32_t(kGradientHeight));
    GradientRig rig(context, registry, kGradientSplats, kGradientWidth, kGradientHeight);

    // An SSIM weight of 0 makes the GPU loss pure L1, which is what cpuLossL1Double computes.
    const auto analytic = gpuGradients(rig, scene, target, kShDegree, 0.0f, background);

    // Record which Gaussians reach each pixel once; the replays keep exactly those lists, so the finite
    // differences see a smooth function instead of Gaussians dropping in and out at the cut-offs.
    CutoffLists lists;
    cpuLossL1Double(scene.splats, scene.camera, kShDegree, target, background, lists, true);

    int within = 0, probes = 0;
    for (int group = 0; group < gs::kGroupCount; ++group) {
        const char* name = gs::kGroupNames[group];
        const std::vector<float>& grad = analytic[group];
        if (group == kShRestGroup) {
            reportResult(inactiveBandsAreZero(grad, kGradientSplats), "inactive SH bands have zero gradient");
        }

        // Every second of the twenty largest gradients, so that the probes spread over more Gaussians.
        const std::vector<uint64_t> order = orderByMagnitude(grad);
        // params is the live scene data: each probe nudges one value and restores it before the
        // next probe.
        std::vector<float>& params = scene.splats.group(group);
        int groupWithin = 0;
        double worst = 0.0;
        for (int probe = 0; probe < kProbesPerGroup; ++probe) {
            // Ranks 0, 2, …, 18. A group with fewer values stops early, and its missing probes
            // count against kProbesNeeded.
            const size_t rank = size_t(probe) * 2;
            if (rank >= order.size()) break;
            const size_t index = order[rank];
            const float value = params[index];
            params[index] = value + kStep;
            const double plus =
                cpuLossL1Double(scene.splats, scene.camera, kShDegree, target, background, lists, false);
            params[index] = value - kStep;
            const double minus =
                cpuLossL1Double(scene.splats, scene.camera, kShDegree, target, background, lists, false);
            params[index] = value;

            // Central difference over 2 × kStep, which is 0.002.
            const double numeric = (plus - minus) / double(2.0f * kStep);
            const double a = grad[index];
            // The relative error's denominator is floored at 1e-6 so that a near-zero numeric
            // gradient does not inflate it. Example: numeric 0.0100 and analytic 0.0101 give 1%,
            // within the 2% bound.
            const double rel = std::abs(numeric - a) / std::max(std::abs(numeric), 1e-6);
            ++probes;
            if (rel < 0.02) {
                ++groupWithin;
            } else {
                std::printf("      %s[%zu]: analytic %.6e numeric %.6e\n", name, index, a, numeric);
            }
            // The negated test also catches a NaN rel, which is recorded as infinity so that the
            // report shows it.
            if (!(rel <= worst)) worst = std::isnan(rel) ? INFINITY : rel;
        }
        within += groupWithin;

        char text[160];
        std::snprintf(text, sizeof text, "%-8s %d/%d within 2%% (worst %.2f%%)", name, groupWithin,
                      kProbesPerGroup, worst * 100.0);
        reportResult(groupWithin >= kProbesNeeded, text);
    }
    std::printf("    %d/%d checks passed\n", within, probes);
}

void checkGradientSsim(gs::VulkanContext& context, gs::KernelRegistry& registry) {
    std::printf("gradient check: SSIM chain through colour (GPU finite differences)\n");
    constexpr int kShDegree = 1;
    constexpr float kSsimWeight = 1.0f;
    constexpr float kStep = 0.002f;
    TestScene scene = makeTestScene(kGradientSplats, kGradientWidth, kGradientHeight, kGradientSeed);
    const gs::RgbImage target = makeTargetImage(int32_t(kGradientWidth), int32_t(kGradientHeight));
    GradientRig rig(context, registry, kGradientSplats, kGradientWidth, kGradientHeight);
    const float black[3] = {0.0f, 0.0f, 0.0f};

    // With weight 1 the loss is 1 − SSIM over black, and only the DC colour gradients are probed.
    const auto analytic = gpuGradients(rig, scene, target, kShDegree, kSsimWeight, black);
    const std::vector<float>& grad = analytic[kShDcGroup];
    const std::vector<uint64_t> order = orderByMagnitude(grad);
    std::vector<float>& params = scene.splats.shDc;

    // Each evaluation re-uploads the current, perturbed splats and reruns projection,
    // rasterization and the forward loss on the GPU.
    auto gpuLoss = [&]() {
        const gs::LossStats stats = gpuLossStats(rig, scene, target, kShDegree, black);
        return (1.0 - double(kSsimWeight)) * stats.l1 + double(kSsimWeight) * (1.0 - stats.ssim);
    };

    int within = 0;
    // Unlike the L1 check, this probes the ten largest gradients consecutively.
    for (size_t rank = 0; rank < size_t(kProbesPerGroup) && rank < order.size(); ++rank) {
        const size_t index = order[rank];
        const float value = params[index];
        params[index] = value + kStep;
        const double plus = gpuLoss();
        params[index] = value - kStep;
        const double minus = gpuLoss();
        params[index] = value;

        const double numeric = (plus - minus) / double(2.0f * kStep);
        const double a = grad[index];
        // Mixed tolerance: 5% of the numeric value plus an absolute 2e-6, so tiny gradients pass
        // on small absolute errors.
        if (std::abs(numeric - a) <= 0.05 * std::abs(numeric) + 2e-6) {
            ++within;
        } else {
            std::printf("      sh_dc[%zu]: analytic %.6e numeric %.6e\n", index, a, numeric);
        }
    }
    reportResult(within >= kProbesNeeded, "sh_dc under SSIM: " + std::to_string(within) + "/" +
                                              std::to_string(kProbesPerGroup) + " within 5%");
}

}  // namespace tesk
