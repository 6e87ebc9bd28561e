// The buffer sample probe (ORVANE_BUFFER_SAMPLE): one record per
// VideoCore::BufferCache::ObtainBuffer call, on the call's stack. About one
// call in 128 is sampled (a per-thread xorshift32); a sampled call carries
// its timings and path counts, filled by ObtainBuffer and SynchronizeBuffer,
// and its finish adds them to the thread's sums by kind and by kind, caller
// and size class. Every 16,384 sampled calls of a thread one "BufferSample"
// line per kind and one "BufferSizeSample" line per kind, caller and size
// class with calls give the means and sums. An unsampled call costs one
// flag test per mark.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "common/draw_sample_probe.h"
#include "common/types.h"

namespace Common {

struct BufferSampleProbe {
    static constexpr u32 kKinds = 3;   // "ro", "ro_texel", "written"
    static constexpr u32 kCallers = 3; // "other", "uniform", "storage"
    static constexpr u32 kSizes = 4;   // "le4k", "4k_16k", "16k_64k", "gt64k"
    static constexpr u64 kWindow = 16384;
    static constexpr u32 kSampleEvery = 128;
    // The generator's seed on every thread (the draw probe's).
    static constexpr u32 kSeed = DrawSampleProbe::kSeed;

    // The sums of one kind.
    struct KindSums {
        u64 calls{};
        u64 call_bytes{};
        u64 span_ns{};
        u64 find_ns{};
        u64 sync_ns{};
        u64 upload_ns{};
        u64 texel_alias_ns{};
        u64 gpu_range_add_ns{};
        u64 stream{};
        u64 buffer_fallback{};
        u64 memo{};
        u64 coarse{};
        u64 walk{};
        u64 uploaded_bytes{};
        u64 upload_ranges{};
    };
    // The sums of one kind, caller and size class; the dirty sums count the
    // calls that uploaded bytes.
    struct SizeSums {
        u64 calls{};
        u64 call_bytes{};
        u64 stream{};
        u64 span_ns{};
        u64 sync_ns{};
        u64 upload_ns{};
        u64 uploaded_bytes{};
        u64 upload_ranges{};
        u64 dirty_calls{};
        u64 dirty_span_ns{};
        u64 dirty_sync_ns{};
        u64 dirty_upload_ns{};
    };
    // A thread's sums over the current window.
    struct ThreadCounters {
        u64 window_count{};
        u64 total_count{};
        u64 seq{};
        std::array<KindSums, kKinds> kinds{};
        std::array<std::array<std::array<SizeSums, kSizes>, kCallers>, kKinds> sizes{};
    };

    // The calling thread's generator and sums.
    static u32& RandomState();
    static ThreadCounters& Counters();
    // Advances the thread's generator: a call is sampled when the new
    // state's low 7 bits are zero.
    static bool Decide() {
        u32& state = RandomState();
        state = DrawSampleProbe::Next(state); // the draw probe's generator
        return (state & 0x7F) == 0;
    }
    // The size class of a call of `bytes`.
    static constexpr u32 SizeClass(u64 bytes) {
        return bytes <= 4096 ? 0 : bytes <= 16384 ? 1 : bytes <= 65536 ? 2 : 3;
    }
    // The steady clock in nanoseconds.
    static u64 NowNs();

    // Opens the record of a call (`sample`: the switch is on): the sample
    // decision and, when sampled, the call's shape and start.
    void Open(bool sample, bool written, bool texel, u8 caller_kind, u64 bytes) {
        sampled = sample && Decide() ? 1 : 0;
        if (sampled != 0) {
            kind = written ? 2 : texel ? 1 : 0;
            caller = caller_kind < kCallers ? caller_kind : 0;
            size = bytes;
            start_ns = NowNs();
        }
    }
    // Closes a sampled record at `now_ns` into `counters`: the lines of the
    // window's end (built only when `build_lines`, with `presented_frames`),
    // none before. A record closes once.
    std::vector<std::string> Finish(ThreadCounters& counters, u64 now_ns, u64 presented_frames,
                                    bool build_lines);
    // The same on the thread's counters and the steady clock, logging the
    // lines at Info.
    void Finish();
    // The window's lines; clears the sums but the total and the sequence.
    static std::vector<std::string> Report(ThreadCounters& counters, u64 presented_frames,
                                           bool build_lines);

    u8 sampled{};
    u8 finished{};
    u8 kind{};
    u8 caller{};
    u64 size{};
    u64 start_ns{};
    u8 stream{};
    u8 buffer_fallback{};
    u64 find_ns{};
    u64 sync_ns{};
    u64 upload_ns{};
    u64 texel_alias_ns{};
    u64 gpu_range_add_ns{};
    u64 memo{};
    u64 coarse{};
    u64 walk{};
    u64 uploaded_bytes{};
    u64 upload_ranges{};
};

} // namespace Common
