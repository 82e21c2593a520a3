/*
 * Builds each frame of the desktop window with Dear ImGui. frame handles the Ctrl text-size
 * shortcuts, fills the viewport's work area with one borderless main window, and takes one copy of
 * the open project for the whole frame. It then draws the header bar and, below it, either the
 * start screen or the project layout. The project layout is a resizable sidebar beside a viewport
 * and console, with a status bar underneath. Clicks that would change what is shown go through
 * changeViewAfterFrame, or set request flags that drawWindows and beginCentredModal act on later,
 * so no part of the frame sees its data change mid-build.
 */
#include <GLFW/glfw3.h>

#include <algorithm>
#include <string>

#include "app/App.h"
#include "app/AppText.h"
#include "app/Icons.h"
#include "app/ImGuiVulkanBridge.h"
#include "app/Theme.h"
#include "app/Widgets.h"
#include "capture/AppPaths.h"
#include "core/ColmapModel.h"
#include "core/Version.h"
#include "core/VulkanContext.h"

namespace tesk {

using ui::scaled;

bool beginCentredModal(const char* id, const bool* requested, ImVec2 size, bool fixed) {
    // One modal at a time: Dear ImGui closes an open popup when another opens beside it, and two windows that
    // each reopen themselves would close each other every frame. A request waits until nothing is open.
    if (requested && *requested && !ui::anyPopupOpen()) ImGui::OpenPopup(id);
    const ImGuiCond when = ui::placeCentredPopup(id);
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImVec2 s = size;
    // Asked sizes are capped to the work area. For example, a 900-wide request on an 800-wide work
    // area becomes 752.
    if (s.x > 0) s.x = std::min(s.x, vp->WorkSize.x * 0.94f);
    if (s.y > 0) s.y = std::min(s.y, vp->WorkSize.y * 0.92f);
    // An automatic height follows the content every frame, so that no stale height leaves a scrollbar
    // behind; the width stays as asked. Bounds rather than a size: a size asked every frame would count as
    // a window still being measured, and the frames would never come to rest.
    const bool autoHeight = s.y <= 0;
    // Setting the minimum and maximum width to the same value pins the width, while the height may
    // grow up to 92% of the work area.
    if (autoHeight)
        ImGui::SetNextWindowSizeConstraints(ImVec2(s.x > 0 ? s.x : 0, 0),
                                            ImVec2(s.x > 0 ? s.x : FLT_MAX, vp->WorkSize.y * 0.92f));
    else
        ImGui::SetNextWindowSize(s, when);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(scaled(20), scaled(18)));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(scaled(8), scaled(7)));
    ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar;
    if (fixed) flags |= ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse;
    if (autoHeight) flags |= ImGuiWindowFlags_AlwaysAutoResize;
    const bool open = ImGui::BeginPopupModal(id, nullptr, flags);
    // Both style values are popped right after BeginPopupModal, so the content the caller draws
    // uses the surrounding style, not these values.
    ImGui::PopStyleVar(2);
    return open;
}

void toolRow(const char* name, const char* description) {
    ImGui::PushFont(ui::orDefault(ui::fonts.mono12));
    ImGui::TextUnformatted(name);
    ImGui::PopFont();
    ImGui::SameLine(0, scaled(10));
    ImGui::PushFont(ui::orDefault(ui::fonts.regular12));
    ImGui::TextColored(ui::colour::muted, "%s", description);
    ImGui::PopFont();
}

void App::frame() {
    // A stopped queue may be starting its next item as the stop arrives; that item is cancelled too.
    if (batch.running && batch.stop) stopBatch();
    ImGuiIO& io = ImGui::GetIO();
    // The shortcuts are ignored while a text field takes typing. Repeat is on, so holding the key
    // keeps stepping by 0.1. setTextSize snaps the value and only asks for a rescale, which the
    // main loop carries out before the next frame.
    if (io.KeyCtrl && !io.WantTextInput) {
        if (ImGui::IsKeyPressed(GLFW_KEY_EQUAL, true) || ImGui::IsKeyPressed(GLFW_KEY_KP_ADD, true))
            setTextSize(settings.textSize + 0.1f);
        if (ImGui::IsKeyPressed(GLFW_KEY_MINUS, true) || ImGui::IsKeyPressed(GLFW_KEY_KP_SUBTRACT, true))
            setTextSize(settings.textSize - 0.1f);
        if (ImGui::IsKeyPressed(GLFW_KEY_0, true) || ImGui::IsKeyPressed(GLFW_KEY_KP_0, true))
            setTextSize(1.0f);
    }

    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(vp->WorkPos);
    // The main window covers the whole work area. Its rounding, border, padding and spacing are
    // zeroed so the header and panes can be placed in exact screen pixels.
    ImGui::SetNextWindowSize(vp->WorkSize);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
    shownProject = pipeline ? pipeline->currentProject() : std::nullopt;
    // Either an open project or a viewed scene file counts as a project view. This choice picks
    // the layout and status bar over the start screen, and decides whether keyboard navigation is
    // on.
    const bool projectView = shownProject || !viewedScenePath.empty();
    // The start screen's arrow keys move its card highlight; Dear ImGui's navigation would move a second one.
    ImGui::Begin("##main", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                     (projectView ? 0 : ImGuiWindowFlags_NoNavInputs));
    ImGui::PopStyleVar(4);

    headerBar();
    const ImVec2 pos = ImGui::GetWindowPos();
    const ImVec2 size = ImGui::GetWindowSize();
    ImGui::SetCursorScreenPos(ImVec2(pos.x, pos.y + scaled(46)));
    // The content area starts below the 46-unit header. In a project view it also leaves 24 units
    // at the bottom for the status bar, and it is never less than 1 pixel high. For example, at
    // scale 1 a window 800 high gives 800 - 46 - 24 = 730.
    const float height = std::max(size.y - scaled(46) - (projectView ? scaled(24) : 0.0f), 1.0f);
    ImGui::BeginChild("##content", ImVec2(size.x, height), false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    if (projectView) {
        layout();
        // The child ends before statusBar, so the bar is drawn in the main window and placed
        // against that window's bottom edge.
        ImGui::EndChild();
        statusBar();
    } else {
        startScreen();
        ImGui::EndChild();
    }
    ImGui::End();
    // Modal and information windows come after the main window ends, so they are separate
    // top-level windows.
    drawWindows();
}

void App::headerBar() {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float W = ImGui::GetWindowWidth();
    const float H = scaled(46);
    dl->AddRectFilled(p, ImVec2(p.x + W, p.y + H), ImGui::GetColorU32(ui::colour::header));
    dl->AddLine(ImVec2(p.x, p.y + H - 1), ImVec2(p.x + W, p.y + H - 1),
                ImGui::GetColorU32(ImVec4(0, 0, 0, 0.5f)));
    const ImVec2 logo(p.x + scaled(14), p.y + (H - scaled(26)) / 2);
    if (!appMark.empty())
        ui::drawBackendImage(dl, appMark.textureId, logo, ImVec2(logo.x + scaled(26), logo.y + scaled(26)));

    const bool hasProject = shownProject.has_value();
    const Project project = shownProject.value_or(Project());
    ImFont* title = ui::orDefault(ui::fonts.semibold13);
    ImFont* small = ui::orDefault(ui::fonts.regular11);
    // The title and subtitle are centred as one block in the 46-unit band: the two font heights
    // plus a 1-unit gap.
    const float blockHeight = scaled(1) + title->FontSize + small->FontSize;
    ImGui::SetCursorScreenPos(ImVec2(logo.x + scaled(26) + scaled(12), p.y + (H - blockHeight) / 2));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, scaled(1)));
    ImGui::BeginGroup();
    std::string titleText = "Corvantis", subtitle = "COLMAP → Vanilla / MCMC · 3D Gaussian Splatting";
    if (hasProject) {
        titleText = project.name;
        subtitle = project.root;
    } else if (!viewedScenePath.empty()) {
        titleText = lastPathPart(viewedScenePath);
        subtitle = viewedScenePath;
    }
    ImGui::PushFont(title);
    ImGui::TextUnformatted(titleText.c_str());
    ImGui::PopFont();
    // The version appears beside the title only on the start screen, where the title is the
    // program name.
    if (!hasProject && viewedScenePath.empty()) {
        ImGui::SameLine(0, scaled(6));
        ImGui::PushFont(small);
        ImGui::TextColored(ui::colour::muted, "%s", kVersion);
        ImGui::PopFont();
    }
    ImGui::PushFont(small);
    ImGui::TextColored(ui::colour::muted, "%s", subtitle.c_str());
    ImGui::PopFont();
    ImGui::EndGroup();
    ImGui::PopStyleVar();

    const bool busy = isBusy();
    float edge = p.x + W - scaled(14);
    // Buttons are laid out from the right edge leftward. Each one is placed at edge minus its
    // width and centred vertically, then edge moves left by that width plus 10 units. For example,
    // at scale 1 with W = 1000 and p.x = 0, edge starts at 986; a 90-wide Run All goes at 896 and
    // edge becomes 886.
    auto place = [&](const char* label, int style) {
        const ImVec2 size = ui::iconLabelButtonSize(label, style);
        ImGui::SetCursorScreenPos(ImVec2(edge - size.x, p.y + (H - size.y) / 2));
        edge -= size.x + scaled(10);
    };
    auto homeButton = [&] {
        place("Home", ui::ButtonStyle::Plain);
        ImGui::BeginDisabled(busy);
        // Closing is deferred to the end of the frame, so the rest of this frame still draws the
        // project it started with. noteTestButton reads the rectangle of the button just drawn.
        if (ui::iconLabelButton("Home", ui::Icon::Home, ui::ButtonStyle::Plain))
            changeViewAfterFrame([this] { closeProject(); });
        noteTestButton("Home");
        ImGui::EndDisabled();
        ui::delayedTooltip(busy ? "Finish or cancel the current stage before closing the project"
                                : "Close this project and return to the start screen");
    };
    if (hasProject) {
        place("Run All", ui::ButtonStyle::Accent);
        // Run All needs either input media or an external dataset, and it is unavailable while any
        // job runs.
        ImGui::BeginDisabled(busy || (project.inputs.empty() && project.externalDataset.empty()));
        if (ui::iconLabelButton("Run All", ui::Icon::Play, ui::ButtonStyle::Accent)) {
            // If there is no external dataset, runAll starts again from Frames. So when a COLMAP
            // model already sits in the dataset folder, only replaceRequested is set, and the run
            // waits for whatever answers that request.
            if (project.externalDataset.empty() &&
                !gs::colmap::findModelDir(Project::datasetDir(project)).empty())
                replaceRequested = true;
            else
                runAll();
        }
        ImGui::EndDisabled();
        ui::delayedTooltip(busy ? "Already running" : "Run every stage from the start");
        homeButton();
    } else if (!viewedScenePath.empty()) {
        homeButton();
    } else {
        place("MCP", ui::ButtonStyle::Compact);
        if (ui::iconLabelButton("MCP", ui::Icon::Sparkles, ui::ButtonStyle::Compact)) mcpOpen = true;
        ui::delayedTooltip("Let an AI assistant build and inspect splats");
        place("CLI", ui::ButtonStyle::Compact);
        if (ui::iconLabelButton("CLI", ui::Icon::Terminal, ui::ButtonStyle::Compact)) cliOpen = true;
        ui::delayedTooltip("Drive Corvantis from scripts — the command-line reference");
    }
    // Cancel appears only for a stage or training run outside the batch queue, which has its own
    // stop. It cancels the pipeline and, if the engine is still busy, stops training too.
    if (busy && !batch.running) {
        const ImVec2 size = ui::styledButtonSize("Cancel", ui::ButtonStyle::Danger);
        ImGui::SetCursorScreenPos(ImVec2(edge - size.x, p.y + (H - size.y) / 2));
        edge -= size.x + scaled(10);
        if (ui::styledButton("Cancel", ui::ButtonStyle::Danger)) {
            pipeline->cancel();
            if (engine->isBusy()) engine->stopTraining();
        }
    }
    // The spinner goes left of the last placed button, using the same edge that place moves.
    if (busy) {
        ImGui::SetCursorScreenPos(ImVec2(edge - scaled(16), p.y + (H - scaled(16)) / 2));
        ui::spinner(scaled(8), ui::colour::muted);
    }
    ImGui::SetCursorScreenPos(ImVec2(p.x, p.y + H));
    // The Dummy submits an item at the new cursor, so the main window's content extent reaches the
    // bottom of the header band.
    ImGui::Dummy(ImVec2(0, 0));
}

void App::layout() {
    const std::string key = shownProject ? shownProject->root : viewedScenePath;
    // The key is the shown project's root, or else the viewed scene path. When it changes, the
    // scene key, revision, bounds and chosen output file are reset. The engine scene and cameras
    // are cleared only when no scene file is viewed, so a scene opened directly is kept.
    if (key != layoutKey) {
        layoutKey = key;
        sceneKey.clear();
        sceneRevision = -1;
        viewport->setBounds({}, false);
        viewChosenFile.clear();
        if (viewedScenePath.empty()) {
            engine->clearScene();
            viewport->setCameras({}, false);
        }
    }
    const ImVec2 A = ImGui::GetContentRegionAvail();
    // The splitters keep the lengths the user chose; a window too small for them shows them clamped
    // without giving them up, so widening it again brings them back.
    const float unit = ui::interfaceScale;
    const float shownSidebar = clampSidebarWidth(sidebarWidth, A.x, unit);

    ImGui::PushStyleColor(ImGuiCol_ChildBg, ui::colour::sidebarBackground);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(scaled(12), scaled(12)));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(scaled(8), scaled(6)));
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 0.0f);
    ImGui::BeginChild("##sidebar", ImVec2(shownSidebar, A.y), false, ImGuiWindowFlags_AlwaysUseWindowPadding);
    sidebar();
    ImGui::EndChild();
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor();

    ImGui::SameLine(0, 0);
    const ImVec2 split = ImGui::GetCursorScreenPos();
    ui::hitArea("##vsplit", ImVec2(scaled(4), A.y));
    if (ImGui::IsItemHovered() || ImGui::IsItemActive()) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
    // The drag starts from the clamped width on screen rather than the stored one. Dragging a
    // clamped splitter therefore moves it from where the user sees it.
    if (ImGui::IsItemActive()) sidebarWidth = shownSidebar + ImGui::GetIO().MouseDelta.x;
    ImGui::GetWindowDrawList()->AddLine(split, ImVec2(split.x, split.y + A.y), IM_COL32(0, 0, 0, 160));

    ImGui::SameLine(0, 0);
    // The right column takes what the sidebar and the 4-unit splitter leave, and is at least 1
    // pixel wide.
    const float columnWidth = std::max(A.x - shownSidebar - scaled(4), 1.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
    ImGui::BeginChild("##right", ImVec2(columnWidth, A.y), false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    const float shownConsole = clampConsoleHeight(consoleHeight, A.y, unit);
    // With the console hidden, the viewport takes the full height. Otherwise it loses the console
    // and the 4-unit splitter: at scale 1, 700 - 200 - 4 = 496.
    const float viewportHeight = std::max(consoleVisible ? A.y - shownConsole - scaled(4) : A.y, 1.0f);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ui::colour::viewportBackground);
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 0.0f);
    ImGui::BeginChild("##viewport", ImVec2(columnWidth, viewportHeight), false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
    viewportPane();
    ImGui::EndChild();
    if (consoleVisible) {
        ui::hitArea("##hsplit", ImVec2(columnWidth, scaled(4)));
        if (ImGui::IsItemHovered() || ImGui::IsItemActive()) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNS);
        // The delta is subtracted because the console sits below the splitter: dragging up gives a
        // negative delta and makes the console taller.
        if (ImGui::IsItemActive()) consoleHeight = shownConsole - ImGui::GetIO().MouseDelta.y;
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
        ImGui::BeginChild("##console", ImVec2(columnWidth, shownConsole), false,
                          ImGuiWindowFlags_NoScrollbar);
        consolePanel();
        ImGui::EndChild();
        ImGui::PopStyleVar();
    }
    ImGui::EndChild();
    ImGui::PopStyleVar();
}

void App::statusBar() {
    const ImVec2 wpos = ImGui::GetWindowPos();
    const ImVec2 wsize = ImGui::GetWindowSize();
    // The bar is drawn over the bottom 24 units of the main window, the space frame kept free in
    // project views.
    const float x0 = wpos.x, W = wsize.x, H = scaled(24), y0 = wpos.y + wsize.y - H;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(ImVec2(x0, y0), ImVec2(x0 + W, y0 + H), ImGui::GetColorU32(ui::colour::header));
    dl->AddLine(ImVec2(x0, y0), ImVec2(x0 + W, y0), ImGui::GetColorU32(ImVec4(0, 0, 0, 0.5f)));

    ImGui::SetCursorScreenPos(ImVec2(x0 + scaled(12), y0 + (H - scaled(12)) / 2));
    if (isBusy()) {
        ui::spinner(scaled(6), ui::colour::muted);
        ImGui::SameLine(0, scaled(8));
    }
    ImGui::PushFont(ui::orDefault(ui::fonts.regular12));
    const float textTop = y0 + (H - ImGui::GetFontSize()) / 2;
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, textTop));
    ImGui::TextColored(ui::colour::muted, "%s", statusText().c_str());
    ImGui::PopFont();

    // These readings are static, so they are shared across calls and refreshed at most every 2
    // seconds. The starting value of -10 forces a reading on the first frame.
    static uint64_t processBytes = 0, gpuUsed = 0, gpuBudget = 0;
    static double lastReading = -10.0;
    if (ImGui::GetTime() - lastReading > 2.0) {
        lastReading = ImGui::GetTime();
        processBytes = processMemoryBytes();
        context->memoryBudget(gpuUsed, gpuBudget);
    }
    std::string memory = "RAM: " + formatBytes(processBytes);
    // The GPU part is shown only when memoryBudget reported a non-zero budget.
    if (gpuBudget != 0) memory += "  ·  GPU: " + formatBytes(gpuUsed) + " of " + formatBytes(gpuBudget);
    memory += std::string("  ·  ") + kVersion;
    ImFont* mono = ui::orDefault(ui::fonts.mono11);
    const ImVec2 ts = mono->CalcTextSizeA(mono->FontSize, FLT_MAX, 0.0f, memory.c_str());
    // Above 90% of the budget the line turns to the warning colour; for example, 7.5 of 8 GiB is
    // 93.75%.
    const bool pressure = gpuBudget != 0 && double(gpuUsed) > 0.9 * double(gpuBudget);
    // The memory text is right-aligned to end 64 units from the right edge. This leaves room for
    // the two icon buttons, which start 56 units from that edge.
    dl->AddText(mono, mono->FontSize, ImVec2(x0 + W - scaled(12 + 52) - ts.x, y0 + (H - ts.y) / 2),
                ImGui::GetColorU32(pressure ? ui::colour::warning : ui::colour::muted), memory.c_str());

    ImGui::SetCursorScreenPos(ImVec2(x0 + W - scaled(12 + 52 - 8), y0 + (H - scaled(20)) / 2));
    if (ui::iconButton("##prefs", ui::Icon::Gear, scaled(13), ui::colour::muted,
                       "Preferences: COLMAP, ffmpeg and GPU"))
        prefsOpen = true;
    ImGui::SameLine(0, scaled(4));
    if (ui::iconButton("##help", ui::Icon::Help, scaled(14), ui::colour::helpButton,
                       "About Corvantis, tips and credits"))
        aboutOpen = true;
    ImGui::SetCursorScreenPos(ImVec2(x0, y0 + H));
}

std::string App::statusText() const {
    const bool hasProject = shownProject.has_value();
    StageStatus frames, sparse;
    if (hasProject) {
        // Stage statuses are read only while a project is shown. Otherwise the default-constructed
        // statuses go to composeStatusText, as does a default TrainStatus when there is no engine.
        frames = pipeline->stageStatus(Stage::Frames);
        sparse = pipeline->stageStatus(Stage::Sparse);
    }
    return composeStatusText(hasProject, frames, sparse, engine ? engine->status() : TrainStatus());
}

}  // namespace tesk
