/*
 * Turns sampled buffer call records into per-thread sums and, once per window, into log lines. A
 * record's Finish computes its span and adds it to two tables of the thread's counters, one by
 * kind and one by kind, caller and size class. When the window fills, Report formats both tables
 * and clears them. The counters are thread_local, so adding needs no lock, and each thread fills
 * and reports its own window. Open must have run first, because it sets the start time and the
 * table indices used here.
 */
#include "common/buffer_sample_probe.h"

#include <chrono>

#include <fmt/format.h>

#include "common/frame_pacing.h"
#include "common/logging/log.h"

namespace Common {

namespace {

constexpr const char* kBufferSampleKinds[BufferSampleProbe::kKinds] = {"ro", "ro_texel", "written"};
constexpr const char* kBufferSampleCallers[BufferSampleProbe::kCallers] = {"other", "uniform",
                                                                           "storage"};
// The order follows SizeClass, whose upper bounds are inclusive: 4096 bytes is "le4k" and 4097 is
// "4k_16k".
constexpr const char* kBufferSampleSizes[BufferSampleProbe::kSizes] = {"le4k", "4k_16k", "16k_64k",
                                                                       "gt64k"};

// Microseconds per call of a nanosecond sum.
double BufferSampleUs(u64 sum_ns, u64 calls) {
    // A kind without calls divides by 1 and prints 0.000; 3000 ns over 2 calls gives 1.5.
    return static_cast<double>(sum_ns) / 1000.0 / static_cast<double>(calls != 0 ? calls : 1);
}

} // namespace

u32& BufferSampleProbe::RandomState() {
    thread_local u32 state = kSeed;
    return state;
}

BufferSampleProbe::ThreadCounters& BufferSampleProbe::Counters() {
    thread_local ThreadCounters counters;
    return counters;
}

u64 BufferSampleProbe::NowNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

std::vector<std::string> BufferSampleProbe::Finish(ThreadCounters& counters, u64 now_ns,
                                                   u64 presented_frames, bool build_lines) {
    // Unsampled records have no start time, and a second Finish would count the call twice; both
    // leave the counters untouched.
    if (sampled == 0 || finished != 0) {
        return {};
    }
    finished = 1;
    // The subtraction is unsigned: a now_ns before start_ns would wrap to a huge span, so it
    // counts as 0.
    const u64 span = now_ns > start_ns ? now_ns - start_ns : 0;
    ++counters.window_count;
    ++counters.total_count;
    KindSums& k = counters.kinds[kind];
    ++k.calls;
    k.call_bytes += size;
    k.span_ns += span;
    k.find_ns += find_ns;
    k.sync_ns += sync_ns;
    k.upload_ns += upload_ns;
    k.texel_alias_ns += texel_alias_ns;
    k.gpu_range_add_ns += gpu_range_add_ns;
    k.stream += stream;
    k.buffer_fallback += buffer_fallback;
    k.memo += memo;
    k.coarse += coarse;
    k.walk += walk;
    k.uploaded_bytes += uploaded_bytes;
    k.upload_ranges += upload_ranges;
    SizeSums& s = counters.sizes[kind][caller][SizeClass(size)];
    ++s.calls;
    s.call_bytes += size;
    s.stream += stream;
    s.span_ns += span;
    s.sync_ns += sync_ns;
    s.upload_ns += upload_ns;
    s.uploaded_bytes += uploaded_bytes;
    s.upload_ranges += upload_ranges;
    // The dirty sums are a subset of the sums above, so the share of calls without uploads is the
    // difference, for example span_ns minus dirty_span_ns.
    if (uploaded_bytes != 0) {
        ++s.dirty_calls;
        s.dirty_span_ns += span;
        s.dirty_sync_ns += sync_ns;
        s.dirty_upload_ns += upload_ns;
    }
    // The 16384th sampled call since the last report falls through to Report, which sets the count
    // back to zero.
    if (counters.window_count < kWindow) {
        return {};
    }
    return Report(counters, presented_frames, build_lines);
}

std::vector<std::string> BufferSampleProbe::Report(ThreadCounters& counters, u64 presented_frames,
                                                   bool build_lines) {
    // Advances even when no lines are built, so a gap in a thread's logged seq values marks
    // windows that ended while Info was off.
    ++counters.seq;
    std::vector<std::string> lines;
    if (build_lines) {
        for (u32 kind = 0; kind < kKinds; ++kind) {
            const KindSums& k = counters.kinds[kind];
            lines.push_back(fmt::format(
                "BufferSample seq={} window_count={} total_count={} kind={} calls={} "
                "call_bytes={} span={:.3f}us find={:.3f}us sync={:.3f}us upload={:.3f}us "
                "texel_alias={:.3f}us gpu_range_add={:.3f}us stream={} buffer_fallback={} "
                "upload_path=memo:{},coarse:{},walk:{} uploaded_bytes={} upload_ranges={} "
                "sample_every={} steady_clock_mark_overhead_included=true",
                counters.seq, counters.window_count, counters.total_count, kBufferSampleKinds[kind],
                k.calls, k.call_bytes, BufferSampleUs(k.span_ns, k.calls),
                BufferSampleUs(k.find_ns, k.calls), BufferSampleUs(k.sync_ns, k.calls),
                BufferSampleUs(k.upload_ns, k.calls), BufferSampleUs(k.texel_alias_ns, k.calls),
                BufferSampleUs(k.gpu_range_add_ns, k.calls), k.stream, k.buffer_fallback, k.memo,
                k.coarse, k.walk, k.uploaded_bytes, k.upload_ranges, kSampleEvery));
        }
        for (u32 kind = 0; kind < kKinds; ++kind) {
            for (u32 caller = 0; caller < kCallers; ++caller) {
                for (u32 size = 0; size < kSizes; ++size) {
                    const SizeSums& s = counters.sizes[kind][caller][size];
                    // Up to 36 combinations exist; empty ones are left out, while the loop above
                    // prints a kind even with no calls.
                    if (s.calls == 0) {
                        continue;
                    }
                    lines.push_back(fmt::format(
                        "BufferSizeSample seq={} window_count={} total_count={} sample_every={} "
                        "presented_frames={} kind={} caller={} size={} calls={} call_bytes={} "
                        "stream={} span_ns={} sync_ns={} upload_ns={} uploaded_bytes={} "
                        "upload_ranges={} dirty_calls={} dirty_span_ns={} dirty_sync_ns={} "
                        "dirty_upload_ns={} nested_timings=true",
                        counters.seq, counters.window_count, counters.total_count, kSampleEvery,
                        presented_frames, kBufferSampleKinds[kind], kBufferSampleCallers[caller],
                        kBufferSampleSizes[size], s.calls, s.call_bytes, s.stream, s.span_ns,
                        s.sync_ns, s.upload_ns, s.uploaded_bytes, s.upload_ranges, s.dirty_calls,
                        s.dirty_span_ns, s.dirty_sync_ns, s.dirty_upload_ns));
                }
            }
        }
    }
    // Clearing comes after formatting, which reads these sums, and happens without lines too, so
    // the next window starts empty.
    counters.window_count = 0;
    counters.kinds = {};
    counters.sizes = {};
    return lines;
}

void BufferSampleProbe::Finish() {
    if (sampled == 0 || finished != 0) {
        return;
    }
    // The level is only passed on: with Info off the record is still counted and the window still
    // closes, but no strings are formatted.
    const bool info = Log::ShouldLog(Log::Level::Info);
    const std::vector<std::string> lines = Finish(
        Counters(), NowNs(), FaultMonitor::presented_frames.load(std::memory_order_relaxed), info);
    for (const std::string& line : lines) {
        LOG_INFO(Render, "{}", line);
    }
}

} // namespace Common
