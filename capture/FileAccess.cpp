/*
 * Holds a folder test that turns filesystem errors into false, and a descriptor write loop that
 * advances past short writes until every byte is out.
 */
#include "capture/FileAccess.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tesk {

bool isFolder(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

bool writeAll(int fd, const char* data, std::size_t size, std::size_t chunk) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size < chunk ? size : chunk);
        // An interrupted write retries the same chunk; a write of zero bytes counts as failure, so
        // the loop cannot spin forever.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace tesk
