// The cross-queue census (ORVANE_XQ_CENSUS, split channel on): for a
// memory-space WAIT_REG_MEM of a compute queue, who wrote the polled word
// according to the channel's posted-write log: the graphics queue, the
// waiting queue itself, another queue, nothing pending, or the fence-forward
// slot. Counts per waiting queue (bucket 0 graphics, 1-8 the compute queues,
// higher ones in 8). A compute queue whose wait depended on the graphics
// queue or on nothing pending is flagged; its next RELEASE_MEM counts the
// flag as a flagged release and clears it.
#pragma once

#include <array>
#include <atomic>

#include "common/types.h"

namespace AmdGpu {

class CrossQueueCensus {
public:
    static constexpr u32 kBuckets = 9;
    static constexpr u32 kNoWriter = 0xFFFFFFFF;
    enum Class : u32 {
        kByGraphics = 0,
        kBySelf = 1,
        kByOther = 2,
        kNothingPending = 3,
        kForwarded = 4,
        kClasses = 5,
    };

    static u32 Bucket(u32 queue) {
        return queue < kBuckets ? queue : kBuckets - 1;
    }
    // The class of a wait of `waiting` (0 graphics, else compute queue + 1)
    // on a word whose newest pending writer is `writer` (kNoWriter: none).
    static Class Classify(u32 waiting, u32 writer);

    void NoteWait(u32 waiting, Class what);
    void NoteRelease(u32 queue);

    u64 Waits(u32 bucket, Class what) const {
        return waits[bucket % kBuckets][what].load(std::memory_order_relaxed);
    }
    u64 Releases(u32 bucket) const {
        return releases[bucket % kBuckets].load(std::memory_order_relaxed);
    }
    u64 FlaggedReleases(u32 bucket) const {
        return flagged_releases[bucket % kBuckets].load(std::memory_order_relaxed);
    }
    bool Flagged(u32 queue) const {
        return flagged[Bucket(queue)].load(std::memory_order_relaxed);
    }

private:
    std::array<std::array<std::atomic<u64>, kClasses>, kBuckets> waits{};
    std::array<std::atomic<u64>, kBuckets> releases{};
    std::array<std::atomic<u64>, kBuckets> flagged_releases{};
    std::array<std::atomic<bool>, kBuckets> flagged{};
};

CrossQueueCensus& GlobalCrossQueueCensus();

} // namespace AmdGpu
