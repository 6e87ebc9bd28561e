// The span caches of the GPU-direct path.
//
// `NativeSpanCache` remembers which guest spans of which cached buffers a
// ring run last synchronised: 16 entries (buffer, kind, guest range, the
// granule clock when it was synchronised, the buffer epoch, whether a GPU
// write barrier was needed). A span is a hit while an entry of the same
// buffer, kind and epoch covers it and no 2 MiB granule of the entry was
// written since its clock; a miss merges into an entry of the same buffer
// and kind (up to 64 MiB), else takes the next entry round-robin.
//
// `NativeRunCollect` looks ahead over the members the front recorded for a
// run (the front ring entries after the head, their payloads) and gathers
// the union of the guest ranges they read per covered slot, per vertex
// stream and for the indices: what the run's validation places once in the
// buffer cache so that later joins can place their buffers from it.
// Recorded entries are read through the stamped copies of native_rec.h and
// trusted only when their stamp, position and head match; a recorded
// pipeline is compared, never followed.
#pragma once

#include <array>
#include <span>

#include "common/types.h"
#include "video_core/amdgpu/native/native_rec.h"
#include "video_core/renderer_vulkan/native/vk_native_run.h"

namespace Shader {
struct Info;
}

namespace VideoCore {
// True when begin >= end, or when no 2 MiB granule from begin >> 21 to
// (end - 1) >> 21 (indices clamped to the last granule) took a write later
// than `clock` (the write stamps of g_granule_gen).
bool GranulesUnchangedSince(u64 begin, u64 end, u64 clock);
} // namespace VideoCore

namespace Vulkan {

// What a span is synchronised for.
enum class NativeSpanKind : u32 { Slot = 0, Vertex = 1, Index = 2 };

struct NativeSpanEntry {
    u64 buffer{}; // 0: free
    NativeSpanKind kind{};
    u64 begin{};
    u64 end{};
    u64 clock{};
    u64 epoch{};
    bool barrier{};
};

class NativeSpanCache {
public:
    static constexpr u32 kEntries = 16;
    static constexpr u64 kMergeBytes = u64{64} << 20;

    // The entry that lets [begin, end) of `buffer` skip its synchronisation,
    // or null.
    const NativeSpanEntry* Hit(u64 buffer, NativeSpanKind kind, u64 epoch, u64 begin,
                               u64 end) const;
    // After a miss: [begin, end) of `buffer` was synchronised at granule
    // clock `clock` (read before the synchronisation).
    void Note(u64 buffer, NativeSpanKind kind, u64 epoch, u64 begin, u64 end, u64 clock,
              bool barrier);
    // After a miss of a single span (the direct path's NativeSpanSync): the
    // entry of the same buffer and kind, else the next entry round-robin,
    // is widened to take [begin, end) when it has `epoch`, its range and
    // [begin, end) overlap or touch, the union stays within 64 MiB and its
    // granules are unchanged since its clock (the barrier flags ORed);
    // otherwise it is overwritten with the span.
    void NoteSpan(u64 buffer, NativeSpanKind kind, u64 epoch, u64 begin, u64 end, u64 clock,
                  bool barrier);
    void Clear();
    std::span<const NativeSpanEntry, kEntries> Entries() const {
        return entries;
    }

private:
    std::array<NativeSpanEntry, kEntries> entries{};
    u32 used = 0;
    u32 next = 0;
};

// The span check of ring runs (ORVANE_NATIVE_SPAN_CHECK). A cache hit
// trusts the 2 MiB granule stamps; with the check on, a hit whose range the
// buffer cache still reports CPU-modified is tested again with the granule
// test and synchronised like a miss, whatever the test says.
enum class NativeSpanRecheck : u32 {
    None = 0, // not tested again: no hit, the check off, or the range clean
    Race,     // the granule test now fails: a write landed since the hit
    Passed,   // the granules still say unchanged
};
NativeSpanRecheck NativeSpanRecheckHit(const NativeSpanEntry& hit, u64 begin, u64 end,
                                       bool cpu_modified);
// The stale-hit counter a tested hit lands in once its span was
// synchronised: 0 race; 1 passed and still CPU-modified (the ordinary path
// would have left it so too); 2 passed and clean (the granule stamps missed
// a write the synchronisation took).
u32 NativeStaleHitIndex(NativeSpanRecheck recheck, bool still_modified);

// Why a recorded run cannot fill the run's span cache (the entries of the
// "NativeRun" statistics line's refusals).
enum class NativeRunRefusal : u32 {
    Ring = 0,        // no front ring or payload, or the head is no run of 2 or more
    Record = 1,      // a member entry is not the run's, or its payload is gone
    Infos = 2,       // a member has another pipeline
    Buffers = 3,     // a covered slot past 39, or a descriptor without base or size
    VertexCount = 4, // a member's vertex inputs have another stream count
    BufferSpan = 5,  // a slot's union is not in the slot's buffer
    VertexSpan = 6,  // a stream's union is not in the stream's buffer
    IndexSpan = 7,   // the indices' union is not in the index buffer
};
inline constexpr u32 kNativeRunRefusals = 8;

// The recorded run to look ahead over and what its members must match.
struct NativeRunFront {
    u32 front_tag{};              // the head's job tag (job slot in bits 28..31)
    u32 head{};                   // the head's member index
    const void* pipeline{};       // every member's recorded pipeline
    const Shader::Info* pixel{};  // the run pipeline's stages, walked in this
    const Shader::Info* vertex{}; // order (pixel first) for the slot numbers
    u64 slot_mask{};
    u32 stream_count{};
    u32 index_size{2};
    // A slot's size clamped to the mapped guest memory from its base (null:
    // unclamped).
    u64 (*clamp)(u64 base, u64 size){};
};

// The unions of the members after the head (an empty union has begin ==
// end == 0).
struct NativeRunUnions {
    u32 members{}; // following members looked at
    std::array<u64, 40> slot_begin{};
    std::array<u64, 40> slot_end{};
    std::array<u64, 16> stream_begin{};
    std::array<u64, 16> stream_end{};
    u64 index_begin{};
    u64 index_end{};
};

inline constexpr u32 kNativeRunLookahead = 64;
inline constexpr u64 kNativeRunPayloadWindow = AmdGpu::NativeRec::kPayloadBytes;

// Gathers the unions of members 1 .. min(run length, 64) - 1 of the front
// run that starts at `front.head`. False with `refusal` set when the run
// cannot be trusted.
bool NativeRunCollect(const NativeRunFront& front, NativeRunUnions& out, NativeRunRefusal& refusal);

// A covered slot's V# as a member recorded it: the resource's inline words
// (rebased on the program), or four words of the stage's recorded flattened
// user data; the null buffer outside it.
struct NativeRunSharp {
    u64 base{};
    u64 size{};
};
NativeRunSharp NativeRunSharpOf(const Shader::Info& info, u32 resource, std::span<const u32> flat);

// Whether `span` (placed in a buffer) holds [begin, end).
bool NativeSpanContains(const NativeSpan& span, u64 begin, u64 end);
// Whether two placements of a draw's streams and indices agree (stream
// count, index buffer and offset, each stream's buffer, offset and stride).
bool NativeJoinViSame(const NativeJoinVi& a, const NativeJoinVi& b);

// The counters of the run validation and of the joins placed from it.
struct NativeSpanStats {
    u64 runs_validated{};
    std::array<u64, kNativeRunRefusals> run_refused{};
    u64 span_fast{};
    u64 span_slow{};
    u64 vi_fast{};
    u64 vi_slow{};
    u64 run_verify_mismatch{};
    // Ring-run span synchronisation.
    u64 span_hits{};
    u64 span_misses{};
    // The direct path's spans (NativeSpanSync): cache hits, misses that
    // synchronised.
    u64 direct_span_hits{};
    u64 direct_span_misses{};
};

} // namespace Vulkan
