/*
 * Wraps one Vulkan buffer and its own memory allocation in GpuBuffer, choosing memory properties
 * and persistent mapping by BufferKind, and moves host data in and out of such buffers through
 * Transfer. Transfer keeps one command buffer, one fence and a growable host-visible staging
 * GpuBuffer. upload and download split a copy into staging-sized chunks and call submit once per
 * chunk. Each submit records the caller's command between two memory barriers, submits it to the
 * shared compute queue under the context's compute mutex and blocks on the fence, so a chunk is
 * finished before the staging memory is touched again. GpuBuffer::release waits for stalled work
 * on the context before destroying handles.
 */
#include "core/GpuBuffer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/VulkanContext.h"

namespace tesk::gs {

// ---------------------------------------------------------------------------------------------------------
// GpuBuffer

GpuBuffer::GpuBuffer(VulkanContext& context, uint64_t bytes, BufferKind kind, const char* name)
    : context_(&context), name_(name != nullptr ? name : "") {
    // Rounds up to a multiple of 16 with a floor of 16: 0 gives 16, 100 gives 112, and 112 stays
    // 112. Above UINT64_MAX - 15 the addition would wrap, so the size is pinned to the largest
    // multiple of 16, which the limit check below then sees.
    size_ = bytes > UINT64_MAX - 15 ? (UINT64_MAX & ~uint64_t(15))
                                    : std::max<uint64_t>((bytes + 15) / 16 * 16, 16);
    // Checked before any Vulkan object exists, so an oversized request throws with nothing to
    // clean up; the message shows both sizes in MiB (shifted right by 20).
    const uint64_t limit = context.info().maxAllocationSize;
    if (size_ > limit)
        throw std::runtime_error("Buffer '" + name_ + "' needs " + std::to_string(size_ >> 20) +
                                 " MB, above this GPU's single-allocation limit of " +
                                 std::to_string(limit >> 20) + " MB");

    // Every kind can be a copy source and destination, which Transfer's copies and fills require;
    // only Device buffers also get storage usage, so only they can be bound as storage buffers.
    VkBufferUsageFlags usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VkMemoryPropertyFlags required = 0, preferred = 0;
    bool map = true;
    switch (kind) {
        case BufferKind::Device:
            usage |= VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
            required = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
            map = false;
            break;
        case BufferKind::Upload:
            required = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
            break;
        case BufferKind::Readback:
            required = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
            // Cached memory speeds host reads of downloaded data; it is passed as preferred rather
            // than required.
            preferred = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
            break;
        default:
            break;
    }

    VkDevice device = context.device();
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size_;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    vkCheck(vkCreateBuffer(device, &info, nullptr, &buffer_), "vkCreateBuffer");
    // From here on buffer_ exists, and a throwing constructor never runs the destructor, so the
    // catch below must destroy whatever was created.
    try {
        VkMemoryRequirements req{};
        vkGetBufferMemoryRequirements(device, buffer_, &req);
        VkMemoryAllocateInfo alloc{};
        alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        // The driver's req.size can exceed size_ because of alignment; size_ stays the rounded
        // requested size that callers see.
        alloc.allocationSize = req.size;
        alloc.memoryTypeIndex = context.findMemoryType(req.memoryTypeBits, required, preferred);
        if (vkAllocateMemory(device, &alloc, nullptr, &memory_) != VK_SUCCESS) {
            // Cleared so the catch does not try to free a handle that was never allocated.
            memory_ = VK_NULL_HANDLE;
            throw std::runtime_error("Out of GPU memory allocating '" + name_ + "' (" +
                                     std::to_string(size_ >> 20) +
                                     " MB). Lower the splat budget or the training resolution.");
        }
        vkCheck(vkBindBufferMemory(device, buffer_, memory_, 0), "vkBindBufferMemory");
        // Host kinds stay mapped from offset 0 for the buffer's whole life; Device buffers keep
        // mapped_ null.
        if (map) vkCheck(vkMapMemory(device, memory_, 0, VK_WHOLE_SIZE, 0, &mapped_), "vkMapMemory");
    } catch (...) {
        if (memory_ != VK_NULL_HANDLE) vkFreeMemory(device, memory_, nullptr);
        vkDestroyBuffer(device, buffer_, nullptr);
        buffer_ = VK_NULL_HANDLE;
        memory_ = VK_NULL_HANDLE;
        mapped_ = nullptr;
        // Rethrows the original exception after leaving this object with null handles.
        throw;
    }
}

GpuBuffer::~GpuBuffer() {
    release();
}

// Takes the handles and leaves other with null handles and size 0 but the same context, so other's
// destructor finds nothing to destroy.
GpuBuffer::GpuBuffer(GpuBuffer&& other) noexcept
    : context_(other.context_),
      buffer_(other.buffer_),
      memory_(other.memory_),
      size_(other.size_),
      mapped_(other.mapped_),
      name_(std::move(other.name_)) {
    other.buffer_ = VK_NULL_HANDLE;
    other.memory_ = VK_NULL_HANDLE;
    other.size_ = 0;
    other.mapped_ = nullptr;
    other.name_.clear();
}

GpuBuffer& GpuBuffer::operator=(GpuBuffer&& other) noexcept {
    // Without this guard, release would destroy the handles and then copy back the nulled fields.
    if (this == &other) return *this;
    // This buffer's own handles are freed before adopting other's; overwriting them first would
    // leak them.
    release();
    context_ = other.context_;
    buffer_ = other.buffer_;
    memory_ = other.memory_;
    size_ = other.size_;
    mapped_ = other.mapped_;
    name_ = std::move(other.name_);
    other.buffer_ = VK_NULL_HANDLE;
    other.memory_ = VK_NULL_HANDLE;
    other.size_ = 0;
    other.mapped_ = nullptr;
    other.name_.clear();
    return *this;
}

void GpuBuffer::release() {
    // A default-constructed buffer has no context and has never owned anything.
    if (context_ == nullptr) return;
    if (buffer_ != VK_NULL_HANDLE || memory_ != VK_NULL_HANDLE) {
        // A batch that timed out may still read or write this memory.
        if (context_->hasStalledWork()) context_->waitForStalledWork();
        VkDevice device = context_->device();
        // Unmapped before the memory is freed. The fields below are cleared even when nothing was
        // owned, while name_ and context_ survive so a released buffer can still be named in
        // messages.
        if (mapped_ != nullptr) vkUnmapMemory(device, memory_);
        if (buffer_ != VK_NULL_HANDLE) vkDestroyBuffer(device, buffer_, nullptr);
        if (memory_ != VK_NULL_HANDLE) vkFreeMemory(device, memory_, nullptr);
    }
    buffer_ = VK_NULL_HANDLE;
    memory_ = VK_NULL_HANDLE;
    size_ = 0;
    mapped_ = nullptr;
}

// ---------------------------------------------------------------------------------------------------------
// Transfer

Transfer::Transfer(VulkanContext& context) : context_(&context) {
    // The pool, the single command buffer and the fence for the compute queue family are created
    // once and reused by every submit.
    const CommandObjects objects = makeCommandObjects(context.device(), context.computeFamily());
    commandPool_ = objects.pool;
    commandBuffer_ = objects.buffer;
    fence_ = objects.fence;
}

Transfer::~Transfer() {
    // Staging is released before the fence and pool; destroying the pool also frees the command
    // buffer allocated from it.
    staging_.reset();
    VkDevice device = context_->device();
    if (fence_ != VK_NULL_HANDLE) vkDestroyFence(device, fence_, nullptr);
    if (commandPool_ != VK_NULL_HANDLE) vkDestroyCommandPool(device, commandPool_, nullptr);
}

void Transfer::ensureStaging(uint64_t bytes) {
    // Examples: 4 KiB makes a 1 MiB staging, a later 10 MiB request replaces it with 10 MiB, and
    // 200 MiB is capped at 64 MiB and served in chunks. A staging at least as large as wanted is
    // kept, so it never shrinks. The Readback kind serves both directions because it is
    // host-visible, coherent and mapped.
    const uint64_t want = std::min(bytes, kMaxStaging);
    if (staging_ && staging_->size() >= want) return;
    auto fresh =
        std::make_unique<GpuBuffer>(*context_, std::max(want, kMinStaging), BufferKind::Readback, "staging");
    // After the swap, fresh holds the old staging, destroyed at the end of scope; if creating the
    // new one throws, the old staging stays in place.
    staging_.swap(fresh);
}

void Transfer::upload(GpuBuffer& dst, const void* src, uint64_t bytes, uint64_t offset) {
    if (bytes == 0) return;
    // Written as a subtraction so offset + bytes cannot wrap: with size 64, offset 60 and bytes 8
    // fail because 8 > 4.
    if (offset > dst.size() || bytes > dst.size() - offset)
        throw std::runtime_error("upload past the end of '" + dst.name() + "'");
    ensureStaging(bytes);
    const auto* from = static_cast<const uint8_t*>(src);
    // 150 MiB through a 64 MiB staging becomes chunks of 64, 64 and 22 MiB, three submits. Because
    // submit waits on the fence, the next memcpy cannot overwrite staging the GPU is still
    // reading, and coherent memory needs no flush.
    for (uint64_t done = 0; done < bytes;) {
        const uint64_t chunk = std::min(bytes - done, staging_->size());
        std::memcpy(staging_->mapped(), from + done, chunk);
        // VkBufferCopy is {srcOffset, dstOffset, size}: every chunk starts at the staging's
        // beginning.
        const VkBufferCopy region{0, offset + done, chunk};
        submit(
            [&](VkCommandBuffer cmd) { vkCmdCopyBuffer(cmd, staging_->buffer(), dst.buffer(), 1, &region); });
        done += chunk;
    }
}

void Transfer::download(const GpuBuffer& src, void* dst, uint64_t bytes, uint64_t offset) {
    if (bytes == 0) return;
    if (offset > src.size() || bytes > src.size() - offset)
        throw std::runtime_error("download past the end of '" + src.name() + "'");
    ensureStaging(bytes);
    auto* to = static_cast<uint8_t*>(dst);
    for (uint64_t done = 0; done < bytes;) {
        const uint64_t chunk = std::min(bytes - done, staging_->size());
        const VkBufferCopy region{offset + done, 0, chunk};
        submit(
            [&](VkCommandBuffer cmd) { vkCmdCopyBuffer(cmd, src.buffer(), staging_->buffer(), 1, &region); });
        // The memcpy comes after submit because submit has already waited and its closing barrier
        // makes transfer writes visible to host reads.
        std::memcpy(to + done, staging_->mapped(), chunk);
        done += chunk;
    }
}

void Transfer::fill(GpuBuffer& dst, uint32_t value, uint64_t bytes, uint64_t offset) {
    // vkCmdFillBuffer outside the buffer or off 4-byte alignment is undefined behaviour on the GPU.
    if (bytes == 0) return;
    // With VK_WHOLE_SIZE Vulkan fills from offset to the end of the buffer, so only the offset is
    // checked then. With size 64, offset 60 and bytes 4 pass, while offset 64 or bytes 6 throw.
    // logic_error marks a caller mistake, unlike the runtime_error of upload and download.
    const bool whole = bytes == VK_WHOLE_SIZE;
    if (dst.buffer() == VK_NULL_HANDLE || offset % 4 != 0 || offset >= dst.size() ||
        (!whole && (bytes % 4 != 0 || bytes > dst.size() - offset)))
        throw std::logic_error("fill outside of '" + dst.name() + "'");
    submit([&](VkCommandBuffer cmd) { vkCmdFillBuffer(cmd, dst.buffer(), offset, bytes, value); });
}

void Transfer::submit(const std::function<void(VkCommandBuffer)>& record) {
    VkDevice device = context_->device();
    // The one command buffer is reset and re-recorded for each call.
    vkCheck(vkResetCommandBuffer(commandBuffer_, 0), "vkResetCommandBuffer");
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkCheck(vkBeginCommandBuffer(commandBuffer_, &begin), "vkBeginCommandBuffer");

    // The first barrier makes earlier compute-shader and transfer writes visible to this command's
    // transfer reads and writes, so a copy after a kernel sees its results.
    VkMemoryBarrier before{};
    before.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    before.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
    before.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
    vkCmdPipelineBarrier(commandBuffer_,
                         VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1, &before, 0, nullptr, 0, nullptr);
    record(commandBuffer_);
    // The second makes this command's transfer writes visible to later compute shaders and to host
    // reads of mapped memory, which download depends on.
    VkMemoryBarrier after{};
    after.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    after.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    after.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(commandBuffer_, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &after, 0,
                         nullptr, 0, nullptr);
    vkCheck(vkEndCommandBuffer(commandBuffer_), "vkEndCommandBuffer");

    VkSubmitInfo submitInfo{};
    submitInfo.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submitInfo.commandBufferCount = 1;
    submitInfo.pCommandBuffers = &commandBuffer_;
    {
        // Vulkan requires queue submission to be externally synchronized, so only the submit
        // itself holds the shared mutex; the wait happens outside it.
        std::lock_guard<std::mutex> lock(context_->computeMutex());
        vkCheck(vkQueueSubmit(context_->computeQueue(), 1, &submitInfo, fence_), "vkQueueSubmit");
    }
    // Counted once the submit has succeeded, before the wait.
    ++submissions_;
    // Waits without a time limit, then resets the fence so the next submit can signal it again.
    vkCheck(vkWaitForFences(device, 1, &fence_, VK_TRUE, UINT64_MAX), "vkWaitForFences");
    vkCheck(vkResetFences(device, 1, &fence_), "vkResetFences");
}

std::vector<uint32_t> downloadU32(Transfer& transfer, const GpuBuffer& src, uint64_t count) {
    std::vector<uint32_t> data(count, 0);
    // count values are count * 4 bytes from offset 0; the vector starts zero-filled, and count 0
    // skips the download entirely.
    if (count != 0) transfer.download(src, data.data(), count * 4, 0);
    return data;
}

}  // namespace tesk::gs
