/*
 * Creates the GLFW window and the Vulkan objects that draw the interface into it, and runs each
 * frame's acquire, record, submit and present. createWindow comes before createVulkan, which needs
 * the window for its surface and ends by building the swapchain through resizeSwapchain.
 * renderFrame and presentFrame work as a pair: both read the same semaphore slot, and only
 * presentFrame moves it on. Out-of-date or suboptimal results set swapchainRebuild instead of
 * failing, and each queue use here takes the context's queue mutex.
 */
#include <stb_image.h>

#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "app/App.h"
#include "app/AppText.h"
#include "app/EmbeddedAssets.h"
#include "app/ImGuiVulkanBridge.h"
#include "core/VulkanContext.h"

namespace tesk {

namespace {

void onGlfwError(int code, const char* description) {
    // GLFW may pass a null description; it prints as an empty string.
    std::fprintf(stderr, "GLFW error %d: %s\n", code, description ? description : "");
}

void checkVkResult(VkResult result) {
    // Reports failures but never throws; VK_SUBOPTIMAL_KHR passes because the swapchain still
    // works.
    if (result != VK_SUCCESS && result != VK_SUBOPTIMAL_KHR)
        std::fprintf(stderr, "[vulkan] VkResult %d\n", result);
}

}  // namespace

void App::createWindow() {
    glfwSetErrorCallback(onGlfwError);
    if (!glfwInit()) throw std::runtime_error("Could not initialise the windowing system (GLFW).");
    glfwReady_ = true;
    if (!glfwVulkanSupported())
        throw std::runtime_error("No Vulkan loader found. Install or update the graphics driver.");
    // No client API means GLFW makes no OpenGL context. The window stays hidden until it has been
    // sized and placed, so it never shows at a default position first.
    glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
    glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);

    // Without a primary monitor the work area stays 0 by 0 at scale 1, and initialWindowSize is
    // told there is no monitor.
    int wx = 0, wy = 0, ww = 0, wh = 0;
    float sx = 1.0f, sy = 1.0f;
    GLFWmonitor* monitor = glfwGetPrimaryMonitor();
    if (monitor) {
        glfwGetMonitorWorkarea(monitor, &wx, &wy, &ww, &wh);
        glfwGetMonitorContentScale(monitor, &sx, &sy);
    }
    const WindowSize size = initialWindowSize(monitor != nullptr, ww, wh, sx, sy);
    window = glfwCreateWindow(size.width, size.height, "Corvantis", nullptr, nullptr);
    if (!window) throw std::runtime_error("Could not create the window.");
    // Centres using the size GLFW actually gave, which can differ from the request under
    // GLFW_SCALE_TO_MONITOR. Example: a work area 1920 wide at x 0 and a window 1280 wide give x =
    // (1920 - 1280) / 2 = 320.
    if (size.centre) {
        int cw = 0, ch = 0;
        glfwGetWindowSize(window, &cw, &ch);
        glfwSetWindowPos(window, wx + (ww - cw) / 2, wy + (wh - ch) / 2);
    }
    glfwShowWindow(window);
    // The user pointer lets the static drop callback reach this App.
    glfwSetWindowUserPointer(window, this);
    glfwSetDropCallback(window, dropCallback);

    if (const EmbeddedAsset* mark = findEmbeddedAsset("AppMark.png")) {
        int w = 0, h = 0, channels = 0;
        // Asking for 4 channels gives RGBA pixels whatever the PNG holds, as GLFWimage needs; GLFW
        // copies the icon, so the pixels are freed at once. A missing or undecodable asset leaves
        // the default icon.
        if (stbi_uc* pixels = stbi_load_from_memory(mark->data, int(mark->size), &w, &h, &channels, 4)) {
            GLFWimage icon{w, h, pixels};
            glfwSetWindowIcon(window, 1, &icon);
            stbi_image_free(pixels);
        }
    }
}

void App::applyWindowLimits(float unit) {
    int wx = 0, wy = 0, ww = 0, wh = 0;
    if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) glfwGetMonitorWorkarea(monitor, &wx, &wy, &ww, &wh);
    const WindowSize least = minimumWindowSize(unit, ww, wh);
    // Only a minimum is set; GLFW_DONT_CARE leaves the maximum open. With no monitor the work area
    // passed on is 0 by 0.
    glfwSetWindowSizeLimits(window, least.width, least.height, GLFW_DONT_CARE, GLFW_DONT_CARE);
}

void App::createVulkan() {
    uint32_t count = 0;
    // The instance extensions GLFW needs for a window surface go to the context, with presentation
    // asked for and the device index taken from settings.
    const char** extensions = glfwGetRequiredInstanceExtensions(&count);
    gs::DeviceOptions options;
    for (uint32_t i = 0; i < count; ++i) options.instanceExtensions.emplace_back(extensions[i]);
    options.presentation = true;
    options.deviceIndex = settings.deviceIndex;
    // The old context is destroyed before the new one is built, so two never exist together.
    context.reset();
    context = std::make_unique<gs::VulkanContext>(options);

    gs::vkCheck(glfwCreateWindowSurface(context->instance(), window, nullptr, &surface),
                "glfwCreateWindowSurface");
    // The queue family the context picked must also present to this surface, or start-up fails
    // here.
    VkBool32 supported = VK_FALSE;
    vkGetPhysicalDeviceSurfaceSupportKHR(context->physicalDevice(), context->queueFamily(), surface,
                                         &supported);
    if (!supported) throw std::runtime_error("The selected GPU cannot present to this window.");

    // Room for up to 64 combined image samplers; the free bit lets sets be returned one at a time.
    VkDescriptorPoolSize poolSize{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 64};
    VkDescriptorPoolCreateInfo poolInfo{};
    poolInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    poolInfo.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    poolInfo.maxSets = 64;
    poolInfo.poolSizeCount = 1;
    poolInfo.pPoolSizes = &poolSize;
    gs::vkCheck(vkCreateDescriptorPool(context->device(), &poolInfo, nullptr, &descriptorPool),
                "vkCreateDescriptorPool");

    windowData.Surface = surface;
    // Prefers B8G8R8A8 then R8G8B8A8 UNORM in the sRGB non-linear colour space; FIFO is the only
    // present mode asked for, and Vulkan requires every device to support it.
    const VkFormat formats[] = {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM};
    windowData.SurfaceFormat = ImGui_ImplVulkanH_SelectSurfaceFormat(
        context->physicalDevice(), surface, formats, 2, VK_COLORSPACE_SRGB_NONLINEAR_KHR);
    const VkPresentModeKHR modes[] = {VK_PRESENT_MODE_FIFO_KHR};
    windowData.PresentMode =
        ImGui_ImplVulkanH_SelectPresentMode(context->physicalDevice(), surface, modes, 1);
    windowData.ClearValue.color.float32[0] = 0.118f;
    windowData.ClearValue.color.float32[1] = 0.118f;
    windowData.ClearValue.color.float32[2] = 0.122f;
    windowData.ClearValue.color.float32[3] = 1.0f;

    int width = 0, height = 0;
    // Framebuffer size is in pixels, which can differ from the window size on a scaled display.
    glfwGetFramebufferSize(window, &width, &height);
    resizeSwapchain(width, height);
    log.add(LogStore::kInfo, "GPU: " + gs::describeDevice(context->info()) +
                                 (context->computeQueueShared() ? " (one queue shared by UI and training)"
                                                                : " (separate compute queue)"));
}

void App::resizeSwapchain(int width, int height) {
    std::unique_lock<std::mutex> queueLock(context->queueMutex());
    std::unique_lock<std::mutex> computeLock;
    // The compute mutex is taken only when compute has its own queue, so no thread submits to
    // either queue while the swapchain images are replaced.
    if (!context->computeQueueShared()) computeLock = std::unique_lock<std::mutex>(context->computeMutex());
    ImGui_ImplVulkanH_CreateOrResizeWindow(context->instance(), context->physicalDevice(), context->device(),
                                           &windowData, context->queueFamily(), nullptr, width, height,
                                           uint32_t(minImageCount));
    // The old image index means nothing for the new swapchain.
    windowData.FrameIndex = 0;
}

void App::renderFrame(ImDrawData* drawData) {
    VkDevice device = context->device();
    // Semaphores are picked by SemaphoreIndex, which cycles on its own, not by the image index the
    // acquire returns.
    VkSemaphore acquired = windowData.FrameSemaphores[windowData.SemaphoreIndex].ImageAcquiredSemaphore;
    VkSemaphore complete = windowData.FrameSemaphores[windowData.SemaphoreIndex].RenderCompleteSemaphore;
    VkResult err = vkAcquireNextImageKHR(device, windowData.Swapchain, UINT64_MAX, acquired, VK_NULL_HANDLE,
                                         &windowData.FrameIndex);
    // No image was acquired, so nothing is recorded or submitted this frame.
    if (err == VK_ERROR_OUT_OF_DATE_KHR) {
        swapchainRebuild = true;
        return;
    }
    if (err == VK_SUBOPTIMAL_KHR)
        swapchainRebuild = true;
    else
        checkVkResult(err);

    ImGui_ImplVulkanH_Frame* fd = &windowData.Frames[windowData.FrameIndex];
    // Waits for the last submission that used this image's frame data, so its command pool can be
    // reset and reused.
    checkVkResult(vkWaitForFences(device, 1, &fd->Fence, VK_TRUE, UINT64_MAX));
    checkVkResult(vkResetFences(device, 1, &fd->Fence));
    checkVkResult(vkResetCommandPool(device, fd->CommandPool, 0));
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    checkVkResult(vkBeginCommandBuffer(fd->CommandBuffer, &begin));
    VkRenderPassBeginInfo pass{};
    pass.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    pass.renderPass = windowData.RenderPass;
    pass.framebuffer = fd->Framebuffer;
    pass.renderArea.extent.width = uint32_t(windowData.Width);
    pass.renderArea.extent.height = uint32_t(windowData.Height);
    pass.clearValueCount = 1;
    pass.pClearValues = &windowData.ClearValue;
    vkCmdBeginRenderPass(fd->CommandBuffer, &pass, VK_SUBPASS_CONTENTS_INLINE);
    // The command buffer is handed to ui only while ImGui draws and cleared right after.
    ui::setBackendCommandBuffer(fd->CommandBuffer);
    ImGui_ImplVulkan_RenderDrawData(drawData, fd->CommandBuffer);
    ui::setBackendCommandBuffer(VK_NULL_HANDLE);
    vkCmdEndRenderPass(fd->CommandBuffer);
    checkVkResult(vkEndCommandBuffer(fd->CommandBuffer));

    // The submit waits on the acquire semaphore only at colour output, signals the render-complete
    // semaphore presentFrame waits on, and signals the frame's fence checked above on its next
    // use.
    VkPipelineStageFlags waitStage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.waitSemaphoreCount = 1;
    submit.pWaitSemaphores = &acquired;
    submit.pWaitDstStageMask = &waitStage;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &fd->CommandBuffer;
    submit.signalSemaphoreCount = 1;
    submit.pSignalSemaphores = &complete;
    // The lock covers only the submit, as other threads share this queue.
    std::lock_guard<std::mutex> lock(context->queueMutex());
    checkVkResult(vkQueueSubmit(context->queue(), 1, &submit, fd->Fence));
}

void App::presentFrame() {
    VkSemaphore complete = windowData.FrameSemaphores[windowData.SemaphoreIndex].RenderCompleteSemaphore;
    VkPresentInfoKHR info{};
    info.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    info.waitSemaphoreCount = 1;
    info.pWaitSemaphores = &complete;
    info.swapchainCount = 1;
    info.pSwapchains = &windowData.Swapchain;
    info.pImageIndices = &windowData.FrameIndex;
    VkResult err;
    {
        std::lock_guard<std::mutex> lock(context->queueMutex());
        err = vkQueuePresentKHR(context->queue(), &info);
    }
    // A suboptimal present still counts, so the slot advances; out of date leaves it. Example:
    // with 3 images the index runs 0, 1, 2, 0.
    if (err == VK_ERROR_OUT_OF_DATE_KHR || err == VK_SUBOPTIMAL_KHR) swapchainRebuild = true;
    if (err == VK_ERROR_OUT_OF_DATE_KHR) return;
    windowData.SemaphoreIndex = (windowData.SemaphoreIndex + 1) % windowData.ImageCount;
}

}  // namespace tesk
