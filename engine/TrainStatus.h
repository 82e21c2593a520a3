#pragma once
// The records the engine publishes: what a training run is doing, what the viewport scene holds and the
// newest viewport picture. Plain values, copied out under the engine's mutex.
#include <cstdint>
#include <string>
#include <vector>

#include "core/TrainConfig.h"

namespace tesk {

enum class TrainState : uint32_t {
    Idle = 0,
    Loading = 1,
    Training = 2,
    Paused = 3,
    Evaluating = 4,
    Exporting = 5,
    Done = 6,
    Failed = 7,
    Stopped = 8,
};

// "Idle" ... "Stopped"; empty for a value outside the enumeration.
const char* trainStateText(TrainState state);

// Loading to Exporting: a run owns the engine and no second run or scene change may start.
bool isBusyState(TrainState state);

struct LossSample {
    int32_t step = 0;
    float loss = 0.0f;
};

struct TrainStatus {
    TrainState state = TrainState::Idle;
    gs::Technique technique = gs::Technique::MCMC;
    int32_t step = 0;  // optimisation steps done
    int32_t totalSteps = 0;
    uint64_t splats = 0;
    double msPerStep = 0.0;
    double seconds = 0.0;  // step loop only, pauses excluded
    float loss = 0.0f;
    float psnr = 0.0f;
    bool hasLoss = false;
    int32_t shDegree = 0;
    int32_t downscaleLevel = 0;
    std::string message;
    std::vector<LossSample> lossHistory;  // one entry per step that read the loss back
    float heldOutPsnr = 0.0f;
    float heldOutSsim = 0.0f;
    float heldOutL1 = 0.0f;
    int32_t heldOutViews = 0;
    bool hasHeldOut = false;
    std::string exportPath;  // the scene.ply the run wrote; empty when none
    int32_t startStep = 0;   // the checkpoint step a resumed run continued from
};

enum class SceneKind : uint32_t {
    None = 0,
    SparseCloud = 1,
    SplatFile = 2,
    Training = 3,
};

// The box that holds nearly all splat centres (outliers left out), for framing a scene without cameras.
struct SceneBounds {
    bool valid = false;
    float lo[3] = {0, 0, 0};
    float hi[3] = {0, 0, 0};
};

struct SceneInfo {
    SceneKind kind = SceneKind::None;
    uint64_t count = 0;
    std::string label;        // "sparse point cloud", the file path, or the run's label
    uint64_t generation = 0;  // changes whenever the shown scene is replaced, cleared or dropped
    SceneBounds bounds;       // of a splat file; invalid for the other kinds
};

struct ViewportFrame {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint32_t> pixels;  // row-major from the top; R in the lowest byte, alpha 255 in the highest
    uint64_t counter = 0;
};

}  // namespace tesk
