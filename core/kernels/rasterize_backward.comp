#version 450
// Backward pass of the tile rasterizer: one workgroup per 16 x 16 tile, one invocation per pixel. The
// tile's pairs are walked back to front, undoing the transmittance pixel by pixel, and the gradients for
// colour, opacity, screen position and conic are accumulated per splat.
//
// Variants (defines):
//   SG=1            sum each value over the subgroup first; one elected invocation adds the non-zero sums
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

layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;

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

const uint kBatch = 256u;

shared int sEnd;
shared uint sId[kBatch];
shared vec2 sUv[kBatch];
shared vec3 sConic[kBatch];
shared float sOpacity[kBatch];
shared vec3 sColor[kBatch];

void main() {
    uint tile = gl_WorkGroupID.y * pc.tilesX + gl_WorkGroupID.x;
    uint lid = gl_LocalInvocationIndex;
    uint px = gl_GlobalInvocationID.x;
    uint py = gl_GlobalInvocationID.y;
    bool inside = px < pc.width && py < pc.height;
    // Out-of-image invocations read a clamped pixel but never contribute; they stay for every barrier.
    uint pix = min(py, pc.height - 1u) * pc.width + min(px, pc.width - 1u);
    int first = tileOffsets[tile];

    vec3 dC = vec3(0.0);
    float dA = 0.0;
    float T = 1.0;
    int stop = first;
    if (inside) {
        dC = vec3(gradRgb[3u * pix], gradRgb[3u * pix + 1u], gradRgb[3u * pix + 2u]);
        dA = gradAlpha[pix];
        T = transmittance[pix];
        stop = stopIndex[pix];
    }

    // The tile ends at the largest stop of its pixels: later pairs touched no pixel.
    if (lid == 0u) sEnd = first;
    barrier();
    atomicMax(sEnd, stop);
    barrier();
    int end = sEnd;

    vec2 centre = vec2(float(px) + 0.5, float(py) + 0.5);
    vec3 colorBehind = vec3(0.0);
    float alphaBehind = 0.0;
    int batches = (end - first + int(kBatch) - 1) / int(kBatch);
    for (int b = batches - 1; b >= 0; --b) {
        int batchStart = first + b * int(kBatch);
        int batchCount = min(int(kBatch), end - batchStart);
        barrier();
        if (int(lid) < batchCount) {
            uint g = ids[batchStart + int(lid)];
            sId[lid] = g;
            sUv[lid] = vec2(uv[2u * g], uv[2u * g + 1u]);
            sConic[lid] = vec3(conic[3u * g], conic[3u * g + 1u], conic[3u * g + 2u]);
            sOpacity[lid] = opacity[g];
            sColor[lid] = vec3(color[3u * g], color[3u * g + 1u], color[3u * g + 2u]);
        }
        barrier();
        for (int j = batchCount - 1; j >= 0; --j) {
            vec3 cn = sConic[j];
            float op = sOpacity[j];
            float dx = centre.x - sUv[j].x;
            float dy = centre.y - sUv[j].y;
            float power = -0.5 * (cn.x * dx * dx + 2.0 * cn.y * dx * dy + cn.z * dy * dy);
            float gauss = exp(min(power, 0.0));
            float a = op * gauss;
            float alpha = min(0.999, a);
            bool contributes = inside && (batchStart + j) < stop && power <= 0.0 && alpha >= 1.0 / 255.0;

            vec3 gColor = vec3(0.0);
            float gOpacity = 0.0;
            vec2 gUv = vec2(0.0);
            vec3 gConic = vec3(0.0);
            if (contributes) {
                float m = max(1.0 - alpha, 1e-8);
                T = T / m;  // transmittance in front of this splat
                float w = alpha * T;
                vec3 col = sColor[j];
                gColor = dC * w;
                float dAlpha = dot(dC, col * T - colorBehind / m) + dA * (T - alphaBehind / m);
                colorBehind += col * w;
                alphaBehind += w;
                // With the 0.999 clamp active alpha no longer depends on opacity or position.
                if (!(a > 0.999)) {
                    gOpacity = dAlpha * gauss;
                    float dp = dAlpha * op * gauss;
                    gUv = dp * vec2(cn.x * dx + cn.y * dy, cn.y * dx + cn.z * dy);
                    gConic = vec3(-0.5 * dp * dx * dx, -dp * dx * dy, -0.5 * dp * dy * dy);
                }
            }

            uint g = sId[j];
#if SG
            if (subgroupAny(contributes)) {
                vec3 sColorSum = subgroupAdd(gColor);
                float sOpacitySum = subgroupAdd(gOpacity);
                vec2 sUvSum = subgroupAdd(gUv);
                vec3 sConicSum = subgroupAdd(gConic);
                if (subgroupElect()) {
                    if (sColorSum.x != 0.0) addColor(3u * g, sColorSum.x);
                    if (sColorSum.y != 0.0) addColor(3u * g + 1u, sColorSum.y);
                    if (sColorSum.z != 0.0) addColor(3u * g + 2u, sColorSum.z);
                    if (sOpacitySum != 0.0) addOpacity(g, sOpacitySum);
                    if (sUvSum.x != 0.0) addUv(2u * g, sUvSum.x);
                    if (sUvSum.y != 0.0) addUv(2u * g + 1u, sUvSum.y);
                    if (sConicSum.x != 0.0) addConic(3u * g, sConicSum.x);
                    if (sConicSum.y != 0.0) addConic(3u * g + 1u, sConicSum.y);
                    if (sConicSum.z != 0.0) addConic(3u * g + 2u, sConicSum.z);
                }
            }
#else
            if (contributes) {
                addColor(3u * g, gColor.x);
                addColor(3u * g + 1u, gColor.y);
                addColor(3u * g + 2u, gColor.z);
                if (!(a > 0.999)) {
                    addOpacity(g, gOpacity);
                    addUv(2u * g, gUv.x);
                    addUv(2u * g + 1u, gUv.y);
                    addConic(3u * g, gConic.x);
                    addConic(3u * g + 1u, gConic.y);
                    addConic(3u * g + 2u, gConic.z);
                }
            }
#endif
        }
    }
}
