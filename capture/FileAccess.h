#pragma once
#include <filesystem>
#include <string>

namespace tesk {

// True for an existing folder. Never throws: a path whose status cannot be read counts as absent.
bool isFolder(const std::filesystem::path& path);

}  // namespace tesk
