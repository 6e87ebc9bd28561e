// Draws through Vulkan::Rasterizer::Draw on the renderer's device (window
// instance, the validation layer on): GCN vertex and pixel programs
// assembled by llvm-mc and a register file written here, over a guest arena
// whose mapping the hooks report. The render targets are read back and
// compared with a CPU raster of the same triangles; reports on standard
// output. Run under Xvfb by vk_draw_test.
//   vk_draw_probe draw <row>   one scene: plain, indexed, texture, two_targets,
//                              depth; "mismatches=N covered=N" per target
//   vk_draw_probe slots        a draw of one target after one of two: the
//                              second slot holds no image
//   vk_draw_probe count        three plain draws and one of no indices: the
//                              submissions and the commands each recorded
//   vk_draw_probe rebind       pipeline binds counted by a recording
//                              dispatcher, within and across command buffers
//   vk_draw_probe queries      a draw with an occlusion query, then the
//                              batch filled up
//   vk_draw_probe memo         a scripted stream of 10,000 draws over three
//                              target sets; the memo's counters and the
//                              targets' checksum
//   vk_draw_probe special      fast-clear elimination over slices 2 to 5 and
//                              a stencil-only copy
//   vk_draw_probe hostile-target <which>  a draw whose target registers name
//                              no image, then a plain one
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "shim/window.h"
#include "support/gcn_program.h"
#include "tests/video_core/texture_cache/cache_rig.h"
#include "tests/video_core/texture_cache/guest_runtime.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_occlusion.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace {

using Vulkan::Rasterizer;
namespace R = Vulkan::DynamicRules::Reg;
namespace Reg = AmdGpu::Reg;

// Sizes and offsets below are in whole MiB, so the regions stay far larger than what is put in
// them: a 32x32 RGBA8 target takes 4096 bytes.
constexpr u64 kMiB = 1ull << 20;
constexpr u64 kArenaSize = 16 * kMiB;
// Width and height of a target in pixels. The viewport scale of 16 in SetTargets and the 16s in
// Raster are half of this value written out, so a change here has to reach both.
constexpr u32 kSize = 32;

// Arena layout (offsets).
constexpr u64 kProgramsAt = 0;
constexpr u64 kVerticesAt = 1 * kMiB;
constexpr u64 kIndicesAt = 2 * kMiB;
constexpr u64 kTextureAt = 3 * kMiB;
constexpr u64 kTarget0At = 4 * kMiB;
// The second colour target. Special draws with one target and reuses this region for the colour
// mask address.
constexpr u64 kTarget1At = 5 * kMiB;
// The depth surface. Special puts stencil 0x10000 past it and a second depth and stencil pair 1
// MiB further on, so the region up to 8 MiB has to stay free.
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

// One 32-byte record as kVertexText fetches it: the position at offset 0, the attribute at offset
// 16. Members can't be reordered or added without changing that program. Raster never reads w and
// interpolates linearly, so its results match the GPU for w = 1 only.
struct Vertex {
    float x, y, z, w;
    float a[4];
};

// The bit pattern of a float for a 32-bit register, not a conversion of its value: F(1.0f) is
// 0x3F800000.
u32 F(float v) {
    return std::bit_cast<u32>(v);
}

std::array<u32, 4> VSharp(u64 base, u32 stride, u32 records) {
    // DST_SEL xyzw, number format float, data format 32_32_32_32.
    const u32 dw3 = 4u | 5u << 3 | 6u << 6 | 7u << 9 | 7u << 12 | 14u << 15;
    // The second word holds the upper address bits below the stride, so the address must stay
    // under 2^48 or it would run into the stride. A stride of 32 adds 0x00200000.
    return {static_cast<u32>(base), static_cast<u32>(base >> 32) | stride << 16, records, dw3};
}

// Builds the texel the target is expected to hold, component 0 in the lowest byte. {1.0, 0.2, 0.6,
// 1.0} gives bytes FF, 33, 99, FF, which is 0xFF9933FF as a u32.
u32 Pack(const float c[4]) {
    u32 out = 0;
    for (u32 i = 0; i < 4; ++i) {
        // Clamped before scaling, because a value above 1 would round past 255 and spill into the
        // next component's byte.
        const float v = std::min(std::max(c[i], 0.0f), 1.0f);
        out |= static_cast<u32>(std::lround(v * 255.0f)) << (8 * i);
    }
    return out;
}

// A CPU raster of 32x32 targets: pixel centres inside a triangle (either
// winding), depth tested LESS when asked; centres on an edge are marked
// ambiguous and not compared.
struct CpuTarget {
    // Zero stands for "nothing drawn here": Compare counts nonzero texels as covered and expects
    // the GPU's target to read back as zero elsewhere.
    std::vector<u32> colour = std::vector<u32>(kSize * kSize, 0);
    // Starts at the value the depth row clears its surface to, so the first triangle passes LESS
    // on both sides.
    std::vector<float> depth = std::vector<float>(kSize * kSize, 1.0f);
    std::vector<u8> ambiguous = std::vector<u8>(kSize * kSize, 0);
};

// Tests the pixel centres against the three edges and uses the edge values as weights. Each is
// twice the area of the triangle formed by the centre and two corners, and the three add up to
// `area`, so dividing by it gives the share of each corner. Calls on the same target accumulate,
// so triangles must come in the order the GPU draws them.
void Raster(const Vertex v[3], const std::function<u32(float, float)>& shade, bool depth_test,
            CpuTarget& t) {
    // Clip space to pixels, matching the viewport registers: x = -0.8 lands at 3.2. Y isn't
    // flipped either, so y = -1 is the top edge of row 0.
    const auto sx = [](float x) { return 16.0 + 16.0 * x; };
    const auto sy = [](float y) { return 16.0 + 16.0 * y; };
    const double x0 = sx(v[0].x), y0 = sy(v[0].y), x1 = sx(v[1].x), y1 = sy(v[1].y),
                 x2 = sx(v[2].x), y2 = sy(v[2].y);
    const double area = (x1 - x0) * (y2 - y0) - (x2 - x0) * (y1 - y0);
    for (u32 y = 0; y < kSize; ++y) {
        for (u32 x = 0; x < kSize; ++x) {
            const double px = x + 0.5, py = y + 0.5;
            double e0 = (x1 - px) * (y2 - py) - (x2 - px) * (y1 - py);
            double e1 = (x2 - px) * (y0 - py) - (x0 - px) * (y2 - py);
            double e2 = (x0 - px) * (y1 - py) - (x1 - px) * (y0 - py);
            // A clockwise and a counter-clockwise triangle give edge values of opposite sign.
            // Flipping them here lets one test, none negative, decide "inside" for both.
            if (area < 0) {
                e0 = -e0;
                e1 = -e1;
                e2 = -e2;
            }
            const u32 i = y * kSize + x;
            // Done before the inside test, so a centre just outside is marked too. The test is
            // against the endless line through an edge, so centres on its extension beyond the
            // corners are left out of the comparison as well.
            if (std::abs(e0) < 1e-3 || std::abs(e1) < 1e-3 || std::abs(e2) < 1e-3) {
                t.ambiguous[i] = 1;
            }
            if (e0 < 0 || e1 < 0 || e2 < 0) {
                continue;
            }
            const double a = std::abs(area);
            const float z = static_cast<float>((e0 * v[0].z + e1 * v[1].z + e2 * v[2].z) / a);
            // Written as a negated "less" so that equal depth fails, as it does with LESS on the
            // GPU. Without a depth test the last triangle wins.
            if (depth_test && !(z < t.depth[i])) {
                continue;
            }
            t.depth[i] = z;
            // Just the first two attribute components are interpolated; `u` and `w` reach `shade`
            // as its two arguments. Flat scenes ignore them and the texture scene uses them as
            // coordinates.
            const double u = (e0 * v[0].a[0] + e1 * v[1].a[0] + e2 * v[2].a[0]) / a;
            const double w = (e0 * v[0].a[1] + e1 * v[1].a[1] + e2 * v[2].a[1]) / a;
            t.colour[i] = shade(static_cast<float>(u), static_cast<float>(w));
        }
    }
}

// Owns what a scene needs, in an order that matters. `programs` borrows the first MiB of `arena`,
// and the rasterizer is given the scheduler and the address of `liverpool`, so it is declared last
// and destroyed first.
struct Rig {
    explicit Rig(const Vulkan::Instance& instance_)
        : instance{instance_}, scheduler{instance_, true}, arena{kArenaSize},
          programs{arena.base + kProgramsAt, kMiB, gcn_fixture::GuestArena::Borrowed{}} {}
    // Finishes the GPU's work before any member goes away. This matters for the early returns,
    // which leave without the wait and rasterizer reset that end a full scene.
    ~Rig() {
        scheduler.Finish();
    }
    // Finishes submitted work, then runs the operations that were waiting on it. Mapped download
    // memory is read only after this call, since recording a copy doesn't yet fill the buffer.
    void Wait() {
        scheduler.Finish();
        scheduler.PopPendingOperations();
    }

    // A reference: main keeps the instance in an outer scope so that it outlives the rig.
    const Vulkan::Instance& instance;
    Vulkan::Scheduler scheduler;
    test::BackedArena arena;
    gcn_fixture::GuestArena programs;
    AmdGpu::Liverpool liverpool;
    // Null until BuildScene has placed both programs. The scenes reset it themselves once the GPU
    // is idle.
    std::unique_ptr<Rasterizer> rasterizer;
};

// Assembles a program and puts it into the rig's program region under the given hash. On an
// assembler error it prints the message and returns nothing, which the callers turn into status 3.
std::optional<gcn_fixture::GuestProgram> Place(Rig& rig, const char* text, u64 hash) {
    const gcn_fixture::Assembled assembled = gcn_fixture::Assemble(text);
    if (!assembled.ok()) {
        printf("assemble failed: %s\n", assembled.error.c_str());
        return std::nullopt;
    }
    return gcn_fixture::PlaceProgram(rig.programs, assembled.words, hash);
}

// The register file of a 32x32 draw: the viewport over the whole target,
// wide scissors, DX clip space, colour target 0 (and 1) linear RGBA8.
void SetTargets(AmdGpu::Regs& regs, Rig& rig, u32 targets) {
    // Right edge in the low half, bottom edge in the high half: 0x00200020 for 32x32. This is the
    // scissor that matches the target; the next two are wide enough never to cut it.
    regs[R::PaScScreenScissorBr] = kSize | kSize << 16;
    regs[R::PaScWindowScissorBr] = 0x7FFF | 0x7FFF << 16;
    regs[R::PaScGenericScissorBr] = 0x7FFF | 0x7FFF << 16;
    regs[R::PaClVteCntl] = 0x3F;
    regs[R::PaClClipCntl] = 1u << 19;
    regs[R::PaSuLineCntl] = 8;
    // Scale and offset pairs for x, y and z. X and y map -1..1 to 0..32, the same mapping Raster
    // has built in.
    regs[R::PaClVport0XScale] = F(16.0f);
    regs[R::PaClVport0XScale + 1] = F(16.0f);
    regs[R::PaClVport0XScale + 2] = F(16.0f);
    regs[R::PaClVport0XScale + 3] = F(16.0f);
    // Depth keeps its value (scale 1, offset 0), so a vertex z of 0.5 is 0.5 in the depth buffer
    // and Raster can compare z directly.
    regs[R::PaClVport0XScale + 4] = F(1.0f);
    regs[R::PaClVport0XScale + 5] = F(0.0f);
    u32 col_format = 0;
    u32 mask = 0;
    for (u32 i = 0; i < targets; ++i) {
        const u32 base = Reg::CbColorBase(i);
        // Each index above 0 gets the same address, so `targets` may be at most 2.
        const u64 address = rig.arena.Address(i == 0 ? kTarget0At : kTarget1At);
        // The register counts in units of 256 bytes, so the low eight address bits are dropped and
        // the target must be aligned to that.
        regs[base + AmdGpu::ColorBuffer::kBase] = static_cast<u32>(address >> 8);
        // Sizes are stored as the number of 8x8 tiles minus one: 32 / 8 - 1 = 3 for the pitch and
        // 1024 / 64 - 1 = 15 for the slice.
        regs[base + 1] = kSize / 8 - 1;          // PITCH: tile max
        regs[base + 2] = kSize * kSize / 64 - 1; // SLICE: tile max
        regs[base + AmdGpu::ColorBuffer::kView] = 0;
        regs[base + AmdGpu::ColorBuffer::kInfo] = 10u << 2; // 8_8_8_8 unorm
        regs[base + AmdGpu::ColorBuffer::kAttrib] = cache_rig::kLinear;
        // Four bits per target in both words. Two targets give a column format of 0x99 and a mask
        // of 0xFF, one target 0x9 and 0xF.
        col_format |= 9u << (4 * i);
        mask |= 0xFu << (4 * i);
    }
    regs[Reg::SpiShaderColFormat] = col_format;
    regs[Reg::CbTargetMask] = mask;
    regs[Reg::CbShaderMask] = mask;
}

// Stores the vertices and then reports the range as written. The store comes first so that an
// upload caused by the report finds the new bytes. The descriptor made in BuildScene covers 64
// records, which is the limit for a scene.
void WriteVertices(Rig& rig, const std::vector<Vertex>& vertices) {
    std::memcpy(rig.arena.At(kVerticesAt), vertices.data(), vertices.size() * sizeof(Vertex));
    test::FireInvalidate(rig.arena.Address(kVerticesAt), vertices.size() * sizeof(Vertex));
}

// Target `slot`'s image read back (after the draws), RGBA8 texels.
std::vector<u32> ReadTarget(Rig& rig, u32 slot) {
    // Reads the slot as the latest draw left it, so a later draw with other targets changes what
    // this returns.
    const auto& targets = rig.rasterizer->TargetSlots();
    const Common::SlotId id = targets.color[slot].image_id;
    // The caller gets an empty vector, which Compare reports as "missing" rather than as
    // mismatches.
    if (!id || !rig.rasterizer->GetTextureCache().IsImageLive(id)) {
        printf("target%u: no image (pipelines built %u)\n", slot,
               rig.rasterizer->GetPipelineCache().GetCounters().pipelines_built);
        return {};
    }
    VideoCore::Image& image = rig.rasterizer->GetTextureCache().GetImage(id);
    const u64 size = u64{kSize} * kSize * 4;
    // Host-visible memory for one mip and one layer without row padding: 32 * 32 * 4 = 4096 bytes.
    VideoCore::Buffer out{rig.instance,
                          rig.scheduler,
                          VideoCore::MemoryUsage::Download,
                          0,
                          vk::BufferUsageFlagBits::eTransferDst,
                          size};
    vk::BufferImageCopy region{};
    region.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1};
    region.imageExtent = vk::Extent3D{kSize, kSize, 1};
    image.Download({&region, 1}, out.Handle(), 0, size);
    // The copy was only recorded so far. The wait makes the bytes valid for the memcpy below, and
    // `out` has to stay alive until then because the command uses it.
    rig.Wait();
    std::vector<u32> texels(kSize * kSize);
    std::memcpy(texels.data(), out.MappedData(), size);
    return texels;
}

// Compares channel by channel and prints one summary line. `covered` is counted from the expected
// picture, so it shows that the scene drew something worth comparing, while `mismatches` also
// takes in pixels that should have stayed empty.
void Compare(const char* name, const std::vector<u32>& got, const CpuTarget& want) {
    if (got.size() != want.colour.size()) {
        printf("%s missing\n", name);
        return;
    }
    u32 mismatches = 0, covered = 0, compared = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        if (want.ambiguous[i]) {
            continue;
        }
        // Counts pixels left after the ambiguous ones. In the texture row the diagonal passes
        // through 32 centres (x + y = 31), so 1024 - 32 = 992 remain.
        ++compared;
        covered += want.colour[i] != 0 ? 1 : 0;
        bool same = true;
        for (u32 c = 0; c < 4; ++c) {
            const int a = static_cast<int>((got[i] >> (8 * c)) & 0xFF);
            const int b = static_cast<int>((want.colour[i] >> (8 * c)) & 0xFF);
            // One step of difference per channel is accepted, since the GPU and Pack may round a
            // value to neighbouring steps.
            same = same && std::abs(a - b) <= 1;
        }
        // Details are printed for the first four mismatches, but the increment runs for every one,
        // so the total stays right.
        if (!same && mismatches++ < 4) {
            printf("  %s (%zu,%zu) got %08x want %08x\n", name, i % kSize, i / kSize, got[i],
                   want.colour[i]);
        }
    }
    printf("%s mismatches=%u covered=%u compared=%u\n", name, mismatches, covered, compared);
}

// Places the programs, builds the rasterizer and writes the register file
// of a draw with `targets` colour targets and the pixel program `ps_text`.
bool BuildScene(Rig& rig, const char* ps_text, u64 ps_hash, u32 targets,
                const std::vector<u32>& ps_user = {}) {
    const auto vs = Place(rig, kVertexText, 0x7A11);
    const auto ps = Place(rig, ps_text, ps_hash);
    if (!vs || !ps) {
        return false;
    }
    // Built after both programs are placed, so a false return leaves the rig without a rasterizer.
    rig.rasterizer = std::make_unique<Rasterizer>(rig.instance, rig.scheduler, &rig.liverpool);
    const u64 vertices = rig.arena.Address(kVerticesAt);
    // Describes 64 records whatever the scene writes later, which lets WriteVertices run after the
    // registers are set up.
    const std::array<u32, 4> vsharp = VSharp(vertices, sizeof(Vertex), 64);
    auto regs = gcn_fixture::VertexPixelDraw(*vs, *ps, vsharp, ps_user);
    AmdGpu::Regs& live = rig.liverpool.regs;
    // Replaces the whole register file. A register set before BuildScene is lost, so scenes make
    // their changes after it; SetTargets has to follow for the same reason.
    live = *regs;
    SetTargets(live, rig, targets);
    // The number of indices is left to the scene, which must set it before its first draw.
    live[Reg::VgtNumInstances] = 1;
    return true;
}

const std::vector<Vertex> kTriangle{{-0.8f, -0.9f, 0.5f, 1.0f, {1.0f, 0.2f, 0.6f, 1.0f}},
                                    {0.7f, -0.3f, 0.5f, 1.0f, {1.0f, 0.2f, 0.6f, 1.0f}},
                                    {-0.2f, 0.85f, 0.5f, 1.0f, {1.0f, 0.2f, 0.6f, 1.0f}}};

// Prepares the memory and registers of one row, draws it on the GPU, rasters the same triangles on
// the CPU and compares the two. Returns 3 when the scene can't be built and 2 for an unknown row,
// which is noticed only after the scene is built.
int DrawRow(Rig& rig, const std::string& row) {
    const char* ps_text = row == "texture"       ? kTextureText
                          : row == "two_targets" ? kTwoTargetsText
                                                 : kColourText;
    std::vector<u32> ps_user;
    if (row == "texture") {
        // A 4x4 texture of distinct texels, sampled nearest.
        const u64 texture = rig.arena.Address(kTextureAt);
        const AmdGpu::Image tsharp = cache_rig::Descriptor(
            texture, AmdGpu::DataFormat::Format8_8_8_8, AmdGpu::NumberFormat::Unorm, 4, 4, 0,
            cache_rig::kLinear, AmdGpu::ImageType::Color2D);
        // The row length in texels as the cache computes it for this descriptor. A linear surface
        // may have rows longer than the 4 visible texels, so the rows are placed by this pitch and
        // not by the width.
        const u32 pitch = VideoCore::ImageInfo{tsharp, false}.mips[0].pitch;
        for (u32 y = 0; y < 4; ++y) {
            for (u32 x = 0; x < 4; ++x) {
                // Red tells the texels apart by itself, green and blue name the row and column.
                // The texel at (1, 2) is 0xFF50A087: 1 * 80, 2 * 80 and 9 * 15. The largest
                // values, 240 and 225, still fit a byte.
                const u32 texel = 0xFF000000u | (x * 80) << 16 | (y * 80) << 8 | (x + 4 * y) * 15;
                std::memcpy(rig.arena.At(kTextureAt + (u64{y} * pitch + x) * 4), &texel, 4);
            }
        }
        // Covers the four rows including their padding.
        test::FireInvalidate(texture, 4 * pitch * 4);
        // The user data is laid out as kTextureText reads it: eight words of T# for s[0:7], then
        // four words of S# for s[8:11].
        ps_user.assign(tsharp.dw.begin(), tsharp.dw.end());
        ps_user.resize(12, 0); // S#: wrap, point filters
    }
    const u32 targets = row == "two_targets" ? 2 : 1;
    // The hash comes from the length of the row's name, so "indexed" and "texture" share one. A
    // process draws a single row, so the two programs never meet.
    if (!BuildScene(rig, ps_text, 0x7B00 + row.size(), targets, ps_user)) {
        return 3;
    }
    Rasterizer& r = *rig.rasterizer;
    AmdGpu::Regs& live = rig.liverpool.regs;

    CpuTarget want0, want1;
    // Packs the colour once and returns a shader that ignores its coordinates. This fits triangles
    // whose three corners carry the same attribute, where interpolation changes nothing.
    const auto flat = [](const float a[4]) { return [c = Pack(a)](float, float) { return c; }; };
    if (row == "plain" || row == "two_targets") {
        const std::vector<Vertex>& tri = kTriangle;
        WriteVertices(rig, tri);
        live[Reg::VgtNumIndices] = 3;
        r.Draw(false, 0);
        Raster(tri.data(), flat(tri[0].a), false, want0);
        // The first triangle's attribute back to front, as kTwoTargetsText exports it to target 1:
        // 0xFF3399FF against 0xFF9933FF in target 0. The plain row computes it too but doesn't
        // compare it.
        const float reversed[4] = {1.0f, 0.6f, 0.2f, 1.0f};
        Raster(tri.data(), flat(reversed), false, want1);
    } else if (row == "indexed") {
        // Four vertices, two triangles picked by 32-bit indices.
        const std::vector<Vertex> quad{{-0.9f, -0.7f, 0.5f, 1.0f, {0.0f, 1.0f, 0.0f, 1.0f}},
                                       {0.6f, -0.8f, 0.5f, 1.0f, {0.0f, 1.0f, 0.0f, 1.0f}},
                                       {0.8f, 0.9f, 0.5f, 1.0f, {0.0f, 1.0f, 0.0f, 1.0f}},
                                       {-0.7f, 0.6f, 0.5f, 1.0f, {0.0f, 1.0f, 0.0f, 1.0f}}};
        WriteVertices(rig, quad);
        // Triangles 0-1-3 and 3-1-2 share the edge between vertices 1 and 3. Vertex 3 comes before
        // 2 in the buffer order of neither, so a draw that ignored the indices would show another
        // shape.
        const std::array<u32, 6> indices{0, 1, 3, 3, 1, 2};
        std::memcpy(rig.arena.At(kIndicesAt), indices.data(), sizeof(indices));
        test::FireInvalidate(rig.arena.Address(kIndicesAt), sizeof(indices));
        const u64 ib = rig.arena.Address(kIndicesAt);
        // The index address goes in as a low and a high word, unlike the target addresses, which
        // are shifted by eight bits.
        live[Reg::VgtDmaBase] = static_cast<u32>(ib);
        live[Reg::VgtDmaBaseHi] = static_cast<u32>(ib >> 32);
        live[Reg::VgtDmaIndexType] = 1;
        live[Reg::VgtDmaMaxSize] = 6;
        live[Reg::VgtNumIndices] = 6;
        r.Draw(true, 0);
        for (u32 t = 0; t < 2; ++t) {
            const Vertex v[3] = {quad[indices[3 * t]], quad[indices[3 * t + 1]],
                                 quad[indices[3 * t + 2]]};
            Raster(v, flat(quad[0].a), false, want0);
        }
    } else if (row == "texture") {
        // Two triangles over the whole target, the attribute running 0..1.
        const std::vector<Vertex> quad{{-1.0f, -1.0f, 0.5f, 1.0f, {0.0f, 0.0f, 0.0f, 0.0f}},
                                       {1.0f, -1.0f, 0.5f, 1.0f, {1.0f, 0.0f, 0.0f, 0.0f}},
                                       {-1.0f, 1.0f, 0.5f, 1.0f, {0.0f, 1.0f, 0.0f, 0.0f}},
                                       {-1.0f, 1.0f, 0.5f, 1.0f, {0.0f, 1.0f, 0.0f, 0.0f}},
                                       {1.0f, -1.0f, 0.5f, 1.0f, {1.0f, 0.0f, 0.0f, 0.0f}},
                                       {1.0f, 1.0f, 0.5f, 1.0f, {1.0f, 1.0f, 0.0f, 0.0f}}};
        WriteVertices(rig, quad);
        live[Reg::VgtNumIndices] = 6;
        r.Draw(false, 0);
        // Repeats the upload formula for the nearest texel: u = 0.3 gives 1.2 and so column 1. The
        // cap at 3 handles a coordinate of exactly 1.0, which would otherwise give column 4.
        const auto texel = [](float u, float v) {
            const u32 x = std::min(3u, static_cast<u32>(u * 4.0f));
            const u32 y = std::min(3u, static_cast<u32>(v * 4.0f));
            return 0xFF000000u | (x * 80) << 16 | (y * 80) << 8 | (x + 4 * y) * 15;
        };
        Raster(&quad[0], texel, false, want0);
        Raster(&quad[3], texel, false, want0);
    } else if (row == "depth") {
        // Z32 float depth target, 1D-tiled; cleared to 1.0 by the first
        // draw's pass, then LESS with writes.
        const u64 depth = rig.arena.Address(kDepthAt);
        live[Reg::DbZInfo] = 3u | 5u << 20;
        live[0xA012] = static_cast<u32>(depth >> 8); // DB_Z_READ_BASE
        live[0xA014] = static_cast<u32>(depth >> 8); // DB_Z_WRITE_BASE
        // Pitch and height in tiles minus one, in one word: 3 | 3 << 11 = 0x1803.
        live[0xA016] = (kSize / 8 - 1) | (kSize / 8 - 1) << 11;
        live[0xA017] = kSize * kSize / 64 - 1;
        live[Reg::DbDepthControl] = 1u << 1 | 1u << 2 | 1u << 4; // z, z writes, LESS
        live[0xA00B] = F(1.0f);                                  // DB_DEPTH_CLEAR
        const std::vector<Vertex> tris{
            {-0.9f, -0.9f, 0.5f, 1.0f, {1.0f, 0.0f, 0.0f, 1.0f}},
            {0.8f, -0.6f, 0.5f, 1.0f, {1.0f, 0.0f, 0.0f, 1.0f}},
            {-0.5f, 0.8f, 0.5f, 1.0f, {1.0f, 0.0f, 0.0f, 1.0f}},
            // Behind the first.
            {-0.3f, -0.95f, 0.7f, 1.0f, {0.0f, 1.0f, 0.0f, 1.0f}},
            {0.95f, 0.1f, 0.7f, 1.0f, {0.0f, 1.0f, 0.0f, 1.0f}},
            {0.1f, 0.9f, 0.7f, 1.0f, {0.0f, 1.0f, 0.0f, 1.0f}},
            // In front of both.
            {-0.6f, 0.2f, 0.3f, 1.0f, {0.0f, 0.0f, 1.0f, 1.0f}},
            {0.3f, -0.1f, 0.3f, 1.0f, {0.0f, 0.0f, 1.0f, 1.0f}},
            {0.4f, 0.7f, 0.3f, 1.0f, {0.0f, 0.0f, 1.0f, 1.0f}},
        };
        WriteVertices(rig, tris);
        // Three vertices per draw. The nine in the buffer are reached by moving the index offset
        // between draws.
        live[Reg::VgtNumIndices] = 3;
        // The clear pass: no colour written, the depth cleared by the pass.
        live[0xA000] = 1; // DB_RENDER_CONTROL: depth clear
        // With the mask at zero the clearing draw leaves the colour target alone, so the first
        // triangle's pixels can't come from this draw. The mask and the clear bit are both put
        // back before the real draws.
        live[Reg::CbTargetMask] = 0;
        r.Draw(false, 0);
        live[0xA000] = 0;
        live[Reg::CbTargetMask] = 0xF;
        for (u32 t = 0; t < 3; ++t) {
            // Added to the vertex index: for t = 2 the draw fetches records 6 to 8.
            live[0xA102] = 3 * t; // VGT_INDX_OFFSET
            r.Draw(false, 0);
            // The CPU picture keeps its depth across the three calls. The triangle at 0.7 shows
            // only where the one at 0.5 isn't, and the last one at 0.3 covers both.
            Raster(&tris[3 * t], flat(tris[3 * t].a), true, want0);
        }
    } else {
        printf("unknown row\n");
        return 2;
    }
    // Finishes the draws before the target images are looked up and copied.
    rig.Wait();
    Compare("target0", ReadTarget(rig, 0), want0);
    if (targets == 2) {
        Compare("target1", ReadTarget(rig, 1), want1);
    }
    // The rasterizer owns objects the GPU may still use, so the work is finished before it is
    // destroyed.
    rig.Wait();
    rig.rasterizer.reset();
    return 0;
}

// Commands recorded on the scheduler's current record state so far.
u64 Recorded(Rig& rig) {
    // The sum of two counters of the current state. Count reads it right before and after one draw
    // and looks only for a change, not at the number.
    const auto& state = rig.scheduler.CurrentState();
    return state.record_calls[0] + state.record_calls[1];
}

// Checks that a draw clears target slots it doesn't use. The colour registers and masks of target
// 1 stay set for the second draw; what changes is the pixel program and its export format.
int Slots(Rig& rig) {
    if (!BuildScene(rig, kTwoTargetsText, 0x7C01, 2)) {
        return 3;
    }
    const auto one = Place(rig, kColourText, 0x7C02);
    if (!one) {
        return 3;
    }
    Rasterizer& r = *rig.rasterizer;
    AmdGpu::Regs& live = rig.liverpool.regs;
    WriteVertices(rig, kTriangle);
    live[Reg::VgtNumIndices] = 3;
    r.Draw(false, 0);
    const auto& slots = r.TargetSlots();
    printf("two targets: slot0=%d slot1=%d\n", slots.color[0].image_id ? 1 : 0,
           slots.color[1].image_id ? 1 : 0);
    // The same registers but a pixel program writing target 0 only.
    gcn_fixture::SetStageProgram(live, Reg::SpiShaderPgmLoPs, *one, 0x00000081, 0);
    // Drops the second target's four bits: 0x99 becomes 0x9.
    live[Reg::SpiShaderColFormat] = 9;
    r.Draw(false, 0);
    // An index of 0xFFFFFFFF is an empty slot. Any other value means the image of the draw before
    // is still there.
    printf("one target: slot0=%d slot1=%s\n", slots.color[0].image_id ? 1 : 0,
           slots.color[1].image_id.index == 0xFFFFFFFF ? "none" : "stale");
    rig.Wait();
    // Both draws give target 0 the same colour over the same triangle, so one raster is the
    // expected picture for the two together.
    Compare("target0", ReadTarget(rig, 0), [] {
        CpuTarget want;
        const u32 c = Pack(kTriangle[0].a);
        Raster(
            kTriangle.data(), [c](float, float) { return c; }, false, want);
        return want;
    }());
    rig.Wait();
    rig.rasterizer.reset();
    return 0;
}

// One plain draw, then the same draw with one target register a game could
// write: the process goes on, the draw records nothing into the target,
// and the next plain draw is drawn again.
int HostileTarget(Rig& rig, const std::string& which) {
    // The draw with the changed registers is the first one into the target here. Nothing has been
    // drawn before it, so a target of zeros afterwards shows that it wrote no colour.
    if (!BuildScene(rig, kColourText, 0x7E01, 1)) {
        return 3;
    }
    Rasterizer& r = *rig.rasterizer;
    AmdGpu::Regs& live = rig.liverpool.regs;
    WriteVertices(rig, kTriangle);
    live[Reg::VgtNumIndices] = 3;
    const u32 info = Reg::CbColorBase(0) + AmdGpu::ColorBuffer::kInfo;
    const u32 attrib = Reg::CbColorBase(0) + AmdGpu::ColorBuffer::kAttrib;
    const u64 depth = rig.arena.Address(kDepthAt);
    // The restore after the draw goes by position, so the order of this list and of the four
    // assignments must agree.
    const std::array<u32, 4> saved{live[info], live[attrib], live[Reg::DbZInfo],
                                   live[Reg::DbDepthControl]};
    if (which == "format-15") {
        live[info] = 15u << 2;
    } else if (which == "format-without-host") {
        live[info] = 4u << 2 | 1u << 8; // 32-bit snorm
    } else if (which == "tile-29") {
        live[attrib] = 29;
    } else if (which == "z-format-2" || which == "stencil-z-0") {
        // These two rows leave the colour target valid and change the depth side: one turns on the
        // depth test with z format 2, the other the stencil test with z format 0 and a stencil
        // format.
        live[Reg::DbZInfo] = (which == "z-format-2" ? 2u : 0u) | 5u << 20;
        live[Reg::DbStencilInfo] = which == "z-format-2" ? 0u : 1u;
        live[Reg::DbZReadBase] = static_cast<u32>(depth >> 8);
        live[Reg::DbStencilReadBase] = static_cast<u32>(depth >> 8);
        live[0xA016] = (kSize / 8 - 1) | (kSize / 8 - 1) << 11;
        live[0xA017] = kSize * kSize / 64 - 1;
        live[Reg::DbDepthControl] = which == "z-format-2" ? 1u << 1 : 1u; // z or stencil
    } else {
        return 2;
    }
    r.Draw(false, 0);
    live[info] = saved[0];
    live[attrib] = saved[1];
    live[Reg::DbZInfo] = saved[2];
    live[Reg::DbDepthControl] = saved[3];
    rig.Wait();
    const std::vector<u32> after_hostile = ReadTarget(rig, 0);
    // An empty readback also counts as untouched, because all_of is true for no elements.
    // ReadTarget's "no image" line tells the two cases apart.
    const bool untouched = std::ranges::all_of(after_hostile, [](u32 t) { return t == 0; });
    // The same draw with the saved values back. It must produce the full triangle, which shows
    // that the earlier draw left no lasting state behind.
    r.Draw(false, 0);
    rig.Wait();
    CpuTarget want;
    const u32 c = Pack(kTriangle[0].a);
    Raster(
        kTriangle.data(), [c](float, float) { return c; }, false, want);
    printf("hostile-target %s untouched=%d\n", which.c_str(), untouched ? 1 : 0);
    Compare("target0", ReadTarget(rig, 0), want);
    rig.Wait();
    rig.rasterizer.reset();
    return 0;
}

// Three plain draws (submissions counted by ticks, commands by the record
// state), then a draw of no indices.
int Count(Rig& rig) {
    if (!BuildScene(rig, kColourText, 0x7D01, 1)) {
        return 3;
    }
    Rasterizer& r = *rig.rasterizer;
    AmdGpu::Regs& live = rig.liverpool.regs;
    WriteVertices(rig, kTriangle);
    live[Reg::VgtNumIndices] = 3;
    // Done outside the measurement, so that first-time work doesn't add to the numbers below.
    r.Draw(false, 0); // uploads and pipeline built
    rig.Wait();
    // The tick moves on with each submission, so the difference is how many happened during the
    // three draws. It is 0 if they all stay in the open command buffer.
    const u64 tick = rig.scheduler.CurrentTick();
    for (u32 i = 0; i < 3; ++i) {
        r.Draw(false, 0);
    }
    printf("submissions=%llu\n",
           static_cast<unsigned long long>(rig.scheduler.CurrentTick() - tick));
    live[Reg::VgtNumIndices] = 0;
    // Taken after the plain draws and directly before the empty one, so only what the empty draw
    // records can change it.
    const u64 before = Recorded(rig);
    r.Draw(false, 0);
    printf("empty draw recorded=%d\n", Recorded(rig) != before ? 1 : 0);
    rig.Wait();
    rig.rasterizer.reset();
    return 0;
}

// A recording dispatcher: every graphics pipeline bind is counted before it
// goes to the driver.
std::atomic<u32> g_graphics_binds{0};
// The driver's own function, saved by Rebind. It must be set before the counting function is
// installed, since that calls through it without a check.
PFN_vkCmdBindPipeline g_bind_pipeline = nullptr;
// Stands in for the driver's entry point, so it passes on every bind, counted or not; a bind it
// swallowed would leave the following draw without its pipeline. The counter is atomic because
// commands may reach the dispatcher on a recording thread.
void VKAPI_PTR CountingBindPipeline(VkCommandBuffer cmdbuf, VkPipelineBindPoint point,
                                    VkPipeline pipeline) {
    if (point == VK_PIPELINE_BIND_POINT_GRAPHICS) {
        ++g_graphics_binds;
    }
    g_bind_pipeline(cmdbuf, point, pipeline);
}

// Counts how often the rasterizer binds a pipeline when the same draw repeats, first within one
// command buffer and then after a flush. Vulkan state doesn't carry over to a new command buffer,
// so a bind is needed again there.
int Rebind(Rig& rig) {
    if (!BuildScene(rig, kColourText, 0x7E01, 1)) {
        return 3;
    }
    Rasterizer& r = *rig.rasterizer;
    AmdGpu::Regs& live = rig.liverpool.regs;
    WriteVertices(rig, kTriangle);
    live[Reg::VgtNumIndices] = 3;
    // Builds the pipeline and does the uploads before counting starts. The wait after it also
    // closes the command buffer, so the counted draws begin in a new one.
    r.Draw(false, 0);
    rig.Wait();
    g_bind_pipeline = VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdBindPipeline;
    VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdBindPipeline = CountingBindPipeline;
    for (u32 i = 0; i < 3; ++i) {
        r.Draw(false, 0);
    }
    // Lets recorded commands reach the dispatcher first. Reading the counter earlier could miss
    // binds that are still queued.
    rig.scheduler.DrainRecording();
    const u32 same_buffer = g_graphics_binds.load();
    r.Flush();
    r.Draw(false, 0);
    rig.scheduler.DrainRecording();
    printf("binds same buffer=%u after new buffer=%u\n", same_buffer,
           g_graphics_binds.load() - same_buffer);
    rig.Wait();
    // Put back after the wait, when no recording can still be calling the counting function.
    VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdBindPipeline = g_bind_pipeline;
    rig.rasterizer.reset();
    return 0;
}

// Takes one query through a draw and then allocates directly until the batch has none left, to
// show how the end of a batch is reported. Returns 4 when the rasterizer offers no occlusion
// queries.
int Queries(Rig& rig) {
    if (!BuildScene(rig, kColourText, 0x7F01, 1)) {
        return 3;
    }
    Rasterizer& r = *rig.rasterizer;
    Vulkan::OcclusionQueries* queries = r.GetOcclusionQueries();
    if (queries == nullptr) {
        printf("no occlusion queries\n");
        return 4;
    }
    AmdGpu::Regs& live = rig.liverpool.regs;
    WriteVertices(rig, kTriangle);
    live[Reg::VgtNumIndices] = 3;
    r.Draw(false, 0);
    printf("after draw in flight=%u\n", queries->InFlight());
    // Starts at 1 for the query the draw above has already taken.
    u32 allocated = 1;
    u32 last = 0;
    // Ends on kNoQuery, so `last` holds that value when it is printed as "next".
    while ((last = queries->AllocateQuery(0x1234)) != Vulkan::OcclusionQueries::kNoQuery) {
        ++allocated;
    }
    printf("batch allocated=%u next=%#x overflowed=%d\n", allocated, last,
           queries->BatchOverflowed() ? 1 : 0);
    rig.Wait();
    r.OnSubmit();
    rig.Wait();
    r.OnSubmit();
    printf("after submit in flight=%u\n", queries->InFlight());
    rig.rasterizer.reset();
    return 0;
}

// A scripted stream of draws over three target sets (target 0; targets 0
// and 1 at other addresses; target 0 with depth), switching every few
// draws; the memo's counters and a checksum of the targets at the end.
int Memo(Rig& rig) {
    // Built with two targets so that both colour register sets are filled in. The loop then
    // switches between them by mask and address.
    if (!BuildScene(rig, kTwoTargetsText, 0x8001, 2)) {
        return 3;
    }
    Rasterizer& r = *rig.rasterizer;
    AmdGpu::Regs& live = rig.liverpool.regs;
    WriteVertices(rig, kTriangle);
    live[Reg::VgtNumIndices] = 3;
    const u32 base0 = live[Reg::CbColorBase(0)];
    const u32 base1 = live[Reg::CbColorBase(1)];
    const u64 depth = rig.arena.Address(kDepthAt);
    constexpr u32 kDraws = 10'000;
    for (u32 i = 0; i < kDraws; ++i) {
        // Seven draws per set: draws 0 to 6 use set 0, 7 to 13 set 1, 14 to 20 set 2, and 21
        // starts again at set 0. Runs of equal draws and regular changes both occur.
        const u32 set = (i / 7) % 3;
        live[Reg::CbTargetMask] = set == 1 ? 0xFF : 0x0F;
        // Set 1 swaps the two addresses, so the same memory is bound to a different slot than in
        // the other sets. State remembered per slot has to notice this.
        live[Reg::CbColorBase(0)] = set == 1 ? base1 : base0;
        live[Reg::CbColorBase(1)] = set == 1 ? base0 : base1;
        // Set 2 alone has a depth surface. The address and size registers below are written for
        // every set, so between the sets depth differs in its format and control words.
        live[Reg::DbZInfo] = set == 2 ? (3u | 5u << 20) : 0;
        live[0xA012] = static_cast<u32>(depth >> 8);
        live[0xA014] = static_cast<u32>(depth >> 8);
        live[0xA016] = (kSize / 8 - 1) | (kSize / 8 - 1) << 11;
        live[0xA017] = kSize * kSize / 64 - 1;
        live[Reg::DbDepthControl] = set == 2 ? (1u << 1 | 1u << 2 | 7u << 4) : 0;
        r.Draw(false, 0);
        // Ten times in the run, after draws 999, 1999 and so on, the command buffer is submitted
        // in the middle of the stream, so remembered state also has to survive that.
        if (i % 1000 == 999) {
            r.Flush();
            r.OnSubmit();
        }
    }
    rig.Wait();
    const auto& c = r.MemoCounters();
    printf("memo draws=%llu hits=%llu begin_hits=%llu verify_prepare=%llu verify_begin=%llu "
           "mismatches=%llu\n",
           static_cast<unsigned long long>(c.draws), static_cast<unsigned long long>(c.hits),
           static_cast<unsigned long long>(c.begin_hits),
           static_cast<unsigned long long>(c.verify_prepare),
           static_cast<unsigned long long>(c.verify_begin),
           static_cast<unsigned long long>(c.mismatches));
    u64 checksum = 0;
    for (u32 slot = 0; slot < 2; ++slot) {
        for (const u32 texel : ReadTarget(rig, slot)) {
            // Depends on the order of the texels and wraps at 64 bits. It starts at zero, so
            // leading zero texels leave it unchanged, and a slot without an image adds nothing.
            checksum = checksum * 1099511628211ull + texel;
        }
    }
    printf("checksum=%016llx\n", static_cast<unsigned long long>(checksum));
    rig.Wait();
    rig.rasterizer.reset();
    return 0;
}

// Fast-clear elimination over slices 2 to 5 of a 6-slice target, twice; a
// stencil-only copy between two depth-stencil surfaces.
int Special(Rig& rig) {
    if (!BuildScene(rig, kColourText, 0x8101, 1)) {
        return 3;
    }
    Rasterizer& r = *rig.rasterizer;
    AmdGpu::Regs& live = rig.liverpool.regs;
    auto& cache = r.GetTextureCache();
    const u32 target = Reg::CbColorBase(0);
    // A guest address for the mask data in the second target's region, which this one-target scene
    // doesn't use.
    const u64 cmask = rig.arena.Address(kTarget1At);
    live[target + 2] = kSize * kSize / 64 - 1;
    // First slice 2 in the low bits, last slice 5 from bit 13, both included. The image therefore
    // needs six layers though the draw touches four.
    live[target + AmdGpu::ColorBuffer::kView] = 2 | 5u << 13;
    live[target + AmdGpu::ColorBuffer::kInfo] = 10u << 2 | 1u << 13; // fast clear
    live[Reg::CbColorCmask(0)] = static_cast<u32>(cmask >> 8);
    live[target + AmdGpu::ColorBuffer::kClearWord0] = 0xFF8040C0u;
    live[Reg::CbColorControl] = 2u << 4 | 0xCC0000;
    r.Draw(false, 0);
    // Looked up after each of the two draws, to show what the first did to the mask and whether
    // the second changed it.
    const auto first = cache.FindMetadata(cmask);
    r.Draw(false, 0);
    const auto second = cache.FindMetadata(cmask);
    // A missing record prints as 0 too.
    printf("mask first=%#x second=%#x\n", first ? first->clear_mask : 0,
           second ? second->clear_mask : 0);
    // Slice 3 holds the clear colour, slice 0 what guest memory held.
    {
        // Describes the image from the registers as they stand, so this has to run before the
        // stencil part below rewrites them.
        VideoCore::TextureCache::ImageDesc desc{
            VideoCore::ImageInfo{live.GetColorBuffer(0), AmdGpu::CbDbExtent{}},
            VideoCore::ImageViewInfo{live.GetColorBuffer(0)},
            VideoCore::TextureCache::BindingType::RenderTarget};
        const Common::SlotId id = cache.FindImage(desc, false);
        VideoCore::Image& image = cache.GetImage(id);
        const u64 size = u64{kSize} * kSize * 4;
        VideoCore::Buffer out{rig.instance,
                              rig.scheduler,
                              VideoCore::MemoryUsage::Download,
                              0,
                              vk::BufferUsageFlagBits::eTransferDst,
                              2 * size};
        // Two copies into one buffer: slice 3 in the first 4096 bytes, slice 0 in the next 4096.
        // Slice 3 lies inside the view's range and slice 0 outside it.
        std::array<vk::BufferImageCopy, 2> regions{};
        for (u32 i = 0; i < 2; ++i) {
            regions[i].bufferOffset = i * size;
            regions[i].imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, i == 0 ? 3u : 0u, 1};
            regions[i].imageExtent = vk::Extent3D{kSize, kSize, 1};
        }
        image.Download(regions, out.Handle(), 0, 2 * size);
        rig.Wait();
        u32 slice3 = 0, slice0 = 0;
        // Texel 17 of the top row, 68 bytes into its slice. The same pixel is taken from both
        // slices.
        std::memcpy(&slice3, out.MappedData() + 4 * 17, 4);
        std::memcpy(&slice0, out.MappedData() + size + 4 * 17, 4);
        printf("layers=%u slice3=%08x slice0=%08x\n", image.info.layers, slice3, slice0);
    }

    // Stencil-only copy: read surfaces (depth 0.25, stencil 7) to write
    // surfaces (depth 0.75, stencil 1).
    live[Reg::CbColorControl] = 0;
    live[Reg::DbZInfo] = 3u | 5u << 20;
    live[0xA011] = 1; // DB_STENCIL_INFO: 8-bit stencil
    const u64 read = rig.arena.Address(kDepthAt);
    const u64 write = rig.arena.Address(kDepthAt + kMiB);
    live[0xA012] = static_cast<u32>(read >> 8);
    // Stencil lies 0x10000 past its depth plane. The 32x32 float depth needs 4096 bytes, so the
    // two don't overlap.
    live[0xA013] = static_cast<u32>((read + 0x10000) >> 8);
    live[0xA014] = static_cast<u32>(write >> 8);
    live[0xA015] = static_cast<u32>((write + 0x10000) >> 8);
    live[0xA016] = (kSize / 8 - 1) | (kSize / 8 - 1) << 11;
    live[0xA017] = kSize * kSize / 64 - 1;
    live[0xA002] = 0; // DB_DEPTH_VIEW: slice 0
    live[0xA003] = 1u << 28 | 1u << 30;
    AmdGpu::DepthBuffer block;
    // Copies the run of depth registers starting at DbZInfo into the descriptor block, so the
    // registers above must be written first.
    std::memcpy(block.regs.data(), &live.reg_array[Reg::DbZInfo], sizeof(block.regs));
    // The same register block gives two images: the flag picks the read or the write addresses.
    const auto desc = [&](bool write_surface) {
        return VideoCore::TextureCache::ImageDesc{
            VideoCore::ImageInfo{block, 1, 0, AmdGpu::CbDbExtent{}, write_surface},
            VideoCore::ImageViewInfo{block, AmdGpu::DepthView{0}, AmdGpu::DepthControl{0}},
            VideoCore::TextureCache::BindingType::DepthTarget};
    };
    auto source_desc = desc(false);
    auto destination_desc = desc(true);
    const Common::SlotId source = cache.FindImage(source_desc, false);
    const Common::SlotId destination = cache.FindImage(destination_desc, false);
    // Fills an image directly, without a guest draw. The transition comes first because a Vulkan
    // depth-stencil clear needs the image in a layout such as transfer destination, the one named
    // in the command.
    const auto clear = [&](Common::SlotId id, float d, u32 stencil) {
        VideoCore::Image& image = cache.GetImage(id);
        image.Transit(vk::ImageLayout::eTransferDstOptimal, vk::AccessFlagBits2::eTransferWrite);
        auto borrow = rig.scheduler.BorrowCommandBuffer();
        borrow.Get().clearDepthStencilImage(
            image.GetImage(), vk::ImageLayout::eTransferDstOptimal,
            vk::ClearDepthStencilValue{d, stencil},
            vk::ImageSubresourceRange{image.aspect_mask, 0, 1, 0, 1});
    };
    // The two images get different depth and stencil values, so the result shows which plane
    // moved: depth 0.75 with stencil 7 means stencil was copied and depth was not.
    clear(source, 0.25f, 7);
    clear(destination, 0.75f, 1);
    // Classified from the registers alone, before the draw, so the report shows which path they
    // select.
    printf("class=%s\n",
           std::string(Vulkan::DrawClassName(Rasterizer::ClassifyDraw(live))).c_str());
    r.Draw(false, 0);
    // Read the destination's depth and stencil back.
    VideoCore::Image& image = cache.GetImage(destination);
    // A number of pixels here, not bytes. The buffer takes five bytes per pixel: four of depth,
    // then one of stencil.
    const u64 size = u64{kSize} * kSize;
    VideoCore::Buffer out{rig.instance,
                          rig.scheduler,
                          VideoCore::MemoryUsage::Download,
                          0,
                          vk::BufferUsageFlagBits::eTransferDst,
                          5 * size};
    std::array<vk::BufferImageCopy, 2> regions{};
    regions[0].imageSubresource = {vk::ImageAspectFlagBits::eDepth, 0, 0, 1};
    regions[0].imageExtent = vk::Extent3D{kSize, kSize, 1};
    // Vulkan copies the two aspects separately, so stencil gets its own region behind the 4096
    // bytes of depth.
    regions[1].bufferOffset = 4 * size;
    regions[1].imageSubresource = {vk::ImageAspectFlagBits::eStencil, 0, 0, 1};
    regions[1].imageExtent = vk::Extent3D{kSize, kSize, 1};
    image.Download(regions, out.Handle(), 0, 5 * size);
    rig.Wait();
    float d = 0;
    // Pixel 40 is (8, 1): its depth is at byte 160, its stencil at byte 4096 + 40 = 4136.
    std::memcpy(&d, out.MappedData() + 4 * 40, 4);
    const u32 stencil = out.MappedData()[4 * size + 40];
    printf("destination depth=%.2f stencil=%u\n", d, stencil);
    rig.rasterizer.reset();
    return 0;
}

} // namespace

// Runs one scene per process. The exit status is the scene's: 0 when it ran to its end, 2 for an
// unknown mode or row, 3 or 4 when it couldn't be set up. Mismatches don't change it; they are
// only in the printed report.
int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    // Unbuffered, so the lines printed before a crash still reach whoever reads the output.
    setvbuf(stdout, nullptr, _IONBF, 0);
    const std::string mode = argv[1];
    const std::string arg = argc > 2 ? argv[2] : "";
    // Set up before the rig exists, so it is in place before the first access to guest memory.
    test::ForwardGuestFaults();
    Frontend::StartWindowThread("Tovi draw probe", 320, 200);
    Frontend::WindowSDL* window = g_window.load();
    int status = 2;
    {
        // The nested scopes fix the order of teardown: the rig with its scheduler and rasterizer
        // first, then the wait for the device, then the instance.
        Vulkan::Instance instance{*window, -1, true, false};
        {
            Rig rig{instance};
            if (mode == "draw") {
                status = DrawRow(rig, arg);
            } else if (mode == "slots") {
                status = Slots(rig);
            } else if (mode == "count") {
                status = Count(rig);
            } else if (mode == "rebind") {
                status = Rebind(rig);
            } else if (mode == "queries") {
                status = Queries(rig);
            } else if (mode == "memo") {
                status = Memo(rig);
            } else if (mode == "special") {
                status = Special(rig);
            } else if (mode == "hostile-target") {
                status = HostileTarget(rig, arg);
            }
        }
        static_cast<void>(instance.GetDevice().waitIdle());
    }
    // Printed after the instance is gone, so its presence shows that the teardown finished as
    // well.
    printf("end\n");
    fflush(stdout);
    // Leaves without running static destructors or waiting for the window thread. _exit doesn't
    // flush stdio, hence the flush before it.
    _exit(status);
}
