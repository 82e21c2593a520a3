#pragma once
// The rows that edit a project's stage settings; each returns whether anything changed this frame.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/Widgets.h"
#include "capture/Project.h"

namespace tesk::ui {

// A choice over a list of values. A current value outside the list is shown as one extra option with its
// own label, so a value read from a file is never replaced by merely looking at it.
template <typename T>
bool choiceFromValues(const char* label, const std::string& help, T& value, const std::vector<T>& values,
                      const std::function<std::string(const T&)>& labelOf,
                      const std::function<std::string(const T&)>& helpOf) {
    std::vector<std::string> options, helps;
    int selected = -1;
    for (size_t i = 0; i < values.size(); ++i) {
        options.push_back(labelOf(values[i]));
        helps.push_back(helpOf ? helpOf(values[i]) : std::string());
        if (values[i] == value) selected = int(i);
    }
    if (selected < 0) {
        options.push_back(labelOf(value));
        helps.emplace_back();
        selected = int(values.size());
    }
    const bool changed = choiceSetting(label, help, selected, options, helps);
    if (changed && selected >= 0 && size_t(selected) < values.size()) value = values[size_t(selected)];
    return changed;
}

// A slider on a double field: written back only on a change, so an untouched value keeps its precision.
void sliderSettingDouble(bool& changed, const char* label, const std::string& help, const char* tag,
                         double& value, float min, float max, float step,
                         const std::function<std::string(float)>& format);

bool ingestSettingsPanel(IngestSettings& settings, bool hasVideo, bool has360, bool hasFisheye);
bool sparseSettingsPanel(SparseSettings& settings, bool exactIntrinsics,
                         const std::vector<InputSource>& inputs);
bool trainingSettingsPanel(TrainingSettings& settings, uint64_t deviceMemory);

}  // namespace tesk::ui
