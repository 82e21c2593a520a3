#version 450
// Backward pass of the tile rasterizer: one workgroup per 16 x 16 tile, each invocation four pixels of one
// column (rows r, r + 4, r + 8, r + 12). The tile's pairs are walked back to front in chunks, undoing the
// transmittance pixel by pixel. Each splat's gradients for colour, opacity, screen position and conic are
// summed over an invocation's pixels in registers, then over the tile in shared memory; one invocation per
// value adds the tile's sum to the storage buffer. Reductions across invocations and storage atomics
// (contended by the neighbouring tiles) cost far more than the arithmetic, on a CPU device above all.
//
// Variants (defines):
//   SG=1            each subgroup sums its pixels and stores one partial per splat of the chunk; the
//                   partials are added up in a fixed order (no shared atomics)
//   SG=0            every pixel adds into the tile's sums with compare-and-swap loops in shared memory
//   NATIVE_ATOMIC=1 float atomic adds on the storage buffers; =0 emulates them with compare-and-swap loops
#ifndef SG
#define SG 0
#endif
#ifndef NATIVE_ATOMIC
#define NATIVE_ATOMIC 0
#endif

#if SG
#extension GL_KHR_shader_subgroup_basic : require
#extension GL_KHR_shader_subgroup_vote : require
#extension GL_KHR_shader_subgroup_arithmetic : require
#endif
#if NATIVE_ATOMIC
#extension GL_EXT_shader_atomic_float : require
#define ACC_TYPE float
#else
#define ACC_TYPE uint
#endif

layout(local_size_x = 16, local_size_y = 4, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer Uv { float uv[]; };
layout(std430, set = 0, binding = 1) readonly buffer Conic { float conic[]; };
layout(std430, set = 0, binding = 2) readonly buffer Opacity { float opacity[]; };
layout(std430, set = 0, binding = 3) readonly buffer Color { float color[]; };
layout(std430, set = 0, binding = 4) readonly buffer Ids { uint ids[]; };
layout(std430, set = 0, binding = 5) readonly buffer TileOffsets { int tileOffsets[]; };
layout(std430, set = 0, binding = 6) readonly buffer Transmittance { float transmittance[]; };
layout(std430, set = 0, binding = 7) readonly buffer StopIndex { int stopIndex[]; };
layout(std430, set = 0, binding = 8) readonly buffer GradRgb { float gradRgb[]; };
layout(std430, set = 0, binding = 9) readonly buffer GradAlpha { float gradAlpha[]; };
layout(std430, set = 0, binding = 10) buffer DUv { ACC_TYPE dUv[]; };
layout(std430, set = 0, binding = 11) buffer DConic { ACC_TYPE dConic[]; };
layout(std430, set = 0, binding = 12) buffer DOpacity { ACC_TYPE dOpacity[]; };
layout(std430, set = 0, binding = 13) buffer DColor { ACC_TYPE dColor[]; };

layout(push_constant) uniform Push {
    uint width;
    uint height;
    uint tileSize;
    uint tilesX;
} pc;

#if NATIVE_ATOMIC
#define DEFINE_ADD(fn, arr) \
    void fn(uint idx, float v) { atomicAdd(arr[idx], v); }
#else
// Compare-and-swap on the value's bit pattern: add in float, retry with the value another invocation left.
#define DEFINE_ADD(fn, arr)                                                                      \
    void fn(uint idx, float v) {                                                                 \
        uint seen = arr[idx];                                                                    \
        for (;;) {                                                                               \
            uint expected = seen;                                                                \
            seen = atomicCompSwap(arr[idx], expected, floatBitsToUint(uintBitsToFloat(expected) + v)); \
            if (seen == expected) break;                                                         \
        }                                                                                        \
    }
#endif
DEFINE_ADD(addUv, dUv)
DEFINE_ADD(addConic, dConic)
DEFINE_ADD(addOpacity, dOpacity)
DEFINE_ADD(addColor, dColor)

// The nine gradient values of one splat, in this order: colour 3, opacity, screen position 2, conic 3.
const uint kValues = 9u;
const uint kInvocations = 64u;
const int kRows = 4;  // pixels per invocation, kRows rows apart
// Splats per chunk: the partial sums of a chunk must fit in shared memory next to the staged splats.
const int kChunk = 32;

// Adds value k of splat g to its storage buffer.
void addValue(uint g, uint k, float v) {
    if (k < 3u) addColor(3u * g + k, v);
    else if (k == 3u) addOpacity(g, v);
    else if (k < 6u) addUv(2u * g + (k - 4u), v);
    else addConic(3u * g + (k - 6u), v);
}

shared int sEnd;
shared uint sId[kChunk];
shared vec2 sUv[kChunk];
shared vec3 sConic[kChunk];
shared float sOpacity[kChunk];
shared vec3 sColor[kChunk];

#if SG
// Subgroups of at least 4 invocations; with more subgroups than this the sums go straight to storage.
const uint kMaxSubgroups = 16u;
shared float sPartial[kMaxSubgroups * uint(kChunk) * kValues];  // [subgroup][splat][value]
#else
shared uint sSum[uint(kChunk) * kValues];  // [splat][value], float bits

void sharedAdd(uint idx, float v) {
    if (v == 0.0) return;
    uint seen = sSum[idx];
    for (;;) {
        uint expected = seen;
        seen = atomicCompSwap(sSum[idx], expected, floatBitsToUint(uintBitsToFloat(expected) + v));
        if (seen == expected) break;
    }
}
#endif

void main() {
    uint tile = gl_WorkGroupID.y * pc.tilesX + gl_WorkGroupID.x;
    uint lid = gl_LocalInvocationIndex;
    uint px = gl_WorkGroupID.x * 16u + gl_LocalInvocationID.x;
    int first = tileOffsets[tile];

    // Per pixel: loss gradient, transmittance (undone splat by splat), stop index and what lies behind.
    bool inside[kRows];
    vec2 centre[kRows];
    vec3 dC[kRows];
    float dA[kRows];
    float T[kRows];
    int stop[kRows];
    vec3 colorBehind[kRows];
    float alphaBehind[kRows];
    int tileEnd = first;
    for (int r = 0; r < kRows; ++r) {
        uint py = gl_WorkGroupID.y * 16u + gl_LocalInvocationID.y + uint(r * 4);
        inside[r] = px < pc.width && py < pc.height;
        centre[r] = vec2(float(px) + 0.5, float(py) + 0.5);
        dC[r] = vec3(0.0);
        dA[r] = 0.0;
        T[r] = 1.0;
        stop[r] = first;
        colorBehind[r] = vec3(0.0);
        alphaBehind[r] = 0.0;
        if (inside[r]) {
            uint pix = py * pc.width + px;
            dC[r] = vec3(gradRgb[3u * pix], gradRgb[3u * pix + 1u], gradRgb[3u * pix + 2u]);
            dA[r] = gradAlpha[pix];
            T[r] = transmittance[pix];
            stop[r] = stopIndex[pix];
        }
        tileEnd = max(tileEnd, stop[r]);
    }

    // The tile ends at the largest stop of its pixels: later pairs touched no pixel.
    if (lid == 0u) sEnd = first;
    barrier();
    atomicMax(sEnd, tileEnd);
    barrier();
    int end = sEnd;

#if SG
    bool viaShared = gl_NumSubgroups <= kMaxSubgroups;
#endif
    int chunks = (end - first + kChunk - 1) / kChunk;
    for (int c = chunks - 1; c >= 0; --c) {
        int chunkStart = first + c * kChunk;
        int chunkCount = min(kChunk, end - chunkStart);
        barrier();  // the previous chunk's sums have been added to storage
        if (int(lid) < chunkCount) {
            uint g = ids[chunkStart + int(lid)];
            sId[lid] = g;
            sUv[lid] = vec2(uv[2u * g], uv[2u * g + 1u]);
            sConic[lid] = vec3(conic[3u * g], conic[3u * g + 1u], conic[3u * g + 2u]);
            sOpacity[lid] = opacity[g];
            sColor[lid] = vec3(color[3u * g], color[3u * g + 1u], color[3u * g + 2u]);
        }
#if !SG
        for (uint v = lid; v < uint(kChunk) * kValues; v += kInvocations) sSum[v] = 0u;
#endif
        barrier();
        for (int j = chunkCount - 1; j >= 0; --j) {
            vec3 cn = sConic[j];
            float op = sOpacity[j];
            vec2 mean = sUv[j];
            vec3 col = sColor[j];
            bool contributes = false;
            vec3 gColor = vec3(0.0);
            float gOpacity = 0.0;
            vec2 gUv = vec2(0.0);
            vec3 gConic = vec3(0.0);
            for (int r = 0; r < kRows; ++r) {
                float dx = centre[r].x - mean.x;
                float dy = centre[r].y - mean.y;
                float power = -0.5 * (cn.x * dx * dx + 2.0 * cn.y * dx * dy + cn.z * dy * dy);
                float gauss = exp(min(power, 0.0));
                float a = op * gauss;
                float alpha = min(0.999, a);
                if (inside[r] && (chunkStart + j) < stop[r] && power <= 0.0 && alpha >= 1.0 / 255.0) {
                    contributes = true;
                    float m = max(1.0 - alpha, 1e-8);
                    T[r] = T[r] / m;  // transmittance in front of this splat
                    float w = alpha * T[r];
                    gColor += dC[r] * w;
                    float dAlpha =
                        dot(dC[r], col * T[r] - colorBehind[r] / m) + dA[r] * (T[r] - alphaBehind[r] / m);
                    colorBehind[r] += col * w;
                    alphaBehind[r] += w;
                    // With the 0.999 clamp active alpha no longer depends on opacity or position.
                    if (!(a > 0.999)) {
                        gOpacity += dAlpha * gauss;
                        float dp = dAlpha * op * gauss;
                        gUv += dp * vec2(cn.x * dx + cn.y * dy, cn.y * dx + cn.z * dy);
                        gConic += vec3(-0.5 * dp * dx * dx, -dp * dx * dy, -0.5 * dp * dy * dy);
                    }
                }
            }

#if SG
            vec3 sumColor = vec3(0.0);
            float sumOpacity = 0.0;
            vec2 sumUv = vec2(0.0);
            vec3 sumConic = vec3(0.0);
            if (subgroupAny(contributes)) {
                sumColor = subgroupAdd(gColor);
                sumOpacity = subgroupAdd(gOpacity);
                sumUv = subgroupAdd(gUv);
                sumConic = subgroupAdd(gConic);
            }
            if (subgroupElect()) {
                if (viaShared) {
                    uint at = (gl_SubgroupID * uint(kChunk) + uint(j)) * kValues;
                    sPartial[at] = sumColor.x;
                    sPartial[at + 1u] = sumColor.y;
                    sPartial[at + 2u] = sumColor.z;
                    sPartial[at + 3u] = sumOpacity;
                    sPartial[at + 4u] = sumUv.x;
                    sPartial[at + 5u] = sumUv.y;
                    sPartial[at + 6u] = sumConic.x;
                    sPartial[at + 7u] = sumConic.y;
                    sPartial[at + 8u] = sumConic.z;
                } else {
                    uint g = sId[j];
                    float sums[9] = float[9](sumColor.x, sumColor.y, sumColor.z, sumOpacity, sumUv.x, sumUv.y,
                                             sumConic.x, sumConic.y, sumConic.z);
                    for (uint k = 0u; k < kValues; ++k)
                        if (sums[k] != 0.0) addValue(g, k, sums[k]);
                }
            }
#else
            if (contributes) {
                uint at = uint(j) * kValues;
                sharedAdd(at, gColor.x);
                sharedAdd(at + 1u, gColor.y);
                sharedAdd(at + 2u, gColor.z);
                sharedAdd(at + 3u, gOpacity);
                sharedAdd(at + 4u, gUv.x);
                sharedAdd(at + 5u, gUv.y);
                sharedAdd(at + 6u, gConic.x);
                sharedAdd(at + 7u, gConic.y);
                sharedAdd(at + 8u, gConic.z);
            }
#endif
        }
        barrier();
        for (uint v = lid; v < uint(chunkCount) * kValues; v += kInvocations) {
            uint j = v / kValues, k = v % kValues;
#if SG
            if (!viaShared) break;
            float sum = 0.0;
            for (uint s = 0u; s < gl_NumSubgroups; ++s) sum += sPartial[(s * uint(kChunk) + j) * kValues + k];
#else
            float sum = uintBitsToFloat(sSum[v]);
#endif
            if (sum != 0.0) addValue(sId[j], k, sum);
        }
    }
}
