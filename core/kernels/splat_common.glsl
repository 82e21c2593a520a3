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

// Constants of the real spherical-harmonic basis, one band a line.
const float kY0 = 0.2820948;
const float kY1 = 0.48860251;
const float kY2a = 1.0925485, kY2b = 0.31539157, kY2c = 0.54627424;
const float kY3a = 0.59004360, kY3b = 2.8906114, kY3c = 0.45704580, kY3d = 0.37317634, kY3e = 1.4453057;

// Real spherical-harmonic basis Y0 ... Y15 of the unit direction d up to `degree` (higher bands 0).
void shBasis(uint degree, vec3 d, out float Y[16]) {
    for (int k = 0; k < 16; ++k) Y[k] = 0.0;
    float x = d.x, y = d.y, z = d.z;
    Y[0] = kY0;
    if (degree >= 1u) {
        Y[1] = -kY1 * y;
        Y[2] = kY1 * z;
        Y[3] = -kY1 * x;
    }
    if (degree >= 2u) {
        float xx = x * x, yy = y * y, zz = z * z;
        Y[4] = kY2a * x * y;
        Y[5] = -kY2a * y * z;
        Y[6] = kY2b * (2.0 * zz - xx - yy);
        Y[7] = -kY2a * x * z;
        Y[8] = kY2c * (xx - yy);
        if (degree >= 3u) {
            Y[9] = -kY3a * y * (3.0 * xx - yy);
            Y[10] = kY3b * x * y * z;
            Y[11] = -kY3c * y * (4.0 * zz - xx - yy);
            Y[12] = kY3d * z * (2.0 * zz - 3.0 * xx - 3.0 * yy);
            Y[13] = -kY3c * x * (4.0 * zz - xx - yy);
            Y[14] = kY3e * z * (xx - yy);
            Y[15] = -kY3a * x * (xx - 3.0 * yy);
        }
    }
}
