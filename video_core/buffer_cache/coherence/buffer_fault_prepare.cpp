// The front half of the fault jobs, on the command-processor thread: the
// preparation of a guest read's download (window, copies, slot, staging,
// the job's snapshot and its publication), the producer tracking that says
// which batch wrote the copied bytes, the routing of the copies (fast lane,
// readback queue 0, the async-compute stream or the batch being recorded)
// and the recorders that put the copies into command buffers.
#include <algorithm>
#include <chrono>
#include <cstring>

#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "common/fault_monitor.h"
#include "common/logging/log.h"
#include "common/readback_offload.h"
#include "core/startup_switches.h"
#include <fmt/format.h>
#include "video_core/buffer_cache/readback/batch_write_notes.h"
#include "video_core/buffer_cache/cache/buffer_cache.h"
#include "video_core/buffer_cache/cache/cache_switches.h"
#include "video_core/buffer_cache/coherence/coherence_common.h"
#include "video_core/buffer_cache/coherence/fault_route.h"
#include "video_core/buffer_cache/coherence/fault_stats.h"
#include "video_core/buffer_cache/lanes/lane_war.h"
#include "video_core/buffer_cache/readback/readback_queue.h"
#include "video_core/buffer_cache/readback/readback_switches.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace VideoCore {

namespace {

namespace FaultMonitor = Common::FaultMonitor;
using Common::ReadbackOffload::Count;
using PrepCounter = Common::ReadbackOffload::Counter;

// 64 KiB: the fixed window for writes and the smallest window for reads.
constexpr u64 kPrepWindow = 0x10000;
constexpr u64 kPrepSmallRead = 4096;
// The ring keeps this many batches, indexed by tick modulo its length; a slot's tag tells which
// batch it now holds.
constexpr u64 kPrepRingTicks = BufferCache::kBatchWriteSlots;
constexpr u8 kPrepLaneSiteFaultCopy = 11;

u64 PrepAlignUp(u64 value, u64 alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}

u64 PrepSteadyNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

// The window [begin, end) of the access rounded out to `w` (a power of two),
// ending at the last byte of the address space rather than wrapping.
std::pair<u64, u64> PrepRound(u64 addr, u64 size, u64 w) {
    const u64 begin = addr & ~(w - 1);
    // size - 1 is clamped to what is left above addr, so last cannot wrap. Address 0x1FFF0 with
    // size 0x20 and w 0x10000 gives begin 0x10000, last 0x2000F and end 0x30000.
    const u64 last = size == 0 ? addr : addr + std::min(size - 1, ~u64{0} - addr);
    const u64 end = (last | (w - 1)) == ~u64{0} ? ~u64{0} : (last | (w - 1)) + 1;
    return {begin, end};
}

} // namespace

// --- The ring scans and the routing rules (fault_route.h) ---

bool RangeMeetsCopies(std::pair<u64, u64> range, FaultCopies copies) {
    for (const BufferCache::FaultCopy& copy : copies) {
        if (range.first < copy.guest_addr + copy.size && copy.guest_addr < range.second) {
            return true;
        }
    }
    return false;
}

namespace {

bool PrepSlotMeets(const BufferCache::BatchWriteSlot& slot, u64 tick, FaultCopies copies) {
    // Slots are reused by later batches; a different tag means that the ranges belong to another
    // tick and say nothing about this one.
    if (slot.tag != tick) {
        return false;
    }
    return std::ranges::any_of(slot.ranges,
                               [&](const auto& range) { return RangeMeetsCopies(range, copies); });
}

} // namespace

// Searches from the newest tick down, so the first hit is the latest writer. The search stops
// after one ring length, or at tick 1, because older slots have been overwritten; without a hit
// the caller's value for none is returned.
u64 RingNewestWriter(FaultRing ring, FaultCopies copies, u64 newest, u64 none) {
    if (newest == 0) {
        return none;
    }
    const u64 oldest = newest > kPrepRingTicks - 1 ? newest - (kPrepRingTicks - 1) : 1;
    for (u64 t = newest; t >= oldest && t != 0; --t) {
        if (PrepSlotMeets(ring[t % kPrepRingTicks], t, copies)) {
            return t;
        }
    }
    return none;
}

// Finds the batch that last wrote the copies. Without a hit it gives the newest tick that the ring
// no longer holds, since that batch may have been the writer: with N slots and current N + 5,
// ticks 6 to N + 5 are searched and 5 is returned. 0 means that nothing older exists.
u64 RingPreciseProducer(FaultRing ring, FaultCopies copies, u64 current) {
    if (current == 0) {
        return 0;
    }
    return RingNewestWriter(ring, copies, current,
                            current > kPrepRingTicks ? current - kPrepRingTicks : 0);
}

// Asks whether a batch between the two ticks, both included, wrote the copies.
bool RingWritesAny(FaultRing ring, FaultCopies copies, u64 from, u64 to) {
    if (from > to) {
        return false;
    }
    for (u64 t = from;; ++t) {
        // A tick that has dropped out of the ring cannot be ruled out, so the answer is yes.
        if (to - t >= kPrepRingTicks) {
            return true;
        }
        if (PrepSlotMeets(ring[t % kPrepRingTicks], t, copies)) {
            return true;
        }
        // Tested at the end of the round rather than in the loop head, so that an upper tick at
        // the largest value cannot make t wrap.
        if (t == to) {
            return false;
        }
    }
}

bool CurrentBatchWritesAny(u64 list_tick, std::span<const std::pair<u64, u64>> list, u64 current,
                           FaultCopies copies) {
    // The list belongs to the batch in list_tick; once another batch is being recorded it is stale
    // and is ignored.
    if (list_tick != current || copies.empty()) {
        return false;
    }
    return std::ranges::any_of(list,
                               [&](const auto& range) { return RangeMeetsCopies(range, copies); });
}

const char* FaultRouteName(FaultRoute route) {
    switch (route) {
    case FaultRoute::Batch:
        return "batch";
    case FaultRoute::Lane0:
        return "lane0";
    case FaultRoute::Lane0Ordered:
        return "lane0-ordered";
    case FaultRoute::FastLane:
        return "fast-lane";
    case FaultRoute::AscStream:
        return "asc-stream";
    }
    return "?";
}

// Picks where the copies are recorded, from the inputs alone. The order of the tests is the
// preference: an unfinished async writer is dealt with first, then come the fast lane and readback
// queue 0, and the batch being recorded takes what fits none of them.
FaultRouteChoice ChooseFaultRoute(const FaultRouteInputs& in) {
    FaultRouteChoice choice{};
    const u64 c = in.completed;
    const u64 p = in.prepared;
    const bool writer_done = in.asc_lag == 0 || in.asc_writer_done;
    if (!writer_done) {
        // The async writer still runs: the copies go behind it on the
        // async-compute stream when no main batch in flight wrote them.
        if (in.has_lane1 && c != 0 && c < p && !in.ring_writes_since_completed) {
            choice.route = FaultRoute::AscStream;
            return choice;
        }
        // Lag 2 is the async lane, whose open batch RouteFaultJob may have to submit; in that case
        // the main batch must also be made to wait for the writer.
        choice.raise_main_wait = in.asc_lag == 2;
        choice.route = FaultRoute::Batch;
        return choice;
    }
    if (in.has_lane1) {
        // Nothing in flight wrote the copies: the fast lane waits only for
        // the newest completed tick.
        if (c != 0 && c < p && p - c <= kPrepRingTicks - 1 && !in.ring_writes_since_completed) {
            choice.route = FaultRoute::FastLane;
            // With c=18, p=20 and no writer among ticks 18 to 20, the copies wait for tick 18,
            // which has already been reached.
            choice.wait_tick = c;
            return choice;
        }
        if (in.fast_lane_producer) {
            // The wait is for the batch after the producer: c=10, p=13 and producer 10 give wait
            // 11, which is above c and below p. Since wait must exceed c, after_completed_writer
            // holds just when the producer is c itself.
            const u64 wait = in.ring_producer + 1;
            // With the async timeline a tick may not have been submitted yet, and the lane must
            // not wait for one that has not.
            const bool submitted = !in.async_timeline || wait <= in.async_submitted;
            if (wait >= 2 && wait > c && wait < p && submitted) {
                choice.route = FaultRoute::FastLane;
                choice.wait_tick = wait;
                choice.producer_wait = true;
                choice.after_completed_writer = in.ring_producer <= c;
                return choice;
            }
        }
    }
    // Without readback queue 0 the choice goes back with stayed_in_batch unset, so this case is
    // not counted as a decision to stay.
    if (!in.has_lane0) {
        return choice;
    }
    const u64 producer = in.lane0_shared ? 0 : in.producer;
    // For a shared queue the question is whether the batch being recorded writes the copies.
    // Otherwise the producer must be known, older than p and already submitted: for p=20, producer
    // 17 goes to the queue with wait 17, while producer 20 or 0 stays in the batch.
    const bool stay = in.lane0_shared ? in.current_batch_writes
                                      : producer == 0 || producer >= p ||
                                            (in.async_timeline && producer > in.async_submitted);
    if (stay) {
        choice.stayed_in_batch = true;
        return choice;
    }
    choice.route =
        in.lane0_shared && in.async_copies ? FaultRoute::Lane0Ordered : FaultRoute::Lane0;
    choice.wait_tick = producer;
    return choice;
}

const char* FaultFallbackName(FaultFallback fallback) {
    switch (fallback) {
    case FaultFallback::None:
        return "none";
    case FaultFallback::NoSlot:
        return "no-slot";
    case FaultFallback::StagingTooSmall:
        return "staging-too-small";
    case FaultFallback::NoStaging:
        return "no-staging";
    case FaultFallback::Unmapped:
        return "unmapped";
    }
    return "?";
}

// Returns the first obstacle in a fixed order. PrepareFaultDownload asks twice: before the
// snapshot about capacity, and under the unmapped-range lock with the slot and staging answers set
// to true.
FaultFallback ChooseFaultFallback(const FaultFallbackInputs& in) {
    if (!in.free_slot) {
        return FaultFallback::NoSlot;
    }
    if (in.staging_total > in.staging_size) {
        return FaultFallback::StagingTooSmall;
    }
    if (!in.staging_available) {
        return FaultFallback::NoStaging;
    }
    if (in.unmapped_overlap) {
        return FaultFallback::Unmapped;
    }
    return FaultFallback::None;
}

bool UnmappedMeetsWindow(std::pair<u64, u64> range, u64 begin, u64 end) {
    if (end <= begin) {
        return false;
    }
    // range.second + 1 is compared with begin, so a range that stops right before the window
    // counts as meeting it: for a window 0x10000 to 0x20000, a range ending at 0xFFFF meets it and
    // one starting at 0x20000 does not.
    const u64 touch = range.second == ~u64{0} ? ~u64{0} : range.second + 1;
    return range.first <= end - 1 && touch >= begin;
}

bool FaultCopiesInline(u64 copies) {
    constexpr u64 kCopyBytes = sizeof(vk::BufferCopy);
    static_assert(kCopyBytes == 24);
    // Bounds the count before the multiplication, so that a huge count cannot overflow into a
    // small size. 3 copies take 72 bytes, rounded up to 80.
    if (copies > kFaultCopyInlineBytes / kCopyBytes + 1) {
        return false;
    }
    return PrepAlignUp(copies * kCopyBytes, 16) <= kFaultCopyInlineBytes;
}

FaultCopyBarriers MakeFaultCopyBarriers(vk::Buffer source, u64 source_size, vk::Buffer staging,
                                        const std::optional<vk::BufferMemoryBarrier2>& release) {
    FaultCopyBarriers barriers{};
    // Makes earlier writes from any stage visible to the transfer read. It covers the whole
    // buffer, so one barrier serves the entire run of copies.
    barriers.source = {vk::BufferMemoryBarrier2{
                           vk::PipelineStageFlagBits2::eAllCommands,
                           vk::AccessFlagBits2::eMemoryWrite, vk::PipelineStageFlagBits2::eTransfer,
                           vk::AccessFlagBits2::eTransferRead, VK_QUEUE_FAMILY_IGNORED,
                           VK_QUEUE_FAMILY_IGNORED, source, 0, source_size},
                       vk::DependencyFlags{}};
    // Hands the staging bytes to the host; without it the CPU could read the mapping before the
    // copy is visible there.
    barriers.after.push_back(
        {vk::BufferMemoryBarrier2{
             vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferWrite,
             vk::PipelineStageFlagBits2::eHost, vk::AccessFlagBits2::eHostRead,
             VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, staging, 0, VK_WHOLE_SIZE},
         vk::DependencyFlags{}});
    if (release) {
        barriers.after.push_back({*release, vk::DependencyFlagBits::eByRegion});
    }
    return barriers;
}

void RecordFaultCopyRun(vk::CommandBuffer cmdbuf, const FaultCopyBarriers& barriers,
                        vk::Buffer source, vk::Buffer staging,
                        std::span<const vk::BufferCopy> copies) {
    const auto record = [&](const FaultCopyBarrier& barrier) {
        cmdbuf.pipelineBarrier2(
            vk::DependencyInfo{barrier.second, 0, nullptr, 1, &barrier.first, 0, nullptr});
    };
    record(barriers.source);
    cmdbuf.copyBuffer(source, staging, copies);
    for (const FaultCopyBarrier& barrier : barriers.after) {
        record(barrier);
    }
}

// --- Producer tracking ---

u64 BufferCache::PreciseProducer(std::span<const FaultCopy> copies) const {
    return RingPreciseProducer(batch_writes, copies, scheduler.CurrentTick());
}

bool BufferCache::BatchesWriteAny(std::span<const FaultCopy> copies, u64 from, u64 to) const {
    return RingWritesAny(batch_writes, copies, from, to);
}

bool BufferCache::BatchWritesAny(std::span<const FaultCopy> copies) const {
    return CurrentBatchWritesAny(prebatch_tag, prebatch_writes, scheduler.CurrentTick(), copies);
}

// Sorts a readback by the state of its producer: unknown (0), submitted earlier (b < c) or still
// in the batch being recorded.
void BufferCache::NoteReadbackProducer(u64 start, u64 size) {
    if (!Core::Switches::readback_producer_stats || size == 0 || producer_ticks == nullptr) {
        return;
    }
    ProducerStats& s = producer_stats;
    const u64 b = ProducerTick(start, size);
    const u64 c = scheduler.CurrentTick();
    ++s.jobs;
    if (b == 0) {
        ++s.no_producer;
    } else if (b < c) {
        s.total_age += c - b;
        Vulkan::MasterSemaphore& semaphore = *scheduler.GetMasterSemaphore();
        if (!semaphore.IsTickDone(b)) {
            semaphore.Refresh();
        }
        if (semaphore.IsTickDone(b)) {
            s.done_at_fault += scheduler.AscTickDone(b) ? 1 : 0;
        }
    } else {
        ++s.in_unsubmitted;
    }
    if (s.jobs % 1024 == 0 && Common::Log::ShouldLog(Common::Log::Level::Info)) {
        LOG_INFO(Render_Vulkan, "{}", ProducerLine(s));
    }
}

std::string BufferCache::ProducerLine(const ProducerStats& s) {
    // Jobs with a known, submitted producer are the ones that added an age: jobs=100,
    // in_unsubmitted=10 and no_producer=30 leave 60, and total_age=120 then prints a mean of 2.0.
    // The min and max guard against an underflow and a division by zero.
    const u64 aged = s.jobs - std::min(s.jobs, s.in_unsubmitted + s.no_producer);
    const double jobs = static_cast<double>(std::max<u64>(s.jobs, 1));
    return fmt::format("ReadbackProducer: jobs={} producer_done_at_fault={} ({:.1f}%) "
                       "producer_in_unsubmitted_batch={} unknown={} mean_age_ticks={:.1f}",
                       s.jobs, s.done_at_fault, static_cast<double>(s.done_at_fault) * 100.0 / jobs,
                       s.in_unsubmitted, s.no_producer,
                       aged == 0 ? 0.0
                                 : static_cast<double>(s.total_age) / static_cast<double>(aged));
}

void BufferCache::CensusCtrlJob(std::span<const FaultCopy> copies, u64 job_tick, u64 writer,
                                bool done) {
    // The unsigned subtraction wraps for addresses below kBase, so one comparison tests both ends.
    // The first copy stands for the whole job.
    if (copies.empty() ||
        copies.front().guest_addr - CtrlJobCensus::kBase >= CtrlJobCensus::kSize) {
        return;
    }
    CtrlJobCensus& census = ControlJobCensus();
    ++census.jobs;
    if (writer == 0) {
        ++census.not_async;
    } else if (done) {
        ++census.async_done;
    } else {
        const u64 completed = scheduler.GetMasterSemaphore()->ReadGpuTick();
        // The same test that keeps ChooseFaultRoute from the async stream: a main batch between
        // the completed one and this job's, both included, wrote the copies, so the async path is
        // blocked.
        if (completed != 0 && completed < job_tick &&
            BatchesWriteAny(copies, completed, job_tick)) {
            ++census.blocked_by_main;
            const ProducerTag blocker = NewestMainWriterTag(copies, completed, job_tick);
            census.CountBlocker(blocker.kind, blocker.identity);
        } else {
            ++census.async_path;
        }
    }
    if (census.jobs % CtrlJobCensus::kReportJobs == 0 &&
        Common::Log::ShouldLog(Common::Log::Level::Info)) {
        LOG_INFO(Render, "{}", census.Line());
    }
}

// --- The exposure stale-read service ---

bool BufferCache::ServeStaleRead(FaultJob& job) {
    // Lets a metering read use the old guest bytes instead of waiting for a prefetch. Jobs on
    // another timeline or in the arena, and runs that verify their bytes, are refused.
    if (!ExposureStaleRead() || job.released != 0 || job.on_readback_queue != 0 ||
        job.on_asc != 0 || job.arena != 0 || Common::ReadbackOffload::g_verify_enabled ||
        PrefetchMode() == 2) {
        return false;
    }
    const bool served = [&] {
        std::vector<std::pair<u64, u64>> spans;
        spans.reserve(job.copies.size());
        for (const FaultCopy& copy : job.copies) {
            spans.emplace_back(copy.guest_addr, copy.size);
        }
        const u64 presented = FaultMonitor::presented_frames.load(std::memory_order_relaxed);
        if (!MeteringCoversCopies(spans, g_metering_writes, g_metering_frames, presented) ||
            !FaultJobUnwritten(job)) {
            return false;
        }
        std::vector<FaultCopy> again;
        u64 total = 0;
        for (const auto& [begin, end] : job.ranges) {
            total = CollectFaultCopies(begin, end - begin, again, total);
        }
        // A changed list would mean that the staged bytes do not match the marks about to be
        // cleared.
        if (total != job.staging_size || again != job.copies) {
            return false;
        }
        Vulkan::MasterSemaphore& main = *scheduler.GetMasterSemaphore();
        main.Refresh();
        // If the GPU has finished, the true bytes cost no wait and there is no gain in stale ones.
        if (main.IsTickDone(job.tick)) {
            return false;
        }
        // The guest reads what guest memory holds; the prefetch publishes
        // the GPU's bytes later without another check.
        TrimGpuRanges(job);
        for (const auto& [begin, end] : job.ranges) {
            MemoryTracker::gpu_clear_epoch.fetch_add(1, std::memory_order_acq_rel);
            memory_tracker->ClearRegionGpuModified(begin, end - begin);
        }
        // Tells PublishFaultJob to write the bytes without repeating the checks, which no longer
        // apply now that the marks are gone.
        job.released = 1;
        return true;
    }();
    g_metering_counters[served ? MeteringReleased : MeteringHotKept].fetch_add(1);
    return served;
}

// --- Recording fault copies ---

bool BufferCache::AsyncFaultCopies() const {
    // The copies can be queued for the recording worker only with async submission on, a worker
    // present, no borrowed command buffer and lane mode off.
    return Core::Switches::async_submit && scheduler.GetRecordingWorker() != nullptr &&
           !scheduler.IsBorrowed() && !Vulkan::Scheduler::t_lane_mode;
}

void BufferCache::FaultCopyPrologue(Buffer& buffer, std::span<const vk::BufferCopy> copies,
                                    u64 tick) {
    if (g_record_stream == 0) {
        StampUse(buffer.read_tick, buffer.prev_read_tick, tick);
    }
    if (g_lane_probe && FaultMonitor::t_is_cp_thread) {
        for (const vk::BufferCopy& copy : copies) {
            const u64 begin = buffer.CpuAddr() + copy.srcOffset;
            LaneProbeTouch(begin, begin + copy.size, tick, kLaneTouchClassRead,
                           kPrepLaneSiteFaultCopy);
        }
    }
    if (GfxAccessNotesOn()) {
        for (const vk::BufferCopy& copy : copies) {
            buffer.NoteGfxAccess(tick, 0, buffer.CpuAddr() + copy.srcOffset, copy.size, 10,
                                 nullptr);
        }
    }
}

// GetBarrier updates the buffer's tracked access, so this is called once per recorded run and in
// recording order. The first answer is dropped because MakeFaultCopyBarriers puts in a
// whole-buffer barrier of its own.
FaultCopyBarriers BufferCache::FaultCopyBarriersFor(Buffer& buffer, vk::Buffer staging) {
    // The source's tracked access moves to the transfer read, then to what
    // follows; the second answer is the release barrier, when one is due.
    (void)buffer.GetBarrier(
        static_cast<u64>(VkAccessFlags2{VK_ACCESS_2_TRANSFER_READ_BIT}),
        static_cast<u64>(VkPipelineStageFlags2{VK_PIPELINE_STAGE_2_TRANSFER_BIT}));
    const auto release = buffer.GetBarrier(
        static_cast<u64>(
            VkAccessFlags2{VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT}),
        static_cast<u64>(VkPipelineStageFlags2{VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT}));
    return MakeFaultCopyBarriers(buffer.Handle(), buffer.SizeBytes(), staging, release);
}

void BufferCache::RecordFaultCopies(vk::CommandBuffer cmdbuf, Buffer& buffer, vk::Buffer staging,
                                    std::span<const vk::BufferCopy> copies) {
    FaultCopyPrologue(buffer, copies, scheduler.CurrentTick());
    RecordFaultCopyRun(cmdbuf, FaultCopyBarriersFor(buffer, staging), buffer.Handle(), staging,
                       copies);
}

void BufferCache::RecordFaultCopiesAsync(Buffer& buffer, vk::Buffer staging,
                                         std::span<const vk::BufferCopy> copies) {
    FaultCopyPrologue(buffer, copies, scheduler.CurrentTick());
    if (scheduler.HasAscTimer() && scheduler.ActiveStream() == 1) {
        scheduler.AscTimerNoteWork(0, 0, 1);
    }
    // Worked out now, on the calling thread: the command may run later on the worker, which then
    // needs just the handles and barriers and not the Buffer.
    const FaultCopyBarriers barriers = FaultCopyBarriersFor(buffer, staging);
    const vk::Buffer source = buffer.Handle();
    const bool worker_path = scheduler.GetRecordingWorker() != nullptr && !scheduler.IsBorrowed() &&
                             !Vulkan::Scheduler::t_lane_mode;
    if (worker_path && !FaultCopiesInline(copies.size())) {
        // Too many copies to travel with the command: recorded now into
        // the borrowed command buffer.
        ++fault_copy_counts.borrowed;
        const auto borrow = scheduler.BorrowCommandBuffer();
        RecordFaultCopyRun(borrow.Get(), barriers, source, staging, copies);
        return;
    }
    ++fault_copy_counts.recorded_runs;
    // The lane recorder, a direct recording or the worker's chunk: the
    // command owns its barriers and (a copy of) the copies.
    scheduler.RecordArrays(
        [barriers, source, staging](vk::CommandBuffer cmdbuf,
                                    std::span<const vk::BufferCopy> runs) {
            RecordFaultCopyRun(cmdbuf, barriers, source, staging, runs);
        },
        copies);
}

void BufferCache::RecordFaultCopiesOnReadbackQueue(vk::CommandBuffer cmdbuf, vk::Buffer source,
                                                   vk::Buffer staging,
                                                   std::span<const vk::BufferCopy> copies,
                                                   bool shared) {
    RecordReadbackRun(cmdbuf, source, staging, copies, shared);
}

// --- Preparation ---

BufferCache::FaultTicket BufferCache::PrepareFaultDownload(u64 addr, u64 size, bool is_write) {
    using Common::ReadbackOffload::g_regime;
    // An empty ticket tells the caller that there is no job to wait for. It is returned for a bad
    // address or size, for a window with nothing to copy, for a stale read that was let through,
    // and after a synchronous fallback.
    if (size == 0 || addr == 0 || addr >= kAddressLimit) {
        return FaultTicket{};
    }
    size = std::min(size, kAddressLimit - addr);
    // 1. GPU work recorded on the lane must be submitted before its writes
    // can be read back: an open lane batch is cut.
    if (scheduler.IsAscLane() && scheduler.Segment().open) {
        scheduler.NoteLane(Vulkan::Scheduler::LaneNote::FaultPreCut);
        scheduler.LaneCutNow();
    }
    // 2. The first window: reads widened, writes to 64 KiB.
    std::pair<u64, u64> first;
    if (is_write) {
        ASSERT_MSG(Core::Switches::write_fault_offload,
                   "Write faults use the readback offload only with ORVANE_WRITE_FAULT_OFFLOAD");
        NoteWriteFaultOverlap(addr, size);
        first = PrepRound(addr, size, kPrepWindow);
    } else {
        NoteDiagRead(addr);
        const u64 widen = ReadFaultWindowSize();
        // Small reads may use the wider window: with a setting of 0x40000, a 16-byte read is
        // rounded to 256 KiB and an 8 KiB read to 64 KiB. A setting below 64 KiB has no effect.
        const u64 w =
            size >= 1 && size <= kPrepSmallRead && widen > kPrepWindow ? widen : kPrepWindow;
        first = PrepRound(addr, size, w);
    }
    const auto page_window = PageSpan(first.first, first.second - first.first);
    const auto overlaps = [&](const FaultJob& job) {
        const auto [b, e] = PageSpan(job.window_addr, job.window_size);
        return b < page_window.second && page_window.first < e;
    };
    // Makes a ticket for a job that already exists. settle_first marks it as joined, and no new
    // slot or copy is used.
    const auto join = [](const FaultJob& job) {
        FaultTicket ticket{};
        ticket.job_id = job.id;
        ticket.tick = job.tick;
        ticket.settle_first = 1;
        ticket.offloaded = job.on_readback_queue;
        ticket.lane = job.queue_index;
        ticket.on_asc = job.on_asc;
        ticket.on_arena_retry = job.arena_retry_queue;
        return ticket;
    };
    // 3. A pending prefetch job over the window is joined, unless an
    // exposure-metering read may take the stale guest bytes at once.
    if (prefetches_in_flight.load(std::memory_order_acquire) != 0) {
        for (FaultJob& job : fault_jobs) {
            if (job.state != JobPending || job.prefetch == 0 || !overlaps(job)) {
                continue;
            }
            if (!is_write && ServeStaleRead(job)) {
                return FaultTicket{};
            }
            Bump(prefetch_stats.lane[PrefetchStats::LaneGuestEarly]);
            if (job.arena != 0 && job.retry != 0) {
                Bump(prefetch_stats.retry[PrefetchStats::RetryGuestFaults]);
            }
            return join(job);
        }
    }
    // 4. Pending jobs over the window: settled first, or joined.
    if (!Switches().fault_overlap_retry) {
        // Overlapping jobs are settled here, after which this fault goes on to get a job of its
        // own; with fault_overlap_retry it shares the existing job instead.
        SettleOverlappingJobs(first.first, first.second - first.first);
    } else if (live_jobs.load(std::memory_order_acquire) != 0) {
        for (FaultJob& job : fault_jobs) {
            if (job.state != JobPending || !overlaps(job)) {
                continue;
            }
            // A job left to the guest may still be unsubmitted with tick 0; the ticket needs the
            // real tick.
            TakeOverSubmission(job);
            return join(job);
        }
    }
    // 5. The copies.
    const Common::SlotId id = FindBuffer(addr, static_cast<u32>(std::min<u64>(size, u64{1} << 31)));
    Buffer& buffer = slots[id];
    std::vector<FaultCopy> copies;
    std::vector<Buffer*> owners;
    std::vector<std::pair<u64, u64>> ranges;
    u64 total = 0;
    std::pair<u64, u64> window;
    if (!is_write) {
        const auto [begin, length] = ResolveFaultWindow(buffer, addr, size, false);
        window = {begin, begin + length};
        ranges.push_back(window);
        total = CollectFaultCopies(begin, length, copies, 0);
        // owners runs parallel to copies; a read has a single buffer behind it.
        owners.assign(copies.size(), &buffer);
    } else {
        // The window starts as the written bytes and grows to the registered ranges that meet the
        // 64 KiB block: a 16-byte write at 0x15000 with a range from 0x14000 to 0x18000 ends with
        // the window 0x14000 to 0x18000.
        window = {addr, addr + size};
        boost::container::small_vector<Common::SlotId, 8> seen;
        // upper_bound finds the first range that starts after the block's begin; one step back
        // catches a range that starts at or before it and may reach into the block.
        auto it = registered_ranges.upper_bound(first.first);
        if (it != registered_ranges.begin()) {
            --it;
        }
        for (; it != registered_ranges.end() && it->first < first.second; ++it) {
            const auto [end, slot] = it->second;
            if (end <= first.first || std::ranges::find(seen, slot) != seen.end()) {
                continue;
            }
            seen.push_back(slot);
            const u64 lo = std::max(first.first, it->first);
            const u64 hi = std::min(first.second, end);
            if (lo >= hi) {
                continue;
            }
            ranges.emplace_back(lo, hi);
            total = CollectFaultCopies(lo, hi - lo, copies, total);
            // resize fills just the entries added by this range with its buffer, which keeps
            // owners in step with copies.
            owners.resize(copies.size(), &slots[slot]);
            window = {std::min(window.first, lo), std::max(window.second, hi)};
        }
    }
    // 6. Nothing to copy.
    if (total == 0) {
        Count(PrepCounter::Empty);
        // No GPU-written bytes lie in the window, so no job is needed and the marks are put right
        // instead. A write becomes CPU-modified unless a GPU mark still covers it.
        if (is_write) {
            if (!memory_tracker->IsRegionGpuModified(addr, size)) {
                memory_tracker->MarkRegionCpuModified(addr, size);
                Count(PrepCounter::WriteMarks);
            }
        } else if (memory_tracker->IsRegionGpuModified(window.first,
                                                       window.second - window.first)) {
            // GPU-modified pages without GPU bytes: nothing comes down, the
            // marks (and the read protection) go, so the read can go on.
            MemoryTracker::gpu_clear_epoch.fetch_add(1, std::memory_order_acq_rel);
            memory_tracker->ClearRegionGpuModified(window.first, window.second - window.first);
        }
        return FaultTicket{};
    }
    // 7. A slot and a staging buffer, or the synchronous road.
    FaultJob* slot = nullptr;
    for (FaultJob& job : fault_jobs) {
        // A slot whose job is free can still be held by its prefetcher, and reusing it would
        // replace the id that the prefetch looks for.
        if (job.state == JobFree && job.prefetch_held == 0) {
            slot = &job;
            break;
        }
    }
    std::unique_ptr<Buffer> staging;
    if (slot != nullptr && total <= FaultStagingSize()) {
        staging = AcquireFaultStaging();
    }
    const FaultFallback capacity = ChooseFaultFallback(
        {slot != nullptr, total, FaultStagingSize(), staging != nullptr, false});
    // Without a slot or staging buffer the fault is resolved before returning: a write through
    // ResolveFaultSync, a read by downloading the whole window at once.
    if (capacity != FaultFallback::None) {
        ++prepare_counts.capacity_fallbacks;
        if (is_write) {
            Count(PrepCounter::CapFallback);
            ResolveFaultSync(addr, size, true, Common::ReadbackOffload::Origin::Guest);
        } else {
            DownloadTimings timings{};
            const bool profile = Common::ReadbackOffload::g_profile_enabled;
            DownloadBufferMemory(buffer, window.first, window.second - window.first, false,
                                 profile ? &timings : nullptr);
            if (profile && timings.total_ns != 0) {
                Count(PrepCounter::GuestSync);
                Count(PrepCounter::GuestSyncWaitNs, timings.total_ns);
                Count(PrepCounter::GuestSyncSubmitNs, timings.submit_ns);
                Count(PrepCounter::GuestSyncGpuWaitNs, timings.gpu_wait_ns);
            }
            Count(PrepCounter::CapFallback);
            Count(PrepCounter::CapWaitNs, timings.total_ns);
        }
        return FaultTicket{};
    }
    // 8. The copy commands, one per copy, with its buffer.
    std::vector<vk::BufferCopy> regions;
    regions.reserve(copies.size());
    for (std::size_t i = 0; i < copies.size(); ++i) {
        // Source offsets are relative to each copy's own buffer. regions, copies and owners share
        // one index, which RecordRuns and the async access notes depend on.
        regions.push_back({copies[i].guest_addr - owners[i]->CpuAddr(), copies[i].staging_offset,
                           copies[i].size});
    }
    // 9. Producer statistics and the early-flush stamps.
    NoteReadbackProducer(window.first, window.second - window.first);
    // The batch now being recorded; it is the job's tick if the copies end up in that batch, and
    // the upper bound for producer searches.
    const u64 tick = scheduler.CurrentTick();
    if (Core::Switches::readback_early_flush && window.first < kAddressLimit) {
        // The last byte decides the final MiB: a window 0x1F0000 to 0x210000 stamps MiB 1 and 2,
        // and one that ends exactly on a border does not stamp the next.
        const u64 last = std::min(window.second - 1, kAddressLimit - 1);
        for (u64 mib = window.first >> 20; mib <= (last >> 20); ++mib) {
            NoteFaultDownloadTick(mib << 20, tick);
        }
    }
    // 10. The job's identity and snapshot (before the unmapped-range lock:
    // the tracker's region locks are never taken under it).
    std::vector<u64> snapshot;
    // Taken before the copies are recorded, so that a GPU write after this point changes a
    // generation and FaultJobUnwritten notices it.
    memory_tracker->CollectRegionGenerations(window.first, window.second - window.first, snapshot);
    const u64 log_head = GpuWriteLog::Head();
    // 11. A window over an unmapped range reads synchronously.
    std::unique_lock unmapped_lock{unmapped_mutex};
    // The lock stays held until the job's window is in job_windows, so the unmapped list cannot
    // change between this test and the publication.
    const bool unmapped = std::ranges::any_of(unmapped_ranges, [&](const auto& range) {
        return UnmappedMeetsWindow(range, window.first, window.second);
    });
    if (ChooseFaultFallback({true, total, FaultStagingSize(), true, unmapped}) ==
        FaultFallback::Unmapped) {
        // The synchronous road may take the tracker's region locks, which are not allowed under
        // this lock.
        unmapped_lock.unlock();
        ReleaseFaultStaging(std::move(staging));
        ++prepare_counts.map_fallbacks;
        Count(PrepCounter::MapFallback);
        Count(PrepCounter::SyncFallback);
        g_regime.sync_fallbacks.fetch_add(1, std::memory_order_relaxed);
        ResolveFaultSync(addr, size, is_write, Common::ReadbackOffload::Origin::Guest);
        return FaultTicket{};
    }
    // 12. Publication.
    FaultJob& job = *slot;
    // Slots are reused, so fields left by an earlier job or prefetch are reset here before the
    // state becomes JobPending.
    job.id = next_job_id++;
    job.copy_state.store(CopyNone, std::memory_order_relaxed);
    // Submitted is the resting state: takeovers find nothing to do unless on_lane later leaves the
    // submission to the guest.
    job.submit_state.store(Submitted, std::memory_order_relaxed);
    job.finished_while_settling = 0;
    job.prefetch = 0;
    job.prefetch_held = 0;
    job.arena = 0;
    job.retry = 0;
    job.released = 0;
    job.write_fault = is_write ? 1 : 0;
    job.window_addr = window.first;
    job.window_size = window.second - window.first;
    // Provisional; RouteFaultJob replaces it when the copies go to another timeline.
    job.tick = tick;
    job.on_readback_queue = 0;
    job.queue_index = 0;
    job.on_asc = 0;
    job.arena_retry_queue = 0;
    job.slot = 0;
    if (!is_write && Switches().readback_early_cut != 0) {
        ArmEarlyCutWindow(job.window_addr, job.window_size);
    }
    job.staging_size = total;
    job.copies = std::move(copies);
    job.ranges = std::move(ranges);
    job.requested_addr = addr;
    job.requested_size = size;
    job.region_generations = std::move(snapshot);
    job.write_log_head = log_head;
    job.staging = std::move(staging);
    // Set after the job's fields are filled, since the searches over fault_jobs act on the state.
    job.state = JobPending;
    {
        std::scoped_lock lock{windows_mutex};
        job_windows[static_cast<u32>(&job - fault_jobs.data())] =
            PageSpan(job.window_addr, job.window_size);
    }
    live_jobs.fetch_add(1, std::memory_order_acq_rel);
    ++fault_jobs_created;
    unmapped_lock.unlock();
    // 13. Statistics.
    Count(PrepCounter::Jobs);
    if (is_write) {
        Count(PrepCounter::WriteJobs);
    }
    g_regime.jobs.fetch_add(1, std::memory_order_relaxed);
    FaultMonitor::download_calls.fetch_add(1, std::memory_order_relaxed);
    FaultMonitor::download_bytes.fetch_add(total, std::memory_order_relaxed);
    if (!is_write && Switches().read_burst_stats) {
        NoteReadBurst(window.first, window.second - window.first);
    }
    // 14. The route.
    return RouteFaultJob(job, owners, regions, tick);
}

BufferCache::FaultTicket BufferCache::RouteFaultJob(FaultJob& job, std::span<Buffer* const> owners,
                                                    std::span<const vk::BufferCopy> regions,
                                                    u64 prepared) {
    // Gathers the timeline and producer facts, lets ChooseFaultRoute decide, then records the
    // copies and fills in the job's tick and queue. The job is already pending, so a later wait or
    // settle relies on these fields being right when this returns.
    const std::span<const FaultCopy> copies = job.copies;
    // 14. The async-compute writer.
    FaultRouteInputs in{};
    // The lag is how far the async timeline must pass a writer's tick before the write counts as
    // done: 2 on the lane, 1 on the stream, 0 without either.
    in.asc_lag = scheduler.IsAscLane() ? 2 : scheduler.IsAscStream() ? 1 : 0;
    if (in.asc_lag != 0) {
        Vulkan::MasterSemaphore* asc = scheduler.GetAscSemaphore();
        u64 asc_done = asc != nullptr ? asc->ReadGpuTick() : 0;
        // Writers up to asc_done - asc_lag are known to be done and need no search: with asc_done
        // 50 and lag 2 the floor is 48, and a writer at 48 passes 50 >= 48 + 2. The census wants
        // finished writers as well, so it searches from 0.
        const u64 lower = !Switches().asc_hist_fast || Core::Switches::asc_v2_census
                              ? 0
                              : (asc_done > in.asc_lag ? asc_done - in.asc_lag : 0);
        in.asc_writer = NewestAscWriter(copies, lower);
        // Writes at or before the floor left the history: such a writer
        // cannot be ruled out until the async timeline passed it.
        if (asc_retired_tag != 0 && asc_done < asc_retired_tag) {
            in.asc_writer = std::max(in.asc_writer, asc_retired_tag);
        }
        in.asc_writer_done = in.asc_writer == 0 || asc_done >= in.asc_writer + in.asc_lag;
        if (!in.asc_writer_done && asc != nullptr) {
            asc->Refresh();
            asc_done = asc->ReadGpuTick();
            in.asc_writer_done = asc_done >= in.asc_writer + in.asc_lag;
        }
        if (Core::Switches::asc_v2_census) {
            CensusCtrlJob(copies, prepared, in.asc_writer, in.asc_writer_done);
        }
    }
    ReadbackQueue* lane0 = GetReadbackQueue(0);
    ReadbackQueue* lane1 = GetReadbackQueue(1);
    Vulkan::MasterSemaphore& main = *scheduler.GetMasterSemaphore();
    in.has_lane0 = lane0 != nullptr;
    in.lane0_shared = lane0 != nullptr && lane0->Shared();
    in.has_lane1 = lane1 != nullptr;
    // The fast lane and the async route compare with the completed tick, so it has to be fresh.
    if (in.has_lane1 || in.asc_lag != 0) {
        main.Refresh();
    }
    in.completed = main.ReadGpuTick();
    in.prepared = prepared;
    in.current = scheduler.CurrentTick();
    in.async_timeline = Vulkan::Scheduler::async_timeline.load(std::memory_order_acquire) != 0;
    in.async_submitted = Vulkan::Scheduler::async_submitted_tick.load(std::memory_order_acquire);
    in.fast_lane_producer = Core::Switches::fast_lane_producer;
    in.async_copies = AsyncFaultCopies();
    // The range includes the completed tick itself, so a writer in that batch also counts.
    if (in.completed != 0 && in.completed < prepared) {
        in.ring_writes_since_completed = BatchesWriteAny(copies, in.completed, prepared);
    }
    in.ring_producer = PreciseProducer(copies);
    in.current_batch_writes = BatchWritesAny(copies);
    if (in.has_lane0 && !in.lane0_shared) {
        in.producer = Core::Switches::precise_producer
                          ? in.ring_producer
                          : ProducerTick(job.window_addr, job.window_size);
    }
    const FaultRouteChoice choice = ChooseFaultRoute(in);

    FaultTicket ticket{};
    ticket.job_id = job.id;
    const bool guest_submit =
        Core::Switches::fault_guest_submit && !Common::ReadbackOffload::g_verify_enabled;
    const auto sources = [&] {
        std::vector<vk::Buffer> handles;
        handles.reserve(owners.size());
        for (Buffer* owner : owners) {
            handles.push_back(owner->Handle());
        }
        return handles;
    };
    // Records the copies into a slot of the queue, to start once the main timeline reaches the
    // wait tick. Without guest submission they are submitted here; with it the job keeps tick 0
    // and the ticket carries the job.
    const auto on_lane = [&](ReadbackQueue& queue, u8 lane, u64 wait) {
        const std::vector<vk::Buffer> handles = sources();
        const u32 slot = queue.RecordSlot(
            main.GetHandle(), wait,
            {handles, job.staging->Handle(), regions, lane == 0 && queue.Shared()});
        job.on_readback_queue = 1;
        job.queue_index = lane;
        job.slot = slot;
        if (guest_submit && !queue.Shared()) {
            EnsureFaultSubmitter();
            job.tick = 0;
            // Stored last: once a submitter can claim the job, its queue, slot and tick must be in
            // place, because the submitter overwrites the tick.
            job.submit_state.store(Unsubmitted, std::memory_order_seq_cst);
            ticket.job = &job;
            ticket.guest_submit = 1;
        } else {
            job.tick = queue.SubmitSlot(slot);
        }
    };
    switch (choice.route) {
    case FaultRoute::FastLane: {
        on_lane(*lane1, 1, choice.wait_tick);
        ++route_counts.fast_lane;
        route_counts.producer_waits += choice.producer_wait ? 1 : 0;
        route_counts.after_completed_writer += choice.after_completed_writer ? 1 : 0;
        if (route_counts.fast_lane % 1024 == 0) {
            LOG_INFO(Render_Vulkan,
                     "ReadbackFastLane: {} jobs on the fast lane ({} waiting on their producer, "
                     "q51; {} of them only for the batch after a completed writer, r18)",
                     route_counts.fast_lane, route_counts.producer_waits,
                     route_counts.after_completed_writer);
        }
        // The fast-lane copies do not wait for the batch being recorded; this setting sends that
        // batch on its way as well.
        if (Core::Switches::readback_prebatch == '2') {
            scheduler.EndRendering();
            scheduler.Flush();
        }
        break;
    }
    case FaultRoute::Lane0:
    case FaultRoute::Lane0Ordered: {
        if (choice.route == FaultRoute::Lane0Ordered) {
            ReservedReadback reserved{};
            reserved.queue = lane0;
            // The tick is taken before the recording, so the job has its wait value although the
            // submission follows later in the recorded order.
            reserved.tick = lane0->Semaphore().TakeTick();
            reserved.regions.assign(regions.begin(), regions.end());
            reserved.staging = job.staging->Handle();
            reserved.sources = sources();
            job.on_readback_queue = 1;
            job.queue_index = 0;
            job.tick = reserved.tick;
            RecordReservedReadback(scheduler, std::move(reserved), true);
            scheduler.DrainRecording();
        } else {
            on_lane(*lane0, 0, choice.wait_tick);
        }
        ++route_counts.lane0;
        ++route_counts.lane0_seen;
        if (route_counts.lane0 % 1024 == 0) {
            LOG_INFO(Render_Vulkan, "ReadbackQueue: {} of {} jobs on the readback queue",
                     route_counts.lane0, route_counts.lane0_seen);
        }
        if (in.lane0_shared && Core::Switches::readback_prebatch == '2') {
            scheduler.EndRendering();
            scheduler.Flush();
        }
        break;
    }
    case FaultRoute::AscStream: {
        // The copies go into the async stream and its segment is submitted at once. The tick
        // belongs to the async timeline; on_asc makes WaitFaultJob wait there.
        scheduler.SwitchStream(1);
        RecordRuns(owners, regions, job.staging->Handle(), true);
        scheduler.SwitchStream(0);
        job.tick = scheduler.SubmitAscSegment();
        job.on_readback_queue = 1;
        job.on_asc = 1;
        if (scheduler.HasLaneCensus() && scheduler.IsAscLane()) {
            scheduler.LaneCopyCensus(job.tick);
        }
        if (g_asc_deps_active) {
            for (std::size_t i = 0; i < copies.size(); ++i) {
                owners[i]->NoteAscAccess(copies[i].guest_addr, copies[i].size, 0, job.tick);
            }
        }
        ++route_counts.asc_stream;
        if (route_counts.asc_stream % 1024 == 0) {
            LOG_INFO(Render_Vulkan, "AscStream: {} readback copies on the ASC stream",
                     route_counts.asc_stream);
        }
        break;
    }
    case FaultRoute::Batch: {
        if (choice.stayed_in_batch) {
            ++route_counts.stayed_in_batch;
            if (in.lane0_shared && route_counts.stayed_in_batch % 1024 == 0) {
                LOG_INFO(Render_Vulkan, "ReadbackPrebatch: {} jobs stayed in the recorded batch",
                         route_counts.stayed_in_batch);
            }
        }
        if (choice.raise_main_wait) {
            // The copies wait for the lane's writer: its open batch goes
            // now unless it still waits for the batch being recorded.
            if (scheduler.Segment().open) {
                if (scheduler.Segment().dependency < scheduler.CurrentTick()) {
                    scheduler.LaneSubmit();
                } else {
                    ++prepare_counts.lane_cuts_deferred;
                }
            }
            // The lag in this branch is 2, so writer + 2 is the async tick at which the write is
            // done. max keeps a later wait that has been set before.
            g_main_wait_asc = std::max(g_main_wait_asc, in.asc_writer + 2);
        }
        scheduler.EndRendering();
        RecordRuns(owners, regions, job.staging->Handle(), AsyncFaultCopies());
        // The copies sit in the batch being recorded, so they complete with its tick; the Flush
        // below submits it, without which a wait for that tick would not end.
        job.tick = prepared;
        ++route_counts.batch;
        ticket.census = 1;
        ticket.census_window = copies.empty() ? 0 : copies.front().guest_addr;
        for (const FaultCopy& copy : copies) {
            ticket.census_bytes += copy.size;
        }
        ticket.writer_tick = RingNewestWriter(batch_writes, copies, prepared, 0);
        // 255 means that no writer was found or that its slot names no producer.
        ticket.writer_kind = 255;
        if (ticket.writer_tick != 0) {
            const BatchWriteSlot& slot = batch_writes[ticket.writer_tick % kBatchWriteSlots];
            // Goes backwards, so the last recorded range that meets the copies names the producer.
            for (std::size_t i = slot.ranges.size(); i-- > 0;) {
                if (RangeMeetsCopies(slot.ranges[i], copies)) {
                    if (i < slot.producers.size()) {
                        ticket.writer_kind = slot.producers[i].kind;
                        ticket.writer_id = slot.producers[i].identity;
                    }
                    break;
                }
            }
        }
        if (Common::ReadbackOffload::g_latency_enabled) {
            ticket.latency.producer_tick = PreciseProducer(copies);
            main.Refresh();
            ticket.latency.completed_tick = main.ReadGpuTick();
            ticket.latency.prepared_ns = PrepSteadyNs();
        }
        scheduler.Flush();
        if (Common::ReadbackOffload::g_latency_enabled) {
            ticket.latency.flush_ns = PrepSteadyNs();
            ticket.latency.draws = scheduler.LastBatchDraws();
            // The job rode the flushed batch: the batch-mix words are the
            // ticks around it (the batches after the one done at the
            // preparation ran ahead of it, up to the one before its own),
            // its own batch's tick is the sample's token.
            ticket.latency.mix_words[0] = ticket.latency.completed_tick;
            ticket.latency.mix_words[1] = prepared - 1;
            ticket.latency.mix_token = prepared;
            const u64 done = main.ReadGpuTick();
            // Batches ahead of this one that have not finished: prepared 20 with done 17 gives 2,
            // for ticks 18 and 19.
            ticket.latency.in_flight =
                prepared > done + 1 ? static_cast<u32>(prepared - done - 1) : 0;
        }
        break;
    }
    }
    last_route = choice.route;
    // Read after the route has set the job's fields; for a guest-submitted job the tick is 0 here,
    // as it has not been submitted.
    ticket.tick = job.tick;
    ticket.offloaded = job.on_readback_queue;
    ticket.lane = job.queue_index;
    ticket.on_asc = job.on_asc;
    ticket.on_arena_retry = 0;
    return ticket;
}

// Splits the copies into runs of neighbours with the same buffer and records one run at a time,
// with its own barriers. Owners A, A, B give the runs [0, 2) and [2, 3).
void BufferCache::RecordRuns(std::span<Buffer* const> owners,
                             std::span<const vk::BufferCopy> regions, vk::Buffer staging,
                             bool async) {
    if (async) {
        for (std::size_t i = 0; i < owners.size();) {
            std::size_t end = i + 1;
            while (end < owners.size() && owners[end] == owners[i]) {
                ++end;
            }
            RecordFaultCopiesAsync(*owners[i], staging, regions.subspan(i, end - i));
            i = end;
        }
        return;
    }
    // One borrow covers the whole loop, so the runs follow each other in a single command buffer.
    const auto borrow = scheduler.BorrowCommandBuffer();
    for (std::size_t i = 0; i < owners.size();) {
        std::size_t end = i + 1;
        while (end < owners.size() && owners[end] == owners[i]) {
            ++end;
        }
        RecordFaultCopies(borrow.Get(), *owners[i], staging, regions.subspan(i, end - i));
        i = end;
    }
}

} // namespace VideoCore
