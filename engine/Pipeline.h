#pragma once
// The pipeline: the open project and its three stages (prepare frames, sparse reconstruction, train
// Gaussians), run in order on a stage thread of their own. Front-ends poll the stage records; the end of a
// run is reported through the one completion callback.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "capture/Project.h"

namespace tesk {

class Engine;
class LogStore;
struct AppSettings;

enum class Stage : int32_t { Frames = 0, Sparse = 1, Train = 2 };

enum class StageState : int32_t {
    NotRun = 0,    // nothing usable from this stage is on disk
    Running = 1,   // the text is the latest progress phrase
    Done = 2,      // the stage's output is on disk; the text summarises it
    Failed = 3,    // the text is the error, or "Cancelled"
    Imported = 4,  // supplied by an existing COLMAP reconstruction
};

struct StageStatus {
    StageState state = StageState::NotRun;
    std::string text;
    float progress = -1.0f;  // 0 to 1; -1 when there is no measure

    bool operator==(const StageStatus&) const = default;
};

// The stage the stage thread runs or ran last; `stage` means something only while `running` is true.
struct CurrentStage {
    Stage stage = Stage::Frames;
    bool running = false;
};

// The completion callback. Assigning, clearing and calling are synchronised, so an owner may clear it while
// the stage thread is still inside the call: the thread calls a copy taken under the lock.
class CompletionCallback {
  public:
    using Function = std::function<void(bool ok, const std::string& message)>;

    CompletionCallback() = default;
    CompletionCallback(const CompletionCallback&) = delete;
    CompletionCallback& operator=(const CompletionCallback&) = delete;

    CompletionCallback& operator=(Function function);
    CompletionCallback& operator=(std::nullptr_t);
    explicit operator bool() const;
    // A copy of the installed function (empty when none).
    Function get() const;

  private:
    mutable std::mutex mutex_;
    Function function_;
};

class Pipeline;

// How a run ended, as the completion callback reported it, for a thread that polls for the end.
class RunOutcome {
  public:
    // Installs on `pipeline.onFinished` a callback that fills a new outcome. The callback shares it, so a
    // call still being left after `done` was seen finds it alive.
    static std::shared_ptr<RunOutcome> watch(Pipeline& pipeline);

    bool done() const { return done_; }
    // Meaningful once `done` is true.
    bool ok() const;
    std::string message() const;

  private:
    void record(bool ok, const std::string& message);

    mutable std::mutex mutex_;
    bool ok_ = false;
    std::string message_;
    std::atomic<bool> done_{false};
};

class Pipeline {
  public:
    // Called on the stage thread once a run has ended and the running flag is clear, with whether every
    // stage completed and "Done", the failure's text or "Cancelled". It must not call start or openProject.
    CompletionCallback onFinished;

    // None of the pointers is owned; all must outlive the pipeline. `engine` may be null for runs without a
    // train stage (the sparse stage then never matches on the GPU). `settingsMutex`, when given, is the lock
    // under which the owner edits `settings`; the tool paths are copied under it when a run starts.
    Pipeline(Engine* engine, LogStore* log, AppSettings* settings, std::mutex* settingsMutex = nullptr);
    // Cancels a run in progress (stopping the engine's training) and waits for the stage thread.
    ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // Runs the stages from..to on a new stage thread. False when a run is in progress or no project is open.
    bool start(Stage from, Stage to);
    // Requests the end of the run in progress; returns at once.
    void cancel();
    bool running() const { return running_; }

    // Both throw "Finish or cancel the running stage first." while a run is in progress.
    void openProject(Project project);
    void closeProject();
    // Applies `edit` to the open project and saves project.json (a failed save is logged). Runs with the
    // pipeline's lock held: the edit must not call back into the pipeline. Nothing happens without a project.
    void editProject(const std::function<void(Project&)>& edit);
    bool hasProject() const;
    // A copy of the open project; throws std::logic_error "no project" when none is open.
    Project project() const;
    // A copy of the open project, or nothing: one look, for callers that must not throw when another thread
    // has just closed or replaced it.
    std::optional<Project> currentProject() const;
    StageStatus stageStatus(Stage stage) const;
    CurrentStage currentStage() const;
    // "Prepare frames", "Sparse reconstruction", "Train Gaussians"; empty for any other value.
    static std::string stageName(Stage stage);
    // Replaces one stage record; safe from any thread.
    void setStage(Stage stage, StageState state, const std::string& text, float progress);
    // Derives the three records from what the project folder holds.
    void refreshStages();

    // Incremented whenever the pipeline learns that a solved sparse model is on disk.
    std::atomic<uint64_t> sparseRevision{0};

  private:
    void runStages(Stage from, Stage to);
    void runFrames(const Project& project);
    void runSparse(const Project& project);
    void runTrain(const Project& project);
    // Joins a stage thread that has finished (the running flag is clear).
    void joinFinished();
    void logLine(int32_t level, const std::string& text) const;
    std::string colmapPath() const;
    std::string ffmpegPath() const;

    Engine* engine_;
    LogStore* log_;
    AppSettings* settings_;
    std::mutex* settingsMutex_;

    mutable std::mutex mutex_;  // guards project_, records_, current_ and the tool-path copies
    std::optional<Project> project_;
    StageStatus records_[3];
    CurrentStage current_;
    std::string colmapPath_;  // copies of the settings' tool paths, taken when a run starts
    std::string ffmpegPath_;

    std::thread thread_;
    std::atomic<bool> cancel_{false};
    std::atomic<bool> running_{false};
};

}  // namespace tesk
