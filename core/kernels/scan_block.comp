#version 450
// Exclusive scan of one block of 1024 values in place; the block total goes to sums[block]. The 256
// per-invocation sums are scanned in chunks of 16 and then across chunks: three work-group barriers.
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) buffer Data { uint data[]; };
layout(std430, set = 0, binding = 1) writeonly buffer Sums { uint sums[]; };
layout(push_constant) uniform Push { uint n; } pc;

shared uint partial[256];  // each invocation's sum, then the sum of the invocations before it in its chunk
shared uint chunkBefore[17];  // per chunk of 16 invocations: the sum of the chunks before; [16]: the total

void main() {
    uint g = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
    uint t = gl_LocalInvocationIndex;
    // Written without (n + 1023) so that counts near 2^32 cannot wrap.
    uint blocks = (pc.n >> 10) + ((pc.n & 1023u) != 0u ? 1u : 0u);
    if (g >= blocks) return;  // the whole group leaves together

    uint base = g * 1024u + 4u * t;
    uint v[4];
    uint s = 0u;
    for (uint k = 0u; k < 4u; ++k) {
        uint p = base + k;
        v[k] = p < pc.n ? data[p] : 0u;
        s += v[k];
    }

    partial[t] = s;
    barrier();
    if (t < 16u) {
        uint sum = 0u;
        for (uint j = 0u; j < 16u; ++j) {
            uint x = partial[t * 16u + j];
            partial[t * 16u + j] = sum;
            sum += x;
        }
        chunkBefore[t] = sum;
    }
    barrier();
    if (t == 0u) {
        uint sum = 0u;
        for (uint c = 0u; c < 16u; ++c) {
            uint x = chunkBefore[c];
            chunkBefore[c] = sum;
            sum += x;
        }
        chunkBefore[16] = sum;
    }
    barrier();

    uint excl = partial[t] + chunkBefore[t >> 4];
    for (uint k = 0u; k < 4u; ++k) {
        uint p = base + k;
        if (p < pc.n) data[p] = excl;
        excl += v[k];
    }
    if (t == 0u) sums[g] = chunkBefore[16];
}
