// The native table of a run whose members the GPU reads from a job slot's
// GPU record ring, and the layout of a segment run (its slot words, the
// copies of the native table at its state switches, the per-member bindless
// area). A ring record holds guest addresses (bits 0..31) where a run block
// record holds buffer offsets: the variant takes a slot's offset as the
// record word minus the table's word for that slot, so the table holds the
// low bits of the guest base of the buffer each slot is bound to, and for a
// slot whose binding is the same for every member (a fixed slot: its record
// word is 0) the opener's offset negated, with the range from the table.
#pragma once

#include <array>
#include <span>

#include "common/types.h"
#include "video_core/amdgpu/native/native_rec.h"
#include "video_core/renderer_vulkan/native/vk_native_run.h"

namespace Vulkan {

// What the ring table is built from: the opener's placement and the cached
// buffers that hold every member's ranges.
struct NativeRingTableInput {
    u32 opener_member{}; // the opener's member index in its job
    u64 slot_mask{};     // covered slots
    u64 fixed_mask{};    // slots bound alike for every member
    u32 ud_mask{};       // user-data words the table holds
    std::array<u32, 16> opener_user_data{};
    std::array<u32, 40> opener_offset{};
    std::array<u32, 40> opener_range{};
    std::array<u64, 40> opener_guest{};  // the opener's guest address per slot (page-table mode)
    std::array<u64, 40> buffer_guest{};  // guest base of the buffer each slot is bound to
    std::array<u64, 16> binding_guest{}; // the same per vertex binding (colour runs)
    u32 binding_mask{};
    bool page_table{};
    u64 page_table_address{};
    u64 fault_address{};
};

// Why a ring table cannot be built.
enum class NativeRingRefusal : u32 {
    None = 0,
    UserDataMask, // a user-data bit above 15
    Slot,         // a covered slot past 39, or a fixed slot outside the covered ones
    Binding,      // a vertex binding past 15
};

// Builds the ring-mode native table: word 0 the opener's ring position,
// word 1 the ring mask 0xFFFF, the user-data words the table holds, and per
// slot the buffer base word (fixed slots: the negated opener offset, the
// opener range, their bit, and in page-table mode their guest address).
NativeRingRefusal NativeBuildRingTable(const NativeRingTableInput& in, NativeTable& table);

// The ring record native recording writes for a member: its pushed user
// data, the guest address bits 0..31 and ranges of its non-fixed slots, and
// the guest address bits 0..31 of its vertex bindings with an unlimited
// size. Fixed slots keep word 0.
void NativeRingRecord(std::span<const u32, 16> user_data, u64 slot_mask, u64 fixed_mask,
                      std::span<const u64, 40> guest, std::span<const u32, 40> range,
                      std::span<const u64, 16> binding_guest, u32 binding_mask,
                      NativeMemberRecord& record);

// The lifetime window: how far behind its job slot's next member index a
// run's opener may be for its ring records to be trusted
// (ORVANE_NR_WINDOW, default 4096, 1 to 16384; read at first use).
u32 NativeLifetimeWindow();
// Whether a run opened at `opener_member` of a slot whose next member index
// is `job_next` lies within the window, counted modulo 2^32 so that the
// window holds across the wrap of the 32-bit member indexes.
bool NativeWithinLifetime(u64 job_next, u32 opener_member, u32 window);

// What a ring run remembers of its opener for the joins.
struct NativeRingJoinRun {
    u32 ring_tag{};
    u32 ring_opener{};
    u32 draws_written{};
    u32 ring_ud_mask{};
    u64 ring_fixed_slots{};
    u32 ring_ud_masks{}; // vertex-stage mask in bits 0..15, pixel-stage in 16..31
    std::array<u32, 16> ud_vs{};
    std::array<u32, 16> ud_ps{};
};
// Why a draw's ring record does not fit a ring run (the refusal counters'
// entries), or None.
enum class NativeRingJoinRefusal : u32 {
    None = 0xFFFFFFFF,
    NotNext = 0, // switch off, another job, or not the next member
    Entry = 1,   // no ring, or the entry is not this draw's
    Masks = 2,   // user-data, fixed-slot or stage masks differ
    Regs = 3,    // a user-data register the stages read changed
};
// The ring-join check of a draw (`rec_tag`, `rec_member`, `rec_key`):
// `join_switch` ORVANE_NATIVE_RING_JOIN, `vs_regs` and `ps_regs` the live
// vertex-stage and pixel-stage user-data registers.
NativeRingJoinRefusal NativeRingJoinCheck(const NativeRingJoinRun& run, u32 join_switch,
                                          u32 rec_tag, u32 rec_member, u64 rec_key,
                                          std::span<const u32, 16> vs_regs,
                                          std::span<const u32, 16> ps_regs);

// Why a ring run's member cannot be prepared (the member stops of the ring
// statistics).
enum NativeRingStop : u32 {
    kNativeRingStopEntry = 10,  // not published as the run's next member
    kNativeRingStopIndex = 11,  // index address below the union or not a whole index
    kNativeRingStopVertex = 12, // streams moved by different or partial vertices
    kNativeRingStopImages = 13, // another image key
    kNativeRingStopMasks = 14,  // other user-data, fixed-slot or stage masks
    kNativeRingStopNone = 0xFFFFFFFF,
};
// What a ring run's members are checked against: the opener's entry, the
// union's index begin, and the opener's streams.
struct NativeRingMembersInput {
    u32 head{};
    u32 position{}; // the opener's position in its front run
    u32 count{};    // members to look at (at most 63)
    u32 index_size{2};
    u64 index_begin{}; // the union's index range begin
    u32 vgt_indx_offset{};
    bool colour{};
    u32 stream_count{};
    std::array<u64, 16> stream_address{}; // the opener's (0: no buffer)
    std::array<u32, 16> stream_stride{};
    std::array<u8, 16> stream_instance{};
};
struct NativeRingMember {
    u64 key{};
    u64 index_address{};
    NativeDrawCommand draw{};
    std::array<u64, 16> stream_address{}; // as recorded (0: no buffer)
};
// Checks and places members head + position + 1 .. + count of `ring`
// against `opener` (the opener's entry) until one fails; `stop` receives
// kNativeRingStopNone or the failing member's stop. Returns the members
// placed.
u32 NativeRingMembers(const AmdGpu::NativeRec::RingEntry* ring,
                      const AmdGpu::NativeRec::DrawRecord& opener, const NativeRingMembersInput& in,
                      std::span<NativeRingMember> out, u32& stop);

// --- segments ------------------------------------------------------------------------------

inline constexpr u32 kNativeSegMembers = 64;
inline constexpr u32 kNativeSegRunBlockBit = 0x10000000;

// The default slot words of a segment run: in ring mode word i names job
// slot `job_slot` (bits 24..27) and ring position (opener + i) mod 65,536;
// otherwise bit 28 and the run block's draw i.
std::array<u32, kNativeSegMembers> NativeSegSlotWords(bool ring, u32 job_slot, u32 opener_member);

// The allocation of a run in the stream buffer: the native table (GPU modes
// 1 and 3), the run block, the segment slot words (segment records on), then
// for a segment run one copy of the table for each further table switch and
// the per-member bindless words, which end the allocation.
struct NativeRunLayout {
    u64 block_offset;      // the member records
    u64 slot_words_offset; // the segment slot words (when present)
    u64 extras_offset;     // copy 1 of the table, then the others
    u64 bindless_offset;   // member i's 32 words at + 128 i
    u64 bytes;             // the whole allocation
};
// `tables` native tables (the first is the table itself; 0 or 1 without
// copies) and `members` segment members (0 outside a segment run).
NativeRunLayout NativeRunLayoutOf(bool table, bool seg_records, u32 tables, u32 members);

// Copy `index` (1 and up) of the native table for a switch that takes
// effect at member `member`: the slot words' address advanced by 4 bytes per
// member, so that the draws after it read their slot words from their own
// table's start.
NativeTable NativeSegTableCopy(const NativeTable& table, u32 member);

// The segment's index base: its index range's begin as a count of indices
// into the index buffer at `buffer_base`, false (the segment's refusal
// reason 3) when the begin lies below the buffer, is not a whole index from
// its start, or needs more than 32 bits.
bool NativeSegIndexBase(u64 begin, u64 buffer_base, u32 index_size, u32& base);
// The run block's draw commands of a segment: each member's command with
// its first index raised by the index base and no first instance. False
// when a raised first index passes 32 bits (the segment is refused).
bool NativeSegCommands(std::span<const NativeDrawCommand> segment, u32 index_base,
                       std::span<NativeDrawCommand> out);

// A segment's member slot words are usable when each names a GPU record
// ring (bit 28 clear) of a slot whose ring has a device address, within the
// lifetime window of that slot's next member index (mod 2^24): false is the
// segment's refusal reason 2.
bool NativeSegMembersInRings(std::span<const u32> slot_words,
                             const std::array<u64, 16>& ring_address,
                             const std::array<u64, 16>& job_next, u32 window);

} // namespace Vulkan
