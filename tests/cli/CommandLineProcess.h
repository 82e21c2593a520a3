#pragma once
// Runs the real console program as a child process with its standard output and error captured apart.
#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tesk::test {

struct CliResult {
    int exitCode = -1;  // 128 + signal when the program died of a signal; -1 when it had to be killed
    std::string out;
    std::string err;
};

using EnvList = std::vector<std::pair<std::string, std::string>>;

class CliProcess {
  public:
    // Starts CorvantisCLI with `args` (after the program name), standard input from /dev/null and the
    // process environment with `env` set over it (an empty value removes the variable).
    CliProcess(const std::vector<std::string>& args, const EnvList& env);
    // Kills and reaps a program that is still running.
    ~CliProcess();
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;

    // Collects output until `until` holds for the standard error so far; false when the program ended or
    // `seconds` passed first.
    bool waitForStderr(const std::function<bool(const std::string&)>& until, double seconds);
    void sendSignal(int signal);
    // Collects the rest of the output and the exit code; kills the program after `seconds`.
    CliResult finish(double seconds);

  private:
    // Reads what is available within `timeoutMs`; false once both pipes are closed.
    bool pump(int timeoutMs);

    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    CliResult result_;
};

// Starts the program and waits for it.
CliResult runCli(const std::vector<std::string>& args, const EnvList& env, double seconds = 600);

}  // namespace tesk::test
