#pragma once
// The widget library every panel and window of the desktop application draws with: setting rows with help
// markers, cards, buttons, overlays, progress bars, badges, spinners, labels and notes.
#include <imgui.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tesk::ui {

struct OptionHelp {
    std::string name;
    std::string help;
    bool selected = false;
};

struct CardKind {
    enum : int { Plain = 0, Running = 1, Done = 2, Failed = 3 };
};

struct ButtonStyle {
    enum : int { Plain = 0, Accent = 1, Danger = 2, Compact = 3, Mini = 4, Link = 5 };
};

// Width of the control column of a setting row in a panel `available` pixels wide.
float settingControlWidth(float available);
// The value a slider stores: snapped to the step (none for step 0), rounding half away from zero.
float snapSliderValue(float value, float min, float step);
// The values a stepper describes in its help: those with a non-empty valueHelp text.
std::vector<OptionHelp> stepperDescribedValues(int value, int min, int max, int step,
                                               const std::function<std::string(int)>& valueHelp);
// The options a choice describes in its help: those with a non-empty help text.
std::vector<OptionHelp> choiceDescribedOptions(int index, const std::vector<std::string>& options,
                                               const std::vector<std::string>& optionHelp);
// Fill span of a progress bar as fractions of its width (start, end); `seconds` drives the sweep.
void progressSpan(float fraction, double seconds, float& start, float& end);

bool choiceSetting(const char* label, const std::string& help, int& index,
                   const std::vector<std::string>& options, const std::vector<std::string>& optionHelp);
bool sliderSetting(const char* label, const std::string& help, const char* tag, float& value, float min,
                   float max, float step, const std::function<std::string(float)>& format);
bool stepperSetting(const char* label, const std::string& help, int& value, int min, int max, int step,
                    const std::function<std::string(int)>& valueHelp);
bool toggleSetting(const char* label, const std::string& help, const char* tag, bool& value);
// `controlUsed`: how much of the control column, from its right edge, the control draws in (0: all of it).
// A tag that does not fit between the label and the control goes on a line of its own under the row.
void settingRow(const char* label, const std::string& help, const std::vector<OptionHelp>& options,
                const char* tag, const std::function<void(float)>& control, float controlUsed = 0.0f);
void helpContent(const std::string& help, const std::vector<OptionHelp>& options);

void beginCard(const char* id, const ImVec4& accent, int kind);
void endCard();
// An invisible button of at least one pixel each way: a layout squeezed to nothing must not hand Dear ImGui
// a zero or negative size (it asserts on one).
bool hitArea(const char* id, ImVec2 size, int flags = 0);
bool styledButton(const char* label, int style, ImVec2 size = ImVec2(0, 0));
// The size styledButton and iconLabelButton give a label of `style`, for placing them before drawing.
ImVec2 styledButtonSize(const char* label, int style);
ImVec2 iconLabelButtonSize(const char* label, int style);
bool iconLabelButton(const char* label, int icon, int style);
bool iconButton(const char* id, int icon, float iconSize, const ImVec4& colour, const char* tooltip);
void iconItem(int icon, float size, const ImVec4& colour);
void beginOverlay(const char* id, ImVec2 anchor, bool alignRight, bool alignBottom, bool pill);
void endOverlay();
void progressBar(float fraction, float height);
void stageBadge(int number, int kind, const ImVec4& accent);
void spinner(float radius, const ImVec4& colour);
void sectionLabel(const char* text, const ImVec4& colour);
void note(const std::string& text, const ImVec4& colour, bool warning);
// Body text of a window, wrapped at its right edge.
void paragraph(const char* text);
ImU32 withAlpha(const ImVec4& colour, float factor);

inline constexpr float kHoverDelayShort = 0.15f;
inline constexpr float kHoverDelayNormal = 0.40f;
// The last item has been hovered for `delay` seconds (flags as for ImGui::IsItemHovered). Until then it asks
// for a frame at the moment the delay runs out.
bool hoveredFor(float delay, int flags);
// Asks for a frame `seconds` from now although nothing else may happen meanwhile (the main loop waits for
// events when nothing moves).
void requestFrameIn(double seconds);
// The earliest frame asked for since the last call, in seconds from now (0 when due); negative for none.
double takeFrameRequest();
// Some popup (a modal window or a menu) is open anywhere.
bool anyPopupOpen();
// No modal window is open above the popup level being drawn (a menu may be, and gives way): a popup opened
// now goes on top. False inside a window that has just been closed.
bool nothingModalAbove();
// `key` (an ImGuiKey) was pressed for the popup window being drawn: that window was the top-most popup when
// the last frame ended, so a menu or a message lying over it keeps its own Escape and Enter.
bool popupKeyPressed(int key);
// Notes the top-most popup as a frame ends, for popupKeyPressed.
void rememberTopPopup();
// Places the popup `id` begun next: centred on the main viewport's work area when it appears, centred again
// over a few frames whenever the work area or the interface scale has changed while it is open, and otherwise
// moved back inside the work area when it was dragged or grew partly out of it. Returns the condition for
// the caller's own SetNextWindowSize: ImGuiCond_Always while the popup is being placed again, else
// ImGuiCond_Appearing.
int placeCentredPopup(const char* id);
// A message in a modal window titled `title` while `text` is not empty; "OK" or Enter clears the text.
// Called at the top level and inside every modal window before it ends, it opens above the top-most one.
void messageModal(const char* title, std::string& text);

// A tooltip with the theme's padding, now.
void tooltip(const char* text);
// Tooltip after the normal hover delay, shown also over a disabled item.
void delayedTooltip(const char* text);

}  // namespace tesk::ui
