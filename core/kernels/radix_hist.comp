#version 450
// Counts the 4-bit digits of one block of 1024 keys; hist is digit-major: hist[d * blocks + block].
// Counts are packed one byte per digit per invocation and summed in shared memory without atomics.
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

// Invocation t counts block positions 4t .. 4t + 3, one 16-byte load; buffers are whole multiples of 16 bytes.
layout(std430, set = 0, binding = 0) readonly buffer Keys { uvec4 keys[]; };
layout(std430, set = 0, binding = 1) writeonly buffer Hist { uint hist[]; };
layout(push_constant) uniform Push { uint n; uint shift; uint blocks; } pc;

shared uvec4 packedCounts[256];
shared uvec4 chunkTotal[16];

void main() {
    uint g = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
    uint t = gl_LocalInvocationIndex;
    if (g >= pc.blocks) return;  // the whole group leaves together

    uint first = g * 1024u + 4u * t;
    uint held = pc.n > first ? min(4u, pc.n - first) : 0u;
    uvec4 own = uvec4(0u);
    if (held > 0u) {
        uvec4 d = (keys[first >> 2] >> pc.shift) & 15u;
        for (uint i = 0u; i < 4u; ++i)
            if (i < held) own[d[i] >> 2] += 1u << (8u * (d[i] & 3u));
    }
    packedCounts[t] = own;
    barrier();
    if (t < 16u) {
        uvec4 sum = uvec4(0u);  // at most 64 per digit: no byte overflows
        for (uint j = 0u; j < 16u; ++j) sum += packedCounts[t * 16u + j];
        chunkTotal[t] = sum;
    }
    barrier();
    if (t < 16u) {
        uint total = 0u;
        for (uint c = 0u; c < 16u; ++c) total += (chunkTotal[c][t >> 2] >> (8u * (t & 3u))) & 255u;
        hist[t * pc.blocks + g] = total;
    }
}
