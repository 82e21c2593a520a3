#pragma once
// GPU exclusive prefix sum of u32 values, in place, recorded into a CommandRecorder.
#include <cstdint>
#include <vector>

#include "core/GpuBuffer.h"

namespace tesk::gs {

class VulkanContext;
class CommandRecorder;

constexpr uint32_t kScanBlockSize = 1024;  // values per work group (256 invocations x 4)

class Scanner {
  public:
    explicit Scanner(VulkanContext& context);

    // Makes the level buffers able to scan up to n values; keeps buffers that are large enough. Must not
    // run while a recorded batch that uses the old buffers is pending.
    void reserve(uint64_t n);
    // Records an exclusive prefix sum (mod 2^32) of the first `count` values of `data`.
    void scan(CommandRecorder& rec, GpuBuffer& data, uint32_t count);
    // One level of the scan; throws std::logic_error "Scanner used beyond its reserved size; call reserve()
    // before recording" when the reservation is too small.
    void scanLevel(CommandRecorder& rec, GpuBuffer& data, uint32_t count, uint64_t level);
    // Throws the reserve message, without recording anything, unless `count` values can be scanned.
    void checkReserved(uint64_t count) const;

    size_t levelCount() const { return levels_.size(); }
    const GpuBuffer& level(size_t i) const { return levels_[i]; }

  private:
    VulkanContext* context_;
    std::vector<GpuBuffer> levels_;  // "scan_level": block sums of each level
};

}  // namespace tesk::gs
