// The decisions of the direct path of colour runs (ORVANE_NATIVE_DIRECT):
// a draw whose colour variant reads its textures through the bindless table
// opens its run without the ordinary binding. Here live the checks that
// path makes, each answering 0 or the fail number the "NativeDirect" line
// counts (1 to 11), and the path's counters; the rasterizer
// (vk_rasterizer_native_direct.cpp) feeds them the draw's words. Nothing
// here holds a Vulkan object or reads guest memory: the front-ring entry is
// the copy native recording published, compared and never trusted beyond
// the compared words.
#pragma once

#include <array>
#include <span>

#include "common/types.h"

namespace AmdGpu::NativeRec {
struct RingEntry;
}

namespace Vulkan {

// Why a draw could not open its run directly (the "fails 1..11" list).
enum NativeDirectFail : u32 {
    kDirectOk = 0,
    kDirectNoFrontRing = 1,   // the draw's job slot has no front ring
    kDirectFrontEntry = 2,    // the entry is not this draw's (sequence, key or kind)
    kDirectZeroWord = 3,      // the entry's zero word is set
    kDirectStencil = 4,       // stencil writebacks are pending
    kDirectBufferType = 5,    // not a plain read-only guest buffer or clip planes
    kDirectEmptySharp = 6,    // a V# with base 0 or size 0
    kDirectNoBuffer = 7,      // no cached buffer starts at or holds the range
    kDirectOffset = 8,        // the buffer offset cannot be expressed
    kDirectOpen = 9,          // NativeOpen refused
    kDirectSingleDraw = 10,   // the next draw does not use the same pipeline
    kDirectStreamBuffers = 11 // the vertex attributes lie in more than one cached buffer
};
inline constexpr u32 kNativeDirectFails = 11;

// ORVANE_NATIVE_DIRECT: 0 off, 1 direct opening, 2 compare mode (the direct
// binding runs beside the ordinary one and is compared, no run opens).
enum class NativeDirectMode : u8 { Off = 0, Open = 1, Compare = 2 };
NativeDirectMode NativeDirectModeOf(int value);

// The counters of the direct path (they only grow).
struct NativeDirectStats {
    u64 candidates{};
    u64 openers{};
    std::array<u64, kNativeDirectFails + 1> fails{}; // index = fail number
    // Cycle sums (ORVANE_NATIVE_TIMING): the direct openers' draw tails, the
    // buffer phase, the vertex-and-index phase and NativeOpen.
    u64 opener_tail_cycles{};
    u64 buffer_cycles{};
    u64 vi_cycles{};
    u64 open_cycles{};
    // Compare mode: draws whose direct binding equalled the ordinary one,
    // those that differed, and those that differed because the ordinary
    // binding created a buffer between the two binds.
    u64 verify_ok{};
    u64 verify_mismatch{};
    u64 verify_restructured{};

    // Counts `fail` (when non-zero) and passes it on.
    u32 Fail(u32 fail) {
        if (fail != kDirectOk && fail <= kNativeDirectFails) {
            ++fails[fail];
        }
        return fail;
    }
};

// What the direct bind reads of a draw's front-ring entry: the entry's
// words as native recording published them.
struct NativeDirectFront {
    bool ring{};      // the job slot has a front ring
    bool published{}; // the entry at the member's position carries its sequence
    u64 key{};        // the entry's packet address
    u8 kind{};        // the entry's exit state (1: a completed draw)
    u32 zero_word{};  // must stay 0
};
// Reads the front-ring entry of member `member` of `ring` (null: no ring).
NativeDirectFront NativeDirectReadFront(const AmdGpu::NativeRec::RingEntry* ring, u32 member);
// Step 1 of the bind: fails 1 to 4.
u32 NativeDirectFrontFail(const NativeDirectFront& front, u64 key, bool stencil_pending);

// One buffer resource of the draw as the buffer phase sees it.
struct NativeDirectResource {
    u32 type{}; // Shader::BufferType
    bool written{};
    bool inline_sharp{}; // the V# is the resource's inline words
    u64 base{};          // bits 0-39 of the V#
    u64 size{};          // max(stride, 1) x num_records
};
inline constexpr u32 kDirectGuestType = 0;      // Shader::BufferType::Guest
inline constexpr u32 kDirectClipPlanesType = 6; // Shader::BufferType::ClipPlanes
// Fails 5 and 6 of a resource (clip planes pass; their base and size are
// not read).
u32 NativeDirectResourceFail(const NativeDirectResource& resource);

// A guest buffer's binding: its offset in the cached buffer split into the
// aligned descriptor offset and the byte the push data carries.
struct NativeDirectOffset {
    u64 aligned{};
    u32 adjust{};
};
// Fail 8 when the aligned offset reaches 2^32 or the remainder passes 255
// or is not a multiple of 4 (`alignment` non-zero).
u32 NativeDirectSplitOffset(u64 offset, u64 alignment, NativeDirectOffset& out);

// Step 4 of the candidate: the look-ahead answer (1 the next published draw
// uses this pipeline, 0 another, -1 nothing published yet) is asked only
// when no draw of a segment follows; fail 10 on 0.
u32 NativeDirectPeekFail(u32 segment_draws_left, int peek);

// Step 5 of the candidate: the cached buffer holding each attribute with an
// address and a size (0 when none holds it) must be one and the same.
u32 NativeDirectStreamsFail(std::span<const u64> attribute_buffers);

} // namespace Vulkan
