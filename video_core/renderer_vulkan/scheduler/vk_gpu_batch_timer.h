// Vulkan::GpuBatchTimer (ORVANE_GPU_BATCH_TIMING=1): GPU time of every
// batch the recording worker submits, from timestamp queries at the start
// and the end of its command buffer, read back on the thread
// "orvane:GpuBatchTimer" once the GPU has passed the batch's tick, and
// summed into a "GpuBatchTiming" line every 10 seconds, with the busiest
// break sites ("GpuBreakSites:", vk_gpu_breaks.h), the batches that waited
// for async compute ("GpuBatchI1:") and, per kind of readback fault job the
// buffer cache queued, what ran ahead of the job ("BatchMix[...]",
// vk_gpu_batch_mix.h).
//
// The submitting thread opens a slot after it begins a command buffer and
// closes it before it ends the buffer; slots are reused modulo 1024. A
// reader that falls more than 1024 batches behind skips the batches whose
// slots were reused (counting them) instead of reading a later batch's
// queries as theirs. At the end of the run (`StopAndReport`) the reader
// takes what the GPU has finished and reports the open window, so a run
// shorter than a window still prints its lines.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/switches.h"
#include "common/thread.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_master_semaphore.h"
#include "video_core/renderer_vulkan/scheduler/vk_gpu_batch_mix.h"
#include "video_core/renderer_vulkan/scheduler/vk_gpu_breaks.h"

namespace Vulkan {

class GpuBatchTimer {
public:
    static constexpr u64 kSlots = 1024;
    static constexpr u64 kRecords = 8192;
    static constexpr u64 kWindowNs = 10'000'000'000ull;
    static constexpr u64 kMaxGapNs = 50'000'000ull;

    using BatchRecord = GpuBatchRecord;

    // ORVANE_GPU_BATCH_TIMING begins with '1' (read once).
    static bool Enabled() {
        static const bool on = Common::Switch::Flag(Common::Switch::Env("ORVANE_GPU_BATCH_TIMING"));
        return on;
    }

    // The steady clock in nanoseconds; tests put their own clock here before
    // a timer is made.
    static inline u64 (*now_ns)() = [] {
        return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count());
    };

    // `start` false leaves the reading to Step (tests).
    GpuBatchTimer(const Instance& instance_, MasterSemaphore& semaphore_, bool start = true)
        : instance{instance_}, semaphore{semaphore_} {
        const auto [result, pool] = instance.GetDevice().createQueryPool(
            vk::QueryPoolCreateInfo{{}, vk::QueryType::eTimestamp, 2 * kSlots});
        ASSERT(result == vk::Result::eSuccess);
        query_pool = pool;
        instance.GetDevice().resetQueryPool(query_pool, 0, 2 * kSlots);
        timestamp_period = static_cast<double>(
            instance.GetPhysicalDevice().getProperties().limits.timestampPeriod);
        window_start = now_ns();
        if (start) {
            thread = std::jthread([this](std::stop_token stop) { ReadLoop(stop); });
        }
    }

    ~GpuBatchTimer() {
        StopAndReport();
        instance.GetDevice().destroyQueryPool(query_pool);
    }

    // The end of the run (the scheduler's teardown, or the library's
    // shutdown once the GPU is idle): stops the reader, reads what the GPU
    // has finished and reports the open window when it timed a batch.
    // Slots may still be opened and closed afterwards; nothing reads them.
    void StopAndReport() {
        if (!thread.joinable()) {
            return;
        }
        thread.request_stop();
        thread.join();
        for (u64 left = closed.load(std::memory_order_acquire) - next; left != 0 && Step();
             --left) {
        }
        if (batches != 0) {
            Report(now_ns() - window_start);
        }
    }

    GpuBatchTimer(const GpuBatchTimer&) = delete;
    GpuBatchTimer& operator=(const GpuBatchTimer&) = delete;

    // On the submitting thread, right after `cmdbuf` is begun.
    void OpenSlot(vk::CommandBuffer cmdbuf) {
        const u32 slot = static_cast<u32>(begun % kSlots);
        cmdbuf.resetQueryPool(query_pool, 2 * slot, 2);
        cmdbuf.writeTimestamp(vk::PipelineStageFlagBits::eTopOfPipe, query_pool, 2 * slot);
        slot_open = true;
    }

    // On the submitting thread, before `cmdbuf` is ended; nothing when no
    // slot is open (the batch begun with the scheduler is not timed).
    void CloseSlot(vk::CommandBuffer cmdbuf, u64 tick, u32 draws_, u32 dispatches, bool asc_wait) {
        if (!slot_open) {
            return;
        }
        const u64 slot = begun % kSlots;
        cmdbuf.writeTimestamp(vk::PipelineStageFlagBits::eBottomOfPipe, query_pool,
                              static_cast<u32>(2 * slot + 1));
        // The claim comes before the slot's fields change: a reader that
        // sees the claim after reading them knows they may be another
        // batch's.
        claimed.store(begun + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        slot_ticks[slot].store(tick, std::memory_order_relaxed);
        slot_draws[slot].store(draws_, std::memory_order_relaxed);
        slot_dispatches[slot].store(dispatches, std::memory_order_relaxed);
        slot_submit_ns[slot].store(now_ns(), std::memory_order_relaxed);
        slot_asc_wait[slot].store(asc_wait ? 1 : 0, std::memory_order_relaxed);
        ++begun;
        closed.store(begun, std::memory_order_release);
        slot_open = false;
    }

    // A readback fault job of the buffer cache (any thread); false when
    // 4096 are waiting already and it is dropped.
    bool QueueJob(const GpuFaultJob& job) {
        return mix.Queue(job);
    }

    // One step of the reader: reads the next closed batch once the GPU has
    // passed it. False when there is none yet or its tick is not done.
    bool Step() {
        const u64 available = closed.load(std::memory_order_acquire);
        if (next >= available) {
            return false;
        }
        if (const u64 reused = claimed.load(std::memory_order_acquire); reused - next > kSlots) {
            // Those batches' slots hold later batches now.
            overwritten += reused - kSlots - next;
            next = reused - kSlots;
        }
        const u64 slot = next % kSlots;
        const u64 tick = slot_ticks[slot].load(std::memory_order_relaxed);
        if (semaphore.QueryCounter() < tick) {
            return false;
        }
        const BatchRecord fields{tick, 0, slot_submit_ns[slot].load(std::memory_order_relaxed),
                                 slot_draws[slot].load(std::memory_order_relaxed),
                                 slot_dispatches[slot].load(std::memory_order_relaxed)};
        const u8 asc_wait = slot_asc_wait[slot].load(std::memory_order_relaxed);
        std::array<u64, 2> stamps{};
        const vk::Result result = instance.GetDevice().getQueryPoolResults(
            query_pool, static_cast<u32>(2 * slot), 2, sizeof(stamps), stamps.data(), sizeof(u64),
            vk::QueryResultFlagBits::e64);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (claimed.load(std::memory_order_relaxed) - next > kSlots) {
            return true; // reused while read: the next step skips it
        }
        ++next;
        if (result != vk::Result::eSuccess || stamps[1] < stamps[0]) {
            ++skipped;
            return true;
        }
        const u64 begin = static_cast<u64>(static_cast<double>(stamps[0]) * timestamp_period);
        const u64 end = static_cast<u64>(static_cast<double>(stamps[1]) * timestamp_period);
        const u64 duration = end - begin;
        BatchRecord& record = records[tick % kRecords];
        record = fields;
        record.gpu_ns = duration;
        due.clear();
        mix.TakeDue(tick, due);
        for (const GpuFaultJob& job : due) {
            mix.Account(job, records);
        }
        max_ns = std::max(max_ns, duration);
        if (previous_end != 0 && begin > previous_end && begin - previous_end < kMaxGapNs) {
            gap_ns += begin - previous_end;
            ++gaps;
            if (asc_wait != 0) {
                asc_gap_ns += begin - previous_end;
                ++asc_gaps;
            }
        }
        busy_ns += duration;
        asc_batches += asc_wait;
        ++batches;
        draws += fields.draws;
        read.fetch_add(1, std::memory_order_release);
        const u64 now = now_ns();
        if (now - window_start >= kWindowNs) {
            Report(now - window_start);
            window_start = now;
        }
        previous_end = end;
        return true;
    }

    // Batches read, skipped (results not ready or out of order) and
    // skipped because their slots were reused.
    u64 Read() const {
        return read.load(std::memory_order_acquire);
    }
    u64 Skipped() const {
        return skipped;
    }
    u64 Overwritten() const {
        return overwritten;
    }
    // The record of `tick`, or null when that tick was not timed.
    const BatchRecord* RecordOf(u64 tick) const {
        const BatchRecord& record = records[tick % kRecords];
        return record.tick == tick ? &record : nullptr;
    }

private:
    void ReadLoop(std::stop_token stop) {
        Common::SetCurrentThreadName("orvane:GpuBatchTimer");
        while (!stop.stop_requested()) {
            if (!Step()) {
                const bool idle = next >= closed.load(std::memory_order_acquire);
                std::this_thread::sleep_for(std::chrono::microseconds{idle ? 500 : 200});
            }
        }
    }

    void Report(u64 window_ns) {
        if (Common::Log::ShouldLog(Common::Log::Level::Info)) {
            const double n = static_cast<double>(batches == 0 ? 1 : batches);
            const auto take = [](u32 i) {
                return GpuBreaks::counters[i].exchange(0, std::memory_order_relaxed);
            };
            LOG_INFO(
                Render_Vulkan,
                "GpuBatchTiming: batches={} busy_pct={:.1f} batch_us={:.1f} "
                "max_batch_us={:.1f} gap_us={:.1f} draws_per_batch={:.1f} "
                "gpu_us_per_draw={:.3f} render_begins={} buf_barrier_calls={} "
                "buf_barriers={} img_barrier_calls={} img_barriers={} overwritten={}",
                batches, static_cast<double>(busy_ns) * 100.0 / static_cast<double>(window_ns),
                static_cast<double>(busy_ns) / n / 1000.0, static_cast<double>(max_ns) / 1000.0,
                gaps == 0 ? 0.0 : static_cast<double>(gap_ns) / static_cast<double>(gaps) / 1000.0,
                static_cast<double>(draws) / n,
                draws == 0 ? 0.0
                           : static_cast<double>(busy_ns) / static_cast<double>(draws) / 1000.0,
                take(GpuBreaks::RenderBegins), take(GpuBreaks::BufferBarrierCalls),
                take(GpuBreaks::BufferBarriers), take(GpuBreaks::ImageBarrierCalls),
                take(GpuBreaks::ImageBarriers), overwritten - reported_overwritten);
            LOG_INFO(Render_Vulkan, "{}", GpuBreakSites().TakeReport());
            if (asc_batches != 0) {
                const u64 other_gaps = gaps - asc_gaps;
                LOG_INFO(Render_Vulkan,
                         "GpuBatchI1: batches={} with_asc_wait={} gap_ms_asc_wait={:.1f} "
                         "gap_ms_other={:.1f} gap_us_asc_wait={:.1f} gap_us_other={:.1f} (per 10 "
                         "s window)",
                         batches, asc_batches, static_cast<double>(asc_gap_ns) / 1e6,
                         static_cast<double>(gap_ns - asc_gap_ns) / 1e6,
                         asc_gaps == 0 ? 0.0
                                       : static_cast<double>(asc_gap_ns) /
                                             static_cast<double>(asc_gaps) / 1000.0,
                         other_gaps == 0 ? 0.0
                                         : static_cast<double>(gap_ns - asc_gap_ns) /
                                               static_cast<double>(other_gaps) / 1000.0);
            }
            LogMix();
        }
        mix.Clear();
        reported_overwritten = overwritten;
        batches = busy_ns = max_ns = gap_ns = gaps = asc_gap_ns = asc_gaps = asc_batches = draws =
            0;
    }

    void LogMix() {
        for (const std::string& line : mix.TakeLines()) {
            LOG_INFO(Render_Vulkan, "{}", line);
        }
    }

    const Instance& instance;
    MasterSemaphore& semaphore;
    vk::QueryPool query_pool{};
    double timestamp_period = 1.0;
    // Written by the submitting thread, published by `closed`.
    std::array<std::atomic<u64>, kSlots> slot_ticks{};
    std::array<std::atomic<u32>, kSlots> slot_draws{};
    std::array<std::atomic<u32>, kSlots> slot_dispatches{};
    std::array<std::atomic<u64>, kSlots> slot_submit_ns{};
    std::array<std::atomic<u8>, kSlots> slot_asc_wait{};
    u64 begun = 0;
    bool slot_open = false;
    // Batches whose slot has been taken (claimed) and filled (closed).
    std::atomic<u64> claimed{0};
    std::atomic<u64> closed{0};
    // The reader's own.
    std::array<BatchRecord, kRecords> records{};
    GpuBatchMix mix;
    std::vector<GpuFaultJob> due;
    u64 next = 0;
    std::atomic<u64> read{0}; // also read by other threads
    u64 skipped = 0;
    u64 overwritten = 0;
    u64 reported_overwritten = 0;
    u64 previous_end = 0;
    u64 window_start = 0;
    u64 batches = 0, busy_ns = 0, max_ns = 0, gap_ns = 0, gaps = 0;
    u64 asc_gap_ns = 0, asc_gaps = 0, asc_batches = 0, draws = 0;
    std::jthread thread;
};

} // namespace Vulkan
