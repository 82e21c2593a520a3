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

// Runs the program (under xvfb-run when `display`) until it ends by itself.
ProgramRun runProgram(const TempDir& home, const std::vector<std::string>& args, bool display,
                      std::map<std::string, std::string> env = {});

// Starts the program on a 1600x1000 virtual screen, waits for its window, runs `actions` (bash lines), then
// closes the window as its close button does and waits for the program to end. The program's output is in
// the result; the run fails when the program ends early or is still running 60 s after the close.
// The actions see $WID (the window) and $PID (the program), and these functions:
//   wait_popup NAME  until the top-most popup is NAME; sets PX PY PW PH (needs TESK_TEST_POPUPS=1)
//   wait_no_popup    until no popup is open
//   click X Y        a left click at window pixel X,Y
//   key KEYS...      key presses, one after another (xdotool key names)
//   alive            fails the run when the program has ended
ProgramRun driveProgram(const TempDir& home, const std::vector<std::string>& args, const std::string& actions,
                        std::map<std::string, std::string> env = {});

// The desktop application's log file.
std::string appLog(const TempDir& home);

// Two tiny pictures in `folder`, enough to open a project.
void writeTwoPictures(const std::filesystem::path& folder);

}  // namespace tesk::test
