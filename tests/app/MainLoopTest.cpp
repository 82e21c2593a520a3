// The main loop's input queue and frame pacing, on a Dear ImGui context of their own (no window, no GPU).
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app/FramePacer.h"
#include "app/KeyQueue.h"
#include "app/Theme.h"
#include "app/Widgets.h"

namespace tesk {
namespace {

// Keys in the cases below: ^ Ctrl, = the equals key, A, B, F, and two codes the interface has no slot for:
// ~ (-1) and x (600).
int keyCode(char name) {
    if (name == '^') return 341;
    if (name == '=') return 61;
    if (name == '~') return -1;
    return name == 'x' ? 600 : name;
}
const std::string kKeyNames = "^=ABF";

// Input and frames in order, separated by spaces: "K+" and "K-" a press and a release of key K, "|" a frame
// begins, "@T" the time is T seconds from here on.
struct Step {
    double time;
    int key;  // 0 for a frame
    bool down;
};
std::vector<Step> parseSteps(const std::string& script) {
    std::vector<Step> steps;
    std::istringstream in(script);
    double time = 0.0;
    for (std::string token; in >> token;) {
        if (token[0] == '@')
            time = std::stod(token.substr(1));
        else if (token == "|")
            steps.push_back({time, 0, false});
        else
            steps.push_back({time, keyCode(token[0]), token[1] == '+'});
    }
    return steps;
}

// The queue alone: which keys are down in each frame, for input between frames in many orders.
struct KeyCase {
    const char* name;
    const char* input;
    std::vector<std::string> framesDown;  // in frame 1, 2, ... (the frames in `input` and then more)
};

TEST(KeyQueue, EveryPressReachesAFrameInOrderWithItsModifiers) {
    const KeyCase cases[] = {
        {"a tap between two frames is down for one frame", "A+ A-", {"A", ""}},
        {"two taps keep their order", "A+ A- B+ B-", {"A", "B", ""}},
        {"a chord released key first", "^+ =+ =- ^-", {"^=", ""}},
        {"a chord released Ctrl first", "^+ =+ ^- =-", {"^=", ""}},
        {"Ctrl in a frame of its own, then = with Ctrl's release", "^+ | =+ ^- =-", {"^", "^=", ""}},
        {"Ctrl in a frame of its own, then = released first", "^+ | =+ =- ^-", {"^", "^=", ""}},
        {"Ctrl pressed after = does not reach ='s press", "=+ ^+ =- ^-", {"=", "^", ""}},
        {"a key released while a modifier waits is up at once", "F+ | ^+ A+ ^- F- A-", {"F", "^A", ""}},
        {"a double tap is two presses", "A+ A- A+ A-", {"A", "", "A", ""}},
        {"a key held stays down", "A+", {"A", "A"}},
        {"a repeated press changes nothing", "A+ A+ A-", {"A", ""}},
        {"keys the interface has no slot for are dropped", "~+ x+ A+", {"A"}},
    };
    for (const KeyCase& c : cases) {
        KeyQueue queue;
        bool down[512] = {};
        std::vector<std::string> seen;
        auto frame = [&] {
            queue.applyTo(down, 512);
            std::string keys;
            for (char name : kKeyNames)
                if (down[keyCode(name)]) keys += name;
            seen.push_back(keys);
        };
        for (const Step& step : parseSteps(c.input)) {
            if (step.key == 0)
                frame();
            else
                queue.push(step.key, step.down);
        }
        while (seen.size() < c.framesDown.size()) frame();
        EXPECT_EQ(seen, c.framesDown) << c.name;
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

// Frames at the given times on a real Dear ImGui context, as the main loop begins them: the input that
// came before a frame is applied, and the time since the last frame is the frame's delta. Every frame
// reads the keys as the interface does (pressed, with repeat) and notes "T:K" for a press of K at time T,
// "T:^K" when Ctrl was down with it.
TEST_F(MainLoopFrames, EveryTapActsOnceAndAHeldKeyRepeats) {
    const struct {
        const char* name;
        const char* input;
        const char* pressed;
    } cases[] = {
        {"taps between slow frames", "A+ A- =+ =- @0.2 | @0.4 | @0.6 | @0.8 |", "0.20:A 0.40:= "},
        {"Ctrl+= as one burst after a frame with Ctrl alone",
         "@0 ^+ @0.01 | @0.02 =+ ^- =- @0.03 | @0.5 | @1 |", "0.03:^= "},
        {"a chord released during a 500 ms frame",
         "@0 ^+ @0.01 | @0.15 =+ @0.16 | @0.17 ^- @0.2 =- @0.66 | @0.7 |", "0.16:^= "},
        {"a chord held 1.2 s repeats", "@0 ^+ =+ @0.01 | @0.51 | @1.01 | @1.2 ^- =- @1.21 |",
         "0.01:^= 0.51:^= 1.01:^= "},
        {"F held as a chord comes and goes", "@0 F+ @0.01 | @0.05 ^+ =+ ^- F- =- @0.51 | @0.6 | @1.1 |",
         "0.01:F 0.51:^= "},
        {"F held 0.6 s repeats", "@0 F+ @0.01 | @0.31 | @0.61 | F- @0.62 |", "0.01:F 0.31:F 0.61:F "},
    };
    ImGuiIO& io = ImGui::GetIO();
    for (const auto& c : cases) {
        KeyQueue queue;
        std::string pressed;
        double last = -1.0;
        for (const Step& step : parseSteps(c.input)) {
            if (step.key != 0) {
                queue.push(step.key, step.down);
                continue;
            }
            queue.applyTo(io);
            io.DeltaTime = last < 0.0 ? 1.0f / 60.0f : float(step.time - last);
            last = step.time;
            ImGui::NewFrame();
            char time[16];
            std::snprintf(time, sizeof time, "%.2f:", step.time);
            for (char name : std::string("=ABF"))
                if (ImGui::IsKeyPressed(keyCode(name), true))
                    pressed += time + std::string(io.KeyCtrl ? "^" : "") + name + " ";
            ImGui::EndFrame();
        }
        EXPECT_EQ(pressed, c.pressed) << c.name;
        // The next case starts with every key up.
        for (bool& down : io.KeysDown) down = false;
        io.DeltaTime = 1.0f / 60.0f;
        ImGui::NewFrame();
        ImGui::EndFrame();
    }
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
