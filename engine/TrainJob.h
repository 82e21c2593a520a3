#pragma once
// Everything one training run needs, carried by value from the train stage to the engine.
#include <cstdint>
#include <string>

#include "core/Dataset.h"
#include "core/TrainConfig.h"

namespace tesk {

struct TrainJob {
    std::string datasetDir;             // folder holding the images and the sparse model
    int32_t trainingResolution = 1600;  // largest picture side; below 1 trains at native size
    bool evalMode = true;               // hold views out of training
    int32_t testEvery = 8;              // every testEvery-th view is held out
    gs::TrainConfig config;
    std::string plyPath;         // empty: no scene.ply
    std::string splatPath;       // empty: no scene.splat
    std::string reportPath;      // training.log the report is appended to; empty: no report
    std::string checkpointPath;  // empty: no checkpoint
    std::string resumeFrom;      // checkpoint to continue from; empty starts fresh
    bool evaluateHeldOut = true;
    std::string label;  // the project name, for the scene and the report
};

// The dataset loader's options of a job: its resolution and hold-out split.
gs::DatasetOptions datasetOptions(const TrainJob& job);

}  // namespace tesk
