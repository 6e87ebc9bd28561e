/*
 * Checks the tiling lookups against known results, in four ways: worked tables for the two
 * computed values (tile split and macro-tile mode), the fatal message for arguments outside the
 * tables, a sweep that compares the tile-mode columns with the mode names, and spot values for the
 * bank and pipe columns. The computed values depend on the plain columns: the split takes the
 * array mode and micro-tile mode read from the same tile mode, and the macro-tile mode is bounded
 * by that split. A wrong column can therefore fail several tests at once. The tests share no state
 * and can run in any order.
 */
#include <string>

#include <gtest/gtest.h>

#include "tests/video_core/amdgpu/fatal.h"
#include "video_core/amdgpu/defs/tiling.h"

namespace {

using namespace AmdGpu;
using TM = TileMode;

// The split follows from the mode and the bits per pixel. For a colour mode, Thin2DThin at 32 bpp
// has an 8x8 tile of 64 x 4 = 256 bytes; sample split 2 makes that 512, above the floor of 256 and
// below the cap of 1024.
TEST(Tiling, TileSplit) {
    struct Case {
        TM mode;
        u32 bpp;
        u32 split;
    };
    const Case cases[] = {
        // Depth modes take the hardware split whatever the bits per pixel.
        {TM::Depth2DThin512, 8, 512},
        {TM::Depth2DThin512, 32, 512},
        {TM::Depth2DThin512, 128, 512},
        {TM::Depth2DThin64, 32, 64},
        {TM::Depth2DThin1K, 16, 1024},
        // Colour: max(256, 8x8 tile bytes x sample split), at most 1024.
        {TM::Thin2DThin, 32, 512},     // max(256, 2 x 256)
        {TM::Thin2DThin, 8, 256},      // max(256, 2 x 64)
        {TM::Thin2DThin, 128, 1024},   // 2 x 1024 limited
        {TM::Thin1DThin, 32, 256},     // sample split 1
        {TM::Thick2DThick, 32, 1024},  // thickness 4: 4 x 256
        {TM::Thick2DXThick, 16, 1024}, // thickness 8: 8 x 128
    };
    // The array mode and micro-tile mode are read from the same tile mode, so the arguments cannot
    // contradict each other. A wrong entry in either column also shows up here.
    for (const Case& c : cases) {
        EXPECT_EQ(CalculateTileSplit(c.mode, GetArrayMode(c.mode), GetMicroTileMode(c.mode), c.bpp),
                  c.split)
            << NameOf(c.mode) << " at " << c.bpp;
    }
}

// The row is log2(bytes / 64), where the bytes are the tile's bytes times its samples, limited by
// the tile split. Thin2DThin at 32 bpp with 4 samples has 256 x 4 = 1024 bytes, the split cuts
// that to 512, and 512 / 64 = 8 gives row 3. Partially resident modes then add 8, which moves them
// to the second half of the table.
TEST(Tiling, MacrotileMode) {
    struct Case {
        TM mode;
        u32 bpp;
        u32 samples;
        s32 macro_mode;
    };
    const Case cases[] = {
        {TM::Thin2DThin, 32, 1, 2},    // log2(256 / 64)
        {TM::Thin2DThin, 32, 4, 3},    // min(512, 1024) = 512
        {TM::Thin2DThin, 32, 16, 3},   // split 512 limits it
        {TM::Thin2DThin, 8, 1, 0},     // 64 bytes
        {TM::Thin2DThin, 128, 1, 4},   // 1024 bytes
        {TM::Thin2DThin, 4, 1, -1},    // 32 bytes: below the table
        {TM::Depth2DThin64, 32, 4, 0}, // depth: the hardware split 64
        {TM::Depth2DThin1K, 16, 8, 4}, {TM::Thin2DThinPrt, 32, 1, 10}, // PRT: + 8
        {TM::ThinThinPrt, 4, 1, 7}, // PRT below the table: -1 + 8
        {TM::Thick2DThick, 32, 1, 4},
    };
    // A tile below 64 bytes returns -1 instead of stopping, so a caller has to expect a negative
    // row. The bank lookups refuse that value.
    for (const Case& c : cases) {
        EXPECT_EQ(CalculateMacrotileMode(c.mode, c.bpp, c.samples), c.macro_mode)
            << NameOf(c.mode) << " at " << c.bpp << " bpp x" << c.samples;
    }
}

// The sample count has to be a power of two up to 16, and bpp has to lie in 1 to 128, so the cases
// sit just outside those limits. The last one passes a valid mode that has no macro tiles.
TEST(Tiling, MacrotileModeRejectsBadArguments) {
    EXPECT_FATAL(CalculateMacrotileMode(TM::Thin2DThin, 32, 3), "Invalid sample count 3");
    EXPECT_FATAL(CalculateMacrotileMode(TM::Thin2DThin, 32, 32), "Invalid sample count 32");
    EXPECT_FATAL(CalculateMacrotileMode(TM::Thin2DThin, 0, 1), "Invalid bpp 0");
    EXPECT_FATAL(CalculateMacrotileMode(TM::Thin2DThin, 129, 1), "Invalid bpp 129");
    EXPECT_FATAL(CalculateMacrotileMode(TM::Thin1DThin, 32, 1), "Tile mode not macro tiled");
}

TEST(Tiling, LookupsOutsideTheTablesAreFatalNeverOutOfRange) {
    // The name lookup is the exception: it answers an unknown mode with an empty string, whether
    // the value falls in the gap at 27 or far past the end. It can be used in messages about bad
    // values.
    EXPECT_EQ(NameOf(static_cast<TM>(27)), "");
    EXPECT_EQ(NameOf(static_cast<TM>(99)), "");
    EXPECT_FALSE(IsValid(static_cast<TM>(30)));
    EXPECT_FATAL(GetArrayMode(static_cast<TM>(27)), "Unknown tile mode = 27");
    EXPECT_FATAL(GetTileSplitHw(static_cast<TM>(32)), "Unknown tile mode = 32");
    // The "-1" of a tile below 64 bytes is no row of the macro-tile table.
    EXPECT_FATAL(GetNumBanks(-1), "Unknown macro tile mode = -1");
    EXPECT_FATAL(GetAltNumBanks(-1), "Unknown macro tile mode = -1");
    EXPECT_FATAL(GetBankWidth(16), "Unknown macro tile mode = 16");
    EXPECT_FATAL(IsMacroTiled(static_cast<ArrayMode>(16)), "Unknown array mode = 16");
    // Pipe configuration values have gaps: 1 is refused although the larger value 16 is accepted
    // further down. A plain upper bound check would not be enough.
    EXPECT_FATAL(GetPipeCount(static_cast<PipeConfig>(1)), "Unknown pipe config = 1");
}

TEST(Tiling, TablesAgreeWithTheirNames) {
    for (u32 value = 0; value < kNumTileModes; ++value) {
        const auto mode = static_cast<TM>(value);
        if (!IsValid(mode)) {
            // Invalid values are confined to 27 to 30. The loop has to skip them here, since the
            // column lookups below stop on an unknown mode.
            EXPECT_TRUE(value >= 27 && value <= 30) << value;
            continue;
        }
        const std::string name(NameOf(mode));
        SCOPED_TRACE(name);
        const ArrayMode array = GetArrayMode(mode);
        // Comparing two booleans tests both directions: a name with the prefix needs the matching
        // micro-tile mode, and that mode needs the prefix.
        EXPECT_EQ(name.starts_with("Depth"), GetMicroTileMode(mode) == MicroTileMode::Depth);
        EXPECT_EQ(name.starts_with("Thick"), GetMicroTileMode(mode) == MicroTileMode::Thick);
        // Every PRT array mode sits in a "Prt" mode (Thin3DThinPrt is the one
        // "Prt" mode with a plain 3D array mode).
        if (IsPrt(array)) {
            EXPECT_NE(name.find("Prt"), std::string::npos);
        }
        EXPECT_EQ(name.find("Thick") != std::string::npos, GetMicroTileThickness(array) > 1);
        // "XThick" also contains "Thick", so such a mode must pass both lines: thicker than 1, and
        // exactly 8.
        EXPECT_EQ(name.find("XThick") != std::string::npos, GetMicroTileThickness(array) == 8);
        // A name that carries no dimension, such as ThinThinPrt, meets neither this condition nor
        // the next, so its macro tiling is left unchecked here.
        if (name.find("2D") != std::string::npos || name.find("3D") != std::string::npos) {
            EXPECT_TRUE(IsMacroTiled(array));
        }
        if (name.find("1D") != std::string::npos || name.find("Linear") != std::string::npos) {
            EXPECT_FALSE(IsMacroTiled(array));
        }
        // Every pipe configuration in the table has a pipe count.
        EXPECT_GE(GetPipeCount(GetPipeConfig(mode)), 2u);
        EXPECT_EQ(GetAltPipeConfig(mode),
                  mode == TM::DisplayLinearGeneral ? PipeConfig::P2 : PipeConfig::P16_32x32_8x16);
    }
}

TEST(Tiling, MacroTileAndPipeColumns) {
    EXPECT_EQ(GetBankHeight(0), 4u);
    EXPECT_EQ(GetNumBanks(0), 16u);
    EXPECT_EQ(GetMacrotileAspect(0), 4u);
    EXPECT_EQ(GetAltBankHeight(0), 4u);
    // Row 0 holds 16 banks in the main column and 8 in the alternate one, so a lookup that reads
    // the wrong column fails.
    EXPECT_EQ(GetAltNumBanks(0), 8u);
    EXPECT_EQ(GetAltMacrotileAspect(0), 2u);
    EXPECT_EQ(GetBankHeight(8), 8u);
    EXPECT_EQ(GetAltNumBanks(8), 16u);
    EXPECT_EQ(GetNumBanks(6), 2u);
    EXPECT_EQ(GetAltNumBanks(12), 4u);
    EXPECT_EQ(GetAltMacrotileAspect(15), 1u);
    for (s32 mode = 0; mode < kNumMacroTileModes; ++mode) {
        EXPECT_EQ(GetBankWidth(mode), 1u);
    }
    EXPECT_EQ(GetPipeCount(PipeConfig::P2), 2u);
    EXPECT_EQ(GetPipeCount(PipeConfig::P8_32x32_8x16), 8u);
    EXPECT_EQ(GetPipeCount(PipeConfig::P8_32x32_16x16), 8u);
    // The raw value is cast here, so this line pins the numeric encoding as well as the pipe
    // count.
    EXPECT_EQ(GetPipeCount(static_cast<PipeConfig>(16)), 16u);
    EXPECT_EQ(GetSampleSplit(TM::Display2DThin), 2u);
    EXPECT_EQ(GetTileSplitHw(TM::Depth2DThinPrt256), 256u);
    EXPECT_EQ(GetPipeConfig(TM::DisplayThinPrt), PipeConfig::P8_32x32_8x16);
    EXPECT_EQ(GetArrayMode(TM::Thin3DThin), ArrayMode::Array3DTiledThin1);
    EXPECT_EQ(GetMicroTileThickness(ArrayMode::ArrayPrt3DTiledThick), 4u);
}

} // namespace
