#version 450
// Per-workgroup sums of |r - g|, (clamp(r, 0, 1) - g)^2 and the SSIM map, summed on the host.
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer Rgb { float rgb[]; };
layout(std430, set = 0, binding = 1) readonly buffer Gt { float gt[]; };
layout(std430, set = 0, binding = 2) readonly buffer SsimMap { float ssimMap[]; };
layout(std430, set = 0, binding = 3) writeonly buffer Partials { float partials[]; };

layout(push_constant) uniform Push { uint n; } pc;

shared vec3 sums[256];

void main() {
    uint group = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
    uint local = gl_LocalInvocationID.x;
    uint i = group * 256u + local;
    // Whole workgroups beyond the last one needed (the 2-D grid can hold more) have nothing to write;
    // the test is uniform over the workgroup, so no invocation skips a barrier alone.
    uint groupsNeeded = (pc.n + 255u) / 256u;
    if (group >= groupsNeeded) return;

    vec3 v = vec3(0.0);
    if (i < pc.n) {
        float r = rgb[i];
        float g = gt[i];
        float d = clamp(r, 0.0, 1.0) - g;
        v = vec3(abs(r - g), d * d, ssimMap[i]);
    }
    sums[local] = v;
    barrier();
    for (uint stride = 128u; stride > 0u; stride >>= 1) {
        if (local < stride) sums[local] += sums[local + stride];
        barrier();
    }
    if (local == 0u) {
        partials[3u * group] = sums[0].x;
        partials[3u * group + 1u] = sums[0].y;
        partials[3u * group + 2u] = sums[0].z;
    }
}
