#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace tesk {

// True for an existing folder. Never throws: a path whose status cannot be read counts as absent.
bool isFolder(const std::filesystem::path& path);

// Writes `size` bytes to a descriptor, at most `chunk` per call, riding out short writes and interruptions;
// false once a write fails or writes nothing. Async-signal-safe, so the crash handler can use it.
bool writeAll(int fd, const char* data, std::size_t size, std::size_t chunk = SIZE_MAX);

// `folder` followed by each name, joined with the path separator.
template <typename... Names>
std::string joinPath(const std::string& folder, const Names&... names) {
    std::filesystem::path path(folder);
    ((path /= names), ...);
    return path.string();
}

}  // namespace tesk
