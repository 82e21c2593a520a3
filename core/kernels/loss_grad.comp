#version 450
// Per-pixel loss gradient: the L1 sign term plus the SSIM term for each colour, and the gradient of the
// accumulated alpha through the background composite.
#include "splat_common.glsl"
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer Rgb { float rgb[]; };
layout(std430, set = 0, binding = 1) readonly buffer Gt { float gt[]; };
layout(std430, set = 0, binding = 2) readonly buffer DSsim { float dSsim[]; };
layout(std430, set = 0, binding = 3) readonly buffer Alpha { float alpha[]; };
layout(std430, set = 0, binding = 4) writeonly buffer GradRgb { float gradRgb[]; };
layout(std430, set = 0, binding = 5) writeonly buffer GradAlpha { float gradAlpha[]; };

layout(push_constant) uniform Push {
    uint pixels;
    float l1Scale;  // (1 - w) / (3W)
    float bgR;
    float bgG;
    float bgB;
    uint hasBackground;
} pc;

void main() {
    uint p = itemIndex();
    if (p >= pc.pixels) return;
    vec3 g;
    for (uint c = 0u; c < 3u; ++c) {
        uint idx = 3u * p + c;
        float diff = rgb[idx] - gt[idx];
        float s = diff > 0.0 ? 1.0 : (diff < 0.0 ? -1.0 : 0.0);
        g[c] = pc.l1Scale * s + dSsim[idx];
        gradRgb[idx] = g[c];
    }
    float ga = 0.0;
    if (pc.hasBackground != 0u && 1.0 - alpha[p] >= 0.0) {
        ga = -(g.x * pc.bgR + g.y * pc.bgG + g.z * pc.bgB);
    }
    gradAlpha[p] = ga;
}
