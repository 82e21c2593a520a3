#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tesk {

struct ProcessOptions {
    std::string workingDir;                     // empty: the caller's current folder
    std::map<std::string, std::string> env;     // variables set or replaced in the child's environment
    std::vector<std::string> pathPrepend;       // folders put in front of the child's PATH, in this order
    const std::atomic<bool>* cancel = nullptr;  // the caller's flag; null: the run cannot be cancelled
    std::chrono::milliseconds timeout{0};       // a run still going after this long is ended; 0: no limit
};

struct ProcessResult {
    int32_t exitCode = -1;  // the child's exit code; 128 + signal when a signal ended it; 1 when ended by us
    bool cancelled = false;
    bool started = false;  // false: the program could not be started, `error` says why
    std::string error;
    std::vector<std::string> tail;  // the last output lines (at most kTailLines), oldest first
    bool timedOut = false;          // ended because it outlasted `timeout`
};

inline constexpr std::size_t kTailLines = 40;

using LineCallback = std::function<void(const std::string& line)>;

// Runs `exe` (a path, or a name looked up on the child's PATH) with `args`, never through a shell. The
// child gets /dev/null as input, one pipe for both output streams, and its own process group; the whole
// group is killed when the run ends or is cancelled, so nothing it started outlives the call. `onLine` is
// called on the reader thread for every non-empty line, in order, never after the return; it must return
// promptly. Blocks until the child has ended and its output has been read. Failure to start is reported in
// the result, never thrown.
ProcessResult runProcess(const std::string& exe, const std::vector<std::string>& args,
                         const LineCallback& onLine, const ProcessOptions& options = {});

// The command as shown in logs: `exe`, then each argument after a space, in double quotes when it holds a
// space, a tab or a double quote.
std::string displayCommandLine(const std::string& exe, const std::vector<std::string>& args);

// The child's environment ("NAME=value" entries): ours, with `env` applied and `pathPrepend` put in front of
// PATH, separated by ':'.
std::vector<std::string> buildEnvironmentBlock(const ProcessOptions& options);

// Kills the process group of every child that is running now. Async-signal-safe: the crash handler and the
// exit handler call it so that children never outlive us.
void killAllChildProcessGroups() noexcept;

}  // namespace tesk
