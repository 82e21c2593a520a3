/*
 * Implements the Renderer's buffer management and forward pass. reserve() and reserveTilePairs()
 * grow named GPU buffers held in one map. project() records activation, projection, a depth sort
 * and per-splat tile counts, scans the counts, submits, and reads the pair total back through
 * "total". rasterize() records binning with those scanned offsets, a tile sort, per-tile ranges,
 * compositing and an optional background. toRgba8(), rgbaPixels() and readImage() bring the result
 * to the host. The expected order is reserve, project, then rasterize with project's pair count.
 * The radix sorter may leave its output in either buffer of a pair, so two flags record which
 * buffer holds the sorted data.
 */
#include "core/Renderer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/Camera.h"
#include "core/CommandRecorder.h"
#include "core/KernelRegistry.h"
#include "core/ParameterStore.h"
#include "core/VulkanContext.h"

namespace tesk::gs {
namespace {

GpuBuffer& param(const ParameterStore& store, int g) {
    // Kernels take mutable bindings; the forward pass only reads the parameters.
    return const_cast<GpuBuffer&>(store.params[g]);
}

// Push constants shared by bin_count and bin_write; the two pad words make it eight 32-bit words.
struct BinPush {
    uint32_t count, width, height, tileSize, tilesX, tilesY, pad0, pad1;
};
static_assert(sizeof(BinPush) == 32);

}  // namespace

// Builds the 112-byte block that preprocess_forward and preprocess_backward read, so both passes
// see the same projection.
CameraPushBlock cameraPushBlock(const Camera& camera, uint32_t count, uint32_t shDegree) {
    CameraPushBlock b{};
    for (int r = 0; r < 3; ++r) {
        // Row r holds R's row r with t[r] as a fourth column, so a world point p maps to R p + t.
        for (int c = 0; c < 3; ++c) b.rows[r][c] = camera.R[3 * r + c];
        b.rows[r][3] = camera.t[r];
    }
    b.intrinsics[0] = camera.fx;
    b.intrinsics[1] = camera.fy;
    b.intrinsics[2] = camera.cx;
    b.intrinsics[3] = camera.cy;
    b.limits[0] = kNearPlane;
    b.limits[1] = kFarPlane;
    b.limits[2] = kDilation;
    // The screen radius limit is twice the larger side: a 1920 x 1080 camera gives 3840.
    b.limits[3] = static_cast<float>(std::max(camera.width, camera.height)) * 2.0f;
    // The camera centre is -R^T t, so column j of R is used. With R the identity and t = (1, 2, 3)
    // the centre is (-1, -2, -3).
    for (int j = 0; j < 3; ++j) {
        b.centre[j] =
            -(camera.R[j] * camera.t[0] + camera.R[3 + j] * camera.t[1] + camera.R[6 + j] * camera.t[2]);
    }
    b.centre[3] = 0.0f;
    b.info[0] = count;
    b.info[1] = camera.width;
    b.info[2] = camera.height;
    // A requested degree of 5 is sent as 3.
    b.info[3] = std::min(shDegree, 3u);
    return b;
}

Renderer::Renderer(VulkanContext& context, KernelRegistry& registry, bool training)
    : context_(&context),
      registry_(&registry),
      transfer_(context),
      training_(training),
      sorter_(context),
      scanner_(context) {
    // project() copies the three 12-byte tail words of "counts" here. It must exist before the
    // first project(), since reserve() never creates it.
    ensureBuffer("total", 16, BufferKind::Readback);
}

Renderer::~Renderer() = default;

// References returned here stay valid until ensureBuffer() recreates the same name, which erases
// the old entry. A reserve() that grows a group therefore invalidates references into that group.
GpuBuffer& Renderer::buffer(std::string_view name) {
    auto it = buffers_.find(name);
    if (it == buffers_.end()) throw std::logic_error("Renderer has no buffer '" + std::string(name) + "'");
    return it->second;
}

const GpuBuffer& Renderer::buffer(std::string_view name) const {
    // Shares the lookup and the throw with the mutable overload.
    return const_cast<Renderer*>(this)->buffer(name);
}

bool Renderer::hasBuffer(std::string_view name) const {
    auto it = buffers_.find(name);
    // An entry that exists but holds an empty GpuBuffer counts as absent.
    return it != buffers_.end() && static_cast<bool>(it->second);
}

// The flag is set by the sort in the last project(). It is cleared for an empty view, so the
// answer then is "depth_vals".
GpuBuffer& Renderer::depthSortedIndices() {
    return buf(depthSortedInTemp_ ? "depth_vals_tmp" : "depth_vals");
}
GpuBuffer& Renderer::tileSortedKeys() {
    return buf(tileSortedInTemp_ ? "tile_keys_tmp" : "tile_keys");
}
GpuBuffer& Renderer::tileSortedIds() {
    return buf(tileSortedInTemp_ ? "gauss_ids_tmp" : "gauss_ids");
}

void Renderer::ensureBuffer(const char* name, uint64_t bytes, BufferKind kind) {
    auto it = buffers_.find(name);
    if (it != buffers_.end() && it->second && it->second.size() >= bytes) return;
    if (it != buffers_.end()) buffers_.erase(it);  // release first: contents are not kept
    buffers_.emplace(name, GpuBuffer(*context_, bytes, kind, name));
}

void Renderer::reserve(uint64_t gaussians, uint64_t pixels, uint32_t tilesX, uint32_t tilesY) {
    // Adds an eighth as headroom, with a floor of 1024: 10000 splats reserve 11250, and 100 splats
    // reserve 1024.
    if (gaussians > gaussianCapacity_) {
        const uint64_t G = std::max<uint64_t>(gaussians + gaussians / 8, 1024);
        const uint64_t previous = gaussianCapacity_;
        // If an allocation throws, the capacity stays 0. It then never claims buffers that were
        // not all made.
        gaussianCapacity_ = 0;  // describes the buffers only once all of them exist
        struct Spec {
            const char* name;
            uint64_t bytesPer;
            bool trainingOnly;
        };
        static const Spec specs[] = {
            {"scales", 12, false},    {"opacity", 4, false},        {"uv", 8, false},
            {"conic", 12, false},     {"depth", 4, false},          {"rxy", 8, false},
            {"valid", 4, false},      {"color", 12, false},         {"depth_keys", 4, false},
            {"depth_vals", 4, false}, {"depth_keys_tmp", 4, false}, {"depth_vals_tmp", 4, false},
            {"d_uv", 8, true},        {"d_conic", 12, true},        {"d_opacity", 4, true},
            {"d_color", 12, true},    {"d_scales", 12, true},
        };
        for (const Spec& s : specs) {
            // A render-only renderer never allocates the gradient buffers.
            if (!s.trainingOnly || training_) ensureBuffer(s.name, s.bytesPer * G);
        }
        // One entry per splat, the pair total and the two words of its 64-bit check.
        ensureBuffer("counts", 4 * (G + 3));
        sorter_.reserve(G);
        // The scan covers count + 1 entries, so the slot after the last splat can take the total.
        scanner_.reserve(G + 1);
        gaussianCapacity_ = std::max(G, previous);
    }

    // One offset per tile plus an end entry: 1920 x 1080 gives 120 x 68 tiles and 8161 entries.
    const uint64_t tileEntries = static_cast<uint64_t>(tilesX) * tilesY + 1;
    if (tileEntries > tileCapacity_) {
        ensureBuffer("tile_offsets", 4 * tileEntries);
        tileCapacity_ = tileEntries;
    }

    // Pixel buffers get no headroom, unlike splats and pairs.
    if (pixels > pixelCapacity_) {
        const uint64_t W = pixels;
        const uint64_t previous = pixelCapacity_;
        pixelCapacity_ = 0;
        // For example, W = 256 gives (341 x 3) >> 8 = 3 groups, and W = 1 gives 1 group.
        const uint64_t partialGroups = ((W + 85) * 3) >> 8;
        ensureBuffer("rgb", 12 * W);
        ensureBuffer("alpha", 4 * W);
        ensureBuffer("transmittance", 4 * W);
        ensureBuffer("stop_index", 4 * W);
        ensureBuffer("rgba", 4 * W);
        ensureBuffer("rgba_readback", 4 * W, BufferKind::Readback);
        ensureBuffer("gt_bytes", 3 * W + 16);
        ensureBuffer("gt_staging", 3 * W + 16, BufferKind::Upload);
        ensureBuffer("gt", 12 * W);
        ensureBuffer("ssim_map", 12 * W);
        ensureBuffer("ssim_stack_a", 60 * W);
        ensureBuffer("ssim_stack_b", 60 * W);
        ensureBuffer("partials", 12 * partialGroups);
        ensureBuffer("partials_readback", 12 * partialGroups, BufferKind::Readback);
        if (training_) {
            ensureBuffer("grad_rgb", 12 * W);
            ensureBuffer("grad_alpha", 4 * W);
            ensureBuffer("d_ssim", 12 * W);
            ensureBuffer("ssim_stack_c", 60 * W);
        }
        pixelCapacity_ = std::max(W, previous);
    }
}

// Never shrinks. When growing, adds a quarter plus 4096: 100000 pairs reserve 129096. The result
// is capped at the 32-bit maximum.
void Renderer::reserveTilePairs(uint64_t pairs) {
    if (pairs <= pairCapacity_) return;
    constexpr uint64_t kMaxPairs = 0xFFFFFFFFull;  // the sorter and the offsets are 32-bit
    if (pairs > kMaxPairs) {
        throw std::runtime_error("This view needs " + std::to_string(pairs) +
                                 " tile/splat pairs, more than the renderer can sort. Lower the splat "
                                 "budget or the training resolution.");
    }
    const uint64_t P = std::min(pairs + pairs / 4 + 4096, kMaxPairs);
    // Zeroed during allocation, as in reserve(), so that a throw leaves no false capacity.
    pairCapacity_ = 0;
    for (const char* name : {"tile_keys", "gauss_ids", "tile_keys_tmp", "gauss_ids_tmp"})
        ensureBuffer(name, 4 * P);
    sorter_.reserve(P);
    pairCapacity_ = P;
}

uint32_t Renderer::project(CommandRecorder& rec, const ParameterStore& store, uint32_t count,
                           const Camera& camera, uint32_t shDegree) {
    if (count > gaussianCapacity_) throw std::logic_error("Renderer::project beyond reserved gaussians");
    const int64_t width = static_cast<int32_t>(camera.width), height = static_cast<int32_t>(camera.height);
    const uint64_t tilesX = tilesAlong(camera.width);
    const uint64_t tilesY = tilesAlong(camera.height);
    // The size checks come before any recording, so a throw leaves the recorder untouched.
    if (width * height > static_cast<int64_t>(pixelCapacity_) || tilesX * tilesY + 1 > tileCapacity_) {
        throw std::logic_error("Renderer: image too large");
    }
    depthSortedInTemp_ = false;
    // An empty view records nothing and returns 0 pairs. The pair buffers still get one entry, so
    // later bindings of "tile_keys" and "gauss_ids" find buffers.
    if (count == 0 || camera.width == 0 || camera.height == 0) {
        reserveTilePairs(1);
        return 0;
    }
    if (count > store.capacity) throw std::logic_error("Renderer::project beyond the parameter store");

    rec.section("project");
    // The activated scales and opacities go to the renderer's own buffers. Preprocessing, binning
    // and the backward passes read these copies.
    rec.dispatch1D("activate", {param(store, kScales), param(store, kOpacity), buf("scales"), buf("opacity")},
                   &count, 4, count);

    const CameraPushBlock cam = cameraPushBlock(camera, count, shDegree);
    rec.dispatch1D("preprocess_forward",
                   {param(store, kMeans), param(store, kQuats), buf("scales"), param(store, kShDc),
                    param(store, kShRest), buf("opacity"), buf("uv"), buf("conic"), buf("depth"), buf("rxy"),
                    buf("valid"), buf("color")},
                   &cam, sizeof(cam), count);

    rec.section("sort");
    rec.dispatch1D("depth_keys", {buf("depth"), buf("valid"), buf("depth_keys"), buf("depth_vals")}, &count,
                   4, count);
    // Sorts all 32 key bits. The return value says whether the sorted indices ended in the temp
    // buffers.
    depthSortedInTemp_ = sorter_.sort(rec, buf("depth_keys"), buf("depth_vals"), buf("depth_keys_tmp"),
                                      buf("depth_vals_tmp"), count, 32);

    const BinPush bin{count,
                      camera.width,
                      camera.height,
                      kTileSize,
                      static_cast<uint32_t>(tilesX),
                      static_cast<uint32_t>(tilesY),
                      0,
                      0};
    GpuBuffer& counts = buf("counts");
    // The pair total (entry count) and its 64-bit check (entries count + 1 and count + 2) start at 0.
    rec.fill(counts, 0, 12, 4ull * count);
    rec.dispatch1D(
        "bin_count",
        {depthSortedIndices(), buf("uv"), buf("rxy"), buf("conic"), buf("opacity"), buf("valid"), counts},
        &bin, sizeof(bin), count);
    // After the scan, each splat's entry is the start of its pairs, and entry count holds the
    // total.
    scanner_.scan(rec, counts, count + 1);
    // The submit-and-wait is the only submit in project(). It is needed before the mapped "total"
    // can be read.
    rec.copy(counts, buf("total"), 12, 4ull * count, 0);
    rec.submitAndWait();

    uint32_t total[3];
    std::memcpy(total, buf("total").mapped(), sizeof(total));
    if (total[2] != 0) {
        // A nonzero high word means the total passed 32 bits: total[2] = 1 with total[1] = 5 gives
        // 4294967301 pairs, which reserveTilePairs rejects.
        const uint64_t pairs = (static_cast<uint64_t>(total[2]) << 32) | total[1];
        reserveTilePairs(pairs);  // throws: beyond what 32-bit indices can address
    }
    // At least one entry, so the pair buffers exist even when no splat touches a tile.
    reserveTilePairs(std::max<uint32_t>(total[0], 1));
    return total[0];
}

void Renderer::rasterize(CommandRecorder& rec, const ParameterStore& store, uint32_t count,
                         const Camera& camera, uint32_t pairs, const float background[3]) {
    (void)store;  // the pass works on what project() left in the renderer's buffers
    const uint32_t tilesX = tilesAlong(camera.width);
    const uint32_t tilesY = tilesAlong(camera.height);
    const uint64_t tiles = static_cast<uint64_t>(tilesX) * tilesY;
    const uint64_t pixels = static_cast<uint64_t>(camera.width) * camera.height;
    if (pixels > pixelCapacity_ || tiles + 1 > tileCapacity_)
        throw std::logic_error("Renderer: image too large");
    // The pair count must not exceed what project() reserved for the same splats and camera.
    if (pairs > pairCapacity_ || (pairs > 0 && count > gaussianCapacity_)) {
        throw std::logic_error("Renderer::rasterize beyond reserved pairs");
    }

    // Cleared so that zero pairs leave tileSortedKeys() and tileSortedIds() on the primary
    // buffers.
    tileSortedInTemp_ = false;
    rec.section("sort");
    if (pairs > 0) {
        const BinPush bin{count, camera.width, camera.height, kTileSize, tilesX, tilesY, 0, 0};
        // Writes each visible splat's tile keys and ids at the offsets scanned in project(). It
        // uses the depth order, so pairs within a tile start out front to back.
        rec.dispatch1D("bin_write",
                       {depthSortedIndices(), buf("uv"), buf("rxy"), buf("conic"), buf("opacity"),
                        buf("valid"), buf("counts"), buf("tile_keys"), buf("gauss_ids")},
                       &bin, sizeof(bin), count);
        // Keys lie in 0 .. tiles - 1, so the sort only needs the bit width of tiles - 1. The max
        // with 2 makes a single tile still sort on width 1.
        const uint32_t bits = bitWidth(static_cast<uint32_t>(std::max<uint64_t>(tiles, 2) - 1));
        tileSortedInTemp_ = sorter_.sort(rec, buf("tile_keys"), buf("gauss_ids"), buf("tile_keys_tmp"),
                                         buf("gauss_ids_tmp"), pairs, bits);
    }

    const uint32_t ranges[2] = {pairs, static_cast<uint32_t>(tiles)};
    // Runs over tiles + 1 entries even with zero pairs, so every tile gets an offset range that
    // compositing can read.
    rec.dispatch1D("tile_ranges", {tileSortedKeys(), buf("tile_offsets")}, ranges, sizeof(ranges), tiles + 1);

    const uint32_t raster[4] = {camera.width, camera.height, kTileSize, tilesX};
    rec.section("rasterize_forward");
    // One workgroup per tile. "transmittance" and "stop_index" are kept for rasterize_backward.
    rec.dispatch("rasterize_forward",
                 {buf("uv"), buf("conic"), buf("opacity"), buf("color"), tileSortedIds(), buf("tile_offsets"),
                  buf("rgb"), buf("alpha"), buf("transmittance"), buf("stop_index")},
                 raster, sizeof(raster), tilesX, tilesY, 1);

    // A black background skips the composite pass entirely.
    if (background[0] == 0.0f && background[1] == 0.0f && background[2] == 0.0f) return;
    struct {
        float r, g, b;
        uint32_t pixels;
    } push{background[0], background[1], background[2], static_cast<uint32_t>(pixels)};
    static_assert(sizeof(push) == 16);
    rec.dispatch1D("composite_background", {buf("rgb"), buf("alpha")}, &push, sizeof(push), pixels);
}

void Renderer::toRgba8(CommandRecorder& rec, const Camera& camera) {
    const uint64_t pixels = static_cast<uint64_t>(camera.width) * camera.height;
    if (pixels > pixelCapacity_) throw std::logic_error("Renderer: image too large");
    const uint32_t n = static_cast<uint32_t>(pixels);
    rec.dispatch1D("rgb_to_rgba8", {buf("rgb"), buf("rgba")}, &n, 4, pixels);
    // Only recorded here: "rgba_readback" holds the pixels only after the caller submits and
    // waits.
    rec.copy(buf("rgba"), buf("rgba_readback"), pixels * 4, 0, 0);
}

const uint32_t* Renderer::rgbaPixels() const {
    auto it = buffers_.find(std::string_view("rgba_readback"));
    // Null until a pixel reservation has created the read-back buffer.
    if (it == buffers_.end()) return nullptr;
    return static_cast<const uint32_t*>(it->second.mapped());
}

std::vector<float> Renderer::readImage(Transfer& transfer, const Camera& camera) {
    const int64_t width = static_cast<int32_t>(camera.width), height = static_cast<int32_t>(camera.height);
    // A zero or negative-looking size returns an empty image without touching the GPU.
    if (width <= 0 || height <= 0) return {};
    std::vector<float> image(static_cast<size_t>(width * height * 3), 0.0f);
    // Reads only the first width x height x 3 floats, since "rgb" may be sized for a larger
    // reservation.
    transfer.download(buf("rgb"), image.data(), image.size() * sizeof(float), 0);
    return image;
}

}  // namespace tesk::gs
