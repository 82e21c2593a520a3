#pragma once
// Shared set-up of the pipeline and batch tests: a tiny synthetic COLMAP dataset per test program, an
// engine and a pipeline per test on the process's GPU context, and helpers to run stages and read the log.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "capture/AppSettings.h"
#include "capture/LogStore.h"
#include "capture/ProjectCreation.h"
#include "engine/Engine.h"
#include "engine/Pipeline.h"
#include "tests/engine/WorkerGate.h"
#include "tests/support/GpuTestSupport.h"
#include "tests/support/LogChecks.h"
#include "tests/support/SyntheticDataset.h"
#include "tests/support/TestSupport.h"

namespace tesk {
// Failed comparisons of stage records print their fields.
inline void PrintTo(const StageStatus& s, std::ostream* os) {
    *os << "{state " << static_cast<int>(s.state) << ", \"" << s.text << "\", progress " << s.progress << "}";
}
}  // namespace tesk

namespace tesk::test {

// What the completion callback reported.
struct RunResult {
    std::mutex mutex;
    std::atomic<bool> done{false};
    bool ok = false;
    std::string message;
    int calls = 0;
};

// The number of threads of this process.
inline int threadCount() {
    int n = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        (void)entry;
        ++n;
    }
    return n;
}

// Small training settings: a short MCMC run on the tiny dataset without the live viewport.
inline void useTinyTraining(TrainingSettings& t, int32_t iterations) {
    t.technique = gs::Technique::MCMC;
    t.iterations = iterations;
    t.splatBudget = 300;
    t.shDegree = 1;
    t.numDownscales = 0;
    t.trainingResolution = 0;
    t.visualizerEnabled = false;
    t.evalMode = true;
    t.testEvery = 8;
}

class PipelineTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        data_ = new TempDir("pipeline-data");
        SyntheticOptions options;
        options.splats = 150;
        options.views = 8;  // every eighth view held out: one
        options.width = 48;
        options.height = 36;
        writeSyntheticDataset(data_->path() / "scene", options);
    }
    static void TearDownTestSuite() {
        delete data_;
        data_ = nullptr;
    }

    void SetUp() override {
        if (std::getenv("TESK_ECHO_LOG")) log_.setEcho(true, LogStore::kInfo);
        engine_ = std::make_unique<Engine>(gpuContext(), &log_);
        pipeline_ = std::make_unique<Pipeline>(engine_.get(), &log_, &settings_);
    }
    void TearDown() override {
        pipeline_.reset();
        engine_.reset();
    }

    static std::string datasetDir() { return (data_->path() / "scene").string(); }
    std::string dir() const { return dir_.path().string(); }

    // A training-only project over the synthetic dataset.
    Project importProject(int32_t iterations) {
        Project p = Project::importColmap(datasetDir(), dir());
        useTinyTraining(p.training, iterations);
        Project::save(p);
        return p;
    }

    // Installs a callback that records the outcome, then starts the stages.
    std::shared_ptr<RunResult> startRun(Stage from, Stage to) {
        auto result = std::make_shared<RunResult>();
        pipeline_->onFinished = [result](bool ok, const std::string& message) {
            {
                std::lock_guard<std::mutex> lock(result->mutex);
                result->ok = ok;
                result->message = message;
                ++result->calls;
            }
            result->done = true;
        };
        EXPECT_TRUE(pipeline_->start(from, to));
        return result;
    }
    // Starts the stages and waits for the callback.
    std::shared_ptr<RunResult> run(Stage from, Stage to, double seconds = 300.0) {
        auto result = startRun(from, to);
        EXPECT_TRUE(waitUntil([&] { return result->done.load(); }, seconds)) << "the run did not end";
        return result;
    }

    int countLog(const std::string& text, int32_t level = -1) const {
        return test::countLog(log_, text, level);
    }
    std::string logText() const { return test::logText(log_); }

    static TempDir* data_;
    TempDir dir_{"pipeline-test"};
    LogStore log_{5000};
    AppSettings settings_;
    std::unique_ptr<Engine> engine_;
    std::unique_ptr<Pipeline> pipeline_;
};

inline TempDir* PipelineTest::data_ = nullptr;

}  // namespace tesk::test
