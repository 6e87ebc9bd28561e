// Bind-time lane uploads (ORVANE_LANE_BIND_UPLOADS): a main-stream read's
// upload of CPU-written bytes that no main-stream read still needs goes to
// the async-compute lane, and the main stream waits for it.
// Lane uploads (ORVANE_LANE_DEFER_UPLOAD 2 or 3): the CPU side of an upload
// recorded on the async-compute lane, the page protections and the guest
// reads into staging memory, runs on the scheduler's lane upload thread
// after the command-processor thread has recorded the copy; the segment
// that carries the copy is submitted behind it. Mode 3 verifies afterwards
// that the pages read there were not written unnoticed.
#include <algorithm>
#include <optional>
#include <cstring>
#include <utility>
#include <vector>

#include "common/fault_monitor.h"
#include "core/memory.h"
#include "core/startup_switches.h"
#include "interface/runtime_api.h"
#include "video_core/buffer_cache/cache/buffer_cache.h"
#include "video_core/buffer_cache/lanes/lane_producer.h"
#include "video_core/buffer_cache/lanes/lane_war.h"
#include "video_core/buffer_cache/lanes/lane_write_census.h"
#include "video_core/buffer_cache/readback/readback_switches.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace VideoCore {

namespace {

// One lane upload's CPU side, run on the lane upload thread in the order
// handed over: it owns copies of the call's protections, copies and
// verification entries (the next synchronisation reuses the cache's).
struct LaneUploadWork {
    const PageManager* manager;
    std::vector<PageManager::ProtectRange> protects;
    std::vector<BufferCache::DeferredCopy> copies;
    std::vector<LaneVerifyEntry> verify;

    void operator()() {
        manager->ReconcileProtection(protects);
        bool failed = false;
        for (const BufferCache::DeferredCopy& copy : copies) {
            u8* host = reinterpret_cast<u8*>(copy.host_dst);
            if (!runtime_memory_read_backing(copy.guest_addr, host, copy.size)) {
                // The range was mapped when the copy was recorded; what is
                // gone since reads as zeros.
                std::memset(host, 0, copy.size);
                LaneDeferVerifyCountUnbackedAtFifo();
                failed = true;
            }
        }
        if (!failed && !verify.empty()) {
            LaneDeferVerifyArm(verify);
        }
    }
};

} // namespace

std::optional<u32> BufferCache::LaneBindUpload(Buffer& buffer, u64 address, u32 size,
                                               bool is_written, bool is_texel_buffer,
                                               Common::BufferSampleProbe* sample) {
    if (Vulkan::Scheduler::t_lane_mode || !Common::FaultMonitor::t_is_cp_thread ||
        scheduler.GetAscSemaphore() == nullptr || size == 0 || scheduler.ActiveStream() != 0 ||
        is_texel_buffer) {
        return std::nullopt;
    }
    const u64 tick = scheduler.CurrentTick();
    const Vulkan::Scheduler::AscSegmentView segment = scheduler.Segment();
    if (segment.open && segment.dependency >= tick) {
        return std::nullopt;
    }
    // The binding's hint for this very range, consumed either way.
    u64 hinted_end = 0;
    if (g_q31_pre && g_q31_pre_tick == tick && g_q31_pre_lo == address) {
        hinted_end = g_q31_pre_hi;
    }
    g_q31_pre = false;
    const u64 end = address + size;
    if (!memory_tracker->IsRegionCpuModified(address, size)) {
        return std::nullopt;
    }
    if (hinted_end != end && !LaneProbeCovers(address, end, tick)) {
        return std::nullopt;
    }
    if (memory_tracker->IsRegionGpuModified(address, size)) {
        return std::nullopt;
    }
    g_lc_done = scheduler.GetMasterSemaphore()->ReadGpuTick();
    const u64 producer = LaneProducerTick(address, end);
    if (producer >= tick) {
        return std::nullopt;
    }
    // On the lane, behind the newest lane producer of the range; the inner
    // call cannot come back here (it records on the lane).
    scheduler.SwitchStream(1);
    scheduler.LaneWaitTick(producer, 0, 0, static_cast<s32>(g_lc_hit_wk), 0);
    const u64 before = upload_bytes_total;
    const u32 result = SynchronizeBuffer(buffer, address, size, is_written, false, sample);
    scheduler.SwitchStream(0);
    if (upload_bytes_total != before) {
        // The main stream reads what the lane uploaded: it waits for it.
        scheduler.LaneFallbackMain();
        if (++lane_bind_routes % 16384 == 0) {
            LOG_INFO(Render, "q31: {} bind-time uploads routed to the lane", lane_bind_routes);
        }
    }
    return result;
}

void BufferCache::LogLaneBindRoutes() const {
    if (g_lane_bind_uploads && lane_bind_routes != 0) {
        LOG_INFO(Render, "q31: {} bind-time uploads routed to the lane", lane_bind_routes);
    }
}

bool BufferCache::LaneUploadHere() const {
    return Core::Switches::deferred_protect && g_lane_on && Vulkan::Scheduler::t_lane_mode &&
           Common::FaultMonitor::t_is_cp_thread && scheduler.IsLaneUpload();
}

void BufferCache::HandLaneUpload() {
    const bool mapped = std::ranges::all_of(pending_copies, [](const DeferredCopy& copy) {
        return runtime_memory_is_mapped(copy.guest_addr, copy.size);
    });
    if (!mapped) {
        // Nothing unmapped is read later on another thread: all of it here.
        LaneDeferVerifyCountUnbackedInline();
        page_manager.ReconcileProtection(pending_protects);
        for (const DeferredCopy& copy : pending_copies) {
            u8* host = reinterpret_cast<u8*>(copy.host_dst);
            if (!runtime_memory_read_backing(copy.guest_addr, host, copy.size)) {
                Core::Memory()->CopySparseMemory(copy.guest_addr, host, copy.size);
            }
        }
        return;
    }
    std::vector<LaneVerifyEntry> verify;
    if (LaneDeferUploadMode() == 3) {
        for (const DeferredCopy& copy : pending_copies) {
            LaneDeferVerifyRegister(copy.guest_addr, copy.host_dst, copy.size, verify);
        }
    }
    if (pending_copies.empty() && pending_protects.empty()) {
        return;
    }
    ++lane_upload_jobs;
    scheduler.LaneUploadDefer(
        LaneUploadWork{&page_manager, pending_protects, pending_copies, std::move(verify)});
}

void BufferCache::CheckLaneUploads(u64 address, u32 size) {
    struct State {
        MemoryTracker& tracker;
    } state{*memory_tracker};
    const LaneVerifyPageState pages{
        &state,
        [](void* user, u64 page) {
            return static_cast<State*>(user)->tracker.IsRegionCpuModified(page, 4096);
        },
        [](void* user, u64 page) {
            return static_cast<State*>(user)->tracker.IsRegionGpuModified(page, 4096);
        },
        [](void*, u64 page, void* bytes) { return runtime_memory_read_backing(page, bytes, 4096); },
    };
    LaneDeferVerifyCheck(address, size, pages);
}

void BufferCache::LogLaneVerify() {
    const LaneVerifyCounters c = LaneDeferVerifyRead();
    LOG_INFO(Render,
             "q36 verify: compares {} lost_write {} raced {} dropped {} unbacked_at_fifo {} "
             "unbacked_inline {} tracked {} (cap 8192: at the cap verification stops)",
             c.compares, c.lost_write, c.raced, c.dropped, c.unbacked_at_fifo, c.unbacked_inline,
             c.tracked);
}

void BufferCache::StopLaneUploads() {
    if (!scheduler.IsLaneUpload()) {
        return;
    }
    // The jobs read guest memory into this cache's staging buffer and apply
    // protections through its page manager: all of them run first.
    scheduler.LaneUploadDrain();
    if (LaneDeferUploadMode() == 3 && Common::Log::ShouldLog(Common::Log::Level::Info)) {
        LogLaneVerify();
    }
}

} // namespace VideoCore
