#pragma once
// What the desktop application needs of Dear ImGui's Vulkan back-end beyond its public functions: this
// version draws every command with the font's descriptor set, so pictures are drawn through a draw-list
// callback that binds their own set, and the font texture can be rebuilt after a rescale. Every texture is
// sampled linearly, clamped to its edges.
#include <imgui.h>
#include <vulkan/vulkan.h>

namespace tesk::ui {

// A descriptor set for `view` in the back-end's set layout; null when the back-end is not initialised.
VkDescriptorSet addBackendTexture(VkImageView view, VkImageLayout layout);
void removeBackendTexture(VkDescriptorSet set);

// Destroys the font image so that ImGui_ImplVulkan_CreateFontsTexture can build it again.
void destroyBackendFontTexture();

// The command buffer the back-end is recording into; set around ImGui_ImplVulkan_RenderDrawData.
void setBackendCommandBuffer(VkCommandBuffer commandBuffer);

// Draws `set` over min..max with texture coordinates uv0..uv1.
void drawBackendImage(ImDrawList* drawList, VkDescriptorSet set, ImVec2 min, ImVec2 max,
                      ImVec2 uv0 = ImVec2(0, 0), ImVec2 uv1 = ImVec2(1, 1), ImU32 tint = IM_COL32_WHITE);

}  // namespace tesk::ui
