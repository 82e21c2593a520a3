#pragma once
// The engine: the one worker thread that trains and renders the viewport. Everything that touches its GPU
// state is posted to the worker as a task and runs there, one task at a time, in posting order. Observers
// poll copies of the published records (TrainStatus.h); nothing is pushed to them.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/Camera.h"
#include "core/ColmapModel.h"
#include "engine/TrainJob.h"
#include "engine/TrainStatus.h"

namespace tesk {

class LogStore;
namespace gs {
class VulkanContext;
class KernelRegistry;
class Trainer;
struct Dataset;
}  // namespace gs
class SceneView;

class Engine {
  public:
    // Starts the worker. The context and the log store must outlive the engine; the log store is required.
    Engine(gs::VulkanContext& context, LogStore* log);
    // Asks a running training run to stop, discards queued tasks and joins the worker; a running run still
    // evaluates, exports and writes its report before this returns.
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Appends a task to the worker's queue.
    void post(std::function<void()> task);

    // Scene requests; each runs on the worker once everything posted before it has run, and does nothing
    // while a training run is busy.
    void clearScene();
    void showSparseModel(const std::string& modelDir);
    void showSparse(const gs::colmap::Points& points, float extent);
    void showSplatFile(const std::string& path);

    // Resets the status to Loading and queues the run; returns the run's number. Throws "A training run is
    // already in progress." when the status is busy.
    uint64_t startTraining(TrainJob job);
    // The status a run ended with (Done, Stopped or Failed), once that run has ended. Kept apart from the
    // live status, which clearing the scene resets, so whoever waits for a run reads its own outcome.
    std::optional<TrainStatus> runResult(uint64_t run) const;
    // The outcome of the newest run that has ended; Idle when none has.
    TrainStatus lastRunResult() const;
    void stopTraining();
    void setPaused(bool paused);
    bool paused() const { return paused_; }
    void setVisualizer(bool on) { visualizer_ = on; }
    bool visualizer() const { return visualizer_; }
    // A splat file asked for last is still on its way.
    bool loadingScene() const { return loadingRequest_ != 0; }

    bool isBusy() const;
    TrainStatus status() const;
    SceneInfo sceneInfo() const;

    // The viewport's camera; the worker renders it as soon as it is free.
    void setCamera(const gs::Camera& camera);
    // Copies the newest picture into `out` when its counter is above `seen`.
    bool latestFrame(ViewportFrame& out, uint64_t seen) const;

    // Called on the worker, outside the engine's lock, after something observers see has changed: a task ran
    // (a scene shown, cleared or loaded), a picture or a status was published. A window that waits for
    // events wakes with it. Set it before posting work; empty for none.
    void setChangeListener(std::function<void()> listener);

    gs::VulkanContext& context() const { return context_; }
    LogStore* log() const { return log_; }

  private:
    void workerLoop();
    // Worker only. Applies `edit` to the status under the mutex.
    void updateStatus(const std::function<void(TrainStatus&)>& edit);
    // Worker only. Renders the pending camera request into the frame; unless forced, at most every 50 ms.
    void renderViewport(bool force);
    void say(int32_t level, const std::string& text) const;
    void notifyChange() const;

    // Tasks (worker).
    void clearTask();
    void sparseModelTask(const std::string& modelDir);
    void sparseCloudTask(const std::shared_ptr<const gs::colmap::Points>& points, float extent);
    void splatFileTask(const std::string& path, uint64_t request);
    void loadSplatFile(const std::string& path, uint64_t request);
    void setAsideScene();
    void dropTrainer();
    void runTraining(const TrainJob& job, uint64_t run);
    void runTrainingSteps(const TrainJob& job, uint64_t run);
    // Publishes a new shown scene and asks for a picture of it.
    void publishScene(SceneKind kind, uint64_t count, const std::string& label,
                      const SceneBounds& bounds = {});

    gs::VulkanContext& context_;
    LogStore* log_;
    std::unique_ptr<gs::KernelRegistry> kernels_;
    std::thread worker_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;  // (locked)
    bool quit_ = false;                        // (locked)

    // Worker only. The trainer refers to the dataset, so it is always dropped first.
    std::unique_ptr<gs::Dataset> dataset_;
    std::unique_ptr<gs::Trainer> trainer_;
    std::unique_ptr<SceneView> shownView_;
    std::unique_ptr<SceneView> cachedView_;
    std::string cachedPath_;
    std::optional<int64_t> cachedTime_;  // empty when the file's time was unknown
    uint64_t cachedCount_ = 0;
    SceneBounds cachedBounds_;
    std::string lastExport_;
    std::optional<int64_t> shownTime_;
    std::chrono::steady_clock::time_point lastRender_{};

    std::atomic<bool> paused_{false};
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> visualizer_{true};
    std::atomic<uint64_t> sceneRequest_{0};
    std::atomic<uint64_t> loadingRequest_{0};  // the splat file request still on its way; 0 when none

    TrainStatus status_;               // (locked)
    uint64_t runsStarted_ = 0;         // (locked)
    uint64_t lastRunEnded_ = 0;        // (locked) the number of the run `lastRun_` describes
    TrainStatus lastRun_;              // (locked)
    SceneInfo scene_;                  // (locked)
    gs::Camera camera_;                // (locked)
    bool cameraValid_ = false;         // (locked)
    uint64_t cameraGeneration_ = 0;    // (locked)
    uint64_t renderedGeneration_ = 0;  // (locked)
    ViewportFrame frame_;              // (locked); its counter numbers the pictures

    mutable std::mutex listenerMutex_;
    std::function<void()> listener_;  // (listenerMutex_)
};

}  // namespace tesk
