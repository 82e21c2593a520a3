/*
 * Draws the project sidebar: an inputs card, three stage cards for frames, sparse reconstruction
 * and training, and an output card; a file opened only for viewing gets a single scene card
 * instead. sidebar works on a copy of the shown project. Each stage card feeds its settings panel
 * that copy plus a shared `changed` flag, and only at the end are the three settings groups
 * written back in one pipeline->editProject call. Run and Train buttons start one stage at a time
 * through the pipeline. The train card also reads the engine's status for pausing, stopping,
 * progress and statistics.
 */
#include <filesystem>
#include <optional>
#include <system_error>

#include "app/App.h"
#include "app/AppText.h"
#include "app/Icons.h"
#include "app/SettingsPanels.h"
#include "app/Theme.h"
#include "app/Widgets.h"
#include "core/Checkpoint.h"
#include "core/VulkanContext.h"

namespace tesk {

using ui::scaled;

namespace {

// One cell of a stat strip; the value is drawn above its label.
struct StatCell {
    std::string label;
    std::string value;
};

// Imported counts as Done; NotRun and any other state give a plain card.
int cardKindOf(StageState state) {
    switch (state) {
        case StageState::Running:
            return ui::CardKind::Running;
        case StageState::Done:
        case StageState::Imported:
            return ui::CardKind::Done;
        case StageState::Failed:
            return ui::CardKind::Failed;
        default:
            return ui::CardKind::Plain;
    }
}

// The error_code overload makes a missing or unreadable path return false instead of throwing.
bool isRegularFile(const std::string& path) {
    if (path.empty()) return false;
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

void stageCardHeader(int number, const char* title, const std::string& subtitle, int kind,
                     const ImVec4& accent) {
    ui::stageBadge(number, kind, accent);
    ImGui::SameLine(0, scaled(9));
    ImGui::BeginGroup();
    ImGui::PushFont(ui::orDefault(ui::fonts.semibold13));
    ImGui::TextUnformatted(title);
    ImGui::PopFont();
    // kind & 3 keeps the index within these four colours.
    const ImVec4 colours[4] = {ui::colour::muted, ui::colour::text, ui::colour::success, ui::colour::danger};
    ImGui::PushFont(ui::orDefault(ui::fonts.regular11));
    // Wrapping stops 70 scaled pixels short of the right edge, leaving room for the buttons that
    // callers put on the same line.
    ImGui::PushTextWrapPos(ImGui::GetContentRegionMax().x - scaled(70));
    ImGui::PushStyleColor(ImGuiCol_Text, colours[kind & 3]);
    ImGui::TextUnformatted(subtitle.c_str());
    ImGui::PopStyleColor();
    ImGui::PopTextWrapPos();
    ImGui::PopFont();
    ImGui::EndGroup();
}

void statStrip(const std::vector<StatCell>& cells) {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float w = ImGui::GetContentRegionAvail().x;
    // n is at least 1, so an empty list cannot divide by zero. Each cell gets an equal width and
    // is centred in it; four cells across 280 px centre at 35, 105, 175 and 245, with dividers at
    // 70, 140 and 210.
    const float n = float(std::max<size_t>(cells.size(), 1));
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(p, ImVec2(p.x + w, p.y + scaled(36)), IM_COL32(255, 255, 255, 12), scaled(6));
    ImFont* valueFont = ui::orDefault(ui::fonts.semibold12);
    ImFont* labelFont = ui::orDefault(ui::fonts.regular10);
    for (size_t i = 0; i < cells.size(); ++i) {
        const float cx = p.x + (float(i) + 0.5f) * w / n;
        const ImVec2 vs = valueFont->CalcTextSizeA(valueFont->FontSize, FLT_MAX, 0, cells[i].value.c_str());
        dl->AddText(valueFont, valueFont->FontSize, ImVec2(cx - vs.x / 2, p.y + scaled(4)),
                    ImGui::GetColorU32(ui::colour::text), cells[i].value.c_str());
        const ImVec2 ls = labelFont->CalcTextSizeA(labelFont->FontSize, FLT_MAX, 0, cells[i].label.c_str());
        dl->AddText(labelFont, labelFont->FontSize, ImVec2(cx - ls.x / 2, p.y + scaled(20)),
                    ImGui::GetColorU32(ui::colour::muted), cells[i].label.c_str());
        if (i > 0) {
            const float x = p.x + float(i) * w / n;
            dl->AddLine(ImVec2(x, p.y + scaled(7)), ImVec2(x, p.y + scaled(36) - scaled(7)),
                        IM_COL32(255, 255, 255, 30));
        }
    }
    // Draw-list drawing does not move the cursor, so the Dummy reserves the strip's height in the
    // layout.
    ImGui::Dummy(ImVec2(w, scaled(36)));
}

// Relies on the order of TrainState: every state from Loading through Exporting counts as busy.
bool engineBusyState(TrainState state) {
    return state >= TrainState::Loading && state <= TrainState::Exporting;
}

}  // namespace

// Draws a divider and a clickable "Settings" row that flips `open`. It returns the new value, so
// the caller draws the contents in the same frame as the click.
bool App::settingsDrawer(bool& open) {
    ImGui::Spacing();
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float w = ImGui::GetContentRegionAvail().x;
    ImGui::GetWindowDrawList()->AddLine(ImVec2(p.x - scaled(11), p.y), ImVec2(p.x + w + scaled(11), p.y),
                                        IM_COL32(255, 255, 255, 14));
    ImGui::Dummy(ImVec2(0, scaled(3)));
    const ImVec2 q = ImGui::GetCursorScreenPos();
    // hitArea takes the click, and the chevron and label are drawn over its rectangle with the
    // draw list.
    if (ui::hitArea("##drawer", ImVec2(w, scaled(18)))) open = !open;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ui::drawIcon(dl, open ? ui::Icon::ChevronDown : ui::Icon::ChevronRight,
                 ImVec2(q.x + scaled(4), q.y + scaled(9)), scaled(8), ImGui::GetColorU32(ui::colour::muted));
    ImFont* font = ui::orDefault(ui::fonts.regular12);
    dl->AddText(font, font->FontSize, ImVec2(q.x + scaled(13), q.y + scaled(9) - font->FontSize / 2),
                ImGui::GetColorU32(ui::colour::muted), "Settings");
    if (open) ImGui::Dummy(ImVec2(0, scaled(2)));
    return open;
}

void App::sidebar() {
    // A scene opened for viewing replaces the whole sidebar with one card and returns before any
    // project card.
    if (!viewedScenePath.empty()) {
        const SceneInfo info = engine->sceneInfo();
        ui::beginCard("##scene", ui::colour::train, ui::CardKind::Done);
        ImGui::PushFont(ui::orDefault(ui::fonts.semibold13));
        ImGui::TextUnformatted(lastPathPart(viewedScenePath).c_str());
        ImGui::PopFont();
        ImGui::PushFont(ui::orDefault(ui::fonts.regular11));
        ImGui::TextColored(ui::colour::muted, "%s splats · opened for viewing",
                           formatThousands(int64_t(info.count)).c_str());
        ImGui::PopFont();
        if (ui::styledButton("Reveal", ui::ButtonStyle::Mini)) revealInExplorer(viewedScenePath);
        ui::endCard();
        return;
    }
    if (!shownProject) return;
    // The panels below edit this local copy; the shared project changes only through editProject.
    Project project = *shownProject;
    bool changed = false;
    inputsList(project);
    ImGui::Spacing();
    // A project built on an external dataset skips the frame and sparse stages.
    if (project.externalDataset.empty()) {
        ingestCard(project, changed);
        ImGui::Spacing();
        sparseCard(project, changed);
        ImGui::Spacing();
    }
    trainCard(project, changed);
    ImGui::Spacing();
    outputPanel(project);
    if (changed) {
        // Only ingest, sparse and training are copied back, so the pipeline's inputs and other
        // fields stay as they are.
        pipeline->editProject([&](Project& target) {
            target.ingest = project.ingest;
            target.sparse = project.sparse;
            target.training = project.training;
        });
        // A running engine gets the visualizer switch at once.
        if (engine->isBusy()) engine->setVisualizer(project.training.visualizerEnabled);
    }
}

void App::inputsList(const Project& project) {
    ui::beginCard("##input", ui::colour::inputs, ui::CardKind::Plain);
    auto twoLines = [](const std::string& title, const std::string& subtitle) {
        ImGui::BeginGroup();
        ImGui::PushFont(ui::orDefault(ui::fonts.semibold13));
        ImGui::TextUnformatted(title.c_str());
        ImGui::PopFont();
        ImGui::PushFont(ui::orDefault(ui::fonts.regular11));
        ImGui::TextColored(ui::colour::muted, "%s", subtitle.c_str());
        ImGui::PopFont();
        ImGui::EndGroup();
    };
    // The external dataset comes first, with its image count taken from sceneImageCount.
    if (!project.externalDataset.empty()) {
        ui::iconItem(ui::Icon::Points, scaled(15), ui::colour::inputs);
        ImGui::SameLine(0, scaled(9));
        twoLines(fileNameOf(project.externalDataset),
                 "COLMAP reconstruction · " + std::to_string(sceneImageCount) + " images");
    }
    for (const InputSource& input : project.inputs) {
        // Every kind other than Images and Video, that is 360 and dual fisheye, gets the globe
        // icon.
        const int icon = input.kind == InputKind::Images  ? ui::Icon::Image
                         : input.kind == InputKind::Video ? ui::Icon::Film
                                                          : ui::Icon::Globe;
        ui::iconItem(icon, scaled(15), ui::colour::inputs);
        ImGui::SameLine(0, scaled(9));
        twoLines(fileNameOf(input.path), inputKindLabel(input.kind));
    }
    if (project.inputs.size() >= 2)
        ui::note(std::to_string(project.inputs.size()) +
                     " sources — each is solved as its own camera, so they need overlapping views of the "
                     "same place to "
                     "register together. The frame budget is shared between clips.",
                 ui::colour::muted, false);
    ui::endCard();
}

void App::ingestCard(Project& project, bool& changed) {
    const StageStatus status = pipeline->stageStatus(Stage::Frames);
    bool hasVideo = false, has360 = false;
    for (const InputSource& input : project.inputs) {
        // Any input that is not an image folder counts as video, 360 and fisheye included.
        hasVideo = hasVideo || input.kind != InputKind::Images;
        has360 = has360 || input.kind == InputKind::Video360;
    }
    const bool hasFisheye = hasDualFisheyeInput(project);
    std::string subtitle = "Import and normalise images";
    // The subtitle follows only the first input's kind; once the stage has run, its status text
    // replaces it.
    if (!project.inputs.empty()) {
        switch (project.inputs.front().kind) {
            case InputKind::Video:
                subtitle = "Sample frames, drop blurry ones";
                break;
            case InputKind::DualFisheye:
                subtitle = "Sample both lenses, drop blurry frames";
                break;
            case InputKind::Video360:
                subtitle = "Re-project sphere into pinhole views";
                break;
            default:
                break;
        }
    }
    if (status.state != StageState::NotRun) subtitle = status.text;
    const int kind = cardKindOf(status.state);
    ui::beginCard("##ingest", ui::colour::frames, kind);
    stageCardHeader(1, "Prepare frames", subtitle, kind, ui::colour::frames);
    ImGui::SameLine(ImGui::GetContentRegionMax().x - scaled(40));
    // Run needs at least one input and an idle app; start(Frames, Frames) runs this stage alone.
    ImGui::BeginDisabled(isBusy() || project.inputs.empty());
    if (ui::styledButton("Run", ui::ButtonStyle::Compact)) pipeline->start(Stage::Frames, Stage::Frames);
    ImGui::EndDisabled();
    if (status.state == StageState::Running) ui::progressBar(status.progress, 4);
    // The ID scope keeps each card's "##drawer" widget distinct from the others.
    ImGui::PushID("ingest");
    if (settingsDrawer(framesDrawerOpen)) {
        ImGui::BeginDisabled(isBusy());
        changed |= ui::ingestSettingsPanel(project.ingest, hasVideo, has360, hasFisheye);
        ImGui::EndDisabled();
    }
    ImGui::PopID();
    ui::endCard();
}

void App::sparseCard(Project& project, bool& changed) {
    const StageStatus status = pipeline->stageStatus(Stage::Sparse);
    std::string subtitle = projectFrameCount < 1
                               ? "COLMAP structure-from-motion"
                               : std::to_string(projectFrameCount) + " frames ready · COLMAP";
    if (status.state != StageState::NotRun) subtitle = status.text;
    const int kind = cardKindOf(status.state);
    ui::beginCard("##sparse", ui::colour::sparse, kind);
    stageCardHeader(2, "Sparse reconstruction", subtitle, kind, ui::colour::sparse);
    ImGui::SameLine(ImGui::GetContentRegionMax().x - scaled(40));
    // Sparse reconstruction cannot start before any frames exist.
    ImGui::BeginDisabled(isBusy() || projectFrameCount == 0);
    if (ui::styledButton("Run", ui::ButtonStyle::Compact)) pipeline->start(Stage::Sparse, Stage::Sparse);
    ImGui::EndDisabled();
    if (status.state == StageState::Running) ui::progressBar(status.progress, 4);
    // The missing-COLMAP warning stays hidden once the stage is Done.
    if (colmapExe.empty() && status.state != StageState::Done)
        ui::note("COLMAP was not found. Set its folder in Preferences (the gear in the status bar).",
                 ui::colour::warning, true);
    ImGui::PushID("sparse");
    if (settingsDrawer(sparseDrawerOpen)) {
        ImGui::BeginDisabled(isBusy());
        changed |=
            ui::sparseSettingsPanel(project.sparse, project.knownIntrinsics.has_value(), project.inputs);
        ImGui::EndDisabled();
    }
    ImGui::PopID();
    ui::endCard();
}

void App::trainCard(Project& project, bool& changed) {
    const StageStatus status = pipeline->stageStatus(Stage::Train);
    const TrainStatus training = engine->status();
    // Busy comes from the engine's state, not the stage status. While busy the card is drawn as
    // Running even if the stage reports otherwise.
    const bool busy = engineBusyState(training.state);
    std::string subtitle =
        status.state == StageState::NotRun ? techniqueSubtitle(project.training.technique) : status.text;
    if (busy && training.state == TrainState::Paused)
        subtitle = "Paused at iteration " + formatThousands(training.step);
    const int kind = busy ? ui::CardKind::Running : cardKindOf(status.state);
    ui::beginCard("##train", ui::colour::train, kind);
    stageCardHeader(3, "Train Gaussians", subtitle, kind, ui::colour::train);
    // Pause and stop appear only while training or paused; in every other state the Train button
    // is shown, enabled only when canTrain allows it.
    if (busy && (training.state == TrainState::Training || training.state == TrainState::Paused)) {
        const bool paused = training.state == TrainState::Paused;
        ImGui::SameLine(ImGui::GetContentRegionMax().x - scaled(56));
        if (ui::iconButton("##pause", paused ? ui::Icon::Play : ui::Icon::Pause, scaled(11), ui::colour::text,
                           paused ? "Resume" : "Pause"))
            engine->setPaused(!paused);
        ImGui::SameLine(0, scaled(4));
        if (ui::iconButton("##stop", ui::Icon::Stop, scaled(11), ui::colour::text,
                           "Stop and export what's trained so far"))
            engine->stopTraining();
    } else {
        ImGui::SameLine(ImGui::GetContentRegionMax().x - scaled(46));
        ImGui::BeginDisabled(!canTrain(project));
        if (ui::styledButton("Train", ui::ButtonStyle::Compact)) pipeline->start(Stage::Train, Stage::Train);
        ImGui::EndDisabled();
    }
    // The fraction is step over totalSteps, e.g. 7000 of 30000 gives 0.233; -1 is passed while
    // loading or when the total is unknown.
    if (status.state == StageState::Running || busy)
        ui::progressBar(training.totalSteps > 0 && training.state != TrainState::Loading
                            ? float(training.step) / float(training.totalSteps)
                            : -1.0f,
                        4);
    // The stat strip stays after a run ends, as long as some step was reached.
    if (busy || training.step > 0) {
        ImGui::Spacing();
        char ms[32];
        std::snprintf(ms, sizeof ms, "%.1f", training.msPerStep);
        statStrip({{"Iteration", formatThousands(training.step)},
                   {"Splats", formatSplatCount(training.splats)},
                   {"ms/step", ms},
                   {"Left", timeLeftText(timeLeftSeconds(training, busy))}});
    }
    // F is the frame count and R the images COLMAP placed. The warning fires when fewer than half
    // were placed, e.g. 90 of 200, and is skipped when intrinsics are known.
    const int F = projectFrameCount, R = sceneImageCount;
    if (!busy && F > 0 && R > 0 && R < F / 2 && !project.knownIntrinsics)
        ui::note("Only " + std::to_string(R) + " of " + std::to_string(F) +
                     " frames were placed by COLMAP. The splat will have gaps where cameras are missing; "
                     "more overlap "
                     "between shots, or the exhaustive matcher, usually helps.",
                 ui::colour::warning, true);
    ImGui::PushID("train");
    if (settingsDrawer(trainDrawerOpen)) {
        ImGui::BeginDisabled(busy);
        changed |= ui::trainingSettingsPanel(project.training, context->info().deviceLocalBytes);
        // These statics re-read the checkpoint header at most once a second, or whenever the path
        // changes. cachedAt starts at -10, so the first frame reads at once.
        static std::string cachedPath;
        static double cachedAt = -10.0;
        static std::optional<gs::CheckpointHeader> cachedHeader;
        const std::string path = Project::checkpointPath(project.root);
        if (path != cachedPath || ImGui::GetTime() - cachedAt > 1.0) {
            cachedPath = path;
            cachedAt = ImGui::GetTime();
            cachedHeader = gs::peekCheckpoint(path);
        }
        if (cachedHeader) {
            // Technique 0 is shown as Vanilla and any other value as MCMC.
            const std::string tag = "step " + formatThousands(cachedHeader->step) + " · " +
                                    (cachedHeader->technique == 0 ? "Vanilla" : "MCMC");
            changed |= ui::toggleSetting("Continue from checkpoint",
                                         "Carry on from output/checkpoint.tesk — the splats and the "
                                         "optimiser state the last run ended with — "
                                         "instead of starting over from the sparse points. Iterations must "
                                         "be set above the step it reached, "
                                         "and the technique must match. Every run leaves a new checkpoint, "
                                         "so a scene can be trained further, "
                                         "run after run.",
                                         tag.c_str(), project.training.continueFromCheckpoint);
            if (project.training.continueFromCheckpoint) {
                const gs::Technique technique =
                    cachedHeader->technique == 0 ? gs::Technique::Vanilla : gs::Technique::MCMC;
                // The iteration check comes first, so the technique note shows only once the
                // iteration count is high enough.
                if (int64_t(cachedHeader->step) >= project.training.iterations)
                    ui::note(
                        "Iterations must be above " + formatThousands(cachedHeader->step) + " to continue.",
                        ui::colour::warning, true);
                else if (technique != project.training.technique)
                    ui::note("The checkpoint was trained with the other technique.", ui::colour::warning,
                             true);
            }
        }
        // Ends the disabled block after the checkpoint row, so that row is also locked while busy.
        ImGui::EndDisabled();
    }
    ImGui::PopID();
    ui::endCard();
}

void App::outputPanel(const Project& project) {
    const TrainStatus training = engine->status();
    std::vector<std::string> files;
    // Only four fixed output paths are considered, and only those that are regular files are
    // listed.
    for (const std::string& path :
         {Project::scenePlyPath(project.root), Project::sceneSplatPath(project.root),
          Project::checkpointPath(project.root), Project::trainingLogPath(project.root)})
        if (isRegularFile(path)) files.push_back(path);
    // The card is skipped when there is nothing to list and no held-out score.
    if (files.empty() && !training.hasHeldOut) return;
    ui::beginCard("##output", ui::colour::muted, ui::CardKind::Plain);
    ImGui::PushFont(ui::orDefault(ui::fonts.semibold10));
    ImGui::TextColored(ui::colour::muted, "OUTPUT");
    ImGui::PopFont();
    if (training.hasHeldOut) {
        char psnr[32], ssim[32];
        std::snprintf(psnr, sizeof psnr, "%.2f dB", training.heldOutPsnr);
        std::snprintf(ssim, sizeof ssim, "%.3f", training.heldOutSsim);
        statStrip({{"PSNR", psnr}, {"SSIM", ssim}, {"Gaussians", formatSplatCount(training.splats)}});
    }
    // View is disabled while the engine trains or is already loading a scene.
    const bool viewDisabled = engine->isBusy() || engine->loadingScene();
    for (const std::string& path : files) {
        // Scoping by path keeps each row's "##reveal" ID unique.
        ImGui::PushID(path.c_str());
        ui::iconItem(ui::Icon::Document, scaled(10), ui::colour::muted);
        ImGui::SameLine(0, scaled(5));
        ImGui::PushFont(ui::orDefault(ui::fonts.regular12));
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted(lastPathPart(path).c_str());
        ImGui::PopFont();
        const std::string extension = std::filesystem::path(path).extension().string();
        // Only .ply and .tesk files can be viewed. The offset of 62 leaves room for View plus the
        // reveal icon, and 22 for the icon alone.
        const bool viewable = extension == ".ply" || extension == ".tesk";
        ImGui::SameLine(ImGui::GetContentRegionMax().x - scaled(viewable ? 62 : 22));
        if (viewable) {
            ImGui::BeginDisabled(viewDisabled);
            if (ui::styledButton("View", ui::ButtonStyle::Mini)) {
                // Selects the splat view, records the chosen file and clears sceneKey.
                viewport->sceneChoice = SceneChoice::Splat;
                viewChosenFile = path;
                sceneKey.clear();
            }
            ImGui::EndDisabled();
            if (!viewDisabled) ui::delayedTooltip("Show this scene in the viewport");
            ImGui::SameLine(0, scaled(6));
        }
        if (ui::iconButton("##reveal", ui::Icon::OpenExternal, scaled(10), ui::colour::muted,
                           "Show in folder"))
            revealInExplorer(path);
        ImGui::PopID();
    }
    ui::endCard();
}

}  // namespace tesk
