// The upscaler's hook at the game's temporal resolve: the resolve draw is
// replaced by a search for the frame's inputs among the cached images, the
// FSR 4 pass into the resolve's target (or the output composite's scene),
// the colour copied in when FSR 4 cannot run, and the not-run reporter that
// disarms the hook after 300 resolves in a row without a pass.
#include <chrono>
#include <cstdio>

#include "common/logging/log.h"
#include "video_core/amdgpu/cp/liverpool.h"
#include "video_core/renderer_vulkan/upscale/vk_dlss5.h"
#include "video_core/renderer_vulkan/upscale/vk_dlss_upscale.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_upscaler_notes.h"

namespace Vulkan {

namespace {

using VideoCore::TextureCache;

// 100 ms in nanoseconds. A longer gap between two resolves makes DlssResolve set upscaler_reset
// for the next pass.
constexpr u64 kResolvePauseNs = 100'000'000;
// Offsets tried first in the input search; each is added to both the colour and the motion
// reference address.
constexpr u64 kResolveOffsets[] = {0, 0x2C0000};
// The input search runs on the first miss and then on each 30th, as it looks up several images per
// candidate.
constexpr u32 kResolveSearchEvery = 30;
constexpr u32 kResolveDisarmStreak = 300;
// Lower than kResolveDisarmStreak, so the detailed report is logged before the hook goes off.
constexpr u32 kResolveDetailStreak = 120;
constexpr u32 kResolveRecentImages = 24;

// Maps an sRGB format to the UNORM format with the same bit layout and returns other formats
// unchanged. Two formats with equal twins differ at most in sRGB encoding, so DlssResolve can copy
// between them bit for bit.
vk::Format ResolveUnormTwin(vk::Format format) {
    switch (format) {
    case vk::Format::eR8G8B8A8Srgb:
        return vk::Format::eR8G8B8A8Unorm;
    case vk::Format::eA8B8G8R8SrgbPack32:
        return vk::Format::eA8B8G8R8UnormPack32;
    case vk::Format::eB8G8R8A8Srgb:
        return vk::Format::eB8G8R8A8Unorm;
    default:
        return format;
    }
}

// The guest address of colour buffer 0: CB_COLOR0_BASE x 256, with the low
// byte of CB_COLOR0_VIEW when bit 7 of CB_COLOR0_INFO is set.
u64 ResolveTargetAddress(const AmdGpu::Regs& regs) {
    // Widened to 64 bits before the shift, or the top 8 bits of the register would be lost:
    // 0x12345678 becomes 0x1234567800. The low byte is then zero, so the OR below fills it without
    // a carry.
    const u64 base = u64{regs.reg_array[AmdGpu::Reg::CbColor0Base]} << 8;
    const bool low = (regs.reg_array[AmdGpu::Reg::CbColor0Base + 4] & 0x80) != 0;
    return base | (low ? (regs.reg_array[AmdGpu::Reg::CbColor0Base + 3] & 0xFF) : 0);
}

// The jitter of a T2x phase (1 and 2; none for the others), signs by
// g_jitter_combo.
std::array<float, 2> ResolveJitter(u8 phase) {
    if (phase != 1 && phase != 2) {
        return {0.0f, 0.0f};
    }
    // Both axes start with the same value, then bit 0 of the combo flips x and bit 1 flips y.
    // Phase 1 with combo 1 gives {-0.25, 0.25}; phase 2 with combo 1 gives {0.25, -0.25}.
    const float v = phase == 1 ? 0.25f : -0.25f;
    const u32 combo = Dlss::g_jitter_combo.load(std::memory_order_relaxed);
    return {(combo & 1) != 0 ? -v : v, (combo & 2) != 0 ? -v : v};
}

} // namespace

// Counts one resolve without a pass, in total and in the current streak; Fsr4ResolvePass sets the
// streak back to zero when it records. target_id must name a live image, since its description
// goes into the log.
void Rasterizer::Fsr4NotRun(std::string_view reason, Common::SlotId target_id) {
    const u64 m = ++fsr_not_run_count;
    const u32 n = ++fsr_not_run_streak;
    // Reports the first four failures, then each 1024th, and the moment a streak reaches 120. The
    // level is tested as well, so the image descriptions are not gathered when warnings are off.
    if (((m & 0x3FF) == 0 || m < 5 || n == kResolveDetailStreak) &&
        Common::Log::ShouldLog(Common::Log::Level::Warning)) {
        const VideoCore::ImageInfo& target = texture_cache.GetImage(target_id).info;
        LOG_WARNING(Render_Vulkan,
                    "FSR 4: not run ({}; {} of {} resolves) - target {:#x} {} {}x{}; at {:#x}: {}; "
                    "motion {:#x}: {}; depth {:#x}: {}",
                    reason, m, resolve_count, ResolveTargetAddress(Registers()),
                    vk::to_string(target.pixel_format), target.width, target.height,
                    resolve_addrs[0], texture_cache.DescribeImagesAt(resolve_addrs[0]),
                    resolve_addrs[1], texture_cache.DescribeImagesAt(resolve_addrs[1]),
                    resolve_addrs[2], texture_cache.DescribeImagesAt(resolve_addrs[2]));
        // The longer list of recent images comes only with the first two failures and with the
        // streak report.
        if (m < 3 || n == kResolveDetailStreak) {
            LOG_WARNING(Render_Vulkan, "FSR 4: recent {}x{} images: {}", target.width,
                        target.height,
                        texture_cache.DescribeRecentImages(target.width, target.height,
                                                           kResolveRecentImages));
        }
    }
    // Tested for equality, so a streak switches the hook off and prints the message once, at its
    // 300th failure, even if more calls follow.
    if (n == kResolveDisarmStreak) {
        Dlss::g_ready.store(false);
        LOG_WARNING(Render_Vulkan, "FSR 4: off ({}) - the game's own anti-aliasing is back",
                    reason);
        // The length is passed explicitly because a string_view need not end in a null character.
        std::printf("FSR 4: off (%.*s) - the game's own anti-aliasing is back\n",
                    static_cast<int>(reason.size()), reason.data());
        std::fflush(stdout);
    }
}

// Records the FSR 4 pass for one resolve. The caller has ended rendering and passes four valid
// ids, none of the inputs being the target. On true the target has its final content; on false the
// failure has been counted and the caller must still fill the target with the colour.
bool Rasterizer::Fsr4ResolvePass(Common::SlotId colour_id, Common::SlotId motion_id,
                                 Common::SlotId depth_id, Common::SlotId target_id) {
    VideoCore::Image& colour = texture_cache.GetImage(colour_id);
    VideoCore::Image& motion = texture_cache.GetImage(motion_id);
    VideoCore::Image& depth = texture_cache.GetImage(depth_id);
    VideoCore::Image& target = texture_cache.GetImage(target_id);
    for (VideoCore::Image* input : {&colour, &motion, &depth}) {
        input->Transit(vk::ImageLayout::eTransferSrcOptimal, vk::AccessFlagBits2::eTransferRead);
    }
    // This layout is the one named in the default output below, so the two must change together.
    target.Transit(vk::ImageLayout::eTransferDstOptimal, vk::AccessFlagBits2::eTransferWrite);
    const std::array<float, 2> jitter = ResolveJitter(resolve_jitter_phase);
    // Built on the first resolve that has all its inputs, then kept for later frames.
    if (!fsr4) {
        fsr4 = std::make_unique<Fsr4Aa::Upscaler>(instance, scheduler);
    }
    bool recorded = false;
    // Null means the pass writes to the resolve's target; otherwise it writes to this upscaler's
    // scene image, and the target needs separate content afterwards.
    Dlss::Upscaler* output_upscaler = nullptr;
    {
        // The command buffer is borrowed for this block only and given back before the copy or
        // clear of the target further down.
        const auto borrow = scheduler.BorrowCommandBuffer();
        const vk::CommandBuffer cmdbuf = borrow.Get();
        if (Dlss::g_hud_layer.load(std::memory_order_relaxed) &&
            Dlss::g_user_on.load(std::memory_order_relaxed)) {
            output_upscaler = Dlss::GetUpscaler(instance);
        }
        Fsr4Aa::Output output{target.GetImage(), target.info.pixel_format,
                              vk::ImageLayout::eTransferDstOptimal,
                              vk::Extent2D{target.info.width, target.info.height}};
        // The scene image replaces the target with its own format, layout and size, so the output
        // may differ in size from the inputs. A null upscaler leaves the target as output.
        if (output_upscaler != nullptr) {
            const Dlss::EvalImage scene = output_upscaler->SceneTarget(cmdbuf);
            output = {vk::Image{reinterpret_cast<VkImage>(scene.image)},
                      static_cast<vk::Format>(scene.format),
                      static_cast<vk::ImageLayout>(scene.layout),
                      vk::Extent2D{scene.width, scene.height}};
        }
        // Views in each image's own format: the front end reads the images
        // by copies (a depth image through its depth aspect), so no view
        // reinterprets a depth format as a colour one.
        const auto input = [](VideoCore::Image& image) {
            VideoCore::ImageViewInfo view{};
            view.type = AmdGpu::ImageType::Color2D;
            view.format = image.info.pixel_format;
            return Fsr4Aa::Input{image.GetImage(), image.FindView(view).Handle(),
                                 vk::Extent2D{image.info.width, image.info.height},
                                 image.info.pixel_format};
        };
        recorded = fsr4->Record(cmdbuf, input(colour), input(motion), input(depth), output,
                                jitter[0], jitter[1], upscaler_reset);
        // The flag is handed to one Record call and then cleared, so the following frames are not
        // reset too.
        upscaler_reset = false;
        if (recorded && output_upscaler != nullptr) {
            output_upscaler->SceneWritten(cmdbuf);
        }
        // Record worked on the raw command buffer, so the state the scheduler tracked for it may
        // no longer hold. This is done whether or not the pass was recorded.
        scheduler.ForgetTrackedState(cmdbuf);
    }
    if (recorded) {
        fsr_not_run_streak = 0;
        if (fsr_done_count == 0) {
            LOG_WARNING(Render_Vulkan, "FSR 4: first frame resolved (colour {} {}x{} into {})",
                        vk::to_string(colour.info.pixel_format), colour.info.width,
                        colour.info.height, vk::to_string(target.info.pixel_format));
        }
        ++fsr_done_count;
        // The frame went to the scene image, so the target is cleared to zero, alpha included, and
        // whatever is drawn into it next starts on a transparent layer. With value 4 set in the
        // test bits it receives the colour input instead.
        if (output_upscaler != nullptr) {
            if ((Dlss::UpscaleTestBits() & 4) != 0) {
                target.CopyImage(colour);
            } else {
                target.Clear(vk::ClearValue{vk::ClearColorValue{0.0f, 0.0f, 0.0f, 0.0f}},
                             VideoCore::SubresourceRange{});
            }
        }
        return true;
    }
    // An unsupported device will not recover, so the hook goes off at once instead of after 300
    // failures.
    if (!Fsr4Aa::DeviceSupported()) {
        Dlss::g_ready.store(false);
    }
    const std::string& problem = fsr4->Problem();
    // The wording matters here: a problem text that begins with "missing" disarms the hook
    // immediately, while other problems count towards the streak.
    if (problem.size() >= 7 && problem.starts_with("missing")) {
        Dlss::g_ready.store(false);
    }
    Fsr4NotRun(problem.empty() ? std::string_view{"FSR did not record"} : problem, target_id);
    return false;
}

// Stands in for the game's resolve draw. It finds the target from colour buffer 0, settles the
// three input addresses, turns them into images, and then runs Fsr4ResolvePass or, failing that,
// copies the colour into the target. Without a usable target or colour input it returns and leaves
// the target's content alone.
void Rasterizer::DlssResolve() {
    ++resolve_count;
    // The mask keeps the index within four counters. The log at the end reads 1 and 2 as the
    // jitter phases, 3 as T2x off and 0 as unknown.
    ++resolve_phase_counts[resolve_jitter_phase & 3];
    const u64 now = static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    // Zero means there was no earlier resolve to measure from. At 60 frames a second the gap is
    // about 17 ms, well under the limit, so only a real pause triggers the reset.
    if (last_resolve_time != 0 && now - last_resolve_time > kResolvePauseNs) {
        upscaler_reset = true;
    }
    last_resolve_time = now;
    Dlss5::g_resolves.fetch_add(1);

    const AmdGpu::Regs& regs = Registers();
    const AmdGpu::CbDbExtent hint =
        liverpool != nullptr ? liverpool->ColorExtent(0) : AmdGpu::CbDbExtent{};
    TextureCache::ImageDesc target_desc{VideoCore::ImageInfo{regs.GetColorBuffer(0), hint},
                                        VideoCore::ImageViewInfo{regs.GetColorBuffer(0)},
                                        TextureCache::BindingType::RenderTarget};
    // These early returns do not go through Fsr4NotRun, so they leave the failure streak as it is.
    if (target_desc.info.guest_address == 0 || !texture_cache.FitsDevice(target_desc.info)) {
        return;
    }
    const Common::SlotId target_id = texture_cache.FindImage(target_desc, true);
    if (!target_id) {
        return;
    }
    texture_cache.StampImage(target_id);
    // Held by value, so the size and format used below do not depend on the cached image during
    // the searches.
    const VideoCore::ImageInfo target_info = texture_cache.GetImage(target_id).info;
    const u32 width = target_info.width;
    const u32 height = target_info.height;
    const vk::Format target_format = target_info.pixel_format;

    u64 colour_addr = Dlss::g_color_addr.load(std::memory_order_relaxed);
    u64 motion_addr = Dlss::g_motion_addr.load(std::memory_order_relaxed);
    const u64 depth_addr = Dlss::g_depth_addr.load(std::memory_order_relaxed);
    // Finds an image at this address with exactly the target's size. eUndefined accepts whatever
    // format is there.
    const auto at = [&](u64 address, vk::Format format) {
        return texture_cache.FindImageAtSize(address, width, height, format);
    };
    // The addition wraps modulo 2^64, which is what makes negative offsets work: adding -0x1000 as
    // an unsigned value lands 0x1000 below the reference.
    const auto shifted = [](u64 reference, s64 offset) {
        return reference + static_cast<u64>(offset);
    };
    // The noted colour address is tried first, then the reference address moved by the last offset
    // found, and only when both fail the search. Depth takes no part: it keeps its noted address.
    if (!at(colour_addr, target_format)) {
        if (!at(shifted(Dlss::kReferenceColourAddr, input_offset), target_format)) {
            if (input_search_misses++ % kResolveSearchEvery == 0) {
                std::vector<s64> candidates(std::begin(kResolveOffsets), std::end(kResolveOffsets));
                // Each two-channel half-float image of the target's size is taken as a possible
                // motion image. If one lies 0x1000 above the motion reference, the candidate is
                // 0x1000 and the colour is expected 0x1000 above its own reference.
                for (const u64 address :
                     texture_cache.FindAddressesOf(width, height, vk::Format::eR16G16Sfloat)) {
                    candidates.push_back(static_cast<s64>(address - Dlss::kReferenceMotionAddr));
                }
                for (const s64 candidate : candidates) {
                    // The current offset has just failed the colour test above.
                    if (candidate == input_offset) {
                        continue;
                    }
                    const u64 colour = shifted(Dlss::kReferenceColourAddr, candidate);
                    const u64 motion = shifted(Dlss::kReferenceMotionAddr, candidate);
                    // Both images must be present before an offset is accepted; the first
                    // candidate that passes ends the search.
                    if (at(colour, target_format) && at(motion, vk::Format::eUndefined)) {
                        LOG_WARNING(Render_Vulkan,
                                    "DLSS/FSR 4: inputs found at colour {:#x}, motion {:#x} "
                                    "(offset {}{:#x} from Quillet's build)",
                                    colour, motion, candidate < 0 ? "-" : "+",
                                    candidate < 0 ? 0 - static_cast<u64>(candidate)
                                                  : static_cast<u64>(candidate));
                        input_offset = candidate;
                        break;
                    }
                }
            }
        }
        // Looked up again because the search may have changed input_offset. Colour and motion move
        // together, and only if the colour is really there; otherwise the noted addresses stay.
        const u64 colour = shifted(Dlss::kReferenceColourAddr, input_offset);
        if (at(colour, target_format)) {
            colour_addr = colour;
            motion_addr = shifted(Dlss::kReferenceMotionAddr, input_offset);
        }
    }
    // Kept for Fsr4NotRun, which describes what lies at these addresses, so this must come before
    // the first call to it.
    resolve_addrs = {colour_addr, motion_addr, depth_addr};

    Common::SlotId colour_id = at(colour_addr, target_format);
    bool any_format = false;
    // No image in the target's format, so another format at that address is accepted, except a
    // depth image, which cannot serve as colour.
    if (!colour_id) {
        colour_id = at(colour_addr, vk::Format::eUndefined);
        any_format = true;
    }
    if (colour_id) {
        texture_cache.StampImage(colour_id);
        if (any_format && texture_cache.GetImage(colour_id).info.props.is_depth) {
            colour_id = {};
        }
    }
    // The target itself is no input: its pass would read and write one
    // image (a game may note the target's own address).
    if (colour_id == target_id) {
        colour_id = {};
    }
    if (!colour_id) {
        Fsr4NotRun("no colour input", target_id);
        return;
    }
    const vk::Format colour_format = texture_cache.GetImage(colour_id).info.pixel_format;
    resolve_format_differs = colour_format != target_format;

    if ((resolve_count & 0x3FF) == 1) {
        LOG_INFO(Render_Vulkan,
                 "DLSS: inputs at {}x{}: colour {:#x}, motion {:#x}, depth {:#x}, HUD layer {:#x}",
                 width, height, colour_addr, motion_addr, depth_addr, ResolveTargetAddress(regs));
    }
    // Vulkan does not allow the copies and blits that follow inside a render pass.
    scheduler.EndRendering();

    Common::SlotId motion_id = at(motion_addr, vk::Format::eUndefined);
    Common::SlotId depth_id = at(depth_addr, vk::Format::eUndefined);
    if (motion_id == target_id) {
        motion_id = {};
    }
    if (depth_id == target_id) {
        depth_id = {};
    }
    for (const Common::SlotId id : {motion_id, depth_id}) {
        if (id) {
            texture_cache.StampImage(id);
        }
    }
    bool done = false;
    // If both are missing, the reason given is the motion vectors.
    if (!depth_id) {
        Fsr4NotRun(motion_id ? "no depth" : "no motion vectors", target_id);
    } else if (!motion_id) {
        Fsr4NotRun("no motion vectors", target_id);
    } else {
        done = Fsr4ResolvePass(colour_id, motion_id, depth_id, target_id);
    }
    VideoCore::Image& target = texture_cache.GetImage(target_id);
    VideoCore::Image& colour = texture_cache.GetImage(colour_id);
    if (!done) {
        // Equal formats, or an sRGB and UNORM pair, are copied bit for bit. Formats that really
        // differ, such as a half-float colour into an 8-bit target, need a blit, which converts
        // the values.
        if (!resolve_format_differs ||
            ResolveUnormTwin(colour_format) == ResolveUnormTwin(target_format)) {
            target.CopyImage(colour);
        } else {
            colour.Transit(vk::ImageLayout::eTransferSrcOptimal,
                           vk::AccessFlagBits2::eTransferRead);
            target.Transit(vk::ImageLayout::eTransferDstOptimal,
                           vk::AccessFlagBits2::eTransferWrite);
            const auto borrow = scheduler.BorrowCommandBuffer();
            const vk::ImageSubresourceLayers layers{vk::ImageAspectFlagBits::eColor, 0, 0, 1};
            const vk::ImageBlit region{
                layers,
                {vk::Offset3D{0, 0, 0}, vk::Offset3D{static_cast<s32>(colour.info.width),
                                                     static_cast<s32>(colour.info.height), 1}},
                layers,
                {vk::Offset3D{0, 0, 0},
                 vk::Offset3D{static_cast<s32>(width), static_cast<s32>(height), 1}}};
            // The colour was found at the target's size, so the blit maps texels one to one and
            // nearest filtering loses nothing.
            borrow.Get().blitImage(colour.GetImage(), vk::ImageLayout::eTransferSrcOptimal,
                                   target.GetImage(), vk::ImageLayout::eTransferDstOptimal, region,
                                   vk::Filter::eNearest);
        }
    }
    // Whichever path was taken, the GPU has just written the target, so the flags mark the image
    // itself as holding the newest content.
    target.flags &= ~VideoCore::ImageFlagBits::Dirty;
    target.flags |= VideoCore::ImageFlagBits::GpuModified;
    if ((resolve_count & 0xFFF) == 0) {
        LOG_WARNING(Render_Vulkan, "FSR 4: {} of {} resolves done by FSR, {} not run",
                    fsr_done_count, resolve_count, fsr_not_run_count);
    }
    if ((resolve_count & 0x3FF) == 1) {
        LOG_INFO(Render_Vulkan,
                 "DLSS: resolve actions {} (evaluated {}, no input {}), output {:#x}; jitter "
                 "phase 1 {} / 2 {} / T2x off {} / unknown {}, signs {}",
                 resolve_count, fsr_done_count, resolve_no_input_count, ResolveTargetAddress(regs),
                 resolve_phase_counts[1], resolve_phase_counts[2], resolve_phase_counts[3],
                 resolve_phase_counts[0], Dlss::g_jitter_combo.load(std::memory_order_relaxed));
    }
}

} // namespace Vulkan
