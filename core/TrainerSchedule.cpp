/*
 * Pure schedule functions of a step and a configuration. They hold no state, so the trainer can
 * call any of them in any order. normaliseTrainConfig fills in the automatic values that the other
 * functions expect. The learning-rate, regulariser, growth and noise helpers build on
 * exponentialLearningRate and meansLearningRateAt.
 */
#include "core/TrainerSchedule.h"

#include <algorithm>
#include <cmath>

namespace tesk::gs {

// Half the run, floored at 1 and capped at 15000: 30000 iterations give 15000, 10000 give 5000,
// and 1 gives max(0, 1) = 1.
int32_t autoDensifyUntil(int32_t iterations) {
    return std::min(std::max(iterations / 2, 1), 15000);
}

// For example, 30000 iterations give min(10000, 3000) = 3000 for Vanilla and 10000 for MCMC; 2
// iterations give 0, raised to 1 under both.
int32_t autoDownscaleInterval(int32_t iterations, Technique technique) {
    const int32_t third = iterations / 3;
    if (technique == Technique::Vanilla) return std::max(std::min(third, 3000), 1);
    return std::max(third, 1);
}

// Iterations are clamped before the automatic fills read them, so a non-positive iteration count
// still yields windows of at least 1. Any densifyUntil or downscaleInterval below 1 means "choose
// automatically".
TrainConfig normaliseTrainConfig(const TrainConfig& config) {
    TrainConfig c = config;
    c.iterations = std::max(c.iterations, 1);
    c.shDegree = std::clamp(c.shDegree, 0, 3);
    c.refineEvery = std::max(c.refineEvery, 1);
    if (c.densifyUntil < 1) c.densifyUntil = autoDensifyUntil(c.iterations);
    if (c.downscaleInterval < 1) c.downscaleInterval = autoDownscaleInterval(c.iterations, c.technique);
    return c;
}

// The level drops by one every interval steps until it reaches 0. With 2 downscales and interval
// 3000, steps 0–2999 give level 2, steps 3000–5999 give 1, and every later step gives 0. A
// non-positive interval is treated as 1.
int32_t downscaleLevelAt(int32_t step, int32_t numDownscales, int32_t downscaleInterval) {
    if (numDownscales <= 0) return 0;
    const int32_t interval = std::max(downscaleInterval, 1);
    return std::max(numDownscales - step / interval, 0);
}

// A non-positive interval renders the full degree from the start. Otherwise the degree rises by
// one per interval up to shDegree: interval 1000 and degree 3 give 2 at step 2500 and 3 from step
// 3000. Negative steps count as 0.
int32_t shDegreeAt(int32_t step, int32_t shDegreeInterval, int32_t shDegree) {
    if (shDegreeInterval <= 0) return shDegree;
    return std::min(std::max(step, 0) / shDegreeInterval, shDegree);
}

// Step 0 also reads the loss, since 0 % 500 == 0.
bool lossReadAt(int32_t step, bool wanted) {
    return wanted || step == 100 || step % 500 == 0;
}

// Computes init·scale·(final/init)^(step/iterations). It gives init·scale at step 0 and
// final·scale at step == iterations, and steps past the end keep decaying. Flooring init at 1e-12
// keeps the ratio finite when init is 0, and flooring iterations at 1 avoids division by zero.
double exponentialLearningRate(int32_t step, int32_t iterations, double init, double final, double scale) {
    const double fraction = static_cast<double>(step) / static_cast<double>(std::max(iterations, 1));
    return init * scale * std::pow(final / std::max(init, 1e-12), fraction);
}

// Only the scale argument differs between the two techniques. Vanilla ignores sceneRadius and MCMC
// ignores sceneExtent, and each uses its own init and final pair.
double meansLearningRateAt(const TrainConfig& config, int32_t step, float sceneExtent, float sceneRadius) {
    if (config.technique == Technique::Vanilla)
        return exponentialLearningRate(step, config.iterations, config.meansLrInit, config.meansLrFinal,
                                       sceneExtent);
    return exponentialLearningRate(step, config.iterations, config.mcmcMeansLrInit, config.mcmcMeansLrFinal,
                                   sceneRadius);
}

GroupLearningRates groupLearningRates(const TrainConfig& config, int32_t step, float sceneExtent,
                                      float sceneRadius) {
    // Only the means rate (group 0) follows the schedule. Groups 1–5 are constants of the
    // configuration, with the opacity rate picked by technique.
    GroupLearningRates r{};
    r.lr[0] = static_cast<float>(meansLearningRateAt(config, step, sceneExtent, sceneRadius));
    r.lr[1] = config.scalesLr;
    r.lr[2] = config.quatsLr;
    r.lr[3] = config.technique == Technique::Vanilla ? config.opacityLr : config.mcmcOpacityLr;
    r.lr[4] = config.shDcLr;
    // The rest-of-SH rate is the DC rate divided by the divisor; for example, 0.0025 / 20 gives
    // 0.000125.
    r.lr[5] = config.shDcLr / config.shRestLrDivisor;
    return r;
}

double mcmcRegDecay(int32_t step, int32_t iterations) {
    // With 10000 iterations the factor is 1 at step 0, 0.5 at step 4500 and 0 from step 9000 on.
    // Clamping at 0 stops it turning negative afterwards.
    return std::max(1.0 - static_cast<double>(step) / (0.9 * static_cast<double>(iterations)), 0.0);
}

// Vanilla has no regularisers and gets zero weights. Under MCMC the opacity weight is divided by
// the active count and the scale weight by three times that count. An active count of 0 is treated
// as 1, so there is no division by zero.
McmcRegularisers mcmcRegularisers(const TrainConfig& config, int32_t step, uint64_t activeCount) {
    if (config.technique == Technique::Vanilla) return {0.0f, 0.0f};
    const double decay = mcmcRegDecay(step, config.iterations);
    const double n = static_cast<double>(std::max<uint64_t>(activeCount, 1));
    return {static_cast<float>(config.mcmcOpacityReg * decay / n),
            static_cast<float>(config.mcmcScaleReg * decay / (3.0 * n))};
}

int32_t stepFraction(int32_t iterations, float fraction) {
    // For example, 30000 iterations at 0.5f gives 15000. The product is truncated toward zero, not
    // rounded.
    return static_cast<int32_t>(static_cast<float>(iterations) * fraction);
}

// When the cap is at or below the start count, the cap is returned at once, which can be lower
// than startCount. Otherwise progress is clamped to [0, 1]. For example, start 1000, cap 5000 and
// growUntil 1000 give 1000 + floor(0.25·4000) = 2000 at step 250, and 5000 from step 1000 on.
uint64_t mcmcGrowTarget(int32_t step, int32_t growUntil, uint64_t startCount, uint64_t cap) {
    if (cap <= startCount) return cap;
    const double progress =
        std::min(static_cast<double>(step) / static_cast<double>(std::max(growUntil, 1)), 1.0);
    const auto grown =
        startCount + static_cast<uint64_t>(std::floor(progress * static_cast<double>(cap - startCount)));
    return std::min(cap, grown);
}

double mcmcNoiseScale(const TrainConfig& config, int32_t step, float sceneRadius) {
    // sceneRadius is passed as both extent and radius, so the noise scales with the scene radius
    // under either technique.
    return meansLearningRateAt(config, step, sceneRadius, sceneRadius) * config.mcmcNoiseLr;
}

// For example, with configured 500000 and cap 300000 the result is 150000. Configured 2000 and cap
// 1500 give max(750, 1000) = 1000. Configured 2000 and cap 800 give 1000, which the final min
// lowers to 800.
uint64_t mcmcStartCount(uint64_t configured, uint64_t cap) {
    uint64_t start = configured;
    if (start > cap) start = std::max<uint64_t>(cap / 2, 1000);
    return std::min(start, cap);
}

}  // namespace tesk::gs
