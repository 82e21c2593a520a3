#version 450
// Adds the background behind whatever the splats left uncovered.
#include "splat_common.glsl"
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) buffer Rgb { float rgb[]; };
layout(std430, set = 0, binding = 1) readonly buffer Alpha { float alpha[]; };

layout(push_constant) uniform Push {
    float r;
    float g;
    float b;
    uint pixels;
} pc;

void main() {
    uint i = itemIndex();
    if (i >= pc.pixels) return;
    float uncovered = max(1.0 - alpha[i], 0.0);
    rgb[3u * i] += uncovered * pc.r;
    rgb[3u * i + 1u] += uncovered * pc.g;
    rgb[3u * i + 2u] += uncovered * pc.b;
}
