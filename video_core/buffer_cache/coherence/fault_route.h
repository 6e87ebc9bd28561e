// Where a fault job's copies run, decided from plain inputs: the batch write
// ring's scans (which batch wrote the copied bytes), the routing decision of
// a prepared job, the preparation's fallbacks to the synchronous road, and
// the recording rules of the copies (their barriers, and whether a run
// travels inline with an asynchronous command). Everything here is pure;
// the buffer cache (buffer_fault_prepare.cpp) gathers the inputs on the
// command-processor thread and carries the decision out.
#pragma once

#include <optional>
#include <span>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "video_core/buffer_cache/cache/buffer_cache.h"

namespace VideoCore {

using FaultRing = std::span<const BufferCache::BatchWriteSlot, BufferCache::kBatchWriteSlots>;
using FaultCopies = std::span<const BufferCache::FaultCopy>;

// Whether a range {begin, end} of a write list overlaps a copy.
bool RangeMeetsCopies(std::pair<u64, u64> range, FaultCopies copies);

// The newest tick among `newest` and the 63 before it (not below 1) whose
// ring entry holds that tick and overlaps a copy; `none` when none does.
u64 RingNewestWriter(FaultRing ring, FaultCopies copies, u64 newest, u64 none);

// The precise producer: RingNewestWriter from the current tick, or, when
// nothing matched, the current tick - 64 (0 when that is not positive).
u64 RingPreciseProducer(FaultRing ring, FaultCopies copies, u64 current);

// Whether a batch with a tick in [from, to] wrote any copy: true for a tick
// the ring no longer holds (64 or more below `to`), false when from > to.
bool RingWritesAny(FaultRing ring, FaultCopies copies, u64 from, u64 to);

// Whether the batch being recorded (`list_tick`, its write list) wrote a
// copy: only when the list belongs to the current tick.
bool CurrentBatchWritesAny(u64 list_tick, std::span<const std::pair<u64, u64>> list, u64 current,
                           FaultCopies copies);

// The routes of a fault job's copies.
enum class FaultRoute : u8 {
    Batch,        // recorded in the batch being recorded, which is flushed
    Lane0,        // a slot of readback queue 0 waiting for the producer tick
    Lane0Ordered, // a slot of queue 0 submitted by an ordered command at a reserved tick
    FastLane,     // a slot of readback queue 1 waiting for the newest completed tick
    AscStream,    // the scheduler's asynchronous-compute stream
};
const char* FaultRouteName(FaultRoute route);

struct FaultRouteInputs {
    // The scheduler's async-compute mode: lag 2 with the lane, 1 with the
    // stream only, 0 without either (the writer is then done).
    u32 asc_lag = 0;
    u64 asc_writer = 0;
    bool asc_writer_done = true;
    // The readback queues.
    bool has_lane0 = false;
    bool lane0_shared = false; // queue 0 is the graphics queue
    bool has_lane1 = false;
    // Main-stream ticks: completed (after a refresh), the preparation tick
    // (the job's first tick) and the current tick.
    u64 completed = 0;
    u64 prepared = 0;
    u64 current = 0;
    // The lane-0 producer tick of the window (coarse table or precise ring,
    // as the switch says; the caller computes it).
    u64 producer = 0;
    // The asynchronous submission timeline and its newest submitted tick.
    bool async_timeline = false;
    u64 async_submitted = 0;
    // Switches and the recording state.
    bool fast_lane_producer = false;
    bool async_copies = false; // AsyncFaultCopies() (ORVANE_ASYNC_SUBMIT with a worker)
    // The ring scans the routing needs, by the caller over its ring:
    // whether batches completed..prepared wrote a copy, the fast lane's
    // producer (RingPreciseProducer of the current tick) and whether the
    // batch being recorded wrote a copy.
    bool ring_writes_since_completed = true;
    u64 ring_producer = 0;
    bool current_batch_writes = false;
};

struct FaultRouteChoice {
    FaultRoute route = FaultRoute::Batch;
    // The main tick the lane slot waits for (0: no wait).
    u64 wait_tick = 0;
    // The fast lane waits for the producing batch (ORVANE_FAST_LANE_PRODUCER)
    // and that producer had already completed.
    bool producer_wait = false;
    bool after_completed_writer = false;
    // The lane-0 rules kept the copies in the batch.
    bool stayed_in_batch = false;
    // The async writer is not done and the lane is on: the next main
    // submission waits for it.
    bool raise_main_wait = false;
};

// The routing decision of a prepared fault job. Never fails: every input
// ends in a route, the batch when nothing else applies.
FaultRouteChoice ChooseFaultRoute(const FaultRouteInputs& in);

// Why a preparation gives up on a job and reads synchronously, checked in
// this order: no free slot, copies beyond the staging size, no staging
// buffer (the capacity fallback), then a window that touches an unmapped
// range (the map fallback).
enum class FaultFallback : u8 { None, NoSlot, StagingTooSmall, NoStaging, Unmapped };
const char* FaultFallbackName(FaultFallback fallback);

struct FaultFallbackInputs {
    bool free_slot = true;
    u64 staging_total = 0;
    u64 staging_size = 0;
    bool staging_available = true;
    bool unmapped_overlap = false;
};
FaultFallback ChooseFaultFallback(const FaultFallbackInputs& in);

// Whether an unmapped range {first, last} (inclusive) meets the window
// [begin, end): a range ending exactly at the window's begin counts.
bool UnmappedMeetsWindow(std::pair<u64, u64> range, u64 begin, u64 end);

// Copies of one run travel inline with an asynchronous command while their
// bytes (24 each, rounded up to 16) stay within 32 KiB: 1,365 copies do,
// 1,366 do not (those are recorded through a borrowed command buffer).
inline constexpr u64 kFaultCopyInlineBytes = 32768;
bool FaultCopiesInline(u64 copies);

// The barriers around one run of fault copies, in recording order: before
// the copy the source barrier (all writes before the transfer read, whole
// buffer); after it the staging barrier (transfer write before the host
// read) and, when given, the source's release barrier for what follows (by
// region). The second of each pair is the barrier's dependency flags.
using FaultCopyBarrier = std::pair<vk::BufferMemoryBarrier2, vk::DependencyFlags>;
struct FaultCopyBarriers {
    FaultCopyBarrier source;
    boost::container::small_vector<FaultCopyBarrier, 2> after;
};
FaultCopyBarriers MakeFaultCopyBarriers(vk::Buffer source, u64 source_size, vk::Buffer staging,
                                        const std::optional<vk::BufferMemoryBarrier2>& release);

// Records one run: source barrier, the copy, the barriers after.
void RecordFaultCopyRun(vk::CommandBuffer cmdbuf, const FaultCopyBarriers& barriers,
                        vk::Buffer source, vk::Buffer staging,
                        std::span<const vk::BufferCopy> copies);

} // namespace VideoCore
