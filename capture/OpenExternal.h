#pragma once
#include <string>

namespace tesk {

// Hands a folder, file or web address to the desktop's default handler (`xdg-open`), without waiting and
// without a shell. Failures are not reported: the caller has nothing to do about a missing handler.
void openExternal(const std::string& target);

// Shows a file in the file manager: an existing regular file opens its folder (xdg-open cannot select a
// file); anything else (a folder, a missing path, a web address) is opened itself.
void revealInFileManager(const std::string& target);

}  // namespace tesk
