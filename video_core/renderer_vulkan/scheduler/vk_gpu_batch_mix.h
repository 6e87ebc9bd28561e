// The batch timer's view of readback fault jobs: what the GPU ran while a
// guest thread waited for one. The buffer cache queues a job
// (`GpuBatchMix::Queue`, at most 4096 waiting; more are dropped) with the
// ticks around it; once the timer has read the batch of the job's last
// tick, it takes the job out (`TakeDue`) and accounts it against the timed
// batches ahead of it and its own batch (`Account`) into one set of 31
// counters per job kind. `TakeLines` gives the "BatchMix[...]" lines of a
// window and clears the sets.
//
// Threads: `Queue` from the buffer cache's threads and `TakeDue` from the
// timer thread, under the job mutex; the counter sets are the timer
// thread's.
#pragma once

#include <algorithm>
#include <array>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/types.h"

namespace Vulkan {

// One timed batch, at index tick modulo kRecords of the timer's records.
struct GpuBatchRecord {
    u64 tick;
    u64 gpu_ns;
    u64 submit_ns;
    u32 draws;
    u32 dispatches;
};

// A readback fault job as the buffer cache hands it over.
struct GpuFaultJob {
    u64 base_tick;     // the batches after it are ahead of the job
    u64 wait_tick;     // the last batch ahead
    u64 own_tick;      // the batch carrying the job's own copies; 0 for none
    u64 producer_tick; // the batch that wrote the data; 0 for none
    u64 start_ns;      // steady clock, when the job started
    u32 kind;          // GpuBatchMix::kKindNames
    u64 fence_tick;    // 0 for none
};

class GpuBatchMix {
public:
    static constexpr std::size_t kMaxJobs = 4096;
    static constexpr std::size_t kRecords = 8192;
    static constexpr u32 kKinds = 6;
    static constexpr u32 kCounters = 31;
    static constexpr u64 kMaxAhead = 256;
    static constexpr u32 kOther = 2; // a kind out of range counts here
    static constexpr std::array<const char*, kKinds> kKindNames{
        "ctrl_3f3ed0", "snap_3fed00", "other", "exposure_171610", "hle_memset", "write_fault"};

    // The counters of one kind, by their index in the set.
    enum Counter : u32 {
        Jobs = 0,
        OwnBatchJobs = 1,
        AheadBatches = 2,
        Untimed = 3,
        GfxOnlyNs = 4,    // 4 to 7: GPU time ahead by batch class
        GfxOnlyCount = 8, // 8 to 11: batches ahead by class
        BeforeProducerNs = 12,
        FencedNs = 13,
        TailNs = 14,
        ProducerAhead = 15,
        ProducerOwn = 16,
        ProducerDone = 17,
        AgeWeighted = 18,
        OwnNs = 19,
        OwnDraws = 20,
        OwnDispatches = 21,
        OwnTimed = 22,
        Histogram = 23, // 23 to 30
    };
    using Set = std::array<u64, kCounters>;

    // Appends the job while fewer than kMaxJobs wait; false when dropped.
    bool Queue(const GpuFaultJob& job) {
        std::scoped_lock lock{mutex};
        if (jobs.size() >= kMaxJobs) {
            return false;
        }
        jobs.push_back(job);
        return true;
    }

    std::size_t Queued() const {
        std::scoped_lock lock{mutex};
        return jobs.size();
    }

    // Moves every job whose wait and own ticks are at most `tick` into
    // `due` (the last job takes a freed place).
    void TakeDue(u64 tick, std::vector<GpuFaultJob>& due) {
        std::scoped_lock lock{mutex};
        for (std::size_t i = 0; i < jobs.size();) {
            if (jobs[i].wait_tick <= tick && jobs[i].own_tick <= tick) {
                due.push_back(jobs[i]);
                jobs[i] = jobs.back();
                jobs.pop_back();
            } else {
                ++i;
            }
        }
    }

    // Accounts one taken job against the timed batches (timer thread).
    void Account(const GpuFaultJob& job, std::span<const GpuBatchRecord, kRecords> records) {
        Set& a = sets[job.kind < kKinds ? job.kind : kOther];
        const auto record_of = [&](u64 tick) -> const GpuBatchRecord* {
            const GpuBatchRecord& record = records[tick % kRecords];
            return record.tick == tick ? &record : nullptr;
        };
        a[Jobs] += 1;
        const u64 first = std::max(job.base_tick + 1,
                                   job.wait_tick < kMaxAhead ? 1 : job.wait_tick - (kMaxAhead - 1));
        const u64 ahead = job.wait_tick >= first ? job.wait_tick - first + 1 : 0;
        for (u64 i = 0; i < ahead; ++i) {
            const u64 t = first + i;
            const GpuBatchRecord* record = record_of(t);
            if (record == nullptr) {
                a[Untimed] += 1;
                continue;
            }
            const u32 cls = record->draws != 0 ? (record->dispatches != 0 ? 2 : 0)
                                               : (record->dispatches != 0 ? 1 : 3);
            a[GfxOnlyNs + cls] += record->gpu_ns;
            a[GfxOnlyCount + cls] += 1;
            if (t < job.producer_tick) {
                a[BeforeProducerNs] += record->gpu_ns;
            }
            if (job.fence_tick != 0) {
                a[t > job.fence_tick ? TailNs : FencedNs] += record->gpu_ns;
            }
            if (job.start_ns > record->submit_ns) {
                a[AgeWeighted] += (job.start_ns - record->submit_ns) / 1000 * record->gpu_ns;
            }
        }
        a[AheadBatches] += ahead;
        a[Histogram + HistogramBucket(ahead)] += 1;
        if (job.producer_tick != 0) {
            if (job.producer_tick <= job.base_tick) {
                a[ProducerDone] += 1;
            } else if (job.own_tick == 0 || job.producer_tick < job.own_tick) {
                a[ProducerAhead] += 1;
            } else {
                a[ProducerOwn] += 1;
            }
        }
        if (job.own_tick != 0) {
            a[OwnBatchJobs] += 1;
            if (const GpuBatchRecord* own = record_of(job.own_tick)) {
                a[OwnTimed] += 1;
                a[OwnNs] += own->gpu_ns;
                a[OwnDraws] += own->draws;
                a[OwnDispatches] += own->dispatches;
            }
        }
    }

    // The set of `kind`; a kind out of range reads the set it counts into.
    const Set& Counters(u32 kind) const {
        return sets[kind < kKinds ? kind : kOther];
    }

    // The "BatchMix[...]" line of every kind with jobs; every set is then
    // cleared.
    std::vector<std::string> TakeLines() {
        std::vector<std::string> lines;
        for (u32 kind = 0; kind < kKinds; ++kind) {
            const Set& a = sets[kind];
            if (a[Jobs] != 0) {
                lines.push_back(Line(kind, a));
            }
        }
        Clear();
        return lines;
    }

    void Clear() {
        sets = {};
    }

private:
    static u32 HistogramBucket(u64 ahead) {
        if (ahead < 4) {
            return static_cast<u32>(ahead);
        }
        return ahead < 8 ? 4 : ahead < 16 ? 5 : ahead < 32 ? 6 : 7;
    }

    static std::string Line(u32 kind, const Set& a) {
        const double j = static_cast<double>(a[Jobs]);
        const double o = static_cast<double>(a[OwnTimed] == 0 ? 1 : a[OwnTimed]);
        const u64 s = a[GfxOnlyNs] + a[GfxOnlyNs + 1] + a[GfxOnlyNs + 2] + a[GfxOnlyNs + 3];
        const auto per_job = [&](u32 i) { return static_cast<double>(a[i]) / j; };
        const auto per_job_us = [&](u32 i) { return static_cast<double>(a[i]) / j / 1000.0; };
        return fmt::format(
            "BatchMix[{}]: jobs={} own_batch_jobs={} ahead_batches={:.2f} untimed={:.2f} "
            "ahead_gpu_us={:.1f} gfx_only_us={:.1f} disp_only_us={:.1f} mixed_us={:.1f} "
            "neither_us={:.1f} n_gfx/disp/mixed/neither={:.2f}/{:.2f}/{:.2f}/{:.2f} "
            "before_producer_us={:.1f} producer_done/ahead/own={}/{}/{} "
            "ahead_age_ms_gpu_weighted={:.2f} own_us={:.1f} own_draws={:.1f} own_disp={:.1f} "
            "hist[0,1,2,3,4-7,8-15,16-31,32+]={}/{}/{}/{}/{}/{}/{}/{} fenced_us={:.1f} "
            "tail_us={:.1f}",
            kKindNames[kind], a[Jobs], a[OwnBatchJobs], per_job(AheadBatches), per_job(Untimed),
            static_cast<double>(s) / j / 1000.0, per_job_us(GfxOnlyNs), per_job_us(GfxOnlyNs + 1),
            per_job_us(GfxOnlyNs + 2), per_job_us(GfxOnlyNs + 3), per_job(GfxOnlyCount),
            per_job(GfxOnlyCount + 1), per_job(GfxOnlyCount + 2), per_job(GfxOnlyCount + 3),
            per_job_us(BeforeProducerNs), a[ProducerDone], a[ProducerAhead], a[ProducerOwn],
            s == 0 ? 0.0 : static_cast<double>(a[AgeWeighted]) / static_cast<double>(s) / 1000.0,
            static_cast<double>(a[OwnNs]) / o / 1000.0, static_cast<double>(a[OwnDraws]) / o,
            static_cast<double>(a[OwnDispatches]) / o, a[Histogram], a[Histogram + 1],
            a[Histogram + 2], a[Histogram + 3], a[Histogram + 4], a[Histogram + 5],
            a[Histogram + 6], a[Histogram + 7], per_job_us(FencedNs), per_job_us(TailNs));
    }

    mutable std::mutex mutex;
    std::vector<GpuFaultJob> jobs;
    std::array<Set, kKinds> sets{};
};

} // namespace Vulkan
