#version 450
// Horizontal pass of the SSIM blur: the five maps (x, y, x*x, y*y, x*y) of one channel, blurred along x
// into planes c, 3+c, 6+c, 9+c, 12+c of the stack.
#include "ssim_window.glsl"

layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer Rgb { float rgb[]; };
layout(std430, set = 0, binding = 1) readonly buffer Gt { float gt[]; };
layout(std430, set = 0, binding = 2) writeonly buffer Stack { float stack[]; };

layout(push_constant) uniform Push {
    uint width;
    uint height;
} pc;

void main() {
    uint x = gl_GlobalInvocationID.x;
    uint y = gl_GlobalInvocationID.y;
    uint c = gl_GlobalInvocationID.z;
    if (x >= pc.width || y >= pc.height || c >= 3u) return;
    float mx = 0.0, my = 0.0, sxx = 0.0, syy = 0.0, sxy = 0.0;
    for (int k = -kSsimRadius; k <= kSsimRadius; ++k) {
        int xx = int(x) + k;
        if (xx < 0 || xx >= int(pc.width)) continue;
        float w = kSsimWeights[abs(k)];
        uint idx = 3u * (y * pc.width + uint(xx)) + c;
        float vx = rgb[idx];
        float vy = gt[idx];
        mx += w * vx;
        my += w * vy;
        sxx += w * vx * vx;
        syy += w * vy * vy;
        sxy += w * vx * vy;
    }
    uint plane = pc.width * pc.height;
    uint p = y * pc.width + x;
    stack[c * plane + p] = mx;
    stack[(3u + c) * plane + p] = my;
    stack[(6u + c) * plane + p] = sxx;
    stack[(9u + c) * plane + p] = syy;
    stack[(12u + c) * plane + p] = sxy;
}
