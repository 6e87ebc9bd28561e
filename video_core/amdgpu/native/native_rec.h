// Native draw records: what the graphics driver writes on the game's threads
// at each indexed draw call (a record ring and a payload buffer per thread
// slot, and in GPU-direct mode a GPU record array and a ring of run unions),
// the tables the pipeline side publishes for the recording to look pipelines
// up in, and the reader side the command processor uses.
//
// Publication: a record is written with its stamp at 0 and published with a
// release store of the stamp (its number plus 1); every word goes through
// word-sized atomic accesses, so a reader on another thread copies a record
// with `ReadRecord`, which accepts it only when the stamp read before and
// after the copy is the one it expects. A ring entry reused by a later record
// therefore never yields a torn record.
//
// Memory: rings, payloads, GPU records and unions are reserved address space
// whose pages are committed when first written (about 90 MB reserved per
// thread slot, a few pages resident after a short run of draws).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>

#include "common/types.h"

namespace Shader {
struct Info;
namespace Gcn {
struct FetchShaderData;
}
} // namespace Shader

namespace AmdGpu::NativeRec {

inline constexpr u32 kSlots = 16;
inline constexpr u32 kLateSlot = 15;           // shared by late threads, never records
inline constexpr u32 kRingRecords = 65536;     // records per slot ring
inline constexpr u64 kPayloadBytes = 0x800000; // payload buffer per slot
// Room kept after each payload block: the largest derived vertex inputs.
inline constexpr u64 kPayloadReserve = 1552;
// The sources section after a payload's vertex inputs (see SourcesHead).
inline constexpr u32 kMaxSources = 32;
inline constexpr u32 kMaxSourceWords = 4096;
inline constexpr u32 kSourcesUnknown = 0xFFFFFFFF;
inline constexpr u64 kPayloadSourcesReserve = 16 + 16 * u64{kMaxSources};
inline constexpr u32 kUnions = 4096;
inline constexpr u32 kTableEntries = 8192;
inline constexpr u32 kProbes = 16;
inline constexpr u32 kMaxRunLength = 4096;
inline constexpr u32 kMaxGapDwords = 1024;
inline constexpr u32 kMaxBufferSlots = 40;
inline constexpr u32 kMaxVertexBuffers = 16;
inline constexpr u32 kMaxItems = 512;

// Exit states of a GPU-direct record.
inline constexpr u8 kExitNone = 0;
inline constexpr u8 kExitDone = 1;
inline constexpr u8 kExitLateIndexType = 2;

// Outcome codes of the GPU-direct completion (and of the indirect records).
enum Outcome : u8 {
    kOutcomeCompleted = 0,
    kOutcomeNotDerived = 1,
    kOutcomeIndexTypeUnseen = 2,
    kOutcomeNoUnion = 3,
    kOutcomeKilled = 4,
};
// Kill reasons (outcome 4).
enum KillReason : u8 {
    kKillNone = 0,
    kKillStage = 5,    // a shader stage other than vertex and pixel
    kKillSlots = 6,    // more than 40 buffer slots
    kKillUnmapped = 7, // a V# (or the table holding it) outside mapped memory
};

// The native draw record (448 bytes, little-endian, every field at its
// natural alignment). Word 0 is the stamp.
struct DrawRecord {
    u32 stamp;       // 0 while written, number + 1 once complete
    u32 position;    // 0 for a head, else the run length before joining
    u32 tag;         // the draw tag
    u32 head;        // the run head's number
    u64 packet;      // guest address of the draw packet
    u64 index_addr;  // 0 for an indirect record
    u32 index_count; // 0 for an indirect record
    u32 instance_count;
    u32 instance_seen;
    u32 vs_seen;                   // vertex user-data seen mask
    u32 ps_seen;                   // pixel user-data seen mask
    u32 walked;                    // dwords walked since the previous record
    std::array<u32, 32> user_data; // VS registers 0-15, then PS registers 0-15
    u32 run_length;                // heads only
    u32 zero0;
    u64 run_end; // heads only: end of the last member's packet
    u32 derived;
    u32 vs_ud_dwords; // vertex user-data dwords in the payload
    u32 ps_ud_dwords;
    u32 layout_bytes;   // derived vertex-input bytes after the user data
    u64 payload_offset; // running offset of the payload block
    u64 pipeline;       // the pipeline found (its facts' pipeline pointer)
    u64 fetch_addr;
    u32 vs_program; // the last program words the setters saw
    u32 ps_program;
    // GPU-direct fields.
    u8 exit_state;
    u8 outcome;     // Outcome of the completion
    u8 kill_reason; // KillReason when the outcome is kOutcomeKilled
    u8 zero1;
    u32 union_number;             // ~0 when none
    std::array<u32, 2> ud_values; // vertex/instance offset registers' values
    u32 vb_count;
    u32 zero2;
    std::array<u64, 16> vb_addr;
    u64 item_word;
    std::array<u64, 2> item_hash;
    u32 inherited_vs; // needed registers left to the execution
    u32 inherited_ps;
    u64 inherited_push; // push slots from inherited registers
    u64 exec_buffers;   // buffer slots whose V# comes from inherited registers
};
static_assert(sizeof(DrawRecord) == 448);
static_assert(offsetof(DrawRecord, user_data) == 56);
static_assert(offsetof(DrawRecord, run_end) == 192);
static_assert(offsetof(DrawRecord, pipeline) == 224);
static_assert(offsetof(DrawRecord, exit_state) == 248);
static_assert(offsetof(DrawRecord, vb_addr) == 272);
static_assert(offsetof(DrawRecord, inherited_push) == 432);

inline constexpr u32 kRecordWords = sizeof(DrawRecord) / 4;

// A ring slot: the record's words, accessed only atomically.
struct alignas(64) RingEntry {
    std::array<u32, kRecordWords> words;
};
static_assert(sizeof(RingEntry) == 448);

// GPU record (704 bytes) as the GPU-direct shaders read it.
namespace GpuRecord {
inline constexpr u32 Bytes = 704;
inline constexpr u32 PushData = 0;     // 16 u32
inline constexpr u32 BufferLow = 64;   // 40 u32
inline constexpr u32 BufferSize = 224; // 40 u32
inline constexpr u32 VertexLow = 384;  // 16 u32
inline constexpr u32 VertexSize = 448; // 16 u32, 0xffffffff
inline constexpr u32 Unwritten = 512;  // 128 bytes the completion leaves alone
inline constexpr u32 BufferHigh = 640; // 40 bytes
inline constexpr u32 VertexHigh = 680; // 16 bytes
inline constexpr u32 Zero = 696;       // 8 bytes
} // namespace GpuRecord

// Run union (1424 bytes): the address ranges a run of draws touches.
struct RunUnion {
    u32 stamp;   // the head's number + 1
    u32 members; // latest member's position + 1
    u64 seen_mask;
    u64 constant_mask;
    std::array<u64, 40> lowest;
    std::array<u64, 40> highest;
    std::array<u64, 40> first_addr;
    std::array<u32, 40> first_size;
    u32 vb_count;
    u32 zero;
    std::array<u64, 16> vb_lowest;
    std::array<u64, 16> vb_highest;
    u64 index_lowest;
    u64 index_highest;
};
static_assert(sizeof(RunUnion) == 1424);
static_assert(offsetof(RunUnion, lowest) == 24);
static_assert(offsetof(RunUnion, highest) == 344);
static_assert(offsetof(RunUnion, first_addr) == 664);
static_assert(offsetof(RunUnion, first_size) == 984);
static_assert(offsetof(RunUnion, vb_count) == 1144);
static_assert(offsetof(RunUnion, vb_lowest) == 1152);
static_assert(offsetof(RunUnion, vb_highest) == 1280);
static_assert(offsetof(RunUnion, index_lowest) == 1408);
static_assert(offsetof(RunUnion, index_highest) == 1416);

// One 64-byte line per slot.
struct alignas(64) SlotWord {
    std::atomic<u64> value{0};
};

// What a published pipeline entry points at: the pipeline and the facts
// the recording reads of it. `stages` is the pipeline's stage list by
// position (0 pixel, 3 vertex; the others must be empty).
struct PipelineFacts {
    const void* pipeline = nullptr;
    std::array<const Shader::Info*, 5> stages{};
    bool alternative_form = false; // only position 0 is examined
    const Shader::Gcn::FetchShaderData* fetch = nullptr;
};

struct VsEntry {
    std::atomic<u64> key{0}; // ~0 while written
    std::atomic<s32> fetch_slot{0};
};
// A pipeline entry's key is its lock (0 free, ~0 claimed and being written);
// `version` is odd while a publisher rewrites the entry, so a reader that
// sees the same even version before and after its copy has a pipeline and
// needs from one publication (`FindPipelineFacts`).
struct PipelineEntry {
    std::atomic<u64> key{0}; // ~0 while written
    std::atomic<u32> version{0};
    std::atomic<u64> vs_hash{0};
    std::atomic<u64> ps_hash{0};
    std::atomic<u64> fetch{0};
    std::atomic<const PipelineFacts*> facts{nullptr};
    std::atomic<u64> needs{0};
};

// Process-wide tables by slot, each entry written once.
extern std::array<std::atomic<RingEntry*>, kSlots> g_rings;
extern std::array<std::atomic<u8*>, kSlots> g_payloads;
extern std::array<SlotWord, kSlots> g_payload_claim;
extern std::array<SlotWord, kSlots> g_job_next;
extern std::array<std::atomic<u8*>, kSlots> g_gpu_recs;
extern std::array<std::atomic<RunUnion*>, kSlots> g_unions;
// The GPU-direct path's allocator of a slot's GPU record array (GPU-visible
// memory); null, or a null result, keeps the library's own array.
extern std::atomic<u8* (*)(u32 slot)> g_gpu_alloc;

// Published lookup tables (written by the pipeline side).
extern std::array<VsEntry, kTableEntries> g_vs_table;
extern std::array<PipelineEntry, kTableEntries> g_table;

// Keys and probes.
constexpr u64 VsKey(u64 vs_hash) {
    return vs_hash == 0 ? 1 : vs_hash;
}
constexpr u32 VsProbeStart(u64 key) {
    return (static_cast<u32>(key) * 7189u) & (kTableEntries - 1);
}
constexpr u64 PipelineKey(u64 fetch, u64 vs_hash, u64 ps_hash) {
    const u64 m = (fetch * 0x165667b19e3779f9ULL + 0x165667b19e3779f9ULL) ^
                  (0x5d5927d39c3c1ab7ULL - ps_hash * 0x3d4d51c2d82b14b1ULL) ^
                  (vs_hash * 0x9e3779b97f4a7c15ULL);
    return m == 0 || m == ~0ULL ? 1 : m;
}

// Pipeline side: enter a vertex shader's fetch slot, and a pipeline with its
// needs word. False when the 16 probed entries are taken by other keys.
bool PublishVs(u64 vs_hash, s32 fetch_slot);
bool PublishPipeline(u64 vs_hash, u64 ps_hash, u64 fetch, const PipelineFacts* facts, u64 needs);
// Lookups as the recording makes them (an entry being written is a miss).
bool FindVs(u64 vs_hash, s32* fetch_slot);
const PipelineEntry* FindPipeline(u64 vs_hash, u64 ps_hash, u64 fetch);
// The pipeline and needs word of one publication of the program; false when
// the program is not published. Waits while the entry is being rewritten.
bool FindPipelineFacts(u64 vs_hash, u64 ps_hash, u64 fetch, const PipelineFacts** facts,
                       u64* needs);
// Empties both tables (tests and a pipeline-cache reset).
void ClearTables();

// Zero-filled reserved memory, committed page by page when first written;
// never freed. Null when the address space cannot be reserved.
void* ReserveZeroed(u64 bytes);

// Writer side: stores `record` into `entry` with its stamp at 0, then
// publishes the stamp with a release store.
void BeginRecord(RingEntry& entry);
void PublishRecord(RingEntry& entry, const DrawRecord& record);
// Reader side: copies record `number` of `slot` into `out`; false when the
// slot has no ring or the entry does not hold that record (not yet written,
// being written, or reused by a later one).
bool ReadRecord(u32 slot, u32 number, DrawRecord& out);
// The same over a given ring.
bool ReadRecord(const RingEntry* ring, u32 number, DrawRecord& out);

// Copies `bytes` of record `record`'s payload block from byte `offset` of
// the block; false when the slot has no payload, when the bytes would run
// past the end of the buffer's lap the block lies in (blocks never cross
// it), or when the writer's published claim shows the block was overwritten
// (the reader was lapped) before the copy ended.
bool ReadPayload(u32 slot, const DrawRecord& record, u64 offset, void* out, u64 bytes);

// The sources of a payload's flattened words: every guest word the stages'
// walkers read at the draw call, as ranges of whole aligned words, and a
// hash of their values. The section follows the vertex inputs (at the
// 8-byte aligned flattened words' end plus `layout_bytes`): the head, then
// `count` ranges. A reader that finds the same hash over the same ranges in
// guest memory later knows that a walk then would give the same flattened
// words; `count` is kSourcesUnknown when the walk read more than
// kMaxSources ranges or kMaxSourceWords words (nothing is then known).
struct SourcesHead {
    u32 count;
    u32 words; // words in all ranges
    u64 hash;  // SourceWordHash summed over every word of every range
};
struct SourceRange {
    u64 address; // 4-byte aligned
    u32 words;
    u32 zero;
};
static_assert(sizeof(SourcesHead) == 16 && sizeof(SourceRange) == 16);
constexpr u64 SourcesBytes(u32 count) {
    return sizeof(SourcesHead) + (count == kSourcesUnknown ? 0 : u64{count} * sizeof(SourceRange));
}
// One word's share of the hash: a bijection of the value for each address,
// so a single rewritten word always changes the sum.
constexpr u64 SourceWordHash(u64 address, u32 value) {
    u64 x = u64{value} + (address >> 2) * 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// The writer's collection of sources while the walkers run (one thread):
// words in disjoint ranges, a word read again counted once.
class SourceRecorder {
public:
    void Clear() {
        head_ = {};
    }
    // A read the ranges cannot describe: nothing is known.
    void Forget() {
        head_ = {kSourcesUnknown, 0, 0};
    }
    // Word at 4-byte aligned `address` read with `value`.
    void Add(u64 address, u32 value);
    const SourcesHead& Head() const {
        return head_;
    }
    const SourceRange* Ranges() const {
        return ranges_.data();
    }

private:
    SourcesHead head_{};
    std::array<SourceRange, kMaxSources> ranges_{};
};

// Word-sized atomic copies into and out of a GPU record or union (readers on
// other threads see whole words).
void StoreWords(void* destination, const void* source, size_t bytes);
void LoadWords(void* destination, const void* source, size_t bytes);

} // namespace AmdGpu::NativeRec
