// The shadow parse's comparison: both parses of a DCB (the front's own and a
// lean worker's) are reduced to lists of 64-bit events by one commit sink
// (`EventSink`), and the thread that finishes second compares the lists
// (`Compare`). The result is counters and a bounded number of warnings and
// dumps that locate the first difference.
//
// An event holds its kind in bits 56 to 63 and its value in bits 0 to 55:
// 1 a register write, 2 a clear state, 3 an extent, 4 an epoch record, 5 to
// 10 a draw record's head, 11 to 15 each bound stage with its user data and
// flattened words, 16 to 22 the draw's vertex inputs, 23 a posted packet, 30
// any other record (its type).
#pragma once

#include <array>
#include <atomic>
#include <string>
#include <vector>

#include "common/types.h"
#include "video_core/amdgpu/channel/cp_split.h"

namespace AmdGpu::Lean {

struct JobSlot;

// The event kinds (bits 56 to 63).
enum EventKind : u8 {
    kEventRegister = 1,
    kEventClearState = 2,
    kEventExtent = 3,
    kEventEpoch = 4,
    kEventDrawPipeline = 5,
    kEventDrawArgs = 6,
    kEventDrawEpoch = 7,
    kEventDrawNative = 8,
    kEventDrawAddress = 9,
    kEventDrawShape = 10,
    kEventStage = 11,
    kEventStageBase = 12,
    kEventStageCounts = 13,
    kEventUserData = 14,
    kEventFlat = 15,
    kEventVertexInputs = 16,
    kEventAttribute0 = 17,
    kEventAttribute1 = 18,
    kEventAttribute2 = 19,
    kEventAttribute3 = 20,
    kEventBinding0 = 21,
    kEventBinding1 = 22,
    kEventPacket = 23,
    kEventOther = 30,
};

constexpr u64 Event(u8 kind, u64 value) {
    return (u64{kind} << 56) | (value & 0x00FFFFFFFFFFFFFFull);
}

// The commit sink of a channel: appends the record's events to `list`.
// Register writes come from the channel itself (kind 1).
void EventSink(std::vector<u64>& list, const CpSplit::RecordHeader& header);

// Process-wide counters of the comparison.
struct CompareStats {
    std::atomic<u64> packets{0};
    std::atomic<u64> draws{0};
    std::atomic<u64> other{0};
    std::atomic<u64> epoch_events{0};
    std::atomic<u32> first_epoch{0};
    std::array<std::atomic<u64>, 32> stops{};
    std::array<std::atomic<u64>, 256> stop_opcodes{};
    std::atomic<u64> parity_unchanged{0};
    std::atomic<u64> parity_changed{0};
    std::atomic<u64> lag_excluded{0};
    std::atomic<u64> compared{0};
    std::atomic<u64> bad{0};
    std::atomic<u64> worker_events{0};
    std::atomic<u64> no_mark{0};
    std::array<std::atomic<u64>, 32> first_kinds{};
    std::atomic<u32> user_data_dumps{0};
};
CompareStats& GlobalCompareStats();

// What one comparison found (the statistics window's share of it).
struct CompareOutcome {
    bool compared = false;
    bool bad = false;
    bool no_mark = false;
    bool lag_excluded = false;
    bool parity_unchanged = false;
    bool parity_changed = false;
    u32 first_kind = 0; // with `bad`
    u64 worker_events = 0;
    u64 epoch_events = 0;
    u32 first_epoch = 0; // low byte of the first epoch event's opcode | 0x100
};

// Compares the front's and the worker's events of a finished shadow job
// into `stats` and frees nothing: the caller frees the slot.
CompareOutcome Compare(JobSlot& slot, CompareStats& stats);
// The pool's comparison hook: the process's counters.
void CompareGlobal(JobSlot& slot);

// "worker spans compared {} BAD {} (events {}, no mark {})".
std::string CompareSummary(const CompareStats& stats);

// The packet dump's text of `dcb` up to `end` (exclusive): " index:opcode"
// per packet, register packets with "[offset x count]", " padN" for runs
// of type-2 filler followed by a packet, " index:typeT" ending at a type-0
// or type-1 header.
std::string PacketDump(std::span<const u32> dcb, u64 end);

} // namespace AmdGpu::Lean
