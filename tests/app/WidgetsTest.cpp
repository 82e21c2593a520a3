#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <string>
#include <utility>
#include <vector>

#include "app/App.h"
#include "app/Icons.h"
#include "app/SettingsPanels.h"
#include "app/Theme.h"
#include "app/Widgets.h"

namespace tesk::ui {
namespace {

TEST(Widgets, PureRowArithmetic) {
    interfaceScale = 1.0f;
    EXPECT_FLOAT_EQ(settingControlWidth(300), 132);
    EXPECT_FLOAT_EQ(settingControlWidth(200), 110);
    EXPECT_NEAR(snapSliderValue(0.5371f, 0.2f, 0.05f), 0.55f, 1e-6f);
    EXPECT_FLOAT_EQ(snapSliderValue(0.5371f, 0.2f, 0.0f), 0.5371f);

    const auto values =
        stepperDescribedValues(2, 0, 4, 1, [](int v) { return v % 2 ? std::string() : "even"; });
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[1].name, "2");
    EXPECT_TRUE(values[1].selected);
    EXPECT_FALSE(values[0].selected);
    EXPECT_TRUE(stepperDescribedValues(0, 0, 4, 1, {}).empty());

    const auto options = choiceDescribedOptions(-1, {"a", "b", "c"}, {"help a", ""});
    ASSERT_EQ(options.size(), 1u);
    EXPECT_EQ(options[0].name, "a");
    EXPECT_FALSE(options[0].selected);

    float start = 0, end = 0;
    progressSpan(0.25f, 0.0, start, end);
    EXPECT_FLOAT_EQ(end, 0.25f);
    progressSpan(1.7f, 0.0, start, end);
    EXPECT_FLOAT_EQ(end, 1.0f);
    progressSpan(-1.0f, 0.5, start, end);  // t = 0.4, a = 0.56
    EXPECT_NEAR(start, 0.16f, 1e-5f);
    EXPECT_NEAR(end, 0.56f, 1e-5f);
}

// Fonts, style and icons with a Dear ImGui context of their own (no window, no GPU).
class ImGuiContextTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ImGui::CreateContext();
        ImGui::GetIO().IniFilename = nullptr;
    }
    void TearDown() override {
        ImGui::DestroyContext();
        interfaceScale = 1.0f;
    }
    // Fonts and style at `scale` and a display of `size`, ready for a frame.
    static void startUi(float scale, ImVec2 size) {
        setupFontsAndTheme(scale);
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = size;
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    }
};

TEST_F(ImGuiContextTest, FontSlotsAndStyleFollowTheLastScale) {
    setupFontsAndTheme(1.0f);
    ImGui::GetIO().Fonts->Build();
    const ImFont* slots[] = {fonts.regular13, fonts.semibold13, fonts.regular12,  fonts.semibold12,
                             fonts.regular11, fonts.regular10,  fonts.semibold10, fonts.mono12,
                             fonts.mono11,    fonts.mono10,     fonts.semibold15, fonts.regular22};
    const float expected[] = {15, 15, 14, 14, 13, 12, 12, 14, 13, 12, 18, 26};
    for (int i = 0; i < 12; ++i) {
        ASSERT_NE(slots[i], nullptr);
        EXPECT_FLOAT_EQ(slots[i]->FontSize, expected[i]) << "slot " << i;
    }
    EXPECT_EQ(ImGui::GetIO().Fonts->Fonts[0], fonts.regular13);
    setupFontsAndTheme(2.0f);
    EXPECT_FLOAT_EQ(ImGui::GetStyle().FramePadding.x, 16.0f);
    setupFontsAndTheme(1.5f);
    ImGui::GetIO().Fonts->Build();
    EXPECT_FLOAT_EQ(fonts.regular13->FontSize, 23.0f);
    EXPECT_FLOAT_EQ(scaled(10), 15.0f);
    setupFontsAndTheme(1.0f);
    EXPECT_FLOAT_EQ(ImGui::GetStyle().FramePadding.x, 8.0f);
    EXPECT_FLOAT_EQ(ImGui::GetStyle().FramePadding.y, 3.0f);
}

TEST_F(ImGuiContextTest, IconsOutsideTheTableDrawNothing) {
    startUi(1.0f, ImVec2(400, 300));
    ImGui::NewFrame();
    ImGui::Begin("icons");
    ImDrawList* list = ImGui::GetWindowDrawList();
    const int before = list->VtxBuffer.Size;
    drawIcon(list, Icon::Count, ImVec2(50, 50), 20, IM_COL32_WHITE);
    drawIcon(list, -1, ImVec2(50, 50), 20, IM_COL32_WHITE);
    EXPECT_EQ(list->VtxBuffer.Size, before);
    for (int icon = 0; icon < Icon::Count; ++icon) {
        const int start = list->VtxBuffer.Size;
        drawIcon(list, icon, ImVec2(50, 50), 20, IM_COL32_WHITE);
        EXPECT_GT(list->VtxBuffer.Size, start) << "icon " << icon;
    }
    EXPECT_FLOAT_EQ(iconStroke(20), 1.8f);
    EXPECT_FLOAT_EQ(iconStroke(8), 1.0f);
    ImGui::End();
    ImGui::EndFrame();
}

}  // namespace
}  // namespace tesk::ui

namespace tesk::ui {
namespace {

// Every row of the three settings panels, drawn in a frame of their own: Dear ImGui checks that each widget
// leaves its id, style, font and clip stacks as it found them.
TEST_F(ImGuiContextTest, SettingsPanelsDrawEveryRowBalanced) {
    startUi(1.0f, ImVec2(500, 2000));
    IngestSettings ingest;
    ingest.fisheyeMaskBelow = 30;
    ingest.fisheyeEdgeMargin = 0.1;
    ingest.fisheyeCropEdges = 0.0;
    ingest.maxDimension = 1080;
    SparseSettings sparse;
    sparse.matcher = Matcher::VocabTree;
    sparse.cameraModel = "RADIAL";
    TrainingSettings training;
    training.splatBudget = 750000;
    const IngestSettings ingestBefore = ingest;
    const SparseSettings sparseBefore = sparse;
    const TrainingSettings trainingBefore = training;
    for (int frame = 0; frame < 3; ++frame) {
        ImGui::NewFrame();
        ImGui::Begin("panels");
        beginCard("##card", colour::frames, CardKind::Running);
        EXPECT_FALSE(ingestSettingsPanel(ingest, true, true, true));
        endCard();
        EXPECT_FALSE(
            sparseSettingsPanel(sparse, false, {{"/a.mp4", InputKind::Video}, {"/b", InputKind::Images}}));
        EXPECT_FALSE(sparseSettingsPanel(sparse, true, {}));
        EXPECT_FALSE(trainingSettingsPanel(training, 8ull << 30));
        progressBar(-1, 4);
        stageBadge(2, CardKind::Done, colour::frames);
        spinner(8, colour::muted);
        note("warning", colour::warning, true);
        beginOverlay("##overlay", ImVec2(400, 10), true, false, true);
        styledButton("x", ButtonStyle::Link);
        iconLabelButton("Run", Icon::Play, ButtonStyle::Accent);
        endOverlay();
        ImGui::End();
        ImGui::Render();
    }
    // Drawing never changes a value, not even one outside the offered list.
    EXPECT_EQ(ingest, ingestBefore);
    EXPECT_EQ(sparse, sparseBefore);
    EXPECT_EQ(training, trainingBefore);
}

// A sidebar of tall cards scrolled to its end: the cards scrolled out of view keep their height, so the
// content height and the scroll position hold.
TEST_F(ImGuiContextTest, CardsScrolledOutOfViewKeepTheirHeight) {
    startUi(1.0f, ImVec2(400, 300));
    float contentHeight = 0.0f;
    float scroll = 0.0f;
    for (int frame = 0; frame < 8; ++frame) {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(400, 300));
        ImGui::Begin("sidebar");
        if (frame >= 3) ImGui::SetScrollY(ImGui::GetScrollMaxY());
        for (const char* id : {"##a", "##b", "##c"}) {
            beginCard(id, colour::frames, CardKind::Plain);
            ImGui::Dummy(ImVec2(100, 250));
            endCard();
        }
        contentHeight = ImGui::GetCurrentWindow()->ContentSize.y;
        scroll = ImGui::GetScrollY();
        ImGui::End();
        ImGui::Render();
    }
    EXPECT_GT(contentHeight, 3 * 250.0f);
    EXPECT_GT(scroll, 3 * 250.0f - 300.0f);
}

// A choice clicked near its right end opens its menu under the control, not at the pointer, and inside the
// window it sits in.
TEST_F(ImGuiContextTest, ChoiceMenuOpensUnderItsControl) {
    startUi(1.0f, ImVec2(1000, 800));
    ImGuiIO& io = ImGui::GetIO();
    int index = 0;
    ImRect control;
    ImGuiWindow* menu = nullptr;
    for (int frame = 0; frame < 8; ++frame) {
        io.DeltaTime = 1.0f / 60.0f;
        io.MouseDown[0] = frame == 2;
        if (frame >= 1) io.MousePos = ImVec2(control.Max.x - 5, control.GetCenter().y);
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(100, 100));
        ImGui::SetNextWindowSize(ImVec2(400, 600));
        ImGui::Begin("batch", nullptr, ImGuiWindowFlags_NoTitleBar);
        choiceSetting("Trainer", "", index, {"Vanilla", "MCMC", "Other"}, {});
        // The control is the row's last item.
        control = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
        ImGui::End();
        menu = GImGui->OpenPopupStack.empty() ? nullptr : GImGui->OpenPopupStack.back().Window;
        ImGui::Render();
    }
    ASSERT_NE(menu, nullptr);
    EXPECT_NEAR(menu->Pos.y, control.Max.y, 2.0f);
    EXPECT_NEAR(menu->Pos.x, control.Min.x, 2.0f);
    EXPECT_LE(menu->Pos.x + menu->Size.x, 500.0f);
}

// A modal window with a choice row, drawn as the application draws its windows: the message first at the top
// level, then the window, which closes on its own Escape and ends with the message above it.
struct ModalScene {
    bool hostRequested = false;
    bool hostOpen = false;
    std::string message;
    int index = 0;
    ImRect choice;

    void frame(bool escape, bool enter, bool click) {
        ImGuiIO& io = ImGui::GetIO();
        io.DeltaTime = 1.0f / 60.0f;
        io.KeysDown[io.KeyMap[ImGuiKey_Escape]] = escape;
        io.KeysDown[io.KeyMap[ImGuiKey_Enter]] = enter;
        io.MouseDown[0] = click;
        io.MousePos = choice.GetCenter();
        ImGui::NewFrame();
        messageModal("Error", message);
        if (hostRequested && !anyPopupOpen()) {
            hostRequested = false;
            ImGui::OpenPopup("##host");
        }
        ImGui::SetNextWindowPos(ImVec2(100, 100));
        ImGui::SetNextWindowSize(ImVec2(400, 300));
        hostOpen = ImGui::BeginPopupModal("##host", nullptr, ImGuiWindowFlags_NoTitleBar);
        if (hostOpen) {
            choiceSetting("Device", "", index, {"Automatic", "llvmpipe"}, {});
            choice = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
            if (popupKeyPressed(ImGuiKey_Escape)) ImGui::CloseCurrentPopup();
            messageModal("Error", message);
            ImGui::EndPopup();
        }
        rememberTopPopup();
        ImGui::Render();
    }
    // Frames with nothing pressed, so that a press is seen once and popups settle.
    void settle() {
        for (int i = 0; i < 3; ++i) frame(false, false, false);
    }
    std::string top() const {
        const ImGuiContext& g = *GImGui;
        return g.OpenPopupStack.empty() || !g.OpenPopupStack.back().Window
                   ? "none"
                   : g.OpenPopupStack.back().Window->Name;
    }
    int depth() const { return GImGui->OpenPopupStack.Size; }
};

// Escape with a window's menu open closes only the menu; an error raised while a window is open shows above
// it at once, takes the keys meant for the top window, and leaves the window open when answered.
TEST_F(ImGuiContextTest, ErrorsAndKeysGoToTheTopWindow) {
    startUi(1.0f, ImVec2(1000, 800));
    ImGuiIO& io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    io.KeyMap[ImGuiKey_Escape] = 1;
    io.KeyMap[ImGuiKey_Enter] = 2;
    io.KeyMap[ImGuiKey_Space] = 3;
    ModalScene scene;
    scene.hostRequested = true;
    scene.settle();
    ASSERT_TRUE(scene.hostOpen);
    ASSERT_EQ(scene.depth(), 1);

    scene.frame(false, false, true);  // the choice is clicked: its menu opens
    scene.settle();
    ASSERT_EQ(scene.depth(), 2);
    scene.frame(true, false, false);
    scene.settle();
    EXPECT_EQ(scene.depth(), 1) << "Escape closes the menu only";
    EXPECT_TRUE(scene.hostOpen);

    scene.message = "xdg-open failed";
    scene.frame(false, false, false);
    scene.settle();
    EXPECT_EQ(scene.top(), "Error");
    EXPECT_EQ(scene.depth(), 2);
    scene.frame(true, false, false);  // Escape is not the error's key, nor the window's under it
    scene.settle();
    EXPECT_EQ(scene.top(), "Error");
    EXPECT_TRUE(scene.hostOpen);
    scene.frame(false, true, false);
    scene.settle();
    EXPECT_TRUE(scene.message.empty());
    EXPECT_EQ(scene.depth(), 1);
    EXPECT_TRUE(scene.hostOpen);

    // An error over an open menu takes the menu's place.
    scene.frame(false, false, true);
    scene.settle();
    ASSERT_EQ(scene.depth(), 2);
    scene.message = "again";
    scene.settle();
    EXPECT_EQ(scene.top(), "Error");
    EXPECT_EQ(scene.depth(), 2);
    scene.frame(false, true, false);
    scene.settle();

    scene.frame(true, false, false);
    scene.settle();
    EXPECT_FALSE(scene.hostOpen) << "Escape closes the window once it is on top";
    scene.message = "with nothing open";
    scene.settle();
    EXPECT_EQ(scene.top(), "Error");
    EXPECT_EQ(scene.depth(), 1);
}

// Largest x of the vertices drawn in `colour` within the rows y0 .. y1 of the window's draw list.
float rightmostVertex(ImU32 colour, float y0, float y1) {
    const ImDrawList* list = ImGui::GetWindowDrawList();
    float x = -1.0f;
    for (const ImDrawVert& v : list->VtxBuffer)
        if (v.col == colour && v.pos.y >= y0 && v.pos.y < y1) x = std::max(x, v.pos.x);
    return x;
}

// A toggle's tag stays clear of the switch: beside the label when it fits, else on a line of its own; and a
// choice's text too long for its box stops before the chevron.
TEST_F(ImGuiContextTest, RowTextsStayClearOfTheirControls) {
    startUi(1.0f, ImVec2(1000, 800));
    for (const float width : {260.0f, 330.0f, 600.0f}) {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(width, 400));
        ImGui::Begin("panel", nullptr, ImGuiWindowFlags_NoTitleBar);
        const float right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
        const float top = ImGui::GetCursorScreenPos().y;
        const float line = ImGui::GetFrameHeight();
        bool on = true;
        toggleSetting("Continue from checkpoint", "Carry on from the checkpoint.", "step 2,000 · Vanilla",
                      on);
        const float rowEnd = ImGui::GetCursorScreenPos().y;
        const ImU32 muted = ImGui::GetColorU32(colour::muted);
        EXPECT_LT(rightmostVertex(muted, top, top + line), right - scaled(26)) << width;
        // Wherever the tag went, none of it is cut at the panel's edge.
        EXPECT_LE(rightmostVertex(muted, top, rowEnd), right) << width;
        if (width >= 600.0f) {
            EXPECT_LT(rowEnd - top, 2 * line) << "the tag fits beside the label";
        }
        if (width <= 260.0f) {
            EXPECT_GT(rowEnd - top, line + scaled(10)) << "the tag goes under the row";
        }

        int index = 1;
        const float choiceTop = ImGui::GetCursorScreenPos().y;
        choiceSetting("Device", "", index, {"Automatic", "llvmpipe (LLVM 15.0.6, 256 bits) of a long name"},
                      {});
        const ImRect box(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
        const float textRight = rightmostVertex(ImGui::GetColorU32(colour::text), choiceTop, box.Max.y);
        EXPECT_GT(textRight, box.Min.x + scaled(40)) << width;
        EXPECT_LE(textRight, box.Max.x - scaled(20)) << width;
        ImGui::End();
        ImGui::Render();
    }
}

// Buttons placed before they are drawn (the header's right-aligned row) are measured in the font and padding
// they are drawn with.
TEST_F(ImGuiContextTest, ButtonSizesAreKnownBeforeDrawing) {
    startUi(1.25f, ImVec2(800, 600));
    ImGui::NewFrame();
    ImGui::Begin("header");
    for (int style : {ButtonStyle::Plain, ButtonStyle::Accent, ButtonStyle::Danger, ButtonStyle::Compact,
                      ButtonStyle::Mini, ButtonStyle::Link}) {
        for (const char* label : {"Run All", "Home", "Cancel##x"}) {
            styledButton(label, style);
            const ImVec2 plain = ImGui::GetItemRectSize();
            EXPECT_FLOAT_EQ(styledButtonSize(label, style).x, plain.x) << style << " " << label;
            EXPECT_FLOAT_EQ(styledButtonSize(label, style).y, plain.y) << style << " " << label;
            iconLabelButton(label, Icon::Play, style);
            EXPECT_FLOAT_EQ(iconLabelButtonSize(label, style).x, ImGui::GetItemRectSize().x)
                << style << " " << label;
        }
    }
    ImGui::End();
    ImGui::EndFrame();
}

// A window of beginCentredModal drawn over frames on a display of the given size, with content of the given
// height; `window` is the window as last drawn.
struct CentredScene {
    const char* id;
    ImVec2 size;
    bool open = true;
    ImGuiWindow* window = nullptr;

    void frames(ImVec2 display, int count = 4) {
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = display;
        for (int i = 0; i < count; ++i) {
            io.DeltaTime = 1.0f / 60.0f;
            ImGui::NewFrame();
            if (beginCentredModal(id, &open, size, size.y > 0)) {
                ImGui::Dummy(ImVec2(100, 1000));
                window = ImGui::GetCurrentWindow();
                ImGui::EndPopup();
            }
            ImGui::Render();
        }
    }
};

// A centred window is capped at 94 % x 92 % of the work area and centred on it when it opens, again whenever
// the work area changes, and is moved back inside it when it was moved partly out (as by a drag). A window of
// automatic height is capped the same way, and its frames come to rest.
TEST_F(ImGuiContextTest, CentredWindowsStayInsideTheWorkArea) {
    startUi(1.0f, ImVec2(1440, 900));
    struct Step {
        const char* what;
        ImVec2 display;
        ImVec2 movedTo;  // the window moved there before the frames (0, 0: not moved)
        ImVec2 pos, size;
    };
    const Step fixedSteps[] = {
        {"opened", {1440, 900}, {0, 0}, {270, 130}, {900, 640}},
        {"main window shrunk", {880, 600}, {0, 0}, {26.4f, 24}, {827.2f, 552}},
        {"main window grown", {1440, 900}, {0, 0}, {270, 130}, {900, 640}},
        {"dragged out", {1440, 900}, {1000, -50}, {540, 0}, {900, 640}},
        {"dragged, then shrunk", {880, 600}, {-300, 200}, {26.4f, 24}, {827.2f, 552}},
    };
    const Step autoSteps[] = {
        {"opened", {1440, 900}, {0, 0}, {450, 36}, {540, 828}},
        {"main window shrunk", {880, 600}, {0, 0}, {170, 24}, {540, 552}},
        {"dragged out", {880, 600}, {500, 300}, {340, 48}, {540, 552}},
    };
    for (const auto& [scene, steps] :
         {std::pair{CentredScene{"##fixed", ImVec2(900, 640)}, std::vector<Step>(std::begin(fixedSteps),
                                                                                  std::end(fixedSteps))},
          std::pair{CentredScene{"##auto", ImVec2(540, 0)},
                    std::vector<Step>(std::begin(autoSteps), std::end(autoSteps))}}) {
        CentredScene s = scene;
        for (const Step& step : steps) {
            SCOPED_TRACE(std::string(s.id) + " " + step.what);
            if (step.movedTo.x != 0 || step.movedTo.y != 0) {
                ASSERT_NE(s.window, nullptr);
                ImGui::SetWindowPos(s.window, step.movedTo);
                s.frames(ImGui::GetIO().DisplaySize, 1);
            }
            s.frames(step.display);
            ASSERT_NE(s.window, nullptr);
            EXPECT_NEAR(s.window->Pos.x, step.pos.x, 1.0f);
            EXPECT_NEAR(s.window->Pos.y, step.pos.y, 1.0f);
            EXPECT_NEAR(s.window->Size.x, step.size.x, 1.0f);
            EXPECT_NEAR(s.window->Size.y, step.size.y, 1.0f);
            EXPECT_EQ(s.window->AutoFitFramesY, 0) << "still being measured";
        }
        // Closed for the next window: one modal at a time.
        ImGui::ClosePopupToLevel(0, false);
        s.frames(ImGui::GetIO().DisplaySize, 1);
    }
}

}  // namespace
}  // namespace tesk::ui
