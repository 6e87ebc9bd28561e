// Drives the buffer cache's uploads, its buffer entries and its transfers
// over guest memory (an arena below 2^40 that the test runtime treats as
// the only mapped memory) on the renderer's device (window instance, the
// validation layer on), and reports on standard output; run under Xvfb by
// the upload tests.
//   upload_probe sync        dirty pages uploaded, watched, written again
//   upload_probe memos       a scripted workload under the ObtainBuffer memos
//   upload_probe obtain-fast the common binding's short path and the cases
//                            that leave it for the full path
//   upload_probe written-again  a written range bound again, after each change
//                            that sends it down the full path
//   upload_probe backclean   a scripted workload of CPU writes and reads through
//                            the back-clean query (ORVANE_BACK_CLEAN), its counts
//   upload_probe ahead       upload-ahead and the transfer statistics
//                            (ORVANE_UPLOAD_AHEAD, ORVANE_UPLOAD_AHEAD_STATS)
//   upload_probe mirror      bindings through the host mirror (ORVANE_HOST_MIRROR)
//   upload_probe mirror-low  the host mirror over guest memory below 1 GiB
//   upload_probe stream      reads of 256 and 257 bytes (ORVANE_STREAM_MAX_SIZE=256)
//   upload_probe image       the ObtainBufferForImage paths
//   upload_probe transfers   fills and copies on the CPU and GPU paths
//   upload_probe lane-touch  the reads that stamp the lane probes
//   upload_probe big         an upload larger than the upload ring
//   upload_probe deferred    guest bytes changed after the upload was queued
//   upload_probe faults      fault-buffer bits turned into buffers
//   upload_probe fault-spots marks at the bitmap's edges and far apart, found
//   upload_probe parser <f>  writes the fault parser's SPIR-V to file f
//   upload_probe hostile <c> one packet- or register-supplied range outside
//                            guest memory (case c), then "survived"
//   upload_probe lean        lean read bindings over a scripted workload
//                            (ORVANE_LEAN_BIND and its configuration)
//   upload_probe native      the native draw path's lookups (NativeBufferAt,
//                            NativeRunSpan) over a table of spans
//   upload_probe coherent    coherence points over a scripted workload
//                            (ORVANE_NATIVE_COHERENT)
//   upload_probe coherent-empty empty bindings after a coherence point
//   upload_probe coherent-lane  coherence points uploading on the
//                            async-compute lane (ORVANE_LANE_UPLOADS)
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/fault_monitor.h"
#include "core/startup_switches.h"
#include "shim/window.h"
#include "tests/video_core/amdgpu/test_runtime.h"
#include "shader_recompiler/backend/spirv/native_layout.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "video_core/amdgpu/diagnostics/mtb_census.h"
#include "video_core/amdgpu/defs/registers.h"
#include "video_core/buffer_cache/readback/batch_write_notes.h"
#include "video_core/buffer_cache/cache/buffer_cache.h"
#include "video_core/amdgpu/cp/guest_label.h"
#include "video_core/buffer_cache/cache/deferred_copy_census.h"
#include "video_core/buffer_cache/cache/draw_vertex_note.h"
#include "video_core/renderer_vulkan/keys/vk_vertex_inputs.h"
#include "video_core/buffer_cache/cache/fault_manager.h"
#include "video_core/renderer_vulkan/persistence/vk_stored_fault_markers.h"
#include "video_core/buffer_cache/cache/upload_ahead.h"
#include "video_core/buffer_cache/lanes/lane_war.h"
#include "video_core/renderer_vulkan/scheduler/vk_lane_census.h"
#include "video_core/page_manager/page_manager.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/scheduler/vk_stream_marks.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"
#include "tests/video_core/renderer_vulkan/vk_probe_main.h"

namespace {

using Common::SlotId;
using VideoCore::Buffer;
using VideoCore::BufferCache;
using VideoCore::MemoryUsage;
using Caller = Common::BufferSampleCaller;

constexpr u64 kRegion = 4ull << 20;
constexpr u64 kTransferRead = 0x800;
constexpr u64 kTransferStage = 0x1000;

class NoFaults final : public VideoCore::GuestMemoryRasterizer {
public:
    bool IsMapped(u64, u64) override {
        return true;
    }
    bool InvalidateMemory(u64, u64, int) override {
        return false;
    }
    bool ReadMemory(u64, u64) override {
        return false;
    }
};

// Zeroed host memory at a free 4 MiB-aligned address below 2^40, the only
// guest memory the runtime reports as mapped.
struct Arena {
    explicit Arena(u64 size_) : size{size_} {
        for (u64 at = 0x1000000000ull; at < 0x1F00000000ull; at += 0x100000000ull) {
            void* p = mmap(reinterpret_cast<void*>(at), size, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            if (p == reinterpret_cast<void*>(at)) {
                base = at;
                break;
            }
            if (p != MAP_FAILED) {
                munmap(p, size);
            }
        }
        if (base == 0) {
            printf("no arena\n");
            _exit(3);
        }
        test::SetGuestWindow(base, size);
    }
    ~Arena() {
        munmap(reinterpret_cast<void*>(base), size);
    }
    u8* At(u64 offset) const {
        return reinterpret_cast<u8*>(base + offset);
    }
    u64 size;
    u64 base = 0;
};

struct Fixture {
    explicit Fixture(const Vulkan::Instance& instance_, u64 arena_size)
        : instance{instance_}, scheduler{instance, true}, arena{arena_size},
          page_manager{&rasterizer}, cache{std::make_unique<BufferCache>(
                                         instance, scheduler, nullptr, nullptr, page_manager)} {
        for (u64 i = 0; i < arena.size; ++i) {
            *arena.At(i) = static_cast<u8>(i * 7 + (i >> 12));
        }
    }

    void Wait() {
        const u64 tick = scheduler.CurrentTick();
        scheduler.Flush();
        scheduler.WaitMain(tick);
        scheduler.PopPendingOperations();
    }

    // [offset, offset + size) of a buffer, copied into a download buffer.
    std::vector<u8> ReadBack(Buffer& buffer, u64 offset, u64 size) {
        Buffer out{
            instance, scheduler, MemoryUsage::Download, 0, vk::BufferUsageFlagBits::eTransferDst,
            size};
        const auto before = buffer.GetBarrier(kTransferRead, kTransferStage);
        scheduler.Record([&, before](vk::CommandBuffer cmdbuf) {
            if (before) {
                cmdbuf.pipelineBarrier2(
                    vk::DependencyInfo{{}, 0, nullptr, 1, &*before, 0, nullptr});
            }
            cmdbuf.copyBuffer(buffer.Handle(), out.Handle(), vk::BufferCopy{offset, 0, size});
            const vk::BufferMemoryBarrier2 host{vk::PipelineStageFlagBits2::eTransfer,
                                                vk::AccessFlagBits2::eTransferWrite,
                                                vk::PipelineStageFlagBits2::eHost,
                                                vk::AccessFlagBits2::eHostRead,
                                                0,
                                                0,
                                                out.Handle(),
                                                0,
                                                VK_WHOLE_SIZE};
            cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, 0, nullptr, 1, &host, 0, nullptr});
        });
        Wait();
        return {out.MappedData(), out.MappedData() + size};
    }

    // Whether the buffer holds the guest bytes of [address, address + size).
    bool Matches(Buffer& buffer, u64 address, u64 size) {
        const std::vector<u8> bytes = ReadBack(buffer, address - buffer.CpuAddr(), size);
        return std::memcmp(bytes.data(), reinterpret_cast<const void*>(address), size) == 0;
    }

    // A guest write as the fault path reports it: the bytes change and the
    // pages become CPU-modified.
    void GuestWrite(u64 address, u64 size, u8 value) {
        std::memset(reinterpret_cast<void*>(address), value, size);
        cache->Tracker().MarkRegionCpuModified(address, size);
    }

    const Vulkan::Instance& instance;
    Vulkan::Scheduler scheduler;
    Arena arena;
    NoFaults rasterizer;
    VideoCore::PageManager page_manager;
    std::unique_ptr<BufferCache> cache;
};

int Sync(Fixture& f) {
    BufferCache& cache = *f.cache;
    const u64 a = f.arena.base + 0x10000;
    Buffer& buffer = cache.GetBuffer(cache.FindBuffer(a, 0x8000));
    cache.SynchronizeBuffer(buffer, a, 0x8000, false, false);
    printf("first bytes=%#llx match=%d\n", (unsigned long long)cache.UploadBytesLast(),
           f.Matches(buffer, a, 0x8000));
    printf("watch=%d\n", f.page_manager.PageState(a + 0x2000) & 0x7F);
    cache.SynchronizeBuffer(buffer, a, 0x8000, false, false);
    printf("again bytes=%#llx\n", (unsigned long long)cache.UploadBytesLast());
    f.GuestWrite(a + 0x2010, 8, 0xAB);
    printf("after write watch=%d cpu=%d\n", f.page_manager.PageState(a + 0x2000) & 0x7F,
           cache.Tracker().IsRegionCpuModified(a + 0x2000, 0x1000));
    cache.SynchronizeBuffer(buffer, a, 0x8000, false, false);
    printf("dirty bytes=%#llx match=%d watch=%d\n", (unsigned long long)cache.UploadBytesLast(),
           f.Matches(buffer, a, 0x8000), f.page_manager.PageState(a + 0x2000) & 0x7F);
    // Two runs: pages 1 and 5 of the buffer.
    f.GuestWrite(a + 0x1000, 4, 0x11);
    f.GuestWrite(a + 0x5FFC, 4, 0x55);
    const u64 count = cache.UploadCount();
    cache.SynchronizeBuffer(buffer, a, 0x8000, false, false);
    printf("two runs bytes=%#llx uploads=%llu match=%d\n",
           (unsigned long long)cache.UploadBytesLast(),
           (unsigned long long)(cache.UploadCount() - count), f.Matches(buffer, a, 0x8000));
    // A written range becomes GPU-modified; a read leaves it alone.
    printf("gpu before=%d\n", cache.IsRegionGpuModified(a, 0x8000));
    cache.SynchronizeBuffer(buffer, a, 0x4000, true, false);
    printf("gpu after=%d rest=%d\n", cache.IsRegionGpuModified(a, 0x4000),
           cache.IsRegionGpuModified(a + 0x4000, 0x4000));
    // Dirty pages on both sides of a 4 MiB boundary: one copy per region.
    const u64 edge = f.arena.base + kRegion - 0x4000;
    Buffer& across = cache.GetBuffer(cache.FindBuffer(edge, 0x8000));
    cache.SynchronizeBuffer(across, edge, 0x8000, false, false);
    printf("edge bytes=%#llx match=%d\n", (unsigned long long)cache.UploadBytesLast(),
           f.Matches(across, edge, 0x8000));
    printf("total=%#llx\n", (unsigned long long)cache.UploadBytesTotal());
    // ObtainBuffer of a bound range met clean before answers without an
    // upload, until the guest writes into it; a texel read the same.
    const u64 b = f.arena.base + 0x60000;
    const SlotId id = cache.FindBuffer(b, 0x4000);
    for (const bool texel : {false, true}) {
        const u64 at = b + (texel ? 0x2100 : 0x100);
        cache.ObtainBuffer(at, 0x100, false, texel, id, Caller::Storage);
        cache.ObtainBuffer(at, 0x100, false, texel, id, Caller::Storage);
        printf("obtain texel=%d again bytes=%#llx\n", texel,
               (unsigned long long)cache.UploadBytesLast());
        f.GuestWrite(at + 0x80, 8, texel ? 0x78 : 0x77);
        const auto [dirty, offset] =
            cache.ObtainBuffer(at, 0x100, false, texel, id, Caller::Storage);
        printf("obtain texel=%d dirty bytes=%#llx match=%d\n", texel,
               (unsigned long long)cache.UploadBytesLast(),
               offset == at - dirty->CpuAddr() && f.Matches(*dirty, at, 0x100));
    }
    return 0;
}

// ObtainBuffer's short path for a clean read of a known buffer, and what
// sends a call past it: a switch turned on after the cache was built (each
// makes its own counter move), a guest write into the range, a hint naming
// a buffer an overlap join replaced, and a written range.
int ObtainFast(Fixture& f) {
    BufferCache& cache = *f.cache;
    const u64 a = f.arena.base + 0x80000;
    const SlotId id = cache.FindBuffer(a, 0x4000);
    const u64 at = a + 0x100;
    const auto first = cache.ObtainBuffer(at, 0x100, false, false, id, Caller::Storage);
    const u64 total = cache.UploadBytesTotal();
    const auto again = cache.ObtainBuffer(at, 0x100, false, false, id, Caller::Storage);
    printf("fast clean bytes=%#llx same=%d\n",
           (unsigned long long)(cache.UploadBytesTotal() - total),
           again == first && again.second == at - again.first->CpuAddr());

    const BufferCache::MemoStats& s = cache.ObtainStats();
    struct SwitchCase {
        const char* name;
        void (*on)(bool);
        u64 (*counter)(const BufferCache::MemoStats&);
    };
    const std::array<SwitchCase, 3> switches{{
        {"force-binding-sync", [](bool on) { VideoCore::t_force_binding_sync = on; },
         [](const BufferCache::MemoStats&) { return VideoCore::t_forced_binding_checks; }},
        {"read-bind-memo", [](bool on) { Core::Switches::read_bind_memo = on ? 1 : 0; },
         [](const BufferCache::MemoStats& m) { return m.read_lookups; }},
        {"read-sync-fast", [](bool on) { VideoCore::g_read_sync_fast = on ? 1 : 0; },
         [](const BufferCache::MemoStats& m) { return m.sync_fast_checks; }},
    }};
    for (const SwitchCase& c : switches) {
        const u64 before = c.counter(s);
        c.on(true);
        const auto got = cache.ObtainBuffer(at, 0x100, false, false, id, Caller::Storage);
        c.on(false);
        const u64 on = c.counter(s) - before;
        cache.ObtainBuffer(at, 0x100, false, false, id, Caller::Storage);
        printf("fast switch=%s counted=%llu off=%llu same=%d\n", c.name, (unsigned long long)on,
               (unsigned long long)(c.counter(s) - before - on), got == first);
    }

    f.GuestWrite(at + 0x80, 8, 0x5A);
    const auto dirty = cache.ObtainBuffer(at, 0x100, false, false, id, Caller::Storage);
    printf("fast dirty bytes=%#llx match=%d\n", (unsigned long long)cache.UploadBytesLast(),
           f.Matches(*dirty.first, at, 0x100));
    // A forced synchronisation (the early compute service's bindings) counts
    // what it uploaded; a clean one uploads nothing.
    f.GuestWrite(at + 0x40, 8, 0x3C);
    for (const char* state : {"dirty", "clean"}) {
        const u64 forced_from = VideoCore::t_forced_binding_bytes;
        VideoCore::t_force_binding_sync = true;
        cache.ObtainBuffer(at, 0x100, false, false, id, Caller::Storage);
        VideoCore::t_force_binding_sync = false;
        printf("fast forced %s bytes=%#llx\n", state,
               (unsigned long long)(VideoCore::t_forced_binding_bytes - forced_from));
    }

    // A larger range over the buffer joins it into a new one.
    const SlotId joined = cache.FindBuffer(a - 0x10000, 0x40000);
    const auto moved = cache.ObtainBuffer(at, 0x100, false, false, id, Caller::Storage);
    printf("fast old hint joined=%d new=%d offset=%d\n", joined != id,
           moved.first == &cache.GetBuffer(joined),
           moved.second == at - cache.GetBuffer(joined).CpuAddr());

    const u64 w = a + 0x2000;
    cache.ObtainBuffer(w, 0x100, false, false, joined, Caller::Storage);
    cache.ObtainBuffer(w, 0x100, true, false, joined, Caller::Storage);
    printf("fast written gpu=%d\n", cache.IsRegionGpuModified(w, 0x100));
    return 0;
}

// A written range bound again through the same buffer with nothing changed
// since is answered without the full path; every change below sends the
// next binding down the full path (which uploads what the CPU wrote and
// marks the range GPU-modified again), except a binding of the range on
// another stream, which changes nothing the answer keys on. Per row: whether
// the binding after the change was answered, what it uploaded, whether the
// range is GPU-modified after it, whether the buffer holds the guest bytes
// there, and whether the answer is the buffer the cache holds the range in
// at the right offset (and whether it moved); before it, whether the range
// was still GPU-modified after the change; and whether the binding's write
// went into the pre-batch write list (kept in the last row only), and
// whether it moved the GPU-write clock of the range's granule (kept with the
// native GPU-direct route's span caches in the "granule-clock" row only).
int WrittenAgain(Fixture& f) {
    Common::FaultMonitor::t_is_cp_thread = true;
    BufferCache& cache = *f.cache;
    constexpr u64 kSize = 0x2000;
    struct Row {
        const char* change;
        void (*apply)(Fixture& f, u64 a, u64 at);
    };
    const std::array<Row, 16> rows{{
        {"none", [](Fixture&, u64, u64) {}},
        {"cpu-in-range", [](Fixture& f, u64, u64 at) { f.GuestWrite(at + 0x1010, 8, 0x61); }},
        {"cpu-other-page", [](Fixture& f, u64 a, u64) { f.GuestWrite(a + 0x6000, 8, 0x62); }},
        {"cpu-elsewhere", [](Fixture& f, u64, u64) { f.GuestWrite(f.arena.base + 0x10, 8, 0x63); }},
        {"submit", [](Fixture& f, u64, u64) { f.Wait(); }},
        {"grown", [](Fixture& f, u64 a, u64) { f.cache->FindBuffer(a - 0x4000, 0x10000); }},
        {"new-buffer",
         [](Fixture& f, u64, u64) { f.cache->FindBuffer(f.arena.base + 0x380000, 0x1000); }},
        {"read-back",
         [](Fixture& f, u64, u64 at) {
             f.Wait();
             f.cache->ReadMemory(at, kSize, false, false);
         }},
        // The range read back with its write not yet submitted.
        {"read-back-pending",
         [](Fixture& f, u64, u64 at) { f.cache->ReadMemory(at, kSize, false, false); }},
        {"other-stream",
         [](Fixture& f, u64, u64 at) {
             VideoCore::g_record_stream = 1;
             f.cache->ObtainBuffer(at, kSize, true, false, {}, Caller::Storage);
             VideoCore::g_record_stream = 0;
         }},
        {"unmap",
         [](Fixture& f, u64, u64 at) {
             f.cache->BeginGpuUnmap(at + kSize, 0x1000);
             f.cache->EndGpuMap(at + kSize, 0x1000);
         }},
        {"switch-off", [](Fixture&, u64, u64) { Core::Switches::written_again = false; }},
        {"forced-sync", [](Fixture&, u64, u64) { VideoCore::t_force_binding_sync = true; }},
        {"census", [](Fixture&, u64, u64) { AmdGpu::MtbCensus::g_enabled = true; }},
        // A write list the GPU-write note keeps: answered, and noted there.
        {"prebatch-notes", [](Fixture&, u64, u64) { Core::Switches::readback_prebatch = '1'; }},
        // The granule clock the span caches trust: answered, and the
        // range's granule stamped written as the full path stamps it.
        {"granule-clock", [](Fixture&, u64, u64) { VideoCore::g_granule_clock_on = true; }},
    }};
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        const u64 a = f.arena.base + 0x100000 + i * 0x20000;
        const u64 at = a + 0x1000;
        const SlotId id = cache.FindBuffer(a, 0x8000);
        cache.ObtainBuffer(at, kSize, true, false, id, Caller::Storage);
        const u64 before = cache.WrittenAgainCounts().answered;
        const auto first = cache.ObtainBuffer(at, kSize, true, false, id, Caller::Storage);
        const u64 repeated = cache.WrittenAgainCounts().answered - before;
        row.apply(f, a, at);
        const bool between = cache.IsRegionGpuModified(at, kSize);
        const u64 from = cache.WrittenAgainCounts().answered;
        const size_t notes_from = cache.PrebatchWrites().size();
        const u64 granule_from = VideoCore::g_granule_gen[at >> 21].load();
        const auto got = cache.ObtainBuffer(at, kSize, true, false, id, Caller::Storage);
        const u64 answered = cache.WrittenAgainCounts().answered - from;
        const bool granule = VideoCore::g_granule_gen[at >> 21].load() != granule_from;
        VideoCore::g_granule_clock_on = false;
        const bool noted = cache.PrebatchWrites().size() == notes_from + 1 &&
                           cache.PrebatchWrites().back() == std::pair{at, at + kSize};
        Core::Switches::readback_prebatch = '0';
        const u64 bytes = cache.UploadBytesLast();
        Core::Switches::written_again = true;
        VideoCore::t_force_binding_sync = false;
        AmdGpu::MtbCensus::g_enabled = false;
        Buffer& holder = cache.GetBuffer(cache.FindBuffer(at, kSize));
        printf("again %s: repeated=%llu between=%d answered=%llu noted=%d bytes=%#llx gpu=%d "
               "match=%d holder=%d moved=%d granule=%d\n",
               row.change, (unsigned long long)repeated, between, (unsigned long long)answered,
               noted, (unsigned long long)bytes, cache.IsRegionGpuModified(at, kSize),
               f.Matches(*got.first, at, kSize),
               got.first == &holder && got.second == at - holder.CpuAddr(),
               got.first != first.first, granule);
    }
    return 0;
}

// The bytes change after SynchronizeBuffer returned, before the recording
// thread ran the copy: a deferred upload carries the new bytes, an
// immediate one the old.
int Deferred(Fixture& f) {
    BufferCache& cache = *f.cache;
    const u64 a = f.arena.base + 0x20000;
    Buffer& buffer = cache.GetBuffer(cache.FindBuffer(a, 0x4000));
    std::vector<u8> queued(0x4000);
    std::memcpy(queued.data(), reinterpret_cast<const void*>(a), queued.size());
    cache.SynchronizeBuffer(buffer, a, 0x4000, false, false);
    // A label the guest could see passes before the bytes change.
    VideoCore::g_guest_label_seq.fetch_add(1);
    std::memset(reinterpret_cast<void*>(a), 0xC3, 0x4000);
    const std::vector<u8> bytes = f.ReadBack(buffer, 0, 0x4000);
    printf("uploaded new=%d old=%d watch=%d\n",
           std::memcmp(bytes.data(), reinterpret_cast<const void*>(a), 0x4000) == 0,
           bytes == queued, f.page_manager.PageState(a) & 0x7F);
    const VideoCore::DeferredCopyCensusCounters& census = VideoCore::DeferredCopyCensus();
    const VideoCore::TransferFormCounters& forms = VideoCore::TransferForms();
    printf("census copies=%llu bound=%llu changed=%llu after_label=%llu changed_after_label=%llu "
           "max_between=%llu | uploads as transfers=%llu between barriers=%llu\n",
           (unsigned long long)census.copies.load(), (unsigned long long)census.bound.load(),
           (unsigned long long)census.changed.load(),
           (unsigned long long)census.copied_after_label.load(),
           (unsigned long long)census.changed_after_label.load(),
           (unsigned long long)census.max_labels_between.load(),
           (unsigned long long)forms.uploads_transfer.load(),
           (unsigned long long)forms.uploads_barrier.load());
    return 0;
}

int Memos(Fixture& f) {
    BufferCache& cache = *f.cache;
    const u64 a = f.arena.base + 0x40000;
    for (int round = 0; round < 6; ++round) {
        for (int i = 0; i < 4; ++i) {
            const u64 at = a + i * 0x1000;
            const auto [buffer, offset] =
                cache.ObtainBuffer(at, 0x800, false, false, {}, Caller::Storage);
            const auto again = cache.ObtainBuffer(at, 0x800, false, false, {}, Caller::Storage);
            if (again.first != buffer || again.second != offset) {
                printf("memo answer differs\n");
            }
            const u64 w = a + 0x10000 + i * 0x1000;
            cache.ObtainBuffer(w, 0x400, true, false, {}, Caller::Storage);
            cache.ObtainBuffer(w, 0x400, true, false, {}, Caller::Storage);
        }
        if (round % 2 == 1) {
            f.GuestWrite(a + 0x1000 * round % 0x4000, 16, static_cast<u8>(round));
        }
        if (round == 3) {
            f.Wait();
        }
    }
    const BufferCache::MemoStats& s = cache.ObtainStats();
    printf("read lookups=%llu hits=%llu verify_bad=%llu\n", (unsigned long long)s.read_lookups,
           (unsigned long long)s.read_hits, (unsigned long long)s.read_verify_bad);
    printf("run calls=%llu hits=%llu verify_bad=%llu\n", (unsigned long long)s.run_calls,
           (unsigned long long)s.run_hits, (unsigned long long)s.run_verify_bad);
    // The last reads are current in the buffer.
    const auto [buffer, offset] = cache.ObtainBuffer(a, 0x4000, false, false, {}, Caller::Other);
    printf("match=%d\n", f.Matches(*buffer, a, 0x4000));
    return 0;
}

// The read-memo census (run with ORVANE_RMEMO_CENSUS=1, ORVANE_BACK_CLEAN=1
// and ORVANE_READ_BIND_MEMO=1): a first read of A (a key miss), A again (a
// hit), a first read of B (a key miss; its new buffer also ends A's guard),
// a guest write into B, A and B again (epoch misses: A's buffer unchanged,
// B's bumped), then a read the memo does not take. The outcomes and what the
// census drained from the dirty log.
int Rmemo(Fixture& f) {
    Common::FaultMonitor::t_is_cp_thread = true;
    BufferCache& cache = *f.cache;
    const u64 a = f.arena.base + 0x40000;
    const u64 b = f.arena.base + 0x600000;
    const auto read = [&](u64 at, Caller caller) {
        const auto [buffer, offset] = cache.ObtainBuffer(at, 0x800, false, false, {}, caller);
        return f.Matches(*buffer, at, 0x800) ? 1 : 0;
    };
    int match = read(a, Caller::Storage) & read(a, Caller::Storage) & read(b, Caller::Storage);
    f.GuestWrite(b + 0x100, 16, 0x5A);
    match &= read(a, Caller::Storage) & read(b, Caller::Storage) & read(a, Caller::Other);
    const bool apart = cache.FindBuffer(a, 0x800) != cache.FindBuffer(b, 0x800);
    const VideoCore::ReadCensus::RmemoCounts& c = cache.RmemoCensus();
    u64 own_clean = 0;
    for (const u64 n : c.own_clean) {
        own_clean += n;
    }
    printf(
        "rmemo calls=%llu/%llu/%llu/%llu own_clean=%llu bumped=%d drained=%d apart=%d match=%d\n",
        (unsigned long long)c.calls[0], (unsigned long long)c.calls[1],
        (unsigned long long)c.calls[2], (unsigned long long)c.calls[3],
        (unsigned long long)own_clean, c.bumps != 0 ? 1 : 0, c.drained != 0 ? 1 : 0, apart ? 1 : 0,
        match);
    return 0;
}

// Read-sync-fast (ORVANE_READ_SYNC_FAST with ORVANE_BACK_CLEAN): a first
// read, the same read again, a guest write and the read, the read again,
// then a page the back-clean tracker is wrongly told is clean, a read during
// which a guest write follows the clean answer, and a texel read and a
// written binding (never checked). Every read is compared with guest
// memory.
int SyncFast(Fixture& f) {
    Common::FaultMonitor::t_is_cp_thread = true;
    BufferCache& cache = *f.cache;
    const u64 a = f.arena.base + 0x180000;
    const auto read = [&](u64 size) {
        const auto [buffer, offset] =
            cache.ObtainBuffer(a, size, false, false, {}, Caller::Storage);
        return f.Matches(*buffer, a, size) ? 1 : 0;
    };
    int match = read(0x2000) & read(0x2000);
    const u64 clean_bytes = cache.UploadBytesLast();
    f.GuestWrite(a + 0x100, 16, 0x3C);
    match &= read(0x2000);
    const u64 dirty_bytes = cache.UploadBytesLast();
    match &= read(0x2000);
    std::memset(reinterpret_cast<void*>(a + 0x1000), 0xE5, 0x100);
    cache.Tracker().MarkRegionCpuModified(a + 0x1000, 0x100);
    cache.Tracker().BackClean().Drain();
    cache.Tracker().BackClean().MarkClean((a + 0x1000) >> 12, 1);
    const int fault_match = read(0x2000);
    const u64 fault_bytes = cache.UploadBytesLast();
    // A guest write that comes after a clean answer (mode 2) and before the
    // full path: the upload it causes is counted raced, not bad. Once.
    struct Race {
        Fixture& f;
        u64 at;
        bool done = false;
    } race{f, a + 0x1800};
    cache.SetSyncFastAnswerHook(
        [](void* context) {
            Race& r = *static_cast<Race*>(context);
            if (!std::exchange(r.done, true)) {
                r.f.GuestWrite(r.at, 8, 0x6B);
            }
        },
        &race);
    const int race_match = read(0x2000);
    const u64 race_bytes = cache.UploadBytesLast();
    cache.SetSyncFastAnswerHook(nullptr, nullptr);
    cache.ObtainBuffer(a, 0x800, false, true, {}, Caller::Storage);
    cache.ObtainBuffer(a + 0x4000, 0x800, true, false, {}, Caller::Storage);
    const BufferCache::MemoStats& s = cache.ObtainStats();
    printf("syncfast checks=%llu clean=%llu raced=%llu bad=%llu\n",
           (unsigned long long)s.sync_fast_checks, (unsigned long long)s.sync_fast_clean,
           (unsigned long long)s.sync_fast_raced, (unsigned long long)s.sync_fast_bad);
    printf("syncfast match=%d clean bytes=%#llx dirty bytes=%#llx\n", match,
           (unsigned long long)clean_bytes, (unsigned long long)dirty_bytes);
    printf("syncfast fault bytes=%#llx match=%d\n", (unsigned long long)fault_bytes, fault_match);
    printf("syncfast race bytes=%#llx match=%d\n", (unsigned long long)race_bytes, race_match);
    return 0;
}

// Reads, written bindings and guest writes over three buffers, every read
// checked against guest memory; then a page the tracker is told is clean
// though the CPU wrote it (a tracker fault), which mode 2 must upload.
int BackClean(Fixture& f) {
    Common::FaultMonitor::t_is_cp_thread = true;
    BufferCache& cache = *f.cache;
    VideoCore::BackCleanTracker& back = cache.Tracker().BackClean();
    const u64 a = f.arena.base + 0x100000;
    bool all_match = true;
    u64 clean_bytes = 0;
    for (int round = 0; round < 12; ++round) {
        for (int i = 0; i < 3; ++i) {
            const u64 at = a + i * 0x40000 + (round % 4) * 0x800;
            const auto [buffer, offset] =
                cache.ObtainBuffer(at, 0x6000, false, false, {}, Caller::Storage);
            all_match = all_match && f.Matches(*buffer, at, 0x6000);
            cache.ObtainBuffer(at, 0x6000, false, false, {}, Caller::Storage);
            clean_bytes += cache.UploadBytesLast();
            cache.ObtainBuffer(a + 0x20000 + i * 0x40000, 0x1000, true, false, {}, Caller::Storage);
        }
        f.GuestWrite(a + (round % 3) * 0x40000 + round * 0x400, 24, static_cast<u8>(round + 1));
        if (round % 4 == 3) {
            // Across a 4 MiB block boundary.
            const u64 edge = f.arena.base + kRegion - 0x2000;
            f.GuestWrite(edge + 0x1800, 0x1000, static_cast<u8>(round));
            Buffer& across = cache.GetBuffer(cache.FindBuffer(edge, 0x4000));
            cache.SynchronizeBuffer(across, edge, 0x4000, false, false);
            all_match = all_match && f.Matches(across, edge, 0x4000);
        }
    }
    printf("workload match=%d clean_bytes=%llu\n", all_match, (unsigned long long)clean_bytes);
    const u64 fault = a + 0x3000;
    Buffer& buffer = cache.GetBuffer(cache.FindBuffer(fault, 0x1000));
    cache.SynchronizeBuffer(buffer, fault, 0x1000, false, false);
    std::memset(reinterpret_cast<void*>(fault), 0xE7, 0x100);
    cache.Tracker().MarkRegionCpuModified(fault, 0x100);
    back.Drain();
    back.MarkClean(fault >> 12, 1);
    cache.SynchronizeBuffer(buffer, fault, 0x1000, false, false);
    printf("fault bytes=%#llx match=%d\n", (unsigned long long)cache.UploadBytesLast(),
           f.Matches(buffer, fault, 0x1000));
    const VideoCore::BackCleanTracker::Stats& s = back.stats;
    printf("queries=%llu clean=%llu runs=%llu mismatches=%llu raced=%llu resets=%llu\n",
           (unsigned long long)s.queries, (unsigned long long)s.clean, (unsigned long long)s.runs,
           (unsigned long long)s.mismatches, (unsigned long long)s.raced,
           (unsigned long long)s.resets);
    return 0;
}

// A 4 KiB upload at the start of a fresh 2 MiB buffer synchronises the pages
// after it; larger uploads do not; the statistics count transfers and their
// adjacency.
int Ahead(Fixture& f) {
    BufferCache& cache = *f.cache;
    VideoCore::UploadAheadCounters& stats = VideoCore::UploadAheadStats();
    const u64 a = f.arena.base + 0x200000;
    Buffer& buffer = cache.GetBuffer(cache.FindBuffer(a, 0x200000));
    const u64 total = cache.UploadBytesTotal();
    cache.SynchronizeBuffer(buffer, a, 0x1000, false, false);
    printf("small last=%#llx total=%#llx calls=%llu ahead_bytes=%#llx\n",
           (unsigned long long)cache.UploadBytesLast(),
           (unsigned long long)(cache.UploadBytesTotal() - total),
           (unsigned long long)stats.ahead_calls.load(),
           (unsigned long long)stats.ahead_bytes.load());
    printf("match=%d\n", f.Matches(buffer, a, 0x101000));
    cache.SynchronizeBuffer(buffer, a + 0x1000, 0x100000, false, false);
    printf("ahead pages clean bytes=%#llx\n", (unsigned long long)cache.UploadBytesLast());
    const u64 calls = stats.ahead_calls.load();
    cache.SynchronizeBuffer(buffer, a + 0x110000, 0x5000, false, false);
    printf("large last=%#llx calls=%llu\n", (unsigned long long)cache.UploadBytesLast(),
           (unsigned long long)(stats.ahead_calls.load() - calls));
    // An upload that ends at the buffer's end has nothing after it.
    const u64 end_calls = stats.ahead_calls.load();
    cache.SynchronizeBuffer(buffer, a + 0x1FF000, 0x1000, false, false);
    printf("at end calls=%llu\n", (unsigned long long)(stats.ahead_calls.load() - end_calls));
    // Two transfers back to back are adjacent; a command between breaks it.
    // (Uploads of 20 KiB: no upload-ahead between.)
    const u64 b = a + 0x140000;
    for (u64 k = 0; k < 3; ++k) {
        f.GuestWrite(b + k * 0x10000, 0x5000, static_cast<u8>(k + 1));
    }
    cache.SynchronizeBuffer(buffer, b, 0x5000, false, false);
    const u64 adjacent = stats.adjacent.load();
    cache.SynchronizeBuffer(buffer, b + 0x10000, 0x5000, false, false);
    const u64 back_to_back = stats.adjacent.load() - adjacent;
    f.scheduler.Record([](vk::CommandBuffer) {});
    cache.SynchronizeBuffer(buffer, b + 0x20000, 0x5000, false, false);
    printf("adjacent=%llu after_command=%llu transfers=%llu uploads=%llu\n",
           (unsigned long long)back_to_back,
           (unsigned long long)(stats.adjacent.load() - adjacent - back_to_back),
           (unsigned long long)stats.transfers.load(), (unsigned long long)stats.uploads.load());
    return 0;
}

// Read-only storage bindings through the host mirror: the arena (1 GiB
// aligned) is its own backing alias in the test runtime.
int Mirror(Fixture& f) {
    BufferCache& cache = *f.cache;
    if (!cache.HostMirrorEnabled()) {
        printf("mirror off\n");
        return 0;
    }
    const u64 a = f.arena.base + 0x3000;
    f.GuestWrite(a + 0x10, 16, 0x5C);
    const auto [mirror, offset] = cache.ObtainBuffer(a, 0x400, false, false, {}, Caller::Storage);
    const std::vector<u8> bytes = f.ReadBack(*const_cast<Buffer*>(mirror), offset, 0x400);
    printf("hit offset=%#x size=%#llx match=%d cached=%d\n", offset,
           (unsigned long long)mirror->SizeBytes(),
           std::memcmp(bytes.data(), reinterpret_cast<const void*>(a), 0x400) == 0,
           cache.RegisteredBytes() != 0);
    const auto other = cache.ObtainBuffer(a, 0x400, false, false, {}, Caller::Other);
    const auto written = cache.ObtainBuffer(a + 0x100000, 0x400, true, false, {}, Caller::Storage);
    printf("other=%d written=%d\n", other.first == mirror, written.first == mirror);
    // Clean now (the Other binding uploaded it); GPU-written; too big.
    cache.ObtainBuffer(a, 0x400, false, false, {}, Caller::Uniform);
    f.GuestWrite(a + 0x100000, 4, 0x11);
    cache.ObtainBuffer(a + 0x100000, 0x400, false, false, {}, Caller::Storage);
    f.GuestWrite(a + 0x200000, 4, 0x22);
    const auto exact = cache.ObtainBuffer(a + 0x200000, 0x1000, false, false, {}, Caller::Storage);
    cache.ObtainBuffer(a + 0x200000, 0x1001, false, false, {}, Caller::Storage);
    // An unmap invalidates the region entries; the next binding finds its
    // region again.
    cache.BeginGpuUnmap(f.arena.base + 0x700000, 0x1000);
    const auto again = cache.ObtainBuffer(a + 0x300000, 0x200, false, false, {}, Caller::Storage);
    printf("exact=%d again=%d again_offset=%#x\n", exact.first == mirror, again.first == mirror,
           again.second);
    const BufferCache::HostMirrorCounters& s = cache.HostMirrorStats();
    printf("calls=%llu hits=%llu clean=%llu gpu=%llu toobig=%llu nobacking=%llu\n",
           (unsigned long long)s.calls, (unsigned long long)s.hits, (unsigned long long)s.clean,
           (unsigned long long)s.gpu, (unsigned long long)s.toobig,
           (unsigned long long)s.nobacking);
    return 0;
}

// The host mirror over guest memory below 1 GiB: chunk 0 imports the part
// of the alias it holds (the 2 MiB window here, not 0 bytes and not the
// whole chunk), and a binding through it reads the guest's bytes. The
// window stays mapped: the import refers to it until the cache is gone.
int MirrorLow(Fixture& f) {
    BufferCache& cache = *f.cache;
    if (!cache.HostMirrorEnabled()) {
        printf("mirror off\n");
        return 0;
    }
    constexpr u64 kLowSize = 2ull << 20;
    u8* low = nullptr;
    for (u64 at = 0x10000000; at < 0x3F000000 && low == nullptr; at += 0x1000000) {
        void* p = mmap(reinterpret_cast<void*>(at), kLowSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (p == reinterpret_cast<void*>(at)) {
            low = static_cast<u8*>(p);
        } else if (p != MAP_FAILED) {
            munmap(p, kLowSize);
        }
    }
    if (low == nullptr) {
        printf("no room below 1 GiB\n");
        return 0;
    }
    test::SetGuestWindow(reinterpret_cast<u64>(low), kLowSize);
    for (u64 i = 0; i < kLowSize; ++i) {
        low[i] = static_cast<u8>(i * 13 + 5);
    }
    const u64 a = reinterpret_cast<u64>(low) + 0x3000;
    f.GuestWrite(a + 0x20, 16, 0x6B);
    const auto [mirror, offset] = cache.ObtainBuffer(a, 0x400, false, false, {}, Caller::Storage);
    const std::vector<u8> bytes = f.ReadBack(*const_cast<Buffer*>(mirror), offset, 0x400);
    printf("low chunk hits=%llu size=%#llx offset=%#x match=%d cached=%d\n",
           (unsigned long long)cache.HostMirrorStats().hits,
           (unsigned long long)mirror->SizeBytes(), offset,
           std::memcmp(bytes.data(), reinterpret_cast<const void*>(a), 0x400) == 0,
           cache.RegisteredBytes() != 0);
    test::SetGuestWindow(f.arena.base, f.arena.size);
    return 0;
}

int Stream(Fixture& f) {
    BufferCache& cache = *f.cache;
    const u64 a = f.arena.base + 0x80010;
    const Buffer* ring = &cache.StreamRing();
    const auto [small, small_offset] = cache.ObtainBuffer(a, 256, false, false);
    const std::vector<u8> bytes = f.ReadBack(*const_cast<Buffer*>(small), small_offset, 256);
    printf("256 stream=%d match=%d registered=%#llx\n", small == ring,
           std::memcmp(bytes.data(), reinterpret_cast<const void*>(a), 256) == 0,
           (unsigned long long)cache.RegisteredBytes());
    printf("257 stream=%d\n", cache.ObtainBuffer(a, 257, false, false).first == ring);
    printf("written stream=%d\n", cache.ObtainBuffer(a + 0x1000, 16, true, false).first == ring);
    // GPU-written bytes are not read from guest memory.
    printf("gpu-modified stream=%d\n",
           cache.ObtainBuffer(a + 0x1000, 16, false, false).first == ring);
    return 0;
}

int Image(Fixture& f) {
    BufferCache& cache = *f.cache;
    const Buffer* upload = &cache.UploadBuffer();
    const u64 a = f.arena.base + 0x100000;
    Buffer& cached = cache.GetBuffer(cache.FindBuffer(a, 0x10000));
    cache.SynchronizeBuffer(cached, a, 0x10000, false, false);
    f.GuestWrite(a + 0x3000, 64, 0x77);
    const auto inside = cache.ObtainBufferForImage(a + 0x2000, 0x2000);
    printf("inside cached=%d offset=%#x match=%d\n", inside.first == &cached, inside.second,
           f.Matches(cached, a + 0x2000, 0x2000));
    const u64 registered = cache.RegisteredBytes();
    const auto straddle = cache.ObtainBufferForImage(a + 0xC000, 0x8000);
    const std::vector<u8> staged =
        f.ReadBack(*const_cast<Buffer*>(straddle.first), straddle.second, 0x8000);
    printf("straddle upload=%d created=%d match=%d\n", straddle.first == upload,
           cache.RegisteredBytes() != registered,
           std::memcmp(staged.data(), reinterpret_cast<const void*>(a + 0xC000), 0x8000) == 0);
    // Part of the range written by the GPU: the general path, a joined buffer.
    cache.ObtainBuffer(a + 0x20000, 0x1000, true, false);
    const auto written = cache.ObtainBufferForImage(a + 0x1C000, 0x8000);
    const bool covers = written.first->CpuAddr() <= a + 0x1C000 &&
                        a + 0x24000 <= written.first->CpuAddr() + written.first->SizeBytes();
    printf("gpu-modified upload=%d covers=%d offset_ok=%d\n", written.first == upload, covers,
           written.first->CpuAddr() + written.second == a + 0x1C000);
    return 0;
}

// Fills and copies on both paths, as a table of cases; each case prints one
// line of the guest bytes (CPU path) or buffer bytes (GPU path) it changed.
int Transfers(Fixture& f) {
    BufferCache& cache = *f.cache;
    const u64 base = f.arena.base;
    const auto hex = [](const u8* bytes, u64 n) {
        std::string out;
        char part[4];
        for (u64 i = 0; i < n; ++i) {
            snprintf(part, sizeof(part), "%02x", bytes[i]);
            out += part;
        }
        return out;
    };
    const auto guest = [&](u64 address, u64 n) {
        return hex(reinterpret_cast<const u8*>(address), n);
    };
    // CPU path.
    std::memset(f.arena.At(0x200000), 0xEE, 16);
    cache.FillBuffer(base + 0x200000, 6, 0x04030201, false);
    printf("cpu fill 6=%s\n", guest(base + 0x200000, 8).c_str());
    std::memset(f.arena.At(0x200100), 0xEE, 8);
    cache.FillBuffer(base + 0x200100, 3, 0x04030201, false);
    printf("cpu fill 3=%s\n", guest(base + 0x200100, 4).c_str());
    const std::string unaligned = guest(base + 0x200200, 8);
    cache.FillBuffer(base + 0x200202, 4, 0x04030201, false);
    printf("cpu fill misaligned unchanged=%d\n", guest(base + 0x200200, 8) == unaligned);
    // Runs past the end of guest memory: the mapped words only.
    const u64 end = base + f.arena.size;
    std::memset(f.arena.At(f.arena.size - 8), 0xEE, 8);
    cache.FillBuffer(end - 4, 16, 0x04030201, false);
    printf("cpu fill past end=%s\n", guest(end - 8, 8).c_str());
    cache.FillBuffer(0x1000, 64, 0x04030201, false);
    printf("cpu fill unmapped survived=1\n");
    for (u64 i = 0; i < 16; ++i) {
        *f.arena.At(0x200300 + i) = static_cast<u8>(i);
    }
    cache.CopyBuffer(base + 0x200304, base + 0x200300, 8, false, false);
    printf("cpu copy forward overlap=%s\n", guest(base + 0x200300, 16).c_str());
    for (u64 i = 0; i < 16; ++i) {
        *f.arena.At(0x200400 + i) = static_cast<u8>(i);
    }
    cache.CopyBuffer(base + 0x200400, base + 0x200404, 8, false, false);
    printf("cpu copy backward overlap=%s\n", guest(base + 0x200400, 16).c_str());
    cache.CopyBuffer(base + 0x200500, 0x2000, 16, false, false);
    cache.CopyBuffer(end - 8, base + 0x200300, 16, false, false);
    printf("cpu copy unmapped survived=1 end=%s\n", guest(end - 8, 8).c_str());

    // GPU path: the range is GPU-modified once a written binding took it.
    const u64 g = base + 0x300000;
    const auto [target, offset] = cache.ObtainBuffer(g, 0x1000, true, false);
    const std::string before = guest(g, 8);
    cache.FillBuffer(g, 6, 0x04030201, false);
    const std::vector<u8> filled = f.ReadBack(*target, offset, 8);
    printf("gpu fill 6=%s tail kept=%d guest kept=%d\n", hex(filled.data(), 4).c_str(),
           hex(filled.data() + 4, 4) == before.substr(8), guest(g, 8) == before);
    // A copy out of the GPU-written range runs on the GPU too.
    cache.CopyBuffer(g + 0x100, g, 8, false, false);
    std::vector<u8> bytes = f.ReadBack(*target, offset + 0x100, 8);
    printf("gpu copy equal=%d\n", bytes == filled);
    // GDS: fill, copy to guest, copy back.
    cache.FillBuffer(0x40, 8, 0xA1A2A3A4, true);
    cache.CopyBuffer(g + 0x300, 0x40, 8, false, true);
    bytes = f.ReadBack(*target, offset + 0x300, 8);
    printf("gds to guest=%s\n", hex(bytes.data(), 8).c_str());
    cache.CopyBuffer(0x80, g, 4, true, false);
    bytes = f.ReadBack(cache.GdsBuffer(), 0x80, 4);
    printf("guest to gds=%s gpu-modified gds=%d\n", hex(bytes.data(), 4).c_str(),
           cache.IsRegionGpuModified(0x80, 4));
    cache.FillBuffer(0xFFF0, 64, 1, true);
    cache.CopyBuffer(0xFFF0, g, 64, true, false);
    printf("gds bounds survived=1\n");
    // A copy from CPU-written memory into the GPU-written range.
    std::memset(f.arena.At(0x200600), 0x5A, 8);
    cache.Tracker().MarkRegionCpuModified(base + 0x200600, 8);
    cache.CopyBuffer(g + 0x400, base + 0x200600, 8, false, false);
    bytes = f.ReadBack(*cache.ObtainBuffer(g, 0x1000, false, false).first,
                       cache.ObtainBuffer(g + 0x400, 8, false, false).second, 8);
    printf("cpu bytes to gpu range=%s\n", hex(bytes.data(), 8).c_str());
    printf("writer=%d\n", cache.WriterCode());
    return 0;
}

// The main-stream reads that stamp the lane probes (ORVANE_LANE_WAR's
// write-after-read waits), on the command-processor thread with per-window
// ticks: a read binding (site 15), a copy's source (14) and a fault
// download's copies (11); a written binding stamps nothing, and with the
// probes off nothing is stamped at all. One probe covers the first 4 MiB.
int LaneTouch(Fixture& f) {
    BufferCache& cache = *f.cache;
    const u64 base = f.arena.base;
    Common::FaultMonitor::t_is_cp_thread = true;
    VideoCore::ResetLaneWar();
    VideoCore::g_lane_win = 1;
    VideoCore::LaneProbeRegion& probe = VideoCore::g_lprobe[0];
    probe.lo = base;
    probe.hi = base + (4ull << 20);
    VideoCore::g_lprobe_n = 1;
    const auto window = [&](u64 address) {
        return static_cast<u32>((address - base) / VideoCore::kLaneWindowBytes);
    };
    // The window's site, and whether its tick is the one current before the
    // call (a download submits and waits, which moves the tick).
    const auto report = [&](const char* what, u64 address, u64 tick) {
        const u32 j = window(address);
        printf("%s site=%u stamped=%d\n", what, probe.win_site[j], probe.win_tick[j] == tick);
    };
    for (const bool on : {false, true}) {
        VideoCore::g_lane_probe = on;
        probe.win_tick = {};
        probe.win_site = {};
        const char* const prefix = on ? "on" : "off";
        const u64 read = base + 0x1000;
        u64 tick = f.scheduler.CurrentTick();
        cache.ObtainBuffer(read, 0x100, false, false);
        printf("%s ", prefix);
        report("read binding", read, tick);
        const u64 written = base + 0x40000;
        tick = f.scheduler.CurrentTick();
        cache.ObtainBuffer(written, 0x100, true, false);
        printf("%s ", prefix);
        report("written binding", written, tick);
        // A copy out of a GPU-written range runs on the GPU.
        const u64 source = base + 0x100000 + (on ? 0x1000 : 0);
        const u64 destination = base + 0x200000 + (on ? 0x1000 : 0);
        cache.ObtainBuffer(source, 0x100, true, false);
        probe.win_tick[window(source)] = 0;
        tick = f.scheduler.CurrentTick();
        cache.CopyBuffer(destination, source, 0x100, false, false);
        printf("%s ", prefix);
        report("copy source", source, tick);
        // The copy's destination is GPU-written: a CPU read downloads it.
        tick = f.scheduler.CurrentTick();
        cache.ReadMemory(destination, 0x100, false, false);
        printf("%s ", prefix);
        report("download", destination, tick);
        // The lean and native reads: a lean read binding (17), a native
        // lookup of the whole buffer with the caller's site (31 here) or of
        // its range alone (ORVANE_LANE_NATIVE_EXACT, 12), and a native run
        // span (13).
        const u64 lean = base + 0x280000;
        cache.ObtainBuffer(lean, 0x100, false, false);
        const Common::SlotId lean_id = cache.FindBufferHinted(lean, 0x100);
        probe.win_tick[window(lean)] = 0;
        probe.win_site[window(lean)] = 0;
        tick = f.scheduler.CurrentTick();
        cache.ObtainReadLean(lean, 0x100, lean_id);
        printf("%s ", prefix);
        report("lean read", lean, tick);
        const u64 native = base + 0x300000;
        cache.ObtainBuffer(native, 0x100, false, false);
        for (const bool exact : {false, true}) {
            VideoCore::g_lane_native_exact = exact;
            const Buffer* found = cache.NativeBufferAt(native, 0x100, 0);
            const u64 whole = found != nullptr ? found->CpuAddr() : native;
            probe.win_tick = {};
            probe.win_site = {};
            tick = f.scheduler.CurrentTick();
            cache.NativeBufferAt(native, 0x100, 31);
            printf("%s ", prefix);
            report(exact ? "native exact" : "native lookup", exact ? native : whole, tick);
        }
        VideoCore::g_lane_native_exact = false;
        probe.win_tick = {};
        probe.win_site = {};
        tick = f.scheduler.CurrentTick();
        VideoCore::BufferBarriers span_barriers;
        cache.NativeRunSpan(native, native + 0x100, VideoCore::NativeRunAccess::ShaderRead,
                            &span_barriers, 0x100, false, 0, nullptr);
        printf("%s ", prefix);
        report("native run span", native, tick);
    }
    VideoCore::g_lane_probe = false;
    VideoCore::ResetLaneWar();
    return 0;
}

// An upload larger than the 512 MiB ring goes through a temporary buffer,
// or in 256 MiB pieces (ORVANE_UPLOAD_PIECES_TEST=1).
int Big(Fixture& f) {
    BufferCache& cache = *f.cache;
    const auto image = cache.ObtainBufferForImage(f.arena.base + (1ull << 20), 0x20100000);
    const std::vector<u8> head = f.ReadBack(*image.first, image.second, 0x1000);
    printf("image temporary=%d offset=%u match=%d\n", image.first != &cache.UploadBuffer(),
           image.second, std::memcmp(head.data(), f.arena.At(1ull << 20), 0x1000) == 0);
    const u64 size = 600ull << 20;
    Buffer& buffer = cache.GetBuffer(cache.FindBuffer(f.arena.base, size));
    cache.SynchronizeBuffer(buffer, f.arena.base, size, false, false);
    printf("big bytes=%llu MiB\n", (unsigned long long)(cache.UploadBytesLast() >> 20));
    bool match = true;
    for (const u64 at : {u64{0}, u64{255} << 20, u64{256} << 20, u64{599} << 20}) {
        match = match && f.Matches(buffer, f.arena.base + at, 1 << 20);
    }
    printf("big match=%d\n", match);
    return 0;
}

// Sets the fault bits of `pages` on the GPU as shader accesses would: each
// page's bitmap bit and, with `summary`, its chunk's summary bit. The words
// are written whole: bits set earlier in them are replaced.
void MarkFaults(Fixture& f, const std::vector<u64>& pages, bool summary = true) {
    namespace Native = Shader::Native;
    std::map<u64, u32> words;
    for (const u64 page : pages) {
        words[page / 32] |= u32{1} << (page % 32);
        if (summary) {
            const u64 chunk = page >> Native::FaultChunkShift;
            words[Native::FaultSummaryWord + chunk / 32] |= u32{1} << (chunk % 32);
        }
    }
    const vk::Buffer bitmap = f.cache->Faults().Bitmap().Handle();
    f.scheduler.Record([bitmap, words](vk::CommandBuffer cmdbuf) {
        const vk::MemoryBarrier2 before{
            vk::PipelineStageFlagBits2::eAllCommands,
            vk::AccessFlagBits2::eShaderWrite | vk::AccessFlagBits2::eShaderRead,
            vk::PipelineStageFlagBits2::eAllTransfer, vk::AccessFlagBits2::eTransferWrite};
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, 1, &before, 0, nullptr, 0, nullptr});
        for (const auto& [word, bits] : words) {
            cmdbuf.fillBuffer(bitmap, word * 4, 4, bits);
        }
        const vk::MemoryBarrier2 after{
            vk::PipelineStageFlagBits2::eAllTransfer, vk::AccessFlagBits2::eTransferWrite,
            vk::PipelineStageFlagBits2::eComputeShader,
            vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite};
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, 1, &after, 0, nullptr, 0, nullptr});
    });
}

// Sets `count` fault bits from `page` (inside one bitmap word).
void SetFaultBits(Fixture& f, u64 page, u32 count) {
    std::vector<u64> pages;
    for (u32 i = 0; i < count; ++i) {
        pages.push_back(page + i);
    }
    MarkFaults(f, pages);
}

int Faults(Fixture& f) {
    BufferCache& cache = *f.cache;
    VideoCore::FaultManager& faults = cache.Faults();
    const u64 p = (f.arena.base >> 14) + 128;
    // Nothing set: nothing found, nothing created.
    cache.ProcessFaultBuffer();
    f.Wait();
    cache.ProcessFaultSlots();
    printf("empty total=%llu registered=%#llx\n", (unsigned long long)faults.TotalFaults(),
           (unsigned long long)cache.RegisteredBytes());
    SetFaultBits(f, p, 2);
    cache.ProcessFaultBuffer();
    f.Wait();
    // The pending operations only mark the slot ready.
    printf("before processing registered=%#llx\n", (unsigned long long)cache.RegisteredBytes());
    cache.ProcessFaultSlots();
    const SlotId id = cache.PageTable().Find(p);
    const bool one = id && cache.PageTable().Find(p + 1) == id;
    printf("pair total=%llu one=%d buffer=%#llx+%#llx\n", (unsigned long long)faults.TotalFaults(),
           one, (unsigned long long)(id ? cache.GetBuffer(id).CpuAddr() - (p << 14) : 1),
           (unsigned long long)(id ? cache.GetBuffer(id).SizeBytes() : 0));
    // Above the page table's reach: a warning, no buffer.
    const u64 high = BufferCache::BdaNumPages() + 64;
    SetFaultBits(f, high, 1);
    cache.ProcessFaultBuffer();
    f.Wait();
    cache.ProcessFaultSlots();
    printf("high total=%llu registered=%#llx\n", (unsigned long long)faults.TotalFaults(),
           (unsigned long long)cache.RegisteredBytes());
    // Eight submits in flight; the ninth waits for the first slot.
    for (int i = 0; i < 9; ++i) {
        cache.ProcessFaultBuffer();
        f.scheduler.Flush();
    }
    printf("nine submits slot busy=%d\n", faults.SlotTick(3) != 0);
    return 0;
}

// Marks at the bitmap's edges and far apart, each in a submit of its own:
// how many pages the parser found ("delta", the growth of the fault count).
int FaultSpots(Fixture& f) {
    BufferCache& cache = *f.cache;
    VideoCore::FaultManager& faults = cache.Faults();
    const u64 arena = f.arena.base >> 14; // the first page of a chunk
    const u64 arena_last = arena + (f.arena.size >> 14) - 1;
    const u64 last = Shader::Native::FaultBitmapPages - 1;
    const auto submit = [&](const char* name, const std::vector<u64>& pages, bool summary) {
        const u64 before = faults.TotalFaults();
        MarkFaults(f, pages, summary);
        cache.ProcessFaultBuffer();
        f.Wait();
        cache.ProcessFaultSlots();
        printf("spots %s delta=%llu\n", name, (unsigned long long)(faults.TotalFaults() - before));
    };
    submit("none", {}, true);
    submit("first", {0}, true);
    submit("last", {last}, true);
    submit("arena-first", {arena}, true);
    submit("arena-last", {arena_last}, true);
    // Pages in the first, a middle and the last summary word at once, with
    // two in the same bitmap word; then nothing is left behind.
    const std::vector<u64> spread{1, 31, (u64{1} << 25) + 40, last - 1, last};
    submit("spread", spread, true);
    submit("after-spread", {}, true);
    // The bits of a chunk are read only when its summary bit says so (the
    // second mark lies in another bitmap word of the same chunk).
    submit("bitmap-only", {(u64{1} << 24) + 7}, false);
    submit("summary-later", {(u64{1} << 24) + 100}, true);
    // Once a stored module that marks faults is in use, a mark without its
    // summary bit (as an older build's shader leaves it) is found at once.
    VideoCore::NoteStoredFaultMarker();
    submit("stored-bitmap-only", {(u64{1} << 24) + 300, last}, false);
    VideoCore::ForgetStoredFaultMarkers();
    submit("forgotten-bitmap-only", {(u64{3} << 24) + 5}, false);
    const SlotId id = cache.PageTable().Find(arena);
    const SlotId id_last = cache.PageTable().Find(arena_last);
    printf("spots buffers=%d,%d\n", id ? 1 : 0, id_last ? 1 : 0);
    return 0;
}

// Ranges that a DMA packet or the index registers name outside the guest
// address space: at 0, at or above 2^40, or running past it. Each case runs
// in a process of its own (a fatal assertion would end it); the cache keeps
// working and records nothing out of its buffers' bounds.
int Hostile(Fixture& f, const std::string& name) {
    BufferCache& cache = *f.cache;
    constexpr u64 kLimit = BufferCache::kAddressLimit;
    // A GPU-written range in guest memory, so that transfers take the GPU path.
    const u64 g = f.arena.base + 0x300000;
    cache.ObtainBuffer(g, 0x1000, true, false);
    const auto index_draw = [&](u32 base_hi, u32 base_lo, u32 type, u32 count, u32 first) {
        auto regs = std::make_unique<AmdGpu::Regs>();
        std::fill_n(regs->WritableWords(), AmdGpu::kNumRegs, 0);
        (*regs)[AmdGpu::Reg::VgtDmaBaseHi] = base_hi;
        (*regs)[AmdGpu::Reg::VgtDmaBase] = base_lo;
        (*regs)[AmdGpu::Reg::VgtDmaIndexType] = type;
        (*regs)[AmdGpu::Reg::VgtNumIndices] = count;
        VideoCore::BufferBarriers barriers;
        cache.BindIndexBuffer(*regs, first, barriers, 0);
    };
    if (name == "index-null") {
        index_draw(0, 0, 0, 0x10000, 0);
    } else if (name == "index-above") {
        // 0xFF'FFFFFF00 + 0x100 32-bit indices: 2^40 + 0x300.
        index_draw(0xFF, 0xFFFFFF00, 1, 0x100, 0x100);
    } else if (name == "index-all-ones") {
        // 2^32-1 32-bit and 16-bit indices inside guest memory (as an
        // indirect draw inherits them): 16 and 8 GiB past the arena, bound as
        // the arena's rest, never a buffer of 4 GiB.
        const u64 at = f.arena.base + 0x100000;
        index_draw(static_cast<u32>(at >> 32), static_cast<u32>(at), 1, 0xFFFFFFFFu, 0);
        index_draw(static_cast<u32>(at >> 32), static_cast<u32>(at), 0, 0xFFFFFFFFu, 0);
    } else if (name == "copy-to-null") {
        cache.CopyBuffer(0, g, 0x100, false, false);
    } else if (name == "copy-from-above") {
        cache.CopyBuffer(g, kLimit + 0x1000, 0x100, false, false);
    } else if (name == "copy-to-above") {
        cache.CopyBuffer(kLimit + 0x1000, g, 0x100, false, false);
    } else if (name == "copy-across-end") {
        // GPU-written bytes right below 2^40, copied with a length that
        // runs past it.
        cache.ObtainBuffer(kLimit - 0x1000, 0x1000, true, false);
        cache.CopyBuffer(g, kLimit - 0x1000, 0x2000, false, false);
    } else if (name == "fill-across-end") {
        cache.ObtainBuffer(kLimit - 0x1000, 0x1000, true, false);
        cache.FillBuffer(kLimit - 0x1000, 0x2000, 0x01020304, false);
    } else if (name == "vertex-partial" || name == "vertex-above") {
        // vertex-partial: two vertex buffers in one merged range that runs
        // past the end of guest memory; the second lies wholly beyond it.
        // vertex-above: one across 2^40, one far past it (a 44-bit base).
        const u64 end = f.arena.base + f.arena.size;
        const std::array partial{std::pair{end - 0x100, 0x20u}, std::pair{end + 0x80, 4u}};
        const std::array above{std::pair{kLimit - 0x80, 0x20u}, std::pair{u64{1} << 43, 4u}};
        Shader::Gcn::FetchShaderData fetch;
        std::vector<u32> user_data;
        for (const auto& [base, records] : name == "vertex-partial" ? partial : above) {
            Shader::Gcn::VertexAttribute attribute{};
            attribute.semantic = static_cast<u8>(fetch.attributes.size());
            attribute.num_components = 1;
            attribute.table_sgpr = 104;
            attribute.sharp_offset = static_cast<u8>(user_data.size());
            attribute.data_format = 4;   // 32 bits
            attribute.number_format = 4; // unsigned integer
            fetch.attributes.push_back(attribute);
            user_data.insert(
                user_data.end(),
                {static_cast<u32>(base), static_cast<u32>(base >> 32) | 16u << 16, records, 0});
        }
        VideoCore::BufferBarriers barriers;
        cache.BindVertexBuffers(&fetch, 1, 1, user_data, barriers);
    } else if (name == "image-across-end") {
        cache.ObtainBuffer(kLimit - 0x1000, 0x1000, true, false);
        const auto [buffer, offset] = cache.ObtainBufferForImage(kLimit - 0x2000, 0x4000);
        printf("image covered=%d\n", u64{offset} + 0x4000 <= buffer->SizeBytes());
    } else {
        printf("unknown case\n");
        return 2;
    }
    f.Wait();
    // The cache still serves ordinary requests.
    const auto [buffer, offset] = cache.ObtainBuffer(g, 0x1000, false, false);
    printf("survived match=%d\n", f.Matches(*buffer, g, 0x1000));
    return 0;
}

// Lean read bindings of clean and CPU-written ranges, with the full path in
// between as a draw's other bindings would take it.
int Lean(Fixture& f) {
    Common::FaultMonitor::t_is_cp_thread = true;
    BufferCache& cache = *f.cache;
    printf("lean on=%d\n", cache.LeanReadOk());
    const u64 a = f.arena.base + 0x40000;
    const SlotId id = cache.FindBufferHinted(a, 0x10000);
    const auto lean = [&](u64 at, u32 size) {
        const auto [buffer, offset] = cache.ObtainReadLean(at, size, id);
        if (buffer == nullptr) {
            cache.ObtainBuffer(at, size, false, false, id, Caller::Storage);
            return 0;
        }
        return offset == at - buffer->CpuAddr() && f.Matches(*buffer, at, size) ? 1 : 2;
    };
    // The first read of never-uploaded pages takes the full path; a range
    // of those pages the memo does not know is then clean, and the memo
    // knows it next time.
    printf("first=%d\n", lean(a, 0x800));
    const BufferCache::LeanStats before = cache.Lean();
    printf("clean=%d\n", lean(a + 0x100, 0x400));
    printf("clean checks=%llu\n",
           (unsigned long long)(cache.Lean().clean_checks - before.clean_checks));
    printf("memo=%d\n", lean(a + 0x100, 0x400));
    printf("memo hits=%llu\n", (unsigned long long)(cache.Lean().memo_hits - before.memo_hits));
    f.GuestWrite(a + 0x400, 16, 0x5A);
    printf("written=%d\n", lean(a, 0x800));
    printf("after sync=%d\n", lean(a, 0x800));
    // A scripted workload: reads of four ranges, guest writes between
    // rounds, a new tick now and then.
    int wrong = 0;
    for (int round = 0; round < 8; ++round) {
        for (int i = 0; i < 4; ++i) {
            wrong += lean(a + i * 0x2000 + 0x100, 0x1000) == 2 ? 1 : 0;
            wrong += lean(a + i * 0x2000 + 0x100, 0x1000) == 2 ? 1 : 0;
        }
        f.GuestWrite(a + (round % 4) * 0x2000 + 0x800, 8, static_cast<u8>(round));
        if (round % 3 == 2) {
            f.Wait();
        }
    }
    printf("wrong answers=%d\n", wrong);
    printf("stale slot=%d\n", cache.ObtainReadLean(a, 0x100, SlotId{}).first == nullptr);
    // The batch census: a read that meets a recorded segment event makes the
    // draw depend on the segment; one beside it does not.
    namespace Census = AmdGpu::MtbCensus;
    Census::g_enabled = true;
    Census::g_seg_events = {{a + 0x4000, a + 0x5000}};
    Census::g_draw_dependent = false;
    cache.ObtainReadLean(a + 0x3000, 0x1000, id);
    const bool beside = Census::g_draw_dependent;
    cache.ObtainReadLean(a + 0x4F00, 0x200, id);
    printf("census beside=%d overlapping=%d\n", beside, Census::g_draw_dependent);
    Census::g_enabled = false;
    Census::g_seg_events.clear();
    Census::g_draw_dependent = false;
    printf("lean reads=%llu fallbacks=%llu verify_bad=%llu\n",
           (unsigned long long)cache.Lean().reads, (unsigned long long)cache.Lean().fallbacks,
           (unsigned long long)cache.Lean().verify_bad);
    printf("verify compares=%llu mismatches=%llu\n",
           (unsigned long long)VideoCore::g_lean_verify_compares.load(),
           (unsigned long long)VideoCore::g_lean_verify_mismatches.load());
    return 0;
}

// The native draw path's lookups over a table of spans.
int Native(Fixture& f) {
    Common::FaultMonitor::t_is_cp_thread = true;
    BufferCache& cache = *f.cache;
    using Access = VideoCore::NativeRunAccess;
    constexpr u64 k64M = 64ull << 20;
    const u64 a = f.arena.base + 0x100000;
    const SlotId big = cache.FindBuffer(a, static_cast<u32>(k64M + 0x10000));
    Buffer* buffer = &cache.GetBuffer(big);
    // A buffer running past the end of the arena (the end of mapped memory).
    const u64 end = f.arena.base + f.arena.size;
    const SlotId edge = cache.FindBuffer(end - 0x8000, 0x10000);
    const auto at = [&](u64 address, u64 size) { return cache.NativeBufferAt(address, size, 23); };
    printf("at zero=%d\n", at(0, 0x100) == nullptr);
    printf("at buffer=%d\n", at(a + 0x1234, 0x100) == buffer);
    printf("at empty page=%d\n", at(f.arena.base + 0x4000, 0x100) == nullptr);
    printf("at 2^40=%d\n", at(BufferCache::kAddressLimit + 0x1000, 0x100) == nullptr);
    struct Span {
        const char* name;
        u64 start;
        u64 end;
        bool found;
    };
    const Span spans[] = {
        {"zero start", 0, 0x1000, false},
        {"empty", a + 0x1000, a + 0x1000, false},
        {"reversed", a + 0x2000, a + 0x1000, false},
        {"64 MiB", a, a + k64M, true},
        {"64 MiB + 1", a, a + k64M + 1, false},
        {"past the buffer", a + k64M + 0x8000, a + k64M + 0x18000, false},
        {"no buffer", f.arena.base + 0x4000, f.arena.base + 0x5000, false},
        {"unmapped tail", end, end + 0x1000, false},
        {"mapped head", end - 0x1000, end + 0x1000, true},
        {"past 2^40", BufferCache::kAddressLimit + 0x1000, BufferCache::kAddressLimit + 0x2000,
         false},
        {"wraps", ~u64{0} - 0xFFF, ~u64{0}, false},
    };
    for (const Span& span : spans) {
        for (const bool sync : {false, true}) {
            VideoCore::BufferBarriers barriers;
            const Buffer* got = cache.NativeRunSpan(span.start, span.end, Access::ShaderRead,
                                                    &barriers, 0, sync, 0, nullptr);
            printf("span %s sync=%d %s\n", span.name, sync,
                   (got != nullptr) == span.found ? "ok" : "WRONG");
        }
    }
    // Access kinds and the written hint.
    f.Wait();
    const u64 s = a + 0x10000;
    for (const auto& [access, hint] :
         {std::pair{Access::IndexRead, 0}, std::pair{Access::IndexRead, 1},
          std::pair{Access::VertexRead, 0}, std::pair{Access::VertexRead, 1},
          std::pair{Access::ShaderRead, 0}}) {
        VideoCore::BufferBarriers barriers;
        bool written = false;
        const bool untouched_marker = true;
        bool flag = untouched_marker;
        Buffer* got = cache.NativeRunSpan(s, s + 0x1000, access, &barriers, 0x800, false, hint,
                                          access == Access::VertexRead ? &flag : &written);
        printf("access %d hint %d found=%d barriers=%zu written=%d flag=%d size=%#llx\n",
               static_cast<int>(access), hint, got == buffer, barriers.size(), written, flag,
               barriers.empty() ? 0ull : (unsigned long long)barriers[0].size);
        f.Wait();
    }
    // A retired buffer's pages give null.
    cache.DeleteBuffer(edge);
    printf("retired at=%d\n", at(end - 0x4000, 0x100) == nullptr);
    VideoCore::BufferBarriers barriers;
    printf("retired span=%d\n", cache.NativeRunSpan(end - 0x4000, end - 0x3000, Access::ShaderRead,
                                                    &barriers, 0, true, 0, nullptr) == nullptr);
    return 0;
}

// Coherence points over CPU writes and reads: the first point sweeps every
// buffer, later ones the logged runs; bounded points stop at their
// position but take the command processor's own later writes.
int Coherent(Fixture& f) {
    Common::FaultMonitor::t_is_cp_thread = true;
    BufferCache& cache = *f.cache;
    constexpr u64 kPage = 0x1000;
    const u64 a = f.arena.base + 0x200000;
    const SlotId id = cache.FindBuffer(a, 0x20000);
    Buffer& buffer = cache.GetBuffer(id);
    const auto point = [&](bool bounded, u32 position) { cache.CoherenceSync(bounded, position); };
    const auto tail = [] { return VideoCore::DirtyLog::tail_storage.load(); };
    const auto guest_thread_write = [&](u64 address, u64 size, u8 value) {
        std::thread{[&] {
            Common::FaultMonitor::t_is_cp_thread = false;
            f.GuestWrite(address, size, value);
        }}.join();
    };
    f.GuestWrite(a, 0x20000, 0x11);
    point(false, 0);
    printf("armed=%d full=%llu match=%d\n", cache.NativeCoherentArmed(),
           (unsigned long long)cache.Coherent().full_sweeps, f.Matches(buffer, a, 0x20000));
    // Pages 10 to 12 and 12 to 15: one merged run.
    const u64 runs = cache.Coherent().runs;
    guest_thread_write(a + 10 * kPage, 3 * kPage, 0x22);
    guest_thread_write(a + 12 * kPage, 4 * kPage, 0x33);
    point(false, 0);
    printf("merged runs=%llu match=%d\n", (unsigned long long)(cache.Coherent().runs - runs),
           f.Matches(buffer, a, 0x20000));
    // Reads after a point skip their synchronisation.
    const u64 skips = cache.Coherent().skips;
    const auto [got, offset] =
        cache.ObtainBuffer(a + 0x100, 0x800, false, false, id, Caller::Storage);
    printf("skip=%llu same=%d\n", (unsigned long long)(cache.Coherent().skips - skips),
           got == &buffer && offset == 0x100);
    // A guest write after the point: the verification calls it late.
    guest_thread_write(a + 0x400, 8, 0x44);
    cache.ObtainBuffer(a + 0x100, 0x800, false, false, id, Caller::Storage);
    printf("late=%llu bad=%llu\n", (unsigned long long)cache.Coherent().late,
           (unsigned long long)cache.Coherent().bad);
    point(false, 0);
    // Bounded: a guest write after the position stays for the next point,
    // the command processor's own is taken now.
    const u32 position = static_cast<u32>(tail());
    guest_thread_write(a + 0x3000, 8, 0x55);
    f.GuestWrite(a + 0x5000, 8, 0x66);
    const u64 cursor_before = cache.CoherenceCursor();
    point(true, position);
    printf("bounded cursor moved=%llu peeked=%llu cp page=%d guest page=%d\n",
           (unsigned long long)(cache.CoherenceCursor() - cursor_before),
           (unsigned long long)cache.Coherent().cp_peeked, f.Matches(buffer, a + 0x5000, 8),
           f.Matches(buffer, a + 0x3000, 8));
    point(false, 0);
    printf("next point guest page=%d\n", f.Matches(buffer, a + 0x3000, 8));
    // More than 32,768 markings between two points: a full sweep.
    const u64 full = cache.Coherent().full_sweeps;
    for (int i = 0; i < 33000; ++i) {
        f.GuestWrite(a + (i % 32) * kPage, 4, static_cast<u8>(i));
    }
    point(false, 0);
    printf("overrun full=%llu match=%d\n",
           (unsigned long long)(cache.Coherent().full_sweeps - full),
           f.Matches(buffer, a, 0x20000));
    // The verify mode's workload: writes, points, reads.
    for (int round = 0; round < 6; ++round) {
        guest_thread_write(a + round * 0x3000, 0x1800, static_cast<u8>(0x70 + round));
        point(round % 2 == 0, static_cast<u32>(tail()));
        for (int i = 0; i < 4; ++i) {
            cache.ObtainBuffer(a + i * 0x4000, 0x2000, false, false, id, Caller::Storage);
        }
        f.Wait();
    }
    cache.ObtainBuffer(a, 0x20000, false, false, id, Caller::Storage);
    printf("final match=%d\n", f.Matches(buffer, a, 0x20000));
    printf("verify checked=%llu late=%llu cp=%llu bad=%llu raced=%llu\n",
           (unsigned long long)cache.Coherent().checks, (unsigned long long)cache.Coherent().late,
           (unsigned long long)cache.Coherent().cp, (unsigned long long)cache.Coherent().bad,
           (unsigned long long)cache.Coherent().raced);
    return 0;
}

// Empty read bindings after a coherence point, as a vertex range the game
// unmapped clamps to: at page-aligned addresses past guest memory and
// inside it, each served (from the stream) without a buffer of 0 bytes.
int CoherentEmpty(Fixture& f) {
    Common::FaultMonitor::t_is_cp_thread = true;
    BufferCache& cache = *f.cache;
    f.GuestWrite(f.arena.base, 0x1000, 0x11);
    cache.CoherenceSync(false, 0);
    printf("armed=%d\n", cache.NativeCoherentArmed());
    for (const u64 address : {f.arena.base + f.arena.size, f.arena.base + 0x10000}) {
        const auto [buffer, offset] = cache.ObtainBuffer(address, 0, false, false);
        printf("empty binding served=%d\n", buffer != nullptr);
    }
    return 0;
}

// Coherence points with lane uploads (ORVANE_LANE_UPLOADS, the async-compute
// lane behind the one-queue seam, its write-after-read waits on): a
// lane-synchronised buffer inside a lane probe that the CPU wrote and the
// current batch has not read is uploaded on the lane after the point's
// runs; one outside every probe, or read in the current batch, is uploaded
// on the main stream and counted as kept there. Both hold the guest's bytes.
int CoherentLane(Fixture& f) {
    Common::FaultMonitor::t_is_cp_thread = true;
    BufferCache& cache = *f.cache;
    printf("lane scheduler=%d\n", f.scheduler.IsAscLane());
    VideoCore::g_lane_war = true;
    const u64 a = f.arena.base + 0x200000; // inside the probe
    const u64 b = f.arena.base + 0x400000; // outside it
    const SlotId ia = cache.FindBuffer(a, 0x20000);
    const SlotId ib = cache.FindBuffer(b, 0x20000);
    Buffer& lane_buffer = cache.GetBuffer(ia);
    Buffer& main_buffer = cache.GetBuffer(ib);
    VideoCore::LaneProbeRegion& probe = VideoCore::g_lprobe[0];
    probe.lo = a;
    probe.hi = a + 0x20000;
    VideoCore::g_lprobe_n = 1;
    const auto guest_thread_write = [&](u64 address, u64 size, u8 value) {
        std::thread{[&] {
            Common::FaultMonitor::t_is_cp_thread = false;
            f.GuestWrite(address, size, value);
        }}.join();
    };
    f.GuestWrite(a, 0x20000, 0x11);
    f.GuestWrite(b, 0x20000, 0x12);
    cache.CoherenceSync(false, 0);
    f.Wait();
    // Synchronised from a lane before (the mark the lane's uploads set).
    lane_buffer.is_lane_synced = 1;
    main_buffer.is_lane_synced = 1;
    const auto report = [&](const char* what, const BufferCache::CoherentStats& before) {
        const BufferCache::CoherentStats& now = cache.Coherent();
        printf("%s: lane buffers=%llu points=%llu bytes=%#llx kept=%llu stream=%u\n", what,
               (unsigned long long)(now.lane_buffers - before.lane_buffers),
               (unsigned long long)(now.lane_points - before.lane_points),
               (unsigned long long)(now.lane_bytes - before.lane_bytes),
               (unsigned long long)(now.kept_on_main - before.kept_on_main),
               f.scheduler.ActiveStream());
    };
    guest_thread_write(a + 0x3000, 0x2000, 0x21);
    guest_thread_write(b + 0x3000, 0x2000, 0x22);
    BufferCache::CoherentStats before = cache.Coherent();
    cache.CoherenceSync(false, 0);
    report("written", before);
    f.Wait();
    printf("written match lane=%d main=%d\n", f.Matches(lane_buffer, a, 0x20000),
           f.Matches(main_buffer, b, 0x20000));
    // Read in the current batch: the upload stays on the main stream.
    cache.ObtainBuffer(a + 0x100, 0x100, false, false, ia, Caller::Storage);
    guest_thread_write(a + 0x8000, 0x1000, 0x31);
    before = cache.Coherent();
    cache.CoherenceSync(false, 0);
    report("read in batch", before);
    f.Wait();
    printf("read in batch match=%d\n", f.Matches(lane_buffer, a, 0x20000));
    VideoCore::g_lane_war = false;
    VideoCore::g_lprobe_n = 0;
    return 0;
}

int Parser(const char* path) {
    const auto words = Vulkan::CompileGlslToSpirv(VideoCore::FaultManager::ParserSource(),
                                                  vk::ShaderStageFlagBits::eCompute,
                                                  VideoCore::FaultManager::ParserDefines(14));
    if (!words) {
        printf("parser does not compile\n");
        return 1;
    }
    FILE* out = fopen(path, "wb");
    if (out == nullptr) {
        return 1;
    }
    fwrite(words->data(), 4, words->size(), out);
    fclose(out);
    printf("parser words=%zu\n", words->size());
    return 0;
}

// The vertex binding of front-derived records (run with ORVANE_KEEP_BOUND=0,
// so that every command recorded counts, and ORVANE_PB_CENSUS=1, so that the
// bindings are noted). Two attributes interleaved in one guest buffer (bases
// 8 bytes apart, stride 16, 100 records) and a null one.
int FrontDerive(Fixture& f) {
    Common::FaultMonitor::t_is_cp_thread = true;
    using Record = AmdGpu::CpSplit::VertexInputsDerived;
    BufferCache& cache = *f.cache;
    const u64 a = f.arena.base + 0x20000;
    Shader::Gcn::FetchShaderData fetch;
    std::vector<u32> user_data;
    const auto add = [&](u64 base, u32 records, u32 data_format) {
        Shader::Gcn::VertexAttribute attribute{};
        attribute.semantic = static_cast<u8>(fetch.attributes.size());
        attribute.num_components = 1;
        attribute.table_sgpr = 104;
        attribute.sharp_offset = static_cast<u8>(user_data.size());
        attribute.data_format = static_cast<u8>(data_format);
        attribute.number_format = 4; // unsigned integer
        fetch.attributes.push_back(attribute);
        user_data.insert(user_data.end(), {static_cast<u32>(base),
                                           static_cast<u32>(base >> 32) | 16u << 16, records, 0});
    };
    add(a, 100, 4);     // 32 bits
    add(a + 8, 100, 4); // 32 bits
    add(0, 100, 4);     // no buffer
    auto record = std::make_unique<Record>();
    Vulkan::DeriveVertexInputs(&fetch, *record, 1, 1, user_data);
    record->layout_generation = 7;
    printf("record attributes=%u ranges=%u range=%#llx+%#llx\n", record->attribute_count,
           record->range_count, (unsigned long long)(record->ranges[0].first - a),
           (unsigned long long)(record->ranges[0].end - record->ranges[0].first));
    // The range is resident and GPU-written: a bind records only its own
    // commands, and asks for a barrier.
    cache.ObtainBuffer(a, 0x1000, true, false);
    Vulkan::Scheduler::RecordState& state = f.scheduler.CurrentState();
    VideoCore::g_draw_vertex_note = true;
    struct Bound {
        u64 commands;
        u64 barriers;
        VideoCore::DrawVertexNote note;
    };
    const auto bind = [&](const Record* with, const Shader::Gcn::FetchShaderData* of = nullptr) {
        VideoCore::BufferBarriers barriers;
        const u64 before = state.record_calls[0];
        cache.BindVertexBuffers(of != nullptr ? of : &fetch, 1, 1, user_data, barriers, with);
        return Bound{state.record_calls[0] - before, barriers.size(),
                     VideoCore::t_draw_vertex_note};
    };
    const auto same = [](const VideoCore::DrawVertexNote& x, const VideoCore::DrawVertexNote& y) {
        bool equal = x.count == y.count && x.gpu_modified == y.gpu_modified;
        for (u32 i = 0; equal && i < x.count; ++i) {
            equal = x.handles[i] == y.handles[i] && x.offsets[i] == y.offsets[i] &&
                    x.strides[i] == y.strides[i] && x.bases[i] == y.bases[i];
        }
        return equal;
    };
    // The default binding, then the record's: the same buffers, offsets and
    // strides.
    cache.SetFrontDerive(0, true);
    const Bound plain = bind(record.get());
    printf("plain commands=%llu barriers=%llu count=%u offsets=%llu,%llu null=%d\n",
           (unsigned long long)plain.commands, (unsigned long long)plain.barriers, plain.note.count,
           (unsigned long long)plain.note.offsets[0], (unsigned long long)plain.note.offsets[1],
           plain.note.handles[2] == 0);
    cache.SetFrontDerive(1, true);
    f.Wait();
    // A transfer writes the range again: the vertex reads need their barrier.
    cache.ObtainBuffer(a, 0x1000, true, false).first->GetBarrier(0x1000, kTransferStage);
    const Bound first = bind(record.get());
    const Bound second = bind(record.get());
    printf("derived first=%llu second=%llu barriers=%llu same=%d reused=%llu id=%llu\n",
           (unsigned long long)first.commands, (unsigned long long)second.commands,
           (unsigned long long)first.barriers, same(plain.note, first.note),
           (unsigned long long)cache.FrontDeriveStats().Reused(),
           (unsigned long long)cache.VertexInputRecordedId());
    // A submission loses the state; another descriptor id records its own.
    f.Wait();
    const u64 after_submit = bind(record.get()).commands;
    record->layout_generation = 8;
    const u64 other_id = bind(record.get()).commands;
    record->layout_generation = 7;
    // A borrowed command buffer may hold anything.
    { const auto borrow = f.scheduler.BorrowCommandBuffer(); }
    const u64 after_borrow = bind(record.get()).commands;
    printf("derived after_submit=%llu other_id=%llu after_borrow=%llu\n",
           (unsigned long long)after_submit, (unsigned long long)other_id,
           (unsigned long long)after_borrow);
    // A draw without a record (an indirect one) records its own state: the
    // id is forgotten.
    bind(nullptr);
    const u64 forgotten = cache.VertexInputRecordedId();
    const u64 next = bind(record.get()).commands;
    printf("without record id=%llu next=%llu\n", (unsigned long long)forgotten,
           (unsigned long long)next);
    // The skip switch off: the state every time.
    cache.SetFrontDerive(1, false);
    const u64 off_first = bind(record.get()).commands;
    const u64 off_second = bind(record.get()).commands;
    printf("skip off first=%llu second=%llu\n", (unsigned long long)off_first,
           (unsigned long long)off_second);
    // A record without attributes: the (empty) state, no bind.
    {
        Record empty{};
        empty.layout_generation = 9;
        printf("empty commands=%llu\n", (unsigned long long)bind(&empty).commands);
    }

    // Mode 2: the back binds as without and verifies the record.
    cache.SetFrontDerive(2, true);
    f.Wait();
    struct Case {
        const char* name;
        void (*change)(Record&);
    };
    const Case cases[] = {
        {"none", [](Record&) {}},
        {"attribute-count", [](Record& r) { r.attribute_count = 2; }},
        {"range-count",
         [](Record& r) {
             r.range_count = 2;
             r.ranges[1] = {r.ranges[0].end + 64, r.ranges[0].end + 128};
         }},
        {"attribute-description", [](Record& r) { r.attributes[1].stride = 32; }},
        {"attribute-buffer", [](Record& r) { r.attributes[0].address += 4; }},
        {"range", [](Record& r) { r.ranges[0].end += 16; }},
    };
    for (const Case& c : cases) {
        auto changed = std::make_unique<Record>(*record);
        c.change(*changed);
        const u64 before = cache.FrontDeriveStats().MismatchesTotal();
        const Bound verified = bind(changed.get());
        printf("verify %s mismatches=%llu same=%d id=%llu\n", c.name,
               (unsigned long long)(cache.FrontDeriveStats().MismatchesTotal() - before),
               same(plain.note, verified.note), (unsigned long long)cache.VertexInputRecordedId());
    }
    // The front would skip (same id, state kept) while the descriptions
    // changed: the fetch reads 16-bit attributes now.
    bind(record.get());
    Shader::Gcn::FetchShaderData narrow = fetch;
    for (Shader::Gcn::VertexAttribute& attribute : narrow.attributes) {
        attribute.data_format = 2; // 16 bits
    }
    const u64 before = cache.FrontDeriveStats().MismatchesTotal();
    bind(record.get(), &narrow);
    printf("verify skip mismatches=%llu checks=%llu\n",
           (unsigned long long)(cache.FrontDeriveStats().MismatchesTotal() - before),
           (unsigned long long)cache.FrontDeriveStats().Checks());
    cache.LogVertexBindingAtEnd();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (vk_probe::ProbeMode(argc, argv) == "parser") {
        _exit(argc > 2 ? Parser(argv[2]) : 2);
    }
    vk_probe::ProbeMain(argc, argv, "Tovi upload probe",
                        [&](const Vulkan::Instance& instance, const std::string& mode) {
                            if (mode == "coherent-lane") {
                                // The async-compute lane, for the scheduler
                                // made below.
                                setenv("ORVANE_ASYNC_RECORDING", "1", 1);
                                setenv("ORVANE_ASYNC_SUBMIT", "1", 1);
                                setenv("ORVANE_ASC_LANE", "1", 1);
                                Vulkan::Scheduler::asc_submit_seam =
                                    &Vulkan::Scheduler::SubmitAscOnGraphicsQueue;
                            }
                            Fixture f{instance, mode == "big"      ? (601ull << 20)
                                                : mode == "native" ? (72ull << 20)
                                                                   : (8ull << 20)};
                            int status = 2;
                            if (mode == "sync") {
                                status = Sync(f);
                            } else if (mode == "memos") {
                                status = Memos(f);
                            } else if (mode == "obtain-fast") {
                                status = ObtainFast(f);
                            } else if (mode == "written-again") {
                                status = WrittenAgain(f);
                            } else if (mode == "rmemo") {
                                status = Rmemo(f);
                            } else if (mode == "syncfast") {
                                status = SyncFast(f);
                            } else if (mode == "backclean") {
                                status = BackClean(f);
                            } else if (mode == "mirror") {
                                status = Mirror(f);
                            } else if (mode == "mirror-low") {
                                status = MirrorLow(f);
                            } else if (mode == "ahead") {
                                status = Ahead(f);
                            } else if (mode == "stream") {
                                status = Stream(f);
                            } else if (mode == "image") {
                                status = Image(f);
                            } else if (mode == "lane-touch") {
                                status = LaneTouch(f);
                            } else if (mode == "transfers") {
                                status = Transfers(f);
                            } else if (mode == "big") {
                                status = Big(f);
                            } else if (mode == "deferred") {
                                status = Deferred(f);
                            } else if (mode == "faults") {
                                status = Faults(f);
                            } else if (mode == "fault-spots") {
                                status = FaultSpots(f);
                            } else if (mode == "lean") {
                                status = Lean(f);
                            } else if (mode == "native") {
                                status = Native(f);
                            } else if (mode == "coherent") {
                                status = Coherent(f);
                            } else if (mode == "coherent-empty") {
                                status = CoherentEmpty(f);
                            } else if (mode == "coherent-lane") {
                                status = CoherentLane(f);
                            } else if (mode == "front-derive") {
                                status = FrontDerive(f);
                            } else if (mode == "hostile") {
                                status = Hostile(f, argc > 2 ? argv[2] : "");
                            }
                            f.Wait();
                            f.cache.reset();
                            return status;
                        });
}
