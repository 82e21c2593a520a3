/*
 * Records a multi-level exclusive prefix sum. scan_block is dispatched over blocks of 1024 values
 * and writes one total per block into that level's buffer. scanLevel then scans those totals one
 * level up and adds them back with scan_add. levels_[l] holds the block sums of level l, so
 * reserve must size every level before recording. fits walks the same chain of levels, so a short
 * reservation throws before any dispatch is recorded.
 */
#include "core/Scanner.h"

#include <algorithm>
#include <stdexcept>

#include "core/CommandRecorder.h"
#include "core/VulkanContext.h"

namespace tesk::gs {

namespace {

uint64_t blocksOf(uint64_t n) {
    return (n + kScanBlockSize - 1) / kScanBlockSize;
}

[[noreturn]] void throwNotReserved() {
    throw std::logic_error("Scanner used beyond its reserved size; call reserve() before recording");
}

// Whether levels from `level` on can scan n values.
bool fits(const std::vector<GpuBuffer>& levels, uint64_t n, uint64_t level) {
    // Walks the chain of levels: n values need ceil(n / 1024) entries at this level, and those
    // entries become the next level's input. For example, n = 3,000,000 needs 2930 entries, then
    // 3, then 1, and the walk stops at the level with a single block.
    for (uint64_t l = level; n != 0; ++l) {
        const uint64_t blocks = blocksOf(n);
        if (l >= levels.size() || levels[l].size() / 4 < blocks) return false;
        if (blocks < 2) break;
        n = blocks;
    }
    return true;
}

}  // namespace

Scanner::Scanner(VulkanContext& context) : context_(&context) {}

void Scanner::reserve(uint64_t n) {
    uint64_t m = n;
    for (size_t level = 0;; ++level) {
        m = blocksOf(m);
        if (level >= levels_.size() || levels_[level].size() < 4 * m) {
            // Allocates max(m, 1024) * 6 bytes, which covers the 4 * m bytes that fits checks for.
            GpuBuffer fresh(*context_, std::max<uint64_t>(m, kScanBlockSize) * 6, BufferKind::Device,
                            "scan_level");
            if (level >= levels_.size())
                levels_.push_back(std::move(fresh));
            else
                levels_[level] = std::move(fresh);
        }
        if (m < 2) break;
    }
}

void Scanner::checkReserved(uint64_t count) const {
    if (!fits(levels_, count, 0)) throwNotReserved();
}

void Scanner::scan(CommandRecorder& rec, GpuBuffer& data, uint32_t count) {
    scanLevel(rec, data, count, 0);
}

void Scanner::scanLevel(CommandRecorder& rec, GpuBuffer& data, uint32_t count, uint64_t level) {
    if (count == 0) return;
    // Check every level first, so that a short reservation records nothing at all.
    if (!fits(levels_, count, level)) throwNotReserved();
    const uint32_t blocks = static_cast<uint32_t>(blocksOf(count));
    GpuBuffer& sums = levels_[level];
    const uint32_t push[1] = {count};
    // Dispatches 256 invocations per block and passes the value count as the only push constant.
    rec.dispatch1D("scan_block", {data, sums}, push, sizeof(push), uint64_t(blocks) * 256);
    // With a single block, the block scan alone is the result; otherwise the block totals are
    // scanned one level up before scan_add adds them back.
    if (blocks >= 2) {
        scanLevel(rec, sums, blocks, level + 1);
        rec.dispatch1D("scan_add", {data, sums}, push, sizeof(push), count);
    }
}

}  // namespace tesk::gs
