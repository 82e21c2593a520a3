/*
 * Draws the launch screen in one immediate-mode pass: a dimmed, cover-fit background image, a
 * shadowed logo, a centred heading and subtitle, a row of four action cards, and a drop hint with
 * a help button. Arrow keys, Enter, Space and mouse clicks all write one activate index. The
 * chosen action runs only after everything is drawn, so a frame starts at most one action.
 * selectedCard persists in App between frames and marks the keyboard-highlighted card.
 */
#include <algorithm>
#include <cmath>

#include "app/App.h"
#include "app/Icons.h"
#include "app/ImGuiVulkanBridge.h"
#include "app/Theme.h"
#include "app/Widgets.h"

namespace tesk {

using ui::scaled;

namespace {

// One start-screen action: an icon id passed to ui::drawIcon, a title and a description that
// wraps. The array position is the action number the switch in startScreen dispatches on.
struct Card {
    int icon;
    const char* title;
    const char* description;
};

const Card kCards[4] = {
    {ui::Icon::AddMedia, "New from Media",
     "Images, or videos — ordinary and 360°, mixed if you like. Runs the whole pipeline."},
    {ui::Icon::Folder, "Open Existing Project",
     "Reopen a Corvantis project folder and pick up where it left off."},
    {ui::Icon::Points, "Import COLMAP Data",
     "A sparse reconstruction with its images. Skips straight to training."},
    {ui::Icon::Layers, "Batch",
     "Queue several captures, or folders of COLMAP data. Each becomes its own project and runs unattended."},
};

// Centres one line within the whole current window, not the content region, using the width
// measured in the pushed font. The font and colour are popped in reverse order of pushing.
void centredText(ImFont* font, const char* text, ImU32 colour) {
    ImGui::PushFont(ui::orDefault(font));
    const float width = ImGui::CalcTextSize(text).x;
    ImGui::SetCursorPosX((ImGui::GetWindowWidth() - width) * 0.5f);
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    ImGui::TextUnformatted(text);
    ImGui::PopStyleColor();
    ImGui::PopFont();
}

}  // namespace

void App::startScreen() {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const ImVec2 A = ImGui::GetContentRegionAvail();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(p, ImVec2(p.x + A.x, p.y + A.y), ImGui::GetColorU32(ui::colour::windowBackground));
    // The image is skipped until it is loaded and while the area is empty. This also keeps A.y
    // from being a zero divisor below.
    if (!background.empty() && A.x > 0 && A.y > 0) {
        // This is a cover fit: the image is cropped in UV space to the area's aspect. Example: a
        // 2000×1000 image (a = 2) in a 1000×1000 area (b = 1) takes the a > b branch, giving uv0.x
        // = 0.25 and uv1.x = 0.75, so the middle half fills the square. max(height, 1) avoids
        // dividing by zero.
        const float a = float(background.width) / float(std::max(background.height, 1));
        const float b = A.x / A.y;
        ImVec2 uv0(0, 0), uv1(1, 1);
        if (a > b) {
            uv0.x = 0.5f - (b / a) / 2;
            uv1.x = 0.5f + (b / a) / 2;
        } else {
            uv0.y = 0.5f - (a / b) / 2;
            uv1.y = 0.5f + (a / b) / 2;
        }
        ui::drawBackendImage(dl, background.textureId, p, ImVec2(p.x + A.x, p.y + A.y), uv0, uv1);
        const float mid = p.y + A.y * 0.5f;
        dl->AddRectFilledMultiColor(p, ImVec2(p.x + A.x, mid), IM_COL32(0, 0, 0, 122), IM_COL32(0, 0, 0, 122),
                                    IM_COL32(0, 0, 0, 66), IM_COL32(0, 0, 0, 66));
        dl->AddRectFilledMultiColor(ImVec2(p.x, mid), ImVec2(p.x + A.x, p.y + A.y), IM_COL32(0, 0, 0, 66),
                                    IM_COL32(0, 0, 0, 66), IM_COL32(0, 0, 0, 143), IM_COL32(0, 0, 0, 143));
        const ImVec2 centre(p.x + A.x * 0.5f, mid);
        // Twelve concentric circles are drawn largest first. Each adds a little alpha, from about
        // 2 at i = 12 up to 10 at i = 1 via (1 − i/13)·9 + 2, so the darkening builds up toward
        // the centre in soft steps.
        for (int i = 12; i >= 1; --i)
            dl->AddCircleFilled(centre, scaled(620.0f * i / 12.0f),
                                IM_COL32(0, 0, 0, int((1.0f - i / 13.0f) * 9.0f + 2.0f)), 64);
    }

    const float gap = scaled(12);
    // R is the card row width: at most 940 scaled units, and at least 30 units short of each edge.
    // C splits R into four cards and three gaps. Example at scale 1 in a wide window: (940 − 36) /
    // 4 = 226.
    const float R = std::min(scaled(940), A.x - scaled(60));
    const float C = (R - 3 * gap) / 4;
    const float cardHeight = scaled(130);
    const float logoSize = scaled(84);
    const float top = p.y + std::max((A.y - scaled(346)) / 2, scaled(30));
    const float logoLeft = p.x + (A.x - logoSize) / 2;
    // Six stacked rounded rectangles are drawn largest first, each at alpha 12. Where they overlap
    // the shadow darkens, and the extra downward offset drops it below the logo.
    for (int k = 6; k >= 1; --k) {
        const float d = scaled(3.0f * k);
        dl->AddRectFilled(ImVec2(logoLeft - d, top - d + scaled(12)),
                          ImVec2(logoLeft + logoSize + d, top + logoSize + d + scaled(6)),
                          IM_COL32(0, 0, 0, 12), scaled(20) + d);
    }
    if (!appMark.empty())
        ui::drawBackendImage(dl, appMark.textureId, ImVec2(logoLeft, top),
                             ImVec2(logoLeft + logoSize, top + logoSize));

    ImGui::SetCursorScreenPos(ImVec2(p.x, top + logoSize + scaled(10)));
    centredText(ui::fonts.regular22, "Create a Gaussian Splat", IM_COL32_WHITE);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + scaled(2));
    centredText(ui::fonts.regular13, "Start from media, reopen a project, or bring your own reconstruction.",
                IM_COL32(255, 255, 255, 191));
    const float cardsTop = ImGui::GetCursorScreenPos().y + scaled(24);

    int activate = -1;
    // A key that a popup or a window drawn above takes is not also a card's (the main window has no keyboard
    // navigation of its own on this screen, so the arrows move only the card highlight).
    if (!ui::anyPopupOpen()) {
        // No key repeat: across four cards it only overshoots, worst on a slow frame.
        if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_LeftArrow), false))
            selectedCard = std::max(selectedCard - 1, 0);
        if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_RightArrow), false))
            selectedCard = std::min(selectedCard + 1, 3);
        // Enter and Space act on the highlighted card. A click in the loop below writes activate
        // later, so it overrides the key.
        if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
            ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Space), false))
            activate = selectedCard;
    }

    const ImVec4 accent = ui::colour::accent;
    for (int i = 0; i < 4; ++i) {
        const ImVec2 mn(p.x + (A.x - R) / 2 + i * (C + gap), cardsTop);
        const ImVec2 mx(mn.x + C, mn.y + cardHeight);
        ImGui::SetCursorScreenPos(mn);
        // PushID gives each card's "##card" hit area its own ID; without it all four would share
        // one.
        ImGui::PushID(i);
        if (ui::hitArea("##card", ImVec2(C, cardHeight))) activate = i;
        const bool hovered = ImGui::IsItemHovered();
        if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        ImGui::PopID();
        const bool lit = hovered || i == selectedCard;
        dl->AddRectFilled(mn, mx, IM_COL32(0, 0, 0, lit ? 87 : 128), scaled(10));
        if (i == 0)
            dl->AddRect(mn, mx, ImGui::GetColorU32(ImVec4(accent.x, accent.y, accent.z, 0.55f)), scaled(10),
                        0, scaled(1.5f));
        else
            dl->AddRect(mn, mx, IM_COL32(255, 255, 255, 36), scaled(10), 0, scaled(1));
        // The keyboard highlight is a separate accent ring drawn 3 units outside the card, so it
        // can show together with hover.
        if (i == selectedCard)
            dl->AddRect(ImVec2(mn.x - scaled(3), mn.y - scaled(3)),
                        ImVec2(mx.x + scaled(3), mx.y + scaled(3)), ImGui::GetColorU32(accent), scaled(13), 0,
                        scaled(2));
        ui::drawIcon(dl, kCards[i].icon, ImVec2(mn.x + scaled(25), mn.y + scaled(26)), scaled(20),
                     i == 0 ? ImGui::GetColorU32(accent) : IM_COL32(255, 255, 255, 191));
        ImFont* title = ui::orDefault(ui::fonts.semibold13);
        dl->AddText(title, title->FontSize, ImVec2(mn.x + scaled(14), mn.y + scaled(45)), IM_COL32_WHITE,
                    kCards[i].title);
        ImFont* body = ui::orDefault(ui::fonts.regular12);
        dl->AddText(body, body->FontSize, ImVec2(mn.x + scaled(14), mn.y + scaled(66)),
                    IM_COL32(255, 255, 255, 179), kCards[i].description, nullptr, C - scaled(28));
    }

    const char* hint = "Or drop a folder or video anywhere in this window.";
    ImGui::PushFont(ui::orDefault(ui::fonts.regular12));
    const float hintWidth = ImGui::CalcTextSize(hint).x;
    const float lineWidth = hintWidth + scaled(10) + scaled(20);
    ImGui::SetCursorScreenPos(ImVec2(p.x + (A.x - lineWidth) / 2, cardsTop + cardHeight + scaled(26)));
    // The text is moved down by half the gap between this button height and the font size. That
    // keeps it level with the button, which is placed at the line's original y.
    const float buttonHeight = scaled(17) + 2 * scaled(3);
    const ImVec2 hintPos = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(hintPos.x, hintPos.y + (buttonHeight - ImGui::GetFontSize()) / 2));
    ImGui::TextColored(ImVec4(1, 1, 1, 0.6f), "%s", hint);
    ImGui::PopFont();
    ImGui::SetCursorScreenPos(ImVec2(hintPos.x + hintWidth + scaled(10), hintPos.y));
    if (ui::iconButton("##help", ui::Icon::Help, scaled(17), ui::colour::helpButton,
                       "About Corvantis, tips and credits"))
        aboutOpen = true;

    switch (activate) {
        case 0:
            newFromMediaDialog();
            break;
        case 1:
            openProjectDialog();
            break;
        case 2:
            importColmapDialog();
            break;
        case 3:
            // While a batch is running, the batch window opens directly instead of the batch menu
            // being requested.
            if (batch.running)
                batchOpen = true;
            else
                batchMenuRequested = true;
            break;
        default:
            break;
    }
    // A clicked card also becomes the keyboard selection, so the arrow keys continue from it.
    if (activate >= 0) selectedCard = activate;
}

}  // namespace tesk
