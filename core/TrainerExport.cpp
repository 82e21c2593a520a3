// The Trainer's operations between and after steps: held-out evaluation, viewport rendering, snapshots,
// scene exports and checkpoints.
#include <algorithm>

#include "core/Camera.h"
#include "core/Checkpoint.h"
#include "core/Dataset.h"
#include "core/PlyFile.h"
#include "core/SplatFile.h"
#include "core/Trainer.h"
#include "core/TrainerSchedule.h"

namespace tesk::gs {

// Scores each held-out view with the main renderer and the current splat count at the evaluation
// SH degree, one submission per view, and returns the scores in dataset order. With no held-out
// views the result is empty. For each view, the ground truth is staged and the loss stage runs
// after projection and rasterisation.
std::vector<LossStats> Trainer::scoreHeldOut() {
    std::vector<LossStats> scores;
    const auto sh = static_cast<uint32_t>(evaluationShDegree());
    const auto n = static_cast<uint32_t>(store_.count);
    for (const auto& view : dataset_.heldOutViews) {
        const Camera& camera = view->camera;
        renderer_->stageGroundTruth(view->image);
        // The pair count returned by projection tells rasterisation how many splat–tile pairs to
        // process.
        const uint32_t pairs = renderer_->project(*recorder_, store_, n, camera, sh);
        renderer_->rasterize(*recorder_, store_, n, camera, pairs, config_.background);
        renderer_->lossForward(*recorder_, camera);
        // Blocks until the recorded work finishes, so the loss read on the next line belongs to
        // this view and not to a previous one.
        recorder_->submitAndWait();
        scores.push_back(renderer_->readLoss(camera));
    }
    return scores;
}

// Gives one result per held-out view, each with a view count of 1. The PSNR is derived from that
// view's loss statistics.
std::vector<EvalResult> Trainer::evaluateViews() {
    std::vector<EvalResult> results;
    for (const LossStats& stats : scoreHeldOut())
        results.push_back({static_cast<float>(psnrFromStats(stats)), static_cast<float>(stats.ssim),
                           static_cast<float>(stats.l1), 1});
    return results;
}

// Averages the per-view PSNR, SSIM and L1. The PSNR is therefore a mean of per-view PSNR values:
// two views at 30 dB and 20 dB give 25. With no held-out views the default EvalResult is returned
// unchanged.
EvalResult Trainer::evaluate() {
    EvalResult result;
    const std::vector<LossStats> scores = scoreHeldOut();
    if (scores.empty()) return result;
    double psnr = 0.0, ssim = 0.0, l1 = 0.0;
    for (const LossStats& stats : scores) {
        psnr += psnrFromStats(stats);
        ssim += stats.ssim;
        l1 += stats.l1;
    }
    const auto count = static_cast<double>(scores.size());
    result.psnr = static_cast<float>(psnr / count);
    result.ssim = static_cast<float>(ssim / count);
    result.l1 = static_cast<float>(l1 / count);
    result.views = static_cast<int32_t>(scores.size());
    return result;
}

// Renders with its own renderer, created the first time and kept in viewRenderer_; resume drops it
// when storage grows. Each call reserves room for the store's capacity, the camera's pixel count
// and its tile grid, then converts the image to RGBA8. The returned pixels belong to
// viewRenderer_.
const uint8_t* Trainer::renderView(const Camera& camera) {
    if (!viewRenderer_) viewRenderer_ = std::make_unique<Renderer>(context_, registry_, false);
    // Widening to 64 bits before the multiply keeps large width × height products from overflowing
    // 32-bit arithmetic.
    viewRenderer_->reserve(store_.capacity, static_cast<uint64_t>(camera.width) * camera.height,
                           tilesAlong(camera.width), tilesAlong(camera.height));
    const auto sh = static_cast<uint32_t>(evaluationShDegree());
    const auto n = static_cast<uint32_t>(store_.count);
    const uint32_t pairs = viewRenderer_->project(*recorder_, store_, n, camera, sh);
    viewRenderer_->rasterize(*recorder_, store_, n, camera, pairs, config_.background);
    viewRenderer_->toRgba8(*recorder_, camera);
    recorder_->submitAndWait();
    return reinterpret_cast<const uint8_t*>(viewRenderer_->rgbaPixels());
}

// Passing nullptr downloads the active splats without their optimiser moments. The configured SH
// degree is stamped on the result.
Splats Trainer::snapshot() {
    Splats splats;
    downloadActive(splats, nullptr);
    splats.shDegree = config_.shDegree;
    return splats;
}

void Trainer::exportPly(const std::string& file) {
    const Splats splats = snapshot();
    // The comment written into the PLY names the technique and the current step count.
    writePly(file, splats,
             std::string("Corvantis ") + techniqueName(config_.technique) + " iteration " +
                 std::to_string(stepCount_));
}

void Trainer::exportSplat(const std::string& file) {
    writeSplat(file, snapshot());
}

// Unlike snapshot, also downloads the Adam moments. The header records the step, the schedule
// settings, the splat cap and start count, the seed and the RNG state, which resume reads back to
// continue the run.
void Trainer::saveCheckpoint(const std::string& file) {
    Splats splats;
    AdamMoments moments;
    downloadActive(splats, &moments);
    splats.shDegree = config_.shDegree;
    CheckpointHeader header;
    header.version = kCheckpointVersion;
    header.technique = static_cast<uint32_t>(config_.technique);
    header.step = static_cast<uint32_t>(stepCount_);
    header.iterations = static_cast<uint32_t>(config_.iterations);
    header.shDegree = static_cast<uint32_t>(config_.shDegree);
    // A negative downscale count is clamped to 0 before the unsigned cast, so it cannot wrap to a
    // huge value.
    header.numDownscales = static_cast<uint32_t>(std::max(config_.numDownscales, 0));
    header.downscaleInterval = static_cast<uint32_t>(config_.downscaleInterval);
    header.groupCount = kGroupCount;
    header.count = splats.count;
    header.cap = splatCap_;
    header.startCount = startCount_;
    header.rngState = rngState_;
    header.seed = config_.seed;
    header.sceneExtent = sceneExtent_;
    writeCheckpoint(file, header, splats, moments);
}

void Trainer::resume(const std::string& file) {
    Splats splats;
    AdamMoments moments;
    const CheckpointHeader header = loadCheckpoint(file, splats, moments);

    // Every non-zero technique value in the header is read as MCMC.
    const Technique technique = header.technique != 0 ? Technique::MCMC : Technique::Vanilla;
    if (technique != config_.technique)
        throw std::runtime_error(std::string("The checkpoint was trained with ") + techniqueName(technique) +
                                 "; continue it with the same technique, or train from the start.");
    // The checkpoint step must be below the configured iteration count. A checkpoint at step 5000
    // needs at least 5001 iterations.
    if (static_cast<int64_t>(header.step) >= config_.iterations)
        throw std::runtime_error("The checkpoint is already at step " + std::to_string(header.step) +
                                 ". Set more iterations than that to continue training it.");
    const uint64_t c = splats.count;
    if (c > maxFit_)
        throw std::runtime_error("The checkpoint holds " + std::to_string(c) +
                                 " splats; this GPU can train about " +
                                 std::to_string(maxFit_ / 1000 * 1000) + ".");

    // Everything that can fail is done before the trainer's own state changes.
    TrainConfig config = config_;
    // A zero interval in the header keeps the current configuration's interval.
    if (header.downscaleInterval != 0)
        config.downscaleInterval = static_cast<int32_t>(header.downscaleInterval);
    // Capping at INT32_MAX keeps the signed cast from turning a large stored value negative. The
    // SH degree below is capped at 3 in the same way.
    config.numDownscales = static_cast<int32_t>(std::min<uint32_t>(header.numDownscales, INT32_MAX));
    config.shDegree = static_cast<int32_t>(std::min<uint32_t>(header.shDegree, 3));
    config.seed = header.seed;
    // The cap never falls below the checkpoint's count. Vanilla also gets room to grow by half,
    // within the cap: with c = 1000 and cap 1200 the target is at least min(1500, 1200) = 1200.
    const uint64_t cap = std::max(splatCap_, c);
    uint64_t target = std::max(store_.capacity, c);
    if (config.technique == Technique::Vanilla) target = std::max(target, std::min(c + c / 2, cap));
    if (target > store_.capacity) {
        // The view renderer is dropped before storage grows; the next renderView builds a new one.
        viewRenderer_.reset();
        growCapacity(target);
    }
    store_.upload(*transfer_, splats, &moments);
    // The gradient accumulators are zeroed so that sums from before the resume do not carry into
    // the loaded splats.
    transfer_->fill(store_.gradSum, 0);
    transfer_->fill(store_.gradHits, 0);

    config_ = config;
    splatCap_ = cap;
    // Only MCMC takes the saved start count, bounded by the possibly raised cap.
    if (config_.technique == Technique::MCMC) startCount_ = std::min(splatCap_, header.startCount);
    stepCount_ = static_cast<int32_t>(header.step);
    rngState_ = header.rngState;
    // The refinement is rebuilt from the adopted configuration, so it uses the checkpoint's
    // schedule settings.
    refinement_ = makeRefinement(config_);
    say("Continuing from the checkpoint at step " + std::to_string(header.step) + " (" + std::to_string(c) +
        " splats) towards " + std::to_string(config_.iterations));
}

}  // namespace tesk::gs
