/*
 * Runs Scanner's in-place exclusive prefix sum of 32-bit values on the GPU and compares it with
 * std::exclusive_scan. The fixture shares one Vulkan context and registry. Each scan call uploads
 * into a padded buffer, reserves the scanner's level buffers, records the scan, then submits and
 * reads back. The tests pin how many dispatches each size needs, how reserve sizes its levels and
 * keeps them, and that recording past the reservation throws before anything is recorded.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

#include "core/CommandRecorder.h"
#include "core/GpuBuffer.h"
#include "core/Scanner.h"
#include "core/VulkanContext.h"
#include "tests/support/GpuTestSupport.h"

using namespace tesk::gs;

namespace {

class ScanTest : public ::testing::Test {
  protected:
    VulkanContext& ctx = tesk::test::gpuContext();
    CommandRecorder rec{ctx, tesk::test::gpuRegistry()};
    Transfer transfer{ctx};
    Scanner scanner{ctx};

    // Scans `values` on the GPU; returns the result and the number of dispatches it took.
    std::vector<uint32_t> scan(const std::vector<uint32_t>& values, uint32_t* dispatches = nullptr) {
        const uint32_t n = static_cast<uint32_t>(values.size());
        // The 64 spare bytes hold 16 guard words after the n values; the whole buffer is filled
        // with 0xDEADBEEF first, so any write past n shows up below.
        GpuBuffer data(ctx, uint64_t(n) * 4 + 64, BufferKind::Device, "scan_data");
        transfer.fill(data, 0xDEADBEEFu);
        transfer.upload(data, values.data(), uint64_t(n) * 4);
        // reserve must come before scan, which otherwise throws (see
        // RecordingBeyondTheReservationRecordsNothing).
        scanner.reserve(n);
        scanner.scan(rec, data, n);
        if (dispatches) *dispatches = rec.dispatchCount();
        rec.submitAndWait();
        auto out = downloadU32(transfer, data, n + 16);
        for (uint32_t i = n; i < n + 16; ++i)
            EXPECT_EQ(out[i], 0xDEADBEEFu) << "written past the count at " << i;
        out.resize(n);
        return out;
    }
};

std::vector<uint32_t> cpuScan(const std::vector<uint32_t>& v) {
    std::vector<uint32_t> out(v.size());
    // The uint32_t initial value makes the accumulator 32-bit, so sums wrap modulo 2^32 just as
    // they do on the GPU.
    std::exclusive_scan(v.begin(), v.end(), out.begin(), uint32_t(0));
    return out;
}

}  // namespace

TEST_F(ScanTest, MatchesTheCpuAcrossLevels) {
    std::mt19937 rng(5);
    struct Case {
        uint32_t n;
        uint32_t dispatches;
    } cases[] = {{1, 1},    {2, 1},    {1023, 1},        {1024, 1},
                 {1025, 3}, {3000, 3}, {1024 * 1024, 3}, {1024 * 1024 + 1, 5}};
    for (const auto& c : cases) {
        std::vector<uint32_t> values(c.n);
        for (auto& v : values) v = rng() % 1000;
        uint32_t dispatches = 0;
        const auto got = scan(values, &dispatches);
        ASSERT_EQ(got, cpuScan(values)) << "n = " << c.n;
        EXPECT_EQ(dispatches, c.dispatches) << "n = " << c.n;
    }
}

TEST_F(ScanTest, OnesAndWrapAround) {
    EXPECT_EQ(scan({42}), std::vector<uint32_t>{0});
    std::vector<uint32_t> ones(1025, 1);
    std::vector<uint32_t> want(1025);
    std::iota(want.begin(), want.end(), 0u);
    EXPECT_EQ(scan(ones), want);

    std::vector<uint32_t> big(5000, 0x40000000u);  // the sum passes 2^32 many times
    // Adding 0xFFFFFFFF to a running sum wraps it to one below its previous value, which checks
    // that the carry is dropped.
    big[17] = 0xFFFFFFFFu;
    EXPECT_EQ(scan(big), cpuScan(big));
}

TEST_F(ScanTest, ReserveMakesLevelsOnceAndNeverShrinks) {
    scanner.reserve(0);
    ASSERT_EQ(scanner.levelCount(), 1u);
    // Even an empty reservation builds one level of 6144 bytes, which is 1024 entries of 6 bytes.
    EXPECT_EQ(scanner.level(0).size(), 6144u);
    EXPECT_EQ(scanner.level(0).name(), "scan_level");

    const uint64_t n = 3ull * 1024 * 1024 + 5;  // above 1024^2
    scanner.reserve(n);
    ASSERT_EQ(scanner.levelCount(), 3u);
    // ceil(n / 1024) = 3073 entries of 6 bytes make 18438 bytes, which rounds up to 18448.
    EXPECT_EQ(scanner.level(0).size(), (3073u * 6 + 15) / 16 * 16);  // rounded up to 16 bytes
    EXPECT_EQ(scanner.level(1).size(), 1024u * 6);
    EXPECT_EQ(scanner.level(2).size(), 1024u * 6);
    const VkBuffer level0 = scanner.level(0).buffer();
    // A smaller reservation keeps the larger levels and the very same VkBuffer.
    scanner.reserve(100);
    EXPECT_EQ(scanner.levelCount(), 3u);
    EXPECT_EQ(scanner.level(0).buffer(), level0);
}

TEST_F(ScanTest, RecordingBeyondTheReservationRecordsNothing) {
    GpuBuffer data(ctx, 4 * 4096, BufferKind::Device, "data");
    const std::string message = "Scanner used beyond its reserved size; call reserve() before recording";
    try {
        scanner.scan(rec, data, 10);
        FAIL() << "no error";
    } catch (const std::logic_error& e) {
        EXPECT_EQ(e.what(), message);
    }
    scanner.reserve(1024);  // one level only
    try {
        scanner.scan(rec, data, 1025);
        FAIL() << "no error";
    } catch (const std::logic_error& e) {
        EXPECT_EQ(e.what(), message);
    }
    // Neither throw left the recorder recording, so the size check runs before any command is
    // recorded.
    EXPECT_FALSE(rec.recording());
    scanner.scan(rec, data, 0);  // nothing to do, nothing checked
    EXPECT_FALSE(rec.recording());
}
