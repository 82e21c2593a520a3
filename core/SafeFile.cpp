#include "core/SafeFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace tesk {

namespace {

// Pushes the written bytes to the disk so that the rename cannot expose an empty file after a power loss.
bool syncFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    return ok;
}

// Makes the rename itself durable.
void syncParentFolder(const std::string& path) {
    auto parent = std::filesystem::u8path(path).parent_path();
    if (parent.empty()) parent = ".";
    int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

void writeFileAtomically(const std::string& path, const std::function<void(std::ostream&)>& write,
                         const std::string& suffix, const SafeWriteWording& wording) {
    namespace fs = std::filesystem;
    const std::string temp = path + suffix;
    auto discardTemp = [&] {
        std::error_code ignore;
        fs::remove(fs::u8path(temp), ignore);
    };
    const std::string failed = std::string(wording.writeFailed) + path + wording.writeFailedTail;
    {
        std::ofstream out(fs::u8path(temp), std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error(wording.cannotOpen + path);
        try {
            write(out);
        } catch (...) {
            out.close();
            discardTemp();
            throw;
        }
        out.flush();
        if (!out) {
            out.close();
            discardTemp();
            throw std::runtime_error(failed);
        }
    }
    if (!syncFile(temp)) {
        discardTemp();
        throw std::runtime_error(failed);
    }
    // rename() replaces the destination atomically; when it fails, removing the destination first would only
    // risk losing the one good copy, so the previous file stays and the new one waits under the side name.
    std::error_code ec;
    fs::rename(fs::u8path(temp), fs::u8path(path), ec);
    if (ec) throw std::runtime_error(wording.cannotReplace + path + ": " + ec.message());
    syncParentFolder(path);
}

void writeFileAtomically(const std::string& path, const std::string& content, const std::string& suffix,
                         const SafeWriteWording& wording) {
    writeFileAtomically(
        path,
        [&](std::ostream& out) { out.write(content.data(), static_cast<std::streamsize>(content.size())); },
        suffix, wording);
}

}  // namespace tesk
