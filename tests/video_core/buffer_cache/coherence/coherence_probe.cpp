// Drives the buffer cache's CPU-write and CPU-read paths on the renderer's
// device (window instance, the validation layer on) over the runner's guest
// memory (flexible memory mapped through the runner's calls, so GPU bytes
// reach it through its backing while the guest view is protected), with a
// command processor whose thread runs the posted steps. Guest accesses are
// real loads and stores: their faults go through the page manager's handler
// (the runner's signal handler in small forwards them), whose rasterizer
// calls the cache as the renderer's does. Reports on standard output; run
// under Xvfb by the coherence tests.
//   coherence_probe writes      write faults on watched and GPU-written pages
//   coherence_probe reads       read faults on GPU-written pages (TOVI_READBACKS=2)
//   coherence_probe threads     the same from four threads at once
//   coherence_probe edges       reads of the first and last byte of guest memory
//   coherence_probe windows     fault windows and fault copies
//   coherence_probe big         a write and an unmap over 40 MiB of GPU bytes
//   coherence_probe unmap       the unmapped-range list and job settling
//   coherence_probe unmap-live  an unmap over a job no settle can take
//   coherence_probe unmap-wide  an unmap of 4 GiB that holds one GPU-written page
//   coherence_probe routes      fault jobs prepared by the read path on each
//                               route (batch, fast lane, readback queue) and
//                               its fallbacks to the synchronous road
//   coherence_probe record-split  fault copies recorded asynchronously:
//                               inline with the command up to 1,365 copies,
//                               through a borrowed command buffer beyond
//   coherence_probe jobs        fault jobs made by a stand-in preparer: the
//                               state table, publication, the GPU write after
//                               preparation, the guest-submit and guest-copy
//                               takeovers on a readback queue, verification
//   coherence_probe lane-writer a read of bytes an async-compute lane segment
//                               wrote, while that segment reaches the queue
//                               late (a seam holds it): the synchronous
//                               download comes down behind the segment
//   coherence_probe upload-race uploads of a 1 MiB range (the staging copy in
//                               chunks on the copy pool) while another thread
//                               stores into it: no store is lost
//   coherence_probe lane-label  a graphics copy, past a compute release's
//                               label, of what the lane segment wrote while
//                               that segment reaches the queue late: the
//                               copy's main batch runs behind the segment
//   coherence_probe lane-pre-cut a read of bytes a lane segment still open
//                               (not yet cut) wrote, on the offloaded road
//                               (ORVANE_READBACK_OFFLOAD): the preparation cuts
//                               it first, and the lanes' counters, as the
//                               lean statistics window reads them, count
//                               the cut
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/fault_monitor.h"
#include "core/signals.h"
#include "interface/runtime_api.h"
#include "runner/memory.h"
#include "shim/window.h"
#include "video_core/amdgpu/diagnostics/lean_stats.h"
#include "video_core/amdgpu/cp/liverpool.h"
#include "common/readback_offload.h"
#include "core/startup_switches.h"
#include "video_core/buffer_cache/readback/batch_write_notes.h"
#include "video_core/buffer_cache/cache/buffer_cache.h"
#include "video_core/buffer_cache/coherence/fault_route.h"
#include "video_core/buffer_cache/readback/readback_queue.h"
#include "video_core/page_manager/page_manager.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "tests/video_core/renderer_vulkan/vk_probe_main.h"

namespace {

using VideoCore::Buffer;
using VideoCore::BufferCache;
using Caller = Common::BufferSampleCaller;

constexpr u64 kPage = 0x1000;
constexpr u64 kMiB = 1ull << 20;

// The renderer's side of a fault, as the Vulkan rasterizer forwards it.
class CacheRasterizer final : public VideoCore::GuestMemoryRasterizer {
public:
    bool IsMapped(u64 address, u64 size) override {
        return address >= base && size <= length && address - base <= length - size;
    }
    bool InvalidateMemory(u64 address, u64 size, int origin) override {
        if (!IsMapped(address, size)) {
            return false;
        }
        cache->InvalidateMemory(address, size, static_cast<VideoCore::InvalidateOrigin>(origin));
        return true;
    }
    bool ReadMemory(u64 address, u64 size) override {
        if (!IsMapped(address, size)) {
            return false;
        }
        cache->ReadMemory(address, size, false, false);
        return true;
    }

    BufferCache* cache = nullptr;
    u64 base = 0;
    u64 length = 0;
};

std::atomic<u64> g_faults{0};

// The runner's fault handler in small: the library's registry first.
void ForwardFault(int sig, siginfo_t* info, void* context) {
    g_faults.fetch_add(1);
    if (Core::HandleGuestFault(context, reinterpret_cast<u64>(info->si_addr)) != 0) {
        return;
    }
    signal(sig, SIG_DFL);
}

// Flexible guest memory through the runner, 4 MiB aligned.
struct GuestMemory {
    explicit GuestMemory(u64 size_) : size{size_} {
        u64 at = 0;
        if (reserve_range(&at, size, 0, 4 * kMiB) != 0) {
            printf("no guest range\n");
            _exit(3);
        }
        base = at;
        if (map_flexible(&at, size, 0x33, MEMORY_MAP_FIXED) != 0) {
            printf("no flexible memory\n");
            _exit(3);
        }
        std::vector<u8> bytes(size);
        for (u64 i = 0; i < size; ++i) {
            bytes[i] = Original(base + i);
        }
        runtime_memory_write_backing(base, bytes.data(), size);
    }
    ~GuestMemory() {
        direct_unmap(base, size);
    }
    static u8 Original(u64 address) {
        return static_cast<u8>(address * 7 + (address >> 12));
    }
    u64 size;
    u64 base = 0;
};

struct Fixture {
    Fixture(const Vulkan::Instance& instance_, u64 size)
        : instance{instance_}, scheduler{instance, true}, memory{size},
          page_manager{&rasterizer}, cache{std::make_unique<BufferCache>(
                                         instance, scheduler, &liverpool, nullptr, page_manager)} {
        rasterizer.cache = cache.get();
        rasterizer.base = memory.base;
        rasterizer.length = memory.size;
        struct sigaction action {};
        action.sa_sigaction = ForwardFault;
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        sigaction(SIGSEGV, &action, nullptr);
    }

    // Runs `f` on the command-processor thread and waits.
    template <typename F>
    void OnCp(F&& f) {
        liverpool.SendCommand<true>(std::forward<F>(f));
    }

    void Wait() {
        OnCp([&] { scheduler.Finish(); });
    }

    // Binds [address, address + size) as written by a shader and fills it
    // on the GPU with `value` (GPU bytes the guest has not seen).
    void GpuWrite(u64 address, u32 size, u32 value) {
        OnCp([&] {
            cache->ObtainBuffer(address, size, true, false, {}, Caller::Storage);
            cache->FillBuffer(address, size, value, false);
            scheduler.Finish();
        });
    }

    // Whether [address, address + size) holds `value` bytes (or, with
    // value < 0, the original pattern), read through the backing.
    bool Holds(u64 address, u64 size, int value) {
        std::vector<u8> bytes(size);
        runtime_memory_read_backing(address, bytes.data(), size);
        for (u64 i = 0; i < size; ++i) {
            const u8 want = value < 0 ? GuestMemory::Original(address + i) : static_cast<u8>(value);
            if (bytes[i] != want) {
                return false;
            }
        }
        return true;
    }

    int Watch(u64 address) {
        return page_manager.PageState(address) & 0x7F;
    }
    int ReadProtected(u64 address) {
        return (page_manager.PageState(address) & 0x80) != 0;
    }

    const Vulkan::Instance& instance;
    Vulkan::Scheduler scheduler;
    GuestMemory memory;
    AmdGpu::Liverpool liverpool;
    CacheRasterizer rasterizer;
    VideoCore::PageManager page_manager;
    std::unique_ptr<BufferCache> cache;
};

void Store(u64 address, u64 value) {
    *reinterpret_cast<volatile u64*>(address) = value;
}
u32 Load(u64 address) {
    return *reinterpret_cast<volatile u32*>(address);
}

// The byte table of one page after a write into GPU bytes: which parts
// hold what.
void PrintTable(Fixture& f, const char* name, u64 page,
                std::initializer_list<std::tuple<u64, u64, int>> parts) {
    printf("%s", name);
    for (const auto& [from, to, value] : parts) {
        printf(" [%#llx,%#llx)=%d", (unsigned long long)from, (unsigned long long)to,
               f.Holds(page + from, to - from, value));
    }
    printf("\n");
}

int Writes(Fixture& f) {
    BufferCache& cache = *f.cache;
    const u64 a = f.memory.base + 0x10000;
    // A watched page: the write lifts the watch and makes it CPU-modified.
    f.OnCp([&] { cache.ObtainBuffer(a, 0x4000, false, false, {}, Caller::Storage); });
    const int before = f.Watch(a + kPage);
    const u64 faults = g_faults.load();
    Store(a + kPage + 8, 0x1122334455667788ull);
    printf("watched before=%d after=%d cpu=%d faults=%llu stored=%d\n", before, f.Watch(a + kPage),
           cache.Tracker().IsRegionCpuModified(a + kPage, kPage),
           (unsigned long long)(g_faults.load() - faults), Load(a + kPage + 8) == 0x55667788u);
    // A page whose bytes [0x100, 0x900) the GPU wrote: the write downloads
    // them first, and only the written bytes are the CPU's.
    const u64 p = f.memory.base + 0x40000;
    f.GpuWrite(p + 0x100, 0x800, 0xAAAAAAAAu);
    const int gpu_before = cache.IsRegionGpuModified(p, kPage);
    const int watched = f.Watch(p);
    std::memset(reinterpret_cast<void*>(p + 0x400), 0x55, 8);
    PrintTable(f, "gpu page", p,
               {{0, 0x100, -1},
                {0x100, 0x400, 0xAA},
                {0x400, 0x408, 0x55},
                {0x408, 0x900, 0xAA},
                {0x900, 0x1000, -1}});
    printf("gpu before=%d watched=%d after=%d watch=%d cpu=%d\n", gpu_before, watched,
           cache.IsRegionGpuModified(p, kPage), f.Watch(p),
           cache.Tracker().IsRegionCpuModified(p, kPage));
    // With readback mode 0 a write never downloads.
    return 0;
}

int Reads(Fixture& f) {
    BufferCache& cache = *f.cache;
    const u64 q = f.memory.base + 0x80000;
    f.GpuWrite(q + 0x200, 0x400, 0xC3C3C3C3u);
    const int protected_before = f.ReadProtected(q);
    const u32 value = Load(q + 0x300);
    printf("read value=%#x protected before=%d after=%d gpu=%d\n", value, protected_before,
           f.ReadProtected(q), cache.IsRegionGpuModified(q, kPage));
    PrintTable(f, "read page", q, {{0, 0x200, -1}, {0x200, 0x600, 0xC3}, {0x600, 0x1000, -1}});
    // A read of a page the GPU wrote in another 64 KiB window leaves that
    // window alone until it is read too.
    const u64 r = f.memory.base + 0xA0000;
    f.GpuWrite(r, 0x100, 0x5A5A5A5Au);
    f.GpuWrite(r + 0x10000, 0x100, 0x3C3C3C3Cu);
    printf("window first=%#x other protected=%d holds=%d\n", Load(r), f.ReadProtected(r + 0x10000),
           f.Holds(r + 0x10000, 0x100, -1));
    return 0;
}

int Threads(Fixture& f) {
    BufferCache& cache = *f.cache;
    constexpr int kThreads = 4;
    const u64 t = f.memory.base + 0x100000;
    // Each thread reads its own window twice over, and all of them one
    // shared page.
    for (int i = 0; i < kThreads; ++i) {
        f.GpuWrite(t + i * 0x10000, 0x2000, 0x01010101u * static_cast<u32>(0x10 + i));
    }
    const u64 shared = t + 0x80000;
    f.GpuWrite(shared + 0x40, 0x80, 0xE7E7E7E7u);
    std::array<u32, kThreads> own{};
    std::array<u32, kThreads> second{};
    std::array<u32, kThreads> common{};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            own[i] = Load(t + i * 0x10000 + 0x10);
            common[i] = Load(shared + 0x40);
            second[i] = Load(t + i * 0x10000 + 0x1FF0);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    int good = 0;
    for (int i = 0; i < kThreads; ++i) {
        const u32 want = 0x01010101u * static_cast<u32>(0x10 + i);
        good += own[i] == want && second[i] == want && common[i] == 0xE7E7E7E7u ? 1 : 0;
    }
    int rest = 1;
    for (int i = 0; i < kThreads; ++i) {
        rest &= f.Holds(t + i * 0x10000 + 0x2000, 0x1000, -1) ? 1 : 0;
    }
    printf("threads good=%d rest=%d gpu=%d\n", good, rest, cache.IsRegionGpuModified(t, 0x90000));
    if (Common::ReadbackOffload::g_profile_enabled) {
        using namespace Common::ReadbackOffload;
        printf("threads counters jobs=%llu ok=%llu vetoes=%llu fallbacks=%llu verify=%llu "
               "verify_bad=%llu live=%llu\n",
               (unsigned long long)Value(Jobs), (unsigned long long)Value(Ok),
               (unsigned long long)(Value(SeqVeto) + Value(ListVeto)),
               (unsigned long long)(Value(SyncFallback) + Value(CapFallback)),
               (unsigned long long)Value(Verify), (unsigned long long)Value(VerifyBad),
               (unsigned long long)cache.LiveFaultJobs());
    }
    return 0;
}

// Reads of the very first and the very last byte of guest memory whose end
// is not on a window boundary: the last byte's window reaches past the end
// of the mapping, yet only the GPU-written bytes come down.
int Edges(Fixture& f) {
    BufferCache& cache = *f.cache;
    const u64 first = f.memory.base;
    const u64 end = f.memory.base + f.memory.size;
    f.GpuWrite(first, 0x100, 0x6B6B6B6Bu);
    f.GpuWrite(end - 0x100, 0x100, 0x4D4D4D4Du);
    const u32 first_byte = *reinterpret_cast<volatile u8*>(first);
    const u32 last_byte = *reinterpret_cast<volatile u8*>(end - 1);
    const bool rest = f.Holds(first + 0x100, kPage - 0x100, -1) &&
                      f.Holds(end - kPage, kPage - 0x100, -1) && f.Holds(first, 0x100, 0x6B) &&
                      f.Holds(end - 0x100, 0x100, 0x4D);
    printf("edges first=%#x last=%#x rest=%d gpu=%d\n", first_byte, last_byte, rest ? 1 : 0,
           cache.IsRegionGpuModified(first, kPage) || cache.IsRegionGpuModified(end - kPage, kPage)
               ? 1
               : 0);
    return 0;
}

int Windows(Fixture& f) {
    BufferCache& cache = *f.cache;
    const u64 b = f.memory.base + 0x200000; // a 1 MiB buffer
    Buffer* buffer = nullptr;
    f.OnCp([&] { buffer = &cache.GetBuffer(cache.FindBuffer(b, 0x100000)); });
    struct Case {
        const char* name;
        u64 offset;
        u64 size;
        bool write;
    };
    const Case cases[] = {
        {"byte at start", 0, 1, false},         {"4 bytes inside", 0x12344, 4, false},
        {"4096 bytes", 0x23000, 4096, false},   {"4097 bytes", 0x23000, 4097, false},
        {"past the end", 0xFFFF0, 0x20, false}, {"write", 0x12344, 4, true},
    };
    for (const Case& c : cases) {
        const auto [begin, size] = cache.ResolveFaultWindow(*buffer, b + c.offset, c.size, c.write);
        printf("window %s: %#llx+%#llx\n", c.name, (unsigned long long)(begin - b),
               (unsigned long long)size);
    }
    // Fault copies over GPU-written bytes, without any GPU work: the
    // tracker's pages and the byte ranges say what the GPU wrote.
    const u64 a = b + 0x40000;
    f.OnCp([&] {
        static_cast<void>(cache.Tracker().IsRegionCpuModified(a, 1)); // makes the region
        cache.Tracker().MarkRegionAsGpuModified(a, 0x3000);
        cache.GpuRanges().Add(a, 10);
        cache.GpuRanges().Add(a + 11, 9);
        cache.GpuRanges().Add(a + 0x1000, 10);
        cache.GpuRanges().Add(a + 0x100A, 10);
        cache.GpuRanges().Add(a + 0x5000, 16); // outside GPU-modified pages
    });
    const auto show = [&](const char* name, u64 address, u64 size, u64 offset) {
        std::vector<BufferCache::FaultCopy> copies;
        const u64 end = cache.CollectFaultCopies(address, size, copies, offset);
        printf("copies %s:", name);
        for (const auto& copy : copies) {
            printf(" %#llx@%llu+%llu", (unsigned long long)(copy.guest_addr - a),
                   (unsigned long long)copy.staging_offset, (unsigned long long)copy.size);
        }
        printf(" end=%llu\n", (unsigned long long)end);
    };
    show("apart", a, 20, 0);
    show("touching", a + 0x1000, 20, 128);
    show("page granular", a + 5, 1, 0);
    show("cpu owned", a + 0x5000, 16, 64);
    show("both pages", a, 0x2000, 0);
    // Staging: nine buffers at most; a released one comes back.
    std::vector<std::unique_ptr<Buffer>> held;
    f.OnCp([&] {
        for (int i = 0; i < 10; ++i) {
            held.push_back(cache.AcquireFaultStaging());
        }
    });
    int made = 0;
    for (int i = 0; i < 9; ++i) {
        made += held[i] != nullptr && held[i]->MappedData() != nullptr ? 1 : 0;
    }
    Buffer* first = held[0].get();
    std::unique_ptr<Buffer> again;
    f.OnCp([&] {
        cache.ReleaseFaultStaging(std::move(held[0]));
        cache.ReleaseFaultStaging(nullptr);
        again = cache.AcquireFaultStaging();
    });
    printf("staging made=%d tenth=%d again=%d size=%llu created=%u\n", made, held[9] != nullptr,
           again.get() == first, (unsigned long long)BufferCache::FaultStagingSize(),
           cache.FaultStagingCreated());
    f.OnCp([&] {
        cache.ReleaseFaultStaging(std::move(again));
        for (auto& staging : held) {
            cache.ReleaseFaultStaging(std::move(staging));
        }
    });
    return 0;
}

int Big(Fixture& f) {
    BufferCache& cache = *f.cache;
    constexpr u64 kSize = 40 * kMiB;
    const u64 w = f.memory.base + 0x400000;
    // A host write over 40 MiB of GPU-written bytes: they come down first.
    f.GpuWrite(w, kSize, 0x6B6B6B6Bu);
    const u64 calls = Common::FaultMonitor::download_calls.load();
    cache.InvalidateMemory(w, kSize, VideoCore::InvalidateOther);
    printf("big write holds=%d gpu=%d cpu=%d calls=%llu\n", f.Holds(w, kSize, 0x6B),
           cache.IsRegionGpuModified(w, kSize), cache.Tracker().IsRegionCpuModified(w, kSize),
           (unsigned long long)(Common::FaultMonitor::download_calls.load() - calls));
    // An unmap of such a range, as the rasterizer's unmap runs it.
    f.GpuWrite(w, kSize, 0x2D2D2D2Du);
    cache.BeginGpuUnmap(w, kSize);
    cache.InvalidateMemory(w, kSize, VideoCore::InvalidateOther);
    printf("big unmap holds=%d gpu=%d\n", f.Holds(w, kSize, 0x2D),
           cache.IsRegionGpuModified(w, kSize));
    cache.EndGpuMap(w, kSize);
    // Every buffer's GPU bytes over a 40 MiB window at once.
    f.GpuWrite(w, kSize, 0x4E4E4E4Eu);
    bool any = false;
    f.OnCp([&] { any = cache.DownloadWindowMultiBuffer(w, kSize); });
    printf("big window any=%d holds=%d gpu=%d\n", any, f.Holds(w, kSize, 0x4E),
           cache.IsRegionGpuModified(w, kSize));
    return 0;
}

// A fault job's copies recorded into the main stream: GPU-written bytes of a
// buffer reach a staging buffer the host reads, region by region, with and
// without the source's barrier for what follows; later GPU work on the
// source is ordered after the copies (synchronisation validation is on).
int AsyncCopies(Fixture& f) {
    BufferCache& cache = *f.cache;
    const u64 b = f.memory.base + 0x200000;
    constexpr u32 kSize = 0x40000;
    f.GpuWrite(b, kSize, 0x7E7E7E7Eu);
    const vk::BufferCopy regions[] = {
        {0x10, 0, 0x30}, {0x1000, 0x100, 0x2000}, {kSize - 4, 0x3000, 4}};
    for (const bool after : {false, true}) {
        std::unique_ptr<Buffer> staging;
        bool match = true;
        f.OnCp([&] {
            Buffer& source = cache.GetBuffer(cache.FindBuffer(b, kSize));
            staging = cache.AcquireFaultStaging();
            std::memset(staging->MappedData(), 0, 0x3004);
            std::optional<vk::BufferMemoryBarrier2> then;
            if (after) {
                then = vk::BufferMemoryBarrier2{vk::PipelineStageFlagBits2::eTransfer,
                                                vk::AccessFlagBits2::eTransferRead,
                                                vk::PipelineStageFlagBits2::eTransfer,
                                                vk::AccessFlagBits2::eTransferWrite,
                                                VK_QUEUE_FAMILY_IGNORED,
                                                VK_QUEUE_FAMILY_IGNORED,
                                                source.Handle(),
                                                0,
                                                VK_WHOLE_SIZE};
            }
            cache.RecordFaultCopiesAsync(source.Handle(), source.SizeBytes(), staging->Handle(),
                                         regions, then);
            if (after) {
                // GPU work on the source after the copies: a fill over it.
                cache.FillBuffer(b, kSize, 0x11111111u, false);
            }
            f.scheduler.Finish();
            const u8* bytes = staging->MappedData();
            for (const vk::BufferCopy& region : regions) {
                for (u64 i = 0; i < region.size; ++i) {
                    match = match && bytes[region.dstOffset + i] == 0x7E;
                }
            }
            match = match && bytes[0x30] == 0 && bytes[0x2100] == 0;
            cache.ReleaseFaultStaging(std::move(staging));
        });
        printf("async copies after=%d match=%d\n", after, match);
    }
    return 0;
}

// The list, as offsets from `origin`.
void PrintUnmapped(Fixture& f, const char* name, u64 origin) {
    printf("%s:", name);
    for (const auto& [first, last] : f.cache->UnmappedRanges()) {
        printf(" [%#llx,%#llx]", (unsigned long long)(first - origin),
               (unsigned long long)(last - origin));
    }
    printf("\n");
}

// A job of slot 2 over [address, address + size) in `state`, published.
void InjectJob(Fixture& f, u64 address, u64 size, u8 state) {
    f.OnCp([&] {
        BufferCache::FaultJob& job = f.cache->FaultJobs()[2];
        job.state = state;
        job.window_addr = address;
        job.window_size = size;
        // The snapshot a preparation takes: publication checks it.
        job.region_generations.clear();
        f.cache->Tracker().CollectRegionGenerations(address, size, job.region_generations);
        job.write_log_head = VideoCore::GpuWriteLog::Head();
        f.cache->OpenFaultJobWindow(2);
    });
}

int Unmap(Fixture& f) {
    BufferCache& cache = *f.cache;
    const u64 a = f.memory.base + 0x300000;
    const u64 generation = cache.Generation();
    const u64 mirror = cache.MirrorRegionGeneration();
    cache.BeginGpuUnmap(a, 0);
    printf("empty unmap list=%zu generations=%llu,%llu\n", cache.UnmappedRanges().size(),
           (unsigned long long)(cache.Generation() - generation),
           (unsigned long long)(cache.MirrorRegionGeneration() - mirror));
    cache.BeginGpuUnmap(a, 0x1000);
    cache.BeginGpuUnmap(a + 0x1000, 0x1000);
    PrintUnmapped(f, "adjacent", a);
    cache.BeginGpuUnmap(a + 0x4000, 0x1000);
    PrintUnmapped(f, "apart", a);
    cache.EndGpuMap(a + 0x800, 0x800);
    PrintUnmapped(f, "mapped middle", a);
    cache.EraseUnmappedRange(a, 0x10000);
    PrintUnmapped(f, "erased", a);
    // A job over [a + 0x1000, a + 0x2000): same-page ranges touch it.
    InjectJob(f, a + 0x1000, 0x1000, BufferCache::JobPending);
    printf("overlap page=%d apart=%d\n", cache.HasOverlappingFaultJob(a + 0x1FFF, 1),
           cache.HasOverlappingFaultJob(a + 0x2000, 0x1000));
    // The unmap settles it before it returns.
    cache.BeginGpuUnmap(a, 0x4000);
    int state = -1;
    bool retry = true;
    f.OnCp([&] {
        state = cache.FaultJobs()[2].state;
        retry = cache.FinishFaultDownload(cache.FaultJobs()[2].id, a + 0x1000, 4, false, false);
    });
    printf("settled state=%d live=%llu retry=%d free=%d\n", state,
           (unsigned long long)cache.LiveFaultJobs(), retry,
           cache.FaultJobs()[2].state == BufferCache::JobFree);
    return 0;
}

// An unmap of a wide range (most of it never mapped) with one GPU-written
// page in it: the page's bytes come down, and no buffer is made for the
// rest of the range.
int UnmapWide(Fixture& f) {
    BufferCache& cache = *f.cache;
    const u64 w = f.memory.base + 0x200000;
    f.GpuWrite(w, 0x1000, 0x5C5C5C5Cu);
    const u64 registered = cache.RegisteredBytes();
    constexpr u64 kWide = 4ull << 30;
    cache.BeginGpuUnmap(f.memory.base, kWide);
    cache.InvalidateMemory(f.memory.base, kWide, VideoCore::InvalidateOther);
    printf("wide unmap holds=%d gpu=%d grown_mib=%llu\n", f.Holds(w, 0x1000, 0x5C),
           cache.IsRegionGpuModified(w, 0x1000),
           (unsigned long long)((cache.RegisteredBytes() - registered) >> 20));
    cache.EndGpuMap(f.memory.base, kWide);
    return 0;
}

int UnmapLive(Fixture& f) {
    const u64 a = f.memory.base + 0x300000;
    InjectJob(f, a, 0x1000, BufferCache::JobSettling);
    printf("unmapping\n");
    f.cache->BeginGpuUnmap(a, 0x1000);
    printf("returned\n");
    return 0;
}

// A fault job of `slot` over [address, address + size) made as the read
// path's preparation makes one: the GPU-written copies into a staging
// buffer, recorded in the main stream or (on_queue) into an unsubmitted
// slot of readback queue 0; the generations snapshot; the window opened.
BufferCache::FaultJob& PrepareJob(Fixture& f, u32 slot, u64 address, u64 size, bool on_queue) {
    BufferCache& cache = *f.cache;
    BufferCache::FaultJob& job = cache.FaultJobs()[slot];
    f.OnCp([&] {
        job.window_addr = address;
        job.window_size = size;
        job.requested_addr = address;
        job.requested_size = 8;
        job.ranges = {{address, address + size}};
        job.copies.clear();
        job.staging_size = cache.CollectFaultCopies(address, size, job.copies, 0);
        job.region_generations.clear();
        cache.Tracker().CollectRegionGenerations(address, size, job.region_generations);
        job.write_log_head = VideoCore::GpuWriteLog::Head();
        job.staging = cache.AcquireFaultStaging();
        job.copy_state = BufferCache::CopyNone;
        Buffer& source = cache.GetBuffer(cache.FindBuffer(address, static_cast<u32>(size)));
        std::vector<vk::BufferCopy> regions;
        std::vector<vk::Buffer> sources;
        for (const BufferCache::FaultCopy& copy : job.copies) {
            regions.push_back({copy.guest_addr - source.CpuAddr(), copy.staging_offset, copy.size});
            sources.push_back(source.Handle());
        }
        if (on_queue) {
            // The copy waits on the GPU for the main stream's producer tick;
            // a guest's submission goes through the submitter thread.
            cache.EnsureFaultSubmitter();
            f.scheduler.Flush();
            const u64 producer = f.scheduler.CurrentTick() - 1;
            job.slot = cache.GetReadbackQueue(0)->RecordSlot(
                f.scheduler.GetMasterSemaphore()->GetHandle(), producer,
                {sources, job.staging->Handle(), regions});
            job.on_readback_queue = 1;
            job.queue_index = 0;
            job.submit_state = BufferCache::Unsubmitted;
            job.tick = 0;
        } else {
            cache.RecordFaultCopiesAsync(source.Handle(), source.SizeBytes(), job.staging->Handle(),
                                         regions, std::nullopt);
            job.on_readback_queue = 0;
            job.submit_state = BufferCache::Submitted;
            job.tick = f.scheduler.CurrentTick();
            f.scheduler.Flush();
        }
        job.id = 0;
        job.state = BufferCache::JobPending;
        cache.OpenFaultJobWindow(slot);
    });
    return job;
}

// One guest read of a GPU-written page through the fault path: the route
// its job took, what the load saw and whether the page's GPU bytes arrived.
void RouteRead(Fixture& f, const char* name, u64 address, u32 value) {
    const BufferCache::FaultRouteCounts before = f.cache->RouteCounts();
    const u64 jobs = Common::ReadbackOffload::Value(Common::ReadbackOffload::Jobs);
    const u32 seen = Load(address);
    const BufferCache::FaultRouteCounts& after = f.cache->RouteCounts();
    const char* route = "none";
    if (Common::ReadbackOffload::Value(Common::ReadbackOffload::Jobs) != jobs) {
        route = VideoCore::FaultRouteName(f.cache->LastRoute());
    }
    printf("%s route=%s value_ok=%d holds=%d stayed=%llu\n", name, route, seen == value,
           f.Holds(address & ~(kPage - 1), kPage, static_cast<int>(value & 0xFF)),
           (unsigned long long)(after.stayed_in_batch - before.stayed_in_batch));
}

// A fill that the GPU completes, then another batch, so that the newest
// completed tick is past the fill's.
void GpuWriteSettled(Fixture& f, u64 address, u32 size, u32 value) {
    f.GpuWrite(address, size, value);
    f.GpuWrite(f.memory.base + f.memory.size - 0x1000, 0x100, 0x01010101u);
}

int Routes(Fixture& f) {
    BufferCache& cache = *f.cache;
    const auto queue = [&] {
        return std::make_shared<VideoCore::ReadbackQueue>(f.instance, f.instance.GetGraphicsQueue(),
                                                          f.instance.GetGraphicsQueueFamilyIndex(),
                                                          &Vulkan::Scheduler::submit_mutex);
    };
    cache.SetReadbackQueue(0, nullptr);
    cache.SetReadbackQueue(1, nullptr);
    // Without readback queues every job's copies run in the batch.
    const u64 a = f.memory.base + 0x100000;
    GpuWriteSettled(f, a, 0x1000, 0x5A5A5A5Au);
    RouteRead(f, "no queues", a + 0x10, 0x5A5A5A5Au);
    // A fast lane and a readback queue on the graphics queue: bytes no
    // batch in flight wrote take the fast lane.
    cache.SetReadbackQueue(0, queue());
    cache.SetReadbackQueue(1, queue());
    const u64 b = f.memory.base + 0x140000;
    GpuWriteSettled(f, b, 0x1000, 0x6B6B6B6Bu);
    RouteRead(f, "settled", b + 0x20, 0x6B6B6B6Bu);
    // The batch being recorded wrote them: they stay in it.
    const u64 c = f.memory.base + 0x180000;
    f.OnCp([&] {
        cache.ObtainBuffer(c, 0x1000, true, false, {}, Caller::Storage);
        cache.FillBuffer(c, 0x1000, 0x7C7C7C7Cu, false);
    });
    RouteRead(f, "recorded", c + 0x30, 0x7C7C7C7Cu);
    // Without the fast lane, bytes of a submitted batch go to readback
    // queue 0, which shares the graphics queue.
    cache.SetReadbackQueue(1, nullptr);
    const u64 d = f.memory.base + 0x1C0000;
    GpuWriteSettled(f, d, 0x1000, 0x3D3D3D3Du);
    RouteRead(f, "lane0", d + 0x40, 0x3D3D3D3Du);
    // Every slot held: the read is downloaded synchronously.
    const u64 e = f.memory.base + 0x200000;
    GpuWriteSettled(f, e, 0x1000, 0x4E4E4E4Eu);
    f.OnCp([&] {
        for (BufferCache::FaultJob& job : cache.FaultJobs()) {
            job.prefetch_held = 1;
        }
    });
    RouteRead(f, "busy slots", e + 0x50, 0x4E4E4E4Eu);
    f.OnCp([&] {
        for (BufferCache::FaultJob& job : cache.FaultJobs()) {
            job.prefetch_held = 0;
        }
    });
    // An unmapped range that ends where the read's window begins: the
    // synchronous road.
    const u64 g = f.memory.base + 0x240000;
    GpuWriteSettled(f, g, 0x1000, 0x2F2F2F2Fu);
    cache.BeginGpuUnmap(g - 0x1000, 0x1000);
    RouteRead(f, "unmapped neighbour", g + 0x60, 0x2F2F2F2Fu);
    cache.EndGpuMap(g - 0x1000, 0x1000);
    using namespace Common::ReadbackOffload;
    const BufferCache::FaultRouteCounts& routes = cache.RouteCounts();
    printf("routes jobs=%llu ok=%llu cap=%llu map=%llu fast=%llu lane0=%llu batch=%llu live=%llu\n",
           (unsigned long long)Value(Jobs), (unsigned long long)Value(Ok),
           (unsigned long long)cache.PrepareCounts().capacity_fallbacks,
           (unsigned long long)cache.PrepareCounts().map_fallbacks,
           (unsigned long long)routes.fast_lane, (unsigned long long)routes.lane0,
           (unsigned long long)routes.batch, (unsigned long long)cache.LiveFaultJobs());
    f.Wait();
    cache.SetReadbackQueue(0, nullptr);
    return 0;
}

// The exposure stale-read service: a read over a pending prefetch job whose
// copies lie in a live exposure-metering range takes the stale guest bytes
// at once (the job released, its window no longer GPU-modified); the
// job's later publication writes the GPU's bytes without another check.
// Outside a live range the read joins the job (counted as a hot job not
// released). Every read of a job prepared in the batch being recorded.
int Stale(Fixture& f) {
    BufferCache& cache = *f.cache;
    using VideoCore::g_metering_counters;
    const auto counter = [](VideoCore::MeteringCounter c) { return g_metering_counters[c].load(); };
    const auto prefetch = [&](u64 address, u32 slot) {
        f.GpuWrite(address, 0x1000, 0x5E5E5E5Eu);
        f.OnCp([&] {
            std::vector<BufferCache::FaultCopy> copies;
            const u64 total = cache.CollectFaultCopies(address, 0x1000, copies, 0);
            std::unique_ptr<Buffer> staging = cache.AcquireFaultStaging();
            Buffer& source = cache.GetBuffer(cache.FindBuffer(address, 0x1000));
            std::vector<vk::BufferCopy> regions;
            for (const BufferCache::FaultCopy& copy : copies) {
                regions.push_back(
                    {copy.guest_addr - source.CpuAddr(), copy.staging_offset, copy.size});
            }
            cache.RecordFaultCopiesAsync(source.Handle(), source.SizeBytes(), staging->Handle(),
                                         regions, std::nullopt);
            BufferCache::PrefetchJobSpec spec{};
            spec.addr = address;
            spec.size = 0x1000;
            spec.tick = f.scheduler.CurrentTick();
            cache.MakePrefetchJob(slot, spec, std::move(copies), total, std::move(staging));
        });
        return cache.FaultJobs()[slot].id;
    };
    const auto read = [&](const char* name, u64 address, u32 slot) {
        const u64 released = counter(VideoCore::MeteringReleased);
        const u64 kept = counter(VideoCore::MeteringHotKept);
        BufferCache::FaultTicket ticket{};
        f.OnCp([&] { ticket = cache.PrepareFaultDownload(address + 0x10, 8, false); });
        BufferCache::FaultJob& job = cache.FaultJobs()[slot];
        printf("%s joined=%d released=%d counted_released=%llu counted_kept=%llu gpu=%d "
               "stale=%d\n",
               name, ticket.job_id == job.id && ticket.settle_first != 0 ? 1 : 0, job.released,
               (unsigned long long)(counter(VideoCore::MeteringReleased) - released),
               (unsigned long long)(counter(VideoCore::MeteringHotKept) - kept),
               cache.IsRegionGpuModified(address, 0x1000), f.Holds(address, 0x1000, -1));
        const u64 id = job.id;
        f.OnCp([&] {
            f.scheduler.Flush();
            cache.SettlePendingJob(id);
            job.prefetch_held = 0;
            job.id = 0;
        });
        printf("%s published holds=%d gpu=%d\n", name, f.Holds(address, 0x1000, 0x5E),
               cache.IsRegionGpuModified(address, 0x1000));
    };
    const u64 frame = Common::FaultMonitor::presented_frames.load();
    const u64 a = f.memory.base + 0x100000;
    VideoCore::g_metering_writes[0] = {a, a + 0x1000};
    VideoCore::g_metering_frames[0] = frame;
    prefetch(a, 3);
    read("metered", a, 3);
    // The same window read again: the job was released, a new one joins.
    const u64 b = f.memory.base + 0x140000;
    prefetch(b, 4);
    read("unmetered", b, 4);
    // A range noted 4 presented frames ago is no longer live.
    const u64 c = f.memory.base + 0x180000;
    VideoCore::g_metering_writes[1] = {c, c + 0x1000};
    VideoCore::g_metering_frames[1] = frame;
    Common::FaultMonitor::presented_frames.fetch_add(4);
    prefetch(c, 5);
    read("aged", c, 5);
    printf("stale live=%llu in_flight=%u\n", (unsigned long long)cache.LiveFaultJobs(),
           cache.PrefetchesInFlight());
    return 0;
}

int RecordSplit(Fixture& f) {
    BufferCache& cache = *f.cache;
    const u64 a = f.memory.base + 0x100000;
    constexpr u32 kSize = 0x80000;
    f.GpuWrite(a, kSize, 0x2B2B2B2Bu);
    const auto run = [&](u64 count, bool borrowed) {
        bool match = true;
        bool async = false;
        u64 recorded = 0;
        u64 borrows = 0;
        f.OnCp([&] {
            Buffer& source = cache.GetBuffer(cache.FindBuffer(a, kSize));
            std::unique_ptr<Buffer> staging = cache.AcquireFaultStaging();
            std::memset(staging->MappedData(), 0, count * 64);
            std::vector<vk::BufferCopy> copies;
            for (u64 i = 0; i < count; ++i) {
                copies.push_back({a - source.CpuAddr() + i * 64, i * 64, 16});
            }
            const BufferCache::FaultCopyCounts before = cache.CopyCounts();
            {
                std::optional<Vulkan::Scheduler::CommandBufferBorrow> borrow;
                if (borrowed) {
                    borrow.emplace(f.scheduler.BorrowCommandBuffer());
                }
                async = cache.AsyncFaultCopies();
                cache.RecordFaultCopiesAsync(source, staging->Handle(), copies);
            }
            recorded = cache.CopyCounts().recorded_runs - before.recorded_runs;
            borrows = cache.CopyCounts().borrowed - before.borrowed;
            f.scheduler.Finish();
            staging->InvalidateHost(count * 64);
            const u8* bytes = staging->MappedData();
            for (u64 i = 0; i < count; ++i) {
                for (u64 j = 0; j < 64; ++j) {
                    match = match && bytes[i * 64 + j] == (j < 16 ? 0x2B : 0);
                }
            }
            cache.ReleaseFaultStaging(std::move(staging));
        });
        printf("record count=%llu borrowed=%d async=%d recorded=%llu borrows=%llu match=%d\n",
               (unsigned long long)count, borrowed, async, (unsigned long long)recorded,
               (unsigned long long)borrows, match);
    };
    run(1365, false);
    run(1366, false);
    run(8, true);
    return 0;
}

const char* StateName(u8 state) {
    static constexpr const char* names[] = {"free", "pending", "settling", "published", "vetoed"};
    return state < 5 ? names[state] : "?";
}

int Jobs(Fixture& f) {
    BufferCache& cache = *f.cache;
    auto& regime = Common::ReadbackOffload::g_regime;
    cache.SetReadbackQueue(
        0, std::make_shared<VideoCore::ReadbackQueue>(f.instance, f.instance.GetGraphicsQueue(),
                                                      f.instance.GetGraphicsQueueFamilyIndex(),
                                                      &Vulkan::Scheduler::submit_mutex));
    const u64 a = f.memory.base + 0x100000;
    bool retry = true;

    // A GPU fill becomes a job; its finish publishes the bytes and clears
    // the GPU-modified marks.
    f.GpuWrite(a, 0x2000, 0x5A5A5A5Au);
    BufferCache::FaultJob& job = PrepareJob(f, 1, a, 0x2000, false);
    printf("prepared state=%s copies=%zu live=%llu holds=%d\n", StateName(job.state),
           job.copies.size(), (unsigned long long)cache.LiveFaultJobs(), f.Holds(a, 0x2000, 0x5A));
    const u64 id = job.id;
    f.OnCp([&] { retry = cache.FinishFaultDownload(id, a, 8, false, false); });
    printf("published retry=%d state=%s live=%llu holds=%d gpu=%d\n", retry, StateName(job.state),
           (unsigned long long)cache.LiveFaultJobs(), f.Holds(a, 0x2000, 0x5A),
           cache.IsRegionGpuModified(a, 0x2000));

    // A settle by id finalizes; the later finish finds it published.
    const u64 b = f.memory.base + 0x140000;
    f.GpuWrite(b, 0x1000, 0x6B6B6B6Bu);
    BufferCache::FaultJob& settled = PrepareJob(f, 2, b, 0x1000, false);
    const u64 settled_id = settled.id;
    f.OnCp([&] { cache.SettlePendingJob(settled_id); });
    printf("settled state=%s holds=%d\n", StateName(settled.state), f.Holds(b, 0x1000, 0x6B));
    f.OnCp([&] { retry = cache.FinishFaultDownload(settled_id, b, 8, false, false); });
    printf("finish after settle retry=%d state=%s\n", retry, StateName(settled.state));

    // A GPU write after preparation vetoes the job; the retry is asked for,
    // or without retries the read falls back to the synchronous road.
    const u64 c = f.memory.base + 0x180000;
    for (const bool may_retry : {true, false}) {
        f.GpuWrite(c, 0x1000, 0x11111111u);
        BufferCache::FaultJob& vetoed = PrepareJob(f, 3, c, 0x1000, false);
        f.GpuWrite(c, 0x1000, 0x22222222u);
        const u64 vetoes = regime.seq_vetoes.load();
        const u64 fallbacks = regime.sync_fallbacks.load();
        const u64 vid = vetoed.id;
        f.OnCp([&] { retry = cache.FinishFaultDownload(vid, c, 8, false, may_retry); });
        printf("veto retry=%d seq_vetoes=%llu sync_fallbacks=%llu holds22=%d state=%s\n", retry,
               (unsigned long long)(regime.seq_vetoes.load() - vetoes),
               (unsigned long long)(regime.sync_fallbacks.load() - fallbacks),
               f.Holds(c, 0x1000, 0x22), StateName(vetoed.state));
    }

    // With the GPU write log (mode 1) a write elsewhere in the job's region
    // leaves its window clean and the job publishes; a write inside the
    // window still vetoes it (here to the synchronous road).
    VideoCore::GpuWriteLog::mode = 1;
    for (const u64 other : {c + 0x10000, c + 0x800}) {
        f.GpuWrite(c, 0x1000, 0x11111111u);
        BufferCache::FaultJob& logged = PrepareJob(f, 3, c, 0x1000, false);
        f.GpuWrite(other, 0x100, 0x22222222u);
        const u64 clean = regime.exact_clean.load();
        const u64 touched = regime.exact_touched.load();
        const u64 lid = logged.id;
        f.OnCp([&] { retry = cache.FinishFaultDownload(lid, c, 8, false, false); });
        printf("logged write at +%#llx retry=%d clean=%llu touched=%llu holds11=%d holds22=%d\n",
               (unsigned long long)(other - c), retry,
               (unsigned long long)(regime.exact_clean.load() - clean),
               (unsigned long long)(regime.exact_touched.load() - touched), f.Holds(c, 0x800, 0x11),
               f.Holds(c + 0x800, 0x100, 0x22));
    }
    VideoCore::GpuWriteLog::mode = 0;

    // On the readback queue: a guest submits its own job; the command
    // processor then only waits.
    const u64 d = f.memory.base + 0x1C0000;
    f.GpuWrite(d, 0x1000, 0x33333333u);
    BufferCache::FaultJob& guest = PrepareJob(f, 4, d, 0x1000, true);
    // The guest thread (in its fault handler) only claims the submission:
    // the submitter thread makes the queue submission and publishes it.
    u64 guest_thread_submits = 9;
    std::thread([&] {
        cache.GuestSubmitFaultJob(guest);
        guest_thread_submits = VideoCore::ReadbackQueue::ThreadSubmits();
        for (u32 pass = 0; guest.submit_state.load() != BufferCache::GuestSubmitted; ++pass) {
            VideoCore::HandOffPause(pass);
        }
    }).join();
    const u64 guest_id = guest.id;
    f.OnCp([&] { retry = cache.FinishFaultDownload(guest_id, d, 8, false, false); });
    auto& hand = cache.HandOffs();
    printf("guest submit submits=%llu takeovers=%llu holds=%d guest_thread_submits=%llu "
           "served=%llu\n",
           (unsigned long long)hand.guest_submits.load(),
           (unsigned long long)hand.submit_takeovers.load(), f.Holds(d, 0x1000, 0x33),
           (unsigned long long)guest_thread_submits,
           (unsigned long long)cache.GetFaultSubmitter()->Served());
    // The command processor needs an unsubmitted job first: it submits it;
    // the guest arriving later does not submit again.
    const u64 e = f.memory.base + 0x200000;
    f.GpuWrite(e, 0x1000, 0x44444444u);
    BufferCache::FaultJob& taken = PrepareJob(f, 5, e, 0x1000, true);
    const u64 taken_id = taken.id;
    f.OnCp([&] { cache.SettlePendingJob(taken_id); });
    std::thread([&] { cache.GuestSubmitFaultJob(taken); }).join();
    printf("cp takeover submits=%llu takeovers=%llu state=%s holds=%d\n",
           (unsigned long long)hand.guest_submits.load(),
           (unsigned long long)hand.submit_takeovers.load(), StateName(taken.state),
           f.Holds(e, 0x1000, 0x44));
    f.OnCp([&] { cache.FinishFaultDownload(taken_id, e, 8, false, false); });
    // Closing guest submissions over a range submits what is unsubmitted.
    Core::Switches::fault_guest_submit = true;
    const u64 g = f.memory.base + 0x240000;
    f.GpuWrite(g, 0x1000, 0x55555555u);
    BufferCache::FaultJob& closing = PrepareJob(f, 6, g, 0x1000, true);
    f.OnCp([&] { cache.CloseGuestSubmitsOver(g + 0x800, 4); });
    printf("closed submits state=%d takeovers=%llu\n", closing.submit_state.load(),
           (unsigned long long)hand.submit_takeovers.load());
    const u64 closing_id = closing.id;
    f.OnCp([&] { cache.FinishFaultDownload(closing_id, g, 8, false, false); });
    Core::Switches::fault_guest_submit = false;

    // Guest copies: a copy made before the finish is not written again;
    // one arriving after the command processor closed the door does
    // nothing.
    Core::Switches::fault_guest_copy = true;
    const u64 h = f.memory.base + 0x280000;
    f.GpuWrite(h, 0x1000, 0x66666666u);
    BufferCache::FaultJob& copied = PrepareJob(f, 7, h, 0x1000, false);
    f.Wait();
    std::thread([&] { cache.GuestCopyFaultJob(copied); }).join();
    printf("guest copied holds=%d state=%d\n", f.Holds(h, 0x1000, 0x66), copied.copy_state.load());
    // The staged bytes change: publication must not write them again.
    std::memset(copied.staging->MappedData(), 0x77, 0x1000);
    const u64 copied_id = copied.id;
    f.OnCp([&] { cache.FinishFaultDownload(copied_id, h, 8, false, false); });
    printf("after finish holds66=%d gpu=%d\n", f.Holds(h, 0x1000, 0x66),
           cache.IsRegionGpuModified(h, 0x1000));
    const u64 k = f.memory.base + 0x2C0000;
    f.GpuWrite(k, 0x1000, 0x12121212u);
    BufferCache::FaultJob& late = PrepareJob(f, 0, k, 0x1000, false);
    const u64 late_id = late.id;
    f.OnCp([&] { cache.SettlePendingJob(late_id); });
    std::thread([&] { cache.GuestCopyFaultJob(late); }).join();
    printf("late copy closed=%llu copies=%llu\n", (unsigned long long)hand.copies_closed.load(),
           (unsigned long long)hand.guest_copies.load());
    f.OnCp([&] { cache.FinishFaultDownload(late_id, k, 8, false, false); });
    // A staging buffer that is not host coherent would need a driver call
    // before the guest may read it: from its fault handler the guest leaves
    // the copy to the command processor, whose finish writes the bytes.
    const u64 q = f.memory.base + 0x2E0000;
    f.GpuWrite(q, 0x1000, 0x13131313u);
    BufferCache::FaultJob& incoherent = PrepareJob(f, 2, q, 0x1000, false);
    f.Wait();
    const u64 copies_before = hand.guest_copies.load();
    incoherent.staging->SetHostCoherentForTest(false);
    std::thread([&] { cache.GuestCopyFaultJob(incoherent); }).join();
    incoherent.staging->SetHostCoherentForTest(true);
    printf("incoherent left=%llu copied=%llu state=%d holds=%d\n",
           (unsigned long long)hand.copies_left.load(),
           (unsigned long long)(hand.guest_copies.load() - copies_before),
           incoherent.copy_state.load(), f.Holds(q, 0x1000, 0x13));
    const u64 incoherent_id = incoherent.id;
    f.OnCp([&] { cache.FinishFaultDownload(incoherent_id, q, 8, false, false); });
    printf("incoherent after finish holds=%d\n", f.Holds(q, 0x1000, 0x13));
    Core::Switches::fault_guest_copy = false;

    // Verification against a second readback.
    const u64 m = f.memory.base + 0x300000;
    f.GpuWrite(m, 0x1000, 0x7A7A7A7Au);
    BufferCache::FaultJob& verified = PrepareJob(f, 1, m, 0x1000, false);
    u8 clean = 9;
    u8 planted = 9;
    f.OnCp([&] {
        cache.WaitFaultJob(verified);
        clean = cache.VerifyFaultJob(verified);
        verified.staging->MappedData()[0x10] ^= 0xFF;
        planted = cache.VerifyFaultJob(verified);
        verified.staging->MappedData()[0x10] ^= 0xFF;
    });
    const u64 verified_id = verified.id;
    f.OnCp([&] { cache.FinishFaultDownload(verified_id, m, 8, false, false); });
    BufferCache::FaultJob empty_job;
    u8 empty = 9;
    f.OnCp([&] { empty = cache.VerifyFaultJob(empty_job); });
    printf("verify clean=%u planted=%u empty=%u\n", clean, planted, empty);

    // A finish for an id in no slot falls back to the synchronous road.
    const u64 n = f.memory.base + 0x340000;
    f.GpuWrite(n, 0x1000, 0x3C3C3C3Cu);
    f.OnCp([&] { retry = cache.FinishFaultDownload(99999, n, 8, false, false); });
    printf("missing retry=%d holds=%d\n", retry, f.Holds(n, 0x1000, 0x3C));
    return 0;
}

// The async-compute seam of the lane-writer mode: it holds every segment
// until released, as a lane recorder thread that hands its segment to the
// queue late would.
struct LaneHeld {
    vk::CommandBuffer cmdbuf;
    u64 tick;
    u64 dependency;
};
std::mutex g_lane_mutex;
bool g_lane_hold = true;
std::vector<LaneHeld> g_lane_held;

vk::Result HoldingSeam(Vulkan::Scheduler& scheduler, vk::CommandBuffer cmdbuf, u64 tick,
                       u64 dependency) {
    {
        std::scoped_lock lock{g_lane_mutex};
        if (g_lane_hold) {
            g_lane_held.push_back({cmdbuf, tick, dependency});
            return vk::Result::eSuccess;
        }
    }
    return Vulkan::Scheduler::SubmitAscOnGraphicsQueue(scheduler, cmdbuf, tick, dependency);
}

void ReleaseHeldSegments(Vulkan::Scheduler& scheduler) {
    std::vector<LaneHeld> held;
    {
        std::scoped_lock lock{g_lane_mutex};
        g_lane_hold = false;
        held.swap(g_lane_held);
    }
    for (const LaneHeld& segment : held) {
        static_cast<void>(Vulkan::Scheduler::SubmitAscOnGraphicsQueue(
            scheduler, segment.cmdbuf, segment.tick, segment.dependency));
    }
}

// A lane segment writes a range the guest then reads, as a compute queue's
// dispatch and its RELEASE_MEM leave it: the segment is cut (the release's
// submission) but reaches the queue only later. The read's download must
// come down behind it: its main batch waits for the segment. The seam lets
// the segment go as soon as a main batch is submitted before it (the fault:
// the copy already ran), else after 3 s (the batch waits for it, as it
// must); the outcome never depends on that time.
int LaneWriter(Fixture& f) {
    BufferCache& cache = *f.cache;
    Vulkan::Scheduler& scheduler = f.scheduler;
    printf("lane=%d\n", scheduler.IsAscLane() ? 1 : 0);
    if (!scheduler.IsAscLane()) {
        return 0;
    }
    const Vulkan::Scheduler::AscSubmitFn seam = Vulkan::Scheduler::asc_submit_seam;
    Vulkan::Scheduler::asc_submit_seam = &HoldingSeam;
    const u64 q = f.memory.base + 0x300000;
    u64 segment = 0;
    f.OnCp([&] {
        scheduler.SwitchStream(1);
        cache.ObtainBuffer(q, 0x1000, true, false, {}, Caller::Storage);
        cache.FillBuffer(q, 0x1000, 0x6D6D6D6Du, false);
        scheduler.SwitchStream(0);
        segment = scheduler.SubmitAscSegment();
    });
    Vulkan::MasterSemaphore& main = *scheduler.GetMasterSemaphore();
    const u64 submitted = main.LastSubmittedTick();
    std::atomic<bool> main_first{false};
    std::thread releaser{[&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < until) {
            if (main.LastSubmittedTick() > submitted) {
                main_first = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ReleaseHeldSegments(scheduler);
    }};
    const u32 value = Load(q + 0x100);
    releaser.join();
    printf("lane read segment=%d value=%#x main_batch_before_segment=%d\n", segment != 0 ? 1 : 0,
           value, main_first.load() ? 1 : 0);
    PrintTable(f, "lane page", q, {{0, 0x1000, 0x6D}});
    Vulkan::Scheduler::asc_submit_seam = seam;
    return 0;
}

// A lane segment writes a range and stays open (no release cut it) when the
// guest reads the range: the fault's preparation cuts the segment before
// it downloads, and the scheduler counts the cut where the lean window's
// lane reader finds it.
int LanePreCut(Fixture& f) {
    BufferCache& cache = *f.cache;
    Vulkan::Scheduler& scheduler = f.scheduler;
    printf("lane=%d\n", scheduler.IsAscLane() ? 1 : 0);
    if (!scheduler.IsAscLane()) {
        return 0;
    }
    using AmdGpu::LeanStats::LaneCount;
    const auto hook_cuts = [] {
        AmdGpu::LeanStats::LaneCounts totals{};
        const auto read = AmdGpu::LeanStats::g_lane_counts.load();
        const bool on = read != nullptr && read(totals);
        return on ? totals[static_cast<u32>(LaneCount::FaultPreCuts)] : ~u64{0};
    };
    const u64 cuts_before = scheduler.ReadAscCounters().fault_pre_cuts;
    const u64 hook_before = hook_cuts();
    const u64 q = f.memory.base + 0x340000;
    bool open = false;
    f.OnCp([&] {
        scheduler.SwitchStream(1);
        cache.ObtainBuffer(q, 0x1000, true, false, {}, Caller::Storage);
        cache.FillBuffer(q, 0x1000, 0x6E6E6E6Eu, false);
        scheduler.SwitchStream(0);
        open = scheduler.Segment().open;
    });
    const u32 value = Load(q + 0x100);
    bool open_after = true;
    f.OnCp([&] { open_after = scheduler.Segment().open; });
    printf("lane pre-cut open=%d value=%#x open_after=%d cuts=%llu hook=%llu\n", open ? 1 : 0,
           value, open_after ? 1 : 0,
           (unsigned long long)(scheduler.ReadAscCounters().fault_pre_cuts - cuts_before),
           (unsigned long long)(hook_cuts() - hook_before));
    return 0;
}

// A compute queue's dispatch writes a range on the lane and its
// RELEASE_MEM cuts the segment and writes the label; the graphics ring,
// past its WAIT_REG_MEM on that label, copies the range (DMA_DATA on the
// main stream) and the guest reads the copy. The segment reaches the queue
// late (the seam holds it): the main batch that copies must still run
// behind it, as the label promised. The seam lets the segment go as soon
// as a main batch is submitted before it (the fault: the copy already
// read the old bytes), else after 3 s (the batch waits for it, as it
// must); the outcome never depends on that time.
int LaneLabel(Fixture& f) {
    BufferCache& cache = *f.cache;
    Vulkan::Scheduler& scheduler = f.scheduler;
    printf("lane=%d\n", scheduler.IsAscLane() ? 1 : 0);
    if (!scheduler.IsAscLane()) {
        return 0;
    }
    const Vulkan::Scheduler::AscSubmitFn seam = Vulkan::Scheduler::asc_submit_seam;
    {
        std::scoped_lock lock{g_lane_mutex};
        g_lane_hold = true;
    }
    Vulkan::Scheduler::asc_submit_seam = &HoldingSeam;
    const u64 source = f.memory.base + 0x400000;
    const u64 target = f.memory.base + 0x500000;
    // The copy's target is known to the cache before the dispatch.
    f.OnCp([&] {
        cache.ObtainBuffer(target, 0x1000, true, false, {}, Caller::Storage);
        scheduler.Finish();
    });
    Vulkan::MasterSemaphore& main = *scheduler.GetMasterSemaphore();
    u64 submitted = 0;
    u64 label = 0;
    f.OnCp([&] {
        scheduler.SwitchStream(1);
        cache.ObtainBuffer(source, 0x1000, true, false, {}, Caller::Storage);
        cache.FillBuffer(source, 0x1000, 0x5C5C5C5Cu, false);
        scheduler.SwitchStream(0);
        // The release, as the command processor runs it.
        label = scheduler.LaneLabelCut();
        scheduler.SubmitAscSegment();
        submitted = main.LastSubmittedTick();
        // Past the label: the graphics ring's copy of the range.
        cache.CopyBuffer(target, source, 0x1000, false, false);
    });
    std::atomic<bool> main_first{false};
    std::thread releaser{[&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < until) {
            if (main.LastSubmittedTick() > submitted) {
                main_first = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ReleaseHeldSegments(scheduler);
    }};
    const u32 value = Load(target + 0x100);
    releaser.join();
    printf("lane label=%d copy value=%#x main_batch_before_segment=%d\n", label != 0 ? 1 : 0, value,
           main_first.load() ? 1 : 0);
    PrintTable(f, "copy page", target, {{0, 0x1000, 0x5C}});
    Vulkan::Scheduler::asc_submit_seam = seam;
    return 0;
}

// Whether the cache buffer holds the guest bytes of [address, address +
// size), read through the backing; on the command-processor thread.
bool GpuHoldsGuest(Fixture& f, Buffer& buffer, u64 address, u64 size) {
    Buffer out{f.instance,
               f.scheduler,
               VideoCore::MemoryUsage::Download,
               0,
               vk::BufferUsageFlagBits::eTransferDst,
               size};
    const vk::Buffer source = buffer.Handle();
    const u64 offset = address - buffer.CpuAddr();
    f.scheduler.Record([&](vk::CommandBuffer cmdbuf) {
        const vk::MemoryBarrier2 before{
            vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eMemoryWrite,
            vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferRead};
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, 1, &before, 0, nullptr, 0, nullptr});
        cmdbuf.copyBuffer(source, out.Handle(), vk::BufferCopy{offset, 0, size});
        const vk::MemoryBarrier2 host{
            vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferWrite,
            vk::PipelineStageFlagBits2::eHost, vk::AccessFlagBits2::eHostRead};
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, 1, &host, 0, nullptr, 0, nullptr});
    });
    f.scheduler.Finish();
    std::vector<u8> guest(size);
    runtime_memory_read_backing(address, guest.data(), size);
    return std::memcmp(out.MappedData(), guest.data(), size) == 0;
}

// A 1 MiB range (its staging copy runs in chunks on the copy pool) is
// uploaded, then a store after the upload is seen by the next one, then
// another thread stores into every page round after round while the
// command processor uploads the range again and again: once the stores
// stop, one more upload leaves the buffer equal to guest memory. A store
// that met a page between the upload's look at its bit and the copy must
// be in the copy or in a later upload, never lost.
int UploadRace(Fixture& f) {
    BufferCache& cache = *f.cache;
    constexpr u64 kSize = kMiB;
    const u64 a = f.memory.base + 2 * kMiB + 0x3000;
    Buffer* buffer = nullptr;
    bool first = false;
    f.OnCp([&] {
        buffer = &cache.GetBuffer(cache.FindBuffer(a, kSize));
        cache.SynchronizeBuffer(*buffer, a, kSize, false, false);
        first = cache.UploadBytesLast() >= kSize && GpuHoldsGuest(f, *buffer, a, kSize);
    });
    printf("race first=%d watch=%d\n", first, f.Watch(a + 0x80000));
    Store(a + 0x81238, 0x0102030405060708ull);
    u64 after = 0;
    bool seen = false;
    f.OnCp([&] {
        cache.SynchronizeBuffer(*buffer, a, kSize, false, false);
        after = cache.UploadBytesLast();
        seen = GpuHoldsGuest(f, *buffer, a, kSize);
    });
    printf("race after store bytes=%#llx seen=%d\n", (unsigned long long)after, seen);
    // The stores go on until the command processor has uploaded 64 times
    // while they ran.
    std::atomic<bool> started{false};
    std::atomic<bool> stop{false};
    std::thread writer{[&] {
        for (u64 round = 1; !stop.load(); ++round) {
            for (u64 page = 0; page < kSize / kPage; ++page) {
                Store(a + page * kPage + (round % 64) * 8, (round << 32) | page);
            }
            started.store(true);
        }
    }};
    while (!started.load()) {
        std::this_thread::yield();
    }
    u64 uploads = 0;
    for (u64 syncs = 0; uploads < 64 && syncs < 100000; ++syncs) {
        f.OnCp([&] {
            cache.SynchronizeBuffer(*buffer, a, kSize, false, false);
            uploads += cache.UploadBytesLast() != 0 ? 1 : 0;
            f.scheduler.Flush();
        });
    }
    stop.store(true);
    writer.join();
    bool held = false;
    f.OnCp([&] {
        cache.SynchronizeBuffer(*buffer, a, kSize, false, false);
        held = GpuHoldsGuest(f, *buffer, a, kSize);
    });
    printf("race uploads during stores=%d held=%d\n", uploads >= 64 ? 1 : 0, held);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    vk_probe::ProbeMain(argc, argv, "Tovi coherence probe",
                        [](const Vulkan::Instance& instance, const std::string& mode) {
                            const u64 size = mode == "big"     ? 48 * kMiB
                                             : mode == "edges" ? 8 * kMiB + 0xC000
                                                               : 8 * kMiB;
                            Fixture f{instance, size};
                            int status = 2;
                            if (mode == "writes") {
                                status = Writes(f);
                            } else if (mode == "reads") {
                                status = Reads(f);
                            } else if (mode == "threads") {
                                status = Threads(f);
                            } else if (mode == "edges") {
                                status = Edges(f);
                            } else if (mode == "windows") {
                                status = Windows(f);
                            } else if (mode == "big") {
                                status = Big(f);
                            } else if (mode == "unmap") {
                                status = Unmap(f);
                            } else if (mode == "unmap-live") {
                                status = UnmapLive(f);
                            } else if (mode == "async-copies") {
                                status = AsyncCopies(f);
                            } else if (mode == "unmap-wide") {
                                status = UnmapWide(f);
                            } else if (mode == "routes") {
                                status = Routes(f);
                            } else if (mode == "record-split") {
                                status = RecordSplit(f);
                            } else if (mode == "stale") {
                                status = Stale(f);
                            } else if (mode == "jobs") {
                                status = Jobs(f);
                            } else if (mode == "lane-writer") {
                                status = LaneWriter(f);
                            } else if (mode == "lane-label") {
                                status = LaneLabel(f);
                            } else if (mode == "lane-pre-cut") {
                                status = LanePreCut(f);
                            } else if (mode == "upload-race") {
                                status = UploadRace(f);
                            }
                            f.Wait();
                            f.OnCp([&] { f.cache.reset(); });
                            return status;
                        });
}
