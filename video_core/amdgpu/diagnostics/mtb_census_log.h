// The MTB census's counting around each record the back executes and its
// report (MtbLog): segments of at most ORVANE_MTB_SEGMENT draws cut at every
// synchronisation point, which draws needed host work or read what an
// earlier draw of their segment wrote, the cycles of each kind and the
// Amdahl figures for two and four threads. Back thread only.
#pragma once

#include <array>
#include <string>

#include "common/types.h"
#include "video_core/amdgpu/channel/cp_split.h"

namespace AmdGpu::MtbCensus {

inline constexpr u32 kSeqpointKinds = 6;
inline constexpr u32 kEvents = 10;
// Draws between two reports (the low 23 bits of the draw count are 0).
inline constexpr u64 kLogEvery = u64{1} << 23;

struct Counters {
    // Kept across windows: the open segment.
    u64 seg_draws = 0;
    bool seg_bailed = false;
    bool seg_dependent = false;
    // The window.
    u64 draws = 0;
    u64 parallel_draws = 0;
    u64 parallel_cycles = 0;
    u64 serial_cycles = 0;
    u64 seqpoints = 0;
    u64 seqpoint_cycles = 0;
    u64 dma_noop = 0;
    u64 bookkeeping = 0;
    u64 other_cycles = 0;
    u64 segments = 0;
    u64 bailed_segments = 0;
    u64 segment_draws = 0;
    std::array<u64, kEvents> first_bails{};
    u64 dependent_draws = 0;
    u64 segments_with_dependent = 0;
    u64 tail_draws = 0;
    std::array<u64, kSeqpointKinds> total{};
    std::array<u64, kSeqpointKinds> in_batch{};
    std::array<u64, kSeqpointKinds> pass_kept{};
    std::array<u64, kSeqpointKinds> pass_ended{};
    u64 submits = 0;
    u64 tick_reads = 0;
};

// What is sampled before and after a record: whether a rendering pass is
// open, the draw scheduler's current tick, the thread's tick reads.
struct Sample {
    bool pass_open = false;
    u64 tick = 0;
    u64 tick_reads = 0;
};

// The process's counters.
Counters& Block();
// ORVANE_MTB_SEGMENT: draws per segment (0 or unset: 128).
u32 SegmentLength();
// Before a record: closes a full segment at a draw or dispatch and clears
// the draw's notes.
void Before(const CpSplit::RecordHeader& header);
// After a record that took `cycles`.
void After(const CpSplit::RecordHeader& header, u64 cycles, const Sample& before,
           const Sample& after);
// Closes the open segment.
void SegClose();
// The report's two lines, then the window is cleared (the lines are logged
// when the threshold admits Info).
void MtbLog();
std::string CensusLine(const Counters& counters, u32 segment);
std::string P1dLine(const Counters& counters);

} // namespace AmdGpu::MtbCensus
