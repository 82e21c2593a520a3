#version 450
#extension GL_EXT_control_flow_attributes : require
// Similarities of 64 row descriptors against 64 column descriptors per work group; only the best and
// second-best value (with the best index) of every row and column within the tile leave the group.
// Each of the 64 invocations computes an 8 x 8 block of the tile from the packed descriptor bytes in shared
// memory: every 16-byte read feeds 128 multiply-adds, which matters most on CPU implementations of Vulkan,
// where memory reads cost far more than arithmetic.
#include "sift_match.glsl"

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer RowChunk { uvec4 rowQuads[]; };
layout(std430, set = 0, binding = 1) readonly buffer ColumnChunk { uvec4 columnQuads[]; };
layout(std430, set = 0, binding = 2) writeonly buffer RowPartials { uvec4 rowPartials[]; };
layout(std430, set = 0, binding = 3) writeonly buffer ColumnPartials { uvec4 columnPartials[]; };

layout(push_constant) uniform Push {
    uint offsetA;
    uint offsetB;
    uint na;
    uint nb;
    uint tilesA;
    uint tilesB;
} pc;

// 16 KiB, reused: first the tile's descriptors as 8 quads of 4 words each, quad-major (rows [0, 512),
// columns [512, 1024)), then the merge tables (best, second, index) in [0, 512).
shared uvec4 sh[1024];

// Byte products are summed as exact integers in float (at most 128 x 255 x 255 < 2^24); the scale that makes
// the sum the dot product of the descriptors with every byte divided by 512 is applied once at the end.
const float kProductScale = 1.0 / 262144.0;

void unpackBytes(uint word, out float values[4]) {
    values[0] = float(int(word & 255u));
    values[1] = float(int((word >> 8u) & 255u));
    values[2] = float(int((word >> 16u) & 255u));
    values[3] = float(int(word >> 24u));
}

void main() {
    const uint tx = gl_LocalInvocationID.x;
    const uint ty = gl_LocalInvocationID.y;
    const uint L = ty * 8u + tx;
    const uint columnTile = gl_WorkGroupID.x;
    const uint rowTile = gl_WorkGroupID.y;
    const uint rowBase = rowTile * 64u;
    const uint columnBase = columnTile * 64u;

    // 64 descriptors x 8 quads per side; descriptors past the counts read as zeros.
    [[unroll]] for (uint i = 0u; i < 8u; ++i) {
        const uint item = i * 64u + L;
        const uint d = item / 8u;
        const uint q = item % 8u;
        const uint row = rowBase + d;
        const uint column = columnBase + d;
        sh[q * 64u + d] = row < pc.na ? rowQuads[(pc.offsetA + row) * 8u + q] : uvec4(0u);
        sh[512u + q * 64u + d] = column < pc.nb ? columnQuads[(pc.offsetB + column) * 8u + q] : uvec4(0u);
    }
    barrier();

    // Rows 8ty .. 8ty + 7 against columns 8tx .. 8tx + 7 of the tile.
    float acc[8][8];
    [[unroll]] for (uint r = 0u; r < 8u; ++r)
        [[unroll]] for (uint c = 0u; c < 8u; ++c) acc[r][c] = 0.0;
    for (uint q = 0u; q < 8u; ++q) {
        uvec4 rq[8];
        uvec4 cq[8];
        [[unroll]] for (uint i = 0u; i < 8u; ++i) rq[i] = sh[q * 64u + 8u * ty + i];
        [[unroll]] for (uint i = 0u; i < 8u; ++i) cq[i] = sh[512u + q * 64u + 8u * tx + i];
        [[unroll]] for (uint k = 0u; k < 4u; ++k) {
            float rv[8][4];
            float cv[8][4];
            [[unroll]] for (uint i = 0u; i < 8u; ++i) unpackBytes(rq[i][k], rv[i]);
            [[unroll]] for (uint i = 0u; i < 8u; ++i) unpackBytes(cq[i][k], cv[i]);
            [[unroll]] for (uint b = 0u; b < 4u; ++b)
                [[unroll]] for (uint r = 0u; r < 8u; ++r)
                    [[unroll]] for (uint c = 0u; c < 8u; ++c) acc[r][c] = fma(rv[r][b], cv[c][b], acc[r][c]);
        }
    }
    [[unroll]] for (uint r = 0u; r < 8u; ++r)
        [[unroll]] for (uint c = 0u; c < 8u; ++c) acc[r][c] *= kProductScale;
    barrier();

    // Row side: best of this invocation's 8 columns for each of its 8 rows, then merged over tx in order.
    [[unroll]] for (uint r = 0u; r < 8u; ++r) {
        float best = 0.0;
        float second = 0.0;
        int index = -1;
        [[unroll]] for (uint c = 0u; c < 8u; ++c) {
            const uint column = columnBase + 8u * tx + c;
            if (column < pc.nb) siftMergeEntry(acc[r][c], 0.0, int(column), best, second, index);
        }
        const uint slot = (8u * ty + r) * 8u + tx;
        sh[slot] = uvec4(floatBitsToUint(best), floatBitsToUint(second), uint(index), 0u);
    }
    barrier();
    {
        float best = 0.0;
        float second = 0.0;
        int index = -1;
        for (uint t = 0u; t < 8u; ++t) {
            const uint slot = L * 8u + t;
            const uvec4 e = sh[slot];
            siftMergeEntry(uintBitsToFloat(e.x), uintBitsToFloat(e.y), int(e.z), best, second, index);
        }
        const uint row = rowBase + L;
        if (row < pc.na)
            rowPartials[row * pc.tilesB + columnTile] =
                uvec4(floatBitsToUint(best), floatBitsToUint(second), uint(index), 0u);
    }
    barrier();

    // Column side, the same with the roles exchanged.
    [[unroll]] for (uint c = 0u; c < 8u; ++c) {
        float best = 0.0;
        float second = 0.0;
        int index = -1;
        [[unroll]] for (uint r = 0u; r < 8u; ++r) {
            const uint row = rowBase + 8u * ty + r;
            if (row < pc.na) siftMergeEntry(acc[r][c], 0.0, int(row), best, second, index);
        }
        const uint slot = (8u * tx + c) * 8u + ty;
        sh[slot] = uvec4(floatBitsToUint(best), floatBitsToUint(second), uint(index), 0u);
    }
    barrier();
    {
        float best = 0.0;
        float second = 0.0;
        int index = -1;
        for (uint t = 0u; t < 8u; ++t) {
            const uint slot = L * 8u + t;
            const uvec4 e = sh[slot];
            siftMergeEntry(uintBitsToFloat(e.x), uintBitsToFloat(e.y), int(e.z), best, second, index);
        }
        const uint column = columnBase + L;
        if (column < pc.nb)
            columnPartials[column * pc.tilesA + rowTile] =
                uvec4(floatBitsToUint(best), floatBitsToUint(second), uint(index), 0u);
    }
}
