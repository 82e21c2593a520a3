// Time of one full training step (project, rasterize, loss, backward, Adam on every group) for 100k splats at
// 1280 x 720 and 640 x 360, for each variant of the backward rasterizer the device can run, with the GPU time
// of each kernel group from timestamp queries.
//
// Usage: bench_train_step [sgS_atomicA ...]   (only those variants of the backward rasterizer)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/Camera.h"
#include "core/CommandRecorder.h"
#include "core/GpuBuffer.h"
#include "core/Image.h"
#include "core/KernelRegistry.h"
#include "core/ParameterStore.h"
#include "core/Renderer.h"
#include "core/Splats.h"
#include "core/VulkanContext.h"

using namespace tesk::gs;

namespace {

// This one count sizes the parameter store, the renderer's reservation and every project,
// rasterize and backward call below, so they must all change together.
constexpr uint32_t kSplats = 100000;
// Steps are numbered 1 to kWarmup + kTimedSteps, and only steps after kWarmup add to the wall time
// and GPU sections. With 1 and 2, three steps run and steps 2 and 3 are averaged by dividing by
// kTimedSteps.
constexpr int kWarmup = 1;
constexpr int kTimedSteps = 2;

// The focal length is 0.9 x width and the principal point the centre: at 1280 x 720, fx = fy =
// 1152, cx = 640 and cy = 360. At 640 x 360 every value halves, so the framing is the same at both
// sizes.
Camera benchCamera(uint32_t width, uint32_t height) {
    Camera camera;
    camera.width = width;
    camera.height = height;
    camera.fx = camera.fy = 0.9f * float(width);
    camera.cx = 0.5f * float(width);
    camera.cy = 0.5f * float(height);
    return camera;  // identity pose: world = camera space
}

// Splats spread through the view frustum at depths 2 ... 8, a few pixels to a few tens of pixels wide.
Splats benchSplats(uint32_t count) {
    Splats s;
    s.resize(count);
    s.shDegree = 3;
    // A fixed seed, so every run and every variant trains the same splats.
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (uint32_t i = 0; i < count; ++i) {
        float z = 2.0f + 6.0f * u(rng);
        // At depth z the half-view is 0.5 / 0.9 ≈ 0.56 z across and, for 16:9, about 0.31 z up and
        // down. The ±0.6 z and ±0.35 z spreads therefore put some splats just past the picture
        // edges.
        s.means[3 * i] = (2.0f * u(rng) - 1.0f) * 0.6f * z;
        s.means[3 * i + 1] = (2.0f * u(rng) - 1.0f) * 0.35f * z;
        s.means[3 * i + 2] = z;
        // Scales are stored as logarithms of 0.005 ... 0.035. With fx = 1152, that spans about
        // 0.005 x 1152 / 8 ≈ 0.7 px at depth 8 to 0.035 x 1152 / 2 ≈ 20 px at depth 2.
        for (int k = 0; k < 3; ++k) s.scales[3 * i + k] = std::log(0.005f + 0.03f * u(rng));
        s.quats[4 * i] = 1.0f;
        // The first component is 1 and the other three lie in ±0.4, so the quaternions stay near
        // the identity and are not normalised here.
        for (int k = 1; k < 4; ++k) s.quats[4 * i + k] = 0.4f * (2.0f * u(rng) - 1.0f);
        s.opacity[i] = 3.0f * (2.0f * u(rng) - 1.0f);
        for (int k = 0; k < 3; ++k) s.shDc[3 * i + k] = 1.2f * (2.0f * u(rng) - 1.0f);
        // Degree 3 has 16 coefficients per channel; the first is in shDc, which leaves 15 x 3 = 45
        // per splat, matching shDegree = 3 and the 3 passed to project.
        for (int k = 0; k < 45; ++k) s.shRest[45 * i + k] = 0.1f * (2.0f * u(rng) - 1.0f);
    }
    return s;
}

RgbImage benchTarget(uint32_t width, uint32_t height) {
    RgbImage picture;
    picture.width = int32_t(width);
    picture.height = int32_t(height);
    picture.pixels.resize(size_t(width) * height * 3);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c)
                picture.pixels[(size_t(y) * width + x) * 3 + c] =
                    uint8_t(127 + 100 * std::sin((3 - c) * 0.011 * y + (1 + c) * 0.017 * x));
    return picture;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        disableImplicitLayers();
        VulkanContext context;
        KernelRegistry registry(context);
        const DeviceInfo& info = context.info();
        std::printf("device: %s\n", describeDevice(info).c_str());

        const Splats splats = benchSplats(kSplats);
        const float background[3] = {0.0f, 0.0f, 0.0f};
        // One learning rate per parameter group, indexed by g in the Adam loop; the array is sized
        // by kGroupCount.
        const float rates[kGroupCount] = {1.6e-4f, 5e-3f, 1e-3f, 5e-2f, 2.5e-3f, 1.25e-4f};
        LossWeights weights;
        weights.ssimWeight = 0.2f;

        const uint32_t sizes[2][2] = {{1280, 720}, {640, 360}};
        for (const auto& size : sizes) {
            const uint32_t width = size[0], height = size[1];
            const Camera camera = benchCamera(width, height);
            const RgbImage target = benchTarget(width, height);

            ParameterStore store;
            store.allocate(context, kSplats, true);
            Renderer renderer(context, registry, true);
            CommandRecorder rec(context, registry);
            // profiled holds what setProfiling returned; when it is false, the per-section GPU
            // lines are skipped and only wall times are printed.
            const bool profiled = rec.setProfiling(true);
            Transfer transfer(context);
            // Tiles are 16 pixels, rounded up: 1280 x 720 gives 80 x 45 tiles, and 640 x 360 gives
            // 40 x 23, since (360 + 15) / 16 = 23.
            renderer.reserve(kSplats, uint64_t(width) * height, (width + 15) / 16, (height + 15) / 16);

            // The forward part alone, for reference.
            {
                // The forward loop never changes the parameters, so one upload serves all its
                // steps.
                store.upload(transfer, splats, nullptr);
                double seconds = 0.0;
                for (int step = 1; step <= kWarmup + kTimedSteps; ++step) {
                    auto start = std::chrono::steady_clock::now();
                    uint32_t pairs = renderer.project(rec, store, kSplats, camera, 3);
                    renderer.rasterize(rec, store, kSplats, camera, pairs, background);
                    // The timed span includes submitAndWait, so it covers the GPU work as well as
                    // the recording.
                    rec.submitAndWait();
                    auto end = std::chrono::steady_clock::now();
                    if (step > kWarmup) seconds += std::chrono::duration<double>(end - start).count();
                }
                std::printf("forward_%ux%u: %.1f ms\n", width, height, 1000.0 * seconds / kTimedSteps);
            }
            for (int sg = 0; sg <= 1; ++sg) {
                for (int native = 0; native <= 1; ++native) {
                    // sg variants need subgroupReduce and native variants need floatAtomics; of
                    // the four combinations, only those the device supports run.
                    if ((sg && !info.subgroupReduce) || (native && !info.floatAtomics)) continue;
                    const std::string tag = "sg" + std::to_string(sg) + "_atomic" + std::to_string(native);
                    // With no arguments every runnable variant runs; otherwise only those whose
                    // tag, such as sg1_atomic0, appears on the command line.
                    if (argc > 1 && std::find(argv + 1, argv + argc, tag) == argv + argc) continue;
                    const std::string variant = "rasterize_backward:SG=" + std::to_string(sg) +
                                                ",NATIVE_ATOMIC=" + std::to_string(native);
                    renderer.setRasterizeBackwardKernel(variant);
                    // Uploaded again for each variant, so each starts from the same splats instead
                    // of those the previous variant's Adam steps changed.
                    store.upload(transfer, splats, nullptr);
                    renderer.stageGroundTruth(target);
                    double seconds = 0.0;
                    uint32_t pairs = 0;
                    std::map<std::string, double> sections;
                    for (int step = 1; step <= kWarmup + kTimedSteps; ++step) {
                        auto start = std::chrono::steady_clock::now();
                        pairs = renderer.project(rec, store, kSplats, camera, 3);
                        renderer.rasterize(rec, store, kSplats, camera, pairs, background);
                        renderer.lossAndBackward(rec, store, kSplats, camera, 3, weights, background, false);
                        rec.section("adam");
                        for (int g = 0; g < kGroupCount; ++g)
                            store.recordAdam(rec, g, rates[g], uint32_t(step));
                        rec.submitAndWait();
                        auto end = std::chrono::steady_clock::now();
                        if (step > kWarmup) seconds += std::chrono::duration<double>(end - start).count();
                        // The profile is taken after every step, warm-up included, so the warm-up
                        // sections are drained and only timed steps are summed.
                        std::map<std::string, double> profile = rec.takeProfile();
                        if (step > kWarmup)
                            for (const auto& [name, ms] : profile) sections[name] += ms;
                    }
                    std::printf("train_step_%ux%u_sg%d_atomic%d: %.1f ms\n", width, height, sg, native,
                                1000.0 * seconds / kTimedSteps);
                    // pairs holds the value from the last timed step.
                    std::printf("tile_pairs_%ux%u_sg%d_atomic%d: %u pairs\n", width, height, sg, native,
                                pairs);
                    if (!profiled) continue;
                    double gpu = 0.0;
                    // Each section is averaged over the timed steps, and the total line is the sum
                    // of those averages.
                    for (const auto& [name, ms] : sections) {
                        std::printf("gpu_%ux%u_sg%d_atomic%d_%s: %.1f ms\n", width, height, sg, native,
                                    name.c_str(), ms / kTimedSteps);
                        gpu += ms;
                    }
                    std::printf("gpu_%ux%u_sg%d_atomic%d_total: %.1f ms\n", width, height, sg, native,
                                gpu / kTimedSteps);
                }
            }
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
}
