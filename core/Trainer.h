#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/CommandRecorder.h"
#include "core/GpuBuffer.h"
#include "core/ParameterStore.h"
#include "core/Refinement.h"
#include "core/Renderer.h"
#include "core/Splats.h"
#include "core/TrainConfig.h"

namespace tesk::gs {

class VulkanContext;
class KernelRegistry;
struct Dataset;
struct Camera;

// What one optimisation step did.
struct StepResult {
    int32_t step = 0;            // the step just done, 1 for the first
    uint64_t splatCount = 0;     // active splats after the step (after refinement when it ran)
    double meanStepMs = 0.0;     // mean interval between the starts of the last (up to 50) steps
    int32_t activeShDegree = 0;  // SH degree rendered in this step
    int32_t downscaleLevel = 0;  // the view was rendered at 2^-level of its resolution
    uint32_t pairCount = 0;      // tile/splat pairs rasterized
    std::optional<float> loss;   // set when the loss was read back
    std::optional<float> psnr;   // set together with loss
    std::string refinementLog;   // summary of a refinement in this step; empty otherwise
    bool refinementChanged = false;  // the refinement of this step added, removed or changed splats
};

// Scores of the held-out views; all zero when nothing was scored.
struct EvalResult {
    float psnr = 0.0f;  // mean of the per-view PSNR, dB
    float ssim = 0.0f;
    float l1 = 0.0f;
    int32_t views = 0;
};

// Wall time of the phases of the last step, measured on the host around each GPU submission.
struct StepTimings {
    double projectMs = 0.0;  // projection, depth sort and pair count (the first submit and its read-back)
    double trainMs = 0.0;    // binning, compositing, loss, backward passes and optimiser (the second submit)
    double refineMs = 0.0;   // refinement on the host with its transfers (0 when none ran)
};

// One training run of Gaussian splats on the GPU: owns the parameter store, a recorder, a transfer and the
// renderers, and drives them one step at a time. Belongs to one thread; starts no threads of its own.
class Trainer {
  public:
    using LogFn = std::function<void(const std::string&)>;

    // Normalises the configuration, checks what the GPU can hold, initialises the splats from the dataset's
    // sparse points and uploads them. The dataset must outlive the trainer.
    Trainer(VulkanContext& context, KernelRegistry& registry, const Dataset& dataset,
            const TrainConfig& config, LogFn log);
    ~Trainer();
    Trainer(const Trainer&) = delete;
    Trainer& operator=(const Trainer&) = delete;

    // One optimisation step. The loss is read back on request, at step 100 and at every multiple of 500.
    StepResult step(bool wantLoss);
    // The next step measures no interval from the last one (used after a pause, which is not step time).
    void restartStepClock() { lastStepTime_ = 0; }

    // Scores the held-out views with the current splats at full resolution: the means over the views.
    EvalResult evaluate();
    // The same, one result per held-out view (views = 1 each), in the dataset's order.
    std::vector<EvalResult> evaluateViews();

    // Renders the current splats from `camera`: width x height RGBA8 pixels, valid until the next
    // renderView or until the capacity grows.
    const uint8_t* renderView(const Camera& camera);

    // The current active splats (no moments), shDegree = the configured degree.
    Splats snapshot();

    void exportPly(const std::string& file);
    void exportSplat(const std::string& file);
    void saveCheckpoint(const std::string& file);

    // Continues from a checkpoint of the same technique whose step is below the iteration count. Call at
    // most once, before the first step; on failure the trainer is left as constructed.
    void resume(const std::string& file);

    int32_t stepCount() const { return stepCount_; }
    int32_t iterations() const { return config_.iterations; }
    uint64_t splatCount() const { return store_.count; }
    uint64_t capacity() const { return store_.capacity; }
    uint64_t splatCap() const { return splatCap_; }
    uint64_t startCount() const { return startCount_; }
    uint64_t rngState() const { return rngState_; }
    float sceneExtent() const { return sceneExtent_; }
    const TrainConfig& config() const { return config_; }
    const StepTimings& lastStepTimings() const { return timings_; }
    // GPU time per kernel group from timestamp queries (CommandRecorder::section names); false when the
    // device writes no timestamps.
    bool setProfiling(bool on) { return recorder_->setProfiling(on); }
    std::map<std::string, double> takeGpuProfile() { return recorder_->takeProfile(); }

  private:
    friend struct TrainerTestAccess;

    void refine(int32_t step, StepResult& result);
    void adamStep(int32_t t);
    double meansLearningRate(int32_t step) const;
    void growCapacity(uint64_t capacity);
    // Grows the store for `splats` after refinement; when the GPU memory runs out it keeps the host copy,
    // lowers the cap to what could be allocated, drops the least opaque splats above it and warns.
    void growAfterRefinement(int32_t step, Splats& splats, AdamMoments& moments);
    uint64_t resetNonFinite(Splats& splats, AdamMoments& moments);
    std::vector<float> downloadFloats(const GpuBuffer& buffer, uint64_t n);
    void downloadActive(Splats& splats, AdamMoments* moments);
    void uploadActive(const Splats& splats, const AdamMoments* moments);
    int32_t evaluationShDegree() const;
    std::vector<LossStats> scoreHeldOut();
    void say(const std::string& line) const;

    VulkanContext& context_;
    KernelRegistry& registry_;
    const Dataset& dataset_;
    TrainConfig config_;
    LogFn log_;
    std::unique_ptr<CommandRecorder> recorder_;
    std::unique_ptr<Transfer> transfer_;
    std::unique_ptr<Renderer> renderer_;
    std::unique_ptr<Renderer> viewRenderer_;
    ParameterStore store_;
    uint64_t rngState_ = 0;
    std::vector<uint64_t> viewOrder_;
    uint64_t viewCursor_ = UINT64_MAX;
    int32_t stepCount_ = 0;
    uint64_t splatCap_ = 0;
    float sceneExtent_ = 1.0f;
    uint64_t startCount_ = 0;
    int64_t lastStepTime_ = 0;
    std::deque<double> stepTimes_;

    std::unique_ptr<Refinement> refinement_;
    uint64_t maxFit_ = 0;  // the most splats the device can hold
    StepTimings timings_;
    uint64_t allocationLimit_ = 0;  // tests: capacities above this fail as if out of GPU memory
};

}  // namespace tesk::gs
