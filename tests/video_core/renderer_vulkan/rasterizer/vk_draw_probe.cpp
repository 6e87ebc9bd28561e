// Draws through Vulkan::Rasterizer::Draw and DrawIndirect on the renderer's device (window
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
//   vk_draw_probe census-sample  the rendering pass and the thread's tick
//                              reads as the MTB census samples them
//   vk_draw_probe rebind       pipeline binds counted by a recording
//                              dispatcher, within and across command buffers
//   vk_draw_probe kept-binds <between>...
//                              per row, a repeated draw, then `between`,
//                              then the draw again: the bound state it
//                              emitted
//   vk_draw_probe queries      a draw with an occlusion query, then the
//                              batch filled up
//   vk_draw_probe memo         a scripted stream of 10,000 draws over three
//                              target sets; the memo's and the prepared
//                              targets' counters, the targets against the
//                              CPU raster and their checksum
//   vk_draw_probe memo-diag    the same stream, then what the draw path's
//                              diagnostics counted of it on this thread
//   vk_draw_probe special      fast-clear elimination over slices 2 to 5 and
//                              a stencil-only copy
//   vk_draw_probe resolve      a 4-sample target resolved into a single-sample
//                              one, against the CPU average of the samples
//   vk_draw_probe limits <v> <p>
//                              a draw binding v buffers in the vertex stage
//                              besides its vertices, then one binding p in
//                              the pixel stage: the commands each recorded
//   vk_draw_probe refused-bind <n>
//                              a plain draw, one sampling n textures, a
//                              plain one: the commands each recorded
//   vk_draw_probe hostile-target <which>  a draw whose target registers name
//                              no image, then a plain one
//   vk_draw_probe hle <row>    the host copy shader called as the dispatch
//                              tail calls it (a 192 MiB arena): copy,
//                              two-runs, zero-groups, other-hash, strides,
//                              list-end, outside, gpu-list, overlap; the
//                              destination read back through guest memory
//                              against the bytes the entries name
//   vk_draw_probe kept-dispatch <between>...
//                              per row, a repeated dispatch, then `between`,
//                              then the dispatch again: the pushes and
//                              dispatches it recorded, its output words
//   vk_draw_probe compute-copy <groups>
//                              a 64-thread copy between two formatted
//                              buffers over two cached 1 MiB images,
//                              dispatched with <groups> groups: the
//                              dispatches recorded and recognised, the
//                              Vulkan dispatch commands, the destination
//                              against the source's texels
//   vk_draw_probe indirect <form>:<stride>:<max>[:<count>]...
//                              per row, in a fresh scene, an indirect draw
//                              (form: draw, indexed, count, indexed-count)
//                              of records written in guest memory `stride`
//                              apart, at most <max> of them (the count forms
//                              read <count> from memory): whether it was
//                              recorded or refused, and target 0 against the
//                              CPU raster of the records drawn
//   vk_draw_probe indirect-clamp <row>...
//                              per row, indexed or non-indexed records (and
//                              a count) of 2^32-1 written by a dispatch or
//                              the CPU, drawn through the clamp pass:
//                              index-count, first-index, count, max-size,
//                              plain-*; target 0 against the CPU raster
//   vk_draw_probe indirect-cut
//                              a draw of one record more than the clamp
//                              pass holds, the last of 2^32-1 vertices:
//                              target 0 against the CPU raster
//   vk_draw_probe clamp-twins
//                              hostile records through ClampOnGpu (every
//                              kind, strides longer than a record, offsets
//                              off the storage alignment) read back against
//                              DrawRules' bounds of the same records
//   vk_draw_probe indirect-address <which>...
//                              per row, an indirect draw whose records or
//                              count lie outside mapped guest memory, then a
//                              good one
//   vk_draw_probe indirect-special
//                              a fast-clear elimination reached through
//                              DrawIndirect with unmapped arguments
//   vk_draw_probe split         a scripted stream of six draws (three
//                              triangles, an indirect draw, a draw of no
//                              indices, a fast-clear elimination) through
//                              Draw and DrawIndirect, then as draw records
//                              through PrepareSplitDraw (all fronts first)
//                              and ExecuteDraw: the steps each back ran and
//                              the two paths' targets against each other
//   vk_draw_probe native-run <n>
//                              n draws differing in a constant block,
//                              through Draw and as split draw records that
//                              open and join GPU-direct runs: the targets
//                              against each other and the CPU raster, the
//                              path's counters
//   vk_draw_probe native-barrier
//                              a draw offered to a run reads vertices a
//                              transfer wrote: the closing join keeps the
//                              barrier it entered
//   vk_draw_probe native-upload
//                              draws whose constant blocks the CPU writes
//                              before each draw: each join uploads its block
//                              and closes the run (reason 10)
//   vk_draw_probe native-stretch
//                              an A2 stretch begun over an open run closes
//                              it (the last close counter), one begun with
//                              no run open closes nothing, and the next
//                              records open a run again
//   vk_draw_probe native-legacy [plant|unfit]
//                              legacy runs (pass mode 2) over eight split
//                              draw records: each draw is probed by the
//                              open run and verified against the probe;
//                              with `plant` one probe is changed after the
//                              join (a planted difference), with `unfit`
//                              one draw reads other streams (reason 8)
//   vk_draw_probe split-threads draw records prepared on a front thread
//                              while this thread executes them (the
//                              halves' shared Infos), against the direct
//                              path's target
//   vk_draw_probe front-capture the pipeline cache's front capture against
//                              its state after other lookups
//   vk_draw_probe split-census draw records through the split halves with
//                              the async-compute census, the native timing,
//                              the split-hazard statistics and the
//                              no-particles skip on: what each step left
//                              in their state
//   vk_draw_probe no-vertex-program
//                              a draw and an indirect draw without a vertex
//                              program, then an indirect draw with it
//   vk_draw_probe lean-decision
//                              the lean parser deciding the scene's draws on
//                              a worker thread with the renderer's services
//                              (Vulkan::LeanServices): before the normal
//                              lookup compiled the pipeline, in the
//                              two-level mode, after it, a memo run, dry, a
//                              special draw; stops, draws, the pipeline
//                              against the normal lookup's, stage blocks;
//                              a memo verification against a planted
//                              lookup, native hint NOPs whole and cut, and
//                              the vertex-input generation along a chain
//   vk_draw_probe pieces <row> one draw or dispatch whose upload is larger
//                              than the upload ring (a 624 MiB arena): vertex
//                              (600 MiB of vertices), vertex-indexed (the same,
//                              indexed), index (600 MiB of indices),
//                              indirect (600 MiB of argument records),
//                              pixel-buffer (a 600 MiB buffer read by the
//                              pixel program), compute (a 600 MiB input);
//                              the target against the CPU raster and its
//                              checksum, or the dispatch's output words;
//                              vertex-rewritten (the vertices written again
//                              between every two binding passes, then left
//                              alone): the draws skipped and both targets
#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <span>
#include <bit>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/startup_switches.h"
#include "video_core/amdgpu/lean/lean_parse.h"
#include "video_core/amdgpu/channel/split_records.h"
#include "video_core/renderer_vulkan/rasterizer/vk_lean_services.h"
#include "support/gcn_program.h"
#include "tests/video_core/renderer_vulkan/draw_scene.h"
#include "tests/video_core/renderer_vulkan/vk_probe_main.h"
#include "tests/video_core/texture_cache/cache_rig.h"
#include "tests/video_core/texture_cache/guest_runtime.h"
#include "video_core/amdgpu/cp/liverpool.h"
#include "video_core/amdgpu/diagnostics/split_hazard.h"
#include "video_core/buffer_cache/cache/buffer.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/diagnostics/vk_draw_cost.h"
#include "video_core/renderer_vulkan/diagnostics/vk_native_census.h"
#include "video_core/renderer_vulkan/diagnostics/vk_pb_census.h"
#include "video_core/renderer_vulkan/rasterizer/vk_occlusion.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/scheduler/vk_stream_marks.h"
#include "video_core/renderer_vulkan/rasterizer/vk_shader_hle.h"
#include "video_core/renderer_vulkan/diagnostics/vk_static_key.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_upscaler_notes.h"
#include "video_core/renderer_vulkan/keys/vk_vertex_inputs.h"
#include "video_core/amdgpu/channel/lean_faults.h"
#include "shader_recompiler/ir/info.h"
#include "support/probe_main.h"

namespace vk_draw_probe {

namespace {

using namespace draw_scene;

u32 Pack(const float c[4]) {
    u32 out = 0;
    for (u32 i = 0; i < 4; ++i) {
        const float v = std::min(std::max(c[i], 0.0f), 1.0f);
        out |= static_cast<u32>(std::lround(v * 255.0f)) << (8 * i);
    }
    return out;
}

// A CPU raster of 32x32 targets: pixel centres inside a triangle (either
// winding), depth tested LESS when asked; centres on an edge are marked
// ambiguous and not compared.
struct CpuTarget {
    std::vector<u32> colour = std::vector<u32>(kSize * kSize, 0);
    std::vector<float> depth = std::vector<float>(kSize * kSize, 1.0f);
    std::vector<u8> ambiguous = std::vector<u8>(kSize * kSize, 0);
};

// The edge functions of a triangle at a point of the target (pixels, y
// down), signed so that all three are positive inside either winding.
struct Edges {
    double e[3];
    double area;

    Edges(const Vertex v[3], double px, double py) {
        const auto sx = [](float x) { return 16.0 + 16.0 * x; };
        const auto sy = [](float y) { return 16.0 + 16.0 * y; };
        const double x0 = sx(v[0].x), y0 = sy(v[0].y), x1 = sx(v[1].x), y1 = sy(v[1].y),
                     x2 = sx(v[2].x), y2 = sy(v[2].y);
        area = (x1 - x0) * (y2 - y0) - (x2 - x0) * (y1 - y0);
        e[0] = (x1 - px) * (y2 - py) - (x2 - px) * (y1 - py);
        e[1] = (x2 - px) * (y0 - py) - (x0 - px) * (y2 - py);
        e[2] = (x0 - px) * (y1 - py) - (x1 - px) * (y0 - py);
        if (area < 0) {
            area = -area;
            for (double& edge : e) {
                edge = -edge;
            }
        }
    }
    bool OnEdge() const {
        return std::abs(e[0]) < 1e-3 || std::abs(e[1]) < 1e-3 || std::abs(e[2]) < 1e-3;
    }
    bool Inside() const {
        return e[0] >= 0 && e[1] >= 0 && e[2] >= 0;
    }
    // The barycentric blend of one value per vertex.
    double Blend(float a, float b, float c) const {
        return (e[0] * a + e[1] * b + e[2] * c) / area;
    }
};

void Raster(const Vertex v[3], const std::function<u32(float, float)>& shade, bool depth_test,
            CpuTarget& t) {
    for (u32 y = 0; y < kSize; ++y) {
        for (u32 x = 0; x < kSize; ++x) {
            const Edges edges{v, x + 0.5, y + 0.5};
            const u32 i = y * kSize + x;
            if (edges.OnEdge()) {
                t.ambiguous[i] = 1;
            }
            if (!edges.Inside()) {
                continue;
            }
            const float z = static_cast<float>(edges.Blend(v[0].z, v[1].z, v[2].z));
            if (depth_test && !(z < t.depth[i])) {
                continue;
            }
            t.depth[i] = z;
            const double u = edges.Blend(v[0].a[0], v[1].a[0], v[2].a[0]);
            const double w = edges.Blend(v[0].a[1], v[1].a[1], v[2].a[1]);
            t.colour[i] = shade(static_cast<float>(u), static_cast<float>(w));
        }
    }
}

// One layer's `aspect` of a 32x32 image read back, `texel_bytes` a texel.
std::vector<u8> DownloadLayer(Rig& rig, VideoCore::Image& image, vk::ImageAspectFlagBits aspect,
                              u32 layer, u32 texel_bytes) {
    const u64 size = u64{kSize} * kSize * texel_bytes;
    VideoCore::Buffer out{rig.instance,
                          rig.scheduler,
                          VideoCore::MemoryUsage::Download,
                          0,
                          vk::BufferUsageFlagBits::eTransferDst,
                          size};
    vk::BufferImageCopy region{};
    region.imageSubresource = {aspect, 0, layer, 1};
    region.imageExtent = vk::Extent3D{kSize, kSize, 1};
    image.Download({&region, 1}, out.Handle(), 0, size);
    rig.Wait();
    return {out.MappedData(), out.MappedData() + size};
}

// The RGBA8 texels of layer `layer` of a colour image.
std::vector<u32> ReadColour(Rig& rig, VideoCore::Image& image, u32 layer = 0) {
    const std::vector<u8> bytes =
        DownloadLayer(rig, image, vk::ImageAspectFlagBits::eColor, layer, 4);
    std::vector<u32> texels(kSize * kSize);
    std::memcpy(texels.data(), bytes.data(), bytes.size());
    return texels;
}

// Target `slot`'s image read back (after the draws), RGBA8 texels.
std::vector<u32> ReadTarget(Rig& rig, u32 slot) {
    const auto& targets = rig.rasterizer->TargetSlots();
    const Common::SlotId id = targets.color[slot].image_id;
    if (!id || !rig.rasterizer->GetTextureCache().IsImageLive(id)) {
        printf("target%u: no image (pipelines built %u)\n", slot,
               rig.rasterizer->GetPipelineCache().GetCounters().pipelines_built);
        return {};
    }
    return ReadColour(rig, rig.rasterizer->GetTextureCache().GetImage(id));
}

// The image the texture cache holds for colour buffer `slot` of the
// registers.
VideoCore::Image& ColourImage(Rig& rig, u32 slot) {
    const AmdGpu::Regs& live = rig.liverpool.regs;
    auto& cache = rig.rasterizer->GetTextureCache();
    VideoCore::TextureCache::ImageDesc desc{
        VideoCore::ImageInfo{live.GetColorBuffer(slot), AmdGpu::CbDbExtent{}},
        VideoCore::ImageViewInfo{live.GetColorBuffer(slot)},
        VideoCore::TextureCache::BindingType::RenderTarget};
    return cache.GetImage(cache.FindImage(desc, false));
}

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
        ++compared;
        covered += want.colour[i] != 0 ? 1 : 0;
        bool same = true;
        for (u32 c = 0; c < 4; ++c) {
            const int a = static_cast<int>((got[i] >> (8 * c)) & 0xFF);
            const int b = static_cast<int>((want.colour[i] >> (8 * c)) & 0xFF);
            same = same && std::abs(a - b) <= 1;
        }
        if (!same && mismatches++ < 4) {
            printf("  %s (%zu,%zu) got %08x want %08x\n", name, i % kSize, i / kSize, got[i],
                   want.colour[i]);
        }
    }
    printf("%s mismatches=%u covered=%u compared=%u\n", name, mismatches, covered, compared);
}

// The CPU raster of kTriangle in its attribute's colour (with the
// components reversed: the second target of kTwoTargetsText).
CpuTarget TriangleRaster(bool reversed = false) {
    float colour[4];
    std::copy(kTriangle[0].a, kTriangle[0].a + 4, colour);
    if (reversed) {
        std::reverse(colour, colour + 4);
    }
    CpuTarget want;
    Raster(
        kTriangle.data(), [c = Pack(colour)](float, float) { return c; }, false, want);
    return want;
}

// A 4x4 texture of distinct texels at the texture area (sampled nearest
// by the texture row): its T#.
AmdGpu::Image WriteTexture(Rig& rig) {
    const u64 texture = rig.arena.Address(kTextureAt);
    const AmdGpu::Image tsharp = cache_rig::Descriptor(
        texture, AmdGpu::DataFormat::Format8_8_8_8, AmdGpu::NumberFormat::Unorm, 4, 4, 0,
        cache_rig::kLinear, AmdGpu::ImageType::Color2D);
    const u32 pitch = VideoCore::ImageInfo{tsharp, false}.mips[0].pitch;
    for (u32 y = 0; y < 4; ++y) {
        for (u32 x = 0; x < 4; ++x) {
            const u32 texel = 0xFF000000u | (x * 80) << 16 | (y * 80) << 8 | (x + 4 * y) * 15;
            std::memcpy(rig.arena.At(kTextureAt + (u64{y} * pitch + x) * 4), &texel, 4);
        }
    }
    test::FireInvalidate(texture, 4 * pitch * 4);
    return tsharp;
}

int DrawRow(Rig& rig, const std::string& row) {
    const char* ps_text = row == "texture"       ? kTextureText
                          : row == "two_targets" ? kTwoTargetsText
                                                 : kColourText;
    std::vector<u32> ps_user;
    if (row == "texture") {
        const AmdGpu::Image tsharp = WriteTexture(rig);
        ps_user.assign(tsharp.dw.begin(), tsharp.dw.end());
        ps_user.resize(12, 0); // S#: wrap, point filters
    }
    const u32 targets = row == "two_targets" ? 2 : 1;
    if (!BuildScene(rig, {.ps_text = ps_text,
                          .ps_hash = 0x7B00 + row.size(),
                          .targets = targets,
                          .ps_user = ps_user})) {
        return 3;
    }
    Rasterizer& r = *rig.rasterizer;
    AmdGpu::Regs& live = rig.liverpool.regs;

    CpuTarget want0, want1;
    const auto flat = [](const float a[4]) { return [c = Pack(a)](float, float) { return c; }; };
    if (row == "plain" || row == "two_targets") {
        r.Draw(false, 0);
        want0 = TriangleRaster();
        want1 = TriangleRaster(true);
    } else if (row == "indexed") {
        // Four vertices, two triangles picked by 32-bit indices.
        const std::vector<Vertex> quad{{-0.9f, -0.7f, 0.5f, 1.0f, {0.0f, 1.0f, 0.0f, 1.0f}},
                                       {0.6f, -0.8f, 0.5f, 1.0f, {0.0f, 1.0f, 0.0f, 1.0f}},
                                       {0.8f, 0.9f, 0.5f, 1.0f, {0.0f, 1.0f, 0.0f, 1.0f}},
                                       {-0.7f, 0.6f, 0.5f, 1.0f, {0.0f, 1.0f, 0.0f, 1.0f}}};
        WriteVertices(rig, quad);
        const std::array<u32, 6> indices{0, 1, 3, 3, 1, 2};
        std::memcpy(rig.arena.At(kIndicesAt), indices.data(), sizeof(indices));
        test::FireInvalidate(rig.arena.Address(kIndicesAt), sizeof(indices));
        const u64 ib = rig.arena.Address(kIndicesAt);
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
        live[Reg::VgtNumIndices] = 3;
        // The clear pass: no colour written, the depth cleared by the pass.
        live[0xA000] = 1; // DB_RENDER_CONTROL: depth clear
        live[Reg::CbTargetMask] = 0;
        r.Draw(false, 0);
        live[0xA000] = 0;
        live[Reg::CbTargetMask] = 0xF;
        for (u32 t = 0; t < 3; ++t) {
            live[0xA102] = 3 * t; // VGT_INDX_OFFSET
            r.Draw(false, 0);
            Raster(&tris[3 * t], flat(tris[3 * t].a), true, want0);
        }
    } else {
        printf("unknown row\n");
        return 2;
    }
    rig.Wait();
    Compare("target0", ReadTarget(rig, 0), want0);
    if (targets == 2) {
        Compare("target1", ReadTarget(rig, 1), want1);
    }
    rig.Wait();
    rig.rasterizer.reset();
    return 0;
}

// Commands recorded on the scheduler's current record state so far.
u64 Recorded(Rig& rig) {
    const auto& state = rig.scheduler.CurrentState();
    return state.record_calls[0] + state.record_calls[1];
}

int Slots(Rig& rig) {
    if (!BuildScene(rig, {.ps_text = kTwoTargetsText, .ps_hash = 0x7C01, .targets = 2})) {
        return 3;
    }
    const auto one = Place(rig, kColourText, 0x7C02);
    if (!one) {
        return 3;
    }
    Rasterizer& r = *rig.rasterizer;
    AmdGpu::Regs& live = rig.liverpool.regs;
    r.Draw(false, 0);
    const auto& slots = r.TargetSlots();
    printf("two targets: slot0=%d slot1=%d\n", slots.color[0].image_id ? 1 : 0,
           slots.color[1].image_id ? 1 : 0);
    // The same registers but a pixel program writing target 0 only.
    gcn_fixture::SetStageProgram(live, Reg::SpiShaderPgmLoPs, *one, 0x00000081, 0);
    live[Reg::SpiShaderColFormat] = 9;
    r.Draw(false, 0);
    printf("one target: slot0=%d slot1=%s\n", slots.color[0].image_id ? 1 : 0,
           slots.color[1].image_id.index == 0xFFFFFFFF ? "none" : "stale");
    rig.Wait();
    Compare("target0", ReadTarget(rig, 0), TriangleRaster());
    rig.Wait();
    rig.rasterizer.reset();
    return 0;
}

// A draw, then the same draw after each of the 15 words of colour target
// 0's register block changes (one bit), then after it is restored: each
// draw's target description is the one made from the registers it was
// drawn with, never the previous draw's kept one.
int KeptTargets(Rig& rig) {
    if (!BuildScene(rig, {.ps_hash = 0x7E11})) {
        return 3;
    }
    Rasterizer& r = *rig.rasterizer;
    AmdGpu::Regs& live = rig.liverpool.regs;
    const auto& slots = r.TargetSlots();
    u32 checked = 0;
    u32 mismatches = 0;
    u32 changed = 0;
    VideoCore::ImageInfo before{live.GetColorBuffer(0), rig.liverpool.ColorExtent(0)};
    const auto drawn_as_registers = [&](u32 word, const char* when) {
        r.Draw(false, 0);
        const AmdGpu::ColorBuffer& block = live.GetColorBuffer(0);
        const VideoCore::ImageInfo fresh{block, rig.liverpool.ColorExtent(0)};
        const VideoCore::ImageViewInfo view{block};
        const auto& desc = slots.color[0].desc;
        ++checked;
        if (!(desc.info == fresh) || desc.view_info.format != view.format ||
            desc.view_info.type != view.type || desc.view_info.layer_count != view.layer_count) {
            ++mismatches;
            printf("kept-targets: word %u %s differs\n", word, when);
        }
        changed += fresh == before ? 0 : 1;
        before = fresh;
    };
    r.Draw(false, 0);
    for (u32 word = 0; word < 15; ++word) {
        const u32 at = Reg::CbColorBase(0) + word;
        const u32 saved = live[at];
        live[at] = saved ^ 1u;
        drawn_as_registers(word, "changed");
        live[at] = saved;
        drawn_as_registers(word, "restored");
    }
    rig.Wait();
    printf("kept-targets checked=%u mismatches=%u changed=%u\n", checked, mismatches, changed);

    // The depth target's inputs: its 8-word block, DB_DEPTH_VIEW,
    // DB_DEPTH_CONTROL and the HTILE base (a Z32 float target, 1D-tiled).
    const u64 depth = rig.arena.Address(kDepthAt);
    live[Reg::DbZInfo] = 3u | 5u << 20;
    live[0xA012] = static_cast<u32>(depth >> 8); // DB_Z_READ_BASE
    live[0xA014] = static_cast<u32>(depth >> 8); // DB_Z_WRITE_BASE
    live[0xA016] = (kSize / 8 - 1) | (kSize / 8 - 1) << 11;
    live[0xA017] = kSize * kSize / 64 - 1;
    live[Reg::DbDepthControl] = 1u << 1 | 1u << 2 | 7u << 4; // z, z writes, ALWAYS
    const auto depth_desc = [&] {
        AmdGpu::DepthBuffer block;
        std::memcpy(block.regs.data(), &live.reg_array[0xA010], sizeof(block.regs));
        const AmdGpu::DepthView view{live[0xA002]};
        const u64 htile = u64{live[0xA005]} << 8;
        return std::pair{
            VideoCore::ImageInfo{block, view.SliceMax() + 1, htile, rig.liverpool.DepthExtent(),
                                 false},
            VideoCore::ImageViewInfo{block, view, AmdGpu::DepthControl{live[Reg::DbDepthControl]}}};
    };
    u32 depth_checked = 0;
    u32 depth_mismatches = 0;
    u32 depth_changed = 0;
    auto depth_before = depth_desc().first;
    const auto depth_drawn_as_registers = [&](u32 reg, const char* when) {
        r.Draw(false, 0);
        if (!Vulkan::DrawRules::DepthTargetUsed(live)) {
            return;
        }
        const auto [fresh, view] = depth_desc();
        const auto& desc = slots.depth.desc;
        ++depth_checked;
        if (!(desc.info == fresh) || desc.view_info.format != view.format ||
            desc.view_info.type != view.type || desc.view_info.layer_count != view.layer_count ||
            desc.view_info.is_written != view.is_written) {
            ++depth_mismatches;
            printf("kept-targets: depth register %#x %s differs\n", reg, when);
        }
        depth_changed += fresh == depth_before ? 0 : 1;
        depth_before = fresh;
    };
    r.Draw(false, 0);
    std::vector<u32> depth_inputs{0xA002, 0xA005, Reg::DbDepthControl};
    for (u32 reg = 0xA010; reg < 0xA018; ++reg) {
        depth_inputs.push_back(reg);
    }
    for (const u32 reg : depth_inputs) {
        const u32 saved = live[reg];
        live[reg] = saved ^ (reg == Reg::DbDepthControl ? 1u << 2 : 1u);
        depth_drawn_as_registers(reg, "changed");
        live[reg] = saved;
        depth_drawn_as_registers(reg, "restored");
    }
    rig.Wait();
    printf("kept-targets depth checked=%u mismatches=%u changed=%u\n", depth_checked,
           depth_mismatches, depth_changed);
    live[Reg::DbDepthControl] = 0;
    live[Reg::DbZInfo] = 0;
    r.Draw(false, 0);
    rig.Wait();
    Compare("target0", ReadTarget(rig, 0), TriangleRaster());
    rig.Wait();
    rig.rasterizer.reset();
    return 0;
}

// Rows of a change between two otherwise identical draws, each undone
// before the next row: after each change and after its undo the draw's
// colour target is the image a fresh lookup of its description finds (the
// lookup kept beside the description is never stale) and its pass renders
// to that image's view (nor is the view the target's use kept); after the
// guest's write the target is the CPU raster over what the guest wrote there.
int KeptLookup(Rig& rig) {
    if (!BuildScene(rig, {.ps_hash = 0x7E21})) {
        return 3;
    }
    Rasterizer& r = *rig.rasterizer;
    AmdGpu::Regs& live = rig.liverpool.regs;
    auto& cache = r.GetTextureCache();
    const auto& slots = r.TargetSlots();
    const u32 base = Reg::CbColorBase(0);
    const auto rewrite = [&](u32 word, u32 value) {
        return [&live, at = base + word, value] { live[at] = value; };
    };
    // An image of another shape (16x16) registered over the target's bytes.
    const auto overlap = [&] {
        AmdGpu::ColorBuffer block = live.GetColorBuffer(0);
        block.regs[1] = 16 / 8 - 1;
        block.regs[2] = 16 * 16 / 64 - 1;
        VideoCore::TextureCache::ImageDesc desc{VideoCore::ImageInfo{block, AmdGpu::CbDbExtent{}},
                                                VideoCore::ImageViewInfo{block},
                                                VideoCore::TextureCache::BindingType::Texture};
        cache.FindImage(desc);
    };
    // A texel outside the triangle rewritten by the guest.
    CpuTarget want = TriangleRaster();
    size_t outside = 0;
    while (want.colour[outside] != 0 || want.ambiguous[outside] != 0) {
        ++outside;
    }
    const auto cpu_write = [&] {
        const u32 texel = 0xFF3366CCu;
        const u64 at = kTarget0At + outside * 4;
        std::memcpy(rig.arena.At(at), &texel, 4);
        test::FireInvalidate(rig.arena.Address(at), 4);
        want.colour[outside] = texel;
    };
    const auto nothing = [] {};
    struct Row {
        const char* name;
        std::function<void()> change;
    };
    const std::vector<Row> rows = {
        {"none", nothing},
        {"cpu-write", cpu_write},
        {"format", rewrite(AmdGpu::ColorBuffer::kInfo, 10u << 2 | 1u << 8)},
        {"size", rewrite(1, 2 * kSize / 8 - 1)},
        {"address",
         rewrite(AmdGpu::ColorBuffer::kBase, static_cast<u32>(rig.arena.Address(kTarget1At) >> 8))},
        {"overlap", overlap},
        {"submit", [&rig] { rig.Wait(); }},
    };
    const std::array<u32, 15> saved = [&] {
        std::array<u32, 15> words{};
        std::memcpy(words.data(), &live.reg_array[base], sizeof(words));
        return words;
    }();
    // The pass renders to the view the fresh image's lookup finds.
    const auto drawn_with_fresh_lookup = [&](const char* row, const char* when) {
        r.Draw(false, 0);
        const Common::SlotId drawn = slots.color[0].image_id;
        const vk::ImageView drawn_view = rig.scheduler.CurrentState().render_state.color[0].view;
        VideoCore::TextureCache::ImageDesc desc = slots.color[0].desc;
        const Common::SlotId fresh = cache.FindImage(desc);
        const bool same =
            drawn && drawn == fresh && drawn_view == cache.FindRenderTarget(fresh, desc).Handle();
        printf("kept-lookup %s %s same=%d\n", row, when, same ? 1 : 0);
    };
    r.Draw(false, 0);
    for (const Row& row : rows) {
        row.change();
        drawn_with_fresh_lookup(row.name, "changed");
        for (u32 i = 0; i < saved.size(); ++i) {
            live[base + i] = saved[i];
        }
        drawn_with_fresh_lookup(row.name, "undone");
        if (std::string{row.name} == "cpu-write") {
            // The guest's texel under the redrawn triangle.
            rig.Wait();
            Compare("target0", ReadTarget(rig, 0), want);
        }
    }
    rig.Wait();
    rig.rasterizer.reset();
    return 0;
}

// Rows of a change between two otherwise identical draws, each undone
// before the next row, with the targets of a repeated draw kept ("on") or
// prepared and begun in full every draw ("off"): after each draw the line
// of what its pass began with (the view a fresh lookup finds, the layout,
// the fast clear, the extent) is the same on both routes; "on" also prints
// whether the draw's preparation and rendering begin were kept. The last
// row arms the target's fast clear again without a register write. Every
// draw ends with its pass open (a kept pass ended by other work, as by the
// layout row's barrier, a dispatch or a submit, is begun again).
int TargetHold(Rig& rig, const std::string& route) {
    if (!BuildScene(rig, {.ps_hash = 0x7E23})) {
        return 3;
    }
    Rasterizer& r = *rig.rasterizer;
    const bool on = route != "off";
    r.SetTargetHold(on);
    AmdGpu::Regs& live = rig.liverpool.regs;
    auto& cache = r.GetTextureCache();
    const auto& slots = r.TargetSlots();
    const u32 base = Reg::CbColorBase(0);
    const auto rewrite = [&](u32 at, u32 value) {
        return [&live, at, value] { live[at] = value; };
    };
    const auto overlap = [&] {
        AmdGpu::ColorBuffer block = live.GetColorBuffer(0);
        block.regs[1] = 16 / 8 - 1;
        block.regs[2] = 16 * 16 / 64 - 1;
        VideoCore::TextureCache::ImageDesc desc{VideoCore::ImageInfo{block, AmdGpu::CbDbExtent{}},
                                                VideoCore::ImageViewInfo{block},
                                                VideoCore::TextureCache::BindingType::Texture};
        cache.FindImage(desc);
    };
    CpuTarget want = TriangleRaster();
    size_t outside = 0;
    while (want.colour[outside] != 0 || want.ambiguous[outside] != 0) {
        ++outside;
    }
    const auto cpu_write = [&] {
        const u32 texel = 0xFF3366CCu;
        const u64 at = kTarget0At + outside * 4;
        std::memcpy(rig.arena.At(at), &texel, 4);
        test::FireInvalidate(rig.arena.Address(at), 4);
        want.colour[outside] = texel;
    };
    // The target left in another layout by other work.
    const auto layout = [&] {
        VideoCore::Image& image = cache.GetImage(slots.color[0].image_id);
        image.Transit(vk::ImageLayout::eShaderReadOnlyOptimal, vk::AccessFlagBits2::eShaderRead,
                      {});
    };
    const bool water = VideoCore::WaterScale::g_active;
    // The same triangle drawn by an indirect draw, which begins its own
    // pass through the same targets.
    const auto indirect = [&] {
        constexpr u64 kRecordAt = 8 * kMiB;
        const std::array<u32, 4> record{3, 1, 0, 0};
        std::memcpy(rig.arena.At(kRecordAt), record.data(), sizeof(record));
        test::FireInvalidate(rig.arena.Address(kRecordAt), sizeof(record));
        r.DrawIndirect(false, rig.arena.Address(kRecordAt), 0, sizeof(record), 1, 0);
    };
    // A dispatch, which ends the pass the next draw begins again (its
    // program's registers are its own, beside the draw's).
    if (!SetAddProgram(rig, 0x7E27, rig.arena.Address(kTextureAt),
                       rig.arena.Address(kTextureAt + 0x10000), 4096, 1, 16)) {
        return 3;
    }
    const auto dispatch = [&] {
        const u64 before = Recorded(rig);
        r.DispatchDirect();
        printf("target-dispatch recorded=%d open=%d\n", Recorded(rig) != before ? 1 : 0,
               rig.scheduler.IsRendering() ? 1 : 0);
    };
    constexpr u32 kBlend0 = 0xA1E0; // CB_BLEND0_CONTROL
    struct Row {
        const char* name;
        std::function<void()> change;
    };
    const u32 saved_blend = live[kBlend0];
    const u32 saved_mask = live[Reg::CbTargetMask];
    const std::vector<Row> rows = {
        {"none", [] {}},
        {"same-value", rewrite(base + AmdGpu::ColorBuffer::kBase, live[base])},
        {"blend", rewrite(kBlend0, saved_blend ^ 0x1u)},
        {"target-mask", rewrite(Reg::CbTargetMask, saved_mask | 0xF0u)},
        {"format", rewrite(base + AmdGpu::ColorBuffer::kInfo, 10u << 2 | 1u << 8)},
        {"size", rewrite(base + 1, 2 * kSize / 8 - 1)},
        {"address", rewrite(base + AmdGpu::ColorBuffer::kBase,
                            static_cast<u32>(rig.arena.Address(kTarget1At) >> 8))},
        {"overlap", overlap},
        {"cpu-write", cpu_write},
        {"layout", layout},
        {"water-rule", [] { VideoCore::WaterScale::g_active = true; }},
        {"dispatch", dispatch},
        {"indirect", indirect},
        {"submit", [&rig] { rig.Wait(); }},
    };
    const std::array<u32, 15> saved = [&] {
        std::array<u32, 15> words{};
        std::memcpy(words.data(), &live.reg_array[base], sizeof(words));
        return words;
    }();
    const auto restore = [&] {
        for (u32 i = 0; i < saved.size(); ++i) {
            live[base + i] = saved[i];
        }
        live[kBlend0] = saved_blend;
        live[Reg::CbTargetMask] = saved_mask;
        VideoCore::WaterScale::g_active = water;
    };
    const auto drawn = [&](const char* row, const char* when) {
        const auto before = r.TargetHolds();
        r.Draw(false, 0);
        const auto after = r.TargetHolds();
        const Vulkan::RenderState& rs = rig.scheduler.CurrentState().render_state;
        // The description made from the registers now.
        const AmdGpu::ColorBuffer& block = live.GetColorBuffer(0);
        VideoCore::TextureCache::ImageDesc desc{
            VideoCore::ImageInfo{block, rig.liverpool.ColorExtent(0)},
            VideoCore::ImageViewInfo{block}, VideoCore::TextureCache::BindingType::RenderTarget};
        const Common::SlotId fresh = cache.FindImage(desc);
        const bool same = slots.color[0].image_id == fresh &&
                          rs.color[0].view == cache.FindRenderTarget(fresh, desc).Handle();
        printf("target-hold %s %s same=%d layout=%u clear=%u extent=%ux%ux%u colours=%u open=%d\n",
               row, when, same ? 1 : 0, static_cast<u32>(rs.color[0].layout), rs.color[0].clear,
               rs.width, rs.height, rs.layers, rs.num_color_attachments,
               rig.scheduler.IsRendering() ? 1 : 0);
        if (on) {
            printf("target-kept %s %s prepare=%d begin=%d\n", row, when,
                   after.prepares != before.prepares ? 1 : 0,
                   after.begins != before.begins ? 1 : 0);
        }
    };
    // The first draws register the target and keep its lookup and use.
    for (u32 i = 0; i < 4; ++i) {
        r.Draw(false, 0);
    }
    for (const Row& row : rows) {
        row.change();
        drawn(row.name, "changed");
        restore();
        drawn(row.name, "undone");
        drawn(row.name, "again");
    }
    rig.Wait();
    Compare("target0", ReadTarget(rig, 0), want);

    // A fast-clear target: its first pass clears, the next ones do not
    // until the clear is armed again.
    const u64 cmask = rig.arena.Address(kTarget1At + 0x40000);
    live[base + AmdGpu::ColorBuffer::kInfo] = saved[AmdGpu::ColorBuffer::kInfo] | 1u << 13;
    live[Reg::CbColorCmask(0)] = static_cast<u32>(cmask >> 8);
    drawn("fast-clear", "set");
    drawn("fast-clear", "again");
    drawn("fast-clear", "third");
    cache.SetMetadataClearMask(cmask, 0xFFFFFFFFu);
    drawn("fast-clear", "armed");
    drawn("fast-clear", "after");
    rig.Wait();
    rig.rasterizer.reset();
    return 0;
}

// The same comparison as TargetHold for two colour targets, where only the
// second one changes, and for a depth target appearing: every line of what
// the pass began with (each slot's view as a fresh lookup finds it, its
// layout and clear, whether a depth view is bound, the extent) is the same
// whether the targets are kept ("on") or prepared and begun in full
// ("off"); the end prints a sum of each target's texels.
int TargetHoldSlots(Rig& rig, const std::string& route) {
    if (!BuildScene(rig, {.ps_text = kTwoTargetsText, .ps_hash = 0x7E25, .targets = 2})) {
        return 3;
    }
    Rasterizer& r = *rig.rasterizer;
    const bool on = route != "off";
    r.SetTargetHold(on);
    AmdGpu::Regs& live = rig.liverpool.regs;
    auto& cache = r.GetTextureCache();
    const auto& slots = r.TargetSlots();
    const u32 base1 = Reg::CbColorBase(1);
    constexpr u32 kDbFirst = 0xA000; // DB_RENDER_CONTROL up to DB_DEPTH_SLICE
    constexpr u32 kDbWords = 0x18;
    const auto rewrite = [&](u32 at, u32 value) {
        return [&live, at, value] { live[at] = value; };
    };
    // Another image at the second target's address and of its size, in
    // another format (a texture a game reads the target as).
    const auto other_format = [&] {
        AmdGpu::ColorBuffer block = live.GetColorBuffer(1);
        block.regs[AmdGpu::ColorBuffer::kInfo] = 4u << 2 | 7u << 8; // 32 float
        VideoCore::TextureCache::ImageDesc desc{VideoCore::ImageInfo{block, AmdGpu::CbDbExtent{}},
                                                VideoCore::ImageViewInfo{block},
                                                VideoCore::TextureCache::BindingType::Texture};
        cache.FindImage(desc);
    };
    const auto cpu_write = [&] {
        const u32 texel = 0xFF3366CCu;
        std::memcpy(rig.arena.At(kTarget1At), &texel, 4);
        test::FireInvalidate(rig.arena.Address(kTarget1At), 4);
    };
    const auto layout = [&] {
        VideoCore::Image& image = cache.GetImage(slots.color[1].image_id);
        image.Transit(vk::ImageLayout::eShaderReadOnlyOptimal, vk::AccessFlagBits2::eShaderRead,
                      {});
    };
    const auto readback = [&] { cache.DownloadImageMemory(slots.color[1].image_id, true); };
    // The second target bound as the next draw binds a texture or storage
    // image it reads (the flags last until that draw ends); both at once
    // refuse the draw.
    const auto bound_as = [&](u8 flags) {
        return [&cache, &slots, flags] {
            cache.GetImage(slots.color[1].image_id).bind_flags |= flags;
        };
    };
    const u64 depth_at = rig.arena.Address(kDepthAt);
    const auto depth = [&live, depth_at] {
        live[Reg::DbZInfo] = 3u | 5u << 20;
        live[Reg::DbZReadBase] = static_cast<u32>(depth_at >> 8);
        live[0xA014] = static_cast<u32>(depth_at >> 8); // DB_Z_WRITE_BASE
        live[0xA016] = (kSize / 8 - 1) | (kSize / 8 - 1) << 11;
        live[0xA017] = kSize * kSize / 64 - 1;
        live[Reg::DbDepthControl] = 1u << 1 | 1u << 2 | 7u << 4; // z, z writes, ALWAYS
        live[0xA00B] = F(1.0f);                                  // DB_DEPTH_CLEAR
    };
    struct Row {
        const char* name;
        std::function<void()> change;
    };
    const u32 saved_mask = live[Reg::CbTargetMask];
    const std::vector<Row> rows = {
        {"none", [] {}},
        {"format1", rewrite(base1 + AmdGpu::ColorBuffer::kInfo, 10u << 2 | 1u << 8)},
        {"address1", rewrite(base1 + AmdGpu::ColorBuffer::kBase,
                             static_cast<u32>(rig.arena.Address(kTextureAt) >> 8))},
        {"mask1", rewrite(Reg::CbTargetMask, saved_mask & 0xFu)},
        {"other-format1", other_format},
        {"cpu-write1", cpu_write},
        {"layout1", layout},
        {"readback1", readback},
        {"sampled1", bound_as(Vulkan::BindFlag::Sampled)},
        {"storage1", bound_as(Vulkan::BindFlag::Storage)},
        {"sampled-storage1", bound_as(Vulkan::BindFlag::Sampled | Vulkan::BindFlag::Storage)},
        {"depth", depth},
    };
    std::array<u32, 2 * AmdGpu::Reg::CbColorStride> saved_color{};
    std::memcpy(saved_color.data(), &live.reg_array[Reg::CbColorBase(0)], sizeof(saved_color));
    std::array<u32, kDbWords> saved_db{};
    std::memcpy(saved_db.data(), &live.reg_array[kDbFirst], sizeof(saved_db));
    const auto restore = [&] {
        for (u32 i = 0; i < saved_color.size(); ++i) {
            live[Reg::CbColorBase(0) + i] = saved_color[i];
        }
        for (u32 i = 0; i < saved_db.size(); ++i) {
            live[kDbFirst + i] = saved_db[i];
        }
        live[Reg::CbTargetMask] = saved_mask;
    };
    const auto same = [&](u32 slot, const Vulkan::RenderState& rs) {
        if (!slots.color[slot].image_id) {
            return -1;
        }
        const AmdGpu::ColorBuffer& block = live.GetColorBuffer(slot);
        VideoCore::TextureCache::ImageDesc desc{
            VideoCore::ImageInfo{block, rig.liverpool.ColorExtent(slot)},
            VideoCore::ImageViewInfo{block}, VideoCore::TextureCache::BindingType::RenderTarget};
        const Common::SlotId fresh = cache.FindImage(desc);
        return slots.color[slot].image_id == fresh &&
                       rs.color[slot].view == cache.FindRenderTarget(fresh, desc).Handle()
                   ? 1
                   : 0;
    };
    const auto drawn = [&](const char* row, const char* when) {
        const auto before = r.TargetHolds();
        r.Draw(false, 0);
        const auto after = r.TargetHolds();
        const Vulkan::RenderState& rs = rig.scheduler.CurrentState().render_state;
        printf("target-slots %s %s same=%d,%d layout=%u,%u clear=%u,%u depth=%d "
               "extent=%ux%ux%u colours=%u open=%d\n",
               row, when, same(0, rs), same(1, rs), static_cast<u32>(rs.color[0].layout),
               static_cast<u32>(rs.color[1].layout), rs.color[0].clear, rs.color[1].clear,
               rs.depth_view ? 1 : 0, rs.width, rs.height, rs.layers, rs.num_color_attachments,
               rig.scheduler.IsRendering() ? 1 : 0);
        if (on) {
            printf("target-kept %s %s prepare=%d begin=%d\n", row, when,
                   after.prepares != before.prepares ? 1 : 0,
                   after.begins != before.begins ? 1 : 0);
        }
    };
    for (u32 i = 0; i < 4; ++i) {
        r.Draw(false, 0);
    }
    for (const Row& row : rows) {
        row.change();
        drawn(row.name, "changed");
        restore();
        drawn(row.name, "undone");
        drawn(row.name, "again");
    }
    rig.Wait();
    for (u32 slot = 0; slot < 2; ++slot) {
        u64 sum = 0;
        for (const u32 texel : ReadTarget(rig, slot)) {
            sum = sum * 31 + texel;
        }
        printf("target-slots texels%u %016llx\n", slot, static_cast<unsigned long long>(sum));
    }
    rig.rasterizer.reset();
    return 0;
}

// One plain draw, then the same draw with one target register a game could
// write: the process goes on, the draw records nothing into the target,
// and the next plain draw is drawn again.
int HostileTarget(Rig& rig, const std::string& which) {
    if (!BuildScene(rig, {.ps_hash = 0x7E01})) {
        return 3;
    }
    Rasterizer& r = *rig.rasterizer;
    AmdGpu::Regs& live = rig.liverpool.regs;
    const u32 info = Reg::CbColorBase(0) + AmdGpu::ColorBuffer::kInfo;
    const u32 attrib = Reg::CbColorBase(0) + AmdGpu::ColorBuffer::kAttrib;
    const u64 depth = rig.arena.Address(kDepthAt);
    const std::array<u32, 4> saved{live[info], live[attrib], live[Reg::DbZInfo],
                                   live[Reg::DbDepthControl]};
    if (which == "format-15") {
        live[info] = 15u << 2;
    } else if (which == "format-without-host") {
        live[info] = 4u << 2 | 1u << 8; // 32-bit snorm
    } else if (which == "tile-29") {
        live[attrib] = 29;
    } else if (which == "z-format-2" || which == "stencil-z-0") {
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
    const bool untouched = std::ranges::all_of(after_hostile, [](u32 t) { return t == 0; });
    r.Draw(false, 0);
    rig.Wait();
    printf("hostile-target %s untouched=%d\n", which.c_str(), untouched ? 1 : 0);
    Compare("target0", ReadTarget(rig, 0), TriangleRaster());
    rig.Wait();
    rig.rasterizer.reset();
    return 0;
}

// Three plain draws (submissions counted by ticks, commands by the record
// state), then a draw of no indices.
int Count(Rig& rig) {
    if (!BuildScene(rig, {.ps_hash = 0x7D01})) {
        return 3;
    }
    Rasterizer& r = *rig.rasterizer;
    AmdGpu::Regs& live = rig.liverpool.regs;
    r.Draw(false, 0); // uploads and pipeline built
    rig.Wait();
    const u64 tick = rig.scheduler.CurrentTick();
    for (u32 i = 0; i < 3; ++i) {
        r.Draw(false, 0);
    }
    printf("submissions=%llu\n",
           static_cast<unsigned long long>(rig.scheduler.CurrentTick() - tick));
    live[Reg::VgtNumIndices] = 0;
    const u64 before = Recorded(rig);
    r.Draw(false, 0);
    printf("empty draw recorded=%d\n", Recorded(rig) != before ? 1 : 0);
    rig.Wait();
    rig.rasterizer.reset();
    return 0;
}

// What the MTB census samples of the rasterizer around a record: whether
// the scheduler's record state has a rendering pass open (before the first
// draw, after it, after the flush that ends it), and how many tick reads one
// CurrentTick adds on this thread (1 with ORVANE_MTB_CENSUS on, else 0).
int CensusSample(Rig& rig) {
    if (!BuildScene(rig, {.ps_hash = 0x7D02})) {
        return 3;
    }
    Rasterizer& r = *rig.rasterizer;
    const bool before_draw = r.RenderingPassOpen();
    r.Draw(false, 0);
    const bool after_draw = r.RenderingPassOpen();
    r.Flush();
    const bool after_flush = r.RenderingPassOpen();
    printf("pass before draw=%d after draw=%d after flush=%d\n", before_draw ? 1 : 0,
           after_draw ? 1 : 0, after_flush ? 1 : 0);
    const u64 reads = r.ThreadTickReads();
    (void)r.CurrentTick();
    printf("tick reads per CurrentTick=%llu\n",
           static_cast<unsigned long long>(r.ThreadTickReads() - reads));
    rig.Wait();
    rig.rasterizer.reset();
    return 0;
}

// A recording dispatcher: every graphics pipeline bind is counted before it
// goes to the driver.
std::atomic<u32> g_graphics_binds{0};
PFN_vkCmdBindPipeline g_bind_pipeline = nullptr;
void VKAPI_PTR CountingBindPipeline(VkCommandBuffer cmdbuf, VkPipelineBindPoint point,
                                    VkPipeline pipeline) {
    if (point == VK_PIPELINE_BIND_POINT_GRAPHICS) {
        ++g_graphics_binds;
    }
    g_bind_pipeline(cmdbuf, point, pipeline);
}

int Rebind(Rig& rig) {
    if (!BuildScene(rig, {.ps_hash = 0x7E01})) {
        return 3;
    }
    Rasterizer& r = *rig.rasterizer;
    r.Draw(false, 0);
    rig.Wait();
    g_bind_pipeline = VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdBindPipeline;
    VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdBindPipeline = CountingBindPipeline;
    for (u32 i = 0; i < 3; ++i) {
        r.Draw(false, 0);
    }
    rig.scheduler.DrainRecording();
    const u32 same_buffer = g_graphics_binds.load();
    r.Flush();
    r.Draw(false, 0);
    rig.scheduler.DrainRecording();
    printf("binds same buffer=%u after new buffer=%u\n", same_buffer,
           g_graphics_binds.load() - same_buffer);
    rig.Wait();
    VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdBindPipeline = g_bind_pipeline;
    rig.rasterizer.reset();
    return 0;
}

// A recording dispatcher that counts the bound state the draws emit.
struct KeptCalls {
    u32 pushes = 0;
    u32 constants = 0;
    u32 vertex_input = 0;
    u32 index = 0;
    u32 blend = 0;
    u32 draws = 0;
};
KeptCalls g_kept_calls;
PFN_vkCmdPushDescriptorSetKHR g_push_descriptors = nullptr;
PFN_vkCmdPushConstants g_push_constants = nullptr;
PFN_vkCmdSetVertexInputEXT g_vertex_input = nullptr;
PFN_vkCmdDraw g_draw = nullptr;
PFN_vkCmdSetBlendConstants g_blend = nullptr;
PFN_vkCmdBindIndexBuffer g_index = nullptr;
// The command buffer the scheduler began last.
PFN_vkBeginCommandBuffer g_begin = nullptr;
VkCommandBuffer g_begun = VK_NULL_HANDLE;
VkResult VKAPI_PTR NotingBegin(VkCommandBuffer cmdbuf, const VkCommandBufferBeginInfo* info) {
    g_begun = cmdbuf;
    return g_begin(cmdbuf, info);
}
PFN_vkCmdDrawIndexed g_draw_indexed = nullptr;
void VKAPI_PTR CountingIndex(VkCommandBuffer cmdbuf, VkBuffer buffer, VkDeviceSize offset,
                             VkIndexType type) {
    ++g_kept_calls.index;
    g_index(cmdbuf, buffer, offset, type);
}
void VKAPI_PTR CountingDrawIndexed(VkCommandBuffer cmdbuf, uint32_t indices, uint32_t instances,
                                   uint32_t first, int32_t vertex_offset, uint32_t first_instance) {
    ++g_kept_calls.draws;
    g_draw_indexed(cmdbuf, indices, instances, first, vertex_offset, first_instance);
}
void VKAPI_PTR CountingBlend(VkCommandBuffer cmdbuf, const float constants[4]) {
    ++g_kept_calls.blend;
    g_blend(cmdbuf, constants);
}
void VKAPI_PTR CountingPushDescriptors(VkCommandBuffer cmdbuf, VkPipelineBindPoint point,
                                       VkPipelineLayout layout, uint32_t set, uint32_t count,
                                       const VkWriteDescriptorSet* writes) {
    ++g_kept_calls.pushes;
    g_push_descriptors(cmdbuf, point, layout, set, count, writes);
}
void VKAPI_PTR CountingPushConstants(VkCommandBuffer cmdbuf, VkPipelineLayout layout,
                                     VkShaderStageFlags stages, uint32_t offset, uint32_t size,
                                     const void* values) {
    ++g_kept_calls.constants;
    g_push_constants(cmdbuf, layout, stages, offset, size, values);
}
void VKAPI_PTR CountingVertexInput(VkCommandBuffer cmdbuf, uint32_t bindings,
                                   const VkVertexInputBindingDescription2EXT* binding_list,
                                   uint32_t attributes,
                                   const VkVertexInputAttributeDescription2EXT* attribute_list) {
    ++g_kept_calls.vertex_input;
    g_vertex_input(cmdbuf, bindings, binding_list, attributes, attribute_list);
}
void VKAPI_PTR CountingDraw(VkCommandBuffer cmdbuf, uint32_t vertices, uint32_t instances,
                            uint32_t first, uint32_t first_instance) {
    ++g_kept_calls.draws;
    g_draw(cmdbuf, vertices, instances, first, first_instance);
}

// A draw repeated until its bound state is kept, then `between` (what else
// may record on the command buffer, or a changed input), then the same draw
// again: what that last draw emitted. Target 0 is then compared with the
// CPU raster (every row leaves the scene's triangle drawn last).
int KeptBinds(Rig& rig, const std::string& between) {
    if (!BuildScene(rig, {.ps_hash = 0x7E41})) {
        return 3;
    }
    const auto other = Place(rig, kColourText, 0x7E42);
    std::ifstream file{TOVI_GUEST_SHADERS "/add_words.s"};
    if (!other || !file) {
        return 3;
    }
    Rasterizer& r = *rig.rasterizer;
    AmdGpu::Regs& live = rig.liverpool.regs;
    Vulkan::Scheduler& scheduler = rig.scheduler;
    // A copy of the triangle elsewhere, for the rows that move the V#.
    constexpr u64 kMovedAt = kVerticesAt + 0x10000;
    std::memcpy(rig.arena.At(kMovedAt), kTriangle.data(), kTriangle.size() * sizeof(Vertex));
    test::FireInvalidate(rig.arena.Address(kMovedAt), kTriangle.size() * sizeof(Vertex));
    const u32 vs_base = Reg::SpiShaderPgmLoVs + Reg::UserDataFromLo;
    const std::array<u32, 4> home = {live[vs_base], live[vs_base + 1], live[vs_base + 2],
                                     live[vs_base + 3]};
    const auto set_vsharp = [&](u64 at) {
        const std::array<u32, 4> moved = VSharp(rig.arena.Address(at), sizeof(Vertex), 64);
        for (u32 i = 0; i < 4; ++i) {
            live[vs_base + i] = moved[i];
        }
    };
    const auto restore = [&] {
        for (u32 i = 0; i < 4; ++i) {
            live[vs_base + i] = home[i];
        }
    };
    // The compute program's registers (its own, beside the draw's).
    if (between == "dispatch" &&
        !SetAddProgram(rig, 0x7E43, rig.arena.Address(kTextureAt),
                       rig.arena.Address(kTextureAt + 0x10000), 4096, 1, 16)) {
        return 3;
    }
    // The index rows draw the triangle through 32-bit indices (at
    // kIndicesAt, or a copy 4 KiB further).
    const bool indexed = between.starts_with("index");
    const auto set_indices = [&](u64 at) {
        const u64 ib = rig.arena.Address(at);
        live[Reg::VgtDmaBase] = static_cast<u32>(ib);
        live[Reg::VgtDmaBaseHi] = static_cast<u32>(ib >> 32);
    };
    if (indexed) {
        const std::array<u32, 3> indices{0, 1, 2};
        for (const u64 at : {kIndicesAt, kIndicesAt + 0x1000}) {
            std::memcpy(rig.arena.At(at), indices.data(), sizeof(indices));
            test::FireInvalidate(rig.arena.Address(at), sizeof(indices));
        }
        live[Reg::VgtDmaIndexType] = 1;
        live[Reg::VgtDmaMaxSize] = 3;
        set_indices(kIndicesAt + 0x1000);
        r.Draw(true, 0);
        set_indices(kIndicesAt);
    }
    const auto draw = [&] { r.Draw(indexed, 0); };
    // The moved rows' buffers made and uploaded before the count.
    const u64 moved_to = between == "descriptor" ? kMovedAt : kMovedAt + 4;
    if (between == "descriptor" || between == "constant") {
        std::memcpy(rig.arena.At(moved_to), kTriangle.data(), kTriangle.size() * sizeof(Vertex));
        test::FireInvalidate(rig.arena.Address(moved_to), kTriangle.size() * sizeof(Vertex));
        set_vsharp(moved_to);
        r.Draw(false, 0);
        restore();
    }
    draw(); // the pipeline built, the vertices uploaded
    rig.Wait();
    const vk::CommandBuffer handed = scheduler.CurrentCommandBuffer();
    const VkCommandBuffer before = static_cast<VkCommandBuffer>(handed);
    auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    g_push_descriptors = d.vkCmdPushDescriptorSetKHR;
    g_push_constants = d.vkCmdPushConstants;
    g_vertex_input = d.vkCmdSetVertexInputEXT;
    g_draw = d.vkCmdDraw;
    g_blend = d.vkCmdSetBlendConstants;
    d.vkCmdSetBlendConstants = CountingBlend;
    g_index = d.vkCmdBindIndexBuffer;
    d.vkCmdBindIndexBuffer = CountingIndex;
    g_draw_indexed = d.vkCmdDrawIndexed;
    d.vkCmdDrawIndexed = CountingDrawIndexed;
    d.vkCmdPushDescriptorSetKHR = CountingPushDescriptors;
    d.vkCmdPushConstants = CountingPushConstants;
    d.vkCmdDraw = CountingDraw;
    if (g_vertex_input != nullptr) {
        d.vkCmdSetVertexInputEXT = CountingVertexInput;
    }
    draw();
    draw();
    const Vulkan::Scheduler::KeptCounts kept_before = scheduler.KeptStatistics();
    bool known = true;
    if (between == "none" || between == "indexed") {
    } else if (between == "record") {
        scheduler.Record([](vk::CommandBuffer) {});
    } else if (between == "end-rendering") {
        scheduler.EndRendering();
    } else if (between == "borrow") {
        const Vulkan::Scheduler::CommandBufferBorrow borrow = scheduler.BorrowCommandBuffer();
        known = static_cast<VkCommandBuffer>(borrow.Get()) == before;
    } else if (between == "current-buffer") {
        known = static_cast<VkCommandBuffer>(scheduler.CurrentCommandBuffer()) == before;
    } else if (between == "forget") {
        scheduler.ForgetTrackedState(handed);
    } else if (between == "new-buffer") {
        r.Flush();
    } else if (between == "same-handle") {
        // Command buffers begun anew, nothing recorded on them, until the
        // pool hands out the draws' own handle again.
        g_begin = d.vkBeginCommandBuffer;
        d.vkBeginCommandBuffer = NotingBegin;
        g_begun = VK_NULL_HANDLE;
        for (int i = 0; i < 64 && g_begun != before; ++i) {
            r.Flush();
            rig.Wait();
        }
        d.vkBeginCommandBuffer = g_begin;
        known = g_begun == before;
    } else if (between == "secondary") {
        // Work of a secondary command buffer executed on the primary.
        const vk::Device device = rig.instance.GetDevice();
        const vk::CommandPool pool =
            device.createCommandPool({{}, rig.instance.GetGraphicsQueueFamilyIndex()}).value;
        const vk::CommandBuffer secondary =
            device.allocateCommandBuffers({pool, vk::CommandBufferLevel::eSecondary, 1}).value[0];
        const vk::CommandBufferInheritanceInfo inheritance{};
        static_cast<void>(secondary.begin({{}, &inheritance}));
        static_cast<void>(secondary.end());
        scheduler.EndRendering();
        scheduler.Record(
            [secondary](vk::CommandBuffer cmdbuf) { cmdbuf.executeCommands(secondary); });
        rig.Wait();
        device.destroyCommandPool(pool);
    } else if (between == "dispatch") {
        r.DispatchDirect();
    } else if (between == "other-pipeline") {
        const u32 lo = live[Reg::SpiShaderPgmLoPs];
        const u32 hi = live[Reg::SpiShaderPgmLoPs + Reg::PgmHiFromLo];
        gcn_fixture::SetStageProgram(live, Reg::SpiShaderPgmLoPs, *other, 0x00000081, 0);
        draw();
        live[Reg::SpiShaderPgmLoPs] = lo;
        live[Reg::SpiShaderPgmLoPs + Reg::PgmHiFromLo] = hi;
    } else if (between == "descriptor" || between == "constant") {
        // A draw of the copy (another buffer range, or 4 bytes into the
        // vertices' own), then the scene's V# again.
        set_vsharp(moved_to);
        draw();
        restore();
    } else if (between == "index-moved") {
        set_indices(kIndicesAt + 0x1000);
        draw();
        set_indices(kIndicesAt);
    } else if (between == "scissor") {
        // A draw through a smaller scissor, then the scene's again.
        const u32 br = live[R::PaScScreenScissorBr];
        live[R::PaScScreenScissorBr] = (8u << 16) | 8u;
        draw();
        live[R::PaScScreenScissorBr] = br;
    } else if (between == "dynamic") {
        // A draw with other blend constants (blending is off), then the
        // scene's again.
        live[R::CbBlendRed] = F(0.5f);
        draw();
        live[R::CbBlendRed] = 0;
    } else {
        known = false;
    }
    scheduler.DrainRecording();
    g_kept_calls = {};
    draw();
    scheduler.DrainRecording();
    const KeptCalls calls = g_kept_calls;
    const Vulkan::Scheduler::KeptCounts kept_after = scheduler.KeptStatistics();
    d.vkCmdPushDescriptorSetKHR = g_push_descriptors;
    d.vkCmdPushConstants = g_push_constants;
    d.vkCmdDraw = g_draw;
    d.vkCmdSetBlendConstants = g_blend;
    d.vkCmdBindIndexBuffer = g_index;
    d.vkCmdDrawIndexed = g_draw_indexed;
    if (g_vertex_input != nullptr) {
        d.vkCmdSetVertexInputEXT = g_vertex_input;
    }
    u64 skipped = 0;
    for (u32 i = 0; i < Vulkan::Scheduler::kKeptSlots; ++i) {
        skipped += kept_after.skipped[i] - kept_before.skipped[i];
    }
    printf("kept %s: known=%d pushes=%u constants=%u vertex_input=%u index=%u blend=%u draws=%u "
           "skipped=%llu\n",
           between.c_str(), known ? 1 : 0, calls.pushes, calls.constants, calls.vertex_input,
           calls.index, calls.blend, calls.draws, static_cast<unsigned long long>(skipped));
    rig.Wait();
    Compare("target0", ReadTarget(rig, 0), TriangleRaster());
    rig.Wait();
    rig.rasterizer.reset();
    return 0;
}

// One triangle of the run scene's quad (its two V#s in the guest table the
// fetch subroutine reads), not indexed, drawn until it repeats on this
// command buffer; then `change`, then the same draw again: how many draws
// kept the vertex input the draw before bound, and a hash of target 0.
// The bytes the last push of constants recorded.
PFN_vkCmdPushConstants g_noted_push_next = nullptr;
std::vector<u8> g_noted_push;
void VKAPI_PTR NotingPushConstants(VkCommandBuffer cmdbuf, VkPipelineLayout layout,
                                   VkShaderStageFlags stages, uint32_t offset, uint32_t size,
                                   const void* values) {
    g_noted_push.assign(static_cast<const u8*>(values), static_cast<const u8*>(values) + size);
    g_noted_push_next(cmdbuf, layout, stages, offset, size, values);
}

// The "plain-" rows draw the plain scene (its vertex buffer a resource of
// the vertex program, no fetch subroutine) the same way, and also print a
// hash of the push constants that stand for the last draw.
int RepeatPlain(Rig& rig, const std::string& change) {
    if (!BuildScene(rig, {.ps_hash = 0x7E51})) {
        return 3;
    }
    Rasterizer& r = *rig.rasterizer;
    AmdGpu::Regs& live = rig.liverpool.regs;
    r.Draw(false, 0); // the pipeline built, the vertices uploaded
    rig.Wait();
    for (u32 i = 0; i < 3; ++i) {
        r.Draw(false, 0);
    }
    const u64 kept_before = r.RepeatCounters().kept_inputs;
    auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    rig.scheduler.DrainRecording();
    g_noted_push_next = d.vkCmdPushConstants;
    d.vkCmdPushConstants = NotingPushConstants;
    g_noted_push.clear();
    bool known = true;
    if (change == "plain-none") {
    } else if (change == "plain-viewport") {
        // Another x offset: the push data's viewport words.
        live[R::PaClVport0XScale + 1] = F(10.0f);
    } else if (change == "plain-viewport-same") {
        // The same x offset written again.
        live[R::PaClVport0XScale + 1] = F(16.0f);
    } else if (change == "plain-target") {
        SetColourTarget(live, 0, rig.arena.Address(kTarget1At));
    } else {
        known = false;
    }
    r.Draw(false, 0);
    const u64 kept = r.RepeatCounters().kept_inputs - kept_before;
    rig.scheduler.DrainRecording();
    d.vkCmdPushConstants = g_noted_push_next;
    // No push: the constants of the draws before stand (the scene's own).
    u64 pushed = g_noted_push.empty() ? 0 : 1469598103934665603ull;
    for (const u8 byte : g_noted_push) {
        pushed = (pushed ^ byte) * 1099511628211ull;
    }
    rig.Wait();
    const std::vector<u32> target = ReadTarget(rig, 0);
    u64 hash = 1469598103934665603ull;
    for (const u32 word : target) {
        hash = (hash ^ word) * 1099511628211ull;
    }
    printf("repeat-input %s: known=%d kept=%llu words=%zu hash=%016llx constants=%016llx\n",
           change.c_str(), known ? 1 : 0, static_cast<unsigned long long>(kept), target.size(),
           static_cast<unsigned long long>(hash), static_cast<unsigned long long>(pushed));
    rig.rasterizer.reset();
    return 0;
}

int RepeatInput(Rig& rig, const std::string& change) {
    if (change.starts_with("plain-")) {
        return RepeatPlain(rig, change);
    }
    const auto scene = BuildRunScene(rig);
    if (!scene) {
        return 3;
    }
    Rasterizer& r = *rig.rasterizer;
    AmdGpu::Regs& live = rig.liverpool.regs;
    RunStep(rig, *scene, 0, kIndicesAt);
    live[Reg::VgtNumIndices] = 3;
    // The quad moved right by half the target, for the rows that change
    // what the draw reads.
    constexpr u64 kShiftedAt = kVerticesAt + 0x8000;
    std::vector<Vertex> shifted = scene->quad;
    for (Vertex& v : shifted) {
        v.x += 0.5f;
    }
    std::memcpy(rig.arena.At(kShiftedAt), shifted.data(), 4 * sizeof(Vertex));
    test::FireInvalidate(rig.arena.Address(kShiftedAt), 4 * sizeof(Vertex));
    const std::array<u32, 4> shifted_position =
        VSharp(rig.arena.Address(kShiftedAt), sizeof(Vertex), 4);
    r.Draw(false, 0); // the pipeline built, the vertices uploaded
    rig.Wait();
    for (u32 i = 0; i < 3; ++i) {
        r.Draw(false, 0);
    }
    const u64 kept_before = r.RepeatCounters().kept_inputs;
    const u32 vs_base = Reg::SpiShaderPgmLoVs + Reg::UserDataFromLo;
    bool known = true;
    if (change == "none") {
    } else if (change == "vsharp-word") {
        // The table's position V# rewritten in place, with no write signal
        // (guest memory the caches do not watch).
        std::memcpy(rig.arena.At(kRunTableAt), shifted_position.data(), 16);
    } else if (change == "vsharp-table") {
        // The user data name table 1, whose position V# is the moved quad's.
        std::memcpy(rig.arena.At(kRunTableAt + 32), shifted_position.data(), 16);
        test::FireInvalidate(rig.arena.Address(kRunTableAt + 32), 16);
        const u64 table = rig.arena.Address(kRunTableAt + 32);
        live[vs_base + 2] = static_cast<u32>(table);
        live[vs_base + 3] = static_cast<u32>(table >> 32);
    } else if (change == "cpu-write") {
        std::memcpy(rig.arena.At(kVerticesAt), shifted.data(), 4 * sizeof(Vertex));
        test::FireInvalidate(rig.arena.Address(kVerticesAt), 4 * sizeof(Vertex));
    } else if (change == "replaced") {
        // A larger buffer over the vertices' takes its place in the cache.
        r.GetBufferCache().ObtainBuffer(rig.arena.Address(kVerticesAt - 0x4000), 0x10000, false,
                                        false);
    } else if (change == "step-rate") {
        live[Reg::VgtInstanceStepRate0] = 2;
    } else if (change == "vsharp-same") {
        // The table's position V# written again with the bytes it holds.
        std::array<u32, 4> same{};
        std::memcpy(same.data(), rig.arena.At(kRunTableAt), 16);
        std::memcpy(rig.arena.At(kRunTableAt), same.data(), 16);
        test::FireInvalidate(rig.arena.Address(kRunTableAt), 16);
    } else if (change == "gpu-fill") {
        // The first vertex's x set to 0.5 by a fill the GPU runs.
        r.GetBufferCache().FillBuffer(rig.arena.Address(kVerticesAt), 4, 0x3F000000u, false);
    } else if (change == "submitted") {
        rig.scheduler.Flush();
    } else if (change == "target") {
        // Another colour target address: the draw lands on another image.
        SetColourTarget(live, 0, rig.arena.Address(kTarget1At));
    } else {
        known = false;
    }
    r.Draw(false, 0);
    const u64 kept = r.RepeatCounters().kept_inputs - kept_before;
    rig.Wait();
    const std::vector<u32> target = ReadTarget(rig, 0);
    u64 hash = 1469598103934665603ull;
    for (const u32 word : target) {
        hash = (hash ^ word) * 1099511628211ull;
    }
    printf("repeat-input %s: known=%d kept=%llu words=%zu hash=%016llx\n", change.c_str(),
           known ? 1 : 0, static_cast<unsigned long long>(kept), target.size(),
           static_cast<unsigned long long>(hash));
    rig.rasterizer.reset();
    return 0;
}

int Queries(Rig& rig) {
    if (!BuildScene(rig, {.ps_hash = 0x7F01})) {
        return 3;
    }
    Rasterizer& r = *rig.rasterizer;
    Vulkan::OcclusionQueries* queries = r.GetOcclusionQueries();
    if (queries == nullptr) {
        printf("no occlusion queries\n");
        return 4;
    }
    r.Draw(false, 0);
    printf("after draw in flight=%u\n", queries->InFlight());
    u32 allocated = 1;
    u32 last = 0;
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

// A guest counter block around a draw over the whole 32x32 target (1,024
// samples), twice. The first end dump has no resolved count yet and reads 0;
// once the GPU has finished, the next begin dump resolves the first query,
// and its end dump reads the samples times ORVANE_OCCLUSION_SCALE. The other
// slots' end counters read 0, every word with the valid bit. Then two begin
// dumps in a row: the second block stays open.
int OcclusionDumps(Rig& rig) {
    if (!BuildScene(rig, {.ps_hash = 0x7F02})) {
        return 3;
    }
    Rasterizer& r = *rig.rasterizer;
    const Vulkan::OcclusionQueries* queries = r.GetOcclusionQueries();
    if (queries == nullptr) {
        printf("no occlusion queries\n");
        return 4;
    }
    constexpr float kColour[4] = {0.5f, 0.5f, 0.5f, 1.0f};
    WriteVertices(rig,
                  {{-1.0f, -1.0f, 0.5f, 1.0f, {kColour[0], kColour[1], kColour[2], kColour[3]}},
                   {3.0f, -1.0f, 0.5f, 1.0f, {kColour[0], kColour[1], kColour[2], kColour[3]}},
                   {-1.0f, 3.0f, 0.5f, 1.0f, {kColour[0], kColour[1], kColour[2], kColour[3]}}});
    constexpr u64 kBlockAt = 7 * kMiB;
    const u64 block = rig.arena.Address(kBlockAt);
    const auto word = [&](u64 offset) {
        u64 value = 0;
        std::memcpy(&value, rig.arena.At(kBlockAt + offset), sizeof(value));
        return value;
    };
    constexpr u64 kValid = Vulkan::OcclusionQueries::kValid;
    for (u32 round = 0; round < 2; ++round) {
        r.OcclusionDump(block);
        const bool begins_valid = word(0) == kValid && word(7 * 16) == kValid;
        r.Draw(false, 0);
        r.OcclusionDump(block + 8);
        bool others_zero = true;
        for (u32 slot = 1; slot < Vulkan::OcclusionQueries::kSlots; ++slot) {
            others_zero &= word(slot * 16 + 8) == kValid;
        }
        printf("round %u begins valid=%d end valid=%d samples=%llu others zero=%d\n", round,
               begins_valid ? 1 : 0, (word(8) & kValid) != 0 ? 1 : 0,
               static_cast<unsigned long long>(word(8) & ~kValid), others_zero ? 1 : 0);
        r.Flush();
        rig.Wait();
    }
    const auto& dumps = queries->Dumps();
    printf("resolved=%llu unresolved_at_end=%llu\n",
           static_cast<unsigned long long>(dumps.resolved),
           static_cast<unsigned long long>(dumps.unresolved_at_end));
    r.OcclusionDump(block);
    r.OcclusionDump(block + 0x80);
    printf("begin_while_open=%llu open block=+%#llx\n",
           static_cast<unsigned long long>(dumps.begin_while_open),
           static_cast<unsigned long long>(queries->GuestBlock() - block));
    r.Flush();
    rig.Wait();
    rig.rasterizer.reset();
    return 0;
}

// A scripted stream of draws over three target sets (target 0; targets 0
// and 1 swapped; target 0 with depth), switching every few draws and
// ending on the swapped set: the memo's and the prepared targets' counters,
// both targets against the CPU raster (target 0 the attribute, target 1 its
// reverse) and a checksum of both.
int Memo(Rig& rig) {
    if (!BuildScene(rig, {.ps_text = kTwoTargetsText, .ps_hash = 0x8001, .targets = 2})) {
        return 3;
    }
    Rasterizer& r = *rig.rasterizer;
    AmdGpu::Regs& live = rig.liverpool.regs;
    const u32 base0 = live[Reg::CbColorBase(0)];
    const u32 base1 = live[Reg::CbColorBase(1)];
    const u64 depth = rig.arena.Address(kDepthAt);
    constexpr u32 kDraws = 10'000;
    for (u32 i = 0; i < kDraws; ++i) {
        const u32 set = (i / 7 + 1) % 3;
        live[Reg::CbTargetMask] = set == 1 ? 0xFF : 0x0F;
        live[Reg::CbColorBase(0)] = set == 1 ? base1 : base0;
        live[Reg::CbColorBase(1)] = set == 1 ? base0 : base1;
        live[Reg::DbZInfo] = set == 2 ? (3u | 5u << 20) : 0;
        live[0xA012] = static_cast<u32>(depth >> 8);
        live[0xA014] = static_cast<u32>(depth >> 8);
        live[0xA016] = (kSize / 8 - 1) | (kSize / 8 - 1) << 11;
        live[0xA017] = kSize * kSize / 64 - 1;
        live[Reg::DbDepthControl] = set == 2 ? (1u << 1 | 1u << 2 | 7u << 4) : 0;
        r.Draw(false, 0);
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
    const Rasterizer::PreparedVerifyCounts prepared = Rasterizer::PreparedVerified();
    printf("prepared verified=%llu hits=%llu\n", static_cast<unsigned long long>(prepared.calls),
           static_cast<unsigned long long>(prepared.hits));
    u64 checksum = 0;
    for (u32 slot = 0; slot < 2; ++slot) {
        const std::vector<u32> texels = ReadTarget(rig, slot);
        Compare(slot == 0 ? "target0" : "target1", texels, TriangleRaster(slot == 1));
        for (const u32 texel : texels) {
            checksum = checksum * 1099511628211ull + texel;
        }
    }
    printf("checksum=%016llx\n", static_cast<unsigned long long>(checksum));
    rig.Wait();
    rig.rasterizer.reset();
    return 0;
}

// The memo stream, then the counts the diagnostics kept on this thread
// (the draws run on it): census draws, costed draws, native census draws,
// sampled draws; whether the draw cost census saw draws served by a memo
// entry stored within the 8 draws before them (the render-state memo is
// stored again at each change of target set, every 7 draws).
int MemoDiag(Rig& rig) {
    const int status = Memo(rig);
    const Vulkan::NativeCensus::Census& native = Vulkan::NativeCensus::Thread();
    const Vulkan::PbCensus::Census& census = Vulkan::PbCensus::Thread();
    printf("diag pb_draws=%llu costed=%llu native_draws=%llu sampled=%d\n",
           static_cast<unsigned long long>(census.Draws()),
           static_cast<unsigned long long>(Vulkan::DrawCost::ThreadDraw().Costed()),
           static_cast<unsigned long long>(native.brk[0].draws + native.brk[1].draws),
           Common::DrawSampleProbe::Stats().total_count != 0 ? 1 : 0);
    // The sampler's stages whose summed time is not zero: each of the ten
    // when every mark of the sampled draws stored its time.
    const Common::DrawSampleProbe::ThreadStats& sampled = Common::DrawSampleProbe::Stats();
    const auto timed = std::count_if(sampled.stage_ns.begin(), sampled.stage_ns.end(),
                                     [](u64 ns) { return ns != 0; });
    printf("diag sample_stages=%d\n", static_cast<int>(timed));
    constexpr u32 kMemoSource = 11;
    constexpr u32 kEightDraws = 3;
    printf("diag memo_recent=%d\n", census.inv_all[kMemoSource][kEightDraws] != 0 ? 1 : 0);
    const Vulkan::StaticKey::Census& keys = Vulkan::StaticKey::Thread();
    printf("diag static_key notes=%llu keys=%zu hits=%llu same_frame=%llu prev=%llu "
           "adjacent=%llu\n",
           static_cast<unsigned long long>(keys.notes), keys.keys.size(),
           static_cast<unsigned long long>(keys.window.hits),
           static_cast<unsigned long long>(keys.window.same_frame),
           static_cast<unsigned long long>(keys.window.prev),
           static_cast<unsigned long long>(keys.window.adjacent));
    return status;
}

// The registers of a fast-clear elimination over slices 2 to 5 of a 6-slice
// target 0 (clear colour 0xFF8040C0); the address of its CMASK.
u64 SetFastClearElimination(Rig& rig) {
    AmdGpu::Regs& live = rig.liverpool.regs;
    const u32 target = Reg::CbColorBase(0);
    const u64 cmask = rig.arena.Address(kTarget1At);
    live[target + 2] = kSize * kSize / 64 - 1;
    live[target + AmdGpu::ColorBuffer::kView] = 2 | 5u << 13;
    live[target + AmdGpu::ColorBuffer::kInfo] = 10u << 2 | 1u << 13; // fast clear
    live[Reg::CbColorCmask(0)] = static_cast<u32>(cmask >> 8);
    live[target + AmdGpu::ColorBuffer::kClearWord0] = 0xFF8040C0u;
    live[Reg::CbColorControl] = 2u << 4 | 0xCC0000;
    return cmask;
}

// Fast-clear elimination over slices 2 to 5 of a 6-slice target, twice; a
// stencil-only copy between two depth-stencil surfaces.
int Special(Rig& rig) {
    if (!BuildScene(rig, {.ps_hash = 0x8101})) {
        return 3;
    }
    Rasterizer& r = *rig.rasterizer;
    AmdGpu::Regs& live = rig.liverpool.regs;
    auto& cache = r.GetTextureCache();
    const u64 cmask = SetFastClearElimination(rig);
    r.Draw(false, 0);
    const auto first = cache.FindMetadata(cmask);
    r.Draw(false, 0);
    const auto second = cache.FindMetadata(cmask);
    printf("mask first=%#x second=%#x\n", first ? first->clear_mask : 0,
           second ? second->clear_mask : 0);
    // Slice 3 holds the clear colour, slice 0 what guest memory held.
    {
        VideoCore::Image& image = ColourImage(rig, 0);
        const u32 slice3 = ReadColour(rig, image, 3)[17];
        const u32 slice0 = ReadColour(rig, image, 0)[17];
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
    live[0xA013] = static_cast<u32>((read + 0x10000) >> 8);
    live[0xA014] = static_cast<u32>(write >> 8);
    live[0xA015] = static_cast<u32>((write + 0x10000) >> 8);
    live[0xA016] = (kSize / 8 - 1) | (kSize / 8 - 1) << 11;
    live[0xA017] = kSize * kSize / 64 - 1;
    live[0xA002] = 0; // DB_DEPTH_VIEW: slice 0
    live[0xA003] = 1u << 28 | 1u << 30;
    AmdGpu::DepthBuffer block;
    std::memcpy(block.regs.data(), &live.reg_array[Reg::DbZInfo], sizeof(block.regs));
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
    const auto clear = [&](Common::SlotId id, float d, u32 stencil) {
        VideoCore::Image& image = cache.GetImage(id);
        image.Transit(vk::ImageLayout::eTransferDstOptimal, vk::AccessFlagBits2::eTransferWrite);
        auto borrow = rig.scheduler.BorrowCommandBuffer();
        borrow.Get().clearDepthStencilImage(
            image.GetImage(), vk::ImageLayout::eTransferDstOptimal,
            vk::ClearDepthStencilValue{d, stencil},
            vk::ImageSubresourceRange{image.aspect_mask, 0, 1, 0, 1});
    };
    clear(source, 0.25f, 7);
    clear(destination, 0.75f, 1);
    printf("class=%s\n",
           std::string(Vulkan::DrawClassName(Rasterizer::ClassifyDraw(live))).c_str());
    r.Draw(false, 0);
    // Read the destination's depth and stencil back.
    VideoCore::Image& image = cache.GetImage(destination);
    float d = 0;
    std::memcpy(
        &d, DownloadLayer(rig, image, vk::ImageAspectFlagBits::eDepth, 0, 4).data() + 4 * 40, 4);
    const u32 stencil = DownloadLayer(rig, image, vk::ImageAspectFlagBits::eStencil, 0, 1)[40];
    printf("destination depth=%.2f stencil=%u\n", d, stencil);
    rig.rasterizer.reset();
    return 0;
}

// The standard positions of four samples in a pixel.
constexpr std::array<std::array<double, 2>, 4> kFourSamples{
    {{0.375, 0.125}, {0.875, 0.375}, {0.125, 0.625}, {0.625, 0.875}}};

// A 4-sample target 0 drawn with a triangle past its edges in one colour
// and kTriangle over it in another, then resolved into the single-sample
// target 1; the result against the CPU average of each pixel's samples
// (pixels with a sample on an edge are not compared).
int ResolveTarget(Rig& rig) {
    if (!BuildScene(rig, {.ps_hash = 0x8201})) {
        return 3;
    }
    Rasterizer& r = *rig.rasterizer;
    AmdGpu::Regs& live = rig.liverpool.regs;
    SetColourTarget(live, 0, rig.arena.Address(kTarget0At), 2);
    const float under[4] = {0.0f, 0.4f, 1.0f, 1.0f};
    std::vector<Vertex> tris{{-3.0f, -3.0f, 0.5f, 1.0f, {}},
                             {3.0f, -3.0f, 0.5f, 1.0f, {}},
                             {0.0f, 5.0f, 0.5f, 1.0f, {}}};
    for (Vertex& v : tris) {
        std::copy(under, under + 4, v.a);
    }
    tris.insert(tris.end(), kTriangle.begin(), kTriangle.end());
    WriteVertices(rig, tris);
    live[Reg::VgtNumIndices] = 6;
    r.Draw(false, 0);
    SetColourTarget(live, 1, rig.arena.Address(kTarget1At));
    live[Reg::CbColorControl] = 3u << 4 | 0xCC0000;
    printf("class=%s\n",
           std::string(Vulkan::DrawClassName(Rasterizer::ClassifyDraw(live))).c_str());
    r.Draw(false, 0);
    VideoCore::Image& resolved = ColourImage(rig, 1);
    printf("source samples=%u destination samples=%u\n", ColourImage(rig, 0).info.num_samples,
           resolved.info.num_samples);
    CpuTarget want;
    const u32 colours[2] = {Pack(under), Pack(kTriangle[0].a)};
    u32 mixed = 0;
    for (u32 y = 0; y < kSize; ++y) {
        for (u32 x = 0; x < kSize; ++x) {
            u32 sum[4] = {};
            bool edge = false;
            u32 inside = 0;
            for (const auto& [sx, sy] : kFourSamples) {
                const Edges edges{kTriangle.data(), x + sx, y + sy};
                edge = edge || edges.OnEdge();
                inside += edges.Inside() ? 1 : 0;
                const u32 c = colours[edges.Inside() ? 1 : 0];
                for (u32 i = 0; i < 4; ++i) {
                    sum[i] += (c >> (8 * i)) & 0xFF;
                }
            }
            u32 average = 0;
            for (u32 i = 0; i < 4; ++i) {
                average |= ((sum[i] + 2) / 4) << (8 * i);
            }
            want.colour[y * kSize + x] = average;
            want.ambiguous[y * kSize + x] = edge ? 1 : 0;
            mixed += inside % 4 != 0 && !edge ? 1 : 0;
        }
    }
    printf("pixels of mixed samples=%u\n", mixed);
    Compare("resolved", ReadColour(rig, resolved), want);
    rig.rasterizer.reset();
    return 0;
}

// Pixel-program lines that load `count` V#s one after another from the
// table at s[table:table+1] into s[8:11], read the first dword of each
// buffer and add it to v[sum] (v[scratch] holds each load).
std::string TableLoads(u32 count, u32 table, u32 sum, u32 scratch) {
    std::string text = fmt::format("v_mov_b32 v{}, 0\n", sum);
    for (u32 i = 0; i < count; ++i) {
        text += fmt::format("s_load_dwordx4 s[8:11], s[{}:{}], {}\n"
                            "s_waitcnt lgkmcnt(0)\n"
                            "buffer_load_dword v{}, off, s[8:11], 0\n"
                            "s_waitcnt vmcnt(0)\n"
                            "v_add_f32 v{}, v{}, v{}\n",
                            table, table + 1, 4 * i, scratch, sum, sum, scratch);
    }
    return text;
}

// A table of 64 V#s at the texture area, each over 16 zero bytes: the user
// data words of its address.
std::vector<u32> BufferTable(Rig& rig) {
    const u64 table = rig.arena.Address(kTextureAt);
    const u64 data = rig.arena.Address(kTextureAt + 0x10000);
    for (u32 i = 0; i < 64; ++i) {
        const std::array<u32, 4> sharp = VSharp(data, 0, 16);
        std::memcpy(rig.arena.At(kTextureAt + 16 * i), sharp.data(), sizeof(sharp));
    }
    test::FireInvalidate(table, 64 * 16);
    return {static_cast<u32>(table), static_cast<u32>(table >> 32)};
}

// The vertex program with `extra` table buffers (table in s[4:5]) added to
// the attribute's first component.
std::string VertexWithBuffers(u32 extra) {
    if (extra == 0) {
        return kVertexText;
    }
    return "buffer_load_dwordx4 v[1:4], v0, s[0:3], 0 idxen\n"
           "buffer_load_dwordx4 v[5:8], v0, s[0:3], 0 idxen offset:16\n"
           "s_waitcnt vmcnt(0)\n" +
           TableLoads(extra, 4, 9, 10) +
           "v_add_f32 v5, v5, v9\n"
           "exp param0 v5, v6, v7, v8\n"
           "exp pos0 v1, v2, v3, v4 done\n"
           "s_endpgm\n";
}

// The colour program with `count` table buffers (table in s[0:1]) added to
// the red component.
std::string ColourWithBuffers(u32 count) {
    std::string text = kColourText;
    const size_t exp = text.find("exp mrt0");
    text.insert(exp, TableLoads(count, 0, 6, 7) + "v_add_f32 v2, v2, v6\n");
    return text;
}

// A draw whose vertex program reads `vertex_extra` buffers besides its
// vertices and whose pixel program writes the colour (recorded), then the
// same draw with a pixel program reading `pixel_buffers` buffers: past the
// device's storage buffers a stage, or past the buffers one draw can bind
// with the vertex stage's, the pipeline is not built and the draw records
// nothing; target 0 keeps the first draw's triangle.
int Limits(Rig& rig, u32 vertex_extra, u32 pixel_buffers) {
    const std::string vs = VertexWithBuffers(vertex_extra);
    const std::string ps = ColourWithBuffers(pixel_buffers);
    const std::vector<u32> table = BufferTable(rig);
    if (!BuildScene(rig, {.ps_hash = 0x8301,
                          .vs_text = vs.c_str(),
                          .vs_hash = 0x8300 + vertex_extra,
                          .vs_user = table})) {
        return 3;
    }
    const auto loaded = Place(rig, ps.c_str(), 0x8340 + pixel_buffers);
    if (!loaded) {
        return 3;
    }
    Rasterizer& r = *rig.rasterizer;
    AmdGpu::Regs& live = rig.liverpool.regs;
    u64 before = Recorded(rig);
    r.Draw(false, 0);
    printf("bound draw recorded=%d\n", Recorded(rig) != before ? 1 : 0);
    gcn_fixture::SetStageProgram(live, Reg::SpiShaderPgmLoPs, *loaded, 0x00000081,
                                 static_cast<u32>(table.size()) << 1, table);
    before = Recorded(rig);
    r.Draw(false, 0);
    printf("over-limit draw recorded=%d\n", Recorded(rig) != before ? 1 : 0);
    rig.Wait();
    Compare("target0", ReadTarget(rig, 0), TriangleRaster());
    rig.Wait();
    rig.rasterizer.reset();
    return 0;
}

// A pixel program sampling `count` textures, each through its own T#: two
// tables of up to 32 T#s (s[0:1] and s[2:3]) loaded one after another into
// s[12:19], one S# in s[4:7]; the texels are summed into the colour.
std::string ColourWithTextures(u32 count) {
    std::string text = "v_interp_p1_f32 v2, v0, attr0.x\n"
                       "v_interp_p2_f32 v2, v1, attr0.x\n"
                       "v_interp_p1_f32 v3, v0, attr0.y\n"
                       "v_interp_p2_f32 v3, v1, attr0.y\n"
                       "v_mov_b32 v8, 0\n";
    for (u32 i = 0; i < count; ++i) {
        const u32 table = i < 32 ? 0 : 2;
        text += fmt::format("s_load_dwordx8 s[12:19], s[{}:{}], {}\n"
                            "s_waitcnt lgkmcnt(0)\n"
                            "image_sample v[4:7], v[2:3], s[12:19], s[4:7] dmask:0xf\n"
                            "s_waitcnt vmcnt(0)\n"
                            "v_add_f32 v8, v8, v4\n",
                            table, table + 1, 8 * (i % 32));
    }
    return text + "exp mrt0 v8, v5, v6, v7 done vm\ns_endpgm\n";
}

// A plain draw (recorded), then one whose pixel program samples `textures`
// textures, then a plain one again: past the image and sampler descriptors
// one draw can bind, the binder refuses the textured draw at bind time and
// it records nothing, the open rendering pass stays as it was and target 0
// keeps the first triangle; the next draw records again.
int RefusedBind(Rig& rig, u32 textures) {
    const AmdGpu::Image tsharp = WriteTexture(rig);
    constexpr u64 kTablesAt = kTextureAt + 0x10000;
    for (u32 i = 0; i < 64; ++i) {
        std::memcpy(rig.arena.At(kTablesAt + 32 * i), tsharp.dw.data(), 32);
    }
    test::FireInvalidate(rig.arena.Address(kTablesAt), 64 * 32);
    const u64 first = rig.arena.Address(kTablesAt);
    const u64 second = rig.arena.Address(kTablesAt + 32 * 32);
    const std::vector<u32> user{static_cast<u32>(first),
                                static_cast<u32>(first >> 32),
                                static_cast<u32>(second),
                                static_cast<u32>(second >> 32),
                                0,
                                0,
                                0,
                                0}; // S#: wrap, point filters
    if (!BuildScene(rig, {.ps_hash = 0x8401})) {
        return 3;
    }
    const std::string ps = ColourWithTextures(textures);
    const auto loaded = Place(rig, ps.c_str(), 0x8440 + textures);
    if (!loaded) {
        return 3;
    }
    Rasterizer& r = *rig.rasterizer;
    AmdGpu::Regs& live = rig.liverpool.regs;
    const auto draw = [&](const char* name) {
        const u64 before = Recorded(rig);
        const u64 counted = rig.scheduler.RecordedCount();
        r.Draw(false, 0);
        const bool recorded = Recorded(rig) != before || rig.scheduler.RecordedCount() != counted;
        printf("%s draw recorded=%d\n", name, recorded ? 1 : 0);
        return recorded;
    };
    draw("first");
    const auto plain = live;
    const bool rendering = rig.scheduler.IsRendering();
    const Vulkan::RenderState open = rig.scheduler.CurrentState().render_state;
    gcn_fixture::SetStageProgram(live, Reg::SpiShaderPgmLoPs, *loaded, 0x00000081,
                                 static_cast<u32>(user.size()) << 1, user);
    const bool textured = draw("textured");
    printf("rendering kept=%d\n", rig.scheduler.IsRendering() == rendering &&
                                          rig.scheduler.CurrentState().render_state == open
                                      ? 1
                                      : 0);
    if (!textured) {
        rig.Wait();
        Compare("target0", ReadTarget(rig, 0), TriangleRaster());
    }
    live = plain;
    draw("next");
    rig.Wait();
    rig.rasterizer.reset();
    return 0;
}

// --- the host copy shader ---

constexpr u64 kHleArenaSize = 192 * kMiB;
constexpr u64 kHleListAt = 8 * kMiB;
constexpr u64 kHleSpareListAt = 9 * kMiB;
constexpr u64 kHleSourceAt = 16 * kMiB;
constexpr u64 kHleDestAt = 150 * kMiB;
// Bytes of the destination compared (and of the source filled at its start
// and 100 MiB further on).
constexpr u64 kHleCompared = 64 * 1024;

// A compute stage of the copy shader (or another hash) whose three buffer
// V#s are user data s[0:11]: the list, the source and the destination.
struct HleStage {
    std::vector<u32> user;
    Shader::Info info;

    HleStage(u64 hash, u64 list, u32 list_stride, u64 source, u32 source_stride, u64 dest,
             u32 dest_stride) {
        for (const auto& sharp :
             {VSharp(list, list_stride, ~0u), VSharp(source, source_stride, ~0u),
              VSharp(dest, dest_stride, ~0u)}) {
            user.insert(user.end(), sharp.begin(), sharp.end());
        }
        info = Shader::Info{Shader::Stage::Compute, Shader::LogicalStage::Compute, hash, 0, user};
        for (u32 i = 0; i < 3; ++i) {
            Shader::BufferResource buffer{};
            buffer.sharp_idx = 4 * i;
            info.buffers.push_back(buffer);
        }
        info.RefreshFlatBuf();
    }
};

struct HleCall {
    bool returned;
    u64 recorded;
};

HleCall CallHle(Rig& rig, const HleStage& stage, u32 groups) {
    AmdGpu::ComputeProgram program{};
    program.regs[AmdGpu::ComputeProgram::kDimX] = groups;
    program.regs[AmdGpu::ComputeProgram::kDimY] = 1;
    program.regs[AmdGpu::ComputeProgram::kDimZ] = 1;
    const u64 before = rig.scheduler.RecordedCount();
    const bool returned =
        Vulkan::ExecuteShaderHLE(stage.info, rig.liverpool.regs, program, *rig.rasterizer);
    return {returned, rig.scheduler.RecordedCount() - before};
}

u8 HleSourceByte(u64 offset) {
    return static_cast<u8>((offset * 131 + offset / 251 + 7) & 0xFF);
}
constexpr u8 kHleDestByte = 0xEE;

// The list at `at`, the source's first kHleCompared bytes and those 100 MiB
// further on, the destination's first kHleCompared bytes: written into
// guest memory before any cache holds them.
void HleWriteGuest(Rig& rig, u64 at, const std::vector<Vulkan::HleCopyEntry>& entries) {
    std::memcpy(rig.arena.At(at), entries.data(), entries.size() * sizeof(entries[0]));
}
void HleFillBuffers(Rig& rig) {
    for (const u64 start : {u64{0}, 100 * kMiB}) {
        for (u64 i = 0; i < kHleCompared; ++i) {
            *rig.arena.At(kHleSourceAt + start + i) = HleSourceByte(start + i);
        }
    }
    std::memset(rig.arena.At(kHleDestAt), kHleDestByte, kHleCompared);
}

// The destination as the entries leave it, applied in order (the model
// copies only bytes inside the compared window).
std::vector<u8> HleModel(const std::vector<Vulkan::HleCopyEntry>& entries, u32 stride,
                         std::vector<u8> dest = std::vector<u8>(kHleCompared, kHleDestByte)) {
    for (const Vulkan::HleCopyEntry& entry : entries) {
        const vk::BufferCopy region = Vulkan::HleCopyRegion(entry, stride);
        std::vector<u8> bytes(region.size);
        for (u64 i = 0; i < region.size; ++i) {
            bytes[i] = HleSourceByte(region.srcOffset + i);
        }
        for (u64 i = 0; i < region.size && region.dstOffset + i < dest.size(); ++i) {
            dest[region.dstOffset + i] = bytes[i];
        }
    }
    return dest;
}

// The destination after the GPU finished, read through the guest's view of
// the arena (a read of GPU-written pages faults their bytes back), against
// `want`; whether the cache held the range as GPU-written first.
void HleCompare(Rig& rig, const char* name, const std::vector<u8>& want) {
    const u64 dest = rig.arena.Address(kHleDestAt);
    const bool gpu_written = rig.rasterizer->GetBufferCache().IsRegionGpuModified(dest, 4096);
    rig.Wait();
    std::vector<u8> got(want.size());
    std::memcpy(got.data(), rig.arena.At(kHleDestAt), got.size());
    u64 mismatches = 0;
    u64 first = ~u64{0};
    for (u64 i = 0; i < got.size(); ++i) {
        if (got[i] != want[i]) {
            first = std::min(first, i);
            ++mismatches;
        }
    }
    printf("%s gpu_written=%d mismatches=%llu", name, gpu_written ? 1 : 0,
           static_cast<unsigned long long>(mismatches));
    if (mismatches != 0) {
        printf(" first=%llu got=%#x want=%#x", static_cast<unsigned long long>(first), got[first],
               want[first]);
    }
    printf("\n");
}

int Hle(Rig& rig, const std::string& row) {
    rig.rasterizer = std::make_unique<Rasterizer>(rig.instance, rig.scheduler, &rig.liverpool);
    const u64 list = rig.arena.Address(kHleListAt);
    const u64 source = rig.arena.Address(kHleSourceAt);
    const u64 dest = rig.arena.Address(kHleDestAt);
    HleFillBuffers(rig);
    const auto E = [](u64 bytes) { return static_cast<u32>(bytes / 16); };
    const auto report = [](const char* name, const HleCall& call) {
        printf("%s returned=%d recorded=%llu\n", name, call.returned ? 1 : 0,
               static_cast<unsigned long long>(call.recorded));
    };
    const HleStage copy16{Vulkan::kCopyShaderHash, list, 12, source, 16, dest, 16};
    if (row == "copy" || row == "two-runs") {
        const std::vector<Vulkan::HleCopyEntry> entries =
            row == "copy" ? std::vector<Vulkan::HleCopyEntry>{{0, 5, 0},
                                                              {10, 100, 9},
                                                              {30, 2, 2},
                                                              {40, 1000, 99}}
                          : std::vector<Vulkan::HleCopyEntry>{
                                {0, 0, E(1024) - 1}, {E(1024), E(100 * kMiB), E(1024) - 1}};
        HleWriteGuest(rig, kHleListAt, entries);
        report("hle", CallHle(rig, copy16, static_cast<u32>(entries.size())));
        HleCompare(rig, "dest", HleModel(entries, 16));
    } else if (row == "zero-groups") {
        HleWriteGuest(rig, kHleListAt, {{0, 0, 0}});
        report("hle", CallHle(rig, copy16, 0));
        HleCompare(rig, "dest", HleModel({}, 16));
    } else if (row == "other-hash") {
        HleWriteGuest(rig, kHleListAt, {{0, 0, 0}});
        report("hle", CallHle(rig, HleStage{0xfefebf9e, list, 12, source, 16, dest, 16}, 1));
        HleCompare(rig, "dest", HleModel({}, 16));
    } else if (row == "strides") {
        HleWriteGuest(rig, kHleListAt, {{0, 0, 0}});
        report("unequal",
               CallHle(rig, HleStage{Vulkan::kCopyShaderHash, list, 12, source, 16, dest, 8}, 1));
        report("list-stride",
               CallHle(rig, HleStage{Vulkan::kCopyShaderHash, list, 16, source, 16, dest, 16}, 1));
        HleCompare(rig, "dest", HleModel({}, 16));
    } else if (row == "list-end") {
        // Two entries and four bytes of a third fit before the arena ends.
        const std::vector<Vulkan::HleCopyEntry> entries{{0, 0, 3}, {8, 8, 3}, {16, 16, 3}};
        const u64 at = kHleArenaSize - 2 * sizeof(Vulkan::HleCopyEntry) - 4;
        std::memcpy(rig.arena.At(at), entries.data(), kHleArenaSize - at);
        const HleStage stage{
            Vulkan::kCopyShaderHash, rig.arena.Address(at), 12, source, 16, dest, 16};
        report("hle", CallHle(rig, stage, 3));
        HleCompare(rig, "dest", HleModel({entries[0], entries[1]}, 16));
    } else if (row == "outside") {
        // The second entry's source lies past the arena: its run is left
        // out, the runs around it are copied.
        const std::vector<Vulkan::HleCopyEntry> entries{
            {0, 0, E(1024) - 1}, {E(1024), E(kHleArenaSize), E(1024) - 1}, {E(2048), E(1024), 63}};
        HleWriteGuest(rig, kHleListAt, entries);
        report("hle", CallHle(rig, copy16, 3));
        HleCompare(rig, "dest", HleModel({entries[0], entries[2]}, 16));
    } else if (row == "gpu-list") {
        // The first call copies the list the second one reads into place
        // (12-byte elements), so that the list is newer on the GPU than in
        // guest memory, which holds another list.
        const std::vector<Vulkan::HleCopyEntry> wanted{{0, 7, 3}, {20, 300, 9}};
        const std::vector<Vulkan::HleCopyEntry> stale{{0, 0, 99}};
        const u64 staged_at = kHleSpareListAt + 4096;
        HleWriteGuest(rig, staged_at, wanted);
        HleWriteGuest(rig, kHleSpareListAt, {{0, 0, static_cast<u32>(wanted.size()) - 1}});
        HleWriteGuest(rig, kHleListAt, stale);
        report("place-list",
               CallHle(rig,
                       HleStage{Vulkan::kCopyShaderHash, rig.arena.Address(kHleSpareListAt), 12,
                                rig.arena.Address(staged_at), 12, list, 12},
                       1));
        report("hle", CallHle(rig, copy16, static_cast<u32>(wanted.size())));
        HleCompare(rig, "dest", HleModel(wanted, 16));
    } else if (row == "overlap") {
        // The destination gets the source's first 4 KiB; then elements 0 to
        // 99 of the destination move one element up within it.
        HleWriteGuest(rig, kHleListAt, {{0, 0, E(4096) - 1}});
        report("fill", CallHle(rig, copy16, 1));
        HleWriteGuest(rig, kHleSpareListAt, {{1, 0, 99}});
        const HleStage within{
            Vulkan::kCopyShaderHash, rig.arena.Address(kHleSpareListAt), 12, dest, 16, dest, 16};
        report("hle", CallHle(rig, within, 1));
        std::vector<u8> want = HleModel({{0, 0, E(4096) - 1}}, 16);
        for (u64 i = 0; i < 1600; ++i) {
            want[16 + i] = HleSourceByte(i);
        }
        HleCompare(rig, "dest", want);
    } else {
        return 2;
    }
    rig.Wait();
    rig.rasterizer.reset();
    return 0;
}

// --- indirect draws ----------------------------------------------------------------

constexpr u64 kArgsAt = 8 * kMiB;
constexpr u64 kCountAt = 9 * kMiB;

// Two triangles of their own colours and a third over the whole target that
// only a draw past the count would show.
const std::vector<Vertex> kIndirectTriangles{
    {-0.9f, -0.9f, 0.5f, 1.0f, {1.0f, 0.0f, 0.0f, 1.0f}},
    {0.1f, -0.8f, 0.5f, 1.0f, {1.0f, 0.0f, 0.0f, 1.0f}},
    {-0.7f, 0.2f, 0.5f, 1.0f, {1.0f, 0.0f, 0.0f, 1.0f}},
    {0.0f, 0.1f, 0.5f, 1.0f, {0.0f, 0.0f, 1.0f, 1.0f}},
    {0.9f, 0.3f, 0.5f, 1.0f, {0.0f, 0.0f, 1.0f, 1.0f}},
    {0.2f, 0.9f, 0.5f, 1.0f, {0.0f, 0.0f, 1.0f, 1.0f}},
    {-3.0f, -3.0f, 0.5f, 1.0f, {0.0f, 1.0f, 0.0f, 1.0f}},
    {3.0f, -3.0f, 0.5f, 1.0f, {0.0f, 1.0f, 0.0f, 1.0f}},
    {0.0f, 5.0f, 0.5f, 1.0f, {0.0f, 1.0f, 0.0f, 1.0f}},
};

// The vertices (and for an indexed form, indices 0..8 reversed per
// triangle, `past` bytes after kIndicesAt) in guest memory, the index
// registers set.
void WriteIndirectScene(Rig& rig, bool indexed, u32 past = 0) {
    WriteVertices(rig, kIndirectTriangles);
    if (!indexed) {
        return;
    }
    std::array<u32, 9> indices{};
    for (u32 i = 0; i < 9; ++i) {
        indices[i] = 3 * (i / 3) + 2 - i % 3;
    }
    std::memcpy(rig.arena.At(kIndicesAt + past), indices.data(), sizeof(indices));
    test::FireInvalidate(rig.arena.Address(kIndicesAt + past), sizeof(indices));
    AmdGpu::Regs& live = rig.liverpool.regs;
    const u64 ib = rig.arena.Address(kIndicesAt + past);
    live[Reg::VgtDmaBase] = static_cast<u32>(ib);
    live[Reg::VgtDmaBaseHi] = static_cast<u32>(ib >> 32);
    live[Reg::VgtDmaIndexType] = 1;
    live[Reg::VgtDmaMaxSize] = 9;
    live[Reg::VgtNumIndices] = 9;
    if (past != 0) {
        // A buffer from kIndicesAt on: the indices are bound past its start.
        rig.rasterizer->GetBufferCache().ObtainBuffer(rig.arena.Address(kIndicesAt),
                                                      past + sizeof(indices), false, false);
    }
}

// Record i draws triangle i (of three): VkDrawIndirectCommand {3, 1,
// first vertex, 0} or VkDrawIndexedIndirectCommand {3, 1, first index, 0,
// 0}, `stride` apart from kArgsAt (records that would leave the arena are
// not written; the last is written first, so that a stride shorter than a
// record leaves the first whole).
void WriteIndirectRecords(Rig& rig, bool indexed, u32 stride, u32 records) {
    const u32 size = indexed ? 20 : 16;
    std::memset(rig.arena.At(kArgsAt), 0, kMiB);
    for (u32 i = records; i-- > 0;) {
        const u64 at = kArgsAt + u64{i} * (stride == 0 ? size : stride);
        if (at + size > kCountAt) {
            continue;
        }
        const std::array<u32, 5> record{3, 1, 3 * i, 0, 0};
        std::memcpy(rig.arena.At(at), record.data(), size);
    }
    test::FireInvalidate(rig.arena.Address(kArgsAt), kMiB);
}

void WriteIndirectCount(Rig& rig, u32 count) {
    std::memcpy(rig.arena.At(kCountAt), &count, 4);
    test::FireInvalidate(rig.arena.Address(kCountAt), 4);
}

// The CPU raster of the first `draws` triangles.
CpuTarget IndirectRaster(u32 draws) {
    CpuTarget want;
    for (u32 t = 0; t < std::min(draws, 3u); ++t) {
        Raster(
            &kIndirectTriangles[3 * t],
            [c = Pack(kIndirectTriangles[3 * t].a)](float, float) { return c; }, false, want);
    }
    return want;
}

// One indirect draw through DrawIndirect; true when it recorded anything.
bool IndirectDraw(Rig& rig, bool indexed, u64 arguments, u32 stride, u32 max_count,
                  u64 count_address) {
    const u64 before = Recorded(rig);
    const u64 counted = rig.scheduler.RecordedCount();
    rig.rasterizer->DrawIndirect(indexed, arguments, 0, stride, max_count, count_address);
    return Recorded(rig) != before || rig.scheduler.RecordedCount() != counted;
}

// The reason (its name) of the refusal counted since `before`, "none".
std::string RefusalSince(const Rasterizer::IndirectCounters& before) {
    const Rasterizer::IndirectCounters& after = Rasterizer::IndirectStats();
    for (size_t i = 0; i < Vulkan::DrawRules::kIndirectRefusals; ++i) {
        if (after.refused[i] != before.refused[i]) {
            return std::string{Vulkan::DrawRules::IndirectRefusalName(
                static_cast<Vulkan::DrawRules::IndirectRefusal>(i))};
        }
    }
    return "none";
}

// The scene of row `row`: built once, then target 0 moved to zeroed guest
// memory of its own for each row.
constexpr u64 kRowTargetsAt = 10 * kMiB;
bool IndirectRowScene(Rig& rig, u32 row, bool indexed, u32 past = 0) {
    if (!rig.rasterizer && !BuildScene(rig, {.ps_hash = 0x8501})) {
        return false;
    }
    SetColourTarget(rig.liverpool.regs, 0, rig.arena.Address(kRowTargetsAt + row * 0x10000ull));
    WriteIndirectScene(rig, indexed, past);
    return true;
}

// Target 0 of the registers read back.
std::vector<u32> ReadRowTarget(Rig& rig) {
    return ReadColour(rig, ColourImage(rig, 0));
}

// Each row "form:stride:max[:count]" in a fresh scene: the records written
// `stride` apart, the count form's count in memory, one DrawIndirect. The
// forms "indexed-past" and "indexed-count-past" bind their indices 8 KiB
// past the start of the buffer that holds them.
int Indirect(Rig& rig, std::span<char*> rows) {
    for (u32 i = 0; i < rows.size(); ++i) {
        const std::string row = rows[i];
        std::vector<std::string> fields;
        for (size_t at = 0; at <= row.size();) {
            const size_t colon = std::min(row.find(':', at), row.size());
            fields.push_back(row.substr(at, colon - at));
            at = colon + 1;
        }
        if (fields.size() < 3) {
            return 2;
        }
        const std::string& form = fields[0];
        const u32 stride = static_cast<u32>(std::stoul(fields[1], nullptr, 0));
        const u32 max_count = static_cast<u32>(std::stoul(fields[2], nullptr, 0));
        const u32 count = fields.size() > 3 ? static_cast<u32>(std::stoul(fields[3])) : 0;
        const bool past = form == "indexed-past" || form == "indexed-count-past";
        const bool indexed = form == "indexed" || form == "indexed-count" || past;
        const bool counted =
            form == "count" || form == "indexed-count" || form == "indexed-count-past";
        if (!counted && !indexed && form != "draw") {
            return 2;
        }
        if (!IndirectRowScene(rig, i, indexed, past ? 8192 : 0)) {
            return 3;
        }
        const u64 copies = rig.rasterizer->GetBufferCache().OwnIndexCopies();
        WriteIndirectRecords(rig, indexed, stride, 3);
        WriteIndirectCount(rig, count);
        const Rasterizer::IndirectCounters before = Rasterizer::IndirectStats();
        const bool recorded = IndirectDraw(rig, indexed, rig.arena.Address(kArgsAt), stride,
                                           max_count, counted ? rig.arena.Address(kCountAt) : 0);
        printf("%s: recorded=%d draws=%llu refusal=%s\n", row.c_str(), recorded ? 1 : 0,
               static_cast<unsigned long long>(Rasterizer::IndirectStats().draws - before.draws),
               RefusalSince(before).c_str());
        printf("%s: own index copies=%llu (lavapipe %d)\n", row.c_str(),
               static_cast<unsigned long long>(rig.rasterizer->GetBufferCache().OwnIndexCopies() -
                                               copies),
               rig.instance.GetDriverID() == vk::DriverId::eMesaLlvmpipe ? 1 : 0);
        rig.Wait();
        const std::string target = row + ": target0";
        if (recorded) {
            Compare(target.c_str(), ReadRowTarget(rig),
                    IndirectRaster(counted ? std::min(count, max_count) : max_count));
        } else {
            // Nothing of the draw ran: no image was ever made for its target.
            const Common::SlotId image = rig.rasterizer->GetTextureCache().FindImageFromRange(
                rig.arena.Address(kRowTargetsAt + i * 0x10000ull), kSize * kSize * 4, false);
            printf("%s untouched=%d\n", target.c_str(), image ? 0 : 1);
        }
        rig.Wait();
    }
    rig.rasterizer.reset();
    return 0;
}

// --- records a shader wrote --------------------------------------------------------

// Each row's records (and count) written into guest memory by a dispatch
// of the add program (the words plus 0), then one indexed indirect draw of
// them over an index buffer of 6 of the scene's 9 indices (its count and
// maximum count registers, as INDEX_BUFFER_SIZE sets them; the third
// triangle's indices lie past them):
//   index-count  {2^32-1, 1, 0, 0, 0}: its index count clamped to the six,
//                the first two triangles
//   first-index  {3, 1, 2^32-16, 0, 0}: its first index clamped to 6 and its
//                count to 0, nothing
//   count        the count 2^32-1 over two records {2^32-1, 1, 0, 0, 0} and
//                {3, 1, 3, 0, 0} (a maximum of 2): both drawn, the first
//                clamped
//   max-size     as index-count with the maximum count register at 9: the
//                hardware's bound, all three triangles
// and non-indexed records over the vertex buffer of the scene's 9 vertices
// (its V# names 9 records):
//   plain-vertex-count  {2^32-1, 1, 0, 0}: its vertex count clamped to the
//                       nine records, all three triangles
//   plain-first-vertex  {3, 1, 2^32-16, 0}: no record past the first
//                       vertex, nothing
//   plain-count         the count 2^32-1 over {2^32-1, 1, 0, 0} and
//                       {3, 1, 6, 0} (a maximum of 2): both drawn, the
//                       first clamped (the last triangle twice)
//   plain-cpu           {2^32-1, 1, 0, 0} written by the CPU: past what the
//                       draw reads, so drawn through the pass too
//   plain-cpu-fits      {9, 1, 0, 0} written by the CPU: drawn as it is
// Target 0 against the CPU raster, and the clamp passes run.
int IndirectClamped(Rig& rig, std::span<char*> rows) {
    // Written by the dispatch, read by the draw: the records at kArgsAt,
    // the count at kCountAt; the dispatch's inputs in the texture area.
    const auto shader_written = [&rig](u64 at, std::span<const u32> words, u64 hash) {
        std::array<u32, 64> input{};
        std::copy(words.begin(), words.end(), input.begin());
        const u64 from = kTextureAt + (at == kCountAt ? 0x1000 : 0);
        std::memcpy(rig.arena.At(from), input.data(), sizeof(input));
        test::FireInvalidate(rig.arena.Address(from), sizeof(input));
        if (!SetAddProgram(rig, hash, rig.arena.Address(from), rig.arena.Address(at), sizeof(input),
                           0, 1)) {
            return false;
        }
        rig.rasterizer->DispatchDirect();
        return true;
    };
    // The vertex buffer's V# names the 9 vertices the scene writes.
    if (!rig.rasterizer && !BuildScene(rig, {.ps_hash = 0x8501, .vertex_records = 9})) {
        return 3;
    }
    for (u32 i = 0; i < rows.size(); ++i) {
        const std::string row = rows[i];
        std::vector<u32> records;
        u32 max_count = 1;
        u32 draws = 0;
        bool counted = false;
        const bool plain = row.starts_with("plain-");
        const bool cpu = row.starts_with("plain-cpu");
        if (row == "plain-vertex-count" || row == "plain-cpu") {
            records = {0xFFFFFFFF, 1, 0, 0};
            draws = 3;
        } else if (row == "plain-cpu-fits") {
            records = {9, 1, 0, 0};
            draws = 3;
        } else if (row == "plain-first-vertex") {
            records = {3, 1, 0xFFFFFFF0, 0};
        } else if (row == "plain-count") {
            records = {0xFFFFFFFF, 1, 0, 0, 3, 1, 6, 0};
            max_count = 2;
            draws = 3;
            counted = true;
        } else if (row == "index-count" || row == "max-size") {
            records = {0xFFFFFFFF, 1, 0, 0, 0};
            draws = row == "max-size" ? 3 : 2;
        } else if (row == "first-index") {
            records = {3, 1, 0xFFFFFFF0, 0, 0};
        } else if (row == "count") {
            records = {0xFFFFFFFF, 1, 0, 0, 0, 3, 1, 3, 0, 0};
            max_count = 2;
            draws = 2;
            counted = true;
        } else {
            return 2;
        }
        if (!IndirectRowScene(rig, i, !plain)) {
            return 3;
        }
        rig.liverpool.regs[Reg::VgtNumIndices] = 6;
        rig.liverpool.regs[Reg::VgtDmaMaxSize] = row == "max-size" ? 9 : 6;
        const std::array<u32, 1> count{0xFFFFFFFF};
        if (cpu) {
            std::memset(rig.arena.At(kArgsAt), 0, 64);
            std::memcpy(rig.arena.At(kArgsAt), records.data(), records.size() * 4);
            test::FireInvalidate(rig.arena.Address(kArgsAt), 64);
        } else if (!shader_written(kArgsAt, records, 0xC1A0) ||
                   (counted && !shader_written(kCountAt, count, 0xC1A1))) {
            return 3;
        }
        // The scene's draw: its registers again (the dispatches set the
        // compute record only).
        const u64 passes = Rasterizer::ClampStats().draws.load();
        const bool recorded = IndirectDraw(rig, !plain, rig.arena.Address(kArgsAt), plain ? 16 : 20,
                                           max_count, counted ? rig.arena.Address(kCountAt) : 0);
        rig.Wait();
        printf("%s: recorded=%d clamp passes=%llu\n", row.c_str(), recorded ? 1 : 0,
               static_cast<unsigned long long>(Rasterizer::ClampStats().draws.load() - passes));
        Compare((row + ": target0").c_str(), ReadRowTarget(rig), IndirectRaster(draws));
        rig.Wait();
    }
    rig.rasterizer.reset();
    return 0;
}

// A non-indexed draw of 2^22 + 1 records the CPU wrote, one more than the
// clamp pass's 64 MiB copy holds: the first names the scene's nine
// vertices, the last 2^32-1 vertices and instances, the others nothing.
// The last is past what the CPU finds within the bounds, so the draw goes
// through the pass, which takes the first 2^22 records: target 0 holds the
// scene's three triangles and the draw ends at once. Prints "indirect-cut:
// recorded=N clamp passes=N" and target 0 against the CPU raster.
constexpr u64 kCutArgsAt = 64 * kMiB;
int IndirectCut(Rig& rig) {
    if (!BuildScene(rig, {.ps_hash = 0x8501, .vertex_records = 9}) ||
        !IndirectRowScene(rig, 0, false)) {
        return 3;
    }
    constexpr u32 kRecords = (1u << 22) + 1;
    u32* records = reinterpret_cast<u32*>(rig.arena.At(kCutArgsAt));
    std::memset(records, 0, u64{kRecords} * 16);
    const std::array<u32, 4> first{9, 1, 0, 0};
    const std::array<u32, 4> last{0xFFFFFFFF, 0xFFFFFFFF, 0, 0};
    std::memcpy(records, first.data(), 16);
    std::memcpy(records + u64{kRecords - 1} * 4, last.data(), 16);
    test::FireInvalidate(rig.arena.Address(kCutArgsAt), u64{kRecords} * 16);
    const u64 passes = Rasterizer::ClampStats().draws.load();
    const bool recorded = IndirectDraw(rig, false, rig.arena.Address(kCutArgsAt), 16, kRecords, 0);
    rig.Wait();
    printf("indirect-cut: recorded=%d clamp passes=%llu\n", recorded ? 1 : 0,
           static_cast<unsigned long long>(Rasterizer::ClampStats().draws.load() - passes));
    Compare("indirect-cut: target0", ReadRowTarget(rig), IndirectRaster(3));
    rig.Wait();
    rig.rasterizer.reset();
    return 0;
}

// The clamp pass against its CPU twins: records of every hostile count
// (0, 1, the limits and their neighbours, 2^24, 2^32-16, 2^32-1 in each
// word) placed at an offset off the storage alignment with a stride longer
// than a record, clamped on the GPU under several limits and read back;
// each record must be what DrawRules::BoundIndexedRecord, BoundPlainRecord
// (or, for a dispatch, the per-dimension minimum) leaves of it. One line
// per case: "clamp-twins <case>: records=N mismatches=M".
int ClampTwins(Rig& rig) {
    namespace Rules = Vulkan::DrawRules;
    if (!rig.rasterizer) {
        rig.rasterizer = std::make_unique<Rasterizer>(rig.instance, rig.scheduler, &rig.liverpool);
    }
    Rasterizer& r = *rig.rasterizer;
    constexpr std::array<u32, 11> kValues{0,  1,      5,        6,          7,         12,
                                          13, 0xFFFF, 1u << 24, 0xFFFFFFF0, 0xFFFFFFFF};
    struct Case {
        const char* name;
        Rasterizer::ClampKind kind;
        u32 offset; // bytes before the first record
        u32 stride; // bytes from one record to the next
        std::array<u32, 3> limits;
    };
    const auto& groups = rig.instance.GetLimits().maxComputeWorkGroupCount;
    const Case cases[] = {
        {"indexed 6", Rasterizer::ClampKind::Indexed, 20, 20, {6, 0, Rules::kDrawWorkCap}},
        {"indexed 0", Rasterizer::ClampKind::Indexed, 4, 24, {0, 0, Rules::kDrawWorkCap}},
        {"indexed 2^32-1", Rasterizer::ClampKind::Indexed, 36, 32, {0xFFFFFFFF, 0, 1}},
        {"plain 12 past first", Rasterizer::ClampKind::Plain, 12, 16, {12, 1, Rules::kDrawWorkCap}},
        {"plain cap",
         Rasterizer::ClampKind::Plain,
         8,
         28,
         {Rules::kDrawVertexCap, 0, Rules::kDrawWorkCap}},
        {"plain 0 records", Rasterizer::ClampKind::Plain, 0, 16, {0, 1, Rules::kDrawWorkCap}},
        {"plain 2^32-1 work 0", Rasterizer::ClampKind::Plain, 44, 20, {0xFFFFFFFF, 1, 0}},
        {"dispatch", Rasterizer::ClampKind::Dispatch, 52, 12, {groups[0], groups[1], groups[2]}},
        {"dispatch 6", Rasterizer::ClampKind::Dispatch, 4, 12, {6, 0xFFFFFFFF, 0}},
    };
    for (const Case& c : cases) {
        const bool dispatch = c.kind == Rasterizer::ClampKind::Dispatch;
        const u32 words = c.kind == Rasterizer::ClampKind::Indexed ? 5 : dispatch ? 3 : 4;
        // Every combination of the hostile values in the first three words
        // (the counts and the first index or vertex), the rest a pattern.
        std::vector<std::vector<u32>> records;
        for (const u32 a : kValues) {
            for (const u32 b : kValues) {
                for (const u32 f : kValues) {
                    std::vector<u32> record{a, b, f, 0x80000001u, 0xFFFFFFFF};
                    record.resize(words);
                    records.push_back(record);
                }
            }
        }
        // A dispatch's pass takes one record: one pass per record.
        const u32 count = static_cast<u32>(records.size());
        const u64 size = c.offset + u64{count} * c.stride + 64;
        VideoCore::Buffer source{rig.instance,
                                 rig.scheduler,
                                 VideoCore::MemoryUsage::Upload,
                                 0,
                                 vk::BufferUsageFlagBits::eStorageBuffer |
                                     vk::BufferUsageFlagBits::eIndirectBuffer,
                                 size};
        std::memset(source.MappedData(), 0xA5, size);
        for (u32 i = 0; i < count; ++i) {
            std::memcpy(source.MappedData() + c.offset + u64{i} * c.stride, records[i].data(),
                        words * 4);
        }
        const u64 bytes = u64{count} * words * 4;
        VideoCore::Buffer out{rig.instance,
                              rig.scheduler,
                              VideoCore::MemoryUsage::Download,
                              0,
                              vk::BufferUsageFlagBits::eTransferDst,
                              bytes};
        const auto copy = [&](vk::Buffer from, u64 at, u64 length) {
            rig.scheduler.EndRendering();
            rig.scheduler.Record([from, to = out.Handle(), at, length](vk::CommandBuffer cmd) {
                const vk::MemoryBarrier2 written{
                    vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eMemoryWrite,
                    vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferRead};
                cmd.pipelineBarrier2(vk::DependencyInfo{{}, written, {}, {}});
                cmd.copyBuffer(from, to, vk::BufferCopy{0, at, length});
            });
        };
        for (u32 i = 0; i < (dispatch ? count : 1); ++i) {
            const std::optional<vk::Buffer> clamped = r.ClampOnGpu(
                source, c.offset + i * c.stride, c.stride, dispatch ? 1 : count, c.kind, c.limits);
            if (!clamped) {
                printf("clamp-twins %s: not clamped\n", c.name);
                return 4;
            }
            copy(*clamped, u64{i} * words * 4, dispatch ? 12 : bytes);
        }
        rig.Wait();
        std::vector<u32> got(u64{count} * words);
        std::memcpy(got.data(), out.MappedData(), bytes);
        u32 mismatches = 0;
        for (u32 i = 0; i < count; ++i) {
            const std::vector<u32>& in = records[i];
            std::vector<u32> want(words);
            if (c.kind == Rasterizer::ClampKind::Indexed) {
                const auto b = Rules::BoundIndexedRecord({in[0], in[1], in[2], in[3], in[4]},
                                                         c.limits[0], c.limits[2]);
                want.assign(b.begin(), b.end());
            } else if (c.kind == Rasterizer::ClampKind::Plain) {
                const auto b = Rules::BoundPlainRecord(
                    {in[0], in[1], in[2], in[3]}, {c.limits[0], c.limits[1] != 0, c.limits[2]});
                want.assign(b.begin(), b.end());
            } else {
                for (u32 w = 0; w < 3; ++w) {
                    want[w] = std::min(in[w], c.limits[w]);
                }
            }
            if (!std::equal(want.begin(), want.end(), got.begin() + u64{i} * words) &&
                mismatches++ < 4) {
                printf("clamp-twins %s: record {%u, %u, %u} GPU {%u, %u, %u} CPU {%u, %u, %u}\n",
                       c.name, in[0], in[1], in[2], got[i * words], got[i * words + 1],
                       got[i * words + 2], want[0], want[1], want[2]);
            }
        }
        printf("clamp-twins %s: records=%u mismatches=%u\n", c.name, count, mismatches);
    }
    rig.rasterizer.reset();
    return 0;
}

// The copy shader: element (group x 64 + thread) of the buffer in s[0:3]
// into the buffer in s[4:7] (group id X in s8).
constexpr const char* kCopyText = R"(
    s_lshl_b32 s9, s8, 6
    v_add_i32 v1, vcc, s9, v0
    buffer_load_format_x v2, v1, s[0:3], 0 idxen
    s_waitcnt vmcnt(0)
    buffer_store_format_x v2, v1, s[4:7], 0 idxen
    s_endpgm
)";
constexpr u64 kCopySourceAt = 8 * kMiB;
constexpr u64 kCopyDestinationAt = 10 * kMiB;
constexpr u32 kCopySide = 512;

std::atomic<u32> g_dispatch_commands{0};
PFN_vkCmdDispatch g_cmd_dispatch = nullptr;
void VKAPI_PTR CountingDispatch(VkCommandBuffer cmdbuf, uint32_t x, uint32_t y, uint32_t z) {
    ++g_dispatch_commands;
    g_cmd_dispatch(cmdbuf, x, y, z);
}

// Level 0 of a kCopySide-square RGBA8 image read back.
std::vector<u32> ReadCopyImage(Rig& rig, VideoCore::Image& image) {
    const u64 size = u64{kCopySide} * kCopySide * 4;
    VideoCore::Buffer out{rig.instance,
                          rig.scheduler,
                          VideoCore::MemoryUsage::Download,
                          0,
                          vk::BufferUsageFlagBits::eTransferDst,
                          size};
    vk::BufferImageCopy region{};
    region.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1};
    region.imageExtent = vk::Extent3D{kCopySide, kCopySide, 1};
    image.Download({&region, 1}, out.Handle(), 0, size);
    rig.Wait();
    std::vector<u32> texels(kCopySide * kCopySide);
    std::memcpy(texels.data(), out.MappedData(), size);
    return texels;
}

// Two linear 512x512 RGBA8 images of 1 MiB: the source (its texels a
// pattern, marked as written by the GPU) and the destination (zeros), and a
// 64-thread copy between Format32 buffers over them dispatched through
// Rasterizer::DispatchDirect.
int ComputeCopy(Rig& rig, u32 groups) {
    const auto cs = Place(rig, kCopyText, 0x9101);
    if (!cs) {
        return 3;
    }
    rig.rasterizer = std::make_unique<Rasterizer>(rig.instance, rig.scheduler, &rig.liverpool);
    Rasterizer& r = *rig.rasterizer;
    auto& cache = r.GetTextureCache();
    const u64 source = rig.arena.Address(kCopySourceAt);
    const u64 destination = rig.arena.Address(kCopyDestinationAt);
    std::vector<u32> pattern(kCopySide * kCopySide);
    for (u32 i = 0; i < pattern.size(); ++i) {
        pattern[i] = i * 2654435761u;
    }
    std::memcpy(rig.arena.At(kCopySourceAt), pattern.data(), pattern.size() * 4);
    auto source_desc = cache_rig::Rgba8(source, kCopySide, kCopySide);
    auto destination_desc = cache_rig::Rgba8(destination, kCopySide, kCopySide);
    const Common::SlotId source_id = cache.FindImage(source_desc, false);
    cache.UpdateImage(source_id);
    {
        VideoCore::Image& image = cache.GetImage(source_id);
        image.flags = (image.flags & ~0xFu) | VideoCore::ImageFlagBits::GpuModified;
    }
    const Common::SlotId destination_id = cache.FindImage(destination_desc, false);
    cache.UpdateImage(destination_id);
    rig.Wait();
    printf("images size=%u/%u pitch=%u/%u\n", cache.GetImage(source_id).info.guest_size,
           cache.GetImage(destination_id).info.guest_size, cache.GetImage(source_id).info.pitch,
           cache.GetImage(destination_id).info.pitch);

    // Format32 uint elements of 4 bytes.
    const auto sharp = [](u64 base) {
        return std::array<u32, 4>{static_cast<u32>(base), static_cast<u32>(base >> 32) | 4u << 16,
                                  kCopySide * kCopySide,
                                  4u | 5u << 3 | 6u << 6 | 7u << 9 | 4u << 12 | 4u << 15};
    };
    std::vector<u32> user;
    for (const u64 base : {source, destination}) {
        const auto words = sharp(base);
        user.insert(user.end(), words.begin(), words.end());
    }
    AmdGpu::ComputeProgram record = gcn_fixture::Dispatch(*cs, user);
    record.regs[AmdGpu::ComputeProgram::kDimX] = groups;
    record.regs[AmdGpu::ComputeProgram::kDimY] = 1;
    record.regs[AmdGpu::ComputeProgram::kDimZ] = 1;
    // No command buffer runs: the dispatch reads queue 0's compute record,
    // which the probe writes in place of the register packets.
    const_cast<AmdGpu::ComputeProgram&>(rig.liverpool.QueueComputeProgram(0)) = record;

    g_cmd_dispatch = VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdDispatch;
    VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdDispatch = CountingDispatch;
    const Rasterizer::DispatchCounters before = Rasterizer::DispatchStats();
    r.DispatchDirect();
    rig.scheduler.DrainRecording();
    rig.Wait();
    const Rasterizer::DispatchCounters after = Rasterizer::DispatchStats();
    VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdDispatch = g_cmd_dispatch;
    printf("compute-copy groups=%u recorded=%llu recognised=%llu no_pipeline=%llu "
           "dispatch commands=%u\n",
           groups, static_cast<unsigned long long>(after.recorded - before.recorded),
           static_cast<unsigned long long>(after.recognised - before.recognised),
           static_cast<unsigned long long>(after.no_pipeline - before.no_pipeline),
           g_dispatch_commands.load());
    if (after.recognised != before.recognised) {
        const std::vector<u32> got = ReadCopyImage(rig, cache.GetImage(destination_id));
        u32 equal = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            equal += got[i] == pattern[i] ? 1 : 0;
        }
        printf("destination texels equal=%u of %zu state=%u\n", equal, got.size(),
               cache.GetImage(destination_id).flags & 0xFu);
    }
    rig.rasterizer.reset();
    return 0;
}

// The add program dispatched until its bound state is kept, then `between`
// (a changed input of the dispatch, or something else recorded), then the
// dispatch again: the pushes and dispatch commands that last dispatch
// recorded, whether its pipeline lookup took the kept answer of the one
// before, and its output words against the input's plus the addend.
//   none         nothing
//   record       another command recorded
//   descriptor   the output V# moved to another buffer
//   user-data    another addend (user-data word 8)
//   program      another program at another address (adds the addend twice)
//   program-bytes  that program's words and record written over the first
//                one's (the same address)
//   cpu-write    the input rewritten by the CPU
//   gpu-write    the input rewritten by a dispatch of the same program with
//                the input and output V#s swapped (adds the addend 3 times)
//   submit       the command buffer submitted and completed: the next
//                dispatch is recorded on another one
//   draw         a draw of the scene's triangle
//   new-buffer   the batch submitted (the next dispatch on a new buffer)
//   borrow       the command buffer borrowed and returned
//   metadata     a render target whose colour metadata lies at the output:
//                the dispatch is a metadata clear and records nothing
//   metadata-input  that metadata at the input instead: the dispatch reads
//                it, so it is no clear
//   threads      another thread count X (32): another pipeline, the same
//                words (the program's index does not read it)
//   lds          another shared-memory size in the resource word
//   grown        the input's buffer replaced by one the buffer cache grows
//                over the input, the output and the moved words
//   read-back    the output read back by the CPU (its GPU-written words
//                downloaded into guest memory)
//   cpu-write-output  the output rewritten by the CPU (the dispatch writes
//                all of it again)
//   other-stream the output bound written on the async-compute stream
//                (the buffer cache marks it GPU-written there)
// With each row whether the last dispatch bound its buffers with the kept
// lookups of the one before, and how many of its written bindings the
// buffer cache answered as bound again unchanged.
int KeptDispatch(Rig& rig, const std::string& between) {
    constexpr u32 kWords = 1024;
    const u64 input_at = kTextureAt;
    const u64 output_at = kTextureAt + 0x10000;
    const u64 moved_at = kTextureAt + 0x20000;
    const auto fill = [&](u64 at, u32 first, u32 step) {
        u32* words = reinterpret_cast<u32*>(rig.arena.At(at));
        for (u32 i = 0; i < kWords; ++i) {
            words[i] = first + step * i;
        }
        test::FireInvalidate(rig.arena.Address(at), kWords * 4);
    };
    fill(input_at, 0x100, 3);
    fill(output_at, 0xDEAD0000, 0);
    fill(moved_at, 0xDEAD0000, 0);
    // The draw row's scene (its rasterizer too); the others need no scene.
    if (between == "draw") {
        if (!BuildScene(rig, {.ps_hash = 0x7E53})) {
            return 3;
        }
    } else {
        rig.rasterizer = std::make_unique<Rasterizer>(rig.instance, rig.scheduler, &rig.liverpool);
    }
    std::ifstream file{TOVI_GUEST_SHADERS "/add_words.s"};
    const std::string text{std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
    const std::string add = "v_add_i32 v3, vcc, s8, v3";
    const size_t add_at = text.find(add);
    if (add_at == std::string::npos ||
        !SetAddProgram(rig, 0x7E51, rig.arena.Address(input_at), rig.arena.Address(output_at),
                       kWords * 4, 1, kWords / 64)) {
        return 3;
    }
    std::string twice = text;
    twice.insert(add_at, add + "\n");
    const auto other = Place(rig, twice.c_str(), 0x7E52);
    if (!other) {
        return 3;
    }
    Rasterizer& r = *rig.rasterizer;
    Vulkan::Scheduler& scheduler = rig.scheduler;
    AmdGpu::ComputeProgram& program = rig.liverpool.MutableComputeProgram(0);
    // Record indices (SH offset minus 0x200) of the program address and
    // the user data.
    constexpr u32 kPgmLo = 0x0C, kPgmHi = 0x0D, kUserData = 0x40;
    constexpr u32 kNumThreadX = 0x07, kPgmRsrc2 = 0x13;
    r.DispatchDirect(); // the pipeline built, the input uploaded
    r.Flush();
    rig.Wait();
    auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    g_push_descriptors = d.vkCmdPushDescriptorSetKHR;
    g_push_constants = d.vkCmdPushConstants;
    g_cmd_dispatch = d.vkCmdDispatch;
    d.vkCmdPushDescriptorSetKHR = CountingPushDescriptors;
    d.vkCmdPushConstants = CountingPushConstants;
    d.vkCmdDispatch = CountingDispatch;
    r.DispatchDirect();
    r.DispatchDirect();
    u64 expect_at = output_at;
    u32 first = 0x100;
    u32 step = 3;
    u32 addend = 1;
    bool known = true;
    if (between == "none") {
    } else if (between == "record") {
        scheduler.Record([](vk::CommandBuffer) {});
    } else if (between == "descriptor") {
        const std::array<u32, 4> moved = RawSharp(rig.arena.Address(moved_at), kWords * 4);
        std::copy(moved.begin(), moved.end(), &program.regs[kUserData + 4]);
        expect_at = moved_at;
    } else if (between == "user-data") {
        program.regs[kUserData + 8] = 7;
        addend = 7;
    } else if (between == "program") {
        const u64 address = other->address >> 8;
        program.regs[kPgmLo] = static_cast<u32>(address);
        program.regs[kPgmHi] = static_cast<u32>(address >> 32);
        addend = 2;
    } else if (between == "program-bytes") {
        const u64 address = (u64{program.regs[kPgmHi]} << 32 | program.regs[kPgmLo]) << 8;
        const u64 bytes = other->record + 64 - other->address;
        std::memmove(reinterpret_cast<void*>(static_cast<uintptr_t>(address)),
                     reinterpret_cast<const void*>(static_cast<uintptr_t>(other->address)), bytes);
        addend = 2;
    } else if (between == "cpu-write") {
        fill(input_at, 0x5000, 7);
        first = 0x5000;
        step = 7;
    } else if (between == "gpu-write") {
        const auto swap = [&] {
            std::swap_ranges(&program.regs[kUserData], &program.regs[kUserData + 4],
                             &program.regs[kUserData + 4]);
        };
        swap();
        r.DispatchDirect();
        swap();
        addend = 3;
    } else if (between == "submit") {
        r.Flush();
        rig.Wait();
    } else if (between == "draw") {
        r.Draw(false, 0);
    } else if (between == "new-buffer") {
        r.Flush();
    } else if (between == "metadata") {
        auto& cache = r.GetTextureCache();
        auto desc = cache_rig::Rgba8(rig.arena.Address(kTextureAt + 0x30000), 16, 16);
        desc.info.cmask_address = rig.arena.Address(output_at);
        cache.FindRenderTarget(cache.FindImage(desc, false), desc);
    } else if (between == "metadata-input") {
        auto& cache = r.GetTextureCache();
        auto desc = cache_rig::Rgba8(rig.arena.Address(kTextureAt + 0x30000), 16, 16);
        desc.info.cmask_address = rig.arena.Address(input_at);
        cache.FindRenderTarget(cache.FindImage(desc, false), desc);
    } else if (between == "threads") {
        program.regs[kNumThreadX] = 32;
    } else if (between == "lds") {
        program.regs[kPgmRsrc2] ^= 1u << 15;
    } else if (between == "borrow") {
        const Vulkan::Scheduler::CommandBufferBorrow borrow = scheduler.BorrowCommandBuffer();
        known = static_cast<bool>(borrow.Get());
    } else if (between == "grown") {
        const u64 before = r.GetBufferCache().Generation();
        r.GetBufferCache().FindBuffer(rig.arena.Address(input_at), 0x20000 + kWords * 4);
        known = r.GetBufferCache().Generation() != before;
    } else if (between == "cpu-write-output") {
        fill(output_at, 0xBEEF0000, 1);
    } else if (between == "other-stream") {
        VideoCore::g_record_stream = 1;
        r.GetBufferCache().ObtainBuffer(rig.arena.Address(output_at), kWords * 4, true, false);
        VideoCore::g_record_stream = 0;
    } else if (between == "read-back") {
        scheduler.DrainRecording();
        r.Flush();
        rig.Wait();
        r.GetBufferCache().ReadMemory(rig.arena.Address(output_at), kWords * 4, false, false);
        const u32* words = reinterpret_cast<const u32*>(rig.arena.At(output_at));
        known =
            words[0] == first + addend && words[kWords - 1] == first + step * (kWords - 1) + addend;
    } else {
        known = false;
    }
    scheduler.DrainRecording();
    g_kept_calls = {};
    g_dispatch_commands = 0;
    const u64 kept_before = r.GetPipelineCache().GetCounters().repeated_dispatches;
    const u64 binds_before = r.DispatchBindStats().repeats;
    const u64 again_before = r.GetBufferCache().WrittenAgainCounts().answered;
    r.DispatchDirect();
    const u64 written_again = r.GetBufferCache().WrittenAgainCounts().answered - again_before;
    const u64 kept_lookups = r.GetPipelineCache().GetCounters().repeated_dispatches - kept_before;
    const u64 kept_binds = r.DispatchBindStats().repeats - binds_before;
    scheduler.DrainRecording();
    const KeptCalls calls = g_kept_calls;
    const u32 dispatches = g_dispatch_commands.load();
    d.vkCmdPushDescriptorSetKHR = g_push_descriptors;
    d.vkCmdPushConstants = g_push_constants;
    d.vkCmdDispatch = g_cmd_dispatch;
    r.Flush();
    rig.Wait();
    const u32* got = reinterpret_cast<const u32*>(rig.arena.At(expect_at));
    u32 wrong = 0;
    for (u32 i = 0; i < kWords; ++i) {
        wrong += got[i] != first + step * i + addend ? 1 : 0;
    }
    printf("kept-dispatch %s: known=%d pushes=%u constants=%u dispatches=%u wrong=%u "
           "kept_lookup=%llu kept_bind=%llu written_again=%llu\n",
           between.c_str(), known ? 1 : 0, calls.pushes, calls.constants, dispatches, wrong,
           static_cast<unsigned long long>(kept_lookups),
           static_cast<unsigned long long>(kept_binds),
           static_cast<unsigned long long>(written_again));
    rig.rasterizer.reset();
    return 0;
}

int KeptDispatchRows(Rig& rig, std::span<char*> rows) {
    for (const char* row : rows) {
        if (const int status = KeptDispatch(rig, row); status != 0) {
            return status;
        }
    }
    return 0;
}

// For each row an indirect draw whose records or count the guest's mapping
// does not hold (unmapped before the arena, at 0, at or across 2^40, across
// the arena's end, the count unmapped, misaligned across the end or at
// 2^40) or of 2^32 - 1 records, then the same draw with good addresses, in
// a fresh scene.
int IndirectAddress(Rig& rig, std::span<char*> rows) {
    for (u32 i = 0; i < rows.size(); ++i) {
        const std::string which = rows[i];
        if (!IndirectRowScene(rig, i, true)) {
            return 3;
        }
        WriteIndirectRecords(rig, true, 20, 2);
        WriteIndirectCount(rig, 2);
        const u64 good = rig.arena.Address(kArgsAt);
        const u64 end = rig.arena.Address(kArenaSize);
        u64 arguments = good;
        u64 count = 0;
        u32 max_count = 2;
        if (which == "unmapped") {
            arguments = rig.arena.base - 0x10000;
        } else if (which == "zero") {
            arguments = 0;
        } else if (which == "past-2^40") {
            arguments = u64{1} << 40;
        } else if (which == "below-2^40") {
            arguments = (u64{1} << 40) - 20;
        } else if (which == "straddling") {
            arguments = end - 20;
        } else if (which == "count-unmapped") {
            count = end;
        } else if (which == "count-straddling") {
            count = end - 2;
        } else if (which == "count-past-2^40") {
            count = u64{1} << 40;
        } else if (which == "most-records") {
            max_count = 0xFFFFFFFFu;
        } else {
            return 2;
        }
        const Rasterizer::IndirectCounters before = Rasterizer::IndirectStats();
        const bool hostile = IndirectDraw(rig, true, arguments, 20, max_count, count);
        rig.Wait();
        printf("%s: hostile recorded=%d refusal=%s\n", which.c_str(), hostile ? 1 : 0,
               RefusalSince(before).c_str());
        const bool next = IndirectDraw(rig, true, good, 20, 2, 0);
        printf("%s: next recorded=%d\n", which.c_str(), next ? 1 : 0);
        rig.Wait();
        Compare((which + ": target0").c_str(), ReadRowTarget(rig), IndirectRaster(2));
        rig.Wait();
    }
    rig.rasterizer.reset();
    return 0;
}

// A draw and an indirect draw with no vertex program (its address 0), then
// the plain draw: what each recorded.
int NoVertexProgram(Rig& rig) {
    if (!IndirectRowScene(rig, 0, false)) {
        return 3;
    }
    WriteIndirectRecords(rig, false, 16, 1);
    AmdGpu::Regs& live = rig.liverpool.regs;
    const u32 program = live[Reg::SpiShaderPgmLoVs];
    live[Reg::SpiShaderPgmLoVs] = 0;
    const u64 before = Recorded(rig);
    rig.rasterizer->Draw(false, 0);
    printf("direct draw recorded=%d\n", Recorded(rig) != before ? 1 : 0);
    const bool indirect = IndirectDraw(rig, false, rig.arena.Address(kArgsAt), 16, 1, 0);
    printf("indirect draw recorded=%d\n", indirect ? 1 : 0);
    live[Reg::SpiShaderPgmLoVs] = program;
    const bool next = IndirectDraw(rig, false, rig.arena.Address(kArgsAt), 16, 1, 0);
    printf("next recorded=%d\n", next ? 1 : 0);
    rig.Wait();
    Compare("target0", ReadRowTarget(rig), IndirectRaster(1));
    rig.Wait();
    rig.rasterizer.reset();
    return 0;
}

// The registers of Special's fast-clear elimination, reached through
// DrawIndirect with arguments nobody mapped: the special path runs, the
// arguments are neither read nor refused.
int IndirectSpecial(Rig& rig) {
    if (!BuildScene(rig, {.ps_hash = 0x8503})) {
        return 3;
    }
    Rasterizer& r = *rig.rasterizer;
    const u64 cmask = SetFastClearElimination(rig);
    printf(
        "class=%s\n",
        std::string(Vulkan::DrawClassName(Rasterizer::ClassifyDraw(rig.liverpool.regs))).c_str());
    const Rasterizer::IndirectCounters before = Rasterizer::IndirectStats();
    r.DrawIndirect(true, rig.arena.base - 0x10000, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, 8);
    const Rasterizer::IndirectCounters& after = Rasterizer::IndirectStats();
    const auto meta = r.GetTextureCache().FindMetadata(cmask);
    printf("mask=%#x indirect draws=%llu refusal=%s\n", meta ? meta->clear_mask : 0,
           static_cast<unsigned long long>(after.draws - before.draws),
           RefusalSince(before).c_str());
    const u32 slice3 = ReadColour(rig, ColourImage(rig, 0), 3)[17];
    printf("slice3=%08x\n", slice3);
    rig.Wait();
    rig.rasterizer.reset();
    return 0;
}

// --- split draws -------------------------------------------------------------------------

// One draw record of the split harness: the front's SplitDraw, the words
// of its stages (the record's copies) and the registers the back's mirror
// holds for it.
struct SplitRecord {
    Rasterizer::SplitDraw draw{};
    std::array<std::vector<u32>, 6> user_data;
    std::array<std::vector<u32>, 6> flat;
    Rasterizer::BoundStages stages{};
    std::unique_ptr<AmdGpu::Regs> regs;
};

// The front half of a draw over the live registers, recorded as the
// command processor's front records it: the split draw and the stages the
// front's lookup captured (PrepareSplitDraw), their words copied.
SplitRecord SplitFront(Rig& rig, const AmdGpu::CpSplit::DrawArgs& args) {
    SplitRecord record;
    AmdGpu::CpSplit::SplitDraw draw{};
    draw.args = args;
    AmdGpu::CpSplit::FrontStages front{};
    rig.rasterizer->PrepareSplitDraw(draw, front);
    static_assert(sizeof(draw) == sizeof(record.draw));
    std::memcpy(&record.draw, &draw, sizeof(record.draw));
    for (size_t i = 0; i < record.stages.size() && front.valid; ++i) {
        const AmdGpu::CpSplit::BoundStage& stage = front.stages[i];
        if (stage.info == nullptr) {
            continue;
        }
        record.user_data[i].assign(stage.user_data.begin(), stage.user_data.end());
        record.flat[i].assign(stage.flat.begin(), stage.flat.end());
        record.stages[i] = {static_cast<const Shader::Info*>(stage.info), record.user_data[i],
                            record.flat[i], stage.pgm_base};
    }
    record.regs = std::make_unique<AmdGpu::Regs>(rig.liverpool.regs);
    return record;
}

// The back half: the back's registers restored, then ExecuteDraw.
void SplitBack(Rig& rig, const SplitRecord& record) {
    rig.liverpool.regs = *record.regs;
    rig.rasterizer->ExecuteDraw(record.draw, record.stages, nullptr);
}

constexpr u64 kSplitTargetsAt = 12 * kMiB;
// The triangles the first three steps draw: the one over the whole target
// first, so that each later one shows.
constexpr std::array<u32, 3> kSplitOrder{2, 0, 1};

CpuTarget SplitRaster() {
    CpuTarget want;
    for (const u32 t : kSplitOrder) {
        Raster(
            &kIndirectTriangles[3 * t],
            [c = Pack(kIndirectTriangles[3 * t].a)](float, float) { return c; }, false, want);
    }
    return want;
}

// The registers of one step of the split stream on target set `set` (0
// the direct path's, 1 the split's): step 0-2 draw triangle
// kSplitOrder[step] from a vertex buffer starting at its first vertex
// (their user data differ), 3 an indirect draw of
// all three, 4 a draw of no indices, 5 a fast-clear elimination.
void SplitStep(Rig& rig, u32 set, u32 step) {
    AmdGpu::Regs& live = rig.liverpool.regs;
    const u64 target = kSplitTargetsAt + set * 0x100000ull;
    SetColourTarget(live, 0, rig.arena.Address(target + (step == 3 ? 0x40000 : 0)));
    live[Reg::CbColorControl] = 0xCC0010;
    const u32 first = step < 3 ? 3 * kSplitOrder[step] : 0;
    const std::array<u32, 4> vsharp =
        VSharp(rig.arena.Address(kVerticesAt) + first * sizeof(Vertex), sizeof(Vertex), 64);
    for (u32 i = 0; i < 4; ++i) {
        live[Reg::SpiShaderPgmLoVs + Reg::UserDataFromLo + i] = vsharp[i];
    }
    live[Reg::VgtNumIndices] = step == 4 ? 0 : 3;
    if (step == 5) {
        SetColourTarget(live, 0, rig.arena.Address(target + 0x80000));
        SetFastClearElimination(rig);
        live[Reg::CbColorCmask(0)] =
            static_cast<u32>(rig.arena.Address(kTarget1At + set * 0x10000ull) >> 8);
    }
}

AmdGpu::CpSplit::DrawArgs SplitArgs(Rig& rig, u32 step) {
    AmdGpu::CpSplit::DrawArgs args{};
    if (step == 3) {
        args.indirect = 1;
        args.argument_address = rig.arena.Address(kArgsAt);
        args.stride = 16;
        args.max_draw_count = 3;
    }
    return args;
}

// A scripted stream of six draws drawn twice: through Draw and
// DrawIndirect, and as draw records whose fronts all run before their
// backs (each back over its record's registers). The two target sets
// against each other and against the CPU raster; the special draw's
// jitter and the skipped draw's steps.
int Split(Rig& rig) {
    if (!BuildScene(rig, {.ps_hash = 0x8601})) {
        return 3;
    }
    Rasterizer& r = *rig.rasterizer;
    WriteVertices(rig, kIndirectTriangles);
    WriteIndirectRecords(rig, false, 16, 3);
    constexpr u32 kSteps = 6;
    for (u32 step = 0; step < kSteps; ++step) {
        SplitStep(rig, 0, step);
        if (step == 3) {
            const AmdGpu::CpSplit::DrawArgs args = SplitArgs(rig, step);
            r.DrawIndirect(false, args.argument_address, 0, args.stride, args.max_draw_count, 0);
        } else {
            r.Draw(false, 0);
        }
    }
    rig.Wait();

    std::vector<SplitRecord> records;
    for (u32 step = 0; step < kSteps; ++step) {
        SplitStep(rig, 1, step);
        if (step == 5) {
            Vulkan::Dlss::t_phase = 2;
            Vulkan::Dlss::t_jitter = {0.25f, -0.5f};
        }
        records.push_back(SplitFront(rig, SplitArgs(rig, step)));
    }
    Vulkan::Dlss::t_phase = 0;
    Vulkan::Dlss::t_jitter = {0.0f, 0.0f};
    const SplitRecord& skipped = records[4];
    printf("front: skipped skip=%u pipeline=%s special class=%u pipeline=%s\n", skipped.draw.skip,
           skipped.draw.pipeline != nullptr ? "set" : "null", records[5].draw.draw_class,
           records[5].draw.pipeline != nullptr ? "set" : "null");
    for (u32 step = 0; step < kSteps; ++step) {
        const Rasterizer::SplitDrawCounters before = r.SplitCounters();
        r.last_draw_route = 0;
        r.draw_report.path = AmdGpu::DrawPath::Native;
        r.draw_report.generic_reason = {};
        SplitBack(rig, records[step]);
        const Rasterizer::SplitDrawCounters& after = r.SplitCounters();
        printf("back %u: records=+%llu prologues=+%llu special=+%llu tails=+%llu "
               "indirect_tails=+%llu route=%u\n",
               step, static_cast<unsigned long long>(after.records - before.records),
               static_cast<unsigned long long>(after.prologues - before.prologues),
               static_cast<unsigned long long>(after.special - before.special),
               static_cast<unsigned long long>(after.tails - before.tails),
               static_cast<unsigned long long>(after.indirect_tails - before.indirect_tails),
               r.last_draw_route);
        const std::string reason{r.draw_report.generic_reason};
        printf("back %u report: path=%u reason='%s'\n", step, static_cast<u32>(r.draw_report.path),
               reason.c_str());
    }
    printf("special jitter phase=%u jitter=%.2f,%.2f\n", r.resolve_jitter_phase,
           r.resolve_jitter[0], r.resolve_jitter[1]);
    rig.Wait();

    const auto read = [&](u32 set, u32 step) {
        SplitStep(rig, set, step);
        return ReadColour(rig, ColourImage(rig, 0), step == 5 ? 3 : 0);
    };
    for (const u32 step : {0u, 3u, 5u}) {
        const std::vector<u32> direct = read(0, step);
        const std::vector<u32> split = read(1, step);
        u32 differing = 0;
        for (size_t i = 0; i < direct.size() && i < split.size(); ++i) {
            differing += direct[i] != split[i] ? 1 : 0;
        }
        printf("step %u: texels=%zu/%zu differing=%u\n", step, direct.size(), split.size(),
               differing);
        if (step != 5) {
            const std::string name = fmt::format("step {} split", step);
            Compare(name.c_str(), split, step == 0 ? SplitRaster() : IndirectRaster(3));
        } else {
            printf("step 5 slice3=%08x\n", split[17]);
        }
    }
    rig.Wait();
    rig.rasterizer.reset();
    return 0;
}

// The split halves on two threads, as the split command processor runs
// them: a front thread prepares draw records (PrepareSplitDraw: the
// pipeline lookup, which moves the programs' Infos, and the stage words
// the record carries) while this thread, the back, executes each record as
// soon as it is handed over (ExecuteSplitDraw, whose stage view moves the
// same Infos). The registers stay as the front set them, so both halves
// read the same file; the records' target against the direct path's. With
// `lean2` the halves run as in lean mode 2, whose front takes each record's
// stages from its capture.
int SplitThreads(Rig& rig, bool lean2) {
    if (!BuildScene(rig, {.ps_hash = 0x8602})) {
        return 3;
    }
    Rasterizer& r = *rig.rasterizer;
    const int lean_parse = Core::Switches::lean_parse;
    Core::Switches::lean_parse = lean2 ? 2 : 0;
    struct LeanRestore {
        int mode;
        ~LeanRestore() {
            Core::Switches::lean_parse = mode;
        }
    } const restore{lean_parse};
    WriteVertices(rig, kIndirectTriangles);
    SplitStep(rig, 0, 0);
    r.Draw(false, 0);
    rig.Wait();

    // One record as EmitDraw writes it: the split draw and its stages'
    // words copied out of the front's capture.
    struct ThreadRecord {
        AmdGpu::CpSplit::SplitDraw draw{};
        std::array<std::vector<u32>, 6> user_data;
        std::array<std::vector<u32>, 6> flat;
        AmdGpu::CpSplit::BoundStages stages{};
    };
    constexpr u32 kRecords = 48;
    SplitStep(rig, 1, 0);
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::unique_ptr<ThreadRecord>> queue;
    u32 with_pipeline = 0;
    u32 from_capture = 0;
    // The front's count, read before its thread starts.
    const u64 shared_fronts_before = r.SplitSharedFronts();
    std::thread front([&] {
        AmdGpu::CpSplit::t_is_front = true;
        for (u32 i = 0; i < kRecords; ++i) {
            auto record = std::make_unique<ThreadRecord>();
            AmdGpu::CpSplit::FrontStages stages{};
            r.PrepareSplitDraw(record->draw, stages);
            with_pipeline += record->draw.pipeline != nullptr ? 1 : 0;
            const Vulkan::GraphicsLookupScratch& captured = r.FrontCapture();
            from_capture +=
                r.FrontCaptured() && stages.valid && captured.pipeline == record->draw.pipeline &&
                        stages.stages[3].info == captured.stages[3].program &&
                        stages.stages[3].user_data.data() == captured.stages[3].user_data.data()
                    ? 1
                    : 0;
            for (size_t slot = 0; slot < stages.stages.size() && stages.valid; ++slot) {
                const AmdGpu::CpSplit::BoundStage& stage = stages.stages[slot];
                if (stage.info == nullptr) {
                    continue;
                }
                record->user_data[slot].assign(stage.user_data.begin(), stage.user_data.end());
                record->flat[slot].assign(stage.flat.begin(), stage.flat.end());
                record->stages[slot] = {stage.info, record->user_data[slot], record->flat[slot],
                                        stage.pgm_base};
            }
            const std::scoped_lock lock{mutex};
            queue.push_back(std::move(record));
            ready.notify_one();
        }
    });
    u32 executed = 0;
    const Rasterizer::SplitDrawCounters before = r.SplitCounters();
    while (executed < kRecords) {
        std::unique_ptr<ThreadRecord> record;
        {
            std::unique_lock lock{mutex};
            ready.wait(lock, [&] { return !queue.empty(); });
            record = std::move(queue.front());
            queue.pop_front();
        }
        r.ExecuteSplitDraw(record->draw, record->stages, nullptr);
        ++executed;
    }
    front.join();
    const Rasterizer::SplitDrawCounters& after = r.SplitCounters();
    rig.Wait();
    printf("split-threads: records=%u with_pipeline=%u tails=%llu\n", executed, with_pipeline,
           static_cast<unsigned long long>(after.tails - before.tails));
    printf("split-threads: shared fronts=%llu tails=%llu\n",
           static_cast<unsigned long long>(r.SplitSharedFronts() - shared_fronts_before),
           static_cast<unsigned long long>(after.shared_tails - before.shared_tails));
    printf("split-threads: stages from the lean capture=%u\n", from_capture);
    const auto read = [&](u32 set) {
        SplitStep(rig, set, 0);
        return ReadColour(rig, ColourImage(rig, 0), 0);
    };
    const std::vector<u32> direct = read(0);
    const std::vector<u32> split = read(1);
    u32 differing = 0;
    for (size_t i = 0; i < direct.size() && i < split.size(); ++i) {
        differing += direct[i] != split[i] ? 1 : 0;
    }
    printf("split-threads: texels=%zu/%zu differing=%u\n", direct.size(), split.size(), differing);
    rig.Wait();
    rig.rasterizer.reset();
    return 0;
}

// The front capture of a lookup against the cache's state, row by row:
// right after the lookup; asked for no pipeline; after the same pipeline's
// lookup with other user data; after a lookup of another key; a capture of
// no pipeline asked for none.
int FrontCapture(Rig& rig) {
    if (!BuildScene(rig, {.ps_hash = 0x8603})) {
        return 3;
    }
    Vulkan::PipelineCache& cache = rig.rasterizer->GetPipelineCache();
    AmdGpu::Regs& live = rig.liverpool.regs;
    WriteVertices(rig, kIndirectTriangles);
    const auto lookup = [&] {
        const auto lock = cache.LockExclusiveServicing();
        return cache.GraphicsLookupLocked(live);
    };
    Vulkan::GraphicsLookupScratch scratch;
    const auto capture = [&](const Vulkan::GraphicsPipeline* pipeline) {
        const auto lock = cache.LockExclusiveServicing();
        cache.CaptureFrontLocked(scratch, pipeline);
    };
    const auto check = [&](const char* row, const Vulkan::Pipeline* pipeline) {
        std::string_view reason;
        bool match = false;
        {
            const auto lock = cache.LockShared();
            match = cache.LookupMatchesFront(scratch, pipeline, reason);
        }
        printf("capture %s: match=%d reason=%.*s\n", row, match ? 1 : 0,
               static_cast<int>(reason.size()), reason.data());
    };
    SplitStep(rig, 0, 0);
    const Vulkan::GraphicsPipeline* first = lookup();
    if (first == nullptr) {
        printf("capture: no pipeline\n");
        return 4;
    }
    capture(first);
    printf("capture stages: pixel=%d vertex=%d words=%zu fetch=%d\n",
           scratch.stages[0].program != nullptr ? 1 : 0,
           scratch.stages[3].program != nullptr ? 1 : 0, scratch.stages[3].user_data.size(),
           scratch.fetch_shader == first->FetchShader().get() ? 1 : 0);
    check("right after", first);
    check("no pipeline", nullptr);
    SplitStep(rig, 0, 1);
    const Vulkan::GraphicsPipeline* again = lookup();
    printf("capture same pipeline=%d\n", again == first ? 1 : 0);
    check("other user data", first);
    SplitStep(rig, 0, 0);
    live[Reg::CbBlend0Control] = 0x40000101; // blending on (one, one): another key
    const Vulkan::GraphicsPipeline* blended = lookup();
    printf("capture other pipeline=%d\n", blended != nullptr && blended != first ? 1 : 0);
    check("other key", first);
    capture(nullptr);
    check("none", nullptr);

    // The split front's lookup in lean mode 2 captures the cache's state
    // into the rasterizer's scratch, also when it finds no pipeline (no
    // vertex program); the record's stages are the capture's.
    live[Reg::CbBlend0Control] = 0;
    Rasterizer& r = *rig.rasterizer;
    const int lean_parse = Core::Switches::lean_parse;
    Core::Switches::lean_parse = 2;
    const auto front = [&](const char* row) {
        AmdGpu::CpSplit::SplitDraw draw{};
        AmdGpu::CpSplit::FrontStages stages{};
        r.PrepareSplitDraw(draw, stages);
        const Vulkan::GraphicsLookupScratch& captured = r.FrontCapture();
        const bool same_words =
            stages.valid &&
            stages.stages[3].user_data.data() == captured.stages[3].user_data.data() &&
            stages.stages[3].info == captured.stages[3].program;
        printf("lean2 %s: captured=%d pipeline=%s capture=%s stages_from_capture=%d\n", row,
               r.FrontCaptured() ? 1 : 0, draw.pipeline == nullptr ? "null" : "set",
               captured.pipeline == draw.pipeline ? "same" : "other", same_words ? 1 : 0);
    };
    front("draw");
    const u32 program = live[Reg::SpiShaderPgmLoVs];
    live[Reg::SpiShaderPgmLoVs] = 0;
    front("no vertex program");
    live[Reg::SpiShaderPgmLoVs] = program;
    Core::Switches::lean_parse = 0;
    front("lean off");
    Core::Switches::lean_parse = lean_parse;
    rig.Wait();
    rig.rasterizer.reset();
    return 0;
}

// --- GPU-direct runs ------------------------------------------------------------------------

// Draw `i` as the CPU rasters it.
void NativeRunRaster(const RunScene& scene, u32 i, CpuTarget& want) {
    std::array<Vertex, 4> moved{};
    for (u32 v = 0; v < 4; ++v) {
        moved[v] = scene.quad[v];
        moved[v].x += 0.25f * static_cast<float>(i % 8);
        moved[v].y += 0.25f * static_cast<float>(i / 8 % 8);
        moved[v].a[0] = static_cast<float>(3 * i % 256) / 255.0f;
        moved[v].a[1] = static_cast<float>(255 - 2 * i % 256) / 255.0f;
    }
    const auto flat = [c = Pack(moved[0].a)](float, float) { return c; };
    const Vertex first[3] = {moved[0], moved[1], moved[2]};
    const Vertex second[3] = {moved[2], moved[1], moved[3]};
    Raster(first, flat, false, want);
    Raster(second, flat, false, want);
}

void PrintNativeStats(const Rasterizer& r) {
    const Vulkan::NativeStats& stats = r.NativeStatistics();
    printf("native: opens=%llu joins=%llu open_fail=%lld closes:", (unsigned long long)stats.opens,
           (unsigned long long)stats.joins, (long long)stats.open_fail);
    for (u32 i = 0; i < stats.closes.size(); ++i) {
        if (stats.closes[i] != 0) {
            printf(" c%u=%llu", i, (unsigned long long)stats.closes[i]);
        }
    }
    printf(" barriers_kept=%llu\n", (unsigned long long)stats.barriers_kept);
}

// `draws` draws of the scene through Draw (target 0's image) and as split
// draw records (the same registers over kTarget1At): a run opens at the
// first record and every record that fits joins it, 64 draws at most a
// run. The two targets against each other and against the CPU raster, and
// the path's counters.
int NativeRun(Rig& rig, u32 draws) {
    const auto scene = BuildRunScene(rig);
    if (!scene) {
        return 3;
    }
    Rasterizer& r = *rig.rasterizer;
    AmdGpu::Regs& live = rig.liverpool.regs;
    SplitScratch split_scratch;
    CpuTarget want;
    for (u32 i = 0; i < draws; ++i) {
        RunStep(rig, *scene, i, kIndicesAt);
        r.Draw(true, 0);
        NativeRunRaster(*scene, i, want);
    }
    rig.Wait();
    SetColourTarget(live, 0, rig.arena.Address(kTarget1At));
    for (u32 i = 0; i < draws; ++i) {
        RunStep(rig, *scene, i, kIndicesAt, false);
        r.last_draw_route = 0;
        SplitDrawRecord(rig, split_scratch);
        if (i < 2) {
            printf("record %u route=%u\n", i, r.last_draw_route);
        }
    }
    rig.Wait();
    PrintNativeStats(r);
    const std::vector<u32> split = ReadColour(rig, ColourImage(rig, 0));
    SetColourTarget(live, 0, rig.arena.Address(kTarget0At));
    const std::vector<u32> direct = ReadColour(rig, ColourImage(rig, 0));
    u32 differing = 0;
    for (size_t i = 0; i < direct.size() && i < split.size(); ++i) {
        differing += direct[i] != split[i] ? 1 : 0;
    }
    printf("runs: texels=%zu/%zu differing=%u\n", direct.size(), split.size(), differing);
    Compare("runs split", split, want);
    rig.rasterizer.reset();
    return 0;
}

// Draws 0 .. `draws` - 1 as split draw records over the indices at
// `indices` (draw 1 from vertex table `table_of_one`), their constant blocks
// written first when `write`; then the path's counters, and target 0
// against the CPU raster under `label`.
int NativeRecordsAgainstTheRaster(Rig& rig, const RunScene& scene, u32 draws, u64 indices,
                                  bool write, u32 table_of_one, const char* label) {
    SplitScratch split_scratch;
    CpuTarget want;
    for (u32 i = 0; i < draws; ++i) {
        RunStep(rig, scene, i, indices, write, i == 1 ? table_of_one : 0);
        SplitDrawRecord(rig, split_scratch);
        NativeRunRaster(scene, i, want);
    }
    rig.Wait();
    PrintNativeStats(*rig.rasterizer);
    Compare(label, ReadColour(rig, ColourImage(rig, 0)), want);
    rig.rasterizer.reset();
    return 0;
}

// A draw offered to a run whose vertices the GPU wrote (a transfer into
// the vertex buffer before the run, the opener's vertices not written): the
// join's placement enters the vertex-read barrier in the buffer's state,
// the draw (its streams whole vertices on from the run's) closes the run
// for it, and the barrier is recorded before the draw's own path, which no
// longer asks for it. Synchronisation validation sees the transfer and the vertex reads
// ordered.
int NativeBarrier(Rig& rig) {
    const auto scene = BuildRunScene(rig);
    if (!scene) {
        return 3;
    }
    Rasterizer& r = *rig.rasterizer;
    for (u32 i = 0; i < 3; ++i) {
        RunStep(rig, *scene, i, kIndicesAt);
    }
    VideoCore::BufferCache& cache = r.GetBufferCache();
    // One cached buffer over both vertex sets; the second written by a
    // transfer on the GPU.
    const u64 a = rig.arena.Address(kVerticesAt);
    const u64 b = rig.arena.Address(kRunVerticesB);
    const u32 bytes = 4 * sizeof(Vertex);
    cache.ObtainBuffer(a, 0x2000, false, false);
    const auto [buffer, offset] = cache.ObtainBuffer(b, bytes, true, false);
    Vulkan::Pipeline::BufferBarriers before;
    if (const auto barrier = buffer->GetBarrier(VK_ACCESS_2_TRANSFER_WRITE_BIT,
                                                VK_PIPELINE_STAGE_2_TRANSFER_BIT, 0)) {
        before.push_back(*barrier);
    }
    rig.scheduler.EndRendering();
    std::array<u8, 4 * sizeof(Vertex)> data{};
    std::memcpy(data.data(), scene->quad.data(), bytes);
    rig.scheduler.Record(
        [handle = buffer->Handle(), at = u64{offset}, data, before](vk::CommandBuffer cmdbuf) {
            if (!before.empty()) {
                cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, {}, before, {}});
            }
            cmdbuf.updateBuffer(handle, at, data.size(), data.data());
        });
    return NativeRecordsAgainstTheRaster(rig, *scene, 3, kIndicesAt, false, 1, "barrier split");
}

// Draws whose constant blocks share one cached buffer with their indices:
// the run's opening leaves that buffer in the index-read state, so the next
// draw, which fits the run, needs a barrier for its constant reads, and the
// run closes with reason 9. The barrier the join's placement entered in the
// buffer's state is recorded before the draw's own path (which no longer
// asks for it), and that path opens the next run, which the next draw
// closes the same way. Synchronisation validation sees every index read and
// constant read ordered, and the pixels are the CPU raster's.
int NativeBarrierJoin(Rig& rig) {
    const auto scene = BuildRunScene(rig);
    if (!scene) {
        return 3;
    }
    constexpr u32 kDraws = 4;
    constexpr u64 kIndicesBesideAt = kRunConstantsAt + 0x800;
    const std::array<u32, 6> indices{0, 1, 2, 2, 1, 3};
    std::memcpy(rig.arena.At(kIndicesBesideAt), indices.data(), sizeof(indices));
    test::FireInvalidate(rig.arena.Address(kIndicesBesideAt), sizeof(indices));
    for (u32 i = 0; i < kDraws; ++i) {
        RunStep(rig, *scene, i, kIndicesBesideAt);
    }
    // The blocks and the indices in one cached buffer.
    rig.rasterizer->GetBufferCache().ObtainBuffer(rig.arena.Address(kRunConstantsAt), 0x1000, false,
                                                  false);
    return NativeRecordsAgainstTheRaster(rig, *scene, kDraws, kIndicesBesideAt, false, 0,
                                         "barrier join split");
}

// Draws whose constant blocks the CPU writes right before each draw: a
// member fits the run, but its placement uploads its block (a transfer
// recorded after the run's draw), so the join closes with reason 10 and the
// draw takes its own path, which opens the next run. Synchronisation
// validation sees each upload and the constant reads after it ordered, and
// the pixels are the CPU raster's.
int NativeUpload(Rig& rig) {
    const auto scene = BuildRunScene(rig);
    if (!scene) {
        return 3;
    }
    return NativeRecordsAgainstTheRaster(rig, *scene, 4, kIndicesAt, true, 0, "upload split");
}

// Three split records (each opens a run: its constant-block upload closes
// the one before, reason 10); an A2 stretch begun then closes the open run
// (counted under the last close counter), an empty stretch begun with no
// run open closes nothing, and two more records open runs again. The target holds the five draws as
// the CPU rasters them.
int NativeStretch(Rig& rig) {
    const auto scene = BuildRunScene(rig);
    if (!scene) {
        return 3;
    }
    Rasterizer& r = *rig.rasterizer;
    Vulkan::PipelineCache& cache = r.GetPipelineCache();
    SplitScratch split_scratch;
    CpuTarget want;
    u32 i = 0;
    const auto records = [&](u32 count) {
        for (const u32 end = i + count; i < end; ++i) {
            RunStep(rig, *scene, i, kIndicesAt);
            SplitDrawRecord(rig, split_scratch);
            NativeRunRaster(*scene, i, want);
        }
    };
    const auto stretch = [&] {
        const Vulkan::GraphicsPipeline* pipeline = nullptr;
        {
            const auto lock = cache.LockExclusiveServicing();
            pipeline = cache.GraphicsLookupLocked(rig.liverpool.regs);
        }
        if (pipeline == nullptr) {
            printf("no pipeline\n");
            return;
        }
        r.A2BeginStretch(pipeline);
        r.A2EndStretch();
    };
    records(3);
    printf("open before the stretch=%d\n", r.NativeRunState().open ? 1 : 0);
    stretch();
    printf("open after the stretch=%d\n", r.NativeRunState().open ? 1 : 0);
    PrintNativeStats(r);
    stretch();
    PrintNativeStats(r);
    records(2);
    rig.Wait();
    PrintNativeStats(r);
    Compare("stretch split", ReadColour(rig, ColourImage(rig, 0)), want);
    rig.rasterizer.reset();
    return 0;
}

// Legacy runs (ORVANE_NATIVE_PASS=2): each indexed split draw record opens
// a run without a variant after its ordinary draw; the next record's join
// probes what it would have been as a member and the record is drawn the
// ordinary way, then verified against the probe. With `plant` the probe of
// record 3 takes another user-data word than the live registers': the
// verification reports the difference. With `unfit` record 3 reads its
// vertices from the second vertex table: its streams are not the opener's,
// so its join closes the run (reason 8) and it is not verified.
int NativeLegacy(Rig& rig, u32 draws, bool plant, bool unfit) {
    const auto scene = BuildRunScene(rig);
    if (!scene) {
        return 3;
    }
    Rasterizer& r = *rig.rasterizer;
    u32 probes = 0;
    r.native_probe_hook = [&probes, plant](Vulkan::NativeProbe& probe) {
        if (plant && ++probes == 3) {
            probe.ud[0] ^= 1;
        }
    };
    SplitScratch scratch;
    CpuTarget want;
    for (u32 i = 0; i < draws; ++i) {
        RunStep(rig, *scene, i, kIndicesAt, true, unfit && i == 3 ? 1 : 0);
        SplitDrawRecord(rig, scratch);
        NativeRunRaster(*scene, i, want);
    }
    rig.Wait();
    PrintNativeStats(r);
    const Vulkan::NativeStats& stats = r.NativeStatistics();
    printf("legacy: verify draws=%llu mismatches=%llu\n",
           static_cast<unsigned long long>(stats.verify.draws),
           static_cast<unsigned long long>(stats.verify.mismatches));
    Compare("legacy split", ReadColour(rig, ColourImage(rig, 0)), want);
    rig.rasterizer.reset();
    return 0;
}

// The read-only lookup beside the exclusive one on lavapipe, row by row:
// the read-only answer (its reason, its pipeline) first, then the
// exclusive lookup's for the same registers. With ORVANE_ASYNC_PIPELINES=1
// ("async") the exclusive lookup queues the pipeline, and the read-only
// one finds its key without a pipeline (reason 6) until the compile is
// published. LookupOrBuildGraphics compiles what the read-only lookup
// misses and leaves a capture that matches the cache's state.
int ReadOnlyLookup(Rig& rig, bool async) {
    if (!BuildScene(rig, {.ps_hash = async ? 0x8606u : 0x8605u})) {
        return 3;
    }
    Vulkan::PipelineCache& cache = rig.rasterizer->GetPipelineCache();
    AmdGpu::Regs& live = rig.liverpool.regs;
    WriteVertices(rig, kIndirectTriangles);
    Vulkan::GraphicsLookupScratch scratch;
    const auto row = [&](const char* name) {
        const Vulkan::GraphicsPipeline* read_only = cache.LookupGraphics(live, scratch);
        const u8 reason = scratch.reject_reason;
        const Vulkan::GraphicsPipeline* exclusive = nullptr;
        {
            const auto lock = cache.LockExclusiveServicing();
            exclusive = cache.GraphicsLookupLocked(live);
        }
        printf("read-only %s: reason=%u (%s) pipeline=%s exclusive=%s same=%d\n", name, reason,
               std::string{Vulkan::GraphicsLookupRejectName(reason)}.c_str(),
               read_only != nullptr ? "set" : "null", exclusive != nullptr ? "set" : "null",
               read_only == exclusive ? 1 : 0);
        return exclusive;
    };
    SplitStep(rig, 0, 0);
    row("first draw");
    if (async) {
        row("queued");
        cache.WaitAsyncIdle();
        row("published");
        row("again");
        rig.Wait();
        rig.rasterizer.reset();
        return 0;
    }
    row("again");
    SplitStep(rig, 0, 1);
    row("other user data");
    live[Reg::VgtShaderStagesEn] = 0xB0;
    row("geometry stage");
    live[Reg::VgtShaderStagesEn] = 0;
    live[Reg::CbBlend0Control] = 0x40000101; // blending on (one, one): another key
    const Vulkan::GraphicsPipeline* built = cache.LookupOrBuildGraphics(live, scratch);
    std::string_view reason;
    bool match = false;
    {
        const auto lock = cache.LockShared();
        match = cache.LookupMatchesFront(scratch, built, reason);
    }
    printf("read-only build: pipeline=%s capture match=%d\n", built != nullptr ? "set" : "null",
           match ? 1 : 0);
    row("blending");
    const Vulkan::GraphicsPipeline* found = cache.LookupOrBuildGraphics(live, scratch);
    printf("read-only found: same=%d\n", found == built ? 1 : 0);
    // The draw drawn with the pipeline the read-only lookup found.
    live[Reg::CbBlend0Control] = 0;
    rig.rasterizer->Draw(false, 0);
    rig.Wait();
    const std::vector<u32> texels = ReadColour(rig, ColourImage(rig, 0), 0);
    u32 covered = 0;
    for (const u32 texel : texels) {
        covered += texel != 0 ? 1 : 0;
    }
    printf("read-only draw: covered=%d\n", covered != 0 ? 1 : 0);
    rig.rasterizer.reset();
    return 0;
}

// A vertex program that calls its fetch subroutine through s[0:1] (the
// subroutine's V# table at s[2:3]), and the subroutine: one attribute of
// one component and the base-vertex add.
constexpr const char* kFetchingVertexText = R"(
    s_swappc_b64 s[0:1], s[0:1]
    v_mov_b32 v2, 1.0
    exp pos0 v4, v4, v4, v2 done
    exp param0 v4, v4, v4, v2
    s_endpgm
)";
constexpr const char* kFetchSubroutineText = R"(
    s_load_dwordx4 s[8:11], s[2:3], 0x0
    s_waitcnt lgkmcnt(0)
    v_add_i32 v0, vcc, s4, v0
    buffer_load_format_x v4, v0, s[8:11], 0 idxen
    s_waitcnt vmcnt(0)
    s_setpc_b64 s[0:1]
)";

// The split channel's services beside the draw records (with
// ORVANE_DRAW_REPEAT_STATS=1, ORVANE_DRAW_SAMPLE=1, ORVANE_EMPTY_DRAWS=2):
// - records of steps 0, 0, 0, 1, 4 (no indices: skipped) and 3
//   (indirect) through PrepareSplitDraw and ExecuteDraw: the input-repeat
//   counts of the four records that reach the draw tail, and the sample
//   generator advanced once per direct record (the skipped one too, the
//   indirect one not);
// - a fault of the front while it holds the pipeline cache's lock, in
//   ordinary mode and in lean mode 2: each has its own line;
// - DeriveSplitVertexInputs without a pipeline, without a vertex stage,
//   for a pipeline without a fetch subroutine and for one with: the last
//   as DeriveVertexInputs gives it from the pipeline's fetch data.
int SplitServices(Rig& rig) {
    if (!BuildScene(rig, {.ps_hash = 0x8607})) {
        return 3;
    }
    Rasterizer& r = *rig.rasterizer;
    WriteVertices(rig, kIndirectTriangles);
    WriteIndirectRecords(rig, false, 16, 3);
    const u32 state_before = Common::DrawSampleProbe::RandomState();
    u32 direct = 0;
    for (const u32 step : {0u, 0u, 0u, 1u, 4u, 3u}) {
        SplitStep(rig, 1, step);
        const SplitRecord record = SplitFront(rig, SplitArgs(rig, step));
        SplitBack(rig, record);
        direct += record.draw.indirect == 0 ? 1 : 0;
    }
    rig.Wait();
    u32 want = state_before;
    for (u32 i = 0; i < direct; ++i) {
        want = Common::DrawSampleProbe::Next(want);
    }
    printf("sample generator: direct records=%u advanced once each=%d\n", direct,
           Common::DrawSampleProbe::RandomState() == want ? 1 : 0);
    const auto& repeat = r.InputRepeatCounts();
    printf("input repeat: draws=%llu same_pipeline=%llu same_inputs=%llu\n",
           static_cast<unsigned long long>(repeat.draws),
           static_cast<unsigned long long>(repeat.same_pipeline),
           static_cast<unsigned long long>(repeat.same_inputs));

    AmdGpu::CpSplit::t_is_front = true;
    AmdGpu::t_front_in_lock = true;
    const int lean_parse = Core::Switches::lean_parse;
    for (const int mode : {0, 2}) {
        Core::Switches::lean_parse = mode;
        printf("front fault in lock (lean %d): forwarded=%d\n", mode,
               r.InvalidateMemory(rig.arena.Address(kTextureAt), 4, 0) ? 1 : 0);
    }
    Core::Switches::lean_parse = lean_parse;
    AmdGpu::t_front_in_lock = false;
    AmdGpu::CpSplit::t_is_front = false;

    Vulkan::PipelineCache& cache = rig.rasterizer->GetPipelineCache();
    AmdGpu::Regs& live = rig.liverpool.regs;
    const auto lookup = [&] {
        const auto lock = cache.LockExclusiveServicing();
        const Vulkan::GraphicsPipeline* pipeline = cache.GraphicsLookupLocked(live);
        return std::pair{pipeline, Rasterizer::BoundStagesOf(pipeline)};
    };
    const auto derive = [&](const char* row, const Vulkan::GraphicsPipeline* pipeline,
                            const Shader::BoundStage& vertex) {
        AmdGpu::CpSplit::SplitDraw draw{};
        Rasterizer::SplitDraw split{};
        split.pipeline = pipeline;
        std::memcpy(&draw, &split, sizeof(draw));
        const AmdGpu::CpSplit::BoundStage stage{vertex.info, vertex.user_data, vertex.flat_buf,
                                                vertex.pgm_base};
        AmdGpu::CpSplit::VertexInputsDerived got{};
        const u32 size = r.DeriveSplitVertexInputs(draw, stage, live, got);
        printf("derive %s: size=%u attributes=%u", row, size, got.attribute_count);
        if (size != 0) {
            AmdGpu::CpSplit::VertexInputsDerived direct_record{};
            const u32 direct_size = Vulkan::DeriveVertexInputs(
                pipeline->FetchShader().get(), direct_record, live.reg_array[0xA2A8],
                live.reg_array[0xA2A9], vertex.user_data);
            printf(" same_as_direct=%d stride=%u address_ok=%d",
                   direct_size == size && std::memcmp(&got, &direct_record, size) == 0 ? 1 : 0,
                   got.attributes[0].stride,
                   got.attributes[0].address == rig.arena.Address(kVerticesAt) ? 1 : 0);
        }
        printf("\n");
    };
    SplitStep(rig, 1, 0);
    const auto [plain, plain_stages] = lookup();
    derive("no pipeline", nullptr, plain_stages[3]);
    derive("no fetch", plain, plain_stages[3]);

    const auto vs = Place(rig, kFetchingVertexText, 0x8608);
    const gcn_fixture::Assembled fetch = gcn_fixture::Assemble(kFetchSubroutineText);
    if (!vs || !fetch.ok()) {
        printf("assemble failed: %s\n", fetch.error.c_str());
        return 3;
    }
    const u64 code = rig.programs.Place(fetch.words);
    const u64 table = rig.programs.Reserve(64);
    const std::array<u32, 4> sharp = VSharp(rig.arena.Address(kVerticesAt), sizeof(Vertex), 64);
    std::memcpy(rig.programs.At<u32>(table), sharp.data(), sizeof(sharp));
    const std::array<u32, 4> user_data{static_cast<u32>(code), static_cast<u32>(code >> 32),
                                       static_cast<u32>(table), static_cast<u32>(table >> 32)};
    gcn_fixture::SetStageProgram(live, Reg::SpiShaderPgmLoVs, *vs, 0x00000081, 4u << 1, user_data);
    const auto [fetching, fetching_stages] = lookup();
    printf("fetching pipeline=%s fetch=%d\n", fetching != nullptr ? "set" : "null",
           fetching != nullptr && fetching->FetchShader() ? 1 : 0);
    if (fetching != nullptr) {
        derive("no vertex stage", fetching, Shader::BoundStage{});
        derive("fetching", fetching, fetching_stages[3]);
    }
    rig.Wait();
    rig.rasterizer.reset();
    return 0;
}

// The split halves' censuses and statistics (the switches set here as
// start-up would): a direct record, an indirect one, an empty one and a
// special one, then a draw through Draw. The pixel program carries the
// particle pixel hash but no export stage, so nothing is a particle draw.
int SplitCensus(Rig& rig) {
    if (!BuildScene(rig, {.ps_hash = Vulkan::DrawRules::kParticlePixelHash})) {
        return 3;
    }
    Rasterizer& r = *rig.rasterizer;
    WriteVertices(rig, kIndirectTriangles);
    WriteIndirectRecords(rig, false, 16, 3);
    Core::Switches::asc_v2_census = true;
    Core::Switches::native_timing = true;
    VideoCore::g_lane_seg_census = true;
    VideoCore::g_no_particles = true;
    const VideoCore::BufferCache& cache = r.GetBufferCache();
    const auto hazard_draws = [] { return AmdGpu::SplitHazard::DrawsNoted(); };
    const u64 particles_before = VideoCore::g_np_draw.load();
    for (const u32 step : {0u, 3u, 4u, 5u}) {
        SplitStep(rig, 1, step);
        const u64 hazard_before = hazard_draws();
        const SplitRecord record = SplitFront(rig, SplitArgs(rig, step));
        const u64 noted = hazard_draws() - hazard_before;
        VideoCore::g_census_vs = 0x5E47;
        VideoCore::g_census_args = 0x5E47;
        SplitBack(rig, record);
        const Shader::Info* vs = record.stages[3].info;
        const VideoCore::BindingCensusContext& context = cache.CensusContext();
        printf("census step %u: hazard=+%llu skip=%u vs=%s args=%s draw_current=%d ps=%llx\n", step,
               static_cast<unsigned long long>(noted), record.draw.skip,
               VideoCore::g_census_vs == 0x5E47                          ? "untouched"
               : vs != nullptr && VideoCore::g_census_vs == vs->pgm_hash ? "vertex"
                                                                         : "other",
               VideoCore::g_census_args == 0x5E47                       ? "untouched"
               : VideoCore::g_census_args == rig.arena.Address(kArgsAt) ? "arguments"
               : VideoCore::g_census_args == 0                          ? "0"
                                                                        : "other",
               context.draw_current ? 1 : 0, static_cast<unsigned long long>(context.draw_ps_hash));
    }
    SplitStep(rig, 1, 0);
    const u64 hazard_before = hazard_draws();
    r.Draw(false, 0);
    printf("direct draw: hazard=+%llu\n",
           static_cast<unsigned long long>(hazard_draws() - hazard_before));
    Rasterizer::SplitDraw member = Rasterizer::SplitDraw::FromArgs({});
    const bool ordinary = r.PrepareMemberFront(member, r.RelookupDrawFront());
    printf("member: ordinary=%d skip=%u pipeline=%s particles=+%llu\n", ordinary ? 1 : 0,
           member.skip, member.pipeline != nullptr ? "set" : "null",
           static_cast<unsigned long long>(VideoCore::g_np_draw.load() - particles_before));
    rig.Wait();
    const Vulkan::NativeTimingStats& timing = r.NativeTiming();
    printf("timing: generic=%llu full_untextured=%llu joins=%llu opener=%llu\n",
           static_cast<unsigned long long>(timing.generic_tail.count),
           static_cast<unsigned long long>(timing.tail_class[0].count),
           static_cast<unsigned long long>(timing.join_ok.count + timing.join_fail.count),
           static_cast<unsigned long long>(timing.opener_tail.count));
    const std::string why = timing.WhyOtherLine();
    // The scene's draws are not indexed.
    const std::string_view key = "not indexed: n=";
    const size_t at = why.find(key);
    printf("timing: why_other=%s lines=%zu\n",
           at == std::string::npos ? "-"
                                   : why.substr(at, why.find(' ', at + key.size()) - at).c_str(),
           timing.Lines().size());
    Core::Switches::asc_v2_census = false;
    Core::Switches::native_timing = false;
    VideoCore::g_lane_seg_census = false;
    VideoCore::g_no_particles = false;
    rig.rasterizer.reset();
    return 0;
}

// A lookup that answers with another pipeline once: the lean parser's memo
// verification then meets a difference (the services' own lookup otherwise).
struct LeanPlantedLookup {
    const void* (*real)(void* context, const AmdGpu::Regs& regs,
                        AmdGpu::Lean::LookupScratch& scratch, bool build) = nullptr;
    u32 calls = 0;
    u32 at = 0; // the call that answers with `other`
    const void* other = nullptr;
};
LeanPlantedLookup g_lean_planted;

const void* LeanPlantedLookupCall(void* context, const AmdGpu::Regs& regs,
                                  AmdGpu::Lean::LookupScratch& scratch, bool build) {
    const void* found = g_lean_planted.real(context, regs, scratch, build);
    return ++g_lean_planted.calls == g_lean_planted.at ? g_lean_planted.other : found;
}

// What one lean walk left: its result, the payloads of its draw records and
// the memo hits of its parser.
struct LeanWalked {
    AmdGpu::Lean::ParseResult result;
    std::vector<std::vector<u8>> draws;
    u64 hits = 0;
};

// Walks `dcb` on a thread of its own, marked a lean worker as the pool's
// are, with a parser built from `env`, starting from `chain` (its register
// file a copy the caller owns).
LeanWalked LeanWalk(const AmdGpu::Lean::Env& env, const std::vector<u32>& dcb,
                    AmdGpu::Lean::ChainState& chain, bool dry = false) {
    LeanWalked walked;
    std::thread worker{[&] {
        AmdGpu::t_lean_worker = true;
        AmdGpu::Lean::Parser parser{env};
        parser.SetDry(dry);
        AmdGpu::CpSplit::Channel channel{1u << 20};
        channel.SetDepth(AmdGpu::CpSplit::Channel::kPostRing - 1);
        walked.result = parser.Parse(dcb, static_cast<u32>(dcb.size()), chain, channel);
        channel.Publish();
        while (const AmdGpu::CpSplit::RecordHeader* header = channel.Next()) {
            if (header->Type() == AmdGpu::CpSplit::RecordType::Draw) {
                walked.draws.emplace_back(header->Payload(),
                                          header->Payload() + header->PayloadBytes());
            }
            channel.Done(header);
        }
        walked.hits = parser.GetStats().phase[24];
        AmdGpu::t_lean_worker = false;
    }};
    worker.join();
    return walked;
}

AmdGpu::CpSplit::DrawRecordHead LeanHead(const std::vector<u8>& payload) {
    AmdGpu::CpSplit::DrawRecordHead head{};
    std::memcpy(&head, payload.data(), sizeof(head));
    return head;
}

// The vertex inputs of a draw record, behind its head and stage blocks.
struct LeanInputs {
    u32 bytes = 0;
    AmdGpu::CpSplit::VertexInputsHead head{};
    AmdGpu::CpSplit::VertexAttributeDerived first{};
};
LeanInputs LeanInputsOf(const std::vector<u8>& payload) {
    LeanInputs inputs;
    const AmdGpu::CpSplit::DrawRecordHead head = LeanHead(payload);
    inputs.bytes = head.vertex_inputs_bytes;
    u64 at = sizeof(head);
    for (u32 stage = 0; stage < head.stage_count; ++stage) {
        AmdGpu::CpSplit::StageBlockHead block{};
        if (at + sizeof(block) > payload.size()) {
            return inputs;
        }
        std::memcpy(&block, payload.data() + at, sizeof(block));
        at += AmdGpu::CpSplit::StageBlockBytes(block.user_count, block.flat_count);
    }
    if (inputs.bytes >= sizeof(inputs.head) + sizeof(inputs.first) &&
        at + inputs.bytes <= payload.size()) {
        std::memcpy(&inputs.head, payload.data() + at, sizeof(inputs.head));
        std::memcpy(&inputs.first, payload.data() + at + sizeof(inputs.head), sizeof(inputs.first));
    }
    return inputs;
}

// The lean parser deciding the scene's draws (DRAW_INDEX_AUTO of 3
// indices) with the renderer's services on a thread of its own, marked a
// lean worker as the pool's are, from a copy of the live registers. Per
// row: the stop, the draws emitted and accepted dry, the first record's
// pipeline against the normal lookup's and its stage blocks, the memo's
// hits and verifications. Then: the 64th memo hit verified against a
// lookup planted to answer with another built pipeline; DRAW_INDEX_2 with
// native recording's hint NOP in native mode 2, whole and cut by the DCB's
// end; and, with a vertex program that calls a fetch subroutine and the
// vertex inputs derived, the chain's vertex-input generation over equal
// inputs, inputs at another address and inputs of another stride.
int LeanDecision(Rig& rig) {
    if (!BuildScene(rig, {.ps_hash = 0x8609})) {
        return 3;
    }
    Vulkan::PipelineCache& cache = rig.rasterizer->GetPipelineCache();
    const Vulkan::LeanServices services{*rig.rasterizer};
    AmdGpu::Regs& live = rig.liverpool.regs;
    const auto base_env = [&] {
        AmdGpu::Lean::Env env;
        env.services = &services.Table();
        env.split_on = 1;
        env.split_mode2 = 1;
        return env;
    };
    const auto normal_lookup = [&] {
        const auto lock = cache.LockExclusiveServicing();
        return cache.GraphicsLookupLocked(live);
    };
    const auto pipeline_name = [](const LeanWalked& walked, u32 draw, const void* normal,
                                  const void* other = nullptr) {
        if (draw >= walked.draws.size()) {
            return "null";
        }
        const void* found = LeanHead(walked.draws[draw]).draw.pipeline;
        return found == nullptr  ? "null"
               : found == normal ? "normal"
               : found == other  ? "planted"
                                 : "other";
    };
    const auto row = [&](const char* name, bool l2, bool dry, u32 draws, bool indirect = false,
                         u32 indices = 3) {
        AmdGpu::Lean::Env env = base_env();
        env.l2 = l2 ? 1 : 0;
        const u64 verified = AmdGpu::g_lean_phase[21].load();
        const u64 mismatches = AmdGpu::g_lean_phase[22].load();
        auto regs = std::make_unique<AmdGpu::Regs>(live);
        AmdGpu::Lean::ChainState chain;
        chain.registers = regs.get();
        std::vector<u32> dcb;
        if (indirect) {
            // SET_BASE of the indirect arguments, DRAW_INDEX_INDIRECT (its
            // four body words).
            dcb.insert(dcb.end(), {0xC0021100u, 1u, 0x100000u, 0u, 0xC0032500u, 0u, 0u, 0u, 0u});
        }
        for (u32 i = 0; i < draws; ++i) {
            dcb.insert(dcb.end(), {0xC0012D00u, indices, 2u}); // DRAW_INDEX_AUTO
        }
        const LeanWalked walked = LeanWalk(env, dcb, chain, dry);
        // The normal lookup (which compiles) only once the worker found a
        // pipeline: the first row's miss leaves the cache as it was.
        const bool found = !walked.draws.empty() && LeanHead(walked.draws[0]).draw.pipeline;
        const Vulkan::GraphicsPipeline* normal = found ? normal_lookup() : nullptr;
        const AmdGpu::CpSplit::DrawRecordHead first =
            walked.draws.empty() ? AmdGpu::CpSplit::DrawRecordHead{} : LeanHead(walked.draws[0]);
        printf("lean %s: stop=%s draws=%u dry=%u pipeline=%s stages=%u hits=%llu verified=%llu "
               "mismatches=%llu skip=%u\n",
               name, std::string{AmdGpu::Lean::StopName(walked.result.stop)}.c_str(),
               walked.result.draws, walked.result.dry_draws, pipeline_name(walked, 0, normal),
               first.stage_count, static_cast<unsigned long long>(walked.hits),
               static_cast<unsigned long long>(AmdGpu::g_lean_phase[21].load() - verified),
               static_cast<unsigned long long>(AmdGpu::g_lean_phase[22].load() - mismatches),
               first.draw.skip);
    };
    printf("lean dynamic vertex input: %d\n", services.Table().vertex_input_dynamic_state ? 1 : 0);
    row("first", false, false, 1);
    row("two-level", true, false, 1);
    row("read-only", false, false, 1);
    row("memo", false, false, 65);
    row("dry", false, true, 1);
    // No indices: ORVANE_EMPTY_DRAWS=2 skips the direct draw, never the
    // indirect one (the registers it leaves hold no indices either).
    row("no indices", false, false, 1, false, 0);
    row("indirect", false, false, 0, true);
    const u32 primitive = live[Reg::VgtPrimitiveType];
    live[Reg::VgtPrimitiveType] = 0;
    row("special", false, false, 1);
    live[Reg::VgtPrimitiveType] = primitive;

    // The 64th hit of 65 equal draws verifies with a lookup, planted to
    // answer with the pipeline of another blend state: the mismatch is
    // counted and logged, and the verifying draw goes out with the lookup's
    // pipeline.
    {
        const Vulkan::GraphicsPipeline* normal = normal_lookup();
        const u32 blend = live[Reg::CbBlend0Control];
        live[Reg::CbBlend0Control] = 0x40000101; // blending on (one, one): another key
        const Vulkan::GraphicsPipeline* other = normal_lookup();
        live[Reg::CbBlend0Control] = blend;
        AmdGpu::Lean::Services planted = services.Table();
        g_lean_planted = {.real = planted.lookup, .calls = 0, .at = 2, .other = other};
        planted.lookup = &LeanPlantedLookupCall;
        AmdGpu::Lean::Env env = base_env();
        env.services = &planted;
        auto regs = std::make_unique<AmdGpu::Regs>(live);
        AmdGpu::Lean::ChainState chain;
        chain.registers = regs.get();
        std::vector<u32> dcb;
        for (u32 i = 0; i < 65; ++i) {
            dcb.insert(dcb.end(), {0xC0012D00u, 3u, 2u});
        }
        const u64 verified = AmdGpu::g_lean_phase[21].load();
        const u64 mismatches = AmdGpu::g_lean_phase[22].load();
        const LeanWalked walked = LeanWalk(env, dcb, chain);
        printf("lean memo planted: stop=%s draws=%u lookups=%u verified=%llu mismatches=%llu "
               "first=%s hit=%s verifying=%s other_built=%d\n",
               std::string{AmdGpu::Lean::StopName(walked.result.stop)}.c_str(), walked.result.draws,
               g_lean_planted.calls,
               static_cast<unsigned long long>(AmdGpu::g_lean_phase[21].load() - verified),
               static_cast<unsigned long long>(AmdGpu::g_lean_phase[22].load() - mismatches),
               pipeline_name(walked, 0, normal, other), pipeline_name(walked, 63, normal, other),
               pipeline_name(walked, 64, normal, other),
               other != nullptr && other != normal ? 1 : 0);
    }

    // DRAW_INDEX_2 of the scene's 3 indices, with native recording's hint
    // NOP behind it in native mode 2: whole, the draw goes out with the
    // hint's words; cut by the DCB's end, or with no room for it, the walk
    // stops with "overrun" at the draw and leaves its registers as they
    // were. Without native recording the draw goes out and the cut NOP
    // stops the walk.
    {
        const Vulkan::GraphicsPipeline* normal = normal_lookup();
        const u64 indices = rig.arena.Address(kIndicesAt);
        const std::vector<u32> draw{
            0xC0042700u, 3u, static_cast<u32>(indices), static_cast<u32>(indices >> 32) & 0xFF,
            3u,          0u};
        struct HintRow {
            const char* name;
            u32 native_mode;
            std::vector<u32> hint;
        };
        for (const HintRow& hint :
             {HintRow{"whole", 2, {0xC0021000u, 0x4E415431u, 0xAB, 0xCD}},
              HintRow{"cut", 2, {0xC0021000u, 0x4E415431u, 0xAB}}, HintRow{"no room", 2, {}},
              HintRow{"cut, native off", 0, {0xC0021000u, 0x4E415431u, 0xAB}}}) {
            AmdGpu::Lean::Env env = base_env();
            env.native_mode = hint.native_mode;
            auto regs = std::make_unique<AmdGpu::Regs>(live);
            (*regs)[Reg::VgtNumIndices] = 0x77;
            (*regs)[Reg::VgtDmaBase] = 0x7700;
            (*regs)[Reg::VgtDrawInitiator] = 0x70;
            (*regs)[Reg::VgtDmaMaxSize] = 0x7;
            const AmdGpu::Regs before = *regs;
            AmdGpu::Lean::ChainState chain;
            chain.registers = regs.get();
            std::vector<u32> dcb = draw;
            dcb.insert(dcb.end(), hint.hint.begin(), hint.hint.end());
            const LeanWalked walked = LeanWalk(env, dcb, chain);
            const AmdGpu::CpSplit::DrawRecordHead head = walked.draws.empty()
                                                             ? AmdGpu::CpSplit::DrawRecordHead{}
                                                             : LeanHead(walked.draws[0]);
            bool kept = true;
            for (const u32 reg : {Reg::VgtNumIndices, Reg::VgtDmaBase, Reg::VgtDmaBaseHi,
                                  Reg::VgtDrawInitiator, Reg::VgtDmaMaxSize}) {
                kept = kept && (*regs)[reg] == before[reg];
            }
            printf("lean hint %s: stop=%s at=%u opcode=%#x draws=%u pipeline=%s hint=%#x,%#x "
                   "registers kept=%d\n",
                   hint.name, std::string{AmdGpu::Lean::StopName(walked.result.stop)}.c_str(),
                   walked.result.stop_position, walked.result.opcode, walked.result.draws,
                   pipeline_name(walked, 0, normal), head.native_tag_ring, head.native_tag_index,
                   kept ? 1 : 0);
        }
    }

    // A vertex program that calls its fetch subroutine (one attribute from
    // the V# in the table at s[2:3]), the vertex inputs derived per draw.
    const auto vs = Place(rig, kFetchingVertexText, 0x860A);
    const gcn_fixture::Assembled fetch = gcn_fixture::Assemble(kFetchSubroutineText);
    if (!vs || !fetch.ok()) {
        printf("assemble failed: %s\n", fetch.error.c_str());
        return 3;
    }
    const u64 code = rig.programs.Place(fetch.words);
    const u64 table = rig.programs.Reserve(64);
    const auto set_sharp = [&](u64 vertices, u32 stride) {
        const std::array<u32, 4> sharp = VSharp(vertices, stride, 64);
        std::memcpy(rig.programs.At<u32>(table), sharp.data(), sizeof(sharp));
    };
    set_sharp(rig.arena.Address(kVerticesAt), sizeof(Vertex));
    const std::array<u32, 4> user_data{static_cast<u32>(code), static_cast<u32>(code >> 32),
                                       static_cast<u32>(table), static_cast<u32>(table >> 32)};
    gcn_fixture::SetStageProgram(live, Reg::SpiShaderPgmLoVs, *vs, 0x00000081, 4u << 1, user_data);
    const Vulkan::GraphicsPipeline* fetching = normal_lookup();
    printf("lean fetching pipeline=%s fetch=%d\n", fetching != nullptr ? "set" : "null",
           fetching != nullptr && fetching->FetchShader() ? 1 : 0);
    {
        AmdGpu::Lean::Env env = base_env();
        env.front_derive = 1;
        auto regs = std::make_unique<AmdGpu::Regs>(live);
        AmdGpu::Lean::ChainState chain;
        chain.registers = regs.get();
        chain.vertex_input_generation = 40;
        const auto inputs_row = [&](const char* name, u32 draws) {
            // The pipeline of these inputs (built when the cache keys them).
            const Vulkan::GraphicsPipeline* normal = normal_lookup();
            std::vector<u32> dcb;
            for (u32 i = 0; i < draws; ++i) {
                dcb.insert(dcb.end(), {0xC0012D00u, 3u, 2u});
            }
            const LeanWalked walked = LeanWalk(env, dcb, chain);
            std::string generations;
            std::string strides;
            std::string addresses;
            u32 bytes = 0;
            for (const std::vector<u8>& payload : walked.draws) {
                const LeanInputs inputs = LeanInputsOf(payload);
                bytes = inputs.bytes;
                generations +=
                    fmt::format("{}{}", generations.empty() ? "" : ",", inputs.head.generation);
                strides += fmt::format("{}{}", strides.empty() ? "" : ",", inputs.first.stride);
                addresses += fmt::format("{}{}", addresses.empty() ? "" : ",",
                                         inputs.first.address - rig.arena.Address(kVerticesAt));
            }
            printf("lean inputs %s: stop=%s draws=%u pipeline=%s bytes=%u generations=%s "
                   "chain=%llu strides=%s offsets=%s\n",
                   name, std::string{AmdGpu::Lean::StopName(walked.result.stop)}.c_str(),
                   walked.result.draws, pipeline_name(walked, 0, normal), bytes,
                   generations.c_str(),
                   static_cast<unsigned long long>(chain.vertex_input_generation), strides.c_str(),
                   addresses.c_str());
        };
        inputs_row("equal", 2);
        inputs_row("equal again", 1);
        // The same layout read from other bytes: the generation stays.
        set_sharp(rig.arena.Address(kVerticesAt) + 0x100, sizeof(Vertex));
        inputs_row("other address", 1);
        // Another stride: the generation advances once.
        set_sharp(rig.arena.Address(kVerticesAt), 2 * sizeof(Vertex));
        inputs_row("other stride", 2);
    }
    rig.Wait();
    rig.rasterizer.reset();
    return 0;
}

// --- uploads larger than the upload ring ----------------------------------------------------

// The large range: past the scene's areas, larger than the 512 MiB ring.
constexpr u64 kPiecesAt = 16 * kMiB;
constexpr u64 kPiecesBytes = 600 * kMiB;
constexpr u64 kPiecesArenaSize = kPiecesAt + kPiecesBytes + kMiB;

// The colour program with the first word of a raw buffer (V# in s[0:3])
// added to the red component.
std::string ColourWithLargeBuffer() {
    std::string text = kColourText;
    const size_t exp = text.find("exp mrt0");
    text.insert(exp, "buffer_load_dword v6, off, s[0:3], 0\n"
                     "s_waitcnt vmcnt(0)\n"
                     "v_add_f32 v2, v2, v6\n");
    return text;
}

u64 TexelChecksum(const std::vector<u32>& texels) {
    u64 checksum = 0;
    for (const u32 texel : texels) {
        checksum = checksum * 1099511628211ull + texel;
    }
    return checksum;
}

// The add program over the first 64 words of a 600 MiB input: the output
// words against the input's plus the addend.
int PiecesDispatch(Rig& rig, u32 input_bytes) {
    constexpr u32 kAddend = 0x51;
    u32* input = reinterpret_cast<u32*>(rig.arena.At(kPiecesAt));
    u32* output = reinterpret_cast<u32*>(rig.arena.At(kTextureAt));
    for (u32 i = 0; i < 64; ++i) {
        input[i] = 0x7000 + 5 * i;
        output[i] = 0xDEADBEEF;
    }
    test::FireInvalidate(rig.arena.Address(kPiecesAt), 256);
    test::FireInvalidate(rig.arena.Address(kTextureAt), 256);
    rig.rasterizer = std::make_unique<Rasterizer>(rig.instance, rig.scheduler, &rig.liverpool);
    if (!SetAddProgram(rig, 0xD0C1, rig.arena.Address(kPiecesAt), rig.arena.Address(kTextureAt),
                       256, kAddend, 1, input_bytes)) {
        return 3;
    }
    rig.rasterizer->DispatchDirect();
    rig.rasterizer->Flush();
    rig.Wait();
    u32 wrong = 0;
    for (u32 i = 0; i < 64; ++i) {
        wrong += output[i] != 0x7000 + 5 * i + kAddend ? 1 : 0;
    }
    printf("pieces compute words=64 wrong=%u first=%#x\n", wrong, output[0]);
    rig.rasterizer.reset();
    return 0;
}

// A vertex program that calls the demo's fetch subroutine (kRunFetchText,
// through s[0:1], its V# table at s[2:3]): the position and the attribute
// as vertex input, two V#s 16 bytes apart over the same 32-byte records.
constexpr const char* kPiecesVertexText = R"(
    s_swappc_b64 s[0:1], s[0:1]
    exp param0 v8, v9, v10, v11
    exp pos0 v4, v5, v6, v7 done
    s_endpgm
)";

// Binds the fetching vertex program over `records` vertices at `at`
// (kTriangle written there).
bool SetFetchingVertices(Rig& rig, u64 at, u32 records) {
    const auto vs = Place(rig, kPiecesVertexText, 0xD0B0);
    const gcn_fixture::Assembled fetch = gcn_fixture::Assemble(kRunFetchText);
    if (!vs || !fetch.ok()) {
        printf("assemble failed: %s\n", fetch.error.c_str());
        return false;
    }
    std::memcpy(rig.arena.At(at), kTriangle.data(), sizeof(Vertex) * kTriangle.size());
    test::FireInvalidate(rig.arena.Address(at), sizeof(Vertex) * kTriangle.size());
    const u64 code = rig.programs.Place(fetch.words);
    const u64 table = rig.programs.Reserve(64);
    const std::array<u32, 4> position = VSharp(rig.arena.Address(at), sizeof(Vertex), records);
    const std::array<u32, 4> colour = VSharp(rig.arena.Address(at) + 16, sizeof(Vertex), records);
    std::memcpy(rig.programs.At<u32>(table), position.data(), sizeof(position));
    std::memcpy(rig.programs.At<u32>(table) + 4, colour.data(), sizeof(colour));
    const std::array<u32, 4> user_data{static_cast<u32>(code), static_cast<u32>(code >> 32),
                                       static_cast<u32>(table), static_cast<u32>(table >> 32)};
    gcn_fixture::SetStageProgram(rig.liverpool.regs, Reg::SpiShaderPgmLoVs, *vs, 0x00000081,
                                 4u << 1, user_data);
    return true;
}

// The large vertices written again by the CPU between two binding passes,
// as a game thread rewriting them while the draw binds them would: every
// pass uploads them in pieces.
u64 g_rewritten_at = 0;
void RewriteLargeVertices() {
    test::FireInvalidate(g_rewritten_at, kPiecesBytes);
}

// The vertex row with its 600 MiB of vertices written again between every
// two binding passes (the seam): the draw is skipped once the passes run
// out, with nothing drawn; the same draw after it, with the vertices left
// alone, draws the triangle.
int PiecesRewritten(Rig& rig) {
    if (!BuildScene(rig, {.ps_hash = 0xD0A0}) ||
        !SetFetchingVertices(rig, kPiecesAt, static_cast<u32>(kPiecesBytes / sizeof(Vertex)))) {
        return 3;
    }
    g_rewritten_at = rig.arena.Address(kPiecesAt);
    const u64 skips = Rasterizer::InputBindSkips();
    Rasterizer::input_pass_seam = &RewriteLargeVertices;
    rig.rasterizer->Draw(false, 0);
    Rasterizer::input_pass_seam = nullptr;
    rig.Wait();
    printf("rewritten: skipped draws=%llu\n",
           static_cast<unsigned long long>(Rasterizer::InputBindSkips() - skips));
    Compare("rewritten: target0", ReadTarget(rig, 0), CpuTarget{});
    rig.rasterizer->Draw(false, 0);
    rig.Wait();
    printf("left alone: skipped draws=%llu\n",
           static_cast<unsigned long long>(Rasterizer::InputBindSkips() - skips));
    Compare("left alone: target0", ReadTarget(rig, 0), TriangleRaster());
    rig.Wait();
    rig.rasterizer.reset();
    return 0;
}

int Pieces(Rig& rig, const std::string& row) {
    if (row == "compute") {
        return PiecesDispatch(rig, static_cast<u32>(kPiecesBytes));
    }
    if (row == "vertex-rewritten") {
        return PiecesRewritten(rig);
    }
    Scene scene{.ps_hash = 0xD0A0};
    const std::string colour = ColourWithLargeBuffer();
    CpuTarget want = TriangleRaster();
    const bool large_vertices = row == "vertex" || row == "vertex-indexed";
    if (large_vertices || row == "index" || row == "indirect") {
    } else if (row == "pixel-buffer") {
        // The buffer's first word, -1.0, takes the red away.
        const float minus_one = -1.0f;
        std::memcpy(rig.arena.At(kPiecesAt), &minus_one, 4);
        test::FireInvalidate(rig.arena.Address(kPiecesAt), 4);
        const std::array<u32, 4> sharp =
            RawSharp(rig.arena.Address(kPiecesAt), static_cast<u32>(kPiecesBytes));
        scene.ps_text = colour.c_str();
        scene.ps_hash = 0xD0A1;
        scene.ps_user.assign(sharp.begin(), sharp.end());
        float red_less[4];
        std::copy(kTriangle[0].a, kTriangle[0].a + 4, red_less);
        red_less[0] = 0.0f;
        want = CpuTarget{};
        Raster(
            kTriangle.data(), [c = Pack(red_less)](float, float) { return c; }, false, want);
    } else {
        printf("unknown row\n");
        return 2;
    }
    if (!BuildScene(rig, scene)) {
        return 3;
    }
    if (row != "pixel-buffer" &&
        !SetFetchingVertices(rig, large_vertices ? kPiecesAt : kVerticesAt,
                             large_vertices ? static_cast<u32>(kPiecesBytes / sizeof(Vertex))
                                            : 64)) {
        return 3;
    }
    AmdGpu::Regs& live = rig.liverpool.regs;
    const bool indexed = row == "vertex-indexed" || row == "index";
    if (indexed) {
        // The index row's indices fill the large range: 0, 1, 2, then
        // zeros (empty triangles).
        const u64 at = row == "index" ? kPiecesAt : kIndicesAt;
        const std::array<u32, 3> indices{0, 1, 2};
        std::memcpy(rig.arena.At(at), indices.data(), sizeof(indices));
        test::FireInvalidate(rig.arena.Address(at), sizeof(indices));
        const u64 ib = rig.arena.Address(at);
        const u32 count = row == "index" ? static_cast<u32>(kPiecesBytes / 4 / 3 * 3) : 3;
        live[Reg::VgtDmaBase] = static_cast<u32>(ib);
        live[Reg::VgtDmaBaseHi] = static_cast<u32>(ib >> 32);
        live[Reg::VgtDmaIndexType] = 1;
        live[Reg::VgtDmaMaxSize] = count;
        live[Reg::VgtNumIndices] = count;
    }
    if (row == "indirect") {
        // One record at the start of 600 MiB of argument records, the
        // count (1) read from memory.
        const std::array<u32, 4> record{3, 1, 0, 0};
        std::memcpy(rig.arena.At(kPiecesAt), record.data(), sizeof(record));
        test::FireInvalidate(rig.arena.Address(kPiecesAt), sizeof(record));
        const u32 one = 1;
        std::memcpy(rig.arena.At(kCountAt), &one, 4);
        test::FireInvalidate(rig.arena.Address(kCountAt), 4);
        rig.rasterizer->DrawIndirect(false, rig.arena.Address(kPiecesAt), 0, 16,
                                     static_cast<u32>(kPiecesBytes / 16),
                                     rig.arena.Address(kCountAt));
    } else {
        rig.rasterizer->Draw(indexed, 0);
    }
    rig.Wait();
    const std::vector<u32> texels = ReadTarget(rig, 0);
    Compare("target0", texels, want);
    printf("pieces %s fetch=%d checksum=%016llx\n", row.c_str(), row != "pixel-buffer" ? 1 : 0,
           static_cast<unsigned long long>(TexelChecksum(texels)));
    rig.Wait();
    rig.rasterizer.reset();
    return 0;
}
} // namespace

TOVI_PROBE_MAIN(vk_draw_probe) {
    test::ForwardGuestFaults();
    vk_probe::ProbeMain(argc, argv, "Tovi draw probe",
                        [&](const Vulkan::Instance& instance, const std::string& mode) {
                            Rig rig{instance, mode == "hle" || mode == "indirect-cut"
                                                  ? kHleArenaSize
                                              : mode == "pieces" ? kPiecesArenaSize
                                                                 : kArenaSize};
                            const std::string arg = argc > 2 ? argv[2] : "";
                            if (mode == "hle") {
                                return Hle(rig, arg);
                            } else if (mode == "pieces") {
                                return Pieces(rig, arg);
                            } else if (mode == "draw") {
                                return DrawRow(rig, arg);
                            } else if (mode == "slots") {
                                return Slots(rig);
                            } else if (mode == "kept-targets") {
                                return KeptTargets(rig);
                            } else if (mode == "kept-lookup") {
                                return KeptLookup(rig);
                            } else if (mode == "target-hold") {
                                return TargetHold(rig, arg);
                            } else if (mode == "target-hold-slots") {
                                return TargetHoldSlots(rig, arg);
                            } else if (mode == "count") {
                                return Count(rig);
                            } else if (mode == "census-sample") {
                                return CensusSample(rig);
                            } else if (mode == "rebind") {
                                return Rebind(rig);
                            } else if (mode == "kept-binds") {
                                for (int i = 2; i < argc; ++i) {
                                    if (const int status = KeptBinds(rig, argv[i]); status != 0) {
                                        return status;
                                    }
                                }
                                return 0;
                            } else if (mode == "repeat-input") {
                                return argc > 2 ? RepeatInput(rig, argv[2]) : 2;
                            } else if (mode == "queries") {
                                return Queries(rig);
                            } else if (mode == "occlusion_dumps") {
                                return OcclusionDumps(rig);
                            } else if (mode == "memo") {
                                return Memo(rig);
                            } else if (mode == "memo-diag") {
                                return MemoDiag(rig);
                            } else if (mode == "special") {
                                return Special(rig);
                            } else if (mode == "resolve") {
                                return ResolveTarget(rig);
                            } else if (mode == "hostile-target") {
                                return HostileTarget(rig, arg);
                            } else if (mode == "kept-dispatch") {
                                return KeptDispatchRows(rig, {argv + 2, argv + argc});
                            } else if (mode == "compute-copy" && argc > 2) {
                                return ComputeCopy(rig, static_cast<u32>(std::stoul(argv[2])));
                            } else if (mode == "indirect") {
                                return Indirect(rig, {argv + 2, argv + argc});
                            } else if (mode == "indirect-clamp") {
                                return IndirectClamped(rig, {argv + 2, argv + argc});
                            } else if (mode == "clamp-twins") {
                                return ClampTwins(rig);
                            } else if (mode == "indirect-cut") {
                                return IndirectCut(rig);
                            } else if (mode == "indirect-address") {
                                return IndirectAddress(rig, {argv + 2, argv + argc});
                            } else if (mode == "indirect-special") {
                                return IndirectSpecial(rig);
                            } else if (mode == "split") {
                                return Split(rig);
                            } else if (mode == "native-run" && argc > 2) {
                                return NativeRun(rig, static_cast<u32>(std::stoul(argv[2])));
                            } else if (mode == "native-barrier") {
                                return NativeBarrier(rig);
                            } else if (mode == "native-barrier-join") {
                                return NativeBarrierJoin(rig);
                            } else if (mode == "native-legacy") {
                                return NativeLegacy(rig, 8, arg == "plant", arg == "unfit");
                            } else if (mode == "native-upload") {
                                return NativeUpload(rig);
                            } else if (mode == "native-stretch") {
                                return NativeStretch(rig);
                            } else if (mode == "split-census") {
                                return SplitCensus(rig);
                            } else if (mode == "split-services") {
                                return SplitServices(rig);
                            } else if (mode == "split-threads") {
                                return SplitThreads(rig, arg == "lean2");
                            } else if (mode == "front-capture") {
                                return FrontCapture(rig);
                            } else if (mode == "read-only-lookup") {
                                return ReadOnlyLookup(rig, arg == "async");
                            } else if (mode == "lean-decision") {
                                return LeanDecision(rig);
                            } else if (mode == "no-vertex-program") {
                                return NoVertexProgram(rig);
                            } else if (mode == "refused-bind" && argc > 2) {
                                return RefusedBind(rig, static_cast<u32>(std::stoul(argv[2])));
                            } else if (mode == "limits" && argc > 3) {
                                return Limits(rig, static_cast<u32>(std::stoul(argv[2])),
                                              static_cast<u32>(std::stoul(argv[3])));
                            }
                            return 2;
                        });
}

} // namespace vk_draw_probe
