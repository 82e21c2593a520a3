#pragma once
#include <string>
#include <vector>

namespace tesk {

// Where an outside program was found. An empty `exe` means not found; the other fields are then empty.
struct ToolLocation {
    std::string exe;                       // the executable to run
    std::vector<std::string> runtimeDirs;  // folders that hold the tool's libraries (COLMAP only)
    std::string source;                    // "settings", "bundled", "PATH" or "installed"

    bool operator==(const ToolLocation&) const = default;
};

// `configured` is the saved path (a file or a folder, possibly empty). Searched in order: the saved path,
// beside the program (tools/colmap, colmap, ../colmap), PATH, then folders named colmap* or COLMAP* under
// /opt, /usr/local and ~/.local. Never throws.
ToolLocation findColmap(const std::string& configured);
// findTool("ffmpeg", configured).
ToolLocation findFfmpeg(const std::string& configured);
// The saved path (a file, or a folder holding name or bin/name), beside the program (name, tools/name,
// tools/ffmpeg/name), then PATH.
ToolLocation findTool(const std::string& name, const std::string& configured);
// The first executable regular file named `name` in a folder of PATH (split at ':', empty pieces skipped).
std::string findOnPath(const std::string& name);
// The COLMAP executable inside an installation folder (bin/colmap, then colmap), with lib, bin and the
// folder itself as runtime folders.
ToolLocation probeColmapDir(const std::string& dir, const std::string& source);
// A given COLMAP folder or file as a location.
ToolLocation resolveConfiguredTool(const std::string& path, const std::string& source);

}  // namespace tesk
