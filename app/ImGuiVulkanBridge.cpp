// Compiles Dear ImGui's Vulkan back-end as shipped with the library, plus the few functions the
// application needs that reach into the back-end's own state.
// The back-end samples every texture with its one font sampler, built in as an immutable sampler with
// REPEAT addressing; pictures drawn edge to edge then pick up a seam from the opposite edge. Clamping to the
// edge serves the font atlas as well.
#include <vulkan/vulkan.h>
#define VK_SAMPLER_ADDRESS_MODE_REPEAT VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE
#include IMGUI_VULKAN_BACKEND_SOURCE
#undef VK_SAMPLER_ADDRESS_MODE_REPEAT

#include "app/ImGuiVulkanBridge.h"

namespace tesk::ui {

namespace {
VkCommandBuffer currentCommandBuffer = VK_NULL_HANDLE;

void bindTexture(const ImDrawList*, const ImDrawCmd* command) {
    ImGui_ImplVulkan_Data* bd = ImGui_ImplVulkan_GetBackendData();
    if (!bd || currentCommandBuffer == VK_NULL_HANDLE) return;
    VkDescriptorSet set = (VkDescriptorSet)command->UserCallbackData;
    vkCmdBindDescriptorSets(currentCommandBuffer, VK_PIPELINE_BIND_POINT_GRAPHICS, bd->PipelineLayout, 0, 1,
                            &set, 0, nullptr);
}
}  // namespace

VkDescriptorSet addBackendTexture(VkImageView view, VkImageLayout layout) {
    ImGui_ImplVulkan_Data* bd = ImGui_ImplVulkan_GetBackendData();
    if (!bd || !bd->DescriptorSetLayout) return VK_NULL_HANDLE;
    ImGui_ImplVulkan_InitInfo* v = &bd->VulkanInitInfo;
    VkDescriptorSet set = VK_NULL_HANDLE;
    VkDescriptorSetAllocateInfo alloc = {};
    alloc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    alloc.descriptorPool = v->DescriptorPool;
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = &bd->DescriptorSetLayout;
    if (vkAllocateDescriptorSets(v->Device, &alloc, &set) != VK_SUCCESS) return VK_NULL_HANDLE;
    VkDescriptorImageInfo image = {};
    image.sampler = bd->FontSampler;
    image.imageView = view;
    image.imageLayout = layout;
    VkWriteDescriptorSet write = {};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = set;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    write.pImageInfo = &image;
    vkUpdateDescriptorSets(v->Device, 1, &write, 0, nullptr);
    return set;
}

void removeBackendTexture(VkDescriptorSet set) {
    ImGui_ImplVulkan_Data* bd = ImGui_ImplVulkan_GetBackendData();
    if (!bd || set == VK_NULL_HANDLE) return;
    vkFreeDescriptorSets(bd->VulkanInitInfo.Device, bd->VulkanInitInfo.DescriptorPool, 1, &set);
}

void destroyBackendFontTexture() {
    ImGui_ImplVulkan_Data* bd = ImGui_ImplVulkan_GetBackendData();
    if (!bd) return;
    ImGui_ImplVulkan_InitInfo* v = &bd->VulkanInitInfo;
    if (bd->FontView) vkDestroyImageView(v->Device, bd->FontView, v->Allocator);
    if (bd->FontImage) vkDestroyImage(v->Device, bd->FontImage, v->Allocator);
    if (bd->FontMemory) vkFreeMemory(v->Device, bd->FontMemory, v->Allocator);
    bd->FontView = VK_NULL_HANDLE;
    bd->FontImage = VK_NULL_HANDLE;
    bd->FontMemory = VK_NULL_HANDLE;
    ImGui::GetIO().Fonts->SetTexID(0);
}

void setBackendCommandBuffer(VkCommandBuffer commandBuffer) {
    currentCommandBuffer = commandBuffer;
}

void drawBackendImage(ImDrawList* drawList, VkDescriptorSet set, ImVec2 min, ImVec2 max, ImVec2 uv0,
                      ImVec2 uv1, ImU32 tint) {
    if (!drawList || set == VK_NULL_HANDLE) return;
    drawList->AddCallback(bindTexture, (void*)set);
    // A texture id of its own starts a new draw command after the callback.
    drawList->AddImage((ImTextureID)set, min, max, uv0, uv1, tint);
    drawList->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
}

}  // namespace tesk::ui
