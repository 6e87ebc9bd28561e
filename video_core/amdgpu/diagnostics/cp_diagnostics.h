// Small helpers of the command processor's logs and experimental paths: the
// statistics formatters of the graphics parser (dispatch synchronisation,
// the register scan's busiest opcodes, hexadecimal address lists) and the
// readers of switches whose text several components parse the same way.
// Each reader here is a pure function of the text; its caller reads the
// environment once and keeps the answer.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "common/types.h"

namespace AmdGpu {

// " {:x}" for each of the first min(values, 96) values, concatenated.
inline constexpr std::size_t kHexListLimit = 96;
std::string HexList(std::span<const u64> values);

// The six busiest opcodes of a register scan (256 counters indexed by the
// PM4 opcode byte), largest count first, ties in opcode order: " op0x10=5"
// for each whose count is non-zero.
std::string RegisterScanTop(const std::array<u64, 256>& counts);

// Dispatches of one queue class and the synchronisation packets met between
// them, for the "DispatchSync" lines.
struct DispatchSyncCounters {
    u64 dispatches = 0;
    u64 back_to_back = 0;
    u64 first = 0;
    u64 cs_flush = 0;
    u64 cache_flush = 0;
    u64 ev_other = 0;
    u64 acquire = 0;
    u64 release = 0;
    u64 wait_reg = 0;
    u64 dma = 0;
    u64 write_data = 0;
    u64 eop_eos = 0;
    u64 draw = 0;
    // Event-write packets by event type.
    std::array<u64, 64> event_types{};
};
// The two Info lines of one class: the counters with queue "gfx" (compute
// false) or "asc", then the non-zero event types as " type:count" pairs.
std::array<std::string, 2> DispatchSyncLines(bool compute, const DispatchSyncCounters& counters);

// ORVANE_LEAN_SPLIT_ANY: a decimal; unset or not above 0 gives 0, above
// 65,536 gives 65,536.
u32 LeanSplitAnyFrom(const char* text);
// ORVANE_OCCLUSION_SCALE: a decimal; unset or below 2 gives 1.
u32 OcclusionScaleFrom(const char* text);
// ORVANE_OCCLUSION_TRACE: a decimal; 1 stands for 3,000 lines, unset gives 0.
u32 OcclusionTraceFrom(const char* text);

// LeanSplitAnyFrom over the environment, read once.
u32 LeanSplitAny();

// The occlusion log of the stand-in counter (ORVANE_OCCLUSION_LOG, no real
// queries): the first 16 other events of index 1 or type 0x38/0x3A, the
// first 48 dumps, and every 2,048 dumps a window line with the distinct
// dump addresses (their set is then freed) and the share of end dumps.
class OcclusionStandInLog {
public:
    static constexpr u64 kOtherEvents = 16;
    static constexpr u64 kDumpLines = 48;
    static constexpr u64 kWindowDumps = 2048;

    // An EVENT_WRITE that is no occlusion dump; its line or "".
    std::string NoteOtherEvent(u32 type, u32 index, u64 frame);
    // A stand-in dump at `address` (bit 3: an end dump) finding `had` and
    // `next` at address and address + 8, with fake counter `counter` and
    // fake mode `mode`: the dump's line and the window line, each or "".
    std::array<std::string, 2> NoteDump(u64 address, u64 had, u64 next, u64 counter, u64 frame,
                                        u32 mode);
    u64 DistinctAddresses() const {
        return distinct.size();
    }

private:
    u64 others = 0;
    u64 total = 0;
    u64 window_dumps = 0;
    u64 window_ends = 0;
    u64 window_frame = 0;
    bool window_open = false;
    std::unordered_set<u64> distinct;
};

// The clock and GPU-clock values fences write (ORVANE_GPU_TIMESTAMP_STATS):
// each write counted; the first 400 and every 4,096th are reported as a
// "GpuTimestamp" line with the value's distance from the previous one.
class GpuTimestampStats {
public:
    // The line for this write, or an empty string when it is not reported.
    std::string Note(u64 address, u64 value, std::string_view kind);
    u64 Count() const {
        return count;
    }

private:
    u64 count = 0;
    u64 previous = 0;
};
// A fence's clock value ("eop_clock64", "rel_clock64") or GPU-clock value
// ("eop_perf", "rel_perf") written at `address`; nothing unless the switch
// is on (read once). Called on the back thread only.
void NoteGpuTimestamp(u64 address, u64 value, std::string_view kind);

} // namespace AmdGpu
