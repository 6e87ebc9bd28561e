// The draw path's rules without a device: the class of a draw over register
// tuples, the colour and depth target slots, the push data's viewport and
// user-data words, the draw offsets, the depth-copy region, the flush
// counter, the packet estimates and the indirect draws' checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <string>
#include <vector>

#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/ir/info.h"
#include "video_core/amdgpu/defs/registers.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_rules.h"

namespace vk_draw_rules_test {

namespace {

namespace Reg = AmdGpu::Reg;
namespace Rules = Vulkan::DrawRules;
using Vulkan::DrawClass;

// Word indices into the register file; the tests use them as subscripts on Regs, just as they use
// the Reg names.
constexpr u32 kDbRenderOverride = 0xA003;
constexpr u32 kDbStencilInfo = 0xA011;
constexpr u32 kDbZReadBase = 0xA012;
constexpr u32 kDbStencilReadBase = 0xA013;
constexpr u32 kDbZWriteBase = 0xA014;
constexpr u32 kDbStencilWriteBase = 0xA015;
// First of four consecutive words: X scale, X offset, Y scale, Y offset. The viewport test writes
// them at +0 to +3.
constexpr u32 kPaClVport0XScale = 0xA10F;
constexpr u32 kPaClVteCntl = 0xA206;
constexpr u32 kVgtIndxOffset = 0xA102;

// A copy request takes both bits of its pair. Bit 27 alone leaves the draw ordinary, as the "only
// one force bit" case checks.
constexpr u32 kForceZ = 1u << 27 | 1u << 29;
constexpr u32 kForceStencil = 1u << 28 | 1u << 30;

// Registers hold raw words, so a float goes in by its bit pattern: 8.0f becomes 0x41000000, where
// a plain conversion would store 8.
u32 F(float v) {
    return std::bit_cast<u32>(v);
}

// Every word is cleared explicitly, so a test sets only the registers its case depends on and
// nothing carries over from another case.
std::unique_ptr<AmdGpu::Regs> Zeroed() {
    auto regs = std::make_unique<AmdGpu::Regs>();
    std::fill_n(regs->WritableWords(), AmdGpu::kNumRegs, 0);
    return regs;
}

// A draw's registers: colour mode, primitive type, pixel shader and the
// depth / stencil override words.
struct ClassCase {
    std::string name;
    // The colour mode, shifted to bit 4 of CbColorControl when the registers are filled in.
    u32 mode;
    u32 primitive;
    u32 override_bits;
    // A depth copy needs a nonzero read base, a nonzero write base that differs from it, and a
    // nonzero format. The stencil triple below feeds the stencil copy in the same way.
    u32 z_read, z_write, z_format;
    u32 s_read, s_write, s_format;
    // Byte address of the pixel shader. The register keeps it without its low 8 bits, so a value
    // with a nonzero low byte could not be matched exactly.
    u64 ps;
    // The resolve shader's address, the skipped shader's address, and whether the resolve hook is
    // armed.
    Vulkan::UpscalerHooks hooks;
    DrawClass expected;
};

// Checks the order of precedence as well as the classes. A fast clear wins over a missing
// primitive type, depth and stencil copies are recognised in mode 0 but not in mode 1, and modes 4
// and 6 without a primitive count as no draw.
TEST(DrawRules, ClassTable) {
    // Both addresses end in a zero byte so that they survive the register's shift: 0x12345600 is
    // stored as 0x123456.
    constexpr u64 kResolvePs = 0x12345600;
    constexpr u64 kSkipPs = 0x22222200;
    // The armed flag gates the resolve hook only. The skipped shader is still recognised with the
    // unarmed set.
    const Vulkan::UpscalerHooks armed{kResolvePs, kSkipPs, true};
    const Vulkan::UpscalerHooks unarmed{kResolvePs, kSkipPs, false};
    // The columns follow ClassCase's fields. The last case pairs shader address 0 with hook
    // addresses 0 and an armed flag: a zero hook means none is registered, so it must not match a
    // draw that has no pixel shader.
    const std::vector<ClassCase> cases = {
        {"ordinary", 1, 4, 0, 0, 0, 0, 0, 0, 0, 0, {}, DrawClass::Ordinary},
        {"fast clear", 2, 4, 0, 0, 0, 0, 0, 0, 0, 0, {}, DrawClass::EliminateFastClear},
        {"resolve", 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, {}, DrawClass::Resolve},
        {"fmask", 5, 4, 0, 0, 0, 0, 0, 0, 0, 0, {}, DrawClass::FmaskDecompress},
        {"fast clear wins over no primitive",
         2,
         0,
         0,
         0,
         0,
         0,
         0,
         0,
         0,
         0,
         {},
         DrawClass::EliminateFastClear},
        {"mode 4 no primitive", 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}, DrawClass::PrimitiveTypeNone},
        {"mode 6 no primitive", 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}, DrawClass::PrimitiveTypeNone},
        {"mode 6 with primitive", 6, 4, 0, 0, 0, 0, 0, 0, 0, 0, {}, DrawClass::Ordinary},
        {"depth copy", 0, 4, kForceZ, 0x10, 0x20, 3, 0, 0, 0, 0, {}, DrawClass::DepthCopy},
        {"stencil copy",
         0,
         4,
         kForceStencil,
         0,
         0,
         0,
         0x30,
         0x40,
         1,
         0,
         {},
         DrawClass::StencilCopy},
        {"depth and stencil copy",
         0,
         4,
         kForceZ | kForceStencil,
         0x10,
         0x20,
         3,
         0x30,
         0x40,
         1,
         0,
         {},
         DrawClass::DepthStencilCopy},
        {"mode 1 with copy requests stays ordinary",
         1,
         4,
         kForceZ | kForceStencil,
         0x10,
         0x20,
         3,
         0x30,
         0x40,
         1,
         0,
         {},
         DrawClass::Ordinary},
        {"equal read and write bases",
         0,
         4,
         kForceZ,
         0x10,
         0x10,
         3,
         0,
         0,
         0,
         0,
         {},
         DrawClass::Ordinary},
        {"only one force bit", 0, 4, 1u << 27, 0x10, 0x20, 3, 0, 0, 0, 0, {}, DrawClass::Ordinary},
        {"no Z format", 0, 4, kForceZ, 0x10, 0x20, 0, 0, 0, 0, 0, {}, DrawClass::Ordinary},
        {"no write base", 0, 4, kForceZ, 0x10, 0, 3, 0, 0, 0, 0, {}, DrawClass::Ordinary},
        {"upscaler resolve", 1, 4, 0, 0, 0, 0, 0, 0, 0, kResolvePs, armed, DrawClass::DlssResolve},
        {"resolve shader while the hook is not armed", 1, 4, 0, 0, 0, 0, 0, 0, 0, kResolvePs,
         unarmed, DrawClass::Ordinary},
        {"skipped shader", 1, 4, 0, 0, 0, 0, 0, 0, 0, kSkipPs, unarmed,
         DrawClass::PrimitiveTypeNone},
        {"no hooks registered", 1, 4, 0, 0, 0, 0, 0, 0, 0, 0, {0, 0, true}, DrawClass::Ordinary},
    };
    for (const ClassCase& c : cases) {
        auto regs = Zeroed();
        AmdGpu::Regs& r = *regs;
        // The extra bits lie outside the mode field, so Classify has to isolate the mode: mode 1
        // is written as 0xCC0010, and comparing the whole word would fail.
        r[Reg::CbColorControl] = c.mode << 4 | 0xCC0000;
        r[Reg::VgtPrimitiveType] = c.primitive;
        r[kDbRenderOverride] = c.override_bits;
        r[kDbZReadBase] = c.z_read;
        r[kDbZWriteBase] = c.z_write;
        r[Reg::DbZInfo] = c.z_format;
        r[kDbStencilReadBase] = c.s_read;
        r[kDbStencilWriteBase] = c.s_write;
        r[kDbStencilInfo] = c.s_format;
        // Only this low word is written, which holds address bits 8 to 39. The cases' addresses
        // fit in it and the rest of the address stays zero.
        r[Reg::SpiShaderPgmLoPs] = static_cast<u32>(c.ps >> 8);
        // Classify runs a second time for the message, so a failure names the class it gave.
        EXPECT_EQ(Rules::Classify(r, c.hooks), c.expected)
            << c.name << ": " << Vulkan::DrawClassName(Rules::Classify(r, c.hooks));
    }
}

// The mode follows the first character's distance from '0': "2x" gives 2, and "/", the character
// just before '0' in ASCII, gives -1. Of the modes tried here only 2 skips, and only when the
// index count is zero.
TEST(DrawRules, EmptyDrawsModes) {
    auto regs = Zeroed();
    struct Case {
        // Null stands for an unset value and reads as mode 0.
        const char* value;
        int mode;
        bool skips_empty;
    } cases[] = {{nullptr, 0, false}, {"1", 1, false},  {"2", 2, true},
                 {"0", 0, false},     {"/", -1, false}, {"2x", 2, true}};
    for (const Case& c : cases) {
        const int mode = Rules::EmptyDrawsMode(c.value);
        EXPECT_EQ(mode, c.mode) << (c.value ? c.value : "unset");
        (*regs)[Reg::VgtNumIndices] = 0;
        // The count is zero here, so the mode alone decides.
        EXPECT_EQ(Rules::SkipsEmpty(mode, *regs), c.skips_empty);
        (*regs)[Reg::VgtNumIndices] = 3;
        // With three indices the draw is not empty, and no mode may drop it.
        EXPECT_FALSE(Rules::SkipsEmpty(mode, *regs));
    }
}

// The colour slot table: each condition of a used slot taken away in turn.
TEST(DrawRules, ColourSlots) {
    // Registers in which slots 0 and 2 meet every condition and slot 1 misses only its target mask
    // field. Each case starts from a new set, so one case's change cannot reach the next.
    const auto used = [] {
        auto regs = Zeroed();
        AmdGpu::Regs& r = *regs;
        r[Reg::CbColorControl] = 1u << 4;
        // Four bits per slot: 0xF0F enables slots 0 and 2 and leaves slot 1's field zero.
        r[Reg::CbTargetMask] = 0xF0F;
        for (u32 i = 0; i < 3; ++i) {
            r[Reg::CbColorBase(i)] = 0x1000 + i;
            // The format sits from bit 2 of the info word. Any case that zeroes this word makes
            // the slot's format invalid.
            r[Reg::CbColorBase(i) + AmdGpu::ColorBuffer::kInfo] = 10u << 2;
        }
        return regs;
    };
    struct Case {
        std::string name;
        std::function<void(AmdGpu::Regs&)> change;
        // Bit i has to be set for slot i to be used, on top of what the registers say.
        u32 mrt_mask;
        std::array<bool, 3> expected;
    };
    // Slot 1 is false throughout. In the second case 0x7 sets its mask bit, and the zero field in
    // the target mask still keeps it unused. Mode 0 turns off every slot, while a zero base or a
    // zero format turns off just its own.
    const std::vector<Case> cases = {
        {"all conditions", [](AmdGpu::Regs&) {}, 0x5, {true, false, true}},
        {"target mask field 0", [](AmdGpu::Regs&) {}, 0x7, {true, false, true}},
        {"mode 0", [](AmdGpu::Regs& r) { r[Reg::CbColorControl] = 0; }, 0x5, {false, false, false}},
        {"base 0", [](AmdGpu::Regs& r) { r[Reg::CbColorBase(0)] = 0; }, 0x5, {false, false, true}},
        {"invalid format",
         [](AmdGpu::Regs& r) { r[Reg::CbColorBase(2) + AmdGpu::ColorBuffer::kInfo] = 0; },
         0x5,
         {true, false, false}},
        {"mask bit clear", [](AmdGpu::Regs&) {}, 0x1, {true, false, false}},
    };
    for (const Case& c : cases) {
        auto regs = used();
        c.change(*regs);
        for (u32 i = 0; i < 3; ++i) {
            EXPECT_EQ(Rules::ColorSlotUsed(*regs, i, c.mrt_mask), c.expected[i])
                << c.name << " slot " << i;
        }
    }
    // The slots a draw looks at end with the mask's highest bit; the ones
    // above get no image.
    EXPECT_EQ(Rules::ColorSlotCount(0), 0u);
    EXPECT_EQ(Rules::ColorSlotCount(0x1), 1u);
    // Gaps count: the highest set bit is 2, so three slots are looked at, although only two bits
    // are set.
    EXPECT_EQ(Rules::ColorSlotCount(0x5), 3u);
    EXPECT_EQ(Rules::ColorSlotCount(0x80), 8u);
    // Slot 8 has no bit in the mask 0xFF, so it is unused whatever the registers hold.
    EXPECT_FALSE(Rules::ColorSlotUsed(*used(), 8, 0xFF));
}

// The target is used when either half is complete. Depth needs its enable bit, a read base and a
// format, and the cases take these away in turn; stencil alone is enough when it is enabled with a
// base and a format.
TEST(DrawRules, DepthSlot) {
    struct Case {
        std::string name;
        // In control, bit 1 enables depth (value 2) and bit 0 enables stencil (value 1).
        u32 control, z_read, z_format, s_read, s_format;
        bool used;
    } cases[] = {
        {"depth", 2, 0x10, 3, 0, 0, true},
        {"depth disabled", 0, 0x10, 3, 0, 0, false},
        {"depth without a base", 2, 0, 3, 0, 0, false},
        {"depth without a format", 2, 0x10, 0, 0, 0, false},
        {"stencil only", 1, 0, 0, 0x20, 1, true},
        {"stencil without a format", 1, 0, 0, 0x20, 0, false},
    };
    for (const Case& c : cases) {
        auto regs = Zeroed();
        AmdGpu::Regs& r = *regs;
        r[Reg::DbDepthControl] = c.control;
        r[kDbZReadBase] = c.z_read;
        r[Reg::DbZInfo] = c.z_format;
        r[kDbStencilReadBase] = c.s_read;
        r[kDbStencilInfo] = c.s_format;
        EXPECT_EQ(Rules::DepthTargetUsed(r), c.used) << c.name;
    }
}

// Each viewport word has its own enable bit in the VTE control: bit 0 X scale, bit 1 X offset, bit
// 2 Y scale, bit 3 Y offset. A word whose bit is clear falls back to the identity, 1 for a scale
// and 0 for an offset, so 0x2 gives {24, 0, 1, 1}.
TEST(DrawRules, ViewportPushWords) {
    auto regs = Zeroed();
    AmdGpu::Regs& r = *regs;
    // XSCALE, XOFFSET, YSCALE, YOFFSET.
    r[kPaClVport0XScale] = F(8.0f);
    r[kPaClVport0XScale + 1] = F(24.0f);
    r[kPaClVport0XScale + 2] = F(-4.0f);
    r[kPaClVport0XScale + 3] = F(40.0f);
    struct Case {
        u32 vte;
        // Push order is X offset, Y offset, X scale, Y scale, which is not the order of the
        // registers above.
        std::array<float, 4> words;
    } cases[] = {
        {0x0, {0.0f, 0.0f, 1.0f, 1.0f}},  {0xF, {24.0f, 40.0f, 8.0f, -4.0f}},
        {0x2, {24.0f, 0.0f, 1.0f, 1.0f}}, {0x8, {0.0f, 40.0f, 1.0f, 1.0f}},
        {0x1, {0.0f, 0.0f, 8.0f, 1.0f}},  {0x4, {0.0f, 0.0f, 1.0f, -4.0f}},
    };
    for (const auto& c : cases) {
        r[kPaClVteCntl] = c.vte;
        EXPECT_EQ(Rules::ViewportWords(r), c.words) << c.vte;
        // Fresh push data carries the viewport words, with the user data and buffer offsets
        // zeroed, so stages that add their words later start from a known state.
        const Vulkan::PushData push = Rules::FreshPushData(r);
        EXPECT_EQ(push.xoffset, c.words[0]);
        EXPECT_EQ(push.yscale, c.words[3]);
        for (const u32 word : push.ud_regs) {
            EXPECT_EQ(word, 0u);
        }
        for (const u8 offset : push.buf_offsets) {
            EXPECT_EQ(offset, 0u);
        }
    }
}

// Two stages' user-data words follow each other; binding numbers continue
// across stages the same way (the counter is shared).
TEST(DrawRules, UserDataWordsContinueAcrossStages) {
    // The values name their source: 0x1nn is the pixel stage's register nn, 0x2nn the vertex
    // stage's. A word taken from the wrong stage or index shows at once.
    std::array<u32, 16> ps_regs{}, vs_regs{};
    for (u32 i = 0; i < 16; ++i) {
        ps_regs[i] = 0x100 + i;
        vs_regs[i] = 0x200 + i;
    }
    Shader::Info ps(Shader::Stage::Fragment, Shader::LogicalStage::Fragment, 1, 0, ps_regs);
    // Bits 1 and 3: only these registers are pushed, packed in ascending order.
    ps.ud_mask = 0b1010;
    Shader::Info vs(Shader::Stage::Vertex, Shader::LogicalStage::Vertex, 2, 0, vs_regs);
    vs.ud_mask = 0b1000'0000'0000'0001;
    auto regs = Zeroed();
    Vulkan::PushData push = Rules::FreshPushData(*regs);
    // One counter is passed to both calls. It tells the second stage where the first one's words
    // end, so the calls must run in the order the shaders expect their words.
    Shader::Backend::Bindings bindings{};
    ASSERT_TRUE(Rules::PushUserData(ps, bindings, push));
    ASSERT_TRUE(Rules::PushUserData(vs, bindings, push));
    // Two words from the pixel stage and two from the vertex stage.
    EXPECT_EQ(bindings.user_data, 4u);
    EXPECT_EQ(push.ud_regs[0], 0x101u);
    EXPECT_EQ(push.ud_regs[1], 0x103u);
    EXPECT_EQ(push.ud_regs[2], 0x200u);
    // Bit 15 of the vertex mask lands right after bit 0, since the clear bits between them take no
    // space.
    EXPECT_EQ(push.ud_regs[3], 0x20Fu);
    EXPECT_EQ(push.ud_regs[4], 0u);
    // More words than the block holds are refused, nothing written.
    Shader::Info wide(Shader::Stage::Vertex, Shader::LogicalStage::Vertex, 3, 0, vs_regs);
    // Sixteen more words after the four already taken would need 20.
    wide.ud_mask = 0xFFFF;
    EXPECT_FALSE(Rules::PushUserData(wide, bindings, push));
    // A refusal leaves the counter alone too, so the words pushed earlier stay valid.
    EXPECT_EQ(bindings.user_data, 4u);
    EXPECT_EQ(push.ud_regs[4], 0u);
}

// The inline bit count gives std::popcount's answer.
TEST(DrawRules, CountBitsIsThePopulationCount) {
    const std::vector<u32> masks = {0u,          1u,          0x80000000u, 0xFFFFFFFFu,
                                    0x55555555u, 0xAAAAAAAAu, 0x0000FFFFu, 0xFFFF0000u,
                                    0b1010u,     0x8001u,     0x12345678u, 0xDEADBEEFu,
                                    0x7FFFFFFFu, 0x01010101u, 0xF0F0F0F0u};
    for (const u32 mask : masks) {
        EXPECT_EQ(Rules::CountBits(mask), static_cast<u32>(std::popcount(mask))) << mask;
    }
    // Every single bit and every run of low bits.
    for (u32 i = 0; i < 32; ++i) {
        EXPECT_EQ(Rules::CountBits(1u << i), 1u) << i;
        // Builds i + 1 low ones. Starting from 2 keeps the shift below 32: at i = 31 the 2 is
        // shifted out, 0 - 1 wraps to 0xFFFFFFFF, and the count is 32. Shifting 1 by i + 1 would
        // be undefined there.
        EXPECT_EQ(Rules::CountBits((u32{2} << i) - 1), i + 1) << i;
    }
    // Also requires CountBits to be usable in constant expressions.
    static_assert(Rules::CountBits(0xFFFFu) == 16);
}

// The vertex offset comes from the register when that is nonzero, otherwise from the user-data
// word the fetch program names. The first instance comes from user data in both fetch cases, and
// without a fetch program it is 0.
TEST(DrawRules, DrawOffsetsAndInstances) {
    Shader::Gcn::FetchShaderData fetch;
    fetch.vertex_offset_sgpr = 2;
    fetch.instance_offset_sgpr = 3;
    // Indexed by the two SGPR numbers above: word 2 holds the vertex offset 17, word 3 the first
    // instance 5.
    const std::array<u32, 16> user_data{0, 0, 17, 5};
    struct Case {
        std::string name;
        u32 indx_offset;
        const Shader::Gcn::FetchShaderData* fetch;
        s32 vertex_offset;
        u32 first_instance;
    } cases[] = {
        {"register 0 takes the user-data offset", 0, &fetch, 17, 5},
        {"a register value wins", 9, &fetch, 9, 5},
        {"no fetch program", 0, nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        auto regs = Zeroed();
        (*regs)[kVgtIndxOffset] = c.indx_offset;
        const auto offsets = Rules::ReadDrawOffsets(*regs, c.fetch, user_data);
        EXPECT_EQ(offsets.vertex_offset, c.vertex_offset) << c.name;
        EXPECT_EQ(offsets.first_instance, c.first_instance) << c.name;
    }
    auto regs = Zeroed();
    // An instance register left at zero still draws one instance.
    EXPECT_EQ(Rules::InstanceCount(*regs), 1u);
    (*regs)[Reg::VgtNumInstances] = 7;
    EXPECT_EQ(Rules::InstanceCount(*regs), 7u);
}

// The copy region stays inside both images, whichever is smaller.
TEST(DrawRules, DepthCopyRegionStaysInsideBothImages) {
    struct Case {
        // Width and height are limited separately: 128x16 into 64x64 copies 64x16, which is
        // neither image's full size.
        vk::Extent2D source, destination, copied;
    } cases[] = {
        {{64, 64}, {64, 64}, {64, 64}},
        {{32, 48}, {64, 64}, {32, 48}},
        {{128, 16}, {64, 64}, {64, 16}},
    };
    for (const Case& c : cases) {
        // The last two arguments are the destination's first layer and layer count, as the checks
        // on dstSubresource show.
        const vk::ImageCopy region = Rules::DepthCopyRegion(
            c.source, c.destination, vk::ImageAspectFlagBits::eStencil, 2, 3);
        EXPECT_EQ(region.extent.width, c.copied.width);
        EXPECT_EQ(region.extent.height, c.copied.height);
        EXPECT_EQ(region.extent.depth, 1u);
        EXPECT_EQ(region.srcSubresource.aspectMask, vk::ImageAspectFlagBits::eStencil);
        EXPECT_EQ(region.dstSubresource.baseArrayLayer, 2u);
        EXPECT_EQ(region.dstSubresource.layerCount, 3u);
    }
}

// A setting of 0 never flushes. Otherwise Step returns true once in every that many calls: over
// nine draws, 1 gives nine flushes and 3 gives three.
TEST(DrawRules, FlushEveryNthDraw) {
    for (const u32 every : {0u, 1u, 3u}) {
        // A new counter for each setting, so steps from the previous one do not shift the count.
        Rules::FlushEvery counter{every, 0};
        u32 flushes = 0;
        for (u32 i = 0; i < 9; ++i) {
            flushes += counter.Step() ? 1 : 0;
        }
        // The zero case is split off first, because 9u / every would divide by zero.
        EXPECT_EQ(flushes, every == 0 ? 0u : 9u / every) << every;
    }
}

// The payload estimate takes barriers, bindings, buffer infos and image infos, in that order, and
// is zero for an empty packet. The legacy estimate starts at 184 even with nothing bound.
TEST(DrawRules, PacketEstimates) {
    EXPECT_EQ(Rules::PacketPayloadEstimate(0, 0, 0, 0), 0u);
    // 2 barriers, 3 bindings (24 -> 32), 1 buffer info (24 -> 32), 2 image
    // infos (48).
    EXPECT_EQ(Rules::PacketPayloadEstimate(2, 3, 1, 2), 160u + 32u + 32u + 48u);
    // The limit is 0x8000 less 192, that is 32576. That size still fits, and one more is oversize.
    EXPECT_FALSE(Rules::PacketOversize(0x8000 - 192));
    EXPECT_TRUE(Rules::PacketOversize(0x8000 - 191));
    const std::vector<Vulkan::PacketBinding> bindings{{0, 1, 7}, {1, 3, 1}};
    EXPECT_EQ(Rules::LegacyEstimate(0, {}), 184u);
    EXPECT_EQ(Rules::LegacyEstimate(1, bindings), 80u + 264u + 128u + 72u + 32u + 80u);
}

// The registers build up through the test, so each signature is compared with one taken before the
// latest change. The shader address and the depth base each have to alter it.
TEST(DrawRules, OcclusionSignatureFollowsTheTargets) {
    auto regs = Zeroed();
    const u64 plain = Rules::OcclusionSignature(0x1000, *regs);
    EXPECT_NE(plain, Rules::OcclusionSignature(0x2000, *regs));
    (*regs)[kDbZReadBase] = 0x55;
    const u64 depth = Rules::OcclusionSignature(0x1000, *regs);
    EXPECT_NE(plain, depth);
    // The view's low byte counts only for a linear-general target.
    (*regs)[Reg::CbColor0Base + AmdGpu::ColorBuffer::kView] = 0x7;
    // The info word is still zero here, so the view's low byte must leave the signature unchanged.
    EXPECT_EQ(depth, Rules::OcclusionSignature(0x1000, *regs));
    (*regs)[Reg::CbColor0Base + AmdGpu::ColorBuffer::kInfo] = 1u << 7;
    EXPECT_NE(depth, Rules::OcclusionSignature(0x1000, *regs));
}

// The indirect draws' checks: the stride Vulkan's indirect draws take,
// the range in 64 bits, the guest address space, the device's limits.
TEST(DrawRules, IndirectDrawPlans) {
    using Vulkan::DrawRules::IndirectRefusal;
    // 2^36, well inside the 40-bit guest address space, so cases based here are not refused for
    // their address.
    constexpr u64 kBase = 0x10'0000'0000;
    // The first address outside the guest space. A range may end exactly here but not start here
    // or reach past it.
    constexpr u64 kTop = u64{1} << 40;
    constexpr u32 kMax = 0xFFFFFFFF;
    // The largest record count the device takes, and whether it supports a count buffer.
    const Rules::IndirectLimits device{kMax, true};
    const Rules::IndirectLimits single{1, false};
    struct Case {
        std::string name;
        // Chooses the record size: 20 bytes indexed, 16 bytes otherwise.
        bool indexed;
        u64 address;
        u32 offset, stride, max_count;
        // Zero means that the draw has no count buffer.
        u64 count_address;
        Rules::IndirectLimits limits;
        IndirectRefusal refusal;
        // A size of 0 leaves the size unchecked. The recorded stride is the record size when there
        // is at most one record, otherwise the stride as given, even when it is refused.
        u32 size, stride_recorded;
    };
    // Size is (count - 1) * stride + record size, with no padding after the last record: three at
    // stride 32 give 2 * 32 + 16 = 80. It has to fit 32 bits, so 2^28-1 plain records pass at
    // 0xFFFFFFF0. With one record the stride is never stepped over, so even 0 or 3 is accepted. No
    // records is reported as Empty ahead of the bad address 0.
    const std::vector<Case> cases = {
        {"one record", false, kBase, 0, 16, 1, 0, device, IndirectRefusal::None, 16, 16},
        {"one indexed record", true, kBase, 8, 20, 1, 0, device, IndirectRefusal::None, 20, 20},
        {"offset added", true, kBase, 0x100, 20, 3, 0, device, IndirectRefusal::None, 60, 20},
        {"wider stride", false, kBase, 0, 32, 3, 0, device, IndirectRefusal::None, 80, 32},
        {"last record unpadded", true, kBase, 0, 24, 2, 0, device, IndirectRefusal::None, 44, 24},
        {"stride 0 of one record", false, kBase, 0, 0, 1, 0, device, IndirectRefusal::None, 16, 16},
        {"odd stride of one record", true, kBase, 0, 3, 1, kBase + 64, device,
         IndirectRefusal::None, 20, 20},
        {"stride 2^32-1 of one record", false, kBase, 0, kMax, 1, 0, device, IndirectRefusal::None,
         16, 16},
        {"no records", false, 0, 0, 0, 0, 0, device, IndirectRefusal::Empty, 0, 16},
        {"stride 0", false, kBase, 0, 0, 2, 0, device, IndirectRefusal::Stride, 0, 0},
        {"stride not a multiple of 4", false, kBase, 0, 18, 2, 0, device, IndirectRefusal::Stride,
         0, 18},
        {"stride shorter than a record", true, kBase, 0, 16, 2, 0, device, IndirectRefusal::Stride,
         0, 16},
        {"stride 2^32-1", true, kBase, 0, kMax, 2, 0, device, IndirectRefusal::Stride, 0, kMax},
        {"4 GiB of records", true, kBase, 0, 0xFFFFFFFC, 2, 0, device, IndirectRefusal::Range, 0,
         0xFFFFFFFC},
        {"2^32-1 records", false, kBase, 0, 16, kMax, 0, device, IndirectRefusal::Range, 0, 16},
        {"2^28-1 records: 16 bytes short of 4 GiB", false, kBase, 0, 16, 0x0FFFFFFF, 0, device,
         IndirectRefusal::None, 0xFFFFFFF0, 16},
        {"above the device's count", false, kBase, 0, 16, 2, 0, single, IndirectRefusal::TooMany, 0,
         16},
        {"count form without the device's", false, kBase, 0, 16, 1, kBase + 64, single,
         IndirectRefusal::NoCountBuffer, 0, 16},
        {"address 0", false, 0, 0, 16, 1, 0, device, IndirectRefusal::Address, 16, 16},
        {"at 2^40", false, kTop, 0, 16, 1, 0, device, IndirectRefusal::Address, 16, 16},
        {"across 2^40", true, kTop - 20, 0, 20, 2, 0, device, IndirectRefusal::Address, 40, 20},
        {"last record ending at 2^40", true, kTop - 40, 0, 20, 2, 0, device, IndirectRefusal::None,
         40, 20},
        {"offset wrapping past 2^64", false, ~u64{0} - 7, 16, 16, 1, 0, device,
         IndirectRefusal::Address, 16, 16},
        {"misaligned records", false, kBase + 2, 0, 16, 1, 0, device, IndirectRefusal::Alignment,
         16, 16},
        {"misaligned count", false, kBase, 0, 16, 1, kBase + 2, device, IndirectRefusal::Alignment,
         16, 16},
        {"count at 2^40", false, kBase, 0, 16, 1, kTop, device, IndirectRefusal::CountAddress, 16,
         16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Rules::IndirectPlan plan = Rules::PlanIndirectDraw(
            c.indexed, c.address, c.offset, c.stride, c.max_count, c.count_address, c.limits);
        EXPECT_EQ(Rules::IndirectRefusalName(plan.refusal), Rules::IndirectRefusalName(c.refusal));
        // Holds for refused plans too. In the wrapping case both sides come to 8, an
        // ordinary-looking address, so the refusal has to come from noticing the carry.
        EXPECT_EQ(plan.arguments, c.address + c.offset);
        EXPECT_EQ(plan.stride, c.stride_recorded);
        if (c.size != 0) {
            EXPECT_EQ(plan.size, c.size);
        }
    }
}

// The bounds of a non-indexed indirect draw: the largest per-vertex buffer
// of its fetch (V#s in the user data themselves), or the vertex cap when it
// fetches nothing per vertex with a stride.
TEST(DrawRules, PlainDrawBoundsFollowThePerVertexBuffers) {
    // A V# of `records` records `stride` bytes apart at 0x10000.
    const auto sharp = [](u32 records, u32 stride) {
        // Base in word 0, stride from bit 16 of word 1, record count in word 2.
        return std::array<u32, 4>{0x10000, stride << 16, records, 0x7FAC};
    };
    // The V# lies directly in the user data, and sharp_offset is its index there in 32-bit words.
    const auto attribute = [](u8 sharp_offset, u8 index_vgpr) {
        Shader::Gcn::VertexAttribute a{};
        a.table_sgpr = 104;
        a.sharp_offset = sharp_offset;
        a.index_vgpr = index_vgpr;
        return a;
    };
    // The largest per-vertex buffer sets the bound, so 12 and 40 records give 40. Per-instance
    // buffers are ignored: 7 beside a per-instance 900 stays 7. Stride 0 reads the same record for
    // every vertex and so sets no limit, while an empty buffer is a real bound of 0 and not the
    // cap.
    struct Case {
        std::string name;
        std::vector<std::array<u32, 4>> sharps;
        std::vector<u8> index_vgprs; // per attribute: 0 per vertex, 1-3 per instance
        bool fetch;
        u32 vertices;
        // True when the bound comes from buffer records. These count from record 0, so the first
        // vertex has to be taken off before the vertex count is limited.
        bool past_first;
    } cases[] = {
        {"no fetch program", {}, {}, false, Rules::kDrawVertexCap, false},
        {"a fetch of nothing", {}, {}, true, Rules::kDrawVertexCap, false},
        {"one buffer of 12", {sharp(12, 16)}, {0}, true, 12, true},
        {"the largest of two", {sharp(12, 16), sharp(40, 8)}, {0, 0}, true, 40, true},
        {"per instance only", {sharp(12, 16)}, {1}, true, Rules::kDrawVertexCap, false},
        {"per instance beside per vertex", {sharp(7, 16), sharp(900, 16)}, {0, 2}, true, 7, true},
        {"stride 0 serves every vertex", {sharp(12, 0)}, {0}, true, Rules::kDrawVertexCap, false},
        {"an empty buffer", {sharp(0, 16)}, {0}, true, 0, true},
        {"2^32-1 records", {sharp(0xFFFFFFFF, 4)}, {0}, true, 0xFFFFFFFF, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Shader::Gcn::FetchShaderData fetch;
        std::vector<u32> user_data;
        for (size_t i = 0; i < c.sharps.size(); ++i) {
            // The offset is the size before this V# is appended, giving 0 for the first and 4 for
            // the second. Appending first would point each attribute past its own V#.
            fetch.attributes.push_back(
                attribute(static_cast<u8>(user_data.size()), c.index_vgprs[i]));
            user_data.insert(user_data.end(), c.sharps[i].begin(), c.sharps[i].end());
        }
        const Rules::PlainDrawBounds bounds =
            Rules::PlainBounds(c.fetch ? &fetch : nullptr, user_data);
        EXPECT_EQ(bounds.vertices, c.vertices);
        EXPECT_EQ(bounds.past_first, c.past_first);
        EXPECT_EQ(bounds.work, Rules::kDrawWorkCap);
    }
}

// The guest bytes mapped from 0x10000 for the bounds below: [0x10000,
// 0x10000 + g_mapped).
u64 g_mapped = 0;
// Answers how many of the length bytes at address are mapped, and 0 when address lies outside.
// With g_mapped at 190, a long request from 0x10000 gets 190. The result depends on g_mapped, so a
// test sets it before asking for bounds.
u64 MappedFrom0x10000(u64 address, u64 length) {
    const u64 end = 0x10000 + g_mapped;
    return address < 0x10000 || address >= end ? 0 : std::min(length, end - address);
}

// A V# naming more records than are mapped bounds the draw by the mapped
// ones (the vertex buffer is bound with those bytes only; every vertex past
// them reads 0): a V# of 2^32-1 records over a page is no bound of 2^32-1
// vertices, so a shader-written count of 2^32-1 draws the page's records,
// not 4 billion vertices. A record partly mapped counts; the mapping and
// the records bound each other, whichever ends first.
TEST(DrawRules, PlainDrawBoundsEndWhereTheMappedBytesEnd) {
    constexpr u32 kMax = 0xFFFFFFFF;
    struct Sharp {
        u32 records;
        u32 stride;
        // Bytes added to the V#'s base. With 32 bytes mapped and an offset of 20, 12 bytes remain,
        // which is one partial record of 16.
        u8 load_offset;
    };
    struct Case {
        std::string name;
        u64 mapped; // bytes mapped from 0x10000
        std::vector<Sharp> sharps;
        // Mapped bytes over the stride, rounded up, unless the V# has fewer records. 190 / 16
        // gives 12. At stride 0x3FFF, 0x10000 bytes hold four records and 4 bytes of a fifth, so
        // 5. In the last case 0x80000 * 0x2000 is exactly 2^32, which would be 0 in 32 bits.
        u32 vertices;
        std::array<u32, 4> record;  // vertices, instances, first vertex, first instance
        // With a first vertex of 3 and a bound of 5, two vertices are left.
        std::array<u32, 4> bounded; // as the clamp pass leaves it
    } cases[] = {
        {"2^32-1 records over a page", 4096, {{kMax, 16, 0}}, 256, {kMax, 1, 0, 0}, {256, 1, 0, 0}},
        {"2^32-1 records and instances over 1 MiB",
         1 << 20,
         {{kMax, 4, 0}},
         1 << 18,
         {kMax, kMax, 0, 0},
         {1 << 18, Rules::kDrawWorkCap >> 18, 0, 0}},
        {"the widest stride", 0x10000, {{kMax, 0x3FFF, 0}}, 5, {kMax, 1, 3, 0}, {2, 1, 3, 0}},
        {"a record partly mapped counts", 190, {{kMax, 16, 0}}, 12, {kMax, 1, 0, 0}, {12, 1, 0, 0}},
        {"the records end first", 4096, {{12, 16, 0}}, 12, {kMax, 1, 0, 0}, {12, 1, 0, 0}},
        {"nothing mapped", 0, {{kMax, 16, 0}}, 0, {kMax, 1, 0, 0}, {0, 1, 0, 0}},
        {"the load offset moves the binding",
         32,
         {{kMax, 16, 20}},
         1,
         {kMax, 1, 0, 0},
         {1, 1, 0, 0}},
        {"the widest mapped buffer",
         4096,
         {{kMax, 64, 0}, {kMax, 8, 0}},
         512,
         {kMax, 1, 0, 0},
         {512, 1, 0, 0}},
        {"records spanning 4 GiB", 0x4000, {{0x80000, 0x2000, 0}}, 2, {9, 1, 0, 0}, {2, 1, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before PlainBounds, which reaches this value through MappedFrom0x10000.
        g_mapped = c.mapped;
        Shader::Gcn::FetchShaderData fetch;
        std::vector<u32> user_data;
        for (const Sharp& sharp : c.sharps) {
            // Value-initialised, so index_vgpr is 0 and each attribute is fetched per vertex.
            Shader::Gcn::VertexAttribute a{};
            a.table_sgpr = 104;
            a.sharp_offset = static_cast<u8>(user_data.size());
            a.load_offset = sharp.load_offset;
            fetch.attributes.push_back(a);
            user_data.insert(user_data.end(), {0x10000, sharp.stride << 16, sharp.records, 0x7FAC});
        }
        const Rules::PlainDrawBounds bounds =
            Rules::PlainBounds(&fetch, user_data, MappedFrom0x10000);
        EXPECT_EQ(bounds.vertices, c.vertices);
        EXPECT_TRUE(bounds.past_first);
        EXPECT_EQ(Rules::BoundPlainRecord(c.record, bounds), c.bounded);
        // Without the mapping every record counts, as before.
        u32 records = 0;
        // Without a mapping function the expected bound is simply the largest record count among
        // the V#s.
        for (const Sharp& sharp : c.sharps) {
            records = std::max(records, sharp.records);
        }
        EXPECT_EQ(Rules::PlainBounds(&fetch, user_data).vertices, records);
    }
}

// Draw records as the clamp pass and the CPU's check bound them: vertices
// by the records past the first vertex (or the cap), indices by the
// indices bound, instances by the work cap; records within their bounds
// stay as they are.
TEST(DrawRules, DrawRecordsAreBoundedByWhatTheDrawReads) {
    constexpr u32 kMax = 0xFFFFFFFF;
    constexpr u32 kCap = Rules::kDrawVertexCap;
    constexpr u32 kWork = Rules::kDrawWorkCap;
    // Twelve records, with the first vertex taken off the bound.
    const Rules::PlainDrawBounds records12{12, true, kWork};
    // The defaults, as for a draw with no fetch: the vertex cap, with the first vertex ignored.
    const Rules::PlainDrawBounds capped{};
    // Vertices are limited first, then instances to the work cap divided by the vertices left.
    // From first vertex 6 of 12, six vertices remain and kWork / 6 instances. A first vertex of 20
    // gives 0 and does not wrap. One instance is kept even when its vertices alone exceed the work
    // cap, but a count of 0 stays 0.
    struct PlainCase {
        std::string name;
        Rules::PlainDrawBounds bounds;
        std::array<u32, 4> record; // vertices, instances, first vertex, first instance
        std::array<u32, 4> bounded;
    } plain[] = {
        {"within the records", records12, {6, 1, 6, 0}, {6, 1, 6, 0}},
        {"2^32-1 vertices and instances", records12, {kMax, kMax, 6, 0}, {6, kWork / 6, 6, 0}},
        {"up to the last record", records12, {12, 2, 0, 3}, {12, 2, 0, 3}},
        {"one past the last record", records12, {13, 2, 0, 3}, {12, 2, 0, 3}},
        {"first vertex past the records", records12, {3, 1, 20, 0}, {0, 1, 20, 0}},
        {"first vertex 2^32-1", records12, {kMax, 1, kMax, 0}, {0, 1, kMax, 0}},
        {"no fetch: the cap", capped, {kMax, kMax, 0, 0}, {kCap, kWork / kCap, 0, 0}},
        {"no fetch: the cap ignores the first vertex", capped, {10, 3, kMax, 5}, {10, 3, kMax, 5}},
        {"at the work cap", capped, {4096, 4096, 0, 0}, {4096, 4096, 0, 0}},
        {"one instance past it", capped, {4096, 4097, 0, 0}, {4096, 4096, 0, 0}},
        {"no instances stay none", capped, {kMax, 0, 0, 0}, {kCap, 0, 0, 0}},
        {"a large buffer keeps one instance",
         {0x2000000, true, kWork},
         {0x2000000, 5, 0, 0},
         {0x2000000, 1, 0, 0}},
        {"first instance is kept", records12, {6, 1, 0, kMax}, {6, 1, 0, kMax}},
    };
    for (const PlainCase& c : plain) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Rules::BoundPlainRecord(c.record, c.bounds), c.bounded);
    }
    // The count is cut to the indices after the first one: 9 bound and first index 3 leave 6.
    // Unlike a plain draw's first vertex, a first index past the end is itself pulled back to the
    // number of indices. Vertex offset and first instance pass through unchanged.
    struct IndexedCase {
        std::string name;
        u32 indices;
        std::array<u32, 5> record; // indices, instances, first index, vertex offset, first instance
        std::array<u32, 5> bounded;
    } indexed[] = {
        {"within the indices", 6, {6, 1, 0, 0, 0}, {6, 1, 0, 0, 0}},
        {"2^32-1 indices", 6, {kMax, 1, 0, 0, 0}, {6, 1, 0, 0, 0}},
        {"first index past the indices", 6, {3, 1, kMax - 15, 0, 0}, {0, 1, 6, 0, 0}},
        {"2^32-1 instances", 6, {6, kMax, 0, 7, 9}, {6, kWork / 6, 0, 7, 9}},
        {"both", 9, {kMax, kMax, 3, 0, 0}, {6, kWork / 6, 3, 0, 0}},
        {"no indices bound", 0, {6, 2, 0, 0, 0}, {0, 2, 0, 0, 0}},
    };
    for (const IndexedCase& c : indexed) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Rules::BoundIndexedRecord(c.record, c.indices), c.bounded);
    }
}

// The records the clamp pass takes of a draw: all of them while its copy
// (64 MiB here) and the range it binds (the device's storage range) hold
// them, else as many as they hold, so that no record past them reaches the
// GPU with a count a shader wrote.
TEST(DrawRules, TheClampPassTakesTheRecordsItsBuffersHold) {
    constexpr u64 kCopy = 64ull << 20;
    constexpr u64 k128MiB = 128ull << 20;
    struct Case {
        std::string name;
        // The stride is the spacing in the guest's buffer. The copy is filled with record_bytes
        // each, so a wide stride does not use it up: 128 records 1 MiB apart still fit in 64 MiB.
        u32 records, stride, record_bytes;
        // Bytes in the bound range ahead of the first record. They use up part of max_range.
        u64 lead, max_range;
        // The smaller of two limits. The copy holds 67108864 / 20 = 3355443 whole records. The
        // range must reach the last record's end: lead 44 + 2 * 64 + 20 = 192 holds three, and 191
        // holds two. A range of 35 is short of 16 + 20, so none is taken. One record with stride 0
        // must work without dividing by the stride.
        u32 taken;
    } cases[] = {
        {"one record", 1, 20, 20, 0, k128MiB, 1},
        {"a few packed", 64, 20, 20, 12, k128MiB, 64},
        {"more than the copy holds", 4000000, 20, 20, 0, 1ull << 32, 3355443},
        {"plain ones", 0xFFFFFFFF, 16, 16, 0, 1ull << 32, 4194304},
        {"a stride of 1 MiB past the range", 1000, 1 << 20, 20, 12, k128MiB, 128},
        {"the last one ends at the range", 3, 64, 20, 44, 44 + 128 + 20, 3},
        {"one byte short of it", 3, 64, 20, 44, 44 + 128 + 19, 2},
        {"not even one", 5, 20, 20, 16, 35, 0},
        {"a dispatch's one record", 1, 12, 12, 60, k128MiB, 1},
        {"a stride of 0 with one record", 1, 0, 20, 0, k128MiB, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Rules::ClampRecordsTaken(c.records, c.stride, c.record_bytes, c.lead, c.max_range,
                                           kCopy),
                  c.taken);
    }
}

// The no-particles skip wants both particle programs among the present
// stages, each on its hardware stage: the pixel program as a fragment
// stage, the export program as an export stage.
TEST(NoParticles, BothProgramsOnTheirStagesMakeAParticleDraw) {
    using Shader::Stage;
    struct Program {
        Stage stage;
        u64 hash;
    };
    struct Case {
        const char* name;
        std::vector<Program> programs;
        bool particle;
    };
    const Program pixel{Stage::Fragment, Rules::kParticlePixelHash};
    const Program exporter{Stage::Export, Rules::kParticleExportHash};
    // Stage and hash have to match as a pair. Either hash on another stage, or the two swapped, is
    // no particle draw, while unrelated stages in between do not matter.
    const Case cases[] = {
        {"none", {}, false},
        {"both", {exporter, pixel}, true},
        {"pixel only", {pixel}, false},
        {"export only", {exporter}, false},
        {"both beside others", {{Stage::Vertex, 1}, exporter, {Stage::Geometry, 2}, pixel}, true},
        {"pixel hash on a vertex stage",
         {{Stage::Vertex, Rules::kParticlePixelHash}, exporter},
         false},
        {"export hash on a vertex stage",
         {pixel, {Stage::Vertex, Rules::kParticleExportHash}},
         false},
        {"hashes swapped",
         {{Stage::Fragment, Rules::kParticleExportHash},
          {Stage::Export, Rules::kParticlePixelHash}},
         false},
    };
    for (const Case& c : cases) {
        // Sized up front because stages keeps pointers to the elements; growing the vector in the
        // loop could move them and leave those pointers dangling.
        std::vector<Shader::Info> infos(c.programs.size());
        // Null entries stand for stages that are not present. They are placed before, between and
        // after the programs, so the check has to step over them and not stop at the first.
        std::vector<const Shader::Info*> stages{nullptr};
        for (size_t i = 0; i < c.programs.size(); ++i) {
            infos[i].stage = c.programs[i].stage;
            infos[i].pgm_hash = c.programs[i].hash;
            stages.push_back(&infos[i]);
            stages.push_back(nullptr);
        }
        EXPECT_EQ(Rules::IsParticleDraw(stages), c.particle) << c.name;
    }
}

// 262144 is 2^18, so it and its double are already powers of two. The first multiple that is
// reported for that reason alone is 3 * 262144 = 786432, which is why the count runs that far.
TEST(NoParticles, SkippedDrawsAreReportedAtPowersOfTwoAndEvery262144) {
    std::vector<u64> reported;
    for (u64 count = 1; count <= 3 * 262144; ++count) {
        if (Rules::NoParticlesReportDue(count)) {
            reported.push_back(count);
        }
    }
    std::vector<u64> want;
    // Ends at 524288, since the next power, 1048576, is past the last count.
    for (u64 power = 1; power <= 3 * 262144; power *= 2) {
        want.push_back(power);
    }
    // Larger than every power above, so the expected list stays ascending like the reported one.
    want.push_back(3 * 262144);
    EXPECT_EQ(reported, want);
}

} // namespace

} // namespace vk_draw_rules_test
