/*
 * Launches xdg-open as a detached child with posix_spawnp, with its standard streams on /dev/null
 * and in a new process group. Failure goes to the optional callback either at once (spawn error)
 * or later from a reaper thread (nonzero exit). revealInFileManager only chooses which path to
 * hand over.
 */
#include "capture/OpenExternal.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace tesk {

void openExternal(const std::string& target, const OpenFailure& onFailure) {
    // An empty target does nothing and does not call onFailure.
    if (target.empty()) return;
    posix_spawn_file_actions_t actions;
    // If the file actions cannot be set up, the call returns without reporting anything.
    if (posix_spawn_file_actions_init(&actions) != 0) return;
    // With all three standard streams on /dev/null, the handler neither reads our input nor writes
    // into our terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own group, so a Ctrl+C in our terminal does not reach the viewer it starts.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);

    std::string program = "xdg-open";
    std::string argument = target;
    // argv needs writable char pointers; these local copies stay alive until posix_spawnp returns.
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    // posix_spawnp searches PATH and returns an error number instead of setting errno.
    const int error = posix_spawnp(&pid, "xdg-open", &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        if (onFailure)
            onFailure(error == ENOENT
                          ? "Nothing can open " + target +
                                ": xdg-open is not installed (it comes with the xdg-utils package)."
                          : "Could not start xdg-open for " + target + ": " +
                                std::generic_category().message(error) + ".");
        return;
    }
    // xdg-open returns once it has handed the target over; reap it without making the caller wait.
    std::thread([pid, target, onFailure] {
        int status = 0;
        // If waitpid fails for a reason other than EINTR, status stays 0 and nothing is reported.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // Only a normal exit with a nonzero code is reported; a handler killed by a signal is not.
        if (onFailure && WIFEXITED(status) && WEXITSTATUS(status) != 0)
            onFailure("Could not open " + target + ": xdg-open ended with code " +
                      std::to_string(WEXITSTATUS(status)) + ".");
    }).detach();
}

void revealInFileManager(const std::string& target, const OpenFailure& onFailure) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path path(target);
    // The error_code overload makes a missing or unreadable path count as not a regular file
    // instead of throwing. For example, "/data/a.jpg" opens "/data", while a bare "a.jpg" has no
    // parent path and is opened itself.
    if (fs::is_regular_file(path, ec) && path.has_parent_path()) {
        openExternal(path.parent_path().string(), onFailure);
    } else {
        openExternal(target, onFailure);
    }
}

}  // namespace tesk
