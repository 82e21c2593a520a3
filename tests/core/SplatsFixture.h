/*
 * Builds seeded random Splats and AdamMoments, so a written and reread file can be compared value
 * by value.
 */
#pragma once
// Random splats and moments for file round-trip tests.
#include <cstdint>

#include "core/Random.h"
#include "core/Splats.h"

namespace tesk::test {

inline gs::Splats randomSplats(uint64_t count, uint64_t seed = 1) {
    gs::Splats s;
    s.resize(count);
    uint64_t state = seed;
    for (int g = 0; g < gs::kGroupCount; ++g)
        for (float& v : s.group(g)) v = static_cast<float>(gs::uniformRandom(state) * 4.0 - 2.0);
    return s;
}

inline gs::AdamMoments randomMoments(uint64_t count, uint64_t seed = 2) {
    gs::AdamMoments m;
    m.resize(count);
    uint64_t state = seed;
    for (int g = 0; g < gs::kGroupCount; ++g) {
        for (float& v : m.m[g]) v = static_cast<float>(gs::uniformRandom(state) - 0.5);
        // Second moments are drawn in [0, 1) and so are never negative; first moments lie in
        // [-0.5, 0.5).
        for (float& v : m.v[g]) v = static_cast<float>(gs::uniformRandom(state));
    }
    return m;
}

}  // namespace tesk::test
