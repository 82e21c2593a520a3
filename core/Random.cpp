/*
 * Turns the splitmix64 sequence into uniform, bounded and normal draws. Every draw advances the
 * caller's state, so the order of calls fixes the results.
 */
#include "core/Random.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tesk::gs {

uint64_t splitmix64(uint64_t& state) {
    state += 0x9e3779b97f4a7c15ULL;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

double uniformRandom(uint64_t& state) {
    return static_cast<double>(splitmix64(state) >> 11) * 0x1.0p-53;
}

uint64_t randomBelow(uint64_t& state, uint64_t m) {
    const uint64_t z = splitmix64(state);
    // The state advances even when m is 0, which keeps later draws in step.
    return m == 0 ? 0 : z % m;
}

double normalRandom(uint64_t& state) {
    const double u1 = uniformRandom(state);
    const double u2 = uniformRandom(state);
    return std::sqrt(-2.0 * std::log(std::max(u1, 1e-300))) * std::cos(2.0 * std::numbers::pi * u2);
}

}  // namespace tesk::gs
