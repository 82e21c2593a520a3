#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/RefinementOps.h"
#include "core/Splats.h"
#include "core/TrainConfig.h"

// The two refinement techniques. Vanilla densifies splats with large screen-space gradients (clone small,
// split large), prunes transparent and oversized ones and periodically caps opacities. MCMC keeps the count
// on a budget: dead splats are relocated onto live ones drawn by weight, and new ones are added the same way
// until the budget is reached. Both work on host copies; the trainer downloads and uploads around them.
namespace tesk::gs {

// What Vanilla densification is given.
struct DensifyParams {
    float gradThreshold = 0.0002f;  // densify above this mean screen-space gradient
    float percentDense = 0.01f;     // clone when the largest scale is at most this x extent, else split
    float bigSplatFactor = 0.1f;    // with pruneBig, prune when the largest scale exceeds this x extent
    float minOpacity = 0.005f;      // prune below this opacity
    float extent = 1.0f;            // scene extent
    bool pruneBig = false;
    uint64_t maxCount = 0;  // most splats after densification; 0 = no limit
};

struct DensifyCounts {
    uint64_t cloned = 0;
    uint64_t split = 0;
    uint64_t pruned = 0;
};

// MCMC sampling weights: opacity x mean gradient, relative to the largest mean gradient.
std::vector<float> samplingWeights(const Splats& splats, const std::vector<float>& gradSum,
                                   const std::vector<float>& gradHits);

// Moves every dead splat (opacity below 0.005) onto a live one drawn by weight (by opacity without weights).
// Returns how many were moved; 0 and nothing changed when there are no dead or no live splats.
uint64_t mcmcRelocate(Splats& splats, AdamMoments& moments, const std::vector<float>* weights,
                      uint64_t& rngState);

// Adds splats drawn by weight up to `target`; returns the new count.
uint64_t mcmcGrow(Splats& splats, AdamMoments& moments, uint64_t target, const std::vector<float>* weights,
                  uint64_t& rngState);

// Clones, splits and prunes. The result holds the kept splats in order (with their moments), then the
// clones, then the split children (with zero moments).
DensifyCounts densifyVanilla(Splats& splats, AdamMoments& moments, const std::vector<float>& gradSum,
                             const std::vector<float>& gradHits, const DensifyParams& params,
                             uint64_t& rngState);

// What a technique needs to know of the run besides its configuration; the trainer owns these values and
// they change on resume.
struct RefinementLimits {
    uint64_t splatCap = 0;    // the most splats the run may hold
    uint64_t startCount = 0;  // MCMC: the active count growth starts from
    float sceneExtent = 1.0f;
};

// What one refinement did: its summary (may be empty) and whether any splat was added, removed or changed.
struct RefinementOutcome {
    std::string summary;
    bool changed = false;
};

// One technique's refinement schedule and operation over host copies of the splats. The trainer asks when
// to gather gradient statistics and when to download, then hands the splats over.
class Refinement {
  public:
    virtual ~Refinement() = default;

    // Whether the step accumulates screen-space gradient statistics on the GPU.
    virtual bool gathersGradStats(int32_t step) const = 0;
    // Whether a refinement step (a multiple of refineEvery) changes the splats at all.
    virtual bool runsAt(int32_t step) const = 0;
    // Whether apply() reads the gradient statistics at this step.
    virtual bool needsGradStats(int32_t step) const = 0;
    // Refines the host copies.
    virtual RefinementOutcome apply(int32_t step, const RefinementLimits& limits, Splats& splats,
                                    AdamMoments& moments, const std::vector<float>& gradSum,
                                    const std::vector<float>& gradHits, uint64_t& rngState) const = 0;
};

// Clone, split and prune while densifying; opacity resets every opacityResetEvery steps.
class VanillaRefinement final : public Refinement {
  public:
    explicit VanillaRefinement(const TrainConfig& config) : config_(config) {}
    bool gathersGradStats(int32_t step) const override;
    bool runsAt(int32_t step) const override;
    bool needsGradStats(int32_t step) const override;
    RefinementOutcome apply(int32_t step, const RefinementLimits& limits, Splats& splats,
                            AdamMoments& moments, const std::vector<float>& gradSum,
                            const std::vector<float>& gradHits, uint64_t& rngState) const override;

  private:
    bool opacityResetAt(int32_t step) const;
    TrainConfig config_;
};

// Relocation until relocateUntil, growth towards the cap until growUntil.
class McmcRefinement final : public Refinement {
  public:
    explicit McmcRefinement(const TrainConfig& config);
    bool gathersGradStats(int32_t step) const override;
    bool runsAt(int32_t step) const override;
    bool needsGradStats(int32_t step) const override;
    RefinementOutcome apply(int32_t step, const RefinementLimits& limits, Splats& splats,
                            AdamMoments& moments, const std::vector<float>& gradSum,
                            const std::vector<float>& gradHits, uint64_t& rngState) const override;

    int32_t growUntil() const { return growUntil_; }
    int32_t relocateUntil() const { return relocateUntil_; }

  private:
    int32_t growUntil_;
    int32_t relocateUntil_;
};

// The technique of a normalised configuration.
std::unique_ptr<Refinement> makeRefinement(const TrainConfig& config);

}  // namespace tesk::gs
