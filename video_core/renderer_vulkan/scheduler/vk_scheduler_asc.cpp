// The async-compute stream and lane: segments of stream 1, their
// submission (to the async-compute queue or through the submission seam),
// the main stream's waits for them, the link ring that ties main ticks to
// segment ticks, the lane's cuts and the lane recorder thread.
#include <algorithm>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/native_clock.h"
#include "common/switches.h"
#include "common/thread.h"
#include "core/startup_switches.h"
#include "video_core/amdgpu/diagnostics/lean_stats.h"
#include "video_core/amdgpu/diagnostics/split_back_stats.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler_asc.h"
#include "video_core/renderer_vulkan/scheduler/vk_stream_marks.h"

namespace VideoCore {

// AscMainWaitValue publishes this and g_asc_open_tick at each main submission: the segment tick
// the GPU was last seen to reach, and CurrentMainTick() + 1, the tick of the main batch after the
// one being submitted.
u64 g_asc_known = 0;
u64 g_asc_open_tick = 0;
// The highest segment tick the next main submission has to wait for. LaneFallbackMain and
// LaneCutForFlush raise it with max, so an earlier, higher request survives. AscMainWaitValue
// takes it and sets it back to zero.
u64 g_main_wait_asc = 0;
u64 g_asc_dep_slow = 0;
u64 g_asc_raise_entry = 0;
u64 g_asc_raise_whole = 0;
u64 g_asc_whole_buffers = 0;
u64 g_asc_hook_miss = 0;
// Raise counts keyed by base address. The pointer may be null, in which case AscTopRaises returns
// an empty list.
std::unique_ptr<std::unordered_map<u64, u64>> g_asc_raise_by_base;

// Copies the map into a vector and sorts just the first count places, highest raise count first.
// Equal counts go by lower base, so the result does not depend on the map's iteration order. With
// {A=3, B=7, C=7}, A < B < C and count 2, the result is B, C.
std::vector<std::pair<u64, u64>> AscTopRaises(std::size_t count) {
    std::vector<std::pair<u64, u64>> top;
    if (g_asc_raise_by_base) {
        top.assign(g_asc_raise_by_base->begin(), g_asc_raise_by_base->end());
    }
    // Clamped before the sort: partial_sort needs its middle iterator inside the range, and the
    // resize below must not add empty pairs.
    count = std::min(count, top.size());
    std::partial_sort(top.begin(), top.begin() + static_cast<std::ptrdiff_t>(count), top.end(),
                      [](const auto& a, const auto& b) {
                          return a.second != b.second ? a.second > b.second : a.first < b.first;
                      });
    top.resize(count);
    return top;
}

} // namespace VideoCore

namespace Vulkan {

namespace {

using Common::Switch::Env;

// ORVANE_ASC_I1: '1' (and absent) waits for every submitted segment, '0'
// precisely; '2' like '1', '0' and '2' with statistics.
char AscWaitMode() {
    // Read once and kept for the life of the process. Only the first character counts and an empty
    // value is the same as an absent one. A character other than '0' or '2' ends up behaving like
    // '1', since AscMainWaitValue tests for just those two.
    static const char mode = [] {
        const char* value = Env("ORVANE_ASC_I1");
        return value == nullptr || value[0] == '\0' ? '1' : value[0];
    }();
    return mode;
}

// Makes AddAscMainWait ask for a value of 0, so that path adds no wait. AscMainWaitValue still
// runs its refresh and statistics then. LaneCutForFlush does not consult this switch.
bool AscNoI1() {
    static const bool on = Common::Switch::Flag(Env("ORVANE_ASC_NO_I1"));
    return on;
}

// Has an effect in lane mode only, where AscMainWaitValue then skips the semaphore refresh if the
// last one is recent. A stale reading can only be too low, because a timeline value never goes
// down.
bool AscKnownLazy() {
    static const bool on = [] {
        const bool value = Common::Switch::BeginsWith(Env("ORVANE_ASC_KNOWN_LAZY"), '1');
        if (value) {
            LOG_INFO(Render_Vulkan, "q23: ORVANE_ASC_KNOWN_LAZY=1 (lane: ASC semaphore refresh at "
                                    "most every ~100 us)");
        }
        return value;
    }();
    return on;
}

// Debugging aid for LaneSubmit with the recorder thread on. With 1 the recorder waits on the GPU
// after each segment, with 2 the submitting thread drains the recorder after each segment. Other
// values change nothing in LaneSubmit.
s64 LaneRecWait() {
    static const s64 value = [] {
        const s64 parsed = Common::Switch::SignedAuto(Env("ORVANE_LANE_REC_WAIT"), 0);
        if (parsed != 0) {
            LOG_INFO(Render_Vulkan, "q12f: ORVANE_LANE_REC_WAIT={}", parsed);
        }
        return parsed;
    }();
    return value;
}

// Time-stamp-counter cycles between lazy refreshes, and the assumed clock.
constexpr u64 kAscLazyCycles = 350'000;
// Used to turn cycle counts into time: 350,000 cycles at 3.5 GHz are 100 us. On a machine with
// another counter rate the periods and the logged rates shift in proportion, but no
// synchronization depends on them.
constexpr double kAscTscHz = 3.5e9;
// 17.5e9 cycles at the assumed clock are 5 seconds, the shortest window LaneRecSync reports on.
constexpr u64 kAscReportCycles = 17'500'000'000;

// The scheduler whose recording lanes feed the lean statistics window, and
// the lock that keeps it alive while the window reads it.
std::mutex g_lane_stats_mutex;
const Scheduler* g_lane_stats_source = nullptr;

// Installed as a callback by SetUpAsyncCompute. It holds the mutex during the whole read, so
// TearDownAsyncCompute cannot get past clearing the source pointer while the counters are being
// copied. It returns false, with the output untouched, when no lane scheduler is registered.
bool ReadLaneStatistics(AmdGpu::LeanStats::LaneCounts& out) {
    using AmdGpu::LeanStats::LaneCount;
    std::scoped_lock lock{g_lane_stats_mutex};
    if (g_lane_stats_source == nullptr || !g_lane_stats_source->IsAscLane()) {
        return false;
    }
    const Scheduler::AscCounters c = g_lane_stats_source->ReadAscCounters();
    const auto set = [&out](LaneCount count, u64 value) { out[static_cast<u32>(count)] = value; };
    set(LaneCount::Submits, c.lane_submits);
    set(LaneCount::DeferredCuts, c.deferred_cuts);
    set(LaneCount::FlushesForCut, c.flushes_for_cut);
    set(LaneCount::SubmitsBeforeDependency, c.submits_before_dependency);
    set(LaneCount::LabelCuts, c.label_cuts);
    set(LaneCount::Dispatches, c.lane_dispatches);
    set(LaneCount::PlannedOnMain, c.lane_planned_main);
    set(LaneCount::Unrouted, c.lane_unrouted);
    set(LaneCount::FaultPreCuts, c.fault_pre_cuts);
    set(LaneCount::RaisesSubmitted, c.raises_submitted);
    set(LaneCount::RaisesOpen, c.raises_open);
    set(LaneCount::FlushesWaitingOnLane, c.flushes_waiting_on_lane);
    set(LaneCount::PinnedCuts, c.pinned_cuts);
    set(LaneCount::ClampedWaits, c.clamped_waits);
    // The per-kind counts fill consecutive entries from RaisesKind0 on, so kind 2 lands in
    // RaisesKind0 + 2. The enumeration needs as many consecutive entries there as raises_by_kind
    // has elements.
    for (u32 kind = 0; kind < c.raises_by_kind.size(); ++kind) {
        out[static_cast<u32>(LaneCount::RaisesKind0) + kind] = c.raises_by_kind[kind];
    }
    return true;
}
} // namespace

// Set up ---------------------------------------------------------------------

int Scheduler::AscModeRequested(const Instance& instance) {
    // Yields 0 for no async compute, 1 for the stream and 2 for the lane. When both are requested
    // the stream wins. A seam that is already set is kept; the switch installs the graphics-queue
    // one only if there is none.
    if (asc_submit_seam == nullptr && Common::Switch::Flag(Env("ORVANE_ASC_SEAM"))) {
        asc_submit_seam = &SubmitAscOnGraphicsQueue;
    }
    if (asc_submit_seam == nullptr) {
        return instance.IsAsyncComputeStream() ? 1 : instance.IsAsyncComputeLane() ? 2 : 0;
    }
    // Behind the seam the switches decide alone: no second queue is used.
    if (Common::Switch::Digit2(Env("ORVANE_ASC_STREAM")) != 0) {
        return 1;
    }
    return Common::Switch::BeginsWith(Env("ORVANE_ASC_LANE"), '1') ? 2 : 0;
}

// Creates the shared state before any flag or thread that uses it. Mode 0 leaves asc null, which
// the other methods test to turn themselves into no-ops.
void Scheduler::SetUpAsyncCompute(int mode) {
    if (mode == 0) {
        return;
    }
    // With the seam there is no second queue family, and the all-ones value stands for that. The
    // log line below prints the graphics family in its place.
    const u32 family =
        asc_submit_seam != nullptr ? 0xFFFFFFFFu : instance.GetReadbackQueueFamilyIndex();
    asc = std::make_unique<AscState>(instance, family);
    if (mode == 1) {
        asc_stream_on = true;
        LOG_INFO(Render_Vulkan, "AscStream: enabled");
    } else {
        asc_lane_on = true;
        {
            std::scoped_lock lock{g_lane_stats_mutex};
            g_lane_stats_source = this;
        }
        // Stored after the source pointer is set, so a reader that sees the callback also finds
        // the scheduler behind it.
        AmdGpu::LeanStats::g_lane_counts.store(&ReadLaneStatistics, std::memory_order_release);
        if (Common::Switch::BeginsWith(Env("ORVANE_LANE_RECORDER"), '1')) {
            // Set before the thread starts, so the flag is already true when the loop and the
            // commands it runs look at it.
            lane_recorder_on = true;
            asc->recorder = std::thread([this] { LaneRecLoop(); });
            LOG_INFO(Render_Vulkan,
                     "AscLane: q12 lane recorder thread on (recording and submits off the back)");
        }
        // Lane uploads: the CPU side of the lane's uploads and the segment
        // submissions behind them go to their own FIFO thread. The lane
        // recorder, when on, does that work itself.
        if (const char* defer = Env("ORVANE_LANE_DEFER_UPLOAD");
            !lane_recorder_on && defer != nullptr && (defer[0] == '2' || defer[0] == '3')) {
            lane_defer_upload = true;
            asc->uploads = std::make_unique<LaneUploadQueue>(LaneUploadQueue::BatchingRequested());
            LOG_INFO(Render_Vulkan,
                     "q36: ORVANE_LANE_DEFER_UPLOAD={} (lane uploads: protect + copy and the lane "
                     "submit on the LaneUpload FIFO; recording stays on the back)",
                     defer[0]);
        }
        // The wait census is a mode inside the segment census: without g_lane_seg_census no census
        // object exists, and the wait captures in LaneWaitTick and NoteAscAtFlush are skipped.
        if (VideoCore::g_lane_seg_census) {
            asc->census = std::make_unique<LaneCensus>(VideoCore::g_lane_wait_census,
                                                       VideoCore::g_frame_label_addr,
                                                       VideoCore::g_lane_producer_super);
            if (asc->census->WaitCensus()) {
                LOG_INFO(Render_Vulkan, "q59: ORVANE_LANE_WAIT_CENSUS=1 (frame label {:#x})",
                         VideoCore::g_frame_label_addr);
            }
        }
        LOG_INFO(Render_Vulkan,
                 "AscLane: on (early ASC records inline on the back, queue 1 of family {}, no "
                 "I1, {} recording lanes)",
                 family == 0xFFFFFFFFu ? instance.GetGraphicsQueueFamilyIndex() : family,
                 lane_count);
    }
    if (asc_submit_seam != nullptr) {
        LOG_INFO(Render_Vulkan,
                 "AscSeam: segments go through the submission seam, not a second queue");
    }
}

// May be called more than once: after the first call the queue pointer is null and the method
// returns at once. Both EndLaneUploads and TearDownAsyncCompute rely on that.
void Scheduler::StopLaneUploads() {
    if (!asc || !asc->uploads) {
        return;
    }
    // Every queued job runs (the segments behind them reach their queue)
    // before the thread ends.
    asc->uploads->Drain();
    asc->uploads->ReportWindow("last window");
    asc->uploads.reset();
}

// The order matters. Upload jobs and recorder commands can still submit segments, and behind the
// seam those can be parked, so both threads have to finish before the parked list gets its last
// pass and is cleared.
void Scheduler::TearDownAsyncCompute() {
    if (!asc) {
        return;
    }
    StopLaneUploads();
    {
        std::scoped_lock lock{g_lane_stats_mutex};
        if (g_lane_stats_source == this) {
            g_lane_stats_source = nullptr;
        }
    }
    if (asc->recorder.joinable()) {
        {
            // The stop flag is set under the recorder's mutex. Otherwise the recorder could test
            // its wait condition, miss the flag and go to sleep after the notification. It empties
            // its queue before it looks at the flag, so commands already pushed still run.
            std::scoped_lock lock{asc->rec_mutex};
            asc->rec_stop = true;
        }
        asc->rec_work.notify_all();
        asc->recorder.join();
    }
    // Segments still held for main batches that were submitted go now;
    // those waiting for batches never submitted are dropped.
    SubmitParkedAscSegments();
    {
        std::scoped_lock lock{asc->park_mutex};
        asc->parked.clear();
    }
}

MasterSemaphore* Scheduler::GetAscSemaphore() const {
    return asc ? &asc->semaphore : nullptr;
}

// Segments -------------------------------------------------------------------

void Scheduler::OpenSegment(u64 dependency) {
    // The tick is taken when the segment opens, not when it is submitted, so LaneLabelCut and
    // LaneFallbackMain can name a segment that is still being recorded. A taken tick must be
    // submitted in the end, or waits for it would not finish.
    asc->seg_tick = asc->semaphore.TakeTick();
    asc->seg_dep = dependency;
    // Stored last with release order, so that Segment(), which loads it with acquire, sees the
    // tick and dependency that belong to an open segment.
    asc->seg_open.store(true, std::memory_order_release);
}

// Raises the main tick the open segment waits for and returns true only if it rose. One timeline
// value is enough, since reaching a higher tick covers the lower ones. With an open batch of 10
// and a request for 12, the tick becomes 9; if the segment already waits for 9, the result is
// false.
bool Scheduler::RaiseAscWait(u64 tick, s32 reason) {
    if (!asc || !asc->seg_open.load(std::memory_order_relaxed)) {
        return false;
    }
    // The open main batch waits for the segment at its submission: a wait
    // for it (or for a later batch) would never end.
    const u64 current = CurrentMainTick();
    tick = std::min(tick, current - 1);
    if (asc->seg_dep >= tick) {
        return false;
    }
    asc->seg_dep = tick;
    asc->seg_reason = reason;
    return true;
}

// Moves recording between the main stream (0) and the segment stream (1). The bookkeeping changes
// here at once, while the command buffer swap is done by ApplyStream on whichever thread records.
void Scheduler::SwitchStream(u32 stream) {
    if (asc_lane_on) {
        LaneSwitch(stream);
        return;
    }
    if (!asc_stream_on || stream > 1 || stream == lane_active) {
        return;
    }
    // A render pass cannot continue in another command buffer, so it is ended before recording
    // leaves the main one.
    if (lane_active == 0) {
        EndRendering();
    }
    if (stream == 1 && !asc->seg_open.load(std::memory_order_relaxed)) {
        OpenSegment(0);
    }
    lane_active = stream;
    // Bound state belongs to a command buffer, so the heaps have to be bound again after the
    // switch.
    CurrentState().heaps_bound = false;
    VideoCore::g_record_stream = stream;
    // Without a worker, while its buffers are borrowed, or on a lane thread, this thread records
    // directly and swaps at once. Otherwise the swap is queued as a command, so commands appended
    // before it still go to the old buffer.
    if (!recording_worker || borrow_depth != 0 || t_lane_mode) {
        ApplyStream(stream);
        return;
    }
    struct StreamCommand {
        Scheduler* scheduler;
        u32 stream;
        void operator()() {
            scheduler->ApplyStream(stream);
        }
    };
    AppendCommand<StreamCommand>(CurrentState(), 0, [&](std::byte*) {
        return StreamCommand{this, stream};
    });
}

void Scheduler::ApplyStream(u32 stream) {
    if (stream == 1) {
        // The segment buffer is begun on first use. Later switches back to stream 1 go on in the
        // same buffer until AscSubmitOnWorker ends it, so one segment can gather work from several
        // visits.
        if (!asc_cmdbuf) {
            BeginAscCmdbufOnWorker();
        }
        current_stream = 1;
        current_cmdbuf = asc_cmdbuf;
        return;
    }
    current_stream = 0;
    current_cmdbuf = main_cmdbuf;
}

u64 Scheduler::SubmitAscSegment() {
    return CutAscSegment(false);
}

// Ends the open segment and returns its tick, or 0 if none is open. The lane has its own path and
// ignores the parameter; for the stream, now submits on the calling thread instead of through the
// worker.
u64 Scheduler::CutAscSegment(bool now) {
    if (!asc || !asc->seg_open.load(std::memory_order_relaxed)) {
        return 0;
    }
    const u64 tick = asc->seg_tick;
    const u64 dependency = asc->seg_dep;
    if (asc_lane_on) {
        // A segment whose main batch is already submitted can go straight out. One that waits for
        // the open batch needs that batch flushed; LaneCutForFlush then submits the segment behind
        // it.
        if (dependency < CurrentMainTick()) {
            LaneSubmit();
        } else {
            ++asc->flushes_for_cut;
            Flush();
        }
        return tick;
    }
    if (dependency == 0) {
        ++asc->wait_distance[0];
    } else {
        const u64 current = CurrentMainTick();
        const u64 distance = current > dependency ? current - dependency : 0;
        // Buckets for the statistics: 0 for no wait, 1 for a distance up to 1, 2 for 2 to 3, 3 for
        // 4 and more. With current 10 and dependency 8 the distance is 2, which counts in bucket
        // 2.
        ++asc->wait_distance[distance <= 1 ? 1 : distance <= 3 ? 2 : 3];
    }
    asc->seg_open.store(false, std::memory_order_release);
    // Published before the worker has submitted the segment. On separate queues that is fine, as a
    // timeline semaphore may be waited for before its signal is submitted; behind the seam
    // WaitAscSegmentsSubmitted closes the gap.
    asc->last_seg_tick.exchange(tick, std::memory_order_acq_rel);
    if (now || !recording_worker || borrow_depth != 0 || t_lane_mode) {
        AscSubmitOnWorker(tick, dependency);
    } else {
        // Tick and dependency are copied into the command, because the segment fields may describe
        // the next segment by the time the worker runs it.
        struct SegmentCommand {
            Scheduler* scheduler;
            u64 tick;
            u64 dependency;
            void operator()() {
                scheduler->AscSubmitOnWorker(tick, dependency);
            }
        };
        static_assert(sizeof(SegmentCommand) == 24);
        AppendCommand<SegmentCommand>(CurrentState(), 0, [&](std::byte*) {
            return SegmentCommand{this, tick, dependency};
        });
        recording_worker->FlushChunk(false);
    }
    // Recording is still on stream 1, so the next segment opens at once. It inherits the
    // dependency, because the work that follows may need the same main results and a repeated
    // raise would have returned early.
    if (lane_active == 1) {
        OpenSegment(dependency);
    }
    return tick;
}

// Takes a pool slot and begins the buffer for the next segment. It does not look at an existing
// buffer, so callers first make sure that asc_cmdbuf is empty or already handed off.
void Scheduler::BeginAscCmdbufOnWorker() {
    // The lane upload thread stamps pool slots in its submissions.
    std::unique_lock lock{asc->submit_mutex, std::defer_lock};
    if (lane_defer_upload) {
        lock.lock();
    }
    asc->cmdbuf_slot = asc->pool.CommitResource();
    // The slot stays busy until its segment's submission stamps it.
    asc->pool.SlotTick(asc->cmdbuf_slot) = ~u64{0};
    asc_cmdbuf = asc->pool.Buffer(asc->cmdbuf_slot);
    Check(asc_cmdbuf.begin(
        vk::CommandBufferBeginInfo{vk::CommandBufferUsageFlagBits::eOneTimeSubmit}));
    // Comes after begin, because it records the query reset and the first timestamp into the new
    // buffer.
    AscTimerStart();
}

// Finishes the segment's buffer and hands it to its queue. Everything that still records into the
// buffer, such as the open transfer group and the closing timestamp, has to come before end().
void Scheduler::AscSubmitOnWorker(u64 tick, u64 dependency) {
    // A segment without commands is submitted all the same with an empty buffer. Its tick is
    // already taken, and others may wait for it.
    if (!asc_cmdbuf) {
        BeginAscCmdbufOnWorker();
    }
    if (transfer_groups[1].open) {
        CloseTransferGroupSlow(transfer_groups[1], asc_cmdbuf);
    }
    AscTimerEnd(tick, dependency);
    Check(asc_cmdbuf.end());
    if (LaneUploadQueue* uploads = asc->uploads.get(); uploads != nullptr) {
        // The segment reads staging data the uploads ahead of it write: it
        // goes to its queue at once when none is left, else behind them.
        if (!uploads->IsProducer()) {
            // Not the back (a flush at teardown): the uploads ahead are
            // waited for here, and the segment goes at once.
            uploads->Drain();
            AscQueueSubmit(asc_cmdbuf, asc->cmdbuf_slot, tick, dependency);
        } else {
            // The buffer and its slot are captured by value: both members are replaced below,
            // possibly before the upload thread gets to this job.
            uploads->Submit([this, cmdbuf = asc_cmdbuf, slot = asc->cmdbuf_slot, tick, dependency] {
                AscQueueSubmit(cmdbuf, slot, tick, dependency);
            });
        }
    } else {
        AscQueueSubmit(asc_cmdbuf, asc->cmdbuf_slot, tick, dependency);
    }
    asc_cmdbuf = vk::CommandBuffer{};
    // Recording goes on in stream 1, and current_cmdbuf still refers to the buffer just ended. A
    // fresh one is begun so the next command has a valid target.
    if (current_stream == 1) {
        BeginAscCmdbufOnWorker();
        current_cmdbuf = asc_cmdbuf;
    }
}

// Ties the two timelines together: the submission waits until the main semaphore reaches
// dependency and signals tick on the segment semaphore. Callers must submit in tick order, since a
// timeline semaphore's signal values have to increase.
vk::Result Scheduler::SubmitAscRecord(vk::Queue queue, vk::CommandBuffer cmdbuf, u64 tick,
                                      u64 dependency) const {
    const vk::Semaphore wait = master_semaphore.GetHandle();
    const vk::Semaphore signal = asc->semaphore.GetHandle();
    // The wait covers all stages, so no command of the segment starts before the main batch it
    // depends on is done.
    const vk::PipelineStageFlags stage = vk::PipelineStageFlagBits::eAllCommands;
    // Dependency 0 means no wait. The count 0 then makes Vulkan ignore the wait semaphore, its
    // value and its stage, although the pointers are set.
    const u32 waits = dependency != 0 ? 1 : 0;
    const vk::TimelineSemaphoreSubmitInfo timeline{waits, &dependency, 1, &tick};
    const vk::SubmitInfo submit{waits, &wait, &stage, 1, &cmdbuf, 1, &signal, &timeline};
    const vk::Result result = queue.submit(1, &submit, vk::Fence{});
    // Noted only once the queue has accepted the segment. WaitAscSegmentsSubmitted spins on this
    // value, so noting it earlier would let a main batch overtake the segment.
    if (result == vk::Result::eSuccess) {
        asc->semaphore.NoteSubmitted(tick);
    }
    return result;
}

void Scheduler::CheckAscSubmit(vk::Result result, u64 tick, u64 dependency) {
    if (result == vk::Result::eSuccess) [[likely]] {
        return;
    }
    // The segment's value would never be signalled, and every main batch
    // and pending operation waiting for it would hang: stop instead.
    if (result == vk::Result::eErrorDeviceLost) {
        instance.LogDeviceFault();
        ASSERT_MSG(false,
                   "Device lost during ASC submit (q12f: value {} wait_main {} main gpu {} asc "
                   "gpu {} recorder thread {})",
                   tick, dependency, master_semaphore.ReadGpuTick(), asc->semaphore.ReadGpuTick(),
                   lane_recorder_on && t_lane_mode);
    }
    ASSERT_MSG(false, "Failed to {}: vk::Result={} (segment {}, main dependency {})",
               "submit to the async-compute queue", ResultName(result), tick, dependency);
}

void Scheduler::AscQueueSubmit(vk::CommandBuffer cmdbuf, u64 slot, u64 tick, u64 dependency) {
    // With lane uploads this may run on the upload thread.
    std::unique_lock lock{asc->submit_mutex, std::defer_lock};
    if (lane_defer_upload) {
        lock.lock();
    }
    // Replaces the all-ones busy mark from BeginAscCmdbufOnWorker with the segment's real tick, so
    // the slot can be reused once the GPU has reached it.
    asc->pool.SlotTick(slot) = tick;
    const vk::Result result =
        asc_submit_seam != nullptr
            ? asc_submit_seam(*this, cmdbuf, tick, dependency)
            : SubmitAscRecord(instance.GetAsyncComputeQueue(), cmdbuf, tick, dependency);
    CheckAscSubmit(result, tick, dependency);
}

vk::Result Scheduler::SubmitAscOnGraphicsQueue(Scheduler& scheduler, vk::CommandBuffer cmdbuf,
                                               u64 tick, u64 dependency) {
    // One queue runs its submissions in order: a segment that waits for a
    // main batch not yet submitted would stop the queue before that batch.
    // It is held, with every later segment, until the batch is submitted.
    std::unique_lock submit_lock{submit_mutex, std::defer_lock};
    // The mutex is not taken again when t_submit_locked says this thread already holds it. The
    // order is submit mutex first, then park mutex, as in SubmitParkedAscSegments; taking them the
    // other way round could deadlock.
    if (!t_submit_locked) {
        submit_lock.lock();
    }
    AscState& state = *scheduler.asc;
    std::scoped_lock lock{state.park_mutex};
    // A non-empty list parks the segment even if its own batch is out, which keeps the ticks in
    // order. With main batch 20 submitted last, segment 7 waiting for 21 is parked, and segment 8
    // waiting for 5 is parked behind it.
    if (!state.parked.empty() || dependency > scheduler.master_semaphore.LastSubmittedTick()) {
        state.parked.push_back({cmdbuf, tick, dependency});
        state.parked_count.fetch_add(1, std::memory_order_relaxed);
        // Success here means accepted, not submitted. NoteSubmitted is not called yet, so
        // LastSubmittedTick stays below this segment until SubmitParkedAscSegments sends it.
        return vk::Result::eSuccess;
    }
    return scheduler.SubmitAscRecord(scheduler.instance.GetGraphicsQueue(), cmdbuf, tick,
                                     dependency);
}

void Scheduler::SubmitParkedAscSegments() {
    if (!asc) {
        return;
    }
    std::unique_lock submit_lock{submit_mutex, std::defer_lock};
    if (!t_submit_locked) {
        submit_lock.lock();
    }
    std::scoped_lock lock{asc->park_mutex};
    // Looks only at the front and stops at the first segment whose batch is still missing, even if
    // later ones could go. With 7 waiting for 21 and 8 for 5, both leave together once batch 21 is
    // submitted.
    while (!asc->parked.empty() &&
           asc->parked.front().dependency <= master_semaphore.LastSubmittedTick()) {
        const AscState::Parked segment = asc->parked.front();
        asc->parked.pop_front();
        CheckAscSubmit(SubmitAscRecord(instance.GetGraphicsQueue(), segment.cmdbuf, segment.tick,
                                       segment.dependency),
                       segment.tick, segment.dependency);
    }
}

void Scheduler::WaitAscSegmentsSubmitted(const SubmitInfo& info) const {
    // Behind the one-queue seam a main batch that waits for a segment not
    // yet handed to the queue would hold the queue (and the submit mutex)
    // until it is, while the segment's submission waits for that mutex.
    // The segment is on its way (the lane recorder, or held until a main
    // batch submitted before this one): wait for it first.
    if (!asc || asc_submit_seam == nullptr) {
        return;
    }
    for (u32 i = 0; i < std::min(info.num_wait_semas, SubmitInfo::kMaxEntries); ++i) {
        if (info.wait_semas[i] != asc->semaphore.GetHandle()) {
            continue;
        }
        // Ends when SubmitAscRecord notes the segment as submitted, which can happen on another
        // thread. It waits for the hand-over to the queue, not for the GPU to finish.
        while (asc->semaphore.LastSubmittedTick() < info.wait_ticks[i]) {
            std::this_thread::yield();
        }
    }
}

// Main waits and the link ring -------------------------------------------------

u64 Scheduler::AscMainWaitValue(bool no_wait) {
    // Works out which segment tick the main batch being submitted has to wait for, where 0 means
    // none. It also consumes the pending request, updates the published GPU progress and keeps
    // statistics, so it should run once per main submission.
    const char mode = AscWaitMode();
    const u64 t = asc->last_seg_tick.load(std::memory_order_acquire);
    // Capped at the last cut segment, so a main batch does not wait for one that is still open.
    // With t = 12 and a request for 15, precise is 12; with a request for 9 it stays 9.
    const u64 precise = std::min(t, VideoCore::g_main_wait_asc);
    VideoCore::g_main_wait_asc = 0;
    ++asc->wait_calls;
    const u64 now = Common::FencedRDTSC();
    // The refresh is skipped only in lane mode with the lazy switch on and less than about 100 us
    // since the last one. Each other call refreshes.
    if (!(AscKnownLazy() && asc_lane_on && now - asc->last_refresh <= kAscLazyCycles)) {
        asc->semaphore.Refresh();
        ++asc->refreshes;
        asc->refresh_cycles += Common::FencedRDTSC() - now;
        asc->last_refresh = now;
    }
    if (asc_lane_on && asc->wait_calls % 65536 == 0 &&
        Common::Log::ShouldLog(Common::Log::Level::Info)) {
        LOG_INFO(Render_Vulkan,
                 "q23 AscMainWaitValue: calls={} refreshes={} refresh cycles/call={:.0f} (lazy {})",
                 asc->wait_calls, asc->refreshes,
                 asc->refreshes == 0 ? 0.0
                                     : static_cast<double>(asc->refresh_cycles) /
                                           static_cast<double>(asc->refreshes),
                 AscKnownLazy());
    }
    // Reads the value as the last refresh left it, so under the lazy switch it may lag behind the
    // GPU.
    const u64 known = asc->semaphore.ReadGpuTick();
    VideoCore::g_asc_known = known;
    VideoCore::g_asc_open_tick = CurrentMainTick() + 1;
    if (mode == '0' || mode == '2') {
        ++asc->main_flushes;
        // Counts the waits the coarse policy would add: the segment is neither known to be
        // finished nor covered by an earlier main wait. The next test counts the same for the
        // precise policy, so the log can compare the two.
        if (t > known && t > asc->last_main_wait) {
            ++asc->i1_unfinished_waits;
        }
        if (precise > known && precise > asc->last_main_wait) {
            ++asc->precise_waits;
        }
        if (asc->main_flushes % 65536 == 0 && Common::Log::ShouldLog(Common::Log::Level::Info)) {
            LogAscDeps(mode);
        }
    }
    // Returns only now, so the request has been cleared and g_asc_known updated even though no
    // wait is wanted.
    if (no_wait) {
        return 0;
    }
    // The lane uses the precise value in each mode; the stream does so just in mode '0'. With t =
    // 12 and precise = 9, the stream waits for 12 in mode '1' or '2', and for 9 in mode '0'.
    return asc_lane_on || mode == '0' ? precise : t;
}

// Writes the dependency statistics, with the five bases that raised most often. Called from
// AscMainWaitValue after every 65,536 counted main flushes in modes '0' and '2'.
void Scheduler::LogAscDeps(char mode) {
    const auto top = VideoCore::AscTopRaises(5);
    std::string text;
    for (const auto& [base, raises] : top) {
        text += fmt::format(" {:#x}={}", base, raises);
    }
    const auto& d = asc->wait_distance;
    LOG_INFO(Render_Vulkan,
             "AscDeps: mode={} main_flushes={} i1_unfinished_waits={} precise_waits={} "
             "slow_checks={} hook_miss={} whole_buffers={} raises whole/entry={}/{} "
             "segment_wait_distance[none/1/2-3/4+]={}/{}/{}/{} top:{}",
             mode, asc->main_flushes, asc->i1_unfinished_waits, asc->precise_waits,
             VideoCore::g_asc_dep_slow, VideoCore::g_asc_hook_miss, VideoCore::g_asc_whole_buffers,
             VideoCore::g_asc_raise_whole, VideoCore::g_asc_raise_entry, d[0], d[1], d[2], d[3],
             text);
}

void Scheduler::AddAscMainWait(SubmitInfo& info) {
    const u64 wait = AscMainWaitValue(AscNoI1());
    // Main batches go to their queue in order, so a wait attached to an earlier batch also holds
    // back the later ones. Only a higher value needs a new wait, and a value of 0 never passes
    // this test.
    if (wait <= asc->last_main_wait) {
        return;
    }
    // The callers pass no waits on this path; one would mean a second
    // stream's wait, which the submission's stages do not expect.
    ASSERT(info.num_wait_semas != 1);
    info.AddWait(asc->semaphore.GetHandle(), wait);
    asc->last_main_wait = wait;
}

// Answers for the stream only: in lane mode it returns false even if the submission waits for the
// segment semaphore.
bool Scheduler::WaitsOnAscStream(const SubmitInfo& info) const {
    if (!asc_stream_on || !asc) {
        return false;
    }
    const vk::Semaphore stream = asc->semaphore.GetHandle();
    for (u32 i = 0; i < std::min(info.num_wait_semas, SubmitInfo::kMaxEntries); ++i) {
        if (info.wait_semas[i] == stream) {
            return true;
        }
    }
    return false;
}

// Links a main tick to the newest segment cut so far, in a ring indexed by tick modulo its size.
// AscTickDone and WaitAscLinked use the link to tell when segments that may still use a batch's
// resources are finished.
void Scheduler::NoteAscAtFlush(u64 tick) {
    if (!asc) {
        return;
    }
    if (asc->census && asc->census->WaitCensus()) {
        asc->census->NoteFlush(tick, LaneCensus::now_tsc());
    }
    const u64 slot = tick % AscState::kLinkSlots;
    // The slot holds an older tick, whose value is saved before it is overwritten. Segment ticks
    // only grow, so the last value evicted is high enough for the ticks evicted before it.
    if (asc->link_ticks[slot].load(std::memory_order_relaxed) != 0) {
        asc->evicted_value.store(asc->link_values[slot].load(std::memory_order_relaxed),
                                 std::memory_order_release);
    }
    // The slot is zeroed, then gets its value, then its tick. A reader that finds the same tick
    // before and after reading the value therefore has a matching pair.
    asc->link_ticks[slot].store(0, std::memory_order_release);
    asc->link_values[slot].store(asc->last_seg_tick.load(std::memory_order_acquire),
                                 std::memory_order_release);
    asc->link_ticks[slot].store(tick, std::memory_order_release);
    if (tick % 65536 == 0 && Common::Log::ShouldLog(Common::Log::Level::Info)) {
        LOG_INFO(Render_Vulkan,
                 "AscR0: flushes={} evicted_hits={} fallback_hits={} retired_refreshes={} "
                 "retired_blocked={}",
                 tick, asc->evicted_hits.load(), asc->fallback_hits.load(),
                 asc->retired_refreshes.load(), asc->retired_blocked.load());
    }
}

u64 Scheduler::AscLinkedValue(u64 tick) {
    const u64 slot = tick % AscState::kLinkSlots;
    // The tick is read on both sides of the value. If NoteAscAtFlush reuses the slot in between,
    // the second read differs and the pair is rejected.
    if (asc->link_ticks[slot].load(std::memory_order_acquire) == tick) {
        const u64 value = asc->link_values[slot].load(std::memory_order_acquire);
        if (asc->link_ticks[slot].load(std::memory_order_acquire) == tick) {
            return value;
        }
    }
    // The slot already belongs to a newer tick, so this link was overwritten. The evicted value is
    // the same or higher: the caller may wait a little longer than needed, but not too short.
    if (tick < asc->link_ticks[slot].load(std::memory_order_acquire)) {
        asc->evicted_hits.fetch_add(1, std::memory_order_relaxed);
        return asc->evicted_value.load(std::memory_order_acquire);
    }
    // No link for this tick, for instance because it has not been flushed or its slot is being
    // written. The newest segment cut stands in, which is at least as high as a link made earlier.
    asc->fallback_hits.fetch_add(1, std::memory_order_relaxed);
    return asc->last_seg_tick.load(std::memory_order_acquire);
}

// Tells whether the segments linked to a main tick are finished on the GPU. Tick 0 or no async
// compute counts as done, and so does a linked value of 0, which means no segment had been cut by
// that flush.
bool Scheduler::AscTickDone(u64 tick) {
    if (tick == 0 || !asc) {
        return true;
    }
    const u64 value = AscLinkedValue(tick);
    if (value == 0 || asc->semaphore.ReadGpuTick() >= value) {
        return true;
    }
    // Asks the driver only when the cached value is too low. A cached value that is high enough
    // stays valid, because the timeline does not go back.
    asc->semaphore.Refresh();
    asc->retired_refreshes.fetch_add(1, std::memory_order_relaxed);
    if (asc->semaphore.ReadGpuTick() < value) {
        asc->retired_blocked.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    return true;
}

// The blocking counterpart of AscTickDone: it waits on the segment semaphore until the linked
// segments are finished.
void Scheduler::WaitAscLinked(u64 tick) {
    if (tick == 0 || !asc) {
        return;
    }
    if (const u64 value = AscLinkedValue(tick); value != 0) {
        asc->semaphore.Wait(value);
    }
}

// The lane -------------------------------------------------------------------

void Scheduler::LaneSwitch(u32 stream) {
    if (!asc_lane_on || stream == lane_active) {
        return;
    }
    // Leaving the lane changes only where this thread records. The segment stays open with its
    // buffer, and the next switch to stream 1 adds to it.
    if (stream != 1) {
        lane_active = stream;
        t_lane_mode = false;
        CurrentState().heaps_bound = false;
        VideoCore::g_record_stream = stream;
        return;
    }
    // A new segment starts without a main dependency and with cleared census fields. LaneWaitTick
    // raises the dependency as the recorded work asks for it.
    if (!asc->seg_open.load(std::memory_order_relaxed)) {
        OpenSegment(0);
        asc->seg_reason = 0;
        asc->seg_value = 0;
    }
    if (lane_recorder_on) {
        // While borrowed, this thread records into the segment buffer itself. The recorder must be
        // idle first, as a command buffer may not be recorded from two threads at once and its
        // queued commands belong ahead of the new ones.
        if (borrow_depth != 0) {
            ++asc->borrow_drains;
            LaneRecDrain();
            if (!asc_cmdbuf) {
                BeginAscCmdbufOnWorker();
            }
        }
    } else if (!asc_cmdbuf) {
        // Without a recorder thread the lane records inline, so the buffer has to exist before the
        // first command.
        BeginAscCmdbufOnWorker();
    }
    lane_active = 1;
    t_lane_mode = true;
    CurrentState().heaps_bound = false;
    VideoCore::g_record_stream = 1;
    ++borrow_count;
}

// Raises the main tick the open lane segment waits for. Unlike RaiseAscWait it lets the segment
// depend on the open main batch when clamp is 0; LaneCutForFlush then submits the segment after
// that batch.
void Scheduler::LaneWaitTick(u64 tick, u32 kind, u8 clamp, s32 reason, u64 value) {
    if (!asc_lane_on || tick == 0 || !asc->seg_open.load(std::memory_order_relaxed)) {
        return;
    }
    // A reason of -1 is derived from the kind for the census. Kind 2 packs the clamp in: clamp 0
    // gives 4 * 64 = 256 and clamp 1 gives 5 * 64 = 320, next to the fixed 321 and 322 for kinds 3
    // and 4.
    if (reason == -1) {
        reason = kind == 3   ? 321
                 : kind == 2 ? static_cast<s32>((clamp | 4) * 64)
                 : kind == 4 ? 322
                             : 255;
    }
    const u64 current = CurrentMainTick();
    // With an open batch of 10, a request for 12 becomes 9 if clamp is set, and 10 at the line
    // below if it is not.
    if (tick >= current && clamp != 0) {
        ++asc->clamped_waits;
        tick = current - 1;
    }
    // No wait reaches past the open batch: a later one has no commands yet.
    tick = std::min(tick, current);
    // LaneFallbackMain has promised this segment to the open main batch. If the segment now waited
    // for that batch, each would wait for the other. It is submitted with its old dependency
    // instead, and the raise goes to the segment after it.
    if (tick >= current && asc->fallback_marker == asc->seg_tick && asc->seg_dep < current) {
        ++asc->pinned_cuts;
        LaneSubmit();
        // LaneSubmit opens a new segment only while this thread is in lane mode. Without one there
        // is nothing left to raise.
        if (!asc->seg_open.load(std::memory_order_relaxed)) {
            return;
        }
    }
    // The dependency only rises. An equal or lower tick is already covered, and it leaves the
    // reason and value of the earlier raise in place.
    if (asc->seg_dep >= tick) {
        return;
    }
    asc->seg_dep = tick;
    asc->seg_reason = reason;
    asc->seg_value = value;
    if (kind != 4 && asc->census && asc->census->WaitCensus()) {
        LaneWaitCapture(kind, reason);
    }
    // A raise to a submitted batch lets the segment go out at any time. One to the open batch ties
    // it to the next flush, so those are also counted by kind, with kinds above 6 sharing the last
    // bucket.
    if (tick < current) {
        ++asc->raises_submitted;
    } else {
        ++asc->raises_open;
        ++asc->raises_by_kind[std::min<u32>(kind, 6)];
    }
}

// Closes the open segment, sends it off and, while this thread is in lane mode, opens the next. It
// does not check that a segment is open; the callers here do that first.
void Scheduler::LaneSubmit() {
    // The lane split of the back statistics: every submission counts, and
    // with the back-cycle accounts its ticks.
    const u64 census_start = VideoCore::g_lb_on ? AmdGpu::CpSplit::Tsc() : 0;
    const u64 tick = asc->seg_tick;
    const u64 dependency = asc->seg_dep;
    // Runs while the segment fields still describe this segment, before OpenSegment below replaces
    // the tick.
    if (asc->census) {
        LaneSegCensus(dependency, tick);
    }
    asc->seg_open.store(false, std::memory_order_release);
    // The main batch is queued for submission but not out yet. The segment may still go ahead,
    // since its timeline wait can precede the signal; behind the seam it is parked.
    if (async_submit && async_submitted_tick.load(std::memory_order_acquire) < dependency) {
        ++asc->submits_before_dependency;
    }
    // The submission takes its place in the recorder's queue, behind the segment's own commands.
    // Tick and dependency are copied because the members move on to the next segment at once.
    if (lane_recorder_on && borrow_depth == 0) {
        const s64 rec_wait = LaneRecWait();
        LaneRecPush([this, tick, dependency, rec_wait] {
            AscSubmitOnWorker(tick, dependency);
            if (rec_wait == 1) {
                asc->semaphore.Wait(tick);
            }
        });
        if (rec_wait == 2) {
            LaneRecDrain();
        }
    } else {
        // During a borrow this thread submits itself, so the recorder has to finish the commands
        // pushed earlier before the buffer is ended.
        if (lane_recorder_on) {
            LaneRecDrain();
        }
        AscSubmitOnWorker(tick, dependency);
    }
    // Updated after the hand-off. AscMainWaitValue caps main waits at this value, so a main batch
    // cannot ask for a segment that has not been sent on its way.
    asc->last_seg_tick.store(tick, std::memory_order_release);
    ++asc->lane_submits;
    if (t_lane_mode) {
        // The next segment keeps the dependency, as in CutAscSegment, since following work may
        // rely on the same main batch.
        OpenSegment(dependency);
        if ((!lane_recorder_on || borrow_depth != 0) && !asc_cmdbuf) {
            BeginAscCmdbufOnWorker();
        }
    }
    VideoCore::g_g1.lane_submits.fetch_add(1, std::memory_order_relaxed);
    if (VideoCore::g_lb_on) {
        VideoCore::g_g1.lane_submit_cycles.fetch_add(AmdGpu::CpSplit::Tsc() - census_start,
                                                     std::memory_order_relaxed);
    }
}

// Places the open segment before or after the main batch being submitted. With current 10, a
// segment waiting for 7 goes first and batch 10 can wait for it; one waiting for 10 goes after,
// and batch 10 must not wait for it or both would hang.
void Scheduler::LaneCutForFlush(SubmitInfo& info) {
    if (!asc_lane_on) {
        return;
    }
    const u64 current = CurrentMainTick();
    // Both are read up front, because LaneSubmit replaces the segment. The test after the wait has
    // to judge the original one, not its successor.
    const bool was_open = asc->seg_open.load(std::memory_order_relaxed);
    const u64 dependency = asc->seg_dep;
    if (was_open && dependency < current) {
        LaneSubmit();
    }
    // Adds the tick noted by LaneLabelCut. If that segment is the deferred one, AscMainWaitValue
    // caps the request at the last cut segment, so this batch does not wait for it.
    VideoCore::g_main_wait_asc = std::max(VideoCore::g_main_wait_asc, asc->label_cut_value);
    const u64 wait = AscMainWaitValue(false);
    if (wait > asc->last_main_wait) {
        ASSERT(info.num_wait_semas != 1);
        info.AddWait(asc->semaphore.GetHandle(), wait);
        asc->last_main_wait = wait;
        ++asc->flushes_waiting_on_lane;
    }
    if (was_open && dependency >= current) {
        // The segment waits in its queue for the batch being submitted;
        // this batch does not wait for it.
        ++asc->deferred_cuts;
        LaneSubmit();
    }
}

// Gets the open lane segment submitted during the call and returns its tick, or 0 if there is
// none. A segment that depends on the open main batch needs a flush, since that batch has to go
// out as well.
u64 Scheduler::LaneCutNow() {
    if (!asc_lane_on || !asc->seg_open.load(std::memory_order_relaxed)) {
        return 0;
    }
    const u64 tick = asc->seg_tick;
    if (asc->seg_dep < CurrentMainTick()) {
        LaneSubmit();
    } else {
        ++asc->flushes_for_cut;
        Flush();
    }
    return tick;
}

// Submits nothing: it notes the segment that later main batches must wait for, which is the open
// one or else the last one cut. LaneCutForFlush does the cut and the wait at the next flush.
u64 Scheduler::LaneLabelCut() {
    if (!asc) {
        return 0;
    }
    ++asc->label_cuts;
    asc->label_cut_value = asc->seg_open.load(std::memory_order_relaxed)
                               ? asc->seg_tick
                               : asc->last_seg_tick.load(std::memory_order_acquire);
    return asc->label_cut_value;
}

void Scheduler::NoteLane(LaneNote note) {
    if (!asc) {
        return;
    }
    switch (note) {
    case LaneNote::OnLane:
        ++asc->lane_dispatches;
        break;
    case LaneNote::PlannedOnMain:
        ++asc->lane_planned_main;
        break;
    case LaneNote::Unrouted:
        ++asc->lane_unrouted;
        break;
    case LaneNote::FaultPreCut:
        ++asc->fault_pre_cuts;
        break;
    }
}

// Makes the next main batch wait for the lane's work so far, so that what is recorded in the main
// stream from here on sees its results. With no open segment, the last one cut is enough.
void Scheduler::LaneFallbackMain() {
    if (!asc) {
        return;
    }
    ++asc->fallback_calls;
    if (!asc_lane_on) {
        return;
    }
    u64& wait = VideoCore::g_main_wait_asc;
    if (!asc->seg_open.load(std::memory_order_relaxed)) {
        wait = std::max(wait, asc->last_seg_tick.load(std::memory_order_acquire));
        return;
    }
    const u64 tick = asc->seg_tick;
    if (asc->seg_dep < CurrentMainTick()) {
        // It stays open; the next main submission submits it first.
        asc->fallback_marker = tick;
    } else {
        LaneCutNow();
    }
    // Raised after the cut: a flush inside LaneCutNow is a main submission, and AscMainWaitValue
    // would have cleared the request along with it.
    wait = std::max(wait, tick);
}

// The lane recorder ----------------------------------------------------------

void Scheduler::LaneRecLoop() {
    Common::SetCurrentThreadName("orvane:LaneRecorder");
    // The thread stays in lane mode for its whole life. Scheduler code that tests the flag, such
    // as CutAscSegment, then records directly here instead of queueing for the other worker.
    t_lane_mode = true;
    std::unique_lock lock{asc->rec_mutex};
    for (;;) {
        while (!asc->rec_queue.empty()) {
            Callable command = std::move(asc->rec_queue.front());
            asc->rec_queue.pop_front();
            // Marks the command that has left the queue but is still running. An empty queue alone
            // does not mean idle, so LaneRecDrain checks both.
            asc->rec_busy = true;
            lock.unlock();
            if (!asc_cmdbuf) {
                BeginAscCmdbufOnWorker();
            }
            command();
            // The callable and what it captured are destroyed outside the lock and before the
            // command counts as done, so a waiter can rely on them being gone.
            command = Callable{};
            lock.lock();
            ++asc->rec_done_count;
            // Only LaneRecSync needs a wake-up after each command. LaneRecDrain is woken below,
            // once the queue is empty, which saves notifications in the common case.
            if (asc->rec_sync_waiters != 0) {
                asc->rec_done.notify_all();
            }
        }
        asc->rec_busy = false;
        asc->rec_done.notify_all();
        // Tested only with an empty queue, so a stop request does not drop commands.
        if (asc->rec_stop) {
            return;
        }
        // Set and cleared under the mutex. It tells LaneRecPush whether the thread may be asleep,
        // so that pushes to a busy recorder skip the notification.
        asc->rec_waiting = true;
        asc->rec_work.wait(lock, [this] { return !asc->rec_queue.empty() || asc->rec_stop; });
        asc->rec_waiting = false;
    }
}

void Scheduler::LaneRecPush(Callable&& command) {
    bool waiting = false;
    {
        std::scoped_lock lock{asc->rec_mutex};
        asc->rec_queue.push_back(std::move(command));
        ++asc->rec_pushed;
        ++asc->rec_pushes;
        // Copied under the lock so the notification can be sent after unlocking. No wake-up is
        // lost: if the recorder is not waiting yet, it checks the queue again before it sleeps.
        waiting = asc->rec_waiting;
    }
    if (waiting) {
        asc->rec_work.notify_one();
    }
}

// Waits until the recorder is idle, including commands pushed during the wait. Afterwards the
// caller may use the segment buffer, as long as nobody pushes.
void Scheduler::LaneRecDrain() {
    if (!lane_recorder_on) {
        return;
    }
    std::unique_lock lock{asc->rec_mutex};
    if (asc->rec_waiting && !asc->rec_queue.empty()) {
        asc->rec_work.notify_one();
    }
    asc->rec_done.wait(lock, [this] { return asc->rec_queue.empty() && !asc->rec_busy; });
}

// Prepares the segment buffer for direct recording by this thread. It begins one if the recorder's
// last command was a submission and left none.
void Scheduler::LaneRecDrainForBorrow() {
    ++asc->borrow_drains;
    LaneRecDrain();
    if (!asc_cmdbuf) {
        BeginAscCmdbufOnWorker();
    }
}

// Waits only for the commands pushed before the call, unlike LaneRecDrain. Later pushes from other
// threads do not prolong it.
void Scheduler::LaneRecSync() {
    if (!lane_recorder_on) {
        return;
    }
    std::unique_lock lock{asc->rec_mutex};
    ++asc->rec_sync_calls;
    const u64 now = Common::FencedRDTSC();
    // The first call just starts the report window, so no rate is computed over the time since the
    // counter's zero.
    if (asc->rec_sync_window == 0) {
        asc->rec_sync_window = now;
    } else if (now - asc->rec_sync_window > kAscReportCycles) {
        const double seconds = static_cast<double>(now - asc->rec_sync_window) / kAscTscHz;
        if (Common::Log::ShouldLog(Common::Log::Level::Info)) {
            LOG_INFO(Render_Vulkan,
                     "q12e LaneRecSync (before deferred operations): {:.0f} calls/s, {:.0f} "
                     "waited/s, wait {:.2f} ms/s",
                     static_cast<double>(asc->rec_sync_calls) / seconds,
                     static_cast<double>(asc->rec_sync_waits) / seconds,
                     static_cast<double>(asc->rec_sync_wait_cycles) / kAscTscHz * 1e3 / seconds);
        }
        asc->rec_sync_window = now;
        asc->rec_sync_calls = 0;
        asc->rec_sync_waits = 0;
        asc->rec_sync_wait_cycles = 0;
    }
    // With 40 commands pushed and 37 done, the target is 40 and the call waits for three more. If
    // all are done it returns without counting a wait.
    const u64 target = asc->rec_pushed;
    if (asc->rec_done_count >= target) {
        return;
    }
    ++asc->rec_sync_waits;
    ++asc->rec_sync_total_waits;
    // While this is not zero, LaneRecLoop notifies after each command, so the wait ends at the
    // target even if the queue never runs empty.
    ++asc->rec_sync_waiters;
    if (asc->rec_waiting) {
        asc->rec_work.notify_one();
    }
    asc->rec_done.wait(lock, [this, target] { return asc->rec_done_count >= target; });
    --asc->rec_sync_waiters;
    asc->rec_sync_wait_cycles += Common::FencedRDTSC() - now;
}

// Timers ---------------------------------------------------------------------

void Scheduler::SetUpTimers() {
    const vk::Device device = instance.GetDevice();
    // Nanoseconds per timestamp tick, which the timing windows receive to turn raw differences
    // into time.
    const double period =
        static_cast<double>(instance.GetPhysicalDevice().getProperties().limits.timestampPeriod);
    const auto make_pool = [&](u32 queries) {
        const auto [result, pool] =
            device.createQueryPool(vk::QueryPoolCreateInfo{{}, vk::QueryType::eTimestamp, queries});
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create a timestamp query pool: {}",
                   ResultName(result));
        return pool;
    };
    if (Common::Switch::BeginsWith(Env("ORVANE_CHAIN_TIMING"), '1') && !asc_lane_on) {
        chain_timer = std::make_unique<ChainTimerState>();
        // Three timestamps for each slot: slot s uses queries 3s to 3s + 2. The segment timer
        // below uses two for each slot.
        chain_timer->pool = make_pool(3 * ChainTimingWindow::kSlots);
        chain_timer->window = ChainTimingWindow{period};
        LOG_INFO(Render_Vulkan,
                 "q24: ORVANE_CHAIN_TIMING=1 (early ASC service runs timed in the main batch)");
    }
    // Needs the async-compute state, so SetUpAsyncCompute has to run first for this timer to
    // exist.
    if (asc && Common::Switch::BeginsWith(Env("ORVANE_ASC_TIMING"), '1')) {
        asc->timer = std::make_unique<AscTimerState>();
        asc->timer->pool = make_pool(2 * AscTimingWindow::kSlots);
        asc->timer->window = AscTimingWindow{period};
        if (asc_lane_on) {
            const u32 family = asc_submit_seam != nullptr ? instance.GetGraphicsQueueFamilyIndex()
                                                          : instance.GetReadbackQueueFamilyIndex();
            const auto families = instance.GetPhysicalDevice().getQueueFamilyProperties();
            LOG_INFO(Render_Vulkan, "G0: lane segment timing on family {} (timestampValidBits {})",
                     family, family < families.size() ? families[family].timestampValidBits : 0);
        }
    }
}

// Vulkan requires that the GPU has finished with a query pool before it is destroyed, so
// submissions that use these pools must be complete by now.
void Scheduler::DestroyTimers() {
    const vk::Device device = instance.GetDevice();
    if (chain_timer) {
        device.destroyQueryPool(chain_timer->pool);
        chain_timer.reset();
    }
    if (asc && asc->timer) {
        device.destroyQueryPool(asc->timer->pool);
        asc->timer.reset();
    }
}

bool Scheduler::HasAscTimer() const {
    return asc && asc->timer;
}

void Scheduler::ChainTimerBegin() {
    if (!chain_timer) {
        return;
    }
    ChainTimerCollect();
    ChainTimerState& timer = *chain_timer;
    // Every slot still awaits its results. The run is skipped, because resetting a slot in use
    // would destroy its results; clearing the flag makes the matching ChainTimerEnd do nothing.
    if (timer.issued - timer.collected >= ChainTimingWindow::kSlots) {
        timer.open.store(false, std::memory_order_relaxed);
        timer.window.Skip();
        return;
    }
    timer.open_slot = static_cast<u32>(timer.issued % ChainTimingWindow::kSlots);
    timer.begin_tick = CurrentMainTick();
    // Query pools cannot be reset inside a render pass.
    EndRendering();
    const vk::QueryPool pool = timer.pool;
    const u32 first = 3 * timer.open_slot;
    Record([pool, first](vk::CommandBuffer cmdbuf) {
        cmdbuf.resetQueryPool(pool, first, 3);
        // The first stamp is written without waiting for earlier work, the second when that work
        // has finished. Their difference shows how long earlier work held the run up, and
        // ChainTimerEnd adds the stamp that ends the run.
        cmdbuf.writeTimestamp(vk::PipelineStageFlagBits::eTopOfPipe, pool, first);
        cmdbuf.writeTimestamp(vk::PipelineStageFlagBits::eBottomOfPipe, pool, first + 1);
    });
    timer.open.store(true, std::memory_order_relaxed);
}

void Scheduler::ChainTimerEnd(u32 dispatches) {
    // The exchange closes the run, so a second end, or an end after a skipped begin, records
    // nothing.
    if (!chain_timer || !chain_timer->open.exchange(false, std::memory_order_relaxed)) {
        return;
    }
    ChainTimerState& timer = *chain_timer;
    const vk::QueryPool pool = timer.pool;
    const u32 slot = timer.open_slot;
    Record([pool, slot](vk::CommandBuffer cmdbuf) {
        cmdbuf.writeTimestamp(vk::PipelineStageFlagBits::eBottomOfPipe, pool, 3 * slot + 2);
    });
    // The batch that holds the last timestamp: once the GPU has passed this tick, all three
    // results can be read. If a flush came between begin and end the tick differs from begin_tick,
    // and the run is marked as crossed.
    const u64 tick = CurrentMainTick();
    timer.ticks[slot] = tick;
    timer.dispatches[slot] = dispatches;
    timer.crossed[slot] = tick != timer.begin_tick ? 1 : 0;
    ++timer.issued;
}

void Scheduler::ChainTimerCollect() {
    if (!chain_timer) {
        return;
    }
    ChainTimerState& timer = *chain_timer;
    // Slots are read oldest first, and the loop stops at the first one whose batch is unfinished.
    // That keeps the used slots in one continuous range from collected to issued.
    while (timer.collected < timer.issued) {
        const u64 slot = timer.collected % ChainTimingWindow::kSlots;
        if (master_semaphore.ReadGpuTick() < timer.ticks[slot]) {
            master_semaphore.Refresh();
            if (master_semaphore.ReadGpuTick() < timer.ticks[slot]) {
                break;
            }
        }
        // Three results, each with its availability word.
        std::array<u64, 6> data{};
        const vk::Result result = instance.GetDevice().getQueryPoolResults(
            timer.pool, static_cast<u32>(3 * slot), 3, sizeof(data), data.data(), 2 * sizeof(u64),
            vk::QueryResultFlagBits::e64 | vk::QueryResultFlagBits::eWithAvailability);
        ++timer.collected;
        // The stride of two words puts the timestamps at 0, 2 and 4 and their availability at 1, 3
        // and 5. eNotReady is accepted because these words decide, query by query, whether a
        // result is there.
        const bool available =
            (result == vk::Result::eSuccess || result == vk::Result::eNotReady) && data[1] != 0 &&
            data[3] != 0 && data[5] != 0;
        timer.window.Account({available, data[0], data[2], data[4], timer.dispatches[slot],
                              timer.crossed[slot] != 0});
    }
    if (const std::string line = timer.window.Report();
        !line.empty() && Common::Log::ShouldLog(Common::Log::Level::Info)) {
        LOG_INFO(Render_Vulkan, "{}", line);
    }
}

void Scheduler::AscTimerBegin() {
    AscTimerStart();
}

void Scheduler::AscTimerStart() {
    if (!asc || !asc->timer) {
        return;
    }
    AscTimerCollect();
    AscTimerState& timer = *asc->timer;
    // With every slot in use this segment goes untimed. The cleared flag also keeps AscTimerEnd
    // from writing a closing timestamp to a slot that was not reset.
    if (timer.issued - timer.collected > AscTimingWindow::kSlots - 1) {
        timer.timed.store(false, std::memory_order_relaxed);
        return;
    }
    timer.open_slot = static_cast<u32>(timer.issued % AscTimingWindow::kSlots);
    asc_cmdbuf.resetQueryPool(timer.pool, 2 * timer.open_slot, 2);
    asc_cmdbuf.writeTimestamp(vk::PipelineStageFlagBits::eTopOfPipe, timer.pool,
                              2 * timer.open_slot);
    timer.timed.store(true, std::memory_order_relaxed);
}

// The lane's censuses ------------------------------------------------------

bool Scheduler::HasLaneCensus() const {
    return asc && asc->census;
}

void Scheduler::LaneSegCensus(u64 dependency, u64 tick) {
    if (!HasLaneCensus()) {
        return;
    }
    // Refreshed first, so the census compares the dependency with the GPU's present progress
    // instead of an old reading.
    master_semaphore.Refresh();
    const auto lines = asc->census->Segment(dependency, tick, asc->seg_reason, asc->seg_value,
                                            master_semaphore.ReadGpuTick(), CurrentMainTick());
    for (const std::string& line : lines) {
        LOG_INFO(Render_Vulkan, "{}", line);
    }
}

void Scheduler::LaneCopyCensus(u64 tick) {
    if (!HasLaneCensus()) {
        return;
    }
    asc->semaphore.Refresh();
    const u64 asc_gpu = asc->semaphore.ReadGpuTick();
    master_semaphore.Refresh();
    for (const std::string& line :
         asc->census->Copy(tick, asc_gpu, master_semaphore.ReadGpuTick())) {
        LOG_INFO(Render_Vulkan, "{}", line);
    }
}

void Scheduler::LaneWaitCapture(u32 kind, s32 reason) {
    if (HasLaneCensus() && asc->census->WaitCensus()) {
        asc->census->Capture(kind, reason);
    }
}

void Scheduler::LaneWaitResolve() {
    if (HasLaneCensus() && asc->census->WaitCensus()) {
        asc->census->Resolve(CurrentMainTick());
    }
}

void Scheduler::AscTimerNoteWork(u32 dispatches, u32 uploads, u32 copies) {
    if (!asc || !asc->timer) {
        return;
    }
    // The counts gather in atomics because work may be noted on one thread while AscTimerEnd
    // collects them on the recording thread.
    auto& work = asc->timer->open_work;
    work[0].fetch_add(dispatches, std::memory_order_relaxed);
    work[1].fetch_add(uploads, std::memory_order_relaxed);
    work[2].fetch_add(copies, std::memory_order_relaxed);
}

void Scheduler::AscTimerEnd(u64 tick, u64 dependency) {
    if (!asc || !asc->timer) {
        return;
    }
    AscTimerState& timer = *asc->timer;
    std::array<u32, 3> work{};
    for (std::size_t i = 0; i < 3; ++i) {
        // Taken and cleared even if the segment is untimed; otherwise its work would be added to
        // the next timed one.
        work[i] = timer.open_work[i].exchange(0, std::memory_order_relaxed);
    }
    if (!timer.timed.exchange(false, std::memory_order_relaxed)) {
        return;
    }
    const u32 slot = timer.open_slot;
    asc_cmdbuf.writeTimestamp(vk::PipelineStageFlagBits::eBottomOfPipe, timer.pool, 2 * slot + 1);
    timer.ticks[slot] = tick;
    for (std::size_t i = 0; i < 3; ++i) {
        // Stored in 16 bits and capped, so 70,000 dispatches are kept as 65,535 instead of
        // wrapping to 4,464.
        timer.work[slot][i] = static_cast<u16>(std::min<u32>(work[i], 65535));
    }
    bool waited = false;
    // Records whether the main batch was still unfinished at this moment, which means the segment
    // would be held up on its queue by the dependency.
    if (dependency != 0) {
        master_semaphore.Refresh();
        waited = master_semaphore.ReadGpuTick() < dependency;
    }
    timer.waited[slot] = waited ? 1 : 0;
    ++timer.issued;
}

void Scheduler::AscTimerCollect() {
    if (!asc || !asc->timer) {
        return;
    }
    AscTimerState& timer = *asc->timer;
    while (timer.collected < timer.issued) {
        const u64 slot = timer.collected % AscTimingWindow::kSlots;
        if (asc->semaphore.ReadGpuTick() < timer.ticks[slot]) {
            asc->semaphore.Refresh();
            if (asc->semaphore.ReadGpuTick() < timer.ticks[slot]) {
                break;
            }
        }
        // Two results with two words each: the timestamps at 0 and 2, their availability at 1 and
        // 3.
        std::array<u64, 4> data{};
        const vk::Result result = instance.GetDevice().getQueryPoolResults(
            timer.pool, static_cast<u32>(2 * slot), 2, sizeof(data), data.data(), 2 * sizeof(u64),
            vk::QueryResultFlagBits::e64 | vk::QueryResultFlagBits::eWithAvailability);
        ++timer.collected;
        const bool available =
            (result == vk::Result::eSuccess || result == vk::Result::eNotReady) && data[1] != 0 &&
            data[3] != 0;
        const auto& work = timer.work[slot];
        timer.window.Account(
            {available, data[0], data[2], work[0], work[1], work[2], timer.waited[slot] != 0});
    }
    if (const std::string lines = timer.window.Report();
        !lines.empty() && Common::Log::ShouldLog(Common::Log::Level::Info)) {
        // The report holds two lines in one string; they are logged separately so each gets its
        // own log prefix.
        const std::size_t split = lines.find('\n');
        LOG_INFO(Render_Vulkan, "{}", lines.substr(0, split));
        LOG_INFO(Render_Vulkan, "{}", lines.substr(split + 1));
    }
}

// Views for the diagnostics and tests -------------------------------------------

Scheduler::AscSegmentView Scheduler::Segment() const {
    // Without async compute this returns a default view instead of failing, so diagnostics need
    // not check the mode first.
    if (!asc) {
        return {};
    }
    return {asc->seg_open.load(std::memory_order_acquire), asc->seg_tick, asc->seg_dep,
            asc->seg_reason, asc->seg_value};
}

u64 Scheduler::LastSegmentTick() const {
    return asc ? asc->last_seg_tick.load(std::memory_order_acquire) : 0;
}

u64 Scheduler::LastMainWait() const {
    return asc ? asc->last_main_wait : 0;
}

void Scheduler::EndLaneUploads() {
    // The queue is drained before the flag is cleared. While its jobs still run, AscQueueSubmit
    // must keep locking the submit mutex against the recording thread.
    StopLaneUploads();
    lane_defer_upload = false;
}

void Scheduler::LaneUploadPush(Callable&& job) {
    // Pushing or deferring a job without the queue is a caller's error, since the job would be
    // lost. Flushing and draining without it are no-ops, because there is nothing to wait for.
    ASSERT_MSG(asc && asc->uploads, "q36: LaneUploadPush without the lane upload thread");
    asc->uploads->Push(std::move(job));
}

void Scheduler::LaneUploadDefer(Callable&& job) {
    ASSERT_MSG(asc && asc->uploads, "q36: LaneUploadDefer without the lane upload thread");
    asc->uploads->Defer(std::move(job));
}

void Scheduler::LaneUploadFlushBatch() {
    if (asc && asc->uploads) {
        asc->uploads->FlushBatch();
    }
}

void Scheduler::LaneUploadDrain() {
    if (asc && asc->uploads) {
        asc->uploads->Drain();
    }
}

LaneUploadQueue::Counters Scheduler::ReadLaneUploadCounters() const {
    if (!asc || !asc->uploads) {
        return {};
    }
    return asc->uploads->Read();
}

Scheduler::AscCounters Scheduler::ReadAscCounters() const {
    // All zero without async compute.
    if (!asc) {
        return {};
    }
    AscCounters c{};
    c.evicted_hits = asc->evicted_hits.load();
    c.fallback_hits = asc->fallback_hits.load();
    c.retired_refreshes = asc->retired_refreshes.load();
    c.retired_blocked = asc->retired_blocked.load();
    c.wait_calls = asc->wait_calls;
    c.refreshes = asc->refreshes;
    c.main_flushes = asc->main_flushes;
    c.i1_unfinished_waits = asc->i1_unfinished_waits;
    c.precise_waits = asc->precise_waits;
    c.wait_distance = asc->wait_distance;
    c.lane_submits = asc->lane_submits;
    c.deferred_cuts = asc->deferred_cuts;
    c.flushes_for_cut = asc->flushes_for_cut;
    c.submits_before_dependency = asc->submits_before_dependency;
    c.label_cuts = asc->label_cuts;
    c.fallback_calls = asc->fallback_calls;
    c.flushes_waiting_on_lane = asc->flushes_waiting_on_lane;
    c.raises_submitted = asc->raises_submitted;
    c.raises_open = asc->raises_open;
    c.raises_by_kind = asc->raises_by_kind;
    c.pinned_cuts = asc->pinned_cuts;
    c.clamped_waits = asc->clamped_waits;
    c.lane_dispatches = asc->lane_dispatches;
    c.lane_planned_main = asc->lane_planned_main;
    c.lane_unrouted = asc->lane_unrouted;
    c.fault_pre_cuts = asc->fault_pre_cuts;
    {
        // LaneRecPush and LaneRecSync change their counts under this mutex, so the copy takes it
        // too. The calling thread must not already hold it.
        std::scoped_lock lock{asc->rec_mutex};
        c.rec_pushes = asc->rec_pushes;
        c.borrow_drains = asc->borrow_drains;
        c.rec_sync_waits = asc->rec_sync_total_waits;
    }
    c.parked = asc->parked_count.load();
    return c;
}

} // namespace Vulkan
