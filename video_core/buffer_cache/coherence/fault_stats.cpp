// The fault preparation's optional statistics: read bursts per presented
// frame and the control-job census (fault_stats.h).
#include <algorithm>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "common/fault_monitor.h"
#include "common/logging/log.h"
#include "video_core/buffer_cache/coherence/fault_stats.h"

namespace VideoCore {

namespace {

// Builds two sets of counters and turns them into report lines, and tests copies against recent
// ranges. A read job enters through NoteReadBurst, which samples the presented frame, the clock
// and the write log's head and hands them to Note. Note compares the job with the first one of its
// frame and returns text only when a reporting period closes. The counters live in two
// function-local statics without a lock, so calls must not overlap.
constexpr u64 kBurstPage = 4096;

// The divisor is at least 1, so a period without later jobs prints 0% instead of dividing by zero.
double Share(u64 part, u64 whole) {
    return static_cast<double>(part) * 100.0 / static_cast<double>(std::max<u64>(whole, 1));
}

double PerFrame(u64 value, u64 frames) {
    return static_cast<double>(value) / static_cast<double>(std::max<u64>(frames, 1));
}

} // namespace

std::string ReadBurstStats::Note(u64 start, u64 size, u64 now_frame, u64 now_ns, u64 log_head,
                                 const LogWalk& walk) {
    std::string line;
    bool first_job = false;
    if (now_frame != frame) {
        // Checked before the new frame is counted, so the line covers 2048 whole frames and the
        // job at hand falls into the next period.
        if (frames != 0 && frames % kReportFrames == 0) {
            line = Line();
            ZeroCounters();
        }
        frame = now_frame;
        first_log_head = log_head;
        first_ns = now_ns;
        // Must precede the clear. `previous` holds the last frame that had a job, which need not
        // be the presented frame just before.
        previous = windows;
        windows.clear();
        ++frames;
        first_job = true;
    }
    ++jobs;
    kib += size / 1024;
    // Only start addresses are compared; a window of another size at the same start counts as
    // seen.
    const bool seen = std::ranges::find(previous, start) != previous.end();
    windows.push_back(start);
    if (first_job) {
        first_seen_before += seen ? 1 : 0;
        return line;
    }
    ++later;
    seen_before += seen ? 1 : 0;
    const u64 begin = start & ~(kBurstPage - 1);
    const u64 last = start + (std::max<u64>(size, 1) - 1);
    // Widens to whole pages: start 0x1800 with size 0x1000 gives 0x1000 to 0x3000. In the top page
    // the end saturates, since adding 1 would wrap to 0.
    const u64 end = last >= ~(kBurstPage - 1) ? ~u64{0} : (last | (kBurstPage - 1)) + 1;
    // The walk starts at the log head of the frame's first job, so writes before that job don't
    // count against this one.
    switch (walk(first_log_head, begin, end)) {
    case GpuWriteLog::Seen::Overrun:
        ++overrun;
        break;
    case GpuWriteLog::Seen::Touched:
        ++touched;
        break;
    case GpuWriteLog::Seen::Clean:
        ++ready;
        if (seen) {
            ++batchable;
            batchable_kib += size / 1024;
        }
        break;
    }
    const u64 since = now_ns >= first_ns ? now_ns - first_ns : 0;
    constexpr std::array<u64, 5> kBounds{250'000, 500'000, 1'000'000, 2'000'000, 4'000'000};
    std::size_t bucket = 0;
    // A bound belongs to the slower bucket: exactly 250,000 ns lands in bucket 1, and 3 ms in
    // bucket 4.
    while (bucket < kBounds.size() && since >= kBounds[bucket]) {
        ++bucket;
    }
    ++latency[bucket];
    return line;
}

std::string ReadBurstStats::Line() const {
    return fmt::format(
        "ReadBurst: frames={} jobs/frame={:.2f} kB/frame={:.0f} | later jobs: ready={:.1f}% "
        "touched={:.1f}% overrun={:.1f}% seen_prev={:.1f}% batchable={:.1f}% ({:.2f} per frame, "
        "{:.0f} kB per frame) | first job seen_prev={:.1f}% | later jobs after the first: <0.25ms "
        "{:.1f}% <0.5 {:.1f}% <1 {:.1f}% <2 {:.1f}% <4 {:.1f}% >=4 {:.1f}%",
        frames, PerFrame(jobs, frames), PerFrame(kib, frames), Share(ready, later),
        Share(touched, later), Share(overrun, later), Share(seen_before, later),
        Share(batchable, later), PerFrame(batchable, frames), PerFrame(batchable_kib, frames),
        Share(first_seen_before, frames), Share(latency[0], later), Share(latency[1], later),
        Share(latency[2], later), Share(latency[3], later), Share(latency[4], later),
        Share(latency[5], later));
}

// Leaves the frame, its first-job marks and the window lists alone, so comparison with the
// previous frame survives a report.
void ReadBurstStats::ZeroCounters() {
    frames = jobs = kib = later = touched = overrun = ready = batchable = batchable_kib = 0;
    seen_before = first_seen_before = 0;
    latency = {};
}

void CtrlJobCensus::CountBlocker(u8 kind, u64 id) {
    ++by_kind[kind];
    // The kind takes the top byte: kind 2 with id 0x1234 gives 0x0200000000001234. Line() splits
    // it back exactly while ids stay below 2^56.
    ++by_producer[(u64{kind} << 56) ^ id];
}

std::string CtrlJobCensus::Line() const {
    std::string blockers;
    for (std::size_t kind = 0; kind < by_kind.size(); ++kind) {
        if (by_kind[kind] != 0) {
            blockers += fmt::format(" k{}={}", kind, by_kind[kind]);
        }
    }
    std::vector<std::pair<u64, u64>> top(by_producer.begin(), by_producer.end());
    // Equal counts fall back to the key, because the map's iteration order is unspecified.
    std::ranges::sort(top, [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    top.resize(std::min<std::size_t>(top.size(), 6));
    std::string leaders;
    for (const auto& [key, count] : top) {
        leaders += fmt::format(" k{}:{:08x}={}", key >> 56, key & ((u64{1} << 56) - 1), count);
    }
    return fmt::format(
        "AscCensusCtrl: jobs={} producer_not_asc={} asc_done={} blocked_by_main={} asc_path={} "
        "blockers:{} top:{}",
        jobs, not_async, async_done, blocked_by_main, async_path, blockers, leaders);
}

ReadBurstStats& ReadBursts() {
    static ReadBurstStats stats;
    return stats;
}

CtrlJobCensus& ControlJobCensus() {
    static CtrlJobCensus census;
    return census;
}

void ResetFaultStats() {
    ReadBursts() = ReadBurstStats{};
    ControlJobCensus() = CtrlJobCensus{};
}

void NoteReadBurst(u64 start, u64 size) {
    const u64 now = static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    const std::string line = ReadBursts().Note(
        start, size, Common::FaultMonitor::presented_frames.load(std::memory_order_relaxed), now,
        GpuWriteLog::Head(), [](u64 since, u64 begin, u64 end) {
            GpuWriteLog::Entry hit{};
            u64 sequence = 0;
            return GpuWriteLog::Since(since, begin, end, hit, sequence);
        });
    if (!line.empty() && Common::Log::ShouldLog(Common::Log::Level::Info)) {
        LOG_INFO(Render, "{}", line);
    }
}

bool MeteringCoversCopies(std::span<const std::pair<u64, u64>> copies,
                          std::span<const std::pair<u64, u64>> ranges, std::span<const u64> frames,
                          u64 presented) {
    // all_of is true for an empty span, so this case needs its own answer.
    if (copies.empty()) {
        return false;
    }
    return std::ranges::all_of(copies, [&](const std::pair<u64, u64>& copy) {
        const u64 copy_end = copy.first + copy.second;
        for (std::size_t i = 0; i < ranges.size() && i < frames.size(); ++i) {
            const auto [begin, end] = ranges[i];
            // One range must hold the whole copy; two adjoining ranges don't combine. With
            // presented 100, frame 97 passes and 96 fails. Adding 3 rather than subtracting it
            // avoids underflow in the first frames.
            if (end != 0 && frames[i] + 3 >= presented && begin <= copy.first && copy_end <= end) {
                return true;
            }
        }
        return false;
    });
}

} // namespace VideoCore
