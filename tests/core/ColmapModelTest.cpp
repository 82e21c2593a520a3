/*
 * Checks the COLMAP model reader. The binary and text forms of one fixture must read to the same
 * model, with images sorted by name. It also covers how loadModel, hasModel, findModelDir and
 * imagesDir pick folders, and the camera model table helpers. Bad cameras, messy text lines and
 * truncated or oversized binary files must be refused with exact messages. When the colmap tool is
 * installed, the reader must also agree with colmap's own model_converter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "core/ColmapModel.h"
#include "tests/core/ColmapFixture.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using namespace tesk;
using namespace tesk::gs;
using tesk::test::TempDir;

namespace {

void expectSameModel(const colmap::Model& model, const test::FixtureModel& fixture) {
    ASSERT_EQ(model.cameras.size(), fixture.cameras.size());
    for (const auto& c : fixture.cameras) {
        // cameras is looked up by camera id with at(), which throws if an id is missing.
        const auto& read = model.cameras.at(c.id);
        EXPECT_EQ(read.model, c.model);
        EXPECT_EQ(read.width, c.width);
        EXPECT_EQ(read.height, c.height);
        ASSERT_EQ(read.params.size(), c.params.size());
        for (size_t k = 0; k < c.params.size(); ++k) EXPECT_DOUBLE_EQ(read.params[k], c.params[k]);
    }
    // Sorted by name, byte-wise.
    ASSERT_EQ(model.images.size(), 3u);
    EXPECT_EQ(model.images[0].name, "A.jpg");
    EXPECT_EQ(model.images[1].name, "b dir/with space.png");
    EXPECT_EQ(model.images[2].name, "img10.jpg");
    for (const auto& read : model.images) {
        // Read order differs from file order, so each image read is paired with its fixture entry
        // by name.
        const auto& src = *std::find_if(fixture.images.begin(), fixture.images.end(),
                                        [&](const colmap::Image& i) { return i.name == read.name; });
        EXPECT_EQ(read.id, src.id);
        EXPECT_EQ(read.cameraId, src.cameraId);
        for (int k = 0; k < 4; ++k) EXPECT_DOUBLE_EQ(read.qvec[k], src.qvec[k]);
        for (int k = 0; k < 3; ++k) EXPECT_DOUBLE_EQ(read.tvec[k], src.tvec[k]);
    }
    EXPECT_EQ(model.points.xyz, fixture.points.xyz);
    EXPECT_EQ(model.points.rgb, fixture.points.rgb);
}

void writeBytes(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Builds a cameras.bin holding one camera, in the same field order as writeBinaryModel. params is
// given separately from the model, so a file can carry the wrong number of parameters. The
// parameter values run 10, 11, and so on.
std::string cameraBin(uint32_t id, int32_t model, uint64_t w, uint64_t h, int params) {
    std::string s;
    const auto add = [&](const void* p, size_t n) { s.append(static_cast<const char*>(p), n); };
    const uint64_t count = 1;
    add(&count, 8);
    add(&id, 4);
    add(&model, 4);
    add(&w, 8);
    add(&h, 8);
    for (int k = 0; k < params; ++k) {
        const double p = 10.0 + k;
        add(&p, 8);
    }
    return s;
}

}  // namespace

TEST(ColmapModel, ReadsBinaryAndTextAlike) {
    TempDir dir;
    const auto fixture = test::sampleModel();
    test::writeBinaryModel(dir / "bin", fixture);
    test::writeTextModel(dir / "txt", fixture);
    expectSameModel(colmap::loadModel((dir / "bin").string(), true), fixture);
    expectSameModel(colmap::loadModel((dir / "txt").string(), true), fixture);
    // With false as the second argument, points are not read even though the binary folder holds a
    // points file.
    EXPECT_TRUE(colmap::loadModel((dir / "bin").string(), false).points.empty());
}

TEST(ColmapModel, FolderRules) {
    TempDir dir;
    const auto fixture = test::sampleModel();
    // Binary wins over text in one folder.
    test::writeTextModel(dir / "both", fixture);
    // Only the binary copy gets width 99, so reading 99 proves binary was chosen.
    auto binaryOnly = fixture;
    binaryOnly.cameras[0].width = 99;
    test::writeBinaryModel(dir / "both", binaryOnly);
    EXPECT_EQ(colmap::loadModel((dir / "both").string(), true).cameras.at(1).width, 99u);

    // An incomplete binary pair falls back to text; without the text pair there is no model.
    test::writeTextModel(dir / "mixed", fixture);
    // "mixed" gets cameras.bin but no images.bin. Reading the text width 64 shows that one half of
    // a binary pair is ignored.
    fs::copy_file(dir / "both" / "cameras.bin", dir / "mixed" / "cameras.bin");
    EXPECT_EQ(colmap::loadModel((dir / "mixed").string(), true).cameras.at(1).width, 64u);
    fs::remove(dir / "mixed" / "cameras.txt");
    EXPECT_FALSE(colmap::hasModel((dir / "mixed").string()));
    try {
        colmap::loadModel((dir / "mixed").string(), true);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "No COLMAP model (cameras + images) in " + (dir / "mixed").string());
    }

    // A missing points file is no error.
    test::writeBinaryModel(dir / "nopoints", fixture, false);
    EXPECT_TRUE(colmap::loadModel((dir / "nopoints").string(), true).points.empty());

    // Model search order.
    test::writeBinaryModel(dir / "project" / "colmap" / "sparse" / "0", fixture);
    // The first search result is project/colmap/sparse/0.
    EXPECT_EQ(colmap::findModelDir((dir / "project").string()),
              (dir / "project" / "colmap" / "sparse" / "0").string());
    test::writeBinaryModel(dir / "ds" / "sparse", fixture);
    EXPECT_EQ(colmap::findModelDir((dir / "ds").string()), (dir / "ds" / "sparse").string());
    // Once ds/sparse/0 exists it is preferred over ds/sparse, even though ds/sparse itself holds a
    // model.
    test::writeBinaryModel(dir / "ds" / "sparse" / "0", fixture);
    EXPECT_EQ(colmap::findModelDir((dir / "ds").string()), (dir / "ds" / "sparse" / "0").string());
    EXPECT_EQ(colmap::findModelDir((dir / "nothing").string()), "");
    // A folder that itself holds a model is returned as-is.
    EXPECT_EQ(colmap::findModelDir((dir / "both").string()), (dir / "both").string());

    // imagesDir gives the dataset folder itself until it has an "images" subfolder.
    EXPECT_EQ(colmap::imagesDir((dir / "ds").string()), (dir / "ds").string());
    fs::create_directories(dir / "ds" / "images");
    EXPECT_EQ(colmap::imagesDir((dir / "ds").string()), (dir / "ds" / "images").string());
}

TEST(ColmapModel, CameraHelpers) {
    // Ids 0 to 10 have names; any other id, negative ones included, is "UNKNOWN".
    EXPECT_STREQ(colmap::modelName(0), "SIMPLE_PINHOLE");
    EXPECT_STREQ(colmap::modelName(10), "THIN_PRISM_FISHEYE");
    EXPECT_STREQ(colmap::modelName(11), "UNKNOWN");
    EXPECT_STREQ(colmap::modelName(-1), "UNKNOWN");

    struct Case {
        int model;
        double fx, fy, cx, cy, k1, k2, p1, p2;
        bool trainable;
    };
    const Case cases[] = {
        {0, 1, 1, 2, 3, 0, 0, 0, 0, true},   {1, 1, 2, 3, 4, 0, 0, 0, 0, true},
        {2, 1, 1, 2, 3, 4, 0, 0, 0, true},   {3, 1, 1, 2, 3, 4, 5, 0, 0, true},
        {4, 1, 2, 3, 4, 5, 6, 7, 8, true},   {5, 1, 2, 3, 4, 0, 0, 0, 0, false},
        {6, 1, 2, 3, 4, 5, 6, 7, 8, false},  {7, 1, 2, 3, 4, 0, 0, 0, 0, false},
        {8, 1, 1, 2, 3, 0, 0, 0, 0, false},  {9, 1, 1, 2, 3, 0, 0, 0, 0, false},
        {10, 1, 2, 3, 4, 0, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        colmap::Camera camera;
        camera.model = c.model;
        // Params are filled as 1, 2, 3, and so on, so the table shows which param lands in which
        // output. For example, model 0 has one focal length, so fx = fy = 1, cx = 2 and cy = 3.
        // Every distortion term a model lacks comes back as 0, not the -1 the variables start
        // with, so distortion writes all four outputs. Only models 0 to 4 are trainable, even
        // where intrinsics succeed.
        for (int k = 0; k < colmap::paramCount(c.model); ++k) camera.params.push_back(k + 1.0);
        double fx = -1, fy = -1, cx = -1, cy = -1, k1 = -1, k2 = -1, p1 = -1, p2 = -1;
        ASSERT_TRUE(colmap::intrinsics(camera, fx, fy, cx, cy));
        colmap::distortion(camera, k1, k2, p1, p2);
        EXPECT_EQ(fx, c.fx);
        EXPECT_EQ(fy, c.fy);
        EXPECT_EQ(cx, c.cx);
        EXPECT_EQ(cy, c.cy);
        EXPECT_EQ(k1, c.k1);
        EXPECT_EQ(k2, c.k2);
        EXPECT_EQ(p1, c.p1);
        EXPECT_EQ(p2, c.p2);
        EXPECT_EQ(colmap::isTrainableModel(camera), c.trainable);
    }
    colmap::Camera unknown;
    unknown.model = 11;
    double fx = 7;
    // intrinsics returns false for an unknown model and leaves the outputs alone, so fx stays 7.
    EXPECT_FALSE(colmap::intrinsics(unknown, fx, fx, fx, fx));
    EXPECT_EQ(fx, 7);
    // Too few parameters are never read past.
    colmap::Camera shortCamera;
    shortCamera.model = 4;
    shortCamera.params = {1, 2};
    // OPENCV with only 2 params fails rather than reading past them.
    EXPECT_FALSE(colmap::intrinsics(shortCamera, fx, fx, fx, fx));
}

TEST(ColmapModel, RefusesBadCameras) {
    TempDir dir;
    const fs::path bin = dir / "cameras.bin";
    const auto expectError = [](const fs::path& file, bool binary, const std::string& message) {
        try {
            binary ? colmap::readCamerasBin(file) : colmap::readCamerasText(file);
            ADD_FAILURE() << "no error for " << message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    };
    // Binary model ids outside 0 to 10 are refused. A zero width names the camera id and the file
    // path.
    writeBytes(bin, cameraBin(1, 11, 10, 10, 0));
    expectError(bin, true, "Unknown COLMAP camera model id 11");
    writeBytes(bin, cameraBin(1, -1, 10, 10, 0));
    expectError(bin, true, "Unknown COLMAP camera model id -1");
    writeBytes(bin, cameraBin(3, 1, 0, 10, 4));
    expectError(bin, true, "COLMAP camera 3 in " + bin.string() + " has a zero width or height");

    const fs::path txt = dir / "cameras.txt";
    // Text model names must match in exact case.
    test::writeTextFile(txt, "1 pinhole 10 10 1 2 3 4\n");
    expectError(txt, false, "Unknown COLMAP camera model pinhole");
    // When the id does not parse, the error is reported as an unknown model with an empty name.
    test::writeTextFile(txt, "x PINHOLE 10 10 1 2 3 4\n");
    expectError(txt, false, "Unknown COLMAP camera model ");
    test::writeTextFile(txt, "4 OPENCV 10 10 1 2 3 4\n");
    // The param count is checked against the model: OPENCV needs 8.
    expectError(txt, false,
                "COLMAP camera 4 in " + txt.string() + " has 4 parameters; its model OPENCV needs 8");
    test::writeTextFile(txt, "5 PINHOLE 10 0 1 2 3 4\n");
    expectError(txt, false, "COLMAP camera 5 in " + txt.string() + " has a zero width or height");

    // Later cameras with the same id win; comments, blank lines and CRLF are fine.
    test::writeTextFile(txt, "# c\r\n\r\n1 PINHOLE 10 10 1 2 3 4\r\n1 SIMPLE_PINHOLE 20 30 5 6 7\r\n");
    // The second line for id 1 replaces the first, with CRLF endings and the comment line handled.
    const auto cameras = colmap::readCamerasText(txt);
    ASSERT_EQ(cameras.size(), 1u);
    EXPECT_EQ(cameras.at(1).model, 0);
    EXPECT_EQ(cameras.at(1).height, 30u);
    EXPECT_EQ(cameras.at(1).params, (std::vector<double>{5, 6, 7}));
}

TEST(ColmapModel, TextImageLines) {
    TempDir dir;
    const fs::path txt = dir / "images.txt";
    // Blank lines and whitespace around names test how the text reader splits image lines.
    test::writeTextFile(txt,
                        "# header\n\n\n"
                        "1 1 0 0 0 0 0 0 1   name with  spaces.jpg \n"
                        "\n"  // no 2D points
                        "2 1 0 0 0 1 2 3 1 b.jpg\r\n"
                        "1 2 -1\n"
                        "bad line\n"
                        "\n"
                        "3 1 0 0 0 0 0 0 1 \t \n"  // no name: skipped
                        "\n"
                        "4 1 0 0 0 0 0 0 2 c.jpg\n");
    const auto images = colmap::readImagesText(txt);
    // Three images survive; the "bad line" and the line with no name leave no entry. The name is
    // everything after the camera id with the leading spaces dropped but the inner double space
    // and the trailing space kept. The CRLF after "b.jpg" is stripped.
    ASSERT_EQ(images.size(), 3u);
    EXPECT_EQ(images[0].name, "name with  spaces.jpg ");
    EXPECT_EQ(images[1].name, "b.jpg");
    EXPECT_EQ(images[1].tvec[2], 3.0);
    EXPECT_EQ(images[2].name, "c.jpg");
    EXPECT_EQ(images[2].cameraId, 2u);

    const fs::path points = dir / "points3D.txt";
    // Colour values clamp to 0..255, so 256 becomes 255 and -1 becomes 0. The line that does not
    // parse is skipped. The last point has no error or track and is still read.
    test::writeTextFile(points, "# p\n1 1.5 2 3 255 256 -1 0.1 1 2\nbroken 1 2\n2 4 5 6 1 2 3\n");
    const auto p = colmap::readPointsText(points);
    EXPECT_EQ(p.xyz, (std::vector<float>{1.5f, 2, 3, 4, 5, 6}));
    EXPECT_EQ(p.rgb, (std::vector<uint8_t>{255, 0, 255, 1, 2, 3}));
}

// Every cut of every binary file must give a clear error: no crash, no huge allocation, no hang.
TEST(ColmapModel, EveryCutOfBinaryFilesIsRefused) {
    TempDir dir;
    test::writeBinaryModel(dir.path(), test::sampleModel());
    for (const char* name : {"cameras.bin", "images.bin", "points3D.bin"}) {
        const std::string whole = test::readTextFile(dir / name);
        const fs::path cut = dir / (std::string("cut_") + name);
        writeBytes(cut, whole);
        // Tries every length from one byte short of whole down to an empty file. The message must
        // be exactly "Truncated COLMAP file: " followed by the path.
        for (size_t length = whole.size(); length-- > 0;) {
            fs::resize_file(cut, length);
            try {
                if (std::string(name) == "cameras.bin")
                    colmap::readCamerasBin(cut);
                else if (std::string(name) == "images.bin")
                    colmap::readImagesBin(cut);
                else
                    colmap::readPointsBin(cut);
                ADD_FAILURE() << name << " cut at " << length << " was accepted";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), "Truncated COLMAP file: " + cut.string())
                    << name << " at " << length;
            }
        }
    }
}

TEST(ColmapModel, HugeCountsAreRefusedBeforeAllocating) {
    TempDir dir;
    for (const char* name : {"cameras.bin", "images.bin", "points3D.bin"}) {
        // A count of all ones followed by only 64 bytes must be refused by comparing it with the
        // bytes left, before any allocation.
        std::string bytes(8, '\xff');  // count 2^64 - 1
        bytes += std::string(64, '\0');
        writeBytes(dir / name, bytes);
    }
    EXPECT_THROW(colmap::readCamerasBin(dir / "cameras.bin"), std::runtime_error);
    EXPECT_THROW(colmap::readImagesBin(dir / "images.bin"), std::runtime_error);
    EXPECT_THROW(colmap::readPointsBin(dir / "points3D.bin"), std::runtime_error);
    // A 2D-point count that would overflow the skip is a truncation too.
    auto fixture = test::sampleModel();
    fixture.images.resize(1);
    // With a single image and no observations, the last 8 bytes of images.bin are its 2D-point
    // count. Setting them to all ones makes the skip length overflow.
    fixture.points2DPerImage = 0;
    test::writeBinaryModel(dir / "m", fixture, false);
    std::string images = test::readTextFile(dir / "m" / "images.bin");
    std::memset(images.data() + images.size() - 8, 0xff, 8);
    writeBytes(dir / "m" / "images.bin", images);
    EXPECT_THROW(colmap::readImagesBin(dir / "m" / "images.bin"), std::runtime_error);
    // A file that does not exist also throws.
    EXPECT_THROW(colmap::readCamerasBin(dir / "missing.bin"), std::runtime_error);
}

// Our reading of COLMAP's binary model must agree with COLMAP's own conversion to text.
TEST(ColmapConverterLong, AgreesWithColmapModelConverter) {
    // The check redirects to /dev/null, so it needs a POSIX shell, and the test is skipped
    // wherever colmap cannot be run.
    if (std::system("colmap -h > /dev/null 2>&1") != 0) GTEST_SKIP() << "colmap is not installed";
    TempDir dir;
    const auto fixture = test::sampleModel();
    test::writeBinaryModel(dir / "bin", fixture);
    fs::create_directories(dir / "txt");
    // QT_QPA_PLATFORM=offscreen lets colmap run without a display. Its output goes to log.txt,
    // which is printed if the command fails.
    const std::string command = "QT_QPA_PLATFORM=offscreen colmap model_converter --input_path '" +
                                (dir / "bin").string() + "' --output_path '" + (dir / "txt").string() +
                                "' --output_type TXT > '" + (dir / "log.txt").string() + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << test::readTextFile(dir / "log.txt");
    const auto fromBinary = colmap::loadModel((dir / "bin").string(), true);
    // Read the text files alone.
    fs::remove(dir / "bin" / "cameras.bin");
    const auto fromText = colmap::loadModel((dir / "txt").string(), true);
    ASSERT_EQ(fromText.cameras.size(), fromBinary.cameras.size());
    for (const auto& [id, camera] : fromBinary.cameras) {
        const auto& other = fromText.cameras.at(id);
        EXPECT_EQ(other.model, camera.model);
        EXPECT_EQ(other.width, camera.width);
        EXPECT_EQ(other.height, camera.height);
        ASSERT_EQ(other.params.size(), camera.params.size());
        for (size_t k = 0; k < camera.params.size(); ++k)
            EXPECT_NEAR(other.params[k], camera.params[k], 1e-9);
    }
    ASSERT_EQ(fromText.images.size(), fromBinary.images.size());
    for (size_t i = 0; i < fromBinary.images.size(); ++i) {
        EXPECT_EQ(fromText.images[i].name, fromBinary.images[i].name);
        EXPECT_EQ(fromText.images[i].id, fromBinary.images[i].id);
        EXPECT_EQ(fromText.images[i].cameraId, fromBinary.images[i].cameraId);
        for (int k = 0; k < 4; ++k)
            EXPECT_NEAR(fromText.images[i].qvec[k], fromBinary.images[i].qvec[k], 1e-9);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(fromText.images[i].tvec[k], fromBinary.images[i].tvec[k], 1e-9);
    }
    // COLMAP writes points in its own order: compare them as sets.
    const auto pointSet = [](const colmap::Points& p) {
        // Turns each point into xyz plus rgb as six floats and sorts them, so the two sets can be
        // compared element by element. The tolerance below is 1e-4, scaled by one plus the value's
        // size.
        std::vector<std::array<float, 6>> out;
        for (size_t i = 0; i < p.size(); ++i)
            out.push_back({p.xyz[3 * i], p.xyz[3 * i + 1], p.xyz[3 * i + 2], float(p.rgb[3 * i]),
                           float(p.rgb[3 * i + 1]), float(p.rgb[3 * i + 2])});
        std::sort(out.begin(), out.end());
        return out;
    };
    const auto a = pointSet(fromText.points), b = pointSet(fromBinary.points);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i)
        for (int k = 0; k < 6; ++k) EXPECT_NEAR(a[i][k], b[i][k], 1e-4 * (1 + std::abs(b[i][k])));
}
