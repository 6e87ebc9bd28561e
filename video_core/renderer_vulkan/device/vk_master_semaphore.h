// Vulkan::MasterSemaphore: GPU progress of one submission stream, counted in
// ticks of a timeline semaphore. A submission takes the current tick
// (TakeTick), signals the semaphore with it and calls Refresh; a tick is done
// once the GPU tick has reached it. Tick 0 is always done.
#pragma once

#include <atomic>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

class Instance;
class MasterSemaphore;

// A tick a thread reads as its semaphore's current tick while reservations
// are on.
struct TickReservation {
    const MasterSemaphore* owner = nullptr;
    u64 tick = 0;
};

class MasterSemaphore {
public:
    explicit MasterSemaphore(const Instance& instance);
    ~MasterSemaphore();

    MasterSemaphore(const MasterSemaphore&) = delete;
    MasterSemaphore& operator=(const MasterSemaphore&) = delete;

    // The tick the next submission will signal (or this thread's reserved
    // tick while reservations are on).
    u64 ReadCurrentTick() const {
        if (count_tick_reads) {
            ++t_tick_reads;
        }
        if (reservations_enabled && t_reservation.owner == this) {
            return t_reservation.tick;
        }
        return current_tick.load(std::memory_order_acquire);
    }
    // The tick the next submission will signal, whatever this thread has
    // reserved.
    u64 ReadTrueCurrentTick() const {
        return current_tick.load(std::memory_order_acquire);
    }
    // The highest counter value seen; no Vulkan call.
    u64 ReadGpuTick() const {
        return gpu_tick.load(std::memory_order_acquire);
    }
    bool IsTickDone(u64 tick) const {
        return ReadGpuTick() >= tick;
    }
    // The highest tick a submitter has handed to the queue (NoteSubmitted).
    // A tick above it may never be signalled: its batch can still be on the
    // way, or have been dropped.
    u64 LastSubmittedTick() const {
        return submitted_tick.load(std::memory_order_acquire);
    }
    // Raises the submitted tick (never lowers it).
    void NoteSubmitted(u64 tick) {
        u64 seen = submitted_tick.load(std::memory_order_relaxed);
        while (seen < tick &&
               !submitted_tick.compare_exchange_weak(seen, tick, std::memory_order_acq_rel)) {
        }
    }
    // Returns the current tick and advances it by one.
    u64 TakeTick() {
        return current_tick.fetch_add(1, std::memory_order_acq_rel);
    }
    vk::Semaphore GetHandle() const {
        return *semaphore;
    }

    // Raises the GPU tick to the semaphore's counter (never lowers it).
    void Refresh();
    // Returns once the GPU tick covers `tick`; the tick must be submitted.
    void Wait(u64 tick);
    // Polls for `spin_ns` nanoseconds, then waits like Wait.
    void SpinWait(u64 tick, u64 spin_ns);
    // The counter as the driver reports it now; 0 when the query fails.
    u64 QueryCounter() const;

    // Set by a scheduler whose reserved-tick mode is on.
    static inline bool reservations_enabled = false;
    static inline thread_local TickReservation t_reservation{};
    // ORVANE_MTB_CENSUS begins with '1' (read when the library loads).
    static const bool count_tick_reads;
    static inline thread_local u64 t_tick_reads = 0;

private:
    const Instance& instance;
    vk::UniqueSemaphore semaphore;
    std::atomic<u64> gpu_tick{0};
    std::atomic<u64> current_tick{1};
    std::atomic<u64> submitted_tick{0};
};

} // namespace Vulkan
