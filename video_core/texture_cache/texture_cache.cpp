// Construction and teardown, the page table with registration and page
// tracking, and image lookup.
#include "video_core/texture_cache/texture_cache.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/switches.h"
#include "core/startup_switches.h"
#include "video_core/amdgpu/diagnostics/mtb_census.h"
#include "video_core/page_manager/page_manager.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/blit_helper.h"
#include "video_core/texture_cache/guest_bytes.h"
#include "video_core/texture_cache/image_churn.h"

namespace VideoCore {

// Raised after a tracked range changes or an image is marked MaybeCpuDirty, so a number remembered
// from before no longer matches.
std::atomic<u64> g_image_epoch{0};

namespace {

// Signed, because ComputeImageThresholds subtracts these from a device size that may be smaller.
constexpr s64 kGiB = s64{1} << 30;
constexpr s64 kMiB = s64{1} << 20;

// Blocks handed out per slab. The table never needs more than its 1024
// first-level entries' worth of blocks, so slabs stay small and the first
// one costs little at construction.
constexpr u64 kSlabBlocks = 16;

// Rounds up to a multiple of 1024: 1 gives 1024, 1024 stays, 1025 gives 2048. The size is widened
// before the addition so that one near 4 GiB does not wrap. Registration adds this value and
// unregistration subtracts it, so both have to round alike.
u64 RoundedSize(u32 size) {
    return (u64{size} + 1023) & ~u64{1023};
}

} // namespace

// Three rising memory levels in bytes. With a budget and 16 GiB, d is 8 GiB, which gives low 4
// GiB, mid 11.2 GiB (16 - 4.8) and high 14.4 GiB (16 - 1.6). Without a budget the levels are
// fixed.
ImageThresholds ComputeImageThresholds(bool has_budget, u64 device_memory) {
    if (!has_budget) {
        return {0, static_cast<u64>(3 * kGiB / 2), static_cast<u64>(3 * kGiB)};
    }
    // The clamp keeps a huge reported size from turning negative in the signed type.
    const s64 c = static_cast<s64>(std::min<u64>(device_memory, u64{1} << 62));
    const s64 d = std::min(c, 8 * kGiB);
    // For 512 MiB, d equals c, and the levels are 0, about 205 MiB and about 410 MiB.
    if (c < kGiB) {
        // The formula's minimums turn negative here; their terms that stay
        // inside the device are kept, in rising order.
        return {0, static_cast<u64>(c - 6 * d / 10), static_cast<u64>(c - d / 5)};
    }
    const s64 low = (c - d) / 2;
    const s64 mid = std::max(3 * kGiB / 2, std::min(c - kGiB, c - 6 * d / 10));
    const s64 high = std::max(3 * kGiB, std::min(c - 512 * kMiB, c - d / 5));
    return {static_cast<u64>(low), static_cast<u64>(mid), static_cast<u64>(high)};
}

// Three quarters, seven eighths and fifteen sixteenths of the allocation limit: 4000 gives 3000,
// 3500 and 3750. The driver singled out here counts as 1024 whatever it reports, giving 768, 896
// and 960. The products are 64-bit, so a limit near the top of u32 does not wrap.
SamplerThresholds ComputeSamplerThresholds(vk::DriverId driver, u32 max_sampler_allocations) {
    const u64 l = static_cast<u32>(driver) == 28 ? 1024 : max_sampler_allocations;
    return {3 * l / 4, 7 * l / 8, 15 * l / 16};
}

u64 SamplerLimitOf(u32 max_sampler_allocations) {
    // The blit helper, the presenter, the tiling passes and the cache's
    // default sampler hold their own.
    constexpr u64 kReserved = 64;
    // 4000 gives 3936. At 128 or below, taking off the reserve would leave little or wrap below
    // zero, so half is used instead: 100 gives 50. The two rules meet at 64 for a limit of 128.
    return max_sampler_allocations > 2 * kReserved ? max_sampler_allocations - kReserved
                                                   : max_sampler_allocations / 2;
}

u64 SamplerStateBoundOf(vk::DriverId driver) {
    constexpr u64 kDriverCache = 4096;
    // The blit helper, the presenter, the tiling passes, the bindless
    // tables' and the cache's default samplers.
    constexpr u64 kReserved = 64;
    // 4032 for llvmpipe. The 0 for the others means no bound, and SamplerStateCensus then counts
    // nothing.
    return driver == vk::DriverId::eMesaLlvmpipe ? kDriverCache - kReserved : 0;
}

const TextureCacheSwitches& TextureCacheSwitches::Get() {
    using namespace Common::Switch;
    // The environment is read on the first call and kept, so later changes to it are not seen.
    static const TextureCacheSwitches switches = [] {
        TextureCacheSwitches s{};
        s.readback_linear = YesFlag(Env("TOVI_READBACK_LINEAR"), false);
        s.prepared_images = Exact(Env("ORVANE_PREPARED_IMAGES"));
        s.prepared_verify = Exact(Env("ORVANE_PREPARED_IMAGES_VERIFY"));
        s.prepared_local = Exact(Env("ORVANE_PREPARED_LOCAL"));
        s.age_raw = Flag(Env("ORVANE_TEX_AGE_RAW"));
        s.invalidate_precheck = Flag(Env("ORVANE_TEX_INVALIDATE_PRECHECK"));
        s.guest_spin = Flag(Env("ORVANE_TEX_GUEST_SPIN"));
        s.untrack_outside = Flag(Env("ORVANE_TEX_UNTRACK_OUTSIDE"));
        s.download_probe = Flag(Env("ORVANE_IMAGE_DOWNLOAD_PROBE"));
        const char* bias = Env("ORVANE_TEX_LOD_BIAS");
        s.lod_bias = bias != nullptr ? std::strtod(bias, nullptr) : 0.0;
        // A number too large for a double, such as 1e999, also arrives here as infinity. Text that
        // is no number at all has already become 0.
        if (!std::isfinite(s.lod_bias)) {
            s.lod_bias = 0.0; // "nan" or "inf" is no bias to add
        }
        return s;
    }();
    return switches;
}

TextureCache::TextureCache(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_,
                           AmdGpu::Liverpool* liverpool_, ImageBufferSource& buffers_,
                           PageManager& page_manager_)
    : instance{instance_}, scheduler{scheduler_}, liverpool{liverpool_}, buffers{buffers_},
      page_manager{page_manager_}, switches{TextureCacheSwitches::Get()},
      blit_helper{std::make_unique<BlitHelper>(instance_, scheduler_)},
      tile_manager{instance_, scheduler_, buffers_.StagingBuffer()} {
    samplers.max_load_factor(0.5f);
    // One pointer for each GiB below kAddressLimit, all null at first. A null entry means that no
    // image has been registered in that part, and its block is made by PageListOf when needed.
    page_table = std::make_unique<PageBlock*[]>(kAddressLimit >> 30);
    // NewBlock takes storage from the last slab without testing for an empty list, so the first
    // slab has to exist before any registration.
    block_slabs.push_back(
        std::make_unique_for_overwrite<std::byte[]>(kSlabBlocks * sizeof(PageBlock)));
    page_counts = std::make_unique<std::atomic<u32>[]>(kPages);
    // The pointer stays null with the switch off, and the lookups test it to decide whether the
    // memo is in use.
    if (switches.prepared_images) {
        prepared = std::make_unique<PreparedImages>();
        prepared->verify = switches.prepared_verify;
        prepared->local = switches.prepared_local;
    }
    const u32 max_samplers = instance.GetLimits().maxSamplerAllocationCount;
    sampler_thresholds = ComputeSamplerThresholds(instance.GetDriverID(), max_samplers);
    sampler_limit = SamplerLimitOf(max_samplers);
    // The bound comes before the first Admit: with a bound of 0 the census counts nothing, and the
    // default sampler's state would be missed.
    sampler_states.SetBound(SamplerStateBoundOf(instance.GetDriverID()));
    default_sampler = std::make_unique<Sampler>(instance, AmdGpu::Sampler{}, 0);
    sampler_states.Admit(default_sampler->StateFingerprint());
    image_thresholds =
        ComputeImageThresholds(instance.IsMemoryBudgetSupported(), instance.GetTotalMemoryBudget());
}

TextureCache::~TextureCache() {
    // Recording still in progress on the worker is finished before the members are taken apart.
    if (scheduler.GetRecordingWorker() != nullptr) {
        scheduler.DrainRecording();
    }
    {
        std::scoped_lock lock{sampler_mutex};
        samplers.clear();
    }
    // The slabs are plain byte arrays and do not run destructors, so each block is destroyed by
    // hand here while its storage still exists.
    for (u64 i = 0; i < (kAddressLimit >> 30); ++i) {
        if (page_table[i] != nullptr) {
            std::destroy_at(page_table[i]);
        }
    }
    // Views go before the images they were made on: the slot vectors are
    // members in that order.
}

// ---------------------------------------------------------------------------
// Page table

TextureCache::PageBlock* TextureCache::NewBlock() {
    // Blocks are cut from slabs of kSlabBlocks. Growing block_slabs moves the owning pointers but
    // not the bytes they own, so addresses already stored in page_table stay valid. Blocks are not
    // handed back before the destructor.
    if (slab_used == kSlabBlocks) {
        block_slabs.push_back(
            std::make_unique_for_overwrite<std::byte[]>(kSlabBlocks * sizeof(PageBlock)));
        slab_used = 0;
    }
    std::byte* storage = block_slabs.back().get() + slab_used * sizeof(PageBlock);
    ++slab_used;
    // The slab was allocated without being cleared, so each block is cleared as it is handed out
    // and the unused rest of the slab stays untouched.
    std::memset(storage, 0, sizeof(PageBlock));
    return std::construct_at(reinterpret_cast<PageBlock*>(storage));
}

// First and last page of a range, both inclusive, so callers loop with <=. A size of 0 counts as
// one byte. A range that wraps past 2^64 ends at the last page, and anything beyond the table is
// clamped onto that page, so the results are valid indices.
std::pair<u64, u64> TextureCache::PageSpan(u64 address, u64 size) {
    const u64 end = address + std::max<u64>(size, 1) - 1;
    const u64 first = std::min(address >> kPageBits, kPages - 1);
    const u64 last = end < address ? kPages - 1 : std::min(end >> kPageBits, kPages - 1);
    return {first, last};
}

// Null when the page's block was never made; a page whose images are all gone gives an empty list
// instead. The acquire load pairs with the release store in PageListOf, so a block seen here is
// fully built. That covers the pointer alone, not changes to the list.
const TextureCache::PageList* TextureCache::FindPageList(u64 page) const {
    const PageBlock* block =
        std::atomic_ref<PageBlock*>(page_table[page >> 10]).load(std::memory_order_acquire);
    if (block == nullptr) {
        return nullptr;
    }
    return &block->lists[page & 1023];
}

// Like FindPageList, but makes the missing block. The entry is tested with a plain read, so two
// threads must not call this at the same time. The block is stored after it is built, for the sake
// of concurrent readers.
TextureCache::PageList& TextureCache::PageListOf(u64 page) {
    PageBlock*& entry = page_table[page >> 10];
    if (entry == nullptr) {
        PageBlock* block = NewBlock();
        std::atomic_ref<PageBlock*>(entry).store(block, std::memory_order_release);
    }
    return entry->lists[page & 1023];
}

std::vector<u32> TextureCache::PageIds(u64 page) const {
    const PageList* list = FindPageList(page);
    return list == nullptr ? std::vector<u32>{} : std::vector<u32>(list->begin(), list->end());
}

// Compares the page lists and counters with the registered images and returns the first difference
// as text, or an empty string when they agree. Expected pairs of page and image are collected
// first, then struck off as the lists are walked.
std::string TextureCache::CheckPageTable() const {
    tsl::robin_map<u64, u32> expected;
    for (auto it = slot_images.begin(); it != slot_images.end(); ++it) {
        const Image& image = *it;
        if ((image.flags & ImageFlagBits::Registered) == 0) {
            continue;
        }
        const auto [first, last] = PageSpan(image.info.guest_address, image.info.guest_size);
        for (u64 page = first; page <= last; ++page) {
            // Page and image index share one key, the index in the low 20 bits: page 3 with image
            // 5 is 0x300005. Indices therefore have to stay below 2^20.
            expected[(page << 20) | it.Id().index] += 1;
        }
    }
    u64 listed = 0;
    for (u64 i = 0; i < (kAddressLimit >> 30); ++i) {
        const PageBlock* block = page_table[i];
        for (u64 j = 0; j < 1024; ++j) {
            const u64 page = (i << 10) | j;
            const u32 count = page_counts[page].load(std::memory_order_relaxed);
            const u64 size = block == nullptr ? 0 : block->lists[j].size();
            // Checked before the missing block is skipped, so a counter left above zero on a page
            // without a block is reported too.
            if (count != size) {
                return fmt::format("page {:#x}: counter {} but {} ids", page, count, size);
            }
            if (block == nullptr) {
                continue;
            }
            for (const u32 id : block->lists[j]) {
                const auto found = expected.find((page << 20) | id);
                if (found == expected.end() || found->second != 1) {
                    return fmt::format("page {:#x}: id {} is not a registered image of it "
                                       "or is listed twice",
                                       page, id);
                }
                // Struck off at once, so a second listing of the same image on this page finds
                // nothing and is reported.
                expected.erase(found);
                ++listed;
            }
        }
    }
    // What is left was expected from a registered image but stood in no list.
    if (!expected.empty()) {
        const u64 key = expected.begin()->first;
        return fmt::format("page {:#x}: registered image {} is missing", key >> 20, key & 0xFFFFF);
    }
    static_cast<void>(listed);
    return "";
}

// ---------------------------------------------------------------------------
// Registration and page tracking

void TextureCache::RegisterImage(Common::SlotId id) {
    Image& image = slot_images[id];
    AmdGpu::MtbCensus::NoteEvent(AmdGpu::MtbCensus::ImgRegister, image.info.guest_address,
                                 image.info.guest_address + image.info.guest_size);
    ASSERT_MSG((image.flags & ImageFlagBits::Registered) == 0,
               "Trying to register an already registered image");
    // From here on UnregisterImage is the way back: it undoes the flag, the memory sum, the LRU
    // entry and the page lists, using the same address and size. Those two must not change while
    // the image is registered.
    image.flags |= ImageFlagBits::Registered;
    memory_usage += RoundedSize(image.info.guest_size);
    image.lru_id = image_lru.NewItem();
    image_lru.Insert(image.lru_id, id.index, gc_tick);
    image.touch_stamp = gc_tick;
    const auto [first, last] = PageSpan(image.info.guest_address, image.info.guest_size);
    for (u64 page = first; page <= last; ++page) {
        PageList& list = PageListOf(page);
        // The neighbours are told before the new id is added, so the image does not count itself.
        // One that shares several pages is raised once per page, which does no harm because
        // FindImageFor compares the counter just for equality.
        for (const u32 other : list) {
            Image& neighbour = slot_images[Common::SlotId{other}];
            neighbour.overlap_counter.fetch_add(1, std::memory_order_acq_rel);
            TexTable::KillImage(neighbour.tex_table_stamp, neighbour.tex_table_slot);
        }
        // Newer images stand behind older ones, and this order counts: FindImageFor keeps the last
        // match it walks past.
        list.push_back(id.index);
        page_counts[page].fetch_add(1, std::memory_order_acq_rel);
    }
    // Raised after the lists are complete, so answers remembered under the earlier generation are
    // looked up again.
    InvalidatePreparedImages();
    LogImageChurn("Register", image);
}

// Takes the image out of the lists, the LRU and the memory sum but leaves it in slot_images;
// erasing the slot is up to the caller. Calling it for an image that is not registered trips the
// assertion.
void TextureCache::UnregisterImage(Common::SlotId id) {
    AmdGpu::MtbCensus::NoteEvent(AmdGpu::MtbCensus::ImgUnregister);
    Image& image = slot_images[id];
    ASSERT_MSG((image.flags & ImageFlagBits::Registered) != 0,
               "Trying to unregister an already unregistered image");
    image.flags &= ~ImageFlagBits::Registered;
    TexTable::KillImage(image.tex_table_stamp, image.tex_table_slot);
    image_lru.Free(image.lru_id);
    memory_usage -= RoundedSize(image.info.guest_size);
    const auto [first, last] = PageSpan(image.info.guest_address, image.info.guest_size);
    for (u64 page = first; page <= last; ++page) {
        PageBlock* block = page_table[page >> 10];
        if (block == nullptr) {
            UNREACHABLE_MSG("Unregistering unregistered page=0x{:x}", page << 12);
        }
        PageList& list = block->lists[page & 1023];
        const auto found = std::find(list.begin(), list.end(), id.index);
        ASSERT_MSG(found != list.end(), "Unregistering unregistered image in page=0x{:x}",
                   page << 12);
        list.erase(found);
        // The image itself is already erased from the list, so this reaches the others alone.
        // Their counters change because a lookup over their range may now have a different answer.
        for (const u32 other : list) {
            Image& neighbour = slot_images[Common::SlotId{other}];
            neighbour.overlap_counter.fetch_add(1, std::memory_order_acq_rel);
            TexTable::KillImage(neighbour.tex_table_stamp, neighbour.tex_table_slot);
        }
        page_counts[page].fetch_sub(1, std::memory_order_acq_rel);
    }
    InvalidatePreparedImages();
    LogImageChurn("Unregister", image);
}

namespace {
// Called after the new state is stored; the release half of the operation makes that state visible
// to a thread that reads the raised number with acquire.
void BumpEpoch() {
    g_image_epoch.fetch_add(1, std::memory_order_acq_rel);
}

// Only the part of a range inside the guest address space has pages to
// watch: a descriptor may place an image past its end.
std::pair<u64, u64> GuestPart(u64 address, u64 size, u64 limit) {
    // With a limit of 0x1000, address 0xF00 and size 0x200 give {0xF00, 0x100}. A start beyond the
    // limit, or a sum that wraps round to below the start, gives length 0.
    const u64 begin = std::min(address, limit);
    const u64 end = std::min(address + size, limit);
    return {begin, end - std::min(begin, end)};
}

template <bool track>
void WatchPages(PageManager& pages, u64 address, u64 size, u64 limit) {
    const auto [begin, length] = GuestPart(address, size, limit);
    if (length != 0) {
        pages.UpdatePageWatchers<track>(begin, length);
    }
}
} // namespace

// The range is clipped as in WatchPages. While t_deferred_untracks points to a list, the range is
// collected there and the page manager is not called, so the watches stay until that list is
// worked off.
void TextureCache::RemoveWatches(u64 raw_address, u64 raw_size) {
    const auto [address, size] = GuestPart(raw_address, raw_size, kAddressLimit);
    if (size == 0) {
        return;
    }
    if (t_deferred_untracks != nullptr) {
        t_deferred_untracks->emplace_back(address, size);
        return;
    }
    page_manager.UpdatePageWatchers<false>(address, size);
}

// Makes the watched range [track_addr, track_addr_end) cover the whole image. Zero in either field
// means that nothing is tracked; otherwise the missing head or tail alone is added, so pages
// already watched are not watched twice.
void TextureCache::TrackImage(Common::SlotId id) {
    Image& image = slot_images[id];
    const u64 begin = image.info.guest_address;
    const u64 end = begin + image.info.guest_size;
    if ((image.flags & ImageFlagBits::Registered) == 0 ||
        (image.track_addr == begin && image.track_addr_end == end)) {
        return;
    }
    if (image.track_addr == 0 || image.track_addr_end == 0) {
        // The range is recorded before its pages are watched, so no page is watched for this image
        // while the image still says it is untracked.
        image.track_addr = begin;
        BumpEpoch();
        image.track_addr_end = end;
        BumpEpoch();
        WatchPages<true>(page_manager, begin, end - begin, kAddressLimit);
        return;
    }
    if (begin < image.track_addr) {
        TrackImageHead(id);
    }
    if (image.track_addr_end < end) {
        TrackImageTail(id);
    }
}

// Extends the watched range down to the image's start: with the image at 0x10000 and the range
// starting at 0x12000, 0x2000 bytes from 0x10000 are added. The image must already be tracked, as
// TrackImage makes sure.
void TextureCache::TrackImageHead(Common::SlotId id) {
    Image& image = slot_images[id];
    const u64 begin = image.info.guest_address;
    if ((image.flags & ImageFlagBits::Registered) == 0 || image.track_addr == begin) {
        return;
    }
    ASSERT(image.track_addr != 0 && begin < image.track_addr);
    const u64 old = image.track_addr;
    image.track_addr = begin;
    BumpEpoch();
    WatchPages<true>(page_manager, begin, old - begin, kAddressLimit);
}

// The mirror of TrackImageHead: watches the bytes from the old end of the range up to the image's
// end, and likewise needs an image that is already tracked.
void TextureCache::TrackImageTail(Common::SlotId id) {
    Image& image = slot_images[id];
    const u64 end = image.info.guest_address + image.info.guest_size;
    if ((image.flags & ImageFlagBits::Registered) == 0 || image.track_addr_end == end) {
        return;
    }
    ASSERT(image.track_addr_end != 0 && image.track_addr_end < end);
    const u64 old = image.track_addr_end;
    image.track_addr_end = end;
    BumpEpoch();
    WatchPages<true>(page_manager, old, end - old, kAddressLimit);
}

void TextureCache::UntrackImage(Common::SlotId id) {
    Image& image = slot_images[id];
    if (image.track_addr == 0 || image.track_addr_end == 0) {
        return;
    }
    // Both fields go to zero first, so the image counts as untracked before any watch is removed.
    const u64 begin = std::exchange(image.track_addr, 0);
    const u64 end = std::exchange(image.track_addr_end, 0);
    BumpEpoch();
    // The range can be empty when UntrackImageHead or UntrackImageTail has just shrunk it to
    // nothing; those remove the last piece themselves.
    if (begin < end) {
        RemoveWatches(begin, end - begin);
    }
}

// Records that the CPU may have written the image unnoticed. A hash of 0 means none was taken yet;
// an existing one is kept. The head and tail functions call this before they remove their watches,
// so the hash is taken while those are still in place.
void TextureCache::MarkMaybeCpuDirty(Image& image) {
    if (image.hash == 0) {
        image.hash = HashGuestBytes(image.info.guest_address, image.info.guest_size);
    }
    image.flags |= ImageFlagBits::MaybeCpuDirty;
    BumpEpoch();
    TexTable::KillImage(image.tex_table_stamp, image.tex_table_slot);
}

// Stops watching the image's first page. Does nothing when the image is untracked or its head has
// already been given up.
void TextureCache::UntrackImageHead(Common::SlotId id) {
    Image& image = slot_images[id];
    const u64 begin = image.info.guest_address;
    if (image.track_addr == 0 || image.track_addr_end == 0 || begin < image.track_addr) {
        return;
    }
    // The first page boundary strictly above the start: with pages of 0x1000, both 0x1000 and
    // 0x1234 give 0x2000. The mask needs the page size to be a power of two.
    const u64 boundary = (begin + 1 + PageManager::PageSize - 1) & ~(PageManager::PageSize - 1);
    image.track_addr = boundary;
    BumpEpoch();
    // Nothing is watched any more, so later writes would go unseen: the image is marked before its
    // range is cleared. UntrackImage finds an empty range here and removes no watches, which
    // leaves the first page to the call below.
    if (image.track_addr == image.track_addr_end) {
        MarkMaybeCpuDirty(image);
        UntrackImage(id);
    }
    RemoveWatches(begin, boundary - begin);
}

// Stops watching the page that holds the image's end. Does nothing when the image is untracked or
// its tail has already been given up.
void TextureCache::UntrackImageTail(Common::SlotId id) {
    Image& image = slot_images[id];
    const u64 end = image.info.guest_address + image.info.guest_size;
    if (image.track_addr == 0 || image.track_addr_end == 0 || image.track_addr_end < end) {
        return;
    }
    // Rounds down to the page start: with pages of 0x1000, an end of 0x5800 gives 0x5000, and the
    // 0x800 bytes from there lose their watch.
    const u64 tail = end & ~(PageManager::PageSize - 1);
    image.track_addr_end = tail;
    BumpEpoch();
    if (image.track_addr == image.track_addr_end) {
        MarkMaybeCpuDirty(image);
        UntrackImage(id);
    }
    RemoveWatches(tail, end & (PageManager::PageSize - 1));
}

// ---------------------------------------------------------------------------
// Lookup

u64 TextureCache::AgeTick() const {
    const u64 tick = scheduler.CurrentTick();
    if (switches.age_raw) {
        return tick;
    }
    // Flushes that were forced do not make images older: tick 100 with 30 forced flushes is age
    // 70. The min stops the result at 0 instead of letting it wrap.
    return tick - std::min(tick, scheduler.forced_flushes.load(std::memory_order_relaxed));
}

// Called for each registration and unregistration. The structure generation guards the answers
// kept by callers (KeptLookup) and is raised whether or not the memo exists; the memo has a
// counter of its own.
void TextureCache::InvalidatePreparedImages() {
    structure_generation.fetch_add(1, std::memory_order_acq_rel);
    if (prepared) {
        const u64 before = prepared->generation.fetch_add(1, std::memory_order_acq_rel);
        // The counter has just wrapped to 0. Going on would let very old entries match a
        // generation again, so the process stops here.
        if (before == ~u64{0}) {
            UNREACHABLE_MSG("PreparedImages generation exhausted");
        }
    }
}

namespace {

// Levels first, then layers.
bool FewerResources(const ImageInfo& have, const ImageInfo& want) {
    // The pairs compare by levels, and by layers just when the levels are equal: {1, 6} is fewer
    // than {2, 1}, while {3, 1} is not fewer than {2, 6}.
    return std::pair{have.levels, have.layers} < std::pair{want.levels, want.layers};
}

// Same guest range and extent with compatible formats. Levels and layers are left out; callers
// check them with FewerResources. A 1x1x1 request matches an image of any type, since a single
// texel looks the same in each.
bool SameShape(const ImageInfo& image, const ImageInfo& want) {
    const bool point = want.width == 1 && want.height == 1 && want.depth == 1;
    return image.guest_address == want.guest_address && image.guest_size == want.guest_size &&
           image.width == want.width && image.height == want.height && image.depth == want.depth &&
           IsVulkanFormatCompatible(image.pixel_format, want.pixel_format) &&
           (image.type == want.type || point);
}

} // namespace

bool TextureCache::FitsDevice(const ImageInfo& info) const {
    const vk::PhysicalDeviceLimits& limits = instance.GetLimits();
    // The limit for the image's type is applied to width, height and depth alike; types other than
    // 1D and 3D use the 2D limit.
    const u32 side = info.type == AmdGpu::ImageType::Color3D   ? limits.maxImageDimension3D
                     : info.type == AmdGpu::ImageType::Color1D ? limits.maxImageDimension1D
                                                               : limits.maxImageDimension2D;
    const bool fits = info.width <= side && info.height <= side && info.depth <= side &&
                      info.layers <= limits.maxImageArrayLayers;
    if (!fits) {
        static std::atomic_flag logged;
        if (!logged.test_and_set(std::memory_order_relaxed)) {
            LOG_WARNING(Render_Vulkan,
                        "Image {}x{}x{} of {} layers at {:#x} is beyond the device's limits "
                        "(side {}, layers {}): it gets no image (logged once)",
                        info.width, info.height, info.depth, info.layers, info.guest_address, side,
                        limits.maxImageArrayLayers);
        }
    }
    return fits;
}

// A compatible format is enough here, unlike a FindImageFor call with exact_format set. More
// levels or layers than asked for are fine too.
bool TextureCache::IsPerfectMatch(const ImageInfo& info, Common::SlotId id) const {
    const ImageInfo& have = slot_images[id].info;
    return SameShape(have, info) && !FewerResources(have, info);
}

// Picks one of 4096 memo places, or returns false for a key that is not to be remembered. Address
// 0x12300 with format 1 gives 0x123 ^ 0 ^ 8 = 0x12B. Different keys can share a place, so the
// caller has to compare the whole key.
bool TextureCache::PreparedSlot(const PreparedImageKey& key, u32& slot) const {
    if (key.address == 0 || key.address >= kAddressLimit || key.size == 0 ||
        key.address + key.size > kAddressLimit || key.format == 0) {
        return false;
    }
    slot = static_cast<u32>(((key.address >> 8) ^ (key.address >> 25) ^ (u64{key.format} << 3)) &
                            0xFFF);
    return true;
}

// Inserts and registers an image, or returns an empty id when its memory could not be allocated,
// which callers have to test. FindImageFor calls it with the cache lock held, and the registration
// raises the generations.
Common::SlotId TextureCache::CreateImage(const ImageInfo& info) {
    ReturnReleasedImages();
    const Common::SlotId id =
        slot_images.insert(instance, scheduler, blit_helper.get(), slot_image_views, info);
    if (slot_images[id].AllocationFailed()) {
        // Never registered, viewed or used: its slot goes at once. A shape
        // refused lately is refused again without an allocation
        // (RefusedImageMemo).
        slot_images.erase(id);
        return {};
    }
    RegisterImage(id);
    return id;
}

// Takes the cache mutex itself, unlike CreateImage. The image is not registered, so it stands in
// no page list and in no LRU, and address lookups do not find it.
Common::SlotId TextureCache::CreatePrivateImage(const ImageInfo& info) {
    std::scoped_lock lock{mutex};
    ReturnReleasedImages();
    const Common::SlotId id =
        slot_images.insert(instance, scheduler, nullptr, slot_image_views, info);
    if (slot_images[id].AllocationFailed()) {
        slot_images.erase(id);
        return {};
    }
    slot_images[id].flags = 0;
    return id;
}

// Returns the image for the descriptor, making one if needed, or an empty id when the device
// cannot allocate it. When the answer is part of a larger image, desc.view_info is moved to the
// level or layer that holds it.
Common::SlotId TextureCache::FindImage(ImageDesc& desc, bool exact_format) {
    return FindImageFor(desc, exact_format, nullptr);
}

// Confirms an earlier answer without walking the pages; the caller holds the lock. An unchanged
// generation means no image has been registered or unregistered since.
bool TextureCache::TouchKeptLocked(const KeptLookup& kept) {
    if (kept.generation != structure_generation.load(std::memory_order_acquire) ||
        !slot_images.is_stored(kept.id)) {
        return false;
    }
    Image& image = slot_images[kept.id];
    // A slot can be given to another image after the first is freed, so the uid is compared as
    // well as the id.
    if (image.uid != kept.uid || (image.flags & ImageFlagBits::Registered) == 0) {
        return false;
    }
    // The same ageing steps as at the end of FindImageFor; without them an image found this way
    // again and again would look unused.
    image.access_tick = AgeTick();
    image.touch_stamp = gc_tick;
    image_lru.Touch(image.lru_id, gc_tick);
    if (!Common::g_lean) {
        ++lookups.calls;
        ++lookups.perfect;
    }
    return true;
}

Common::SlotId TextureCache::FindRenderTargetKept(ImageDesc& desc, KeptLookup& kept,
                                                  TargetUse& use) {
    if (kept.valid && !prepared) {
        // One lock covers the check, the use as a target and the view, so the image cannot be
        // replaced between these steps.
        const CacheLock lock = RefreshLock();
        if (TouchKeptLocked(kept)) {
            const Common::SlotId id = kept.id;
            Image& image = UseRenderTargetLocked(id, desc);
            use = TargetUseLocked(id, image, image.FindView(desc.view_info, false));
            // Set after the assignment above, which overwrites the whole of use.
            use.kept = true;
            return id;
        }
        // Cleared so that FindImageKept does not repeat the check that has just failed.
        kept.valid = false;
    }
    const Common::SlotId id = FindImageKept(desc, kept);
    // With an empty id, use is left as the caller passed it.
    if (id) {
        FindRenderTarget(id, desc, use);
    }
    return id;
}

Common::SlotId TextureCache::FindImageKept(ImageDesc& desc, KeptLookup& kept) {
    if (kept.valid && !prepared) {
        CacheLock lock{*this};
        if (TouchKeptLocked(kept)) {
            return kept.id;
        }
    }
    kept.valid = false;
    // The generation before the lookup: a lookup that registers an image
    // bumps it, so such an answer is found again by the next lookup.
    const u64 generation = structure_generation.load(std::memory_order_acquire);
    bool perfect = false;
    const Common::SlotId id = FindImageFor(desc, false, &perfect);
    // An image found by overlap or newly made is not kept: its answer may come with changes to the
    // view that a kept id would not repeat.
    if (id && perfect && !prepared) {
        // FindImageFor has released its lock by now, so the image may be gone already. If the
        // structure changed in between, the generation read before the lookup is out of date and
        // the next use refuses the kept answer.
        CacheLock lock{*this};
        if (slot_images.is_stored(id)) {
            kept = {id, slot_images[id].uid, generation, true};
        }
    }
    return id;
}

// Tries four ways in turn: the memo, a walk of the page lists for an image of the same shape, a
// merge with images that overlap the range, and a new image. Whatever is found is marked as used;
// an exact match may go into the memo.
Common::SlotId TextureCache::FindImageFor(ImageDesc& desc, bool exact_format, bool* perfect_match) {
    const ImageInfo& info = desc.info;
    ASSERT(info.guest_address != 0);
    CacheLock lock{*this};

    // Everything that can change the answer belongs in the key, including the kind of use and
    // whether the format has to be exact.
    const PreparedImageKey key{info.guest_address,
                               info.guest_size,
                               info.width,
                               info.height,
                               info.depth,
                               static_cast<u64>(info.type),
                               static_cast<u32>(info.pixel_format),
                               info.levels,
                               info.layers,
                               static_cast<u32>(desc.type),
                               exact_format};
    u32 memo_slot = 0;
    const bool has_slot = prepared && PreparedSlot(key, memo_slot);
    u64 generation = 0;
    bool hit = false;
    Common::SlotId memo_id{};
    u64 memo_uid = 0;
    if (prepared) {
        ++prepared->calls;
        // Read before the lookup starts, so that a structural change on the way shows when the
        // result is about to be stored.
        generation = prepared->generation.load(std::memory_order_acquire);
        if (has_slot) {
            const PreparedImage& entry = prepared->entries[memo_slot];
            // An entry from an older generation can still serve if it was stored as local and its
            // image's overlap counter has not moved. Say an unrelated image is registered
            // elsewhere and the generation goes from 7 to 8: the entry made at 7 remains good,
            // because no image sharing its pages came or went.
            const bool local_use = entry.generation != generation;
            bool usable = entry.key == key && (!local_use || entry.local) && entry.image_id &&
                          entry.image_uid != 0 && slot_images.is_stored(entry.image_id);
            if (usable) {
                const Image& image = slot_images[entry.image_id];
                usable = image.uid == entry.image_uid &&
                         (image.flags & ImageFlagBits::Registered) != 0 &&
                         (image.flags & ImageFlagBits::Picked) == 0 &&
                         (!local_use || image.overlap_counter.load(std::memory_order_acquire) ==
                                            entry.overlap_counter);
            }
            if (usable) {
                hit = true;
                memo_id = entry.image_id;
                memo_uid = entry.image_uid;
                ++prepared->hit;
                if (local_use) {
                    ++prepared->local_hit;
                }
            }
        }
        if (!hit) {
            ++prepared->fallback;
        }
    }

    Common::SlotId perfect{};
    VisitList candidates;
    u64 pages = 0;
    const ImageViewInfo view_before = desc.view_info;
    if (hit) {
        perfect = memo_id;
    }
    if (!hit || prepared->verify) {
        const u64 begin = info.guest_address;
        const u64 end = begin + info.guest_size;
        const auto [first, last] = PageSpan(begin, info.guest_size);
        for (u64 page = first; page <= last; ++page) {
            ++pages;
            const PageList* list = FindPageList(page);
            if (list == nullptr) {
                continue;
            }
            for (const u32 index : *list) {
                Image& image = slot_images[Common::SlotId{index}];
                // An image stands in the list of each page it touches; the Picked flag lets it in
                // once, however many of the walked pages it spans.
                if ((image.flags & ImageFlagBits::Picked) != 0) {
                    continue;
                }
                // Sharing a page is not enough, the byte ranges have to overlap. Both are half
                // open, so an image that ends exactly where this one begins is left out.
                if (image.info.guest_address < end &&
                    image.info.guest_address + image.info.guest_size > begin) {
                    image.flags |= ImageFlagBits::Picked;
                    candidates.push_back(Common::SlotId{index});
                }
            }
        }
        // The flag is borrowed for the walk above and has to be cleared before anything else looks
        // at it, or the next lookup would pass these images over.
        for (const Common::SlotId id : candidates) {
            slot_images[id].flags &= ~ImageFlagBits::Picked;
        }
        Common::SlotId walked{};
        // The last match wins. An image with too few levels or layers is accepted here and sorted
        // out further down.
        for (const Common::SlotId id : candidates) {
            const ImageInfo& have = slot_images[id].info;
            if (SameShape(have, info) &&
                (!exact_format || have.pixel_format == info.pixel_format)) {
                walked = id;
            }
        }
        if (!hit) {
            perfect = walked;
        }
    }

    Common::SlotId result = perfect;
    bool from_overlap = false;
    s32 view_mip = -1;
    s32 view_slice = -1;
    if (!result) {
        // Overlap resolution: each candidate in walk order against the
        // running result. A candidate freed or rebuilt on the way (ids come
        // back only after the GPU is past their release) is skipped by uid.
        boost::container::small_vector<u64, 16> uids;
        for (const Common::SlotId id : candidates) {
            uids.push_back(slot_images[id].uid);
        }
        Common::SlotId merged{};
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            const Common::SlotId id = candidates[i];
            if (id == merged || !slot_images.is_stored(id) || slot_images[id].uid != uids[i] ||
                (slot_images[id].flags & ImageFlagBits::Registered) == 0) {
                continue;
            }
            // Compared with what has been merged so far, or with the request while nothing has. It
            // is a copy because ResolveOverlap may free or replace images while it works.
            const ImageInfo against = merged ? slot_images[merged].info : info;
            const OverlapResult resolved = ResolveOverlap(against, desc.type, id, merged);
            if (resolved.image) {
                // The merged image takes part in the comparisons that follow. Mip and slice
                // describe the latest resolution alone, so they are overwritten or reset with each
                // candidate.
                merged = resolved.image;
                view_mip = resolved.mip;
                view_slice = resolved.slice;
            } else {
                view_mip = -1;
                view_slice = -1;
            }
        }
        result = merged;
        from_overlap = bool(merged);
    }
    if (result) {
        const ImageInfo& have = slot_images[result].info;
        // A merged image in another format is passed over but left in the cache. One with fewer
        // levels or layers than asked for is freed first, and in both cases a new image is made
        // below.
        if (exact_format && have.pixel_format != info.pixel_format) {
            result = {};
        } else if (FewerResources(have, info)) {
            FreeOverlapped(result);
            LOG_WARNING(Render_Vulkan, "Image overlap resolve failed");
            result = {};
            perfect = {};
        }
    }
    if (!result) {
        ++lookups.created;
        from_overlap = false;
        result = CreateImage(info);
        if (!result) {
            // The device cannot allocate it (logged): no image.
            return {};
        }
    } else if (from_overlap && result != perfect) {
        // The request is part of a larger image: a mip of 2 makes the view start at level 2.
        // Values of 0 and -1 leave the view alone.
        if (view_mip > 0) {
            desc.view_info.base_level = static_cast<u32>(view_mip);
        }
        if (view_slice > 0) {
            desc.view_info.base_layer = static_cast<u32>(view_slice);
        }
    }

    Image& image = slot_images[result];
    // Each successful lookup renews the image's age for the collector, whether it came from the
    // memo, the walk, a merge or a creation.
    image.access_tick = AgeTick();
    image.touch_stamp = gc_tick;
    image_lru.Touch(image.lru_id, gc_tick);
    if (perfect_match != nullptr) {
        *perfect_match = perfect && perfect == result && !from_overlap &&
                         (image.flags & ImageFlagBits::Registered) != 0;
    }

    if (prepared) {
        if (hit && prepared->verify) {
            const ImageViewInfo& view = desc.view_info;
            const bool same = result == memo_id && image.uid == memo_uid &&
                              view.base_level == view_before.base_level &&
                              view.base_layer == view_before.base_layer &&
                              view.level_count == view_before.level_count &&
                              view.layer_count == view_before.layer_count;
            ASSERT_MSG(same,
                       "PreparedImages mismatch: cached={} actual={} cached_uid={} actual_uid={}",
                       memo_id.index, result.index, memo_uid, image.uid);
            ++prepared->verified;
        } else if (!hit && has_slot && perfect && perfect == result && image.uid != 0 &&
                   (image.flags & ImageFlagBits::Registered) != 0 &&
                   prepared->generation.load(std::memory_order_acquire) == generation &&
                   !FewerResources(image.info, info)) {
            // Replaces whatever held this place. The generation must be the one read at the start,
            // so nothing was registered or freed during the lookup, and the image must have enough
            // levels and layers for the request.
            prepared->entries[memo_slot] =
                PreparedImage{key,
                              result,
                              image.uid,
                              generation,
                              image.overlap_counter.load(std::memory_order_acquire),
                              prepared->local};
        }
    }

    if (!Common::g_lean) {
        ++lookups.calls;
        // A memo hit is left out of the page and candidate sums, so those two show the walking the
        // memo did not save.
        if (!hit) {
            lookups.pages += pages;
            lookups.cands += candidates.size();
        }
        if (perfect && perfect == result) {
            ++lookups.perfect;
        }
        if (prepared && prepared->calls % (u64{1} << 18) == 0) {
            LOG_INFO(Render_Vulkan,
                     "PreparedImages: calls={} hit={} local_hit={} invalidation={} fallback={} "
                     "verified={} (cumulative; invalidation=structural changes)",
                     prepared->calls, prepared->hit, prepared->local_hit,
                     prepared->generation.load() - 1, prepared->fallback, prepared->verified);
        }
        // The sums restart after this line, so each one covers its own 500,000 calls, while the
        // PreparedImages line above goes on counting.
        if (lookups.calls >= 500'000) {
            const double calls = static_cast<double>(lookups.calls);
            LOG_INFO(Render,
                     "FiSplit: calls={} lock={:.3f} walk={:.3f} rest={:.3f}us/call "
                     "perfect={:.1f}% new={:.1f}% pages={:.2f} cands={:.2f}",
                     lookups.calls, 0.0, 0.0, 0.0, lookups.perfect * 100.0 / calls,
                     lookups.created * 100.0 / calls, lookups.pages / calls, lookups.cands / calls);
            lookups = {};
        }
    }
    return result;
}

} // namespace VideoCore
