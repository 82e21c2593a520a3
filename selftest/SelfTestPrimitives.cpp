// The scan, sort and forward-render checks.
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/CommandRecorder.h"
#include "core/GpuBuffer.h"
#include "core/KernelRegistry.h"
#include "core/ParameterStore.h"
#include "core/RadixSorter.h"
#include "core/Renderer.h"
#include "core/Scanner.h"
#include "core/VulkanContext.h"
#include "selftest/CpuReference.h"
#include "selftest/SelfTest.h"
#include "selftest/TestScenes.h"

namespace tesk {

// Each size gets its own buffers, scanner and recorder, so nothing carries over from one size to
// the next. The generator is seeded with 1, so a failing size fails the same way on every run.
void checkScan(gs::VulkanContext& context, gs::KernelRegistry& registry) {
    std::printf("scan\n");
    std::mt19937 generator(1);
    // Around the 1024-value block, and far enough beyond it to need block sums of block sums.
    for (uint32_t n : {1u, 5u, 1023u, 1024u, 1025u, 70000u, 3000001u}) {
        std::vector<uint32_t> input(n);
        for (uint32_t& value : input) value = static_cast<uint32_t>(generator()) % 17u;

        // The scan works in place: the result is read back from the same buffer the input was
        // uploaded to.
        gs::GpuBuffer data(context, uint64_t(n) * 4, gs::BufferKind::Device, "");
        gs::Transfer transfer(context);
        transfer.upload(data, input.data(), uint64_t(n) * 4, 0);
        gs::Scanner scanner(context);
        scanner.reserve(n);
        gs::CommandRecorder recorder(context, registry);
        scanner.scan(recorder, data, n);
        recorder.submitAndWait();
        const std::vector<uint32_t> output = gs::downloadU32(transfer, data, n);

        bool passed = output.size() == n;
        uint32_t sum = 0;  // wraps like the GPU's
        // This checks an exclusive scan, where output[i] must equal the sum of input[0..i-1]. For
        // example, input {3, 1, 4} must give {0, 3, 4}. The loop stops at the first mismatch.
        for (uint32_t i = 0; passed && i < n; ++i) {
            if (output[i] != sum) passed = false;
            sum += input[i];
        }
        reportResult(passed, "exclusive scan n=" + std::to_string(n));
    }
}

void checkRadixSort(gs::VulkanContext& context, gs::KernelRegistry& registry) {
    std::printf("radix sort\n");
    std::mt19937 generator(2);
    struct Case {
        uint32_t count;
        uint32_t bits;
    };
    static constexpr Case kCases[] = {{1, 32},      {7, 32},      {1024, 32},   {1025, 13},
                                      {100000, 32}, {777777, 13}, {2500000, 12}};
    for (const Case& c : kCases) {
        const uint32_t n = c.count;
        // Shifting 1u by 32 is undefined in C++, so 32 bits takes the full mask directly. 13 bits
        // gives 0x1fff.
        const uint32_t mask = c.bits < 32 ? (1u << c.bits) - 1u : 0xffffffffu;
        std::vector<uint32_t> keys(n), values(n);
        for (uint32_t i = 0; i < n; ++i) {
            keys[i] = static_cast<uint32_t>(generator()) & mask;
            if (i % 5 == 0) keys[i] &= 63u;  // long runs of equal keys test stability
            // Each value holds its key's original index, so after the sort the values show where
            // every key came from.
            values[i] = i;
        }

        const uint64_t bytes = uint64_t(n) * 4;
        gs::GpuBuffer keyBuffer(context, bytes, gs::BufferKind::Device, "");
        gs::GpuBuffer valueBuffer(context, bytes, gs::BufferKind::Device, "");
        gs::GpuBuffer keyTemp(context, bytes, gs::BufferKind::Device, "");
        gs::GpuBuffer valueTemp(context, bytes, gs::BufferKind::Device, "");
        gs::Transfer transfer(context);
        transfer.upload(keyBuffer, keys.data(), bytes, 0);
        transfer.upload(valueBuffer, values.data(), bytes, 0);
        gs::RadixSorter sorter(context);
        sorter.reserve(n);
        gs::CommandRecorder recorder(context, registry);
        // The return value says which pair of buffers holds the sorted result, and both downloads
        // below follow it.
        const bool inTemp = sorter.sort(recorder, keyBuffer, valueBuffer, keyTemp, valueTemp, n, c.bits);
        recorder.submitAndWait();
        const std::vector<uint32_t> gpuKeys = gs::downloadU32(transfer, inTemp ? keyTemp : keyBuffer, n);
        const std::vector<uint32_t> gpuValues =
            gs::downloadU32(transfer, inTemp ? valueTemp : valueBuffer, n);

        const std::vector<uint32_t> reference = stableOrderByKey(keys);
        bool passed = gpuKeys.size() == n && gpuValues.size() == n && reference.size() == n;
        for (uint32_t i = 0; passed && i < n; ++i) {
            // The GPU values must match the reference order of indices exactly, so two equal keys
            // that swap places fail the check. Each GPU key must also be the key stored at that
            // index.
            if (gpuValues[i] != reference[i] || gpuKeys[i] != keys[reference[i]]) passed = false;
        }
        reportResult(passed, "stable sort n=" + std::to_string(n) + " bits=" + std::to_string(c.bits));
    }
}

void checkForwardRender(gs::VulkanContext& context, gs::KernelRegistry& registry) {
    std::printf("forward render vs CPU reference\n");
    constexpr uint32_t kCount = 3000, kWidth = 200, kHeight = 150;
    for (int degree : {0, 3}) {
        // The seeds are 7 and 10, so each degree renders a different scene.
        const TestScene scene = makeTestScene(kCount, kWidth, kHeight, uint32_t(degree + 7));

        gs::Renderer renderer(context, registry, true);
        gs::CommandRecorder recorder(context, registry);
        gs::Transfer transfer(context);
        gs::ParameterStore store;
        store.allocate(context, kCount, true);
        // The tile counts round up, so a partial tile at the right or bottom edge is still
        // covered.
        renderer.reserve(kCount, uint64_t(kWidth) * kHeight, (kWidth + gs::kTileSize - 1) / gs::kTileSize,
                         (kHeight + gs::kTileSize - 1) / gs::kTileSize);
        store.upload(transfer, scene.splats, nullptr);

        const float black[3] = {0.0f, 0.0f, 0.0f};
        const uint32_t pairs = renderer.project(recorder, store, kCount, scene.camera, uint32_t(degree));
        renderer.rasterize(recorder, store, kCount, scene.camera, pairs, black);
        recorder.submitAndWait();
        const std::vector<float> gpu = renderer.readImage(transfer, scene.camera);
        const std::vector<float> cpu = cpuRenderFloat(scene, degree);

        // 200 × 150 pixels × 3 channels gives 90000 floats to compare.
        const size_t values = size_t(kWidth) * kHeight * 3;
        double diffSum = 0.0, diffMax = 0.0, cpuSum = 0.0;
        size_t above = 0;
        bool sized = gpu.size() == values && cpu.size() == values;
        for (size_t i = 0; sized && i < values; ++i) {
            const double diff = std::abs(double(gpu[i]) - double(cpu[i]));
            diffSum += diff;
            // A NaN on the GPU side must count as a miss, not vanish in the comparisons.
            if (!(diff <= diffMax)) diffMax = std::isnan(diff) ? INFINITY : diff;
            // The negated comparison counts a NaN as above the threshold. A NaN also makes diffSum
            // NaN, so the mean test below fails as well.
            if (!(diff <= 2e-3)) ++above;
            cpuSum += cpu[i];
        }
        const double meanDiff = diffSum / double(values);
        char text[200];
        std::snprintf(text, sizeof text,
                      "SH degree %d: mean |diff| %.2e, max %.2e, %zu of %zu values > 2e-3 (image mean %.3f)",
                      degree, meanDiff, diffMax, above, values, cpuSum / double(values));
        // Passing needs both images at the right size, a mean difference below 1e-4, and fewer
        // than values / 200 entries above 2e-3, which here is fewer than 450 of 90000. The image
        // mean is only printed.
        reportResult(sized && meanDiff < 1e-4 && above < values / 200, text);
    }
}

}  // namespace tesk
