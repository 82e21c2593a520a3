/*
 * Reads the device's memory budget, heap size and largest allocation, and hands them to the pure
 * computeGpuFit.
 */
#include "core/TrainConfig.h"
#include "core/VulkanContext.h"

namespace tesk::gs {

GpuFit computeGpuFit(const VulkanContext& context, int32_t width, int32_t height) {
    uint64_t usage = 0, budget = 0;
    context.memoryBudget(usage, budget);
    const DeviceInfo& info = context.info();
    return computeGpuFit(info.deviceLocalBytes, usage, budget, info.maxAllocationSize, width, height);
}

}  // namespace tesk::gs
