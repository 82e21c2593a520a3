/*
 * Tests the GPU Renderer's forward pass against the single-precision CPU reference, and checks its
 * capacity rules. renderOnGpu uploads splats into a ParameterStore, reserves renderer capacity,
 * calls project, which returns the tile-pair count, then records rasterize, submits, and reads the
 * image and named buffers back into a GpuFrame. Most tests compare that image with cpuRenderFloat,
 * using the tolerances in expectCloseImages. The others place splats by hand to check clip planes,
 * the opacity cut-off, saturation stops, background blending, RGBA packing and refusals. The call
 * order is reserve, project, rasterize, submitAndWait, then readback.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Camera.h"
#include "core/CommandRecorder.h"
#include "core/GpuBuffer.h"
#include "core/ParameterStore.h"
#include "core/Renderer.h"
#include "core/VulkanContext.h"
#include "selftest/CpuReference.h"
#include "selftest/TestScenes.h"
#include "tests/support/GpuTestSupport.h"

namespace tesk::gs {
namespace {

using test::gpuContext;
using test::gpuRegistry;

// All-zero background; cpuRenderOver returns the CPU image unchanged for it, so tests that use it
// compare against a plain cpuRenderFloat.
constexpr float kBlack[3] = {0.0f, 0.0f, 0.0f};

// What one forward render left on the GPU.
struct GpuFrame {
    uint32_t pairs = 0;
    std::vector<float> rgb, alpha, transmittance;
    std::vector<int32_t> stopIndex, valid, tileOffsets;
    // Filled by renderOnGpu straight after project returns; the forward test expects total[1] to
    // equal the returned pair count and total[2] to be zero.
    uint32_t total[3] = {0, 0, 0};  // pair total and its 64-bit check (low word, carries)
};

// n counts elements of T, not bytes; the download always starts at byte offset 0 of the buffer.
template <typename T>
std::vector<T> readBuffer(Transfer& transfer, const GpuBuffer& buffer, size_t n) {
    std::vector<T> out(n);
    transfer.download(buffer, out.data(), n * sizeof(T), 0);
    return out;
}

// Each call builds its own Transfer, recorder, store and renderer, so no GPU state carries over
// from one frame to the next; training is passed to both the store and the renderer.
GpuFrame renderOnGpu(const Splats& splats, const Camera& camera, uint32_t shDegree, const float background[3],
                     bool training = false) {
    VulkanContext& ctx = gpuContext();
    Transfer transfer(ctx);
    CommandRecorder rec(ctx, gpuRegistry());
    ParameterStore store;
    store.allocate(ctx, splats.count, training);
    store.upload(transfer, splats, nullptr);
    Renderer renderer(ctx, gpuRegistry(), training);
    const uint32_t count = static_cast<uint32_t>(splats.count);
    // Tile counts round up: a 37-pixel width gives (37 + 15) / 16 = 3 tile columns, and 29 rows
    // give 2 tile rows.
    renderer.reserve(count, uint64_t{camera.width} * camera.height, (camera.width + 15) / 16,
                     (camera.height + 15) / 16);
    GpuFrame f;
    f.pairs = renderer.project(rec, store, count, camera, shDegree);
    // Read from the mapped buffer before rasterize is recorded, so these are the values project
    // left behind.
    std::memcpy(f.total, renderer.buffer("total").mapped(), sizeof(f.total));
    renderer.rasterize(rec, store, count, camera, f.pairs, background);
    rec.submitAndWait();
    const size_t pixels = size_t{camera.width} * camera.height;
    f.rgb = renderer.readImage(transfer, camera);
    f.alpha = readBuffer<float>(transfer, renderer.buffer("alpha"), pixels);
    f.transmittance = readBuffer<float>(transfer, renderer.buffer("transmittance"), pixels);
    f.stopIndex = readBuffer<int32_t>(transfer, renderer.buffer("stop_index"), pixels);
    f.valid = readBuffer<int32_t>(transfer, renderer.buffer("valid"), count);
    // One offset per tile plus a final end mark; pairs of tile t lie in [offsets[t], offsets[t +
    // 1]). For 37 x 29 that is 3 x 2 + 1 = 7 entries.
    f.tileOffsets = readBuffer<int32_t>(transfer, renderer.buffer("tile_offsets"),
                                        size_t{(camera.width + 15) / 16} * ((camera.height + 15) / 16) + 1);
    return f;
}

// The same scene with every colour 1, so that a render gives the accumulated alpha in each channel.
Splats whiteSplats(Splats s) {
    for (float& v : s.shDc) v = 0.5f / 0.2820948f;
    for (float& v : s.shRest) v = 0.0f;
    return s;
}

// CPU reference over a background: colour + background x max(1 - alpha, 0).
std::vector<float> cpuRenderOver(const Splats& s, const Camera& camera, int shDegree, const float bg[3]) {
    std::vector<float> image = cpuRenderFloat(s, camera, shDegree);
    if (bg[0] == 0.0f && bg[1] == 0.0f && bg[2] == 0.0f) return image;
    const std::vector<float> alpha = cpuRenderFloat(whiteSplats(s), camera, 0);
    for (size_t i = 0; i < image.size(); ++i) image[i] += std::max(1.0f - alpha[i], 0.0f) * bg[i % 3];
    return image;
}

// The forward check's measure: mean difference below 1e-4 and fewer than 1 in 200 values off by > 2e-3.
void expectCloseImages(const std::vector<float>& gpu, const std::vector<float>& cpu, const std::string& what,
                       bool requireContent = true) {
    ASSERT_EQ(gpu.size(), cpu.size()) << what;
    double sum = 0.0, worst = 0.0, mean = 0.0;
    size_t above = 0;
    for (size_t i = 0; i < gpu.size(); ++i) {
        const double d = std::abs(static_cast<double>(gpu[i]) - cpu[i]);
        sum += d;
        worst = std::max(worst, d);
        mean += cpu[i];
        if (d > 2e-3) ++above;
    }
    const double meanDiff = sum / static_cast<double>(gpu.size());
    EXPECT_LT(meanDiff, 1e-4) << what << ": max " << worst << ", " << above << " above 2e-3";
    EXPECT_LT(above, gpu.size() / 200 + (gpu.size() < 200 ? 1 : 0)) << what << ": max " << worst;
    if (requireContent) {
        EXPECT_GT(mean / static_cast<double>(gpu.size()), 0.01) << what << ": empty image";
    }
}

struct SceneCase {
    uint64_t count;
    uint32_t width, height;
    uint32_t seed;
    uint32_t shDegree;
    float background[3];
};

class RendererForwardTest : public ::testing::TestWithParam<SceneCase> {};

// Each parameter set is one scene from makeTestScene, rendered and compared at its own SH degree
// over its own background.
TEST_P(RendererForwardTest, MatchesSinglePrecisionCpuRenderer) {
    const SceneCase& c = GetParam();
    const TestScene scene = makeTestScene(c.count, c.width, c.height, c.seed);
    const GpuFrame f = renderOnGpu(scene.splats, scene.camera, c.shDegree, c.background);
    EXPECT_GT(f.pairs, 0u);
    EXPECT_EQ(f.total[1], f.pairs);  // the work-group sums agree with the scan
    EXPECT_EQ(f.total[2], 0u);
    const std::vector<float> cpu =
        cpuRenderOver(scene.splats, scene.camera, static_cast<int>(c.shDegree), c.background);
    expectCloseImages(f.rgb, cpu,
                      "scene " + std::to_string(c.count) + " at " + std::to_string(c.width) + "x" +
                          std::to_string(c.height) + ", SH " + std::to_string(c.shDegree));

    // Visibility as the single-precision projection decides it.
    const std::vector<ProjectedSplat> proj = cpuProjectFloat(scene.splats, scene.camera, c.shDegree);
    size_t agree = 0;
    for (size_t i = 0; i < proj.size(); ++i) agree += (proj[i].valid != 0) == (f.valid[i] != 0);
    // Allows exactly one splat whose GPU and CPU visibility differ, since rounding can flip a
    // splat on the boundary.
    EXPECT_GE(agree + 1, proj.size());  // one borderline splat may round the other way
}

// Sizes that are not multiples of 16 put tile borders and clipped edge tiles into every case.
INSTANTIATE_TEST_SUITE_P(Scenes, RendererForwardTest,
                         ::testing::Values(SceneCase{120, 37, 29, 5, 0, {0.0f, 0.0f, 0.0f}},
                                           SceneCase{120, 37, 29, 6, 1, {0.0f, 0.0f, 0.0f}},
                                           SceneCase{200, 64, 48, 7, 2, {0.0f, 0.0f, 0.0f}},
                                           SceneCase{200, 64, 48, 8, 3, {0.0f, 0.0f, 0.0f}},
                                           SceneCase{300, 50, 17, 9, 3, {0.2f, 0.5f, 0.8f}},
                                           SceneCase{150, 37, 29, 10, 1, {1.0f, 0.25f, 0.0f}},
                                           // The self-test's own forward scenes.
                                           SceneCase{3000, 200, 150, 7, 0, {0.0f, 0.0f, 0.0f}},
                                           SceneCase{3000, 200, 150, 10, 3, {0.0f, 0.0f, 0.0f}}));

// Splats placed on purpose: camera identity at the origin, 33 x 21 pixels.
Camera edgeCamera() {
    Camera cam;
    cam.width = 33;
    cam.height = 21;
    cam.fx = 30.0f;
    cam.fy = 30.0f;
    cam.cx = 16.5f;
    cam.cy = 10.5f;
    return cam;
}

// Appends one isotropic splat with a unit first quaternion component; the colour is stored as the
// inverse of the degree-0 mapping, so a degree-0 render shows (r, g, b) where the splat is opaque.
void addSplat(Splats& s, float x, float y, float z, float logScale, float logit, float r, float g, float b) {
    const uint64_t i = s.count;
    s.resize(i + 1);
    s.means[3 * i] = x;
    s.means[3 * i + 1] = y;
    s.means[3 * i + 2] = z;
    for (int k = 0; k < 3; ++k) s.scales[3 * i + k] = logScale;
    s.quats[4 * i] = 1.0f;
    s.opacity[i] = logit;
    const float rgb[3] = {r, g, b};
    for (int c = 0; c < 3; ++c) s.shDc[3 * i + c] = (rgb[c] - 0.5f) / 0.2820948f;
}

TEST(RendererTest, VisibilityAtTheClipPlanesAndExtent) {
    const Camera cam = edgeCamera();
    Splats s;
    addSplat(s, 0.0f, 0.0f, -1.0f, std::log(0.05f), 2.0f, 1, 0, 0);     // 0 behind the camera
    addSplat(s, 0.0f, 0.0f, 0.01f, std::log(1e-5f), 2.0f, 1, 0, 0);     // 1 exactly at the near plane
    addSplat(s, 0.0f, 0.0f, 0.02f, std::log(1e-5f), 2.0f, 0, 1, 0);     // 2 just beyond it
    addSplat(s, 0.0f, 0.0f, 10000.0f, std::log(50.0f), 2.0f, 1, 0, 0);  // 3 at the far plane
    addSplat(s, 0.0f, 0.0f, 1.0f, std::log(100.0f), 2.0f, 1, 0, 0);     // 4 wider than 2 x the image
    addSplat(s, 5.0f, 0.0f, 1.0f, std::log(0.05f), 2.0f, 1, 0, 0);      // 5 wholly right of the image
    addSplat(s, 0.1f, 0.05f, 2.0f, std::log(0.05f), 2.0f, 0, 0, 1);     // 6 an ordinary splat
    // Logit of 0.9/255, so the sigmoid gives an opacity just under the 1/255 cut-off.
    const float faint = std::log((0.9f / 255.0f) / (1.0f - 0.9f / 255.0f));
    addSplat(s, -0.1f, 0.0f, 2.0f, std::log(0.1f), faint, 1, 1, 1);  // 7 opacity below 1/255
    s.shDegree = 0;

    const GpuFrame f = renderOnGpu(s, cam, 0, kBlack);
    // Only splats 2 and 6 are visible: the near plane at 0.01 itself is rejected, 3 through 5 fail
    // the far or extent rules, and 7 fails on opacity.
    const std::vector<int32_t> expected = {0, 0, 1, 0, 0, 0, 1, 0};
    EXPECT_EQ(f.valid, expected);
    const std::vector<ProjectedSplat> proj = cpuProjectFloat(s, cam, 0);
    for (size_t i = 0; i < proj.size(); ++i) EXPECT_EQ(proj[i].valid, expected[i]) << i;
    expectCloseImages(f.rgb, cpuRenderFloat(s, cam, 0), "clip planes", false);

    // A faint splat touches no tile and adds nothing.
    Splats faintOnly;
    addSplat(faintOnly, 0.0f, 0.0f, 2.0f, std::log(0.2f), faint, 1, 1, 1);
    const GpuFrame g = renderOnGpu(faintOnly, cam, 0, kBlack);
    EXPECT_EQ(g.pairs, 0u);
    for (float v : g.rgb) ASSERT_EQ(v, 0.0f);
    // Just above 1/255 it is drawn near its centre only.
    Splats barely;
    // log(1.5 / 253.5) is the logit of 1.5/255, so this opacity lies just above the cut-off.
    addSplat(barely, 0.0f, 0.0f, 2.0f, std::log(0.2f), std::log(1.5f / 253.5f), 1, 1, 1);
    const GpuFrame h = renderOnGpu(barely, cam, 0, kBlack);
    EXPECT_EQ(h.valid[0], 1);
    EXPECT_GT(h.pairs, 0u);
    const std::vector<float> cpu = cpuRenderFloat(barely, cam, 0);
    expectCloseImages(h.rgb, cpu, "barely visible", false);
    // Row 10 x 33 columns + column 16, the pixel whose centre lies on the axis; a white splat
    // gives it red equal to its opacity, 1.5/255.
    const size_t centre = 10 * 33 + 16;
    EXPECT_NEAR(h.rgb[3 * centre], 1.5f / 255.0f, 1e-5f);
    EXPECT_EQ(h.rgb[0], 0.0f);
}

TEST(RendererTest, NoSplatsGivesTheBackground) {
    VulkanContext& ctx = gpuContext();
    Transfer transfer(ctx);
    CommandRecorder rec(ctx, gpuRegistry());
    ParameterStore store;
    // The store has room for 4 splats, but every call below passes a count of 0.
    store.allocate(ctx, 4, false);
    Renderer renderer(ctx, gpuRegistry(), false);
    Camera cam = edgeCamera();
    // 33 x 21 pixels need (33 + 15) / 16 = 3 by (21 + 15) / 16 = 2 tiles.
    renderer.reserve(4, 33 * 21, 3, 2);
    EXPECT_EQ(renderer.project(rec, store, 0, cam, 3), 0u);
    EXPECT_FALSE(rec.recording());  // nothing recorded
    const float bg[3] = {2.0f, -1.0f, 0.5f};
    renderer.rasterize(rec, store, 0, cam, 0, bg);
    renderer.toRgba8(rec, cam);
    rec.submitAndWait();
    const std::vector<float> rgb = renderer.readImage(transfer, cam);
    for (size_t i = 0; i < rgb.size(); ++i) ASSERT_EQ(rgb[i], bg[i % 3]);
    const size_t pixels = 33 * 21;
    for (float a : readBuffer<float>(transfer, renderer.buffer("alpha"), pixels)) ASSERT_EQ(a, 0.0f);
    for (float t : readBuffer<float>(transfer, renderer.buffer("transmittance"), pixels)) ASSERT_EQ(t, 1.0f);
    for (int32_t s : readBuffer<int32_t>(transfer, renderer.buffer("stop_index"), pixels)) ASSERT_EQ(s, 0);
    // Out-of-range colours saturate; alpha is opaque; red sits in the lowest byte.
    const uint32_t* rgba = renderer.rgbaPixels();
    ASSERT_NE(rgba, nullptr);
    // Red 2 saturates to 0xFF in the lowest byte, green -1 to 0x00, blue 0.5 x 255 + 0.5 rounds to
    // 0x80, and alpha is 0xFF.
    for (size_t i = 0; i < pixels; ++i) ASSERT_EQ(rgba[i], 0xFF8000FFu) << i;
}

TEST(RendererTest, BlackBackgroundIsSkippedButATinyOneIsAdded) {
    const Camera cam = edgeCamera();
    Splats s;
    addSplat(s, 0.0f, 0.0f, 2.0f, std::log(0.05f), 1.0f, 0.2f, 0.4f, 0.6f);
    const float tiny[3] = {0.0f, 0.0f, 1e-6f};
    const GpuFrame black = renderOnGpu(s, cam, 0, kBlack);
    const GpuFrame blue = renderOnGpu(s, cam, 0, tiny);
    // Corner pixel: nothing covers it.
    EXPECT_EQ(black.rgb[2], 0.0f);
    // Even a background of 1e-6 reaches the uncovered corner exactly, so only an all-zero
    // background is left out.
    EXPECT_EQ(blue.rgb[2], 1e-6f);
}

// Added as blue at depth 3, red at 1, green at 2; the pixel can only show red then green if the
// renderer sorts by depth, not by index.
TEST(RendererTest, SaturatedPixelStopsAfterTheSplatThatSaturatedIt) {
    const Camera cam = edgeCamera();
    Splats s;
    // Three opaque splats straight ahead, front to back red, green, blue; given in another index order.
    addSplat(s, 0.0f, 0.0f, 3.0f, std::log(0.3f), 12.0f, 0, 0, 1);
    addSplat(s, 0.0f, 0.0f, 1.0f, std::log(0.3f), 12.0f, 1, 0, 0);
    addSplat(s, 0.0f, 0.0f, 2.0f, std::log(0.3f), 12.0f, 0, 1, 0);
    const GpuFrame f = renderOnGpu(s, cam, 0, kBlack);
    const size_t centre = 10 * 33 + 16;  // pixel (16, 10), centre (16.5, 10.5) on the splats' axis
    // Alpha is capped at 0.999: 0.999 of red, 0.999 x 0.001 of green; then T = 1e-6 < 1e-4 stops the pixel.
    EXPECT_NEAR(f.rgb[3 * centre], 0.999f, 1e-5f);
    EXPECT_NEAR(f.rgb[3 * centre + 1], 0.999f * 0.001f, 1e-6f);
    EXPECT_NEAR(f.rgb[3 * centre + 2], 0.0f, 1e-6f);
    EXPECT_NEAR(f.transmittance[centre], 1e-6f, 1e-8f);
    EXPECT_NEAR(f.alpha[centre], 1.0f - 1e-6f, 1e-5f);
    // The pixel stopped one past its second pair: its tile (1, 0) lists the three splats front to back.
    const int32_t tileFirst = f.tileOffsets[1];
    EXPECT_EQ(f.tileOffsets[2] - tileFirst, 3);
    EXPECT_EQ(f.stopIndex[centre], tileFirst + 2);
    expectCloseImages(f.rgb, cpuRenderFloat(s, cam, 0), "saturation");
}

// The expected numbers fit max(1024, 1.125 x request): 10 gives 1024, 1100 gives 1237 and 1000
// gives 1125; requests within capacity change nothing. Tile capacity is tiles + 1, so 1 x 1 gives
// 2 and 3 x 2 gives 7.
TEST(RendererTest, ReserveGrowsWithHeadroomAndNeverShrinks) {
    VulkanContext& ctx = gpuContext();
    Renderer renderer(ctx, gpuRegistry(), false);
    EXPECT_EQ(renderer.gaussianCapacity(), 0u);
    EXPECT_TRUE(renderer.hasBuffer("total"));
    EXPECT_FALSE(renderer.hasBuffer("uv"));
    renderer.reserve(10, 100, 1, 1);
    EXPECT_EQ(renderer.gaussianCapacity(), 1024u);
    renderer.reserve(1000, 100, 1, 1);
    EXPECT_EQ(renderer.gaussianCapacity(), 1024u);
    renderer.reserve(1100, 100, 1, 1);
    EXPECT_EQ(renderer.gaussianCapacity(), 1237u);
    renderer.reserve(5, 10, 1, 1);
    EXPECT_EQ(renderer.gaussianCapacity(), 1237u);
    EXPECT_EQ(renderer.pixelCapacity(), 100u);
    EXPECT_EQ(renderer.tileCapacity(), 2u);
    // A renderer built with training off has no gradient buffers.
    EXPECT_FALSE(renderer.hasBuffer("d_uv"));  // render-only
    EXPECT_FALSE(renderer.hasBuffer("grad_rgb"));
    EXPECT_GE(renderer.buffer("gt_staging").size(), 3u * 100 + 16);

    Renderer trainer(ctx, gpuRegistry(), true);
    trainer.reserve(1000, 37 * 29, 3, 2);
    EXPECT_EQ(trainer.gaussianCapacity(), 1125u);
    EXPECT_EQ(trainer.pixelCapacity(), 37u * 29);
    EXPECT_EQ(trainer.tileCapacity(), 7u);
    for (const char* name : {"d_uv", "d_conic", "d_opacity", "d_color", "d_scales", "grad_rgb", "grad_alpha",
                             "d_ssim", "ssim_stack_c"})
        EXPECT_TRUE(trainer.hasBuffer(name)) << name;
    EXPECT_GE(trainer.buffer("d_uv").size(), 1125u * 8);
    // Training adds a partials buffer, and the expected size is derived from the pixel count.
    EXPECT_GE(trainer.buffer("partials").size(), 12u * (((37u * 29 + 85) * 3) >> 8));
    EXPECT_THROW(trainer.buffer("no_such_buffer"), std::logic_error);

    trainer.reserveTilePairs(1000);
    // Pair capacity grows to request + request / 4 + 4096: 1000 + 250 + 4096 = 5346; a smaller
    // request keeps it.
    EXPECT_EQ(trainer.pairCapacity(), 1000u + 250 + 4096);
    trainer.reserveTilePairs(10);
    EXPECT_EQ(trainer.pairCapacity(), 5346u);
    // A pair count that 32-bit sort indices cannot address is refused before anything is allocated.
    EXPECT_THROW(trainer.reserveTilePairs(uint64_t{1} << 32), std::runtime_error);
    EXPECT_EQ(trainer.pairCapacity(), 5346u);
}

// reserve(10, 256, 1, 1) gives 1024 splats, 256 pixels and one tile; each call below breaks
// exactly one of these limits.
TEST(RendererTest, ProjectRefusesWorkBeyondItsReservation) {
    VulkanContext& ctx = gpuContext();
    CommandRecorder rec(ctx, gpuRegistry());
    ParameterStore store;
    store.allocate(ctx, 2000, false);
    Renderer renderer(ctx, gpuRegistry(), false);
    renderer.reserve(10, 16 * 16, 1, 1);
    Camera cam = edgeCamera();
    cam.width = 16;
    cam.height = 16;
    try {
        // 1025 is one past the 1024 granted by the floor.
        renderer.project(rec, store, 1025, cam, 0);
        FAIL() << "expected a refusal";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Renderer::project beyond reserved gaussians");
    }
    // 17 x 16 = 272 pixels, more than the 256 reserved.
    cam.width = 17;
    try {
        renderer.project(rec, store, 5, cam, 0);
        FAIL() << "expected a refusal";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Renderer: image too large");
    }
    // Same pixel count, more tiles than reserved.
    cam.width = 256;
    cam.height = 1;
    // 256 x 1 is still 256 pixels, but it needs 16 tile columns where one tile was reserved.
    EXPECT_THROW(renderer.project(rec, store, 5, cam, 0), std::logic_error);
    // The refusals happen before any command is recorded.
    EXPECT_FALSE(rec.recording());
}

TEST(RendererTest, RgbaPixelsOfARender) {
    VulkanContext& ctx = gpuContext();
    Transfer transfer(ctx);
    CommandRecorder rec(ctx, gpuRegistry());
    const TestScene scene = makeTestScene(80, 37, 29, 3);
    ParameterStore store;
    store.allocate(ctx, 80, false);
    store.upload(transfer, scene.splats, nullptr);
    Renderer renderer(ctx, gpuRegistry(), false);
    renderer.reserve(80, 37 * 29, 3, 2);
    const uint32_t pairs = renderer.project(rec, store, 80, scene.camera, 3);
    const float bg[3] = {0.1f, 0.2f, 0.3f};
    renderer.rasterize(rec, store, 80, scene.camera, pairs, bg);
    renderer.toRgba8(rec, scene.camera);
    rec.submitAndWait();
    const std::vector<float> rgb = renderer.readImage(transfer, scene.camera);
    const uint32_t* rgba = renderer.rgbaPixels();
    // Each channel is clamped to [0, 1], scaled by 255 and rounded by + 0.5, with red in the
    // lowest byte; alpha is always 0xFF.
    for (size_t p = 0; p < 37 * 29; ++p) {
        for (int c = 0; c < 3; ++c) {
            const uint32_t expect =
                static_cast<uint32_t>(std::clamp(rgb[3 * p + c], 0.0f, 1.0f) * 255.0f + 0.5f);
            ASSERT_EQ((rgba[p] >> (8 * c)) & 0xFF, expect) << p;
        }
        ASSERT_EQ(rgba[p] >> 24, 0xFFu);
    }
}

TEST(RendererTest, SeventeenPixelsHaveTwoByTwoTiles) {
    // A splat centred on the corner shared by the four tiles of a 17 x 17 picture, and one in the
    // one-pixel-wide right column of tiles.
    Camera cam = edgeCamera();
    cam.width = 17;
    cam.height = 17;
    // With 17 pixels there are 2 x 2 tiles split at pixel 16, and a principal point at (16, 16)
    // puts the first splat on their shared corner.
    cam.cx = 16.0f;
    cam.cy = 16.0f;
    Splats s;
    addSplat(s, 0.0f, 0.0f, 2.0f, std::log(0.2f), 1.0f, 0.9f, 0.3f, 0.1f);
    // It projects to u = 0.03 / 2 x 30 + 16 = 16.45, inside the one-pixel column, and v = -0.3 / 2
    // x 30 + 16 = 11.5.
    addSplat(s, 0.03f, -0.3f, 2.0f, std::log(0.05f), 0.5f, 0.1f, 0.8f, 0.4f);
    const GpuFrame f = renderOnGpu(s, cam, 0, kBlack);
    EXPECT_EQ(f.valid, (std::vector<int32_t>{1, 1}));
    // The corner splat alone touches 4 tiles and the second at least 1.
    EXPECT_GE(f.pairs, 5u);
    expectCloseImages(f.rgb, cpuRenderFloat(s, cam, 0), "17x17");
}

}  // namespace
}  // namespace tesk::gs
