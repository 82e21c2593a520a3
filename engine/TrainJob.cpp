/*
 * Copies a job's resolution and hold-out fields into the loader's options; every other option
 * keeps its default.
 */
#include "engine/TrainJob.h"

namespace tesk {

gs::DatasetOptions datasetOptions(const TrainJob& job) {
    gs::DatasetOptions options;
    options.trainingResolution = job.trainingResolution;
    options.evalMode = job.evalMode;
    options.testEvery = job.testEvery;
    return options;
}

}  // namespace tesk
