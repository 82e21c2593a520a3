#version 450
// Front-to-back compositing of one 16 x 16 tile per work group, each invocation four pixels of one column
// (rows r, r + 4, r + 8, r + 12), so that a staged splat is read once for four pixels. Splats are staged
// through shared memory in batches of 64; the group stops once every pixel is saturated. Barriers stay in
// uniform control flow: every invocation runs the same batch loop and reads the shared counter at the
// same point.
layout(local_size_x = 16, local_size_y = 4, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer Uv { vec2 uv[]; };
layout(std430, set = 0, binding = 1) readonly buffer Conic { float conic[]; };
layout(std430, set = 0, binding = 2) readonly buffer Opacity { float opacity[]; };
layout(std430, set = 0, binding = 3) readonly buffer Color { float color[]; };
layout(std430, set = 0, binding = 4) readonly buffer SplatIds { uint splatIds[]; };
layout(std430, set = 0, binding = 5) readonly buffer Offsets { int offsets[]; };
layout(std430, set = 0, binding = 6) writeonly buffer Rgb { float rgb[]; };
layout(std430, set = 0, binding = 7) writeonly buffer Alpha { float alphaOut[]; };
layout(std430, set = 0, binding = 8) writeonly buffer Transmittance { float transmittance[]; };
layout(std430, set = 0, binding = 9) writeonly buffer StopIndex { int stopIndex[]; };

layout(push_constant) uniform Push {
    uint width;
    uint height;
    uint tileSize;
    uint tilesX;
} pc;

const uint kInvocations = 64u;
const int kRows = 4;  // pixels per invocation, kRows rows apart

shared vec2 sUv[kInvocations];
shared vec3 sConic[kInvocations];
shared float sOpacity[kInvocations];
shared vec3 sColor[kInvocations];
shared uint doneCount;

void main() {
    uint lid = gl_LocalInvocationIndex;
    uint tile = gl_WorkGroupID.y * pc.tilesX + gl_WorkGroupID.x;
    int first = offsets[tile];
    int end = offsets[tile + 1u];
    uint x = gl_WorkGroupID.x * 16u + gl_LocalInvocationID.x;

    bool inside[kRows];
    vec2 centre[kRows];
    float T[kRows];
    vec3 col[kRows];
    float accAlpha[kRows];
    int last[kRows];
    bool done[kRows];
    bool allDone = true;
    for (int r = 0; r < kRows; ++r) {
        uint y = gl_WorkGroupID.y * 16u + gl_LocalInvocationID.y + uint(r * 4);
        inside[r] = x < pc.width && y < pc.height;
        centre[r] = vec2(float(x) + 0.5, float(y) + 0.5);
        T[r] = 1.0;
        col[r] = vec3(0.0);
        accAlpha[r] = 0.0;
        last[r] = first;
        done[r] = !inside[r];
        allDone = allDone && done[r];
    }

    if (lid == 0u) doneCount = 0u;
    barrier();
    if (allDone) atomicAdd(doneCount, 1u);

    for (int base = first; base < end; base += int(kInvocations)) {
        barrier();
        if (doneCount >= kInvocations) break;
        int idx = base + int(lid);
        if (idx < end) {
            uint g = splatIds[idx];
            sUv[lid] = uv[g];
            sConic[lid] = vec3(conic[3u * g], conic[3u * g + 1u], conic[3u * g + 2u]);
            sOpacity[lid] = opacity[g];
            sColor[lid] = vec3(color[3u * g], color[3u * g + 1u], color[3u * g + 2u]);
        }
        barrier();
        if (!allDone) {
            int batch = min(int(kInvocations), end - base);
            for (int j = 0; j < batch; ++j) {
                vec2 mean = sUv[j];
                vec3 q = sConic[j];
                float op = sOpacity[j];
                vec3 c = sColor[j];
                for (int r = 0; r < kRows; ++r) {
                    if (done[r]) continue;
                    vec2 d = centre[r] - mean;
                    float power = -0.5 * (q.x * d.x * d.x + 2.0 * q.y * d.x * d.y + q.z * d.y * d.y);
                    if (power > 0.0) continue;
                    float a = min(0.999, op * exp(power));
                    if (a < 1.0 / 255.0) continue;
                    float w = a * T[r];
                    col[r] += w * c;
                    accAlpha[r] += w;
                    T[r] *= 1.0 - a;
                    last[r] = base + j + 1;
                    if (T[r] < 1e-4) done[r] = true;
                }
                allDone = done[0] && done[1] && done[2] && done[3];
                if (allDone) break;
            }
            if (allDone) atomicAdd(doneCount, 1u);
        }
    }

    for (int r = 0; r < kRows; ++r) {
        if (!inside[r]) continue;
        uint y = gl_WorkGroupID.y * 16u + gl_LocalInvocationID.y + uint(r * 4);
        uint p = y * pc.width + x;
        rgb[3u * p] = col[r].r;
        rgb[3u * p + 1u] = col[r].g;
        rgb[3u * p + 2u] = col[r].b;
        alphaOut[p] = accAlpha[r];
        transmittance[p] = T[r];
        stopIndex[p] = last[r];
    }
}
