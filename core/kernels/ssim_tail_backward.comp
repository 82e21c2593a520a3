#version 450
// Gradient of the scaled SSIM with respect to the blurred maps of the rendered value (mu_x, x*x, x*y), per
// pixel and channel, written to the same planes of the output stack. The ground truth's maps get none.
#include "ssim_window.glsl"
#include "splat_common.glsl"

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer Stack { float stack[]; };
layout(std430, set = 0, binding = 1) writeonly buffer GradStack { float grad[]; };

layout(push_constant) uniform Push {
    uint pixels;
    float scale;  // -w / (3W): the loss is w * (1 - mean SSIM)
} pc;

void main() {
    uint i = itemIndex();
    uint W = pc.pixels;
    if (i >= 3u * W) return;
    uint c = i / W;
    uint p = i - c * W;
    float mx = stack[c * W + p];
    float my = stack[(3u + c) * W + p];
    float ex2 = stack[(6u + c) * W + p];
    float ey2 = stack[(9u + c) * W + p];
    float exy = stack[(12u + c) * W + p];
    float A1 = 2.0 * mx * my + kSsimC1;
    float A2 = 2.0 * (exy - mx * my) + kSsimC2;
    float B1 = mx * mx + my * my + kSsimC1;
    float B2 = (ex2 - mx * mx) + (ey2 - my * my) + kSsimC2;
    float invB1B2 = 1.0 / (B1 * B2);
    float S = A1 * A2 * invB1B2;
    float dSquare = -A1 * A2 / (B1 * B2 * B2);
    float dCross = 2.0 * A1 * invB1B2;
    float varTerm = -S / B1 + S / B2;
    float dMx = 2.0 * my * (A2 - A1) * invB1B2 + 2.0 * mx * varTerm;
    grad[c * W + p] = pc.scale * dMx;
    grad[(6u + c) * W + p] = pc.scale * dSquare;
    grad[(12u + c) * W + p] = pc.scale * dCross;
}
