#include "app/FileDialog.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>

#include "capture/ProcessRunner.h"
#include "capture/ToolDiscovery.h"

namespace tesk {

std::string chosenFolderFrom(const std::vector<std::string>& lines) {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        std::string line = *it;
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        std::error_code error;
        if (!line.empty() && line.front() == '/' && std::filesystem::is_directory(line, error)) return line;
    }
    return {};
}

std::string selectFolder(const std::string& title, const std::string& startFolder, const std::function<void()>& pump) {
    const std::string zenity = findOnPath("zenity");
    if (zenity.empty()) return {};
    std::string start = startFolder.empty() ? "." : startFolder;
    std::error_code error;
    start = std::filesystem::absolute(start, error).string();
    if (!start.empty() && start.back() != '/') start += '/';
    auto lines = std::make_shared<std::vector<std::string>>();
    auto linesMutex = std::make_shared<std::mutex>();
    auto task = std::async(std::launch::async, [=] {
        return runProcess(zenity, {"--file-selection", "--directory", "--title=" + title, "--filename=" + start},
                          [=](const std::string& line) {
                              std::lock_guard<std::mutex> lock(*linesMutex);
                              lines->push_back(line);
                          });
    });
    while (task.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
        if (pump) pump();
    const ProcessResult result = task.get();
    if (!result.started || result.exitCode != 0) return {};
    std::lock_guard<std::mutex> lock(*linesMutex);
    return chosenFolderFrom(*lines);
}

}  // namespace tesk
