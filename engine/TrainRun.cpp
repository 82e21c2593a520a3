// A training run on the engine's worker: load, train with pause and stop, score the held-out views, export
// and report. Every outcome reaches observers through the status and the log, never as an exception.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/LogStore.h"
#include "core/Dataset.h"
#include "core/Trainer.h"
#include "core/VulkanContext.h"
#include "engine/Engine.h"
#include "engine/RunReport.h"
#include "engine/SceneView.h"

namespace tesk {

namespace {

// The longest a paused run waits before it re-renders the viewport and checks the pause and stop
// flags again.
constexpr auto kPauseWait = std::chrono::milliseconds(30);

// Six decimals for the loss in step log lines: 0.0123 gives "0.012300".
std::string fixed6(float value) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.6f", static_cast<double>(value));
    return text;
}

// The line that says which views were trained below their native size to fit the device, why, and at what
// size; empty when none was.
std::string shrunkViewsNote(const gs::Dataset& dataset, uint64_t pixelLimit) {
    // Counts both training and held-out views; a view counts as shrunk when either side differs
    // from its unshrunk size.
    size_t shrunk = 0, total = 0;
    uint64_t largest = 0;
    std::string largestSize;
    std::vector<std::string> sizes;
    for (const auto* views : {&dataset.trainViews, &dataset.heldOutViews}) {
        for (const auto& view : *views) {
            ++total;
            const gs::Camera& camera = view->camera;
            if (camera.width == view->unshrunkWidth && camera.height == view->unshrunkHeight) continue;
            ++shrunk;
            const uint64_t pixels = static_cast<uint64_t>(view->unshrunkWidth) * view->unshrunkHeight;
            // The largest native size is judged by pixel count; on a tie the first view seen keeps
            // it.
            if (pixels > largest) {
                largest = pixels;
                largestSize =
                    std::to_string(view->unshrunkWidth) + "x" + std::to_string(view->unshrunkHeight);
            }
            const std::string size = std::to_string(camera.width) + "x" + std::to_string(camera.height);
            // Distinct trained sizes, kept in the order first seen.
            if (std::find(sizes.begin(), sizes.end(), size) == sizes.end()) sizes.push_back(size);
        }
    }
    if (shrunk == 0) return {};
    std::string used;
    // At most four sizes are listed: with five distinct sizes the note shows four followed by ",
    // ...".
    for (size_t i = 0; i < sizes.size() && i < 4; ++i) used += (i > 0 ? ", " : "") + sizes[i];
    if (sizes.size() > 4) used += ", ...";
    return "Training below native size: " + std::to_string(shrunk) + " of " + std::to_string(total) +
           " images (up to " + largestSize + ") are larger than this GPU can train (at most " +
           std::to_string(pixelLimit) +
           " pixels per image), so each is trained at the largest size of its own aspect ratio that fits: " +
           used + ".";
}

}  // namespace

uint64_t Engine::startTraining(TrainJob job) {
    // Any splat file still on its way is stale now, whether or not the run is accepted.
    ++sceneRequest_;
    loadingRequest_ = 0;
    uint64_t run = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (isBusyState(status_.state)) throw std::runtime_error("A training run is already in progress.");
        status_ = TrainStatus();
        status_.state = TrainState::Loading;
        status_.technique = job.config.technique;
        status_.totalSteps = job.config.iterations;
        status_.message = "Loading images";
        // Run ids start at 1; 0 is never a run, which lets runResult reject it.
        run = ++runsStarted_;
    }
    // Both flags are cleared before the task is posted, so a pause or stop left from an earlier
    // run cannot reach this one.
    paused_ = false;
    stopRequested_ = false;
    post([this, run, job = std::move(job)] { runTraining(job, run); });
    return run;
}

std::optional<TrainStatus> Engine::runResult(uint64_t run) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the exact run that ended last has a result; once a later run ends, earlier ids return
    // empty.
    if (run == 0 || lastRunEnded_ != run) return std::nullopt;
    return lastRun_;
}

TrainStatus Engine::lastRunResult() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastRun_;
}

// Clears the previous run's trainer, viewport state and export path, then turns any exception from
// the steps into a published Failed state.
void Engine::runTraining(const TrainJob& job, uint64_t run) {
    dropTrainer();
    shownView_.reset();
    cachedView_.reset();
    shownTime_.reset();
    lastExport_.clear();

    std::string failure;
    try {
        runTrainingSteps(job, run);
        // On success runTrainingSteps has already published Done or Stopped itself.
        return;
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "An unknown error ended the training run.";
    }
    say(LogStore::kError, "Training failed: " + failure);
    dropTrainer();
    // Status and scene change together, so an observer that sees Failed never sees the dropped scene.
    std::lock_guard<std::mutex> lock(mutex_);
    status_.state = TrainState::Failed;
    status_.message = failure;
    lastRun_ = status_;
    lastRunEnded_ = run;
    scene_.kind = SceneKind::None;
    ++scene_.generation;
}

void Engine::runTrainingSteps(const TrainJob& job, uint64_t run) {
    // Loader threads report out of order; the message only moves forward.
    int shownDone = -1;
    // Only a count above the highest one shown changes the message; shownDone lives on this stack
    // frame and is guarded by mutex_.
    auto progress = [this, &shownDone](int done, int total) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (done <= shownDone) return;
        shownDone = done;
        status_.message = "Loading images " + std::to_string(done) + "/" + std::to_string(total);
    };
    gs::DatasetOptions options = datasetOptions(job);
    // At native size, pictures above what the device can train are shrunk to fit instead of failing after
    // the whole load; an explicit training resolution that does not fit keeps the trainer's error.
    options.pixelLimit = gs::maxTrainingPixels(context_.info());
    // The options carry the device's pixel limit, so oversized native pictures are shrunk here
    // rather than rejected later.
    dataset_ = gs::loadDataset(std::filesystem::path(job.datasetDir), options, progress, nullptr);
    for (const std::string& warning : dataset_->warnings) say(LogStore::kWarning, warning);
    say(LogStore::kInfo, "Loaded " +
                             std::to_string(dataset_->trainViews.size() + dataset_->heldOutViews.size()) +
                             " images at up to " + std::to_string(dataset_->largestWidth) + "x" +
                             std::to_string(dataset_->largestHeight));
    // Built once; the same text goes to the log now and to the report at the end.
    const std::string shrunkNote = shrunkViewsNote(*dataset_, options.pixelLimit);
    if (!shrunkNote.empty()) say(LogStore::kWarning, shrunkNote);

    trainer_ = std::make_unique<gs::Trainer>(context_, *kernels_, *dataset_, job.config,
                                             [this](const std::string& text) { say(LogStore::kInfo, text); });
    gs::Trainer& trainer = *trainer_;

    if (!job.resumeFrom.empty()) {
        updateStatus([](TrainStatus& s) { s.message = "Loading the checkpoint"; });
        // After a resume, step and startStep both equal the checkpoint step, so progress starts
        // there and not at zero.
        trainer.resume(job.resumeFrom);
        const int32_t step = trainer.stepCount();
        const uint64_t splats = trainer.splatCount();
        updateStatus([&](TrainStatus& s) {
            s.step = step;
            s.startStep = step;
            s.splats = splats;
        });
    }
    // The training scene is published before the first step, with the splat count of the fresh or
    // resumed trainer.
    publishScene(SceneKind::Training, trainer.splatCount(), job.label);

    const auto start = std::chrono::steady_clock::now();
    double pausedSeconds = 0.0;
    // The stop flag is checked on every pass, paused or not, so a stop also ends a pause.
    while (trainer.stepCount() < trainer.iterations() && !stopRequested_) {
        if (paused_) {
            const auto pauseStart = std::chrono::steady_clock::now();
            updateStatus([](TrainStatus& s) {
                s.state = TrainState::Paused;
                s.message = "Paused";
            });
            renderViewport(true);
            {
                // Camera changes and new tasks notify the same variable and end the wait early.
                std::unique_lock<std::mutex> lock(mutex_);
                // wait_for releases mutex_ while waiting, so status readers are not blocked for
                // the pause interval.
                wake_.wait_for(lock, kPauseWait);
            }
            // The time spent paused is added up and subtracted from the elapsed time below, so
            // status seconds count the step loop only.
            pausedSeconds +=
                std::chrono::duration<double>(std::chrono::steady_clock::now() - pauseStart).count();
            // The interval that spans the pause is not step time.
            trainer.restartStepClock();
            continue;
        }

        // The loss is read back every 50th step: after 49 steps, the step that reaches 50 asks for
        // it.
        const bool wantLoss = (trainer.stepCount() + 1) % 50 == 0;
        const gs::StepResult r = trainer.step(wantLoss);
        if (r.refinementChanged)
            say(LogStore::kInfo, "step " + std::to_string(r.step) + ": " + r.refinementLog);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() - pausedSeconds;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            TrainStatus& s = status_;
            s.state = TrainState::Training;
            s.step = r.step;
            s.splats = r.splatCount;
            s.msPerStep = r.meanStepMs;
            s.seconds = seconds;
            s.shDegree = r.activeShDegree;
            s.downscaleLevel = r.downscaleLevel;
            s.message = "Training";
            if (r.loss) {
                s.loss = *r.loss;
                // A loss read without a PSNR shows as 0.
                s.psnr = r.psnr.value_or(0.0f);
                s.hasLoss = true;
                s.lossHistory.push_back({r.step, *r.loss});
            }
            // The scene count is updated under the same lock as the status, so the two always
            // match.
            scene_.count = r.splatCount;
        }
        // Logged only on steps that are multiples of 1000 and that also read the loss.
        if (r.step % 1000 == 0 && r.loss)
            say(LogStore::kInfo, "step " + std::to_string(r.step) + "/" +
                                     std::to_string(job.config.iterations) + ": loss " + fixed6(*r.loss) +
                                     ", " + std::to_string(r.splatCount) + " splats, " +
                                     std::to_string(static_cast<long long>(r.meanStepMs)) + " ms/step");
        // The viewport is rendered after each step only while the visualizer is on.
        if (visualizer_) renderViewport(false);
    }

    // A stop that arrives after the last step still counts as Done.
    const bool stoppedEarly = stopRequested_ && trainer.stepCount() < trainer.iterations();
    if (stoppedEarly)
        say(LogStore::kWarning,
            "Training stopped at step " + std::to_string(trainer.stepCount()) + "; exporting anyway.");

    // Scoring is skipped when there are no held-out views or no step has run, and then hasHeldOut
    // stays false.
    if (job.evaluateHeldOut && !dataset_->heldOutViews.empty() && trainer.stepCount() > 0) {
        updateStatus([](TrainStatus& s) {
            s.state = TrainState::Evaluating;
            s.message = "Evaluating held-out views";
        });
        const gs::EvalResult eval = trainer.evaluate();
        updateStatus([&](TrainStatus& s) {
            s.heldOutPsnr = eval.psnr;
            s.heldOutSsim = eval.ssim;
            s.heldOutL1 = eval.l1;
            s.heldOutViews = eval.views;
            s.hasHeldOut = true;
        });
        char line[160];
        // snprintf truncates the line to fit the 160-byte buffer.
        std::snprintf(line, sizeof(line), "Held-out views (%d): PSNR %.2f dB, SSIM %.4f, L1 %.4f", eval.views,
                      static_cast<double>(eval.psnr), static_cast<double>(eval.ssim),
                      static_cast<double>(eval.l1));
        say(LogStore::kInfo, line);
    }

    updateStatus([](TrainStatus& s) {
        s.state = TrainState::Exporting;
        s.message = "Exporting";
    });
    std::string writtenPly;
    if (!job.plyPath.empty()) {
        const std::filesystem::path folder = std::filesystem::path(job.plyPath).parent_path();
        // Only the PLY's folder is created here; a folder that cannot be made throws, and the run
        // ends as Failed.
        if (!folder.empty()) {
            std::error_code ec;
            std::filesystem::create_directories(folder, ec);
            if (ec)
                throw std::runtime_error("Cannot create the folder " + folder.string() + ": " + ec.message());
        }
        trainer.exportPly(job.plyPath);
        writtenPly = job.plyPath;
        lastExport_ = job.plyPath;
        say(LogStore::kInfo, "Wrote " + job.plyPath);
    }
    if (!job.splatPath.empty()) {
        trainer.exportSplat(job.splatPath);
        say(LogStore::kInfo, "Wrote " + job.splatPath);
    }
    // A checkpoint needs at least one step, and a failed write only warns, unlike the PLY and
    // splat exports.
    if (!job.checkpointPath.empty() && trainer.stepCount() >= 1) {
        try {
            trainer.saveCheckpoint(job.checkpointPath);
            say(LogStore::kInfo,
                "Wrote " + job.checkpointPath + " (step " + std::to_string(trainer.stepCount()) + ")");
        } catch (const std::exception& e) {
            say(LogStore::kWarning, std::string("Could not write the checkpoint: ") + e.what());
        }
    }

    // The report is appended before the final state is published: an observer that sees Done or Stopped
    // may read training.log at once and must find this run's block there.
    TrainStatus finalStatus = status();
    // The final status starts from a copy of the current one, so loss, history and held-out scores
    // carry over into the report.
    finalStatus.state = stoppedEarly ? TrainState::Stopped : TrainState::Done;
    finalStatus.message = stoppedEarly ? "Stopped early (exported)" : "Done";
    // Empty when no PLY was written.
    finalStatus.exportPath = writtenPly;
    finalStatus.splats = trainer.splatCount();
    // A report that cannot be written must not turn the run into a failure.
    try {
        writeTrainingReport(*this, job, finalStatus, shrunkNote);
    } catch (const std::exception& e) {
        say(LogStore::kWarning, std::string("Could not write the run report: ") + e.what());
    } catch (...) {
        say(LogStore::kWarning, "Could not write the run report.");
    }
    // The result, its run id and the live status change together under one lock, so runResult
    // never pairs this id with stale values.
    std::lock_guard<std::mutex> lock(mutex_);
    lastRun_ = finalStatus;
    lastRunEnded_ = run;
    status_ = std::move(finalStatus);
}

}  // namespace tesk
