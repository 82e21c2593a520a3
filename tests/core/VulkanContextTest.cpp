/*
 * Tests the Vulkan setup helpers. These cover how environment switches are parsed, how implicit
 * layers are disabled and found, how devices are scored and chosen, how queues are planned, and
 * how errors and devices are described. Most cases feed hand-made DeviceInfo and queue-family
 * values to pure functions, so they run without any GPU. The VulkanContextTest cases then use a
 * real device, either through the shared test context or through fresh contexts. ScopedEnv
 * overrides a variable for its scope, with nullopt removing it, so each test restores the
 * environment when it ends.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/VulkanContext.h"
#include "tests/support/GpuTestSupport.h"
#include "tests/support/TestSupport.h"

using namespace tesk::gs;

namespace {

using tesk::test::ScopedEnv;

// Returns the message of a thrown std::exception, or an empty string when nothing is thrown.
// Comparing with the expected text therefore also fails when no error occurs.
std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Only the fields that scoring and choice read are set; everything else keeps its default.
DeviceInfo device(VkPhysicalDeviceType type, uint64_t localBytes, uint32_t api = VK_API_VERSION_1_3,
                  const char* name = "gpu") {
    DeviceInfo info;
    info.name = name;
    info.deviceType = type;
    info.deviceLocalBytes = localBytes;
    info.apiVersion = api;
    return info;
}

constexpr uint64_t GiB = 1ull << 30;

}  // namespace

// Parsing follows atoi: it skips leading spaces and takes one sign. It stops at the first
// non-digit, so "0x10" reads as 0. Values beyond the 32-bit range clamp to its limits instead of
// wrapping.
TEST(VulkanEnvTest, ParsesLikeAtoi) {
    struct Case {
        const char* text;
        int32_t value;
    } cases[] = {{nullptr, 0},
                 {"", 0},
                 {"abc", 0},
                 {"  7", 7},
                 {"-1", -1},
                 {"+3", 3},
                 {"12xy", 12},
                 {"0x10", 0},
                 {"99999999999", INT32_MAX},
                 {"-99999999999", INT32_MIN}};
    for (const auto& c : cases) EXPECT_EQ(parseEnvInt(c.text), c.value) << (c.text ? c.text : "(null)");
}

// The environment can turn validation on but never off. A device value replaces the requested
// index, even with garbage (0) or -1, which means automatic choice.
TEST(VulkanEnvTest, EnvironmentSwitchesOnButNeverOff) {
    DeviceOptions asked;
    asked.validation = true;
    asked.deviceIndex = 2;
    struct Case {
        const char *validation, *force, *device;
        bool askValidation;
        int32_t askIndex;
        bool wantValidation, wantForce;
        int32_t wantIndex;
    } cases[] = {
        {"0", nullptr, nullptr, true, 2, true, false, 2},      // 0 cannot switch validation off
        {"2", nullptr, nullptr, false, 2, true, false, 2},     // any non-zero number switches it on
        {"yes", "1", nullptr, false, 2, false, true, 2},       // a word is 0
        {nullptr, nullptr, "abc", false, 2, false, false, 0},  // garbage chooses device 0
        {nullptr, nullptr, "", false, 2, false, false, 0},     // so does an empty value
        {nullptr, nullptr, "-1", false, 2, false, false, -1},  // automatic even when a fixed index was asked
        {nullptr, "0", " 1", false, -1, false, false, 1},
    };
    for (const auto& c : cases) {
        DeviceOptions options;
        options.validation = c.askValidation;
        options.deviceIndex = c.askIndex;
        // The arguments are the validation, force-fallback and device variables, in that order;
        // null means unset.
        EffectiveSwitches s = resolveSwitches(options, c.validation, c.force, c.device);
        EXPECT_EQ(s.validation, c.wantValidation);
        EXPECT_EQ(s.forceFallbacks, c.wantForce);
        EXPECT_EQ(s.deviceIndex, c.wantIndex);
    }
}

// Both variables are removed first, so anything found later was set by disableImplicitLayers.
TEST(VulkanEnvTest, DisableImplicitLayersHonoursOptOut) {
    ScopedEnv a("VK_LOADER_LAYERS_DISABLE", std::nullopt);
    ScopedEnv b("DISABLE_VULKAN_OBS_CAPTURE", std::nullopt);
    {
        // With the opt-out set to 1, nothing is disabled. The inner scope then puts the opt-out
        // back before the second call.
        ScopedEnv allow("TESK_ALLOW_VULKAN_LAYERS", "1");
        disableImplicitLayers();
        EXPECT_EQ(std::getenv("VK_LOADER_LAYERS_DISABLE"), nullptr);
    }
    ScopedEnv allow("TESK_ALLOW_VULKAN_LAYERS", "0");
    disableImplicitLayers();
    ASSERT_NE(std::getenv("VK_LOADER_LAYERS_DISABLE"), nullptr);
    // A value of 0 does not opt out, so implicit layers are disabled and the capture layer is
    // switched off too.
    EXPECT_STREQ(std::getenv("VK_LOADER_LAYERS_DISABLE"), "~implicit~");
    EXPECT_STREQ(std::getenv("DISABLE_VULKAN_OBS_CAPTURE"), "1");
}

TEST(VulkanEnvTest, ImplicitLayersListSystemFoldersBeforeTheUsers) {
    tesk::test::TempDir dir("layers");
    tesk::test::writeTextFile(dir / "system/vulkan/implicit_layer.d/b.json", "{}");
    tesk::test::writeTextFile(dir / "system/vulkan/implicit_layer.d/a.json", "{}");
    tesk::test::writeTextFile(dir / "system/vulkan/implicit_layer.d/notes.txt", "");
    tesk::test::writeTextFile(dir / "user/vulkan/implicit_layer.d/mine.json", "{}");
    // Each XDG variable is pointed at a temporary folder, or removed, so the folder list is fully
    // determined.
    ScopedEnv configDirs("XDG_CONFIG_DIRS", "/nonexistent-config");
    ScopedEnv dataDirs("XDG_DATA_DIRS", (dir / "system").string());
    ScopedEnv configHome("XDG_CONFIG_HOME", (dir / "user").string());
    ScopedEnv dataHome("XDG_DATA_HOME", std::nullopt);
    ScopedEnv home("HOME", (dir / "home").string());

    const auto folders = implicitLayerFolders();
    // The expected order is XDG_CONFIG_DIRS, then /etc, then XDG_DATA_DIRS, then XDG_CONFIG_HOME.
    // Since XDG_DATA_HOME is unset, HOME's .local/share comes last.
    const std::vector<std::string> wantFolders = {
        "/nonexistent-config/vulkan/implicit_layer.d", "/etc/vulkan/implicit_layer.d",
        (dir / "system").string() + "/vulkan/implicit_layer.d",
        (dir / "user").string() + "/vulkan/implicit_layer.d",
        (dir / "home").string() + "/.local/share/vulkan/implicit_layer.d"};
    EXPECT_EQ(folders, wantFolders);

    // Real system folders may add layers, so only entries under the temporary folder are compared.
    std::vector<std::string> layers = listImplicitLayers();
    std::vector<std::string> ours;
    for (const auto& l : layers)
        if (l.rfind(dir.path().string(), 0) == 0) ours.push_back(l);
    const std::vector<std::string> want = {(dir / "system/vulkan/implicit_layer.d/a.json").string(),
                                           (dir / "system/vulkan/implicit_layer.d/b.json").string(),
                                           (dir / "user/vulkan/implicit_layer.d/mine.json").string()};
    // Only .json files are listed, notes.txt is skipped, and names are sorted within a folder, a
    // before b, even though b was written first.
    EXPECT_EQ(ours, want);
}

// Type outweighs memory: a 4 GiB discrete GPU outscores an 8 GiB integrated one. Memory stops
// counting at 16 GiB, where 16 and 64 both give 3999. One byte below 16 MiB scores one point less
// than 16 MiB does.
TEST(VulkanChoiceTest, ScoresByTypeThenMemory) {
    struct Case {
        VkPhysicalDeviceType type;
        uint64_t bytes;
        int64_t score;
    } cases[] = {
        {VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 4 * GiB, 3256},
        {VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, 8 * GiB, 2512},
        {VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 16 * GiB, 3999},
        {VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 64 * GiB, 3999},
        {VK_PHYSICAL_DEVICE_TYPE_CPU, 0, 0},
        {VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU, 1ull << 24, 1001},
        {VK_PHYSICAL_DEVICE_TYPE_OTHER, (1ull << 24) - 1, 1000},
    };
    for (const auto& c : cases) EXPECT_EQ(deviceScore(device(c.type, c.bytes)), c.score);
}

// A candidate's second value is a queue family, with -1 meaning none; an index of -1 asks for
// automatic choice.
TEST(VulkanChoiceTest, ChoosesAutomaticallyAndByIndex) {
    const auto discrete = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    const auto integrated = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
    const auto cpu = VK_PHYSICAL_DEVICE_TYPE_CPU;
    struct Case {
        std::vector<DeviceCandidate> devices;
        int32_t index;
        int64_t chosen;  // -1: an error is expected
        std::string error;
    } cases[] = {
        // Equal scores: the first enumerated wins.
        {{{device(discrete, 4 * GiB), 0}, {device(discrete, 4 * GiB), 0}}, -1, 0, ""},
        // A 4 GiB discrete GPU beats an 8 GiB integrated one.
        {{{device(integrated, 8 * GiB), 0}, {device(discrete, 4 * GiB), 0}}, -1, 1, ""},
        // Heaps of 16 GiB and more score alike.
        {{{device(discrete, 16 * GiB), 0}, {device(discrete, 48 * GiB), 0}}, -1, 0, ""},
        // No queue family or Vulkan 1.0: never chosen automatically.
        {{{device(discrete, 8 * GiB), -1},
          {device(discrete, 8 * GiB, VK_API_VERSION_1_0), 0},
          {device(cpu, 0), 0}},
         -1,
         2,
         ""},
        {{{device(discrete, 8 * GiB), -1}, {device(discrete, 8 * GiB, VK_API_VERSION_1_0), 0}},
         -1,
         -1,
         "No Vulkan 1.1 GPU with a compute queue was found."},
        {{}, -1, -1, "No Vulkan GPU found. Update the graphics driver."},
        // Explicit index: taken as it is, queue family checked later.
        {{{device(discrete, 8 * GiB), 0}, {device(cpu, 0), -1}}, 1, 1, ""},
        {{{device(discrete, 8 * GiB), 0}}, 1, -1, "Vulkan device index out of range"},
        {{{device(discrete, 8 * GiB, VK_API_VERSION_1_0, "Old GPU"), 0}},
         0,
         -1,
         "The selected GPU (Old GPU) supports only Vulkan 1.0.0; Vulkan 1.1 is required."},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        // A chosen value of -1 means the exact error text is compared instead.
        if (c.chosen >= 0) {
            EXPECT_EQ(chooseDevice(c.devices, c.index), static_cast<size_t>(c.chosen)) << "case " << i;
        } else {
            EXPECT_EQ(errorOf([&] { chooseDevice(c.devices, c.index); }), c.error) << "case " << i;
        }
    }
}

// A QueuePlan lists the queue family, the compute family, the number of main queues and whether
// compute shares the main queue.
TEST(VulkanChoiceTest, PlansQueues) {
    auto family = [](VkQueueFlags flags, uint32_t count) {
        VkQueueFamilyProperties p{};
        p.queueFlags = flags;
        p.queueCount = count;
        return p;
    };
    const VkQueueFlags gc = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT;
    const VkQueueFlags c = VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT;
    const VkQueueFlags t = VK_QUEUE_TRANSFER_BIT;
    struct Case {
        std::vector<VkQueueFamilyProperties> families;
        bool presentation;
        QueuePlan want;
    } cases[] = {
        // Without presentation one shared queue, whatever the families.
        {{family(gc, 4), family(c, 2)}, false, {0, 0, 1, true}},
        {{family(t, 1), family(c, 1), family(gc, 1)}, false, {1, 1, 1, true}},
        // Presentation on a single family with one queue: shared.
        {{family(gc, 1)}, true, {0, 0, 1, true}},
        // ... with two queues: queue 1 computes, with its own mutex.
        {{family(gc, 2)}, true, {0, 0, 2, false}},
        // A compute-only family is preferred.
        {{family(t, 1), family(gc, 16), family(c, 8)}, true, {1, 2, 1, false}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        QueuePlan p = planQueues(cases[i].families, cases[i].presentation);
        EXPECT_EQ(p.queueFamily, cases[i].want.queueFamily) << "case " << i;
        EXPECT_EQ(p.computeFamily, cases[i].want.computeFamily) << "case " << i;
        EXPECT_EQ(p.mainQueues, cases[i].want.mainQueues) << "case " << i;
        EXPECT_EQ(p.shared, cases[i].want.shared) << "case " << i;
    }
    // With presentation, a compute-only family cannot be the main family, so none is found and
    // planQueues throws.
    EXPECT_EQ(findQueueFamily({family(c, 1)}, true), -1);
    EXPECT_EQ(errorOf([&] { planQueues({family(c, 1)}, true); }),
              "The selected GPU has no suitable queue family.");
    EXPECT_EQ(errorOf([&] { planQueues({family(t, 1)}, false); }),
              "The selected GPU has no suitable queue family.");
}

TEST(VulkanCheckTest, MessagesNameTheCallAndTheResult) {
    // VK_SUCCESS passes silently; any other result throws.
    EXPECT_NO_THROW(vkCheck(VK_SUCCESS, "vkCreateDevice"));
    struct Case {
        VkResult result;
        const char* text;
    } cases[] = {
        {VK_ERROR_DEVICE_LOST,
         "vkCreateDevice failed (VkResult -4): the GPU device was lost (driver reset or hang)"},
        {VK_ERROR_OUT_OF_DEVICE_MEMORY, "vkCreateDevice failed (VkResult -2): out of GPU memory"},
        {VK_ERROR_OUT_OF_HOST_MEMORY, "vkCreateDevice failed (VkResult -1): out of host memory"},
        {VK_INCOMPLETE, "vkCreateDevice failed (VkResult 5)"},
        {VK_ERROR_INITIALIZATION_FAILED, "vkCreateDevice failed (VkResult -3)"},
    };
    for (const auto& c : cases) EXPECT_EQ(errorOf([&] { vkCheck(c.result, "vkCreateDevice"); }), c.text);
}

TEST(VulkanCheckTest, DescribesADevice) {
    // The extra half MiB is dropped by rounding down, so 8 GiB plus 512 KiB prints as 8192 MB; the
    // patch number 255 is printed in full.
    DeviceInfo info = device(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 8 * GiB + (1 << 19),
                             VK_MAKE_API_VERSION(0, 1, 3, 255), "Test GPU");
    info.subgroupSize = 32;
    info.floatAtomics = true;
    info.subgroupReduce = true;
    EXPECT_EQ(describeDevice(info),
              "Test GPU \xE2\x80\x94 Vulkan 1.3.255, 8192 MB VRAM, subgroup 32, float atomics native, "
              "subgroup reduce yes");
    info.floatAtomics = false;
    info.subgroupReduce = false;
    info.deviceLocalBytes = 0;
    // The two feature flags turn into emulated and no, and zero memory prints as 0 MB rather than
    // being left out.
    EXPECT_EQ(describeDevice(info),
              "Test GPU \xE2\x80\x94 Vulkan 1.3.255, 0 MB VRAM, subgroup 32, float atomics emulated, "
              "subgroup reduce no");
}

// The shared test context has no presentation, so compute uses the main queue, the same family and
// the same mutex.
TEST(VulkanContextTest, SharedContextWithoutPresentation) {
    VulkanContext& ctx = tesk::test::gpuContext();
    EXPECT_NE(ctx.device(), VK_NULL_HANDLE);
    EXPECT_EQ(ctx.computeQueue(), ctx.queue());
    EXPECT_EQ(ctx.computeFamily(), ctx.queueFamily());
    EXPECT_TRUE(ctx.computeQueueShared());
    EXPECT_EQ(&ctx.computeMutex(), &ctx.queueMutex());
    EXPECT_GE(ctx.info().apiVersion, VK_API_VERSION_1_1);
    EXPECT_GT(ctx.info().maxStorageBufferRange, 0u);
    EXPECT_GE(ctx.info().maxAllocationSize, 1u << 20);

    const auto devices = listDevices();
    ASSERT_FALSE(devices.empty());
    EXPECT_TRUE(std::any_of(devices.begin(), devices.end(),
                            [&](const DeviceInfo& d) { return d.name == ctx.info().name; }));
    EXPECT_NE(describeDevice(ctx.info()).find(ctx.info().name + " \xE2\x80\x94 Vulkan 1."),
              std::string::npos);
}

TEST(VulkanContextTest, FindsMemoryTypesAndBudget) {
    VulkanContext& ctx = tesk::test::gpuContext();
    const auto& mem = ctx.memoryProperties();
    // A bit mask allowing every memory type; the expected answer is the first host-visible one.
    const uint32_t all = (1u << mem.memoryTypeCount) - 1;
    uint32_t firstHost = UINT32_MAX;
    for (uint32_t i = 0; i < mem.memoryTypeCount && firstHost == UINT32_MAX; ++i)
        if (mem.memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) firstHost = i;
    ASSERT_NE(firstHost, UINT32_MAX);
    EXPECT_EQ(ctx.findMemoryType(all, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, 0), firstHost);
    // A mask of 0 allows no type, so the lookup throws.
    EXPECT_EQ(errorOf([&] { ctx.findMemoryType(0, 0, 0); }), "No suitable Vulkan memory type");

    // Both outputs start at 1, so a call that writes nothing would be caught. Without budget
    // support both must come back 0.
    uint64_t usage = 1, budget = 1;
    ctx.memoryBudget(usage, budget);
    if (!ctx.info().memoryBudget) {
        EXPECT_EQ(usage, 0u);
        EXPECT_EQ(budget, 0u);
    } else {
        EXPECT_GT(budget, 0u);
    }
}

TEST(VulkanContextTest, EnvironmentChoosesTheDevice) {
    {
        ScopedEnv env("TESK_DEVICE", "garbage");
        // A garbage TESK_DEVICE parses to 0, so the first listed device is used.
        VulkanContext ctx;  // device 0
        EXPECT_EQ(ctx.info().name, listDevices().at(0).name);
    }
    {
        ScopedEnv env("TESK_DEVICE", "99");
        // Index 99 passes parsing but fails when chosen, so building the context throws.
        EXPECT_EQ(errorOf([] { VulkanContext ctx; }), "Vulkan device index out of range");
    }
}

TEST(VulkanContextTest, ForceFallbacksDropsAtomicsAndReduce) {
    DeviceOptions options;
    options.forceFallbacks = true;
    // A fresh context, not the shared one, so forcing fallbacks does not change other tests.
    VulkanContext ctx(options);
    EXPECT_FALSE(ctx.info().floatAtomics);
    EXPECT_FALSE(ctx.info().subgroupReduce);
    const std::string text = describeDevice(ctx.info());
    EXPECT_NE(text.find("float atomics emulated, subgroup reduce no"), std::string::npos) << text;
}

TEST(VulkanContextTest, MissingDriverIsOneClearSentence) {
    // Both loader variables point at a missing driver file, so instance creation fails.
    ScopedEnv files("VK_DRIVER_FILES", "/nonexistent/icd.json");
    ScopedEnv icd("VK_ICD_FILENAMES", "/nonexistent/icd.json");
    const std::string error = errorOf([] { listDevices(); });
    EXPECT_EQ(error.rfind("vkCreateInstance (is a Vulkan 1.1 driver installed?) failed (VkResult -9)", 0), 0u)
        << error;
    // Listing devices and building a context report the same single sentence.
    EXPECT_EQ(errorOf([] { VulkanContext ctx; }), error);
}

namespace {
// Counts calls to the validation observer installed below.
std::atomic<int> gObserved{0};
void countMessage(const char*) {
    ++gObserved;
}
}  // namespace

TEST(VulkanContextTest, ValidationMessagesGoToTheLogFile) {
    VulkanContext& ctx = tesk::test::gpuContext();
    // Without a debug messenger no message can arrive, so the test is skipped.
    if (ctx.debugMessenger() == VK_NULL_HANDLE) GTEST_SKIP() << "validation is off for this run";
    tesk::test::TempDir dir("validation");
    const auto log = dir / "validation.log";
    ScopedEnv env("TESK_VALIDATION_LOG", log.string());
    const uint64_t before = validationMessageCount();
    gObserved = 0;
    setValidationObserver(&countMessage);
    // A zero-sized buffer is invalid usage; the layer reports it and does not pass the call on.
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = 0;
    info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    VkBuffer buffer = VK_NULL_HANDLE;
    // The returned handle is destroyed only if a buffer was actually created.
    vkCreateBuffer(ctx.device(), &info, nullptr, &buffer);
    if (buffer != VK_NULL_HANDLE) vkDestroyBuffer(ctx.device(), buffer, nullptr);
    tesk::test::failOnValidationMessages();
    // Both the global message count and the observer must have seen the report.
    EXPECT_GT(validationMessageCount(), before);
    EXPECT_GT(gObserved.load(), 0);
    const std::string text = tesk::test::readTextFile(log);
    // Each logged message starts with "[vulkan] ", and the file ends with a newline.
    EXPECT_EQ(text.rfind("[vulkan] ", 0), 0u) << text;
    EXPECT_EQ(text.back(), '\n');
}
