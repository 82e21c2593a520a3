#pragma once
#include <cstdint>

// The one random generator of training (view shuffling, initialisation, refinement): splitmix64 over a
// 64-bit state, so that a run is reproducible from its seed and a saved state.
namespace tesk::gs {

// Advances the state and returns the next output.
uint64_t splitmix64(uint64_t& state);

// Uniform in [0, 1): the top 53 bits of one output.
double uniformRandom(uint64_t& state);

// An integer below m (output mod m); 0 when m is 0.
uint64_t randomBelow(uint64_t& state, uint64_t m);

// One standard normal draw (cosine half of Box-Muller); advances the state twice.
double normalRandom(uint64_t& state);

}  // namespace tesk::gs
