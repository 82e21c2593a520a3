#version 450
// Writes the tile/splat pairs of every splat at its scanned offset: key = tile index, value = splat index.
#include "splat_common.glsl"
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer Indices { uint indices[]; };
layout(std430, set = 0, binding = 1) readonly buffer Uv { float uv[]; };
layout(std430, set = 0, binding = 2) readonly buffer Rxy { float rxy[]; };
layout(std430, set = 0, binding = 3) readonly buffer Conic { float conic[]; };
layout(std430, set = 0, binding = 4) readonly buffer Opacity { float opacity[]; };
layout(std430, set = 0, binding = 5) readonly buffer Valid { int valid[]; };
layout(std430, set = 0, binding = 6) readonly buffer Offsets { uint offsets[]; };
layout(std430, set = 0, binding = 7) writeonly buffer TileKeys { uint tileKeys[]; };
layout(std430, set = 0, binding = 8) writeonly buffer SplatIds { uint splatIds[]; };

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

void main() {
    uint i = itemIndex();
    if (i >= pc.count) return;
    uint g = indices[i];
    ivec4 rect;
    float tau;
    if (!tileRect(g, rect, tau)) return;
    uint at = offsets[i];
    for (int ty = rect.y; ty <= rect.w; ++ty) {
        for (int tx = rect.x; tx <= rect.z; ++tx) {
            if (tileCovered(g, tx, ty, tau)) {
                tileKeys[at] = uint(ty) * pc.tilesX + uint(tx);
                splatIds[at] = g;
                ++at;
            }
        }
    }
}
