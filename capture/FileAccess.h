#pragma once
#include <filesystem>
#include <string>

namespace tesk {

// True for an existing folder. Never throws: a path whose status cannot be read counts as absent.
bool isFolder(const std::filesystem::path& path);

// `folder` followed by each name, joined with the path separator.
template <typename... Names>
std::string joinPath(const std::string& folder, const Names&... names) {
    std::filesystem::path path(folder);
    ((path /= names), ...);
    return path.string();
}

}  // namespace tesk
