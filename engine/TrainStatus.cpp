/*
 * Turns each training state into its display word and picks out the busy states by their numeric
 * values.
 */
#include "engine/TrainStatus.h"

namespace tesk {

const char* trainStateText(TrainState state) {
    switch (state) {
        case TrainState::Idle:
            return "Idle";
        case TrainState::Loading:
            return "Loading";
        case TrainState::Training:
            return "Training";
        case TrainState::Paused:
            return "Paused";
        case TrainState::Evaluating:
            return "Evaluating";
        case TrainState::Exporting:
            return "Exporting";
        case TrainState::Done:
            return "Done";
        case TrainState::Failed:
            return "Failed";
        case TrainState::Stopped:
            return "Stopped";
    }
    // Reached only for a value cast into TrainState from outside its enumerators.
    return "";
}

bool isBusyState(TrainState state) {
    const auto v = static_cast<uint32_t>(state);
    // Relies on Loading (1) through Exporting (5) being contiguous; reordering the enumerators
    // would change which states count as busy.
    return v >= 1 && v <= 5;
}

}  // namespace tesk
