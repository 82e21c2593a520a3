// The desktop program driven as a user drives it: xdotool clicks, keys and resizes on a virtual X server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "engine/BatchQueue.h"
#include "tests/app/GuiDriver.h"
#include "tests/support/SyntheticDataset.h"

namespace tesk {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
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
    return {{"PATH", (home / "bin").string() + ":" + (path ? path : "")}, {"ZENITY_ANSWER", answer}};
}

int lineCount(const fs::path& file) {
    if (!fs::exists(file)) return 0;
    const std::string text = test::readTextFile(file);
    return int(std::count(text.begin(), text.end(), '\n'));
}

// The smoke test: the main navigation as a new user walks it. Every view change (Home, a drop, a picked
// project) happens between frames, so none of them may end the program or leave a crash report.
TEST(GuiDriven, MainNavigationWalk) {
    test::TempDir home("tesk-gui");
    test::writeTwoPictures(home / "media");
    test::writeCubePly(home / "scene.ply");
    auto env = withFakeZenity(home, (home / "media_corvantis").string());
    const ProgramRun run = driveProgram(home, {(home / "media").string()}, R"SH(
wait_view "project media"
# An idle window waits for events instead of redrawing.
wait_rest
wait_button Home
click $((BX + BW / 2)) $((BY + BH / 2))
wait_view start
drop "$HOME/scene.ply"
wait_view "scene scene.ply"
wait_log "Loaded 27 splats"
wait_button Home
click $((BX + BW / 2)) $((BY + BH / 2))
wait_view start
# The Batch card, its chooser's New Batch, and the Batch window's Done.
key Right Right Right Return
wait_popup Batch
click $((PX + 55)) $((PY + PH - 22))
wait_popup "##batch"
click $((PX + PW - 55)) $((PY + 30))
wait_no_popup
# Open Existing Project, answered by the picker with the project made at the start. The frames after the
# picker closes go on until the sidebar's cards have their height.
key Left Left Return
wait_view "project media"
wait_rest
screenshot after-picker
wait_button Home
click $((BX + BW / 2)) $((BY + BH / 2))
wait_view start
wait_rest
screenshot navigation-end
)SH",
                                        env);
    EXPECT_EQ(run.result.exitCode, 0) << run.output;
    const std::string log = appLog(home);
    EXPECT_EQ(log.find(" error: "), std::string::npos) << log;
    EXPECT_EQ(lineCount(home / "zenity-calls.txt"), 1);
    const fs::path crashes = home / "config" / "Corvantis" / "crashes";
    EXPECT_TRUE(!fs::exists(crashes) || fs::is_empty(crashes)) << log;
}

TEST(GuiDriven, ProjectViewSurvivesEveryWidth) {
    test::TempDir home("tesk-gui");
    test::writeTwoPictures(home / "media");
    // Without a window manager nothing enforces the window's minimum size, so every width reaches the
    // layout; 526 once left a card no width at all.
    const ProgramRun run = driveProgram(home, {(home / "media").string()}, R"SH(
wait_view "project media"
for w in 1000 700 640 560 537 536 535 527 526 525 500 400 300 120 30; do
  xdotool windowsize $WID $w 700; wait_size $w 700
done
xdotool windowsize $WID 1200 800; wait_size 1200 800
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
                                  {{"TESK_TEST_OPEN", "about"}});
    EXPECT_EQ(run.result.exitCode, 0) << run.output;

    // Enter on the error answers the error only; an arrow then a space open the one card's picker.
    test::TempDir keys("tesk-gui");
    run = driveProgram(keys, {}, R"SH(
wait_popup "Pipeline error"
key Return
wait_no_popup
[ -e "$HOME/zenity-calls.txt" ] && fail "Enter on the error also opened a picker"
key Right space
wait_file "$HOME/zenity-calls.txt"
wait_no_popup
)SH",
                       [&] {
                           auto env = withFakeZenity(keys, "");
                           env["TESK_TEST_OPEN"] = "error";
                           return env;
                       }());
    EXPECT_EQ(run.result.exitCode, 0) << run.output;
    ASSERT_EQ(lineCount(keys / "zenity-calls.txt"), 1);
    const std::string calls = test::readTextFile(keys / "zenity-calls.txt");
    EXPECT_NE(calls.find("Open an existing Corvantis project"), std::string::npos) << calls;
}

// Text-size shortcuts typed into the program. `chord` presses Ctrl+= as a person does: Ctrl, = 150 ms later,
// Ctrl released 20 ms after that and = 30 ms after Ctrl (the pauses are the input being simulated, not
// waits); xdotool's own `key ctrl+equal` sends all four within a millisecond. `wait_text N` waits for the
// text size to reach N percent and fails if it went past; `rest_text N` waits for the program to rest
// after reaching N (the chord's keys all up) and fails if it went past. (The program may rest between
// Ctrl and =, so a rest alone says nothing.)
const char* kTextSizeKeys = R"SH(
chord() {
  alive
  xdotool keydown ctrl; sleep 0.15; xdotool keydown equal; sleep 0.02; xdotool keyup ctrl; sleep 0.03
  xdotool keyup equal
}
text_reached() { line=$(last_line text); [ -n "$line" ] && [ "${line#text }" -ge $1 ]; }
rest_after_text() {
  awk -v n=$1 '/^text / && $2 >= n { seen = 1 } /^idle / && seen { rested = 1 } END { exit !rested }' "$OUT"
}
expect_text() { is_line text $1 || fail "text size $(last_line text), not $1"; }
wait_text() { wait_until "text size $1" text_reached $1; expect_text $1; }
rest_text() { wait_until "a rest at text size $1" rest_after_text $1; expect_text $1; }
)SH";

// The text size each frame showed, in percent.
std::vector<int> textSizesShown(const std::string& output) {
    std::vector<int> sizes;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("text ", 0) == 0) sizes.push_back(std::stoi(line.substr(5)));
    return sizes;
}

const std::vector<int> kTenSteps = {100, 110, 120, 130, 140, 150, 160, 170, 180, 190, 200};

// Every tap of Ctrl+= makes the text one step larger, however its four key events fall between frames.
TEST(GuiDriven, EachTextSizeShortcutActsOnce) {
    test::TempDir home("tesk-gui");
    const ProgramRun run = driveProgram(home, {}, kTextSizeKeys + std::string(R"SH(
wait_view start
wait_rest
for n in 110 120 130 140 150; do key ctrl+equal; rest_text $n; done
for n in 160 170 180 190 200; do chord; rest_text $n; done
)SH"));
    EXPECT_EQ(run.result.exitCode, 0) << run.output;
    EXPECT_EQ(textSizesShown(run.output), kTenSteps) << run.output;
}

// A saved queue of two training-only items, each far too long to finish during a test, in home/queue.
class GuiBatch : public ::testing::Test {
  protected:
    void SetUp() override {
        test::SyntheticOptions options;
        options.splats = 150;
        options.views = 8;
        options.width = 48;
        options.height = 36;
        test::writeSyntheticDataset(home_ / "scene", options);
        BatchQueue queue;
        queue.destination = (home_ / "queue").string();
        for (int i = 0; i < 2; ++i) {
            BatchItem item;
            item.colmapImport = (home_ / "scene").string();
            item.training.iterations = 1000000;
            queue.items.push_back(item);
        }
        queue.save();
    }

    // Loads the queue through the batch menu and starts it; the actions then run with the batch window's
    // rectangle in PX PY PW PH once its first item has started training.
    test::ProgramRun runBatch(const std::string& actions) {
        auto env = withFakeZenity(home_, (home_ / "queue").string());
        env["TESK_TEST_OPEN"] = "batchmenu";
        return driveProgram(home_, {}, R"SH(
wait_popup Batch
click $((PX + 150)) $((PY + PH - 22))
wait_popup "##batch"
click $((PX + PW - 60)) $((PY + PH - 24))
wait_log "Batch: building"
wait_log "images at up to"
)SH" + actions,
                            env);
    }

    json batchFile() const { return json::parse(test::readTextFile(home_ / "queue" / "batch.json")); }

    test::TempDir home_{"tesk-gui"};
};

TEST_F(GuiBatch, StopCancelsTheItemAndFreesTheWindow) {
    const ProgramRun run = runBatch(R"SH(
click $((PX + PW - 60)) $((PY + PH - 24))
wait_log "Batch finished"
wait_idle
click $((PX + PW - 55)) $((PY + 30))
wait_no_popup
)SH");
    EXPECT_EQ(run.result.exitCode, 0) << run.output;
    const std::string log = appLog(home_);
    EXPECT_NE(log.find("Batch finished: 2 projects"), std::string::npos) << log;
    EXPECT_EQ(batchFile()["items"][0]["state"], "waiting");
    EXPECT_EQ(log.find("(2 of 2)"), std::string::npos) << log;
}

TEST_F(GuiBatch, ClosingTheWindowEndsTheQueueWithoutTheNextItem) {
    const ProgramRun run = runBatch("");
    EXPECT_EQ(run.result.exitCode, 0) << run.output;
    const std::string log = appLog(home_);
    EXPECT_EQ(log.find("(2 of 2)"), std::string::npos) << log;
    EXPECT_EQ(batchFile()["items"][0]["state"], "waiting");
    EXPECT_EQ(batchFile()["items"][1]["state"], "waiting");
}

// While an item trains, frames are slow; each tap still acts once.
TEST_F(GuiBatch, EachTextSizeShortcutActsOnceDuringTraining) {
    const ProgramRun run = runBatch(kTextSizeKeys + std::string(R"SH(
for n in 110 120 130 140 150; do key ctrl+equal; wait_text $n; done
for n in 160 170 180 190 200; do chord; wait_text $n; done
)SH"));
    EXPECT_EQ(run.result.exitCode, 0) << run.output;
    EXPECT_EQ(textSizesShown(run.output), kTenSteps) << run.output;
}

}  // namespace
}  // namespace tesk
