// ToviCopy: a small process-wide pool of "port:Copy" worker threads for
// memory-copy work: fire-and-forget jobs, per-thread batches of small copies,
// completion callbacks that run once every copy queued before them has
// finished, a barrier, and a parallel loop the caller takes part in.
//
// Off (every operation does its work at once on the calling thread) when the
// pool has no workers (TOVI_COPY_THREADS=0) or while bit 17 of the runner's
// runtime_disabled_optimizations is set.
#pragma once

#include <functional>

#include "common/types.h"
#include "common/unique_function.h"

namespace ToviCopy {

// One copy request, copied by value into a batch. Only `function`
// interprets the payload; `bytes` is the request's weight in its batch.
struct Item {
    void (*function)(Item& item);
    u64 payload[3];
    u64 bytes;
    u64 extra;
};
static_assert(sizeof(Item) == 48);

// The mask bit of runtime_disabled_optimizations that switches the pool off.
constexpr u64 DisableBit = u64{1} << 17;

// True when the pool has worker threads and the mask bit is clear.
bool Enabled();
// Number of worker threads (0 to 16), fixed when the pool is created.
u32 WorkerCount();

// Queues a job.
void Async(Common::UniqueFunction<void> job);
// Adds a request to the calling thread's batch; the batch goes to the pool
// once it holds 256 items or more than 512 KiB of payload.
void QueueCopy(const Item& item);
// Hands the calling thread's batch to the pool as one job.
void FlushBatch();
// Runs `callback` once all work queued so far (by any thread) has finished;
// callbacks run in the order of their calls. Flushes the caller's batch.
void AfterCopies(Common::UniqueFunction<void> callback);
// Returns when all queued work and completion callbacks are done, helping
// with queued jobs meanwhile. The caller's own batch runs on the caller.
void WaitAsync();
// Calls body(0) .. body(n - 1), spread over the caller and the workers;
// returns when all have finished. Fewer than four iterations (a loop of copy
// chunks too short to pay for waking the workers), or a loop nested inside
// pool work, run in order on the calling thread.
void ParallelFor(u64 n, const std::function<void(u64)>& body);

// Workers for a CPU count: 4 from 20 CPUs, CPUs / 4 from 4, else 1; a
// TOVI_COPY_THREADS text (null when unset) replaces it, clamped to 0..16.
u32 WorkersFor(u32 cpus, const char* copy_threads);

} // namespace ToviCopy
