// Draw and dispatch records of the split channel: what the front writes for
// a draw (record type 5) or a dispatch (type 6) and the back turns back into
// the renderer's inputs. The layouts are fixed: the front (`EmitDraw`,
// `EmitDispatch`) and the back (`ExecuteDrawRecord`, `ExecuteDispatchRecord`,
// `ReadStages`) agree on them through the offsets here.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "common/types.h"
#include "video_core/amdgpu/channel/draw_args.h"
#include "video_core/amdgpu/defs/registers.h"

namespace AmdGpu::CpSplit {

// A draw as the front's renderer half prepared it: the arguments, the draw
// class (0 a real draw), the skip mark and the graphics pipeline found.
struct SplitDraw {
    DrawArgs args;
    u8 draw_class;
    u8 skip;
    std::array<u8, 14> zero;
    const void* pipeline;
};
static_assert(sizeof(SplitDraw) == 64);
static_assert(offsetof(SplitDraw, draw_class) == 40);
static_assert(offsetof(SplitDraw, pipeline) == 56);

// The pipeline's stage slots; the compute stage is the last.
inline constexpr u32 kStageSlots = 6;
inline constexpr u32 kComputeStage = 5;
inline constexpr u32 kVertexStage = 3;

// One bound stage: its shader Info (owned by the pipeline cache; it outlives
// every record that points at it), the user data and flattened user data
// it is bound with, and the program base the Info was built for.
struct BoundStage {
    const void* info = nullptr;
    std::span<const u32> user_data;
    std::span<const u32> flat;
    u64 pgm_base = 0;
};
using BoundStages = std::array<BoundStage, kStageSlots>;

// What the renderer's front half found for a draw or dispatch: the stages
// the record carries (the slots with an Info).
struct FrontStages {
    bool valid = false;
    BoundStages stages{};
    // With native recording on: the draw's pipeline went into the program
    // tables (a hardware vertex stage, at most a pixel stage beside it), and
    // its stages' user-data need masks (vertex low 32 bits, pixel high).
    bool published = false;
    u64 needs = ~u64{0};
};

// A stage block: a 32-byte head, then u + f words, rounded up to 8 bytes.
struct StageBlockHead {
    u64 info;
    u64 pgm_base;
    u32 stage;
    u32 user_count;
    u32 flat_count;
    u32 zero;
};
static_assert(sizeof(StageBlockHead) == 32);

constexpr u64 StageBlockBytes(u64 user_count, u64 flat_count) {
    return (sizeof(StageBlockHead) + (user_count + flat_count) * 4 + 7) & ~u64{7};
}

// The register snapshot a record running ahead carries for verification:
// 8 colour extents and the depth extent, then three register windows.
inline constexpr u32 kSnapshotShBase = 0x2C08;
inline constexpr u32 kSnapshotShWords = 504;
inline constexpr u32 kSnapshotContextBase = 0xA000;
inline constexpr u32 kSnapshotContextWords = 1024;
inline constexpr u32 kSnapshotUconfigBase = 0xC000;
inline constexpr u32 kSnapshotUconfigWords = 593;
inline constexpr u32 kSnapshotBytes =
    4 * (9 + kSnapshotShWords + kSnapshotContextWords + kSnapshotUconfigWords);
static_assert(kSnapshotBytes == 8520);

// Verify modes of a record.
inline constexpr u32 kVerifyNone = 0;
inline constexpr u32 kVerifySync = 1;
inline constexpr u32 kVerifySnapshot = 2;

// The draw record's payload head (152 bytes); stage blocks follow, then
// the vertex-inputs payload, then the snapshot in verify mode 2.
struct DrawRecordHead {
    SplitDraw draw;
    u64 context_epoch;
    u64 name; // a null-terminated packet name, or 0
    u64 packet_address;
    u32 stage_count;
    u32 verify;
    u32 vertex_inputs_bytes;
    u32 tag;
    u32 native_head_ring;
    u32 native_head_index;
    u32 native_tag_ring;
    u32 native_tag_index;
    u32 native_member;
    u32 zero;
    u32 segment_id;
    u32 segment_member;
    u64 segment_index_address;
    u32 segment_index_count;
    u32 segment_instance_count;
};
static_assert(sizeof(DrawRecordHead) == 152);
static_assert(offsetof(DrawRecordHead, context_epoch) == 64);
static_assert(offsetof(DrawRecordHead, stage_count) == 88);
static_assert(offsetof(DrawRecordHead, tag) == 100);
static_assert(offsetof(DrawRecordHead, native_member) == 120);
static_assert(offsetof(DrawRecordHead, segment_id) == 128);

// The dispatch record's payload head (384 bytes); the compute stage's block
// follows, then the snapshot in verify mode 2.
struct DispatchRecordHead {
    ComputeProgram program;
    u64 pipeline;
    u64 name;
    u64 packet_address;
    u64 indirect_base;
    u32 indirect_offset;
    u32 indirect_size;
    u32 indirect;
    u32 stage_count;
    u32 queue;
    u32 verify;
    u64 order_id;
};
static_assert(sizeof(DispatchRecordHead) == 384);
static_assert(offsetof(DispatchRecordHead, pipeline) == 320);
static_assert(offsetof(DispatchRecordHead, queue) == 368);
static_assert(offsetof(DispatchRecordHead, order_id) == 376);

// The vertex-inputs payload's head; the used attributes and ranges follow.
struct VertexInputsHead {
    u32 attribute_count;
    u32 binding_count;
    u64 generation;
};
static_assert(sizeof(VertexInputsHead) == 16);

// Draw tags the graphics driver writes behind a DRAW_INDEX_2: a NOP of three
// body dwords whose first is the kind ("NAT0" the draw tag, "NAT1" a
// native ring and index word).
inline constexpr u32 kDrawTagNop = 0xC0021000;
inline constexpr u32 kDrawTagKind = 0x4E415430;
inline constexpr u32 kNativeTagKind = 0x4E415431;

// Reads `count` stage blocks from `blocks` (at most `bytes` long) into
// `stages` (zeroed by the caller); returns the end of the last block, or
// null when a block leaves the given bytes. A stage index of 6 or more
// stops the process.
const u8* ReadStages(const u8* blocks, u64 bytes, u32 count, BoundStages& stages);
// Writes one stage block for `stage` at `out`; returns the bytes written.
u64 WriteStageBlock(u8* out, u32 slot, const BoundStage& stage);

} // namespace AmdGpu::CpSplit
