/*
 * Builds Vulkan compute pipelines lazily from an embedded SPIR-V table and caches them by shader
 * name. kernel() finds the name in the table and scans the module with readSpirvLayout to learn
 * its storage-buffer binding count and workgroup size. It then creates a descriptor set layout, a
 * pipeline layout with one push-constant range and the pipeline, all through one shared pipeline
 * cache. One mutex guards the map, so builtCount and kernel may be called from several threads.
 * The destructor releases every built kernel and the cache, so Kernel references must not outlive
 * the registry.
 */
#include "core/KernelRegistry.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/EmbeddedShaders.h"
#include "core/VulkanContext.h"

namespace tesk::gs {

namespace {

constexpr uint32_t kSpirvMagic = 0x07230203;
constexpr uint32_t kOpExecutionMode = 16;
constexpr uint32_t kOpDecorate = 71;
constexpr uint32_t kDecorationBinding = 33;
constexpr uint32_t kExecutionModeLocalSize = 17;

// Linear scan of the table, which ends at an entry with a null name; the length check before
// memcmp makes the match exact, so a prefix of a longer name never matches.
const EmbeddedShader* findEmbedded(const std::string& name) {
    for (const EmbeddedShader* s = kEmbeddedShaders; s->name != nullptr; ++s)
        if (name.size() == std::strlen(s->name) && std::memcmp(name.data(), s->name, name.size()) == 0)
            return s;
    return nullptr;
}

}  // namespace

SpirvLayout readSpirvLayout(const uint32_t* words, size_t wordCount) {
    if (words == nullptr || wordCount < 5 || words[0] != kSpirvMagic)
        throw std::runtime_error("not a SPIR-V module");
    SpirvLayout layout;
    // Words 0 to 4 are the module header, so instructions start at word 5; each instruction's
    // first word packs its word count in the high 16 bits and its opcode in the low 16.
    size_t at = 5;
    while (at < wordCount) {
        const uint32_t count = words[at] >> 16;
        const uint32_t opcode = words[at] & 0xFFFF;
        // A zero word count would never advance `at`, so the scan stops instead of looping
        // forever.
        if (count == 0) break;
        // Clamps a truncated last instruction to the words that exist, so operands are only read
        // when present.
        const size_t available = std::min<size_t>(count, wordCount - at);
        // OpDecorate operands are target, decoration, literal: a Binding decoration of 3 yields a
        // count of at least 4, whatever the descriptor set and whether bindings 0 to 2 exist.
        if (opcode == kOpDecorate && available >= 4 && words[at + 2] == kDecorationBinding)
            layout.bindingCount = std::max(layout.bindingCount, words[at + 3] + 1);
        // OpExecutionMode operands are entry point, mode, x, y, z; a later LocalSize overwrites an
        // earlier one, and without any the default 1x1x1 stays.
        if (opcode == kOpExecutionMode && available >= 6 && words[at + 2] == kExecutionModeLocalSize)
            layout.localSize = {words[at + 3], words[at + 4], words[at + 5]};
        at += count;
    }
    return layout;
}

// The cache starts empty and is shared by every pipeline built later; vkCheck turns a failure into
// an exception, so no registry exists without a cache.
KernelRegistry::KernelRegistry(VulkanContext& context) : context_(&context) {
    VkPipelineCacheCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
    vkCheck(vkCreatePipelineCache(context.device(), &info, nullptr, &pipelineCache_),
            "vkCreatePipelineCache");
}

KernelRegistry::~KernelRegistry() {
    // Pipelines of a batch that timed out may still be in use.
    if (context_->hasStalledWork()) context_->waitForStalledWork();
    // Destroys each kernel's objects in the reverse order of their creation, then the cache.
    VkDevice device = context_->device();
    for (auto& [name, kernel] : kernels_) {
        vkDestroyPipeline(device, kernel->pipeline, nullptr);
        vkDestroyPipelineLayout(device, kernel->pipelineLayout, nullptr);
        vkDestroyDescriptorSetLayout(device, kernel->setLayout, nullptr);
    }
    vkDestroyPipelineCache(device, pipelineCache_, nullptr);
}

size_t KernelRegistry::builtCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return kernels_.size();
}

// A device with subgroup reduce and no float atomics gives
// "rasterize_backward:SG=1,NATIVE_ATOMIC=0".
std::string KernelRegistry::rasterizeBackwardVariant() const {
    const DeviceInfo& info = context_->info();
    return std::string("rasterize_backward:SG=") + (info.subgroupReduce ? "1" : "0") +
           ",NATIVE_ATOMIC=" + (info.floatAtomics ? "1" : "0");
}

const Kernel& KernelRegistry::kernel(const std::string& name) {
    // The lock is held for the whole build, so two threads asking for the same missing name build
    // it once, and builds of different names run one after another.
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto it = kernels_.find(name); it != kernels_.end()) return *it->second;

    const EmbeddedShader* shader = findEmbedded(name);
    if (shader == nullptr) throw std::runtime_error("No embedded shader named '" + name + "'");
    // Integer division drops any trailing partial word; the module is both scanned and passed to
    // Vulkan with that whole-word size.
    const size_t wordCount = shader->bytes / 4;
    const SpirvLayout layout = readSpirvLayout(shader->code, wordCount);
    // Checked before any Vulkan object exists, so this failure needs no cleanup.
    if (layout.bindingCount > kMaxKernelBindings)
        throw std::runtime_error("shader '" + name + "' binds too many buffers");

    VkDevice device = context_->device();
    auto kernel = std::make_unique<Kernel>();
    kernel->bindingCount = layout.bindingCount;
    kernel->localSize = layout.localSize;
    try {
        // Every binding from 0 to bindingCount - 1 is declared as one compute storage buffer, gaps
        // included; a module without Binding decorations gets an empty set layout.
        std::vector<VkDescriptorSetLayoutBinding> bindings(layout.bindingCount);
        for (uint32_t i = 0; i < layout.bindingCount; ++i) {
            bindings[i].binding = i;
            bindings[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
            bindings[i].descriptorCount = 1;
            bindings[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
        }
        VkDescriptorSetLayoutCreateInfo setInfo{};
        setInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        setInfo.bindingCount = layout.bindingCount;
        setInfo.pBindings = bindings.data();
        vkCheck(vkCreateDescriptorSetLayout(device, &setInfo, nullptr, &kernel->setLayout),
                "vkCreateDescriptorSetLayout");

        // The range is capped at both the device limit and kMaxPushBytes: a device limit of 256
        // gives 128 bytes.
        VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0,
                                  std::min(context_->info().maxPushConstantsSize, kMaxPushBytes)};
        VkPipelineLayoutCreateInfo layoutInfo{};
        layoutInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        layoutInfo.setLayoutCount = 1;
        layoutInfo.pSetLayouts = &kernel->setLayout;
        layoutInfo.pushConstantRangeCount = 1;
        layoutInfo.pPushConstantRanges = &range;
        vkCheck(vkCreatePipelineLayout(device, &layoutInfo, nullptr, &kernel->pipelineLayout),
                "vkCreatePipelineLayout");

        VkShaderModuleCreateInfo moduleInfo{};
        moduleInfo.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
        moduleInfo.codeSize = wordCount * 4;
        moduleInfo.pCode = shader->code;
        VkShaderModule module = VK_NULL_HANDLE;
        vkCheck(vkCreateShaderModule(device, &moduleInfo, nullptr, &module),
                ("vkCreateShaderModule " + name).c_str());

        VkComputePipelineCreateInfo pipelineInfo{};
        pipelineInfo.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
        pipelineInfo.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        pipelineInfo.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        pipelineInfo.stage.module = module;
        pipelineInfo.stage.pName = "main";
        pipelineInfo.layout = kernel->pipelineLayout;
        VkResult result =
            vkCreateComputePipelines(device, pipelineCache_, 1, &pipelineInfo, nullptr, &kernel->pipeline);
        // The module is only needed while the pipeline is created, so it is destroyed on success
        // and failure alike.
        vkDestroyShaderModule(device, module, nullptr);
        // Clearing the handle on failure keeps the catch block from destroying a value the driver
        // did not produce.
        if (result != VK_SUCCESS) kernel->pipeline = VK_NULL_HANDLE;
        vkCheck(result, ("vkCreateComputePipelines " + name).c_str());
    } catch (...) {
        // Destroys whatever was created so far in reverse order; handles still VK_NULL_HANDLE were
        // never created. The unique_ptr then frees the Kernel and nothing enters the map.
        if (kernel->pipeline != VK_NULL_HANDLE) vkDestroyPipeline(device, kernel->pipeline, nullptr);
        if (kernel->pipelineLayout != VK_NULL_HANDLE)
            vkDestroyPipelineLayout(device, kernel->pipelineLayout, nullptr);
        if (kernel->setLayout != VK_NULL_HANDLE)
            vkDestroyDescriptorSetLayout(device, kernel->setLayout, nullptr);
        throw;
    }
    // The reference is taken before the move; moving the unique_ptr into the map keeps the Kernel
    // at the same address.
    const Kernel& built = *kernel;
    kernels_.emplace(name, std::move(kernel));
    return built;
}

}  // namespace tesk::gs
