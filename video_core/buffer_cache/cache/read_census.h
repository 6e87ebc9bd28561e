// The obtaining path's censuses, as rules over plain values (clocks, counts
// and stamps are the caller's): the read-memo census (ORVANE_RMEMO_CENSUS),
// which counts how each read-bind memo outcome went and what the full path
// then found, with its "RmemoCensus" line every 4,194,304 calls, and the
// buffer traffic census (ORVANE_BUFFER_TRAFFIC), which sums the bindings by
// 16 MiB region and size bucket into a "BufferTraffic" line every 1,024th
// call at least 2 s after the last. VideoCore::BufferCache::ObtainBuffer
// feeds them on the command-processor thread; neither changes which buffer
// or offset a call returns.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/types.h"

namespace VideoCore::ReadCensus {

// Memo outcomes: a hit served at once, a key miss, an epoch miss, a read
// the memo does not serve (caller kind 0).
inline constexpr u32 kHit = 0;
inline constexpr u32 kKeyMiss = 1;
inline constexpr u32 kEpochMiss = 2;
inline constexpr u32 kOther = 3;
inline constexpr u32 kKinds = 4;
// The upload path of the call: the back-clean tracker found the range
// clean, it walked dirty runs that uploaded nothing, bytes were uploaded,
// or the back-clean tracker was not asked.
inline constexpr u32 kPathClean = 0;
inline constexpr u32 kPathWalk0 = 1;
inline constexpr u32 kPathUpload = 2;
inline constexpr u32 kPathNonBc = 3;
inline constexpr u32 kPaths = 4;
// Buffer size classes: below 1, 4, 16, 64, 256, 1024 MiB, and more.
inline constexpr u32 kSizeClasses = 7;
inline constexpr u64 kReportEvery = 4'194'304;
// A census further behind the dirty log than this resets its epoch.
inline constexpr u64 kResetDistance = 32768;
// One call in 64 is timed.
inline constexpr u64 kTimedEvery = 64;

u32 SizeClass(u64 buffer_bytes);
// `uploaded`: the call uploaded bytes; `last_path`: the memory tracker's
// last upload-path code (1 clean, 2 dirty runs, 0 not asked).
u32 PathOf(bool uploaded, u8 last_path);
// The census stamp of a buffer: equal stamps within one epoch mean no CPU
// write touched the buffer in between.
constexpr u64 Stamp(u64 epoch, u64 bumps) {
    return ((epoch & 0xFFFF) << 48) | (bumps & ((u64{1} << 48) - 1));
}

struct RmemoCall {
    u32 kind = kHit;
    u64 buffer_bytes = 0;
    bool uploaded = false;
    u8 last_path = 0;
    // Epoch misses: the entry's stored stamp equals the buffer's stamp now.
    bool own_unchanged = false;
    bool sampled = false;
    u64 cycles = 0;
    // The back-clean query's cycles of the call.
    u64 check_cycles = 0;
};

struct RmemoCounts {
    bool on = false;
    u64 epoch = 1;
    u64 cursor = 0;
    u64 tsc_start = 0;
    u64 ns_start = 0;
    std::array<u64, kKinds> calls{};
    std::array<std::array<u64, kPaths>, kKinds> by_path{};
    std::array<u64, kPaths> own_clean{};
    std::array<std::array<u64, kSizeClasses>, kKinds> by_size{};
    std::array<u64, kKinds> sampled{};
    std::array<u64, kKinds> cycles{};
    std::array<u64, kKinds> clean_sampled{};
    std::array<u64, kKinds> clean_cycles{};
    std::array<u64, kKinds> check_cycles{};
    u64 drained = 0;
    u64 bumps = 0;
    u64 resets = 0;
    u64 threshold = kReportEvery;
};

// Counts one call; when the total over all kinds reaches the threshold the
// threshold rises by 4,194,304 and the line (built only when `build_line`,
// with ticks per ns from the start times to `tsc_now`, `ns_now`) is due.
std::optional<std::string> CountRmemo(RmemoCounts& counts, const RmemoCall& call, u64 tsc_now,
                                      u64 ns_now, bool build_line);
std::string RmemoLine(const RmemoCounts& counts, double ticks_per_ns);
std::string RmemoOnLine(int back_clean, int pb_census);

// The buffer traffic census.
class Traffic {
public:
    static constexpr u64 kRegionBits = 24;
    static constexpr u32 kBuckets = 6;
    static constexpr u64 kReportEvery = 1024;
    static constexpr u64 kReportNs = 2'000'000'000ull;
    static constexpr u32 kTopRegions = 10;
    // Kinds of a binding: read, texel read, written.
    struct Bind {
        u64 address = 0;
        u64 size = 0;
        u32 kind = 0;
        // A read the read-bind memo does not take.
        bool other = false;
        bool dirty = false;
        u64 uploaded = 0;
    };
    static u32 Bucket(u64 size);
    // Counts the binding; the report line when this is a 1,024th call and
    // 2 s passed since the last report (built only when `build_line`; the
    // region records and buckets are cleared either way).
    std::optional<std::string> Note(const Bind& bind, u64 now_ns, u64 frames, bool build_line);

private:
    struct Region {
        std::array<u64, 3> binds{};
        u64 other = 0;
        u64 bytes = 0;
        u64 dirty = 0;
        u64 uploaded = 0;
    };
    struct BucketSums {
        u64 binds = 0;
        u64 dirty = 0;
        u64 bytes = 0;
        u64 uploaded = 0;
    };
    std::string Line(double frames) const;

    std::unordered_map<u64, Region> regions;
    std::array<BucketSums, kBuckets> buckets{};
    u64 calls = 0;
    u64 last_ns = 0;
    u64 last_frames = 0;
};

} // namespace VideoCore::ReadCensus
