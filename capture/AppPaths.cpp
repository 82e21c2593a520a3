/*
 * Finds the per-user paths on Linux. The settings folder comes from an absolute XDG_CONFIG_HOME,
 * then from the home folder (HOME, or failing that the password database), and falls back to the
 * temporary folder when neither is available. The executable's folder and the process's private
 * memory are read from /proc.
 */
#include "capture/AppPaths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace tesk {

namespace fs = std::filesystem;

namespace {

fs::path homeDir() {
    const char* home = std::getenv("HOME");
    // Only an absolute HOME is used; otherwise the password entry is read into a 16 KiB buffer,
    // and an empty path results when neither gives an absolute folder.
    if (home && home[0] == '/') return fs::path(home);
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return fs::path(found->pw_dir);
    return {};
}

fs::path configBaseDir() {
    // A relative XDG_CONFIG_HOME is invalid by the XDG rules and is ignored.
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') return fs::path(xdg);
    fs::path home = homeDir();
    if (!home.empty()) return home / ".config";
    return {};
}

}  // namespace

std::string appDataDir() {
    fs::path base = configBaseDir();
    fs::path dir = base.empty() ? fs::temp_directory_path() / "Corvantis" : base / "Corvantis";
    std::error_code ec;
    // Errors creating the folder are ignored, and the path is returned either way.
    fs::create_directories(dir, ec);
    return dir.string();
}

std::string settingsPath() {
    return (fs::path(appDataDir()) / "settings.json").string();
}

std::string exeDir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // Returns an empty string when the link cannot be read.
    if (ec) return {};
    return exe.parent_path().string();
}

uint64_t processMemoryBytes() {
    std::ifstream in("/proc/self/status");
    if (!in) return 0;
    uint64_t total = 0;
    bool found = false;
    std::string line;
    while (std::getline(in, line)) {
        // Anonymous resident memory plus what was swapped out: the private memory the process holds.
        if (line.rfind("RssAnon:", 0) == 0 || line.rfind("VmSwap:", 0) == 0) {
            std::istringstream fields(line.substr(line.find(':') + 1));
            uint64_t kib = 0;
            if (fields >> kib) {
                // The values are in kB: "RssAnon: 2048 kB" adds 2048 x 1024 = 2097152 bytes.
                total += kib * 1024;
                found = true;
            }
        }
    }
    // Returns 0 when neither line is present, as opposed to a measured total.
    return found ? total : 0;
}

}  // namespace tesk
