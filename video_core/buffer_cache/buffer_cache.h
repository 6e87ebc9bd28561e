// The buffer cache: one device-local buffer per cached guest range, held in
// a slot vector and found through a page table of 16 KiB guest pages; the
// device-address page table through which GPU code follows guest pointers;
// the memory tracker and the GPU-written range set; the stream buffers; the
// deletion of buffers once the GPU is done with them; overlap joins.
//
// Everything belongs to the command-processor thread unless a member says
// otherwise (the registered ranges have a reader-writer lock, the pending
// deletions and the released slots a mutex).
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/lru_cache.h"
#include "common/slot_vector.h"
#include "common/types.h"
#include "common/unique_function.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "video_core/buffer_cache/range_set.h"

namespace AmdGpu {
class Liverpool;
}

namespace VideoCore {

class BufferCache;
class PageManager;
class TextureCache;

// The cache built last, for the particle-arena discard hook; cleared when
// that cache is destroyed.
extern std::atomic<BufferCache*> g_discard_cache;
// Skipped async-compute dispatches and particle card draws
// (ORVANE_NO_PARTICLES), printed by NoParticlesLog.
extern std::atomic<u64> g_np_disp;
extern std::atomic<u64> g_np_draw;
void NoParticlesLog();

// Slot ids of the buffers over 16 KiB guest pages: 65,536 first-level
// pointers, blocks of 1,024 ids (all ones: none) from chunks of 8,192
// blocks, created on first use and kept until the table goes.
class BufferPageTable {
public:
    static constexpr u64 kBlockPages = 1024;
    static constexpr u64 kFirstLevel = 65536;
    static constexpr u64 kChunkBlocks = 8192;

    BufferPageTable();

    // The page's entry, its block created when missing. p < 2^26.
    Common::SlotId& operator[](u64 page);
    // The page's entry without creating anything (none when missing).
    Common::SlotId Find(u64 page) const {
        const Common::SlotId* block = first[page / kBlockPages];
        return block == nullptr ? Common::SlotId{} : block[page % kBlockPages];
    }
    u64 Chunks() const {
        return chunks.size();
    }

private:
    struct Chunk {
        u64 used = 0;
        std::unique_ptr<Common::SlotId[]> ids;
    };
    std::unique_ptr<Common::SlotId*[]> first;
    std::vector<Chunk> chunks;
};

// Which readback queues construction builds, and the Info lines it logs.
enum class ReadbackLane : u8 { None, Graphics, Readback };
struct ReadbackLayout {
    ReadbackLane lane0 = ReadbackLane::None;
    ReadbackLane lane1 = ReadbackLane::None;
    bool arena_retry = false;
    std::vector<std::string> lines;
};
ReadbackLayout ChooseReadbackLayout(bool has_readback_queue, bool readback_shareable,
                                    bool has_retry_queue, bool fast_lane, char prebatch,
                                    bool offload);

// The collection trigger: with a budget of `total` device-local bytes,
// min(total - 1 GiB, total - 6/10 of min(total, 8 GiB)), at least 1 GiB;
// 1 GiB when the budget is unknown.
u64 CollectionTrigger(std::optional<u64> total);

// The big-grow size (ORVANE_BIG_GROW): the mesh buffer size chosen from the
// largest device-local heap, the allocation limit and the simulated sizes.
struct BigGrowInputs {
    bool enabled;
    u64 heap;          // largest device-local heap, bytes
    u64 sim_vram;      // ORVANE_SIM_VRAM_MB in bytes, 0 unset
    u64 min_vram;      // ORVANE_BIG_GROW_MIN_VRAM_MB in bytes
    bool tiers;        // ORVANE_BIG_GROW_TIERS
    u64 ram;           // ORVANE_SIM_RAM_MB in bytes, 0 unset
    u64 max_alloc;     // the device's largest allocation
    u64 sim_max_alloc; // ORVANE_SIM_MAX_ALLOC_MB in bytes, 0 unset
};
u64 BigGrowSize(const BigGrowInputs& in);

// The device's free device-local bytes (largest device-local heap's budget
// minus usage, capped by ORVANE_SIM_DRIVER_FREE_MB); none without the
// memory-budget report.
std::optional<u64> DeviceLocalFree(const Vulkan::Instance& instance);

class BufferCache {
public:
    static constexpr u64 kPageBits = 14;
    static constexpr u64 kPageSize = u64{1} << kPageBits;
    static constexpr u64 kMaxBuffers = u64{1} << 20;
    static constexpr u64 kAddressLimit = u64{1} << 40;
    static constexpr u64 kUploadSize = 0x20000000;
    static constexpr u64 kStreamSize = 0x4000000;
    static constexpr u64 kDownloadSize = 0x2000000;
    static constexpr u64 kDeviceStreamSize = 0x8000000;
    static constexpr u64 kGdsSize = 0x10000;
    static constexpr u32 kFaultJobs = 8;
    static constexpr s32 kLeapScore = 17;
    static constexpr u64 kLeap = 2ull << 20;
    static constexpr u64 kLowestLeapBegin = 0x8000;

    using Slots = Common::SlotVector<Buffer, kMaxBuffers>;

    // A fault download's slot in the job table (the fault paths fill it).
    struct FaultJob {
        bool free = true;
    };

    struct JoinPlan {
        boost::container::small_vector<Common::SlotId, 16> ids;
        u64 begin = 0;
        u64 end = 0;
        bool stream_leap = false;
        bool big_grow = false;
    };

    struct HintEntry {
        u64 begin = 0;
        u64 end = 0;
        Common::SlotId id{};
    };

    BufferCache(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                AmdGpu::Liverpool* liverpool, TextureCache* texture_cache,
                PageManager& page_manager);
    // Fatal while a fault download is in flight.
    ~BufferCache();

    BufferCache(const BufferCache&) = delete;
    BufferCache& operator=(const BufferCache&) = delete;

    // The buffer covering [address, address + size), created (joining every
    // buffer it overlaps) when none does. The address must not be 0 nor
    // lie at or above 2^40 (a range running past 2^40 is cut there).
    Common::SlotId FindBuffer(u64 address, u32 size);
    // The same through four recent answers, dropped when the cache
    // generation changes.
    Common::SlotId FindBufferHinted(u64 address, u32 size);
    // The plan of a new buffer over [begin, begin + size) (16 KiB aligned):
    // the buffers it joins and its range, both in 64 bits.
    JoinPlan ResolveOverlaps(u64 begin, u64 size);

    // Unregisters the buffer now; its Vulkan buffer and slot are released
    // once the GPU has passed the tick of the next draw (or at once with
    // ORVANE_DELETE_AT_NEXT_DRAW=0).
    void DeleteBuffer(Common::SlotId id);
    // Hands the deletions of this draw to the scheduler.
    void CommitDeletes();
    // Frees the slots whose deletions have run (command-processor thread).
    void ReleaseDeletedSlots();
    static bool DeleteAtNextDraw();
    // The video-memory report (every 60 s, 10 s with ORVANE_MEM_CENSUS).
    void RunGarbageCollector();

    // Writes `count` device-address entries at page `first` of the table.
    void WriteDeviceAddresses(u64 first, std::span<const u64> entries);
    static u64 BdaNumPages();
    // Reports registered-range edits (site 0) and walks (site 1) off the
    // command-processor thread (ORVANE_THREAD_ASSERT).
    void CheckCpThread(u32 site);
    // Whether any registered buffer overlaps [address, address + size).
    bool IsRegionRegistered(u64 address, u64 size);

    Buffer& GetBuffer(Common::SlotId id) {
        return slots[id];
    }
    bool IsLive(Common::SlotId id) const {
        return slots.is_stored(id);
    }
    const BufferPageTable& PageTable() const {
        return page_table;
    }
    MemoryTracker& Tracker() {
        return *memory_tracker;
    }
    GpuRangeSet& GpuRanges() {
        return gpu_ranges;
    }
    Buffer& PageTableBuffer() {
        return *bda_buffer;
    }
    Buffer& GdsBuffer() {
        return *gds_buffer;
    }
    StreamBuffer& UploadBuffer() {
        return *upload_buffer;
    }
    u64 RegisteredBytes() const {
        return registered_bytes;
    }
    u64 Generation() const {
        return generation.load(std::memory_order_acquire);
    }
    u64 GcTrigger() const {
        return gc_trigger;
    }
    u64 HintHits() const {
        return hint_hits;
    }
    u64 HintMisses() const {
        return hint_misses;
    }
    const Common::LruCache<u32>& Lru() const {
        return lru;
    }
    u64 PendingDeletes();
    u64 GcReports() const {
        return gc_reports;
    }
    std::array<FaultJob, kFaultJobs>& FaultJobs() {
        return fault_jobs;
    }
    std::atomic<s32>& GuestWaiters() {
        return guest_waiters;
    }

private:
    Common::SlotId CreateBuffer(u64 address, u32 size);
    void JoinOverlap(Common::SlotId new_id, Common::SlotId old_id, bool accumulate);
    void Register(Common::SlotId id);
    void Unregister(Common::SlotId id);
    void ChangeRegister(Common::SlotId id, bool insert);
    Common::SlotId TakeSlot(u64 begin, u64 size);
    // The big-grow size and the mesh-buffer size that fits, each decided
    // once per process.
    u64 BigGrowLimit();
    u64 ProbedSize(u64 joined_sum);
    void GrowAhead(JoinPlan& plan, u64 begin, u64& end);
    // Zeroes [offset, offset + bytes) of the device-address page table.
    void FillTable(u64 offset, u64 bytes);
    // The census lines of a report (ORVANE_MEM_CENSUS).
    void MemCensus(const vk::PhysicalDeviceMemoryProperties& properties);

    // Slots whose deletion ran; freed by the command-processor thread. The
    // deletion callables hold the list, so one that runs after the cache
    // is gone touches nothing else.
    struct ReleasedSlots {
        std::mutex mutex;
        std::vector<u32> ids;
    };

    // Shared with the deletion callables, which may run on any thread that
    // pops the scheduler's pending operations.
    std::vector<Common::UniqueFunction<void>> pending_deletes;
    std::mutex pending_mutex;
    std::shared_ptr<ReleasedSlots> released_slots = std::make_shared<ReleasedSlots>();

    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    AmdGpu::Liverpool* liverpool;
    TextureCache* texture_cache;
    PageManager& page_manager;

    std::array<HintEntry, 4> hints{};
    u64 hint_generation = ~u64{0};
    u32 hint_fill = 0;
    u64 hint_hits = 0;
    u64 hint_misses = 0;
    u64 hint_mismatches = 0;

    u8 writer_code = 0;
    u64 writer_value = 0;

    std::unique_ptr<MemoryTracker> memory_tracker;
    std::unique_ptr<StreamBuffer> upload_buffer;
    std::atomic<u64> generation{0};
    std::unique_ptr<StreamBuffer> stream_buffer;
    std::unique_ptr<StreamBuffer> download_buffer;
    std::unique_ptr<StreamBuffer> device_buffer;
    std::unique_ptr<Buffer> gds_buffer;
    std::unique_ptr<Buffer> bda_buffer;
    Slots slots;
    u64 registered_bytes = 0;
    u64 gc_trigger = 0;
    u64 gc_tick = 0;
    Common::LruCache<u32> lru;
    GpuRangeSet gpu_ranges;
    std::map<u64, std::pair<u64, Common::SlotId>> registered_ranges;
    std::shared_mutex ranges_lock;
    BufferPageTable page_table;
    std::array<FaultJob, kFaultJobs> fault_jobs{};
    std::atomic<s32> guest_waiters{0};

    u64 creation_serial = 0;
    u64 grown_ahead = 0;

    u64 vma_video = 0;
    u64 vma_video_peak = 0;
    u64 driver_video = 0;
    u64 driver_video_peak = 0;
    u64 last_report_ns = 0;
    u64 gc_reports = 0;
    u64 gc_calls = 0;
    u64 census_reports = 0;
};

} // namespace VideoCore
