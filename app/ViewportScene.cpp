/*
 * Builds what the 3D viewport shows from a COLMAP model and picks which scene a project displays.
 * Each image pose (unit quaternion plus translation) becomes a world-to-camera rotation and a
 * camera centre. camerasFromModel turns these into one marker per image, an up hint and a scene
 * frame. The frame's centre is the least-squares point nearest to every viewing ray, and its
 * extent is the distance to the farthest camera. It also samples a few thousand model points with
 * outliers trimmed. chooseProjectScene only compares inputs; it reads no files.
 */
#include "app/ViewportScene.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace tesk {

// Normalises the quaternion (w, x, y, z) first, so a scaled one gives the same rotation. A zero
// quaternion is left as it is, and every product term then vanishes, giving the identity.
std::array<float, 9> imageRotation(const gs::colmap::Image& image) {
    double w = image.qvec[0], x = image.qvec[1], y = image.qvec[2], z = image.qvec[3];
    const double n = std::sqrt(w * w + x * x + y * y + z * z);
    if (n > 0) {
        w /= n;
        x /= n;
        y /= n;
        z /= n;
    }
    return {float(1 - 2 * (y * y + z * z)), float(2 * (x * y - w * z)),     float(2 * (x * z + w * y)),
            float(2 * (x * y + w * z)),     float(1 - 2 * (x * x + z * z)), float(2 * (y * z - w * x)),
            float(2 * (x * z - w * y)),     float(2 * (y * z + w * x)),     float(1 - 2 * (x * x + y * y))};
}

// R[i], R[3+i] and R[6+i] are column i of the row-major R, so each sum is row i of Rᵀ·t.
Vec3 imageCentre(const gs::colmap::Image& image) {
    const std::array<float, 9> R = imageRotation(image);
    const float t[3] = {float(image.tvec[0]), float(image.tvec[1]), float(image.tvec[2])};
    Vec3 c;
    for (int i = 0; i < 3; ++i) c[i] = -(R[i] * t[0] + R[3 + i] * t[1] + R[6 + i] * t[2]);
    return c;
}

// A and b collect the normal equations Σ(I − f·fᵀ)·x = Σ(I − f·fᵀ)·c over all cameras, where f is
// a viewing direction and c a centre. U sums each camera's negated second row (its −y axis) for
// the up hint. dirSum sums the third rows, the viewing directions.
ViewportCameras camerasFromModel(const gs::colmap::Model& model) {
    ViewportCameras out;
    double A[3][3] = {}, b[3] = {};
    Vec3 U{0, 0, 0}, sum{0, 0, 0}, dirSum{0, 0, 0};
    for (const gs::colmap::Image& image : model.images) {
        auto found = model.cameras.find(image.cameraId);
        // Images whose camera id is not in the model get no marker and do not count in any sum.
        if (found == model.cameras.end()) continue;
        const gs::colmap::Camera& camera = found->second;
        CameraMarker marker;
        const std::array<float, 9> R = imageRotation(image);
        std::copy(R.begin(), R.end(), marker.R);
        marker.centre = imageCentre(image);
        double fx = 0, fy = 0, cx = 0, cy = 0;
        // Without usable intrinsics, fx = width/2 makes hfov = 2·atan(1), that is 90°.
        if (!gs::colmap::intrinsics(camera, fx, fy, cx, cy) || fx <= 0) fx = double(camera.width) * 0.5;
        marker.hfov = float(2.0 * std::atan(double(camera.width) * 0.5 / fx));
        // Height is clamped to 1 so a zero height cannot divide by zero.
        marker.aspect = float(double(camera.width) / double(std::max<uint64_t>(camera.height, 1)));
        for (int i = 0; i < 3; ++i) {
            U[i] -= R[3 + i];
            sum[i] += marker.centre[i];
            dirSum[i] += R[6 + i];
        }
        const double f[3] = {R[6], R[7], R[8]};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                const double m = (i == j ? 1.0 : 0.0) - f[i] * f[j];
                A[i][j] += m;
                b[i] += m * marker.centre[j];
            }
        out.markers.push_back(marker);
    }
    const size_t n = out.markers.size();
    // No markers: every frame field keeps its default.
    if (n == 0) return out;
    Vec3 m;
    for (int i = 0; i < 3; ++i) m[i] = sum[i] / float(n);
    const float ul = std::sqrt(U[0] * U[0] + U[1] * U[1] + U[2] * U[2]);
    // A zero vector marks "no up hint" when the −y axes cancel out.
    out.upHint = ul < 1e-20f ? Vec3{0, 0, 0} : Vec3{U[0] / ul, U[1] / ul, U[2] / ul};
    float maxDist = 0;
    for (const CameraMarker& marker : out.markers) {
        const float dx = marker.centre[0] - m[0], dy = marker.centre[1] - m[1], dz = marker.centre[2] - m[2];
        maxDist = std::max(maxDist, std::sqrt(dx * dx + dy * dy + dz * dz));
    }
    auto det3 = [](const double M[3][3]) {
        return M[0][0] * (M[1][1] * M[2][2] - M[1][2] * M[2][1]) -
               M[0][1] * (M[1][0] * M[2][2] - M[1][2] * M[2][0]) +
               M[0][2] * (M[1][0] * M[2][1] - M[1][1] * M[2][0]);
    };
    const double det = det3(A);
    bool accepted = false;
    Vec3 centre = m;
    // The threshold grows as n³ because det(A) scales that way. Cameras that all look the same way
    // add up to a rank-2 A with det ≈ 0, so they fall back to the branch below.
    if (std::fabs(det) > double(n) * double(n) * double(n) * 1e-6) {
        double x[3];
        // Cramer's rule: x[k] = det(A with column k replaced by b) / det(A).
        for (int k = 0; k < 3; ++k) {
            double Mk[3][3];
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) Mk[i][j] = j == k ? b[i] : A[i][j];
            x[k] = det3(Mk) / det;
        }
        const double dx = x[0] - m[0], dy = x[1] - m[1], dz = x[2] - m[2];
        // The solved point is used only within five times the cameras' spread of their mean.
        // Example: maxDist 2 allows up to 10.001 away.
        if (std::sqrt(dx * dx + dy * dy + dz * dz) < 5.0 * std::max(double(maxDist), 0.001) + 0.001) {
            centre = {float(x[0]), float(x[1]), float(x[2])};
            accepted = true;
        }
    }
    // Fallback: from the mean centre, step by at least 1, or by maxDist, along the normalised mean
    // viewing direction. With opposing directions that cancel, the step is zero.
    if (!accepted) {
        const float dl = std::sqrt(dirSum[0] * dirSum[0] + dirSum[1] * dirSum[1] + dirSum[2] * dirSum[2]);
        const float reach = std::max(1.0f, maxDist);
        for (int i = 0; i < 3; ++i) centre[i] = m[i] + (dl < 1e-20f ? 0.0f : reach * dirSum[i] / dl);
    }
    out.sceneCentre = centre;
    float extent = 0;
    for (const CameraMarker& marker : out.markers) {
        const float dx = marker.centre[0] - centre[0], dy = marker.centre[1] - centre[1],
                    dz = marker.centre[2] - centre[2];
        extent = std::max(extent, std::sqrt(dx * dx + dy * dy + dz * dz));
    }
    // Floored at 0.001 so a single camera, or cameras sitting on the centre, still give a non-zero
    // scale.
    out.sceneExtent = std::max(0.001f, extent);

    // Up to a few thousand of the points, without the few stray ones far out that every reconstruction has:
    // those outside the box of the middle 96 % on each axis.
    const size_t count = model.points.size();
    if (count > 0) {
        std::vector<float> axis(count);
        float lo[3], hi[3];
        // Example: 100 points gives low = 2 and high = 97. Below 50 points, low is 0 and the box
        // spans the full range.
        const size_t low = count * 2 / 100, high = count - 1 - low;
        for (int a = 0; a < 3; ++a) {
            for (size_t i = 0; i < count; ++i) axis[i] = model.points.xyz[i * 3 + size_t(a)];
            // nth_element only places the k-th smallest value correctly. The second call still
            // finds its element after the first one has reordered the buffer.
            std::nth_element(axis.begin(), axis.begin() + std::ptrdiff_t(low), axis.end());
            lo[a] = axis[low];
            std::nth_element(axis.begin(), axis.begin() + std::ptrdiff_t(high), axis.end());
            hi[a] = axis[high];
        }
        // Up to 8191 points have a stride of 1. From 8192 on, the stride is count/4096, so the
        // sample holds about 4096 points before the box filter.
        const size_t stride = std::max<size_t>(1, count / 4096);
        for (size_t i = 0; i < count; i += stride) {
            const float* x = &model.points.xyz[i * 3];
            if (x[0] >= lo[0] && x[0] <= hi[0] && x[1] >= lo[1] && x[1] <= hi[1] && x[2] >= lo[2] &&
                x[2] <= hi[2])
                out.points.push_back({x[0], x[1], x[2]});
        }
    }
    return out;
}

// modelDir being non-empty is taken to mean that a sparse model exists. A chosen file counts only
// when it is named and exists; otherwise scene.ply is used.
ProjectScene chooseProjectScene(SceneChoice preference, const std::string& chosenFile, bool chosenExists,
                                const std::string& scenePly, bool plyExists, const std::string& modelDir,
                                int64_t revision) {
    const bool hasChosen = !chosenFile.empty() && chosenExists;
    const bool hasSplat = hasChosen || plyExists;
    const std::string splat = hasChosen ? chosenFile : scenePly;
    ProjectScene scene;
    if (preference == SceneChoice::Sparse)
        scene.kind = !modelDir.empty() ? ProjectScene::Sparse
                     : hasSplat        ? ProjectScene::Splat
                                       : ProjectScene::None;
    else
        scene.kind = hasSplat            ? ProjectScene::Splat
                     : !modelDir.empty() ? ProjectScene::Sparse
                                         : ProjectScene::None;
    switch (scene.kind) {
        case ProjectScene::Splat:
            scene.path = splat;
            // A splat key holds only the path, so rewriting the same file keeps the same key.
            scene.key = "ply:" + splat;
            break;
        case ProjectScene::Sparse:
            scene.path = modelDir;
            // The revision is part of the key, so a new revision of the same folder gives a new
            // key.
            scene.key = "sparse:" + modelDir + ":" + std::to_string(revision);
            break;
        default:
            scene.key = "none";
            break;
    }
    return scene;
}

}  // namespace tesk
