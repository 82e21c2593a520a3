/*
 * Builds the world-to-camera form of a pinhole camera from a camera-to-world rotation and a
 * centre, and can recover that centre or rescale the intrinsics to another image size.
 */
#include "core/Camera.h"

namespace tesk::gs {

Camera::Camera(const float cameraToWorld[9], const float centre[3], uint32_t width_, uint32_t height_,
               float fx_, float fy_, float cx_, float cy_)
    : width(width_), height(height_), fx(fx_), fy(fy_), cx(cx_), cy(cy_) {
    // R is the transpose of cameraToWorld, which inverts a rotation, and t = -R*centre; with R the
    // identity and centre (1, 2, 3), t is (-1, -2, -3).
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) R[r * 3 + c] = cameraToWorld[c * 3 + r];
    for (int r = 0; r < 3; ++r)
        t[r] = -(R[r * 3] * centre[0] + R[r * 3 + 1] * centre[1] + R[r * 3 + 2] * centre[2]);
}

Camera Camera::scaled(uint32_t newWidth, uint32_t newHeight) const {
    Camera out = *this;
    // Halving 1920x1080 to 960x540 gives sx = sy = 0.5, so fx 1000 becomes 500 and cx 960 becomes
    // 480; a zero source size leaves the intrinsics unchanged.
    const float sx = width != 0 ? static_cast<float>(newWidth) / static_cast<float>(width) : 1.0f;
    const float sy = height != 0 ? static_cast<float>(newHeight) / static_cast<float>(height) : 1.0f;
    out.width = newWidth;
    out.height = newHeight;
    out.fx *= sx;
    out.cx *= sx;
    out.fy *= sy;
    out.cy *= sy;
    return out;
}

void Camera::centre(float out[3]) const {
    // R[c], R[3+c] and R[6+c] form column c of R, which is row c of R^T.
    for (int c = 0; c < 3; ++c) out[c] = -(R[c] * t[0] + R[3 + c] * t[1] + R[6 + c] * t[2]);
}

}  // namespace tesk::gs
