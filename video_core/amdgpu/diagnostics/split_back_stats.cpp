// Statistics of the split channel's back (see split_back_stats.h).
#include "video_core/amdgpu/diagnostics/split_back_stats.h"
#include "video_core/amdgpu/diagnostics/xq_census.h"

#include <x86intrin.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fmt/format.h>

#include "common/logging/log.h"
#include "common/switches.h"
#include "video_core/amdgpu/defs/registers.h"

namespace AmdGpu::SplitBackStats {

namespace {

// Uses the steady clock, so changes to the system time cannot stretch or shorten a window.
u64 BackStatsNowNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

// The phase accounts, written under the sequence word.
struct BackPhaseAccounts {
    // Odd while an update is under way and even otherwise; ReadPhaseTotals uses it to tell whether
    // its copy is consistent.
    std::atomic<u32> seq{0};
    std::atomic<u64> start{0};
    // 0 means the graphics stream, 1 to 63 the slot of a compute queue. The idle flag below
    // overrides it without erasing it, so the phase goes on after a wait.
    std::atomic<u32> phase{0};
    std::atomic<u32> idle{0};
    std::atomic<u64> gfx{0};
    std::atomic<u64> asc{0};
    std::atomic<u64> idle_total{0};
    // Ticks by compute slot; their sum is what asc holds. Slot 0 stays at zero because phase 0 is
    // charged to gfx.
    std::array<std::atomic<u64>, 64> queues{};
};
BackPhaseAccounts g_phase;

// Waits and their ticks are grouped by the front's state when the back parked, and the histogram
// groups them by length. These are plain integers without a lock, so updating and reading them
// belongs on one thread.
struct BackWakeAccounts {
    std::array<u64, 4> waits{};
    std::array<u64, 4> idle_ticks{};
    std::array<u64, 5> histogram{};
};
BackWakeAccounts g_wake;

// Charges the time since the phase start to the running phase and starts
// a new one; the caller holds the sequence word odd.
void BackPhaseCharge(u64 now) {
    const u64 elapsed = now - g_phase.start.load(std::memory_order_relaxed);
    // Idle is tested before the phase, so a wait is never booked to the stream it interrupted.
    // Running phase 3 from tick 1000 to 1500 adds 500 to asc and 500 to slot 3.
    if (g_phase.idle.load(std::memory_order_relaxed) != 0) {
        g_phase.idle_total.fetch_add(elapsed, std::memory_order_relaxed);
    } else if (const u32 phase = g_phase.phase.load(std::memory_order_relaxed); phase == 0) {
        g_phase.gfx.fetch_add(elapsed, std::memory_order_relaxed);
    } else {
        g_phase.asc.fetch_add(elapsed, std::memory_order_relaxed);
        g_phase.queues[phase & 63].fetch_add(elapsed, std::memory_order_relaxed);
    }
    // The next stretch begins at the tick where this one ended, so no time is lost or counted
    // twice between charges.
    g_phase.start.exchange(now, std::memory_order_relaxed);
}

// Wraps an update in two increments, which make the sequence word odd and then even again. This
// needs a single writer and no nesting: a second writer would turn 5 into 6 in the middle of the
// first update, and readers would accept half-written accounts.
template <typename F>
void BackPhaseWrite(F&& update) {
    g_phase.seq.fetch_add(1, std::memory_order_seq_cst);
    update();
    g_phase.seq.fetch_add(1, std::memory_order_seq_cst);
}

// One compute queue's latency statistics.
struct AscQueueStats {
    // The open group of labelled submissions.
    bool group_open = false;
    // Set once a label is released while the group is open. Groups that close without one are left
    // out of the statistics.
    bool group_labelled = false;
    u64 group_first = 0;
    u64 group_last = 0;
    u64 group_subs = 0;
    // The pending submission.
    std::array<u64, 5> stamps{};
    u64 front_ts = 0;
    // Zero until a submission of this queue has reached the back; NoteAscRelease takes that as a
    // reason to stop early.
    u64 back_ts = 0;
    u64 labels = 0;
    // Window counts.
    u64 subs = 0;
    u64 no_label = 0;
    u64 groups = 0;
    u64 grouped_subs = 0;
    // The sums below are raw ticks; dividing by the number of groups or submissions and converting
    // to microseconds happens only when the log line is made.
    u64 submit_span = 0;
    u64 submit_to_front = 0;
    u64 submit_to_back = 0;
    std::array<u64, 6> tail_hist{};
    // Releases of the queue on the back (NoteAscRelease).
    u64 releases = 0;
    // From here on the release counts and the to_label sums run on across windows. The log clears
    // only the window counts, so these go back to zero through ResetAscRing alone.
    u64 deferred_releases = 0;
    u64 last_label = 0;
    // The pending submission's labels and the phase accounts when it
    // reached the back; its first label splits the time since.
    u64 pending_labels = 0;
    PhaseTotals pending_start{};
    // Submissions that got a first label. Each to_label sum below has one addend for each of them.
    u64 labelled = 0;
    u64 to_label_ticks = 0;
    u64 to_label_gfx = 0;
    u64 to_label_own = 0;
    u64 to_label_other = 0;
    u64 to_label_idle = 0;
};
// Indexed by the marker's slot, which is the queue id plus 1. Index expressions are masked with 63
// to stay inside the array.
std::array<AscQueueStats, 64> g_asc{};

// The graphics submissions' distance to the newest EOP label (written by
// the submitting threads, read and reset by the back's window).
struct FrameFenceStats {
    std::atomic<u64> submits{0};
    std::atomic<u64> ticks{0};
    std::array<std::atomic<u64>, 5> histogram{};
};
FrameFenceStats g_frame_fence;
// Bucket limits in ticks, matching the microsecond labels at 3.5 GHz: 350,000 ticks are 100 us and
// 10,500,000 are 3000 us. Four limits give five buckets.
constexpr std::array<u64, 4> kFrameFenceBounds{350'000, 1'050'000, 3'500'000, 10'500'000};
// Zero means that no window is running; the next end-of-submission marker then starts one.
u64 g_asc_window_ns = 0;
u64 g_asc_window_tsc = 0;

// The longest pause between two submissions of one group, 3 ms at 3.5 GHz.
constexpr u64 kAscGroupGap = 10'500'000;
constexpr std::array<u64, 5> kAscTailBounds{875'000, 1'750'000, 3'500'000, 7'000'000, 14'000'000};

// Books the open group if it had a label and clears the group state either way. Submissions at
// ticks 1000, 1400 and 2000 add 1 group, 3 submissions and a span of 1000. Calling it with no open
// group books nothing.
void AscCloseGroup(AscQueueStats& queue) {
    if (queue.group_open && queue.group_labelled) {
        ++queue.groups;
        queue.grouped_subs += queue.group_subs;
        queue.submit_span += queue.group_last - queue.group_first;
    }
    queue.group_open = false;
    queue.group_labelled = false;
    queue.group_subs = 0;
}

void AscRingLog(bool has_rasterizer) {
    (void)has_rasterizer;
    const u64 now_ns = BackStatsNowNs();
    const u64 now_tsc = __rdtsc();
    const double seconds = (now_ns - g_asc_window_ns) / 1e9;
    // Measures the counter's rate over the window itself rather than assuming one: 35,000,000,000
    // ticks in 10 seconds give 3500 MHz. Ticks divided by MHz are microseconds, so 7000 ticks
    // become 2 us. The lower limit on the seconds avoids a division by zero.
    const double tsc_mhz = (now_tsc - g_asc_window_tsc) / std::max(seconds, 1e-9) / 1e6;
    const auto us = [tsc_mhz](double ticks) { return tsc_mhz > 0 ? ticks / tsc_mhz : 0.0; };
    if (Common::Log::ShouldLog(Common::Log::Level::Info)) {
        // Starts at 1 because queue slots do; releases noted during the graphics phase land in
        // slot 0 and are not printed.
        for (u32 q = 1; q < g_asc.size(); ++q) {
            const AscQueueStats& queue = g_asc[q];
            if (queue.subs == 0 && queue.groups == 0) {
                continue;
            }
            // A queue can get here with closed groups but no finished submission, so the divisor
            // is kept at 1 or more.
            const double subs = static_cast<double>(std::max<u64>(queue.subs, 1));
            LOG_INFO(Render,
                     "AscRing q{}: window_s={:.1f} tsc_mhz={:.0f} subs={} no_label={} labels={} "
                     "submit->front={:.0f} submit->back={:.0f}",
                     q, seconds, tsc_mhz, queue.subs, queue.no_label, queue.labels,
                     us(queue.submit_to_front / subs), us(queue.submit_to_back / subs));
            if (queue.groups != 0) {
                const double groups = static_cast<double>(queue.groups);
                LOG_INFO(Render,
                         "AscRingGroup q{}: groups={} subs_per_group={:.1f} | mean us: "
                         "submit_span={:.0f}",
                         q, queue.groups, queue.grouped_subs / groups,
                         us(queue.submit_span / groups));
            }
        }
    }
    const WakeCounts wake = ReadWakeCounts();
    LOG_INFO(Render,
             "AscRingBackIdle: window_s={:.1f} back idle ms (waits) by front state at idle "
             "start: front_in_gfx_task={:.1f} ({}) front_in_asc_task={:.1f} ({}) "
             "front_waits_for_guest={:.1f} ({}) unknown={:.1f} ({}) | "
             "idle_hist_approx[<5,<20,<100,<500,>=500 us]={}/{}/{}/{}/{}",
             seconds, us(wake.idle_ticks[1]) / 1000, wake.waits[1], us(wake.idle_ticks[2]) / 1000,
             wake.waits[2], us(wake.idle_ticks[3]) / 1000, wake.waits[3],
             us(wake.idle_ticks[0]) / 1000, wake.waits[0], wake.histogram[0], wake.histogram[1],
             wake.histogram[2], wake.histogram[3], wake.histogram[4]);
    const PhaseTotals totals = ReadPhaseTotals();
    LOG_INFO(Render,
             "AscRingBackSplit: window_s={:.1f} back ms: gfx_stream={:.1f} "
             "asc_streams={:.1f} idle={:.1f}",
             seconds, us(totals.gfx) / 1000, us(totals.asc) / 1000, us(totals.idle) / 1000);
    LOG_INFO(Render, "{}", FrameFenceLine(ReadFrameFence(), tsc_mhz));
    g_frame_fence.submits.store(0, std::memory_order_relaxed);
    g_frame_fence.ticks.store(0, std::memory_order_relaxed);
    for (std::atomic<u64>& bucket : g_frame_fence.histogram) {
        bucket.store(0, std::memory_order_relaxed);
    }
    // Open groups and pending submissions are deliberately not among the cleared fields: a group
    // that spans the window's end is counted in the window where it closes.
    for (AscQueueStats& queue : g_asc) {
        queue.subs = queue.no_label = queue.groups = queue.grouped_subs = 0;
        queue.submit_span = queue.submit_to_front = queue.submit_to_back = 0;
        queue.labels = 0;
        queue.tail_hist = {};
    }
    g_wake = {};
    // The readings that ended this window start the next one, so the windows adjoin without a gap.
    g_asc_window_ns = now_ns;
    g_asc_window_tsc = now_tsc;
}

// Back cycle accounts.
struct BackCycleWindow {
    bool started = false;
    u64 start_ns = 0;
    u64 start_tsc = 0;
    u64 start_cpu_ns = 0;
    u64 records = 0;
    // Indexed by the low four bits of the record type, for both the ticks and the counts.
    std::array<u64, 16> ticks{};
    std::array<u64, 16> counts{};
};
BackCycleWindow g_cycles;

// The clock belongs to the calling thread, so two readings can be subtracted only if both were
// taken on the same one.
u64 BackThreadCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<u64>(ts.tv_sec) * 1'000'000'000ull + static_cast<u64>(ts.tv_nsec);
}

} // namespace

bool RingLatency() {
    // The switch is read once, on the first call; later changes to the environment have no effect.
    static const bool on = Common::Switch::Flag(Common::Switch::Env("ORVANE_ASC_RING_LATENCY"));
    return on;
}

// Copies the accounts without a lock and retries until the sequence word is even and the same
// before and after. The running phase is included only up to its last charge. Calling this from
// inside a BackPhaseWrite update would spin for ever, as the word is odd there.
PhaseTotals ReadPhaseTotals() {
    PhaseTotals totals{};
    for (;;) {
        const u32 before = g_phase.seq.load(std::memory_order_seq_cst);
        if ((before & 1) != 0) {
            _mm_pause();
            continue;
        }
        totals.gfx = g_phase.gfx.load(std::memory_order_relaxed);
        totals.asc = g_phase.asc.load(std::memory_order_relaxed);
        totals.idle = g_phase.idle_total.load(std::memory_order_relaxed);
        for (u32 i = 0; i < totals.queues.size(); ++i) {
            totals.queues[i] = g_phase.queues[i].load(std::memory_order_relaxed);
        }
        if (g_phase.seq.load(std::memory_order_seq_cst) == before) {
            return totals;
        }
        _mm_pause();
    }
}

void PhaseIdleBegin() {
    BackPhaseWrite([] {
        // The charge has to come before the idle flag is set; the other way round, the work done
        // up to now would be booked as idle time.
        BackPhaseCharge(__rdtsc());
        g_phase.idle.exchange(1, std::memory_order_relaxed);
    });
}

// Called when the back wakes. It takes the phase start as the moment of parking, so PhaseIdleBegin
// must have run just before the wait. The time goes straight to the idle total because its length
// is also needed below. The phase is untouched, so the interrupted stream continues.
void WakeCensus(u32 front_state_at_park) {
    u64 parked = 0;
    BackPhaseWrite([&parked] {
        const u64 now = __rdtsc();
        const u64 old_start = g_phase.start.load(std::memory_order_relaxed);
        parked = now - old_start;
        g_phase.idle_total.fetch_add(parked, std::memory_order_relaxed);
        g_phase.start.exchange(now, std::memory_order_relaxed);
        g_phase.idle.exchange(0, std::memory_order_relaxed);
    });
    const u32 state = front_state_at_park & 3;
    ++g_wake.waits[state];
    g_wake.idle_ticks[state] += parked;
    // Limits of 5, 20, 100 and 500 us at 3.5 GHz. The search finds the first limit above the wait,
    // so a wait equal to a limit goes into the next bucket: 20,000 ticks land in bucket 1 and
    // exactly 70,000 in bucket 2.
    constexpr std::array<u64, 4> kBounds{17'500, 70'000, 350'000, 1'750'000};
    const auto bucket = std::upper_bound(kBounds.begin(), kBounds.end(), parked) - kBounds.begin();
    ++g_wake.histogram[static_cast<size_t>(bucket)];
}

// Returns a copy, so the log can go on using it after the accounts are cleared.
WakeCounts ReadWakeCounts() {
    return {g_wake.waits, g_wake.idle_ticks, g_wake.histogram};
}

// Acts on the three marker kinds in the record stream: 1 switches the phase, 2 reports a
// submission that has reached the back, and 3 ends a submission and drives the log window.
void LatencyMarker(const CpSplit::RecordHeader& header, bool has_rasterizer) {
    struct MarkerPayload {
        u32 kind;
        u32 slot;
        std::array<u64, 5> stamps;
        u64 front_ts;
    };
    MarkerPayload marker{};
    // Copies no more than the struct holds. If the payload is shorter, the remaining fields keep
    // their zeros.
    std::memcpy(&marker, header.Payload(), std::min<size_t>(header.PayloadBytes(), sizeof(marker)));
    const u32 queue_index = marker.slot & 63;
    AscQueueStats& queue = g_asc[queue_index];
    switch (marker.kind) {
    case 1:
        BackPhaseWrite([queue_index] {
            // Charges the old phase before the new slot is stored, or its time would go to the
            // wrong stream. Slot 0 switches back to graphics.
            BackPhaseCharge(__rdtsc());
            g_phase.phase.exchange(queue_index, std::memory_order_relaxed);
            g_phase.idle.exchange(0, std::memory_order_relaxed);
        });
        return;
    case 2: {
        const u64 first = marker.stamps[0];
        // A pause of up to 10,500,000 ticks keeps the group open, and one tick more starts a new
        // group. The subtraction is unsigned, so a stamp earlier than the last one wraps to a huge
        // pause and also starts a new group.
        if (queue.group_open && first - queue.group_last < kAscGroupGap + 1) {
            queue.group_last = first;
            ++queue.group_subs;
        } else {
            AscCloseGroup(queue);
            queue.group_open = true;
            queue.group_first = first;
            queue.group_last = first;
            queue.group_subs = 1;
        }
        queue.stamps = marker.stamps;
        queue.front_ts = marker.front_ts;
        queue.back_ts = __rdtsc();
        // Makes the next release count as this submission's first label, and stores the phase
        // totals that its waiting time will be measured from.
        queue.pending_labels = 0;
        queue.pending_start = ReadPhaseTotals();
        queue.submit_to_front += marker.front_ts - first;
        queue.submit_to_back += queue.back_ts - first;
        return;
    }
    case 3: {
        ++queue.subs;
        if (queue.labels == 0) {
            ++queue.no_label;
        }
        const u64 now_ns = BackStatsNowNs();
        // The first end marker only starts the window. As the time is checked here alone, the log
        // waits for a compute submission to end, even if ten seconds passed long ago.
        if (g_asc_window_ns == 0) {
            g_asc_window_ns = now_ns;
            g_asc_window_tsc = __rdtsc();
        } else if (now_ns - g_asc_window_ns >= 10'000'000'000ull) {
            AscRingLog(has_rasterizer);
        }
        return;
    }
    default:
        // Kinds the front never writes.
        return;
    }
}

// The release is credited to the queue whose phase is running, not looked up from the address,
// which is merely remembered. A release made before the phase marker would therefore go to the
// previous queue.
void NoteAscRelease(u64 address, bool deferred) {
    const u32 queue_index = g_phase.phase.load(std::memory_order_relaxed) & 63;
    AscQueueStats& queue = g_asc[queue_index];
    ++queue.releases;
    queue.deferred_releases += deferred ? 1 : 0;
    queue.last_label = address;
    if (queue.back_ts == 0) {
        return; // no submission of this queue has reached the back
    }
    ++queue.labels;
    // Marks the group as labelled only if one is open; once set, the mark stays until the group
    // closes.
    queue.group_labelled |= queue.group_open;
    // Counts the label and lets only the first one through, so each submission adds to the sums
    // below once.
    if (queue.pending_labels++ != 0) {
        return;
    }
    // The first label of the submission: where the back spent the time
    // since the submission reached it.
    const PhaseTotals now = ReadPhaseTotals();
    const PhaseTotals& then = queue.pending_start;
    const u64 own = now.queues[queue_index] - then.queues[queue_index];
    ++queue.labelled;
    queue.to_label_ticks += __rdtsc() - queue.back_ts;
    queue.to_label_gfx += now.gfx - then.gfx;
    queue.to_label_own += own;
    // The compute total includes this queue's own share, so it is taken out to get the other
    // queues. If asc grew by 900 and this queue by 600, 300 go to the others.
    queue.to_label_other += (now.asc - then.asc) - own;
    queue.to_label_idle += now.idle - then.idle;
}

// Writes the kind 2 marker that LatencyMarker reads back, with the current tick as the front's
// time. Missing stamps are sent as zeros.
void EmitAscLatencyMarker(CpSplit::Channel& channel, u32 queue_id,
                          const std::array<u64, 5>* stamps) {
    constexpr u32 kMarkerBytes = 56;
    const u32 kind = 2;
    // Shifted by one because slot 0 stands for the graphics stream.
    const u32 slot = queue_id + 1;
    const std::array<u64, 5> words = stamps != nullptr ? *stamps : std::array<u64, 5>{};
    const u64 now = __rdtsc();
    auto* payload =
        static_cast<u8*>(channel.Reserve(CpSplit::RecordType::LatencyMarker, kMarkerBytes));
    // The offsets 0, 4, 8 and 48 and the size of 56 mirror MarkerPayload in LatencyMarker: two
    // 4-byte words, five 8-byte stamps and the front time. A change to one side needs the same
    // change on the other.
    std::memcpy(payload, &kind, 4);
    std::memcpy(payload + 4, &slot, 4);
    std::memcpy(payload + 8, words.data(), sizeof(words));
    std::memcpy(payload + 48, &now, 8);
    channel.Commit();
}

// Expects the slot, not the queue id. The labels count restarts with each logged window, while the
// other values grow until ResetAscRing.
AscLabelCounts ReadAscLabels(u32 queue_index) {
    const AscQueueStats& queue = g_asc[queue_index & 63];
    return {queue.releases,     queue.deferred_releases, queue.last_label,
            queue.labels,       queue.labelled,          queue.to_label_gfx,
            queue.to_label_own, queue.to_label_other,    queue.to_label_idle};
}

// A group that has been closed reads as 0, as does a queue that never opened one.
u64 OpenGroupSubmissions(u32 queue) {
    return g_asc[queue & 63].group_open ? g_asc[queue & 63].group_subs : 0;
}

// Counts labelled groups only, and starts again from zero after each logged window.
u64 ClosedGroups(u32 queue) {
    return g_asc[queue & 63].groups;
}

void ResetAscRing() {
    g_asc = {};
    // With the window start at zero, the next end marker begins a new window and takes fresh
    // readings of both clocks. The phase and wake accounts are not touched here.
    g_asc_window_ns = 0;
    g_frame_fence.submits.store(0, std::memory_order_relaxed);
    g_frame_fence.ticks.store(0, std::memory_order_relaxed);
    for (std::atomic<u64>& bucket : g_frame_fence.histogram) {
        bucket.store(0, std::memory_order_relaxed);
    }
}

void NoteGfxSubmit(u64 now) {
    const u64 label = g_last_eop_label_tsc.load(std::memory_order_relaxed);
    // Skips submissions with no label before them. A label at or after `now` is skipped as well,
    // since the unsigned subtraction below would wrap to a huge gap.
    if (label == 0 || label >= now) {
        return;
    }
    const u64 gap = now - label;
    // A gap of 700,000 ticks is below the second limit of 1,050,000 and goes into bucket 1,
    // printed as <300 us.
    const size_t bucket = static_cast<size_t>(
        std::upper_bound(kFrameFenceBounds.begin(), kFrameFenceBounds.end(), gap) -
        kFrameFenceBounds.begin());
    g_frame_fence.histogram[bucket].fetch_add(1, std::memory_order_relaxed);
    g_frame_fence.submits.fetch_add(1, std::memory_order_relaxed);
    g_frame_fence.ticks.fetch_add(gap, std::memory_order_relaxed);
}

// Loads the values one by one while other threads may be adding, so the histogram's sum can
// briefly differ from the number of submissions.
FrameFenceCounts ReadFrameFence() {
    FrameFenceCounts counts{g_frame_fence.submits.load(std::memory_order_relaxed),
                            g_frame_fence.ticks.load(std::memory_order_relaxed),
                            {}};
    for (size_t i = 0; i < counts.histogram.size(); ++i) {
        counts.histogram[i] = g_frame_fence.histogram[i].load(std::memory_order_relaxed);
    }
    return counts;
}

std::string FrameFenceLine(const FrameFenceCounts& counts, double tsc_mhz) {
    // Ticks per submission divided by MHz: 7,000,000 ticks over 4 submissions at 3500 MHz give 500
    // us. No submissions or no known rate print as 0. The mean uses the measured rate, while the
    // histogram's limits are fixed ticks, hence "approx" in the line.
    const double mean =
        counts.submits == 0 || tsc_mhz <= 0
            ? 0.0
            : static_cast<double>(counts.ticks) / static_cast<double>(counts.submits) / tsc_mhz;
    return fmt::format("AscRingFrameFence: gfx_submits={} mean_us_since_last_eop_label={:.0f} "
                       "hist_approx[<100,<300,<1000,<3000,>=3000 us]={}/{}/{}/{}/{}",
                       counts.submits, mean, counts.histogram[0], counts.histogram[1],
                       counts.histogram[2], counts.histogram[3], counts.histogram[4]);
}

void BackCyclesNote(u32 type, u64 ticks) {
    g_cycles.ticks[type & 15] += ticks;
    ++g_cycles.counts[type & 15];
    // Reads the clocks only at every 4096th record, which keeps the cost per record low. A window
    // can therefore overrun its ten seconds by the time those records take.
    if ((++g_cycles.records & 4095) != 0) {
        return;
    }
    const u64 now_ns = BackStatsNowNs();
    if (!g_cycles.started) {
        // The records before the first start have no start time to go with them, so they are
        // thrown away and counting begins afresh.
        g_cycles = {};
        g_cycles.started = true;
        g_cycles.start_ns = now_ns;
        g_cycles.start_tsc = __rdtsc();
        g_cycles.start_cpu_ns = BackThreadCpuNs();
        return;
    }
    if (now_ns - g_cycles.start_ns < 10'000'000'000ull) {
        return;
    }
    const double seconds = (now_ns - g_cycles.start_ns) / 1e9;
    const double ghz = (__rdtsc() - g_cycles.start_tsc) / seconds / 1e9;
    // Ticks divided by GHz are nanoseconds. At 3.5 GHz, 35,000,000 ticks are 10 ms, which over a
    // 10-second window print as 1.0 ms per s.
    const auto ms_per_s = [&](u64 t) { return ghz > 0 ? t / ghz / 1e6 / seconds : 0.0; };
    if (Common::Log::ShouldLog(Common::Log::Level::Info)) {
        const double cpu = (BackThreadCpuNs() - g_cycles.start_cpu_ns) / 1e9 / seconds * 100.0;
        LOG_INFO(Render,
                 "BackCycles2: thread_cpu={:.1f}% of wall | producer waits ms per s: "
                 "chunk_space={:.1f} drain={:.1f}",
                 cpu, 0.0, 0.0);
        u64 all = 0;
        for (const u64 t : g_cycles.ticks) {
            all += t;
        }
        const auto& t = g_cycles.ticks;
        const auto& n = g_cycles.counts;
        // Whatever remains after the five record types that have their own column. The sum runs
        // over all 16 slots, so this cannot go below zero.
        const u64 other = all - t[5] - t[6] - t[7] - t[8] - t[1];
        LOG_INFO(Render,
                 "BackCycles: window_s={:.1f} ghz={:.3f} | ms per s: records={:.1f} draw={:.1f} "
                 "dispatch={:.1f} packet={:.1f} call={:.1f} regwrite={:.1f} other={:.1f} | per s: "
                 "draws={:.0f} dispatches={:.0f} packets={:.0f} calls={:.0f} regwrites={:.0f}",
                 seconds, ghz, ms_per_s(all), ms_per_s(t[5]), ms_per_s(t[6]), ms_per_s(t[7]),
                 ms_per_s(t[8]), ms_per_s(t[1]), ms_per_s(other), n[5] / seconds, n[6] / seconds,
                 n[7] / seconds, n[8] / seconds, n[1] / seconds);
    }
    g_cycles = {};
    // Keeps the window marked as started, so the next 4096 records count instead of being dropped
    // as at the first start.
    g_cycles.started = true;
    g_cycles.start_ns = now_ns;
    g_cycles.start_tsc = __rdtsc();
    g_cycles.start_cpu_ns = BackThreadCpuNs();
}

// Takes the starting values of all three clocks together. It must run on the thread whose CPU time
// is to be reported, and the closing CPU reading has to come from that thread too.
void BackTotalsStart() {
    g_back_totals = {};
    g_back_totals.start_tsc = __rdtsc();
    g_back_totals.start_ns = BackStatsNowNs();
    g_back_totals.start_cpu_ns = BackThreadCpuNs();
}

u64 ThreadCpuNs() {
    return BackThreadCpuNs();
}

// Takes the closing clock values as arguments and reads no clock itself. A closing value not above
// its start counts as zero, which avoids unsigned wrap and division by zero. With 7,000,000,000
// ticks in 2 seconds the rate is 3.5 GHz, and 3,500,000,000 ticks of execution are 1000 ms.
std::string BackTotalsLine(const BackTotals& totals, u64 now_tsc, u64 now_ns, u64 now_cpu_ns) {
    const double seconds =
        now_ns > totals.start_ns ? static_cast<double>(now_ns - totals.start_ns) / 1e9 : 0.0;
    const double ghz = seconds > 0 && now_tsc > totals.start_tsc
                           ? static_cast<double>(now_tsc - totals.start_tsc) / seconds / 1e9
                           : 0.0;
    const double ms = ghz > 0 ? static_cast<double>(totals.ticks) / ghz / 1e6 : 0.0;
    const double cpu_ms = now_cpu_ns > totals.start_cpu_ns
                              ? static_cast<double>(now_cpu_ns - totals.start_cpu_ns) / 1e6
                              : 0.0;
    return fmt::format("BackCycles total: {} records, {:.1f} ms executing them over {:.1f} s "
                       "(~{:.3f} GHz), back thread CPU {:.1f} ms",
                       totals.records, ms, seconds, ghz, cpu_ms);
}

// Hashes chosen register ranges and key bytes with 64-bit FNV-1a, then mixes in a few flag bits.
// The result depends on the order of the ranges, so rearranging them changes every key.
u64 RenderKey(const Regs& regs, std::span<const u8> key) {
    constexpr u64 kPrime = 0x100000001B3ull;
    u64 h = 0xCBF29CE484222325ull;
    const auto add = [&h](u8 b) { h = (h ^ b) * kPrime; };
    const auto add_regs = [&](u32 first, u32 count) {
        for (u32 r = first; r < first + count; ++r) {
            const u32 value = regs.reg_array[r];
            for (u32 i = 0; i < 4; ++i) {
                // Feeds each register in from its low byte up, so the hash does not depend on the
                // machine's byte order.
                add(static_cast<u8>(value >> (8 * i)));
            }
        }
    };
    add_regs(0xA000, 32);
    add_regs(0xA080, 32);
    add_regs(0xA200, 16);
    add_regs(0xA318, 120);
    const auto add_bytes = [&](u32 first, u32 last) {
        // The last index is included. A short key simply adds fewer bytes and is never read past
        // its end.
        for (u32 i = first; i <= last && i < key.size(); ++i) {
            add(key[i]);
        }
    };
    add_bytes(180, 183);
    add_bytes(184, 247);
    add_bytes(320, 329);
    add_bytes(332, 335);
    const u8 b = key.size() > 336 ? key[336] : 0;
    // Keeps bits 0 and 1 in place and moves bit 2 to bit 4, ignoring the rest: 7 becomes 3 | 16 =
    // 19. A key without byte 336 counts as 0.
    const u64 t = static_cast<u64>((b & 3) | ((b & 4) << 2));
    // Multiplying by an odd number loses nothing modulo 2^64, so different values of h ^ t still
    // give different keys.
    return (h ^ t) * 0x9FFAAC085635BC91ull;
}

void NoteInOrderPosition(u64 read_pos) {
    t_inorder_pos = read_pos;
    u64 head = g_early_w_head.load(std::memory_order_acquire);
    const u64 tail = g_early_w_tail.load(std::memory_order_acquire);
    // Drops the early writes that lie before the in-order position. It stops at the first entry
    // that does not, so it counts on positions rising along the ring. With entries at 100, 200 and
    // 300 and a position of 200, only the first is dropped.
    while (head < tail && g_early_writes[head % kEarlyWrites].pos < read_pos) {
        ++head;
    }
    // Stored with release order after the entries were read, so a thread that loads the new head
    // with acquire order knows this one is done with them.
    g_early_w_head.store(head, std::memory_order_release);
}

} // namespace AmdGpu::SplitBackStats

namespace AmdGpu {

// The two records are independent: the caller's flag decides the census and the environment switch
// the latency statistics. Only the census uses the queue argument; NoteAscRelease goes by the
// running phase.
void NoteAscReleaseCycles(u64 address, bool deferred, u32 queue, bool census) {
    if (census) {
        GlobalCrossQueueCensus().NoteBackRelease(queue);
    }
    if (SplitBackStats::RingLatency()) {
        SplitBackStats::NoteAscRelease(address, deferred);
    }
}

} // namespace AmdGpu
