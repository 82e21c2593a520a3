/*
 * Records compute dispatches, buffer fills and copies into one reusable command buffer and runs
 * them as a batch on the context's compute queue. The first recorded command calls begin, which
 * starts the batch; submitAndWait ends it, waits on the fence and then makes descriptor pools and
 * timestamp queries reusable. Every recorded command is followed by a full compute and transfer
 * barrier, so each sees the previous one's writes. Any failure while recording calls discard, so a
 * later submit never runs a partial batch. When a wait times out, the pool, fence and descriptor
 * pools pass to the context, and the next begin creates new ones.
 */
#include "core/CommandRecorder.h"

#include <algorithm>
#include <stdexcept>

#include "core/GpuBuffer.h"
#include "core/VulkanContext.h"

namespace tesk::gs {

namespace {

// The stages every recorded command runs in, used on both sides of the barriers between commands.
constexpr VkPipelineStageFlags kWorkStages =
    VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT;
// Only writes need to be made available; reads alone create no hazard for the next command.
constexpr VkAccessFlags kWorkWrites = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
constexpr VkAccessFlags kWorkAccess = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT |
                                      VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;

// Takes a single global memory barrier rather than per-buffer ones, so no buffer list has to be
// tracked.
void memoryBarrier(VkCommandBuffer cmd, VkPipelineStageFlags srcStages, VkAccessFlags srcAccess,
                   VkPipelineStageFlags dstStages, VkAccessFlags dstAccess) {
    VkMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    barrier.srcAccessMask = srcAccess;
    barrier.dstAccessMask = dstAccess;
    vkCmdPipelineBarrier(cmd, srcStages, dstStages, 0, 1, &barrier, 0, nullptr, 0, nullptr);
}

// Whole mebibytes, rounded down: 3,000,000 bytes prints as "2".
std::string megabytes(uint64_t bytes) {
    return std::to_string(bytes >> 20);
}

}  // namespace

// Splits count invocations into an x by y group grid, because one dimension is capped at 65535
// groups here or lower on a smaller device.
Grid1D grid1D(uint64_t count, uint32_t localSizeX, const DeviceInfo& info) {
    Grid1D grid;
    if (count == 0) return grid;
    // A local size of 0 is treated as 1 so the division below cannot be by zero.
    const uint64_t local = std::max<uint32_t>(localSizeX, 1);
    // Rounds up: 10,000,000 items with 256 per group need 39,063 groups, which fits in x alone,
    // with y = 1.
    const uint64_t groups = (count + local - 1) / local;
    // For count = 2^32 and a local size of 64 there are 67,108,864 groups, so x = 65535 and y =
    // 1025; the grid then covers more invocations than count, and the kernel must ignore the extra
    // ones.
    const uint64_t maxX = std::max<uint32_t>(std::min<uint32_t>(info.maxWorkGroupCountX, 65535), 1);
    grid.x = static_cast<uint32_t>(std::min(groups, maxX));
    grid.y = (groups + grid.x - 1) / grid.x;
    return grid;
}

// Stores pointers, so the context and registry must outlive the recorder.
CommandRecorder::CommandRecorder(VulkanContext& context, KernelRegistry& registry)
    : context_(&context), registry_(&registry) {
    createCommandObjects();
}

CommandRecorder::~CommandRecorder() {
    VkDevice device = context_->device();
    // A buffer still recording is ended first, so it leaves the recording state before its pool
    // goes.
    if (recording_) vkEndCommandBuffer(commandBuffer_);
    if (queryPool_ != VK_NULL_HANDLE) vkDestroyQueryPool(device, queryPool_, nullptr);
    for (VkDescriptorPool pool : descriptorPools_) vkDestroyDescriptorPool(device, pool, nullptr);
    if (fence_ != VK_NULL_HANDLE) vkDestroyFence(device, fence_, nullptr);
    if (commandPool_ != VK_NULL_HANDLE) vkDestroyCommandPool(device, commandPool_, nullptr);
}

void CommandRecorder::createCommandObjects() {
    const CommandObjects objects = makeCommandObjects(context_->device(), context_->computeFamily());
    commandPool_ = objects.pool;
    commandBuffer_ = objects.buffer;
    fence_ = objects.fence;
}

void CommandRecorder::begin() {
    if (commandPool_ == VK_NULL_HANDLE) createCommandObjects();  // handed over after a time-out
    // The buffer is reset and reused for every batch; the fence was reset by the previous
    // submitAndWait.
    vkCheck(vkResetCommandBuffer(commandBuffer_, 0), "vkResetCommandBuffer");
    VkCommandBufferBeginInfo info{};
    info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkCheck(vkBeginCommandBuffer(commandBuffer_, &info), "vkBeginCommandBuffer");
    // Opens the batch with a barrier, so host writes and the writes of earlier batches are visible
    // to its first command.
    memoryBarrier(
        commandBuffer_,
        VK_PIPELINE_STAGE_HOST_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
        VK_ACCESS_HOST_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT | VK_ACCESS_SHADER_WRITE_BIT, kWorkStages,
        kWorkAccess);
    // Captured here because the query reset happens only at begin; turning profiling on mid-batch
    // must not write to unreset queries.
    batchProfiled_ = profiling_;
    if (batchProfiled_) vkCmdResetQueryPool(commandBuffer_, queryPool_, 0, kMaxTimestamps);
    sections_.clear();
    dispatchCount_ = 0;
    // Set last, so a failure in the calls above leaves the recorder not recording.
    recording_ = true;
}

// Returns false, leaving profiling unchanged, when the compute queue family has no timestamp
// support; the query pool is made on first use and kept.
bool CommandRecorder::setProfiling(bool on) {
    if (on && queryPool_ == VK_NULL_HANDLE) {
        VkPhysicalDevice physical = context_->physicalDevice();
        uint32_t familyCount = 0;
        vkGetPhysicalDeviceQueueFamilyProperties(physical, &familyCount, nullptr);
        std::vector<VkQueueFamilyProperties> families(familyCount);
        vkGetPhysicalDeviceQueueFamilyProperties(physical, &familyCount, families.data());
        const uint32_t family = context_->computeFamily();
        // Zero valid bits, or an out-of-range family index, means timestamps cannot be written on
        // this queue.
        const uint32_t bits = family < familyCount ? families[family].timestampValidBits : 0;
        if (bits == 0) return false;
        // Mask of the valid counter bits: 36 bits give 2^36 - 1, and 64 bits give all ones, since
        // shifting by 64 would be undefined.
        timestampMask_ = bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
        VkPhysicalDeviceProperties properties{};
        vkGetPhysicalDeviceProperties(physical, &properties);
        // Nanoseconds per tick, used to turn tick differences into milliseconds.
        timestampPeriodNs_ = properties.limits.timestampPeriod;
        VkQueryPoolCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
        info.queryType = VK_QUERY_TYPE_TIMESTAMP;
        info.queryCount = kMaxTimestamps;
        vkCheck(vkCreateQueryPool(context_->device(), &info, nullptr, &queryPool_), "vkCreateQueryPool");
    }
    profiling_ = on;
    // Pending sections are dropped; the totals already collected remain for takeProfile.
    if (!on) sections_.clear();
    return true;
}

// Marks the start of a named section; a section ends where the next one starts or at the
// end-of-batch stamp written by submitAndWait.
void CommandRecorder::section(const char* name) {
    if (!profiling_) return;
    // Starting the batch here lets a section come before the first command.
    if (!recording_) begin();
    if (!batchProfiled_) return;  // begun before profiling was on: its queries were not reset
    // One timestamp is kept back for the end of the batch.
    if (sections_.size() + 1 >= kMaxTimestamps) return;
    // The stamp's query index equals the section's position in sections_, which collectTimestamps
    // relies on.
    vkCmdWriteTimestamp(commandBuffer_, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, queryPool_,
                        static_cast<uint32_t>(sections_.size()));
    sections_.emplace_back(name);
}

// Returns the accumulated milliseconds per section name and leaves the recorder's totals empty.
std::map<std::string, double> CommandRecorder::takeProfile() {
    std::map<std::string, double> taken;
    taken.swap(profile_);
    return taken;
}

void CommandRecorder::collectTimestamps() {
    const auto n = static_cast<uint32_t>(sections_.size());
    if (n == 0) return;
    // n section starts plus the closing stamp written in submitAndWait.
    std::vector<uint64_t> stamps(n + 1);
    const VkResult result = vkGetQueryPoolResults(
        context_->device(), queryPool_, 0, n + 1, stamps.size() * sizeof(uint64_t), stamps.data(),
        sizeof(uint64_t), VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT);
    // On failure the batch's timings are dropped rather than stored.
    if (result == VK_SUCCESS) {
        for (uint32_t i = 0; i < n; ++i) {
            // Masking keeps the difference correct when the counter wraps within its valid bits.
            const uint64_t ticks = (stamps[i + 1] - stamps[i]) & timestampMask_;
            // Ticks times nanoseconds per tick times 1e-6 gives milliseconds: 1,000,000 ticks at 1
            // ns is 1 ms; equal names from several sections and batches add up.
            profile_[sections_[i]] += static_cast<double>(ticks) * timestampPeriodNs_ * 1e-6;
        }
    }
    sections_.clear();
}

void CommandRecorder::barrier() {
    memoryBarrier(commandBuffer_, kWorkStages, kWorkWrites, kWorkStages, kWorkAccess);
}

// Drops the whole batch, including commands recorded before the failing one, and makes every
// descriptor pool reusable.
void CommandRecorder::discard() {
    if (recording_) {
        // Resetting a command buffer that is still recording is allowed; it is never submitted.
        vkResetCommandBuffer(commandBuffer_, 0);
        recording_ = false;
    }
    for (VkDescriptorPool pool : descriptorPools_) vkResetDescriptorPool(context_->device(), pool, 0);
    sections_.clear();
    currentPool_ = 0;
    poolSetsUsed_ = 0;
    poolDescriptorsUsed_ = 0;
    dispatchCount_ = 0;
}

void CommandRecorder::dispatch(const std::string& name, std::initializer_list<BufferBinding> buffers,
                               const void* push, uint32_t pushBytes, uint32_t groupsX, uint32_t groupsY,
                               uint32_t groupsZ) {
    // An empty grid records nothing and does not start a batch.
    if (groupsX == 0 || groupsY == 0 || groupsZ == 0) return;
    try {
        const Kernel& kernel = registry_->kernel(name);
        recordDispatch(kernel, name, buffers, push, pushBytes, groupsX, groupsY, groupsZ);
    } catch (...) {
        // Never leave half a batch behind for a later submit to run.
        discard();
        throw;
    }
}

void CommandRecorder::dispatch1D(const std::string& name, std::initializer_list<BufferBinding> buffers,
                                 const void* push, uint32_t pushBytes, uint64_t count) {
    if (count == 0) return;
    try {
        const Kernel& kernel = registry_->kernel(name);
        // The local size in x comes from the kernel, so the grid matches the shader.
        const Grid1D grid = grid1D(count, kernel.localSize[0], context_->info());
        // Checked because y is not capped by grid1D.
        if (grid.y > context_->info().maxWorkGroupCountY)
            throw std::runtime_error("dispatch too large for " + name);
        recordDispatch(kernel, name, buffers, push, pushBytes, grid.x, static_cast<uint32_t>(grid.y), 1);
    } catch (...) {
        discard();
        throw;
    }
}

void CommandRecorder::recordDispatch(const Kernel& kernel, const std::string& name,
                                     std::initializer_list<BufferBinding> buffers, const void* push,
                                     uint32_t pushBytes, uint32_t groupsX, uint32_t groupsY,
                                     uint32_t groupsZ) {
    // Every check here throws before begin and before a descriptor set is allocated, so a refused
    // call records nothing.
    if (buffers.size() != kernel.bindingCount)
        throw std::runtime_error("kernel '" + name + "' expects " + std::to_string(kernel.bindingCount) +
                                 " buffers, got " + std::to_string(buffers.size()));
    // Push data must be a multiple of 4 bytes and fit in kMaxPushBytes.
    if (pushBytes > kMaxPushBytes || pushBytes % 4 != 0)
        throw std::runtime_error("bad push constant size for " + name);

    // Check every binding before anything is recorded.
    const uint64_t storageLimit = context_->info().maxStorageBufferRange;
    uint32_t index = 0;
    for (const BufferBinding& b : buffers) {
        if (b.buffer == nullptr || b.buffer->buffer() == VK_NULL_HANDLE)
            throw std::runtime_error("kernel '" + name + "' binding " + std::to_string(index) +
                                     " is not allocated");
        const uint64_t size = b.buffer->size();
        // The offset must be inside the buffer, and an explicit range must be non-zero and end
        // within it; VK_WHOLE_SIZE means to the end.
        if (b.offset >= size || (b.range != VK_WHOLE_SIZE && (b.range == 0 || b.range > size - b.offset)))
            throw std::logic_error("kernel '" + name + "' binding " + std::to_string(index) +
                                   " lies outside '" + b.buffer->name() + "'");
        // The effective length, needed because VK_WHOLE_SIZE is not itself a size.
        const uint64_t range = b.range == VK_WHOLE_SIZE ? size - b.offset : b.range;
        // A zero limit from the device info turns this check off.
        if (storageLimit != 0 && range > storageLimit)
            throw std::runtime_error("Buffer '" + b.buffer->name() + "' (" + megabytes(range) +
                                     " MB) is above this GPU's storage-buffer limit of " +
                                     megabytes(storageLimit) + " MB for kernel '" + name + "'");
        ++index;
    }

    if (!recording_) begin();
    // One fresh set per dispatch; the sets stay valid until the pools are reset after the batch
    // has run.
    VkDescriptorSet set = allocateSet(kernel.setLayout, kernel.bindingCount);

    // Binding i of the kernel takes the i-th buffer in the initializer list.
    std::vector<VkDescriptorBufferInfo> infos;
    infos.reserve(buffers.size());
    for (const BufferBinding& b : buffers) infos.push_back({b.buffer->buffer(), b.offset, b.range});
    std::vector<VkWriteDescriptorSet> writes(infos.size());
    for (size_t i = 0; i < infos.size(); ++i) {
        writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[i].dstSet = set;
        writes[i].dstBinding = static_cast<uint32_t>(i);
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        writes[i].pBufferInfo = &infos[i];
    }
    if (!writes.empty())
        vkUpdateDescriptorSets(context_->device(), static_cast<uint32_t>(writes.size()), writes.data(), 0,
                               nullptr);

    // Pipeline, set and push constants are bound again for every dispatch, so no state carries
    // over between kernels.
    vkCmdBindPipeline(commandBuffer_, VK_PIPELINE_BIND_POINT_COMPUTE, kernel.pipeline);
    vkCmdBindDescriptorSets(commandBuffer_, VK_PIPELINE_BIND_POINT_COMPUTE, kernel.pipelineLayout, 0, 1, &set,
                            0, nullptr);
    if (pushBytes != 0)
        vkCmdPushConstants(commandBuffer_, kernel.pipelineLayout, VK_SHADER_STAGE_COMPUTE_BIT, 0, pushBytes,
                           push);
    vkCmdDispatch(commandBuffer_, groupsX, groupsY, groupsZ);
    // The barrier makes this dispatch's writes visible to whatever is recorded next.
    barrier();
    ++dispatchCount_;
}

// Allocates from the current pool, creating pools as needed; pools fill in order and are rewound
// to the first after each batch.
VkDescriptorSet CommandRecorder::allocateSet(VkDescriptorSetLayout layout, uint32_t descriptors) {
    VkDevice device = context_->device();
    for (;;) {
        // Move on before a pool runs out, so the result does not depend on how a driver counts.
        if (currentPool_ < descriptorPools_.size() &&
            (poolSetsUsed_ + 1 > kSetsPerPool || poolDescriptorsUsed_ + descriptors > kDescriptorsPerPool)) {
            // Switches by its own count of sets and descriptors, against kSetsPerPool and
            // kDescriptorsPerPool, rather than waiting for an allocation failure.
            ++currentPool_;
            poolSetsUsed_ = 0;
            poolDescriptorsUsed_ = 0;
        }
        // Pools are created lazily and kept across batches, so a steady workload stops creating
        // them.
        while (currentPool_ >= descriptorPools_.size()) {
            VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, kDescriptorsPerPool};
            VkDescriptorPoolCreateInfo info{};
            info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
            info.maxSets = kSetsPerPool;
            info.poolSizeCount = 1;
            info.pPoolSizes = &size;
            VkDescriptorPool pool = VK_NULL_HANDLE;
            vkCheck(vkCreateDescriptorPool(device, &info, nullptr, &pool), "vkCreateDescriptorPool");
            descriptorPools_.push_back(pool);
        }
        VkDescriptorSetAllocateInfo alloc{};
        alloc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        alloc.descriptorPool = descriptorPools_[currentPool_];
        alloc.descriptorSetCount = 1;
        alloc.pSetLayouts = &layout;
        VkDescriptorSet set = VK_NULL_HANDLE;
        VkResult result = vkAllocateDescriptorSets(device, &alloc, &set);
        if (result == VK_SUCCESS) {
            ++poolSetsUsed_;
            poolDescriptorsUsed_ += descriptors;
            return set;
        }
        // A pool that still runs out moves the loop to the next pool, which is created when
        // missing.
        if (result == VK_ERROR_OUT_OF_POOL_MEMORY || result == VK_ERROR_FRAGMENTED_POOL) {
            ++currentPool_;
            poolSetsUsed_ = 0;
            poolDescriptorsUsed_ = 0;
            continue;
        }
        // Any other failure throws through vkCheck; the loop does not retry it.
        vkCheck(result, "vkAllocateDescriptorSets");
    }
}

void CommandRecorder::fill(GpuBuffer& buffer, uint32_t value, uint64_t bytes, uint64_t offset) {
    if (bytes == 0) return;
    try {
        const uint64_t size = buffer.size();
        // vkCmdFillBuffer needs a 4-byte aligned offset inside the buffer.
        if (buffer.buffer() == VK_NULL_HANDLE || offset % 4 != 0 || offset >= size)
            throw std::logic_error("fill outside of '" + buffer.name() + "'");
        if (bytes != VK_WHOLE_SIZE) {
            // Rounds up to a multiple of 4 without overflowing: 10 bytes become 12; a value near
            // UINT64_MAX becomes the largest multiple of 4.
            bytes = bytes > UINT64_MAX - 3 ? UINT64_MAX & ~uint64_t(3) : (bytes + 3) / 4 * 4;
            // Then clamps to the end of the buffer: 12 bytes at offset 0 of an 8-byte buffer fill
            // 8.
            if (bytes > size - offset) bytes = size - offset;
        }
        if (!recording_) begin();
        vkCmdFillBuffer(commandBuffer_, buffer.buffer(), offset, bytes, value);
        barrier();
    } catch (...) {
        discard();
        throw;
    }
}

void CommandRecorder::copy(const GpuBuffer& src, GpuBuffer& dst, uint64_t bytes, uint64_t srcOffset,
                           uint64_t dstOffset) {
    if (bytes == 0) return;
    try {
        if (src.buffer() == VK_NULL_HANDLE || srcOffset > src.size() || bytes > src.size() - srcOffset)
            throw std::logic_error("copy past the end of '" + src.name() + "'");
        if (dst.buffer() == VK_NULL_HANDLE || dstOffset > dst.size() || bytes > dst.size() - dstOffset)
            throw std::logic_error("copy past the end of '" + dst.name() + "'");
        // The half-open ranges [srcOffset, srcOffset + bytes) and [dstOffset, dstOffset + bytes)
        // overlap: offsets 0 and 8 with 16 bytes are refused.
        if (&src == &dst && srcOffset < dstOffset + bytes && dstOffset < srcOffset + bytes)
            throw std::logic_error("copy within '" + src.name() + "' overlaps itself");
        if (!recording_) begin();
        const VkBufferCopy region{srcOffset, dstOffset, bytes};
        vkCmdCopyBuffer(commandBuffer_, src.buffer(), dst.buffer(), 1, &region);
        barrier();
    } catch (...) {
        discard();
        throw;
    }
}

// Does nothing when no command was recorded since the last submit.
void CommandRecorder::submitAndWait() {
    if (!recording_) return;
    VkDevice device = context_->device();
    try {
        // Makes the batch's writes visible to host reads once the fence has signalled.
        memoryBarrier(commandBuffer_, kWorkStages, kWorkWrites, VK_PIPELINE_STAGE_HOST_BIT,
                      VK_ACCESS_HOST_READ_BIT);
        // The closing stamp goes at index n, after the n section stamps; it is written only when
        // sections were recorded.
        if (!sections_.empty())
            vkCmdWriteTimestamp(commandBuffer_, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, queryPool_,
                                static_cast<uint32_t>(sections_.size()));
        vkCheck(vkEndCommandBuffer(commandBuffer_), "vkEndCommandBuffer");
        // Cleared before the submit, so a failure from here on does not end the buffer again in
        // the destructor.
        recording_ = false;
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &commandBuffer_;
        // The queue is shared through the context, so the submit is done under its compute mutex.
        std::lock_guard<std::mutex> lock(context_->computeMutex());
        vkCheck(vkQueueSubmit(context_->computeQueue(), 1, &submit, fence_), "vkQueueSubmit");
    } catch (...) {
        discard();  // nothing was submitted
        throw;
    }

    // Waits outside the lock, so other users of the queue are not blocked while this batch runs.
    const VkResult waited =
        vkWaitForFences(device, 1, &fence_, VK_TRUE, static_cast<uint64_t>(waitLimit_.count()));
    if (waited == VK_TIMEOUT) {
        // The batch may still run: hand its command buffer, fence and descriptor sets to the context,
        // which frees them (and lets buffers be freed) only once the fence has signalled.
        context_->adoptStalledBatch(commandPool_, fence_, std::move(descriptorPools_));
        commandPool_ = VK_NULL_HANDLE;
        commandBuffer_ = VK_NULL_HANDLE;
        fence_ = VK_NULL_HANDLE;
        descriptorPools_.clear();
        currentPool_ = 0;
        poolSetsUsed_ = 0;
        poolDescriptorsUsed_ = 0;
        dispatchCount_ = 0;
        sections_.clear();
        throw std::runtime_error("GPU work did not finish within 120 s");
    }
    // Any other wait failure throws here and leaves the fence unreset.
    vkCheck(waited, "vkWaitForFences");
    // Reset before the next begin, which submits with the same fence.
    vkCheck(vkResetFences(device, 1, &fence_), "vkResetFences");
    // Timestamps are read only after the fence, when the queries are known to be written.
    collectTimestamps();
    // Every set allocated in this batch is released at once; the pools themselves are kept for the
    // next batch.
    for (VkDescriptorPool pool : descriptorPools_) vkResetDescriptorPool(device, pool, 0);
    currentPool_ = 0;
    poolSetsUsed_ = 0;
    poolDescriptorsUsed_ = 0;
    dispatchCount_ = 0;
}

}  // namespace tesk::gs
