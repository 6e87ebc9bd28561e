// Read prefetching: downloads started before the guest faults on
// GPU-written memory. The hot-page prefetcher (pages read-faulted within
// the last 16 presented frames), the lane prefetch after async-compute
// labels (windows learned from earlier downloads), the particle arena's
// discard and read prefetch with its retries, and the waiter threads'
// publication of the jobs they record.
//
// A prefetch job is a fault job nobody waits for at creation: its slot
// stays held by the prefetcher until its wait record is published, and a
// guest fault that arrives first settles it like any other job.
#include <algorithm>
#include <chrono>
#include <mutex>

#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "common/fault_monitor.h"
#include "common/logging/log.h"
#include "common/readback_offload.h"
#include "common/switches.h"
#include "core/startup_switches.h"
#include "video_core/buffer_cache/readback/arena_prefetch.h"
#include "video_core/buffer_cache/readback/batch_write_notes.h"
#include "video_core/buffer_cache/cache/buffer_cache.h"
#include "video_core/buffer_cache/cache/cache_switches.h"
#include "video_core/buffer_cache/coherence/coherence_common.h"
#include "video_core/buffer_cache/lanes/lane_war.h"
#include "video_core/buffer_cache/readback/readback_queue.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace VideoCore {

namespace {

namespace FaultMonitor = Common::FaultMonitor;

// Step of the hot and arena page walks: each page in their lists stands for this many bytes when
// it is tested for GPU writes and when the walk moves on.
constexpr u64 kPrefetchPage = 4096;
// PostArenaDiscard cuts its range at multiples of this size (4 MiB), so that each piece carries
// its own list of region generations.
constexpr u64 kPrefetchPiece = u64{4} << 20;

u64 PrefetchSteadyNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

// Relaxed is enough here because the number only dates pages against one another; no other data is
// published through it.
u64 PrefetchFrame() {
    return FaultMonitor::present_count.load(std::memory_order_relaxed);
}

std::mutex& PrefetchRetryMutex() {
    return Arena().retry_mutex;
}
ArenaRetryGate& PrefetchRetryGate() {
    return Arena().retry_gate;
}

// Both the hot-page and the arena prefetcher ask this once, on their first call, and keep the
// answer in a function static. Every condition must hold, since the downloads go through the same
// offloaded fault jobs that these switches turn on.
bool PrefetchRoadOn(const Vulkan::Scheduler& scheduler) {
    return Common::ReadbackOffload::g_enabled && Core::Switches::write_fault_offload &&
           Core::Switches::fault_write_skip_settle && !scheduler.IsAscStream() &&
           !scheduler.IsAscLane();
}

constexpr const char* kPrefetchRoadOff =
    "off (needs ORVANE_READBACK_OFFLOAD, WRITE_FAULT_OFFLOAD, FAULT_WRITE_SKIP_SETTLE and no ASC "
    "stream or lane)";

} // namespace

// Address of the last async-compute label. PrefetchAtAscLabel stores it with release and
// PrefetchNoteWindow loads it with acquire, so a window is learned under the label that came
// before it. Zero means no label yet, and PrefetchAfterLabel refuses that key.
std::atomic<u64> g_pf_label_addr{0};

namespace {

// The cache side of the arena hook, end of frame and submit hook.
void PrefetchArenaDiscardPost(const ArenaDiscardReading& reading) {
    g_arena_base.store(reading.half, std::memory_order_relaxed);
    // The counter is optional, so a null pointer leaves the previous label in place. The value is
    // widened to 64 bits before the addition, so the increment is done in 64-bit arithmetic.
    if (reading.frame_counter) {
        g_lane_frame_label = u64{*reading.frame_counter} + 1;
    }
    // The hook can fire while no cache is registered; the reading is then recorded in the globals
    // above and nothing is posted.
    if (BufferCache* cache = g_discard_cache.load(std::memory_order_acquire)) {
        cache->PostArenaDiscard(reading.half, kArenaHalf, reading.base, reading.base + kArenaSize);
    }
}

void PrefetchArenaRefused() {
    g_arena_hook_refused.fetch_add(1, std::memory_order_relaxed);
}

void PrefetchArenaRead(u64 address) {
    if (BufferCache* cache = g_discard_cache.load(std::memory_order_acquire)) {
        cache->PostArenaReadPrefetch(address);
    }
}

void PrefetchArenaRetry(u64 tick) {
    if (BufferCache* cache = g_discard_cache.load(std::memory_order_acquire)) {
        cache->PostArenaReadRetry(tick);
    }
}

} // namespace

// The entries are matched by position: discard, refusal, read prefetch, retry. Read and retry
// share the same signature, so swapping those two would still compile and would pass a tick where
// an address is expected.
const ArenaCacheCalls g_arena_cache_table{&PrefetchArenaDiscardPost, &PrefetchArenaRefused,
                                          &PrefetchArenaRead, &PrefetchArenaRetry};

// Unlike the arena calls above, this goes straight into the cache without PostPrefetchWork, so the
// prefetch runs on the thread that handles the label, before this function returns.
void AscLabelPrefetch(u64 address) {
    if (BufferCache* cache = g_discard_cache.load(std::memory_order_acquire)) {
        cache->PrefetchAtAscLabel(address);
    }
}

// Runs work on the CP thread, which owns the job table's bookkeeping: inline when already there,
// otherwise through the liverpool queue. Inline work has finished by the time this returns, so a
// caller must not hold a lock that the work takes.
void BufferCache::PostPrefetchWork(Common::UniqueFunction<void, BufferCache&> work) {
    if (OnCpThread()) {
        work(*this);
        return;
    }
    // The closure keeps its own copy of the link instead of the cache pointer, because it may
    // still sit in the queue when the cache shuts down. EndPrefetching clears link->cache under
    // the same mutex, so late work turns into a no-op and work already running is finished before
    // shutdown goes on.
    liverpool->Post([link = prefetch_link, work = std::move(work)]() mutable {
        std::scoped_lock lock{link->mutex};
        if (link->cache != nullptr) {
            work(*link->cache);
        }
    });
}

// Snapshots the region generations of a dead arena half on the calling thread and leaves the
// discard itself to the CP thread. DiscardDeadGpuData thus gets the generations as they stood at
// the time of the call and not as they stand when the queue reaches it.
void BufferCache::PostArenaDiscard(u64 start, u64 size, u64 arena_begin, u64 arena_end) {
    // PrefetchHotPages reads these bounds to keep its windows out of the arena, whose pages have
    // their own prefetcher.
    g_arena_lo.store(arena_begin, std::memory_order_relaxed);
    g_arena_hi.store(arena_end, std::memory_order_relaxed);
    auto snapshot = std::make_shared<std::vector<DeadChunk>>();
    for (u64 piece = start; piece < start + size;) {
        // Pieces end at 4 MiB boundaries, so the first and last may be short. With start at 6 MiB
        // and a size of 4 MiB, the first piece rounds down to 4 and up to 8, giving 6 to 8 MiB,
        // and the second is cut by the range end, giving 8 to 10 MiB.
        const u64 piece_end =
            std::min(start + size, (piece & ~(kPrefetchPiece - 1)) + kPrefetchPiece);
        DeadChunk chunk{piece, {}};
        memory_tracker->CollectRegionGenerations(piece, piece_end - piece, chunk.generations);
        snapshot->push_back(std::move(chunk));
        piece = piece_end;
    }
    PostPrefetchWork([start, size, snapshot](BufferCache& cache) {
        cache.DiscardDeadGpuData(start, size, *snapshot);
    });
}

void BufferCache::PostArenaReadPrefetch(u64 address) {
    // The generation is read now, on the caller's thread, so that a retry armed by this run can
    // later be recognised as belonging to an older state of the arena. With retries switched off
    // nothing compares it, and zero is passed.
    const u64 generation = Core::Switches::arena_prefetch_retry
                               ? Arena().generation.load(std::memory_order_acquire)
                               : 0;
    PostPrefetchWork([address, generation](BufferCache& cache) {
        cache.PrefetchArenaReads(address, generation, false);
    });
}

// Claims the armed retry once the submitted tick has reached the one it waits for, then posts a
// second run of PrefetchArenaReads. With a retry armed for tick 120, a call with 119 leaves it
// armed and a call with 120 takes it.
void BufferCache::PostArenaReadRetry(u64 tick) {
    // On the CP thread PostPrefetchWork would run the prefetch inline, in the middle of the
    // caller. The retry stays armed instead; PrefetchArenaReads makes its own check of the
    // submitted tick right after arming.
    if (OnCpThread()) {
        return;
    }
    ArenaState& a = Arena();
    u64 address = 0;
    u64 generation = 0;
    {
        std::scoped_lock lock{PrefetchRetryMutex()};
        u64 armed = a.retry_tick.load(std::memory_order_acquire);
        // Swapping the tick to zero is the claim: of several callers that see the same armed tick,
        // one wins and the rest return. The address and generation are read under the lock that
        // the arming side holds while writing them, so the three values belong together.
        if (armed == 0 || armed > tick || !a.retry_tick.compare_exchange_strong(armed, 0)) {
            return;
        }
        address = a.retry_address;
        generation = a.retry_generation;
    }
    Bump(prefetch_stats.retry[PrefetchStats::RetryPosted]);
    PostPrefetchWork([address, generation](BufferCache& cache) {
        cache.PrefetchArenaReads(address, generation, true);
    });
}

// Returns the lowest usable slot and the number of usable slots; a first value of kFaultJobs means
// there is none. A finished job that is still held does not count as free, because its wait record
// has yet to be matched against its id.
std::pair<u32, u32> BufferCache::FreePrefetchSlots() const {
    u32 first = kFaultJobs;
    u32 count = 0;
    for (u32 i = 0; i < kFaultJobs; ++i) {
        if (fault_jobs[i].state == JobFree && fault_jobs[i].prefetch_held == 0) {
            first = std::min(first, i);
            ++count;
        }
    }
    return {first, count};
}

Buffer* BufferCache::WholeBufferAt(u64 addr, u64 size) {
    // Written as a subtraction so that a large address plus size cannot wrap around and pass the
    // limit check.
    if (addr >= kAddressLimit || size > kAddressLimit - addr) {
        return nullptr;
    }
    const Common::SlotId id = page_table.Find(addr >> kPageBits);
    if (!id || !slots.is_stored(id)) {
        return nullptr;
    }
    Buffer& buffer = slots[id];
    // The size is compared with the buffer first, so the last subtraction cannot go below zero.
    // For a buffer of 0x4000 bytes and an offset of 0x3000, a size of 0x1000 passes (0x3000 is not
    // above 0x3000) and a size of 0x2000 fails (0x3000 is above 0x2000).
    if (buffer.is_deleted != 0 || addr < buffer.CpuAddr() || size > buffer.SizeBytes() ||
        addr - buffer.CpuAddr() > buffer.SizeBytes() - size) {
        return nullptr;
    }
    return &buffer;
}

// Tells whether a noted GPU write in ticks low to high, both included, touches one of the copies.
// The notes live in a ring indexed by tick, so the span must stay within kBatchWriteSlots; the
// callers here look back 63 ticks at most.
bool BufferCache::BatchWritesMeet(std::span<const FaultCopy> copies, u64 low, u64 high) const {
    for (u64 tick = low; tick <= high && tick - low < kBatchWriteSlots; ++tick) {
        const BatchWriteSlot& slot = batch_writes[tick % kBatchWriteSlots];
        // A different tag means the slot holds another tick's notes, or none for this one, so its
        // ranges say nothing about the tick asked for.
        if (slot.tag != tick) {
            continue;
        }
        for (const auto& [begin, end] : slot.ranges) {
            for (const FaultCopy& copy : copies) {
                // Both ranges are half-open. A write of 0x1000 to 0x2000 does not meet a copy that
                // starts at 0x2000.
                if (begin < copy.guest_addr + copy.size && copy.guest_addr < end) {
                    return true;
                }
            }
        }
    }
    return false;
}

// Fills a free slot and counts the job as live; the caller records the copy afterwards. Staging is
// consumed either way: it moves into the job on success and goes back to the pool on refusal, so
// callers must take its handle and build their copy regions before the call and must not release
// it after a false return.
bool BufferCache::MakePrefetchJob(u32 slot, const PrefetchJobSpec& spec,
                                  std::vector<FaultCopy> copies, u64 staging_size,
                                  std::unique_ptr<Buffer> staging) {
    FaultJob& job = fault_jobs[slot % kFaultJobs];
    const u64 id = next_job_id++;
    job.region_generations.clear();
    // The generations and the log head are taken before the caller records any copy, so the state
    // they describe is never newer than the bytes that the copy reads.
    memory_tracker->CollectRegionGenerations(spec.addr, spec.size, job.region_generations);
    job.write_log_head = GpuWriteLog::Head();
    {
        // The lock is held from the check of unmapped ranges until the job is fully filled in. An
        // unmap that takes the same lock therefore either is seen here and refuses the job, or
        // finds a complete pending job.
        std::scoped_lock lock{unmapped_mutex};
        const u64 last = spec.addr + spec.size - 1;
        // An empty range and one that wraps past the end of the address space are refused up
        // front. Ends are inclusive in this block: address 0x10000 with size 0x1000 gives a last
        // byte of 0x10FFF, which is then compared with the inclusive final_byte.
        bool refused = spec.size == 0 || last < spec.addr;
        for (const auto& [first, final_byte] : unmapped_ranges) {
            if (refused || (first <= last && spec.addr <= final_byte)) {
                refused = true;
                break;
            }
        }
        if (refused) {
            job.region_generations.clear();
            ReleaseFaultStaging(std::move(staging));
            return false;
        }
        job.id = id;
        job.copy_state.store(CopyNone, std::memory_order_seq_cst);
        // The job counts as submitted from the start, although its copies are recorded only after
        // this returns. The tick from the spec is provisional for hot and arena jobs, which
        // overwrite it with the tick of the real submission.
        job.submit_state.store(Submitted, std::memory_order_seq_cst);
        job.state = JobPending;
        job.finished_while_settling = 1;
        job.prefetch = 1;
        // The hold outlives the job's own state: a guest fault may settle the job and free it, but
        // the slot is not reused until PublishPrefetch or EndPrefetching clears this flag.
        job.prefetch_held = 1;
        job.arena = spec.arena;
        job.retry = spec.retry;
        job.write_fault = 0;
        job.released = 0;
        job.window_addr = spec.addr;
        job.window_size = spec.size;
        job.tick = spec.tick;
        job.on_readback_queue = spec.on_readback_queue;
        job.queue_index = spec.queue_index;
        job.on_asc = spec.on_asc;
        job.arena_retry_queue = spec.arena_retry_queue;
        job.staging_size = staging_size;
        job.copies = std::move(copies);
        job.ranges = {{spec.addr, spec.addr + spec.size}};
        job.requested_addr = spec.addr;
        job.requested_size = spec.size;
        job.staging = std::move(staging);
    }
    {
        // Publishes the page span for overlap checks such as the one in PrefetchAfterLabel. The
        // lock is taken after unmapped_mutex has been released, so the two are not nested here.
        std::scoped_lock lock{windows_mutex};
        job_windows[slot % kFaultJobs] = PageSpan(spec.addr, spec.size);
    }
    // Raised only once the job can no longer be refused. EndPrefetching lowers live_jobs and
    // prefetches_in_flight again for each pending job it drops, so the two must move together.
    live_jobs.fetch_add(1, std::memory_order_acq_rel);
    ++fault_jobs_created;
    prefetches_in_flight.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

// --- The hot-page prefetcher ---

void BufferCache::PrefetchHotPages(u64 page) {
    // Evaluated once, on the first call; the answer is logged and then kept for the rest of the
    // run.
    static const bool enabled = [this] {
        const bool on = PrefetchRoadOn(scheduler);
        LOG_INFO(Render, "HotPrefetch: {}", on ? "on" : kPrefetchRoadOff);
        return on;
    }();
    if (!enabled) {
        return;
    }
    auto& hot = prefetch_stats.hot;
    const auto table = HotPagesSnapshot();
    const std::vector<u64> pages = SelectHotPages(table, PrefetchFrame(), page);
    Vulkan::MasterSemaphore& main = *scheduler.GetMasterSemaphore();
    // The tick is refreshed once per call and shared by all pages. A tick that has grown old in
    // the meantime only makes the fast-lane test stricter, never wrong.
    main.Refresh();
    const u64 completed = main.ReadGpuTick();
    const u64 arena_lo = g_arena_lo.load(std::memory_order_relaxed);
    const u64 arena_hi = g_arena_hi.load(std::memory_order_relaxed);
    ReadbackQueue* lane = GetReadbackQueue(1);
    std::vector<PrefetchWait> published;
    u32 batch_jobs = 0;
    u64 next = 0;
    for (const u64 x : pages) {
        // The walk relies on ascending pages: next is the end of the last window handled. If page
        // 0x10000 resolved to a window up to 0x14000, pages 0x11000 to 0x13000 are passed over, as
        // that window already decided for them.
        if (x < next) {
            continue;
        }
        Buffer* buffer = WholeBufferAt(x, kPrefetchPage);
        if (buffer == nullptr || !IsRegionGpuModified(x, kPrefetchPage)) {
            Bump(hot[PrefetchStats::HotSkipClean]);
            next = x + kPrefetchPage;
            continue;
        }
        const auto [window, window_size] = ResolveFaultWindow(*buffer, x, kPrefetchPage, false);
        const u64 window_end = window + window_size;
        // The maximum keeps the walk moving by at least one page, even if the window ended before
        // the page did.
        next = std::max(window_end, x + kPrefetchPage);
        const u64 covered = static_cast<u64>(
            std::ranges::count_if(pages, [&](u64 p) { return p >= x && p < window_end; }));
        // Windows that touch the arena are left to the arena prefetcher, and one that meets an
        // existing job is already being downloaded. Both are counted as pending.
        if ((window < arena_hi && arena_lo < window_end) ||
            HasOverlappingFaultJob(window, window_size)) {
            Bump(hot[PrefetchStats::HotSkipPending]);
            continue;
        }
        const auto [free_slot, free_count] = FreePrefetchSlots();
        // Counts held jobs outside the arena, including finished ones whose record is not yet
        // published. Up to four may be held; the fifth is refused.
        u32 hot_in_flight = 0;
        for (const FaultJob& job : fault_jobs) {
            hot_in_flight += job.prefetch_held != 0 && job.arena == 0 ? 1 : 0;
        }
        // With prefetching at the write switched on, a job is started only if three slots stay
        // free after it: four free slots pass and three do not. That leaves room for jobs that
        // guest faults need.
        if ((Core::Switches::hot_prefetch_at_write && free_count <= 3) || hot_in_flight > 3) {
            Bump(hot[PrefetchStats::HotSkipCap]);
            continue;
        }
        std::vector<FaultCopy> copies;
        const u64 staging_size = CollectFaultCopies(window, window_size, copies, 0);
        if (copies.empty()) {
            Bump(hot[free_slot < kFaultJobs ? PrefetchStats::HotSkipOther
                                            : PrefetchStats::HotSkipCap]);
            continue;
        }
        if (free_slot >= kFaultJobs) {
            Bump(hot[PrefetchStats::HotSkipCap]);
            continue;
        }
        if (staging_size > FaultStagingSize()) {
            Bump(hot[PrefetchStats::HotSkipOther]);
            continue;
        }
        // From here on each early exit has to hand the staging buffer back or move it into a job.
        std::unique_ptr<Buffer> staging = AcquireFaultStaging();
        if (staging == nullptr) {
            Bump(hot[PrefetchStats::HotSkipCap]);
            continue;
        }
        const u64 t0 = scheduler.CurrentTick();
        // The fast lane copies on a readback queue that waits only for a tick the GPU has already
        // reached. That is right only if no noted write from that tick up to the open batch meets
        // the copies. With completed at 100 and t0 at 103, ticks 100 to 103 are checked; a meeting
        // write in 102 sends the job to the main stream.
        const bool fast = lane != nullptr && completed > 0 && completed < t0 &&
                          t0 - completed <= 63 && !BatchWritesMeet(copies, completed, t0);
        // At most two jobs per call go into the main command stream, since they cost a flush;
        // fast-lane jobs do not count towards this.
        if (!fast && batch_jobs >= 2) {
            ReleaseFaultStaging(std::move(staging));
            Bump(hot[PrefetchStats::HotSkipCap]);
            continue;
        }
        const vk::Buffer staging_handle = staging->Handle();
        // Built before MakePrefetchJob takes the copies away. Source offsets are relative to the
        // start of the buffer, destination offsets to the start of the staging buffer.
        std::vector<vk::BufferCopy> regions;
        regions.reserve(copies.size());
        for (const FaultCopy& copy : copies) {
            regions.push_back(
                {copy.guest_addr - buffer->CpuAddr(), copy.staging_offset, copy.size});
        }
        PrefetchJobSpec spec{window, window_size, t0, 0, 0, 0, 0, 0, 0};
        if (fast) {
            spec.on_readback_queue = 1;
            spec.queue_index = 1;
        }
        if (!MakePrefetchJob(free_slot, spec, std::move(copies), staging_size,
                             std::move(staging))) {
            // The staging buffer was already released by MakePrefetchJob, so nothing is handed
            // back here.
            Bump(hot[PrefetchStats::HotSkipOther]);
            continue;
        }
        FaultJob& job = fault_jobs[free_slot];
        u8 kind = 2;
        if (fast) {
            const std::vector<vk::Buffer> sources(regions.size(), buffer->Handle());
            const u32 slot =
                lane->RecordSlot(main.GetHandle(), completed, {sources, staging_handle, regions});
            job.tick = lane->SubmitSlot(slot);
            kind = 1;
            Bump(hot[PrefetchStats::HotFastLane]);
        } else {
            // Vulkan does not allow buffer copies inside a rendering scope, so it is closed before
            // the copies are recorded.
            scheduler.EndRendering();
            RecordFaultCopiesAsync(buffer->Handle(), buffer->SizeBytes(), staging_handle, regions,
                                   std::nullopt);
            // Read after the recording and not taken from t0, so the job carries the tick the
            // scheduler is at once its copies are in the stream.
            job.tick = scheduler.CurrentTick();
            ++batch_jobs;
        }
        published.push_back({job.id, free_slot, job.tick, kind, 0});
        Bump(hot[PrefetchStats::HotJobs]);
        Bump(hot[PrefetchStats::HotPagesCovered], covered);
        Bump(hot[PrefetchStats::HotKb], staging_size / 1024);
    }
    // One flush serves all main-stream jobs of this call. It comes before the records are pushed,
    // because the waiter blocks on their ticks and would otherwise wait for a batch that is still
    // open.
    if (batch_jobs != 0) {
        scheduler.Flush();
    }
    lane_waiter.Push(published);
    Bump(hot[PrefetchStats::HotCalls]);
    // Logged on every 1024th call. The counters are only read, so the figures are totals and not
    // rates.
    if (++hot_calls % 1024 == 0 && Common::Log::ShouldLog(Common::Log::Level::Info)) {
        const auto v = [&](u32 i) { return hot[i].load(std::memory_order_relaxed); };
        LOG_INFO(
            Render,
            "HotPrefetch: {} calls ({} after a hot write, q56), {} hot pages now | {} jobs ({} "
            "on the fast lane) covering {} hot pages, {} KB | skipped: page clean {}, pending "
            "job / arena {}, cap / slot / staging {}, other {} | published {} vetoed {} "
            "settled by a guest fault first {}",
            v(PrefetchStats::HotCalls), v(PrefetchStats::HotAfterWrite), pages.size(),
            v(PrefetchStats::HotJobs), v(PrefetchStats::HotFastLane),
            v(PrefetchStats::HotPagesCovered), v(PrefetchStats::HotKb),
            v(PrefetchStats::HotSkipClean), v(PrefetchStats::HotSkipPending),
            v(PrefetchStats::HotSkipCap), v(PrefetchStats::HotSkipOther),
            v(PrefetchStats::HotPublished), v(PrefetchStats::HotVetoed),
            v(PrefetchStats::HotSettled));
    }
}

// Turns a noted hot write into one prefetch run, at most eight times per presented frame. The flag
// is cleared before the limit is checked, so a ninth request in the same frame is dropped and not
// carried over to the next one.
void BufferCache::HotPrefetchAfterWrite() {
    if (!t_hot_write_pending) {
        return;
    }
    t_hot_write_pending = false;
    const u64 frame = PrefetchFrame();
    if (frame == hot_after_write_frame) {
        if (++hot_after_write_count > 8) {
            return;
        }
    } else {
        hot_after_write_frame = frame;
        hot_after_write_count = 1;
    }
    Bump(prefetch_stats.hot[PrefetchStats::HotAfterWrite]);
    PrefetchHotPages(t_hot_write_page);
}

// --- The lane prefetch after async-compute labels ---

int BufferCache::PrefetchMode() {
    // Decided once. The result is zero when the lane prefetch is not asked for or the
    // async-compute lane is off, otherwise the number asked for. Mode 1 has a further effect:
    // ServePrefetchWait then makes the guest copy of lane jobs on the waiter thread.
    static const int mode = [] {
        const int asked = Switches().lane_prefetch;
        if (asked == 0) {
            return 0;
        }
        if (!Common::Switch::BeginsWith(Common::Switch::Env("ORVANE_ASC_LANE"), '1')) {
            LOG_WARNING(Render, "f2: ORVANE_LANE_PREFETCH needs ORVANE_ASC_LANE=1; off");
            return 0;
        }
        LOG_INFO(Render, "f2: lane prefetch of read-back windows on (mode {})", asked);
        return asked;
    }();
    return mode;
}

void BufferCache::PrefetchNoteWindow(u64 address, u64 size) {
    if (prefetch_windows.Note(address, size, g_pf_label_addr.load(std::memory_order_acquire))) {
        Bump(prefetch_stats.lane[PrefetchStats::LaneLearned]);
    }
}

// Starts a download for each learned window whose key is this label and returns how many were
// recorded, which tells PrefetchAtAscLabel whether the lane has to be cut. Windows with nothing to
// download or no lane writer collect misses and in time drop out of the table.
u32 BufferCache::PrefetchAfterLabel(u64 key) {
    if (key == 0 || PrefetchMode() == 0 || !scheduler.IsAscLane()) {
        return 0;
    }
    if (!Core::Switches::precise_producer && !Common::ReadbackOffload::g_latency_enabled &&
        !Switches().readback_fast_lane) {
        return 0;
    }
    auto& lane = prefetch_stats.lane;
    std::vector<PrefetchWait> records;
    for (u32 i = 0; i < prefetch_windows.entries.size(); ++i) {
        // Taken by value, because Miss and Hit work on the same table further down in the loop.
        const PrefetchWindowTable::Entry entry = prefetch_windows.entries[i];
        if (entry.window == 0 || entry.key != key) {
            continue;
        }
        Bump(lane[PrefetchStats::LaneTriggers]);
        const auto [address, size] = UnpackPrefetchWindow(entry.window);
        std::vector<FaultCopy> copies;
        const u64 bytes = CollectFaultCopies(address, size, copies, 0);
        if (copies.empty()) {
            Bump(lane[PrefetchStats::LaneSkipClean]);
            if (prefetch_windows.Miss(i)) {
                Bump(lane[PrefetchStats::LaneAged]);
            }
            continue;
        }
        Vulkan::MasterSemaphore* asc = scheduler.GetAscSemaphore();
        const u64 asc_done = asc != nullptr ? asc->ReadGpuTick() : 0;
        // Lower bound handed to the writer search. With the fast history on and 50 lane ticks done
        // it is 48; below two done ticks it stays zero, which also keeps the unsigned subtraction
        // from wrapping.
        const u64 oldest =
            Switches().asc_hist_fast && !Core::Switches::asc_v2_shadow && asc_done >= 2
                ? asc_done - 2
                : 0;
        if (NewestAscWriter(copies, oldest) == 0) {
            Bump(lane[PrefetchStats::LaneSkipNoWriter]);
            if (prefetch_windows.Miss(i)) {
                Bump(lane[PrefetchStats::LaneAged]);
            }
            continue;
        }
        // The hit is noted before the checks for slots, staging and overlap, so a window that is
        // merely refused for lack of room does not age.
        prefetch_windows.Hit(i);
        Buffer* buffer = WholeBufferAt(address, size);
        const auto [free_slot, free_count] = FreePrefetchSlots();
        bool overlaps = false;
        {
            // The lock covers only the scan. Empty slots have begin equal to end and are ignored,
            // and spans that merely touch do not overlap.
            const auto [lo, hi] = PageSpan(address, size);
            std::scoped_lock lock{windows_mutex};
            for (const auto& [begin, end] : job_windows) {
                overlaps |= begin < end && begin < hi && lo < end;
            }
        }
        const LanePrefetchSkip skip = LanePrefetchRefusal(
            {buffer != nullptr, prefetches_in_flight.load(std::memory_order_acquire), bytes,
             FaultStagingSize(), overlaps, free_slot < kFaultJobs});
        // Staging is taken only when nothing else speaks against the job, so the refusal path
        // below has nothing to give back. If none is available, the skip is counted under the cap.
        std::unique_ptr<Buffer> staging =
            skip == LanePrefetchSkip::None ? AcquireFaultStaging() : nullptr;
        if (skip != LanePrefetchSkip::None || staging == nullptr) {
            Bump(lane[skip == LanePrefetchSkip::NotOneBuffer ? PrefetchStats::LaneSkipNotOneBuffer
                      : skip == LanePrefetchSkip::Overlap    ? PrefetchStats::LaneSkipOverlap
                                                             : PrefetchStats::LaneSkipCap]);
            continue;
        }
        // The lane batch waits for the main-stream producer of the copies.
        u64 producer = 0;
        for (const FaultCopy& copy : copies) {
            producer = std::max(producer, ProducerTick(copy.guest_addr, copy.size));
        }
        Vulkan::MasterSemaphore& main = *scheduler.GetMasterSemaphore();
        // The value to wait for is one past the noted tick, as in PrefetchArenaReads. It is tested
        // a second time after a refresh, since the cached tick may lag behind the GPU, and only
        // then is a wait added to the lane. Without that wait the lane could copy before the main
        // batch has written the data.
        if (producer != 0 && !main.IsTickDone(producer + 1)) {
            main.Refresh();
            if (!main.IsTickDone(producer + 1)) {
                scheduler.LaneWaitTick(producer + 1, 0, 0, 0, 0);
                Bump(lane[PrefetchStats::LaneMainWaits]);
            }
        }
        const Vulkan::Scheduler::AscSegmentView segment = scheduler.Segment();
        const u64 tick = segment.open ? segment.tick : 0;
        std::vector<vk::BufferCopy> regions;
        for (const FaultCopy& copy : copies) {
            regions.push_back(
                {copy.guest_addr - buffer->CpuAddr(), copy.staging_offset, copy.size});
        }
        const vk::Buffer staging_handle = staging->Handle();
        if (!MakePrefetchJob(free_slot, {address, size, tick, 1, 0, 1, 0, 0, 0}, std::move(copies),
                             bytes, std::move(staging))) {
            Bump(lane[PrefetchStats::LaneSkipOverlap]);
            continue;
        }
        RecordFaultCopiesAsync(buffer->Handle(), buffer->SizeBytes(), staging_handle, regions,
                               std::nullopt);
        Bump(lane[PrefetchStats::LaneRecorded]);
        Bump(lane[PrefetchStats::LaneBytes], bytes);
        records.push_back({fault_jobs[free_slot].id, free_slot, tick, 0, 0});
    }
    lane_waiter.Push(records);
    PrefetchMaybeLog();
    return static_cast<u32>(records.size());
}

// The label is stored first, so windows noted from here on are learned under it. The wait records
// are pushed before LaneCutNow runs, so the waiter may hold a lane tick that is not submitted yet;
// ServePrefetchWait allows for this when it is stopping.
void BufferCache::PrefetchAtAscLabel(u64 address) {
    g_pf_label_addr.store(address, std::memory_order_release);
    if (PrefetchAfterLabel(address) != 0 && scheduler.IsAscLane()) {
        scheduler.LaneCutNow();
    }
}

// Prints the lane counters as rates, at most once every five seconds. The first call has no
// earlier time to measure from and divides by an assumed five seconds.
void BufferCache::PrefetchMaybeLog() {
    const u64 now = PrefetchSteadyNs();
    constexpr u64 kPeriod = 5'000'000'000ull;
    if (lane_log_ns != 0 && now - lane_log_ns < kPeriod) {
        return;
    }
    const double seconds = lane_log_ns == 0 ? 5.0 : static_cast<double>(now - lane_log_ns) / 1e9;
    lane_log_ns = now;
    auto& c = prefetch_stats.lane;
    std::array<double, PrefetchStats::LaneCount> v{};
    for (u32 i = 0; i < PrefetchStats::LaneCount; ++i) {
        // Each counter is reset as it is read, so every period starts from zero: 30 triggers over
        // 6 seconds print as 5. The reset happens even when the log level or the mode suppresses
        // the line.
        v[i] = static_cast<double>(c[i].exchange(0, std::memory_order_relaxed)) / seconds;
    }
    if (PrefetchMode() == 0 || !Common::Log::ShouldLog(Common::Log::Level::Info)) {
        return;
    }
    LOG_INFO(Render,
             "f2 LanePrefetch (per s): triggers {:.0f} recorded {:.0f} ({:.0f} KB) | skipped: "
             "clean {:.0f}, no lane writer {:.0f}, not one buffer {:.0f}, cap/staging {:.0f}, "
             "overlap {:.0f} | main waits added {:.0f} | published by the waiter {:.0f} vetoed "
             "{:.0f} settled before the waiter {:.0f} | guest early {:.0f} | verify matched "
             "{:.0f} MISMATCH {:.0f} unverified {:.0f} | windows learned {:.0f} aged {:.0f}",
             v[PrefetchStats::LaneTriggers], v[PrefetchStats::LaneRecorded],
             v[PrefetchStats::LaneBytes] / 1024, v[PrefetchStats::LaneSkipClean],
             v[PrefetchStats::LaneSkipNoWriter], v[PrefetchStats::LaneSkipNotOneBuffer],
             v[PrefetchStats::LaneSkipCap], v[PrefetchStats::LaneSkipOverlap],
             v[PrefetchStats::LaneMainWaits], v[PrefetchStats::LanePublished],
             v[PrefetchStats::LaneVetoed], v[PrefetchStats::LaneSettled],
             v[PrefetchStats::LaneGuestEarly], v[PrefetchStats::LaneVerifyMatched],
             v[PrefetchStats::LaneVerifyMismatch], v[PrefetchStats::LaneUnverified],
             v[PrefetchStats::LaneLearned], v[PrefetchStats::LaneAged]);
}

// --- The arena read prefetch ---

void BufferCache::PrefetchArenaReads(u64 half, u64 generation, bool retry) {
    static const bool enabled = [this] {
        const bool on = PrefetchRoadOn(scheduler);
        LOG_INFO(Render, "ArenaReadPrefetch: {}", on ? "on" : kPrefetchRoadOff);
        if (on && Core::Switches::arena_prefetch_retry) {
            // The submit hook is installed here, on the first call, and only with retries switched
            // on; before that no submission can trigger a retry.
            Vulkan::Scheduler::submitted_hook = &ArenaRetryAtSubmit;
            LOG_INFO(Render,
                     "ArenaReadPrefetch: retry at batch submit on (ORVANE_ARENA_PREFETCH_RETRY)");
        }
        return on;
    }();
    if (!enabled || half == 0) {
        return;
    }
    auto& ar = prefetch_stats.arena;
    auto& rt = prefetch_stats.retry;
    ArenaState& state = Arena();
    const bool retry_switch = Core::Switches::arena_prefetch_retry;
    ReadbackQueue* fast_queue = GetReadbackQueue(1);
    // Queue 2 is used by retries alone. Without it a retry falls back to the fast queue and to the
    // same page age as a first run.
    ReadbackQueue* retry_queue = retry ? GetReadbackQueue(2) : nullptr;
    u64 age = 4;
    if (retry) {
        // A retry may reach the CP thread after the arena has moved on. The gate compares its
        // generation with the current one and also limits the number of runs, so an outdated or
        // repeated retry ends here without touching a page.
        const u64 current = state.generation.load(std::memory_order_acquire);
        ArenaRetryGate::Verdict verdict;
        {
            std::scoped_lock lock{PrefetchRetryMutex()};
            verdict = PrefetchRetryGate().Admit(current, generation);
        }
        if (verdict == ArenaRetryGate::Verdict::Stale) {
            Bump(rt[PrefetchStats::RetryDroppedStale]);
            return;
        }
        if (verdict == ArenaRetryGate::Verdict::Cap) {
            Bump(rt[PrefetchStats::RetryCap]);
            return;
        }
        Bump(rt[PrefetchStats::RetryRun]);
        age = retry_queue != nullptr ? 1 : 4;
    } else {
        Bump(ar[PrefetchStats::ArenaCalls]);
    }
    const std::vector<u64> pages = ArenaLearnedPages(half, PrefetchFrame(), age);
    Vulkan::MasterSemaphore& main = *scheduler.GetMasterSemaphore();
    main.Refresh();
    // A retry copy whose job exists but whose submission is put off until after the page loop. It
    // keeps raw handles because the staging buffer itself has moved into the job, and it names the
    // job by slot index, not by id.
    struct RetryCopy {
        u32 job;
        u64 wait_tick;
        vk::Buffer source;
        vk::Buffer staging;
        std::vector<vk::BufferCopy> regions;
    };
    std::vector<RetryCopy> retry_copies;
    std::vector<PrefetchWait> fast_waits;
    u64 retry_tick = 0;
    u32 started = 0;
    u64 next = 0;
    // Skip counters describe first runs only; a retry looks at the same pages again and would
    // count them twice.
    const auto skip = [&](u32 counter) {
        if (!retry) {
            Bump(ar[counter]);
        }
    };
    for (const u64 p : pages) {
        // One run starts at most three jobs.
        if (started >= 3) {
            break;
        }
        if (p < next) {
            continue;
        }
        Buffer* buffer = WholeBufferAt(p, kPrefetchPage);
        if (buffer == nullptr || !IsRegionGpuModified(p, kPrefetchPage)) {
            skip(PrefetchStats::ArenaSkipClean);
            next = p + kPrefetchPage;
            continue;
        }
        const auto [window, window_size] = ResolveFaultWindow(*buffer, p, kPrefetchPage, false);
        const u64 window_end = window + window_size;
        next = std::max(window_end, p + kPrefetchPage);
        const u64 covered = static_cast<u64>(
            std::ranges::count_if(pages, [&](u64 q) { return q >= p && q < window_end; }));
        if (HasOverlappingFaultJob(window, window_size)) {
            skip(PrefetchStats::ArenaSkipPending);
            continue;
        }
        const auto [free_slot, free_count] = FreePrefetchSlots();
        // A job is started only when at least three slots remain free after it, so arena
        // prefetches cannot take the whole job table.
        if (free_count <= 3) {
            skip(PrefetchStats::ArenaSkipCap);
            continue;
        }
        std::vector<FaultCopy> copies;
        const u64 bytes = CollectFaultCopies(window, window_size, copies, 0);
        if (copies.empty() || bytes > FaultStagingSize()) {
            skip(PrefetchStats::ArenaSkipOther);
            continue;
        }
        std::unique_ptr<Buffer> staging = AcquireFaultStaging();
        if (staging == nullptr) {
            skip(PrefetchStats::ArenaSkipCap);
            continue;
        }
        // The producer: the newest of the last 64 ticks whose writes meet
        // the copies, else 64 ticks back.
        const u64 cur = scheduler.CurrentTick();
        u64 producer = cur >= 64 ? cur - 64 : 0;
        // With the current tick at 200 and the newest meeting write in 198, the loop stops at 198
        // and the copy waits for 199. With no meeting write the producer stays at 136 and the wait
        // value is 137. The test for t above zero keeps the countdown from wrapping in the first
        // ticks.
        for (u64 t = cur; t > 0 && cur - t < 64; --t) {
            if (BatchWritesMeet(copies, t, t)) {
                producer = t;
                break;
            }
        }
        // With asynchronous submission a closed batch may still sit in a queue. A copy must not
        // wait for a tick that has not been submitted, so the submitted tick has to have reached
        // the wait value.
        const bool submitted =
            !Core::Switches::async_submit ||
            Vulkan::Scheduler::async_submitted_tick.load(std::memory_order_acquire) >= producer + 1;
        const u64 g = main.ReadGpuTick();
        u64 wait_tick = 0;
        bool record = false;
        // If the GPU has reached g and nothing from g to the open batch meets the copies, the copy
        // can wait for g and starts at once. Otherwise it waits for the producer, whose wait value
        // must lie below the current tick: at 200, a write in 198 can be waited for, while one in
        // 199 would need the batch that is still open.
        if (g > 0 && g < cur && cur - g <= 63 && !BatchWritesMeet(copies, g, cur)) {
            record = fast_queue != nullptr;
            wait_tick = g;
        } else {
            record = fast_queue != nullptr && producer + 1 > 1 && producer + 1 < cur && submitted;
            wait_tick = producer + 1;
        }
        if (!record) {
            ReleaseFaultStaging(std::move(staging));
            if (retry_switch) {
                if (producer + 1 > 1 && fast_queue != nullptr) {
                    if (retry) {
                        Bump(rt[PrefetchStats::RetrySkippedAgain]);
                    } else {
                        Bump(ar[PrefetchStats::ArenaSkipProducer]);
                    }
                    // The largest wait value of all skipped windows is kept, so a single retry
                    // comes late enough to serve every one of them.
                    retry_tick = std::max(retry_tick, producer + 1);
                } else if (retry) {
                    Bump(rt[PrefetchStats::RetryNoFastLane]);
                } else {
                    Bump(ar[PrefetchStats::ArenaSkipNoFastLane]);
                }
            } else {
                skip(PrefetchStats::ArenaSkipProducer);
            }
            continue;
        }
        std::vector<vk::BufferCopy> regions;
        for (const FaultCopy& copy : copies) {
            regions.push_back(
                {copy.guest_addr - buffer->CpuAddr(), copy.staging_offset, copy.size});
        }
        const vk::Buffer staging_handle = staging->Handle();
        const bool on_retry_queue = retry_queue != nullptr;
        // The current tick is only a placeholder; the tick of the readback queue replaces it when
        // the slot is submitted, here for the fast queue and after the loop for the retry queue.
        PrefetchJobSpec spec{window, window_size, cur, 1, 0, 0, 0, 1, static_cast<u8>(retry)};
        if (on_retry_queue) {
            spec.arena_retry_queue = 1;
        } else {
            spec.queue_index = 1;
        }
        if (!MakePrefetchJob(free_slot, spec, std::move(copies), bytes, std::move(staging))) {
            skip(PrefetchStats::ArenaSkipOther);
            continue;
        }
        ++started;
        FaultJob& job = fault_jobs[free_slot];
        if (on_retry_queue) {
            retry_copies.push_back(
                {free_slot, wait_tick, buffer->Handle(), staging_handle, std::move(regions)});
        } else {
            const std::vector<vk::Buffer> sources(regions.size(), buffer->Handle());
            const u32 slot = fast_queue->RecordSlot(main.GetHandle(), wait_tick,
                                                    {sources, staging_handle, regions});
            job.tick = fast_queue->SubmitSlot(slot);
            fast_waits.push_back({job.id, free_slot, job.tick, 1, 1});
        }
        if (retry) {
            Bump(rt[PrefetchStats::RetryJobs]);
            Bump(rt[PrefetchStats::RetryKb], bytes / 1024);
        } else {
            Bump(ar[PrefetchStats::ArenaJobs]);
            Bump(ar[PrefetchStats::ArenaFastLane]);
            Bump(ar[PrefetchStats::ArenaKb], bytes / 1024);
            Bump(ar[PrefetchStats::ArenaPagesCovered], covered);
        }
    }
    if (!retry_copies.empty()) {
        // Submitted in rising order of the wait tick, so a copy whose producer finishes early does
        // not queue behind one that waits longer: 140, 137 and 139 go out as 137, 139 and 140.
        std::ranges::sort(retry_copies, {}, &RetryCopy::wait_tick);
        std::vector<PrefetchWait> waits;
        for (const RetryCopy& copy : retry_copies) {
            const std::vector<vk::Buffer> sources(copy.regions.size(), copy.source);
            const u32 slot = retry_queue->RecordSlot(main.GetHandle(), copy.wait_tick,
                                                     {sources, copy.staging, copy.regions});
            FaultJob& job = fault_jobs[copy.job];
            job.tick = retry_queue->SubmitSlot(slot);
            waits.push_back({job.id, copy.job, job.tick, 3, 1});
        }
        // Retry records go to their own waiter thread, so their longer waits do not delay the
        // publication of fast-lane jobs.
        retry_waiter.Push(waits);
    }
    lane_waiter.Push(fast_waits);
    bool run_now = false;
    // Arming writes address and generation before the tick, all under the lock that
    // PostArenaReadRetry takes. A first run may always arm; a retry arms another only while the
    // gate counts fewer than two runs in the current generation.
    if (retry_switch && retry_tick != 0 && Core::Switches::async_submit) {
        std::scoped_lock lock{PrefetchRetryMutex()};
        const u64 current = state.generation.load(std::memory_order_acquire);
        if (!retry || PrefetchRetryGate().RunsIn(current) < 2) {
            state.retry_address = half;
            state.retry_generation = generation;
            state.retry_tick.store(retry_tick, std::memory_order_release);
            Bump(rt[PrefetchStats::RetryArmed]);
            u64 armed = retry_tick;
            // The batch may have been submitted between the skip above and the arming, in which
            // case its hook found nothing armed. The tick is therefore checked again here, and the
            // same exchange to zero decides whether this thread or a concurrent hook runs the
            // retry.
            if (retry_tick <=
                    Vulkan::Scheduler::async_submitted_tick.load(std::memory_order_acquire) &&
                state.retry_tick.compare_exchange_strong(armed, 0)) {
                Bump(rt[PrefetchStats::RetryPosted]);
                Bump(rt[PrefetchStats::RetryAtOnce]);
                // Only noted here, because the nested run locks the same non-recursive mutex and
                // would deadlock inside this block.
                run_now = true;
            }
        }
    }
    // True on the 1024th call, the 2048th and so on; retries are not counted, as the first test
    // stops the increment.
    if (!retry && (arena_calls++ & 1023) == 1023 &&
        Common::Log::ShouldLog(Common::Log::Level::Info)) {
        const auto a = [&](u32 i) { return ar[i].load(std::memory_order_relaxed); };
        const auto r = [&](u32 i) { return rt[i].load(std::memory_order_relaxed); };
        const u64 faults = ArenaGuestReadFaults();
        if (retry_switch) {
            LOG_INFO(
                Render,
                "ArenaReadPrefetch: {} calls | guest read faults in the current half {} | {} jobs "
                "({} on the fast lane), {} KB, covering {} learned pages | skipped: page clean {}, "
                "pending job {}, cap / slot / staging {}, producer batch open / unsubmitted {}, no "
                "fast lane {}, other {} | published {} vetoed {} settled before the waiter {} | "
                "retry: armed {}, posted {} ({} at once on the CP thread), run {}, {} jobs, {} KB, "
                "skipped again {}, dropped stale {} / cap {} | retry jobs published {} vetoed {} "
                "settled before the waiter {} | guest faults on a pending retry job {} (Game:Main "
                "{}), own queue {}",
                a(PrefetchStats::ArenaCalls), faults, a(PrefetchStats::ArenaJobs),
                a(PrefetchStats::ArenaFastLane), a(PrefetchStats::ArenaKb),
                a(PrefetchStats::ArenaPagesCovered), a(PrefetchStats::ArenaSkipClean),
                a(PrefetchStats::ArenaSkipPending), a(PrefetchStats::ArenaSkipCap),
                a(PrefetchStats::ArenaSkipProducer), a(PrefetchStats::ArenaSkipNoFastLane),
                a(PrefetchStats::ArenaSkipOther), a(PrefetchStats::ArenaPublished),
                a(PrefetchStats::ArenaVetoed), a(PrefetchStats::ArenaSettled),
                r(PrefetchStats::RetryArmed), r(PrefetchStats::RetryPosted),
                r(PrefetchStats::RetryAtOnce), r(PrefetchStats::RetryRun),
                r(PrefetchStats::RetryJobs), r(PrefetchStats::RetryKb),
                r(PrefetchStats::RetrySkippedAgain), r(PrefetchStats::RetryDroppedStale),
                r(PrefetchStats::RetryCap), r(PrefetchStats::RetryPublished),
                r(PrefetchStats::RetryVetoed), r(PrefetchStats::RetrySettled),
                r(PrefetchStats::RetryGuestFaults), r(PrefetchStats::RetryGuestFaultsMain),
                GetReadbackQueue(2) != nullptr);
        } else {
            LOG_INFO(Render,
                     "ArenaReadPrefetch: {} calls | guest read faults in the current half {} | {} "
                     "jobs ({} on the fast lane), {} KB, covering {} learned pages | skipped: page "
                     "clean {}, pending job {}, cap / slot / staging {}, producer batch open / "
                     "unsubmitted {}, other {} | published {} vetoed {} settled before the waiter "
                     "{}",
                     a(PrefetchStats::ArenaCalls), faults, a(PrefetchStats::ArenaJobs),
                     a(PrefetchStats::ArenaFastLane), a(PrefetchStats::ArenaKb),
                     a(PrefetchStats::ArenaPagesCovered), a(PrefetchStats::ArenaSkipClean),
                     a(PrefetchStats::ArenaSkipPending), a(PrefetchStats::ArenaSkipCap),
                     a(PrefetchStats::ArenaSkipProducer), a(PrefetchStats::ArenaSkipOther),
                     a(PrefetchStats::ArenaPublished), a(PrefetchStats::ArenaVetoed),
                     a(PrefetchStats::ArenaSettled));
        }
    }
    if (run_now) {
        // Runs the retry directly on this thread, after all locks are released and this run's
        // records are handed to the waiters. The depth is bounded by the gate, which each nested
        // run has to pass.
        PrefetchArenaReads(half, generation, true);
    }
}

// --- Waiters and publication ---

void BufferCache::ServePrefetchWait(const PrefetchWait& record, bool stopping) {
    Vulkan::MasterSemaphore* timeline = nullptr;
    // The kind names the timeline that the record's tick belongs to: 0 the async-compute lane, 1
    // and 3 the readback queues 1 and 2, 2 the main stream, anything else readback queue 0. If the
    // timeline is missing the wait is skipped here, and PublishPrefetch still waits for the job
    // before finalizing it.
    switch (record.kind) {
    case 0:
        timeline = scheduler.GetAscSemaphore();
        break;
    case 1:
        timeline = GetReadbackQueue(1) != nullptr ? &GetReadbackQueue(1)->Semaphore() : nullptr;
        break;
    case 2:
        timeline = scheduler.GetMasterSemaphore();
        break;
    case 3:
        timeline = GetReadbackQueue(2) != nullptr ? &GetReadbackQueue(2)->Semaphore() : nullptr;
        break;
    default:
        timeline = GetReadbackQueue(0) != nullptr ? &GetReadbackQueue(0)->Semaphore() : nullptr;
        break;
    }
    if (timeline != nullptr && record.tick != 0) {
        timeline->Refresh();
        // A stopping waiter does not wait for a tick nobody submitted.
        if (!timeline->IsTickDone(record.tick) &&
            (!stopping || timeline->LastSubmittedTick() >= record.tick || record.kind != 0)) {
            // Jobs of the other kinds were submitted or flushed before their records were pushed,
            // so their ticks will be reached even during shutdown. Lane records are pushed before
            // the lane is cut, hence the extra test for them.
            timeline->Wait(record.tick);
        }
    }
    // For these records the guest copy is made here on the waiter, ahead of publication, which
    // takes that work off the CP thread. Arena jobs ask for it through guest_copy, lane jobs
    // through mode 1; hot jobs do not. It is left out in verify mode and when stopping.
    const bool copy = (record.kind == 0 && PrefetchMode() == 1) || (record.guest_copy & 1) != 0;
    if (copy && Core::Switches::fault_guest_copy && !Common::ReadbackOffload::g_verify_enabled &&
        !stopping) {
        GuestCopyFaultJob(fault_jobs[record.job % kFaultJobs], false);
    }
    if (stopping) {
        return;
    }
    // Copied out because record is a reference and the posted closure may run after this call has
    // returned.
    const u64 sequence = record.sequence;
    const u32 job = record.job;
    const u8 kind = record.kind;
    PostPrefetchWork(
        [sequence, job, kind](BufferCache& cache) { cache.PublishPrefetch(sequence, job, kind); });
}

// Finalizes a job on the CP thread once its copy is done, unless a guest fault was faster, and
// then gives up the prefetcher's hold on the slot.
void BufferCache::PublishPrefetch(u64 sequence, u32 job_index, u8 kind) {
    FaultJob& job = fault_jobs[job_index % kFaultJobs];
    // The id check guards against a slot that now carries another job: the record is then counted
    // as settled and the slot is left alone.
    const bool matched = sequence != 0 && job.id == sequence;
    enum class Outcome : u8 { Published, Vetoed, Settled } outcome = Outcome::Settled;
    // Only a job that is still pending is finalized here. In any other state someone else has
    // settled it or is doing so, and the outcome stays Settled.
    if (matched && job.state == JobPending && job.prefetch != 0) {
        job.state = JobSettling;
        WaitFaultJob(job);
        FinalizeFaultJob(job);
        outcome = last_finalize_published ? Outcome::Published : Outcome::Vetoed;
    }
    const auto family = [&](std::atomic<u64>* counters, u32 published, u32 vetoed, u32 settled) {
        Bump(counters[outcome == Outcome::Published ? published
                      : outcome == Outcome::Vetoed  ? vetoed
                                                    : settled]);
    };
    // The lane counters take every record, whatever its kind; the branches below add the same
    // outcome to the arena, retry or hot counters.
    family(prefetch_stats.lane.data(), PrefetchStats::LanePublished, PrefetchStats::LaneVetoed,
           PrefetchStats::LaneSettled);
    if (matched && job.arena != 0) {
        if (job.retry != 0) {
            family(prefetch_stats.retry.data(), PrefetchStats::RetryPublished,
                   PrefetchStats::RetryVetoed, PrefetchStats::RetrySettled);
        } else {
            family(prefetch_stats.arena.data(), PrefetchStats::ArenaPublished,
                   PrefetchStats::ArenaVetoed, PrefetchStats::ArenaSettled);
        }
    } else if (kind != 0) {
        family(prefetch_stats.hot.data(), PrefetchStats::HotPublished, PrefetchStats::HotVetoed,
               PrefetchStats::HotSettled);
    }
    if (matched) {
        // The hold ends here; a job finalized while held kept its id for
        // this match, and leaves it now.
        job.prefetch_held = 0;
        // If the job is still being settled elsewhere, only the hold is dropped and the id stays
        // with it.
        if (job.state == JobFree) {
            job.id = 0;
        }
    }
    if (kind == 0) {
        PrefetchMaybeLog();
    }
}

// Shuts prefetching down in a fixed order: cut the link so that no queued work reaches the cache,
// stop the waiters so that none of them uses a job, and only then clear the job table.
void BufferCache::EndPrefetching() {
    {
        std::scoped_lock lock{prefetch_link->mutex};
        prefetch_link->cache = nullptr;
    }
    retry_waiter.Stop();
    lane_waiter.Stop();
    for (FaultJob& job : fault_jobs) {
        if (job.prefetch != 0 && job.state == JobPending) {
            Vulkan::MasterSemaphore* asc = scheduler.GetAscSemaphore();
            // A lane job whose tick was never submitted would be waited for without end. With the
            // job at tick 41 and 40 as the last submitted one, the wait is skipped, as no GPU copy
            // is under way. All other jobs are waited for, so their staging buffer is not released
            // while the GPU still writes to it.
            const bool unsubmitted = job.on_asc != 0 && asc != nullptr &&
                                     !asc->IsTickDone(job.tick) &&
                                     asc->LastSubmittedTick() < job.tick;
            if (!unsubmitted) {
                WaitFaultJob(job);
            }
            // The downloaded bytes are dropped and not published; the steps below undo what
            // MakePrefetchJob set up, including the window and both counters.
            ReleaseFaultStaging(std::move(job.staging));
            job.copies.clear();
            job.ranges.clear();
            job.region_generations.clear();
            const u32 slot = static_cast<u32>(&job - fault_jobs.data());
            {
                std::scoped_lock lock{windows_mutex};
                job_windows[slot] = {};
            }
            live_jobs.fetch_sub(1, std::memory_order_acq_rel);
            prefetches_in_flight.fetch_sub(1, std::memory_order_acq_rel);
            job.state = JobFree;
        }
        // Covers the jobs freed just above as well as those a guest fault settled earlier, whose
        // wait records will no longer be published.
        if (job.prefetch_held != 0 && job.state == JobFree) {
            job.prefetch_held = 0;
            job.id = 0;
        }
    }
}

} // namespace VideoCore
