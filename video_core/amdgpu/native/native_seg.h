// Native segments on the split front: runs of natively recorded draws of one
// pipeline gathered into one segment record (record type 11) that the back
// replays whole or member by member.
//
// This file holds what the packet path and the segment builder share: the
// classification of every packet (does it keep the open segment, or which
// reason closes it), the open segment itself, its close into a segment
// record, the comparisons that decide whether a draw can join, the small
// counting tables of the statistics, and the lean pre-parser's packet
// predicates that the front applies the same way.
//
// Everything here runs on the front thread (or the command-processor thread
// with the split channel off); the counters are read elsewhere only to print.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "common/types.h"

namespace AmdGpu {

struct PM4Header;
struct Regs;

namespace CpSplit {
class Channel;
struct VertexAttributeDerived;
} // namespace CpSplit

// Up to 24 integer keys with a count each; keys that find no free entry are
// counted together as overflow.
struct TopCounts {
    static constexpr u32 kEntries = 24;
    static constexpr u32 kPrinted = 10;
    struct Entry {
        s32 key;
        u64 count;
    };
    std::array<Entry, kEntries> entries{};
    u32 size = 0;
    u64 overflow = 0;

    void Add(s32 key);
    void Clear() {
        size = 0;
        overflow = 0;
    }
    // " key:count" for the ten largest counts, then " (+N in other keys)"
    // when keys overflowed.
    static std::string Format(const TopCounts& table);
};

// The same over pointer keys (the segment builder's refusal texts, counted
// by their address and printed as text).
struct NativeKeyCounts {
    static constexpr u32 kEntries = 24;
    static constexpr u32 kPrinted = 9;
    struct Entry {
        const char* key;
        u64 count;
    };
    std::array<Entry, kEntries> entries{};
    u32 size = 0;
    u64 overflow = 0;

    void Add(const char* key);
    void Clear() {
        size = 0;
        overflow = 0;
    }
    // " text:count" for the nine largest, " (+N in other keys)", " -" empty.
    static std::string Format(const NativeKeyCounts& table);
};
// Counts the builder's refusal text `key` in `table`.
inline void NativeSegCountKey(NativeKeyCounts& table, const char* key) {
    table.Add(key);
}

// Close reasons of the packet classification.
enum NativeSegPacketReason : u32 {
    kSegKeep = 0,
    kSegContext = 1,
    kSegSh = 2,
    kSegUconfig = 3,
    kSegNop = 4,
    kSegDispatch = 5,
    kSegEvent = 6,
    kSegMemory = 7,
    kSegSync = 8,
    kSegIndirect = 9,
    kSegDcbStart = 10,
    kSegOther = 11,
};
inline constexpr u32 kSegPacketReasons = 12;

// Close reasons of the segment builder (the statistics' indices).
enum NativeSegCloseReason : u32 {
    kSegCloseNone = 0,
    kSegCloseNoTag = 1,
    kSegCloseStale = 2,
    kSegCloseNoGpuRec = 3,
    kSegCloseNoVariant = 4,
    kSegCloseVariantNotRingPt = 5,
    kSegCloseInstanceOffset = 6,
    kSegCloseNotPlain = 7,
    kSegCloseNoUnion = 8,
    kSegClosePipeline = 9,
    kSegCloseIndexType = 10,
    kSegClosePacket = 11,
    kSegCloseCount = 12,
    kSegCloseIndexUnion = 13,
    kSegCloseVertexUnion = 14,
    kSegCloseGuestUnion = 15,
    kSegCloseIndexMisaligned = 16,
    kSegCloseInheritedDiffers = 17,
    kSegCloseMaterial = 18,
    kSegCloseOpsFull = 19,
    kSegCloseRecordFull = 20,
};
inline constexpr u32 kSegCloseReasons = 21;

// Limits of one segment.
inline constexpr u32 kSegMaxMembers = 64;
inline constexpr u32 kSegMaxMaterials = 8;
inline constexpr u32 kSegMaxOps = 192;
inline constexpr u32 kSegStreams = 16;
inline constexpr u32 kSegContextRegs = 1024;
inline constexpr u64 kSegMaxMemberBytes = 0xC0000;

// Registers the segment carries as ops or sets from its record.
inline constexpr u32 kSegRegStencil = 0xA10C; // DB_STENCILREFMASK, then _BF
inline constexpr u32 kSegRegCull = 0xA205;    // PA_SU_SC_MODE_CNTL
inline constexpr u32 kSegRegIndexBaseHi = 0xA1F9;
inline constexpr u32 kSegRegIndexBase = 0xA1FA;
inline constexpr u32 kSegRegIndexType = 0xA29F;
inline constexpr u32 kSegRegNumIndices = 0xC24C;
inline constexpr u32 kSegRegNumInstances = 0xC24D;
inline constexpr u32 kSegRegPrimitiveType = 0xC242;

// Op kinds of a segment record (16 bytes each: kind and three values).
inline constexpr u32 kSegOpDraws = 1;   // first member, member count
inline constexpr u32 kSegOpStencil = 2; // 0xA10C and 0xA10D values
inline constexpr u32 kSegOpCull = 3;    // 0xA205 value

// The segment record's payload (record type 11). The fixed part is 1,408
// bytes; the member records, ops, member table and per-member index offsets
// follow. The writer (`NativeSegClose`) and the reader
// (`ExecuteSegmentRecord`) use these offsets only.
namespace SegRecord {
inline constexpr u32 Id = 0;                // u32
inline constexpr u32 Members = 4;           // u32
inline constexpr u32 OpCount = 8;           // u32
inline constexpr u32 MemberBytes = 12;      // u32, bytes of member records
inline constexpr u32 IndexType = 16;        // u32, 0xA29F value
inline constexpr u32 IndexSize = 20;        // u32, 2 or 4
inline constexpr u32 IndexCount = 24;       // u32, the opener's 0xC24C
inline constexpr u32 InstanceCount = 28;    // u32, the opener's 0xC24D
inline constexpr u32 IndexBasePair = 32;    // u32 0xA1F9, u32 0xA1FA of the opener
inline constexpr u32 IndexBase = 40;        // u64, lowest index address
inline constexpr u32 IndexEnd = 48;         // u64, highest index end
inline constexpr u32 GuestMask = 56;        // u64
inline constexpr u32 StreamMask = 64;       // u32, slots with low < high
inline constexpr u32 StreamLow = 72;        // 16 x u64
inline constexpr u32 StreamHigh = 200;      // 16 x u64
inline constexpr u32 UserBlock = 328;       // 320 bytes: see SegUserBlock
inline constexpr u32 OpenerBlock = 648;     // 320 bytes: see SegOpenerBlock
inline constexpr u32 MaterialCount = 968;   // u32
inline constexpr u32 MaterialA = 976;       // 8 x u64
inline constexpr u32 MaterialB = 1040;      // 8 x u64
inline constexpr u32 MaterialFirst = 1104;  // 8 x u32, member of first use
inline constexpr u32 RecordsCarried = 1136; // u32
inline constexpr u32 RecordOffsets = 1152;  // 64 x u32, from MemberRecords
inline constexpr u32 MemberRecords = 1408;
inline constexpr u32 FixedBytes = 1408;
inline constexpr u32 OpBytes = 16;
inline constexpr u32 MemberEntryBytes = 20; // index count, instances, first index, word, 0

constexpr u64 Align16(u64 value) {
    return (value + 15) & ~u64{15};
}
constexpr u64 OpsOffset(u64 member_bytes) {
    return MemberRecords + Align16(member_bytes);
}
constexpr u64 MemberTableOffset(u64 member_bytes, u32 ops) {
    return OpsOffset(member_bytes) + u64{OpBytes} * ops;
}
constexpr u64 IndexOffsetsOffset(u64 member_bytes, u32 ops, u32 members) {
    return MemberTableOffset(member_bytes, ops) + u64{MemberEntryBytes} * members;
}
constexpr u64 Bytes(u64 member_bytes, u32 ops, u32 members) {
    return Align16(IndexOffsetsOffset(member_bytes, ops, members) + 4ull * members);
}
} // namespace SegRecord

// The first captured block: the user data the segment began with.
struct SegUserBlock {
    std::array<u32, 16> vs_user_data;
    std::array<u32, 16> ps_user_data;
    u32 inherited_vs;
    u32 inherited_ps;
    u32 inherited_word; // the inherited buffer slots (40 bits) in two words
    u32 inherited_word_high;
    u64 inherited_push;
};
static_assert(sizeof(SegUserBlock) <= 320);

// The second: the opener's pipeline and the state the ops start from.
struct SegOpenerBlock {
    u64 pipeline;
    u32 primitive_type;
    u32 stencil[2];
    u32 cull;
    u64 opener_index_address;
};
static_assert(sizeof(SegOpenerBlock) <= 320);

// One member of the open segment.
struct SegMember {
    u64 index_address;
    u32 index_count;
    u32 instance_count;
    u32 word; // ring in bits 24..27, low 24 bits of the index word, material in 29..31
    u32 index_offset;
};

// The open segment (front-thread state).
struct NativeSegment {
    bool open = false;
    u32 id = 0;
    u32 members = 0;
    const void* pipeline = nullptr;
    u32 index_type = 0;
    u32 index_size = 2;
    u32 primitive_type = 0;
    u64 opener_index_address = 0;
    u64 index_low = 0;
    u64 index_high = 0;
    std::array<u64, kSegStreams> stream_low{};
    std::array<u64, kSegStreams> stream_high{};
    u64 guest_mask = 0;
    std::array<u64, 64> guest_low{};
    std::array<u64, 64> guest_high{};
    u32 material_count = 0;
    std::array<u64, kSegMaxMaterials> material_a{};
    std::array<u64, kSegMaxMaterials> material_b{};
    std::array<u32, kSegMaxMaterials> material_first{};
    SegUserBlock user{};
    std::array<u32, kSegContextRegs> context{};
    bool context_changed = false;
    std::vector<std::array<u32, 4>> ops;
    u32 range_first = 0;
    u32 range_length = 0;
    bool stencil_pending = false;
    std::array<u32, 2> stencil{};
    bool cull_pending = false;
    u32 cull = 0;
    bool stencil_used = false;
    bool cull_used = false;
    std::array<u32, 2> opener_stencil{};
    u32 opener_cull = 0;
    std::array<u32, 2> opener_index_base{}; // 0xA1F9, 0xA1FA
    u32 opener_index_count = 0;
    u32 opener_instance_count = 0;
    std::array<SegMember, kSegMaxMembers> member{};
    std::vector<u8> records; // member record copies, each on 16 bytes
    std::array<u32, kSegMaxMembers> record_offset{};
    u32 records_kept = 0;
};

// The native variant of a pipeline for a vertex-input hash, as the pipeline
// cache decides it (the GPU-direct path installs the lookup).
struct SegVariant {
    enum State : u32 {
        Ready = 0,
        Shadow = 1,
        Undecided = 2,
        NotEligible = 3,
        NotClaimed = 4,
        Refused = 5,
        Building = 6,
    };
    State state = Undecided;
    const char* why = nullptr; // refusal text (not eligible, refused)
    bool ring_page_table = false;
    s32 ring_slot = -1;
};
using SegVariantLookup = SegVariant (*)(const void* pipeline, u64 vertex_inputs_hash);
// Counters of the segment front (statistics windows print and clear them).
struct NativeSegCounts {
    std::array<u64, kSegPacketReasons> packet_closes{};
    std::array<u64, kSegCloseReasons> closes{};
    std::array<u64, 7> member_buckets{};   // 1, 2-3, 4-7, 8-15, 16-31, 32-63, 64+
    std::array<u64, 4> material_buckets{}; // 1, 2, 3-4, 5-8
    std::array<u64, 4> op_kinds{};
    u64 segments = 0;
    u64 records_posted = 0;
    u64 record_members = 0;
    u64 singles = 0;
    u64 hold_flushes = 0;
    u64 dropped_stencil = 0;
    u64 dropped_cull = 0;
    u64 dma_noop = 0;
    u64 census_a = 0; // the two census bytes of closed segments
    u64 census_b = 0;
    TopCounts ctx_offsets;
    TopCounts sh_offsets;
    TopCounts uconfig_offsets;
    NativeKeyCounts why;
    u64 draws = 0;
    u64 in_segments = 0;
    std::array<u64, 7> no_variant{}; // by SegVariant state (0 unused)
    u64 inherited_members = 0;
    u64 ctx_continued = 0;
};

// The segment front: switches derived once, the packet state, the open
// segment and its counters.
struct NativeSegFront {
    bool initialised = false;
    CpSplit::Channel* channel = nullptr;
    bool run_ahead = false;
    bool records = false;      // segment records posted
    bool members_only = false; // members travel only inside segment records
    u32 pending = kSegKeep;    // first breaking packet since the previous draw
    u32 remembered_primitive = 0;
    bool general_change = false; // a context change the record cannot carry
    NativeSegment segment;
    NativeSegCounts counts;
    u8 census_a = 0; // census bytes of the open segment
    u8 census_b = 0;
    SegVariantLookup variant = nullptr;
    u64 window_calls = 0;
    u64 window_start = 0; // steady-clock nanoseconds, 0 before the first
    std::vector<u8> scratch;
};

// The front thread's segment state.
NativeSegFront& NativeSegState();
// Forgets everything (tests).
void NativeSegReset();

// Once before first use: the channel, run-ahead and verification, the record
// flags from ORVANE_NATIVE_SEGX, and the hold callback on the channel.
void NativeSegInit(CpSplit::Channel* channel, bool run_ahead, bool verify);

// The reason `packet` gives against an open segment (see the table in the
// implementation), before the packet has written `regs`. Notes changed
// stencil and cull values and the counted offsets.
u32 NativeSegClassify(NativeSegFront& front, const PM4Header* packet, const Regs& regs,
                      bool guest_markers);
// Classifies `packet` and acts: an open segment with records on closes at a
// breaking packet; otherwise the reason is kept as the pending one. Does
// nothing while a pending reason is set.
void NativeSegPacket(const PM4Header* packet, const Regs& regs, bool guest_markers);
// The start of a top-level DCB: closes the open segment, or makes reason 10
// pending when none is open.
void NativeSegDcbStart();

// Closes the open segment (counting `reason`); with records on and members,
// builds the segment record and posts it. Always replays held register
// writes.
void NativeSegClose(u32 reason);
// What `Channel::Reserve` calls while register writes are held.
void NativeSegHoldFlush(void* context, u32 record_type);

// Writes the segment record payload of `segment` into `out`, which holds
// `SegRecord::Bytes(...)` bytes; returns the op count written.
u32 NativeSegWriteRecord(const NativeSegment& segment, u8* out);
// The ops the record of `segment` carries, in record order.
std::vector<std::array<u32, 4>> NativeSegRecordOps(const NativeSegment& segment);
// The payload size of `segment`'s record.
u64 NativeSegRecordBytes(const NativeSegment& segment);

// True when `snapshot` (1,024 context registers from 0xA000) equals the open
// segment's, leaving out the index base, maximum size and index type
// registers that every draw sets (0xA1F9, 0xA1FA, 0xA29E, 0xA29F).
bool NativeSegRegsMatch(const NativeSegment& segment, const u32* snapshot);

// The state a ring entry names for a draw against the open segment's: the
// inherited masks and words, and the live user data they name.
struct NativeSegDrawState {
    u32 inherited_vs;
    u32 inherited_ps;
    u32 inherited_word;
    u32 inherited_word_high;
    u64 inherited_push;
    const u32* vs_user_data; // 16 live registers
    const u32* ps_user_data;
};
bool NativeSegStateMatches(const NativeSegment& segment, const NativeSegDrawState& draw);

// The members-per-segment bucket of `members` (0 .. 6) and the
// materials-per-segment bucket of `materials` (0 .. 3).
u32 NativeSegMemberBucket(u32 members);
u32 NativeSegMaterialBucket(u32 materials);

// What the segment builder gives a draw record (zero when the draw is in no
// segment): the segment, the member's index, its index address (rounded
// down to the index size), its index and instance counts; the back checks
// them against its registers.
struct SegDrawInfo {
    u32 segment_id = 0;
    u32 member = 0;
    u64 index_address = 0;
    u32 index_count = 0;
    u32 instance_count = 0;
};

void NativeSegSetVariantLookup(SegVariantLookup lookup);

// One draw offered to the builder.
struct SegDraw {
    bool index2 = false; // a DRAW_INDEX_2 with the native tag read below
    u32 ring_word = 0;
    u32 index_word = 0;
    bool tagged = false;
    u64 packet_address = 0;
    const void* pipeline = nullptr;
    bool eligible = false;
    const CpSplit::VertexAttributeDerived* attributes = nullptr;
    u32 attribute_count = 0;
    const Regs* regs = nullptr; // the front's register file
    u32 record_bytes = 0;       // the draw record's size
};
// True when the draw is now a member of the open segment (`out` filled).
bool NativeSegFrontDraw(const SegDraw& draw, SegDrawInfo& out);
// The front thread's scratch for a draw record kept only in a segment.
u8* NativeSegMemberScratch(u64 size);
// Keeps a copy of a member's draw record (ignored past 64).
void NativeSegKeepMember(const u8* record, u64 size);
// The statistics lines of the builder's window.
std::string NativeSegFrontLine(const NativeSegFront& front);
std::string NativeSegDetailLine(const NativeSegFront& front);

// Whether a NOP must reach the back: a flip always, a marker with guest
// markers on, nothing else (count 0 included).
bool LeanNopHasBackEffect(const PM4Header* nop, bool guest_markers);
// ORVANE_VIEWPORT_MEMO: on when its first character is above '0'.
bool LeanViewportMemoEnabled();

namespace CpSplit {
struct VertexInputsHashResult {
    bool valid;
    u64 hash;
};
// A hash over `count` 32-byte attributes (their layout parts), the key the
// native variants of a pipeline are claimed under.
VertexInputsHashResult VertexInputsHash(const VertexAttributeDerived* attributes, u32 count);
} // namespace CpSplit

} // namespace AmdGpu
