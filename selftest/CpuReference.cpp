/*
 * CPU references for the splat renderer. Each Gaussian is projected to an image-space ellipse in
 * float or double through one template: centre, conic, radii, opacity and view-dependent colour.
 * The float path orders the valid Gaussians by depth, bins them into 16-pixel tiles and blends
 * each pixel over black. cpuPlainPixelFloat gives the unbinned value of one pixel for comparison.
 * The double path computes a mean L1 loss over a background: a record call stores which Gaussians
 * reached each pixel, and later calls with the same lists replay just those without cut-offs. The
 * ordering helpers break ties by ascending index, so their results are the same with every sort
 * implementation.
 */
#include "selftest/CpuReference.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace tesk {
namespace {

// Per-slot constants of the basis: shBasis multiplies slot k by kSh[k], so their order must match
// the order of the outputs there.
constexpr double kSh[16] = {
    0.28209479177387814, -0.4886025119029199, 0.4886025119029199,  -0.4886025119029199,
    1.0925484305920792,  -1.0925484305920792, 0.31539156525252005, -1.0925484305920792,
    0.5462742152960396,  -0.5900435899266435, 2.890611442640554,   -0.4570457994644658,
    0.3731763325901154,  -0.4570457994644658, 1.445305721320277,   -0.5900435899266435};

// Real spherical-harmonic basis up to `degree` for the unit direction (x, y, z); higher bands are 0.
template <typename T>
void shBasis(int degree, T x, T y, T z, T out[16]) {
    // Slots above `degree` keep this 0. The caller below sums only the first (degree+1)^2 of them,
    // so degree 0 leaves just the constant term.
    for (int k = 0; k < 16; ++k) out[k] = T(0);
    out[0] = T(kSh[0]);
    if (degree >= 1) {
        out[1] = T(kSh[1]) * y;
        out[2] = T(kSh[2]) * z;
        out[3] = T(kSh[3]) * x;
    }
    if (degree >= 2) {
        const T xx = x * x, yy = y * y, zz = z * z;
        out[4] = T(kSh[4]) * x * y;
        out[5] = T(kSh[5]) * y * z;
        out[6] = T(kSh[6]) * (T(2) * zz - xx - yy);
        out[7] = T(kSh[7]) * x * z;
        out[8] = T(kSh[8]) * (xx - yy);
        if (degree >= 3) {
            out[9] = T(kSh[9]) * y * (T(3) * xx - yy);
            out[10] = T(kSh[10]) * x * y * z;
            out[11] = T(kSh[11]) * y * (T(4) * zz - xx - yy);
            out[12] = T(kSh[12]) * z * (T(2) * zz - T(3) * xx - T(3) * yy);
            out[13] = T(kSh[13]) * x * (T(4) * zz - xx - yy);
            out[14] = T(kSh[14]) * z * (xx - yy);
            out[15] = T(kSh[15]) * x * (xx - T(3) * yy);
        }
    }
}

// Rotation of the quaternion (w, x, y, z) in double; normalised only when `normalise` and its length is
// not 0.
void quatRotation(double w, double x, double y, double z, bool guardZero, double out[9]) {
    // With guardZero false the division always happens, whatever the length. With it true, a zero
    // quaternion skips the division, and the formulas below then yield the identity matrix.
    const double n = std::sqrt(w * w + x * x + y * y + z * z);
    if (!guardZero || n > 0.0) {
        w /= n;
        x /= n;
        y /= n;
        z /= n;
    }
    // Row-major: out[3*i+j] is row i, column j. projectOne relies on this when it scales column k
    // by the k-th scale.
    out[0] = 1.0 - 2.0 * (y * y + z * z);
    out[1] = 2.0 * (x * y - w * z);
    out[2] = 2.0 * (x * z + w * y);
    out[3] = 2.0 * (x * y + w * z);
    out[4] = 1.0 - 2.0 * (x * x + z * z);
    out[5] = 2.0 * (y * z - w * x);
    out[6] = 2.0 * (x * z - w * y);
    out[7] = 2.0 * (y * z + w * x);
    out[8] = 1.0 - 2.0 * (x * x + y * y);
}

// The projection common to both references, in precision T. `single` selects the single-precision
// variant: guards against degenerate inputs and the far-plane and screen-size tests of the GPU.
template <typename T, typename Out>
Out projectOne(const gs::Splats& s, const gs::Camera& cam, int degree, uint64_t g, bool single) {
    Out o;
    const T R[9] = {T(cam.R[0]), T(cam.R[1]), T(cam.R[2]), T(cam.R[3]), T(cam.R[4]),
                    T(cam.R[5]), T(cam.R[6]), T(cam.R[7]), T(cam.R[8])};
    const T t[3] = {T(cam.t[0]), T(cam.t[1]), T(cam.t[2])};
    const T fx = T(cam.fx), fy = T(cam.fy), cx = T(cam.cx), cy = T(cam.cy);
    const T width = T(cam.width), height = T(cam.height);
    // Gaussian g's mean sits at means[3g..3g+2]. With R row-major, (xc, yc, zc) = R m + t is the
    // mean in camera space.
    const T m[3] = {T(s.means[3 * g]), T(s.means[3 * g + 1]), T(s.means[3 * g + 2])};

    const T xc = R[0] * m[0] + R[1] * m[1] + R[2] * m[2] + t[0];
    const T yc = R[3] * m[0] + R[4] * m[1] + R[5] * m[2] + t[1];
    const T zc = R[6] * m[0] + R[7] * m[1] + R[8] * m[2] + t[2];
    // Depth is floored at 0.01 for the divisions below. Points at or behind that plane still get
    // finite u and v, but they fail the validity test, which uses the raw zc.
    const T z = std::max(zc, T(0.01));
    const T u = fx * xc / z + cx;
    const T v = fy * yc / z + cy;

    // Only the Jacobian uses the clamped point (xp, yp); u and v keep the unclamped one. Example:
    // width 64 and fx 64 give limX 0.65, so a mean at xc/z = 1 is linearised as if it were at
    // 0.65.
    const T limX = T(0.65) * width / fx, limY = T(0.65) * height / fy;
    const T xp = z * std::clamp(xc / z, -limX, limX);
    const T yp = z * std::clamp(yc / z, -limY, limY);

    double rotD[9];
    quatRotation(s.quats[4 * g], s.quats[4 * g + 1], s.quats[4 * g + 2], s.quats[4 * g + 3], single, rotD);
    T rot[9];
    for (int i = 0; i < 9; ++i) rot[i] = T(rotD[i]);
    // Scales are stored as logarithms. M = rot · diag(sc), and S = M Mᵀ is the world-space 3-D
    // covariance, with S[i][j] the sum over k of M[i][k]·M[j][k].
    const T sc[3] = {std::exp(T(s.scales[3 * g])), std::exp(T(s.scales[3 * g + 1])),
                     std::exp(T(s.scales[3 * g + 2]))};
    T M[9], S[9];
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) M[3 * i + k] = rot[3 * i + k] * sc[k];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            S[3 * i + j] = M[3 * i] * M[3 * j] + M[3 * i + 1] * M[3 * j + 1] + M[3 * i + 2] * M[3 * j + 2];

    // J0 and J1 are the two rows of the perspective Jacobian at (xp, yp, z). T0 and T1 are those
    // rows times R, so the 2-D covariance is [[a, b], [b, c]] with entries pᵀ S q.
    const T J0[3] = {fx / z, T(0), -fx * xp / (z * z)};
    const T J1[3] = {T(0), fy / z, -fy * yp / (z * z)};
    T T0[3], T1[3];
    for (int j = 0; j < 3; ++j) {
        T0[j] = J0[0] * R[j] + J0[1] * R[3 + j] + J0[2] * R[6 + j];
        T1[j] = J1[0] * R[j] + J1[1] * R[3 + j] + J1[2] * R[6 + j];
    }
    auto quad = [&S](const T* p, const T* q) {
        T acc = T(0);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) acc += p[i] * S[3 * i + j] * q[j];
        return acc;
    };
    // 0.3 is added to both diagonal entries, and the conic is the inverse of this dilated
    // covariance. The determinant is floored at 1e-12 to keep the conic finite, while the validity
    // test uses the unfloored det.
    const T a = quad(T0, T0) + T(0.3);
    const T b = quad(T0, T1);
    const T c = quad(T1, T1) + T(0.3);
    const T det = a * c - b * b;
    const T detc = std::max(det, T(1e-12));
    o.conicA = c / detc;
    o.conicB = -b / detc;
    o.conicC = a / detc;

    // lambda is the larger eigenvalue of the 2-D covariance: the mean of a and c plus the root of
    // mean² − det, with the radicand floored at 0. r is three standard deviations along that axis.
    const T mid = (a + c) / T(2);
    const T lambda = std::max(mid + std::sqrt(std::max(mid * mid - detc, T(0))), T(1e-12));
    const T r = T(3) * std::sqrt(lambda);
    // k is how many standard deviations out alpha·exp(−k²/2) falls to 1/255. Example: alpha 1
    // gives k = sqrt(2 ln 255) ≈ 3.33. An alpha at or below 1/255 gives k = 0, so rx and ry become
    // 0 and the Gaussian is invalid.
    const T alpha = T(1) / (T(1) + std::exp(-T(s.opacity[g])));
    const T k = std::sqrt(T(2) * std::log(std::max(T(1), T(255) * alpha)));
    // Each radius is the smaller of the 3-sigma bound and k times the standard deviation along
    // that axis (the root of a or c).
    const T rx = std::min(r, k * std::sqrt(std::max(a, T(0))));
    const T ry = std::min(r, k * std::sqrt(std::max(c, T(0))));

    // Valid means: in front of the 0.01 plane, with an invertible covariance, non-zero radii, and
    // a bounding box that overlaps the width × height image.
    bool valid = zc > T(0.01) && det > T(1e-12) && rx > T(0) && ry > T(0) && u + rx > T(0) &&
                 u - rx < width && v + ry > T(0) && v - ry < height;
    // Only the float path drops Gaussians deeper than 10000 or with a 3-sigma radius above twice
    // the larger image side.
    if (single) valid = valid && zc < T(10000) && r < T(2) * std::max(width, height);

    o.u = u;
    o.v = v;
    o.alpha = alpha;
    // depth keeps the raw zc, not the floored z, so depthOrder sorts by true camera-space depth.
    o.depth = zc;
    o.valid = valid ? 1 : 0;

    // View direction from the camera centre C = -R^T t.
    T C[3];
    for (int j = 0; j < 3; ++j) C[j] = -(R[j] * t[0] + R[3 + j] * t[1] + R[6 + j] * t[2]);
    T d[3] = {m[0] - C[0], m[1] - C[1], m[2] - C[2]};
    const T len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    // In the float path a zero-length direction becomes the zero vector, which leaves only the
    // constant SH term non-zero. The double path always divides by len.
    if (single && len < T(1e-20)) {
        d[0] = d[1] = d[2] = T(0);
    } else {
        for (T& e : d) e /= len;
    }
    T Y[16];
    shBasis<T>(std::clamp(degree, 0, 3), d[0], d[1], d[2], Y);
    // Example: degree 2 gives 9 coefficients, the DC term plus rest coefficients 0 to 7 of the 15
    // stored per Gaussian. Those are 45 channel-interleaved floats, indexed 45g + 3(kk−1) + ch.
    const int coefs = (std::clamp(degree, 0, 3) + 1) * (std::clamp(degree, 0, 3) + 1);
    for (int ch = 0; ch < 3; ++ch) {
        T acc = Y[0] * T(s.shDc[3 * g + ch]);
        for (int kk = 1; kk < coefs; ++kk) acc += Y[kk] * T(s.shRest[45 * g + 3 * (kk - 1) + ch]);
        // The colour is offset by 0.5 and clamped below at 0 only; values above 1 pass through.
        o.color[ch] = std::max(T(0), acc + T(0.5));
    }
    return o;
}

}  // namespace

std::vector<ProjectedSplat> cpuProjectFloat(const gs::Splats& splats, const gs::Camera& camera,
                                            int shDegree) {
    // The output is index-aligned with the splats, invalid Gaussians included, so depthOrder
    // returns indices into it.
    std::vector<ProjectedSplat> out(splats.count);
    for (uint64_t g = 0; g < splats.count; ++g)
        out[g] = projectOne<float, ProjectedSplat>(splats, camera, shDegree, g, true);
    return out;
}

std::vector<ProjectedSplatD> cpuProjectDouble(const gs::Splats& splats, const gs::Camera& camera,
                                              int shDegree) {
    std::vector<ProjectedSplatD> out(splats.count);
    for (uint64_t g = 0; g < splats.count; ++g)
        out[g] = projectOne<double, ProjectedSplatD>(splats, camera, shDegree, g, false);
    return out;
}

std::vector<float> cpuRenderFloat(const TestScene& scene, int shDegree) {
    return cpuRenderFloat(scene.splats, scene.camera, shDegree);
}

std::vector<float> cpuRenderFloat(const gs::Splats& splats, const gs::Camera& camera, int shDegree) {
    const std::vector<ProjectedSplat> proj = cpuProjectFloat(splats, camera, shDegree);
    // order holds only the valid Gaussians, nearest first. Appending to the bins in this order
    // keeps each tile's list front to back.
    const std::vector<uint64_t> order = depthOrder(proj);
    const int64_t width = camera.width, height = camera.height;
    std::vector<float> image(static_cast<size_t>(width * height * 3), 0.0f);
    if (width == 0 || height == 0) return image;

    // Bin the Gaussians (front to back) into 16 x 16 tiles by a box that holds every pixel centre where
    // their alpha can reach 1/255, with margin; pixels outside it would skip them anyway, so the result is
    // that of walking every Gaussian for every pixel.
    constexpr int64_t kTile = 16;
    // Tile counts round up. A 64 × 48 image has 4 × 3 tiles; a 65-wide one has 5 columns, the last
    // mostly outside the image.
    const int64_t tilesX = (width + kTile - 1) / kTile, tilesY = (height + kTile - 1) / kTile;
    std::vector<std::vector<uint32_t>> bins(static_cast<size_t>(tilesX * tilesY));
    for (uint64_t g : order) {
        const ProjectedSplat& p = proj[g];
        // The negated test also skips a NaN alpha.
        if (!(p.alpha * 255.0f >= 1.0f)) continue;  // alpha_i <= alpha < 1/255 everywhere
        // A pixel is reached while exp(−q/2)·alpha ≥ 1/255, that is while q ≤ 2 ln(255 alpha) for
        // the conic form q = A dx² + 2B dx dy + C dy². tau widens that bound by 2% plus 1e-6.
        const double tau = 2.0 * std::log(255.0 * static_cast<double>(p.alpha)) * 1.02 + 1e-6;
        const double A = p.conicA, B = p.conicB, C = p.conicC;
        const double detc = A * C - B * B;
        int64_t x0 = 0, x1 = tilesX - 1, y0 = 0, y1 = tilesY - 1;
        // A conic that is not positive definite, or whose determinant is not finite, bounds no
        // ellipse, so the Gaussian stays in every tile.
        if (detc > 0.0 && A > 0.0 && C > 0.0 && std::isfinite(detc)) {
            // The ellipse q ≤ tau reaches sqrt(tau·C/det) pixels from the centre along x and
            // sqrt(tau·A/det) along y, plus one pixel of margin. Example: u = 40 and ex = 10 cover
            // x tiles 1 to 3.
            const double ex = std::sqrt(tau * C / detc) + 1.0, ey = std::sqrt(tau * A / detc) + 1.0;
            auto tileOf = [](double pix, int64_t tiles) {
                const double t = std::floor(pix / kTile);
                // Clamping to −1..tiles before the cast keeps huge or infinite positions inside
                // int64. The max and min below then cut the range to real tiles.
                return static_cast<int64_t>(std::clamp(t, -1.0, static_cast<double>(tiles)));
            };
            x0 = std::max<int64_t>(tileOf(p.u - ex, tilesX), 0);
            x1 = std::min<int64_t>(tileOf(p.u + ex, tilesX), tilesX - 1);
            y0 = std::max<int64_t>(tileOf(p.v - ey, tilesY), 0);
            y1 = std::min<int64_t>(tileOf(p.v + ey, tilesY), tilesY - 1);
        }
        for (int64_t ty = y0; ty <= y1; ++ty)
            for (int64_t tx = x0; tx <= x1; ++tx) bins[ty * tilesX + tx].push_back(static_cast<uint32_t>(g));
    }

    for (int64_t y = 0; y < height; ++y) {
        for (int64_t x = 0; x < width; ++x) {
            // Each pixel reads only its own tile's list, which is already in depth order.
            const std::vector<uint32_t>& list = bins[(y / kTile) * tilesX + x / kTile];
            float T = 1.0f;
            float col[3] = {0.0f, 0.0f, 0.0f};
            const float px = static_cast<float>(x) + 0.5f, py = static_cast<float>(y) + 0.5f;
            for (uint32_t g : list) {
                const ProjectedSplat& p = proj[g];
                const float dx = px - p.u, dy = py - p.v;
                const float power =
                    -0.5f * (p.conicA * dx * dx + p.conicC * dy * dy + 2.0f * p.conicB * dx * dy);
                // A positive power arises only from a conic that is not positive definite; such
                // contributions are skipped.
                if (power > 0.0f) continue;
                // Each alpha is capped at 0.999, and contributions under 1/255 are skipped.
                // Compositing stops once transmittance T falls below 1e-4, after the Gaussian that
                // crossed that bound has been added.
                const float a = std::min(0.999f, std::exp(power) * p.alpha);
                if (a < 1.0f / 255.0f) continue;
                for (int c = 0; c < 3; ++c) col[c] += T * a * p.color[c];
                T *= 1.0f - a;
                if (T < 0.0001f) break;
            }
            float* out = &image[static_cast<size_t>((y * width + x) * 3)];
            out[0] = col[0];
            out[1] = col[1];
            out[2] = col[2];
        }
    }
    return image;
}

void cpuPlainPixelFloat(const std::vector<ProjectedSplat>& projected, const std::vector<uint64_t>& order,
                        float px, float py, float rgb[3]) {
    // The blending rules are those of the binned pixel loop, applied over the whole order, so this
    // is the value binning must reproduce at pixel centre (x + 0.5, y + 0.5).
    rgb[0] = rgb[1] = rgb[2] = 0.0f;
    float T = 1.0f;
    for (uint64_t g : order) {
        const ProjectedSplat& p = projected[g];
        const float dx = px - p.u, dy = py - p.v;
        const float power = -0.5f * (p.conicA * dx * dx + p.conicC * dy * dy + 2.0f * p.conicB * dx * dy);
        if (power > 0.0f) continue;
        const float a = std::min(0.999f, std::exp(power) * p.alpha);
        if (a < 1.0f / 255.0f) continue;
        for (int c = 0; c < 3; ++c) rgb[c] += T * a * p.color[c];
        T *= 1.0f - a;
        if (T < 0.0001f) break;
    }
}

double cpuLossL1Double(const gs::Splats& splats, const gs::Camera& camera, int shDegree,
                       const gs::RgbImage& target, const float background[3], CutoffLists& lists,
                       bool record) {
    const std::vector<ProjectedSplatD> proj = cpuProjectDouble(splats, camera, shDegree);
    const size_t width = camera.width, height = camera.height;
    std::vector<uint32_t> order;
    // Only a record call computes the order and resets lists to one empty list per pixel; a replay
    // leaves lists as they are.
    if (record) {
        order = depthOrder(proj);
        lists.assign(width * height, {});
    }
    double sum = 0.0;
    for (size_t y = 0; y < height; ++y) {
        for (size_t x = 0; x < width; ++x) {
            const size_t pixel = y * width + x;
            // W sums T·a, the opacity accumulated so far; the background fills the remaining 1 − W
            // at the end.
            double T = 1.0, W = 0.0;
            double col[3] = {0.0, 0.0, 0.0};
            const double px = static_cast<double>(x) + 0.5, py = static_cast<double>(y) + 0.5;
            auto blend = [&](const ProjectedSplatD& p, double a) {
                for (int c = 0; c < 3; ++c) col[c] += T * a * p.color[c];
                W += T * a;
                T *= 1.0 - a;
            };
            auto power = [&](const ProjectedSplatD& p) {
                const double dx = px - p.u, dy = py - p.v;
                return -0.5 * (p.conicA * dx * dx + p.conicC * dy * dy + 2.0 * p.conicB * dx * dy);
            };
            if (record) {
                // Record pass: the same cut-offs and early stop as the float renderer. It stores
                // each blended Gaussian, including the one that crossed the stop.
                for (uint32_t g : order) {
                    const ProjectedSplatD& p = proj[g];
                    const double pw = power(p);
                    if (pw > 0.0) continue;
                    const double a = std::min(0.999, std::exp(pw) * p.alpha);
                    if (a < 1.0 / 255.0) continue;
                    blend(p, a);
                    lists[pixel].push_back(g);
                    if (T < 0.0001) break;
                }
            } else if (pixel < lists.size()) {
                for (uint32_t g : lists[pixel]) {
                    const ProjectedSplatD& p = proj[g];
                    blend(p, std::min(0.999, std::exp(std::min(power(p), 0.0)) * p.alpha));
                }
            }
            for (int c = 0; c < 3; ++c) {
                const double value = col[c] + static_cast<double>(background[c]) * std::max(0.0, 1.0 - W);
                const size_t at = pixel * 3 + c;
                // Target bytes are scaled to 0..1; values past the end of a smaller target count
                // as 0.
                const double truth = at < target.pixels.size() ? target.pixels[at] / 255.0 : 0.0;
                sum += std::abs(value - truth);
            }
        }
    }
    // Mean over width · height · 3 values; an empty image gives 0.
    const double n = static_cast<double>(width) * 3.0 * static_cast<double>(height);
    return n > 0.0 ? sum / n : 0.0;
}

// Ties keep ascending index. Example: keys {3, 1, 3, 0} give {3, 1, 0, 2}.
std::vector<uint32_t> stableOrderByKey(const std::vector<uint32_t>& keys) {
    std::vector<uint32_t> idx(keys.size());
    std::iota(idx.begin(), idx.end(), 0u);
    std::stable_sort(idx.begin(), idx.end(), [&keys](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
    return idx;
}

// Invalid Gaussians are dropped, and equal depths keep ascending index. The float overload below
// does the same with 64-bit indices.
std::vector<uint32_t> depthOrder(const std::vector<ProjectedSplatD>& projected) {
    std::vector<uint32_t> idx;
    for (size_t i = 0; i < projected.size(); ++i)
        if (projected[i].valid) idx.push_back(static_cast<uint32_t>(i));
    std::stable_sort(idx.begin(), idx.end(), [&projected](uint32_t a, uint32_t b) {
        return projected[a].depth < projected[b].depth;
    });
    return idx;
}

std::vector<uint64_t> depthOrder(const std::vector<ProjectedSplat>& projected) {
    std::vector<uint64_t> idx;
    for (size_t i = 0; i < projected.size(); ++i)
        if (projected[i].valid) idx.push_back(i);
    std::stable_sort(idx.begin(), idx.end(), [&projected](uint64_t a, uint64_t b) {
        return projected[a].depth < projected[b].depth;
    });
    return idx;
}

std::vector<uint64_t> orderByMagnitude(const std::vector<float>& values) {
    std::vector<uint64_t> idx(values.size());
    std::iota(idx.begin(), idx.end(), uint64_t{0});
    // A total order, so that the gradient probes are the same with every standard library: NaN first (a
    // broken gradient gets probed), then by descending magnitude, equal magnitudes by ascending index.
    std::stable_sort(idx.begin(), idx.end(), [&values](uint64_t a, uint64_t b) {
        // Two NaNs compare as equal, so they keep ascending index. Example: {1, −3, NaN, 3} gives
        // {2, 1, 3, 0}.
        const bool nanA = std::isnan(values[a]), nanB = std::isnan(values[b]);
        if (nanA || nanB) return nanA && !nanB;
        return std::abs(values[a]) > std::abs(values[b]);
    });
    return idx;
}

}  // namespace tesk
