// Vulkan::LaneUploadQueue: the first-in first-out thread "orvane:LaneUpload"
// that runs the CPU side of the async-compute lane's uploads (protecting
// guest pages, copying guest bytes into staging memory) in push order, one
// job at a time, while the back goes on recording. Segment submissions that
// read the staging data are queued behind the jobs they depend on.
//
// One producer (the back: a push from a second thread is fatal) and one
// consumer. Every job pushed runs before the thread ends; Drain waits for
// all of them. With batching (ORVANE_LANE_UP_BATCH=1) deferred jobs are
// collected and pushed 32 at a time as one job.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/native_clock.h"
#include "common/switches.h"
#include "common/thread.h"
#include "common/types.h"
#include "common/unique_function.h"

namespace Vulkan {

class LaneUploadQueue {
public:
    using Job = Common::UniqueFunction<void>;
    // Jobs one batched push carries.
    static constexpr std::size_t kBatch = 32;
    // A report about every 5 s at the assumed 3.5 GHz.
    static constexpr u64 kReportCycles = 17'500'000'000ull;

    struct Counters {
        u64 queued;
        u64 done;
        u64 jobs;
        u64 submits;
        u64 inline_submits;
    };

    // `clock` reads the time-stamp counter (tests inject their own).
    explicit LaneUploadQueue(bool batching_, u64 (*clock_)() = &Common::FencedRDTSC)
        : batching{batching_}, clock{clock_} {
        batch.reserve(kBatch);
        last_report = clock();
        thread = std::thread([this] { Loop(); });
    }

    ~LaneUploadQueue() {
        Drain();
        {
            std::scoped_lock lock{mutex};
            stop = true;
        }
        work.notify_one();
        thread.join();
    }

    LaneUploadQueue(const LaneUploadQueue&) = delete;
    LaneUploadQueue& operator=(const LaneUploadQueue&) = delete;

    // ORVANE_LANE_UP_BATCH begins with '1' (read once).
    static bool BatchingRequested();

    void Push(Job&& job) {
        const std::thread::id self = std::this_thread::get_id();
        if (producer == std::thread::id{}) {
            producer = self;
        }
        ASSERT_MSG(producer == self, "q36: LaneUploadPush from a second thread");
        Enqueue(std::move(job));
        MaybeReport();
    }

    void Defer(Job&& job) {
        if (!batching) {
            Push(std::move(job));
            return;
        }
        batch.push_back(std::move(job));
        if (batch.size() == kBatch) {
            FlushBatch();
        }
    }

    void FlushBatch() {
        if (batch.empty()) {
            return;
        }
        Push(TakeBatch());
    }

    // Returns once every queued job has run. Called by the producer, or at
    // teardown by the owner once the producer no longer pushes.
    void Drain() {
        if (!batch.empty()) {
            Enqueue(TakeBatch());
        }
        std::unique_lock lock{mutex};
        if (waiting && !fifo.empty()) {
            work.notify_one();
        }
        drained.wait(lock, [&] {
            return done.load(std::memory_order_acquire) == queued.load(std::memory_order_acquire);
        });
    }

    // A segment submission that reads what the queued jobs write: the batch
    // is flushed; with every job run it is made at once on the calling
    // thread (an inline submit, true), else it is queued behind them (a
    // submit, false). The producer's call.
    bool Submit(Job&& submit) {
        FlushBatch();
        if (Idle()) {
            CountSubmit(true);
            submit();
            return true;
        }
        CountSubmit(false);
        Push(std::move(submit));
        return false;
    }

    // The calling thread may push: it is the producer, or none pushed yet.
    bool IsProducer() const {
        return producer == std::thread::id{} || producer == std::this_thread::get_id();
    }
    // True when every queued job has run (a segment may go to its queue now).
    bool Idle() const {
        return done.load(std::memory_order_acquire) == queued.load(std::memory_order_acquire);
    }
    // Segment submissions queued behind jobs, and made at once.
    void CountSubmit(bool inline_submit) {
        ++(inline_submit ? inline_submits : submits);
    }
    std::size_t Batched() const {
        return batch.size();
    }
    Counters Read() const {
        return Counters{queued.load(std::memory_order_acquire),
                        done.load(std::memory_order_acquire), jobs, submits, inline_submits};
    }

    // The report line for the window so far (jobs, submits and inline
    // submits since the last report), logged at once when any job was
    // pushed in it: the owner's last word at teardown. `label` names the
    // window. The producer's, or the owner's once the producer stopped.
    void ReportWindow(const char* label) {
        if (jobs != 0 || submits != 0 || inline_submits != 0) {
            LogWindow(label);
        }
    }

private:
    Job TakeBatch() {
        std::vector<Job> taken = std::move(batch);
        batch.clear();
        batch.reserve(kBatch);
        return [taken = std::move(taken)]() mutable {
            for (Job& job : taken) {
                job();
            }
        };
    }

    void Enqueue(Job&& job) {
        bool was_waiting;
        {
            std::scoped_lock lock{mutex};
            fifo.emplace_back(clock(), std::move(job));
            was_waiting = waiting;
        }
        queued.fetch_add(1, std::memory_order_acq_rel);
        ++jobs;
        if (was_waiting) {
            work.notify_one();
        }
    }

    void Loop() {
        Common::SetCurrentThreadName("orvane:LaneUpload");
        std::unique_lock lock{mutex};
        for (;;) {
            while (fifo.empty()) {
                drained.notify_all();
                if (stop) {
                    return;
                }
                waiting = true;
                work.wait(lock, [&] { return !fifo.empty() || stop; });
                waiting = false;
            }
            auto [pushed_at, job] = std::move(fifo.front());
            fifo.pop_front();
            lock.unlock();
            const u64 start = clock();
            const u64 lag = start > pushed_at ? start - pushed_at : 0;
            lag_sum.fetch_add(lag, std::memory_order_relaxed);
            u64 seen = max_lag.load(std::memory_order_relaxed);
            while (seen < lag && !max_lag.compare_exchange_weak(seen, lag)) {
            }
            job();
            const u64 end = clock();
            busy.fetch_add(end > start ? end - start : 0, std::memory_order_relaxed);
            job = Job{};
            lock.lock();
            done.fetch_add(1, std::memory_order_acq_rel);
        }
    }

    void MaybeReport() {
        const u64 now = clock();
        if (now - last_report <= kReportCycles) {
            return;
        }
        LogWindow("~5 s");
        last_report = now;
    }

    void LogWindow(const char* label) {
        const u64 sum = lag_sum.exchange(0, std::memory_order_relaxed);
        const u64 max = max_lag.exchange(0, std::memory_order_relaxed);
        const u64 busy_cycles = busy.exchange(0, std::memory_order_relaxed);
        if (Common::Log::ShouldLog(Common::Log::Level::Info)) {
            const u64 ran = done.load(std::memory_order_acquire);
            const double mean = ran == 0 ? 0.0
                                         : static_cast<double>(sum) / 3500.0 /
                                               static_cast<double>(jobs == 0 ? 1 : jobs);
            LOG_INFO(Render_Vulkan,
                     "q36 LaneUpload ({}): jobs {} (submits {}, inline submits {}), queued now "
                     "{}, lag mean {:.1f} us max {:.1f} us, FIFO busy {:.1f} ms",
                     label, jobs, submits, inline_submits, queued.load() - ran, mean,
                     static_cast<double>(max) / 3500.0,
                     static_cast<double>(busy_cycles) / 3'500'000.0);
        }
        jobs = 0;
        submits = 0;
        inline_submits = 0;
    }

    const bool batching;
    u64 (*const clock)();
    std::mutex mutex;
    std::condition_variable work;
    std::condition_variable drained;
    std::deque<std::pair<u64, Job>> fifo;
    bool waiting = false;
    bool stop = false;
    std::atomic<u64> queued{0};
    std::atomic<u64> done{0};
    std::atomic<u64> max_lag{0};
    std::atomic<u64> lag_sum{0};
    std::atomic<u64> busy{0};
    // The producer's own (window counts and the batch).
    std::vector<Job> batch;
    std::thread::id producer{};
    u64 jobs = 0;
    u64 submits = 0;
    u64 inline_submits = 0;
    u64 last_report = 0;
    std::thread thread;
};

inline bool LaneUploadQueue::BatchingRequested() {
    static const bool on = Common::Switch::Flag(Common::Switch::Env("ORVANE_LANE_UP_BATCH"));
    return on;
}

} // namespace Vulkan
