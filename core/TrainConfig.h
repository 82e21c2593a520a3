#pragma once
#include <cstdint>
#include <string>

namespace tesk::gs {

class VulkanContext;

// How splats are added and removed during training.
enum class Technique : int32_t {
    Vanilla = 0,  // densify by gradient, prune, reset opacity
    MCMC = 1,     // fixed budget, relocation of dead splats, growth by sampling
};

// What the trainer is told. The default constructor gives the values a fresh run starts from; the trainer
// works on a normalised copy.
struct TrainConfig {
    Technique technique = Technique::MCMC;
    int32_t iterations = 7000;
    int32_t shDegree = 3;
    int32_t shDegreeInterval = 1000;  // steps per SH degree; <= 0: full degree from the start
    int32_t numDownscales = 2;        // coarse-to-fine levels; <= 0: full resolution throughout
    int32_t downscaleInterval = 0;    // steps per level; <= 0: automatic
    float ssimWeight = 0.2f;
    int32_t refineEvery = 100;
    float background[3] = {0.0f, 0.0f, 0.0f};
    uint64_t seed = 0;
    uint64_t splatBudget = 0;  // 0: automatic

    uint64_t mcmcStartCount = 150000;
    float mcmcGrowUntil = 0.7f;
    float mcmcRelocateUntil = 0.85f;
    float mcmcNoiseLr = 40000.0f;
    float mcmcOpacityReg = 0.01f;
    float mcmcScaleReg = 0.01f;
    float mcmcMeansLrInit = 0.0002f;
    float mcmcMeansLrFinal = 2e-6f;
    float mcmcOpacityLr = 0.01f;

    int32_t densifyFrom = 500;
    int32_t densifyUntil = 0;  // <= 0: automatic
    int32_t opacityResetEvery = 3000;
    float gradThreshold = 0.0002f;
    float percentDense = 0.01f;
    float bigSplatFactor = 0.1f;
    float minOpacity = 0.005f;
    float vanillaStartOpacity = 0.1f;
    float meansLrInit = 0.00016f;
    float meansLrFinal = 1.6e-6f;
    float opacityLr = 0.05f;

    float scalesLr = 0.005f;
    float quatsLr = 0.001f;
    float shDcLr = 0.0025f;
    float shRestLrDivisor = 20.0f;
};

// Accepts "vanilla", "default", "adc", "msplat" (Vanilla) and "mcmc", "metal-gauss", "metalgauss" (MCMC) in
// any case. Leaves `out` unchanged and returns false for anything else.
bool parseTechnique(const std::string& text, Technique& out);

// "Vanilla" for Vanilla, "MCMC" for every other value.
const char* techniqueName(Technique t);

// The MCMC splat budget used when none is configured.
uint64_t defaultMcmcBudget(int32_t iterations);

// Estimated GPU memory of a training run with `splats` splats and a largest training picture of `pixels`.
uint64_t estimateGpuBytes(uint64_t splats, uint64_t pixels);

// bytes / 2^30 with one decimal and " GB".
std::string formatGigabytes(uint64_t bytes);

// How many splats a device can train beside the largest training picture (the view with the most pixels:
// the per-pixel buffers hold one view at a time).
struct GpuFit {
    uint64_t vram = 0;    // device-local memory, limited by the driver's budget when it reports one
    uint64_t maxFit = 0;  // the most splats that fit
};

// Pure form of the fit, for a device described by its numbers: `budget` and `usage` come from the driver's
// memory-budget query (budget 0 when there is none). Throws the training-images message when the pictures
// alone do not fit.
GpuFit computeGpuFit(uint64_t deviceLocalBytes, uint64_t usage, uint64_t budget, uint64_t maxAllocationSize,
                     int32_t width, int32_t height);

// The fit for the context's device.
GpuFit computeGpuFit(const VulkanContext& context, int32_t width, int32_t height);

// Throws the budget message when an MCMC budget does not fit.
void checkMcmcBudget(uint64_t budget, const GpuFit& fit, int32_t width, int32_t height);

}  // namespace tesk::gs
