// Pipeline keys from register files with llvm-mc programs in guest memory:
// golden key bytes, the first and second pass edge cases, the binary-info
// search, and the runtime information the key passes fill.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include "core/startup_switches.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "support/gcn_program.h"
#include "support/refusal.h"
#include "video_core/amdgpu/defs/binary_info.h"
#include "video_core/amdgpu/defs/registers.h"
#include "video_core/amdgpu/test_runtime.h"
#include "video_core/renderer_vulkan/device/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/keys/vk_pipeline_key.h"

namespace vk_pipeline_key_test {

namespace {

namespace Reg = AmdGpu::Reg;
using Vulkan::GraphicsPipelineKey;

#define EXPECT_FATAL(statement, message_regex)                                                     \
    EXPECT_EXIT(statement, ::testing::ExitedWithCode(23), message_regex)

constexpr const char* kVertexText = R"(
    v_cvt_f32_u32 v1, v0
    v_mov_b32 v2, 1.0
    exp pos0 v1, v1, v1, v2 done
    exp param0 v1, v1, v1, v2
    s_endpgm
)";
constexpr const char* kPixelText = R"(
    s_mov_b32 m0, s0
    v_interp_p1_f32 v2, v0, attr0.x
    v_interp_p2_f32 v2, v1, attr0.x
    exp mrt0 v2, v2, v2, v2 done vm
    s_endpgm
)";

struct Programs {
    gcn_fixture::GuestArena arena;
    gcn_fixture::GuestProgram vs, ps;
};

// Assembles the two programs once per process (nullptr: llvm-mc missing).
Programs* DrawPrograms() {
    static Programs* programs = []() -> Programs* {
        const auto vs = gcn_fixture::Assemble(kVertexText);
        const auto ps = gcn_fixture::Assemble(kPixelText);
        if (!vs.ok() || !ps.ok()) {
            return nullptr;
        }
        auto* p = new Programs;
        p->vs = gcn_fixture::PlaceProgram(p->arena, vs.words, 0x1111222233334444ULL);
        p->ps = gcn_fixture::PlaceProgram(p->arena, ps.words, 0x5555666677778888ULL);
        return p;
    }();
    return programs;
}

#define DRAW_PROGRAMS_OR_SKIP(programs)                                                            \
    Programs* programs = DrawPrograms();                                                           \
    if (programs == nullptr) {                                                                     \
        GTEST_SKIP() << "llvm-mc-14 is not installed";                                             \
    }

template <typename F>
std::string CaptureStderr(F&& call) {
    testing::internal::CaptureStderr();
    call();
    return testing::internal::GetCapturedStderr();
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// The key bytes as text: one line per non-zero 4-byte word, "offset: word".
std::string Dump(const GraphicsPipelineKey& key) {
    std::string text;
    for (size_t offset = 0; offset < sizeof(key); offset += 4) {
        u32 word;
        std::memcpy(&word, reinterpret_cast<const u8*>(&key) + offset, 4);
        if (word != 0) {
            text += fmt::format("{:3}: {:08x}\n", offset, word);
        }
    }
    return text;
}

// The three steps with the stage pass's results given: the fragment program
// writes the targets of `mrt_mask`.
GraphicsPipelineKey BuildKey(const AmdGpu::Regs& regs, u32 mrt_mask,
                             const Vulkan::PipelineDeviceFacts& facts = {}) {
    GraphicsPipelineKey key;
    std::memset(static_cast<void*>(&key), 0xA5, sizeof(key)); // stale bytes
    bool db_bound = false;
    bool color_disabled = false;
    Vulkan::GraphicsKeyFirstPass(regs, key, db_bound, color_disabled);
    key.stage_keys[0] = Vulkan::StageKey(0x5555666677778888ULL, 0);
    key.stage_keys[3] = Vulkan::StageKey(0x1111222233334444ULL, 0);
    key.mrt_mask = mrt_mask;
    key.num_color_attachments = mrt_mask == 0 ? 0 : 32 - std::countl_zero(mrt_mask);
    Vulkan::SecondPassContext context;
    context.facts = facts;
    Vulkan::GraphicsKeySecondPass(regs, key, db_bound, color_disabled, context);
    return key;
}

TEST(PipelineKey, StageKeysNeverCollideForOneHash) {
    const u64 h = 0x5555666677778888ULL;
    EXPECT_EQ(Vulkan::StageKey(h, 0), h ^ (0x9E3779B9ULL + (h << 12) + (h >> 4)));
    EXPECT_NE(Vulkan::StageKey(h, 0), Vulkan::StageKey(h, 1));
    EXPECT_EQ(Vulkan::StageKey(h, 1), h ^ (1 + 0x9E3779B9ULL + (h << 12) + (h >> 4)));
}

TEST(PipelineKey, GoldenVertexPixelDraw) {
    DRAW_PROGRAMS_OR_SKIP(programs);
    const auto regs = gcn_fixture::VertexPixelDraw(programs->vs, programs->ps);
    const GraphicsPipelineKey key = BuildKey(*regs, 0x1);
    // Stage keys (fragment, vertex); one colour attachment: RGBA8 unorm,
    // export format 9, identity swizzle (4, 5, 6, 7); write mask 0xF;
    // shader mask 0xF; logic op 0xCC; one sample everywhere; mrt mask 1;
    // depth clamp on; triangle list, filled, depth clip on.
    const u64 fs = Vulkan::StageKey(0x5555666677778888ULL, 0);
    const u64 vs = Vulkan::StageKey(0x1111222233334444ULL, 0);
    const std::string expected =
        fmt::format("  0: {:08x}\n  4: {:08x}\n 24: {:08x}\n 28: {:08x}\n"
                    "180: 00000001\n184: 0401200a\n188: 00070605\n"
                    "280: 0000000f\n312: 0000000f\n316: 000000cc\n"
                    "320: 00010101\n332: 00000001\n336: 00000008\n340: 00000244\n",
                    static_cast<u32>(fs), static_cast<u32>(fs >> 32), static_cast<u32>(vs),
                    static_cast<u32>(vs >> 32));
    EXPECT_EQ(Dump(key), expected);

    // A second fill of the same state over other stale bytes is equal
    // byte for byte.
    const GraphicsPipelineKey again = BuildKey(*regs, 0x1);
    EXPECT_EQ(std::memcmp(&key, &again, sizeof(key)), 0);
}

TEST(PipelineKey, ColourModeZeroKeepsColourFieldsZero) {
    DRAW_PROGRAMS_OR_SKIP(programs);
    auto regs = gcn_fixture::VertexPixelDraw(programs->vs, programs->ps);
    (*regs)[Reg::CbColorControl] = 0xCC0000; // MODE 0
    (*regs)[Reg::CbBlend0Control] = 1u << 30 | 0x0501;
    const GraphicsPipelineKey key = BuildKey(*regs, 0x1);
    for (u32 i = 0; i < 8; ++i) {
        EXPECT_EQ(key.color_formats[i], Vulkan::ColorTargetFormat{});
        EXPECT_EQ(key.blend_controls[i], 0u);
        EXPECT_EQ(key.write_masks[i], 0u);
        EXPECT_EQ(key.color_samples[i], 0u);
    }
    EXPECT_EQ(key.logic_op, 0xCCu);
    EXPECT_EQ(key.num_samples, 1u);
}

TEST(PipelineKey, TargetsAboveAndBelowTheWrittenOnes) {
    DRAW_PROGRAMS_OR_SKIP(programs);
    auto regs = gcn_fixture::VertexPixelDraw(programs->vs, programs->ps);
    for (const u32 i : {1u, 2u}) {
        const u32 target = Reg::CbColorBase(i);
        (*regs)[target + AmdGpu::ColorBuffer::kBase] = 0x2000 + i;
        (*regs)[target + AmdGpu::ColorBuffer::kInfo] = 10u << 2;
    }
    (*regs)[Reg::CbTargetMask] = 0xFFF;
    (*regs)[Reg::SpiShaderColFormat] = 0x999;
    // The program writes targets 0 and 1 only... and not 0: mask 0b10.
    const GraphicsPipelineKey key = BuildKey(*regs, 0x2);
    EXPECT_EQ(key.num_color_attachments, 2u);
    // Target 0 lies below the highest written one and is not written.
    EXPECT_EQ(key.color_formats[0], Vulkan::ColorTargetFormat{});
    EXPECT_EQ(key.write_masks[0], 0u);
    EXPECT_NE(key.color_formats[1], Vulkan::ColorTargetFormat{});
    EXPECT_EQ(key.write_masks[1], 0xFu);
    // Target 2 lies above it: its first-pass entry stays, the second pass
    // leaves it alone.
    EXPECT_EQ(key.color_formats[2], key.color_formats[1]);
    EXPECT_EQ(key.write_masks[2], 0u);
    EXPECT_EQ(key.color_samples[2], 0u);
}

TEST(PipelineKey, MixedSampleCountsFallBackToTheDepthCount) {
    DRAW_PROGRAMS_OR_SKIP(programs);
    auto regs = gcn_fixture::VertexPixelDraw(programs->vs, programs->ps);
    const u32 target1 = Reg::CbColorBase(1);
    (*regs)[target1 + AmdGpu::ColorBuffer::kBase] = 0x3000;
    (*regs)[target1 + AmdGpu::ColorBuffer::kInfo] = 10u << 2;
    (*regs)[Reg::CbTargetMask] = 0xFF;
    (*regs)[Reg::CbColorBase(0) + AmdGpu::ColorBuffer::kAttrib] = 2u << 15; // 4 fragments
    (*regs)[target1 + AmdGpu::ColorBuffer::kAttrib] = 1u << 15;             // 2 fragments
    const GraphicsPipelineKey plain = BuildKey(*regs, 0x3);
    EXPECT_EQ(plain.num_samples, 1u);
    for (u32 i = 0; i < 8; ++i) {
        EXPECT_EQ(plain.color_samples[i], 1u) << i;
    }
    Vulkan::PipelineDeviceFacts amd;
    amd.amd_mixed_attachment_samples = true;
    const GraphicsPipelineKey mixed = BuildKey(*regs, 0x3, amd);
    EXPECT_EQ(mixed.num_samples, 4u);
    EXPECT_EQ(mixed.color_samples[0], 4u);
    EXPECT_EQ(mixed.color_samples[1], 2u);
    EXPECT_EQ(mixed.color_samples[2], 0u);
}

// A Z32 float depth buffer without stencil.
std::unique_ptr<AmdGpu::Regs> DepthDraw(const Programs& programs) {
    auto regs = gcn_fixture::VertexPixelDraw(programs.vs, programs.ps);
    (*regs)[Reg::DbZInfo] = 3 | 2u << 2; // Z32 float, 4 samples
    (*regs)[Reg::DbZReadBase] = 0x4000;
    (*regs)[Reg::DbRenderOverride] = 1u << 16; // viewport clamp off
    return regs;
}

TEST(PipelineKey, DepthBits) {
    DRAW_PROGRAMS_OR_SKIP(programs);
    const auto regs = DepthDraw(*programs);
    const GraphicsPipelineKey key = BuildKey(*regs, 0x1);
    EXPECT_EQ(key.DepthFormat(), 3u);
    EXPECT_FALSE(key.DepthClampEnable());
    EXPECT_EQ(key.depth_samples, 4u);
    // The colour target's single sample differs from the depth's: the
    // colour counts take the depth count.
    EXPECT_EQ(key.color_samples[0], 4u);
    EXPECT_EQ(key.num_samples, 4u);
}

// The promotion switch is read once per process: each case runs in a fresh
// process that reads the switch first.
TEST(PipelineKey, Z32PromotedToStencilOnlyWithTheSwitch) {
    DRAW_PROGRAMS_OR_SKIP(programs);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const char* value : {static_cast<const char*>(nullptr), "1", "0"}) {
        SCOPED_TRACE(value == nullptr ? "unset" : value);
        EXPECT_EXIT(
            {
                if (value == nullptr) {
                    ::unsetenv("ORVANE_DEPTH_PROMOTE_S8");
                } else {
                    ::setenv("ORVANE_DEPTH_PROMOTE_S8", value, 1);
                }
                std::exit(BuildKey(*DepthDraw(*programs), 0x1).HasStencil() ? 7 : 9);
            },
            testing::ExitedWithCode(value != nullptr && *value == '1' ? 7 : 9), "");
    }
}

TEST(PipelineKey, PrimitiveBits) {
    DRAW_PROGRAMS_OR_SKIP(programs);
    auto regs = gcn_fixture::VertexPixelDraw(programs->vs, programs->ps);
    (*regs)[Reg::VgtPrimitiveType] = 0x11;
    (*regs)[Reg::PaSuScModeCntl] = 1u << 3 | 1u << 5 | 1u << 19; // lines, last vertex
    (*regs)[Reg::PaClClipCntl] = 1u << 19 | 1u << 26;
    (*regs)[Reg::VgtShaderStagesEn] = 0x45; // hull enabled: patch control points
    (*regs)[Reg::VgtLsHsConfig] = 3u << 8;
    const GraphicsPipelineKey key = BuildKey(*regs, 0x1);
    EXPECT_EQ(key.PrimitiveType(), 0x11u);
    EXPECT_EQ(key.PolygonMode(), 1u);
    EXPECT_TRUE(key.DxClipSpace());
    EXPECT_TRUE(key.ProvokingVertexLast());
    EXPECT_FALSE(key.DepthClipEnable());
    EXPECT_EQ(key.patch_control_points, 3u);
}

TEST(PipelineKey, FormatRemapsAndWriteMaskSwap) {
    DRAW_PROGRAMS_OR_SKIP(programs);
    auto regs = gcn_fixture::VertexPixelDraw(programs->vs, programs->ps);
    const u32 info = Reg::CbColorBase(0) + AmdGpu::ColorBuffer::kInfo;
    struct Row {
        u32 format, number_type, swap;
        u32 data, number;
        u32 write_mask; // CB_TARGET_MASK nibble 0x1 (red only), after the swap
    };
    const Row rows[] = {
        {10, 6, 0, 10, 9, 0x1}, // sRGB
        {10, 0, 1, 10, 0, 0x4}, // alternate swap: red comes from z
        {4, 0, 0, 4, 4, 0x1},   // 32-bit unorm is read as uint
        {1, 7, 0, 1, 4, 0x1},   // 8-bit float is read as uint
        {7, 7, 0, 6, 7, 0x4},   // 11_11_10 in its canonical order, red and blue swapped
        {8, 2, 0, 9, 4, 0x8},   // 10_10_10_2 reversed; uscaled as uint
        {5, 3, 0, 5, 5, 0x1},   // sscaled as sint
    };
    (*regs)[Reg::CbTargetMask] = 0x1;
    for (const Row& row : rows) {
        SCOPED_TRACE(
            fmt::format("format {} type {} swap {}", row.format, row.number_type, row.swap));
        (*regs)[info] = row.format << 2 | row.number_type << 8 | row.swap << 11;
        const GraphicsPipelineKey key = BuildKey(*regs, 0x1);
        EXPECT_EQ(static_cast<u32>(key.color_formats[0].DataFormat()), row.data);
        EXPECT_EQ(static_cast<u32>(key.color_formats[0].NumberFormat()), row.number);
        EXPECT_EQ(key.write_masks[0], row.write_mask);
    }
}

// Every CB_COLOR_INFO format, number type and swap a game could write: the
// key keeps the target exactly when its pair has a host format (the one the
// pipeline creates its attachment with) and leaves it out otherwise, with
// one warning, never a stop. The reserved Z format leaves the depth target
// out the same way.
TEST(PipelineKey, EveryTargetFormatValueBuildsAKey) {
    DRAW_PROGRAMS_OR_SKIP(programs);
    auto regs = gcn_fixture::VertexPixelDraw(programs->vs, programs->ps);
    const u32 info = Reg::CbColorBase(0) + AmdGpu::ColorBuffer::kInfo;
    (*regs)[Reg::CbTargetMask] = 0xF;
    u32 kept = 0;
    u32 left_out = 0;
    const std::string log = CaptureStderr([&] {
        for (u32 format = 1; format < 32; ++format) {
            for (u32 type = 0; type < 8; ++type) {
                for (u32 swap = 0; swap < 4; ++swap) {
                    (*regs)[info] = format << 2 | type << 8 | swap << 11;
                    const GraphicsPipelineKey key = BuildKey(*regs, 0x1);
                    const Vulkan::ColorTargetFormat& target = key.color_formats[0];
                    if (target.DataFormat() == AmdGpu::DataFormat::FormatInvalid) {
                        ++left_out;
                        continue;
                    }
                    ++kept;
                    EXPECT_NE(Vulkan::LiverpoolToVK::SurfaceFormat(target.DataFormat(),
                                                                   target.NumberFormat()),
                              vk::Format::eUndefined)
                        << format << " " << type;
                }
            }
        }
    });
    EXPECT_GT(kept, 0u);
    EXPECT_GT(left_out, 0u);
    EXPECT_EQ(Count(log, "has no host format: left out of the pipeline (logged once)"), 1u) << log;

    auto depth = DepthDraw(*programs);
    for (u32 stencil = 0; stencil < 2; ++stencil) {
        (*depth)[Reg::DbZInfo] = 2;
        (*depth)[Reg::DbStencilInfo] = stencil;
        (*depth)[Reg::DbStencilReadBase] = 0x5000;
        const GraphicsPipelineKey key = BuildKey(*depth, 0x1);
        EXPECT_EQ(key.DepthFormat(), 0u) << stencil;
        EXPECT_FALSE(key.HasStencil()) << stencil;
        EXPECT_EQ(key.depth_samples, 1u) << stencil;
    }
}

TEST(PipelineKey, BlendControlsAndTheBypass) {
    DRAW_PROGRAMS_OR_SKIP(programs);
    auto regs = gcn_fixture::VertexPixelDraw(programs->vs, programs->ps);
    const u32 blend = 1u << 30 | 5u << 8 | 4u;
    (*regs)[Reg::CbBlend0Control] = blend;
    EXPECT_EQ(BuildKey(*regs, 0x1).blend_controls[0], blend);
    (*regs)[Reg::CbColorBase(0) + AmdGpu::ColorBuffer::kInfo] |= 1u << 16; // BLEND_BYPASS
    EXPECT_EQ(BuildKey(*regs, 0x1).blend_controls[0], 0u);
    (*regs)[Reg::CbColorBase(0) + AmdGpu::ColorBuffer::kInfo] &= ~(1u << 16);
    (*regs)[Reg::CbBlend0Control] = blend & ~(1u << 30);
    EXPECT_EQ(BuildKey(*regs, 0x1).blend_controls[0], 0u);
}

TEST(PipelineKey, StageOutputs) {
    using O = Shader::Output;
    std::array<std::array<O, 4>, 3> outputs{};
    EXPECT_EQ(Vulkan::FillStageOutputs(outputs, 1u << 22 | 1u << 0 | 1u << 9), 1u);
    EXPECT_EQ(outputs[0], (std::array<O, 4>{O::ClipDist0, O::CullDist1, O::None, O::None}));
    outputs = {};
    EXPECT_EQ(Vulkan::FillStageOutputs(outputs, 1u << 21 | 1u << 16 | 1u << 25 | 1u << 18 |
                                                    1u << 19 | 1u << 23 | 1u << 7 | 1u << 12),
              2u);
    EXPECT_EQ(outputs[0], (std::array<O, 4>{O::PointSize, O::GsCutFlag, O::RenderTargetIndex,
                                            O::ViewportIndex}));
    EXPECT_EQ(outputs[1], (std::array<O, 4>{O::CullDist4, O::None, O::None, O::ClipDist7}));
    EXPECT_EQ(Vulkan::FillStageOutputs(outputs, 0xFF), 0u); // no vector enabled
}

// The clip-distance test read from the bits alone agrees with the groups
// it stands for, for every setting of the bits the groups are made of.
TEST(PipelineKey, ClipDistancesFromTheOutputBits) {
    for (u32 low = 0; low < 0x10000; ++low) {
        for (u32 vectors = 0; vectors < 8; ++vectors) {
            const u32 c = low | vectors << 21;
            std::array<std::array<Shader::Output, 4>, 3> outputs{};
            Vulkan::FillStageOutputs(outputs, c);
            ASSERT_EQ(Vulkan::CarriesClipDistance(c), Shader::CarriesClipDistance(outputs))
                << fmt::format("{:#x}", c);
        }
    }
}

TEST(PipelineKey, DualSourceBlend) {
    EXPECT_FALSE(Vulkan::DualSourceBlend(15));                   // not enabled
    EXPECT_TRUE(Vulkan::DualSourceBlend(1u << 30 | 15));         // colour source
    EXPECT_TRUE(Vulkan::DualSourceBlend(1u << 30 | 18u << 8));   // colour destination
    EXPECT_FALSE(Vulkan::DualSourceBlend(1u << 30 | 17u << 16)); // alpha, not separate
    EXPECT_TRUE(Vulkan::DualSourceBlend(1u << 30 | 1u << 29 | 17u << 24));
}

// The binary info is found behind the leading move, by search without it,
// and never past the end of mapped guest memory.
TEST(BinaryInfo, FoundByTheLeadingMoveOrBySearch) {
    DRAW_PROGRAMS_OR_SKIP(programs);
    AmdGpu::FoundBinaryInfo found = AmdGpu::SearchBinaryInfo(programs->vs.address);
    EXPECT_EQ(found.address, programs->vs.record);
    EXPECT_EQ(found.info.Hash(), 0x1111222233334444ULL);
    EXPECT_EQ(found.info.LengthDwords(), programs->vs.length_dwords);

    const auto words = gcn_fixture::Assemble(kPixelText);
    const auto bare =
        gcn_fixture::PlaceProgramWithoutHeader(programs->arena, words.words, 0xABCDEFULL);
    found = AmdGpu::SearchBinaryInfo(bare.address);
    EXPECT_EQ(found.address, bare.record);
    EXPECT_EQ(found.info.Hash(), 0xABCDEFULL);
}

// The record comes back as a copy: rewriting or unmapping the guest bytes
// afterwards leaves it as it was read. A record far from its program (the
// search reads the window piece by piece) and one right at the window's last
// step are found.
TEST(BinaryInfo, RecordsAreCopiesFoundAcrossTheWindow) {
    constexpr u64 kBytes = 0x11000;
    auto* pages = static_cast<u8*>(
        ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    const u64 code = reinterpret_cast<u64>(pages);
    test::SetGuestWindow(code, kBytes);
    const u64 hash = 0x0123456789ABCDEFULL;
    for (const u64 offset : {u64{0x0FFC}, u64{0x1000}, u64{0x7FF8}, u64{0xFFFC}}) {
        SCOPED_TRACE(offset);
        std::memset(pages, 0x80, kBytes);
        std::memcpy(pages + offset, "OrbShdr", 7);
        // The program's own record: its length is its distance in bytes.
        const u32 length_word = static_cast<u32>(offset) << 8;
        std::memcpy(pages + offset + 8, &length_word, 4);
        std::memcpy(pages + offset + 16, &hash, 8);
        const AmdGpu::FoundBinaryInfo found = AmdGpu::SearchBinaryInfo(code);
        EXPECT_EQ(found.address, code + offset);
        std::memset(pages + offset, 0, 24);
        EXPECT_EQ(found.info.Hash(), hash);
        EXPECT_EQ(found.info.LengthDwords(), offset / 4);
    }
    // One step further lies outside the window: no record (address 0).
    std::memset(pages, 0x80, kBytes);
    std::memcpy(pages + 0x10000, "OrbShdr", 7);
    EXPECT_FALSE(AmdGpu::SearchBinaryInfo(code).Found());
    test::SetGuestWindow(0, 0);
    ::munmap(pages, kBytes);
}

TEST(BinaryInfo, TheSearchStopsWhereMappedMemoryEnds) {
    // Two pages: the second refuses every access. A program in the first
    // page's last 256 bytes without a record there must not be searched
    // into the second.
    auto* pages = static_cast<u8*>(
        ::mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    ::mprotect(pages + 4096, 4096, PROT_NONE);
    const u64 code = reinterpret_cast<u64>(pages) + 4096 - 256;
    std::memset(pages + 4096 - 256, 0x80, 256); // s_nop-like filler, no signature
    test::SetGuestWindow(reinterpret_cast<u64>(pages), 4096);
    // None found is no stop: address 0, a zeroed record and an error line.
    ::testing::internal::CaptureStderr();
    const AmdGpu::FoundBinaryInfo none = AmdGpu::SearchBinaryInfo(code);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(none.Found());
    EXPECT_EQ(none.info.LengthDwords(), 0u);
    EXPECT_EQ(none.info.Hash(), 0u);
    EXPECT_NE(log.find("Shader binary info not found for the program at"), std::string::npos)
        << log;
    // A record whose hash would lie past the window's end is not taken.
    std::memcpy(pages + 4096 - 16, "OrbShdr", 7);
    EXPECT_FALSE(AmdGpu::SearchBinaryInfo(code).Found());
    // A program that is not mapped at all.
    EXPECT_FALSE(AmdGpu::SearchBinaryInfo(reinterpret_cast<u64>(pages) + 4096).Found());
    test::SetGuestWindow(0, 0);
    ::munmap(pages, 8192);
}

// The search told where a program's record was before (a repeated draw's)
// answers as the whole search does: the record still there, a longer
// program put at the address, the record overwritten, the record's end past
// mapped memory, a record too far for one copy, and no place told. The
// longer program's code still holds the old record where it was.
TEST(BinaryInfo, TheExpectingSearchAnswersAsTheWholeSearch) {
    struct Case {
        const char* name;
        u64 start;     // of the program in the page
        u64 lead;      // the offset its leading move names (0: no move)
        u64 record;    // where its record lies (0: none)
        u64 expected;  // the offset the search is told
        u64 found;     // the record's offset the answer gives (0: none)
        u64 stale = 0; // where an old record is left in the code (0: none)
    };
    const Case cases[] = {
        {"still there", 0, 64, 64, 64, 64},
        {"longer program", 0, 128, 128, 64, 128, 64},
        {"record gone", 0, 64, 0, 64, 0},
        {"past mapped memory", 4096 - 64, 48, 48, 48, 0},
        {"too far for one copy", 0, 1024, 1024, 1024, 1024},
        {"nothing told", 0, 64, 64, 0, 64},
    };
    auto* pages = static_cast<u8*>(
        ::mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    ::mprotect(pages + 4096, 4096, PROT_NONE);
    test::SetGuestWindow(reinterpret_cast<u64>(pages), 4096);
    const u64 hash = 0x5555666677778888ULL;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(pages, 0x80, 4096);
        u8* const program = pages + c.start;
        if (c.lead != 0) {
            const std::array<u32, 2> lead{0xBEEB03FFu, static_cast<u32>(c.lead / 8 - 1)};
            std::memcpy(program, lead.data(), sizeof(lead));
        }
        for (const u64 record : {c.stale, c.record}) {
            if (record == 0 || c.start + record + 7 > 4096) {
                continue;
            }
            std::memcpy(program + record, "OrbShdr", 7);
            const u32 length_word = static_cast<u32>(record) << 8;
            if (c.start + record + 24 <= 4096) {
                std::memcpy(program + record + 8, &length_word, 4);
                std::memcpy(program + record + 16, &hash, 8);
            }
        }
        const u64 code = reinterpret_cast<u64>(program);
        ::testing::internal::CaptureStderr();
        const AmdGpu::FoundBinaryInfo whole = AmdGpu::SearchBinaryInfo(code);
        const AmdGpu::FoundBinaryInfo told = AmdGpu::SearchBinaryInfoExpecting(code, c.expected);
        static_cast<void>(::testing::internal::GetCapturedStderr());
        EXPECT_EQ(told.address, c.found != 0 ? code + c.found : 0);
        EXPECT_EQ(told.address, whole.address);
        EXPECT_EQ(std::memcmp(&told.info, &whole.info, sizeof(told.info)), 0);
        if (c.found != 0) {
            EXPECT_EQ(told.info.Hash(), hash);
        }
    }
    test::SetGuestWindow(0, 0);
    ::munmap(pages, 8192);
}

// With the search memo on, a record remembered for a program is not read
// again once the guest has unmapped it: the program is searched afresh.
TEST(BinaryInfo, TheMemoIsNotReadAfterTheProgramIsUnmapped) {
    constexpr u64 kBytes = 0x11000; // the whole search window
    auto* pages = static_cast<u8*>(
        ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    std::memset(pages, 0x80, kBytes); // no leading move, so the search runs and is memoised
    std::memcpy(pages + 64, "OrbShdr", 7);
    const u32 length_word = 64u << 8; // the 64 bytes before it
    std::memcpy(pages + 64 + 8, &length_word, 4);
    const u64 code = reinterpret_cast<u64>(pages);
    test::SetGuestWindow(code, kBytes);
    AmdGpu::g_bininfo_memo_enabled = true;
    EXPECT_EQ(AmdGpu::SearchBinaryInfo(code).address, code + 64);
    ::mprotect(pages, kBytes, PROT_NONE); // the guest unmaps the program
    test::SetGuestWindow(code + kBytes, 4096);
    EXPECT_FALSE(AmdGpu::SearchBinaryInfo(code).Found());
    AmdGpu::g_bininfo_memo_enabled = false;
    test::SetGuestWindow(0, 0);
    ::munmap(pages, kBytes);
}

// A searched record belongs to the program only when its length is its
// distance from the program's start. Behind a program whose record was
// overwritten the search meets the next program's: it is refused (address 0,
// a zeroed record and an error line), whether the search runs or the memo
// remembers the program's own record from before, and the next program
// itself is still found.
TEST(BinaryInfo, TheNextProgramsRecordIsNotTheProgramsOwn) {
    DRAW_PROGRAMS_OR_SKIP(programs);
    const auto words = gcn_fixture::Assemble(kPixelText);
    ASSERT_TRUE(words.ok());
    for (const bool memo : {false, true}) {
        SCOPED_TRACE(memo);
        AmdGpu::g_bininfo_memo_enabled = memo;
        const auto first =
            gcn_fixture::PlaceProgramWithoutHeader(programs->arena, words.words, 0xAAAAULL);
        const auto next =
            gcn_fixture::PlaceProgramWithoutHeader(programs->arena, words.words, 0xBBBBULL);
        ASSERT_EQ(AmdGpu::SearchBinaryInfo(first.address).address, first.record);
        // The first program's record is overwritten with s_nop words.
        std::fill_n(programs->arena.At(first.record), 7, 0xBF800000u);
        AmdGpu::ForgetBinaryInfoMisses(); // earlier tests' misses thin the lines out
        ::testing::internal::CaptureStderr();
        const AmdGpu::FoundBinaryInfo refused = AmdGpu::SearchBinaryInfo(first.address);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(refused.Found());
        EXPECT_EQ(refused.info.Hash(), 0u);
        EXPECT_EQ(refused.info.LengthDwords(), 0u);
        EXPECT_NE(log.find(fmt::format("Shader binary info not found for the program at {:#x}: "
                                       "the record at {:#x} describes {} bytes of code",
                                       first.address, next.record, next.length_dwords * 4)),
                  std::string::npos)
            << log;
        const AmdGpu::FoundBinaryInfo found = AmdGpu::SearchBinaryInfo(next.address);
        EXPECT_EQ(found.address, next.record);
        EXPECT_EQ(found.info.Hash(), 0xBBBBULL);
    }
    AmdGpu::g_bininfo_memo_enabled = false;
}

// The runtime information the passes fill, with the clip-distance route
// read once for the last stage before the rasterizer and the fragment
// stage: for every draw state both sides agree on whether the distances
// travel as the attribute.
TEST(StageRuntimeInfo, ClipDistanceRouteAgreesOnBothSides) {
    DRAW_PROGRAMS_OR_SKIP(programs);
    auto regs = gcn_fixture::VertexPixelDraw(programs->vs, programs->ps);
    Shader::Profile nvidia;
    nvidia.driver_is_nvidia = true;
    const GraphicsPipelineKey key{};
    struct Last {
        u32 stages;
        Shader::Stage stage;
        Shader::LogicalStage l_stage;
    };
    const Last lasts[] = {
        {0x00, Shader::Stage::Vertex, Shader::LogicalStage::Vertex},
        {0x45, Shader::Stage::Vertex, Shader::LogicalStage::TessellationEval}, // domain last
        {0xB0, Shader::Stage::Geometry, Shader::LogicalStage::Geometry},
        {0xAD, Shader::Stage::Geometry, Shader::LogicalStage::Geometry},
    };
    for (const Last& last : lasts) {
        for (u32 u = 0; u < 2; ++u) {
            for (u32 d = 0; d < 4; ++d) {
                SCOPED_TRACE(fmt::format("stages {:#x} U {} D {}", last.stages, u, d));
                (*regs)[Reg::VgtShaderStagesEn] = last.stages;
                (*regs)[Reg::PaClClipCntl] = u;
                // d: 0 none, 1 a clip distance, 2 a clip bit in a disabled
                // vector, 3 a cull distance only.
                const u32 out_cntl[] = {0, 1u << 22 | 1u, 1u, 1u << 22 | 1u << 8};
                (*regs)[Reg::PaClVsOutCntl] = out_cntl[d];
                Shader::RuntimeInfo fs, last_info;
                Vulkan::FillStageRuntimeInfo(fs, *regs, Shader::Stage::Fragment,
                                             Shader::LogicalStage::Fragment, nullptr, key, nvidia,
                                             {});
                Vulkan::FillStageRuntimeInfo(last_info, *regs, last.stage, last.l_stage, nullptr,
                                             key, nvidia, {});
                const auto route =
                    Shader::LastStageClipDistanceRoute(last.stage, last.l_stage, last_info);
                ASSERT_TRUE(route.has_value());
                EXPECT_EQ(Shader::ClipDistanceAsAttribute(true, *route),
                          fs.fs_info.clip_distance_as_attribute);
                EXPECT_EQ(route->clip_distances, d == 1);
            }
        }
    }
    // Off the NVIDIA driver the distances never travel as the attribute.
    (*regs)[Reg::VgtShaderStagesEn] = 0;
    (*regs)[Reg::PaClClipCntl] = 1;
    Shader::RuntimeInfo fs;
    Vulkan::FillStageRuntimeInfo(fs, *regs, Shader::Stage::Fragment, Shader::LogicalStage::Fragment,
                                 nullptr, key, Shader::Profile{}, {});
    EXPECT_FALSE(fs.fs_info.clip_distance_as_attribute);
}

TEST(StageRuntimeInfo, VertexGeometryAndFragmentFields) {
    DRAW_PROGRAMS_OR_SKIP(programs);
    auto regs = gcn_fixture::VertexPixelDraw(programs->vs, programs->ps);
    const GraphicsPipelineKey key = BuildKey(*regs, 0x1);
    Shader::RuntimeInfo info;
    (*regs)[Reg::VgtPrimitiveType] = 0x13; // quad list
    Vulkan::FillStageRuntimeInfo(info, *regs, Shader::Stage::Vertex, Shader::LogicalStage::Vertex,
                                 nullptr, key, {}, {});
    EXPECT_TRUE(info.vs_info.rect_or_quad_list);
    EXPECT_FALSE(info.vs_info.clip_disable);
    EXPECT_TRUE(info.vs_info.convert_depth_range);
    EXPECT_EQ(info.allocated_vgpr_count, 8u);
    (*regs)[Reg::VgtPrimitiveType] = 0x11; // rect list
    Vulkan::PipelineDeviceFacts clip_control;
    clip_control.depth_clip_control = true;
    Vulkan::FillStageRuntimeInfo(info, *regs, Shader::Stage::Vertex, Shader::LogicalStage::Vertex,
                                 nullptr, key, {}, clip_control);
    EXPECT_TRUE(info.vs_info.rect_or_quad_list);
    EXPECT_TRUE(info.vs_info.clip_disable);
    EXPECT_FALSE(info.vs_info.convert_depth_range);

    // Geometry: instance counts, tessellation and the position fix-ups.
    (*regs)[Reg::VgtShaderStagesEn] = 0xAD;
    (*regs)[Reg::VgtTfParam] = 2u << 5; // clockwise triangles
    (*regs)[Reg::SpiShaderPgmLoVs] = 0; // no copy program here
    (*regs)[Reg::SpiShaderPgmLoVs + 1] = 0;
    for (const auto& [count, invocations] : {std::pair{0x05u, 1u}, {0x09u, 2u}, {0x08u, 1u}}) {
        (*regs)[Reg::VgtGsInstanceCnt] = count;
        Vulkan::FillStageRuntimeInfo(info, *regs, Shader::Stage::Geometry,
                                     Shader::LogicalStage::Geometry, nullptr, key, {}, {});
        EXPECT_EQ(info.gs_info.invocation_count, invocations) << count;
    }
    EXPECT_TRUE(info.gs_info.tessellation);
    EXPECT_EQ(info.gs_info.input_primitive, 4u);
    EXPECT_TRUE(info.gs_info.clip_disable);
    EXPECT_TRUE(info.gs_info.convert_depth_range);
    // The record names the copy program by its guest address, its length
    // in words and its hash, all from its binary info.
    (*regs)[Reg::SpiShaderPgmLoVs] = static_cast<u32>(programs->vs.address >> 8);
    (*regs)[Reg::SpiShaderPgmLoVs + 1] = static_cast<u32>(programs->vs.address >> 40);
    Vulkan::FillStageRuntimeInfo(info, *regs, Shader::Stage::Geometry,
                                 Shader::LogicalStage::Geometry, nullptr, key, {}, {});
    EXPECT_EQ(info.gs_info.copy_shader_address, programs->vs.address);
    EXPECT_EQ(info.gs_info.copy_shader_size, programs->vs.length_dwords);
    EXPECT_EQ(info.gs_info.copy_shader_hash, 0x1111222233334444ULL);
    (*regs)[Reg::SpiShaderPgmLoVs] = 0;
    (*regs)[Reg::SpiShaderPgmLoVs + 1] = 0;

    // A reserved output topology refuses the stage (and with it the draw).
    (*regs)[Reg::VgtTfParam] = 4u << 5;
    EXPECT_REFUSED(Vulkan::FillStageRuntimeInfo(info, *regs, Shader::Stage::Geometry,
                                                Shader::LogicalStage::Geometry, nullptr, key, {},
                                                {}),
                   "VGT_TF_PARAM 0x80 names the reserved output topology 4");

    // Fragment: inputs, colour formats from the key, export flags.
    (*regs)[Reg::SpiPsInputCntl0] = 3 | 1u << 5 | 2u << 8 | 1u << 10;
    (*regs)[Reg::DbShaderControl] = 1u | 1u << 2 | 1u << 7;
    Vulkan::FillStageRuntimeInfo(info, *regs, Shader::Stage::Fragment,
                                 Shader::LogicalStage::Fragment, nullptr, key, {}, {});
    EXPECT_EQ(info.fs_info.input_count, 1u);
    EXPECT_EQ(info.fs_info.inputs[0].param_index, 3u);
    EXPECT_TRUE(info.fs_info.inputs[0].uses_default);
    EXPECT_EQ(info.fs_info.inputs[0].default_index, 2u);
    EXPECT_TRUE(info.fs_info.inputs[0].flat);
    EXPECT_EQ(info.fs_info.export_flags, 0b1011u);
    EXPECT_EQ(info.fs_info.color_buffers[0].DataFormat(), AmdGpu::DataFormat::Format8_8_8_8);
    EXPECT_EQ(info.fs_info.color_buffers[0].ExportFormat(), 9u);
    EXPECT_EQ(info.fs_info.color_buffers[0].swizzle, Vulkan::ColorTargetFormat::Identity());
    // Byte for byte the key's entries.
    EXPECT_EQ(std::memcmp(info.fs_info.color_buffers.data(), key.color_formats.data(),
                          sizeof(key.color_formats)),
              0);
}

TEST(StageRuntimeInfo, Compute) {
    DRAW_PROGRAMS_OR_SKIP(programs);
    const AmdGpu::ComputeProgram record = gcn_fixture::Dispatch(programs->vs, {});
    Shader::RuntimeInfo info;
    Vulkan::FillComputeRuntimeInfo(info, record);
    EXPECT_EQ(info.stage, Shader::Stage::Compute);
    EXPECT_EQ(info.cs_info.workgroup_size, (std::array<u32, 3>{64, 1, 1}));
    EXPECT_EQ(info.cs_info.tgid_enable, (std::array<bool, 3>{true, false, false}));
    EXPECT_EQ(info.allocated_vgpr_count, 4u);
}

// Equality is decided by the left record's stage and reads only the fields
// that change that stage's code.
TEST(StageRuntimeInfo, EqualityFollowsTheStage) {
    using Shader::RuntimeInfo;
    using Shader::Stage;
    struct Case {
        const char* name;
        Stage stage;
        void (*change)(RuntimeInfo&);
        bool equal;
    };
    const Case cases[] = {
        // No interpolants: stale input entries and the colour entry's zero
        // byte do not count; its format bits and selects do.
        {"stale inputs past the count", Stage::Fragment,
         [](RuntimeInfo& r) { r.fs_info.inputs[3].param_index = 9; }, true},
        {"counted input", Stage::Fragment,
         [](RuntimeInfo& r) {
             r.fs_info.input_count = 1;
             r.fs_info.inputs[0].flat = true;
         },
         false},
        {"colour entry zero byte", Stage::Fragment,
         [](RuntimeInfo& r) { r.fs_info.color_buffers[2].zero = 1; }, true},
        {"colour entry bits above 16", Stage::Fragment,
         [](RuntimeInfo& r) { r.fs_info.color_buffers[2].packed[2] = 0x80; }, true},
        {"colour entry export format", Stage::Fragment,
         [](RuntimeInfo& r) { r.fs_info.color_buffers[2].SetExportFormat(9); }, false},
        // Every byte a compare reads as a word: the last select, format bit
        // 16 (not 17), and each field of a counted input.
        {"colour entry last select", Stage::Fragment,
         [](RuntimeInfo& r) { r.fs_info.color_buffers[7].swizzle.a = AmdGpu::CompSwizzle::One; },
         false},
        {"colour entry first select", Stage::Fragment,
         [](RuntimeInfo& r) { r.fs_info.color_buffers[0].swizzle.r = AmdGpu::CompSwizzle::Red; },
         false},
        {"colour entry format bit 16", Stage::Fragment,
         [](RuntimeInfo& r) { r.fs_info.color_buffers[5].packed[2] = 0x01; }, false},
        {"colour entry format bit 17", Stage::Fragment,
         [](RuntimeInfo& r) { r.fs_info.color_buffers[5].packed[2] = 0x02; }, true},
        {"counted input parameter", Stage::Fragment,
         [](RuntimeInfo& r) {
             r.fs_info.input_count = 2;
             r.fs_info.inputs[1].param_index = 7;
         },
         false},
        {"counted input default", Stage::Fragment,
         [](RuntimeInfo& r) {
             r.fs_info.input_count = 2;
             r.fs_info.inputs[1].uses_default = true;
             r.fs_info.inputs[1].default_index = 3;
         },
         false},
        {"counted input default index", Stage::Fragment,
         [](RuntimeInfo& r) {
             r.fs_info.input_count = 32;
             r.fs_info.inputs[31].default_index = 2;
         },
         false},
        {"vertex first export slot", Stage::Vertex,
         [](RuntimeInfo& r) { r.vs_info.outputs[0][0] = Shader::Output::PointSize; }, false},
        {"vertex last export slot", Stage::Vertex,
         [](RuntimeInfo& r) { r.vs_info.outputs[2][3] = Shader::Output::ClipDist7; }, false},
        {"geometry last export slot", Stage::Geometry,
         [](RuntimeInfo& r) { r.gs_info.outputs[2][3] = Shader::Output::CullDist0; }, false},
        {"clip distances as attribute", Stage::Fragment,
         [](RuntimeInfo& r) { r.fs_info.clip_distance_as_attribute = true; }, false},
        {"geometry invocations", Stage::Geometry,
         [](RuntimeInfo& r) { r.gs_info.invocation_count = 2; }, false},
        {"geometry mode", Stage::Geometry, [](RuntimeInfo& r) { r.gs_info.gs_mode = 3; }, true},
        {"geometry ring item size", Stage::Geometry,
         [](RuntimeInfo& r) { r.gs_info.esgs_item_size = 4; }, true},
        {"copy program address", Stage::Geometry,
         [](RuntimeInfo& r) { r.gs_info.copy_shader_address = 0x1000; }, true},
        {"copy program hash", Stage::Geometry,
         [](RuntimeInfo& r) { r.gs_info.copy_shader_hash = 5; }, false},
        {"geometry clip disable", Stage::Geometry,
         [](RuntimeInfo& r) { r.gs_info.clip_disable = true; }, false},
        {"vertex tessellation stride", Stage::Vertex,
         [](RuntimeInfo& r) { r.vs_info.tess_cp_stride = 16; }, false},
        {"vertex clip planes", Stage::Vertex, [](RuntimeInfo& r) { r.vs_info.clip_plane_mask = 1; },
         false},
        {"hull output base", Stage::Hull, [](RuntimeInfo& r) { r.hs_info.tess_output_base = 4; },
         false},
        {"local stride", Stage::Local, [](RuntimeInfo& r) { r.ls_info.ls_stride = 4; }, false},
        {"compute user data", Stage::Compute, [](RuntimeInfo& r) { r.user_data_count = 3; }, false},
        {"compute float mode", Stage::Compute, [](RuntimeInfo& r) { r.denorm_mode32 = 3; }, true},
        // The user-data count decides what a program reads as user data
        // (what it flattens and binds) at every stage; the rest of the
        // header is not compared for a graphics stage.
        {"pixel user data", Stage::Fragment, [](RuntimeInfo& r) { r.user_data_count = 2; }, false},
        {"vertex user data", Stage::Vertex, [](RuntimeInfo& r) { r.user_data_count = 8; }, false},
        {"hull user data", Stage::Hull, [](RuntimeInfo& r) { r.user_data_count = 1; }, false},
        {"vertex VGPRs", Stage::Vertex, [](RuntimeInfo& r) { r.allocated_vgpr_count = 8; }, true},
        {"pixel float mode", Stage::Fragment, [](RuntimeInfo& r) { r.round_mode32 = 3; }, true},
    };
    for (const Case& c : cases) {
        RuntimeInfo a{};
        a.stage = c.stage;
        RuntimeInfo b = a;
        c.change(b);
        EXPECT_EQ(a == b, c.equal) << c.name;
        EXPECT_EQ(b == a, c.equal) << c.name;
    }
    // A compute record against one of another stage: the left record's stage
    // decides (compute compares its own fields only).
    RuntimeInfo compute{};
    compute.stage = Shader::Stage::Compute;
    RuntimeInfo vertex{};
    vertex.stage = Shader::Stage::Vertex;
    vertex.vs_info.clip_plane_mask = 7;
    EXPECT_TRUE(compute == vertex);
    EXPECT_FALSE(vertex == RuntimeInfo{});
}

// The profile's and the runtime information's raw bytes are zero past their
// fields: value initialisation zeroes every byte.
TEST(StageRuntimeInfo, RecordsStartAsZeroBytes) {
    const Shader::RuntimeInfo info{};
    std::array<u8, sizeof(info)> bytes;
    std::memcpy(bytes.data(), &info, sizeof(info));
    EXPECT_TRUE(std::ranges::all_of(bytes, [](u8 b) { return b == 0; }));
    Shader::Profile profile{};
    EXPECT_EQ(profile.padding, (std::array<u8, 7>{}));
    EXPECT_EQ(sizeof(profile), 72u);
}

} // namespace

} // namespace vk_pipeline_key_test

#undef EXPECT_FATAL
#undef DRAW_PROGRAMS_OR_SKIP
