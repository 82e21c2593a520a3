/*
 * Double-precision CPU reference for the training loss: mean absolute error over raw rendered
 * values, mean squared error after clamping rendered values to [0, 1], and mean SSIM computed per
 * channel with an 11-tap separable window, which cpuLoss then mixes. rendered is interleaved RGB
 * in the same layout as the target's pixels, scaled to 0..1, and must hold at least width * height
 * * 3 values. Target bytes are divided by 255 before any comparison.
 */
#include "tests/core/LossReference.h"

#include <algorithm>
#include <cmath>

namespace tesk::test {

namespace {

// Symmetric 11-tap window, indexed by the distance 0..5 from the centre tap.
constexpr double kWeights[6] = {0.26601171, 0.21300554, 0.10936069, 0.036000770, 0.0075987601, 0.0010283800};
// Small constants that keep both SSIM fractions finite where means and variances are zero.
constexpr double kC1 = 0.0001;
constexpr double kC2 = 0.0009;

// Separable blur of one plane, zero outside the image.
std::vector<double> blur(const std::vector<double>& plane, int width, int height) {
    // The horizontal pass writes h and the vertical pass reads it; taps outside the image are
    // skipped, not renormalised, so values near the border shrink toward zero.
    std::vector<double> h(plane.size(), 0.0), out(plane.size(), 0.0);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            double s = 0.0;
            for (int k = -5; k <= 5; ++k) {
                int xx = x + k;
                if (xx >= 0 && xx < width) s += kWeights[std::abs(k)] * plane[size_t(y) * width + xx];
            }
            h[size_t(y) * width + x] = s;
        }
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            double s = 0.0;
            for (int k = -5; k <= 5; ++k) {
                int yy = y + k;
                if (yy >= 0 && yy < height) s += kWeights[std::abs(k)] * h[size_t(yy) * width + x];
            }
            out[size_t(y) * width + x] = s;
        }
    return out;
}

}  // namespace

CpuLossStats cpuLossStats(const std::vector<double>& rendered, const gs::RgbImage& target) {
    const int width = target.width, height = target.height;
    const size_t pixels = size_t(width) * height;
    CpuLossStats stats;
    // L1 compares the raw rendered value, while MSE clamps it to [0, 1] first.
    for (size_t i = 0; i < pixels * 3; ++i) {
        double r = rendered[i];
        double g = target.pixels[i] / 255.0;
        stats.l1 += std::abs(r - g);
        double d = std::clamp(r, 0.0, 1.0) - g;
        stats.mse += d * d;
    }
    for (int c = 0; c < 3; ++c) {
        std::vector<double> x(pixels), y(pixels), xx(pixels), yy(pixels), xy(pixels);
        for (size_t p = 0; p < pixels; ++p) {
            x[p] = rendered[3 * p + c];
            y[p] = target.pixels[3 * p + c] / 255.0;
            xx[p] = x[p] * x[p];
            yy[p] = y[p] * y[p];
            xy[p] = x[p] * y[p];
        }
        auto mx = blur(x, width, height), my = blur(y, width, height);
        auto exx = blur(xx, width, height), eyy = blur(yy, width, height), exy = blur(xy, width, height);
        for (size_t p = 0; p < pixels; ++p) {
            // Local variances and covariance follow from the blurred moments as E[x²] − mean² and
            // E[xy] − mean_x · mean_y.
            double sxx = exx[p] - mx[p] * mx[p];
            double syy = eyy[p] - my[p] * my[p];
            double sxy = exy[p] - mx[p] * my[p];
            stats.ssim += ((2 * mx[p] * my[p] + kC1) * (2 * sxy + kC2)) /
                          ((mx[p] * mx[p] + my[p] * my[p] + kC1) * (sxx + syy + kC2));
        }
    }
    // Dividing by pixels * 3 averages all three statistics over every pixel of every channel.
    double n = double(pixels) * 3.0;
    stats.l1 /= n;
    stats.mse /= n;
    stats.ssim /= n;
    return stats;
}

double cpuLoss(const std::vector<double>& rendered, const gs::RgbImage& target, double ssimWeight) {
    CpuLossStats s = cpuLossStats(rendered, target);
    // With ssimWeight 0.2 the loss is 0.8 · L1 + 0.2 · (1 − SSIM); a perfect match gives 0.
    return (1.0 - ssimWeight) * s.l1 + ssimWeight * (1.0 - s.ssim);
}

}  // namespace tesk::test
