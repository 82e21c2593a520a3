#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <map>

#include "core/SplatFile.h"
#include "tests/core/SplatsFixture.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using namespace tesk;
using namespace tesk::gs;
using tesk::test::TempDir;

// Checks the .splat format written by writeSplat: 32-byte records, largest sigmoid(opacity) times
// exp(sum of scales) first. Each record holds float positions and exp(scale), then colour, alpha
// and rotation bytes.
TEST(SplatFile, RecordBytes) {
    TempDir dir;
    Splats s;
    s.resize(2);
    // Splat 0: small and transparent-ish; splat 1: neutral colour, opacity 0, identity rotation, larger.
    s.means = {1, 2, 3, 4, 5, 6};
    s.scales = {-3, -3, -3, 0.5f, 0.25f, -0.5f};
    s.quats = {0, 0, 0, 0, 1, 0, 0, 0};
    s.opacity = {-2, 0};
    s.shDc = {10, -10, 0.5f, 0, 0, 0};
    const std::string path = (dir / "scene.splat").string();
    writeSplat(path, s);
    const std::string bytes = test::readTextFile(path);
    ASSERT_EQ(bytes.size(), 64u);
    const auto* first = reinterpret_cast<const uint8_t*>(bytes.data());
    float f[6];
    std::memcpy(f, first, 24);
    // Splat 1 sorts first: sigmoid(0) * exp(0.25) is about 0.64, while splat 0 has sigmoid(-2) *
    // exp(-9).
    EXPECT_EQ(f[0], 4);  // the larger splat comes first
    EXPECT_EQ(f[2], 6);
    EXPECT_FLOAT_EQ(f[3], std::exp(0.5f));
    EXPECT_FLOAT_EQ(f[5], std::exp(-0.5f));
    // Colour bytes are (shDc * 0.2820948 + 0.5) * 255 truncated, and alpha is sigmoid(opacity) *
    // 255, so 0 and opacity 0 both give 127.
    EXPECT_EQ(first[24], 127);
    EXPECT_EQ(first[27], 127);
    // Rotation components map 1 to 255 and 0 to 128.
    EXPECT_EQ(first[28], 255);
    EXPECT_EQ(first[29], 128);
    EXPECT_EQ(first[31], 128);
    const uint8_t* second = first + 32;
    EXPECT_EQ(second[24], 255);  // clamped
    EXPECT_EQ(second[25], 0);
    EXPECT_EQ(second[26], static_cast<uint8_t>((0.5f * 0.2820948f + 0.5f) * 255.0f));
    EXPECT_EQ(second[27], static_cast<uint8_t>(1.0f / (std::exp(2.0f) + 1.0f) * 255.0f));
    for (int j = 0; j < 4; ++j) EXPECT_EQ(second[28 + j], 128);  // zero quaternion
}

TEST(SplatFile, RoundTripInImportanceOrder) {
    TempDir dir;
    for (uint64_t n : {uint64_t{1}, uint64_t{70000}}) {
        SCOPED_TRACE(n);
        Splats s = test::randomSplats(n);
        const std::string path = (dir / "scene.splat").string();
        writeSplat(path, s);
        EXPECT_FALSE(fs::exists(path + ".partial"));
        // No side file remains, and the file is exactly 32 bytes per splat with no header.
        ASSERT_EQ(fs::file_size(path), 32 * n);
        const Splats back = readSplat(path);
        ASSERT_EQ(back.count, n);
        // Records come largest opacity x volume first, judged by the original values.
        std::map<std::array<float, 3>, float> keyAt;
        for (uint64_t i = 0; i < n; ++i) {
            keyAt[{s.means[3 * i], s.means[3 * i + 1], s.means[3 * i + 2]}] =
                1.0f / (std::exp(-s.opacity[i]) + 1.0f) *
                std::exp(s.scales[3 * i] + s.scales[3 * i + 1] + s.scales[3 * i + 2]);
        }
        ASSERT_EQ(keyAt.size(), n);
        float previous = INFINITY;
        for (uint64_t i = 0; i < n; ++i) {
            const auto found = keyAt.find({back.means[3 * i], back.means[3 * i + 1], back.means[3 * i + 2]});
            ASSERT_NE(found, keyAt.end()) << i;
            // The small relative slack lets nearly equal keys appear in either order.
            ASSERT_LE(found->second, previous * (1 + 1e-6f)) << i;
            previous = found->second;
        }
        if (n == 1) {
            EXPECT_NEAR(back.scales[0], s.scales[0], 1e-5);
            // Colour and alpha are stored as bytes, so they return within one 255th step,
            // converted into shDc and sigmoid units.
            EXPECT_NEAR(back.shDc[0], s.shDc[0], 1.0 / 255 / 0.2820948 + 1e-4);
            EXPECT_NEAR(1 / (1 + std::exp(-back.opacity[0])), 1 / (1 + std::exp(-s.opacity[0])),
                        1.0 / 255 + 1e-4);
        }
    }
    tesk::test::writeTextFile(dir / "odd.splat", std::string(33, 'x'));
    // 33 bytes is not a whole number of records.
    EXPECT_THROW(readSplat((dir / "odd.splat").string()), std::runtime_error);
    Splats nan = test::randomSplats(100);
    nan.opacity[5] = NAN;
    nan.scales[30] = NAN;
    writeSplat((dir / "nan.splat").string(), nan);  // must not break the sort
    // NaN values still produce 100 full records.
    EXPECT_EQ(fs::file_size(dir / "nan.splat"), 3200u);
}
