#version 450
// First pair of every tile in the tile-sorted pair list (binary search); entry `tiles` is the pair count.
#include "splat_common.glsl"
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer Keys { uint keys[]; };
layout(std430, set = 0, binding = 1) writeonly buffer Offsets { int offsets[]; };

layout(push_constant) uniform Push {
    uint pairs;
    uint tiles;
} pc;

void main() {
    uint t = itemIndex();
    if (t > pc.tiles) return;
    uint lo = 0u, hi = pc.pairs;
    while (lo < hi) {
        uint mid = lo + (hi - lo) / 2u;
        if (keys[mid] < t) lo = mid + 1u;
        else hi = mid;
    }
    offsets[t] = int(lo);
}
