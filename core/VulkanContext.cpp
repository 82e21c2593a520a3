/*
 * Creates and owns a Vulkan instance, an optional validation messenger, the chosen physical
 * device, a logical device and its queues. Pure helpers make each choice from plain data:
 * environment switches, device scores and the queue plan. The constructor resolves switches,
 * builds the instance with implicit layers disabled, probes and scores every device, plans queues,
 * probes the chosen device again with any forced fallbacks, then creates the device and fetches
 * queues. Work whose fence may still be pending is parked as stalled batches and freed only after
 * it ends.
 */
#include "core/VulkanContext.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace tesk::gs {

namespace {

constexpr uint32_t kVulkan11 = VK_API_VERSION_1_1;  // 4198400
constexpr uint32_t kVulkan12 = VK_API_VERSION_1_2;

// These globals are shared by every context. They are atomic so the callback and readers on other
// threads need no lock.
std::atomic<uint64_t> gValidationMessages{0};
std::atomic<ValidationObserver> gValidationObserver{nullptr};

// True only when the variable is set and parses to a non-zero number; a missing value, "0" and
// non-numeric text all count as off.
bool envFlag(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && parseEnvInt(value) != 0;
}

VKAPI_ATTR VkBool32 VKAPI_CALL validationCallback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                  VkDebugUtilsMessageTypeFlagsEXT,
                                                  const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
    // Verbose and info messages are dropped. The severity bits grow with severity, so one
    // comparison keeps warnings and errors.
    if (severity < VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) return VK_FALSE;
    const char* text = (data != nullptr && data->pMessage != nullptr) ? data->pMessage : "";
    std::fprintf(stderr, "[vulkan] %s\n", text);
    // The log file is opened in append mode and closed for every message, so each line is on disk
    // even if the process dies soon after.
    if (const char* logPath = std::getenv("TESK_VALIDATION_LOG")) {
        if (FILE* file = std::fopen(logPath, "a")) {
            std::fprintf(file, "[vulkan] %s\n", text);
            std::fclose(file);
        }
    }
    // The counter is incremented before the observer is called, so an observer that reads
    // validationMessageCount sees this message counted.
    gValidationMessages.fetch_add(1);
    if (ValidationObserver observer = gValidationObserver.load()) observer(text);
    // Returning VK_FALSE lets the Vulkan call that raised the message continue.
    return VK_FALSE;
}

// Uses the count-then-fill idiom; the final resize trims the vector if the second call reports
// fewer families.
std::vector<VkQueueFamilyProperties> queueFamilies(VkPhysicalDevice device) {
    uint32_t count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(device, &count, nullptr);
    std::vector<VkQueueFamilyProperties> families(count);
    vkGetPhysicalDeviceQueueFamilyProperties(device, &count, families.data());
    families.resize(count);
    return families;
}

bool hasExtension(const std::vector<VkExtensionProperties>& extensions, const char* name) {
    for (const auto& e : extensions)
        if (std::strcmp(e.extensionName, name) == 0) return true;
    return false;
}

// The first call goes through vkCheck. A VK_INCOMPLETE from the second call is accepted, and the
// vector is trimmed to the count it wrote; vkCheck would throw on that code.
std::vector<VkPhysicalDevice> enumerateDevices(VkInstance instance) {
    uint32_t count = 0;
    vkCheck(vkEnumeratePhysicalDevices(instance, &count, nullptr), "vkEnumeratePhysicalDevices");
    std::vector<VkPhysicalDevice> devices(count);
    if (count > 0) {
        VkResult r = vkEnumeratePhysicalDevices(instance, &count, devices.data());
        if (r != VK_INCOMPLETE) vkCheck(r, "vkEnumeratePhysicalDevices");
    }
    devices.resize(count);
    return devices;
}

// Decodes the packed Vulkan version as major (7 bits from bit 22), minor (10 bits from bit 12) and
// patch (low 12 bits). The major mask leaves out the top variant bits. VK_API_VERSION_1_1 prints
// as "1.1.0".
std::string versionText(uint32_t v) {
    return std::to_string((v >> 22) & 0x7F) + "." + std::to_string((v >> 12) & 0x3FF) + "." +
           std::to_string(v & 0xFFF);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Environment and pure choice logic

int32_t parseEnvInt(const char* text) {
    // Parses a base-10 prefix: "3x" gives 3, and text with no digits or a null pointer gives 0.
    // Values outside the int32 range saturate at its limits instead of wrapping.
    if (text == nullptr) return 0;
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(text, &end, 10);
    if (end == text) return 0;
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

EffectiveSwitches resolveSwitches(const DeviceOptions& options, const char* validationEnv,
                                  const char* forceFallbacksEnv, const char* deviceEnv) {
    EffectiveSwitches s;
    // The environment can only turn validation and fallbacks on, never off.
    s.validation = options.validation || (validationEnv != nullptr && parseEnvInt(validationEnv) != 0);
    s.forceFallbacks =
        options.forceFallbacks || (forceFallbacksEnv != nullptr && parseEnvInt(forceFallbacksEnv) != 0);
    // A set device variable overrides the option even when it is not a number, so "abc" selects
    // device 0. A negative result leaves the choice to scoring.
    s.deviceIndex = deviceEnv != nullptr ? parseEnvInt(deviceEnv) : options.deviceIndex;
    return s;
}

EffectiveSwitches resolveSwitches(const DeviceOptions& options) {
    return resolveSwitches(options, std::getenv("TESK_VALIDATION"), std::getenv("TESK_FORCE_FALLBACKS"),
                           std::getenv("TESK_DEVICE"));
}

// The type gives the thousands and the largest device-local heap adds one point per 16 MiB, capped
// at 999. A discrete GPU with 8 GiB scores 3000 + 512 = 3512. An integrated GPU tops out at 2999,
// below any discrete GPU. Types not listed get 1000 and CPU devices 0.
int64_t deviceScore(const DeviceInfo& info) {
    int64_t typeScore = 1000;
    switch (info.deviceType) {
        case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
            typeScore = 3000;
            break;
        case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
            typeScore = 2000;
            break;
        case VK_PHYSICAL_DEVICE_TYPE_CPU:
            typeScore = 0;
            break;
        default:
            break;
    }
    return typeScore + static_cast<int64_t>(std::min<uint64_t>(info.deviceLocalBytes >> 24, 999));
}

size_t chooseDevice(const std::vector<DeviceCandidate>& devices, int32_t deviceIndex) {
    if (devices.empty()) throw std::runtime_error("No Vulkan GPU found. Update the graphics driver.");
    // An explicit index skips the queue-family check and the scoring, and checks only the range
    // and the Vulkan version.
    if (deviceIndex >= 0) {
        if (static_cast<size_t>(deviceIndex) >= devices.size())
            throw std::runtime_error("Vulkan device index out of range");
        const DeviceInfo& info = devices[deviceIndex].info;
        // Everything here relies on Vulkan 1.1 entry points; a 1.0 device would fail obscurely later.
        if (info.apiVersion < kVulkan11)
            throw std::runtime_error("The selected GPU (" + info.name + ") supports only Vulkan " +
                                     versionText(info.apiVersion) + "; Vulkan 1.1 is required.");
        return static_cast<size_t>(deviceIndex);
    }
    // Devices with no usable queue family or with a version below 1.1 are skipped. The strict
    // comparison keeps the earliest index on a tie. Every score is at least 0, so any eligible
    // device, including a CPU device, beats the initial -1.
    int64_t best = -1;
    size_t chosen = 0;
    for (size_t i = 0; i < devices.size(); ++i) {
        if (devices[i].queueFamily < 0) continue;
        if (devices[i].info.apiVersion < kVulkan11) continue;
        int64_t score = deviceScore(devices[i].info);
        if (score > best) {
            best = score;
            chosen = i;
        }
    }
    if (best < 0) throw std::runtime_error("No Vulkan 1.1 GPU with a compute queue was found.");
    return chosen;
}

// Returns the first family with compute, which must also support graphics when presentation is
// wanted, or -1 when none fits.
int32_t findQueueFamily(const std::vector<VkQueueFamilyProperties>& families, bool presentation) {
    for (size_t i = 0; i < families.size(); ++i) {
        VkQueueFlags flags = families[i].queueFlags;
        if (!(flags & VK_QUEUE_COMPUTE_BIT)) continue;
        if (presentation && !(flags & VK_QUEUE_GRAPHICS_BIT)) continue;
        return static_cast<int32_t>(i);
    }
    return -1;
}

int32_t findQueueFamily(VkPhysicalDevice device, bool presentation) {
    return findQueueFamily(queueFamilies(device), presentation);
}

// The main family comes from findQueueFamily. Without presentation it also serves compute, with
// QueuePlan's defaults for the rest. With presentation, a compute-only family is preferred for
// compute. Failing that, a second queue of the main family is used when the family has two or
// more. Otherwise the defaults stand.
QueuePlan planQueues(const std::vector<VkQueueFamilyProperties>& families, bool presentation) {
    int32_t family = findQueueFamily(families, presentation);
    if (family < 0) throw std::runtime_error("The selected GPU has no suitable queue family.");
    QueuePlan plan;
    plan.queueFamily = plan.computeFamily = static_cast<uint32_t>(family);
    if (!presentation) return plan;
    for (size_t i = 0; i < families.size(); ++i) {
        VkQueueFlags flags = families[i].queueFlags;
        if ((flags & VK_QUEUE_COMPUTE_BIT) && !(flags & VK_QUEUE_GRAPHICS_BIT)) {
            plan.computeFamily = static_cast<uint32_t>(i);
            plan.shared = false;
            return plan;
        }
    }
    // Indexing by family is in range because findQueueFamily returned a non-negative index into
    // the same vector.
    if (families[family].queueCount >= 2) {
        plan.mainQueues = 2;
        plan.shared = false;
    }
    return plan;
}

// ---------------------------------------------------------------------------------------------------------
// Free functions

void vkCheck(VkResult result, const char* call) {
    // Throws for every result other than VK_SUCCESS, positive status codes included. The message
    // carries the call name, the numeric VkResult and a hint for the three codes listed.
    if (result == VK_SUCCESS) return;
    std::string text =
        std::string(call ? call : "") + " failed (VkResult " + std::to_string(static_cast<int>(result)) + ")";
    switch (result) {
        case VK_ERROR_OUT_OF_DEVICE_MEMORY:
            text += ": out of GPU memory";
            break;
        case VK_ERROR_OUT_OF_HOST_MEMORY:
            text += ": out of host memory";
            break;
        case VK_ERROR_DEVICE_LOST:
            text += ": the GPU device was lost (driver reset or hang)";
            break;
        default:
            break;
    }
    throw std::runtime_error(text);
}

CommandObjects makeCommandObjects(VkDevice device, uint32_t queueFamily) {
    CommandObjects objects;
    VkCommandPoolCreateInfo poolInfo{};
    poolInfo.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // The reset flag lets the single command buffer be reset on its own and re-recorded. The fence
    // is created unsignalled because no flags are set.
    poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    poolInfo.queueFamilyIndex = queueFamily;
    vkCheck(vkCreateCommandPool(device, &poolInfo, nullptr, &objects.pool), "vkCreateCommandPool");
    try {
        VkCommandBufferAllocateInfo alloc{};
        alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        alloc.commandPool = objects.pool;
        alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        alloc.commandBufferCount = 1;
        vkCheck(vkAllocateCommandBuffers(device, &alloc, &objects.buffer), "vkAllocateCommandBuffers");
        VkFenceCreateInfo fenceInfo{};
        fenceInfo.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        vkCheck(vkCreateFence(device, &fenceInfo, nullptr, &objects.fence), "vkCreateFence");
    } catch (...) {
        vkDestroyCommandPool(device, objects.pool, nullptr);  // frees the command buffer with it
        throw;
    }
    return objects;
}

// Unless TESK_ALLOW_VULKAN_LAYERS is non-zero, sets loader variables that turn off all implicit
// layers, overwriting existing values. The loader reads them at instance creation, so this must
// run before vkCreateInstance; createInstance calls it first.
void disableImplicitLayers() {
    if (envFlag("TESK_ALLOW_VULKAN_LAYERS")) return;
    ::setenv("VK_LOADER_LAYERS_DISABLE", "~implicit~", 1);
    ::setenv("DISABLE_VULKAN_OBS_CAPTURE", "1", 1);
}

std::string describeDevice(const DeviceInfo& info) {
    return info.name + " \xE2\x80\x94 Vulkan " + versionText(info.apiVersion) + ", " +
           std::to_string(info.deviceLocalBytes >> 20) + " MB VRAM, subgroup " +
           std::to_string(info.subgroupSize) + ", float atomics " +
           (info.floatAtomics ? "native" : "emulated") + ", subgroup reduce " +
           (info.subgroupReduce ? "yes" : "no");
}

// Builds the implicit-layer manifest folders: system config and data directories first, then the
// user's. Each base gets "/vulkan/implicit_layer.d" appended, and a duplicate keeps only its first
// position.
std::vector<std::string> implicitLayerFolders() {
    // Splits on ':' and drops empty entries, so "a::b:" gives {"a", "b"}. A null or empty value
    // uses the fallback list instead.
    auto split = [](const char* value, const char* fallback) {
        std::string text = (value != nullptr && *value != '\0') ? value : fallback;
        std::vector<std::string> parts;
        size_t start = 0;
        while (start <= text.size()) {
            size_t end = text.find(':', start);
            if (end == std::string::npos) end = text.size();
            if (end > start) parts.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return parts;
    };
    std::vector<std::string> folders;
    auto add = [&](const std::string& base) {
        std::string folder = base + "/vulkan/implicit_layer.d";
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
    };
    // System folders, in the loader's order.
    for (const auto& dir : split(std::getenv("XDG_CONFIG_DIRS"), "/etc/xdg")) add(dir);
    add("/etc");
    for (const auto& dir : split(std::getenv("XDG_DATA_DIRS"), "/usr/local/share:/usr/share")) add(dir);
    // Then the user's.
    const char* home = std::getenv("HOME");
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    // An empty XDG home variable counts as unset and falls back to the matching folder under HOME.
    // With neither set, no user folder is added.
    if (configHome != nullptr && *configHome != '\0')
        add(configHome);
    else if (home != nullptr && *home != '\0')
        add(std::string(home) + "/.config");
    if (dataHome != nullptr && *dataHome != '\0')
        add(dataHome);
    else if (home != nullptr && *home != '\0')
        add(std::string(home) + "/.local/share");
    return folders;
}

std::vector<std::string> listImplicitLayers() {
    std::vector<std::string> layers;
    for (const auto& folder : implicitLayerFolders()) {
        std::error_code ec;
        std::vector<std::string> found;
        // A missing or unreadable folder sets ec and ends the loop without throwing. Only regular
        // files with a .json extension are kept.
        for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().extension() == ".json" && it->is_regular_file(ec)) found.push_back(it->path());
        }
        // Sorting happens within each folder, so the listing keeps the folder order and is stable
        // inside each one.
        std::sort(found.begin(), found.end());
        layers.insert(layers.end(), found.begin(), found.end());
    }
    return layers;
}

uint64_t validationMessageCount() {
    return gValidationMessages.load();
}

// The callback loads the observer for every message; storing nullptr stops forwarding.
void setValidationObserver(ValidationObserver observer) {
    gValidationObserver.store(observer);
}

// Requests Vulkan 1.1 with the caller's instance extensions. When validation is asked for, debug
// utils is added only if the loader offers it, and the validation layer only if installed;
// otherwise a warning is printed and creation goes on without it. debugUtils reports whether the
// messenger extension was enabled.
VkInstance createInstance(const DeviceOptions& options, bool validation, bool& debugUtils) {
    disableImplicitLayers();

    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "Corvantis";
    app.applicationVersion = VK_MAKE_VERSION(1, 1, 1);
    app.pEngineName = "tesk-gs";
    app.engineVersion = 0;
    app.apiVersion = VK_API_VERSION_1_1;

    std::vector<const char*> extensions;
    for (const auto& e : options.instanceExtensions) extensions.push_back(e.c_str());
    debugUtils = false;
    std::vector<const char*> layers;
    if (validation) {
        uint32_t count = 0;
        vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr);
        std::vector<VkExtensionProperties> available(count);
        vkEnumerateInstanceExtensionProperties(nullptr, &count, available.data());
        available.resize(count);
        if (hasExtension(available, VK_EXT_DEBUG_UTILS_EXTENSION_NAME)) {
            extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
            debugUtils = true;
        }
        uint32_t layerCount = 0;
        vkEnumerateInstanceLayerProperties(&layerCount, nullptr);
        std::vector<VkLayerProperties> available_layers(layerCount);
        vkEnumerateInstanceLayerProperties(&layerCount, available_layers.data());
        available_layers.resize(layerCount);
        for (const auto& l : available_layers)
            if (std::strcmp(l.layerName, "VK_LAYER_KHRONOS_validation") == 0)
                layers.push_back("VK_LAYER_KHRONOS_validation");
        if (layers.empty())
            std::fprintf(stderr, "validation requested but VK_LAYER_KHRONOS_validation is missing\n");
    }

    // The name arrays point into options and string literals, all of which outlive the
    // vkCreateInstance call below.
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &app;
    info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
    info.ppEnabledExtensionNames = extensions.data();
    info.enabledLayerCount = static_cast<uint32_t>(layers.size());
    info.ppEnabledLayerNames = layers.data();
    VkInstance instance = VK_NULL_HANDLE;
    vkCheck(vkCreateInstance(&info, nullptr, &instance),
            "vkCreateInstance (is a Vulkan 1.1 driver installed?)");
    return instance;
}

std::vector<VkExtensionProperties> listDeviceExtensions(VkPhysicalDevice device) {
    uint32_t count = 0;
    vkEnumerateDeviceExtensionProperties(device, nullptr, &count, nullptr);
    std::vector<VkExtensionProperties> extensions(count);
    // The fill call is skipped when there are no extensions.
    if (count > 0) vkEnumerateDeviceExtensionProperties(device, nullptr, &count, extensions.data());
    extensions.resize(count);
    return extensions;
}

// The subgroup and maintenance3 properties are chained into one properties-2 query. A reported
// allocation limit of 0 falls back to 1 GiB.
DeviceInfo probeDevice(VkPhysicalDevice device, bool forceFallbacks) {
    DeviceInfo info;
    VkPhysicalDeviceSubgroupProperties subgroup{};
    subgroup.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES;
    VkPhysicalDeviceMaintenance3Properties maintenance3{};
    maintenance3.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES;
    subgroup.pNext = &maintenance3;
    VkPhysicalDeviceProperties2 props{};
    props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    props.pNext = &subgroup;
    vkGetPhysicalDeviceProperties2(device, &props);
    const VkPhysicalDeviceProperties& p = props.properties;
    info.name = p.deviceName;
    info.vendorID = p.vendorID;
    info.apiVersion = p.apiVersion;
    info.deviceType = p.deviceType;
    info.maxStorageBufferRange = p.limits.maxStorageBufferRange;
    info.maxPushConstantsSize = p.limits.maxPushConstantsSize;
    info.maxWorkGroupCountX = p.limits.maxComputeWorkGroupCount[0];
    info.maxWorkGroupCountY = p.limits.maxComputeWorkGroupCount[1];
    info.subgroupSize = subgroup.subgroupSize;
    info.maxAllocationSize =
        maintenance3.maxMemoryAllocationSize != 0 ? maintenance3.maxMemoryAllocationSize : (1ull << 30);
    // Subgroup reduction counts as supported only when compute shaders have subgroup support and
    // basic, vote and arithmetic operations are all present.
    const VkSubgroupFeatureFlags needed =
        VK_SUBGROUP_FEATURE_BASIC_BIT | VK_SUBGROUP_FEATURE_VOTE_BIT | VK_SUBGROUP_FEATURE_ARITHMETIC_BIT;
    info.subgroupReduce = (subgroup.supportedStages & VK_SHADER_STAGE_COMPUTE_BIT) != 0 &&
                          (subgroup.supportedOperations & needed) == needed;

    VkPhysicalDeviceMemoryProperties memory{};
    vkGetPhysicalDeviceMemoryProperties(device, &memory);
    // Records the largest device-local heap, not the sum of all such heaps.
    for (uint32_t i = 0; i < memory.memoryHeapCount; ++i)
        if (memory.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)
            info.deviceLocalBytes = std::max<uint64_t>(info.deviceLocalBytes, memory.memoryHeaps[i].size);

    auto extensions = listDeviceExtensions(device);
    info.memoryBudget = hasExtension(extensions, VK_EXT_MEMORY_BUDGET_EXTENSION_NAME);
    // Float atomics need both the extension and the shaderBufferFloat32AtomicAdd feature. Without
    // the extension the flag keeps its default.
    if (hasExtension(extensions, VK_EXT_SHADER_ATOMIC_FLOAT_EXTENSION_NAME)) {
        VkPhysicalDeviceShaderAtomicFloatFeaturesEXT atomics{};
        atomics.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_ATOMIC_FLOAT_FEATURES_EXT;
        VkPhysicalDeviceFeatures2 features{};
        features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
        features.pNext = &atomics;
        vkGetPhysicalDeviceFeatures2(device, &features);
        info.floatAtomics = atomics.shaderBufferFloat32AtomicAdd == VK_TRUE;
    }
    // The driver name is queried only where the driver-properties structure is available, through
    // the extension or core 1.2.
    if (hasExtension(extensions, VK_KHR_DRIVER_PROPERTIES_EXTENSION_NAME) || info.apiVersion >= kVulkan12) {
        VkPhysicalDeviceDriverProperties driver{};
        driver.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES;
        VkPhysicalDeviceProperties2 again{};
        again.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
        again.pNext = &driver;
        vkGetPhysicalDeviceProperties2(device, &again);
        info.driver = std::string(driver.driverName) + " " + driver.driverInfo;
    }
    // Forced fallbacks clear both capability flags after probing, so everything reading info takes
    // the emulated paths.
    if (forceFallbacks) {
        info.floatAtomics = false;
        info.subgroupReduce = false;
    }
    return info;
}

// Uses a short-lived instance without validation. It is destroyed on both the normal and the
// throwing path, and it still disables implicit layers through createInstance.
std::vector<DeviceInfo> listDevices() {
    bool debugUtils = false;
    VkInstance instance = createInstance(DeviceOptions(), false, debugUtils);
    std::vector<DeviceInfo> result;
    try {
        for (VkPhysicalDevice device : enumerateDevices(instance))
            result.push_back(probeDevice(device, false));
    } catch (...) {
        vkDestroyInstance(instance, nullptr);
        throw;
    }
    vkDestroyInstance(instance, nullptr);
    return result;
}

// ---------------------------------------------------------------------------------------------------------
// VulkanContext

VulkanContext::VulkanContext(const DeviceOptions& options) {
    // A constructor that throws runs no destructor, so the catch block below releases whatever was
    // created.
    try {
        const EffectiveSwitches switches = resolveSwitches(options);
        bool debugUtils = false;
        instance_ = createInstance(options, switches.validation, debugUtils);
        if (debugUtils) {
            auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
                vkGetInstanceProcAddr(instance_, "vkCreateDebugUtilsMessengerEXT"));
            if (create != nullptr) {
                VkDebugUtilsMessengerCreateInfoEXT info{};
                info.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
                info.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                                       VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
                info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                                   VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                                   VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
                info.pfnUserCallback = validationCallback;
                // A messenger that fails to be created is not fatal; the handle stays null and no
                // messages are routed.
                if (create(instance_, &info, nullptr, &debugMessenger_) != VK_SUCCESS)
                    debugMessenger_ = VK_NULL_HANDLE;
            }
        }

        const std::vector<VkPhysicalDevice> devices = enumerateDevices(instance_);
        if (devices.empty()) throw std::runtime_error("No Vulkan GPU found. Update the graphics driver.");
        std::vector<DeviceCandidate> candidates;
        // Candidates are built in the same order as devices, so the index chooseDevice returns
        // selects from devices directly. They are probed without fallbacks so that forced
        // fallbacks do not change which device wins.
        for (VkPhysicalDevice device : devices) {
            DeviceCandidate c;
            c.queueFamily = findQueueFamily(device, options.presentation);
            c.info = probeDevice(device, false);
            candidates.push_back(std::move(c));
        }
        physicalDevice_ = devices[chooseDevice(candidates, switches.deviceIndex)];

        const QueuePlan plan = planQueues(queueFamilies(physicalDevice_), options.presentation);
        queueFamily_ = plan.queueFamily;
        computeFamily_ = plan.computeFamily;

        // The chosen device is probed again with forced fallbacks applied, so the device
        // extensions and features enabled below follow the override.
        info_ = probeDevice(physicalDevice_, switches.forceFallbacks);
        vkGetPhysicalDeviceMemoryProperties(physicalDevice_, &memoryProperties_);

        std::vector<const char*> extensions;
        if (options.presentation) extensions.push_back(VK_KHR_SWAPCHAIN_EXTENSION_NAME);
        if (info_.memoryBudget) extensions.push_back(VK_EXT_MEMORY_BUDGET_EXTENSION_NAME);
        // The portability subset is enabled whenever the device lists it, since Vulkan requires
        // that on such implementations.
        if (hasExtension(listDeviceExtensions(physicalDevice_), "VK_KHR_portability_subset"))
            extensions.push_back("VK_KHR_portability_subset");
        if (info_.floatAtomics) extensions.push_back(VK_EXT_SHADER_ATOMIC_FLOAT_EXTENSION_NAME);

        VkPhysicalDeviceShaderAtomicFloatFeaturesEXT atomics{};
        atomics.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_ATOMIC_FLOAT_FEATURES_EXT;
        atomics.shaderBufferFloat32AtomicAdd = VK_TRUE;
        VkPhysicalDeviceFeatures2 features{};
        features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
        // The atomic feature structure is chained only when float atomics are in use, matching the
        // extension enabled above.
        if (info_.floatAtomics) features.pNext = &atomics;

        // There are two priorities because the main family may request two queues.
        const float priorities[2] = {1.0f, 1.0f};
        VkDeviceQueueCreateInfo queues[2]{};
        uint32_t queueInfoCount = 1;
        queues[0].sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
        queues[0].queueFamilyIndex = queueFamily_;
        queues[0].queueCount = plan.mainQueues;
        queues[0].pQueuePriorities = priorities;
        // A second queue create info is added only for a distinct family, since Vulkan does not
        // allow two entries for the same family.
        if (computeFamily_ != queueFamily_) {
            queues[1].sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
            queues[1].queueFamilyIndex = computeFamily_;
            queues[1].queueCount = 1;
            queues[1].pQueuePriorities = priorities;
            queueInfoCount = 2;
        }

        VkDeviceCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
        info.pNext = &features;
        info.queueCreateInfoCount = queueInfoCount;
        info.pQueueCreateInfos = queues;
        info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
        info.ppEnabledExtensionNames = extensions.data();
        vkCheck(vkCreateDevice(physicalDevice_, &info, nullptr, &device_), "vkCreateDevice");

        // The compute queue is the first queue of a separate compute family, the second queue of
        // the main family, or the main queue itself, following the plan.
        vkGetDeviceQueue(device_, queueFamily_, 0, &queue_);
        if (computeFamily_ != queueFamily_)
            vkGetDeviceQueue(device_, computeFamily_, 0, &computeQueue_);
        else if (plan.mainQueues == 2)
            vkGetDeviceQueue(device_, queueFamily_, 1, &computeQueue_);
        else
            computeQueue_ = queue_;
        // When the plan shares one queue, compute submissions lock the main queue's mutex. One
        // VkQueue is then always guarded by a single mutex, as Vulkan requires host
        // synchronisation of queue access.
        computeMutex_ = plan.shared ? &queueMutex_ : &computeQueueMutex_;
    } catch (...) {
        // Handles are released in reverse order of creation, and each is checked against
        // VK_NULL_HANDLE so only what exists is destroyed.
        if (device_ != VK_NULL_HANDLE) vkDestroyDevice(device_, nullptr);
        if (debugMessenger_ != VK_NULL_HANDLE) {
            auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
                vkGetInstanceProcAddr(instance_, "vkDestroyDebugUtilsMessengerEXT"));
            if (destroy != nullptr) destroy(instance_, debugMessenger_, nullptr);
        }
        if (instance_ != VK_NULL_HANDLE) vkDestroyInstance(instance_, nullptr);
        throw;
    }
}

VulkanContext::~VulkanContext() {
    if (device_ != VK_NULL_HANDLE) {
        // Waiting for the device to go idle first ensures no stalled batch is still in use when it
        // is freed. Objects go in reverse order: batches, device, messenger, instance.
        vkDeviceWaitIdle(device_);
        for (auto& batch : stalled_) destroyStalled(batch);
        stalled_.clear();
        vkDestroyDevice(device_, nullptr);
    }
    if (debugMessenger_ != VK_NULL_HANDLE) {
        auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(instance_, "vkDestroyDebugUtilsMessengerEXT"));
        if (destroy != nullptr) destroy(instance_, debugMessenger_, nullptr);
    }
    if (instance_ != VK_NULL_HANDLE) vkDestroyInstance(instance_, nullptr);
}

// Bit i of typeBits allows memory type i. The first pass wants both required and preferred flags;
// the second settles for required alone. For example, device-local required with host-visible
// preferred picks a type with both if one exists, otherwise any device-local type.
uint32_t VulkanContext::findMemoryType(uint32_t typeBits, VkMemoryPropertyFlags required,
                                       VkMemoryPropertyFlags preferred) const {
    const VkMemoryPropertyFlags both = required | preferred;
    for (uint32_t i = 0; i < memoryProperties_.memoryTypeCount; ++i)
        if ((typeBits & (1u << i)) && (memoryProperties_.memoryTypes[i].propertyFlags & both) == both)
            return i;
    for (uint32_t i = 0; i < memoryProperties_.memoryTypeCount; ++i)
        if ((typeBits & (1u << i)) && (memoryProperties_.memoryTypes[i].propertyFlags & required) == required)
            return i;
    throw std::runtime_error("No suitable Vulkan memory type");
}

// Both outputs are 0 without the memory-budget extension. Otherwise each is the largest value over
// the device-local heaps, and the two may come from different heaps.
void VulkanContext::memoryBudget(uint64_t& usage, uint64_t& budget) const {
    usage = 0;
    budget = 0;
    if (!info_.memoryBudget) return;
    VkPhysicalDeviceMemoryBudgetPropertiesEXT budgets{};
    budgets.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT;
    VkPhysicalDeviceMemoryProperties2 props{};
    props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2;
    props.pNext = &budgets;
    vkGetPhysicalDeviceMemoryProperties2(physicalDevice_, &props);
    for (uint32_t i = 0; i < props.memoryProperties.memoryHeapCount && i < VK_MAX_MEMORY_HEAPS; ++i) {
        if (!(props.memoryProperties.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)) continue;
        usage = std::max<uint64_t>(usage, budgets.heapUsage[i]);
        budget = std::max<uint64_t>(budget, budgets.heapBudget[i]);
    }
}

// Takes ownership of a command pool, fence and descriptor pools whose work may not have finished.
// The count is published with release ordering so it can be read without taking the mutex.
void VulkanContext::adoptStalledBatch(VkCommandPool pool, VkFence fence,
                                      std::vector<VkDescriptorPool> descriptorPools) {
    std::lock_guard<std::mutex> lock(stalledMutex_);
    stalled_.push_back({pool, fence, std::move(descriptorPools)});
    stalledCount_.store(static_cast<uint32_t>(stalled_.size()), std::memory_order_release);
}

void VulkanContext::waitForStalledWork() {
    std::lock_guard<std::mutex> lock(stalledMutex_);
    for (auto& batch : stalled_) {
        // No time limit: nothing the batch uses may be freed before it ends. A lost device returns at once.
        if (batch.fence != VK_NULL_HANDLE) vkWaitForFences(device_, 1, &batch.fence, VK_TRUE, UINT64_MAX);
        destroyStalled(batch);
    }
    stalled_.clear();
    stalledCount_.store(0, std::memory_order_release);
}

void VulkanContext::destroyStalled(StalledBatch& batch) {
    for (VkDescriptorPool pool : batch.descriptorPools) vkDestroyDescriptorPool(device_, pool, nullptr);
    if (batch.fence != VK_NULL_HANDLE) vkDestroyFence(device_, batch.fence, nullptr);
    if (batch.pool != VK_NULL_HANDLE) vkDestroyCommandPool(device_, batch.pool, nullptr);
    // Resetting the entry to null handles keeps a later pass from destroying the same objects
    // twice.
    batch = StalledBatch{VK_NULL_HANDLE, VK_NULL_HANDLE, {}};
}

}  // namespace tesk::gs
