// The scene the draw and dispatch probes and the draw-path benchmark set
// up: a guest arena whose mapping the hooks report, GCN programs assembled
// by llvm-mc, the register file of a 32x32 draw or of a dispatch and a
// rasterizer over them. TOVI_GUEST_SHADERS names tests/guest/shaders.
#pragma once

#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <optional>
#include <vector>

#include "support/gcn_program.h"
#include "tests/video_core/texture_cache/cache_rig.h"
#include "tests/video_core/texture_cache/guest_runtime.h"
#include "video_core/amdgpu/cp/liverpool.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace draw_scene {

using Vulkan::Rasterizer;
namespace R = Vulkan::DynamicRules::Reg;
namespace Reg = AmdGpu::Reg;

constexpr u64 kMiB = 1ull << 20;
constexpr u64 kArenaSize = 16 * kMiB;
constexpr u32 kSize = 32;

// Arena layout (offsets).
constexpr u64 kProgramsAt = 0;
constexpr u64 kVerticesAt = 1 * kMiB;
constexpr u64 kIndicesAt = 2 * kMiB;
constexpr u64 kTextureAt = 3 * kMiB;
constexpr u64 kTarget0At = 4 * kMiB;
constexpr u64 kTarget1At = 5 * kMiB;
constexpr u64 kDepthAt = 6 * kMiB;

// The vertex program: position and one attribute from a buffer of 32-byte
// records (V# in s[0:3]) at the vertex index.
constexpr const char* kVertexText = R"(
    buffer_load_dwordx4 v[1:4], v0, s[0:3], 0 idxen
    buffer_load_dwordx4 v[5:8], v0, s[0:3], 0 idxen offset:16
    s_waitcnt vmcnt(0)
    exp param0 v5, v6, v7, v8
    exp pos0 v1, v2, v3, v4 done
    s_endpgm
)";
// The attribute as the colour of target 0.
constexpr const char* kColourText = R"(
    v_interp_p1_f32 v2, v0, attr0.x
    v_interp_p2_f32 v2, v1, attr0.x
    v_interp_p1_f32 v3, v0, attr0.y
    v_interp_p2_f32 v3, v1, attr0.y
    v_interp_p1_f32 v4, v0, attr0.z
    v_interp_p2_f32 v4, v1, attr0.z
    v_interp_p1_f32 v5, v0, attr0.w
    v_interp_p2_f32 v5, v1, attr0.w
    exp mrt0 v2, v3, v4, v5 done vm
    s_endpgm
)";
// The attribute to target 0 and its components reversed to target 1.
constexpr const char* kTwoTargetsText = R"(
    v_interp_p1_f32 v2, v0, attr0.x
    v_interp_p2_f32 v2, v1, attr0.x
    v_interp_p1_f32 v3, v0, attr0.y
    v_interp_p2_f32 v3, v1, attr0.y
    v_interp_p1_f32 v4, v0, attr0.z
    v_interp_p2_f32 v4, v1, attr0.z
    v_interp_p1_f32 v5, v0, attr0.w
    v_interp_p2_f32 v5, v1, attr0.w
    exp mrt0 v2, v3, v4, v5
    exp mrt1 v5, v4, v3, v2 done vm
    s_endpgm
)";
// The texel at the attribute's (x, y) of a T# in s[0:7] through the S# in
// s[8:11].
constexpr const char* kTextureText = R"(
    v_interp_p1_f32 v2, v0, attr0.x
    v_interp_p2_f32 v2, v1, attr0.x
    v_interp_p1_f32 v3, v0, attr0.y
    v_interp_p2_f32 v3, v1, attr0.y
    image_sample v[4:7], v[2:3], s[0:7], s[8:11] dmask:0xf
    s_waitcnt vmcnt(0)
    exp mrt0 v4, v5, v6, v7 done vm
    s_endpgm
)";

struct Vertex {
    float x, y, z, w;
    float a[4];
};

inline u32 F(float v) {
    return std::bit_cast<u32>(v);
}

inline std::array<u32, 4> VSharp(u64 base, u32 stride, u32 records) {
    // DST_SEL xyzw, number format float, data format 32_32_32_32.
    const u32 dw3 = 4u | 5u << 3 | 6u << 6 | 7u << 9 | 7u << 12 | 14u << 15;
    return {static_cast<u32>(base), static_cast<u32>(base >> 32) | stride << 16, records, dw3};
}

struct Rig {
    // `arena_at` places the guest arena at that address (0: anywhere free).
    explicit Rig(const Vulkan::Instance& instance_, u64 arena_size = kArenaSize, u64 arena_at = 0)
        : instance{instance_}, scheduler{instance_, true}, arena{arena_size, arena_at},
          programs{arena.base + kProgramsAt, kMiB, gcn_fixture::GuestArena::Borrowed{}} {}
    ~Rig() {
        scheduler.Finish();
    }
    void Wait() {
        scheduler.Finish();
        scheduler.PopPendingOperations();
    }

    const Vulkan::Instance& instance;
    Vulkan::Scheduler scheduler;
    test::BackedArena arena;
    gcn_fixture::GuestArena programs;
    AmdGpu::Liverpool liverpool;
    std::unique_ptr<Rasterizer> rasterizer;
};

inline std::optional<gcn_fixture::GuestProgram> Place(Rig& rig, const char* text, u64 hash) {
    const gcn_fixture::Assembled assembled = gcn_fixture::Assemble(text);
    if (!assembled.ok()) {
        printf("assemble failed: %s\n", assembled.error.c_str());
        return std::nullopt;
    }
    return gcn_fixture::PlaceProgram(rig.programs, assembled.words, hash);
}

// Colour target `slot`: a linear 32x32 RGBA8 unorm surface at `address`
// with `fragments_log2` samples a pixel.
inline void SetColourTarget(AmdGpu::Regs& regs, u32 slot, u64 address, u32 fragments_log2 = 0) {
    const u32 base = Reg::CbColorBase(slot);
    regs[base + AmdGpu::ColorBuffer::kBase] = static_cast<u32>(address >> 8);
    regs[base + 1] = kSize / 8 - 1;          // PITCH: tile max
    regs[base + 2] = kSize * kSize / 64 - 1; // SLICE: tile max
    regs[base + AmdGpu::ColorBuffer::kView] = 0;
    regs[base + AmdGpu::ColorBuffer::kInfo] = 10u << 2; // 8_8_8_8 unorm
    regs[base + AmdGpu::ColorBuffer::kAttrib] = cache_rig::kLinear | fragments_log2 << 15;
}

// The register file of a 32x32 draw: the viewport over the whole target,
// wide scissors, DX clip space, colour target 0 (and 1) linear RGBA8.
inline void SetTargets(AmdGpu::Regs& regs, Rig& rig, u32 targets) {
    regs[R::PaScScreenScissorBr] = kSize | kSize << 16;
    regs[R::PaScWindowScissorBr] = 0x7FFF | 0x7FFF << 16;
    regs[R::PaScGenericScissorBr] = 0x7FFF | 0x7FFF << 16;
    regs[R::PaClVteCntl] = 0x3F;
    regs[R::PaClClipCntl] = 1u << 19;
    regs[R::PaSuLineCntl] = 8;
    regs[R::PaClVport0XScale] = F(16.0f);
    regs[R::PaClVport0XScale + 1] = F(16.0f);
    regs[R::PaClVport0XScale + 2] = F(16.0f);
    regs[R::PaClVport0XScale + 3] = F(16.0f);
    regs[R::PaClVport0XScale + 4] = F(1.0f);
    regs[R::PaClVport0XScale + 5] = F(0.0f);
    u32 col_format = 0;
    u32 mask = 0;
    for (u32 i = 0; i < targets; ++i) {
        SetColourTarget(regs, i, rig.arena.Address(i == 0 ? kTarget0At : kTarget1At));
        col_format |= 9u << (4 * i);
        mask |= 0xFu << (4 * i);
    }
    regs[Reg::SpiShaderColFormat] = col_format;
    regs[Reg::CbTargetMask] = mask;
    regs[Reg::CbShaderMask] = mask;
}

inline void WriteVertices(Rig& rig, const std::vector<Vertex>& vertices) {
    std::memcpy(rig.arena.At(kVerticesAt), vertices.data(), vertices.size() * sizeof(Vertex));
    test::FireInvalidate(rig.arena.Address(kVerticesAt), vertices.size() * sizeof(Vertex));
}

inline const std::vector<Vertex> kTriangle{{-0.8f, -0.9f, 0.5f, 1.0f, {1.0f, 0.2f, 0.6f, 1.0f}},
                                           {0.7f, -0.3f, 0.5f, 1.0f, {1.0f, 0.2f, 0.6f, 1.0f}},
                                           {-0.2f, 0.85f, 0.5f, 1.0f, {1.0f, 0.2f, 0.6f, 1.0f}}};

// What a mode draws: its programs, their user data (the vertex program's
// after the vertex buffer's V# in s[0:3]) and the number of colour targets.
struct Scene {
    const char* ps_text = kColourText;
    u64 ps_hash = 0;
    u32 targets = 1;
    std::vector<u32> ps_user{};
    const char* vs_text = kVertexText;
    u64 vs_hash = 0x7A11;
    std::vector<u32> vs_user{};
    // The vertex buffer: its arena offset and its record count.
    u64 vertices_at = kVerticesAt;
    u32 vertex_records = 64;
};

// Places the programs, builds the rasterizer and writes the register file
// of the scene, with kTriangle in the vertex buffer and 3 indices a draw.
inline bool BuildScene(Rig& rig, const Scene& scene) {
    const auto vs = Place(rig, scene.vs_text, scene.vs_hash);
    const auto ps = Place(rig, scene.ps_text, scene.ps_hash);
    if (!vs || !ps) {
        return false;
    }
    rig.rasterizer = std::make_unique<Rasterizer>(rig.instance, rig.scheduler, &rig.liverpool);
    const u64 vertices = rig.arena.Address(scene.vertices_at);
    const std::array<u32, 4> vsharp = VSharp(vertices, sizeof(Vertex), scene.vertex_records);
    std::vector<u32> vs_user(vsharp.begin(), vsharp.end());
    vs_user.insert(vs_user.end(), scene.vs_user.begin(), scene.vs_user.end());
    auto regs = gcn_fixture::VertexPixelDraw(*vs, *ps, vs_user, scene.ps_user);
    AmdGpu::Regs& live = rig.liverpool.regs;
    live = *regs;
    SetTargets(live, rig, scene.targets);
    live[Reg::VgtNumInstances] = 1;
    std::memcpy(rig.arena.At(scene.vertices_at), kTriangle.data(), sizeof(Vertex) * 3);
    test::FireInvalidate(vertices, sizeof(Vertex) * 3);
    live[Reg::VgtNumIndices] = 3;
    return true;
}

// The raw-buffer V# of `bytes` bytes at `base`: 32-bit unsigned words.
inline std::array<u32, 4> RawSharp(u64 base, u32 bytes) {
    return {static_cast<u32>(base), static_cast<u32>(base >> 32) & 0xFF, bytes,
            4u | 5u << 3 | 6u << 6 | 7u << 9 | 4u << 12 | 4u << 15};
}

// The guest tests' add program (tests/guest/shaders/add_words.s, word i of
// the output = word i of the input + addend, i = group * 64 + thread) with
// its registers in queue 0's compute record: input at `input`, output at
// `output`, both `bytes` long (the input `input_bytes` when not 0); `groups`
// groups. False when llvm-mc is missing.
inline bool SetAddProgram(Rig& rig, u64 hash, u64 input, u64 output, u32 bytes, u32 addend,
                          u32 groups, u32 input_bytes = 0) {
    std::ifstream file{TOVI_GUEST_SHADERS "/add_words.s"};
    const std::string text{std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
    const auto program = Place(rig, text.c_str(), hash);
    if (!program) {
        return false;
    }
    std::vector<u32> user;
    for (const u32 word : RawSharp(input, input_bytes != 0 ? input_bytes : bytes)) {
        user.push_back(word);
    }
    for (const u32 word : RawSharp(output, bytes)) {
        user.push_back(word);
    }
    user.push_back(addend);
    AmdGpu::ComputeProgram compute = gcn_fixture::Dispatch(*program, user);
    compute.regs[AmdGpu::ComputeProgram::kDispatchInitiator] = 1;
    compute.regs[AmdGpu::ComputeProgram::kDimX] = groups;
    compute.regs[AmdGpu::ComputeProgram::kDimY] = 1;
    compute.regs[AmdGpu::ComputeProgram::kDimZ] = 1;
    rig.liverpool.MutableComputeProgram(0) = compute;
    return true;
}

// --- GPU-direct runs ------------------------------------------------------------------------

// The demo's fetch subroutine (demo/shaders/fetch.s): position and colour
// of the vertex in v0 from the two V#s of the table in s[2:3].
constexpr const char* kRunFetchText = R"(
    s_load_dwordx4 s[8:11], s[2:3], 0x0
    s_load_dwordx4 s[12:15], s[2:3], 0x4
    s_waitcnt lgkmcnt(0)
    buffer_load_format_xyzw v[4:7], v0, s[8:11], 0 idxen
    buffer_load_format_xyzw v[8:11], v0, s[12:15], 0 idxen
    s_waitcnt vmcnt(0)
    s_setpc_b64 s[0:1]
)";
constexpr u64 kRunTableAt = 7 * kMiB;
constexpr u64 kRunConstantsAt = 7 * kMiB + 0x1000;
constexpr u64 kRunVerticesB = kVerticesAt + 0x1000;

// The scene of the GPU-direct runs: tests/guest/shaders/offset_vertex.s
// with the fetch subroutine, a 4x4-pixel quad at the top left moved and
// coloured by each draw's 16-byte constant block (V# in s[4:7]), 32-bit
// indices 0 1 2 2 1 3 at kIndicesAt and at kRunIndicesB.
struct RunScene {
    std::optional<gcn_fixture::GuestProgram> fetch;
    std::vector<Vertex> quad;
};
inline std::optional<RunScene> BuildRunScene(Rig& rig) {
    std::ifstream file{TOVI_GUEST_SHADERS "/offset_vertex.s"};
    static const std::string text{std::istreambuf_iterator<char>{file},
                                  std::istreambuf_iterator<char>{}};
    RunScene scene;
    const gcn_fixture::Assembled fetch = gcn_fixture::Assemble(kRunFetchText);
    if (!fetch.ok()) {
        printf("assemble failed: %s\n", fetch.error.c_str());
        return std::nullopt;
    }
    // A subroutine: its code alone, no leading move.
    scene.fetch = gcn_fixture::PlaceProgramWithoutHeader(rig.programs, fetch.words, 0);
    if (text.empty() || !BuildScene(rig, {.ps_hash = 0x8682,
                                          .vs_text = text.c_str(),
                                          .vs_hash = 0x8683,
                                          .vs_user = {0, 0, 0, 0}})) {
        return std::nullopt;
    }
    const float s = 0.25f;
    scene.quad = {{-1.0f, -1.0f, 0.5f, 1.0f, {0.0f, 0.0f, 1.0f, 1.0f}},
                  {-1.0f + s, -1.0f, 0.5f, 1.0f, {0.0f, 0.0f, 1.0f, 1.0f}},
                  {-1.0f, -1.0f + s, 0.5f, 1.0f, {0.0f, 0.0f, 1.0f, 1.0f}},
                  {-1.0f + s, -1.0f + s, 0.5f, 1.0f, {0.0f, 0.0f, 1.0f, 1.0f}}};
    WriteVertices(rig, scene.quad);
    // Table 0 names the quad at kVerticesAt, table 1 the same bytes at
    // kRunVerticesB.
    std::memcpy(rig.arena.At(kRunVerticesB), scene.quad.data(), 4 * sizeof(Vertex));
    test::FireInvalidate(rig.arena.Address(kRunVerticesB), 4 * sizeof(Vertex));
    for (u32 t = 0; t < 2; ++t) {
        const u64 vertices = rig.arena.Address(t == 0 ? kVerticesAt : kRunVerticesB);
        const std::array<u32, 4> position = VSharp(vertices, sizeof(Vertex), 4);
        const std::array<u32, 4> colour = VSharp(vertices + 16, sizeof(Vertex), 4);
        std::memcpy(rig.arena.At(kRunTableAt + 32 * t), position.data(), 16);
        std::memcpy(rig.arena.At(kRunTableAt + 32 * t + 16), colour.data(), 16);
    }
    test::FireInvalidate(rig.arena.Address(kRunTableAt), 64);
    const std::array<u32, 6> indices{0, 1, 2, 2, 1, 3};
    std::memcpy(rig.arena.At(kIndicesAt), indices.data(), sizeof(indices));
    test::FireInvalidate(rig.arena.Address(kIndicesAt), sizeof(indices));
    AmdGpu::Regs& live = rig.liverpool.regs;
    live[Reg::VgtDmaIndexType] = 1;
    live[Reg::VgtDmaMaxSize] = 6;
    live[Reg::VgtNumIndices] = 6;
    return scene;
}

// Draw `i`'s registers: its constant block (written when `write`: the quad
// moved to cell i % 64 of the 8x8 grid of 4-pixel cells, its own red and
// green) and vertex table `table` in its user data, its indices at
// `indices`.
inline void RunStep(Rig& rig, const RunScene& scene, u32 i, u64 indices, bool write = true,
                    u32 table_index = 0) {
    AmdGpu::Regs& live = rig.liverpool.regs;
    const u64 at = kRunConstantsAt + 16 * i;
    if (write) {
        const std::array<float, 4> constant{0.25f * static_cast<float>(i % 8),
                                            0.25f * static_cast<float>(i / 8 % 8),
                                            static_cast<float>(3 * i % 256) / 255.0f,
                                            static_cast<float>(255 - 2 * i % 256) / 255.0f};
        std::memcpy(rig.arena.At(at), constant.data(), sizeof(constant));
        test::FireInvalidate(rig.arena.Address(at), sizeof(constant));
    }
    const u64 fetch = scene.fetch->address;
    const u64 table = rig.arena.Address(kRunTableAt + 32 * table_index);
    const std::array<u32, 4> block = RawSharp(rig.arena.Address(at), 16);
    const std::array<u32, 8> user{static_cast<u32>(fetch),
                                  static_cast<u32>(fetch >> 32),
                                  static_cast<u32>(table),
                                  static_cast<u32>(table >> 32),
                                  block[0],
                                  block[1],
                                  block[2],
                                  block[3]};
    for (u32 k = 0; k < user.size(); ++k) {
        live[Reg::SpiShaderPgmLoVs + Reg::UserDataFromLo + k] = user[k];
    }
    const u64 ib = rig.arena.Address(indices);
    live[Reg::VgtDmaBase] = static_cast<u32>(ib);
    live[Reg::VgtDmaBaseHi] = static_cast<u32>(ib >> 32);
}

// One indexed split draw record over the live registers, both halves on
// this thread: the front's PrepareSplitDraw with its stage words copied out, the
// front's derived vertex inputs, then the back's ExecuteDraw.
struct SplitScratch {
    std::array<std::vector<u32>, 6> user_data;
    std::array<std::vector<u32>, 6> flat;
    std::unique_ptr<AmdGpu::CpSplit::VertexInputsPayload> payload =
        std::make_unique<AmdGpu::CpSplit::VertexInputsPayload>();
};
inline void SplitDrawRecord(Rig& rig, SplitScratch& scratch) {
    Rasterizer& r = *rig.rasterizer;
    // The front as the command processor's front runs it: the split draw
    // and the stages its lookup captured, their words copied.
    AmdGpu::CpSplit::SplitDraw raw{};
    raw.args.indexed = 1;
    AmdGpu::CpSplit::FrontStages front{};
    r.PrepareSplitDraw(raw, front);
    Rasterizer::SplitDraw draw;
    static_assert(sizeof(draw) == sizeof(raw));
    std::memcpy(&draw, &raw, sizeof(draw));
    Rasterizer::BoundStages stages{};
    for (size_t i = 0; i < stages.size() && front.valid; ++i) {
        const AmdGpu::CpSplit::BoundStage& stage = front.stages[i];
        if (stage.info == nullptr) {
            continue;
        }
        scratch.user_data[i].assign(stage.user_data.begin(), stage.user_data.end());
        scratch.flat[i].assign(stage.flat.begin(), stage.flat.end());
        stages[i] = {static_cast<const Shader::Info*>(stage.info), scratch.user_data[i],
                     scratch.flat[i], stage.pgm_base};
    }
    const Shader::BoundStage& vs = stages[static_cast<size_t>(Shader::LogicalStage::Vertex)];
    const bool derived =
        vs.info != nullptr &&
        r.DeriveSplitVertexInputs(raw, {vs.info, vs.user_data, vs.flat_buf, vs.pgm_base},
                                  rig.liverpool.regs, *scratch.payload) != 0;
    scratch.payload->layout_generation = 1;
    r.ExecuteDraw(draw, stages, derived ? scratch.payload.get() : nullptr);
}

} // namespace draw_scene
