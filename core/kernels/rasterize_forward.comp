#version 450
// Front-to-back compositing of one 16 x 16 tile per work group. Splats are staged through shared memory
// in batches of 256; the group stops once every pixel is saturated. Barriers stay in uniform control flow:
// every invocation runs the same batch loop and reads the shared counter at the same point.
layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;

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

shared vec2 sUv[256];
shared vec3 sConic[256];
shared float sOpacity[256];
shared vec3 sColor[256];
shared uint doneCount;

void main() {
    uint lid = gl_LocalInvocationIndex;
    uint x = gl_GlobalInvocationID.x, y = gl_GlobalInvocationID.y;
    uint tile = gl_WorkGroupID.y * pc.tilesX + gl_WorkGroupID.x;
    int first = offsets[tile];
    int end = offsets[tile + 1u];

    bool inside = x < pc.width && y < pc.height;
    vec2 centre = vec2(float(x) + 0.5, float(y) + 0.5);
    float T = 1.0;
    vec3 col = vec3(0.0);
    float accAlpha = 0.0;
    int last = first;
    bool done = !inside;

    if (lid == 0u) doneCount = 0u;
    barrier();
    if (done) atomicAdd(doneCount, 1u);

    for (int base = first; base < end; base += 256) {
        barrier();
        if (doneCount >= 256u) break;
        int idx = base + int(lid);
        if (idx < end) {
            uint g = splatIds[idx];
            sUv[lid] = uv[g];
            sConic[lid] = vec3(conic[3u * g], conic[3u * g + 1u], conic[3u * g + 2u]);
            sOpacity[lid] = opacity[g];
            sColor[lid] = vec3(color[3u * g], color[3u * g + 1u], color[3u * g + 2u]);
        }
        barrier();
        if (!done) {
            int batch = min(256, end - base);
            for (int j = 0; j < batch; ++j) {
                vec2 d = centre - sUv[j];
                vec3 q = sConic[j];
                float power = -0.5 * (q.x * d.x * d.x + 2.0 * q.y * d.x * d.y + q.z * d.y * d.y);
                if (power > 0.0) continue;
                float a = min(0.999, sOpacity[j] * exp(power));
                if (a < 1.0 / 255.0) continue;
                float w = a * T;
                col += w * sColor[j];
                accAlpha += w;
                T *= 1.0 - a;
                last = base + j + 1;
                if (T < 1e-4) {
                    done = true;
                    break;
                }
            }
            if (done) atomicAdd(doneCount, 1u);
        }
    }

    if (inside) {
        uint p = y * pc.width + x;
        rgb[3u * p] = col.r;
        rgb[3u * p + 1u] = col.g;
        rgb[3u * p + 2u] = col.b;
        alphaOut[p] = accAlpha;
        transmittance[p] = T;
        stopIndex[p] = last;
    }
}
