// The SSIM gradient through the whole chain (loss, transposed blur, rasterizer, SH colour) against central
// differences of the loss, both taken on the GPU.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/Renderer.h"
#include "selftest/CpuReference.h"
#include "selftest/GradientRig.h"
#include "selftest/TestScenes.h"
#include "tests/support/GpuTestSupport.h"

namespace tesk {
namespace {

// Takes the ten sh_dc gradients of largest magnitude, where the SSIM chain dominates float
// rounding, and compares each with a central difference of 1 − SSIM taken from two extra GPU
// renders.
TEST(LossSsimChain, ColourGradientsMatchGpuFiniteDifferences) {
    TestScene scene = makeTestScene(60, 64, 48, 99);
    gs::RgbImage target = makeTargetImage(64, 48);
    const float black[3] = {0.0f, 0.0f, 0.0f};
    GradientRig rig(test::gpuContext(), test::gpuRegistry(), 60, 64, 48);
    auto grads = gpuGradients(rig, scene, target, 1, 1.0f, black);

    std::vector<uint64_t> order = orderByMagnitude(grads[4]);
    const float step = 0.002f;
    int within = 0;
    std::string misses;
    for (int rank = 0; rank < 10; ++rank) {
        const uint64_t index = order[rank];
        // Editing through this reference changes the scene that the next gpuLossStats call
        // renders, and restoring keep before the next rank returns the scene to the state the
        // gradients were taken at.
        float& value = scene.splats.shDc[index];
        const float keep = value;
        value = keep + step;
        double plus = 1.0 - gpuLossStats(rig, scene, target, 1, black).ssim;
        value = keep - step;
        double minus = 1.0 - gpuLossStats(rig, scene, target, 1, black).ssim;
        value = keep;
        // Central difference over 2 × 0.002 = 0.004. The width is formed in float and then
        // widened, matching the step added to the float value.
        const double numeric = (plus - minus) / double(2.0f * step);
        const double analytic = grads[4][index];
        // Passes within 5% of the numeric value, plus 2e-6 absolute for derivatives close to zero.
        if (std::abs(numeric - analytic) <= 0.05 * std::abs(numeric) + 2e-6) {
            ++within;
        } else {
            misses += "sh_dc[" + std::to_string(index) + "]: analytic " + std::to_string(analytic) +
                      " numeric " + std::to_string(numeric) + "\n";
        }
    }
    // Nine of ten are enough; misses lists each failing coefficient with both values.
    EXPECT_GE(within, 9) << misses;
    // order[0] holds the largest magnitude, so this rejects an all-near-zero gradient that would
    // pass the comparison through the 2e-6 floor.
    EXPECT_GT(std::abs(grads[4][order[0]]), 1e-5f);
}

}  // namespace
}  // namespace tesk
