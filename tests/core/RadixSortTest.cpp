/*
 * Checks the GPU radix sorter against std::stable_sort on the CPU. The fixture uploads keys and
 * values into device buffers and reserves the sorter for the count. It then records the sort into
 * a CommandRecorder, submits the work and downloads whichever pair the sort reports as holding the
 * result, the original or the temporary one. Other tests cover bitWidth, calls that record
 * nothing, and the size checks that throw logic_error before anything is recorded.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

#include "core/CommandRecorder.h"
#include "core/GpuBuffer.h"
#include "core/RadixSorter.h"
#include "core/VulkanContext.h"
#include "tests/support/GpuTestSupport.h"

using namespace tesk::gs;

namespace {

// The result of one GPU sort: the downloaded arrays, whether they came from the temporary pair,
// and the number of dispatches recorded.
struct Sorted {
    std::vector<uint32_t> keys, values;
    bool inTmp = false;
    uint32_t dispatches = 0;
};

class RadixSortTest : public ::testing::Test {
  protected:
    VulkanContext& ctx = tesk::test::gpuContext();
    CommandRecorder rec{ctx, tesk::test::gpuRegistry()};
    Transfer transfer{ctx};
    RadixSorter sorter{ctx};

    // bits is the number of low key bits to sort on.
    Sorted sort(const std::vector<uint32_t>& keys, const std::vector<uint32_t>& values, uint32_t bits) {
        const uint32_t n = static_cast<uint32_t>(keys.size());
        const uint64_t bytes = uint64_t(n) * 4;
        GpuBuffer k(ctx, bytes, BufferKind::Device, "keys"), v(ctx, bytes, BufferKind::Device, "values");
        GpuBuffer kt(ctx, bytes, BufferKind::Device, "keys_tmp"),
            vt(ctx, bytes, BufferKind::Device, "values_tmp");
        transfer.upload(k, keys.data(), bytes);
        transfer.upload(v, values.data(), bytes);
        // The reservation must cover n before sort is called for n keys.
        sorter.reserve(n);
        Sorted out;
        // sort returns true when the result ended in kt and vt; that is also the pair read back
        // below.
        out.inTmp = sorter.sort(rec, k, v, kt, vt, n, bits);
        // Read before submitAndWait, while the recorded commands are still counted.
        out.dispatches = rec.dispatchCount();
        rec.submitAndWait();
        out.keys = downloadU32(transfer, out.inTmp ? kt : k, n);
        out.values = downloadU32(transfer, out.inTmp ? vt : v, n);
        return out;
    }
};

// std::stable_sort of (key, value) pairs by key.
void cpuSort(std::vector<uint32_t>& keys, std::vector<uint32_t>& values) {
    // Sorts an index permutation stably, so equal keys keep their original order, then gathers
    // keys and values through it.
    std::vector<uint32_t> order(keys.size());
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
    std::vector<uint32_t> k(keys.size()), v(keys.size());
    for (size_t i = 0; i < order.size(); ++i) {
        k[i] = keys[order[i]];
        v[i] = values[order[i]];
    }
    keys.swap(k);
    values.swap(v);
}

}  // namespace

// Zero still needs one bit, so bitWidth(0) is 1.
TEST(BitWidthTest, SmallestWidthThatHoldsTheValue) {
    struct Case {
        uint32_t v, bits;
    } cases[] = {{0, 1},           {1, 1},   {2, 2},           {3, 2},
                 {255, 8},         {256, 9}, {0x7FFFFFFF, 31}, {0x80000000u, 32},
                 {0xFFFFFFFFu, 32}};
    for (const auto& c : cases) EXPECT_EQ(bitWidth(c.v), c.bits) << c.v;
}

TEST_F(RadixSortTest, SmallExampleEndsInTheTemporaryPair) {
    // Two-bit keys; the result must land in the temporary pair.
    Sorted s = sort({3, 1, 3, 2}, {0, 1, 2, 3}, 2);
    EXPECT_TRUE(s.inTmp);
    EXPECT_EQ(s.keys, (std::vector<uint32_t>{1, 2, 3, 3}));
    // The two keys 3 keep their input order, values 0 then 2, which shows the sort is stable.
    EXPECT_EQ(s.values, (std::vector<uint32_t>{1, 3, 0, 2}));
    EXPECT_EQ(s.dispatches, 3u);  // histogram, one-level scan, scatter
}

// In the cases listed, the result is expected in the temporary pair for every width below 32 and
// in the original pair for 32.
TEST_F(RadixSortTest, MatchesStableSortForSizesAndWidths) {
    std::mt19937 rng(17);
    struct Case {
        uint32_t n, bits;
        uint32_t keyRange;  // 0: the full width
        bool inTmp;
    } cases[] = {
        {2, 32, 0, false},
        {1024, 4, 0, true},
        {1025, 12, 0, true},
        {2000, 32, 0, false},
        {2000, 12, 0, true},
        {3333, 17, 50, true},  // heavy duplicates
        {1024 * 1024 + 1, 32, 0, false},
        {1024 * 1024 + 1, 20, 1000, true},
        {70000, 1, 0, true},
    };
    for (const auto& c : cases) {
        std::vector<uint32_t> keys(c.n), values(c.n);
        // keyRange narrows the keys to a few values so that duplicates are common; otherwise the
        // keys span all values of the given width.
        const uint64_t range = c.keyRange ? c.keyRange : (c.bits == 32 ? (1ull << 32) : (1ull << c.bits));
        for (uint32_t i = 0; i < c.n; ++i) {
            keys[i] = static_cast<uint32_t>(rng() % range);
            values[i] = i;  // the original position shows stability
        }
        Sorted s = sort(keys, values, c.bits);
        cpuSort(keys, values);
        EXPECT_EQ(s.inTmp, c.inTmp) << c.n << "/" << c.bits;
        ASSERT_EQ(s.keys, keys) << c.n << "/" << c.bits;
        ASSERT_EQ(s.values, values) << c.n << "/" << c.bits;
    }
}

// Every key is the largest value, so each pass puts all pairs in one bucket and the order must
// come through unchanged.
TEST_F(RadixSortTest, AllKeysEqualKeepTheirOrder) {
    std::vector<uint32_t> keys(5000, 0xFFFFFFFFu), values(5000);
    std::iota(values.begin(), values.end(), 0u);
    Sorted s = sort(keys, values, 32);
    EXPECT_EQ(s.keys, keys);
    EXPECT_EQ(s.values, values);
}

TEST_F(RadixSortTest, TrivialSortsRecordNothing) {
    GpuBuffer k(ctx, 64, BufferKind::Device, "k"), v(ctx, 64, BufferKind::Device, "v");
    GpuBuffer kt(ctx, 64, BufferKind::Device, "kt"), vt(ctx, 64, BufferKind::Device, "vt");
    // count below 2: nothing, even without a reservation.
    EXPECT_FALSE(sorter.sort(rec, k, v, kt, vt, 1, 32));
    EXPECT_FALSE(sorter.sort(rec, k, v, kt, vt, 0, 32));
    sorter.reserve(16);
    // With no bits there are no passes, so the data stays in the original pair.
    EXPECT_FALSE(sorter.sort(rec, k, v, kt, vt, 16, 0));  // no passes: where the data already is
    // When the temporary pair is the original pair, the data is in both places and the answer is
    // true.
    EXPECT_TRUE(sorter.sort(rec, k, v, k, v, 16, 0));
    // None of these calls began a recording.
    EXPECT_FALSE(rec.recording());
}

TEST_F(RadixSortTest, ReservationCoversTheWholeHistogram) {
    sorter.reserve(4096);
    ASSERT_NE(sorter.hist(), nullptr);
    // 16384 × 6 = 98304 bytes; over 1536 blocks that is 64 bytes, sixteen 32-bit counters, per
    // block.
    EXPECT_EQ(sorter.hist()->size(), 16384u * 6);
    EXPECT_EQ(sorter.hist()->name(), "radix_hist");

    // The minimum histogram holds 1536 blocks; a sort of that many pairs must also fit the inner scan.
    const uint32_t n = 1536 * 1024;
    std::mt19937 rng(3);
    std::vector<uint32_t> keys(n), values(n);
    for (uint32_t i = 0; i < n; ++i) {
        keys[i] = rng() & 15;
        values[i] = i;
    }
    // The buffers hold n + 1 values, so for the n + 1 sort only the reservation, not the buffer
    // size, can refuse it.
    const uint64_t bytes = uint64_t(n + 1) * 4;
    GpuBuffer k(ctx, bytes, BufferKind::Device, "keys"), v(ctx, bytes, BufferKind::Device, "values");
    GpuBuffer kt(ctx, bytes, BufferKind::Device, "keys_tmp"),
        vt(ctx, bytes, BufferKind::Device, "values_tmp");
    transfer.upload(k, keys.data(), uint64_t(n) * 4);
    transfer.upload(v, values.data(), uint64_t(n) * 4);
    try {
        // One pair beyond the reserved capacity must throw logic_error and leave the recorder
        // idle.
        sorter.sort(rec, k, v, kt, vt, n + 1, 4);
        FAIL() << "no error";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "RadixSorter used beyond its reserved size");
    }
    EXPECT_FALSE(rec.recording());
    // Exactly n pairs fit; with 4-bit keys the result must land in the temporary pair.
    ASSERT_TRUE(sorter.sort(rec, k, v, kt, vt, n, 4));
    rec.submitAndWait();
    cpuSort(keys, values);
    EXPECT_EQ(downloadU32(transfer, kt, n), keys);
    EXPECT_EQ(downloadU32(transfer, vt, n), values);

    // Buffers smaller than the count are refused before anything is recorded.
    GpuBuffer tiny(ctx, 64, BufferKind::Device, "tiny");
    // tiny holds 16 values, far fewer than 1000.
    EXPECT_THROW(sorter.sort(rec, k, v, tiny, vt, 1000, 8), std::logic_error);
    EXPECT_FALSE(rec.recording());
}
