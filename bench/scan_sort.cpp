// Throughput of the GPU exclusive scan and the stable key/value radix sort, beside the CPU's
// std::exclusive_scan and std::stable_sort on the same data. Prints "name: value unit" lines.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "core/CommandRecorder.h"
#include "core/GpuBuffer.h"
#include "core/KernelRegistry.h"
#include "core/RadixSorter.h"
#include "core/Scanner.h"
#include "core/VulkanContext.h"

using namespace tesk::gs;
using Clock = std::chrono::steady_clock;

namespace {

// CPU time of the whole process (all threads): on a CPU device such as lavapipe it is the work a kernel
// costs, whatever else the machine is running.
double processCpuMs() {
    // User and system time are summed and converted to milliseconds. For example, 1 s plus 250000
    // us of user time adds 1250 ms.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3 + usage.ru_stime.tv_sec * 1e3 +
           usage.ru_stime.tv_usec / 1e3;
}

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Each key stays paired with its value, so the CPU baseline can be compared with the GPU output
// value by value.
struct Pair {
    uint32_t key, value;
};

void line(const std::string& name, double value, const char* unit) {
    std::printf("%s: %.3f %s\n", name.c_str(), value, unit);
    std::fflush(stdout);
}

// Best of `runs` timings of `timed`, each after an untimed `prepare`; `cpuMs` gets the process CPU time of
// the fastest run.
template <class Prepare, class Timed>
double best(int runs, Prepare prepare, Timed timed, double* cpuMs = nullptr) {
    // Starting at 1e300 makes the first run always count as the best so far.
    double bestMs = 1e300;
    for (int i = 0; i < runs; ++i) {
        // The preparation runs outside the timed window. Here that means restoring inputs that the
        // previous run overwrote in place.
        prepare();
        const double cpuStart = processCpuMs();
        auto start = Clock::now();
        timed();
        const double ms = msSince(start);
        if (ms < bestMs) {
            bestMs = ms;
            // The CPU time is only taken for the run that set the best wall time, so the two
            // reported figures describe the same run.
            if (cpuMs) *cpuMs = processCpuMs() - cpuStart;
        }
    }
    return bestMs;
}

void benchSize(VulkanContext& ctx, KernelRegistry& registry, uint32_t n, const std::string& label, int runs) {
    // Seeding with n gives each size different data, but the same data on every run.
    std::mt19937 rng(1234 + n);
    std::vector<uint32_t> keys(n), values(n);
    for (uint32_t i = 0; i < n; ++i) {
        keys[i] = rng();
        // Each value is its original index. Among equal keys a stable sort keeps the values
        // ascending, so comparing values also checks stability.
        values[i] = i;
    }
    // Each element is 4 bytes, so 1 << 20 elements take 4 MiB per buffer.
    const uint64_t bytes = uint64_t(n) * 4;
    Transfer transfer(ctx);
    CommandRecorder rec(ctx, registry);
    GpuBuffer k(ctx, bytes, BufferKind::Device, "keys"), v(ctx, bytes, BufferKind::Device, "values");
    GpuBuffer kt(ctx, bytes, BufferKind::Device, "keys_tmp"),
        vt(ctx, bytes, BufferKind::Device, "values_tmp");

    // Exclusive scan of small counts (as the renderer scans per-Gaussian tile counts).
    std::vector<uint32_t> counts(n);
    for (auto& c : counts) c = rng() % 16;
    Scanner scanner(ctx);
    scanner.reserve(n);
    // The scan works in place on k, which is read back below. Each run therefore re-uploads the
    // counts first, or later runs would scan an already scanned array.
    const double scanMs = best(
        runs, [&] { transfer.upload(k, counts.data(), bytes); },
        [&] {
            scanner.scan(rec, k, n);
            rec.submitAndWait();
        });
    std::vector<uint32_t> scanned(n);
    const double cpuScanMs = best(
        runs, [] {},
        [&] { std::exclusive_scan(counts.begin(), counts.end(), scanned.begin(), uint32_t(0)); });
    // Only the last GPU run's result is checked, after all the timing is done.
    if (downloadU32(transfer, k, n) != scanned) throw std::runtime_error("GPU scan differs from the CPU");
    line("scan_" + label, scanMs, "ms");
    // n / ms / 1e3 gives millions of keys per second; for example 1048576 keys in 2 ms is 524.3
    // Mkeys/s.
    line("scan_" + label + "_throughput", n / scanMs / 1e3, "Mkeys/s");
    line("cpu_exclusive_scan_" + label, cpuScanMs, "ms");

    // Stable 32-bit key/value sort.
    RadixSorter sorter(ctx);
    sorter.reserve(n);
    bool inTmp = false;
    double sortCpuMs = 0;
    const double sortMs = best(
        runs,
        [&] {
            transfer.upload(k, keys.data(), bytes);
            transfer.upload(v, values.data(), bytes);
        },
        [&] {
            // sort reports whether the result ended up in the temporary buffers. That decides
            // which pair of buffers is read back below.
            inTmp = sorter.sort(rec, k, v, kt, vt, n, 32);
            rec.submitAndWait();
        },
        &sortCpuMs);
    std::vector<Pair> pairs(n), sorted;
    const double cpuSortMs = best(
        runs,
        [&] {
            // std::stable_sort works in place, so each run rebuilds the unsorted pairs. Otherwise
            // later runs would time already sorted input.
            sorted.resize(n);
            for (uint32_t i = 0; i < n; ++i) sorted[i] = {keys[i], values[i]};
        },
        [&] {
            std::stable_sort(sorted.begin(), sorted.end(),
                             [](const Pair& a, const Pair& b) { return a.key < b.key; });
        });
    const auto gpuKeys = downloadU32(transfer, inTmp ? kt : k, n);
    const auto gpuValues = downloadU32(transfer, inTmp ? vt : v, n);
    // Keys alone would only show that the output is sorted. Matching values also shows the GPU
    // order is the stable one.
    for (uint32_t i = 0; i < n; ++i)
        if (gpuKeys[i] != sorted[i].key || gpuValues[i] != sorted[i].value)
            throw std::runtime_error("GPU sort differs from std::stable_sort");

    line("radix_sort_" + label + "_32bit", sortMs, "ms");
    line("radix_sort_" + label + "_32bit_throughput", n / sortMs / 1e3, "Mkeys/s");
    line("radix_sort_" + label + "_32bit_process_cpu_time", sortCpuMs, "ms");
    line("cpu_stable_sort_" + label, cpuSortMs, "ms");
    line("cpu_stable_sort_" + label + "_throughput", n / cpuSortMs / 1e3, "Mkeys/s");
    // cpuSortMs / sortMs: a value above 1 means the radix sort beat std::stable_sort.
    line("radix_sort_" + label + "_speedup_over_stable_sort", cpuSortMs / sortMs, "x");
}

}  // namespace

int main(int argc, char** argv) {
    try {
        disableImplicitLayers();
        // At least one run always happens; a non-numeric argument gives 0 from atoi, which becomes
        // 1.
        const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
        VulkanContext ctx;
        KernelRegistry registry(ctx);
        std::printf("device: %s\n", describeDevice(ctx.info()).c_str());
        benchSize(ctx, registry, 1u << 20, "1M", runs);
        benchSize(ctx, registry, 4u << 20, "4M", runs);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
}
