// Upload-ahead: a small upload also synchronises the pages after it inside
// the same buffer; and the statistics of uploads and transfers that measure
// whether it would pay (ORVANE_UPLOAD_AHEAD_STATS).
#include <algorithm>

#include "common/logging/log.h"
#include "core/startup_switches.h"
#include "video_core/buffer_cache/cache/buffer_cache.h"
#include "video_core/buffer_cache/cache/upload_ahead.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace VideoCore {

UploadAheadCounters& UploadAheadStats() {
    static UploadAheadCounters counters;
    return counters;
}

// Works on the whole pages that follow an upload, starting where its last page ends. For address
// 0x1100 and size 0x200 the end 0x1300 rounds up to 0x2000; with the switch at 4 the run is 0x2000
// to 0x6000, cut at the buffer's end.
void BufferCache::UploadAhead(Buffer& buffer, u64 address, u32 size) {
    constexpr u64 kPage = 4096;
    const u64 pages = static_cast<u64>(std::clamp(Core::Switches::upload_ahead, 0, 256));
    const u64 start = (address + size + kPage - 1) & ~(kPage - 1);
    const u64 end = std::min(buffer.CpuAddr() + buffer.SizeBytes(), start + pages * kPage);
    // Also taken when the switch is 0 or negative, since the clamp then gives no pages, and when
    // the upload already reached the buffer's last page. Such calls are not counted.
    if (start >= end) {
        return;
    }
    // The flag must cover just the nested synchronisation. That call leaves its byte count in
    // upload_bytes_last, so the earlier value is saved and put back; otherwise a later reader
    // would get the ahead bytes instead of those of the upload itself.
    t_upload_ahead = true;
    const u64 saved = upload_bytes_last;
    SynchronizeBuffer(buffer, start, static_cast<u32>(end - start), false, false);
    const u64 bytes = upload_bytes_last;
    upload_bytes_last = saved;
    t_upload_ahead = false;
    UploadAheadCounters& stats = UploadAheadStats();
    stats.ahead_bytes.fetch_add(bytes, std::memory_order_relaxed);
    const u64 calls = stats.ahead_calls.fetch_add(1, std::memory_order_relaxed) + 1;
    if (calls % 65536 == 0) {
        LOG_INFO(Render_Vulkan, "UploadAheadRun: calls={} bytes={}", calls,
                 stats.ahead_bytes.load(std::memory_order_relaxed));
    }
}

// Only measures: it asks the tracker about up to 64 pages after the upload and synchronises
// nothing. If just the third and fifth pages are modified, modified is 2 and first is 3.
void BufferCache::NoteUploadAhead(const Buffer& buffer, u64 address, u32 size, u64 bytes) {
    constexpr u64 kPage = 4096;
    u64 page = (address + size + kPage - 1) & ~(kPage - 1);
    const u64 limit = buffer.CpuAddr() + buffer.SizeBytes();
    u32 modified = 0;
    u32 first = 0;
    // A page counts only if it lies wholly inside the buffer, so a partial last page is not asked
    // about. The index starts at 1, which leaves first == 0 free to mean that no modified page was
    // found.
    for (u32 i = 1; i <= 64 && page + kPage <= limit; ++i, page += kPage) {
        if (memory_tracker->IsRegionCpuModified(page, kPage)) {
            ++modified;
            if (first == 0) {
                first = i;
            }
        }
    }
    UploadAheadCounters& stats = UploadAheadStats();
    stats.ahead[UploadAheadBucket(modified)].fetch_add(1, std::memory_order_relaxed);
    stats.first_gap[FirstGapBucket(first)].fetch_add(1, std::memory_order_relaxed);
    stats.bytes.fetch_add(bytes, std::memory_order_relaxed);
    const u64 uploads = stats.uploads.fetch_add(1, std::memory_order_relaxed) + 1;
    if (uploads % 16384 == 0) {
        const auto at = [](const std::atomic<u64>& counter) {
            return counter.load(std::memory_order_relaxed);
        };
        LOG_INFO(Render_Vulkan,
                 "UploadAhead: uploads={} bytes={} copies={} transfers={} adjacent={} "
                 "ahead[0,1,2-3,4-7,8-15,16-31,32-63,64]={},{},{},{},{},{},{},{} "
                 "first_gap[1,2-4,5-16,none/far]={},{},{},{}",
                 uploads, at(stats.bytes), at(stats.copies), at(stats.transfers),
                 at(stats.adjacent), at(stats.ahead[0]), at(stats.ahead[1]), at(stats.ahead[2]),
                 at(stats.ahead[3]), at(stats.ahead[4]), at(stats.ahead[5]), at(stats.ahead[6]),
                 at(stats.ahead[7]), at(stats.first_gap[0]), at(stats.first_gap[1]),
                 at(stats.first_gap[2]), at(stats.first_gap[3]));
    }
}

void BufferCache::NoteTransferBegin() {
    UploadAheadCounters& stats = UploadAheadStats();
    stats.transfers.fetch_add(1, std::memory_order_relaxed);
    const u32 stream = scheduler.ActiveStream();
    // A transfer is adjacent when the active stream and its record_calls value are those the last
    // NoteTransferEnd stored. With stream 2 stored at 40, a begin on stream 2 at 40 counts, while
    // one at 41 or on another stream does not.
    if (stream == stats.noted_stream.load(std::memory_order_relaxed) &&
        scheduler.CurrentState().record_calls[stream] ==
            stats.noted_count.load(std::memory_order_relaxed)) {
        stats.adjacent.fetch_add(1, std::memory_order_relaxed);
    }
}

void BufferCache::NoteTransferEnd() {
    UploadAheadCounters& stats = UploadAheadStats();
    const u32 stream = scheduler.ActiveStream();
    stats.noted_stream.store(stream, std::memory_order_relaxed);
    stats.noted_count.store(scheduler.CurrentState().record_calls[stream],
                            std::memory_order_relaxed);
}

} // namespace VideoCore
