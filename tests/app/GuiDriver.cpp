#include "tests/app/GuiDriver.h"

#include <filesystem>

#include "tests/support/Media.h"

namespace tesk::test {

namespace {

const std::string kProgram = std::string(TESK_BINARY_DIR) + "/bin/Corvantis";

// Run by bash as: script GEOMETRY COMMAND ARGS...; runs COMMAND with DISPLAY on a virtual X server of its own
// and ends that server before it ends itself.
// The server picks its display number itself (-displayfd): it takes the first number whose socket no running
// server holds, which is atomic, so neither other tests nor lock files and sockets left in /tmp by servers
// that died can make two runs share a display. It is in a session of its own and gets SIGTERM when this
// script dies, so that killing the run's process group (which the process runner does when a run ends, times
// out or is cancelled) never kills it before it has removed its socket. It admits only clients that hold a
// cookie of this run.
const char* kXServerScript = R"SH(
GEOMETRY=$1; shift
XDIR=$(mktemp -d "$HOME/.xserver.XXXXXX") || { echo "xserver: no private folder in $HOME"; exit 91; }
export XAUTHORITY=$XDIR/auth
: >"$XAUTHORITY"
XPID=
stop_xserver() {
  status=$?
  if [ -n "$XPID" ]; then
    # A failed run shows what the server said, in case it bears on the failure.
    [ $status -eq 0 ] || { echo "xserver: display :$N, Xvfb's log:"; cat "$XDIR/log"; }
    kill -TERM $XPID 2>/dev/null
    for i in $(seq 600); do kill -0 $XPID 2>/dev/null || break; sleep 0.05; done
    if kill -0 $XPID 2>/dev/null; then
      echo "xserver: Xvfb still running 30 s after SIGTERM"; cat "$XDIR/log"; kill -KILL $XPID
    fi
    wait $XPID 2>/dev/null
  fi
  rm -rf "$XDIR"
}
trap stop_xserver EXIT
# The server loads every cookie in its file at start, whatever display the entry names; the clients look
# theirs up by the display number, known only once the server runs.
COOKIE=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
xauth -q -f "$XAUTHORITY" add :0 . "$COOKIE" || exit 91
# -noreset: by default the server resets when its last client leaves, closing every connection, so a program
# connecting just as one of the driver's xdotool calls ends would be dropped mid-handshake.
exec {XFD}< <(exec setpriv --pdeathsig TERM setsid Xvfb -displayfd 3 -noreset -nolisten tcp -auth "$XAUTHORITY" \
                -screen 0 "$GEOMETRY" 3>&1 >"$XDIR/log" 2>&1)
XPID=$!
read -t 60 -u $XFD N
exec {XFD}<&-
if [ -z "$N" ]; then echo "xserver: Xvfb did not start in 60 s"; cat "$XDIR/log"; exit 91; fi
export DISPLAY=:$N XVFB_PID=$XPID
xauth -q -f "$XAUTHORITY" add "$DISPLAY" . "$COOKIE" || exit 91
"$@"
)SH";

// `command` run by bash on a virtual screen of its own of `geometry` (WIDTHxHEIGHTxDEPTH).
std::vector<std::string> onVirtualScreen(const std::string& geometry,
                                         const std::vector<std::string>& command) {
    std::vector<std::string> all{"-c", kXServerScript, "xserver", geometry};
    all.insert(all.end(), command.begin(), command.end());
    return all;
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
        exe = "bash";
        all.insert(all.begin(), kProgram);
        all = onVirtualScreen("1280x1024x24", all);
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
    std::vector<std::string> command{"bash",   "-c",     script,
                                     "driver", kProgram, (home / "program-output.txt").string()};
    command.insert(command.end(), args.begin(), args.end());
    env.emplace("TESK_TEST_POPUPS", "1");
    env["CLOSE_WINDOW"] = TESK_CLOSE_WINDOW;
    env["DROP_FILES"] = TESK_DROP_FILES;
    env["SCREENSHOT"] = TESK_SCREENSHOT;
    ProgramRun run;
    run.result = runProcess(
        "bash", onVirtualScreen("1600x1000x24", command),
        [&](const std::string& line) { run.output += line + "\n"; }, programOptions(home, std::move(env)));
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
