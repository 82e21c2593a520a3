// The virtual X server under a driven run: private to the run, and gone with its socket however the run ends.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>

#include "tests/app/GuiDriver.h"

namespace tesk {
namespace {

// A zombie that whoever inherited it has not reaped yet has ended too.
bool processEnded(pid_t pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    std::string stat;
    try {
        stat = test::readTextFile("/proc/" + std::to_string(pid) + "/stat");
    } catch (const std::exception&) {
        return true;
    }
    const auto close = stat.rfind(')');
    return close != std::string::npos && stat.compare(close, 4, ") Z ") == 0;
}

TEST(GuiDriver, TheVirtualServerIsPrivateAndEndsWithTheRun) {
    struct Ending {
        const char* name;
        const char* actions;
        int exitCode;
    };
    const Ending endings[] = {
        {"the run ends normally", "", 0},
        {"a driver step fails", "fail on purpose", 90},
        // As the process runner does when a run times out or is cancelled.
        {"the run's process group is killed", "kill -KILL 0", 128 + SIGKILL},
    };
    for (const Ending& ending : endings) {
        SCOPED_TRACE(ending.name);
        test::TempDir home("tesk-gui");
        const auto record = home / "xserver.txt";
        const std::string actions = R"SH(
socket=/tmp/.X11-unix/X${DISPLAY#:}
if XAUTHORITY=/dev/null xdotool getdisplaygeometry >/dev/null 2>&1; then access=open; else access=closed; fi
echo "$(cat /proc/$XVFB_PID/comm) $XVFB_PID ${DISPLAY#:} $(stat -c %i "$socket") $access" >"$HOME/xserver.txt"
)SH" + std::string(ending.actions);
        const test::ProgramRun run = test::driveProgram(home, {}, actions);
        EXPECT_EQ(run.result.exitCode, ending.exitCode) << run.output;

        std::istringstream fields(test::readTextFile(record));
        std::string command, access;
        pid_t pid = 0;
        int display = -1;
        ino_t socketInode = 0;
        fields >> command >> pid >> display >> socketInode >> access;
        ASSERT_EQ(command, "Xvfb") << test::readTextFile(record);
        EXPECT_EQ(access, "closed") << "a client without the run's cookie was let in";

        // Only when the whole group is killed is there no script left to wait for the server.
        if (ending.exitCode == 128 + SIGKILL) {
            EXPECT_TRUE(test::waitUntil([&] { return processEnded(pid); }, 30.0));
        } else {
            EXPECT_TRUE(processEnded(pid));
        }
        // A server of another test may have taken the number since: then the socket is its own.
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(display);
        struct stat info {};
        if (::stat(socket.c_str(), &info) == 0) {
            EXPECT_NE(info.st_ino, socketInode) << socket << " is left";
        }
        const std::filesystem::path lock = "/tmp/.X" + std::to_string(display) + "-lock";
        if (std::filesystem::exists(lock)) {
            EXPECT_NE(std::stoi(test::readTextFile(lock)), pid) << lock << " is left";
        }
    }
}

}  // namespace
}  // namespace tesk
