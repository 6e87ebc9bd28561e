/*
 * Sorts each draw into one cost class and accumulates window counters that become a single text
 * line. A draw passes through Begin, the numbered points and End in that order: Begin and the
 * points store counter snapshots and time stamps, and End compares them, with the previous draw's
 * input as well, before it asks whether a line is due. Dispatches are counted beside this with
 * their own sampling. Each thread owns its census, while a locked list of the live ones lets the
 * end of a run collect the last lines.
 */
#include "video_core/renderer_vulkan/diagnostics/vk_pb_census.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "common/fault_monitor.h"
#include "common/logging/log.h"
#include "common/native_clock.h"
#include "video_core/renderer_vulkan/scheduler/vk_asc_timers.h"

namespace Vulkan::PbCensus {

namespace {

// N values joined by "/".
template <size_t N>
std::string PbJoin(const std::array<u64, N>& values) {
    std::string out;
    for (size_t i = 0; i < N; ++i) {
        if (i != 0) {
            out += '/';
        }
        out += fmt::format("{}", values[i]);
    }
    return out;
}

} // namespace

u64 Census::Tsc() const {
    return tsc != nullptr ? tsc() : Common::FencedRDTSC();
}

u64 Census::NowNs() const {
    return now_ns != nullptr ? now_ns() : SteadyNowNs();
}

void Census::Begin(const std::array<u64, kObservedSources>& sources, u64 rs_store,
                   const Snapshot& snapshot) {
    // Draws are numbered from 1 and the number survives window resets, so zero can mean "not yet"
    // in last_change and last_draw.
    ++n;
    timed = n % kTimedEvery == 0;
    const u64 start = timed ? Tsc() : 0;
    for (size_t s = 0; s < kObservedSources; ++s) {
        // The remembered values start at zero, so a source first seen as zero does not count as
        // changed.
        if (sources[s] != last_value[s]) {
            last_value[s] = sources[s];
            last_change[s] = n;
        }
    }
    rs_store_at_begin = rs_store;
    // Clearing the points keeps a draw that skips one from being compared with the previous draw's
    // snapshots.
    snaps = {};
    snaps[0] = snapshot;
    if (timed) {
        const u64 now = Tsc();
        // The same stamp ends Begin's own cost and starts the first segment, which keeps the
        // census's work out of the draw's time.
        begin_cycles = now - start;
        t = {};
        t[0] = now;
    }
}

void Census::Point(u32 i, const Snapshot& snapshot) {
    if (i >= 2 && i <= 4) {
        snaps[i] = snapshot;
        // Only the stretch from Begin to point 2 is compared for rmemo_miss, so the later
        // snapshots drop it.
        if (i != 2) {
            snaps[i].rmemo_miss = 0;
        }
    }
    if (i >= 1 && i <= 4 && timed) {
        t[i] = Tsc();
    }
}

std::string Census::End(const EndInputs& in, const VertexRecord& v, bool build) {
    // This is read before any other work here, so the classification below is charged to
    // self_cycles and not to the last segment.
    const u64 t_end = timed ? Tsc() : 0;
    // The unknown value has every bit set and would otherwise pass for a pipeline with all traits.
    const u8 traits = in.traits == kTraitsUnknown ? 0 : in.traits;
    const Snapshot& b = snaps[0];
    const Snapshot& p2 = snaps[2];
    const Snapshot& p3 = snaps[3];
    const Snapshot& p4 = snaps[4];

    // The first matching test wins and 9 is what remains when none does. For example, a memo hit
    // without texture misses, whose only change is a position that moved between Begin and point
    // 2, falls through to class 8.
    u32 c = 9;
    if (in.repeat_applied) {
        c = 0;
    } else if ((traits & (kTraitDma | kTraitSpecialBuffer)) != 0 ||
               ((traits & kTraitClipBuffer) != 0 && in.clip_planes)) {
        c = 1;
    } else if (!in.memo_hit) {
        c = 2;
    } else if (in.tex_memo_misses != 0) {
        c = 3;
    } else if (b.mapping != p2.mapping || b.prepared != p2.prepared || p3.mapping != p4.mapping ||
               p3.prepared != p4.prepared) {
        // Two stretches are compared, Begin to point 2 and point 3 to point 4. A change between
        // points 2 and 3 does not affect the class.
        c = 4;
    } else if (b.upload != p2.upload || p3.upload != p4.upload) {
        c = 5;
    } else if ((traits & (kTraitWritesBuffer | kTraitWritesImage)) != 0) {
        c = 6;
    } else if (b.rmemo_miss != p2.rmemo_miss) {
        c = 7;
    } else if (b.position != p2.position) {
        c = 8;
    }
    ++cls[c];
    // Classes 7 to 9 are the draws that none of the earlier tests explained; the inv_res and
    // only_res counters cover just these.
    const bool residual = c >= 7;

    // Vertex and index buffer identity.
    const u32 count = std::min<u32>(v.count, 32);
    // Only the first count handles matter; entries beyond it may differ. Two draws in a row
    // without vertex buffers compare as equal.
    const bool e = count == prev_count &&
                   std::equal(v.handles.begin(), v.handles.begin() + count, prev_handles.begin());
    const bool z =
        in.is_indexed && v.index_handle == prev_index_handle && v.index_offset == prev_index_offset;
    prev_count = count;
    prev_handles = v.handles;
    // A draw without indices clears the remembered buffer, so the next indexed draw is not matched
    // with one from before the gap.
    prev_index_handle = in.is_indexed ? v.index_handle : 0;
    prev_index_offset = in.is_indexed ? v.index_offset : 0;
    // Row 0 holds applied repeats and row 1 all other draws, in both vk and vi. Column 0 is the
    // row's draw count, which the other columns are measured against.
    const size_t r = in.repeat_applied ? 0 : 1;
    ++vk[r][0];
    vk[r][1] += in.is_indexed ? 1 : 0;
    vk[r][2] += z ? 1 : 0;
    vk[r][3] += e ? 1 : 0;
    vk[r][4] += e && (!in.is_indexed || z) ? 1 : 0;
    vk[r][5] += v.gpu_modified > 0 ? 1 : 0;
    if (timed) {
        obt[c] += v.cycles;
    }

    // Payload and index identity.
    u64 size = in.payload.empty()
                   ? 0
                   : 16 + 32 * u64{in.payload_attributes} + 16 * u64{in.payload_buffers};
    bool same_payload = false;
    // A size beyond the span must not reach memcmp or the copy, so such a payload is treated as
    // absent.
    if (size > kMaxPayloadBytes || size > in.payload.size()) {
        size = 0;
    }
    if (size != 0) {
        // Comparing sizes first also guarantees that prev_payload holds enough bytes for memcmp.
        // An absent payload never counts as the same, and the zero size it leaves behind makes the
        // next draw differ too.
        same_payload = size == prev_payload_size &&
                       std::memcmp(in.payload.data(), prev_payload.data(), size) == 0;
        prev_payload.assign(in.payload.begin(), in.payload.begin() + static_cast<s64>(size));
    }
    prev_payload_size = size;
    const bool y = same_payload && in.index_tuple == prev_index;
    prev_index = in.index_tuple;
    const bool same_23 = p3.position == p2.position;
    // The subtraction is unsigned, so a position that went backwards wraps to a large value and
    // does not pass for one step.
    const bool one_after_4 = in.position - p4.position == 1;
    ++vi[r][0];
    vi[r][1] += y ? 1 : 0;
    vi[r][2] += same_23 ? 1 : 0;
    vi[r][3] += p4.position == p3.position ? 1 : 0;
    vi[r][4] += one_after_4 ? 1 : 0;
    vi[r][5] += y && same_23 && one_after_4 ? 1 : 0;
    if (c == 8 || c == 9) {
        pure_attr[0] += (traits & (kTraitWritesBuffer | kTraitWritesImage)) != 0 ? 1 : 0;
        pure_attr[1] += (traits & kTraitFormattedRead) != 0 ? 1 : 0;
    }

    // How recently each source changed.
    const u64 memo = in.memo_hit ? std::max(in.memo_max, rs_store_at_begin) : in.memo_max;
    for (size_t k = 0; k < kDistances.size(); ++k) {
        // Skipping distances that reach back to draw 0 or beyond keeps the subtraction from
        // wrapping. Draw 5 updates distances 1, 2 and 4 only.
        if (kDistances[k] >= n) {
            continue;
        }
        const u64 base = n - kDistances[k];
        std::array<bool, kSources> recent{};
        for (size_t s = 0; s < kObservedSources; ++s) {
            // At draw 100 and distance 16 the base is 84, so a change in draws 85 to 100 is
            // recent. The memo test below uses >= and therefore includes draw 84 itself.
            recent[s] = last_change[s] > base;
        }
        recent[11] = memo >= base;
        u32 count_recent = 0;
        size_t only = 0;
        for (size_t s = 0; s < kSources; ++s) {
            inv_all[s][k] += recent[s] ? 1 : 0;
            if (residual) {
                inv_res[s][k] += recent[s] ? 1 : 0;
            }
            // Sources 0 to 8 alone decide whether a draw had a recent change. The others are still
            // counted in inv_all and inv_res. The index kept in only is meaningful just when the
            // count ends at one.
            if (s <= 8 && recent[s]) {
                ++count_recent;
                only = s;
            }
        }
        // accnm ignores the memo's age, whereas acc also requires the memo to be older than the
        // distance.
        accnm[c][k] += count_recent == 0 ? 1 : 0;
        acc[c][k] += count_recent == 0 && !recent[11] ? 1 : 0;
        if (residual && count_recent == 1) {
            ++only_res[only][k];
        }
    }
    if (timed) {
        // A timed draw has to pass points 1 to 4, because a stamp left at zero would make these
        // unsigned differences wrap.
        cyc[c][0] += t[1] - t[0];
        cyc[c][1] += t[2] - t[1];
        cyc[c][2] += t[3] - t[2];
        cyc[c][3] += t[4] - t[3];
        cyc[c][4] += t_end - t[4];
        ++smp[c];
    }
    if (in.key != nullptr) {
        keyed = true;
        NoteKey(in, traits, c);
    }
    // This has to follow NoteKey, which still needs the pipeline of the draw before.
    prev_pipeline = in.pipeline;
    if (timed) {
        self_cycles += begin_cycles + (Tsc() - t_end);
        ++self_count;
    }
    if (n % kCheckEvery == 0) {
        return MaybeLog(in, build);
    }
    return {};
}

std::string Census::MaybeLog(const EndInputs& in, bool build) {
    const u64 ns = NowNs();
    const u64 ticks_now = Tsc();
    // Zero marks a window that has not been opened; the first check only records where the clocks
    // and idle ticks stand.
    if (window_ns == 0) {
        window_ns = ns;
        window_tsc = ticks_now;
        window_idle = in.back_idle_ticks;
        return {};
    }
    if (ns - window_ns < kWindowNs) {
        return {};
    }
    // Without build the window still rolls over and its counts are dropped, so a later line covers
    // only its own window.
    std::string line = build ? WindowLine(in, ns, ticks_now) : std::string{};
    ResetWindow();
    window_ns = ns;
    window_tsc = ticks_now;
    window_idle = in.back_idle_ticks;
    return line;
}

std::string Census::FinalLine(const EndInputs& in) {
    u64 draws = 0;
    // End adds each draw to exactly one class, so the sum is the number of draws in the window.
    // Dispatches alone produce no line.
    for (const u64 count : cls) {
        draws += count;
    }
    if (draws == 0) {
        return {};
    }
    const u64 ns = NowNs();
    const u64 ticks_now = Tsc();
    // A run too short to open a window still gets its line; opening it here makes the elapsed
    // time, and with it the idle time, come out as zero.
    if (window_ns == 0) {
        window_ns = ns;
        window_tsc = ticks_now;
        window_idle = in.back_idle_ticks;
    }
    std::string line = WindowLine(in, ns, ticks_now);
    ResetWindow();
    window_ns = ns;
    window_tsc = ticks_now;
    window_idle = in.back_idle_ticks;
    return line;
}

std::string Census::WindowLine(const EndInputs& in, u64 ns, u64 ticks_now) const {
    std::string line;
    {
        const double wall = static_cast<double>(ns - window_ns);
        // At least one tick avoids a division by zero. A window of 5e9 ns and 1.5e10 ticks gives
        // 0.33333 ns per tick, so 3,000,000 idle ticks print as about 1.0 ms.
        const u64 ticks = std::max<u64>(ticks_now - window_tsc, 1);
        const double npt = wall / static_cast<double>(ticks);
        line = fmt::format("PbCensus: v=2 n={} wall_ms={:.1f} idle_ms={:.1f} ns_per_tick={:.5f} "
                           "frames={} cls={} self_cyc={} self_n={} pure_attr={} vi_repeat={} "
                           "vi_other={}",
                           n, wall / 1e6,
                           static_cast<double>(in.back_idle_ticks - window_idle) * npt / 1e6, npt,
                           in.frames, PbJoin(cls), self_cycles, self_count, PbJoin(pure_attr),
                           PbJoin(vi[0]), PbJoin(vi[1]));
        line += fmt::format(" v3=1 vk_repeat={} vk_other={} disp={}", PbJoin(vk[0]), PbJoin(vk[1]),
                            PbJoin(disp));
        for (u32 k = 0; k < kClasses; ++k) {
            line += fmt::format(" obt_{}={}", kClassNames[k], obt[k]);
        }
        for (u32 k = 0; k < kClasses; ++k) {
            line += fmt::format(" acc_{}={} accnm_{}={}", kClassNames[k], PbJoin(acc[k]),
                                kClassNames[k], PbJoin(accnm[k]));
        }
        for (u32 s = 0; s < kSources; ++s) {
            line += fmt::format(" inv_all_{}={} inv_res_{}={} only_res_{}={}", kSourceNames[s],
                                PbJoin(inv_all[s]), kSourceNames[s], PbJoin(inv_res[s]),
                                kSourceNames[s], PbJoin(only_res[s]));
        }
        for (u32 k = 0; k < kClasses; ++k) {
            line += fmt::format(" cyc_{}={}", kClassNames[k], PbJoin(cyc[k]));
        }
        line += fmt::format(" smp={}", PbJoin(smp));
        // The flag is needed at the end of a run, where the inputs carry no key although earlier
        // draws did.
        if (in.key != nullptr || keyed) {
            line += fmt::format(" keys={} prev_by={} diff={}", PbJoin(keys), PbJoin(prev_by),
                                PbJoin(diff));
        }
    }
    return line;
}

// Only what belongs to the window is cleared. The draw number, the change history, the previous
// draw's input and the pipeline table stay, so comparisons continue across windows. Callers set
// the new window's start themselves.
void Census::ResetWindow() {
    cls = {};
    acc = {};
    accnm = {};
    obt = {};
    cyc = {};
    smp = {};
    inv_all = {};
    inv_res = {};
    only_res = {};
    vi = {};
    vk = {};
    self_cycles = 0;
    self_count = 0;
    pure_attr = {};
    disp = {};
    keys = {};
    prev_by = {};
    diff = {};
    timed = false;
    dispatch_timed = false;
    snaps = {};
    t = {};
    d0 = 0;
    d1 = 0;
}

void Census::NoteKey(const EndInputs& in, u8 traits, u32 cls_index) {
    PipelineEntry& entry = pipelines[in.pipeline];
    const ResourceKey& key = *in.key;
    std::vector<u32>& stored = entry.key;
    const size_t stored_words = stored.size();
    u64 equal_items = 0;
    u64 stages_with_items = 0;
    u64 stages_matched = 0;
    size_t pos = 0;
    // The items lie back to back in words, and pos is the running offset: items of 4, 8 and 4
    // words start at 0, 4 and 12. The inner loop consumes a run of items of one stage, so each
    // pass of the outer loop is one stage group.
    for (size_t i = 0; i < key.items.size();) {
        const u8 stage = key.items[i].stage;
        bool stage_matched = true;
        for (; i < key.items.size() && key.items[i].stage == stage; ++i) {
            const size_t words = key.items[i].words;
            // The bound makes words beyond the stored key count as different, as on a pipeline's
            // first keyed draw, when nothing is stored.
            const bool equal = pos + words <= stored.size() &&
                               std::equal(key.words.begin() + static_cast<s64>(pos),
                                          key.words.begin() + static_cast<s64>(pos + words),
                                          stored.begin() + static_cast<s64>(pos));
            equal_items += equal ? 1 : 0;
            stage_matched = stage_matched && equal;
            pos += words;
        }
        ++stages_with_items;
        stages_matched += stage_matched ? 1 : 0;
    }
    if (stored.size() < key.words.size()) {
        stored.resize(key.words.size());
    }
    std::copy(key.words.begin(), key.words.end(), stored.begin());
    const bool key_equal = equal_items == key.items.size() && stored_words == key.words.size();
    ++keys[0];
    // Zero means no keyed draw of this pipeline came before, so there is nothing to judge; the key
    // is only stored.
    if (entry.last_draw != 0) {
        u64 last = 0;
        for (size_t s = 0; s <= 8; ++s) {
            last = std::max(last, last_change[s]);
        }
        if (!key_equal) {
            ++diff[0];
            diff[1] += key.items.size();
            diff[2] += equal_items;
            diff[3] += stages_with_items;
            diff[4] += stages_matched;
        } else if (in.pipeline == prev_pipeline) {
            ++keys[1];
            // Begin has already stamped this draw's changes with n, so this asks whether sources 0
            // to 8 stayed unchanged since the previous draw.
            if (n > 1 && last <= n - 1) {
                ++keys[2];
                if (!in.repeat_applied) {
                    // The traits override the memo result, in the order tested; only a draw with
                    // none of them lands in 3 (memo miss) or 4 (memo hit).
                    size_t category = 3 + (in.memo_hit ? 1 : 0);
                    if ((traits & kTraitFormattedRead) != 0) {
                        category = 0;
                    } else if ((traits & (kTraitWritesBuffer | kTraitWritesImage)) != 0) {
                        category = 1;
                    } else if ((traits & (kTraitDma | kTraitSpecialBuffer | kTraitClipBuffer)) !=
                               0) {
                        category = 2;
                    }
                    ++prev_by[category];
                }
            }
        } else {
            ++keys[3];
            // Other pipelines drew in between, so the test reaches back to this pipeline's own
            // last draw. If that was draw 90 and the latest change came at 85, draw 100 counts.
            if (last <= entry.last_draw) {
                ++keys[4];
                keys[5] += entry.pure ? 1 : 0;
            }
        }
    }
    entry.last_draw = n;
    entry.pure = cls_index == 8 || cls_index == 9;
}

// Stages must arrive in the order 0, 1, 2. Every dispatch is counted at stage 0, but the later
// stages do work only for a sampled one.
void Census::Dispatch(u32 stage, bool written) {
    if (stage == 0) {
        ++disp[0];
        ++dispatches;
        dispatch_timed = dispatches % kTimedEvery == 0;
        if (dispatch_timed) {
            d0 = Tsc();
        }
        return;
    }
    if (!dispatch_timed) {
        return;
    }
    if (stage == 1) {
        d1 = Tsc();
        return;
    }
    const u64 end = Tsc();
    ++disp[1];
    // Slot 2 sums the time from stage 0 to 1 and slot 3 the whole time; slot 5 repeats the first
    // for dispatches that wrote nothing.
    disp[2] += d1 - d0;
    disp[3] += end - d0;
    disp[4] += written ? 1 : 0;
    if (!written) {
        disp[5] += d1 - d0;
    }
    dispatch_timed = false;
}

namespace {

// The censuses of the threads alive now.
std::mutex g_live_mutex;
std::vector<Census*> g_live;

EndInputs EndOfRun() {
    EndInputs in{};
    in.frames = Common::FaultMonitor::present_count.load(std::memory_order_relaxed);
    in.back_idle_ticks =
        Common::FaultMonitor::back_idle_total_ticks.load(std::memory_order_relaxed);
    return in;
}

struct ThreadCensus {
    ThreadCensus() {
        std::scoped_lock lock{g_live_mutex};
        g_live.push_back(&census);
    }
    ~ThreadCensus() {
        {
            // The census leaves the list before its line is built, so FinalLines cannot reach it
            // during destruction. The inner scope releases the lock before logging.
            std::scoped_lock lock{g_live_mutex};
            std::erase(g_live, &census);
        }
        const std::string line = census.FinalLine(EndOfRun());
        if (!line.empty()) {
            LOG_INFO(Render_Vulkan, "{}", line);
        }
    }
    Census census;
};

} // namespace

Census& Thread() {
    thread_local ThreadCensus held;
    return held.census;
}

std::vector<std::string> FinalLines(const EndInputs& in) {
    std::vector<std::string> lines;
    // Holding the lock for the whole loop makes an ending thread wait in its destructor, which
    // keeps the listed pointers valid. It does not guard the counters themselves.
    std::scoped_lock lock{g_live_mutex};
    for (Census* census : g_live) {
        std::string line = census->FinalLine(in);
        if (!line.empty()) {
            lines.push_back(std::move(line));
        }
    }
    return lines;
}

} // namespace Vulkan::PbCensus
