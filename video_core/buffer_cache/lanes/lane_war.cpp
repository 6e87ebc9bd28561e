// Write-after-read waits of the async-compute lane: the lane probes and
// the frame-scoped arena waits (see lane_war.h).
#include <algorithm>
#include <cstring>

#include "common/fault_monitor.h"
#include "common/logging/log.h"
#include "common/native_clock.h"
#include "core/startup_switches.h"
#include "video_core/buffer_cache/readback/batch_write_notes.h"
#include "video_core/buffer_cache/lanes/lane_producer.h"
#include "video_core/buffer_cache/lanes/lane_read_census.h"
#include "video_core/buffer_cache/lanes/lane_war.h"
#include "video_core/buffer_cache/lanes/lane_write_census.h"
#include "video_core/renderer_vulkan/scheduler/vk_lane_census.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace VideoCore {

// Bounds of the arena for LaneFrameScopedWar; lo at or above hi is treated as having no arena.
extern std::atomic<u64> g_arena_lo;
extern std::atomic<u64> g_arena_hi;

LaneProbeRegion g_lprobe[kLaneProbes];

// This and the next four globals describe the read that decided the last lookup. They are
// overwritten by later lookups, so use them right after LaneWarLookup.
u32 g_lane_war_site = 0;
u64 g_lane_war_wid = 0;
u64 g_lane_war_args = 0;
u64 g_lane_war_win = 0;
u32 g_lane_war_fs = 0;
u64 g_lane_stamp_id = 0;
bool g_q31_pre = false;
u64 g_q31_pre_tick = 0;
u64 g_q31_pre_lo = 0;
u64 g_q31_pre_hi = 0;
u64 g_lane_stamp_args = 0;
u16 g_back_flip_seq = 0;
u64 g_gfx_label_tick = 0;
u64 g_q60_census_id = 0;
u64 g_war_scoped = 0;
// The part of g_war_scoped whose wait reached the current tick, that is the batch still being
// recorded.
u64 g_war_open = 0;
// Counts only LaneWarWait's fall back to the graphics label tick; the same fall back in
// LaneBindingWait is not counted.
std::atomic<u64> g_war_label{0};
std::atomic<u64> g_war_dma_all{0};
std::atomic<u64> g_lprobe_gen{0};
std::array<u64, 12> g_lprobe_dist{};
std::array<FrameLabelEntry, 8> g_frame_label_ring{};
// Total labels ever noted, not a position: the newest entry is at (n - 1) & 7, and only the last 8
// remain.
u64 g_frame_label_ring_n = 0;
u64 g_lane_frame_label = 0;
std::array<std::atomic<u64>, 4> g_lane_frame_c{};
std::array<u64, 4> g_outside_arena_c{};
std::vector<OutsideArenaTriple> g_outside_arena_list;
std::array<LaneDrawStamp, kLaneDrawStamps> g_draw_stamps{};
u32 g_draw_stamps_n = 0;
bool g_draw_stamps_on = false;
// Set when a draw had more ranges than the list holds; LaneProbeTouchDraw then stamps whole probes
// instead.
bool g_draw_stamps_over = false;
bool g_draw_stamps_valid = false;

namespace {

constexpr u32 kLaneWarMaxProbes = 16;
constexpr u64 kLaneWarMinProbe = 0x100000;
constexpr u64 kLaneWarSmallMinProbe = 0x1000;
// Compared with a strict less-than, so a gap of exactly 4 MiB may still be merged.
constexpr u64 kLaneWarMergeGap = 0x400001;
constexpr u64 kLaneFrameLogEvery = 0x40000;
constexpr u32 kLaneOutsideMax = 64;
constexpr s32 kLaneFrameReason = 296;
// Probe touches: the access classes counted in g_lprobe_dist (the slots
// LaneWho leaves free), the replay site whose ticks are already one ahead,
// and the site whose sizes are counted with the bounds of each size class.
constexpr u32 kLaneTouchFirstClass = 9;
constexpr u32 kLaneTouchLastClass = 10;
constexpr u8 kLaneTouchReplaySite = 9;
constexpr u8 kLaneTouchSizedSite = 15;
// Lower bounds of size classes 1 to 7; anything below 0x10000 is class 0.
constexpr std::array<u64, 7> kLaneTouchSizeBounds{0x10000,  0x40000,   0x100000, 0x400000,
                                                  0xC00000, 0x2000000, 0x8000000};

enum LaneFrameCounter : u32 { FrameScoped, FrameFellBack, FrameOutside, FrameBeforeHook };
enum LaneOutsideClass : u32 { OutsideBelow, OutsideOverlapping, OutsideAbove, OutsideNoArena };

// The candidate read of a lookup: its tick and how it is described.
struct LaneWarCandidate {
    u64 tick = 0;
    u32 site = 0;
    u64 stamp_id = 0;
    u64 stamp_args = 0;
    u32 fs = 0;
    u16 flip = 0;
    // 1: a known sub-range overlaps the write; 2: the sub-ranges are known and none does; 3: the
    // tick matches neither kept list; 4: a whole-probe tick; 5: a created or widened area; 6: no
    // usable list. Other paths set 7 (merged probe) and 13 (frame scope) directly in
    // g_lane_war_exact.
    u8 exact = 0;
    u64 tsc = 0;
};

u64 LaneWindowBase(const LaneProbeRegion& p, u32 j) {
    return p.lo + u64{j} * kLaneWindowBytes;
}

// The value of window j for a write of [a, b) (the extent rule when
// ORVANE_LANE_WIN_EXTENT is on).
u64 LaneWindowValue(const LaneProbeRegion& p, u32 j, u64 a, u64 b) {
    // The last window of a probe over kLaneProbeSpan takes the whole remainder and keeps no
    // extents, so its tick counts in full.
    if (!g_lane_win_extent || (j == 255 && p.hi - p.lo > kLaneProbeSpan)) {
        return p.win_tick[j];
    }
    const u64 base = LaneWindowBase(p, j);
    const bool inside =
        p.ext_lo[j] < p.ext_hi[j] && base + p.ext_lo[j] < b && a < base + p.ext_hi[j];
    // The older tick has no extent and so always applies. With win_tick 30 over [0, 0x1000) and
    // older tick 20, a write at offset 0x8000 waits for 20, not 30.
    const u64 v = std::max(p.win_older_tick[j], inside ? p.win_tick[j] : u64{0});
    if (v < p.win_tick[j]) {
        ++g_lane_ext_saved;
    }
    return v;
}

// Exactness from a window's sub-range list (relative to the window start).
u8 LaneSubRangeExact(const std::array<LaneProbeRegion::SubRange, LaneProbeRegion::kRanges>& list,
                     u8 count, u64 base, u64 a, u64 b) {
    // An empty list or the overflow mark cannot prove anything either way.
    if (count < 1 || count > LaneProbeRegion::kRanges) {
        return 6;
    }
    for (u32 i = 0; i < count; ++i) {
        if (base + list[i].lo < b && a < base + list[i].hi) {
            return 1;
        }
    }
    return 2;
}

// The wait census' description of window j deciding with value v.
void LaneWindowExact(const LaneProbeRegion& p, u32 j, u64 v, u64 a, u64 b, LaneWarCandidate& c) {
    const u64 base = LaneWindowBase(p, j);
    if (v == p.win_tick[j]) {
        // A widened window got its tick from the probe's growth, not from a recorded read, so its
        // sub-range list says nothing about that tick.
        if (p.win_site[j] == kLaneSiteWidened) {
            c.exact = 5;
            c.tsc = p.cur_tsc[j];
            return;
        }
        c.tsc = p.cur_tsc[j];
        c.exact = LaneSubRangeExact(p.cur_ranges[j], p.cur_count[j], base, a, b);
    } else if (v == p.prev_tick[j]) {
        c.tsc = p.prev_tsc[j];
        c.exact = LaneSubRangeExact(p.prev_ranges[j], p.prev_count[j], base, a, b);
    } else {
        // The value is an older tick whose ranges are no longer kept.
        c.exact = 3;
        c.tsc = 0;
    }
}

// The stamp identity as the wait census keys it: with the segment census,
// the low 32 bits, a proximity code in bits 56-57 and the flip distance in
// bits 58-59.
u64 LaneComposeIdentity(const LaneWarCandidate& c, u64 a) {
    if (!g_lane_seg_census || c.stamp_id == 0) {
        return c.stamp_id;
    }
    u64 proximity = 0;
    if (c.stamp_args != 0) {
        const u64 lo = c.stamp_args - 0x1000000;
        const u64 hi = c.stamp_args + 0x200000;
        // One unsigned comparison tests both bounds. For arguments at 0x5000000 the near range is
        // [0x4000000, 0x5200000): a = 0x4800000 gives 1, while a = 0x3FFFFFF wraps to a huge value
        // and gives 2.
        proximity = a - lo < hi - lo ? 1 : 2;
    }
    // The 16-bit cast keeps the distance right over a wrap: 2 - 0xFFFF gives 3. It is capped at 3
    // below to fit two bits.
    const u16 flips = static_cast<u16>(g_back_flip_seq - c.flip);
    return (c.stamp_id & 0xFFFFFFFFull) | (proximity << 56) | (u64{std::min<u16>(flips, 3)} << 58);
}

// Stamp ids and arguments may stay: a window at tick 0 never beats the whole-probe tick, so they
// are not read until the window is stamped again.
void LaneClearWindows(LaneProbeRegion& p) {
    p.win_tick.fill(0);
    p.win_site.fill(0);
    p.win_older_tick.fill(0);
    p.ext_lo.fill(0);
    p.ext_hi.fill(0);
}

// A probe in a slot used for the first time: everything zero but the range.
void LaneCreateProbe(u64 a, u64 b, u64 c) {
    LaneProbeRegion& p = g_lprobe[g_lprobe_n];
    std::memset(&p, 0, sizeof(p));
    p.lo = a;
    p.hi = b;
    // No read of the range has been tracked so far, so the probe starts as if it were all read at
    // tick c.
    p.max_tick = c;
    p.all_tick = c;
    p.all_site = kLaneSiteCreated;
    g_lane_war_site = kLaneSiteCreated;
    g_lane_war_exact = 5;
    ++g_lprobe_n;
    g_lprobe_gen.fetch_add(1, std::memory_order_relaxed);
    ++g_lprobe_dist[11];
}

// Moves every per-window array of `p` up by `o` windows (255 down to o).
template <typename Array>
void LaneShiftUp(Array& array, u32 o) {
    // Runs from the top down so that each source is read before it is overwritten. With o = 2,
    // [255] takes [253] and finally [2] takes [0]; slots 0 and 1 keep old values that the caller
    // must replace.
    for (u32 k = LaneProbeRegion::kWindows; k-- > o;) {
        array[k] = array[k - o];
    }
}

void LaneShiftWindows(LaneProbeRegion& p, u32 o) {
    LaneShiftUp(p.win_tick, o);
    LaneShiftUp(p.win_site, o);
    LaneShiftUp(p.win_stamp_id, o);
    LaneShiftUp(p.win_stamp_args, o);
    LaneShiftUp(p.win_stamp_fs, o);
    LaneShiftUp(p.win_flip, o);
    LaneShiftUp(p.win_older_tick, o);
    LaneShiftUp(p.ext_lo, o);
    LaneShiftUp(p.ext_hi, o);
    LaneShiftUp(p.cur_ranges, o);
    LaneShiftUp(p.prev_ranges, o);
    LaneShiftUp(p.cur_count, o);
    LaneShiftUp(p.prev_count, o);
    LaneShiftUp(p.cur_tsc, o);
    LaneShiftUp(p.prev_tsc, o);
    LaneShiftUp(p.prev_tick, o);
}

// The merging second pass (ORVANE_LANE_PROBE_MERGE with window mode, no
// probe covering the range).
bool LaneMergeProbe(u64 a, u64 b, u64 c, u64& T, bool overlap, u32 first) {
    // Rounds outwards to whole 256 KiB windows: [0x50000, 0x90000) becomes [0x40000, 0xC0000).
    const u64 A = a & ~(kLaneWindowBytes - 1);
    const u64 B = (b + kLaneWindowBytes - 1) & ~(kLaneWindowBytes - 1);
    s64 chosen = -1;
    if (overlap) {
        chosen = first;
    } else {
        // With no overlap, the nearest probe that still fits the span after growing is chosen; on
        // equal gaps the first one stays.
        u64 best_gap = ~u64{0};
        for (u32 i = 0; i < g_lprobe_n; ++i) {
            const LaneProbeRegion& p = g_lprobe[i];
            const u64 gap = p.hi <= A ? A - p.hi : B <= p.lo ? p.lo - B : 0;
            const u64 span = std::max(p.hi, B) - std::min(p.lo, A);
            if (gap < kLaneWarMergeGap && span < kLaneProbeSpan + 1 && gap < best_gap) {
                best_gap = gap;
                chosen = i;
            }
        }
    }
    if (chosen >= 0) {
        LaneProbeRegion& p = g_lprobe[chosen];
        const u64 L = std::min(p.lo, A);
        const u64 H = std::max(p.hi, B);
        // Old windows can only be kept by moving them a whole number of places, so both ends of
        // the probe must lie on window boundaries.
        if (H - L <= kLaneProbeSpan && p.lo % kLaneWindowBytes == 0 &&
            p.hi % kLaneWindowBytes == 0) {
            // o is the number of windows added below the old start, m the number the probe had.
            // Growing from 0x100000 down to 0x80000 gives o = 2, and the old windows then fill
            // slots 2 to m + 1.
            const u32 o = static_cast<u32>((p.lo - L) >> 18);
            const u64 m = std::min<u64>((p.hi - p.lo + kLaneWindowBytes - 1) >> 18, 256);
            if (p.lo - L >= kLaneWindowBytes && p.lo - L <= kLaneProbeSpan - 1) {
                LaneShiftWindows(p, o);
            }
            const u64 windows = std::min<u64>((H - L) >> 18, 256);
            for (u64 i = 0; i < windows; ++i) {
                if (i >= o && i < o + m) {
                    continue;
                }
                // The added windows have no recorded reads, so they get the current tick over
                // their full extent; otherwise the extent rule could ignore them.
                p.win_tick[i] = c;
                p.win_site[i] = kLaneSiteWidened;
                p.win_older_tick[i] = c;
                p.ext_lo[i] = 0;
                p.ext_hi[i] = static_cast<u32>(kLaneWindowBytes);
            }
            p.lo = L;
            p.hi = H;
            p.max_tick = std::max(p.max_tick, c);
            g_lprobe_gen.fetch_add(1, std::memory_order_relaxed);
            // Window numbers have changed and new windows exist, so the probe is searched again
            // and may raise the tick found before.
            u64 t = p.all_tick;
            u32 site = p.all_site;
            const u64 last = std::min<u64>((b - 1 - L) >> 18, 255);
            for (u64 j = (a - L) >> 18; j <= last; ++j) {
                const u64 v = LaneWindowValue(p, static_cast<u32>(j), a, b);
                if (v > t) {
                    t = v;
                    site = p.win_site[j];
                }
            }
            if (t > T) {
                T = t;
                g_lane_war_site = site;
                g_lane_war_exact = 7;
                g_lane_war_tsc = 0;
            }
            return true;
        }
    }
    // An overlapping probe that cannot grow ends the attempt; adding another here would make
    // probes overlap.
    if (overlap) {
        return false;
    }
    if (B - A <= kLaneProbeSpan && g_lprobe_n < kLaneProbes) {
        LaneCreateProbe(A, B, c);
        T = c;
        return true;
    }
    return false;
}

// A stamp of a whole probe by `site` at `tick`: the newest tick, and with
// per-window ticks (plus 1 in mode 2) the whole-probe tick and every window
// whose tick is older, as a read of the probe's whole range stamps them.
void LaneStampWhole(LaneProbeRegion& p, u64 tick, u8 site) {
    p.max_tick = std::max(p.max_tick, tick);
    if (g_lane_win == 0) {
        return;
    }
    // Mode 2 stores the tick already one ahead, which is why the wait code adds 1 only in the
    // other modes.
    const u64 stamp_tick = tick + (g_lane_win == 2 ? 1 : 0);
    if (p.all_tick < stamp_tick) {
        p.all_tick = stamp_tick;
        p.all_site = site;
    }
    // StampWrite leaves a window alone when it already holds a newer tick, apart from its
    // older-tick and sub-range notes.
    p.StampWrite(p.lo, p.hi, stamp_tick, site);
}

void LaneDrawStampAppend(u64 begin, u64 end) {
    if (g_draw_stamps_n < kLaneDrawStamps) {
        g_draw_stamps[g_draw_stamps_n++] = {begin, end};
    } else {
        g_draw_stamps_over = true;
    }
}

} // namespace

// Overwrites the oldest of the 8 entries once the ring is full.
void NoteFrameLabel(u32 value, u64 tick) {
    g_frame_label_ring[g_frame_label_ring_n & 7] = {value, tick};
    ++g_frame_label_ring_n;
}

void NoteGraphicsLabel(bool end_of_pipe, u64 address, u32 value, u64 tick) {
    if (!g_lane_on || t_force_binding_sync) {
        return;
    }
    // Kept for every graphics label, whatever its address: this is the tick waited for when no
    // probe decides.
    g_gfx_label_tick = tick;
    if (end_of_pipe && g_lane_frame_scope && address == kFrameFenceLabel) {
        NoteFrameLabel(value, tick);
    }
    if (g_lane_wait_census && address == g_frame_label_addr) {
        ++g_frame_label_hits;
    }
}

void LaneProbeTouch(u64 begin, u64 end, u64 tick, u32 cls, u8 site) {
    if (end <= begin) {
        return;
    }
    // Recorded before any probe is tested, because a later repeat of the draw may meet probes that
    // this range did not hit or that did not exist yet.
    if (g_draw_stamps_on) {
        LaneDrawStampAppend(begin, end);
    }
    const u64 stamp_tick = tick + (g_lane_win == 2 && site != kLaneTouchReplaySite ? 1 : 0);
    for (u32 i = 0; i < std::min<u64>(g_lprobe_n, kLaneProbes); ++i) {
        LaneProbeRegion& p = g_lprobe[i];
        if (!(p.lo < end && begin < p.hi)) {
            continue;
        }
        // max_tick takes the plain tick, without mode 2's extra 1; only all_tick and the window
        // ticks run ahead.
        p.max_tick = std::max(p.max_tick, tick);
        if (cls >= kLaneTouchFirstClass && cls <= kLaneTouchLastClass) {
            // Counted per probe, so a range over two probes adds 2.
            ++g_lprobe_dist[cls];
        }
        if (site == kLaneTouchSizedSite && g_lane_seg_census) {
            const u64 size = end - begin;
            u32 size_class = 0;
            // Counts the bounds reached: size 0x50000 passes 0x10000 and 0x40000 but not 0x100000,
            // so it is class 2.
            while (size_class < kLaneTouchSizeBounds.size() &&
                   size >= kLaneTouchSizeBounds[size_class]) {
                ++size_class;
            }
            ++g_s15_size_hist[size_class];
        }
        if (g_lane_win != 0) {
            p.StampWrite(begin, end, stamp_tick, site);
        }
    }
}

void LaneProbeTouchFaultCopyOn(u64 begin, u64 end, u64 tick) {
    // Touches are taken only from the command-processor thread, and with g_lane_copy_nostamp not
    // from lane recording.
    if (!Common::FaultMonitor::t_is_cp_thread ||
        (g_lane_copy_nostamp && Vulkan::Scheduler::t_lane_mode)) {
        return;
    }
    LaneProbeTouch(begin, end, tick, kLaneTouchClassRead, kLaneSiteFaultCopy);
}

void LaneProbeStampAll(u64 tick, u32 kind) {
    ++g_lprobe_all_c[kind & 31];
    for (u32 i = 0; i < std::min<u64>(g_lprobe_n, kLaneProbes); ++i) {
        LaneStampWhole(g_lprobe[i], tick, static_cast<u8>(kind));
    }
}

// Opens a recording that LaneDrawStampsEnd must close. The list counts as invalid in between, so a
// repeat cannot use a half-filled one.
void LaneDrawStampsBegin() {
    g_draw_stamps_n = 0;
    g_draw_stamps_over = false;
    g_draw_stamps_valid = false;
    g_draw_stamps_on = true;
}

void LaneDrawStampsEnd() {
    g_draw_stamps_on = false;
    g_draw_stamps_valid = true;
}

void LaneProbeTouchDraw(u64 tick, u32 site) {
    if (g_lane_war_mode != 1 || g_lprobe_n == 0) {
        return;
    }
    const u32 probes = static_cast<u32>(std::min<u64>(g_lprobe_n, kLaneProbes));
    // An exact repeat needs a closed list that did not overflow. Otherwise some ranges would go
    // unstamped, so the code below stamps every probe whole.
    if (site == kLaneDrawRepeat && g_lane_repeat_exact && g_draw_stamps_valid &&
        !g_draw_stamps_over) {
        // The stamps of the last full draw: a repeat reads what it read.
        // (Stamps appended meanwhile are not walked again.)
        const u32 count = std::min(g_draw_stamps_n, kLaneDrawStamps);
        const u64 stamp_tick = tick + (g_lane_win == 2 ? 1 : 0);
        for (u32 k = 0; k < count; ++k) {
            const LaneDrawStamp range = g_draw_stamps[k];
            for (u32 i = 0; i < probes; ++i) {
                LaneProbeRegion& p = g_lprobe[i];
                if (!(p.lo < range.end && range.begin < p.hi)) {
                    continue;
                }
                ++g_lprobe_dist[kLaneTouchClassRead];
                p.max_tick = std::max(p.max_tick, tick);
                // The loop reproduces what LaneProbeTouch did for the first draw, with the new
                // tick and its own site, so later lookups can tell repeats apart.
                if (g_lane_win == 1 || g_lane_win == 2) {
                    p.StampWrite(range.begin, range.end, stamp_tick, kLaneSiteRepeatExact);
                }
            }
            if (g_draw_stamps_on) {
                LaneDrawStampAppend(range.begin, range.end);
            }
        }
        return;
    }
    g_war_dma_all.fetch_add(1, std::memory_order_relaxed);
    ++g_lprobe_all_c[site & 31];
    for (u32 i = 0; i < probes; ++i) {
        LaneStampWhole(g_lprobe[i], tick, static_cast<u8>(site));
    }
}

// Makes up to two waits: one on the newest producer for any access, and for a write a second one
// on earlier reads. The second comes from the frame scope if that applies, else from an
// overlapping probe, else from the last graphics label.
void LaneBindingWait(LaneWaitTarget& target, u64 done, u64 start, u64 end, bool written) {
    // The completed tick only moves up, so a caller with an older value cannot bring finished
    // writes back.
    g_lc_done = std::max(g_lc_done, done);
    const u64 producer = LaneProducerTick(start, end);
    if (start < end) {
        // The producer memo's statistics, every 2^20 lookups.
        if (const auto line = LaneProducerMemoLine()) {
            LOG_INFO(Render_Vulkan, "{}", *line);
        }
    }
    const s32 source = g_lc_src;
    // Only the low 8 bits are passed on: kind 255 stays 255, but 256 becomes 0.
    const s32 reason = static_cast<s32>(g_lc_hit_wk & 0xFF);
    const u64 current = target.CurrentTick();
    u64 read_tick = 0;
    bool overlap = false;
    if (written && g_lane_probe) {
        // The lookup can also create or widen a probe, so it shapes later answers even when
        // g_lane_war is off and its result is not waited on.
        LaneWarLookup(start, end, current, read_tick, overlap);
    }
    if (g_lane_who) {
        LaneWhoNote(producer, current, written, read_tick, overlap);
    }
    if (producer != 0) {
        target.LaneWaitTick(producer, static_cast<u32>(source), 0, reason, 0);
    }
    if (!written || (LaneFrameScopedWar(target, start, end, "bind") & 0xFF) != 0) {
        return;
    }
    if (g_lane_war && overlap) {
        ++g_war_scoped;
        u64 w = 0;
        if (read_tick != 0) {
            // Outside mode 2 the stored tick is the read's own, so the wait is one further,
            // limited to the current tick. With current 50, a read at 47 gives 48 and a read at 50
            // gives 50, which counts as open.
            w = std::min(current, read_tick + (g_lane_win == 2 ? 0 : 1));
        }
        if (w >= current) {
            ++g_war_open;
        }
        if (w != 0) {
            // Logged before any further lookup, since the line is built from the g_lane_war
            // globals set above.
            if (g_lane_seg_census) [[unlikely]] {
                NoteLaneHeld(start, end, read_tick, w >= current);
            }
            // The reason is 0x100 plus the low 6 bits of the site: site 5 gives 0x105.
            target.LaneWaitTick(w, 2, 0, static_cast<s32>((g_lane_war_site & 0x3F) | 0x100),
                                g_lane_war_wid);
        }
        return;
    }
    target.LaneWaitTick(g_gfx_label_tick, 2, 1, -1, 0);
}

u64 SchedulerLaneWait::CurrentTick() {
    return scheduler.CurrentTick();
}

void SchedulerLaneWait::LaneWaitTick(u64 tick, u32 kind, u8 clamp, s32 reason, u64 value) {
    scheduler.LaneWaitTick(tick, kind, clamp, reason, value);
}

// True only when one probe holds the whole range and no overlapping probe shows a read at or after
// `tick`. It needs mode 2, as it compares stored ticks without adding 1.
bool LaneProbeCovers(u64 begin, u64 end, u64 tick) {
    if (begin >= end || g_lane_win != 2 || g_lprobe_n == 0) {
        return false;
    }
    bool covered = false;
    for (u32 i = 0; i < g_lprobe_n; ++i) {
        const LaneProbeRegion& p = g_lprobe[i];
        if (p.hi <= begin || end <= p.lo) {
            continue;
        }
        covered = covered || (p.lo <= begin && end <= p.hi);
        // Tested for the whole probe first, so a read at `tick` anywhere in it, even outside the
        // range, gives false.
        if (p.max_tick >= tick) {
            return false;
        }
        const u64 first = begin < p.lo ? 0 : std::min<u64>((begin - p.lo) >> 18, 255);
        const u64 last = std::min<u64>((std::min(end, p.hi) - p.lo - 1) >> 18, 255);
        for (u64 j = first; j <= last; ++j) {
            if (LaneWindowValue(p, static_cast<u32>(j), begin, end) >= tick) {
                return false;
            }
        }
    }
    return covered;
}

// Finds the newest read tick over [a, b) in T, sets O when any probe overlaps, and describes the
// deciding read in the g_lane_war globals. If no probe covers the range it tries to merge, widen
// or create one at tick c, so that later reads are tracked. False means no probe could be made to
// cover the range.
bool LaneWarLookup(u64 a, u64 b, u64 c, u64& T, bool& O) {
    T = 0;
    O = false;
    g_lane_war_fs = 0;
    g_lane_war_exact = 0;
    g_lane_war_tsc = 0;
    const bool window_mode = g_lane_win != 0;
    u32 first = 0;
    bool covering = false;
    for (u32 i = 0; i < g_lprobe_n; ++i) {
        const LaneProbeRegion& p = g_lprobe[i];
        if (!(p.lo < b && a < p.hi)) {
            continue;
        }
        if (!O) {
            first = i;
        }
        O = true;
        covering = covering || (p.lo <= a && b <= p.hi);
        LaneWarCandidate cand;
        if (!window_mode) {
            cand.tick = p.max_tick;
            cand.site = 10;
            cand.exact = 4;
        } else {
            // The whole-probe tick is the floor; a window replaces it only with a strictly newer
            // value.
            cand.tick = p.all_tick;
            cand.site = p.all_site;
            cand.exact = p.all_site == kLaneSiteCreated || p.all_site == kLaneSiteWidened ? 5 : 4;
            const u64 j_first = std::min<u64>(a < p.lo ? 0 : (a - p.lo) >> 18, 255);
            // The - 1 keeps an end on a boundary out of the next window. For a probe at 0x100000
            // and a write of [0x190000, 0x1C0000), both indices are 2.
            const u64 j_last = std::min<u64>((std::min(p.hi, b) - p.lo - 1) >> 18, 255);
            for (u64 j = j_first; j <= j_last; ++j) {
                const u32 w = static_cast<u32>(j);
                const u64 v = LaneWindowValue(p, w, a, b);
                if (v <= cand.tick) {
                    continue;
                }
                cand.tick = v;
                cand.site = p.win_site[w];
                cand.stamp_id = p.win_stamp_id[w];
                cand.stamp_args = p.win_stamp_args[w];
                cand.fs = p.win_stamp_fs[w];
                cand.flip = p.win_flip[w];
                g_lane_war_win = LaneWindowBase(p, w);
                if (g_lane_wait_census) {
                    LaneWindowExact(p, w, v, a, b, cand);
                }
            }
        }
        // Strict, so among probes with equal ticks the first one describes the wait.
        if (cand.tick > T) {
            T = cand.tick;
            g_lane_war_site = cand.site;
            g_lane_war_wid = LaneComposeIdentity(cand, a);
            g_lane_war_args = cand.stamp_args;
            g_lane_war_fs = cand.fs;
            g_lane_war_exact = cand.exact;
            g_lane_war_tsc = cand.tsc;
        }
    }
    if (g_lane_probe_merge && window_mode && !covering) {
        return LaneMergeProbe(a, b, c, T, O, first);
    }
    if (O && covering) {
        return true;
    }
    if (O) {
        LaneProbeRegion& p = g_lprobe[first];
        const u64 lo = std::min(p.lo, a);
        const u64 hi = std::max(p.hi, b);
        // The first overlapping probe is widened only while it stays within the span its 256
        // windows can describe.
        if (hi - lo > kLaneProbeSpan) {
            return false;
        }
        p.lo = lo;
        p.hi = hi;
        p.max_tick = std::max(p.max_tick, c);
        if (window_mode) {
            // Moving lo changes what each window number stands for, so the windows are cleared and
            // the whole probe counts as read at c.
            p.all_tick = std::max(p.all_tick, c);
            p.all_site = kLaneSiteWidened;
            LaneClearWindows(p);
        }
        g_lane_war_site = kLaneSiteWidened;
        g_lane_war_exact = 5;
        g_lprobe_gen.fetch_add(1, std::memory_order_relaxed);
        T = std::max(T, c);
        return true;
    }
    const u64 min_size = g_lane_small_probes ? kLaneWarSmallMinProbe : kLaneWarMinProbe;
    const u32 max_probes = g_lane_small_probes ? kLaneProbes : kLaneWarMaxProbes;
    // Small ranges get no probe, and neither does any range once the limit is reached; the caller
    // then has to use another wait.
    if (b - a < min_size || g_lprobe_n >= max_probes) {
        return false;
    }
    LaneCreateProbe(a, b, c);
    T = c;
    return true;
}

// Returns 1 only after it has issued a wait, and the caller must then skip its own. On 0 nothing
// was waited for.
u32 LaneFrameScopedWar(LaneWaitTarget& target, u64 start, u64 end, const char* label) {
    if (!g_lane_frame_scope) {
        return 0;
    }
    const u64 arena_lo = g_arena_lo.load(std::memory_order_relaxed);
    const u64 arena_hi = g_arena_hi.load(std::memory_order_relaxed);
    // The write must lie wholly inside the arena; one that sticks out on either side is counted as
    // outside.
    if (end > arena_hi || start < arena_lo || arena_lo >= arena_hi) {
        g_lane_frame_c[FrameOutside].fetch_add(1, std::memory_order_relaxed);
        if (g_lane_wait_census) {
            LaneOutsideArenaNote(start, end, arena_lo, arena_hi, label);
        }
        return 0;
    }
    const u64 L = g_lane_frame_label;
    const u64 n = g_frame_label_ring_n;
    const FrameLabelEntry* chosen = nullptr;
    if (L != 0 && n != 0) {
        // Looks for the label value just before the current frame label.
        const u32 target_value = static_cast<u32>(L - 1);
        const u64 available = std::min<u64>(n, 8);
        bool older = false;
        for (u64 k = 0; k < available && !older; ++k) {
            const FrameLabelEntry& entry = g_frame_label_ring[(n - 1 - k) & 7];
            if (entry.value == target_value) {
                chosen = &entry;
                break;
            }
            // The signed difference still orders values across a 32-bit wrap: 0xFFFFFFFF against a
            // target of 1 gives -2, so it is older. Meeting an older value first means the target
            // was not recorded, and the search gives up.
            older = static_cast<s32>(entry.value - target_value) < 0;
        }
        if (chosen == nullptr && !older) {
            // Every kept entry is newer than the target, so the oldest of them is used. With
            // target 5 and values 7 to 14 in the ring, that is 7.
            chosen = &g_frame_label_ring[(n - available) & 7];
        }
    }
    if (chosen == nullptr) {
        // L == 0 means that no frame label has been set; otherwise the wanted label was not found
        // in the ring.
        g_lane_frame_c[L == 0 ? FrameBeforeHook : FrameFellBack].fetch_add(
            1, std::memory_order_relaxed);
        return 0;
    }
    // fetch_add returns the value before the addition, so 1 is added to include this write.
    const u64 scoped = g_lane_frame_c[FrameScoped].fetch_add(1, std::memory_order_relaxed) + 1;
    if (scoped % kLaneFrameLogEvery == 0) {
        LOG_INFO(Render_Vulkan,
                 "q60 LaneFrameScope: {} arena writes scoped to the frame-fence frame end, fell "
                 "back: {} (frame end not recorded yet), {} outside the arena, {} before the "
                 "first hook",
                 scoped, g_lane_frame_c[FrameFellBack].load(), g_lane_frame_c[FrameOutside].load(),
                 g_lane_frame_c[FrameBeforeHook].load());
    }
    g_lane_war_exact = 13;
    g_lane_war_tsc = 0;
    target.LaneWaitTick(chosen->tick, 2, 0, kLaneFrameReason, 0);
    return 1;
}

// Tries the frame scope, then the probes, then the last graphics label, and stops at the first
// that applies. A probe answer of tick 0 counts as settled and issues no wait.
void LaneWarWait(LaneWaitTarget& target, u64 start, u64 end) {
    if ((LaneFrameScopedWar(target, start, end, "dma") & 0xFF) != 0) {
        return;
    }
    const u64 current = target.CurrentTick();
    if (end > start && g_lane_war) {
        u64 tick = 0;
        bool overlap = false;
        if (LaneWarLookup(start, end, current, tick, overlap)) {
            ++g_war_scoped;
            if (tick != 0) {
                // Same rule as in LaneBindingWait: mode 2 ticks are already one ahead.
                if (g_lane_win != 2) {
                    ++tick;
                }
                tick = std::min(tick, current);
                if (tick >= current) {
                    ++g_war_open;
                }
                target.LaneWaitTick(tick, 2, 0, static_cast<s32>((g_lane_war_site & 0x3F) | 0x100),
                                    g_lane_war_wid);
            }
            return;
        }
    }
    g_war_label.fetch_add(g_lane_war ? 1 : 0, std::memory_order_relaxed);
    target.LaneWaitTick(g_gfx_label_tick, 2, 1, -1, 0);
}

void LaneWarWait(Vulkan::Scheduler& scheduler, u64 start, u64 end) {
    SchedulerLaneWait target{scheduler};
    LaneWarWait(target, start, end);
}

void LaneOutsideArenaNote(u64 start, u64 end, u64 arena_lo, u64 arena_hi, const char* label) {
    // The order of the tests matters: without a valid arena the other comparisons mean nothing.
    // For an arena of [0x1000, 0x2000), a write ending at 0x1000 is below and one starting at
    // 0x2000 is above.
    const LaneOutsideClass cls = arena_lo >= arena_hi ? OutsideNoArena
                                 : arena_lo >= end    ? OutsideBelow
                                 : start < arena_hi   ? OutsideOverlapping
                                                      : OutsideAbove;
    // Every call is counted, while the list and the log take each start, end and producer once, up
    // to 64.
    ++g_outside_arena_c[cls];
    if (g_outside_arena_list.size() >= kLaneOutsideMax) {
        return;
    }
    const u64 producer = g_q60_census_id;
    for (const OutsideArenaTriple& t : g_outside_arena_list) {
        if (t.start == start && t.end == end && t.producer == producer) {
            return;
        }
    }
    g_outside_arena_list.push_back({start, end, producer});
    LOG_INFO(Render_Vulkan,
             "q60b OutsideArena: lane write {:#x}-{:#x} size {:#x} ({} MiB) pipeline {:08x} via "
             "{} | arena {:#x}-{:#x} | so far below {} overlapping {} above {} no-arena {}",
             start, end, end - start, (end - start) >> 20, producer, label, arena_lo, arena_hi,
             g_outside_arena_c[OutsideBelow], g_outside_arena_c[OutsideOverlapping],
             g_outside_arena_c[OutsideAbove], g_outside_arena_c[OutsideNoArena]);
}

// Takes one snapshot for a whole stamp, so all windows of it share the same identity and time. The
// time stamp is read only for the wait census and is 0 otherwise.
LaneStampContext LaneStampContext::Current() {
    return {
        .win_extent = g_lane_win_extent,
        .wait_census = g_lane_wait_census,
        .stamp_id = g_lane_stamp_id,
        .stamp_args = g_lane_stamp_args,
        .stamp_fs = g_lane_seg_census ? static_cast<u32>(g_lane_stamp_fs) : 0u,
        .flip_seq = g_back_flip_seq,
        .tsc = g_lane_wait_census ? Common::FencedRDTSC() : 0,
    };
}

void LaneProbeRegion::StampWrite(u64 start, u64 end, u64 tick, u8 site) {
    StampWrite(start, end, tick, site, LaneStampContext::Current());
}

// Stamps every window the clipped range touches. Ticks may arrive out of order: a newer one takes
// over the window, an equal one extends it, and an older one only updates the notes about earlier
// reads.
void LaneProbeRegion::StampWrite(u64 start, u64 end, u64 tick, u8 site,
                                 const LaneStampContext& ctx) {
    const u64 a = std::max(start, lo);
    const u64 b = std::min(end, hi);
    if (a >= b) {
        return;
    }
    // Window 255 of a probe over 64 MiB takes the rest; it keeps no extents.
    const bool folded = hi - lo > kLaneProbeSpan;
    const u64 first = std::min<u64>((a - lo) / kLaneWindowBytes, kWindows - 1);
    const u64 last = std::min<u64>((b - 1 - lo) / kLaneWindowBytes, kWindows - 1);
    for (u64 j = first; j <= last; ++j) {
        const bool tail = folded && j == kWindows - 1;
        const u64 base = lo + j * kLaneWindowBytes;
        // Relative to the window start; a window other than the folded tail
        // spans 256 KiB, so both fit in 32 bits.
        const SubRange written{static_cast<u32>(std::max(a, base) - base),
                               static_cast<u32>(std::min(b, base + kLaneWindowBytes) - base)};
        // The steps below all compare with this old tick, so win_tick itself must be changed last.
        const u64 e = win_tick[j];
        if (ctx.win_extent && !tail) {
            if (e < tick) {
                // The old newest tick becomes the older tick. Nothing is lost, since the older
                // tick is never above it.
                win_older_tick[j] = e;
                ext_lo[j] = written.lo;
                ext_hi[j] = written.hi;
            } else if (e == tick) {
                // One span covers all reads of this tick, gaps included: [0, 0x1000) and [0x3000,
                // 0x4000) give [0, 0x4000), which can only make a write wait more.
                ext_lo[j] = std::min(ext_lo[j], written.lo);
                ext_hi[j] = std::max(ext_hi[j], written.hi);
            } else {
                win_older_tick[j] = std::max(win_older_tick[j], tick);
            }
        }
        if (ctx.wait_census) {
            if (e < tick) {
                // A newer tick moves the current sub-ranges to the previous set and starts an
                // empty list. Only two ticks are kept, so what was in the previous set is dropped.
                prev_ranges[j] = cur_ranges[j];
                prev_count[j] = cur_count[j];
                prev_tsc[j] = cur_tsc[j];
                prev_tick[j] = e;
                cur_count[j] = 0;
            }
            std::array<SubRange, kRanges>* list = nullptr;
            u8* count = nullptr;
            if (tick >= e) {
                list = &cur_ranges[j];
                count = &cur_count[j];
                cur_tsc[j] = ctx.tsc;
            } else if (tick == prev_tick[j]) {
                list = &prev_ranges[j];
                count = &prev_count[j];
            }
            if (count != nullptr) {
                if (tail) {
                    *count = kRangesOverflowed;
                } else {
                    MergeRange(*list, *count, written);
                }
            }
        }
        // On an equal tick the window keeps the site and identity of its first stamp.
        if (e < tick) {
            win_tick[j] = tick;
            win_site[j] = site;
            win_stamp_id[j] = ctx.stamp_id;
            win_stamp_args[j] = ctx.stamp_args;
            win_stamp_fs[j] = ctx.stamp_fs;
            win_flip[j] = ctx.flip_seq;
        }
    }
}

void LaneProbeRegion::MergeRange(std::array<SubRange, kRanges>& list, u8& count, SubRange range) {
    // Overflow is final for the list: it stays marked until a newer tick starts a fresh one.
    if (count > kRanges) {
        count = kRangesOverflowed;
        return;
    }
    for (u8 i = 0; i < count; ++i) {
        SubRange& entry = list[i];
        // Touching ranges join too: [0, 0x100) and [0x100, 0x200) become [0, 0x200). Only the
        // first match grows, so entries that come to overlap stay separate.
        if (range.lo <= entry.hi && entry.lo <= range.hi) {
            entry.lo = std::min(entry.lo, range.lo);
            entry.hi = std::max(entry.hi, range.hi);
            return;
        }
    }
    if (count == kRanges) {
        count = kRangesOverflowed;
        return;
    }
    list[count++] = range;
}

void ResetLaneWar() {
    // The count alone retires the probes; LaneCreateProbe zeroes a slot before using it again.
    g_lprobe_n = 0;
    g_lane_war_site = 0;
    g_lane_war_wid = 0;
    g_lane_war_args = 0;
    g_lane_war_win = 0;
    g_lane_war_fs = 0;
    g_lane_war_exact = 0;
    g_lane_war_tsc = 0;
    g_lane_ext_saved = 0;
    g_war_scoped = 0;
    g_war_open = 0;
    g_war_label = 0;
    g_war_dma_all = 0;
    g_lprobe_gen = 0;
    g_lprobe_dist = {};
    g_frame_label_ring = {};
    g_frame_label_ring_n = 0;
    g_lane_frame_label = 0;
    for (auto& counter : g_lane_frame_c) {
        counter = 0;
    }
    g_outside_arena_c = {};
    g_outside_arena_list.clear();
    g_lprobe_all_c = {};
    g_draw_stamps = {};
    g_draw_stamps_n = 0;
    g_draw_stamps_on = false;
    g_draw_stamps_over = false;
    g_draw_stamps_valid = false;
}

} // namespace VideoCore
