/*
 * Builds deterministic inputs for the self-test: a rotation from a quaternion, a seeded scene of
 * Gaussians placed in front of its own camera, and a smooth target picture. makeTestScene draws
 * every value from one std::mt19937 in a fixed order, so reordering or adding a draw changes every
 * scene made from a given seed.
 */
#include "selftest/TestScenes.h"

#include <cmath>
#include <random>

namespace tesk {

std::array<float, 9> makeTestPose(double w, double x, double y, double z) {
    const double n = std::sqrt(w * w + x * x + y * y + z * z);
    // A zero quaternion skips normalisation and then yields the identity matrix, because every
    // product term is 0.
    if (n > 0.0) {
        w /= n;
        x /= n;
        y /= n;
        z /= n;
    }
    const double m[9] = {
        1.0 - 2.0 * (y * y + z * z), 2.0 * (x * y - w * z),       2.0 * (x * z + w * y),
        2.0 * (x * y + w * z),       1.0 - 2.0 * (x * x + z * z), 2.0 * (y * z - w * x),
        2.0 * (x * z - w * y),       2.0 * (y * z + w * x),       1.0 - 2.0 * (x * x + y * y)};
    std::array<float, 9> out{};
    for (int i = 0; i < 9; ++i) out[i] = static_cast<float>(m[i]);
    return out;
}

TestScene makeTestScene(uint64_t count, uint32_t width, uint32_t height, uint32_t seed) {
    std::mt19937 gen(seed);
    // Uniform in [0, 1) from the top 24 bits, exact in single precision.
    auto uniform = [&gen]() {
        // The shift keeps the top 24 bits, and scaling by 2^-24 gives values from 0 up to 1 -
        // 2^-24.
        return static_cast<float>(static_cast<uint32_t>(gen()) >> 8) * (1.0f / 16777216.0f);
    };
    auto symmetric = [&uniform]() { return 2.0f * uniform() - 1.0f; };

    TestScene scene;
    gs::Camera& cam = scene.camera;
    cam.width = width;
    cam.height = height;
    cam.fx = 0.9f * static_cast<float>(width);
    // fy also comes from the width, so both focal lengths are equal. The principal point sits 3 px
    // right of the centre and 2 px above it.
    cam.fy = 0.9f * static_cast<float>(width);
    cam.cx = 0.5f * static_cast<float>(width) + 3.0f;
    cam.cy = 0.5f * static_cast<float>(height) - 2.0f;
    const std::array<float, 9> pose = makeTestPose(0.995, 0.05, -0.08, 0.02);
    for (int i = 0; i < 9; ++i) cam.R[i] = pose[i];
    cam.t[0] = 0.1f;
    cam.t[1] = -0.05f;
    cam.t[2] = 0.2f;

    gs::Splats& s = scene.splats;
    s.resize(count);
    s.shDegree = 3;
    for (uint64_t g = 0; g < count; ++g) {
        // In camera coordinates, z lies in [3, 6), y in [-0.9, 0.9) and x in [-1.2, 1.2).
        const float z = (symmetric() + 1.0f) * 1.5f + 3.0f;
        const float y = symmetric() * 0.9f;
        const float x = symmetric() * 1.2f;
        // The world point that the camera sees at (x, y, z): R^T ((x, y, z) - t).
        const float d[3] = {x - cam.t[0], y - cam.t[1], z - cam.t[2]};
        for (int j = 0; j < 3; ++j) {
            // Summing R[r*3+j] * d[r] over the rows r multiplies d by the transpose of R.
            s.means[3 * g + j] = cam.R[0 * 3 + j] * d[0] + cam.R[1 * 3 + j] * d[1] + cam.R[2 * 3 + j] * d[2];
        }
        // Scales are stored as the logs of sizes in [0.05, 0.29).
        for (int k = 0; k < 3; ++k) s.scales[3 * g + k] = std::log((symmetric() + 1.0f) * 0.12f + 0.05f);
        s.quats[4 * g + 0] = symmetric() * 0.3f + 1.0f;
        for (int k = 1; k < 4; ++k) s.quats[4 * g + k] = symmetric() * 0.4f;
        s.opacity[g] = symmetric() * 1.5f;
        for (int c = 0; c < 3; ++c) s.shDc[3 * g + c] = symmetric() * 1.2f;
        for (int k = 0; k < gs::kShRestFloats; ++k) s.shRest[gs::kShRestFloats * g + k] = symmetric() * 0.15f;
    }
    return scene;
}

gs::RgbImage makeTargetImage(int32_t width, int32_t height) {
    gs::RgbImage img;
    img.width = width;
    img.height = height;
    // A negative width or height gives an empty pixel vector, and the loops below then don't run.
    img.pixels.resize(static_cast<size_t>(width > 0 ? width : 0) * (height > 0 ? height : 0) * 3);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            for (int c = 0; c < 3; ++c) {
                // A sine times 100 plus 127 stays within 27 ... 227, and the int cast truncates
                // the fraction.
                const double v = std::sin((3 - c) * (0.07 * y) + (1 + c) * (0.13 * x)) * 100.0 + 127.0;
                img.pixels[(static_cast<size_t>(y) * width + x) * 3 + c] =
                    static_cast<uint8_t>(static_cast<int>(v));
            }
        }
    }
    return img;
}

}  // namespace tesk
