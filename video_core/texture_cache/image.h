// VideoCore::Image: the texture cache's record of one guest image, with the
// Vulkan images that hold its texels (its backings, one per sample count
// and scale asked of it), the views made on them, the Vulkan state tracked
// for barriers, and uploads from and downloads into buffers.
// VideoCore::UniqueImage owns one Vulkan image and its memory.
#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/amdgpu/diagnostics/mtb_conflict.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/texture_cache/image_info.h"
#include "video_core/texture_cache/image_view.h"
#include "video_core/texture_cache/tex_table_records.h"

namespace Vulkan {
class Instance;
class Scheduler;

// ORVANE_GENERAL_LAYOUTS: nearly every transition targets GENERAL (read
// once).
bool GeneralLayouts();
} // namespace Vulkan

namespace VideoCore {

class BlitHelper;

// Changes of any image's content state or tracking; the rasterizer's memos
// compare it.
extern std::atomic<u64> g_image_epoch;

// The bindless texture table's notice: an image whose stamp is the table's
// current generation is dropped from it (its slot's epoch, or the whole
// table without the second version).
namespace TexTable {
u32 Mode();
bool V2();
extern std::atomic<u64> g_gen;
extern std::array<std::atomic<u32>, 65536> g_img_ep;
extern std::atomic<u64> g_kill_seq;
extern std::atomic<u64> g_img_kills;
extern std::atomic<u64> g_kills;
void KillImage(const u64& stamp, const u32& slot);
// EntriesCurrent of tex_table_records.h over V2, g_kill_seq and g_img_ep.
bool EntriesCurrent(u64 seq, std::span<const EntryEpoch> entries);
} // namespace TexTable

// Owns one Vulkan image with memory from the allocator, created inside the
// video-memory budget with one retry outside it.
class UniqueImage {
public:
    UniqueImage(vk::Device device, VmaAllocator allocator);
    ~UniqueImage();

    UniqueImage(const UniqueImage&) = delete;
    UniqueImage& operator=(const UniqueImage&) = delete;
    // Takes the other's allocator, allocation, image and create info; the
    // device stays this object's own.
    UniqueImage(UniqueImage&& other) noexcept;
    UniqueImage& operator=(UniqueImage&& other) noexcept;

    // Creates the image and its memory. When the device cannot allocate
    // them, logs "Failed allocating image ..." (Error) and returns a null
    // image; nothing is held. A description refused lately is refused again
    // at once (RefusedImageMemo), with no line.
    vk::Image Create(const vk::ImageCreateInfo& ci);
    void Destroy();

    vk::Image Get() const {
        return image;
    }
    const vk::ImageCreateInfo& CreateInfo() const {
        return image_ci;
    }
    // Unique to each Create of the process (0 before the first): a handle
    // may come back for a later image once this one is destroyed, the
    // serial never does.
    u64 Serial() const {
        return serial;
    }

private:
    vk::Device device;
    VmaAllocator allocator = nullptr;
    VmaAllocation allocation = nullptr;
    vk::Image image{};
    vk::ImageCreateInfo image_ci{};
    u64 serial = 0;
};

// The image descriptions the device refused lately (the last 16). A
// description asked for again is refused without an allocation (and without
// its Error lines) until image memory came back since the refusal and a
// heap's free budget holds its estimated size, or until it was asked for
// kRetry times: a guest that keeps asking for an image the device cannot
// hold does not pay a failing allocation every frame, whatever else it
// frees meanwhile. UniqueImage::Create keeps one for the process; the
// caller serialises the calls.
class RefusedImageMemo {
public:
    static constexpr u32 kRetry = 600;

    // Whether `ci` is refused now by the allocator `owner`; `returned` is
    // the image memory returned so far in the process, `free_bytes` the
    // largest free budget of a heap (asked for only when memory came back).
    // A refusal is counted.
    template <typename FreeBytes>
    bool Refuses(const vk::ImageCreateInfo& ci, const void* owner, u64 returned,
                 FreeBytes&& free_bytes) {
        for (Entry& entry : entries) {
            if (!entry.used || entry.owner != owner || !Same(entry.ci, ci)) {
                continue;
            }
            bool retry = ++entry.refusals >= kRetry;
            if (!retry && returned != entry.returned) {
                retry = free_bytes() >= entry.size;
                entry.returned = returned;
            }
            if (retry) {
                // Long enough, or it may fit now: the next attempt allocates.
                entry.used = false;
                return false;
            }
            ++repeats;
            return true;
        }
        return false;
    }
    // Remembers `ci` (of `size` bytes) as refused by `owner`, over the
    // oldest entry.
    void Note(const vk::ImageCreateInfo& ci, const void* owner, u64 size, u64 returned);
    u64 Repeats() const {
        return repeats;
    }

private:
    static bool Same(const vk::ImageCreateInfo& a, const vk::ImageCreateInfo& b);
    struct Entry {
        vk::ImageCreateInfo ci{};
        const void* owner = nullptr;
        u64 size = 0;
        u64 returned = 0;
        u32 refusals = 0;
        bool used = false;
    };
    std::array<Entry, 16> entries{};
    u32 next = 0;
    u64 repeats = 0;
};

// "{w}x{h}x{d} layers {} mips {} {format} (size ~ at 4 bytes per texel)".
std::string ImageCreateSummary(const vk::ImageCreateInfo& ci);
// Images allocated without the budget check so far.
u64 ImageOverBudgetRetries();
// Images the device could not allocate so far (the first eight failures and
// every power of two are logged).
u64 ImageAllocationFailures();
// Image creations refused without an allocation because the same
// description failed lately (RefusedImageMemo), so far in the process.
u64 ImageRefusedRepeats();
// Bytes of image memory returned (images destroyed) so far in the process.
u64 ImageBytesReturned();

enum ImageFlagBits : u32 {
    MaybeCpuDirty = 0x1,
    CpuDirty = 0x2,
    GpuDirty = 0x4,
    Dirty = MaybeCpuDirty | CpuDirty | GpuDirty,
    GpuModified = 0x8,
    Registered = 0x40,
    Picked = 0x80,
};

// First level, first layer, level count, layer count.
struct SubresourceRange {
    u32 base_level = 0;
    u32 base_layer = 0;
    u32 level_count = 1;
    u32 layer_count = 1;
};

vk::ImageType ConvertImageType(AmdGpu::ImageType type);

// The layer counts (source, destination) a copy between the two images can
// use at a level whose 3D side has depth `depth`; mismatches are coerced
// with a warning.
std::pair<u32, u32> SanitizeCopyLayers(const ImageInfo& src, const ImageInfo& dst, u32 depth);

// Where each copied level of a copy through a buffer sits in the buffer, and
// the bytes the buffer must hold from the copy's first byte.
struct BufferCopyLayout {
    std::array<u64, ImageInfo::kMaxLevels> offsets{};
    u32 levels = 0;
    u32 layers = 0;
    u64 size = 0;
};
BufferCopyLayout ComputeBufferCopyLayout(const ImageInfo& src, const ImageInfo& dst);

using ImageViewSlots = Common::SlotVector<ImageView, 1'048'576>;

class Image {
public:
    struct State {
        vk::PipelineStageFlags2 pl_stage = vk::PipelineStageFlagBits2::eAllCommands;
        vk::AccessFlags2 access_mask = vk::AccessFlagBits2::eNone;
        vk::ImageLayout layout = vk::ImageLayout::eUndefined;
        bool operator==(const State&) const = default;
    };
    // Subresources [begin, end) (index = level x layers + layer) in one state.
    struct SubresourceRun {
        u32 begin = 0;
        u32 end = 0;
        State state;
    };
    struct BackingImage {
        explicit BackingImage(UniqueImage&& image_, u32 num_samples_, u32 scale_)
            : image{std::move(image_)}, num_samples{num_samples_}, scale{scale_} {}

        UniqueImage image;
        State state;
        boost::container::small_vector<SubresourceRun, 8> subresource_states;
        boost::container::small_vector<ImageViewInfo, 4> image_view_infos;
        boost::container::small_vector<u32, 4> image_view_ids;
        u32 num_samples = 1;
        u32 scale = 1;
        u64 state_version = 1;
        AmdGpu::MtbConflict::Tracker mtb_tracker{};
    };
    using Barriers = boost::container::small_vector<vk::ImageMemoryBarrier2, 32>;

    Image(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler, BlitHelper* blit_helper,
          ImageViewSlots& slot_image_views, const ImageInfo& info);
    ~Image();

    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    // The view of the current backing equal to `view_info`, made on demand.
    ImageView& FindView(const ImageViewInfo& view_info, bool ensure_guest_samples = true);

    // Barriers that take the tracked state of the current backing (whole
    // image, or `range`) to (layout, access, stage), updating the state as
    // if they had run.
    Barriers GetBarriers(vk::ImageLayout dst_layout, vk::AccessFlags2 dst_access,
                         vk::PipelineStageFlags2 dst_stage, std::optional<SubresourceRange> range,
                         bool exact_layout = false);
    // Whether Transit to (layout, access) over `range` (through the
    // scheduler) would record nothing and leave the tracked state as it is:
    // the whole current backing is in that one state already, with no write
    // that needs a barrier before the same access again.
    bool InState(vk::ImageLayout dst_layout, vk::AccessFlags2 dst_access,
                 std::optional<SubresourceRange> range = {}) const;
    // Records the transition on `cmdbuf`, or through the scheduler when null.
    void Transit(vk::ImageLayout dst_layout, vk::AccessFlags2 dst_access,
                 std::optional<SubresourceRange> range = {}, vk::CommandBuffer cmdbuf = {},
                 std::source_location where = std::source_location::current());

    // Fills the current backing from `buffer` (linear texels at the regions'
    // offsets); [offset, offset + size) is the range read, size 0 standing
    // for the guest size.
    void Upload(std::span<const vk::BufferImageCopy> copies, vk::Buffer buffer, u64 offset,
                u64 size);
    // Copies the current backing into `buffer` on the scheduler's command
    // buffer.
    void Download(std::span<const vk::BufferImageCopy> copies, vk::Buffer buffer, u64 offset,
                  u64 size);

    // Makes current a backing that stands for `num_samples` samples,
    // carrying the content over with the blit helper when asked.
    void SetBackingSamples(u32 num_samples, bool copy_backing = true);
    // Makes current the backing scaled by `scale` (made on first use; only
    // for single-level, single-layer 2D images). No texels move.
    void SetBackingScale(u32 scale);

    // Copies every level both images have from `src` into this image.
    void CopyImage(Image& src);
    // The same through `buffer` from `offset`, each level at its own offset
    // (ComputeBufferCopyLayout); a buffer of fewer than the layout's bytes
    // past `offset` is refused with a message and nothing is recorded.
    void CopyImageWithBuffer(Image& src, vk::Buffer buffer, u64 offset, u64 buffer_size);
    // Copies the single-level `src` into level `mip`, from layer `slice`.
    void CopyMip(Image& src, u32 mip, u32 slice);
    // Resolves (or copies, for a single-sample source) `src` into this
    // image's single-sample backing; the extent stays inside both images.
    void Resolve(Image& src, const SubresourceRange& src_range, const SubresourceRange& dst_range);
    // Clears `range` of this colour image to `value`.
    void Clear(const vk::ClearValue& value, const SubresourceRange& range);

    bool HasBacking() const {
        return backing != nullptr;
    }
    // The device could not allocate the image (its sizes are the guest's):
    // it has no backing, and the cache never hands it out.
    bool AllocationFailed() const {
        return allocation_failed;
    }
    vk::Image GetImage() const {
        return backing->image.Get();
    }

    static std::atomic<u64> global_image_uid;

    const Vulkan::Instance* instance;
    Vulkan::Scheduler* scheduler;
    BlitHelper* blit_helper;
    ImageViewSlots* slot_image_views;
    ImageInfo info;
    vk::ImageAspectFlags aspect_mask = vk::ImageAspectFlagBits::eColor;
    vk::SampleCountFlags supported_samples = vk::SampleCountFlagBits::e1;
    u32 flags = ImageFlagBits::Dirty;
    u64 track_addr = 0;
    u64 track_addr_end = 0;
    u32 stencil_owner = ~0u;
    u64 stencil_owner_uid = 0;
    u8 stencil_merge_pending = 0;
    vk::ImageUsageFlags usage_flags{};
    vk::FormatFeatureFlags2 format_features{};
    std::deque<BackingImage> backing_images;
    BackingImage* backing = nullptr;
    bool allocation_failed = false;
    boost::container::small_vector<u64, 16> mip_hashes;
    u64 uid = 0;
    std::atomic<u64> overlap_counter{0};
    u64 tex_table_stamp = 0;
    u32 tex_table_slot = 0;
    u64 lru_id = 0;
    u64 access_tick = 0;
    u64 touch_stamp = 0;
    u64 hash = 0;
    u8 water_scale_kind = 0;
    u8 usage = 0;
    u8 bind_flags = 0;

private:
    // A new backing, or null (nothing added) when the device cannot
    // allocate it.
    BackingImage* CreateBacking(u32 num_samples, u32 scale, const vk::ImageCreateInfo& ci);
    void NoteStateChange(BackingImage& target);
    // Carries the current backing's content into `target` with the blit
    // helper (single-level, single-layer colour images).
    void CopyIntoBacking(BackingImage& target);
};

} // namespace VideoCore
