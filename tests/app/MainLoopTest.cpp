// The main loop's input queue and frame pacing, on a Dear ImGui context of their own (no window, no GPU).
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <string>
#include <vector>

#include "app/FramePacer.h"
#include "app/KeyQueue.h"
#include "app/Theme.h"
#include "app/Widgets.h"

namespace tesk {
namespace {

constexpr int A = 65, B = 66, Ctrl = 341, Equal = 61;

// Keys as the window reports them between frames, and which keys are down in each frame that follows.
struct KeyCase {
    const char* name;
    std::vector<std::pair<int, bool>> events;
    std::vector<std::vector<int>> framesDown;  // the keys down in frame 1, 2, ...; the queue is empty after
};

TEST(KeyQueue, EveryPressReachesAFrameInOrder) {
    const KeyCase cases[] = {
        {"a tap between two frames is down for one frame", {{A, true}, {A, false}}, {{A}, {}}},
        {"two taps keep their order", {{A, true}, {A, false}, {B, true}, {B, false}}, {{A}, {B}, {}}},
        {"a chord is down together",
         {{Ctrl, true}, {Equal, true}, {Equal, false}, {Ctrl, false}},
         {{Equal, Ctrl}, {}}},
        {"a double tap is two presses", {{A, true}, {A, false}, {A, true}, {A, false}}, {{A}, {}, {A}, {}}},
        {"a key held stays down", {{A, true}}, {{A}, {A}}},
        {"a repeated press changes nothing", {{A, true}, {A, true}, {A, false}}, {{A}, {}}},
        {"keys the interface has no slot for are dropped", {{-1, true}, {600, true}, {A, true}}, {{A}}},
    };
    for (const KeyCase& c : cases) {
        KeyQueue queue;
        for (const auto& [key, down] : c.events) queue.push(key, down);
        bool down[512] = {};
        for (size_t f = 0; f < c.framesDown.size(); ++f) {
            queue.applyTo(down, 512);
            std::vector<int> seen;
            for (int k = 0; k < 512; ++k)
                if (down[k]) seen.push_back(k);
            EXPECT_EQ(seen, c.framesDown[f]) << c.name << ", frame " << f + 1;
        }
        EXPECT_FALSE(queue.pending()) << c.name;
    }
}

// Fonts and style for frames without a window.
class MainLoopFrames : public ::testing::Test {
  protected:
    void SetUp() override {
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        ui::setupFontsAndTheme(1.0f);
        io.DisplaySize = ImVec2(800, 600);
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    }
    void TearDown() override { ImGui::DestroyContext(); }

    // Draws frames as the main loop does after one event: the first frame is followed by another, and more
    // follow until the pacer says the layout has settled. Returns the number of frames drawn.
    int framesAfterAnEvent(const std::function<void()>& draw) {
        int frames = 0;
        do {
            ImGui::GetIO().DeltaTime = 0.1f;
            ImGui::NewFrame();
            draw();
            ImGui::Render();
            pacer_.frameDrawn(drawDataSignature(*ImGui::GetDrawData()), frames == 0, windowsBeingPlaced());
            ++frames;
        } while (!pacer_.settled() && frames < 1000);
        return frames;
    }

    FramePacer pacer_;
};

TEST_F(MainLoopFrames, ATapBetweenFramesIsPressedOnce) {
    KeyQueue queue;
    ImGuiIO& io = ImGui::GetIO();
    for (int key : {A, Equal}) {
        queue.push(key, true);
        queue.push(key, false);
    }
    std::string pressed;
    for (int frame = 0; frame < 4; ++frame) {
        queue.applyTo(io.KeysDown, IM_ARRAYSIZE(io.KeysDown));
        io.DeltaTime = 0.2f;  // a slow frame: longer than the key repeat delay
        ImGui::NewFrame();
        for (int key : {A, Equal})
            if (ImGui::IsKeyPressed(key, true)) pressed += std::to_string(frame) + ":" + char(key) + " ";
        ImGui::EndFrame();
    }
    EXPECT_EQ(pressed, "0:A 1:= ");
}

// A card is measured on the frame it is drawn and takes that height on the next, as the sidebar's do; a
// popup sized by its content is hidden on its first frame. Neither may be left half-placed on screen, and
// a card scrolled out of view must not keep the frames coming.
TEST_F(MainLoopFrames, FramesFollowAChangeUntilTheLayoutSettles) {
    float cardHeight = 0, popupHeight = 0;
    bool popupShown = false;
    auto draw = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(400, 600));
        ImGui::Begin("##sidebar");
        ui::beginCard("##card", ImVec4(1, 1, 1, 1), ui::CardKind::Plain);
        for (int i = 0; i < 8; ++i) ImGui::Text("Line %d", i);
        ui::endCard();
        cardHeight = ImGui::GetItemRectSize().y;
        // A card scrolled out of its list's view stays hidden for as long as it is out of view.
        ImGui::BeginChild("##list", ImVec2(200, 60), true);
        ImGui::Dummy(ImVec2(10, 200));
        ui::beginCard("##below", ImVec4(1, 1, 1, 1), ui::CardKind::Plain);
        ImGui::Text("Out of view");
        ui::endCard();
        ImGui::EndChild();
        if (!ImGui::IsPopupOpen("chooser")) ImGui::OpenPopup("chooser");
        if (ImGui::BeginPopupModal("chooser", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
            for (int i = 0; i < 5; ++i) ImGui::Text("Choice %d", i);
            const ImGuiWindow* popup = ImGui::GetCurrentWindow();
            popupShown = !popup->Hidden;
            popupHeight = popup->Size.y;
            ImGui::EndPopup();
        }
        ImGui::End();
    };
    const int frames = framesAfterAnEvent(draw);
    EXPECT_LT(frames, 10);
    EXPECT_GT(cardHeight, 8 * ImGui::GetTextLineHeight());
    EXPECT_TRUE(popupShown);
    EXPECT_GT(popupHeight, 5 * ImGui::GetTextLineHeight());
    const float settledCard = cardHeight;

    // Nothing changes: the one frame an event draws is followed by one more, and the loop waits again.
    EXPECT_EQ(framesAfterAnEvent(draw), 2);
    EXPECT_EQ(cardHeight, settledCard);
}

TEST_F(MainLoopFrames, ALayoutThatNeverRestsStopsBeingRedrawn) {
    int frame = 0;
    const int frames = framesAfterAnEvent([&] {
        ImGui::Begin("flip");
        ImGui::Text(++frame % 2 ? "one" : "two, longer");
        ImGui::End();
    });
    EXPECT_EQ(frames, FramePacer::kMostSettlingFrames + 2);
}

}  // namespace
}  // namespace tesk
