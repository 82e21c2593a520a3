/*
 * Gives every GPU test in the process one shared Vulkan context and, on first request, one kernel
 * registry built on it, both held in a function-local static so they are created lazily and torn
 * down once at exit. Validation is on unless TESK_TEST_VALIDATION parses to zero, and each
 * validation message reported during the tests becomes a gtest failure. The registry is destroyed
 * before the context it was built from.
 */
#include "tests/support/GpuTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace tesk::test {

namespace {

void failOnValidationMessage(const char* message) {
    ADD_FAILURE() << "Vulkan validation message: " << message;
}

struct SharedGpu {
    std::unique_ptr<gs::VulkanContext> context;
    std::unique_ptr<gs::KernelRegistry> registry;

    SharedGpu() {
        gs::disableImplicitLayers();
        gs::DeviceOptions options;
        const char* flag = std::getenv("TESK_TEST_VALIDATION");
        // An unset variable counts as on, so validation is opt-out: only a value that parses to 0
        // turns it off.
        options.validation = flag == nullptr || gs::parseEnvInt(flag) != 0;
        gs::setValidationObserver(&failOnValidationMessage);
        context = std::make_unique<gs::VulkanContext>(options);
    }
    ~SharedGpu() {
        // Messages at tear-down (after the last test) only go to standard error.
        gs::setValidationObserver(nullptr);
        // The registry is reset before the context because it was built from that context.
        registry.reset();
        context.reset();
    }
};

SharedGpu& shared() {
    static SharedGpu gpu;
    return gpu;
}

}  // namespace

void failOnValidationMessages() {
    gs::setValidationObserver(&failOnValidationMessage);
}

gs::VulkanContext& gpuContext() {
    return *shared().context;
}

gs::KernelRegistry& gpuRegistry() {
    static std::once_flag once;
    SharedGpu& gpu = shared();
    // call_once builds the registry at most once, even if several threads ask for it first, and
    // only after shared() has made the context.
    std::call_once(once, [&] { gpu.registry = std::make_unique<gs::KernelRegistry>(*gpu.context); });
    return *gpu.registry;
}

}  // namespace tesk::test
