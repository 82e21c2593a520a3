// Helpers shared by the splat kernels.

// Item index of a one-dimensional dispatch of 256-wide work groups, which may spill into y.
uint itemIndex() {
    return (gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x) * 256u + gl_LocalInvocationID.x;
}

// Rotation of the unit quaternion q = (w, x, y, z), as columns (GLSL matrices are column-major).
mat3 quatToMat(vec4 q) {
    float w = q.x, x = q.y, y = q.z, z = q.w;
    return mat3(1.0 - 2.0 * (y * y + z * z), 2.0 * (x * y + w * z), 2.0 * (x * z - w * y),
                2.0 * (x * y - w * z), 1.0 - 2.0 * (x * x + z * z), 2.0 * (y * z + w * x),
                2.0 * (x * z + w * y), 2.0 * (y * z - w * x), 1.0 - 2.0 * (x * x + y * y));
}

// Real spherical-harmonic basis Y0 ... Y15 of the unit direction d up to `degree` (higher bands 0).
void shBasis(uint degree, vec3 d, out float Y[16]) {
    for (int k = 0; k < 16; ++k) Y[k] = 0.0;
    float x = d.x, y = d.y, z = d.z;
    Y[0] = 0.2820948;
    if (degree >= 1u) {
        Y[1] = -0.48860251 * y;
        Y[2] = 0.48860251 * z;
        Y[3] = -0.48860251 * x;
    }
    if (degree >= 2u) {
        float xx = x * x, yy = y * y, zz = z * z;
        Y[4] = 1.0925485 * x * y;
        Y[5] = -1.0925485 * y * z;
        Y[6] = 0.31539157 * (2.0 * zz - xx - yy);
        Y[7] = -1.0925485 * x * z;
        Y[8] = 0.54627424 * (xx - yy);
        if (degree >= 3u) {
            Y[9] = -0.59004360 * y * (3.0 * xx - yy);
            Y[10] = 2.8906114 * x * y * z;
            Y[11] = -0.45704580 * y * (4.0 * zz - xx - yy);
            Y[12] = 0.37317634 * z * (2.0 * zz - 3.0 * xx - 3.0 * yy);
            Y[13] = -0.45704580 * x * (4.0 * zz - xx - yy);
            Y[14] = 1.4453057 * z * (xx - yy);
            Y[15] = -0.59004360 * x * (xx - 3.0 * yy);
        }
    }
}
