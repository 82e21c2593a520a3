#version 450
// SSIM per pixel and channel from the blurred stack.
#include "ssim_window.glsl"
#include "splat_common.glsl"

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer Stack { float stack[]; };
layout(std430, set = 0, binding = 1) writeonly buffer SsimMap { float ssimMap[]; };

layout(push_constant) uniform Push { uint pixels; } pc;

void main() {
    uint i = itemIndex();
    uint W = pc.pixels;
    if (i >= 3u * W) return;
    uint c = i / W;
    uint p = i - c * W;
    float mx = stack[c * W + p];
    float my = stack[(3u + c) * W + p];
    float sxx = stack[(6u + c) * W + p] - mx * mx;
    float syy = stack[(9u + c) * W + p] - my * my;
    float sxy = stack[(12u + c) * W + p] - mx * my;
    float num = (2.0 * mx * my + kSsimC1) * (2.0 * sxy + kSsimC2);
    float den = (mx * mx + my * my + kSsimC1) * (sxx + syy + kSsimC2);
    ssimMap[3u * p + c] = num / den;
}
