// Statistics of the split channel's back: the back cycle accounts
// (ORVANE_BACK_CYCLES), the back's phase accounts and wake census, and the
// asynchronous-compute latency markers (ORVANE_ASC_RING_LATENCY, the
// "AscRing" lines); the render key the stretch paths compare; the early
// invalidation bookkeeping of the back loop. Only the back thread writes
// these, except the phase accounts, which any thread may read.
#pragma once

#include <array>
#include <atomic>
#include <span>
#include <string>

#include "common/types.h"
#include "video_core/amdgpu/channel/cp_split.h"

namespace AmdGpu {
struct Regs;
}

namespace VideoCore {

// The back-cycle statistics sums (ORVANE_BACK_CYCLES, VideoCore::g_lb_on):
// calls and time-stamp-counter cycles of the back's work outside records.
struct BackCycleSums {
    // Renderer wait barriers the front posted (PostWaitBarrier).
    std::atomic<u64> wait_barrier_calls{0};
    std::atomic<u64> wait_barrier_cycles{0};
    // The idle work run on the back: its calls and its four steps (the
    // lazy fence flush, the renderer's end-of-submission work apart from
    // the flush after it, the label bump with its read protections, the
    // GPU-idle interrupt).
    std::atomic<u64> idle_tails{0};
    std::atomic<u64> lazy_fence_cycles{0};
    std::atomic<u64> on_submit_cycles{0};
    std::atomic<u64> protect_fence_cycles{0};
    std::atomic<u64> gpu_idle_irq_cycles{0};
    // Inside the renderer's end-of-submission work: the fault buffer, the
    // image write-backs, the image and sampler collection, the buffer
    // collection.
    std::atomic<u64> fault_buffer_cycles{0};
    std::atomic<u64> image_download_cycles{0};
    std::atomic<u64> texture_gc_cycles{0};
    std::atomic<u64> buffer_gc_cycles{0};
    // The lane split: the early compute service's calls, the renderer's
    // dispatches on the command-processor thread (and those inside the
    // early service), the recording lane's submissions.
    std::atomic<u64> early_service_calls{0};
    std::atomic<u64> early_service_cycles{0};
    std::atomic<u64> cp_dispatches{0};
    std::atomic<u64> cp_dispatch_cycles{0};
    std::atomic<u64> service_dispatches{0};
    std::atomic<u64> service_dispatch_cycles{0};
    std::atomic<u64> lane_submits{0};
    std::atomic<u64> lane_submit_cycles{0};
    // The lane census's notes (also in slot 7 of VideoCore::g_lb).
    std::atomic<u64> lane_note_cycles{0};
};
inline BackCycleSums g_g1;
// Set while the early compute service runs (the back thread only).
inline thread_local bool g_lb_in_service = false;

} // namespace VideoCore

namespace AmdGpu::SplitBackStats {

// ORVANE_ASC_RING_LATENCY.
bool RingLatency();
// With it on: the time-stamp counter at the newest EVENT_WRITE_EOP label the
// back reached.
inline std::atomic<u64> g_last_eop_label_tsc{0};

// A graphics submission at time-stamp counter `now` (ORVANE_ASC_RING_LATENCY,
// any submitting thread): when the back has reached an EOP label before
// `now`, the gap since it is counted in the frame-fence histogram (bounds
// 350,000 / 1,050,000 / 3,500,000 / 10,500,000 ticks) with a count and a
// total.
void NoteGfxSubmit(u64 now);
struct FrameFenceCounts {
    u64 submits;
    u64 ticks;
    std::array<u64, 5> histogram;
};
FrameFenceCounts ReadFrameFence();
// The "AscRingFrameFence" line of a window whose counter ran at `tsc_mhz`.
std::string FrameFenceLine(const FrameFenceCounts& counts, double tsc_mhz);

// What the front is doing (0 unknown, 1 in a graphics task, 2 in a compute
// task, 3 waiting for the guest); read by the back when it parks.
inline std::atomic<u32> front_state{0};
// Back idle cycles (ORVANE_DRAW_COST).
inline thread_local u64 t_back_idle_cyc = 0;

// The back's phase accounts: a sequence word (odd while a writer updates
// the rest), the phase start, the phase (0 graphics, else a compute
// queue), the idle bit, and tick totals.
struct PhaseTotals {
    u64 gfx;
    u64 asc;
    u64 idle;
    std::array<u64, 64> queues;
};
// A consistent copy of the totals (spins while a writer is inside).
PhaseTotals ReadPhaseTotals();
// Starts an idle phase (the back parks).
void PhaseIdleBegin();
// After a park: the parked time to idle, counted by the front's state.
void WakeCensus(u32 front_state_at_park);
struct WakeCounts {
    std::array<u64, 4> waits;
    std::array<u64, 4> idle_ticks;
    std::array<u64, 5> histogram;
};
WakeCounts ReadWakeCounts();

// A latency marker record (type 10).
void LatencyMarker(const CpSplit::RecordHeader& header, bool has_rasterizer);
// A compute release executed on the back (ORVANE_ASC_RING_LATENCY), for
// the queue of the back's running phase: its releases (`deferred` when the
// fence goes to the GPU) and label address; once a submission of the queue
// has reached the back, its label count, the open group marked labelled,
// and at the submission's first label the time since it reached the back
// split by the phase accounts into graphics, the queue itself, the other
// compute queues and idle.
void NoteAscRelease(u64 address, bool deferred);
struct AscLabelCounts {
    u64 releases;
    u64 deferred;
    u64 last_label;
    u64 labels;
    u64 labelled_submissions;
    u64 to_label_gfx;
    u64 to_label_own;
    u64 to_label_other;
    u64 to_label_idle;
};
AscLabelCounts ReadAscLabels(u32 queue);
// The front's latency marker of a compute submission: a record of type 10
// whose 56-byte payload is u32 2, u32 the queue id + 1, the submission's five
// latency stamps (zeros when it has none) and the front's TSC stamp.
void EmitAscLatencyMarker(CpSplit::Channel& channel, u32 queue_id,
                          const std::array<u64, 5>* stamps);
// The open group of a queue: its submissions (0 when none is open).
u64 OpenGroupSubmissions(u32 queue);
// Closed groups of a queue in the window.
u64 ClosedGroups(u32 queue);
// Forgets every queue's statistics and the frame-fence counts (tests).
void ResetAscRing();

// Adds an executed record's ticks (ORVANE_BACK_CYCLES).
void BackCyclesNote(u32 type, u64 ticks);

// The back loop's totals over its whole run (ORVANE_BACK_CYCLES): the
// time-stamp-counter ticks spent executing main-ring records (a lean job's
// follow and an A2 DCB's replay inside the record that starts them) and
// their count, with the loop's start on both clocks so that the ticks can
// be read as milliseconds, and on the back thread's CPU clock. Only the back
// thread writes them.
struct BackTotals {
    u64 records = 0;
    u64 ticks = 0;
    u64 start_tsc = 0;
    u64 start_ns = 0;
    u64 start_cpu_ns = 0;
};
inline BackTotals g_back_totals;
// Starts the totals (the back loop's start).
void BackTotalsStart();
// The line the back loop logs at its end: "BackCycles total: {} records,
// {:.1f} ms executing them over {:.1f} s (~{:.3f} GHz), back thread CPU {:.1f}
// ms", the ticks turned into milliseconds at the counter's rate measured
// over the loop (`now_tsc`, `now_ns`), and the CPU time the back thread used
// since the start (`now_cpu_ns`; unlike the ticks, it leaves out the time
// the thread was not running, but counts its spinning waits).
std::string BackTotalsLine(const BackTotals& totals, u64 now_tsc, u64 now_ns, u64 now_cpu_ns);
// The calling thread's CPU time in nanoseconds.
u64 ThreadCpuNs();

// The render key: FNV-1a over the colour-target registers and the
// render-target bytes of a graphics pipeline key (at least 337 bytes).
u64 RenderKey(const Regs& regs, std::span<const u8> pipeline_key);

// Early invalidation: guest writes the early compute service made, by the
// ring position of their record; the back drops those it has passed.
struct EarlyWrite {
    u64 pos;
    u64 address;
    u64 size;
};
inline constexpr u32 kEarlyWrites = 512;
inline std::array<EarlyWrite, kEarlyWrites> g_early_writes{};
inline std::atomic<u64> g_early_w_head{0};
inline std::atomic<u64> g_early_w_tail{0};
inline thread_local u64 t_inorder_pos = 0;
// The ring position of the record the early service executes (a written
// binding it makes enters the ring with it).
inline thread_local u64 t_early_pos = 0;
void NoteInOrderPosition(u64 read_pos);
// ORVANE_ASC_EARLY_INV's census: written bindings entered into the ring,
// in-order reads checked against it, and those that met a write from a
// record still ahead of them. The lean statistics window reads and resets
// them.
inline std::atomic<u64> g_early_inv_writes{0};
inline std::atomic<u64> g_early_inv_checks{0};
inline std::atomic<u64> g_early_inv_reads{0};

} // namespace AmdGpu::SplitBackStats

namespace AmdGpu {

// The back's statistics of a compute release it executes: with the
// cross-queue census (`census`), the release of queue tag `queue` is
// counted (the front counts none) and takes the bucket's dispatch mark;
// with ORVANE_ASC_RING_LATENCY, SplitBackStats::NoteAscRelease.
void NoteAscReleaseCycles(u64 address, bool deferred, u32 queue, bool census);

} // namespace AmdGpu
