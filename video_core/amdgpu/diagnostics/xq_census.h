// The cross-queue census (ORVANE_XQ_CENSUS, split channel on): for a
// memory-space WAIT_REG_MEM of a compute queue, who wrote the polled word
// according to the channel's posted-write log: the graphics queue, the
// waiting queue itself, another queue, nothing pending, or the fence-forward
// slot. Counts per waiting queue (bucket 0 graphics, 1-8 the compute queues,
// higher ones in 8). A compute queue whose wait depended on the graphics
// queue or on nothing pending gets an early-service mark; the front takes
// it at the queue's next RELEASE_MEM (flagged releases) and keeps the
// release's address. The releases themselves are counted once, on the back
// when it executes them (AmdGpu::NoteAscReleaseCycles), together with the
// back's own mark: a dispatch the back flagged marks its bucket for the
// next release (marked releases). The back counts each dispatch with the
// bytes the buffer cache uploaded while it ran.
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
    // on a word whose newest pending writer is `writer` (kNoWriter: none). A
    // graphics writer gives kByGraphics whoever waits, the graphics queue
    // included; kBySelf is a compute queue waiting on its own write.
    static Class Classify(u32 waiting, u32 writer);

    // The front: a wait, and a RELEASE_MEM parsed (takes the early-service
    // mark; counts no release).
    void NoteWait(u32 waiting, Class what);
    void NoteFrontRelease(u32 queue, u64 address);
    // The back: a dispatch executed with the bytes uploaded meanwhile
    // (`flagged` counts it and marks the bucket), and a release executed
    // (counted; takes the back's mark).
    void NoteBackDispatch(u32 queue, bool flagged, u64 uploaded_bytes = 0);
    void NoteBackRelease(u32 queue);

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
    u64 LastReleaseAddress(u32 bucket) const {
        return last_release[bucket % kBuckets].load(std::memory_order_relaxed);
    }
    u64 BackDispatches(u32 bucket) const {
        return back_dispatches[bucket % kBuckets].load(std::memory_order_relaxed);
    }
    u64 BackUploadBytes(u32 bucket) const {
        return back_upload_bytes[bucket % kBuckets].load(std::memory_order_relaxed);
    }
    u64 FlaggedDispatches(u32 bucket) const {
        return flagged_dispatches[bucket % kBuckets].load(std::memory_order_relaxed);
    }
    u64 MarkedReleases(u32 bucket) const {
        return marked_releases[bucket % kBuckets].load(std::memory_order_relaxed);
    }

private:
    std::array<std::array<std::atomic<u64>, kClasses>, kBuckets> waits{};
    std::array<std::atomic<u64>, kBuckets> releases{};
    std::array<std::atomic<u64>, kBuckets> flagged_releases{};
    std::array<std::atomic<bool>, kBuckets> flagged{};
    std::array<std::atomic<u64>, kBuckets> last_release{};
    std::array<std::atomic<u64>, kBuckets> back_dispatches{};
    std::array<std::atomic<u64>, kBuckets> back_upload_bytes{};
    std::array<std::atomic<u64>, kBuckets> flagged_dispatches{};
    std::array<std::atomic<u64>, kBuckets> marked_releases{};
    std::array<std::atomic<bool>, kBuckets> marked{};
};

CrossQueueCensus& GlobalCrossQueueCensus();

} // namespace AmdGpu
