/*
 * Exercises the image module: loading with and without EXIF orientation, PNG and JPEG writing, the
 * eight orientation transforms, EXIF orientation parsing from raw bytes, pixel-budget fitting,
 * resampling, luminance and undistortion. The local helpers build solid images, address single
 * pixels, synthesize an APP1 EXIF segment and splice it in right after a JPEG's first two bytes,
 * and write raw bytes. With these, each orientation test needs only one encoded plain JPEG plus a
 * generated segment. Pixels are packed RGB, three bytes per pixel in row order, and the at helper
 * and every expected table assume that layout.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "core/Image.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using namespace tesk::gs;
using tesk::test::TempDir;

namespace {

// Every pixel gets (r, g, b); the size_t cast keeps w * h * 3 from overflowing int before the
// resize.
RgbImage filled(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
    RgbImage image;
    image.width = w;
    image.height = h;
    image.pixels.resize(static_cast<size_t>(w) * h * 3);
    for (size_t i = 0; i < image.pixels.size(); i += 3) {
        image.pixels[i] = r;
        image.pixels[i + 1] = g;
        image.pixels[i + 2] = b;
    }
    return image;
}

// Returns a pointer to the red byte of pixel (x, y), with green and blue at +1 and +2; there is no
// bounds check, so callers pass in-range coordinates.
const uint8_t* at(const RgbImage& image, int x, int y) {
    return image.pixels.data() + (static_cast<size_t>(y) * image.width + x) * 3;
}

// An APP1 EXIF segment whose IFD0 has `entries` entries, the orientation tag at `tagAt`.
std::vector<uint8_t> exifSegment(int orientation, bool bigEndian, int entries = 1, int tagAt = 0) {
    // TIFF body layout: byte-order mark, the value 42, offset 8 to IFD0 (directly after this
    // 8-byte header), the entry count, 12-byte entries, then a zero next-IFD offset.
    std::vector<uint8_t> tiff;
    const auto u16 = [&](uint16_t v) {
        if (bigEndian)
            tiff.insert(tiff.end(), {uint8_t(v >> 8), uint8_t(v)});
        else
            tiff.insert(tiff.end(), {uint8_t(v), uint8_t(v >> 8)});
    };
    const auto u32 = [&](uint32_t v) {
        if (bigEndian)
            tiff.insert(tiff.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
        else
            tiff.insert(tiff.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
    };
    // 'II' marks little-endian and 'MM' big-endian; the u16 and u32 lambdas follow the same flag,
    // so header and entries agree.
    tiff.push_back(bigEndian ? 'M' : 'I');
    tiff.push_back(bigEndian ? 'M' : 'I');
    u16(42);
    u32(8);
    u16(static_cast<uint16_t>(entries));
    for (int k = 0; k < entries; ++k) {
        // Entries other than tagAt use tag 0x010F with value 0, so the parser has to step past
        // them to reach the 0x0112 orientation entry.
        u16(k == tagAt ? 0x0112 : 0x010F);
        // Type 3 with count 1 keeps the value in the first two bytes of the four-byte value field,
        // and the u16(0) below pads the rest.
        u16(3);
        u32(1);
        u16(k == tagAt ? static_cast<uint16_t>(orientation) : 0);
        u16(0);
    }
    u32(0);
    std::vector<uint8_t> segment = {0xFF, 0xE1};
    // The length counts its own two bytes, the six-byte Exif header and the TIFF body, but not the
    // FF E1 marker: one entry gives a body of 8 + 2 + 12 + 4 = 26 bytes and a length of 34, and
    // 600 entries give 7214 and 7222.
    const size_t length = 2 + 6 + tiff.size();
    segment.push_back(static_cast<uint8_t>(length >> 8));
    segment.push_back(static_cast<uint8_t>(length));
    segment.insert(segment.end(), {'E', 'x', 'i', 'f', 0, 0});
    segment.insert(segment.end(), tiff.begin(), tiff.end());
    return segment;
}

// Each call overwrites the same plain.jpg in dir, so the bytes are read back at once and the file
// itself is not kept.
std::vector<uint8_t> jpegBytes(const TempDir& dir, const RgbImage& image) {
    const fs::path file = dir / "plain.jpg";
    EXPECT_TRUE(writeJpeg(file.string(), image, 100));
    return readFileBytes(file.string());
}

std::vector<uint8_t> withSegment(std::vector<uint8_t> jpeg, const std::vector<uint8_t>& segment) {
    // Offset 2 puts the segment directly after the JPEG start marker, ahead of every segment the
    // encoder wrote.
    jpeg.insert(jpeg.begin() + 2, segment.begin(), segment.end());
    return jpeg;
}

void writeBytes(const fs::path& file, const std::vector<uint8_t>& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

// Four failing inputs: a missing file, an empty file, a format that is not accepted (GIF), and
// text under a .png name; each must give an empty optional whichever way orientation is set.
TEST(Image, LoadFailuresGiveNoValue) {
    TempDir dir;
    EXPECT_FALSE(loadImage((dir / "missing.jpg").string(), true));
    tesk::test::writeTextFile(dir / "empty.jpg", "");
    EXPECT_FALSE(loadImage((dir / "empty.jpg").string(), true));
    // Reading an empty file gives an empty vector, which later tests also rely on for
    // exifOrientation({}).
    EXPECT_TRUE(readFileBytes((dir / "empty.jpg").string()).empty());
    // A 1x1 GIF.
    writeBytes(dir / "a.gif",
               {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 1, 0, 1, 0, 0x80, 0, 0, 0,    0, 0, 0xff, 0xff,
                0xff, 0x2c, 0,    0,    0,    0,    1, 0, 1, 0, 0,    2, 2, 0x44, 1, 0, 0x3b});
    EXPECT_FALSE(loadImage((dir / "a.gif").string(), false));
    tesk::test::writeTextFile(dir / "text.png", "not a picture at all");
    EXPECT_FALSE(loadImage((dir / "text.png").string(), false));
}

TEST(Image, PngRoundTripIsExact) {
    TempDir dir;
    RgbImage image = filled(5, 3, 0, 0, 0);
    // i * 17 wrapped to a byte gives a varied pattern, so the lossless PNG round trip must
    // reproduce every byte exactly.
    for (size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<uint8_t>(i * 17);
    ASSERT_TRUE(writePng((dir / "a.png").string(), image));
    const auto back = loadImage((dir / "a.png").string(), true);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, 5);
    EXPECT_EQ(back->height, 3);
    EXPECT_EQ(back->pixels, image.pixels);
    // writePng reports failure by returning false, both for a directory that does not exist and
    // for a zero-sized image.
    EXPECT_FALSE(writePng((dir / "no" / "such" / "a.png").string(), image));
    EXPECT_FALSE(writePng((dir / "empty.png").string(), RgbImage{}));
}

TEST(Image, JpegQualityIsClamped) {
    TempDir dir;
    RgbImage image = filled(16, 16, 10, 200, 30);
    // The pseudo-random pattern replaces the solid fill so that the quality setting actually
    // changes the encoded bytes.
    for (size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<uint8_t>((i * 37) % 251);
    const auto encode = [&](int quality) {
        const std::string file = (dir / ("q" + std::to_string(quality) + ".jpg")).string();
        EXPECT_TRUE(writeJpeg(file, image, quality));
        return readFileBytes(file);
    };
    // Qualities below 1 and above 100 encode byte for byte like the nearest bound, so out-of-range
    // values are clamped, not refused; distinct file names keep each encoding apart.
    EXPECT_EQ(encode(0), encode(1));
    EXPECT_EQ(encode(150), encode(100));
    EXPECT_NE(encode(1), encode(100));
    EXPECT_FALSE(writeJpeg((dir / "missing" / "a.jpg").string(), image, 90));
    const auto back = loadImage((dir / "q100.jpg").string(), false);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, 16);
}

TEST(Image, ApplyOrientationFollowsTheExifTable) {
    // Stored 3 x 2 picture, red channel 10 * row + column:
    //    0  1  2
    //   10 11 12
    RgbImage image = filled(3, 2, 0, 0, 0);
    // Only the red channel carries the 10 * row + column index; green and blue stay 0, so
    // comparing whole pixel vectors checks red positions alone.
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) image.pixels[(y * 3 + x) * 3] = static_cast<uint8_t>(10 * y + x);
    const std::vector<uint8_t> stored = {0, 1, 2, 10, 11, 12};
    // The upright picture of each orientation, row by row.
    const struct {
        int orientation;
        int width, height;
        std::vector<uint8_t> red;
    } cases[] = {
        {0, 3, 2, stored},                 // out of range: unchanged
        {1, 3, 2, stored},                 // already upright
        {2, 3, 2, {2, 1, 0, 12, 11, 10}},  // mirrored left to right
        {3, 3, 2, {12, 11, 10, 2, 1, 0}},  // turned 180 degrees
        {4, 3, 2, {10, 11, 12, 0, 1, 2}},  // mirrored top to bottom
        {5, 2, 3, {0, 10, 1, 11, 2, 12}},  // transposed
        {6, 2, 3, {10, 0, 11, 1, 12, 2}},  // turned 90 degrees clockwise
        {7, 2, 3, {12, 2, 11, 1, 10, 0}},  // transposed across the other diagonal
        {8, 2, 3, {2, 12, 1, 11, 0, 10}},  // turned 90 degrees counter-clockwise
        {9, 3, 2, stored},                 // out of range: unchanged
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.orientation);
        // Orientations 5 to 8 swap the sides (3 x 2 becomes 2 x 3). For 6, the upright top row is
        // the stored left column read bottom to top: 10, then 0.
        const RgbImage out = applyOrientation(image, c.orientation);
        ASSERT_EQ(out.width, c.width);
        ASSERT_EQ(out.height, c.height);
        RgbImage expected = filled(c.width, c.height, 0, 0, 0);
        for (size_t i = 0; i < c.red.size(); ++i) expected.pixels[i * 3] = c.red[i];
        EXPECT_EQ(out.pixels, expected.pixels);
    }
}

// A tiny JPEG with each EXIF orientation comes back upright: the stored top-left quadrant is red, and
// each orientation moves it where the table says.
TEST(Image, LoadAppliesEveryExifOrientation) {
    TempDir dir;
    const int W = 32, H = 16;
    // Blue picture whose 16 x 8 top-left quadrant is red, centred at (8, 4); the red > 200 and
    // blue < 60 thresholds below allow for JPEG loss.
    RgbImage image = filled(W, H, 0, 0, 255);
    for (int y = 0; y < H / 2; ++y)
        for (int x = 0; x < W / 2; ++x) {
            uint8_t* p = image.pixels.data() + (static_cast<size_t>(y) * W + x) * 3;
            p[0] = 255;
            p[1] = 0;
            p[2] = 0;
        }
    const auto plain = jpegBytes(dir, image);
    // Where the centre (8, 4) of the red quadrant lands in the upright picture.
    const struct {
        int orientation;
        int x, y;
    } cases[] = {{1, 8, 4}, {2, 23, 4}, {3, 23, 11}, {4, 8, 11},
                 {5, 4, 8}, {6, 11, 8}, {7, 11, 23}, {8, 4, 23}};
    for (const auto& c : cases) {
        const int o = c.orientation;
        SCOPED_TRACE(o);
        const fs::path file = dir / ("o" + std::to_string(o) + ".jpg");
        // Even orientations get big-endian segments and odd ones little-endian, so both byte
        // orders are parsed.
        writeBytes(file, withSegment(plain, exifSegment(o, o % 2 == 0)));
        EXPECT_EQ(exifOrientation(readFileBytes(file.string())), o);
        const auto upright = loadImage(file.string(), true);
        const auto stored = loadImage(file.string(), false);
        ASSERT_TRUE(upright && stored);
        EXPECT_EQ(stored->width, W);
        // Only orientations 5 to 8 swap the sides, so the upright width becomes H there.
        EXPECT_EQ(upright->width, o >= 5 ? H : W);
        EXPECT_GT(at(*upright, c.x, c.y)[0], 200);
        EXPECT_LT(at(*upright, c.x, c.y)[2], 60);
    }
}

TEST(Image, ExifOrientationEdgeCases) {
    TempDir dir;
    const auto plain = jpegBytes(dir, filled(8, 8, 1, 2, 3));
    // Orientation falls back to 1 with no EXIF segment and with the out-of-range values 0 and 9.
    EXPECT_EQ(exifOrientation(plain), 1);
    EXPECT_EQ(exifOrientation(withSegment(plain, exifSegment(0, false))), 1);
    EXPECT_EQ(exifOrientation(withSegment(plain, exifSegment(9, true))), 1);
    EXPECT_EQ(exifOrientation(withSegment(plain, exifSegment(6, true))), 6);
    EXPECT_EQ(exifOrientation(withSegment(plain, exifSegment(6, false))), 6);
    // Among 600 entries the tag is found at entry 500 but not at entry 550, which yields 1, so the
    // IFD0 scan stops somewhere between those two indices.
    EXPECT_EQ(exifOrientation(withSegment(plain, exifSegment(6, false, 600, 500))), 6);
    EXPECT_EQ(exifOrientation(withSegment(plain, exifSegment(6, false, 600, 550))), 1);
    ASSERT_TRUE(writePng((dir / "a.png").string(), filled(2, 2, 0, 0, 0)));
    EXPECT_EQ(exifOrientation(readFileBytes((dir / "a.png").string())), 1);
    EXPECT_EQ(exifOrientation({}), 1);
    // Every cut of a JPEG with EXIF data stays in bounds and answers 1 ... 8.
    const auto full = withSegment(plain, exifSegment(8, true, 3, 2));
    for (size_t n = 0; n <= full.size(); ++n) {
        const int o =
            exifOrientation(std::vector<uint8_t>(full.begin(), full.begin() + static_cast<long>(n)));
        EXPECT_TRUE(o == 1 || o == 8) << n;
    }
}

TEST(Image, DecodesRealPhoneJpegUpright) {
    const fs::path data = tesk::test::sharedDataDir();
    // Tests that need the shared photo set skip rather than fail when it is absent.
    if (data.empty()) GTEST_SKIP() << "shared data not present";
    const fs::path photo = data / "monstree" / "IMG_1025.JPG";
    const auto bytes = readFileBytes(photo.string());
    EXPECT_EQ(exifOrientation(bytes), 6);
    const auto upright = loadImage(photo.string(), true);
    ASSERT_TRUE(upright);
    EXPECT_EQ(upright->width, 1200);
    EXPECT_EQ(upright->height, 1600);
    const auto stored = loadImage(photo.string(), false);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->width, 1600);
    EXPECT_EQ(stored->height, 1200);
    // Turning the stored picture 90 degrees clockwise gives the upright one.
    EXPECT_EQ(applyOrientation(*stored, 6).pixels, upright->pixels);
}

// Most of these phone photos are stored sideways (orientation 6), a few upright (orientation 1); decoded
// with their orientation they all come out as the camera held them.
TEST(ImageLong, DecodesAllRealPhotosUpright) {
    const fs::path data = tesk::test::sharedDataDir();
    if (data.empty()) GTEST_SKIP() << "shared data not present";
    int count = 0, sideways = 0;
    // Every entry in the directory is treated as a photo; the totals checked below (23 files, at
    // least 19 sideways) describe that data set.
    for (const auto& entry : fs::directory_iterator(data / "monstree")) {
        const int orientation = exifOrientation(readFileBytes(entry.path().string()));
        ASSERT_TRUE(orientation == 1 || orientation == 6) << entry.path();
        const auto upright = loadImage(entry.path().string(), true);
        ASSERT_TRUE(upright) << entry.path();
        EXPECT_EQ(upright->width, orientation == 6 ? 1200 : 1600) << entry.path();
        EXPECT_EQ(upright->height, orientation == 6 ? 1600 : 1200) << entry.path();
        sideways += orientation == 6;
        ++count;
    }
    EXPECT_EQ(count, 23);
    EXPECT_GE(sideways, 19);
}

TEST(Image, FitWithinPixelsKeepsTheAspectRatio) {
    struct Case {
        uint64_t width, height, pixels, fitWidth, fitHeight;
    };
    // Example: 1920 x 1440 is 2764800 pixels against a budget of 2236962; the scale sqrt(2236962 /
    // 2764800) ≈ 0.8995 gives 1727.0 x 1295.3, floored to 1727 x 1295 = 2236465, which is within
    // the budget.
    const Case cases[] = {
        {1920, 1440, 2236962, 1727, 1295},  // a 4:3 photo on a 128 MiB storage range
        {1440, 1920, 2236962, 1295, 1727},  // the same photo upright
        {1587, 1586, 2236962, 1496, 1495},  // almost square
        {1190, 1586, 2236962, 1190, 1586},  // already fits: unchanged
        {1000, 1, 10, 10, 1},               // a side never drops below 1
    };
    for (const Case& c : cases) {
        uint64_t w = 0, h = 0;
        fitWithinPixels(c.width, c.height, c.pixels, w, h);
        EXPECT_EQ(w, c.fitWidth) << c.width << "x" << c.height;
        EXPECT_EQ(h, c.fitHeight) << c.width << "x" << c.height;
        // The bound uses max(pixels, 1), so the product is always checked against a budget of at
        // least one pixel.
        EXPECT_LE(w * h, std::max<uint64_t>(c.pixels, 1));
    }
}

TEST(Image, Resize) {
    RgbImage image = filled(4, 4, 0, 0, 0);
    for (size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<uint8_t>(i * 5 % 256);
    // Resizing to the same size returns identical pixels.
    EXPECT_EQ(resizeImage(image, 4, 4).pixels, image.pixels);

    const RgbImage half = resizeImage(image, 2, 2);
    ASSERT_EQ(half.width, 2);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x)
            for (int c = 0; c < 3; ++c) {
                const int sum = at(image, 2 * x, 2 * y)[c] + at(image, 2 * x + 1, 2 * y)[c] +
                                at(image, 2 * x, 2 * y + 1)[c] + at(image, 2 * x + 1, 2 * y + 1)[c];
                // (sum * 2 + 4) / 8 is the four-pixel mean rounded half up: a sum of 10 gives 24 /
                // 8 = 3 for a mean of 2.5.
                EXPECT_EQ(at(half, x, y)[c], (sum * 2 + 4) / 8)
                    << x << "," << y << "," << c;  // mean, half up
            }

    RgbImage ramp = filled(2, 1, 0, 0, 0);
    ramp.pixels = {0, 0, 0, 255, 255, 255};
    const RgbImage wide = resizeImage(ramp, 4, 1);
    // Widening 0 to 255 over four samples puts the inner outputs a quarter and three quarters of
    // the way: 63.75 rounds to 64 and 191.25 to 191, while the ends keep the edge values.
    EXPECT_EQ(wide.pixels, (std::vector<uint8_t>{0, 0, 0, 64, 64, 64, 191, 191, 191, 255, 255, 255}));

    for (auto [from, to] : {std::pair{7, 3}, std::pair{10, 4}, std::pair{5, 5}, std::pair{3, 8}}) {
        // For each output index, resampleWeights returns (source index, weight) pairs; for
        // shrinking, equal and enlarging sizes alike, every index must be in range and each list
        // must sum to 1.
        const auto weights = resampleWeights(from, to);
        ASSERT_EQ(weights.size(), static_cast<size_t>(to));
        for (const auto& list : weights) {
            double sum = 0;
            for (const auto& [j, w] : list) {
                EXPECT_GE(j, 0);
                EXPECT_LT(j, from);
                sum += w;
            }
            EXPECT_NEAR(sum, 1.0, 1e-6);
        }
    }
    const auto third = resampleWeights(7, 3);  // s = 7/3: border pixels get fractional weights
    ASSERT_EQ(third[0].size(), 3u);
    // Output 0 of 7 → 3 spans source [0, 7/3): pixels 0 and 1 count fully and pixel 2 counts for
    // its first third, each divided by the span, so pixel 2's weight is (1/3) / (7/3) = 1/7.
    EXPECT_NEAR(third[0][2].second, (1.0 / 3.0) / (7.0 / 3.0), 1e-6);
    // Zero outputs give an empty list, not a failure.
    EXPECT_TRUE(resampleWeights(5, 0).empty());
}

TEST(Image, Luminance) {
    int w = 0, h = 0;
    const auto narrow = luminanceImage(filled(400, 3, 100, 50, 200), 512, w, h);
    EXPECT_EQ(w, 400);
    EXPECT_EQ(h, 3);
    ASSERT_EQ(narrow.size(), 1200u);
    // 82.05 = 0.299 * 100 + 0.587 * 50 + 0.114 * 200, on the 0..255 scale.
    EXPECT_NEAR(narrow[0], 82.05f, 1e-3);
    // A width of 1024 over the 512 limit halves both sides to 512 x 5, and the plane size is w * h
    // = 2560.
    const auto wide = luminanceImage(filled(1024, 10, 0, 0, 0), 512, w, h);
    EXPECT_EQ(w, 512);
    EXPECT_EQ(h, 5);
    EXPECT_EQ(wide.size(), 2560u);
}

TEST(Image, Undistort) {
    RgbImage image = filled(40, 30, 200, 150, 100);
    for (size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<uint8_t>(50 + i % 150);
    // Without distortion every pixel samples itself.
    EXPECT_EQ(undistortImage(image, 30, 30, 20, 15, 0, 0, 0, 0).pixels, image.pixels);
    // Positive k1 pushes the corners outside the source: black.
    const RgbImage barrel = undistortImage(image, 30, 30, 20, 15, 0.2f, 0, 0, 0);
    EXPECT_EQ(barrel.width, 40);
    for (auto [x, y] : {std::pair{0, 0}, std::pair{39, 0}, std::pair{0, 29}, std::pair{39, 29}})
        EXPECT_EQ(at(barrel, x, y)[0] + at(barrel, x, y)[1] + at(barrel, x, y)[2], 0);
    // The centre (20, 15) has zero offset, so it keeps its own colour under any radial term.
    EXPECT_NE(at(barrel, 20, 15)[0], 0);
    // A small negative k1 pulls every position inside: nothing black.
    const RgbImage pincushion = undistortImage(image, 30, 30, 20, 15, -0.01f, 0, 0, 0);
    for (size_t i = 0; i < pincushion.pixels.size(); i += 3)
        EXPECT_GT(pincushion.pixels[i] + pincushion.pixels[i + 1] + pincushion.pixels[i + 2], 0) << i / 3;
    // Tangential terms shift the picture: positions off one side stay black.
    const RgbImage shifted = undistortImage(image, 30, 30, 20, 15, 0, 0, 0, 0.3f);
    // Only the last coefficient is set; position (39, 15) on the right edge maps outside the
    // source and stays black.
    EXPECT_EQ(at(shifted, 39, 15)[0], 0);
}
