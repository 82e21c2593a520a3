/*
 * Pins down the exact text and layout numbers of the app's helper functions. These cover status
 * lines, byte, count and time formats, and text-size and scale snapping. They also cover initial
 * and minimum window sizes, splitter limits, the MCP config snippet, the CLI usage text,
 * scene-file and command-line routing, and tool-location status. Each test calls a function with
 * fixed inputs and compares its result with a literal value.
 */
#include <gtest/gtest.h>

#include "app/AppText.h"

namespace tesk {
namespace {

TEST(AppText, StatusLineAndBytes) {
    // A progress of -1 leaves the percentage out.
    EXPECT_EQ(statusLine("Preparing frames", {StageState::Running, "Starting", -1.0f}),
              "Preparing frames · Starting");
    // 0.437 shows as 43%, so the fraction is truncated, not rounded.
    EXPECT_EQ(statusLine("Preparing frames", {StageState::Running, "Starting", 0.437f}),
              "Preparing frames · Starting · 43%");
    EXPECT_EQ(formatBytes(500ull << 20), "500 MB");
    // Megabytes are shown with no decimal and gigabytes with one.
    EXPECT_EQ(formatBytes(3ull << 30), "3.0 GB");
}

TEST(AppText, CountsAndTimes) {
    EXPECT_EQ(formatSplatCount(999), "999");
    EXPECT_EQ(formatSplatCount(12345), "12K");
    EXPECT_EQ(formatSplatCount(2500000), "2.5M");
    EXPECT_EQ(formatThousands(1234567), "1,234,567");
    EXPECT_EQ(formatThousands(999), "999");
    EXPECT_EQ(formatThousands(1000), "1,000");
    EXPECT_EQ(formatThousands(0), "0");
    EXPECT_EQ(timeLeftText(59), "59s");
    // After the minutes, seconds are padded to two digits. 3725 s is 1 h 2 min 5 s, and only the
    // hours and minutes are shown.
    EXPECT_EQ(timeLeftText(61), "1m 01s");
    EXPECT_EQ(timeLeftText(3725), "1h 02m");
    EXPECT_EQ(timeLeftText(-1), "—");

    TrainStatus status;
    status.step = 100;
    status.totalSteps = 200;
    status.msPerStep = 500;
    // 100 remaining steps at 500 ms each give 50 s. A false flag, or step 0, gives a negative
    // value.
    EXPECT_DOUBLE_EQ(timeLeftSeconds(status, true), 50.0);
    EXPECT_LT(timeLeftSeconds(status, false), 0.0);
    status.step = 0;
    EXPECT_LT(timeLeftSeconds(status, true), 0.0);
}

TEST(AppText, StatusSentence) {
    StageStatus idle, running{StageState::Running, "Extracting", 0.5f},
        done{StageState::Done, "120 frames", -1};
    TrainStatus training;
    EXPECT_EQ(composeStatusText(false, idle, idle, training), "Ready");
    EXPECT_EQ(composeStatusText(true, running, idle, training), "Preparing frames · Extracting · 50%");
    EXPECT_EQ(composeStatusText(true, done, idle, training), "Frames ready · 120 frames");
    EXPECT_EQ(
        composeStatusText(true, done, StageStatus{StageState::Done, "40 images registered", -1}, training),
        "Sparse reconstruction · 40 images registered");
    training.state = TrainState::Training;
    training.step = 1234;
    training.totalSteps = 7000;
    // 1234 / 7000 is 17.6%, which is shown as 17%.
    EXPECT_EQ(composeStatusText(true, done, idle, training), "Training · iteration 1234 of 7000 · 17%");
    training.state = TrainState::Failed;
    training.message = "Out of GPU memory";
    // A failed training run shows only its message.
    EXPECT_EQ(composeStatusText(true, done, idle, training), "Out of GPU memory");
}

TEST(AppText, ScaleAndTextSize) {
    // Sizes are clamped to 0.6 ... 2.5 and then snapped. 1.1 already sits on a step, so it stays
    // as it is.
    EXPECT_FLOAT_EQ(snapTextSize(0.1f), 0.6f);
    EXPECT_FLOAT_EQ(snapTextSize(1.234f), 1.25f);
    EXPECT_FLOAT_EQ(snapTextSize(9.0f), 2.5f);
    EXPECT_FLOAT_EQ(snapTextSize(1.1f), 1.1f);
    // An explicit scale is used as it is, whatever the monitor says.
    EXPECT_FLOAT_EQ(effectiveScaleFor(0.75f, 1.5f, true, 1.0f), 0.75f);
    // The fourth argument multiplies the explicit scale: 0.75 × 2 = 1.5.
    EXPECT_FLOAT_EQ(effectiveScaleFor(0.75f, 1.5f, true, 2.0f), 1.5f);
    // A zero scale falls back to the second argument. A monitor scale of 0.5 gives way to 1.0, and
    // 2.5 is the largest result.
    EXPECT_FLOAT_EQ(effectiveScaleFor(0.0f, 1.5f, true, 1.0f), 1.5f);
    EXPECT_FLOAT_EQ(effectiveScaleFor(0.0f, 0.5f, true, 1.0f), 1.0f);
    EXPECT_FLOAT_EQ(effectiveScaleFor(0.0f, 2.0f, false, 9.0f), 2.5f);
}

TEST(AppText, WindowSize) {
    WindowSize full = initialWindowSize(true, 1920, 1080, 1.0f, 1.0f);
    // A 1920×1080 work area gives 1440×900, centred.
    EXPECT_EQ(full.width, 1440);
    EXPECT_EQ(full.height, 900);
    EXPECT_TRUE(full.centre);
    WindowSize hidpi = initialWindowSize(true, 2560, 1392, 1.5f, 1.5f);
    EXPECT_EQ(hidpi.width, 1440);
    EXPECT_EQ(hidpi.height, 835);
    WindowSize small = initialWindowSize(true, 1280, 720, 1.0f, 1.0f);
    // 1152×648 is 90% of each side of 1280×720.
    EXPECT_EQ(small.width, 1152);
    EXPECT_EQ(small.height, 648);
    WindowSize none = initialWindowSize(false, 0, 0, 1.0f, 1.0f);
    // With no work area the size is 1440×900 and the window isn't centred.
    EXPECT_EQ(none.width, 1440);
    EXPECT_EQ(none.height, 900);
    EXPECT_FALSE(none.centre);
}

TEST(AppText, SplitterClamps) {
    // 1400 wide: the upper bound is min(520, 1400 - 480) = 520.
    EXPECT_FLOAT_EQ(clampSidebarWidth(600, 1400, 1), 520);
    EXPECT_FLOAT_EQ(clampSidebarWidth(300, 1400, 1), 360);
    EXPECT_FLOAT_EQ(clampSidebarWidth(400, 1400, 1), 400);
    // 900 wide: only 420 may go to the sidebar.
    EXPECT_FLOAT_EQ(clampSidebarWidth(500, 900, 1), 420);
    // So narrow that the bound is below 360: the bound wins.
    EXPECT_FLOAT_EQ(clampSidebarWidth(300, 780, 1), 300);
    EXPECT_FLOAT_EQ(clampSidebarWidth(360, 780, 1), 300);
    // At scale 2 the bound is 1400 - 2 × 480 = 440.
    EXPECT_FLOAT_EQ(clampSidebarWidth(600, 1400, 2), 440);

    EXPECT_FLOAT_EQ(clampConsoleHeight(200, 800, 1), 200);
    // 800 - 260 = 540 is the largest console height, and 120 the smallest.
    EXPECT_FLOAT_EQ(clampConsoleHeight(700, 800, 1), 540);
    EXPECT_FLOAT_EQ(clampConsoleHeight(50, 800, 1), 120);

    // Below the window's minimum size no pane gets a zero or negative size.
    EXPECT_FLOAT_EQ(clampSidebarWidth(400, 400, 1), 1);
    EXPECT_FLOAT_EQ(clampSidebarWidth(400, 0, 1), 1);
    EXPECT_FLOAT_EQ(clampConsoleHeight(200, 100, 1), 1);

    // The least window holds the sidebar beside the viewport; capped by the work area.
    const WindowSize least = minimumWindowSize(1.0f, 1920, 1080);
    EXPECT_GE(least.width, 360 + 4 + 480);
    EXPECT_GE(least.height, 46 + 260 + 4 + 120 + 24);
    // At scale 2 the minimum size is cut down to the 1600×900 work area. A zero work area imposes
    // no cap.
    const WindowSize large = minimumWindowSize(2.0f, 1600, 900);
    EXPECT_EQ(large.width, 1600);
    EXPECT_EQ(large.height, 900);
    EXPECT_EQ(minimumWindowSize(1.5f, 0, 0).width, 1320);
}

TEST(AppText, McpSnippetEscapesOnlyBackslashAndQuote) {
    // Only backslashes and double quotes are escaped; spaces and slashes pass through unchanged.
    // The snippet ends at its closing brace, with no newline.
    const std::string snippet = mcpConfigSnippet("/opt/my \"odd\" dir\\x/CorvantisCLI");
    EXPECT_EQ(snippet,
              "{\n  \"mcpServers\": {\n    \"corvantis\": {\n      \"command\": \"/opt/my \\\"odd\\\" "
              "dir\\\\x/CorvantisCLI\",\n"
              "      \"args\": [\"mcp\"]\n    }\n  }\n}");
    EXPECT_EQ(snippet.back(), '}');
}

TEST(AppText, CliUsageText) {
    const std::string& text = cliUsageText();
    // rfind with position 0 is a prefix test: the text must start with this line.
    EXPECT_EQ(text.rfind("CorvantisCLI run <media>... [--out DIR] [options]\n", 0), 0u);
    EXPECT_EQ(text.back(), '\n');
    for (const char* option : {"--technique vanilla|mcmc", "--resume", "--json", "--quiet", "--crop-edges F",
                               "Dual-fisheye (.insv)", "CorvantisCLI mcp"})
        EXPECT_NE(text.find(option), std::string::npos) << option;
}

TEST(AppText, ScenesAndRouting) {
    EXPECT_TRUE(isSceneFile("/a/b/scene.ply"));
    // The .ply and .tesk extensions match in any case. "/a/ply" has no extension, so it fails.
    EXPECT_TRUE(isSceneFile("/a/b/SCENE.PLY"));
    EXPECT_TRUE(isSceneFile("/a/checkpoint.TESK"));
    EXPECT_FALSE(isSceneFile("/a/scene.splat"));
    EXPECT_FALSE(isSceneFile("/a/ply"));
    EXPECT_EQ(lastPathPart("/a/b/scene.ply"), "scene.ply");
    EXPECT_EQ(lastPathPart("C:\\x\\y.ply"), "y.ply");

    EXPECT_FALSE(routesToCommandLine({"Corvantis"}));
    // Only a recognised first argument routes to the command line. The match is case-sensitive, so
    // "Run" doesn't route, and a media path opens the window instead.
    EXPECT_TRUE(routesToCommandLine({"Corvantis", "version"}));
    EXPECT_TRUE(routesToCommandLine({"Corvantis", "mcp"}));
    EXPECT_TRUE(routesToCommandLine({"Corvantis", "-h", "x"}));
    EXPECT_FALSE(routesToCommandLine({"Corvantis", "Run"}));
    EXPECT_FALSE(routesToCommandLine({"Corvantis", "/videos/clip.mp4"}));
}

TEST(AppText, ToolStatusTellsAMistypedPathApart) {
    const ToolLocation typed{"/opt/colmap/bin/colmap", {}, "settings"};
    const ToolLocation onPath{"/usr/bin/colmap", {}, "PATH"};
    struct Case {
        std::string typed;
        ToolLocation found;
        ToolStatus::Level level;
        std::string text;
    };
    // A typed folder resolves to the binary inside it. A mistyped path falls back to the PATH
    // result, and the text names both paths. When nothing is found, the text is the third argument
    // followed by the typed path, if one was typed.
    const Case cases[] = {
        {"/opt/colmap", typed, ToolStatus::Found, "/opt/colmap/bin/colmap"},
        {"", onPath, ToolStatus::Found, "/usr/bin/colmap"},
        {"/opt/colmpa", onPath, ToolStatus::Fallback,
         "Not found: /opt/colmpa — using /usr/bin/colmap instead"},
        {"/opt/colmpa", ToolLocation(), ToolStatus::Missing, "Not found: /opt/colmpa"},
        {"", ToolLocation(), ToolStatus::Missing, "Not found"},
    };
    for (const Case& c : cases) {
        const ToolStatus status = toolStatus(c.typed, c.found, "Not found");
        EXPECT_EQ(status.level, c.level) << c.typed;
        EXPECT_EQ(status.text, c.text);
    }
}

}  // namespace
}  // namespace tesk
