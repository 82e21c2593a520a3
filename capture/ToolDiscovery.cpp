/*
 * Locates the outside COLMAP and FFmpeg executables and returns each as a ToolLocation holding the
 * executable, its library folders and a label for where it was found. findColmap and findTool try
 * the saved setting first, then folders beside the running program, then PATH through findOnPath;
 * COLMAP also scans a few install roots, and the first hit wins. probeColmapDir and
 * resolveConfiguredTool turn a folder or a file into a location and collect lib and bin folders
 * that a launcher can prepend to its search path. Every filesystem check takes an error code, so a
 * missing or unreadable path simply counts as absent.
 */
#include "capture/ToolDiscovery.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "capture/AppPaths.h"
#include "capture/FileAccess.h"

namespace tesk {

namespace fs = std::filesystem;

namespace {

// Status checks never throw: a path whose status cannot be read counts as absent.
bool isFile(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// A file we could actually start.
bool isExecutableFile(const fs::path& p) {
    // A regular file without execute permission for this process is passed over, so a PATH search
    // keeps looking in later folders instead of returning something it cannot start.
    return isFile(p) && ::access(p.c_str(), X_OK) == 0;
}

std::string homeFolder() {
    // Only an absolute HOME counts; an unset or relative value gives an empty string, which
    // findColmap reads as having no ~/.local root.
    const char* home = std::getenv("HOME");
    return home && home[0] == '/' ? std::string(home) : std::string();
}

}  // namespace

std::string findOnPath(const std::string& name) {
    // An unset PATH or an empty name finds nothing.
    const char* path = std::getenv("PATH");
    if (!path || name.empty()) return {};
    const std::string value = path;
    std::size_t start = 0;
    // The `<=` lets the piece after the last colon be read. For "/usr/bin::/bin" the pieces are
    // "/usr/bin", an empty piece and "/bin". With a trailing colon, start reaches size() and the
    // final empty piece is skipped.
    while (start <= value.size()) {
        std::size_t end = value.find(':', start);
        if (end == std::string::npos) end = value.size();
        // Empty pieces (leading, doubled or trailing colons) are skipped rather than treated as
        // the current folder.
        if (end > start) {
            fs::path candidate = fs::path(value.substr(start, end - start)) / fs::path(name);
            if (isExecutableFile(candidate)) return candidate.string();
        }
        start = end + 1;
    }
    return {};
}

ToolLocation probeColmapDir(const std::string& dir, const std::string& source) {
    const fs::path root = fs::path(dir);
    ToolLocation location;
    // bin/colmap is preferred over a colmap directly in the folder.
    for (const fs::path& candidate : {root / "bin" / "colmap", root / "colmap"}) {
        if (isExecutableFile(candidate)) {
            location.exe = candidate.string();
            break;
        }
    }
    // A folder without an executable gives a fully empty location, including an empty source.
    if (location.exe.empty()) return {};
    for (const fs::path& folder : {root / "lib", root / "bin", root})
        if (isFolder(folder)) location.runtimeDirs.push_back(folder.string());
    location.source = source;
    return location;
}

ToolLocation resolveConfiguredTool(const std::string& path, const std::string& source) {
    if (path.empty()) return {};
    const fs::path p = fs::path(path);
    if (isFolder(p)) return probeColmapDir(path, source);
    if (!isFile(p)) return {};
    ToolLocation location;
    location.exe = path;
    const fs::path parent = p.parent_path();
    // For /opt/colmap/bin/colmap this adds /opt/colmap/lib and then /opt/colmap/bin. A bare file
    // name has an empty parent, and the empty test drops that parent.
    for (const fs::path& folder : {parent.parent_path() / "lib", parent})
        if (!folder.empty() && isFolder(folder)) location.runtimeDirs.push_back(folder.string());
    location.source = source;
    return location;
}

ToolLocation findColmap(const std::string& configured) {
    // A saved path that leads nowhere falls through to the automatic search instead of failing.
    if (ToolLocation found = resolveConfiguredTool(configured, "settings"); !found.exe.empty()) return found;

    const std::string exe = exeDir();
    if (!exe.empty()) {
        const fs::path e = fs::path(exe);
        for (const fs::path& dir : {e / "tools" / "colmap", e / "colmap", e.parent_path() / "colmap"})
            if (ToolLocation found = probeColmapDir(dir.string(), "bundled"); !found.exe.empty())
                return found;
    }

    for (const char* name : {"colmap", "COLMAP"}) {
        // A PATH hit goes through resolveConfiguredTool, so the lib folder beside its bin folder
        // becomes a runtime folder too.
        const std::string p = findOnPath(name);
        if (!p.empty())
            if (ToolLocation found = resolveConfiguredTool(p, "PATH"); !found.exe.empty()) return found;
    }

    std::vector<std::string> installRoots = {"/opt", "/usr/local"};
    if (const std::string home = homeFolder(); !home.empty()) installRoots.push_back(home + "/.local");
    for (const std::string& base : installRoots) {
        std::error_code ec;
        fs::directory_iterator it(fs::path(base), ec), end;
        if (ec) continue;
        for (; it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            // Only names starting with exactly "COLMAP" or "colmap" count, so a name such as
            // "Colmap" is passed over. The directory iteration order is unspecified, so when
            // several folders match, the first one the listing yields wins.
            if (name.size() >= 6 &&
                (name.compare(0, 6, "COLMAP") == 0 || name.compare(0, 6, "colmap") == 0)) {
                if (ToolLocation found = probeColmapDir(it->path().string(), "installed"); !found.exe.empty())
                    return found;
            }
        }
    }
    return {};
}

ToolLocation findTool(const std::string& name, const std::string& configured) {
    ToolLocation location;
    // Unlike findColmap, this never fills runtimeDirs. A saved file is accepted without an execute
    // check, but a file inside a saved folder must be executable.
    if (!configured.empty()) {
        const fs::path c = fs::path(configured);
        if (isFile(c)) {
            location.exe = configured;
            location.source = "settings";
            return location;
        }
        if (isFolder(c)) {
            for (const fs::path& candidate : {c / name, c / "bin" / name}) {
                if (isExecutableFile(candidate)) {
                    location.exe = candidate.string();
                    location.source = "settings";
                    return location;
                }
            }
        }
    }
    if (const std::string exe = exeDir(); !exe.empty()) {
        const fs::path e = fs::path(exe);
        for (const fs::path& candidate : {e / name, e / "tools" / name, e / "tools" / "ffmpeg" / name}) {
            if (isExecutableFile(candidate)) {
                location.exe = candidate.string();
                location.source = "bundled";
                return location;
            }
        }
    }
    if (std::string p = findOnPath(name); !p.empty()) {
        location.exe = p;
        location.source = "PATH";
        return location;
    }
    return {};
}

ToolLocation findFfmpeg(const std::string& configured) {
    return findTool("ffmpeg", configured);
}

}  // namespace tesk
