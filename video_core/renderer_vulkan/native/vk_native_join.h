// The decisions of an open native run around its members: the counters of
// the GPU-direct path, the open-fail table (refusals of a run's opening by
// source line), the room check of a run's bindings, the context comparison
// that lets a run survive a rewrite of the index-buffer registers, the cheap
// checks a draw passes before it may join, the close with its reason, and
// the GPU verification that compares one joined draw with what native
// recording wrote for it on the game's thread (front ring entry, GPU member
// record, run union).
#pragma once

#include <array>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/keys/vk_pipeline_key.h"
#include "video_core/renderer_vulkan/native/vk_native_direct.h"
#include "video_core/renderer_vulkan/native/vk_native_run.h"
#include "video_core/renderer_vulkan/native/vk_native_verify.h"

namespace Vulkan {

// Why a run ended (the close counters, reasons above 15 share entry 15).
enum NativeCloseReason : u32 {
    kNativeCloseOrdinary = 1,  // an ordinary draw reached the draw tail
    kNativeClosePipeline = 2,  // another pipeline
    kNativeCloseInput = 3,     // no payload, not indexed, other inputs, offsets
    kNativeCloseFull = 4,      // 64 members written
    kNativeCloseRecorded = 5,  // something recorded or submitted since the open
    kNativeCloseContext = 6,   // the context registers changed
    kNativeCloseExtents = 7,   // target extents, index size, an open query
    kNativeCloseUnfit = 8,     // a buffer, stream or index placement does not fit
    kNativeCloseBarrier = 9,   // the join's placement needs a barrier
    kNativeCloseJoinWork = 10, // the join's placement recorded or the tick moved
    kNativeCloseImages = 11,   // texture-cache generations or the image epoch
    kNativeCloseImageKey = 12, // the draw's images do not fit the run
    kNativeCloseRing = 13,     // the ring record does not fit the ring run
    kNativeCloseDispatch = 14,
    kNativeCloseSegment = 15, // the run already holds a whole segment
};

// Source lines of NativeOpen's refusals (the open-fail table's keys).
namespace NativeOpenLine {
inline constexpr s32 kNoRoom = 5020;
inline constexpr s32 kPrecondition = 5024;
inline constexpr s32 kJoinRecord = 5028;
inline constexpr s32 kColourPrecondition = 5063;
inline constexpr s32 kFeedback = 5068;
inline constexpr s32 kSampledTarget = 5074;
inline constexpr s32 kBindless = 5090;
inline constexpr s32 kStreams = 5182;
inline constexpr s32 kStreamBuffers = 5188;
inline constexpr s32 kMoreResources = 5257;
inline constexpr s32 kSlotBuffer = 5269;
inline constexpr s32 kFewerResources = 5281;
inline constexpr s32 kInstanceOffset = 5287;
inline constexpr s32 kNotCoherent = 5334;
inline constexpr s32 kMapMoved = 5344;
inline constexpr s32 kBindingRoom = 5396; // the run's bindings would pass the slot list
inline constexpr s32 kVertexOffset = 5413;
} // namespace NativeOpenLine

// The GPU-direct path's counters (they only grow).
struct NativeStats {
    static constexpr u32 kOpenFailLines = 24;
    struct OpenFail {
        s32 line;
        s64 count;
    };
    u64 opens{};
    u64 joins{};
    u64 colour_joins{};
    u64 epoch_same{};
    u64 seg_join_refused{};
    std::array<u64, 16> closes{};
    // Pipeline-change closes by 8 x ctx + 4 x native + 2 x formats + fixed.
    std::array<u64, 16> pipeline_change{};
    s64 open_fail{};
    s64 open_fail_colour{};
    std::array<OpenFail, kOpenFailLines> open_fail_lines{};
    // Joins closed for a barrier whose barriers went to the draw's own list.
    u64 barriers_kept{};
    // GPU verification (GPU mode 2).
    u64 gpu_verify_ok{};
    u64 gpu_verify_mismatch{};
    u64 gpu_verify_stale{};
    u64 gpu_verify_no_record{};
    u64 gpu_verify_union_gone{};
    // Prepared-member and ring-record comparisons of joined members.
    u64 prep_compare_ok{};
    u64 prep_compare_mismatch{};
    u64 ring_compare_ok{};
    u64 ring_compare_mismatch{};
    // Prepared members: preparations tried, their stops by reason, members
    // looked at and spans synchronised; runs and members written;
    // confirmations and refusals by reason.
    u64 prep_tries{};
    std::array<u64, 12> prep_stops{};
    u64 prep_looked{};
    u64 prep_spans{};
    u64 prep_runs{};
    u64 prep_members{};
    u64 prep_confirmed{};
    u64 prep_confirmed_colour{};
    std::array<u64, 15> prep_confirm_refused{};
    // The direct path of colour runs and the legacy runs' verification.
    NativeDirectStats direct{};
    NativeVerifyStats verify{};
    // The draw tail's colour decisions: colour runs opened, textured
    // generic draws and those whose pipeline had a colour variant, the
    // look-ahead's answers (yes, no, nothing published yet), and the
    // ordinary binding cycles of colour openers that were not direct.
    u64 colour_opens{};
    u64 textured_draws{};
    u64 textured_with_variant{};
    std::array<u64, 3> peek{};
    u64 generic_opener_bind_cycles{};
    u64 generic_openers{};
    // The segment continuation census of the opens: batch opens after the
    // first, those that could have continued one segment, the breaks by
    // mask (F 1, D 2, R 4, G 8, I 16) and the dynamic-value breaks by group.
    u64 seg_later_opens{};
    u64 seg_could_continue{};
    std::array<u64, 32> seg_breaks{};
    std::array<u64, 11> seg_dyn_groups{};
    // Segment runs: those opened for a segment the back replays whole,
    // their draws and table switches, and the refused preparations by
    // reason (2 rings, 3 index, 4 streams, 6 slot, 8 other).
    u64 seg_runs{};
    u64 seg_run_draws{};
    u64 seg_run_switches{};
    std::array<u64, 9> seg_prepare_refused{};
};

// Counts one refusal of a run's opening at `line`: the totals always, the
// table entry of that line (or the first free one; none once all 24 hold
// other lines).
void NativeCountRefusal(NativeStats& stats, s32 line, bool colour);
// The table's count of `line` (0 when absent).
s64 NativeRefusalsAt(const NativeStats& stats, s32 line);

// What the open appends to the draw's bound-buffer list after its own
// slots: "native_records"; for colour runs "native_vbuf" and "native_dbg";
// in GPU modes 1 and 3 "native_table" and "native_pt_dbg"; for colour runs
// "native_vbuf2".
// ("native_dbg" only with the colour diagnostics' buffer).
u32 NativeRunBindingCount(bool colour, u32 gpu_mode, bool colour_dbg);
inline constexpr u32 kNativeSlotList = 40;
// The refusal line when `slots` bound buffers leave no room for the run's
// `appended` bindings in the 40-entry list (0: room). GPU modes 1 and 3
// refuse first with their own line (page-table mode 2 counts one more
// slot); in every mode a list the appends would overflow is refused, so the
// appends never run out of room.
s32 NativeRoomLine(u32 slots, u32 appended, u32 gpu_mode, bool pt_mode2);

// The context-register window a run snapshots: 1024 registers from 0xA000.
inline constexpr u32 kNativeCtxBase = 0xA000;
inline constexpr u32 kNativeCtxWords = 1024;
using NativeCtxWindow = std::array<u32, kNativeCtxWords>;
// True when the live window equals the snapshot in every register but the
// index-buffer ones (VGT_DMA_BASE_HI, VGT_DMA_BASE, VGT_DMA_MAX_SIZE,
// VGT_DMA_INDEX_TYPE), which a run's members may change.
bool NativeCtxWindowSame(std::span<const u32, kNativeCtxWords> live, const NativeCtxWindow& run);

// What a draw offered to the open run looks like at its cheap checks.
struct NativeJoinState {
    const void* pipeline{};
    // Pipeline-change census terms (read only when the pipeline differs).
    bool fixed_same{};
    bool formats_same{};
    bool has_native{};
    bool ring_ok{true};
    bool payload{};
    bool indexed{};
    u64 payload_key{};
    u64 recorded{};
    u64 tick{};
    u64 tex_gen{};
    u64 tex_meta_gen{};
    u64 image_epoch{};
    u64 ctx_stamp{};
    const u32* ctx_window{}; // the live 1024 registers from 0xA000
    std::array<u32, 8> draw_words{};
    u32 draw_word8{};
    u32 index_size{};
    bool query_open{};
};
// The pipeline-change census terms of a draw's pipeline key against the
// run's: `fixed_same` when their fixed-function blocks (the 168 bytes from
// `patch_control_points` to the key's end) are equal, `formats_same` when
// their 32 vertex-format words are.
void NativePipelineChangeTerms(const GraphicsPipelineKey& draw, const GraphicsPipelineKey& run,
                               NativeJoinState& state);

// The open run's side of the cheap checks: the run record plus its context
// snapshot.
struct NativeJoinRun {
    NativeRun& run;
    const NativeCtxWindow& ctx_window;
};
// Steps of the join before any placement, cheapest first: 0 when the draw
// may go on to its placement, else the close reason. A context stamp that
// moved while the compared registers stayed the same is adopted into the
// run and counted as `epoch_same`.
u32 NativeJoinCheck(NativeJoinRun run, const NativeJoinState& draw, NativeStats& stats);

// The context census of ORVANE_NATIVE_DIAG: per context register (0 to
// 1023, from 0xA000) how many joins closed on the context with it changed,
// and the number of such closes. Process-wide, never cleared.
struct NativeDiagCensus {
    std::unordered_map<u32, u64> changed;
    u64 closes = 0;
};
inline constexpr u64 kNativeDiagEvery = 65536;
// Counts one close on the context: each register of `live` that differs
// from the opener's copy `opener` (nothing when the copy does not hold the
// 1024 registers). Every 65,536th close returns the line "NativeDiag: {}
// epoch closes, changed context regs:{}" with the 16 most changed
// registers, " {:#x}={}" each, most first (equal counts by register);
// otherwise an empty text.
std::string NativeDiagContextClose(NativeDiagCensus& census,
                                   std::span<const u32, kNativeCtxWords> live,
                                   std::span<const u32> opener);

// The run's barrier list and how many of them were there before the join
// being placed.
struct NativeJoinBarriers {
    std::vector<vk::BufferMemoryBarrier2>& run;
    size_t at_join;
};
// The close after a join's placement (reason 9 when the placement added a
// barrier, 10 when it recorded or the tick moved, else 0). The barriers the
// placement added were already entered in their buffers' states, so a
// closing join moves them to `draw_barriers`, which the draw's ordinary path
// records before its draw; nothing of them stays with the closed run.
u32 NativeJoinSettle(NativeJoinBarriers barriers, bool recorded_moved, bool tick_moved,
                     std::vector<vk::BufferMemoryBarrier2>& draw_barriers, NativeStats& stats);

// The draws the join placed while the scheduler recorded something for
// the first time: what recorded (NativeJoinRecorded) is kept for the count
// of a refused prepared member (1 a formatted slot, 2 another slot, 3 the
// vertex streams or indices; 0 nothing of the join itself).
enum NativeJoinRecorded : u32 {
    kNativeJoinRecordedNothing = 0,
    kNativeJoinRecordedFormatted = 1,
    kNativeJoinRecordedSlot = 2,
    kNativeJoinRecordedVertexIndex = 3,
};

// Ends the run: clears `open`, counts the reason.
void NativeCloseRun(NativeRun& run, u32 reason, NativeStats& stats);

// --- comparisons of joined members -------------------------------------------------------

// The member a join just wrote against the one preparation captured for it
// (ORVANE_NATIVE_REC_PREP=2): the first difference among user data, the
// covered slots, the colour run's binding offsets and marks, and the draw
// command; counted, and the first 16 logged at Critical. `member` is the
// member's position, `count` the prepared members.
std::string NativePrepCompare(const NativeMemberRecord& prepared,
                              const NativeDrawCommand& prepared_draw,
                              const NativeMemberRecord& joined,
                              const NativeDrawCommand& joined_draw, u64 slot_mask, bool colour,
                              u32 member, u32 count, NativeStats& stats);

// The member a join just wrote against the record native recording wrote
// into the job slot's GPU record ring for the same draw
// (ORVANE_NATIVE_RING_JOIN=2), through the run's native table; `ring` null
// when the ring or its record is missing. `ring_ud_mask` the user-data
// words the table holds; `member` the member index written.
std::string NativeRingCompare(const NativeMemberRecord* ring, const NativeTable& table,
                              const NativeMemberRecord& joined, u32 ring_ud_mask, u64 slot_mask,
                              bool colour, u32 member, NativeStats& stats);

// --- GPU verification ---------------------------------------------------------------------

// The cached-buffer lookup the verification needs (the buffer cache's
// NativeBufferAt): the guest base of the cached buffer holding `address`,
// false when none does. `kind` only labels the lookup (27 vertex streams,
// 28 indices).
class NativeBufferLookup {
public:
    virtual ~NativeBufferLookup() = default;
    virtual bool BaseAt(u64 address, u32 kind, u64& base) const = 0;
};

// What the back computed for one draw.
struct NativeVerifyDraw {
    u32 rec_tag{};    // job tag (slot in bits 28..31); 0: not recorded
    u32 rec_member{}; // member index in its job
    u64 rec_key{};    // the draw packet's address
    bool colour{};
    u64 slot_mask{};
    u32 index_size{};
    u32 vgt_indx_offset{};
    const u32* user_data{}; // 16 words
    const std::array<u32, 40>* slot_offsets{};
    const std::array<u32, 40>* slot_ranges{};
    const std::array<u64, 40>* slot_bases{};
    const u32* binding_offsets{};                                // 16 words; null for plain runs
    const AmdGpu::CpSplit::VertexAttributeDerived* attributes{}; // binding = location
    u32 attribute_count{};
    NativeDrawCommand command{};
    u32 vertex_offset{};
    u32 instance_offset{};
};

// Compares the draw with native recording's entry, GPU record and union of
// the same draw; counts ok / mismatch / stale / no record / union gone and
// logs the first 16 mismatches at Critical. Returns the first difference's
// text (empty when none, or when nothing was compared).
std::string NativeGpuVerify(const NativeVerifyDraw& draw, const NativeBufferLookup& buffers,
                            NativeStats& stats);

} // namespace Vulkan
