#include "app/FramePacer.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <functional>
#include <string_view>

namespace tesk {

namespace {

uint64_t mix(uint64_t seed, uint64_t value) {
    return seed ^ (value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2));
}

template <typename T>
uint64_t hashBytes(const T* data, int count) {
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(data), sizeof(T) * size_t(count)));
}

uint64_t hashFloat(float value) {
    return std::hash<float>()(value);
}

}  // namespace

uint64_t drawDataSignature(const ImDrawData& drawData) {
    uint64_t h = mix(hashFloat(drawData.DisplaySize.x), hashFloat(drawData.DisplaySize.y));
    for (int i = 0; i < drawData.CmdListsCount; ++i) {
        const ImDrawList* list = drawData.CmdLists[i];
        h = mix(h, hashBytes(list->VtxBuffer.Data, list->VtxBuffer.Size));
        h = mix(h, hashBytes(list->IdxBuffer.Data, list->IdxBuffer.Size));
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            h = mix(h, hashBytes(&cmd.ClipRect, 1));
            h = mix(h, uint64_t(reinterpret_cast<uintptr_t>(cmd.TextureId)));
            h = mix(h, (uint64_t(cmd.VtxOffset) << 32) | cmd.IdxOffset);
            h = mix(h, cmd.ElemCount);
        }
    }
    return h;
}

bool windowsBeingPlaced() {
    // (A window skipped because it is scrolled out of view stays hidden for as long as it is: only the
    // counters of a window being measured count here.)
    for (const ImGuiWindow* window : GImGui->Windows) {
        if (!window->Active) continue;
        if (window->Appearing || window->AutoFitFramesX > 0 || window->AutoFitFramesY > 0 ||
            window->HiddenFramesCannotSkipItems > 0)
            return true;
    }
    return false;
}

double secondsUntilCursorBlinks() {
    const ImGuiContext& g = *GImGui;
    if (!g.IO.ConfigInputTextCursorBlink || g.ActiveId == 0 || g.ActiveId != g.InputTextState.ID) return -1.0;
    // Dear ImGui shows the cursor while its clock is below 0 (just after typing) and for the first 0.8 s of
    // every 1.2 s after that.
    const double clock = g.InputTextState.CursorAnim;
    if (clock <= 0.0) return 0.8 - clock;
    const double phase = std::fmod(clock, 1.2);
    return phase <= 0.8 ? 0.8 - phase : 1.2 - phase;
}

void FramePacer::frameDrawn(uint64_t signature, bool another, bool placing) {
    const bool same = haveLast_ && signature == last_ && !placing;
    last_ = signature;
    haveLast_ = true;
    if (another) {
        settling_ = 0;
        settled_ = false;
    } else if (!same) {
        settled_ = ++settling_ > kMostSettlingFrames;
    } else {
        settling_ = 0;
        settled_ = true;
    }
}

}  // namespace tesk
