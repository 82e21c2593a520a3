// The sparse stage: the fisheye camera mask, then COLMAP through the runner.
#include <string>
#include <vector>

#include "capture/ColmapRunner.h"
#include "capture/LogStore.h"
#include "capture/ToolDiscovery.h"
#include "engine/Engine.h"
#include "engine/Pipeline.h"

namespace tesk {

void Pipeline::runSparse(const Project& p) {
    // An empty exe means no COLMAP was found; that is not logged here, and the runner is still
    // built with the empty location.
    const ToolLocation tool = findColmap(colmapPath());
    if (!tool.exe.empty()) logLine(LogStore::kInfo, "COLMAP: " + tool.exe + " (" + tool.source + ")");

    const std::string mask = Project::cameraMaskPath(p.root);
    const IngestSettings& ingest = p.ingest;
    // A mask is written only for dual-fisheye input with a known lens size and at least one of the
    // two hiding settings above zero.
    if (hasDualFisheyeInput(p) && p.lensSize >= 1 &&
        (ingest.fisheyeMaskBelow > 0.0 || ingest.fisheyeEdgeMargin > 0.0)) {
        if (!writeFisheyeMask(mask, p.lensSize, ingest.fisheyeFieldOfView, ingest.fisheyeMaskBelow,
                              ingest.fisheyeEdgeMargin)) {
            logLine(LogStore::kWarning, "Could not write the fisheye mask — continuing without it.");
            // A partly written file is removed so COLMAP never reads it.
            removeFile(mask);
        } else {
            std::vector<std::string> parts;
            if (ingest.fisheyeMaskBelow > 0.0)
                parts.push_back("features more than " +
                                std::to_string(static_cast<int>(ingest.fisheyeMaskBelow)) +
                                "° below the horizon");
            if (ingest.fisheyeEdgeMargin > 0.0)
                parts.push_back("the outer " +
                                std::to_string(static_cast<int>(ingest.fisheyeEdgeMargin * 100.0 + 0.5)) +
                                "% of each lens");
            std::string text = "Fisheye mask: hiding ";
            // With both settings on, the log line reads "hiding A and B".
            for (size_t i = 0; i < parts.size(); ++i) text += (i ? " and " : "") + parts[i];
            logLine(LogStore::kInfo, text);
        }
    } else {
        // A mask from earlier settings must not reach COLMAP.
        removeFile(mask);
    }

    // Without an engine the runner gets no GPU context.
    ColmapRunner runner(tool, log_, &cancel_, engine_ ? &engine_->context() : nullptr);
    const ColmapRunner::Result result = runner.run(p, [this](const std::string& text,
                                                             std::optional<double> fraction) {
        // A progress report without a fraction shows as -1, an indeterminate bar.
        setStage(Stage::Sparse, StageState::Running, text, fraction ? static_cast<float>(*fraction) : -1.0f);
    });
    setStage(Stage::Sparse, StageState::Done, result.summary, -1.0f);
    // Raised only after the stage is marked Done.
    ++sparseRevision;
}

}  // namespace tesk
