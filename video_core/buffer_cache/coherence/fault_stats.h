// Optional statistics of the fault preparation, each behind its switch and
// none changing what a fault does: the read bursts per presented frame
// (ORVANE_READ_BURST_STATS) and the census of one control buffer's fault
// jobs while an async-compute mode runs (ORVANE_ASC_V2_CENSUS). Also the
// test of the exposure stale-read service: whether every copy of a job lies
// in a live exposure-metering range.
//
// The state is process-wide and unlocked: only the fault preparation on the
// command-processor thread feeds it.
#pragma once

#include <array>
#include <functional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "video_core/buffer_cache/tracking/memory_tracker.h"

namespace VideoCore {

// Read jobs of the presented frames: how many per frame, how many of the
// later ones found their window untouched since the frame's first job (and
// so could have ridden with it), and how long after the first they came.
struct ReadBurstStats {
    static constexpr u64 kNoFrame = ~u64{0};
    static constexpr u64 kReportFrames = 2048;
    // What the GPU write log says of [begin, end) since position `since`.
    using LogWalk = std::function<GpuWriteLog::Seen(u64 since, u64 begin, u64 end)>;

    u64 frame = kNoFrame;
    u64 first_log_head = 0;
    u64 first_ns = 0;
    boost::container::small_vector<u64, 32> windows;
    boost::container::small_vector<u64, 32> previous;
    u64 frames = 0;
    u64 jobs = 0;
    u64 kib = 0;
    u64 later = 0;
    u64 touched = 0;
    u64 overrun = 0;
    u64 ready = 0;
    u64 batchable = 0;
    u64 batchable_kib = 0;
    u64 seen_before = 0;
    u64 first_seen_before = 0;
    // Later jobs after the frame's first: <0.25 ms, <0.5, <1, <2, <4, >=4.
    std::array<u64, 6> latency{};

    // One read job's window [start, start + size) in presented frame
    // `now_frame` at steady time `now_ns`, the write log's head being
    // `log_head`. Returns the report line when this call began the
    // 2048th frame since the last one (the counters then start again).
    std::string Note(u64 start, u64 size, u64 now_frame, u64 now_ns, u64 log_head,
                     const LogWalk& walk);
    std::string Line() const;
    void ZeroCounters();
};

// The fault jobs whose first copy lies in the control buffer
// [kBase, kBase + kSize), classified by what held them back while an
// async-compute writer ran.
struct CtrlJobCensus {
    static constexpr u64 kBase = 0x270000000ull;
    static constexpr u64 kSize = 0x200000;
    static constexpr u64 kReportJobs = 256;

    u64 jobs = 0;
    u64 not_async = 0;
    u64 async_done = 0;
    u64 blocked_by_main = 0;
    u64 async_path = 0;
    std::array<u64, 256> by_kind{};
    std::unordered_map<u64, u64> by_producer;

    void CountBlocker(u8 kind, u64 id);
    std::string Line() const;
};

// The process-wide instances (command-processor thread).
ReadBurstStats& ReadBursts();
CtrlJobCensus& ControlJobCensus();
// Back to the state at load (tests).
void ResetFaultStats();

// The read-burst statistics of a new read job's window: the presented
// frame, the steady clock and the GPU write log (ORVANE_READ_BURST_STATS).
void NoteReadBurst(u64 start, u64 size);

// The exposure-metering ranges a stale read may be served from: every copy
// [address, address + size) lies inside one range that is not older than
// 3 presented frames (frame + 3 >= presented, end non-zero). False without
// copies.
bool MeteringCoversCopies(std::span<const std::pair<u64, u64>> copies,
                          std::span<const std::pair<u64, u64>> ranges, std::span<const u64> frames,
                          u64 presented);

} // namespace VideoCore
