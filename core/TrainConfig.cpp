/*
 * Sizes a training run against GPU memory and turns technique names into values and back. Memory
 * is modelled as a per-splat cost (store slot plus renderer scratch), a per-pixel cost for the
 * largest picture and a fixed reserve. computeGpuFit inverts that model to get the most splats
 * that fit, and checkMcmcBudget compares a budget with the result, using estimateGpuBytes only to
 * word its error.
 */
#include "core/TrainConfig.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "core/ParameterStore.h"

namespace tesk::gs {

namespace {

// GPU bytes of one trained splat slot in the parameter store.
uint64_t storeBytesPerSplat() {
    return ParameterStore::bytesPerSplat(true);
}

// Renderer scratch per splat, per pixel of the largest picture, and the fixed reserve.
constexpr uint64_t kScratchBytesPerSplat = 313;
constexpr uint64_t kBytesPerPixel = 276;
constexpr uint64_t kFixedBytes = 402653184;  // 384 MiB
// Bytes of one splat's sh_rest coefficients, the largest per-splat buffer.
constexpr uint64_t kShRestBytes = 180;

}  // namespace

bool parseTechnique(const std::string& text, Technique& out) {
    std::string word = text;
    // Only ASCII capitals are lowered; any other byte must already match one of the spellings
    // below.
    for (char& c : word)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (word == "vanilla" || word == "default" || word == "adc" || word == "msplat") {
        out = Technique::Vanilla;
        return true;
    }
    if (word == "mcmc" || word == "metal-gauss" || word == "metalgauss") {
        out = Technique::MCMC;
        return true;
    }
    return false;
}

const char* techniqueName(Technique t) {
    return t == Technique::Vanilla ? "Vanilla" : "MCMC";
}

// Under 1000 iterations (negatives included) the budget is 30000, and up to 15000 it is 100000.
// Beyond that it is 40 per iteration less 500000, capped, so 20000 gives 300000 and 25000 or more
// gives 500000.
uint64_t defaultMcmcBudget(int32_t iterations) {
    if (iterations < 1000) return 30000;
    if (iterations <= 15000) return 100000;
    const int64_t grown = 40 * static_cast<int64_t>(iterations) - 500000;
    return static_cast<uint64_t>(std::min<int64_t>(grown, 500000));
}

uint64_t estimateGpuBytes(uint64_t splats, uint64_t pixels) {
    return (storeBytesPerSplat() + kScratchBytesPerSplat) * splats + kBytesPerPixel * pixels + kFixedBytes;
}

std::string formatGigabytes(uint64_t bytes) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.1f GB", static_cast<double>(bytes) / 1073741824.0);
    return text;
}

GpuFit computeGpuFit(uint64_t deviceLocalBytes, uint64_t usage, uint64_t budget, uint64_t maxAllocationSize,
                     int32_t width, int32_t height) {
    GpuFit fit;
    fit.vram = deviceLocalBytes;
    // With a reported budget the heap size is lowered to budget + usage: an 8 GiB heap with 1 GiB
    // usage and a 6 GiB budget gives 7 GiB.
    if (budget != 0) fit.vram = std::min(fit.vram, budget + usage);
    // Only 85% of that figure, truncated to whole bytes, is matched against the model.
    const auto usable = static_cast<uint64_t>(static_cast<double>(fit.vram) * 0.85);
    // Negative sizes count as zero pixels.
    const uint64_t pixels =
        static_cast<uint64_t>(std::max(width, 0)) * static_cast<uint64_t>(std::max(height, 0));
    const uint64_t fixed = kBytesPerPixel * pixels + kFixedBytes;
    // Pictures and reserve are paid before any splat, so when they alone reach the usable memory
    // no splat count fits.
    if (fixed >= usable) {
        throw std::runtime_error("The training images (" + std::to_string(width) + "x" +
                                 std::to_string(height) + ") do not fit in this GPU's " +
                                 formatGigabytes(fit.vram) + ". Lower the training resolution.");
    }
    // Leftover bytes are divided by the per-splat cost and rounded down. The result is also
    // limited so that a sh_rest buffer of 180 bytes per splat stays within one allocation.
    fit.maxFit = std::min((usable - fixed) / (storeBytesPerSplat() + kScratchBytesPerSplat),
                          maxAllocationSize / kShRestBytes);
    return fit;
}

void checkMcmcBudget(uint64_t budget, const GpuFit& fit, int32_t width, int32_t height) {
    if (budget <= fit.maxFit) return;
    const uint64_t pixels =
        static_cast<uint64_t>(std::max(width, 0)) * static_cast<uint64_t>(std::max(height, 0));
    // The suggestion rounds maxFit down to a whole thousand, so 123456 becomes 123000.
    throw std::runtime_error("A budget of " + std::to_string(budget) + " splats needs about " +
                             formatGigabytes(estimateGpuBytes(budget, pixels)) +
                             " of GPU memory; this GPU has " + formatGigabytes(fit.vram) +
                             ". The largest budget that fits is about " +
                             std::to_string(fit.maxFit / 1000 * 1000) + ".");
}

}  // namespace tesk::gs
