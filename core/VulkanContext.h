#pragma once
// The one Vulkan connection of a process: instance, chosen device, queues with their locks, memory
// properties; plus device listing, scoring and the loader environment.
#include <vulkan/vulkan.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace tesk::gs {

// What the caller asks for.
struct DeviceOptions {
    std::vector<std::string> instanceExtensions;  // required by the window system
    bool presentation = false;                    // the context must be able to present to a window
    int32_t deviceIndex = -1;                     // index into listDevices(); -1 chooses automatically
    bool validation = false;                      // Khronos validation layer + messenger
    bool forceFallbacks = false;                  // pretend there are no float atomics / subgroup reduce
};

// Capabilities of one physical device.
struct DeviceInfo {
    std::string name;
    std::string driver;  // driver name, a blank, driver info; empty when the device does not report it
    uint32_t vendorID = 0;
    uint32_t apiVersion = 0;
    VkPhysicalDeviceType deviceType = VkPhysicalDeviceType(0);
    uint64_t deviceLocalBytes = 0;          // largest device-local heap ("VRAM")
    uint64_t maxAllocationSize = 1u << 30;  // 1 GiB when the device reports 0
    uint64_t maxStorageBufferRange = 0;
    uint32_t subgroupSize = 0;
    uint32_t maxPushConstantsSize = 128;
    uint32_t maxWorkGroupCountX = 65535;
    uint32_t maxWorkGroupCountY = 65535;
    bool floatAtomics = false;
    bool subgroupReduce = false;
    bool memoryBudget = false;
};

// The switches in force once the TESK_* environment has been applied over the caller's options.
struct EffectiveSwitches {
    bool validation = false;
    bool forceFallbacks = false;
    int32_t deviceIndex = -1;
};

// One physical device as seen by the choice: its capabilities and the queue family findQueueFamily picked
// for it (-1 when none qualifies).
struct DeviceCandidate {
    DeviceInfo info;
    int32_t queueFamily = -1;
};

// How the queues of a device are requested.
struct QueuePlan {
    uint32_t queueFamily = 0;    // main queue family
    uint32_t computeFamily = 0;  // family of the compute queue
    uint32_t mainQueues = 1;     // queues requested from queueFamily (1 or 2)
    bool shared = true;          // one queue (and one mutex) serves drawing and compute
};

class VulkanContext {
  public:
    explicit VulkanContext(const DeviceOptions& options = DeviceOptions());
    ~VulkanContext();
    VulkanContext(const VulkanContext&) = delete;
    VulkanContext& operator=(const VulkanContext&) = delete;

    VkInstance instance() const { return instance_; }
    VkDebugUtilsMessengerEXT debugMessenger() const { return debugMessenger_; }
    VkPhysicalDevice physicalDevice() const { return physicalDevice_; }
    VkDevice device() const { return device_; }
    VkQueue computeQueue() const { return computeQueue_; }
    uint32_t computeFamily() const { return computeFamily_; }
    VkQueue queue() const { return queue_; }
    uint32_t queueFamily() const { return queueFamily_; }
    const DeviceInfo& info() const { return info_; }
    const VkPhysicalDeviceMemoryProperties& memoryProperties() const { return memoryProperties_; }

    // Guards every submission and presentation on queue().
    std::mutex& queueMutex() const { return queueMutex_; }
    // Guards every submission on computeQueue(); the same object as queueMutex() when one queue serves both.
    std::mutex& computeMutex() const { return *computeMutex_; }
    bool computeQueueShared() const { return computeMutex_ == &queueMutex_; }

    // Index of a memory type allowed by typeBits with all `required` (and, if possible, all `preferred`)
    // flags. Throws "No suitable Vulkan memory type".
    uint32_t findMemoryType(uint32_t typeBits, VkMemoryPropertyFlags required,
                            VkMemoryPropertyFlags preferred) const;

    // Largest device-local heap usage and budget; both 0 without VK_EXT_memory_budget. Never throws.
    void memoryBudget(uint64_t& usage, uint64_t& budget) const;

    // A batch whose fence wait timed out may still run on the GPU. Its owner hands the command pool, fence
    // and descriptor pools over here; they are destroyed once the fence has signalled. Buffer releases call
    // waitForStalledWork() first so that no memory the GPU may still use is freed.
    void adoptStalledBatch(VkCommandPool pool, VkFence fence, std::vector<VkDescriptorPool> descriptorPools);
    bool hasStalledWork() const { return stalledCount_.load(std::memory_order_acquire) != 0; }
    void waitForStalledWork();

  private:
    struct StalledBatch {
        VkCommandPool pool;
        VkFence fence;
        std::vector<VkDescriptorPool> descriptorPools;
    };
    void destroyStalled(StalledBatch& batch);

    VkInstance instance_ = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT debugMessenger_ = VK_NULL_HANDLE;
    VkPhysicalDevice physicalDevice_ = VK_NULL_HANDLE;
    VkDevice device_ = VK_NULL_HANDLE;
    VkQueue computeQueue_ = VK_NULL_HANDLE;
    uint32_t computeFamily_ = 0;
    VkQueue queue_ = VK_NULL_HANDLE;
    uint32_t queueFamily_ = 0;
    DeviceInfo info_;
    VkPhysicalDeviceMemoryProperties memoryProperties_{};
    mutable std::mutex queueMutex_;
    mutable std::mutex computeQueueMutex_;
    std::mutex* computeMutex_ = &computeQueueMutex_;

    std::mutex stalledMutex_;
    std::vector<StalledBatch> stalled_;
    std::atomic<uint32_t> stalledCount_{0};
};

// Sets VK_LOADER_LAYERS_DISABLE=~implicit~ and DISABLE_VULKAN_OBS_CAPTURE=1 unless TESK_ALLOW_VULKAN_LAYERS
// is a non-zero number. Call first thing in main, before any Vulkan call or thread.
void disableImplicitLayers();

// Every physical device in the loader's order; the position is the device index.
std::vector<DeviceInfo> listDevices();

// "name — Vulkan 1.3.255, 8192 MB VRAM, subgroup 32, float atomics native, subgroup reduce yes"
std::string describeDevice(const DeviceInfo& info);

// The implicit-layer manifests (*.json) of the loader's implicit_layer.d folders, system folders first,
// then the user's. Only logged.
std::vector<std::string> listImplicitLayers();
// The folders listImplicitLayers() searches, in order (from XDG_* and HOME).
std::vector<std::string> implicitLayerFolders();

// Throws std::runtime_error "<call> failed (VkResult <n>)[suffix]" unless result is VK_SUCCESS.
void vkCheck(VkResult result, const char* call);

// A command pool on `queueFamily` whose buffers can be reset, one primary command buffer from it and an
// unsignalled fence: what one thread needs to record and wait for its own submissions. Throws the Vulkan
// failure message and leaves nothing behind; the caller destroys the fence and the pool.
struct CommandObjects {
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer buffer = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
};
CommandObjects makeCommandObjects(VkDevice device, uint32_t queueFamily);

// atoi-like parsing of an environment value: leading blanks, optional sign, digits; anything else gives 0.
// Values beyond the i32 range are clamped. Null gives 0.
int32_t parseEnvInt(const char* text);
// Applies TESK_VALIDATION, TESK_FORCE_FALLBACKS and TESK_DEVICE (null when unset) over the options.
EffectiveSwitches resolveSwitches(const DeviceOptions& options, const char* validationEnv,
                                  const char* forceFallbacksEnv, const char* deviceEnv);
// The same with the process environment.
EffectiveSwitches resolveSwitches(const DeviceOptions& options);

// Automatic-choice score: type score (discrete 3000, integrated 2000, CPU 0, other 1000) plus one point per
// 16 MiB of device-local memory, at most 999.
int64_t deviceScore(const DeviceInfo& info);
// Index of the device to use. deviceIndex < 0 chooses automatically among the devices with a queue family
// and Vulkan 1.1; otherwise that device. Throws the user-facing messages.
size_t chooseDevice(const std::vector<DeviceCandidate>& devices, int32_t deviceIndex);
// First family with compute (and graphics when presentation is set); -1 when none.
int32_t findQueueFamily(const std::vector<VkQueueFamilyProperties>& families, bool presentation);
int32_t findQueueFamily(VkPhysicalDevice device, bool presentation);
// Queue families and counts to request. Throws "The selected GPU has no suitable queue family."
QueuePlan planQueues(const std::vector<VkQueueFamilyProperties>& families, bool presentation);

// Internal to the core.
VkInstance createInstance(const DeviceOptions& options, bool validation, bool& debugUtils);
DeviceInfo probeDevice(VkPhysicalDevice device, bool forceFallbacks);
std::vector<VkExtensionProperties> listDeviceExtensions(VkPhysicalDevice device);

// Validation messages (warning and error) seen by this process so far. Tests use the observer to fail on
// any message; it is called on the thread that made the offending Vulkan call. Null removes it.
uint64_t validationMessageCount();
using ValidationObserver = void (*)(const char* message);
void setValidationObserver(ValidationObserver observer);

}  // namespace tesk::gs
