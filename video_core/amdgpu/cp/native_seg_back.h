// Native segment records on the back: a segment record (type 11) executed as
// one native segment the rasterizer replays, or member by member; and the
// check of the index address, count and instances the front predicted for a
// segment member against the back's registers.
#pragma once

#include <array>
#include <string>

#include "common/types.h"

namespace AmdGpu {

struct Regs;

// Refusal reasons of a segment (1..11): the rasterizer's evaluation gives
// 1..8, the back adds 9 (the replay did not take it), 10 (materials) and
// 11 (any other).
inline constexpr u32 kSegRefuseOpen = 9;
inline constexpr u32 kSegRefuseMaterials = 10;
inline constexpr u32 kSegRefuseOther = 11;

// What the back needs of the rasterizer and the draw-record executor to run
// a segment record (the command processor fills it; tests give their own).
struct SegBackEnv {
    Regs* regs = nullptr; // the back's register mirror
    int mode = 0;         // ORVANE_NATIVE_SEGX: 1 or 2
    void* context = nullptr;
    // 0 when the segment can be replayed natively, else a reason 1..8.
    u32 (*evaluate)(void* context, const u8* record, u64 bytes, const u8* head) = nullptr;
    // The extra materials' stages (j = 1 .. count - 1) from their first
    // members' records: false when a material's first stage has no Info.
    bool (*read_material)(void* context, u32 slot, const u8* member) = nullptr;
    // Enters and leaves the rasterizer's segment context around the head's
    // draw; `replay` is false when the segment was refused already. Leave
    // returns the rasterizer's result word.
    void (*enter)(void* context, const u8* record, bool replay, u32 remaining,
                  u32 materials) = nullptr;
    u32 (*leave)(void* context) = nullptr;
    // The members still to come while a member runs (0 when none).
    void (*remaining)(void* context, u32 members) = nullptr;
    // Executes one draw record's payload.
    void (*draw)(void* context, const u8* member) = nullptr;
};

// Counters of the segment records (printed and cleared by their window).
struct SegBackCounts {
    u64 segments = 0;
    u64 members = 0;
    u64 evaluated_ok = 0;
    u64 refused = 0;
    std::array<u64, 12> refused_by{}; // reasons 1..11
    std::array<u64, 4> op_kinds{};
    u64 cycles = 0;
    u64 replayed_segments = 0;
    u64 replayed_members = 0;
    u64 singles = 0;
    std::array<u64, 4> material_buckets{};
    u64 extra_materials = 0;
    u64 warned = 0;
    u64 window_calls = 0;
    u64 window_start = 0;
};
SegBackCounts& SegBack();
std::string SegBackLine(const SegBackCounts& counts, int mode);

// The line logged once, at the process's first segment record of several
// members: its member count, the mode and how it was drawn (`reason` is its
// refusal reason, `replayed` whether the rasterizer replayed it whole).
std::string SegBackFirstLine(u32 members, int mode, u32 reason, bool replayed);

// Executes the segment record `payload` of `bytes`; the mirror registers it
// changes are restored before it returns. False when the record is too
// short for what it claims (nothing executed).
bool ExecuteSegmentPayload(const u8* payload, u64 bytes, const SegBackEnv& env);

// The back's check of a segment member's predicted index address, count and
// instances (`NativeSegBBack`), and the rasterizer's outcome of the draw.
struct SegBackCheckCounts {
    u64 predicted = 0;
    u64 ok = 0;
    u64 mismatch = 0;
    u64 opener = 0;
    u64 legacy_join = 0;
    u64 ring_confirm = 0;
    u64 generic = 0;
    u64 other = 0;
    u64 window_calls = 0;
    u64 window_start = 0;
};
SegBackCheckCounts& SegBackChecks();
// `record` is a draw record's payload; `outcome` and `opener_mark` are the
// rasterizer's draw outcome and segment mark.
void NativeSegBBack(const u8* record, const Regs& regs, u32 outcome, bool opener_mark);

} // namespace AmdGpu
