#pragma once
#include <csignal>

namespace tesk {

class LogStore;

// Writes a text crash report (time, version, signal, backtrace, last log lines) into the crashes folder of
// the application-data folder when the program dies of a fatal signal or std::terminate, then lets the
// process end as it would have.
class CrashHandler {
  public:
    static constexpr const char* kTerminateReason =
        "std::terminate (an exception escaped, or a thread was left running)";

    // Called once, early, on the main thread. `applicationName` must live for the whole process; `log` may
    // be null (the report then has no log lines).
    static void install(const char* applicationName, LogStore* log);

    // Writes the report at most once per process; later calls return at once. `info` may be null.
    static void writeReport(int signal, const siginfo_t* info, const void* context, const char* reason);

    // "segmentation fault", "abort", "floating-point exception", "illegal instruction", "bus error", or
    // "signal" for any other number.
    static const char* signalName(int signal);

    static void onSignal(int signal, siginfo_t* info, void* context);
    [[noreturn]] static void onTerminate();

    // The folder the reports go to (appDataDir()/crashes), as computed at install; empty before.
    static const char* crashesDir();
};

}  // namespace tesk
