#version 450
// One separable pass of the SSIM window over every plane of a stack: direction 0 blurs along x, any other
// direction along y. The window is symmetric, so the same pass is its own transpose in the backward pass.
// z counts the planes to blur; with mapStep 6 they are the rendered value's maps 0, 2 and 4 only.
#include "ssim_window.glsl"

layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer StackIn { float src[]; };
layout(std430, set = 0, binding = 1) writeonly buffer StackOut { float dst[]; };

layout(push_constant) uniform Push {
    uint width;
    uint height;
    uint direction;
    uint planes;
    uint mapStep;
} pc;

void main() {
    uint x = gl_GlobalInvocationID.x;
    uint y = gl_GlobalInvocationID.y;
    uint z = gl_GlobalInvocationID.z;
    if (x >= pc.width || y >= pc.height || z >= pc.planes) return;
    uint plane = (z / 3u) * pc.mapStep + z % 3u;
    uint base = plane * pc.width * pc.height;
    float sum = 0.0;
    if (pc.direction == 0u) {
        for (int k = -kSsimRadius; k <= kSsimRadius; ++k) {
            int xx = int(x) + k;
            if (xx < 0 || xx >= int(pc.width)) continue;
            sum += kSsimWeights[abs(k)] * src[base + y * pc.width + uint(xx)];
        }
    } else {
        for (int k = -kSsimRadius; k <= kSsimRadius; ++k) {
            int yy = int(y) + k;
            if (yy < 0 || yy >= int(pc.height)) continue;
            sum += kSsimWeights[abs(k)] * src[base + uint(yy) * pc.width + x];
        }
    }
    dst[base + y * pc.width + x] = sum;
}
