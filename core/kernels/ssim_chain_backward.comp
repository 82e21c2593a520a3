#version 450
// Last link of the SSIM gradient: from the blurred map gradients to the rendered value,
// d/dx of (mu_x, x*x, x*y) is (1, 2x, y).
layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer Rgb { float rgb[]; };
layout(std430, set = 0, binding = 1) readonly buffer Gt { float gt[]; };
layout(std430, set = 0, binding = 2) readonly buffer GradStack { float g[]; };
layout(std430, set = 0, binding = 3) writeonly buffer DSsim { float dSsim[]; };

layout(push_constant) uniform Push {
    uint width;
    uint height;
} pc;

void main() {
    uint x = gl_GlobalInvocationID.x;
    uint y = gl_GlobalInvocationID.y;
    uint c = gl_GlobalInvocationID.z;
    if (x >= pc.width || y >= pc.height || c >= 3u) return;
    uint W = pc.width * pc.height;
    uint p = y * pc.width + x;
    uint idx = 3u * p + c;
    dSsim[idx] = g[c * W + p] + 2.0 * rgb[idx] * g[(6u + c) * W + p] + gt[idx] * g[(12u + c) * W + p];
}
