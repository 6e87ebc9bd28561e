// VideoCore::ReadbackQueue: a Vulkan queue with a timeline of its own and 32
// command-buffer slots for readback copies, so that a guest thread waits for
// a small copy batch instead of a flush of the whole frame. A batch may wait
// on the GPU for a value of another timeline (the main stream's tick of the
// work that produced the data).
//
// Slot life: free -> (AcquireSlot) unsubmitted -> (SubmitSlot or
// SubmitReserved) submitted with a tick -> reusable once the queue's
// timeline reached that tick (the next AcquireSlot of the slot waits).
//
// Threads: recording (AcquireSlot, RecordSlot, SubmitReserved) holds the
// queue's record mutex, so the read path and the prefetchers may record on
// one queue at once; SubmitSlot may run on any thread and hands out ticks
// in submission order under the slot mutex; the queue mutex (the graphics
// stream's submit mutex when the queue is shared) is taken inside it.
//
// Also here: the tick poller "orvane:TickPoller" (ORVANE_READBACK_LATENCY),
// which records when each main-stream tick completes.
#pragma once

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/device/vk_master_semaphore.h"

namespace Vulkan {
class Instance;
class Scheduler;
} // namespace Vulkan

namespace VideoCore {

class ReadbackQueue {
public:
    static constexpr u32 kSlots = 32;

    // The copies of one batch: the source buffer of each region (parallel
    // to the regions), the staging buffer they land in.
    struct CopySet {
        std::span<const vk::Buffer> sources;
        vk::Buffer staging;
        std::span<const vk::BufferCopy> regions;
        // The queue is the graphics queue: each run is fenced by global
        // barriers against the graphics work before and after it.
        bool shared = false;
    };

    // `queue_mutex`: held around every submission (null for a queue of its
    // own). Fatal when the pool or the buffers cannot be made.
    ReadbackQueue(const Vulkan::Instance& instance, vk::Queue queue, u32 family_index,
                  std::mutex* queue_mutex);
    ~ReadbackQueue();
    ReadbackQueue(const ReadbackQueue&) = delete;
    ReadbackQueue& operator=(const ReadbackQueue&) = delete;

    // Records the copies into a free slot (source to staging, one copy and
    // one staging barrier per run of equal sources) to wait, when
    // `wait_value` is not 0, for `wait` to reach it. The slot stays
    // unsubmitted until SubmitSlot.
    u32 RecordSlot(vk::Semaphore wait, u64 wait_value, const CopySet& copies);
    // Submits the slot; returns the tick at which its batch completes.
    u64 SubmitSlot(u32 slot);
    // Queue submissions the calling thread made (all readback queues): a
    // guest thread in its fault handler makes none.
    static u64 ThreadSubmits();
    // Records and submits at `tick`, taken from this queue's timeline in
    // advance (TakeTick), without a wait.
    void SubmitReserved(u64 tick, const CopySet& copies);

    Vulkan::MasterSemaphore& Semaphore() {
        return semaphore;
    }
    // The queue is the graphics queue (its submissions hold the graphics
    // stream's submit mutex).
    bool Shared() const {
        return queue_mutex != nullptr;
    }
    bool SlotUnsubmitted(u32 slot) const {
        return unsubmitted[slot % kSlots].load(std::memory_order_acquire) != 0;
    }

private:
    // A slot with no unsubmitted batch whose last tick is reached (every
    // slot tried once, the first once more; fatal when all hold unsubmitted
    // batches). Under the record mutex.
    u32 AcquireSlot();
    void RecordCopies(u32 slot, const CopySet& copies);
    void Submit(u32 slot, u64 tick, vk::Semaphore wait, u64 wait_value);

    const Vulkan::Instance& instance;
    vk::Queue queue;
    std::mutex* queue_mutex;
    std::mutex slot_mutex;
    std::mutex record_mutex;
    Vulkan::MasterSemaphore semaphore;
    vk::UniqueCommandPool command_pool;
    std::array<vk::CommandBuffer, kSlots> command_buffers{};
    std::array<u64, kSlots> slot_ticks{};
    std::array<std::atomic<u8>, kSlots> unsubmitted{};
    std::array<vk::Semaphore, kSlots> wait_semaphores{};
    std::array<u64, kSlots> wait_values{};
    u64 cursor = 0;
};

// Records one run of copies from `source` into `staging` and the staging
// barrier (transfer write before the host read); with `shared`, a global
// barrier from all writes to the transfer read before the copy and one from
// the transfer to all commands after it.
void RecordReadbackRun(vk::CommandBuffer cmdbuf, vk::Buffer source, vk::Buffer staging,
                       std::span<const vk::BufferCopy> regions, bool shared);

// A readback whose tick was reserved when the fault job was prepared; the
// recorded command that owns it submits it at its place in the main stream.
struct ReservedReadback {
    ReadbackQueue* queue = nullptr;
    u64 tick = 0;
    std::vector<vk::BufferCopy> regions;
    vk::Buffer staging{};
    std::vector<vk::Buffer> sources;

    u64 SubmitReserved();
};

// Records the command that submits `reserved` at its place in the main
// stream: it closes the open transfer group, then submits (ordered: only
// when the recording lane's turn comes).
void RecordReservedReadback(Vulkan::Scheduler& scheduler, ReservedReadback reserved, bool ordered);

// The completion times of main-stream ticks, by tick modulo 8192; an entry
// describes tick t only when its tick word equals t.
struct TickRing {
    static constexpr u64 kEntries = 8192;
    std::array<std::atomic<u64>, kEntries> ticks{};
    std::array<std::atomic<u64>, kEntries> times{};
};
// Starts (or restarts) the tick poller on `semaphore`.
void StartTickPoller(Vulkan::MasterSemaphore& semaphore);
void StopTickPoller();
// The steady-clock time at which the poller saw `tick` complete.
std::optional<u64> TickCompletionTime(u64 tick);
// Enters ticks (last, value] seen at `now` (the newest 8192 at most).
void RecordTickRange(TickRing& ring, u64 last, u64 value, u64 now);
// The time the ring holds for `tick`, if it still describes it.
std::optional<u64> TickTime(const TickRing& ring, u64 tick);

} // namespace VideoCore
