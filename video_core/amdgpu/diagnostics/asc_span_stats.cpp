/*
 * Measures how far compute spans could have run ahead of the main queue. Bindings fold into an
 * open span; a release takes that span, compares its newest ticks with the scheduler's, and adds
 * the result to a shared window. The release that fills the window returns the report line and
 * clears the counters.
 */
#include "video_core/amdgpu/diagnostics/asc_span_stats.h"

#include <algorithm>

#include <fmt/format.h>

namespace AmdGpu {

namespace {

// Spans binding more than this many whole megabytes count as large.
constexpr u64 kAscSpanLargeMiB = 15;

u32 AscSpanBucket(s64 ahead) {
    if (ahead <= 0) {
        return 0;
    }
    if (ahead == 1) {
        return 1;
    }
    if (ahead <= 3) {
        return 2;
    }
    return ahead <= 7 ? 3 : 4;
}

} // namespace

void AscSpanStats::NoteBinding(u64 bound_bytes, u64 last_access_tick, u64 last_write_tick) {
    open.Fold(bound_bytes, last_access_tick, last_write_tick);
}

std::string AscSpanStats::NoteRelease(u64 current, u64 completed) {
    return NoteRelease(open, current, completed);
}

std::string AscSpanStats::NoteRelease(Common::ReadbackOffload::AscSpan& open_span, u64 current,
                                      u64 completed) {
    // Taken before the lock: window_mutex guards the window's counters, not the open spans.
    const Common::ReadbackOffload::AscSpan::Totals span = open_span.Take();
    std::scoped_lock lock{window_mutex};
    Window& w = window;
    ++w.spans;
    if (span.bindings == 0) {
        ++w.empty;
    } else {
        const s64 c = static_cast<s64>(current);
        const s64 g = static_cast<s64>(completed);
        // Completed work holds nothing back, so the later of the completed tick and the newest
        // access is the limit. With current 10, completed 6, newest access 8 and newest write 3,
        // access is 2 and write is 4. Signed values let a tick past current go negative and count
        // as 0.
        const s64 access = c - std::max(g, static_cast<s64>(span.newest_access));
        const s64 write = c - std::max(g, static_cast<s64>(span.newest_write));
        w.unfinished += c > g ? static_cast<u64>(c - g) : 0;
        w.by_access += access > 0 ? static_cast<u64>(access) : 0;
        w.by_write += write > 0 ? static_cast<u64>(write) : 0;
        w.access_is_current += current == span.newest_access ? 1 : 0;
        w.write_is_current += current == span.newest_write ? 1 : 0;
        // The shift drops part megabytes, so more than 15 means 16 MiB and up, as the report line
        // says.
        w.large += (span.bytes >> 20) > kAscSpanLargeMiB ? 1 : 0;
        ++w.histogram[AscSpanBucket(access)];
    }
    if (w.spans < kReportSpans) {
        return {};
    }
    // Empty spans have no distances, so the means leave them out; the floor of 1 avoids dividing
    // by zero when every span was empty.
    const double busy = static_cast<double>(std::max<u64>(w.spans - w.empty, 1));
    std::string line = fmt::format(
        "AscSpan: spans={} empty={} unfinished_batches={:.2f} overtakeable_by_access={:.2f} "
        "overtakeable_by_write={:.2f} access_newest_is_current={} write_newest_is_current={} "
        "spans_binding_>=16MB={} hist_overtake_access[0,1,2-3,4-7,8+]={}/{}/{}/{}/{}",
        w.spans, w.empty, static_cast<double>(w.unfinished) / busy,
        static_cast<double>(w.by_access) / busy, static_cast<double>(w.by_write) / busy,
        w.access_is_current, w.write_is_current, w.large, w.histogram[0], w.histogram[1],
        w.histogram[2], w.histogram[3], w.histogram[4]);
    window = {};
    return line;
}

AscSpanStats& BackAscSpanStats() {
    static AscSpanStats stats;
    return stats;
}

Common::ReadbackOffload::AscSpan* BackAscSpan(u32 queue) {
    if (queue == 0 || !Common::ReadbackOffload::g_asc_span_stats) {
        return nullptr;
    }
    return &BackAscSpanStats().Span(queue);
}

} // namespace AmdGpu
