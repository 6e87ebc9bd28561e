// Two diagnostic timers of the scheduler, each a ring of timestamp-query
// slots read back without waiting once their tick has passed, and a window
// of statistics logged every 10 seconds:
//   chain timer (ORVANE_CHAIN_TIMING=1)  the command processor's early
//       async-compute service runs ("chains") recorded in the main batch
//   async-compute timer (ORVANE_ASC_TIMING=1)  every async-compute segment,
//       from its first to its last command, sorted by what it holds
// The windows (ChainTimingWindow, AscTimingWindow) take read-back results
// and a clock and hold no Vulkan object: tests feed them fixtures.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <string>

#include "common/logging/log.h"
#include "common/types.h"

namespace Vulkan {

inline u64 SteadyNowNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

class ChainTimingWindow {
public:
    static constexpr u64 kSlots = 8192;
    static constexpr u64 kWindowNs = 10'000'000'000ull;
    // Span histogram bounds (ns): below each, and the rest.
    static constexpr std::array<u64, 5> kBucketBounds{10'000, 50'000, 200'000, 1'000'000,
                                                      5'000'000};

    // The clock in nanoseconds; tests put their own here before a window is
    // made.
    static inline u64 (*now_ns)() = &SteadyNowNs;

    // One run read back: top-of-pipe t, bottom-of-pipe b at its begin, and
    // bottom-of-pipe e at its end (raw timestamp units).
    struct Run {
        bool available;
        u64 top, bottom, end;
        u32 dispatches;
        bool crossed;
    };

    explicit ChainTimingWindow(double period_ = 1.0) : period{period_}, start{now_ns()} {}

    void Account(const Run& run) {
        if (!run.available || run.end < run.bottom || run.bottom < run.top) {
            ++bad;
            return;
        }
        const u64 span = Ns(run.end - run.bottom);
        const u64 lag = Ns(run.bottom - run.top);
        span_sum += span;
        lag_sum += lag;
        longest = std::max(longest, span);
        dispatches += run.dispatches;
        crossed += run.crossed ? 1 : 0;
        ++runs;
        const auto bucket = std::ranges::find_if(kBucketBounds, [&](u64 b) { return span < b; });
        ++buckets[static_cast<std::size_t>(bucket - kBucketBounds.begin())];
        if (last_end != 0 && last_end <= run.bottom) {
            gap_sum += Ns(run.bottom - last_end);
            ++gaps;
        }
        last_end = run.end;
    }
    void Skip() {
        ++skipped;
    }

    // The window's line once more than 10 s have passed (then a new window
    // starts); empty otherwise.
    std::string Report() {
        const u64 now = now_ns();
        if (now - start < kWindowNs) {
            return {};
        }
        const double s = static_cast<double>(now - start) / 1e9;
        const auto per = [](u64 a, u64 b) {
            return b == 0 ? 0.0 : static_cast<double>(a) / static_cast<double>(b);
        };
        std::string line = fmt::format(
            "q24 ChainTiming (per s over {:.1f} s): runs {:.0f} dispatches {:.0f} | GPU span "
            "{:.1f} ms/s, {:.1f} us per run, {:.2f} us per dispatch, max {:.1f} us | lag behind "
            "earlier work {:.1f} ms/s ({:.1f} us per run) | gap between runs {:.1f} us mean | "
            "span <10us/<50/<200/<1ms/<5ms/more {}/{}/{}/{}/{}/{} | crossed a batch {} | skipped "
            "{} bad {}",
            s, static_cast<double>(runs) / s, static_cast<double>(dispatches) / s,
            static_cast<double>(span_sum) / 1e6 / s, per(span_sum, runs) / 1e3,
            per(span_sum, dispatches) / 1e3, static_cast<double>(longest) / 1e3,
            static_cast<double>(lag_sum) / 1e6 / s, per(lag_sum, runs) / 1e3,
            per(gap_sum, gaps) / 1e3, buckets[0], buckets[1], buckets[2], buckets[3], buckets[4],
            buckets[5], crossed, skipped, bad);
        const u64 keep_last_end = last_end;
        *this = ChainTimingWindow{period};
        last_end = keep_last_end;
        start = now;
        return line;
    }

private:
    u64 Ns(u64 units) const {
        return static_cast<u64>(static_cast<double>(units) * period);
    }

    double period;
    u64 start;
    u64 last_end = 0;
    u64 runs = 0, dispatches = 0, span_sum = 0, lag_sum = 0, gap_sum = 0, gaps = 0, crossed = 0,
        longest = 0, skipped = 0, bad = 0;
    std::array<u64, 6> buckets{};
};

class AscTimingWindow {
public:
    static constexpr u64 kSlots = 4096;
    static constexpr u64 kWindowNs = 10'000'000'000ull;
    static constexpr u64 kMaxGapNs = 49'999'999;
    enum Kind : u32 { DispatchOnly, UploadOnly, CopyOnly, Mixed, Empty, KindCount };

    static inline u64 (*now_ns)() = &SteadyNowNs;

    // One segment read back: start s and end e (raw units), its work and
    // whether it waited for a main tick that had not completed.
    struct Segment {
        bool available;
        u64 start, end;
        u32 dispatches, uploads, copies;
        bool waited;
    };

    explicit AscTimingWindow(double period_ = 1.0) : period{period_}, start{now_ns()} {}

    static Kind KindOf(u32 dispatches, u32 uploads, u32 copies) {
        const int kinds = (dispatches != 0) + (uploads != 0) + (copies != 0);
        return kinds == 0   ? Empty
               : kinds >= 2 ? Mixed
               : dispatches ? DispatchOnly
               : uploads    ? UploadOnly
                            : CopyOnly;
    }

    void Account(const Segment& seg) {
        if (!seg.available || seg.end < seg.start) {
            return;
        }
        const u64 busy = Ns(seg.end - seg.start);
        longest = std::max(longest, busy);
        busy_sum += busy;
        ++segments;
        const Kind kind = KindOf(seg.dispatches, seg.uploads, seg.copies);
        kind_busy[kind] += busy;
        ++kind_segments[kind];
        dispatches += seg.dispatches;
        uploads += seg.uploads;
        copies += seg.copies;
        if (kind == DispatchOnly) {
            dispatch_only_dispatches += seg.dispatches;
        }
        const u64 begin_ns = Ns(seg.start);
        if (last_end != 0) {
            if (begin_ns < last_end) {
                ++overlaps;
            } else if (const u64 gap = begin_ns - last_end; gap <= kMaxGapNs) {
                (seg.waited ? waited_gap_sum : other_gap_sum) += gap;
                ++(seg.waited ? waited_gaps : other_gaps);
            }
        }
        last_end = Ns(seg.end);
    }

    // The window's two lines once more than 10 s have passed.
    std::string Report() {
        const u64 now = now_ns();
        if (now - start < kWindowNs) {
            return {};
        }
        const u64 w = now - start;
        const double s = static_cast<double>(w) / 1e9;
        const auto d = [](u64 v) { return static_cast<double>(v); };
        std::string lines = fmt::format(
            "AscTiming: segments={} busy_ms={:.1f} busy_pct={:.1f} mean_us={:.1f} max_us={:.1f} "
            "(per {:.1f} s window; ASC queue, segment start to end)",
            segments, d(busy_sum) / 1e6, 100.0 * d(busy_sum) / d(w),
            segments == 0 ? 0.0 : d(busy_sum) / d(segments) / 1000.0, d(longest) / 1000.0, s);
        lines +=
            "\n" +
            fmt::format("AscTimingG0: per s: segs disp/up/copy/mixed/empty "
                        "{:.0f}/{:.0f}/{:.0f}/{:.0f}/{:.0f} busy_ms "
                        "{:.1f}/{:.1f}/{:.1f}/{:.1f}/{:.1f} | dispatches {:.0f} uploads {:.0f} "
                        "fault copies {:.0f} | us per dispatch in dispatch-only segs {:.2f} | "
                        "lane idle gaps ms: before a segment waiting on unfinished main {:.1f} "
                        "({:.0f}), other {:.1f} ({:.0f}) | overlaps {}",
                        d(kind_segments[0]) / s, d(kind_segments[1]) / s, d(kind_segments[2]) / s,
                        d(kind_segments[3]) / s, d(kind_segments[4]) / s, d(kind_busy[0]) / 1e6 / s,
                        d(kind_busy[1]) / 1e6 / s, d(kind_busy[2]) / 1e6 / s,
                        d(kind_busy[3]) / 1e6 / s, d(kind_busy[4]) / 1e6 / s, d(dispatches) / s,
                        d(uploads) / s, d(copies) / s,
                        dispatch_only_dispatches == 0
                            ? 0.0
                            : d(kind_busy[0]) / d(dispatch_only_dispatches) / 1000.0,
                        d(waited_gap_sum) / 1e6 / s, d(waited_gaps) / s, d(other_gap_sum) / 1e6 / s,
                        d(other_gaps) / s, overlaps);
        const u64 keep_last_end = last_end;
        *this = AscTimingWindow{period};
        last_end = keep_last_end;
        start = now;
        return lines;
    }

private:
    u64 Ns(u64 units) const {
        return static_cast<u64>(static_cast<double>(units) * period);
    }

    double period;
    u64 start;
    u64 busy_sum = 0, segments = 0, longest = 0;
    std::array<u64, KindCount> kind_busy{};
    std::array<u64, KindCount> kind_segments{};
    u64 dispatches = 0, uploads = 0, copies = 0, dispatch_only_dispatches = 0;
    u64 last_end = 0, overlaps = 0;
    u64 waited_gap_sum = 0, waited_gaps = 0, other_gap_sum = 0, other_gaps = 0;
};

} // namespace Vulkan
