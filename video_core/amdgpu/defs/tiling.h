// Tiling parameters of the console GPU's fixed tiling configuration: the
// tile-mode table (array mode, micro-tile mode, pipes, splits), the
// macro-tile table (banks) and the two derived computations.
#pragma once

#include <string_view>

#include "common/types.h"

namespace AmdGpu {

// value, name, array mode, micro-tile mode, pipe config, alt. pipe config,
// sample split, hardware tile split (bytes). Modes 27-30 do not exist.
#define TOVI_TILE_MODES(X)                                                                         \
    X(0, Depth2DThin64, 4, 2, 12, 16, 1, 64)                                                       \
    X(1, Depth2DThin128, 4, 2, 12, 16, 1, 128)                                                     \
    X(2, Depth2DThin256, 4, 2, 12, 16, 1, 256)                                                     \
    X(3, Depth2DThin512, 4, 2, 12, 16, 1, 512)                                                     \
    X(4, Depth2DThin1K, 4, 2, 12, 16, 1, 1024)                                                     \
    X(5, Depth1DThin, 2, 2, 12, 16, 1, 64)                                                         \
    X(6, Depth2DThinPrt256, 6, 2, 12, 16, 1, 256)                                                  \
    X(7, Depth2DThinPrt1K, 6, 2, 12, 16, 1, 1024)                                                  \
    X(8, DisplayLinearAligned, 1, 0, 12, 16, 1, 64)                                                \
    X(9, Display1DThin, 2, 0, 12, 16, 1, 64)                                                       \
    X(10, Display2DThin, 4, 0, 12, 16, 2, 64)                                                      \
    X(11, DisplayThinPrt, 5, 0, 10, 16, 2, 64)                                                     \
    X(12, Display2DThinPrt, 6, 0, 12, 16, 2, 64)                                                   \
    X(13, Thin1DThin, 2, 1, 12, 16, 1, 64)                                                         \
    X(14, Thin2DThin, 4, 1, 12, 16, 2, 64)                                                         \
    X(15, Thin3DThin, 12, 1, 10, 16, 2, 64)                                                        \
    X(16, ThinThinPrt, 5, 1, 10, 16, 2, 64)                                                        \
    X(17, Thin2DThinPrt, 6, 1, 12, 16, 2, 64)                                                      \
    X(18, Thin3DThinPrt, 12, 1, 12, 16, 2, 64)                                                     \
    X(19, Thick1DThick, 3, 4, 12, 16, 1, 64)                                                       \
    X(20, Thick2DThick, 7, 4, 12, 16, 1, 64)                                                       \
    X(21, Thick3DThick, 13, 4, 10, 16, 1, 64)                                                      \
    X(22, ThickThickPrt, 9, 4, 10, 16, 1, 64)                                                      \
    X(23, Thick2DThickPrt, 10, 4, 12, 16, 1, 64)                                                   \
    X(24, Thick3DThickPrt, 15, 4, 10, 16, 1, 64)                                                   \
    X(25, Thick2DXThick, 8, 4, 12, 16, 1, 64)                                                      \
    X(26, Thick3DXThick, 14, 4, 10, 16, 1, 64)                                                     \
    X(31, DisplayLinearGeneral, 0, 0, 0, 0, 1, 64)

// value, name, macro-tiled, partially resident (PRT), micro-tile thickness.
#define TOVI_ARRAY_MODES(X)                                                                        \
    X(0, ArrayLinearGeneral, false, false, 1)                                                      \
    X(1, ArrayLinearAligned, false, false, 1)                                                      \
    X(2, Array1DTiledThin1, false, false, 1)                                                       \
    X(3, Array1DTiledThick, false, false, 4)                                                       \
    X(4, Array2DTiledThin1, true, false, 1)                                                        \
    X(5, ArrayPrtTiledThin1, true, true, 1)                                                        \
    X(6, ArrayPrt2DTiledThin1, true, true, 1)                                                      \
    X(7, Array2DTiledThick, true, false, 4)                                                        \
    X(8, Array2DTiledXThick, true, false, 8)                                                       \
    X(9, ArrayPrtTiledThick, true, true, 4)                                                        \
    X(10, ArrayPrt2DTiledThick, true, true, 4)                                                     \
    X(11, ArrayPrt3DTiledThin1, true, true, 1)                                                     \
    X(12, Array3DTiledThin1, true, false, 1)                                                       \
    X(13, Array3DTiledThick, true, false, 4)                                                       \
    X(14, Array3DTiledXThick, true, false, 8)                                                      \
    X(15, ArrayPrt3DTiledThick, true, true, 4)

// mode, bank height, banks, macro-tile aspect, alt. bank height, alt. banks,
// alt. aspect. The bank width is 1 for every mode.
#define TOVI_MACRO_TILE_MODES(X)                                                                   \
    X(0, 4, 16, 4, 4, 8, 2)                                                                        \
    X(1, 2, 16, 2, 4, 8, 2)                                                                        \
    X(2, 1, 16, 2, 2, 8, 1)                                                                        \
    X(3, 1, 16, 2, 2, 8, 1)                                                                        \
    X(4, 1, 8, 1, 1, 8, 1)                                                                         \
    X(5, 1, 4, 1, 1, 8, 1)                                                                         \
    X(6, 1, 2, 1, 1, 4, 1)                                                                         \
    X(7, 1, 2, 1, 1, 2, 1)                                                                         \
    X(8, 8, 16, 4, 4, 16, 2)                                                                       \
    X(9, 4, 16, 4, 4, 8, 2)                                                                        \
    X(10, 2, 16, 2, 2, 8, 1)                                                                       \
    X(11, 1, 16, 2, 1, 8, 1)                                                                       \
    X(12, 1, 8, 1, 1, 4, 1)                                                                        \
    X(13, 1, 4, 1, 1, 4, 1)                                                                        \
    X(14, 1, 2, 1, 1, 2, 1)                                                                        \
    X(15, 1, 2, 1, 1, 2, 1)

enum class TileMode : u32 {
#define TOVI_TILE_MODE_ENUM(value, name, array, micro, pipe, alt_pipe, sample_split, tile_split)   \
    name = value,
    TOVI_TILE_MODES(TOVI_TILE_MODE_ENUM)
#undef TOVI_TILE_MODE_ENUM
};

enum class ArrayMode : u32 {
#define TOVI_ARRAY_MODE_ENUM(value, name, macro, prt, thickness) name = value,
    TOVI_ARRAY_MODES(TOVI_ARRAY_MODE_ENUM)
#undef TOVI_ARRAY_MODE_ENUM
};

enum class MicroTileMode : u32 {
    Display = 0,
    Thin = 1,
    Depth = 2,
    Thick = 4,
};

enum class PipeConfig : u32 {
    P2 = 0,
    P8_32x32_8x16 = 10,
    P8_32x32_16x16 = 12,
    P16_32x32_8x16 = 16,
};

inline constexpr u32 kNumTileModes = 32;
inline constexpr u32 kNumArrayModes = 16;
// Macro-tile modes are 0 to 15. CalculateMacrotileMode gives -1 (7 for PRT)
// for tiles below 64 bytes, a mode the table does not have.
inline constexpr s32 kNumMacroTileModes = 16;

// Tile-mode columns. A tile mode that does not exist is fatal, except for
// NameOf, which gives "".
std::string_view NameOf(TileMode mode);
bool IsValid(TileMode mode);
ArrayMode GetArrayMode(TileMode mode);
MicroTileMode GetMicroTileMode(TileMode mode);
PipeConfig GetPipeConfig(TileMode mode);
PipeConfig GetAltPipeConfig(TileMode mode);
u32 GetSampleSplit(TileMode mode);
u32 GetTileSplitHw(TileMode mode);

// Macro-tile columns. A mode outside 0-15 (-1 included) is fatal.
u32 GetBankWidth(s32 macro_tile_mode);
u32 GetBankHeight(s32 macro_tile_mode);
u32 GetNumBanks(s32 macro_tile_mode);
u32 GetMacrotileAspect(s32 macro_tile_mode);
u32 GetAltBankHeight(s32 macro_tile_mode);
u32 GetAltNumBanks(s32 macro_tile_mode);
u32 GetAltMacrotileAspect(s32 macro_tile_mode);

// Array-mode columns. An array mode of 16 or more is fatal.
bool IsMacroTiled(ArrayMode mode);
bool IsPrt(ArrayMode mode);
u32 GetMicroTileThickness(ArrayMode mode);

// Pipes of a pipe configuration (0, 10, 12, 16); others are fatal.
u32 GetPipeCount(PipeConfig config);

// Tile split in bytes for a surface of `bpp` bits per pixel.
u32 CalculateTileSplit(TileMode tile_mode, ArrayMode array_mode, MicroTileMode micro_tile_mode,
                       u32 bpp);

// Macro-tile mode of a macro-tiled surface: log2(tile size / 64), plus 8 for
// PRT; -1 (7 for PRT) when the tile is below 64 bytes. The sample count must
// be a power of two up to 16 and bpp 1 to 128.
s32 CalculateMacrotileMode(TileMode tile_mode, u32 bpp, u32 num_samples);

} // namespace AmdGpu
