#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "capture/Project.h"

// Making new projects and telling what an existing project folder holds.
namespace tesk {

// How far the three stages of a project folder have come.
struct ProjectStatus {
    uint32_t frames = 0;          // image files in frames and its sub-folders (one per input)
    bool sparseStarted = false;   // colmap/sparse is a folder that is not empty
    int32_t registered = 0;       // images in the COLMAP model of the dataset folder
    bool modelFound = false;      // a model was found in the dataset folder and could be read
    bool scenePlyExists = false;  // output/scene.ply is a regular file

    bool operator==(const ProjectStatus&) const = default;
};

// A new project folder "<name>_corvantis" (made unique with _2, _3, ...) beside the first input (or the
// name source), or inside `parentFolder` when that is given; writes project.json and returns the record.
// Throws "A project needs at least one input" for an empty list; errors of Project::save pass through.
Project createProject(const std::vector<InputSource>& inputs, const std::string& parentFolder = {},
                      const std::string& nameSource = {}, const Project::RootChosen& chosen = {});

// A training-only project over an existing COLMAP dataset. Throws "No COLMAP model in <folder>. Choose ..."
// when the folder holds no model, before anything is created.
Project importColmapProject(const std::string& datasetFolder, const std::string& parentFolder = {},
                            const Project::RootChosen& chosen = {});

// The inputs a dropped or named path stands for: a video, the folder of an image, or a folder's images and
// videos. Videos are probed with the configured ffmpeg (`ffmpegPath`) as the fallback. Never throws; a path
// that is neither gives an empty list.
std::vector<InputSource> inputsFromPath(const std::string& path, const std::string& ffmpegPath);

// Video, Video360 or DualFisheye, by the video probe (the ffmpeg program as its fallback); an unreadable
// file is an ordinary Video.
InputKind detectVideoKind(const std::string& videoPath, const std::string& ffmpegPath);

// The current time in UTC, "%Y-%m-%dT%H:%M:%SZ".
std::string utcTimestamp();

// parent/name, or parent/name_2, _3, ... when something (file, folder or link) is already there. Creates
// nothing.
std::string uniqueChildPath(const std::filesystem::path& parent, const std::string& name);

// Creates root, frames, colmap, dataset and output (with ancestors); failures are ignored.
void createProjectFolders(const std::string& root);

// Looks into the project folder (or its external dataset). Missing folders and unreadable models are
// reported as absent.
ProjectStatus scanProjectStatus(const Project& project);

}  // namespace tesk
