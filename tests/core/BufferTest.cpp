/*
 * Checks GpuBuffer and Transfer on the shared test GPU context. Sizes round up to multiples of 16,
 * only the Upload and Readback kinds get a host pointer, and a request above the device's
 * single-allocation limit throws a message given in whole MB. A move hands over the Vulkan handle.
 * Transfer uploads, downloads and fills through a staging buffer that is created on first use,
 * grows to fit, splits large copies into several submissions and checks bounds before submitting
 * anything. submissionCount is the probe showing that a refused or empty call sends no work to the
 * GPU.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "core/GpuBuffer.h"
#include "core/VulkanContext.h"
#include "tests/support/GpuTestSupport.h"

using namespace tesk::gs;

namespace {

// The staging sizes asserted below are whole multiples of this.
constexpr uint64_t MiB = 1ull << 20;

// Deterministic bytes that wrap modulo 256. The i * 131 term changes every byte, and the i >> 12
// term shifts the whole sequence every 4096 bytes, so data landing at a wrong offset or from a
// wrong chunk will not compare equal. Different seeds give different buffers different contents.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + seed + (i >> 12));
    return v;
}

// Reads b.size(), the rounded size, not the size the buffer was requested with.
std::vector<uint8_t> readAll(Transfer& t, const GpuBuffer& b) {
    std::vector<uint8_t> out(b.size());
    t.download(b, out.data(), out.size());
    return out;
}

}  // namespace

// Traced cases: 0 and 1 both become 16, so even an empty request allocates one 16-byte unit; 17
// becomes 32; 1000 becomes 1008, which is 63 * 16. Device buffers have no host pointer, and a null
// name reads back as an empty string.
TEST(GpuBufferTest, RoundsSizesUpToSixteenBytes) {
    VulkanContext& ctx = tesk::test::gpuContext();
    struct Case {
        uint64_t bytes, size;
    } cases[] = {{0, 16}, {1, 16}, {16, 16}, {17, 32}, {1000, 1008}};
    for (const auto& c : cases) {
        GpuBuffer b(ctx, c.bytes, BufferKind::Device, "rounded");
        EXPECT_EQ(b.size(), c.size) << c.bytes;
        EXPECT_EQ(b.mapped(), nullptr);
    }
    GpuBuffer up(ctx, 64, BufferKind::Upload, nullptr);
    EXPECT_NE(up.mapped(), nullptr);
    EXPECT_EQ(up.name(), "");
    GpuBuffer back(ctx, 64, BufferKind::Readback, "back");
    EXPECT_NE(back.mapped(), nullptr);
}

TEST(GpuBufferTest, RefusesSizesAboveTheAllocationLimit) {
    VulkanContext& ctx = tesk::test::gpuContext();
    const uint64_t limit = ctx.info().maxAllocationSize;
    try {
        GpuBuffer b(ctx, limit + 1, BufferKind::Device, "huge");
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        // The requested limit + 1 is first rounded up to 16 with (limit + 16) & ~15, then both
        // numbers are truncated to whole MB by >> 20.
        EXPECT_EQ(std::string(e.what()), "Buffer 'huge' needs " +
                                             std::to_string(((limit + 16) & ~15ull) >> 20) +
                                             " MB, above this GPU's single-allocation limit of " +
                                             std::to_string(limit >> 20) + " MB");
    }
}

// 100 requested bytes round to 112. The moved-from buffer loses its handle and size but not its
// context. Self-move-assignment must leave the handle in place. release() clears the handle and
// size but keeps the name. A released buffer can take a new buffer by assignment.
TEST(GpuBufferTest, MovesAndReleases) {
    VulkanContext& ctx = tesk::test::gpuContext();
    GpuBuffer a(ctx, 100, BufferKind::Device, "a");
    const VkBuffer handle = a.buffer();
    GpuBuffer b;
    EXPECT_EQ(b.context(), nullptr);
    b = std::move(a);
    EXPECT_EQ(b.buffer(), handle);
    EXPECT_EQ(b.size(), 112u);
    EXPECT_EQ(b.name(), "a");
    EXPECT_EQ(a.buffer(), VK_NULL_HANDLE);
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(a.context(), &ctx);  // a moved-from buffer keeps its context
    GpuBuffer& self = b;
    b = std::move(self);
    EXPECT_EQ(b.buffer(), handle);
    GpuBuffer c(std::move(b));
    EXPECT_EQ(c.buffer(), handle);
    c.release();
    EXPECT_EQ(c.buffer(), VK_NULL_HANDLE);
    EXPECT_EQ(c.size(), 0u);
    EXPECT_EQ(c.name(), "a");
    c = GpuBuffer(ctx, 16, BufferKind::Upload, "again");
    EXPECT_NE(c.buffer(), VK_NULL_HANDLE);
}

TEST(TransferTest, RoundTripsAtOffsetsAndChecksBounds) {
    VulkanContext& ctx = tesk::test::gpuContext();
    Transfer t(ctx);
    // No staging buffer exists until the first transfer needs one.
    EXPECT_EQ(t.staging(), nullptr);
    GpuBuffer b(ctx, 4096, BufferKind::Device, "data");
    t.fill(b, 0);
    const auto bytes = pattern(1000, 7);
    t.upload(b, bytes.data(), bytes.size(), 96);
    std::vector<uint8_t> back(1000);
    t.download(b, back.data(), back.size(), 96);
    EXPECT_EQ(back, bytes);
    ASSERT_NE(t.staging(), nullptr);
    // A 1000-byte transfer gets the minimum staging size, not one sized to the data.
    EXPECT_EQ(t.staging()->size(), Transfer::kMinStaging);

    // Ending exactly at the end is fine; one byte more throws before anything moves.
    const auto tail = pattern(96, 1);
    // Offset 4000 + 96 bytes ends exactly at byte 4096. The two refused calls below each overshoot
    // by one byte: 4000 + 97, and 4095 + 2.
    t.upload(b, tail.data(), tail.size(), 4096 - 96);
    const auto before = readAll(t, b);
    const uint64_t submissions = t.submissionCount();
    const auto more = pattern(97, 2);
    try {
        t.upload(b, more.data(), more.size(), 4096 - 96);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "upload past the end of 'data'");
    }
    try {
        t.download(b, back.data(), 2, 4095);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "download past the end of 'data'");
    }
    // The refusals threw before any submission and left the buffer's contents as they were.
    EXPECT_EQ(t.submissionCount(), submissions);
    EXPECT_EQ(readAll(t, b), before);

    // Zero bytes do nothing, even far beyond the end.
    const uint64_t now = t.submissionCount();
    // An offset of 1 << 30 lies far past the 4096-byte buffer. With zero bytes no bounds check
    // fires and nothing is submitted; downloadU32 with a count of 0 returns an empty vector the
    // same way.
    t.upload(b, more.data(), 0, 1 << 30);
    t.download(b, back.data(), 0, 1 << 30);
    EXPECT_EQ(t.submissionCount(), now);
    EXPECT_TRUE(downloadU32(t, b, 0).empty());
    EXPECT_EQ(t.submissionCount(), now);
}

TEST(TransferTest, StagingGrowsAndChunksLargeTransfers) {
    VulkanContext& ctx = tesk::test::gpuContext();
    Transfer t(ctx);
    GpuBuffer small(ctx, 4 * MiB, BufferKind::Device, "small");
    const auto four = pattern(4096, 3);
    t.upload(small, four.data(), four.size());
    // A 4096-byte upload leaves the staging at 1 MiB. The 3 MiB download then grows it to exactly
    // 3 MiB, which shows growth follows the largest transfer so far.
    EXPECT_EQ(t.staging()->size(), 1 * MiB);
    std::vector<uint8_t> three(3 * MiB);
    t.download(small, three.data(), three.size());
    EXPECT_EQ(t.staging()->size(), 3 * MiB);
    EXPECT_TRUE(std::equal(four.begin(), four.end(), three.begin()));

    // 100 MiB through a 64 MiB staging buffer: two submissions, and the data arrives whole.
    GpuBuffer big(ctx, 100 * MiB, BufferKind::Device, "big");
    const auto data = pattern(100 * MiB, 11);
    uint64_t n = t.submissionCount();
    t.upload(big, data.data(), data.size());
    // The upload is split at the staging size, so 100 MiB costs exactly two submissions, and
    // staging stops growing at kMaxStaging.
    EXPECT_EQ(t.submissionCount() - n, 2u);
    EXPECT_EQ(t.staging()->size(), Transfer::kMaxStaging);
    const VkBuffer staging = t.staging()->buffer();
    n = t.submissionCount();
    t.upload(small, four.data(), four.size());
    EXPECT_EQ(t.submissionCount() - n, 1u);
    EXPECT_EQ(t.staging()->buffer(), staging);  // reused, never shrunk

    std::vector<uint8_t> back(100 * MiB);
    t.download(big, back.data(), back.size());
    EXPECT_TRUE(back == data);
    std::vector<uint8_t> mid(70 * MiB);
    // Offset 20 MiB + 4 is not aligned to any chunk size, so a split copy has to carry the 4-byte
    // shift into every piece.
    t.download(big, mid.data(), mid.size(), 20 * MiB + 4);  // crosses the chunk edge at an odd place
    EXPECT_TRUE(std::equal(mid.begin(), mid.end(), data.begin() + 20 * MiB + 4));
}

TEST(TransferTest, FillsWithinTheBufferOnly) {
    VulkanContext& ctx = tesk::test::gpuContext();
    Transfer t(ctx);
    GpuBuffer b(ctx, 64, BufferKind::Device, "filled");
    // Argument order is value, byte count, offset. The second fill covers bytes 16..23, which are
    // words 4 and 5 of the 16 words read back.
    t.fill(b, 0x01010101u);
    t.fill(b, 0xAABBCCDDu, 8, 16);
    auto v = downloadU32(t, b, 16);
    std::vector<uint32_t> want(16, 0x01010101u);
    want[4] = want[5] = 0xAABBCCDDu;
    EXPECT_EQ(v, want);
    // VK_WHOLE_SIZE from offset 56 runs to the 64-byte end, so only words 14 and 15 change.
    t.fill(b, 7u, VK_WHOLE_SIZE, 56);
    v = downloadU32(t, b, 16);
    want[14] = want[15] = 7u;
    EXPECT_EQ(v, want);

    struct Case {
        uint64_t bytes, offset;
    } bad[] = {{8, 2}, {6, 0}, {16, 56}, {VK_WHOLE_SIZE, 64}, {4, 64}};
    const uint64_t n = t.submissionCount();
    for (const auto& c : bad)
        EXPECT_THROW(t.fill(b, 0, c.bytes, c.offset), std::logic_error) << c.bytes << "@" << c.offset;
    EXPECT_EQ(t.submissionCount(), n);
}
