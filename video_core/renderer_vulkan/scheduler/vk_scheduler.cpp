// Construction, submission (synchronous, and asynchronous on the recording
// worker), waits, pending operations, borrows and transfer coalescing.
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

#include <sched.h>

#include <algorithm>
#include <chrono>

#include "common/assert.h"
#include "common/fault_monitor.h"
#include "common/logging/log.h"
#include "common/native_clock.h"
#include "common/switches.h"
#include "common/thread.h"
#include "core/startup_switches.h"
#include "video_core/amdgpu/diagnostics/lean_stats.h"
#include "video_core/amdgpu/diagnostics/mtb_conflict.h"
#include "video_core/renderer_vulkan/scheduler/vk_gpu_batch_timer.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/scheduler/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler_asc.h"
#include "video_core/renderer_vulkan/scheduler/vk_stream_marks.h"

namespace Vulkan {

// Copy of the lane count the constructor settles on in its asynchronous path: it stays 0 when
// lanes were asked for but refused.
u32 g_par_rec_lanes = 0;
bool g_mtb_p1 = false;
// Each thread adds up its own cycles, so Flush and WaitMain update them without atomics.
// SchedulerBackThreadCycles reads the accounts of the thread that calls it.
thread_local BackCycles t_back_cycles{};

// Shared by all schedulers, because they submit to the instance's graphics queue and Vulkan wants
// calls on one queue serialized by the application.
std::mutex Scheduler::submit_mutex;
// Timeline semaphore handle of the scheduler that submits asynchronously, as an integer; 0 when
// there is none. SubmitExecutionImpl compares wait semaphores with it to find waits on batches
// that may still sit in the recording worker.
std::atomic<u64> Scheduler::async_timeline{0};
// Stored with release order after the queue submission, so a thread that reads tick N with acquire
// order knows that batch N is already in the queue.
std::atomic<u64> Scheduler::async_submitted_tick{0};
// Called from the two worker-side submission paths, on the submitting thread and after the submit
// mutex has been released.
void (*Scheduler::submitted_hook)(u64 tick) = nullptr;
const bool Scheduler::pending_ops_lock = Core::Switches::pending_ops_lock;

namespace {

using Common::Switch::Env;

const bool& g_pop_fastpath = Core::Switches::pop_fastpath;

// Wait stages of wait entries 0, 1 and 2.
constexpr std::array<vk::PipelineStageFlags, SubmitInfo::kMaxEntries> kWaitStages{
    vk::PipelineStageFlagBits::eAllCommands,
    vk::PipelineStageFlagBits::eColorAttachmentOutput,
    vk::PipelineStageFlagBits::eAllCommands,
};

// Read by each draw scheduler's constructor.
u32 ParRecRequested() {
    return static_cast<u32>(Common::Switch::Unsigned(Env("ORVANE_PAR_REC"), 0, 4));
}

bool MtbP1Requested() {
    static const bool on = Common::Switch::Flag(Env("ORVANE_MTB_P1"));
    return on;
}

// A global barrier from transfer writes to every later command.
vk::MemoryBarrier2 TransferToAll() {
    return vk::MemoryBarrier2{vk::PipelineStageFlagBits2::eTransfer,
                              vk::AccessFlagBits2::eTransferWrite,
                              vk::PipelineStageFlagBits2::eAllCommands,
                              vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite};
}

void GlobalBarrier(vk::CommandBuffer cmdbuf, const vk::MemoryBarrier2& barrier) {
    cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, barrier});
}

// Counts the PopPendingOperations calls that found their front operation still ahead of the known
// GPU tick; every 16th of them goes on to refresh that tick.
thread_local u64 t_pop_calls = 0;

} // namespace

// The order of calls matters: an entry's index also selects its stage from kWaitStages. The second
// wait added holds back only colour attachment output, while the first and third hold back all
// commands.
void SubmitInfo::AddWait(vk::Semaphore semaphore, u64 tick) {
    ASSERT_MSG(num_wait_semas < kMaxEntries, "Submit info holds {} wait semaphores already",
               num_wait_semas);
    wait_semas[num_wait_semas] = semaphore;
    wait_ticks[num_wait_semas] = tick;
    ++num_wait_semas;
}

// Ticks run parallel to the semaphores and reach the driver through the timeline submit info. The
// submission paths add the master semaphore through here too, so a caller's own signals must leave
// one entry free.
void SubmitInfo::AddSignal(vk::Semaphore semaphore, u64 tick) {
    ASSERT_MSG(num_signal_semas < kMaxEntries, "Submit info holds {} signal semaphores already",
               num_signal_semas);
    signal_semas[num_signal_semas] = semaphore;
    signal_ticks[num_signal_semas] = tick;
    ++num_signal_semas;
}

namespace {
// The calling thread's back-cycle accounts for the back statistics window.
void SchedulerBackThreadCycles(AmdGpu::LeanStats::ThreadCycles& out, bool clear) {
    out.flushes = t_back_cycles.flushes;
    out.flush_cycles = t_back_cycles.flush_cycles;
    out.wait_cycles = t_back_cycles.wait_cycles;
    out.stream_wait_cycles = t_back_cycles.stream_wait_cycles;
    if (clear) {
        t_back_cycles = {};
    }
}
} // namespace

// Decided on the first call and then fixed for the process. While it is off, Flush and WaitMain
// skip the time-stamp reads.
bool BackCyclesEnabled() {
    static const bool on = Common::Switch::Flag(Env("ORVANE_BACK_CYCLES"));
    return on;
}

// The order of set-up is fixed by use: the worker and lanes come first, then async compute and the
// timers, then the first command buffers, whose choice depends on the lane count. The priority
// thread starts last because its loop reads the master semaphore and the async-compute state.
Scheduler::Scheduler(const Instance& instance_, bool may_record_async)
    : instance{instance_}, master_semaphore{instance_}, command_pool{instance_, &master_semaphore} {
    record_state.owner = this;
    AmdGpu::LeanStats::g_thread_cycles.store(&SchedulerBackThreadCycles);
    inline_with_secondary = instance.IsMaintenance7Supported();
    if (pending_ops_lock) {
        LOG_INFO(Render_Vulkan, "ORVANE_PENDING_OPS_LOCK=1: deferred operations queue locked "
                                "(guest-thread DeferOperation)");
    }
    // The switches are nested: asynchronous submission counts only with the recording worker, and
    // lanes, the translating context and batch timing count only with asynchronous submission.
    if (Common::Switch::Exact(Env("ORVANE_ASYNC_RECORDING")) && may_record_async) {
        async_recording_timing = Common::Switch::Exact(Env("ORVANE_ASYNC_RECORDING_TIMING"));
        async_submit = Common::Switch::Exact(Env("ORVANE_ASYNC_SUBMIT"));
        lane_count = 0;
        // Without asynchronous submission the mode is forced to 0, so the checks below on mode 1
        // need not look at async_submit again.
        const int asc_mode = async_submit ? AscModeRequested(instance) : 0;
        if (const u32 requested = ParRecRequested(); requested != 0) {
            // The first matching reason is the one reported. With asynchronous submission off and
            // batch timing on, the log names only ORVANE_ASYNC_SUBMIT.
            const char* reason = !async_submit              ? "ORVANE_ASYNC_SUBMIT is off"
                                 : asc_mode == 1            ? "the ASC stream is on"
                                 : GpuBatchTimer::Enabled() ? "ORVANE_GPU_BATCH_TIMING is on"
                                                            : nullptr;
            if (reason != nullptr) {
                LOG_WARNING(Render_Vulkan, "ParRec: {} lanes requested, off because {}", requested,
                            reason);
            } else {
                lane_count = requested;
            }
        }
        g_par_rec_lanes = lane_count;
        // One pool per lane, because a Vulkan command pool and the buffers from it must not be
        // used by two threads at once, and lanes record in parallel. The pools must exist before
        // the first lane buffers are begun.
        for (u32 k = 0; k < lane_count; ++k) {
            lanes[k].pool = std::make_unique<CommandPool>(instance, &master_semaphore);
        }
        const u64 chunks = Worker::PoolChunksFrom(Env("ORVANE_REC_CHUNKS"));
        recording_worker = std::make_unique<Worker>(
            chunks, async_recording_timing, lane_count,
            [this](u64 k) {
                // Ties the running thread to its lane. DirectCommandBuffer, DirectGroup and
                // WaitRecTurn later tell a lane thread from any other by this thread-local
                // pointer. The name table has four entries, so k may be at most 3.
                t_rec_lane = &lanes[k];
                static constexpr const char* kNames[] = {"orvane:VkRecorder", "orvane:VkRecorder1",
                                                         "orvane:VkRecorder2",
                                                         "orvane:VkRecorder3"};
                Common::SetCurrentThreadName(kNames[k]);
            },
            [this](std::exception_ptr error) { LaneFailed(error); });
        if (lane_count != 0) {
            LOG_INFO(Render_Vulkan,
                     "ParRec: {} recording lanes (batch k on lane k % {}, submitted in batch "
                     "order)",
                     lane_count, lane_count);
        }
        // The rename is itself a recorded command, so it takes effect on the recording thread and
        // not on the thread constructing the scheduler.
        Record([](vk::CommandBuffer) { Common::SetCurrentThreadName("orvane:VkRecorder"); });
        Worker::chunk_hook_ = [] {};
        LOG_INFO(Render_Vulkan,
                 "AsyncRecording: enabled, ordered primary command worker, {} chunks", chunks);
        if (MtbP1Requested()) {
            if (!async_submit || asc_mode == 1) {
                LOG_WARNING(Render_Vulkan, "MtbP1: off because {}",
                            !async_submit ? "ORVANE_ASYNC_SUBMIT is off" : "the ASC stream is on");
            } else {
                mtb_p1 = true;
                g_mtb_p1 = true;
                // Lets CurrentState look at the thread-local context from now on. Until
                // InstallMtbContext or AttachMtbContext sets that pointer on a thread, the thread
                // keeps using record_state.
                record_ctx_installed = true;
                MasterSemaphore::reservations_enabled = true;
                LOG_INFO(Render_Vulkan, "MtbP1: translating record context on");
            }
        }
        SetUpAsyncCompute(asc_mode);
        if (async_submit && GpuBatchTimer::Enabled()) {
            batch_timer = std::make_unique<GpuBatchTimer>(instance, master_semaphore);
            LOG_INFO(Render_Vulkan, "GpuBatchTiming: on (timestamps around every batch)");
        }
        if (async_submit) {
            // Makes this scheduler's timeline known to the others, which then hold back a
            // submission that waits on one of its ticks until that tick's batch is in the queue.
            async_timeline.exchange(
                reinterpret_cast<u64>(static_cast<VkSemaphore>(master_semaphore.GetHandle())));
            LOG_INFO(Render_Vulkan, "AsyncSubmit: the recording worker ends and submits batches");
        }
    }
    SetUpTimers();
    AllocateWorkerCommandBuffers();
    // A callable given to DeferPriorityOperation runs on this thread, not on the thread that
    // deferred it.
    priority_thread =
        std::jthread([this](std::stop_token stop) { PriorityPendingOpsThread(stop); });
}

// Tears down in order of use: first the threads that produce or submit work, then a wait for the
// device, and last the objects the GPU may have been using. Moving a GPU object ahead of the wait
// could destroy it while a submission still refers to it.
Scheduler::~Scheduler() {
    StopLaneUploads();
    // The context's chunk list holds a raw pointer to the recording worker, so it goes before the
    // worker does.
    mtb_context.reset();
    if (asc && asc->recorder.joinable()) {
        {
            // The flag is set under the mutex so that the recorder cannot test it, miss the change
            // and then sleep through the notification.
            std::scoped_lock lock{asc->rec_mutex};
            asc->rec_stop = true;
        }
        asc->rec_work.notify_all();
        asc->recorder.join();
    }
    // Goes before the async-compute state, because the submit commands run by the worker wait for
    // async-compute segments.
    recording_worker.reset();
    TearDownAsyncCompute();
    // The stop request also wakes the thread from its wait on priority_cv, which was given the
    // stop token. Operations it has not reached are destroyed without being run.
    priority_thread.request_stop();
    if (priority_thread.joinable()) {
        priority_thread.join();
    }
    // The device finishes with this scheduler's submissions before their
    // semaphore, pools and buffers go: a finished tick alone does not tell
    // the driver's and layers' own threads that the submissions retired.
    static_cast<void>(instance.GetDevice().waitIdle());
    DestroyTimers();
    // Only now, with the priority thread joined, is nobody left in its loop polling
    // asc->semaphore.
    asc.reset();
    batch_timer.reset();
    // The lanes' pools wait on the master semaphore, which goes before them.
    for (RecLane& lane : lanes) {
        lane.pool.reset();
    }
    if (async_submit) {
        // Clears the published handle only if it is still this scheduler's. If another scheduler
        // has published its own since, the exchange fails and that handle stays.
        u64 mine = reinterpret_cast<u64>(static_cast<VkSemaphore>(master_semaphore.GetHandle()));
        async_timeline.compare_exchange_strong(mine, 0);
    }
}

// Picks the state the calling thread records into: its attached translating context, or else the
// scheduler's own record_state. The owner test matters because the pointer is per thread, not per
// scheduler; without it a context of one scheduler would be used for calls on another.
Scheduler::RecordState& Scheduler::CurrentState() const {
    if (record_ctx_installed && t_record_ctx != nullptr && t_record_ctx->owner == this) {
        return *t_record_ctx;
    }
    return record_state;
}

// Gives the chunks gathered by a translating context to the worker. It has to run before a
// WaitIdle or an appended submit command: chunks still in the list are unknown to the worker, so
// the wait would not cover them and the submit would leave them out of the batch.
void Scheduler::HandOverSink() {
    RecordState& state = CurrentState();
    if (record_ctx_installed && state.sink != nullptr && !state.sink->chunks.empty()) {
        recording_worker->SubmitChunks(*state.sink);
    }
}

// A new command buffer inherits no bindings or dynamic state, so what was tracked for the old one
// is dropped and all of it is set again. This covers the recording side only;
// GraphicsBindTracker::last_pipeline is cleared separately by the code that switches the buffer.
void Scheduler::ResetRecordStateForNewBuffer() {
    RecordState& state = CurrentState();
    ++state.bound_epoch;
    state.vertex_input_stale = true;
    kept.pipeline = vk::Pipeline{};
    kept.pipeline_cmdbuf = VK_NULL_HANDLE;
    state.dynamic_state.dirty = ~0u;
    state.dynamic_state.aux_flags[DynamicState::AuxCommandBufferBegun] = 1;
    state.dynamic_state.aux_flags[DynamicState::AuxDescriptorBaseUnknown] = 1;
    state.heaps_bound = false;
}

void Scheduler::AllocateWorkerCommandBuffers() {
    if (recording_worker) {
        // The worker records into the buffers that are about to be replaced, so it has to run dry
        // first.
        HandOverSink();
        recording_worker->WaitIdle();
    }
    if (lane_count != 0) {
        // The worker is idle: every lane's thread is done with its buffer.
        for (u32 k = 0; k < lane_count; ++k) {
            // Lanes that still hold a begun buffer keep it. After a synchronous lane submission
            // only the submitted lane's handle is null, so just that one is begun; at construction
            // all of them are.
            if (!lanes[k].cmdbuf) {
                BeginLaneCommandBuffer(lanes[k]);
            }
        }
        // Batch k belongs to lane k modulo the lane count: with 3 lanes, batch 7 is recorded on
        // lane 1.
        current_cmdbuf = lanes[recording_worker->BatchCounter() % lane_count].cmdbuf;
    } else {
        const vk::CommandBufferBeginInfo begin{vk::CommandBufferUsageFlagBits::eOneTimeSubmit};
        main_cmdbuf = command_pool.Commit();
        Check(main_cmdbuf.begin(begin));
        // While stream 1 is current its own buffer stays current, and only the main buffer behind
        // it is renewed.
        current_cmdbuf = current_stream == 1 ? asc_cmdbuf : main_cmdbuf;
    }
    GraphicsBindTracker::last_pipeline = nullptr;
    ResetRecordStateForNewBuffer();
}

// Runs priority operations one at a time in the order queued, each once its tick and any linked
// async-compute value are done. The lock is dropped before waiting and before the call, so other
// threads can queue meanwhile and the callable may itself defer more work.
void Scheduler::PriorityPendingOpsThread(std::stop_token stop) {
    Common::SetCurrentThreadName("orvane:GpuSchedPriorityPendingOpsRunner");
    while (!stop.stop_requested()) {
        std::unique_lock lock{pending_mutex};
        priority_cv.wait(lock, stop, [this] { return !priority_ops.empty(); });
        if (stop.stop_requested()) {
            return;
        }
        auto [func, tick] = std::move(priority_ops.front());
        priority_ops.pop_front();
        lock.unlock();
        // Only submitted ticks are waited for: one still on its way is
        // polled, so that a stop is never stuck behind a batch that a failed
        // recording worker dropped.
        while (!master_semaphore.IsTickDone(tick) && !stop.stop_requested()) {
            // Waits only as far as has been submitted. For tick 12 with 10 submitted, it waits for
            // 10, sleeps 200 microseconds, refreshes and looks again, so a stop request is noticed
            // between rounds.
            const u64 reach = std::min(tick, master_semaphore.LastSubmittedTick());
            master_semaphore.Wait(reach);
            if (reach < tick) {
                std::this_thread::sleep_for(std::chrono::microseconds{200});
                master_semaphore.Refresh();
            }
        }
        // The async-compute work linked to the tick, polled the same way.
        if (const u64 value = tick != 0 && asc ? AscLinkedValue(tick) : 0; value != 0) {
            MasterSemaphore& semaphore = asc->semaphore;
            while (!semaphore.IsTickDone(value) && !stop.stop_requested()) {
                const u64 reach = std::min(value, semaphore.LastSubmittedTick());
                semaphore.Wait(reach);
                if (reach < value) {
                    std::this_thread::sleep_for(std::chrono::microseconds{200});
                    semaphore.Refresh();
                }
            }
        }
        if (stop.stop_requested()) {
            return; // the callable is destroyed unrun
        }
        LaneRecSync();
        func();
    }
}

void Scheduler::Flush() {
    SubmitInfo info{};
    Flush(info);
}

// Remembers the calling thread as well: a flush from another thread does not run the hook. Call it
// on the thread whose flushes the hook is meant for.
void Scheduler::SetBeforeFlush(std::function<void()> hook) {
    before_flush = std::move(hook);
    before_flush_thread = std::this_thread::get_id();
}

void Scheduler::Flush(SubmitInfo& info) {
    // The flag keeps a hook that flushes from entering itself again; the inner flush goes straight
    // to submission. Finish calls SubmitExecution directly and therefore does not run the hook.
    if (before_flush && !in_before_flush && std::this_thread::get_id() == before_flush_thread) {
        in_before_flush = true;
        before_flush();
        in_before_flush = false;
    }
    if (BackCyclesEnabled()) {
        const u64 start = Common::FencedRDTSC();
        SubmitExecution(info);
        ++t_back_cycles.flushes;
        t_back_cycles.flush_cycles += Common::FencedRDTSC() - start;
        return;
    }
    SubmitExecution(info);
}

void Scheduler::SubmitExecution(SubmitInfo& info) {
    if (!t_lane_mode || !asc_lane_on) {
        SubmitExecutionImpl(info);
        return;
    }
    // A submission from the lane: leave it for the main stream, submit, and
    // come back with the segment's wait carried over.
    const u64 awaited = asc->seg_open.load(std::memory_order_relaxed) ? asc->seg_dep : 0;
    // Returns to the main stream by hand. The descriptor heaps are marked unbound because what was
    // bound on the lane's buffer does not hold for the main one.
    if (lane_active != 0) {
        lane_active = 0;
        t_lane_mode = false;
        CurrentState().heaps_bound = false;
        VideoCore::g_record_stream = 0;
    }
    // An open borrow sends the submission down a synchronous path, which works on the buffers from
    // this thread. The worker is therefore drained first and current_cmdbuf pointed at the current
    // batch's lane.
    if (borrow_depth != 0) {
        DrainRecording();
        if (lane_count != 0) {
            current_cmdbuf = lanes[recording_worker->BatchCounter() % lane_count].cmdbuf;
        }
    }
    SubmitExecutionImpl(info);
    // Goes back to the lane and repeats the wait that the interrupted segment carried. The awaited
    // tick is 0 when no segment was open.
    LaneSwitch(1);
    LaneWaitTick(awaited, 4, 0, -1, 0);
}

// The caller holds submit_mutex and has ended the command buffer. It returns only when the queue
// has taken the batch; any other result stops the process, so callers may record the tick as
// submitted right afterwards.
void Scheduler::SubmitToGraphicsQueue(const SubmitInfo& info, vk::CommandBuffer cmdbuf) {
    ASSERT_MSG(info.num_wait_semas <= SubmitInfo::kMaxEntries &&
                   info.num_signal_semas <= SubmitInfo::kMaxEntries,
               "Submit info counts {} waits and {} signals", info.num_wait_semas,
               info.num_signal_semas);
    // Chained into the submit info below. It supplies the tick for each wait and signal semaphore,
    // matched by index.
    const vk::TimelineSemaphoreSubmitInfo timeline{info.num_wait_semas, info.wait_ticks.data(),
                                                   info.num_signal_semas, info.signal_ticks.data()};
    const vk::SubmitInfo submit{
        info.num_wait_semas,   info.wait_semas.data(),   kWaitStages.data(), 1, &cmdbuf,
        info.num_signal_semas, info.signal_semas.data(), &timeline};
    const vk::Result result = instance.GetGraphicsQueue().submit(1, &submit, info.fence);
    if (result == vk::Result::eSuccess) [[likely]] {
        return;
    }
    // The batch's tick would never be signalled: stop rather than leave its
    // waiters hanging.
    if (result == vk::Result::eErrorDeviceLost) {
        // Logged before the assertion, which does not come back.
        instance.LogDeviceFault();
        ASSERT_MSG(false, "Device lost during submit");
    }
    ASSERT_MSG(false, "Failed to {}: vk::Result={}", "submit to the graphics queue",
               ResultName(result));
}

// Chooses one of three paths. Without an open borrow an asynchronous scheduler leaves the work to
// its worker. A borrower writes straight into the command buffer, so that case must be submitted
// from this thread: through the lane version if there are lanes, otherwise through the code below.
void Scheduler::SubmitExecutionImpl(SubmitInfo& info) {
    if (async_submit && borrow_depth == 0) {
        SubmitExecutionAsync(info);
        return;
    }
    if (lane_count != 0) {
        SubmitExecutionLaneSync(info);
        return;
    }
    if (async_submit) {
        // Drained before submit_mutex is taken: queued submit commands need that mutex, and
        // waiting for them while holding it would deadlock.
        HandOverSink();
        recording_worker->WaitIdle();
    }
    if (asc_lane_on) {
        // Its segments may go to the one queue behind the seam, which takes
        // the submit mutex itself.
        LaneCutForFlush(info);
        WaitAscSegmentsSubmitted(info);
    }
    // A wait on the asynchronous scheduler's timeline must not reach the queue before the batch
    // that signals it. Waiting for tick 40 while 38 is the last one submitted, this yields until
    // 40 is stored. It runs before the lock is taken because the worker needs the same mutex to
    // submit tick 40.
    if (const u64 timeline = async_timeline.load(std::memory_order_acquire); timeline != 0) {
        for (u32 i = 0; i < std::min(info.num_wait_semas, SubmitInfo::kMaxEntries); ++i) {
            if (reinterpret_cast<u64>(static_cast<VkSemaphore>(info.wait_semas[i])) != timeline) {
                continue;
            }
            while (async_submitted_tick.load(std::memory_order_acquire) < info.wait_ticks[i]) {
                sched_yield();
            }
        }
    }
    SubmitLock lock{submit_mutex};
    Common::FaultMonitor::gpu_submits.fetch_add(1, std::memory_order_relaxed);
    EndRendering();
    // EndRendering may have queued more commands, so the worker is drained again. This wait under
    // the lock cannot deadlock on a submit command: those exist only with asynchronous submission,
    // and that case was drained before the lock.
    if (recording_worker) {
        HandOverSink();
        recording_worker->WaitIdle();
    }
    if (asc_stream_on) {
        // The worker is idle: the segment is ended and submitted here.
        CutAscSegment(true);
        AddAscMainWait(info);
    }
    if (recording_worker) {
        ++submit_count;
        if (submit_count % 1000 == 0) {
            LogRecordingStatistics();
        }
    }
    // From here on CurrentTick names the next batch, so an operation deferred later is not tied to
    // the one being submitted.
    const u64 tick = master_semaphore.TakeTick();
    MtbTickAdvanced(tick);
    NoteAscAtFlush(tick);
    RecordState& state = CurrentState();
    // Kept aside because the counters are zeroed next, while the batch timer below still needs the
    // finished batch's numbers.
    last_batch_draws = state.batch_draws;
    last_batch_dispatches = state.batch_dispatches;
    state.batch_draws = 0;
    state.batch_dispatches = 0;
    state.batch_work = 0;
    EndRendering();
    // An open transfer group still owes its closing barrier. It has to go into this buffer before
    // end(), or later commands would not be ordered after the group's writes.
    if (transfer_groups[0].open) {
        transfer_groups[0].open = false;
        GlobalBarrier(main_cmdbuf, TransferToAll());
    }
    if (batch_timer) {
        batch_timer->CloseSlot(main_cmdbuf, tick, last_batch_draws, last_batch_dispatches,
                               WaitsOnAscStream(info));
    }
    Check(main_cmdbuf.end());
    info.AddSignal(master_semaphore.GetHandle(), tick);
    SubmitToGraphicsQueue(info, main_cmdbuf);
    master_semaphore.NoteSubmitted(tick);
    SubmitParkedAscSegments();
    if (async_submit) {
        async_submitted_tick.store(tick, std::memory_order_release);
    }
    master_semaphore.Refresh();
    // Begins the next main buffer at once, so recording can go on as soon as this returns.
    AllocateWorkerCommandBuffers();
    if (batch_timer) {
        batch_timer->OpenSlot(main_cmdbuf);
    }
    ++CurrentState().bound_epoch;
    CurrentState().vertex_input_stale = true;
    PopPendingOperations();
}

// The counters are gathered only when the message would be printed. The list of borrow callers is
// filled only while recording timing is on.
void Scheduler::LogRecordingStatistics() {
    if (!Common::Log::ShouldLog(Common::Log::Level::Info)) {
        return;
    }
    const Worker::Counters counters = recording_worker->ReadCounters();
    LOG_INFO(Render_Vulkan, "AsyncRecording: commands={} chunks={} bytes={} borrows={} submits={}",
             counters.appended, counters.chunks_handed, counters.bytes, borrow_count, submit_count);
    if (async_recording_timing) {
        LOG_INFO(Render_Vulkan, "AsyncRecordingTime: worker_ns={} drain_ns={} space_wait_ns={}",
                 counters.worker_ns, counters.drain_ns, counters.space_wait_ns);
        for (const auto& [caller, calls] : borrow_callers) {
            LOG_INFO(Render_Vulkan, "AsyncBorrow: calls={} caller={}", calls, caller);
        }
    }
}

// The command that ends and submits a batch on the recording worker (or on
// the batch's lane, in batch order).
struct Scheduler::SubmitCommand {
    Scheduler* scheduler;
    // Held by value, because the caller's SubmitInfo may be gone by the time the worker runs the
    // command.
    SubmitInfo info;
    u64 tick;
    // Position in the submission order across lanes; 0 and unused when there are no lanes.
    u64 batch;
    // Copied at submission, since the recording side's counters already belong to the next batch
    // when this runs.
    u32 batch_draws;
    u32 batch_dispatches;
    void operator()() {
        // Lanes run side by side and need the batch number to submit in order. A single worker
        // runs commands in the order appended, so there the order follows by itself.
        if (scheduler->lane_count != 0) {
            scheduler->SubmitLaneOnWorker(info, tick, batch);
            return;
        }
        scheduler->RunSubmitCommand(info, tick, batch_draws, batch_dispatches);
    }
};

// The recording thread's half of a submission: it fixes the tick and the signal, appends a
// SubmitCommand behind the batch's commands and goes on recording. RunSubmitCommand or
// SubmitLaneOnWorker does the rest later, so a tick can be taken long before it is submitted;
// WaitMain allows for that.
void Scheduler::SubmitExecutionAsync(SubmitInfo& info) {
    static const bool lock_skip = Common::Switch::Flag(Env("ORVANE_SUBMIT_LOCK_SKIP"));
    Common::FaultMonitor::gpu_submits.fetch_add(1, std::memory_order_relaxed);
    EndRendering();
    // The context's chunks must be with the worker before the submit command is appended, or they
    // would land behind it in the next batch.
    HandOverSink();
    if (asc_stream_on) {
        SubmitAscSegment();
        AddAscMainWait(info);
    } else if (asc_lane_on) {
        LaneCutForFlush(info);
    }
    const u64 tick = master_semaphore.TakeTick();
    MtbTickAdvanced(tick);
    NoteAscAtFlush(tick);
    info.AddSignal(master_semaphore.GetHandle(), tick);
    // The lock is released at the end of its block and covers none of the work below. Its effect
    // is to wait here until a thread that is submitting at this moment has finished.
    if (!lock_skip) {
        std::scoped_lock lock{submit_mutex};
    }
    RecordState& state = CurrentState();
    const u32 draws = std::exchange(state.batch_draws, 0);
    const u32 dispatches = std::exchange(state.batch_dispatches, 0);
    state.batch_work = 0;
    // Read before FlushChunk(true) moves the counter on. With 2 lanes, batch 5 is submitted by
    // lane 1 and what is recorded next becomes batch 6 on lane 0.
    const u64 batch = lane_count != 0 ? recording_worker->BatchCounter() : 0;
    recording_worker->Append(SubmitCommand{this, info, tick, batch, draws, dispatches});
    // With lanes the next batch goes to the next lane.
    recording_worker->FlushChunk(lane_count != 0);
    if (lane_count != 0 && ++lane_submit_commands % 16384 == 0) {
        LogParRec();
    }
    // The new buffer does not exist yet, as the worker begins it after submitting. The state can
    // be reset already because commands recorded from here run only after that switch.
    ResetRecordStateForNewBuffer();
    master_semaphore.Refresh();
    PopPendingOperations();
}

// The worker's half without lanes: it ends the main buffer, submits it and begins the next one
// before it returns, since the following command in the queue already belongs to the next batch.
void Scheduler::RunSubmitCommand(SubmitInfo info, u64 tick, u32 draws, u32 dispatches) {
    static const u64 stall_ms = Common::Switch::Unsigned(Env("ORVANE_DEBUG_SUBMIT_STALL_MS"), 0);
    static const u64 stall_at_s =
        Common::Switch::Unsigned(Env("ORVANE_DEBUG_SUBMIT_STALL_AT_S"), 10);
    if (transfer_groups[0].open) {
        transfer_groups[0].open = false;
        GlobalBarrier(main_cmdbuf, TransferToAll());
    }
    if (batch_timer) {
        batch_timer->CloseSlot(main_cmdbuf, tick, draws, dispatches, WaitsOnAscStream(info));
    }
    Check(main_cmdbuf.end());
    if (stall_ms != 0) {
        // Static, so the clock starts at the first submission that reaches this point and the
        // stall happens once per process.
        static std::chrono::steady_clock::time_point first{};
        static bool stalled = false;
        const auto now = std::chrono::steady_clock::now();
        if (first == std::chrono::steady_clock::time_point{}) {
            first = now;
        }
        // With a setting of 10, the stall hits the first submission made at least 10 seconds after
        // the first one seen here.
        if (!stalled && now - first >= std::chrono::seconds(static_cast<s64>(stall_at_s))) {
            stalled = true;
            LOG_WARNING(Render_Vulkan,
                        "DebugSubmitStall: the recorder sleeps {} ms before submitting tick {}",
                        stall_ms, tick);
            Common::AccurateSleep(std::chrono::milliseconds(static_cast<s64>(stall_ms)), nullptr,
                                  false);
            LOG_WARNING(Render_Vulkan, "DebugSubmitStall: awake, submitting");
        }
    }
    // Waits before taking the submit mutex, because submitting a segment may need that mutex too.
    WaitAscSegmentsSubmitted(info);
    {
        SubmitLock lock{submit_mutex};
        SubmitToGraphicsQueue(info, main_cmdbuf);
        master_semaphore.NoteSubmitted(tick);
        SubmitParkedAscSegments();
        async_submitted_tick.store(tick, std::memory_order_release);
    }
    // Called outside the lock, so the hook does not hold up other submitters.
    if (submitted_hook != nullptr) {
        submitted_hook(tick);
    }
    main_cmdbuf = command_pool.Commit();
    Check(main_cmdbuf.begin(
        vk::CommandBufferBeginInfo{vk::CommandBufferUsageFlagBits::eOneTimeSubmit}));
    if (batch_timer) {
        batch_timer->OpenSlot(main_cmdbuf);
    }
    // If another stream is current its buffer must stay current; the new main buffer is then only
    // kept in main_cmdbuf.
    if (current_stream == 0) {
        current_cmdbuf = main_cmdbuf;
    }
    GraphicsBindTracker::last_pipeline = nullptr;
}

void Scheduler::EndBatchTiming() {
    if (batch_timer) {
        batch_timer->StopAndReport();
    }
}

// Reads the tick before submitting because the submission takes exactly that one: with CurrentTick
// at 25, the batch signals 25 and both waits are for 25. The second wait covers async-compute work
// linked to the tick.
void Scheduler::Finish() {
    const u64 tick = CurrentTick();
    SubmitInfo info{};
    SubmitExecution(info);
    WaitMain(tick);
    WaitAscLinked(tick);
}

void Scheduler::Wait(u64 tick) {
    WaitMain(tick);
    WaitAscLinked(tick);
}

// A tick not yet taken belongs to the batch being recorded, so that batch is flushed first. One
// flush takes one tick: with CurrentTick at 9, waiting for 9 works, but the tick passed must not
// lie beyond it.
void Scheduler::WaitMain(u64 tick) {
    if (tick >= CurrentTick()) {
        Flush();
    }
    if (recording_worker && tick > master_semaphore.LastSubmittedTick()) {
        // The worker submits this tick: wait for it to get there, or get its
        // error back instead of waiting for a batch it dropped.
        HandOverSink();
        recording_worker->WaitIdle();
    }
    if (BackCyclesEnabled()) {
        const u64 start = Common::FencedRDTSC();
        // Sampled before the wait, so that waits for ticks already known to be finished are not
        // counted as blocking.
        const bool known = master_semaphore.IsTickDone(tick);
        master_semaphore.Wait(tick);
        ++t_back_cycles.waits;
        t_back_cycles.blocking_waits += known ? 0 : 1;
        t_back_cycles.wait_cycles += Common::FencedRDTSC() - start;
    } else {
        master_semaphore.Wait(tick);
    }
    Common::FaultMonitor::gpu_waits.fetch_add(1, std::memory_order_relaxed);
}

// Ties the callable to the batch now being recorded; PopPendingOperations runs it once the GPU has
// passed that tick. Without pending_ops_lock the queue has no lock of its own, so only the thread
// that also pops may call this.
void Scheduler::DeferOperation(Callable&& func) {
    const u64 tick = CurrentTick();
    if (pending_ops_lock) {
        std::scoped_lock lock{pending_ops_queue_mutex};
        pending_ops.emplace_back(std::move(func), tick);
        // Raised after the entry is in the queue, with release order, so that PopPendingOperations
        // can return on a count of 0 without taking the lock.
        pending_ops_count.fetch_add(1, std::memory_order_release);
        return;
    }
    pending_ops.emplace_back(std::move(func), tick);
}

// Does not flush: the priority thread polls until the current batch has been submitted and
// finished. The notification comes after the unlock, so the woken thread does not run straight
// into a held mutex.
void Scheduler::DeferPriorityOperation(Callable&& func) {
    {
        std::scoped_lock lock{pending_mutex};
        priority_ops.emplace_back(std::move(func), CurrentTick());
    }
    priority_cv.notify_one();
}

// Runs finished operations on the calling thread from the front of the queue and stops at the
// first one that is not done, so they keep the order they were queued in. pending_mutex stays held
// while they run, so a DeferPriorityOperation on another thread waits until they are through.
void Scheduler::PopPendingOperations() {
    if (!pending_ops_lock) {
        if (g_pop_fastpath) {
            if (pending_ops.empty()) {
                return;
            }
            // Cheap way out while the front operation lies beyond the last GPU tick known here.
            // Since that tick may be out of date, every 16th such call on a thread carries on and
            // refreshes it.
            if (pending_ops.front().second > master_semaphore.ReadGpuTick() &&
                ++t_pop_calls % 16 != 0) {
                return;
            }
        }
        if (pending_ops.empty()) {
            // Only this thread queues here; the refresh needs no lock.
            master_semaphore.Refresh();
            return;
        }
        std::scoped_lock lock{pending_mutex};
        master_semaphore.Refresh();
        bool first = true;
        while (!pending_ops.empty() && master_semaphore.IsTickDone(pending_ops.front().second) &&
               AscTickDone(pending_ops.front().second)) {
            // Synchronizes once per call, before the first operation that is ready, and not at all
            // if none is.
            if (std::exchange(first, false)) {
                LaneRecSync();
            }
            // Moved out and popped before the call: the callable may defer further operations,
            // which changes the queue underneath it.
            Callable func = std::move(pending_ops.front().first);
            pending_ops.pop_front();
            func();
        }
        return;
    }
    if (pending_ops_count.load(std::memory_order_acquire) == 0) {
        if (!g_pop_fastpath) {
            master_semaphore.Refresh();
        }
        return;
    }
    std::scoped_lock lock{pending_mutex};
    master_semaphore.Refresh();
    for (bool first = true;; first = false) {
        // The queue mutex covers only taking the entry. It is free again when the callable runs,
        // so the callable can use DeferOperation, which takes the same mutex.
        Callable func;
        {
            std::scoped_lock queue_lock{pending_ops_queue_mutex};
            if (pending_ops.empty() || !master_semaphore.IsTickDone(pending_ops.front().second) ||
                !AscTickDone(pending_ops.front().second)) {
                return;
            }
            func = std::move(pending_ops.front().first);
            pending_ops.pop_front();
            pending_ops_count.fetch_sub(1, std::memory_order_release);
        }
        if (first) {
            LaneRecSync();
        }
        func();
    }
}

// Lets a caller see whether anything was recorded between two points. Commands written through a
// borrow never pass the worker, so each borrow counts as one record; a translating context counts
// its own in the sink.
u64 Scheduler::RecordedCount() const {
    const RecordState& state = CurrentState();
    if (state.sink != nullptr) {
        return state.sink->pushed;
    }
    return (recording_worker ? recording_worker->RecordsAppended() : 0) + borrow_count;
}

// Holds a batch back until all earlier ones are submitted. lane_turn is the number of batches
// submitted, so batch 7 proceeds when it reads 7. Returns false if a lane has failed, and the
// caller must then not submit.
bool Scheduler::WaitRecTurn(u64 batch, bool submit) {
    // Batches take turns only on recording lanes; one worker runs them in
    // order already.
    if (lane_count == 0) {
        return true;
    }
    u64 seen = lane_turn.load(std::memory_order_acquire);
    if (seen == batch) {
        return true;
    }
    const auto start = async_recording_timing ? std::chrono::steady_clock::now()
                                              : std::chrono::steady_clock::time_point{};
    for (u32 checks = 1;; ++checks) {
        // Tested before the comparison below, because with the failure bit set the value is no
        // longer a plain count.
        if ((seen & kLaneTurnFailed) != 0) {
            return false;
        }
        // A count already past this batch could never become equal to it again, so the loop would
        // not end.
        ASSERT_MSG(seen < batch, "ParRec: batch {} waits, {} batches already submitted", batch,
                   seen);
        // Spins for 64 rounds, as a turn may come up quickly, and then sleeps until lane_turn
        // changes. Whoever changes it must therefore call notify_all.
        if (checks <= 64) {
            __builtin_ia32_pause();
        } else {
            lane_turn.wait(seen, std::memory_order_acquire);
        }
        seen = lane_turn.load(std::memory_order_acquire);
        if (seen == batch) {
            break;
        }
    }
    // Reached only after a real wait; a batch whose turn had already come returned earlier and is
    // not counted.
    if (RecLane* lane = t_rec_lane; lane != nullptr) {
        (submit ? lane->submit_waits : lane->ordered_waits).fetch_add(1, std::memory_order_relaxed);
        if (async_recording_timing) {
            lane->wait_ns.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count(),
                                    std::memory_order_relaxed);
        }
    }
    return true;
}

void Scheduler::BeginLaneCommandBuffer(RecLane& lane) {
    // The slot stays busy until its submission stamps it with a tick.
    lane.slot = lane.pool->CommitResource();
    // A lane begins its buffer well before the batch that uses it is submitted. The tick stamped
    // by CommitResource could be passed in the meantime and the slot handed out again; the GPU
    // never gets to this maximum value.
    lane.pool->SlotTick(lane.slot) = ~u64{0};
    lane.cmdbuf = lane.pool->Buffer(lane.slot);
    Check(lane.cmdbuf.begin(
        vk::CommandBufferBeginInfo{vk::CommandBufferUsageFlagBits::eOneTimeSubmit}));
}

void Scheduler::EndLaneCommandBuffer(RecLane& lane) {
    if (lane.group.open) {
        lane.group.open = false;
        GlobalBarrier(lane.cmdbuf, TransferToAll());
    }
    Check(lane.cmdbuf.end());
}

// Called with submit_mutex held, on an ended buffer, when every earlier batch has been submitted.
void Scheduler::SubmitLaneCmdbufLocked(RecLane& lane, const SubmitInfo& info, u64 tick) {
    // Every refusal is fatal (SubmitToGraphicsQueue): a batch left
    // unsubmitted would leave its tick, and every later lane's, unsignalled.
    SubmitToGraphicsQueue(info, lane.cmdbuf);
    master_semaphore.NoteSubmitted(tick);
    async_submitted_tick.store(tick, std::memory_order_release);
    // Replaces the maximum value with the real tick, so the pool can reuse the slot once the GPU
    // has passed it.
    lane.pool->SlotTick(lane.slot) = tick;
    lane.submits.fetch_add(1, std::memory_order_relaxed);
}

void Scheduler::SubmitLaneOnWorker(const SubmitInfo& info, u64 tick, u64 batch) {
    ASSERT_MSG(t_rec_lane != nullptr, "ParRec: a lane submission ran off a lane thread");
    RecLane& lane = *t_rec_lane;
    // Done before waiting for the turn, so that ending the buffer overlaps with other lanes' work
    // and only the submission itself is serialized.
    EndLaneCommandBuffer(lane);
    if (!WaitRecTurn(batch, true)) {
        return; // a lane failed: no later batch is submitted
    }
    WaitAscSegmentsSubmitted(info);
    {
        SubmitLock lock{submit_mutex};
        SubmitLaneCmdbufLocked(lane, info, tick);
        SubmitParkedAscSegments();
    }
    // Added to rather than stored, so a failure bit that another lane sets meanwhile is kept. It
    // moves on only after the submission, which is what keeps the queue in batch order.
    lane_turn.fetch_add(1, std::memory_order_acq_rel);
    lane_turn.notify_all();
    if (submitted_hook != nullptr) {
        submitted_hook(tick);
    }
    // The lane needs a begun buffer before this returns, as its next command already belongs to a
    // later batch.
    BeginLaneCommandBuffer(lane);
    GraphicsBindTracker::last_pipeline = nullptr;
}

// Synchronous submission with lanes, reached while a borrow is open. This thread does the lane's
// work itself: it ends the current batch's buffer, submits it and moves both lane_turn and the
// batch counter on by one.
void Scheduler::SubmitExecutionLaneSync(SubmitInfo& info) {
    Common::FaultMonitor::gpu_submits.fetch_add(1, std::memory_order_relaxed);
    EndRendering();
    // Drain first, then lock: a lane submission still in a ring takes the
    // submit mutex, and would wait for this thread while it waits for it.
    HandOverSink();
    recording_worker->WaitIdle();
    LaneCutForFlush(info);
    WaitAscSegmentsSubmitted(info);
    std::unique_lock lock{submit_mutex};
    t_submit_locked = true;
    const u64 tick = master_semaphore.TakeTick();
    MtbTickAdvanced(tick);
    NoteAscAtFlush(tick);
    RecordState& state = CurrentState();
    last_batch_draws = state.batch_draws;
    last_batch_dispatches = state.batch_dispatches;
    state.batch_draws = 0;
    state.batch_dispatches = 0;
    state.batch_work = 0;
    const u64 batch = recording_worker->BatchCounter();
    const u64 submitted = lane_turn.load(std::memory_order_acquire);
    // With the worker idle, all batches before this one have been submitted, so the two counts
    // must agree. Otherwise this batch would overtake an earlier one.
    ASSERT_MSG(batch == submitted, "ParRec: synchronous submission of batch {} with {} submitted",
               batch, submitted);
    RecLane& lane = lanes[batch % lane_count];
    EndLaneCommandBuffer(lane);
    info.AddSignal(master_semaphore.GetHandle(), tick);
    SubmitLaneCmdbufLocked(lane, info, tick);
    SubmitParkedAscSegments();
    lane_turn.fetch_add(1, std::memory_order_acq_rel);
    lane_turn.notify_all();
    // The null handle makes AllocateWorkerCommandBuffers begin a new buffer on this lane and leave
    // the other lanes' buffers alone.
    lane.cmdbuf = vk::CommandBuffer{};
    t_submit_locked = false;
    lock.unlock();
    // Moves the worker on to the next batch, in step with lane_turn. It must come before
    // AllocateWorkerCommandBuffers, which picks the current lane from the batch counter.
    recording_worker->FlushChunk(true);
    master_semaphore.Refresh();
    AllocateWorkerCommandBuffers();
    PopPendingOperations();
}

// Translating record context --------------------------------------------------

bool Scheduler::InstallMtbContext(bool reserve_tick) {
    if (!mtb_p1 || !recording_worker) {
        return false;
    }
    // A second call installs nothing and tells whether the calling thread is the one using the
    // context.
    if (mtb_context) {
        return t_record_ctx == mtb_context.get();
    }
    // Submits what was recorded through record_state, so the context starts at the beginning of a
    // batch.
    Flush();
    auto context = std::make_unique<RecordContext>();
    context->list = std::make_unique<Worker::ChunkList>();
    // The list uses the worker without owning it, which is why the destructor drops the context
    // first.
    context->list->worker = recording_worker.get();
    context->list->chunks.reserve(8);
    context->list->submit_early = true;
    // Carries on above the count so far, so a value of RecordedCount taken before the switch is
    // not met again after it.
    context->list->pushed = RecordedCount() + 1;
    context->owner = this;
    context->sink = context->list.get();
    context->record_calls = record_state.record_calls;
    // Nothing is known about the state of the fresh command buffer, so the context starts with
    // everything dirty.
    context->dynamic_state.dirty = ~0u;
    context->dynamic_state.aux_flags[DynamicState::AuxCommandBufferBegun] = 1;
    context->dynamic_state.aux_flags[DynamicState::AuxDescriptorBaseUnknown] = 1;
    context->heaps_bound = false;
    mtb_context = std::move(context);
    // Affects the calling thread only. Another thread keeps record_state until it calls
    // AttachMtbContext.
    t_record_ctx = mtb_context.get();
    const u64 tick = master_semaphore.ReadTrueCurrentTick();
    AmdGpu::MtbConflict::g_batch = tick;
    if (reserve_tick) {
        MasterSemaphore::t_reservation = TickReservation{&master_semaphore, tick};
    }
    LOG_INFO(Render_Vulkan, "MtbP1: translating context installed at tick {} (reserved: {})", tick,
             reserve_tick);
    return true;
}

// Makes the calling thread record into the installed context. The context has no lock, so threads
// that share it must take turns.
bool Scheduler::AttachMtbContext() {
    if (!mtb_context) {
        return false;
    }
    t_record_ctx = mtb_context.get();
    return true;
}

// Called right after a tick is taken, on every submission path, and does nothing unless the thread
// records through this scheduler's context. If tick 30 was reserved and taken, the reservation
// moves to 31; if the tick taken differs from the reserved one, the mismatch is counted and the
// reservation still moves to the true current tick.
void Scheduler::MtbTickAdvanced(u64 tick) {
    RecordContext* context = t_record_ctx;
    if (!record_ctx_installed || context == nullptr || context->owner != this) {
        return;
    }
    TickReservation& reservation = MasterSemaphore::t_reservation;
    const u64 next = master_semaphore.ReadTrueCurrentTick();
    if (reservation.owner == &master_semaphore && reservation.tick != 0) {
        if (tick != reservation.tick) {
            ++mtb_res_mismatches;
        }
        reservation.tick = next;
    }
    // Makes the submission itself visible in RecordedCount, even if no command was pushed.
    ++context->sink->pushed;
    if (AmdGpu::MtbConflict::g_enabled) {
        AmdGpu::MtbConflict::EndBatch(next);
    }
    ++mtb_batches;
    if (++mtb_window > 16383) {
        LogMtbP1();
    }
}

// Leaves nothing behind in the context when its thread stops recording: the open rendering is
// ended and the chunks go to the worker. The flush does not end the batch, so nothing is submitted
// here.
void Scheduler::MtbBackExit() {
    if (!mtb_context || t_record_ctx != mtb_context.get()) {
        return;
    }
    EndRendering();
    HandOverSink();
    recording_worker->FlushChunk(false);
}

void Scheduler::LogMtbP1() {
    // Reset before the level test, so the window starts again even when nothing is printed. The
    // counters printed below are totals, not values per window.
    mtb_window = 0;
    if (!Common::Log::ShouldLog(Common::Log::Level::Info)) {
        return;
    }
    const u64 waits = recording_worker ? recording_worker->ReadCounters().context_waits : 0;
    LOG_INFO(Render_Vulkan,
             "MtbP1: batches={} res_mismatch={} breaks={} eager_publishes={} sink_space_waits={}",
             mtb_batches, mtb_res_mismatches, mtb_breaks,
             mtb_context ? mtb_context->list->early_submissions : 0, waits);
}

void Scheduler::LaneFailed(std::exception_ptr error) {
    // Every thread waiting for a turn gives up...
    lane_turn.fetch_or(kLaneTurnFailed, std::memory_order_acq_rel);
    lane_turn.notify_all();
    // ...and the process stops: the failed batch and every later one are
    // never submitted, so their ticks would never be signalled.
    std::string what = "unknown exception";
    try {
        // Rethrown only to get at the message; an exception of another type leaves the default
        // text.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    // The distance from the start of the array is the lane's index; -1 stands for a thread that is
    // no lane.
    const long lane = t_rec_lane != nullptr ? t_rec_lane - lanes.data() : -1;
    ASSERT_MSG(false, "ParRec: a command failed on lane {}: {}", lane, what);
}

// Prints what each lane did since the previous call. The counters only grow, so the values of the
// last window are kept in statics and subtracted.
void Scheduler::LogParRec() {
    struct Seen {
        u64 submits, chunks, submit_waits, ordered_waits, chunk_ns, wait_ns;
    };
    static std::array<Seen, 4> previous{};
    static auto last_time = std::chrono::steady_clock::now();
    static u64 last_borrows = 0;
    const auto now = std::chrono::steady_clock::now();
    lane_submit_commands = 0;
    std::string text;
    for (u32 k = 0; k < lane_count; ++k) {
        const RecLane& lane = lanes[k];
        const Worker::LaneCounters worker = recording_worker->ReadLaneCounters(k);
        const Seen seen{lane.submits.load(std::memory_order_relaxed),
                        worker.chunks_run,
                        lane.submit_waits.load(std::memory_order_relaxed),
                        lane.ordered_waits.load(std::memory_order_relaxed),
                        worker.time_ns,
                        lane.wait_ns.load(std::memory_order_relaxed)};
        const Seen& before = previous[k];
        const double chunk_ms = static_cast<double>(seen.chunk_ns - before.chunk_ns) / 1e6;
        // Waits for a turn happen inside a running chunk, so run_ms is the chunk time less this.
        // With timing off, wait_ns is never raised and this is 0.
        const double wait_ms = static_cast<double>(seen.wait_ns - before.wait_ns) / 1e6;
        text += fmt::format(" | lane{} submits={} chunks={} submit_waits={} ordered_waits={} "
                            "chunk_ms={:.1f} wait_ms={:.1f} run_ms={:.1f}",
                            k, seen.submits - before.submits, seen.chunks - before.chunks,
                            seen.submit_waits - before.submit_waits,
                            seen.ordered_waits - before.ordered_waits, chunk_ms, wait_ms,
                            chunk_ms - wait_ms);
        previous[k] = seen;
    }
    if (Common::Log::ShouldLog(Common::Log::Level::Info)) {
        LOG_INFO(Render_Vulkan, "ParRec: lanes={} window_ms={:.1f} borrows={} timing={}{}",
                 lane_count, std::chrono::duration<double, std::milli>(now - last_time).count(),
                 borrow_count - last_borrows, async_recording_timing, text);
    }
    last_time = now;
    last_borrows = borrow_count;
}

// Picks the buffer by stream and thread. DirectGroup has to decide in the same order, so that a
// group's barriers go into the buffer that holds its transfers.
vk::CommandBuffer Scheduler::DirectCommandBuffer() const {
    if (t_lane_mode) {
        return asc_cmdbuf;
    }
    if (lane_count != 0) {
        // A lane records on its own buffer; the recording thread records
        // directly only while the worker is idle, on the buffer of the
        // current batch's lane.
        if (t_rec_lane != nullptr) {
            return t_rec_lane->cmdbuf;
        }
        return lanes[recording_worker->BatchCounter() % lane_count].cmdbuf;
    }
    return current_cmdbuf;
}

Scheduler::TransferGroup& Scheduler::DirectGroup() {
    if (t_lane_mode) {
        return transfer_groups[1];
    }
    if (lane_count != 0) {
        if (t_rec_lane != nullptr) {
            return t_rec_lane->group;
        }
        return lanes[recording_worker->BatchCounter() % lane_count].group;
    }
    return transfer_groups[current_stream];
}

// For commands already running on a recording thread: a lane uses its own buffer, while a single
// worker uses the current one.
vk::CommandBuffer Scheduler::ChunkCommandBuffer() const {
    if (lane_count != 0 && t_rec_lane != nullptr) {
        return t_rec_lane->cmdbuf;
    }
    return current_cmdbuf;
}

Scheduler::TransferGroup& Scheduler::ChunkGroup() {
    return DirectGroup();
}

Scheduler::TransferGroup& Scheduler::GroupOf(vk::CommandBuffer cmdbuf) {
    return DirectGroup();
}

// Borrowing ------------------------------------------------------------------

Scheduler::CommandBufferBorrow Scheduler::BorrowCommandBuffer(const std::source_location* where) {
    // Only the outermost borrow has to drain. Inside it the worker is idle already, and
    // SubmitExecutionImpl keeps to the synchronous paths while borrow_depth is not 0.
    if (borrow_depth == 0) {
        if (!t_lane_mode && recording_worker) {
            HandOverSink();
            recording_worker->WaitIdle();
        } else if (t_lane_mode && lane_recorder_on) {
            LaneRecDrainForBorrow();
        }
    }
    const vk::CommandBuffer cmdbuf = DirectCommandBuffer();
    // The borrower's commands know nothing of the open group, so its writes are made visible
    // before the buffer is handed over.
    if (TransferGroup& group = DirectGroup(); group.open) {
        CloseTransferGroupSlow(group, cmdbuf);
    }
    RecordState& state = CurrentState();
    // The borrower may bind whatever it likes, so tracked bindings no longer count.
    state.heaps_bound = false;
    ++state.bound_epoch;
    ++state.hand_outs;
    state.vertex_input_stale = true;
    ++borrow_depth;
    ++borrow_count;
    ++state.record_calls[lane_active];
    if (state.sink != nullptr) {
        ++state.sink->pushed;
    }
    if (async_recording_timing) {
        ++borrow_callers[where != nullptr ? where->function_name() : ""];
    }
    return CommandBufferBorrow{this};
}

// Invalidates the tracked state a second time, because the borrower has recorded since the first.
// Dropping the depth to 0 allows asynchronous submission again.
Scheduler::CommandBufferBorrow::~CommandBufferBorrow() {
    if (scheduler == nullptr) {
        return;
    }
    RecordState& state = scheduler->CurrentState();
    state.heaps_bound = false;
    ++state.bound_epoch;
    ++state.hand_outs;
    state.vertex_input_stale = true;
    --scheduler->borrow_depth;
}

// Looks the buffer up on each call, since a flush during the borrow replaces it. Call this again
// after a flush instead of keeping the old handle.
vk::CommandBuffer Scheduler::CommandBufferBorrow::Get() const {
    ++scheduler->CurrentState().bound_epoch;
    ++scheduler->CurrentState().hand_outs;
    scheduler->CurrentState().vertex_input_stale = true;
    return scheduler->DirectCommandBuffer();
}

// For use when commands outside this tracking have gone into the buffer: state is treated as
// unknown and will be set again. An open transfer group is closed on the buffer passed in, which
// must be the one it was recorded on.
void Scheduler::ForgetTrackedState(vk::CommandBuffer cmdbuf) {
    ++CurrentState().bound_epoch;
    ++CurrentState().hand_outs;
    CurrentState().vertex_input_stale = true;
    DynamicState& dynamic = CurrentState().dynamic_state;
    dynamic.dirty = 0xFFFFFFFF;
    std::fill(std::begin(dynamic.aux_flags), std::end(dynamic.aux_flags), u8{1});
    GraphicsBindTracker::last_pipeline.store(nullptr, std::memory_order_relaxed);
    if (TransferGroup& group = DirectGroup(); group.open) {
        CloseTransferGroupSlow(group, cmdbuf);
    }
}

// On return the worker has run everything recorded so far, including chunks that were still in the
// calling thread's context.
void Scheduler::DrainRecording() {
    if (recording_worker) {
        HandOverSink();
        recording_worker->WaitIdle();
    }
}

// Transfer coalescing --------------------------------------------------------

namespace {

// Per thread, like the recording itself: TransferStats returns the numbers of the thread that
// asks, not a total.
thread_local Scheduler::TransferCounters t_transfer{};

bool TransferOpenBarrier() {
    static const bool on = [] {
        const bool value = Common::Switch::OnUnlessZero(Env("ORVANE_TRANSFER_OPEN_BARRIER"));
        if (!value) {
            LOG_WARNING(Render_Vulkan,
                        "q17: ORVANE_TRANSFER_OPEN_BARRIER=0 - UNSAFE timing diagnostic");
        }
        return value;
    }();
    return on;
}

// Ranges are half-open: [0, 256) and [256, 512) of one buffer do not overlap, [0, 257) and [256,
// 512) do. A null buffer overlaps nothing.
bool Overlaps(const Scheduler::TransferRange& a, const Scheduler::TransferRange& b) {
    return a.buffer && a.buffer == b.buffer && a.begin < b.end && b.begin < a.end;
}

} // namespace

bool Scheduler::TransferCoalesceEnabled() {
    return Core::Switches::transfer_coalesce;
}

Scheduler::TransferCounters Scheduler::TransferStats() {
    return t_transfer;
}

// Called ahead of a transfer to decide which barrier it needs. Transfers that do not touch each
// other's ranges share a group without barriers in between; the barrier towards later commands is
// put off until the group is closed.
void Scheduler::BeginTransferOnWorker(vk::CommandBuffer cmdbuf, const TransferRange& src,
                                      const TransferRange& dst) {
    TransferGroup& group = GroupOf(cmdbuf);
    ++t_transfer.ops;
    bool barrier = false;
    if (!group.open) {
        // Orders the group after all earlier work and makes that work's writes visible to it;
        // inside the group only transfers are ordered against each other.
        if (TransferOpenBarrier()) {
            GlobalBarrier(cmdbuf, vk::MemoryBarrier2{vk::PipelineStageFlagBits2::eAllCommands,
                                                     vk::AccessFlagBits2::eMemoryRead |
                                                         vk::AccessFlagBits2::eMemoryWrite,
                                                     vk::PipelineStageFlagBits2::eTransfer,
                                                     vk::AccessFlagBits2::eTransferRead |
                                                         vk::AccessFlagBits2::eTransferWrite});
        }
        group.open = true;
        group.num_reads = 0;
        group.num_writes = 0;
        ++t_transfer.groups;
    } else if (group.num_reads == group.reads.size() || group.num_writes == group.writes.size()) {
        // A full table cannot remember another range, so a barrier is issued without looking for a
        // conflict and both tables start again.
        ++t_transfer.overflow;
        barrier = true;
    } else {
        // Touching an earlier write needs a barrier. After a copy into bytes [0, 64) of a buffer,
        // a copy that reads [32, 96) of it must wait.
        for (u32 i = 0; i < group.num_writes && !barrier; ++i) {
            barrier = Overlaps(src, group.writes[i]) || Overlaps(dst, group.writes[i]);
        }
        // Writing over an earlier read needs one as well. Two reads of the same range do not
        // conflict and are not compared.
        for (u32 i = 0; i < group.num_reads && !barrier; ++i) {
            barrier = Overlaps(dst, group.reads[i]);
        }
    }
    if (barrier) {
        GlobalBarrier(cmdbuf, vk::MemoryBarrier2{vk::PipelineStageFlagBits2::eTransfer,
                                                 vk::AccessFlagBits2::eTransferWrite,
                                                 vk::PipelineStageFlagBits2::eTransfer,
                                                 vk::AccessFlagBits2::eTransferRead |
                                                     vk::AccessFlagBits2::eTransferWrite});
        // The barrier covers all ranges noted so far, so they are forgotten while the group stays
        // open.
        group.num_reads = 0;
        group.num_writes = 0;
        ++t_transfer.tt_barriers;
    }
    // A side without a buffer is not recorded. There is always room here, as a full table was
    // emptied above.
    if (src.buffer) {
        group.reads[group.num_reads++] = src;
    }
    if (dst.buffer) {
        group.writes[group.num_writes++] = dst;
    }
    if (t_transfer.ops % 262144 == 0) {
        LOG_INFO(Render_Vulkan, "TransferCoalesce: ops={} groups={} tt_barriers={} overflow={}",
                 t_transfer.ops, t_transfer.groups, t_transfer.tt_barriers, t_transfer.overflow);
    }
}

// Callers check group.open first. The barrier must go into the buffer that holds the group's
// transfers.
void Scheduler::CloseTransferGroupSlow(TransferGroup& group, vk::CommandBuffer cmdbuf) {
    group.open = false;
    GlobalBarrier(cmdbuf, TransferToAll());
}

} // namespace Vulkan
