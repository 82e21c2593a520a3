/*
 * Dear ImGui widgets for the app: setting rows, cards, overlays, styled and icon buttons, popups,
 * tooltips and progress indicators. A setting row lays out the label, help icon and tag, then
 * hands the control's width to a callback, and choice, slider, stepper and toggle settings supply
 * that callback. Dear ImGui here cannot size a child window to its content. Cards and overlays are
 * therefore sized from the previous frame's measurement, kept in file-level maps and matched by
 * begin/end stacks, so every begin needs its end in the same frame. Hover delays share one timer,
 * and they ask for a later frame through requestFrameIn so that a delayed tooltip still appears
 * without new input.
 */
#include "app/Widgets.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <unordered_map>

#include "app/Icons.h"
#include "app/Theme.h"

namespace tesk::ui {

namespace {

// What beginCard hands to endCard through cardStack: the accent and kind for the side strip, plus
// the key its height is saved under.
struct CardFrame {
    ImVec4 accent;
    int kind = 0;
    std::string id;
    bool drawn = true;  // false: clipped away, its content was not laid out
};

// Last in, first out: endCard closes the most recently begun card, so nested cards must end in
// reverse order.
std::vector<CardFrame> cardStack;
// Keyed by the overlay id string. A new id starts at zero size, so its first frame places it as a
// 1×1 child at the anchor.
std::map<std::string, ImVec2> overlaySizes;
// Keyed by the decimal ImGui ID, so the same id string under different ID stacks keeps separate
// heights.
std::map<std::string, float> cardHeights;
std::vector<std::string> overlayStack;

// Unknown styles fall back to the 12-point regular font.
ImFont* styleFont(int style) {
    switch (style) {
        case ButtonStyle::Plain:
        case ButtonStyle::Danger:
            return fonts.regular13;
        case ButtonStyle::Accent:
            return fonts.semibold13;
        case ButtonStyle::Compact:
            return fonts.regular12;
        case ButtonStyle::Mini:
        case ButtonStyle::Link:
            return fonts.regular11;
        default:
            return fonts.regular12;
    }
}

// Every font goes through orDefault before the push, so a font that is not loaded does not reach
// PushFont as is.
void pushFont(ImFont* font) {
    ImGui::PushFont(orDefault(font));
}

// The size of what a child window holds, padding included (this Dear ImGui cannot size a child to its
// content, so cards and overlays are sized from the previous frame's measure).
ImVec2 measuredChildSize() {
    // CursorMaxPos is the far edge of everything laid out, measured from the window's origin,
    // which already includes the leading padding. Adding the trailing padding gives the full size.
    // Example: content ending 120 px below the top, with 10 px padding, gives a height of 130.
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const ImVec2 pad = window->WindowPadding;
    return ImVec2(window->DC.CursorMaxPos.x - window->Pos.x + pad.x,
                  window->DC.CursorMaxPos.y - window->Pos.y + pad.y);
}

// A choice's menu opens under its control as a combo box does (above it when there is no room below), kept
// inside the window the control is in when it fits there, rather than at the mouse pointer.
void placeMenuAt(const ImRect& control, ImGuiID menuId) {
    // The menu's auto-fit size comes from the frame before. So it is placed only once its window
    // exists and was active then; on the frame it opens, Dear ImGui places it.
    if (!ImGui::IsPopupOpen(menuId, ImGuiPopupFlags_None)) return;
    char name[32];
    // Builds the window name Dear ImGui gives a popup with this ID, so that FindWindowByName finds
    // the menu.
    ImFormatString(name, IM_ARRAYSIZE(name), "##Popup_%08x", menuId);
    ImGuiWindow* menu = ImGui::FindWindowByName(name);
    if (!menu || !menu->WasActive) return;
    const ImVec2 size = ImGui::CalcWindowNextAutoFitSize(menu);
    ImRect outer = ImGui::GetPopupAllowedExtentRect(menu);
    ImRect inside = ImGui::GetCurrentWindow()->RootWindow->Rect();
    inside.ClipWith(outer);
    // The menu stays inside the control's root window when it fits above or below there. Otherwise
    // it may use the whole allowed popup area.
    if (size.y <= std::max(inside.Max.y - control.Max.y, control.Min.y - inside.Min.y)) outer = inside;
    ImGui::SetNextWindowPos(ImGui::FindBestWindowPosForPopupEx(control.GetBL(), size,
                                                               &menu->AutoPosLastDirection, outer, control,
                                                               ImGuiPopupPositionPolicy_ComboBox));
}

}  // namespace

// Example at scale 1: 400 available gives min(220, 132) = 132. Only narrow rows get 55 %.
float settingControlWidth(float available) {
    return std::min(available * 0.55f, scaled(132));
}

// Rounds to the nearest step counted from min. Example: min 0.5, step 0.25, value 1.3 gives
// round(3.2) = 3, so 1.25. A step of zero or less leaves the value unchanged.
float snapSliderValue(float value, float min, float step) {
    if (step <= 0.0f) return value;
    return std::round((value - min) / step) * step + min;
}

// Lists only values whose help is non-empty. Example: min 1, max 5, step 2 asks about 1, 3 and 5.
// No callback, an inverted range or a step below 1 yields nothing.
std::vector<OptionHelp> stepperDescribedValues(int value, int min, int max, int step,
                                               const std::function<std::string(int)>& valueHelp) {
    std::vector<OptionHelp> out;
    if (!valueHelp || min > max || step < 1) return out;
    for (int v = min; v <= max; v += step) {
        std::string help = valueHelp(v);
        if (!help.empty()) out.push_back({std::to_string(v), help, v == value});
    }
    return out;
}

std::vector<OptionHelp> choiceDescribedOptions(int index, const std::vector<std::string>& options,
                                               const std::vector<std::string>& optionHelp) {
    std::vector<OptionHelp> out;
    // Walks only as far as the shorter list, so options without help text are left out.
    for (size_t i = 0; i < options.size() && i < optionHelp.size(); ++i)
        if (!optionHelp[i].empty()) out.push_back({options[i], optionHelp[i], int(i) == index});
    return out;
}

// A negative fraction means indeterminate: t cycles every 1.25 s, and a span 0.4 wide runs in from
// the left and out past the right. Example: t = 0.5 gives a = 0.7, so 0.3 to 0.7. Known fractions
// are clamped to [0, 1].
void progressSpan(float fraction, double seconds, float& start, float& end) {
    if (fraction < 0.0f) {
        const float t = float(std::fmod(seconds * 0.8, 1.0));
        const float a = 1.4f * t;
        start = std::max(a - 0.4f, 0.0f);
        end = std::min(a, 1.0f);
    } else {
        start = 0.0f;
        end = std::clamp(fraction, 0.0f, 1.0f);
    }
}

// GetColorU32 with an ImVec4 also multiplies by the style's Alpha, so the colour fades inside
// disabled blocks.
ImU32 withAlpha(const ImVec4& colour, float factor) {
    return ImGui::GetColorU32(ImVec4(colour.x, colour.y, colour.z, colour.w * factor));
}

namespace {

// Several requests in one frame collapse to the earliest.
double frameRequestAt = -1.0;  // ImGui time of the earliest frame asked for; negative for none

}  // namespace

// Negative delays count as now. Example: asking for 0.5 s and then 0.2 s keeps the 0.2 s request.
void requestFrameIn(double seconds) {
    const double at = ImGui::GetTime() + std::max(seconds, 0.0);
    if (frameRequestAt < 0.0 || at < frameRequestAt) frameRequestAt = at;
}

// Gives the seconds left until the requested frame (0 if that moment has passed), or −1 when
// nothing was asked. It clears the request, so each request is read only once.
double takeFrameRequest() {
    if (frameRequestAt < 0.0) return -1.0;
    const double in = std::max(frameRequestAt - ImGui::GetTime(), 0.0);
    frameRequestAt = -1.0;
    return in;
}

// A single timer is shared by every caller. Items without an ID use an ID made from the address of
// their window's cursor.
bool hoveredFor(float delay, int flags) {
    static ImGuiID hoveredId = 0;
    static double hoverStart = 0.0;
    const ImGuiID id =
        ImGui::GetItemID() ? ImGui::GetItemID() : ImGui::GetID(&ImGui::GetCurrentWindow()->DC.CursorPos);
    if (!ImGui::IsItemHovered(flags)) {
        // Only the item that owns the timer resets it, so another item's hover keeps its start
        // time.
        if (hoveredId == id) hoveredId = 0;
        return false;
    }
    if (hoveredId != id) {
        hoveredId = id;
        hoverStart = ImGui::GetTime();
    }
    const double hovered = ImGui::GetTime() - hoverStart;
    // Schedules a frame for the moment the delay runs out, so the result turns true even if the
    // mouse holds still.
    if (hovered < delay) requestFrameIn(delay - hovered);
    return hovered >= delay;
}

void tooltip(const char* text) {
    // Overlays and header rows draw with tight or zero padding, which a tooltip would otherwise inherit.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(scaled(8), scaled(6)));
    ImGui::SetTooltip("%s", text);
    ImGui::PopStyleVar();
}

void delayedTooltip(const char* text) {
    // AllowWhenDisabled lets disabled controls still show their tooltip. A null text shows
    // nothing.
    if (text && hoveredFor(kHoverDelayNormal, ImGuiHoveredFlags_AllowWhenDisabled)) tooltip(text);
}

void helpContent(const std::string& help, const std::vector<OptionHelp>& options) {
    // The wrap is wider when per-option help follows.
    ImGui::PushTextWrapPos(scaled(options.empty() ? 250.0f : 320.0f));
    pushFont(fonts.regular12);
    ImGui::TextUnformatted(help.c_str());
    ImGui::PopFont();
    if (!options.empty()) {
        ImGui::Separator();
        for (const OptionHelp& option : options) {
            const ImVec2 p = ImGui::GetCursorScreenPos();
            // The selected option gets a check in the 14-unit indent that every option name sits
            // in.
            if (option.selected)
                drawIcon(ImGui::GetWindowDrawList(), Icon::Check, ImVec2(p.x + scaled(5), p.y + scaled(8)),
                         scaled(9), ImGui::GetColorU32(colour::text));
            ImGui::Indent(scaled(14));
            pushFont(fonts.semibold12);
            ImGui::TextUnformatted(option.name.c_str());
            ImGui::PopFont();
            pushFont(fonts.regular12);
            ImGui::PushStyleColor(ImGuiCol_Text, colour::muted);
            ImGui::TextUnformatted(option.help.c_str());
            ImGui::PopStyleColor();
            ImGui::PopFont();
            ImGui::Unindent(scaled(14));
        }
    }
    ImGui::PopTextWrapPos();
}

// The label sits on the left, and the control gets a right-aligned column of width
// settingControlWidth, handed to the callback. controlUsed is how much of that column the control
// really draws (26 units for a toggle), so a tag can use the rest. Zero means the whole column.
void settingRow(const char* label, const std::string& help, const std::vector<OptionHelp>& options,
                const char* tag, const std::function<void(float)>& control, float controlUsed) {
    ImGui::PushID(label);
    const float x0 = ImGui::GetCursorPosX();
    const float avail = ImGui::GetContentRegionAvail().x;
    const float w = settingControlWidth(avail);
    pushFont(fonts.regular12);
    ImGui::AlignTextToFramePadding();
    ImGui::PushStyleColor(ImGuiCol_Text, colour::muted);
    ImGui::TextUnformatted(label);
    ImGui::PopStyleColor();
    ImGui::PopFont();
    if (!help.empty()) {
        ImGui::SameLine(0, scaled(4));
        const float s = scaled(12);
        const float fh = ImGui::GetFrameHeight();
        const ImVec2 line = ImGui::GetCursorPos();
        // Centres the 12-unit icon on the frame height.
        ImGui::SetCursorPosY(line.y + (fh - s) * 0.5f);
        hitArea("##help", ImVec2(s, s));
        const bool hovered = ImGui::IsItemHovered();
        const ImVec2 mn = ImGui::GetItemRectMin();
        drawIcon(ImGui::GetWindowDrawList(), Icon::Help, ImVec2(mn.x + s * 0.5f, mn.y + s * 0.5f), s,
                 withAlpha(colour::muted, hovered ? 1.0f : 0.8f));
        if (ImGui::IsItemClicked(ImGuiMouseButton_Left)) ImGui::OpenPopup("##helppop");
        // Hovering shows the help as a tooltip after the short delay; clicking pins it in a popup.
        // The tooltip is held back while the popup is open, so the two never show together.
        if (hoveredFor(kHoverDelayShort, 0) && !ImGui::IsPopupOpen("##helppop")) {
            ImGui::BeginTooltip();
            helpContent(help, options);
            ImGui::EndTooltip();
        }
        if (ImGui::BeginPopup("##helppop")) {
            helpContent(help, options);
            ImGui::EndPopup();
        }
        // The hit area was pushed down to centre it. This restores the line's top and reserves a
        // full frame height, so the row keeps the height of a frame.
        ImGui::SetCursorPos(line);
        ImGui::Dummy(ImVec2(s, fh));
    }
    bool tagBelow = false;
    if (tag) {
        ImGui::SameLine(0, scaled(6));
        pushFont(fonts.regular11);
        // Example at scale 1 with 400 available: the left edge of the toggle is x0 + 374, while a
        // full-width control starts at x0 + 268.
        const float controlLeft = x0 + avail - (controlUsed > 0.0f ? std::min(controlUsed, w) : w);
        // The tag drops below the control when it, plus a 6-unit gap, would run into the control's
        // left edge.
        tagBelow = ImGui::GetCursorPosX() + ImGui::CalcTextSize(tag).x + scaled(6) > controlLeft;
        if (!tagBelow) {
            ImGui::AlignTextToFramePadding();
            ImGui::TextColored(colour::muted, "%s", tag);
        }
        ImGui::PopFont();
    }
    ImGui::SameLine();
    // Lines the control up on the right edge of the row.
    ImGui::SetCursorPosX(x0 + avail - w);
    control(w);
    if (tagBelow) {
        ImGui::SetCursorPosX(x0);
        pushFont(fonts.regular11);
        // A wrap position of 0 wraps at the window's edge, so a long tag below the control breaks
        // over lines.
        ImGui::PushTextWrapPos(0.0f);
        ImGui::TextColored(colour::muted, "%s", tag);
        ImGui::PopTextWrapPos();
        ImGui::PopFont();
    }
    ImGui::PopID();
}

// Returns true whenever a row of the menu is picked, including the one already selected.
bool choiceSetting(const char* label, const std::string& help, int& index,
                   const std::vector<std::string>& options, const std::vector<std::string>& optionHelp) {
    bool changed = false;
    settingRow(label, help, choiceDescribedOptions(index, options, optionHelp), nullptr, [&](float w) {
        const float fh = ImGui::GetFrameHeight();
        if (hitArea("##choice", ImVec2(w, fh))) ImGui::OpenPopup("##menu");
        const bool hovered = ImGui::IsItemHovered();
        const ImVec2 mn = ImGui::GetItemRectMin(), mx = ImGui::GetItemRectMax();
        ImDrawList* dl = ImGui::GetWindowDrawList();
        dl->AddRectFilled(mn, mx, withAlpha(ImVec4(1, 1, 1, 1), hovered ? 0.13f : 0.09f), scaled(5));
        dl->AddRect(mn, mx, withAlpha(ImVec4(1, 1, 1, 1), 0.10f), scaled(5), 0, 1.0f);
        // An index outside the options shows an empty box.
        const char* current = index >= 0 && index < int(options.size()) ? options[size_t(index)].c_str() : "";
        // A text too long for the box ends in an ellipsis before the chevron; the whole of it is the tooltip.
        pushFont(fonts.regular12);
        const float fontSize = ImGui::GetFontSize();
        const ImVec2 textMin(mn.x + scaled(8), mn.y + (fh - fontSize) * 0.5f);
        // Leaves 20 units at the right for the chevron.
        const float textMax = mx.x - scaled(20);
        const ImVec2 textSize = ImGui::CalcTextSize(current);
        ImGui::PushStyleColor(ImGuiCol_Text, colour::text);
        ImGui::RenderTextEllipsis(dl, textMin, ImVec2(textMax, mx.y), textMax, textMax, current, nullptr,
                                  &textSize);
        ImGui::PopStyleColor();
        ImGui::PopFont();
        if (textMin.x + textSize.x > textMax && hoveredFor(kHoverDelayNormal, 0) &&
            !ImGui::IsPopupOpen("##menu"))
            tooltip(current);
        drawIcon(dl, Icon::ChevronDown, ImVec2(mx.x - scaled(10), (mn.y + mx.y) * 0.5f), scaled(7),
                 ImGui::GetColorU32(colour::muted));
        // Makes the menu at least as wide as the control, with no upper limit.
        ImGui::SetNextWindowSizeConstraints(ImVec2(w, 0), ImVec2(FLT_MAX, FLT_MAX));
        // Must come before BeginPopup, since SetNextWindowPos applies to the next window begun.
        placeMenuAt(ImRect(mn, mx), ImGui::GetID("##menu"));
        if (ImGui::BeginPopup("##menu")) {
            pushFont(fonts.regular12);
            for (size_t i = 0; i < options.size(); ++i) {
                const ImVec2 row = ImGui::GetCursorScreenPos();
                // The six spaces leave room for the check mark. The "##i" suffix keeps the IDs of
                // rows with the same text apart.
                const std::string text = "      " + options[i] + "##" + std::to_string(i);
                const bool selected = int(i) == index;
                // The selection is shown by the check icon, not by Selectable's highlight.
                if (ImGui::Selectable(text.c_str(), false)) {
                    index = int(i);
                    changed = true;
                }
                if (selected)
                    drawIcon(ImGui::GetWindowDrawList(), Icon::Check,
                             ImVec2(row.x + scaled(7), row.y + ImGui::GetFontSize() * 0.5f), scaled(9),
                             ImGui::GetColorU32(colour::text));
            }
            ImGui::PopFont();
            ImGui::EndPopup();
        }
    });
    return changed;
}

bool sliderSetting(const char* label, const std::string& help, const char* tag, float& value, float min,
                   float max, float step, const std::function<std::string(float)>& format) {
    bool changed = false;
    // The slider is 46 units narrower than the column, and its value text goes right-aligned into
    // the 40 units left.
    settingRow(label, help, {}, tag, [&](float w) {
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(scaled(4), scaled(1)));
        ImGui::PushStyleVar(ImGuiStyleVar_GrabMinSize, scaled(10));
        ImGui::SetNextItemWidth(w - scaled(40) - scaled(6));
        const float before = value;
        // An empty format hides the slider's own text. AlwaysClamp keeps typed-in values within
        // [min, max] before snapping.
        if (ImGui::SliderFloat("##s", &value, min, max, "", ImGuiSliderFlags_AlwaysClamp)) {
            value = snapSliderValue(value, min, step);
            // Reports a change only when snapping moved the stored value.
            changed = value != before;
        }
        ImGui::PopStyleVar(2);
        ImGui::SameLine(0, scaled(6));
        pushFont(fonts.regular11);
        const std::string text = format(value);
        const float tw = ImGui::CalcTextSize(text.c_str()).x;
        ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(scaled(40) - tw, 0.0f));
        ImGui::AlignTextToFramePadding();
        ImGui::TextColored(colour::muted, "%s", text.c_str());
        ImGui::PopFont();
    });
    return changed;
}

bool stepperSetting(const char* label, const std::string& help, int& value, int min, int max, int step,
                    const std::function<std::string(int)>& valueHelp) {
    bool changed = false;
    settingRow(label, help, stepperDescribedValues(value, min, max, step, valueHelp), nullptr, [&](float w) {
        const float columnX = ImGui::GetCursorPosX();
        const float fh = ImGui::GetFrameHeight();
        pushFont(fonts.regular12);
        ImGui::AlignTextToFramePadding();
        ImGui::TextColored(colour::text, "%d", value);
        ImGui::PopFont();
        ImGui::SameLine();
        // Puts the two square buttons at the right edge of the column, 2 units apart.
        ImGui::SetCursorPosX(columnX + w - 2 * fh - scaled(2));
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(scaled(2), 0));
        ImGui::BeginDisabled(!(value > min));
        if (ImGui::Button("-", ImVec2(fh, fh))) {
            // Clamped to the range. Example: value 9 with max 10 and step 3 becomes 10, which then
            // disables "+".
            value = std::max(min, value - step);
            changed = true;
        }
        ImGui::EndDisabled();
        ImGui::SameLine();
        ImGui::BeginDisabled(!(value < max));
        if (ImGui::Button("+", ImVec2(fh, fh))) {
            value = std::min(max, value + step);
            changed = true;
        }
        ImGui::EndDisabled();
        ImGui::PopStyleVar(2);
    });
    return changed;
}

bool toggleSetting(const char* label, const std::string& help, const char* tag, bool& value) {
    bool changed = false;
    // A 26 × 15 track whose knob, radius 6, rests at the right end when on.
    const auto control = [&](float w) {
        const float fh = ImGui::GetFrameHeight();
        ImGui::SetCursorPosX(ImGui::GetCursorPosX() + w - scaled(26));
        if (hitArea("##t", ImVec2(scaled(26), fh))) {
            value = !value;
            changed = true;
        }
        const ImVec2 mn = ImGui::GetItemRectMin();
        const float top = mn.y + (fh - scaled(15)) * 0.5f;
        ImDrawList* dl = ImGui::GetWindowDrawList();
        dl->AddRectFilled(ImVec2(mn.x, top), ImVec2(mn.x + scaled(26), top + scaled(15)),
                          value ? ImGui::GetColorU32(colour::accent) : withAlpha(ImVec4(1, 1, 1, 1), 0.2f),
                          scaled(7.5f));
        const float cx = value ? mn.x + scaled(26) - scaled(7.5f) : mn.x + scaled(7.5f);
        dl->AddCircleFilled(ImVec2(cx, top + scaled(7.5f)), scaled(6), IM_COL32_WHITE);
    };
    settingRow(label, help, {}, tag, control, scaled(26));
    return changed;
}

// Running cards get a 1.5 px border in their accent colour, failed ones a red border. The height
// is last frame's measurement, or 40 units before the first one. endCard must follow even when
// BeginChild returns false, because it calls EndChild and pops this function's five style pushes.
void beginCard(const char* id, const ImVec4& accent, int kind) {
    ImVec4 border(1, 1, 1, 0.07f);
    if (kind == CardKind::Running) border = ImVec4(accent.x, accent.y, accent.z, 0.7f);
    if (kind == CardKind::Failed) border = ImVec4(1.0f, 0.27f, 0.23f, 0.45f);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, colour::windowBackground);
    ImGui::PushStyleColor(ImGuiCol_Border, border);
    ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, kind == CardKind::Running ? 1.5f : 1.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, scaled(9));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(scaled(11), scaled(10)));
    const std::string key = std::to_string(ImGui::GetID(id));
    auto found = cardHeights.find(key);
    const float height = found != cardHeights.end() ? found->second : scaled(40);
    const bool drawn =
        ImGui::BeginChild(id, ImVec2(0, std::max(height, 1.0f)), true,
                          ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoScrollbar |
                              ImGuiWindowFlags_NoScrollWithMouse);
    cardStack.push_back({accent, kind, key, drawn});
}

void endCard() {
    if (cardStack.empty()) return;
    const CardFrame frame = cardStack.back();
    cardStack.pop_back();
    // A card scrolled out of view measures as its padding only; it keeps its last real height, or the
    // content it sits in would shrink and the scroll snap back.
    if (frame.drawn) cardHeights[frame.id] = measuredChildSize().y;
    // The strip is drawn at the child's own edge. So the clip is widened to the whole child, kept
    // within the parent's clip so it does not spill outside a scrolled parent.
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImRect clip(window->Rect());
    if (window->ParentWindow) clip.ClipWith(window->ParentWindow->ClipRect);
    dl->PushClipRect(clip.Min, clip.Max, false);
    const float factor = frame.kind == CardKind::Running ? 0.9f : 0.5f;
    dl->AddRectFilled(window->Pos, ImVec2(window->Pos.x + scaled(3), window->Pos.y + window->Size.y),
                      withAlpha(frame.accent, factor), scaled(9), ImDrawFlags_RoundCornersLeft);
    dl->PopClipRect();
    ImGui::EndChild();
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(2);
}

namespace {

// Frame padding of a button style, in units; the default style keeps Dear ImGui's own.
bool buttonPadding(int style, ImVec2& units) {
    switch (style) {
        case ButtonStyle::Plain:
        case ButtonStyle::Accent:
        case ButtonStyle::Danger:
            units = ImVec2(12, 5);
            return true;
        case ButtonStyle::Compact:
            units = ImVec2(9, 2);
            return true;
        case ButtonStyle::Mini:
            units = ImVec2(6, 1);
            return true;
        case ButtonStyle::Link:
            units = ImVec2(0, 0);
            return true;
        default:
            return false;
    }
}

// The six leading spaces make room inside the button for the icon that iconLabelButton draws over
// it.
std::string iconLabel(const char* label) {
    return std::string("      ") + label;
}

}  // namespace

// Predicts what styledButton will measure: text up to any "##", rounded up to whole pixels, plus
// the padding on both sides. The height is the font size plus twice the vertical padding.
ImVec2 styledButtonSize(const char* label, int style) {
    ImFont* font = orDefault(styleFont(style));
    ImVec2 units;
    const ImVec2 pad = buttonPadding(style, units) ? ImVec2(scaled(units.x), scaled(units.y))
                                                   : ImGui::GetStyle().FramePadding;
    const char* end = ImGui::FindRenderedTextEnd(label);
    const ImVec2 text = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, label, end);
    return ImVec2(IM_FLOOR(text.x + 0.99999f) + 2 * pad.x, font->FontSize + 2 * pad.y);
}

ImVec2 iconLabelButtonSize(const char* label, int style) {
    return styledButtonSize(iconLabel(label).c_str(), style);
}

bool styledButton(const char* label, int style, ImVec2 size) {
    pushFont(styleFont(style));
    // Counting the pushes lets the pops match exactly whichever case ran.
    int vars = 0, colours = 0;
    ImVec2 units;
    if (buttonPadding(style, units)) {
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(scaled(units.x), scaled(units.y)));
        ++vars;
    }
    auto colourSet = [&](ImGuiCol which, const ImVec4& value) {
        ImGui::PushStyleColor(which, value);
        ++colours;
    };
    switch (style) {
        case ButtonStyle::Accent:
            colourSet(ImGuiCol_Button, colour::accent);
            colourSet(ImGuiCol_ButtonHovered, colour::accentHover);
            colourSet(ImGuiCol_ButtonActive, colour::accentPressed);
            colourSet(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
            break;
        case ButtonStyle::Danger:
            colourSet(ImGuiCol_Text, colour::danger);
            break;
        case ButtonStyle::Link:
            colourSet(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
            colourSet(ImGuiCol_ButtonHovered, ImVec4(0, 0, 0, 0));
            colourSet(ImGuiCol_ButtonActive, ImVec4(0, 0, 0, 0));
            colourSet(ImGuiCol_Text, colour::accent);
            break;
        default:
            break;
    }
    const bool clicked = ImGui::Button(label, size);
    ImGui::PopStyleColor(colours);
    ImGui::PopStyleVar(vars);
    ImGui::PopFont();
    return clicked;
}

bool iconLabelButton(const char* label, int icon, int style) {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const bool clicked = styledButton(iconLabel(label).c_str(), style, ImVec2(0, 0));
    const ImVec2 mn = ImGui::GetItemRectMin(), mx = ImGui::GetItemRectMax();
    // At least 11 units: a compact button's 42 % of its height leaves an icon too small to read.
    const float s = std::max((mx.y - mn.y) * 0.42f, scaled(11));
    const ImVec4 tint = style == ButtonStyle::Accent ? ImVec4(1, 1, 1, 1) : colour::text;
    // ColorConvertFloat4ToU32 does not apply the style alpha, so it is multiplied in here to dim
    // the icon with a disabled button.
    const float alpha = ImGui::GetStyle().Alpha;
    // The icon starts 12 units in, which is the left padding of the Plain, Accent and Danger
    // styles.
    drawIcon(ImGui::GetWindowDrawList(), icon, ImVec2(p.x + scaled(12) + s * 0.5f, (mn.y + mx.y) * 0.5f), s,
             ImGui::ColorConvertFloat4ToU32(ImVec4(tint.x, tint.y, tint.z, tint.w * alpha)));
    return clicked;
}

bool anyPopupOpen() {
    return ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel);
}

namespace {
// The popup that was on top when rememberTopPopup last ran; 0 when none was.
ImGuiID topPopupId = 0;
}

// Level is the number of popups begun so far in this frame. Fewer open than begun means the stacks
// disagree, so the answer is false. An equal count means nothing is above. Otherwise only the
// popup right above matters: it counts when it is modal.
bool nothingModalAbove() {
    const ImGuiContext& g = *GImGui;
    const int level = g.BeginPopupStack.Size;
    if (g.OpenPopupStack.Size < level) return false;
    if (g.OpenPopupStack.Size == level) return true;
    const ImGuiWindow* above = g.OpenPopupStack[level].Window;
    return !above || !(above->Flags & ImGuiWindowFlags_Modal);
}

bool popupKeyPressed(int key) {
    // Dear ImGui's own navigation closes a menu on Escape before the window under it is drawn, so the window
    // cannot tell from the popups open now that the key was the menu's.
    const ImGuiWindow* window = ImGui::GetCurrentWindow()->RootWindow;
    // Compares against the remembered top popup rather than the stack as it is now, and ignores
    // key repeats.
    return window->PopupId != 0 && window->PopupId == topPopupId &&
           ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), false);
}

void rememberTopPopup() {
    const ImGuiContext& g = *GImGui;
    topPopupId = g.OpenPopupStack.empty() ? 0 : g.OpenPopupStack.back().PopupId;
}

namespace {

// Where a window of `size` at `pos` lies inside the work area: moved in as little as it takes, and put at the
// area's top-left corner along an axis where it is larger than the area.
ImVec2 keptInside(ImVec2 pos, ImVec2 size, ImVec2 workPos, ImVec2 workSize) {
    // Example: pos 900, size 200, area 0 to 1000 gives 800. Size 1200 gives max(0, −200) = 0, the
    // area's start.
    const auto axis = [](float p, float s, float from, float length) {
        return std::max(from, std::min(p, from + length - s));
    };
    return ImVec2(axis(pos.x, size.x, workPos.x, workSize.x), axis(pos.y, size.y, workPos.y, workSize.y));
}

}  // namespace

int placeCentredPopup(const char* id) {
    // Placed again over three frames: after a text-size change the content is measured in the new fonts
    // only a frame later.
    struct Placement {
        float scale = 0.0f;
        ImVec2 work;
        int framesLeft = 0;
    };
    static std::unordered_map<std::string, Placement> placements;
    // Kept for each popup id across frames. A new entry holds scale 0, so its first shown frame
    // also starts a centring unless interfaceScale is 0.
    Placement& placed = placements[id];
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    const bool shown = ImGui::IsPopupOpen(id);
    if (shown && (placed.scale != interfaceScale || placed.work.x != vp->WorkSize.x ||
                  placed.work.y != vp->WorkSize.y)) {
        placed.scale = interfaceScale;
        placed.work = vp->WorkSize;
        placed.framesLeft = 3;
    }
    if (shown && placed.framesLeft > 0) {
        --placed.framesLeft;
        ImGui::SetNextWindowPos(vp->GetWorkCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
        // During the centring frames the popup is forced to the work area's centre; callers get
        // ImGuiCond_Always back.
        return ImGuiCond_Always;
    }
    // Only a window already shown and placed is moved in: a centring still pending would be cancelled.
    const ImGuiWindow* window = ImGui::FindWindowByName(id);
    // FLT_MAX in SetWindowPosVal means no position is pending. A HiddenFramesCannotSkipItems of 0
    // means the window is past its hidden auto-fit frames, so its Pos and Size are real.
    if (shown && window && window->WasActive && window->SetWindowPosVal.x == FLT_MAX &&
        window->HiddenFramesCannotSkipItems == 0) {
        const ImVec2 inside = keptInside(window->Pos, window->Size, vp->WorkPos, vp->WorkSize);
        if (inside.x != window->Pos.x || inside.y != window->Pos.y) {
            ImGui::SetNextWindowPos(inside, ImGuiCond_Always);
            return ImGuiCond_Appearing;
        }
    }
    // Otherwise it is centred only on the frame it appears.
    ImGui::SetNextWindowPos(vp->GetWorkCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
    return ImGuiCond_Appearing;
}

void messageModal(const char* title, std::string& text) {
    // The text itself is the state: a non-empty text opens the modal, unless a modal is already
    // above this level, in which case it waits. Clearing the text closes it.
    if (!text.empty() && !ImGui::IsPopupOpen(title) && nothingModalAbove()) ImGui::OpenPopup(title);
    placeCentredPopup(title);
    ImGui::SetNextWindowSizeConstraints(ImVec2(scaled(360), 0), ImVec2(scaled(520), FLT_MAX));
    // The width is kept between 360 and 520 units while the height follows the text.
    if (!ImGui::BeginPopupModal(title, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
    paragraph(text.c_str());
    ImGui::Spacing();
    if (styledButton("OK", ButtonStyle::Accent, ImVec2(scaled(90), 0)) || popupKeyPressed(ImGuiKey_Enter)) {
        text.clear();
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

// Each side is raised to at least 1, because InvisibleButton does not accept a zero size.
bool hitArea(const char* id, ImVec2 size, int flags) {
    return ImGui::InvisibleButton(id, ImVec2(std::max(size.x, 1.0f), std::max(size.y, 1.0f)), flags);
}

bool iconButton(const char* id, int icon, float iconSize, const ImVec4& colour, const char* tooltip) {
    const float pad = scaled(3);
    // A square hit area with 3 units of padding round the icon, lit up faintly on hover.
    const float side = iconSize + 2 * pad;
    const bool clicked = hitArea(id, ImVec2(side, side));
    const bool hovered = ImGui::IsItemHovered();
    const ImVec2 mn = ImGui::GetItemRectMin();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    if (hovered)
        dl->AddRectFilled(mn, ImVec2(mn.x + side, mn.y + side), withAlpha(ImVec4(1, 1, 1, 1), 0.08f),
                          scaled(5));
    drawIcon(dl, icon, ImVec2(mn.x + side * 0.5f, mn.y + side * 0.5f), iconSize,
             withAlpha(colour, hovered ? 1.0f : 0.9f));
    if (tooltip && hoveredFor(kHoverDelayNormal, 0)) ui::tooltip(tooltip);
    return clicked;
}

void iconItem(int icon, float size, const ImVec4& colour) {
    // Reserves at least one line of height, so a small icon stays centred on the text line.
    const float height = std::max(ImGui::GetFontSize(), size);
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(size, height));
    drawIcon(ImGui::GetWindowDrawList(), icon, ImVec2(p.x + size * 0.5f, p.y + height * 0.5f), size,
             withAlpha(colour, 1.0f));
}

// A right or bottom alignment subtracts last frame's measured size from the anchor, so the overlay
// grows away from it. A pill's 100-unit rounding makes fully round ends.
void beginOverlay(const char* id, ImVec2 anchor, bool alignRight, bool alignBottom, bool pill) {
    ImVec2& size = overlaySizes[id];
    ImVec2 topLeft = anchor;
    if (alignRight) topLeft.x -= size.x;
    if (alignBottom) topLeft.y -= size.y;
    ImGui::SetCursorScreenPos(topLeft);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0.68f));
    ImGui::PushStyleColor(ImGuiCol_Border, ImVec4(1, 1, 1, 0.14f));
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, pill ? scaled(100) : scaled(8));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding,
                        pill ? ImVec2(scaled(3), scaled(3)) : ImVec2(scaled(8), scaled(7)));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(scaled(6), scaled(3)));
    const ImVec2 childSize(std::max(size.x, 1.0f), std::max(size.y, 1.0f));
    ImGui::BeginChild(id, childSize, true,
                      ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoScrollbar |
                          ImGuiWindowFlags_NoScrollWithMouse);
    overlayStack.push_back(id);
}

void endOverlay() {
    if (overlayStack.empty()) return;
    // The measurement is stored under the id on top of the stack, so overlays must end in reverse
    // order of beginning.
    overlaySizes[overlayStack.back()] = measuredChildSize();
    overlayStack.pop_back();
    ImGui::EndChild();
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(2);
}

// Takes the full width that is left. A negative fraction animates through progressSpan; an empty
// span draws only the track.
void progressBar(float fraction, float height) {
    const float h = scaled(height);
    const float w = ImGui::GetContentRegionAvail().x;
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(w, h));
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(p, ImVec2(p.x + w, p.y + h), withAlpha(ImVec4(1, 1, 1, 1), 0.10f), h * 0.5f);
    float start = 0, end = 0;
    progressSpan(fraction, ImGui::GetTime(), start, end);
    if (end > start)
        dl->AddRectFilled(ImVec2(p.x + start * w, p.y), ImVec2(p.x + end * w, p.y + h),
                          withAlpha(colour::accent, 1.0f), h * 0.5f);
}

// Running, done and failed badges are filled solid. Done and failed show an icon, and every other
// kind shows the number.
void stageBadge(int number, int kind, const ImVec4& accent) {
    const float d = scaled(21);
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(d, d));
    const ImVec2 c(p.x + d * 0.5f, p.y + d * 0.5f);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImVec4 fill(accent.x, accent.y, accent.z, 0.16f);
    if (kind == CardKind::Running) fill = accent;
    if (kind == CardKind::Done) fill = colour::success;
    if (kind == CardKind::Failed) fill = colour::danger;
    dl->AddCircleFilled(c, d * 0.5f, withAlpha(fill, 1.0f), 32);
    if (kind == CardKind::Done) {
        drawIcon(dl, Icon::Check, c, scaled(10), IM_COL32_WHITE);
    } else if (kind == CardKind::Failed) {
        drawIcon(dl, Icon::Close, c, scaled(8), IM_COL32_WHITE);
    } else {
        // Falls back to the current font when the semibold one is not loaded.
        ImFont* font = fonts.semibold12 ? fonts.semibold12 : ImGui::GetFont();
        char text[16];
        snprintf(text, sizeof text, "%d", number);
        const ImVec2 ts = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, text);
        dl->AddText(font, font->FontSize, ImVec2(c.x - ts.x * 0.5f, c.y - ts.y * 0.5f),
                    kind == CardKind::Running ? IM_COL32_WHITE : withAlpha(accent, 1.0f), text);
    }
}

// Eight spokes spin at 6 radians per second, their alpha rising from 0.25 to 1 around the circle.
// The line width is at least 1 px.
void spinner(float radius, const ImVec4& colour) {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(2 * radius, 2 * radius));
    const ImVec2 c(p.x + radius, p.y + radius);
    const float t = float(ImGui::GetTime());
    ImDrawList* dl = ImGui::GetWindowDrawList();
    for (int i = 0; i < 8; ++i) {
        const float a = i * 3.14159265f / 4.0f + 6.0f * t;
        const ImVec2 d(std::cos(a), std::sin(a));
        dl->AddLine(ImVec2(c.x + d.x * 0.45f * radius, c.y + d.y * 0.45f * radius),
                    ImVec2(c.x + d.x * radius, c.y + d.y * radius),
                    withAlpha(colour, 0.25f + 0.75f * i / 7.0f), std::max(0.22f * radius, 1.0f));
    }
}

void sectionLabel(const char* text, const ImVec4& colour) {
    pushFont(fonts.semibold10);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(scaled(8), scaled(4)));
    ImGui::TextColored(colour, "%s", text);
    ImGui::PopStyleVar();
    ImGui::PopFont();
}

void note(const std::string& text, const ImVec4& colour, bool warning) {
    // A warning puts an icon before the text, which then wraps at the window edge.
    pushFont(fonts.regular11);
    if (warning) {
        const float s = scaled(10);
        const float h = std::max(ImGui::GetFontSize(), s);
        const ImVec2 p = ImGui::GetCursorScreenPos();
        ImGui::Dummy(ImVec2(s, h));
        drawIcon(ImGui::GetWindowDrawList(), Icon::Warning, ImVec2(p.x + s * 0.5f, p.y + h * 0.5f), s,
                 withAlpha(colour, 1.0f));
        ImGui::SameLine(0, scaled(4));
    }
    ImGui::PushTextWrapPos(0.0f);
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    ImGui::TextUnformatted(text.c_str());
    ImGui::PopStyleColor();
    ImGui::PopTextWrapPos();
    ImGui::PopFont();
}

void paragraph(const char* text) {
    pushFont(fonts.regular12);
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(text);
    ImGui::PopTextWrapPos();
    ImGui::PopFont();
}

}  // namespace tesk::ui
