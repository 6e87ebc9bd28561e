/*
 * Collects how long compute submissions wait before their ring task starts. The submitter packs
 * its time and a busy flag into one stamp, and NoteAscStart later unpacks it and updates the
 * totals, the idle or busy group, the queue's entry and the histogram in one process-wide block.
 * That block has no lock, so its writers must stay on one thread.
 */
#include "video_core/amdgpu/diagnostics/asc_start_stats.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "common/logging/log.h"
#include "common/switches.h"

namespace AmdGpu {

AscStartStats& AscStartBlock() {
    static AscStartStats stats;
    return stats;
}

bool AscStartStatsEnabled() {
    static const bool on = [] {
        // Only the first character counts, so "10" also turns the statistics on.
        const char* text = Common::Switch::Env("ORVANE_ASC_START_STATS");
        return text != nullptr && text[0] == '1';
    }();
    return on;
}

u64 AscStartStamp(u64 now_ns, bool busy) {
    // Bit 0 of the time gives way to the flag, which costs at most 1 ns: 1001 becomes 1000 when
    // idle and stays 1001 when busy.
    return (now_ns & ~u64{1}) | (busy ? 1 : 0);
}

u64 AscStartNowNs() {
    // A monotonic clock, so wall-clock changes cannot distort a latency. Stamps must come from
    // this same clock.
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

namespace {

double AscStartMeanUs(u64 total, u64 count) {
    return count == 0 ? 0.0 : static_cast<double>(total) / static_cast<double>(count) / 1000.0;
}

} // namespace

std::string AscStartLine(const AscStartStats& stats) {
    const auto& h = stats.histogram;
    return fmt::format("AscStart: starts={} mean_us={:.1f} max_us={:.1f} gfx_yields={} "
                       "hist[<50,<200,<500,<1000,<3000,>=3000 us]={}/{}/{}/{}/{}/{}",
                       stats.starts, AscStartMeanUs(stats.total, stats.starts),
                       static_cast<double>(stats.maximum) / 1000.0, stats.gfx_yields, h[0], h[1],
                       h[2], h[3], h[4], h[5]);
}

std::string AscStartSplitLine(const AscStartStats& stats) {
    std::string per_queue;
    for (u32 q = 0; q < AscStartStats::kQueues; ++q) {
        const AscStartStats::Queue& queue = stats.queues[q];
        if (queue.starts != 0) {
            per_queue += fmt::format(" q{}={}/{:.0f}us/busy{}", q, queue.starts,
                                     AscStartMeanUs(queue.total, queue.starts), queue.busy);
        }
    }
    const auto& idle = stats.by_busy[0];
    const auto& busy = stats.by_busy[1];
    return fmt::format("AscStartSplit: idle_at_submit n={} mean_us={:.1f} over_1ms={} | "
                       "busy_at_submit n={} mean_us={:.1f} over_1ms={} | per queue "
                       "(starts/mean/busy):{}",
                       idle.count, AscStartMeanUs(idle.total, idle.count), idle.over_1ms,
                       busy.count, AscStartMeanUs(busy.total, busy.count), busy.over_1ms,
                       per_queue);
}

void NoteAscStart(u64 stamp, u32 queue, u64 now_ns) {
    AscStartStats& stats = AscStartBlock();
    const u32 busy = static_cast<u32>(stamp & 1);
    const u64 submitted = stamp & ~u64{1};
    // A start time before the stamp counts as 0 instead of wrapping to a huge unsigned latency.
    const u64 latency = now_ns >= submitted ? now_ns - submitted : 0;

    AscStartStats::Group& group = stats.by_busy[busy];
    ++group.count;
    group.total += latency;
    group.over_1ms += latency >= AscStartStats::kOverMs ? 1 : 0;
    // Queues past the table still count in the totals, groups and histogram, but get no per-queue
    // entry.
    if (queue < AscStartStats::kQueues) {
        AscStartStats::Queue& entry = stats.queues[queue];
        ++entry.starts;
        entry.total += latency;
        entry.busy += busy;
    }
    ++stats.starts;
    stats.total += latency;
    stats.maximum = std::max(stats.maximum, latency);
    // upper_bound finds the first limit above the latency, so exactly 50,000 ns falls in the
    // second bucket, in line with the "<50" label. From 3 ms on it returns end(), which is index
    // 5, the last bucket.
    const auto limit =
        std::upper_bound(AscStartStats::kLimits.begin(), AscStartStats::kLimits.end(), latency);
    ++stats.histogram[static_cast<size_t>(limit - AscStartStats::kLimits.begin())];

    if (stats.starts % AscStartStats::kReportEvery != 0) {
        return;
    }
    if (Common::Log::ShouldLog(Common::Log::Level::Info)) {
        LOG_INFO(Render, "{}", AscStartLine(stats));
        LOG_INFO(Render, "{}", AscStartSplitLine(stats));
    }
    // Cleared even when Info logging is off, so each window covers its own 2,000 starts. This also
    // resets gfx_yields.
    stats = AscStartStats{};
}

} // namespace AmdGpu
