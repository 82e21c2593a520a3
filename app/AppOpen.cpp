/*
 * Turns a chosen or dropped path, or several, into an open project or a viewed scene file.
 * openPath makes each path absolute and checks that it exists. A single path can then open a
 * project folder or its project.json, import a COLMAP model folder, or show a .ply/.tesk scene.
 * Any other selection is expanded into deduplicated input sources, and a new project is created
 * from them. Every route that yields a project ends in adoptProject, which hands it to the
 * pipeline and adds it to the recent projects. Errors are caught and passed to showError, which
 * sets the on-screen error text and logs it.
 */
#include <GLFW/glfw3.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "app/App.h"
#include "app/AppText.h"
#include "app/FileDialog.h"
#include "capture/FrameExtractor.h"
#include "capture/OpenExternal.h"
#include "capture/ProjectCreation.h"
#include "core/ColmapModel.h"

namespace tesk {

namespace fs = std::filesystem;

namespace {

// Builds one info line per input source. For an image folder, the line counts the files that
// listMediaFiles returns for it; the video kinds get a fixed description.
std::string inputLogLine(const InputSource& input) {
    const std::string name = fileNameOf(input.path);
    switch (input.kind) {
        case InputKind::Images:
            return name + ": " + std::to_string(listMediaFiles(input.path, false).size()) +
                   " images (subfolders included)";
        case InputKind::Video:
            return name + ": video";
        case InputKind::Video360:
            return name + ": 360° video — re-projected into flat views";
        case InputKind::DualFisheye:
            return name + ": dual-fisheye 360° — both lenses extracted, OpenCV fisheye model";
    }
    // Reached only for a kind value outside the four cases, so the line is just the file name.
    return name;
}

}  // namespace

void App::showError(const std::string& message) {
    errorText = message;
    log.add(LogStore::kError, message);
}

void App::openPath(const std::vector<std::string>& paths) {
    if (paths.empty()) return;
    // While isBusy() is true, opening is refused with a message rather than queued.
    if (isBusy()) {
        showError("Finish or cancel the running stage before opening something else.");
        return;
    }
    try {
        std::vector<std::string> absolute;
        for (const std::string& path : paths) {
            std::error_code error;
            // A path that cannot be made absolute is kept as given, so the existence check below
            // still names it as typed.
            const fs::path abs = fs::absolute(fs::path(path), error);
            absolute.push_back(error ? path : abs.string());
        }
        for (const std::string& path : absolute) {
            std::error_code error;
            const fs::file_status status = fs::status(path, error);
            // One missing path aborts the whole selection, and nothing is opened from the others.
            if (error || !fs::exists(status)) {
                showError("No such file or folder:\n" + path);
                return;
            }
        }
        // Only a single selection can be a project, a COLMAP dataset or a scene; two or more paths
        // always go on to project creation.
        if (absolute.size() == 1) {
            const std::string& path = absolute.front();
            std::error_code error;
            if (fs::is_directory(path, error)) {
                // The project test comes before the COLMAP test, so a project folder that also
                // holds a COLMAP model opens as a project.
                if (isProjectFolder(path)) {
                    openProjectFolder(path);
                    return;
                }
                if (!gs::colmap::findModelDir(path).empty()) {
                    adoptProject(importColmapProject(path, {}));
                    return;
                }
            } else {
                // A scene file closes any project and is shown directly; clearing sceneKey and the
                // viewport cameras leaves nothing of the previous project on screen.
                if (isSceneFile(path)) {
                    closeProject();
                    viewedScenePath = path;
                    sceneKey.clear();
                    viewport->setCameras({}, false);
                    engine->showSplatFile(path);
                    return;
                }
                if (fs::path(path).filename() == "project.json") {
                    openProjectFolder(fs::path(path).parent_path().string());
                    return;
                }
            }
        }
        // The ffmpeg path is copied under settingsMutex, so inputsFromPath runs without holding
        // the lock.
        std::string ffmpegPath;
        {
            std::lock_guard<std::mutex> lock(settingsMutex);
            ffmpegPath = settings.ffmpegPath;
        }
        std::vector<InputSource> inputs;
        for (const std::string& path : absolute) {
            for (InputSource& input : inputsFromPath(path, ffmpegPath)) {
                // A source whose path is already listed is skipped, so selecting the same folder
                // twice gives its sources once, in first-seen order.
                bool seen = false;
                for (const InputSource& have : inputs) seen = seen || have.path == input.path;
                if (!seen) inputs.push_back(std::move(input));
            }
        }
        for (const InputSource& input : inputs) log.add(LogStore::kInfo, inputLogLine(input));
        // Logged only when expansion found more sources than selections, e.g. one folder giving 3
        // sources logs "Found 3 sources in 1 selection".
        if (inputs.size() > absolute.size())
            log.add(LogStore::kInfo, "Found " + std::to_string(inputs.size()) + " sources in " +
                                         std::to_string(absolute.size()) +
                                         (absolute.size() == 1 ? " selection" : " selections"));
        if (inputs.empty()) {
            showError(
                "Corvantis cannot open this. Drop a folder of images, videos, a Corvantis project, a COLMAP "
                "dataset or a .ply scene.");
            return;
        }
        Project project = createProject(inputs, {}, absolute.front());
        log.add(LogStore::kInfo, "Created project " + project.root);
        adoptProject(std::move(project));
    } catch (const std::exception& e) {
        showError(e.what());
    }
}

void App::adoptProject(Project project) {
    try {
        viewedScenePath.clear();
        pipeline->openProject(std::move(project));
        // The argument was moved into the pipeline, so the root and name are read back from a copy
        // of the pipeline's project.
        const Project copy = pipeline->project();
        {
            std::lock_guard<std::mutex> lock(settingsMutex);
            AppSettings::addRecentProject(settings, copy.root);
        }
        // The settings are saved after the lock is released.
        saveSettings();
        log.add(LogStore::kInfo, "Opened project " + copy.name);
    } catch (const std::exception& e) {
        showError(e.what());
    }
}

void App::openProjectFolder(const std::string& folder) {
    try {
        Project project = Project::load(folder);
        // Whatever root Project::load produced is replaced by the folder it was actually read
        // from.
        project.root = folder;
        adoptProject(std::move(project));
    } catch (const std::exception& e) {
        showError(e.what());
    }
}

void App::newFromMediaDialog() {
    const std::string chosen =
        pickFolder("Choose a folder of media — images and videos, subfolders included").value_or("");
    // An empty result means the dialog was cancelled or pickFolder failed and already showed the
    // error.
    if (chosen.empty()) return;
    rememberDialogFolder(chosen);
    changeViewAfterFrame([this, chosen] { openPath({chosen}); });
}

void App::openProjectDialog() {
    const std::string chosen =
        pickFolder("Open an existing Corvantis project (the folder containing project.json)").value_or("");
    if (chosen.empty()) return;
    rememberDialogFolder(chosen);
    changeViewAfterFrame([this, chosen] { openProjectFolder(chosen); });
}

void App::importColmapDialog() {
    const std::string chosen =
        pickFolder("Import COLMAP data: a reconstruction folder containing images/ and a sparse model")
            .value_or("");
    if (chosen.empty()) return;
    rememberDialogFolder(chosen);
    // A folder that is already a project is not imported; the flag pair is set instead, and the
    // method returns.
    if (isProjectFolder(chosen)) {
        alreadyProjectPath = chosen;
        alreadyProjectRequested = true;
        return;
    }
    changeViewAfterFrame([this, chosen] { importColmapFolder(chosen); });
}

void App::importColmapFolder(const std::string& folder) {
    try {
        adoptProject(importColmapProject(folder, {}));
    } catch (const std::exception& e) {
        showError(e.what());
    }
}

std::string App::defaultDialogFolder() const {
    // Falls back from the last directory to a non-empty HOME, then to the working directory.
    if (!settings.lastDirectory.empty()) return settings.lastDirectory;
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    return ".";
}

void App::rememberDialogFolder(const std::string& chosen) {
    {
        std::lock_guard<std::mutex> lock(settingsMutex);
        // The parent of the chosen folder is stored, so choosing /data/scan1 makes the next dialog
        // start in /data.
        settings.lastDirectory = fs::path(chosen).parent_path().string();
    }
    saveSettings();
}

void App::pumpEvents() {
    glfwPollEvents();
}

std::optional<std::string> App::pickFolder(const std::string& title) {
    try {
        // pumpEvents is handed to the dialog helper as its event-polling callback.
        return selectFolder(title, defaultDialogFolder(), pumpEvents);
    } catch (const std::exception& e) {
        showError(e.what());
        return std::nullopt;
    }
}

std::optional<std::vector<std::string>> App::pickFiles(const std::string& title,
                                                       const std::vector<std::string>& patterns) {
    try {
        return selectFiles(title, defaultDialogFolder(), patterns, pumpEvents);
    } catch (const std::exception& e) {
        showError(e.what());
        return std::nullopt;
    }
}

void App::revealInExplorer(const std::string& target) {
    std::error_code error;
    const auto problems = helperProblems;
    // The failure callback captures copies of helperProblems and waker. It appends the sentence
    // under the list's own mutex, then wakes.
    const OpenFailure report = [problems, waker = waker](const std::string& sentence) {
        {
            std::lock_guard<std::mutex> lock(problems->mutex);
            problems->sentences.push_back(sentence);
        }
        waker->wake();
    };
    // Regular files are revealed in the file manager; anything else, including folders, is opened
    // externally.
    if (fs::is_regular_file(target, error))
        revealInFileManager(target, report);
    else
        openExternal(target, report);
}

}  // namespace tesk
