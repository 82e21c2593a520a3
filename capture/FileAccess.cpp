#include "capture/FileAccess.h"

#include <system_error>

namespace tesk {

bool isFolder(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

}  // namespace tesk
