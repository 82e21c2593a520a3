/*
 * Implements both refinement techniques over host arrays of splats and their Adam moments. MCMC
 * relocation and growth draw sources by weight through sampleWeighted and derive one share rule
 * per distinct source from its original opacity. They write the copies, then rewrite each source,
 * and zero the moments of every touched splat. Vanilla densification appends clones and split
 * children, flags split parents and pruned splats, and compacts once through removeSplats.
 */
#include "core/Refinement.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "core/TrainerSchedule.h"

namespace tesk::gs {

namespace {

// A splat whose sigmoid opacity is below this is dead and becomes a relocation target.
constexpr float kDeadOpacity = 0.005f;

// Missing entries count as zero. The hit count is floored at 1, so a never-hit splat gets 0 rather
// than a division by zero.
float meanGradient(const std::vector<float>& gradSum, const std::vector<float>& gradHits, uint64_t i) {
    const float sum = i < gradSum.size() ? gradSum[i] : 0.0f;
    const float hits = i < gradHits.size() ? gradHits[i] : 0.0f;
    return sum / std::max(hits, 1.0f);
}

// Weights by which sources are drawn: the given ones, or the opacities when those are missing, non-finite
// or sum to nothing.
std::vector<float> drawWeights(const std::vector<float>& opacities, const std::vector<uint64_t>& indices,
                               const std::vector<float>* weights) {
    std::vector<float> w(indices.size());
    bool usable = weights != nullptr;
    double sum = 0.0;
    for (size_t k = 0; k < indices.size() && usable; ++k) {
        const uint64_t i = indices[k];
        // Negative weights become 0, and indices past the end of the weights get 0. A NaN survives
        // std::max and is caught by the finite check.
        w[k] = i < weights->size() ? std::max((*weights)[i], 0.0f) : 0.0f;
        if (!std::isfinite(w[k])) usable = false;
        sum += w[k];
    }
    // The !(sum > 0) form also falls back when the sum is NaN.
    if (!usable || !(sum > 0.0))
        for (size_t k = 0; k < indices.size(); ++k) w[k] = opacities[indices[k]];
    return w;
}

std::vector<float> opacitiesOf(const Splats& splats) {
    std::vector<float> o(static_cast<size_t>(splats.count));
    for (uint64_t i = 0; i < splats.count; ++i) o[i] = sigmoidOpacity(splats.opacity[i]);
    return o;
}

// How often each source was drawn, by ascending source index.
std::map<uint64_t, uint64_t> drawCounts(const std::vector<uint64_t>& sources) {
    std::map<uint64_t, uint64_t> counts;
    for (uint64_t s : sources) ++counts[s];
    return counts;
}

}  // namespace

std::vector<float> samplingWeights(const Splats& splats, const std::vector<float>& gradSum,
                                   const std::vector<float>& gradHits) {
    const uint64_t n = splats.count;
    std::vector<float> g(static_cast<size_t>(n));
    float largest = 0.0f;
    for (uint64_t i = 0; i < n; ++i) {
        g[i] = meanGradient(gradSum, gradHits, i);
        largest = std::max(largest, g[i]);
    }
    // The floor avoids dividing by zero when every gradient is 0; every weight is then 0 and
    // drawWeights falls back to opacities. Example: with a largest mean gradient of 0.4, a splat
    // of opacity 0.5 and gradient 0.2 gets 0.5 x 0.2 / 0.4 = 0.25.
    const float m = std::max(1e-12f, largest);
    std::vector<float> w(static_cast<size_t>(n));
    for (uint64_t i = 0; i < n; ++i) w[i] = sigmoidOpacity(splats.opacity[i]) * g[i] / m;
    return w;
}

uint64_t mcmcRelocate(Splats& splats, AdamMoments& moments, const std::vector<float>* weights,
                      uint64_t& rngState) {
    const std::vector<float> o = opacitiesOf(splats);
    std::vector<uint64_t> dead, alive;
    for (uint64_t i = 0; i < splats.count; ++i) (o[i] < kDeadOpacity ? dead : alive).push_back(i);
    if (dead.empty() || alive.empty()) return 0;

    const std::vector<float> w = drawWeights(o, alive, weights);
    const std::vector<uint64_t> picks = sampleWeighted(w, dead.size(), rngState);
    // sampleWeighted returns nothing when the weights sum to zero, and then no splat is changed.
    if (picks.size() != dead.size()) return 0;

    std::vector<uint64_t> sources(dead.size());
    // picks index into alive, so they are mapped back to splat indices.
    for (size_t k = 0; k < dead.size(); ++k) sources[k] = alive[picks[k]];
    const std::map<uint64_t, uint64_t> counts = drawCounts(sources);
    std::map<uint64_t, ShareRule> rules;
    // Each rule comes from the source's opacity before any write. shareCount counts the source
    // itself plus its draws, so a source drawn twice splits its opacity three ways.
    for (const auto& [s, c] : counts) rules[s] = shareRule(splats.opacity[s], shareCount(c));

    for (size_t k = 0; k < dead.size(); ++k) shareInto(splats, sources[k], dead[k], rules[sources[k]]);
    // Sources are rewritten only after all their copies, because shareInto adds the scale delta to
    // the source's current scales. Rewriting a source first would shrink its copies twice.
    for (const auto& [s, rule] : rules) shareInto(splats, s, s, rule);
    for (uint64_t d : dead) zeroMoments(moments, d);
    for (const auto& entry : rules) zeroMoments(moments, entry.first);
    return dead.size();
}

uint64_t mcmcGrow(Splats& splats, AdamMoments& moments, uint64_t target, const std::vector<float>* weights,
                  uint64_t& rngState) {
    const uint64_t n = splats.count;
    // A target at or below the current count changes nothing.
    if (target <= n) return n;
    const uint64_t add = target - n;

    const std::vector<float> o = opacitiesOf(splats);
    std::vector<uint64_t> all(static_cast<size_t>(n));
    for (uint64_t i = 0; i < n; ++i) all[i] = i;
    std::vector<float> w = drawWeights(o, all, weights);
    // The floor gives every splat a chance to be drawn, so the total is positive whenever there is
    // a splat. With none, picks stays empty and the count is returned unchanged.
    for (float& x : w) x = std::max(x, 1e-8f);
    const std::vector<uint64_t> picks = sampleWeighted(w, add, rngState);
    if (picks.size() != add) return n;

    const std::map<uint64_t, uint64_t> counts = drawCounts(picks);
    std::map<uint64_t, ShareRule> rules;
    // Rules are taken before resizing, from the opacities as they stood. As in relocation, the new
    // splats are written before the sources are rewritten.
    for (const auto& [s, c] : counts) rules[s] = shareRule(splats.opacity[s], shareCount(c));

    resizeSplats(splats, moments, target);
    for (uint64_t k = 0; k < add; ++k) {
        const uint64_t j = n + k;
        shareInto(splats, picks[k], j, rules[picks[k]]);
        zeroMoments(moments, j);
    }
    for (const auto& [s, rule] : rules) {
        shareInto(splats, s, s, rule);
        zeroMoments(moments, s);
    }
    return target;
}

DensifyCounts densifyVanilla(Splats& splats, AdamMoments& moments, const std::vector<float>& gradSum,
                             const std::vector<float>& gradHits, const DensifyParams& params,
                             uint64_t& rngState) {
    const uint64_t n = splats.count;
    std::vector<float> g(static_cast<size_t>(n));
    std::vector<uint64_t> candidates;
    for (uint64_t i = 0; i < n; ++i) {
        g[i] = meanGradient(gradSum, gradHits, i);
        if (g[i] > params.gradThreshold) candidates.push_back(i);
    }
    // Under a cap, at most room candidates survive. nth_element keeps the room largest gradients,
    // and the sort restores ascending index order so clones and children are appended in splat
    // order.
    if (params.maxCount != 0) {
        const uint64_t room = params.maxCount > n ? params.maxCount - n : 0;
        if (candidates.size() > room) {
            // Largest gradients first; among equal ones the lower index wins.
            auto byGradient = [&](uint64_t a, uint64_t b) { return g[a] != g[b] ? g[a] > g[b] : a < b; };
            std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(room),
                             candidates.end(), byGradient);
            candidates.resize(static_cast<size_t>(room));
            std::sort(candidates.begin(), candidates.end());
        }
    }

    // A candidate is cloned when its largest scale is at most percentDense x extent, and split
    // otherwise. Example: extent 5 and percentDense 0.01 give a limit of 0.05.
    const float cloneLimit = params.percentDense * params.extent;
    std::vector<uint64_t> clones, splits;
    for (uint64_t i : candidates) (largestScale(splats, i) <= cloneLimit ? clones : splits).push_back(i);

    // New splats go after the originals: the clones, then two children per split parent. The parents are
    // removed together with the pruned splats, which leaves exactly the order kept, clones, children.
    const uint64_t total = n + clones.size() + 2 * splits.size();
    resizeSplats(splats, moments, total);
    uint64_t next = n;
    for (uint64_t i : clones) {
        copySplat(splats, i, next);
        zeroMoments(moments, next++);
    }
    for (uint64_t p : splits) {
        for (int child = 0; child < 2; ++child) {
            splitInto(splats, p, next, rngState);
            zeroMoments(moments, next++);
        }
    }

    // The flags cover the appended splats too, so new clones and children are also pruned when too
    // transparent or too big. Split parents are flagged here and are not counted as pruned.
    std::vector<uint8_t> remove(static_cast<size_t>(total), 0);
    for (uint64_t p : splits) remove[p] = 1;
    const float bigLimit = params.bigSplatFactor * params.extent;
    DensifyCounts counts{clones.size(), splits.size(), 0};
    for (uint64_t j = 0; j < total; ++j) {
        if (remove[j]) continue;
        if (sigmoidOpacity(splats.opacity[j]) < params.minOpacity ||
            (params.pruneBig && largestScale(splats, j) > bigLimit)) {
            remove[j] = 1;
            ++counts.pruned;
        }
    }
    removeSplats(splats, moments, remove);
    return counts;
}

// ---- Vanilla ----

bool VanillaRefinement::opacityResetAt(int32_t step) const {
    // A non-positive interval means no resets rather than a division by zero.
    return config_.opacityResetEvery > 0 && step % config_.opacityResetEvery == 0;
}

bool VanillaRefinement::gathersGradStats(int32_t step) const {
    return step < config_.densifyUntil;
}

bool VanillaRefinement::runsAt(int32_t step) const {
    if (step >= config_.densifyUntil) return false;
    // Before densifyUntil, a step runs when it is past densifyFrom or when it is an opacity-reset
    // step.
    return step > config_.densifyFrom || opacityResetAt(step);
}

bool VanillaRefinement::needsGradStats(int32_t step) const {
    return step > config_.densifyFrom;
}

RefinementOutcome VanillaRefinement::apply(int32_t step, const RefinementLimits& limits, Splats& splats,
                                           AdamMoments& moments, const std::vector<float>& gradSum,
                                           const std::vector<float>& gradHits, uint64_t& rngState) const {
    RefinementOutcome outcome;
    std::string& text = outcome.summary;
    const bool densify = step > config_.densifyFrom;
    if (densify) {
        DensifyParams p;
        p.gradThreshold = config_.gradThreshold;
        p.percentDense = config_.percentDense;
        p.bigSplatFactor = config_.bigSplatFactor;
        p.minOpacity = config_.minOpacity;
        p.extent = limits.sceneExtent;
        // Large splats are pruned only once the step is past the first opacity-reset interval.
        p.pruneBig = step > config_.opacityResetEvery;
        p.maxCount = limits.splatCap;
        const DensifyCounts c = densifyVanilla(splats, moments, gradSum, gradHits, p, rngState);
        text = std::to_string(c.cloned) + " cloned, " + std::to_string(c.split) + " split, " +
               std::to_string(c.pruned) + " pruned -> " + std::to_string(splats.count) + " splats";
        outcome.changed = c.cloned + c.split + c.pruned > 0;
    }
    if (opacityResetAt(step)) {
        // Opacities are capped at twice minOpacity, so a reset alone never takes a splat below the
        // pruning threshold.
        resetOpacity(splats, moments, 2.0f * config_.minOpacity);
        if (densify) text += "; ";
        text += "opacity reset";
        outcome.changed = true;
    }
    return outcome;
}

// ---- MCMC ----

McmcRefinement::McmcRefinement(const TrainConfig& config)
    : growUntil_(stepFraction(config.iterations, config.mcmcGrowUntil)),
      relocateUntil_(stepFraction(config.iterations, config.mcmcRelocateUntil)) {}

bool McmcRefinement::gathersGradStats(int32_t) const {
    return true;
}

bool McmcRefinement::runsAt(int32_t step) const {
    // Growth includes growUntil itself, matching the step <= growUntil_ test in apply, while
    // relocation stops before relocateUntil.
    return step < relocateUntil_ || step <= growUntil_;
}

bool McmcRefinement::needsGradStats(int32_t) const {
    return true;
}

RefinementOutcome McmcRefinement::apply(int32_t step, const RefinementLimits& limits, Splats& splats,
                                        AdamMoments& moments, const std::vector<float>& gradSum,
                                        const std::vector<float>& gradHits, uint64_t& rngState) const {
    const uint64_t before = splats.count;
    // The weights are taken once, before relocation. Relocation keeps the count, so their indices
    // still match the splats when growth uses them.
    const std::vector<float> weights = samplingWeights(splats, gradSum, gradHits);
    const uint64_t relocated = step < relocateUntil_ ? mcmcRelocate(splats, moments, &weights, rngState) : 0;
    if (step <= growUntil_) {
        const uint64_t target = mcmcGrowTarget(step, growUntil_, limits.startCount, limits.splatCap);
        mcmcGrow(splats, moments, target, &weights, rngState);
    }
    return {"relocated " + std::to_string(relocated) + ", " + std::to_string(splats.count) + " splats",
            relocated > 0 || splats.count != before};
}

std::unique_ptr<Refinement> makeRefinement(const TrainConfig& config) {
    // Any technique other than Vanilla gets MCMC.
    if (config.technique == Technique::Vanilla) return std::make_unique<VanillaRefinement>(config);
    return std::make_unique<McmcRefinement>(config);
}

}  // namespace tesk::gs
