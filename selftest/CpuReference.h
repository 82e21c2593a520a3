#pragma once
#include <cstdint>
#include <vector>

#include "core/Camera.h"
#include "core/Image.h"
#include "core/Splats.h"
#include "selftest/TestScenes.h"

namespace tesk {

// One projected Gaussian in single precision.
struct ProjectedSplat {
    float u = 0.0f, v = 0.0f;                           // image position, pixels
    float conicA = 0.0f, conicB = 0.0f, conicC = 0.0f;  // inverse 2-D covariance
    float alpha = 0.0f;                                 // opacity after the sigmoid
    float depth = 0.0f;                                 // camera-space z
    float color[3] = {0.0f, 0.0f, 0.0f};
    uint8_t valid = 0;
};

// One projected Gaussian in double precision.
struct ProjectedSplatD {
    double u = 0.0, v = 0.0;
    double conicA = 0.0, conicB = 0.0, conicC = 0.0;
    double alpha = 0.0;
    double depth = 0.0;
    double color[3] = {0.0, 0.0, 0.0};
    uint8_t valid = 0;
};

// Per pixel (row-major), the Gaussians that contributed to it in a record pass, front to back.
using CutoffLists = std::vector<std::vector<uint32_t>>;

// Single-precision projection of every Gaussian, with the far-plane and screen-size tests of the GPU.
std::vector<ProjectedSplat> cpuProjectFloat(const gs::Splats& splats, const gs::Camera& camera, int shDegree);

// Single-precision front-to-back render over black: width x height x 3 floats, row-major.
std::vector<float> cpuRenderFloat(const TestScene& scene, int shDegree);
std::vector<float> cpuRenderFloat(const gs::Splats& splats, const gs::Camera& camera, int shDegree);

// The plain definition of one pixel, without binning: every Gaussian of `order` (front to back) blended over
// black at the point (px, py) with the renderer's cut-offs.
void cpuPlainPixelFloat(const std::vector<ProjectedSplat>& projected, const std::vector<uint64_t>& order,
                        float px, float py, float rgb[3]);

// Double-precision projection without the far-plane and size tests and without degenerate-input guards.
std::vector<ProjectedSplatD> cpuProjectDouble(const gs::Splats& splats, const gs::Camera& camera,
                                              int shDegree);

// Mean absolute error of the double-precision render over `background` against `target`. With `record` the
// contributing Gaussians of every pixel are stored in `lists`; otherwise exactly those lists are replayed,
// without cut-offs, so that finite differences see a smooth function.
double cpuLossL1Double(const gs::Splats& splats, const gs::Camera& camera, int shDegree,
                       const gs::RgbImage& target, const float background[3], CutoffLists& lists,
                       bool record);

// The reference orderings.
// Indices 0 .. n-1 by ascending key, stable.
std::vector<uint32_t> stableOrderByKey(const std::vector<uint32_t>& keys);
// Indices of the valid Gaussians by ascending depth, stable.
std::vector<uint32_t> depthOrder(const std::vector<ProjectedSplatD>& projected);
std::vector<uint64_t> depthOrder(const std::vector<ProjectedSplat>& projected);
// Indices by descending absolute value, NaN first, equal values by ascending index (a total order).
std::vector<uint64_t> orderByMagnitude(const std::vector<float>& values);

}  // namespace tesk
