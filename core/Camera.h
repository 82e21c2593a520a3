#pragma once
#include <cstdint>

namespace tesk::gs {

// A pinhole render camera. Convention: x right, y down, z forward; a world point p is R*p + t in camera
// space and projects to u = fx*x/z + cx, v = fy*y/z + cy. The camera centre is -R^T*t.
struct Camera {
    uint32_t width = 0;
    uint32_t height = 0;
    float fx = 0.0f;
    float fy = 0.0f;
    float cx = 0.0f;
    float cy = 0.0f;
    float R[9] = {1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f};  // world-to-camera, row-major
    float t[3] = {0.0f, 0.0f, 0.0f};                                      // world-to-camera

    Camera() = default;
    // cameraToWorld is row-major with the camera's right, down and forward axes as columns; centre is the
    // camera position in the world.
    Camera(const float cameraToWorld[9], const float centre[3], uint32_t width, uint32_t height, float fx,
           float fy, float cx, float cy);

    // A copy at another size, intrinsics scaled to it.
    Camera scaled(uint32_t newWidth, uint32_t newHeight) const;

    // -R^T * t.
    void centre(float out[3]) const;
};

}  // namespace tesk::gs
