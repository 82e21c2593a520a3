#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/Camera.h"
#include "core/ColmapModel.h"
#include "core/Image.h"

namespace tesk::gs {

// The training-job settings the dataset reads.
struct DatasetOptions {
    int32_t trainingResolution = 0;  // largest picture side; < 1 keeps the native size
    bool evalMode = true;            // hold views out for evaluation
    int32_t testEvery = 8;           // with evalMode, views whose index is a multiple of it are held out
    // At native size only (trainingResolution < 1): a picture of more pixels than this is shrunk to the
    // largest size of its own aspect ratio within it. 0 = no limit.
    uint64_t pixelLimit = 0;
};

// A view at 2^-level of its size; the picture belongs to the view.
struct ViewLevel {
    Camera camera;
    const RgbImage* image = nullptr;
};

// One registered image with its picture at training size and a cache of smaller copies. Never copied or
// moved once built.
struct TrainingView {
    std::string name;
    Camera camera;
    RgbImage image;
    // The picture's size before DatasetOptions::pixelLimit shrank it; the camera's size when it did not.
    uint32_t unshrunkWidth = 0;
    uint32_t unshrunkHeight = 0;
    std::mutex mutex;  // guards cache
    std::map<int32_t, std::pair<Camera, std::unique_ptr<RgbImage>>> cache;

    TrainingView() = default;
    TrainingView(const TrainingView&) = delete;
    TrainingView& operator=(const TrainingView&) = delete;

    // Level < 1: the view itself (no lock). Otherwise the copy at 2^-level, made on first use. Thread-safe.
    ViewLevel atScale(int32_t level);
};

// A solved COLMAP reconstruction ready for training.
struct Dataset {
    std::vector<std::unique_ptr<TrainingView>> trainViews;
    std::vector<std::unique_ptr<TrainingView>> heldOutViews;
    colmap::Points points;
    float centre[3] = {0.0f, 0.0f, 0.0f};  // mean training camera centre
    float radius = 1.0f;                   // largest distance of a training camera from centre
    float up[3] = {0.0f, -1.0f, 0.0f};
    // The widest and the tallest view, taken separately (a bounding box for the tile grid).
    int32_t maxWidth = 0;
    int32_t maxHeight = 0;
    // The size of the view with the most pixels (the first among equals, training views before held-out
    // ones): what a per-pixel buffer must hold, since it holds one view at a time.
    int32_t largestWidth = 0;
    int32_t largestHeight = 0;
    std::vector<std::string> warnings;  // for the caller to log
    std::string modelFolder;
    std::string imagesFolder;
};

using DatasetProgress = std::function<void(int, int)>;

// Finds the model inside `folder` and builds the dataset from it. progress(done, total) is called from the
// loader threads, possibly at the same time; cancel may be null. Throws std::runtime_error ("Cancelled" when
// cancelled).
std::unique_ptr<Dataset> loadDataset(const std::filesystem::path& folder, const DatasetOptions& options,
                                     const DatasetProgress& progress, const std::atomic<bool>* cancel);

std::unique_ptr<Dataset> buildDataset(const std::filesystem::path& modelFolder,
                                      const std::filesystem::path& imagesFolder,
                                      const DatasetOptions& options, const DatasetProgress& progress,
                                      const std::atomic<bool>* cancel);

// One view, or null when its picture cannot be read.
std::unique_ptr<TrainingView> loadTrainingView(const colmap::Image& image, const colmap::Camera& camera,
                                               const std::filesystem::path& imagesFolder,
                                               const DatasetOptions& options);

}  // namespace tesk::gs
