// The main loop's input queue, on a Dear ImGui context of their own (no window, no GPU).
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace tesk
