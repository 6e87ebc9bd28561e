// The tiling address shader without a device: every variant of the tiling
// tables (every tiled tile mode, each element size with a pass, tiler and
// detiler) compiles with glslang and passes spirv-val; the variant names,
// defines and parameter records.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/subprocess.h"
#include "video_core/renderer_vulkan/device/vk_descriptor_range.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"
#include "video_core/texture_cache/tile_manager.h"

namespace tiling_shader_test {
namespace {

using AmdGpu::TileMode;
using VideoCore::ImageInfo;

ImageInfo TiledInfo(TileMode mode, u32 bits, u32 samples = 1) {
    ImageInfo info;
    info.tile_mode = mode;
    info.array_mode = AmdGpu::GetArrayMode(mode);
    info.props.is_tiled = true;
    info.num_bits = bits;
    info.num_samples = samples;
    info.width = info.height = info.pitch = 64;
    info.UpdateSize();
    return info;
}

// Every tiled mode of the tiling table, in table order.
std::vector<TileMode> TiledModes() {
    std::vector<TileMode> modes;
#define TOVI_TEST_MODE(value, name, array, micro, pipe, alt_pipe, sample_split, tile_split)        \
    if (array >= 2) {                                                                              \
        modes.push_back(TileMode::name);                                                           \
    }
    TOVI_TILE_MODES(TOVI_TEST_MODE)
#undef TOVI_TEST_MODE
    return modes;
}

// The forms of a variant: plain, 64-bit accesses, and those with texel
// reads; each again in the form of whole chunks and of paired chunks, all
// nine again in the form for one level, and all eighteen again with level
// shifts.
constexpr int kVariantForms = 36;

// Compiles every variant of every tiled mode, element size with a pass,
// tiler and detiler in the forms `takes(mode index, element size index,
// tiler, form)` picks, and validates each; returns how many it compiled.
template <typename Takes>
u32 CompileAndValidateVariants(Takes takes) {
    const std::string path = testing_support::ScratchPath("tiling_variant.spv");
    const std::vector<TileMode> modes = TiledModes();
    const std::array<u32, 5> sizes = {8, 16, 32, 64, 128};
    u32 variants = 0;
    for (size_t m = 0; m < modes.size(); ++m) {
        for (size_t b = 0; b < sizes.size(); ++b) {
            for (const bool tiler : {false, true}) {
                for (int form = 0; form < kVariantForms; ++form) {
                    if (!takes(m, b, tiler, form)) {
                        continue;
                    }
                    const bool wide = form % 3 != 0;
                    const bool whole = form % 9 >= 3;
                    const bool paired = form % 9 >= 6;
                    const bool one_level = form % 18 >= 9;
                    const bool shifts = form >= 18;
                    const ImageInfo info = TiledInfo(modes[m], sizes[b]);
                    std::vector<std::string> defines = VideoCore::TilingDefines(info, tiler);
                    if (wide) {
                        defines.emplace_back(VideoCore::kTilingWideAccess);
                    }
                    if (form % 3 == 2) {
                        defines.emplace_back(VideoCore::kTilingTexelReads);
                    }
                    if (whole) {
                        defines.emplace_back(VideoCore::kTilingWholeChunks);
                    }
                    if (paired) {
                        defines.emplace_back(VideoCore::kTilingPairedChunks);
                    }
                    if (one_level) {
                        defines.emplace_back(VideoCore::kTilingOneLevel);
                    }
                    if (shifts) {
                        defines.emplace_back(VideoCore::kTilingLevelShifts);
                    }
                    const auto words =
                        Vulkan::CompileGlslToSpirv(VideoCore::TilingShaderSource(),
                                                   vk::ShaderStageFlagBits::eCompute, defines);
                    const std::string name = VideoCore::TilingVariantName(info, tiler) +
                                             (form % 3 == 2 ? " texel"
                                              : wide        ? " wide"
                                                            : "") +
                                             (paired  ? " paired"
                                              : whole ? " whole"
                                                      : "") +
                                             (one_level ? " one level" : "") +
                                             (shifts ? " shifts" : "");
                    EXPECT_TRUE(words.has_value()) << name;
                    if (!words.has_value()) {
                        return variants;
                    }
                    {
                        std::ofstream out{path, std::ios::binary};
                        out.write(reinterpret_cast<const char*>(words->data()),
                                  static_cast<std::streamsize>(words->size() * 4));
                    }
                    const testing_support::ProcessResult run =
                        testing_support::RunProgram({TOVI_SPIRV_VAL, "--target-env", "vulkan1.3",
                                                     "--scalar-block-layout", path});
                    EXPECT_EQ(run.status, 0) << name << "\n" << run.out << run.err;
                    if (run.status != 0) {
                        return variants;
                    }
                    ++variants;
                }
            }
        }
    }
    return variants;
}

// Every tiled mode, element size, tiler and detiler in a sixth of the
// forms, taken in turn so that each form meets every element size, the
// tiler and the detiler, each with several modes.
TEST(TilingShader, EveryVariantCompilesAndValidates) {
    if (std::string(TOVI_SPIRV_VAL).empty()) {
        GTEST_SKIP() << "spirv-val is not installed";
    }
    const u32 variants = CompileAndValidateVariants([](size_t m, size_t b, bool tiler, int form) {
        return (static_cast<size_t>(form) + m + b + (tiler ? 1 : 0)) % 6 == 0;
    });
    EXPECT_EQ(variants, TiledModes().size() * 5 * 2 * kVariantForms / 6);
}

// Every variant in every form: the host compiles and validates each, which
// makes this the longest of the shader's tests.
TEST(TilingShaderSlow, EveryVariantInEveryFormCompilesAndValidates) {
    if (std::string(TOVI_SPIRV_VAL).empty()) {
        GTEST_SKIP() << "spirv-val is not installed";
    }
    const u32 variants = CompileAndValidateVariants([](size_t, size_t, bool, int) { return true; });
    EXPECT_EQ(variants, TiledModes().size() * 5 * 2 * kVariantForms);
}

// The form of paired chunks is chosen only for a record the form of whole
// chunks takes with chunks of 16 elements: each level a whole number of
// them, of a pitch of whole ones, for elements of 8, 16 and 32 bits; its
// invocations convert twice the elements, so its group count is half.
TEST(TilingShader, PairedChunksOnlyWhereEveryPairIsWhole) {
    using Mip = ImageInfo::MipInfo;
    constexpr u32 kBig = 1u << 30;
    struct Case {
        const char* name;
        u32 bits;
        std::vector<Mip> mips; // size, pitch, height, offset
        u32 linear_bytes;
        bool whole, paired;
        u32 tiled_bytes = kBig;
        TileMode mode = TileMode::Thin1DThin;
    };
    const Case cases[] = {
        {"one level of 64 x 64", 32, {{64 * 64 * 4, 64, 64, 0}}, 64 * 64 * 4, true, true},
        {"a padded chain of 8-bit elements",
         8,
         {{64 * 64, 64, 64, 0}, {32 * 32, 32, 32, 4096}, {16 * 16, 16, 16, 5120}},
         5376,
         true,
         true},
        {"16-bit elements, macro tiled",
         16,
         {{128 * 64 * 2, 128, 64, 0}},
         128 * 64 * 2,
         true,
         true,
         kBig,
         TileMode::Thin2DThin},
        {"a pitch of 24", 32, {{24 * 8 * 4, 24, 8, 0}}, 24 * 8 * 4, true, false},
        {"a pitch of 8", 16, {{8 * 8 * 2, 8, 8, 0}}, 128, true, false},
        {"a level of 8 x 8 after one of 16 x 16",
         8,
         {{16 * 16, 16, 16, 0}, {8 * 8, 8, 8, 256}},
         320,
         true,
         false},
        {"a level of 24 elements of pitch 16",
         32,
         {{16 * 2 * 4, 16, 2, 0}, {24 * 4, 16, 2, 128}},
         224,
         true,
         false},
        {"elements of 64 bits", 64, {{16 * 16 * 8, 16, 16, 0}}, 2048, true, false},
        {"elements of 128 bits", 128, {{16 * 16 * 16, 16, 16, 0}}, 4096, false, false},
        {"a tiled binding one element short", 32, {{1024, 16, 16, 0}}, 1024, false, false, 1020},
        {"width 65", 8, {{65 * 8, 65, 8, 0}}, 520, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ImageInfo info = TiledInfo(c.mode, c.bits);
        VideoCore::TilingInfo record{};
        for (const Mip& mip : c.mips) {
            record.mips[record.num_mips++] = mip;
        }
        EXPECT_EQ(VideoCore::TilingChunksWhole(info, record, c.linear_bytes, c.tiled_bytes),
                  c.whole);
        EXPECT_EQ(VideoCore::TilingChunksPaired(info, record, c.linear_bytes, c.tiled_bytes),
                  c.paired);
    }
    struct Count {
        u32 elements, bits;
        bool paired;
        u32 max_x;
        std::pair<u32, u32> groups;
    };
    const Count counts[] = {
        {1024, 32, false, 65535, {2, 1}},
        {1024, 32, true, 65535, {1, 1}},
        {2048, 8, true, 65535, {2, 1}},
        {2048, 16, false, 65535, {4, 1}},
        {1025, 32, true, 65535, {2, 1}},
        {16, 8, true, 65535, {1, 1}},
        {0, 32, true, 65535, {0, 0}},
        {1u << 20, 32, true, 256, {256, 4}},
        {1024, 64, true, 65535, {4, 1}},
        {1024, 128, true, 65535, {16, 1}},
        {(1u << 20) + 16, 32, true, 256, {256, 5}},
    };
    for (const Count& c : counts) {
        SCOPED_TRACE(std::to_string(c.elements) + " of " + std::to_string(c.bits) +
                     (c.paired ? " paired" : ""));
        EXPECT_EQ(VideoCore::TilingGroupCount(c.elements, c.bits, c.paired, c.max_x), c.groups);
    }
    EXPECT_EQ(VideoCore::TilingElementsPerInvocation(32, true), 16u);
    EXPECT_EQ(VideoCore::TilingElementsPerInvocation(64, true), 4u);
    EXPECT_EQ(VideoCore::TilingElementsPerInvocation(128, true), 1u);
}

TEST(TilingShader, VariantNamesAndDefines) {
    const ImageInfo thin = TiledInfo(TileMode::Thin2DThin, 32);
    EXPECT_EQ(VideoCore::TilingVariantName(thin, false), "Thin2DThin_32 detiler");
    EXPECT_EQ(VideoCore::TilingVariantName(thin, true), "Thin2DThin_32 tiler");
    const std::vector<std::string> expected = {
        "BITS_PER_PIXEL=32", "NUM_SAMPLES=1",          "ARRAY_MODE=4",
        "MICRO_TILE_MODE=1", "MICRO_TILE_THICKNESS=1", "PIPE_CONFIG=12",
        "BANK_WIDTH=1",      "BANK_HEIGHT=1",          "NUM_BANKS=16",
        "NUM_BANK_BITS=4",   "TILE_SPLIT_BYTES=512",   "MACRO_TILE_ASPECT=2",
        "IS_TILER=1"};
    EXPECT_EQ(VideoCore::TilingDefines(thin, true), expected);
    // Micro-tiled variants have no pipe or bank defines; depth micro tiles
    // take the hardware split.
    EXPECT_EQ(VideoCore::TilingDefines(TiledInfo(TileMode::Thin1DThin, 8), false).size(), 5u);
    const auto depth = VideoCore::TilingDefines(TiledInfo(TileMode::Depth2DThin128, 64), false);
    EXPECT_NE(std::find(depth.begin(), depth.end(), "TILE_SPLIT_BYTES=128"), depth.end());
}

// The form of whole chunks is chosen only for a record whose every chunk
// inside a level is whole: each level a whole number of chunks at an even
// element, of a pitch of whole chunks and a height, inside the linear
// binding, its addresses inside the tiled one and in units of neighbours.
TEST(TilingShader, WholeChunksOnlyWhereEveryChunkIs) {
    using Mip = ImageInfo::MipInfo;
    constexpr u32 kBig = 1u << 30;
    struct Case {
        const char* name;
        u32 bits;
        std::vector<Mip> mips; // size, pitch, height, offset
        u32 linear_bytes;
        bool whole;
        u32 tiled_bytes = kBig;
        TileMode mode = TileMode::Thin1DThin;
        u32 samples = 1;
    };
    const Case cases[] = {
        {"one level of 64 x 64", 32, {{64 * 64 * 4, 64, 64, 0}}, 64 * 64 * 4, true},
        {"a padded chain",
         8,
         {{64 * 64, 64, 64, 0}, {32 * 32, 32, 32, 4096}, {64, 8, 8, 5120}},
         5184,
         true},
        {"a pitch of 4 for 4 elements of 64 bits", 64, {{4 * 4 * 8, 4, 4, 0}}, 128, true},
        {"a level of no elements is left out", 16, {{128, 8, 8, 0}, {0, 0, 0, 128}}, 128, true},
        {"a linear binding past the levels", 32, {{256, 8, 8, 0}}, 4096, true},
        {"a tiled binding just holding the level", 32, {{256, 8, 8, 0}}, 256, true, 256},
        {"width 1", 32, {{8 * 4, 1, 8, 0}}, 32, false},
        {"width 7", 16, {{7 * 8 * 2, 7, 8, 0}}, 112, false},
        {"width 65", 8, {{65 * 8, 65, 8, 0}}, 520, false},
        {"a pitch of 4 for 8 elements of 32 bits", 32, {{4 * 8 * 4, 4, 8, 0}}, 128, false},
        {"a mip tail of one element", 32, {{256, 8, 8, 0}, {4, 1, 1, 256}}, 260, false},
        {"a level ending inside a chunk", 64, {{6 * 8, 4, 4, 0}, {128, 4, 4, 48}}, 176, false},
        {"a pitch of 0", 32, {{256, 0, 8, 0}}, 256, false},
        {"a height of 0", 32, {{256, 8, 0, 0}}, 256, false},
        {"a linear binding ending inside the levels", 32, {{256, 8, 8, 0}}, 224, false},
        {"a tiled binding one element short", 32, {{256, 8, 8, 0}}, 256, false, 252},
        {"a level at an odd element", 16, {{128, 8, 8, 2}}, 128, false},
        {"rows past the height reach past the binding", 32, {{512, 8, 8, 0}}, 512, false, 256},
        {"depth samples between neighbours",
         32,
         {{256, 8, 8, 0}},
         256,
         false,
         kBig,
         TileMode::Depth1DThin,
         2},
        {"elements of 128 bits", 128, {{64 * 16, 8, 8, 0}}, 1024, false},
        {"a slice of 2^32 elements and more", 32, {{256, 1u << 20, 1u << 20, 0}}, 256, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageInfo info = TiledInfo(c.mode, c.bits, c.samples);
        VideoCore::TilingInfo record{};
        for (const Mip& mip : c.mips) {
            record.mips[record.num_mips++] = mip;
        }
        EXPECT_EQ(VideoCore::TilingChunksWhole(info, record, c.linear_bytes, c.tiled_bytes),
                  c.whole);
    }
    VideoCore::TilingInfo beyond{};
    beyond.num_mips = 17;
    EXPECT_FALSE(
        VideoCore::TilingChunksWhole(TiledInfo(TileMode::Thin1DThin, 32), beyond, 4096, 4096));
    // The records the tile manager makes for padded images of every size
    // with more than one element an invocation: whole in exactly the guest
    // size, not in one element less.
    for (const TileMode mode : {TileMode::Thin1DThin, TileMode::Thin2DThin,
                                TileMode::Depth2DThin128, TileMode::Thick2DThick}) {
        for (const u32 bits : {8u, 16u, 32u, 64u}) {
            SCOPED_TRACE(std::string(AmdGpu::NameOf(mode)) + " " + std::to_string(bits));
            const ImageInfo info = TiledInfo(mode, bits);
            const VideoCore::TilingInfo record = VideoCore::MakeTilingInfo(info, 1);
            EXPECT_TRUE(
                VideoCore::TilingChunksWhole(info, record, info.guest_size, info.guest_size));
            EXPECT_FALSE(VideoCore::TilingChunksWhole(info, record, info.guest_size,
                                                      info.guest_size - bits / 8));
        }
    }
}

// The form for one level is chosen for a record of exactly one level, whose
// level is addressed as the mode says (the form reads no per-level choice).
TEST(TilingShader, OneLevelOnlyForARecordOfOneLevel) {
    const ImageInfo info = TiledInfo(TileMode::Thin2DThin, 32);
    struct Case {
        const char* name;
        u32 num_mips;
        u32 levels_1d;
        bool one;
    };
    for (const Case& c : {Case{"no level", 0, 0, false}, Case{"one level", 1, 0, true},
                          Case{"one level laid out 1D-tiled", 1, 1, false},
                          Case{"one level, a later one named 1D-tiled", 1, 2, true},
                          Case{"two levels", 2, 0, false}, Case{"a chain of 7", 7, 0, false},
                          Case{"16 levels", 16, 0, false}}) {
        SCOPED_TRACE(c.name);
        VideoCore::TilingInfo record = VideoCore::MakeTilingInfo(info, 1);
        record.num_mips = c.num_mips;
        record.levels_1d = c.levels_1d;
        EXPECT_EQ(VideoCore::TilingOneLevel(record), c.one);
    }
    // The record the tile manager makes for the first level of a chain (a
    // copy holding one level) and for the whole chain.
    ImageInfo chain = info;
    chain.levels = 7;
    chain.UpdateSize();
    EXPECT_TRUE(VideoCore::TilingOneLevel(VideoCore::MakeTilingInfo(chain, 1)));
    EXPECT_FALSE(VideoCore::TilingOneLevel(VideoCore::MakeTilingInfo(chain, chain.levels)));
}

// The form with level shifts is chosen only for a record whose every level
// has a pitch and a height of powers of two, their product below 2^32.
TEST(TilingShader, LevelShiftsOnlyWhereEveryLevelIsAPowerOfTwo) {
    using Mip = ImageInfo::MipInfo;
    struct Case {
        const char* name;
        std::vector<Mip> mips; // size, pitch, height, offset
        bool shifts;
    };
    const Case cases[] = {
        {"no level", {}, true},
        {"one level of 2048 x 2048", {{1u << 24, 2048, 2048, 0}}, true},
        {"a chain down to 1 x 1", {{4096, 32, 32, 0}, {1024, 16, 16, 4096}, {4, 1, 1, 5120}}, true},
        {"a row of 1 x 1", {{4, 1, 1, 0}}, true},
        {"a product of 2^31", {{256, 1u << 16, 1u << 15, 0}}, true},
        {"a product of 2^32", {{256, 1u << 16, 1u << 16, 0}}, false},
        {"a pitch of 1920", {{1920 * 1080 * 4, 1920, 1088, 0}}, false},
        {"a height of 72", {{160 * 72 * 4, 160, 72, 0}}, false},
        {"a pitch of 0", {{256, 0, 8, 0}}, false},
        {"a height of 0", {{256, 8, 0, 0}}, false},
        {"a chain whose last level is 3 wide",
         {{4096, 32, 32, 0}, {1024, 16, 16, 4096}, {36, 3, 3, 5120}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VideoCore::TilingInfo record{};
        for (const Mip& mip : c.mips) {
            record.mips[record.num_mips++] = mip;
        }
        EXPECT_EQ(VideoCore::TilingLevelShifts(record), c.shifts);
    }
    // Levels past the record's count are not looked at; more than 16 are
    // refused.
    VideoCore::TilingInfo past{};
    past.num_mips = 1;
    past.mips[0] = {256, 8, 8, 0};
    past.mips[1] = {256, 7, 7, 256};
    EXPECT_TRUE(VideoCore::TilingLevelShifts(past));
    past.num_mips = 17;
    EXPECT_FALSE(VideoCore::TilingLevelShifts(past));
    // The records the tile manager makes: a padded chain of a power of two,
    // and one whose pitch is not.
    ImageInfo chain = TiledInfo(TileMode::Thin2DThin, 32);
    chain.levels = 7;
    chain.UpdateSize();
    EXPECT_TRUE(VideoCore::TilingLevelShifts(VideoCore::MakeTilingInfo(chain, chain.levels)));
    ImageInfo wide = TiledInfo(TileMode::Thin1DThin, 32);
    wide.width = wide.pitch = 160;
    wide.height = 72;
    wide.UpdateSize();
    EXPECT_FALSE(VideoCore::TilingLevelShifts(VideoCore::MakeTilingInfo(wide, 1)));
}

TEST(TilingShader, ElementSizesWithAPass) {
    for (const u32 bits : {8u, 16u, 32u, 64u, 128u}) {
        EXPECT_TRUE(VideoCore::IsTilingElementSize(bits)) << bits;
    }
    for (const u32 bits : {0u, 4u, 24u, 48u, 96u, 256u}) {
        EXPECT_FALSE(VideoCore::IsTilingElementSize(bits)) << bits;
    }
}

TEST(TilingShader, ParameterRecord) {
    ImageInfo bc = TiledInfo(TileMode::Thin2DThin, 64);
    bc.props.is_block_compressed = true;
    struct Case {
        u32 pitch, blocks;
    };
    for (const Case c :
         {Case{0, 1}, Case{1, 1}, Case{2, 1}, Case{3, 1}, Case{4, 1}, Case{5, 2}, Case{512, 128}}) {
        bc.mips[0].pitch = c.pitch;
        bc.mips[0].height = c.pitch;
        const VideoCore::TilingInfo info = VideoCore::MakeTilingInfo(bc, 1);
        EXPECT_EQ(info.mips[0].pitch, c.blocks) << c.pitch;
        EXPECT_EQ(info.mips[0].height, c.blocks) << c.pitch;
    }
    ImageInfo chain = TiledInfo(TileMode::Thin1DThin, 32);
    chain.levels = 16;
    chain.width = chain.height = chain.pitch = 4096;
    chain.UpdateSize();
    const VideoCore::TilingInfo all = VideoCore::MakeTilingInfo(chain, 16);
    EXPECT_EQ(all.num_mips, 16u);
    for (u32 m = 0; m < 16; ++m) {
        EXPECT_EQ(all.mips[m], chain.mips[m]) << m;
    }
    const VideoCore::TilingInfo two = VideoCore::MakeTilingInfo(chain, 2);
    EXPECT_EQ(two.mips[2], ImageInfo::MipInfo{});
}

// A level of a macro-tiled mode past the first is laid out 1D-tiled when
// its own pitch or height is below the macro tile's, and the record names
// those levels: at the switch, pitch and height just below, at and above
// the macro tile's, where a 1D-tiled level's aligned pitch and height
// reach the macro tile's (so they alone cannot tell), padded to powers of
// two, a chain down to 1x1 and modes without macro tiles.
TEST(TilingShader, RecordNamesTheLevelsLaidOut1DTiled) {
    ASSERT_EQ(VideoCore::GetMacroTileExtents(false, 1, TileMode::Display2DThin, 32),
              (std::pair<u32, u32>{128, 64}));
    ASSERT_EQ(VideoCore::GetMacroTileExtents(false, 1, TileMode::Thin2DThin, 16),
              (std::pair<u32, u32>{128, 128}));
    struct Case {
        const char* name;
        TileMode mode;
        u32 bits, width, height, levels;
        u32 levels_1d;
        // Level 1's aligned pitch and height reach the macro tile's.
        bool level1_reaches = false;
        bool pow2 = false;
    };
    const TileMode d = TileMode::Display2DThin;
    const Case cases[] = {
        {"pitch just below (127 x 128, aligned to 128 x 128)", d, 32, 254, 256, 2, 0b10, true},
        {"pitch at (128 x 128)", d, 32, 256, 256, 2, 0, true},
        {"pitch just above (129 x 128)", d, 32, 258, 256, 2, 0, true},
        {"height just below (128 x 63, aligned to 128 x 64)", d, 32, 256, 126, 2, 0b10, true},
        {"height at (128 x 64)", d, 32, 256, 128, 2, 0, true},
        {"height just above (128 x 65)", d, 32, 256, 130, 2, 0, true},
        {"both just below (127 x 63)", d, 32, 254, 126, 2, 0b10, true},
        {"a chain down to 1x1", d, 32, 256, 128, 9, 0b111111100, true},
        {"level 0 below the macro tile is macro-tiled", d, 32, 100, 40, 1, 0},
        {"a level below after such a level 0", d, 32, 100, 40, 2, 0b10},
        {"odd widths of 16 bits (281 x 127, aligned to 288 x 128)", TileMode::Thin2DThin, 16, 563,
         254, 5, 0b11110, true},
        {"padded to powers of two (127 to 128)", d, 32, 254, 256, 2, 0, true, true},
        {"padded to powers of two and below (63 to 64)", d, 32, 126, 256, 2, 0b10, false, true},
        {"a 1D-tiled mode", TileMode::Thin1DThin, 32, 254, 256, 2, 0, false},
        {"a thick 1D-tiled mode", TileMode::Thick1DThick, 32, 254, 256, 2, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageInfo info = TiledInfo(c.mode, c.bits);
        info.width = info.pitch = c.width;
        info.height = c.height;
        info.levels = c.levels;
        info.props.is_pow2_padded = c.pow2;
        info.UpdateSize();
        const VideoCore::TilingInfo record = VideoCore::MakeTilingInfo(info, info.levels);
        EXPECT_EQ(record.levels_1d, c.levels_1d);
        for (u32 m = 0; m < c.levels; ++m) {
            EXPECT_EQ(VideoCore::IsLevelTiled1D(info, m), ((c.levels_1d >> m) & 1) != 0) << m;
        }
        if (c.levels > 1 && AmdGpu::IsMacroTiled(info.array_mode)) {
            const auto [tw, th] =
                VideoCore::GetMacroTileExtents(false, 1, info.tile_mode, info.num_bits);
            EXPECT_EQ(record.mips[1].pitch >= tw && record.mips[1].height >= th, c.level1_reaches);
        }
        // A record of fewer levels names only those.
        EXPECT_EQ(VideoCore::MakeTilingInfo(info, 1).levels_1d, 0u);
    }
}

// A tiling pass binds the whole image on both sides: a range past the
// device's maxStorageBufferRange (a real GPU refuses it) is cut to it and
// counted as every storage binding's cut is; the guest side keeps its
// offset and the parameter record passes as it is.
TEST(TilingShader, PassRangesStayWithinTheStorageLimit) {
    const vk::Buffer guest{reinterpret_cast<VkBuffer>(0x1000)};
    const vk::Buffer scratch{reinterpret_cast<VkBuffer>(0x2000)};
    const vk::DescriptorBufferInfo params{reinterpret_cast<VkBuffer>(0x3000), 256, 268};
    constexpr u64 kLimit = 128ull << 20;
    struct Case {
        const char* name;
        u64 guest_size, scratch_size, limit;
        u64 guest_range, scratch_range;
        u64 cuts;
    } cases[] = {
        {"a small image", 0x10000, 0x10000, kLimit, 0x10000, 0x10000, 0},
        {"exactly the limit", kLimit, kLimit, kLimit, kLimit, kLimit, 0},
        {"one byte past it", kLimit + 1, kLimit + 1, kLimit, kLimit, kLimit, 2},
        {"a 1 GiB image", 1ull << 30, 1ull << 30, kLimit, kLimit, kLimit, 2},
        {"only the levels the guest side holds", 0x1000, kLimit + 0x1000, kLimit, 0x1000, kLimit,
         1},
        {"a device without a real limit", 1ull << 30, 1ull << 30, ~u64{0}, 1ull << 30, 1ull << 30,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const u64 before = Vulkan::ClampedDescriptorRanges();
        const auto ranges = VideoCore::TilingPassRanges(guest, 0x40, c.guest_size, scratch,
                                                        c.scratch_size, params, c.limit);
        EXPECT_EQ(ranges[0].buffer, guest);
        EXPECT_EQ(ranges[0].offset, 0x40u);
        EXPECT_EQ(ranges[0].range, c.guest_range);
        EXPECT_EQ(ranges[1].buffer, scratch);
        EXPECT_EQ(ranges[1].offset, 0u);
        EXPECT_EQ(ranges[1].range, c.scratch_range);
        EXPECT_EQ(ranges[2], params);
        EXPECT_EQ(Vulkan::ClampedDescriptorRanges() - before, c.cuts);
    }
}

} // namespace
} // namespace tiling_shader_test
