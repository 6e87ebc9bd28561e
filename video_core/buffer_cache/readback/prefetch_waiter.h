// The prefetch waiters: a prefetcher records a fault job's copies ahead of
// any guest read and hands a small wait record to a waiter thread, which
// blocks on the record's timeline (never the command-processor thread) and
// then has the job published. Also here: the prefetchers' rules that need
// no device (learned windows, hot-page selection, the arena retry gate, the
// lane prefetch's refusals) and their counters.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/types.h"

namespace VideoCore {

// One recorded prefetch: its job (sequence and slot), the tick its copies
// complete at on the timeline of `kind` (0 the async-compute stream, 1 the
// fast-lane readback queue, 2 the main stream, 3 the arena-retry queue,
// others readback queue 0), and bit 0 of `guest_copy`: the waiter copies
// the staged bytes into guest memory itself.
struct PrefetchWait {
    u64 sequence = 0;
    u32 job = 0;
    u64 tick = 0;
    u8 kind = 0;
    u8 guest_copy = 0;
    bool operator==(const PrefetchWait&) const = default;
};

// A queue of wait records served one at a time, in order, by one thread
// started by the first push. Records of kind 1 (a quick fast-lane copy) go
// in front of those queued. Stopping serves every queued record (with
// `stopping` true) before the thread ends; records pushed after the stop
// are dropped. The queue's lock is never held while a record is served.
class PrefetchWaiter {
public:
    using Serve = std::function<void(const PrefetchWait& record, bool stopping)>;

    PrefetchWaiter(std::string name, Serve serve);
    ~PrefetchWaiter();
    PrefetchWaiter(const PrefetchWaiter&) = delete;
    PrefetchWaiter& operator=(const PrefetchWaiter&) = delete;

    // Queues the records, wakes the thread (starting it when there is none).
    void Push(std::span<const PrefetchWait> records);
    // Requests the stop and joins the thread once the queue is drained.
    void Stop();
    bool Started() const {
        return started.load(std::memory_order_acquire);
    }
    u64 Served() const {
        return served.load(std::memory_order_acquire);
    }

private:
    void PrefetchWaiterLoop(std::stop_token token);

    std::string name;
    Serve serve;
    std::mutex mutex;
    std::condition_variable_any wake;
    std::deque<PrefetchWait> queue;
    bool stopped = false;
    std::atomic<bool> started{false};
    std::atomic<u64> served{0};
    std::jthread thread;
};

// --- The lane prefetch's learned windows ---
// A guest window packed as (first 4 KiB page << 24) | page count (capped at
// 0xFFFFFF); 0 is an empty entry.
u64 PackPrefetchWindow(u64 address, u64 size);
std::pair<u64, u64> UnpackPrefetchWindow(u64 packed);

struct PrefetchWindowTable {
    struct Entry {
        u64 window = 0;
        u64 key = 0;
        s32 misses = 0;
    };
    std::array<Entry, 16> entries{};
    u32 cursor = 0;

    // Learns the window under `key`: an entry holding it takes the key
    // (its miss count stays), else the slot at the cursor. True when a new
    // entry was learned.
    bool Note(u64 address, u64 size, u64 key);
    // The entry found nothing to do; true when it aged out (more than 7
    // misses in a row) and was emptied.
    bool Miss(u32 index);
    void Hit(u32 index) {
        entries[index % entries.size()].misses = 0;
    }
};

// --- The hot-page prefetcher's selection ---
// The pages of `table` (page address, presented frame) still hot at
// presented frame `frame` (frame + 16 >= it), only `page` when it is not 0,
// ascending.
std::vector<u64> SelectHotPages(std::span<const std::pair<u64, u64>> table, u64 frame, u64 page);

// --- The arena retry gate ---
// At most 2 retries run per arena generation; a retry older than the
// previous generation is stale.
struct ArenaRetryGate {
    enum class Verdict : u8 { Run, Stale, Cap };
    u64 generation = ~u64{0};
    u32 runs = 0;
    // A retry carrying generation `carried` while the arena is at `current`.
    Verdict Admit(u64 current, u64 carried);
    u32 RunsIn(u64 current) const {
        return current == generation ? runs : 0;
    }
};

// --- The lane prefetch's refusals, in the order they are tested ---
enum class LanePrefetchSkip : u8 { None, NotOneBuffer, CapStaging, Overlap };
struct LanePrefetchInputs {
    bool one_buffer = false;
    u32 in_flight = 0;
    u64 bytes = 0;
    u64 staging_size = 0;
    bool overlaps_job = false;
    bool free_slot = false;
};
LanePrefetchSkip LanePrefetchRefusal(const LanePrefetchInputs& in);

// --- Counters ---
struct PrefetchStats {
    enum Hot : u32 {
        HotCalls,
        HotJobs,
        HotFastLane,
        HotPagesCovered,
        HotKb,
        HotSkipClean,
        HotSkipPending,
        HotSkipCap,
        HotSkipOther,
        HotPublished,
        HotVetoed,
        HotSettled,
        HotAfterWrite,
        HotCount
    };
    enum Arena : u32 {
        ArenaCalls,
        ArenaGuestFaults,
        ArenaJobs,
        ArenaFastLane,
        ArenaKb,
        ArenaPagesCovered,
        ArenaSkipClean,
        ArenaSkipPending,
        ArenaSkipCap,
        ArenaSkipProducer,
        ArenaSkipNoFastLane,
        ArenaSkipOther,
        ArenaPublished,
        ArenaVetoed,
        ArenaSettled,
        ArenaCount
    };
    enum Retry : u32 {
        RetryArmed,
        RetryPosted,
        RetryRun,
        RetryJobs,
        RetryKb,
        RetrySkippedAgain,
        RetryDroppedStale,
        RetryCap,
        RetryPublished,
        RetryVetoed,
        RetrySettled,
        RetryNoFastLane,
        RetryAtOnce,
        RetryGuestFaults,
        RetryGuestFaultsMain,
        RetryCount
    };
    enum Lane : u32 {
        LaneTriggers,
        LaneRecorded,
        LaneBytes,
        LaneSkipClean,
        LaneSkipNoWriter,
        LaneSkipNotOneBuffer,
        LaneSkipCap,
        LaneSkipOverlap,
        LaneMainWaits,
        LanePublished,
        LaneVetoed,
        LaneSettled,
        LaneGuestEarly,
        LaneVerifyMatched,
        LaneVerifyMismatch,
        LaneUnverified,
        LaneLearned,
        LaneAged,
        LaneCount
    };
    std::array<std::atomic<u64>, HotCount> hot{};
    std::array<std::atomic<u64>, ArenaCount> arena{};
    std::array<std::atomic<u64>, RetryCount> retry{};
    std::array<std::atomic<u64>, LaneCount> lane{};
};

inline void Bump(std::atomic<u64>& counter, u64 by = 1) {
    counter.fetch_add(by, std::memory_order_relaxed);
}

} // namespace VideoCore
