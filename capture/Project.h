#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "capture/StageSettings.h"

namespace tesk {

struct ProjectStatus;

// The kind of one input of a project. The words are those of project.json and batch.json.
enum class InputKind : int32_t { Images = 0, Video = 1, Video360 = 2, DualFisheye = 3 };

// "Image folder", "Video", "360 video", "Dual-fisheye 360°"; out-of-range values give "Image folder".
const char* inputKindLabel(InputKind kind);
// "images", "video", "video360", "dualfisheye"; out-of-range values give "images".
const char* inputKindKey(InputKind kind);
// Exact words: the four keys plus "360" (Video360) and "fisheye" (DualFisheye). Leaves `out` unchanged and
// returns false for anything else.
bool inputKindFromKey(const std::string& key, InputKind& out);

// One input: a video file or a folder of images (UTF-8 path).
struct InputSource {
    std::string path;
    InputKind kind = InputKind::Images;

    bool operator==(const InputSource&) const = default;
};

// Pinhole values known before reconstruction, in pixels.
struct Intrinsics {
    double fx = 0.0;
    double fy = 0.0;
    double cx = 0.0;
    double cy = 0.0;
    std::string model;  // COLMAP camera model name

    bool operator==(const Intrinsics&) const = default;
};

// One camera of the capture as frame extraction found it (for example one lens of a dual-fisheye video).
struct CameraGroup {
    std::string name;
    std::vector<std::string> images;  // frame file names of this camera
    std::string cameraModel;          // COLMAP camera model name
    std::string cameraParams;         // COLMAP's option text for the parameters; may be empty
    bool usesFisheyeMask = false;     // feature extraction uses the project's camera mask

    bool operator==(const CameraGroup&) const = default;
};

// One capture project: a value, saved as project.json in its folder `root`.
struct Project {
    std::string name;
    std::vector<InputSource> inputs;
    IngestSettings ingest;
    SparseSettings sparse;
    TrainingSettings training;
    std::string createdAt;        // UTC, "%Y-%m-%dT%H:%M:%SZ"
    std::string externalDataset;  // an existing COLMAP dataset trained on instead of our own; usually empty
    std::optional<Intrinsics> knownIntrinsics;
    std::vector<CameraGroup> groups;  // replaced by the frames stage on every run
    int32_t lensSize = 0;             // side of one fisheye lens image; 0 when not a fisheye project
    std::string root;                 // the project folder; not stored in project.json

    bool operator==(const Project&) const = default;

    // Well-known paths below a project folder (UTF-8 in, UTF-8 out; nothing touches the disk).
    static std::string jsonPath(const std::string& root);
    static std::string framesDir(const std::string& root);
    static std::string cameraMaskPath(const std::string& root);
    static std::string colmapDir(const std::string& root);
    static std::string databasePath(const std::string& root);
    static std::string sparseDir(const std::string& root);
    static std::string defaultDatasetDir(const std::string& root);
    static std::string outputDir(const std::string& root);
    static std::string scenePlyPath(const std::string& root);
    static std::string sceneSplatPath(const std::string& root);
    static std::string checkpointPath(const std::string& root);
    static std::string trainingLogPath(const std::string& root);
    // externalDataset when set, otherwise defaultDatasetDir(root).
    static std::string datasetDir(const Project& project);

    // Writes project.json through project.json.tmp and a rename; the previous file stays whole when any
    // step fails. Throws "Cannot write <project.json>".
    static void save(const Project& project);
    // Reads <root>/project.json tolerantly. Throws "No project.json in <root>" or
    // "project.json in <root> is damaged: <parser message>".
    static Project load(const std::string& root);

    // New projects and what a project folder holds; see createProject, importColmapProject,
    // createProjectFolders and scanProjectStatus in capture/ProjectCreation.h (include it for ProjectStatus).
    // `chosen`, when given, hears the new root before anything is created there, so a caller can record it
    // first and a kill part-way never leaves a project nobody knows of.
    using RootChosen = std::function<void(const std::string& root)>;
    static Project create(const std::vector<InputSource>& inputs, const std::string& destination = {},
                          const std::string& nameSource = {}, const RootChosen& chosen = {});
    static Project importColmap(const std::string& datasetFolder, const std::string& destination = {},
                                const RootChosen& chosen = {});
    static void createFolders(const std::string& root);
    static ProjectStatus scanStatus(const Project& project);
};

// True when <folder>/project.json is a regular file (links followed).
bool isProjectFolder(const std::string& folder);
bool hasDualFisheyeInput(const Project& project);
// The last component of a UTF-8 path; empty when it ends in a separator.
std::string fileNameOf(const std::string& path);
// An existing folder gives its last component (trailing separators ignored); anything else its stem.
std::string defaultProjectName(const std::string& path);

}  // namespace tesk
