// The back's check of a run whose members the GPU reads from a job slot's
// GPU record ring: from the union record native recording kept for the
// recorded run (every member's guest ranges per slot, stream and index
// buffer) and the opener's front ring entry, the native table that turns
// the ring records' guest addresses into offsets in the opener's buffers,
// and the spans the members read, to be synchronised once. A refusal names
// what failed; the run then opens without ring mode.
#pragma once

#include <array>

#include "common/types.h"
#include "video_core/amdgpu/native/native_rec.h"
#include "video_core/renderer_vulkan/native/vk_native_prep.h"
#include "video_core/renderer_vulkan/native/vk_native_prep_phases.h"
#include "video_core/renderer_vulkan/native/vk_native_range_cache.h"
#include "video_core/renderer_vulkan/native/vk_native_ring.h"
#include "video_core/renderer_vulkan/native/vk_native_run.h"
#include "video_core/renderer_vulkan/native/vk_native_span.h"

namespace Vulkan {

// Why a ring preparation was refused (counted by name).
enum class NativeRingPrepRefusal : u32 {
    None = 0,
    NoTag,        // the draw has no job tag
    NoRing,       // no front ring, union table or record ring for its job slot
    Lifetime,     // the opener lies more than the lifetime window behind its slot
    Record,       // the opener's entry is not published for this draw, or not complete
    ImageKey,     // the opener's images are not those recorded
    Union,        // the union record is not the run's, or holds no further member
    UserDataMask, // a held user-data word above 15
    Slot,         // a covered slot outside the union, or its exact base in another buffer
    SlotRange,    // a slot's union range outside the slot's buffer or over 64 MiB
    Vertex,       // a stream's union range outside its buffer, or a binding above 15
    Index,        // the index range outside the index buffer
    Span,         // a span's synchronisation gave another buffer
    Members,      // no member could be placed
    Count,
};
inline constexpr u32 kNativeRingPrepRefusals = static_cast<u32>(NativeRingPrepRefusal::Count);

// The refusal's name as the statistics print it.
const char* NativeRingPrepRefusalName(NativeRingPrepRefusal refusal);

// What the table is built from on the opener's side.
struct NativeRingOpener {
    u32 member{};                 // the opener's member index in its job
    u64 slot_mask{};              // covered slots
    std::array<u64, 40> guest{};  // the opener's guest base per covered slot
    std::array<u32, 40> offset{}; // its offsets and ranges in the slots' buffers
    std::array<u32, 40> range{};
    std::array<u64, 40> slot_buffer{}; // the slots' buffer handles
    std::array<u32, 16> user_data{};   // the opener's pushed user data
    bool colour{};
    u32 stream_count{};
    std::array<u64, 16> stream_buffer{}; // 0: no buffer
    std::array<u8, 16> stream_binding{};
    u64 index_buffer{};
    bool page_table{};
    u64 page_table_address{};
    u64 fault_address{};
};

// The buffers: a range inside a given buffer (the buffer range cache,
// `memo` its asking place), and the cached buffer holding an address.
class NativeRingBuffers {
public:
    virtual ~NativeRingBuffers() = default;
    virtual bool Holds(u32 memo, u64 handle, u64 begin, u64 end, u64& base) = 0;
    virtual bool BufferAt(u64 address, u64& handle, u64& base) = 0;
};

struct NativeRingUnionTable {
    NativeTable table{};
    NativePrepSpans spans;
    u64 index_base{}; // guest base of the index buffer
};

// Steps from the union to the table: the table's words for the opener
// (`entry`) and every covered slot and stream, and the spans of the
// members' slot, stream and index ranges.
NativeRingPrepRefusal NativeRingTableFromUnion(const NativeRingOpener& opener,
                                               const AmdGpu::NativeRec::DrawRecord& entry,
                                               const AmdGpu::NativeRec::RunUnion& u,
                                               NativeRingBuffers& buffers,
                                               NativeRingUnionTable& out);

// The expected ring member in GPU mode 3, composed from its ring record the
// way the variant reads it: user data from the record, or from the table
// where the table holds the word; per covered slot offset = record word -
// table word and range = the record's (the table's for a fixed slot; in
// page-table mode a fixed slot's record word is the table's guest address
// word); per bound vertex binding (colour runs) offset = record word -
// table word.
NativeMemberRecord NativeRingExpectedRecord(const u8* ring_record, const NativeTable& table,
                                            u64 slot_mask, bool colour, u32 binding_mask);

// Whether a ring record holds the user data `user_data` (except the words
// of `held`, which the table holds) and, for every slot of `slots`, the
// guest address `guest`: the record of a draw as its binding sees it now.
bool NativeRingRecordMatches(const NativeMemberRecord& record, u32 held, u64 slots,
                             std::span<const u32, 16> user_data, std::span<const u64, 40> guest);

// The ring statistics: refusals by name, member stops by reason (10 to
// 14), the batches and members written, the ring joins.
struct NativeRingStats {
    std::array<u64, kNativeRingPrepRefusals> refused{};
    std::array<u64, 5> stops{}; // kNativeRingStopEntry + i
    u64 batches{};
    u64 members{};
    u64 verify_batches{};
    u64 legacy_opens{}; // runs opened with host-written records after a refusal
    u64 spans{};
    u64 span_hits{};
    u64 span_bytes{};
    // Hits tested again (ORVANE_NATIVE_SPAN_CHECK) by NativeStaleHitIndex.
    std::array<u64, 3> stale_hits{};
    // NativeRingJoinRefusal 0..3; 4: the joined record is not the ring's.
    std::array<u64, 5> join_refused{};
    u64 join_ok{};
};

// What a ring preparation leaves for the writers and the joins.
struct NativeRingState {
    u32 count{}; // members placed, taken by the writer
    u32 first{}; // member index of the first placed member
    u32 head{};
    std::array<NativeRingMember, kNativePrepMax> members{};
    NativeTable table{}; // the ring-mode native table
    u64 records{};       // the job slot's record ring handle (GPU mode 1)
    bool captured{};     // the prepared-member table holds GPU mode 3's captures
    u64 dirty_epoch{};
    u64 bc_gen{};
    u32 ud_mask_vs{};
    u32 ud_mask_ps{};
    std::array<u32, 16> ud_vs{};
    std::array<u32, 16> ud_ps{};
    std::array<u64, 40> opener_guest{}; // the opener's guest base per covered slot
    // The runs' buffer range cache and span cache (kept across runs,
    // emptied when the buffer epoch moves).
    NativeRangeCache ranges;
    NativeSpanCache spans;
    NativeRingStats stats;
    NativePrepPhases phases;
};

} // namespace Vulkan
