#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/KernelRegistry.h"
#include "core/VulkanContext.h"
#include "selftest/CpuReference.h"
#include "selftest/SelfTest.h"
#include "tests/support/GpuTestSupport.h"

namespace tesk {
namespace {

TEST(SelfTestTest, ResultLinesCountOnlyFailures) {
    resetSelfTestFailures();
    testing::internal::CaptureStdout();
    EXPECT_TRUE(reportResult(true, "exclusive scan n=5"));
    EXPECT_FALSE(reportResult(false, "stable sort n=7 bits=32"));
    EXPECT_FALSE(reportResult(false, "x"));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "  [ OK ] exclusive scan n=5\n  [FAIL] stable sort n=7 bits=32\n  [FAIL] x\n");
    EXPECT_EQ(selfTestFailures(), 2);
    resetSelfTestFailures();
}

// Every kernel but the rasterize_backward variants the device does not dispatch, with and without the
// fallbacks; 33 embedded kernels, of which 4 are backward variants.
TEST(SelfTestTest, CreatesThePipelinesOfTheDevice) {
    gs::KernelRegistry& shared = test::gpuRegistry();
    EXPECT_EQ(createAllPipelines(shared), 30u);

    gs::DeviceOptions options;
    options.forceFallbacks = true;
    gs::VulkanContext context(options);
    gs::KernelRegistry registry(context);
    EXPECT_EQ(registry.rasterizeBackwardVariant(), "rasterize_backward:SG=0,NATIVE_ATOMIC=0");
    EXPECT_EQ(createAllPipelines(registry), 30u);
    EXPECT_EQ(registry.builtCount(), 30u);
}

// The gradient probes are the top ranks of this order, so it must not depend on the standard library's
// sort: larger magnitudes first, equal magnitudes by ascending index, a NaN ahead of everything so that a
// broken gradient is probed (and fails) rather than hidden.
TEST(SelfTestTest, ProbeOrderIsFullyDetermined) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> values = {1.0f, -2.0f, 2.0f, 1.0f, 0.0f, -0.0f, nan, -1.0f, 2.0f};
    EXPECT_EQ(orderByMagnitude(values), (std::vector<uint64_t>{6, 1, 2, 8, 0, 3, 7, 4, 5}));

    // Many ties, as gradients of inactive parameters give: the order is total.
    std::vector<float> many(5000);
    for (size_t i = 0; i < many.size(); ++i) many[i] = float(int(i * 7919 % 13) - 6) * 0.25f;
    const std::vector<uint64_t> order = orderByMagnitude(many);
    ASSERT_EQ(order.size(), many.size());
    for (size_t r = 1; r < order.size(); ++r) {
        const float a = std::abs(many[order[r - 1]]), b = std::abs(many[order[r]]);
        ASSERT_TRUE(a > b || (a == b && order[r - 1] < order[r])) << "at rank " << r;
    }
}

}  // namespace
}  // namespace tesk
