/*
 * Applies page-watch changes apart from the code that produced them. Push appends a batch to one
 * pending vector and raises `pushed`. The protector thread in Loop, or a thread in StealApply,
 * takes the whole vector, notes in `claimed` the last sequence number it covers, and stores that
 * number in `applied` once ApplyBatch has run. A fence samples `pushed` and waits until `applied`
 * reaches it. The mutex guards `pending` and `claimed`, while waiting needs only the atomics.
 * Queues list themselves on construction so that FenceAll can reach them.
 */
#include "video_core/buffer_cache/tracking/protect_queue.h"

#include <sched.h>
#include <immintrin.h>

#include <algorithm>
#include <string>

#include "common/fault_monitor.h"
#include "common/logging/log.h"
#include "common/switches.h"
#include "common/thread.h"
#include "core/startup_switches.h"
#include "video_core/amdgpu/cp/liverpool.h"
#include "video_core/buffer_cache/readback/readback_switches.h"

namespace VideoCore {

namespace {

using Clock = std::chrono::steady_clock;

// Upper bound of the spin switch in microseconds: a setting of 250000 is held to 100000, a tenth
// of a second.
constexpr u64 MaxSpinUs = 100000;
constexpr u32 PauseRounds = 255;
// The protector's poll looks at the clock and the stop token once per this many pauses, so most
// rounds touch only `pushed`.
constexpr u32 SpinCheckRounds = 64;
constexpr u64 LogCallPeriod = 256;
constexpr u64 LogWindowFrames = 512;
constexpr u64 FenceLogPeriod = 65536;

u64 Nanoseconds(Clock::duration duration) {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count());
}

// A window without steals or waits has a zero denominator; it is reported as 0 instead of NaN or
// infinity.
double Ratio(double numerator, double denominator) {
    return denominator == 0.0 ? 0.0 : numerator / denominator;
}

// A stealing fence's spare batch vector: its capacity goes to the pending
// batch it takes.
thread_local std::vector<DeferredWatch> t_steal_batch;

// The queues that exist, fenced by FenceAll.
struct LiveQueues {
    // FenceAll holds this through all its fences, so a queue's destructor cannot unlist itself and
    // go on while it is being fenced.
    std::mutex mutex;
    std::vector<ProtectQueue*> queues;
};

// The queue constructor calls this, so the list is finished before the static queue in Instance
// is; statics are destroyed in reverse order, so the list outlives that queue.
LiveQueues& Live() {
    static LiveQueues live;
    return live;
}

} // namespace

ProtectQueue& ProtectQueue::Instance() {
    static ProtectQueue queue;
    return queue;
}

bool ProtectQueue::Enabled() {
    return DeferReadProtectEnabled();
}

ProtectQueue::ProtectQueue() {
    wake_stats = Common::Switch::Flag(Common::Switch::Env("ORVANE_PROTECT_WAKE_STATS"));
    steal_mode = Common::Switch::Digit2(Common::Switch::Env("ORVANE_PROTECT_STEAL"));
    // A negative value warns and leaves the spin off (it is not the maximum).
    const u64 spin_us = std::min(
        static_cast<u64>(Common::Switch::WholeNumber("ORVANE_PROTECT_SPIN_US", 0, 0, INT64_MAX)),
        MaxSpinUs);
    spin = std::chrono::microseconds{spin_us};
    if (spin_us != 0) {
        LOG_INFO(Render,
                 "ProtectQueue: ORVANE_PROTECT_SPIN_US={} (Protector polls before blocking)",
                 spin_us);
    }
    if (steal_mode != 0) {
        LOG_INFO(Render, "ProtectQueue: ORVANE_PROTECT_STEAL={} ({})", steal_mode,
                 steal_mode == 2 ? "notify only when idle, fence applies unclaimed batches"
                                 : "notify only when idle");
    }
    // Listing comes after the switches are set, because from here on FenceAll may fence this queue
    // from another thread.
    LiveQueues& live = Live();
    std::scoped_lock lock{live.mutex};
    live.queues.push_back(this);
    PageManager::SetTeardownFence(&ProtectQueue::FenceAll);
    if (Enabled()) {
        // Fences and interrupts the guest sees wait for the protections.
        VideoCore::g_label_protect_fence.store(&ProtectQueue::FenceAll, std::memory_order_release);
    }
}

// The order matters: unlist first so no new FenceAll finds the queue, then close it so no
// protector can start, then stop and join the thread, and only then drain what is left.
ProtectQueue::~ProtectQueue() {
    {
        LiveQueues& live = Live();
        std::scoped_lock lock{live.mutex};
        std::erase(live.queues, this);
        if (live.queues.empty()) {
            // A page manager that outlives every queue has nothing to fence
            // (and the list may be gone by then, at exit).
            PageManager::SetTeardownFence(nullptr);
        }
    }
    {
        std::scoped_lock lock{mutex};
        // Set under the mutex that Push holds while it tests `closed` and starts the thread, so
        // after this block `protector` is no longer assigned and can be tested without the lock.
        closed.store(true, std::memory_order_release);
    }
    if (protector.joinable()) {
        protector.request_stop();
        protector.join();
    }
    // Batches the protector never took: their page managers still rely on
    // them, and fences still wait for them.
    while (StealApply()) {
    }
}

void ProtectQueue::FenceAll() {
    LiveQueues& live = Live();
    std::scoped_lock lock{live.mutex};
    for (ProtectQueue* queue : live.queues) {
        queue->Fence();
    }
}

// Copies the records to the end of `pending` and empties `watches`, which keeps its capacity for
// the caller. One call takes one sequence number however many records it brings.
void ProtectQueue::Push(std::vector<DeferredWatch>& watches) {
    if (watches.empty()) {
        // A sequence without a batch would never be claimed, and every later
        // fence would wait for it.
        return;
    }
    bool notify = false;
    bool woke_idle = false;
    {
        std::scoped_lock lock{mutex};
        // The thread starts with the first batch that is not empty, so a queue that is never used
        // costs no thread.
        if (!protector.joinable() && !closed.load(std::memory_order_relaxed)) {
            protector = std::jthread{[this](std::stop_token stop) { Loop(stop); }};
        }
        // Times the oldest push of the coming batch; later pushes that join it leave the time
        // alone, and the pickup delay is measured from here.
        if (wake_stats && pending.empty()) {
            pending_since = Clock::now();
        }
        pending.insert(pending.end(), watches.begin(), watches.end());
        // Raised under the same lock as the insertion, so whoever claims `pending` reads a number
        // covering exactly its contents. If pushes 6 and 7 are both pending, one claim takes both
        // and `applied` goes from 5 straight to 7.
        pushed.fetch_add(1, std::memory_order_release);
        if (steal_mode == 0) {
            notify = true;
        } else {
            // Taking the flag and clearing it lets one push wake a blocked protector: of three
            // quick pushes the first notifies and the other two find it false. The protector sets
            // it again before it next blocks.
            notify = protector_waiting;
            protector_waiting = false;
        }
        woke_idle = stats_idle;
    }
    if (notify) {
        condition.notify_one();
    }
    watches.clear();
    if (closed.load(std::memory_order_acquire)) {
        // No protector any more: the pusher applies its own batch.
        WaitApplied(pushed.load(std::memory_order_acquire), true);
    }
    if (wake_stats) {
        counters.push_calls.fetch_add(1, std::memory_order_relaxed);
        if (notify) {
            counters.push_notifies.fetch_add(1, std::memory_order_relaxed);
            if (woke_idle) {
                counters.notifies_waking.fetch_add(1, std::memory_order_relaxed);
            }
        }
        MaybeLogStats();
    }
}

// Polls until `applied` reaches `sequence`, with 255 pauses first and a yield per pass after that.
// With `fencing` set, a closed queue's pending batches are applied here, as no protector may be
// left to do it.
void ProtectQueue::WaitApplied(u64 sequence, bool fencing) {
    for (u32 pass = 0; applied.load(std::memory_order_acquire) < sequence; ++pass) {
        if (fencing && closed.load(std::memory_order_acquire) && StealApply()) {
            continue;
        }
        if (pass < PauseRounds) {
            _mm_pause();
        } else {
            sched_yield();
        }
    }
}

void ProtectQueue::Fence() {
    // Sampled once, so pushes that arrive during the wait do not lengthen it.
    const u64 target = pushed.load(std::memory_order_acquire);
    if (applied.load(std::memory_order_acquire) >= target) {
        return;
    }
    // A successful steal is enough: its claim is read from `pushed` after `target` was, so it
    // covers `target`, and it waits for the earlier claim before applying. When nothing is
    // pending, another thread holds the batch and the wait below follows.
    if (steal_mode == 2 && StealApply()) {
        return;
    }
    WaitApplied(target, true);
}

void ProtectQueue::FenceWithStats() {
    const u64 target = pushed.load(std::memory_order_acquire);
    counters.fence_calls.fetch_add(1, std::memory_order_relaxed);
    if (applied.load(std::memory_order_acquire) < target) {
        // Read before any steal, which would move it. A value below `target` means that nobody had
        // yet picked up the newest batch when this fence began.
        const u64 protector_claim = stats_claimed.load(std::memory_order_relaxed);
        const auto start = Clock::now();
        if (steal_mode != 2 || !StealApply()) {
            WaitApplied(target, true);
        }
        counters.fence_waits.fetch_add(1, std::memory_order_relaxed);
        if (protector_claim < target) {
            counters.unclaimed_waits.fetch_add(1, std::memory_order_relaxed);
        }
        counters.fence_wait_ns.fetch_add(Nanoseconds(Clock::now() - start),
                                         std::memory_order_relaxed);
    }
    MaybeLogStats();
}

// Claims everything pending and applies it on the calling thread; false when there was nothing to
// claim.
bool ProtectQueue::StealApply() {
    std::vector<DeferredWatch>& batch = t_steal_batch;
    u64 earlier_claim = 0;
    u64 new_claim = 0;
    {
        std::scoped_lock lock{mutex};
        if (pending.empty()) {
            return false;
        }
        // ApplyBatch left this vector empty, so the swap hands `pending` an empty vector with its
        // old capacity.
        batch.swap(pending);
        earlier_claim = claimed;
        new_claim = pushed.load(std::memory_order_relaxed);
        claimed = new_claim;
        if (wake_stats) {
            stats_claimed.store(new_claim, std::memory_order_relaxed);
        }
    }
    // The batch claimed before this one may still be applying; its records
    // come first (a removal must not overtake its addition).
    WaitApplied(earlier_claim, false);
    const std::size_t items = batch.size();
    const auto start = Clock::now();
    ApplyBatch(batch);
    if (wake_stats) {
        counters.steals.fetch_add(1, std::memory_order_relaxed);
        counters.steal_items.fetch_add(items, std::memory_order_relaxed);
        counters.steal_apply_ns.fetch_add(Nanoseconds(Clock::now() - start),
                                          std::memory_order_relaxed);
    }
    // The release store pairs with the acquire load in WaitApplied, so a fence that sees the
    // number also sees the work done before it.
    applied.store(new_claim, std::memory_order_release);
    return true;
}

void ProtectQueue::ApplyBatch(std::vector<DeferredWatch>& batch) {
    // The calling thread may have a protect sink installed. It is taken out while the batch runs,
    // so these updates do not go into it, and put back afterwards.
    std::vector<PageManager::ProtectRange>* const sink =
        PageManager::SetDeferredProtectSink(nullptr);
    // Records run in push order, so an addition and a later removal of the same watch take effect
    // in that order.
    for (const DeferredWatch& watch : batch) {
        const PageManager& manager = *watch.page_manager;
        if (watch.is_read) {
            if (watch.track) {
                manager.UpdatePageWatchersForRegion<true, true>(watch.base, watch.mask);
            } else {
                manager.UpdatePageWatchersForRegion<false, true>(watch.base, watch.mask);
            }
        } else if (watch.track) {
            manager.UpdatePageWatchersForRegion<true, false>(watch.base, watch.mask);
        } else {
            manager.UpdatePageWatchersForRegion<false, false>(watch.base, watch.mask);
        }
    }
    PageManager::SetDeferredProtectSink(sink);
    batch.clear();
}

// Each round optionally polls, then blocks until there is work, claims all of `pending`, and
// applies it without the mutex so that pushes can go on meanwhile.
void ProtectQueue::Loop(std::stop_token stop) {
    Common::SetCurrentThreadName("orvane:Protector");
    std::vector<DeferredWatch> batch;
    // The value of `pushed` already dealt with; polling ends as soon as `pushed` differs from it.
    u64 last_seen = 0;
    auto reference = Clock::now();
    const bool spinning = spin.count() != 0;
    while (!stop.stop_requested()) {
        // Poll for a new push while the spin budget since the last batch lasts.
        if (spinning && pushed.load(std::memory_order_acquire) == last_seen) {
            for (u32 round = 1; pushed.load(std::memory_order_acquire) == last_seen; ++round) {
                _mm_pause();
                if (round % SpinCheckRounds == 0 &&
                    (stop.stop_requested() || Clock::now() - reference >= spin)) {
                    break;
                }
            }
        }
        std::unique_lock lock{mutex};
        // A push was seen but its batch is already gone, taken by a fence. The number is noted and
        // polling resumes for the rest of the budget, which is not renewed here.
        if (spinning && pending.empty() && !stop.stop_requested() &&
            Clock::now() - reference < spin) {
            last_seen = pushed.load(std::memory_order_relaxed);
            continue;
        }
        if (wake_stats) {
            stats_idle = pending.empty();
        }
        bool ready = false;
        if (steal_mode == 0) {
            ready = condition.wait(lock, stop, [this] { return !pending.empty(); });
        } else if (!spinning) {
            // Runs with the mutex held, so the flag is set before the thread sleeps and no push
            // can slip in between unseen.
            ready = condition.wait(lock, stop, [this] {
                protector_waiting = pending.empty();
                return !protector_waiting;
            });
        } else {
            ready = condition.wait(lock, stop, [&] {
                if (!pending.empty()) {
                    protector_waiting = false;
                    return true;
                }
                // A batch pushed and stolen since the last look also ends the wait: new pushes are
                // arriving, so the thread goes back to polling with a fresh budget instead of
                // sleeping.
                if (pushed.load(std::memory_order_relaxed) != last_seen) {
                    return true;
                }
                protector_waiting = true;
                return false;
            });
            if (ready && pending.empty()) {
                // A fence took the batch that was pushed.
                last_seen = pushed.load(std::memory_order_relaxed);
                reference = Clock::now();
                continue;
            }
        }
        // A stop request with records still pending yields true, so that batch is applied before
        // the loop condition ends the thread.
        if (!ready) {
            break; // stop requested
        }
        batch.swap(pending);
        const u64 earlier_claim = claimed;
        claimed = pushed.load(std::memory_order_relaxed);
        last_seen = claimed;
        const u64 sequence = claimed;
        Clock::time_point since{};
        if (wake_stats) {
            stats_idle = false;
            since = pending_since;
            stats_claimed.store(sequence, std::memory_order_relaxed);
        }
        lock.unlock();

        if (steal_mode == 2) {
            // A fence may have stolen the batch before this one and still
            // be applying it: batches are applied in claim order.
            WaitApplied(earlier_claim, false);
        }
        const std::size_t items = batch.size();
        const auto start = Clock::now();
        ApplyBatch(batch);
        if (wake_stats) {
            counters.batches.fetch_add(1, std::memory_order_relaxed);
            counters.items.fetch_add(items, std::memory_order_relaxed);
            counters.pickup_ns.fetch_add(Nanoseconds(start - since), std::memory_order_relaxed);
            counters.apply_ns.fetch_add(Nanoseconds(Clock::now() - start),
                                        std::memory_order_relaxed);
        }
        applied.store(sequence, std::memory_order_release);
        if (spinning) {
            reference = Clock::now();
        }
    }
}

// Loads the counters one by one, so they need not belong to the same instant. The values are
// positional and must follow the member order of Stats. MaybeLogStats zeroes the counters, so a
// snapshot covers only the time since then.
ProtectQueue::Stats ProtectQueue::StatsSnapshot() const {
    const auto get = [](const std::atomic<u64>& counter) {
        return counter.load(std::memory_order_relaxed);
    };
    const Counters& c = counters;
    return {get(c.fence_calls),   get(c.fence_waits),   get(c.unclaimed_waits),
            get(c.fence_wait_ns), get(c.push_calls),    get(c.notifies_waking),
            get(c.push_notifies), get(c.batches),       get(c.items),
            get(c.apply_ns),      get(c.pickup_ns),     get(c.steals),
            get(c.steal_items),   get(c.steal_apply_ns)};
}

void ProtectQueue::MaybeLogStats() {
    // Pushes and fences share this count; only calls 256, 512 and so on get as far as the lock.
    if ((log_calls.fetch_add(1, std::memory_order_relaxed) + 1) % LogCallPeriod != 0) {
        return;
    }
    std::scoped_lock lock{log_mutex};
    const u64 frames = Common::FaultMonitor::present_count.load(std::memory_order_relaxed);
    const u64 last = last_line_frame.load(std::memory_order_relaxed);
    // Reading and zeroing in one exchange keeps an increment made by another thread meanwhile for
    // the next window.
    const auto take = [](std::atomic<u64>& counter) {
        return static_cast<double>(counter.exchange(0, std::memory_order_relaxed));
    };
    Counters& c = counters;
    // The first check after frames begin to be presented only sets the baseline and drops what
    // startup counted. With a baseline at frame 100, no line appears before frame 612.
    if (last == 0 && frames != 0) {
        last_line_frame.store(frames, std::memory_order_relaxed);
        for (std::atomic<u64>* counter :
             {&c.fence_calls, &c.fence_waits, &c.unclaimed_waits, &c.fence_wait_ns, &c.push_calls,
              &c.notifies_waking, &c.push_notifies, &c.batches, &c.items, &c.apply_ns, &c.pickup_ns,
              &c.steals, &c.steal_items, &c.steal_apply_ns}) {
            counter->store(0, std::memory_order_relaxed);
        }
        return;
    }
    if (last == 0 || frames < last + LogWindowFrames) {
        return;
    }
    last_line_frame.store(frames, std::memory_order_relaxed);
    const double n = static_cast<double>(frames - last);
    const double fence_calls = take(c.fence_calls), fence_waits = take(c.fence_waits);
    const double unclaimed = take(c.unclaimed_waits), wait_ns = take(c.fence_wait_ns);
    const double push_calls = take(c.push_calls), waking = take(c.notifies_waking);
    const double notifies = take(c.push_notifies), batches = take(c.batches);
    const double items = take(c.items), apply_ns = take(c.apply_ns), pickup_ns = take(c.pickup_ns);
    const double steals = take(c.steals), steal_items = take(c.steal_items);
    const double steal_ns = take(c.steal_apply_ns);
    const double wait_us_per_fence = Ratio(wait_ns / 1000.0, fence_waits);
    const double apply_us_per_batch = Ratio(apply_ns / 1000.0, batches);
    const std::string steal_text =
        steal_mode == 0
            ? std::string{}
            : fmt::format(" | steal_mode={} steals/frame={:.2f} steal_items/steal={:.1f} "
                          "steal_apply_us/steal={:.2f}",
                          steal_mode, steals / n, Ratio(steal_items, steals),
                          Ratio(steal_ns / 1000.0, steals));
    LOG_INFO(Render,
             "ProtectWake: frames={} fence_calls/frame={:.1f} fence_waits/frame={:.2f} "
             "wait_us/waited_fence={:.2f} unclaimed_waits={:.1f}% wait_us/frame={:.1f} | "
             "batches/frame={:.2f} apply_us/batch={:.2f} items/batch={:.1f} "
             "pickup_us/batch={:.2f} | push_calls/frame={:.1f} push_notifies/frame={:.1f} "
             "notifies_waking={:.1f}% | wait_over_apply={:.2f}{}",
             frames - last, fence_calls / n, fence_waits / n, wait_us_per_fence,
             Ratio(unclaimed * 100.0, fence_waits), wait_ns / 1000.0 / n, batches / n,
             apply_us_per_batch, Ratio(items, batches), Ratio(pickup_ns / 1000.0, batches),
             push_calls / n, notifies / n, Ratio(waking * 100.0, push_calls),
             Ratio(wait_us_per_fence, apply_us_per_batch), steal_text);
}

bool ReadUntrackFenceOn() {
    return Core::Switches::read_untrack_fence && ProtectQueue::Enabled();
}

// Waits until the protections pushed so far are applied. A call off the command-processor thread
// is warned about once and fenced all the same.
void FenceDeferredReadProtects() {
    static std::atomic<u64> off_cp_calls{0};
    static std::atomic<u64> fences{0};
    static std::atomic<u64> fences_pending{0};
    if (!Common::FaultMonitor::t_is_cp_thread &&
        off_cp_calls.fetch_add(1, std::memory_order_relaxed) == 0) {
        LOG_WARNING(Render, "q56b: read-untrack fence called off the CP thread (review assumed CP "
                            "only)");
    }
    ProtectQueue& queue = ProtectQueue::Instance();
    const u64 count = fences.fetch_add(1, std::memory_order_relaxed) + 1;
    u64 pending = fences_pending.load(std::memory_order_relaxed);
    // Counts the fences that found work outstanding; the comparison is only for the log, as the
    // fence below makes its own.
    if (queue.Applied() < queue.Pushed()) {
        pending = fences_pending.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    if (queue.WakeStats()) {
        queue.FenceWithStats();
    } else {
        queue.Fence();
    }
    if (count % FenceLogPeriod == 0) {
        LOG_INFO(Render,
                 "q56b read-untrack fences: {} (of which the queue had pending protections {})",
                 count, pending);
    }
}

} // namespace VideoCore
