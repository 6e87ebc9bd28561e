/*
 * Moves copy work off the calling thread onto workers that start at the first use of the pool.
 * Small copies gather in a thread-local batch without a lock and enter the shared queue as one
 * job. Each job belongs to an epoch; a completion callback closes the current epoch, and epochs
 * retire strictly from the oldest, which is what keeps callbacks in order. Parallel loops go round
 * the queue: caller and workers claim indexes from a shared atomic counter. One mutex guards the
 * queue, the epochs and the published loop.
 */
#include "shim/copy_pool.h"

#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/thread.h"
#include "interface/runtime_api.h"

namespace ToviCopy {

namespace {

constexpr size_t BatchItems = 256;
// The test in QueueCopy is "greater than", so a batch of 524287 bytes stays and one that reaches
// 524288 goes out.
constexpr u64 BatchBytes = 0x7ffff;
// Parallel loops shorter than this run on the caller alone.
constexpr u64 InlineChunks = 4;
// Pause rounds an idle worker spins before it sleeps (some microseconds).
constexpr u32 IdleSpins = 4000;

// Bound weakly: programs without the runner (tools, tests) have no mask.
#pragma weak runtime_disabled_optimizations

bool MaskOff() {
    // The address of a weak symbol is null when nothing defines it, hence the test before the
    // load. The mask is read on each call, so the pool can be switched while the program runs.
    const u64* mask = &runtime_disabled_optimizations;
    return mask != nullptr && (__atomic_load_n(mask, __ATOMIC_RELAXED) & DisableBit) != 0;
}

u32 AffinityCpus() {
    // Counts the CPUs this process may run on, which can be fewer than the machine has. The result
    // is at least 1 on every path.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        return count > 0 ? static_cast<u32>(count) : 1;
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware == 0 ? 1 : hardware;
}

// Work running on this thread belongs to the pool (a job, or a share of a
// parallel loop): nested loops then run in order here.
thread_local bool t_in_pool_work = false;

// Sets the flag for a scope and puts the earlier value back. The member initialiser runs before
// the constructor body, so `previous` holds the old state, and a nested guard leaves the flag set
// when it ends.
struct InPoolWork {
    bool previous = t_in_pool_work;
    InPoolWork() {
        t_in_pool_work = true;
    }
    ~InPoolWork() {
        t_in_pool_work = previous;
    }
};

// `body` is borrowed from the caller of ParallelFor, which waits until `done` reaches n. A worker
// that arrives later claims an index of n or more and returns without touching `body`; the Loop
// itself stays alive through its shared pointer.
struct Loop {
    const std::function<void(u64)>* body;
    u64 n;
    std::atomic<u64> next{0};
    std::atomic<u64> done{0};

    // Claims and runs indexes until a claim reaches n.
    void Share() {
        for (;;) {
            // Relaxed order is enough here, since the atomic add alone hands each index to one
            // thread.
            const u64 index = next.fetch_add(1, std::memory_order_relaxed);
            if (index >= n) {
                return;
            }
            (*body)(index);
            // Pairs with the acquire load in Pool::ParallelFor, so the caller sees all that the
            // bodies wrote once the count is full.
            done.fetch_add(1, std::memory_order_release);
        }
    }
};

// The jobs queued between two callbacks. AfterCopies puts its callback in the last epoch and opens
// a new one behind it, so the last epoch takes new jobs and holds no callback.
struct Epoch {
    u64 pending = 0;
    std::vector<Common::UniqueFunction<void>> callbacks;
};

struct Job {
    Common::UniqueFunction<void> run;
    u64 epoch;
};

class Pool {
public:
    Pool() {
        const char* text = std::getenv("TOVI_COPY_THREADS");
        const u32 count = WorkersFor(AffinityCpus(), text);
        // There must be an epoch before any job arrives: Queue and AfterCopies use epochs.back()
        // without a test, and RunJob never removes the last one.
        epochs.emplace_back();
        workers.reserve(count);
        for (u32 i = 0; i < count; ++i) {
            workers.emplace_back([this, i] { WorkerLoop(i); });
        }
    }

    ~Pool() {
        {
            std::scoped_lock lock{mutex};
            stop = true;
            // Changes the count that idle workers compare, so a spinning worker leaves its spin at
            // once.
            posted++;
        }
        cv.notify_all();
        for (std::thread& worker : workers) {
            worker.join();
        }
    }

    u32 Workers() const {
        return static_cast<u32>(workers.size());
    }

    bool On() const {
        return !workers.empty() && !MaskOff();
    }

    void Queue(Common::UniqueFunction<void> job) {
        {
            std::scoped_lock lock{mutex};
            epochs.back().pending++;
            pending_total++;
            // The absolute number of the last epoch, which stays valid as older ones are removed:
            // with oldest_epoch 3 and two epochs the job gets 4.
            jobs.push_back(Job{std::move(job), oldest_epoch + epochs.size() - 1});
            posted++;
        }
        cv.notify_one();
    }

    void AfterCopies(Common::UniqueFunction<void> callback) {
        std::unique_lock lock{mutex};
        // `draining` matters because an epoch is removed before its callbacks run; without it this
        // callback could overtake one still running on another thread. The lock is released first,
        // so the callback may queue work itself.
        if (epochs.size() == 1 && epochs.back().pending == 0 && !draining) {
            lock.unlock();
            callback();
            return;
        }
        epochs.back().callbacks.push_back(std::move(callback));
        epochs.emplace_back();
    }

    // Takes jobs from the queue until nothing is pending and no callback is running. It must not
    // be called from inside a queued job or a callback run by RunJob: the job's own count, or
    // `draining`, would stay set and the loop would never end.
    void WaitAsync() {
        for (;;) {
            std::unique_lock lock{mutex};
            if (pending_total == 0 && epochs.size() == 1 && !draining) {
                return;
            }
            if (jobs.empty()) {
                lock.unlock();
                std::this_thread::yield();
                continue;
            }
            Job job = std::move(jobs.front());
            jobs.pop_front();
            lock.unlock();
            RunJob(job);
        }
    }

    void ParallelFor(u64 n, const std::function<void(u64)>& body) {
        auto loop = std::make_shared<Loop>();
        loop->body = &body;
        loop->n = n;
        {
            std::scoped_lock lock{mutex};
            current_loop = loop;
            // Lets each worker tell a new loop from one it has already joined. There is one slot
            // for a loop, so a second caller replaces the first; the first still finishes, because
            // its caller claims the remaining indexes itself.
            generation++;
            posted++;
        }
        cv.notify_all();
        {
            InPoolWork in_pool;
            loop->Share();
        }
        // The caller has run out of indexes to claim, but workers may still be running theirs.
        while (loop->done.load(std::memory_order_acquire) < n) {
            std::this_thread::yield();
        }
        std::scoped_lock lock{mutex};
        // Another thread may have published its own loop by now, and that one must stay.
        if (current_loop == loop) {
            current_loop.reset();
        }
    }

private:
    void WorkerLoop(u32 index) {
        Common::SetCurrentThreadName(("port:Copy" + std::to_string(index)).c_str());
        u64 served = 0;
        std::unique_lock lock{mutex};
        while (!stop) {
            if (!jobs.empty()) {
                Job job = std::move(jobs.front());
                jobs.pop_front();
                lock.unlock();
                RunJob(job);
                lock.lock();
                continue;
            }
            if (current_loop && generation != served) {
                std::shared_ptr<Loop> loop = current_loop;
                served = generation;
                lock.unlock();
                {
                    InPoolWork in_pool;
                    loop->Share();
                }
                loop.reset();
                lock.lock();
                continue;
            }
            // Spin a little before sleeping: work often follows work, and a
            // sleeping worker costs a futex wake-up.
            const u64 seen = posted.load(std::memory_order_relaxed);
            lock.unlock();
            for (u32 spin = 0; spin < IdleSpins && posted.load(std::memory_order_acquire) == seen;
                 ++spin) {
                __builtin_ia32_pause();
            }
            lock.lock();
            // `posted` changes only under the mutex, so no post can slip in between this test and
            // the wait, and a wake-up cannot be lost.
            if (posted.load(std::memory_order_relaxed) == seen) {
                cv.wait(lock);
            }
        }
    }

    // Runs a job taken from the queue, then the completion callbacks of every
    // epoch that is finished and oldest (unless another thread drains).
    void RunJob(Job& job) {
        {
            InPoolWork in_pool;
            job.run();
        }
        // Destroys what the job captured before the job counts as finished, so callbacks and
        // WaitAsync do not run ahead of that release.
        job.run = nullptr;
        std::unique_lock lock{mutex};
        // The epoch is still in the deque, because only epochs with no pending jobs are removed.
        epochs[job.epoch - oldest_epoch].pending--;
        pending_total--;
        if (draining) {
            return;
        }
        draining = true;
        // Goes round again after the callbacks: while the lock was free, other threads may have
        // finished more epochs and returned early on seeing `draining`. With one drainer at a time
        // the callbacks keep their order.
        for (;;) {
            std::vector<Common::UniqueFunction<void>> collected;
            bool removed = false;
            while (epochs.size() >= 2 && epochs.front().pending == 0) {
                for (auto& callback : epochs.front().callbacks) {
                    collected.push_back(std::move(callback));
                }
                epochs.pop_front();
                oldest_epoch++;
                removed = true;
            }
            if (!removed) {
                break;
            }
            lock.unlock();
            for (auto& callback : collected) {
                callback();
            }
            collected.clear();
            lock.lock();
        }
        draining = false;
    }

    std::vector<std::thread> workers;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Job> jobs;
    std::deque<Epoch> epochs;
    u64 oldest_epoch = 0;
    u64 pending_total = 0;
    bool draining = false;
    std::shared_ptr<Loop> current_loop;
    u64 generation = 0;
    bool stop = false;
    // Bumped (under the mutex) whenever there is something for a worker.
    std::atomic<u64> posted{0};
};

Pool& ThePool() {
    static Pool pool;
    return pool;
}

struct Batch {
    std::vector<Item> items;
    u64 bytes = 0;
    Batch() {
        items.reserve(BatchItems);
    }
};

thread_local Batch t_batch;

} // namespace

// Text without a leading number parses as 0 and turns the pool off. Without the variable, 8 CPUs
// give 2 workers and 16 or more give 4.
u32 WorkersFor(u32 cpus, const char* copy_threads) {
    if (copy_threads != nullptr) {
        const long value = std::strtol(copy_threads, nullptr, 10);
        return value < 1 ? 0 : value > 16 ? 16 : static_cast<u32>(value);
    }
    if (cpus >= 20) {
        return 4;
    }
    return cpus >= 4 ? cpus / 4 : 1;
}

bool Enabled() {
    return ThePool().On();
}

u32 WorkerCount() {
    return ThePool().Workers();
}

void Async(Common::UniqueFunction<void> job) {
    Pool& pool = ThePool();
    if (!pool.On()) {
        job();
        return;
    }
    pool.Queue(std::move(job));
}

void QueueCopy(const Item& item) {
    if (!ThePool().On()) {
        // The function takes a mutable Item, so it gets a copy and the caller's request stays as
        // it was.
        Item copy = item;
        copy.function(copy);
        return;
    }
    Batch& batch = t_batch;
    batch.items.push_back(item);
    batch.bytes += item.bytes;
    if (batch.bytes > BatchBytes || batch.items.size() >= BatchItems) {
        FlushBatch();
    }
}

void FlushBatch() {
    Batch& batch = t_batch;
    if (batch.items.empty()) {
        return;
    }
    // The items move behind a shared pointer, so copying the job copies the pointer and not the
    // list. The batch is made empty before Async, which may run the job right here when the pool
    // is off.
    auto items = std::make_shared<std::vector<Item>>(std::move(batch.items));
    batch.items = {};
    batch.items.reserve(BatchItems);
    batch.bytes = 0;
    Async([items] {
        for (Item& item : *items) {
            item.function(item);
        }
    });
}

void AfterCopies(Common::UniqueFunction<void> callback) {
    FlushBatch();
    ThePool().AfterCopies(std::move(callback));
}

void WaitAsync() {
    Batch& batch = t_batch;
    // An item's function must not queue copies from here: growing or flushing the same vector
    // would invalidate this loop.
    for (Item& item : batch.items) {
        item.function(item);
    }
    batch.items.clear();
    batch.bytes = 0;
    ThePool().WaitAsync();
}

void ParallelFor(u64 n, const std::function<void(u64)>& body) {
    if (n == 0) {
        return;
    }
    // A few chunks cost less than waking the workers for them.
    if (n < InlineChunks || t_in_pool_work || !Enabled()) {
        for (u64 i = 0; i < n; ++i) {
            body(i);
        }
        return;
    }
    ThePool().ParallelFor(n, body);
}

} // namespace ToviCopy
