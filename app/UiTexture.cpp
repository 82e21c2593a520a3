/*
 * Puts RGBA8 pixels on the GPU as a sampled Vulkan image that Dear ImGui can draw. upload creates
 * a device-local image and copies the pixels through a mapped staging buffer. It then submits a
 * one-shot command buffer with layout barriers, waits on a fence, creates a view and registers it
 * with the ImGui backend as textureId. release frees these objects, and upload calls it first, so
 * a second upload replaces the old texture. loadEmbeddedTexture decodes a bundled image with
 * stb_image and uploads it.
 */
#include "app/UiTexture.h"

#include <stb_image.h>

#include <cstring>
#include <mutex>

#include "app/EmbeddedAssets.h"
#include "app/ImGuiVulkanBridge.h"
#include "core/VulkanContext.h"

namespace tesk {

// Creates a single-mip, single-layer 2D RGBA8 image with optimal tiling in device-local memory. It
// can be filled only by a transfer and then sampled; it is never mapped.
void createSampledImage(gs::VulkanContext& context, uint32_t width, uint32_t height, VkImage& image,
                        VkDeviceMemory& memory) {
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = VK_FORMAT_R8G8B8A8_UNORM;
    info.extent = {width, height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    gs::vkCheck(vkCreateImage(context.device(), &info, nullptr, &image), "vkCreateImage");
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(context.device(), image, &req);
    VkMemoryAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    alloc.allocationSize = req.size;
    alloc.memoryTypeIndex =
        context.findMemoryType(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0);
    gs::vkCheck(vkAllocateMemory(context.device(), &alloc, nullptr, &memory), "vkAllocateMemory");
    gs::vkCheck(vkBindImageMemory(context.device(), image, memory, 0), "vkBindImageMemory");
}

VkImageView createImageView(gs::VulkanContext& context, VkImage image) {
    VkImageViewCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    info.image = image;
    info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    info.format = VK_FORMAT_R8G8B8A8_UNORM;
    info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView view = VK_NULL_HANDLE;
    gs::vkCheck(vkCreateImageView(context.device(), &info, nullptr, &view), "vkCreateImageView");
    return view;
}

// The descriptor is removed before the view it refers to is destroyed. Each handle is checked and
// then nulled, so a repeated call does nothing.
void destroySampledImage(VkDevice device, VkDescriptorSet& textureId, VkImageView& view, VkImage& image,
                         VkDeviceMemory& memory) {
    if (textureId) ui::removeBackendTexture(textureId);
    if (view) vkDestroyImageView(device, view, nullptr);
    if (image) vkDestroyImage(device, image, nullptr);
    if (memory) vkFreeMemory(device, memory, nullptr);
    textureId = VK_NULL_HANDLE;
    view = VK_NULL_HANDLE;
    image = VK_NULL_HANDLE;
    memory = VK_NULL_HANDLE;
}

void createStagingBuffer(gs::VulkanContext& context, VkDeviceSize bytes, VkBuffer& buffer,
                         VkDeviceMemory& memory, void*& mapped) {
    VkDevice device = context.device();
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = bytes;
    info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    gs::vkCheck(vkCreateBuffer(device, &info, nullptr, &buffer), "vkCreateBuffer");
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(device, buffer, &req);
    VkMemoryAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    alloc.allocationSize = req.size;
    // Host-coherent memory means the memcpy into the mapping needs no explicit flush before the
    // copy command reads it. The mapping lasts until the memory is freed.
    alloc.memoryTypeIndex = context.findMemoryType(
        req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, 0);
    gs::vkCheck(vkAllocateMemory(device, &alloc, nullptr, &memory), "vkAllocateMemory");
    gs::vkCheck(vkBindBufferMemory(device, buffer, memory, 0), "vkBindBufferMemory");
    gs::vkCheck(vkMapMemory(device, memory, 0, bytes, 0, &mapped), "vkMapMemory");
}

void recordImageUpload(VkCommandBuffer cmd, VkBuffer staging, VkImage image, uint32_t width, uint32_t height,
                       bool shaderRead) {
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cmd, &begin);
    VkImageMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    // shaderRead selects the image's prior state. False suits a fresh image, whose UNDEFINED
    // layout lets the driver discard its contents. True suits an image already sampled, whose
    // fragment-shader reads must finish before the transfer writes.
    barrier.oldLayout = shaderRead ? VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL : VK_IMAGE_LAYOUT_UNDEFINED;
    barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.srcAccessMask = shaderRead ? VK_ACCESS_SHADER_READ_BIT : 0;
    barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    vkCmdPipelineBarrier(
        cmd, shaderRead ? VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT : VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
        VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1, &barrier);
    // A zero buffer row length and image height mean the pixels are tightly packed, width × 4
    // bytes per row.
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {width, height, 1};
    vkCmdCopyBufferToImage(cmd, staging, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    // The second barrier makes the transfer writes visible to fragment-shader reads. It also
    // leaves the image in the layout that upload registers with the ImGui backend.
    barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0,
                         nullptr, 0, nullptr, 1, &barrier);
    vkEndCommandBuffer(cmd);
}

void submitAndWait(gs::VulkanContext& context, VkCommandBuffer cmd, VkFence fence) {
    {
        // vkQueueSubmit needs the shared queue to be externally synchronised. The lock covers only
        // the submit, so other threads are not blocked during the wait.
        std::lock_guard<std::mutex> lock(context.queueMutex());
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cmd;
        gs::vkCheck(vkQueueSubmit(context.queue(), 1, &submit, fence), "vkQueueSubmit");
    }
    vkWaitForFences(context.device(), 1, &fence, VK_TRUE, UINT64_MAX);
    vkResetFences(context.device(), 1, &fence);
}

UiTexture::~UiTexture() {
    release();
}

bool UiTexture::upload(gs::VulkanContext& ctx, const uint8_t* rgba, int w, int h) {
    // Invalid input returns false after release, so the texture is left empty instead of keeping
    // the old image.
    release();
    if (!rgba || w <= 0 || h <= 0) return false;
    // context is set before any Vulkan object exists, so release can free whatever a later failing
    // step leaves behind.
    context = &ctx;
    width = w;
    height = h;
    VkDevice device = ctx.device();
    createSampledImage(ctx, uint32_t(w), uint32_t(h), image, memory);

    // The size is computed in VkDeviceSize so large images cannot overflow int; for example, 256 ×
    // 128 gives 131072 bytes.
    const VkDeviceSize bytes = VkDeviceSize(w) * VkDeviceSize(h) * 4;
    VkBuffer staging = VK_NULL_HANDLE;
    VkDeviceMemory stagingMemory = VK_NULL_HANDLE;
    gs::CommandObjects commands;
    // The staging objects are released whatever happens below (freeing the memory unmaps it).
    struct Cleanup {
        VkDevice device;
        VkBuffer& buffer;
        VkDeviceMemory& memory;
        gs::CommandObjects& commands;
        ~Cleanup() {
            if (commands.fence) vkDestroyFence(device, commands.fence, nullptr);
            if (commands.pool) vkDestroyCommandPool(device, commands.pool, nullptr);
            if (buffer) vkDestroyBuffer(device, buffer, nullptr);
            if (memory) vkFreeMemory(device, memory, nullptr);
        }
    } cleanup{device, staging, stagingMemory, commands};

    void* mapped = nullptr;
    createStagingBuffer(ctx, bytes, staging, stagingMemory, mapped);
    std::memcpy(mapped, rgba, size_t(bytes));
    commands = gs::makeCommandObjects(device, ctx.queueFamily());
    recordImageUpload(commands.buffer, staging, image, uint32_t(w), uint32_t(h), false);
    submitAndWait(ctx, commands.buffer, commands.fence);
    // The view is created only after the wait, when the image is already in shader-read layout.
    view = createImageView(ctx, image);
    textureId = ui::addBackendTexture(view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    return textureId != VK_NULL_HANDLE;
}

void UiTexture::release() {
    if (!context) return;
    VkDevice device = context->device();
    destroySampledImage(device, textureId, view, image, memory);
    width = height = 0;
    context = nullptr;
}

// Returns false for an unknown name or data that fails to decode. Because the last argument is 4,
// stb_image converts any source channel count to RGBA.
bool loadEmbeddedTexture(UiTexture& texture, gs::VulkanContext& context, const char* name) {
    const EmbeddedAsset* asset = findEmbeddedAsset(name);
    if (!asset) return false;
    int w = 0, h = 0, channels = 0;
    stbi_uc* pixels = stbi_load_from_memory(asset->data, int(asset->size), &w, &h, &channels, 4);
    if (!pixels) return false;
    bool ok = false;
    // The decoded pixels are freed on both the normal and the exception path; exceptions from
    // upload are rethrown to the caller.
    try {
        ok = texture.upload(context, pixels, w, h);
    } catch (...) {
        stbi_image_free(pixels);
        throw;
    }
    stbi_image_free(pixels);
    return ok;
}

}  // namespace tesk
