#version 450
// Accumulates the screen-space gradient length of every splat for refinement. Mode 0 (MCMC): the
// unscaled length for every splat, a hit only when visible. Mode 1 (Vanilla): visible splats only, with
// the gradient scaled to half the image size.
#include "splat_common.glsl"
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer DUv { vec2 dUv[]; };
layout(std430, set = 0, binding = 1) readonly buffer Valid { int valid[]; };
layout(std430, set = 0, binding = 2) buffer GradSum { float gradSum[]; };
layout(std430, set = 0, binding = 3) buffer GradHits { float gradHits[]; };

layout(push_constant) uniform Push {
    uint count;
    uint mode;
    float halfWidth;
    float halfHeight;
} pc;

void main() {
    uint i = itemIndex();
    if (i >= pc.count) return;
    vec2 d = dUv[i];
    bool visible = valid[i] != 0;
    if (pc.mode == 0u) {
        gradSum[i] += length(d);
        gradHits[i] += visible ? 1.0 : 0.0;
    } else if (visible) {
        gradSum[i] += length(vec2(d.x * pc.halfWidth, d.y * pc.halfHeight));
        gradHits[i] += 1.0;
    }
}
