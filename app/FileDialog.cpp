/*
 * Shows file and folder pickers by running zenity on a worker thread while the caller's pump runs
 * about every 20 ms, then filters zenity's output lines down to existing absolute paths. Exit code
 * 1 means the user cancelled and yields no lines. A missing zenity or any other failure throws a
 * sentence meant for the user.
 */
#include "app/FileDialog.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>

#include "capture/ProcessRunner.h"
#include "capture/ToolDiscovery.h"

namespace tesk {

std::string chosenFolderFrom(const std::vector<std::string>& lines) {
    // Scanning from the last line means the final existing folder wins over any earlier lines,
    // such as warnings.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        std::string line = *it;
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        // The error_code overload makes a path that cannot be checked count as "not a folder"
        // instead of throwing.
        std::error_code error;
        if (!line.empty() && line.front() == '/' && std::filesystem::is_directory(line, error)) return line;
    }
    return {};
}

std::vector<std::string> chosenFilesFrom(const std::vector<std::string>& lines) {
    std::vector<std::string> files;
    for (std::string line : lines) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        std::error_code error;
        if (!line.empty() && line.front() == '/' && std::filesystem::is_regular_file(line, error))
            files.push_back(line);
    }
    return files;
}

namespace {

// Runs zenity with `args` while `pump` keeps the window answering; its output lines, or nothing when the user
// cancelled (zenity's exit code 1).
std::vector<std::string> runZenity(std::vector<std::string> args, const std::function<void()>& pump) {
    const std::string zenity = findOnPath("zenity");
    if (zenity.empty())
        throw std::runtime_error(
            "No file picker can be shown: zenity is not installed. Install the zenity package, or drop files "
            "and folders onto the window.");
    // The lines and their mutex are held by shared pointers that the worker's lambdas copy, so
    // both stay alive for as long as either side uses them.
    auto lines = std::make_shared<std::vector<std::string>>();
    auto linesMutex = std::make_shared<std::mutex>();
    auto task = std::async(std::launch::async, [=] {
        return runProcess(zenity, args, [=](const std::string& line) {
            std::lock_guard<std::mutex> lock(*linesMutex);
            lines->push_back(line);
        });
    });
    // The calling thread polls every 20 ms and calls pump between polls so the window keeps
    // answering while the picker is open.
    while (task.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
        if (pump) pump();
    const ProcessResult result = task.get();
    // Cancellation returns no lines and is not treated as an error.
    if (result.started && result.exitCode == 1) return {};
    if (!result.started || result.exitCode != 0) {
        std::string why =
            result.started ? "it ended with code " + std::to_string(result.exitCode) : result.error;
        if (!result.tail.empty()) why += ": " + result.tail.back();
        throw std::runtime_error("The file picker (zenity) failed: " + why);
    }
    std::lock_guard<std::mutex> lock(*linesMutex);
    return *lines;
}

std::string startArgument(const std::string& startFolder) {
    // An empty start folder means the working directory. For example, "." with a working directory
    // of /tmp becomes "--filename=/tmp/".
    std::string start = startFolder.empty() ? "." : startFolder;
    std::error_code error;
    start = std::filesystem::absolute(start, error).string();
    if (!start.empty() && start.back() != '/') start += '/';
    return "--filename=" + start;
}

}  // namespace

std::vector<std::string> selectFiles(const std::string& title, const std::string& startFolder,
                                     const std::vector<std::string>& patterns,
                                     const std::function<void()>& pump) {
    // A newline separator puts each chosen file on its own output line for chosenFilesFrom.
    std::vector<std::string> args = {"--file-selection", "--multiple", "--separator=\n", "--title=" + title,
                                     startArgument(startFolder)};
    for (const std::string& pattern : patterns) args.push_back("--file-filter=" + pattern);
    return chosenFilesFrom(runZenity(args, pump));
}

std::string selectFolder(const std::string& title, const std::string& startFolder,
                         const std::function<void()>& pump) {
    return chosenFolderFrom(
        runZenity({"--file-selection", "--directory", "--title=" + title, startArgument(startFolder)}, pump));
}

}  // namespace tesk
