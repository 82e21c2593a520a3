#version 450
// Backward pass of the projection: from the screen-space gradients (uv, conic, colour) to the means,
// quaternions, activated scales and SH coefficients of every splat. Same formulas, constants, clamps and
// tests as preprocess_forward. Every output element is written, none accumulated.
#include "splat_common.glsl"
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer Means { float means[]; };
layout(std430, set = 0, binding = 1) readonly buffer Quats { float quats[]; };
layout(std430, set = 0, binding = 2) readonly buffer Scales { float scales[]; };
layout(std430, set = 0, binding = 3) readonly buffer ShDc { float shDc[]; };
layout(std430, set = 0, binding = 4) readonly buffer ShRest { float shRest[]; };
layout(std430, set = 0, binding = 5) readonly buffer DUv { float dUv[]; };
layout(std430, set = 0, binding = 6) readonly buffer DConic { float dConic[]; };
layout(std430, set = 0, binding = 7) readonly buffer DColor { float dColor[]; };
layout(std430, set = 0, binding = 8) readonly buffer Valid { int valid[]; };
layout(std430, set = 0, binding = 9) writeonly buffer GradMeans { float gMeans[]; };
layout(std430, set = 0, binding = 10) writeonly buffer GradQuats { float gQuats[]; };
layout(std430, set = 0, binding = 11) writeonly buffer DScales { float dScales[]; };
layout(std430, set = 0, binding = 12) writeonly buffer GradShDc { float gShDc[]; };
layout(std430, set = 0, binding = 13) writeonly buffer GradShRest { float gShRest[]; };

// The camera push block shared with preprocess_forward (112 bytes).
layout(push_constant) uniform Camera {
    vec4 row0;    // R row 0, t.x
    vec4 row1;    // R row 1, t.y
    vec4 row2;    // R row 2, t.z
    vec4 intr;    // fx, fy, cx, cy
    vec4 limits;  // near, far, dilation, maximum radius
    vec4 centre;  // camera centre, 0
    uvec4 info;   // splat count, width, height, SH degree
} cam;

void main() {
    uint i = itemIndex();
    if (i >= cam.info.x) return;
    uint degree = min(cam.info.w, 3u);
    uint basisCount = (degree + 1u) * (degree + 1u);

    vec3 p = vec3(means[3u * i], means[3u * i + 1u], means[3u * i + 2u]);

    // --- colour: SH coefficients and the view direction ---
    vec3 toPoint = p - cam.centre.xyz;
    float dist = length(toPoint);
    float invDist = 1.0 / max(dist, 1e-12);
    vec3 d = toPoint * invDist;
    float x = d.x, y = d.y, z = d.z;
    float xx = x * x, yy = y * y, zz = z * z;

    float Y[16];
    shBasis(degree, d, Y);
    vec3 dY[16];
    for (uint k = 0u; k < 16u; ++k) dY[k] = vec3(0.0);
    if (degree >= 1u) {
        dY[1] = vec3(0.0, -kY1, 0.0);
        dY[2] = vec3(0.0, 0.0, kY1);
        dY[3] = vec3(-kY1, 0.0, 0.0);
    }
    if (degree >= 2u) {
        dY[4] = kY2a * vec3(y, x, 0.0);
        dY[5] = -kY2a * vec3(0.0, z, y);
        dY[6] = kY2b * vec3(-2.0 * x, -2.0 * y, 4.0 * z);
        dY[7] = -kY2a * vec3(z, 0.0, x);
        dY[8] = kY2c * vec3(2.0 * x, -2.0 * y, 0.0);
    }
    if (degree >= 3u) {
        dY[9] = -kY3a * vec3(6.0 * x * y, 3.0 * (xx - yy), 0.0);
        dY[10] = kY3b * vec3(y * z, x * z, x * y);
        dY[11] = -kY3c * vec3(-2.0 * x * y, 4.0 * zz - xx - 3.0 * yy, 8.0 * y * z);
        dY[12] = kY3d * vec3(-6.0 * x * z, -6.0 * y * z, 6.0 * zz - 3.0 * xx - 3.0 * yy);
        dY[13] = -kY3c * vec3(4.0 * zz - 3.0 * xx - yy, -2.0 * x * y, 8.0 * x * z);
        dY[14] = kY3e * vec3(2.0 * x * z, -2.0 * y * z, xx - yy);
        dY[15] = -kY3a * vec3(3.0 * (xx - yy), -6.0 * x * y, 0.0);
    }

    vec3 coef[16];
    coef[0] = vec3(shDc[3u * i], shDc[3u * i + 1u], shDc[3u * i + 2u]);
    for (uint k = 1u; k < 16u; ++k) {
        uint base = 3u * (15u * i + k - 1u);
        coef[k] = vec3(shRest[base], shRest[base + 1u], shRest[base + 2u]);
    }
    vec3 colour = vec3(0.0);
    for (uint k = 0u; k < basisCount; ++k) colour += Y[k] * coef[k];
    vec3 dc = vec3(dColor[3u * i], dColor[3u * i + 1u], dColor[3u * i + 2u]);
    // The forward colour is max(colour + 0.5, 0): no gradient where it was clamped.
    dc = mix(vec3(0.0), dc, greaterThan(colour + 0.5, vec3(0.0)));

    for (uint c = 0u; c < 3u; ++c) gShDc[3u * i + c] = Y[0] * dc[c];
    vec3 gDir = vec3(0.0);
    for (uint k = 1u; k < 16u; ++k) {
        uint base = 3u * (15u * i + k - 1u);
        bool inBasis = k < basisCount;
        for (uint c = 0u; c < 3u; ++c) gShRest[base + c] = inBasis ? Y[k] * dc[c] : 0.0;
        if (inBasis) gDir += dY[k] * dot(coef[k], dc);
    }
    vec3 gMean = (gDir - d * dot(d, gDir)) * invDist;

    vec4 quatGrad = vec4(0.0);
    vec3 gScale = vec3(0.0);
    if (valid[i] != 0) {
        // --- projection, recomputed as in the forward pass ---
        vec3 r0 = cam.row0.xyz, r1 = cam.row1.xyz, r2 = cam.row2.xyz;
        float tx = dot(r0, p) + cam.row0.w;
        float ty = dot(r1, p) + cam.row1.w;
        float tz = dot(r2, p) + cam.row2.w;
        float nearZ = cam.limits.x;
        float zc = max(tz, nearZ);
        float fx = cam.intr.x, fy = cam.intr.y;
        float width = float(cam.info.y), height = float(cam.info.z);
        float limX = 1.3 * (0.5 * width / fx);
        float limY = 1.3 * (0.5 * height / fy);
        float txz = tx / zc, tyz = ty / zc;
        bool insideX = txz >= -limX && txz <= limX;
        bool insideY = tyz >= -limY && tyz <= limY;
        float xp = clamp(txz, -limX, limX) * zc;
        float yp = clamp(tyz, -limY, limY) * zc;

        vec4 qRaw = vec4(quats[4u * i], quats[4u * i + 1u], quats[4u * i + 2u], quats[4u * i + 3u]);
        float qLen = length(qRaw);
        float qInv = 1.0 / max(qLen, 1e-12);
        vec4 q = qRaw * qInv;
        float qw = q.x, qx = q.y, qy = q.z, qz = q.w;
        mat3 Rq = quatToMat(q);
        vec3 s = vec3(scales[3u * i], scales[3u * i + 1u], scales[3u * i + 2u]);
        mat3 M = mat3(Rq[0] * s.x, Rq[1] * s.y, Rq[2] * s.z);
        mat3 Sigma = M * transpose(M);

        vec3 a0 = (fx / zc) * r0 - (fx * xp / (zc * zc)) * r2;
        vec3 a1 = (fy / zc) * r1 - (fy * yp / (zc * zc)) * r2;
        vec3 Sa0 = Sigma * a0;
        vec3 Sa1 = Sigma * a1;
        float a = dot(a0, Sa0) + cam.limits.z;
        float b = dot(a0, Sa1);
        float c = dot(a1, Sa1) + cam.limits.z;
        float det = a * c - b * b;

        // --- conic to 2-D covariance ---
        vec3 dcon = vec3(dConic[3u * i], dConic[3u * i + 1u], dConic[3u * i + 2u]);
        float ga = 0.0, gb = 0.0, gc = 0.0;
        if (det > 1e-12) {
            float inv = 1.0 / max(det, 1e-12);
            float k = -(dcon.x * c - dcon.y * b + dcon.z * a) * inv * inv;
            ga = dcon.z * inv + k * c;
            gb = -dcon.y * inv - 2.0 * k * b;
            gc = dcon.x * inv + k * a;
        }

        // --- 2-D covariance to the 3-D covariance and the Jacobian rows ---
        mat3 dSigma = ga * outerProduct(a0, a0) + gb * outerProduct(a0, a1) + gc * outerProduct(a1, a1);
        vec3 da0 = 2.0 * ga * Sa0 + gb * Sa1;
        vec3 da1 = 2.0 * gc * Sa1 + gb * Sa0;

        // --- Jacobian and projection to the camera-space position ---
        vec2 duv = vec2(dUv[2u * i], dUv[2u * i + 1u]);
        float zc2 = zc * zc, zc3 = zc2 * zc;
        float dxp = -fx / zc2 * dot(da0, r2);
        float dyp = -fy / zc2 * dot(da1, r2);
        float dz = -fx / zc2 * dot(da0, r0) - fy / zc2 * dot(da1, r1) + 2.0 * fx * xp / zc3 * dot(da0, r2) +
                   2.0 * fy * yp / zc3 * dot(da1, r2) - fx * tx / zc2 * duv.x - fy * ty / zc2 * duv.y;
        float dtx = fx / zc * duv.x;
        float dty = fy / zc * duv.y;
        if (insideX) dtx += dxp; else dz += dxp * xp / zc;
        if (insideY) dty += dyp; else dz += dyp * yp / zc;
        if (!(tz > nearZ)) dz = 0.0;
        gMean += dtx * r0 + dty * r1 + dz * r2;

        // --- 3-D covariance to scales and rotation ---
        mat3 dM = (dSigma + transpose(dSigma)) * M;
        gScale = vec3(dot(dM[0], Rq[0]), dot(dM[1], Rq[1]), dot(dM[2], Rq[2]));
        mat3 dR = mat3(dM[0] * s.x, dM[1] * s.y, dM[2] * s.z);
        // dRrc: row r, column c (GLSL indexes column first).
        float dR00 = dR[0][0], dR01 = dR[1][0], dR02 = dR[2][0];
        float dR10 = dR[0][1], dR11 = dR[1][1], dR12 = dR[2][1];
        float dR20 = dR[0][2], dR21 = dR[1][2], dR22 = dR[2][2];
        float gw = 2.0 * (qx * (dR21 - dR12) + qy * (dR02 - dR20) + qz * (dR10 - dR01));
        float gx = 2.0 * (qw * (dR21 - dR12) + qy * (dR10 + dR01) + qz * (dR20 + dR02) - 2.0 * qx * (dR11 + dR22));
        float gy = 2.0 * (qw * (dR02 - dR20) + qx * (dR10 + dR01) + qz * (dR21 + dR12) - 2.0 * qy * (dR00 + dR22));
        float gz = 2.0 * (qw * (dR10 - dR01) + qx * (dR20 + dR02) + qy * (dR21 + dR12) - 2.0 * qz * (dR00 + dR11));
        vec4 g = vec4(gw, gx, gy, gz);
        quatGrad = (g - q * dot(q, g)) * qInv;
    }

    gMeans[3u * i] = gMean.x;
    gMeans[3u * i + 1u] = gMean.y;
    gMeans[3u * i + 2u] = gMean.z;
    gQuats[4u * i] = quatGrad.x;
    gQuats[4u * i + 1u] = quatGrad.y;
    gQuats[4u * i + 2u] = quatGrad.z;
    gQuats[4u * i + 3u] = quatGrad.w;
    dScales[3u * i] = gScale.x;
    dScales[3u * i + 1u] = gScale.y;
    dScales[3u * i + 2u] = gScale.z;
}
