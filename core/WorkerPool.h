#pragma once
#include <cstddef>
#include <functional>

namespace tesk::gs {

// Calls `work` for every index below `count` on a short-lived pool of max(1, min(hardware threads, 8))
// threads that take the indices in order from one shared counter; returns once every thread is joined. A
// thread whose call returns false takes no further index, which is how a cancelled pool winds down.
void parallelForEachIndex(std::size_t count, const std::function<bool(std::size_t index)>& work);

}  // namespace tesk::gs
