#pragma once
// Vector icons drawn on a Dear ImGui draw list, sharp at every interface scale.
#include <imgui.h>

namespace tesk::ui {

struct Icon {
    enum : int {
        Play = 0,
        Pause,
        Stop,
        Home,
        Help,
        Gear,
        ChevronRight,
        ChevronDown,
        ChevronUp,
        Document,
        OpenExternal,
        Info,
        Close,
        Check,
        Folder,
        AddMedia,
        Points,
        Layers,
        Terminal,
        Cube,
        Tray,
        Warning,
        Image,
        Film,
        Globe,
        FrameStrip,
        Sparkles,
        Count
    };
};

// Stroke thickness of an icon of `size` pixels.
inline float iconStroke(float size) {
    return size * 0.09f > 1.0f ? size * 0.09f : 1.0f;
}

// Draws `icon` centred on `centre`, `size` pixels across; an unknown icon draws nothing.
void drawIcon(ImDrawList* drawList, int icon, ImVec2 centre, float size, ImU32 colour);

}  // namespace tesk::ui
