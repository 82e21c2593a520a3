#pragma once
// GPU buffers (one allocation each) and the staged copy engine that fills and reads them.
#include <vulkan/vulkan.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tesk::gs {

class VulkanContext;

enum class BufferKind : uint32_t {
    Device = 0,    // device-local storage buffer; the only kind kernels can bind
    Upload = 1,    // host-visible, coherent, mapped
    Readback = 2,  // host-visible, coherent, preferably cached, mapped
};

// One Vulkan buffer with a memory allocation of its own. Movable, not copyable.
class GpuBuffer {
  public:
    GpuBuffer() = default;
    // Size is `bytes` rounded up to a multiple of 16, at least 16. Throws the single-allocation and
    // out-of-memory messages with the name in them.
    GpuBuffer(VulkanContext& context, uint64_t bytes, BufferKind kind, const char* name = nullptr);
    ~GpuBuffer();
    GpuBuffer(GpuBuffer&& other) noexcept;
    GpuBuffer& operator=(GpuBuffer&& other) noexcept;
    GpuBuffer(const GpuBuffer&) = delete;
    GpuBuffer& operator=(const GpuBuffer&) = delete;

    // Destroys the handles; keeps the name and the context.
    void release();

    VulkanContext* context() const { return context_; }
    VkBuffer buffer() const { return buffer_; }
    VkDeviceMemory memory() const { return memory_; }
    uint64_t size() const { return size_; }
    void* mapped() const { return mapped_; }  // null for Device buffers
    const std::string& name() const { return name_; }
    explicit operator bool() const { return buffer_ != VK_NULL_HANDLE; }

  private:
    VulkanContext* context_ = nullptr;
    VkBuffer buffer_ = VK_NULL_HANDLE;
    VkDeviceMemory memory_ = VK_NULL_HANDLE;
    uint64_t size_ = 0;
    void* mapped_ = nullptr;
    std::string name_;
};

// Synchronous staged uploads, downloads and fills on the compute queue. One per thread.
class Transfer {
  public:
    static constexpr uint64_t kMinStaging = 1ull << 20;
    static constexpr uint64_t kMaxStaging = 64ull << 20;

    explicit Transfer(VulkanContext& context);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Throws "upload past the end of '<name>'" before writing anything; bytes 0 does nothing.
    void upload(GpuBuffer& dst, const void* src, uint64_t bytes, uint64_t offset = 0);
    // Throws "download past the end of '<name>'"; bytes 0 does nothing.
    void download(const GpuBuffer& src, void* dst, uint64_t bytes, uint64_t offset = 0);
    // vkCmdFillBuffer; bytes may be VK_WHOLE_SIZE. Offset and bytes must be multiples of 4 inside the
    // buffer (std::logic_error otherwise).
    void fill(GpuBuffer& dst, uint32_t value, uint64_t bytes = VK_WHOLE_SIZE, uint64_t offset = 0);
    // Records one command between the two barriers, submits it and waits without a time limit.
    void submit(const std::function<void(VkCommandBuffer)>& record);
    // Staging of min(bytes, 64 MiB), at least 1 MiB; never shrinks.
    void ensureStaging(uint64_t bytes);

    const GpuBuffer* staging() const { return staging_.get(); }
    uint64_t submissionCount() const { return submissions_; }

  private:
    VulkanContext* context_;
    VkCommandPool commandPool_ = VK_NULL_HANDLE;
    VkCommandBuffer commandBuffer_ = VK_NULL_HANDLE;
    VkFence fence_ = VK_NULL_HANDLE;
    std::unique_ptr<GpuBuffer> staging_;
    uint64_t submissions_ = 0;
};

// `count` u32 values of `src` from its start; empty without a submission when count is 0.
std::vector<uint32_t> downloadU32(Transfer& transfer, const GpuBuffer& src, uint64_t count);

}  // namespace tesk::gs
