/*
 * Answers which unfinished GPU write a guest range must wait for, by searching the census tables
 * and keeping the newest tick above g_lc_done. LaneProducerTick first tries a 16-slot memo and
 * otherwise runs LaneScanCounted, which calls LaneScan; LanePublish then copies the details into
 * the result globals. Those globals hold one answer at a time, so a caller must read them before
 * the next lookup. g_lc_done has to be current beforehand, because a tick at or below it counts as
 * finished.
 */
#include "video_core/buffer_cache/lanes/lane_producer.h"

#include <algorithm>
#include <initializer_list>

#include <fmt/format.h>

#include "core/startup_switches.h"

namespace VideoCore {

namespace {

// One lookup's answer before it is published in the result globals.
struct LaneProducerAnswer {
    // 0 means that no unfinished producer was found.
    u64 tick = 0;
    s32 source = 0;
    u32 writer_kind = 0;
    u64 writer_id = 0;
    // 0 until something is taken, then 8 from a table entry or 9 from a coarse tick.
    u8 exact = 0;
    u64 tsc = 0;
    bool coarse = false;
};

// Ranges are half-open, so neighbours do not overlap: [0, 0x100) and [0x100, 0x200) give false.
bool LaneOverlaps(u64 a_begin, u64 a_end, u64 b_begin, u64 b_end) {
    return a_begin < b_end && b_begin < a_end;
}

void LaneTakeEntry(LaneProducerAnswer& best, const LaneCensusEntry& entry, s32 source) {
    best.tick = entry.tick;
    best.source = source;
    best.writer_kind = static_cast<u32>(entry.producer_kind);
    best.writer_id = entry.producer_id;
    best.exact = 8;
    best.tsc = entry.tsc;
}

// Coarse ticks carry no writer id and no time stamp, so both are set to 0.
void LaneTakeCoarse(LaneProducerAnswer& best, u64 tick, s32 source, u32 writer_kind) {
    best.tick = tick;
    best.source = source;
    best.writer_kind = writer_kind;
    best.writer_id = 0;
    best.exact = 9;
    best.tsc = 0;
}

// The window scan of a range of 65 to 1024 granules: the buckets of the
// granules whose window tick is above the floor. With `shortcut`, a
// super-window whose tick is not above the floor is passed over whole.
void LaneWindowScan(LaneProducerAnswer& best, u64 begin, u64 end, u64 first, u64 last,
                    bool shortcut, bool count_skips) {
    const u64 done = g_lc_done;
    for (u64 g = first; g <= last; ++g) {
        // Recomputed per granule: each entry taken raises best.tick, which lets more of the later
        // windows be passed over.
        const u64 floor = std::max(best.tick, done);
        if (shortcut && (g == first || g % kLaneGranulesPerSuper == 0) &&
            g_lc_super[LaneSuperWindow(g)] <= floor) {
            if (count_skips) {
                ++g_lc_super_c[0];
            }
            // Moves to the last granule of the super-window; the loop's increment then enters the
            // next one. For g = 70 this gives 127, and the scan goes on at 128.
            g = (g / kLaneGranulesPerSuper) * kLaneGranulesPerSuper + kLaneGranulesPerSuper - 1;
            continue;
        }
        if (g_lc_win[LaneWindow(g)] <= floor) {
            continue;
        }
        // Granules share buckets through the hash, so an entry found here may belong to another
        // range; the overlap test decides.
        for (const LaneCensusEntry& entry : g_lc_main.buckets[LaneBucket(g)]) {
            if (entry.sequence != 0 && entry.tick > done && entry.tick > best.tick &&
                LaneOverlaps(entry.start, entry.end, begin, end)) {
                LaneTakeEntry(best, entry, 2);
            }
        }
    }
}

LaneProducerAnswer LaneScan(u64 begin, u64 end, int super_mode) {
    LaneProducerAnswer best;
    if (begin >= end) {
        return best;
    }
    const u64 done = g_lc_done;
    const u64 first = begin / kLaneGranuleBytes;
    // Uses end - 1 so that an end on a granule boundary does not pull in the next granule:
    // [0x10000, 0x20000) gives first = last = 1.
    const u64 last = (end - 1) / kLaneGranuleBytes;
    const u64 span = last - first;
    // span is one less than the granule count: 64 granules take the exact search, 65 to 1024 the
    // window scan, 1025 or more the newest tick of the main table.
    if (span < 64) {
        if (const LaneCensusEntry* entry = LaneCensusFind(g_lc_main, begin, end)) {
            LaneTakeEntry(best, *entry, 0);
        }
    } else if (span >= 1024) {
        LaneTakeCoarse(best, g_lc_main_newest, 1, 251);
    } else {
        LaneWindowScan(best, begin, end, first, last, super_mode == 1, true);
    }
    if (!(g_lc_fast && done >= g_lc_lost_max)) {
        const u64 stop = std::min(last, first + 1023);
        for (u64 g = first; g <= stop; ++g) {
            const u64 lost = g_lc_lost_win[LaneWindow(g)];
            // A strict comparison: on equal ticks the earlier, more precise source keeps the
            // answer.
            if (lost > done && lost > best.tick) {
                LaneTakeCoarse(best, lost, 6, 256);
            }
        }
    }
    if (!(g_lc_fast && done >= g_lc_big_max)) {
        for (const LaneCensusBigEntry& big : g_lc_big) {
            if (big.tick > done && big.tick > best.tick &&
                LaneOverlaps(big.start, big.end, begin, end)) {
                LaneTakeCoarse(best, big.tick, 5, 255);
            }
        }
    }
    // The evicted big-write tick has no range attached, so it applies to every non-empty lookup.
    if (g_lc_big_evicted > done && g_lc_big_evicted > best.tick) {
        LaneTakeCoarse(best, g_lc_big_evicted, 6, 256);
        best.coarse = true;
    } else {
        best.coarse = best.source != 0;
    }
    // Only the tick is cleared. A range of over 1024 granules whose newest write has finished
    // returns 0 but still reports source 1.
    if (best.tick <= done) {
        best.tick = 0;
    }
    return best;
}

// The scan with the super-window census of ORVANE_LANE_PRODUCER_SUPER=2
// first: a range of 65 to 1024 granules is scanned with and without the
// shortcut and a difference counted; the answer is the plain scan's.
LaneProducerAnswer LaneScanCounted(u64 begin, u64 end) {
    const int super_mode = g_lane_producer_super;
    if (super_mode == 2 && begin < end) {
        const u64 granules = (end - 1) / kLaneGranuleBytes - begin / kLaneGranuleBytes + 1;
        if (granules >= 65 && granules <= 1024) {
            const u64 first = begin / kLaneGranuleBytes;
            const u64 last = (end - 1) / kLaneGranuleBytes;
            LaneProducerAnswer skipped;
            LaneProducerAnswer plain;
            LaneWindowScan(skipped, begin, end, first, last, true, false);
            LaneWindowScan(plain, begin, end, first, last, false, false);
            ++g_lc_super_c[1];
            if (skipped.tick != plain.tick) {
                ++g_lc_super_c[2];
            }
        }
    }
    // Mode 2 passes 0 here, so the comparison above changes counters but not the answer.
    return LaneScan(begin, end, super_mode == 1 ? 1 : 0);
}

void LanePublish(const LaneProducerAnswer& answer) {
    g_lc_src = answer.source;
    g_lc_hit_wk = answer.writer_kind;
    g_lc_hit_wid = answer.writer_id;
    g_lc_hit_exact = answer.exact;
    g_lc_hit_tsc = answer.tsc;
    g_lc_coarse = answer.coarse;
}

} // namespace

const LaneCensusEntry* LaneCensusFind(const LaneCensusTable& table, u64 begin, u64 end) {
    if (begin >= end) {
        return nullptr;
    }
    const u64 done = g_lc_done;
    const u64 first = begin / kLaneGranuleBytes;
    // Stops after 64 granules, which is why LaneScan calls this only for spans below 64.
    const u64 last = std::min((end - 1) / kLaneGranuleBytes, first + 63);
    const LaneCensusEntry* best = nullptr;
    for (u64 g = first; g <= last; ++g) {
        for (const LaneCensusEntry& entry : table.buckets[LaneBucket(g)]) {
            if (entry.sequence != 0 && entry.tick > done &&
                LaneOverlaps(entry.start, entry.end, begin, end) &&
                (best == nullptr || entry.sequence > best->sequence)) {
                best = &entry;
            }
        }
    }
    return best;
}

u64 LaneProducerTick(u64 begin, u64 end) {
    const int memo_mode = g_lc_memo_mode;
    if (memo_mode == 0 || begin >= end) {
        const LaneProducerAnswer answer = LaneScanCounted(begin, end);
        LanePublish(answer);
        return answer.tick;
    }
    // The slot comes from bits 12 to 15 of begin ^ end: 0x10000 and 0x13000 differ by 0x3000, slot
    // 3. Different ranges can share a slot, so both ends are compared below.
    LaneProducerMemo& memo = g_lc_memo[((end ^ begin) >> 12) & 15];
    if (memo.main_sequence != 0 && memo.main_sequence == g_lc_main_seq && memo.begin == begin &&
        memo.end == end) {
        ++g_lc_memo_c[0];
        // The remembered producer may have finished since it was stored: tick 40 with g_lc_done at
        // 40 now gives 0.
        const u64 remembered = memo.tick > g_lc_done ? memo.tick : 0;
        if (memo_mode == 1) {
            const bool found = remembered != 0;
            g_lc_src = found ? memo.source : 0;
            g_lc_hit_wk = found ? static_cast<u32>(memo.writer_kind) : 0;
            g_lc_hit_wid = found ? memo.writer_id : 0;
            g_lc_coarse = g_lc_src != 0;
            return remembered;
        }
        // Verify mode scans on a hit too, returns the scan's tick and counts a difference from the
        // memo.
        const LaneProducerAnswer answer = LaneScanCounted(begin, end);
        LanePublish(answer);
        ++g_lc_memo_c[2];
        if (answer.tick != remembered) {
            ++g_lc_memo_c[3];
        }
        return answer.tick;
    }
    ++g_lc_memo_c[1];
    const LaneProducerAnswer answer = LaneScanCounted(begin, end);
    LanePublish(answer);
    // An answer of 0 is remembered as well. The stored sequence number makes the slot miss once
    // g_lc_main_seq has moved on.
    memo = {begin,
            end,
            g_lc_main_seq,
            answer.tick,
            answer.writer_id,
            answer.source,
            static_cast<s32>(answer.writer_kind)};
    return answer.tick;
}

std::optional<std::string> LaneProducerMemoLine() {
    const u64 lookups = g_lc_memo_c[0] + g_lc_memo_c[1];
    // Also true at 0 lookups, so a call before the first counted lookup gives a line when the memo
    // is on.
    if (g_lc_memo_mode == 0 || (lookups & 0xFFFFF) != 0) {
        return std::nullopt;
    }
    return fmt::format(
        "q25 LaneProducerMemo: hits {} misses {} verified {} mismatches {} (mode {})",
        g_lc_memo_c[0], g_lc_memo_c[1], g_lc_memo_c[2], g_lc_memo_c[3], g_lc_memo_mode);
}

void LaneCensusReset() {
    ResetLaneWriteCensus();
    LanePublish({});
    g_lc_memo = {};
    g_lc_memo_c = {};
}

} // namespace VideoCore
