/*
 * Builds a known FixtureModel and writes it to a folder in either COLMAP form. The reader tests
 * can then compare what they read with the values put in. Both writers produce cameras and images
 * files and, unless withPoints is false, a points file. Each also writes 2D observations and point
 * tracks, which the reader must step over without keeping.
 */
#pragma once
// Writes tiny COLMAP sparse models (binary and text) in COLMAP's published layouts, for reader tests.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <string>
#include <vector>

#include "core/ColmapModel.h"

namespace tesk::test {

// points2DPerImage and trackLength only change how many bytes the binary writer emits. The text
// writer uses points2DPerImage but always writes a fixed track of two elements.
struct FixtureModel {
    std::vector<gs::colmap::Camera> cameras;
    std::vector<gs::colmap::Image> images;  // file order
    gs::colmap::Points points;
    uint64_t points2DPerImage = 3;  // observations written per image (skipped by the reader)
    uint64_t trackLength = 2;       // track elements written per point (skipped by the reader)
};

// Two cameras, three images (not in name order), four points.
inline FixtureModel sampleModel() {
    FixtureModel m;
    gs::colmap::Camera a;
    a.id = 1;
    // model holds the integer COLMAP model id. The binary writer stores it as-is, and the text
    // writer turns it into a name through modelName.
    a.model = 1;  // PINHOLE
    a.width = 64;
    a.height = 48;
    a.params = {50.0, 51.0, 32.0, 24.0};
    gs::colmap::Camera b;
    b.id = 2;
    b.model = 4;  // OPENCV
    b.width = 32;
    b.height = 24;
    b.params = {30.0, 31.0, 16.0, 12.0, 0.01, -0.002, 0.0005, -0.0001};
    m.cameras = {a, b};
    // The names are out of byte order and include a space, a slash and an uppercase letter.
    // Byte-wise sorting must therefore give "A.jpg", "b dir/with space.png", "img10.jpg".
    const char* names[3] = {"img10.jpg", "b dir/with space.png", "A.jpg"};
    for (uint32_t i = 0; i < 3; ++i) {
        gs::colmap::Image image;
        image.id = i + 1;
        // Only the second image uses camera 2, the OPENCV one.
        image.cameraId = i == 1 ? 2 : 1;
        image.name = names[i];
        const double s = std::sqrt(0.5);
        // Image 0 gets the identity quaternion (1, 0, 0, 0); the others get (s, 0, s, 0) with s =
        // sqrt(0.5), which is also unit length.
        image.qvec[0] = i == 0 ? 1.0 : s;
        image.qvec[1] = 0.0;
        image.qvec[2] = i == 0 ? 0.0 : s;
        image.qvec[3] = 0.0;
        image.tvec[0] = 0.5 * i;
        image.tvec[1] = -1.25;
        image.tvec[2] = 3.0 + i;
        m.images.push_back(image);
    }
    // Four points, three floats each. The values 1e3 and -2e-3 test float formatting in the text
    // writer, and the colours include 0 and 255.
    m.points.xyz = {0.1f, 0.2f, 0.3f, -1.0f, 2.5f, 4.0f, 1e3f, -2e-3f, 0.0f, 7.0f, 8.0f, 9.0f};
    m.points.rgb = {255, 0, 10, 1, 2, 3, 128, 128, 128, 9, 99, 199};
    return m;
}

namespace detail {
// Writes the object's raw bytes in host byte order, with no size prefix.
template <typename T>
void put(std::ofstream& out, T value) {
    out.write(reinterpret_cast<const char*>(&value), sizeof(T));
}
}  // namespace detail

// Each camera is written as id u32, model i32, width and height u64, then its params as doubles.
// Nothing records how many params there are, so the reader must derive that from the model id.
inline void writeBinaryModel(const std::filesystem::path& dir, const FixtureModel& m,
                             bool withPoints = true) {
    using detail::put;
    std::filesystem::create_directories(dir);
    {
        std::ofstream out(dir / "cameras.bin", std::ios::binary);
        put<uint64_t>(out, m.cameras.size());
        for (const auto& c : m.cameras) {
            put<uint32_t>(out, c.id);
            put<int32_t>(out, c.model);
            put<uint64_t>(out, c.width);
            put<uint64_t>(out, c.height);
            for (double p : c.params) put<double>(out, p);
        }
    }
    {
        std::ofstream out(dir / "images.bin", std::ios::binary);
        put<uint64_t>(out, m.images.size());
        for (const auto& im : m.images) {
            put<uint32_t>(out, im.id);
            for (double q : im.qvec) put<double>(out, q);
            for (double t : im.tvec) put<double>(out, t);
            put<uint32_t>(out, im.cameraId);
            // The name is written with its terminating NUL byte, which marks where it ends.
            out.write(im.name.c_str(), static_cast<std::streamsize>(im.name.size() + 1));
            put<uint64_t>(out, m.points2DPerImage);
            for (uint64_t k = 0; k < m.points2DPerImage; ++k) {
                put<double>(out, 10.0 + k);
                put<double>(out, 20.0 + k);
                // Each observation is x, y as doubles plus an int64 point id. The id alternates
                // between k / 2 + 1 and -1, the value for an observation with no 3D point.
                put<int64_t>(out, k % 2 == 0 ? static_cast<int64_t>(k / 2 + 1) : -1);
            }
        }
    }
    if (!withPoints) return;
    std::ofstream out(dir / "points3D.bin", std::ios::binary);
    const size_t n = m.points.size();
    put<uint64_t>(out, n);
    for (size_t i = 0; i < n; ++i) {
        // Point ids start at 1. The floats widen to doubles, the colour takes three bytes, the
        // error is fixed at 0.5, and then come trackLength pairs of u32 image id and 2D index.
        put<uint64_t>(out, i + 1);
        for (int a = 0; a < 3; ++a) put<double>(out, m.points.xyz[3 * i + a]);
        for (int c = 0; c < 3; ++c) put<uint8_t>(out, m.points.rgb[3 * i + c]);
        put<double>(out, 0.5);
        put<uint64_t>(out, m.trackLength);
        for (uint64_t k = 0; k < m.trackLength; ++k) {
            put<uint32_t>(out, static_cast<uint32_t>(k % 3 + 1));
            put<uint32_t>(out, static_cast<uint32_t>(k));
        }
    }
}

inline void writeTextModel(const std::filesystem::path& dir, const FixtureModel& m, bool withPoints = true) {
    std::filesystem::create_directories(dir);
    {
        std::ofstream out(dir / "cameras.txt");
        out << "# Camera list with one line of data per camera:\n#   CAMERA_ID, MODEL, WIDTH, HEIGHT, "
               "PARAMS[]\n";
        // 17 significant digits let every double read back bit for bit, which expectSameModel
        // relies on through EXPECT_DOUBLE_EQ.
        out << std::setprecision(17);
        for (const auto& c : m.cameras) {
            out << c.id << ' ' << gs::colmap::modelName(c.model) << ' ' << c.width << ' ' << c.height;
            for (double p : c.params) out << ' ' << p;
            out << '\n';
        }
    }
    {
        std::ofstream out(dir / "images.txt");
        out << "# Image list with two lines of data per image:\n";
        out << std::setprecision(17);
        for (const auto& im : m.images) {
            out << im.id;
            for (double q : im.qvec) out << ' ' << q;
            for (double t : im.tvec) out << ' ' << t;
            // The name goes last on the line and unquoted, so the space in "b dir/with space.png"
            // survives only if the reader takes the rest of the line.
            out << ' ' << im.cameraId << ' ' << im.name << '\n';
            // The second line of each image lists "x y -1" per observation. With zero observations
            // it stays an empty line.
            for (uint64_t k = 0; k < m.points2DPerImage; ++k)
                out << (k ? " " : "") << 10.0 + k << ' ' << 20.0 + k << " -1";
            out << '\n';
        }
    }
    if (!withPoints) return;
    std::ofstream out(dir / "points3D.txt");
    // 9 significant digits are enough for a float to read back exactly.
    out << "# 3D point list\n" << std::setprecision(9);
    for (size_t i = 0; i < m.points.size(); ++i) {
        out << i + 1;
        for (int a = 0; a < 3; ++a) out << ' ' << m.points.xyz[3 * i + a];
        for (int c = 0; c < 3; ++c) out << ' ' << static_cast<int>(m.points.rgb[3 * i + c]);
        // The fixed tail is the error 0.5 followed by a track of two image and 2D-index pairs, (1,
        // 0) and (2, 1).
        out << " 0.5 1 0 2 1\n";
    }
}

}  // namespace tesk::test
