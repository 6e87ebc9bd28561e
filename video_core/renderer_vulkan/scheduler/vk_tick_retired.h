// Whether the GPU finished everything tied to a scheduler tick: the main
// queue's work (the master semaphore's cached value refreshed once when it
// is behind) and the async-compute work linked to that tick. Never waits.
// The bindless table's rotation and the descriptor-heap rings reuse memory
// the GPU may still read only once this holds.
#pragma once

#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Vulkan {

inline bool TickRetired(Scheduler& scheduler, u64 tick) {
    if (!scheduler.IsFree(tick)) {
        scheduler.GetMasterSemaphore()->Refresh();
        if (!scheduler.IsFree(tick)) {
            return false;
        }
    }
    return scheduler.AscTickDone(tick);
}

} // namespace Vulkan
