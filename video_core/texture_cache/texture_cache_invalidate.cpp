// Invalidation on CPU and GPU writes, and the removal of images whose
// memory is unmapped.
#include <immintrin.h>

#include <algorithm>
#include <thread>

#include "common/fault_monitor.h"
#include "common/logging/log.h"
#include "common/switches.h"
#include "core/startup_switches.h"
#include "video_core/amdgpu/diagnostics/mtb_census.h"
#include "video_core/page_manager/page_manager.h"
#include "video_core/texture_cache/guest_bytes.h"
#include "video_core/texture_cache/texture_cache.h"
#include "video_core/texture_cache/texture_cache_walk.h"

namespace VideoCore {

namespace {

// Handles writes to guest memory that holds cached images, and the removal of images whose memory
// goes away. Each entry point walks the images registered in an address range while holding the
// cache's lock. CPU writes mark images dirty and stop watching their pages, so the next write
// there no longer faults for them. GPU writes only set a dirty flag. Both kinds of marking advance
// the shared image epoch and kill the image's table entry, so that lookups made earlier are not
// reused. The two counters here measure how often the lock-free precheck avoids the lock.
std::atomic<u64> g_precheck_calls{0};
std::atomic<u64> g_precheck_skipped{0};

} // namespace

void TextureCache::InvalidateMemory(u64 address, u64 size) {
    constexpr u64 kPageMask = PageManager::PageSize - 1;
    // The write is widened to whole pages because watching works by page. With pages of 0x1000
    // bytes, a write of 0x20 bytes at 0x1FF0 gives page_begin 0x1000 and page_end 0x3000.
    const u64 page_begin = address & ~kPageMask;
    const u64 page_end = (address + size + kPageMask) & ~kPageMask;
    if (switches.invalidate_precheck) {
        // A range that reaches past the address limit counts as having images, so page_counts is
        // not indexed beyond its end and the locked path decides.
        bool has_images = page_end - 1 >= kAddressLimit;
        for (u64 page = address >> kPageBits; !has_images && page <= (page_end - 1) >> kPageBits;
             ++page) {
            has_images = page_counts[page].load(std::memory_order_acquire) != 0;
        }
        if (!Common::g_lean) {
            const u64 calls = g_precheck_calls.fetch_add(1, std::memory_order_relaxed) + 1;
            // The adds return the old value, so the same amount is added again to get the count
            // including this call. Adding 0 still reads the current total.
            const u64 skipped =
                g_precheck_skipped.fetch_add(has_images ? 0 : 1, std::memory_order_relaxed) +
                (has_images ? 0 : 1);
            if (calls % 524'288 == 0) {
                LOG_INFO(Render_Vulkan, "TexInvalidatePrecheck: calls={} skipped={} ({:.1f}%)",
                         calls, skipped, skipped * 100.0 / static_cast<double>(calls));
            }
        }
        if (!has_images) {
            return;
        }
    }

    std::unique_lock<std::mutex> lock{mutex, std::defer_lock};
    if (switches.guest_spin) {
        for (u32 attempt = 1; !lock.try_lock(); ++attempt) {
            // The first 63 failed attempts only pause the core; from the 64th on the thread gives
            // up its time slice, so a long hold of the mutex does not burn a core.
            if (attempt < 64) {
                _mm_pause();
            } else {
                std::this_thread::yield();
            }
        }
    } else {
        lock.lock();
    }
    DeferredUntracks removals;
    if (switches.untrack_outside) {
        // While this pointer is set, page ranges to unwatch are gathered in the local list instead
        // of being handled under the mutex.
        t_deferred_untracks = &removals;
    }
    const u64 write_end = address + size;
    ForEachImageInRegion(page_begin, page_end, [&](Common::SlotId id, Image& image) {
        // The fault monitor's census: the texture cache owned this write.
        Common::FaultMonitor::t_fault_class |= 4;
        const u64 begin = image.info.guest_address;
        const u64 end = begin + image.info.guest_size;
        u32 flag = 0;
        // The written bytes themselves overlap the image, so its contents are certainly stale.
        if (begin < write_end && end > address) {
            flag = ImageFlagBits::CpuDirty;
        } else if (end > page_end) {
            // The image only shares the last page and starts at or after the end of the write. Its
            // bytes are unchanged, so just its head stops being watched and no flag is set.
            UntrackImageHead(id);
            return;
        } else if (begin < page_begin) {
            // The mirror case: the image ends at or before the written address and began on an
            // earlier page, so only its tail is released.
            UntrackImageTail(id);
            return;
        } else {
            // The image lies wholly inside the touched pages but outside the written bytes.
            // Releasing it leaves none of it watched, so it is marked as possibly dirty, with a
            // hash of its bytes unless one is already stored.
            flag = ImageFlagBits::MaybeCpuDirty;
            if (image.hash == 0) {
                image.hash = HashGuestBytes(begin, image.info.guest_size);
            }
        }
        image.flags |= flag;
        g_image_epoch.fetch_add(1, std::memory_order_acq_rel);
        TexTable::KillImage(image.tex_table_stamp, image.tex_table_slot);
        UntrackImage(id);
    });
    // The pointer refers to a local list, so it is cleared before that list goes out of scope.
    t_deferred_untracks = nullptr;
    lock.unlock();
    // Watchers are updated after the unlock, so other threads need not wait on the mutex for this
    // work.
    for (const auto& [begin, length] : removals) {
        page_manager.UpdatePageWatchers<false>(begin, length);
    }
}

void TextureCache::InvalidateMemoryFromGPU(u64 address, u64 size) {
    std::scoped_lock lock{mutex};
    ForEachImageInRegion(address, address + size, [&](Common::SlotId, Image& image) {
        // Only images that start exactly at the written address are marked; the size merely bounds
        // the search.
        if (image.info.guest_address != address) {
            return;
        }
        if (AmdGpu::MtbCensus::g_enabled) {
            ++AmdGpu::MtbCensus::g_invalidate_hits;
            AmdGpu::MtbCensus::NoteEvent(AmdGpu::MtbCensus::ImgInvalidate, address,
                                         address + image.info.guest_size);
        }
        image.flags |= ImageFlagBits::GpuDirty;
        g_image_epoch.fetch_add(1, std::memory_order_acq_rel);
        TexTable::KillImage(image.tex_table_stamp, image.tex_table_slot);
    });
}

void TextureCache::InvalidateRangeFromGPU(u64 address, u64 size) {
    // The end is clamped without letting address + size wrap: 0x1000 bytes starting 0x100 below
    // the limit end at the limit.
    const u64 end =
        size > kAddressLimit - std::min(address, kAddressLimit) ? kAddressLimit : address + size;
    std::scoped_lock lock{mutex};
    ForEachImageInRegion(address, end, [&](Common::SlotId, Image& image) {
        if (AmdGpu::MtbCensus::g_enabled) {
            ++AmdGpu::MtbCensus::g_invalidate_hits;
            AmdGpu::MtbCensus::NoteEvent(AmdGpu::MtbCensus::ImgInvalidate, image.info.guest_address,
                                         image.info.guest_address + image.info.guest_size);
        }
        image.flags |= ImageFlagBits::GpuDirty;
        g_image_epoch.fetch_add(1, std::memory_order_acq_rel);
        TexTable::KillImage(image.tex_table_stamp, image.tex_table_slot);
    });
}

bool TextureCache::BufferImageAliasDiag() {
    static const bool on =
        Common::Switch::Flag(Common::Switch::Env("ORVANE_BUFFER_IMAGE_ALIAS_DIAG"));
    return on;
}

void TextureCache::DiagBufferWriteOverImages(u64 address, u64 size, bool formatted) {
    constexpr u64 kMaxReported = 96;
    std::scoped_lock lock{mutex};
    AliasDiag& diag = alias_diag;
    ++diag.written_binds;
    ForEachImageInRegion(address, address + size, [&](Common::SlotId, Image& image) {
        const u64 image_address = image.info.guest_address;
        // The test mirrors InvalidateMemoryFromGPU: a write counts as handled only if it is
        // formatted and starts at the image's own address.
        const bool handled = formatted && image_address == address;
        ++(handled ? diag.handled : diag.missed);
        const u64 key = image_address ^ (((address - image_address) & 0xFFFFFFFFull) << 40) ^
                        (u64{formatted} << 62) ^ (handled ? u64{1} << 63 : 0);
        // Each combination is logged once, and after 96 of them logging stops while the counters
        // go on.
        if (diag.reported.size() >= kMaxReported || !diag.reported.insert(key).second) {
            return;
        }
        const ImageInfo& info = image.info;
        LOG_WARNING(Render_Vulkan,
                    "BufferWriteOverImage: {} buf={:#x}+{:#x} formatted={} image={:#x}+{:#x} "
                    "offset={:#x} {}x{}x{} {} tiled={} usage tex={} storage={} rt={} depth={}",
                    handled ? "handled" : "MISSED", address, size, formatted, image_address,
                    info.guest_size, static_cast<s64>(address - image_address), info.width,
                    info.height, info.depth, vk::to_string(info.pixel_format),
                    info.props.is_tiled ? 1 : 0, image.usage & 1, (image.usage >> 1) & 1,
                    (image.usage >> 2) & 1, (image.usage >> 3) & 1);
    });
    if (diag.written_binds == diag.next_report) {
        LOG_INFO(Render_Vulkan,
                 "BufferWriteOverImage totals: written_binds={} handled={} missed={}",
                 diag.written_binds, diag.handled, diag.missed);
        // Doubling the threshold spaces the totals further and further apart, which keeps the log
        // short in a long run.
        diag.next_report *= 2;
    }
}

void TextureCache::UnmapMemory(u64 address, u64 size) {
    CacheLock lock{*this};
    // The ids are collected first and freed after the walk, so freeing cannot disturb the lists
    // being walked. An image that is only partly inside the range is freed too.
    VisitList doomed;
    ForEachImageInRegion(address, address + size,
                         [&](Common::SlotId id, Image&) { doomed.push_back(id); });
    for (const Common::SlotId id : doomed) {
        FreeImage(id);
    }
}

} // namespace VideoCore
