#pragma once
// The GPU self-test: checks the core's compute kernels against CPU references and prints one result line
// per case on standard output.
#include <cstdint>
#include <string>

namespace tesk {

namespace gs {
class VulkanContext;
class KernelRegistry;
}  // namespace gs

// Exit codes of the self-test program.
constexpr int kSelfTestPassed = 0;
constexpr int kSelfTestFailed = 1;
constexpr int kSelfTestError = 2;

// Result lines whose status was "FAIL" since the start of the process (or the last reset).
int32_t selfTestFailures();
void resetSelfTestFailures();

// Prints "  [ OK ] text" or "  [FAIL] text"; a failure adds one to the counter. Returns `passed`.
bool reportResult(bool passed, const std::string& text);

// Builds every embedded kernel this device uses: all but the rasterize_backward variants it does not
// dispatch. Returns the number built.
uint64_t createAllPipelines(gs::KernelRegistry& registry);

// The checks, in the order the program runs them. Each prints its header and result lines.
void checkScan(gs::VulkanContext& context, gs::KernelRegistry& registry);
void checkRadixSort(gs::VulkanContext& context, gs::KernelRegistry& registry);
void checkForwardRender(gs::VulkanContext& context, gs::KernelRegistry& registry);
void checkGradientL1(gs::VulkanContext& context, gs::KernelRegistry& registry, const float background[3],
                     const char* label);
void checkGradientSsim(gs::VulkanContext& context, gs::KernelRegistry& registry);

// The whole program: lists the devices, creates the context and registry, builds the pipelines and runs
// every check. Returns kSelfTestPassed, kSelfTestFailed, or kSelfTestError when an exception ended the run.
int runSelfTest();

}  // namespace tesk
