/*
 * Drives a pipeline run or a batch from the console. A polling loop sleeps in short steps, turns a
 * signal-set flag into pipeline cancellation, and every few seconds logs a progress line for
 * whichever stage is running. Progress and errors go to standard error through logLine. The result
 * goes to standard output, or, after redirectStdoutForJson, to the kept duplicate of it that
 * printJson writes to. InterruptGuard installs the SIGINT/SIGTERM handler that sets the flag both
 * drivers read; without a live guard nothing sets it. drive returns 0 or 1 from the watched
 * outcome, and driveBatch from the count of failed items.
 */
#include "cli/RunDriver.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "capture/FileAccess.h"
#include "engine/BatchQueue.h"
#include "engine/Engine.h"

namespace tesk {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Both drivers sleep this long between checks, so an interrupt or the end of a run is noticed
// within about 200 ms.
constexpr auto kPollInterval = std::chrono::milliseconds(200);
// Minimum gap between progress lines, so the first line appears only after this much time has
// passed since the loop began.
constexpr auto kProgressInterval = std::chrono::seconds(5);

std::atomic<bool> gQuiet{false};
// Descriptor of the kept standard output; -1 means redirectStdoutForJson has not succeeded, and
// printJson then uses stdout.
std::atomic<int> gSavedStdout{-1};

static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");
// Set only by onInterrupt, cleared by the guard's constructor and reset, and read by both drivers
// on each poll.
std::atomic<bool> gInterrupted{false};

// Runs in signal context, so it does nothing but store to the lock-free atomic asserted above.
void onInterrupt(int) {
    gInterrupted.store(true);
}

bool isRegularFile(const std::string& path) {
    std::error_code ec;
    // The error_code overload turns a missing or unreadable path into false instead of an
    // exception.
    return fs::is_regular_file(fs::path(path), ec);
}

// Prints the once-only notice of an interruption; progress may be off, but this is worth seeing.
void noticeInterrupt() {
    std::fputs("interrupted: stopping the run (the scene trained so far is still exported)\n", stderr);
    std::fflush(stderr);
}

}  // namespace

void setQuiet(bool on) {
    gQuiet = on;
}
bool quiet() {
    return gQuiet;
}

void logLine(const std::string& text) {
    if (gQuiet) return;
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

std::string progressSuffix(float progress) {
    // Written as a negated comparison so that NaN, which fails every comparison, also gives an
    // empty suffix; 0.999 truncates to 99% and never rounds up to 100.
    if (!(progress >= 0.0f)) return {};
    return " (" + std::to_string(static_cast<int>(progress * 100.0f)) + "%)";
}

std::string trainProgressLine(const TrainStatus& status) {
    // snprintf cuts any line longer than 159 characters, such as one with a long status message,
    // instead of overflowing.
    char line[160];
    if (status.state == TrainState::Training) {
        if (status.hasLoss) {
            std::snprintf(line, sizeof(line), "  train: step %d/%d, %zu splats, %.1f ms/step, loss %f",
                          status.step, status.totalSteps, static_cast<size_t>(status.splats),
                          status.msPerStep, static_cast<double>(status.loss));
        } else {
            std::snprintf(line, sizeof(line), "  train: step %d/%d, %zu splats, %.1f ms/step", status.step,
                          status.totalSteps, static_cast<size_t>(status.splats), status.msPerStep);
        }
    } else {
        std::snprintf(line, sizeof(line), "  train: %s", status.message.c_str());
    }
    return line;
}

std::string stageProgressLine(Stage stage, const StageStatus& record) {
    return "  " + Pipeline::stageName(stage) + ": " + record.text + progressSuffix(record.progress);
}

void redirectStdoutForJson() {
    std::fflush(stdout);
    // Close-on-exec: child programs must not inherit the result channel.
    const int saved = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved < 0) return;  // printJson then falls back to standard output
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    gSavedStdout = saved;
}

void printJson(const nlohmann::json& value) {
    const std::string text = value.dump(2) + "\n";
    // Writing straight to the kept descriptor bypasses stdout's stdio buffer, which now points at
    // standard error.
    const int saved = gSavedStdout;
    if (saved >= 0) {
        writeAll(saved, text.data(), text.size());
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

nlohmann::json runResultJson(const Project& project, const TrainStatus& status) {
    nlohmann::json result = nlohmann::json::object();
    result["project"] = project.root;
    result["splats"] = status.splats;
    result["iterations"] = status.step;
    result["seconds"] = static_cast<int64_t>(status.seconds);
    const std::string ply = Project::scenePlyPath(project.root);
    const std::string splat = Project::sceneSplatPath(project.root);
    const std::string checkpoint = Project::checkpointPath(project.root);
    // Each output path is reported only when a regular file exists there, so a run that wrote no
    // checkpoint has no checkpoint key.
    if (isRegularFile(ply)) result["ply"] = ply;
    if (isRegularFile(splat)) result["splat"] = splat;
    if (isRegularFile(checkpoint)) result["checkpoint"] = checkpoint;
    // psnr and ssim appear only when the status carries held-out metrics.
    if (status.hasHeldOut) {
        result["psnr"] = status.heldOutPsnr;
        result["ssim"] = status.heldOutSsim;
    }
    return result;
}

namespace {
struct SavedActions {
    struct sigaction interrupt {};
    struct sigaction terminate {};
};
// The previous actions live in this single file-level slot, which the destructor restores from.
SavedActions gSavedActions;
}  // namespace

InterruptGuard::InterruptGuard() {
    // Cleared before the handler is installed, so a flag left over from earlier does not cancel
    // this run.
    gInterrupted = false;
    struct sigaction action {};
    // onInterrupt only stores the flag; SA_RESTART in the flags below makes system calls that the
    // signal interrupts restart instead of failing with EINTR.
    action.sa_handler = &onInterrupt;
    sigemptyset(&action.sa_mask);
    // A second signal finds the default action again and ends the process at once.
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    ::sigaction(SIGINT, &action, &gSavedActions.interrupt);
    ::sigaction(SIGTERM, &action, &gSavedActions.terminate);
}

InterruptGuard::~InterruptGuard() {
    ::sigaction(SIGINT, &gSavedActions.interrupt, nullptr);
    ::sigaction(SIGTERM, &gSavedActions.terminate, nullptr);
}

bool InterruptGuard::interrupted() {
    return gInterrupted;
}
void InterruptGuard::reset() {
    gInterrupted = false;
}

int drive(Pipeline& pipeline, Engine& engine, Stage from, Stage to, bool json) {
    // Every exit path below clears pipeline.onFinished before returning.
    const auto outcome = RunOutcome::watch(pipeline);
    // A signal that arrives before the start returns 1 without starting any stage.
    if (InterruptGuard::interrupted()) {
        pipeline.onFinished = nullptr;
        std::fputs("error: Cancelled\n", stderr);
        return 1;
    }
    if (!pipeline.start(from, to)) {
        pipeline.onFinished = nullptr;
        std::fputs("error: the pipeline could not start\n", stderr);
        return 1;
    }

    auto t0 = Clock::now();
    bool interrupted = false;
    while (!outcome->done()) {
        std::this_thread::sleep_for(kPollInterval);
        if (InterruptGuard::interrupted()) {
            if (!interrupted) noticeInterrupt();
            interrupted = true;
            pipeline.cancel();  // repeated: harmless, and it cannot miss a stage that was just starting
        }
        // With a 5 s interval and 200 ms polls, a line is logged about every 25th pass, and only
        // if a stage is running at that moment.
        if (Clock::now() - t0 < kProgressInterval) continue;
        t0 = Clock::now();
        const CurrentStage current = pipeline.currentStage();
        if (!current.running) continue;
        // The train stage reports from the engine's live status, and every other stage from its
        // record in the pipeline.
        logLine(current.stage == Stage::Train
                    ? trainProgressLine(engine.status())
                    : stageProgressLine(current.stage, pipeline.stageStatus(current.stage)));
    }
    pipeline.onFinished = nullptr;

    const Project project = pipeline.project();
    const std::string message = outcome->message();
    const std::string ply = Project::scenePlyPath(project.root);
    // A cancelled run ends here as a failure; the scene path is still logged when a scene file
    // exists after the interruption.
    if (!outcome->ok()) {
        std::fprintf(stderr, "error: %s\n", message.c_str());
        if (interrupted && isRegularFile(ply)) logLine("scene so far: " + ply);
        return 1;
    }
    // The final numbers come from the engine's last run result, not from a polled status.
    const TrainStatus status = engine.lastRunResult();
    if (json) {
        printJson(runResultJson(project, status));
    } else {
        logLine("project: " + project.root);
        if (isRegularFile(ply)) {
            // Without --json only the ply path goes to standard output; everything else goes to
            // standard error through logLine.
            std::fprintf(stdout, "%s\n", ply.c_str());
            std::fflush(stdout);
        }
    }
    return 0;
}

int driveBatch(BatchQueue& queue, Pipeline& pipeline, bool json) {
    // Read under the queue's lock so it matches the list at this moment; it is the denominator of
    // each progress line.
    size_t count = 0;
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        count = queue.items.size();
    }
    auto t0 = Clock::now();
    bool interrupted = false;
    // queue.running is polled without the lock, and join is called before the items are inspected.
    while (queue.running) {
        std::this_thread::sleep_for(kPollInterval);
        if (InterruptGuard::interrupted()) {
            if (!interrupted) noticeInterrupt();
            interrupted = true;
            // Both the queue's stop flag and the current pipeline are signalled on each poll after
            // the interrupt.
            queue.stop = true;
            pipeline.cancel();
        }
        if (Clock::now() - t0 < kProgressInterval) continue;
        t0 = Clock::now();
        const CurrentStage current = pipeline.currentStage();
        if (!current.running) continue;
        // queue.current is zero-based, so the first item shows as [1/N]; substr(2) drops the
        // two-space indent that stageProgressLine adds.
        logLine("  [" + std::to_string(queue.current + 1) + "/" + std::to_string(count) + "] " +
                stageProgressLine(current.stage, pipeline.stageStatus(current.stage)).substr(2));
    }
    queue.join();

    int64_t finished = 0;
    int64_t failed = 0;
    nlohmann::json items = nlohmann::json::array();
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        // Counted again under the lock, so the summary uses the list as it stands after join.
        count = queue.items.size();
        for (const BatchItem& item : queue.items) {
            // Any state the switch does not name is reported as waiting.
            const char* state = "waiting";
            switch (item.state) {
                case BatchItemState::Finished:
                    state = "finished";
                    ++finished;
                    break;
                case BatchItemState::Failed:
                    state = "failed";
                    ++failed;
                    std::fprintf(stderr, "failed: %s \xE2\x80\x94 %s\n", BatchQueue::itemName(item).c_str(),
                                 item.note.c_str());
                    break;
                case BatchItemState::Running:
                    state = "running";
                    break;
                default:
                    break;
            }
            items.push_back({{"name", BatchQueue::itemName(item)},
                             {"state", state},
                             {"note", item.note},
                             {"project", item.projectRoot}});
        }
    }
    std::fflush(stderr);
    if (json) {
        printJson({{"projects", count}, {"finished", finished}, {"failed", failed}, {"items", items}});
    } else {
        std::string summary =
            std::to_string(finished) + " of " + std::to_string(count) + " projects finished";
        if (failed > 0) summary += ", " + std::to_string(failed) + " failed";
        logLine(summary);
    }
    // Only failures make the exit code 1; an item left waiting or running does not.
    return failed > 0 ? 1 : 0;
}

}  // namespace tesk
