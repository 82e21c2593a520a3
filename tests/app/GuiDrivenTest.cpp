// The desktop program driven as a user drives it: xdotool clicks, keys and resizes on a virtual X server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/BatchQueue.h"
#include "tests/app/GuiDriver.h"
#include "tests/support/SyntheticDataset.h"

namespace tesk {
namespace {

namespace fs = std::filesystem;
using test::appLog;
using test::driveProgram;
using test::ProgramRun;

// A zenity stand-in first on PATH: it records each call in zenity-calls.txt and answers with
// $ZENITY_ANSWER (a chosen folder), or cancels when that is empty.
std::map<std::string, std::string> withFakeZenity(const test::TempDir& home, const std::string& answer) {
    test::writeTextFile(home / "bin" / "zenity",
                        "#!/bin/sh\necho \"$*\" >> \"$HOME/zenity-calls.txt\"\n"
                        "[ -n \"$ZENITY_ANSWER\" ] || exit 1\necho \"$ZENITY_ANSWER\"\n");
    fs::permissions(home / "bin" / "zenity", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    return {{"PATH", (home / "bin").string() + ":" + (path ? path : "")},
            {"ZENITY_ANSWER", answer},
            {"TESK_TEST_POPUPS", "1"}};
}

int lineCount(const fs::path& file) {
    if (!fs::exists(file)) return 0;
    const std::string text = test::readTextFile(file);
    return int(std::count(text.begin(), text.end(), '\n'));
}

TEST(GuiDriven, ProjectViewSurvivesEveryWidth) {
    test::TempDir home("tesk-gui");
    test::writeTwoPictures(home / "media");
    // Without a window manager nothing enforces the window's minimum size, so every width reaches the
    // layout; 526 once left a card no width at all.
    const ProgramRun run = driveProgram(home, {(home / "media").string()}, R"SH(
for w in 1000 700 640 560 537 536 535 527 526 525 500 400 300 120 30; do
  xdotool windowsize $WID $w 700; sleep 0.15; alive
done
xdotool windowsize $WID 1200 800; sleep 0.2
)SH");
    EXPECT_EQ(run.result.exitCode, 0) << run.output;
    EXPECT_NE(appLog(home).find("Opened project media"), std::string::npos);
}

TEST(GuiDriven, ErrorOverAnOpenWindowIsShownAndAnswered) {
    // An error that arrives while the About window is open waits above nothing: it shows, its OK answers a
    // click, and the About window comes back after it.
    test::TempDir home("tesk-gui");
    ProgramRun run = driveProgram(home, {"/no/such/path"}, R"SH(
wait_popup "Pipeline error"
click $((PX + 30)) $((PY + PH - 25))
wait_popup "##help"
key Escape
wait_no_popup
)SH",
                                  {{"TESK_TEST_OPEN", "about"}, {"TESK_TEST_POPUPS", "1"}});
    EXPECT_EQ(run.result.exitCode, 0) << run.output;

    // Enter on the error answers the error only; an arrow then a space open the one card's picker.
    test::TempDir keys("tesk-gui");
    run = driveProgram(keys, {}, R"SH(
wait_popup "Pipeline error"
key Return
wait_no_popup
sleep 0.3
[ -e "$HOME/zenity-calls.txt" ] && fail "Enter on the error also opened a picker"
key Right space
sleep 0.5
wait_no_popup
)SH",
                       [&] {
                           auto env = withFakeZenity(keys, "");
                           env["TESK_TEST_OPEN"] = "error";
                           return env;
                       }());
    EXPECT_EQ(run.result.exitCode, 0) << run.output;
    ASSERT_EQ(lineCount(keys / "zenity-calls.txt"), 1);
    EXPECT_NE(test::readTextFile(keys / "zenity-calls.txt").find("project"), std::string::npos);
}

}  // namespace
}  // namespace tesk
