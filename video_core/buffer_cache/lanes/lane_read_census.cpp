/*
 * Counts what each binding meets in the census tables and builds the log lines for stamps and held
 * lane writes. LaneReadCensusNote is the entry for the counters: it drops empty ranges, then runs
 * NoteLaneCensus and NoteEarlyInvalidation, each behind its own switch. Both take
 * t_force_binding_sync to mean an early binding and follow a different path for it. The line
 * builders share one StampLog, which remembers the ranges already reported and caps the output
 * until ResetLaneStampLines empties it.
 */
#include <algorithm>

#include <fmt/format.h>

#include "common/logging/log.h"
#include "core/startup_switches.h"
#include "video_core/amdgpu/diagnostics/split_back_stats.h"
#include "video_core/buffer_cache/readback/batch_write_notes.h"
#include "video_core/buffer_cache/lanes/lane_producer.h"
#include "video_core/buffer_cache/lanes/lane_war.h"
#include "video_core/renderer_vulkan/scheduler/vk_lane_census.h"
#include "video_core/buffer_cache/lanes/lane_read_census.h"

namespace VideoCore {

namespace {

namespace Early = AmdGpu::SplitBackStats;

// Relaxed order is enough, as the count publishes no other data.
void Count(u32 counter) {
    g_lc[counter].fetch_add(1, std::memory_order_relaxed);
}

// The newest unfinished main-table producer of the range, when it is newer
// than every early note over it.
const LaneCensusEntry* NewerMainProducer(const LaneCensusEntry* main,
                                         const LaneCensusEntry* early) {
    // Sequence numbers decide which note is newer: main 12 against early 15 gives null, against
    // early 9 gives main. With no early note any main entry stands.
    if (main == nullptr || (early != nullptr && early->sequence > main->sequence)) {
        return nullptr;
    }
    return main;
}

void NoteLaneCensus(const LaneReadAccess& a) {
    const LaneCensusEntry* main = LaneCensusFind(g_lc_main, a.begin, a.end);
    const bool forced = t_force_binding_sync;
    if (forced) {
        const bool read = !a.written;
        Count(read ? kLcEarlyRead : kLcEarlyWrite);
        // Only reads look at the early table; for a write early stays null, so any unfinished main
        // entry counts as its producer.
        const LaneCensusEntry* early = read ? LaneCensusFind(g_lc_early, a.begin, a.end) : nullptr;
        if (const LaneCensusEntry* producer = NewerMainProducer(main, early)) {
            // With current_tick 50, a producer at 50 is open and one at 49 is in flight.
            const bool open = producer->tick >= a.current_tick;
            if (read) {
                const bool upload = (producer->kind & 1) != 0;
                Count(upload ? (open ? kLcReadMainUploadOpen : kLcReadMainUploadInFlight)
                             : (open ? kLcReadMainWriteOpen : kLcReadMainWriteInFlight));
            } else {
                Count(open ? kLcWriteOverOpen : kLcWriteOverInFlight);
            }
            // The flags are ORed in, so they gather over all forced bindings until something else
            // clears them.
            t_lc_rec_flags |= open ? kLcRecOpen : kLcRecInFlight;
        } else if (early != nullptr) {
            Count(kLcReadEarlyRecord);
        }
        return;
    }
    // An in-order write counts nothing; the rest concerns reads that meet an early note.
    if (a.written) {
        return;
    }
    Count(kLcInOrderRead);
    if (LaneCensusFind(g_lc_early, a.begin, a.end) == nullptr) {
        return;
    }
    if (a.lean) {
        Count(kLcLeanRead);
    } else {
        Count(a.coherent && !a.texel ? kLcCoherentSkip : kLcFullRead);
    }
}

bool Overlaps(const Early::EarlyWrite& w, u64 begin, u64 end) {
    return w.address < end && begin < w.address + w.size;
}

void NoteEarlyInvalidation(const LaneReadAccess& a) {
    if (t_force_binding_sync) {
        if (!a.written) {
            return;
        }
        // The back thread is the ring's only writer; the head moves on when
        // the ring is full.
        const u64 tail = Early::g_early_w_tail.load(std::memory_order_relaxed);
        // The slot is filled before the release store of the tail, so a reader that acquires the
        // new tail also sees this entry.
        Early::g_early_writes[tail % Early::kEarlyWrites] = {Early::t_early_pos, a.begin,
                                                             a.end - a.begin};
        // On a full ring the head moves to tail + 1 - kEarlyWrites, dropping the oldest entry and
        // leaving exactly kEarlyWrites once the tail advances.
        if (tail - Early::g_early_w_head.load(std::memory_order_relaxed) >= Early::kEarlyWrites) {
            Early::g_early_w_head.store(tail + 1 - Early::kEarlyWrites, std::memory_order_release);
        }
        Early::g_early_w_tail.store(tail + 1, std::memory_order_release);
        Early::g_early_inv_writes.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (a.written) {
        return;
    }
    Early::g_early_inv_checks.fetch_add(1, std::memory_order_relaxed);
    const u64 tail = Early::g_early_w_tail.load(std::memory_order_acquire);
    u64 head = Early::g_early_w_head.load(std::memory_order_acquire);
    // Head and tail are loaded separately, so the distance is limited again to the slots the ring
    // has.
    if (tail - head > Early::kEarlyWrites) {
        head = tail - Early::kEarlyWrites;
    }
    for (u64 i = head; i < tail; ++i) {
        const Early::EarlyWrite& w = Early::g_early_writes[i % Early::kEarlyWrites];
        // Only a write positioned after this read's in-order position counts, and one match is
        // enough: a read adds at most 1.
        if (w.pos > Early::t_inorder_pos && Overlaps(w, a.begin, a.end)) {
            Early::g_early_inv_reads.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
}

constexpr u32 kStampRanges = 96;
constexpr u32 kHeldLines = 96;
constexpr u32 kReadBindWindows = 48;
constexpr u32 kReadBindSmall = 64;
// 64 MiB. A range of exactly this size already counts as a window.
constexpr u64 kWindowBytes = 64ull << 20;

// The stamped list leaves fs and vs at 0, so it is keyed by range alone; the other two lists also
// tell shader pairs apart.
struct StampKey {
    u64 fs;
    u64 vs;
    u64 begin;
    u64 size;
    bool operator==(const StampKey&) const = default;
};

struct StampLog {
    std::vector<StampKey> stamped;
    std::vector<StampKey> windows;
    std::vector<StampKey> small;
    u32 held = 0;
};

// One log for the whole process, used without a lock, so its users must stay on one thread.
StampLog& Stamps() {
    static StampLog log;
    return log;
}

// Compares only the low 32 bits of the hashes; a list entry of 0 is an empty place and matches
// nothing.
bool Filtered(u64 fs) {
    return std::ranges::any_of(g_q35_fs, [fs](u64 hash) {
        return hash != 0 && static_cast<u32>(hash) == static_cast<u32>(fs);
    });
}

bool Seen(const std::vector<StampKey>& keys, const StampKey& key) {
    return std::ranges::find(keys, key) != keys.end();
}

} // namespace

std::vector<std::string> LaneStampLines(u64 begin, u64 end, bool texel) {
    std::vector<std::string> lines;
    std::string probes;
    for (u32 i = 0; i < std::min<u64>(g_lprobe_n, kLaneProbes); ++i) {
        const LaneProbeRegion& p = g_lprobe[i];
        if (p.lo < end && begin < p.hi) {
            probes += fmt::format(" [{:#x}-{:#x}]", p.lo, p.hi);
        }
    }
    // The probe text doubles as the hit test: empty text means that no probe region overlaps the
    // range.
    if (probes.empty() || begin >= end) {
        return lines;
    }
    StampLog& log = Stamps();
    const u64 size = end - begin;
    const u32 fs = static_cast<u32>(g_lane_stamp_fs);
    const u32 vs = static_cast<u32>(g_lane_stamp_vs);
    const StampKey range{0, 0, begin, size};
    if (Filtered(g_lane_stamp_fs) && log.stamped.size() < kStampRanges &&
        !Seen(log.stamped, range)) {
        log.stamped.push_back(range);
        lines.push_back(fmt::format("q36c Stamp: fs {:08x} vs {:08x} {:#x} size {:#x} texel {} "
                                    "args {:#x} flip {}",
                                    fs, vs, begin, size, texel ? 1 : 0, g_lane_stamp_args,
                                    g_back_flip_seq));
    }
    const bool window = size >= kWindowBytes;
    std::vector<StampKey>& pairs = window ? log.windows : log.small;
    const StampKey pair{fs, vs, begin, size};
    // Once a list is full, new pairs are neither stored nor printed.
    if (pairs.size() < (window ? kReadBindWindows : kReadBindSmall) && !Seen(pairs, pair)) {
        pairs.push_back(pair);
        lines.push_back(fmt::format("q35 ReadBind: fs {:08x} vs {:08x} {} {:#x} size {:#x} ({} "
                                    "MiB) texel {} args {:#x} flip {} | probes:{}",
                                    fs, vs, window ? "WINDOW" : "small", begin, size, size >> 20,
                                    texel ? 1 : 0, g_lane_stamp_args, g_back_flip_seq, probes));
    }
    return lines;
}

std::optional<std::string> LaneHeldLine(u64 begin, u64 end, u64 read_tick, bool open) {
    // g_lane_war_fs is left by the last LaneWarLookup, so this must run before another lookup
    // replaces it; 0 means no shader is known.
    if (g_lane_war_fs == 0 || !Filtered(g_lane_war_fs)) {
        return std::nullopt;
    }
    // meta packs the site in the low byte and the exactness above it: site 5 with exactness 1
    // prints 0x105.
    return fmt::format("q36c Held: lane write {:#x} size {:#x} (pipeline {:08x}) by fs {:08x} "
                       "window {:#x} stamp args {:#x} meta {:#x} rd {} open {} known {}",
                       begin, end - begin, static_cast<u32>(g_q60_census_id), g_lane_war_fs,
                       g_lane_war_win, g_lane_war_args,
                       (g_lane_war_site & 0xFF) | u32{g_lane_war_exact} << 8, read_tick,
                       open ? 1 : 0, g_lane_war_exact == 1 ? 1 : 0);
}

void NoteLaneHeld(u64 begin, u64 end, u64 read_tick, bool open) {
    StampLog& log = Stamps();
    // Tested before formatting; held rises only for a line really logged, so filtered writes do
    // not use up the limit.
    if (log.held >= kHeldLines) {
        return;
    }
    if (const auto line = LaneHeldLine(begin, end, read_tick, open)) {
        ++log.held;
        LOG_INFO(Render_Vulkan, "{}", *line);
    }
}

u32 LaneHeldLines() {
    return Stamps().held;
}

void ResetLaneStampLines() {
    Stamps() = {};
}

void LaneReadCensusNote(const LaneReadAccess& access) {
    // Also keeps end - begin, stored as the size in the early ring, from wrapping.
    if (access.begin >= access.end) {
        return;
    }
    if (g_lane_census) {
        NoteLaneCensus(access);
    }
    if (g_early_inv) {
        NoteEarlyInvalidation(access);
    }
}

} // namespace VideoCore
