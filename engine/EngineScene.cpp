// The engine's scene tasks: clear, sparse model and cloud, splat file, and setting a scene aside so that
// it can come back without reading its file again.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <limits>

#include "capture/LogStore.h"
#include "core/Checkpoint.h"
#include "core/Dataset.h"
#include "core/PlyFile.h"
#include "core/SplatInit.h"
#include "core/Trainer.h"
#include "engine/Engine.h"
#include "engine/SceneView.h"

namespace tesk {

namespace {

// Last-write time of a file, following links; empty when it cannot be read.
std::optional<int64_t> fileTime(const std::string& path) {
    std::error_code ec;
    const auto time = std::filesystem::last_write_time(std::filesystem::path(path), ec);
    if (ec) return std::nullopt;
    return static_cast<int64_t>(time.time_since_epoch().count());
}

bool isCheckpointPath(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == ".tesk";
}

// Extent of a sparse model's cameras: the largest distance of a camera centre from their mean; 1 when
// there are no images or they all coincide.
float cameraExtent(const gs::colmap::Model& model) {
    std::vector<std::array<float, 3>> centres;
    centres.reserve(model.images.size());
    for (const gs::colmap::Image& image : model.images) {
        float q[4];
        for (int k = 0; k < 4; ++k) q[k] = static_cast<float>(image.qvec[k]);
        const float n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
        if (n > 0.0f)
            for (float& v : q) v /= n;
        const float w = q[0], x = q[1], y = q[2], z = q[3];
        const float R[9] = {1 - 2 * (y * y + z * z), 2 * (x * y - w * z),     2 * (x * z + w * y),
                            2 * (x * y + w * z),     1 - 2 * (x * x + z * z), 2 * (y * z - w * x),
                            2 * (x * z - w * y),     2 * (y * z + w * x),     1 - 2 * (x * x + y * y)};
        const float t[3] = {static_cast<float>(image.tvec[0]), static_cast<float>(image.tvec[1]),
                            static_cast<float>(image.tvec[2])};
        std::array<float, 3> c{};
        for (int i = 0; i < 3; ++i) c[i] = -(R[0 + i] * t[0] + R[3 + i] * t[1] + R[6 + i] * t[2]);
        centres.push_back(c);
    }
    if (centres.empty()) return 1.0f;
    float mean[3] = {0.0f, 0.0f, 0.0f};
    for (const auto& c : centres)
        for (int i = 0; i < 3; ++i) mean[i] += c[i];
    for (float& m : mean) m /= static_cast<float>(centres.size());
    float extent = 0.0f;
    for (const auto& c : centres) {
        const float dx = c[0] - mean[0], dy = c[1] - mean[1], dz = c[2] - mean[2];
        extent = std::max(extent, std::sqrt(dx * dx + dy * dy + dz * dz));
    }
    return extent > 0.0f ? extent : 1.0f;
}

// The centres' box with the outermost 2 % on each side left out, so a few stray splats do not set the frame.
SceneBounds boundsOf(const gs::Splats& splats) {
    SceneBounds bounds;
    if (splats.count == 0) return bounds;
    gs::robustBounds(splats, bounds.lo, bounds.hi, 0.02f);
    bounds.valid = true;
    return bounds;
}

}  // namespace

void Engine::dropTrainer() {
    trainer_.reset();
    dataset_.reset();
}

void Engine::clearTask() {
    if (isBusy()) return;
    dropTrainer();
    shownView_.reset();
    cachedView_.reset();
    shownTime_.reset();
    lastExport_.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    scene_.kind = SceneKind::None;
    scene_.count = 0;
    scene_.label.clear();
    ++scene_.generation;
    status_ = TrainStatus();
    frame_.width = 0;
    frame_.height = 0;
    frame_.pixels.clear();
    ++frame_.counter;
}

void Engine::sparseModelTask(const std::string& modelDir) {
    if (isBusy()) return;
    const gs::colmap::Model model = gs::colmap::loadModel(modelDir, true);
    showSparse(model.points, cameraExtent(model));
}

void Engine::sparseCloudTask(const std::shared_ptr<const gs::colmap::Points>& points, float extent) {
    if (isBusy()) return;
    gs::SplatInitOptions options;
    options.count = points->size();
    options.opacity = 0.95f;
    options.scaleFactor = 0.12f;
    options.extent = extent;
    options.randomIfFew = false;
    options.seed = 0;
    const gs::Splats splats = gs::initSplats(*points, options);
    setAsideScene();
    dropTrainer();
    auto view = std::make_unique<SceneView>(context_, *kernels_, splats);
    shownView_ = std::move(view);
    shownTime_.reset();
    publishScene(SceneKind::SparseCloud, splats.count, "sparse point cloud");
}

void Engine::setAsideScene() {
    const SceneInfo scene = sceneInfo();
    if (shownView_ && scene.kind == SceneKind::SplatFile) {
        cachedView_ = std::move(shownView_);
        cachedPath_ = scene.label;
        cachedCount_ = scene.count;
        cachedBounds_ = scene.bounds;
        cachedTime_ = shownTime_;
        return;
    }
    std::error_code ec;
    if (trainer_ && !lastExport_.empty() && std::filesystem::exists(std::filesystem::path(lastExport_), ec)) {
        const gs::Splats splats = trainer_->snapshot();
        dropTrainer();
        cachedView_.reset();
        cachedView_ = std::make_unique<SceneView>(context_, *kernels_, splats);
        cachedPath_ = lastExport_;
        cachedCount_ = splats.count;
        cachedBounds_ = boundsOf(splats);
        cachedTime_ = fileTime(lastExport_);
    }
}

void Engine::splatFileTask(const std::string& path, uint64_t request) {
    struct ClearLoading {
        Engine& engine;
        uint64_t request;
        // One step, so a newer request that arrives meanwhile is never marked as loaded.
        ~ClearLoading() {
            uint64_t mine = request;
            engine.loadingRequest_.compare_exchange_strong(mine, 0);
        }
    } clearLoading{*this, request};
    // A file that cannot be read is logged before the request reads as finished.
    try {
        loadSplatFile(path, request);
    } catch (const std::exception& e) {
        say(LogStore::kError, e.what());
    }
}

void Engine::loadSplatFile(const std::string& path, uint64_t request) {
    if (sceneRequest_ != request) return;  // a newer scene request supersedes this one
    if (isBusy()) return;
    const std::optional<int64_t> time = fileTime(path);
    const SceneInfo scene = sceneInfo();

    if (shownView_ && scene.kind == SceneKind::SplatFile && scene.label == path && time && shownTime_ == time)
        return;

    if (cachedView_ && cachedPath_ == path && time && cachedTime_ == time) {
        dropTrainer();
        shownView_ = std::move(cachedView_);
        shownTime_ = time;
        publishScene(SceneKind::SplatFile, cachedCount_, path, cachedBounds_);
        return;
    }

    cachedView_.reset();
    gs::Splats splats;
    bool gaussians = true;
    if (isCheckpointPath(path)) {
        gs::AdamMoments moments;
        gs::loadCheckpoint(path, splats, moments);
    } else {
        splats = gs::loadPly(path);
        uint64_t vertices = 0;
        gs::probePly(path, vertices, gaussians);
    }
    if (!gaussians && splats.count >= 1) {
        // A plain point cloud: equal small sizes on every axis, relative to the cloud's robust size.
        float lo[3], hi[3];
        gs::robustBounds(splats, lo, hi, 0.02f);
        const float m = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2], 0.001f});
        std::fill(splats.scales.begin(), splats.scales.end(), std::log(0.002f * m));
    }
    dropTrainer();
    // Built before the old view goes, so a failed upload leaves the scene as its record says.
    auto view = std::make_unique<SceneView>(context_, *kernels_, splats);
    shownView_ = std::move(view);
    shownTime_ = time;
    say(LogStore::kInfo, "Loaded " + std::to_string(splats.count) + " splats from " + path);
    publishScene(SceneKind::SplatFile, splats.count, path, boundsOf(splats));
}

}  // namespace tesk
