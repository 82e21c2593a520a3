#version 450
// Projects every splat to the screen: centre, conic, depth, extent, visibility and view-dependent colour.
#include "splat_common.glsl"
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer Means { float means[]; };
layout(std430, set = 0, binding = 1) readonly buffer Quats { vec4 quats[]; };
layout(std430, set = 0, binding = 2) readonly buffer Scales { float scales[]; };
layout(std430, set = 0, binding = 3) readonly buffer ShDc { float shDc[]; };
layout(std430, set = 0, binding = 4) readonly buffer ShRest { float shRest[]; };
layout(std430, set = 0, binding = 5) readonly buffer Opacity { float opacity[]; };
layout(std430, set = 0, binding = 6) writeonly buffer Uv { float uvOut[]; };
layout(std430, set = 0, binding = 7) writeonly buffer Conic { float conicOut[]; };
layout(std430, set = 0, binding = 8) writeonly buffer Depth { float depthOut[]; };
layout(std430, set = 0, binding = 9) writeonly buffer Rxy { float rxyOut[]; };
layout(std430, set = 0, binding = 10) writeonly buffer Valid { int validOut[]; };
layout(std430, set = 0, binding = 11) writeonly buffer Color { float colorOut[]; };

layout(push_constant) uniform Push {
    vec4 row0;    // R row 0, t.x
    vec4 row1;    // R row 1, t.y
    vec4 row2;    // R row 2, t.z
    vec4 intr;    // fx, fy, cx, cy
    vec4 limits;  // near, far, dilation, maximum radius
    vec4 centre;  // camera centre, 0
    uvec4 info;   // count, width, height, SH degree
} pc;

void main() {
    uint i = itemIndex();
    if (i >= pc.info.x) return;
    float fx = pc.intr.x, fy = pc.intr.y, cx = pc.intr.z, cy = pc.intr.w;
    float near = pc.limits.x, far = pc.limits.y, dilation = pc.limits.z, maxRadius = pc.limits.w;
    float width = float(pc.info.y), height = float(pc.info.z);

    vec3 p = vec3(means[3u * i], means[3u * i + 1u], means[3u * i + 2u]);
    vec3 r0 = pc.row0.xyz, r1 = pc.row1.xyz, r2 = pc.row2.xyz;
    float tx = dot(r0, p) + pc.row0.w;
    float ty = dot(r1, p) + pc.row1.w;
    float tz = dot(r2, p) + pc.row2.w;
    float zc = max(tz, near);
    float u = fx * tx / zc + cx;
    float v = fy * ty / zc + cy;

    vec4 q = quats[i];
    q = q / max(length(q), 1e-12);
    vec3 s = vec3(scales[3u * i], scales[3u * i + 1u], scales[3u * i + 2u]);
    mat3 Rq = quatToMat(q);
    mat3 M = mat3(Rq[0] * s.x, Rq[1] * s.y, Rq[2] * s.z);
    mat3 Sigma = M * transpose(M);

    // Jacobian with the off-axis position clamped to 1.3 times the half field of view.
    float limX = 0.5 * width / fx, limY = 0.5 * height / fy;
    float xp = clamp(tx / zc, -1.3 * limX, 1.3 * limX) * zc;
    float yp = clamp(ty / zc, -1.3 * limY, 1.3 * limY) * zc;
    vec3 a0 = (fx / zc) * r0 - (fx * xp / (zc * zc)) * r2;
    vec3 a1 = (fy / zc) * r1 - (fy * yp / (zc * zc)) * r2;

    float a = dot(a0, Sigma * a0) + dilation;
    float b = dot(a0, Sigma * a1);
    float c = dot(a1, Sigma * a1) + dilation;
    float det = a * c - b * b;
    float d = max(det, 1e-12);
    vec3 conic = vec3(c / d, -b / d, a / d);

    float mid = 0.5 * (a + c);
    float lambda = mid + sqrt(max(0.25 * (a + c) * (a + c) - d, 0.0));
    float r = 3.0 * sqrt(max(lambda, 1e-12));

    // Extent at which the splat's alpha falls to 1/255.
    float k = sqrt(2.0 * log(max(255.0 * opacity[i], 1.0)));
    float rx = min(k * sqrt(max(a, 0.0)), r);
    float ry = min(k * sqrt(max(c, 0.0)), r);

    bool valid = tz > near && tz < far && det > 1e-12 && r < maxRadius && rx > 0.0 && ry > 0.0 &&
                 u + rx > 0.0 && u - rx < width && v + ry > 0.0 && v - ry < height;

    uvOut[2u * i] = u;
    uvOut[2u * i + 1u] = v;
    conicOut[3u * i] = conic.x;
    conicOut[3u * i + 1u] = conic.y;
    conicOut[3u * i + 2u] = conic.z;
    depthOut[i] = tz;
    rxyOut[2u * i] = rx;
    rxyOut[2u * i + 1u] = ry;
    validOut[i] = valid ? 1 : 0;

    vec3 dir = p - pc.centre.xyz;
    dir = dir / max(length(dir), 1e-12);
    uint degree = min(pc.info.w, 3u);
    float Y[16];
    shBasis(degree, dir, Y);
    uint coefs = (degree + 1u) * (degree + 1u);
    for (uint ch = 0u; ch < 3u; ++ch) {
        float col = Y[0] * shDc[3u * i + ch];
        for (uint kk = 1u; kk < coefs; ++kk) col += Y[kk] * shRest[3u * (15u * i + kk - 1u) + ch];
        colorOut[3u * i + ch] = max(col + 0.5, 0.0);
    }
}
