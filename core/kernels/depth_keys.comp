#version 450
// Depth sort keys: the float bits of a visible splat's depth (positive, so they sort numerically), or the
// largest key for an invisible one so that it sorts last.
#include "splat_common.glsl"
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer Depth { float depth[]; };
layout(std430, set = 0, binding = 1) readonly buffer Valid { int valid[]; };
layout(std430, set = 0, binding = 2) writeonly buffer Keys { uint keys[]; };
layout(std430, set = 0, binding = 3) writeonly buffer Values { uint values[]; };

layout(push_constant) uniform Push { uint count; } pc;

void main() {
    uint i = itemIndex();
    if (i >= pc.count) return;
    keys[i] = valid[i] != 0 ? floatBitsToUint(depth[i]) : 0xFFFFFFFFu;
    values[i] = i;
}
