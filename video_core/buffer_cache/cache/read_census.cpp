/*
 * Keeps two censuses of buffer reads and formats them as log lines. CountRmemo sorts each call by
 * kind, buffer size and path, adds up the sampled timings, and has RmemoLine print the running
 * totals whenever a call threshold is reached. Traffic adds each bind to an address region and a
 * size bucket, and prints averages per frame before it clears both. In both, the caller supplies
 * the clock values and may turn line building off, which leaves the report schedule unchanged.
 */
#include "video_core/buffer_cache/cache/read_census.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace VideoCore::ReadCensus {

namespace {

// A sum over a sample count, in ns at `ticks_per_ns` (0 without samples).
double RmemoNs(u64 cycles, u64 samples, double ticks_per_ns) {
    return samples == 0 ? 0.0
                        : static_cast<double>(cycles) / static_cast<double>(samples) / ticks_per_ns;
}

} // namespace

// The bounds are exclusive: a buffer of exactly 1 MiB falls in class 1, and one of 1 GiB or more
// in the last class.
u32 SizeClass(u64 buffer_bytes) {
    constexpr u64 kMiB = u64{1} << 20;
    constexpr std::array<u64, kSizeClasses - 1> kBelow{kMiB,      4 * kMiB,   16 * kMiB,
                                                       64 * kMiB, 256 * kMiB, 1024 * kMiB};
    for (u32 i = 0; i < kBelow.size(); ++i) {
        if (buffer_bytes < kBelow[i]) {
            return i;
        }
    }
    return kSizeClasses - 1;
}

// An upload outranks the path code. Otherwise 1 means clean, 2 means walk0 and any other value
// counts as nonbc.
u32 PathOf(bool uploaded, u8 last_path) {
    if (uploaded) {
        return kPathUpload;
    }
    return last_path == 1 ? kPathClean : last_path == 2 ? kPathWalk0 : kPathNonBc;
}

// Counts one call and returns the line when the total reaches the threshold. A kind out of range
// is counted as other, which keeps the array indices in bounds.
std::optional<std::string> CountRmemo(RmemoCounts& counts, const RmemoCall& call, u64 tsc_now,
                                      u64 ns_now, bool build_line) {
    const u32 kind = call.kind < kKinds ? call.kind : kOther;
    ++counts.calls[kind];
    ++counts.by_size[kind][SizeClass(call.buffer_bytes)];
    u32 path = kPathNonBc;
    // Hits have no path, so the path tables stay empty for them.
    if (kind != kHit) {
        path = PathOf(call.uploaded, call.last_path);
        ++counts.by_path[kind][path];
        if (kind == kEpochMiss && call.own_unchanged) {
            ++counts.own_clean[path];
        }
    }
    if (call.sampled) {
        ++counts.sampled[kind];
        counts.cycles[kind] += call.cycles;
        // The clean sums hold timings of hits and of misses that took the clean path, so that
        // upload and walk costs do not blur the cost of a plain check.
        if (kind == kHit || path == kPathClean) {
            ++counts.clean_sampled[kind];
            counts.clean_cycles[kind] += call.cycles;
            counts.check_cycles[kind] += call.check_cycles;
        }
    }
    u64 total = 0;
    for (const u64 calls : counts.calls) {
        total += calls;
    }
    if (total < counts.threshold) {
        return std::nullopt;
    }
    // Moves on even when no line is wanted. The counts themselves are not reset, so each line
    // covers everything since the start.
    counts.threshold += kReportEvery;
    if (!build_line) {
        return std::nullopt;
    }
    const u64 ticks = tsc_now - counts.tsc_start;
    const u64 ns = ns_now - counts.ns_start;
    // Without elapsed time on both clocks the ratio falls back to 1, which avoids a division by
    // zero and prints raw ticks as ns.
    const double ticks_per_ns =
        ns == 0 || ticks == 0 ? 1.0 : static_cast<double>(ticks) / static_cast<double>(ns);
    return RmemoLine(counts, ticks_per_ns);
}

// The fixed indices follow the order of the kind and path constants, so a change to that order
// must be made in the labels here too.
std::string RmemoLine(const RmemoCounts& c, double tpns) {
    std::string line = fmt::format("RmemoCensus: calls hit/key/epoch/other={}/{}/{}/{} | path "
                                   "clean/walk0/upload/nonbc",
                                   c.calls[0], c.calls[1], c.calls[2], c.calls[3]);
    constexpr const char* kNames[kKinds] = {"hit", "key", "epoch", "other"};
    for (u32 kind = kKeyMiss; kind < kKinds; ++kind) {
        const auto& p = c.by_path[kind];
        line += fmt::format(" {}={}/{}/{}/{}", kNames[kind], p[0], p[1], p[2], p[3]);
    }
    line += fmt::format(" | epoch own-buffer-clean by path {}/{}/{}/{} | size <1/4/16/64/256/1024/"
                        "more MiB",
                        c.own_clean[0], c.own_clean[1], c.own_clean[2], c.own_clean[3]);
    for (u32 kind = 0; kind < kKinds; ++kind) {
        const auto& s = c.by_size[kind];
        line += fmt::format(" {}={}/{}/{}/{}/{}/{}/{}", kNames[kind], s[0], s[1], s[2], s[3], s[4],
                            s[5], s[6]);
    }
    const auto ns = [&](u32 kind) { return RmemoNs(c.cycles[kind], c.sampled[kind], tpns); };
    const auto clean = [&](u32 kind) {
        return RmemoNs(c.clean_cycles[kind], c.clean_sampled[kind], tpns);
    };
    // Divides by the clean sample count because the check cycles are added under the same
    // condition as the clean ones.
    const auto check = [&](u32 kind) {
        return RmemoNs(c.check_cycles[kind], c.clean_sampled[kind], tpns);
    };
    line += fmt::format(
        " | ns hit={:.1f} (n={}) miss key={:.1f} epoch={:.1f} other={:.1f} | clean miss ns "
        "key={:.1f} check={:.1f} epoch={:.1f} check={:.1f} other={:.1f} check={:.1f} "
        "(n={}/{}/{}) | drained={} bumps={} resets={} tsc/ns={:.3f}",
        ns(kHit), c.sampled[kHit], ns(kKeyMiss), ns(kEpochMiss), ns(kOther), clean(kKeyMiss),
        check(kKeyMiss), clean(kEpochMiss), check(kEpochMiss), clean(kOther), check(kOther),
        c.clean_sampled[kKeyMiss], c.clean_sampled[kEpochMiss], c.clean_sampled[kOther], c.drained,
        c.bumps, c.resets, tpns);
    return line;
}

std::string RmemoOnLine(int back_clean, int pb_census) {
    return fmt::format("RmemoCensus: on (back_clean={}, pb_census={}; needs 1 / 0)", back_clean,
                       pb_census);
}

// Here the bounds are inclusive, unlike in SizeClass: 256 bytes fall in bucket 0 and 257 in bucket
// 1.
u32 Traffic::Bucket(u64 size) {
    constexpr std::array<u64, kBuckets - 1> kUpTo{256, 4096, 65536, u64{1} << 20, u64{1} << 24};
    for (u32 i = 0; i < kUpTo.size(); ++i) {
        if (size <= kUpTo[i]) {
            return i;
        }
    }
    return kBuckets - 1;
}

// Adds the bind to its region and its size bucket, then reports if a report is due.
std::optional<std::string> Traffic::Note(const Bind& bind, u64 now_ns, u64 frames,
                                         bool build_line) {
    Region& region = regions[bind.address >> kRegionBits];
    // Any kind above 2 shares the last counter.
    ++region.binds[std::min<u32>(bind.kind, 2)];
    region.other += bind.other ? 1 : 0;
    region.bytes += bind.size;
    region.dirty += bind.dirty ? 1 : 0;
    region.uploaded += bind.uploaded;
    BucketSums& bucket = buckets[Bucket(bind.size)];
    ++bucket.binds;
    bucket.dirty += bind.dirty ? 1 : 0;
    bucket.bytes += bind.size;
    bucket.uploaded += bind.uploaded;
    ++calls;
    // Both the call count and the time must be due. If too little time has passed, the counts keep
    // growing until the next multiple of kReportEvery.
    if (calls % kReportEvery != 0 || now_ns - last_ns < kReportNs) {
        return std::nullopt;
    }
    const u64 passed = frames - last_frames;
    std::optional<std::string> line;
    if (build_line) {
        // Reports can fall within one frame; dividing by 1 then gives plain totals.
        line = Line(static_cast<double>(passed != 0 ? passed : 1));
    }
    // Cleared whether or not a line was built, so each report covers just the time since the last
    // one, and the region map does not grow without end.
    regions.clear();
    buckets = {};
    last_ns = now_ns;
    last_frames = frames;
    return line;
}

// The totals come from the buckets, which see the same binds as the regions.
std::string Traffic::Line(double frames) const {
    u64 binds = 0;
    u64 dirty = 0;
    u64 uploaded = 0;
    for (const BucketSums& bucket : buckets) {
        binds += bucket.binds;
        dirty += bucket.dirty;
        uploaded += bucket.uploaded;
    }
    const auto per = [frames](u64 value) { return static_cast<double>(value) / frames; };
    std::string line = fmt::format(
        "BufferTraffic: frames={:.0f} binds/frame={:.0f} dirty/frame={:.0f} upload={:.0f}kB/frame "
        "regions={} | size(<=256,4K,64K,1M,16M,>16M) binds/frame",
        frames, per(binds), per(dirty), per(uploaded) / 1024.0, regions.size());
    for (const BucketSums& bucket : buckets) {
        line += fmt::format(" {:.0f}(d{:.0f},up{:.0f}k)", per(bucket.binds), per(bucket.dirty),
                            per(bucket.uploaded) / 1024.0);
    }
    line += " | top regions base:ro/texel/written(other) dirty up_kB bound_MB per frame:";
    // Sorts pointers rather than copies of the regions; they stay valid because nothing changes
    // the map meanwhile.
    std::vector<std::pair<u64, const Region*>> sorted;
    sorted.reserve(regions.size());
    for (const auto& [base, region] : regions) {
        sorted.emplace_back(base, &region);
    }
    const auto binds_of = [](const Region& r) { return r.binds[0] + r.binds[1] + r.binds[2]; };
    std::sort(sorted.begin(), sorted.end(), [&](const auto& a, const auto& b) {
        const u64 x = binds_of(*a.second);
        const u64 y = binds_of(*b.second);
        // Equal bind counts are ordered by address, so the line does not depend on the map's own
        // order.
        return x != y ? x > y : a.first < b.first;
    });
    for (std::size_t i = 0; i < sorted.size() && i < kTopRegions; ++i) {
        const Region& r = *sorted[i].second;
        // The key is the address without its low kRegionBits bits, so shifting it back gives the
        // region's base.
        line += fmt::format(" {:#x}:{:.0f}/{:.0f}/{:.0f}({:.0f}) d{:.0f} up{:.0f} b{:.1f}",
                            sorted[i].first << kRegionBits, per(r.binds[0]), per(r.binds[1]),
                            per(r.binds[2]), per(r.other), per(r.dirty), per(r.uploaded) / 1024.0,
                            per(r.bytes) / 1048576.0);
    }
    return line;
}

} // namespace VideoCore::ReadCensus
