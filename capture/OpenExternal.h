#pragma once
#include <functional>
#include <string>

namespace tesk {

// Told, possibly on another thread and after the call has returned, why a target could not be opened.
using OpenFailure = std::function<void(const std::string& sentence)>;

// Hands a folder, file or web address to the desktop's default handler (`xdg-open`), without waiting and
// without a shell. A missing handler, or one that reports failure, is told to `onFailure` when given.
void openExternal(const std::string& target, const OpenFailure& onFailure = {});

// Shows a file in the file manager: an existing regular file opens its folder (xdg-open cannot select a
// file); anything else (a folder, a missing path, a web address) is opened itself.
void revealInFileManager(const std::string& target, const OpenFailure& onFailure = {});

}  // namespace tesk
