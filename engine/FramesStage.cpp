// The frames stage: every input of the project becomes JPEG frames under frames/, and the project learns
// what COLMAP needs to know about the cameras.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <system_error>

#include "capture/FrameExtractor.h"
#include "capture/LogStore.h"
#include "engine/Pipeline.h"

namespace tesk {

namespace fs = std::filesystem;

namespace {

// The decimal number after the first "_lens" of a frame's file name; 0 when there is none.
int lensNumberOf(const std::string& fileName) {
    const size_t at = fileName.find("_lens");
    if (at == std::string::npos) return 0;
    size_t end = at + 5;
    int value = 0;
    while (end < fileName.size() && fileName[end] >= '0' && fileName[end] <= '9' && value < 100000)
        value = value * 10 + (fileName[end++] - '0');
    return value;
}

std::string subFolderName(size_t inputNumber) {
    char name[32];
    std::snprintf(name, sizeof(name), "s%02zu", inputNumber);
    return name;
}

}  // namespace

void Pipeline::runFrames(const Project& p) {
    if (p.inputs.empty()) throw std::runtime_error("The project has no input media.");
    FrameExtractor extractor{log_, ffmpegPath(), &cancel_};
    const bool multi = p.inputs.size() > 1;
    const std::string framesDir = Project::framesDir(p.root);
    {
        std::error_code ignored;
        fs::remove_all(fs::path(framesDir), ignored);
        fs::create_directories(fs::path(framesDir), ignored);
    }

    size_t total = 0;
    bool allExact = true;
    std::optional<Intrinsics> known;
    int32_t lens = 0;
    std::vector<CameraGroup> groups;

    for (size_t i = 0; i < p.inputs.size(); ++i) {
        const InputSource& input = p.inputs[i];
        const std::string sub = subFolderName(i + 1);
        const std::string outDir = multi ? (fs::path(framesDir) / sub).string() : framesDir;
        logLine(LogStore::kInfo, "Preparing frames from " + input.path);
        const int budget =
            multi ? std::max(20, p.ingest.targetFrameCount / static_cast<int>(p.inputs.size())) : 0;
        const std::string prefixText = multi ? fileNameOf(input.path) + ": " : std::string();
        const ExtractionProgress progress = [this, prefixText](const std::string& text,
                                                               std::optional<double> fraction) {
            setStage(Stage::Frames, StageState::Running, prefixText + text,
                     fraction ? static_cast<float>(*fraction) : -1.0f);
        };

        const ExtractionResult result =
            extractor.extract(input.path, input.kind, p.ingest, outDir, progress, budget);
        total += result.frames.size();
        if (input.kind == InputKind::Video360 && result.exactIntrinsics)
            known = result.exactIntrinsics;
        else
            allExact = false;

        const std::string prefix = multi ? sub + "/" : std::string();
        if (input.kind == InputKind::DualFisheye && result.startIntrinsics) {
            std::map<int, CameraGroup> byLens;
            for (const std::string& frame : result.frames) {
                const std::string name = fs::path(frame).filename().string();
                const int number = lensNumberOf(name);
                CameraGroup& group = byLens[number];
                if (group.name.empty()) {
                    group.name = fileNameOf(input.path) + ", lens " + std::to_string(number);
                    group.cameraModel = result.startIntrinsics->model;
                    group.cameraParams = cameraParamsText(*result.startIntrinsics);
                    group.usesFisheyeMask = true;
                }
                group.images.push_back(prefix + name);
            }
            for (auto& entry : byLens) groups.push_back(std::move(entry.second));
            lens = result.lensSize;
        } else {
            CameraGroup group;
            group.name = fileNameOf(input.path);
            for (const std::string& frame : result.frames)
                group.images.push_back(prefix + fs::path(frame).filename().string());
            if (input.kind == InputKind::Video360 && result.exactIntrinsics) {
                group.cameraModel = "PINHOLE";
                group.cameraParams = cameraParamsText(*result.exactIntrinsics);
            }
            groups.push_back(std::move(group));
        }
    }

    editProject([&](Project& project) {
        project.knownIntrinsics = allExact ? known : std::nullopt;
        project.groups = groups;
        project.lensSize = lens;
    });
    setStage(Stage::Frames, StageState::Done, std::to_string(total) + " frames", -1.0f);
    // New frames invalidate the earlier camera solve.
    setStage(Stage::Sparse, StageState::NotRun, "Not run", -1.0f);
}

}  // namespace tesk
