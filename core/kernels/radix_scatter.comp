#version 450
// Scatters one block of 1024 (key, value) pairs to their sorted places for the current 4-bit digit.
// A pair's place is the scanned histogram entry of its digit and block plus the number of pairs with the
// same digit before it in the block, so equal digits keep their block order (a stable split by all four
// bits at once). The ranks come from digit counts packed one byte per digit (no count within 16
// invocations passes 64), summed over each invocation's chunk of 16 and then over the chunks, with three
// work-group barriers.
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

// The pairs at block positions 4t .. 4t + 3 are one 16-byte load; buffers are whole multiples of 16 bytes.
layout(std430, set = 0, binding = 0) readonly buffer KeysIn { uvec4 keysIn[]; };
layout(std430, set = 0, binding = 1) readonly buffer ValuesIn { uvec4 valuesIn[]; };
layout(std430, set = 0, binding = 2) writeonly buffer KeysOut { uint keysOut[]; };
layout(std430, set = 0, binding = 3) writeonly buffer ValuesOut { uint valuesOut[]; };
layout(std430, set = 0, binding = 4) readonly buffer Hist { uint hist[]; };
layout(push_constant) uniform Push { uint n; uint shift; uint blocks; } pc;

shared uvec4 packedCounts[256];  // digit counts of each invocation
shared uvec4 chunkTotal[16];     // digit counts of each chunk of 16 invocations
shared uint chunkBase[256];      // [digit * 16 + chunk]: output position of the chunk's first such pair

uint byteOf(uvec4 packed, uint digit) { return (packed[digit >> 2] >> (8u * (digit & 3u))) & 255u; }

void main() {
    uint g = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
    uint t = gl_LocalInvocationIndex;
    if (g >= pc.blocks) return;  // the whole group leaves together

    uint blockStart = g * 1024u;
    uint len = pc.n > blockStart ? min(1024u, pc.n - blockStart) : 0u;
    uint first = 4u * t;
    uint held = len > first ? min(4u, len - first) : 0u;

    uvec4 k = uvec4(0u);
    uvec4 v = uvec4(0u);
    if (held > 0u) {
        k = keysIn[(blockStart >> 2) + t];
        v = valuesIn[(blockStart >> 2) + t];
    }
    uvec4 d = (k >> pc.shift) & 15u;
    uvec4 own = uvec4(0u);
    uvec4 rankInOwn = uvec4(0u);
    for (uint i = 0u; i < 4u; ++i) {
        if (i >= held) break;
        rankInOwn[i] = byteOf(own, d[i]);
        own[d[i] >> 2] += 1u << (8u * (d[i] & 3u));
    }
    packedCounts[t] = own;
    barrier();
    // Digit counts of the invocations before this one in its chunk.
    uvec4 mine = uvec4(0u);
    for (uint j = t & ~15u; j < t; ++j) mine += packedCounts[j];
    if ((t & 15u) == 15u) chunkTotal[t >> 4] = mine + own;
    barrier();
    if (t < 16u) {
        uint pos = hist[t * pc.blocks + g];
        for (uint c = 0u; c < 16u; ++c) {
            chunkBase[t * 16u + c] = pos;
            pos += byteOf(chunkTotal[c], t);
        }
    }
    barrier();

    uint chunk = t >> 4;
    for (uint i = 0u; i < 4u; ++i) {
        if (i >= held) break;
        uint dst = chunkBase[d[i] * 16u + chunk] + byteOf(mine, d[i]) + rankInOwn[i];
        keysOut[dst] = k[i];
        valuesOut[dst] = v[i];
    }
}
