// The arguments of a draw packet as a draw record carries them from the
// split command processor's front to its back (40 bytes, fixed layout).
#pragma once

#include <cstddef>

#include "common/types.h"

namespace AmdGpu::CpSplit {

struct DrawArgs {
    u8 indexed;           // the draw reads the index buffer
    u8 indirect;          // the draw takes its arguments from guest memory
    u32 index_offset;     // direct indexed: the first index
    u64 argument_address; // indirect: base of the argument records
    u32 argument_offset;  // indirect: byte offset added to the base
    u32 stride;           // indirect: bytes per argument record
    u32 max_draw_count;   // indirect: most records drawn
    u64 count_address;    // indirect: guest address of the draw count, 0 = none
};
static_assert(sizeof(DrawArgs) == 40);
static_assert(offsetof(DrawArgs, index_offset) == 4);
static_assert(offsetof(DrawArgs, argument_address) == 8);
static_assert(offsetof(DrawArgs, count_address) == 32);

} // namespace AmdGpu::CpSplit
