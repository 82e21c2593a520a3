#pragma once
// Value texts and notes of the three settings panels; pure functions, no drawing.
#include <cstdint>
#include <string>
#include <vector>

#include "capture/Project.h"

namespace tesk::ui {

std::string formatPixels(int32_t n);
std::string resolutionLabel(int32_t n);
std::string percentText(float x);
std::string degreesOrOffText(float x);
std::string roundedDegreesText(float x);
std::string truncatedDegreesText(float x);
std::string twoDecimalsText(float x);

// The 360° overlap summary under the re-projection rows; `warning` tells how it is drawn.
struct OverlapSummary {
    std::string text;
    bool warning = false;
};
OverlapSummary overlapSummary(int32_t viewsPerFrame, double fieldOfView, bool includePoles,
                              int32_t targetFrames);

// The note on how many cameras the inputs make; empty below two cameras.
std::string cameraGroupsNote(const std::vector<InputSource>& inputs);

// Splat budgets.
std::string formatSplatBudget(uint64_t n);
std::string gigabytesText(double bytes);

struct MemoryFigures {
    double deviceBytes = 0;
    double usable = 0;
    double base = 0;
    double perMillion = 0;
    double need(double splats) const { return splats * perMillion / 1e6 + base; }
};
MemoryFigures memoryFigures(uint64_t deviceBytes);
std::string splatBudgetLabel(uint64_t n, bool vanilla, const MemoryFigures& memory);
std::string splatBudgetHelp(uint64_t n, bool vanilla);

// The memory note under the splat budget: empty text for none; `danger` picks the colour.
struct MemoryNote {
    std::string text;
    bool danger = false;
};
MemoryNote splatMemoryNote(uint64_t budget, bool vanilla, int32_t iterations, const MemoryFigures& memory);

}  // namespace tesk::ui
