/*
 * Serves lookups in three constexpr tables, expanded from the header's row macros, and derives
 * tile splits and macro-tile modes from them. The column getters go through TileInfo, MacroInfo or
 * ArrayInfo, which stop a bad mode before it indexes a table; NameOf and IsValid report it to the
 * caller instead. For bank parameters, a caller first gets a macro-tile mode from
 * CalculateMacrotileMode, then passes it to the bank getters.
 */
#include "video_core/amdgpu/defs/tiling.h"

#include <algorithm>
#include <array>
#include <bit>

#include "common/assert.h"

namespace AmdGpu {

namespace {

struct TileModeInfo {
    std::string_view name; // "" for a mode that does not exist
    ArrayMode array_mode;
    MicroTileMode micro_tile_mode;
    PipeConfig pipe_config;
    PipeConfig alt_pipe_config;
    // Scales the one-sample tile size to give the split of tiles that are not depth; depth tiles
    // use tile_split_hw instead.
    u32 sample_split;
    u32 tile_split_hw;
};

constexpr std::array<TileModeInfo, kNumTileModes> BuildTileModes() {
    // Zeroed first, so values without a row (27 to 30) keep an empty name, which is how TileInfo
    // and IsValid recognise them. Rows are placed by value, so their order in the macro does not
    // matter.
    std::array<TileModeInfo, kNumTileModes> table{};
#define TOVI_TILE_MODE_ROW(value, name, array, micro, pipe, alt_pipe, sample_split, tile_split)    \
    table[value] = {#name,                                                                         \
                    static_cast<ArrayMode>(array),                                                 \
                    static_cast<MicroTileMode>(micro),                                             \
                    static_cast<PipeConfig>(pipe),                                                 \
                    static_cast<PipeConfig>(alt_pipe),                                             \
                    sample_split,                                                                  \
                    tile_split};
    TOVI_TILE_MODES(TOVI_TILE_MODE_ROW)
#undef TOVI_TILE_MODE_ROW
    return table;
}
constexpr auto kTileModes = BuildTileModes();

struct ArrayModeInfo {
    bool macro_tiled;
    bool prt;
    u32 thickness;
};

// Rows are stored by position and the value column is dropped, so the macro must list the modes in
// ascending order without gaps. The same holds for kMacroTileModes.
constexpr std::array<ArrayModeInfo, kNumArrayModes> kArrayModes = {{
#define TOVI_ARRAY_MODE_ROW(value, name, macro, prt, thickness) {macro, prt, thickness},
    TOVI_ARRAY_MODES(TOVI_ARRAY_MODE_ROW)
#undef TOVI_ARRAY_MODE_ROW
}};

struct MacroTileInfo {
    u32 bank_height;
    u32 num_banks;
    u32 aspect;
    u32 alt_bank_height;
    u32 alt_num_banks;
    u32 alt_aspect;
};

constexpr std::array<MacroTileInfo, kNumMacroTileModes> kMacroTileModes = {{
#define TOVI_MACRO_TILE_ROW(mode, bh, banks, aspect, alt_bh, alt_banks, alt_aspect)                \
    {bh, banks, aspect, alt_bh, alt_banks, alt_aspect},
    TOVI_MACRO_TILE_MODES(TOVI_MACRO_TILE_ROW)
#undef TOVI_MACRO_TILE_ROW
}};

const TileModeInfo& TileInfo(TileMode mode) {
    const u32 value = static_cast<u32>(mode);
    // The range test comes first, as it keeps the name test from reading past the table.
    if (value >= kNumTileModes || kTileModes[value].name.empty()) {
        UNREACHABLE_MSG("Unknown tile mode = {}", value);
    }
    return kTileModes[value];
}

const MacroTileInfo& MacroInfo(s32 mode) {
    // CalculateMacrotileMode gives -1 for tiles below 64 bytes: never an index.
    if (mode < 0 || mode >= kNumMacroTileModes) {
        UNREACHABLE_MSG("Unknown macro tile mode = {}", mode);
    }
    return kMacroTileModes[mode];
}

const ArrayModeInfo& ArrayInfo(ArrayMode mode) {
    const u32 value = static_cast<u32>(mode);
    if (value >= kNumArrayModes) {
        UNREACHABLE_MSG("Unknown array mode = {}", value);
    }
    return kArrayModes[value];
}

// Colour tile split (steps 2 and 3 of both computations), before the limit.
u32 UnlimitedTileSplit(TileMode tile_mode, MicroTileMode micro_tile_mode, u32 tile_bytes_1x) {
    if (micro_tile_mode == MicroTileMode::Depth) {
        return GetTileSplitHw(tile_mode);
    }
    // The floor matters for small formats: with a sample split of 2, a thin 8 bpp tile gives 64 *
    // 2 = 128, raised to 256, while 32 bpp gives 256 * 2 = 512.
    return std::max(256u, tile_bytes_1x * GetSampleSplit(tile_mode));
}

} // namespace

std::string_view NameOf(TileMode mode) {
    const u32 value = static_cast<u32>(mode);
    return value < kNumTileModes ? kTileModes[value].name : std::string_view{};
}

bool IsValid(TileMode mode) {
    return !NameOf(mode).empty();
}

ArrayMode GetArrayMode(TileMode mode) {
    return TileInfo(mode).array_mode;
}
MicroTileMode GetMicroTileMode(TileMode mode) {
    return TileInfo(mode).micro_tile_mode;
}
PipeConfig GetPipeConfig(TileMode mode) {
    return TileInfo(mode).pipe_config;
}
PipeConfig GetAltPipeConfig(TileMode mode) {
    return TileInfo(mode).alt_pipe_config;
}
u32 GetSampleSplit(TileMode mode) {
    return TileInfo(mode).sample_split;
}
u32 GetTileSplitHw(TileMode mode) {
    return TileInfo(mode).tile_split_hw;
}

u32 GetBankWidth(s32 macro_tile_mode) {
    // Called only for its range check, so a bad mode is fatal here as in the other bank getters.
    MacroInfo(macro_tile_mode);
    return 1;
}
u32 GetBankHeight(s32 macro_tile_mode) {
    return MacroInfo(macro_tile_mode).bank_height;
}
u32 GetNumBanks(s32 macro_tile_mode) {
    return MacroInfo(macro_tile_mode).num_banks;
}
u32 GetMacrotileAspect(s32 macro_tile_mode) {
    return MacroInfo(macro_tile_mode).aspect;
}
u32 GetAltBankHeight(s32 macro_tile_mode) {
    return MacroInfo(macro_tile_mode).alt_bank_height;
}
u32 GetAltNumBanks(s32 macro_tile_mode) {
    return MacroInfo(macro_tile_mode).alt_num_banks;
}
u32 GetAltMacrotileAspect(s32 macro_tile_mode) {
    return MacroInfo(macro_tile_mode).alt_aspect;
}

bool IsMacroTiled(ArrayMode mode) {
    return ArrayInfo(mode).macro_tiled;
}
bool IsPrt(ArrayMode mode) {
    return ArrayInfo(mode).prt;
}
u32 GetMicroTileThickness(ArrayMode mode) {
    return ArrayInfo(mode).thickness;
}

u32 GetPipeCount(PipeConfig config) {
    switch (config) {
    case PipeConfig::P2:
        return 2;
    case PipeConfig::P8_32x32_8x16:
    case PipeConfig::P8_32x32_16x16:
        return 8;
    case PipeConfig::P16_32x32_8x16:
        return 16;
    }
    UNREACHABLE_MSG("Unknown pipe config = {}", static_cast<u32>(config));
}

u32 CalculateTileSplit(TileMode tile_mode, ArrayMode array_mode, MicroTileMode micro_tile_mode,
                       u32 bpp) {
    // One 8x8 micro tile at one sample.
    const u32 tile_bytes_1x = GetMicroTileThickness(array_mode) * bpp * 8;
    // The array and micro-tile modes are the caller's and are not compared with the tile mode's
    // own row. A 128 bpp tile of thickness 4 has 4096 bytes and is cut to 1024.
    return std::min(UnlimitedTileSplit(tile_mode, micro_tile_mode, tile_bytes_1x), 1024u);
}

s32 CalculateMacrotileMode(TileMode tile_mode, u32 bpp, u32 num_samples) {
    ASSERT_MSG(std::has_single_bit(num_samples) && num_samples <= 16, "Invalid sample count {}",
               num_samples);
    ASSERT_MSG(bpp >= 1 && bpp <= 128, "Invalid bpp {}", bpp);
    const ArrayMode array_mode = GetArrayMode(tile_mode);
    ASSERT_MSG(IsMacroTiled(array_mode), "Tile mode not macro tiled");

    // Multiplying before dividing keeps formats below 8 bpp exact: 1 bpp gives 8 bytes, not 0.
    const u32 tile_bytes_1x = GetMicroTileThickness(array_mode) * bpp * 64 / 8;
    const u32 tile_split =
        UnlimitedTileSplit(tile_mode, GetMicroTileMode(tile_mode), tile_bytes_1x);
    // Thin2DThin at 32 bpp with 4 samples has 256 bytes per sample and a split of 512, so the size
    // is min(512, 1024) = 512.
    const u32 tile_size = std::min(std::min(tile_split, tile_bytes_1x * num_samples), 1024u);
    const u32 units = tile_size / 64;
    // bit_width - 1 is log2 rounded down: 512 bytes are 8 units, which gives mode 3. The 1024-byte
    // cap keeps this at 4 or less.
    const s32 mode = units == 0 ? -1 : std::bit_width(units) - 1;
    // The same surface through Thin2DThinPrt gives 3 + 8 = 11.
    return mode + (IsPrt(array_mode) ? 8 : 0);
}

} // namespace AmdGpu
