// The readers resource binding uses: V# sizes and the null V#, inline
// constant buffers, the push data's buffer-offset bytes, the descriptor count
// of per-level image resources and the S# patch and anisotropy rules.
#include <gtest/gtest.h>

#include <array>

#include "shader_recompiler/resource.h"

namespace {

using Shader::BufferResource;
using Shader::Info;

// A V# of the given base, stride and records; `type` goes to dw3 bits 30-31.
std::array<u32, 4> VSharp(u64 base, u32 stride, u32 records, u32 type = 0) {
    // Nothing is masked here: the stride starts at dw1 bit 16, so the widest one tested, 0x3FFF,
    // ends at bit 29, and a 40-bit base uses only dw1 bits 0-7.
    return {static_cast<u32>(base), static_cast<u32>(base >> 32) | stride << 16, records,
            type << 30};
}

Info StageWith(std::initializer_list<u32> words) {
    Info info;
    info.flattened_ud_buf.assign(words);
    return info;
}

TEST(BufferSharp, SizeAndNullRows) {
    struct Row {
        const char* name;
        std::array<u32, 4> words;
        u32 size;
        u64 base;
    };
    // The size is stride times records modulo 2^32: 0x2000 * 0x80000 is exactly 2^32 and gives 0,
    // and 0x3FFF * 0xFFFFFFFF leaves -0x3FFF, which is 0xFFFFC001. A null V# reads as base 1 with
    // size 0, whatever its words held.
    const Row rows[] = {
        {"stride 0 counts as 1", VSharp(0x1000, 0, 256), 256, 0x1000},
        {"stride 16, no records", VSharp(0x1000, 16, 0), 0, 0x1000},
        {"stride 16 x 4", VSharp(0x1000, 16, 4), 64, 0x1000},
        {"the product wraps in 32 bits", VSharp(0x1000, 0x2000, 0x80000), 0, 0x1000},
        {"the widest stride, all records", VSharp(0x1000, 0x3FFF, 0xFFFF'FFFF), 0xFFFF'C001,
         0x1000},
        {"bit 63 set: null", VSharp(0x1000, 16, 4, 2), 0, 1},
        {"bit 62 set: null", VSharp(0x1000, 16, 4, 1), 0, 1},
        {"40-bit base", VSharp(0xAB'1234'5670, 4, 2), 8, 0xAB'1234'5670},
    };
    for (const Row& row : rows) {
        const auto w = row.words;
        // Two leading zero words put the V# at word 2, so a reader that ignored `sharp_idx` would
        // see the wrong words.
        Info info = StageWith({0, 0, w[0], w[1], w[2], w[3]});
        BufferResource resource;
        resource.sharp_idx = 2;
        const AmdGpu::Buffer sharp = resource.GetSharp(info);
        EXPECT_EQ(Shader::BufferBindingSize(sharp), row.size) << row.name;
        EXPECT_EQ(sharp.BaseAddress(), row.base) << row.name;
    }
}

TEST(BufferSharp, InlineConstantBufferIsRebasedUnlessItsBaseIsOne) {
    struct Row {
        u64 base;
        u64 program;
        u64 expected;
    };
    // The program base is added to the V#'s base, 0x5000'0000 + 0x100 in the second row. In the
    // third the sum is 0x100'0000'0000, exactly 2^40, and wraps to 0. Base 1 is the null V#'s base
    // and has to stay 1.
    const Row rows[] = {
        {1, 0x5000'0000, 1},
        {0x100, 0x5000'0000, 0x5000'0100},
        {0x100, 0xFF'FFFF'FF00, 0}, // modulo 2^40
    };
    for (const Row& row : rows) {
        Info info = StageWith({});
        info.pgm_base = row.program;
        BufferResource resource;
        resource.inline_cbuf = VSharp(row.base, 4, 8);
        const AmdGpu::Buffer sharp = resource.GetSharp(info);
        EXPECT_EQ(sharp.BaseAddress(), row.expected) << std::hex << row.base;
        EXPECT_EQ(Shader::BufferBindingSize(sharp), 32u);
    }
}

TEST(AddOffset, LastSlotTakesByte119) {
    std::array<u8, Shader::kPushDataBytes> push{};
    // Slot n is byte 80 + n, so slot 39 lands on byte 119 and slot 0 on byte 80. The loop below
    // proves that no neighbouring byte is touched.
    Shader::AddOffset(push, 39, 255);
    EXPECT_EQ(push[119], 255);
    Shader::AddOffset(push, 0, 36);
    EXPECT_EQ(push[80], 36);
    for (u32 i = 0; i < push.size(); ++i) {
        if (i != 80 && i != 119) {
            EXPECT_EQ(push[i], 0) << i;
        }
    }
}

TEST(AddOffsetDeathTest, SlotFortyOrAdjustAbove255Stop) {
    std::array<u8, Shader::kPushDataBytes> push{};
    // EXPECT_EXIT runs the call in a child process, so the exit with code 23 does not end the
    // suite. Slot 40 and offset 256 are the first values past the accepted ones.
    EXPECT_EXIT(Shader::AddOffset(push, 40, 0), testing::ExitedWithCode(23), "");
    EXPECT_EXIT(Shader::AddOffset(push, 0, 256), testing::ExitedWithCode(23), "");
}

TEST(ImageDescriptorCount, PerLevelResourcesNeverCountBelowOne) {
    struct Row {
        u32 mode;
        u32 base;
        u32 last;
        u32 count;
    };
    // Only mode 1 counts levels, as last - base + 1: levels 2..5 give 4. With base 5 and last 2
    // that would be -2, and the count is held at 1.
    const Row rows[] = {
        {0, 2, 5, 1}, {1, 2, 5, 4}, {1, 0, 0, 1}, {1, 5, 2, 1}, {2, 2, 5, 1},
    };
    for (const Row& row : rows) {
        AmdGpu::Image image;
        // The base level goes to bits 12-15 of dw3 and the last level to bits 16-19.
        image.dw[3] = row.base << 12 | row.last << 16 | 9u << 28;
        Shader::ImageResource resource;
        resource.mip_fallback_mode = row.mode;
        EXPECT_EQ(Shader::ImageDescriptorCount(resource, image), row.count)
            << row.mode << " " << row.base << ".." << row.last;
    }
}

TEST(SamplerSharp, PatchInlineAndAnisotropy) {
    // The user-data S# at word 0, a two-level T# at word 4 and a one-level
    // T# at word 12.
    Info info = StageWith({0x0000'0E00, 2, 3, 4});
    // Twenty words hold the four of the S#, at 0-3, and two T#s of eight words each, at 4-11 and
    // 12-19.
    info.flattened_ud_buf.resize(20);
    info.flattened_ud_buf[4 + 3] = 1u << 31 | 9u << 28 | 1u << 16; // levels 0..1
    info.flattened_ud_buf[12 + 1] = 10u << 20;
    info.flattened_ud_buf[12 + 3] = 1u << 31 | 9u << 28; // level 0 only
    info.images.push_back({.sharp_idx = 4});
    info.images.push_back({.sharp_idx = 12});

    Shader::SamplerResource plain;
    EXPECT_EQ(Shader::ReadSamplerSharp(plain, info).dw, (std::array<u32, 4>{0xE00, 2, 3, 4}));

    Shader::SamplerResource patched;
    patched.word0_clear_mask = 0xF00;
    patched.word0_set_bits = 0x100;
    // The mask is cleared before the bits are set: 0xE00 & ~0xF00 is 0, then | 0x100 gives 0x100.
    // The other order would clear the new bit again and give 0.
    EXPECT_EQ(Shader::ReadSamplerSharp(patched, info).dw[0], 0x100u);

    Shader::SamplerResource inlined;
    inlined.is_inline = 1;
    inlined.inline_sampler = {7, 8, 9, 10};
    EXPECT_EQ(Shader::ReadSamplerSharp(inlined, info).dw, (std::array<u32, 4>{7, 8, 9, 10}));

    Shader::SamplerResource keeps;
    keeps.disable_aniso = 1;
    // `associated_image` indexes `info.images`. Image 0 has two levels, so the anisotropy bits
    // 9-11 (0xE00) survive; image 1 has a single level, and there `disable_aniso` clears them.
    keeps.associated_image = 0;
    EXPECT_EQ(Shader::ReadSamplerSharp(keeps, info).dw[0], 0xE00u);
    Shader::SamplerResource clears = keeps;
    clears.associated_image = 1;
    EXPECT_EQ(Shader::ReadSamplerSharp(clears, info).dw[0], 0x000u);
}

} // namespace
