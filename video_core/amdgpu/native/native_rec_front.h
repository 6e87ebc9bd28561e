// Native recording on the split front: runs of draws that the game's threads
// already described in native draw records (native_rec.h). A run head takes
// the normal path and opens the run; its members are built straight from
// their ring entries and the state saved at the head, without the pipeline
// lookup, the register walk and the vertex-input derivation.
//
// This file holds the front's run state, the member build with its refusal
// reasons, the compare of a member build with the normal path's record, and
// the counters behind the statistics lines. The command processor calls
// them from its draw emission (front thread only).
#pragma once

#include <array>
#include <span>
#include <string>
#include <vector>

#include "common/types.h"
#include "video_core/amdgpu/native/native_rec.h"
#include "video_core/amdgpu/channel/vertex_inputs.h"

namespace AmdGpu {
struct PM4Header;
}

namespace AmdGpu::NativeRec {

// The tag NOP the driver places behind a DRAW_INDEX_2 ("NAT1", ring word,
// index word). The ring is the ring word's top 4 bits; the entry is the
// index word's record.
struct NativeTag {
    bool valid = false;
    u32 ring_word = 0;
    u32 index_word = 0;
    u32 Ring() const {
        return ring_word >> 28;
    }
};
// `words` are the draw packet's dwords 6 to 9.
NativeTag TagOf(std::span<const u32, 4> words);
// The tag behind `packet` when it is a DRAW_INDEX_2 and the tag lies inside
// `rest` (the buffer from the packet on); guest memory is read checked.
NativeTag TagOfPacket(const PM4Header* packet, std::span<const u32> rest, bool library_memory);

// The front thread's open run (the command processor's draw emission).
struct NativeRun;
NativeRun& FrontRun();

// Refusal reasons of the member path.
enum MemberRefusal : u32 {
    kMemberTagMode = 0,
    kMemberRingStale = 1,
    kMemberRunOrder = 2,
    kMemberEpochRegs = 3,
    kMemberInfos = 4,
    kMemberClassSkip = 5,
    kMemberViCount = 6,
    kMemberPayload = 7,
    // Counted as "payload": guest words the entry's flattened words were
    // read from at the draw call hold other values now (or cannot be read,
    // or were not noted), so the words are not what a walk now gives.
    kMemberSources = 8,
};
inline constexpr u32 kMemberRefusals = 8;
inline constexpr u32 kMemberTaken = 0xFFFFFFFF;

inline constexpr u32 kMemberMaxFlat = 1024;
inline constexpr u32 kMemberMinVertexInputs = 16;
inline constexpr u32 kMemberMaxVertexInputs = 1552;
inline constexpr u32 kMemberMaxAttributes = 32;

// The stages of a graphics pipeline as the run needs them.
struct RunStages {
    const void* vertex = nullptr; // the vertex stage's Info
    const void* pixel = nullptr;  // the pixel stage's Info, or null
    bool plain = false;           // hardware vertex stage, no tessellation or geometry
};
using StagesOf = RunStages (*)(const void* pipeline);

// The open run (front thread).
struct NativeRun {
    bool open = false;
    u32 head_ring = 0;
    u32 head_index = 0;
    u32 k = 0;
    u64 epoch = 0;
    const void* pipeline = nullptr;
    const void* vertex = nullptr;
    const void* pixel = nullptr;
    u64 vi_generation = 0;
    u32 attribute_count = 0;
    std::array<std::array<u8, 16>, kMemberMaxAttributes> prefixes{};
    u32 primitive_type = 0;
    u32 index_type = 0;
    u32 vs_sgprs = 0;
    u32 ps_sgprs = 0;
    bool compare_pending = false;
};

// What the front knows of a draw when it tries the member path.
struct MemberDraw {
    bool index2 = false; // a DRAW_INDEX_2
    NativeTag tag;
    u64 packet_address = 0;
    bool verify = false;  // split verification on
    int front_derive = 0; // front derivation mode
    u64 epoch = 0;
    u32 primitive_type = 0;
    u32 index_type = 0;
    u32 vs_sgprs = 0;
    u32 ps_sgprs = 0;
    // The live user-data registers of the vertex and pixel stages (16
    // each; empty: not compared). A register the entry saw set must still
    // hold the entry's value: the command buffer may have been rewritten
    // after the game's call.
    std::span<const u32> vs_user_data;
    std::span<const u32> ps_user_data;
};

// The member built: its stage blocks and vertex inputs in `scratch` (pixel
// block first when the head has a pixel stage), and the entry it came from.
struct MemberBuilt {
    DrawRecord entry{};
    u32 stage_count = 0;
    u32 vertex_inputs_bytes = 0;
};

// Steps of the member path up to the prepared draw: checks the run, reads
// the ring entry and its payload (stamps read before and after each copy),
// builds the stage blocks and the vertex inputs in `scratch`, checks the
// payload's sources against guest memory now and makes the member's vertex
// inputs the head's. Returns kMemberTaken, or the refusal
// reason.
u32 BuildMember(const NativeRun& run, const MemberDraw& draw, StagesOf stages_of,
                std::vector<u8>& scratch, MemberBuilt& out);

// Opening a run at a head that took the normal path; `entry` is read here.
struct HeadDraw {
    bool index2 = false;
    NativeTag tag;
    u64 packet_address = 0;
    u32 vertex_inputs_bytes = 0; // front-derived inputs in the record; 0 none
    bool eligible = false;
    const void* pipeline = nullptr;
    u64 epoch = 0;
    u32 primitive_type = 0;
    u32 index_type = 0;
    u32 vs_sgprs = 0;
    u32 ps_sgprs = 0;
    const u8* vertex_inputs = nullptr; // the record's vertex-inputs payload
};
// Closes `run` and opens it again at the head when the entry qualifies.
bool OpenRun(NativeRun& run, const HeadDraw& head, StagesOf stages_of);

// Compare mode: the member build against the normal path's stage blocks
// (`blocks`, `count` of them) and vertex inputs. `needs` gives a stage's
// need mask for slot (0 pixel, 3 vertex), or all ones without needs.
using NeedsOf = u32 (*)(const void* info, u32 slot, const void* pipeline);
bool CompareMember(std::span<const u8> member, std::span<const u8> blocks, u32 count,
                   u32 vertex_inputs_bytes, const std::array<u32, 6>& user_sgprs, NeedsOf needs_of,
                   const void* pipeline, bool needs_on);

// Counters of the member path (cumulative).
struct MemberCounts {
    u64 taken = 0;
    u64 refused = 0;
    std::array<u64, kMemberRefusals> why{};
    u64 sources_changed = 0; // of why[kMemberPayload]: kMemberSources
    u64 compare_ok = 0;
    u64 compare_mismatch = 0;
    u64 member_cycles = 0;
    u64 normal_cycles = 0;
    u64 normal_draws = 0;
};
MemberCounts& Members();
// "NativeRec members: ..." as the front prints it.
std::string MembersLine(const MemberCounts& counts);

// The census of every draw against its ring entry (`NativeRecFront`), with
// native recording on: tags, runs as the driver formed them, and the index,
// instance and user-data registers the entry names against the front's.
struct FrontCensus {
    u64 draws = 0;
    u64 tagged = 0;
    u64 no_ring = 0;
    u64 stale = 0;
    u64 runs = 0;
    u64 members = 0;
    u64 in_run_draws = 0;
    u64 broken = 0;
    u64 pipeline_moved = 0;
    u64 epoch_moved = 0;
    u64 ud_ok = 0;
    u64 ud_mismatch = 0;
    u64 ud_unknown = 0;
    u64 index_mismatch = 0;
    u64 instances_mismatch = 0;
    u64 instances_unknown = 0;
    u64 other_stage = 0;
    u64 gap_dwords = 0;
    std::array<u64, 8> heads{}; // by run length 1, 2-3, ..., 128+
    u64 derived = 0;
    u64 not_derived = 0;
    u64 pipeline_differs = 0;
    u64 payload_stale = 0;
    u64 flat_ok = 0;
    u64 flat_mismatch = 0;
    u64 vi_ok = 0;
    u64 vi_mismatch = 0;
    u64 a2_failures = 0; // draws failing the flat or vertex-input check
    u64 derived_members = 0;
    u64 derived_moved = 0;
    // The driver run being followed.
    u32 track_ring = 0;
    u32 track_head = 0;
    u32 track_expected = 0;
    const void* track_pipeline = nullptr;
    u64 track_epoch = 0;
};
FrontCensus& Census();

// One draw as the front prepared it.
struct CensusDraw {
    bool index2 = false;
    NativeTag tag;
    u64 packet_address = 0;
    const void* pipeline = nullptr;
    bool real = false; // a pipeline, not special, not skipped
    u64 epoch = 0;
    u64 index_address = 0;
    u32 index_count = 0;
    u32 instances = 0;
    std::span<const u32> vs_user_data; // empty: no vertex stage
    std::span<const u32> ps_user_data; // empty: no pixel stage
    u32 vs_sgprs = 0;
    u32 ps_sgprs = 0;
    bool other_stage = false; // a stage other than pixel and hardware vertex
    // The derived check: the pipeline went into the program tables with a
    // hardware vertex stage (and `pixel`: with a pixel stage), the need
    // masks of the two stages (all ones with needs off), the flattened user
    // data the front bound for each, and the front-derived vertex inputs
    // (null: none).
    bool published = false;
    bool pixel = false;
    u32 vs_needs = 0xFFFFFFFF;
    u32 ps_needs = 0xFFFFFFFF;
    std::span<const u32> vs_flat;
    std::span<const u32> ps_flat;
    const CpSplit::VertexInputsDerived* vertex_inputs = nullptr;
};
void NativeRecFront(const CensusDraw& draw);
// The flat check of one stage: the entry's flattened words `entry` against
// the front's `front`; equal counts, and word j equal where j >= 16 or (j
// below `sgprs` and in `needs` and `known`).
bool FlatAgrees(std::span<const u32> front, std::span<const u32> entry, u32 sgprs, u32 needs,
                u32 known);
// The vertex-input check: a ring entry's vertex-input payload (`bytes` of
// it) against the front-derived inputs: the size, the header's counts, each
// attribute's format, stride, location, instance mode, address, size and
// range, and every range whole (the divisor and the generation are not
// compared).
bool VertexInputsAgree(std::span<const u8> payload, const CpSplit::VertexInputsDerived& derived);
// The two "NativeRec front" lines, and their printer every 262,144 draws.
std::string FrontLine(const FrontCensus& census);
std::string FrontA2Line(const FrontCensus& census);
void NativeRecFrontLog();

// Whether the sources section at byte `offset` of `entry`'s payload (see
// SourcesHead) still describes guest memory: every range readable now and
// its words hashing to the noted sum. False for an unknown or malformed
// section, or a payload that was overwritten.
bool SourcesHold(u32 slot, const DrawRecord& entry, u64 offset);

// Reads union `index` of ring `slot` into `out` with word-sized atomic loads,
// accepting it only when its stamp is `stamp` before and after the copy.
bool ReadUnion(u32 slot, u32 index, u32 stamp, RunUnion& out);

} // namespace AmdGpu::NativeRec

namespace AmdGpu {
using NativeRec::NativeRecFrontLog;
} // namespace AmdGpu
