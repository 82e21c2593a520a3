#pragma once
#include <cstdint>

#include "core/TrainConfig.h"

// The trainer's schedules as pure functions of the step and the configuration, so that each can be checked
// on its own and the trainer, the engine and the tests agree on them.
namespace tesk::gs {

// Densification window used when none is configured: half the run, at least 1 and at most 15000 steps.
int32_t autoDensifyUntil(int32_t iterations);

// Steps per coarse-to-fine level used when none is configured: a third of the run, at least 1, and for
// Vanilla at most 3000.
int32_t autoDownscaleInterval(int32_t iterations, Technique technique);

// The copy of a configuration the trainer works on: iterations >= 1, SH degree 0..3, refineEvery >= 1,
// and the automatic densification window and level interval filled in.
TrainConfig normaliseTrainConfig(const TrainConfig& config);

// The coarse-to-fine level of a step: the view is rendered at 2^-level of its resolution.
int32_t downscaleLevelAt(int32_t step, int32_t numDownscales, int32_t downscaleInterval);

// The SH degree rendered at a step.
int32_t shDegreeAt(int32_t step, int32_t shDegreeInterval, int32_t shDegree);

// Whether the loss is read back at a step: on request, at step 100 and at every multiple of 500.
bool lossReadAt(int32_t step, bool wanted);

// Exponential decay from init x scale at step 0 to final x scale at the last step.
double exponentialLearningRate(int32_t step, int32_t iterations, double init, double final, double scale);

// The means learning rate of a normalised configuration: Vanilla scales by the scene extent, MCMC by the
// scene radius.
double meansLearningRateAt(const TrainConfig& config, int32_t step, float sceneExtent, float sceneRadius);

// Learning rates of the six parameter groups in group order at a step.
struct GroupLearningRates {
    float lr[6];
};
GroupLearningRates groupLearningRates(const TrainConfig& config, int32_t step, float sceneExtent,
                                      float sceneRadius);

// The MCMC regulariser weight factor: falls linearly from 1 to 0 at 90 % of the run and stays 0.
double mcmcRegDecay(int32_t step, int32_t iterations);

// The MCMC regulariser weights of a step for n active splats.
struct McmcRegularisers {
    float opacity;
    float scale;
};
McmcRegularisers mcmcRegularisers(const TrainConfig& config, int32_t step, uint64_t activeCount);

// A fraction of the run as a step, multiplied in single precision and truncated.
int32_t stepFraction(int32_t iterations, float fraction);

// The active count MCMC grows to by a step: linear from startCount to cap at growUntil.
uint64_t mcmcGrowTarget(int32_t step, int32_t growUntil, uint64_t startCount, uint64_t cap);

// The MCMC position-noise scale of a step.
double mcmcNoiseScale(const TrainConfig& config, int32_t step, float sceneRadius);

// The MCMC count the run starts with: the configured start count, halved cap (at least 1000) when it
// exceeds the cap, and never above the cap.
uint64_t mcmcStartCount(uint64_t configured, uint64_t cap);

}  // namespace tesk::gs
