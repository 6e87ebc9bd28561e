// The tiling address shader: one invocation per element of the linear
// image finds its level and coordinates, computes the byte address of the
// element in the console GPU's tiled layout and copies the element between
// the tiled and the linear buffer (detiler; the tiler with IS_TILER).
// Compiled per variant with the defines the tile manager builds.
#include "video_core/texture_cache/tile_manager.h"

namespace VideoCore {

namespace {

// The host and this text must agree on the record: 12 bytes of header, 16 levels of 16 bytes and
// the levels_1d word make the 272 bytes of TilingInfo. An invocation goes through FindLevel,
// LevelCoordinates and TiledAddress, then moves a whole chunk or falls back to ConvertElement.
// Example with 32-bit elements, unpaired, in a level of pitch 128 and height 64 at offset 0:
// invocation 17 starts at element 136, so x = 8, y = 1, slice 0. In a thin, single-sample 1D
// layout with display micro tiles, that is micro tile 1 (256 bytes) plus pixel 4 (16 bytes): byte
// 272, tiled element 68.
constexpr std::string_view kTilingShader = R"glsl(#version 450 core
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_scalar_block_layout : require
#extension GL_EXT_shader_explicit_arithmetic_types : require
#ifdef WIDE_ACCESS
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require
#endif

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

#define ADDR_SURF_DISPLAY_MICRO_TILING 0
#define ADDR_SURF_THIN_MICRO_TILING 1
#define ADDR_SURF_DEPTH_MICRO_TILING 2
#define ADDR_SURF_ROTATED_MICRO_TILING 3

#define ADDR_SURF_P2 0
#define ADDR_SURF_P8_32x32_8x16 10
#define ADDR_SURF_P8_32x32_16x16 12

#define ARRAY_LINEAR_GENERAL 0
#define ARRAY_LINEAR_ALIGNED 1
#define ARRAY_1D_TILED_THIN1 2
#define ARRAY_1D_TILED_THICK 3
#define ARRAY_2D_TILED_THIN1 4
#define ARRAY_PRT_TILED_THIN1 5
#define ARRAY_PRT_2D_TILED_THIN1 6
#define ARRAY_2D_TILED_THICK 7
#define ARRAY_2D_TILED_XTHICK 8
#define ARRAY_PRT_TILED_THICK 9
#define ARRAY_PRT_2D_TILED_THICK 10
#define ARRAY_PRT_3D_TILED_THIN1 11
#define ARRAY_3D_TILED_THIN1 12
#define ARRAY_3D_TILED_THICK 13
#define ARRAY_3D_TILED_XTHICK 14
#define ARRAY_PRT_3D_TILED_THICK 15

#define BYTES_PER_PIXEL (BITS_PER_PIXEL / 8)
#define MICRO_TILE_WIDTH 8
#define MICRO_TILE_HEIGHT 8
#define MICRO_TILE_BITS (64 * MICRO_TILE_THICKNESS * BITS_PER_PIXEL * NUM_SAMPLES)
#define MICRO_TILE_BYTES (MICRO_TILE_BITS / 8)
#if defined(PIPE_CONFIG) && PIPE_CONFIG == ADDR_SURF_P2
#define NUM_PIPES 2
#define NUM_PIPE_BITS 1
#else
#define NUM_PIPES 8
#define NUM_PIPE_BITS 3
#endif
#define NUM_PIPE_INTERLEAVE_BITS 8

#define IS_MICRO_TILED (ARRAY_MODE == ARRAY_1D_TILED_THIN1 || ARRAY_MODE == ARRAY_1D_TILED_THICK)
#define IS_2D_MODE (ARRAY_MODE == ARRAY_2D_TILED_THIN1 || ARRAY_MODE == ARRAY_2D_TILED_THICK || \
                    ARRAY_MODE == ARRAY_2D_TILED_XTHICK)
#define IS_3D_MODE (ARRAY_MODE == ARRAY_3D_TILED_THIN1 || ARRAY_MODE == ARRAY_3D_TILED_THICK || \
                    ARRAY_MODE == ARRAY_3D_TILED_XTHICK)
#define IS_THIN_SPLIT_ROTATED (ARRAY_MODE == ARRAY_2D_TILED_THIN1 ||                            \
                               ARRAY_MODE == ARRAY_3D_TILED_THIN1 ||                            \
                               ARRAY_MODE == ARRAY_PRT_2D_TILED_THIN1 ||                        \
                               ARRAY_MODE == ARRAY_PRT_3D_TILED_THIN1)
#define IS_PRT (ARRAY_MODE == ARRAY_PRT_TILED_THIN1 || ARRAY_MODE == ARRAY_PRT_TILED_THICK ||    \
                ARRAY_MODE == ARRAY_PRT_2D_TILED_THIN1 || ARRAY_MODE == ARRAY_PRT_2D_TILED_THICK || \
                ARRAY_MODE == ARRAY_PRT_3D_TILED_THIN1 || ARRAY_MODE == ARRAY_PRT_3D_TILED_THICK)

#if BITS_PER_PIXEL == 8
#define ELEMENT uint8_t
#elif BITS_PER_PIXEL == 16
#define ELEMENT uint16_t
#elif BITS_PER_PIXEL == 32
#define ELEMENT uint32_t
#elif BITS_PER_PIXEL == 64
#define ELEMENT u32vec2
#elif BITS_PER_PIXEL == 96
#define ELEMENT u32vec3
#else
#define ELEMENT u32vec4
#endif

// Elements an invocation converts: at most 32 bytes of the linear image
// and at most 8 elements (so they share their micro tile's column); the
// host's group count divides by the same number
// (TilingElementsPerInvocation). A chunk is CHUNK_PARTS parts of
// PART_ELEMENTS elements, one CHUNK (8 or 16 bytes) each.
#if BITS_PER_PIXEL == 8 || BITS_PER_PIXEL == 16 || BITS_PER_PIXEL == 32
#define CHUNK_ELEMENTS 8
#elif BITS_PER_PIXEL == 64
#define CHUNK_ELEMENTS 4
#else
#define CHUNK_ELEMENTS 1
#endif
#if BITS_PER_PIXEL == 8 || BITS_PER_PIXEL == 16
#define PART_ELEMENTS 8
#elif BITS_PER_PIXEL == 32
#define PART_ELEMENTS 4
#else
#define PART_ELEMENTS 2
#endif
#define CHUNK_PARTS (CHUNK_ELEMENTS / PART_ELEMENTS)
// The form of paired chunks (PAIRED_CHUNKS, only with WHOLE_CHUNKS and
// chunks of 8 elements) converts two neighbouring chunks an invocation.
#if defined(PAIRED_CHUNKS) && defined(WHOLE_CHUNKS) && CHUNK_ELEMENTS == 8
#define INVOCATION_CHUNKS 2
#else
#define INVOCATION_CHUNKS 1
#endif
#define INVOCATION_ELEMENTS (CHUNK_ELEMENTS * INVOCATION_CHUNKS)

#if BITS_PER_PIXEL == 8
#define CHUNK u32vec2
#else
#define CHUNK u32vec4
#endif

layout(set = 0, binding = 0, scalar) buffer InputBuf {
    ELEMENT tiled_data[];
};
layout(set = 0, binding = 1, scalar) buffer OutputBuf {
    ELEMENT linear_data[];
};
#if CHUNK_ELEMENTS > 1
// The linear image again, a part of PART_ELEMENTS elements an entry.
layout(set = 0, binding = 1, scalar) buffer OutputChunks {
    CHUNK linear_chunks[];
};
#endif

// With 64-bit integers (WIDE_ACCESS, when the device has them) a chunk
// moves as 64-bit words and the tiled side in units of two elements when
// they are neighbours there (columns 2k and 2k + 1 of a micro tile's row,
// in most layouts) or of one 64-bit element: a device that moves
// storage-buffer data a component and a lane at a time moves half as many
// components.
#if defined(WIDE_ACCESS) && BITS_PER_PIXEL == 128
// 128-bit elements as two 64-bit words on both sides.
layout(set = 0, binding = 0, scalar) buffer InputWide {
    u64vec2 tiled_wide[];
};
layout(set = 0, binding = 1, scalar) buffer OutputWide {
    u64vec2 linear_wide[];
};
#endif

#if defined(WIDE_ACCESS) && CHUNK_ELEMENTS > 1
#define WIDE_CHUNKS 1
#if BITS_PER_PIXEL == 8
#define WIDE_CHUNK uint64_t
#define UNIT uint16_t
#define UNIT_ELEMENTS 2
#elif BITS_PER_PIXEL == 16
#define WIDE_CHUNK u64vec2
#define UNIT uint32_t
#define UNIT_ELEMENTS 2
#elif BITS_PER_PIXEL == 32
#define WIDE_CHUNK u64vec4
#define UNIT uint64_t
#define UNIT_ELEMENTS 2
#else
#define WIDE_CHUNK u64vec4
#define UNIT uint64_t
#define UNIT_ELEMENTS 1
#endif
#define UNITS (CHUNK_ELEMENTS / UNIT_ELEMENTS)
layout(set = 0, binding = 0, scalar) buffer InputUnits {
    UNIT tiled_units[];
};
layout(set = 0, binding = 1, scalar) buffer OutputWideChunks {
    WIDE_CHUNK linear_wide_chunks[];
};

WIDE_CHUNK PackUnits(UNIT u[UNITS]) {
#if BITS_PER_PIXEL == 8
    return uint64_t(u[0]) | (uint64_t(u[1]) << 16) | (uint64_t(u[2]) << 32) |
           (uint64_t(u[3]) << 48);
#elif BITS_PER_PIXEL == 16
    return u64vec2(uint64_t(u[0]) | (uint64_t(u[1]) << 32),
                   uint64_t(u[2]) | (uint64_t(u[3]) << 32));
#else
    return u64vec4(u[0], u[1], u[2], u[3]);
#endif
}

#if defined(TEXEL_READS) && !defined(IS_TILER)
// The tiled side again as a texel buffer of units (TilingTexelFormat): a
// device that gathers texels in one step but moves storage-buffer data a
// lane at a time reads the units faster so. The view may hold fewer units
// than the storage binding (the device's texel count limit).
#define TEXEL_UNITS 1
layout(set = 0, binding = 3) uniform usamplerBuffer tiled_unit_texels;

UNIT TexelUnit(uint i) {
    const uvec4 v = texelFetch(tiled_unit_texels, int(i));
#if BITS_PER_PIXEL == 8
    return uint16_t(v.x);
#elif BITS_PER_PIXEL == 16
    return v.x;
#else
    return pack64(v.xy);
#endif
}
#endif

UNIT ChunkUnit(WIDE_CHUNK c, uint i) {
#if BITS_PER_PIXEL == 8
    return uint16_t(c >> (i * 16u));
#elif BITS_PER_PIXEL == 16
    return uint32_t(c[i >> 1] >> ((i & 1u) * 32u));
#else
    return c[i];
#endif
}
#endif

struct MipInfo {
    uint size;
    uint pitch;
    uint height;
    uint offset;
};

layout(set = 0, binding = 2, scalar) uniform TilingInfo {
    uint bank_swizzle;
    uint num_slices;
    uint num_mips;
    MipInfo mips[16];
    uint levels_1d;
} info;

// The entry of level m in the record. A pass of one level (ONE_LEVEL, the
// host's choice for a record of one level) reads it at a constant index:
// a device that runs the pass on its CPU reads a record entry at an index
// that varies by lane one lane at a time, and one at a constant index once.
#ifdef ONE_LEVEL
#define LEVEL(m) 0u
#else
#define LEVEL(m) min(m, 15u)
#endif

uint Bit(uint v, uint n) {
    return (v >> n) & 1u;
}

// floor(n / d) for any n and 1 <= d < 2^30, from n_f = float(n) and rcp =
// 1 / float(d): the level's divisors are known only at run time, and a host
// that runs the pass on its CPU divides integers one lane at a time. The
// estimate is within 2^11 of the quotient (the products and the reciprocal
// within a few ULP), the second step within 1 of it, the last step exact.
uint DivideByLevel(uint n, float n_f, uint d, float rcp) {
    uint q = uint(min(n_f * rcp, 4294967040.0));
    int r = int(n - q * d);
    q = uint(int(q) + int(floor(float(r) * rcp)));
    r = int(n - q * d);
    return r < 0 ? q - 1u : (uint(r) >= d ? q + 1u : q);
}

uint ComputePixelIndexWithinMicroTile(uint x, uint y, uint z) {
    uint x0 = Bit(x, 0), x1 = Bit(x, 1), x2 = Bit(x, 2);
    uint y0 = Bit(y, 0), y1 = Bit(y, 1), y2 = Bit(y, 2);
    uint z0 = Bit(z, 0), z1 = Bit(z, 1), z2 = Bit(z, 2);
    uint p0 = 0, p1 = 0, p2 = 0, p3 = 0, p4 = 0, p5 = 0, p6 = 0, p7 = 0, p8 = 0;
#if MICRO_TILE_MODE == ADDR_SURF_DISPLAY_MICRO_TILING
#if BITS_PER_PIXEL == 8
    p0 = x0; p1 = x1; p2 = x2; p3 = y1; p4 = y0; p5 = y2;
#elif BITS_PER_PIXEL == 16
    p0 = x0; p1 = x1; p2 = x2; p3 = y0; p4 = y1; p5 = y2;
#elif BITS_PER_PIXEL == 32
    p0 = x0; p1 = x1; p2 = y0; p3 = x2; p4 = y1; p5 = y2;
#elif BITS_PER_PIXEL == 64
    p0 = x0; p1 = y0; p2 = x1; p3 = x2; p4 = y1; p5 = y2;
#elif BITS_PER_PIXEL == 128
    p0 = y0; p1 = x0; p2 = x1; p3 = x2; p4 = y1; p5 = y2;
#endif
#elif MICRO_TILE_MODE == ADDR_SURF_THIN_MICRO_TILING || MICRO_TILE_MODE == ADDR_SURF_DEPTH_MICRO_TILING
    p0 = x0; p1 = y0; p2 = x1; p3 = y1; p4 = x2; p5 = y2;
#else
#if BITS_PER_PIXEL == 8 || BITS_PER_PIXEL == 16
    p0 = x0; p1 = y0; p2 = x1; p3 = y1; p4 = z0; p5 = z1;
#elif BITS_PER_PIXEL == 32
    p0 = x0; p1 = y0; p2 = x1; p3 = z0; p4 = y1; p5 = z1;
#elif BITS_PER_PIXEL == 64 || BITS_PER_PIXEL == 128
    p0 = x0; p1 = y0; p2 = z0; p3 = x1; p4 = y1; p5 = z1;
#endif
    p6 = x2; p7 = y2;
#if MICRO_TILE_THICKNESS == 8
    p8 = z2;
#endif
#endif
    return p0 | (p1 << 1) | (p2 << 2) | (p3 << 3) | (p4 << 4) | (p5 << 5) | (p6 << 6) |
           (p7 << 7) | (p8 << 8);
}

uint ElementOffset(uint pixel_index, uint sample_index) {
#if MICRO_TILE_MODE == ADDR_SURF_DEPTH_MICRO_TILING
    uint sample_offset = sample_index * BITS_PER_PIXEL;
    uint pixel_offset = pixel_index * BITS_PER_PIXEL * NUM_SAMPLES;
#else
    uint sample_offset = sample_index * (MICRO_TILE_BITS / NUM_SAMPLES);
    uint pixel_offset = pixel_index * BITS_PER_PIXEL;
#endif
    return (sample_offset + pixel_offset) / 8;
}

// The address functions take x as its micro tile's first column xc (a
// multiple of 8) and the column xf (0-7) inside it: only xf reaches the
// pixel index, so the elements of one micro tile's row share the rest.
uint ComputeSurfaceAddrFromCoordMicroTiled(uint xc, uint xf, uint y, uint slice, uint pitch,
                                           uint height) {
    uint slice_bytes =
        (pitch * height * MICRO_TILE_THICKNESS * BITS_PER_PIXEL * NUM_SAMPLES + 7) / 8;
    uint micro_tiles_per_row = pitch / MICRO_TILE_WIDTH;
    uint tile_column = xc / MICRO_TILE_WIDTH;
    uint tile_row = y / MICRO_TILE_HEIGHT;
    uint tile_slice = slice / MICRO_TILE_THICKNESS;
    uint pixel_index = ComputePixelIndexWithinMicroTile(xf, y, slice);
    return tile_slice * slice_bytes +
           (tile_row * micro_tiles_per_row + tile_column) * MICRO_TILE_BYTES +
           ElementOffset(pixel_index, 0);
}

#if !IS_MICRO_TILED

uint ComputePipeFromCoord(uint x, uint y, uint slice) {
    uint tx = x / MICRO_TILE_WIDTH;
    uint ty = y / MICRO_TILE_HEIGHT;
    uint x3 = Bit(tx, 0), x4 = Bit(tx, 1), x5 = Bit(tx, 2);
    uint y3 = Bit(ty, 0), y4 = Bit(ty, 1), y5 = Bit(ty, 2);
    uint pipe = 0;
#if PIPE_CONFIG == ADDR_SURF_P2
    pipe = x3 ^ y3;
#elif PIPE_CONFIG == ADDR_SURF_P8_32x32_8x16
    pipe = (x4 ^ y3 ^ x5) | ((x3 ^ y4) << 1) | ((x5 ^ y5) << 2);
#elif PIPE_CONFIG == ADDR_SURF_P8_32x32_16x16
    pipe = (x3 ^ y3 ^ x4) | ((x4 ^ y4) << 1) | ((x5 ^ y5) << 2);
#endif
    uint pipe_swizzle = 0;
#if IS_3D_MODE
    pipe_swizzle = max(1u, NUM_PIPES / 2 - 1) * (slice / MICRO_TILE_THICKNESS);
#endif
    pipe_swizzle %= NUM_PIPES;
    return pipe ^ pipe_swizzle;
}

uint ComputeBankFromCoord(uint x, uint y, uint slice, uint tile_split_slice) {
    uint bx = x / MICRO_TILE_WIDTH / (BANK_WIDTH * NUM_PIPES);
    uint by = y / MICRO_TILE_HEIGHT / BANK_HEIGHT;
    uint x3 = Bit(bx, 0), x4 = Bit(bx, 1), x5 = Bit(bx, 2), x6 = Bit(bx, 3);
    uint y3 = Bit(by, 0), y4 = Bit(by, 1), y5 = Bit(by, 2), y6 = Bit(by, 3);
    uint bank = 0;
#if NUM_BANKS == 16
    bank = (x3 ^ y6) | ((x4 ^ y5 ^ y6) << 1) | ((x5 ^ y4) << 2) | ((x6 ^ y3) << 3);
#elif NUM_BANKS == 8
    bank = (x3 ^ y5) | ((x4 ^ y4 ^ y5) << 1) | ((x5 ^ y3) << 2);
#elif NUM_BANKS == 4
    bank = (x3 ^ y4) | ((x4 ^ y3) << 1);
#elif NUM_BANKS == 2
    bank = x3 ^ y3;
#endif
    uint slice_rotation = 0;
#if IS_2D_MODE
    slice_rotation = (NUM_BANKS / 2 - 1) * (slice / MICRO_TILE_THICKNESS);
#elif IS_3D_MODE
    slice_rotation = max(1u, NUM_PIPES / 2 - 1) * (slice / MICRO_TILE_THICKNESS) / NUM_PIPES;
#endif
    uint tile_split_rotation = 0;
#if IS_THIN_SPLIT_ROTATED
    tile_split_rotation = (NUM_BANKS / 2 + 1) * tile_split_slice;
#endif
    bank ^= info.bank_swizzle + slice_rotation;
    bank ^= tile_split_rotation;
    return bank % NUM_BANKS;
}

uint ComputeSurfaceAddrFromCoordMacroTiled(uint xc, uint xf, uint y, uint slice, uint pitch,
                                           uint height) {
    uint x = xc;
    uint pixel_index = ComputePixelIndexWithinMicroTile(xf, y, slice);
    uint element_offset = ElementOffset(pixel_index, 0);
    uint slices_per_tile = 1;
    uint tile_split_slice = 0;
    uint tile_bytes = MICRO_TILE_BYTES;
    if (MICRO_TILE_BYTES > TILE_SPLIT_BYTES && MICRO_TILE_THICKNESS == 1) {
        slices_per_tile = MICRO_TILE_BYTES / TILE_SPLIT_BYTES;
        tile_split_slice = element_offset / TILE_SPLIT_BYTES;
        element_offset %= TILE_SPLIT_BYTES;
        tile_bytes = TILE_SPLIT_BYTES;
    }
    uint macro_tile_pitch = 8 * BANK_WIDTH * NUM_PIPES * MACRO_TILE_ASPECT;
    uint macro_tile_height = 8 * BANK_HEIGHT * NUM_BANKS / MACRO_TILE_ASPECT;
    uint macro_tile_bytes = tile_bytes * (macro_tile_pitch / 8) * (macro_tile_height / 8) /
                            (NUM_PIPES * NUM_BANKS);
    uint macro_tiles_per_row = pitch / macro_tile_pitch;
    uint macro_tile_offset =
        ((y / macro_tile_height) * macro_tiles_per_row + x / macro_tile_pitch) * macro_tile_bytes;
    uint slice_bytes = macro_tiles_per_row * (height / macro_tile_height) * macro_tile_bytes;
    uint slice_offset =
        slice_bytes * (tile_split_slice + slices_per_tile * (slice / MICRO_TILE_THICKNESS));
    uint tile_offset = (((y / 8) % BANK_HEIGHT) * BANK_WIDTH + ((x / 8) / NUM_PIPES) % BANK_WIDTH) *
                       tile_bytes;
    uint total = slice_offset + macro_tile_offset + element_offset + tile_offset;
#if IS_PRT
    x %= macro_tile_pitch;
    y %= macro_tile_height;
#endif
    uint pipe = ComputePipeFromCoord(x, y, slice);
    uint bank = ComputeBankFromCoord(x, y, slice, tile_split_slice);
    return (total % 256) | (pipe << NUM_PIPE_INTERLEAVE_BITS) |
           (bank << (NUM_PIPE_INTERLEAVE_BITS + NUM_PIPE_BITS)) |
           ((total / 256) << (NUM_PIPE_INTERLEAVE_BITS + NUM_PIPE_BITS + NUM_BANK_BITS));
}

#endif

// The level of element e (m) and its index inside it (t); m is at least
// num_mips (or 16) past the last level.
void FindLevel(uint e, out uint m, out uint t, out uint s) {
    t = e;
    s = info.mips[0].size / BYTES_PER_PIXEL;
#ifdef ONE_LEVEL
    // Past level 0 is past the last level.
    m = t < s ? 0u : 16u;
#else
    m = 0;
    // Both tests in every step, without the branch of a short-circuit; past
    // the 16th level the search ends with m at num_mips or beyond.
    const uint num_mips = info.num_mips;
    while ((uint(t >= s) & uint(m < num_mips)) != 0) {
        t -= s;
        m++;
        s = info.mips[min(m, 15u)].size / BYTES_PER_PIXEL;
    }
#endif
}

// Element t of level m: x = t mod pitch, y = (t / pitch) mod height, slice =
// t / (pitch * height), two quotients of t found side by side (a product
// that wraps to 0 divides by 1).
void LevelCoordinates(uint t, uint pitch, uint height, out uint x, out uint y, out uint slice) {
#ifdef LEVEL_SHIFTS
    // Every level of the pass has a pitch and a height of powers of two
    // whose product stays below 2^32 (the host's TilingLevelShifts): masks
    // and shifts give the same quotients.
    const uint pitch_bits = findLSB(pitch);
    x = t & (pitch - 1u);
    y = (t >> pitch_bits) & (height - 1u);
    slice = t >> (pitch_bits + findLSB(height));
#else
    uint slice_size = max(pitch * height, 1u);
    float t_f = float(t);
    uint row = DivideByLevel(t, t_f, pitch, 1.0 / float(pitch));
    slice = DivideByLevel(t, t_f, slice_size, 1.0 / float(slice_size));
    x = t - row * pitch;
    y = row - slice * height;
#endif
}

// Byte address in the tiled image of column xc + xf, row y, slice `slice`
// of level m.
uint TiledAddress(uint m, uint xc, uint xf, uint y, uint slice, uint pitch, uint height) {
#if IS_MICRO_TILED
    return info.mips[LEVEL(m)].offset +
           ComputeSurfaceAddrFromCoordMicroTiled(xc, xf, y, slice, pitch, height);
#else
    // A level the image's layout made 1D-tiled (one past the first whose
    // own pitch or height is below the macro tile's; its aligned pitch and
    // height may reach the macro tile's) is addressed so: the record says
    // which. The one-level form is chosen only for a record whose level is
    // not, so it reads nothing for it.
#ifndef ONE_LEVEL
    if (Bit(info.levels_1d, LEVEL(m)) != 0) {
        return info.mips[LEVEL(m)].offset +
               ComputeSurfaceAddrFromCoordMicroTiled(xc, xf, y, slice, pitch, height);
    }
#endif
    return info.mips[LEVEL(m)].offset +
           ComputeSurfaceAddrFromCoordMacroTiled(xc, xf, y, slice, pitch, height);
#endif
}

// Converts element e of the linear image on its own; elements past the last
// level, in a level of pitch or height 0, or whose address falls outside
// the bound buffers are left as they are.
void ConvertElement(uint e) {
    uint m, t, s;
    FindLevel(e, m, t, s);
    if (m >= info.num_mips || m >= 16) {
        return;
    }
    uint pitch = info.mips[LEVEL(m)].pitch;
    uint height = info.mips[LEVEL(m)].height;
    if (pitch == 0 || height == 0) {
        return;
    }
    uint x, y, slice;
    LevelCoordinates(t, pitch, height, x, y, slice);
    uint address = TiledAddress(m, x & ~7u, x & 7u, y, slice, pitch, height);
    // Both buffers are bound for the image's guest size: nothing is read or
    // written outside them.
    uint index = address / BYTES_PER_PIXEL;
    if (index >= uint(tiled_data.length()) || e >= uint(linear_data.length())) {
        return;
    }
#if defined(WIDE_ACCESS) && BITS_PER_PIXEL == 128
#ifdef IS_TILER
    tiled_wide[index] = linear_wide[e];
#else
    linear_wide[e] = tiled_wide[index];
#endif
#elif defined(IS_TILER)
    tiled_data[index] = linear_data[e];
#else
    linear_data[e] = tiled_data[index];
#endif
}

#if CHUNK_ELEMENTS > 1

// Part p of the chunk of the elements v.
CHUNK PackChunk(ELEMENT v[CHUNK_ELEMENTS], uint p) {
#if BITS_PER_PIXEL == 8
    return u32vec2(uint(v[0]) | (uint(v[1]) << 8) | (uint(v[2]) << 16) | (uint(v[3]) << 24),
                   uint(v[4]) | (uint(v[5]) << 8) | (uint(v[6]) << 16) | (uint(v[7]) << 24));
#elif BITS_PER_PIXEL == 16
    return u32vec4(uint(v[0]) | (uint(v[1]) << 16), uint(v[2]) | (uint(v[3]) << 16),
                   uint(v[4]) | (uint(v[5]) << 16), uint(v[6]) | (uint(v[7]) << 16));
#elif BITS_PER_PIXEL == 32
    return u32vec4(v[4 * p], v[4 * p + 1], v[4 * p + 2], v[4 * p + 3]);
#else
    return u32vec4(v[2 * p], v[2 * p + 1]);
#endif
}

// Element i of part c.
ELEMENT ChunkElement(CHUNK c, uint i) {
#if BITS_PER_PIXEL == 8
    return uint8_t(c[i >> 2] >> ((i & 3u) * 8u));
#elif BITS_PER_PIXEL == 16
    return uint16_t(c[i >> 1] >> ((i & 1u) * 16u));
#elif BITS_PER_PIXEL == 32
    return c[i];
#else
    return i == 0 ? c.xy : c.zw;
#endif
}

#endif

void main() {
    // Rows of groups when one row would pass the device's group count.
    uint g = gl_GlobalInvocationID.x + gl_GlobalInvocationID.y * gl_NumWorkGroups.x * 64u;
#if CHUNK_ELEMENTS == 1
    ConvertElement(g);
#else
    // Chunk g: elements e to e + CHUNK_ELEMENTS - 1. When they lie in one
    // level, one row and one micro tile's column, they share the level
    // search, the coordinates and every address term but the pixel index,
    // and the linear side moves as one chunk; otherwise (a level's edge, a
    // pitch that is not a multiple of the chunk, the buffers' ends) each
    // element is converted on its own.
    uint e = g * INVOCATION_ELEMENTS;
    uint m, t, s;
    FindLevel(e, m, t, s);
    bool whole = m < info.num_mips && m < 16 && t + INVOCATION_ELEMENTS <= s &&
                 e + INVOCATION_ELEMENTS <= uint(linear_data.length());
    uint pitch = info.mips[LEVEL(m)].pitch;
    uint height = info.mips[LEVEL(m)].height;
    whole = whole && pitch != 0 && height != 0;
    uint x = 0, y = 0, slice = 0;
    if (whole) {
        LevelCoordinates(t, pitch, height, x, y, slice);
#if INVOCATION_CHUNKS == 2
        whole = (x & 15u) == 0 && x + INVOCATION_ELEMENTS <= pitch;
#else
        whole = (x & 7u) + CHUNK_ELEMENTS <= 8u && x + CHUNK_ELEMENTS <= pitch;
#endif
    }
#ifdef WHOLE_CHUNKS
    // The host found every chunk of the pass that lies in a level to lie in
    // one row and one micro tile's column of it (TilingChunksWhole): the
    // others lie past the last level, where nothing is converted.
    if (!whole) {
        return;
    }
#endif
    const uint tiled_length = uint(tiled_data.length());
    uint index[INVOCATION_ELEMENTS];
    if (whole) {
        // A chunk of 8 elements starts its micro tile's row, so its columns
        // are constants there; a pair of them lies in two neighbouring
        // micro tiles of one row, sharing every term of the row.
        const uint xf = CHUNK_ELEMENTS == 8 ? 0u : x & 7u;
        for (uint h = 0; h < INVOCATION_CHUNKS; ++h) {
            for (uint i = 0; i < CHUNK_ELEMENTS; ++i) {
                index[h * CHUNK_ELEMENTS + i] =
                    TiledAddress(m, (x & ~7u) + 8u * h, xf + i, y, slice, pitch, height) /
                    BYTES_PER_PIXEL;
#ifndef WHOLE_CHUNKS
                whole = whole && index[h * CHUNK_ELEMENTS + i] < tiled_length;
#endif
            }
        }
    }
#if defined(TEXEL_UNITS) && !defined(WHOLE_CHUNKS)
    // The texel view reads whole units inside it (it may hold fewer than the
    // storage binding); any other chunk goes element by element.
    const uint texels = uint(textureSize(tiled_unit_texels));
    for (uint i = 0; i < CHUNK_ELEMENTS; i += UNIT_ELEMENTS) {
#if UNIT_ELEMENTS == 2
        whole = whole && (index[i] & 1u) == 0 && index[i + 1] == index[i] + 1;
#endif
        whole = whole && index[i] / UNIT_ELEMENTS < texels;
    }
#endif
#ifdef WHOLE_CHUNKS
    // The host also found every address of those chunks inside the tiled
    // binding (and the texel view), and neighbours in units, so they are
    // not checked again here (the device's robust buffer access keeps every
    // access inside its binding regardless), and a device that runs both
    // sides of a branch under a lane mask runs no element-by-element path.
#else
    // The elements of a chunk that is not whole, one an iteration of a loop
    // whose count is no constant: a device that runs both sides of a branch
    // under a lane mask runs its body once for a whole chunk, not once per
    // element.
    const uint singles = whole ? 0u : CHUNK_ELEMENTS;
    for (uint i = 0; i < singles; ++i) {
        ConvertElement(e + i);
    }
#endif
    if (!whole) {
        return;
    }
    for (uint h = 0; h < INVOCATION_CHUNKS; ++h) {
        // Chunk c of the linear image, its elements' addresses from k on.
        const uint c = g * INVOCATION_CHUNKS + h;
        const uint k = h * CHUNK_ELEMENTS;
#ifdef TEXEL_UNITS
        UNIT u[UNITS];
        for (uint i = 0; i < UNITS; ++i) {
            u[i] = TexelUnit(index[k + i * UNIT_ELEMENTS] / UNIT_ELEMENTS);
        }
        linear_wide_chunks[c] = PackUnits(u);
        continue;
#endif
#ifdef WIDE_CHUNKS
        // Units of two elements need neighbours from an even element on (as
        // the host found for the form of whole chunks).
        bool units = true;
#if UNIT_ELEMENTS == 2 && !defined(WHOLE_CHUNKS)
        for (uint i = 0; i < CHUNK_ELEMENTS; i += 2) {
            units = units && (index[i] & 1u) == 0 && index[i + 1] == index[i] + 1;
        }
#endif
        if (units) {
#ifdef IS_TILER
            const WIDE_CHUNK w = linear_wide_chunks[c];
            for (uint i = 0; i < UNITS; ++i) {
                tiled_units[index[k + i * UNIT_ELEMENTS] / UNIT_ELEMENTS] = ChunkUnit(w, i);
            }
#else
            UNIT u[UNITS];
            for (uint i = 0; i < UNITS; ++i) {
                u[i] = tiled_units[index[k + i * UNIT_ELEMENTS] / UNIT_ELEMENTS];
            }
            linear_wide_chunks[c] = PackUnits(u);
#endif
            continue;
        }
#endif
#ifdef IS_TILER
        for (uint p = 0; p < CHUNK_PARTS; ++p) {
            const CHUNK part = linear_chunks[c * CHUNK_PARTS + p];
            for (uint i = 0; i < PART_ELEMENTS; ++i) {
                tiled_data[index[k + p * PART_ELEMENTS + i]] = ChunkElement(part, i);
            }
        }
#else
        ELEMENT v[CHUNK_ELEMENTS];
        for (uint i = 0; i < CHUNK_ELEMENTS; ++i) {
            v[i] = tiled_data[index[k + i]];
        }
        for (uint p = 0; p < CHUNK_PARTS; ++p) {
            linear_chunks[c * CHUNK_PARTS + p] = PackChunk(v, p);
        }
#endif
    }
#endif
}
)glsl";

} // namespace

// The text does not compile on its own. A variant has to supply at least BITS_PER_PIXEL,
// ARRAY_MODE, MICRO_TILE_MODE, MICRO_TILE_THICKNESS and NUM_SAMPLES, and a macro-tiled one also
// PIPE_CONFIG, the bank width, height and count, NUM_BANK_BITS, MACRO_TILE_ASPECT and
// TILE_SPLIT_BYTES. NUM_BANK_BITS must be the base-2 logarithm of NUM_BANKS (4 for 16 banks),
// because the address bits above the bank are shifted up by it. Detiler and tiler share this text,
// and IS_TILER alone turns the copy around. Defines spliced into the text must follow the #version
// line, which GLSL wants before everything but comments and white space.
std::string_view TilingShaderSource() {
    // The view points at a string literal with static storage, so it stays valid for the whole
    // run, callers need not copy it to keep it, and calls from several threads need no lock. The
    // constant itself has internal linkage, which makes this function the way for other source
    // files to reach it.
    return kTilingShader;
}

} // namespace VideoCore
