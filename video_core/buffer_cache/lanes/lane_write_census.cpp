// The lane write census and the LaneWho report (see lane_write_census.h).
#include <algorithm>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>

#include "common/logging/log.h"
#include "common/native_clock.h"
#include "core/startup_switches.h"
#include "video_core/amdgpu/diagnostics/split_back_stats.h"
#include "video_core/buffer_cache/lanes/lane_war.h"
#include "video_core/buffer_cache/lanes/lane_write_census.h"
#include "video_core/renderer_vulkan/scheduler/vk_lane_census.h"

namespace VideoCore {

// Keeps the newest write ticks for guest address ranges in fixed-size tables, and tallies how lane
// bindings meet those writes. LaneCensusNote takes each range and spreads it over hashed buckets,
// per-window and super-window maxima, and a ring for ranges too wide for the buckets. Entries are
// overwritten when space runs out, so main-stream ticks still above g_lc_done are folded into
// separate "lost" maxima first. LaneWhoNote and LaneWhoKept gather per-producer and per-site
// counts in a second state, which LaneWhoReport formats and then clears. LaneWhoNote reads the
// producer from g_lc_hit_wk and g_lc_hit_wid, so the lookup for a binding has to come before its
// note.
LaneCensusTable g_lc_main{};
LaneCensusTable g_lc_early{};
std::array<u64, kLaneCensusWindows> g_lc_win{};
std::array<u64, kLaneCensusSupers> g_lc_super{};
std::array<u64, kLaneCensusWindows> g_lc_lost_win{};
u64 g_lc_lost_max = 0;
std::array<LaneCensusBigEntry, kLaneCensusBig> g_lc_big{};
u64 g_lc_big_pos = 0;
u64 g_lc_big_evicted = 0;
u64 g_lc_big_max = 0;
u64 g_lc_main_newest = 0;
u64 g_lc_seq = 0;
u64 g_lc_main_seq = 0;
u64 g_lc_done = 0;
std::array<std::atomic<u64>, 8> g_lb{};
u32 g_lc_hit_wk = 0;
u64 g_lc_hit_wid = 0;
std::array<u64, 6> g_label_dist{};
u64 (*g_lane_who_tsc)() = &Common::FencedRDTSC;

namespace {

// Counted in time-stamp ticks, not seconds: the "~5 s" in the report lines holds for a counter
// running at 3.5 GHz.
constexpr u64 kLaneWhoPeriod = 17'500'000'000ull;
constexpr std::size_t kLaneWhoTop = 12;
// Map keys carry a small number in the top byte and an id or address in these low 56 bits; higher
// bits of the id are dropped.
constexpr u64 kLaneWhoLowMask = (u64{1} << 56) - 1;

struct LaneWhoHits {
    u64 hits = 0;
    u64 open = 0;
};

struct LaneWhoState {
    std::unordered_map<u64, LaneWhoHits> hits;
    std::unordered_map<u64, u64> kept;
    u64 bindings = 0;
    u64 written = 0;
    u64 last_report = 0;
    bool started = false;
};

LaneWhoState& LaneWho() {
    static LaneWhoState state;
    return state;
}

void LaneCensusAdd(u32 counter, u64 n = 1) {
    g_lc[counter].fetch_add(n, std::memory_order_relaxed);
}

// The `count` entries with the highest `weight`, highest first (ties: lower
// key first).
template <typename Map, typename Weight>
std::vector<std::pair<u64, typename Map::mapped_type>> LaneWhoTop(const Map& map, Weight weight) {
    std::vector<std::pair<u64, typename Map::mapped_type>> top(map.begin(), map.end());
    const std::size_t count = std::min(kLaneWhoTop, top.size());
    // Only the reported head is sorted. The tie-break on the key makes the order repeatable, since
    // an unordered_map iterates in no fixed order.
    std::partial_sort(top.begin(), top.begin() + static_cast<std::ptrdiff_t>(count), top.end(),
                      [&](const auto& a, const auto& b) {
                          return weight(a.second) != weight(b.second)
                                     ? weight(a.second) > weight(b.second)
                                     : a.first < b.first;
                      });
    top.resize(count);
    return top;
}

} // namespace

// Files one write in the main or the early table, by kind. The range is half-open, and a range
// that touches several 64 KiB windows gets an entry for each, up to 64. Main notes also raise the
// window and super-window maxima while the lane is on.
void LaneCensusNote(u64 a, u64 b, u64 c, u32 d, u32 pk, u64 pid) {
    // Rejecting empty ranges here also keeps b - 1 below from wrapping. Skipped notes use up no
    // sequence number.
    if (a >= b || (d >= 2 && g_lane_lean_notes && !g_lane_census)) {
        return;
    }
    const bool main = d < 2;
    LaneCensusTable& table = main ? g_lc_main : g_lc_early;
    const u64 seq = ++g_lc_seq;
    if (main) {
        ++g_lc_main_seq;
    }
    const u64 t0 = g_lb_on ? Common::FencedRDTSC() : 0;
    const u64 tsc = g_lane_wait_census ? Common::FencedRDTSC() : 0;
    const u64 h = a >> 16;
    // The last byte decides the last window: [0x10000, 0x20000) gives h = 1 and g = 1, where b >>
    // 16 would wrongly add window 2.
    const u64 g = (b - 1) >> 16;
    u64 m = g;
    bool index_windows = true;
    // True from 65 windows on. Only the first 64 then get bucket entries; a main range is also
    // kept whole in the ring.
    if (g - h >= kLaneCensusMaxWindows) {
        LaneCensusAdd(12);
        m = h + kLaneCensusMaxWindows - 1;
        if (!main) {
            index_windows = false;
        } else {
            LaneCensusAdd(19);
            LaneCensusBigEntry& big = g_lc_big[g_lc_big_pos++ & (kLaneCensusBig - 1)];
            // The slot being reused may hold a write that has not finished. Its tick is kept in
            // the evicted maximum, because the range itself is about to be overwritten.
            if (big.tick > g_lc_done) {
                g_lc_big_evicted = std::max(g_lc_big_evicted, big.tick);
                g_lc_big_lost.fetch_add(1, std::memory_order_relaxed);
            }
            big = {a, b, c};
            g_lc_big_max = std::max(g_lc_big_max, c);
        }
    }
    LaneCensusAdd(14);
    if (main && g_lane_on && index_windows) {
        g_lc_main_newest = std::max(g_lc_main_newest, c);
        // The maxima reach further than the buckets but are capped too. A main note of 100 MiB
        // from address 0 has g = 1599, so windows 0 to 1023 and super-windows 0 to 15 are raised,
        // while buckets cover windows 0 to 63.
        const u64 last = std::min(h + 1023, g);
        for (u64 w = h; w <= last; ++w) {
            u64& slot = g_lc_win[LaneCensusWindowSlot(w)];
            // Different windows can hash to one slot, so the larger tick has to win. A slot may
            // overstate the newest tick of a window but must not lose a newer one.
            slot = std::max(slot, c);
        }
        for (u64 s = a >> 22; s <= (last >> 6); ++s) {
            u64& slot = g_lc_super[LaneCensusBucket(s)];
            slot = std::max(slot, c);
        }
    }
    for (u64 i = h; i <= m; ++i) {
        const u32 bucket = LaneCensusBucket(i);
        auto& entries = table.buckets[bucket];
        u8& cursor = table.cursors[bucket];
        // The cursor is a u8 that wraps at 256, a multiple of 8, so the masking stays in step. At
        // cursor 0 this picks way 7, which is empty in a fresh table; hence the sequence test.
        LaneCensusEntry& newest = entries[static_cast<u8>(cursor - 1) & 7];
        // A repeat of the bucket's latest range and kind refreshes that entry instead of pushing
        // out an older one. It also catches two windows of the same note that share a bucket.
        if (newest.sequence != 0 && newest.start == a && newest.end == b && newest.kind == d) {
            newest.tick = c;
            newest.sequence = seq;
            newest.producer_kind = pk;
            newest.producer_id = pid;
            newest.tsc = tsc;
            continue;
        }
        LaneCensusEntry& oldest = entries[cursor & 7];
        ++cursor;
        // An entry of sequence 0 was never filled, and one at or below g_lc_done has finished, so
        // neither counts as lost.
        if (main && g_lane_on && oldest.sequence != 0 && oldest.tick > g_lc_done) {
            u64& lost = g_lc_lost_win[LaneCensusWindowSlot(i)];
            lost = std::max(lost, oldest.tick);
            g_lc_lost_max = std::max(g_lc_lost_max, oldest.tick);
        }
        oldest = {a, b, c, seq, d, pk, pid, tsc};
    }
    if (g_lb_on) {
        const u64 ticks = Common::FencedRDTSC() - t0;
        g_lb[7].fetch_add(ticks, std::memory_order_relaxed);
        g_g1.lane_note_cycles.fetch_add(ticks, std::memory_order_relaxed);
    }
}

void LaneWhoNote(u64 t, u64 c, bool written, u64 e, bool over_probe) {
    LaneWhoState& who = LaneWho();
    // Starts the period at the first binding; with last_report left at 0, that binding could
    // trigger a report at once.
    if (!who.started) {
        who.started = true;
        who.last_report = g_lane_who_tsc();
    }
    ++who.bindings;
    if (t != 0) {
        const u64 key = (u64{g_lc_hit_wk} << 56) | (g_lc_hit_wid & kLaneWhoLowMask);
        LaneWhoHits& hits = who.hits[key];
        ++hits.hits;
        // A wait tick that has reached the current tick counts as open.
        if (t >= c) {
            ++hits.open;
        }
    }
    if (written) {
        ++who.written;
        if (over_probe) {
            ++g_lprobe_dist[8];
            // Distance from the current tick back to the newest read. With c = 100 and g_lc_done =
            // 90, e = 97 lands in slot 3, e = 92 in slot 4 (capped), e = 90 in slot 5 and e = 0 in
            // slot 6. Zero is tested first, or it would pass for finished.
            const u64 slot = e == 0 ? 6 : e <= g_lc_done ? 5 : e > c ? 0 : std::min<u64>(c - e, 4);
            ++g_lprobe_dist[slot];
            const u64 label = g_gfx_label_tick;
            if (label < e) {
                ++g_lprobe_dist[7];
            }
            // Same scale as the read distance but without a "never" slot: a label tick of 0 falls
            // under done.
            const u64 label_slot = label <= g_lc_done ? 5
                                   : label > c        ? 0
                                                      : std::min<u64>(c - label, 4);
            ++g_label_dist[label_slot];
        }
    }
    const u64 now = g_lane_who_tsc();
    if (now - who.last_report > kLaneWhoPeriod) {
        who.last_report = now;
        // Built even when info logging is off, because building it is what empties the maps and
        // keeps them from growing without end.
        const std::vector<std::string> lines = LaneWhoReport();
        if (Common::Log::ShouldLog(Common::Log::Level::Info)) {
            for (const std::string& line : lines) {
                LOG_INFO(Render_Vulkan, "{}", line);
            }
        }
    }
}

void LaneWhoKept(u32 site, u64 address) {
    // Does not check the period itself; the counts wait for the next report.
    ++LaneWho().kept[(u64{site} << 56) | (address & kLaneWhoLowMask)];
}

std::vector<std::string> LaneWhoReport() {
    LaneWhoState& who = LaneWho();
    std::vector<std::string> lines;
    u64 hits = 0;
    u64 open = 0;
    // Totals run over the whole map, so they can exceed the sum of the listed top entries.
    for (const auto& [key, entry] : who.hits) {
        hits += entry.hits;
        open += entry.open;
    }
    std::string top;
    for (const auto& [key, entry] :
         LaneWhoTop(who.hits, [](const LaneWhoHits& h) { return h.hits; })) {
        top += fmt::format(" [k{} {:08x} n={} open={}]", key >> 56, key & kLaneWhoLowMask,
                           entry.hits, entry.open);
    }
    lines.push_back(
        fmt::format("LaneWho hits (~5 s): lane bindings {} written {} producer hits {} open {}:{}",
                    who.bindings, who.written, hits, open, top));
    u64 kept = 0;
    for (const auto& [key, n] : who.kept) {
        kept += n;
    }
    std::string kept_top;
    for (const auto& [key, n] : LaneWhoTop(who.kept, [](u64 n) { return n; })) {
        kept_top += fmt::format(" [r{} {:08x} n={}]", key >> 56, key & kLaneWhoLowMask, n);
    }
    lines.push_back(fmt::format("LaneWho kept on main (~5 s): {}:{}", kept, kept_top));
    std::string probes;
    for (u64 i = 0; i < g_lprobe_n; ++i) {
        probes += fmt::format(" [{:#x}+{:#x}]", g_lprobe[i].lo, g_lprobe[i].hi - g_lprobe[i].lo);
    }
    // These are references to the live counters, so the line must be formatted before the resets
    // below.
    const auto& d = g_lprobe_dist;
    const auto& l = g_label_dist;
    lines.push_back(fmt::format(
        "LaneWho pool probe (~5 s): written lane bindings over a probe {} | open - newest read "
        "0:{} 1:{} 2:{} 3:{} 4+:{} done:{} never:{} | read after newest gfx label {} | label "
        "distance 0:{} 1:{} 2:{} 3:{} 4+:{} done:{} | stamps A2 {} other {} | probes{} | WAR "
        "scoped {} label {} scoped-open {} stamp-all {} (cumulative)",
        d[8], d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7], l[0], l[1], l[2], l[3], l[4], l[5],
        d[9], d[10], probes, g_war_scoped, g_war_label.load(), g_war_open, g_war_dma_all.load()));
    who.hits.clear();
    who.kept.clear();
    g_lprobe_dist = {};
    g_label_dist = {};
    who.bindings = 0;
    who.written = 0;
    return lines;
}

void ResetLaneWriteCensus() {
    // All-zero bytes match the entries' default values, and clearing in place avoids a temporary
    // of roughly 1.8 MB per table.
    std::memset(&g_lc_main, 0, sizeof(g_lc_main));
    std::memset(&g_lc_early, 0, sizeof(g_lc_early));
    g_lc_win.fill(0);
    g_lc_super.fill(0);
    g_lc_lost_win.fill(0);
    g_lc_lost_max = 0;
    g_lc_big = {};
    g_lc_big_pos = 0;
    g_lc_big_evicted = 0;
    g_lc_big_lost = 0;
    g_lc_big_max = 0;
    g_lc_main_newest = 0;
    g_lc_seq = 0;
    g_lc_main_seq = 0;
    g_lc_done = 0;
    for (auto& counter : g_lc) {
        counter = 0;
    }
    for (auto& counter : g_lb) {
        counter = 0;
    }
    g_lc_hit_wk = 0;
    g_lc_hit_wid = 0;
    g_label_dist = {};
    // Also clears `started`, so the next binding begins a new report period.
    LaneWho() = {};
}

} // namespace VideoCore
