/*
 * Provides the per-splat operations refinement is built from, over the flat group arrays of Splats
 * and the matching m and v arrays of AdamMoments. Each splat owns kGroupFloats[g] consecutive
 * floats in group g, and every helper indexes through at(). Opacities are stored as logits and
 * scales as logs, converted with sigmoidOpacity, clampedLogit and exp or log.
 */
#include "core/RefinementOps.h"

#include <algorithm>
#include <cmath>

#include "core/Random.h"

namespace tesk::gs {

namespace {

// Draws past 51 are treated as 51, so a source is shared at most 52 ways.
constexpr uint64_t kMaxShares = 51;

size_t at(uint64_t i, int g) {
    return static_cast<size_t>(i) * static_cast<size_t>(kGroupFloats[g]);
}

}  // namespace

float sigmoidOpacity(float logit) {
    return 1.0f / (1.0f + std::exp(-logit));
}

float clampedLogit(float opacity) {
    // The clamp keeps the logit finite for opacities of 0 or 1.
    const float o = std::clamp(opacity, 1e-6f, 0.999999f);
    return std::log(o / (1.0f - o));
}

float largestScale(const Splats& splats, uint64_t i) {
    const float* s = &splats.scales[at(i, 1)];
    // exp is increasing, so the exponential of the largest log scale is the largest scale.
    return std::exp(std::max({s[0], s[1], s[2]}));
}

void zeroMoments(AdamMoments& moments, uint64_t i) {
    for (int g = 0; g < kGroupCount; ++g) {
        const size_t n = static_cast<size_t>(kGroupFloats[g]);
        std::fill_n(moments.m[g].begin() + static_cast<std::ptrdiff_t>(at(i, g)), n, 0.0f);
        std::fill_n(moments.v[g].begin() + static_cast<std::ptrdiff_t>(at(i, g)), n, 0.0f);
    }
}

void resizeSplats(Splats& splats, AdamMoments& moments, uint64_t n) {
    splats.resize(n);
    moments.resize(n);
}

void copySplat(Splats& splats, uint64_t from, uint64_t to) {
    if (from == to) return;
    for (int g = 0; g < kGroupCount; ++g) {
        std::vector<float>& v = splats.group(g);
        std::copy_n(v.begin() + static_cast<std::ptrdiff_t>(at(from, g)), kGroupFloats[g],
                    v.begin() + static_cast<std::ptrdiff_t>(at(to, g)));
    }
}

std::vector<uint64_t> sampleWeighted(const std::vector<float>& weights, uint64_t k, uint64_t& rngState) {
    std::vector<double> cdf(weights.size());
    double total = 0.0;
    for (size_t i = 0; i < weights.size(); ++i) {
        const float w = weights[i];
        // A non-finite weight would poison every later entry of the running sum.
        if (std::isfinite(w) && w > 0.0f) total += w;
        cdf[i] = total;
    }
    std::vector<uint64_t> picks;
    // Empty or all non-positive weights yield no picks, and callers detect this by comparing
    // sizes.
    if (weights.empty() || !(total > 0.0)) return picks;
    picks.reserve(static_cast<size_t>(k));
    for (uint64_t n = 0; n < k; ++n) {
        const double u = uniformRandom(rngState) * total;
        // upper_bound finds the first cumulative sum above u, which skips a zero weight whose
        // entry equals the one before it. Example: weights {1, 0, 3} give cdf {1, 1, 4}, and u =
        // 2.5 picks index 2.
        auto it = std::upper_bound(cdf.begin(), cdf.end(), u);
        const size_t i = std::min(static_cast<size_t>(it - cdf.begin()), cdf.size() - 1);
        picks.push_back(i);
    }
    return picks;
}

ShareRule shareRule(float opacityLogit, uint64_t shares) {
    const float o = sigmoidOpacity(opacityLogit);
    const float n = static_cast<float>(shares);
    // The shared opacity is chosen so that n copies together cover the original: 1 - (1 -
    // shared)^n = o. Example: o = 0.75 and n = 2 give 1 - 0.5 = 0.5.
    const float shared = 1.0f - std::pow(std::max(1.0f - o, 1e-6f), 1.0f / n);
    const float r = shared / std::max(std::max(n, 1.0f) * std::max(shared, 1e-6f), 1e-6f);
    // r is about 1/n, so the scale factor is sqrt(1/n), kept at sqrt(0.05) or more. n = 2 gives
    // about 0.71, and n = 52 gives about 0.22.
    const float f = std::sqrt(std::clamp(r, 0.05f, 1.0f));
    return {clampedLogit(shared), std::log(f)};
}

uint64_t shareCount(uint64_t draws) {
    // Example: 0 or 1 draws give 2, 3 draws give 4, and 100 draws give 52.
    return std::min(std::max<uint64_t>(draws, 1), kMaxShares) + 1;
}

void shareInto(Splats& splats, uint64_t source, uint64_t target, const ShareRule& rule) {
    if (target != source) {
        // Groups 1 and 3 are not copied. The scales are derived from the source's scales below,
        // and the opacity comes from the rule.
        for (int g : {0, 2, 4, 5}) {
            std::vector<float>& v = splats.group(g);
            std::copy_n(v.begin() + static_cast<std::ptrdiff_t>(at(source, g)), kGroupFloats[g],
                        v.begin() + static_cast<std::ptrdiff_t>(at(target, g)));
        }
    }
    for (int k = 0; k < 3; ++k)
        splats.scales[at(target, 1) + k] = splats.scales[at(source, 1) + k] + rule.logScaleDelta;
    splats.opacity[target] = rule.opacityLogit;
}

void splitInto(Splats& splats, uint64_t parent, uint64_t child, uint64_t& rngState) {
    copySplat(splats, parent, child);
    float s[3];
    for (int k = 0; k < 3; ++k) {
        s[k] = std::exp(splats.scales[at(parent, 1) + k]);
        // Each child axis is the parent's divided by 1.6. The division happens in linear space,
        // and the result is stored back as a log.
        splats.scales[at(child, 1) + k] = std::log(s[k] / 1.6f);
    }
    const double a = normalRandom(rngState);
    const double b = normalRandom(rngState);
    const double c = normalRandom(rngState);
    // The offset is a normal draw scaled by the parent's axis lengths in its own frame. It is
    // rotated by the parent's normalised quaternion (w, x, y, z) and added to the copied mean. A
    // zero quaternion leaves every component 0, which makes R the identity.
    const double offset[3] = {c * s[0], b * s[1], a * s[2]};

    const float* q = &splats.quats[at(parent, 2)];
    double w = q[0], x = q[1], y = q[2], z = q[3];
    const double len = std::sqrt(w * w + x * x + y * y + z * z);
    if (len > 0.0) {
        w /= len;
        x /= len;
        y /= len;
        z /= len;
    }
    const double R[3][3] = {
        {1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
        {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
        {2 * (x * z - w * y), 2 * (w * x + y * z), 1 - 2 * (x * x + y * y)},
    };
    for (int r = 0; r < 3; ++r) {
        const double d = R[r][0] * offset[0] + R[r][1] * offset[1] + R[r][2] * offset[2];
        splats.means[at(child, 0) + r] += static_cast<float>(d);
    }
}

uint64_t removeSplats(Splats& splats, AdamMoments& moments, const std::vector<uint8_t>& remove) {
    const uint64_t n = splats.count;
    uint64_t kept = 0;
    for (uint64_t i = 0; i < n; ++i) {
        if (i < remove.size() && remove[i]) continue;
        // Stable compaction: kept splats move down in order, each with its m and v. Flags past the
        // end of remove mean keep.
        if (kept != i) {
            for (int g = 0; g < kGroupCount; ++g) {
                const auto from = static_cast<std::ptrdiff_t>(at(i, g));
                const auto to = static_cast<std::ptrdiff_t>(at(kept, g));
                std::vector<float>& p = splats.group(g);
                std::copy_n(p.begin() + from, kGroupFloats[g], p.begin() + to);
                std::copy_n(moments.m[g].begin() + from, kGroupFloats[g], moments.m[g].begin() + to);
                std::copy_n(moments.v[g].begin() + from, kGroupFloats[g], moments.v[g].begin() + to);
            }
        }
        ++kept;
    }
    resizeSplats(splats, moments, kept);
    return n - kept;
}

void resetOpacity(Splats& splats, AdamMoments& moments, float maxOpacity) {
    const float cap = clampedLogit(maxOpacity);
    // Only opacities above the cap are lowered. The moments of group 3 are zeroed for every splat.
    for (uint64_t i = 0; i < splats.count; ++i) splats.opacity[i] = std::min(splats.opacity[i], cap);
    std::fill(moments.m[3].begin(), moments.m[3].end(), 0.0f);
    std::fill(moments.v[3].begin(), moments.v[3].end(), 0.0f);
}

uint64_t resetNonFinite(Splats& splats, AdamMoments& moments) {
    uint64_t repaired = 0;
    for (uint64_t i = 0; i < splats.count; ++i) {
        bool finite = true;
        for (int g = 0; g < kGroupCount && finite; ++g) {
            const float* p = &splats.group(g)[at(i, g)];
            for (int k = 0; k < kGroupFloats[g]; ++k) {
                if (!std::isfinite(p[k])) {
                    finite = false;
                    break;
                }
            }
        }
        if (finite) continue;
        ++repaired;
        for (int g = 0; g < kGroupCount; ++g) {
            float* p = &splats.group(g)[at(i, g)];
            for (int k = 0; k < kGroupFloats[g]; ++k)
                if (!std::isfinite(p[k])) p[k] = 0.0f;
        }
        zeroMoments(moments, i);
        // After zeroing, only the first quaternion component is set to 1. Log scales of -8 and an
        // opacity logit of -20 leave the splat tiny and below the 0.005 dead threshold that
        // relocation uses.
        splats.quats[at(i, 2)] = 1.0f;
        for (int k = 0; k < 3; ++k) splats.scales[at(i, 1) + k] = -8.0f;
        splats.opacity[i] = -20.0f;
    }
    return repaired;
}

}  // namespace tesk::gs
