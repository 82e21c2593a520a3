#version 450
// Adds each block's offset (the scanned block sums) to the values of that block.
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) buffer Data { uint data[]; };
layout(std430, set = 0, binding = 1) readonly buffer Sums { uint sums[]; };
layout(push_constant) uniform Push { uint n; } pc;

void main() {
    uint g = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
    uint groups = (pc.n >> 8) + ((pc.n & 255u) != 0u ? 1u : 0u);
    if (g >= groups) return;
    uint i = g * 256u + gl_LocalInvocationIndex;
    if (i < pc.n) data[i] += sums[i >> 10];
}
