// The server object and its jobs: one job at a time on a thread of its own, polled by the client. The GPU
// objects are made when the first job starts.
#include <atomic>
#include <cstdio>
#include <random>
#include <thread>

#include "cli/McpServer.h"
#include "core/VulkanContext.h"
#include "engine/Engine.h"

namespace tesk::mcp {

namespace {

// Sleep lengths of the three polling loops below. drive checks every 200 ms whether its run is
// done, batchWork checks every 300 ms whether the batch still runs, and stopWork repeats its stop
// requests every 50 ms until the job thread is done.
constexpr auto kDrivePoll = std::chrono::milliseconds(200);
constexpr auto kBatchPoll = std::chrono::milliseconds(300);
constexpr auto kStopPoll = std::chrono::milliseconds(50);

// Ids come from one generator, seeded once from the system's random device when the first job starts.
std::string nextJobId() {
    // The static is initialised once and thread-safely, but drawing from it is not synchronised;
    // the only caller shown, startJob, draws while holding jobsMutex_, so draws happen one at a
    // time. A draw of 0x1a2b3c4d gives job-1a2b3c4d: always eight lowercase hex digits after the
    // prefix.
    static std::mt19937 generator{std::random_device{}()};
    char id[32];
    std::snprintf(id, sizeof(id), "job-%08x", static_cast<unsigned>(generator()));
    return id;
}

// The one sentence that refuses new work while `job` runs: loading a batch is told how to wait, starting a
// build also why.
std::string runningRefusal(const Job& job, bool batch) {
    return "A " + job.kind + " job is already running (" + job.id + ")" +
           (batch ? "; poll it with corvantis_job_status and start this one when it finishes."
                  : ". Corvantis builds one project at a time; poll it with corvantis_job_status and start "
                    "this one when it finishes.");
}

}  // namespace

Server::Server() : settings_(AppSettings::load()), log_(5000) {
    log_.setEcho(true, LogStore::kInfo);
}

Server::~Server() {
    stopWork();
}

void Server::refuseWhileRunning(bool batch) {
    std::lock_guard<std::mutex> lock(jobsMutex_);
    refuseWhileRunningLocked(batch);
}

// For callers that already hold jobsMutex_, such as startJob; locking the std::mutex again here
// would deadlock. A current job that has finished or failed, or an id the table no longer holds,
// lets new work through.
void Server::refuseWhileRunningLocked(bool batch) const {
    if (currentJob_.empty()) return;
    const auto it = jobs_.find(currentJob_);
    if (it == jobs_.end() || it->second.state != "running") return;
    throw Failure{runningRefusal(it->second, batch)};
}

void Server::ensureGpu() {
    if (engine_) return;
    gs::DeviceOptions options;
    options.presentation = false;
    options.deviceIndex = settings_.deviceIndex;
    try {
        // Any earlier context is dropped before a new one is made, for example one left by an
        // attempt whose Engine constructor threw. On a throw engine_ stays null, so the next job
        // tries the whole setup again.
        context_.reset();
        context_ = std::make_unique<gs::VulkanContext>(options);
    } catch (const std::exception& e) {
        context_.reset();
        throw Failure{std::string("No usable Vulkan GPU: ") + e.what()};
    }
    mcpLog("GPU: " + gs::describeDevice(context_->info()));
    engine_ = std::make_unique<Engine>(*context_, &log_);
    pipeline_ = std::make_unique<Pipeline>(engine_.get(), &log_, &settings_);
}

json Server::startJob(const std::string& kind, const std::string& project, JobWork work) {
    std::lock_guard<std::mutex> lock(jobsMutex_);
    refuseWhileRunningLocked();
    // The previous job's thread may still be in its last steps after recording its state. Joining
    // it is required here because assigning to a joinable std::thread calls std::terminate.
    if (worker_.joinable()) worker_.join();
    // Done under the lock and before the job is recorded, so a GPU failure refuses the job without
    // leaving an entry in the table.
    ensureGpu();

    const std::string id = nextJobId();
    Job job;
    job.id = id;
    job.kind = kind;
    job.project = project;
    job.state = "running";
    job.start = std::chrono::steady_clock::now();
    jobs_[id] = std::move(job);
    currentJob_ = id;
    // Cleared before the thread exists, so stopWork waits for this job and does not act on the
    // flag left by the previous one.
    workerDone_ = false;
    mcpLog("started " + kind + " job " + id + (project.empty() ? std::string() : " for " + project));
    try {
        worker_ = std::thread([this, id, work = std::move(work)] {
            runJob(id, work);
            workerDone_ = true;
        });
    } catch (...) {
        jobs_[id].state = "failed";
        jobs_[id].detail = "The job thread could not start.";
        workerDone_ = true;
        throw;
    }
    return json{{"job", id},
                {"state", "running"},
                {"note", "Started. Poll corvantis_job_status with this job id."},
                {"project", project}};
}

void Server::runJob(const std::string& id, const JobWork& work) {
    json result;
    std::string error;
    bool failed = false;
    // The work runs without jobsMutex_, so status polls and refusals are still answered during a
    // run that takes hours; the lock is taken only to record the outcome.
    try {
        result = work();
    } catch (const Failure& failure) {
        failed = true;
        error = failure.message;
    } catch (const std::exception& e) {
        failed = true;
        error = e.what();
    }

    std::lock_guard<std::mutex> lock(jobsMutex_);
    const auto it = jobs_.find(id);
    if (it == jobs_.end()) return;
    Job& job = it->second;
    if (failed) {
        job.state = "failed";
        job.detail = error;
    } else {
        job.state = "finished";
        // A result that is not an object is stored as an empty object, so jobStatus can always
        // iterate its items.
        job.result = result.is_object() ? result : json::object();
        job.detail = "done";
        if (result.is_object()) {
            const auto splats = result.find("splats");
            if (splats != result.end() && splats->is_number()) {
                // The count may arrive as a float, an unsigned or a signed number, and each is
                // brought to long long, so 1234.0 and 1234 both give the detail 1234 splats.
                const long long count =
                    splats->is_number_float()      ? static_cast<long long>(splats->get<double>())
                    : splats->is_number_unsigned() ? static_cast<long long>(splats->get<unsigned long long>())
                                                   : splats->get<long long>();
                job.detail = std::to_string(count) + " splats";
            }
        }
    }
    mcpLog(job.id + " " + job.state + ": " + job.detail);
}

json Server::drive(Stage from) {
    // Watching begins before start, so a run that ends at once is still seen. onFinished is
    // cleared both after the run and when start refuses, so the pipeline no longer calls into the
    // watcher once this method returns.
    const auto outcome = RunOutcome::watch(*pipeline_);
    if (!pipeline_->start(from, Stage::Train)) {
        pipeline_->onFinished = nullptr;
        throw Failure{"The pipeline could not start."};
    }
    while (!outcome->done()) std::this_thread::sleep_for(kDrivePoll);
    pipeline_->onFinished = nullptr;
    if (!outcome->ok()) {
        const std::string message = outcome->message();
        throw Failure{message.empty() ? "the run did not finish" : message};
    }
    return projectInfo(pipeline_->project().root);
}

json Server::batchWork() {
    batch_.start(*pipeline_, *engine_, log_);
    while (batch_.running) std::this_thread::sleep_for(kBatchPoll);

    // The counts are read under the batch mutex only after running has cleared, so they describe
    // the finished batch.
    size_t total = 0;
    size_t finished = 0;
    std::vector<std::string> failedNames;
    std::string destination;
    {
        std::lock_guard<std::mutex> lock(batch_.mutex);
        total = batch_.items.size();
        destination = batch_.destination;
        for (const BatchItem& item : batch_.items) {
            if (item.state == BatchItemState::Finished) ++finished;
            if (item.state == BatchItemState::Failed) failedNames.push_back(BatchQueue::itemName(item));
        }
    }
    // Any failed item fails the whole job. With items a and b failing out of five, the message is
    // 2 of 5 projects failed: a, b.
    if (!failedNames.empty()) {
        std::string names;
        for (const std::string& name : failedNames) names += (names.empty() ? "" : ", ") + name;
        throw Failure{std::to_string(failedNames.size()) + " of " + std::to_string(total) +
                      " projects failed: " + names};
    }
    return json{{"projects", total}, {"finished", finished}, {"failed", 0}, {"destination", destination}};
}

json Server::jobStatus(const json& args, bool withResult) {
    const std::optional<std::string> id = optionalString(args, "job");
    if (!id) throw Failure{"job is required"};
    std::lock_guard<std::mutex> lock(jobsMutex_);
    const auto it = jobs_.find(*id);
    if (it == jobs_.end())
        throw Failure{
            "No job " + *id +
            ". Jobs live only as long as this server, so one started by an earlier session is gone."};
    json reply = jobSummary(it->second);
    // Result keys are merged only once the job has left running, and a result key overwrites a
    // summary key of the same name.
    if (withResult && it->second.state != "running")
        for (const auto& [key, value] : it->second.result.items()) reply[key] = value;
    return reply;
}

json Server::jobSummary(const Job& job) const {
    const auto elapsed = std::chrono::steady_clock::now() - job.start;
    json summary{{"job", job.id},
                 {"kind", job.kind},
                 {"state", job.state},
                 {"elapsed_seconds", std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()}};
    if (!job.detail.empty()) summary["detail"] = job.detail;
    if (!job.project.empty()) summary["project"] = job.project;
    if (job.state != "running" || !pipeline_) return summary;

    std::string stage = "starting";
    const CurrentStage current = pipeline_->currentStage();
    if (current.running) {
        if (current.stage == Stage::Train) {
            stage = "training \xC2\xB7 " + engine_->status().message;
        } else {
            const StageStatus record = pipeline_->stageStatus(current.stage);
            stage = std::string(current.stage == Stage::Frames ? "frames \xC2\xB7 " : "sparse \xC2\xB7 ") +
                    record.text;
            // A negative progress means none is known and is left out; a progress of 0.425 is
            // reported as 42.
            if (record.progress >= 0.0f)
                summary["stage_progress"] = static_cast<int>(record.progress * 100.0f);
        }
    }
    summary["stage"] = stage;
    const TrainStatus status = engine_->status();
    if (status.totalSteps >= 1 &&
        (status.state == TrainState::Training || status.state == TrainState::Paused)) {
        summary["iteration"] = status.step;
        summary["total_iterations"] = status.totalSteps;
        summary["splats"] = status.splats;
    }
    if (job.kind == "batch") {
        const int32_t index = batch_.current;
        if (index >= 0) {
            // Reported from 1, so index 0 is batch_item 1. A negative index means no item is
            // active and adds nothing.
            summary["batch_item"] = index + 1;
            // The list keeps its size while a batch runs: loading is refused then, and items change in place.
            summary["batch_items"] = batch_.items.size();
            if (pipeline_->hasProject()) {
                try {
                    summary["current_project"] = pipeline_->project().root;
                } catch (const std::exception&) {
                    // closed in between: left out
                }
            }
        }
    }
    return summary;
}

void Server::stopWork() {
    if (!worker_.joinable()) return;
    // Repeated until the job thread is done: a job that is just starting its run (or its batch, which
    // clears the stop flag when it starts) would otherwise miss a request made a moment too early.
    while (!workerDone_) {
        // The batch flag, the pipeline and the training are each asked to stop, which covers a job
        // that is in a batch, in a pipeline stage or in training.
        batch_.stop = true;
        if (pipeline_) pipeline_->cancel();
        if (engine_ && engine_->isBusy()) engine_->stopTraining();
        std::this_thread::sleep_for(kStopPoll);
    }
    worker_.join();
}

}  // namespace tesk::mcp
