/*
 * Tests the PLY reader and writer. writePly emits a fixed binary little-endian header of 62 float
 * properties per vertex, 248 bytes each, and loadPly reads binary or ascii files back into Splats.
 * probePly reports a vertex count and whether the file looks like a splat file without loading it.
 * Refused inputs are checked by the exact runtime_error text, captured through loadError. Further
 * tests show that a cut at any byte is refused and that a failed write leaves an existing file
 * untouched.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/PlyFile.h"
#include "tests/core/SplatsFixture.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using namespace tesk;
using namespace tesk::gs;
using tesk::test::TempDir;

namespace {

// Writes the string verbatim in binary mode, so tests can craft files byte for byte, including
// \r\n line ends and raw little-endian values.
void writeBytes(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Returns the message of the runtime_error thrown by loadPly, or an empty string when the load
// succeeds; any other exception type propagates out of the test.
std::string loadError(const std::string& path) {
    try {
        loadPly(path);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return {};
}

template <typename T>
std::string raw(T v) {
    // Copies the object representation of v; on a little-endian host these are the bytes a
    // binary_little_endian PLY stores, for example 4 bytes for raw(1.0f) and 8 for raw(9.0).
    return std::string(reinterpret_cast<const char*>(&v), sizeof(T));
}

}  // namespace

// The header must match byte for byte: 3 position, 3 normal, 3 DC, 45 rest, 1 opacity, 3 scale and
// 4 rotation properties, 62 floats in all.
TEST(PlyFile, HeaderTextIsExact) {
    std::string expected =
        "ply\nformat binary_little_endian 1.0\ncomment Corvantis MCMC iteration 7000\n"
        "element vertex 2\n"
        "property float x\nproperty float y\nproperty float z\n"
        "property float nx\nproperty float ny\nproperty float nz\n"
        "property float f_dc_0\nproperty float f_dc_1\nproperty float f_dc_2\n";
    // f_rest_0 to f_rest_44, fifteen coefficients for each of the three colour channels.
    for (int i = 0; i < 45; ++i) expected += "property float f_rest_" + std::to_string(i) + "\n";
    expected +=
        "property float opacity\nproperty float scale_0\nproperty float scale_1\nproperty float scale_2\n"
        "property float rot_0\nproperty float rot_1\nproperty float rot_2\nproperty float rot_3\n"
        "end_header\n";
    TempDir dir;
    const std::string path = (dir / "scene.ply").string();
    writePly(path, test::randomSplats(2), "Corvantis MCMC iteration 7000");
    const std::string bytes = test::readTextFile(path);
    EXPECT_EQ(bytes.substr(0, expected.size()), expected);
    // Each vertex is 62 floats of 4 bytes, 248 bytes, so two splats add 496 bytes after the
    // header.
    EXPECT_EQ(bytes.size(), expected.size() + 2 * 248);

    // An empty comment drops the comment line, and an empty Splats writes a vertex count of 0 with
    // no body.
    writePly(path, Splats{}, "");
    const std::string empty = test::readTextFile(path);
    EXPECT_EQ(empty.find("comment"), std::string::npos);
    EXPECT_NE(empty.find("element vertex 0\n"), std::string::npos);
    // 11 is the length of "end_header\n", so the file must end right where the header does.
    EXPECT_EQ(empty.substr(empty.size() - 11), "end_header\n");
}

TEST(PlyFile, RoundTripAndVertexLayout) {
    TempDir dir;
    // One splat and a large count of 100000, each traced separately by SCOPED_TRACE.
    for (uint64_t n : {uint64_t{1}, uint64_t{100000}}) {
        SCOPED_TRACE(n);
        const Splats splats = test::randomSplats(n);
        const std::string path = (dir / "scene.ply").string();
        writePly(path, splats, "c");
        // The write goes through a ".partial" sibling, which must be gone after a successful
        // write.
        EXPECT_FALSE(fs::exists(path + ".partial"));
        const std::string bytes = test::readTextFile(path);
        const std::string header = plyHeaderText(n, "c");
        // Asserted rather than expected so that the memcpy below never reads past the end of the
        // file.
        ASSERT_EQ(bytes.size(), header.size() + n * 248);
        // f_rest_1 holds coefficient 2 of red (shRest[3]); f_rest_15 coefficient 1 of green (shRest[1]).
        float row[62];
        // Reads the first vertex row as 62 floats; this relies on the host being little-endian
        // like the file.
        std::memcpy(row, bytes.data() + header.size(), sizeof(row));
        EXPECT_EQ(row[0], splats.means[0]);
        // Index 3 is nx; normals are written as zero.
        EXPECT_EQ(row[3], 0.0f);
        EXPECT_EQ(row[6], splats.shDc[0]);
        // The file is channel-major, f_rest_(15c + k), while shRest is coefficient-major,
        // shRest[3k + c]: index 1 is c = 0, k = 1, giving 3; index 15 is c = 1, k = 0, giving 1.
        EXPECT_EQ(row[9 + 1], splats.shRest[3]);
        EXPECT_EQ(row[9 + 15], splats.shRest[1]);
        // Opacity sits after 9 + 45 = 54 floats; scales start at 55 and rotations at 58.
        EXPECT_EQ(row[54], splats.opacity[0]);
        EXPECT_EQ(row[55], splats.scales[0]);
        EXPECT_EQ(row[58], splats.quats[0]);

        uint64_t count = 0;
        bool isSplat = false;
        ASSERT_TRUE(probePly(path, count, isSplat));
        EXPECT_EQ(count, n);
        EXPECT_TRUE(isSplat);
        const Splats back = loadPly(path);
        EXPECT_EQ(back.count, n);
        // A file carrying all 45 rest coefficients loads as degree 3.
        EXPECT_EQ(back.shDegree, 3);
        // Every group must survive the round trip bit for bit.
        for (int g = 0; g < kGroupCount; ++g) EXPECT_EQ(back.group(g), splats.group(g)) << g;
    }
}

TEST(PlyFile, PointCloudsAndPartialSh) {
    TempDir dir;
    // x y z with uchar colours, plus a double and an int property that are ignored.
    std::string ply =
        "ply\r\nformat binary_little_endian 1.0\r\nelement vertex 2\r\nproperty float x\r\n"
        "property float y\r\nproperty float z\r\nproperty double extra\r\nproperty uchar red\r\n"
        "property uchar green\r\nproperty uchar blue\r\nproperty int16 q\r\nelement face 0\r\n"
        "property list uchar int vertex_indices\r\nend_header\r\n";
    // Each vertex is 3 floats, an 8-byte double, three uchar colours and an int16, 25 bytes; the
    // face element has count 0 and adds no bytes.
    ply += raw(1.0f) + raw(2.0f) + raw(3.0f) + raw(9.0) + std::string("\xff\x00\x80", 3) + raw<int16_t>(-3);
    ply += raw(4.0f) + raw(5.0f) + raw(6.0f) + raw(9.0) + std::string("\x00\x00\x00", 3) + raw<int16_t>(7);
    writeBytes(dir / "cloud.ply", ply);
    uint64_t count = 0;
    bool isSplat = true;
    ASSERT_TRUE(probePly((dir / "cloud.ply").string(), count, isSplat));
    EXPECT_EQ(count, 2u);
    // isSplat starts true, so this shows the probe overwrites it for a file with no splat
    // properties.
    EXPECT_FALSE(isSplat);
    Splats s = loadPly((dir / "cloud.ply").string());
    ASSERT_EQ(s.count, 2u);
    EXPECT_EQ(s.means, (std::vector<float>{1, 2, 3, 4, 5, 6}));
    // A colour c maps to (c / 255 - 0.5) / 0.282094806432724, the degree-0 spherical harmonic
    // constant: red 255 gives 0.5 / C0, green 0 gives -0.5 / C0, blue 128 gives (128 / 255 - 0.5)
    // / C0.
    EXPECT_FLOAT_EQ(s.shDc[0], static_cast<float>((1.0 - 0.5) / 0.282094806432724));
    EXPECT_FLOAT_EQ(s.shDc[1], static_cast<float>(-0.5 / 0.282094806432724));
    EXPECT_FLOAT_EQ(s.shDc[2], static_cast<float>((128 / 255.0 - 0.5) / 0.282094806432724));
    // Point clouds take default values: opacity logit 4, every scale log(0.01), the quaternion (1,
    // 0, 0, 0) and SH degree 0.
    EXPECT_EQ(s.opacity[1], 4.0f);
    EXPECT_EQ(s.scales[4], std::log(0.01f));
    EXPECT_EQ(s.quats[4], 1.0f);
    EXPECT_EQ(s.quats[5], 0.0f);
    EXPECT_EQ(s.shDegree, 0);

    // Without colours every channel reads 200; ascii loads like its binary twin.
    test::writeTextFile(dir / "plain.ply",
                        "ply\nformat ascii 1.0\nelement vertex 2\nproperty float x\n"
                        "property float y\nproperty float z\nend_header\n1 2 3\n4\n5 6");
    // Ascii values are split on any whitespace, so "1 2 3\n4\n5 6" still reads as two rows of
    // three.
    s = loadPly((dir / "plain.ply").string());
    EXPECT_EQ(s.means, (std::vector<float>{1, 2, 3, 4, 5, 6}));
    // With no colour properties each channel is taken as 200.
    EXPECT_FLOAT_EQ(s.shDc[0], static_cast<float>((200 / 255.0 - 0.5) / 0.282094806432724));

    // A splat PLY with f_rest_0..8: degree 1, three coefficients per channel.
    std::string header = "ply\nformat ascii 1.0\nelement vertex 1\n";
    std::string values;
    for (const char* name : {"x", "y", "z", "f_dc_0", "f_dc_1", "f_dc_2"}) {
        header += std::string("property float ") + name + "\n";
        values += "0.5 ";
    }
    for (int i = 0; i < 9; ++i) {
        header += "property float f_rest_" + std::to_string(i) + "\n";
        values += std::to_string(i + 1) + " ";
    }
    // Only scale_0, rot_0 and rot_2 are present, so the loader must fill in the others.
    header +=
        "property float opacity\nproperty float scale_0\nproperty float rot_0\nproperty float "
        "rot_2\nend_header\n";
    // Following the rest coefficients come opacity 0.25, scale_0 -1, rot_0 0.5 and rot_2 0.75.
    values += "0.25 -1 0.5 0.75\n";
    test::writeTextFile(dir / "sh1.ply", header + values);
    s = loadPly((dir / "sh1.ply").string());
    EXPECT_EQ(s.shDegree, 1);
    // f_rest_(c*3 + k) -> shRest[3k + c]
    const float expectedRest[9] = {1, 4, 7, 2, 5, 8, 3, 6, 9};
    for (int k = 0; k < 9; ++k) EXPECT_EQ(s.shRest[k], expectedRest[k]) << k;
    for (int k = 9; k < 45; ++k) EXPECT_EQ(s.shRest[k], 0.0f);
    EXPECT_EQ(s.opacity[0], 0.25f);
    // The absent scale_1 and scale_2 read as -5, and the absent rot_1 and rot_3 read as 0.
    EXPECT_EQ(s.scales, (std::vector<float>{-1, -5, -5}));
    EXPECT_EQ(s.quats, (std::vector<float>{0.5f, 0, 0.75f, 0}));

    // The ascii twin of a written file loads the same.
    const Splats splats = test::randomSplats(3);
    writePly((dir / "bin.ply").string(), splats, "");
    std::ostringstream ascii;
    ascii << "ply\nformat ascii 1.0\nelement vertex 3\n";
    for (const auto& name : plyPropertyNames()) ascii << "property float " << name << "\n";
    ascii << "end_header\n";
    const std::string bytes = test::readTextFile(dir / "bin.ply");
    // The body starts after the header: the file size minus 3 × 248 bytes.
    const size_t body = bytes.size() - 3 * 248;
    // Nine significant digits print any float exactly, so the ascii twin must load bit-identical
    // to the binary file.
    ascii.precision(9);
    for (int i = 0; i < 3 * 62; ++i) {
        float v;
        std::memcpy(&v, bytes.data() + body + 4 * i, 4);
        // A newline after every 62nd value ends a vertex row; other values are separated by
        // spaces.
        ascii << v << (i % 62 == 61 ? "\n" : " ");
    }
    test::writeTextFile(dir / "twin.ply", ascii.str());
    const Splats twin = loadPly((dir / "twin.ply").string());
    for (int g = 0; g < kGroupCount; ++g) EXPECT_EQ(twin.group(g), splats.group(g)) << g;
}

TEST(PlyFile, RefusedFiles) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string content;
        // Each expected message embeds the path, so it is built from the path at run time.
        std::string (*message)(const std::string&);
    };
    // The maximal 64-bit count in huge.ply has no body behind it and must be reported as
    // truncated, like the ascii file whose second row holds a non-number.
    const Case cases[] = {
        {"text.ply", "hello\n", [](const std::string& p) { return p + " is not a PLY file"; }},
        {"empty.ply", "", [](const std::string& p) { return p + " is not a PLY file"; }},
        {"noend.ply", "ply\nformat ascii 1.0\nelement vertex 1\n",
         [](const std::string& p) { return p + " has no end_header"; }},
        {"big.ply", "ply\nformat binary_big_endian 1.0\nelement vertex 1\nproperty float x\nend_header\n",
         [](const std::string& p) { return "Unsupported PLY format 'binary_big_endian' in " + p; }},
        {"face.ply",
         "ply\nformat ascii 1.0\nelement face 0\nelement vertex 1\nproperty float x\nend_header\n",
         [](const std::string& p) { return "PLY vertex element must come first: " + p; }},
        {"list.ply", "ply\nformat ascii 1.0\nelement vertex 1\nproperty list uchar int idx\nend_header\n",
         [](const std::string& p) { return "Unsupported list property on vertices in " + p; }},
        {"nopos.ply",
         "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\nend_header\n1 2\n",
         [](const std::string& p) { return p + " has no vertex positions"; }},
        {"badtype.ply",
         "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty half y\nend_header\n",
         [](const std::string& p) { return "Unsupported PLY property type 'half' in " + p; }},
        {"ascii.ply",
         "ply\nformat ascii 1.0\nelement vertex 2\nproperty float x\nproperty float y\nproperty float "
         "z\nend_header\n1 2 3\n4 x 6\n",
         [](const std::string& p) { return "Truncated PLY: " + p; }},
        {"huge.ply",
         "ply\nformat binary_little_endian 1.0\nelement vertex 18446744073709551615\nproperty float "
         "x\nproperty float y\n"
         "property float z\nend_header\n",
         [](const std::string& p) { return "Truncated PLY: " + p; }},
    };
    for (const Case& c : cases) {
        const std::string path = (dir / c.name).string();
        test::writeTextFile(path, c.content);
        // The name is streamed on failure so that the failing case can be told apart.
        EXPECT_EQ(loadError(path), c.message(path)) << c.name;
    }
    EXPECT_EQ(loadError((dir / "missing.ply").string()), "Cannot open " + (dir / "missing.ply").string());

    uint64_t count = 5;
    bool isSplat = false;
    // The probe returns false for a file that is not a PLY and for a missing file, and it leaves
    // count as it was (5).
    EXPECT_FALSE(probePly((dir / "text.ply").string(), count, isSplat));
    EXPECT_FALSE(probePly((dir / "missing.ply").string(), count, isSplat));
    EXPECT_EQ(count, 5u);
    // A splat PLY without opacity: the probe calls it a splat, the loader a point cloud.
    test::writeTextFile(dir / "noop.ply",
                        "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\n"
                        "property float z\nproperty float scale_0\nproperty float rot_0\nend_header\n"
                        "1 2 3 4 5\n");
    EXPECT_TRUE(probePly((dir / "noop.ply").string(), count, isSplat));
    EXPECT_TRUE(isSplat);
    // The loader falls back to the point-cloud default opacity logit of 4.
    EXPECT_EQ(loadPly((dir / "noop.ply").string()).opacity[0], 4.0f);

    // Unknown type names have size 0.
    EXPECT_EQ(plyTypeSize("uint16"), 2u);
    EXPECT_EQ(plyTypeSize("half"), 0u);
    // Little-endian, the first four bytes are 0xfffffffe, which is -2 as an int; the first two are
    // 65534 as a ushort; the first byte alone is -2 as a signed char; an unknown type reads as 0.
    const uint8_t bytes[8] = {0xfe, 0xff, 0xff, 0xff, 0, 0, 0, 0};
    EXPECT_EQ(readPlyValue(bytes, "int"), -2.0);
    EXPECT_EQ(readPlyValue(bytes, "ushort"), 65534.0);
    EXPECT_EQ(readPlyValue(bytes, "char"), -2.0);
    EXPECT_EQ(readPlyValue(bytes, "half"), 0.0);
}

// Every cut of a written scene.ply is refused with a clear message.
TEST(PlyFile, EveryCutIsRefused) {
    TempDir dir;
    const std::string path = (dir / "scene.ply").string();
    writePly(path, test::randomSplats(2), "x");
    const std::string whole = test::readTextFile(path);
    const std::string cut = (dir / "cut.ply").string();
    const size_t headerSize = plyHeaderText(2, "x").size();
    writeBytes(cut, whole);
    // n counts down from size - 1 to 0, shrinking the same file by one byte each pass, so every
    // prefix is tried.
    for (size_t n = whole.size(); n-- > 0;) {
        fs::resize_file(cut, n);
        const std::string error = loadError(cut);
        // A cut inside the header can fail in several ways depending on where it falls, for
        // example inside the vertex count digits; once the header is whole, only the truncation
        // message is accepted.
        if (n == 0)
            EXPECT_EQ(error, cut + " is not a PLY file");
        else if (n < headerSize)
            EXPECT_TRUE(error == cut + " has no end_header" || error == cut + " is not a PLY file" ||
                        error.find("Invalid element count") == 0 || error.find("Unsupported PLY") == 0 ||
                        error == cut + " has no vertex positions" || error == "Truncated PLY: " + cut)
                << n << ": " << error;
        else
            EXPECT_EQ(error, "Truncated PLY: " + cut) << n;
    }
}

TEST(PlyFile, WritingReplacesSafely) {
    TempDir dir;
    const std::string path = (dir / "scene.ply").string();
    writePly(path, test::randomSplats(3), "");
    // The second write must replace the first file in full, so it loads with 4 splats.
    writePly(path, test::randomSplats(4, 9), "");
    EXPECT_EQ(loadPly(path).count, 4u);
    const std::string good = test::readTextFile(path);
    fs::create_directories(path + ".partial");  // the temporary file cannot be created
    // The write throws and the previous file stays byte for byte as it was.
    EXPECT_THROW(writePly(path, test::randomSplats(5), ""), std::runtime_error);
    EXPECT_EQ(test::readTextFile(path), good);
    Splats broken = test::randomSplats(2);
    // A count that disagrees with the array sizes is refused, and no output file is left behind.
    broken.count = 3;
    EXPECT_THROW(writePly((dir / "other.ply").string(), broken, ""), std::runtime_error);
    EXPECT_FALSE(fs::exists(dir / "other.ply"));
}
