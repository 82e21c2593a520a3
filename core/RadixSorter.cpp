/*
 * Records a least-significant-digit radix sort on the GPU. reserve sizes one shared histogram and
 * its scanner. Each sort checks the caller's buffers against that reservation, then records three
 * steps per 4-bit digit: a histogram dispatch, a scan of the histogram and a scatter dispatch.
 * Keys and values ping-pong between the caller's two buffer pairs, so which pair holds the result
 * depends on the pass count.
 */
#include "core/RadixSorter.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "core/CommandRecorder.h"
#include "core/VulkanContext.h"

namespace tesk::gs {

namespace {

constexpr uint32_t kDigitBits = 4;
constexpr uint32_t kBuckets = 16;
constexpr uint64_t kMinHistCounters = 16384;

uint64_t blocksOf(uint64_t n) {
    return (n + kScanBlockSize - 1) / kScanBlockSize;
}

}  // namespace

uint32_t bitWidth(uint32_t v) {
    uint32_t b = 1;
    while (b < 32 && (v >> b) != 0) ++b;
    return b;
}

RadixSorter::RadixSorter(VulkanContext& context) : context_(&context), scanner_(context) {}

void RadixSorter::reserve(uint64_t n) {
    const uint64_t blocks = blocksOf(n);
    if (!hist_ || hist_->size() < 4 * kBuckets * blocks)
        hist_ = std::make_unique<GpuBuffer>(*context_, std::max(kBuckets * blocks, kMinHistCounters) * 6,
                                            BufferKind::Device, "radix_hist");
    // Every sort that fits the histogram must also fit its scan, so the scan covers the whole buffer.
    scanner_.reserve(hist_->size() / 4);
}

bool RadixSorter::sort(CommandRecorder& rec, GpuBuffer& keys, GpuBuffer& values, GpuBuffer& keysTmp,
                       GpuBuffer& valuesTmp, uint32_t count, uint32_t bits) {
    if (count < 2) return false;
    if (bits > 32) throw std::logic_error("RadixSorter keys are at most 32 bits wide");
    // Example: 10 bits give 3 passes, so the result ends in keysTmp; 32 bits give 8 passes and end
    // back in keys. Zero bits record nothing and return true only when keys and keysTmp are the
    // same buffer.
    const uint32_t passes = (bits + kDigitBits - 1) / kDigitBits;
    if (passes == 0) return &keys == &keysTmp;

    const uint64_t blocks = blocksOf(count);
    // Every check comes before any dispatch, so a refused sort leaves the recorder untouched.
    if (!hist_ || hist_->size() < 4 * kBuckets * blocks)
        throw std::logic_error("RadixSorter used beyond its reserved size");
    scanner_.checkReserved(kBuckets * blocks);
    const uint64_t bytes = uint64_t(count) * 4;
    for (const GpuBuffer* b : {&keys, &values, &keysTmp, &valuesTmp})
        if (b->size() < bytes)
            throw std::logic_error("RadixSorter buffer '" + b->name() + "' holds fewer than count values");

    GpuBuffer* kIn = &keys;
    GpuBuffer* vIn = &values;
    GpuBuffer* kOut = &keysTmp;
    GpuBuffer* vOut = &valuesTmp;
    for (uint32_t pass = 0; pass < passes; ++pass) {
        // Push constants are the key count, the bit shift of this pass's digit and the block
        // count.
        const uint32_t push[3] = {count, pass * kDigitBits, static_cast<uint32_t>(blocks)};
        rec.dispatch1D("radix_hist", {*kIn, *hist_}, push, sizeof(push), blocks * 256);
        scanner_.scanLevel(rec, *hist_, static_cast<uint32_t>(kBuckets * blocks), 0);
        rec.dispatch1D("radix_scatter", {*kIn, *vIn, *kOut, *vOut, *hist_}, push, sizeof(push), blocks * 256);
        std::swap(kIn, kOut);
        std::swap(vIn, vOut);
    }
    return kIn == &keysTmp;
}

}  // namespace tesk::gs
