/*
 * Turns image files into 8-bit RGB pixels and back, with rotation, resampling, luminance and
 * undistortion steps in between. loadImage reads the whole file, decodes it with stb_image into
 * three channels and, when asked, reads the EXIF orientation from the same bytes and rotates or
 * flips the pixels to match. resizeImage resamples in two separable passes using per-axis weight
 * lists from resampleWeights; luminanceImage builds on it, and undistortImage maps each output
 * pixel back into the distorted input and samples it bilinearly. The writers encode through
 * stb_image_write and delete any file they could not finish. No function keeps state between
 * calls.
 */
#include "core/Image.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

// The one place the stb codecs are compiled. Only the formats the system reads are built in.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_JPEG
#define STBI_ONLY_PNG
#define STBI_ONLY_BMP
#define STBI_ONLY_TGA
#define STBI_NO_STDIO
#include <stb_image.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb_image_write.h>

namespace tesk::gs {

namespace {

// Reads two bytes as little- or big-endian: {0x12, 0x34} gives 0x3412 little and 0x1234 big. There
// is no bounds check, so callers must verify that at + 1 is inside the vector.
uint16_t readU16(const std::vector<uint8_t>& b, size_t at, bool little) {
    return little ? static_cast<uint16_t>(b[at] | (b[at + 1] << 8))
                  : static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

uint32_t readU32(const std::vector<uint8_t>& b, size_t at, bool little) {
    // Each byte is widened to uint32_t first so shifting by 24 cannot overflow an int.
    const uint32_t b0 = b[at], b1 = b[at + 1], b2 = b[at + 2], b3 = b[at + 3];
    return little ? (b0 | (b1 << 8) | (b2 << 16) | (b3 << 24)) : ((b0 << 24) | (b1 << 16) | (b2 << 8) | b3);
}

// Matches stb_image_write's output callback; write errors are not reported here but leave the
// stream failed, which the writer checks after encoding.
void appendToStream(void* context, void* data, int size) {
    static_cast<std::ofstream*>(context)->write(static_cast<const char*>(data), size);
}

void removeQuietly(const std::string& path) {
    // The error_code overload keeps a failed or pointless removal from throwing.
    std::error_code ec;
    std::filesystem::remove(std::filesystem::path(path), ec);
}

bool writable(const RgbImage& image) {
    // Extra bytes beyond width * height * 3 are tolerated; the encoders read only that many.
    return image.width > 0 && image.height > 0 &&
           image.pixels.size() >= static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 3;
}

}  // namespace

std::vector<uint8_t> readFileBytes(const std::string& path) {
    // Opening at the end lets tellg give the size directly; a missing, empty or unreadable file
    // all yield the same empty vector.
    std::ifstream in(std::filesystem::path(path), std::ios::binary | std::ios::ate);
    if (!in) return {};
    const std::streamoff size = in.tellg();
    if (size <= 0) return {};
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    in.seekg(0, std::ios::beg);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) return {};
    return bytes;
}

int32_t exifOrientation(const std::vector<uint8_t>& bytes) {
    const size_t size = bytes.size();
    // Only JPEG starts with 0xFF 0xD8, so every other format gets orientation 1. Each segment is
    // 0xFF, a marker byte and a big-endian length that counts itself but not the marker, hence the
    // next segment at pos + 2 + length: an APP1 at pos 2 with length 256 puts the next marker at
    // 260.
    if (size < 6 || bytes[0] != 0xFF || bytes[1] != 0xD8) return 1;
    size_t pos = 2;
    while (pos + 4 <= size) {
        if (bytes[pos] != 0xFF) return 1;
        const uint8_t marker = bytes[pos + 1];
        // Scan data (0xDA) and end of image (0xD9) follow all header segments, so EXIF can no
        // longer appear.
        if (marker == 0xDA || marker == 0xD9) return 1;
        const size_t length = readU16(bytes, pos + 2, false);
        // An APP1 segment whose data begins with "Exif" and two zero bytes; length at least 16,
        // with the segment inside the file, keeps that identifier and the 8-byte TIFF header after
        // it readable.
        const bool isExif = marker == 0xE1 && length >= 16 && pos + 2 + length <= size &&
                            bytes[pos + 4] == 'E' && bytes[pos + 5] == 'x' && bytes[pos + 6] == 'i' &&
                            bytes[pos + 7] == 'f' && bytes[pos + 8] == 0 && bytes[pos + 9] == 0;
        if (!isExif) {
            pos += 2 + length;
            continue;
        }
        const size_t tiff = pos + 10;
        // TIFF byte order: "II" marks little-endian, and anything else is read as big-endian.
        const bool little = bytes[tiff] == 'I';
        // The first IFD offset counts from the TIFF header's start: offset 8 puts the directory
        // right after the header, at pos + 18.
        const uint64_t ifdOffset = tiff + 8 <= size ? readU32(bytes, tiff + 4, little) : 0;
        const uint64_t dir = tiff + ifdOffset;
        if (dir + 2 > size) return 1;
        const uint32_t entries = readU16(bytes, static_cast<size_t>(dir), little);
        if (entries == 0) return 1;
        // Each entry is 12 bytes, tag first and value field at +8; tag 0x0112 is orientation,
        // whose 16-bit value sits in the first two bytes of that field. At most 512 entries are
        // scanned so a corrupt count cannot stall the loop, and any entry running past the end
        // gives 1.
        for (uint32_t k = 0; k < entries && k < 512; ++k) {
            const uint64_t entry = dir + 2 + 12ULL * k;
            if (entry + 2 > size) return 1;
            if (readU16(bytes, static_cast<size_t>(entry), little) != 0x0112) continue;
            if (entry + 10 > size) return 1;
            const uint16_t value = readU16(bytes, static_cast<size_t>(entry + 8), little);
            // A stored value outside 1 ... 8 is treated as upright.
            return value >= 1 && value <= 8 ? value : 1;
        }
        // Only the first EXIF segment and its first directory are searched.
        return 1;
    }
    return 1;
}

std::optional<RgbImage> loadImage(const std::string& path, bool applyExifOrientation) {
    const std::vector<uint8_t> bytes = readFileBytes(path);
    // stb takes the length as an int, so larger files are refused.
    if (bytes.empty() || bytes.size() > static_cast<size_t>(INT_MAX)) return std::nullopt;
    int w = 0, h = 0, channels = 0;
    // Asking for 3 channels makes stb convert grey and alpha images to RGB; channels receives the
    // file's own count and is not used.
    stbi_uc* data = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &channels, 3);
    if (data == nullptr) return std::nullopt;
    RgbImage image;
    image.width = w;
    image.height = h;
    // The stb buffer is copied into the vector and freed at once, so nothing from stb outlives
    // this call.
    image.pixels.assign(data, data + static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
    stbi_image_free(data);
    if (applyExifOrientation) {
        // The orientation comes from the bytes already in memory, so the file is read only once.
        const int32_t orientation = exifOrientation(bytes);
        if (orientation > 1) image = applyOrientation(image, orientation);
    }
    return image;
}

bool readImageSize(const std::string& path, int32_t& width, int32_t& height) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    // Only the header is read: a photo's size comes without loading its megabytes.
    stbi_io_callbacks io;
    // STBI_NO_STDIO leaves out stb's FILE-based readers, so these capture-less lambdas feed it
    // through the callback interface; read returns the bytes actually read, and skip moves
    // relative to the current position.
    io.read = [](void* user, char* data, int size) {
        return static_cast<int>(
            std::fread(data, 1, static_cast<size_t>(size), static_cast<std::FILE*>(user)));
    };
    io.skip = [](void* user, int n) { std::fseek(static_cast<std::FILE*>(user), n, SEEK_CUR); };
    io.eof = [](void* user) { return std::feof(static_cast<std::FILE*>(user)) ? 1 : 0; };
    int w = 0, h = 0, channels = 0;
    const bool ok = stbi_info_from_callbacks(&io, file, &w, &h, &channels) != 0 && w > 0 && h > 0;
    // The file is closed on both outcomes, and width and height are left untouched on failure.
    std::fclose(file);
    if (!ok) return false;
    width = w;
    height = h;
    return true;
}

// Each source pixel (x, y) is written to its destination (nx, ny). Orientations 5 to 8 transpose,
// so width and height swap while the byte count stays the same. Example with orientation 6 and a 4
// x 2 input: the output is 2 x 4, and source (0, 0) lands at (1, 0), top right, a quarter turn
// clockwise.
RgbImage applyOrientation(const RgbImage& image, int32_t orientation) {
    if (orientation < 2 || orientation > 8) return image;
    const int W = image.width, H = image.height;
    const bool swaps = orientation >= 5;
    RgbImage out;
    out.width = swaps ? H : W;
    out.height = swaps ? W : H;
    out.pixels.resize(image.pixels.size());
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            int nx = x, ny = y;
            switch (orientation) {
                case 2:
                    nx = W - 1 - x;
                    ny = y;
                    break;
                case 3:
                    nx = W - 1 - x;
                    ny = H - 1 - y;
                    break;
                case 4:
                    nx = x;
                    ny = H - 1 - y;
                    break;
                case 5:
                    nx = y;
                    ny = x;
                    break;
                case 6:
                    nx = H - 1 - y;
                    ny = x;
                    break;
                case 7:
                    nx = H - 1 - y;
                    ny = W - 1 - x;
                    break;
                case 8:
                    nx = y;
                    ny = W - 1 - x;
                    break;
            }
            const size_t src = (static_cast<size_t>(y) * W + x) * 3;
            const size_t dst = (static_cast<size_t>(ny) * out.width + nx) * 3;
            out.pixels[dst] = image.pixels[src];
            out.pixels[dst + 1] = image.pixels[src + 1];
            out.pixels[dst + 2] = image.pixels[src + 2];
        }
    }
    return out;
}

std::vector<std::vector<std::pair<int32_t, float>>> resampleWeights(int32_t sourceSize,
                                                                    int32_t destinationSize) {
    std::vector<std::vector<std::pair<int32_t, float>>> lists;
    if (destinationSize <= 0 || sourceSize <= 0) return lists;
    lists.resize(static_cast<size_t>(destinationSize));
    // s is source pixels per destination pixel. Shrinking (s >= 1) averages the source cells
    // overlapping [i * s, (i + 1) * s); enlarging interpolates linearly between the two source
    // pixels around destination i's centre.
    const double s = static_cast<double>(sourceSize) / destinationSize;
    for (int32_t i = 0; i < destinationSize; ++i) {
        auto& list = lists[static_cast<size_t>(i)];
        if (s >= 1.0) {
            const double begin = i * s, end = (i + 1) * s;
            double total = 0.0;
            const auto last = static_cast<int64_t>(std::ceil(end));
            for (auto j = static_cast<int64_t>(std::floor(begin)); j < last && j < sourceSize; ++j) {
                // Example with source 5, destination 2 and s 2.5: index 0 overlaps cells 0, 1 and
                // 2 by 1, 1 and 0.5, normalized to 0.4, 0.4 and 0.2; index 1 gets 0.2, 0.4 and 0.4
                // for cells 2, 3 and 4.
                const double overlap =
                    std::min(static_cast<double>(j + 1), end) - std::max(static_cast<double>(j), begin);
                if (overlap > 0.0) {
                    list.emplace_back(static_cast<int32_t>(j), static_cast<float>(overlap));
                    total += overlap;
                }
            }
            // Dividing by the summed overlap makes each list's weights sum to 1.
            for (auto& entry : list)
                entry.second = static_cast<float>(static_cast<double>(entry.second) / total);
        } else {
            // Centres map by (i + 0.5) * s - 0.5, clamped at the edges. Example with source 2,
            // destination 4 and s 0.5: index 1 gives x 0.25, so weights 0.75 and 0.25 for cells 0
            // and 1; index 0 gives x -0.25, clamped to weight 1 on cell 0 and 0 on cell 1; index 3
            // gives x 1.25, where both neighbours are cell 1, so a single pair with weight 1.
            const double x = (i + 0.5) * s - 0.5;
            const int32_t j0 = std::clamp(static_cast<int32_t>(std::floor(x)), 0, sourceSize - 1);
            const double f = std::clamp(x - j0, 0.0, 1.0);
            const int32_t j1 = std::min(j0 + 1, sourceSize - 1);
            if (j1 != j0) {
                list.emplace_back(j0, static_cast<float>(1.0 - f));
                list.emplace_back(j1, static_cast<float>(f));
            } else {
                list.emplace_back(j0, 1.0f);
            }
        }
    }
    return lists;
}

void fitWithinPixels(uint64_t width, uint64_t height, uint64_t pixels, uint64_t& fitWidth,
                     uint64_t& fitHeight) {
    fitWidth = width;
    fitHeight = height;
    if (width == 0 || height == 0 || width * height <= pixels) return;
    // Scaling both sides by the square root of the pixel ratio keeps the aspect ratio. Example:
    // 4000 x 3000 with 1,000,000 pixels gives shrink of about 0.2887 and, after flooring, 1154 x
    // 866 = 999,364, so no trim is needed. Each side stays at least 1, so a budget of 0 still
    // returns 1 x 1.
    const double shrink = std::sqrt(static_cast<double>(pixels) / (static_cast<double>(width) * height));
    fitWidth = std::max<uint64_t>(1, static_cast<uint64_t>(std::floor(width * shrink)));
    fitHeight = std::max<uint64_t>(1, static_cast<uint64_t>(std::floor(height * shrink)));
    // Rounding may leave it a little over: trim the side that is long for the aspect ratio.
    while (fitWidth * fitHeight > pixels && (fitWidth > 1 || fitHeight > 1)) {
        // Cross-multiplication compares fitWidth / fitHeight with width / height without dividing;
        // the relatively longer side loses one pixel, and a side already at 1 is never
        // decremented.
        if ((fitWidth * height >= fitHeight * width && fitWidth > 1) || fitHeight == 1)
            --fitWidth;
        else
            --fitHeight;
    }
}

RgbImage resizeImage(const RgbImage& image, int32_t width, int32_t height) {
    // Equal size returns a copy; a non-positive size on either side returns an empty image.
    if (width == image.width && height == image.height) return image;
    RgbImage out;
    if (width <= 0 || height <= 0 || image.width <= 0 || image.height <= 0) return out;
    const auto columns = resampleWeights(image.width, width);
    const auto rows = resampleWeights(image.height, height);
    const size_t rowFloats = static_cast<size_t>(width) * 3;
    // Horizontal pass first: every source row is resampled to the new width into floats,
    // image.height rows of width * 3 values, so rounding happens only once, at the end.
    std::vector<float> buffer(static_cast<size_t>(image.height) * rowFloats);
    for (int32_t y = 0; y < image.height; ++y) {
        const uint8_t* src = image.pixels.data() + static_cast<size_t>(y) * image.width * 3;
        float* dst = buffer.data() + static_cast<size_t>(y) * rowFloats;
        for (int32_t x = 0; x < width; ++x) {
            float r = 0.0f, g = 0.0f, b = 0.0f;
            for (const auto& [j, w] : columns[static_cast<size_t>(x)]) {
                const uint8_t* p = src + static_cast<size_t>(j) * 3;
                r += p[0] * w;
                g += p[1] * w;
                b += p[2] * w;
            }
            dst[x * 3] = r;
            dst[x * 3 + 1] = g;
            dst[x * 3 + 2] = b;
        }
    }
    out.width = width;
    out.height = height;
    out.pixels.resize(static_cast<size_t>(height) * rowFloats);
    std::vector<float> acc(rowFloats);
    // Vertical pass: each output row is the weighted sum of buffered rows, then rounded by adding
    // 0.5 and clamped to 0 ... 255 before truncation.
    for (int32_t y = 0; y < height; ++y) {
        std::fill(acc.begin(), acc.end(), 0.0f);
        for (const auto& [j, w] : rows[static_cast<size_t>(y)]) {
            const float* src = buffer.data() + static_cast<size_t>(j) * rowFloats;
            for (size_t k = 0; k < rowFloats; ++k) acc[k] += src[k] * w;
        }
        uint8_t* dst = out.pixels.data() + static_cast<size_t>(y) * rowFloats;
        for (size_t k = 0; k < rowFloats; ++k)
            dst[k] = static_cast<uint8_t>(std::clamp(acc[k] + 0.5f, 0.0f, 255.0f));
    }
    return out;
}

std::vector<float> luminanceImage(const RgbImage& image, int32_t maxWidth, int32_t& width, int32_t& height) {
    RgbImage shrunk;
    const RgbImage* source = &image;
    // Only wider images shrink, keeping the aspect ratio with a height of at least 1: 4000 x 3000
    // with maxWidth 1000 becomes 1000 x 750. A maxWidth of 0 or less disables shrinking.
    if (image.width > maxWidth && maxWidth > 0) {
        const auto h =
            std::max<long>(std::lround(static_cast<double>(maxWidth) * image.height / image.width), 1);
        shrunk = resizeImage(image, maxWidth, static_cast<int32_t>(h));
        source = &shrunk;
    }
    // width and height are always set to the size of the returned luminance grid.
    width = source->width;
    height = source->height;
    const size_t n = static_cast<size_t>(std::max(width, 0)) * static_cast<size_t>(std::max(height, 0));
    std::vector<float> luma(n);
    const uint8_t* p = source->pixels.data();
    // Rec. 601 luma weights sum to 1, so the values stay in 0 ... 255.
    for (size_t i = 0; i < n; ++i, p += 3) luma[i] = 0.299f * p[0] + 0.587f * p[1] + 0.114f * p[2];
    return luma;
}

RgbImage undistortImage(const RgbImage& image, float fx, float fy, float cx, float cy, float k1, float k2,
                        float p1, float p2) {
    RgbImage out;
    out.width = image.width;
    out.height = image.height;
    out.pixels.assign(image.pixels.size(), 0);
    const int W = image.width, H = image.height;
    const auto pixel = [&](int x, int y, int c) -> float {
        return image.pixels[(static_cast<size_t>(y) * W + x) * 3 + c];
    };
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            // Each output pixel's centre is normalized with the intrinsics and pushed through the
            // forward distortion model to find where it lies in the distorted input, and that
            // point is sampled; the output keeps the same fx, fy, cx and cy. The +0.5 and -0.5
            // convert between pixel indices and coordinates with pixel centres at index + 0.5.
            // With k1, k2, p1 and p2 all zero, u equals x and v equals y, so the image is copied
            // unchanged.
            const float xn = (static_cast<float>(x) + 0.5f - cx) / fx;
            const float yn = (static_cast<float>(y) + 0.5f - cy) / fy;
            const float r2 = xn * xn + yn * yn;
            const float radial = 1.0f + k1 * r2 + k2 * r2 * r2;
            const float u = (xn * radial + 2.0f * p1 * xn * yn + p2 * (r2 + 2.0f * xn * xn)) * fx + cx - 0.5f;
            const float v = (yn * radial + p1 * (r2 + 2.0f * yn * yn) + 2.0f * p2 * xn * yn) * fy + cy - 0.5f;
            // The negated form also keeps NaN positions black.
            if (!(u >= 0.0f && v >= 0.0f && u <= static_cast<float>(W - 1) && v <= static_cast<float>(H - 1)))
                continue;
            // u and v are non-negative here, so truncation equals floor; x1 and y1 clamp at the
            // last column and row, where ax or ay is 0, so the clamped neighbour adds nothing.
            const int x0 = static_cast<int>(u), y0 = static_cast<int>(v);
            const float ax = u - static_cast<float>(x0), ay = v - static_cast<float>(y0);
            const int x1 = std::min(x0 + 1, W - 1), y1 = std::min(y0 + 1, H - 1);
            uint8_t* dst = out.pixels.data() + (static_cast<size_t>(y) * W + x) * 3;
            for (int c = 0; c < 3; ++c) {
                const float value = (pixel(x0, y0, c) * (1.0f - ax) + pixel(x1, y0, c) * ax) * (1.0f - ay) +
                                    (pixel(x0, y1, c) * (1.0f - ax) + pixel(x1, y1, c) * ax) * ay + 0.5f;
                dst[c] = static_cast<uint8_t>(std::clamp(value, 0.0f, 255.0f));
            }
        }
    }
    return out;
}

bool writeJpeg(const std::string& path, const RgbImage& image, int32_t quality) {
    if (!writable(image)) return false;
    // trunc empties an existing file first, so a failed write must remove it below.
    std::ofstream out(std::filesystem::path(path), std::ios::binary | std::ios::trunc);
    if (!out) return false;
    // Quality is clamped to stb's 1 ... 100 range; success needs both the encoder's result and a
    // good stream after the flush.
    const int ok = stbi_write_jpg_to_func(appendToStream, &out, image.width, image.height, 3,
                                          image.pixels.data(), std::clamp(quality, 1, 100));
    out.flush();
    const bool good = ok != 0 && static_cast<bool>(out);
    out.close();
    // A cut JPEG would later pass for a frame; leave nothing behind.
    if (!good) removeQuietly(path);
    return good;
}

bool writePng(const std::string& path, const RgbImage& image) {
    if (!writable(image)) return false;
    std::ofstream out(std::filesystem::path(path), std::ios::binary | std::ios::trunc);
    if (!out) return false;
    int length = 0;
    // The PNG is encoded fully in memory with a row stride of width * 3, matching unpadded rows,
    // and then written in one call.
    unsigned char* png =
        stbi_write_png_to_mem(image.pixels.data(), image.width * 3, image.width, image.height, 3, &length);
    bool good = false;
    if (png != nullptr) {
        out.write(reinterpret_cast<const char*>(png), length);
        out.flush();
        good = static_cast<bool>(out);
        // Freed with stb's own deallocator, matching how the buffer was allocated.
        STBIW_FREE(png);
    }
    out.close();
    // An encoding failure also reaches this point, removing the empty file made by the truncating
    // open.
    if (!good) removeQuietly(path);
    return good;
}

}  // namespace tesk::gs
