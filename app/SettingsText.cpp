/*
 * Turns setting values into the short texts and notes shown beside the settings rows, with no
 * drawing. The splat-budget functions share one MemoryFigures built from the device size:
 * memoryFigures measures a fixed base and a per-million slope with gs::estimateGpuBytes, and
 * splatBudgetLabel and splatMemoryNote compare MemoryFigures::need with the usable share.
 * overlapSummary and cameraGroupsNote first derive counts from their arguments, then format them.
 */
#include "app/SettingsText.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/TrainConfig.h"

namespace tesk::ui {

std::string formatPixels(int32_t n) {
    return std::to_string(n) + " px";
}

// Zero stands for native resolution, so it reads "Native" rather than "0 px".
std::string resolutionLabel(int32_t n) {
    return n == 0 ? "Native" : formatPixels(n);
}

// Values under 0.01 read as "off"; the rest round to the nearest percent, e.g. 0.125 gives
// lround(12.5) = 13, "13%".
std::string percentText(float x) {
    if (x < 0.01f) return "off";
    return std::to_string(long(std::lround(x * 100.0f))) + "%";
}

// Anything below one degree reads as "off".
std::string degreesOrOffText(float x) {
    if (x < 1.0f) return "off";
    return roundedDegreesText(x);
}

std::string roundedDegreesText(float x) {
    return std::to_string(long(std::lround(x))) + "°";
}

// Truncates toward zero, so 12.9 gives "12°" where roundedDegreesText gives "13°".
std::string truncatedDegreesText(float x) {
    return std::to_string(long(std::trunc(x))) + "°";
}

std::string twoDecimalsText(float x) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", x);
    return buf;
}

OverlapSummary overlapSummary(int32_t viewsPerFrame, double fieldOfView, bool includePoles,
                              int32_t targetFrames) {
    // At least three views are assumed, so a count of zero cannot divide by zero. Spacing is the
    // angle between neighbouring views, and the overlap counts as enough only when the field of
    // view beats it by more than 10°, e.g. 6 views at 90° give spacing 60 and overlap 30.
    const int n = std::max(viewsPerFrame, 3);
    const double spacing = 360.0 / n;
    const bool enough = fieldOfView > spacing + 10.0;
    const int overlap = int(std::trunc(fieldOfView - spacing));
    // Poles add two views to each sphere, and spheres is floored at 8. Example: 6 views with poles
    // make 8 per sphere, and a target of 300 gives 37 spheres, about 296 images.
    const int perSphere = includePoles ? viewsPerFrame + 2 : viewsPerFrame;
    const int spheres = std::max(targetFrames / std::max(perSphere, 1), 8);
    const int images = perSphere * spheres;
    char buf[200];
    if (enough) {
        std::snprintf(buf, sizeof buf, "%d° overlap · ~%d images from ~%d spheres", overlap, images, spheres);
        return {buf, false};
    }
    std::snprintf(buf, sizeof buf,
                  "Only %d° overlap — raise the field of view or add views, or COLMAP won't match them.",
                  overlap);
    return {buf, true};
}

std::string cameraGroupsNote(const std::vector<InputSource>& inputs) {
    int folders = 0, ordinary = 0, spheres = 0, lenses = 0;
    for (const InputSource& input : inputs) {
        switch (input.kind) {
            case InputKind::Images:
                ++folders;
                break;
            case InputKind::Video:
                ++ordinary;
                break;
            case InputKind::Video360:
                ++spheres;
                break;
            case InputKind::DualFisheye:
                lenses += 2;
                break;
        }
    }
    const int total = folders + ordinary + spheres + lenses;
    // A single camera, or none, gets no note. Each dual-fisheye input counts as two lenses above.
    if (total < 2) return {};
    std::vector<std::string> parts;
    if (ordinary > 0) parts.push_back(std::to_string(ordinary) + " ordinary");
    if (lenses > 0)
        parts.push_back(std::to_string(lenses) + (lenses == 1 ? " fisheye lens" : " fisheye lenses"));
    if (spheres > 0) parts.push_back(std::to_string(spheres) + " × 360°");
    if (folders > 0)
        parts.push_back(std::to_string(folders) + (folders == 1 ? " image folder" : " image folders"));
    std::string joined;
    // Only non-empty groups are listed, comma-separated, in the order ordinary, lenses, spheres,
    // folders.
    for (size_t i = 0; i < parts.size(); ++i) joined += (i ? ", " : "") + parts[i];
    return std::to_string(total) + " cameras — " + joined +
           ". Each is solved separately; the model above applies to ordinary footage, while fisheye and 360 "
           "sources set their own.";
}

// Whole millions print without decimals and other millions with one, e.g. 3000000 gives "3M" and
// 2500000 "2.5M"; thousands round to whole K, so 150000 gives "150K".
std::string formatSplatBudget(uint64_t n) {
    char buf[32];
    if (n >= 1000000) {
        if (n % 1000000 == 0)
            std::snprintf(buf, sizeof buf, "%.0fM", double(n) / 1e6);
        else
            std::snprintf(buf, sizeof buf, "%.1fM", double(n) / 1e6);
    } else if (n >= 1000) {
        std::snprintf(buf, sizeof buf, "%.0fK", double(n) / 1000.0);
    } else {
        std::snprintf(buf, sizeof buf, "%zu", size_t(n));
    }
    return buf;
}

std::string gigabytesText(double bytes) {
    char buf[32];
    // Divides by 2^30, so 8589934592 bytes reads "8.0 GB".
    std::snprintf(buf, sizeof buf, "%.1f GB", bytes / double(1ull << 30));
    return buf;
}

MemoryFigures memoryFigures(uint64_t deviceBytes) {
    MemoryFigures m;
    m.deviceBytes = double(deviceBytes);
    // Only 85% of the device counts as usable. base is the estimate for zero splats and perMillion
    // the growth for one million, which makes need() linear in the splat count.
    m.usable = double(deviceBytes) * 0.85;
    m.base = double(gs::estimateGpuBytes(0, 0));
    m.perMillion = double(gs::estimateGpuBytes(1000000, 0)) - m.base;
    return m;
}

std::string splatBudgetLabel(uint64_t n, bool vanilla, const MemoryFigures& memory) {
    // Zero means no fixed count: "Unlimited" under Vanilla, "Auto" otherwise.
    if (n == 0) return vanilla ? "Unlimited" : "Auto";
    std::string label = formatSplatBudget(n);
    if (memory.need(double(n)) > memory.usable) label += " — too large";
    return label;
}

std::string splatBudgetHelp(uint64_t n, bool vanilla) {
    // Only the listed preset budgets have help text; any other value returns an empty string.
    switch (n) {
        case 0:
            return vanilla ? "Grows as far as the scene needs, up to what fits in GPU memory."
                           : "Scales with iterations: 100k up to 15000, rising to 500k by 30000.";
        case 100000:
            return "Small objects, previews, light files for the web.";
        case 300000:
            return "Simple scenes and small files.";
        case 500000:
            return "A typical object or room.";
        case 1000000:
            return "Detailed scenes. About what Vanilla grows to in 7000 iterations.";
        case 2500000:
            return "Large or highly detailed captures; best with longer runs.";
        case 5000000:
            return "Big outdoor scenes. Needs plenty of memory.";
        case 10000000:
            return "Very large scenes. Heavy files for most viewers.";
        case 30000000:
        case 50000000:
        case 100000000:
            return "For GPUs with a lot of memory.";
        default:
            return {};
    }
}

MemoryNote splatMemoryNote(uint64_t budget, bool vanilla, int32_t iterations, const MemoryFigures& memory) {
    // Under Vanilla a zero budget grows freely and gets no note; otherwise zero is replaced by the
    // default MCMC budget for the iteration count, so the note describes the count actually used.
    uint64_t n = budget;
    if (vanilla) {
        if (budget == 0) return {};
    } else if (budget == 0) {
        n = gs::defaultMcmcBudget(iterations);
    }
    const double need = memory.need(double(n));
    if (need > memory.usable) {
        // Solves need(n) = usable for n, clamped at zero when the base alone exceeds the usable
        // memory.
        const double fits = std::max((memory.usable - memory.base) / memory.perMillion * 1e6, 0.0);
        return {formatSplatBudget(n) + " splats need about " + gigabytesText(need) + ", and this GPU has " +
                    gigabytesText(memory.deviceBytes) +
                    ". Training will refuse to start. The most that fits is about " +
                    formatSplatBudget(uint64_t(fits)) + ", less with large images.",
                true};
    }
    // Past 70% of usable memory a plain warning is shown, e.g. 7.5 GB needed of 10 GB usable.
    if (need > 0.7 * memory.usable)
        return {
            formatSplatBudget(n) + " splats need about " + gigabytesText(need) + " of the " +
                gigabytesText(memory.usable) +
                " this GPU can give training, before images. Close to the limit — lower the image size if "
                "training reports memory pressure.",
            false};
    return {};
}

}  // namespace tesk::ui
