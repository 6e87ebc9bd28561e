// Host replacements of guest compute shaders the host recognises by their
// program hash: the dispatch's effect is carried out with Vulkan commands on
// the buffer cache's buffers, and no pipeline is bound or dispatched.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace AmdGpu {
struct Regs;
struct ComputeProgram;
} // namespace AmdGpu

namespace Shader {
struct Info;
}

namespace Vulkan {

class Rasterizer;

// The program hash of the guest buffer-copy shader: a list of 12-byte
// entries (destination element, source element, element count - 1) in its
// first buffer, one entry per thread group along X, copied from its second
// buffer to its third (both with the same element stride).
inline constexpr u64 kCopyShaderHash = 0xfefebf9f;

// True when the dispatch of the stage `info` describes was carried out here
// (nothing else may be recorded for it); false, with nothing recorded, for
// a shader the host does not replace. `regs` is not read.
bool ExecuteShaderHLE(const Shader::Info& info, const AmdGpu::Regs& regs,
                      const AmdGpu::ComputeProgram& program, Rasterizer& rasterizer);

// --- the copy shader's list and runs (no device needed) ---

// One entry of the copy list as the guest writes it (little-endian).
struct HleCopyEntry {
    u32 dst_index;
    u32 src_index;
    u32 count_minus_one;
};
static_assert(sizeof(HleCopyEntry) == 12);

// The copy list's guest memory: the length of the mapped prefix of a range,
// and a copy of a range inside it (false when it cannot be read).
struct HleCopyMemory {
    u64 (*clamp)(u64 address, u64 length);
    bool (*read)(u64 address, void* destination, u64 length);
};
// The runner's guest memory (runtime_memory_clamp and the checked guest
// read of the command processor).
HleCopyMemory GuestHleCopyMemory();

// The region of one entry for elements of `stride` bytes: source offset
// src_index x stride, destination offset dst_index x stride, size
// (count_minus_one + 1) x stride, each product taken modulo 2^32 as the
// guest shader computes it.
vk::BufferCopy HleCopyRegion(const HleCopyEntry& entry, u32 stride);

// Replaces `regions` with the regions of the first `count` entries of the
// list at `address`. The list is read only where `memory` maps it: an entry
// reaching past the mapped prefix ends the list. Regions of no bytes (a
// size that wrapped to 0) copy nothing and are left out. The vector keeps
// its storage; when it is too small it is reallocated to the entry count.
// Returns the number of entries read.
u32 ReadHleCopyRegions(u64 address, u32 count, u32 stride, const HleCopyMemory& memory,
                       std::vector<vk::BufferCopy>& regions);

// The largest source or destination span a run takes in, unless its only
// region is larger.
inline constexpr u64 kHleCopyRunSpan = 0x4000000;

// Regions [first, first + count) copied with one source and one destination
// buffer: the smallest source and destination offsets and the spans from
// there to the largest offset plus size.
struct HleCopyRun {
    size_t first = 0;
    size_t count = 0;
    u64 src_begin = 0;
    u64 src_span = 0;
    u64 dst_begin = 0;
    u64 dst_span = 0;
};

// The run that starts at region `first`: the following regions join it one
// at a time while both spans stay within kHleCopyRunSpan; the first region
// that would push either beyond starts the next run. A run holds at least
// one region (none when `first` is past the end).
HleCopyRun NextHleCopyRun(std::span<const vk::BufferCopy> regions, size_t first);

} // namespace Vulkan
