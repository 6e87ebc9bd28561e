// VideoCore::Image: construction of the record and its first backing, view
// lookup, the sample-count switch between backings, and the texture-table
// notice every state change sends.
#include "video_core/texture_cache/image.h"

#include <atomic>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/switches.h"
#include "video_core/amdgpu/diagnostics/lean_stats.h"
#include "video_core/renderer_vulkan/device/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/blit_helper.h"
#include "video_core/texture_cache/tex_table_records.h"

namespace VideoCore {

namespace TexTable {

// The switch is read on the first call and kept for the life of the process. A negative number is
// clamped, so -1 gives 0, and with 0 KillImage returns at once.
u32 Mode() {
    static const u32 mode = static_cast<u32>(
        std::max(0, Common::Switch::Number(Common::Switch::Env("ORVANE_TEX_TABLE"), 0)));
    return mode;
}

// Chooses how KillImage invalidates: per-image epochs when set, otherwise one generation shared by
// all images.
bool V2() {
    static const bool v2 = Common::Switch::Flag(Common::Switch::Env("ORVANE_TEX_TABLE_V2"));
    return v2;
}

// The current generation. An image whose stamp equals it counts as recorded in the table; a stamp
// of 0 means not recorded.
std::atomic<u64> g_gen{0};
// One epoch per image slot, with the slot taken modulo 65536. Slots 5 and 65541 share a counter,
// so killing one image also advances the epoch of the other.
std::array<std::atomic<u32>, 65536> g_img_ep{};
// Advances with each per-image kill, after the epoch itself. EntriesCurrent compares against it
// along with the epochs.
std::atomic<u64> g_kill_seq{0};
std::atomic<u64> g_img_kills{0};
std::atomic<u64> g_kills{0};

// Passes the live sequence and epochs to the overload that decides. The acquire load pairs with
// the increment in KillImage: a reader that sees the new sequence number also sees the epoch
// raised before it.
bool EntriesCurrent(u64 seq, std::span<const EntryEpoch> entries) {
    return EntriesCurrent(V2(), seq, g_kill_seq.load(std::memory_order_acquire), entries, g_img_ep);
}

// Tells the table that what it recorded about an image no longer holds. An image not recorded in
// the current generation costs nothing beyond the check.
void KillImage(const u64& stamp, const u32& slot) {
    if (Mode() == 0) {
        return;
    }
    // The full fence keeps the caller's earlier writes ahead of the load of stamp. Acquire and
    // release ordering does not give that store-before-load order.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const u64 seen = stamp;
    if (seen == 0 || seen != g_gen.load(std::memory_order_acquire)) {
        return;
    }
    if (V2()) {
        // The epoch must rise before the sequence number. The other way round, a reader could see
        // the new sequence together with the old epoch and take a killed entry as current.
        g_img_ep[slot % g_img_ep.size()].fetch_add(1, std::memory_order_acq_rel);
        g_kill_seq.fetch_add(1, std::memory_order_acq_rel);
        g_img_kills.fetch_add(1, std::memory_order_relaxed);
        AmdGpu::LeanStats::BackBlock().back.Add(AmdGpu::LeanStats::Back::TexImageKills);
        return;
    }
    // Raising the generation outdates the stamps of all images at once. With g_gen and stamp both
    // 7, this makes g_gen 8, and another kill with stamp 7 returns early above.
    g_gen.fetch_add(1, std::memory_order_acq_rel);
    g_kills.fetch_add(1, std::memory_order_relaxed);
    AmdGpu::LeanStats::BackBlock().back.Add(AmdGpu::LeanStats::Back::TexKills);
}

Records& Table() {
    // Never destroyed: the translator's workers may still read it at exit.
    static Records* const table = new Records;
    return *table;
}

} // namespace TexTable

namespace {

// Shared by all images, so the limit on messages holds for the whole process.
std::atomic<u32> g_unsupported_messages{0};

std::string FlagNames(std::string text) {
    // Vulkan-Hpp prints "{ A | B }" and "{}"; the message wants "{A|B}".
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A space goes when it touches a bar or a brace on either side; others stay. In "{ A | B
        // }" that removes all four.
        if (text[i] == ' ' && i + 1 < text.size() &&
            (text[i + 1] == '|' || text[i + 1] == '}' || text[i - 1] == '|' ||
             text[i - 1] == '{')) {
            continue;
        }
        out += text[i];
    }
    return out;
}

} // namespace

// The constructor adds one to the old value, so the first image gets uid 1 and 0 is never handed
// out until the counter wraps.
std::atomic<u64> Image::global_image_uid{0};

// Array and multisampled types fold into the plain dimension, because layers and samples go into
// the create info as separate counts. A type not listed ends in UNREACHABLE.
vk::ImageType ConvertImageType(AmdGpu::ImageType type) {
    switch (type) {
    case AmdGpu::ImageType::Color1D:
    case AmdGpu::ImageType::Color1DArray:
        return vk::ImageType::e1D;
    case AmdGpu::ImageType::Color2D:
    case AmdGpu::ImageType::Color2DArray:
    case AmdGpu::ImageType::Color2DMsaa:
        return vk::ImageType::e2D;
    case AmdGpu::ImageType::Color3D:
        return vk::ImageType::e3D;
    default:
        UNREACHABLE();
    }
}

// Derives create flags, usage and required format features from info, settles on a format and
// sample count the device offers, then creates the first backing. Later backings copy their create
// info from an existing one, so these choices hold for the image's whole life.
Image::Image(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_,
             BlitHelper* blit_helper_, ImageViewSlots& slot_image_views_, const ImageInfo& info_)
    : instance{&instance_}, scheduler{&scheduler_}, blit_helper{blit_helper_},
      slot_image_views{&slot_image_views_}, info{info_} {
    // An image without a format is an empty record: it takes no uid and gets no backing, and
    // FindView asserts on it.
    if (info.pixel_format == vk::Format::eUndefined) {
        return;
    }
    uid = global_image_uid.fetch_add(1, std::memory_order_relaxed) + 1;
    mip_hashes.assign(std::min(info.levels, ImageInfo::kMaxLevels), 0);

    // Mutable format allows views in other formats. Extended usage allows usage flags the image's
    // own format lacks, as long as the view that needs them has a format supporting them.
    vk::ImageCreateFlags create_flags =
        vk::ImageCreateFlagBits::eMutableFormat | vk::ImageCreateFlagBits::eExtendedUsage;
    if (info.props.is_volume) {
        // Lets slices of the volume be viewed as 2D array layers, which attachments need. The flag
        // added below extends this to 2D views in descriptors and needs both the extension and its
        // feature bits.
        create_flags |= vk::ImageCreateFlagBits::e2DArrayCompatible;
        const auto& view_of_3d = instance->GetImage2DViewOf3DFeatures();
        if (instance->IsImage2DViewOf3DSupported() && view_of_3d.image2DViewOf3D &&
            view_of_3d.sampler2DViewOf3D) {
            create_flags |= vk::ImageCreateFlagBits::e2DViewCompatibleEXT;
        }
    }
    if (info.props.is_block_compressed && instance->IsBlockTexelViewSupported()) {
        // Permits uncompressed views in which one texel stands for one compressed block. This is
        // what gives the storage usage below a meaning for compressed images.
        create_flags |= vk::ImageCreateFlagBits::eBlockTexelViewCompatible;
    }

    using U = vk::ImageUsageFlagBits;
    if (info.props.is_block_compressed) {
        usage_flags = U::eTransferSrc | U::eTransferDst | U::eSampled | U::eStorage;
    } else if (info.props.is_depth) {
        usage_flags = U::eTransferSrc | U::eTransferDst | U::eSampled | U::eDepthStencilAttachment;
    } else {
        usage_flags =
            U::eTransferSrc | U::eTransferDst | U::eSampled | U::eStorage | U::eColorAttachment;
        if (instance->IsAttachmentFeedbackLoopSupported()) {
            usage_flags |= U::eAttachmentFeedbackLoopEXT;
        }
    }
    if (info.props.is_depth) {
        aspect_mask = info.props.has_stencil
                          ? vk::ImageAspectFlagBits::eDepth | vk::ImageAspectFlagBits::eStencil
                          : vk::ImageAspectFlagBits::eDepth;
    }
    using FF = vk::FormatFeatureFlagBits2;
    // Storage is left out of the required features although the usage may ask for it, so a format
    // is not replaced merely for lacking storage support.
    format_features = FF::eSampledImage | FF::eTransferSrc | FF::eTransferDst;
    if (usage_flags & U::eColorAttachment) {
        format_features |= FF::eColorAttachment;
    }
    if (usage_flags & U::eDepthStencilAttachment) {
        format_features |= FF::eDepthStencilAttachment;
    }

    vk::Format format = info.pixel_format;
    // All required bits must be present; a partial match counts as unsupported.
    const auto has = [&](vk::Format f) {
        return (instance->GetFormatFeatureFlags(f) & format_features) == format_features;
    };
    // Only two formats have substitutes. The stencil-carrying D16 tries D24 first and then D32,
    // both of which keep the stencil. Any other format, or one whose substitutes also fail, goes
    // on unchanged. Only the local format changes; info.pixel_format keeps the requested one.
    if (!has(format)) {
        if (format == vk::Format::eR8Srgb && has(vk::Format::eR8Unorm)) {
            format = vk::Format::eR8Unorm;
        } else if (format == vk::Format::eD16UnormS8Uint) {
            if (has(vk::Format::eD24UnormS8Uint)) {
                format = vk::Format::eD24UnormS8Uint;
            } else if (has(vk::Format::eD32SfloatS8Uint)) {
                format = vk::Format::eD32SfloatS8Uint;
            }
        }
    }

    const vk::ImageType image_type = ConvertImageType(info.type);
    const vk::PhysicalDeviceImageFormatInfo2 format_info{
        format, image_type, vk::ImageTiling::eOptimal, usage_flags, create_flags};
    vk::ImageFormatProperties2 properties{};
    // Asks with the exact type, usage and flags of the image, since the sample counts on offer
    // depend on all of them.
    const vk::Result result =
        instance->GetPhysicalDevice().getImageFormatProperties2(&format_info, &properties);
    if (result == vk::Result::eSuccess) {
        supported_samples = properties.imageFormatProperties.sampleCounts;
    } else {
        // With no answer from the device only one sample is assumed, and creation is still
        // attempted. fetch_add returns the old count, so 0 to 7 pass and eight messages appear.
        supported_samples = vk::SampleCountFlagBits::e1;
        if (result == vk::Result::eErrorFormatNotSupported &&
            g_unsupported_messages.fetch_add(1, std::memory_order_relaxed) <= 7) {
            LOG_ERROR(Render_Vulkan,
                      "image format {} type {} is not supported (flags {}, usage {}) (logged 8 "
                      "times)",
                      vk::to_string(format), vk::to_string(image_type),
                      FlagNames(vk::to_string(create_flags)),
                      FlagNames(vk::to_string(usage_flags)));
        }
    }

    u32 samples = info.num_samples;
    // Halves the count until the device offers it: 8 with only 1 and 4 on offer becomes 4. The
    // loop stops at 1 at the latest.
    while (samples > 1 && !(supported_samples & Vulkan::LiverpoolToVK::RawNumSamples(samples))) {
        samples /= 2;
    }
    const vk::ImageCreateInfo ci{create_flags,
                                 image_type,
                                 format,
                                 vk::Extent3D{info.width, info.height, info.depth},
                                 info.levels,
                                 info.layers,
                                 Vulkan::LiverpoolToVK::RawNumSamples(samples),
                                 vk::ImageTiling::eOptimal,
                                 usage_flags,
                                 vk::SharingMode::eExclusive,
                                 {},
                                 vk::ImageLayout::eUndefined};
    // Without the memory (logged) the image stays without a backing and is
    // marked: the cache refuses it.
    backing = CreateBacking(info.num_samples, 1, ci);
    if (backing == nullptr) {
        allocation_failed = true;
        return;
    }
    Vulkan::SetObjectName(instance->GetDevice(), backing->image.Get(),
                          fmt::format("Image {}x{}x{} {} {} {:#x}:{:#x} L:{} M:{} S:{}", info.width,
                                      info.height, info.depth, AmdGpu::NameOf(info.tile_mode),
                                      vk::to_string(info.pixel_format), info.guest_address,
                                      info.guest_size, info.layers, info.levels, info.num_samples));
}

Image::~Image() = default;

// num_samples is the count the backing stands for, while ci.samples is what the Vulkan image
// really has; the two differ when the device offers fewer. Adding to the end of a deque leaves
// existing elements in place, so the current backing pointer stays valid.
Image::BackingImage* Image::CreateBacking(u32 num_samples, u32 scale,
                                          const vk::ImageCreateInfo& ci) {
    BackingImage& created = backing_images.emplace_back(
        UniqueImage{instance->GetDevice(), instance->GetAllocator()}, num_samples, scale);
    if (!created.image.Create(ci)) {
        // The other backings stay where they are: a deque keeps its
        // elements in place when one at an end goes.
        backing_images.pop_back();
        return nullptr;
    }
    return &created;
}

// The version is raised before the kill, so that the fence in KillImage covers it.
void Image::NoteStateChange(BackingImage& target) {
    ++target.state_version;
    TexTable::KillImage(tex_table_stamp, tex_table_slot);
}

// Views are cached per backing, so any sample switch has to come before the search. The returned
// view belongs to the backing that is current after that switch.
ImageView& Image::FindView(const ImageViewInfo& view_info, bool ensure_guest_samples) {
    ASSERT_MSG(backing != nullptr, "View of an image without backing");
    // Only single against multisampled is compared. A backing of 1 with info at 4 is switched,
    // while one of 2 with info at 4 is left alone.
    if (ensure_guest_samples && ((backing->num_samples > 1) != (info.num_samples > 1))) {
        SetBackingSamples(info.num_samples, true);
    }
    for (std::size_t i = 0; i < backing->image_view_infos.size(); ++i) {
        if (backing->image_view_infos[i] == view_info) {
            return (*slot_image_views)[Common::SlotId{backing->image_view_ids[i]}];
        }
    }
    const Common::SlotId id = slot_image_views->insert(*instance, view_info, *this);
    // The two lists run in parallel: the search uses the position in one to read the other, so
    // both must grow together.
    backing->image_view_infos.push_back(view_info);
    backing->image_view_ids.push_back(id.index);
    return (*slot_image_views)[id];
}

// Makes a backing with the given sample count current, reusing an earlier one where possible. The
// previous backing stays in the deque for a later switch back. Without copy_backing the target
// keeps whatever it held.
void Image::SetBackingSamples(u32 num_samples, bool copy_backing) {
    if (backing == nullptr || backing->num_samples == num_samples) {
        return;
    }
    ASSERT_MSG(!info.props.is_depth, "Swapping samples is only valid for color images");
    const u32 scale = backing->scale;
    BackingImage* target = nullptr;
    for (BackingImage& candidate : backing_images) {
        if (candidate.num_samples == num_samples && candidate.scale == scale) {
            target = &candidate;
            break;
        }
    }
    if (target == nullptr) {
        // Starting from the current create info means that only the sample count changes between
        // backings.
        vk::ImageCreateInfo ci = backing->image.CreateInfo();
        u32 samples = num_samples;
        while (samples > 1 &&
               !(supported_samples & Vulkan::LiverpoolToVK::RawNumSamples(samples))) {
            samples /= 2;
        }
        ci.samples = Vulkan::LiverpoolToVK::RawNumSamples(samples);
        // The requested count is recorded, not the reduced one, so the next request for the same
        // count finds this backing instead of creating another.
        target = CreateBacking(num_samples, scale, ci);
        if (target == nullptr) {
            // The current backing stays (the failure is logged).
            return;
        }
        Vulkan::SetObjectName(
            instance->GetDevice(), target->image.Get(),
            fmt::format("Image {}x{}x{} {} {} {:#x}:{:#x} L:{} M:{} S:{} (backing)", info.width,
                        info.height, info.depth, AmdGpu::NameOf(info.tile_mode),
                        vk::to_string(info.pixel_format), info.guest_address, info.guest_size,
                        info.layers, info.levels, num_samples));
    }
    // The copy must run before backing is reassigned, because CopyIntoBacking reads its source
    // from the current backing.
    if (copy_backing) {
        CopyIntoBacking(*target);
    }
    // A switch without a copy does not pass through NoteStateChange, so the table is told here
    // that the image it recorded is being replaced.
    TexTable::KillImage(tex_table_stamp, tex_table_slot);
    backing = target;
}

} // namespace VideoCore

namespace VideoCore {

// Fills target from the current backing with one draw: barriers for both images, the blit helper's
// pass, then target's tracked state brought in line with what the pass left behind.
void Image::CopyIntoBacking(BackingImage& target) {
    using A = vk::AccessFlagBits2;
    using S = vk::PipelineStageFlagBits2;
    // The barriers below have to be recorded outside a rendering pass, so any open one is closed
    // first.
    scheduler->EndRendering();
    // The blit helper's views cover mip 0 and layer 0 only; further levels or layers would be left
    // out of the copy.
    ASSERT(info.levels == 1 && info.layers == 1);
    ASSERT_MSG(blit_helper != nullptr, "Sample-count copy without the blit helper");
    const vk::ImageLayout target_layout = Vulkan::GeneralLayouts()
                                              ? vk::ImageLayout::eGeneral
                                              : vk::ImageLayout::eColorAttachmentOptimal;
    Barriers barriers = GetBarriers(vk::ImageLayout::eShaderReadOnlyOptimal, A::eShaderRead,
                                    S::eFragmentShader, {}, false);
    // The old layout eUndefined discards target's previous content, which is acceptable since the
    // pass overwrites the whole image. Waiting on all commands keeps earlier work on target ahead
    // of the new write.
    barriers.push_back(vk::ImageMemoryBarrier2{
        S::eAllCommands, A::eNone, S::eColorAttachmentOutput, A::eColorAttachmentWrite,
        vk::ImageLayout::eUndefined, target_layout, VK_QUEUE_FAMILY_IGNORED,
        VK_QUEUE_FAMILY_IGNORED, target.image.Get(),
        vk::ImageSubresourceRange{aspect_mask, 0, 1, 0, info.layers}});
    {
        const auto borrow = scheduler->BorrowCommandBuffer();
        vk::DependencyInfo dependency{};
        dependency.imageMemoryBarrierCount = static_cast<u32>(barriers.size());
        dependency.pImageMemoryBarriers = barriers.data();
        (*borrow).pipelineBarrier2(dependency);
        // The pass draws with the sample counts the Vulkan images have (a
        // backing may stand for more samples than the device offers).
        const auto samples = [](const BackingImage& b) {
            return static_cast<u32>(b.image.CreateInfo().samples);
        };
        // For a backing that stands for 8 samples but has 4, the pass is told 4, matching the
        // attachment. A source count of 2 or more selects the shader that fetches per sample.
        blit_helper->CopyBetweenMsImages(info.width, info.height, samples(target),
                                         info.pixel_format, samples(*backing) >= 2, GetImage(),
                                         target.image.Get());
    }
    // The barrier for target was written by hand, so its tracked state is set by hand too.
    // Clearing the per-subresource states leaves this one state to describe the whole image; stale
    // entries would give later barriers a wrong old layout.
    target.state = State{S::eColorAttachmentOutput, A::eColorAttachmentWrite, target_layout};
    target.subresource_states.clear();
    NoteStateChange(target);
    if (Vulkan::g_mtb_p1) {
        target.mtb_tracker.NoteWrite(0);
    }
}

} // namespace VideoCore
