// The train stage: builds the training job, hands it to the engine and mirrors the engine's status into the
// train record until the run ends.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "capture/LogStore.h"
#include "core/Checkpoint.h"
#include "core/ColmapModel.h"
#include "engine/Engine.h"
#include "engine/Pipeline.h"

namespace tesk {

namespace fs = std::filesystem;

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(100);

TrainJob makeTrainJob(const Project& p) {
    const TrainingSettings& t = p.training;
    TrainJob job;
    job.datasetDir = Project::datasetDir(p);
    job.trainingResolution = t.trainingResolution;
    job.evalMode = t.evalMode;
    job.testEvery = t.testEvery;
    job.config = makeTrainConfig(t);
    job.plyPath = t.exportPLY ? Project::scenePlyPath(p.root) : std::string();
    job.splatPath = t.exportSplat ? Project::sceneSplatPath(p.root) : std::string();
    job.reportPath = Project::trainingLogPath(p.root);
    job.checkpointPath = Project::checkpointPath(p.root);
    job.resumeFrom.clear();
    job.label = p.name;
    return job;
}

// The held-out PSNR as "%f" cut to five characters: 27.345678 gives "27.34", 9.876543 gives "9.876".
// Rounded to hundredths, as every other place that shows the held-out PSNR.
std::string psnrText(float psnr) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.2f", static_cast<double>(psnr));
    return text;
}

}  // namespace

void Pipeline::runTrain(const Project& p) {
    if (gs::colmap::findModelDir(Project::datasetDir(p)).empty())
        throw std::runtime_error("There is no camera solve to train from. Run Camera solve first.");
    if (!engine_) throw std::runtime_error("There is no training engine.");

    TrainJob job = makeTrainJob(p);
    if (p.training.continueFromCheckpoint) {
        const std::string checkpoint = Project::checkpointPath(p.root);
        const std::optional<gs::CheckpointHeader> header = gs::peekCheckpoint(checkpoint);
        if (!header)
            throw std::runtime_error(
                std::string("Continue from checkpoint is on, but there is no readable ") + "checkpoint.tesk" +
                " in output/. Turn it off to train from the start.");
        if (static_cast<int64_t>(header->step) >= static_cast<int64_t>(job.config.iterations))
            throw std::runtime_error("The checkpoint is already at step " + std::to_string(header->step) +
                                     ". Set more iterations than that to continue training it.");
        job.resumeFrom = checkpoint;
    }
    {
        std::error_code ignored;  // the engine's writes report a folder that cannot be made
        fs::create_directories(fs::path(Project::outputDir(p.root)), ignored);
    }
    logLine(LogStore::kInfo, std::string("Training with ") + gs::techniqueName(job.config.technique) + ", " +
                                 std::to_string(job.config.iterations) + " iterations");
    engine_->setVisualizer(p.training.visualizerEnabled);
    const uint64_t run = engine_->startTraining(job);

    std::string result;
    for (;;) {
        // The run's own outcome, not the live status: clearing the scene after the run resets that to Idle.
        if (const std::optional<TrainStatus> ended = engine_->runResult(run)) {
            const TrainStatus& status = *ended;
            if (status.state == TrainState::Failed) throw std::runtime_error(status.message);
            if (status.state == TrainState::Stopped) {
                result = "Stopped at step " + std::to_string(status.step) + ", exported (" +
                         std::to_string(status.splats) + " splats)";
            } else {
                result = std::to_string(status.splats) + " splats";
                if (status.hasHeldOut) result += ", PSNR " + psnrText(status.heldOutPsnr);
            }
            break;
        }
        const TrainStatus status = engine_->status();
        // Repeated on every poll: a stop only reaches the run once its task has begun.
        if (cancel_) engine_->stopTraining();
        float progress = status.totalSteps > 0
                             ? static_cast<float>(status.step) / static_cast<float>(status.totalSteps)
                             : -1.0f;
        if (status.state == TrainState::Loading) progress = -1.0f;
        const std::string text =
            status.state == TrainState::Training
                ? "Step " + std::to_string(status.step) + "/" + std::to_string(status.totalSteps)
                : status.message;
        setStage(Stage::Train, StageState::Running, text, progress);
        std::this_thread::sleep_for(kPollInterval);
    }
    setStage(Stage::Train, StageState::Done, result, 1.0f);
}

}  // namespace tesk
