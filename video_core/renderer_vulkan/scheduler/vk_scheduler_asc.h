// The scheduler's async-compute state (stream or lane), present only while
// one of the two modes is on. Included by the scheduler's own sources.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "video_core/renderer_vulkan/scheduler/vk_asc_timers.h"
#include "video_core/renderer_vulkan/scheduler/vk_lane_census.h"
#include "video_core/renderer_vulkan/device/vk_master_semaphore.h"
#include "video_core/renderer_vulkan/scheduler/vk_resource_pool.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Vulkan {

// The chain timer's slots (three timestamps each: top and bottom of pipe at
// the run's begin, bottom of pipe at its end).
struct Scheduler::ChainTimerState {
    vk::QueryPool pool{};
    std::array<u64, ChainTimingWindow::kSlots> ticks{};
    std::array<u32, ChainTimingWindow::kSlots> dispatches{};
    std::array<u8, ChainTimingWindow::kSlots> crossed{};
    u64 issued = 0;
    u64 collected = 0;
    u64 begin_tick = 0;
    u32 open_slot = 0;
    std::atomic<bool> open{false};
    ChainTimingWindow window;
};

// The async-compute timer's slots (start and end timestamps of a segment).
struct Scheduler::AscTimerState {
    vk::QueryPool pool{};
    std::array<u64, AscTimingWindow::kSlots> ticks{};
    std::array<std::array<u16, 3>, AscTimingWindow::kSlots> work{};
    std::array<u8, AscTimingWindow::kSlots> waited{};
    u64 issued = 0;
    u64 collected = 0;
    u32 open_slot = 0;
    std::atomic<bool> timed{false};
    // Dispatches, uploads and fault copies recorded into the open segment.
    std::array<std::atomic<u32>, 3> open_work{};
    AscTimingWindow window;
};

struct Scheduler::AscState {
    static constexpr u64 kLinkSlots = 4096;

    AscState(const Instance& instance, u32 family)
        : semaphore{instance}, pool{instance, &semaphore, family} {}

    MasterSemaphore semaphore;
    CommandPool pool;
    // The pool slot of asc_cmdbuf (stamped all ones until its submission).
    u64 cmdbuf_slot = 0;

    // The open segment (written by the thread that records stream 1).
    std::atomic<bool> seg_open{false};
    u64 seg_tick = 0;
    u64 seg_dep = 0;
    s32 seg_reason = 0;
    u64 seg_value = 0;
    std::atomic<u64> last_seg_tick{0};
    u64 last_main_wait = 0;
    // Label cut value and fallback marker of the lane.
    u64 label_cut_value = 0;
    u64 fallback_marker = 0;

    // Link ring: for main tick t, slot t % 4096 holds t and the last
    // submitted segment tick at t's submission.
    std::array<std::atomic<u64>, kLinkSlots> link_ticks{};
    std::array<std::atomic<u64>, kLinkSlots> link_values{};
    std::atomic<u64> evicted_value{0};
    std::atomic<u64> evicted_hits{0};
    std::atomic<u64> fallback_hits{0};
    std::atomic<u64> retired_refreshes{0};
    std::atomic<u64> retired_blocked{0};

    // Main waits (the submitting thread).
    u64 wait_calls = 0;
    u64 refreshes = 0;
    u64 refresh_cycles = 0;
    u64 last_refresh = 0;
    u64 main_flushes = 0;
    u64 i1_unfinished_waits = 0;
    u64 precise_waits = 0;
    std::array<u64, 4> wait_distance{};

    // Lane counters (the cutting thread).
    u64 lane_submits = 0;
    u64 deferred_cuts = 0;
    u64 flushes_for_cut = 0;
    u64 submits_before_dependency = 0;
    u64 label_cuts = 0;
    u64 fallback_calls = 0;
    u64 flushes_waiting_on_lane = 0;
    u64 raises_submitted = 0;
    u64 raises_open = 0;
    std::array<u64, 7> raises_by_kind{};
    u64 pinned_cuts = 0;
    u64 clamped_waits = 0;
    // Dispatches recorded on the lane, dispatches planned for it that ran
    // on the main stream and early dispatches never planned for it (the
    // dispatch-executing thread); segments cut before a fault's read-back.
    u64 lane_dispatches = 0;
    u64 lane_planned_main = 0;
    u64 lane_unrouted = 0;
    u64 fault_pre_cuts = 0;

    // The one-queue seam: segments held until their main batch is
    // submitted, in tick order (guarded by park_mutex, taken after
    // submit_mutex).
    struct Parked {
        vk::CommandBuffer cmdbuf;
        u64 tick;
        u64 dependency;
    };
    std::mutex park_mutex;
    std::deque<Parked> parked;
    std::atomic<u64> parked_count{0};

    // The lane recorder thread.
    std::mutex rec_mutex;
    std::condition_variable rec_work;
    std::condition_variable rec_done;
    std::deque<Callable> rec_queue;
    bool rec_busy = false;
    bool rec_waiting = false;
    bool rec_stop = false;
    u64 rec_pushes = 0;
    u64 borrow_drains = 0;
    u64 rec_pushed = 0;
    u64 rec_done_count = 0;
    s32 rec_sync_waiters = 0;
    u64 rec_sync_calls = 0;
    u64 rec_sync_waits = 0;
    u64 rec_sync_wait_cycles = 0;
    u64 rec_sync_window = 0;
    u64 rec_sync_total_waits = 0;
    std::thread recorder;

    // The lane upload FIFO, and the mutex that its submissions and the
    // back's begins of a segment's command buffer take (the pool slots).
    std::unique_ptr<LaneUploadQueue> uploads;
    std::mutex submit_mutex;

    std::unique_ptr<AscTimerState> timer;
    // The lane's censuses (lane mode with ORVANE_LANE_SEG_CENSUS=1).
    std::unique_ptr<LaneCensus> census;
};

} // namespace Vulkan
