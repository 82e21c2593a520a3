#version 450
// Tiles touched by every splat, in depth order. Also sums the counts into a 64-bit check (low word at
// counts[count + 1], carries at counts[count + 2]) so that the host can tell a pair total that does not fit
// in 32 bits; the caller zeroes those two entries first.
#include "splat_common.glsl"
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer Indices { uint indices[]; };
layout(std430, set = 0, binding = 1) readonly buffer Uv { float uv[]; };
layout(std430, set = 0, binding = 2) readonly buffer Rxy { float rxy[]; };
layout(std430, set = 0, binding = 3) readonly buffer Conic { float conic[]; };
layout(std430, set = 0, binding = 4) readonly buffer Opacity { float opacity[]; };
layout(std430, set = 0, binding = 5) readonly buffer Valid { int valid[]; };
layout(std430, set = 0, binding = 6) buffer Counts { uint counts[]; };

layout(push_constant) uniform Push {
    uint count;
    uint width;
    uint height;
    uint tileSize;
    uint tilesX;
    uint tilesY;
    uint pad0;
    uint pad1;
} pc;

#include "tile_cover.glsl"

shared uint partial[256];

void main() {
    uint i = itemIndex();
    uint lid = gl_LocalInvocationID.x;
    uint n = 0u;
    if (i < pc.count) {
        uint g = indices[i];
        ivec4 rect;
        float tau;
        if (tileRect(g, rect, tau)) {
            for (int ty = rect.y; ty <= rect.w; ++ty)
                for (int tx = rect.x; tx <= rect.z; ++tx)
                    if (tileCovered(g, tx, ty, tau)) ++n;
        }
        counts[i] = n;
    }
    // Work-group sum (each count is at most the tile count, so 256 of them fit in 32 bits).
    partial[lid] = n;
    barrier();
    for (uint stride = 128u; stride > 0u; stride >>= 1u) {
        if (lid < stride) partial[lid] += partial[lid + stride];
        barrier();
    }
    if (lid == 0u && partial[0] != 0u) {
        uint add = partial[0];
        uint old = atomicAdd(counts[pc.count + 1u], add);
        if (old + add < old) atomicAdd(counts[pc.count + 2u], 1u);
    }
}
