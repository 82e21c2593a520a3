#version 450
// Keeps a row's match when it is mutual (or always, without the cross check) and stores it in the batch's results.

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer MatchA { int matchA[]; };
layout(std430, set = 0, binding = 1) readonly buffer MatchB { int matchB[]; };
layout(std430, set = 0, binding = 2) writeonly buffer Results { int results[]; };

layout(push_constant) uniform Push {
    uint na;
    uint resultOffset;
    uint crossCheck;
} pc;

void main() {
    const uint g = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
    const uint i = g * 256u + gl_LocalInvocationIndex;
    if (i >= pc.na) return;
    const int j = matchA[i];
    int answer = -1;
    if (j >= 0 && (pc.crossCheck == 0u || matchB[j] == int(i))) answer = j;
    results[pc.resultOffset + i] = answer;
}
