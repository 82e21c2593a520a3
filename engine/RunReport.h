#pragma once
// The run report: one block of text per finished training run, appended to the project's training.log,
// and the reader that takes the newest held-out scores back out of that file.
#include <cstdint>
#include <optional>
#include <string>

#include "engine/TrainJob.h"
#include "engine/TrainStatus.h"

namespace tesk {

namespace gs {
struct DeviceInfo;
}
class Engine;

// The block for a run, ending with its empty line. `time` is the local time already formatted as
// "%Y-%m-%d %H:%M:%S"; `device` is the device's one-line description; a non-empty `note` (such as the
// views trained below native size) gets a line of its own after the resolution.
std::string trainingReportText(const TrainJob& job, const TrainStatus& status, const std::string& device,
                               const std::string& time, const std::string& note = {});

// Appends the block to job.reportPath (nothing when it is empty). The folder is not created; a file that
// cannot be opened or written is skipped silently, since the run's outcome is already published.
void writeTrainingReport(const gs::DeviceInfo& device, const TrainJob& job, const TrainStatus& status,
                         const std::string& note = {});
void writeTrainingReport(const Engine& engine, const TrainJob& job, const TrainStatus& status,
                         const std::string& note = {});

struct HeldOutMetrics {
    std::optional<double> psnr;
    std::optional<double> ssim;
};

// The scores of the last "held-out" line of a training.log: the newest run that evaluated held-out views.
// Both empty when the file cannot be read or holds no such line; each empty when its label is missing.
HeldOutMetrics heldOutMetrics(const std::string& logPath);

// What the newest block of a training.log says about its run.
struct RunReportSummary {
    std::string result;       // the state word of the "result" line: "Done", "Stopped"
    int64_t step = 0;         // "steps <step> of <iterations>"
    int64_t iterations = 0;
    uint64_t splats = 0;
    std::optional<double> heldOutPsnr;
};

// The newest block of a training.log. Empty when the file cannot be read, holds no block, or its newest
// block does not reach its closing empty line (an append cut short: that run's report was not written).
std::optional<RunReportSummary> lastRunReport(const std::string& logPath);

}  // namespace tesk
