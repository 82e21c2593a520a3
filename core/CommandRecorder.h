#pragma once
// Records dispatches, fills and copies into one command buffer (a barrier after each) and runs them as one
// batch. Belongs to one thread.
#include <vulkan/vulkan.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "core/KernelRegistry.h"

namespace tesk::gs {

class VulkanContext;
class GpuBuffer;
struct DeviceInfo;

// Work-group grid of a one-dimensional dispatch.
struct Grid1D {
    uint32_t x = 0;
    uint64_t y = 0;  // may exceed the device limit; dispatch1D refuses that
};
// groups = ceil(count / localSizeX); x = min(groups, maxWorkGroupCountX, 65535); y = ceil(groups / x).
Grid1D grid1D(uint64_t count, uint32_t localSizeX, const DeviceInfo& info);

class CommandRecorder {
  public:
    static constexpr uint32_t kSetsPerPool = 512;
    static constexpr uint32_t kDescriptorsPerPool = 8192;

    CommandRecorder(VulkanContext& context, KernelRegistry& registry);
    ~CommandRecorder();
    CommandRecorder(const CommandRecorder&) = delete;
    CommandRecorder& operator=(const CommandRecorder&) = delete;

    // Records one dispatch; a zero group count records nothing. Throws the binding-count, push-size,
    // unallocated-binding and storage-range messages. Any failure discards the whole pending batch.
    void dispatch(const std::string& name, std::initializer_list<BufferBinding> buffers, const void* push,
                  uint32_t pushBytes, uint32_t groupsX, uint32_t groupsY, uint32_t groupsZ);
    // Covers `count` items along x (spilling into y past 65535 groups); count 0 records nothing.
    void dispatch1D(const std::string& name, std::initializer_list<BufferBinding> buffers, const void* push,
                    uint32_t pushBytes, uint64_t count);
    // bytes (unless VK_WHOLE_SIZE) is rounded up to a multiple of 4 and cut at the buffer's end. An offset
    // that is not a multiple of 4 or not inside the buffer throws std::logic_error.
    void fill(GpuBuffer& buffer, uint32_t value, uint64_t bytes = VK_WHOLE_SIZE, uint64_t offset = 0);
    // A region outside either buffer, or overlapping itself in one buffer, throws std::logic_error.
    void copy(const GpuBuffer& src, GpuBuffer& dst, uint64_t bytes, uint64_t srcOffset = 0,
              uint64_t dstOffset = 0);
    // Ends, submits and waits (at most 120 s: "GPU work did not finish within 120 s") for everything
    // recorded since the last call; returns at once when nothing is recorded.
    void submitAndWait();
    // Drops everything recorded since the last submission without running it.
    void discard();

    // GPU time of named sections of the recorded work, from timestamp queries. Off by default; turning it
    // on returns false (and stays off) when the compute queue writes no timestamps.
    bool setProfiling(bool on);
    bool profiling() const { return profiling_; }
    // A section starts here and runs to the next section() or the end of the batch. Records nothing while
    // profiling is off; work before the first section of a batch is not counted.
    void section(const char* name);
    // Milliseconds per section name summed over the batches waited for since the last call; clears them.
    std::map<std::string, double> takeProfile();

    bool recording() const { return recording_; }
    uint32_t dispatchCount() const { return dispatchCount_; }
    size_t descriptorPoolCount() const { return descriptorPools_.size(); }
    size_t currentPool() const { return currentPool_; }
    VulkanContext& context() const { return *context_; }
    KernelRegistry& registry() const { return *registry_; }

    // The fence wait limit; 120 s. Tests shorten it to reach the time-out path.
    void setWaitLimit(std::chrono::nanoseconds limit) { waitLimit_ = limit; }

  private:
    void createCommandObjects();
    void begin();
    void barrier();
    void recordDispatch(const Kernel& kernel, const std::string& name,
                        std::initializer_list<BufferBinding> buffers, const void* push, uint32_t pushBytes,
                        uint32_t groupsX, uint32_t groupsY, uint32_t groupsZ);
    VkDescriptorSet allocateSet(VkDescriptorSetLayout layout, uint32_t descriptors);

    VulkanContext* context_;
    KernelRegistry* registry_;
    VkCommandPool commandPool_ = VK_NULL_HANDLE;
    VkCommandBuffer commandBuffer_ = VK_NULL_HANDLE;
    VkFence fence_ = VK_NULL_HANDLE;
    std::vector<VkDescriptorPool> descriptorPools_;
    size_t currentPool_ = 0;
    uint32_t poolSetsUsed_ = 0;         // sets taken from the current pool
    uint32_t poolDescriptorsUsed_ = 0;  // descriptors taken from the current pool
    bool recording_ = false;
    uint32_t dispatchCount_ = 0;
    std::chrono::nanoseconds waitLimit_{std::chrono::seconds(120)};

    static constexpr uint32_t kMaxTimestamps = 64;  // per batch; later sections go uncounted
    void collectTimestamps();
    bool profiling_ = false;
    bool batchProfiled_ = false;  // the pending batch reset the queries
    VkQueryPool queryPool_ = VK_NULL_HANDLE;
    double timestampPeriodNs_ = 1.0;
    uint64_t timestampMask_ = ~uint64_t{0};
    std::vector<std::string> sections_;  // the section started at each timestamp of the pending batch
    std::map<std::string, double> profile_;
};

}  // namespace tesk::gs
