#pragma once
// Questions the tests of the logging subsystems (capture and up) ask of a log store. Header-only: the
// support library itself links the core alone.
#include <cstdint>
#include <string>

#include "capture/LogStore.h"

namespace tesk::test {

// The number of entries containing `text`, at `level` (any level when negative).
inline int countLog(const LogStore& log, const std::string& text, int32_t level = -1) {
    int n = 0;
    for (const LogEntry& e : log.entries())
        if ((level < 0 || e.level == level) && e.text.find(text) != std::string::npos) ++n;
    return n;
}

// Every entry as a "<level> <text>" line, for failure messages.
inline std::string logText(const LogStore& log) {
    std::string all;
    for (const LogEntry& e : log.entries()) all += std::to_string(e.level) + " " + e.text + "\n";
    return all;
}

}  // namespace tesk::test
