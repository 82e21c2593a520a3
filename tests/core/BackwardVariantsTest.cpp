// The four variants of the backward rasterizer (subgroup sums or not, native float atomics or
// compare-and-swap) accumulate the same gradients, up to the order of the float additions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/Renderer.h"
#include "core/VulkanContext.h"
#include "selftest/GradientRig.h"
#include "selftest/TestScenes.h"
#include "tests/support/GpuTestSupport.h"

namespace tesk {
namespace {

using test::gpuContext;
using test::gpuRegistry;

const char* const kFallback = "rasterize_backward:SG=0,NATIVE_ATOMIC=0";

TEST(BackwardVariants, AllFourGiveTheSameGradients) {
    const gs::DeviceInfo& info = gpuContext().info();
    // Many overlapping splats, so that the atomics of different pixels and tiles really collide.
    const uint32_t width = 96, height = 72;
    TestScene scene = makeTestScene(400, width, height, 5);
    gs::RgbImage target = makeTargetImage(int32_t(width), int32_t(height));
    const float background[3] = {0.2f, 0.5f, 0.8f};
    GradientRig rig(gpuContext(), gpuRegistry(), 400, width, height);

    rig.renderer.setRasterizeBackwardKernel(kFallback);
    auto reference = gpuGradients(rig, scene, target, 3, 0.2f, background);

    int compared = 0;
    for (bool subgroup : {false, true}) {
        for (bool native : {false, true}) {
            if ((subgroup && !info.subgroupReduce) || (native && !info.floatAtomics)) continue;
            std::string variant = std::string("rasterize_backward:SG=") + (subgroup ? "1" : "0") +
                                  ",NATIVE_ATOMIC=" + (native ? "1" : "0");
            SCOPED_TRACE(variant);
            rig.renderer.setRasterizeBackwardKernel(variant);
            auto grads = gpuGradients(rig, scene, target, 3, 0.2f, background);
            for (int g = 0; g < gs::kGroupCount; ++g) {
                float largest = 0.0f;
                for (float v : reference[g]) largest = std::max(largest, std::abs(v));
                ASSERT_GT(largest, 0.0f) << gs::kGroupNames[g];
                for (size_t i = 0; i < grads[g].size(); ++i)
                    ASSERT_NEAR(grads[g][i], reference[g][i], 1e-4f * largest)
                        << gs::kGroupNames[g] << "[" << i << "]";
            }
            ++compared;
        }
    }
    // Lavapipe offers both capabilities unless fallbacks are forced; then only the fallback itself ran.
    if (info.floatAtomics && info.subgroupReduce) {
        EXPECT_EQ(compared, 4);
    }
    EXPECT_GE(compared, 1);
}

TEST(BackwardVariants, TheDeviceChoiceIsTheDefault) {
    GradientRig rig(gpuContext(), gpuRegistry(), 1, 16, 16);
    const std::string device = gpuRegistry().rasterizeBackwardVariant();
    EXPECT_EQ(rig.renderer.rasterizeBackwardKernel(), device);
    rig.renderer.setRasterizeBackwardKernel(kFallback);
    EXPECT_EQ(rig.renderer.rasterizeBackwardKernel(), kFallback);
    rig.renderer.setRasterizeBackwardKernel("");
    EXPECT_EQ(rig.renderer.rasterizeBackwardKernel(), device);
}

}  // namespace
}  // namespace tesk
