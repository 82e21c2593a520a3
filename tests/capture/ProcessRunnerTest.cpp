/*
 * Tests runProcess, which starts a program, merges its stdout and stderr into non-empty lines
 * passed to a callback, and returns a ProcessResult with the exit status, a start error or the
 * tail of the output. ProcessOptions adds a working folder, environment overrides and PATH
 * prefixes (combined by buildEnvironmentBlock), a cancel flag and a timeout. A signal is reported
 * as 128 plus its number, a failed start as -1 with an errno-style message, and cancel or timeout
 * as 1. The checks on killed grandchildren poll /proc, because those processes are not our
 * children and cannot be waited on.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "capture/ProcessRunner.h"
#include "tests/support/TestSupport.h"

namespace tesk {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using test::writeTextFile;
namespace fs = std::filesystem;

// Runs a script through /bin/sh -c. Lines are collected only when a vector is given, so callers
// that need only the result pass nullptr.
ProcessResult runShell(const std::string& script, std::vector<std::string>* lines = nullptr,
                       const ProcessOptions& options = {}) {
    return runProcess(
        "/bin/sh", {"-c", script},
        [lines](const std::string& line) {
            if (lines) lines->push_back(line);
        },
        options);
}

// A process that is gone or only waits to be reaped counts as dead.
bool processAlive(pid_t pid) {
    // A missing /proc entry means the process is gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state letter follows the ')' that closes the command name; searching from the end copes
    // with ')' or spaces inside the name. For "123 (sleep) S ...", close + 2 points at 'S', and
    // 'Z' marks a zombie.
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Polls every 10 ms. False means the process was still alive at the deadline.
bool waitUntilDead(pid_t pid, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (processAlive(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The pid file may not exist yet or may be half written, so it is reread until a positive number
// parses. 0 means none appeared before the timeout.
pid_t readPid(const fs::path& file, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::ifstream in(file);
        pid_t pid = 0;
        if (in >> pid && pid > 0) return pid;
        if (std::chrono::steady_clock::now() > deadline) return 0;
        std::this_thread::sleep_for(10ms);
    }
}

TEST(ProcessRunnerTest, SplitsOutputIntoNonEmptyLines) {
    std::vector<std::string> lines;
    // "a\r\n\r\nb" shows three things: '\r' is stripped, the empty line in between is dropped, and
    // a last line without a newline still counts.
    ProcessResult r = runShell("printf 'a\\r\\n\\r\\nb'", &lines);
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(r.tail, (std::vector<std::string>{"a", "b"}));
}

TEST(ProcessRunnerTest, MergesBothStreamsInWritingOrder) {
    std::vector<std::string> lines;
    // Lines written alternately to stdout and stderr arrive in the order they were written, as one
    // sequence.
    runShell("echo one; echo two >&2; echo three", &lines);
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three"}));
}

TEST(ProcessRunnerTest, KeepsTheLastFortyLinesButReportsAll) {
    std::vector<std::string> lines;
    ProcessResult r = runShell("i=1; while [ $i -le 100 ]; do echo line$i; i=$((i+1)); done", &lines);
    ASSERT_EQ(lines.size(), 100u);
    ASSERT_EQ(r.tail.size(), 40u);
    EXPECT_EQ(r.tail.front(), "line61");
    EXPECT_EQ(r.tail.back(), "line100");
}

// "first" must reach the callback at least 300 ms before the run returns, which shows lines are
// delivered as they arrive rather than after exit.
TEST(ProcessRunnerTest, LinesArriveWhileTheChildRuns) {
    std::atomic<bool> sawFirst{false};
    std::chrono::steady_clock::time_point firstAt, end;
    auto start = std::chrono::steady_clock::now();
    ProcessResult r =
        runProcess("/bin/sh", {"-c", "echo first; sleep 0.5; echo second"}, [&](const std::string& line) {
            if (line == "first") {
                firstAt = std::chrono::steady_clock::now();
                sawFirst = true;
            }
        });
    end = std::chrono::steady_clock::now();
    ASSERT_TRUE(sawFirst);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_LT(firstAt - start, end - start - 300ms);
}

TEST(ProcessRunnerTest, ReportsExitCodesAndSignals) {
    struct Case {
        const char* script;
        int expected;
    };
    // A shell that kills itself with a signal gives 128 plus the signal number; for example,
    // SIGTERM (15) gives 143.
    for (const Case& c : {Case{"exit 0", 0}, Case{"exit 7", 7}, Case{"kill -TERM $$", 128 + SIGTERM},
                          Case{"kill -ABRT $$", 128 + SIGABRT}, Case{"kill -KILL $$", 128 + SIGKILL}}) {
        ProcessResult r = runShell(c.script);
        EXPECT_TRUE(r.started) << c.script;
        EXPECT_FALSE(r.cancelled) << c.script;
        EXPECT_EQ(r.exitCode, c.expected) << c.script;
    }
}

// A start failure never calls the callback, and gives started false, exitCode -1 and the system
// error text. An empty name and a name not on PATH both read as a missing file, and a
// non-executable file reads as Permission denied.
TEST(ProcessRunnerTest, ProgramsThatCannotStartGiveAClearError) {
    TempDir dir;
    writeTextFile(dir / "plain.txt", "not a program\n");
    struct Case {
        std::string exe;
        ProcessOptions options;
        std::string error;
    };
    // A missing working folder is reported with the folder named before the error text.
    ProcessOptions badFolder;
    badFolder.workingDir = (dir / "missing").string();
    const std::vector<Case> cases = {
        {(dir / "no-such-program").string(), {}, "No such file or directory"},
        {"corvantis-no-such-program", {}, "No such file or directory"},
        {"", {}, "No such file or directory"},
        {(dir / "plain.txt").string(), {}, "Permission denied"},
        {"/bin/true", badFolder,
         "cannot enter the folder " + badFolder.workingDir + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        bool called = false;
        ProcessResult r = runProcess(
            c.exe, {}, [&](const std::string&) { called = true; }, c.options);
        EXPECT_FALSE(r.started) << c.exe;
        EXPECT_EQ(r.exitCode, -1) << c.exe;
        EXPECT_EQ(r.error, c.error) << c.exe;
        EXPECT_FALSE(called);
    }
}

// "read x" fails at once, so the child gets empty input and never our own. pwd is compared after
// canonical, because the temp folder may be reached through a symlink.
TEST(ProcessRunnerTest, ChildReadsNothingAndRunsInTheGivenFolder) {
    TempDir dir;
    ProcessOptions options;
    options.workingDir = dir.path().string();
    std::vector<std::string> lines;
    ProcessResult r =
        runShell("if read x; then echo got-input; else echo no-input; fi; pwd", &lines, options);
    EXPECT_EQ(r.exitCode, 0);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "no-input");
    EXPECT_EQ(fs::canonical(lines[1]), fs::canonical(dir.path()));
}

TEST(ProcessRunnerTest, EnvironmentOverridesAndPathPrefix) {
    TempDir dir;
    writeTextFile(dir / "a" / "corvantis-probe", "#!/bin/sh\necho from-a\n");
    writeTextFile(dir / "b" / "corvantis-probe", "#!/bin/sh\necho from-b\n");
    fs::permissions(dir / "a" / "corvantis-probe", fs::perms::owner_all);
    fs::permissions(dir / "b" / "corvantis-probe", fs::perms::owner_all);

    ProcessOptions options;
    options.env["CORVANTIS_TEST_VALUE"] = "hello world";
    // Prefixes come before the inherited PATH in the given order, so the probe found in both a and
    // b resolves to a.
    options.pathPrepend = {(dir / "a").string(), (dir / "b").string()};
    std::vector<std::string> lines;
    ProcessResult r =
        runShell("echo \"$CORVANTIS_TEST_VALUE\"; echo \"$PATH\"; corvantis-probe", &lines, options);
    ASSERT_TRUE(r.started);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "hello world");
    // getenv may return null, so an unset PATH compares as empty.
    const std::string inherited = std::getenv("PATH") ? std::getenv("PATH") : "";
    EXPECT_EQ(lines[1], (dir / "a").string() + ":" + (dir / "b").string() + ":" + inherited);
    EXPECT_EQ(lines[2], "from-a");

    // The program itself is looked up on the child's PATH.
    lines.clear();
    r = runProcess(
        "corvantis-probe", {}, [&](const std::string& l) { lines.push_back(l); }, options);
    EXPECT_TRUE(r.started) << r.error;
    EXPECT_EQ(lines, (std::vector<std::string>{"from-a"}));
}

// With no options, the block equals our own environ apart from order, so both are sorted before
// comparing.
TEST(ProcessRunnerTest, EnvironmentBlockRules) {
    ProcessOptions none;
    std::vector<std::string> block = buildEnvironmentBlock(none);
    std::vector<std::string> ours;
    for (char** e = environ; *e; ++e) ours.push_back(*e);
    std::sort(block.begin(), block.end());
    std::sort(ours.begin(), ours.end());
    EXPECT_EQ(block, ours);

    ProcessOptions options;
    // An overridden PATH and a prefix merge into a single PATH entry, with the prefix first.
    options.env["PATH"] = "/custom";
    options.pathPrepend = {"/first"};
    block = buildEnvironmentBlock(options);
    EXPECT_EQ(std::count_if(block.begin(), block.end(),
                            [](const std::string& e) { return e.rfind("PATH=", 0) == 0; }),
              1);
    EXPECT_NE(std::find(block.begin(), block.end(), "PATH=/first:/custom"), block.end());

    // Without any PATH the prefix stands alone: a trailing ':' would add the current folder.
    options.env["PATH"] = "";
    block = buildEnvironmentBlock(options);
    EXPECT_NE(std::find(block.begin(), block.end(), "PATH=/first"), block.end());
}

// The shell starts a background sleep, writes its pid and waits. Setting the cancel flag must end
// both the shell and the sleep well before the 30 s the sleep would take.
TEST(ProcessRunnerTest, CancelKillsChildAndGrandchild) {
    TempDir dir;
    const fs::path pidFile = dir / "grandchild.pid";
    std::atomic<bool> cancel{false};
    ProcessOptions options;
    options.cancel = &cancel;
    ProcessResult r;
    auto started = std::chrono::steady_clock::now();
    std::thread run([&] {
        r = runShell("sleep 30 & echo $! > '" + pidFile.string() + "'; echo ready; wait", nullptr, options);
    });
    // Waits until the grandchild pid is written, so cancel is set only after both processes exist.
    pid_t grandchild = readPid(pidFile, 5s);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(processAlive(grandchild));
    cancel = true;
    run.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(waitUntilDead(grandchild, 2s));
}

// A 300 ms timeout ends the sleeping run, marks it timedOut rather than cancelled and keeps the
// line printed before. A 20 s timeout leaves a quick run's own exit code in place.
TEST(ProcessRunnerTest, TimeoutEndsOnlyARunThatOutlastsIt) {
    ProcessOptions options;
    options.timeout = 300ms;
    const auto started = std::chrono::steady_clock::now();
    const ProcessResult slow = runShell("echo waiting; sleep 30", nullptr, options);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_TRUE(slow.timedOut);
    EXPECT_FALSE(slow.cancelled);
    EXPECT_EQ(slow.exitCode, 1);
    EXPECT_EQ(slow.tail, std::vector<std::string>{"waiting"});

    options.timeout = 20s;
    const ProcessResult quick = runShell("exit 3", nullptr, options);
    EXPECT_FALSE(quick.timedOut);
    EXPECT_EQ(quick.exitCode, 3);
}

// The shell exits at once while its background sleep still holds the output open. The run must
// still return within 3 s, and the sleep, whose pid was printed, must then die.
TEST(ProcessRunnerTest, GrandchildThatOutlivesTheChildIsKilledWhenTheRunEnds) {
    std::vector<std::string> lines;
    auto start = std::chrono::steady_clock::now();
    ProcessResult r = runShell("sleep 30 & echo $!", &lines);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(r.exitCode, 0);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(waitUntilDead(static_cast<pid_t>(std::stol(lines[0])), 2s));
}

TEST(ProcessRunnerTest, OutputHeldByAnEscapedProcessDoesNotHangTheRun) {
    std::vector<std::string> lines;
    auto start = std::chrono::steady_clock::now();
    // setsid puts the sleep in a new session while it still holds the output pipe. The run must
    // return within 5 s anyway, and the test kills the sleep itself afterwards.
    ProcessResult r = runShell("setsid sleep 30 & sleep 0.3; echo $!", &lines);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(r.exitCode, 0);
    ASSERT_EQ(lines.size(), 1u);
    ::kill(static_cast<pid_t>(std::stol(lines[0])), SIGKILL);
}

// Four runs at once print 200 lines each. Every line must land in its own run's vector, with that
// run's own exit code.
TEST(ProcessRunnerTest, SeveralRunsAtOnceKeepTheirOwnOutput) {
    constexpr int kRuns = 4;
    std::vector<ProcessResult> results(kRuns);
    std::vector<std::vector<std::string>> lines(kRuns);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRuns; ++i) {
        threads.emplace_back([&, i] {
            results[i] = runShell("n=0; while [ $n -lt 200 ]; do echo run" + std::to_string(i) +
                                      "; n=$((n+1)); done; exit " + std::to_string(10 + i),
                                  &lines[i]);
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kRuns; ++i) {
        EXPECT_EQ(results[i].exitCode, 10 + i);
        ASSERT_EQ(lines[i].size(), 200u);
        for (const std::string& line : lines[i]) ASSERT_EQ(line, "run" + std::to_string(i));
    }
}

// One thread keeps starting two-second runs while thirty quick runs are timed.
TEST(ProcessRunnerTest, ChildrenStartedOnOtherThreadsDoNotHoldOurOutputOpen) {
    std::atomic<bool> stop{false};
    std::thread longRuns([&] {
        while (!stop) runShell("sleep 2");
    });
    std::chrono::steady_clock::duration slowest{};
    for (int i = 0; i < 30; ++i) {
        auto start = std::chrono::steady_clock::now();
        runShell("echo quick");
        slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
    }
    stop = true;
    longRuns.join();
    // A leaked pipe end would keep a quick run waiting for the two-second sleeper.
    EXPECT_LT(slowest, 1500ms);
}

// The shell writes its pid and then execs sleep, so ending the child process groups hits sleep
// directly and the result shows SIGKILL, 128 + 9 = 137.
TEST(ProcessRunnerTest, KillAllChildProcessGroupsEndsRunningChildren) {
    ProcessResult r;
    TempDir dir;
    const fs::path pidFile = dir / "child.pid";
    std::thread run([&] { r = runShell("echo $$ > '" + pidFile.string() + "'; exec sleep 30"); });
    ASSERT_GT(readPid(pidFile, 5s), 0);
    killAllChildProcessGroups();
    run.join();
    EXPECT_EQ(r.exitCode, 128 + SIGKILL);
}

// A forked helper runs the child and is then killed with SIGKILL, which gives it no chance to
// clean up. The child must still die, so its life has to be tied to the process that started it.
TEST(ProcessRunnerTest, ChildDiesWithTheProcessThatStartedIt) {
    TempDir dir;
    const fs::path pidFile = dir / "child.pid";
    pid_t helper = ::fork();
    ASSERT_GE(helper, 0);
    if (helper == 0) {
        // In the forked copy, the helper leaves through _exit and so skips the exit handlers and
        // test teardown inherited from the test process.
        runProcess("/bin/sh", {"-c", "echo $$ > '" + pidFile.string() + "'; exec sleep 30"}, {});
        ::_exit(0);
    }
    pid_t child = readPid(pidFile, 5s);
    ::kill(helper, SIGKILL);
    int status = 0;
    ::waitpid(helper, &status, 0);
    // This is checked only after the helper is reaped, so a missing pid cannot leave the helper
    // behind.
    ASSERT_GT(child, 0);
    EXPECT_TRUE(waitUntilDead(child, 2s));
}

// The callback throws on every line, yet all three lines are still read and kept in tail, and the
// exit code is unaffected.
TEST(ProcessRunnerTest, AThrowingCallbackDoesNotStopTheReading) {
    int calls = 0;
    ProcessResult r = runProcess("/bin/sh", {"-c", "echo a; echo b; echo c"}, [&](const std::string&) {
        ++calls;
        throw std::runtime_error("observer failed");
    });
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(r.tail.size(), 3u);
    EXPECT_EQ(r.exitCode, 0);
}

// An argument holding a space, tab or '"' is wrapped in quotes with nothing escaped inside. An
// empty argument adds nothing, leaving two spaces, and an empty program still leaves its
// separating space.
TEST(ProcessRunnerTest, DisplayCommandLine) {
    EXPECT_EQ(displayCommandLine("ffmpeg", {"-i", "my clip.mp4", "", "a\"b", "tab\there"}),
              "ffmpeg -i \"my clip.mp4\"  \"a\"b\" \"tab\there\"");
    EXPECT_EQ(displayCommandLine("", {"feature_extractor", "--x", "1"}), " feature_extractor --x 1");
}

}  // namespace
}  // namespace tesk
