/*
 * Keeps GPU buffers that stand for ranges of guest memory, and a table of device addresses, one
 * per guest page, that shaders can read. A lookup goes through the page table; when no single
 * buffer covers the range, the overlapping buffers are joined into a larger one, their contents
 * are copied on the GPU and they are retired. Registering and unregistering change the page table,
 * the range map, the LRU list and the GPU table together, and raise a generation that voids hinted
 * lookups. A retired buffer leaves the lookups at once, but its slot is freed only after the
 * scheduler and the readback queues are done with it. The rest sizes very large buffers, picks the
 * readback queues, and reports memory use.
 */
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>

#include <vk_mem_alloc.h>

#include "common/assert.h"
#include "common/fault_monitor.h"
#include "common/io_file.h"
#include "common/logging/log.h"
#include "common/path_util.h"
#include "common/readback_offload.h"
#include "common/switches.h"
#include "video_core/renderer_vulkan/device/vk_device_rules.h"
#include "common/thread.h"
#include "core/startup_switches.h"
#include "interface/runtime_api.h"
#include "shader_recompiler/backend/spirv/native_layout.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "video_core/amdgpu/cp/liverpool.h"
#include "video_core/amdgpu/channel/cp_split.h"
#include "video_core/buffer_cache/readback/arena_prefetch.h"
#include "video_core/buffer_cache/cache/buffer_cache.h"
#include "video_core/buffer_cache/lanes/lane_war.h"
#include "video_core/buffer_cache/lanes/lane_write_census.h"
#include "video_core/buffer_cache/readback/readback_queue.h"
#include "video_core/buffer_cache/cache/cache_switches.h"
#include "video_core/buffer_cache/cache/fault_manager.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_memory_budget.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace VideoCore {

// Set by the constructor. The destructor clears it only if it still names the cache being
// destroyed.
std::atomic<BufferCache*> g_discard_cache{nullptr};
std::atomic<u64> g_np_disp{0};
std::atomic<u64> g_np_draw{0};
std::atomic<u64> g_census_vs{0};
std::atomic<u64> g_census_args{0};

namespace {

constexpr u64 kMiB = 1ull << 20;
constexpr u64 kGiB = 1ull << 30;
// CreateBuffer times and logs a join that reaches this size.
constexpr u64 kLargeJoin = 256 * kMiB;
// Room that must stay free in the driver's budget on top of a big buffer before it counts as
// fitting.
constexpr u64 kVideoMargin = 256 * kMiB;
// Smallest joined range for which ResolveOverlaps tries to grow ahead.
constexpr u64 kBigGrowSpan = kGiB;
// GrowAhead absorbs buffers below this size; one that reaches it ends the growth instead.
constexpr u64 kBigGrowTakeLimit = 64 * kMiB;
// 4 GiB less 64 KiB: a range grown ahead has to stay below this.
constexpr u64 kBigGrowSpanLimit = 0xFFFF0000ull;

// Transfer source and destination, uniform, storage, index, vertex and
// indirect buffer (0x1F3); the page table adds shader device address.
constexpr vk::BufferUsageFlags kCacheUsage =
    vk::BufferUsageFlagBits::eTransferSrc | vk::BufferUsageFlagBits::eTransferDst |
    vk::BufferUsageFlagBits::eUniformBuffer | vk::BufferUsageFlagBits::eStorageBuffer |
    vk::BufferUsageFlagBits::eIndexBuffer | vk::BufferUsageFlagBits::eVertexBuffer |
    vk::BufferUsageFlagBits::eIndirectBuffer | vk::BufferUsageFlagBits::eUniformTexelBuffer;
// Cached guest buffers are created with this usage too, because ChangeRegister writes their device
// addresses into the table.
constexpr vk::BufferUsageFlags kAddressedUsage =
    kCacheUsage | vk::BufferUsageFlagBits::eShaderDeviceAddress;

constexpr u64 kTransferRead = 0x800;
constexpr u64 kTransferWrite = 0x1000;
// A stage mask, not an access mask: it shares its value with kTransferWrite but belongs to a
// different set of Vulkan flags.
constexpr u64 kTransferStage = 0x1000;
constexpr u64 kMemoryReadWrite = 0x18000;

// The thread-assert counters: violations per site and the sites reported.
std::array<std::atomic<u64>, 32> g_thread_violations{};
// One bit per site, so that a site's first violation is logged once even when threads race.
std::atomic<u32> g_thread_reported{0};

// Monotonic time, fit for durations and intervals but not for dates.
u64 SteadyNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

// Puts the barriers that are present into a single call and records nothing if there are none. The
// array has room for two, so a caller may pass at most two.
void RecordBarriers(vk::CommandBuffer cmdbuf,
                    std::span<const std::optional<vk::BufferMemoryBarrier2>> wanted) {
    std::array<vk::BufferMemoryBarrier2, 2> barriers{};
    u32 count = 0;
    for (const auto& barrier : wanted) {
        if (barrier) {
            barriers[count++] = *barrier;
        }
    }
    if (count != 0) {
        cmdbuf.pipelineBarrier2(
            vk::DependencyInfo{{}, 0, nullptr, count, barriers.data(), 0, nullptr});
    }
}

} // namespace

void NoParticlesLog() {
    LOG_INFO(Render, "q40 NO_PARTICLES (diagnostic): skipped ASC dispatches {} card draws {}",
             g_np_disp.load(), g_np_draw.load());
}

// The first chunk is made here so that operator[] can use chunks.back() without a check for an
// empty list. The first level starts as null pointers, so a block costs memory only once a page in
// it is accessed.
BufferPageTable::BufferPageTable() : first{std::make_unique<Common::SlotId*[]>(kFirstLevel)} {
    chunks.push_back({0, std::make_unique<Common::SlotId[]>(kChunkBlocks * kBlockPages)});
}

// Returns a writable entry and creates its block on first use. The page is not checked against the
// first level's size, so the caller must keep it within the guest address space.
Common::SlotId& BufferPageTable::operator[](u64 page) {
    Common::SlotId*& block = first[page / kBlockPages];
    if (block == nullptr) [[unlikely]] {
        // A full chunk stays where it is and a new one is added. Block pointers go into the
        // chunks' own arrays, which do not move when the list of chunks grows.
        if (chunks.back().used == kChunkBlocks) {
            chunks.push_back({0, std::make_unique<Common::SlotId[]>(kChunkBlocks * kBlockPages)});
        }
        Chunk& chunk = chunks.back();
        block = chunk.ids.get() + chunk.used * kBlockPages;
        ++chunk.used;
        // A default id means that no buffer covers the page, the same value ChangeRegister writes
        // when it unregisters one.
        std::fill_n(block, kBlockPages, Common::SlotId{});
    }
    return block[page % kBlockPages];
}

// Decides from its arguments alone. The two-lane layout needs the switch, prebatching, offload, a
// readback queue and buffers that queue may use; then lane 0 is the graphics queue and lane 1 the
// readback queue. Failing that, a readback queue takes lane 0 by itself. Without one, lane 0 is
// the graphics queue if prebatching and offload are on; otherwise no lane is assigned. The lines
// are returned for the caller to log.
ReadbackLayout ChooseReadbackLayout(bool has_readback_queue, bool readback_shareable,
                                    bool has_retry_queue, bool fast_lane, char prebatch,
                                    bool offload) {
    ReadbackLayout layout;
    const bool wanted = fast_lane && prebatch != '0' && offload;
    if (wanted && has_readback_queue && readback_shareable) {
        layout.lane0 = ReadbackLane::Graphics;
        layout.lane1 = ReadbackLane::Readback;
        layout.lines.emplace_back(
            "ReadbackFastLane: completed-producer copies on a second queue, the rest prebatched");
        if (has_retry_queue) {
            layout.arena_retry = true;
            layout.lines.emplace_back(
                "ArenaRetryQueue: arena prefetch retry copies on their own queue");
        }
    } else if (has_readback_queue) {
        layout.lane0 = ReadbackLane::Readback;
    } else if (prebatch != '0' && offload) {
        layout.lane0 = ReadbackLane::Graphics;
        layout.lines.emplace_back("ReadbackPrebatch: copies of data no unsubmitted draw writes go "
                                  "ahead of the batch being recorded");
    }
    return layout;
}

// Takes the smaller of total less 1 GiB and total less 60% of the first 8 GiB, but never below 1
// GiB. For 8 GiB that is min(7, 8 - 4.8) = 3.2 GiB; for 24 GiB it is min(23, 19.2) = 19.2 GiB; for
// 1.5 GiB both terms fall under 1 GiB and the floor applies. An unknown total gives the floor as
// well.
u64 CollectionTrigger(std::optional<u64> total) {
    if (!total) {
        return kGiB;
    }
    const u64 m = std::min(*total, 8 * kGiB);
    // Compared first, because the unsigned subtraction would wrap for a total under 1 GiB.
    const u64 a = *total > kGiB ? *total - kGiB : 0;
    const u64 b = *total - std::min(*total, 6 * m / 10);
    return std::max(std::min(a, b), kGiB);
}

// Picks the size one big buffer is grown to, or 0 for no growing ahead. 0xF0000000 is 3.75 GiB,
// 0xC0000000 is 3 GiB and 0xB0000000 is 2.75 GiB. With tiers on and a heap below min_vram, a 6 GiB
// heap gives 2.75 GiB and an 8 GiB heap gives 3 GiB.
u64 BigGrowSize(const BigGrowInputs& in) {
    if (!in.enabled) {
        return 0;
    }
    // A simulated size counts when it is set and smaller than the real one, so it can lower the
    // heap but not raise it. The allocation limit below follows the same rule.
    const u64 heap = in.sim_vram != 0 && in.sim_vram < in.heap ? in.sim_vram : in.heap;
    u64 wanted = 0;
    // The 24 GiB RAM condition applies only with tiers on, and a RAM size of 0 counts as unknown
    // and passes.
    if (heap >= in.min_vram && (in.ram == 0 || in.ram >= 24 * kGiB || !in.tiers)) {
        wanted = 0xF0000000ull;
    } else if (in.tiers) {
        wanted = heap < 7 * kGiB ? 0xB0000000ull : 0xC0000000ull;
    }
    const u64 max =
        in.sim_max_alloc != 0 && in.sim_max_alloc < in.max_alloc ? in.sim_max_alloc : in.max_alloc;
    // A wanted size of 0 leaves here too, which is how a small heap without tiers turns growing
    // ahead off.
    if (wanted <= max) {
        return wanted;
    }
    // Without tiers there is no smaller size to step down to.
    if (!in.tiers) {
        return 0;
    }
    return max >= 0xB0000000ull ? 0xB0000000ull : std::min<u64>(wanted, 0xC0000000ull);
}

// Free bytes in the largest device-local heap by the driver's own budget, or nothing when that
// budget is not in use or no such heap exists. Callers treat the empty result differently:
// ProbedSize goes on and lets the allocation decide, while CreateBuffer then does not insist on
// video memory.
std::optional<u64> DeviceLocalFree(const Vulkan::Instance& instance) {
    if (!Vulkan::g_driver_budget.load(std::memory_order_relaxed)) {
        return std::nullopt;
    }
    vk::PhysicalDeviceMemoryProperties2 memory2;
    vk::PhysicalDeviceMemoryBudgetPropertiesEXT budget;
    memory2.pNext = &budget;
    instance.GetPhysicalDevice().getMemoryProperties2(&memory2);
    const auto& heaps = memory2.memoryProperties;
    std::optional<u32> largest;
    for (u32 i = 0; i < heaps.memoryHeapCount; ++i) {
        // The strict comparison keeps the first of two equally large heaps.
        if ((heaps.memoryHeaps[i].flags & vk::MemoryHeapFlagBits::eDeviceLocal) &&
            (!largest || heaps.memoryHeaps[i].size > heaps.memoryHeaps[*largest].size)) {
            largest = i;
        }
    }
    if (!largest) {
        return std::nullopt;
    }
    const u64 usage = budget.heapUsage[*largest];
    const u64 limit = budget.heapBudget[*largest];
    // Usage can be above the budget; that counts as nothing free, where a plain subtraction would
    // wrap to a huge value.
    const u64 free = usage > limit ? 0 : limit - usage;
    const u64 cap_mb = Switches().sim_driver_free_mb;
    // All ones means no simulated limit. Any other value is in MiB and can only lower the result.
    return cap_mb == ~u64{0} ? free : std::min(free, cap_mb * kMiB);
}

u64 BufferCache::BdaNumPages() {
    return Shader::BdaNumPages();
}

// When on, DeleteBuffer holds releases back until CommitDeletes; when off, they go to the
// scheduler at once.
bool BufferCache::DeleteAtNextDraw() {
    return Switches().delete_at_next_draw;
}

// The staging buffers and the page table buffer come first, since clearing the table records
// commands on it. The tracker, the fault manager and the readback queues follow, and the
// collection trigger gets its real value at the very end, after any ballast has been filled.
BufferCache::BufferCache(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_,
                         AmdGpu::Liverpool* liverpool_, TexelImageSource* texel_images_,
                         PageManager& page_manager_)
    : instance{instance_}, scheduler{scheduler_}, tick_source{*scheduler_.GetMasterSemaphore()},
      liverpool{liverpool_}, texel_images{texel_images_},
      shorten_vertex_buffers{Vulkan::Rules::BoundsVertexFetchByBuffer(instance_.GetDriverID())},
      own_indirect_indices{Vulkan::Rules::DropsIndirectIndexOffset(instance_.GetDriverID())},
      front_derive_mode{AmdGpu::CpSplit::FrontDerive()},
      front_derive_vi_skip{AmdGpu::CpSplit::FrontDeriveVertexInputSkip()},
      vb_repeat_stats_on{Common::Switch::Flag(Common::Switch::Env("ORVANE_VB_REPEAT_STATS"))},
      page_manager{page_manager_} {
    // A negative switch value is raised to 0 before the conversion to unsigned, which would
    // otherwise turn -1 into the largest mode number.
    GpuWriteLog::mode.store(static_cast<u32>(std::max(Core::Switches::fault_veto_exact, 0)),
                            std::memory_order_relaxed);
    upload_buffer =
        std::make_unique<StreamBuffer>(instance, scheduler, MemoryUsage::Upload, kUploadSize);
    // Gets device address usage only when g_native_seg is set.
    stream_buffer = std::make_unique<StreamBuffer>(
        instance, scheduler, MemoryUsage::Stream, kStreamSize,
        Shader::g_native_seg != 0
            ? vk::BufferUsageFlags{vk::BufferUsageFlagBits::eShaderDeviceAddress}
            : vk::BufferUsageFlags{});
    download_buffer =
        std::make_unique<StreamBuffer>(instance, scheduler, MemoryUsage::Download, kDownloadSize);
    device_buffer = std::make_unique<StreamBuffer>(instance, scheduler, MemoryUsage::DeviceLocal,
                                                   kDeviceStreamSize);
    // Needs memory the CPU can map, because it is cleared through MappedData further down.
    gds_buffer = std::make_unique<Buffer>(instance, scheduler, MemoryUsage::Stream, 0, kCacheUsage,
                                          kGdsSize);
    // One 64-bit device address per guest page, so entry n sits at byte n * 8.
    const u64 pages = BdaNumPages();
    bda_buffer = std::make_unique<Buffer>(instance, scheduler, MemoryUsage::DeviceLocal, 0,
                                          kAddressedUsage, pages * 8);
    gc_trigger = 0;
    prefetch_link->cache = this;
    if (PrefetchMode() != 0) {
        g_asc_label_prefetch.store(&AscLabelPrefetch, std::memory_order_release);
    }
    g_arena_cache_calls.store(&g_arena_cache_table, std::memory_order_release);
    // A release store, so that a thread loading the pointer with acquire sees what was written
    // before it.
    g_discard_cache.store(this, std::memory_order_release);
    ReadHostMirrorSettings();
    ReadObtainFixedSwitches();

    Vulkan::SetObjectName(instance.GetDevice(), gds_buffer->Handle(), "GDS Buffer");
    // Eight bytes per entry make pages * 8 / 2^20 = pages >> 17 megabytes, and pages of 16 KiB
    // make pages * 2^14 / 2^30 = pages >> 16 gigabytes. With 2^26 pages the line shows 512 MB and
    // 1024 GB.
    LOG_INFO(Render_Vulkan, "GPU page table: {} MB (covers {} GB of guest addresses)", pages >> 17,
             pages >> 16);
    Vulkan::SetObjectName(instance.GetDevice(), bda_buffer->Handle(), "BDA Page Table Buffer");
    // Pages no buffer covers read as a miss (0), never as stale memory.
    FillTable(0, pages * 8);

    memory_tracker = std::make_unique<MemoryTracker>(page_manager);
    // The cursor starts at the present tail, so whatever was logged before this cache was built
    // lies behind it.
    coherence_cursor = DirtyLog::tail_storage.load(std::memory_order_acquire);
    AmdGpu::CpSplit::g_dirty_log_tail.store(&DirtyLog::tail_storage, std::memory_order_release);
    g_lane_on = scheduler.IsAscLane();
    // The command processor's graphics labels feed the lane's waits.
    g_graphics_label_note.store(g_lane_on ? &NoteGraphicsLabel : nullptr,
                                std::memory_order_relaxed);
    fault_manager = std::make_unique<FaultManager>(instance, scheduler, *this, kPageBits,
                                                   Shader::Native::FaultBitmapPages);

    // Vulkan lets two queue families use an exclusive buffer only with an ownership transfer. The
    // readback queue can therefore copy from cache buffers directly if it is of the graphics
    // family or if the buffers are created for concurrent sharing.
    const bool shareable =
        instance.HasReadbackQueue() &&
        (instance.GetReadbackQueueFamilyIndex() == instance.GetGraphicsQueueFamilyIndex() ||
         MakeBufferCreateParams(instance, vk::BufferUsageFlagBits::eTransferDst).sharing ==
             vk::SharingMode::eConcurrent);
    const ReadbackLayout layout =
        ChooseReadbackLayout(instance.HasReadbackQueue(), shareable, instance.HasRetryQueue(),
                             Switches().readback_fast_lane, Core::Switches::readback_prebatch,
                             Common::ReadbackOffload::g_enabled);
    for (const std::string& line : layout.lines) {
        LOG_INFO(Render, "{}", line);
    }
    // The readback queues of the layout: on the graphics queue (its submit
    // mutex held around their submissions) or on the readback family.
    const auto make_queue = [&](ReadbackLane lane) -> std::shared_ptr<ReadbackQueue> {
        if (lane == ReadbackLane::Graphics) {
            return std::make_shared<ReadbackQueue>(instance, instance.GetGraphicsQueue(),
                                                   instance.GetGraphicsQueueFamilyIndex(),
                                                   &Vulkan::Scheduler::submit_mutex);
        }
        if (lane == ReadbackLane::Readback) {
            const vk::Queue queue = instance.GetReadbackQueue();
            // The readback queue can be the very same queue as the graphics one. Vulkan wants
            // submissions to one queue serialised by the application, so the scheduler's submit
            // mutex is passed along in that case.
            const bool shared = queue == instance.GetGraphicsQueue();
            return std::make_shared<ReadbackQueue>(
                instance, queue, instance.GetReadbackQueueFamilyIndex(),
                shared ? &Vulkan::Scheduler::submit_mutex : nullptr);
        }
        // An unassigned lane stays a null queue, so code that walks readback_queues has to test
        // each entry, as DeleteBuffer does.
        return nullptr;
    };
    SetReadbackQueue(0, make_queue(layout.lane0));
    SetReadbackQueue(1, make_queue(layout.lane1));
    // The third queue exists only beside the two-lane layout. It is a queue of its own in the
    // readback family and gets no mutex.
    if (layout.arena_retry) {
        SetReadbackQueue(2, std::make_shared<ReadbackQueue>(instance, instance.GetRetryQueue(),
                                                            instance.GetReadbackQueueFamilyIndex(),
                                                            nullptr));
    }
    // The destructor stops the poller under this same flag, so the flag must not change during the
    // cache's life.
    if (Common::ReadbackOffload::g_latency_enabled) {
        StartTickPoller(*scheduler.GetMasterSemaphore());
    }
    if (Common::ReadbackOffload::g_enabled || Common::ReadbackOffload::g_verify_enabled ||
        Common::ReadbackOffload::g_profile_enabled) {
        LOG_INFO(Render, "ReadbackOffload: offload={} verify={} profile={}",
                 Common::ReadbackOffload::g_enabled, Common::ReadbackOffload::g_verify_enabled,
                 Common::ReadbackOffload::g_profile_enabled);
    }

    // Cleared by the CPU through the mapping, so no fill command is recorded for it.
    std::memset(gds_buffer->MappedData(), 0, kGdsSize);

    if (const std::span<const vk::Buffer> ballast = instance.GetBallastBuffers();
        !ballast.empty()) {
        // Writing the ballast makes the driver commit its memory.
        {
            // The inner scope gives the borrowed command buffer back before Finish submits the
            // fills and waits for them.
            const auto borrow = scheduler.BorrowCommandBuffer();
            for (const vk::Buffer buffer : ballast) {
                borrow.Get().fillBuffer(buffer, 0, VK_WHOLE_SIZE, 0x5A5A5A5A);
            }
        }
        scheduler.Finish();
        LOG_WARNING(Render_Vulkan, "ORVANE_SIM_VRAM_MB: ballast filled; {}",
                    HeapBudgetSummary(instance.GetAllocator()));
    }

    // Without memory budget support the total is unknown and the trigger becomes 1 GiB.
    gc_trigger = CollectionTrigger(instance.IsMemoryBudgetSupported()
                                       ? std::optional<u64>{instance.GetTotalMemoryBudget()}
                                       : std::nullopt);
}

// Ends the sources of work before the memory they use: lane uploads, recording, prefetching and
// fault downloads come first, then the wait for the GPU, then the global pointers and the
// deletions still queued. Moving a step forward could free memory that a job or the GPU still
// reads.
BufferCache::~BufferCache() {
    // The lane's upload jobs go first: they read into this cache's staging
    // memory, and the segments queued behind them reach their queue.
    StopLaneUploads();
    scheduler.DrainRecording();
    // The prefetch waiters end first: their queued records are served (no
    // copy is left running into a staging buffer), their publications are
    // dropped, and the prefetch jobs left go with them.
    scheduler.Flush();
    EndPrefetching();
    fault_submitter.reset();
    // A job in any state but JobFree, or a guest thread still waiting, would go on to use members
    // that are about to be destroyed.
    const bool in_flight =
        std::ranges::any_of(fault_jobs, [](const FaultJob& job) { return job.state != JobFree; });
    const s32 waiters = guest_waiters.load();
    ASSERT_MSG(!in_flight && waiters == 0,
               "BufferCache destroyed with fault downloads in flight ({} guest waiters)", waiters);
    // The buffers go with the cache: submit what was recorded with them and
    // wait until the GPU no longer uses them.
    scheduler.Finish();
    if (Common::ReadbackOffload::g_latency_enabled) {
        StopTickPoller();
    }
    // The exchange compares against this copy and overwrites it on failure, hence a local. It
    // clears the pointer only if no other cache has published itself since, and the hooks below
    // are withdrawn only if no cache is left to serve them.
    BufferCache* self = this;
    g_discard_cache.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
    if (g_discard_cache.load(std::memory_order_acquire) == nullptr) {
        g_asc_label_prefetch.store(nullptr, std::memory_order_release);
        g_arena_cache_calls.store(nullptr, std::memory_order_release);
    }
    std::scoped_lock lock{pending_mutex};
    // The queued releases are dropped without being run: they would only hand slot numbers back,
    // and the slots go with the cache.
    pending_deletes.clear();
    has_pending_deletes.store(false, std::memory_order_relaxed);
}

// Zeroes part of the GPU table. Both arguments are in bytes, so pages 3 and 4 are offset 24 and
// length 16. An empty fill is not valid in Vulkan and is skipped, and a fill is not allowed while
// rendering is active, which is why rendering ends first.
void BufferCache::FillTable(u64 offset, u64 bytes) {
    if (bytes == 0) {
        return;
    }
    scheduler.EndRendering();
    const auto before =
        bda_buffer->GetBarrier(kTransferWrite, kTransferStage, static_cast<u32>(offset));
    const vk::Buffer handle = bda_buffer->Handle();
    // The lambda holds values and no reference to the cache or to the caller's data, so it does
    // not matter when the scheduler runs it.
    scheduler.Record([before, handle, offset, bytes](vk::CommandBuffer cmdbuf) {
        const std::array wanted{before};
        RecordBarriers(cmdbuf, wanted);
        cmdbuf.fillBuffer(handle, offset, bytes, 0);
    });
}

// Writes entry k to page first + k by way of the upload buffer. Three entries from page 100 become
// 24 bytes at offset 800. The entries are copied to staging before the call returns, so the caller
// may free them afterwards.
void BufferCache::WriteDeviceAddresses(u64 first, std::span<const u64> entries) {
    const u64 bytes = entries.size_bytes();
    const auto [data, source_offset] = upload_buffer->Map(bytes, 8);
    std::memcpy(data, entries.data(), bytes);
    upload_buffer->Commit();
    scheduler.EndRendering();
    const auto before =
        bda_buffer->GetBarrier(kTransferWrite, kTransferStage, static_cast<u32>(first * 8));
    const vk::Buffer source = upload_buffer->Handle();
    const vk::Buffer target = bda_buffer->Handle();
    scheduler.Record([=](vk::CommandBuffer cmdbuf) {
        const std::array wanted{before};
        RecordBarriers(cmdbuf, wanted);
        cmdbuf.copyBuffer(source, target, vk::BufferCopy{source_offset, first * 8, bytes});
    });
}

u64 BufferCache::ProcessFaultBuffer() {
    return fault_manager->ProcessFaultBuffer();
}

void BufferCache::ProcessFaultSlots() {
    fault_manager->ProcessReadySlots();
}

// Counts calls made off the command processor's thread. It does nothing when the switch is off,
// when there is no liverpool, or when the thread is the command processor or acts for it. It only
// logs and does not stop the caller.
void BufferCache::CheckCpThread(u32 site) {
    if (!Core::Switches::thread_assert || liverpool == nullptr || liverpool->IsCpThread() ||
        Common::FaultMonitor::t_is_cp_thread || Common::FaultMonitor::t_acting_cp) {
        return;
    }
    // Keeps the number inside the 32 counters and the shift below 32.
    site &= 31;
    const u64 n = g_thread_violations[site].fetch_add(1, std::memory_order_relaxed) + 1;
    const u32 bit = 1u << site;
    // fetch_or returns the old bits, so exactly one thread finds the bit clear and writes the
    // critical line. Later violations are logged when the count is a power of two, which keeps a
    // frequent one from flooding the log.
    if ((g_thread_reported.fetch_or(bit, std::memory_order_acq_rel) & bit) == 0) {
        LOG_CRITICAL(Render,
                     "ThreadAssert: buffer_ranges {} off the command processor, thread '{}'",
                     site == 0 ? "edited (ChangeRegister)" : "walked (ForEachBufferInRange)",
                     Common::GetCurrentThreadName());
    } else if (std::has_single_bit(n)) {
        LOG_WARNING(Render, "ThreadAssert: site {} violations={}", site, n);
    }
}

void BufferCache::Register(Common::SlotId id) {
    ChangeRegister(id, true);
}

void BufferCache::Unregister(Common::SlotId id) {
    ChangeRegister(id, false);
}

// Registering and unregistering share this routine so that they touch the same pages, bytes and
// table entries. A buffer's address and size must not change while it is registered, or the
// removal would miss part of what the insertion wrote.
void BufferCache::ChangeRegister(Common::SlotId id, bool insert) {
    CheckCpThread(0);
    // Raised for both directions, which makes FindBufferHinted drop the ranges it remembers.
    generation.fetch_add(1, std::memory_order_acq_rel);
    Buffer& buffer = slots[id];
    const u64 address = buffer.CpuAddr();
    const u64 size = buffer.SizeBytes();
    const u64 first = address >> kPageBits;
    // Rounds up so that a partly used last page is included. With 16 KiB pages, address 0x8000 and
    // size 0x5000 give first = 2 and end = 4, so pages 2 and 3, and a rounded size of 0x8000.
    const u64 end = (address + size + kPageSize - 1) >> kPageBits;
    const u64 rounded = (size + kPageSize - 1) & ~(kPageSize - 1);
    for (u64 page = first; page < end; ++page) {
        // Entries are overwritten without a look at what they hold. Buffers to be replaced must
        // therefore be unregistered before the new one is registered, or their removal would wipe
        // the new buffer's entries.
        page_table[page] = insert ? id : Common::SlotId{};
    }
    const u64 table_pages = BdaNumPages();
    if (insert) {
        registered_bytes += rounded;
        buffer.lru_id = lru.NewItem();
        lru.Insert(buffer.lru_id, id.index, gc_tick);
        // A device without buffer device addresses has no table to write.
        if (first < table_pages && buffer.buffer.address != 0) {
            // Clips to the end of the GPU table, which can cover fewer pages than the guest
            // address space. The CPU page table still gets all the pages.
            const u64 count = std::min(end - first, table_pages - first);
            std::vector<u64> entries(count);
            const u64 base = buffer.BufferDeviceAddress();
            for (u64 k = 0; k < count; ++k) {
                entries[k] = base + k * kPageSize;
            }
            WriteDeviceAddresses(first, entries);
        }
        if (first >= table_pages || end > table_pages) {
            static std::once_flag warned;
            // One warning per process, whichever buffer is the first to pass the table's end.
            std::call_once(warned, [&] {
                LOG_WARNING(Render_Vulkan,
                            "GPU page table: a buffer at {:#x} is above the table (ORVANE_PT_BITS) "
                            "- GPU pointer reads there see a miss",
                            address);
            });
        }
    } else {
        registered_bytes -= rounded;
        lru.Free(buffer.lru_id);
        if (first < table_pages) {
            // Zeroed entries make later GPU pointer reads of these pages a miss instead of an
            // address in a buffer that is going away.
            FillTable(first * 8, (std::min(end, table_pages) - first) * 8);
        }
    }
    // Created unlocked and taken only when the switch is on. It excludes the shared lock that
    // IsRegionRegistered takes under the same switch.
    std::unique_lock lock{ranges_lock, std::defer_lock};
    if (Core::Switches::buffer_ranges_lock) {
        lock.lock();
    }
    if (insert) {
        // The key is the first address and the value holds the address just past the end.
        // Registered buffers do not overlap, and the neighbour search in IsRegionRegistered relies
        // on that.
        registered_ranges[address] = {address + size, id};
    } else {
        registered_ranges.erase(address);
    }
}

// True if a buffer touches the range at all, not only if one covers it whole. An empty range
// touches nothing.
bool BufferCache::IsRegionRegistered(u64 address, u64 size) {
    if (size == 0) {
        return false;
    }
    // A short range is answered from the page table without the lock. The size limit bounds the
    // number of pages walked: 64 MiB is 4096 pages of 16 KiB, plus one if the start is not
    // aligned.
    if (Core::Switches::buffer_ranges_lock_second && size <= 64 * kMiB &&
        address + size <= kAddressLimit) {
        for (u64 page = address >> kPageBits; page <= (address + size - 1) >> kPageBits; ++page) {
            if (page_table.Find(page)) {
                return true;
            }
        }
        return false;
    }
    std::shared_lock lock{ranges_lock, std::defer_lock};
    if (Core::Switches::buffer_ranges_lock) {
        lock.lock();
    }
    // upper_bound finds the first buffer that starts after the address. The one before it overlaps
    // if it ends past the address; failing that, the one found overlaps if it starts before the
    // range ends. A buffer over [0x10000, 0x14000) does not touch a range that starts at 0x14000,
    // as ends are exclusive.
    auto it = registered_ranges.upper_bound(address);
    if (it != registered_ranges.begin()) {
        const auto before = std::prev(it);
        if (before->second.first > address) {
            return true;
        }
    }
    return it != registered_ranges.end() && it->first < address + size;
}

// Returns a buffer that holds the whole range, and creates one if need be. Creation can join and
// delete existing buffers, so ids and references taken earlier may be stale after this call.
Common::SlotId BufferCache::FindBuffer(u64 address, u32 size) {
    ASSERT(address != 0);
    // Guest ranges end at 2^40: the page table has no room beyond.
    ASSERT_MSG(address < kAddressLimit, "FindBuffer: address {:#x} beyond the guest address space",
               address);
    // Cuts the range at the guest limit. The difference is smaller than the 32-bit size it
    // replaces, so the cast loses nothing.
    if (address + size > kAddressLimit) [[unlikely]] {
        size = static_cast<u32>(kAddressLimit - address);
    }
    const Common::SlotId id = page_table.Find(address >> kPageBits);
    if (id) {
        const Buffer& buffer = slots[id];
        // Owning the first page is not enough, as the buffer may end before the range does. In
        // that case CreateBuffer joins it into a larger one.
        if (address >= buffer.CpuAddr() &&
            address + size <= buffer.CpuAddr() + buffer.SizeBytes()) {
            return id;
        }
    }
    return CreateBuffer(address, size);
}

// FindBuffer with a small memory of recent buffer ranges. The hints hold for a single generation,
// since a buffer registered or removed in between may have changed which one covers an address.
Common::SlotId BufferCache::FindBufferHinted(u64 address, u32 size) {
    if (Generation() == hint_generation) {
        for (const HintEntry& hint : hints) {
            if (hint.begin <= address && address + size <= hint.end) {
                ++hint_hits;
                // Mode 2 checks the hints: FindBuffer runs on a hit as well, and its answer is the
                // one returned.
                if (g_lean_bind != 2) {
                    return hint.id;
                }
                const Common::SlotId found = FindBuffer(address, size);
                if (found != hint.id) {
                    if (++hint_mismatches <= 20) {
                        LOG_ERROR(Render,
                                  "LeanBind verify: hint {} vs FindBuffer {} at {:#x}+{:#x}",
                                  hint.id.index, found.index, address, size);
                    }
                    // Makes the next call pass over the hints, after which they are cleared and
                    // filled anew.
                    hint_generation = ~u64{0};
                }
                return found;
            }
        }
    }
    ++hint_misses;
    const Common::SlotId id = FindBuffer(address, size);
    // Compared again after FindBuffer, because creating a buffer raises the generation. Older
    // hints are thrown out before the new one is stored under the current number.
    if (Generation() != hint_generation) {
        hints.fill(HintEntry{});
        hint_generation = Generation();
    }
    const Buffer& buffer = slots[id];
    // Stores the buffer's whole range, not the requested one, so other requests inside the same
    // buffer hit too. The oldest entry is replaced in turn.
    hints[hint_fill % hints.size()] = {buffer.CpuAddr(), buffer.CpuAddr() + buffer.SizeBytes(), id};
    ++hint_fill;
    return id;
}

// Finds the largest big-buffer size that really fits in video memory. The search runs once per
// process with the first caller's joined_sum, and later calls get the same answer whatever they
// pass.
u64 BufferCache::ProbedSize(u64 joined_sum) {
    static const u64 probed = [&] {
        const u64 size = BigGrowLimit();
        const u64 fail_above_mb = Switches().big_grow_probe_fail_above_mb;
        // Sizes to try, largest first. A limit of 3.75 GiB gives 3.75, 3 and 2.75 GiB; 3 GiB gives
        // 3 and 2.75; 2.75 GiB gives 2.75 and 2.5.
        boost::container::small_vector<u64, 3> candidates{size};
        if (size > 0xC0000000ull) {
            candidates.insert(candidates.end(), {0xC0000000ull, 0xB0000000ull});
        } else if (size > 0xB0000000ull) {
            candidates.push_back(0xB0000000ull);
        } else {
            candidates.push_back(0xA0000000ull);
        }
        for (const u64 g : candidates) {
            // For testing, a size above the given limit is swapped for a 64 GiB request, which
            // makes the step down happen on a machine where the size would fit.
            const u64 f = fail_above_mb != 0 && g > fail_above_mb * kMiB ? 64 * kGiB : g;
            const auto free = DeviceLocalFree(instance);
            // Counts part of the joined buffers' memory as coming back, at most a quarter of the
            // new size. For 3 GiB with 1 GiB joined the credit is 0.75 GiB, so 3 + 0.25 - 0.75 =
            // 2.5 GiB must be free. An unknown free amount passes and leaves the decision to the
            // probe.
            const bool margin = !free || *free + std::min(f / 4, joined_sum) >= f + kVideoMargin;
            u32 heap = 0;
            bool fits = false;
            bool elsewhere = false;
            if (margin) {
                const bool probe = ProbeBufferAllocation(
                    instance, MemoryUsage::DeviceLocal, kAddressedUsage, f, heap, free.has_value());
                // A probe can succeed in a heap that is not device-local. That counts as not
                // fitting, because the buffer would live in system memory.
                const bool local =
                    probe && (instance.GetMemoryProperties().memoryHeaps[heap].flags &
                              vk::MemoryHeapFlagBits::eDeviceLocal);
                fits = local;
                elsewhere = probe && !local;
            }
            if (fits) {
                LOG_INFO(Render_Vulkan, "BIG_GROW: the {} MB mesh buffer fits (heap {}){}; {}",
                         g >> 20, heap, g < candidates.front() ? " - stepped down" : "",
                         DriverBudgetSummary(instance.GetAllocator()));
                return g;
            }
            LOG_WARNING(
                Render_Vulkan,
                "BIG_GROW: a {} MB mesh buffer does not fit in video memory{}{}; {}; {}; {}",
                f >> 20,
                free && !margin ? " (over the driver's budget with a 256 MB margin)"
                : elsewhere     ? " (it would land in system memory)"
                                : "",
                f != g ? " (test: ORVANE_BIG_GROW_PROBE_FAIL_ABOVE_MB)" : "",
                HeapBudgetSummary(instance.GetAllocator()),
                DriverBudgetSummary(instance.GetAllocator()), "");
        }
        // The 0 is kept like any other result, so GrowAhead does nothing for the rest of the run.
        LOG_WARNING(Render_Vulkan, "BIG_GROW: no mesh buffer size fits - the old growth path (the "
                                   "mesh memory regrows as blocks stream in)");
        return u64{0};
    }();
    return probed;
}

// Collects the buffers that touch the range and widens the range to cover each of them whole. A
// collected buffer is marked is_picked, so its other pages are skipped, and the mark is left set:
// the caller has to join and delete every buffer in the plan.
BufferCache::JoinPlan BufferCache::ResolveOverlaps(u64 begin, u64 size) {
    JoinPlan plan;
    u64 end = std::min(begin + size, kAddressLimit);
    // Reached for an address inside the first page, since FindBuffer rejects only zero itself.
    // Nothing is joined then.
    if (begin == 0) {
        plan.end = end;
        return plan;
    }
    s32 score = 0;
    // The end is read anew on each step, so a buffer that extends the range also extends the walk.
    // Widening downward to a buffer's start needs no second walk, because the pages in between
    // belong to that same buffer.
    for (u64 page = begin >> kPageBits; page < (end + kPageSize - 1) >> kPageBits; ++page) {
        const Common::SlotId id = page_table.Find(page);
        if (!id) {
            continue;
        }
        Buffer& buffer = slots[id];
        if (buffer.is_picked != 0) {
            continue;
        }
        plan.ids.push_back(id);
        buffer.is_picked = 1;
        score += buffer.stream_score;
        const u64 b0 = buffer.CpuAddr();
        const u64 b1 = b0 + buffer.SizeBytes();
        // Each join raises the score of the buffer it makes, so a high sum marks a range that
        // keeps growing. At kLeapScore the range is stretched by kLeap beyond the buffer, on each
        // side where that buffer sticks out, so that the next growth steps already fall inside.
        // This happens at most once per plan.
        if (!plan.stream_leap && score >= kLeapScore) {
            plan.stream_leap = true;
            if (b1 > end) {
                end = b1 + kLeap > kAddressLimit ? kAddressLimit : b1 + kLeap;
            }
            if (b0 < begin) {
                // A buffer below the lowest leap begin is still covered.
                begin = b0 < kLowestLeapBegin + kLeap ? std::min(b0, kLowestLeapBegin) : b0 - kLeap;
                // A leap goes below the buffer's own start, over pages not yet looked at. The
                // loop's increment lands on the page of the new begin, and buffers already picked
                // are skipped on the way.
                page = (begin >> kPageBits) - 1;
            }
            continue;
        }
        begin = std::min(begin, b0);
        end = std::max(end, b1);
    }
    const u64 big = BigGrowLimit();
    if (big != 0 && !plan.ids.empty() && end - begin >= kBigGrowSpan) {
        // Set even if GrowAhead then leaves the end where it is. CreateBuffer reads it to decide
        // whether to insist on video memory.
        plan.big_grow = true;
        GrowAhead(plan, begin, end);
    }
    plan.begin = begin;
    plan.end = end;
    return plan;
}

// Gathers the inputs of BigGrowSize from the device and the switches, once per process. A result
// of 0 means that ranges are not grown ahead.
u64 BufferCache::BigGrowLimit() {
    static const u64 size = [this] {
        const CacheSwitches& sw = Switches();
        const auto& heaps = instance.GetMemoryProperties();
        u64 heap = 0;
        for (u32 i = 0; i < heaps.memoryHeapCount; ++i) {
            if (heaps.memoryHeaps[i].flags & vk::MemoryHeapFlagBits::eDeviceLocal) {
                heap = std::max<u64>(heap, heaps.memoryHeaps[i].size);
            }
        }
        const BigGrowInputs in{sw.big_grow,
                               heap,
                               instance.GetSimVramBytes(),
                               sw.big_grow_min_vram_mb * kMiB,
                               sw.big_grow_tiers,
                               Common::PhysicalRamBytes(),
                               instance.GetVk11Properties().maxMemoryAllocationSize,
                               sw.sim_max_alloc_mb * kMiB};
        const u64 result = BigGrowSize(in);
        if (sw.big_grow) {
            // Repeats the choice between real and simulated values made in BigGrowSize, so that
            // the log shows the figures the decision used.
            const u64 shown_heap = in.sim_vram != 0 && in.sim_vram < heap ? in.sim_vram : heap;
            const u64 max = in.sim_max_alloc != 0 && in.sim_max_alloc < in.max_alloc
                                ? in.sim_max_alloc
                                : in.max_alloc;
            LOG_INFO(Render_Vulkan,
                     "BIG_GROW: largest device-local heap {} MiB{} (3.75 GB needs >= {} MiB and "
                     ">= 24 GB RAM, RAM {} MB, tiers {}), max allocation {} MiB -> {} MB{}",
                     shown_heap / kMiB, in.sim_vram != 0 ? " (SIMULATED, ORVANE_SIM_VRAM_MB)" : "",
                     in.min_vram / kMiB, in.ram / kMiB, in.tiers ? "on" : "off", max / kMiB,
                     result / kMiB,
                     result != 0 ? " - one mesh buffer sized once"
                                 : " - OFF: fallback to the old growth path");
        }
        return result;
    }();
    return size;
}

// Moves the end of a big range forward over mapped guest memory, up to the probed size, so that
// blocks streamed in later land in the same buffer instead of forcing another large copy. Either
// the end and the extra buffers are both taken over, or the plan stays as it was.
void BufferCache::GrowAhead(JoinPlan& plan, u64 begin, u64& end) {
    u64 joined_sum = 0;
    for (const Common::SlotId id : plan.ids) {
        joined_sum += slots[id].SizeBytes();
    }
    const u64 probed = ProbedSize(joined_sum);
    if (probed == 0 || !runtime_memory_is_mapped(begin, 1)) {
        return;
    }
    // Used as a length from begin. If it does not reach past the present end there is nothing to
    // gain.
    const u64 mapped = runtime_memory_clamp(begin, probed);
    if (mapped <= end - begin) {
        return;
    }
    // Rounded down so that the buffer ends on a page boundary. The rounding can bring the target
    // back to the present end, hence the second check.
    u64 target = (begin + mapped) & ~(kPageSize - 1);
    if (target <= end) {
        return;
    }
    boost::container::small_vector<Common::SlotId, 16> extra;
    for (u64 page = (end + kPageSize - 1) >> kPageBits; page < target >> kPageBits; ++page) {
        const Common::SlotId id = page_table.Find(page);
        if (!id || slots[id].is_picked != 0) {
            continue;
        }
        Buffer& buffer = slots[id];
        // A large buffer would make the copy expensive, so growth stops where it starts. For one
        // that starts before the end, the target drops to the end or lower and the test after the
        // loop rejects the growth.
        if (buffer.SizeBytes() >= kBigGrowTakeLimit || buffer.CpuAddr() < end) {
            target = buffer.CpuAddr() & ~(kPageSize - 1);
            break;
        }
        buffer.is_picked = 1;
        extra.push_back(id);
        // A small buffer that crosses the target has to be covered whole, since a join copies all
        // of it.
        target = std::max(target, buffer.CpuAddr() + buffer.SizeBytes());
    }
    if (target > end && target - begin < kBigGrowSpanLimit) {
        plan.ids.insert(plan.ids.end(), extra.begin(), extra.end());
        ++grown_ahead;
        end = target;
        return;
    }
    // Growth was refused, so the marks set in this call are taken back. Left set, they would make
    // later ResolveOverlaps calls skip these buffers.
    for (const Common::SlotId id : extra) {
        slots[id].is_picked = 0;
    }
}

// Erases the slots whose deletions have completed before it takes a new one, so their memory is
// given back ahead of the allocation.
Common::SlotId BufferCache::TakeSlot(u64 begin, u64 size) {
    ReleaseDeletedSlots();
    return slots.insert(instance, scheduler, MemoryUsage::DeviceLocal, begin, kAddressedUsage,
                        size);
}

// Plans the range, allocates, copies the old buffers in, and registers last. Registration has to
// follow the joins, because each join unregisters a buffer and clears pages that the new one
// covers too.
Common::SlotId BufferCache::CreateBuffer(u64 address, u32 size) {
    // The range is widened to whole pages. With 16 KiB pages, address 0x12345 and size 0x100
    // become [0x10000, 0x14000).
    const u64 begin = address & ~(kPageSize - 1);
    const u64 aligned_end = (address + size + kPageSize - 1) & ~(kPageSize - 1);
    const JoinPlan plan = ResolveOverlaps(begin, aligned_end - begin);
    // The union of the joined buffers may pass 4 GiB: keep its full size.
    const u64 new_size = plan.end - plan.begin;
    const bool large = new_size >= kLargeJoin && !plan.ids.empty();
    u64 joined_sum = 0;
    u64 largest = 0;
    for (const Common::SlotId id : plan.ids) {
        joined_sum += slots[id].SizeBytes();
        largest = std::max(largest, slots[id].SizeBytes());
    }
    const u64 start_ns = large ? SteadyNs() : 0;
    // Lives just around the allocation in TakeSlot, so other allocations are not affected. It is
    // used only if the driver's budget is known and has room by the same rule as in ProbedSize.
    std::optional<RequireVideoMemory> video_memory;
    if (plan.big_grow) {
        const auto free = DeviceLocalFree(instance);
        if (free && *free + std::min(new_size / 4, joined_sum) >= new_size + kVideoMargin) {
            video_memory.emplace();
        }
    }
    const Common::SlotId id = TakeSlot(plan.begin, new_size);
    video_memory.reset();
    // Counts up with each creation, so no two buffers of this cache share a serial.
    slots[id].serial = ++creation_serial;
    for (const Common::SlotId old_id : plan.ids) {
        // After a leap the old scores are not carried over, so the new buffer has to be joined
        // several more times before it leaps again.
        JoinOverlap(id, old_id, !plan.stream_leap);
    }
    if (large) {
        LOG_INFO(
            Render_Vulkan,
            "BigJoin: new buffer [{:#x}, +{:#x}) ({} MB) from {} joined (largest {} MB, copy {} "
            "MB on the GPU), wanted [{:#x}, +{:#x}), stream leap {}, CPU {:.2f} ms, tick {}, "
            "grown ahead so far {}; VMA {}",
            plan.begin, new_size, new_size >> 20, plan.ids.size(), largest >> 20, joined_sum >> 20,
            begin, aligned_end - begin, plan.stream_leap, (SteadyNs() - start_ns) / 1e6,
            scheduler.CurrentTick(), grown_ahead, HeapBudgetSummary(instance.GetAllocator()));
    }
    Register(id);
    // After a coherence point the read bindings no longer check: a new
    // buffer takes the guest's bytes now.
    if (g_native_coherent != 0 && native_coherent != 0) {
        // SynchronizeBuffer takes a 32-bit size while a joined buffer can pass 4 GiB, so the work
        // goes in pieces of at most 2 GiB: 5 GiB is done as 2, 2 and 1. The part above the guest
        // limit is left out.
        ++coherent_stats.created;
        Buffer& created = slots[id];
        const u64 size = std::min(created.SizeBytes(), kAddressLimit - created.CpuAddr());
        for (u64 done = 0; done < size;) {
            const u64 piece = std::min<u64>(size - done, 1ull << 31);
            SynchronizeBuffer(created, created.CpuAddr() + done, static_cast<u32>(piece), false,
                              false);
            done += piece;
        }
    }
    return id;
}

// Copies one old buffer into the new one and deletes it. The source must lie wholly inside the
// target: its offset there is the difference of their guest addresses, so a source at 0x18000 in a
// target at 0x10000 is copied to 0x8000.
void BufferCache::JoinOverlap(Common::SlotId new_id, Common::SlotId old_id, bool accumulate) {
    // The caller's pair is put back at the end, so a join in the middle of other work does not
    // change who that work is attributed to.
    const u8 saved_code = std::exchange(writer_code, 6);
    const u64 saved_value = std::exchange(writer_value, 0);
    Buffer& target = slots[new_id];
    Buffer& source = slots[old_id];
    const u64 tick = scheduler.CurrentTick();
    // The target is stamped for reading and writing, the source for reading only, because the copy
    // does not write to it.
    if (g_record_stream == 0) {
        StampUse(target.read_tick, target.prev_read_tick, tick);
        StampUse(target.write_tick, target.prev_write_tick, tick);
        StampUse(source.read_tick, source.prev_read_tick, tick);
    }
    if (GfxAccessNotesOn()) {
        target.NoteGfxWholeAccess(tick, 6);
        source.NoteGfxWholeAccess(tick, 6);
    }
    if (accumulate) {
        // Each join adds one on top of the inherited score. Joining buffers with scores 3 and 0
        // adds 4 and 1, 5 in total.
        target.stream_score += source.stream_score + 1;
    }
    const u64 dst_offset = source.CpuAddr() - target.CpuAddr();
    const vk::BufferCopy region{0, dst_offset, source.SizeBytes()};
    NoteBatchWrite(source.CpuAddr(), source.SizeBytes());
    scheduler.EndRendering();
    {
        const auto borrow = scheduler.BorrowCommandBuffer();
        const vk::CommandBuffer cmdbuf = *borrow;
        const std::array before{
            source.GetBarrier(kTransferRead, kTransferStage),
            target.GetBarrier(kTransferWrite, kTransferStage, static_cast<u32>(dst_offset))};
        RecordBarriers(cmdbuf, before);
        cmdbuf.copyBuffer(source.Handle(), target.Handle(), region);
        // Makes the copied bytes visible to later reads and writes in any stage, since the new
        // buffer can next be used as vertex, index, uniform or storage data.
        const std::array after{
            source.GetBarrier(kMemoryReadWrite, kAllCommandsStage),
            target.GetBarrier(kMemoryReadWrite, kAllCommandsStage, static_cast<u32>(dst_offset))};
        RecordBarriers(cmdbuf, after);
        // Done after the copy is recorded, so that the release of the source queues up behind the
        // work that reads it.
        DeleteBuffer(old_id);
    }
    writer_code = saved_code;
    writer_value = saved_value;
}

void BufferCache::DeleteBuffer(Common::SlotId id) {
    // Guest-submit jobs over the buffer are submitted now; the slot is
    // released once the readback queues' batches submitted so far (which
    // may copy from it) are done too.
    CloseGuestSubmitsOver(slots[id].CpuAddr(), slots[id].SizeBytes());
    // From here on lookups no longer find the buffer, though the object stays alive for commands
    // that already name it.
    Unregister(id);
    // Read after the guest-submit jobs were submitted, so the ticks cover those jobs too. Holding
    // the queues by shared pointer keeps their semaphores alive until the release has run.
    std::array<std::pair<std::shared_ptr<ReadbackQueue>, u64>, 3> queue_ticks{};
    for (std::size_t i = 0; i < readback_queues.size(); ++i) {
        if (readback_queues[i] != nullptr) {
            queue_ticks[i] = {readback_queues[i],
                              readback_queues[i]->Semaphore().LastSubmittedTick()};
        }
    }
    std::shared_ptr<ReleasedSlots> released = released_slots;
    // Captures the shared list and the queues but not the cache, so it can still run after the
    // cache is gone. It does not erase the slot itself: it waits for the recorded ticks and hands
    // the index to ReleaseDeletedSlots.
    Common::UniqueFunction<void> release{[released, index = id.index, queue_ticks] {
        for (const auto& [queue, tick] : queue_ticks) {
            if (queue != nullptr) {
                queue->Semaphore().Wait(tick);
            }
        }
        std::scoped_lock lock{released->mutex};
        released->ids.push_back(index);
    }};
    if (DeleteAtNextDraw()) {
        std::scoped_lock lock{pending_mutex};
        pending_deletes.push_back(std::move(release));
        has_pending_deletes.store(true, std::memory_order_release);
    } else {
        scheduler.DeferOperation(std::move(release));
    }
    // The slot stays occupied until ReleaseDeletedSlots erases it, and until then this mark tells
    // a retired buffer from a live one.
    slots[id].is_deleted = 1;
}

void BufferCache::CommitDeletes() {
    // Every draw commits; most have nothing to commit, and skip the lock.
    // A deletion queued while this runs is committed by the next draw.
    if (!has_pending_deletes.load(std::memory_order_acquire)) {
        return;
    }
    // The list is swapped out under the lock and passed on without it, so the scheduler is not
    // called with the mutex held.
    std::vector<Common::UniqueFunction<void>> taken;
    {
        std::scoped_lock lock{pending_mutex};
        taken.swap(pending_deletes);
        // Cleared under the mutex that DeleteBuffer holds when it sets the flag. A deletion queued
        // after the swap sets it again and is not lost.
        has_pending_deletes.store(false, std::memory_order_relaxed);
    }
    for (auto& release : taken) {
        scheduler.DeferOperation(std::move(release));
    }
}

// Counts the releases waiting for CommitDeletes, not those already handed to the scheduler.
u64 BufferCache::PendingDeletes() {
    std::scoped_lock lock{pending_mutex};
    return pending_deletes.size();
}

// Erases the slots whose releases have run. The indices are taken out under the lock first, so a
// release running at the same time waits only for the swap and not for buffers being destroyed.
void BufferCache::ReleaseDeletedSlots() {
    std::vector<u32> ids;
    {
        std::scoped_lock lock{released_slots->mutex};
        ids.swap(released_slots->ids);
    }
    for (const u32 index : ids) {
        slots.erase(Common::SlotId{index});
    }
}

// Measures video memory and logs it at intervals; no buffer is freed here. The usage is sampled on
// every call, so the peaks also catch values between two reports.
void BufferCache::RunGarbageCollector() {
    const vk::PhysicalDeviceMemoryProperties& properties = instance.GetMemoryProperties();
    if (instance.IsMemoryBudgetSupported()) {
        driver_video = instance.GetDeviceMemoryUsage();
    }
    std::array<VmaBudget, VK_MAX_MEMORY_HEAPS> budgets{};
    vmaGetHeapBudgets(instance.GetAllocator(), budgets.data());
    // Summed anew over the device-local heaps. MemCensus reads this member, so the sum has to be
    // complete before that call.
    vma_video = 0;
    for (u32 i = 0; i < properties.memoryHeapCount; ++i) {
        if (properties.memoryHeaps[i].flags & vk::MemoryHeapFlagBits::eDeviceLocal) {
            vma_video += budgets[i].usage;
        }
    }
    vma_video_peak = std::max(vma_video_peak, vma_video);
    driver_video_peak = std::max(driver_video_peak, driver_video);
    // Ten seconds between reports with the census on, sixty without.
    const u64 period_ns = (Switches().mem_census != 0 ? 10ull : 60ull) * 1'000'000'000ull;
    const u64 now = SteadyNs();
    // The first call reports at once, because gc_reports is still 0. The call count goes up on
    // both paths.
    if (gc_reports != 0 && now - last_report_ns < period_ns) {
        ++gc_calls;
        return;
    }
    last_report_ns = now;
    ++gc_reports;
    LOG_INFO(Render_Vulkan,
             "VideoMemory: VMA video {} MB (peak {} MB); driver process usage {} MB (peak {} MB), "
             "GC trigger {} MB; {}",
             vma_video >> 20, vma_video_peak >> 20, driver_video >> 20, driver_video_peak >> 20,
             gc_trigger >> 20, HeapBudgetSummary(instance.GetAllocator()));
    if (Switches().mem_census != 0) {
        MemCensus(properties);
    }
    ++gc_calls;
}

// Once per process: a filled 2 GB upload buffer, made and freed, shows
// what the driver commits for host memory. The process-memory readings of
// the line are not taken on this platform (0).
void BufferCache::MemProbe() {
    static std::atomic<bool> done{false};
    // exchange returns the old value, so of several callers only the first goes on.
    if (done.exchange(true)) {
        return;
    }
    constexpr u64 ProbeSize = u64{2} << 30;
    u32 heap = 0;
    if (!ProbeBufferAllocation(instance, MemoryUsage::Upload, vk::BufferUsageFlagBits::eTransferSrc,
                               ProbeSize, heap, false, u8{1})) {
        LOG_WARNING(Render_Vulkan, "MemProbe: no 2 GB upload buffer could be allocated; {}",
                    HeapBudgetSummary(instance.GetAllocator()));
        return;
    }
    LOG_INFO(Render_Vulkan,
             "MemProbe: private before {} MB, with a filled 2 GB upload buffer {} MB, after "
             "freeing it {} MB",
             0, 0, 0);
}

// Logs what the buffers and the video memory allocator hold. Retired buffers whose slots are not
// yet erased are still in the walk, so the totals include them.
void BufferCache::MemCensus(const vk::PhysicalDeviceMemoryProperties& properties) {
    u64 count = 0;
    u64 total = 0;
    u64 largest = 0;
    for (const Buffer& buffer : slots) {
        ++count;
        total += buffer.SizeBytes();
        largest = std::max(largest, buffer.SizeBytes());
    }
    if (Switches().mem_probe) {
        MemProbe();
    }
    // No process-memory walk is taken on this platform: those figures are 0.
    LOG_INFO(Render_Vulkan,
             "MemCensus: committed - private in the guest range {} MB, private outside {} MB in {} "
             "allocations (largest:{}), mapped in the guest range {} MB, mapped outside {} MB, "
             "modules {} MB | heaps: process heap {} MB, {} other heaps {} MB",
             0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    // The images are the texture cache's, which is not connected yet.
    LOG_INFO(
        Render_Vulkan,
        "MemCensus: buffers {} MB in {} (largest {} MB) | render targets / depth {} MB in {} | "
        "textures {} MB in {} (largest image {} MB) | process RAM private {} MB, working set "
        "{} MB | game quality level {}",
        total >> 20, count, largest >> 20, 0, 0, 0, 0, 0, 0, 0, 0xFFFFFFFFu);
    VmaTotalStatistics stats{};
    vmaCalculateStatistics(instance.GetAllocator(), &stats);
    // Blocks are the device memory the allocator holds, allocations the part of it handed out. The
    // gap between the two is free room inside the blocks.
    u64 block_bytes = 0;
    u64 allocation_bytes = 0;
    u64 allocations = 0;
    for (u32 i = 0; i < properties.memoryHeapCount; ++i) {
        if (properties.memoryHeaps[i].flags & vk::MemoryHeapFlagBits::eDeviceLocal) {
            block_bytes += stats.memoryHeap[i].statistics.blockBytes;
            allocation_bytes += stats.memoryHeap[i].statistics.allocationBytes;
            allocations += stats.memoryHeap[i].statistics.allocationCount;
        }
    }
    // The last figure is usage beyond the allocator's blocks. It is held at 0 when usage is the
    // smaller number, as the unsigned difference would wrap.
    LOG_INFO(Render_Vulkan,
             "MemCensus: video memory - VMA blocks {} MB, VMA allocations {} MB in {}, process "
             "usage {} MB (outside VMA {} MB)",
             block_bytes >> 20, allocation_bytes >> 20, allocations, vma_video >> 20,
             (vma_video > block_bytes ? vma_video - block_bytes : 0) >> 20);
    // The counter moves only in mode 2, as the test stops early otherwise. The full map is written
    // at the sixth report, which at ten seconds apart is at least 50 seconds after the first.
    if (Switches().mem_census == 2 && ++census_reports == 6) {
        char* text = nullptr;
        vmaBuildStatsString(instance.GetAllocator(), &text, VK_TRUE);
        const auto path = Common::FS::GetUserPath(Common::FS::PathType::LogDir) / "vma-stats.json";
        if (std::FILE* file =
                Common::FS::OpenStreamForWriting(path, Common::FS::WriteMode::Truncate)) {
            std::fwrite(text, 1, std::strlen(text), file);
            std::fclose(file);
            LOG_INFO(Render_Vulkan, "MemCensus: VMA map written to {}", path.string());
        }
        // The allocator owns the way this string is freed, and it has to be freed whether or not
        // the file could be opened.
        vmaFreeStatsString(instance.GetAllocator(), text);
    }
}

} // namespace VideoCore
