#pragma once
#include <cstdint>
#include <vector>

#include "core/Splats.h"

// The host operations that change the set of splats between optimisation steps. Both refinement techniques
// are built from these: Vanilla clones, splits, prunes and resets opacities; MCMC relocates and grows by
// sharing a source splat's opacity with its copies. Every random choice draws from the caller's splitmix64
// state, so a run is reproducible from its seed.
namespace tesk::gs {

// Opacity of a logit, and the logit of an opacity clamped to 1e-6 ... 0.999999.
float sigmoidOpacity(float logit);
float clampedLogit(float opacity);

// The largest of a splat's three log scales, as a scale (e^max).
float largestScale(const Splats& splats, uint64_t i);

// First and second moments of splat i become 0 in all six groups.
void zeroMoments(AdamMoments& moments, uint64_t i);

// Resizes splats and moments together to n splats; new entries are 0.
void resizeSplats(Splats& splats, AdamMoments& moments, uint64_t n);

// Copies every group of splat `from` onto splat `to` (moments untouched).
void copySplat(Splats& splats, uint64_t from, uint64_t to);

// k indices drawn with replacement, each with probability proportional to its weight (negative and
// non-finite weights count as 0). Empty when the weights sum to nothing.
std::vector<uint64_t> sampleWeighted(const std::vector<float>& weights, uint64_t k, uint64_t& rngState);

// What a source splat and the copies that share it become: its opacity divided among N splats so that
// together they block as much light as it did, and its log scales shrunk by logScaleDelta.
struct ShareRule {
    float opacityLogit;
    float logScaleDelta;
};
ShareRule shareRule(float opacityLogit, uint64_t shares);

// How many splats share a source drawn `draws` times: its copies plus the source itself, which stays in
// place (relocation and growth alike), with at most 51 copies counted.
uint64_t shareCount(uint64_t draws);

// Makes `target` a shared copy of `source`: means, quats and SH copied, log scales = source's + delta,
// opacity from the rule. With target == source the source itself takes its share.
void shareInto(Splats& splats, uint64_t source, uint64_t target, const ShareRule& rule);

// Turns `child` into one half of a split of `parent`: a copy with scales 1/1.6 of the parent's, moved by a
// normal draw in the parent's own frame scaled by its axis lengths. Three normal draws.
void splitInto(Splats& splats, uint64_t parent, uint64_t child, uint64_t& rngState);

// Removes the splats whose flag is set; the others keep their order and their moments. Returns how many
// were removed.
uint64_t removeSplats(Splats& splats, AdamMoments& moments, const std::vector<uint8_t>& remove);

// Caps every opacity at maxOpacity and zeroes the opacity moments of every splat.
void resetOpacity(Splats& splats, AdamMoments& moments, float maxOpacity);

// Repairs splats with a NaN or infinite parameter: non-finite components become 0, the moments 0, and the
// splat becomes tiny (log scales -8), transparent (logit -20) and unrotated (quaternion w = 1). Returns the
// number of splats repaired.
uint64_t resetNonFinite(Splats& splats, AdamMoments& moments);

}  // namespace tesk::gs
