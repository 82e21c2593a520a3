#pragma once
// Stable GPU sort of u32 keys with u32 values, 4 bits per pass, recorded into a CommandRecorder.
#include <cstdint>
#include <memory>

#include "core/GpuBuffer.h"
#include "core/Scanner.h"

namespace tesk::gs {

class VulkanContext;
class CommandRecorder;

// Smallest b in 1..32 with v >> b == 0: 1 for 0 and 1, 8 for 255, 32 from 2^31.
uint32_t bitWidth(uint32_t v);

class RadixSorter {
  public:
    explicit RadixSorter(VulkanContext& context);

    // Makes room to sort up to n pairs (histogram and the scan of all of it).
    void reserve(uint64_t n);
    // Records a stable ascending sort of the first `count` pairs by the low 4*ceil(bits/4) key bits.
    // Returns true when the result is in keysTmp/valuesTmp, false when in keys/values. count < 2 records
    // nothing and returns false. Throws std::logic_error "RadixSorter used beyond its reserved size" (or the
    // scanner's reserve message) before recording anything.
    bool sort(CommandRecorder& rec, GpuBuffer& keys, GpuBuffer& values, GpuBuffer& keysTmp,
              GpuBuffer& valuesTmp, uint32_t count, uint32_t bits);

    const GpuBuffer* hist() const { return hist_.get(); }
    const Scanner& scanner() const { return scanner_; }

  private:
    VulkanContext* context_;
    Scanner scanner_;
    std::unique_ptr<GpuBuffer> hist_;  // "radix_hist": 16 counters per block of 1024 keys
};

}  // namespace tesk::gs
