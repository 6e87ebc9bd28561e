// The tiling address shader as first written, with integer divisions by the
// level's pitch and height in every invocation: the reference the texture
// probe runs beside the library's shader, on the same records and buffers,
// comparing every byte either writes (the "compare" mode).
#pragma once

#include <string_view>

namespace texture_probe {

// Copies one element per invocation between a linear and a tiled buffer, the direction set by
// IS_TILER; element size, array mode and bank layout must come in as defines. The invocation's
// number g is the linear index; main subtracts level sizes from it to find the level, then splits
// the rest into x, y and slice. With 32-bit elements and a first level of 16384 bytes, g = 4100 is
// element 4 of level 1. Macro-tiled addresses splice pipe and bank bits in above the low 8 bits,
// except for levels flagged in levels_1d. Invocations past the last level or outside either buffer
// write nothing.
inline constexpr std::string_view kTilingShaderReference = R"glsl(#version 450 core
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_scalar_block_layout : require
#extension GL_EXT_shader_explicit_arithmetic_types : require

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

layout(set = 0, binding = 0, scalar) buffer InputBuf {
    ELEMENT tiled_data[];
};
layout(set = 0, binding = 1, scalar) buffer OutputBuf {
    ELEMENT linear_data[];
};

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

uint Bit(uint v, uint n) {
    return (v >> n) & 1u;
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

uint ComputeSurfaceAddrFromCoordMicroTiled(uint x, uint y, uint slice, uint pitch, uint height) {
    uint slice_bytes =
        (pitch * height * MICRO_TILE_THICKNESS * BITS_PER_PIXEL * NUM_SAMPLES + 7) / 8;
    uint micro_tiles_per_row = pitch / MICRO_TILE_WIDTH;
    uint tile_column = x / MICRO_TILE_WIDTH;
    uint tile_row = y / MICRO_TILE_HEIGHT;
    uint tile_slice = slice / MICRO_TILE_THICKNESS;
    uint pixel_index = ComputePixelIndexWithinMicroTile(x, y, slice);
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

uint ComputeSurfaceAddrFromCoordMacroTiled(uint x, uint y, uint slice, uint pitch, uint height) {
    uint pixel_index = ComputePixelIndexWithinMicroTile(x, y, slice);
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

void main() {
    // Rows of groups when one row would pass the device's group count.
    uint g = gl_GlobalInvocationID.x + gl_GlobalInvocationID.y * gl_NumWorkGroups.x * 64u;
    // The level of element g; invocations past the last level do nothing.
    uint t = g;
    uint m = 0;
    uint s = info.mips[0].size / BYTES_PER_PIXEL;
    while (t >= s && m < info.num_mips) {
        t -= s;
        m++;
        s = m < 16 ? info.mips[m].size / BYTES_PER_PIXEL : 0;
    }
    if (m >= info.num_mips || m >= 16) {
        return;
    }
    uint pitch = info.mips[m].pitch;
    uint height = info.mips[m].height;
    if (pitch == 0 || height == 0) {
        return;
    }
    uint x = t % pitch;
    uint y = (t / pitch) % height;
    uint slice = t / (pitch * height);
#if IS_MICRO_TILED
    uint address = info.mips[m].offset + ComputeSurfaceAddrFromCoordMicroTiled(x, y, slice, pitch, height);
#else
    // A level the image's layout made 1D-tiled is addressed so: the record
    // says which.
    uint address = info.mips[m].offset;
    if (((info.levels_1d >> m) & 1u) != 0) {
        address += ComputeSurfaceAddrFromCoordMicroTiled(x, y, slice, pitch, height);
    } else {
        address += ComputeSurfaceAddrFromCoordMacroTiled(x, y, slice, pitch, height);
    }
#endif
    // Both buffers are bound for the image's guest size: nothing is read or
    // written outside them.
    uint index = address / BYTES_PER_PIXEL;
    if (index >= uint(tiled_data.length()) || g >= uint(linear_data.length())) {
        return;
    }
#ifdef IS_TILER
    tiled_data[index] = linear_data[g];
#else
    linear_data[g] = tiled_data[index];
#endif
}
)glsl";

} // namespace texture_probe
