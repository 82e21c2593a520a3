/*
 * Checks the checkpoint file format and its readers. writeCheckpoint writes a 112-byte header and
 * then 708 bytes per splat, going through a ".partial" side file so that a failed write leaves an
 * existing checkpoint byte for byte intact. peekCheckpoint reads only enough to return the header,
 * or nothing for any unusable file. loadCheckpoint fills Splats and AdamMoments and returns the
 * header, or throws a "Cannot resume from <path>: ..." message. checkpointError judges a header
 * against a file size and returns an empty string when both are acceptable.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "core/Checkpoint.h"
#include "tests/core/SplatsFixture.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using namespace tesk;
using namespace tesk::gs;
using tesk::test::TempDir;

namespace {

// Every field gets a distinct value, so each offset check in RoundTripAndLayout can match only its
// own field.
CheckpointHeader sampleHeader() {
    CheckpointHeader h;
    h.technique = 1;
    h.step = 1234;
    h.iterations = 7000;
    h.shDegree = 2;
    h.numDownscales = 3;
    h.downscaleInterval = 250;
    h.count = 999;  // replaced by the splat count on writing
    h.cap = 500000;
    h.startCount = 150000;
    h.rngState = 0x0123456789abcdefULL;
    h.seed = 77;
    h.sceneExtent = 2.5f;
    return h;
}

// Uses memcpy rather than a pointer cast because the offsets into the string need not be aligned
// for T; the value is read in the host's byte order.
template <typename T>
T at(const std::string& bytes, size_t offset) {
    T v;
    std::memcpy(&v, bytes.data() + offset, sizeof(T));
    return v;
}

void writeBytes(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Returns the message of the runtime_error that loadCheckpoint threw, or an empty string if the
// load succeeded.
std::string loadError(const std::string& path) {
    Splats s;
    AdamMoments m;
    try {
        loadCheckpoint(path, s, m);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return {};
}

}  // namespace

TEST(Checkpoint, RoundTripAndLayout) {
    TempDir dir;
    // One splat and 70000 splats. The file size must be 112 + 708 * n exactly, for example 708 112
    // bytes when n is 1000.
    for (uint64_t n : {uint64_t{1}, uint64_t{70000}}) {
        SCOPED_TRACE(n);
        const Splats splats = test::randomSplats(n);
        const AdamMoments moments = test::randomMoments(n);
        // The "out" subfolder does not exist yet.
        const std::string path = (dir / "out" / "checkpoint.tesk").string();  // folder created on write
        writeCheckpoint(path, sampleHeader(), splats, moments);
        EXPECT_FALSE(fs::exists(path + ".partial"));

        const std::string bytes = test::readTextFile(path);
        ASSERT_EQ(bytes.size(), 112 + 708 * n);
        EXPECT_EQ(bytes.substr(0, 8), "TESKCKPT");
        EXPECT_EQ(at<uint32_t>(bytes, 8), 1u);
        EXPECT_EQ(at<uint32_t>(bytes, 12), 1u);
        EXPECT_EQ(at<uint32_t>(bytes, 16), 1234u);
        EXPECT_EQ(at<uint32_t>(bytes, 20), 7000u);
        EXPECT_EQ(at<uint32_t>(bytes, 24), 2u);
        EXPECT_EQ(at<uint32_t>(bytes, 28), 3u);
        EXPECT_EQ(at<uint32_t>(bytes, 32), 250u);
        // sampleHeader never sets this field; the 6 comes from writeCheckpoint itself, which
        // matches kGroupCount.
        EXPECT_EQ(at<uint32_t>(bytes, 36), 6u);
        // The splat count from the data is written here, not the 999 that sampleHeader put in the
        // header.
        EXPECT_EQ(at<uint64_t>(bytes, 40), n);
        EXPECT_EQ(at<uint64_t>(bytes, 48), 500000u);
        EXPECT_EQ(at<uint64_t>(bytes, 56), 150000u);
        EXPECT_EQ(at<uint64_t>(bytes, 64), 0x0123456789abcdefULL);
        EXPECT_EQ(at<uint64_t>(bytes, 72), 77u);
        EXPECT_EQ(at<float>(bytes, 80), 2.5f);
        // Bytes 84 to 111 are zero padding up to the 112-byte header.
        EXPECT_EQ(bytes.substr(84, 28), std::string(28, '\0'));
        // Body: means, then its moments, then scales ...
        EXPECT_EQ(at<float>(bytes, 112), splats.means[0]);
        // The means take 3 floats, or 12 bytes, per splat. Their first and second moments follow
        // at 12n and 24n, and the scales start at 36n.
        EXPECT_EQ(at<float>(bytes, 112 + 12 * n), moments.m[0][0]);
        EXPECT_EQ(at<float>(bytes, 112 + 24 * n), moments.v[0][0]);
        EXPECT_EQ(at<float>(bytes, 112 + 36 * n), splats.scales[0]);

        // The header alone is enough for peekCheckpoint to report the count and RNG state.
        const auto peek = peekCheckpoint(path);
        ASSERT_TRUE(peek);
        EXPECT_EQ(peek->count, n);
        EXPECT_EQ(peek->rngState, 0x0123456789abcdefULL);

        Splats back;
        AdamMoments backMoments;
        const CheckpointHeader header = loadCheckpoint(path, back, backMoments);
        EXPECT_EQ(header.step, 1234u);
        EXPECT_EQ(back.count, n);
        EXPECT_EQ(back.shDegree, 2);
        for (int g = 0; g < kGroupCount; ++g) {
            EXPECT_EQ(back.group(g), splats.group(g));
            EXPECT_EQ(backMoments.m[g], moments.m[g]);
            EXPECT_EQ(backMoments.v[g], moments.v[g]);
        }
    }
}

TEST(Checkpoint, HeaderChecks) {
    CheckpointHeader h;
    h.count = 1000;
    // A default header with count 1000 must pass. Extra trailing bytes are allowed, and a file one
    // splat short is reported as truncated together with its size.
    const uint64_t needed = 112 + 708 * 1000;
    EXPECT_EQ(checkpointError(h, needed), "");
    EXPECT_EQ(checkpointError(h, needed + 5), "");
    EXPECT_EQ(checkpointError(h, 112 + 707 * 1000),
              "it is truncated (" + std::to_string(112 + 707 * 1000) + " bytes)");
    // The count must lie between 1 and 268435456 (2^28), whatever the file size.
    h.count = 0;
    EXPECT_EQ(checkpointError(h, needed), "it holds an implausible number of splats");
    h.count = 268435457;
    EXPECT_EQ(checkpointError(h, UINT64_MAX), "it holds an implausible number of splats");
    h.count = 268435456;
    EXPECT_EQ(checkpointError(h, UINT64_MAX), "");
    // The checks run in a fixed order, shown by each new bad field overriding the message before
    // it: the magic comes first, then the version, then the group count, then the count and size.
    // A version of 0 gets the same "newer" message as 2.
    h.groupCount = 5;
    EXPECT_EQ(checkpointError(h, UINT64_MAX), "its parameter layout is not one this build knows");
    h.version = 2;
    EXPECT_EQ(checkpointError(h, UINT64_MAX),
              "it was written by a newer Corvantis (format 2, this build reads 1)");
    h.version = 0;
    EXPECT_EQ(checkpointError(h, UINT64_MAX),
              "it was written by a newer Corvantis (format 0, this build reads 1)");
    h.magic[0] = 'X';
    EXPECT_EQ(checkpointError(h, UINT64_MAX), "it is not a Corvantis checkpoint");
}

TEST(Checkpoint, BadFiles) {
    TempDir dir;
    const std::string small = (dir / "small.tesk").string();
    // 111 bytes is one byte short of the header.
    writeBytes(small, std::string(111, 'x'));
    EXPECT_FALSE(peekCheckpoint(small));
    EXPECT_EQ(loadError(small), "Cannot resume from " + small + ": it is too small to be a checkpoint.");

    const std::string text = (dir / "text.tesk").string();
    writeBytes(text, std::string(500, 'a'));
    EXPECT_FALSE(peekCheckpoint(text));
    // 500 bytes are enough for a header, so the magic check is what fails.
    EXPECT_EQ(loadError(text), "Cannot resume from " + text + ": it is not a Corvantis checkpoint.");

    EXPECT_FALSE(peekCheckpoint((dir / "missing").string()));
    // A file that cannot be opened gets a different message from the "Cannot resume" form.
    EXPECT_EQ(loadError((dir / "missing").string()), "Could not open " + (dir / "missing").string());
    EXPECT_FALSE(peekCheckpoint(dir.path().string()));  // a folder
}

// Every cut of a checkpoint is refused with a clear message and no large allocation.
TEST(Checkpoint, EveryCutIsRefused) {
    TempDir dir;
    const std::string path = (dir / "c.tesk").string();
    writeCheckpoint(path, sampleHeader(), test::randomSplats(2), test::randomMoments(2));
    const std::string whole = test::readTextFile(path);
    const std::string cut = (dir / "cut.tesk").string();
    writeBytes(cut, whole);
    // The file is shrunk in place, from one byte short of whole down to empty. Every length must
    // fail peekCheckpoint, and every load must fail with a "Cannot resume ... it is" message.
    for (size_t n = whole.size(); n-- > 0;) {
        fs::resize_file(cut, n);
        EXPECT_FALSE(peekCheckpoint(cut)) << n;
        const std::string error = loadError(cut);
        EXPECT_EQ(error.rfind("Cannot resume from " + cut + ": it is", 0), 0u) << n << ": " << error;
    }
}

TEST(Checkpoint, RefusedWritesKeepTheGoodFile) {
    TempDir dir;
    const std::string path = (dir / "checkpoint.tesk").string();
    writeCheckpoint(path, sampleHeader(), test::randomSplats(3), test::randomMoments(3));
    const std::string good = test::readTextFile(path);

    try {
        // Three refused writes follow: no splats at all, a count of 4 over data for 3 splats, and
        // 4 splats with moments for only 3. After them the first file must be unchanged, with no
        // side file left and a header that still peeks.
        writeCheckpoint(path, sampleHeader(), Splats{}, AdamMoments{});
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Could not write " + path + ": there are no splats to save");
    }
    Splats shortSplats = test::randomSplats(3);
    shortSplats.count = 4;
    EXPECT_THROW(writeCheckpoint(path, sampleHeader(), shortSplats, test::randomMoments(4)),
                 std::runtime_error);
    EXPECT_THROW(writeCheckpoint(path, sampleHeader(), test::randomSplats(4), test::randomMoments(3)),
                 std::runtime_error);
    EXPECT_EQ(test::readTextFile(path), good);
    EXPECT_FALSE(fs::exists(path + ".partial"));
    EXPECT_TRUE(peekCheckpoint(path));

    // A destination that cannot be written leaves the old file alone.
    fs::create_directories(dir / "ro");
    const std::string blocked = (dir / "ro" / "checkpoint.tesk").string();
    writeCheckpoint(blocked, sampleHeader(), test::randomSplats(1), test::randomMoments(1));
    const std::string before = test::readTextFile(blocked);
    // A folder already holding the ".partial" name makes the side file impossible to create, so
    // the write fails before the old file could be touched.
    fs::create_directories(blocked + ".partial");  // the side file cannot be created
    EXPECT_THROW(writeCheckpoint(blocked, sampleHeader(), test::randomSplats(2), test::randomMoments(2)),
                 std::runtime_error);
    EXPECT_EQ(test::readTextFile(blocked), before);
}
