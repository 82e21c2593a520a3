/*
 * Draws the Preferences modal: two sections locating the external tools, a GPU choice and a text
 * size stepper, closed by Done or Escape. Writes to shared settings strings and indices happen
 * under settingsMutex, and each change is saved at once with saveSettings. Tool lookups are
 * repeated only when a path changes, not every frame.
 */
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>

#include "app/App.h"
#include "app/AppText.h"
#include "app/FileDialog.h"
#include "app/Theme.h"
#include "app/Widgets.h"
#include "capture/ToolDiscovery.h"
#include "core/VulkanContext.h"

namespace tesk {

using ui::scaled;

namespace {

// The device list is read once per process; a failed listing leaves only "Automatic".
const std::vector<gs::DeviceInfo>& deviceList() {
    static const std::vector<gs::DeviceInfo> devices = [] {
        try {
            return gs::listDevices();
        } catch (const std::exception&) {
            return std::vector<gs::DeviceInfo>();
        }
    }();
    return devices;
}

}  // namespace

void App::preferencesWindow() {
    // Returns early while the modal is not shown, so endModal is reached only after a successful
    // begin.
    if (!beginCentredModal("##prefs", &prefsOpen, ImVec2(scaled(540), 0), false)) return;
    ImGui::PushFont(ui::orDefault(ui::fonts.semibold15));
    ImGui::TextUnformatted("Preferences");
    ImGui::PopFont();
    ImGui::Spacing();

    // One lambda draws both tool sections; colmap chooses which found location, COLMAP's or
    // ffmpeg's, it reads and replaces.
    auto toolSection = [&](const char* label, const ImVec4& colour, const char* text, std::string& setting,
                           std::string& exe, const char* notFound, const ImVec4& notFoundColour,
                           const char* fieldId, const char* hint, const char* chooseLabel,
                           const char* pickerTitle, bool colmap) {
        ui::sectionLabel(label, colour);
        ui::paragraph(text);
        ToolLocation& found = colmap ? colmapFound : ffmpegFound;
        const ToolStatus status = toolStatus(setting, found, notFound);
        ImGui::PushFont(ui::orDefault(ui::fonts.regular12));
        ImGui::PushTextWrapPos(0.0f);
        // Green when found, warning when only a fallback was found, otherwise the section's own
        // colour: danger for COLMAP, muted for ffmpeg.
        ImGui::TextColored(status.level == ToolStatus::Found      ? ui::colour::success
                           : status.level == ToolStatus::Fallback ? ui::colour::warning
                                                                  : notFoundColour,
                           "%s", status.text.c_str());
        ImGui::PopTextWrapPos();
        ImGui::PopFont();
        ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x - scaled(90));
        bool changed;
        {
            // The field writes straight into the settings string, so the edit is made under
            // settingsMutex.
            std::lock_guard<std::mutex> lock(settingsMutex);
            changed = ImGui::InputTextWithHint(fieldId, hint, &setting);
        }
        ImGui::SameLine();
        if (ui::styledButton(chooseLabel, ui::ButtonStyle::Compact)) {
            // A cancelled picker yields an empty string and changes nothing.
            const std::string chosen = pickFolder(pickerTitle).value_or("");
            if (!chosen.empty()) {
                std::lock_guard<std::mutex> lock(settingsMutex);
                setting = chosen;
                changed = true;
            }
        }
        if (changed) {
            // On any change the tool is looked up again from the new setting and its executable
            // path stored before saving.
            found = colmap ? findColmap(setting) : findFfmpeg(setting);
            exe = found.exe;
            saveSettings();
        }
    };
    toolSection(
        "COLMAP", ui::colour::sparse,
        "Sparse reconstruction runs COLMAP. A COLMAP found in tools/colmap beside the program is used "
        "automatically; another installation chosen here is used instead (for example one built for CUDA).",
        settings.colmapPath, colmapExe, "Not found", ui::colour::danger, "##colmap",
        "folder or colmap executable", "Choose...", "COLMAP folder", true);
    ImGui::Spacing();
    // The "##f" suffix gives this second Choose button its own ImGui ID behind the same visible
    // text.
    toolSection("FFMPEG", ui::colour::frames,
                "Video is decoded in-process; ffmpeg is only used if that fails.", settings.ffmpegPath,
                ffmpegExe, "ffmpeg not found", ui::colour::muted, "##ffmpeg", "folder or ffmpeg executable",
                "Choose...##f", "ffmpeg folder", false);

    ImGui::Spacing();
    ui::sectionLabel("GPU", ui::colour::train);
    // Choice 0 is Automatic and choice i + 1 is device i, so settings.deviceIndex is stored one
    // lower, with -1 for Automatic. Example: deviceIndex 1 shows choices[2]; an index past the end
    // of the list is clamped to the last entry.
    std::vector<std::string> choices = {"Automatic"};
    for (const gs::DeviceInfo& device : deviceList()) choices.push_back(device.name);
    int shown = std::clamp(settings.deviceIndex + 1, 0, int(choices.size()) - 1);
    if (ui::choiceSetting("Device",
                          "The Vulkan GPU used for training. Takes effect after restarting Corvantis.", shown,
                          choices, {})) {
        {
            std::lock_guard<std::mutex> lock(settingsMutex);
            settings.deviceIndex = shown - 1;
        }
        saveSettings();
    }
    // Describes the device in use now, which can differ from the choice until restart.
    ui::note(gs::describeDevice(context->info()), ui::colour::muted, false);

    ImGui::Spacing();
    ui::sectionLabel("APPEARANCE", ui::colour::inputs);
    // textSize is a factor; the stepper works in whole percent from 60 to 250 in steps of 10, so
    // 1.25 shows as 125.
    int percent = int(std::lround(settings.textSize * 100.0f));
    if (ui::stepperSetting(
            "Text size",
            "Scales all text and controls on top of the display scaling the desktop applies to this "
            "monitor. Ctrl + and Ctrl − change it anywhere; Ctrl 0 resets it.",
            percent, 60, 250, 10, {}))
        setTextSize(float(percent) / 100.0f);
    float contentScale = 1.0f, unused = 1.0f;
    // Only the horizontal content scale is shown, beside lastScale as the effective figure.
    glfwGetWindowContentScale(window, &contentScale, &unused);
    char note[128];
    std::snprintf(note, sizeof note, "Percent. Display scaling %d%% · effective %d%%",
                  int(std::lround(contentScale * 100)), int(std::lround(lastScale * 100)));
    ui::note(note, ui::colour::muted, false);

    ImGui::Spacing();
    // Right-aligns the 80-unit Done button with a 20-unit margin.
    ImGui::SetCursorPosX(ImGui::GetWindowWidth() - scaled(20) - scaled(80));
    if (ui::styledButton("Done", ui::ButtonStyle::Accent, ImVec2(scaled(80), 0)) ||
        ui::popupKeyPressed(ImGuiKey_Escape)) {
        prefsOpen = false;
        ImGui::CloseCurrentPopup();
    }
    endModal();
}

}  // namespace tesk
