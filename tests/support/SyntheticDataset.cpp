/*
 * Builds a reproducible synthetic COLMAP dataset and helpers to load and compare splats. A seeded
 * generator draws a random splat cloud, which is rendered on the CPU from each camera on a ring
 * around the origin. The renders are saved as PNG views, and cameras.txt, images.txt and
 * points3D.txt are written so that the loaded dataset matches the returned cameras and cloud. The
 * same seed and options always produce the same files.
 */
#include "tests/support/SyntheticDataset.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <stdexcept>

#include "core/Image.h"
#include "selftest/CpuReference.h"
#include "tests/support/TestSupport.h"

namespace tesk::test {

namespace {

using Vec3 = std::array<double, 3>;

// Right-handed cross product; for example (0,1,0) × (0,0,1) = (1,0,0).
Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// The input must be non-zero; ringCamera only passes vectors derived from centres at horizontal
// distance 4 from the axis.
Vec3 normalised(const Vec3& a) {
    const double n = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
    return {a[0] / n, a[1] / n, a[2] / n};
}

// Quaternion (w, x, y, z) of a row-major rotation.
std::array<double, 4> quaternionOf(const float R[9]) {
    const double r00 = R[0], r01 = R[1], r02 = R[2], r10 = R[3], r11 = R[4], r12 = R[5], r20 = R[6],
                 r21 = R[7], r22 = R[8];
    const double trace = r00 + r11 + r22;
    double w, x, y, z;
    if (trace > 0) {
        const double s = std::sqrt(trace + 1.0) * 2;
        w = 0.25 * s;
        x = (r21 - r12) / s;
        y = (r02 - r20) / s;
        z = (r10 - r01) / s;
    } else if (r00 > r11 && r00 > r22) {
        const double s = std::sqrt(1.0 + r00 - r11 - r22) * 2;
        w = (r21 - r12) / s;
        x = 0.25 * s;
        y = (r01 + r10) / s;
        z = (r02 + r20) / s;
    } else if (r11 > r22) {
        const double s = std::sqrt(1.0 + r11 - r00 - r22) * 2;
        w = (r02 - r20) / s;
        x = (r01 + r10) / s;
        y = 0.25 * s;
        z = (r12 + r21) / s;
    } else {
        const double s = std::sqrt(1.0 + r22 - r00 - r11) * 2;
        w = (r10 - r01) / s;
        x = (r02 + r20) / s;
        y = (r12 + r21) / s;
        z = 0.25 * s;
    }
    return {w, x, y, z};
}

// Each draw uses the shared generator in a fixed order, so the stream of random numbers, and with
// it every later draw in writeSyntheticDataset, depends on count.
gs::Splats randomCloud(uint64_t count, std::mt19937& rng) {
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    gs::Splats s;
    s.resize(count);
    s.shDegree = 0;
    for (uint64_t i = 0; i < count; ++i) {
        // Uniform in a ball of radius 1.
        float p[3];
        // Rejection sampling: points from the cube [-1,1]³ are redrawn until they fall inside the
        // unit ball, which accepts about π/6 of the draws.
        do {
            for (float& c : p) c = 2.0f * unit(rng) - 1.0f;
        } while (p[0] * p[0] + p[1] * p[1] + p[2] * p[2] > 1.0f);
        for (int k = 0; k < 3; ++k) s.means[3 * i + k] = p[k];
        // Scales are stored as logarithms of sizes between 0.04 and 0.16.
        for (int k = 0; k < 3; ++k) s.scales[3 * i + k] = std::log(0.04f + 0.12f * unit(rng));
        // w is 1 and x, y, z lie in [-0.3, 0.3), so every rotation is small; the values are not
        // normalised here.
        for (int k = 0; k < 4; ++k) s.quats[4 * i + k] = k == 0 ? 1.0f : 0.6f * unit(rng) - 0.3f;
        s.opacity[i] = 0.5f + 2.5f * unit(rng);
        // The colour 0.1 + 0.8·u lies in [0.1, 0.9]; subtracting 0.5 and dividing by kShC0 stores
        // it as the DC coefficient, which the points3D writer inverts.
        for (int k = 0; k < 3; ++k) s.shDc[3 * i + k] = (0.1f + 0.8f * unit(rng) - 0.5f) / gs::kShC0;
    }
    return s;
}

// Camera k sits at angle 2πk/views on a circle of radius 4 in the x–z plane, with its height
// varying as -1 + 0.6·sin(3·angle), and looks at the origin. For k = 0 the centre is (0, -1, -4)
// and forward is (0, 1, 4) normalised.
gs::Camera ringCamera(int k, int views, uint32_t width, uint32_t height) {
    const double angle = 2.0 * M_PI * k / views;
    const Vec3 centre = {4.0 * std::sin(angle), -1.0 + 0.6 * std::sin(3.0 * angle), -4.0 * std::cos(angle)};
    const Vec3 forward = normalised({-centre[0], -centre[1], -centre[2]});
    const Vec3 right = normalised(cross({0.0, 1.0, 0.0}, forward));
    const Vec3 down = cross(forward, right);
    float toWorld[9];
    // The row-major matrix has right, down and forward as its columns, mapping camera axes to
    // world axes.
    for (int i = 0; i < 3; ++i) {
        toWorld[3 * i + 0] = static_cast<float>(right[i]);
        toWorld[3 * i + 1] = static_cast<float>(down[i]);
        toWorld[3 * i + 2] = static_cast<float>(forward[i]);
    }
    const float c[3] = {static_cast<float>(centre[0]), static_cast<float>(centre[1]),
                        static_cast<float>(centre[2])};
    // Focal length 0.9·width with the principal point at the image centre; these are the same
    // intrinsics written to cameras.txt.
    const float f = 0.9f * static_cast<float>(width);
    return gs::Camera(toWorld, c, width, height, f, f, 0.5f * width, 0.5f * height);
}

uint8_t toByte(float v) {
    return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
}

}  // namespace

// Precision 17 lets doubles in the text round-trip exactly, and 9 does the same for floats. That
// keeps the loaded dataset bit-close to the returned scene.
SyntheticScene writeSyntheticDataset(const std::filesystem::path& folder, const SyntheticOptions& options) {
    std::mt19937 rng(options.seed);
    SyntheticScene scene;
    scene.truth = randomCloud(options.splats, rng);

    std::ostringstream cameras, images, points;
    cameras.precision(17);
    images.precision(17);
    points.precision(9);
    cameras << "# synthetic ring\n";
    // Camera 1 is landscape; camera 2, with width and height swapped, is written only when
    // portrait views exist.
    for (int id = 1; id <= (options.portraitEvery > 0 ? 2 : 1); ++id) {
        const uint32_t w = id == 1 ? options.width : options.height;
        const uint32_t h = id == 1 ? options.height : options.width;
        cameras << id << " PINHOLE " << w << " " << h << " " << 0.9f * static_cast<float>(w) << " "
                << 0.9f * static_cast<float>(w) << " " << 0.5f * static_cast<float>(w) << " "
                << 0.5f * static_cast<float>(h) << "\n";
    }
    std::filesystem::create_directories(folder / "images");
    for (int k = 0; k < options.views; ++k) {
        // With portraitEvery 3, views 2, 5, 8 and 11 are portrait, the last of each group of
        // three.
        const bool portrait =
            options.portraitEvery > 0 && k % options.portraitEvery == options.portraitEvery - 1;
        const uint32_t width = portrait ? options.height : options.width;
        const uint32_t height = portrait ? options.width : options.height;
        const gs::Camera camera = ringCamera(k, options.views, width, height);
        scene.cameras.push_back(camera);
        // Bytes are obtained by clamping each channel to [0,1] and rounding v·255.
        const std::vector<float> rgb = cpuRenderFloat(scene.truth, camera, 0);
        gs::RgbImage picture;
        picture.width = static_cast<int32_t>(width);
        picture.height = static_cast<int32_t>(height);
        picture.pixels.resize(rgb.size());
        std::transform(rgb.begin(), rgb.end(), picture.pixels.begin(), toByte);
        char name[32];
        std::snprintf(name, sizeof(name), "view_%02d.png", k);
        if (!gs::writePng((folder / "images" / name).string(), picture))
            throw std::runtime_error("could not write a synthetic view");
        const auto q = quaternionOf(camera.R);
        // COLMAP image line: id from 1, quaternion w x y z, translation, camera id, and name. The
        // empty line that follows is the view's list of 2D points, left empty.
        images << (k + 1) << " " << q[0] << " " << q[1] << " " << q[2] << " " << q[3] << " " << camera.t[0]
               << " " << camera.t[1] << " " << camera.t[2] << " " << (portrait ? 2 : 1) << " " << name
               << "\n\n";
    }
    if (options.writePoints) {
        for (uint64_t i = 0; i < scene.truth.count; ++i) {
            points << (i + 1);
            for (int k = 0; k < 3; ++k) points << " " << scene.truth.means[3 * i + k];
            for (int k = 0; k < 3; ++k)
                points << " " << static_cast<int>(toByte(scene.truth.shDc[3 * i + k] * gs::kShC0 + 0.5f));
            points << " 0.5\n";
        }
    }
    // points3D.txt is written even without points, as an empty file.
    writeTextFile(folder / "sparse" / "0" / "cameras.txt", cameras.str());
    writeTextFile(folder / "sparse" / "0" / "images.txt", images.str());
    writeTextFile(folder / "sparse" / "0" / "points3D.txt", points.str());
    return scene;
}

std::unique_ptr<gs::Dataset> loadSyntheticDataset(const std::filesystem::path& folder, int32_t testEvery) {
    gs::DatasetOptions options;
    options.trainingResolution = 0;
    // Held-out views are requested only for a positive testEvery.
    options.evalMode = testEvery > 0;
    options.testEvery = testEvery;
    return gs::loadDataset(folder, options, {}, nullptr);
}

// Compares the count and then every value group element by element.
bool sameSplats(const gs::Splats& a, const gs::Splats& b) {
    if (a.count != b.count) return false;
    for (int g = 0; g < gs::kGroupCount; ++g) {
        const std::vector<float>& x = a.group(g);
        const std::vector<float>& y = b.group(g);
        if (x.size() != y.size()) return false;
        for (size_t i = 0; i < x.size(); ++i)
            if (x[i] != y[i] && !(std::isnan(x[i]) && std::isnan(y[i]))) return false;
    }
    return true;
}

}  // namespace tesk::test
