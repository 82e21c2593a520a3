#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tesk::gs {

// The six parameter groups, in the fixed order used by buffers, moments, checkpoints and learning rates.
constexpr int kGroupCount = 6;
constexpr int kMeans = 0, kScales = 1, kQuats = 2, kOpacity = 3, kShDc = 4, kShRest = 5;
constexpr std::array<int, kGroupCount> kGroupFloats = {3, 3, 4, 1, 3, 45};
constexpr std::array<const char*, kGroupCount> kGroupNames = {"means",   "scales", "quats",
                                                              "opacity", "sh_dc",  "sh_rest"};
constexpr int kFloatsPerSplat = 59;
constexpr int kShRestFloats = 45;
// Degree-0 spherical-harmonics constant 1 / (2 sqrt(pi)) in single precision.
constexpr float kShC0 = 0.2820948f;

// Host copy of the splat parameters. Within a group the floats of splat i are at i*n ... i*n+n-1.
struct Splats {
    uint64_t count = 0;
    std::vector<float> means;    // x, y, z
    std::vector<float> scales;   // natural log of the axis lengths
    std::vector<float> quats;    // w, x, y, z, not normalised
    std::vector<float> opacity;  // logit
    std::vector<float> shDc;     // degree-0 coefficient per channel R, G, B
    std::vector<float> shRest;   // coefficients 1..15, coefficient-major: 3*(k-1)+c
    int32_t shDegree = 3;

    std::vector<float>& group(int g) {
        switch (g) {
            case 0:
                return means;
            case 1:
                return scales;
            case 2:
                return quats;
            case 3:
                return opacity;
            case 4:
                return shDc;
            default:
                return shRest;
        }
    }
    const std::vector<float>& group(int g) const { return const_cast<Splats*>(this)->group(g); }

    // Sizes every group for `n` splats (new values zero) and sets `count`.
    void resize(uint64_t n) {
        count = n;
        for (int g = 0; g < kGroupCount; ++g) group(g).resize(static_cast<size_t>(n) * kGroupFloats[g]);
    }
};

// Host copy of the Adam moments, same layout and length as the parameters, per group.
struct AdamMoments {
    std::array<std::vector<float>, kGroupCount> m;
    std::array<std::vector<float>, kGroupCount> v;

    void resize(uint64_t n) {
        for (int g = 0; g < kGroupCount; ++g) {
            m[g].resize(static_cast<size_t>(n) * kGroupFloats[g]);
            v[g].resize(static_cast<size_t>(n) * kGroupFloats[g]);
        }
    }
};

}  // namespace tesk::gs
