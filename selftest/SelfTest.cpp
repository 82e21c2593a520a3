/*
 * Runs the self-test program: it lists the Vulkan devices, creates the context and kernel
 * registry, builds the pipelines and runs each check in turn. The checks report through
 * reportResult, which counts failures in one file-wide counter. runSelfTest reads that counter to
 * pick the exit code, and any exception ends the run with kSelfTestError instead.
 */
#include "selftest/SelfTest.h"

#include <cstdio>
#include <exception>
#include <string>

#include "core/EmbeddedShaders.h"
#include "core/KernelRegistry.h"
#include "core/VulkanContext.h"

namespace tesk {

namespace {
// runSelfTest does not reset this counter, so failures reported earlier in the same process also
// count toward its exit code.
int32_t gFailures = 0;
}  // namespace

int32_t selfTestFailures() {
    return gFailures;
}

void resetSelfTestFailures() {
    gFailures = 0;
}

bool reportResult(bool passed, const std::string& text) {
    if (!passed) ++gFailures;
    std::printf("  [%s] %s\n", passed ? " OK " : "FAIL", text.c_str());
    return passed;
}

uint64_t createAllPipelines(gs::KernelRegistry& registry) {
    // The device dispatches one rasterize_backward variant; the others may use features it lacks.
    const std::string variant = registry.rasterizeBackwardVariant();
    static constexpr char kBackwardPrefix[] = "rasterize_backward";
    uint64_t built = 0;
    // The table ends with an entry whose name is null. rfind(prefix, 0) == 0 is a prefix test, so
    // names starting with rasterize_backward are built only when they equal the device's variant.
    for (const gs::EmbeddedShader* shader = gs::kEmbeddedShaders; shader->name != nullptr; ++shader) {
        const std::string name = shader->name;
        if (name.rfind(kBackwardPrefix, 0) == 0 && name != variant) continue;
        registry.kernel(name);
        ++built;
    }
    return built;
}

int runSelfTest() {
    try {
        std::printf("Vulkan devices:\n");
        for (const gs::DeviceInfo& device : gs::listDevices()) {
            std::printf("  %s\n", gs::describeDevice(device).c_str());
        }

        // Default options; TESK_DEVICE, TESK_FORCE_FALLBACKS and the other switches steer the context.
        gs::VulkanContext context{gs::DeviceOptions{}};
        std::printf("using: %s\n", gs::describeDevice(context.info()).c_str());
        {
            gs::KernelRegistry registry(context);
            std::printf("rasterizer backward variant: %s\n", registry.rasterizeBackwardVariant().c_str());
            const uint64_t built = createAllPipelines(registry);
            reportResult(built > 0, std::to_string(built) + " compute pipelines created");

            checkScan(context, registry);
            checkRadixSort(context, registry);
            checkForwardRender(context, registry);

            const float black[3] = {0.0f, 0.0f, 0.0f};
            const float coloured[3] = {0.2f, 0.5f, 0.8f};
            // The L1 gradient check runs over a black and a coloured background, since the
            // background enters the reference loss through the uncovered share 1 − W.
            checkGradientL1(context, registry, black, "black background");
            checkGradientL1(context, registry, coloured, "coloured background");
            checkGradientSsim(context, registry);
        }  // the registry goes before the context
    } catch (const std::exception& e) {
        std::printf("EXCEPTION: %s\n", e.what());
        std::fflush(stdout);
        return kSelfTestError;
    } catch (...) {
        std::printf("EXCEPTION: unknown error\n");
        std::fflush(stdout);
        return kSelfTestError;
    }

    if (gFailures == 0) {
        std::printf("\nall checks passed\n");
    } else {
        std::printf("\n%d check(s) FAILED\n", gFailures);
    }
    std::fflush(stdout);
    // Exceptions return earlier, so reaching this line means every check ran to the end.
    return gFailures == 0 ? kSelfTestPassed : kSelfTestFailed;
}

}  // namespace tesk
