/*
 * Checks that parallelForEachIndex calls the callback exactly once per index for counts 0, 1 and
 * 5000. The calls run only on worker threads, never on the caller's, and there are at most
 * min(hardware threads, 8) of them. A callback that returns false ends its own worker, so 1000
 * refusing calls add up to exactly one call per worker.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/WorkerPool.h"

namespace tesk::gs {
namespace {

TEST(WorkerPoolTest, EveryIndexOnceOnAtMostEightThreads) {
    // hardware_concurrency may report 0, and the max keeps the bound at one thread: 0 gives 1, 4
    // gives 4, 16 gives 8.
    const unsigned expectedThreads = std::max(1u, std::min(std::thread::hardware_concurrency(), 8u));
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{5000}}) {
        std::vector<std::atomic<int>> calls(count);
        std::mutex mutex;
        std::set<std::thread::id> threads;
        parallelForEachIndex(count, [&](std::size_t i) {
            ++calls[i];
            std::lock_guard<std::mutex> lock(mutex);
            threads.insert(std::this_thread::get_id());
            return true;
        });
        for (std::size_t i = 0; i < count; ++i)
            ASSERT_EQ(calls[i].load(), 1) << "index " << i << " of " << count;
        EXPECT_LE(threads.size(), expectedThreads);
        EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u) << "the caller only waits";
    }

    // A false return stops that thread: with every call refusing, each thread takes a single index.
    std::atomic<std::size_t> refused{0};
    parallelForEachIndex(1000, [&](std::size_t) {
        ++refused;
        return false;
    });
    EXPECT_EQ(refused.load(), expectedThreads);
}

}  // namespace
}  // namespace tesk::gs
