// The command processor's core: submissions, the process loop and its idle
// work, posted commands, construction and destruction.
#include "video_core/amdgpu/cp/liverpool.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "common/assert.h"
#include "common/fault_monitor.h"
#include "common/futex.h"
#include "common/logging/log.h"
#include "common/native_clock.h"
#include "common/switches.h"
#include "common/thread.h"
#include "core/memory.h"
#include "core/platform.h"
#include "core/startup_switches.h"
#include "video_core/amdgpu/diagnostics/cp_wait_stats.h"
#include "video_core/amdgpu/diagnostics/asc_start_stats.h"
#include "video_core/amdgpu/defs/guest_memory.h"
#include "video_core/amdgpu/channel/lean_faults.h"
#include "video_core/amdgpu/cp/guest_label.h"
#include "video_core/amdgpu/cp/rasterizer_interface.h"
#include "video_core/amdgpu/diagnostics/split_back_stats.h"

namespace AmdGpu {

std::unique_ptr<Liverpool> liverpool;

std::atomic<u64> g_submit_epoch{0};

namespace {

// Rounds of the loop in which every queued task only waited, before the
// loop yields its core and then sleeps (woken early by any submission or
// posted command).
constexpr u32 kSpinRounds = 64;
constexpr u32 kYieldRounds = 256;
constexpr auto kMaxBackoff = std::chrono::microseconds{1000};

std::array<std::atomic<u64>, 256> g_submit_epoch_reasons{};
// The fault monitor's "EpochDefer" line reads the epoch and its bumps.
[[maybe_unused]] const bool g_epoch_source_set =
    (Common::FaultMonitor::SetEpochSource(&g_submit_epoch, g_submit_epoch_reasons.data(),
                                          &VideoCore::g_epoch_defer_upload),
     true);

// Steady-clock nanoseconds, for the idle time of the process loop.
u64 IdleClockNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

bool CopyGpuBuffers() {
    static const bool enabled = ToviEnvFlag("TOVI_COPY_GPU_BUFFERS", false);
    return enabled;
}

} // namespace

} // namespace AmdGpu

void VideoCore::FenceReadProtectsAtLabel() {
    g_guest_label_seq.fetch_add(1, std::memory_order_relaxed);
    if (const auto fence = g_label_protect_fence.load(std::memory_order_acquire)) {
        fence();
    }
}

namespace AmdGpu {

int FenceAtGpuMode() {
    static const int mode =
        Common::Switch::DigitInRange(Common::Switch::Env("ORVANE_FENCE_AT_GPU"), 1, 4);
    return mode;
}

bool IsFenceAtGpuAddress(u64 address) {
    static const u64 chosen =
        Common::Switch::Hex(Common::Switch::Env("ORVANE_FENCE_AT_GPU_ADDR"), 0);
    return FenceAtGpuMode() == FenceAtGpuChosenAddress && address != 0 && address == chosen;
}

void BumpSubmitEpoch(u32 reason) {
    if (CpSplit::t_front_epoch_channel != nullptr) {
        // On the split front the bump is the back's, in record order.
        if (VideoCore::g_epoch_defer_upload || VideoCore::g_native_coherent != 0) {
            CpSplit::t_front_epoch_channel->EmitEpochBump(reason & 0xFF);
        }
        return;
    }
    if (VideoCore::g_epoch_defer_upload) {
        g_submit_epoch.fetch_add(1, std::memory_order_relaxed);
        g_submit_epoch_reasons[reason & 0xFF].fetch_add(1, std::memory_order_relaxed);
    }
}

Liverpool::Liverpool() : Liverpool(CpSplit::Mode()) {}

Liverpool::Liverpool(int split_mode) {
    std::memset(regs.WritableWords(), 0, kNumRegs * sizeof(u32));
    asc_queues.Reserve(decltype(asc_queues)::kInitialCapacity);
    ConfigureSplit(split_mode);
    process_thread = std::jthread{[this](std::stop_token stoken) { Process(stoken); }};
}

Liverpool::~Liverpool() {
    Stop();
    // Posted commands that never ran are let go (a queued callable is
    // destroyed; a waiting poster, if any, stays blocked); queued tasks are
    // destroyed with their queues without being resumed. The port's labels
    // stop being memory the processor reaches. Posters waiting for a slot
    // of the full ring give up, and the processor goes only once no poster
    // is inside a post any more: the last pass lets go whatever they put
    // in the ring before they left.
    closed.store(true, std::memory_order_seq_cst);
    post_freed.fetch_add(1, std::memory_order_seq_cst);
    Common::FutexWake(&post_freed);
    for (;;) {
        const bool none_inside = posters_inside.load(std::memory_order_seq_cst) == 0;
        while (PostedCommand* command = TakeCommand()) {
            command->invoke(command, false);
        }
        if (none_inside) {
            break;
        }
        std::this_thread::yield();
    }
    if (video_out_port != nullptr) {
        GuestMemory::SetLibraryRange(0, 0);
    }
}

void Liverpool::Stop() {
    stopping.store(true, std::memory_order_relaxed);
    process_thread.request_stop();
    if (process_thread.joinable() && !IsCpThread()) {
        process_thread.join();
    }
}

void Liverpool::Process(std::stop_token stoken) {
    Common::SetCurrentThreadName("orvane:GpuCommandProcessor");
    Common::FaultMonitor::t_is_cp_thread = true;
    cp_thread.store(std::this_thread::get_id(), std::memory_order_release);
    if (split.on) {
        // This thread becomes the back; the front parses.
        front_thread = std::jthread{[this](std::stop_token front_stop) { FrontMain(front_stop); }};
        BackLoop(stoken);
    } else {
        ProcessLoop(stoken);
    }
    // A thread made later may get the same id: it is not this processor's.
    cp_thread.store(std::thread::id{}, std::memory_order_release);
}

void Liverpool::ProcessLoop(std::stop_token stoken) {
    // A stop request wakes the sleep like any other wake source.
    const std::stop_callback wake_on_stop{stoken, [this] { Wake(); }};
    struct ParkedOnExit {
        std::atomic<bool>& parked;
        ~ParkedOnExit() {
            parked.store(true, std::memory_order_release);
        }
    } parked_on_exit{loop_parked};
    while (!stoken.stop_requested()) {
        for (;;) {
            const u32 seen = wake_seq.load(std::memory_order_seq_cst);
            if (stoken.stop_requested()) {
                return;
            }
            if (CommandsForThisThread() != 0 || pending_submits.load() != 0 || submit_done.load()) {
                break;
            }
            const u64 idle_from = IdleClockNs();
            if (split.on) {
                SplitBackStats::front_state.store(3, std::memory_order_relaxed);
            }
            // Everything this thread did before (the idle work included)
            // is seen by whoever sees the loop parked.
            loop_parked.store(true, std::memory_order_release);
            SleepUntilWoken(seen, nullptr);
            loop_parked.store(false, std::memory_order_relaxed);
            Common::FaultMonitor::front_idle_ns.fetch_add(IdleClockNs() - idle_from,
                                                          std::memory_order_relaxed);
        }

        if (rasterizer != nullptr && !back_thread_noted) {
            back_thread_noted = true;
            rasterizer->OnBackThread();
        }
        current_queue = -1;
        // Round-robin over the queues; a round in which every task only
        // waited on something another thread must change counts towards the
        // back-off, so that polling tasks never keep a core busy.
        bool progress = false;
        u32 idle_rounds = 0;
        // A graphics submission finished since the idle work last ran.
        bool graphics_finished = false;
        while (pending_submits.load() != 0 || CommandsForThisThread() != 0) {
            if (stoken.stop_requested()) {
                return;
            }
            if (CommandsForThisThread() != 0) {
                ProcessCommands();
                progress = true;
            }
            const u32 count = queue_count.load(std::memory_order_acquire);
            current_queue = (current_queue + 1) % static_cast<int>(count);
            const bool last_of_round = current_queue == static_cast<int>(count) - 1;

            SubmitQueue& queue = queues[current_queue];
            Task* task = nullptr;
            {
                std::scoped_lock lock{queue.lock};
                if (!queue.tasks.empty()) {
                    task = &queue.tasks.front();
                }
            }
            if (task != nullptr) {
                if (split.on) {
                    // What the front does, for the back's idle census.
                    SplitBackStats::front_state.store(current_queue == 0 ? 1 : 2,
                                                      std::memory_order_relaxed);
                    if (split.task_guard != 0) {
                        // Writes posted while the task waited may land in
                        // the buffers it reads on.
                        SplitGuardActive();
                    }
                    // The writes this task posts are logged as its queue's.
                    split_channel->SetWriterQueue(static_cast<u8>(current_queue));
                }
                task->Resume();
                if (split_channel != nullptr) {
                    split_channel->MaybeLog();
                }
                if (Core::Switches::cp_wait_stats) [[unlikely]] {
                    CpWaitMaybeLog();
                }
                if (!task->Done()) {
                    progress |= !task->Waiting();
                } else {
                    progress = true;
                    task->Destroy();
                    std::scoped_lock lock{queue.lock};
                    queue.tasks.pop_front();
                    if (current_queue != 0) {
                        asc_in_flight.fetch_sub(1);
                        asc_completed.fetch_add(1);
                    } else {
                        graphics_finished = true;
                        pending_gfx_submits.fetch_sub(1);
                        if (copy_rewind_pending && queue.tasks.empty()) {
                            queue.dcb_copy_offset = 0;
                            queue.ccb_copy_offset = 0;
                            copy_rewind_pending = false;
                        }
                    }
                    if (split.on) {
                        // Idle only once the back has executed the task's
                        // records: it retires the submission.
                        split_unretired.fetch_add(1, std::memory_order_acq_rel);
                        split_channel->PostRetire();
                    }
                    pending_submits.fetch_sub(1);
                    Wake();
                }
            }

            if (!last_of_round) {
                continue;
            }
            // The graphics queue has drained while compute rings still run
            // or wait (one may wait for ever): the graphics side's idle
            // work (the submission's end, the idle interrupt that opens
            // the submission lock) does not wait for them.
            if ((graphics_finished || submit_done.load()) && pending_submits.load() != 0 &&
                pending_gfx_submits.load() == 0) {
                graphics_finished = false;
                IdleWork(submit_done.exchange(false));
                progress = true;
            }
            if (progress) {
                idle_rounds = 0;
                progress = false;
                continue;
            }
            // A whole round of waiting tasks.
            ++idle_rounds;
            if (idle_rounds <= kSpinRounds) {
                continue;
            }
            if (idle_rounds <= kYieldRounds) {
                std::this_thread::yield();
                continue;
            }
            stats.idle_backoffs.fetch_add(1, std::memory_order_relaxed);
            const auto backoff = std::min<std::chrono::microseconds>(
                kMaxBackoff, std::chrono::microseconds{(idle_rounds - kYieldRounds) * 10});
            const u32 seen = wake_seq.load(std::memory_order_seq_cst);
            if (CommandsForThisThread() == 0 && !stoken.stop_requested()) {
                const auto ns = std::chrono::nanoseconds{backoff}.count();
                const timespec timeout{.tv_sec = ns / 1'000'000'000, .tv_nsec = ns % 1'000'000'000};
                SleepUntilWoken(seen, &timeout);
            }
        }

        IdleWork(submit_done.exchange(false));
    }
}

void Liverpool::IdleWorkBody(bool submit_done_taken) {
    // With the back-cycle accounts, the idle work the back runs counts its
    // calls and times its steps.
    const bool timed = VideoCore::g_lb_on && split.on;
    VideoCore::BackCycleSums& sums = VideoCore::g_g1;
    u64 mark = timed ? CpSplit::Tsc() : 0;
    const auto step = [&](std::atomic<u64>& sum) {
        if (timed) {
            const u64 now = CpSplit::Tsc();
            sum.fetch_add(now - mark, std::memory_order_relaxed);
            mark = now;
        }
    };
    if (timed) {
        sums.idle_tails.fetch_add(1, std::memory_order_relaxed);
    }
    if (rasterizer != nullptr && FenceAtGpuMode() == FenceAtGpuFlushOnWait) {
        FenceAtGpuFlushBody();
    }
    step(sums.lazy_fence_cycles);
    if (submit_done_taken && rasterizer != nullptr) {
        rasterizer->OnSubmit();
        step(sums.on_submit_cycles);
        rasterizer->Flush();
        mark = timed ? CpSplit::Tsc() : 0;
    }
    VideoCore::g_guest_label_seq.fetch_add(1, std::memory_order_relaxed);
    step(sums.protect_fence_cycles);
    Platform::IrqC::Instance()->Signal(Platform::InterruptId::GpuIdle);
    step(sums.gpu_idle_irq_cycles);
}

void Liverpool::SetVideoOutPort(VideoOutLabels* port) {
    video_out_port = port;
    if (port != nullptr) {
        GuestMemory::SetLibraryRange(reinterpret_cast<uintptr_t>(port->buffer_labels.data()),
                                     sizeof(port->buffer_labels));
    } else {
        GuestMemory::SetLibraryRange(0, 0);
    }
}

u32 Liverpool::RunPostedCommands() {
    if (split.on && CpSplit::t_is_front) {
        // The back runs them.
        return 0;
    }
    u32 ran = 0;
    while (PostedCommand* command = TakeCommand()) {
        command->invoke(command, true);
        ++ran;
    }
    return ran;
}

namespace {

// A fire-and-forget post: the command owns its callable.
struct OwnedCommand : Liverpool::PostedCommand {
    explicit OwnedCommand(Common::UniqueFunction<void> func_)
        : PostedCommand{&OwnedCommand::Invoke}, func{std::move(func_)} {}
    static void Invoke(PostedCommand* self, bool run) {
        auto* const command = static_cast<OwnedCommand*>(self);
        if (run) {
            command->func();
        }
        delete command;
    }
    Common::UniqueFunction<void> func;
};

} // namespace

void Liverpool::Post(Common::UniqueFunction<void> func) {
    Enqueue(new OwnedCommand{std::move(func)});
}

void Liverpool::WaitingCommand::Invoke(PostedCommand* self, bool run) {
    if (!run) {
        return;
    }
    auto* const command = static_cast<WaitingCommand*>(self);
    command->call(command->body);
    // The poster may return (and its frame go) as soon as it sees the word
    // change; the wake only names the address.
    if (command->done.fetch_add(1, std::memory_order_acq_rel) < 1) {
        Common::FutexWake(&command->done);
    }
}

void Liverpool::WaitingCommand::Wait() {
    while (done.load(std::memory_order_acquire) == 0) {
        Common::FutexSleep(&done, 0);
    }
}

void Liverpool::Enqueue(PostedCommand* command) {
    const u64 pointer = reinterpret_cast<uintptr_t>(command);
    ASSERT_MSG(pointer != 0 && (pointer & ~kPointerMask) == 0,
               "Posted command outside the ring's address range");
    // Counted while it is in here, so that the destructor waits for it to
    // leave; a post to a processor being destroyed is let go at once.
    posters_inside.fetch_add(1, std::memory_order_seq_cst);
    if (closed.load(std::memory_order_seq_cst)) {
        posters_inside.fetch_sub(1, std::memory_order_seq_cst);
        command->invoke(command, false);
        return;
    }
    // Counted before it is visible, so that the count never drops below the
    // commands in the ring: a taker that sees it may find the slot still
    // empty and simply looks again later.
    pending_commands.fetch_add(1, std::memory_order_seq_cst);
    for (;;) {
        const u64 position = post_tail.load(std::memory_order_acquire);
        std::atomic<u64>& slot = post_slots[position % kPostSlots];
        const u64 empty = SlotLap(position) << kPointerBits;
        u64 word = slot.load(std::memory_order_acquire);
        if (word == empty) {
            if (slot.compare_exchange_strong(word, empty | pointer, std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
                u64 expected = position;
                post_tail.compare_exchange_strong(expected, position + 1,
                                                  std::memory_order_acq_rel);
                break;
            }
            continue;
        }
        if ((word >> kPointerBits) == SlotLap(position)) {
            // Filled in this lap by a poster that has not moved the tail on
            // yet (perhaps the thread this handler interrupted).
            u64 expected = position;
            post_tail.compare_exchange_strong(expected, position + 1, std::memory_order_acq_rel);
            continue;
        }
        // The slot was filled in this lap and already taken: its poster has
        // not moved the tail on (perhaps the thread this handler interrupted,
        // which cannot until the handler returns), so the tail is moved on
        // here.
        if (position < post_head.load(std::memory_order_seq_cst)) {
            u64 expected = position;
            post_tail.compare_exchange_strong(expected, position + 1, std::memory_order_acq_rel);
            continue;
        }
        // The slot still holds the previous lap's command: the ring is full,
        // unless the tail read was stale.
        if (RingFull(position) && !WaitForFreeSlot(position)) {
            // The processor is being destroyed: nothing takes it any more.
            pending_commands.fetch_sub(1, std::memory_order_acq_rel);
            posters_inside.fetch_sub(1, std::memory_order_seq_cst);
            command->invoke(command, false);
            return;
        }
    }
    Wake();
    posters_inside.fetch_sub(1, std::memory_order_seq_cst);
}

bool Liverpool::WaitForFreeSlot(u64 position) {
    post_full_waiters.fetch_add(1, std::memory_order_seq_cst);
    bool open = true;
    for (;;) {
        const u32 seen = post_freed.load(std::memory_order_seq_cst);
        if (closed.load(std::memory_order_seq_cst)) {
            open = false;
            break;
        }
        if (!RingFull(position)) {
            break;
        }
        Common::FutexSleep(&post_freed, seen);
    }
    post_full_waiters.fetch_sub(1, std::memory_order_seq_cst);
    return open;
}

bool Liverpool::RingFull(u64 position) const {
    // A stale position may lie behind the head already.
    const u64 head = post_head.load(std::memory_order_seq_cst);
    return position >= head && position - head >= kPostSlots;
}

Liverpool::PostedCommand* Liverpool::TakeCommand() {
    const u64 position = post_head.load(std::memory_order_relaxed);
    std::atomic<u64>& slot = post_slots[position % kPostSlots];
    const u64 word = slot.load(std::memory_order_acquire);
    if ((word >> kPointerBits) != SlotLap(position) || (word & kPointerMask) == 0) {
        return nullptr;
    }
    slot.store(SlotLap(position + kPostSlots) << kPointerBits, std::memory_order_release);
    post_head.store(position + 1, std::memory_order_seq_cst);
    post_freed.fetch_add(1, std::memory_order_seq_cst);
    if (post_full_waiters.load(std::memory_order_seq_cst) != 0) {
        Common::FutexWake(&post_freed);
    }
    pending_commands.fetch_sub(1, std::memory_order_acq_rel);
    return reinterpret_cast<PostedCommand*>(word & kPointerMask);
}

void Liverpool::Wake() {
    wake_seq.fetch_add(1, std::memory_order_seq_cst);
    if (cp_sleeping.load(std::memory_order_seq_cst)) {
        Common::FutexWake(&wake_seq, 1);
    }
    if (split_channel != nullptr) {
        split_channel->WakeBackIfParked();
    }
}

void Liverpool::SleepUntilWoken(u32 seen, const timespec* timeout) {
    // Paired with Wake: either the waker sees the flag and wakes the futex,
    // or this thread sees the moved sequence and does not sleep.
    cp_sleeping.store(true, std::memory_order_seq_cst);
    if (wake_seq.load(std::memory_order_seq_cst) == seen) {
        Common::FutexSleep(&wake_seq, seen, timeout);
    }
    cp_sleeping.store(false, std::memory_order_relaxed);
}

void Liverpool::SubmitGfx(std::span<const u32> dcb, std::span<const u32> ccb) {
    Common::FaultMonitor::gfx_submits.fetch_add(1, std::memory_order_relaxed);
    if (SplitBackStats::RingLatency()) {
        SplitBackStats::NoteGfxSubmit(Common::FencedRDTSC());
    }
    QueueGfx(dcb, ccb, CommandMemory::Guest);
}

void Liverpool::SubmitLibraryGfx(std::span<const u32> dcb) {
    QueueGfx(dcb, {}, CommandMemory::Library);
}

void Liverpool::QueueGfx(std::span<const u32> dcb, std::span<const u32> ccb, CommandMemory memory) {
    stats.gfx_submits.fetch_add(1, std::memory_order_relaxed);
    SubmitQueue& queue = queues[0];
    {
        // Copying and queueing under one hold of the queue lock, so a rewind
        // of the copy buffers can never fall between them.
        std::scoped_lock lock{queue.lock};
        if (CopyGpuBuffers()) {
            // The copies are the library's: the guest buffers are checked
            // once, as they are copied.
            std::tie(dcb, ccb) = CopyLocked(dcb, ccb, memory);
            memory = CommandMemory::Library;
        }
        queue.tasks.push_back(ProcessGraphics(dcb, ccb, memory));
    }
    pending_gfx_submits.fetch_add(1);
    pending_submits.fetch_add(1);
    Wake();
}

void Liverpool::SubmitAsc(u32 vqid, std::span<const u32> acb) {
    ASSERT_MSG(vqid - 1 < kNumComputeQueues, "Invalid virtual ASC queue index");
    stats.asc_submits.fetch_add(1, std::memory_order_relaxed);
    Common::FaultMonitor::asc_submits.fetch_add(1, std::memory_order_relaxed);
    SubmitQueue& queue = queues[vqid];
    {
        std::scoped_lock lock{queue.lock};
        asc_in_flight.fetch_add(1);
        queue.tasks.push_back(ProcessCompute<false>(acb, vqid - 1));
        if (AscStartStatsEnabled()) {
            queue.start_stamps.push_back(AscStartStamp(AscStartNowNs(), queue.tasks.size() >= 2));
        }
    }
    u32 count = queue_count.load();
    while (count < vqid + 1 &&
           !queue_count.compare_exchange_weak(count, vqid + 1, std::memory_order_acq_rel)) {
    }
    pending_submits.fetch_add(1);
    asc_submitted.fetch_add(1);
    Wake();
}

void Liverpool::SubmitDone() {
    SubmitQueue& queue = queues[0];
    {
        // Queued graphics tasks may still read the copies: the rewind waits
        // until the last of them has finished.
        std::scoped_lock lock{queue.lock};
        if (queue.tasks.empty()) {
            queue.dcb_copy_offset = 0;
            queue.ccb_copy_offset = 0;
            copy_rewind_pending = false;
        } else {
            copy_rewind_pending = true;
        }
    }
    submit_done.store(true);
    Wake();
}

void Liverpool::ReserveCopyBuffers(u32 dwords_each) {
    SubmitQueue& queue = queues[0];
    std::scoped_lock lock{queue.lock};
    ASSERT_MSG(queue.tasks.empty(), "Copy buffers are reserved before any submission");
    queue.dcb_copy.reserve(dwords_each);
    queue.ccb_copy.reserve(dwords_each);
}

std::pair<std::span<const u32>, std::span<const u32>>
Liverpool::CopyCmdBuffers(std::span<const u32> dcb, std::span<const u32> ccb) {
    std::scoped_lock lock{queues[0].lock};
    return CopyLocked(dcb, ccb, CommandMemory::Guest);
}

std::pair<std::span<const u32>, std::span<const u32>>
Liverpool::CopyLocked(std::span<const u32> dcb, std::span<const u32> ccb, CommandMemory memory) {
    SubmitQueue& queue = queues[0];
    if (copy_rewind_pending && queue.tasks.empty()) {
        queue.dcb_copy_offset = 0;
        queue.ccb_copy_offset = 0;
        copy_rewind_pending = false;
    }
    const auto copy = [memory](std::vector<u32>& buffer, std::atomic<u32>& offset,
                               std::span<const u32> source) -> std::span<const u32> {
        if (source.empty()) {
            return source;
        }
        const u32 at = offset.load();
        buffer.resize(std::max<size_t>(buffer.size(), at + source.size()));
        const u64 address = reinterpret_cast<uintptr_t>(source.data());
        if (memory == CommandMemory::Library) {
            std::memcpy(buffer.data() + at, source.data(), source.size_bytes());
        } else if (!GuestMemory::Read(address, buffer.data() + at, source.size_bytes())) {
            LOG_ERROR(Render,
                      "Command buffer at {:#x} of {} dwords is not readable guest "
                      "memory; dropped",
                      address, source.size());
            return {};
        }
        offset.store(at + static_cast<u32>(source.size()));
        return {buffer.data() + at, source.size()};
    };
    ASSERT_MSG(queue.dcb_copy.capacity() >= queue.dcb_copy_offset + dcb.size(),
               "dcb copy buffer out of reserved space");
    ASSERT_MSG(queue.ccb_copy.capacity() >= queue.ccb_copy_offset + ccb.size(),
               "ccb copy buffer out of reserved space");
    return {copy(queue.dcb_copy, queue.dcb_copy_offset, dcb),
            copy(queue.ccb_copy, queue.ccb_copy_offset, ccb)};
}

u32 Liverpool::MapComputeQueue(u64 ring_base, u32* read_addr, u32 ring_size_dw, u32 pipe_id) {
    // The read pointer is the guest's word: one that is not a whole, aligned
    // word of guest memory is not kept (the ring still runs).
    const u64 read_address = reinterpret_cast<uintptr_t>(read_addr);
    if (read_addr != nullptr &&
        (read_address % alignof(u32) != 0 || !GuestMemory::IsMapped(read_address, sizeof(u32)))) {
        LOG_ERROR(Render,
                  "Compute ring at {:#x}: read pointer at {:#x} is not an aligned word of "
                  "guest memory; not kept",
                  ring_base, read_address);
        read_addr = nullptr;
    }
    auto record = std::make_shared<AscQueueInfo>();
    AscQueueInfo& info = *record;
    info.ring_base = ring_base;
    info.read_addr = read_addr;
    info.ring_size_dw = ring_size_dw;
    info.pipe_id = pipe_id;
    info.tmp_packet.assign(AscQueueInfo::kTmpPacketDwords, 0);
    info.tmp_dwords = 0;
    info.last_read_ptr = ~0u;
    Common::SlotId id;
    {
        std::scoped_lock lock{asc_map_mutex};
        ASSERT_MSG(asc_queues.Capacity() > 0, "Compute queue table is not reserved");
        id = asc_queues.insert(std::move(record));
        // Free slots are handed out lowest first: one at 56 or above means
        // every queue the hardware has is mapped, and none is given.
        if (id.index >= kNumComputeQueues) {
            asc_queues.erase(id);
            return 0;
        }
    }
    if (read_addr != nullptr) {
        const u32 zero = 0;
        GuestMemory::Write(read_address, &zero, sizeof(zero));
    }
    return id.index + 1;
}

std::shared_ptr<Liverpool::AscQueueInfo> Liverpool::FindAscQueue(u32 vqid) {
    std::scoped_lock lock{asc_map_mutex};
    const Common::SlotId id{vqid - 1};
    return vqid != 0 && asc_queues.is_stored(id) ? asc_queues[id] : nullptr;
}

void Liverpool::UnmapComputeQueue(u32 vqid) {
    std::scoped_lock lock{asc_map_mutex};
    const Common::SlotId id{vqid - 1};
    if (vqid != 0 && asc_queues.is_stored(id)) {
        asc_queues.erase(id);
    }
}

void Liverpool::AdvanceAscReadPtr(AscQueueInfo* queue, u32 dwords) {
    if (queue == nullptr || queue->read_addr == nullptr || queue->ring_size_dw == 0) {
        return;
    }
    // The guest may have unmapped the word since the mapping: it is checked
    // at every write, and a word that is gone is no longer kept.
    const u64 address = reinterpret_cast<uintptr_t>(queue->read_addr);
    u32 current = 0;
    const bool read = GuestMemory::Load32(address, &current);
    const u32 next = (current + dwords) % queue->ring_size_dw;
    if (read && split.run_ahead && Core::Switches::cp_split_rptr_backing) {
        // The front runs ahead of the back: the word is the front's alone,
        // and the GPU's downloads must not overwrite it.
        if (queue->last_read_ptr != ~0u && current != queue->last_read_ptr) {
            if (g_rptr_stats.mismatches.fetch_add(1, std::memory_order_relaxed) < kRptrWarnings) {
                LOG_WARNING(Render,
                            "RPTR_BACKING: read pointer {:#x} holds {:#x}, the front wrote {:#x}",
                            address, current, queue->last_read_ptr);
            }
        }
        if (queue->last_read_ptr == ~0u) {
            Core::Memory()->ExcludeFromDownloads(address);
        }
        if (GuestMemory::Write(address, &next, sizeof(next))) {
            g_rptr_stats.backing_writes.fetch_add(1, std::memory_order_relaxed);
            queue->last_read_ptr = next;
            return;
        }
        // Counted, then the plain store below (which drops a word gone).
        g_rptr_stats.backing_failures.fetch_add(1, std::memory_order_relaxed);
    }
    if (!read || !GuestMemory::Write(address, &next, sizeof(next))) {
        LOG_ERROR(Render,
                  "Compute ring at {:#x}: read pointer at {:#x} is no longer guest "
                  "memory; not kept",
                  queue->ring_base, address);
        queue->read_addr = nullptr;
        return;
    }
    queue->last_read_ptr = next;
}

} // namespace AmdGpu
