// Diagnostic censuses of the async-compute lane: why lane segments and the
// buffer cache's lane fault copies wait for the main stream. They count and
// print; they change no wait.
//   segment census (ORVANE_LANE_SEG_CENSUS=1)  every lane segment at its
//       submission: held behind an unfinished main batch, how far, why (q26)
//   copy census (with the segment census)  every lane fault copy: the
//       segments it is queued behind and the one that holds it (q33..q39)
//   wait census (ORVANE_LANE_WAIT_CENSUS=1 as well)  each held segment until
//       its main batch is closed: frame age, overlap class and where in its
//       batch the access was recorded (q59)
// LaneCensus holds no Vulkan object: the scheduler passes the semaphores'
// ticks in, and tests feed it fixtures on an injected time-stamp counter.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/native_clock.h"
#include "common/types.h"

namespace VideoCore {

// Lane probe statistics of the buffer cache's coherence code, read (and some
// reset) by the census reports. The switches (VideoCore::g_lane_seg_census,
// g_lane_wait_census, g_frame_label_addr, g_lane_producer_super) are
// start-up switch rows (core/startup_switches.inc) the scheduler passes in.
inline std::array<u64, 32> g_lprobe_all_c{};
inline u64 g_lprobe_n = 0;
inline std::array<u64, 8> g_s15_size_hist{};
inline u64 g_lane_ext_saved = 0;
inline std::array<u64, 3> g_lc_super_c{};
// Overlap class and time stamp of the last write-after-read raise and of
// the last lane-copy hit.
inline u8 g_lane_war_exact = 0;
inline u64 g_lane_war_tsc = 0;
inline u8 g_lc_hit_exact = 0;
inline u64 g_lc_hit_tsc = 0;
// Frame ends seen and the main ticks of the last four.
inline u64 g_frame_end_n = 0;
inline std::array<u64, 4> g_frame_end_ticks{};
inline u64 g_frame_label_hits = 0;

} // namespace VideoCore

namespace Vulkan {

class LaneCensus {
public:
    // About 5 s at the assumed 3.5 GHz.
    static constexpr u64 kReportCycles = 17'499'999'999ull;
    static constexpr double kCyclesPerMs = 3.5e6;
    static constexpr std::size_t kReasons = 324;
    static constexpr std::size_t kRingSlots = 128;
    static constexpr std::size_t kWaitSlots = 2048;
    static constexpr std::size_t kFlushSlots = 4096;
    static constexpr std::size_t kWaitKeys = 4096;
    // Write-after-read site 15 and the position of the unknown bucket.
    static constexpr s32 kS15Reason = 271;
    static constexpr u32 kPosUnknown = 5;

    // The time-stamp counter; tests put their own here before a census is
    // made.
    static inline u64 (*now_tsc)() = &Common::FencedRDTSC;

    // `frame_label` and `producer_super` (its mode) are printed in the
    // lines.
    explicit LaneCensus(bool wait_census_, u64 frame_label_ = 0x248000000ull,
                        int producer_super_ = 0)
        : wait_census{wait_census_}, frame_label{frame_label_}, producer_super{producer_super_},
          last_seg_report{now_tsc()}, last_copy_report{now_tsc()} {}

    bool WaitCensus() const {
        return wait_census;
    }

    // The batch of main `tick` was closed at `tsc` (the submitting thread).
    void NoteFlush(u64 tick, u64 tsc) {
        FlushSlot& slot = flush_ring[tick % kFlushSlots];
        slot.tick.store(0, std::memory_order_relaxed);
        slot.tsc.store(tsc, std::memory_order_relaxed);
        slot.tick.store(tick, std::memory_order_release);
    }

    // A dependency raise of source `kind` (other than 4) for `reason`.
    void Capture(u32 kind, s32 reason) {
        if (kind == 2 && reason >= 256 && reason <= 319) {
            capture_class = VideoCore::g_lane_war_exact;
            capture_tsc = VideoCore::g_lane_war_tsc;
        } else if (kind == 0 || kind == 1 || kind == 5 || kind == 6) {
            capture_class = VideoCore::g_lc_hit_exact;
            capture_tsc = VideoCore::g_lc_hit_tsc;
        } else {
            capture_class = kind == 2 ? 10 : kind == 3 ? 11 : 12;
            capture_tsc = 0;
        }
    }

    // A lane segment submitted: its tick, its main dependency with reason
    // and wait value, the main GPU tick known complete and the current main
    // tick. Returns the report lines when a report is due.
    std::vector<std::string> Segment(u64 dependency, u64 tick, s32 reason, u64 value, u64 gpu_tick,
                                     u64 current_tick) {
        if (wait_census) {
            Resolve(current_tick);
        }
        ring[ring_count % kRingSlots] = {tick, dependency, reason, value};
        ++ring_count;
        ++seg.submissions;
        if (gpu_tick < dependency) {
            ++seg.held;
            seg.behind += dependency - gpu_tick;
            ++seg.by_reason[ReasonIndex(reason)];
            if (reason == kS15Reason) {
                ++seg.s15[S15Cell(value)];
            }
            if (wait_census) {
                QueueWait(dependency, reason, value);
            }
        }
        std::vector<std::string> lines;
        const u64 now = now_tsc();
        if (now - last_seg_report > kReportCycles) {
            last_seg_report = now;
            lines.push_back(SegmentLine());
            if (wait_census) {
                lines.push_back(WaitLine());
                wait = {};
                wait_keys.clear();
            }
            seg = {};
            VideoCore::g_lprobe_all_c = {};
        }
        return lines;
    }

    // Closes the queued waits whose main batch is below `current_tick`.
    void Resolve(u64 current_tick) {
        while (resolved_count != pushed_count) {
            const Wait& w = waits[resolved_count % kWaitSlots];
            if (w.tick >= current_tick) {
                break;
            }
            ++resolved_count;
            ++wait.resolved;
            ++wait.by_age[std::min<u8>(w.age, 3)];
            ++wait.by_class[std::min<u8>(w.overlap, 15)];
            const bool real = w.overlap == 1 || w.overlap == 8;
            const u32 pos = Position(w);
            ++wait.by_pos[pos];
            if (real) {
                ++wait.real_by_pos[pos];
                ++wait.real;
                if (pos == 3 && w.age == 2) {
                    ++wait.real_current_late;
                }
            }
            const u64 key = (static_cast<u64>(static_cast<u32>(w.reason)) << 32) | (w.value & ~0u);
            if (const auto it = wait_keys.find(key); it != wait_keys.end()) {
                ++it->second;
            } else if (wait_keys.size() < kWaitKeys) {
                wait_keys.emplace(key, 1);
            }
        }
    }

    // A lane fault copy queued behind the segments up to async-compute
    // `tick`; `asc_gpu` and `main_gpu` are the ticks the two semaphores know
    // complete. Returns the report lines when a report is due.
    std::vector<std::string> Copy(u64 tick, u64 asc_gpu, u64 main_gpu) {
        u64 ahead = 0;
        const RingSlot* holder = nullptr;
        for (const RingSlot& slot : ring) {
            if (slot.tick > asc_gpu && slot.tick <= tick) {
                ++ahead;
                if (holder == nullptr || slot.dependency > holder->dependency) {
                    holder = &slot;
                }
            }
        }
        ++copy.copies;
        copy.ahead += ahead;
        if (holder != nullptr && holder->dependency > main_gpu) {
            ++copy.held;
            copy.behind += holder->dependency - main_gpu;
            ++copy.by_reason[ReasonIndex(holder->reason)];
            const u64 key = (static_cast<u64>(static_cast<u16>(holder->reason)) << 48) |
                            (holder->value & ((1ull << 48) - 1));
            ++copy_keys[key];
            if (holder->reason == kS15Reason) {
                ++copy.s15[S15Cell(holder->value)];
            }
        }
        std::vector<std::string> lines;
        const u64 now = now_tsc();
        if (now - last_copy_report > kReportCycles) {
            last_copy_report = now;
            lines = CopyLines();
        }
        return lines;
    }

    u64 PendingWaits() const {
        return pushed_count - resolved_count;
    }
    u64 DroppedWaits() const {
        return wait.dropped;
    }

private:
    struct RingSlot {
        u64 tick = 0;
        u64 dependency = 0;
        s32 reason = 0;
        u64 value = 0;
    };
    struct Wait {
        u64 tick;
        u64 tsc;
        u64 value;
        s32 reason;
        u8 overlap;
        u8 age;
    };
    struct FlushSlot {
        std::atomic<u64> tick{0};
        std::atomic<u64> tsc{0};
    };
    struct SegStats {
        u64 submissions = 0, held = 0, behind = 0;
        std::array<u64, kReasons> by_reason{};
        std::array<u64, 16> s15{};
    };
    struct CopyStats {
        u64 copies = 0, held = 0, behind = 0, ahead = 0;
        std::array<u64, kReasons> by_reason{};
        std::array<u64, 16> s15{};
    };
    struct WaitStats {
        std::array<u64, 16> by_class{};
        u64 resolved = 0, dropped = 0;
        std::array<u64, 4> by_age{};
        std::array<u64, 6> by_pos{};
        std::array<u64, 6> real_by_pos{};
        u64 record_sum = 0, record_n = 0, real = 0, real_current_late = 0;
    };

    static std::size_t ReasonIndex(s32 reason) {
        return reason < 0 ? kReasons - 1 : std::min<std::size_t>(reason, kReasons - 1);
    }
    static std::size_t S15Cell(u64 value) {
        return (value >> 56) & 0xF;
    }

    // " [raw k.. n]", " [war s.. n]" or " [label n]" for a reason entry.
    static std::string ReasonText(std::size_t reason, u64 count) {
        static constexpr std::array<const char*, 4> names{"label", "gds", "carry", "other"};
        if (reason < 256) {
            return fmt::format(" [raw k{} {}]", reason, count);
        }
        if (reason < 320) {
            return fmt::format(" [war s{} {}]", reason - 256, count);
        }
        return fmt::format(" [{} {}]", names[reason - 320], count);
    }

    // The `count` most frequent entries, highest count first (ties: lower
    // key first).
    template <typename Map>
    static std::vector<std::pair<u64, u64>> Top(const Map& map, std::size_t count) {
        std::vector<std::pair<u64, u64>> top;
        for (const auto& [key, n] : map) {
            if (n != 0) {
                top.emplace_back(key, n);
            }
        }
        count = std::min(count, top.size());
        std::partial_sort(top.begin(), top.begin() + static_cast<std::ptrdiff_t>(count), top.end(),
                          [](const auto& a, const auto& b) {
                              return a.second != b.second ? a.second > b.second : a.first < b.first;
                          });
        top.resize(count);
        return top;
    }
    static std::string TopReasons(const std::array<u64, kReasons>& by_reason) {
        std::vector<std::pair<u64, u64>> entries;
        for (std::size_t i = 0; i < by_reason.size(); ++i) {
            entries.emplace_back(i, by_reason[i]);
        }
        std::string text;
        for (const auto& [reason, n] : Top(entries, 10)) {
            text += ReasonText(reason, n);
        }
        return text;
    }
    static std::string S15Table(const std::array<u64, 16>& cells) {
        static constexpr std::array<const char*, 3> groups{"unk", "same", "other"};
        std::string text;
        for (std::size_t g = 0; g < groups.size(); ++g) {
            text += fmt::format(" {}:{}/{}/{}/{}", groups[g], cells[g * 4], cells[g * 4 + 1],
                                cells[g * 4 + 2], cells[g * 4 + 3]);
        }
        return text;
    }
    static double Ratio(u64 a, u64 b) {
        return b == 0 ? 0.0 : static_cast<double>(a) / static_cast<double>(b);
    }

    void QueueWait(u64 dependency, s32 reason, u64 value) {
        u8 age = 3;
        const u64 ends = VideoCore::g_frame_end_n;
        if (ends >= 2) {
            const auto& ticks = VideoCore::g_frame_end_ticks;
            if (ticks[(ends - 2) % ticks.size()] >= dependency) {
                age = 0;
            } else if (ticks[(ends - 1) % ticks.size()] >= dependency) {
                age = 1;
            } else {
                age = 2;
            }
        }
        if (PendingWaits() >= kWaitSlots) {
            ++wait.dropped;
            return;
        }
        waits[pushed_count % kWaitSlots] = {dependency, capture_tsc,   value,
                                            reason,     capture_class, age};
        ++pushed_count;
    }

    // The flush ring's close time of main `tick`, or 0 when it does not
    // hold the tick.
    u64 Closed(u64 tick) const {
        const FlushSlot& slot = flush_ring[tick % kFlushSlots];
        if (tick == 0 || slot.tick.load(std::memory_order_acquire) != tick) {
            return 0;
        }
        const u64 tsc = slot.tsc.load(std::memory_order_relaxed);
        return slot.tick.load(std::memory_order_acquire) == tick ? tsc : 0;
    }

    // Where in its batch the access of wait `w` was recorded (0..3 quarters,
    // 4 while an earlier batch was open, 5 unknown).
    u32 Position(const Wait& w) {
        const u64 close = Closed(w.tick);
        if (w.tsc == 0 || close == 0 || close < w.tsc) {
            return kPosUnknown;
        }
        u32 pos = kPosUnknown;
        bool earlier = false;
        for (u64 back = 1; back <= 8 && back < w.tick; ++back) {
            const u64 earlier_close = Closed(w.tick - back);
            if (earlier_close == 0 || earlier_close < w.tsc) {
                break;
            }
            earlier = true;
        }
        if (earlier) {
            pos = 4;
        } else if (const u64 prev = w.tick > 1 ? Closed(w.tick - 1) : 0;
                   prev != 0 && prev < close) {
            const double part =
                static_cast<double>(w.tsc - prev) / static_cast<double>(close - prev);
            pos = part < 0.25 ? 0 : part < 0.5 ? 1 : part < 0.75 ? 2 : 3;
        }
        if (pos != kPosUnknown) {
            wait.record_sum += close - w.tsc;
            ++wait.record_n;
        }
        return pos;
    }

    std::string SegmentLine() const {
        std::string sites;
        for (std::size_t s = 0; s < VideoCore::g_lprobe_all_c.size(); ++s) {
            if (VideoCore::g_lprobe_all_c[s] != 0) {
                sites += fmt::format(" s{}={}", s, VideoCore::g_lprobe_all_c[s]);
            }
        }
        return fmt::format("q26 LaneSegCensus (~5 s): segments {} waiting on an unfinished main "
                           "batch {} (mean {:.2f} batches behind) | by site:{} | probe ReadAll by "
                           "site:{} | probes {}",
                           seg.submissions, seg.held, Ratio(seg.behind, seg.held),
                           TopReasons(seg.by_reason), sites, VideoCore::g_lprobe_n);
    }

    std::string WaitLine() const {
        std::string top;
        for (const auto& [key, n] : Top(wait_keys, 10)) {
            const s32 reason = static_cast<s32>(key >> 32);
            const u32 value = static_cast<u32>(key);
            if (reason >= 0 && reason < 256) {
                top += fmt::format(" [raw k{} {:08x} {}]", reason, value, n);
            } else if (reason >= 256 && reason < 320) {
                top += fmt::format(" [war s{} {:08x} {}]", reason - 256, value, n);
            } else {
                top += fmt::format(" [{} {}]",
                                   reason == 320   ? "label"
                                   : reason == 321 ? "gds"
                                                   : "other",
                                   n);
            }
        }
        const auto& c = wait.by_class;
        const auto& p = wait.by_pos;
        const auto& r = wait.real_by_pos;
        return fmt::format(
            "q59 LaneWaitCensus (~5 s): waiting segments resolved {} (dropped {}) | frame age vs "
            "the back's flips ({} seen): >=2 frames old {} previous frame {} current frame {} "
            "unknown {} | overlap: war exact {} / war window, no byte overlap {} / war older-tick "
            "floor {} / war ReadAll floor {} / war new or re-based probe {} / war list overflow {} "
            "/ war grown probe {} / raw note {} / raw coarse {} / label fallback {} / gds {} / "
            "other {} / unknown {} | access position in its batch (record time) <25% {} 25-50% {} "
            "50-75% {} >=75% {} earlier batch {} unknown {} | record time from the access to the "
            "waited batch's close {:.3f} ms mean | real (byte / note overlap) {} of which current "
            "frame and >=75% into its batch {} | real by position <25% {} 25-50% {} 50-75% {} "
            ">=75% {} earlier batch {} unknown {} | label {:#x} writes {} | top (site, "
            "pipeline):{}",
            wait.resolved, wait.dropped, VideoCore::g_frame_end_n, wait.by_age[0], wait.by_age[1],
            wait.by_age[2], wait.by_age[3], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9],
            c[10], c[11], c[12], c[0], p[0], p[1], p[2], p[3], p[4], p[5],
            Ratio(wait.record_sum, wait.record_n) / kCyclesPerMs, wait.real, wait.real_current_late,
            r[0], r[1], r[2], r[3], r[4], r[5], frame_label, VideoCore::g_frame_label_hits, top);
    }

    std::vector<std::string> CopyLines() {
        std::vector<std::string> lines;
        lines.push_back(fmt::format(
            "q33 LaneCopyCensus (~5 s): lane fault copies {} held behind an unfinished main batch "
            "{} (mean {:.2f} batches behind) | lane segments queued ahead {:.1f} per copy | "
            "holding site:{}",
            copy.copies, copy.held, Ratio(copy.behind, copy.held), Ratio(copy.ahead, copy.copies),
            TopReasons(copy.by_reason)));
        std::string draws;
        for (const auto& [key, n] : Top(copy_keys, 8)) {
            const u64 site = key >> 48;
            draws += fmt::format(" [s{} {:012x} {}]", site >= 256 ? site - 256 : site,
                                 key & ((1ull << 48) - 1), n);
        }
        const auto& h = VideoCore::g_s15_size_hist;
        lines.push_back(fmt::format("q34 holding draws:{} | s15 stamps over a probe by size "
                                    "<64K/256K/1M/4M/12M/32M/128M/more {}/{}/{}/{}/{}/{}/{}/{}",
                                    draws, h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7]));
        copy_keys.clear();
        VideoCore::g_s15_size_hist = {};
        lines.push_back(fmt::format("q35 H5 s15 by group and flips 0/1/2/3+: held copies{} | "
                                    "waiting segments{} | q38 window reads lowered by the extent "
                                    "check {}",
                                    S15Table(copy.s15), S15Table(seg.s15),
                                    VideoCore::g_lane_ext_saved));
        VideoCore::g_lane_ext_saved = 0;
        const auto& super = VideoCore::g_lc_super_c;
        lines.push_back(fmt::format("q39 LaneProducerSuper (~5 s): 4 MiB blocks skipped {} | "
                                    "verify compares {} mismatches {} (mode {})",
                                    super[0], super[1], super[2], producer_super));
        VideoCore::g_lc_super_c[0] = 0;
        VideoCore::g_lc_super_c[1] = 0;
        seg.s15 = {};
        copy = {};
        return lines;
    }

    const bool wait_census;
    const u64 frame_label;
    const int producer_super;
    u64 last_seg_report;
    u64 last_copy_report;

    std::array<RingSlot, kRingSlots> ring{};
    u64 ring_count = 0;
    SegStats seg;
    CopyStats copy;
    std::unordered_map<u64, u64> copy_keys;

    u8 capture_class = 0;
    u64 capture_tsc = 0;
    std::array<Wait, kWaitSlots> waits{};
    u64 pushed_count = 0;
    u64 resolved_count = 0;
    WaitStats wait;
    std::unordered_map<u64, u64> wait_keys;
    std::array<FlushSlot, kFlushSlots> flush_ring{};
};

} // namespace Vulkan
