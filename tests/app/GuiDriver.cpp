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

// Run by bash as: script PROGRAM CLOSER OUTPUT ARGS...; the actions are inserted at @ACTIONS@.
const char* kDriverScript = R"SH(
PROGRAM=$1; CLOSER=$2; OUT=$3; shift 3
fail() { echo "driver: $*"; kill -9 $PID 2>/dev/null; cat "$OUT"; exit 90; }
alive() { kill -0 $PID 2>/dev/null || fail "the program ended early"; }
top_popup() { grep '^popup ' "$OUT" | tail -n 1; }
wait_popup() {
  for i in $(seq 200); do
    line=$(top_popup)
    case "$line" in "popup $1 "*) set -- ${line#"popup $1 "}; PX=$1; PY=$2; PW=$3; PH=$4; return ;; esac
    alive; sleep 0.05
  done
  fail "no popup $1 (last: $(top_popup))"
}
wait_no_popup() {
  for i in $(seq 200); do [ "$(top_popup)" = "popup none" ] && return; alive; sleep 0.05; done
  fail "a popup stays open: $(top_popup)"
}
# This Dear ImGui sees only the key and button state at each frame, so a press is held over a few frames.
click() {
  alive; xdotool mousemove --window $WID $1 $2; sleep 0.15
  xdotool mousedown 1; sleep 0.15; xdotool mouseup 1; sleep 0.2
}
key() { for k in "$@"; do alive; xdotool keydown $k; sleep 0.3; xdotool keyup $k; sleep 0.2; done; }
"$PROGRAM" "$@" >"$OUT" 2>&1 &
PID=$!
for i in $(seq 300); do
  WID=$(xdotool search --onlyvisible --name '^Corvantis' 2>/dev/null | head -n 1)
  [ -n "$WID" ] && break
  alive; sleep 0.1
done
[ -n "$WID" ] || fail "no window"
# No window manager gives the focus; the interface reads the pointer only in a focused window.
xdotool windowfocus --sync $WID
sleep 0.3
@ACTIONS@
alive
"$CLOSER" $WID || fail "could not ask the window to close"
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
                           TESK_CLOSE_WINDOW, (home / "program-output.txt").string()});
    all.insert(all.end(), args.begin(), args.end());
    ProgramRun run;
    run.result = runProcess(
        findOnPath("xvfb-run"), all, [&](const std::string& line) { run.output += line + "\n"; },
        programOptions(home, std::move(env)));
    return run;
}

std::string appLog(const TempDir& home) {
    return readTextFile(home / "config" / "Corvantis" / "logs" / "Corvantis.log");
}

void writeTwoPictures(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    for (const char* name : {"a.jpg", "b.jpg"})
        ffmpegOrThrow(
            {"-f", "lavfi", "-i", "color=c=red:s=32x32", "-frames:v", "1", (folder / name).string()});
}

}  // namespace tesk::test
