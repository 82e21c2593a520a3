// The desktop program's windows driven as a user drives them: errors raised inside a window, Escape over a
// menu, the batch window's list, and windows that stay inside a main window made smaller.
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

// A window open while the main window shrinks from 1440 x 900 to its smallest, 880 x 600, is placed inside it
// again, also after the user dragged it (which keeps it inside too), and its Done button then works. The case
// is given to the actions as POPUP, DRAG ("DX DY", by the window's top edge, or empty) and DONE (how it is
// closed: a click in shell arithmetic over the window's rectangle PX PY PW PH, or a key).
TEST(GuiWindows, OpenWindowStaysInsideAShrunkMainWindow) {
    struct Case {
        const char* open;
        const char* popup;
        const char* drag;
        const char* done;
        const char* textSize = "";
    };
    const Case cases[] = {
        {"batch", "##batch", "", "click $((PX + PW - 55)) $((PY + 30))"},
        {"batch", "##batch", "400 -100", "click $((PX + PW - 55)) $((PY + 30))"},
        {"about", "##help", "", "click $((PX + PW - 60)) $((PY + PH - 25))"},
        {"about", "##help", "-250 60", "key Escape"},
        {"cli", "##cli", "", "click $((PX + PW - 60)) $((PY + PH - 25))"},
        {"mcp", "##mcp", "", "click $((PX + PW - 60)) $((PY + 30))"},
        {"prefs", "##prefs", "", "click $((PX + PW - 60)) $((PY + PH - 35))"},
        // Taller than the window can be: the rest scrolls.
        {"prefs", "##prefs", "", "click $((PX + PW - 70)) $((PY + PH - 45))", "1.5"},
        // The small questions, with their title bars, are centred the same way.
        {"error", "Pipeline error", "", "click $((PX + 60)) $((PY + PH - 25))"},
        {"batchmenu", "Batch", "300 200", "click $((PX + 315)) $((PY + PH - 25))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.open) + " dragged by '" + c.drag + "', text size '" + c.textSize +
                     "', closed by " + c.done);
        test::TempDir home("tesk-gui");
        std::map<std::string, std::string> env = {
            {"TESK_TEST_OPEN", c.open}, {"POPUP", c.popup}, {"DRAG", c.drag}, {"DONE", c.done}};
        if (*c.textSize) env["TESK_TEST_TEXT_SIZE"] = c.textSize;
        const ProgramRun run = driveProgram(home, {}, R"SH(
SHOT=$TESK_TEST_OPEN${DRAG:+-dragged}${TESK_TEST_TEXT_SIZE:+-$TESK_TEST_TEXT_SIZE}
inside() {
  [ $PX -ge 0 ] && [ $PY -ge 0 ] && [ $((PX + PW)) -le $1 ] && [ $((PY + PH)) -le $2 ] ||
    fail "$(top_popup) is not inside $1 x $2"
}
wait_size 1440 900
wait_popup "$POPUP"
wait_rest
# A drag: the pointer goes halfway, then all the way, each time until the window has followed it (frames go
# on while the button is held; the press may be seen only where the pointer already is, hence a pixel's
# wobble).
moved_to() {
  J=$((1 - ${J:-0})); xdotool mousemove --window $WID $(($1 + J)) $2; [ "$(top_popup)" != "$3" ]
}
if [ -n "$DRAG" ]; then
  set -- $DRAG
  X=$((PX + PW / 2)); Y=$((PY + 5))
  hover $X $Y; wait_rest
  note_rest; xdotool mousedown 1
  line=$(top_popup)
  wait_until "the window dragged" moved_to $((X + $1 / 2)) $((Y + $2 / 2)) "$line"
  line=$(top_popup)
  wait_until "the window dragged further" moved_to $((X + $1)) $((Y + $2)) "$line"
  xdotool mouseup 1; wait_rest
  wait_popup "$POPUP"
  inside 1440 900
fi
screenshot $SHOT-before
note_rest; xdotool windowsize $WID 880 600; wait_size 880 600; wait_rest
wait_popup "$POPUP"
screenshot $SHOT-after
inside 880 600
# In large text, what no longer fits scrolls inside the window: the wheel brings the footer into view.
if [ -n "$TESK_TEST_TEXT_SIZE" ]; then
  hover $((PX + PW / 2)) $((PY + PH / 2))
  for i in $(seq 10); do xdotool click 5; done
  wait_rest
fi
eval "$DONE"
wait_no_popup
)SH",
                                            env);
        EXPECT_EQ(run.result.exitCode, 0) << run.output;
    }
}

}  // namespace
}  // namespace tesk
