/*
 * Draws the console pane: a header with a hide button, a Follow checkbox and a Clear link, then a
 * scrolling child listing log entries with a time stamp and a colour set by level. Wrapped text
 * heights are cached by entry sequence number and rebuilt when the wrap width changes or the cache
 * outgrows the log. Only rows inside the visible window are drawn, but every row advances the
 * layout so the scroll range covers the whole log. With Follow on, the view is pinned to the
 * bottom when a newer entry arrives or the layout changes.
 */
#include <array>
#include <ctime>

#include "app/App.h"
#include "app/Icons.h"
#include "app/Theme.h"
#include "app/Widgets.h"

namespace tesk {

using ui::scaled;

void App::consolePanel() {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const ImVec2 s = ImGui::GetContentRegionAvail();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(p, ImVec2(p.x + s.x, p.y + s.y), ImGui::GetColorU32(ui::colour::windowBackground));
    const float cy = p.y + scaled(13);
    // The hide button's square is the 9-unit icon plus 3 units of padding on each side, 15 units
    // in all, centred on the header line at cy.
    const float box = scaled(9) + 2 * scaled(3);
    ImGui::SetCursorScreenPos(ImVec2(p.x + scaled(10), cy - box / 2));
    if (ui::iconButton("##hideconsole", ui::Icon::ChevronDown, scaled(9), ui::colour::muted,
                       "Hide the console"))
        consoleVisible = false;
    ImFont* label = ui::orDefault(ui::fonts.semibold10);
    dl->AddText(label, label->FontSize, ImVec2(p.x + scaled(10) + box + scaled(6), cy - label->FontSize / 2),
                ImGui::GetColorU32(ui::colour::muted), "CONSOLE");

    ImGui::PushFont(ui::orDefault(ui::fonts.regular11));
    const float clearWidth = ImGui::CalcTextSize("Clear").x;
    // Clear is right-aligned 16 units from the edge. Follow sits 16 units to its left, and its
    // width is the square box (one frame height) plus inner spacing plus its label.
    const float clearLeft = p.x + s.x - scaled(16) - clearWidth;
    ImGui::SetCursorScreenPos(ImVec2(clearLeft, cy - ImGui::GetFontSize() / 2));
    if (ui::styledButton("Clear", ui::ButtonStyle::Link)) log.clear();
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(scaled(2), scaled(2)));
    const float fh = ImGui::GetFrameHeight();
    const float followWidth = fh + ImGui::GetStyle().ItemInnerSpacing.x + ImGui::CalcTextSize("Follow").x;
    ImGui::SetCursorScreenPos(ImVec2(clearLeft - scaled(16) - followWidth, cy - fh / 2));
    ImGui::Checkbox("Follow", &consoleFollow);
    ImGui::PopStyleVar();
    ImGui::PopFont();

    dl->AddLine(ImVec2(p.x, p.y + scaled(26)), ImVec2(p.x + s.x, p.y + scaled(26)), 0x14ffffff);
    ImGui::SetCursorScreenPos(ImVec2(p.x, p.y + scaled(27)));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(scaled(12), scaled(6)));
    // The height is clamped to at least 1 so that a pane shorter than the 27-unit header still
    // gives the child a positive size.
    ImGui::BeginChild("##lines", ImVec2(s.x, std::max(s.y - scaled(27), 1.0f)), false,
                      ImGuiWindowFlags_AlwaysUseWindowPadding);
    const std::vector<LogEntry> entries = log.entries();
    ImFont* stampFont = ui::orDefault(ui::fonts.mono10);
    ImFont* textFont = ui::orDefault(ui::fonts.mono11);
    // The stamp column is as wide as a formatted "00:00:00" in the stamp font, plus an 8-unit gap.
    const float column = stampFont->CalcTextSizeA(stampFont->FontSize, FLT_MAX, 0, "00:00:00").x + scaled(8);
    const float wrapWidth = std::max(ImGui::GetContentRegionAvail().x - column, 80.0f);
    // A width change of more than half a pixel makes every cached height stale. The size test
    // drops heights kept for entries that have left the log, once they exceed twice the live count
    // plus 64.
    if (std::fabs(wrapWidth - consoleCacheWidth) > 0.5f ||
        consoleHeightCache.size() > 2 * entries.size() + 64) {
        consoleHeightCache.clear();
        consoleCacheWidth = wrapWidth;
    }
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    float y = origin.y;
    const float x = origin.x;
    const float windowTop = ImGui::GetWindowPos().y;
    const float windowBottom = windowTop + ImGui::GetWindowHeight();
    ImDrawList* ldl = ImGui::GetWindowDrawList();
    for (const LogEntry& entry : entries) {
        auto cached = consoleHeightCache.find(entry.sequence);
        float h;
        if (cached != consoleHeightCache.end()) {
            h = cached->second;
        } else {
            h = textFont->CalcTextSizeA(textFont->FontSize, FLT_MAX, wrapWidth, entry.text.c_str()).y;
            consoleHeightCache[entry.sequence] = h;
        }
        // Each row is at least one line tall, even when the measured text height is smaller.
        const float rowHeight = std::max(textFont->FontSize, h);
        // Compares screen coordinates; rows entirely above or below the child window are measured
        // but not drawn.
        if (y + rowHeight >= windowTop && y <= windowBottom) {
            char stamp[16] = "";
            const std::time_t t = std::time_t(entry.wallTime);
            std::tm local{};
            // localtime_r is the POSIX thread-safe form and fills the local copy.
            localtime_r(&t, &local);
            std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
            // The stamp is moved down by the difference in font sizes, roughly lining it up with
            // the larger message text.
            ldl->AddText(stampFont, stampFont->FontSize,
                         ImVec2(x, y + (textFont->FontSize - stampFont->FontSize)),
                         ImGui::GetColorU32(ui::colour::muted), stamp);
            // Levels 2 and above are drawn in the danger colour, 1 in the warning colour, and
            // anything lower as plain text.
            const ImVec4 colour = entry.level >= 2   ? ui::colour::danger
                                  : entry.level == 1 ? ui::colour::warning
                                                     : ui::colour::text;
            ldl->AddText(textFont, textFont->FontSize, ImVec2(x + column, y), ImGui::GetColorU32(colour),
                         entry.text.c_str(), nullptr, wrapWidth);
        }
        // One pixel separates consecutive rows.
        y += rowHeight + 1;
    }
    // The dummy at the final y extends the child's content to the full height of all rows, which
    // sets the scroll range.
    ImGui::SetCursorScreenPos(ImVec2(x, y));
    ImGui::Dummy(ImVec2(0, 0));
    const uint64_t newest = entries.empty() ? 0 : entries.back().sequence;
    // Following holds the newest line in view also when the lines re-wrap or the pane changes height.
    const std::array<float, 3> layout = {wrapWidth, textFont->FontSize, ImGui::GetWindowHeight()};
    if (consoleFollow && (newest != consoleSeenCount || layout != consoleFollowLayout))
        ImGui::SetScrollHereY(1.0f);
    // Updated whether or not Follow is on, so switching Follow on only scrolls at the next new
    // entry or layout change.
    consoleSeenCount = newest;
    consoleFollowLayout = layout;
    ImGui::EndChild();
    ImGui::PopStyleVar();
}

}  // namespace tesk
