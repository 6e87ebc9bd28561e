// The readback queue and the tick poller (see readback_queue.h).
#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include <pthread.h>

#include "common/assert.h"
#include "video_core/buffer_cache/readback/readback_queue.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace VideoCore {

namespace {

// Steady clock rather than wall clock, so stamps never step backwards; they compare only with
// other steady_clock readings.
u64 ReadbackQueueSteadyNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

} // namespace

ReadbackQueue::ReadbackQueue(const Vulkan::Instance& instance_, vk::Queue queue_, u32 family_index,
                             std::mutex* queue_mutex_)
    : instance{instance_}, queue{queue_}, queue_mutex{queue_mutex_}, semaphore{instance_} {
    const vk::Device device = instance.GetDevice();
    // The reset flag is what lets RecordCopies reset one slot's command buffer while the other
    // slots of the pool are still in flight.
    auto pool = device.createCommandPoolUnique(
        vk::CommandPoolCreateInfo{vk::CommandPoolCreateFlagBits::eTransient |
                                      vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
                                  family_index});
    ASSERT_MSG(pool.result == vk::Result::eSuccess, "ReadbackQueue: command pool failed");
    command_pool = std::move(pool.value);
    const vk::CommandBufferAllocateInfo info{*command_pool, vk::CommandBufferLevel::ePrimary,
                                             kSlots};
    const vk::Result result = device.allocateCommandBuffers(&info, command_buffers.data());
    ASSERT_MSG(result == vk::Result::eSuccess, "ReadbackQueue: allocation failed");
}

ReadbackQueue::~ReadbackQueue() {
    // Every submitted batch is done before its command buffers go.
    u64 newest = 0;
    for (u32 i = 0; i < kSlots; ++i) {
        // A slot still unsubmitted carries the tick of an earlier batch, which AcquireSlot already
        // waited for, so it can be left out. Waiting for the largest remaining tick covers the
        // smaller ones, because a timeline only grows.
        if (unsubmitted[i].load(std::memory_order_acquire) == 0) {
            newest = std::max(newest, slot_ticks[i]);
        }
    }
    if (newest != 0) {
        semaphore.Wait(newest);
    }
}

// Goes round the slots from a cursor that is never reset: with the cursor at 30 it tries 30, 31, 0
// and so on. It blocks on the CPU when the slot it lands on is still in flight, and the caller's
// record mutex stays held meanwhile, so other recorders wait too.
u32 ReadbackQueue::AcquireSlot() {
    for (u32 test = 0; test <= kSlots; ++test) {
        const u32 slot = static_cast<u32>(cursor++ % kSlots);
        if (unsubmitted[slot].load(std::memory_order_acquire) != 0) {
            continue;
        }
        // A slot that was never used has tick 0, which a timeline has reached from the start. The
        // acquire load above pairs with the release store in Submit, so the tick read here belongs
        // to the slot's last batch.
        semaphore.Wait(slot_ticks[slot]);
        unsubmitted[slot].store(1, std::memory_order_relaxed);
        return slot;
    }
    ASSERT_MSG(false, "ReadbackQueue: every slot holds an unsubmitted copy");
    return 0;
}

void RecordReadbackRun(vk::CommandBuffer cmdbuf, vk::Buffer source, vk::Buffer staging,
                       std::span<const vk::BufferCopy> regions, bool shared) {
    if (shared) {
        const vk::MemoryBarrier2 before{
            vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eMemoryWrite,
            vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferRead};
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, 1, &before, 0, nullptr, 0, nullptr});
    }
    cmdbuf.copyBuffer(source, staging, regions);
    if (shared) {
        // No access masks: the copy only reads the source, so later writes need to be kept behind
        // it in execution but there is nothing to flush.
        const vk::MemoryBarrier2 after{vk::PipelineStageFlagBits2::eTransfer,
                                       {},
                                       vk::PipelineStageFlagBits2::eAllCommands,
                                       {}};
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, 1, &after, 0, nullptr, 0, nullptr});
    }
    // Waiting for the timeline does not by itself make the staged bytes visible to the CPU; this
    // barrier to the host stage does, so it is needed on a private queue as well.
    const vk::BufferMemoryBarrier2 host{vk::PipelineStageFlagBits2::eTransfer,
                                        vk::AccessFlagBits2::eTransferWrite,
                                        vk::PipelineStageFlagBits2::eHost,
                                        vk::AccessFlagBits2::eHostRead,
                                        VK_QUEUE_FAMILY_IGNORED,
                                        VK_QUEUE_FAMILY_IGNORED,
                                        staging,
                                        0,
                                        VK_WHOLE_SIZE};
    cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, 0, nullptr, 1, &host, 0, nullptr});
}

// Splits the regions into runs of neighbouring equal sources and records each run on its own.
// Sources A A B A give three runs, [0,2), [2,3) and [3,4): equal sources that are not adjacent are
// not joined. Resetting the buffer relies on AcquireSlot having waited for the slot's previous
// batch.
void ReadbackQueue::RecordCopies(u32 slot, const CopySet& copies) {
    const vk::CommandBuffer cmdbuf = command_buffers[slot];
    ASSERT(cmdbuf.reset({}) == vk::Result::eSuccess);
    ASSERT(cmdbuf.begin(vk::CommandBufferBeginInfo{
               vk::CommandBufferUsageFlagBits::eOneTimeSubmit}) == vk::Result::eSuccess);
    // When the two spans differ in length, the surplus entries of the longer one are ignored.
    const std::size_t count = std::min(copies.regions.size(), copies.sources.size());
    for (std::size_t i = 0; i < count;) {
        std::size_t end = i + 1;
        while (end < count && copies.sources[end] == copies.sources[i]) {
            ++end;
        }
        RecordReadbackRun(cmdbuf, copies.sources[i], copies.staging,
                          copies.regions.subspan(i, end - i), copies.shared);
        i = end;
    }
    ASSERT(cmdbuf.end() == vk::Result::eSuccess);
}

u32 ReadbackQueue::RecordSlot(vk::Semaphore wait, u64 wait_value, const CopySet& copies) {
    // Held through the recording, not just the slot choice: all slots come from one command pool,
    // and Vulkan forbids two threads recording from the same pool at once.
    std::scoped_lock lock{record_mutex};
    const u32 slot = AcquireSlot();
    RecordCopies(slot, copies);
    wait_semaphores[slot] = wait;
    wait_values[slot] = wait_value;
    return slot;
}

namespace {
thread_local u64 t_readback_submits = 0;
} // namespace

u64 ReadbackQueue::ThreadSubmits() {
    return t_readback_submits;
}

// Callers hold the slot mutex. The timeline info points at the parameters `tick` and `wait_value`,
// which is enough because the submit call reads them before it returns.
void ReadbackQueue::Submit(u32 slot, u64 tick, vk::Semaphore wait, u64 wait_value) {
    ++t_readback_submits;
    const vk::Semaphore signal = semaphore.GetHandle();
    const vk::PipelineStageFlags stage = vk::PipelineStageFlagBits::eTransfer;
    // A wait value of 0 means no wait: the semaphore count is then 0 and `wait` may be a null
    // handle, as SubmitReserved passes.
    const bool waits = wait_value != 0;
    const vk::TimelineSemaphoreSubmitInfo timeline{waits ? 1u : 0u, waits ? &wait_value : nullptr,
                                                   1, &tick};
    const vk::SubmitInfo info{waits ? 1u : 0u,
                              waits ? &wait : nullptr,
                              waits ? &stage : nullptr,
                              1,
                              &command_buffers[slot],
                              1,
                              &signal,
                              &timeline};
    vk::Result result;
    {
        // On a private queue the lock is empty and owns nothing; the slot mutex alone then keeps
        // submissions apart.
        std::unique_lock lock = queue_mutex != nullptr ? std::unique_lock{*queue_mutex}
                                                       : std::unique_lock<std::mutex>{};
        result = queue.submit(1, &info, vk::Fence{});
    }
    ASSERT_MSG(result == vk::Result::eSuccess, "ReadbackQueue: submit failed: {}",
               Vulkan::ResultName(result));
    semaphore.NoteSubmitted(tick);
    // The tick must be in place before the release store frees the slot. In the other order a
    // recorder could see the slot free, wait for the old tick and reset a command buffer the GPU
    // is still executing.
    slot_ticks[slot] = tick;
    unsubmitted[slot].store(0, std::memory_order_release);
}

u64 ReadbackQueue::SubmitSlot(u32 slot) {
    slot %= kSlots;
    // Taking the tick and submitting under one lock keeps two callers from handing their batches
    // to the queue in the reverse order of their ticks; a timeline semaphore must be signalled
    // with rising values.
    std::scoped_lock lock{slot_mutex};
    const u64 tick = semaphore.TakeTick();
    Submit(slot, tick, wait_semaphores[slot], wait_values[slot]);
    return tick;
}

void ReadbackQueue::SubmitReserved(u64 tick, const CopySet& copies) {
    u32 slot;
    {
        // The record mutex is let go before the slot mutex is taken. The slot cannot be taken by
        // another recorder in between, since AcquireSlot has marked it unsubmitted.
        std::scoped_lock lock{record_mutex};
        slot = AcquireSlot();
        RecordCopies(slot, copies);
    }
    std::scoped_lock lock{slot_mutex};
    Submit(slot, tick, vk::Semaphore{}, 0);
}

u64 ReservedReadback::SubmitReserved() {
    queue->SubmitReserved(tick, {sources, staging, regions});
    return tick;
}

void RecordReservedReadback(Vulkan::Scheduler& scheduler, ReservedReadback reserved, bool ordered) {
    // The command owns the record (regions and sources); an unexecuted one
    // frees it with itself.
    auto owned = std::make_shared<ReservedReadback>(std::move(reserved));
    if (ordered) {
        // The command buffer handed to the callback is ignored: the copies go into the readback
        // queue's own slot, and only the moment of execution matters here.
        scheduler.RecordOrdered([owned](vk::CommandBuffer) { owned->SubmitReserved(); });
    } else {
        scheduler.Record([owned](vk::CommandBuffer) { owned->SubmitReserved(); });
    }
}

// Gives every tick of the range the same time, that of the poll that saw them, so a recorded time
// is never earlier than the completion itself.
void RecordTickRange(TickRing& ring, u64 last, u64 value, u64 now) {
    if (value <= last) {
        return;
    }
    u64 first = std::max<u64>(last + 1, 1);
    // Older ticks would only be overwritten in the same pass. With last 100 and value 10000 the
    // loop starts at 10000 - 8191 = 1809 and fills each of the 8192 entries once.
    if (value >= TickRing::kEntries) {
        first = std::max(first, value - (TickRing::kEntries - 1));
    }
    for (u64 i = first; i <= value; ++i) {
        const u64 index = i % TickRing::kEntries;
        // The time goes in before the tick word, whose release store pairs with the acquire load
        // in TickTime: a reader that finds the tick also finds its time.
        ring.times[index].store(now, std::memory_order_relaxed);
        ring.ticks[index].store(i, std::memory_order_release);
    }
}

namespace {

// The thread is declared last and so destroyed first; its destructor stops and joins it before the
// ring it writes to is freed.
struct TickPoller {
    std::mutex mutex;
    std::unique_ptr<TickRing> ring;
    std::jthread thread;
};

TickPoller& Poller() {
    static TickPoller poller;
    return poller;
}

// Lets TickCompletionTime read the ring without the poller's mutex. The ring is made once and kept
// across stops and restarts, so the pointer does not change after it is set.
std::atomic<TickRing*> g_tick_ring{nullptr};

} // namespace

// The thread keeps a reference to `semaphore`, so StopTickPoller, or a restart on another
// semaphore, has to come before that semaphore is destroyed. An old thread is joined first, which
// leaves the ring a single writer.
void StartTickPoller(Vulkan::MasterSemaphore& semaphore) {
    TickPoller& poller = Poller();
    std::scoped_lock lock{poller.mutex};
    if (poller.thread.joinable()) {
        poller.thread.request_stop();
        poller.thread.join();
    }
    if (poller.ring == nullptr) {
        poller.ring = std::make_unique<TickRing>();
        g_tick_ring.store(poller.ring.get(), std::memory_order_release);
    }
    TickRing* ring = poller.ring.get();
    poller.thread = std::jthread{[ring, &semaphore](std::stop_token stop) {
        pthread_setname_np(pthread_self(), "orvane:TickPoller");
        // Ticks already complete at this point are never entered, so no time is known for them.
        u64 last = semaphore.QueryCounter();
        while (!stop.stop_requested()) {
            const u64 value = semaphore.QueryCounter();
            if (value <= last) {
                // Spins instead of sleeping, because the delay between two polls is the error of
                // the recorded times; the thread keeps a core busy as long as it runs.
                for (int i = 0; i < 8; ++i) {
                    __builtin_ia32_pause();
                }
                continue;
            }
            RecordTickRange(*ring, last, value, ReadbackQueueSteadyNs());
            last = value;
        }
    }};
}

// Does nothing when no poller runs. The ring stays, so times already recorded can still be asked
// for.
void StopTickPoller() {
    TickPoller& poller = Poller();
    std::scoped_lock lock{poller.mutex};
    if (poller.thread.joinable()) {
        poller.thread.request_stop();
        poller.thread.join();
    }
}

std::optional<u64> TickCompletionTime(u64 tick) {
    const TickRing* ring = g_tick_ring.load(std::memory_order_acquire);
    if (ring == nullptr) {
        return std::nullopt;
    }
    return TickTime(*ring, tick);
}

// Ticks 8 and 8200 share entry 8; once 8200 is entered, asking for 8 gives none. Tick 0 is refused
// outright because an unused entry also holds 0.
std::optional<u64> TickTime(const TickRing& ring, u64 tick) {
    const u64 index = tick % TickRing::kEntries;
    if (tick == 0 || ring.ticks[index].load(std::memory_order_acquire) != tick) {
        return std::nullopt;
    }
    return ring.times[index].load(std::memory_order_relaxed);
}

} // namespace VideoCore
