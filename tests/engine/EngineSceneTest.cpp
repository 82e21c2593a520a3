// The engine's worker, scene tasks and viewport pictures.
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/Checkpoint.h"
#include "core/ColmapModel.h"
#include "core/PlyFile.h"
#include "core/SplatInit.h"
#include "tests/engine/EngineTestFixture.h"

using namespace tesk;
using namespace tesk::test;

namespace {

// Builds a COLMAP point set from the ground-truth splat centres and gives every point the same
// grey (200 in each of its three channels). The cloud therefore has exactly truth.count points,
// which the scene counts below compare against.
gs::colmap::Points truthPoints(const gs::Splats& truth) {
    gs::colmap::Points points;
    points.xyz = truth.means;
    points.rgb.assign(truth.count * 3, 200);
    return points;
}

// Ignores the top byte of each pixel, which the sparse test expects to be 255 everywhere. It is
// true as soon as any pixel has a nonzero value in its low 24 bits.
bool anyLitPixel(const ViewportFrame& frame) {
    return std::any_of(frame.pixels.begin(), frame.pixels.end(),
                       [](uint32_t p) { return (p & 0x00FFFFFFu) != 0; });
}

}  // namespace

TEST_F(EngineTest, FreshEngineIsIdleWithVisualizerOn) {
    const TrainStatus s = engine_->status();
    EXPECT_EQ(s.state, TrainState::Idle);
    EXPECT_EQ(s.technique, gs::Technique::MCMC);
    EXPECT_EQ(s.step, 0);
    EXPECT_TRUE(s.message.empty());
    EXPECT_FALSE(engine_->isBusy());
    EXPECT_TRUE(engine_->visualizer());
    EXPECT_FALSE(engine_->loadingScene());
    EXPECT_EQ(engine_->sceneInfo().kind, SceneKind::None);
    ViewportFrame frame;
    // With no picture published yet, asking for anything newer than counter 0 returns false.
    EXPECT_FALSE(engine_->latestFrame(frame, 0));
    EXPECT_STREQ(trainStateText(TrainState::Stopped), "Stopped");
    // A value outside the enum's named states maps to an empty string rather than failing.
    EXPECT_STREQ(trainStateText(static_cast<TrainState>(9)), "");
    // Checks every raw value from 0 to 9: only 1 through 5 count as busy, and 0 and 6 to 9 do not.
    for (uint32_t v = 0; v <= 9; ++v) EXPECT_EQ(isBusyState(static_cast<TrainState>(v)), v >= 1 && v <= 5);
}

TEST_F(EngineTest, TasksRunInPostingOrderAndFailuresOnlyLog) {
    std::mutex mutex;
    std::vector<int> order;
    {
        WorkerGate gate(*engine_);  // everything below queues up before any of it runs
        for (int i = 0; i < 6; ++i) {
            // The throwing tasks are posted just before the pushes for i == 2 and i == 4, so eight
            // tasks queue up. All six pushes still arrive, which shows that a throw neither stops
            // the worker nor skips later tasks.
            if (i == 2) engine_->post([] { throw std::runtime_error("task two failed"); });
            // Throws something that is not a std::exception; the last expectation shows it is
            // logged as "unknown error".
            if (i == 4) engine_->post([] { throw 42; });
            engine_->post([&, i] {
                std::lock_guard<std::mutex> lock(mutex);
                order.push_back(i);
            });
        }
    }
    // The pushes run on the worker thread, so the vector is read under the same mutex the tasks
    // lock.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return order.size() == 6;
    }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(countLog("task two failed", LogStore::kError), 1);
    EXPECT_EQ(countLog("unknown error", LogStore::kError), 1) << logText();
}

TEST_F(EngineTest, SparseCloudIsRenderedForTheViewportCamera) {
    engine_->setCamera(camera(40, 30));
    engine_->showSparse(truthPoints(scene_->truth), 4.0f);
    ViewportFrame frame;
    ASSERT_TRUE(waitUntil([&] { return engine_->latestFrame(frame, 0); }));
    EXPECT_EQ(frame.width, 40);
    EXPECT_EQ(frame.height, 30);
    // Pixels are packed row by row, one uint32_t each: 40 × 30 = 1200.
    ASSERT_EQ(frame.pixels.size(), 40u * 30u);
    EXPECT_TRUE(anyLitPixel(frame));
    // Every pixel, lit or not, has 255 in its top byte.
    EXPECT_TRUE(
        std::all_of(frame.pixels.begin(), frame.pixels.end(), [](uint32_t p) { return (p >> 24) == 255; }));
    const SceneInfo scene = engine_->sceneInfo();
    EXPECT_EQ(scene.kind, SceneKind::SparseCloud);
    EXPECT_EQ(scene.label, "sparse point cloud");
    EXPECT_EQ(scene.count, scene_->truth.count);

    // Nothing newer than what was seen: no copy.
    ViewportFrame again;
    // Passing the counter already seen returns false and leaves the target frame untouched, so no
    // pixels are copied.
    EXPECT_FALSE(engine_->latestFrame(again, frame.counter));
    EXPECT_TRUE(again.pixels.empty());

    // The clear drops the scene and publishes an empty picture.
    engine_->clearScene();
    ASSERT_TRUE(waitUntil([&] { return engine_->sceneInfo().kind == SceneKind::None; }));
    ViewportFrame cleared;
    // The clear publishes a new picture with a higher counter, even though it is 0 × 0.
    ASSERT_TRUE(engine_->latestFrame(cleared, frame.counter));
    EXPECT_EQ(cleared.width, 0);
    EXPECT_EQ(cleared.height, 0);
    EXPECT_TRUE(cleared.pixels.empty());
    // The generation rises on a clear, so a viewer can tell the scene changed even when the kind
    // alone would not show it.
    EXPECT_GT(engine_->sceneInfo().generation, scene.generation);
    EXPECT_EQ(engine_->status().state, TrainState::Idle);
}

// A window that sleeps until woken hears of every new picture and scene: each is already published when the
// listener runs, and the listener may read the engine (it runs outside the engine's lock).
TEST_F(EngineTest, TheChangeListenerHearsOfEachPictureAndScene) {
    std::mutex mutex;
    uint64_t newestCounter = 0;
    SceneKind newestKind = SceneKind::None;
    // The listener may run on another thread than the test. This local mutex guards the two values
    // it shares with heard(), which the test thread polls.
    engine_->setChangeListener([&] {
        ViewportFrame frame;
        const bool picture = engine_->latestFrame(frame, 0);
        const SceneKind kind = engine_->sceneInfo().kind;
        std::lock_guard<std::mutex> lock(mutex);
        if (picture) newestCounter = frame.counter;
        newestKind = kind;
    });
    // Uses >= because the listener can fire more than once per change; only reaching at least the
    // given counter matters.
    auto heard = [&](SceneKind kind, uint64_t counter) {
        return waitUntil([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return newestKind == kind && newestCounter >= counter;
        });
    };
    engine_->setCamera(camera(40, 30));
    engine_->showSparse(truthPoints(scene_->truth), 4.0f);
    // The first picture ever published carries counter 1.
    EXPECT_TRUE(heard(SceneKind::SparseCloud, 1));
    ViewportFrame shown;
    ASSERT_TRUE(engine_->latestFrame(shown, 0));
    // The viewer turns the camera: the picture of the new view is heard of too.
    engine_->setCamera(camera(40, 30, 1));
    // Turning the camera publishes exactly one further picture, so its counter is the shown
    // counter plus one.
    EXPECT_TRUE(heard(SceneKind::SparseCloud, shown.counter + 1));
    engine_->clearScene();
    EXPECT_TRUE(heard(SceneKind::None, shown.counter + 2));
    // The listener captures locals by reference, so it is replaced with an empty one before they
    // go out of scope.
    engine_->setChangeListener({});
}

TEST_F(EngineTest, ANewerCameraReplacesAStaleOne) {
    engine_->showSparse(truthPoints(scene_->truth), 4.0f);
    engine_->setCamera(camera(20, 20));
    ViewportFrame first;
    ASSERT_TRUE(waitUntil([&] { return engine_->latestFrame(first, 0); }));
    {
        // Both camera requests are queued while the worker is held, so the second arrives before
        // the first can be rendered.
        WorkerGate gate(*engine_);
        engine_->setCamera(camera(48, 16, 1));
        engine_->setCamera(camera(24, 16, 2));
    }
    ViewportFrame next;
    ASSERT_TRUE(waitUntil([&] { return engine_->latestFrame(next, first.counter); }));
    EXPECT_EQ(next.width, 24);
    EXPECT_EQ(next.height, 16);
    // The stale request is never rendered: one picture for the two requests.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    ViewportFrame latest;
    ASSERT_TRUE(engine_->latestFrame(latest, first.counter));
    EXPECT_EQ(latest.counter, first.counter + 1);
    EXPECT_EQ(latest.width, 24);
}

TEST_F(EngineTest, SparseModelTaskShowsThePointsAndABadFolderOnlyLogs) {
    // The synthetic dataset's own COLMAP model, whose points are the truth centres.
    engine_->showSparseModel((data_->path() / "scene" / "sparse" / "0").string());
    ASSERT_TRUE(waitUntil([&] { return engine_->sceneInfo().kind == SceneKind::SparseCloud; }));
    EXPECT_EQ(engine_->sceneInfo().count, scene_->truth.count);
    const uint64_t generation = engine_->sceneInfo().generation;

    engine_->showSparseModel(out("no-model-here"));
    // Tasks run in posting order, so once this marker task has run, the bad-folder task before it
    // has finished and its log line exists.
    std::atomic<bool> done{false};
    engine_->post([&] { done = true; });
    ASSERT_TRUE(waitUntil([&] { return done.load(); }));
    EXPECT_EQ(countLog("No COLMAP model", LogStore::kError), 1) << logText();
    // An unchanged generation shows the failed load did not replace or touch the shown scene.
    EXPECT_EQ(engine_->sceneInfo().generation, generation);
    EXPECT_EQ(engine_->sceneInfo().kind, SceneKind::SparseCloud);
}

TEST_F(EngineTest, OnlyTheNewestSplatFileIsReadAndAnUnchangedOneOnlyOnce) {
    gs::Splats splats = scene_->truth;
    const std::string a = out("a.ply"), b = out("b.ply");
    gs::writePly(a, splats, "a");
    // Cutting b to 50 splats makes its count differ from a's, so the logs and scene info show
    // which file was read.
    splats.resize(50);
    gs::writePly(b, splats, "b");

    {
        WorkerGate gate(*engine_);
        engine_->showSplatFile(a);
        EXPECT_TRUE(engine_->loadingScene());
        engine_->showSplatFile(b);
        EXPECT_TRUE(engine_->loadingScene());
    }
    ASSERT_TRUE(waitUntil([&] { return !engine_->loadingScene(); }));
    // No log line names a, so the older queued request was dropped without reading the file.
    EXPECT_EQ(countLog("from " + a), 0);
    EXPECT_EQ(countLog("Loaded 50 splats from " + b, LogStore::kInfo), 1) << logText();
    SceneInfo scene = engine_->sceneInfo();
    EXPECT_EQ(scene.kind, SceneKind::SplatFile);
    EXPECT_EQ(scene.label, b);
    EXPECT_EQ(scene.count, 50u);
    // The box a viewer frames holds the splats' centres, less the strays.
    float lo[3], hi[3];
    // The expected box comes from the same 50 splats with the same 0.02 argument; the engine's
    // bounds must match it float for float.
    gs::robustBounds(splats, lo, hi, 0.02f);
    ASSERT_TRUE(scene.bounds.valid);
    for (int a = 0; a < 3; ++a) {
        EXPECT_FLOAT_EQ(scene.bounds.lo[a], lo[a]);
        EXPECT_FLOAT_EQ(scene.bounds.hi[a], hi[a]);
    }

    // The same unchanged file again: no read, no new scene.
    engine_->showSplatFile(b);
    ASSERT_TRUE(waitUntil([&] { return !engine_->loadingScene(); }));
    // The count of lines naming b stays at one: the second request read nothing, and the
    // generation did not move.
    EXPECT_EQ(countLog("from " + b), 1);
    EXPECT_EQ(engine_->sceneInfo().generation, scene.generation);

    // Away to the sparse cloud and back: the set-aside copy comes back without a read.
    engine_->showSparse(truthPoints(scene_->truth), 4.0f);
    // Switching back to b restores its splats and bounds, and the log count of reads of b is still
    // one.
    engine_->showSplatFile(b);
    ASSERT_TRUE(waitUntil([&] { return !engine_->loadingScene(); }));
    scene = engine_->sceneInfo();
    EXPECT_EQ(scene.kind, SceneKind::SplatFile);
    EXPECT_EQ(scene.count, 50u);
    EXPECT_TRUE(scene.bounds.valid);
    EXPECT_FLOAT_EQ(scene.bounds.hi[0], hi[0]);
    EXPECT_EQ(countLog("from " + b), 1);

    // A bad file is an error in the log; the scene stays.
    const std::string bad = out("bad.ply");
    writeTextFile(bad, "not a ply\n");
    engine_->showSplatFile(bad);
    ASSERT_TRUE(waitUntil([&] { return !engine_->loadingScene(); }));
    // At least one error names the bad path; more than one line may mention it.
    EXPECT_GE(countLog(bad, LogStore::kError), 1) << logText();
    // The label is still b, so the failed file did not replace the scene.
    EXPECT_EQ(engine_->sceneInfo().label, b);
}

TEST_F(EngineTest, CheckpointsAndPointCloudsAreShown) {
    gs::Splats splats = scene_->truth;
    gs::AdamMoments moments;
    moments.resize(splats.count);
    gs::CheckpointHeader header;
    header.step = 5;
    header.iterations = 10;
    const std::string checkpoint = out("run.CHECKPOINT.TESK");
    gs::writeCheckpoint(checkpoint, header, splats, moments);
    engine_->setCamera(camera(32, 24));
    // A checkpoint goes through the same call as a splat file and is loaded with all its splats,
    // even with an upper-case extension.
    engine_->showSplatFile(checkpoint);
    ASSERT_TRUE(waitUntil([&] { return !engine_->loadingScene(); }));
    EXPECT_EQ(countLog("Loaded " + std::to_string(splats.count) + " splats from " + checkpoint), 1)
        << logText();

    // A plain point cloud: positions and colours only.
    std::string ply =
        "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
        "property float z\nproperty uchar red\nproperty uchar green\nproperty uchar blue\n"
        "end_header\n0 0 0 255 0 0\n0.5 0 0 0 255 0\n0 0.5 0 0 0 255\n";
    const std::string cloud = out("cloud.ply");
    writeTextFile(cloud, ply);
    engine_->showSplatFile(cloud);
    ASSERT_TRUE(waitUntil([&] { return !engine_->loadingScene(); }));
    EXPECT_EQ(countLog("Loaded 3 splats from " + cloud), 1) << logText();
    EXPECT_EQ(engine_->sceneInfo().count, 3u);
    ViewportFrame frame;
    // The camera set before the checkpoint load still applies, so pictures of the point cloud come
    // out 32 wide.
    ASSERT_TRUE(waitUntil([&] { return engine_->latestFrame(frame, 0) && frame.width == 32; }));
}
