#version 450
// Merges the per-tile candidates of every row and column descriptor and applies the distance and ratio tests.
#include "sift_match.glsl"

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer RowPartials { uvec4 rowPartials[]; };
layout(std430, set = 0, binding = 1) readonly buffer ColumnPartials { uvec4 columnPartials[]; };
layout(std430, set = 0, binding = 2) writeonly buffer MatchA { int matchA[]; };
layout(std430, set = 0, binding = 3) writeonly buffer MatchB { int matchB[]; };

layout(push_constant) uniform Push {
    uint na;
    uint nb;
    uint tilesA;
    uint tilesB;
    float maxRatio;
    float maxDistance;
} pc;

void main() {
    const uint g = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
    const uint i = g * 256u + gl_LocalInvocationIndex;
    if (i >= pc.na + pc.nb) return;

    const bool isRow = i < pc.na;
    const uint k = isRow ? i : i - pc.na;
    const uint tiles = isRow ? pc.tilesB : pc.tilesA;
    float best = 0.0;
    float second = 0.0;
    int index = -1;
    for (uint t = 0u; t < tiles; ++t) {
        const uvec4 e = isRow ? rowPartials[k * tiles + t] : columnPartials[k * tiles + t];
        siftMergeEntry(uintBitsToFloat(e.x), uintBitsToFloat(e.y), int(e.z), best, second, index);
    }

    int answer = -1;
    if (index >= 0) {
        const float d1 = acos(min(best, 1.0));
        const float d2 = acos(min(second, 1.0));
        if (!(d1 > pc.maxDistance) && !(d1 >= pc.maxRatio * d2)) answer = index;
    }
    if (isRow)
        matchA[k] = answer;
    else
        matchB[k] = answer;
}
