#include "tests/app/GuiDriver.h"

#include <unistd.h>

#include <filesystem>

#include "capture/ToolDiscovery.h"
#include "tests/support/Media.h"

namespace tesk::test {

namespace {

const std::string kProgram = std::string(TESK_BINARY_DIR) + "/bin/Corvantis";

// xvfb-run -a takes the first display without a lock file, so programs started at the same moment by
// parallel tests can pick the same one; each test begins its search at a number of its own.
std::vector<std::string> xvfbDisplayArgs() {
    return {"-a", "-n", std::to_string(100 + getpid() % 20000)};
}

ProcessOptions programOptions(const TempDir& home, std::map<std::string, std::string> env) {
    ProcessOptions options;
    options.env = std::move(env);
    options.env["HOME"] = home.path().string();
    options.env["XDG_CONFIG_HOME"] = (home / "config").string();
    options.workingDir = home.path().string();
    return options;
}

// Run by bash as: script PROGRAM OUTPUT ARGS...; the actions are inserted at @ACTIONS@. Every wait polls
// for what it waits for, with a deadline of 60 s; nothing waits a fixed time.
const char* kDriverScript = R"SH(
PROGRAM=$1; OUT=$2; shift 2
fail() { echo "driver: $*"; kill -9 $PID 2>/dev/null; cat "$OUT"; exit 90; }
alive() { kill -0 $PID 2>/dev/null || fail "the program ended early"; }
wait_until() {
  what=$1; shift
  for i in $(seq 1200); do "$@" && return; alive; sleep 0.05; done
  fail "waited 60 s for $what"
}
last_line() { grep "^$1 " "$OUT" | tail -n 1; }
is_line() { [ "$(last_line "$1")" = "$1 $2" ]; }
top_popup() { last_line popup; }
popup_is() { case "$(top_popup)" in "popup $1 "*) return 0 ;; esac; return 1; }
wait_popup() {
  wait_until "popup $1" popup_is "$1"
  line=$(top_popup); set -- ${line#"popup $1 "}; PX=$1; PY=$2; PW=$3; PH=$4
}
wait_no_popup() { wait_until "no popup open" is_line popup none; }
wait_view() { wait_until "view $1" is_line view "$1"; }
wait_idle() { wait_until "no job running" is_line busy 0; }
wait_size() { wait_until "a frame at $1x$2" is_line size "$1 $2"; }
button_shown() { line=$(last_line "button $1"); [ -n "$line" ] && [ "$line" != "button $1 none" ]; }
wait_button() {
  wait_until "button $1" button_shown "$1"
  line=$(last_line "button $1"); set -- ${line#"button $1 "}; BX=$1; BY=$2; BW=$3; BH=$4
}
# The frame count of the program's last rest; every input below notes it first, so that wait_rest waits
# for a rest that came after the input.
REST=0
note_rest() { line=$(last_line idle); REST=${line#idle }; REST=${REST:-0}; }
at_rest() {
  line=$(grep -E '^(popup|view|busy|size|button|idle) ' "$OUT" | tail -n 1)
  case "$line" in "idle "*) [ "${line#idle }" -gt "$REST" ] ;; *) false ;; esac
}
wait_rest() { wait_until "the program to wait for events" at_rest; }
wait_log() { wait_until "log line $1" grep -q -- "$1" "$XDG_CONFIG_HOME/Corvantis/logs/Corvantis.log"; }
wait_file() { wait_until "file $1" test -e "$1"; }
click() { alive; note_rest; xdotool mousemove --window $WID $1 $2 click 1; }
hover() { alive; note_rest; xdotool mousemove --window $WID $1 $2; }
key() { alive; note_rest; xdotool key "$@"; }
drop() { alive; note_rest; "$DROP_FILES" $WID "$@" || fail "could not drop $*"; }
screenshot() { [ -z "$TESK_GUI_SCREENSHOTS" ] || "$SCREENSHOT" $WID "$TESK_GUI_SCREENSHOTS/$1.png"; }
"$PROGRAM" "$@" >"$OUT" 2>&1 &
PID=$!
window_found() { WID=$(xdotool search --onlyvisible --name '^Corvantis' 2>/dev/null | head -n 1); [ -n "$WID" ]; }
wait_until "the window" window_found
# No window manager gives the focus; the interface reads the pointer only in a focused window.
xdotool windowfocus --sync $WID
@ACTIONS@
alive
"$CLOSE_WINDOW" $WID || fail "could not ask the window to close"
for i in $(seq 600); do kill -0 $PID 2>/dev/null || break; sleep 0.1; done
kill -0 $PID 2>/dev/null && fail "still running 60 s after the window was closed"
wait $PID; code=$?
cat "$OUT"
exit $code
)SH";

}  // namespace

ProgramRun runProgram(const TempDir& home, const std::vector<std::string>& args, bool display,
                      std::map<std::string, std::string> env) {
    ProgramRun run;
    std::vector<std::string> all = args;
    std::string exe = kProgram;
    if (display) {
        exe = findOnPath("xvfb-run");
        const std::vector<std::string> xvfb = xvfbDisplayArgs();
        all.insert(all.begin(), kProgram);
        all.insert(all.begin(), xvfb.begin(), xvfb.end());
    }
    run.result = runProcess(
        exe, all, [&](const std::string& line) { run.output += line + "\n"; },
        programOptions(home, std::move(env)));
    return run;
}

ProgramRun driveProgram(const TempDir& home, const std::vector<std::string>& args, const std::string& actions,
                        std::map<std::string, std::string> env) {
    std::string script = kDriverScript;
    script.replace(script.find("@ACTIONS@"), 9, actions);
    std::vector<std::string> all = xvfbDisplayArgs();
    all.insert(all.end(), {"-s", "-screen 0 1600x1000x24", "bash", "-c", script, "driver", kProgram,
                           (home / "program-output.txt").string()});
    all.insert(all.end(), args.begin(), args.end());
    env.emplace("TESK_TEST_POPUPS", "1");
    env["CLOSE_WINDOW"] = TESK_CLOSE_WINDOW;
    env["DROP_FILES"] = TESK_DROP_FILES;
    env["SCREENSHOT"] = TESK_SCREENSHOT;
    ProgramRun run;
    run.result = runProcess(
        findOnPath("xvfb-run"), all, [&](const std::string& line) { run.output += line + "\n"; },
        programOptions(home, std::move(env)));
    return run;
}

std::string appLog(const TempDir& home) {
    return readTextFile(home / "config" / "Corvantis" / "logs" / "Corvantis.log");
}

void writeCubePly(const std::filesystem::path& file) {
    std::string ply =
        "ply\nformat ascii 1.0\nelement vertex 27\nproperty float x\nproperty float y\nproperty float z\n"
        "property uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n";
    for (int i = 0; i < 27; ++i)
        ply += std::to_string(i % 3 - 1) + " " + std::to_string(i / 3 % 3 - 1) + " " +
               std::to_string(i / 9 - 1) + " 200 100 50\n";
    writeTextFile(file, ply);
}

void writeTwoPictures(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    for (const char* name : {"a.jpg", "b.jpg"})
        ffmpegOrThrow(
            {"-f", "lavfi", "-i", "color=c=red:s=32x32", "-frames:v", "1", (folder / name).string()});
}

}  // namespace tesk::test
