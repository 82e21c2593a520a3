#version 450
// One Adam step of one parameter group. A non-finite gradient counts as 0, so the moments still decay and
// the parameter moves on its remaining momentum.
#include "splat_common.glsl"
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) buffer Params { float params[]; };
layout(std430, set = 0, binding = 1) readonly buffer Grads { float grads[]; };
layout(std430, set = 0, binding = 2) buffer MomentM { float m[]; };
layout(std430, set = 0, binding = 3) buffer MomentV { float v[]; };

layout(push_constant) uniform Push {
    uint count;
    float lr;
    float beta1;
    float beta2;
    float eps;
    float bias1;
    float sqrtBias2;
} pc;

void main() {
    uint i = itemIndex();
    if (i >= pc.count) return;
    float g = grads[i];
    // Exponent all ones: infinity or NaN. Tested on the bits so that no float optimisation can drop it.
    if ((floatBitsToUint(g) & 0x7F800000u) == 0x7F800000u) g = 0.0;
    float mi = fma(pc.beta1, m[i], (1.0 - pc.beta1) * g);
    float vi = fma(pc.beta2, v[i], (1.0 - pc.beta2) * g * g);
    m[i] = mi;
    v[i] = vi;
    params[i] -= ((pc.lr / pc.bias1) * mi) / (sqrt(vi) / pc.sqrtBias2 + pc.eps);
}
