#include "app/App.h"

#include <imgui_impl_glfw.h>
#include <imgui_internal.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "app/AppText.h"
#include "app/FramePacer.h"
#include "app/ImGuiVulkanBridge.h"
#include "app/Theme.h"
#include "app/Widgets.h"
#include "capture/AppPaths.h"
#include "capture/CrashHandler.h"
#include "capture/ToolDiscovery.h"
#include "core/ColmapModel.h"
#include "core/Version.h"
#include "core/VulkanContext.h"

namespace tesk {

namespace {

bool envNumberSet(const char* name) {
    const char* value = std::getenv(name);
    return value && std::atoi(value) != 0;
}

}  // namespace

App::App() {
    settings = AppSettings::load();
    colmapFound = findColmap(settings.colmapPath);
    ffmpegFound = findFfmpeg(settings.ffmpegPath);
    colmapExe = colmapFound.exe;
    ffmpegExe = ffmpegFound.exe;
    if (const char* frames = std::getenv("TESK_TEST_EXIT_AFTER_FRAMES"))
        testFrames_ = std::max(0, std::atoi(frames));
    if (const char* size = std::getenv("TESK_TEST_TEXT_SIZE")) testTextSize_ = float(std::atof(size));
    testPopups_ = envNumberSet("TESK_TEST_POPUPS");
    // Tests open one window or every settings drawer from the start (TESK_TEST_OPEN).
    if (const char* open = std::getenv("TESK_TEST_OPEN")) {
        const std::string which = open;
        aboutOpen = which == "about";
        cliOpen = which == "cli";
        mcpOpen = which == "mcp";
        prefsOpen = which == "prefs";
        batchOpen = which == "batch";
        batchMenuRequested = which == "batchmenu";
        errorText = which == "error" ? "Test error" : "";
        if (which == "drawers") sparseDrawerOpen = trainDrawerOpen = true;
    }
}

App::~App() {
    shutdown();
}

void App::saveSettings() {
    std::lock_guard<std::mutex> lock(settingsMutex);
    AppSettings::save(settings, &log);
}

void App::queueOpen(const std::vector<std::string>& paths) {
    std::lock_guard<std::mutex> lock(pendingMutex);
    pendingOpens.push_back(paths);
}

void App::dropCallback(GLFWwindow* window, int count, const char** paths) {
    auto* app = static_cast<App*>(glfwGetWindowUserPointer(window));
    if (!app || count <= 0) return;
    std::vector<std::string> list;
    for (int i = 0; i < count; ++i)
        if (paths[i]) list.emplace_back(paths[i]);
    app->queueOpen(list);
}

void App::keyCallback(GLFWwindow* window, int key, int, int action, int) {
    auto* app = static_cast<App*>(glfwGetWindowUserPointer(window));
    // The interface makes its own key repeat.
    if (!app || action == GLFW_REPEAT) return;
    app->keys.push(key, action == GLFW_PRESS);
}

bool App::keyHeld() const {
    const ImGuiIO& io = ImGui::GetIO();
    for (int key = 0; key < IM_ARRAYSIZE(io.KeysDown); ++key) {
        const bool modifier = key >= GLFW_KEY_LEFT_SHIFT && key <= GLFW_KEY_RIGHT_SUPER;
        if (io.KeysDown[key] && !modifier) return true;
    }
    return false;
}

void App::applyKeys() {
    keys.applyTo(ImGui::GetIO());
}

void App::contentScaleCallback(GLFWwindow* window, float, float) {
    if (auto* app = static_cast<App*>(glfwGetWindowUserPointer(window))) app->rescaleRequested = true;
}

float App::effectiveScale() const {
    float contentScale = 1.0f;
    if (window) {
        float y = 1.0f;
        glfwGetWindowContentScale(window, &contentScale, &y);
    }
    return effectiveScaleFor(settings.uiScale, contentScale, window != nullptr, settings.textSize);
}

void App::setTextSize(float size) {
    {
        std::lock_guard<std::mutex> lock(settingsMutex);
        settings.textSize = snapTextSize(size);
    }
    saveSettings();
    rescaleRequested = true;
}

bool App::isBusy() const {
    return (pipeline && pipeline->running()) || (engine && engine->isBusy()) || batch.running.load();
}

bool App::canTrain(const Project& project) const {
    if (isBusy()) return false;
    return !gs::colmap::findModelDir(Project::datasetDir(project)).empty();
}

void App::runAll() {
    const std::optional<Project> copy = pipeline ? pipeline->currentProject() : std::nullopt;
    if (!copy) return;
    pipeline->start(copy->externalDataset.empty() ? Stage::Frames : Stage::Train, Stage::Train);
}

void App::closeProject() {
    if (isBusy()) return;
    if (pipeline) {
        try {
            pipeline->closeProject();
        } catch (const std::exception&) {
        }
    }
    viewedScenePath.clear();
    layoutKey.clear();
    sceneKey.clear();
    if (engine) engine->clearScene();
    if (viewport) viewport->setCameras({}, false);
}

void App::createFontTexture() {
    ImGui_ImplVulkanH_Frame* fd = &windowData.Frames[windowData.FrameIndex];
    VkDevice device = context->device();
    gs::vkCheck(vkResetCommandPool(device, fd->CommandPool, 0), "vkResetCommandPool");
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    gs::vkCheck(vkBeginCommandBuffer(fd->CommandBuffer, &begin), "vkBeginCommandBuffer");
    ImGui_ImplVulkan_CreateFontsTexture(fd->CommandBuffer);
    gs::vkCheck(vkEndCommandBuffer(fd->CommandBuffer), "vkEndCommandBuffer");
    {
        std::lock_guard<std::mutex> lock(context->queueMutex());
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &fd->CommandBuffer;
        gs::vkCheck(vkQueueSubmit(context->queue(), 1, &submit, VK_NULL_HANDLE), "vkQueueSubmit");
        vkQueueWaitIdle(context->queue());
    }
    ImGui_ImplVulkan_DestroyFontUploadObjects();
}

void App::startUp(const std::string&) {
    log.add(LogStore::kInfo, "Creating the window");
    createWindow();
    {
        std::lock_guard<std::mutex> lock(waker->mutex);
        waker->live = true;
    }
    log.setListener([waker = waker] { waker->wake(); });
    log.add(LogStore::kInfo, "Creating the Vulkan device");
    createVulkan();

    log.add(LogStore::kInfo, "Setting up the interface");
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    imguiReady_ = true;
    ImGuiIO& io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    io.IniFilename = nullptr;
    lastScale = effectiveScale();
    ui::setupFontsAndTheme(lastScale);
    applyWindowLimits(lastScale);
    glfwSetWindowContentScaleCallback(window, contentScaleCallback);
    ImGui_ImplGlfw_InitForVulkan(window, true);
    // The back-end's key callback writes the key state at once, so a key pressed and released within one
    // frame would never be seen; keys go through the queue instead.
    glfwSetKeyCallback(window, keyCallback);
    ImGui_ImplVulkan_InitInfo info{};
    info.Instance = context->instance();
    info.PhysicalDevice = context->physicalDevice();
    info.Device = context->device();
    info.QueueFamily = context->queueFamily();
    info.Queue = context->queue();
    info.PipelineCache = VK_NULL_HANDLE;
    info.DescriptorPool = descriptorPool;
    info.Subpass = 0;
    info.MinImageCount = uint32_t(minImageCount);
    info.ImageCount = windowData.ImageCount;
    info.MSAASamples = VK_SAMPLE_COUNT_1_BIT;
    info.Allocator = nullptr;
    info.CheckVkResultFn = [](VkResult result) {
        if (result != VK_SUCCESS && result != VK_SUBOPTIMAL_KHR)
            std::fprintf(stderr, "[vulkan] VkResult %d\n", result);
    };
    ImGui_ImplVulkan_Init(&info, windowData.RenderPass);
    createFontTexture();
    loadEmbeddedTexture(appMark, *context, "AppMark.png");
    loadEmbeddedTexture(background, *context, "HomeBackground.png");
    sidebarWidth = ui::scaled(400);
    consoleHeight = ui::scaled(200);

    log.add(LogStore::kInfo, "Building the GPU kernels");
    engine = std::make_unique<Engine>(*context, &log);
    engine->setVisualizer(settings.visualizer);
    engine->setChangeListener([waker = waker] { waker->wake(); });
    pipeline = std::make_unique<Pipeline>(engine.get(), &log, &settings, &settingsMutex);
    viewport = std::make_unique<Viewport>(*context);
    log.add(LogStore::kInfo, "Ready");
}

int App::run(const std::string& path) {
    log.openFile(appDataDir() + "/logs/Corvantis.log");
    CrashHandler::install("Corvantis", &log);
    log.add(LogStore::kInfo, std::string("Corvantis ") + kVersion + " starting");
    if (envNumberSet("TESK_TEST_CRASH")) {
        log.add(LogStore::kWarning, "Crashing on purpose (TESK_TEST_CRASH)");
        volatile int* nowhere = nullptr;
        *nowhere = 1;
    }
    try {
        const std::vector<std::string> layers = gs::listImplicitLayers();
        if (!layers.empty()) {
            const bool allowed = envNumberSet("TESK_ALLOW_VULKAN_LAYERS");
            for (const std::string& layer : layers)
                log.add(LogStore::kInfo,
                        (allowed ? "Vulkan layer allowed: " : "Vulkan layer kept out: ") + layer);
        }
        try {
            const std::vector<gs::DeviceInfo> devices = gs::listDevices();
            for (size_t i = 0; i < devices.size(); ++i) {
                std::string line =
                    "Vulkan device [" + std::to_string(i) + "]: " + gs::describeDevice(devices[i]);
                if (!devices[i].driver.empty()) line += " · driver " + devices[i].driver;
                log.add(LogStore::kInfo, line);
            }
        } catch (const std::exception& e) {
            log.add(LogStore::kWarning, std::string("Could not list Vulkan devices: ") + e.what());
        }
        startUp(path);
    } catch (const std::exception& e) {
        log.add(LogStore::kError, std::string("Could not start: ") + e.what());
        showStartupError(std::string("Corvantis could not start:\n\n") + e.what());
        return 1;
    }
    if (!path.empty()) queueOpen({path});
    if (colmapExe.empty())
        log.add(LogStore::kWarning,
                "COLMAP was not found. Sparse reconstruction needs it: set its folder in Preferences.");

    FramePacer pacer;
    double frameWantedAt = -1.0;  // when a widget asked for a frame (a hover delay ending); negative for none
    while (!glfwWindowShouldClose(window)) {
        // Frames follow one another while anything moves by itself; a run ended after a number of frames (a
        // test) draws them without idling. Otherwise, once the layout has settled, the loop sleeps until an
        // event: input, a window change, or a worker thread's wake-up when something shown has changed.
        // A drop can arrive in the poll just before a frame, after that frame's opens were taken.
        bool opensWaiting = false;
        {
            std::lock_guard<std::mutex> lock(pendingMutex);
            opensWaiting = !pendingOpens.empty();
        }
        const bool moving = opensWaiting || isBusy() || (engine && engine->loadingScene()) ||
                            ImGui::GetTime() - copiedAt < 1.6 || testFrames_ > 0 || keys.pending() ||
                            keyHeld() || !viewChanges_.empty() || rescaleRequested || swapchainRebuild;
        bool woken = false;
        if (moving || !pacer.settled()) {
            glfwPollEvents();
        } else if (frameWantedAt >= 0.0) {
            const double wait = frameWantedAt - glfwGetTime();
            if (wait > 0.0)
                glfwWaitEventsTimeout(wait);
            else
                glfwPollEvents();
            woken = true;
        } else {
            if (testPopups_) reportChange("idle", "idle " + std::to_string(framesDrawn_));
            glfwWaitEvents();
            woken = true;
        }

        int width = 0, height = 0;
        glfwGetFramebufferSize(window, &width, &height);
        if (width > 0 && height > 0 &&
            (swapchainRebuild || windowData.Width != width || windowData.Height != height)) {
            ImGui_ImplVulkan_SetMinImageCount(uint32_t(minImageCount));
            resizeSwapchain(width, height);
            swapchainRebuild = false;
        }
        if (glfwGetWindowAttrib(window, GLFW_ICONIFIED)) {
            if (moving)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            else
                glfwWaitEvents();
            continue;
        }

        applyViewChanges();
        std::vector<std::string> problems;
        {
            std::lock_guard<std::mutex> lock(helperProblems->mutex);
            problems.swap(helperProblems->sentences);
        }
        for (const std::string& sentence : problems) showError(sentence);

        if (rescaleRequested) {
            rescaleRequested = false;
            const float s = effectiveScale();
            if (std::fabs(s - lastScale) >= 0.001f) {
                {
                    std::lock_guard<std::mutex> lock(context->queueMutex());
                    vkQueueWaitIdle(context->queue());
                }
                ui::destroyBackendFontTexture();
                const float ratio = s / lastScale;
                lastScale = s;
                ui::setupFontsAndTheme(s);
                createFontTexture();
                applyWindowLimits(s);
                sidebarWidth *= ratio;
                consoleHeight *= ratio;
            }
        }

        // Input that came while this frame was being prepared (rebuilding the fonts after a text size
        // change takes a few hundred ms) is taken now. Key repeat counts the time between frames, so a key
        // released in that time must not reach the frame as still down.
        glfwPollEvents();
        ImGui_ImplVulkan_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        applyKeys();
        ImGui::NewFrame();
        frame();
        ImGui::Render();
        ImDrawData* drawData = ImGui::GetDrawData();
        if (drawData->DisplaySize.x > 0.0f && drawData->DisplaySize.y > 0.0f) {
            renderFrame(drawData);
            if (!swapchainRebuild) presentFrame();
        }
        // The frame an event brought may not show all it changed yet (a window appears on the frame after
        // the one that opened it): another follows. So does one that saw a mouse button down: a click whose
        // press and release came together is seen as a press in one frame and a release only in the next.
        pacer.frameDrawn(drawDataSignature(*drawData), moving || woken || ImGui::IsAnyMouseDown(),
                         windowsBeingPlaced());
        double wantedIn = ui::takeFrameRequest();
        const double blink = secondsUntilCursorBlinks();
        if (blink >= 0.0 && (wantedIn < 0.0 || blink < wantedIn)) wantedIn = blink;
        frameWantedAt = wantedIn >= 0.0 ? glfwGetTime() + wantedIn : -1.0;
        if (testFramesDone()) glfwSetWindowShouldClose(window, GLFW_TRUE);
    }
    stopBatch();
    if (pipeline && pipeline->running()) pipeline->cancel();
    return 0;
}

void App::changeViewAfterFrame(std::function<void()> change) {
    viewChanges_.push_back(std::move(change));
}

void App::applyViewChanges() {
    std::vector<std::vector<std::string>> opens;
    {
        std::lock_guard<std::mutex> lock(pendingMutex);
        opens.swap(pendingOpens);
    }
    for (const auto& list : opens) openPath(list);
    // A change may ask for another (a failed open shows an error): those wait for the next frame's end.
    std::vector<std::function<void()>> changes;
    changes.swap(viewChanges_);
    for (const auto& change : changes) change();
}

void App::stopBatch() {
    batch.stop = true;
    if (batch.running && pipeline && pipeline->running()) pipeline->cancel();
}

// Test hooks: TESK_TEST_EXIT_AFTER_FRAMES ends the program after that many drawn frames, and
// TESK_TEST_TEXT_SIZE changes the text size after the first frame, as the keyboard shortcuts do.
bool App::testFramesDone() {
    ++framesDrawn_;
    if (testPopups_) {
        reportTopPopup();
        reportTestState();
    }
    if (framesDrawn_ == 1 && testTextSize_ > 0.0f) setTextSize(testTextSize_);
    return testFrames_ > 0 && framesDrawn_ >= testFrames_;
}

// TESK_TEST_POPUPS: the top-most popup's name and rectangle in window pixels, on standard output whenever
// they change ("popup none" when none is open), so that a test can find what to click.
void App::reportTopPopup() {
    const ImGuiContext& g = *GImGui;
    std::string line = "popup none";
    if (!g.OpenPopupStack.empty()) {
        const ImGuiWindow* top = g.OpenPopupStack.back().Window;
        // A popup is placed and sized in its first, hidden frames.
        if (!top || top->Hidden || top->Appearing) return;
        char rect[96];
        std::snprintf(rect, sizeof rect, " %d %d %d %d", int(top->Pos.x), int(top->Pos.y), int(top->Size.x),
                      int(top->Size.y));
        line = std::string("popup ") + top->Name + rect;
    }
    if (line == lastPopupLine_) return;
    lastPopupLine_ = line;
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void App::reportTestState() {
    std::string view = "view start";
    if (shownProject)
        view = "view project " + shownProject->name;
    else if (!viewedScenePath.empty())
        view = "view scene " + lastPathPart(viewedScenePath);
    reportChange("view", view);
    reportChange("busy", isBusy() ? "busy 1" : "busy 0");
    const ImVec2 size = ImGui::GetIO().DisplaySize;
    reportChange("size", "size " + std::to_string(int(size.x)) + " " + std::to_string(int(size.y)));
    reportChange("text", "text " + std::to_string(std::lround(settings.textSize * 100.0f)));
    for (const char* name : {"Home"}) {
        const auto drawn = buttonsDrawn_.find(name);
        reportChange(
            std::string("button ") + name,
            std::string("button ") + name + " " + (drawn == buttonsDrawn_.end() ? "none" : drawn->second));
    }
    buttonsDrawn_.clear();
}

void App::reportChange(const std::string& key, const std::string& line) {
    std::string& last = reported_[key];
    if (last == line) return;
    last = line;
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The last item's rectangle in window pixels, for reportTestState.
void App::noteTestButton(const std::string& name) {
    if (!testPopups_) return;
    const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    buttonsDrawn_[name] = std::to_string(int(min.x)) + " " + std::to_string(int(min.y)) + " " +
                          std::to_string(int(max.x - min.x)) + " " + std::to_string(int(max.y - min.y));
}

void App::LoopWaker::wake() {
    std::lock_guard<std::mutex> lock(mutex);
    if (live) glfwPostEmptyEvent();
}

void App::shutdown() {
    {
        std::lock_guard<std::mutex> lock(waker->mutex);
        waker->live = false;
    }
    if (!context) {
        if (window) glfwDestroyWindow(window);
        window = nullptr;
        if (glfwReady_) glfwTerminate();
        glfwReady_ = false;
        return;
    }
    // The queue is stopped before the pipeline is cancelled, and the cancel repeated until the batch thread
    // has ended: an item the thread was already starting would otherwise clear the cancel and run to its end.
    batch.stop = true;
    while (batch.running) {
        if (pipeline) pipeline->cancel();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pipeline) pipeline->cancel();
    batch.join();
    pipeline.reset();
    viewport.reset();
    engine.reset();
    {
        std::lock_guard<std::mutex> lock(context->queueMutex());
        vkDeviceWaitIdle(context->device());
    }
    appMark.release();
    background.release();
    if (imguiReady_) {
        if (ImGui::GetIO().BackendRendererUserData) ImGui_ImplVulkan_Shutdown();
        if (ImGui::GetIO().BackendPlatformUserData) ImGui_ImplGlfw_Shutdown();
        ImGui::DestroyContext();
        imguiReady_ = false;
    }
    // Dear ImGui's window functions destroy the surface with the swapchain objects.
    if (windowData.Surface)
        ImGui_ImplVulkanH_DestroyWindow(context->instance(), context->device(), &windowData, nullptr);
    else if (surface)
        vkDestroySurfaceKHR(context->instance(), surface, nullptr);
    windowData = ImGui_ImplVulkanH_Window();
    surface = VK_NULL_HANDLE;
    if (descriptorPool) vkDestroyDescriptorPool(context->device(), descriptorPool, nullptr);
    descriptorPool = VK_NULL_HANDLE;
    context.reset();
    if (window) glfwDestroyWindow(window);
    window = nullptr;
    if (glfwReady_) glfwTerminate();
    glfwReady_ = false;
    saveSettings();
}

}  // namespace tesk
