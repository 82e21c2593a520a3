#version 450
// MCMC position noise: a Gaussian displacement shaped by the splat's own covariance, gated so that only
// nearly transparent splats move. Deterministic in (splat index, step, seed).
#include "splat_common.glsl"
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) buffer Means { float means[]; };
layout(std430, set = 0, binding = 1) readonly buffer LogScales { float logScales[]; };
layout(std430, set = 0, binding = 2) readonly buffer Quats { vec4 quats[]; };
layout(std430, set = 0, binding = 3) readonly buffer Logits { float logits[]; };

layout(push_constant) uniform Push {
    uint count;
    uint step;
    uint seedLow;
    uint seedHigh;
    float noiseScale;
} pc;

// The PCG4D hash (Jarzynski and Olano, 2020).
uvec4 pcg4d(uvec4 v) {
    v = v * 1664525u + 1013904223u;
    v.x += v.y * v.w;
    v.y += v.z * v.x;
    v.z += v.x * v.y;
    v.w += v.y * v.z;
    v ^= v >> 16u;
    v.x += v.y * v.w;
    v.y += v.z * v.x;
    v.z += v.x * v.y;
    v.w += v.y * v.z;
    return v;
}

float uniform01(uint k) { return (float(k) + 0.5) * 2.3283064365386963e-10; }  // 2^-32
float angle(uint k) { return (float(k) + 0.5) * 1.462918119976564e-09; }       // 2 pi / 2^32

void main() {
    uint i = itemIndex();
    if (i >= pc.count) return;
    uvec4 h = pcg4d(uvec4(i, pc.step, pc.seedLow, pc.seedHigh ^ 0x9E3779B9u));
    float r1 = sqrt(-2.0 * log(uniform01(h.x)));
    float r2 = sqrt(-2.0 * log(uniform01(h.z)));
    float a1 = angle(h.y), a2 = angle(h.w);
    vec3 n = vec3(r1 * cos(a1), r1 * sin(a1), r2 * cos(a2));

    n *= exp(vec3(logScales[3u * i], logScales[3u * i + 1u], logScales[3u * i + 2u]));
    vec4 q = quats[i];
    q = q / max(length(q), 1e-12);
    vec3 k = 2.0 * cross(q.yzw, n);
    n = n + q.x * k + cross(q.yzw, k);

    float o = 1.0 / (1.0 + exp(-logits[i]));
    float gate = 1.0 / (1.0 + exp(100.0 * (o - 0.005)));
    vec3 delta = n * gate * pc.noiseScale;
    means[3u * i] += delta.x;
    means[3u * i + 1u] += delta.y;
    means[3u * i + 2u] += delta.z;
}
