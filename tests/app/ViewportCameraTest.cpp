/*
 * Tests the orbit camera and scene framing by projecting world points through the gs::Camera it
 * produces and checking where the pixels land. ringOfCameras and the parallel-camera test build
 * small COLMAP models whose poses are known, feed them to camerasFromModel, and compare the
 * markers, scene centre, extent and kept points with those poses. fitOrbitToCameras and
 * fitOrbitToBounds are checked for several pane shapes by asserting that every frustum corner,
 * point or box corner projects inside the image. The last test checks which scene file
 * chooseProjectScene picks for each preference.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "app/Viewport.h"
#include "app/ViewportScene.h"

namespace tesk {
namespace {

// Pixel position of a world point in a camera; false behind it.
bool project(const gs::Camera& cam, const Vec3& x, float& u, float& v) {
    // R is row-major world-to-camera, so the camera-space point is R·x + t.
    float c[3];
    for (int r = 0; r < 3; ++r)
        c[r] = cam.R[r * 3] * x[0] + cam.R[r * 3 + 1] * x[1] + cam.R[r * 3 + 2] * x[2] + cam.t[r];
    // A point at or behind the image plane has no pixel, and callers assert on this.
    if (c[2] <= 0) return false;
    // Pinhole projection: 640×480 with the target straight ahead gives (cx, cy), which the next
    // test expects to be (320, 240).
    u = cam.fx * c[0] / c[2] + cam.cx;
    v = cam.fy * c[1] / c[2] + cam.cy;
    return true;
}

TEST(OrbitCamera, LimitsAndTargetInTheMiddle) {
    OrbitCamera orbit;
    // However large the drag, pitch stops at +1.55 or -1.55 radians.
    orbit.orbit(0, 1e6f);
    EXPECT_FLOAT_EQ(orbit.pitch, 1.55f);
    orbit.orbit(0, -1e7f);
    EXPECT_FLOAT_EQ(orbit.pitch, -1.55f);
    // Zoom clamps distance to the range 0.001 to 1e6 in either direction.
    orbit.zoom(1000);
    EXPECT_FLOAT_EQ(orbit.distance, 0.001f);
    orbit.zoom(-1000);
    EXPECT_FLOAT_EQ(orbit.distance, 1e6f);

    OrbitCamera view;
    view.target = {1, 2, 3};
    const gs::Camera cam = view.camera(640, 480);
    float u = 0, v = 0;
    ASSERT_TRUE(project(cam, view.target, u, v));
    EXPECT_NEAR(u, 320, 1e-3);
    EXPECT_NEAR(v, 240, 1e-3);
    // World "up" (negative y) appears above the target in the picture.
    ASSERT_TRUE(project(cam, {1, 1.5f, 3}, u, v));
    EXPECT_LT(v, 240);
}

TEST(OrbitCamera, PanMovesTheSceneWithTheMouseAndLookAtFacesTheDirection) {
    OrbitCamera orbit;
    // The eye sits 5 back from the target, against the direction (0, 0, 1), which is why its z is
    // expected to be -5.
    orbit.lookAt({0, 0, 0}, 5, {0, -1, 0}, {0, 0, 1});
    const Vec3 eye = orbit.eyePosition();
    EXPECT_NEAR(eye[0], 0, 1e-5);
    EXPECT_NEAR(eye[2], -5, 1e-5);
    const gs::Camera before = orbit.camera(400, 400);
    float u0, v0, u1, v1;
    ASSERT_TRUE(project(before, {0, 0, 0}, u0, v0));
    // A 10-pixel horizontal drag in a 400-pixel pane must move the projected origin 10 pixels
    // right and leave its row unchanged.
    orbit.pan(10, 0, 400);
    const gs::Camera after = orbit.camera(400, 400);
    ASSERT_TRUE(project(after, {0, 0, 0}, u1, v1));
    EXPECT_NEAR(u1 - u0, 10, 0.05);
    EXPECT_NEAR(v1, v0, 0.05);
}

ViewportCameras ringOfCameras(int n, float radius) {
    gs::colmap::Model model;
    // Width 800 with parameters {500, 500, 400, 300}; the ring test expects hfov = 2·atan(400 /
    // 500) ≈ 1.35 rad from these.
    model.cameras[1] = gs::colmap::Camera{1, 1, 800, 600, {500, 500, 400, 300}};
    for (int i = 0; i < n; ++i) {
        // A camera on a ring around (0, 0, 10) looking at it: build R from the viewing direction.
        const float a = float(i) * 6.2831853f / float(n);
        const Vec3 centre{radius * std::cos(a), 0, 10 + radius * std::sin(a)};
        Vec3 f{-std::cos(a), 0, -std::sin(a)};
        const Vec3 down{0, 1, 0};
        // right = down × f, so the rows right, down and f form a world-to-camera rotation whose
        // third row is the viewing direction.
        const Vec3 right{down[1] * f[2] - down[2] * f[1], down[2] * f[0] - down[0] * f[2],
                         down[0] * f[1] - down[1] * f[0]};
        const double R[9] = {right[0], right[1], right[2], down[0], down[1], down[2], f[0], f[1], f[2]};
        // Quaternion from the rotation matrix (trace is large enough for these poses or use the general
        // form).
        gs::colmap::Image image;
        image.id = uint32_t(i + 1);
        image.cameraId = 1;
        // Matrix-to-quaternion conversion; each branch divides by the s built from the largest of
        // the trace and the diagonal terms. For i = 0, R = [0 0 1; 0 1 0; -1 0 0], the trace is 1,
        // s = 2√2, and the result is w = y ≈ 0.707 with x = z = 0.
        const double tr = R[0] + R[4] + R[8];
        double w, x, y, z;
        if (tr > 0) {
            const double s = std::sqrt(tr + 1.0) * 2;
            w = 0.25 * s;
            x = (R[7] - R[5]) / s;
            y = (R[2] - R[6]) / s;
            z = (R[3] - R[1]) / s;
        } else if (R[0] > R[4] && R[0] > R[8]) {
            const double s = std::sqrt(1.0 + R[0] - R[4] - R[8]) * 2;
            w = (R[7] - R[5]) / s;
            x = 0.25 * s;
            y = (R[1] + R[3]) / s;
            z = (R[2] + R[6]) / s;
        } else if (R[4] > R[8]) {
            const double s = std::sqrt(1.0 + R[4] - R[0] - R[8]) * 2;
            w = (R[2] - R[6]) / s;
            x = (R[1] + R[3]) / s;
            y = 0.25 * s;
            z = (R[5] + R[7]) / s;
        } else {
            const double s = std::sqrt(1.0 + R[8] - R[0] - R[4]) * 2;
            w = (R[3] - R[1]) / s;
            x = (R[2] + R[6]) / s;
            y = (R[5] + R[7]) / s;
            z = 0.25 * s;
        }
        // qvec is stored as (w, x, y, z).
        image.qvec[0] = w;
        image.qvec[1] = x;
        image.qvec[2] = y;
        image.qvec[3] = z;
        // t = −R·centre, so that R·centre + t = 0 and the centre maps to the camera origin.
        for (int r = 0; r < 3; ++r)
            image.tvec[r] = -(R[r * 3] * centre[0] + R[r * 3 + 1] * centre[1] + R[r * 3 + 2] * centre[2]);
        model.images.push_back(image);
    }
    // An image whose camera is missing gives no marker.
    gs::colmap::Image orphan;
    // Camera 7 is not in model.cameras, so the ring test expects 12 markers, not 13.
    orphan.cameraId = 7;
    model.images.push_back(orphan);
    // A cloud of points around the centre the cameras look at, and one stray point far out.
    for (int i = 0; i < 200; ++i) {
        // 200 points with x in [-1.5, 1.5], y in [-1, 1] and z in [8.8, 11.2], around (0, 0, 10).
        const float t = float(i) / 200.0f;
        model.points.xyz.insert(model.points.xyz.end(), {-1.5f + 3 * t, -1 + 2 * std::fabs(std::sin(9 * t)),
                                                         10 - 1.2f + 2.4f * std::fabs(std::cos(7 * t))});
    }
    // A far outlier that framing must ignore.
    model.points.xyz.insert(model.points.xyz.end(), {400, -300, 900});
    return camerasFromModel(model);
}

TEST(ViewportScene, RingOfCamerasFindsTheCentreTheyLookAt) {
    const ViewportCameras cameras = ringOfCameras(12, 4.0f);
    // The radius of 4 is expected as the scene extent, and the up hint −y matches each camera's
    // "down" row of (0, 1, 0).
    ASSERT_EQ(cameras.markers.size(), 12u);
    EXPECT_NEAR(cameras.sceneCentre[0], 0, 1e-3);
    EXPECT_NEAR(cameras.sceneCentre[1], 0, 1e-3);
    EXPECT_NEAR(cameras.sceneCentre[2], 10, 1e-3);
    EXPECT_NEAR(cameras.sceneExtent, 4, 1e-3);
    EXPECT_NEAR(cameras.upHint[1], -1, 1e-5);
    EXPECT_NEAR(cameras.markers[0].hfov, 2 * std::atan(400.0 / 500.0), 1e-5);
    EXPECT_NEAR(cameras.markers[0].aspect, 800.0f / 600.0f, 1e-5);
    // Marker 3 has a = π/2, so its centre is (0, 0, 14).
    const Vec3 c = cameras.markers[3].centre;
    EXPECT_NEAR(c[0], 4 * std::cos(3 * 6.2831853f / 12), 1e-4);
    EXPECT_NEAR(c[2], 10 + 4 * std::sin(3 * 6.2831853f / 12), 1e-4);

    // The points kept for framing leave the stray one out.
    EXPECT_GT(cameras.points.size(), 150u);
    // The cloud's own z reaches at most 11.2, so any z under 12 excludes the stray point at z =
    // 900.
    for (const Vec3& p : cameras.points) EXPECT_LT(p[2], 12.0f);
}

// Framing looks where the first camera looked, from behind it, and far enough back that every camera with
// its frustum and the points are in the picture, whatever the pane's shape.
TEST(ViewportScene, FramingShowsEveryCameraAndThePoints) {
    const ViewportCameras cameras = ringOfCameras(12, 4.0f);
    const float size = frustumSize(cameras);
    for (const auto& [w, h] : {std::pair{800u, 600u}, {1600u, 700u}, {600u, 900u}}) {
        OrbitCamera orbit;
        // An arbitrary starting rotation, so the fit must set the view direction itself.
        orbit.orbit(200, 50);
        fitOrbitToCameras(orbit, cameras, float(w) / float(h));
        const gs::Camera view = orbit.camera(w, h);
        const CameraMarker& first = cameras.markers.front();
        // A dot product of 1 between the two third rows means the view looks exactly along the
        // first camera's direction.
        EXPECT_NEAR(view.R[6] * first.R[6] + view.R[7] * first.R[7] + view.R[8] * first.R[8], 1.0f, 1e-4);

        std::vector<Vec3> shown;
        for (const CameraMarker& m : cameras.markers) {
            shown.push_back(m.centre);
            // Half-width and half-height of the frustum's far face at depth `size`.
            const float hw = std::tan(m.hfov * 0.5f) * size, hh = hw / m.aspect;
            for (float sx : {-1.0f, 1.0f})
                for (float sy : {-1.0f, 1.0f}) {
                    Vec3 corner;
                    for (int a = 0; a < 3; ++a)
                        corner[a] = m.centre[a] + size * m.R[6 + a] + sx * hw * m.R[a] + sy * hh * m.R[3 + a];
                    shown.push_back(corner);
                }
        }
        shown.insert(shown.end(), cameras.points.begin(), cameras.points.end());
        for (const Vec3& x : shown) {
            float u = 0, v = 0;
            ASSERT_TRUE(project(view, x, u, v)) << w << "x" << h;
            EXPECT_TRUE(u >= 0 && u <= float(w) && v >= 0 && v <= float(h))
                << w << "x" << h << ": " << u << "," << v;
        }
        // Every camera is far enough in front of the eye for its frustum to be drawn.
        const Vec3 eye = orbit.eyePosition();
        for (const CameraMarker& m : cameras.markers) {
            float depth = 0;
            // Depth of the marker centre along the view's forward axis.
            for (int a = 0; a < 3; ++a) depth += (m.centre[a] - eye[a]) * view.R[6 + a];
            EXPECT_GE(depth, 2 * size);
        }
    }
}

TEST(ViewportScene, ParallelCamerasFallBackToTheMeanViewDirection) {
    gs::colmap::Model model;
    model.cameras[1] = gs::colmap::Camera{1, 0, 100, 100, {50, 50, 50}};
    for (int i = 0; i < 3; ++i) {
        gs::colmap::Image image;
        image.cameraId = 1;
        image.tvec[0] = -float(i);  // centres along x, all looking along +z
        model.images.push_back(image);
    }
    const ViewportCameras cameras = camerasFromModel(model);
    ASSERT_EQ(cameras.markers.size(), 3u);
    // Mean centre (1, 0, 0) moved forward by max(1, spread) = 1 along +z.
    EXPECT_NEAR(cameras.sceneCentre[0], 1, 1e-5);
    EXPECT_NEAR(cameras.sceneCentre[2], 1, 1e-5);
    EXPECT_TRUE(camerasFromModel(gs::colmap::Model()).markers.empty());
}

// A scene without cameras, far from the origin: framed, every corner of its box is in the picture at the
// usual pane shapes, and an invalid box changes nothing.
TEST(OrbitCamera, FitToBoundsShowsTheWholeBox) {
    // A valid box centred at (20, 5.25, −30): the midpoint of lo and hi on each axis is what the
    // target is expected to be.
    SceneBounds bounds;
    bounds.valid = true;
    const float lo[3] = {19, 4, -31}, hi[3] = {21, 6.5f, -29};
    std::copy(lo, lo + 3, bounds.lo);
    std::copy(hi, hi + 3, bounds.hi);
    OrbitCamera orbit;
    orbit.orbit(120, -40);
    fitOrbitToBounds(orbit, bounds);
    EXPECT_FLOAT_EQ(orbit.target[0], 20);
    EXPECT_FLOAT_EQ(orbit.target[1], 5.25f);
    EXPECT_FLOAT_EQ(orbit.target[2], -30);
    for (const auto& [w, h] : {std::pair{1600u, 900u}, {800u, 800u}, {600u, 800u}}) {
        const gs::Camera cam = orbit.camera(w, h);
        for (int corner = 0; corner < 8; ++corner) {
            // Bits 0, 1 and 2 of the corner index choose hi or lo for x, y and z, giving all 8
            // corners.
            const Vec3 x{corner & 1 ? hi[0] : lo[0], corner & 2 ? hi[1] : lo[1], corner & 4 ? hi[2] : lo[2]};
            float u = 0, v = 0;
            ASSERT_TRUE(project(cam, x, u, v)) << w << "x" << h << " corner " << corner;
            EXPECT_TRUE(u >= 0 && u <= float(w) && v >= 0 && v <= float(h))
                << w << "x" << h << " " << u << "," << v;
        }
    }
    const OrbitCamera before = orbit;
    // A default SceneBounds is not valid, so fitting to it must leave target and distance
    // untouched.
    fitOrbitToBounds(orbit, SceneBounds());
    EXPECT_EQ(orbit.target, before.target);
    EXPECT_EQ(orbit.distance, before.distance);
}

TEST(ViewportScene, ChosenOutputFileStaysBeforeTheSceneFile) {
    const std::string ply = "/p/output/scene.ply", tesk = "/p/output/checkpoint.tesk", model = "/p/sparse/0";
    struct Case {
        SceneChoice preference;
        std::string chosen;
        bool chosenExists;
        bool plyExists;
        std::string modelDir;
        std::string key;
    };
    // Automatic and Splat take the chosen file while it exists, then the scene .ply, then the
    // sparse model. Sparse takes the model and falls back to the chosen file only when there is no
    // model folder; with nothing found the key is "none".
    const Case cases[] = {
        {SceneChoice::Automatic, tesk, true, true, model, "ply:" + tesk},
        {SceneChoice::Splat, tesk, true, true, model, "ply:" + tesk},
        {SceneChoice::Automatic, tesk, false, true, model, "ply:" + ply},  // deleted since: the scene
        {SceneChoice::Automatic, "", false, true, model, "ply:" + ply},
        {SceneChoice::Automatic, "", false, false, model, "sparse:" + model + ":7"},
        {SceneChoice::Sparse, tesk, true, true, model, "sparse:" + model + ":7"},
        {SceneChoice::Sparse, tesk, true, true, "", "ply:" + tesk},
        {SceneChoice::Automatic, "", false, false, "", "none"},
    };
    for (const Case& c : cases) {
        // The final 7 reappears in the "sparse:" keys after the model folder.
        const ProjectScene scene =
            chooseProjectScene(c.preference, c.chosen, c.chosenExists, ply, c.plyExists, c.modelDir, 7);
        EXPECT_EQ(scene.key, c.key) << int(c.preference) << " " << c.chosen << " " << c.plyExists;
    }
}

}  // namespace
}  // namespace tesk
