/*
 * Pure helpers for the desktop application: status and time text, number formats, interface scale,
 * window and splitter sizes, tool-path status lines, the MCP configuration and the command-line
 * reference text. Apart from the static usage string, none keeps state, so each result follows
 * from its arguments alone. composeStatusText picks one sentence for the status bar and uses
 * statusLine for stages that are running.
 */
#include "app/AppText.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "cli/CommandLine.h"

namespace tesk {

std::string statusLine(const std::string& label, const StageStatus& status) {
    std::string line = label + " · " + status.text;
    // A negative progress means none and is left out. Otherwise the cast truncates, so 0.456 gives
    // "45%".
    if (status.progress >= 0.0f) line += " · " + std::to_string(int(status.progress * 100.0f)) + "%";
    return line;
}

std::string formatBytes(uint64_t bytes) {
    char buf[32];
    // Below 1 GiB the value is shown in whole MB, so 5,000,000 bytes gives "5 MB"; from 2^30 bytes
    // on it is shown in GB with one decimal.
    if (bytes < (1ull << 30))
        std::snprintf(buf, sizeof buf, "%.0f MB", double(bytes) / double(1ull << 20));
    else
        std::snprintf(buf, sizeof buf, "%.1f GB", double(bytes) / double(1ull << 30));
    return buf;
}

std::string formatSplatCount(uint64_t n) {
    char buf[32];
    // Uses one decimal for millions and whole thousands otherwise: 2,340,000 gives "2.3M" and
    // 12,345 gives "12K", while 999,999 rounds to "1000K".
    if (n >= 1000000)
        std::snprintf(buf, sizeof buf, "%.1fM", double(n) / 1e6);
    else if (n >= 1000)
        std::snprintf(buf, sizeof buf, "%.0fK", double(n) / 1000.0);
    else
        std::snprintf(buf, sizeof buf, "%zu", size_t(n));
    return buf;
}

std::string formatThousands(int64_t n) {
    // Negative values print as "0".
    const std::string digits = std::to_string(n < 0 ? 0 : n);
    std::string out;
    const size_t len = digits.size();
    for (size_t i = 0; i < len; ++i) {
        // A comma goes before each digit that has a multiple of three digits left, so 1234567
        // gives "1,234,567".
        if (i > 0 && (len - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

const char* techniqueSubtitle(gs::Technique technique) {
    return technique == gs::Technique::Vanilla ? "Vanilla · adaptive density · Vulkan"
                                               : "MCMC · fixed budget · Vulkan";
}

std::string timeLeftText(double seconds) {
    if (seconds < 0) return "—";
    // The fraction is dropped: 61.9 gives "1m 01s", and 3725 gives "1h 02m".
    const int s = int(seconds);
    char buf[32];
    if (s < 60)
        std::snprintf(buf, sizeof buf, "%ds", s);
    else if (s < 3600)
        std::snprintf(buf, sizeof buf, "%dm %02ds", s / 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%dh %02dm", s / 3600, (s / 60) % 60);
    return buf;
}

double timeLeftSeconds(const TrainStatus& status, bool busy) {
    // Needs a started step, a positive step time and a busy pipeline. For example, 30000 total
    // steps, step 10000 and 50 ms per step give 1000 s.
    if (status.step > 0 && status.msPerStep > 0 && busy)
        return double(status.totalSteps - status.step) * status.msPerStep / 1000.0;
    return -1.0;
}

std::string composeStatusText(bool hasProject, const StageStatus& frames, const StageStatus& sparse,
                              const TrainStatus& training) {
    // The order of precedence is: a running frame or sparse stage (only with a project), then the
    // training state, then a finished stage, then "Ready".
    if (hasProject) {
        if (frames.state == StageState::Running) return statusLine("Preparing frames", frames);
        if (sparse.state == StageState::Running) return statusLine("Sparse reconstruction", sparse);
    }
    switch (training.state) {
        case TrainState::Training:
        case TrainState::Paused: {
            std::string text = "Training · iteration " + std::to_string(training.step) + " of " +
                               std::to_string(training.totalSteps);
            // The percentage is skipped when totalSteps is 0, and the product is taken in int64_t
            // before dividing.
            if (training.totalSteps > 0)
                text += " · " + std::to_string(int64_t(training.step) * 100 / training.totalSteps) + "%";
            return text;
        }
        case TrainState::Loading:
        case TrainState::Evaluating:
        case TrainState::Exporting:
        case TrainState::Done:
        case TrainState::Failed:
        case TrainState::Stopped:
            return training.message;
        case TrainState::Idle:
            break;
    }
    if (hasProject) {
        if (sparse.state == StageState::Done) return "Sparse reconstruction · " + sparse.text;
        if (frames.state == StageState::Done) return "Frames ready · " + frames.text;
    }
    return "Ready";
}

float effectiveScaleFor(float uiScale, float contentScale, bool hasWindow, float textSize) {
    float base = 1.0f;
    // An explicit uiScale wins. Otherwise the monitor's content scale is used, raised to at least
    // 1, and without a window the base is 1. With uiScale 0, contentScale 1.5 and textSize 3, the
    // result is 1.5 × 2.5 = 3.75.
    if (uiScale > 0.0f)
        base = uiScale;
    else if (hasWindow)
        base = std::max(contentScale, 1.0f);
    return base * std::clamp(textSize, 0.6f, 2.5f);
}

float snapTextSize(float size) {
    // Rounds to the nearest 0.05: 1.13 × 20 = 22.6, which rounds to 23, giving 1.15.
    return std::clamp(std::round(size * 20.0f) / 20.0f, 0.6f, 2.5f);
}

WindowSize initialWindowSize(bool hasMonitor, int workWidth, int workHeight, float scaleX, float scaleY) {
    WindowSize size;
    // With no monitor or an empty work area, the default 1440×900 is returned uncentred.
    if (!hasMonitor || workWidth <= 0 || workHeight <= 0) return size;
    // Takes 90% of the work area in unscaled units, capped at 1440×900; a work width of 2560 at
    // scale 2 gives 1152.
    size.width = std::min(1440, int(float(workWidth) * 0.9f / std::max(1.0f, scaleX)));
    size.height = std::min(900, int(float(workHeight) * 0.9f / std::max(1.0f, scaleY)));
    size.centre = true;
    return size;
}

// Below the window's minimum size (a window manager may not enforce it) the bounds cross; a pane then keeps
// one pixel rather than a size Dear ImGui reads as "the rest of the window".
float clampSidebarWidth(float width, float available, float unit) {
    // At unit 1 with 1200 px available, the upper bound is min(520, 720) = 520, so 300 becomes 360
    // and 600 becomes 520. With 700 px available, the upper bound is 220, so 300 becomes 220.
    const float upper = std::min(520.0f * unit, available - 480.0f * unit);
    if (width > upper) return std::max(upper, 1.0f);
    return std::max(std::max(width, 360.0f * unit) > upper ? upper : std::max(width, 360.0f * unit), 1.0f);
}

float clampConsoleHeight(float height, float available, float unit) {
    // With 800 px available at unit 1, the upper bound is 540, so 600 becomes 540 and 50 becomes
    // 120.
    const float upper = available - 260.0f * unit;
    if (height > upper) return std::max(upper, 1.0f);
    return std::max(height, 120.0f * unit);
}

WindowSize minimumWindowSize(float unit, int workWidth, int workHeight) {
    WindowSize size;
    // Rounded up, so unit 1.25 gives 1100×750; a work width of 1024 then caps the width at 1024.
    size.width = int(std::ceil(kMinimumWindowWidth * unit));
    size.height = int(std::ceil(kMinimumWindowHeight * unit));
    if (workWidth > 0) size.width = std::min(size.width, workWidth);
    if (workHeight > 0) size.height = std::min(size.height, workHeight);
    return size;
}

ToolStatus toolStatus(const std::string& typed, const ToolLocation& found, const std::string& notFound) {
    // An empty typed path is never a miss. A typed path counts as missed when the found tool came
    // from any source other than "settings".
    const bool typedMissed = !typed.empty() && found.source != "settings";
    if (found.exe.empty()) return {ToolStatus::Missing, typedMissed ? "Not found: " + typed : notFound};
    if (typedMissed)
        return {ToolStatus::Fallback, "Not found: " + typed + " — using " + found.exe + " instead"};
    return {ToolStatus::Found, found.exe};
}

std::string mcpConfigSnippet(const std::string& exePath) {
    std::string escaped;
    for (char c : exePath) {
        // Only backslash and double quote are escaped for the JSON string, so C:\a\b.exe becomes
        // C:\\a\\b.exe.
        if (c == '\\' || c == '"') escaped += '\\';
        escaped += c;
    }
    return "{\n  \"mcpServers\": {\n    \"corvantis\": {\n      \"command\": \"" + escaped +
           "\",\n      \"args\": [\"mcp\"]\n    }\n  }\n}";
}

const std::string& cliUsageText() {
    // Built once on first call; the returned reference stays valid for the rest of the program.
    static const std::string text =
        "CorvantisCLI run <media>... [--out DIR] [options]\n"
        "    Build a new project: frames, COLMAP, training.\n"
        "    A folder brings its images and videos, subfolders included.\n"
        "\n"
        "CorvantisCLI train <project|dataset> [options]\n"
        "    Train an existing project in place, reusing its\n"
        "    frames and cameras (more iterations, new settings).\n"
        "\n"
        "CorvantisCLI import <colmap-dataset> [--out DIR]\n"
        "    Wrap a reconstruction (images/ + sparse/0) and train.\n"
        "\n"
        "CorvantisCLI batch <batch.json|folder>\n"
        "    Run a queue saved by the Batch window.\n"
        "\n"
        "CorvantisCLI devices         list Vulkan GPUs\n"
        "CorvantisCLI mcp             serve AI assistants over MCP (stdio)\n"
        "\n"
        "Options\n"
        "  --technique vanilla|mcmc   --iterations N   --budget N\n"
        "  --resolution N   --sh N   --downscales N\n"
        "  --frames N   --max-dimension N   --matcher sequential\n"
        "  --camera-model OPENCV   --gpu-sift   --splat   --no-eval\n"
        "  --cpu-matching   (COLMAP's matcher, not Vulkan)\n"
        "  --mapper incremental|global\n"
        "  --colmap PATH   --ffmpeg PATH   --device N\n"
        "  --resume         continue from output/checkpoint.tesk (train)\n"
        "  --from frames|sparse   re-run a project from a stage\n"
        "  --json           result as JSON on stdout\n"
        "  --quiet          warnings only\n"
        "\n"
        "Dual-fisheye (.insv)\n"
        "  --fisheye-fov DEG   --hide-below DEG   --crop-bottom F\n"
        "  --trim-edges F   --crop-edges F\n";
    return text;
}

bool isSceneFile(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    // Only the extension is lowercased and compared, so "scene.PLY" matches, and a name without an
    // extension never does.
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".ply" || ext == ".tesk";
}

std::string lastPathPart(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    // "a/b\c" gives "c", a path with no separator is returned whole, and a trailing separator
    // gives "".
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool routesToCommandLine(const std::vector<std::string>& args) {
    // args[0] is skipped; only the second argument is tested with isCliCommand, and fewer than two
    // arguments give false.
    return args.size() >= 2 && isCliCommand(args[1]);
}

}  // namespace tesk
