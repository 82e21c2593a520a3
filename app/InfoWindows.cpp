/*
 * Draws the application's modal windows each frame and acts on their buttons: a pipeline error, a
 * prompt before replacing a project's reconstruction, a choice for a folder that is already a
 * project, the about and help page, command-line usage, and the set-up page for assistant clients.
 * One-shot requests set elsewhere (replaceRequested, alreadyProjectRequested) become an open popup
 * only when no other popup is showing. The about, command-line and assistant pages follow their
 * open flags through beginCentredModal. Every modal body ends with endModal so an error can stack
 * above it. Preferences and batch windows are drawn last, followed by ui::rememberTopPopup.
 */
#include <filesystem>
#include <system_error>

#include "app/App.h"
#include "app/AppText.h"
#include "app/Icons.h"
#include "app/ImGuiVulkanBridge.h"
#include "app/Theme.h"
#include "app/Widgets.h"
#include "capture/AppPaths.h"
#include "capture/ProjectCreation.h"
#include "capture/ToolDiscovery.h"
#include "core/Version.h"
#include "core/VulkanContext.h"

namespace tesk {

using ui::scaled;

namespace {

// Bulleted help line: a muted marker, then the text 6 scaled pixels to its right, wrapping at the
// window's right edge so long items stay inside the help page.
void helpBullet(const char* text) {
    ImGui::PushFont(ui::orDefault(ui::fonts.regular12));
    ImGui::TextColored(ui::colour::muted, "\xE2\x80\xA2");
    ImGui::SameLine(0, scaled(6));
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(text);
    ImGui::PopTextWrapPos();
    ImGui::PopFont();
}

// Small muted section heading, with spacing above it to set it apart from the paragraph before.
void helpHeading(const char* text) {
    ImGui::Spacing();
    ImGui::PushFont(ui::orDefault(ui::fonts.semibold10));
    ImGui::TextColored(ui::colour::muted, "%s", text);
    ImGui::PopFont();
}

bool footerButton(const char* label, float width) {
    // The button height is estimated as the semibold 13 font size plus 5 scaled pixels above and
    // below.
    const float height = ui::orDefault(ui::fonts.semibold13)->FontSize + 2 * scaled(5);
    const float windowHeight = ImGui::GetWindowHeight();
    const float y = ImGui::GetCursorPosY();
    const float free = windowHeight - y;
    // Right-aligns the button 20 scaled pixels from the window edge and centres it in the space
    // left below the cursor. With a 620-pixel window, the cursor at 590 and a height of 23, it
    // moves down 3.5 pixels; max keeps it from moving up when the space is smaller than the
    // button.
    ImGui::SetCursorPos(
        ImVec2(ImGui::GetWindowWidth() - scaled(20) - width, y + std::max(0.0f, (free - height) / 2)));
    return ui::styledButton(label, ui::ButtonStyle::Accent, ImVec2(width, 0));
}

bool escapePressed() {
    return ui::popupKeyPressed(ImGuiKey_Escape);
}

// Shooting advice, listed under the help page's heading on getting a good result.
const char* kTips[5] = {
    "Keep 60–80% overlap between neighbouring views.",
    "Move slowly. Motion blur costs more than resolution.",
    "Even lighting; avoid changing exposure mid-capture.",
    "Check the sparse view before training — a clean camera path and a dense point cloud predict a good "
    "splat.",
    "On a 360 camera, hide or crop the bottom so the person holding it doesn't train in as floaters.",
};

}  // namespace

// Draws the error modal inside the current popup so it stacks on top, then closes that popup's
// scope. Call it only when the popup's begin call returned true, and as its last step.
void App::endModal() {
    ui::messageModal("Pipeline error", errorText);
    ImGui::EndPopup();
}

// Draws each modal in a fixed order every frame; OpenPopup runs before the matching
// BeginPopupModal, so a popup opened here shows in the same frame.
void App::drawWindows() {
    // An error shows at once: here when no window is open, else inside the top-most one (endModal).
    ui::messageModal("Pipeline error", errorText);

    // Replace modal.
    const char* replaceTitle = "Replace the reconstruction in this project?";
    // Turns a one-shot request into an open popup. While another popup is showing, the flag stays
    // set and the popup opens on a later frame.
    if (replaceRequested && !ui::anyPopupOpen()) {
        replaceRequested = false;
        ImGui::OpenPopup(replaceTitle);
    }
    ui::placeCentredPopup(replaceTitle);
    // The width is held between 420 and 460 scaled pixels, while auto-resize fits the height to
    // the text.
    ImGui::SetNextWindowSizeConstraints(ImVec2(scaled(420), 0), ImVec2(scaled(460), FLT_MAX));
    if (ImGui::BeginPopupModal(replaceTitle, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        std::string what = "a solved reconstruction";
        // Describes the existing reconstruction with the sparse stage's own status text when a
        // project is loaded and that text is non-empty, and otherwise with a generic phrase.
        if (pipeline->hasProject()) {
            const StageStatus sparse = pipeline->stageStatus(Stage::Sparse);
            if (!sparse.text.empty()) what = sparse.text;
        }
        const std::string body =
            "This project already has " + what +
            ". Run All extracts the frames and solves the cameras again from scratch, replacing "
            "it.\n\nTrain Only keeps it and goes straight to training.";
        ui::paragraph(body.c_str());
        ImGui::Spacing();
        if (ui::styledButton("Replace and Run All", ui::ButtonStyle::Danger)) {
            runAll();
            ImGui::CloseCurrentPopup();
        }
        ImGui::SameLine();
        if (ui::styledButton("Train Only", ui::ButtonStyle::Accent)) {
            // Runs training alone, from the Train stage to the Train stage, leaving the solved
            // cameras in place.
            pipeline->start(Stage::Train, Stage::Train);
            ImGui::CloseCurrentPopup();
        }
        ImGui::SameLine();
        if (ui::styledButton("Cancel", ui::ButtonStyle::Plain)) ImGui::CloseCurrentPopup();
        endModal();
    }

    // Already-a-project modal.
    if (alreadyProjectRequested && !ui::anyPopupOpen()) {
        // Same one-shot pattern as the replace prompt: the flag is cleared as the popup opens, so
        // it opens once per request.
        alreadyProjectRequested = false;
        ImGui::OpenPopup("Already a project");
    }
    ui::placeCentredPopup("Already a project");
    ImGui::SetNextWindowSizeConstraints(ImVec2(scaled(420), 0), ImVec2(scaled(460), FLT_MAX));
    if (ImGui::BeginPopupModal("Already a project", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        ImGui::PushFont(ui::orDefault(ui::fonts.semibold13));
        // Shows only the last component of the folder path, so a long path does not widen the
        // modal.
        ImGui::Text("\xE2\x80\x9C%s\xE2\x80\x9D is already a Corvantis project",
                    std::filesystem::path(alreadyProjectPath).filename().string().c_str());
        ImGui::PopFont();
        ui::paragraph(
            "It has a project.json, so it can be opened directly: opening keeps the project's settings and "
            "any splat it already produced.\n\nImporting builds a second project beside it that uses the "
            "same reconstruction. The existing project is left untouched, and the new one starts empty apart "
            "from the cameras.");
        ImGui::Spacing();
        if (ui::styledButton("Open Project", ui::ButtonStyle::Accent)) {
            ImGui::CloseCurrentPopup();
            // The lambda copies alreadyProjectPath at click time, so a later change to that member
            // does not redirect the deferred open; the popup is closed before the view change is
            // queued.
            changeViewAfterFrame([this, folder = alreadyProjectPath] { openProjectFolder(folder); });
        }
        ImGui::SameLine();
        if (ui::styledButton("Import a Copy", ui::ButtonStyle::Plain)) {
            ImGui::CloseCurrentPopup();
            // Same deferral as Open Project, but imports the folder's reconstruction into a new
            // project instead.
            changeViewAfterFrame([this, folder = alreadyProjectPath] { importColmapFolder(folder); });
        }
        ImGui::SameLine();
        if (ui::styledButton("Cancel", ui::ButtonStyle::Plain)) ImGui::CloseCurrentPopup();
        endModal();
    }

    // About and help.
    if (beginCentredModal("##help", &aboutOpen, ImVec2(scaled(520), scaled(620)), true)) {
        // appMark is empty when the mark was not loaded; the header then starts with the title
        // alone.
        if (!appMark.empty()) {
            const ImVec2 p = ImGui::GetCursorScreenPos();
            // Dummy reserves the 44-pixel square in the layout. The image is drawn at the position
            // recorded before it, through the texture-binding callback of drawBackendImage.
            ImGui::Dummy(ImVec2(scaled(44), scaled(44)));
            ui::drawBackendImage(ImGui::GetWindowDrawList(), appMark.textureId, p,
                                 ImVec2(p.x + scaled(44), p.y + scaled(44)));
            ImGui::SameLine(0, scaled(12));
        }
        // The group keeps the title and the two muted lines together as one item beside the mark.
        ImGui::BeginGroup();
        ImGui::PushFont(ui::orDefault(ui::fonts.semibold15));
        ImGui::TextUnformatted("Corvantis");
        ImGui::PopFont();
        ImGui::PushFont(ui::orDefault(ui::fonts.regular12));
        ImGui::TextColored(ui::colour::muted, "COLMAP → Vanilla / MCMC · 3D Gaussian Splatting");
        ImGui::TextColored(ui::colour::muted, "Version %s · Vulkan", kVersion);
        ImGui::PopFont();
        ImGui::EndGroup();
        ImGui::Separator();
        // A negative height leaves 40 scaled pixels under the scrolling body for the Done button.
        ImGui::BeginChild("##helpbody", ImVec2(0, -scaled(40)));
        helpHeading("HOW IT WORKS");
        ui::paragraph(
            "Photos or video go in. COLMAP solves where each shot was taken, then the Vanilla or MCMC "
            "trainer "
            "trains a splat you can orbit as it converges.");
        ui::paragraph(
            "Everything runs on your computer: any Vulkan GPU serves, no other language run-time or vendor "
            "compute toolkit is needed, and nothing is uploaded.");
        ui::paragraph(
            "Batch queues several captures, each its own project with its own settings, run unattended — "
            "and saves itself, so an interrupted queue can be reloaded where it stopped.");
        helpHeading("WHAT YOU CAN FEED IT");
        helpBullet("A folder of photos.");
        helpBullet("Ordinary video from a phone or camera.");
        helpBullet("360° video — equirectangular spheres are re-projected into overlapping flat views.");
        helpBullet(
            "Insta360 dual-fisheye (.insv) — both lenses are extracted and solved with a fisheye camera "
            "each, "
            "with settings to keep the operator or a drone's propellers out.");
        helpBullet(
            "Several clips at once, of different kinds. Each becomes its own camera, so they must overlap in "
            "space to register together.");
        helpBullet(
            "A folder of existing COLMAP data — its cameras are used as solved, so only training runs.");
        helpHeading("GETTING A GOOD RESULT");
        for (const char* tip : kTips) helpBullet(tip);
        helpHeading("THIS COMPUTER");
        ui::paragraph(gs::describeDevice(context->info()).c_str());
        // Looks the tool up from the path in settings. An empty exe means it was not found; a
        // source of "bundled" adds that note to the line.
        const ToolLocation colmap = findColmap(settings.colmapPath);
        const std::string colmapLine =
            colmap.exe.empty() ? "COLMAP: not found (Preferences)"
                               : "COLMAP: " + colmap.exe + (colmap.source == "bundled" ? " (bundled)" : "");
        ui::paragraph(colmapLine.c_str());
        helpHeading("BUILT ON");
        helpBullet(
            "COLMAP — Structure-from-motion and multi-view stereo, by Johannes L. Schönberger and "
            "contributors "
            "(colmap.github.io).");
        helpBullet("metal-gauss — the MCMC splatting kernels, ported to Vulkan, by its author.");
        helpBullet("gsplat — the default densification strategy used by Vanilla");
        helpBullet(
            "3D Gaussian Splatting — the method itself, by Kerbl, Kopanas, Leimkühler and Drettakis "
            "(Inria).");
        helpBullet("Dear ImGui, GLFW, stb, nlohmann/json, portable-file-dialogs, FFmpeg");
        helpHeading("LICENCES");
        ui::paragraph(
            "Corvantis uses open-source programs and libraries installed next to the application (COLMAP "
            "and its libraries in tools/colmap, and FFmpeg's libraries); their licences require these "
            "notices "
            "to travel with it.");
        for (const char* line : {"COLMAP — BSD 3-Clause", "Ceres Solver · glog · gflags — BSD 3-Clause",
                                 "OpenImageIO · OpenEXR · Imath — Apache 2.0 / BSD 3-Clause",
                                 "Boost — Boost Software License 1.0",
                                 "SuiteSparse · Qt 6 · GMP · MPFR — LGPL, as replaceable DLLs",
                                 "libgfortran · libquadmath — GPL 3 with GCC Runtime Exception",
                                 "FFmpeg libraries — LGPL 2.1+ (built without GPL parts)",
                                 "metal-gauss · Dear ImGui · nlohmann/json — MIT; GLFW — zlib"})
            helpBullet(line);
        const std::string licences = exeDir() + "/Licenses.txt";
        // The error_code overload keeps a failed existence check from throwing; the file then
        // counts as absent, and the plain note replaces the button.
        std::error_code error;
        if (std::filesystem::exists(licences, error)) {
            if (ui::styledButton("Show Licenses.txt", ui::ButtonStyle::Link)) revealInExplorer(licences);
        } else {
            ui::paragraph("Component notices are in Licenses.txt beside the app.");
        }
        helpHeading("CREATED BY");
        ui::paragraph("The Corvantis developers, on the shoulders of the open-source work named above.");
        ImGui::EndChild();
        // Done and Escape both clear aboutOpen along with closing the popup, so the open flag and
        // the popup stay in step.
        if (footerButton("Done", scaled(80)) || escapePressed()) {
            aboutOpen = false;
            ImGui::CloseCurrentPopup();
        }
        endModal();
    }

    // Command line.
    if (beginCentredModal("##cli", &cliOpen, ImVec2(scaled(600), scaled(560)), true)) {
        ImGui::PushFont(ui::orDefault(ui::fonts.semibold15));
        ImGui::TextUnformatted("Command line");
        ImGui::PopFont();
        ui::paragraph(
            "CorvantisCLI runs the same pipeline without a window — for scripts and servers. Every command "
            "prints the project folder it used.");
        // Bordered child holding the usage text in the monospace font; it scrolls above the 40
        // scaled pixels kept for the footer button.
        ImGui::BeginChild("##clibody", ImVec2(0, -scaled(40)), true);
        ImGui::PushFont(ui::orDefault(ui::fonts.mono12));
        ImGui::TextUnformatted(cliUsageText().c_str());
        ImGui::PopFont();
        ImGui::EndChild();
        if (footerButton("Done", scaled(80)) || escapePressed()) {
            cliOpen = false;
            ImGui::CloseCurrentPopup();
        }
        endModal();
    }

    // MCP set-up.
    if (beginCentredModal("##mcp", &mcpOpen, ImVec2(scaled(780), scaled(660)), true)) {
        ui::iconItem(ui::Icon::Sparkles, scaled(20), ui::colour::accent);
        ImGui::SameLine(0, scaled(12));
        ImGui::BeginGroup();
        ImGui::PushFont(ui::orDefault(ui::fonts.semibold15));
        ImGui::TextUnformatted("AI Assistants");
        ImGui::PopFont();
        ImGui::PushFont(ui::orDefault(ui::fonts.regular12));
        ImGui::TextColored(ui::colour::muted, "Let Claude and other MCP clients build and inspect splats");
        ImGui::PopFont();
        ImGui::EndGroup();
        ImGui::SameLine();
        // The Done button sits in the header row, right-aligned 20 scaled pixels from the edge,
        // because the body below fills the rest of the window.
        ImGui::SetCursorPosX(ImGui::GetWindowWidth() - scaled(20) - scaled(80));
        if (ui::styledButton("Done", ui::ButtonStyle::Accent, ImVec2(scaled(80), 0)) || escapePressed()) {
            mcpOpen = false;
            ImGui::CloseCurrentPopup();
        }
        ImGui::Separator();
        ImGui::BeginChild("##mcpbody");
        // The configuration snippet points at the command-line program beside the application's
        // executable.
        const std::string snippet = mcpConfigSnippet(exeDir() + "/CorvantisCLI");
        helpHeading("CONNECT IT");
        ui::paragraph(
            "Add this to your assistant's MCP configuration — in Claude Desktop, Settings > Developer > Edit "
            "Config — then restart the client.");
        ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(1, 1, 1, 0.05f));
        // The monospace font is pushed only to measure its line height, which depends on the
        // current font. The box fits eight snippet lines, one button row and 36 scaled pixels of
        // padding.
        ImGui::PushFont(ui::orDefault(ui::fonts.mono12));
        const float boxHeight = ImGui::GetTextLineHeight() * 8 + ImGui::GetFrameHeight() + scaled(36);
        ImGui::PopFont();
        ImGui::BeginChild("##config", ImVec2(0, boxHeight), false,
                          ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_HorizontalScrollbar);
        ImGui::PushFont(ui::orDefault(ui::fonts.mono12));
        ImGui::TextUnformatted(snippet.c_str());
        ImGui::PopFont();
        // Adding the horizontal scroll keeps the Copy button at the box's right edge while the
        // snippet scrolls sideways.
        ImGui::SetCursorPosX(ImGui::GetScrollX() + ImGui::GetWindowWidth() - scaled(80));
        // The label reads Copied for 1.5 seconds after a click; the ###copy suffix keeps one
        // widget ID while the visible label changes.
        const bool copied = ImGui::GetTime() - copiedAt < 1.5;
        if (ui::styledButton(copied ? "Copied###copy" : "Copy###copy", ui::ButtonStyle::Compact,
                             ImVec2(scaled(64), 0))) {
            ImGui::SetClipboardText(snippet.c_str());
            copiedAt = ImGui::GetTime();
        }
        ImGui::EndChild();
        ImGui::PopStyleColor();
        helpHeading("WHAT IT CAN DO");
        // One row for each tool the assistant server offers, giving its name and what it does.
        toolRow("corvantis_run", "Build a splat from photos or video");
        toolRow("corvantis_import", "Wrap a reconstruction solved elsewhere in a new project");
        toolRow("corvantis_train", "Train an existing project again, in place — or resume its checkpoint");
        toolRow("corvantis_create_batch", "Compose a batch.json from a folder of captures");
        toolRow("corvantis_batch", "Run a queue saved by the app");
        toolRow("corvantis_job_status / _result", "Follow a run and collect the result");
        toolRow("corvantis_list_projects / _project_info", "Report on work already done");
        toolRow("corvantis_capture_advice", "How to shoot a capture that reconstructs well");
        ui::paragraph(
            "Training logs are exposed as resources too, so an assistant asked why a run was slow or poor "
            "can "
            "read the timings and settings rather than guess.");
        helpHeading("IT BRIEFS ITSELF");
        ui::paragraph(
            "The server hands the assistant a page of guidance when it connects — which tool to reach for, "
            "that a run is a job to poll, and to read a project rather than guess at it. Nothing to paste.");
        ui::paragraph(
            "For a client that ignores that, AI-INSTRUCTIONS.txt beside the app holds the same text, or run "
            "CorvantisCLI instructions.");
        helpHeading("HOW A RUN BEHAVES");
        ui::paragraph(
            "Building starts a job and returns at once — a capture takes minutes, and a call that waited "
            "that "
            "long would exceed the client's timeout. The assistant polls for progress and reports back.");
        ui::paragraph(
            "One project at a time. Each run wants the whole GPU, so a second request is refused with the id "
            "of the one already going rather than queued out of sight.");
        ui::paragraph(
            "Jobs last as long as the server does. A client that restarts loses track of a run, though the "
            "project on disk is unaffected. The server uses the GPU chosen in Preferences.");
        ImGui::EndChild();
        endModal();
    }

    // Preferences and batch windows are drawn after these modals, and rememberTopPopup is called
    // only after every window of the frame has been drawn.
    preferencesWindow();
    batchWindows();
    ui::rememberTopPopup();
}

}  // namespace tesk
