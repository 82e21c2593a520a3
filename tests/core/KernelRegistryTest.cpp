/*
 * Tests the SPIR-V layout reader, the embedded kernel table, the kernel registry's caching and
 * lookup, grid sizing for one-dimensional dispatches, and the command recorder's checks, batching,
 * descriptor pools, timeouts and profiling. The pure tests work on hand-built SPIR-V words and a
 * default DeviceInfo. The fixture tests take a GPU context and registry from test support and
 * record into a CommandRecorder, while Transfer uploads, fills and downloads immediately, outside
 * any batch. A rule that recurs throughout: a refused call either throws before recording or drops
 * the whole open batch, so recording() is false afterwards.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "core/CommandRecorder.h"
#include "core/EmbeddedShaders.h"
#include "core/GpuBuffer.h"
#include "core/KernelRegistry.h"
#include "core/VulkanContext.h"
#include "tests/support/GpuTestSupport.h"

using namespace tesk::gs;

namespace {

// Returns the message of any std::exception that f throws, or an empty string if f returns
// normally; other exception types are not caught.
std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// The table names of kernels.list, in order, whose sources exist.
std::vector<std::string> listedKernels() {
    // Lines that don't give two fields, or whose name starts with '#', are skipped, and a name is
    // kept only if its source file opens; the embedded table is expected to equal this list.
    const std::string dir = std::string(TESK_SOURCE_DIR) + "/core/kernels/";
    std::ifstream in(dir + "kernels.list");
    std::vector<std::string> names;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name, source;
        if (!(fields >> name >> source) || name[0] == '#') continue;
        if (std::ifstream(dir + source)) names.push_back(name);
    }
    return names;
}

// Builds an instruction's first word, with the word count in the high 16 bits and the opcode in
// the low 16.
uint32_t op(uint32_t words, uint32_t opcode) {
    return (words << 16) | opcode;
}

}  // namespace

TEST(SpirvLayoutTest, ReadsBindingsAndLocalSize) {
    // Five-word header: magic number, version 1.3, generator, id bound 100 and schema.
    std::vector<uint32_t> m = {0x07230203, 0x00010300, 0, 100, 0};
    m.insert(m.end(), {op(6, 16), 4, 17, 64, 2, 1});  // OpExecutionMode %main LocalSize 64 2 1
    // The bindings are 3 and 1, yet bindingCount is 4: the count is one past the highest binding,
    // not the number of decorations.
    m.insert(m.end(), {op(4, 71), 10, 33, 3});        // OpDecorate %x Binding 3
    m.insert(m.end(), {op(4, 71), 11, 34, 0});        // DescriptorSet: ignored
    m.insert(m.end(), {op(4, 71), 12, 33, 1});
    SpirvLayout l = readSpirvLayout(m.data(), m.size());
    EXPECT_EQ(l.bindingCount, 4u);
    EXPECT_EQ(l.localSize, (std::array<uint32_t, 3>{64, 2, 1}));

    // A zero word count ends the walk; so does a truncated instruction at the end.
    std::vector<uint32_t> stop = m;
    // The zero inserted at word 5 becomes the first instruction's word count, which ends the walk
    // before any decoration is read.
    stop.insert(stop.begin() + 5, 0u);
    EXPECT_EQ(readSpirvLayout(stop.data(), stop.size()).bindingCount, 0u);
    // The OpDecorate claims four words but only three remain.
    std::vector<uint32_t> cut = {0x07230203, 0, 0, 0, 0, op(4, 71), 1, 33};
    EXPECT_EQ(readSpirvLayout(cut.data(), cut.size()).bindingCount, 0u);
    // With only the header, localSize defaults to {1, 1, 1}.
    EXPECT_EQ(readSpirvLayout(cut.data(), 5).localSize, (std::array<uint32_t, 3>{1, 1, 1}));

    // Fewer than five words and a byte-swapped magic number both throw the same message.
    EXPECT_EQ(errorOf([&] { readSpirvLayout(m.data(), 4); }), "not a SPIR-V module");
    m[0] = 0x03022307;
    EXPECT_EQ(errorOf([&] { readSpirvLayout(m.data(), m.size()); }), "not a SPIR-V module");
}

TEST(EmbeddedKernelsTest, TableFollowsTheListAndModulesDeclareTheirLayout) {
    std::vector<std::string> names;
    // The table ends at an entry whose name is null.
    for (const EmbeddedShader* s = kEmbeddedShaders; s->name != nullptr; ++s) names.push_back(s->name);
    EXPECT_EQ(names, listedKernels());

    struct Want {
        const char* name;
        uint32_t bindings;
    } wants[] = {{"scan_block", 2}, {"scan_add", 2}, {"radix_hist", 2}, {"radix_scatter", 5}};
    for (const auto& w : wants) {
        const EmbeddedShader* s = kEmbeddedShaders;
        while (s->name != nullptr && std::strcmp(s->name, w.name) != 0) ++s;
        ASSERT_NE(s->name, nullptr) << w.name;
        // bytes / 4 turns the byte size into the word count that readSpirvLayout takes.
        SpirvLayout l = readSpirvLayout(s->code, s->bytes / 4);
        EXPECT_EQ(l.bindingCount, w.bindings) << w.name;
        EXPECT_EQ(l.localSize, (std::array<uint32_t, 3>{256, 1, 1})) << w.name;
        // Header word 1 holds the SPIR-V version.
        EXPECT_EQ(s->code[1], 0x00010300u) << w.name << " is not SPIR-V 1.3";
    }
}

TEST(KernelRegistryTest, BuildsOncePerNameAndMatchesExactly) {
    // Kernels are built on first request and cached by name: the second request returns the same
    // object and builtCount stays 1, while lookups that differ only in case or are prefixes fail
    // without building anything.
    KernelRegistry registry(tesk::test::gpuContext());
    const Kernel& a = registry.kernel("scan_add");
    const Kernel& b = registry.kernel("scan_add");
    EXPECT_EQ(&a, &b);
    EXPECT_EQ(registry.builtCount(), 1u);
    EXPECT_EQ(a.bindingCount, 2u);
    EXPECT_EQ(a.localSize[0], 256u);
    EXPECT_EQ(errorOf([&] { registry.kernel("Scan_add"); }), "No embedded shader named 'Scan_add'");
    EXPECT_EQ(errorOf([&] { registry.kernel("scan"); }), "No embedded shader named 'scan'");
    EXPECT_EQ(registry.builtCount(), 1u);

    const DeviceInfo& info = tesk::test::gpuContext().info();
    EXPECT_EQ(registry.rasterizeBackwardVariant(), std::string("rasterize_backward:SG=") +
                                                       (info.subgroupReduce ? "1" : "0") +
                                                       ",NATIVE_ATOMIC=" + (info.floatAtomics ? "1" : "0"));
}

TEST(CommandRecorderTest, GridOfOneDimensionalDispatches) {
    // A default DeviceInfo whose maxWorkGroupCountX is the only field set for each case.
    DeviceInfo info;
    struct Case {
        uint64_t count;
        uint32_t maxX;
        uint32_t x;
        uint64_t y;
    } cases[] = {
        {0, 65535, 0, 0},
        {1, 65535, 1, 1},
        {256, 65535, 1, 1},
        {257, 65535, 2, 1},
        {65535ull * 256, 65535, 65535, 1},
        {65535ull * 256 + 1, 65535, 65535, 2},
        {1ull << 24, 1024, 1024, 64},
        {(1ull << 24) + 1, 1024, 1024, 65},
        {1000, 1u << 31, 4, 1},
        {(1ull << 31) * 256, 1u << 31, 65535, 32769},
    };
    for (const auto& c : cases) {
        info.maxWorkGroupCountX = c.maxX;
        // Groups are ceil(count / 256); x is that number capped by maxX, and in these cases never
        // above 65535, and y = ceil(groups / x). Example: 2^24 items make 65536 groups, so maxX
        // 1024 gives 1024 x 64, and one more item gives 65537 groups and y = 65.
        Grid1D g = grid1D(c.count, 256, info);
        EXPECT_EQ(g.x, c.x) << c.count;
        EXPECT_EQ(g.y, c.y) << c.count;
    }
}

// Each test gets a new recorder and Transfer, but the context and registry are shared through test
// support.
class RecorderTest : public ::testing::Test {
  protected:
    VulkanContext& ctx = tesk::test::gpuContext();
    KernelRegistry& registry = tesk::test::gpuRegistry();
    CommandRecorder rec{ctx, registry};
    Transfer transfer{ctx};
};

TEST_F(RecorderTest, RefusesBadDispatchesBeforeRecording) {
    GpuBuffer a(ctx, 4096, BufferKind::Device, "a");
    GpuBuffer b(ctx, 4096, BufferKind::Device, "b");
    GpuBuffer released(ctx, 16, BufferKind::Device, "gone");
    released.release();
    // 33 words make the 132-byte size readable; 4 bytes is accepted later, while 6 and 132 are
    // refused for scan_add.
    const uint32_t push[33] = {16};
    struct Case {
        std::function<void()> call;
        std::string error;
    } cases[] = {
        {[&] {
             rec.dispatch1D("radix_scatter", {a, b, a, b}, push, 12, 16);
         },
         "kernel 'radix_scatter' expects 5 buffers, got 4"},
        {[&] {
             rec.dispatch1D("scan_add", {a, b}, push, 132, 16);
         },
         "bad push constant size for scan_add"},
        {[&] {
             rec.dispatch1D("scan_add", {a, b}, push, 6, 16);
         },
         "bad push constant size for scan_add"},
        {[&] {
             rec.dispatch1D("scan_add", {a, nullptr}, push, 4, 16);
         },
         "kernel 'scan_add' binding 1 is not allocated"},
        {[&] {
             rec.dispatch1D("scan_add", {released, a}, push, 4, 16);
         },
         "kernel 'scan_add' binding 0 is not allocated"},
        {[&] {
             // This is one item more than 65535 x 65535 groups of 256.
             rec.dispatch1D("scan_add", {a, b}, push, 4, 65535ull * 65535 * 256 + 1);
         },
         "dispatch too large for scan_add"},
        {[&] { rec.dispatch("no_such_kernel", {a}, push, 4, 1, 1, 1); },
         "No embedded shader named 'no_such_kernel'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf(c.call), c.error);
        EXPECT_FALSE(rec.recording());
    }
    // Zero groups or items record nothing and check nothing.
    rec.dispatch("scan_add", {a}, push, 6, 0, 1, 1);
    rec.dispatch1D("scan_add", {a}, push, 6, 0);
    EXPECT_FALSE(rec.recording());
}

TEST_F(RecorderTest, RefusesBindingsAboveTheStorageRange) {
    const uint64_t limit = ctx.info().maxStorageBufferRange;
    // The test needs an allocation 16 bytes over the storage limit and a limit of at most 2^31,
    // otherwise it skips.
    if (limit + 16 > ctx.info().maxAllocationSize || limit > (1ull << 31))
        GTEST_SKIP() << "limit too high to test";
    GpuBuffer big(ctx, limit + 16, BufferKind::Device, "wide");
    GpuBuffer sums(ctx, 64, BufferKind::Device, "sums");
    const uint32_t push[1] = {16};
    EXPECT_EQ(errorOf([&] {
                  rec.dispatch1D("scan_add", {big, sums}, push, 4, 16);
              }),
              "Buffer 'wide' (" + std::to_string((limit + 16) >> 20) +
                  " MB) is above this GPU's storage-buffer limit of " + std::to_string(limit >> 20) +
                  " MB for kernel 'scan_add'");
    EXPECT_FALSE(rec.recording());
    // A window of it within the limit is fine.
    rec.dispatch1D("scan_add", {BufferBinding(big, 0, limit), sums}, push, 4, 16);
    EXPECT_TRUE(rec.recording());
    rec.submitAndWait();
}

TEST_F(RecorderTest, FailureMidBatchDropsTheWholeBatch) {
    GpuBuffer a(ctx, 64, BufferKind::Device, "a");
    // transfer.fill runs at once while rec.fill is only recorded; the failing dispatch (one buffer
    // for a two-binding kernel) drops that recorded fill too, so the buffer still reads 1.
    transfer.fill(a, 1);
    rec.fill(a, 7);
    EXPECT_TRUE(rec.recording());
    const uint32_t push[1] = {16};
    EXPECT_THROW(rec.dispatch1D("scan_add", {a}, push, 4, 16), std::runtime_error);
    EXPECT_FALSE(rec.recording());
    rec.submitAndWait();  // nothing left to run
    EXPECT_EQ(downloadU32(transfer, a, 16), std::vector<uint32_t>(16, 1));

    rec.fill(a, 9);
    // copy takes (source, destination, bytes, source offset, destination offset); here bytes 0..32
    // and 16..48 of the same buffer overlap, which throws and drops the fill of 9.
    EXPECT_THROW(rec.copy(a, a, 32, 0, 16), std::logic_error);
    EXPECT_FALSE(rec.recording());
    rec.submitAndWait();
    EXPECT_EQ(downloadU32(transfer, a, 16), std::vector<uint32_t>(16, 1));
}

TEST_F(RecorderTest, FillRoundsAndCutsAtTheEnd) {
    GpuBuffer b(ctx, 16, BufferKind::Device, "b16");
    struct Case {
        uint64_t bytes, offset;
        std::vector<uint32_t> want;
    } cases[] = {
        {6, 0, {5, 5, 0, 0}},
        {20, 8, {0, 0, 5, 5}},
        {VK_WHOLE_SIZE, 4, {0, 5, 5, 5}},
        {0, 0, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        transfer.fill(b, 0);
        // A byte count that is not a multiple of 4 rounds up (6 fills two words), one that runs
        // past the end is cut there (20 at offset 8 fills two words), and 0 fills nothing.
        rec.fill(b, 5, c.bytes, c.offset);
        rec.submitAndWait();
        EXPECT_EQ(downloadU32(transfer, b, 4), c.want) << c.bytes << "@" << c.offset;
    }
    // Refused: an offset that is not word-aligned (2), and an offset at the very end (16), even
    // with VK_WHOLE_SIZE.
    EXPECT_THROW(rec.fill(b, 5, 4, 2), std::logic_error);
    EXPECT_THROW(rec.fill(b, 5, 4, 16), std::logic_error);
    EXPECT_THROW(rec.fill(b, 5, VK_WHOLE_SIZE, 16), std::logic_error);
    EXPECT_FALSE(rec.recording());
}

TEST_F(RecorderTest, CopiesWithinBoundsOnly) {
    GpuBuffer src(ctx, 64, BufferKind::Device, "src");
    GpuBuffer dst(ctx, 32, BufferKind::Device, "dst");
    std::vector<uint32_t> data(16);
    for (uint32_t i = 0; i < 16; ++i) data[i] = i + 1;
    transfer.upload(src, data.data(), 64);
    transfer.fill(dst, 0);
    // Source bytes 32..48 hold the values 9..12 and land at destination byte 8, which is words
    // 2..5.
    rec.copy(src, dst, 16, 32, 8);
    // Source bytes 0..8 are copied to 56..64, so source word 15 becomes 2.
    rec.copy(src, src, 8, 0, 56);  // same buffer, no overlap
    // A zero-byte copy is accepted even with offsets far past both ends, and changes nothing.
    rec.copy(src, dst, 0, 1000, 1000);
    rec.submitAndWait();
    EXPECT_EQ(downloadU32(transfer, dst, 8), (std::vector<uint32_t>{0, 0, 9, 10, 11, 12, 0, 0}));
    EXPECT_EQ(downloadU32(transfer, src, 16)[15], 2u);

    // Each refused case is one range over its end (56 + 16 > 64, 24 + 16 > 32) or an overlap
    // within one buffer (0..16 against 8..24).
    EXPECT_EQ(errorOf([&] { rec.copy(src, dst, 16, 56, 0); }), "copy past the end of 'src'");
    EXPECT_EQ(errorOf([&] { rec.copy(src, dst, 16, 0, 24); }), "copy past the end of 'dst'");
    EXPECT_EQ(errorOf([&] { rec.copy(src, src, 16, 0, 8); }), "copy within 'src' overlaps itself");
    EXPECT_FALSE(rec.recording());
}

TEST_F(RecorderTest, LongBatchesSpillIntoMoreDescriptorPools) {
    rec.submitAndWait();  // nothing recorded: returns at once
    rec.submitAndWait();
    GpuBuffer data(ctx, 4 * 2048, BufferKind::Device, "data");
    GpuBuffer sums(ctx, 8, BufferKind::Device, "sums");
    std::vector<uint32_t> start(2048);
    for (uint32_t i = 0; i < 2048; ++i) start[i] = i;
    const uint32_t offsets[2] = {3, 1000};
    transfer.upload(data, start.data(), start.size() * 4);
    transfer.upload(sums, offsets, 8);
    const uint32_t push[1] = {2048};
    // 600 dispatches need more descriptor sets than one pool gives, so a second pool opens;
    // submitting resets the current pool to 0 but keeps both pools for the next batch.
    for (int i = 0; i < 600; ++i) rec.dispatch1D("scan_add", {data, sums}, push, 4, 2048);
    EXPECT_EQ(rec.dispatchCount(), 600u);
    EXPECT_EQ(rec.descriptorPoolCount(), 2u);
    EXPECT_EQ(rec.currentPool(), 1u);
    rec.submitAndWait();
    EXPECT_EQ(rec.currentPool(), 0u);
    auto out = downloadU32(transfer, data, 2048);
    // Each dispatch adds sums[i / 1024] to element i, so after 600 of them element i holds i + 600
    // times the offset of its 1024-block.
    for (uint32_t i = 0; i < 2048; ++i) ASSERT_EQ(out[i], i + 600 * offsets[i / 1024]) << i;

    for (int i = 0; i < 10; ++i) rec.dispatch1D("scan_add", {data, sums}, push, 4, 2048);
    EXPECT_EQ(rec.descriptorPoolCount(), 2u);
    EXPECT_EQ(rec.currentPool(), 0u);
    rec.submitAndWait();
    // Element 0 started at 0 and has had 3 added 610 times, 600 in the first batch and 10 in this
    // one.
    EXPECT_EQ(downloadU32(transfer, data, 1)[0], 610u * 3);
}

TEST_F(RecorderTest, TimedOutBatchIsNeverFreedWhileItMayRun) {
    const uint32_t n = 1 << 20;
    std::vector<uint32_t> ones(n, 1);
    {
        GpuBuffer data(ctx, n * 4, BufferKind::Device, "slow");
        GpuBuffer sums(ctx, 4 * 1024, BufferKind::Device, "slow_sums");
        transfer.upload(data, ones.data(), n * 4);
        transfer.fill(sums, 1);
        const uint32_t push[1] = {n};
        for (int i = 0; i < 200; ++i) rec.dispatch1D("scan_add", {data, sums}, push, 4, n);
        // A zero wait limit makes the wait give up while the 200 dispatches may still be running.
        rec.setWaitLimit(std::chrono::nanoseconds(0));
        EXPECT_EQ(errorOf([&] { rec.submitAndWait(); }), "GPU work did not finish within 120 s");
        EXPECT_TRUE(ctx.hasStalledWork());
        // Leaving the scope frees both buffers: they must wait for the batch (the validation layer would
        // report memory freed while in use).
    }
    // Destroying the buffers waited for the stalled batch, and with that wait done no stalled work
    // is reported.
    EXPECT_FALSE(ctx.hasStalledWork());
    // The recorder carries on with fresh command objects.
    rec.setWaitLimit(std::chrono::seconds(120));
    GpuBuffer b(ctx, 16, BufferKind::Device, "after");
    rec.fill(b, 3);
    rec.submitAndWait();
    EXPECT_EQ(downloadU32(transfer, b, 4), std::vector<uint32_t>(4, 3));
}

TEST_F(RecorderTest, ProfileAttributesGpuTimeToSections) {
    // setProfiling reports whether profiling could actually be turned on.
    ASSERT_TRUE(rec.setProfiling(true));  // lavapipe writes timestamps on its compute queue
    const uint32_t n = 1u << 20;
    GpuBuffer data(ctx, 4ull * n, BufferKind::Device, "data");
    GpuBuffer sums(ctx, 4ull * (n / 1024 + 1), BufferKind::Device, "sums");
    transfer.fill(data, 0);
    transfer.fill(sums, 0);
    const uint32_t push[1] = {n};
    const uint32_t one[1] = {1};

    // Work recorded before the first section is not counted; a name met twice adds up.
    rec.dispatch1D("scan_add", {data, sums}, push, 4, n);
    rec.section("heavy");
    for (int i = 0; i < 20; ++i) rec.dispatch1D("scan_add", {data, sums}, push, 4, n);
    rec.section("light");
    rec.dispatch1D("scan_add", {data, sums}, one, 4, 1);
    rec.section("heavy");
    rec.dispatch1D("scan_add", {data, sums}, push, 4, n);
    rec.submitAndWait();
    // takeProfile returns the time totalled per section name and clears it, so a second call is
    // empty.
    std::map<std::string, double> profile = rec.takeProfile();
    ASSERT_EQ(profile.size(), 2u);
    EXPECT_GT(profile["heavy"], 0.0);
    EXPECT_GE(profile["light"], 0.0);
    // heavy covers 21 dispatches over 2^20 items, while light covers one dispatch of a single
    // item.
    EXPECT_GT(profile["heavy"], 5.0 * profile["light"]);
    EXPECT_TRUE(rec.takeProfile().empty());

    // More sections than the batch has timestamps for: the rest goes uncounted, the batch still runs.
    for (int i = 0; i < 100; ++i) {
        rec.section(i % 2 ? "odd" : "even");
        rec.dispatch1D("scan_add", {data, sums}, one, 4, 1);
    }
    rec.submitAndWait();
    // Both names still show up even though some sections got no timestamps.
    EXPECT_EQ(rec.takeProfile().size(), 2u);

    // A discarded batch and a batch begun before profiling was on count nothing; off records nothing.
    rec.section("dropped");
    rec.discard();
    rec.setProfiling(false);
    rec.dispatch1D("scan_add", {data, sums}, one, 4, 1);
    rec.setProfiling(true);
    rec.section("late");
    rec.submitAndWait();
    rec.setProfiling(false);
    // A section named while profiling is off leaves no entry, and submitting with nothing recorded
    // adds none.
    rec.section("off");
    rec.submitAndWait();
    EXPECT_TRUE(rec.takeProfile().empty());
}
