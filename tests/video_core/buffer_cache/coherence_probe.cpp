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
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/fault_monitor.h"
#include "core/signals.h"
#include "interface/runtime_api.h"
#include "runner/memory.h"
#include "shim/window.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/page_manager/page_manager.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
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
        job.window_begin = address;
        job.window_size = size;
        f.cache->PublishFaultJob(2);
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
                            }
                            f.Wait();
                            f.OnCp([&] { f.cache.reset(); });
                            return status;
                        });
}
