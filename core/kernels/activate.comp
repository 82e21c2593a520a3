#version 450
// Stored parameters to their rendered form: axis lengths from log scales, opacity from logits.
#include "splat_common.glsl"
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer LogScales { float logScales[]; };
layout(std430, set = 0, binding = 1) readonly buffer Logits { float logits[]; };
layout(std430, set = 0, binding = 2) writeonly buffer Scales { float scales[]; };
layout(std430, set = 0, binding = 3) writeonly buffer Opacity { float opacity[]; };

layout(push_constant) uniform Push { uint count; } pc;

void main() {
    uint i = itemIndex();
    if (i >= pc.count) return;
    for (uint k = 0u; k < 3u; ++k) scales[3u * i + k] = exp(logScales[3u * i + k]);
    opacity[i] = 1.0 / (1.0 + exp(-logits[i]));
}
