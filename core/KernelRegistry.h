#pragma once
// Compute pipelines built on first request from the embedded SPIR-V table.
#include <vulkan/vulkan.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tesk::gs {

class VulkanContext;
class GpuBuffer;

constexpr uint32_t kMaxKernelBindings = 16;
constexpr uint32_t kMaxPushBytes = 128;

// One built kernel; owned by the registry, its address stays valid for the registry's lifetime.
struct Kernel {
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkPipelineLayout pipelineLayout = VK_NULL_HANDLE;
    VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
    uint32_t bindingCount = 0;                   // one more than the highest Binding decoration
    std::array<uint32_t, 3> localSize{1, 1, 1};  // from the LocalSize execution mode
};

// What the registry reads from a SPIR-V module.
struct SpirvLayout {
    uint32_t bindingCount = 0;
    std::array<uint32_t, 3> localSize{1, 1, 1};
};
// Throws "not a SPIR-V module" for fewer than 5 words or a wrong magic number.
SpirvLayout readSpirvLayout(const uint32_t* words, size_t wordCount);

// One kernel argument; its position in the list is its binding number.
struct BufferBinding {
    GpuBuffer* buffer = nullptr;
    uint64_t offset = 0;
    uint64_t range = VK_WHOLE_SIZE;  // the rest of the buffer

    BufferBinding(GpuBuffer& b, uint64_t offset_ = 0, uint64_t range_ = VK_WHOLE_SIZE)
        : buffer(&b), offset(offset_), range(range_) {}
    BufferBinding(GpuBuffer* b, uint64_t offset_ = 0, uint64_t range_ = VK_WHOLE_SIZE)
        : buffer(b), offset(offset_), range(range_) {}
};

class KernelRegistry {
  public:
    explicit KernelRegistry(VulkanContext& context);
    ~KernelRegistry();
    KernelRegistry(const KernelRegistry&) = delete;
    KernelRegistry& operator=(const KernelRegistry&) = delete;

    // Builds the kernel on first request (thread-safe). Throws "No embedded shader named '<name>'",
    // "not a SPIR-V module", "shader '<name>' binds too many buffers" or a vkCheck message.
    const Kernel& kernel(const std::string& name);

    // "rasterize_backward:SG=<0|1>,NATIVE_ATOMIC=<0|1>" for this device.
    std::string rasterizeBackwardVariant() const;

    VulkanContext& context() const { return *context_; }
    size_t builtCount() const;

  private:
    VulkanContext* context_;
    mutable std::mutex mutex_;
    std::map<std::string, std::unique_ptr<Kernel>> kernels_;
    VkPipelineCache pipelineCache_ = VK_NULL_HANDLE;
};

}  // namespace tesk::gs
