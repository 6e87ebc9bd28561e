// Rendering begin: the render targets of a draw become one dynamic-rendering
// pass (views, layouts, fast clears, extent), built byte for byte the same
// for the same targets.
#include <algorithm>
#include <bit>
#include <mutex>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

#include "common/logging/log.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_rasterizer_binding.h"

namespace Vulkan {

namespace {

using VideoCore::TextureCache;

// Registers read here (flat register-file offsets).
constexpr u32 kDbRenderControl = 0xA000;
constexpr u32 kDbHtileDataBase = 0xA005;
constexpr u32 kDbStencilClear = 0xA00A;
constexpr u32 kDbDepthClear = 0xA00B;
constexpr u32 kDbZInfo = 0xA010;

// Keys of the pipelines whose attachment-less draws were reported.
std::mutex g_reported_mutex;
// Guarded by g_reported_mutex. Keys are added and not removed here, so a pipeline is reported once
// per process, however often it draws.
std::unordered_set<u64> g_reported;

// An image without a backing counts as scale 1, so callers can multiply by the result
// unconditionally.
u32 BackingScale(const VideoCore::Image& image) {
    return image.backing != nullptr ? image.backing->scale : 1;
}

} // namespace

// Resolves each target to a current image, moves it to its attachment layout and narrows the
// render area to what all the targets cover. Each early return hands back a partly filled state:
// views set before it stay in place, so a caller has to look at the skip state before using the
// result. The slots in `targets` may get new image ids on the way.
RenderState ResourceBinder::BeginRendering(const GraphicsPipelineKey& key, RenderTargets& targets,
                                           const AmdGpu::Regs& regs, FastClearMarks* clears) {
    attachment_feedback = false;
    RenderState state;
    const vk::PhysicalDeviceLimits* limits =
        services.instance != nullptr ? &services.instance->GetLimits() : nullptr;
    // Width and height start at an upper bound and are only lowered by the targets, so the
    // smallest one decides the area. Without an instance the bound is the largest u16.
    state.width = static_cast<u16>(limits != nullptr ? limits->maxFramebufferWidth : 0xFFFF);
    state.height = static_cast<u16>(limits != nullptr ? limits->maxFramebufferHeight : 0xFFFF);
    // Stands for "no target seen yet" and is larger than usual layer counts, so the first target's
    // min replaces it.
    state.layers = 0xFFFF;
    // The highest used slot plus one, not the number of targets: a mask of 0b101 gives 3, and slot
    // 1 stays in the array as an entry without a view, which keeps attachment indices equal to the
    // shader's output slots.
    const u32 n = static_cast<u32>(std::bit_width(key.mrt_mask & 0xFF));
    state.num_color_attachments = static_cast<u16>(n);
    if (skipped != SkipKind::None) {
        return state;
    }
    TextureCache* cache = services.textures;
    u32 common_scale = 0;
    bool mixed = false;
    const auto note_scale = [&](u32 scale) {
        // Zero means that no target has been noted. Scales 2 and 2 leave `mixed` false, while 2
        // and 1 set it for good.
        if (common_scale == 0) {
            common_scale = scale;
        } else if (scale != common_scale) {
            mixed = true;
        }
    };
    // An image merged into another during this draw is looked up again.
    const auto current = [&](RenderTargetSlot& slot) -> VideoCore::Image* {
        VideoCore::Image* image = &cache->GetImage(slot.image_id);
        if ((image->bind_flags & BindFlag::Replaced) != 0) {
            // Written through the reference, so the caller's `targets` also names the new image
            // afterwards. The new id must join the draw's images as well; when that fails, null
            // makes BeginRendering stop.
            slot.image_id = cache->FindImage(slot.desc);
            if (!AddDrawImage(slot.image_id)) {
                return nullptr;
            }
            image = &cache->GetImage(slot.image_id);
        }
        return image;
    };

    using A = vk::AccessFlagBits2;
    for (u32 i = 0; i < n && cache != nullptr; ++i) {
        RenderTargetSlot& slot = targets.color[i];
        if (!slot.image_id) {
            continue;
        }
        VideoCore::Image* found = current(slot);
        if (found == nullptr) {
            return state;
        }
        VideoCore::Image& image = *found;
        // Either use alone is accepted beside the colour target; only an image bound as both
        // sampled and storage is refused. Both bits must be compared, as a plain non-zero test
        // would refuse ordinary feedback draws too.
        if ((image.bind_flags & (BindFlag::Sampled | BindFlag::Storage)) ==
            (BindFlag::Sampled | BindFlag::Storage)) {
            Refuse(SkipKind::StorageAndTarget);
            return state;
        }
        cache->UpdateImage(slot.image_id);
        // A sample count of 0 in the key is taken as 1.
        image.SetBackingSamples(std::max<u32>(key.color_samples[i], 1), true);
        const VideoCore::ImageView& view = image.FindView(slot.desc.view_info, true);
        const auto range = ViewRange(slot.desc.view_info);
        // The register holds the address in units of 256 bytes. It is widened before the shift
        // because the result can pass 32 bits: 0x12345678 becomes 0x1234567800.
        const bool clear =
            clears != nullptr && clears->Take(u64{regs[AmdGpu::Reg::CbColorCmask(i)]} << 8,
                                              slot.desc.view_info.base_layer);
        // The draw samples the image it renders to, so one layout has to serve both uses: the
        // feedback-loop layout where the device has it, otherwise General. The flag is set in
        // either case, so it tells of the sampling and not of the extension.
        if ((image.bind_flags & BindFlag::Sampled) != 0) {
            const bool feedback = services.instance != nullptr &&
                                  services.instance->IsAttachmentFeedbackLoopSupported();
            image.Transit(feedback ? vk::ImageLayout::eAttachmentFeedbackLoopOptimalEXT
                                   : vk::ImageLayout::eGeneral,
                          A::eColorAttachmentWrite, {});
            attachment_feedback = true;
        } else {
            image.Transit(vk::ImageLayout::eColorAttachmentOptimal,
                          A::eColorAttachmentRead | A::eColorAttachmentWrite, range);
        }
        const u32 scale = BackingScale(image);
        note_scale(scale);
        // The scale is applied before the mip shift: width 1280 at scale 2 and level 1 gives 2560
        // >> 1 = 1280. The floor of 1 covers small mips, where 4 >> 3 would give an empty area.
        state.width = static_cast<u16>(std::min<u32>(
            state.width, std::max(1u, (scale * image.info.width) >> range.base_level)));
        state.height = static_cast<u16>(std::min<u32>(
            state.height, std::max(1u, (scale * image.info.height) >> range.base_level)));
        state.layers = static_cast<u16>(std::min<u32>(state.layers, range.layer_count));
        RenderState::Color& color = state.color[i];
        color.view = view.Handle();
        // Asked for after Transit, so that the pass names the layout the image is really tracked
        // in, whichever branch was taken above.
        color.layout = TrackedLayout(image, range);
        // Without a clear the value stays zero instead of holding leftover register contents,
        // which would make equal passes differ.
        color.clear_value =
            clear ? LiverpoolToVK::ColorBufferClearValue(regs.GetColorBuffer(i)) : vk::ClearValue{};
        color.clear = clear ? 1 : 0;
        image.usage |= ImageUse::ColorTarget;
    }

    RenderTargetSlot& depth_slot = targets.depth;
    if (depth_slot.image_id && cache != nullptr) {
        const auto& view_info = depth_slot.desc.view_info;
        if (view_info.level_count > 1) {
            Refuse(SkipKind::DepthViewLevels);
            return state;
        }
        VideoCore::Image* found = current(depth_slot);
        if (found == nullptr) {
            return state;
        }
        VideoCore::Image& image = *found;
        const VideoCore::ImageView& view = image.FindView(view_info, true);
        const auto range = ViewRange(view_info);
        const u32 depth_control = regs[AmdGpu::Reg::DbDepthControl];
        const u32 render_control = regs[kDbRenderControl];
        // Bit 0 of the render control asks for the clear, and it counts only with depth test (bit
        // 1) and depth write (bit 2) both on. A depth control of 0x2 therefore clears nothing
        // here, though a mark taken below still can.
        bool depth_clear = (render_control & 1) != 0 && (depth_control & 6) == 6;
        if (!depth_clear && clears != nullptr) {
            depth_clear = clears->Take(u64{regs[kDbHtileDataBase]} << 8, view_info.base_layer);
        } else if (clears != nullptr) {
            // The result is dropped on purpose: the register clear already applies, and the call
            // is made for its effect on the marks alone.
            clears->Take(u64{regs[kDbHtileDataBase]} << 8, view_info.base_layer);
        }
        const bool has_stencil_aspect =
            (image.aspect_mask & vk::ImageAspectFlagBits::eStencil) ? true : false;
        const bool z_write = (depth_control >> 2) & 1;
        const bool stencil_enable = depth_control & 1;
        vk::ImageLayout layout;
        // Depth write decides first. With a stencil aspect, a depth control of 0x7 gives the fully
        // writable layout, 0x3 (stencil on, no depth write) keeps depth read-only beside a
        // writable stencil, and 0x2 makes both read-only. An image without stencil must use the
        // depth-only layouts.
        if (!has_stencil_aspect) {
            layout = z_write ? vk::ImageLayout::eDepthAttachmentOptimal
                             : vk::ImageLayout::eDepthReadOnlyOptimal;
        } else if (z_write) {
            layout = vk::ImageLayout::eDepthStencilAttachmentOptimal;
        } else {
            layout = stencil_enable ? vk::ImageLayout::eDepthReadOnlyStencilAttachmentOptimal
                                    : vk::ImageLayout::eDepthStencilReadOnlyOptimal;
        }
        depth_layout = layout;
        image.Transit(layout, A::eDepthStencilAttachmentRead | A::eDepthStencilAttachmentWrite,
                      range);
        const u32 scale = BackingScale(image);
        note_scale(scale);
        state.width = static_cast<u16>(std::min<u32>(state.width, scale * image.info.width));
        state.height = static_cast<u16>(std::min<u32>(state.height, scale * image.info.height));
        state.layers = static_cast<u16>(std::min<u32>(state.layers, range.layer_count));
        state.depth_view = view.Handle();
        state.depth_layout = TrackedLayout(image, range);
        const u32 z_info = regs[kDbZInfo];
        // Having a depth image is not enough: the guest must also have set a read address and a
        // non-zero format in the low two bits. If not, the view is still set but has_depth is not.
        const bool depth_valid = regs[AmdGpu::Reg::DbZReadBase] != 0 && (z_info & 3) != 0;
        const bool stencil_valid = regs[AmdGpu::Reg::DbStencilReadBase] != 0 &&
                                   (regs[AmdGpu::Reg::DbStencilInfo] & 1) != 0;
        if (depth_valid) {
            state.has_depth = true;
            state.clear_depth = depth_clear;
            if (depth_clear) {
                // The register holds the bits of a float, so they are copied and not converted:
                // 0x3F800000 must become 1.0, not 1065353216.
                std::memcpy(&state.depth_clear, &regs.reg_array[kDbDepthClear], 4);
            }
        }
        if (stencil_valid) {
            state.has_stencil = true;
            // Bit 1 of the render control alone decides the stencil clear; the fast-clear marks
            // consulted above affect depth only.
            state.clear_stencil = (render_control >> 1) & 1;
            state.stencil_clear = state.clear_stencil ? regs[kDbStencilClear] : 0;
        } else if (depth_valid && (z_info & 3) == 3 && LiverpoolToVK::PromoteDepthToStencil(3, 0)) {
            // The guest has no valid stencil here, but its depth format is promoted to one with
            // stencil, so the pass has to declare it. No stencil clear is requested on this path.
            state.has_stencil = true;
        }
        image.usage |= ImageUse::DepthTarget;
    }
    // No target lowered the marker. Vulkan needs at least one layer when no view mask is used, and
    // the marker itself must not reach the pass.
    if (state.layers == 0xFFFF) {
        state.layers = 1;
    }
    // A scale is reported only when all noted targets share it; with mixed scales, or at 1,
    // render_scale keeps its default.
    if (common_scale > 1 && !mixed) {
        state.render_scale = static_cast<u16>(common_scale);
    }

    bool any_view = static_cast<bool>(state.depth_view);
    for (u32 i = 0; i < n; ++i) {
        any_view = any_view || static_cast<bool>(state.color[i].view);
    }
    if (!any_view) {
        // Folds the mask and the stage keys into one value. The multiplication between keys makes
        // their order count, so the same key in another stage gives another result. A collision
        // costs no more than a missing log line.
        u64 k = u64{key.mrt_mask} * 0x20000000366ull;
        for (u32 s = 0; s < key.stage_keys.size(); ++s) {
            k ^= key.stage_keys[s];
            if (s + 1 < key.stage_keys.size()) {
                k *= 0x100000001B3ull;
            }
        }
        bool fresh;
        {
            // The lock covers the insert alone; the slower formatting and logging below run
            // outside it.
            std::scoped_lock lock{g_reported_mutex};
            fresh = g_reported.insert(k).second;
        }
        if (fresh) {
            // Read again from the registers, since the depth block above is passed over when no
            // depth image is bound, which is a usual case here.
            const u32 depth_control = regs[AmdGpu::Reg::DbDepthControl];
            const bool depth_valid =
                regs[AmdGpu::Reg::DbZReadBase] != 0 && (regs[kDbZInfo] & 3) != 0;
            const bool stencil_valid = regs[AmdGpu::Reg::DbStencilReadBase] != 0 &&
                                       (regs[AmdGpu::Reg::DbStencilInfo] & 1) != 0;
            std::string buffers;
            for (u32 i = 0; i < n; ++i) {
                const AmdGpu::ColorBuffer& cb = regs.GetColorBuffer(i);
                // The target mask holds four bits per colour slot: 0xF0 reads as 0 for cb0 and 0xF
                // for cb1. Printing it beside the key's bit shows whether the guest or the key
                // left the slot out.
                buffers += fmt::format(
                    " [cb{} valid={} addr={:#x} dfmt={} nfmt={} write_mask={:#x} in_mrt={}]", i,
                    cb.Base() != 0 && cb.GetDataFormat() != AmdGpu::DataFormat{}, cb.Address(),
                    static_cast<u32>(cb.GetDataFormat()), static_cast<u32>(cb.GetNumberFormat()),
                    (regs[AmdGpu::Reg::CbTargetMask] >> (4 * i)) & 0xF, (key.mrt_mask >> i) & 1);
            }
            std::string stages;
            for (u32 s = 0; s < key.stage_keys.size(); ++s) {
                if (key.stage_keys[s] != 0) {
                    stages += fmt::format(" stage{}={:#x}", s, key.stage_keys[s]);
                }
            }
            // Colour writes count as disabled when the three mode bits from bit 4 of
            // CbColorControl are zero.
            LOG_WARNING(Render_Vulkan,
                        "Attachment-less draw (usually guest intent, see notes): mrt_mask={:#x} "
                        "color_writes_disabled={} depth_en={} depth_valid={} stencil_en={} "
                        "stencil_valid={}{} shaders:{}",
                        key.mrt_mask, ((regs[AmdGpu::Reg::CbColorControl] >> 4) & 7) == 0,
                        ((depth_control >> 1) & 1) != 0, depth_valid, (depth_control & 1) != 0,
                        stencil_valid, buffers, stages);
        }
    }
    return state;
}

} // namespace Vulkan
