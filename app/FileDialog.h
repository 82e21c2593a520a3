#pragma once
// Folder pickers, shown by zenity as a child process.
#include <functional>
#include <string>
#include <vector>

namespace tesk {

// The folder chosen in a picker titled `title` that starts in `startFolder`; empty when the user cancels or
// no picker can be shown. `pump` runs repeatedly on the calling thread while the picker is open.
std::string selectFolder(const std::string& title, const std::string& startFolder, const std::function<void()>& pump);

// The chosen folder in zenity's output (which also carries its warnings): the last line naming an existing
// folder by an absolute path; empty when there is none.
std::string chosenFolderFrom(const std::vector<std::string>& lines);

}  // namespace tesk
