// Prepared members of a native run: the table that says which members were
// written into the run block ahead of time (or captured for comparison),
// the write of a prepared batch into the block, and the confirmation of a
// prepared member when the back reaches its draw. A confirmed member is not
// executed: it only raises the run's count word. Every check that fails is
// a counted refusal, after which the draw executes the ordinary way (and
// the table is no longer valid).
#pragma once

#include <array>
#include <span>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/native/vk_native_join.h"
#include "video_core/renderer_vulkan/native/vk_native_prep.h"
#include "video_core/renderer_vulkan/native/vk_native_run.h"

namespace Vulkan {

// Words a compare-only member is captured in: its record, then its draw
// command.
inline constexpr u32 kNativePrepCapturedWords =
    (NativeRunBlock::kRecordBytes + NativeRunBlock::kDrawBytes) / 4;
static_assert(kNativePrepCapturedWords == 181);

struct NativePrepTable {
    bool valid{};
    bool compare_only{};
    u32 tag{};
    u32 first{};
    u32 next{};
    u32 end{};
    u32 first_record{};
    u64 dirty_epoch{};
    u64 bc_gen{};
    std::array<u64, 64> keys{};
    std::array<u32, 64> index_counts{};
    std::array<u32, 64> instance_counts{};
    std::vector<u32> captured;
    u32 count{};
    bool ring_written{};
    std::array<u64, 64> index_addrs{};
    // Per prepared member (host-written members): the hash of what it reads
    // (NativePrepMemberHash), checked against the back's record.
    bool words_checked{};
    std::array<u64, 64> words_hashes{};
};

// The hash of a member's pushed user data, the guest base and size of each
// slot of `slot_mask` and its vertex streams' addresses and sizes.
u64 NativePrepMemberHash(const NativePrepEntry& member, u64 slot_mask);

// Writes the first `count` members of `batch` into the open run's block
// after its `draws_written` draws (or, `compare_only`, captures them) and
// fills the table for the members from `first` on. The count word and
// `draws_written` stay as they are: a member becomes visible to the GPU
// only when it is confirmed. Counts the run and its members.
void NativePrepWrite(std::span<const NativePrepEntry> batch, u32 count, bool compare_only, u32 tag,
                     u32 first, NativeRun& run, NativePrepTable& table, NativeStats& stats);

// Why a prepared member was refused (the entries of `prep_confirm_refused`).
enum NativePrepRefusal : u32 {
    kNativePrepRefusedOrder = 0,    // other job tag or member index
    kNativePrepRefusedKey = 1,      // past the prepared members, or another packet
    kNativePrepRefusedRun = 2,      // no open run, or a legacy run
    kNativePrepRefusedDraw = 3,     // not plain, special, skipped, not indexed, indirect, pipeline
    kNativePrepRefusedPayload = 4,  // no vertex-inputs payload, or another layout
    kNativePrepRefusedSlot = 5,     // the block's next draw is not this member's
    kNativePrepRefusedRecorded = 6, // something recorded since the open, or the tick moved
    kNativePrepRefusedImages = 7,   // texture-cache generations or the image epoch
    kNativePrepRefusedContext = 8,  // the context registers changed
    kNativePrepRefusedExtents = 9,  // target extents, index size, an open query
    kNativePrepRefusedColour = 10,  // a colour run's own conditions
    kNativePrepRefusedMemory = 11,  // guest memory written or buffers changed since preparing
    kNativePrepRefusedCounts = 12,  // index or instance count
    kNativePrepRefusedRingInput = 13, // the index address
    kNativePrepRefusedRingUd = 14,    // a user-data register or what it names changed
    kNativePrepRefusals = 15,
};
// Returned by the checks when every step holds.
inline constexpr u32 kNativePrepConfirmed = kNativePrepRefusals;

// The draw as the back hands it to the confirmation (steps before the
// per-draw housekeeping).
struct NativePrepDraw {
    u32 rec_tag{};
    u32 rec_member{};
    u64 rec_key{};
    bool plain{};
    u8 draw_class{};
    u8 skip{};
    bool indexed{};
    bool indirect{};
    const void* pipeline{};
    bool payload{};
    u64 payload_key{};
};
// Steps 1 to 5: the member's identity, the run, the draw and its payload.
u32 NativePrepCheckDraw(const NativePrepTable& table, const NativeRun& run,
                        const NativePrepDraw& draw);

// The state after the housekeeping (steps 7 to 15). `join` carries the
// recorded count, tick, generations, context, extents, index size and
// query as the join reads them.
struct NativePrepState {
    NativeJoinState join;
    bool colour_ok{true}; // colour runs: their own conditions hold
    u64 dirty_epoch{};
    u64 bc_gen{};
    u32 index_count{};         // VGT_NUM_INDICES
    u32 instance_count{};      // VGT_NUM_INSTANCES (1 for 0)
    u64 index_address{};       // ring records: the 40-bit index base
    u64 first_index_address{}; // other runs: the address of the draw's first index
    bool ring_ud_same{true};
    u64 words_hash{}; // NativePrepMemberHash of the back's record of the draw
};
// Steps 7 to 15; the counts and the index address are checked for every
// run (the draw command was made from what the game's call recorded). A
// context stamp that moved while the compared registers
// stayed the same is adopted into the run (counted as `epoch_same`).
u32 NativePrepCheckState(const NativePrepTable& table, NativeJoinRun run,
                         const NativePrepState& state, NativeStats& stats);

// Counts a refusal and ends the table.
void NativePrepRefuse(NativePrepTable& table, u32 refusal, NativeStats& stats);

// Step 16 and 17 once the checks hold: true when the member joined (the
// block already holds it: `draws_written` and the count word are raised,
// `next` advances and the table ends at `end`); false in compare-only mode,
// where the member is only counted and the draw joins the ordinary way.
bool NativePrepAccept(NativePrepTable& table, NativeRun& run, NativeStats& stats);

} // namespace Vulkan
