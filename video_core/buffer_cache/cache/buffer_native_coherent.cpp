// Native coherent mode (ORVANE_NATIVE_COHERENT): one sweep per coherence
// point uploads what the guest CPU wrote since the previous point (the
// dirty log's entries) into the cached buffers, after which the read
// bindings on the command-processor thread skip their own checks.
#include <algorithm>
#include <atomic>

#include "common/assert.h"
#include "common/fault_monitor.h"
#include "common/logging/log.h"
#include "common/native_clock.h"
#include "core/startup_switches.h"
#include "video_core/buffer_cache/tracking/back_clean.h"
#include "video_core/buffer_cache/cache/buffer_cache.h"
#include "video_core/buffer_cache/cache/cache_switches.h"
#include "video_core/buffer_cache/lanes/lane_producer.h"
#include "video_core/buffer_cache/lanes/lane_war.h"
#include "video_core/buffer_cache/lanes/lane_write_census.h"
#include "video_core/renderer_vulkan/scheduler/vk_lane_census.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace VideoCore {

namespace {

// Brings cached buffers up to date with guest CPU writes by reading the dirty log from where the
// last pass stopped. CoherenceSync merges log entries into page runs and hands them to
// SyncCoherentRun, which uploads on the main stream or queues pieces in lane_uploads for
// CoherenceSync to record on the lane afterwards. The first pass, or one that loses its place in
// the log, walks the registered buffers instead. coherence_cursor and native_coherent carry the
// state between passes, and CoherentVerify uses the cursor to explain bytes that a skipped check
// left behind.
constexpr u64 kCoherentBehindLimit = 32768;
// Applied to the CP-written and the BAD reports separately, so each kind gets up to 20 lines.
constexpr u32 kCoherentLogged = 20;
constexpr u8 kCoherentSiteCode = 9;

u64 CoherentTail() {
    return DirtyLogTail();
}

} // namespace

// Runs one coherence point. With bounded set, position holds the low 32 bits of a dirty log
// position, and entries from there on are left for a later point, except the command processor's
// own. The writer state and the active stream are changed on the way and put back at the end, so
// an early return added in between must restore them too.
void BufferCache::CoherenceSync(bool bounded, u32 position) {
    if (g_native_coherent == 0) {
        return;
    }
    // This return leaves native_coherent as it was; if no point has completed, it stays 0 and the
    // bindings go on checking for themselves.
    if (g_back_clean == 0 || g_epoch_defer_upload || Core::Switches::asc_range ||
        g_asc_deps_active) {
        if (native_coherent_warned == 0) {
            native_coherent_warned = 1;
            LOG_CRITICAL(Render, "NativeCoherent: needs ORVANE_BACK_CLEAN=1 and no "
                                 "EPOCH_DEFER_UPLOAD / range notes / ASC deps; off");
        }
        return;
    }
    const u8 saved_code = std::exchange(writer_code, kCoherentSiteCode);
    const u64 saved_value = std::exchange(writer_value, 0);
    const bool saved_tolerant = std::exchange(t_tolerant_writer, false);

    if (lane_uploads_switch < 0) {
        lane_uploads_switch = Switches().lane_uploads ? 1 : 0;
        if (lane_uploads_switch != 0) {
            LOG_INFO(Render, "q22: ORVANE_LANE_UPLOADS=1 (CoherenceSync uploads lane-bound "
                             "buffers on the lane)");
        }
    }
    const bool lane = lane_uploads_switch != 0 && g_lane_on && g_lane_war && scheduler.IsAscLane();
    const u32 stream_before = scheduler.ActiveStream();
    // The sweep records on the main stream; the lane gets its share after the runs are done.
    if (lane && stream_before != 0) {
        scheduler.SwitchStream(0);
    }

    const u64 start_cycles = Common::FencedRDTSC();
    const u64 tail = CoherentTail();
    u64 limit = tail;
    if (bounded) {
        // The signed 32-bit difference survives a wrap of the low half: with tail 0x100000005 and
        // position 0xFFFFFFFE, behind is 7 and limit is 0xFFFFFFFE. A position ahead of the tail
        // gives a negative distance and a limit past the tail, which the minimum below cuts back.
        const s32 behind = static_cast<s32>(static_cast<u32>(tail) - position);
        limit = tail - static_cast<u64>(static_cast<s64>(behind));
        ++coherent_stats.bounded_points;
    }

    // The runs since the last point; a lost place sweeps everything.
    coherent_runs.clear();
    bool full = native_coherent == 0;
    // The cursor moves to the tail before the sweep starts, so a write logged during the sweep is
    // still read at the next point.
    const auto lose_place = [&] {
        coherence_cursor = CoherentTail();
        full = true;
    };
    const u64 now_tail = CoherentTail();
    const u64 e1 = std::min(now_tail, limit);
    if (!full && coherence_cursor < e1) {
        if (now_tail - coherence_cursor > kCoherentBehindLimit) {
            lose_place();
        } else {
            for (; coherence_cursor < e1; ++coherence_cursor) {
                DirtyLogRecord record{};
                // An entry that cannot be read may name any page, so the runs gathered so far are
                // dropped in favour of the full sweep.
                if (!DirtyLogRead(coherence_cursor, record)) {
                    lose_place();
                    break;
                }
                coherent_runs.emplace_back(record.first_page, record.pages);
            }
        }
    } else if (full) {
        coherence_cursor = now_tail;
    }
    // A bounded point also takes the command processor's own later writes.
    if (!full && bounded && limit != tail) {
        // The cursor does not advance here, so the next point reads these entries again together
        // with the other threads' entries skipped now. With cursor 100, limit 110 and tail 115,
        // the loop above consumes 100 to 109 and this one looks at 110 to 114.
        const u64 peek_end = std::min(CoherentTail(), tail);
        if (peek_end > coherence_cursor && peek_end - coherence_cursor > kCoherentBehindLimit) {
            lose_place();
        } else {
            for (u64 r = coherence_cursor; r < peek_end; ++r) {
                DirtyLogRecord record{};
                if (!DirtyLogRead(r, record)) {
                    lose_place();
                    break;
                }
                if (record.cp_thread) {
                    coherent_runs.emplace_back(record.first_page, record.pages);
                    ++coherent_stats.cp_peeked;
                }
            }
        }
    }

    const u64 uploaded_before = upload_bytes_total;
    if (full) {
        ++coherent_stats.full_sweeps;
        CheckCpThread(1);
        // The ids are copied under the lock and synchronised after it is released. A buffer can be
        // gone by its turn, hence the second look at its slot below.
        std::vector<std::pair<u64, Common::SlotId>> every;
        {
            std::shared_lock lock{ranges_lock, std::defer_lock};
            if (Core::Switches::buffer_ranges_lock) {
                lock.lock();
            }
            for (const auto& [begin, range] : registered_ranges) {
                if (begin < kAddressLimit) {
                    every.emplace_back(begin, range.second);
                }
            }
        }
        for (const auto& [begin, id] : every) {
            if (!slots.is_stored(id) || slots[id].is_deleted) {
                continue;
            }
            Buffer& buffer = slots[id];
            const u64 size = std::min(buffer.SizeBytes(), kAddressLimit - buffer.CpuAddr());
            for (u64 done = 0; done < size;) {
                // SynchronizeBuffer takes 32-bit sizes: big buffers in pieces.
                const u64 piece = std::min<u64>(size - done, 1ull << 31);
                SynchronizeBuffer(buffer, buffer.CpuAddr() + done, static_cast<u32>(piece), false,
                                  false);
                done += piece;
            }
        }
    } else if (!coherent_runs.empty()) {
        // Sorting lets one pass merge overlapping, repeated and touching runs: {10,2}, {12,1} and
        // {20,1} become pages 10 to 13 and 20 to 21, ends exclusive.
        std::sort(coherent_runs.begin(), coherent_runs.end());
        u64 first = coherent_runs[0].first;
        u64 end = first + coherent_runs[0].second;
        for (size_t i = 1; i < coherent_runs.size(); ++i) {
            const auto [page, count] = coherent_runs[i];
            if (page <= end) {
                end = std::max(end, page + count);
            } else {
                SyncCoherentRun(first, end);
                first = page;
                end = page + count;
            }
        }
        // The loop hands over a run only when the next one starts apart from it, so the last is
        // still open here.
        SyncCoherentRun(first, end);
    }

    if (lane) {
        if (!lane_uploads.empty()) {
            const u64 lane_before = upload_bytes_total;
            scheduler.SwitchStream(1);
            for (const LaneUpload& upload : lane_uploads) {
                // The buffer may have gone since it was queued. Its range is then synchronised by
                // address on the main stream, and the lane is taken up again for the next entry.
                if (!upload.id || !slots.is_stored(upload.id) || slots[upload.id].is_deleted) {
                    scheduler.SwitchStream(0);
                    SynchronizeBuffersInRange(upload.start, upload.end - upload.start);
                    scheduler.SwitchStream(1);
                    continue;
                }
                g_lc_done = scheduler.GetMasterSemaphore()->ReadGpuTick();
                const u64 producer = LaneProducerTick(upload.start, upload.end);
                // The wait on the range's newest producer has to precede the copy, or the two
                // could overlap on the same bytes.
                scheduler.LaneWaitTick(producer, 0, 0, static_cast<s32>(g_lc_hit_wk & 0xFF), 0);
                SynchronizeBuffer(slots[upload.id], upload.start,
                                  static_cast<u32>(upload.end - upload.start), false, false);
                ++coherent_stats.lane_buffers;
            }
            scheduler.SwitchStream(0);
            lane_uploads.clear();
            if (upload_bytes_total != lane_before) {
                coherent_stats.lane_bytes += upload_bytes_total - lane_before;
                ++coherent_stats.lane_points;
                // Only needed when the lane really uploaded something: the main stream must wait
                // for those bytes before it reads them.
                scheduler.LaneFallbackMain();
            }
        }
        if (scheduler.ActiveStream() != stream_before) {
            scheduler.SwitchStream(stream_before);
        }
    }

    if (g_back_clean != 0) {
        BackCleanDrain();
    }
    // Set only after the uploads: from here on ObtainReadLean may skip its checks, and the next
    // point reads the log instead of sweeping everything.
    native_coherent = 1;
    ++coherent_stats.points;
    coherent_stats.uploaded_bytes += upload_bytes_total - uploaded_before;
    const u64 cycles = Common::FencedRDTSC() - start_cycles;
    coherent_stats.cycles += cycles;
    coherent_stats.max_cycles = std::max(coherent_stats.max_cycles, cycles);
    if ((coherent_stats.points & 0x7FFF) == 0) {
        const CoherentStats& s = coherent_stats;
        LOG_INFO(Render,
                 "NativeCoherent: mode={} points={} (bounded {}) sweeps={} runs={} uploaded={} KB "
                 "cycles/point={:.0f} (max {}) dma_syncs={} created={} cp_peeked={} | skips={} "
                 "span_skips={} | verify: checked={} late={} cp={} BAD={} raced={} bytes={} KB | "
                 "q22 lane: points={} buffers={} uploaded={} KB kept on main={}",
                 g_native_coherent, s.points, s.bounded_points, s.full_sweeps, s.runs,
                 s.uploaded_bytes / 1024,
                 static_cast<double>(s.cycles) / static_cast<double>(s.points), s.max_cycles,
                 s.dma_syncs, s.created, s.cp_peeked, s.skips, s.span_skips, s.checks, s.late, s.cp,
                 s.bad, s.raced, s.verify_bytes / 1024, s.lane_points, s.lane_buffers,
                 s.lane_bytes / 1024, s.kept_on_main);
        // The maximum covers the last 32768 points, while the other figures run on as totals.
        coherent_stats.max_cycles = 0;
    }
    writer_code = saved_code;
    writer_value = saved_value;
    t_tolerant_writer = saved_tolerant;
}

// Uploads the pages from first_page up to, but not including, end_page. Both ends are cut to the
// address limit first, so a run wholly beyond it does nothing, though it is counted.
void BufferCache::SyncCoherentRun(u64 first_page, u64 end_page) {
    ++coherent_stats.runs;
    constexpr u64 kPage = u64{1} << MemoryTracker::kPageBits;
    const u64 limit_page = kAddressLimit / kPage;
    first_page = std::min(first_page, limit_page);
    end_page = std::min(end_page, limit_page);
    if (first_page >= end_page) {
        return;
    }
    const u64 begin = first_page * kPage;
    const u64 end = end_page * kPage;
    // Must agree with the test in CoherenceSync, which is what empties lane_uploads.
    const bool lane = lane_uploads_switch > 0 && g_lane_on && g_lane_war && scheduler.IsAscLane();
    if (!lane) {
        SynchronizeBuffersInRange(begin, end - begin);
        return;
    }
    CheckCpThread(1);
    std::vector<std::pair<u64, Common::SlotId>> met;
    {
        std::shared_lock lock{ranges_lock, std::defer_lock};
        if (Core::Switches::buffer_ranges_lock) {
            lock.lock();
        }
        // upper_bound passes over a buffer that starts at or before begin. For begin 0x5000, one
        // spanning 0x4000 to 0x8000 is fetched by the step back, and one ending at 0x5000 is not.
        // A single step is enough only while registered ranges do not overlap.
        auto it = registered_ranges.upper_bound(begin);
        if (it != registered_ranges.begin() && std::prev(it)->second.first > begin) {
            --it;
        }
        for (; it != registered_ranges.end() && it->first < end; ++it) {
            met.emplace_back(it->first, it->second.second);
        }
    }
    const u64 tick = scheduler.CurrentTick();
    for (const auto& [unused, id] : met) {
        if (!slots.is_stored(id) || slots[id].is_deleted) {
            continue;
        }
        Buffer& buffer = slots[id];
        const u64 lo = std::max(begin, buffer.CpuAddr());
        const u64 hi = std::min(end, buffer.CpuAddr() + buffer.SizeBytes());
        if (lo >= hi) {
            continue;
        }
        if (buffer.is_lane_synced != 0) {
            const u64 probes = std::min<u64>(g_lprobe_n, kLaneProbes);
            const LaneProbeRegion* region = nullptr;
            for (u64 i = 0; i < probes; ++i) {
                if (g_lprobe[i].lo <= lo && lo < g_lprobe[i].hi) {
                    region = &g_lprobe[i];
                    break;
                }
            }
            // The lane takes a piece only if one probe region covers all of it, the main stream
            // has not stamped a read of the buffer in this tick, and there is CPU data to upload.
            // A read already recorded in the tick keeps the upload on the main stream, in
            // recording order behind it.
            if (region != nullptr && hi <= region->hi && buffer.read_tick < tick &&
                memory_tracker->IsRegionCpuModified(lo, hi - lo)) {
                lane_uploads.push_back({hi, lo, id});
                continue;
            }
            // Also counts lane-synced buffers that had nothing to upload.
            ++coherent_stats.kept_on_main;
        }
        SynchronizeBuffer(buffer, lo, static_cast<u32>(hi - lo), false, false);
    }
}

// Repeats the check that a coherent binding skipped. Uploaded bytes mean the last point left
// something out, and the log entries since the cursor are searched for the reason. The upload
// itself stands, so the binding reads current data either way.
void BufferCache::CoherentVerify(Buffer& buffer, u64 address, u32 size) {
    ++coherent_stats.checks;
    const u64 before = upload_bytes_total;
    SynchronizeBuffer(buffer, address, size, false, false);
    const u64 uploaded = upload_bytes_total - before;
    if (uploaded == 0) {
        return;
    }
    coherent_stats.verify_bytes += uploaded;
    const u64 tail = CoherentTail();
    // With no entries past the cursor, nothing in the log can explain the upload.
    bool bad = coherence_cursor >= tail;
    if (!bad) {
        if (tail - coherence_cursor > kCoherentBehindLimit) {
            ++coherent_stats.raced;
            return;
        }
        // The range is widened to whole pages, high exclusive. If pages were 4 KiB, 0x200 bytes at
        // 0x1F00 would give low 1 and high 3, so pages 1 and 2.
        const u64 low = address >> MemoryTracker::kPageBits;
        const u64 high =
            (address + size + (1ull << MemoryTracker::kPageBits) - 1) >> MemoryTracker::kPageBits;
        bool cp_hit = false;
        u64 cp_page = 0;
        bool other_hit = false;
        for (u64 r = coherence_cursor; r < tail; ++r) {
            DirtyLogRecord record{};
            // The unreadable entry could have been the explanation, so the case counts as raced
            // and not as bad.
            if (!DirtyLogRead(r, record)) {
                ++coherent_stats.raced;
                return;
            }
            const u64 page = record.first_page;
            if (page < high && low < page + record.pages) {
                if (record.cp_thread) {
                    cp_hit = true;
                    cp_page = page;
                } else {
                    other_hit = true;
                }
            }
        }
        // Takes precedence over writes from other threads, because bounded points look ahead for
        // the command processor's own entries.
        if (cp_hit) {
            if (++coherent_stats.cp <= kCoherentLogged) {
                LOG_ERROR(Render,
                          "NativeCoherent verify: CP-written page not synced, {:#x}+{:#x} ({} B), "
                          "CP entry page {:#x}",
                          address, size, uploaded, cp_page << MemoryTracker::kPageBits);
            }
            return;
        }
        // Another thread logged this write past the cursor, so a later point will reach it; it is
        // counted but not reported.
        if (other_hit) {
            ++coherent_stats.late;
            return;
        }
    }
    if (++coherent_stats.bad <= kCoherentLogged) {
        LOG_ERROR(Render, "NativeCoherent verify: BAD, {:#x}+{:#x} uploaded {} B with no log entry",
                  address, size, uploaded);
    }
}

} // namespace VideoCore
