// The pass at the game's resolve on a small rig (the FSR 4 probe and the
// draw-path benchmark): a rasterizer over a guest arena with the resolve
// draw's registers (its pixel program named as the game's resolve shader),
// the colour, motion and depth inputs in the texture cache at the target's
// size, the hook armed, and a stand-in FSR 4 pass that fills the output
// with one colour.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/video_core/renderer_vulkan/draw_scene.h"
#include "tests/video_core/texture_cache/cache_rig.h"
#include "video_core/renderer_vulkan/upscale/vk_fsr4_aa.h"
#include "video_core/renderer_vulkan/upscale/vk_fsr4_backend.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_upscaler_notes.h"

namespace fsr4_resolve_rig {

// The stand-in: fills the output with one colour and answers as told,
// counting its calls and noting the reset flag and the jitter it got.
class StandIn final : public Vulkan::Fsr4Aa::Recorder {
public:
    bool Record(vk::CommandBuffer cmdbuf, const Vulkan::Fsr4Aa::Input& colour,
                const Vulkan::Fsr4Aa::Input&, const Vulkan::Fsr4Aa::Input& depth,
                const Vulkan::Fsr4Aa::Output& output, float jitter_x, float jitter_y,
                bool reset) override {
        ++calls;
        resets += reset ? 1 : 0;
        last_jitter = {jitter_x, jitter_y};
        last_reset = reset;
        depth_format = depth.format;
        colour_view = static_cast<bool>(colour.view);
        if (!succeed) {
            return false;
        }
        cmdbuf.clearColorImage(
            output.image, output.layout, vk::ClearColorValue{0.0f, 1.0f, 0.0f, 1.0f},
            vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1});
        problem.clear();
        return true;
    }
    const std::string& Problem() const override {
        return problem;
    }
    bool succeed = true;
    std::string problem;
    u32 calls = 0;
    u32 resets = 0;
    std::array<float, 2> last_jitter{};
    bool last_reset = false;
    vk::Format depth_format{};
    bool colour_view = false;
};

constexpr u64 kResolveColourAt = 8 * draw_scene::kMiB;
// The motion vectors where the reference arrangement puts them, relative
// to the colour: the periodic search finds the pair through them.
constexpr u64 kResolveMotionAt =
    kResolveColourAt + (Vulkan::Dlss::kReferenceMotionAddr - Vulkan::Dlss::kReferenceColourAddr);
constexpr u64 kResolveDepthAt = 9 * draw_scene::kMiB;
constexpr u64 kResolveHalfAt = 10 * draw_scene::kMiB;
constexpr u64 kResolveArena = 256 * draw_scene::kMiB;

inline u32 ResolveTexel(u32 x, u32 y) {
    return (x * 5 + 1) | (y * 3 + 2) << 8 | ((x + y) & 0xFF) << 16 | 0xFFu << 24;
}
// The half-float colour's texels (as 8-bit values).
inline u32 ResolveOther(u32 x, u32 y) {
    return ResolveTexel(x, y) ^ 0x00FF00FFu;
}

inline Common::SlotId CacheImage(draw_scene::Rig& rig, u64 address, AmdGpu::DataFormat dfmt,
                                 AmdGpu::NumberFormat nfmt, bool depth) {
    VideoCore::TextureCache& cache = rig.rasterizer->GetTextureCache();
    VideoCore::TextureCache::ImageDesc desc;
    desc.info = VideoCore::ImageInfo{cache_rig::Descriptor(address, dfmt, nfmt, draw_scene::kSize,
                                                           draw_scene::kSize, 0, cache_rig::kLinear,
                                                           AmdGpu::ImageType::Color2D),
                                     depth};
    const Common::SlotId id = cache.FindImage(desc);
    if (id) {
        cache.UpdateImage(id);
    }
    return id;
}

inline std::vector<u32> ReadImage(draw_scene::Rig& rig, VideoCore::Image& image) {
    const u64 size = u64{draw_scene::kSize} * draw_scene::kSize * 4;
    VideoCore::Buffer out{rig.instance,
                          rig.scheduler,
                          VideoCore::MemoryUsage::Download,
                          0,
                          vk::BufferUsageFlagBits::eTransferDst,
                          size};
    vk::BufferImageCopy region{};
    region.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1};
    region.imageExtent = vk::Extent3D{draw_scene::kSize, draw_scene::kSize, 1};
    image.Download({&region, 1}, out.Handle(), 0, size);
    rig.Wait();
    std::vector<u32> texels(draw_scene::kSize * draw_scene::kSize);
    std::memcpy(texels.data(), out.MappedData(), size);
    return texels;
}

struct ResolveRig {
    // The colour at `colour_at` and the motion vectors at `motion_at_` of a
    // guest arena of `arena_size` bytes at `arena_at` (0: anywhere free).
    ResolveRig(const Vulkan::Instance& instance, u64 motion_at_, u64 colour_at_ = kResolveColourAt,
               u64 arena_size = kResolveArena, u64 arena_at = 0)
        : rig{instance, arena_size, arena_at}, motion_at{motion_at_}, colour_at{colour_at_} {}
    // The resolve draw's registers, the inputs in the cache, the hook armed.
    bool Build(bool with_stand_in = true) {
        draw_scene::Scene scene{};
        scene.ps_hash = Vulkan::Dlss::ResolveShaderHash;
        if (!draw_scene::BuildScene(rig, scene)) {
            return false;
        }
        auto* colour = reinterpret_cast<u32*>(rig.arena.At(colour_at));
        auto* half = reinterpret_cast<u16*>(rig.arena.At(kResolveHalfAt));
        for (u32 y = 0; y < draw_scene::kSize; ++y) {
            for (u32 x = 0; x < draw_scene::kSize; ++x) {
                const u32 texel = ResolveTexel(x, y);
                colour[y * draw_scene::kSize + x] = texel;
                for (u32 c = 0; c < 4; ++c) {
                    const u32 other = ResolveOther(x, y);
                    half[(y * draw_scene::kSize + x) * 4 + c] = Vulkan::Fsr4Backend::RcasHalf(
                        static_cast<float>((other >> (8 * c)) & 0xFF) / 255.0f);
                }
            }
        }
        test::FireInvalidate(rig.arena.Address(kResolveColourAt),
                             rig.arena.size - kResolveColourAt);
        colour_id = CacheImage(rig, rig.arena.Address(colour_at), AmdGpu::DataFormat::Format8_8_8_8,
                               AmdGpu::NumberFormat::Unorm, false);
        motion_id = CacheImage(rig, rig.arena.Address(motion_at), AmdGpu::DataFormat::Format16_16,
                               AmdGpu::NumberFormat::Float, false);
        depth_id = CacheImage(rig, rig.arena.Address(kResolveDepthAt), AmdGpu::DataFormat::Format32,
                              AmdGpu::NumberFormat::Float, true);
        half_id =
            CacheImage(rig, rig.arena.Address(kResolveHalfAt),
                       AmdGpu::DataFormat::Format16_16_16_16, AmdGpu::NumberFormat::Float, false);
        const AmdGpu::Regs& regs = rig.liverpool.regs;
        const u64 program = ((u64{regs.reg_array[AmdGpu::Reg::SpiShaderPgmHiPs]} << 32 |
                              regs.reg_array[AmdGpu::Reg::SpiShaderPgmLoPs])
                             << 8) &
                            0xFFFFFFFFFF00ull;
        Vulkan::Dlss::g_resolve_ps.store(program);
        Vulkan::Dlss::g_ready.store(true);
        Vulkan::Dlss::g_user_on.store(true);
        Vulkan::Dlss::g_inputs_seen.store(true);
        if (with_stand_in) {
            auto stand_in_owner = std::make_unique<StandIn>();
            stand_in = stand_in_owner.get();
            rig.rasterizer->SetFsr4Recorder(std::move(stand_in_owner));
        }
        Note(colour_at, motion_at, kResolveDepthAt);
        return colour_id && motion_id && depth_id && half_id;
    }
    void Note(u64 colour, u64 motion, u64 depth) {
        Vulkan::Dlss::g_color_addr.store(colour == 0 ? 0 : rig.arena.Address(colour));
        Vulkan::Dlss::g_motion_addr.store(motion == 0 ? 0 : rig.arena.Address(motion));
        Vulkan::Dlss::g_depth_addr.store(depth == 0 ? 0 : rig.arena.Address(depth));
    }
    // One resolve draw; the target read back.
    std::vector<u32> Resolve() {
        rig.rasterizer->Draw(false, 0);
        rig.Wait();
        VideoCore::TextureCache& cache = rig.rasterizer->GetTextureCache();
        const Common::SlotId target =
            cache.FindImageAtSize(rig.arena.Address(draw_scene::kTarget0At), draw_scene::kSize,
                                  draw_scene::kSize, vk::Format::eUndefined);
        if (!target) {
            return {};
        }
        return ReadImage(rig, cache.GetImage(target));
    }
    draw_scene::Rig rig;
    u64 motion_at;
    u64 colour_at;
    StandIn* stand_in = nullptr;
    Common::SlotId colour_id, motion_id, depth_id, half_id;
};

} // namespace fsr4_resolve_rig
