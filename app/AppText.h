#pragma once
// Small pure functions of the desktop application: texts, formats and layout arithmetic, kept apart from
// the drawing so that they can be checked on their own.
#include <cstdint>
#include <string>
#include <vector>

#include "capture/ToolDiscovery.h"
#include "core/TrainConfig.h"
#include "engine/Pipeline.h"
#include "engine/TrainStatus.h"

namespace tesk {

std::string statusLine(const std::string& label, const StageStatus& status);
std::string formatBytes(uint64_t bytes);
std::string formatSplatCount(uint64_t n);
std::string formatThousands(int64_t n);
const char* techniqueSubtitle(gs::Technique technique);
// "—" for a negative time; else "59s", "1m 01s", "1h 02m".
std::string timeLeftText(double seconds);
// Seconds left of a run, or -1 when there is no estimate.
double timeLeftSeconds(const TrainStatus& status, bool busy);

// The one-line status sentence of the status bar.
std::string composeStatusText(bool hasProject, const StageStatus& frames, const StageStatus& sparse,
                              const TrainStatus& training);

// Interface scale from the settings and the monitor.
float effectiveScaleFor(float uiScale, float contentScale, bool hasWindow, float textSize);
// A text size snapped to steps of 0.05 and clamped to 0.6 .. 2.5.
float snapTextSize(float size);

// Window size from the primary monitor's work area and content scale.
struct WindowSize {
    int width = 1440;
    int height = 900;
    bool centre = false;
};
WindowSize initialWindowSize(bool hasMonitor, int workWidth, int workHeight, float scaleX, float scaleY);

// The smallest window the layout holds at interface scale `unit`: a sidebar of 360 units beside a viewport of
// 480, and a viewport of 260 above the console. Capped at the monitor's work area (0: none known).
inline constexpr float kMinimumWindowWidth = 880.0f;
inline constexpr float kMinimumWindowHeight = 600.0f;
WindowSize minimumWindowSize(float unit, int workWidth, int workHeight);

// Splitter clamps; all lengths in pixels, `unit` is the interface scale.
float clampSidebarWidth(float width, float available, float unit);
float clampConsoleHeight(float height, float available, float unit);

// The line under a tool's path field in Preferences. A typed path that finds nothing says so, and names the
// executable used instead when the search found another one.
struct ToolStatus {
    enum Level { Found = 0, Fallback = 1, Missing = 2 } level = Found;
    std::string text;
};
ToolStatus toolStatus(const std::string& typed, const ToolLocation& found, const std::string& notFound);

// The MCP client configuration for a console program at `exePath`.
std::string mcpConfigSnippet(const std::string& exePath);
// The reference text of the command-line window.
const std::string& cliUsageText();

// True for ".ply" and ".tesk" in any letter case.
bool isSceneFile(const std::string& path);
// The part of a path after its last "/" or "\".
std::string lastPathPart(const std::string& path);

// The command-line words of the GUI program: true when the arguments go to the command line.
bool routesToCommandLine(const std::vector<std::string>& args);

}  // namespace tesk
