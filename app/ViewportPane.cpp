/*
 * Draws the viewport pane of the application window and keeps the engine's shown scene in step
 * with the project. syncViewportScene runs first on each frame: it frames a separately opened
 * splat file, or for a project reloads the cameras when the sparse revision changes, periodically
 * recounts frames and asks the engine for the chosen splat, sparse model or nothing, doing so only
 * when the choice's key changes. viewportPane then shows a black notice while training hides the
 * picture, guidance when no scene is loaded, or the Viewport's own drawing, and layers the loading
 * badge, detail card, scene chips, control hints and console chip on top. Clearing sceneKey is how
 * the chips force the next sync to choose again.
 */
#include <cmath>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "app/App.h"
#include "app/AppText.h"
#include "app/Icons.h"
#include "app/Theme.h"
#include "app/ViewportScene.h"
#include "app/Widgets.h"
#include "capture/ProjectCreation.h"
#include "core/ColmapModel.h"

namespace tesk {

using ui::scaled;

namespace {

// The error_code overload turns filesystem errors into false instead of an exception; an empty
// path is false outright.
bool isRegularFile(const std::string& path) {
    std::error_code error;
    return !path.empty() && std::filesystem::is_regular_file(path, error);
}

// Relies on the enumerator order: every state from Loading through Exporting counts as busy.
bool engineBusyState(TrainState state) {
    return state >= TrainState::Loading && state <= TrainState::Exporting;
}

// Shared by every App; starting at -10 makes the first check pass at once, since interface time
// begins near zero.
double lastFrameScan = -10.0;

}  // namespace

void App::syncViewportScene() {
    // A scene opened on its own takes precedence over the project.
    if (!viewedScenePath.empty()) {
        // A scene opened on its own has no cameras: each newly loaded file is framed by its splats.
        const SceneInfo info = engine->sceneInfo();
        // Framing once per generation leaves the user's camera moves alone on later frames.
        if (info.kind == SceneKind::SplatFile && info.generation != framedSceneGeneration) {
            framedSceneGeneration = info.generation;
            viewport->setBounds(info.bounds, true);
        }
        return;
    }
    if (!shownProject) return;
    const Project& project = *shownProject;
    // A file chosen from the output stays shown until a run makes new output.
    if (pipeline->running()) viewChosenFile.clear();
    const int64_t r = int64_t(pipeline->sparseRevision.load());
    // A new sparse revision reloads and refits the cameras and clears sceneKey so the scene is
    // chosen afresh below.
    if (r != sceneRevision) {
        loadSparseForViewport(true);
        sceneRevision = r;
        sceneKey.clear();
    } else if (ImGui::GetTime() - lastFrameScan > 2.0 &&
               (pipeline->stageStatus(Stage::Frames).state == StageState::Running ||
                projectFrameCount == 0)) {
        // Frames are recounted at most every two seconds, and only while frame extraction runs or
        // none have been counted yet.
        lastFrameScan = ImGui::GetTime();
        projectFrameCount = int(scanProjectStatus(project).frames);
    }
    const TrainStatus status = engine->status();
    const SceneInfo info = engine->sceneInfo();
    // No scene switch happens while the engine is busy or while a pipeline stage other than
    // training is running.
    if (engineBusyState(status.state)) return;
    const CurrentStage current = pipeline->currentStage();
    if (pipeline->running() && current.running && current.stage != Stage::Train) return;

    const std::string ply = Project::scenePlyPath(project.root);
    // The choice gets whether the chosen file and the project's scene file exist, the model
    // directory, and the revision, which enters its key.
    const ProjectScene scene = chooseProjectScene(
        viewport->sceneChoice, viewChosenFile, !viewChosenFile.empty() && isRegularFile(viewChosenFile), ply,
        isRegularFile(ply), gs::colmap::findModelDir(Project::datasetDir(project)), r);
    // While the training scene is shown, only a sparse choice replaces it.
    if (info.kind == SceneKind::Training && scene.kind != ProjectScene::Sparse) return;
    // An unchanged key means the engine is asked only once per change.
    if (scene.key == sceneKey) return;
    sceneKey = scene.key;
    if (scene.kind == ProjectScene::Splat)
        engine->showSplatFile(scene.path);
    else if (scene.kind == ProjectScene::Sparse)
        engine->showSparseModel(scene.path);
    else
        engine->clearScene();
}

void App::loadSparseForViewport(bool refit) {
    // The counts are reset first so that no project or a failure leaves them at zero.
    sceneImageCount = scenePointCount = 0;
    if (!shownProject) return;
    try {
        const Project& project = *shownProject;
        projectFrameCount = int(scanProjectStatus(project).frames);
        const std::string modelDir = gs::colmap::findModelDir(Project::datasetDir(project));
        if (modelDir.empty()) {
            // Without a model the cameras are cleared, so fitting falls back to the scene box.
            viewport->setCameras({}, refit);
            return;
        }
        const gs::colmap::Model model = gs::colmap::loadModel(modelDir, true);
        ViewportCameras cameras = camerasFromModel(model);
        sceneImageCount = int(model.images.size());
        scenePointCount = int(model.points.size());
        // A model without markers leaves the previous cameras in place, although the counts are
        // already updated.
        if (cameras.markers.empty()) return;
        viewport->setCameras(std::move(cameras), refit);
    } catch (const std::exception& e) {
        sceneImageCount = scenePointCount = 0;
        log.add(LogStore::kWarning,
                std::string("Could not read the reconstruction for the viewport: ") + e.what());
    }
}

void App::viewportPane() {
    syncViewportScene();
    const TrainStatus status = engine->status();
    const SceneInfo info = engine->sceneInfo();
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const ImVec2 s = ImGui::GetContentRegionAvail();
    const float pad = scaled(10);
    const bool busy = engineBusyState(status.state);
    // The picture is hidden only when the engine is busy and its live visualizer is off.
    const bool hidden = busy && !engine->visualizer();
    const bool hasProject = shownProject.has_value();
    const Project project = shownProject.value_or(Project());
    const bool hasSplat = info.kind == SceneKind::SplatFile || info.kind == SceneKind::Training ||
                          (hasProject && isRegularFile(Project::scenePlyPath(project.root)));
    // The sparse option exists only in project mode once a model with images has been read.
    const bool hasSparse = viewedScenePath.empty() && sceneImageCount > 0;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // Draws each newline-separated line centred in the pane, stepping down by the font size plus
    // two scaled pixels.
    auto centredLines = [&](const std::string& text, ImFont* font, ImU32 colour, float y) {
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            const ImVec2 ts = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, line.c_str());
            dl->AddText(font, font->FontSize, ImVec2(p.x + (s.x - ts.x) / 2, y), colour, line.c_str());
            y += font->FontSize + scaled(2);
        }
    };

    if (hidden) {
        dl->AddRectFilled(p, ImVec2(p.x + s.x, p.y + s.y), IM_COL32(0, 0, 0, 255));
        ImFont* font = ui::orDefault(ui::fonts.regular13);
        const char* text = "Live visualizer is off, splat will open when done";
        const ImVec2 ts = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, text);
        dl->AddText(font, font->FontSize, ImVec2(p.x + (s.x - ts.x) / 2, p.y + (s.y - ts.y) / 2),
                    IM_COL32(255, 255, 255, 204), text);
    } else if (info.kind == SceneKind::None) {
        // While a scene loads, the pane keeps only its hit area; the loading badge below is drawn
        // over it.
        if (engine->loadingScene()) {
            ui::hitArea("##loading", s);
        } else {
            std::string text = "The reconstruction appears here\nonce a stage has run.";
            if (hasProject) {
                const StageStatus frames = pipeline->stageStatus(Stage::Frames);
                const StageStatus sparse = pipeline->stageStatus(Stage::Sparse);
                // The first matching state wins, from frame extraction through to having frames
                // but no reconstruction.
                if (frames.state == StageState::Running)
                    text = "Preparing frames…";
                else if (sparse.state == StageState::Running)
                    text = "COLMAP is reconstructing camera poses…";
                else if (status.state == TrainState::Loading)
                    text = "Loading images…";
                else if (canTrain(project))
                    text = "Ready to train.\nThe scene will appear here as it converges.";
                else if (projectFrameCount >= 1)
                    text = "Run the sparse reconstruction next.";
            }
            const ImVec2 centre(p.x + s.x / 2, p.y + s.y / 2);
            ui::drawIcon(dl, ui::Icon::Cube, ImVec2(centre.x, centre.y - scaled(40)), scaled(44),
                         ImGui::GetColorU32(ui::colour::dim));
            centredLines(text, ui::orDefault(ui::fonts.regular13), ImGui::GetColorU32(ui::colour::muted),
                         centre.y);
            // The hit area lets the empty pane still take mouse input like the drawn viewport.
            ui::hitArea("##empty", s);
        }
    } else {
        viewport->draw(*engine, status, info);
    }

    // The loading badge is drawn over whichever branch ran above.
    if (engine->loadingScene()) {
        ImFont* font = ui::orDefault(ui::fonts.regular13);
        const char* text = "Loading scene…";
        const ImVec2 ts = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, text);
        const ImVec2 tp(p.x + (s.x - ts.x) / 2, p.y + (s.y - ts.y) / 2);
        const ImVec2 mn(tp.x - 16, tp.y - 9), mx(tp.x + ts.x + 16, tp.y + ts.y + 9);
        dl->AddRectFilled(mn, mx, 0xaf000000, 8);
        dl->AddRect(mn, mx, 0x24ffffff, 8, 0, 1.0f);
        dl->AddText(font, font->FontSize, tp, IM_COL32_WHITE, text);
    }

    // The overlays appear only when a scene is shown and not hidden.
    if (!hidden && info.kind != SceneKind::None) {
        const ImVec4 soft(1, 1, 1, 0.8f);
        const ImVec2 anchor(p.x + pad, p.y + pad);
        // Puts a close button on the title line that collapses the card into the info badge.
        auto hideButton = [&] {
            ImGui::SameLine(0, scaled(14));
            if (ui::iconButton("##hide", ui::Icon::Close, scaled(7), ImVec4(1, 1, 1, 0.55f),
                               "Hide these details"))
                viewportInfoVisible = false;
        };
        if (!viewportInfoVisible) {
            ui::beginOverlay("##infobadge", anchor, false, false, false);
            if (ui::iconButton("##showinfo", ui::Icon::Info, scaled(11), soft, "Show reconstruction details"))
                viewportInfoVisible = true;
            ui::endOverlay();
        } else if (info.kind == SceneKind::SparseCloud) {
            ui::beginOverlay("##sparseinfo", anchor, false, false, false);
            ui::iconItem(ui::Icon::Points, scaled(10), soft);
            ImGui::SameLine(0, scaled(6));
            ImGui::PushFont(ui::orDefault(ui::fonts.semibold12));
            ImGui::TextColored(ImVec4(1, 1, 1, 1), "Sparse reconstruction");
            ImGui::PopFont();
            hideButton();
            ImGui::PushFont(ui::orDefault(ui::fonts.regular11));
            ImGui::TextColored(soft, "%s images · %s points", formatThousands(sceneImageCount).c_str(),
                               formatThousands(scenePointCount).c_str());
            ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(scaled(2), scaled(1)));
            ImGui::Checkbox("Camera path", &viewport->showCameraPath);
            // View directions are disabled while the path is off, since drawOverlay returns before
            // drawing frusta in that case.
            ImGui::BeginDisabled(!viewport->showCameraPath);
            ImGui::Checkbox("View directions", &viewport->showViewDirections);
            ImGui::EndDisabled();
            ImGui::PopStyleVar();
            ImGui::PopFont();
            ui::endOverlay();
        } else {
            ui::beginOverlay("##traininfo", anchor, false, false, false);
            // Orange when paused, green while busy, grey otherwise.
            const ImVec4 dot = status.state == TrainState::Paused ? ImVec4(1, 0.62f, 0.04f, 1)
                               : busy                             ? ImVec4(0.19f, 0.82f, 0.35f, 1)
                                                                  : ImVec4(0.62f, 0.62f, 0.65f, 1);
            ImGui::PushFont(ui::orDefault(ui::fonts.semibold12));
            const ImVec2 q = ImGui::GetCursorScreenPos();
            ImGui::Dummy(ImVec2(scaled(6), ImGui::GetFontSize()));
            ImGui::GetWindowDrawList()->AddCircleFilled(
                ImVec2(q.x + scaled(3), q.y + ImGui::GetFontSize() * 0.55f), scaled(3),
                ImGui::GetColorU32(dot));
            ImGui::SameLine(0, scaled(6));
            ImGui::TextColored(ImVec4(1, 1, 1, 1), "%s",
                               status.state == TrainState::Paused ? "Paused"
                               : busy                             ? "Training"
                                                                  : "Scene");
            ImGui::PopFont();
            hideButton();
            ImGui::PushFont(ui::orDefault(ui::fonts.regular11));
            if (busy) {
                ImGui::TextColored(soft, "%s / %s iterations", formatThousands(status.step).c_str(),
                                   formatThousands(status.totalSteps).c_str());
                ImGui::TextColored(soft, "%s splats · %.1f ms/step",
                                   formatThousands(int64_t(info.count)).c_str(), status.msPerStep);
            } else {
                // A step count appears only for the training scene once a step has run.
                if (status.step > 0 && info.kind == SceneKind::Training)
                    ImGui::TextColored(soft, "step %s", formatThousands(status.step).c_str());
                ImGui::TextColored(soft, "%s splats", formatThousands(int64_t(info.count)).c_str());
            }
            ImGui::PopFont();
            ui::endOverlay();
        }

        // The chips appear only when both kinds of scene can be shown and the engine is idle.
        if (hasSparse && hasSplat && !busy) {
            ui::beginOverlay("##chips", ImVec2(p.x + s.x - pad, p.y + pad), true, false, true);
            const bool sparseActive = info.kind == SceneKind::SparseCloud;
            auto chip = [&](const char* label, bool active, const char* tooltip) {
                ImGui::PushFont(ui::orDefault(active ? ui::fonts.semibold12 : ui::fonts.regular12));
                ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, scaled(10));
                ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(scaled(12), scaled(2)));
                ImGui::PushStyleColor(ImGuiCol_Button, active ? ui::colour::accent : ImVec4(0, 0, 0, 0));
                ImGui::PushStyleColor(ImGuiCol_ButtonHovered,
                                      active ? ui::colour::accent : ImVec4(1, 1, 1, 0.1f));
                const bool clicked = ImGui::Button(label);
                if (ImGui::IsItemHovered()) ui::tooltip(tooltip);
                ImGui::PopStyleColor(2);
                ImGui::PopStyleVar(2);
                ImGui::PopFont();
                return clicked;
            };
            if (chip("Sparse", sparseActive, "Show the camera positions and point cloud")) {
                // Besides setting the choice, clearing the chosen file and sceneKey makes the next
                // sync request this scene.
                viewport->sceneChoice = SceneChoice::Sparse;
                viewChosenFile.clear();
                sceneKey.clear();
            }
            ImGui::SameLine(0, scaled(2));
            if (chip("Splat", !sparseActive, "Show the trained splat")) {
                viewport->sceneChoice = SceneChoice::Splat;
                viewChosenFile.clear();
                sceneKey.clear();
            }
            ui::endOverlay();
        }

        // The control hints sit at the pane's bottom-right corner.
        ui::beginOverlay("##hints", ImVec2(p.x + s.x - pad, p.y + s.y - pad), true, true, false);
        ImGui::PushFont(ui::orDefault(ui::fonts.regular10));
        ImGui::TextColored(soft, "drag orbit · shift-drag pan · scroll zoom · F frame");
        ImGui::PopFont();
        ui::endOverlay();
    }

    // While the console is hidden, a chip at the bottom-left reopens it; its 62-pixel hit area is
    // laid first and the icon and label are drawn over it.
    if (!consoleVisible) {
        ui::beginOverlay("##consolechip", ImVec2(p.x + pad, p.y + s.y - pad), false, true, false);
        ImGui::PushFont(ui::orDefault(ui::fonts.regular11));
        const ImVec2 q = ImGui::GetCursorScreenPos();
        if (ui::hitArea("##showconsole", ImVec2(scaled(62), ImGui::GetTextLineHeight())))
            consoleVisible = true;
        ImDrawList* odl = ImGui::GetWindowDrawList();
        const float mid = q.y + ImGui::GetTextLineHeight() / 2;
        ui::drawIcon(odl, ui::Icon::ChevronUp, ImVec2(q.x + scaled(4), mid), scaled(8),
                     IM_COL32(255, 255, 255, 204));
        odl->AddText(ImVec2(q.x + scaled(12), q.y), IM_COL32(255, 255, 255, 204), "Console");
        ImGui::PopFont();
        ui::endOverlay();
    }
}

}  // namespace tesk
