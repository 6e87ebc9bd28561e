// The statistics block of the GPU-direct path (NativeLog): every line the
// native path prints, built from its counters in the order printed. A line
// is Info unless it is a dump line (Warning); lines whose counters are all
// quiet are left out where the format says so, and the lists inside a line
// show only their non-zero entries. The rasterizer writes the lines whose
// level the log shows; tests compare the texts with their goldens.
//
// `NativeLogCounters` holds the counters of the lines that `NativeStats`,
// the timing record and the caches' own statistics do not: the prepared
// members' phase timings and join refusals, the GPU record rings, the
// phases of colour opens, the runs' side of the bindless table, the whole
// draw records' timing and the diagnostic dump counts. Each producer only
// adds to its group; a group no built code raises yet prints zeros.
#pragma once

#include <array>
#include <span>
#include <string>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/native/vk_native_join.h"
#include "video_core/renderer_vulkan/native/vk_native_prep_table.h"
#include "video_core/renderer_vulkan/native/vk_native_span.h"
#include "video_core/renderer_vulkan/diagnostics/vk_native_timing.h"

namespace Vulkan {

struct BindlessStats;
struct A2MaterialCounters;
struct NativeRingStats;
struct NativePrepPhases;

struct NativeLogLine {
    bool warning{};
    std::string text;
};

// NativePrepare's cycle sums (ORVANE_NATIVE_TIMING) and the join's
// refusals of prepared members (NativeClose).
struct NativePrepLineCounters {
    u64 cycles{}; // whole preparations
    // Per member looked at: head, compute, spans, final.
    std::array<u64, 4> phases{};
    // Inside compute: ring record, stages, vertex block, range checks.
    std::array<u64, 4> compute{};
    // A join refused a prepared member: in all, by the close's reason
    // (entries 0 to 14) and for a dirty member, and the reason-10 closes by
    // where the placement recorded (1 formatted slot, 2 other slot, 3
    // vertex and index).
    u64 refused{};
    std::array<u64, 15> refused_by_close{};
    u64 refused_dirty{};
    std::array<u64, 4> refused_recorded{};
};

// The index of each refusal of NativeRingPrepare in the "refusals" list of
// the NativeGpu ring line: the named refusals below 10 (the vertex streams'
// and the indices' ranges share one), the member stops at their reason
// numbers 10 to 14, a span whose synchronisation failed last.
enum NativeRingLineIndex : u32 {
    kRingNoTag = 0,
    kRingNoRing = 1,
    kRingLifetime = 2,
    kRingRecord = 3,
    kRingImageKey = 4,
    kRingUnion = 5,
    kRingUserDataMask = 6,
    kRingSlot = 7,
    kRingSlotRange = 8,
    kRingVertexOrIndex = 9,
    kRingStopEntry = 10,
    kRingStopIndex = 11,
    kRingStopVertex = 12,
    kRingStopImageHashes = 13,
    kRingStopMasks = 14,
    kRingSpan = 15,
};

// The GPU record rings: NativeRingPrepare, its writers and the ring join.
struct NativeRingLineCounters {
    u64 batches{};
    u64 members{};
    u64 legacy_opens{}; // opens whose ring preparation answered false
    u64 prepare_cycles{};
    u64 spans{};
    // Per batch: records, bases, span syncs, commands.
    std::array<u64, 4> phases{};
    u64 span_bytes{};
    u64 span_hits{};
    // Span-cache hits tested again: recheck failed (race), passed and still
    // CPU-modified (normal-too), passed and clean (MISSED).
    std::array<u64, 3> stale_hits{};
    u64 inherited_batches{};
    u64 join_ok{};
    std::array<u64, 4> join_refused{};
    // NativeRingPrepare's refusals and member stops by NativeRingLineIndex.
    std::array<u64, 16> refusals{};
};

// The NativeGpu ring line's counters from the ring preparation's own
// statistics and phase times: refusals and member stops by
// NativeRingLineIndex, the phases in the line's order (records, bases,
// span syncs, commands).
NativeRingLineCounters NativeRingLineFrom(const NativeRingStats& stats,
                                          const NativePrepPhases& phases);

// A close while the prepared-member table is valid in compare-only mode
// and the draw being executed (`rec_tag`, `rec_member`) is its expected
// member: the join refused that member. Counts it in all and by the
// close's reason (reasons above 14 share entry 14), and for reason 10 also
// as dirty when the dirty epoch moved since the table was written.
void NativeCountPrepRefusal(NativePrepLineCounters& counters, const NativePrepTable& table,
                            u32 rec_tag, u32 rec_member, u32 reason, u64 dirty_epoch);

// Before a join's reason-10 close (its placement recorded or the tick
// moved), under the same condition as NativeCountPrepRefusal: counts entry
// min(`what`, 3) of `refused_recorded`, `what` the placement that recorded
// first (NativeJoinRecorded; 0 when nothing of the join itself recorded).
void NativeCountPrepRecorded(NativePrepLineCounters& counters, const NativePrepTable& table,
                             u32 rec_tag, u32 rec_member, u32 what);

// Successful colour opens: pre-checks, keys + context + image key,
// bindless resolve, vertex + buffers, ring prepare, stream + records.
struct NativeOpenPhaseCounters {
    std::array<u64, 6> cycles{};
    u64 count{};
};

// Adds one successful colour open to the sums: `marks` are the time-stamp
// counter at the start of each phase, `end` after the last; a mark before
// its predecessor (another core's counter) adds 0 for that phase.
void NativeAddOpenPhases(NativeOpenPhaseCounters& counters, const std::array<u64, 6>& marks,
                         u64 end);

// The runs' side of the bindless table (the table counts its resolves).
struct NativeBindlessLineCounters {
    u64 batches{};
    u64 open_fails{};
    u64 join_other_images{};
    u64 join_failed{};
    u64 join_failed_moved{}; // fail 5 of the line
    u64 opener_verify_ok{};
    u64 opener_verify_mismatch{};
    u64 opener_unverified{};
};

// Whole draw records by how the draw went (`last_draw_kind`: 0 none, 1
// joined plain, 2 joined colour, 3 draw tail, 4 and 5 confirmed plain and
// colour prepared member), six more classes for draws that came as members
// of a front-recorded native record.
struct NativeRecordTiming {
    static constexpr u32 kClasses = 12;
    static constexpr u32 ClassOf(u32 last_draw_kind, bool member) {
        return (last_draw_kind < 5 ? last_draw_kind : 5) + (member ? 6 : 0);
    }
    void Note(u32 last_draw_kind, bool member, u64 cycles) {
        classes[ClassOf(last_draw_kind, member)].Add(cycles);
    }
    std::array<NativeTimingStats::Sum, kClasses> classes{};
};

// Dumps of the diagnostic buffers made so far (each bounded: 4, 4, 8).
struct NativeDumpCounts {
    static constexpr u32 kPageTable = 4;
    static constexpr u32 kSegment = 4;
    static constexpr u32 kColour = 8;
    u32 page_table{};
    u32 segment{};
    u32 colour{};
};

struct NativeLogCounters {
    NativePrepLineCounters prep{};
    NativeRingLineCounters ring{};
    NativeOpenPhaseCounters open_phases{};
    NativeBindlessLineCounters bindless{};
    NativeRecordTiming record{};
    NativeDumpCounts dumps{};
};

// What the block is built from besides the counters.
struct NativeLogInputs {
    const NativeStats* stats{};
    const NativeTimingStats* timing{};
    u64 tick_moved{};
    int gpu_mode{};   // AmdGpu::NativeRec::g_gpu_mode
    bool colour_on{}; // VideoCore::g_native_colour
    // The groups above; the dump counts are raised while the block is built.
    NativeLogCounters* counters{};
    // The run validation's counters (ORVANE_NATIVE_REC_RUN), NativePrep
    // with ORVANE_NATIVE_REC_PREP.
    const NativeSpanStats* spans{};
    bool rec_run{};
    bool rec_prep{};
    // The bindless table's counters and slot counts (null: no table yet).
    const BindlessStats* bindless_table{};
    u32 image_slots{};
    u32 sampler_slots{};
    // The pipeline cache's colour-variant claim counters, in their order.
    std::array<u64, 8> colour_claims{};
    // The A2 material memo (null: no memo).
    const A2MaterialCounters* a2_memo{};
    // The host mappings of the diagnostic buffers (empty: no buffer):
    // "native_pt_dbg" (page-table and segment-record compares) and
    // "native_dbg" (the colour variants' attribute compare).
    std::span<const u32> pt_dbg{};
    bool seg_compare{}; // segment records on and Shader::g_native_seg_compare
    std::span<const u32> colour_dbg{};
    // Info lines are built only when the log shows them; the dump lines
    // (Warning) are built, and their dumps counted, either way.
    bool info_shown{true};
};

// The block, in print order: NativePass, NativePt compare with its dumps
// and NativeSeg compare (page-table buffer), NativeCompare (colour dumps),
// NativeRun (ORVANE_NATIVE_REC_RUN), NativePrep (ORVANE_NATIVE_REC_PREP),
// NativeGpu verify and ring (GPU modes), NativeSegCont, NativeSegDyn,
// NativeSegCensus, NativeWhyOther, NativeOpenPhases (timed colour opens),
// NativeDirect (with candidates), NativeBindless (bindless batches or open
// fails), NativeColour claims, A2 material memo (when used),
// NativeRecTiming (timed records), NativeOpenFail (with refused opens),
// NativeColour (with colour variants on) and the NativeTiming lines.
std::vector<NativeLogLine> NativeLogLines(const NativeLogInputs& inputs);

// a / max(b, 1), as the averages print.
double NativePerOne(u64 a, u64 b);
// a / b, 0 when b is 0.
double NativeRatio(u64 a, u64 b);

} // namespace Vulkan
