/*
 * Runs one worker thread that executes posted tasks in order and otherwise re-renders the viewport
 * whenever the camera generation is ahead of the rendered one. Callers on other threads post scene
 * requests, set the camera and read copies of the status, scene and frame records under `mutex_`.
 * Results reach observers only through those records and the change listener, which is always
 * called with `mutex_` released. The destructor stops the worker before releasing GPU objects in
 * dependency order.
 */
#include "engine/Engine.h"

#include <cstring>
#include <exception>
#include <stdexcept>

#include "capture/LogStore.h"
#include "core/Dataset.h"
#include "core/KernelRegistry.h"
#include "core/Trainer.h"
#include "engine/SceneView.h"

namespace tesk {

namespace {

// Even without a notification, the worker wakes at this interval and runs a forced render attempt,
// which returns at once when nothing is pending.
constexpr auto kIdleWake = std::chrono::milliseconds(100);
// Applies only to unforced renders; the worker loop always forces.
constexpr auto kMinRenderInterval = std::chrono::milliseconds(50);

}  // namespace

Engine::Engine(gs::VulkanContext& context, LogStore* log)
    : context_(context), log_(log), kernels_(std::make_unique<gs::KernelRegistry>(context)) {
    // Started last, once every member the worker reads exists.
    worker_ = std::thread([this] { workerLoop(); });
}

Engine::~Engine() {
    // Set before the join, and outside the lock, so a training task already running on the worker
    // can end; the join waits for that task.
    stopRequested_ = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
        // Queued tasks are dropped without running.
        tasks_.clear();
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
    // GPU objects go before the registry whose pipelines they use; the trainer before its dataset.
    trainer_.reset();
    shownView_.reset();
    cachedView_.reset();
    dataset_.reset();
    kernels_.reset();
}

void Engine::say(int32_t level, const std::string& text) const {
    logTo(log_, level, text);
}

void Engine::setChangeListener(std::function<void()> listener) {
    std::lock_guard<std::mutex> lock(listenerMutex_);
    listener_ = std::move(listener);
}

void Engine::notifyChange() const {
    std::function<void()> listener;
    {
        std::lock_guard<std::mutex> lock(listenerMutex_);
        listener = listener_;
    }
    if (listener) listener();
}

void Engine::post(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_all();
}

void Engine::workerLoop() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            const auto deadline = std::chrono::steady_clock::now() + kIdleWake;
            // A camera change only counts once there is a camera: new scenes bump the generation too, and
            // waking for them without a camera would spin.
            wake_.wait_until(lock, deadline, [this] {
                return quit_ || !tasks_.empty() || (cameraValid_ && cameraGeneration_ != renderedGeneration_);
            });
            // Checked before the queue, so tasks still queued at shutdown never run.
            if (quit_) return;
            if (!tasks_.empty()) {
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
        }
        if (task) {
            // Nothing may leave the worker: a task's failure is logged and the next task runs.
            try {
                task();
            } catch (const std::exception& e) {
                say(LogStore::kError, e.what());
            } catch (...) {
                say(LogStore::kError, "A background task failed with an unknown error.");
            }
            // Listeners are notified after every task, including one that threw.
            notifyChange();
        } else {
            // Reached after a timeout or a camera change; the render returns early if the
            // generations already match.
            renderViewport(true);
        }
    }
}

void Engine::clearScene() {
    ++sceneRequest_;
    // A scene request without a splat file clears the loading flag that an earlier showSplatFile
    // set.
    loadingRequest_ = 0;
    post([this] { clearTask(); });
}

void Engine::showSparseModel(const std::string& modelDir) {
    ++sceneRequest_;
    loadingRequest_ = 0;
    post([this, modelDir] { sparseModelTask(modelDir); });
}

void Engine::showSparse(const gs::colmap::Points& points, float extent) {
    ++sceneRequest_;
    loadingRequest_ = 0;
    // The points are copied once into a shared pointer, so the queued task owns them and the task
    // stays copyable, as std::function requires.
    auto shared = std::make_shared<const gs::colmap::Points>(points);
    post([this, shared, extent] { sparseCloudTask(shared, extent); });
}

void Engine::showSplatFile(const std::string& path) {
    // Each request gets the next number. For example, the first call stores 1, and loadingScene()
    // stays true until a later scene request resets the flag to 0.
    const uint64_t request = ++sceneRequest_;
    loadingRequest_ = request;
    post([this, path, request] { splatFileTask(path, request); });
}

void Engine::stopTraining() {
    stopRequested_ = true;
    paused_ = false;
}

void Engine::setPaused(bool paused) {
    paused_ = paused;
}

bool Engine::isBusy() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return isBusyState(status_.state);
}

TrainStatus Engine::status() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

SceneInfo Engine::sceneInfo() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return scene_;
}

void Engine::updateStatus(const std::function<void(TrainStatus&)>& edit) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        edit(status_);
    }
    // Notified after unlocking, so a listener that calls status() does not deadlock on the
    // non-recursive mutex.
    notifyChange();
}

void Engine::setCamera(const gs::Camera& camera) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        camera_ = camera;
        cameraValid_ = true;
        ++cameraGeneration_;
    }
    wake_.notify_all();
}

bool Engine::latestFrame(ViewportFrame& out, uint64_t seen) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // `seen` is the counter of the caller's last copy: with seen 5 and counter 5 nothing is copied
    // and false is returned.
    if (frame_.counter <= seen) return false;
    out.width = frame_.width;
    out.height = frame_.height;
    out.pixels = frame_.pixels;
    out.counter = frame_.counter;
    return true;
}

void Engine::publishScene(SceneKind kind, uint64_t count, const std::string& label,
                          const SceneBounds& bounds) {
    std::lock_guard<std::mutex> lock(mutex_);
    scene_.kind = kind;
    scene_.count = count;
    scene_.label = label;
    scene_.bounds = bounds;
    ++scene_.generation;
    // Bumping the camera generation makes the worker redraw the current camera for the new scene.
    ++cameraGeneration_;
}

void Engine::renderViewport(bool force) {
    gs::Camera camera;
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The camera is snapshotted under the lock and rendered outside it, so setCamera and the
        // readers never wait on the GPU.
        if (!cameraValid_ || cameraGeneration_ == renderedGeneration_) return;
        camera = camera_;
        generation = cameraGeneration_;
    }
    const auto now = std::chrono::steady_clock::now();
    // The request stays pending because renderedGeneration_ is not updated.
    if (!force && now - lastRender_ < kMinRenderInterval) return;  // stays pending

    if (camera.width >= 1 && camera.height >= 1) {
        try {
            const uint32_t* pixels = nullptr;
            // A trainer, when present, is drawn in preference to the shown scene.
            if (trainer_)
                pixels = reinterpret_cast<const uint32_t*>(trainer_->renderView(camera));
            else if (shownView_)
                pixels = shownView_->render(camera);
            if (pixels) {
                // Computed in size_t. For example, 1920×1080 gives 2,073,600 pixels, or 8,294,400
                // bytes to copy.
                const size_t n = static_cast<size_t>(camera.width) * camera.height;
                std::lock_guard<std::mutex> lock(mutex_);
                frame_.width = static_cast<int32_t>(camera.width);
                frame_.height = static_cast<int32_t>(camera.height);
                frame_.pixels.resize(n);
                std::memcpy(frame_.pixels.data(), pixels, n * sizeof(uint32_t));
                ++frame_.counter;
            }
            if (pixels) notifyChange();
        } catch (const std::exception& e) {
            say(LogStore::kWarning,
                std::string("Viewport render failed, visualizer turned off: ") + e.what());
            // Only the flag is cleared here; the pending generation is still marked as handled
            // below.
            visualizer_ = false;
        } catch (...) {
            say(LogStore::kWarning, "Viewport render failed, visualizer turned off: unknown error");
            visualizer_ = false;
        }
    }
    // An empty camera counts as handled, so the worker does not wake for it again.
    lastRender_ = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    // Records the snapshotted generation, not the current one. If setCamera ran during the render,
    // the two differ and the worker renders again.
    renderedGeneration_ = generation;
}

}  // namespace tesk
