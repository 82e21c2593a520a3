#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tesk {

// One log message. `level`: 0 information, 1 warning, 2 error (any other value prints like 0).
struct LogEntry {
    int32_t level = 0;
    std::string text;
    double seconds = 0.0;   // since the store was constructed (monotonic clock)
    int64_t wallTime = 0;   // seconds since the Unix epoch, UTC
    uint64_t sequence = 0;  // strictly increasing within one store, never reused
};

// The one in-memory log of a running program: the newest `capacity` entries, optionally mirrored line by
// line into a file and echoed to standard error. Any thread may add entries at any time.
class LogStore {
  public:
    static constexpr int32_t kInfo = 0;
    static constexpr int32_t kWarning = 1;
    static constexpr int32_t kError = 2;

    explicit LogStore(std::size_t capacity = 5000);  // 0 is taken as 1
    ~LogStore();
    LogStore(const LogStore&) = delete;
    LogStore& operator=(const LogStore&) = delete;

    void add(int32_t level, const std::string& text);
    void clear();
    void setEcho(bool on, int32_t minLevel);
    // Moves an existing log at `path` to `<path>.previous` and starts a fresh one; failures leave the store
    // without a file.
    void openFile(const std::string& path);
    std::vector<LogEntry> entries() const;
    // Called after each entry is added, on the adding thread and outside the store's lock: a window that
    // waits for events wakes to show the line. Empty for none.
    void setListener(std::function<void()> listener);

    // For the crash handler: calls `visit` with the texts of the newest `count` entries, oldest first,
    // without allocating. Gives up (returns false) when the lock cannot be had within `wait`, so a crash
    // inside `add` on the same thread cannot hang the report.
    bool tryVisitLast(std::size_t count, void (*visit)(const std::string& text, void* context), void* context,
                      std::chrono::milliseconds wait) const;

  private:
    mutable std::timed_mutex mutex_;
    std::deque<LogEntry> entries_;
    uint64_t capacity_;
    uint64_t revision_ = 0;
    bool echo_ = false;
    int32_t echoMinLevel_ = 0;
    std::FILE* file_ = nullptr;
    std::function<void()> listener_;
    std::chrono::steady_clock::time_point start_;
};

// Logs through a store that may be null (then nothing is logged).
inline void logTo(LogStore* log, int32_t level, const std::string& text) {
    if (log) log->add(level, text);
}

}  // namespace tesk
