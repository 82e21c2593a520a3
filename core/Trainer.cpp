/*
 * Runs Gaussian-splat training on the GPU one step at a time. The constructor sizes the run
 * against device memory and binding limits, initialises splats from the sparse cloud and uploads
 * them. step() picks the next view of a shuffled pass, renders it, and records loss, backward and
 * Adam passes in one submission. Every refineEvery steps it may hand the active splats to the
 * refinement policy on the host, which downloads splats and moments, edits them, grows the store
 * when needed and uploads them again. Growing can lower the splat cap when GPU memory runs out.
 */
#include "core/Trainer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include "core/Camera.h"
#include "core/Dataset.h"
#include "core/Image.h"
#include "core/KernelRegistry.h"
#include "core/Random.h"
#include "core/RefinementOps.h"
#include "core/SplatInit.h"
#include "core/TrainerSchedule.h"
#include "core/VulkanContext.h"

namespace tesk::gs {

namespace {

// Bytes of one splat's largest parameter buffer entry (45 SH floats): the per-splat limit of one binding.
constexpr uint64_t kShRestBytesPerSplat = 45 * sizeof(float);

// Random points a Vanilla run starts from when the sparse cloud is (nearly) empty; the fill's own size.
constexpr uint64_t kRandomFillCount = 10000;

int64_t nowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double millisecondsSince(int64_t start) {
    return static_cast<double>(nowNanoseconds() - start) / 1e6;
}

}  // namespace

Trainer::Trainer(VulkanContext& context, KernelRegistry& registry, const Dataset& dataset,
                 const TrainConfig& config, LogFn log)
    : context_(context), registry_(registry), dataset_(dataset), config_(config), log_(std::move(log)) {
    // The seed is taken from the configuration as given and becomes the running state shared by
    // the view shuffle and refinement.
    rngState_ = config_.seed;
    config_ = normaliseTrainConfig(config_);
    // sceneExtent_ is 10% larger than the dataset radius; it feeds the learning-rate schedules and
    // the refinement limits.
    sceneExtent_ = dataset_.radius * 1.1f;

    recorder_ = std::make_unique<CommandRecorder>(context_, registry_);
    transfer_ = std::make_unique<Transfer>(context_);
    renderer_ = std::make_unique<Renderer>(context_, registry_, true);

    // What the device can hold: the memory fit, every parameter buffer within one storage binding, and the
    // largest training picture within the loss buffers' binding range. The per-pixel buffers hold one view
    // at a time, so the view with the most pixels decides, not the widest and tallest views together.
    const DeviceInfo& info = context_.info();
    // Size checks run before any buffer is allocated; negative largest sizes are passed as zero.
    checkTrainingImageSize(info, static_cast<uint64_t>(std::max(dataset_.largestWidth, 0)),
                           static_cast<uint64_t>(std::max(dataset_.largestHeight, 0)));
    GpuFit fit = computeGpuFit(context_, dataset_.largestWidth, dataset_.largestHeight);
    const uint64_t memoryFit = fit.maxFit;
    // A reported range of 0 is taken as no binding limit. Otherwise each splat's 180-byte sh_rest
    // entry must fit in one binding, so a 2^31-byte range allows 11930464 splats.
    const uint64_t rangeFit =
        info.maxStorageBufferRange > 0 ? info.maxStorageBufferRange / kShRestBytesPerSplat : UINT64_MAX;
    fit.maxFit = std::min(fit.maxFit, rangeFit);
    maxFit_ = fit.maxFit;

    const uint64_t points = dataset_.points.size();
    SplatInitOptions init;
    init.scaleFactor = 1.0f;
    init.extent = dataset_.radius;
    std::copy(dataset_.centre, dataset_.centre + 3, init.centre);
    init.randomIfFew = true;
    init.seed = config_.seed;

    Splats splats;
    uint64_t capacity = 0;
    if (config_.technique == Technique::Vanilla) {
        // A configured budget is used only when it is nonzero and no larger than the device fit;
        // otherwise the fit itself is the cap.
        splatCap_ =
            config_.splatBudget != 0 && config_.splatBudget <= maxFit_ ? config_.splatBudget : maxFit_;
        // A cloud too small to start from is filled with random points; leave room for the whole fill so
        // that a run without sparse points does not start from a single splat.
        const uint64_t wanted = points < 100 ? points + kRandomFillCount : points;
        // For example, 40 sparse points ask for 10040 splats; the request is at least 1 and at
        // most the cap.
        init.count = std::min(std::max<uint64_t>(wanted, 1), splatCap_);
        init.exactCount = false;
        init.opacity = config_.vanillaStartOpacity;
        splats = initSplats(dataset_.points, init);
        // Initial capacity is twice the start count with a floor of 200000, never above the cap,
        // so 300000 initial splats reserve 600000 slots.
        capacity = std::min(std::max<uint64_t>(2 * splats.count, 200000), splatCap_);
    } else {
        const uint64_t budget =
            config_.splatBudget != 0 ? config_.splatBudget : defaultMcmcBudget(config_.iterations);
        // This message appears only when the binding range, not memory, is the limit. When both
        // are short, checkMcmcBudget reports memory, because fit.maxFit already includes rangeFit.
        if (budget > rangeFit && budget <= memoryFit) {
            // Memory would do, but one parameter buffer would exceed what a kernel can bind at once.
            throw std::runtime_error("A budget of " + std::to_string(budget) +
                                     " splats needs parameter buffers larger than this GPU can bind (" +
                                     std::to_string(info.maxStorageBufferRange >> 20) +
                                     " MB). The largest budget that fits is about " +
                                     std::to_string(rangeFit / 1000 * 1000) + ".");
        }
        checkMcmcBudget(budget, fit, dataset_.largestWidth, dataset_.largestHeight);
        splatCap_ = budget;
        startCount_ = mcmcStartCount(config_.mcmcStartCount, splatCap_);
        // MCMC initialises exactly the whole budget at once, so capacity equals the cap from the
        // start.
        init.count = splatCap_;
        init.exactCount = true;
        // Every MCMC splat starts at opacity 1/(e^2+1), about 0.119, whose logit is -2.
        init.opacity = 1.0f / (std::exp(2.0f) + 1.0f);
        splats = initSplats(dataset_.points, init);
        capacity = splatCap_;
    }

    // The store must be allocated before the upload. In both branches capacity is at least
    // splats.count, since the count never exceeds the cap.
    growCapacity(capacity);
    store_.upload(*transfer_, splats, nullptr);
    // All budget splats are uploaded, but the active count is cut to the start count; the rest
    // stay in the store beyond it.
    if (config_.technique == Technique::MCMC) store_.count = std::min(startCount_, splats.count);
    refinement_ = makeRefinement(config_);

    if (log_) {
        const bool vanilla = config_.technique == Technique::Vanilla;
        say(std::string(techniqueName(config_.technique)) + ": " +
            std::to_string(dataset_.trainViews.size()) + " training views, " +
            std::to_string(dataset_.heldOutViews.size()) + " held out, " + std::to_string(points) +
            " sparse points; starting with " + std::to_string(store_.count) + " splats" +
            (vanilla ? " (cap " : " (budget ") + std::to_string(splatCap_) +
            "). Device: " + describeDevice(info));
    }
}

Trainer::~Trainer() = default;

void Trainer::say(const std::string& line) const {
    if (log_) log_(line);
}

double Trainer::meansLearningRate(int32_t step) const {
    return meansLearningRateAt(config_, step, sceneExtent_, dataset_.radius);
}

int32_t Trainer::evaluationShDegree() const {
    return shDegreeAt(std::max(stepCount_, 0), config_.shDegreeInterval, config_.shDegree);
}

StepResult Trainer::step(bool wantLoss) {
    const int64_t now = nowNanoseconds();
    // An interval is recorded only when an earlier start exists, and restartStepClock() zeroes
    // lastStepTime_ to skip one. Only the last 50 intervals are kept for meanStepMs.
    if (stepCount_ > 0 && lastStepTime_ != 0) {
        stepTimes_.push_back(static_cast<double>(now - lastStepTime_) / 1e6);
        if (stepTimes_.size() > 50) stepTimes_.pop_front();
    }
    lastStepTime_ = now;
    timings_ = StepTimings{};

    stepCount_ += 1;
    const int32_t s = stepCount_;

    // Each pass visits every training view once, in an order shuffled from the identity.
    if (viewCursor_ >= viewOrder_.size()) {
        const uint64_t T = dataset_.trainViews.size();
        viewOrder_.resize(T);
        std::iota(viewOrder_.begin(), viewOrder_.end(), uint64_t{0});
        for (uint64_t i = T; i >= 2; --i) {
            const uint64_t j = splitmix64(rngState_) % i;
            std::swap(viewOrder_[i - 1], viewOrder_[j]);
        }
        viewCursor_ = 0;
    }
    TrainingView& view = *dataset_.trainViews[viewOrder_[viewCursor_]];
    viewCursor_ += 1;

    // Level, SH degree and loss read-back all follow the step number s, which starts at 1.
    const int32_t level = downscaleLevelAt(s, config_.numDownscales, config_.downscaleInterval);
    const ViewLevel scaled = view.atScale(level);
    const Camera& camera = scaled.camera;
    const int32_t sh = shDegreeAt(s, config_.shDegreeInterval, config_.shDegree);
    // Only the first store_.count splats are drawn; the count is narrowed to 32 bits for the
    // kernels.
    const auto n = static_cast<uint32_t>(store_.count);
    const bool readLoss = lossReadAt(s, wantLoss);

    StepResult result;
    result.step = s;
    result.activeShDegree = sh;
    result.downscaleLevel = level;

    // Two waits per step: the pair count read back by project(), then everything else in one batch, so
    // that the device never idles between passes.
    int64_t t0 = nowNanoseconds();
    // project() waits on the device because the pair count it returns sizes the rasterisation that
    // follows.
    renderer_->stageGroundTruth(*scaled.image);
    const uint32_t pairs = renderer_->project(*recorder_, store_, n, camera, static_cast<uint32_t>(sh));
    result.pairCount = pairs;
    timings_.projectMs = millisecondsSince(t0);

    t0 = nowNanoseconds();
    renderer_->rasterize(*recorder_, store_, n, camera, pairs, config_.background);
    // Regulariser weights for step s and n splats join the SSIM weight in the loss.
    const McmcRegularisers reg = mcmcRegularisers(config_, s, n);
    LossWeights weights;
    weights.ssimWeight = config_.ssimWeight;
    weights.opacityRegularisation = reg.opacity;
    weights.scaleRegularisation = reg.scale;
    renderer_->lossAndBackward(*recorder_, store_, n, camera, static_cast<uint32_t>(sh), weights,
                               config_.background, readLoss);

    recorder_->section("adam");
    const bool mcmc = config_.technique == Technique::MCMC;
    // Gradient statistics are recorded before Adam in the same batch, with half the view's width
    // and height passed along.
    if (refinement_->gathersGradStats(s)) {
        store_.recordGradStats(*recorder_, renderer_->buffer("d_uv"), renderer_->buffer("valid"),
                               mcmc ? kGradStatsMcmc : kGradStatsVanilla,
                               static_cast<float>(camera.width) * 0.5f,
                               static_cast<float>(camera.height) * 0.5f);
    }
    adamStep(s);
    if (mcmc) {
        // MCMC adds noise after the Adam update, seeded by the step and the configured seed,
        // scaled by mcmcNoiseScale.
        const auto noise = static_cast<float>(mcmcNoiseScale(config_, s, dataset_.radius));
        store_.recordAddNoise(*recorder_, static_cast<uint32_t>(s), config_.seed, noise);
    }
    // This is the step's second and last wait; the loss read and refinement below need the
    // finished work.
    recorder_->submitAndWait();
    timings_.trainMs = millisecondsSince(t0);

    if (readLoss) {
        const LossStats stats = renderer_->readLoss(camera);
        const double w = config_.ssimWeight;
        // The loss blends L1 and 1 - SSIM: with weight 0.2, L1 0.05 and SSIM 0.9 it is 0.8*0.05 +
        // 0.2*0.1 = 0.06.
        result.loss = static_cast<float>((1.0 - w) * stats.l1 + w * (1.0 - stats.ssim));
        result.psnr = static_cast<float>(psnrFromStats(stats));
    }

    // Refinement is considered every refineEvery steps; the policy's runsAt() can still skip it.
    if (s % config_.refineEvery == 0) {
        t0 = nowNanoseconds();
        refine(s, result);
        timings_.refineMs = millisecondsSince(t0);
    }

    result.splatCount = store_.count;
    if (!stepTimes_.empty())
        result.meanStepMs = std::accumulate(stepTimes_.begin(), stepTimes_.end(), 0.0) /
                            static_cast<double>(stepTimes_.size());
    return result;
}

void Trainer::adamStep(int32_t t) {
    // Each parameter group gets one Adam pass with its own learning rate for step t, all recorded
    // into the current batch.
    const GroupLearningRates rates = groupLearningRates(config_, t, sceneExtent_, dataset_.radius);
    for (int g = 0; g < kGroupCount; ++g)
        store_.recordAdam(*recorder_, g, rates.lr[g], static_cast<uint32_t>(t));
}

void Trainer::refine(int32_t step, StepResult& result) {
    if (!refinement_->runsAt(step)) return;

    Splats splats;
    AdamMoments moments;
    // The host edits the active splats together with their moments, so added or removed splats
    // keep matching moment rows.
    downloadActive(splats, &moments);
    // Non-finite values are reset before the policy sees them.
    const uint64_t diverged = resetNonFinite(splats, moments);
    if (diverged > 0)
        say("step " + std::to_string(step) + ": reset " + std::to_string(diverged) + " diverged splats");

    std::vector<float> gradSum, gradHits;
    // Gradient statistics are downloaded only when the policy asks; otherwise apply() gets empty
    // vectors.
    if (refinement_->needsGradStats(step)) {
        gradSum = downloadFloats(store_.gradSum, splats.count);
        gradHits = downloadFloats(store_.gradHits, splats.count);
    }
    const RefinementLimits limits{splatCap_, startCount_, sceneExtent_};
    RefinementOutcome outcome =
        refinement_->apply(step, limits, splats, moments, gradSum, gradHits, rngState_);

    // The store must hold the new count before the upload; growing may also remove splats and
    // lower splatCap_.
    if (splats.count > store_.capacity) growAfterRefinement(step, splats, moments);
    uploadActive(splats, &moments);
    // The accumulators are zeroed so that the next window of gradient statistics starts empty.
    transfer_->fill(store_.gradSum, 0);
    transfer_->fill(store_.gradHits, 0);
    result.refinementLog = std::move(outcome.summary);
    result.refinementChanged = outcome.changed;
}

void Trainer::growCapacity(uint64_t capacity) {
    // Test hook: a nonzero allocationLimit_ makes larger capacities fail like an out-of-memory
    // allocation, after clearing the store.
    if (allocationLimit_ != 0 && capacity > allocationLimit_) {
        store_.clear();
        throw std::runtime_error("Out of GPU memory allocating 'means' (" + std::to_string(capacity) +
                                 " splats). Lower the splat budget or the training resolution.");
    }
    // The renderer's per-splat, per-pixel and per-tile scratch is reserved for the same capacity
    // right after the store.
    store_.allocate(context_, capacity, true);
    // Pixels for the view with the most of them; tiles for a grid as wide as the widest view and as tall as
    // the tallest, which covers every view's grid.
    const uint64_t pixels = static_cast<uint64_t>(std::max(dataset_.largestWidth, 1)) *
                            static_cast<uint64_t>(std::max(dataset_.largestHeight, 1));
    const auto W = static_cast<uint32_t>(std::max(dataset_.maxWidth, 1));
    const auto H = static_cast<uint32_t>(std::max(dataset_.maxHeight, 1));
    renderer_->reserve(capacity, pixels, tilesAlong(W), tilesAlong(H));
}

void Trainer::growAfterRefinement(int32_t step, Splats& splats, AdamMoments& moments) {
    const uint64_t count = splats.count;
    const uint64_t previous = store_.capacity;
    // The target is 1.5 times the larger of the new count and the old capacity, capped. A count of
    // 250000, a capacity of 200000 and a cap of 1000000 give 375000.
    const uint64_t wanted = std::min(std::max(count + count / 2, previous * 3 / 2), splatCap_);
    // The separate view renderer is released before the store is reallocated.
    viewRenderer_.reset();
    // Most room first, then just enough, then what the store held before, which is known to fit.
    std::vector<uint64_t> tries = {wanted};
    // With the numbers above, the tries are 375000, 250000 and 200000; the last is skipped when
    // the old capacity already holds the count.
    if (count < wanted) tries.push_back(count);
    if (previous < count) tries.push_back(previous);
    std::string failure;
    for (uint64_t capacity : tries) {
        try {
            growCapacity(capacity);
        } catch (const std::runtime_error& e) {
            // Only the first failure's message is kept; it goes into the warning, or is rethrown
            // when every try fails.
            if (failure.empty()) failure = e.what();
            continue;
        }
        // A fallback below the count means splats must be removed to fit, e.g. 50000 when 250000
        // splats get 200000 slots.
        if (capacity < count) {
            // Keep the most opaque splats; the dropped ones contribute least to the picture.
            std::vector<uint64_t> order(static_cast<size_t>(count));
            std::iota(order.begin(), order.end(), uint64_t{0});
            const uint64_t drop = count - capacity;
            // nth_element puts the lowest-opacity indices first, and equal logits put higher
            // indices first, so the choice is deterministic. Comparing logits orders the same as
            // comparing opacities.
            std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(drop), order.end(),
                             [&](uint64_t a, uint64_t b) {
                                 return splats.opacity[a] != splats.opacity[b]
                                            ? splats.opacity[a] < splats.opacity[b]
                                            : a > b;
                             });
            std::vector<uint8_t> remove(static_cast<size_t>(count), 0);
            for (uint64_t k = 0; k < drop; ++k) remove[order[k]] = 1;
            removeSplats(splats, moments, remove);
        }
        // Any capacity below the target becomes the new cap, which the refinement limits then use.
        if (capacity < wanted) {
            splatCap_ = capacity;
            say("step " + std::to_string(step) + ": GPU memory ran out growing to " + std::to_string(wanted) +
                " splats (" + failure + "); continuing with at most " + std::to_string(capacity) + " splats");
        }
        return;
    }
    // Reached only when every try, the old capacity included, has failed.
    throw std::runtime_error(failure);
}

uint64_t Trainer::resetNonFinite(Splats& splats, AdamMoments& moments) {
    return gs::resetNonFinite(splats, moments);
}

std::vector<float> Trainer::downloadFloats(const GpuBuffer& buffer, uint64_t n) {
    std::vector<float> values(static_cast<size_t>(n));
    // An empty request skips the transfer and returns an empty vector.
    if (n > 0) transfer_->download(buffer, values.data(), n * sizeof(float));
    return values;
}

void Trainer::downloadActive(Splats& splats, AdamMoments* moments) {
    // Only the active count is downloaded, not the whole capacity.
    store_.download(*transfer_, splats, moments, store_.count);
}

void Trainer::uploadActive(const Splats& splats, const AdamMoments* moments) {
    store_.upload(*transfer_, splats, moments);
}

}  // namespace tesk::gs
