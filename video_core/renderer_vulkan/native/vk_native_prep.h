// Member preparation of the GPU-direct path: when a run opens, the members
// that native recording already entered in the front ring of the opener's
// job slot (on the game's threads, ahead of the command processor) are
// validated, their records and draw commands computed on the host and their
// guest ranges merged into spans synchronised once per run, so that the
// members are later only confirmed. Preparation stops at the first member
// that fails, with a reason; the members before it stay prepared, except
// for the stops that discard the whole batch (8 and 11).
//
// The ring is read without a lock: every entry is copied with its stamp
// checked before and after (AmdGpu::NativeRec::ReadRecord), and a payload
// copy is refused once the slot's claim has run a whole payload area past
// it. What depends on the pipeline's stages (user data, buffer descriptors,
// image keys, vertex inputs, the buffers holding each range) comes from
// NativePrepServices.
#pragma once

#include <array>
#include <vector>

#include "common/types.h"
#include "video_core/amdgpu/native/native_rec.h"
#include "video_core/renderer_vulkan/native/vk_native_run.h"

namespace Vulkan {

// Why preparation stopped (counted by number).
enum NativePrepStop : u32 {
    kNativePrepNoOpener = 0,  // no usable opener entry
    kNativePrepNothing = 1,   // nothing to prepare
    kNativePrepEntry = 2,     // invalid or overwritten entry
    kNativePrepProgram = 3,   // another program or an unsupported stage
    kNativePrepSlot = 4,      // invalid buffer descriptor or slot above 39
    kNativePrepFormatted = 5, // a formatted buffer differs
    kNativePrepVertex = 6,    // vertex inputs or instance offset differ
    kNativePrepImageKey = 7,  // image key differs
    kNativePrepReclaimed = 8, // the payload area was reclaimed meanwhile
    kNativePrepRange = 9,     // a range outside the opener's buffers or over 64 MiB
    kNativePrepRecord = 10,   // record or draw command not representable
    kNativePrepSpans = 11,    // span list full, or synchronisation gave another buffer
    kNativePrepStops = 12,
};

// Members prepared at one open at most.
inline constexpr u32 kNativePrepMax = 63;

// One prepared member.
struct NativePrepEntry {
    std::array<u32, 16> user_data{};
    std::array<u64, 40> slot_base{};
    std::array<u32, 40> slot_size{};
    std::array<u64, 16> stream_base{};
    std::array<u32, 16> stream_size{};
    u64 index_address{};
    u64 counts{};
    s32 vertex_base{};
    u64 key{};
    u64 payload_offset{};
    // What the member reads (user data, covered slots, streams) as one
    // hash: the back's record of the draw must read the same.
    u64 words_hash{};
    // Guest bases of the buffers holding each range (filled by the range
    // checks).
    std::array<u64, 40> slot_buffer_base{};
    std::array<u64, 16> stream_buffer_base{};
    u64 index_buffer_base{};
    NativeMemberRecord record{};
    NativeDrawCommand draw{};
};

// The guest ranges all prepared members read, merged per buffer and kind
// (0 slot read, 1 vertex read, 2 index read) while a merged span stays
// within 64 MiB; 57 spans at most.
struct NativePrepSpan {
    u64 buffer;
    u32 kind;
    u64 begin;
    u64 end;
};
class NativePrepSpans {
public:
    static constexpr u32 kMax = 57;
    static constexpr u64 kMaxBytes = 0x4000000;
    // False when the range fits no span and the list is full.
    bool Add(u64 buffer, u32 kind, u64 begin, u64 end);
    // The span of that buffer and kind holding [begin, end); null if none.
    const NativePrepSpan* Find(u64 buffer, u32 kind, u64 begin, u64 end) const;
    u32 Count() const {
        return count;
    }
    const NativePrepSpan& operator[](u32 i) const {
        return spans[i];
    }

private:
    std::array<NativePrepSpan, kMax> spans{};
    u32 count = 0;
};

// The opener as the run sees it.
struct NativePrepOpener {
    u32 tag{};    // the split draw's job tag (slot in bits 28..31)
    u32 member{}; // its member index
    u64 key{};    // its draw packet's address
    u64 pipeline{};
    bool block_empty{true}; // the run block holds no draw yet
    bool colour{};
    u32 index_size{2};
    u32 index_offset_reg{}; // VGT_INDX_OFFSET
    u64 slot_mask{};
    std::array<u32, 40> offset{}; // the opener's slot offsets and ranges
    std::array<u32, 40> range{};
    u32 stream_count{};
    std::array<u64, 16> stream_buffer{};
    std::array<u32, 16> stream_offset{}; // the opener's (rebased) stream offsets
    std::array<u32, 16> stream_stride{};
    std::array<u8, 16> stream_instance{};
    std::array<u8, 16> stream_binding{};
    std::array<u64, 40> slot_buffer{};
    u64 index_buffer{};
};

// What preparation needs of the pipeline's stages and the caches, for a
// member whose front ring entry is `entry`. Each returns 0 or the stop.
class NativePrepServices {
public:
    virtual ~NativePrepServices() = default;
    // Fills user data, slot bases and sizes, streams and vertex base from
    // the member's entry and payload copy (stops 3 to 7).
    virtual u32 Member(const AmdGpu::NativeRec::DrawRecord& entry, NativePrepEntry& out) = 0;
    // The guest base of `buffer` when [begin, end) lies in it, else false.
    virtual bool Holds(u64 buffer, u64 begin, u64 end, u64& base) = 0;
    // The same asked from place `memo` (NativeRangeCache: slot s, stream
    // 40 + k, the indices 56), for services that remember answers per place.
    virtual bool HoldsAt(u32 memo, u64 buffer, u64 begin, u64 end, u64& base) {
        (void)memo;
        return Holds(buffer, begin, end, base);
    }
    // Synchronises one span; false when the buffer found is another.
    virtual bool Sync(const NativePrepSpan& span) = 0;
};

// The outcome of one preparation.
struct NativePrepResult {
    u32 prepared = 0;            // members in the batch
    u32 looked = 0;              // members looked at
    u32 stop = kNativePrepStops; // kNativePrepStops: no stop
    u32 first = 0;               // member index of the first prepared member
    u32 head = 0;
    NativePrepSpans spans;
    // Cycles of the compute, merge, sync and final phases (the
    // time-stamp counter), all zero when nothing reached the compute phase.
    bool timed = false;
    std::array<u64, 4> cycles{};
};

// Prepares up to 63 members after the opener from the front ring of the
// opener's job slot into `batch` (grown to 64 entries once).
NativePrepResult NativePrepare(const NativePrepOpener& opener, NativePrepServices& services,
                               std::vector<NativePrepEntry>& batch);

} // namespace Vulkan
