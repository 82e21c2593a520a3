#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "core/TrainConfig.h"

namespace tesk {

// How COLMAP chooses the image pairs to match.
enum class Matcher : int32_t { Exhaustive = 0, Sequential = 1, VocabTree = 2 };

// Which COLMAP mapper solves the cameras.
enum class MapperKind : int32_t { Incremental = 0, Global = 1 };

// Settings of the frames stage.
struct IngestSettings {
    int32_t targetFrameCount = 200;  // frames sampled from each video before blur rejection
    int32_t maxDimension = 1920;     // longest edge of each extracted frame, pixels
    bool blurRejection = true;
    double blurThreshold = 0.55;  // fraction of the median focus score a frame needs to be kept
    int32_t jpegQuality = 2;      // FFmpeg scale: 2 best .. 31 worst
    int32_t viewsPerFrame = 6;    // flat views around the horizon per 360° frame
    double fieldOfView = 90.0;    // degrees, per such view
    int32_t viewResolution = 1400;
    bool includePoles = false;
    double pitchOffset = 0.0;           // degrees
    double fisheyeFieldOfView = 190.0;  // diagonal angle of one lens, degrees
    double fisheyeMaskBelow = 0.0;      // degrees below the horizon ignored by features; 0 off
    double fisheyeCropBottom = 0.0;     // fraction of the frame height trimmed off the bottom
    double fisheyeEdgeMargin = 0.0;     // fraction of the lens radius at the rim ignored by features
    double fisheyeCropEdges = 0.0;      // fraction trimmed off every side

    bool operator==(const IngestSettings&) const = default;
};

// Settings of the sparse stage.
struct SparseSettings {
    Matcher matcher = Matcher::Sequential;
    std::string cameraModel = "OPENCV";
    bool singleCamera = true;
    int32_t maxImageSize = 2400;
    int32_t maxFeatures = 8192;
    bool useGPU = false;      // COLMAP extracts features on the GPU
    bool gpuMatching = true;  // match with the system's own GPU matcher
    MapperKind mapper = MapperKind::Incremental;
    int32_t sequentialOverlap = 15;
    std::string vocabTreePath;

    bool operator==(const SparseSettings&) const = default;
};

// Settings of the train stage.
struct TrainingSettings {
    gs::Technique technique = gs::Technique::Vanilla;
    int32_t iterations = 7000;
    int32_t shDegree = 3;
    int32_t numDownscales = 2;
    float ssimWeight = 0.2f;
    int32_t refineEvery = 100;
    bool evalMode = true;  // hold out test views and score them
    int32_t testEvery = 8;
    bool exportPLY = true;
    bool exportSplat = false;
    uint64_t splatBudget = 0;        // 0 lets the trainer choose
    int32_t trainingResolution = 0;  // longest edge of the training images; 0 keeps them as extracted
    float background[3] = {0.0f, 0.0f, 0.0f};
    bool visualizerEnabled = true;
    bool continueFromCheckpoint = false;

    bool operator==(const TrainingSettings&) const = default;
};

// "exhaustive", "sequential", "vocab_tree" (any value other than 0 and 2 is "sequential").
const char* matcherKey(Matcher matcher);
// "incremental", "global" (any value other than 1 is "incremental").
const char* mapperKey(MapperKind mapper);
// "vanilla", "mcmc" (any value other than 1 is "vanilla").
const char* techniqueKey(gs::Technique technique);

// Exact, case-sensitive: "exhaustive", "sequential", "vocab_tree", "vocabTree", "vocab". Leaves `out`
// unchanged and returns false for any other word.
bool parseMatcher(const std::string& word, Matcher& out);

// {"ingest": {...}, "sparse": {...}, "training": {...}}, every field under its own name. Callers add their
// own members (project.json, batch.json items).
nlohmann::json settingsToJson(const IngestSettings& ingest, const SparseSettings& sparse,
                              const TrainingSettings& training);

// Reads the three objects of `doc` into the records, key by key: a missing key or a value of the wrong type
// keeps the field's current value. Throws the JSON library's type error only when `doc` is not an object.
void settingsFromJson(const nlohmann::json& doc, IngestSettings& ingest, SparseSettings& sparse,
                      TrainingSettings& training);

// The trainer's configuration for these settings; every field not taken from them gets its default.
gs::TrainConfig makeTrainConfig(const TrainingSettings& training);

}  // namespace tesk
