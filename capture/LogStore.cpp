/*
 * Implements the bounded log. Under one timed mutex, add stamps each entry with a monotonic
 * offset, wall time and sequence number, trims the deque to capacity and mirrors the line to the
 * file. Only after the lock is released does it echo to stderr and call the listener. Readers copy
 * or visit entries under the same lock, and tryVisitLast only tries for a bounded time.
 */
#include "capture/LogStore.h"

#include <ctime>
#include <filesystem>
#include <system_error>

namespace tesk {

namespace {

// Any level other than 1 or 2 gets no prefix, so unknown levels print like information.
const char* levelPrefix(int32_t level) {
    if (level == LogStore::kError) return "error: ";
    if (level == LogStore::kWarning) return "warning: ";
    return "";
}

}  // namespace

LogStore::LogStore(std::size_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity), start_(std::chrono::steady_clock::now()) {}

LogStore::~LogStore() {
    if (file_) std::fclose(file_);
}

void LogStore::add(int32_t level, const std::string& text) {
    const auto now = std::chrono::steady_clock::now();
    const double seconds =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_).count()) / 1e9;
    const char* prefix = levelPrefix(level);
    bool echo = false;
    std::function<void()> listener;
    {
        std::lock_guard<std::timed_mutex> lock(mutex_);
        LogEntry entry;
        entry.level = level;
        entry.text = text;
        entry.seconds = seconds;
        entry.wallTime = static_cast<int64_t>(std::time(nullptr));
        // The sequence is the revision after this add. Because clear also advances revision_,
        // numbers may skip but are never handed out twice.
        entry.sequence = revision_ + 1;
        entries_.push_back(std::move(entry));
        while (entries_.size() > capacity_) entries_.pop_front();
        ++revision_;
        // Both values are copied under the lock, so the echo and the listener call can happen
        // after it is released without racing setEcho or setListener.
        echo = echo_ && level >= echoMinLevel_;
        listener = listener_;
        if (file_) {
            std::time_t wall = std::time(nullptr);
            std::tm local{};
            localtime_r(&wall, &local);
            char clock[16];
            std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
            std::fprintf(file_, "%s %s%s\n", clock, prefix, text.c_str());
            // Each line is flushed at once, so the file holds every line written before a crash.
            std::fflush(file_);
        }
    }
    if (echo) std::fprintf(stderr, "[%7.2fs] %s%s\n", seconds, prefix, text.c_str());
    // Called outside the lock, so a listener that calls entries() does not deadlock on the
    // non-recursive mutex.
    if (listener) listener();
}

void LogStore::setListener(std::function<void()> listener) {
    std::lock_guard<std::timed_mutex> lock(mutex_);
    listener_ = std::move(listener);
}

void LogStore::clear() {
    std::lock_guard<std::timed_mutex> lock(mutex_);
    entries_.clear();
    ++revision_;
}

void LogStore::setEcho(bool on, int32_t minLevel) {
    std::lock_guard<std::timed_mutex> lock(mutex_);
    echo_ = on;
    echoMinLevel_ = minLevel;
}

void LogStore::openFile(const std::string& path) {
    namespace fs = std::filesystem;
    std::lock_guard<std::timed_mutex> lock(mutex_);
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
    const fs::path native = fs::path(path);
    std::error_code ec;
    if (native.has_parent_path()) fs::create_directories(native.parent_path(), ec);
    fs::path previous = native;
    previous += ".previous";
    // The rename's error is ignored. If fopen then fails, file_ stays null and add simply skips
    // the file.
    fs::rename(native, previous, ec);  // no earlier log is the normal first start
    // Close-on-exec, so child processes never hold the log open.
    file_ = std::fopen(native.c_str(), "we");
}

std::vector<LogEntry> LogStore::entries() const {
    std::lock_guard<std::timed_mutex> lock(mutex_);
    std::vector<LogEntry> out;
    out.reserve(entries_.size());
    for (const LogEntry& entry : entries_) out.push_back(entry);
    return out;
}

bool LogStore::tryVisitLast(std::size_t count, void (*visit)(const std::string& text, void* context),
                            void* context, std::chrono::milliseconds wait) const {
    if (!mutex_.try_lock_for(wait)) return false;
    // adopt_lock hands the mutex, already locked by try_lock_for, to the guard for release.
    std::lock_guard<std::timed_mutex> lock(mutex_, std::adopt_lock);
    // Example: with count 3 and 10 entries, indices 7, 8 and 9 are visited. A count at or above
    // the size visits all entries.
    const std::size_t first = entries_.size() > count ? entries_.size() - count : 0;
    for (std::size_t i = first; i < entries_.size(); ++i) visit(entries_[i].text, context);
    return true;
}

}  // namespace tesk
