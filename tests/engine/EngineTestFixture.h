/*
 * Gives every engine test the same fixture. SetUpTestSuite writes one synthetic dataset before the
 * suite's first test, and TearDownTestSuite frees it, so data_ and scene_ are only valid between
 * those two calls. SetUp builds a fresh Engine for each test, and TearDown destroys it before the
 * test's own temp folder and log store go. job() fills a TrainJob whose outputs all land under
 * that temp folder, and the wait helpers poll the engine's status until a condition holds or a
 * timeout passes.
 */
#pragma once
// Shared set-up of the engine tests: one tiny synthetic dataset per test program, an engine per test on the
// process's GPU context with its own log store, and polling helpers.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "capture/LogStore.h"
#include "engine/Engine.h"
#include "tests/engine/WorkerGate.h"
#include "tests/support/GpuTestSupport.h"
#include "tests/support/LogChecks.h"
#include "tests/support/SyntheticDataset.h"
#include "tests/support/TestSupport.h"

namespace tesk::test {

class EngineTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        data_ = new TempDir("engine-data");
        SyntheticOptions options;
        options.splats = 120;
        options.views = 8;  // every eighth view held out: one
        options.width = 32;
        options.height = 24;
        // scene_ keeps the synthetic scene's truth splats and ring cameras, which tests read for
        // sparse clouds and viewport cameras.
        scene_ = new SyntheticScene(writeSyntheticDataset(data_->path() / "scene", options));
    }
    static void TearDownTestSuite() {
        delete scene_;
        delete data_;
        scene_ = nullptr;
        data_ = nullptr;
    }

    // The engine logs into this test's log_. Because log_ and dir_ are declared before engine_,
    // they are destroyed after it, so a late log line still has a store to go to.
    void SetUp() override { engine_ = std::make_unique<Engine>(gpuContext(), &log_); }
    void TearDown() override { engine_.reset(); }

    static std::string datasetDir() { return (data_->path() / "scene").string(); }
    std::string out(const std::string& name) const { return (dir_.path() / name).string(); }

    // A small MCMC run with every output in `folder`.
    TrainJob job(int32_t iterations, const std::string& folder = "output") const {
        TrainJob j;
        j.datasetDir = datasetDir();
        // 0 means native size; a nonzero value is an explicit resolution.
        j.trainingResolution = 0;
        j.evalMode = true;
        // With 8 views, holding out every eighth leaves exactly one held-out view.
        j.testEvery = 8;
        j.config.technique = gs::Technique::MCMC;
        j.config.iterations = iterations;
        j.config.splatBudget = 400;
        j.config.seed = 3;
        j.plyPath = out(folder + "/scene.ply");
        j.splatPath = out(folder + "/scene.splat");
        j.reportPath = out(folder + "/training.log");
        j.checkpointPath = out(folder + "/checkpoint.tesk");
        j.label = "synthetic";
        return j;
    }

    // A camera of the dataset's ring at a viewport size.
    static gs::Camera camera(uint32_t width, uint32_t height, int view = 0) {
        return scene_->cameras[static_cast<size_t>(view)].scaled(width, height);
    }

    bool waitIdle(double seconds = 180.0) {
        return waitUntil([this] { return !engine_->isBusy(); }, seconds);
    }
    bool waitStep(int32_t step, double seconds = 120.0) {
        return waitUntil(
            [&] {
                const TrainStatus s = engine_->status();
                // The wait also ends when the run leaves the busy states. A failed or finished run
                // then returns at once instead of waiting out the timeout.
                return s.step >= step || !isBusyState(s.state);
            },
            seconds);
    }

    int countLog(const std::string& text, int32_t level = -1) const {
        return test::countLog(log_, text, level);
    }
    std::string logText() const { return test::logText(log_); }

    static TempDir* data_;
    static SyntheticScene* scene_;
    TempDir dir_{"engine-test"};
    LogStore log_{5000};
    std::unique_ptr<Engine> engine_;
};

// Inline static members, allowed since C++17, let every test file include this header without
// duplicate definitions.
inline TempDir* EngineTest::data_ = nullptr;
inline SyntheticScene* EngineTest::scene_ = nullptr;

}  // namespace tesk::test
