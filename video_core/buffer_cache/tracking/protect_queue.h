// Deferred page protection: region updates of write watches and read
// protection that the buffer upload path hands over as DeferredWatch records
// instead of applying them itself. The protector thread "orvane:Protector"
// applies them in push order through the page manager; the command
// processor fences the queue before the guest may observe a result that
// relies on them (or, in steal mode 2, applies a pending batch itself).
//
// Threads: pushers (buffer uploads, normally the command-processor thread),
// the protector, fencers (the command-processor thread). The mutex guards
// the pending batch and the claim; batches are applied outside it, in claim
// order: in steal mode 2 the protector and a stealing fence first wait until
// the batch claimed before theirs is applied and published.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/types.h"
#include "video_core/page_manager/page_manager.h"

namespace VideoCore {

// One pending region update of a page manager.
struct DeferredWatch {
    const PageManager* page_manager;
    u64 base;                     // start of a 4 MiB region
    PageManager::RegionMask mask; // pages of the region to change
    bool track;                   // add (true) or remove
    bool is_read;                 // the read-protect flag (true) or a write watch
};

class ProtectQueue {
public:
    // Counters of the wake statistics (ORVANE_PROTECT_WAKE_STATS).
    struct Stats {
        u64 fence_calls, fence_waits, unclaimed_waits, fence_wait_ns;
        u64 push_calls, notifies_waking, push_notifies;
        u64 batches, items, apply_ns, pickup_ns;
        u64 steals, steal_items, steal_apply_ns;
    };

    // The process-wide queue, built on first use.
    static ProtectQueue& Instance();
    // ORVANE_DEFER_READ_PROTECT begins with '1' (read once).
    static bool Enabled();

    // Reads ORVANE_PROTECT_WAKE_STATS, ORVANE_PROTECT_STEAL and
    // ORVANE_PROTECT_SPIN_US. The protector starts with the first push. The
    // queue joins the live queues that a page manager fences when it is
    // destroyed.
    ProtectQueue();
    // Stops the protector (a batch it is applying is finished) and applies
    // what it left pending on the calling thread; from then on pushes are
    // applied by their pusher, and no fence waits for a protector that is
    // gone.
    ~ProtectQueue();

    ProtectQueue(const ProtectQueue&) = delete;
    ProtectQueue& operator=(const ProtectQueue&) = delete;

    // Appends the records as one batch and empties `watches`; an empty list
    // pushes nothing.
    void Push(std::vector<DeferredWatch>& watches);
    // Returns once every batch pushed before the call is applied.
    void Fence();
    // Fence with the wake statistics, then MaybeLogStats.
    void FenceWithStats();
    // Applies the pending batch on the calling thread; false when none.
    bool StealApply();
    // Applies the records in order and empties the batch. The calling
    // thread's deferred protect sink is set aside meanwhile: the protection
    // is in force when the call returns.
    static void ApplyBatch(std::vector<DeferredWatch>& batch);
    // Fences every live queue (the page managers' teardown fence).
    static void FenceAll();
    // The "ProtectWake" line, on every 256th call, at most once per 512
    // presented frames.
    void MaybeLogStats();

    u64 Pushed() const {
        return pushed.load(std::memory_order_acquire);
    }
    u64 Applied() const {
        return applied.load(std::memory_order_acquire);
    }
    bool WakeStats() const {
        return wake_stats;
    }
    int StealMode() const {
        return steal_mode;
    }
    std::chrono::nanoseconds Spin() const {
        return spin;
    }
    Stats StatsSnapshot() const;

private:
    struct Counters {
        std::atomic<u64> fence_calls{0}, fence_waits{0}, unclaimed_waits{0}, fence_wait_ns{0};
        std::atomic<u64> push_calls{0}, notifies_waking{0}, push_notifies{0};
        std::atomic<u64> batches{0}, items{0}, apply_ns{0}, pickup_ns{0};
        std::atomic<u64> steals{0}, steal_items{0}, steal_apply_ns{0};
    };

    void Loop(std::stop_token stop);
    // Waits until `sequence` is published. A fencing waiter (`fencing`)
    // applies what is pending itself once the queue is closed rather than
    // wait for a protector that is gone; the wait of an applier for the
    // batch claimed before its own never does (that batch's claimant
    // publishes it).
    void WaitApplied(u64 sequence, bool fencing);

    std::mutex mutex;
    std::condition_variable_any condition;
    std::vector<DeferredWatch> pending;
    std::atomic<u64> pushed{0};
    std::atomic<u64> applied{0};
    bool wake_stats = false;
    int steal_mode = 0;
    std::chrono::nanoseconds spin{0};
    u64 claimed = 0;
    // Set when the queue is being destroyed: the protector no longer runs.
    std::atomic<bool> closed{false};
    // Set by the protector while it blocks (steal modes 1 and 2); a pusher
    // reads and clears it and notifies only when it was set.
    bool protector_waiting = false;

    // Wake statistics: whether the protector found nothing pending, when
    // pending last became non-empty, the protector's last claim.
    bool stats_idle = false;
    std::chrono::steady_clock::time_point pending_since{};
    std::atomic<u64> stats_claimed{0};
    Counters counters;
    std::atomic<u64> log_calls{0};
    std::atomic<u64> last_line_frame{0};
    std::mutex log_mutex;

    // Last member: stopped and joined before the rest is destroyed.
    std::jthread protector;
};

// ORVANE_READ_UNTRACK_FENCE is on and deferred protection is used.
bool ReadUntrackFenceOn();

// Fences the deferred protections before read protection is lifted (the
// command-processor thread; another thread is reported once and served).
void FenceDeferredReadProtects();

} // namespace VideoCore
