// The draw path's memos (texture bind memo, draw-repeat memo, render-state
// memo, prepared pipelines) through Vulkan::Rasterizer::Draw on the
// renderer's device (window instance, the validation layer on), with the
// switches of the environment; reports on standard output. Run under Xvfb
// by vk_draw_memo_test.
//   vk_memo_probe stream    10,000 textured draws with churn (two textures
//                           alternating, a new image every 777 draws, the
//                           CPU rewriting a texture and the vertices, two
//                           samplers, two pixel programs, two targets,
//                           submissions every 1,000 draws): the memos'
//                           counters (and the flat census's) and a
//                           checksum of both targets
//   vk_memo_probe window    262,244 textured draws (one window of the
//                           bind-memo statistics and a few more): the
//                           target's checksum
//   vk_memo_probe heap      2,000 textured draws from an arena in the heap
//                           window whose vertex V# moves between three
//                           copies of the quad in one buffer, the texture
//                           alternating and, in the second half, one user
//                           clip plane enabled and moved: the memos'
//                           counters and the target's checksum
//   vk_memo_probe pushes    96 draws of an 8x8 quad coloured by four words
//                           of the pixel stage's user data: every third
//                           draw moves the quad and changes the colour,
//                           and a submission falls between two draws of a
//                           group now and then: the memos' counters and the
//                           target's checksum
//   vk_memo_probe hostile-ROW  a textured quad drawn three times, then
//                           three times after a change a guest may make
//                           behind repeated draws (ROW: rewrite, the pixel
//                           program rewritten in place by other code of the
//                           same length; unmap, the target's memory
//                           unmapped; twin, an image of the target's shape
//                           in another format registered over it; texture,
//                           the T# swapped; filter, the S# changed), then
//                           three times after its undo: the memos'
//                           counters and a checksum of the target after
//                           the change's draws and after the undo's
//   vk_memo_probe transit   a texture viewed from its second level drawn
//                           again and again; between two draws the level is
//                           taken to another layout behind the state
//                           version's back: the transition skip's counters
//                           and the level's tracked layout after the draw
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/fault_monitor.h"
#include "support/gcn_program.h"
#include "support/probe_main.h"
#include "tests/video_core/renderer_vulkan/draw_scene.h"
#include "tests/video_core/renderer_vulkan/vk_probe_main.h"
#include "tests/video_core/texture_cache/cache_rig.h"
#include "tests/video_core/texture_cache/guest_runtime.h"
#include "video_core/buffer_cache/cache/buffer.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_repeat.h"
#include "video_core/renderer_vulkan/binding/vk_rasterizer_tex_memo.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace vk_memo_probe {

namespace {

using namespace draw_scene;

constexpr u64 kTextureB = kTextureAt + 64 * 1024;
constexpr u64 kTextureC = kTextureAt + 128 * 1024;

unsigned long long U(u64 v) {
    return static_cast<unsigned long long>(v);
}

// A 4x4 RGBA8 texture at arena offset `at` whose texels follow `seed`; its
// T# (levels: the T#'s base and last level).
AmdGpu::Image Texture(Rig& rig, u64 at, u32 seed, u32 base_level = 0, u32 last_level = 0) {
    const u64 address = rig.arena.Address(at);
    AmdGpu::Image tsharp = cache_rig::Descriptor(address, AmdGpu::DataFormat::Format8_8_8_8,
                                                 AmdGpu::NumberFormat::Unorm, 4, 4, last_level,
                                                 cache_rig::kLinear, AmdGpu::ImageType::Color2D);
    tsharp.dw[3] |= base_level << 12;
    const VideoCore::ImageInfo info{tsharp, false};
    const u32 pitch = info.mips[0].pitch;
    for (u32 y = 0; y < 4; ++y) {
        for (u32 x = 0; x < 4; ++x) {
            const u32 texel = 0xFF000000u | ((x * 80 + seed) & 0xFF) << 16 |
                              ((y * 80 + seed * 3) & 0xFF) << 8 | ((x + 4 * y) * 15 + seed) % 256;
            std::memcpy(rig.arena.At(at + (u64{y} * pitch + x) * 4), &texel, 4);
        }
    }
    test::FireInvalidate(address, info.guest_size);
    return tsharp;
}

// The quad over the whole target, the attribute running 0..1.
const std::vector<Vertex> kQuad{{-1.0f, -1.0f, 0.5f, 1.0f, {0.0f, 0.0f, 0.0f, 0.0f}},
                                {1.0f, -1.0f, 0.5f, 1.0f, {1.0f, 0.0f, 0.0f, 0.0f}},
                                {-1.0f, 1.0f, 0.5f, 1.0f, {0.0f, 1.0f, 0.0f, 0.0f}},
                                {-1.0f, 1.0f, 0.5f, 1.0f, {0.0f, 1.0f, 0.0f, 0.0f}},
                                {1.0f, -1.0f, 0.5f, 1.0f, {1.0f, 0.0f, 0.0f, 0.0f}},
                                {1.0f, 1.0f, 0.5f, 1.0f, {1.0f, 1.0f, 0.0f, 0.0f}}};

// The pixel stage's user data: T# then S#.
void SetPixelUser(Rig& rig, const AmdGpu::Image& tsharp, bool linear) {
    AmdGpu::Regs& live = rig.liverpool.regs;
    const u32 at = AmdGpu::Reg::SpiShaderPgmLoPs + AmdGpu::Reg::UserDataFromLo;
    for (u32 i = 0; i < 8; ++i) {
        live[at + i] = tsharp.dw[i];
    }
    live[at + 8] = 0;
    live[at + 9] = 0;
    live[at + 10] = linear ? (1u << 20 | 1u << 22) : 0; // xy mag and min filters
    live[at + 11] = 0;
}

bool BuildTextured(Rig& rig, const AmdGpu::Image& tsharp, u64 ps_hash) {
    std::vector<u32> ps_user(tsharp.dw.begin(), tsharp.dw.end());
    ps_user.resize(12, 0);
    if (!BuildScene(rig, {.ps_text = kTextureText, .ps_hash = ps_hash, .ps_user = ps_user})) {
        return false;
    }
    WriteVertices(rig, kQuad);
    rig.liverpool.regs[Reg::VgtNumIndices] = 6;
    return true;
}

std::vector<u32> ReadImage(Rig& rig, Common::SlotId id) {
    auto& cache = rig.rasterizer->GetTextureCache();
    if (!id || !cache.IsImageLive(id)) {
        return {};
    }
    VideoCore::Image& image = cache.GetImage(id);
    const u64 size = u64{kSize} * kSize * 4;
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
    rig.Wait();
    std::vector<u32> texels(kSize * kSize);
    std::memcpy(texels.data(), out.MappedData(), size);
    return texels;
}

void PrintCounters(Rasterizer& r) {
    const Vulkan::TexMemo::Stats& t = Vulkan::TexMemo::Counters();
    printf("texmemo stages=%llu tex_hits=%llu tex_verified=%llu tex_mismatches=%llu "
           "transit_mismatches=%llu\n",
           U(t.total_stages), U(t.total_hits), U(t.total_verified), U(t.total_mismatches),
           U(t.transit_mismatches));
    printf("texmemo window key=%llu tex_gen=%llu smp_gen=%llu dirty_image=%llu excluded=%llu\n",
           U(t.misses[0]), U(t.misses[2]), U(t.misses[3]), U(t.misses[6]), U(t.misses[1]));
    const Vulkan::DrawRepeatCounters& d = r.RepeatCounters();
    printf("repeat draws=%llu repeats=%llu repeat_verified=%llu repeat_mismatches=%llu "
           "ineligible=%llu key=%llu recorded_between=%llu dirty_epoch=%llu cache_gen=%llu "
           "gated=%llu\n",
           U(d.draws), U(d.repeats), U(d.verified), U(d.mismatches), U(d.ineligible), U(d.key),
           U(d.recorded_between), U(d.dirty_epoch), U(d.cache_gen), U(d.gated));
    printf("repeat heap=%llu heap_repeats=%llu clip_refused=%llu clip_repeats=%llu "
           "kept_emissions=%llu kept_keys=%llu\n",
           U(d.heap), U(d.heap_repeats), U(d.clip_refused), U(d.clip_repeats), U(d.kept_emissions),
           U(d.kept_keys));
    printf("repeat why global=%llu dma=%llu written=%llu formatted=%llu special=%llu "
           "image_written=%llu flatbuf=%llu\n",
           U(d.why[0]), U(d.why[1]), U(d.why[2]), U(d.why[3]), U(d.why[4]), U(d.why[5]),
           U(d.why[6]));
    const Vulkan::FlatCensusCounters& f = Vulkan::FlatCensus();
    printf("census eligible=%llu same=%llu match=%llu liftable=%llu formatted=%llu\n",
           U(f.draws[0]), U(f.same[0]), U(f.match[0]), U(f.draws[1]), U(f.formatted));
    const auto& m = r.MemoCounters();
    printf("render_state draws=%llu hits=%llu mismatches=%llu\n", U(m.draws), U(m.hits),
           U(m.mismatches));
}

int Stream(Rig& rig) {
    const AmdGpu::Image a = Texture(rig, kTextureAt, 1);
    const AmdGpu::Image b = Texture(rig, kTextureB, 2);
    if (!BuildTextured(rig, a, 0x8401)) {
        return 3;
    }
    const auto second = Place(rig, kTextureText, 0x8402);
    if (!second) {
        return 3;
    }
    const u32 first_lo = rig.liverpool.regs[Reg::SpiShaderPgmLoPs];
    const u32 first_hi = rig.liverpool.regs[Reg::SpiShaderPgmLoPs + Reg::PgmHiFromLo];
    Rasterizer& r = *rig.rasterizer;
    AmdGpu::Regs& live = rig.liverpool.regs;
    const u32 base0 = live[Reg::CbColorBase(0)];
    const u32 base1 = static_cast<u32>(rig.arena.Address(kTarget1At) >> 8);
    constexpr u32 kDraws = 10'000;
    for (u32 i = 0; i < kDraws; ++i) {
        AmdGpu::Image tsharp = (i / 5) % 2 == 0 ? a : b;
        if (i % 777 == 700) {
            // A new image each time: the texture cache's structure moves.
            tsharp = Texture(rig, kTextureC + (i / 777) * 4096, i);
        }
        if (i % 500 == 250) {
            Texture(rig, kTextureAt, i); // the CPU rewrites texture A
        }
        if (i % 2000 == 1500) {
            WriteVertices(rig, kQuad);
        }
        SetPixelUser(rig, tsharp, (i / 300) % 2 == 1);
        const bool other_program = (i / 2500) % 2 == 1;
        live[Reg::SpiShaderPgmLoPs] =
            other_program ? static_cast<u32>(second->address >> 8) : first_lo;
        live[Reg::SpiShaderPgmLoPs + Reg::PgmHiFromLo] =
            other_program ? static_cast<u32>(second->address >> 40) : first_hi;
        live[Reg::CbColorBase(0)] = (i / 50) % 2 == 0 ? base0 : base1;
        r.Draw(false, 0);
        if (i % 1000 == 999) {
            r.Flush();
            r.OnSubmit();
        }
    }
    rig.Wait();
    PrintCounters(r);
    u64 checksum = 0;
    u32 nonzero = 0;
    for (const u32 base : {base0, base1}) {
        live[Reg::CbColorBase(0)] = base;
        auto& cache = r.GetTextureCache();
        VideoCore::TextureCache::ImageDesc desc{
            VideoCore::ImageInfo{live.GetColorBuffer(0), AmdGpu::CbDbExtent{}},
            VideoCore::ImageViewInfo{live.GetColorBuffer(0)},
            VideoCore::TextureCache::BindingType::RenderTarget};
        for (const u32 texel : ReadImage(rig, cache.FindImage(desc, false))) {
            checksum = checksum * 1099511628211ull + texel;
            nonzero += texel != 0 ? 1 : 0;
        }
    }
    printf("targets checksum=%016llx nonzero=%u\n", U(checksum), nonzero);
    rig.Wait();
    rig.rasterizer.reset();
    return 0;
}

// The texture program with its texel's components reversed: the same
// length as kTextureText, another picture.
constexpr const char* kReversedTextureText = R"(
    v_interp_p1_f32 v2, v0, attr0.x
    v_interp_p2_f32 v2, v1, attr0.x
    v_interp_p1_f32 v3, v0, attr0.y
    v_interp_p2_f32 v3, v1, attr0.y
    image_sample v[4:7], v[2:3], s[0:7], s[8:11] dmask:0xf
    s_waitcnt vmcnt(0)
    exp mrt0 v7, v6, v5, v4 done vm
    s_endpgm
)";

int Hostile(Rig& rig, const std::string& which) {
    const AmdGpu::Image a = Texture(rig, kTextureAt, 1);
    const AmdGpu::Image b = Texture(rig, kTextureB, 2);
    if (!BuildTextured(rig, a, 0x8501)) {
        return 3;
    }
    const auto reversed = Place(rig, kReversedTextureText, 0x8502);
    if (!reversed) {
        return 3;
    }
    Rasterizer& r = *rig.rasterizer;
    AmdGpu::Regs& live = rig.liverpool.regs;
    auto& cache = r.GetTextureCache();
    const u64 ps_at = u64{live[Reg::SpiShaderPgmLoPs]} << 8 |
                      u64{live[Reg::SpiShaderPgmLoPs + Reg::PgmHiFromLo]} << 40;
    // The program's code and record (seven words), as placed.
    const u64 program_bytes = reversed->record + 7 * 4 - reversed->address;
    std::vector<u8> original(program_bytes);
    std::vector<u8> other(program_bytes);
    std::memcpy(original.data(), reinterpret_cast<const void*>(ps_at), program_bytes);
    std::memcpy(other.data(), reinterpret_cast<const void*>(reversed->address), program_bytes);
    const auto write_program = [&](const std::vector<u8>& bytes) {
        std::memcpy(reinterpret_cast<void*>(ps_at), bytes.data(), bytes.size());
        test::FireInvalidate(ps_at, bytes.size());
    };
    const u64 target_at = rig.arena.Address(kTarget0At);
    const u64 target_bytes = u64{kSize} * kSize * 4;
    // An image of the target's shape in another format of its size, found
    // by its exact format (registered beside the target's).
    const auto twin = [&] {
        AmdGpu::ColorBuffer block = live.GetColorBuffer(0);
        block.regs[AmdGpu::ColorBuffer::kInfo] = 10u << 2 | 4u << 8; // 8_8_8_8 uint
        VideoCore::TextureCache::ImageDesc desc{VideoCore::ImageInfo{block, AmdGpu::CbDbExtent{}},
                                                VideoCore::ImageViewInfo{block},
                                                VideoCore::TextureCache::BindingType::Texture};
        cache.FindImage(desc, true);
    };
    struct Row {
        const char* name;
        std::function<void()> change;
        std::function<void()> undo;
    };
    const std::vector<Row> rows = {
        {"rewrite", [&] { write_program(other); }, [&] { write_program(original); }},
        {"unmap", [&] { cache.UnmapMemory(target_at, target_bytes); }, [] {}},
        {"twin", twin, [] {}},
        {"texture", [&] { SetPixelUser(rig, b, false); }, [&] { SetPixelUser(rig, a, false); }},
        {"filter", [&] { SetPixelUser(rig, a, true); }, [&] { SetPixelUser(rig, a, false); }},
    };
    const auto found =
        std::find_if(rows.begin(), rows.end(), [&](const Row& row) { return which == row.name; });
    if (found == rows.end()) {
        return 2;
    }
    const auto draws = [&] {
        for (u32 i = 0; i < 3; ++i) {
            r.Draw(false, 0);
        }
    };
    // The target after the draws of the change (nothing read or recorded
    // between them and the repeats before), then after those of its undo.
    u64 checksum = 0;
    u32 nonzero = 0;
    const auto read = [&] {
        VideoCore::TextureCache::ImageDesc desc{
            VideoCore::ImageInfo{live.GetColorBuffer(0), AmdGpu::CbDbExtent{}},
            VideoCore::ImageViewInfo{live.GetColorBuffer(0)},
            VideoCore::TextureCache::BindingType::RenderTarget};
        for (const u32 texel : ReadImage(rig, cache.FindImage(desc, false))) {
            checksum = checksum * 1099511628211ull + texel;
            nonzero += texel != 0 ? 1 : 0;
        }
    };
    draws();
    found->change();
    draws();
    read();
    found->undo();
    draws();
    read();
    rig.Wait();
    PrintCounters(r);
    printf("targets checksum=%016llx nonzero=%u\n", U(checksum), nonzero);
    rig.Wait();
    rig.rasterizer.reset();
    return 0;
}

// The heap window's first address.
constexpr u64 kHeapWindowAt = 0x2'4800'0000ull;

int Heap(Rig& rig) {
    // The draws run where the command processor's would (the back-clean
    // tracker answers that thread).
    Common::FaultMonitor::t_is_cp_thread = true;
    const AmdGpu::Image a = Texture(rig, kTextureAt, 1);
    const AmdGpu::Image b = Texture(rig, kTextureB, 2);
    if (!BuildTextured(rig, a, 0x8701)) {
        return 3;
    }
    // Three copies of the quad, 2 KiB apart, each bound with 64 records:
    // the texture as it is, mirrored in x, mirrored in y (a repeat bound at
    // the stored copy instead of its own draws another picture).
    constexpr u64 kCopy = 2048;
    for (u64 k = 1; k < 3; ++k) {
        std::vector<Vertex> copy = kQuad;
        for (Vertex& v : copy) {
            v.a[k - 1] = 1.0f - v.a[k - 1];
        }
        std::memcpy(rig.arena.At(kVerticesAt + k * kCopy), copy.data(),
                    copy.size() * sizeof(Vertex));
        test::FireInvalidate(rig.arena.Address(kVerticesAt + k * kCopy),
                             copy.size() * sizeof(Vertex));
    }
    Rasterizer& r = *rig.rasterizer;
    AmdGpu::Regs& live = rig.liverpool.regs;
    const u32 vs_user = Reg::SpiShaderPgmLoVs + Reg::UserDataFromLo;
    // The whole copies' range first, so that one buffer holds all three.
    for (const u32 word : {0u, 1u, 2u, 3u}) {
        live[vs_user + word] = VSharp(rig.arena.Address(kVerticesAt), sizeof(Vertex),
                                      3 * kCopy / sizeof(Vertex))[word];
    }
    r.Draw(false, 0);
    constexpr u32 kDraws = 2'000;
    constexpr u32 kPlanes = 0xA16F; // PA_CL_UCP_0_X
    for (u32 i = 0; i < kDraws; ++i) {
        const u64 at = rig.arena.Address(kVerticesAt + ((i / 3) % 3) * kCopy);
        const std::array<u32, 4> vsharp = VSharp(at, sizeof(Vertex), 64);
        for (u32 word = 0; word < 4; ++word) {
            live[vs_user + word] = vsharp[word];
        }
        SetPixelUser(rig, (i / 50) % 2 == 0 ? a : b, false);
        if (i >= kDraws / 2) {
            // Plane 0 keeps x <= 0.75 or 0.85, moved 25 draws after each
            // texture change: a repeat drawn with the stored draw's planes
            // clips at the other place.
            live[Reg::PaClClipCntl] = (1u << 19) | 1u;
            live[kPlanes + 0] = F(-1.0f);
            live[kPlanes + 1] = 0;
            live[kPlanes + 2] = 0;
            live[kPlanes + 3] = F(0.75f + static_cast<float>(((i + 25) / 100) % 2) * 0.1f);
        }
        r.Draw(false, 0);
        if (i % 500 == 499) {
            r.Flush();
            r.OnSubmit();
        }
    }
    rig.Wait();
    PrintCounters(r);
    u64 checksum = 0;
    for (const u32 texel : ReadImage(rig, r.TargetSlots().color[0].image_id)) {
        checksum = checksum * 1099511628211ull + texel;
    }
    printf("heap draws=%u checksum=%016llx\n", kDraws, U(checksum));
    rig.Wait();
    rig.rasterizer.reset();
    return 0;
}

// The pixel stage's user data s[0:3] as the colour of target 0.
constexpr const char* kUserColourText = R"(
    v_mov_b32 v2, s0
    v_mov_b32 v3, s1
    v_mov_b32 v4, s2
    v_mov_b32 v5, s3
    exp mrt0 v2, v3, v4, v5 done vm
    s_endpgm
)";

int Pushes(Rig& rig) {
    if (!BuildScene(rig,
                    {.ps_text = kUserColourText, .ps_hash = 0x8801, .ps_user = {0, 0, 0, 0}})) {
        return 3;
    }
    WriteVertices(rig, kQuad);
    Rasterizer& r = *rig.rasterizer;
    AmdGpu::Regs& live = rig.liverpool.regs;
    live[Reg::VgtNumIndices] = 6;
    const u32 ps_user = Reg::SpiShaderPgmLoPs + Reg::UserDataFromLo;
    constexpr u32 kDraws = 96;
    for (u32 i = 0; i < kDraws; ++i) {
        // Group g = i / 3 of 32: the quad (4x4 half extent) in cell g of
        // a 4x4 grid of 8x8 cells (two passes over it), its colour from g.
        const u32 g = i / 3;
        const u32 cell = g % 16;
        live[R::PaClVport0XScale + 0] = F(4.0f);
        live[R::PaClVport0XScale + 1] = F(4.0f + 8.0f * static_cast<float>(cell % 4));
        live[R::PaClVport0XScale + 2] = F(4.0f);
        live[R::PaClVport0XScale + 3] = F(4.0f + 8.0f * static_cast<float>(cell / 4));
        live[ps_user + 0] = F(static_cast<float>(g % 5) / 4.0f);
        live[ps_user + 1] = F(static_cast<float>(g % 7) / 6.0f);
        live[ps_user + 2] = F(static_cast<float>(g % 3) / 2.0f);
        live[ps_user + 3] = F(1.0f);
        r.Draw(false, 0);
        if (i % 7 == 3) {
            // The next draw repeats on a new command buffer.
            r.Flush();
            r.OnSubmit();
        }
    }
    rig.Wait();
    PrintCounters(r);
    u64 checksum = 0;
    u32 nonzero = 0;
    for (const u32 texel : ReadImage(rig, r.TargetSlots().color[0].image_id)) {
        checksum = checksum * 1099511628211ull + texel;
        nonzero += texel != 0 ? 1 : 0;
    }
    printf("pushes draws=%u checksum=%016llx nonzero=%u\n", kDraws, U(checksum), nonzero);
    rig.Wait();
    rig.rasterizer.reset();
    return 0;
}

// 262,144 textured draws (a binding statistics window) and a few more,
// alternating two textures; the targets' checksum.
int Window(Rig& rig) {
    const AmdGpu::Image a = Texture(rig, kTextureAt, 1);
    const AmdGpu::Image b = Texture(rig, kTextureB, 2);
    if (!BuildTextured(rig, a, 0x8601)) {
        return 3;
    }
    Rasterizer& r = *rig.rasterizer;
    constexpr u32 kDraws = 262'144 + 100;
    for (u32 i = 0; i < kDraws; ++i) {
        SetPixelUser(rig, (i / 3) % 2 == 0 ? a : b, false);
        r.Draw(false, 0);
        if (i % 4096 == 4095) {
            r.Flush();
            r.OnSubmit();
            rig.Wait();
        }
    }
    rig.Wait();
    u64 checksum = 0;
    for (const u32 texel : ReadImage(rig, r.TargetSlots().color[0].image_id)) {
        checksum = checksum * 1099511628211ull + texel;
    }
    printf("window draws=%u checksum=%016llx\n", kDraws, U(checksum));
    rig.rasterizer.reset();
    return 0;
}

int Transit(Rig& rig) {
    // Two levels, the T# viewing the second: every binding transitions a
    // part of the image.
    const AmdGpu::Image tsharp = Texture(rig, kTextureAt, 7, 1, 1);
    if (!BuildTextured(rig, tsharp, 0x8501)) {
        return 3;
    }
    Rasterizer& r = *rig.rasterizer;
    auto& cache = r.GetTextureCache();
    for (u32 i = 0; i < 4; ++i) {
        r.Draw(false, 0);
    }
    const VideoCore::ImageInfo info{tsharp, false};
    const Common::SlotId id = cache.FindImageFromRange(info.guest_address, info.guest_size, false);
    if (!id) {
        printf("transit: no texture image\n");
        return 4;
    }
    VideoCore::Image& image = cache.GetImage(id);
    const VideoCore::SubresourceRange level1{1, 0, 1, 1};
    const Vulkan::TexMemo::Stats& t = Vulkan::TexMemo::Counters();
    printf("before sites=%llu skipped=%llu mismatches=%llu\n", U(t.transit_sites),
           U(t.transit_skipped), U(t.transit_mismatches));
    // A real transition the state version does not see.
    const u64 version = image.backing->state_version;
    image.Transit(vk::ImageLayout::eTransferDstOptimal, vk::AccessFlagBits2::eTransferWrite,
                  level1);
    image.backing->state_version = version;
    r.Draw(false, 0);
    r.Draw(false, 0);
    printf("after sites=%llu skipped=%llu mismatches=%llu layout=%s\n", U(t.transit_sites),
           U(t.transit_skipped), U(t.transit_mismatches),
           vk::to_string(Vulkan::TrackedLayout(image, level1)).c_str());
    rig.Wait();
    PrintCounters(r);
    rig.rasterizer.reset();
    return 0;
}

} // namespace

// The bindless resolve and the A2 material layer over the real caches (the
// tables themselves are not made on this device, so no descriptor is
// written): a repeated texture hits, another takes the next slot, hostile
// T#s (unmapped, zero) end as failures or ordinary images, the material
// memo answers a repeated material, and the ordinary draw still works.
int Bindless(Rig& rig) {
    const AmdGpu::Image a = Texture(rig, kTextureAt, 1);
    const AmdGpu::Image b = Texture(rig, kTextureB, 2);
    if (!BuildTextured(rig, a, 0x8411)) {
        return 3;
    }
    Rasterizer& r = *rig.rasterizer;
    r.Draw(false, 0);
    // The stage's flattened user data is the lookup's: look up after every
    // change of the T#.
    const Vulkan::GraphicsPipeline* pipeline = r.GetPipelineCache().GetGraphicsPipeline();
    const auto use = [&](const AmdGpu::Image& tsharp) {
        SetPixelUser(rig, tsharp, false);
        pipeline = r.GetPipelineCache().GetGraphicsPipeline();
    };
    if (pipeline == nullptr) {
        printf("no pipeline\n");
        return 3;
    }
    std::array<u32, 32> indices{};
    std::array<vk::ImageView, 32> views{};
    std::array<vk::Sampler, 32> samplers{};
    std::array<Common::SlotId, 32> ids{};
    u32 images = 0;
    u32 sampler_count = 0;
    const auto resolve = [&] {
        return r.BindlessResolve(pipeline, indices.data(), views.data(), samplers.data(), images,
                                 sampler_count, true, nullptr, ids.data());
    };
    bool ok = resolve();
    printf("first ok=%d images=%u samplers=%u slot=%u view=%d sampler=%d id=%d\n", ok ? 1 : 0,
           images, sampler_count, indices[0], views[0] ? 1 : 0, samplers[0] ? 1 : 0,
           ids[0] ? 1 : 0);
    ok = resolve();
    const Vulkan::BindlessStats& stats = r.BindlessState().table.Stats();
    printf("again ok=%d slot=%u hits=%llu\n", ok ? 1 : 0, indices[0], U(stats.image_hits));
    use(b);
    ok = resolve();
    printf("other ok=%d slot=%u\n", ok ? 1 : 0, indices[0]);

    // Hostile T#s: an address far past the mapping, then a zero address.
    AmdGpu::Image hostile = b;
    const u64 far = rig.arena.Address(0) + (u64{1} << 36);
    hostile.dw[0] = static_cast<u32>(far >> 8);
    hostile.dw[1] = (hostile.dw[1] & ~0xFFu) | static_cast<u32>((far >> 40) & 0xFF);
    use(hostile);
    ok = pipeline != nullptr && resolve();
    printf("far resolved=%d\n", ok ? 1 : 0);
    AmdGpu::Image null_image = b;
    null_image.dw[0] = 0;
    null_image.dw[1] &= ~0xFFu;
    use(null_image);
    ok = pipeline != nullptr && resolve();
    printf("null resolved=%d fails1=%llu\n", ok ? 1 : 0, U(stats.fails[1]));

    // The material layer: a repeated material through the memo.
    use(a);
    const Shader::Info* fs = pipeline->GetStage(Shader::LogicalStage::Fragment);
    std::vector<Common::SlotId> material_ids;
    const bool material = r.A2ResolveMaterial(pipeline, fs, indices.data(), images, sampler_count,
                                              material_ids, 0x1234, 0, 0);
    const bool memo = r.A2MaterialMemo(pipeline, 0x1234, 0, 0, indices.data(), images,
                                       sampler_count, material_ids);
    printf("material ok=%d memo hit=%d ids=%zu\n", material ? 1 : 0, memo ? 1 : 0,
           material_ids.size());
    r.A2TexTableTouch();
    printf("rotate=%d\n", r.BindlessRotate() ? 1 : 0);

    // The ordinary draw after all that.
    r.Draw(false, 0);
    rig.Wait();
    printf("done\n");
    return 0;
}

TOVI_PROBE_MAIN(vk_memo_probe) {
    test::ForwardGuestFaults();
    vk_probe::ProbeMain(argc, argv, "Tovi memo probe",
                        [&](const Vulkan::Instance& instance, const std::string& mode) {
                            if (mode == "heap") {
                                Rig rig{instance, kArenaSize, kHeapWindowAt};
                                return Heap(rig);
                            }
                            Rig rig{instance};
                            if (mode == "stream") {
                                return Stream(rig);
                            } else if (mode.starts_with("hostile-")) {
                                return Hostile(rig, mode.substr(8));
                            } else if (mode == "transit") {
                                return Transit(rig);
                            } else if (mode == "window") {
                                return Window(rig);
                            } else if (mode == "pushes") {
                                return Pushes(rig);
                            } else if (mode == "bindless") {
                                return Bindless(rig);
                            }
                            return 2;
                        });
}

} // namespace vk_memo_probe
