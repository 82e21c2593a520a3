/*
 * Draws the batch feature in two parts each frame. The first is a small "Batch" chooser modal,
 * opened when batchMenuRequested is set, which continues the current queue, starts an empty one,
 * or loads one from a saved folder. The second is a large modal, shown while batchOpen holds, with
 * the queue list on the left, the selected item's settings on the right, and a footer for adding
 * captures, choosing the destination and starting or stopping. Direct reads and writes of
 * batch.items, batch.selected and batch.destination here happen under batch.mutex. Every editing
 * control is disabled while the batch is running.
 */
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "app/App.h"
#include "app/FileDialog.h"
#include "app/Icons.h"
#include "app/SettingsPanels.h"
#include "app/Theme.h"
#include "app/Widgets.h"
#include "capture/ToolDiscovery.h"
#include "core/VulkanContext.h"

namespace tesk {

using ui::scaled;

namespace {

// The title of an item's settings card, set apart from the section labels of the panel below it.
void cardTitle(const char* text, const ImVec4& colour) {
    // Falls back to the default font when the semibold face is missing; the 2-unit dummy leaves a
    // small gap between the title and the panel drawn after it.
    ImGui::PushFont(ui::orDefault(ui::fonts.semibold13));
    ImGui::TextColored(colour, "%s", text);
    ImGui::PopFont();
    ImGui::Dummy(ImVec2(0, scaled(2)));
}

}  // namespace

void App::batchWindows() {
    // The request flag is only consumed while no other popup is open, so a request made over
    // another modal waits until that modal closes instead of being dropped.
    if (batchMenuRequested && !ui::anyPopupOpen()) {
        batchMenuRequested = false;
        ImGui::OpenPopup("Batch");
    }
    ui::placeCentredPopup("Batch");
    // The chooser's width is kept between 420 and 460 scaled units; its height is left unbounded
    // so AlwaysAutoResize can fit the buttons.
    ImGui::SetNextWindowSizeConstraints(ImVec2(scaled(420), 0), ImVec2(scaled(460), FLT_MAX));
    if (ImGui::BeginPopupModal("Batch", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        ui::paragraph(
            "A batch writes batch.json into its destination folder as it runs, so a queue interrupted by a "
            "crash "
            "can be picked up from where it stopped.");
        ImGui::Spacing();
        // The lock covers only the emptiness test and is released before any widget is drawn or
        // summary() is called.
        bool hasItems;
        {
            std::lock_guard<std::mutex> lock(batch.mutex);
            hasItems = !batch.items.empty();
        }
        // Offered only when the queue already holds items; it reopens the batch window without
        // changing the queue.
        if (hasItems && ui::styledButton(("Continue Current Batch — " + batch.summary()).c_str(),
                                         ui::ButtonStyle::Plain)) {
            batchOpen = true;
            ImGui::CloseCurrentPopup();
        }
        if (ui::styledButton("New Batch", ui::ButtonStyle::Accent)) {
            batch.clear();
            batchOpen = true;
            ImGui::CloseCurrentPopup();
        }
        ImGui::SameLine();
        if (ui::styledButton("Load Saved Batch...", ui::ButtonStyle::Plain)) {
            // The chooser closes before the folder picker runs. A load that throws is shown
            // through showError and leaves batchOpen unchanged, so the batch window stays shut.
            ImGui::CloseCurrentPopup();
            const std::string chosen = pickFolder("Choose the folder a batch was saved to").value_or("");
            if (!chosen.empty()) {
                try {
                    batch.load(chosen);
                    batchOpen = true;
                } catch (const std::exception& e) {
                    showError(e.what());
                }
            }
        }
        ImGui::SameLine();
        if (ui::styledButton("Cancel", ui::ButtonStyle::Plain)) ImGui::CloseCurrentPopup();
        endModal();
    }

    // When this returns false, the rest of the batch window is skipped for this frame.
    if (!beginCentredModal("##batch", &batchOpen, ImVec2(scaled(900), scaled(640)), true)) return;
    // Read once, so every control in this frame is enabled or disabled by the same value even if
    // the batch changes state mid-frame.
    const bool running = batch.running;
    ui::iconItem(ui::Icon::Layers, scaled(20), ui::colour::accent);
    ImGui::SameLine(0, scaled(12));
    ImGui::BeginGroup();
    ImGui::PushFont(ui::orDefault(ui::fonts.semibold15));
    ImGui::TextUnformatted("Batch");
    ImGui::PopFont();
    ImGui::PushFont(ui::orDefault(ui::fonts.regular12));
    ImGui::TextColored(ui::colour::muted, "Each capture becomes its own project, built one after another.");
    ImGui::PopFont();
    ImGui::EndGroup();
    ImGui::SameLine();
    // Places the 70-unit Done button so that its right edge sits 20 units inside the window's
    // right edge.
    ImGui::SetCursorPosX(ImGui::GetWindowWidth() - scaled(20) - scaled(70));
    ImGui::BeginDisabled(running);
    if (ui::styledButton("Done", ui::ButtonStyle::Plain, ImVec2(scaled(70), 0))) {
        batchOpen = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndDisabled();
    ImGui::Separator();

    // A removal is recorded here and applied after the list is drawn and its lock released. The
    // items vector is therefore never shrunk while the loop below walks it.
    int removeIndex = -1;
    // The negative height leaves 44 units at the bottom of the window for the footer row.
    ImGui::BeginChild("##list", ImVec2(scaled(330), -scaled(44)), true);
    {
        std::unique_lock<std::mutex> lock(batch.mutex);
        if (batch.items.empty()) {
            // In the empty case, nothing more is read from the batch, so the lock is dropped
            // before the placeholder is drawn.
            lock.unlock();
            const ImVec2 region = ImGui::GetContentRegionAvail();
            ImGui::SetCursorPos(ImVec2((region.x - scaled(34)) / 2, region.y * 0.35f));
            ui::iconItem(ui::Icon::Tray, scaled(34), ui::colour::muted);
            ImGui::PushTextWrapPos(0.0f);
            ImGui::TextColored(
                ui::colour::muted,
                "Add the captures you want built. Each one becomes a separate project — and a folder "
                "that already holds a COLMAP reconstruction goes straight to training.");
            ImGui::PopTextWrapPos();
        } else {
            // The current index and the pipeline stage are read once and shared by every row of
            // the loop.
            const int current = batch.current;
            const CurrentStage stage = pipeline->currentStage();
            for (size_t i = 0; i < batch.items.size(); ++i) {
                const BatchItem& item = batch.items[i];
                // The row index scopes the "##row" and "##rm" IDs, so each row's hit area and
                // remove button are distinct widgets.
                ImGui::PushID(int(i));
                const ImVec2 p = ImGui::GetCursorScreenPos();
                const float w = ImGui::GetContentRegionAvail().x;
                const float h = scaled(40);
                // The remove button drawn over the row takes its own clicks.
                if (ui::hitArea("##row", ImVec2(w, h), ImGuiButtonFlags_AllowItemOverlap))
                    batch.selected = int(i);
                ImGui::SetItemAllowOverlap();
                ImDrawList* dl = ImGui::GetWindowDrawList();
                // The item being built gets the accent tint. Because that test comes first, it
                // wins over the lighter selection tint when the selected row is also the current
                // one.
                if (int(i) == current)
                    dl->AddRectFilled(p, ImVec2(p.x + w, p.y + h), ui::withAlpha(ui::colour::accent, 0.18f),
                                      scaled(4));
                else if (int(i) == batch.selected)
                    dl->AddRectFilled(p, ImVec2(p.x + w, p.y + h), IM_COL32(255, 255, 255, 18), scaled(4));
                const ImVec2 marker(p.x + scaled(14), p.y + h / 2);
                // Waiting draws a thin muted ring, Running a thicker accent ring, and Finished a
                // filled green disc with a check. Any other state falls to the warning icon.
                switch (item.state) {
                    case BatchItemState::Waiting:
                        dl->AddCircle(marker, scaled(6), ImGui::GetColorU32(ui::colour::muted), 16,
                                      scaled(1));
                        break;
                    case BatchItemState::Running:
                        dl->AddCircle(marker, scaled(6), ImGui::GetColorU32(ui::colour::accent), 16,
                                      scaled(2));
                        break;
                    case BatchItemState::Finished:
                        dl->AddCircleFilled(marker, scaled(7), ImGui::GetColorU32(ui::colour::success));
                        ui::drawIcon(dl, ui::Icon::Check, marker, scaled(8), IM_COL32_WHITE);
                        break;
                    default:
                        ui::drawIcon(dl, ui::Icon::Warning, marker, scaled(13),
                                     ImGui::GetColorU32(ui::colour::warning));
                        break;
                }
                ImFont* title = ui::orDefault(ui::fonts.semibold13);
                dl->AddText(title, title->FontSize, ImVec2(p.x + scaled(30), p.y + scaled(4)),
                            ImGui::GetColorU32(ui::colour::text), BatchQueue::itemName(item).c_str());
                std::string second;
                // The second line shows the kind label while the item waits. For the current item
                // it shows the stage name plus " · working" when the pipeline reports a running
                // stage, or "working..." otherwise. Other items show their note.
                if (item.state == BatchItemState::Waiting)
                    second = BatchQueue::itemKindLabel(item);
                else if (int(i) == current)
                    second = stage.running ? Pipeline::stageName(stage.stage) + " · working" : "working...";
                else
                    second = item.note;
                ImFont* small = ui::orDefault(ui::fonts.regular11);
                dl->AddText(small, small->FontSize, ImVec2(p.x + scaled(30), p.y + scaled(22)),
                            ImGui::GetColorU32(ui::colour::muted), second.c_str());
                // Removal is only offered while the batch is idle. The button sits 24 units in
                // from the row's right edge and is centred vertically for a 16-unit button.
                if (!running) {
                    ImGui::SetCursorScreenPos(ImVec2(p.x + w - scaled(24), p.y + (h - scaled(16)) / 2));
                    if (ui::iconButton("##rm", ui::Icon::Close, scaled(9), ui::colour::dim,
                                       "Remove from the queue"))
                        removeIndex = int(i);
                }
                // Everything in the row was drawn through the draw list, so the cursor is moved by
                // hand to the row's bottom; rows stack at 40 units with no gap.
                ImGui::SetCursorScreenPos(ImVec2(p.x, p.y + h));
                ImGui::PopID();
            }
        }
    }
    ImGui::EndChild();
    if (removeIndex >= 0) batch.remove(removeIndex);

    ImGui::SameLine();
    ImGui::BeginChild("##itemsettings", ImVec2(0, -scaled(44)), true);
    {
        std::lock_guard<std::mutex> lock(batch.mutex);
        // Covers no selection (-1) and a selection left past the end after removals; both show the
        // placeholder instead of indexing out of range.
        if (batch.selected < 0 || batch.selected >= int(batch.items.size())) {
            const ImVec2 region = ImGui::GetContentRegionAvail();
            const char* text = "Select a project to change its settings.";
            ImGui::PushFont(ui::orDefault(ui::fonts.regular13));
            ImGui::SetCursorPos(ImVec2((region.x - ImGui::CalcTextSize(text).x) / 2, region.y * 0.45f));
            ImGui::TextColored(ui::colour::muted, "%s", text);
            ImGui::PopFont();
        } else {
            // This reference is only valid while the lock is held. The settings panels below edit
            // the item's fields in place under that same lock.
            BatchItem& item = batch.items[size_t(batch.selected)];
            ImGui::PushFont(ui::orDefault(ui::fonts.semibold13));
            ImGui::TextUnformatted(BatchQueue::itemName(item).c_str());
            ImGui::PopFont();
            ui::note(BatchQueue::itemKindLabel(item), ui::colour::muted, false);
            ImGui::Separator();
            ImGui::BeginDisabled(running);
            // An item that imports an existing COLMAP reconstruction skips the frame and sparse
            // panels, so only its training settings can be edited.
            if (item.colmapImport.empty()) {
                // The input kind comes from the first source, and an item without sources counts
                // as images. For example, a Video360 source passes true, true and false to the
                // ingest panel and true to the sparse panel.
                const InputKind kind = item.sources.empty() ? InputKind::Images : item.sources.front().kind;
                ui::beginCard("##bf", ui::colour::frames, ui::CardKind::Plain);
                cardTitle("FRAMES", ui::colour::frames);
                ui::ingestSettingsPanel(item.ingest, kind != InputKind::Images, kind == InputKind::Video360,
                                        kind == InputKind::DualFisheye);
                ui::endCard();
                ui::beginCard("##bs", ui::colour::sparse, ui::CardKind::Plain);
                cardTitle("SPARSE RECONSTRUCTION", ui::colour::sparse);
                ui::sparseSettingsPanel(item.sparse, kind == InputKind::Video360, item.sources);
                ui::endCard();
            } else {
                ui::note(
                    "This folder already holds a reconstruction. Its frames and camera positions are used as "
                    "they "
                    "are — only training runs.",
                    ui::colour::muted, false);
            }
            ui::beginCard("##bt", ui::colour::train, ui::CardKind::Plain);
            cardTitle("TRAINING", ui::colour::train);
            // The device's local memory size is handed to the training panel alongside the item's
            // settings.
            ui::trainingSettingsPanel(item.training, context->info().deviceLocalBytes);
            ui::endCard();
            ImGui::EndDisabled();
        }
    }
    ImGui::EndChild();

    // Puts the footer row 36 units above the window's bottom, inside the 44 units the two panes
    // leave free.
    ImGui::SetCursorPosY(ImGui::GetWindowHeight() - scaled(36));
    ImGui::BeginDisabled(running);
    if (ui::styledButton("Add Captures...", ui::ButtonStyle::Plain)) {
        const std::optional<std::vector<std::string>> files =
            pickFiles("Add captures: videos (or cancel to choose a folder)",
                      {"Videos | *.mp4 *.mov *.m4v *.mkv *.avi *.webm *.mts *.insv *.360", "All files | *"});
        std::vector<std::string> paths = files.value_or(std::vector<std::string>());
        // An empty list with a value, which is what the title tells the user cancelling gives,
        // leads on to a folder picker for image or COLMAP folders. No value at all adds nothing.
        if (files && paths.empty()) {
            const std::string folder = pickFolder("Add a folder of images or COLMAP data").value_or("");
            if (!folder.empty()) paths.push_back(folder);
        }
        if (!paths.empty()) {
            rememberDialogFolder(paths.front());
            // What could not be added is said at once, over this window, and kept in the console.
            std::string refused;
            // batch.add returns one sentence for each refused path; they are joined with newlines
            // into a single error message.
            for (const std::string& sentence : batch.add(paths, settings.ffmpegPath))
                refused += (refused.empty() ? "" : "\n") + sentence;
            if (!refused.empty()) showError(refused);
        }
    }
    ImGui::SameLine();
    // The destination is copied under the lock so the label can be built without holding it.
    std::string destination;
    {
        std::lock_guard<std::mutex> lock(batch.mutex);
        destination = batch.destination;
    }
    // The "###dest" suffix keeps the button's ID fixed while the folder name in its label changes.
    const std::string destinationLabel =
        destination.empty()
            ? "Choose Destination..."
            : "Saving to " + std::filesystem::path(destination).filename().string() + "###dest";
    if (ui::styledButton(destinationLabel.c_str(), ui::ButtonStyle::Plain)) {
        const std::string chosen = pickFolder("Where the projects are written").value_or("");
        if (!chosen.empty()) {
            // The new destination is written under the same lock the other readers of
            // batch.destination take.
            std::lock_guard<std::mutex> lock(batch.mutex);
            batch.destination = chosen;
        }
    }
    ImGui::EndDisabled();

    const bool anyFinished = batch.anyFinished();
    // The stop button grows to its longer label, so "Stopping…" is never cut.
    const float stopWidth =
        std::max(scaled(80), ui::styledButtonSize("Stopping…", ui::ButtonStyle::Danger).x);
    // Right-hand space kept for the buttons. For example, when idle with finished items it is 80 +
    // 100 = 180 units, for Start and the 92-unit Re-run All plus spacing; while running it is the
    // stop button's width.
    const float reserved = running ? stopWidth : scaled(80) + (anyFinished ? scaled(100) : 0.0f);
    const std::string summary = batch.summary();
    ImGui::SameLine();
    ImGui::PushFont(ui::orDefault(ui::fonts.regular11));
    const float summaryWidth = ImGui::CalcTextSize(summary.c_str()).x;
    // Right-aligns the summary text so that it ends 16 units before the reserved button area.
    ImGui::SetCursorPosX(ImGui::GetWindowWidth() - scaled(20) - reserved - summaryWidth - scaled(16));
    ImGui::AlignTextToFramePadding();
    ImGui::TextColored(ui::colour::muted, "%s", summary.c_str());
    ImGui::PopFont();
    ImGui::SameLine();
    ImGui::SetCursorPosX(ImGui::GetWindowWidth() - scaled(20) - reserved);
    if (running) {
        // Once a stop has been requested, a disabled "Stopping…" button replaces Stop until
        // running clears.
        if (batch.stop) {
            ImGui::BeginDisabled();
            ui::styledButton("Stopping…", ui::ButtonStyle::Danger, ImVec2(stopWidth, 0));
            ImGui::EndDisabled();
        } else if (ui::styledButton("Stop", ui::ButtonStyle::Danger, ImVec2(stopWidth, 0))) {
            stopBatch();
        }
    } else {
        if (anyFinished) {
            if (ui::styledButton("Re-run All", ui::ButtonStyle::Plain, ImVec2(scaled(92), 0))) {
                // Every item is reset before the queue starts again.
                batch.resetAll();
                batch.start(*pipeline, *engine, log);
            }
            ImGui::SameLine();
        }
        // Start is only enabled when work is pending and neither the pipeline nor the engine is
        // busy.
        ImGui::BeginDisabled(!(batch.hasPendingWork() && !pipeline->running() && !engine->isBusy()));
        if (ui::styledButton("Start", ui::ButtonStyle::Accent, ImVec2(scaled(80), 0)))
            batch.start(*pipeline, *engine, log);
        ImGui::EndDisabled();
    }
    endModal();
}

}  // namespace tesk
