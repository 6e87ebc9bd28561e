// The memory bridge: every access of the graphics side to guest memory goes
// through Core::MemoryManager and Core::AddressSpace, which call the runner's
// `runtime_memory_` exports (interface/runtime_api.h) and add the library's
// policies: zero-filled gaps, parallel copies of large ranges, the backing
// write hook and write diagnostics, download exclusions and protection
// statistics. Every call may come from any thread.
#pragma once

#include <array>
#include <atomic>
#include <mutex>

#include <boost/icl/interval_set.hpp>

#include "common/types.h"

namespace Core {

// What the bridge asks of the rasterizer: the three memory hooks the runner
// calls on map, unmap and invalidation of guest memory.
class RasterizerMemory {
public:
    virtual void MapMemory(u64 address, u64 length) = 0;
    virtual void UnmapMemory(u64 address, u64 length) = 0;
    virtual bool InvalidateMemory(u64 address, u64 length, int origin) = 0;

protected:
    ~RasterizerMemory() = default;
};

// Called with (guest address, length) before every backing write; null
// unless the buffer cache installs one.
inline std::atomic<void (*)(u64 address, u64 length)> g_backing_write_hook{nullptr};

enum class MemoryPermission : u32 {
    None = 0,
    Read = 1,
    Write = 2,
    ReadWrite = 3,
};

class MemoryManager {
public:
    // Largest number of excluded words.
    static constexpr u32 MaxExclusions = 16;
    // Copies from this length on run as chunks on the copy pool. A copy of
    // 1 MiB into staging memory that is not in the cache takes a thread
    // some 60 us; four chunks of it pay for waking the workers.
    static constexpr u64 ParallelCopyMin = u64{1} << 20;
    static constexpr u64 ParallelCopyChunk = u64{256} << 10;

    // Stores the rasterizer and registers the map, unmap and invalidate hooks
    // with the runner (invalidation with origin 0). Before it registers, it
    // waits until no hook runs inside the rasterizer stored before, so a
    // rasterizer that withdraws itself with a null pointer may then go away;
    // later events reach nothing.
    void SetRasterizer(RasterizerMemory* rasterizer);
    RasterizerMemory* Rasterizer() const {
        return rasterizer.load(std::memory_order_acquire);
    }
    void InvalidateMemory(u64 address, u64 length);

    u64 ClampRangeSize(u64 address, u64 length) const;
    // 0 when the byte at `address` is not mapped.
    u64 TryClampRangeSize(u64 address, u64 length) const;
    // True for length 0.
    bool IsValidMapping(u64 address, u64 length) const;
    bool FullyBacked(u64 address, u64 length) const;

    bool TryReadBacking(u64 address, void* destination, u64 length) const;
    // Like TryReadBacking, but zero-fills the whole destination on failure.
    bool TryReadGuest(u64 address, void* destination, u64 length) const;
    bool TryWriteBacking(u64 address, const void* source, u64 length) const;
    // Writes GPU results, skipping every excluded word in the range.
    bool TryWriteBackingDownload(u64 address, const void* source, u64 length);
    // Keeps GPU results from overwriting the 4-byte word at `address`; the
    // 17th and later addresses are dropped.
    void ExcludeFromDownloads(u64 address);
    u64 SkippedWords() const {
        return skipped_words.load(std::memory_order_relaxed);
    }

    // Copies a guest range into host memory; unmapped parts (and parts whose
    // backing cannot be read) read as zero.
    void CopySparseMemory(u64 address, u8* destination, u64 length) const;

private:
    void CopySparseChunk(u64 address, u8* destination, u64 length) const;

    std::mutex exclusion_mutex;
    std::array<std::atomic<u64>, MaxExclusions> exclusions{};
    std::atomic<u32> exclusion_count{0};
    std::atomic<u64> skipped_words{0};
    std::atomic<RasterizerMemory*> rasterizer{nullptr};
};

// The process-wide bridge (Common::Singleton<MemoryManager>).
MemoryManager* Memory();

namespace AddressSpace {

// Changes the GPU side's protection of guest memory (bit 0 read, bit 1
// write) and counts the calls and pages in ToviStats.
void Protect(u64 address, u64 length, MemoryPermission permission);

// The guest address windows the GPU side may use: [8 GiB, 32 GiB) and
// [64 GiB, 1008 GiB).
boost::icl::interval_set<u64> GetUsableRegions();

} // namespace AddressSpace

} // namespace Core
