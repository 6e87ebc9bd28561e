// VideoCore::TextureCache: every guest image, view and sampler the renderer
// uses; the 1 MiB page table that finds images by guest address; the page
// tracking that turns CPU writes into dirty images; the refresh that
// uploads guest bytes again; the collection that deletes old images within
// the memory budget; the write-back of GPU-written linear images; the
// sampler cache. See README.md for the path data takes through it.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <tsl/robin_map.h>
#include <tsl/robin_set.h>

#include "common/lru_cache.h"
#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/amdgpu/diagnostics/mtb_conflict.h"
#include "video_core/amdgpu/defs/resource.h"
#include "video_core/buffer_cache/cache/texel_image_source.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/image_info.h"
#include "video_core/texture_cache/image_view.h"
#include "video_core/texture_cache/sampler.h"
#include "video_core/texture_cache/tile_manager.h"

namespace Vulkan {
class Instance;
class Scheduler;
} // namespace Vulkan

namespace AmdGpu {
class Liverpool;
}

namespace VideoCore {

class BlitHelper;
class Buffer;
class PageManager;
class StreamBuffer;

// What the texture cache asks of the buffer cache: a buffer holding a guest
// range's current bytes (GPU-written data included), the staging ring that
// uploads go through and the ring that write-backs go through.
class ImageBufferSource {
public:
    // The buffer and the offset in it at which [address, address + size)
    // begins.
    virtual std::pair<Buffer*, u32> ObtainBufferForImage(u64 address, u32 size) = 0;
    virtual StreamBuffer& StagingBuffer() = 0;
    virtual StreamBuffer& DownloadBuffer() = 0;
    // The cache is about to write an image's bytes into guest memory at
    // [address, address + size): bytes the GPU wrote there into buffers
    // reach guest memory first, and the range then counts as written by
    // the CPU (buffers load it again), so the image's bytes are the ones
    // that stay.
    virtual void PrepareGuestWrite(u64 address, u64 size) = 0;
    // Writes the bytes the GPU wrote into buffers over [address, address +
    // size) back into guest memory now.
    virtual void WriteBackBuffers(u64 address, u64 size) = 0;

protected:
    ~ImageBufferSource() = default;
};

// Changes of any image's content state or tracking; the rasterizer's memos
// compare it.
extern std::atomic<u64> g_image_epoch;

// Device-local byte counts at which image collection starts, turns
// pressured and runs a second pass.
struct ImageThresholds {
    u64 low = 0;
    u64 mid = 0;
    u64 high = 0;
    bool operator==(const ImageThresholds&) const = default;
};
// From the device-memory figure (bytes) when the device reports its budget;
// below 1 GiB of device memory the figures are clamped so that they never
// go negative and still rise in order.
ImageThresholds ComputeImageThresholds(bool has_budget, u64 device_memory);

// Sampler counts at which sampler collection starts, turns pressured and
// runs a second walk.
struct SamplerThresholds {
    u64 low = 0;
    u64 mid = 0;
    u64 high = 0;
    bool operator==(const SamplerThresholds&) const = default;
};
SamplerThresholds ComputeSamplerThresholds(vk::DriverId driver, u32 max_sampler_allocations);
// The most samplers the cache creates for a device's allocation limit.
u64 SamplerLimitOf(u32 max_sampler_allocations);
// The most distinct sampler states the cache makes on a device of this
// driver over the process's life (0: no bound). llvmpipe keeps every
// sampler state it binds in a cache of 4,096 keyed by a weak hash; past
// that size it evicts states, and when a bound state shares its key with
// another it frees the bound one while keeping it listed, to free it again
// later (a corrupted heap in its queue thread). Below the size it never
// evicts: the bound leaves room for the renderer's own passes' samplers.
u64 SamplerStateBoundOf(vk::DriverId driver);

// Row length and slice height, in texels, of level `level` of `info` as the
// guest lays it out: what a buffer copy of the level's guest bytes uses.
// The level's stored pitch and height, except for block-compressed images,
// whose stored figures are at least 32 texels while their rows of blocks
// are not.
std::pair<u32, u32> GuestRows(const ImageInfo& info, u32 level);

// The cache's switches, read once per process.
struct TextureCacheSwitches {
    bool readback_linear;     // TOVI_READBACK_LINEAR
    bool prepared_images;     // ORVANE_PREPARED_IMAGES (exactly "1")
    bool prepared_verify;     // ORVANE_PREPARED_IMAGES_VERIFY (exactly "1")
    bool prepared_local;      // ORVANE_PREPARED_LOCAL (exactly "1")
    bool age_raw;             // ORVANE_TEX_AGE_RAW
    bool invalidate_precheck; // ORVANE_TEX_INVALIDATE_PRECHECK
    bool guest_spin;          // ORVANE_TEX_GUEST_SPIN
    bool untrack_outside;     // ORVANE_TEX_UNTRACK_OUTSIDE
    bool download_probe;      // ORVANE_IMAGE_DOWNLOAD_PROBE
    double lod_bias;          // ORVANE_TEX_LOD_BIAS
    static const TextureCacheSwitches& Get();
};

class TextureCache final : public TexelImageSource {
public:
    enum class BindingType : u32 {
        Texture = 0,
        Storage = 1,
        RenderTarget = 2,
        DepthTarget = 3,
    };

    struct ImageDesc {
        ImageInfo info;
        ImageViewInfo view_info;
        BindingType type = BindingType::Texture;
    };

    // One surface metadata entry (CMASK, FMASK or HTILE) by guest address.
    struct MetaDataInfo {
        enum class Type : u32 {
            CMask = 0,
            FMask = 1,
            HTile = 2,
        };
        Type type = Type::CMask;
        // One bit per slice: set whole by a metadata fill or clear, single
        // bits cleared by the draw path.
        u32 clear_mask = 0xFFFFFFFF;
        AmdGpu::MtbConflict::Tracker tracker{};
    };

    // The cache mutex, held for the scope.
    class CacheLock {
    public:
        explicit CacheLock(TextureCache& cache_) : lock{cache_.mutex} {}

    private:
        std::unique_lock<std::mutex> lock;
    };

    struct PreparedImageKey {
        u64 address = 0;
        u32 size = 0;
        u32 width = 0;
        u32 height = 0;
        u32 depth = 0;
        u64 type = 0;
        u32 format = 0;
        u32 levels = 1;
        u32 layers = 1;
        u32 binding = 0;
        bool exact_format = false;
        bool operator==(const PreparedImageKey&) const = default;
    };
    struct PreparedImage {
        PreparedImageKey key{};
        Common::SlotId image_id{};
        u64 image_uid = 0;
        u64 generation = 0;
        u64 overlap_counter = 0;
        bool local = false;
    };
    struct PreparedImages {
        static constexpr u32 kEntries = 4096;
        std::array<PreparedImage, kEntries> entries{};
        std::atomic<u64> generation{1};
        bool verify = false;
        bool local = false;
        u64 calls = 0;
        u64 hit = 0;
        u64 fallback = 0;
        u64 verified = 0;
        u64 local_hit = 0;
    };

    // How lookups fared since the counters were last reset.
    struct LookupCounters {
        u64 calls = 0;
        u64 pages = 0;
        u64 perfect = 0;
        u64 created = 0;
        u64 cands = 0;
    };

    TextureCache(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                 AmdGpu::Liverpool* liverpool, ImageBufferSource& buffers,
                 PageManager& page_manager);
    ~TextureCache();

    TextureCache(const TextureCache&) = delete;
    TextureCache& operator=(const TextureCache&) = delete;

    // --- lookup -----------------------------------------------------------
    // The image standing for the request, built and registered when none
    // does. The request's address must not be 0, and the description must
    // fit the device (FitsDevice). An invalid id when the image must be
    // built and the device cannot allocate it (the guest chose its size):
    // "Failed allocating image ..." is logged, and the caller goes on
    // without the image.
    Common::SlotId FindImage(ImageDesc& desc, bool exact_format = false);
    // What a caller keeps of a lookup to skip the next one of the same
    // description: the image a perfect match found, and the structure
    // generation it was found in.
    struct KeptLookup {
        Common::SlotId id{};
        u64 uid = 0;
        u64 generation = 0;
        bool valid = false;
    };
    // FindImage for a caller whose description is the one `kept` was
    // stored for (the caller clears `kept` whenever it makes the description
    // again). While no image was registered or unregistered since and the
    // kept image is still the one stored, it is the answer FindImage would
    // give, and it is touched as a lookup touches it; otherwise FindImage
    // runs and `kept` holds its answer when that was a perfect match (never
    // one resolved from overlaps, which may narrow the description).
    Common::SlotId FindImageKept(ImageDesc& desc, KeptLookup& kept);
    // Whether the device can hold an image of the description: its extent,
    // layers (a cube's six per face group) within the device's limits. A
    // guest description beyond them gets no image (the null image, or a
    // skipped draw for a target); one warning.
    bool FitsDevice(const ImageInfo& info) const;
    bool IsPerfectMatch(const ImageInfo& info, Common::SlotId id) const;
    // An image of the cache's slots that no lookup finds: never registered,
    // tracked or refreshed from guest memory (flags 0). Its owner keeps it.
    // An invalid id when the device cannot allocate it (logged).
    Common::SlotId CreatePrivateImage(const ImageInfo& info);
    void InvalidatePreparedImages();

    // --- texture and target views (caller does not hold the cache lock) ----
    // The view through which a draw samples or stores to the image FindImage
    // returned for `desc`; a storage use marks the image GPU-written.
    ImageView& FindTexture(Common::SlotId id, const ImageDesc& desc);
    // The colour-target view; records the CMASK and FMASK entries.
    ImageView& FindRenderTarget(Common::SlotId id, const ImageDesc& desc);
    // All FindRenderTarget does but the view's lookup, for a caller that
    // asks for the view later.
    void UseRenderTarget(Common::SlotId id, const ImageDesc& desc);
    // What a colour target's use left: the view, and the counters every
    // change a use would act on moves (an image's content or tracking, the
    // cache's images and views, the metadata entries' keys, the age its use
    // stamps). While
    // TargetUseHolds, using the same target with the same description again
    // would change nothing and find the same view.
    struct TargetUse {
        vk::ImageView view{};
        const Image::BackingImage* backing = nullptr;
        u64 image_epoch = 0;
        u64 structure = 0;
        u64 meta_keys = 0;
        u64 stamp = 0;
        u32 id = 0;
        bool valid = false;
        // Made through a kept lookup (FindRenderTargetKept), with the
        // description kept beside it as it was.
        bool kept = false;
    };
    ImageView& FindRenderTarget(Common::SlotId id, const ImageDesc& desc, TargetUse& use);
    bool TargetUseHolds(Common::SlotId id, const TargetUse& use) const;
    // FindImageKept, then FindRenderTarget of its answer; a kept answer is
    // touched and used under one lock. An invalid id as FindImageKept's
    // (then nothing is used).
    Common::SlotId FindRenderTargetKept(ImageDesc& desc, KeptLookup& kept, TargetUse& use);
    // The depth-target view; records the HTILE entry and the image standing
    // for a separate stencil plane (merged into the depth image's stencil
    // aspect with ORVANE_STENCIL_PLANE_MERGE).
    ImageView& FindDepthTarget(Common::SlotId id, const ImageDesc& desc);
    // A target reused without asking for its view again.
    void NoteTargetUse(Common::SlotId id, bool depth);
    // The image that starts exactly at `address`: the only one there, else
    // the one of `size` bytes; with `gpu_valid_only` only images written by
    // the GPU and not dirty. An invalid id when none or ambiguous.
    Common::SlotId FindImageFromRange(u64 address, u64 size, bool gpu_valid_only);
    // An image whose whole contents the GPU has just written outside a
    // draw's bindings (a compute pass done on the cached image): its state
    // becomes GPU-modified and clean, and it is tracked again so that a
    // later CPU write is seen. Nothing for an image that is gone.
    void MarkGpuWritten(Common::SlotId id);
    // Texel buffers over images (the buffer cache's questions).
    std::optional<Found> FindTexelImage(u64 address, u64 size) override;
    void TileTexelImage(u32 id, std::span<vk::BufferImageCopy> regions, vk::Buffer buffer,
                        u32 offset, u32 size) override;
    // Fills and copies of the command processor over images (the buffer
    // cache's questions): the GPU-written images a range meets (those the
    // tiling passes can lay out as the guest does), and the transfer's
    // write, which makes every image it meets dirty.
    ImageRanges FindWrittenImages(u64 address, u64 size) override;
    void NoteTransferWrite(u64 address, u64 size, bool in_buffers) override;
    void NoteImageBytesInBuffers(u64 address, u64 size) override;
    // ORVANE_STENCIL_PLANE_MERGE (read once).
    static bool StencilPlaneMerge();
    // Whether a stencil plane at `address` was seen by a depth-target
    // lookup with the merge on.
    bool IsStencilMergeAddress(u64 address);

    // --- overlap resolution (cache lock held) ------------------------------
    // (image id or none, view level or -1, view layer or -1)
    struct OverlapResult {
        Common::SlotId image{};
        s32 mip = -1;
        s32 slice = -1;
    };
    // What becomes of cached image `cached` that overlaps a request for
    // `info` without matching it; `merged` is the image the lookup has so
    // far (none at first).
    OverlapResult ResolveOverlap(const ImageInfo& info, BindingType binding, Common::SlotId cached,
                                 Common::SlotId merged);
    // Depth against colour at one address: the cached image when its view
    // can serve, else a new image with its contents; none when neither is a
    // depth image, or when the new image cannot be allocated.
    Common::SlotId ResolveDepthOverlap(const ImageInfo& info, BindingType binding,
                                       Common::SlotId cached);
    // A new image for `info` holding the cached image's levels; none (the
    // cached image untouched) when it cannot be allocated.
    Common::SlotId ExpandImage(const ImageInfo& info, Common::SlotId cached);
    void SaveStencilShadow(Common::SlotId id);
    void RestoreStencilShadow(Common::SlotId id);
    // Used more than 32 ticks ago.
    bool SafeToDelete(const Image& image) const;
    // GPU-written images written back into guest memory because overlap
    // resolution freed them.
    u64 OverlapWriteBacks() const {
        return overlap_writebacks;
    }
    std::optional<Common::SlotId> StencilShadowOf(u64 address) {
        const auto found = stencil_shadows.find(address);
        return found == stencil_shadows.end() ? std::nullopt
                                              : std::optional<Common::SlotId>{found->second};
    }
    // Copies the stencil aspect (or the colour of an image without one) of
    // level 0, layer 0 from `src` into `dst`.
    void CopyStencilAspect(Common::SlotId src, Common::SlotId dst);

    // --- surface metadata (each call takes the cache lock) -----------------
    // `note_use`: a target's fast-clear check, a use of the entry for the
    // batch-conflict census.
    std::optional<MetaDataInfo> FindMetadata(u64 address, bool note_use = false);
    // Sets the clear mask of an existing entry; setting it whole bumps the
    // metadata generation. False when there is no entry.
    bool SetMetadataClearMask(u64 address, u32 clear_mask);
    u64 MetadataGeneration() const {
        return meta_generation.load(std::memory_order_acquire);
    }
    // Raised whenever an entry comes or goes (its clear mask aside).
    u64 MetadataKeysGeneration() const {
        return meta_keys_generation.load(std::memory_order_acquire);
    }
    // A shader's write of the entry at `address` done as a clear instead:
    // the clear mask is set whole (the generation moves), the skipped
    // update counted and, with the batch-conflict census on, the write
    // noted. False when there is no entry.
    bool SkipMetadataUpdate(u64 address);
    u64 SkippedMetadataUpdates() const {
        return skipped_meta_updates.load(std::memory_order_relaxed);
    }
    u64 MetadataCount();

    // --- the upscaler's input search (each call takes the cache lock) ------
    // The image starting exactly at `address` of `width` x `height` (and of
    // `format` unless Undefined) whose access tick is the largest, the later
    // id of the page's list on a tie; none for an address outside the page
    // table.
    Common::SlotId FindImageAtSize(u64 address, u32 width, u32 height, vk::Format format);
    // Guest addresses (not 0) of live images of that size and format, newest
    // access first; an address repeats when several images there match.
    std::vector<u64> FindAddressesOf(u32 width, u32 height, vk::Format format);
    // A use of the image now: its access tick and age stamp.
    void StampImage(Common::SlotId id);
    // "none", or the images starting at `address` in page-list order
    // ("{format} {w}x{h} (used {access tick})", comma separated); "none" for
    // an address at or above 2^40.
    std::string DescribeImagesAt(u64 address);
    // "none", or at most `limit` images of `width` x `height` at a guest
    // address other than 0, newest access first ("{address:#x} {format}
    // ({access tick})", comma separated).
    std::string DescribeRecentImages(u32 width, u32 height, u64 limit);

    // --- diagnostics (caller does not hold the cache lock) -----------------
    // Writes level 0, layer 0 of every image that starts at one of
    // `addresses` into "imgdump_{index}_{address}_{w}x{h}_{format}_{uid}.raw"
    // in the log folder (no header, rows packed); block-compressed and
    // multisampled images are skipped, so is a file that cannot be made.
    // An image deleted while the dump waits for the GPU is skipped (and its
    // partial file removed); addresses at or above 2^40 have no image.
    void DebugDumpImages(std::span<const u64> addresses, u32 dump_index);
    static std::string DumpFileName(u32 dump_index, const Image& image);
    // Rows of one dump piece: at most 16 MiB and half the download ring,
    // at least one row.
    static u32 DumpRowsPerPiece(u64 row_bytes, u64 ring_bytes);
    // Image-to-buffer copies the dumps recorded.
    u64 DumpPieces() const {
        return dump_pieces;
    }

    // A use of an image that is tracked and clean, as UpdateImage stamps it
    // (cache lock held): the texture bind memo's replay.
    void TouchBoundImage(Image& image) {
        image.touch_stamp = gc_tick;
        image_lru.Touch(image.lru_id, gc_tick);
    }

    // --- refresh ----------------------------------------------------------
    // Tracks the image again and uploads what changed in its guest bytes.
    void UpdateImage(Common::SlotId id);
    // The same under the cache lock held by the caller (RefreshLock), so a
    // target's use and its refresh take one lock.
    void UpdateImageLocked(Common::SlotId id);
    // The cache lock taken for a refresh; ORVANE_DRAW_COST times its wait.
    CacheLock RefreshLock();
    // The same under the cache lock held by the caller.
    void RefreshImage(Image& image);

    // --- registration and page tracking (cache lock held) -----------------
    void RegisterImage(Common::SlotId id);
    void UnregisterImage(Common::SlotId id);
    void TrackImage(Common::SlotId id);
    void UntrackImage(Common::SlotId id);
    void TrackImageHead(Common::SlotId id);
    void TrackImageTail(Common::SlotId id);
    void UntrackImageHead(Common::SlotId id);
    void UntrackImageTail(Common::SlotId id);

    // --- invalidation -----------------------------------------------------
    void InvalidateMemory(u64 address, u64 size);
    // The GPU wrote [address, address + size) as a buffer: the image that
    // starts at the address loads its bytes from the buffers again.
    void InvalidateMemoryFromGPU(u64 address, u64 size);
    // The same for every image the range meets.
    void InvalidateRangeFromGPU(u64 address, u64 size);
    void UnmapMemory(u64 address, u64 size);
    // ORVANE_BUFFER_IMAGE_ALIAS_DIAG: shader-written buffer bindings over
    // cached images are counted and logged (one line per kind of overlap).
    static bool BufferImageAliasDiag();
    void DiagBufferWriteOverImages(u64 address, u64 size, bool formatted);

    // --- collection and write-back ---------------------------------------
    // Once per GPU submission: write-backs, image and sampler collection,
    // then the GC tick advances.
    void OnSubmit();
    void GarbageCollectImages();
    // Deletes an untracked, unregistered image (cache lock held); its Vulkan
    // objects and id are released once the GPU has passed the current tick.
    void DeleteImage(Common::SlotId id);
    // Untrack, unregister and delete (cache lock held).
    void FreeImage(Common::SlotId id);
    // Queues a GPU-written image for the next write-back.
    void QueueImageDownload(Common::SlotId id);
    void ProcessDownloadImages();
    void DownloadImageMemory(Common::SlotId id, bool wait);

    // --- samplers ---------------------------------------------------------
    // `slot` receives the served sampler's descriptor-heap slot when native
    // bindings are current (from the draw thread, inside its draw), else
    // ~0.
    // Once the cache holds its limit of samplers (evicted ones the GPU may
    // still use included), or the device refuses one, a descriptor without
    // a sampler yet is served the cache's default sampler until collection
    // makes room.
    // A descriptor of a new sampler state past the device's bound of states
    // (SamplerStateBoundOf) is served the default sampler for good.
    vk::Sampler GetSampler(const AmdGpu::Sampler& sampler, BorderColorBuffer border,
                           u32* slot = nullptr);
    u64 SamplerLruId(const AmdGpu::Sampler& sampler, BorderColorBuffer border);
    bool TouchSamplers(std::span<const u64> ids, u64 generation);
    void GarbageCollectSamplers();

    // --- state --------------------------------------------------------------
    u64 AgeTick() const;
    Image& GetImage(Common::SlotId id) {
        return slot_images[id];
    }
    bool IsImageLive(Common::SlotId id) const {
        return slot_images.is_stored(id);
    }
    ImageViewSlots& ViewSlots() {
        return slot_image_views;
    }
    TileManager& Tiles() {
        return tile_manager;
    }
    BlitHelper& Blits() {
        return *blit_helper;
    }
    u64 GcTick() const {
        return gc_tick.load(std::memory_order_relaxed);
    }
    // One step of the age with which uses stamp images and samplers (once
    // per submission).
    void AdvanceAgeTick() {
        gc_tick.fetch_add(1, std::memory_order_relaxed);
    }
    u64 MemoryUsage() const {
        return memory_usage.load(std::memory_order_relaxed);
    }
    u64 SamplerCount() const;
    u64 SamplerGeneration() const {
        return sampler_generation.load(std::memory_order_acquire);
    }
    u64 StructureGeneration() const {
        return structure_generation.load(std::memory_order_acquire);
    }
    const ImageThresholds& GetImageThresholds() const {
        return image_thresholds;
    }
    // Collection against other figures (tests, simulated devices).
    void SetImageThresholds(const ImageThresholds& thresholds) {
        image_thresholds = thresholds;
    }
    const SamplerThresholds& GetSamplerThresholds() const {
        return sampler_thresholds;
    }
    void SetSamplerThresholds(const SamplerThresholds& thresholds) {
        sampler_thresholds = thresholds;
    }
    // The most samplers the cache holds at once: the device's allocation
    // limit less what the rest of the renderer may hold.
    u64 SamplerLimit() const {
        return sampler_limit;
    }
    void SetSamplerLimit(u64 limit) {
        sampler_limit = limit;
    }
    // The bound of distinct sampler states (SamplerStateBoundOf), and how
    // many were made since it was set.
    u64 SamplerStateBound() const {
        std::scoped_lock lock{sampler_mutex};
        return sampler_states.Bound();
    }
    u64 SamplerStateCount() const {
        std::scoped_lock lock{sampler_mutex};
        return sampler_states.Count();
    }
    void SetSamplerStateBound(u64 bound) {
        std::scoped_lock lock{sampler_mutex};
        sampler_states.SetBound(bound);
    }
    const PreparedImages* Prepared() const {
        return prepared.get();
    }
    const LookupCounters& Lookups() const {
        return lookups;
    }
    u32 PageImageCount(u64 page) const {
        return page_counts[page].load(std::memory_order_relaxed);
    }
    // The ids listed in a 1 MiB page, in list order.
    std::vector<u32> PageIds(u64 page) const;
    // Checks the page table against the registered images: "" when every
    // registered image is listed once in each of its pages, nothing else is
    // listed and the counters equal the list lengths; else what is wrong.
    std::string CheckPageTable() const;
    // Images whose release has not run yet, and those released but whose
    // ids are not back in the slots.
    u64 PendingReleases();
    // Image requests refused without an allocation attempt because the same
    // shape failed to allocate lately (the process's count: the memo is the
    // image owner's, RefusedImageMemo).
    u64 RefusedRepeats() const {
        return ImageRefusedRepeats();
    }

private:
    // FindImageKept's kept answer under the cache lock: true (the image
    // touched) while it holds.
    bool TouchKeptLocked(const KeptLookup& kept);
    // The TargetUse of a use just made, under the cache lock.
    TargetUse TargetUseLocked(Common::SlotId id, const Image& image, const ImageView& view) const;
    // UseRenderTarget under the cache lock; the image.
    Image& UseRenderTargetLocked(Common::SlotId id, const ImageDesc& desc);
    // FindImage; `perfect_match` (when given) tells whether the answer was a
    // registered image of the description's shape found by the page walk.
    Common::SlotId FindImageFor(ImageDesc& desc, bool exact_format, bool* perfect_match);
    using PageList = boost::container::small_vector<u32, 16>;
    struct PageBlock {
        std::array<PageList, 1024> lists;
    };
    using VisitList = boost::container::small_vector<Common::SlotId, 16>;
    // The page-watch removals of the CPU-write invalidation, applied after
    // it has released the cache lock.
    using DeferredUntracks = boost::container::small_vector<std::pair<u64, u64>, 8>;
    static inline thread_local DeferredUntracks* t_deferred_untracks = nullptr;

    static constexpr u64 kPageBits = 20;
    static constexpr u64 kAddressLimit = u64{1} << 40;
    static constexpr u64 kPages = kAddressLimit >> kPageBits;

    // Released images whose ids go back to the slots under the cache lock.
    struct ReleasedImages {
        std::mutex mutex;
        std::vector<u32> ids;
    };

    // The 1 MiB pages an image of [address, address + size) is listed in:
    // those it touches below 2^40; a range reaching past that is listed in
    // the last page too, and one beyond it only there, so that every image
    // a guest descriptor names is found again.
    static std::pair<u64, u64> PageSpan(u64 address, u64 size);
    const PageList* FindPageList(u64 page) const;
    PageList& PageListOf(u64 page);
    PageBlock* NewBlock();
    // Calls `func(id, image)` once for each image overlapping [begin, end).
    template <typename Func>
    void ForEachImageInRegion(u64 begin, u64 end, Func&& func);
    // Inserts a metadata entry unless the address has one (cache lock held);
    // true when inserted.
    bool InsertMetadata(u64 address, MetaDataInfo::Type type, u32 clear_mask);
    // Erases the image's metadata entries that no registered image shares
    // (cache lock held).
    void EraseMetadata(const Image& image);
    // The image standing for the stencil plane of a depth target (cache
    // lock held).
    Common::SlotId FindStencilPlane(const ImageDesc& desc);
    void QueueLinearTargetDownload(Common::SlotId id, const Image& image);
    // One region per level at the level's offset in the guest layout.
    static std::vector<vk::BufferImageCopy> GuestLayoutRegions(const Image& image);
    // Writes a GPU-written image into guest memory now (waiting for the GPU).
    void WriteBackBeforeFree(Common::SlotId id);
    // Frees an image whose bytes the replacing image does not carry.
    void FreeOverlapped(Common::SlotId id);
    Common::SlotId BuildRegistered(const ImageInfo& info);
    // The contents of a depth-colour recreation; false when they could not
    // be carried over.
    bool CopyDepthOverlap(Image& created, Image& cached);
    void LogUnresolvable(const ImageInfo& info, BindingType binding, const Image& old,
                         Common::SlotId merged) const;
    // Builds and registers an image; none when the device cannot allocate
    // it (logged).
    Common::SlotId CreateImage(const ImageInfo& info);
    void ReturnReleasedImages();
    void MarkMaybeCpuDirty(Image& image);
    void RemoveWatches(u64 address, u64 size);
    void ApplyTexReplace(Image& image);

    bool PreparedSlot(const PreparedImageKey& key, u32& slot) const;

    // Guarded by the sampler mutex.
    struct SamplerEntry {
        Sampler sampler;
    };
    u64 SamplerKey(const AmdGpu::Sampler& sampler, BorderColorBuffer border) const;
    void EvictSamplers(u64 cutoff, u64 budget);

    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    AmdGpu::Liverpool* liverpool;
    ImageBufferSource& buffers;
    PageManager& page_manager;
    const TextureCacheSwitches& switches;

    std::unique_ptr<BlitHelper> blit_helper;
    TileManager tile_manager;
    Common::SlotVector<Image, 1'048'576> slot_images;
    ImageViewSlots slot_image_views;
    tsl::robin_map<u64, Sampler> samplers;
    tsl::robin_set<u32> download_set;
    // Buffer ranges holding images' bytes, written back with the images
    // (under the download mutex).
    std::vector<ImageRange> download_ranges;
    // Changed under the cache lock; the collector peeks at it without the
    // lock to skip a pass that has nothing to do.
    std::atomic<u64> memory_usage{0};
    ImageThresholds image_thresholds{};
    u64 sampler_count = 0;
    SamplerThresholds sampler_thresholds{};
    u64 sampler_limit = 0;
    // Evicted samplers not yet destroyed (the GPU may still use them); the
    // deferred destruction counts down, so it shares the counter.
    std::shared_ptr<std::atomic<u64>> doomed_samplers = std::make_shared<std::atomic<u64>>(0);
    std::unique_ptr<Sampler> default_sampler;
    bool sampler_limit_logged = false;
    // Guarded by the sampler mutex.
    SamplerStateCensus sampler_states;
    bool sampler_states_logged = false;
    // Advanced by the command-processor thread without the cache lock; a
    // lookup from another thread stamps its image with it under the lock.
    std::atomic<u64> gc_tick{0};
    Common::LruCache<u32> image_lru;
    Common::LruCache<u64> sampler_lru;

    std::unique_ptr<PageBlock*[]> page_table;
    std::vector<std::unique_ptr<std::byte[]>> block_slabs;
    u64 slab_used = 0;
    std::unique_ptr<std::atomic<u32>[]> page_counts;

    std::mutex mutex;
    mutable std::mutex sampler_mutex;
    std::mutex download_mutex;
    std::unique_ptr<PreparedImages> prepared;
    std::atomic<u64> structure_generation{0};
    std::atomic<u64> sampler_generation{0};
    LookupCounters lookups{};
    std::shared_ptr<ReleasedImages> released = std::make_shared<ReleasedImages>();
    std::atomic<u64> pending_releases{0};
    u64 dump_pieces = 0; // command-processor thread

    // Under the cache mutex.
    tsl::robin_map<u64, MetaDataInfo> surface_metas;
    std::atomic<u64> meta_generation{0};
    std::atomic<u64> meta_keys_generation{0};
    std::atomic<u64> skipped_meta_updates{0};
    tsl::robin_set<u64> stencil_merge_set;
    tsl::robin_map<u64, Common::SlotId> stencil_shadows;
    u64 overlap_writebacks = 0;

    // The buffer-over-image diagnostic (under the cache mutex).
    struct AliasDiag {
        u64 written_binds = 0;
        u64 handled = 0;
        u64 missed = 0;
        u64 next_report = 1;
        tsl::robin_set<u64> reported;
    };
    AliasDiag alias_diag;
};

} // namespace VideoCore
