#version 450
// Float RGB to packed RGBA8 (R in the lowest byte, alpha 255) for display.
#include "splat_common.glsl"
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer Rgb { float rgb[]; };
layout(std430, set = 0, binding = 1) writeonly buffer Rgba { uint rgba[]; };

layout(push_constant) uniform Push { uint pixels; } pc;

uint toByte(float v) { return uint(clamp(v, 0.0, 1.0) * 255.0 + 0.5); }

void main() {
    uint i = itemIndex();
    if (i >= pc.pixels) return;
    rgba[i] = toByte(rgb[3u * i]) | (toByte(rgb[3u * i + 1u]) << 8) | (toByte(rgb[3u * i + 2u]) << 16) |
              (0xFFu << 24);
}
