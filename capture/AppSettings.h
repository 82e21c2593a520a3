#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace tesk {

class LogStore;

// The per-user application settings, kept in settings.json in the application-data folder. Plain value
// without a lock: the owner synchronises readers on other threads (or hands them a copy).
struct AppSettings {
    std::string colmapPath;  // COLMAP executable or installation folder; empty lets tool discovery search
    std::string ffmpegPath;  // ffmpeg executable or folder; empty lets tool discovery search
    std::string lastDirectory;
    std::vector<std::string> recentProjects;  // most recent first, at most kMaxRecentProjects
    int32_t deviceIndex = -1;                 // -1 lets the system choose
    bool visualizer = true;
    float uiScale = 0.0f;
    float textSize = 1.0f;

    static constexpr std::size_t kMaxRecentProjects = 10;

    bool operator==(const AppSettings&) const = default;

    // The defaults overlaid with settings.json; never throws for a missing, unreadable or damaged file.
    static AppSettings load();
    static AppSettings load(const std::string& path);
    // Writes all eight keys through a temporary file and a rename; a file that cannot be written is
    // silently not written. A path that is not valid UTF-8 cannot be stored in JSON: it is left out (a tool
    // path or the last folder as empty, a recent project dropped from the list), with a warning in `log`,
    // and everything else is still written.
    static void save(const AppSettings& settings, LogStore* log = nullptr);
    static void save(const AppSettings& settings, const std::string& path, LogStore* log = nullptr);
    // Moves or inserts `path` at the front of recentProjects and keeps the newest ten.
    static void addRecentProject(AppSettings& settings, const std::string& path);
};

}  // namespace tesk
