#pragma once
#include <functional>
#include <iosfwd>
#include <string>

namespace tesk {

// The sentences a failed safe write reports; each is followed by the destination path.
struct SafeWriteWording {
    const char* cannotOpen = "Cannot write ";       // + path
    const char* writeFailed = "Writing ";           // + path + writeFailedTail
    const char* writeFailedTail = " failed (disk full?)";
    const char* cannotReplace = "Cannot replace ";  // + path + ": " + reason
};

// Writes a file so that a crash or a failed write never leaves a half-written destination: the content goes
// to destination + suffix, is flushed and synced, then renamed over the destination. A failed write removes
// the side file; a failed rename leaves the destination as it was and keeps the complete side file.
// Throws std::runtime_error with the sentences of `wording`.
void writeFileAtomically(const std::string& path, const std::function<void(std::ostream&)>& write,
                         const std::string& suffix = ".partial", const SafeWriteWording& wording = {});

// Convenience form for text or bytes held in memory.
void writeFileAtomically(const std::string& path, const std::string& content,
                         const std::string& suffix = ".partial", const SafeWriteWording& wording = {});

}  // namespace tesk
