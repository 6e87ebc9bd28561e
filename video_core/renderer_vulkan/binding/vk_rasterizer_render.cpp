// Rendering begin: the render targets of a draw become one dynamic-rendering
// pass (views, layouts, fast clears, extent), built byte for byte the same
// for the same targets.
#include <algorithm>
#include <bit>
#include <cmath>
#include <mutex>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

#include "common/logging/log.h"
#include "core/startup_switches.h"
#include "interface/runtime_api.h"
#include "video_core/amdgpu/defs/registers.h"
#include "video_core/renderer_vulkan/device/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/binding/vk_rasterizer_binding.h"
#include "video_core/renderer_vulkan/scheduler/vk_rasterizer_state.h"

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
// Filled at the end of BeginRendering under g_reported_mutex. It holds 64-bit hashes instead of
// whole keys, and entries stay for the life of the process, so a pipeline is reported once.
std::unordered_set<u64> g_reported;

constexpr u32 kPaScAaSampleLocs = 0xA2FE; // PA_SC_AA_SAMPLE_LOCS_PIXEL_X0Y0_0

// The passes one game's rules recognise by their programs.
constexpr u64 kWaterBlurShader = 0x6D29FB0F;
constexpr u64 kMovieVertexShader = 0xB03B3012;
constexpr u64 kMovieFragmentShader = 0xB94242A8;

// Image water-scale states.
constexpr u8 kWaterScaled = 1;
// Given to an image of state 0 when a blur pass first enlarges it. Unlike kWaterScaled it does not
// pin the scale: a later pass of another kind takes the image back to scale 1 while the state
// stays.
constexpr u8 kWaterBlurScratch = 2;

u32 BackingScale(const VideoCore::Image& image) {
    return image.backing != nullptr ? image.backing->scale : 1;
}

// A missing stage gives 0, which equals none of the program constants above. IsMovieQuad relies on
// this: its hash tests fail for a null vertex stage before that pointer is dereferenced.
u64 ProgramHash(const Shader::Info* info) {
    return info != nullptr ? info->pgm_hash : 0;
}

// Relaxed order is enough because the counters are only statistics and no other data is published
// through them.
void CountWater(u32 counter) {
    VideoCore::WaterScale::g_counters[counter].fetch_add(1, std::memory_order_relaxed);
}

// The movie quad's pass: its vertex constants place the quad at the
// reshaped corner the game patches left (and its mirror).
bool IsMovieQuad(const PassShaders& shaders) {
    const float movie_x = ToviShape::g_movie_x.load(std::memory_order_relaxed);
    const float movie_y = ToviShape::g_movie_y.load(std::memory_order_relaxed);
    // Written as a negated "greater than" so that a NaN is turned away along with zero and
    // negative values.
    if (!(movie_x > 0.0f) || ProgramHash(shaders.vertex) != kMovieVertexShader ||
        ProgramHash(shaders.fragment) != kMovieFragmentShader || shaders.vertex->buffers.empty()) {
        return false;
    }
    const AmdGpu::Buffer sharp = shaders.vertex->buffers[0].GetSharp(*shaders.vertex);
    // The read below takes 16 floats, which is 64 bytes, so a smaller buffer cannot be the quad's.
    if (sharp.GetSize() < 64) {
        return false;
    }
    std::array<float, 16> c{};
    if (!runtime_memory_read_backing(sharp.BaseAddress(), c.data(), sizeof(c))) {
        return false;
    }
    constexpr float kNear = 0.0001f;
    // Elements 0 and 1 must be the corner and elements 12 and 13 its negative. With a corner of
    // (0.8, 0.6) the constants 0.8, 0.6, -0.8 and -0.6 match, each within 0.0001.
    return std::abs(c[0] - movie_x) < kNear && std::abs(c[1] - movie_y) < kNear &&
           std::abs(movie_x + c[12]) < kNear && std::abs(movie_y + c[13]) < kNear;
}

} // namespace

namespace WaterScaleRules {

// `other` supplies only the width and height. Passing the same image twice therefore leaves just
// the format and shape tests, which the blur check in BeginRendering makes use of.
bool ColourMatches(const VideoCore::ImageInfo& image, const VideoCore::ImageInfo& other) {
    return image.props.is_depth == 0 && image.pixel_format == vk::Format::eR16G16B16A16Sfloat &&
           image.width == other.width && image.height == other.height && image.depth == 1 &&
           image.levels == 1 && image.layers == 1 && image.num_samples == 1 &&
           image.type != AmdGpu::ImageType::Color3D;
}

bool DepthMatches(const VideoCore::ImageInfo& image) {
    return image.width == 480 && image.height == 270 && image.depth == 1 && image.levels == 1 &&
           image.layers == 1 && image.num_samples == 1 &&
           image.pixel_format == vk::Format::eD32Sfloat && image.props.is_depth != 0 &&
           image.props.has_stencil == 0;
}

// Adds the address to a fixed table without a lock, at most once. When all the slots hold other
// addresses, the new one is dropped silently.
void NoteAddress(u64 address) {
    for (std::atomic<u64>& slot : VideoCore::WaterScale::g_addrs) {
        u64 held = slot.load(std::memory_order_acquire);
        // A failed exchange loads the slot's real content into `held`, so the comparison below
        // also catches another thread that has just stored the same address here.
        if (held == 0 && slot.compare_exchange_strong(held, address, std::memory_order_acq_rel)) {
            return;
        }
        if (held == address) {
            return;
        }
    }
}

} // namespace WaterScaleRules

void WaterScaleLog(const char* kind, const VideoCore::Image& image) {
    // Tested first so that a disabled log level costs neither the counter reads nor the
    // formatting.
    if (!Common::Log::ShouldLog(Common::Log::Level::Info)) {
        return;
    }
    using namespace VideoCore::WaterScale;
    // The message names positions 0 to 9 by hand, so a change to the order of the counters must be
    // carried over to the format string.
    std::array<u64, kNamedCounters> c{};
    for (u32 i = 0; i < kNamedCounters; ++i) {
        c[i] = g_counters[i].load(std::memory_order_relaxed);
    }
    LOG_INFO(Render_Vulkan,
             "WaterScale: x{} {} {:#x} {}x{} {} | switches depth={} colour={} scaled_passes={} "
             "mixed={} worker_refusals={} downloads={} copies={} clip_disabled={} "
             "scratch_switches={} skipped_blurs={}",
             g_scale, kind, image.info.guest_address, image.info.width, image.info.height,
             vk::to_string(image.info.pixel_format), c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7],
             c[8], c[9]);
}

// Works through the colour targets, then depth, and narrows the extent with each one. A refused
// draw returns a partly filled state and does not reach water_chain.EndPass, so the chain still
// describes the last pass that was completed here.
RenderState ResourceBinder::BeginRendering(const GraphicsPipelineKey& key, RenderTargets& targets,
                                           const AmdGpu::Regs& regs, FastClearMarks* clears,
                                           const PassShaders& shaders) {
    attachment_feedback = false;
    RenderState state;
    const vk::PhysicalDeviceLimits* limits =
        services.instance != nullptr ? &services.instance->GetLimits() : nullptr;
    // Width and height start at the device limit and targets can only lower them, so the area fits
    // the smallest attachment: 1920x1080 together with 960x540 gives 960x540.
    state.width = static_cast<u16>(limits != nullptr ? limits->maxFramebufferWidth : 0xFFFF);
    state.height = static_cast<u16>(limits != nullptr ? limits->maxFramebufferHeight : 0xFFFF);
    // Marks that no target has set a layer count yet; near the end a value still at 0xFFFF becomes
    // 1.
    state.layers = 0xFFFF;
    // Counts up to the highest bound target, gaps included: a mask of 0b101 gives 3, and the empty
    // slot 1 keeps its default entry.
    const u32 n = static_cast<u32>(std::bit_width(key.mrt_mask & 0xFF));
    state.num_color_attachments = static_cast<u16>(n);
    if (skipped != SkipKind::None) {
        return state;
    }
    TextureCache* cache = services.textures;
    u32 common_scale = 0;
    bool mixed = false;
    // 0 means that no target was seen yet. Scales 2 and 2 leave a common scale of 2, while 2
    // followed by 1 sets `mixed`.
    const auto note_scale = [&](u32 scale) {
        if (common_scale == 0) {
            common_scale = scale;
        } else if (scale != common_scale) {
            mixed = true;
        }
    };
    // An image merged into another during this draw is looked up again.
    bool found_again = false;
    // Null means the draw cannot go on and the caller must return. `found_again` is reset on every
    // call, so it speaks only of the slot looked at last, and the slot's id may have changed
    // afterwards.
    const auto current = [&](RenderTargetSlot& slot) -> VideoCore::Image* {
        VideoCore::Image* image = &cache->GetImage(slot.image_id);
        found_again = false;
        if ((image->bind_flags & BindFlag::Replaced) != 0) {
            found_again = true;
            slot.image_id = cache->FindImage(slot.desc);
            if (!slot.image_id) {
                // The device cannot allocate it (logged).
                Refuse(SkipKind::UnusableTarget);
                return nullptr;
            }
            if (!AddDrawImage(slot.image_id)) {
                return nullptr;
            }
            image = &cache->GetImage(slot.image_id);
        }
        return image;
    };

    // Water reflection: a pass of matching colour targets over a matching
    // depth target renders at the water scale.
    namespace Water = VideoCore::WaterScale;
    const u32 water_scale = static_cast<u32>(Water::g_scale);
    const u64 fragment_hash = ProgramHash(shaders.fragment);
    // Stays null unless the whole pass qualifies; the colour loop uses it as the sign to enlarge
    // its targets.
    VideoCore::Image* water_depth = nullptr;
    if (Water::g_active && cache != nullptr && targets.depth.image_id) {
        VideoCore::Image& depth = cache->GetImage(targets.depth.image_id);
        bool matches = WaterScaleRules::DepthMatches(depth.info);
        // Empty slots are passed over and one colour target that does not match rules the pass
        // out. Without colour targets the depth match alone is enough.
        for (u32 i = 0; i < n && matches; ++i) {
            const RenderTargetSlot& slot = targets.color[i];
            matches = !slot.image_id || WaterScaleRules::ColourMatches(
                                            cache->GetImage(slot.image_id).info, depth.info);
        }
        if (matches) {
            water_depth = &depth;
            // The scale is compared first so that only real switches are counted and logged, not
            // each pass over an image already enlarged.
            if (BackingScale(depth) != water_scale) {
                depth.SetBackingScale(water_scale);
                WaterScaleRules::NoteAddress(depth.info.guest_address);
                CountWater(Water::kDepth);
                WaterScaleLog("depth", depth);
            }
        }
    }
    // Set by colour targets of state kWaterScaled only; an enlarged depth target alone does not
    // set it.
    bool pass_scaled = false;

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
        // Only the two uses together are refused. An image that is merely sampled goes on to the
        // feedback layout below.
        if ((image.bind_flags & (BindFlag::Sampled | BindFlag::Storage)) ==
            (BindFlag::Sampled | BindFlag::Storage)) {
            Refuse(SkipKind::StorageAndTarget);
            return state;
        }
        // An image that is already kWaterScaled enters neither branch, so it keeps its scale even
        // in a pass whose depth target does not match.
        if (water_depth != nullptr && image.water_scale_kind != kWaterScaled &&
            WaterScaleRules::ColourMatches(image.info, water_depth->info)) {
            image.SetBackingScale(water_scale);
            image.water_scale_kind = kWaterScaled;
            WaterScaleRules::NoteAddress(image.info.guest_address);
            CountWater(Water::kColour);
            WaterScaleLog("colour", image);
        } else if (water_scale >= 2 && image.water_scale_kind != kWaterScaled) {
            // The reflection's blur passes follow a scaled pass at its scale.
            const bool blur = water_chain.previous_scaled && fragment_hash == kWaterBlurShader &&
                              image.info.width == 480 && image.info.height == 270 &&
                              WaterScaleRules::ColourMatches(image.info, image.info);
            // A pass that is not a blur gets 1 here, which also brings an image enlarged for an
            // earlier blur back to its plain size.
            const u32 target_scale = blur ? water_scale : 1;
            if (BackingScale(image) != target_scale) {
                image.SetBackingScale(target_scale);
                // Limits the address note and the log line to an image's first enlargement; later
                // switches are only counted.
                if (blur && image.water_scale_kind == 0) {
                    image.water_scale_kind = kWaterBlurScratch;
                    WaterScaleRules::NoteAddress(image.info.guest_address);
                    WaterScaleLog("blur scratch", image);
                }
                CountWater(Water::kScratchSwitches);
            }
        }
        // The target view's lookup refreshes the image under its own lock.
        // Refreshed apart first: an image found again here (its first use
        // as a target in this draw) and one whose samples switch its backing
        // (the old backing takes the refresh).
        const u32 samples = std::max<u32>(key.color_samples[i], 1);
        if (found_again || (image.backing != nullptr && image.backing->num_samples != samples)) {
            cache->UpdateImage(slot.image_id);
        }
        image.SetBackingSamples(samples, true);
        // The use of the draw's target preparation stands (its view taken)
        // while nothing since changed the image, its backing or the cache.
        // A use made here (its description perhaps narrowed by the lookup
        // again) is not one to keep.
        vk::ImageView view_handle = slot.use.view;
        if (found_again || image.backing != slot.use.backing ||
            !cache->TargetUseHolds(slot.image_id, slot.use)) {
            // Has to follow the scale and sample changes above. They can give the image another
            // backing, and a view taken earlier would belong to the old one.
            view_handle = cache->FindRenderTarget(slot.image_id, slot.desc).Handle();
            slot.use.valid = false;
        }
        const auto range = ViewRange(slot.desc.view_info);
        // The register holds the address in units of 256 bytes. It is widened before the shift so
        // that no high bits are lost: 0x10000000 becomes 0x1000000000.
        const bool clear =
            clears != nullptr && clears->Take(u64{regs[AmdGpu::Reg::CbColorCmask(i)]} << 8,
                                              slot.desc.view_info.base_layer);
        if ((image.bind_flags & BindFlag::Sampled) != 0) {
            const bool feedback = services.instance != nullptr &&
                                  services.instance->IsAttachmentFeedbackLoopSupported();
            // The colour-attachment layout does not allow shader reads, so an image the same draw
            // samples needs another one. The feedback-loop layout requires its device extension;
            // the general layout permits both uses without it.
            image.Transit(feedback ? vk::ImageLayout::eAttachmentFeedbackLoopOptimalEXT
                                   : vk::ImageLayout::eGeneral,
                          A::eColorAttachmentWrite, {});
            attachment_feedback = true;
        } else {
            // An attachment already in its state (a repeated pass) records
            // nothing: the transition is not asked for.
            constexpr vk::AccessFlags2 access = A::eColorAttachmentRead | A::eColorAttachmentWrite;
            if (!image.InState(vk::ImageLayout::eColorAttachmentOptimal, access, range)) {
                image.Transit(vk::ImageLayout::eColorAttachmentOptimal, access, range);
            }
        }
        const u32 scale = BackingScale(image);
        note_scale(scale);
        // The scale is applied before the level shift: a 480-wide image at scale 2 seen from level
        // 1 gives 960 >> 1 = 480. The lower bound of 1 keeps the smallest levels from reaching 0.
        state.width = static_cast<u16>(std::min<u32>(
            state.width, std::max(1u, (scale * image.info.width) >> range.base_level)));
        state.height = static_cast<u16>(std::min<u32>(
            state.height, std::max(1u, (scale * image.info.height) >> range.base_level)));
        state.layers = static_cast<u16>(std::min<u32>(state.layers, range.layer_count));
        pass_scaled = pass_scaled || image.water_scale_kind == kWaterScaled;
        RenderState::Color& color = state.color[i];
        color.view = view_handle;
        // Read after the transition, so the pass names the layout the image is tracked in.
        color.layout = TrackedLayout(image, range);
        // Without a clear an empty value is stored instead of the register's colour, so a changed
        // clear register does not make two otherwise equal states differ.
        color.clear_value =
            clear ? LiverpoolToVK::ColorBufferClearValue(regs.GetColorBuffer(i)) : vk::ClearValue{};
        color.clear = clear ? 1 : 0;
        image.usage |= ImageUse::ColorTarget;
    }

    // The movie quad's pass starts from opaque black.
    if (n != 0 && state.color[0].view && IsMovieQuad(shaders)) {
        // Comes after the colour loop so that it replaces whatever clear the loop chose for slot
        // 0.
        state.color[0].clear_value = vk::ClearColorValue{0.0f, 0.0f, 0.0f, 1.0f};
        state.color[0].clear = 1;
    }

    RenderTargetSlot& depth_slot = targets.depth;
    if (depth_slot.image_id && cache != nullptr) {
        const auto& view_info = depth_slot.desc.view_info;
        // A Vulkan attachment view may cover only one mip level.
        if (view_info.level_count > 1) {
            Refuse(SkipKind::DepthViewLevels);
            return state;
        }
        // Called for its effect on the slot's id. The image is fetched again by that id below,
        // after the view lookup.
        if (current(depth_slot) == nullptr) {
            return state;
        }
        const VideoCore::ImageView& view =
            cache->FindDepthTarget(depth_slot.image_id, depth_slot.desc);
        VideoCore::Image& image = cache->GetImage(depth_slot.image_id);
        // Records the address, size and sample locations, not the id, which are the values
        // FindRegisteredDepthImage and NeoId::Parity take. A target with another sample count
        // leaves the last record in place.
        if (image.info.num_samples == 2) {
            neo_depth = {image.info.guest_address, image.info.width, image.info.height,
                         image.info.depth, regs[kPaScAaSampleLocs]};
        }
        const auto range = ViewRange(view_info);
        const u32 depth_control = regs[AmdGpu::Reg::DbDepthControl];
        const u32 render_control = regs[kDbRenderControl];
        // Needs the clear bit as well as depth test and depth write, bits 1 and 2: a depth control
        // of 6 or 7 clears, 2 does not.
        bool depth_clear = (render_control & 1) != 0 && (depth_control & 6) == 6;
        if (!depth_clear && clears != nullptr) {
            depth_clear = clears->Take(u64{regs[kDbHtileDataBase]} << 8, view_info.base_layer);
        } else if (clears != nullptr) {
            // The clear is already decided, so the result is dropped; the call is made only for
            // its effect on the marks.
            clears->Take(u64{regs[kDbHtileDataBase]} << 8, view_info.base_layer);
        }
        const bool has_stencil_aspect =
            (image.aspect_mask & vk::ImageAspectFlagBits::eStencil) ? true : false;
        const bool z_write = (depth_control >> 2) & 1;
        const bool stencil_enable = depth_control & 1;
        vk::ImageLayout layout;
        // Depth writes decide first. With a stencil aspect, a read-only depth still gets a
        // writable stencil when the stencil test is on; with depth writes the combined attachment
        // layout serves whether or not it is.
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
        constexpr vk::AccessFlags2 depth_access =
            A::eDepthStencilAttachmentRead | A::eDepthStencilAttachmentWrite;
        // Asks with exactly the layout, access and range that Transit would be given, so a
        // repeated pass recognises its own earlier state and adds no barrier.
        if (!image.InState(layout, depth_access, range)) {
            image.Transit(layout, depth_access, range);
        }
        const u32 scale = BackingScale(image);
        note_scale(scale);
        state.width = static_cast<u16>(std::min<u32>(state.width, scale * image.info.width));
        state.height = static_cast<u16>(std::min<u32>(state.height, scale * image.info.height));
        state.layers = static_cast<u16>(std::min<u32>(state.layers, range.layer_count));
        state.depth_view = view.Handle();
        state.depth_layout = TrackedLayout(image, range);
        const u32 z_info = regs[kDbZInfo];
        // The view is attached either way; these registers decide which aspects the pass uses. A
        // zero base address or a zero format leaves the aspect off.
        const bool depth_valid = regs[AmdGpu::Reg::DbZReadBase] != 0 && (z_info & 3) != 0;
        const bool stencil_valid = regs[AmdGpu::Reg::DbStencilReadBase] != 0 &&
                                   (regs[AmdGpu::Reg::DbStencilInfo] & 1) != 0;
        if (depth_valid) {
            state.has_depth = true;
            state.clear_depth = depth_clear;
            if (depth_clear) {
                // The register holds the bits of a float, so they are copied and not converted:
                // 0x3F800000 must become 1.0, not 1065353216.0.
                std::memcpy(&state.depth_clear, &regs.reg_array[kDbDepthClear], 4);
            }
        }
        if (stencil_valid) {
            state.has_stencil = true;
            state.clear_stencil = (render_control >> 1) & 1;
            // Kept at 0 when nothing is cleared, so a stale register value cannot make equal
            // passes look different.
            state.stencil_clear = state.clear_stencil ? regs[kDbStencilClear] : 0;
        } else if (depth_valid && (z_info & 3) == 3 && LiverpoolToVK::PromoteDepthToStencil(3, 0)) {
            // Reached when the guest has no valid stencil. Depth format 3 still gets one if
            // PromoteDepthToStencil says so, and no stencil clear is requested for it.
            state.has_stencil = true;
        }
        image.usage |= ImageUse::DepthTarget;
    }
    if (state.layers == 0xFFFF) {
        state.layers = 1;
    }
    // The reflection's blur passes may be skipped altogether.
    if (Water::g_active && Water::g_no_blur && fragment_hash == kWaterBlurShader &&
        (water_chain.previous_scaled || pass_scaled)) {
        // The state is still completed and the chain still advanced, so the following pass is
        // judged as if this one had run.
        state.suppress = 1;
        CountWater(Water::kSkippedBlurs);
    }
    if (mixed) {
        CountWater(Water::kMixed);
    } else if (common_scale > 1) {
        // Set only when all the attachments agree on a scale above 1. With mixed scales no single
        // value fits, so the default stays.
        state.render_scale = static_cast<u16>(common_scale);
        // fetch_add returns the count before this pass, hence the + 1: the pass that finds 16383
        // is number 16384 and writes the periodic line.
        const u64 passes =
            Water::g_counters[Water::kScaledPasses].fetch_add(1, std::memory_order_relaxed) + 1;
        if (passes % 16384 == 0 && depth_slot.image_id && cache != nullptr) {
            WaterScaleLog("periodic", cache->GetImage(depth_slot.image_id));
        }
    }
    // Must stay behind the blur tests above, which still need what the chain says about the
    // previous pass.
    water_chain.EndPass(pass_scaled);

    bool any_view = static_cast<bool>(state.depth_view);
    for (u32 i = 0; i < n; ++i) {
        any_view = any_view || static_cast<bool>(state.color[i].view);
    }
    if (!any_view) {
        u64 k = u64{key.mrt_mask} * 0x20000000366ull;
        for (u32 s = 0; s < key.stage_keys.size(); ++s) {
            // The multiplication between stages makes the position count, so the same two stage
            // keys in swapped places give a different hash.
            k ^= key.stage_keys[s];
            if (s + 1 < key.stage_keys.size()) {
                k *= 0x100000001B3ull;
            }
        }
        bool fresh;
        {
            // The lock covers only the insertion; the message is built and logged outside it.
            std::scoped_lock lock{g_reported_mutex};
            fresh = g_reported.insert(k).second;
        }
        if (fresh) {
            const u32 depth_control = regs[AmdGpu::Reg::DbDepthControl];
            const bool depth_valid =
                regs[AmdGpu::Reg::DbZReadBase] != 0 && (regs[kDbZInfo] & 3) != 0;
            const bool stencil_valid = regs[AmdGpu::Reg::DbStencilReadBase] != 0 &&
                                       (regs[AmdGpu::Reg::DbStencilInfo] & 1) != 0;
            std::string buffers;
            for (u32 i = 0; i < n; ++i) {
                const AmdGpu::ColorBuffer& cb = regs.GetColorBuffer(i);
                // Each target owns four bits of the write mask: with 0xF0F, targets 0 and 2 show
                // 0xf and target 1 shows 0x0. Slots missing from the key are listed too, with
                // in_mrt=0.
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
