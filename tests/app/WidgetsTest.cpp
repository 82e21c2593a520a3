#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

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

}  // namespace
}  // namespace tesk::ui
