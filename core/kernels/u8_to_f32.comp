#version 450
// Ground-truth bytes (8-bit RGB, packed four to a word, little-endian) to floats in 0 ... 1.
#include "splat_common.glsl"
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer Words { uint words[]; };
layout(std430, set = 0, binding = 1) writeonly buffer Floats { float values[]; };

layout(push_constant) uniform Push { uint n; } pc;

void main() {
    uint i = itemIndex();
    if (i >= pc.n) return;
    uint byteValue = (words[i >> 2] >> (8u * (i & 3u))) & 255u;
    values[i] = float(byteValue) * (1.0 / 255.0);
}
