/*
 * Runs the open project's three stages in order on one stage thread, while front-ends read state
 * through copies taken under the lock. start copies the tool paths, marks the first stage Running
 * and launches runStages, which takes a fresh project copy for each stage, calls runFrames,
 * runSparse or runTrain and records the outcome. project_, records_, current_ and the tool-path
 * copies share mutex_, while running_ and cancel_ are atomics read without it. When the loop ends,
 * the running flags are cleared before onFinished runs, and CompletionCallback and RunOutcome
 * carry that report across threads.
 */
#include "engine/Pipeline.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "capture/AppSettings.h"
#include "capture/LogStore.h"
#include "capture/ProjectCreation.h"
#include "engine/Engine.h"

namespace tesk {

namespace {

constexpr const char* kBusyMessage = "Finish or cancel the running stage first.";

// Any value outside 0..2 maps to index 0 (Frames), so records_ is never indexed past its three
// entries.
size_t indexOf(Stage stage) {
    const auto i = static_cast<int32_t>(stage);
    return i >= 0 && i < 3 ? static_cast<size_t>(i) : 0;
}

}  // namespace

// --- CompletionCallback
// -------------------------------------------------------------------------------------

CompletionCallback& CompletionCallback::operator=(Function function) {
    // The previous function is moved out under the lock and destroyed when this function returns,
    // after the lock is released.
    Function old;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        old = std::exchange(function_, std::move(function));
    }
    // The old function (and what it captured) is destroyed outside the lock.
    return *this;
}

CompletionCallback& CompletionCallback::operator=(std::nullptr_t) {
    // Clearing is assigning an empty function, so the old one is likewise destroyed outside the
    // lock.
    return *this = Function();
}

CompletionCallback::operator bool() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<bool>(function_);
}

CompletionCallback::Function CompletionCallback::get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return function_;
}

// --- RunOutcome
// -------------------------------------------------------------------------------------------

std::shared_ptr<RunOutcome> RunOutcome::watch(Pipeline& pipeline) {
    auto outcome = std::make_shared<RunOutcome>();
    // Replaces any callback already installed, so only the latest watcher is told of the run's
    // end.
    pipeline.onFinished = [outcome](bool ok, const std::string& message) { outcome->record(ok, message); };
    return outcome;
}

void RunOutcome::record(bool ok, const std::string& message) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ok_ = ok;
        message_ = message;
    }
    // done_ is set only after ok_ and message_ are written and the lock is released, so a poller
    // that sees done and then locks reads this run's values.
    done_ = true;
}

bool RunOutcome::ok() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ok_;
}

std::string RunOutcome::message() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return message_;
}

// --- Pipeline
// -----------------------------------------------------------------------------------------------

Pipeline::Pipeline(Engine* engine, LogStore* log, AppSettings* settings, std::mutex* settingsMutex)
    : engine_(engine), log_(log), settings_(settings), settingsMutex_(settingsMutex) {}

Pipeline::~Pipeline() {
    // The flag is set first so the stage loop stops before starting another stage, even when
    // training is not the stage running.
    cancel_ = true;
    if (running_ && engine_ && engine_->isBusy()) engine_->stopTraining();
    // A run in progress ends its current stage (which watches the cancel flag) before this returns.
    if (thread_.joinable()) thread_.join();
}

std::string Pipeline::stageName(Stage stage) {
    switch (stage) {
        case Stage::Frames:
            return "Prepare frames";
        case Stage::Sparse:
            return "Sparse reconstruction";
        case Stage::Train:
            return "Train Gaussians";
    }
    return {};
}

void Pipeline::logLine(int32_t level, const std::string& text) const {
    logTo(log_, level, text);
}

void Pipeline::joinFinished() {
    // runStages clears running_ as one of its last steps, so this join waits at most for the
    // completion callback to return.
    if (!running_ && thread_.joinable()) thread_.join();
}

std::string Pipeline::colmapPath() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return colmapPath_;
}

std::string Pipeline::ffmpegPath() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ffmpegPath_;
}

bool Pipeline::start(Stage from, Stage to) {
    // The previous run's thread is joined before thread_ is reassigned; assigning to a joinable
    // std::thread would terminate the process.
    if (running_ || !hasProject()) return false;
    joinFinished();
    // The stage thread works with copies of the tool paths, so later edits of the settings cannot race it.
    std::string colmap;
    std::string ffmpeg;
    if (settings_) {
        std::unique_lock<std::mutex> settingsLock;
        // Without a settings mutex the default unique_lock holds nothing and the paths are read
        // unlocked.
        if (settingsMutex_) settingsLock = std::unique_lock<std::mutex>(*settingsMutex_);
        colmap = settings_->colmapPath;
        ffmpeg = settings_->ffmpegPath;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        colmapPath_ = std::move(colmap);
        ffmpegPath_ = std::move(ffmpeg);
    }
    // The first stage that will run is current before this returns, so whoever reads the state right after a
    // start sees the run (an imported reconstruction starts at training).
    Stage first = from;
    StageStatus before;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!project_) return false;
        // Example: start(Frames, Train) on an imported reconstruction marks Train as current,
        // because runStages skips Frames and Sparse.
        if (!project_->externalDataset.empty() && from < Stage::Train && to >= Stage::Train)
            first = Stage::Train;
        // When no stage will run (from after to, or an imported reconstruction whose range ends
        // before Train) no record is touched, yet the thread still starts and reports "Done".
        if (first <= to && (project_->externalDataset.empty() || first == Stage::Train)) {
            // The old record is kept so a failed thread launch can put it back.
            before = records_[indexOf(first)];
            current_ = CurrentStage{first, true};
            records_[indexOf(first)] = StageStatus{StageState::Running, "Starting", -1.0f};
        }
    }
    cancel_ = false;
    running_ = true;
    try {
        // std::thread's constructor can throw; the handler restores the record and flags, then
        // rethrows.
        thread_ = std::thread([this, from, to] { runStages(from, to); });
    } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (current_.running) records_[indexOf(current_.stage)] = before;
        current_.running = false;
        running_ = false;
        throw;
    }
    return true;
}

void Pipeline::cancel() {
    cancel_ = true;
    if (running_ && engine_ && engine_->isBusy()) engine_->stopTraining();
}

void Pipeline::openProject(Project project) {
    if (running_) throw std::runtime_error(kBusyMessage);
    joinFinished();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        project_ = std::move(project);
        // Every record is reset before refreshStages derives them again from the folder.
        for (StageStatus& record : records_) record = StageStatus();
    }
    // Runs outside the lock: refreshStages takes the lock itself through project() and
    // setStage-style writes.
    refreshStages();
}

void Pipeline::closeProject() {
    if (running_) throw std::runtime_error(kBusyMessage);
    std::lock_guard<std::mutex> lock(mutex_);
    project_.reset();
    for (StageStatus& record : records_) record = StageStatus();
}

void Pipeline::editProject(const std::function<void(Project&)>& edit) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!project_) return;
    edit(*project_);
    // The edit stays in memory even when saving fails; only the log records the failure.
    try {
        Project::save(*project_);
    } catch (const std::exception& e) {
        logLine(LogStore::kError, e.what());
    }
}

bool Pipeline::hasProject() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return project_.has_value();
}

Project Pipeline::project() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!project_) throw std::logic_error("no project");
    return *project_;
}

std::optional<Project> Pipeline::currentProject() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return project_;
}

StageStatus Pipeline::stageStatus(Stage stage) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_[indexOf(stage)];
}

CurrentStage Pipeline::currentStage() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_;
}

void Pipeline::setStage(Stage stage, StageState state, const std::string& text, float progress) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_[indexOf(stage)] = StageStatus{state, text, progress};
}

void Pipeline::refreshStages() {
    // A copy lets the folder scan run without the lock; this throws std::logic_error when no
    // project is open.
    const Project copy = project();
    const ProjectStatus status = Project::scanStatus(copy);
    StageStatus frames;
    StageStatus sparse;
    if (!copy.externalDataset.empty()) {
        frames = {StageState::Imported, "Using an existing reconstruction", -1.0f};
        sparse = {StageState::Imported, std::to_string(status.registered) + " cameras (imported)", -1.0f};
    } else {
        // Zero frames on disk reads as NotRun; one or more reads as Done with the count.
        frames = status.frames < 1
                     ? StageStatus{StageState::NotRun, "Not run", -1.0f}
                     : StageStatus{StageState::Done, std::to_string(status.frames) + " frames", -1.0f};
        sparse = status.modelFound
                     ? StageStatus{StageState::Done, std::to_string(status.registered) + " images registered",
                                   -1.0f}
                     : StageStatus{StageState::NotRun, "Not run", -1.0f};
    }
    // The train record is derived the same way for imported and self-made reconstructions.
    const StageStatus train = status.scenePlyExists
                                  ? StageStatus{StageState::Done, "scene.ply exported", -1.0f}
                                  : StageStatus{StageState::NotRun, "Not run", -1.0f};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        records_[indexOf(Stage::Frames)] = frames;
        records_[indexOf(Stage::Sparse)] = sparse;
        records_[indexOf(Stage::Train)] = train;
    }
    // Increments on every refresh that finds a model, even one already seen, so watchers reload
    // it.
    if (status.modelFound) ++sparseRevision;
}

void Pipeline::runStages(Stage from, Stage to) {
    bool ok = true;
    std::string message = "Done";
    // ok is part of the loop condition, so the first failed or cancelled stage ends the run.
    for (int32_t s = static_cast<int32_t>(from); ok && s <= static_cast<int32_t>(to); ++s) {
        const auto stage = static_cast<Stage>(s);
        // A cancel that arrives between two stages ends the run before the next one starts.
        if (cancel_) {
            ok = false;
            message = "Cancelled";
            break;
        }
        Project copy;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!project_) break;  // cannot happen: open and close refuse while running
            copy = *project_;
        }
        // Frames and Sparse are skipped for an imported reconstruction, and their Imported records
        // stay untouched.
        if (!copy.externalDataset.empty() && stage != Stage::Train) continue;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            current_ = CurrentStage{stage, true};
        }
        try {
            // For the first stage this repeats what start already recorded.
            setStage(stage, StageState::Running, "Starting", -1.0f);
            switch (stage) {
                case Stage::Frames:
                    runFrames(copy);
                    break;
                case Stage::Sparse:
                    runSparse(copy);
                    break;
                case Stage::Train:
                    runTrain(copy);
                    break;
            }
            // A stage that returns normally after a cancel still ends the run as cancelled; its
            // record stays whatever the stage last set.
            if (cancel_) {
                ok = false;
                message = "Cancelled";
            }
        } catch (const std::exception& e) {
            ok = false;
            message = e.what();
            // An exception whose text is "Cancelled" counts as a cancel even when the flag was not
            // set.
            const bool cancelled = cancel_ || message == "Cancelled";
            setStage(stage, StageState::Failed, cancelled ? "Cancelled" : message, -1.0f);
            if (cancelled)
                logLine(LogStore::kWarning, stageName(stage) + " cancelled");
            else
                logLine(LogStore::kError, stageName(stage) + " failed: " + message);
        } catch (...) {
            // Nothing may leave the stage thread, or the running flag would stay set.
            ok = false;
            message = cancel_ ? "Cancelled" : "Unknown error";
            setStage(stage, StageState::Failed, message, -1.0f);
            logLine(LogStore::kError, stageName(stage) + " failed: " + message);
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        current_.running = false;
    }
    // Cleared before the callback runs, so the callback sees running() false and joinFinished can
    // later join this thread.
    running_ = false;
    // A copy: the owner may clear or replace the callback while this call is still running.
    if (const CompletionCallback::Function callback = onFinished.get()) callback(ok, message);
}

}  // namespace tesk
