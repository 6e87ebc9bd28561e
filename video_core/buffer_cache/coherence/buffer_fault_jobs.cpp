// The back half of the fault jobs: waiting for a job's copies on its
// timeline, the guest-submit and guest-copy hand-offs, settling, finishing,
// the decision (verification against a second readback) and publication
// into guest memory.
//
// The job table belongs to the command-processor thread; a guest thread
// moves copy_state and submit_state by compare-and-swap from 0 only, and
// whoever loses spins until the winner has stored its final value.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include <pthread.h>

#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "common/fault_monitor.h"
#include "common/logging/log.h"
#include "common/readback_offload.h"
#include "core/memory.h"
#include "core/startup_switches.h"
#include "video_core/buffer_cache/readback/batch_write_notes.h"
#include "video_core/buffer_cache/cache/buffer_cache.h"
#include "video_core/buffer_cache/coherence/coherence_common.h"
#include "video_core/buffer_cache/readback/fault_job_handoff.h"
#include "video_core/buffer_cache/readback/readback_queue.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace VideoCore {

namespace {

namespace FaultMonitor = Common::FaultMonitor;
using Common::ReadbackOffload::Count;
using JobCounter = Common::ReadbackOffload::Counter;

constexpr u64 kFaultJobPage = 4096;

u64 FaultJobSteadyNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

// Sets the thread's GPU-wait tag and early flag for a scope.
class FaultJobWaitTag {
public:
    // Saves the old values while setting the new ones, so nested scopes unwind to the outer
    // scope's tag instead of to zero.
    FaultJobWaitTag(u32 tag, u32 early)
        : saved_tag{std::exchange(FaultMonitor::t_gpu_wait_tag, tag)},
          saved_early{std::exchange(FaultMonitor::t_gpu_wait_early, early)} {}
    ~FaultJobWaitTag() {
        FaultMonitor::t_gpu_wait_tag = saved_tag;
        FaultMonitor::t_gpu_wait_early = saved_early;
    }
    FaultJobWaitTag(const FaultJobWaitTag&) = delete;
    FaultJobWaitTag& operator=(const FaultJobWaitTag&) = delete;

private:
    u32 saved_tag;
    u32 saved_early;
};

void CountSeqVeto() {
    Count(JobCounter::SeqVeto);
    Common::ReadbackOffload::g_regime.seq_vetoes.fetch_add(1, std::memory_order_relaxed);
}

// Copies the staged bytes to their guest addresses. The caller must have made the GPU's writes
// visible to the host first. The early return also covers a job without copies, which may have no
// staging buffer to map.
void WriteStagedCopies(const BufferCache::FaultJob& job) {
    if (job.copies.empty()) {
        return;
    }
    const u8* base = job.staging->MappedData();
    for (const BufferCache::FaultCopy& copy : job.copies) {
        Core::Memory()->TryWriteBackingDownload(copy.guest_addr, base + copy.staging_offset,
                                                copy.size);
    }
}

} // namespace

void BufferCache::SetReadbackQueue(u32 index, std::shared_ptr<ReadbackQueue> queue) {
    readback_queues.at(index) = std::move(queue);
    readback_queues_built = std::ranges::any_of(
        readback_queues, [](const std::shared_ptr<ReadbackQueue>& q) { return q != nullptr; });
}

// Makes a slot's window visible to lookups and counts the job as live; FinalizeFaultJob undoes
// both. The window is stored before the count rises, so whoever sees the new count finds the
// window.
void BufferCache::OpenFaultJobWindow(u32 slot) {
    FaultJob& job = fault_jobs[slot % kFaultJobs];
    if (job.id == 0) {
        job.id = next_job_id++;
    }
    const auto [begin, end] = PageSpan(job.window_addr, job.window_size);
    {
        std::scoped_lock lock{windows_mutex};
        job_windows[slot % kFaultJobs] = {begin, end};
    }
    live_jobs.fetch_add(1, std::memory_order_acq_rel);
}

// Makes sure that the job's recorded copies have been submitted and that job.tick holds their
// tick. If the command processor wins submit_state it submits here; if the guest's submitter won,
// it spins until that submission is done. Jobs that went with the main batch have nothing to take
// over.
void BufferCache::TakeOverSubmission(FaultJob& job) {
    if (job.on_readback_queue == 0) {
        return;
    }
    const bool took = HandOff::TakeOverSubmission(
        job.submit_state,
        [&] {
            ReadbackQueue* queue = GetReadbackQueue(job.queue_index);
            ASSERT_MSG(queue != nullptr, "Fault job {} names readback queue {}, not built", job.id,
                       job.queue_index);
            job.tick = queue->SubmitSlot(job.slot);
        },
        hand_offs.submit_waits);
    if (took) {
        hand_offs.submit_takeovers.fetch_add(1, std::memory_order_relaxed);
    }
}

void BufferCache::WaitFaultJob(FaultJob& job) {
    if (job.on_readback_queue == 0) {
        Vulkan::MasterSemaphore& semaphore = *scheduler.GetMasterSemaphore();
        if (semaphore.IsTickDone(job.tick)) {
            return;
        }
        semaphore.Refresh();
        if (semaphore.IsTickDone(job.tick)) {
            return;
        }
        FaultJobWaitTag tag{1, 0};
        scheduler.WaitMain(job.tick);
        return;
    }
    // Must precede the use of job.tick: a job left to the guest has tick 0 until it is submitted,
    // and waiting for 0 would wait for nothing.
    TakeOverSubmission(job);
    Vulkan::MasterSemaphore* timeline = nullptr;
    // Jobs retried from the arena wait on queue 2 whatever queue_index or on_asc say, so this test
    // comes first.
    if (job.arena_retry_queue != 0) {
        ReadbackQueue* queue = GetReadbackQueue(2);
        timeline = queue != nullptr ? &queue->Semaphore() : nullptr;
    } else if (job.on_asc != 0) {
        timeline = scheduler.GetAscSemaphore();
    } else {
        ReadbackQueue* queue = GetReadbackQueue(job.queue_index);
        timeline = queue != nullptr ? &queue->Semaphore() : nullptr;
    }
    ASSERT_MSG(timeline != nullptr, "Fault job {} has no timeline to wait on", job.id);
    FaultJobWaitTag tag{1, 0};
    timeline->Wait(job.tick);
}

// Ends the guest's chance to copy. The result says whether a guest thread has already written the
// bytes, which FinalizeFaultJob passes on so that they are not written twice.
bool BufferCache::CloseGuestCopy(FaultJob& job) {
    return HandOff::CloseCopy(job.copy_state, hand_offs.copy_waits);
}

void BufferCache::SettlePendingJob(u64 id) {
    for (FaultJob& job : fault_jobs) {
        if (job.state != JobPending || job.id != id) {
            continue;
        }
        // Leaving JobPending before the wait keeps later searches for pending jobs from choosing
        // this one, and lets a finish that arrives in between see that settling is under way.
        job.state = JobSettling;
        if (Core::Switches::fault_guest_copy) {
            CloseGuestCopy(job);
        }
        Count(JobCounter::CpSettles);
        const u64 start = Common::ReadbackOffload::g_profile_enabled ? FaultJobSteadyNs() : 0;
        WaitFaultJob(job);
        if (Common::ReadbackOffload::g_profile_enabled) {
            Count(JobCounter::CpSettleWaitNs, FaultJobSteadyNs() - start);
        }
        FinalizeFaultJob(job);
        return;
    }
}

// Decides and publishes a job whose copies are done, then gives back its staging buffer, window
// and live count. The caller must have waited for the copies and set JobSettling first.
void BufferCache::FinalizeFaultJob(FaultJob& job) {
    const bool guest_copied = Core::Switches::fault_guest_copy && CloseGuestCopy(job);
    bool ok = true;
    if (Common::ReadbackOffload::g_verify_enabled) {
        ok = VerifyFaultJob(job) == 0;
    }
    const bool published = ok && PublishFaultJob(job, guest_copied);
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
    if (published) {
        Count(JobCounter::Ok);
    }
    last_finalize_published = published;
    if (job.prefetch != 0) {
        prefetches_in_flight.fetch_sub(1, std::memory_order_acq_rel);
    }
    // Here the hold ends with the job for prefetches on the main timeline or a readback queue; for
    // on_asc and arena jobs it stays as it was.
    if (job.prefetch != 0 && job.on_asc == 0 && job.arena == 0) {
        job.prefetch_held = 0;
    }
    job.released = 0;
    // The finish came while the job was settling and will not come again, so the slot is freed
    // here. Otherwise the state stays Published or Vetoed until FinishFaultDownload collects it.
    if (job.finished_while_settling != 0) {
        job.state = JobFree;
        // A slot still held by its prefetcher keeps the id until the
        // prefetch's publication matches it and ends the hold.
        if (job.prefetch_held == 0) {
            job.id = 0;
        }
        job.finished_while_settling = 0;
    } else {
        job.state = published ? JobPublished : JobVetoed;
    }
}

// Collects the outcome of a guest's job and frees its slot. True asks the caller to prepare the
// fault again; false means that there is nothing to retry, because the bytes were published, the
// fault was resolved synchronously or a write was skipped.
bool BufferCache::FinishFaultDownload(u64 id, u64 address, u64 size, bool from_write,
                                      bool may_retry) {
    FaultJob* found = nullptr;
    for (FaultJob& job : fault_jobs) {
        // A freed slot can keep its id while a prefetcher holds it, so the state is tested as
        // well.
        if (job.id == id && job.state != JobFree) {
            found = &job;
            break;
        }
    }
    bool fallback = false;
    if (found == nullptr) {
        LOG_ERROR(Render, "ReadbackOffload: job {} missing at finish", id);
        fallback = true;
    } else {
        if (found->state == JobPending) {
            found->state = JobSettling;
            const u64 start = Common::ReadbackOffload::g_profile_enabled ? FaultJobSteadyNs() : 0;
            WaitFaultJob(*found);
            if (Common::ReadbackOffload::g_profile_enabled) {
                Count(JobCounter::CpSettleWaitNs, FaultJobSteadyNs() - start);
            }
            FinalizeFaultJob(*found);
        }
        if (found->state == JobSettling) {
            LOG_ERROR(Render, "ReadbackOffload: job {} finished while settling", id);
            // FinalizeFaultJob has still to run on this job, so the slot cannot be freed now; the
            // flag makes it free the slot later, and this fault is resolved synchronously.
            found->finished_while_settling = 1;
            fallback = true;
        } else if (found->state != JobFree) {
            const bool vetoed = found->state == JobVetoed;
            found->state = JobFree;
            found->id = 0;
            if (!vetoed) {
                return false;
            }
            if (may_retry) {
                const u64 n = hand_offs.veto_retries.fetch_add(1, std::memory_order_relaxed) + 1;
                if (n % 1024 == 0) {
                    LOG_INFO(Render, "FaultVetoRetry: {} vetoed jobs retried asynchronously", n);
                }
                return true;
            }
            fallback = true;
        }
    }
    if (!fallback) {
        return false;
    }
    // A write whose range is empty, wraps or is no longer mapped has nothing to download, so it is
    // counted and dropped. Reads take the synchronous path without this test.
    if (from_write && (size == 0 || address + size < address || InUnmappedRange(address, size))) {
        Count(JobCounter::WriteMapSkip);
        return false;
    }
    Count(JobCounter::SyncFallback);
    Common::ReadbackOffload::g_regime.sync_fallbacks.fetch_add(1, std::memory_order_relaxed);
    ResolveFaultSync(address, size, from_write, Common::ReadbackOffload::Origin::Guest);
    return false;
}

void BufferCache::CloseGuestSubmitsOver(u64 address, u64 size) {
    if (!Core::Switches::fault_guest_submit || live_jobs.load(std::memory_order_acquire) == 0) {
        return;
    }
    // The end stops at the top of the address space: address 0xFFFFFFFFFFFFF000 with size 0x2000
    // leaves room for 0xFFF bytes, so end becomes the largest value instead of wrapping to 0x1000.
    const u64 end = size > ~u64{0} - address ? ~u64{0} : address + size;
    for (FaultJob& job : fault_jobs) {
        if (job.state != JobPending && job.state != JobSettling) {
            continue;
        }
        const u64 job_end = job.window_addr + job.window_size;
        if (job.window_addr < end && address < job_end) {
            TakeOverSubmission(job);
        }
    }
}

void BufferCache::EnsureFaultSubmitter() {
    if (fault_submitter != nullptr) {
        return;
    }
    fault_submitter = std::make_unique<FaultSubmitter>([this](u32 slot) {
        FaultJob& job = fault_jobs[slot % kFaultJobs];
        ReadbackQueue* queue = GetReadbackQueue(job.queue_index);
        ASSERT_MSG(queue != nullptr, "Fault job {} names readback queue {}, not built", job.id,
                   job.queue_index);
        job.tick = queue->SubmitSlot(job.slot);
        // The tick is written before the state changes: whoever spins on submit_state reads
        // job.tick as soon as it sees GuestSubmitted.
        job.submit_state.exchange(GuestSubmitted);
        hand_offs.guest_submits.fetch_add(1, std::memory_order_relaxed);
    });
}

// True means that the submission is taken care of, by this request or by an earlier claimant;
// false leaves it to the command processor.
bool BufferCache::GuestSubmitFaultJob(FaultJob& job) {
    // Without the submitter the command processor's finish submits.
    FaultSubmitter* const submitter = fault_submitter.get();
    if (submitter == nullptr) {
        return false;
    }
    if (HandOff::ClaimGuestSubmission(job.submit_state)) {
        submitter->Request(static_cast<u32>(&job - fault_jobs.data()));
    }
    return true;
}

// Lets a guest thread write the job's bytes itself. The lambda runs once the claim on copy_state
// is won; the result counts as copied (1), left to the command processor (2) or already closed
// (0).
void BufferCache::GuestCopyFaultJob(FaultJob& job, bool from_handler) {
    // The claim keeps the staging buffer in place; a staging buffer that is
    // not host coherent needs a driver call first, which a fault handler
    // leaves to the command processor.
    const int copied = HandOff::GuestCopyOrLeave(job.copy_state, [&] {
        if (from_handler && !job.staging->IsHostCoherent()) {
            return false;
        }
        if (!from_handler) {
            job.staging->InvalidateHost(job.staging_size);
        }
        WriteStagedCopies(job);
        return true;
    });
    if (copied == 2) {
        hand_offs.copies_left.fetch_add(1, std::memory_order_relaxed);
    } else if (copied == 1) {
        hand_offs.guest_copies.fetch_add(1, std::memory_order_relaxed);
    } else if (copied == 0) {
        hand_offs.copies_closed.fetch_add(1, std::memory_order_relaxed);
    }
}

// Tells whether the GPU left the job's window alone since the snapshot. Equal region generations
// prove it cheaply; a region can reach beyond the window, so a changed one is checked against the
// write log from job.write_log_head on.
bool BufferCache::FaultJobUnwritten(const FaultJob& job) {
    std::vector<u64> now;
    memory_tracker->CollectRegionGenerations(job.window_addr, job.window_size, now);
    if (now == job.region_generations) {
        return true;
    }
    // A region moved on; with the GPU write log kept, it tells whether the
    // write touched the job's own (page-rounded) window.
    const u32 mode = GpuWriteLog::mode.load(std::memory_order_relaxed);
    if (mode == 0 || job.window_size == 0) {
        return false;
    }
    auto& regime = Common::ReadbackOffload::g_regime;
    constexpr u64 page = u64{1} << MemoryTracker::kPageBits;
    const u64 lo = job.window_addr & ~(page - 1);
    const u64 last = job.window_addr + (job.window_size - 1);
    // When the last byte lies in the topmost page, rounding up would wrap to 0, so hi stays at the
    // largest value. With 4 KiB pages, a window at 0x12340 of size 0x1000 gives lo 0x12000 and hi
    // 0x14000.
    const u64 hi = last >= ~(page - 1) ? ~u64{0} : (last | (page - 1)) + 1;
    GpuWriteLog::Entry hit{};
    u64 sequence = 0;
    switch (GpuWriteLog::Since(job.write_log_head, lo, hi, hit, sequence)) {
    case GpuWriteLog::Seen::Overrun:
        regime.exact_overrun.fetch_add(1, std::memory_order_relaxed);
        return false;
    case GpuWriteLog::Seen::Touched: {
        const u64 n = regime.exact_touched.fetch_add(1, std::memory_order_relaxed) + 1;
        if (n <= 48 || n % 1024 == 0) {
            LOG_INFO(Render,
                     "FaultVetoTouched: #{} job {:#x}:{:#x} write={} log_age={} by {:#x}:{:#x}", n,
                     job.window_addr, job.window_size, sequence, GpuWriteLog::Head() - sequence,
                     hit.start, hit.end);
        }
        return false;
    }
    case GpuWriteLog::Seen::Clean:
        break;
    }
    regime.exact_clean.fetch_add(1, std::memory_order_relaxed);
    // Mode 1 accepts the log's word; the other modes count the case but still veto, so the log can
    // be measured without relying on it.
    return mode == 1;
}

// Reads the same bytes back a second time and compares. 0 means equal; 1 means that the check
// could not be made or a write was seen; 2 means that the bytes differ although the window looked
// unwritten.
u8 BufferCache::VerifyFaultJob(FaultJob& job) {
    if (!FaultJobUnwritten(job)) {
        CountSeqVeto();
        return 1;
    }
    boost::container::small_vector<Common::SlotId, 8> ids;
    boost::container::small_vector<vk::BufferCopy, 8> regions;
    bool complete = !job.copies.empty();
    for (const FaultCopy& copy : job.copies) {
        const u64 page = copy.guest_addr >> kPageBits;
        const Common::SlotId id =
            copy.guest_addr < kAddressLimit ? page_table.Find(page) : Common::SlotId{};
        if (!id || !slots.is_stored(id)) {
            complete = false;
            break;
        }
        const Buffer& buffer = slots[id];
        // The copy must lie wholly inside one live buffer. For a copy larger than the buffer the
        // subtraction wraps and lets it through, and the last test stops it.
        if (buffer.is_deleted != 0 || !buffer.Overlaps(copy.guest_addr, copy.size) ||
            copy.guest_addr < buffer.CpuAddr() ||
            copy.guest_addr - buffer.CpuAddr() > buffer.SizeBytes() - copy.size ||
            copy.size > buffer.SizeBytes()) {
            complete = false;
            break;
        }
        ids.push_back(id);
        regions.push_back({copy.guest_addr - buffer.CpuAddr(), copy.staging_offset, copy.size});
    }
    std::unique_ptr<Buffer> second = complete ? AcquireFaultStaging() : nullptr;
    if (!complete || second == nullptr) {
        LOG_WARNING(Render, "ReadbackOffload: no independent readback for {:#x}:{:#x}; vetoed",
                    job.window_addr, job.window_size);
        Count(JobCounter::VerifySkip);
        return 1;
    }
    scheduler.EndRendering();
    for (std::size_t i = 0; i < ids.size();) {
        std::size_t end = i + 1;
        // Neighbouring copies from one buffer share a run: ids A, A, B give the runs [0, 2) and
        // [2, 3).
        while (end < ids.size() && ids[end] == ids[i]) {
            ++end;
        }
        Buffer& source = slots[ids[i]];
        RecordFaultCopiesAsync(source.Handle(), source.SizeBytes(), second->Handle(),
                               std::span{regions.data() + i, end - i}, std::nullopt);
        i = end;
    }
    {
        FaultJobWaitTag tag{5, 0};
        scheduler.Finish();
    }
    u8 result = 0;
    // Asked again after the wait: a GPU write during the second readback would make the two differ
    // without the first one having been wrong.
    if (!FaultJobUnwritten(job)) {
        CountSeqVeto();
        result = 1;
    } else {
        job.staging->InvalidateHost(job.staging_size);
        second->InvalidateHost(job.staging_size);
        Count(JobCounter::Verify);
        for (const FaultCopy& copy : job.copies) {
            if (std::memcmp(job.staging->MappedData() + copy.staging_offset,
                            second->MappedData() + copy.staging_offset, copy.size) != 0) {
                LOG_CRITICAL(Render,
                             "ReadbackOffload: verify mismatch at {:#x}:{:#x} in job window "
                             "{:#x}:{:#x}; GPU write without a sequence bump",
                             copy.guest_addr, copy.size, job.window_addr, job.window_size);
                Count(JobCounter::VerifyBad);
                result = 2;
                break;
            }
        }
    }
    ReleaseFaultStaging(std::move(second));
    return result;
}

void BufferCache::TrimGpuRanges(const FaultJob& job) {
    // The job's GPU-modified pages leave the GPU-written range set, one
    // tracker region (and its lock) at a time.
    for (const auto& [begin, end] : job.ranges) {
        const auto [first_page, end_page] = PageSpan(begin, end - begin);
        // The walk is cut at region borders, since each region has its own lock and bit map.
        // Addresses at or beyond kAddressLimit are left out.
        for (u64 cursor = first_page; cursor < end_page && cursor < MemoryTracker::kAddressLimit;) {
            const u64 index = cursor >> MemoryTracker::kRegionBits;
            const u64 base = index << MemoryTracker::kRegionBits;
            const u64 piece_end = std::min(end_page, base + MemoryTracker::kRegionSize);
            const u64 first = (cursor - base) / kFaultJobPage;
            const u64 last = (piece_end - base) / kFaultJobPage;
            cursor = piece_end;
            MemoryTracker::Region* region = memory_tracker->RegionAt(index);
            if (region == nullptr) {
                continue;
            }
            pthread_mutex_lock(&region->lock);
            for (u64 p = first; p < last;) {
                if (!region->gpu_modified.Test(p)) {
                    ++p;
                    continue;
                }
                u64 q = p;
                // Neighbouring set bits are gathered into one subtraction: bits 3 to 5 give p=3
                // and q=6, and 0x3000 bytes go from base + 0x3000.
                while (q < last && region->gpu_modified.Test(q)) {
                    ++q;
                }
                gpu_ranges.Subtract(base + p * kFaultJobPage, (q - p) * kFaultJobPage);
                MemoryTracker::gpu_clear_epoch.fetch_add(1, std::memory_order_acq_rel);
                FaultMonitor::range_subtracts.fetch_add(1, std::memory_order_relaxed);
                FaultMonitor::range_fragments.store(gpu_ranges.IntervalCount(),
                                                    std::memory_order_relaxed);
                p = q;
            }
            pthread_mutex_unlock(&region->lock);
        }
    }
}

// Writes the job's bytes into guest memory if they are still current, and gives up the GPU's claim
// to those pages. False leaves the marks in place, so the fallback or a retry still finds the data
// on the GPU.
bool BufferCache::PublishFaultJob(FaultJob& job, bool guest_copied) {
    if (job.staging == nullptr && !job.copies.empty()) {
        return false;
    }
    // ServeStaleRead has already trimmed the ranges and cleared the marks of a released job, so
    // just the bytes are left to write.
    if (job.released != 0) {
        if (job.staging != nullptr) {
            job.staging->InvalidateHost(job.staging_size);
        }
        if (!guest_copied) {
            WriteStagedCopies(job);
        }
        const u64 n = g_metering_counters[MeteringReleasedPublished].fetch_add(1) + 1;
        if (n % 1024 == 0) {
            const auto c = [](MeteringCounter i) { return g_metering_counters[i].load(); };
            LOG_INFO(Render,
                     "ExposureStaleRead: reads released {} | released jobs published {} copies "
                     "re-marked {} | tolerant ranges noted {} refused (too large) {} | hot jobs "
                     "not released {}",
                     c(MeteringReleased), c(MeteringReleasedPublished), c(MeteringRemarked),
                     c(MeteringNoted), c(MeteringRefused), c(MeteringHotKept));
        }
        return true;
    }
    if (!FaultJobUnwritten(job)) {
        CountSeqVeto();
        return false;
    }
    std::vector<FaultCopy> rebuilt;
    rebuilt.reserve(job.copies.size());
    u64 total = 0;
    for (const auto& [begin, end] : job.ranges) {
        total = CollectFaultCopies(begin, end - begin, rebuilt, total);
    }
    // The copy list must come out the same as at preparation; a difference means that the GPU
    // ranges or buffers changed and the staged bytes no longer fit.
    if (total != job.staging_size || rebuilt != job.copies) {
        LOG_ERROR(Render, "ReadbackOffload: copy list changed for {:#x}:{:#x}; falling back",
                  job.window_addr, job.window_size);
        Count(JobCounter::ListVeto);
        return false;
    }
    // Has to run while the gpu_modified bits are still set, because it reads them to find what to
    // subtract; the loop below clears them.
    TrimGpuRanges(job);
    if (job.staging != nullptr) {
        job.staging->InvalidateHost(job.staging_size);
    }
    if (!guest_copied) {
        WriteStagedCopies(job);
    }
    // Clearing the marks lifts the read protection, so it follows the write of the bytes; the
    // other order would let a guest thread read old data.
    for (const auto& [begin, end] : job.ranges) {
        MemoryTracker::gpu_clear_epoch.fetch_add(1, std::memory_order_acq_rel);
        memory_tracker->ClearRegionGpuModified(begin, end - begin);
    }
    // The write that faulted may go on once no GPU mark is left on its bytes; marking them
    // CPU-modified records that guest memory is now the newer side.
    if (job.write_fault != 0 &&
        !memory_tracker->IsRegionGpuModified(job.requested_addr, job.requested_size)) {
        memory_tracker->MarkRegionCpuModified(job.requested_addr, job.requested_size);
    }
    return true;
}

} // namespace VideoCore
