#pragma once
// The command line's side of a run: start it, poll it, print progress on standard error, and at the end the
// result on standard output (the scene.ply path, or one JSON object with --json) and the exit code.
#include <nlohmann/json.hpp>
#include <string>

#include "engine/Pipeline.h"
#include "engine/TrainStatus.h"

namespace tesk {

class Engine;
class BatchQueue;

// The process-wide quiet flag (--quiet): progress lines are not printed.
void setQuiet(bool quiet);
bool quiet();

// Unless quiet: the text and a newline on standard error, flushed.
void logLine(const std::string& text);

// " (42%)" for progress 0.427; empty for a negative progress.
std::string progressSuffix(float progress);

// The progress line of the train stage for an engine status, and of any other stage for its record.
std::string trainProgressLine(const TrainStatus& status);
std::string stageProgressLine(Stage stage, const StageStatus& record);

// Keeps a duplicate of standard output for printJson and points file descriptor 1 at standard error, so that
// anything else printed on standard output cannot corrupt the result.
void redirectStdoutForJson();
// The value (two-space indent) and a newline, in one write to the kept standard output when there is one,
// else to standard output.
void printJson(const nlohmann::json& value);

// The JSON result of a completed run of `project`.
nlohmann::json runResultJson(const Project& project, const TrainStatus& status);

// Interruption: SIGINT and SIGTERM set a flag that the drivers poll; the run is then cancelled and still
// exports what it has. A second signal of the same kind ends the process at once. SIGPIPE is ignored so that
// a closed reader turns into a write error rather than killing a run. The previous handlers come back when
// the guard ends.
class InterruptGuard {
  public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

    static bool interrupted();
    // Clears the flag (tests, and a fresh guard).
    static void reset();
};

// Runs the open project's stages from..to and reports: 0 after a completed run, 1 when a stage failed, the
// run was cancelled or the pipeline could not start.
int drive(Pipeline& pipeline, Engine& engine, Stage from, Stage to, bool json);

// Waits for a started batch, prints one "failed: <name> — <note>" line per failed item and the summary (or
// the JSON result); 1 when an item failed, else 0.
int driveBatch(BatchQueue& queue, Pipeline& pipeline, bool json);

}  // namespace tesk
