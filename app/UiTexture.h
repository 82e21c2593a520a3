#pragma once
// A Vulkan image that the interface can draw, and the loader of the pictures compiled into the program.
#include <vulkan/vulkan.h>

#include <cstdint>

namespace tesk {

namespace gs {
class VulkanContext;
}

class UiTexture {
  public:
    gs::VulkanContext* context = nullptr;
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkDescriptorSet textureId = VK_NULL_HANDLE;
    int32_t width = 0;
    int32_t height = 0;

    UiTexture() = default;
    ~UiTexture();
    UiTexture(const UiTexture&) = delete;
    UiTexture& operator=(const UiTexture&) = delete;

    // Replaces the content with a width × height RGBA picture, rows from the top.
    bool upload(gs::VulkanContext& context, const uint8_t* rgba, int width, int height);
    void release();
    bool empty() const { return textureId == VK_NULL_HANDLE; }
};

// Decodes the embedded picture `name` into `texture`; false when there is no such picture or it cannot be
// decoded.
bool loadEmbeddedTexture(UiTexture& texture, gs::VulkanContext& context, const char* name);

// Creates a device-local 2-D RGBA8 image with its memory (shared by the interface pictures and the
// viewport); throws the Vulkan failure message.
void createSampledImage(gs::VulkanContext& context, uint32_t width, uint32_t height, VkImage& image,
                        VkDeviceMemory& memory);
VkImageView createImageView(gs::VulkanContext& context, VkImage image);
// Removes the interface's texture entry, then destroys the view, the image and its memory (each may be null);
// leaves every handle null.
void destroySampledImage(VkDevice device, VkDescriptorSet& textureId, VkImageView& view, VkImage& image,
                         VkDeviceMemory& memory);
// A host-visible, coherent buffer of `bytes` to copy pictures from, mapped at `mapped`. Each handle is stored
// as soon as it exists, so that the caller's clean-up also covers a failure half-way; throws the Vulkan
// failure message.
void createStagingBuffer(gs::VulkanContext& context, VkDeviceSize bytes, VkBuffer& buffer,
                         VkDeviceMemory& memory, void*& mapped);
// Records the copy of a width × height RGBA picture from `staging` into `image` and leaves the image readable
// by fragment shaders. `shaderRead`: the image already holds a picture in that layout (waited for before it
// is overwritten); otherwise its content is undefined and discarded.
void recordImageUpload(VkCommandBuffer cmd, VkBuffer staging, VkImage image, uint32_t width, uint32_t height,
                       bool shaderRead);
// Submits `cmd` on the drawing queue, signalling `fence`, and waits for it; the fence is reset afterwards.
void submitAndWait(gs::VulkanContext& context, VkCommandBuffer cmd, VkFence fence);

}  // namespace tesk
