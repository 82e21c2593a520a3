#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "capture/Project.h"
#include "capture/SiftMatcher.h"
#include "capture/StageSettings.h"
#include "capture/ToolDiscovery.h"

namespace tesk {

namespace gs {
class VulkanContext;
}
class LogStore;

// Arguments of image_undistorter that crop each undistorted frame, with the fractions finally used. The kept
// region spans x from edge to 1 - edge and y from edge to 1 - max(edge, bottom).
struct CropPlan {
    std::vector<std::string> args;
    double edge = 0.0;
    double bottom = 0.0;
};

// Reads progress out of one output line of COLMAP; no value when the line holds none.
using LineParser = std::function<std::optional<double>(const std::string& line)>;

// Solves the cameras of a project with COLMAP: feature extraction, matching (on the GPU followed by COLMAP's
// verification, or by COLMAP), the mapper, the largest model and the cropped undistortion into the dataset
// folder. One runner per run, used by one thread.
class ColmapRunner {
  public:
    struct Result {
        int32_t registered = 0;  // images in the chosen (largest) model
        int32_t images = 0;      // image files in the frames folder
        int32_t models = 0;      // models found under the sparse folder
        std::string summary;     // "<registered>/<images> images registered"
    };

    // `tool` is COLMAP as findColmap found it (an empty exe: not found). `log` and `context` may be null;
    // without a context the GPU matcher is never used. `cancel` is the owner's flag and may be null.
    ColmapRunner(ToolLocation tool, LogStore* log, const std::atomic<bool>* cancel,
                 gs::VulkanContext* context);

    // The whole sparse reconstruction, blocking. Throws std::runtime_error with the user's sentence, and
    // "Cancelled" when the cancel flag ended it. `progress` may be called from other threads.
    Result run(const Project& project, const ProgressFn& progress);

    // One feature_extractor run, for the whole frames folder (group null) or one camera group.
    void extractFeatures(const Project& project, const CameraGroup* group, const std::string& imageListPath,
                         const std::string& label, const ProgressFn& progress);
    // GPU matching of the exhaustive or sequential pairs, then COLMAP's matches_importer.
    void matchOnGpu(const Project& project, Matcher matcher, const ProgressFn& progress);
    static CropPlan cropOptions(double bottom, double edge);

    // --- One COLMAP command (ColmapSteps.cpp) ---
    // Runs COLMAP with `args` (args[0] the command) to the end. Throws "Cancelled", "Could not run COLMAP
    // (<exe>): <reason>" or "<label> failed (COLMAP exit code <n>)" with the last four output lines.
    void step(const std::string& label, const std::vector<std::string>& args, const ProgressFn& progress,
              const LineParser& parser);
    // Runs a command whose args[gpuIndex] is its use_gpu value; a GPU failure costs a warning and a CPU run.
    void stepWithGpuFallback(const std::string& label, std::vector<std::string> args, size_t gpuIndex,
                             const ProgressFn& progress, const LineParser& parser);
    // "--" + the first candidate that `command -h` lists, else "--" + the first candidate. Each command is
    // probed once per runner. Throws only "Cancelled" (when the cancel flag is set during a probe).
    std::string option(const std::string& command, const std::vector<std::string>& candidates);
    // True when `command -h` lists at least one option.
    bool hasCommand(const std::string& command);

    // Longest wait for one `-h` probe (30 s); a probe that takes longer is ended and counts as empty.
    void setProbeTimeout(std::chrono::milliseconds timeout) { probeTimeout_ = timeout; }
    // GPU matcher limits, for tests.
    void setMatcherTuning(const GpuSiftMatcher::Tuning& tuning) { matcherTuning_ = tuning; }

  private:
    void handleOutputLine(const std::string& label, const ProgressFn& progress, const LineParser& parser,
                          const std::string& line);
    // Deletes a folder (or file) of the project, but never anything reached through a link out of it.
    void clearInsideProject(const std::string& root, const std::string& path) const;
    Result chooseModel(const Project& project, int32_t images, std::string& best) const;
    void undistort(const Project& project, const std::string& model, const ProgressFn& progress);
    void tidyDataset(const Project& project) const;
    void logInfo(const std::string& text) const;
    void logWarning(const std::string& text) const;

    ToolLocation tool_;
    gs::VulkanContext* context_;
    LogStore* log_;
    const std::atomic<bool>* cancel_;
    std::map<std::string, std::set<std::string>> helpCache_;
    bool gpuStep_ = false;
    bool gpuFailed_ = false;
    std::set<std::string> gpuFailedCommands_;
    std::chrono::milliseconds probeTimeout_{30000};
    GpuSiftMatcher::Tuning matcherTuning_;
};

// Progress from the first bracketed fraction of a line ("[12/240]" gives 0.05); none for "[5/0]".
std::optional<double> bracketProgress(const std::string& line);
// Progress of the mappers from "Registering image #<n> (<k>)": (n + 1) / imageCount, clamped to 0..1.
std::optional<double> mapperProgress(const std::string& line, int32_t imageCount);
// Appends `name` and the value printed with "%.4f".
void addOption(std::vector<std::string>& args, const std::string& name, double value);
// Adds every option name that follows "--" in one line of COLMAP's help output to `names`.
void parseHelpLine(const std::string& line, std::set<std::string>& names);

// Image files among the regular files of a folder and its sub-folders (links to folders not followed);
// 0 when the folder cannot be listed.
int32_t countImages(const std::string& folder);
// True when the folder directly contains a folder.
bool hasSubfolder(const std::string& folder);
// Writes the fisheye feature mask: white where features are kept, black outside the lens circle (less the
// edge margin) and below `maskBelow` degrees under the horizon. False when size < 1 or the PNG fails.
bool writeFisheyeMask(const std::string& path, int size, double fieldOfView, double maskBelow,
                      double edgeMargin);
// Deletes a file or an empty folder; every failure is ignored.
void removeFile(const std::string& path);

}  // namespace tesk
