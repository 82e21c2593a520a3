#pragma once
// Double-precision CPU reference of the training loss: L1 + (1 - SSIM) with the 11-tap Gaussian window.
#include <vector>

#include "core/Image.h"

namespace tesk::test {

struct CpuLossStats {
    double l1 = 0.0;    // mean |r - g|
    double mse = 0.0;   // mean (clamp(r, 0, 1) - g)^2
    double ssim = 0.0;  // mean SSIM
};

// `rendered` holds width x height x 3 values, interleaved per pixel like the renderer's "rgb"; the target's
// bytes are divided by 255.
CpuLossStats cpuLossStats(const std::vector<double>& rendered, const gs::RgbImage& target);

// (1 - w) l1 + w (1 - ssim).
double cpuLoss(const std::vector<double>& rendered, const gs::RgbImage& target, double ssimWeight);

}  // namespace tesk::test
