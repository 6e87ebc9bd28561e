/*
 * Keeps per-bucket tallies in relaxed atomics and pairs waits and dispatches with the release that
 * follows them. Two separate marks do the pairing: NoteWait sets one that NoteFrontRelease takes,
 * and NoteBackDispatch sets another that NoteBackRelease takes, so front and back never clear each
 * other's mark. Queues past the last bucket share its marks: a wait of queue 11 can be settled by
 * a release of queue 9, both being in bucket 8.
 */
#include "video_core/amdgpu/diagnostics/xq_census.h"

namespace AmdGpu {

CrossQueueCensus::Class CrossQueueCensus::Classify(u32 waiting, u32 writer) {
    if (writer == kNoWriter) {
        return kNothingPending;
    }
    // A write of the graphics queue is classed as such, also for the
    // graphics queue's own waits: the census's "on graphics" column is where
    // a graphics wait on a graphics write is read.
    if (writer == 0) {
        return kByGraphics;
    }
    return writer == waiting ? kBySelf : kByOther;
}

void CrossQueueCensus::NoteWait(u32 waiting, Class what) {
    const u32 bucket = Bucket(waiting);
    waits[bucket][what].fetch_add(1, std::memory_order_relaxed);
    if (waiting != 0 && (what == kByGraphics || what == kNothingPending)) {
        flagged[bucket].store(true, std::memory_order_relaxed);
    }
}

void CrossQueueCensus::NoteFrontRelease(u32 queue, u64 address) {
    const u32 bucket = Bucket(queue);
    last_release[bucket].store(address, std::memory_order_relaxed);
    // The exchange reads and clears in one step, so three marking waits before one release raise
    // the count by one, and a release with no new mark adds nothing.
    if (flagged[bucket].exchange(false, std::memory_order_relaxed)) {
        flagged_releases[bucket].fetch_add(1, std::memory_order_relaxed);
    }
}

void CrossQueueCensus::NoteBackDispatch(u32 queue, bool flag, u64 uploaded_bytes) {
    const u32 bucket = Bucket(queue);
    back_dispatches[bucket].fetch_add(1, std::memory_order_relaxed);
    if (uploaded_bytes != 0) {
        back_upload_bytes[bucket].fetch_add(uploaded_bytes, std::memory_order_relaxed);
    }
    if (flag) {
        flagged_dispatches[bucket].fetch_add(1, std::memory_order_relaxed);
        marked[bucket].store(true, std::memory_order_relaxed);
    }
}

void CrossQueueCensus::NoteBackRelease(u32 queue) {
    const u32 bucket = Bucket(queue);
    releases[bucket].fetch_add(1, std::memory_order_relaxed);
    if (marked[bucket].exchange(false, std::memory_order_relaxed)) {
        marked_releases[bucket].fetch_add(1, std::memory_order_relaxed);
    }
}

CrossQueueCensus& GlobalCrossQueueCensus() {
    static CrossQueueCensus census;
    return census;
}

} // namespace AmdGpu
