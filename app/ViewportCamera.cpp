#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "app/Viewport.h"

namespace tesk {

namespace {

Vec3 add(const Vec3& a, const Vec3& b) {
    return {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
}
Vec3 sub(const Vec3& a, const Vec3& b) {
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
Vec3 mul(const Vec3& a, float s) {
    return {a[0] * s, a[1] * s, a[2] * s};
}
float dot(const Vec3& a, const Vec3& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
float length(const Vec3& a) {
    return std::sqrt(dot(a, a));
}
Vec3 normalise(const Vec3& a) {
    const float l = length(a);
    if (l < 1e-20f) return {0, 0, 0};
    return mul(a, 1.0f / l);
}

// Pitch and yaw of the eye direction o (from target to eye) in the current orbit frame.
void anglesFrom(OrbitCamera& c, const Vec3& o) {
    const float s = std::clamp(dot(o, c.up), -0.99f, 0.99f);
    c.pitch = std::asin(s);
    const Vec3 h = normalise(sub(o, mul(c.up, s)));
    c.yaw = std::atan2(dot(h, c.axisB), dot(h, c.axisA));
}

}  // namespace

Vec3 OrbitCamera::eyePosition() const {
    const Vec3 horizontal = add(mul(axisA, std::cos(yaw)), mul(axisB, std::sin(yaw)));
    const Vec3 dir = add(mul(horizontal, std::cos(pitch)), mul(up, std::sin(pitch)));
    return add(target, mul(dir, distance));
}

void OrbitCamera::basis(Vec3& right, Vec3& camUp, Vec3& forward) const {
    forward = normalise(sub(target, eyePosition()));
    right = normalise(cross(forward, up));
    if (length(right) < 0.5f) right = axisA;
    camUp = cross(right, forward);
}

gs::Camera OrbitCamera::camera(uint32_t width, uint32_t height) const {
    Vec3 right, camUp, forward;
    basis(right, camUp, forward);
    const float focal = (float(height) * 0.5f) / std::tan(fovY * 0.5f);
    const Vec3 down = mul(camUp, -1.0f);
    const float cameraToWorld[9] = {right[0],   down[0],  forward[0], right[1],  down[1],
                                    forward[1], right[2], down[2],    forward[2]};
    const Vec3 eye = eyePosition();
    return gs::Camera(cameraToWorld, eye.data(), width, height, focal, focal, float(width) * 0.5f,
                      float(height) * 0.5f);
}

void OrbitCamera::orbit(float dx, float dy) {
    yaw -= 0.006f * dx;
    pitch = std::clamp(pitch + 0.006f * dy, -1.55f, 1.55f);
}

void OrbitCamera::pan(float dx, float dy, float paneHeight) {
    Vec3 right, camUp, forward;
    basis(right, camUp, forward);
    const float s = 2.0f * distance * std::tan(fovY * 0.5f) / std::max(1.0f, paneHeight);
    target = add(sub(target, mul(right, dx * s)), mul(camUp, dy * s));
}

void OrbitCamera::dolly(float amount) {
    Vec3 right, camUp, forward;
    basis(right, camUp, forward);
    target = add(target, mul(forward, amount));
}

void OrbitCamera::zoom(float wheel) {
    distance = std::clamp(distance * std::pow(0.88f, wheel), 0.001f, 1e6f);
}

void OrbitCamera::lookAt(const Vec3& newTarget, float newDistance, const Vec3& upHint,
                         const Vec3& direction) {
    target = newTarget;
    distance = std::max(newDistance, 0.001f);
    up = normalise(upHint);
    if (length(up) < 0.5f) up = {0, -1, 0};
    const Vec3 h0 = std::fabs(up[0]) < 0.9f ? Vec3{1, 0, 0} : Vec3{0, 0, 1};
    axisA = normalise(sub(h0, mul(up, dot(up, h0))));
    axisB = cross(up, axisA);
    Vec3 d = normalise(direction);
    if (length(d) < 0.5f) d = axisA;
    anglesFrom(*this, mul(d, -1.0f));
}

void OrbitCamera::alignToCamera(const gs::Camera& cam, float newDistance) {
    const float d = std::max(newDistance, 0.001f);
    float c[3];
    cam.centre(c);
    const Vec3 f{cam.R[6], cam.R[7], cam.R[8]};
    target = add(Vec3{c[0], c[1], c[2]}, mul(f, d));
    distance = d;
    anglesFrom(*this, mul(f, -1.0f));
    fovY = 2.0f * std::atan(0.5f * float(cam.height) / cam.fy);
}

namespace {

// Keeps the view direction and moves the target and the distance so that every point is in a picture of
// width / height `aspect`, with a margin, centred and at least `near` in front of the eye.
void framePoints(OrbitCamera& orbit, const std::vector<Vec3>& points, float aspect, float near) {
    if (points.empty()) return;
    Vec3 right, camUp, forward;
    orbit.basis(right, camUp, forward);
    const float tanV = std::tan(orbit.fovY * 0.5f) * 0.9f;
    const float tanH = tanV * std::max(aspect, 0.1f);
    // With the eye at depth e on the axis through (cx, cy), a point (x, y, z) of the view's axes is inside
    // when |x - cx| <= tanH (z - e): cx >= x - tanH z + tanH e and cx <= x + tanH z - tanH e for all points.
    // The farthest-forward eye that satisfies both sides puts cx midway between them; likewise vertically.
    float a = -FLT_MAX, b = FLT_MAX, c = -FLT_MAX, d = FLT_MAX, zMin = FLT_MAX, zMax = -FLT_MAX;
    for (const Vec3& p : points) {
        const float x = dot(p, right), y = dot(p, camUp), z = dot(p, forward);
        a = std::max(a, x - tanH * z);
        b = std::min(b, x + tanH * z);
        c = std::max(c, y - tanV * z);
        d = std::min(d, y + tanV * z);
        zMin = std::min(zMin, z);
        zMax = std::max(zMax, z);
    }
    const float eye = std::min({(b - a) / (2 * tanH), (d - c) / (2 * tanV), zMin - near});
    const float depth = 0.5f * (zMin + zMax);
    orbit.target = add(add(mul(right, 0.5f * (a + b)), mul(camUp, 0.5f * (c + d))), mul(forward, depth));
    orbit.distance = std::clamp(depth - eye, 0.001f, 1e6f);
}

}  // namespace

void fitOrbitToCameras(OrbitCamera& orbit, const ViewportCameras& cameras, float aspect) {
    if (cameras.markers.empty()) return;
    Vec3 m{0, 0, 0};
    for (const CameraMarker& marker : cameras.markers) m = add(m, marker.centre);
    m = mul(m, 1.0f / float(cameras.markers.size()));
    const CameraMarker& first = cameras.markers.front();
    Vec3 v = sub(cameras.sceneCentre, m);
    float L = length(v);
    if (L < 0.0001f) {
        v = {first.R[6], first.R[7], first.R[8]};
        L = cameras.sceneExtent;
    }
    orbit.fovY = std::clamp(first.hfov / std::max(0.5f, first.aspect), 0.4f, 1.4f);
    orbit.lookAt(cameras.sceneCentre, std::max(0.5f * cameras.sceneExtent, 1.15f * L), cameras.upHint, v);

    gs::Camera cam;
    cam.width = 1000;
    cam.height = uint32_t(1000.0f / std::max(0.1f, first.aspect));
    cam.fx = cam.fy = float(cam.height) * 0.5f / std::tan(orbit.fovY * 0.5f);
    cam.cx = cam.cy = 0.0f;
    std::copy(first.R, first.R + 9, cam.R);
    for (int r = 0; r < 3; ++r)
        cam.t[r] = -(first.R[r * 3] * first.centre[0] + first.R[r * 3 + 1] * first.centre[1] +
                     first.R[r * 3 + 2] * first.centre[2]);
    orbit.alignToCamera(cam, std::max(length(sub(first.centre, cameras.sceneCentre)), 0.001f));
    orbit.distance *= 1.1f;

    // From behind the first camera alone, the cameras beside it and the points fall outside the picture.
    const float size = frustumSize(cameras);
    std::vector<Vec3> points;
    for (const CameraMarker& m : cameras.markers) {
        points.push_back(m.centre);
        const Vec3 right{m.R[0], m.R[1], m.R[2]}, down{m.R[3], m.R[4], m.R[5]}, dir{m.R[6], m.R[7], m.R[8]};
        const float hw = std::tan(m.hfov * 0.5f) * size;
        const float hh = hw / std::max(0.1f, m.aspect);
        for (float sx : {-1.0f, 1.0f})
            for (float sy : {-1.0f, 1.0f})
                points.push_back(
                    add(add(m.centre, mul(dir, size)), add(mul(right, sx * hw), mul(down, sy * hh))));
    }
    points.insert(points.end(), cameras.points.begin(), cameras.points.end());
    // Frusta closer to the eye than twice their size are not drawn.
    framePoints(orbit, points, aspect, 2.5f * size);
}

void fitOrbitToBounds(OrbitCamera& orbit, const SceneBounds& bounds) {
    if (!bounds.valid) return;
    const Vec3 lo{bounds.lo[0], bounds.lo[1], bounds.lo[2]};
    const Vec3 hi{bounds.hi[0], bounds.hi[1], bounds.hi[2]};
    const float radius = std::max(0.5f * length(sub(hi, lo)), 0.001f);
    // The narrower of the two view angles decides; panes are rarely narrower than 4:3 upright.
    const float halfAngle =
        std::min(orbit.fovY, 2.0f * std::atan(0.75f * std::tan(orbit.fovY * 0.5f))) * 0.5f;
    orbit.target = mul(add(lo, hi), 0.5f);
    orbit.distance = 1.05f * radius / std::sin(halfAngle);
}

}  // namespace tesk
