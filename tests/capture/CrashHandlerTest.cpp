/*
 * Checks the crash handler end to end by forking a child for each case, pointing its configuration
 * folder at a temporary directory, installing the handler and then crashing it with a bad write,
 * endless recursion, an uncaught exception in a thread or abort. The parent decodes the child's
 * wait status, then reads the single report file under the crashes folder and matches its header,
 * time, signal, stack and log tail. Because each crash happens in a child, the test runner
 * survives it. The last two cases check that a second report in the same process is dropped, and
 * how signal numbers map to names.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <stdexcept>
#include <thread>

#include "capture/CrashHandler.h"
#include "capture/LogStore.h"
#include "tests/support/TestSupport.h"

namespace tesk {
namespace {

namespace fs = std::filesystem;
using test::readTextFile;
using test::TempDir;

// Runs `body` in a child process whose application-data folder lies in `dir`; returns the wait status.
int runInChild(const TempDir& dir, const std::function<void()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
        ::close(2);  // keep the user message out of the test output
        // Exceptions from body are swallowed, so a body that throws still ends with exit status 0
        // instead of unwinding through the test framework inside the child.
        try {
            body();
        } catch (...) {
        }
        ::_exit(0);  // never return into the test framework
    }
    // status holds the raw waitpid word; callers decode it with WIFSIGNALED/WTERMSIG or
    // WIFEXITED/WEXITSTATUS.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// Lists every file in the crashes folder under dir. A missing folder only sets ec and yields an
// empty list instead of throwing, so a case where no report was written fails on the size check.
std::vector<fs::path> reports(const TempDir& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir / "Corvantis" / "crashes", ec))
        out.push_back(entry.path());
    return out;
}

// Both the address and the target are volatile so the store is carried out as written and faults
// at 0x10, the address the first test expects the report to name.
[[gnu::noinline]] void writeToAddress16() {
    volatile uintptr_t address = 0x10;
    *reinterpret_cast<volatile int*>(address) = 1;
}

// For a non-negative depth this never returns normally. Each call holds a 512-byte volatile array
// and still reads frame[0] after the recursive call, so the call cannot become a loop and the
// stack grows until it overflows.
[[gnu::noinline]] int recurseForever(int depth) {
    if (depth < 0) return 0;
    volatile char frame[512];
    frame[depth % 512] = static_cast<char>(depth);
    return recurseForever(depth + 1) + frame[0];
}

TEST(CrashHandlerTest, AccessViolationReportHasSignalStackAndLastLogLines) {
    TempDir dir;
    const int status = runInChild(dir, [] {
        // static, so the store outlives the lambda's frame while the installed handler still
        // points at it during the crash.
        static LogStore log;
        for (int i = 1; i <= 100; ++i) log.add(0, "line " + std::to_string(i));
        CrashHandler::install("CorvantisTest", &log);
        writeToAddress16();
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);

    const auto files = reports(dir);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(
        std::regex_match(files[0].filename().string(), std::regex(R"(CorvantisTest-\d{8}-\d{6}\.txt)")))
        << files[0];
    const std::string text = readTextFile(files[0]);
    // rfind with position 0 can only match at the start, so this checks that the report opens with
    // this line.
    EXPECT_EQ(text.rfind("CorvantisTest 1.1.3 crashed\n", 0), 0u) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(\ntime: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n)"))) << text;
    EXPECT_NE(text.find("signal: 11 (segmentation fault) at "), std::string::npos) << text;
    EXPECT_NE(text.find("  writing address 0x10\n"), std::string::npos) << text;
    EXPECT_NE(text.find("minidump: none"), std::string::npos);
    EXPECT_NE(text.find("stack:\n"), std::string::npos);
    EXPECT_NE(text.find("capture_tests"), std::string::npos) << "no frame of the crashing program";
    const auto logAt = text.find("\nlast log lines:\n");
    ASSERT_NE(logAt, std::string::npos);
    std::string expected;
    for (int i = 41; i <= 100; ++i) expected += "  line " + std::to_string(i) + "\n";
    // 17 is the length of "\nlast log lines:\n", so the remainder after that header must be
    // exactly the log tail and must end the file.
    EXPECT_EQ(text.substr(logAt + 17), expected);
}

TEST(CrashHandlerTest, TerminateReportsTheReasonAndExitsWithThree) {
    TempDir dir;
    const int status = runInChild(dir, [] {
        static LogStore log;
        for (int i = 1; i <= 10; ++i) log.add(1, "entry " + std::to_string(i));
        CrashHandler::install("CorvantisCLI", &log);
        // The exception escapes the thread's function, which calls std::terminate; the handler
        // then writes a report and the process ends with exit status 3 instead of dying by a
        // signal.
        std::thread([] { throw std::runtime_error("nobody caught me"); }).join();
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    const auto files = reports(dir);
    ASSERT_EQ(files.size(), 1u);
    const std::string text = readTextFile(files[0]);
    EXPECT_EQ(text.rfind("CorvantisCLI 1.1.3 crashed\n", 0), 0u);
    EXPECT_NE(
        text.find("reason: std::terminate (an exception escaped, or a thread was left running); uncaught "
                  "exception: nobody caught me\n"),
        std::string::npos)
        << text;
    // A terminate report carries a reason line and no signal line.
    EXPECT_EQ(text.find("signal:"), std::string::npos);
    std::string expected = "\nlast log lines:\n";
    for (int i = 1; i <= 10; ++i) expected += "  entry " + std::to_string(i) + "\n";
    EXPECT_NE(text.find(expected), std::string::npos) << text;
}

TEST(CrashHandlerTest, WithoutALogStoreThereIsNoLogSection) {
    TempDir dir;
    const int status = runInChild(dir, [] {
        // With a null log pointer a report is still written, just without the log section.
        CrashHandler::install("CorvantisCLI", nullptr);
        std::abort();
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    const auto files = reports(dir);
    ASSERT_EQ(files.size(), 1u);
    const std::string text = readTextFile(files[0]);
    EXPECT_NE(text.find("signal: 6 (abort)"), std::string::npos) << text;
    EXPECT_EQ(text.find("last log lines"), std::string::npos);
}

TEST(CrashHandlerTest, StackOverflowIsReportedFromTheSpareStack) {
    TempDir dir;
    const int status = runInChild(dir, [] {
        CrashHandler::install("CorvantisTest", nullptr);
        // When the SIGSEGV arrives here the thread's own stack is used up, so the report can only
        // be written if the handler runs on a separate signal stack.
        std::exit(recurseForever(0));
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    const auto files = reports(dir);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(readTextFile(files[0]).find("signal: 11 (segmentation fault)"), std::string::npos);
}

TEST(CrashHandlerTest, OnlyOneReportPerProcess) {
    TempDir dir;
    const int status = runInChild(dir, [] {
        CrashHandler::install("CorvantisTest", nullptr);
        // writeReport is called directly with signal 0 and no signal details; the second call must
        // neither change the first report nor write a file of its own.
        CrashHandler::writeReport(0, nullptr, nullptr, "first");
        CrashHandler::writeReport(0, nullptr, nullptr, "second");
    });
    ASSERT_TRUE(WIFEXITED(status));
    const auto files = reports(dir);
    ASSERT_EQ(files.size(), 1u);
    const std::string text = readTextFile(files[0]);
    EXPECT_NE(text.find("reason: first\n"), std::string::npos);
    EXPECT_EQ(text.find("second"), std::string::npos);
}

TEST(CrashHandlerTest, SignalNames) {
    EXPECT_STREQ(CrashHandler::signalName(SIGSEGV), "segmentation fault");
    EXPECT_STREQ(CrashHandler::signalName(SIGABRT), "abort");
    EXPECT_STREQ(CrashHandler::signalName(SIGFPE), "floating-point exception");
    EXPECT_STREQ(CrashHandler::signalName(SIGILL), "illegal instruction");
    EXPECT_STREQ(CrashHandler::signalName(SIGBUS), "bus error");
    // A signal outside the named set, such as SIGUSR1, falls back to the generic name "signal".
    EXPECT_STREQ(CrashHandler::signalName(SIGUSR1), "signal");
}

}  // namespace
}  // namespace tesk
