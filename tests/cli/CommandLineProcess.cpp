/*
 * Starts the console program in a forked child with standard input from /dev/null and its standard
 * output and error on two pipes, then reads both pipes in the parent. The constructor builds argv
 * and the merged environment, then forks and execs. pump polls the read ends and appends to
 * result_ until each pipe reaches end of file. waitForStderr and finish both drive pump. finish
 * reaps the child and sets pid_ to -1, so the destructor neither signals nor waits again.
 */
#include "tests/cli/CommandLineProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <stdexcept>

extern char** environ;

namespace tesk::test {

namespace {

using Clock = std::chrono::steady_clock;

// Maps a waitpid status to a shell-style code: a normal exit gives its status, death by a signal
// gives 128 plus the signal number (SIGTERM, 15, gives 143), and anything else gives -1.
int exitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

CliProcess::CliProcess(const std::vector<std::string>& args, const EnvList& env) {
    // Everything the child needs is built before fork: only async-signal-safe calls may follow it.
    std::vector<std::string> argStore;
    argStore.push_back(TESK_CLI_BINARY);
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::map<std::string, std::string> vars;
    // Copies the current environment into a map so each override below replaces or removes one
    // name; entries without '=' are dropped, and the child receives its variables sorted by name.
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const size_t eq = entry.find('=');
        if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : env) {
        // An empty value removes the variable, so {"HOME", ""} leaves the child with no HOME
        // rather than an empty one.
        if (value.empty()) {
            vars.erase(name);
        } else {
            vars[name] = value;
        }
    }
    std::vector<std::string> envStore;
    for (const auto& [name, value] : vars) envStore.push_back(name + "=" + value);
    std::vector<char*> argv;
    // These pointers point into argStore and envStore, which must stay alive and unchanged until
    // execve runs in the child.
    for (std::string& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    int outPipe[2];
    int errPipe[2];
    // O_CLOEXEC keeps every pipe end out of the executed program; dup2 clears the flag on the
    // copies made at descriptors 1 and 2.
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // In the child, a failed execve ends it with code 127, which finish then reports as the exit
    // code.
    if (pid_ == 0) {
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, STDIN_FILENO);
        ::dup2(outPipe[1], STDOUT_FILENO);
        ::dup2(errPipe[1], STDERR_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // The write ends were closed first so that these read ends reach end of file once the child
    // has closed its copies.
    outFd_ = outPipe[0];
    errFd_ = errPipe[0];
}

CliProcess::~CliProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
}

bool CliProcess::pump(int timeoutMs) {
    pollfd fds[2];
    int n = 0;
    if (outFd_ >= 0) fds[n++] = {outFd_, POLLIN, 0};
    if (errFd_ >= 0) fds[n++] = {errFd_, POLLIN, 0};
    if (n == 0) return false;
    const int ready = ::poll(fds, static_cast<nfds_t>(n), timeoutMs);
    // A timeout or a failed poll reads nothing but still reports the pipes as open, so callers go
    // back and check their own deadline.
    if (ready <= 0) return true;
    for (int i = 0; i < n; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buffer[4096];
        const ssize_t got = ::read(fds[i].fd, buffer, sizeof(buffer));
        // An interrupted read is retried at the next pump; any other failure is handled like end
        // of file and closes that pipe.
        if (got < 0 && errno == EINTR) continue;
        std::string& text = fds[i].fd == outFd_ ? result_.out : result_.err;
        if (got > 0) {
            text.append(buffer, static_cast<size_t>(got));
        } else {
            int& fd = fds[i].fd == outFd_ ? outFd_ : errFd_;
            ::close(fd);
            fd = -1;
        }
    }
    return outFd_ >= 0 || errFd_ >= 0;
}

bool CliProcess::waitForStderr(const std::function<bool(const std::string&)>& until, double seconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (!until(result_.err)) {
        // pump returns true after each quiet 100 ms, so the deadline is checked at least that
        // often; the predicate gets one last look before false is returned.
        if (Clock::now() > end || !pump(100)) return until(result_.err);
    }
    return true;
}

void CliProcess::sendSignal(int signal) {
    if (pid_ > 0) ::kill(pid_, signal);
}

CliResult CliProcess::finish(double seconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    bool killed = false;
    while (pump(100)) {
        // After the deadline the child is killed once, and pumping continues until its pipes close
        // so no output is lost; the exit code is then -1, not 137.
        if (!killed && Clock::now() > end) {
            ::kill(pid_, SIGKILL);
            killed = true;
        }
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Marks the child as reaped so the destructor does not kill or wait for a process ID that may
    // since have been reused.
    pid_ = -1;
    result_.exitCode = killed ? -1 : exitCodeOf(status);
    return result_;
}

CliResult runCli(const std::vector<std::string>& args, const EnvList& env, double seconds) {
    CliProcess process(args, env);
    return process.finish(seconds);
}

}  // namespace tesk::test
