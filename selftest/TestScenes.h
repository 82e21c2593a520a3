#pragma once
#include <array>
#include <cstdint>

#include "core/Camera.h"
#include "core/Image.h"
#include "core/Splats.h"

namespace tesk {

// A seeded scene of Gaussians (SH degree 3) in front of the camera that views it.
struct TestScene {
    gs::Splats splats;
    gs::Camera camera;
};

// `count` Gaussians drawn from std::mt19937(seed), the same on every machine; camera of the given size.
TestScene makeTestScene(uint64_t count, uint32_t width, uint32_t height, uint32_t seed);

// Row-major rotation of the quaternion (w, x, y, z), normalised when its length is not 0; computed in
// double and rounded to single.
std::array<float, 9> makeTestPose(double w, double x, double y, double z);

// A smooth synthetic target picture; every byte lies in 27 ... 227.
gs::RgbImage makeTargetImage(int32_t width, int32_t height);

}  // namespace tesk
