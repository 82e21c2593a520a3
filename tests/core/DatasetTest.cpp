/*
 * Tests the dataset loader end to end against small COLMAP binary models written to temporary
 * folders. writeDataset writes PNG pictures plus a sparse/0 model, and loadDataset reads them
 * back; the tests check the train and held-out split, warnings, error messages, cancellation and
 * the scene measures. loadTrainingView, TrainingView::atScale and Camera are also tested on their
 * own for how pictures and intrinsics are resized and how poses are stored. Error and warning
 * strings are compared literally, so rewording a loader message means changing the matching test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <set>

#include "core/Dataset.h"
#include "tests/core/ColmapFixture.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using namespace tesk;
using namespace tesk::gs;
using tesk::test::TempDir;

namespace {

// Pixel i gets seed + 7i, wrapping in uint8 (seed 0 gives 0, 7, 14, ...), so pictures are not flat
// and pictures with different seeds differ.
RgbImage picture(int w, int h, uint8_t seed) {
    RgbImage image;
    image.width = w;
    image.height = h;
    image.pixels.resize(static_cast<size_t>(w) * h * 3);
    for (size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<uint8_t>(seed + i * 7);
    return image;
}

// A dataset folder: images/imNN.png and sparse/0 with one PINHOLE camera; camera i sits at x = i.
test::FixtureModel writeDataset(const fs::path& root, int n, int w = 16, int h = 12) {
    test::FixtureModel m;
    colmap::Camera camera;
    camera.id = 1;
    camera.model = 1;
    camera.width = static_cast<uint64_t>(w);
    camera.height = static_cast<uint64_t>(h);
    // fx 20 and fy 21 differ so that swapping them would show; the principal point is the image
    // centre.
    camera.params = {20.0, 21.0, w / 2.0, h / 2.0};
    m.cameras = {camera};
    fs::create_directories(root / "images");
    // Images go into the model in descending order (im09 first when n is 10). The split tests
    // still expect im00 and im08 held out and im01 first in training, so they only pass if the
    // loader orders views rather than keeping the model order.
    for (int i = n - 1; i >= 0; --i) {
        colmap::Image image;
        image.id = static_cast<uint32_t>(i + 1);
        image.cameraId = 1;
        char name[32];
        std::snprintf(name, sizeof(name), "im%02d.png", i);
        image.name = name;
        image.tvec[0] = -static_cast<double>(i);  // identity rotation: centre = -t
        m.images.push_back(image);
        EXPECT_TRUE(writePng((root / "images" / name).string(), picture(w, h, static_cast<uint8_t>(i))));
    }
    // Two points as flat xyz and rgb triples; SplitEveryEighthView expects points.size() to be 2.
    m.points.xyz = {0, 0, 0, 1, 1, 1};
    m.points.rgb = {1, 2, 3, 4, 5, 6};
    test::writeBinaryModel(root / "sparse" / "0", m);
    return m;
}

// Names in view order, so a whole split can be compared in one EXPECT_EQ.
std::vector<std::string> names(const std::vector<std::unique_ptr<TrainingView>>& views) {
    std::vector<std::string> out;
    for (const auto& v : views) out.push_back(v->name);
    return out;
}

}  // namespace

// An empty folder has no sparse/0, so loading must throw, and the message names the files it
// looked for.
TEST(Dataset, MissingModel) {
    TempDir dir;
    try {
        loadDataset(dir.path(), {}, {}, nullptr);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "No COLMAP model found in " + dir.path().string() +
                                             " (expected sparse/0/cameras.bin and images.bin).");
    }
}

// With 10 views and testEvery 8, indices 0 and 8 are held out, which leaves 8 training views
// starting at im01.
TEST(Dataset, SplitEveryEighthView) {
    TempDir dir;
    writeDataset(dir.path(), 10);
    std::mutex mutex;
    std::set<int> seen;
    int total = 0;
    // The lock keeps seen and total consistent if the loader reports progress from more than one
    // thread.
    const auto progress = [&](int done, int all) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.insert(done);
        total = all;
    };
    DatasetOptions options;
    options.evalMode = true;
    options.testEvery = 8;
    auto ds = loadDataset(dir.path(), options, progress, nullptr);
    EXPECT_EQ(names(ds->heldOutViews), (std::vector<std::string>{"im00.png", "im08.png"}));
    EXPECT_EQ(ds->trainViews.size(), 8u);
    EXPECT_EQ(ds->trainViews.front()->name, "im01.png");
    EXPECT_EQ(total, 10);
    // There must be one report per image: ten distinct done values, the last equal to 10.
    EXPECT_EQ(seen.size(), 10u);
    EXPECT_EQ(*seen.rbegin(), 10);
    EXPECT_EQ(ds->points.size(), 2u);
    EXPECT_EQ(ds->imagesFolder, (dir / "images").string());
    EXPECT_EQ(ds->modelFolder, (dir / "sparse" / "0").string());
    EXPECT_TRUE(ds->warnings.empty());
    EXPECT_EQ(ds->maxWidth, 16);
    EXPECT_EQ(ds->maxHeight, 12);

    // Training cameras at x = 1..7 and 9: centre and radius over them only.
    EXPECT_NEAR(ds->centre[0], (1 + 2 + 3 + 4 + 5 + 6 + 7 + 9) / 8.0f, 1e-5);
    // Radius is the distance from the centre to the farthest training camera. The centre is 37 / 8
    // = 4.625 and the farthest camera is at x = 9, so the radius is 4.375.
    EXPECT_NEAR(ds->radius, 9 - ds->centre[0], 1e-5);
    EXPECT_FLOAT_EQ(ds->up[1], -1.0f);  // identity cameras: negated down axis

    // testEvery 0 holds nothing out, and with evalMode off all 10 views train whatever testEvery
    // is.
    options.testEvery = 0;
    EXPECT_TRUE(loadDataset(dir.path(), options, {}, nullptr)->heldOutViews.empty());
    options.testEvery = 8;
    options.evalMode = false;
    EXPECT_EQ(loadDataset(dir.path(), options, {}, nullptr)->trainViews.size(), 10u);
}

// Removing im03 gives a warning, not an error. The split still uses model indices, so im00 and
// im08 stay held out and training drops from 8 views to 7.
TEST(Dataset, UnreadablePicturesAreWarnings) {
    TempDir dir;
    writeDataset(dir.path(), 10);
    fs::remove(dir / "images" / "im03.png");
    DatasetOptions options;
    auto ds = loadDataset(dir.path(), options, {}, nullptr);
    ASSERT_EQ(ds->warnings.size(), 1u);
    EXPECT_EQ(ds->warnings[0], "1 image(s) could not be read and were skipped (im03.png).");
    EXPECT_EQ(names(ds->heldOutViews), (std::vector<std::string>{"im00.png", "im08.png"}));
    EXPECT_EQ(ds->trainViews.size(), 7u);

    // A second unreadable file (garbage bytes) raises the count to 2. The message names only the
    // first file and adds "...".
    tesk::test::writeTextFile(dir / "images" / "im05.png", "garbage");
    ds = loadDataset(dir.path(), options, {}, nullptr);
    EXPECT_EQ(ds->warnings[0], "2 image(s) could not be read and were skipped (im03.png, ...).");
}

// Under default options the only view, im00, is held out, so nothing is left to train. The loader
// reports this with the same message it uses when no picture can be read.
TEST(Dataset, SingleHeldOutImageLeavesNothingToTrain) {
    TempDir dir;
    writeDataset(dir.path(), 1);
    try {
        loadDataset(dir.path(), {}, {}, nullptr);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "None of the dataset's images could be read from " + (dir / "images").string());
    }
}

// A view whose cameraId matches no camera is dropped without a warning, so 2 of the 3 views
// remain.
TEST(Dataset, CameraModelRules) {
    TempDir dir;
    auto m = writeDataset(dir.path(), 3);
    // An image whose camera is missing is left out silently.
    m.images[0].cameraId = 7;
    test::writeBinaryModel(dir / "sparse" / "0", m);
    DatasetOptions options;
    options.evalMode = false;
    EXPECT_EQ(loadDataset(dir.path(), options, {}, nullptr)->trainViews.size(), 2u);

    // A fisheye camera cannot be trained.
    m.cameras[0].model = 5;
    m.cameras[0].params = {20, 21, 8, 6, 0, 0, 0, 0};
    test::writeBinaryModel(dir / "sparse" / "0", m);
    try {
        loadDataset(dir.path(), options, {}, nullptr);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(
            std::string(e.what()),
            "Camera model OPENCV_FISHEYE cannot be trained directly. Run COLMAP's image_undistorter first "
            "(the Camera Solve stage does this).");
    }
    // With no images the loader throws a different message. The inner try checks the text and
    // rethrows so that EXPECT_THROW still sees the exception.
    m.images.clear();
    test::writeBinaryModel(dir / "sparse" / "0", m);
    EXPECT_THROW(
        {
            try {
                loadDataset(dir.path(), options, {}, nullptr);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "The COLMAP model has no registered images.");
                throw;
            }
        },
        std::runtime_error);
}

// The cancel flag is already set before the call, so the load must stop with "Cancelled".
TEST(Dataset, CancelledBeforeLoading) {
    TempDir dir;
    writeDataset(dir.path(), 4);
    std::atomic<bool> cancel{true};
    try {
        loadDataset(dir.path(), {}, {}, &cancel);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cancelled");
    }
}

// The calibration is for 800 x 600 but the picture is 400 x 300. Intrinsics scale by 0.5: fx 1000
// to 500, fy 1100 to 550, cx 400 to 200, cy 300 to 150.
TEST(Dataset, TrainingViewScalesAndPose) {
    TempDir dir;
    ASSERT_TRUE(writePng((dir / "a.png").string(), picture(400, 300, 1)));
    ASSERT_TRUE(writePng((dir / "small.png").string(), picture(120, 90, 1)));
    colmap::Camera camera;
    camera.id = 1;
    camera.model = 1;
    camera.width = 800;  // the calibration refers to twice the picture size
    camera.height = 600;
    camera.params = {1000, 1100, 400, 300};
    colmap::Image image;
    image.name = "a.png";
    const double s = std::sqrt(0.5);
    image.qvec[0] = 2 * s;  // not normalised: 90 degrees about z after normalising
    image.qvec[3] = 2 * s;
    image.tvec[0] = 1;
    image.tvec[1] = 2;
    image.tvec[2] = 3;

    DatasetOptions options;
    auto view = loadTrainingView(image, camera, dir.path(), options);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->camera.width, 400u);
    EXPECT_FLOAT_EQ(view->camera.fx, 500);
    EXPECT_FLOAT_EQ(view->camera.fy, 550);
    EXPECT_FLOAT_EQ(view->camera.cx, 200);
    EXPECT_FLOAT_EQ(view->camera.cy, 150);
    // A row-major rotation of 90 degrees about z. It only matches if the loader normalises qvec
    // (2s, 0, 0, 2s) to (s, 0, 0, s).
    const float expectedR[9] = {0, -1, 0, 1, 0, 0, 0, 0, 1};
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(view->camera.R[i], expectedR[i], 1e-6) << i;
    // The translation is stored as given, unlike Camera's constructor, which takes a centre.
    EXPECT_FLOAT_EQ(view->camera.t[2], 3);

    // A training resolution of 160 sets the longer side. 160 / 400 = 0.4 gives 160 x 120 and fx
    // 200.
    options.trainingResolution = 160;
    view = loadTrainingView(image, camera, dir.path(), options);
    EXPECT_EQ(view->camera.width, 160u);
    EXPECT_EQ(view->camera.height, 120u);
    EXPECT_EQ(view->image.width, 160);
    EXPECT_FLOAT_EQ(view->camera.fx, 500 * 0.4f);
    EXPECT_FLOAT_EQ(view->camera.cy, 150 * 0.4f);

    image.name = "small.png";
    camera.width = 120;
    camera.height = 90;
    // A 120-wide picture is below 160 and keeps its size.
    view = loadTrainingView(image, camera, dir.path(), options);
    EXPECT_EQ(view->camera.width, 120u);  // never enlarged
    image.name = "missing.png";
    // A missing picture gives nullptr rather than an exception, which loadDataset turns into a
    // warning.
    EXPECT_EQ(loadTrainingView(image, camera, dir.path(), options), nullptr);

    // Distortion is removed from the picture, size unchanged.
    image.name = "small.png";
    colmap::Camera opencv = camera;
    // Model 4 with k1 = 0.3. The picture is undistorted in place: same width, different pixels.
    opencv.model = 4;
    opencv.params = {100, 100, 60, 45, 0.3, 0, 0, 0};
    auto undistorted = loadTrainingView(image, opencv, dir.path(), options);
    ASSERT_TRUE(undistorted);
    EXPECT_EQ(undistorted->image.width, 120);
    EXPECT_NE(undistorted->image.pixels, view->image.pixels);
}

TEST(Dataset, MixedOrientationsAndTheNativePixelLimit) {
    // Landscape 40 x 30 and portrait 29 x 41 pictures in one model, alternating; im00 is held out.
    TempDir dir;
    test::FixtureModel m;
    colmap::Camera landscape;
    landscape.id = 1;
    landscape.model = 1;
    landscape.width = 40;
    landscape.height = 30;
    landscape.params = {36.0, 36.0, 20.0, 15.0};
    colmap::Camera portrait = landscape;
    portrait.id = 2;
    portrait.width = 29;
    portrait.height = 41;
    portrait.params = {26.0, 26.0, 14.5, 20.5};
    m.cameras = {landscape, portrait};
    fs::create_directories(dir / "images");
    for (int i = 0; i < 4; ++i) {
        const colmap::Camera& camera = i % 2 == 0 ? landscape : portrait;
        colmap::Image image;
        image.id = static_cast<uint32_t>(i + 1);
        image.cameraId = camera.id;
        image.name = "im0" + std::to_string(i) + ".png";
        image.tvec[0] = -static_cast<double>(i);
        m.images.push_back(image);
        ASSERT_TRUE(writePng((dir / "images" / image.name).string(),
                             picture(static_cast<int>(camera.width), static_cast<int>(camera.height), 3)));
    }
    test::writeBinaryModel(dir / "sparse" / "0", m);
    DatasetOptions options;
    // With testEvery 4 only im00 (landscape) is held out, so trainViews[0] is im01 (portrait).
    options.testEvery = 4;
    const auto sizeOf = [](const TrainingView& v) {
        return std::to_string(v.camera.width) + "x" + std::to_string(v.camera.height) + " from " +
               std::to_string(v.unshrunkWidth) + "x" + std::to_string(v.unshrunkHeight) + ", picture " +
               std::to_string(v.image.width) + "x" + std::to_string(v.image.height);
    };

    // Native size, no limit: the bounding box is 40 x 41, the largest view 40 x 30.
    auto ds = loadDataset(dir.path(), options, {}, nullptr);
    EXPECT_EQ(sizeOf(*ds->heldOutViews[0]), "40x30 from 40x30, picture 40x30");
    EXPECT_EQ(sizeOf(*ds->trainViews[0]), "29x41 from 29x41, picture 29x41");
    EXPECT_EQ(ds->maxWidth, 40);
    EXPECT_EQ(ds->maxHeight, 41);
    // maxWidth and maxHeight are per-axis maxima over all views (40 x 41). largest* is the view
    // with the most pixels: 40 x 30 = 1200 beats 29 x 41 = 1189.
    EXPECT_EQ(ds->largestWidth, 40);
    EXPECT_EQ(ds->largestHeight, 30);

    // Native size under a 600-pixel limit: each view shrinks to the largest size of its own aspect ratio
    // within it, and its intrinsics follow.
    options.pixelLimit = 600;
    ds = loadDataset(dir.path(), options, {}, nullptr);
    const TrainingView& wide = *ds->heldOutViews[0];
    const TrainingView& tall = *ds->trainViews[0];
    // The unshrunk size stays native (40 x 30) while the camera and picture shrink to 28 x 21 =
    // 588 pixels, within 600.
    EXPECT_EQ(sizeOf(wide), "28x21 from 40x30, picture 28x21");
    EXPECT_EQ(sizeOf(tall), "20x29 from 29x41, picture 20x29");
    EXPECT_FLOAT_EQ(wide.camera.fx, 36.0f * 28 / 40);
    EXPECT_FLOAT_EQ(wide.camera.cy, 15.0f * 21 / 30);
    EXPECT_FLOAT_EQ(tall.camera.fy, 26.0f * 29 / 41);
    EXPECT_FLOAT_EQ(tall.camera.cx, 14.5f * 20 / 29);
    // The bounds are recomputed from the shrunk views: widths 28 and 20, heights 21 and 29.
    EXPECT_EQ(ds->maxWidth, 28);
    EXPECT_EQ(ds->maxHeight, 29);
    EXPECT_EQ(ds->largestWidth, 28);
    EXPECT_EQ(ds->largestHeight, 21);

    // An explicit training resolution is what the user asked for: the pixel limit leaves it alone.
    options.trainingResolution = 35;
    ds = loadDataset(dir.path(), options, {}, nullptr);
    // The resolution applies to the longer side. Landscape 40 x 30 becomes 35 x 26 and portrait 29
    // x 41 becomes 25 x 35, and here the unshrunk size is the resized one, not the native one.
    EXPECT_EQ(sizeOf(*ds->heldOutViews[0]), "35x26 from 35x26, picture 35x26");
    EXPECT_EQ(sizeOf(*ds->trainViews[0]), "25x35 from 25x35, picture 25x35");
}

TEST(Dataset, AtScaleCachesCopies) {
    TrainingView view;
    view.camera.width = 160;
    view.camera.height = 120;
    view.camera.fx = 100;
    view.camera.fy = 80;
    view.camera.cx = 80;
    view.camera.cy = 60;
    view.image = picture(160, 120, 3);
    // Scale 0 returns the view's own picture, not a copy.
    const ViewLevel same = view.atScale(0);
    EXPECT_EQ(same.image, &view.image);
    // Scale 2 divides by 4: 160 x 120 becomes 40 x 30, fx 100 becomes 25 and cy 60 becomes 15.
    const ViewLevel level2 = view.atScale(2);
    EXPECT_EQ(level2.camera.width, 40u);
    EXPECT_EQ(level2.camera.height, 30u);
    EXPECT_EQ(level2.image->width, 40);
    EXPECT_FLOAT_EQ(level2.camera.fx, 25);
    EXPECT_FLOAT_EQ(level2.camera.cy, 15);
    // A second call returns the same cached picture pointer, so levels are built once per view.
    EXPECT_EQ(view.atScale(2).image, level2.image);

    TrainingView tiny;
    tiny.camera.width = 3;
    tiny.camera.height = 2;
    tiny.image = picture(3, 2, 0);
    // Sizes are clamped to at least 1. 3 x 2 at scale 2 gives 1 x 1, and scale 40 still gives
    // width 1.
    EXPECT_EQ(tiny.atScale(2).camera.width, 1u);
    EXPECT_EQ(tiny.atScale(2).image->height, 1);
    EXPECT_EQ(tiny.atScale(40).camera.width, 1u);
}

TEST(Dataset, CameraConstruction) {
    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const float centre[3] = {1, 2, 3};
    // The constructor takes a world-from-camera rotation and a camera centre, and stores t = -R c.
    // With the identity, t is minus the centre.
    const Camera camera(identity, centre, 64, 48, 50, 51, 32, 24);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(camera.R[i], identity[i]);
    EXPECT_EQ(camera.t[0], -1);
    EXPECT_EQ(camera.t[1], -2);
    EXPECT_EQ(camera.t[2], -3);
    float back[3];
    camera.centre(back);
    EXPECT_FLOAT_EQ(back[2], 3);

    // Columns are the camera axes in the world: R is the transpose.
    const float turned[9] = {0, 1, 0, -1, 0, 0, 0, 0, 1};
    const Camera rotated(turned, centre, 64, 48, 50, 51, 32, 24);
    EXPECT_EQ(rotated.R[1], -1);
    EXPECT_EQ(rotated.R[3], 1);
    rotated.centre(back);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(back[i], centre[i], 1e-6);

    // scaled takes a new width and height and scales each axis on its own. 64 to 32 halves fx and
    // cx, 48 to 12 quarters fy, and the pose is kept.
    const Camera half = camera.scaled(32, 12);
    EXPECT_EQ(half.width, 32u);
    EXPECT_FLOAT_EQ(half.fx, 25);
    EXPECT_FLOAT_EQ(half.cx, 16);
    EXPECT_FLOAT_EQ(half.fy, 51 / 4.0f);
    EXPECT_EQ(half.t[2], -3);
}

TEST(Dataset, DegenerateSceneMeasures) {
    TempDir dir;
    auto m = writeDataset(dir.path(), 3);
    // All cameras at one point, up directions cancelling out (one camera upside down).
    for (auto& image : m.images) image.tvec[0] = 0;
    m.images[0].qvec[0] = 0;
    m.images[0].qvec[1] = 1;  // 180 degrees about x
    // images[0] is im02 (turned 180 degrees about x) and pop_back removes im00. That leaves im02
    // and im01, both at x = 0, with opposite up vectors.
    m.images.pop_back();
    test::writeBinaryModel(dir / "sparse" / "0", m);
    DatasetOptions options;
    options.evalMode = false;
    auto ds = loadDataset(dir.path(), options, {}, nullptr);
    ASSERT_EQ(ds->trainViews.size(), 2u);
    // Coincident cameras have zero spread, so the radius falls back to 1.
    EXPECT_EQ(ds->radius, 1.0f);
    // Up vectors that cancel out fall back to (0, -1, 0).
    EXPECT_EQ(ds->up[0], 0.0f);
    EXPECT_EQ(ds->up[1], -1.0f);
    EXPECT_EQ(ds->up[2], 0.0f);
}
