// The desktop program's windows driven as a user drives them: errors raised inside a window, Escape over a
// menu, and the batch window's list.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/app/GuiDriver.h"

namespace tesk {
namespace {

namespace fs = std::filesystem;
using test::appLog;
using test::driveProgram;
using test::ProgramRun;

// Stand-ins first on PATH for the helper programs the windows start. Each records its arguments in
// HOME/<name>-calls.txt. xdg-open fails; zenity answers with the path in HOME/answer, or cancels without one.
std::map<std::string, std::string> withFakeHelpers(const test::TempDir& home) {
    test::writeTextFile(home / "bin" / "xdg-open",
                        "#!/bin/sh\necho \"$*\" >> \"$HOME/xdg-open-calls.txt\"\nexit 3\n");
    test::writeTextFile(home / "bin" / "zenity",
                        "#!/bin/sh\necho \"$*\" >> \"$HOME/zenity-calls.txt\"\n"
                        "[ -s \"$HOME/answer\" ] || exit 1\ncat \"$HOME/answer\"\n");
    for (const char* name : {"xdg-open", "zenity"})
        fs::permissions(home / "bin" / name, fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    return {{"PATH", (home / "bin").string() + ":" + (path ? path : "")}, {"TESK_TEST_POPUPS", "1"}};
}

// Shell functions for the actions: wait until zenity has been called N times, or until the log holds TEXT.
const char* kWaits = R"SH(
pickers() { if [ -e "$HOME/zenity-calls.txt" ]; then grep -c -- "--title=" "$HOME/zenity-calls.txt"; else echo 0; fi; }
picked() { [ "$(pickers)" -ge "$1" ]; }
wait_pickers() { wait_until "zenity called $1 times" picked "$1"; }
)SH";

// About → "Show Licenses.txt" with a failing xdg-open: the error shows at once above the About window, Enter
// answers it, and About is still open under it; Escape under the error is not About's.
TEST(GuiWindows, ErrorRaisedInAWindowShowsAboveIt) {
    test::TempDir home("tesk-gui");
    auto env = withFakeHelpers(home);
    env["TESK_TEST_OPEN"] = "about";
    const ProgramRun run = driveProgram(home, {}, std::string(kWaits) + R"SH(
wait_popup "##help"
# The link is the last button of the scrolled-down body.
xdotool mousemove --window $WID $((PX + 200)) $((PY + 300))
for i in $(seq 60); do xdotool click 5; done
for dy in 0 -6 6 -12 12; do
  click $((PX + 40)) $((PY + PH - 126 + dy))
  for i in $(seq 40); do [ -e "$HOME/xdg-open-calls.txt" ] && break 2; sleep 0.05; done
done
wait_popup "Pipeline error"
key Escape
wait_popup "Pipeline error"
key Return
wait_popup "##help"
key Escape
wait_no_popup
)SH",
                                        env);
    EXPECT_EQ(run.result.exitCode, 0) << run.output;
    EXPECT_NE(test::readTextFile(home / "xdg-open-calls.txt").find("bin"), std::string::npos);
    EXPECT_NE(appLog(home).find("xdg-open ended with code 3"), std::string::npos) << appLog(home);
}

// Escape with the Device menu open in Preferences closes the menu only; a second Escape closes Preferences.
TEST(GuiWindows, EscapeOverAMenuClosesOnlyTheMenu) {
    test::TempDir home("tesk-gui");
    auto env = withFakeHelpers(home);
    env["TESK_TEST_OPEN"] = "prefs";
    const ProgramRun run = driveProgram(home, {}, R"SH(
wait_popup "##prefs"
for dy in 0 -6 6; do
  click $((PX + 440)) $((PY + 290 + dy))
  for i in $(seq 20); do top_popup | grep -q "^popup ##Popup_" && break 2; sleep 0.05; done
done
top_popup | grep -q "^popup ##Popup_" || fail "the Device menu did not open"
key Escape
wait_popup "##prefs"
key Escape
wait_no_popup
)SH",
                                        env);
    EXPECT_EQ(run.result.exitCode, 0) << run.output;
    EXPECT_FALSE(fs::exists(home / "zenity-calls.txt")) << "a click opened a picker";
}

// In the batch window: × removes its own row (the row's full-width button does not take the press), and a
// folder without media is refused with the reason, in an error above the window and in the log.
TEST(GuiWindows, BatchRowsAreRemovedAndEmptyFoldersRefused) {
    test::TempDir home("tesk-gui");
    test::writeTwoPictures(home / "first");
    test::writeTwoPictures(home / "second");
    fs::create_directories(home / "nothing" / "here");
    fs::create_directories(home / "out");
    auto env = withFakeHelpers(home);
    env["TESK_TEST_OPEN"] = "batch";
    const ProgramRun run = driveProgram(home, {}, std::string(kWaits) + R"SH(
wait_popup "##batch"
# Add Captures: the file picker gives no file for a folder, so the folder picker follows.
# Each input waits for the program to come to rest after the one before: a click that comes while a slow
# frame is drawn would otherwise merge with the next one.
add() {
  echo "$HOME/$1" > "$HOME/answer"; n=$(pickers); click $((PX + 81)) $((PY + PH - 24)); wait_pickers $((n + 2))
  wait_rest
}
add first
add second
# The first row's remove button.
click $((PX + 322)) $((PY + 102))
wait_rest
add nothing
wait_popup "Pipeline error"
key Return
wait_popup "##batch"
echo "$HOME/out" > "$HOME/answer"
click $((PX + 232)) $((PY + PH - 24))
wait_pickers 7
wait_rest
click $((PX + PW - 60)) $((PY + PH - 24))
wait_log "Batch finished"
)SH",
                                        env);
    EXPECT_EQ(run.result.exitCode, 0) << run.output;
    const std::string log = appLog(home);
    EXPECT_NE(log.find("nothing holds no images, videos or COLMAP reconstruction"), std::string::npos) << log;
    EXPECT_NE(log.find("Batch: building second (1 of 1)"), std::string::npos) << log;
    EXPECT_EQ(log.find("Batch: building first"), std::string::npos) << log;
}

}  // namespace
}  // namespace tesk
