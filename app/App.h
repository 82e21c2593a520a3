#pragma once
// The desktop application: owns the window, the Vulkan context and presentation, the log, the settings, the
// engine, the pipeline, the viewport and the batch queue; runs start-up, the main loop and the shut-down.
#define GLFW_INCLUDE_NONE
#define GLFW_INCLUDE_VULKAN
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_vulkan.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/KeyQueue.h"
#include "app/UiTexture.h"
#include "app/Viewport.h"
#include "capture/AppSettings.h"
#include "capture/LogStore.h"
#include "capture/ToolDiscovery.h"
#include "engine/BatchQueue.h"
#include "engine/Engine.h"
#include "engine/Pipeline.h"

namespace tesk {

namespace gs {
class VulkanContext;
}

class App {
  public:
    GLFWwindow* window = nullptr;
    std::unique_ptr<gs::VulkanContext> context;
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    ImGui_ImplVulkanH_Window windowData;
    VkDescriptorPool descriptorPool = VK_NULL_HANDLE;
    bool swapchainRebuild = false;
    int minImageCount = 2;
    LogStore log{5000};
    AppSettings settings;
    std::unique_ptr<Engine> engine;
    std::unique_ptr<Pipeline> pipeline;
    std::unique_ptr<Viewport> viewport;
    BatchQueue batch;
    UiTexture appMark;
    UiTexture background;
    // Key presses and releases from the window, handed to the interface a frame at a time.
    KeyQueue keys;
    std::mutex pendingMutex;
    std::vector<std::vector<std::string>> pendingOpens;
    // Problems reported by helper programs from their own threads, shown by the GUI thread. Shared, so a late
    // report finds it alive.
    struct HelperProblems {
        std::mutex mutex;
        std::vector<std::string> sentences;
    };
    std::shared_ptr<HelperProblems> helperProblems = std::make_shared<HelperProblems>();
    // Wakes the main loop from any thread once the window exists and until it is gone: the log, the engine
    // and helper programs use it when something shown has changed. Shared, so a late caller finds it alive.
    struct LoopWaker {
        std::mutex mutex;
        bool live = false;
        void wake();
    };
    std::shared_ptr<LoopWaker> waker = std::make_shared<LoopWaker>();
    std::string errorText;
    // The open project as the frame being built shows it: one copy taken as the frame begins, so that every
    // part of a frame sees the same project even when the batch thread opens another meanwhile.
    std::optional<Project> shownProject;
    std::string viewedScenePath;
    std::string viewChosenFile;  // an output file chosen with View, shown in place of scene.ply
    std::string layoutKey;
    std::string sceneKey;
    int64_t sceneRevision = -1;
    uint64_t framedSceneGeneration = 0;
    std::string colmapExe;
    std::string ffmpegExe;
    ToolLocation colmapFound;  // where colmapExe was found (Preferences tells a mistyped path apart)
    ToolLocation ffmpegFound;
    bool consoleVisible = true;
    bool viewportInfoVisible = true;
    bool framesDrawerOpen = true;
    bool sparseDrawerOpen = false;
    bool trainDrawerOpen = false;
    float sidebarWidth = 0.0f;
    float consoleHeight = 0.0f;
    int selectedCard = 0;
    int sceneImageCount = 0;
    int scenePointCount = 0;
    int projectFrameCount = 0;
    bool aboutOpen = false;
    bool cliOpen = false;
    bool mcpOpen = false;
    bool batchOpen = false;
    bool batchMenuRequested = false;
    double copiedAt = -10.0;
    bool prefsOpen = false;
    bool replaceRequested = false;
    bool alreadyProjectRequested = false;
    std::string alreadyProjectPath;
    uint64_t consoleSeenCount = 0;
    std::unordered_map<uint64_t, float> consoleHeightCache;
    float consoleCacheWidth = -1.0f;
    bool consoleFollow = true;
    std::array<float, 3> consoleFollowLayout{};  // wrap width, font size and pane height at the last frame
    float lastScale = 1.0f;
    bool rescaleRequested = false;
    // The settings are written on the GUI thread and read by the stage thread.
    std::mutex settingsMutex;

    App();
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    int run(const std::string& path);
    void queueOpen(const std::vector<std::string>& paths);
    static void dropCallback(GLFWwindow* window, int count, const char** paths);
    static void keyCallback(GLFWwindow* window, int key, int scancode, int action, int mods);
    static void contentScaleCallback(GLFWwindow* window, float xscale, float yscale);
    float effectiveScale() const;
    void setTextSize(float size);
    bool isBusy() const;
    bool canTrain(const Project& project) const;
    void runAll();
    // Stops the batch queue at once: the item in progress is cancelled and stays unfinished.
    void stopBatch();
    void closeProject();
    void saveSettings();

    // Window and presentation.
    void createWindow();
    // The window's minimum size for interface scale `unit`.
    void applyWindowLimits(float unit);
    void createVulkan();
    void resizeSwapchain(int width, int height);
    void renderFrame(ImDrawData* drawData);
    void presentFrame();

    // The frame.
    void frame();
    void headerBar();
    void layout();
    void statusBar();
    std::string statusText() const;
    void startScreen();

    // Opening things.
    // Home, and the opening of a project, media, COLMAP data or a scene, asked for while a frame is built:
    // carried out once the frame has ended, so that no part of a frame sees what it shows change under it.
    void changeViewAfterFrame(std::function<void()> change);
    void openPath(const std::vector<std::string>& paths);
    void adoptProject(Project project);
    void openProjectFolder(const std::string& folder);
    void importColmapDialog();
    // A project made over the COLMAP data in `folder`, opened; a failure is shown.
    void importColmapFolder(const std::string& folder);
    void newFromMediaDialog();
    void openProjectDialog();
    std::string defaultDialogFolder() const;
    void rememberDialogFolder(const std::string& chosen);
    void revealInExplorer(const std::string& target);
    // Keeps the window answering while a picker is open; no frame is drawn meanwhile.
    static void pumpEvents();
    // A picker starting in the last folder used; nullopt (and the reason shown) when none can be shown.
    std::optional<std::string> pickFolder(const std::string& title);
    std::optional<std::vector<std::string>> pickFiles(const std::string& title,
                                                      const std::vector<std::string>& patterns);

    // Windows and modals.
    void drawWindows();
    void showError(const std::string& message);
    // Ends a modal window; an error raised meanwhile is shown above it.
    void endModal();
    void preferencesWindow();
    void batchWindows();

    // Sidebar.
    void sidebar();
    void inputsList(const Project& project);
    void ingestCard(Project& project, bool& changed);
    void sparseCard(Project& project, bool& changed);
    void trainCard(Project& project, bool& changed);
    void outputPanel(const Project& project);
    bool settingsDrawer(bool& open);

    // Viewport pane and console.
    void viewportPane();
    void syncViewportScene();
    void loadSparseForViewport(bool refit);
    void consolePanel();

  private:
    void shutdown();
    void startUp(const std::string& path);
    void createFontTexture();
    // The key state for the frame about to begin, from the queued key events.
    void applyKeys();
    // A key other than a modifier is held down: the interface repeats it, and the viewport moves with W and
    // S.
    bool keyHeld() const;
    bool testFramesDone();
    void reportTopPopup();
    // TESK_TEST_POPUPS, besides the popups: what the frame showed, whether a job ran, the window size, the
    // text size in percent and where the header's buttons are, each printed when it changes; and "idle N"
    // when the main loop starts waiting for events after N frames.
    void reportTestState();
    void reportChange(const std::string& key, const std::string& line);
    void noteTestButton(const std::string& name);
    // Opens what was dropped or named on the command line, then the view changes asked for during the last
    // frame; runs between frames.
    void applyViewChanges();

    bool imguiReady_ = false;
    bool glfwReady_ = false;
    int testFrames_ = 0;
    float testTextSize_ = 0.0f;
    bool testPopups_ = false;
    std::string lastPopupLine_;
    std::map<std::string, std::string> reported_;
    std::map<std::string, std::string> buttonsDrawn_;
    int framesDrawn_ = 0;
    std::vector<std::function<void()>> viewChanges_;
};

// A centred modal window for the information windows; the caller draws the content and ends the popup.
bool beginCentredModal(const char* id, const bool* requested, ImVec2 size, bool fixed);
// One tool row of the MCP window.
void toolRow(const char* name, const char* description);

// The process's arguments as UTF-8 strings, program name first (the arguments are UTF-8 already here).
std::vector<std::string> utf8Arguments(int argc, char** argv);

// The GUI program's entry: the command line for a command word, else the desktop application.
int appMain(int argc, char** argv);

// A start-up failure for the user: standard error, and a dialog when zenity is there.
void showStartupError(const std::string& message);

}  // namespace tesk
