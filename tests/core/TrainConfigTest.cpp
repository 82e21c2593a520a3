/*
 * Checks TrainConfig defaults, technique parsing, the default MCMC budget, and the GPU memory
 * estimate and its formatting. It also checks computeGpuFit with checkMcmcBudget, which turn
 * memory sizes into the largest splat count that fits, with error messages when images or a budget
 * do not fit. The last test uses the real Vulkan device.
 */
#include <gtest/gtest.h>

#include "core/TrainConfig.h"
#include "core/VulkanContext.h"
#include "tests/support/GpuTestSupport.h"

using namespace tesk::gs;

namespace {

// Returns the message of a thrown runtime_error, or an empty string when nothing is thrown; other
// exception types propagate.
std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return {};
}

}  // namespace

TEST(TrainConfig, Defaults) {
    const TrainConfig c;
    EXPECT_EQ(c.technique, Technique::MCMC);
    EXPECT_EQ(c.iterations, 7000);
    EXPECT_EQ(c.shDegree, 3);
    EXPECT_EQ(c.shDegreeInterval, 1000);
    EXPECT_EQ(c.numDownscales, 2);
    EXPECT_EQ(c.downscaleInterval, 0);
    EXPECT_FLOAT_EQ(c.ssimWeight, 0.2f);
    EXPECT_EQ(c.refineEvery, 100);
    EXPECT_EQ(c.background[0], 0.0f);
    EXPECT_EQ(c.splatBudget, 0u);
    EXPECT_EQ(c.mcmcStartCount, 150000u);
    EXPECT_FLOAT_EQ(c.mcmcNoiseLr, 40000.0f);
    EXPECT_FLOAT_EQ(c.mcmcMeansLrFinal, 2e-6f);
    EXPECT_EQ(c.densifyFrom, 500);
    EXPECT_EQ(c.opacityResetEvery, 3000);
    EXPECT_FLOAT_EQ(c.vanillaStartOpacity, 0.1f);
    EXPECT_FLOAT_EQ(c.meansLrInit, 0.00016f);
    EXPECT_FLOAT_EQ(c.shRestLrDivisor, 20.0f);
}

TEST(TrainConfig, TechniqueWords) {
    struct Case {
        const char* text;
        bool ok;
        Technique technique;
    };
    const Case cases[] = {
        {"vanilla", true, Technique::Vanilla},  {"DEFAULT", true, Technique::Vanilla},
        {"Adc", true, Technique::Vanilla},      {"msplat", true, Technique::Vanilla},
        {"MCMC", true, Technique::MCMC},        {"Mcmc", true, Technique::MCMC},
        {"METAL-gauss", true, Technique::MCMC}, {"metalgauss", true, Technique::MCMC},
        {" mcmc", false, Technique::MCMC},      {"mcmcx", false, Technique::MCMC},
        {"", false, Technique::MCMC},
    };
    for (const Case& c : cases) {
        // out starts at a value other than the expected one, so a success must overwrite it; on
        // failure it holds 42, which a failed parse must leave untouched.
        Technique out = c.ok ? (c.technique == Technique::MCMC ? Technique::Vanilla : Technique::MCMC)
                             : static_cast<Technique>(42);
        EXPECT_EQ(parseTechnique(c.text, out), c.ok) << c.text;
        if (c.ok)
            EXPECT_EQ(out, c.technique) << c.text;
        else
            EXPECT_EQ(out, static_cast<Technique>(42)) << c.text;
    }
    EXPECT_STREQ(techniqueName(Technique::Vanilla), "Vanilla");
    EXPECT_STREQ(techniqueName(Technique::MCMC), "MCMC");
    // Any value other than Vanilla is named MCMC.
    EXPECT_STREQ(techniqueName(static_cast<Technique>(7)), "MCMC");
}

TEST(TrainConfig, BudgetsAndEstimates) {
    EXPECT_EQ(defaultMcmcBudget(0), 30000u);
    EXPECT_EQ(defaultMcmcBudget(999), 30000u);
    EXPECT_EQ(defaultMcmcBudget(1000), 100000u);
    EXPECT_EQ(defaultMcmcBudget(15000), 100000u);
    // Below 1000 iterations the budget is 30000, and up to 15000 it is 100000. After that it rises
    // by 40 per iteration until 500000 at 25000; for example, 20000 gives 100000 + 40 * 5000 =
    // 300000.
    EXPECT_EQ(defaultMcmcBudget(15001), 100040u);
    EXPECT_EQ(defaultMcmcBudget(20000), 300000u);
    EXPECT_EQ(defaultMcmcBudget(25000), 500000u);
    EXPECT_EQ(defaultMcmcBudget(100000), 500000u);

    const uint64_t bytes = estimateGpuBytes(1000000, 1920 * 1080);
    // The estimate is 1265 bytes per splat plus 276 per pixel plus a fixed term. Here it totals
    // 2240094784 bytes, which is 2.09 in units of 2^30 and so prints as 2.1 GB.
    EXPECT_EQ(bytes, 1265ULL * 1000000 + 276ULL * 1920 * 1080 + 402653184);
    EXPECT_EQ(formatGigabytes(bytes), "2.1 GB");
    EXPECT_EQ(estimateGpuBytes(0, 0), 402653184u);
    EXPECT_EQ(formatGigabytes(0), "0.0 GB");
    EXPECT_EQ(formatGigabytes(1610612736), "1.5 GB");
    EXPECT_EQ(formatGigabytes(static_cast<uint64_t>(7.5 * 1073741824.0)), "7.5 GB");
}

TEST(TrainConfig, GpuFit) {
    const uint64_t GiB = 1073741824;
    // No budget extension: the heap size alone.
    GpuFit fit = computeGpuFit(8 * GiB, 0, 0, 4 * GiB, 1920, 1080);
    EXPECT_EQ(fit.vram, 8 * GiB);
    const uint64_t usable = static_cast<uint64_t>(8.0 * GiB * 0.85);
    // Only 85 % of vram counts, and the per-pixel and fixed terms come off before dividing by 1265
    // per splat.
    EXPECT_EQ(fit.maxFit, (usable - (276ULL * 1920 * 1080 + 402653184)) / 1265);
    // A driver budget lowers it; the single-allocation limit caps the count.
    fit = computeGpuFit(8 * GiB, GiB, 2 * GiB, 4 * GiB, 100, 100);
    EXPECT_EQ(fit.vram, 3 * GiB);
    fit = computeGpuFit(64 * GiB, 0, 0, 180 * 1000, 100, 100);
    // The single-allocation limit over 180 bytes caps the count: 180000 / 180 = 1000.
    EXPECT_EQ(fit.maxFit, 1000u);

    EXPECT_EQ(
        errorOf([] { computeGpuFit(GiB * 4 / 10, 0, 0, GiB, 100, 100); }),
        "The training images (100x100) do not fit in this GPU's 0.4 GB. Lower the training resolution.");

    fit = computeGpuFit(GiB, 0, 0, GiB, 640, 480);
    EXPECT_NO_THROW(checkMcmcBudget(fit.maxFit, fit, 640, 480));
    // The suggested budget rounds maxFit down to a whole thousand.
    EXPECT_EQ(errorOf([&] { checkMcmcBudget(fit.maxFit + 1, fit, 640, 480); }),
              "A budget of " + std::to_string(fit.maxFit + 1) + " splats needs about " +
                  formatGigabytes(estimateGpuBytes(fit.maxFit + 1, 640 * 480)) +
                  " of GPU memory; this GPU has 1.0 GB. The largest budget that fits is about " +
                  std::to_string(fit.maxFit / 1000 * 1000) + ".");
}

TEST(TrainConfig, GpuFitOnTheDevice) {
    VulkanContext& context = tesk::test::gpuContext();
    const GpuFit fit = computeGpuFit(context, 64, 48);
    EXPECT_GT(fit.vram, 0u);
    // On a real device, vram stays within the device-local heap and maxFit within the allocation
    // limit over 180.
    EXPECT_LE(fit.vram, context.info().deviceLocalBytes);
    EXPECT_LE(fit.maxFit, context.info().maxAllocationSize / 180);
    EXPECT_GT(fit.maxFit, 0u);
}
