#pragma once
// Folder pickers, shown by zenity as a child process.
#include <functional>
#include <string>
#include <vector>

namespace tesk {

// The folder chosen in a picker titled `title` that starts in `startFolder`; empty when the user cancels.
// `pump` runs repeatedly on the calling thread while the picker is open. Throws a sentence for the user when
// no picker can be shown (zenity missing or failing).
std::string selectFolder(const std::string& title, const std::string& startFolder,
                         const std::function<void()>& pump);

// Files chosen in a multiple-selection picker filtered to `patterns` (zenity filter texts such as
// "Videos | *.mp4 *.mov"); empty when the user cancels. Throws as selectFolder does.
std::vector<std::string> selectFiles(const std::string& title, const std::string& startFolder,
                                     const std::vector<std::string>& patterns,
                                     const std::function<void()>& pump);

// The existing regular files among zenity's output lines.
std::vector<std::string> chosenFilesFrom(const std::vector<std::string>& lines);

// The chosen folder in zenity's output (which also carries its warnings): the last line naming an existing
// folder by an absolute path; empty when there is none.
std::string chosenFolderFrom(const std::vector<std::string>& lines);

}  // namespace tesk
