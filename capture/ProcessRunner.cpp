#include "capture/ProcessRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

extern char** environ;

namespace tesk {

namespace {

// Process groups of the children that are running now, so that they can be killed from the crash handler
// and at exit. Plain atomics: readable from a signal handler.
constexpr int kMaxChildGroups = 256;
std::atomic<pid_t> gChildGroups[kMaxChildGroups];

int registerChildGroup(pid_t group) {
    for (int i = 0; i < kMaxChildGroups; ++i) {
        pid_t expected = 0;
        if (gChildGroups[i].compare_exchange_strong(expected, group)) return i;
    }
    return -1;  // more children than slots: they still die with their run, just not from a crash
}

void unregisterChildGroup(int slot) {
    if (slot >= 0) gChildGroups[slot].store(0);
}

void installExitHook() {
    static std::once_flag once;
    std::call_once(once, [] { std::atexit([] { killAllChildProcessGroups(); }); });
}

std::string errnoText(int error) {
    char buffer[256];
    return std::string(strerror_r(error, buffer, sizeof buffer));
}

// Owns one file descriptor.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// Keeps our descriptors away from 0, 1 and 2, so the child's dup2 calls cannot overwrite one with another.
int aboveStandardStreams(int fd) {
    if (fd < 0 || fd > 2) return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

bool makePipe(Fd& readEnd, Fd& writeEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    readEnd.reset(aboveStandardStreams(fds[0]));
    writeEnd.reset(aboveStandardStreams(fds[1]));
    return readEnd.get() >= 0 && writeEnd.get() >= 0;
}

std::string envValue(const std::vector<std::string>& environment, const std::string& name) {
    for (const std::string& entry : environment)
        if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
            entry[name.size()] == '=')
            return entry.substr(name.size() + 1);
    return {};
}

bool envHas(const std::vector<std::string>& environment, const std::string& name) {
    for (const std::string& entry : environment)
        if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
            entry[name.size()] == '=')
            return true;
    return false;
}

// The files execve should try, like execvp but on the child's own PATH and never in the current folder
// through an empty PATH piece.
std::vector<std::string> executableCandidates(const std::string& exe,
                                              const std::vector<std::string>& environment) {
    if (exe.empty()) return {};
    if (exe.find('/') != std::string::npos) return {exe};
    std::string path =
        envHas(environment, "PATH") ? envValue(environment, "PATH") : "/usr/local/bin:/usr/bin:/bin";
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) {
            std::string dir = path.substr(start, end - start);
            if (dir.back() != '/') dir += '/';
            out.push_back(dir + exe);
        }
        start = end + 1;
    }
    return out;
}

// What the child reports through the error pipe when it cannot become the program.
struct SpawnFailure {
    int stage;  // 1: working folder, 2: exec
    int error;
};

void writeFailure(int fd, int stage, int error) {
    SpawnFailure failure{stage, error};
    ssize_t ignored = ::write(fd, &failure, sizeof failure);
    (void)ignored;
}

// Between fork and exec only async-signal-safe calls: everything is prepared by the parent.
[[noreturn]] void childAfterFork(pid_t parent, int nullFd, int outFd, int errorFd, const char* workingDir,
                                 const std::vector<char*>& candidates, char* const* argv, char* const* envp) {
    ::setpgid(0, 0);
    // Dies with the thread that started it, even when we are killed without a chance to clean up.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);

    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    if (nullFd >= 0) {
        ::dup2(nullFd, 0);
    } else {
        ::close(0);
    }
    ::dup2(outFd, 1);
    ::dup2(outFd, 2);

    if (workingDir && ::chdir(workingDir) != 0) {
        writeFailure(errorFd, 1, errno);
        ::_exit(127);
    }
    int error = ENOENT;
    bool sawAccessError = false;
    for (char* candidate : candidates) {
        ::execve(candidate, argv, envp);
        if (errno == EACCES) sawAccessError = true;
        if (errno != ENOENT && errno != ENOTDIR && errno != EACCES) {
            error = errno;
            break;
        }
        error = sawAccessError ? EACCES : errno;
    }
    writeFailure(errorFd, 2, error);
    ::_exit(127);
}

// The body of the reader thread: splits the merged output into lines (LF or CR ends one; empty lines are
// dropped), hands each to the callback and keeps the last kTailLines.
void readPipeLines(int readFd, int stopFd, const LineCallback& onLine, std::deque<std::string>& tail,
                   std::mutex& runMutex) {
    std::string pending;
    auto finishLine = [&] {
        if (pending.empty()) return;
        if (onLine) {
            try {
                onLine(pending);
            } catch (const std::exception&) {
                // A faulty observer must not stop the reading, or the child would block on a full pipe.
            } catch (...) {
            }
        }
        tail.push_back(pending);
        if (tail.size() > kTailLines) tail.pop_front();
        pending.clear();
    };
    char buffer[4096];
    for (;;) {
        pollfd fds[2] = {{readFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents != 0) break;  // told to stop: only a process outside the group still writes
        if (fds[0].revents == 0) continue;
        ssize_t n = ::read(readFd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard<std::mutex> lock(runMutex);
        for (ssize_t i = 0; i < n; ++i) {
            char c = buffer[i];
            if (c == '\n' || c == '\r') {
                finishLine();
            } else {
                pending.push_back(c);
            }
        }
    }
    std::lock_guard<std::mutex> lock(runMutex);
    finishLine();
}

// Exit status of a child waited for with waitpid, signals as 128 + signal.
int32_t exitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

// True once the child has ended; leaves it unreaped so that its process group id cannot be reused before
// the group is killed.
bool hasEnded(pid_t pid) {
    siginfo_t info{};
    for (;;) {
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
            return info.si_pid == pid;
        if (errno != EINTR) return true;  // nothing left to wait for
    }
}

// Waits up to `timeout` for the child to end: on its pidfd when the kernel offers one, else by polling.
bool waitForEnd(pid_t pid, int pidFd, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (hasEnded(pid)) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (pidFd >= 0) {
            pollfd p{pidFd, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
        }
    }
}

}  // namespace

void killAllChildProcessGroups() noexcept {
    for (int i = 0; i < kMaxChildGroups; ++i) {
        pid_t group = gChildGroups[i].load();
        if (group > 0) ::kill(-group, SIGKILL);
    }
}

std::string displayCommandLine(const std::string& exe, const std::vector<std::string>& args) {
    std::string out = exe;
    for (const std::string& arg : args) {
        out += ' ';
        if (arg.find_first_of(" \t\"") != std::string::npos) {
            out += '"';
            out += arg;
            out += '"';
        } else {
            out += arg;
        }
    }
    return out;
}

std::vector<std::string> buildEnvironmentBlock(const ProcessOptions& options) {
    std::vector<std::string> names;
    std::vector<std::string> values;
    auto set = [&](const std::string& name, const std::string& value) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name) {
                values[i] = value;
                return;
            }
        }
        names.push_back(name);
        values.push_back(value);
    };
    for (char** entry = environ; entry && *entry; ++entry) {
        const char* eq = std::strchr(*entry, '=');
        if (!eq || eq == *entry) continue;
        std::string name(*entry, static_cast<std::size_t>(eq - *entry));
        bool seen = false;
        for (const std::string& n : names) seen = seen || n == name;
        if (!seen) set(name, eq + 1);  // the first entry wins, as for getenv
    }
    for (const auto& [name, value] : options.env) set(name, value);
    if (!options.pathPrepend.empty()) {
        std::string prefix;
        for (const std::string& dir : options.pathPrepend) {
            if (!prefix.empty()) prefix += ':';
            prefix += dir;
        }
        std::string current;
        bool hasPath = false;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == "PATH") {
                current = values[i];
                hasPath = true;
            }
        }
        // No trailing ':' when there was no PATH: an empty piece would mean the current folder.
        set("PATH", hasPath && !current.empty() ? prefix + ":" + current : prefix);
    }
    std::vector<std::string> block;
    block.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) block.push_back(names[i] + "=" + values[i]);
    return block;
}

ProcessResult runProcess(const std::string& exe, const std::vector<std::string>& args,
                         const LineCallback& onLine, const ProcessOptions& options) {
    ProcessResult result;
    installExitHook();

    // Everything the child needs is built before fork: after it, only async-signal-safe calls are allowed.
    std::vector<std::string> environment = buildEnvironmentBlock(options);
    std::vector<std::string> candidates = executableCandidates(exe, environment);
    if (candidates.empty()) {
        result.error = errnoText(ENOENT);
        return result;
    }
    std::vector<std::string> argvStrings;
    argvStrings.push_back(exe);
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : argvStrings) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& s : environment) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<char*> candidatePtrs;
    for (std::string& s : candidates) candidatePtrs.push_back(s.data());
    std::string workingDir = options.workingDir;

    Fd outRead, outWrite, errorRead, errorWrite, stopRead, stopWrite;
    if (!makePipe(outRead, outWrite) || !makePipe(errorRead, errorWrite) || !makePipe(stopRead, stopWrite)) {
        result.error = "could not create a pipe";
        return result;
    }
    Fd nullFd(aboveStandardStreams(::open("/dev/null", O_RDONLY | O_CLOEXEC)));

    // The reader starts before the child exists, so a failure to start it leaves no orphan behind.
    std::deque<std::string> tail;
    std::mutex runMutex;
    std::promise<void> readerDone;
    std::future<void> readerFinished = readerDone.get_future();
    std::thread reader([&, done = std::move(readerDone)]() mutable {
        try {
            readPipeLines(outRead.get(), stopRead.get(), onLine, tail, runMutex);
        } catch (const std::exception&) {
            // Out of memory while collecting lines: the run still ends normally, with what was kept.
        }
        done.set_value();
    });
    auto finishReader = [&](std::chrono::milliseconds grace) {
        if (!reader.joinable()) return;
        // Output still held open by a process that left our group must not keep the run waiting forever.
        if (readerFinished.wait_for(grace) != std::future_status::ready) {
            char byte = 1;
            ssize_t ignored = ::write(stopWrite.get(), &byte, 1);
            (void)ignored;
        }
        reader.join();
    };
    // Whatever way this call is left, the child's group is killed and reaped and the reader joined.
    pid_t unreaped = -1;
    int slot = -1;
    auto reap = [&] {
        if (unreaped <= 0) return;
        ::kill(-unreaped, SIGKILL);
        unregisterChildGroup(slot);
        int status = 0;
        while (::waitpid(unreaped, &status, 0) < 0 && errno == EINTR) {
        }
        unreaped = -1;
    };
    struct Cleanup {
        std::function<void()> run;
        ~Cleanup() { run(); }
    } cleanup{[&] {
        reap();
        finishReader(std::chrono::milliseconds(2000));
    }};

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        childAfterFork(parent, nullFd.get(), outWrite.get(), errorWrite.get(),
                       workingDir.empty() ? nullptr : workingDir.c_str(), candidatePtrs, argv.data(),
                       envp.data());
    }
    const int forkError = errno;
    outWrite.reset();
    errorWrite.reset();
    nullFd.reset();
    if (pid < 0) {
        result.error = errnoText(forkError);
        finishReader(std::chrono::milliseconds(5000));
        return result;
    }
    ::setpgid(pid, pid);  // also from here, so the group exists before we might have to kill it
    unreaped = pid;
    slot = registerChildGroup(pid);

    SpawnFailure failure{0, 0};
    ssize_t got;
    do {
        got = ::read(errorRead.get(), &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof failure)) {
        reap();
        result.error = failure.stage == 1
                           ? "cannot enter the folder " + workingDir + ": " + errnoText(failure.error)
                           : errnoText(failure.error);
        finishReader(std::chrono::milliseconds(5000));
        return result;
    }
    result.started = true;

    Fd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    const auto deadline = options.timeout.count() > 0 ? std::chrono::steady_clock::now() + options.timeout
                                                      : std::chrono::steady_clock::time_point::max();
    bool ended = false;
    while (!(ended = waitForEnd(pid, pidFd.get(), std::chrono::milliseconds(100)))) {
        result.cancelled = options.cancel && options.cancel->load();
        result.timedOut = !result.cancelled && std::chrono::steady_clock::now() >= deadline;
        if (result.cancelled || result.timedOut) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            ended = waitForEnd(pid, pidFd.get(), std::chrono::milliseconds(5000));
            break;
        }
    }

    // The run is over: whatever the child started goes with it.
    ::kill(-pid, SIGKILL);
    unregisterChildGroup(slot);
    if (ended) {
        int status = 0;
        pid_t waited;
        do {
            waited = ::waitpid(pid, &status, 0);
        } while (waited < 0 && errno == EINTR);
        unreaped = -1;
        result.exitCode = waited == pid ? exitCodeOf(status) : 1;
    } else {
        unreaped = -1;
        // Killed but not yet gone (stuck in the kernel): reap it in the background.
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
        result.exitCode = 1;
    }
    if (result.cancelled || result.timedOut) result.exitCode = 1;

    // Every process of the group is gone now; only one that left the group can still hold the pipe.
    finishReader(std::chrono::milliseconds(2000));
    std::lock_guard<std::mutex> lock(runMutex);
    result.tail.assign(tail.begin(), tail.end());
    return result;
}

}  // namespace tesk
