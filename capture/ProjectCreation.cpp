/*
 * Creates new project folders and inspects existing ones. createProject and importColmapProject
 * check that every given path is UTF-8, pick a free folder beside the source named after it with
 * the project suffix, report that root through the RootChosen callback, make the folders and save
 * project.json, in that order. inputsFromPath turns a chosen file or folder into inputs, probing
 * each video to tell plain, 360 and dual-fisheye apart. scanProjectStatus reads from disk how far
 * the frames, sparse and training stages have got, and the Project static members forward to these
 * functions.
 */
#include "capture/ProjectCreation.h"

#include <algorithm>
#include <ctime>
#include <stdexcept>
#include <system_error>

#include "capture/ColmapRunner.h"
#include "capture/FileAccess.h"
#include "capture/FrameExtractor.h"
#include "capture/VideoProbe.h"
#include "core/ColmapModel.h"

namespace tesk {

namespace fs = std::filesystem;

namespace {

// Appended to the project name: name "shoot" gives the folder "shoot_corvantis".
constexpr const char* kProjectSuffix = "_corvantis";

// The folder that holds `source`: for an existing folder its parent (separators at its end ignored),
// otherwise the path's parent.
fs::path containingFolder(const std::string& source) {
    // A path whose type cannot be read counts as not a folder.
    std::error_code ec;
    if (fs::is_directory(fs::path(source), ec)) {
        std::string trimmed = source;
        while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
        return fs::path(trimmed).parent_path();
    }
    return fs::path(source).parent_path();
}

fs::path parentFor(const std::string& given, const std::string& source) {
    return given.empty() ? containingFolder(source) : fs::path(given);
}

// project.json keeps paths and names as JSON text, which is UTF-8; Linux allows names of any bytes. Such a
// path is refused before any folder is made, so that nothing is left half-created.
void requireUtf8Path(const std::string& path) {
    // Any difference between the display copy and the input means validUtf8 had to change bytes,
    // which is taken as not UTF-8.
    const std::string shown = validUtf8(path);
    if (shown != path)
        throw std::runtime_error(
            "The path " + shown +
            " is not valid UTF-8, so a project cannot record it. Rename it and try again.");
}

}  // namespace

std::string utcTimestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    // gmtime_r is the POSIX reentrant form; the 32-byte buffer holds the 20-character stamp and
    // its terminator.
    gmtime_r(&now, &utc);
    char buffer[32];
    std::strftime(buffer, sizeof(buffer), "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buffer;
}

std::string uniqueChildPath(const fs::path& parent, const std::string& name) {
    fs::path candidate = parent / name;
    // Tries name, then name_2, name_3 and so on; only not_found or none counts as free, so files
    // and dangling links also block a name. With "shoot_corvantis" and "shoot_corvantis_2" present
    // the result is "shoot_corvantis_3".
    for (unsigned long n = 2;; ++n) {
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(candidate, ec);
        if (status.type() == fs::file_type::not_found || status.type() == fs::file_type::none)
            return candidate.string();
        candidate = parent / (name + "_" + std::to_string(n));
    }
}

void createProjectFolders(const std::string& root) {
    // Errors are ignored, so this never throws; create_directories also makes any missing parents.
    for (const std::string& dir : {root, Project::framesDir(root), Project::colmapDir(root),
                                   Project::defaultDatasetDir(root), Project::outputDir(root)}) {
        std::error_code ec;
        fs::create_directories(fs::path(dir), ec);
    }
}

Project createProject(const std::vector<InputSource>& inputs, const std::string& parentFolder,
                      const std::string& nameSource, const Project::RootChosen& chosen) {
    // Every UTF-8 check runs before a name is chosen or a folder made, so a refusal leaves the
    // disk untouched.
    if (inputs.empty()) throw std::runtime_error("A project needs at least one input");
    for (const InputSource& input : inputs) requireUtf8Path(input.path);
    requireUtf8Path(parentFolder);
    requireUtf8Path(nameSource);
    Project project;
    project.inputs = inputs;
    // Both the name and the parent folder come from nameSource when it is given, otherwise from
    // the first input.
    const std::string source = nameSource.empty() ? inputs.front().path : nameSource;
    project.name = defaultProjectName(source);
    project.createdAt = utcTimestamp();
    project.root = uniqueChildPath(parentFor(parentFolder, source), project.name + kProjectSuffix);

    const auto all = [&](InputKind kind) {
        return std::all_of(inputs.begin(), inputs.end(),
                           [&](const InputSource& in) { return in.kind == kind; });
    };
    // Only an all-image project gets exhaustive matching; one folder plus one video gives
    // Sequential.
    project.sparse.matcher = all(InputKind::Images) ? Matcher::Exhaustive : Matcher::Sequential;
    project.sparse.singleCamera = true;
    // The camera model is set only when every input is of one kind; a mix keeps the SparseSettings
    // default.
    if (all(InputKind::Video360)) {
        project.sparse.cameraModel = "PINHOLE";
    } else if (all(InputKind::DualFisheye)) {
        project.sparse.cameraModel = "OPENCV_FISHEYE";
    }

    // Called before anything exists on disk, then the folders, then the file; a kill between steps
    // leaves a root the caller already knows of.
    if (chosen) chosen(project.root);
    createProjectFolders(project.root);
    Project::save(project);
    return project;
}

Project importColmapProject(const std::string& datasetFolder, const std::string& parentFolder,
                            const Project::RootChosen& chosen) {
    requireUtf8Path(datasetFolder);
    requireUtf8Path(parentFolder);
    // Checked before any folder is made, so a wrong choice creates nothing.
    if (gs::colmap::findModelDir(datasetFolder).empty())
        throw std::runtime_error("No COLMAP model in " + datasetFolder +
                                 ". Choose the folder holding images/ and sparse/0 (not sparse/0 itself).");
    Project project;
    project.name = defaultProjectName(datasetFolder);
    project.createdAt = utcTimestamp();
    project.externalDataset = datasetFolder;
    project.root = uniqueChildPath(parentFor(parentFolder, datasetFolder), project.name + kProjectSuffix);
    if (chosen) chosen(project.root);
    // The imported dataset stands in for frames, colmap and dataset, so only the root and output
    // are made.
    for (const std::string& dir : {project.root, Project::outputDir(project.root)}) {
        std::error_code ec;
        fs::create_directories(fs::path(dir), ec);
    }
    Project::save(project);
    return project;
}

Project Project::create(const std::vector<InputSource>& inputs, const std::string& destination,
                        const std::string& nameSource, const RootChosen& chosen) {
    return createProject(inputs, destination, nameSource, chosen);
}

Project Project::importColmap(const std::string& datasetFolder, const std::string& destination,
                              const RootChosen& chosen) {
    return importColmapProject(datasetFolder, destination, chosen);
}

void Project::createFolders(const std::string& root) {
    createProjectFolders(root);
}

ProjectStatus Project::scanStatus(const Project& project) {
    return scanProjectStatus(project);
}

InputKind detectVideoKind(const std::string& videoPath, const std::string& ffmpegPath) {
    const std::optional<VideoInfo> info = tryProbeVideo(videoPath, ffmpegPath);
    // A probe that fails is taken as a plain video rather than an error.
    if (!info) return InputKind::Video;
    // The lens pair is tested first, so a video flagged both ways is dual-fisheye.
    if (info->hasLensPair) return InputKind::DualFisheye;
    if (info->is360) return InputKind::Video360;
    return InputKind::Video;
}

std::vector<InputSource> inputsFromPath(const std::string& path, const std::string& ffmpegPath) {
    // A file that is neither video nor image gives no inputs at all.
    if (!isFolder(path)) {
        if (isVideoFile(path)) return {{path, detectVideoKind(path, ffmpegPath)}};
        if (isImageFile(path)) {
            const std::string folder = fs::path(path).parent_path().string();
            // A bare file name has an empty parent, which becomes "." so the input still names a
            // folder.
            return {{folder.empty() ? std::string(".") : folder, InputKind::Images}};
        }
        return {};
    }
    std::vector<InputSource> inputs;
    // Images in the folder make it one image input; each file from the listing with true is probed
    // and becomes its own input.
    if (!listMediaFiles(path, false).empty()) inputs.push_back({path, InputKind::Images});
    for (const std::string& video : listMediaFiles(path, true))
        inputs.push_back({video, detectVideoKind(video, ffmpegPath)});
    // A folder with no recognized media still yields one image input.
    if (inputs.empty()) inputs.push_back({path, InputKind::Images});
    return inputs;
}

ProjectStatus scanProjectStatus(const Project& project) {
    ProjectStatus status;
    // Frames and sparse progress are read only for projects with their own dataset; an import
    // leaves them at their defaults.
    if (project.externalDataset.empty()) {
        // A project of several inputs keeps each input's frames in a sub-folder (s01, s02, ...); counted as
        // the sparse stage counts them.
        status.frames = static_cast<uint32_t>(countImages(Project::framesDir(project.root)));
        const fs::path sparse(Project::sparseDir(project.root));
        std::error_code dirError;
        if (fs::is_directory(sparse, dirError)) {
            std::error_code emptyError;
            const bool empty = fs::is_empty(sparse, emptyError);
            // An existing sparse folder whose emptiness cannot be read counts as started.
            status.sparseStarted = emptyError ? true : !empty;
        }
    }
    const std::string modelDir = gs::colmap::findModelDir(Project::datasetDir(project));
    if (!modelDir.empty()) {
        status.modelFound = true;
        // A model that is found but fails to load is reported as no model, with zero registered
        // images.
        try {
            status.registered = static_cast<int32_t>(gs::colmap::loadModel(modelDir, false).images.size());
        } catch (const std::exception&) {
            status.modelFound = false;
            status.registered = 0;
        }
    }
    std::error_code ec;
    // Checked for every project, imported ones too.
    status.scenePlyExists = fs::is_regular_file(fs::path(Project::scenePlyPath(project.root)), ec);
    return status;
}

}  // namespace tesk
