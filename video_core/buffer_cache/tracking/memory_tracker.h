// Who holds the newest bytes of each 4 KiB guest page the buffer cache
// mirrors: the CPU (CPU-modified: written since the GPU copy was made
// current) or the GPU (GPU-modified: written since guest memory was made
// current). Pages live in 4 MiB region records created on first touch, each
// with its own lock; changes of the two sets are pushed to the page manager
// as watch changes, at once or through the calling thread's deferred-watch
// sink.
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "common/bit_array.h"
#include "common/types.h"
#include "video_core/buffer_cache/tracking/back_clean.h"
#include "video_core/buffer_cache/tracking/protect_queue.h"
#include "video_core/page_manager/page_manager.h"

namespace VideoCore {

class GpuRangeSet;

// Raised by every CPU marking (the upload memo compares it).
extern std::atomic<u64> g_dirty_epoch;
// The GPU-write clock per 2 MiB granule (VideoCore::g_granule_clock_on).
extern std::atomic<u64> g_granule_clock;
inline constexpr u64 kGranuleCount = u64{1} << 19;
extern std::array<std::atomic<u64>, kGranuleCount> g_granule_gen;

// While set on a thread, region watch changes are appended here instead of
// being applied (the installer hands them to the protect queue).
inline thread_local std::vector<DeferredWatch>* g_deferred_watch = nullptr;

// The log of CPU markings read by the back-clean tracker (ORVANE_BACK_CLEAN
// 1 or 2; back_clean.h reads and appends). A record: bits 40..63 the low 24
// bits of its sequence number, bits 12..39 the first page's number, bit 10
// the command-processor thread, bits 0..9 the page count minus 1. Slots are
// read and written through std::atomic_ref.
struct DirtyLog {
    static constexpr u64 kSlots = 65536;
    static std::array<u64, kSlots> slots;
    alignas(64) static std::atomic<u64> tail_storage;
};

// The GPU write log (ORVANE_FAULT_VETO_EXACT not 0): the page-rounded ranges
// of the last 65,536 GPU writes the tracker was told of, so that a fault job
// whose regions moved on can still tell whether its own window was written.
// Appends come from the tracker's marking paths (region lock held, then the
// log's); readers take the log's lock only.
struct GpuWriteLog {
    static constexpr u64 kEntries = 65536;
    struct Entry {
        u64 start;
        u64 end;
    };
    enum class Seen { Clean, Touched, Overrun };

    // 0: no log; 1: the log decides a job's veto; other values: statistics.
    static inline std::atomic<u32> mode{0};

    static void Append(u64 start, u64 end);
    // The sequence number the next write will take.
    static u64 Head();
    // Whether a write logged at or after `since` overlaps [start, end): the
    // first such write and its sequence number go to `hit`/`sequence`;
    // Overrun when more than kEntries writes came since.
    static Seen Since(u64 since, u64 start, u64 end, Entry& hit, u64& sequence);
    // Empties the log (tests).
    static void Reset();

private:
    static inline std::mutex lock;
    static inline std::array<Entry, kEntries> entries{};
    static inline u64 head = 0;
};

class MemoryTracker {
public:
    static constexpr u64 kPageBits = 12;
    static constexpr u64 kRegionBits = 22;
    static constexpr u64 kRegionSize = u64{1} << kRegionBits;
    static constexpr u64 kRegionPages = kRegionSize >> kPageBits;
    static constexpr u64 kAddressLimit = u64{1} << 40;
    static constexpr u64 kRegionCount = kAddressLimit >> kRegionBits;
    static constexpr u64 kPoolBlock = 32;

    using Mask = Common::BitArray<kRegionPages>;

    struct Region {
        Region();
        ~Region();
        Region(const Region&) = delete;
        Region& operator=(const Region&) = delete;

        // Both take the region's lock held and a range inside the region.
        void ClearGpuModified(u64 address, u64 size);
        void MarkCpuModified(u64 address, u64 size);

        pthread_mutex_t lock;
        const PageManager* page_manager = nullptr;
        u64 base = 0;
        std::atomic<u64>* clean_word = nullptr;
        u64 clean_mask = 0;
        u8 dirty = 1;
        std::atomic<u64> generation{0};
        Mask cpu_modified;
        Mask gpu_modified;
        Mask write_mirror; // the CPU-modified set as last reported
        Mask read_mirror;  // the complement of the GPU-modified set as last reported
        Mask epoch_deferred;
        u64 mark_epoch = 0;
    };

    // Raised whenever GPU-modified state is cleared (the range-add memo
    // compares it).
    static inline std::atomic<u64> gpu_clear_epoch{0};

    explicit MemoryTracker(const PageManager& page_manager);
    ~MemoryTracker();
    MemoryTracker(const MemoryTracker&) = delete;
    MemoryTracker& operator=(const MemoryTracker&) = delete;

    // Locked; a region never touched is created (all CPU-modified).
    bool IsRegionCpuModified(u64 address, u64 size);
    // Without locks and without creating regions: a missing region, or a
    // range ending at or above 2^40, is dirty.
    bool IsRegionCpuDirtyRelaxed(u64 address, u64 size) const;
    // Relaxed (unlocked) on the command-processor thread with
    // ORVANE_GPU_MOD_RELAXED 1 or 2 (2 also compares with the locked answer).
    bool IsRegionGpuModified(u64 address, u64 size);
    bool IsRegionGpuModifiedLocked(u64 address, u64 size);
    // One generation per region of the range (0 for a missing region).
    void CollectRegionGenerations(u64 address, u64 size, std::vector<u64>& out);
    // A GPU write of the range is being recorded: the generation of every
    // region it touches moves, even where its pages were GPU-modified
    // already, so a fault job prepared before it is never published.
    void BumpRegionGenerations(u64 address, u64 size);
    void ClearRegionGpuModified(u64 address, u64 size);
    void MarkRegionCpuModified(u64 address, u64 size);
    // Clears the epoch-deferred marks of regions whose mark epoch is `epoch`.
    void ClearEpochMarks(u64 address, u64 size, u64 epoch);

    // One gathering of upload runs: each run of CPU-modified pages inside
    // one region goes to `sink` (guest address, bytes), in address order.
    struct UploadContext {
        void (*sink)(void* user, u64 address, u64 size) = nullptr;
        void* user = nullptr;
        u64 copies = 0;
        u64 deferred_pages = 0;
        bool clean_skip = false;
        bool written = false;
        bool epoch_defer = false;
        u64 submit_epoch = 0;
    };
    // How a gathering was answered: 0 a region walk, 1 the coarse clean
    // bits, 2 the upload memo.
    enum UploadPath : u8 { PathWalk = 0, PathCoarse = 1, PathMemo = 2 };

    // The upload memo first, then the coarse clean bits, then the region
    // walk; a clean walk is remembered in the memo.
    UploadPath GatherUploads(u64 address, u64 size, UploadContext& context);
    // The back-clean upload query (ORVANE_BACK_CLEAN 1 or 2; reads on the
    // command-processor thread, ranges below 2^40): only the runs the
    // back-clean tracker does not call clean are taken from the region maps,
    // then marked clean. Mode 2 checks every clean answer against the region
    // maps. PathWalk when runs were gathered, PathMemo when the tracker
    // answered clean.
    UploadPath ForEachUploadRangeBackClean(u64 address, u64 size, UploadContext& context);
    // Whether a gathering of the range goes through the back-clean query.
    static bool BackCleanRoute(u64 address, u64 size, bool written);

    // Whether the upload memo answers a gathering of the range with no
    // uploads (GatherUploads' PathMemo, without its set-up): a gathering
    // found the range clean and no page was CPU-modified since.
    bool UploadMemoHit(u64 address, u64 size) const {
        const UploadMemo& memo = upload_memo[UploadMemoIndex(address, size)];
        return memo.epoch == g_dirty_epoch.load(std::memory_order_acquire) &&
               memo.address == address && memo.size == size;
    }
    // The region walk: hands out the CPU-modified runs (they stop being
    // CPU-modified and are write-watched again). A region never touched is
    // created with every page CPU-modified.
    void ForEachUploadRange(u64 address, u64 size, UploadContext& context);
    // Marks the range GPU-modified (regions without state are left alone);
    // in readback mode 2 the pages become read-protected.
    void MarkRegionAsGpuModified(u64 address, u64 size);

    Region* CreateRegion(u64 index);
    Region* RegionAt(u64 index) const {
        return regions[index].load(std::memory_order_acquire);
    }
    // The coarse bit: the region holds no CPU-modified page.
    bool IsRegionClean(u64 index) const {
        return (clean[index / 64].load(std::memory_order_acquire) >> (index % 64)) & 1;
    }
    void SetRegionClean(u64 index) {
        clean[index / 64].fetch_or(u64{1} << (index % 64), std::memory_order_acq_rel);
    }
    u64 RegionsCreated() const {
        return created;
    }

    // The back-clean tracker (ORVANE_BACK_CLEAN), owned by the
    // command-processor thread.
    BackCleanTracker& BackClean() {
        return back_clean;
    }
    // The last upload query's path (1 clean, 2 dirty runs; 0 reset by the
    // verified full path and by the read-memo census before a call it
    // counts) and its cycles, with ORVANE_RMEMO_CENSUS or
    // ORVANE_READ_SYNC_FAST=2.
    u8 last_upload_path = 0;
    u64 last_back_clean_cycles = 0;

    // The counters of the relaxed GPU-modified checks (mode 2).
    u64 RelaxedChecks() const {
        return relaxed_checks;
    }
    u64 RelaxedMismatches() const {
        return relaxed_mismatches;
    }

private:
    // Calls func(region index, first page, end page) for each 4 MiB piece of
    // the range below 2^40, in address order; stops when func answers true.
    template <typename Func>
    static bool ForEachPiece(u64 address, u64 size, Func&& func);

    bool RelaxedGpuModified(u64 address, u64 size) const;

    void TakeUploads(Region& region, u64 first, u64 end, UploadContext& context);

    struct UploadMemo {
        u64 address = 0;
        u64 size = 0;
        u64 epoch = ~u64{0};
    };
    static constexpr u64 kUploadMemoEntries = 8192;
    static u64 UploadMemoIndex(u64 address, u64 size) {
        const u64 h = (address * 0x9E3779B97F4A7C15ull) ^ (size * 0xC2B2AE3D27D4EB4Full);
        return ((h >> 29) ^ h) & (kUploadMemoEntries - 1);
    }

    const PageManager& page_manager;
    BackCleanTracker back_clean;
    std::unique_ptr<UploadMemo[]> upload_memo{std::make_unique<UploadMemo[]>(kUploadMemoEntries)};
    std::unique_ptr<std::atomic<Region*>[]> regions;
    std::unique_ptr<std::atomic<u64>[]> clean;
    std::mutex create_mutex;
    std::deque<std::array<Region, kPoolBlock>> pool;
    std::vector<Region*> free_regions;
    u64 created = 0;
    u64 relaxed_checks = 0;
    u64 relaxed_mismatches = 0;
};

// Adds a GPU-written range to the set; with ORVANE_RANGE_ADD_SKIP a range
// met again before the next GPU clear is skipped through a small memo.
void AddGpuModified(GpuRangeSet& set, u64 address, u64 size);

} // namespace VideoCore
