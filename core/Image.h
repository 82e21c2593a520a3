#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Image utilities: decoding, orientation, resampling, undistortion, luminance, JPEG/PNG writing.
// All functions are pure and thread-safe; none throws for bad data.
namespace tesk::gs {

// 8-bit RGB picture, rows top to bottom, no padding.
struct RgbImage {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> pixels;  // width * height * 3

    bool empty() const { return width <= 0 || height <= 0; }
};

// Decodes JPEG, PNG, BMP or TGA into RGB; with `applyExifOrientation` the picture is turned upright.
// No value when the file is missing, empty or cannot be decoded.
std::optional<RgbImage> loadImage(const std::string& path, bool applyExifOrientation);

// The stored pixel size of a JPEG, PNG, BMP or TGA file (EXIF orientation not applied), read from its
// header without decoding; false when the file is missing or not such a picture.
bool readImageSize(const std::string& path, int32_t& width, int32_t& height);

// Whole file, or empty when it cannot be read.
std::vector<uint8_t> readFileBytes(const std::string& path);

// EXIF orientation 1 ... 8 of JPEG bytes; 1 when there is none.
int32_t exifOrientation(const std::vector<uint8_t>& bytes);

// The picture turned as the EXIF orientation prescribes; a copy for values outside 2 ... 8.
RgbImage applyOrientation(const RgbImage& image, int32_t orientation);

// Resampled to width x height (area average when shrinking, bilinear when enlarging).
RgbImage resizeImage(const RgbImage& image, int32_t width, int32_t height);

// The largest size of the aspect ratio of width x height that holds at most `pixels` pixels (each side at
// least 1); width x height itself when it already does.
void fitWithinPixels(uint64_t width, uint64_t height, uint64_t pixels, uint64_t& fitWidth,
                     uint64_t& fitHeight);

// Per destination index, the (source index, weight) pairs of one axis; empty for destinationSize 0.
std::vector<std::vector<std::pair<int32_t, float>>> resampleWeights(int32_t sourceSize,
                                                                    int32_t destinationSize);

// One luminance value (0 ... 255) per pixel, after shrinking to at most maxWidth columns.
std::vector<float> luminanceImage(const RgbImage& image, int32_t maxWidth, int32_t& width, int32_t& height);

// Removes COLMAP's radial (k1, k2) and tangential (p1, p2) distortion; same size, black where nothing maps.
RgbImage undistortImage(const RgbImage& image, float fx, float fy, float cx, float cy, float k1, float k2,
                        float p1, float p2);

// Quality is clamped to 1 ... 100. False when the file cannot be written.
bool writeJpeg(const std::string& path, const RgbImage& image, int32_t quality);
bool writePng(const std::string& path, const RgbImage& image);

}  // namespace tesk::gs
