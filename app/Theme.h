#pragma once
// The look of the desktop application: interface scale, font slots, the Dear ImGui style and the named
// theme colours.
#include <imgui.h>

#include <string>
#include <vector>

namespace tesk::ui {

extern float interfaceScale;

inline float scaled(float units) {
    return units * interfaceScale;
}

// Font slots, valid from one setupFontsAndTheme call to the next.
struct Fonts {
    ImFont* regular13 = nullptr;
    ImFont* semibold13 = nullptr;
    ImFont* regular12 = nullptr;
    ImFont* semibold12 = nullptr;
    ImFont* regular11 = nullptr;
    ImFont* regular10 = nullptr;
    ImFont* semibold10 = nullptr;
    ImFont* mono12 = nullptr;
    ImFont* mono11 = nullptr;
    ImFont* mono10 = nullptr;
    ImFont* semibold15 = nullptr;
    ImFont* regular22 = nullptr;
};
extern Fonts fonts;

// A font slot, or the current font while the slots are not built yet.
inline ImFont* orDefault(ImFont* font) {
    return font ? font : ImGui::GetFont();
}

// Pixel size of a font slot of `nominalSize` at the current interface scale.
float fontPixelSize(float nominalSize);

// Candidate font files of each family, in order of preference.
std::vector<std::string> regularFontCandidates();
std::vector<std::string> semiboldFontCandidates();
std::vector<std::string> monoFontCandidates();

// Rebuilds every font slot and the whole style for `scale`. Between frames only, with the GPU font texture
// released by the caller.
void setupFontsAndTheme(float scale);
ImFont* addFont(const std::vector<std::string>& candidates, float nominalSize);

namespace colour {
inline const ImVec4 accent{0.04f, 0.52f, 1.0f, 1.0f};
inline const ImVec4 accentHover{0.2f, 0.6f, 1.0f, 1.0f};
inline const ImVec4 accentPressed{0.0f, 0.42f, 0.85f, 1.0f};
inline const ImVec4 success{0.19f, 0.82f, 0.35f, 1.0f};
inline const ImVec4 danger{1.0f, 0.27f, 0.23f, 1.0f};
inline const ImVec4 warning{1.0f, 0.62f, 0.04f, 1.0f};
inline const ImVec4 inputs{1.0f, 0.84f, 0.04f, 1.0f};
inline const ImVec4 frames{0.25f, 0.78f, 0.88f, 1.0f};
inline const ImVec4 sparse{0.37f, 0.36f, 0.9f, 1.0f};
inline const ImVec4 train{0.75f, 0.35f, 0.95f, 1.0f};
inline const ImVec4 text{0.92f, 0.92f, 0.93f, 1.0f};
inline const ImVec4 muted{0.62f, 0.62f, 0.65f, 1.0f};
inline const ImVec4 dim{0.42f, 0.42f, 0.45f, 1.0f};
inline const ImVec4 windowBackground{0.118f, 0.118f, 0.122f, 1.0f};
inline const ImVec4 sidebarBackground{0.157f, 0.157f, 0.165f, 1.0f};
inline const ImVec4 viewportBackground{0.086f, 0.086f, 0.094f, 1.0f};
inline const ImVec4 header{0.176f, 0.176f, 0.184f, 1.0f};
inline const ImVec4 helpButton{0.98f, 0.8f, 0.18f, 1.0f};
}  // namespace colour

}  // namespace tesk::ui
