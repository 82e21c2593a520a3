#include "capture/CrashHandler.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>

#include "capture/AppPaths.h"
#include "capture/FileAccess.h"
#include "capture/LogStore.h"
#include "capture/ProcessRunner.h"
#include "core/Version.h"

namespace tesk {

namespace {

// Everything the handler needs at crash time is prepared by install(): a crashing process may have a
// broken heap, so the report is written with fixed buffers and plain write(2) calls.
const char* gApplicationName = "Corvantis";
LogStore* gLog = nullptr;
std::atomic<bool> gReportStarted{false};
std::atomic<bool> gReportFinished{false};
char gCrashesDir[4096] = "";
alignas(16) char gAlternateStack[1 << 16];

constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGFPE, SIGILL, SIGBUS};
constexpr std::size_t kLogLines = 60;
constexpr int kMaxFrames = 64;

void writeText(int fd, const char* text) {
    writeAll(fd, text, std::strlen(text));
}

template <typename... Args>
void writeFormat(int fd, const char* format, Args... args) {
    char line[1024];
    int n = std::snprintf(line, sizeof line, format, args...);
    if (n > 0) writeAll(fd, line, std::min(static_cast<std::size_t>(n), sizeof line - 1));
}

// Creates the folder and its missing ancestors; failures are left to the open that follows.
void makeFolders(const char* path) {
    char partial[sizeof gCrashesDir];
    std::size_t length = std::strlen(path);
    if (length == 0 || length >= sizeof partial) return;
    std::memcpy(partial, path, length + 1);
    for (std::size_t i = 1; i <= length; ++i) {
        if (partial[i] == '/' || partial[i] == '\0') {
            char saved = partial[i];
            partial[i] = '\0';
            ::mkdir(partial, 0755);
            partial[i] = saved;
        }
    }
}

// "module+0xoffset" of a code address, or "unknown module".
void formatModuleOffset(const void* address, char* out, std::size_t size) {
    Dl_info info{};
    if (address && ::dladdr(address, &info) != 0 && info.dli_fname && info.dli_fbase) {
        const char* name = std::strrchr(info.dli_fname, '/');
        name = name ? name + 1 : info.dli_fname;
        std::snprintf(out, size, "%s+0x%llx", name,
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(address) -
                                                      reinterpret_cast<uintptr_t>(info.dli_fbase)));
    } else {
        std::snprintf(out, size, "unknown module");
    }
}

void writeLogLine(const std::string& text, void* context) {
    int fd = *static_cast<int*>(context);
    writeText(fd, "  ");
    writeAll(fd, text.data(), text.size());
    writeText(fd, "\n");
}

void writeSignalSection(int fd, int signal, const siginfo_t* info, const void* context) {
    const void* pc = nullptr;
    bool writing = false;
#if defined(__x86_64__)
    if (context) {
        const auto* uc = static_cast<const ucontext_t*>(context);
        pc = reinterpret_cast<const void*>(uc->uc_mcontext.gregs[REG_RIP]);
        writing = (uc->uc_mcontext.gregs[REG_ERR] & 2) != 0;  // page-fault error code: bit 1 is a write
    }
#else
    (void)context;
#endif
    char where[512];
    formatModuleOffset(pc, where, sizeof where);
    writeFormat(fd, "signal: %d (%s) at %s\n", signal, CrashHandler::signalName(signal), where);
    if (info && (signal == SIGSEGV || signal == SIGBUS)) {
        writeFormat(fd, "  %s address 0x%llx\n", writing ? "writing" : "reading",
                    static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(info->si_addr)));
    }
}

void sleepMilliseconds(long ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// When another thread is writing the report, lets it finish before this one ends the process.
void waitForReport() {
    for (int i = 0; i < 100 && !gReportFinished.load(); ++i) sleepMilliseconds(100);
}

}  // namespace

const char* CrashHandler::crashesDir() {
    return gCrashesDir;
}

const char* CrashHandler::signalName(int signal) {
    switch (signal) {
        case SIGSEGV:
            return "segmentation fault";
        case SIGABRT:
            return "abort";
        case SIGFPE:
            return "floating-point exception";
        case SIGILL:
            return "illegal instruction";
        case SIGBUS:
            return "bus error";
        default:
            return "signal";
    }
}

void CrashHandler::install(const char* applicationName, LogStore* log) {
    gApplicationName = applicationName ? applicationName : "Corvantis";
    gLog = log;
    std::snprintf(gCrashesDir, sizeof gCrashesDir, "%s/crashes", appDataDir().c_str());

    // backtrace() loads its unwinder on first use; do that now, not inside a crash.
    void* frames[4];
    (void)::backtrace(frames, 4);

    // A stack overflow leaves no stack to run the handler on: give this thread a spare one.
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
        stack_t spare{};
        spare.ss_sp = gAlternateStack;
        spare.ss_size = sizeof gAlternateStack;
        ::sigaltstack(&spare, nullptr);
    }
    struct sigaction action {};
    action.sa_sigaction = &CrashHandler::onSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int signal : kFatalSignals) ::sigaction(signal, &action, nullptr);
    std::set_terminate(&CrashHandler::onTerminate);
}

void CrashHandler::writeReport(int signal, const siginfo_t* info, const void* context, const char* reason) {
    if (gReportStarted.exchange(true)) return;

    if (gCrashesDir[0] == '\0') {
        // Not installed: find the folder now, as well as we can.
        try {
            std::snprintf(gCrashesDir, sizeof gCrashesDir, "%s/crashes", appDataDir().c_str());
        } catch (...) {
            std::snprintf(gCrashesDir, sizeof gCrashesDir, "/tmp/Corvantis/crashes");
        }
    }
    makeFolders(gCrashesDir);

    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    char readable[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    std::strftime(readable, sizeof readable, "%Y-%m-%d %H:%M:%S", &local);
    char path[sizeof gCrashesDir + 128];
    std::snprintf(path, sizeof path, "%s/%s-%s.txt", gCrashesDir, gApplicationName, stamp);

    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        writeFormat(fd, "%s %s crashed\n", gApplicationName, kVersion);
        writeFormat(fd, "time: %s\n", readable);
        if (reason && reason[0] != '\0') writeFormat(fd, "reason: %s\n", reason);
        if (signal != 0) writeSignalSection(fd, signal, info, context);
        writeText(fd, "minidump: none (no minidump is written on Linux)\n");

        writeText(fd, "stack:\n");
        void* frames[kMaxFrames];
        int count = ::backtrace(frames, kMaxFrames);
        ::backtrace_symbols_fd(frames, count, fd);

        if (gLog) {
            writeText(fd, "\nlast log lines:\n");
            // The crash may have happened inside the log itself, holding its lock: never wait for it long.
            int target = fd;
            if (!gLog->tryVisitLast(kLogLines, &writeLogLine, &target, std::chrono::milliseconds(1000)))
                writeText(fd, "  (left out: the log was busy when the program crashed)\n");
        }
        ::close(fd);
    }

    writeText(2, "Corvantis ran into a problem and has to close.\n\nA crash report was saved to:\n");
    writeText(2, gCrashesDir);
    writeText(2, "\n\nPlease send the newest .txt file from that folder to the developer.\n");

    // Children must not outlive us.
    killAllChildProcessGroups();
    gReportFinished.store(true);
}

void CrashHandler::onSignal(int signal, siginfo_t* info, void* context) {
    writeReport(signal, info, context, "");
    waitForReport();
    // Die the way the signal meant: SA_RESETHAND restored the default action; the signal stays blocked
    // until this handler returns.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

void CrashHandler::onTerminate() {
    static char reason[768];
    std::snprintf(reason, sizeof reason, "%s", kTerminateReason);
    if (std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            std::snprintf(reason, sizeof reason, "%s; uncaught exception: %s", kTerminateReason, e.what());
        } catch (...) {
            std::snprintf(reason, sizeof reason, "%s; uncaught exception of an unknown type",
                          kTerminateReason);
        }
    }
    writeReport(0, nullptr, nullptr, reason);
    waitForReport();
    std::_Exit(3);
}

}  // namespace tesk
