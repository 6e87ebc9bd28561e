// Uploads of CPU-written guest bytes into cache buffers (synchronisation and
// the staging copies), and the entries through which shader resources and
// image uploads obtain their buffers.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>

#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "common/buffer_sample_probe.h"
#include "common/fault_monitor.h"
#include "common/frame_pacing.h"
#include "common/logging/log.h"
#include "common/native_clock.h"
#include "common/readback_offload.h"
#include "core/memory.h"
#include "core/startup_switches.h"
#include "interface/runtime_api.h"
#include "video_core/amdgpu/diagnostics/mtb_census.h"
#include "video_core/buffer_cache/readback/batch_write_notes.h"
#include "video_core/buffer_cache/cache/buffer_cache.h"
#include "video_core/buffer_cache/cache/cache_switches.h"
#include "video_core/buffer_cache/cache/deferred_copy_census.h"
#include "video_core/buffer_cache/cache/draw_vertex_note.h"
#include "video_core/buffer_cache/lanes/lane_read_census.h"
#include "video_core/buffer_cache/lanes/lane_war.h"
#include "video_core/buffer_cache/lanes/lane_write_census.h"
#include "video_core/buffer_cache/readback/readback_switches.h"
#include "video_core/buffer_cache/cache/upload_ahead.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_memory_budget.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace VideoCore {

namespace {

// Serves twice: as the size of the reused staging buffer in UploadCopiesInPieces, and as the total
// above which UploadCopies considers pieces at all. An upload of exactly 256 MiB still goes
// through one buffer.
constexpr u64 kPieceSize = 256ull << 20;

using UploadList = boost::container::small_vector<vk::BufferCopy, 4>;

// What AppendCopy needs, handed through the tracker as an untyped pointer. The pointers name
// locals of SynchronizeBuffer, so the struct must not outlive the gathering call.
struct Gathering {
    UploadList* copies;
    u64* total;
    u64 buffer_address;
};

// Receives each range to upload and packs the sources back to back. For a buffer at 0x10000, the
// ranges 0x11000+0x1000 and 0x14000+0x2000 become {src 0, dst 0x1000} and {src 0x1000, dst
// 0x4000}, with a total of 0x3000. The source offsets count from the start of the staging block
// until the staging step adds the block's own offset in the ring.
void AppendCopy(void* user, u64 address, u64 size) {
    Gathering& gathering = *static_cast<Gathering*>(user);
    gathering.copies->push_back(
        vk::BufferCopy{*gathering.total, address - gathering.buffer_address, size});
    *gathering.total += size;
}

// Around a copy into the whole destination buffer: everything earlier
// before the transfer write, and everything later after it.
vk::BufferMemoryBarrier2 BeforeUpload(vk::Buffer buffer, u64 size) {
    // The two zeros are the queue family indices. Being equal, they ask for no ownership transfer.
    return {vk::PipelineStageFlagBits2::eAllCommands,
            vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite |
                vk::AccessFlagBits2::eTransferRead | vk::AccessFlagBits2::eTransferWrite,
            vk::PipelineStageFlagBits2::eTransfer,
            vk::AccessFlagBits2::eTransferWrite,
            0,
            0,
            buffer,
            0,
            size};
}

// Spans the whole buffer like its counterpart, so a single barrier serves however many scattered
// regions the copy has.
vk::BufferMemoryBarrier2 AfterUpload(vk::Buffer buffer, u64 size) {
    return {vk::PipelineStageFlagBits2::eTransfer,
            vk::AccessFlagBits2::eTransferWrite,
            vk::PipelineStageFlagBits2::eAllCommands,
            vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
            0,
            0,
            buffer,
            0,
            size};
}

// Copy commands are not allowed inside dynamic rendering, so callers end rendering before this is
// recorded. `copies` must hold at least one region, which both callers ensure by testing for an
// empty list first.
void RecordUploadCopy(vk::CommandBuffer cmdbuf, vk::Buffer source, vk::Buffer target,
                      const vk::BufferMemoryBarrier2& before, const vk::BufferMemoryBarrier2& after,
                      std::span<const vk::BufferCopy> copies) {
    cmdbuf.pipelineBarrier2(
        vk::DependencyInfo{vk::DependencyFlagBits::eByRegion, 0, nullptr, 1, &before, 0, nullptr});
    cmdbuf.copyBuffer(source, target, static_cast<u32>(copies.size()), copies.data());
    cmdbuf.pipelineBarrier2(
        vk::DependencyInfo{vk::DependencyFlagBits::eByRegion, 0, nullptr, 1, &after, 0, nullptr});
}

u64 UploadSteadyNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

// Picks a slot and proves nothing: the memo entries keep address and size and compare them, so two
// ranges that collide cost a miss and not a wrong answer. Both multipliers are odd, so no bits of
// either input are lost in the product.
u64 MemoHash(u64 address, u64 size) {
    return (address * 0x9E3779B97F4A7C15ull) ^ (size * 0xC2B2AE3D27D4EB4Full);
}

// The stream-copy threshold, with its one Info line when it is set.
u64 StreamMaxSize() {
    // The switch is read on the first call and kept for the rest of the process, which is also
    // what limits the log line to one. With a value of 0, just empty reads pass the size test in
    // ObtainBufferFull.
    static const u64 size = [] {
        const u64 value = Switches().stream_max_size;
        if (value != 0) {
            LOG_INFO(Render, "BufferCache: stream-copy max size overridden to {}", value);
        }
        return value;
    }();
    return size;
}

// A read of a range the upload memo knows clean uploads nothing: it is
// answered before the gathering's and the staging's set-up. The timed
// diagnostic run (ORVANE_DRAW_COST) takes the whole path, so its counters
// stay filled.
[[gnu::always_inline]] inline bool SyncMemoAnswers(const MemoryTracker& tracker, u64 address,
                                                   u32 size, bool written) {
    // Written ranges are refused because they still have to be marked GPU-modified, and ranges on
    // the back-clean route because their clean state is looked up by a different walk. A true
    // answer changes no state here: the caller sets upload_bytes_last to 0 itself and still owes a
    // texel read its image copy.
    return g_upload_clean_skip && !written && !Core::Switches::draw_cost &&
           tracker.UploadMemoHit(address, size) &&
           !MemoryTracker::BackCleanRoute(address, size, written);
}

// A written range's pages marked GPU-modified, their watches changed through
// the protect queue when it runs.
void MarkWrittenRange(MemoryTracker& tracker, u64 address, u64 size) {
    if (!ProtectQueue::Enabled()) {
        tracker.MarkRegionAsGpuModified(address, size);
        return;
    }
    // One list per thread, kept between calls so that its capacity is reused.
    static thread_local std::vector<DeferredWatch> watches;
    // While the list is installed, the watch changes of the marking are collected in it. The
    // previous list goes back right after the marking, so a collection already running further out
    // continues undisturbed.
    std::vector<DeferredWatch>* saved = std::exchange(g_deferred_watch, &watches);
    tracker.MarkRegionAsGpuModified(address, size);
    g_deferred_watch = saved;
    // An empty batch is not queued. The clear after the push leaves the list ready for the next
    // call, which relies on finding it empty.
    if (!watches.empty()) {
        ProtectQueue::Instance().Push(watches);
        watches.clear();
    }
}

} // namespace

// Folds two routes of ObtainBufferFull, the host mirror and the stream copy, into one flag that is
// handed to ObtainRareSwitches when a written-again entry may be kept. It has to run again if
// host_mirror_enabled changes, or the flag goes stale.
void BufferCache::ReadObtainFixedSwitches() {
    obtain_rare_fixed = host_mirror_enabled || StreamMaxSize() != 0;
}

void BufferCache::TouchBuffer(const Buffer& buffer) {
    lru.Touch(buffer.lru_id, gc_tick);
}

// Makes the buffer's copy of [address, address + size) current. The lane route and the upload memo
// may answer first; otherwise the tracker reports the ranges to upload, their bytes are staged now
// or queued for the recording side, a walked written range is marked, and the copy is recorded
// between two barriers. A texel read finally takes the bytes of an image over the range. Returns 1
// when such an image was copied, else 0, or whatever the lane route answered. upload_bytes_last
// and upload_bytes_total carry the byte counts to callers.
u32 BufferCache::SynchronizeBuffer(Buffer& buffer, u64 address, u32 size, bool is_written,
                                   bool is_texel_buffer, Common::BufferSampleProbe* sample) {
    const u64 sample_start = sample != nullptr ? Common::BufferSampleProbe::NowNs() : 0;
    // A sampled call's texel alias time and whole synchronisation time.
    const auto texel_alias = [&] {
        // Both the memo exit and the full path end with this step. It comes after the guest upload
        // has been recorded, so where both cover a byte the image's wins.
        if (sample == nullptr) {
            return is_texel_buffer && !is_written &&
                   SynchronizeBufferFromImage(buffer, address, size);
        }
        const u64 from = Common::BufferSampleProbe::NowNs();
        const bool aliased =
            is_texel_buffer && !is_written && SynchronizeBufferFromImage(buffer, address, size);
        const u64 now = Common::BufferSampleProbe::NowNs();
        sample->texel_alias_ns += now - from;
        sample->sync_ns += now - sample_start;
        return aliased;
    };
    if (g_lane_bind_uploads && g_lane_on) [[unlikely]] {
        // An empty optional means the lane did not take the upload and the normal path goes on. A
        // value ends the call before any of the state below is touched.
        if (const std::optional<u32> routed =
                LaneBindUpload(buffer, address, size, is_written, is_texel_buffer, sample)) {
            return *routed;
        }
    }
    if (g_lane_on && Vulkan::Scheduler::t_lane_mode) {
        buffer.is_lane_synced = 1;
    }
    // Mode 3 of the lane uploads: pages an earlier lane upload read that
    // are clean now must still hold what it read.
    const int lane_defer_mode = LaneDeferUploadMode();
    // Done ahead of the memo, whose early return would otherwise let a clean range pass without
    // the check.
    if (lane_defer_mode == 3 && Common::FaultMonitor::t_is_cp_thread) {
        CheckLaneUploads(address, size);
    }
    // Clean guest memory says nothing about images, so a texel read still looks for one here. The
    // byte count is zeroed because callers read it after the call and would see the previous
    // upload's.
    if (SyncMemoAnswers(*memory_tracker, address, size, is_written)) {
        upload_bytes_last = 0;
        if (sample != nullptr) {
            ++sample->memo;
        }
        return texel_alias() ? 1 : 0;
    }
    // Deferred: the recording thread reads the guest bytes and applies the
    // protections right before it records the copy.
    // On the lane with its upload thread the bytes are read and the
    // protections applied there instead, before the segment is submitted.
    const bool lane_upload = LaneUploadHere();
    const bool defer = lane_upload || (Core::Switches::deferred_protect &&
                                       scheduler.GetRecordingWorker() != nullptr &&
                                       !Vulkan::Scheduler::t_lane_mode);
    std::vector<PageManager::ProtectRange>* saved_sink = nullptr;
    // Remembers the requested range, which is wider than the single copies, for the CensusQueue
    // calls in ReserveDeferredCopies.
    if (Core::Switches::deferred_copy_census) {
        census_window_begin = address;
        census_window_end = address + size;
    }
    // Both lists must be empty before the gathering fills them, since leftovers would be applied
    // with this upload. With the sink installed, protection changes made while gathering are
    // collected and not applied at once. The old sink is put back further down.
    if (defer) {
        pending_protects.clear();
        pending_copies.clear();
        saved_sink = PageManager::SetDeferredProtectSink(&pending_protects);
    }
    // ORVANE_DRAW_COST: the gathering (walk) and everything after it (rest)
    // are timed into the thread's counters, which the binding reads.
    const bool cost = Core::Switches::draw_cost;
    const u64 cost_start = cost ? Common::FencedRDTSC() : 0;
    UploadList copies;
    u64 total = 0;
    Gathering gathering{&copies, &total, buffer.CpuAddr()};
    MemoryTracker::UploadContext context;
    context.sink = &AppendCopy;
    context.user = &gathering;
    // The clean skip and the epoch deferral are for reads. A written range must come out as
    // PathWalk to be marked further down, even when it has nothing to upload.
    context.clean_skip = g_upload_clean_skip && !is_written;
    context.written = is_written;
    context.epoch_defer = g_epoch_defer_upload && !is_written;
    // Either function reports through the same sink, so `copies` and `total` are complete once it
    // returns, and the path tells how the answer was found.
    const MemoryTracker::UploadPath path =
        MemoryTracker::BackCleanRoute(address, size, is_written)
            ? memory_tracker->ForEachUploadRangeBackClean(address, size, context)
            : memory_tracker->GatherUploads(address, size, context);
    if (sample != nullptr) {
        // At most one of the three counters moves for a call. The memo exit above counts itself,
        // because it returns before this point.
        sample->memo += path == MemoryTracker::PathMemo ? 1 : 0;
        sample->coarse += path == MemoryTracker::PathCoarse ? 1 : 0;
        sample->walk += path == MemoryTracker::PathWalk ? 1 : 0;
        sample->uploaded_bytes += total;
        sample->upload_ranges += copies.size();
    }
    const u64 upload_start = sample != nullptr ? Common::BufferSampleProbe::NowNs() : 0;
    if (context.deferred_pages != 0) {
        Common::FaultMonitor::deferred_syncs.fetch_add(1, std::memory_order_relaxed);
        Common::FaultMonitor::deferred_pages.fetch_add(context.deferred_pages,
                                                       std::memory_order_relaxed);
    }
    const std::span<vk::BufferCopy> list{copies.data(), copies.size()};
    // `list` is a view of `copies`, so the staging step rewrites the source offsets in place and
    // the recording below sees the final ones. An empty handle means that there is no copy left to
    // record: either nothing was gathered, or UploadCopiesInPieces has already run it. In the
    // second case `total` is still not 0.
    const vk::Buffer staging =
        defer ? ReserveDeferredCopies(buffer, list, total) : UploadCopies(buffer, list, total);

    // Comes after the staging step, so that outside the deferred case the CPU's bytes have been
    // copied out of guest memory before the pages become the GPU's.
    if (path == MemoryTracker::PathWalk && is_written) {
        MarkWrittenRange(*memory_tracker, address, size);
    }
    if (cost) {
        *DiagSyncWalkCycles() = Common::FencedRDTSC() - cost_start;
    }

    // The last count belongs to this call, while the running total lets ObtainBufferFull detect an
    // upload by comparing it before and after.
    upload_bytes_last = total;
    upload_bytes_total += total;
    if (lane_defer_mode == 3 && total != 0) {
        for (const vk::BufferCopy& copy : copies) {
            LaneDeferVerifyErase(buffer.CpuAddr() + copy.dstOffset, copy.size);
        }
    }
    if (t_force_binding_sync) {
        t_forced_binding_bytes += total;
    }
    if (total != 0) {
        ++upload_count;
        Common::FaultMonitor::sync_upload_calls.fetch_add(1, std::memory_order_relaxed);
        Common::FaultMonitor::sync_upload_bytes.fetch_add(total, std::memory_order_relaxed);
        // The totals line every 10 s: the clock is read on the first upload
        // and then on every 64th.
        if ((upload_count & 63) == 1) {
            const u64 now = UploadSteadyNs();
            if (now - upload_log_ns >= 10'000'000'000ull) {
                upload_log_ns = now;
                LOG_INFO(Render, "SyncUploads: total={} MB uploads={} coherent={}",
                         upload_bytes_total >> 20, upload_count, 0);
                if (lane_defer_mode == 3) {
                    LogLaneVerify();
                }
            }
        }
        const u64 tick = scheduler.CurrentTick();
        // An upload writes the buffer even when the caller just reads it, so both ticks are
        // stamped. Streams other than 0 leave these ticks alone.
        if (g_record_stream == 0) {
            StampUse(buffer.read_tick, buffer.prev_read_tick, tick);
            StampUse(buffer.write_tick, buffer.prev_write_tick, tick);
        }
        if (GfxAccessNotesOn()) {
            // Noted per copy and not for the requested range, so the bytes between copies do not
            // count as written.
            for (const vk::BufferCopy& copy : copies) {
                buffer.NoteGfxAccess(tick, 1, buffer.CpuAddr() + copy.dstOffset, copy.size, 9,
                                     nullptr);
            }
        }
        // The lane census indexes each upload copy; an upload recorded on
        // the lane first waits for the main-stream reads of its bytes.
        const bool lane = Vulkan::Scheduler::t_lane_mode;
        if (g_lane_on || g_lane_census) {
            // Comes out as 1 on the main stream and 3 on the lane. The producer's code is raised
            // by 100, so an upload made for writer code 4 is noted as 104.
            const u32 kind = (lane ? 2u : 0u) + 1u;
            for (const vk::BufferCopy& copy : copies) {
                const u64 begin = buffer.CpuAddr() + copy.dstOffset;
                LaneCensusNote(begin, begin + copy.size, tick, kind, writer_code + 100u,
                               writer_value);
            }
        }
        // A single wait covers the hull of all copies: 0x1000+0x100 and 0x5000+0x100 wait for
        // [0x1000, 0x5100), the gap included. It has to happen before the copy is recorded below.
        if (lane && !copies.empty()) {
            u64 lo = ~u64{0};
            u64 hi = 0;
            for (const vk::BufferCopy& copy : copies) {
                lo = std::min(lo, buffer.CpuAddr() + copy.dstOffset);
                hi = std::max(hi, buffer.CpuAddr() + copy.dstOffset + copy.size);
            }
            LaneWarWait(scheduler, lo, hi);
        }
    }
    if (staging && Core::Switches::upload_ahead_stats) {
        NoteUploadAhead(buffer, address, size, total);
    }
    if (defer) {
        PageManager::SetDeferredProtectSink(saved_sink);
        // Without a copy to record, nobody would pick up the collected protections later, so they
        // are applied here. If the reservation fell back to copying at once, it has applied and
        // cleared them already and the list is empty.
        if (!staging) {
            page_manager.ReconcileProtection(pending_protects);
            pending_protects.clear();
        }
    }
    // The barriers span the whole buffer, since the copies may lie anywhere in it. Rendering ends
    // first because neither the copy nor these barriers belong inside it.
    if (staging) {
        scheduler.EndRendering();
        const bool noted = Core::Switches::upload_ahead_stats;
        if (noted) {
            NoteTransferBegin();
        }
        const vk::Buffer target = buffer.Handle();
        const vk::BufferMemoryBarrier2 before = BeforeUpload(target, buffer.SizeBytes());
        const vk::BufferMemoryBarrier2 after = AfterUpload(target, buffer.SizeBytes());
        const std::span<const vk::BufferCopy> recorded{copies.data(), copies.size()};
        // The lane's upload thread takes over the pending bytes and protections here. The copy
        // itself is then recorded like one whose bytes are already staged.
        if (lane_upload) {
            HandLaneUpload();
        }
        if (defer && !lane_upload) {
            RecordDeferredUpload(buffer, staging, recorded, before, after);
        } else {
            // The lambda may run after this call has returned, so it captures handles and barriers
            // by value. The copy list lives in a local and is passed as an argument of its own
            // instead of being captured by reference.
            scheduler.RecordArrays(
                [staging, target, before, after](vk::CommandBuffer cmdbuf,
                                                 std::span<const vk::BufferCopy> copy_list) {
                    RecordUploadCopy(cmdbuf, staging, target, before, after, copy_list);
                },
                recorded);
        }
        if (noted) {
            NoteTransferEnd();
        }
        TouchBuffer(buffer);
        // Limited to uploads of up to 16 KiB on stream 0. The t_upload_ahead test stops an upload
        // made ahead from starting another one when it passes through here.
        if (Core::Switches::upload_ahead != 0 && total <= 16384 && !t_upload_ahead &&
            g_record_stream == 0) {
            UploadAhead(buffer, address, size);
        }
    }
    if (sample != nullptr) {
        sample->upload_ns += Common::BufferSampleProbe::NowNs() - upload_start;
    }
    const u32 result = texel_alias() ? 1 : 0;
    // Everything since the start minus the part already stored as the walk, so the two counters
    // add up to the whole and the image copy falls into the rest.
    if (cost) {
        *DiagSyncRestCycles() = Common::FencedRDTSC() - cost_start - *DiagSyncWalkCycles();
    }
    return result;
}

// Looks for an image that holds the range's texels and has it written into the buffer at the
// matching offset. Returns true once that copy has been issued; false means the buffer keeps its
// bytes, because no image was found, the address lies outside the buffer, or not even the first
// mip fits. PullImages uses it too, once for each image under a transfer. While it runs,
// writer_code names this copy as the producer.
bool BufferCache::SynchronizeBufferFromImage(Buffer& buffer, u64 address, u32 size) {
    constexpr u8 kWriterCode = 7;
    const u8 saved_code = std::exchange(writer_code, kWriterCode);
    const u64 saved_value = std::exchange(writer_value, 0);
    // A destructor does the restoring because the function has several early returns, and a writer
    // code left behind would label the caller's later accesses wrongly.
    struct Restore {
        BufferCache& cache;
        u8 code;
        u64 value;
        ~Restore() {
            cache.writer_code = code;
            cache.writer_value = value;
        }
    } restore{*this, saved_code, saved_value};

    // Stamped and noted before the lookup, so a call that finds no image counts as a use of the
    // buffer as well.
    const u64 tick = scheduler.CurrentTick();
    if (g_record_stream == 0) {
        StampUse(buffer.read_tick, buffer.prev_read_tick, tick);
        StampUse(buffer.write_tick, buffer.prev_write_tick, tick);
    }
    if (GfxAccessNotesOn()) {
        buffer.NoteGfxAccess(tick, 1, address, size, kWriterCode, nullptr);
    }
    const std::optional<TexelImageSource::Found> found =
        texel_images != nullptr ? texel_images->FindTexelImage(address, size) : std::nullopt;
    const bool counted = !Common::g_lean;
    if (counted) {
        ++sfi_calls;
    }
    // Called on every exit. The counters restart after each line, so a line covers its own 300,000
    // calls: 75,000 found print as 25.0%.
    const auto report = [&] {
        if (!counted || sfi_calls < 300'000) {
            return;
        }
        LOG_INFO(Render, "SfiSplit: calls={} found={:.1f}% find={:.3f}us/call tile={:.3f}us/found",
                 sfi_calls, 100.0 * static_cast<double>(sfi_found) / static_cast<double>(sfi_calls),
                 0.0, 0.0);
        sfi_calls = 0;
        sfi_found = 0;
    };
    if (!found) {
        report();
        return false;
    }
    static std::atomic<u64> asc_texel{0};
    if (g_record_stream != 0) {
        const u64 n = asc_texel.fetch_add(1, std::memory_order_relaxed) + 1;
        // True for n = 1, 2, 4, 8 and so on, which keeps the first cases visible without flooding
        // the log.
        if (std::has_single_bit(n)) {
            LOG_CRITICAL(Render, "AscTexel: image->buffer copy on the ASC stream at {:#x} (n={})",
                         address, n);
        }
    }
    ++sfi_found;
    if (GfxAccessNotesOn()) {
        buffer.NoteGfxWholeAccess(tick, kWriterCode);
    }
    const ImageInfo& info = found->info;
    // The mip offsets count from the start of the image while the buffer offset is taken from
    // `address`, so the two must be the same place.
    ASSERT_MSG(info.guest_address == address, "Texel buffer aliases image subresources {:x} : {:x}",
               address, info.guest_address);
    const u64 buffer_size = buffer.SizeBytes();
    // The lower bound is tested first because the unsigned subtraction after it would wrap for an
    // address below the buffer.
    if (address < buffer.CpuAddr() || address - buffer.CpuAddr() >= buffer_size) {
        report();
        return false;
    }
    const u64 buffer_offset = address - buffer.CpuAddr();
    boost::container::small_vector<vk::BufferImageCopy, 8> copies;
    u64 total = 0;
    // A buffer-image copy region may name a single aspect, so for a depth-stencil image the depth
    // remains.
    const vk::ImageAspectFlags aspect =
        found->aspect_mask & ~vk::ImageAspectFlags{vk::ImageAspectFlagBits::eStencil};
    for (u32 i = 0; i < std::min(info.levels, ImageInfo::kMaxLevels); ++i) {
        const ImageInfo::MipInfo& mip = info.mips[i];
        // Stops at the first mip that does not fit whole. With a buffer of 0x10000 bytes and an
        // offset of 0x8000, mip 0 (0 + 0x6000) ends at 0xE000 and is taken; mip 1 (0x6000 +
        // 0x3000) would end at 0x11000 and ends the list, leaving a total of 0x6000.
        if (buffer_offset + mip.offset + mip.size > buffer_size) {
            break;
        }
        // The region's buffer offset is relative to the image, as buffer_offset is handed to
        // TileTexelImage separately. Extents halve per level and stop at 1: a width of 5 gives 5,
        // 2, 1, 1.
        copies.push_back(
            vk::BufferImageCopy{mip.offset,
                                mip.pitch,
                                mip.height,
                                {aspect, i, 0, info.layers},
                                {},
                                {std::max(info.width >> i, 1u), std::max(info.height >> i, 1u),
                                 std::max(info.depth >> i, 1u)}});
        total += mip.size;
    }
    // Reached when even the first mip runs past the buffer's end, or when the image has no levels.
    if (total == 0) {
        report();
        return false;
    }
    texel_images->TileTexelImage(found->id, {copies.data(), copies.size()}, buffer.Handle(),
                                 static_cast<u32>(buffer_offset), static_cast<u32>(total));
    // The copy is a GPU write of the buffer's range: the readback indexes
    // note it, and fault jobs prepared before it must not publish.
    const u64 written =
        std::min<u64>(buffer_size - buffer_offset, std::max<u64>(info.guest_size, total));
    // `written` is the larger of the guest size and the copied bytes, cut at the buffer's end.
    // With 0x8000 bytes left in the buffer, a guest size of 0xA000 and 0x6000 copied, it is
    // 0x8000.
    if (Core::Switches::readback_prebatch != '0' || Core::Switches::precise_producer || g_lane_on) {
        NoteBatchWrite(address, written);
    }
    if (LiveFaultJobs() != 0) {
        memory_tracker->BumpRegionGenerations(address, written);
        Common::ReadbackOffload::Count(Common::ReadbackOffload::Counter::AliasBumps);
    }
    report();
    return true;
}

// Takes room in the upload ring without reading a guest byte. Each copy is queued in
// pending_copies as guest address, host address and size, and whoever records or submits the
// upload moves the bytes later. Returns the ring's handle, or an empty one for an empty list. When
// the ring cannot serve, it does the work at once through UploadCopies.
vk::Buffer BufferCache::ReserveDeferredCopies(Buffer& buffer, std::span<vk::BufferCopy> copies,
                                              u64 total_size) {
    if (copies.empty()) {
        return {};
    }
    // The bytes arrive after this method has committed the block, with no flush of their own
    // afterwards, so the device has to see them without one. Host-coherent memory provides that.
    if (upload_buffer->IsHostCoherent()) {
        const auto [data, offset] = upload_buffer->Map(total_size, 0, true);
        if (data != nullptr) {
            const bool census = Core::Switches::deferred_copy_census;
            for (vk::BufferCopy& copy : copies) {
                DeferredCopy& queued = pending_copies.emplace_back(
                    DeferredCopy{buffer.CpuAddr() + copy.dstOffset,
                                 reinterpret_cast<u64>(data + copy.srcOffset), copy.size});
                if (census) {
                    const CensusAtQueue at =
                        CensusQueue(queued.guest_addr, queued.size, census_window_begin,
                                    census_window_end, t_upload_ahead, &CensusReadGuest);
                    queued.census_hash = at.hash;
                    queued.census_label = at.label;
                    queued.census_offset = at.offset;
                    queued.census_size = at.size;
                    queued.census_kind = static_cast<u32>(at.kind);
                }
                // Added after the host address was formed, which needs the offset within the
                // block. With the block at 0x400 in the ring, a copy at 0x1000 is filled at data +
                // 0x1000 and read by the GPU at 0x1400.
                copy.srcOffset += offset;
            }
            upload_buffer->Commit();
            return upload_buffer->Handle();
        }
    }
    // Keeps the order of the deferred path, protections first and guest bytes second: a CPU write
    // before the protection is in the copied bytes, and one after it meets the protected page. In
    // the reverse order a write between the two steps would be lost. Clearing the list keeps the
    // protections from being applied a second time.
    page_manager.ReconcileProtection(pending_protects);
    pending_protects.clear();
    return UploadCopies(buffer, copies, total_size);
}

// Copies the guest bytes into host-visible memory right away and returns the buffer to copy from.
// The ring comes first, then a temporary buffer of the full size, and pieces for a large upload
// whose buffer would be refused. An empty handle tells the caller to record nothing, either
// because the list is empty or because the pieces have already been submitted.
vk::Buffer BufferCache::UploadCopies(Buffer& buffer, std::span<vk::BufferCopy> copies,
                                     u64 total_size) {
    if (copies.empty()) {
        return {};
    }
    Core::MemoryManager& memory = *Core::Memory();
    const auto [data, offset] = upload_buffer->Map(total_size, 0, true);
    if (data != nullptr) {
        for (vk::BufferCopy& copy : copies) {
            memory.CopySparseMemory(buffer.CpuAddr() + copy.dstOffset, data + copy.srcOffset,
                                    copy.size);
            // The ring is shared, so the block's own offset is added for the GPU copy after the
            // host side has used the relative one. A temporary buffer starts at 0 and needs no
            // such change.
            copy.srcOffset += offset;
        }
        upload_buffer->Commit();
        return upload_buffer->Handle();
    }
    if (total_size > kPieceSize) {
        if (Switches().upload_pieces_test) {
            UploadCopiesInPieces(buffer, copies, total_size, true);
            return {};
        }
        u32 heap = 0;
        // Asks whether one host buffer of this size can be had before creating it, so a refusal
        // leads to the pieces and not to a failed allocation. Smaller uploads skip the question.
        if (!ProbeBufferAllocation(instance, MemoryUsage::Upload,
                                   vk::BufferUsageFlagBits::eTransferSrc, total_size, heap,
                                   false)) {
            UploadCopiesInPieces(buffer, copies, total_size, false);
            return {};
        }
    }
    auto temporary = std::make_unique<Buffer>(instance, scheduler, MemoryUsage::Upload, 0,
                                              vk::BufferUsageFlagBits::eTransferSrc, total_size);
    for (const vk::BufferCopy& copy : copies) {
        memory.CopySparseMemory(buffer.CpuAddr() + copy.dstOffset,
                                temporary->MappedData() + copy.srcOffset, copy.size);
    }
    const vk::Buffer handle = temporary->Handle();
    // The lambda does nothing except own the buffer: the returned handle does not keep it alive,
    // and the copy that reads it has yet to be recorded by the caller.
    scheduler.DeferOperation([held = std::shared_ptr<Buffer>(std::move(temporary))] {});
    return handle;
}

// Pushes an upload of any size through one staging buffer of kPieceSize, waiting for the GPU
// between fills. A single copy of 600 MiB becomes regions of 256, 256 and 88 MiB at destination
// offsets +0, +256 and +512 MiB, in three pieces. Small copies share a piece. The price is a full
// stall of the GPU for each piece.
void BufferCache::UploadCopiesInPieces(Buffer& buffer, std::span<const vk::BufferCopy> copies,
                                       u64 total_size, bool forced_by_test) {
    ++piece_uploads;
    auto piece = std::make_unique<Buffer>(instance, scheduler, MemoryUsage::Upload, 0,
                                          vk::BufferUsageFlagBits::eTransferSrc, kPieceSize);
    const vk::BufferMemoryBarrier2 before = BeforeUpload(buffer.Handle(), buffer.SizeBytes());
    const vk::BufferMemoryBarrier2 after = AfterUpload(buffer.Handle(), buffer.SizeBytes());
    boost::container::small_vector<vk::BufferCopy, 16> regions;
    u64 fill = 0;
    u64 pieces = 0;
    const auto flush = [&] {
        if (regions.empty()) {
            return;
        }
        scheduler.EndRendering();
        {
            // The inner scope gives the command buffer back before Finish submits it.
            const auto borrow = scheduler.BorrowCommandBuffer();
            RecordUploadCopy(*borrow, piece->Handle(), buffer.Handle(), before, after,
                             {regions.data(), regions.size()});
        }
        // The same memory is filled again right after this, so the GPU must have finished reading
        // it. Without the wait, a later piece would overwrite bytes still being copied.
        scheduler.Finish();
        regions.clear();
        fill = 0;
        ++pieces;
    };
    Core::MemoryManager& memory = *Core::Memory();
    for (const vk::BufferCopy& copy : copies) {
        for (u64 done = 0; done < copy.size;) {
            // A full piece is flushed when more bytes need room, so n below is at least 1 and the
            // loop moves on.
            if (fill == kPieceSize) {
                flush();
            }
            const u64 n = std::min(kPieceSize - fill, copy.size - done);
            memory.CopySparseMemory(buffer.CpuAddr() + copy.dstOffset + done,
                                    piece->MappedData() + fill, n);
            // The source offset is the position in the piece and the destination offset the
            // position in the buffer, so a copy split over two pieces continues where it stopped.
            regions.push_back(vk::BufferCopy{fill, copy.dstOffset + done, n});
            fill += n;
            done += n;
        }
    }
    // Sends the last piece, which the loop leaves pending even when it is exactly full. With no
    // regions it does nothing.
    flush();
    LOG_WARNING(Render_Vulkan, "Large upload of {} MB in {} pieces of up to {} MB ({}); {}",
                total_size >> 20, pieces, kPieceSize >> 20,
                forced_by_test ? "ORVANE_UPLOAD_PIECES_TEST"
                               : "one host buffer of that size was refused",
                HeapBudgetSummary(instance.GetAllocator()));
    scheduler.DeferOperation([held = std::shared_ptr<Buffer>(std::move(piece))] {});
    lru.Touch(buffer.lru_id, scheduler.CurrentTick());
}

// Copies the guest bytes into the stream ring and returns the ring with the offset to bind. The
// block is aligned for use as a uniform buffer. A null buffer means that the ring gave no room,
// and ObtainBufferFull then goes on to its other routes.
std::pair<Buffer*, u32> BufferCache::StreamCopy(u64 address, u32 size) {
    const u64 alignment = instance.GetProperties().limits.minUniformBufferOffsetAlignment;
    const auto [data, offset] = stream_buffer->Map(size, alignment, true);
    if (data == nullptr) {
        return {nullptr, 0};
    }
    Core::Memory()->CopySparseMemory(address, data, size);
    stream_buffer->Commit();
    return {stream_buffer.get(), static_cast<u32>(offset)};
}

// Tells whether a written range can be bound again without synchronising. The cheap tests come
// first: the same range, the same clear epoch, no fault job in use, and last the regions' clean
// state. The first failing test is counted in written_misses by its position. The entry is left
// untouched; ObtainBufferFull refreshes it after a miss once it has synchronised.
bool BufferCache::WrittenMemoHit(u64 address, u32 size, WrittenEntry& entry, u64 clear_epoch) {
    ++memo_stats.written_calls;
    bool hit = false;
    if (entry.address != address || entry.size != size) {
        ++memo_stats.written_misses[0];
    } else if (entry.clear_epoch != clear_epoch) {
        ++memo_stats.written_misses[1];
    } else if (std::ranges::any_of(fault_jobs,
                                   [](const FaultJob& job) { return job.state != JobFree; })) {
        ++memo_stats.written_misses[2];
    } else {
        // Assumed a hit until one region proves otherwise.
        hit = true;
        // The last byte of the range, inclusive. An empty range is treated as one byte, so at
        // least the region of `address` is tested, and the end is held below the address limit to
        // keep the region index in range.
        const u64 last =
            std::min(address + std::max<u64>(size, 1) - 1, MemoryTracker::kAddressLimit - 1);
        for (u64 index = address >> MemoryTracker::kRegionBits;
             index <= last >> MemoryTracker::kRegionBits; ++index) {
            if (!memory_tracker->IsRegionClean(index)) {
                hit = false;
                ++memo_stats.written_misses[3];
                break;
            }
        }
    }
    if (hit) {
        ++memo_stats.written_hits;
    }
    // One line for every 65,536 calls, so the division below does not meet a count of 0.
    if ((memo_stats.written_calls & 0xFFFF) == 0 && !Common::g_lean) {
        LOG_INFO(Render,
                 "WrittenMemo: calls={} hits={} ({:.1f}%) miss_key={} miss_epoch={} miss_jobs={} "
                 "miss_cpu={}",
                 memo_stats.written_calls, memo_stats.written_hits,
                 100.0 * memo_stats.written_hits / memo_stats.written_calls,
                 memo_stats.written_misses[0], memo_stats.written_misses[1],
                 memo_stats.written_misses[2], memo_stats.written_misses[3]);
    }
    return hit;
}

// A snapshot of what a written-again answer rests on, compared as a whole. The tick is part of it,
// so an entry stops matching when the scheduler moves on. A new field that can make an old answer
// wrong belongs here, where the keeping and the testing side both pick it up.
BufferCache::WrittenAgainEntry BufferCache::WrittenAgainNow(u64 address, u64 size, u32 slot) const {
    return {address,
            size,
            Generation(),
            scheduler.CurrentTick(),
            g_dirty_epoch.load(std::memory_order_acquire),
            MemoryTracker::gpu_clear_epoch.load(std::memory_order_acquire),
            fault_jobs_created,
            slot};
}

// Answers a written binding that repeats one made under the same tick, with epochs, cache
// generation, fault job count and slot unchanged. An empty result is not an error: the caller has
// to take the full path, which also stores the entry tested here.
std::pair<Buffer*, u32> BufferCache::ObtainWrittenAgain(u64 address, u32 size,
                                                        Common::SlotId hint) {
    // The census and the written memos of the full path count every call;
    // recording lanes may bind at once, and the entries are not shared
    // with them.
    if (AmdGpu::MtbCensus::g_enabled || Core::Switches::written_run_memo != 0 ||
        Core::Switches::written_memo || Vulkan::Scheduler::t_lane_mode || !slots.is_stored(hint)) {
        return {};
    }
    Buffer& buffer = slots[hint];
    const WrittenAgainEntry now = WrittenAgainNow(address, size, hint.index);
    // A table slot holds one range, so a different range hashed to the same place fails this
    // comparison as well.
    if (buffer.is_deleted || written_again[WrittenAgainIndex(address, size)] != now) {
        return {};
    }
    // What the full path does for it besides the synchronisation and the
    // range-set addition (on the main stream: every rare route is off).
    StampUse(buffer.read_tick, buffer.prev_read_tick, now.tick);
    StampUse(buffer.write_tick, buffer.prev_write_tick, now.tick);
    upload_bytes_last = 0;
    // The synchronisation's GPU-modified marking also stamps the range's
    // granules written, which the GPU-direct route's span caches read: with
    // the granule clock on it runs here too (the marks are set already, so
    // it changes no watch).
    if (g_granule_clock_on) {
        MarkWrittenRange(*memory_tracker, address, size);
    }
    // When the write note would amount to bumping the regions' generations, that is done directly.
    // Empty ranges go to NoteGpuWrite.
    if (size != 0 && GpuWriteNoteBumpsOnly()) {
        memory_tracker->BumpRegionGenerations(address, size);
    } else {
        NoteGpuWrite(address, size);
    }
    ++written_again_stats.answered;
    return {&buffer, static_cast<u32>(address - buffer.CpuAddr())};
}

// Obtains a buffer and offset for a binding, trying the cheap answers first. Reads may be answered
// after a coherence point, from the stream ring or from the host mirror, all without the tracker.
// Otherwise the buffer is found and stamped, and the read, written-run and written memos and the
// clean tests may end the call. What remains synchronises, refreshes the memo entries and, when
// written, records the GPU's ownership. Values stored in memos are sampled before the
// synchronisation, so a change during it makes the next lookup miss.
std::pair<Buffer*, u32> BufferCache::ObtainBufferFull(u64 address, u32 size, bool written,
                                                      bool texel, Common::SlotId hint,
                                                      Common::BufferSampleCaller caller) {
    // The bind-time lane upload hint lives for this call only.
    struct ClearHint {
        // Set by the branch below that fills in the hint, so the destructor clears the flag on any
        // return of a call that raised it and leaves it alone otherwise.
        bool armed = false;
        ~ClearHint() {
            if (armed) {
                g_q31_pre = false;
            }
        }
    } clear_hint;
    if (g_lane_on && Vulkan::Scheduler::t_lane_mode) {
        // Recorded on the lane: wait for the main-stream writes (and, when
        // written, reads) of the range that may still be pending. The
        // notes name the producer being recorded.
        g_q60_census_id = writer_value != 0 ? writer_value : g_lane_stamp_pipeline;
        SchedulerLaneWait target{scheduler};
        LaneBindingWait(target, scheduler.GetMasterSemaphore()->ReadGpuTick(), address,
                        address + size, written);
    } else if (g_lane_probe && !written && Common::FaultMonitor::t_is_cp_thread) {
        // With bind-time lane uploads the synchronisation below may take
        // this range's upload to the lane: whether a probe covers it now.
        if (g_lane_bind_uploads) {
            const u64 tick = scheduler.CurrentTick();
            g_q31_pre_lo = address;
            g_q31_pre_hi = address + size;
            g_q31_pre_tick = tick;
            g_q31_pre = LaneProbeCovers(address, address + size, tick);
            clear_hint.armed = true;
        }
        // A main-stream read: a lane write of these bytes waits for it. The
        // windows it stamps keep the producer's identity as the read's.
        const u64 stamp_id = std::exchange(g_lane_stamp_id, writer_value);
        LaneProbeTouch(address, address + size, scheduler.CurrentTick(), kLaneTouchClassRead,
                       kLaneSiteBinding);
        g_lane_stamp_id = stamp_id;
        if (g_lane_seg_census) [[unlikely]] {
            for (const std::string& line : LaneStampLines(address, address + size, texel)) {
                LOG_INFO(Render_Vulkan, "{}", line);
            }
        }
    }
    if ((g_lane_census || g_early_inv) && Common::FaultMonitor::t_is_cp_thread) [[unlikely]] {
        LaneReadCensusNote({address, address + size, scheduler.CurrentTick(), written, texel, false,
                            g_native_coherent != 0 && native_coherent != 0});
    }
    // A forced check must not take the coherent shortcut, so it is tested first and goes on to the
    // full path.
    if (t_force_binding_sync) {
        ++t_forced_binding_checks;
    } else if (g_native_coherent != 0 && native_coherent != 0 && !written && !texel && size != 0 &&
               Common::FaultMonitor::t_is_cp_thread) {
        // The coherence sweep uploaded what the CPU wrote since the last
        // point: a read binding is current without its own check. (An empty
        // binding, a range the game unmapped, has no buffer to be found in:
        // it takes the stream below.)
        Common::SlotId id = hint;
        // The hint may be older than the last join of buffers: its slot can be empty, or can hold
        // a buffer that is already marked deleted.
        if (!id || !slots.is_stored(id) || slots[id].is_deleted) {
            id = FindBuffer(address, size);
        }
        Buffer& buffer = slots[id];
        if (g_record_stream == 0) {
            StampUse(buffer.read_tick, buffer.prev_read_tick, scheduler.CurrentTick());
        }
        ++coherent_stats.skips;
        // Mode 2 takes the same shortcut and compares in addition.
        if (g_native_coherent == 2) {
            CoherentVerify(buffer, address, size);
        }
        return {&buffer, static_cast<u32>(address - buffer.CpuAddr())};
    }
    // The call's sample record (ORVANE_BUFFER_SAMPLE) and its read-memo
    // census outcome (ORVANE_RMEMO_CENSUS), both closed on every return
    // from here on.
    Common::BufferSampleProbe sample;
    if (!Common::g_lean) {
        sample.Open(Common::g_buffer_sample_enabled, written, texel, static_cast<u8>(caller), size);
    }
    // Declared after `sample`, so it is destroyed first and can still close the record. Counting
    // in the destructor lets the census see the byte count and the upload path that the
    // synchronisation leaves behind.
    struct ObtainCallClose {
        BufferCache& cache;
        Common::BufferSampleProbe& sample;
        const Buffer* census_buffer = nullptr;
        u32 census_kind = ~u32{0};
        bool census_own_unchanged = false;
        bool census_sampled = false;
        u64 census_start = 0;
        // Counts the census outcome once the call's path is known.
        void Census(u32 kind, const Buffer& buffer, bool sampled, u64 start) {
            census_kind = kind;
            census_buffer = &buffer;
            census_sampled = sampled;
            census_start = start;
            // Cleared so that a call which ends without reaching the tracker does not report the
            // path and cycles of an earlier one.
            cache.memory_tracker->last_upload_path = 0;
            cache.memory_tracker->last_back_clean_cycles = 0;
        }
        ~ObtainCallClose() {
            if (census_buffer != nullptr) {
                const u64 cycles = census_sampled ? Common::FencedRDTSC() - census_start : 0;
                cache.RmemoCensusCount(census_kind, *census_buffer, census_own_unchanged, cycles,
                                       census_sampled);
            }
            sample.Finish();
        }
    } close{*this, sample};
    // The multithreaded-batch census: a read of what an event of the
    // recorded segment touched makes the draw depend on the segment.
    AmdGpu::MtbCensus::NoteRead(address, size);
    // Streaming copies guest memory with the CPU, so a range with GPU-written bytes is left out:
    // guest memory may lack them. If the ring has no room, the call simply goes on.
    if (!written && size <= StreamMaxSize() && !IsRegionGpuModified(address, size)) {
        const auto streamed = StreamCopy(address, size);
        if (streamed.first != nullptr) {
            sample.stream = 1;
            return streamed;
        }
    }
    // A read-only uniform or storage binding may be served from the host
    // mirror of guest memory, without a cached buffer.
    if (host_mirror_enabled && !written && caller != Common::BufferSampleCaller::Other &&
        (!texel || host_mirror_texel)) {
        const auto mirrored = TryHostMirror(address, size, texel);
        if (mirrored.first != nullptr) {
            return mirrored;
        }
    }
    Common::SlotId id = hint;
    // FindBuffer may join buffers, so `id` is replaced by its answer and the reference is taken
    // afterwards.
    if (!id || !slots.is_stored(id) || slots[id].is_deleted) {
        const u64 find_start = sample.sampled != 0 ? Common::BufferSampleProbe::NowNs() : 0;
        id = FindBuffer(address, size);
        if (sample.sampled != 0) {
            sample.buffer_fallback = 1;
            sample.find_ns += Common::BufferSampleProbe::NowNs() - find_start;
        }
    }
    Buffer& buffer = slots[id];
    const u32 offset = static_cast<u32>(address - buffer.CpuAddr());
    const std::pair<Buffer*, u32> result{&buffer, offset};
    const u64 tick = scheduler.CurrentTick();
    if (g_record_stream == 0) {
        StampUse(buffer.read_tick, buffer.prev_read_tick, tick);
        if (written) {
            StampUse(buffer.write_tick, buffer.prev_write_tick, tick);
        }
    } else if (GfxAccessNotesOn()) {
        // Bound on the async-compute path: from now on its graphics
        // accesses are recorded for the conflict checks.
        if (Core::Switches::asc_v2_census) {
            CensusAscBinding(id, address, size, written);
        } else {
            MarkAscBound(id);
        }
    }
    if (GfxAccessNotesOn()) {
        buffer.NoteGfxAccess(tick, written ? 1 : 0, address, size, writer_code,
                             reinterpret_cast<const void*>(static_cast<uintptr_t>(writer_value)));
    }
    if (Common::ReadbackOffload::g_asc_span_stats) [[unlikely]] {
        // A compute queue's dispatch folds into its span when the main
        // queue last used and wrote what it binds; bindings outside such a
        // dispatch (on this thread) are the main queue's uses and stamped.
        if (!Common::ReadbackOffload::FoldIntoAscSpan(buffer.SizeBytes(), buffer.main_use_tick,
                                                      buffer.main_write_tick)) {
            buffer.main_use_tick = tick;
            if (written) {
                buffer.main_write_tick = tick;
            }
        }
    }

    // The read-bind memo: modes 1 and 3 trust a hit, 2 and 4 verify it.
    const int read_mode = Core::Switches::read_bind_memo;
    ReadBindEntry* read_entry = nullptr;
    bool read_verify = false;
    u64 read_epoch = 0;
    u64 read_guard = 0;
    // The read census's stamp of the buffer, and the value a memo entry
    // stores: the draw cost census's draw, else that stamp, else 0.
    const bool read_census = g_rmemo_census && read_mode >= 1 && read_mode <= 4;
    u64 census_stamp = 0;
    u64 census_sample_start = 0;
    bool census_sampled = false;
    if (read_census && !written && !texel) {
        // One in kTimedEvery such reads is timed, which keeps the fenced clock reads away from the
        // rest.
        census_sampled = ++census_samples % ReadCensus::kTimedEvery == 0;
        census_sample_start = census_sampled ? Common::FencedRDTSC() : 0;
    }
    if (!written && !texel && caller != Common::BufferSampleCaller::Other && read_mode >= 1 &&
        read_mode <= 4) {
        // Loaded before the lookup and stored after the synchronisation. If the epoch moves in
        // between, the stored value is already old and the next lookup misses, which is the
        // harmless direction.
        read_epoch = g_dirty_epoch.load(std::memory_order_acquire);
        // Modes 1 and 2 are guarded by the generation of the whole cache, modes 3 and 4 by the
        // serial of this buffer, so the latter survive changes elsewhere. A serial of 0 counts as
        // a guard miss below.
        read_guard = read_mode >= 3 ? buffer.serial : Generation();
        if (read_census) {
            // Drains the dirty log first, so the stamp compared on an epoch miss includes the
            // records up to now.
            census_stamp = RmemoCensusStamp(buffer);
        }
        read_entry = &ReadBindSlot(address, size, id.index);
        ++memo_stats.read_lookups;
        // The tests run in the order key, epoch, guard, and the first that fails takes the miss. A
        // key miss therefore says nothing about the epoch.
        if (read_entry->address != address || read_entry->size != size ||
            read_entry->slot != id.index) {
            ++memo_stats.read_key_misses;
            if (read_census) {
                close.Census(ReadCensus::kKeyMiss, buffer, census_sampled, census_sample_start);
            }
        } else if (read_entry->epoch != read_epoch) {
            ++memo_stats.read_epoch_misses;
            if (read_census) {
                close.Census(ReadCensus::kEpochMiss, buffer, census_sampled, census_sample_start);
                // On an epoch miss, notes whether this buffer itself was untouched since the entry
                // was stored. That holds while the entry's census field contains a stamp; with
                // g_pb_census on it contains a draw instead, and the comparison is switched off.
                close.census_own_unchanged = g_pb_census == 0 && read_entry->census == census_stamp;
            }
        } else if (read_entry->guard != read_guard || (read_mode >= 3 && read_guard == 0)) {
            ++memo_stats.read_guard_misses;
        } else {
            ++memo_stats.read_hits;
            if (g_pb_census != 0) {
                // With this census on, the entry holds the draw that stored it, and the newest
                // such draw among the hits is kept.
                t_pb_memo_max = std::max(t_pb_memo_max, read_entry->census);
            }
            if (read_mode == 1 || read_mode == 3) {
                if (read_census) {
                    close.Census(ReadCensus::kHit, buffer, census_sampled, census_sample_start);
                }
                return result;
            }
            // In the verifying modes a hit goes on to the full path, which then must not upload
            // anything.
            read_verify = true;
        }
        if ((memo_stats.read_lookups & ((u64{1} << 22) - 1)) == 0) {
            LOG_INFO(Render,
                     "ReadBindMemo: bind calls={} hits={} miss key/epoch/guard={}/{}/{} | other "
                     "calls={} hits={} miss key/epoch/guard={}/{}/{} | verify_bad={}",
                     memo_stats.read_lookups, memo_stats.read_hits, memo_stats.read_key_misses,
                     memo_stats.read_epoch_misses, memo_stats.read_guard_misses, 0, 0, 0, 0, 0,
                     memo_stats.read_verify_bad);
        }
    } else if (read_census && !written && !texel) {
        // A read the memo does not take (caller kind 0).
        close.Census(ReadCensus::kOther, buffer, census_sampled, census_sample_start);
    }
    const u64 memo_census = g_pb_census != 0 ? g_pb_draw : census_stamp;

    // The written-run memo: one synchronisation per written range and tick.
    const int run_mode = Core::Switches::written_run_memo;
    WrittenRunEntry* run_entry = nullptr;
    WrittenRunEntry run_key{};
    bool run_verify = false;
    u64 run_ranges = 0;
    const u64 index = [&] {
        if (!written) {
            return u64{0}; // both memos below key written ranges only
        }
        const u64 h = MemoHash(address, size);
        // The high half is folded in because the product of an aligned address has empty low bits:
        // a multiple of 0x4000 leaves the low 14 bits of its product 0. The mask requires
        // kWrittenEntries to be a power of two.
        return ((h >> 29) ^ h) & (kWrittenEntries - 1);
    }();
    if (written && (run_mode == 1 || run_mode == 2)) {
        run_key = {address,
                   size,
                   buffer.serial,
                   tick,
                   g_dirty_epoch.load(std::memory_order_acquire),
                   MemoryTracker::gpu_clear_epoch.load(std::memory_order_acquire),
                   fault_jobs_created};
        run_entry = &written_run_memo[index];
        ++memo_stats.run_calls;
        // A key whose serial is 0 does not count as a hit, even when all fields are equal.
        if (run_key == *run_entry && run_key.serial != 0) {
            ++memo_stats.run_hits;
            if (run_mode == 1) {
                return result;
            }
            run_verify = true;
            // Taken before the full path, so the check after it can tell whether adding the range
            // again changed the set.
            run_ranges = gpu_ranges.IntervalCount();
        } else if (run_entry->address != address || run_entry->size != size ||
                   run_entry->serial != run_key.serial) {
            // The misses are sorted by the first difference: range or serial, then tick, dirty
            // epoch and clear epoch. Whatever is left goes to the last counter, which the line
            // prints as jobs.
            ++memo_stats.run_misses[0];
        } else if (run_entry->tick != tick) {
            ++memo_stats.run_misses[1];
        } else if (run_entry->dirty_epoch != run_key.dirty_epoch) {
            ++memo_stats.run_misses[2];
        } else if (run_entry->clear_epoch != run_key.clear_epoch) {
            ++memo_stats.run_misses[3];
        } else {
            ++memo_stats.run_misses[4];
        }
        if ((memo_stats.run_calls & ((u64{1} << 19) - 1)) == 0) {
            LOG_INFO(
                Render,
                "WrittenRunMemo: calls={} hits={} miss key/tick/dirty/clear/jobs={}/{}/{}/{}/{} "
                "verify_bad={}",
                memo_stats.run_calls, memo_stats.run_hits, memo_stats.run_misses[0],
                memo_stats.run_misses[1], memo_stats.run_misses[2], memo_stats.run_misses[3],
                memo_stats.run_misses[4], memo_stats.run_verify_bad);
        }
    }

    // The written memo: a written range met again with nothing changed.
    const bool use_written_memo = written && Core::Switches::written_memo;
    // Loaded before the synchronisation and stored after it, so a clear in between leaves an old
    // epoch in the entry.
    const u64 clear_epoch =
        use_written_memo ? MemoryTracker::gpu_clear_epoch.load(std::memory_order_acquire) : 0;
    if (use_written_memo && WrittenMemoHit(address, size, written_memo[index], clear_epoch)) {
        // Not marked again, but written by the batch being recorded.
        NoteBatchWrite(address, size);
        return result;
    }

    // Read-sync-fast: the back-clean tracker knows every page of the read
    // clean. Mode 1 answers at once; mode 2 takes the full path and checks
    // that it found nothing to upload.
    const int sync_fast_mode = g_read_sync_fast;
    bool sync_fast_verify = false;
    u64 sync_fast_cursor = 0;
    // A read that is already verifying a memo hit is kept out, since a clean answer here would end
    // the call before the check.
    if ((sync_fast_mode == 1 || sync_fast_mode == 2) && !written && !texel && !read_verify)
        [[unlikely]] {
        if ((++memo_stats.sync_fast_checks & ((u64{1} << 24) - 1)) == 0) {
            LOG_INFO(Render,
                     "ReadSyncFast: mode={} checks={} clean={} ({:.2f}%) verify uploads raced={} "
                     "bad={}",
                     sync_fast_mode, memo_stats.sync_fast_checks, memo_stats.sync_fast_clean,
                     100.0 * static_cast<double>(memo_stats.sync_fast_clean) /
                         static_cast<double>(memo_stats.sync_fast_checks),
                     memo_stats.sync_fast_raced, memo_stats.sync_fast_bad);
        }
        if (ReadRangeClean(address, size)) {
            ++memo_stats.sync_fast_clean;
            if (sync_fast_mode == 1) {
                upload_bytes_last = 0;
                // The clean answer is as good as a synchronisation, so the read memo is refreshed
                // and the next lookup can end there.
                if (read_entry != nullptr) {
                    *read_entry = {address, size, read_epoch, read_guard, id.index, memo_census};
                }
                return result;
            }
            sync_fast_verify = true;
            // Marks the place in the dirty log just after the clean answer, so records from here
            // on are CPU writes that came later. The path is zeroed so that the value tested below
            // comes from this call.
            sync_fast_cursor = memory_tracker->BackClean().Cursor();
            memory_tracker->last_upload_path = 0;
            if (sync_fast_hook != nullptr) [[unlikely]] {
                sync_fast_hook(sync_fast_hook_context);
            }
        }
    }

    // A clean read: what SynchronizeBuffer would answer at once, without the
    // call.
    if (!texel && !read_verify && !sync_fast_verify &&
        SyncMemoAnswers(*memory_tracker, address, size, written)) {
        // Texel reads do not get here, because they still need the image copy. Verifying calls do
        // not either, because they must reach the full path.
        upload_bytes_last = 0;
        if (read_entry != nullptr) {
            *read_entry = {address, size, read_epoch, read_guard, id.index, memo_census};
        }
        return result;
    }

    // A written range seen by a plain call: what it saw before its
    // synchronisation, kept for the written-again answer below.
    const bool keep_again = written && Core::Switches::written_again &&
                            ObtainRareSwitches(obtain_rare_fixed) == 0 &&
                            !AmdGpu::MtbCensus::g_enabled && LaneDeferUploadMode() == 0 &&
                            !Vulkan::Scheduler::t_lane_mode;
    // Taken before the synchronisation and stored at the very end. If an epoch moves meanwhile,
    // the entry is old from the start and ObtainWrittenAgain refuses it.
    const WrittenAgainEntry again_key =
        keep_again ? WrittenAgainNow(address, size, id.index) : WrittenAgainEntry{};
    const u64 total_before = upload_bytes_total;
    const bool traffic = Core::Switches::buffer_traffic;
    // Asked before the synchronisation, whose upload changes the state being asked about.
    const bool traffic_dirty = traffic && memory_tracker->IsRegionCpuModified(address, size);
    upload_bytes_last = 0;
    SynchronizeBuffer(buffer, address, size, written, texel,
                      sample.sampled != 0 ? &sample : nullptr);
    if (traffic) {
        ReadCensus::Traffic::Bind bind;
        bind.address = address;
        bind.size = size;
        bind.kind = written ? 2 : texel ? 1 : 0;
        bind.other = !written && !texel && caller == Common::BufferSampleCaller::Other;
        bind.dirty = traffic_dirty;
        bind.uploaded = upload_bytes_last;
        if (const auto line = traffic_census.Note(
                bind, UploadSteadyNs(),
                Common::FaultMonitor::presented_frames.load(std::memory_order_relaxed),
                Common::Log::ShouldLog(Common::Log::Level::Info))) {
            LOG_INFO(Render, "{}", *line);
        }
    }
    // A correct hit means there was nothing left to upload, so any growth of the total shows a
    // range the memo would have bound without its newest bytes. The count goes on after the first
    // 20 lines.
    if (read_verify && upload_bytes_total != total_before) {
        if (++memo_stats.read_verify_bad <= 20) {
            LOG_ERROR(Render, "ReadBindMemo verify: hit uploaded {} bytes at {:#x}+{:#x}",
                      upload_bytes_total - total_before, address, size);
        }
    }
    if (sync_fast_verify && (upload_bytes_last != 0 || memory_tracker->last_upload_path == 2))
        [[unlikely]] {
        // The clean answer was wrong, unless a CPU write of these pages came
        // after it.
        bool raced = false;
        // The pages run from `low` up to but not including `high`. If a page were 0x1000 bytes,
        // 0x1800+0x1000 would give low 1 and high 0x37FF >> 12 = 3, meaning pages 1 and 2.
        const u64 low = address >> BackCleanTracker::kPageBits;
        const u64 high = (address + size + (u64{1} << BackCleanTracker::kPageBits) - 1) >>
                         BackCleanTracker::kPageBits;
        // An overrun log can no longer show whether a write came in between, so it is counted as
        // raced and not as a wrong answer.
        if (DirtyLogOverlaps(sync_fast_cursor, low, high, raced) == DirtyLogScan::Overrun ||
            raced) {
            ++memo_stats.sync_fast_raced;
        } else if (++memo_stats.sync_fast_bad <= 20) {
            LOG_ERROR(Render,
                      "ReadSyncFast verify: clean answer, full path walked (bc={}) and uploaded "
                      "{} bytes at {:#x}+{:#x}",
                      memory_tracker->last_upload_path, upload_bytes_last, address, size);
        }
    }
    if (use_written_memo) {
        written_memo[index] = {address, size, clear_epoch};
    }
    if (read_entry != nullptr) {
        *read_entry = {address, size, read_epoch, read_guard, id.index, memo_census};
    }
    if (written) {
        const u64 add_start = sample.sampled != 0 ? Common::BufferSampleProbe::NowNs() : 0;
        // Comes after the synchronisation, so the CPU's older bytes are handled before the range
        // is entered as the GPU's.
        NoteGpuWrite(address, size);
        AddGpuModified(gpu_ranges, address, size);
        if (sample.sampled != 0) {
            sample.gpu_range_add_ns += Common::BufferSampleProbe::NowNs() - add_start;
        }
        // A hit in mode 2 should have found the range both uploaded and already in the set.
        // Uploaded bytes or a different interval count show that skipping the work would have
        // changed something.
        if (run_verify &&
            (upload_bytes_total != total_before || gpu_ranges.IntervalCount() != run_ranges)) {
            if (++memo_stats.run_verify_bad <= 20) {
                LOG_ERROR(Render,
                          "WrittenRunMemo verify: hit at {:#x}+{:#x} uploaded {} bytes, ranges {} "
                          "-> {}",
                          address, size, upload_bytes_total - total_before, run_ranges,
                          gpu_ranges.IntervalCount());
            }
        }
        if (run_entry != nullptr) {
            *run_entry = run_key;
        }
        // Kept last, when the range has been marked, noted and added to the set, since a later
        // answer from the entry skips the synchronisation and the addition.
        if (keep_again) {
            written_again[WrittenAgainIndex(address, size)] = again_key;
            ++written_again_stats.kept;
        }
    }
    return result;
}

// Finds a source for an image upload in order of cost: a cached buffer that already holds the
// whole range, a cached buffer obtained because the GPU wrote there, a copy of guest memory in the
// upload ring, and last a buffer made for this call. The two cycle counters are cleared first, so
// a route without a synchronisation leaves no old times behind.
std::pair<Buffer*, u32> BufferCache::ObtainBufferForImage(u64 address, u32 size) {
    *DiagSyncWalkCycles() = 0;
    *DiagSyncRestCycles() = 0;
    // An address at or past the limit has no page to look up and gets an empty id.
    const Common::SlotId id =
        address < kAddressLimit ? page_table.Find(address >> kPageBits) : Common::SlotId{};
    if (id && slots.is_stored(id)) {
        Buffer& buffer = slots[id];
        // The lookup used the first page alone, so the buffer may end before the range does. In
        // that case the call goes on below.
        if (buffer.CpuAddr() <= address &&
            address + size <= buffer.CpuAddr() + buffer.SizeBytes()) {
            const u64 tick = scheduler.CurrentTick();
            if (g_record_stream == 0) {
                StampUse(buffer.read_tick, buffer.prev_read_tick, tick);
                StampUse(buffer.write_tick, buffer.prev_write_tick, tick);
            }
            if (GfxAccessNotesOn()) {
                buffer.NoteGfxAccess(tick, 1, address, size, 11, nullptr);
            }
            if (g_lane_probe && Common::FaultMonitor::t_is_cp_thread &&
                !Vulkan::Scheduler::t_lane_mode) {
                LaneProbeTouch(address, address + size, tick, kLaneTouchClassRead,
                               kLaneSiteImageSource);
            }
            // Passed as neither written nor texel, so guest bytes are brought up to date but no
            // image is copied into the buffer.
            SynchronizeBuffer(buffer, address, size, false, false);
            return {&buffer, static_cast<u32>(address - buffer.CpuAddr())};
        }
    }
    // Guest memory may lack what the GPU wrote, so these ranges have to come from a cached buffer
    // and not from the CPU copies further down.
    if (IsRegionGpuModified(address, size)) {
        // A range of 0x8000 bytes starting 0x3000 below the limit gives below = 0x3000, and the
        // other 0x5000 bytes stay zero.
        if (address < kAddressLimit && address + size > kAddressLimit) {
            // No cached buffer reaches past the guest address space: the range gets
            // a buffer of its own size, the GPU's bytes below the limit copied in,
            // zeros past it (no guest byte lies there). Released once the GPU has
            // passed the current tick.
            const u32 below = static_cast<u32>(kAddressLimit - address);
            const auto [source, source_offset] = ObtainBuffer(address, below, false, false);
            auto temporary = std::make_shared<Buffer>(instance, scheduler, MemoryUsage::Upload, 0,
                                                      vk::BufferUsageFlagBits::eTransferSrc |
                                                          vk::BufferUsageFlagBits::eTransferDst |
                                                          vk::BufferUsageFlagBits::eStorageBuffer,
                                                      size);
            // Runs on the CPU at once, before the copy recorded below can execute, so the zeros
            // cannot land on top of the GPU's bytes.
            std::memset(temporary->MappedData(), 0, size);
            using Stage = vk::PipelineStageFlagBits2;
            using Access = vk::AccessFlagBits2;
            const vk::Buffer from = source->Handle();
            const vk::Buffer to = temporary->Handle();
            // Covers the source alone. The zeros in the temporary are host writes made before
            // submission, which the submission itself makes visible.
            const vk::BufferMemoryBarrier2 before{Stage::eAllCommands,
                                                  Access::eMemoryWrite,
                                                  Stage::eTransfer,
                                                  Access::eTransferRead,
                                                  0,
                                                  0,
                                                  from,
                                                  source_offset,
                                                  below};
            // Covers the full size, the zeros included, because the image upload reads all of it.
            const vk::BufferMemoryBarrier2 after{Stage::eTransfer,
                                                 Access::eTransferWrite,
                                                 Stage::eAllCommands,
                                                 Access::eMemoryRead,
                                                 0,
                                                 0,
                                                 to,
                                                 0,
                                                 size};
            const vk::BufferCopy region{source_offset, 0, below};
            scheduler.EndRendering();
            scheduler.Record([=](vk::CommandBuffer cmdbuf) {
                cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, 0, nullptr, 1, &before, 0, nullptr});
                cmdbuf.copyBuffer(from, to, region);
                cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, 0, nullptr, 1, &after, 0, nullptr});
            });
            // Taken before the pointer is moved into the deferred operation, which owns the buffer
            // from then on. The caller must use the result for work recorded under the current
            // tick.
            Buffer* raw = temporary.get();
            scheduler.DeferOperation([held = std::move(temporary)] {});
            return {raw, 0};
        }
        return ObtainBuffer(address, size, false, false);
    }
    // Reached when the GPU has not modified the range, so guest memory holds the newest bytes and
    // a plain copy of them will do.
    const auto [data, offset] = upload_buffer->Map(size, 16, true);
    if (data != nullptr) {
        Core::Memory()->CopySparseMemory(address, data, size);
        upload_buffer->Commit();
        return {upload_buffer.get(), static_cast<u32>(offset)};
    }
    // Larger than the whole ring: a buffer of its own, released once the
    // GPU has passed the current tick.
    auto temporary = std::make_shared<Buffer>(
        instance, scheduler, MemoryUsage::Upload, 0,
        vk::BufferUsageFlagBits::eTransferSrc | vk::BufferUsageFlagBits::eStorageBuffer, size);
    // The CPU fills this buffer directly, which is why it is created without the transfer
    // destination usage that the one above needs.
    Core::Memory()->CopySparseMemory(address, temporary->MappedData(), size);
    Buffer* raw = temporary.get();
    scheduler.DeferOperation([held = std::move(temporary)] {});
    return {raw, 0};
}

} // namespace VideoCore
