#pragma once
// A tiny synthetic training dataset for GPU tests: a random splat cloud rendered by the CPU reference
// renderer from a ring of cameras, written as PNG pictures with a text COLMAP model of the cameras and the
// cloud's centres as sparse points.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/Camera.h"
#include "core/Dataset.h"
#include "core/Splats.h"

namespace tesk::test {

struct SyntheticOptions {
    uint64_t splats = 300;
    int views = 12;
    uint32_t width = 64;
    uint32_t height = 48;
    uint32_t seed = 5;
    bool writePoints = true;  // without, the model has no sparse points
    int portraitEvery = 0;    // > 0: every portraitEvery-th view (the last of each group) is height x width
};

struct SyntheticScene {
    gs::Splats truth;                 // SH degree 0
    std::vector<gs::Camera> cameras;  // in view-name order
};

// Writes images/view_NN.png and sparse/0/{cameras,images,points3D}.txt into `folder`; portrait views use a
// second COLMAP camera.
SyntheticScene writeSyntheticDataset(const std::filesystem::path& folder, const SyntheticOptions& options);

// Loads the dataset of such a folder, holding out every `testEvery`-th view.
std::unique_ptr<gs::Dataset> loadSyntheticDataset(const std::filesystem::path& folder, int32_t testEvery);

// Whether two splat sets hold the same values.
bool sameSplats(const gs::Splats& a, const gs::Splats& b);

}  // namespace tesk::test
