// Common::CommandRecordingWorker: moves the recording of commands off the
// thread that produces them. The producing thread packs each command (a
// move-only callable, optionally followed by array data) into a chunk of
// ChunkSize bytes; full chunks go through a RingSlots-slot ring to one worker
// thread, or, with lanes, to the ring of the lane of the current batch, and
// run there in order. Every appended command is run once, or after an error
// destroyed without running; its destroy function is always called once.
//
// Chunks 0 .. RingSlots/2-1 form the producer pool (only the first
// `pool_chunks` are used), the rest the record-context pool that chunk lists
// draw from. Nothing is allocated after construction.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "common/switches.h"
#include "common/types.h"

namespace Common {

// ORVANE_RECORD_BYTES_STATS begins with '1' (a start-up switch of core/).
extern bool g_record_bytes_stats;

template <std::size_t RingSlots, std::size_t ChunkSize>
class CommandRecordingWorker {
public:
    static constexpr std::size_t kChunkSize = ChunkSize;
    static constexpr std::size_t kChunks = RingSlots;
    static constexpr std::size_t kPoolLimit = RingSlots / 2;
    static constexpr std::size_t kMaxLanes = 4;

    enum ChunkState : u8 { Free = 0, Taken = 1, Queued = 2, Running = 3, Dropped = 4 };

    // Four 64-bit words before every callable.
    struct RecordHeader {
        void (*invoke)(void* callable);
        void (*destroy)(void* callable) noexcept;
        void* callable;
        u64 next;
    };
    static_assert(sizeof(RecordHeader) == 32);

    struct Chunk {
        alignas(64) std::byte data[ChunkSize];
        u64 used = 0;
        u64 first = 0;
        u64 count = 0;
        u8 state = Free;
    };

    struct Layout {
        u64 header = 0;
        u64 callable = 0;
        u64 payload = 0;
        u64 end = 0;
        bool fits = false;
    };

    // Chunks taken from the record-context pool and filled by one thread;
    // handed to the worker in order by SubmitChunks.
    struct ChunkList {
        CommandRecordingWorker* worker = nullptr;
        std::vector<Chunk*> chunks;
        u64 pushed = 0;
        bool submit_early = false;
        u64 early_submissions = 0;
    };

    // Counters as the statistics lines read them (under the mutex).
    struct Counters {
        u64 appended;
        u64 finished;
        u64 chunks_handed;
        u64 bytes;
        u64 worker_ns;
        u64 drain_ns;
        u64 space_wait_ns;
        u64 context_waits;
    };

    using LaneStartHook = std::function<void(u64)>;
    // Run once, on the lane thread, with the first exception a lane command
    // threw.
    using LaneErrorHook = std::function<void(std::exception_ptr)>;

    // Run by every thread before each chunk (empty by default).
    static inline void (*chunk_hook_)() = nullptr;

    // The pool chunk count as ORVANE_REC_CHUNKS gives it: unset, unparsable
    // or 0 gives 10, 1 gives 2, above the pool limit the limit.
    static u64 PoolChunksFrom(const char* value) {
        const u64 parsed = Common::Switch::Unsigned(value, 0);
        if (parsed == 0) {
            return 10;
        }
        return std::clamp<u64>(parsed, 2, kPoolLimit);
    }

    CommandRecordingWorker(u64 pool_chunks_, bool timing_, u64 lane_count_,
                           LaneStartHook lane_start = {}, LaneErrorHook lane_error = {})
        : chunks{std::make_unique_for_overwrite<Chunk[]>(RingSlots)},
          pool_chunks{std::clamp<u64>(pool_chunks_, 2, kPoolLimit)}, timing{timing_},
          lane_count{std::min<u64>(lane_count_, kMaxLanes)}, lane_start_hook{std::move(lane_start)},
          lane_error_hook{std::move(lane_error)} {
        if (lane_count == 0) {
            main_thread = std::thread([this] { WorkerLoop(); });
        } else {
            main_thread = std::thread([this] { LaneLoop(0); });
            for (u64 k = 1; k < lane_count; ++k) {
                lane_threads.emplace_back([this, k] { LaneLoop(k); });
            }
        }
    }

    ~CommandRecordingWorker() {
        try {
            WaitIdle();
        } catch (...) {
        }
        {
            std::scoped_lock lock{mutex};
            stopping = true;
        }
        work_signal.notify_all();
        for (auto& lane : lanes) {
            lane.signal.notify_all();
        }
        main_thread.join();
        for (auto& thread : lane_threads) {
            thread.join();
        }
    }

    CommandRecordingWorker(const CommandRecordingWorker&) = delete;
    CommandRecordingWorker& operator=(const CommandRecordingWorker&) = delete;

    // Where a record of `size` bytes aligned to `align` (a power of two)
    // followed by `payload` bytes goes when laid out from `start`.
    static Layout LayoutCommand(u64 start, u64 size, u64 align, u64 payload) {
        constexpr u64 kMax = ~u64{0};
        Layout layout;
        if (start > kMax - 7) {
            throw std::length_error("command recording worker layout overflow");
        }
        layout.header = (start + 7) & ~u64{7};
        if (layout.header >= kMax - 31) {
            throw std::length_error("command recording worker header overflow");
        }
        if (layout.header + 32 > kMax - align) {
            throw std::length_error("command recording worker layout overflow");
        }
        layout.callable = (layout.header + 32 + align - 1) & ~(align - 1);
        if (layout.callable + size < layout.callable) {
            throw std::length_error("command recording worker callable overflow");
        }
        if (layout.callable + size >= kMax - 14) {
            throw std::length_error("command recording worker layout overflow");
        }
        layout.payload = (layout.callable + size + 15) & ~u64{15};
        if (layout.payload + payload < layout.payload) {
            throw std::length_error("command recording worker payload overflow");
        }
        if (layout.payload + payload >= kMax - 6) {
            throw std::length_error("command recording worker end overflow");
        }
        layout.end = (layout.payload + payload + 7) & ~u64{7};
        layout.fits = layout.end <= ChunkSize;
        return layout;
    }

    // Appends a command of callable type C built by `make(payload)`, where
    // `payload` points at `payload_size` bytes reserved after the callable
    // in the same chunk (to be filled by `make`). Only one thread appends at
    // a time.
    template <typename C, typename Make>
    void Emplace(u64 payload_size, Make&& make) {
        if (g_record_bytes_stats) {
            NoteRecordBytes(typeid(C).name(), sizeof(C) + payload_size);
        }
        Chunk* chunk = current;
        Layout layout;
        bool fast = false;
        if (!failed.load(std::memory_order_acquire) && chunk != nullptr) {
            layout = LayoutCommand(chunk->used, sizeof(C), alignof(C), payload_size);
            fast = layout.fits;
        }
        if (!fast) {
            std::unique_lock lock{mutex};
            ThrowIfStopped();
            chunk = ReserveCommand(lock, sizeof(C), alignof(C), payload_size, layout);
        }
        // used moves only once the record is whole: a callable whose
        // construction throws leaves the chunk as it was.
        const u64 old_used = chunk->used;
        Write<C>(chunk, layout, std::forward<Make>(make));
        chunk->used = layout.end;
        appended.store(appended.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        bytes.store(bytes.load(std::memory_order_relaxed) + (layout.end - old_used),
                    std::memory_order_relaxed);
        if (chunk->used == ChunkSize) {
            std::scoped_lock lock{mutex};
            if (!stored_error && current == chunk) {
                HandOver(chunk);
            }
        }
    }

    // Appends a callable without array data.
    template <typename F>
    void Append(F&& callable) {
        using C = std::decay_t<F>;
        Emplace<C>(0, [&](std::byte*) -> C { return C(std::forward<F>(callable)); });
    }

    // A chunk of the record-context pool, taken; blocks while none is free.
    Chunk* AcquireChunk() {
        std::unique_lock lock{mutex};
        for (;;) {
            ThrowIfStopped();
            for (std::size_t i = kPoolLimit; i < RingSlots; ++i) {
                if (chunks[i].state == Free) {
                    chunks[i].state = Taken;
                    return &chunks[i];
                }
            }
            ++context_waits;
            context_chunk_signal.wait(lock);
        }
    }

    // Appends a command to a chunk list (the record-context route).
    template <typename C, typename Make>
    void Push(ChunkList& list, u64 payload_size, Make&& make) {
        if (!LayoutCommand(0, sizeof(C), alignof(C), payload_size).fits) {
            throw std::length_error("command recording sink: command exceeds chunk size");
        }
        Chunk* chunk = list.chunks.empty() ? nullptr : list.chunks.back();
        Layout layout;
        if (chunk != nullptr) {
            layout = LayoutCommand(chunk->used, sizeof(C), alignof(C), payload_size);
        }
        if (chunk == nullptr || !layout.fits) {
            if (list.submit_early && !list.chunks.empty()) {
                SubmitChunks(list);
                ++list.early_submissions;
            }
            chunk = AcquireChunk();
            list.chunks.push_back(chunk);
            layout = LayoutCommand(0, sizeof(C), alignof(C), payload_size);
        }
        Write<C>(chunk, layout, std::forward<Make>(make));
        chunk->used = layout.end;
        ++list.pushed;
    }

    // Hands the current chunk, then every non-empty chunk of the list, to the
    // worker in order; runs on the appending thread.
    void SubmitChunks(ChunkList& list) {
        std::unique_lock lock{mutex};
        if (stored_error) {
            lock.unlock();
            Discard(list);
            return;
        }
        if (current != nullptr && current->count != 0) {
            HandOver(current);
        }
        for (Chunk* chunk : list.chunks) {
            if (chunk->count != 0) {
                appended.store(appended.load(std::memory_order_relaxed) + chunk->count,
                               std::memory_order_relaxed);
                bytes.store(bytes.load(std::memory_order_relaxed) + chunk->used,
                            std::memory_order_relaxed);
                HandOver(chunk);
            } else {
                FreeChunk(chunk);
            }
        }
        list.chunks.clear();
    }

    // Destroys every command of the list without running it and returns the
    // chunks to the pool.
    void Discard(ChunkList& list) {
        for (Chunk* chunk : list.chunks) {
            DestroyCommands(chunk);
            std::scoped_lock lock{mutex};
            FreeChunk(chunk);
            context_chunk_signal.notify_all();
        }
        list.chunks.clear();
    }

    // Hands over the current chunk if it holds commands; advances the batch
    // counter when asked.
    void FlushChunk(bool advance) {
        std::scoped_lock lock{mutex};
        if (current != nullptr && !stored_error && current->count != 0) {
            HandOver(current);
        }
        if (advance) {
            ++batch_counter;
        }
    }

    // Returns when every command appended so far has run or been destroyed;
    // rethrows a stored error (every time).
    void WaitIdle() {
        const auto start =
            timing ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
        std::unique_lock lock{mutex};
        if (Chunk* chunk = current; chunk != nullptr) {
            if (stored_error) {
                current = nullptr;
                chunk->state = Dropped;
                lock.unlock();
                DestroyCommands(chunk);
                lock.lock();
                finished += chunk->count;
                FreeChunk(chunk);
                finished_signal.notify_all();
                producer_chunk_signal.notify_one();
            } else if (chunk->count != 0) {
                HandOver(chunk);
            } else {
                FreeChunk(chunk);
                current = nullptr;
                producer_chunk_signal.notify_one();
            }
        }
        const u64 target = appended.load(std::memory_order_relaxed);
        finished_signal.wait(lock, [&] { return finished >= target; });
        const std::exception_ptr error = stored_error;
        lock.unlock();
        if (timing) {
            const auto spent = std::chrono::steady_clock::now() - start;
            std::scoped_lock relock{mutex};
            drain_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count();
        }
        if (error) {
            std::rethrow_exception(error);
        }
    }

    // The caller holds the mutex.
    void ThrowIfStopped() const {
        if (stored_error) {
            std::rethrow_exception(stored_error);
        }
        if (stopping) {
            throw std::runtime_error("command recording worker is stopped");
        }
    }

    Counters ReadCounters() {
        std::scoped_lock lock{mutex};
        return Counters{appended.load(std::memory_order_relaxed),
                        finished,
                        chunks_handed,
                        bytes.load(std::memory_order_relaxed),
                        worker_ns,
                        drain_ns,
                        space_wait_ns,
                        context_waits};
    }
    // Commands appended so far (read on the appending thread).
    u64 RecordsAppended() const {
        return appended.load(std::memory_order_relaxed);
    }
    u64 BatchCounter() {
        std::scoped_lock lock{mutex};
        return batch_counter;
    }
    u64 LaneCount() const {
        return lane_count;
    }
    u64 PoolChunks() const {
        return pool_chunks;
    }
    u64 LaneChunksRun(u64 lane) {
        std::scoped_lock lock{mutex};
        return lanes[lane].chunks_run;
    }
    struct LaneCounters {
        u64 chunks_run;
        u64 time_ns; // measured only with timing on
    };
    LaneCounters ReadLaneCounters(u64 lane) {
        std::scoped_lock lock{mutex};
        return LaneCounters{lanes[lane].chunks_run, lanes[lane].time_ns};
    }
    // False once a command has thrown (read without the mutex).
    bool Failed() const {
        return failed.load(std::memory_order_acquire);
    }

    // Statistics of appended commands by type (ORVANE_RECORD_BYTES_STATS):
    // every 2^21 records one "RECORD_BYTES" line on standard error with the
    // eight types of the largest byte volume. Appending thread only.
    static void NoteRecordBytes(const char* name, u64 record_bytes) {
        struct Entry {
            const char* name;
            u64 count;
            u64 bytes;
        };
        static std::vector<Entry> entries;
        static u64 total = 0;
        auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const Entry& e) { return e.name == name; });
        if (it == entries.end()) {
            entries.push_back({name, 0, 0});
            it = entries.end() - 1;
        }
        ++it->count;
        it->bytes += record_bytes;
        ++total;
        if (total % (u64{1} << 21) != 0) {
            return;
        }
        std::vector<Entry> sorted = entries;
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const Entry& a, const Entry& b) { return a.bytes > b.bytes; });
        u64 sum = 0;
        for (const Entry& e : sorted) {
            sum += e.bytes;
        }
        std::string line =
            "RECORD_BYTES: records " + std::to_string(total) + " bytes " + std::to_string(sum);
        for (std::size_t i = 0; i < sorted.size() && i < 8; ++i) {
            const Entry& e = sorted[i];
            std::string type = e.name;
            if (type.size() > 90) {
                type = type.substr(type.size() - 90);
            }
            line += " | " + std::to_string(e.count) + "x " +
                    std::to_string(e.bytes / std::max<u64>(e.count, 1)) + "B " + type;
        }
        line += "\n";
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
        for (Entry& e : entries) {
            e.count = 0;
            e.bytes = 0;
        }
    }

private:
    struct Ring {
        Chunk* slots[RingSlots]{};
        std::size_t head = 0;
        std::size_t count = 0;

        void Push(Chunk* chunk) {
            slots[(head + count) % RingSlots] = chunk;
            ++count;
        }
        Chunk* Pop() {
            Chunk* chunk = slots[head];
            head = (head + 1) % RingSlots;
            --count;
            return chunk;
        }
    };

    struct Lane {
        Ring ring;
        std::condition_variable signal;
        u64 time_ns = 0;
        u64 chunks_run = 0;
    };

    template <typename C>
    static void InvokeRecord(void* callable) {
        (*static_cast<C*>(callable))();
    }
    template <typename C>
    static void DestroyRecord(void* callable) noexcept {
        static_cast<C*>(callable)->~C();
    }

    template <typename C, typename Make>
    static void Write(Chunk* chunk, const Layout& layout, Make&& make) {
        std::byte* payload = chunk->data + layout.payload;
        void* callable = chunk->data + layout.callable;
        ::new (callable) C(make(payload));
        ::new (static_cast<void*>(chunk->data + layout.header))
            RecordHeader{&InvokeRecord<C>, &DestroyRecord<C>, callable, layout.end};
        if (chunk->count == 0) {
            chunk->first = layout.header;
        }
        ++chunk->count;
    }

    static RecordHeader* HeaderAt(Chunk* chunk, u64 offset) {
        return std::launder(reinterpret_cast<RecordHeader*>(chunk->data + offset));
    }

    // Runs the chunk's commands in order; after a throw the rest are only
    // destroyed. Returns the first exception.
    static std::exception_ptr RunChunk(Chunk* chunk) {
        std::exception_ptr error;
        u64 offset = chunk->first;
        for (u64 i = 0; i < chunk->count; ++i) {
            RecordHeader* header = HeaderAt(chunk, offset);
            offset = header->next;
            if (!error) {
                try {
                    header->invoke(header->callable);
                } catch (...) {
                    error = std::current_exception();
                }
            }
            header->destroy(header->callable);
        }
        return error;
    }

    static void DestroyCommands(Chunk* chunk) {
        u64 offset = chunk->first;
        for (u64 i = 0; i < chunk->count; ++i) {
            RecordHeader* header = HeaderAt(chunk, offset);
            offset = header->next;
            header->destroy(header->callable);
        }
    }

    // Mutex held.
    void FreeChunk(Chunk* chunk) {
        chunk->used = 0;
        chunk->first = 0;
        chunk->count = 0;
        chunk->state = Free;
    }

    bool IsProducerChunk(const Chunk* chunk) const {
        return chunk < &chunks[kPoolLimit];
    }

    // Mutex held.
    void NotifyFreed(const Chunk* chunk, bool all) {
        finished_signal.notify_all();
        if (IsProducerChunk(chunk)) {
            if (all) {
                producer_chunk_signal.notify_all();
            } else {
                producer_chunk_signal.notify_one();
            }
        } else {
            context_chunk_signal.notify_all();
        }
    }

    // Mutex held.
    void HandOver(Chunk* chunk) {
        if (chunk == current) {
            current = nullptr;
        }
        chunk->state = Queued;
        ++chunks_handed;
        if (lane_count != 0) {
            Lane& lane = lanes[batch_counter % lane_count];
            lane.ring.Push(chunk);
            lane.signal.notify_one();
        } else {
            main_ring.Push(chunk);
            work_signal.notify_one();
        }
    }

    // Mutex held (the lock is released while waiting for a free chunk).
    Chunk* CurrentChunk(std::unique_lock<std::mutex>& lock) {
        if (current != nullptr) {
            return current;
        }
        for (;;) {
            if (!stopping && !stored_error && FreeProducerChunk() == nullptr) {
                const auto start = timing ? std::chrono::steady_clock::now()
                                          : std::chrono::steady_clock::time_point{};
                producer_chunk_signal.wait(lock, [&] {
                    return stopping || stored_error || FreeProducerChunk() != nullptr;
                });
                if (timing) {
                    space_wait_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count();
                }
            }
            ThrowIfStopped();
            if (Chunk* chunk = FreeProducerChunk(); chunk != nullptr) {
                chunk->state = Taken;
                current = chunk;
                return chunk;
            }
        }
    }

    Chunk* FreeProducerChunk() {
        for (std::size_t i = 0; i < pool_chunks; ++i) {
            if (chunks[i].state == Free) {
                return &chunks[i];
            }
        }
        return nullptr;
    }

    // Mutex held. Returns the chunk with `layout` set; its used is advanced
    // by the caller once the record is written.
    Chunk* ReserveCommand(std::unique_lock<std::mutex>& lock, u64 size, u64 align, u64 payload,
                          Layout& layout) {
        if (!LayoutCommand(0, size, align, payload).fits) {
            throw std::length_error("command recording worker command exceeds chunk size");
        }
        Chunk* chunk = CurrentChunk(lock);
        layout = LayoutCommand(chunk->used, size, align, payload);
        if (!layout.fits) {
            HandOver(chunk);
            chunk = CurrentChunk(lock);
            layout = LayoutCommand(chunk->used, size, align, payload);
        }
        return chunk;
    }

    u64 ElapsedNs(std::chrono::steady_clock::time_point start) const {
        if (!timing) {
            return 0;
        }
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now() - start)
            .count();
    }

    void WorkerLoop() {
        for (;;) {
            std::unique_lock lock{mutex};
            work_signal.wait(lock, [&] { return main_ring.count != 0 || stopping; });
            if (main_ring.count == 0) {
                return;
            }
            Chunk* chunk = main_ring.Pop();
            chunk->state = Running;
            lock.unlock();
            if (chunk_hook_ != nullptr) {
                chunk_hook_();
            }
            const auto start =
                timing ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
            const std::exception_ptr error = RunChunk(chunk);
            lock.lock();
            worker_ns += ElapsedNs(start);
            finished += chunk->count;
            FreeChunk(chunk);
            if (!error) {
                NotifyFreed(chunk, false);
                continue;
            }
            stored_error = error;
            failed.store(true, std::memory_order_release);
            std::vector<Chunk*> dropped;
            while (main_ring.count != 0) {
                Chunk* queued = main_ring.Pop();
                queued->state = Dropped;
                dropped.push_back(queued);
            }
            finished_signal.notify_all();
            producer_chunk_signal.notify_all();
            context_chunk_signal.notify_all();
            lock.unlock();
            for (Chunk* queued : dropped) {
                const auto drop_start = timing ? std::chrono::steady_clock::now()
                                               : std::chrono::steady_clock::time_point{};
                DestroyCommands(queued);
                std::scoped_lock relock{mutex};
                worker_ns += ElapsedNs(drop_start);
                finished += queued->count;
                FreeChunk(queued);
                NotifyFreed(queued, false);
            }
            std::scoped_lock relock{mutex};
            finished_signal.notify_all();
            return;
        }
    }

    void LaneLoop(u64 k) {
        if (lane_start_hook) {
            lane_start_hook(k);
        }
        Lane& lane = lanes[k];
        for (;;) {
            std::unique_lock lock{mutex};
            lane.signal.wait(lock,
                             [&] { return lane.ring.count != 0 || stored_error || stopping; });
            if (stored_error || lane.ring.count == 0) {
                return;
            }
            Chunk* chunk = lane.ring.Pop();
            chunk->state = Running;
            lock.unlock();
            if (chunk_hook_ != nullptr) {
                chunk_hook_();
            }
            const auto start =
                timing ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
            const std::exception_ptr error = RunChunk(chunk);
            lock.lock();
            const u64 spent = ElapsedNs(start);
            worker_ns += spent;
            lane.time_ns += spent;
            ++lane.chunks_run;
            finished += chunk->count;
            FreeChunk(chunk);
            if (!error) {
                NotifyFreed(chunk, false);
                continue;
            }
            const bool owner = !stored_error;
            if (owner) {
                stored_error = error;
                failed.store(true, std::memory_order_release);
            }
            std::vector<Chunk*> dropped;
            for (Lane& other : lanes) {
                while (other.ring.count != 0) {
                    Chunk* queued = other.ring.Pop();
                    queued->state = Dropped;
                    dropped.push_back(queued);
                }
                other.signal.notify_all();
            }
            finished_signal.notify_all();
            producer_chunk_signal.notify_all();
            context_chunk_signal.notify_all();
            lock.unlock();
            if (owner && lane_error_hook) {
                lane_error_hook(error);
            }
            for (Chunk* queued : dropped) {
                DestroyCommands(queued);
                std::scoped_lock relock{mutex};
                finished += queued->count;
                FreeChunk(queued);
                NotifyFreed(queued, false);
            }
            std::scoped_lock relock{mutex};
            finished_signal.notify_all();
            return;
        }
    }

    std::mutex mutex;
    std::condition_variable work_signal;
    std::condition_variable finished_signal;
    std::condition_variable producer_chunk_signal;
    std::condition_variable context_chunk_signal;
    u64 context_waits = 0;
    std::unique_ptr<Chunk[]> chunks;
    Ring main_ring;
    u64 pool_chunks;
    // Touched only by the appending thread (under the mutex when it hands a
    // chunk over), so the fast path reads it without the lock.
    Chunk* current = nullptr;
    // Written by the appending thread alone.
    std::atomic<u64> appended{0};
    u64 finished = 0;
    u64 chunks_handed = 0;
    std::atomic<u64> bytes{0};
    std::exception_ptr stored_error;
    std::atomic<bool> failed{false};
    bool stopping = false;
    bool timing;
    u64 worker_ns = 0;
    u64 drain_ns = 0;
    u64 space_wait_ns = 0;
    u64 lane_count;
    LaneStartHook lane_start_hook;
    LaneErrorHook lane_error_hook;
    Lane lanes[kMaxLanes];
    u64 batch_counter = 0;
    std::vector<std::thread> lane_threads;
    std::thread main_thread;
};

} // namespace Common
