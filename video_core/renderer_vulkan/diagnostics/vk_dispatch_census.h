// The dispatch entries' time census (the back statistics window's lane split).
#pragma once

#include <atomic>

#include "common/fault_monitor.h"
#include "common/types.h"
#include "video_core/amdgpu/channel/cp_split.h"
#include "video_core/amdgpu/diagnostics/split_back_stats.h"

namespace Vulkan {

// The command processor's time census of a dispatch entry (the back-cycle
// accounts on, the command-processor thread): its ticks and a count, also
// in the early compute service's pair while that service runs; on every
// way out. Every dispatch entry holds one: the direct ones and the split
// channel's dispatch records on the back.
struct DispatchTimeCensus {
    const bool on = VideoCore::g_lb_on && Common::FaultMonitor::t_is_cp_thread;
    const bool in_service = on && VideoCore::g_lb_in_service;
    const u64 start = on ? AmdGpu::CpSplit::Tsc() : 0;

    ~DispatchTimeCensus() {
        if (!on) {
            return;
        }
        const u64 ticks = AmdGpu::CpSplit::Tsc() - start;
        VideoCore::BackCycleSums& sums = VideoCore::g_g1;
        sums.cp_dispatches.fetch_add(1, std::memory_order_relaxed);
        sums.cp_dispatch_cycles.fetch_add(ticks, std::memory_order_relaxed);
        if (in_service) {
            sums.service_dispatches.fetch_add(1, std::memory_order_relaxed);
            sums.service_dispatch_cycles.fetch_add(ticks, std::memory_order_relaxed);
        }
    }
};

} // namespace Vulkan
