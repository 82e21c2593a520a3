/*
 * Builds the interface fonts and the Dear ImGui style for one scale factor. setupFontsAndTheme
 * stores the scale first, because fontPixelSize reads it while addFont creates each slot. It then
 * clears the font atlas and resets the style, so a second call starts from defaults instead of
 * building on the previous result. Each slot takes the first candidate file that exists and loads,
 * and otherwise falls back to ImGui's built-in font.
 */
#include "app/Theme.h"

#include <cmath>
#include <filesystem>
#include <system_error>

namespace tesk::ui {

float interfaceScale = 1.0f;
Fonts fonts;

namespace {

// The DejaVu family of fonts-dejavu-core; the bold face stands in for a semibold one.
const char* kFontsFolder = "/usr/share/fonts/truetype/dejavu/";

// A zero-terminated list of inclusive start/end pairs, the form Dear ImGui takes for glyph ranges.
// Only these characters are rasterised from the font files.
const ImWchar kGlyphRanges[] = {0x0020, 0x00FF, 0x0100, 0x017F, 0x2010, 0x2044, 0x2190,
                                0x21FF, 0x2200, 0x22FF, 0x25A0, 0x25FF, 0};

// The error_code overload does not throw; an error while checking counts as absent.
bool pathExists(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(path, error) && !error;
}

}  // namespace

// Example: 13 at scale 1 gives 15.34, rounded to 15; at scale 2 it gives 30.68, rounded to 31.
float fontPixelSize(float nominalSize) {
    return std::round(nominalSize * 1.18f * interfaceScale);
}

std::vector<std::string> regularFontCandidates() {
    return {std::string(kFontsFolder) + "DejaVuSans.ttf"};
}
std::vector<std::string> semiboldFontCandidates() {
    return {std::string(kFontsFolder) + "DejaVuSans-Bold.ttf", std::string(kFontsFolder) + "DejaVuSans.ttf"};
}
std::vector<std::string> monoFontCandidates() {
    return {std::string(kFontsFolder) + "DejaVuSansMono.ttf"};
}

ImFont* addFont(const std::vector<std::string>& candidates, float nominalSize) {
    ImGuiIO& io = ImGui::GetIO();
    const float pixels = fontPixelSize(nominalSize);
    for (const std::string& path : candidates) {
        // Missing files, and files the atlas fails to load, both move on to the next candidate.
        if (!pathExists(path)) continue;
        ImFontConfig config;
        config.OversampleH = 2;
        config.OversampleV = 1;
        if (ImFont* font = io.Fonts->AddFontFromFileTTF(path.c_str(), pixels, &config, kGlyphRanges))
            return font;
    }
    // The built-in fallback uses the same pixel size but neither the custom glyph ranges nor the
    // oversampling.
    ImFontConfig config;
    config.SizePixels = pixels;
    return io.Fonts->AddFontDefault(&config);
}

void setupFontsAndTheme(float scale) {
    interfaceScale = scale;
    ImGuiIO& io = ImGui::GetIO();
    io.Fonts->Clear();
    ImGuiStyle& style = ImGui::GetStyle();
    // The style is reset here because ScaleAllSizes runs at the end. Without the reset, each call
    // would scale the sizes the previous call had already scaled.
    style = ImGuiStyle();

    const auto regular = regularFontCandidates();
    const auto semibold = semiboldFontCandidates();
    const auto mono = monoFontCandidates();
    fonts.regular13 = addFont(regular, 13);
    fonts.semibold13 = addFont(semibold, 13);
    fonts.regular12 = addFont(regular, 12);
    fonts.semibold12 = addFont(semibold, 12);
    fonts.regular11 = addFont(regular, 11);
    fonts.regular10 = addFont(regular, 10);
    fonts.semibold10 = addFont(semibold, 10);
    fonts.mono12 = addFont(mono, 12);
    fonts.mono11 = addFont(mono, 11);
    fonts.mono10 = addFont(mono, 10);
    fonts.semibold15 = addFont(semibold, 15);
    fonts.regular22 = addFont(regular, 22);

    // The dark preset is applied first; the assignments below then replace individual sizes and
    // colours.
    ImGui::StyleColorsDark(&style);
    style.WindowPadding = ImVec2(12, 12);
    style.WindowRounding = 10;
    style.WindowBorderSize = 1;
    style.ChildRounding = 9;
    style.ChildBorderSize = 1;
    style.PopupRounding = 8;
    style.PopupBorderSize = 1;
    style.FramePadding = ImVec2(8, 3);
    style.FrameRounding = 5;
    style.FrameBorderSize = 0;
    style.ItemSpacing = ImVec2(8, 7);
    style.ItemInnerSpacing = ImVec2(6, 4);
    style.ScrollbarSize = 10;
    style.ScrollbarRounding = 8;
    style.GrabMinSize = 12;
    style.GrabRounding = 10;
    style.TabRounding = 6;

    // Semi-transparent white over the dark window background gives the frame, button and scrollbar
    // shades.
    ImVec4* c = style.Colors;
    const ImVec4 accent = colour::accent;
    c[ImGuiCol_Text] = colour::text;
    c[ImGuiCol_TextDisabled] = colour::muted;
    c[ImGuiCol_WindowBg] = colour::windowBackground;
    c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_PopupBg] = ImVec4(0.17f, 0.17f, 0.18f, 0.98f);
    c[ImGuiCol_Border] = ImVec4(1, 1, 1, 0.09f);
    c[ImGuiCol_FrameBg] = ImVec4(1, 1, 1, 0.07f);
    c[ImGuiCol_FrameBgHovered] = ImVec4(1, 1, 1, 0.11f);
    c[ImGuiCol_FrameBgActive] = ImVec4(1, 1, 1, 0.15f);
    c[ImGuiCol_TitleBg] = colour::header;
    c[ImGuiCol_TitleBgActive] = colour::header;
    c[ImGuiCol_ScrollbarBg] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_ScrollbarGrab] = ImVec4(1, 1, 1, 0.18f);
    c[ImGuiCol_ScrollbarGrabHovered] = ImVec4(1, 1, 1, 0.28f);
    c[ImGuiCol_CheckMark] = ImVec4(1, 1, 1, 1);
    c[ImGuiCol_SliderGrab] = ImVec4(0.9f, 0.9f, 0.92f, 1.0f);
    c[ImGuiCol_SliderGrabActive] = ImVec4(1, 1, 1, 1);
    c[ImGuiCol_Button] = ImVec4(1, 1, 1, 0.10f);
    c[ImGuiCol_ButtonHovered] = ImVec4(1, 1, 1, 0.16f);
    c[ImGuiCol_ButtonActive] = ImVec4(1, 1, 1, 0.22f);
    c[ImGuiCol_Header] = ImVec4(accent.x, accent.y, accent.z, 0.30f);
    c[ImGuiCol_HeaderHovered] = ImVec4(accent.x, accent.y, accent.z, 0.55f);
    c[ImGuiCol_HeaderActive] = accent;
    c[ImGuiCol_Separator] = ImVec4(1, 1, 1, 0.10f);
    c[ImGuiCol_PlotHistogram] = accent;
    c[ImGuiCol_NavHighlight] = accent;
    c[ImGuiCol_ModalWindowDimBg] = ImVec4(0, 0, 0, 0.45f);

    // Only style sizes are scaled here; the fonts were already scaled through fontPixelSize.
    style.ScaleAllSizes(interfaceScale);
}

}  // namespace tesk::ui
