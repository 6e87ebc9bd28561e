/*
 * Checks how the descriptors for buffers, images and samplers are decoded from their raw words.
 * The tests pack fields into 32-bit words by hand or through MakeBuffer and MakeImage, build a
 * descriptor with FromWords, and compare what its accessors return. Beyond plain fields they cover
 * derived values such as sizes, layer and sample counts, bank swizzle and anisotropy. They also
 * fix what happens to unusable input: a buffer of the wrong type becomes a null buffer, a garbage
 * image gets bank swizzle 0, and an anisotropy ratio out of range is fatal.
 */
#include <array>

#include <gtest/gtest.h>

#include "tests/video_core/amdgpu/fatal.h"
#include "video_core/amdgpu/defs/resource.h"

namespace {

using namespace AmdGpu;

// Packs the words as the descriptor lays them out: the low base bits in word 0, the high ones in
// word 1 below the stride at bit 16, then the record count. The base should stay below 48 bits, or
// its top bits run into the stride.
Buffer MakeBuffer(u64 base, u32 stride, u32 records, u32 dw3) {
    const std::array<u32, 4> words = {static_cast<u32>(base),
                                      static_cast<u32>(base >> 32) | stride << 16, records, dw3};
    return Buffer::FromWords(words);
}

TEST(BufferSharp, FieldsAndSize) {
    // dw3: selects x y z w = 4 5 6 7, Float, Format32_32_32_32, element size
    // code 3, index stride code 2, add thread id.
    const u32 dw3 = 4 | 5 << 3 | 6 << 6 | 7 << 9 | 7 << 12 | 14 << 15 | 3 << 19 | 2 << 21 | 1 << 23;
    const Buffer buffer = MakeBuffer(0xAB'12345678, 12, 10, dw3);
    EXPECT_EQ(buffer.BaseAddress(), 0xAB'12345678ull);
    EXPECT_EQ(buffer.Stride(), 12u);
    EXPECT_EQ(buffer.NumRecords(), 10u);
    // The size is stride times records, 12 * 10.
    EXPECT_EQ(buffer.GetSize(), 120u);
    EXPECT_EQ(buffer.DstSelX(), 4u);
    EXPECT_EQ(buffer.DstSelW(), 7u);
    EXPECT_EQ(buffer.GetNumberFormat(), NumberFormat::Float);
    EXPECT_EQ(buffer.GetDataFormat(), DataFormat::Format32_32_32_32);
    // The element size is 2 shifted left by its code, 2 << 3 = 16, and the index stride is 8 << 2
    // = 32. The zero codes of the raw buffer below give the smallest values, 2 and 8.
    EXPECT_EQ(buffer.ElementSize(), 16u);
    EXPECT_EQ(buffer.IndexStride(), 32u);
    EXPECT_TRUE(buffer.AddTid());
    EXPECT_FALSE(buffer.SwizzleEnable());
    EXPECT_TRUE(buffer.IsValid());

    // Base address bits above 40 are not part of it; stride 0 counts as 1.
    const Buffer raw = MakeBuffer(0xFF'FFFFFFFFull | 0x1'00000000'00ull, 0, 16, 0);
    EXPECT_EQ(raw.BaseAddress(), 0xFF'FFFFFFFFull);
    EXPECT_EQ(raw.GetSize(), 16u);
    EXPECT_EQ(raw.ElementSize(), 2u);
    EXPECT_EQ(raw.IndexStride(), 8u);
    EXPECT_EQ(raw.GetDataFormat(), DataFormat::FormatInvalid);
}

// The type sits in the top two bits of word 3 and only 0 means a buffer. The replacement is itself
// valid, with size 0, so code that uses it needs no extra check.
TEST(BufferSharp, ANonBufferTypeGivesTheNullBuffer) {
    for (u32 type : {1u, 2u, 3u}) {
        const Buffer image_like = MakeBuffer(0x1000, 4, 100, type << 30);
        EXPECT_FALSE(image_like.IsValid());
        const Buffer null = image_like.ValidOrNull();
        EXPECT_EQ(null.BaseAddress(), Buffer::kNullBaseAddress);
        EXPECT_EQ(null.GetSize(), 0u);
        EXPECT_TRUE(null.IsValid());
    }
    const Buffer good = MakeBuffer(0x1000, 4, 100, 0);
    // A valid descriptor must come back with all four words unchanged.
    EXPECT_EQ(good.ValidOrNull().dw, good.dw);
}

// Describes an image in plain numbers for MakeImage. The defaults give one 1x1 colour image with a
// single level, so a test sets only the fields it is about.
struct ImageFields {
    ImageType type = ImageType::Color2D;
    u32 width = 1;
    u32 height = 1;
    u32 last_level = 0;
    TileMode tile_mode = TileMode::Thin2DThin;
    bool pow2pad = false;
    // Raw field whose meaning depends on the type: depth minus one for 3D images, last slice for
    // arrays, last cube for cube maps.
    u32 depth_field = 0;
    DataFormat format = DataFormat::Format8_8_8_8;
    u32 dw0 = 0x100;
    bool alt_tile = false;
};

// Turns the fields into the eight descriptor words. Width and height are stored minus one and must
// be at least 1, as a zero would wrap and flood the neighbouring fields. Component selects, base
// level and array range stay zero.
Image MakeImage(const ImageFields& f) {
    std::array<u32, 8> w{};
    w[0] = f.dw0;
    w[1] = static_cast<u32>(f.format) << 20 | static_cast<u32>(NumberFormat::Unorm) << 26;
    w[2] = (f.width - 1) | (f.height - 1) << 14;
    w[3] = f.last_level << 16 | static_cast<u32>(f.tile_mode) << 20 | u32{f.pow2pad} << 25 |
           static_cast<u32>(f.type) << 28;
    // The pitch, also stored minus one, is made equal to the width.
    w[4] = f.depth_field | (f.width - 1) << 13;
    w[6] = u32{f.alt_tile} << 24;
    return Image::FromWords(w);
}

TEST(ImageSharp, Fields) {
    std::array<u32, 8> w{};
    w[0] = 0x12345678;
    w[1] = 0x3F | 0x123 << 8 | 10 << 20 | 9 << 26;
    w[2] = 1919 | 1079 << 14;
    // The type needs an unsigned literal because 9 << 28 does not fit a signed 32-bit int.
    w[3] = 4 | 5 << 3 | 0 << 6 | 1 << 9 | 2 << 12 | 9 << 16 | 13 << 20 | 9u << 28;
    w[4] = 3 | 2047 << 13;
    w[5] = 2 | 7 << 13;
    const Image image = Image::FromWords(w);
    // The address is stored in units of 256 bytes, with its upper bits at the bottom of word 1.
    EXPECT_EQ(image.Address(), 0x3F'12345678ull << 8);
    EXPECT_EQ(image.MinLod(), 0x123u);
    EXPECT_EQ(image.GetDataFormat(), DataFormat::Format8_8_8_8);
    EXPECT_EQ(image.GetNumberFormat(), NumberFormat::Srgb);
    EXPECT_EQ(image.Width(), 1920u);
    EXPECT_EQ(image.Height(), 1080u);
    EXPECT_EQ(image.DstSelX(), 4u);
    EXPECT_EQ(image.DstSelY(), 5u);
    EXPECT_EQ(image.DstSelZ(), 0u);
    EXPECT_EQ(image.DstSelW(), 1u);
    EXPECT_EQ(image.BaseLevel(), 2u);
    EXPECT_EQ(image.LastLevel(), 9u);
    // Levels are counted from level 0, last level plus one. The base level of 2 is not subtracted.
    EXPECT_EQ(image.NumLevels(), 10u);
    EXPECT_EQ(image.GetTileMode(), TileMode::Thin1DThin);
    EXPECT_EQ(image.GetType(), ImageType::Color2D);
    EXPECT_TRUE(image.IsImage());
    EXPECT_EQ(image.Pitch(), 2048u);
    EXPECT_EQ(image.BaseArray(), 2u);
    EXPECT_EQ(image.LastArray(), 7u);
    EXPECT_FALSE(image.AltTileMode());
    // An all-zero descriptor has type 0, which is not an image type.
    EXPECT_FALSE(Image{}.IsImage());
}

// The depth field and the last level change meaning with the image type, so each row lists the raw
// fields followed by the four counts expected from them.
TEST(ImageSharp, DerivedLayersDepthLevelsAndSamples) {
    struct Case {
        ImageType type;
        u32 depth_field;
        bool pow2pad;
        u32 last_level;
        u32 layers;
        u32 depth;
        u32 levels;
        u32 samples;
    };
    // Cubes have (field + 1) * 6 layers, so field 1 gives 12, and padding rounds that up to the
    // power of two 16. An array with field 4 has 5 layers, or 8 padded. For multisampled types the
    // last level is the logarithm of the sample count, so 2 means 4 samples, and the level count
    // stays 1.
    const Case cases[] = {
        {ImageType::Cube, 0, false, 0, 6, 1, 1, 1}, // a cube with 0 slices has 6 layers
        {ImageType::Cube, 1, false, 3, 12, 1, 4, 1},
        {ImageType::Cube, 1, true, 0, 16, 1, 1, 1},
        {ImageType::Color2DArray, 4, false, 0, 5, 1, 1, 1},
        {ImageType::Color2DArray, 4, true, 0, 8, 1, 1, 1},
        {ImageType::Color3D, 7, false, 2, 1, 8, 3, 1},
        {ImageType::Color2D, 0, false, 0, 1, 1, 1, 1},
        {ImageType::Color1DArray, 2, true, 0, 4, 1, 1, 1},
        {ImageType::Color2DMsaa, 0, false, 2, 1, 1, 1, 4},
        {ImageType::Color2DMsaaArray, 3, false, 3, 4, 1, 1, 8},
    };
    for (const Case& c : cases) {
        ImageFields f;
        f.type = c.type;
        f.depth_field = c.depth_field;
        f.pow2pad = c.pow2pad;
        f.last_level = c.last_level;
        const Image image = MakeImage(f);
        SCOPED_TRACE(::testing::Message() << "type " << static_cast<u32>(c.type) << " depth field "
                                          << c.depth_field << " pad " << c.pow2pad);
        EXPECT_EQ(image.NumLayers(), c.layers);
        EXPECT_EQ(image.Depth(), c.depth);
        EXPECT_EQ(image.NumLevels(), c.levels);
        EXPECT_EQ(image.NumSamples(), c.samples);
    }
}

// The short form has only four words, so the pitch in word 4 is missing and has to be filled in
// from the width. The other fields of the upper words read as zero, which leaves a single layer.
TEST(ImageSharp, ShortFormTakesThePitchFromTheWidth) {
    ImageFields f;
    f.width = 1920;
    f.height = 1080;
    const Image full = MakeImage(f);
    const std::array<u32, 4> words = {full.dw[0], full.dw[1], full.dw[2], full.dw[3]};
    const Image image = Image::FromShortWords(words);
    EXPECT_EQ(image.Width(), 1920u);
    EXPECT_EQ(image.Pitch(), 1920u);
    EXPECT_EQ(image.DepthField(), 0u);
    EXPECT_EQ(image.dw[5], 0u);
    EXPECT_EQ(image.dw[6], 0u);
    EXPECT_EQ(image.dw[7], 0u);
    EXPECT_EQ(image.NumLayers(), 1u);
}

// The swizzle comes from the address bits above bit 4 of word 0, cut to the number of banks. The
// same fields are changed step by step, so each check builds on the format and tile mode left by
// the one before.
TEST(ImageSharp, BankSwizzleOfAlternativeTileModeImages) {
    ImageFields f;
    f.dw0 = 0x12345670 | 0x5 << 4; // (dw0 >> 4) & 7 = 7
    f.alt_tile = true;
    // 32 bpp Thin2DThin: macro-tile mode 2, eight alternative banks.
    EXPECT_EQ(MakeImage(f).BankSwizzle(), (f.dw0 >> 4) & 7);
    // Two samples of 128 bpp: mode 4, eight banks.
    f.format = DataFormat::Format32_32_32_32;
    EXPECT_EQ(MakeImage(f).BankSwizzle(), (f.dw0 >> 4) & 7);
    // BC1 is 4 bits per texel: its 32-byte tile has no macro-tile row of its
    // own and uses the smallest tile's banks instead of reading before the
    // table.
    f.format = DataFormat::FormatBc1;
    // The bank count is a power of two, so subtracting one gives the mask. The count is looked up
    // for mode 0, which ties the result to that row of the table.
    EXPECT_EQ(MakeImage(f).BankSwizzle(), (f.dw0 >> 4) & (GetAltNumBanks(0) - 1));
    // Depth1DThin is not macro tiled; without the alternative bit nothing.
    f.tile_mode = TileMode::Depth1DThin;
    // The address bits still hold 7, so a zero here can come only from the tile mode.
    EXPECT_EQ(MakeImage(f).BankSwizzle(), 0u);
    f.tile_mode = TileMode::Thin2DThin;
    f.alt_tile = false;
    EXPECT_EQ(MakeImage(f).BankSwizzle(), 0u);
}

// A PRT tile below 64 bytes takes the smallest PRT row (8, sixteen
// alternative banks), not the last ordinary row (7, two banks).
TEST(ImageSharp, BankSwizzleOfSmallPrtTiles) {
    ImageFields f;
    // 14 tells the two rows apart: sixteen banks keep it whole, 14 & 15 = 14, while two banks
    // would leave 14 & 1 = 0.
    f.dw0 = 0xE0; // (dw0 >> 4) = 14
    f.alt_tile = true;
    f.tile_mode = TileMode::Thin2DThinPrt;
    f.format = DataFormat::FormatBc1;
    // An ASSERT, because the literal 14 below is right only while this row has sixteen banks.
    ASSERT_EQ(GetAltNumBanks(8), 16u);
    EXPECT_EQ(MakeImage(f).BankSwizzle(), 14u);
    // 8 bits per pixel is 64 bytes: the PRT row of its own size.
    f.format = DataFormat::Format8;
    EXPECT_EQ(MakeImage(f).BankSwizzle(), 14u & (GetAltNumBanks(8) - 1));
}

// Garbage in a guest descriptor never stops the emulator: the bank swizzle
// falls back to 0 and the first such image is logged once.
TEST(ImageSharp, BankSwizzleOfGarbageDescriptorsIsZero) {
    // Searches for the first format number that is not valid, so the test needs no fixed number.
    // It starts at 1 because format 0 has its own case below.
    u32 reserved_format = 1;
    while (IsValid(static_cast<DataFormat>(reserved_format))) {
        ++reserved_format;
    }
    struct Case {
        const char* what;
        ImageFields fields;
    };
    // Builds an otherwise good image whose address bits would give a nonzero swizzle, then applies
    // one change. The zero expected later thus comes from the bad field and not from empty ones.
    const auto with = [](auto change) {
        ImageFields f;
        f.dw0 = 0x70;
        f.alt_tile = true;
        change(f);
        return f;
    };
    const Case cases[] = {
        {"tile mode 27", with([](ImageFields& f) { f.tile_mode = static_cast<TileMode>(27); })},
        {"tile mode 30", with([](ImageFields& f) { f.tile_mode = static_cast<TileMode>(30); })},
        {"data format 0", with([](ImageFields& f) { f.format = static_cast<DataFormat>(0); })},
        {"reserved data format",
         with([&](ImageFields& f) { f.format = static_cast<DataFormat>(reserved_format); })},
        {"32 samples", with([](ImageFields& f) {
             // The sample count is 1 shifted left by the last level: 5 gives 32 here, and 15 gives
             // 32768 in the next case.
             f.type = ImageType::Color2DMsaa;
             f.last_level = 5;
         })},
        {"32768 samples", with([](ImageFields& f) {
             f.type = ImageType::Color2DMsaaArray;
             f.last_level = 15;
         })},
    };
    // Capture has to start before the first BankSwizzle call, since just one of the six images
    // writes the line.
    testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        EXPECT_EQ(MakeImage(c.fields).BankSwizzle(), 0u) << c.what;
    }
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string line = "has no bank swizzle; using 0";
    const auto first = err.find(line);
    EXPECT_NE(first, std::string::npos) << err;
    // Searches again from one character past the first hit. If there was no hit, first + 1 wraps
    // to 0 and the search covers the whole text, so only the check above fails.
    EXPECT_EQ(err.find(line, first + 1), std::string::npos) << "logged more than once: " << err;
}

TEST(SamplerSharp, FieldsAndAnisotropy) {
    std::array<u32, 4> w{};
    w[0] = 1 | 2 << 3 | 6 << 6 | 4 << 9 | 3 << 12 | 1 << 15;
    // The level limits have 8 fractional bits: 0x100 is 1.0 and 0xFFF is 4095 / 256.
    w[1] = 0x100 | 0xFFF << 12;
    // The bias is a signed 14-bit number with 8 fractional bits: 0x3F00 - 0x4000 = -256, which is
    // -1.0.
    w[2] = 0x3F00 | 1 << 20 | 3 << 22 | 2 << 26; // bias -1.0, mag bilinear, min aniso linear
    w[3] = 5 | 3u << 30;
    const Sampler sampler = Sampler::FromWords(w);
    EXPECT_EQ(sampler.ClampX(), ClampMode::Mirror);
    EXPECT_EQ(sampler.ClampY(), ClampMode::ClampLastTexel);
    EXPECT_EQ(sampler.ClampZ(), ClampMode::ClampBorder);
    EXPECT_EQ(sampler.MaxAnisoRatio(), 4u);
    EXPECT_EQ(sampler.MaxAniso(), 16u);
    EXPECT_EQ(sampler.DepthCompareFunc(), DepthCompare::LessEqual);
    EXPECT_TRUE(sampler.ForceUnnormalized());
    EXPECT_FLOAT_EQ(sampler.MinLodF(), 1.0f);
    EXPECT_FLOAT_EQ(sampler.MaxLodF(), 4095.0f / 256.0f);
    EXPECT_EQ(sampler.LodBias(), -256);
    EXPECT_FLOAT_EQ(sampler.LodBiasF(), -1.0f);
    EXPECT_EQ(sampler.XyMagFilter(), Filter::Bilinear);
    EXPECT_EQ(sampler.XyMinFilter(), Filter::AnisoLinear);
    EXPECT_EQ(sampler.GetMipFilter(), MipFilter::Linear);
    EXPECT_EQ(sampler.BorderColorPtr(), 5u);
    EXPECT_EQ(sampler.BorderColorType(), BorderColor::Custom);
    // The table base is in units of 256 bytes and each colour takes 16, so entry 5 of base 0x10
    // lies at 0x1000 + 0x50.
    EXPECT_EQ(sampler.BorderColorAddress(0x10), 0x1000u + 5 * 16);

    EXPECT_TRUE(sampler.IsAnisotropic());
    EXPECT_FLOAT_EQ(sampler.Anisotropy(true, 16.0f), 16.0f);
    EXPECT_FLOAT_EQ(sampler.Anisotropy(true, 8.0f), 8.0f); // limited by the device
    // With the first argument false the result is 0 whatever the sampler asks for.
    EXPECT_FLOAT_EQ(sampler.Anisotropy(false, 16.0f), 0.0f);

    std::array<u32, 4> plain = w;
    // Clears both the magnification and the minification filter but leaves the ratio at 16, so it
    // is the filters that decide whether a sampler is anisotropic.
    plain[2] &= ~(3u << 20 | 3u << 22); // point filters
    EXPECT_FALSE(Sampler::FromWords(plain).IsAnisotropic());
    EXPECT_FLOAT_EQ(Sampler::FromWords(plain).Anisotropy(true, 16.0f), 0.0f);

    std::array<u32, 4> ratios = w;
    for (u32 ratio = 0; ratio <= 4; ++ratio) {
        // Replaces all of word 0, leaving only the ratio code. Codes 0 to 4 stand for 1, 2, 4, 8
        // and 16; the next code, 5, is fatal.
        ratios[0] = ratio << 9;
        EXPECT_EQ(Sampler::FromWords(ratios).MaxAniso(), 1u << ratio);
    }
    ratios[0] = 5 << 9;
    EXPECT_FATAL(Sampler::FromWords(ratios).MaxAniso(), "Unreachable code!");
}

} // namespace
