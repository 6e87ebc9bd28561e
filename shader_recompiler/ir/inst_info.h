// Flag words carried by buffer and image instructions.
#pragma once

#include <bit>

#include "common/types.h"

namespace Shader::IR {

// Flags of buffer loads, stores, atomics and ReadConstBuffer, named after the
// MUBUF/MTBUF fields the translator fills them from.
union BufferInstInfo {
    u32 raw{};
    struct {
        u32 idxen : 1;
        u32 offen : 1;
        u32 offset : 12;
        u32 slc : 1;
        u32 glc : 1;
        u32 typed : 1;
        u32 dfmt : 4;
        u32 nfmt : 3;
        u32 : 8;
    };
};
static_assert(sizeof(BufferInstInfo) == 4);

// Flags of image instructions, filled from the MIMG encoding.
union TextureInstInfo {
    u32 raw{};
    struct {
        u32 compare : 1;    // depth compare (_C)
        u32 bias : 1;       // _B
        u32 lod_clamp : 1;  // _CL
        u32 level_zero : 1; // _LZ
        u32 lod : 1;        // _L, and the _MIP loads and stores
        u32 offset : 1;     // _O
        u32 gather_component : 2;
        u32 derivatives : 1; // _D
        u32 da : 1;          // array image
        u32 unorm : 1;       // unnormalized coordinates
        u32 gather : 1;
        u32 r128 : 1; // 128-bit resource descriptor
        u32 : 3;
        u32 pc : 16;
    };
};
static_assert(sizeof(TextureInstInfo) == 4);

// Flags of the shared-memory instructions: bit 0 marks an access to the
// global data share (the DS instruction's GDS bit); the bits above it hold
// the region mark the tessellation transforms add to a local access (1
// output control points, 2 patch constants, once per arrival of a walk).
constexpr u32 SharedGdsFlag = 1;
constexpr u32 SharedRegionShift = 1;

} // namespace Shader::IR
