#pragma once
// The desktop program started for real, on a virtual X server (Xvfb), with a private home and settings
// folder; optionally driven by xdotool as a user would.
#include <map>
#include <string>
#include <vector>

#include "capture/ProcessRunner.h"
#include "tests/support/TestSupport.h"

namespace tesk::test {

struct ProgramRun {
    ProcessResult result;
    std::string output;
};

// Runs the program until it ends by itself; when `display`, on a 1280x1024 virtual X server of its own. Each
// virtual X server (its pid in $XVFB_PID for the programs on it) gets a display number no other running
// server has, admits only its run's clients and has ended, its socket removed, when the call returns.
ProgramRun runProgram(const TempDir& home, const std::vector<std::string>& args, bool display,
                      std::map<std::string, std::string> env = {});

// Starts the program on a 1600x1000 virtual screen, waits for its window, runs `actions` (bash lines), then
// closes the window as its close button does and waits for the program to end. The program's output is in
// the result; the run fails when the program ends early, a wait runs out (60 s) or the program is still
// running 60 s after the close. The program reports its state (TESK_TEST_POPUPS=1, set unless `env` says
// otherwise). The actions see $WID (the window), $PID (the program) and these functions:
//   wait_popup NAME   until the top-most popup is NAME; sets PX PY PW PH
//   wait_no_popup     until no popup is open
//   wait_view VIEW    until a frame showed VIEW: "start", "project NAME" or "scene FILE-NAME"
//   wait_button NAME  until a frame drew the header button NAME (Home); sets BX BY BW BH
//   wait_idle         until a frame was drawn with no job running
//   wait_size W H     until a frame was drawn at W x H
//   wait_rest         until the program, its frames drawn and settled after the last input below, waits
//                     for events
//   wait_log TEXT     until the application log holds TEXT
//   wait_file PATH    until PATH exists
//   wait_until WHAT COMMAND...  until COMMAND succeeds
//   click X Y         a left click at window pixel X,Y
//   hover X Y         the pointer moved to window pixel X,Y
//   key KEYS...       key presses, one after another (xdotool key names)
//   drop PATHS...     the files dropped on the window, as a file manager drops them
//   screenshot NAME   the window saved as $TESK_GUI_SCREENSHOTS/NAME.png, when that variable is set
//   alive             fails the run when the program has ended
ProgramRun driveProgram(const TempDir& home, const std::vector<std::string>& args, const std::string& actions,
                        std::map<std::string, std::string> env = {});

// The desktop application's log file.
std::string appLog(const TempDir& home);

// A scene file of 27 coloured points on a 3x3x3 grid.
void writeCubePly(const std::filesystem::path& file);

// Two tiny pictures in `folder`, enough to open a project.
void writeTwoPictures(const std::filesystem::path& folder);

}  // namespace tesk::test
