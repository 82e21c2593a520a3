// Forward render time (project + rasterize, waited for) of 10k, 100k and 1M seeded splats at 1280 x 720 on
// the Vulkan device, beside the single-precision CPU reference renderer on the same scene, and the ratio.
// The splats' sizes shrink with their number (by sqrt(10000 / N)) so that every scene covers the screen
// about as densely as the 10k one, as a trained scene's many small splats do. Optional arguments replace
// the splat counts. The CPU reference bins its Gaussians by tile (the same image as walking every Gaussian
// for every pixel); the plain walk is also timed, on a grid of sample pixels, and scaled to the picture.
// Prints "name: value unit" lines.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "core/Camera.h"
#include "core/CommandRecorder.h"
#include "core/GpuBuffer.h"
#include "core/KernelRegistry.h"
#include "core/ParameterStore.h"
#include "core/Renderer.h"
#include "core/VulkanContext.h"
#include "selftest/CpuReference.h"
#include "selftest/TestScenes.h"

using namespace tesk;
using namespace tesk::gs;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 720;
constexpr uint32_t kShDegree = 3;
constexpr int kTimedRuns = 3;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void line(const std::string& name, double value, const char* unit, const char* format = "%s: %.3f %s\n") {
    std::printf(format, name.c_str(), value, unit);
    std::fflush(stdout);
}

std::string label(uint64_t n) {
    if (n >= 1000000 && n % 1000000 == 0) return std::to_string(n / 1000000) + "m";
    if (n >= 1000 && n % 1000 == 0) return std::to_string(n / 1000) + "k";
    return std::to_string(n);
}

TestScene benchScene(uint64_t n) {
    TestScene scene = makeTestScene(n, kWidth, kHeight, 2024);
    const float shrink = 0.5f * std::log(10000.0f / static_cast<float>(n));
    for (float& s : scene.splats.scales) s += shrink;
    return scene;
}

// Milliseconds the plain reference walk (every valid Gaussian, front to back, for every pixel) would take,
// measured on a grid of 80 x 8 evenly spaced pixels and scaled to the whole picture.
double plainWalkEstimateMs(const TestScene& scene) {
    constexpr uint32_t kColumns = 80, kRows = 8;
    const Clock::time_point start = Clock::now();
    const std::vector<ProjectedSplat> proj = cpuProjectFloat(scene.splats, scene.camera, kShDegree);
    const std::vector<uint64_t> order = depthOrder(proj);
    const double setupMs = msSince(start);
    const Clock::time_point walkStart = Clock::now();
    float sink = 0.0f;
    for (uint32_t r = 0; r < kRows; ++r) {
        for (uint32_t c = 0; c < kColumns; ++c) {
            const uint32_t x = (2 * c + 1) * kWidth / (2 * kColumns), y = (2 * r + 1) * kHeight / (2 * kRows);
            float col[3];
            cpuPlainPixelFloat(proj, order, x + 0.5f, y + 0.5f, col);
            sink += col[0] + col[1] + col[2];
        }
    }
    const double scale = static_cast<double>(kWidth) * kHeight / (kColumns * kRows);
    const double walkMs = msSince(walkStart) * scale;
    if (sink < 0.0f) std::printf("?\n");  // keeps the walk from being optimised away
    return setupMs + walkMs;
}

void benchOne(VulkanContext& ctx, KernelRegistry& registry, uint64_t n) {
    const std::string name = "render_forward_" + label(n);
    const TestScene scene = benchScene(n);
    const uint32_t count = static_cast<uint32_t>(n);
    const float black[3] = {0.0f, 0.0f, 0.0f};

    Transfer transfer(ctx);
    CommandRecorder rec(ctx, registry);
    ParameterStore store;
    store.allocate(ctx, n, false);
    store.upload(transfer, scene.splats, nullptr);
    Renderer renderer(ctx, registry, false);
    renderer.reserve(count, uint64_t{kWidth} * kHeight, (kWidth + 15) / 16, (kHeight + 15) / 16);

    uint32_t pairs = 0;
    auto render = [&]() {
        pairs = renderer.project(rec, store, count, scene.camera, kShDegree);
        renderer.rasterize(rec, store, count, scene.camera, pairs, black);
        rec.submitAndWait();
    };
    render();  // builds the pipelines and sizes the pair buffers
    double gpuMs = 1e300;
    for (int r = 0; r < kTimedRuns; ++r) {
        const Clock::time_point start = Clock::now();
        render();
        gpuMs = std::min(gpuMs, msSince(start));
    }
    const std::vector<float> gpuImage = renderer.readImage(transfer, scene.camera);

    const Clock::time_point start = Clock::now();
    const std::vector<float> cpuImage = cpuRenderFloat(scene, kShDegree);
    const double cpuMs = msSince(start);

    double diff = 0.0;
    for (size_t i = 0; i < cpuImage.size(); ++i)
        diff += std::abs(static_cast<double>(gpuImage[i]) - cpuImage[i]);

    line(name + "_pairs", pairs, "pairs", "%s: %.0f %s\n");
    line(name + "_gpu", gpuMs, "ms");
    line(name + "_cpu_reference", cpuMs, "ms");
    line(name + "_speedup", cpuMs / gpuMs, "x");
    line(name + "_mean_abs_diff", diff / static_cast<double>(cpuImage.size()), "value", "%s: %.3e %s\n");
    const double naiveMs = plainWalkEstimateMs(scene);
    line(name + "_cpu_plain_walk_estimate", naiveMs, "ms");
    line(name + "_speedup_vs_plain_walk", naiveMs / gpuMs, "x");
}

}  // namespace

int main(int argc, char** argv) {
    disableImplicitLayers();
    std::vector<uint64_t> counts = {10000, 100000, 1000000};
    if (argc > 1) {
        counts.clear();
        for (int i = 1; i < argc; ++i) counts.push_back(std::strtoull(argv[i], nullptr, 10));
    }
    try {
        VulkanContext ctx;
        std::printf("device: %s\n", ctx.info().name.c_str());
        {
            KernelRegistry registry(ctx);
            for (uint64_t n : counts) {
                if (n == 0) continue;
                try {
                    benchOne(ctx, registry, n);
                } catch (const std::exception& e) {
                    // A device limit (for example the storage-buffer range) refuses this size; go on.
                    std::fprintf(stderr, "render_forward %s: %s\n", label(n).c_str(), e.what());
                }
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "render_forward: %s\n", e.what());
        return 1;
    }
    return 0;
}
