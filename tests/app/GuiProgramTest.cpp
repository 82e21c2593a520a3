// The desktop program started for real under a virtual X server (Xvfb) on the Vulkan device present.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "capture/ProcessRunner.h"
#include "capture/ToolDiscovery.h"
#include "core/Version.h"
#include "tests/app/GuiDriver.h"

namespace tesk {
namespace {

using test::appLog;
using test::ProgramRun;
using test::runProgram;

// Runs the real program on its own 1280x1024 virtual screen until it ends by itself, then checks
// its exit code, its log and that settings.json exists afterwards.
TEST(GuiProgram, DrawsFramesAndClosesCleanly) {
    // Without Xvfb on PATH the display run cannot start, so the test stops here with that as the
    // stated cause rather than failing further down.
    ASSERT_FALSE(findOnPath("Xvfb").empty());
    test::TempDir home("tesk-gui");
    // With `display` true, runProgram wraps the program in the bash script that starts a private
    // Xvfb, so the run cannot reach another display.
    const ProgramRun run = runProgram(home, {}, true, {{"TESK_TEST_EXIT_AFTER_FRAMES", "5"}});
    ASSERT_TRUE(run.result.started) << run.result.error;
    EXPECT_EQ(run.result.exitCode, 0) << run.output;
    const std::string log = appLog(home);
    EXPECT_NE(log.find("Corvantis 1.1.3 starting"), std::string::npos) << log;
    EXPECT_NE(log.find("Ready"), std::string::npos) << log;
    EXPECT_NE(log.find("GPU: "), std::string::npos) << log;
    // The settings are written at shut-down.
    EXPECT_TRUE(std::filesystem::exists(home / "config" / "Corvantis" / "settings.json"));
}

TEST(GuiProgram, EveryWindowAndDrawerDraws) {
    test::TempDir home("tesk-gui");
    const auto media = home / "media";
    std::filesystem::create_directories(media);
    // Each name is passed as TESK_TEST_OPEN to a fresh run, and a failing run is reported with its
    // name. The same home is used for every run, so settings written by one run are there for the
    // next.
    for (const char* which : {"about", "cli", "mcp", "prefs", "batch", "batchmenu", "error", "drawers"}) {
        const ProgramRun run = runProgram(home, {media.string()}, true,
                                          {{"TESK_TEST_EXIT_AFTER_FRAMES", "4"}, {"TESK_TEST_OPEN", which}});
        EXPECT_EQ(run.result.exitCode, 0) << which << "\n" << run.output;
    }
}

// Asks for a text size of 1.234 and passes only if settings.json then holds "1.25".
TEST(GuiProgram, TextSizeChangeRebuildsTheFonts) {
    test::TempDir home("tesk-gui");
    const ProgramRun run =
        runProgram(home, {}, true, {{"TESK_TEST_EXIT_AFTER_FRAMES", "6"}, {"TESK_TEST_TEXT_SIZE", "1.234"}});
    EXPECT_EQ(run.result.exitCode, 0) << run.output;
    const std::string settings = test::readTextFile(home / "config" / "Corvantis" / "settings.json");
    EXPECT_NE(settings.find("1.25"), std::string::npos) << settings;
}

// With `display` false the program is started directly, with no Xvfb. Emptying DISPLAY and
// WAYLAND_DISPLAY leaves it no windowing system to reach.
TEST(GuiProgram, StartupFailureExitsWithOne) {
    test::TempDir home("tesk-gui");
    // No X display at all: the window cannot be created.
    const ProgramRun run = runProgram(home, {}, false, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
    EXPECT_EQ(run.result.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("Corvantis could not start:"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Could not initialise the windowing system (GLFW)."), std::string::npos)
        << run.output;
    EXPECT_NE(appLog(home).find("Could not start: "), std::string::npos);
    // A start that fails must not write settings.json, the file the first test finds after a clean
    // run.
    EXPECT_FALSE(std::filesystem::exists(home / "config" / "Corvantis" / "settings.json"));
}

// writeTwoPictures puts a.jpg and b.jpg in `media`, so the log must count 2 images. The project is
// expected as project.json in media_corvantis, beside the folder and not inside it.
TEST(GuiProgram, PathArgumentIsOpenedAsANewProject) {
    test::TempDir home("tesk-gui");
    const auto media = home / "media";
    test::writeTwoPictures(media);
    const ProgramRun run = runProgram(home, {media.string()}, true, {{"TESK_TEST_EXIT_AFTER_FRAMES", "5"}});
    EXPECT_EQ(run.result.exitCode, 0) << run.output;
    const std::string log = appLog(home);
    EXPECT_NE(log.find("media: 2 images (subfolders included)"), std::string::npos) << log;
    EXPECT_NE(log.find("Opened project media"), std::string::npos) << log;
    EXPECT_TRUE(std::filesystem::exists(home / "media_corvantis" / "project.json"));
}

TEST(GuiProgram, MissingPathShowsTheError) {
    test::TempDir home("tesk-gui");
    // A path that does not exist is expected to leave the exit code at 0, with the error only in
    // the log.
    const ProgramRun run = runProgram(home, {"/no/such/thing"}, true, {{"TESK_TEST_EXIT_AFTER_FRAMES", "3"}});
    EXPECT_EQ(run.result.exitCode, 0) << run.output;
    EXPECT_NE(appLog(home).find("No such file or folder:\n/no/such/thing"), std::string::npos);
}

TEST(GuiProgram, CommandWordsGoToTheCommandLine) {
    test::TempDir home("tesk-gui");
    // No display: the command line needs none.
    const ProgramRun version = runProgram(home, {"version"}, false);
    EXPECT_EQ(version.result.exitCode, 0) << version.output;
    EXPECT_NE(version.output.find(kVersion), std::string::npos) << version.output;
    // The command line runs without the desktop application's log file or crash handler.
    EXPECT_FALSE(std::filesystem::exists(home / "config" / "Corvantis" / "logs" / "Corvantis.log"));
}

TEST(GuiProgram, TestCrashProducesACrashReport) {
    test::TempDir home("tesk-gui");
    // Started without a display. The crash must give a non-zero exit code, a log line and at least
    // one file in the crashes folder.
    const ProgramRun run = runProgram(home, {}, false, {{"TESK_TEST_CRASH", "1"}});
    EXPECT_NE(run.result.exitCode, 0);
    const std::string log = appLog(home);
    EXPECT_NE(log.find("Crashing on purpose (TESK_TEST_CRASH)"), std::string::npos) << log;
    const auto crashes = home / "config" / "Corvantis" / "crashes";
    ASSERT_TRUE(std::filesystem::is_directory(crashes));
    EXPECT_FALSE(std::filesystem::is_empty(crashes));

    // Zero is no request.
    test::TempDir calm("tesk-gui");
    // Uses a separate home, `calm`, so the crashes folder from the first run cannot affect this
    // check.
    const ProgramRun zero =
        runProgram(calm, {}, true, {{"TESK_TEST_CRASH", "0"}, {"TESK_TEST_EXIT_AFTER_FRAMES", "2"}});
    EXPECT_EQ(zero.result.exitCode, 0) << zero.output;
}

// The 27 splats expected in the log are the 27 grid points that writeCubePly writes. The
// upper-case .PLY extension is used as given.
TEST(GuiProgram, SceneFileIsShownWithoutAProject) {
    test::TempDir home("tesk-gui");
    test::writeCubePly(home / "cube.PLY");
    // Drives the program instead of ending it after a set number of frames. It waits until the
    // scene view and the load line have appeared before the driver closes the window.
    const ProgramRun run = test::driveProgram(home, {(home / "cube.PLY").string()}, R"SH(
wait_view "scene cube.PLY"
wait_log "Loaded 27 splats"
)SH");
    EXPECT_EQ(run.result.exitCode, 0) << run.output;
    const std::string log = appLog(home);
    EXPECT_NE(log.find("Loaded 27 splats from " + (home / "cube.PLY").string()), std::string::npos) << log;
    EXPECT_EQ(log.find("Created project"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(home / "cube_corvantis"));
}

}  // namespace
}  // namespace tesk
