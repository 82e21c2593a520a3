/*
 * Spreads a callback over an index range on a few threads that draw indices from one atomic
 * counter, so each index is handed out at most once.
 */
#include "core/WorkerPool.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace tesk::gs {

void parallelForEachIndex(std::size_t count, const std::function<bool(std::size_t index)>& work) {
    std::atomic<std::size_t> next{0};
    const auto worker = [&] {
        for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1))
            if (!work(i)) return;
    };
    // With 12 hardware threads this gives 8; when hardware_concurrency() reports 0, max still
    // yields one thread.
    const unsigned threadCount = std::max(1u, std::min(std::thread::hardware_concurrency(), 8u));
    std::vector<std::thread> threads;
    threads.reserve(threadCount);
    for (unsigned t = 0; t < threadCount; ++t) threads.emplace_back(worker);
    for (std::thread& thread : threads) thread.join();
}

}  // namespace tesk::gs
