// The vertex and index buffers the buffer cache bound for the draw in
// progress, as the draw-path censuses read them (the draw cost census and
// the native join census). The draw tail empties the record at its start
// while one of those censuses is on; BindVertexBuffers and BindIndexBuffer
// fill it then. Thread-local: each drawing thread has its own.
#pragma once

#include <array>

#include "common/types.h"

namespace VideoCore {

struct DrawVertexNote {
    static constexpr u32 kMaxBuffers = 32;
    u32 count{};
    std::array<u64, kMaxBuffers> handles{};
    std::array<u64, kMaxBuffers> offsets{};
    std::array<u32, kMaxBuffers> strides{};
    // The guest base addresses of the buffers' descriptors.
    std::array<u64, kMaxBuffers> bases{};
    // How many of the bound vertex buffers cover GPU-modified guest memory.
    u32 gpu_modified{};
    u64 index_handle{};
    u64 index_offset{};
    u32 index_size{}; // bytes per index, 0 without an index buffer
};

// The buffer cache fills it while VideoCore::g_draw_vertex_note (a start-up
// switch row: one of the censuses that read it is on) is set.
inline thread_local DrawVertexNote t_draw_vertex_note{};

// The draw cost census (ORVANE_PB_CENSUS) of this drawing thread: the
// census number of the draw in progress, which the read-bind, texture bind
// and render-state memos store as their entries' stamp, and the newest
// stamp of the entries that served the draw (0: none). The draw tail sets
// the first and empties the second at the draw's begin.
inline thread_local u64 g_pb_draw = 0;
inline thread_local u64 t_pb_memo_max = 0;

} // namespace VideoCore
