/*
 * Reads and writes a capture project as project.json and builds the fixed paths under a project
 * folder. save starts from the settings object made by settingsToJson, adds the name, inputs,
 * optional intrinsics and extraction groups, and writes the text atomically. load reads the file
 * leniently: missing or mistyped fields fall back to defaults, and the same document then goes to
 * settingsFromJson. The kind words written by inputKindKey are read back by inputKindFromKey. The
 * path helpers only join strings and never touch the disk.
 */
#include "capture/Project.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "capture/FileAccess.h"
#include "capture/IngestError.h"
#include "capture/JsonNumber.h"
#include "core/SafeFile.h"

namespace tesk {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Accepts any JSON value, so a list entry that is not an object (a bare string in "inputs", say)
// yields the fallback instead of a lookup; a present key of another type also does, e.g. "name": 5
// keeps the folder-derived name.
std::string stringOr(const json& object, const char* key, const std::string& fallback) {
    if (!object.is_object()) return fallback;
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Only a real JSON boolean counts; "usesFisheyeMask": 1 or "true" gives the fallback. Its one
// caller checks that the value is an object first.
bool boolOr(const json& object, const char* key, bool fallback) {
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// A missing key gives the fallback, and so does any value jsonInt32 gives no result for, so a bad
// "lensSize" reads as 0 rather than failing the load.
int32_t intOr(const json& object, const char* key, int32_t fallback) {
    auto it = object.find(key);
    return it == object.end() ? fallback : jsonInt32(*it).value_or(fallback);
}

}  // namespace

// The default branch makes Images and any out-of-range value share the folder label.
const char* inputKindLabel(InputKind kind) {
    switch (kind) {
        case InputKind::Video:
            return "Video";
        case InputKind::Video360:
            return "360 video";
        case InputKind::DualFisheye:
            return "Dual-fisheye 360\xC2\xB0";
        default:
            return "Image folder";
    }
}

// These are the words written to project.json; inputKindFromKey must accept each of them for a
// kind to survive a save and load.
const char* inputKindKey(InputKind kind) {
    switch (kind) {
        case InputKind::Video:
            return "video";
        case InputKind::Video360:
            return "video360";
        case InputKind::DualFisheye:
            return "dualfisheye";
        default:
            return "images";
    }
}

// Matching is exact and case-sensitive, so "Video" is refused; the extra spellings are accepted on
// read but never written.
bool inputKindFromKey(const std::string& key, InputKind& out) {
    if (key == "images") {
        out = InputKind::Images;
    } else if (key == "video") {
        out = InputKind::Video;
    } else if (key == "video360" || key == "360") {
        out = InputKind::Video360;
    } else if (key == "dualfisheye" || key == "fisheye") {
        out = InputKind::DualFisheye;
    } else {
        return false;
    }
    return true;
}

std::string Project::jsonPath(const std::string& root) {
    return joinPath(root, "project.json");
}
std::string Project::framesDir(const std::string& root) {
    return joinPath(root, "frames");
}
std::string Project::cameraMaskPath(const std::string& root) {
    return joinPath(root, "masks", "camera_mask.png");
}
std::string Project::colmapDir(const std::string& root) {
    return joinPath(root, "colmap");
}
std::string Project::databasePath(const std::string& root) {
    return joinPath(root, "colmap", "database.db");
}
std::string Project::sparseDir(const std::string& root) {
    return joinPath(root, "colmap", "sparse");
}
std::string Project::defaultDatasetDir(const std::string& root) {
    return joinPath(root, "dataset");
}
std::string Project::outputDir(const std::string& root) {
    return joinPath(root, "output");
}
std::string Project::scenePlyPath(const std::string& root) {
    return joinPath(root, "output", "scene.ply");
}
std::string Project::sceneSplatPath(const std::string& root) {
    return joinPath(root, "output", "scene.splat");
}
std::string Project::checkpointPath(const std::string& root) {
    return joinPath(root, "output", "checkpoint.tesk");
}
std::string Project::trainingLogPath(const std::string& root) {
    return joinPath(root, "output", "training.log");
}

std::string Project::datasetDir(const Project& project) {
    return project.externalDataset.empty() ? defaultDatasetDir(project.root) : project.externalDataset;
}

void Project::save(const Project& project) {
    // The settings form the base object; the keys set after it replace any of the same name.
    json doc = settingsToJson(project.ingest, project.sparse, project.training);
    doc["name"] = project.name;
    doc["createdAt"] = project.createdAt;
    json inputs = json::array();
    for (const InputSource& input : project.inputs)
        inputs.push_back(json{{"path", input.path}, {"kind", inputKindKey(input.kind)}});
    doc["inputs"] = std::move(inputs);
    // Written only when set, so a missing key reads back as empty and datasetDir falls back to the
    // project's own folder.
    if (!project.externalDataset.empty()) doc["externalDataset"] = project.externalDataset;
    // Only the four numbers are stored, not the model name; load always sets the model to
    // "PINHOLE".
    if (project.knownIntrinsics) {
        const Intrinsics& k = *project.knownIntrinsics;
        doc["knownIntrinsics"] = json::array({k.fx, k.fy, k.cx, k.cy});
    }
    // With no groups the whole "extraction" object, lensSize included, is left out; load then
    // leaves groups empty and lensSize 0.
    if (!project.groups.empty()) {
        json groups = json::array();
        for (const CameraGroup& g : project.groups) {
            groups.push_back(json{{"name", g.name},
                                  {"images", g.images},
                                  {"cameraModel", g.cameraModel},
                                  {"cameraParams", g.cameraParams},
                                  {"usesFisheyeMask", g.usesFisheyeMask}});
        }
        doc["extraction"] = json{{"groups", std::move(groups)}, {"lensSize", project.lensSize}};
    }

    const std::string path = jsonPath(project.root);
    std::string text;
    try {
        // dump throws on a string that is not valid UTF-8, which is how such a path is caught
        // before anything is written.
        text = doc.dump(2);
    } catch (const json::exception&) {
        // Not a write failure: the disk is fine, but JSON text cannot hold a name that is not UTF-8.
        throw std::runtime_error("Cannot save " + validUtf8(path) +
                                 ": the project holds a path that is not valid UTF-8");
    }
    try {
        // Every write is checked before the rename replaces the good file.
        writeFileAtomically(path, text, ".tmp");
    } catch (const std::exception&) {
        throw std::runtime_error("Cannot write " + path);
    }
}

Project Project::load(const std::string& root) {
    Project project;
    project.root = root;
    const std::string path = jsonPath(root);
    std::error_code ec;
    std::ifstream in;
    // A folder named project.json is never opened, so it gives the "No project.json" error rather
    // than a parse error.
    if (!fs::is_directory(fs::path(path), ec)) in.open(fs::path(path), std::ios::binary);
    if (!in.is_open()) throw std::runtime_error("No project.json in " + root);

    json doc;
    try {
        // Exceptions on, comments refused: any syntax error, an empty file included, becomes the
        // "damaged" error. Well-formed JSON of another shape, such as a bare array, passes and
        // every field below keeps its default.
        doc = json::parse(in, nullptr, true, false);
    } catch (const json::parse_error& e) {
        throw std::runtime_error("project.json in " + root + " is damaged: " + e.what());
    }

    // Without a name the root folder gives one, e.g. root "/data/shoot/" gives "shoot".
    project.name = stringOr(doc, "name", defaultProjectName(root));
    project.createdAt = stringOr(doc, "createdAt", "");
    project.externalDataset = stringOr(doc, "externalDataset", "");

    if (doc.is_object()) {
        if (auto it = doc.find("inputs"); it != doc.end() && it->is_array()) {
            for (const json& item : *it) {
                InputSource input;
                input.path = stringOr(item, "path", "");
                // Entries without a usable path are dropped, so a list of three where one lacks
                // "path" loads two inputs.
                if (input.path.empty()) continue;
                // The result is ignored: an unknown or missing kind leaves the default Images,
                // e.g. "kind": "panorama" loads as an image folder.
                inputKindFromKey(stringOr(item, "kind", "images"), input.kind);
                project.inputs.push_back(std::move(input));
            }
        }
        // Any length other than exactly four drops the intrinsics entirely.
        if (auto it = doc.find("knownIntrinsics"); it != doc.end() && it->is_array() && it->size() == 4) {
            Intrinsics k;
            k.fx = (*it)[0].get<double>();
            k.fy = (*it)[1].get<double>();
            k.cx = (*it)[2].get<double>();
            k.cy = (*it)[3].get<double>();
            k.model = "PINHOLE";
            project.knownIntrinsics = k;
        }
        if (auto it = doc.find("extraction"); it != doc.end() && it->is_object()) {
            project.lensSize = intOr(*it, "lensSize", 0);
            if (auto groups = it->find("groups"); groups != it->end() && groups->is_array()) {
                for (const json& item : *groups) {
                    CameraGroup g;
                    g.name = stringOr(item, "name", "");
                    g.cameraModel = stringOr(item, "cameraModel", "");
                    g.cameraParams = stringOr(item, "cameraParams", "");
                    // A group entry that is not an object is still kept, with empty fields and no
                    // mask, so the number of groups is preserved.
                    if (item.is_object()) {
                        if (auto images = item.find("images"); images != item.end() && images->is_array()) {
                            // Non-string entries are skipped; the rest keep their order.
                            for (const json& image : *images)
                                if (image.is_string()) g.images.push_back(image.get<std::string>());
                        }
                        g.usesFisheyeMask = boolOr(item, "usesFisheyeMask", false);
                    }
                    project.groups.push_back(std::move(g));
                }
            }
        }
    }

    // Runs last, on the same document, even when it is not an object.
    settingsFromJson(doc, project.ingest, project.sparse, project.training);
    return project;
}

bool isProjectFolder(const std::string& folder) {
    std::error_code ec;
    return fs::is_regular_file(fs::path(folder) / "project.json", ec);
}

bool hasDualFisheyeInput(const Project& project) {
    return std::any_of(project.inputs.begin(), project.inputs.end(),
                       [](const InputSource& input) { return input.kind == InputKind::DualFisheye; });
}

std::string fileNameOf(const std::string& path) {
    return fs::path(path).filename().string();
}

std::string defaultProjectName(const std::string& path) {
    const fs::path p = fs::path(path);
    std::error_code ec;
    // symlink_status is used, so a link to a folder counts as a file here and gives its stem.
    // Trailing '/' are stripped because filename() of "shoot/" is empty: "/data/shoot//" gives
    // "shoot", "/data/clip.mp4" gives "clip".
    if (fs::is_directory(fs::symlink_status(p, ec))) {
        std::string trimmed = path;
        while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
        return fs::path(trimmed).filename().string();
    }
    return p.stem().string();
}

}  // namespace tesk
