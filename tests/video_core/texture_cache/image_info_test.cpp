// Image descriptions from texture descriptors, colour and depth targets and
// video-out buffers, their layouts, the macro-tile extents, hostile
// descriptors, and the format compatibility classes. Runs with
// ORVANE_DEPTH_PROMOTE_S8=1 (set by CTest; the promoted target's test runs
// itself again with it when the whole program runs without it).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/libraries/videoout/driver.h"
#include "support/subprocess.h"
#include "video_core/renderer_vulkan/device/liverpool_to_vk.h"
#include "video_core/texture_cache/image_info.h"

namespace image_info_test {

namespace {

using AmdGpu::DataFormat;
using AmdGpu::ImageType;
using AmdGpu::NumberFormat;
using AmdGpu::TileMode;
using VideoCore::ImageInfo;
using F = vk::Format;

// A texture descriptor from its fields.
struct Descriptor {
    // Stored in units of 256 bytes, so the low 8 bits must be 0 or Build drops them.
    u64 address = 0x10000;
    DataFormat dfmt = DataFormat::Format8_8_8_8;
    NumberFormat nfmt = NumberFormat::Unorm;
    u32 width = 64, height = 64, pitch = 64;
    u32 last_level = 0;
    TileMode tile = TileMode::DisplayLinearAligned;
    u32 tile_value = ~0u; // overrides `tile` when set (reserved values)
    bool pow2pad = false;
    ImageType type = ImageType::Color2D;
    // One less than the depth or the slice count: 3 describes a volume 4 deep, 4 an array of 5
    // slices.
    u32 depth_field = 0;

    // Packs the fields without range checks, so a value wider than its field would spill into the
    // neighbouring one. The words not set here keep what a default Image holds.
    AmdGpu::Image Build() const {
        AmdGpu::Image image;
        const u64 base = address >> 8;
        image.dw[0] = static_cast<u32>(base);
        // The first word carries address bits 8 to 39, and these six bits carry 40 to 45.
        image.dw[1] = static_cast<u32>(base >> 32) & 0x3F;
        image.dw[1] |= static_cast<u32>(dfmt) << 20 | static_cast<u32>(nfmt) << 26;
        // Sizes are stored minus one in 14 bits, so 16384 is the largest that fits and a width or
        // height of 0 cannot be expressed.
        image.dw[2] = (width - 1) | (height - 1) << 14;
        const u32 tile_bits = tile_value != ~0u ? tile_value : static_cast<u32>(tile);
        image.dw[3] = last_level << 16 | tile_bits << 20 | (pow2pad ? 1u << 25 : 0) |
                      static_cast<u32>(type) << 28;
        // The depth field has 13 bits below the pitch; 8191, used by the oversized case further
        // down, fills it exactly.
        image.dw[4] = depth_field | (pitch - 1) << 13;
        return image;
    }
};

// Checks how the type and the level field of a descriptor are read together. The same last_level
// means mip levels for ordinary images and the sample count for multisampled ones.
TEST(ImageInfo, TextureDescriptorRows) {
    struct Case {
        const char* name;
        Descriptor d;
        ImageType type;
        u32 layers, levels, samples;
    };
    // The 5 slices of the first row round up to 8 because of pow2pad. A last level of 2 on a
    // multisampled image gives 1 << 2 = 4 samples and one level. A chain stops at 1x1: 8x2 goes 8,
    // 4, 2, 1, so 4 levels remain of the 10 asked for. For the 2x2x16 volume the depth is the
    // longest side, and 16, 8, 4, 2, 1 make 5 levels.
    const Case cases[] = {
        {"pow2pad 2D array of 5",
         {.pow2pad = true, .type = ImageType::Color2DArray, .depth_field = 4},
         ImageType::Color2D,
         8,
         1,
         1},
        {"msaa with last level 2",
         {.last_level = 2, .type = ImageType::Color2DMsaa},
         ImageType::Color2D,
         1,
         1,
         4},
        {"cube", {.type = ImageType::Cube}, ImageType::Color2D, 6, 1, 1},
        {"block-compressed 1D",
         {.dfmt = DataFormat::FormatBc1, .type = ImageType::Color1D},
         ImageType::Color2D,
         1,
         1,
         1},
        {"1D", {.type = ImageType::Color1D}, ImageType::Color1D, 1, 1, 1},
        {"volume", {.type = ImageType::Color3D, .depth_field = 3}, ImageType::Color3D, 1, 1, 1},
        {"five levels", {.last_level = 4}, ImageType::Color2D, 1, 5, 1},
        {"levels past the chain of 1x1",
         {.width = 1, .height = 1, .pitch = 1, .last_level = 4},
         ImageType::Color2D,
         1,
         1,
         1},
        {"levels past the chain of 8x2",
         {.width = 8, .height = 2, .pitch = 8, .last_level = 9},
         ImageType::Color2D,
         1,
         4,
         1},
        {"volume chain counts the depth",
         {.width = 2,
          .height = 2,
          .pitch = 2,
          .last_level = 6,
          .type = ImageType::Color3D,
          .depth_field = 15},
         ImageType::Color3D,
         1,
         5,
         1},
    };
    for (const Case& c : cases) {
        const ImageInfo info{c.d.Build(), false};
        EXPECT_EQ(info.type, c.type) << c.name;
        EXPECT_EQ(info.layers, c.layers) << c.name;
        EXPECT_EQ(info.levels, c.levels) << c.name;
        EXPECT_EQ(info.num_samples, c.samples) << c.name;
        EXPECT_EQ(info.guest_address, c.d.address) << c.name;
    }
    // The table does not compare the depth. A volume keeps one layer and carries its slices as
    // depth, here 3 + 1 = 4.
    const ImageInfo volume{Descriptor{.type = ImageType::Color3D, .depth_field = 3}.Build(), false};
    EXPECT_TRUE(volume.props.is_volume);
    EXPECT_EQ(volume.depth, 4u);
}

TEST(ImageInfo, SurfaceFormatRemaps) {
    struct Case {
        DataFormat dfmt;
        NumberFormat nfmt;
        bool depth;
        F expected;
    };
    // The first two rows pair a data format with a number type that gets an integer format
    // instead, and BC4 loses its Srgb. The last two rows ask for a depth use, which selects a
    // depth format for the same kind of descriptor fields.
    const Case cases[] = {
        {DataFormat::Format32, NumberFormat::Unorm, false, F::eR32Uint},
        {DataFormat::Format8, NumberFormat::Float, false, F::eR8Uint},
        {DataFormat::Format8_8_8_8, NumberFormat::Srgb, false, F::eR8G8B8A8Srgb},
        {DataFormat::FormatBc4, NumberFormat::Srgb, false, F::eBc4UnormBlock},
        {DataFormat::Format16, NumberFormat::Unorm, true, F::eD16Unorm},
        {DataFormat::Format32, NumberFormat::Float, true, F::eD32Sfloat},
    };
    for (const Case& c : cases) {
        const ImageInfo info{Descriptor{.dfmt = c.dfmt, .nfmt = c.nfmt}.Build(), c.depth};
        EXPECT_EQ(info.pixel_format, c.expected) << vk::to_string(c.expected);
        EXPECT_EQ(bool(info.props.is_depth), c.depth);
    }
}

// Every (data, number) pair a descriptor's 6-bit and 4-bit fields can hold,
// in each variant, and values past those fields: the host format is the
// first row of the surface format table with the remapped pair.
TEST(ImageInfo, DescriptorFormatsFollowTheSurfaceTable) {
    const auto table = Vulkan::LiverpoolToVK::SurfaceFormats();
    // Works out the expected answer separately from the function under test. An empty optional
    // means the pair has no row in the table, while eUndefined is the answer for an invalid data
    // format, so the two outcomes are told apart.
    const auto expected = [&](u32 d, u32 n, bool color_target, bool storage) -> std::optional<F> {
        const DataFormat data = AmdGpu::RemapDataFormat(static_cast<DataFormat>(d));
        // A colour target keeps Srgb as written; the other cases go through the number format
        // remap, which is given the data format before its own remap.
        NumberFormat number = color_target && static_cast<NumberFormat>(n) == NumberFormat::Srgb
                                  ? NumberFormat::Srgb
                                  : AmdGpu::RemapNumberFormat(static_cast<DataFormat>(d),
                                                              static_cast<NumberFormat>(n));
        // This comes after the colour target rule, so a variant that is both a colour target and
        // storage ends as Unorm when Srgb was asked for.
        if (storage && number == NumberFormat::Srgb) {
            number = NumberFormat::Unorm;
        }
        if (data == DataFormat::FormatInvalid) {
            return F::eUndefined;
        }
        // The search stops at the first match, so the order of the table decides between rows with
        // the same pair.
        for (const auto& row : table) {
            if (row.data_format == static_cast<u32>(data) &&
                row.number_format == static_cast<u32>(number)) {
                return row.vk_format;
            }
        }
        return std::nullopt;
    };
    u32 found = 0;
    // The bounds go a little past what the fields hold (63 and 15), and four variants make 70 x 18
    // x 4 = 5040 lookups.
    for (u32 d = 0; d < 70; ++d) {
        for (u32 n = 0; n < 18; ++n) {
            for (u32 variant = 0; variant < 4; ++variant) {
                // Bit 0 of the variant is the colour target flag and bit 1 the storage flag.
                const bool color_target = (variant & 1) != 0;
                const bool storage = (variant & 2) != 0;
                const auto want = expected(d, n, color_target, storage);
                EXPECT_EQ(VideoCore::DescriptorSurfaceFormat(static_cast<DataFormat>(d),
                                                             static_cast<NumberFormat>(n),
                                                             color_target, storage),
                          want)
                    << d << " " << n << " " << variant;
                found += want.has_value() && *want != F::eUndefined ? 1 : 0;
            }
        }
    }
    // Without this the test would also pass if both sides found nothing for every pair.
    EXPECT_GE(found, table.size());
}

TEST(ImageInfo, VideoOutBuffers) {
    Libraries::VideoOut::BufferAttributeGroup group;
    group.attrib.pixel_format = static_cast<Libraries::VideoOut::PixelFormat>(0x80000000u);
    group.attrib.tiling_mode = 0;
    group.attrib.width = 1920;
    group.attrib.height = 1080;
    const ImageInfo tiled{group, 0x200000};
    EXPECT_EQ(tiled.pitch, 1920u);
    EXPECT_EQ(tiled.tile_mode, TileMode::Display2DThin);
    EXPECT_EQ(tiled.num_bits, 32u);
    EXPECT_EQ(tiled.pixel_format, F::eR8G8B8A8Srgb);
    // A 32-bit Display2DThin macro tile is 128x64, so 1080 rows round up to 17 x 64 = 1088, and
    // 1920 x 1088 x 4 gives the 8,355,840 bytes below. The pitch needs no padding, as 1920 is 15 x
    // 128.
    EXPECT_EQ(tiled.mips[0].height, 1088u);
    EXPECT_EQ(tiled.guest_size, 8'355'840u);

    // The same group is changed and reused; the pixel format set above still applies.
    group.attrib.tiling_mode = 1;
    group.attrib.width = 1280;
    group.attrib.height = 720;
    const ImageInfo linear{group, 0x200000};
    EXPECT_EQ(linear.pitch, 1280u);
    EXPECT_FALSE(linear.props.is_tiled);
}

TEST(ImageInfo, ColourTargetTakesTheHintButSizesFromTheSlice) {
    AmdGpu::ColorBuffer cb{};
    cb.regs[0] = 0x1000;                            // base / 256
    cb.regs[1] = 1920 / 8 - 1;                      // pitch tile max
    // Pitch counts 8-pixel tiles and slice counts 64-pixel tiles, each stored minus one: 1920 / 8
    // - 1 = 239 and 1920 x 1088 / 64 - 1 = 32639.
    cb.regs[2] = 1920 * 1088 / 64 - 1;              // slice tile max
    cb.regs[AmdGpu::ColorBuffer::kView] = 0;        // one slice
    cb.regs[AmdGpu::ColorBuffer::kInfo] = 10u << 2; // Format8_8_8_8 Unorm
    cb.regs[AmdGpu::ColorBuffer::kAttrib] = 10;     // Display2DThin
    // The hint packs the width into the low 16 bits and the height into the high 16. It sets the
    // visible size, while pitch, level height and byte size come from the registers.
    const ImageInfo info{cb, AmdGpu::CbDbExtent{1280 | 720u << 16}};
    EXPECT_EQ(info.width, 1280u);
    EXPECT_EQ(info.height, 720u);
    EXPECT_EQ(info.pitch, 1920u);
    EXPECT_EQ(info.guest_size, 1920u * 1088 * 4);
    EXPECT_EQ(info.mips[0].height, 1088u);
    EXPECT_EQ(info.guest_address, 0x100000u);
}

// A display-tiled colour target over a display buffer, its slice written
// as the frame's rows (width x height / 64 tiles, not padded): the target
// describes the bytes the display buffer's description holds, the last
// macro-tile row padded, so both are one image of the cache. A slice that is
// already padded, one a macro tile does not divide across, and a
// linear target keep the slice's own size.
TEST(ImageInfo, ColourTargetCoversItsLastMacroTileRow) {
    struct Row {
        u32 width, height, slice_rows, attrib;
        u32 guest_size, level_height; // 0: those of the display buffer
    };
    const u32 kDisplay2D = static_cast<u32>(TileMode::Display2DThin);
    const u32 kLinear = static_cast<u32>(TileMode::DisplayLinearAligned);
    // The first three rows must grow to whole macro tiles of 64 rows: 720 becomes 768, 1080
    // becomes 1088 and 360 becomes 384. The fourth is already at 1088. The fifth is 8 pixels wide,
    // less than the 128 of a macro tile, so its 256 bytes stay as they are, and the linear row has
    // no macro tiles to fill.
    const Row rows[] = {
        {1280, 720, 720, kDisplay2D, 0, 0},
        {1920, 1080, 1080, kDisplay2D, 0, 0},
        {640, 360, 360, kDisplay2D, 0, 0},
        {1920, 1080, 1088, kDisplay2D, 1920u * 1088 * 4, 1088},
        {8, 64, 8, kDisplay2D, 8u * 8 * 4, 8},
        {1280, 720, 720, kLinear, 1280u * 720 * 4, 720},
    };
    for (const Row& row : rows) {
        AmdGpu::ColorBuffer cb{};
        cb.regs[0] = 0x1000;
        cb.regs[1] = row.width / 8 - 1;
        cb.regs[2] = row.width * row.slice_rows / 64 - 1;
        cb.regs[AmdGpu::ColorBuffer::kInfo] = 10u << 2 | 6u << 8; // Format8_8_8_8 Srgb
        cb.regs[AmdGpu::ColorBuffer::kAttrib] = row.attrib;
        // The hint gives the frame's own height, so the image height checked at the end stays
        // unpadded even where the level height grows.
        const ImageInfo target{cb, AmdGpu::CbDbExtent{row.width | row.height << 16}};

        Libraries::VideoOut::BufferAttributeGroup group;
        group.attrib.pixel_format = static_cast<Libraries::VideoOut::PixelFormat>(0x80000000u);
        group.attrib.tiling_mode = 0;
        group.attrib.width = row.width;
        group.attrib.height = row.height;
        // Built at the address the colour target uses, 0x1000 x 256 = 0x100000, so both
        // descriptions cover the same memory.
        const ImageInfo display{group, 0x100000};

        const std::string name = std::to_string(row.width) + "x" + std::to_string(row.height) +
                                 " slice " + std::to_string(row.slice_rows) + " tile mode " +
                                 std::to_string(row.attrib);
        // A 0 in the row takes the expected value from the display buffer, so the two descriptions
        // are compared with each other instead of with a constant.
        EXPECT_EQ(target.guest_size, row.guest_size ? row.guest_size : display.guest_size) << name;
        EXPECT_EQ(target.mips[0].size, target.guest_size) << name;
        EXPECT_EQ(target.mips[0].height,
                  row.level_height ? row.level_height : display.mips[0].height)
            << name;
        EXPECT_EQ(target.height, row.height) << name;
    }
}

TEST(ImageInfo, PromotedDepthTargetKeepsItsBytesPerPixel) {
    // When this process was started without promotion, the test runs itself in a child that has
    // the variable set and takes over the child's result. The checks below then run in the child.
    if (!Vulkan::LiverpoolToVK::PromoteDepthToStencil(3, 0)) {
        const auto run = testing_support::RunTestWith(
            "ImageInfo.PromotedDepthTargetKeepsItsBytesPerPixel", {"ORVANE_DEPTH_PROMOTE_S8=1"});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        return;
    }
    AmdGpu::DepthBuffer db{};
    db.regs[0] = 3 | 4u << 20; // Z format 3, tile mode index 4
    db.regs[1] = 0;            // no stencil
    db.regs[2] = 0x2000;       // Z read base
    // Width and height are stored as 8-pixel tiles minus one, the height from bit 11: 64x32 gives
    // 7 and 3. The slice register that follows counts 64-pixel tiles, 2048 / 64 - 1 = 31.
    db.regs[6] = (64 / 8 - 1) | (32 / 8 - 1) << 11;
    db.regs[7] = 64 * 32 / 64 - 1;
    const ImageInfo info{db, 1, 0, AmdGpu::CbDbExtent{}, false};
    EXPECT_EQ(info.pixel_format, F::eD32SfloatS8Uint);
    EXPECT_TRUE(info.props.has_stencil);
    // The host format gains a stencil part, but guest memory still holds 4 bytes per pixel. Sizing
    // by the host format would make the image claim memory beyond its 64 x 32 x 4 = 8192 bytes.
    EXPECT_EQ(info.num_bits, 32u);
    EXPECT_EQ(info.guest_size, 64u * 32 * 4);
    EXPECT_EQ(info.guest_address, 0x200000u);
}

// Target registers and hints a game could write never describe an image of
// zero width or height (Vulkan has no such image): each side is at least 1.
TEST(ImageInfo, TargetsNeverHaveAnEmptyExtent) {
    struct Row {
        const char* name;
        u32 pitch_tile_max;
        u32 slice_tile_max;
        u32 hint;
    };
    // In the first row the pitch is 2048 x 8 = 16384 pixels and the slice holds a single tile of
    // 64, so dividing one by the other gives a height of 0 before any correction. The other two
    // rows leave one half of the hint at 0.
    const Row rows[] = {
        {"pitch wider than the slice", 2047, 0, 0},
        {"hint without width", 1920 / 8 - 1, 1920 * 1088 / 64 - 1, 720u << 16},
        {"hint without height", 1920 / 8 - 1, 1920 * 1088 / 64 - 1, 1280},
    };
    for (const Row& row : rows) {
        AmdGpu::ColorBuffer cb{};
        cb.regs[0] = 0x1000;
        cb.regs[1] = row.pitch_tile_max;
        cb.regs[2] = row.slice_tile_max;
        cb.regs[AmdGpu::ColorBuffer::kInfo] = 10u << 2; // Format8_8_8_8 Unorm
        cb.regs[AmdGpu::ColorBuffer::kAttrib] = 10;     // Display2DThin
        const ImageInfo colour{cb, AmdGpu::CbDbExtent{row.hint}};
        EXPECT_GE(colour.width, 1u) << row.name;
        EXPECT_GE(colour.height, 1u) << row.name;

        AmdGpu::DepthBuffer db{};
        db.regs[0] = 3 | 4u << 20;
        db.regs[2] = 0x2000;
        // The pitch value stays within the low 11 bits, 2047 filling them, so the height field
        // above it is 0 and stands for 8 rows.
        db.regs[6] = row.pitch_tile_max;
        db.regs[7] = row.slice_tile_max;
        const ImageInfo depth{db, 1, 0, AmdGpu::CbDbExtent{row.hint}, false};
        EXPECT_GE(depth.width, 1u) << row.name;
        EXPECT_GE(depth.height, 1u) << row.name;
    }
}

// Target registers with every format value a game could write: a Z format
// without a host format (0 or the reserved 2, with and without stencil) or a
// colour format or number type without one describes no image (address 0,
// which the draw refuses), never a stop.
TEST(ImageInfo, TargetsOfEveryFormatValue) {
    for (u32 z = 0; z < 4; ++z) {
        for (u32 stencil = 0; stencil < 2; ++stencil) {
            AmdGpu::DepthBuffer db{};
            db.regs[0] = z | 4u << 20;
            db.regs[1] = stencil;
            db.regs[2] = 0x2000;
            db.regs[6] = 64 / 8 - 1;
            db.regs[7] = 64 * 64 / 64 - 1;
            const ImageInfo depth{db, 1, 0, AmdGpu::CbDbExtent{}, false};
            // Z formats 1 and 3 have a host format. The stencil bit must not turn 0 or 2 into a
            // described image.
            const bool described = z == 1 || z == 3;
            EXPECT_EQ(depth.guest_address, described ? 0x200000u : 0u) << z << " " << stencil;
        }
    }
    // Format 0 (FormatInvalid) is no target at all: the draw never looks
    // one up.
    u32 described = 0;
    u32 refused = 0;
    // Covers the 31 x 8 = 248 pairs of format and number type, whose fields start at bit 2 and bit
    // 8 of the info register.
    for (u32 format = 1; format < 32; ++format) {
        for (u32 type = 0; type < 8; ++type) {
            AmdGpu::ColorBuffer cb{};
            cb.regs[0] = 0x1000;
            cb.regs[1] = 64 / 8 - 1;
            cb.regs[2] = 64 * 64 / 64 - 1;
            cb.regs[AmdGpu::ColorBuffer::kInfo] = format << 2 | type << 8;
            cb.regs[AmdGpu::ColorBuffer::kAttrib] = 10;
            const ImageInfo colour{cb, AmdGpu::CbDbExtent{}};
            // An address of 0 marks a refused target. The base register is set above, so a
            // described target cannot have that address, and the other fields are not checked for
            // a refused one.
            if (colour.guest_address == 0) {
                ++refused;
                continue;
            }
            ++described;
            EXPECT_NE(colour.pixel_format, F::eUndefined) << format << " " << type;
            EXPECT_NE(colour.guest_size, 0u) << format << " " << type;
        }
    }
    // Both outcomes must occur, or one branch of the loop would have checked nothing.
    EXPECT_GT(refused, 0u);
    EXPECT_GT(described, 0u);
    // The reserved format 15 describes none; 8_8_8_8 unorm one.
    for (const auto& [format, address] : {std::pair{15u, 0u}, std::pair{10u, 0x100000u}}) {
        // Pitch and slice registers of 0 mean one tile, 8 pixels wide and 64 pixels in all, so the
        // format alone decides between the two outcomes.
        AmdGpu::ColorBuffer cb{};
        cb.regs[0] = 0x1000;
        cb.regs[AmdGpu::ColorBuffer::kInfo] = format << 2;
        EXPECT_EQ(ImageInfo(cb, AmdGpu::CbDbExtent{}).guest_address, address) << format;
    }
}

TEST(ImageInfo, MacroTileExtentRows) {
    struct Case {
        TileMode mode;
        // One column for each element size of 8, 16, 32, 64 and 128 bits, each holding width and
        // height in elements.
        u32 extents[5][2];
    };
    const Case cases[] = {
        {TileMode::Display2DThin, {{256, 128}, {128, 128}, {128, 64}, {128, 64}, {64, 64}}},
        {TileMode::Thin2DThin, {{256, 128}, {128, 128}, {128, 64}, {128, 64}, {64, 64}}},
        {TileMode::Depth2DThin64, {{256, 128}, {256, 128}, {256, 128}, {256, 128}, {256, 128}}},
        {TileMode::Thick2DThick, {{128, 64}, {128, 64}, {64, 64}, {64, 64}, {64, 64}}},
    };
    for (const Case& c : cases) {
        for (u32 i = 0; i < 5; ++i) {
            // The shift walks the columns: i = 2 asks for 32 bits and must give 128x64 for
            // Display2DThin.
            const auto [w, h] = VideoCore::GetMacroTileExtents(false, 1, c.mode, 8u << i);
            EXPECT_EQ(w, c.extents[i][0]) << AmdGpu::NameOf(c.mode) << " " << (8u << i);
            EXPECT_EQ(h, c.extents[i][1]) << AmdGpu::NameOf(c.mode) << " " << (8u << i);
        }
    }
    // 96-bit elements use the 64-bit column, 24-bit the 16-bit one.
    EXPECT_EQ(VideoCore::GetMacroTileExtents(false, 1, TileMode::Display2DThin, 96),
              VideoCore::GetMacroTileExtents(false, 1, TileMode::Display2DThin, 64));
    // A 1D-tiled mode has no macro tiles, which the function reports as a pair of zeros.
    EXPECT_EQ(VideoCore::GetMacroTileExtents(false, 1, TileMode::Display1DThin, 32),
              (std::pair<u32, u32>{0, 0}));
}

// Block-compressed images with a 2D-tiled array mode are macro tiled over
// their 4x4 blocks, each block one element of the block's bits.
TEST(ImageInfo, BlockCompressedMacroTiledSizes) {
    struct Case {
        DataFormat dfmt;
        u32 width, height, last_level;
        u32 level0_size, level0_pitch, level0_height, total;
    };
    // BC1: 64 bits per block (extents 128x64), BC3: 128 bits (64x64).
    // Level 1 of 256x256 BC1 is 32x32 blocks, below the macro tile: 1D rule.
    const Case cases[] = {
        {DataFormat::FormatBc1, 256, 256, 0, 128 * 64 * 8, 512, 256, 128 * 64 * 8},
        {DataFormat::FormatBc3, 256, 256, 0, 64 * 64 * 16, 256, 256, 64 * 64 * 16},
        {DataFormat::FormatBc1, 256, 256, 1, 128 * 64 * 8, 512, 256, 128 * 64 * 8 + 32 * 32 * 8},
        {DataFormat::FormatBc3, 4, 4, 0, 64 * 64 * 16, 256, 256, 64 * 64 * 16},
    };
    for (const Case& c : cases) {
        const ImageInfo info{Descriptor{.dfmt = c.dfmt,
                                        .width = c.width,
                                        .height = c.height,
                                        .pitch = c.width,
                                        .last_level = c.last_level,
                                        .tile = TileMode::Thin2DThin}
                                 .Build(),
                             false};
        EXPECT_TRUE(info.props.is_block_compressed);
        EXPECT_EQ(info.mips[0].size, c.level0_size) << AmdGpu::NameOf(c.dfmt) << c.width;
        // Pitch and height are in texels although the padding is done in blocks: 128 blocks of 4
        // texels give 512 for BC1.
        EXPECT_EQ(info.mips[0].pitch, c.level0_pitch);
        EXPECT_EQ(info.mips[0].height, c.level0_height);
        EXPECT_EQ(info.guest_size, c.total) << AmdGpu::NameOf(c.dfmt) << c.width;
    }
}

TEST(ImageInfo, LayoutRules) {
    // Linear 8-bit 100x10: pitch aligned to 64, raised until the slice holds
    // a multiple of 256 elements.
    const ImageInfo linear{
        Descriptor{.dfmt = DataFormat::Format8, .width = 100, .height = 10, .pitch = 100}.Build(),
        false};
    // 100 rounds up to 128, and 128 x 10 = 1280 is already 5 x 256, so no further step is needed.
    EXPECT_EQ(linear.mips[0].pitch, 128u);
    EXPECT_EQ(linear.guest_size, 128u * 10);
    // 1D thin 8-bit 8x8: pitch raised to 32 so that a slice is 256 bytes.
    const ImageInfo thin{Descriptor{.dfmt = DataFormat::Format8,
                                    .width = 8,
                                    .height = 8,
                                    .pitch = 8,
                                    .tile = TileMode::Thin1DThin}
                             .Build(),
                         false};
    // At a pitch of 8 the slice would be 64 bytes; four times the pitch brings it to 32 x 8 = 256.
    EXPECT_EQ(thin.mips[0].pitch, 32u);
    EXPECT_EQ(thin.guest_size, 256u);
    // Thick 1D: the depth of a volume rounds up to 4 slices.
    const ImageInfo thick{Descriptor{.width = 8,
                                     .height = 8,
                                     .pitch = 8,
                                     .tile = TileMode::Thick1DThick,
                                     .type = ImageType::Color3D,
                                     .depth_field = 1}
                              .Build(),
                          false};
    // The depth field of 1 means 2 slices, which round up to 4: 8 x 8 pixels of 4 bytes, times 4,
    // is 1024.
    EXPECT_EQ(thick.guest_size, 8u * 8 * 4 * 4);
    // Offsets are running sums.
    const ImageInfo chain{Descriptor{.last_level = 4, .tile = TileMode::Thin2DThin}.Build(), false};
    // The loop leaves `offset` at the end of the last level, so the final check also shows that
    // nothing is added behind the chain.
    u32 offset = 0;
    for (u32 m = 0; m < chain.levels; ++m) {
        EXPECT_EQ(chain.mips[m].offset, offset);
        offset += chain.mips[m].size;
    }
    EXPECT_EQ(chain.guest_size, offset);
}

TEST(ImageInfo, MipOfAndSliceOf) {
    const ImageInfo chain{Descriptor{.width = 256,
                                     .height = 256,
                                     .pitch = 256,
                                     .last_level = 4,
                                     .tile = TileMode::Thin1DThin}
                              .Build(),
                          false};
    Descriptor level2{.width = 64, .height = 64, .pitch = 64, .tile = TileMode::Thin1DThin};
    // Places a separate 64x64 image where level 2 of the 256x256 chain lies, behind 256 x 256 x 4
    // + 128 x 128 x 4 = 327680 bytes. The offset is a multiple of 256, so the descriptor can hold
    // the address exactly.
    level2.address = chain.guest_address + chain.mips[2].offset;
    EXPECT_EQ(ImageInfo(level2.Build(), false).MipOf(chain), 2);
    // The two variants keep the right address and change one field each, so a match on the address
    // alone is shown not to be enough; -1 means no level matches.
    Descriptor wrong_pitch = level2;
    wrong_pitch.pitch = 128;
    EXPECT_EQ(ImageInfo(wrong_pitch.Build(), false).MipOf(chain), -1);
    Descriptor wrong_width = level2;
    wrong_width.width = 32;
    EXPECT_EQ(ImageInfo(wrong_width.Build(), false).MipOf(chain), -1);

    const ImageInfo array{Descriptor{.width = 64,
                                     .height = 64,
                                     .pitch = 64,
                                     .tile = TileMode::Thin1DThin,
                                     .type = ImageType::Color2DArray,
                                     .depth_field = 3}
                              .Build(),
                          false};
    Descriptor slice2{.width = 64, .height = 64, .pitch = 64, .tile = TileMode::Thin1DThin};
    // The depth field of 3 gives 4 slices of equal size, 64 x 64 x 4 = 16384 bytes each, so slice
    // 2 starts 32768 bytes in.
    slice2.address = array.guest_address + 2 * (array.guest_size / 4);
    EXPECT_EQ(ImageInfo(slice2.Build(), false).SliceOf(array, 0), 2);
}

// Descriptors the layout rules cannot describe become the null image, with
// one line per kind; none of them ends the process.
TEST(ImageInfo, HostileDescriptorsBecomeTheNullImage) {
    // Earlier tests in this process may have met some kinds already.
    VideoCore::ForgetLoggedRefusals();
    const ImageInfo null_info{AmdGpu::Image::Null(), false};
    struct Case {
        const char* name;
        Descriptor d;
        // Text the log must contain; an empty string means that nothing may be logged.
        const char* line;
    };
    // The order matters: an empty line belongs to a row whose kind an earlier row has already
    // logged, as tile mode 30 follows 27. The 32 samples come from 1 << 5. The huge array would
    // take 16384 x 16384 x 16 x 8192 = 2^45 bytes.
    const Case cases[] = {
        {"tile mode 27", {.tile_value = 27}, "reserved tile mode 0x1b"},
        {"tile mode 30", {.tile_value = 30}, ""},
        {"reserved data format",
         {.dfmt = static_cast<DataFormat>(15)},
         "format without a host format"},
        {"pair without host format",
         {.dfmt = DataFormat::FormatBc1, .nfmt = NumberFormat::Float},
         ""},
        {"invalid type", {.type = ImageType::Invalid}, "image type 0x0"},
        {"32 samples", {.last_level = 5, .type = ImageType::Color2DMsaa}, "sample count above 8"},
        {"huge",
         {.dfmt = DataFormat::Format32_32_32_32,
          .width = 16384,
          .height = 16384,
          .pitch = 16384,
          .type = ImageType::Color2DArray,
          .depth_field = 8191},
         "size in bytes"},
    };
    for (const Case& c : cases) {
        // Capturing has to begin before the description is built, because the constructor is what
        // logs.
        testing::internal::CaptureStderr();
        const ImageInfo info{c.d.Build(), false};
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(info, null_info) << c.name;
        if (*c.line != 0) {
            EXPECT_NE(err.find(c.line), std::string::npos) << c.name << ": " << err;
        } else {
            EXPECT_EQ(err, "") << c.name << ": logged once per kind";
        }
    }
    // A depth use of a colour format gives the null depth image.
    const ImageInfo depth{Descriptor{}.Build(), true};
    EXPECT_EQ(depth, ImageInfo(AmdGpu::Image::NullDepth(), true));
    EXPECT_EQ(depth.pixel_format, F::eD32Sfloat);
}

TEST(FormatCompatibility, ClassTable) {
    struct Case {
        F lhs, rhs;
        bool expected;
    };
    // The relation depends on direction. A BC1 image accepts R32G32Uint, since a block is 64 bits
    // like that texel, but the reverse is refused. An undefined format on the right is accepted,
    // while on the left it matches just another undefined one. Equal size is not enough either:
    // D32Sfloat with R32Sfloat and BC2 with BC3 are refused.
    const Case cases[] = {
        {F::eR8G8B8A8Unorm, F::eR32Uint, true},
        {F::eR32Uint, F::eR8G8B8A8Unorm, true},
        {F::eD32Sfloat, F::eR32Sfloat, false},
        {F::eBc1RgbaUnormBlock, F::eR32G32Uint, true},
        {F::eR32G32Uint, F::eBc1RgbaUnormBlock, false},
        {F::eBc1RgbaUnormBlock, F::eBc1RgbaSrgbBlock, true},
        {F::eBc1RgbUnormBlock, F::eBc1RgbaUnormBlock, false},
        {F::eBc6HUfloatBlock, F::eBc6HSfloatBlock, true},
        {F::eBc2UnormBlock, F::eBc3UnormBlock, false},
        {F::eR16G16B16A16Sfloat, F::eUndefined, true},
        {F::eUndefined, F::eR8Unorm, false},
        {F::eUndefined, F::eUndefined, true},
        {F::eA8UnormKHR, F::eR8Unorm, false},
        {F::eA8UnormKHR, F::eA8UnormKHR, true},
        {F::eD24UnormS8Uint, F::eX8D24UnormPack32, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VideoCore::IsVulkanFormatCompatible(c.lhs, c.rhs), c.expected)
            << vk::to_string(c.lhs) << " " << vk::to_string(c.rhs);
    }
}

} // namespace
} // namespace image_info_test
