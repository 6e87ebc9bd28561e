// Write-after-read waits of the scheduler's async-compute lane: a lane
// write of a guest range must not overtake a main-stream read of the same
// bytes that is still pending. The lane probes are guest ranges whose
// main-stream reads are stamped per 256 KiB window (by the command
// processor); LaneWarLookup reads, creates, widens and merges them, and
// LaneWarWait turns its answer into a lane wait (Scheduler::LaneWaitTick).
// Arena writes may instead wait for the previous frame's end
// (LaneFrameScopedWar, ORVANE_LANE_FRAME_SCOPE).
//
// Everything here runs on the command-processor thread and takes no lock;
// only the counters declared atomic are touched from elsewhere.
#pragma once

#include <array>
#include <atomic>
#include <string>
#include <vector>

#include "common/types.h"
#include "core/startup_switches.h"

namespace Vulkan {
class Scheduler;
}

namespace VideoCore {

// What a write stamp records beside its tick: the extent and census
// switches (ORVANE_LANE_WIN_EXTENT, ORVANE_LANE_WAIT_CENSUS), the stamp
// identity and arguments, the reading fragment shader (with
// ORVANE_LANE_SEG_CENSUS), the back's flip sequence and the time-stamp
// counter. The process's values come from LaneStampContext::Current; tests
// pass their own.
struct LaneStampContext {
    bool win_extent = false;
    bool wait_census = false;
    u64 stamp_id = 0;
    u64 stamp_args = 0;
    u32 stamp_fs = 0;
    u16 flip_seq = 0;
    u64 tsc = 0;

    static LaneStampContext Current();
};

// One lane probe. Window j covers [lo + j * 0x40000, lo + (j + 1) * 0x40000);
// window 255 also takes everything beyond it when hi - lo exceeds 64 MiB.
struct LaneProbeRegion {
    static constexpr u32 kWindows = 256;
    static constexpr u32 kRanges = 16;
    static constexpr u8 kRangesOverflowed = kRanges + 1;
    struct SubRange {
        u32 lo;
        u32 hi;
    };

    // Stamps the read of [start, end) at `tick` by call site `site` on the
    // windows it touches (the newest tick and its owner, the extents and the
    // census lists); the part outside [lo, hi) is ignored.
    void StampWrite(u64 start, u64 end, u64 tick, u8 site);
    void StampWrite(u64 start, u64 end, u64 tick, u8 site, const LaneStampContext& ctx);

    // Merges `range` into a census list: the first entry it overlaps or
    // touches grows to cover it, else it is appended; a 17th entry marks the
    // list overflowed (count 17), and an overflowed list stays so.
    static void MergeRange(std::array<SubRange, kRanges>& list, u8& count, SubRange range);

    u64 lo;
    u64 hi;
    u64 max_tick;
    u64 all_tick;
    u8 all_site; // 21 created by a lookup, 22 widened by a lookup
    std::array<u64, kWindows> win_tick;
    std::array<u8, kWindows> win_site;
    std::array<u64, kWindows> win_stamp_id;
    std::array<u64, kWindows> win_stamp_args;
    // The fragment program hash (low 32 bits) of the read at win_tick.
    std::array<u32, kWindows> win_stamp_fs;
    std::array<u16, kWindows> win_flip;
    std::array<u64, kWindows> win_older_tick;
    std::array<u32, kWindows> ext_lo;
    std::array<u32, kWindows> ext_hi;
    // The census: read sub-ranges at win_tick and at the previous tick
    // (count 17: overflowed), their time stamps and the previous tick.
    std::array<std::array<SubRange, kRanges>, kWindows> cur_ranges;
    std::array<std::array<SubRange, kRanges>, kWindows> prev_ranges;
    std::array<u8, kWindows> cur_count;
    std::array<u8, kWindows> prev_count;
    std::array<u64, kWindows> cur_tsc;
    std::array<u64, kWindows> prev_tsc;
    std::array<u64, kWindows> prev_tick;
};

inline constexpr u32 kLaneProbes = 64;
inline constexpr u64 kLaneWindowBytes = 0x40000;
inline constexpr u64 kLaneProbeSpan = 0x4000000;
inline constexpr u8 kLaneSiteCreated = 21;
inline constexpr u8 kLaneSiteWidened = 22;
// Probe touches: the access class of buffer-cache reads, and the call site
// of a buffer read as an image's source.
inline constexpr u32 kLaneTouchClassRead = 10;
inline constexpr u8 kLaneSiteFaultCopy = 11;
inline constexpr u8 kLaneSiteCopySource = 14;
inline constexpr u8 kLaneSiteBinding = 15;
inline constexpr u8 kLaneSiteImageSource = 16;
// Whole-draw touches (LaneProbeTouchDraw): a repeated draw, a draw whose
// shaders read guest memory directly, and the site exact repeats stamp
// their ranges with.
inline constexpr u32 kLaneDrawRepeat = 19;
inline constexpr u32 kLaneDrawRepeatHeap = 25;
inline constexpr u32 kLaneDrawDirectRead = 20;
inline constexpr u8 kLaneSiteRepeatExact = 24;

// The probes (one block, never freed); g_lprobe_n (vk_lane_census.h) counts
// those in use and only grows.
extern LaneProbeRegion g_lprobe[kLaneProbes];

// The read that decided the last lookup (the wait census and LaneWho read
// these); g_lane_war_exact and g_lane_war_tsc live in vk_lane_census.h.
// Exactness: 1 a stamped sub-range overlaps, 2 none does, 3 neither the
// newest nor the previous tick, 4 no census data or the whole probe, 5 a
// creation or widening, 6 sub-range list empty or overflowed, 7 after a
// merge, 13 a frame-scoped wait.
extern u32 g_lane_war_site;
extern u64 g_lane_war_wid;
extern u64 g_lane_war_args;
extern u64 g_lane_war_win;
// The fragment program hash of the deciding read (0 unknown).
extern u32 g_lane_war_fs;

// What the probes' stamps take (set by the command processor).
extern u64 g_lane_stamp_id;
extern u64 g_lane_stamp_args;
extern u16 g_back_flip_seq;
// The main-stream tick of the newest graphics label.
extern u64 g_gfx_label_tick;
// The producer identity named in outside-arena notes.
extern u64 g_q60_census_id;

extern u64 g_war_scoped;
extern u64 g_war_open;
extern std::atomic<u64> g_war_label;
extern std::atomic<u64> g_war_dma_all;
extern std::atomic<u64> g_lprobe_gen;
// LaneWho's distance slots 0..10; slot 11 counts probes created here.
extern std::array<u64, 12> g_lprobe_dist;

// The frame-fence label ring: {value written, main tick then}, the newest
// at (n - 1) & 7; the label the arena switch hook read, plus one (0 until
// the first switch).
struct FrameLabelEntry {
    u32 value = 0;
    u64 tick = 0;
};
extern std::array<FrameLabelEntry, 8> g_frame_label_ring;
extern u64 g_frame_label_ring_n;
extern u64 g_lane_frame_label;
// Records a frame-fence label write (command-processor thread).
void NoteFrameLabel(u32 value, u64 tick);
// The guest address of the frame-fence label.
inline constexpr u64 kFrameFenceLabel = 0x248000000ull;
// A main-stream end-of-pipe or end-of-shader label (a graphics fence) was
// executed while the main stream recorded `tick`: with the lane on (and the
// thread not forcing binding syncs) it becomes the newest graphics label,
// and an end-of-pipe write of `value` to the frame-fence label also enters
// the frame label ring (ORVANE_LANE_FRAME_SCOPE); with the wait census on,
// a label written to ORVANE_LANE_WAIT_FRAME_LABEL's address counts in
// g_frame_label_hits. Command-processor thread.
void NoteGraphicsLabel(bool end_of_pipe, u64 address, u32 value, u64 tick);

// Frame-scoped arena waits: scoped, fell back (frame end not recorded yet),
// outside the arena, before the first hook.
extern std::array<std::atomic<u64>, 4> g_lane_frame_c;

// Outside-arena notes: counters below, overlapping, above, no arena, and
// the distinct {start, end, producer} triples logged (at most 64).
struct OutsideArenaTriple {
    u64 start = 0;
    u64 end = 0;
    u64 producer = 0;
};
extern std::array<u64, 4> g_outside_arena_c;
extern std::vector<OutsideArenaTriple> g_outside_arena_list;

// Where a lane wait goes: the draw scheduler, or a recorder in tests.
class LaneWaitTarget {
public:
    virtual ~LaneWaitTarget() = default;
    virtual u64 CurrentTick() = 0;
    virtual void LaneWaitTick(u64 tick, u32 kind, u8 clamp, s32 reason, u64 value) = 0;
};

// The draw scheduler as a wait target.
class SchedulerLaneWait final : public LaneWaitTarget {
public:
    explicit SchedulerLaneWait(Vulkan::Scheduler& scheduler_) : scheduler{scheduler_} {}
    u64 CurrentTick() override;
    void LaneWaitTick(u64 tick, u32 kind, u8 clamp, s32 reason, u64 value) override;

private:
    Vulkan::Scheduler& scheduler;
};

// The wait a lane write of [start, end) needs.
void LaneWarWait(LaneWaitTarget& target, u64 start, u64 end);
void LaneWarWait(Vulkan::Scheduler& scheduler, u64 start, u64 end);

// The previous frame's end for an arena write; low byte 1 when a wait was
// asked for. `label` names the caller ("dma", "bind").
u32 LaneFrameScopedWar(LaneWaitTarget& target, u64 start, u64 end, const char* label);

// A main-stream read of [begin, end) recorded at `tick` (command-processor
// thread, outside lane recording, with lane probes on): every probe it
// overlaps takes the tick as its newest, the access class `cls` is counted
// (classes 9 and 10; g_lprobe_dist slots 0 to 8 and 11 are LaneWho's), site
// 15 adds to the size histogram with the segment census on, and with
// per-window ticks (ORVANE_LANE_WIN) the read is stamped on the probe's
// windows with call site `site` (the tick plus 1 in mode 2, except for the
// replays' site 9, whose ticks already have it).
void LaneProbeTouch(u64 begin, u64 end, u64 tick, u32 cls, u8 site);

// A fault download's copy of [begin, end) from a cached buffer recorded at
// `tick`: stamped on the probes (site 11) with lane probes on, on the
// command-processor thread, unless ORVANE_LANE_COPY_NOSTAMP is on and the
// thread records on the lane. Costs one switch check with the probes off.
void LaneProbeTouchFaultCopyOn(u64 begin, u64 end, u64 tick);
inline void LaneProbeTouchFaultCopy(u64 begin, u64 end, u64 tick) {
    if (g_lane_probe) {
        LaneProbeTouchFaultCopyOn(begin, end, tick);
    }
}

// A stamp of every probe at once at `tick` by `kind` (a replayed stretch
// whose ranges are not known, the lean back's follow): counted in
// g_lprobe_all_c[kind & 31]; every probe takes the tick as its newest, and
// with per-window ticks the whole probe is stamped (tick plus 1 in mode 2)
// with `kind` as its site.
void LaneProbeStampAll(u64 tick, u32 kind);

// The ranges a full draw's bindings touched, kept while a graphics draw
// binds with ORVANE_LANE_REPEAT_EXACT (64 at most; more marks them
// overflowed), so that a repeat of the draw stamps just those.
struct LaneDrawStamp {
    u64 begin = 0;
    u64 end = 0;
};
inline constexpr u32 kLaneDrawStamps = 64;
extern std::array<LaneDrawStamp, kLaneDrawStamps> g_draw_stamps;
extern u32 g_draw_stamps_n;
extern bool g_draw_stamps_on;
extern bool g_draw_stamps_over;
extern bool g_draw_stamps_valid;
// Begins a draw's stamps (empty, not valid, on); ends them (off, valid).
void LaneDrawStampsBegin();
void LaneDrawStampsEnd();

// Keeps a graphics draw's stamps while it binds (when `on`): they become
// valid when the binding completed (Complete), and are dropped otherwise.
class LaneDrawStampScope {
public:
    explicit LaneDrawStampScope(bool on_) : on{on_} {
        if (on) {
            LaneDrawStampsBegin();
        }
    }
    ~LaneDrawStampScope() {
        if (on) {
            g_draw_stamps_on = false;
        }
    }
    LaneDrawStampScope(const LaneDrawStampScope&) = delete;
    LaneDrawStampScope& operator=(const LaneDrawStampScope&) = delete;
    void Complete() {
        if (on) {
            LaneDrawStampsEnd();
            on = false;
        }
    }

private:
    bool on;
};

// A draw touching the probes as a whole, at `tick` (ORVANE_LANE_WAR mode 1,
// at least one probe): a repeat (site 19) with exact repeats and valid
// stamps of the last full draw stamps just those ranges (g_lprobe_dist slot
// 10, newest tick, the window stamp with site 24); anything else counts as
// touching everything (g_war_dma_all, g_lprobe_all_c[site & 31], every
// probe stamped whole with `site`).
void LaneProbeTouchDraw(u64 tick, u32 site);

// A binding of [start, end) recorded on the lane (written: the lane writes
// it), with `done` the newest main tick known complete: waits for the newest
// unfinished GPU write of the range (the lane census, LaneProducerTick) and,
// for a written range, for the main-stream reads of it (the frame-scoped
// arena wait, else the probes' newest read past a probe lookup, else the
// newest graphics label); LaneWhoNote notes it with ORVANE_LANE_WHO.
void LaneBindingWait(LaneWaitTarget& target, u64 done, u64 start, u64 end, bool written);

// The probe answer for a lane write of [start, end) at current tick
// `current`: true when `tick` is the wait to use; `overlap` when a probe
// met the range. Creates, widens and merges probes.
bool LaneWarLookup(u64 start, u64 end, u64 current, u64& tick, bool& overlap);

// Whether a lane upload of [begin, end) at main tick `tick` needs no wait
// for main-stream reads: with per-window ticks that already count the read
// (ORVANE_LANE_WIN=2), one probe covers the range whole and no probe or
// window over it was read at or after the tick (the extent rule with
// ORVANE_LANE_WIN_EXTENT).
bool LaneProbeCovers(u64 begin, u64 end, u64 tick);

// The bind-time lane upload hint (ORVANE_LANE_BIND_UPLOADS): a main-stream
// read binding on the command-processor thread notes its range, its tick
// and whether a probe covers it; the synchronisation of that very range
// consumes it. Cleared when the binding returns.
extern bool g_q31_pre;
extern u64 g_q31_pre_tick;
extern u64 g_q31_pre_lo;
extern u64 g_q31_pre_hi;

// Counts (and logs once per distinct triple, 64 at most) a lane write
// outside the particle arena.
void LaneOutsideArenaNote(u64 start, u64 end, u64 arena_lo, u64 arena_hi, const char* label);

// Back to the state at load: no probes, empty ring and lists, zero counters
// (tests).
void ResetLaneWar();

} // namespace VideoCore
