#version 450
// Gradients through the activations (exp of the log scales, sigmoid of the opacity logit), with the
// opacity and scale regularisers added before the chain rule.
#include "splat_common.glsl"
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer Scales { float scales[]; };
layout(std430, set = 0, binding = 1) readonly buffer Opacity { float opacity[]; };
layout(std430, set = 0, binding = 2) readonly buffer DScales { float dScales[]; };
layout(std430, set = 0, binding = 3) readonly buffer DOpacity { float dOpacity[]; };
layout(std430, set = 0, binding = 4) writeonly buffer GradLogScales { float gradLogScales[]; };
layout(std430, set = 0, binding = 5) writeonly buffer GradLogit { float gradLogit[]; };

layout(push_constant) uniform Push {
    uint count;
    float opacityReg;
    float scaleReg;
} pc;

void main() {
    uint i = itemIndex();
    if (i >= pc.count) return;
    for (uint k = 0u; k < 3u; ++k) {
        float s = scales[3u * i + k];
        gradLogScales[3u * i + k] = s * (dScales[3u * i + k] + pc.scaleReg);
    }
    float o = opacity[i];
    gradLogit[i] = o * (1.0 - o) * (dOpacity[i] + pc.opacityReg);
}
