// Drives the rasterizer's caches from several threads at once on the
// renderer's device (window instance, the validation layer on) over a guest
// arena whose mapping the hooks report; run under Xvfb by the cache stress
// tests, and under ThreadSanitizer by scripts/tsan.sh. The command-processor
// thread looks buffers and images up, uploads and refreshes them and has the
// GPU write buffers, while guest threads store into and load from the same
// pages (real faults through the page manager's handler), another thread
// asks for images by range and metadata, and a mapper unmaps and maps other
// cached memory. TOVI_STRESS_ITERATIONS bounds the guest threads' accesses
// (default 4000); the command processor runs one round per 100 of them,
// and the guest threads keep pace with the rounds.
//   vk_cache_stress_probe buffers   lookups, uploads and GPU fills against
//                                   guest stores and loads of the buffers'
//                                   pages (TOVI_READBACKS=2 for read faults)
//   vk_cache_stress_probe images    lookups and refreshes of images against
//                                   guest stores into their pages and
//                                   lookups by range on another thread
//   vk_cache_stress_probe map       both against unmaps and maps of other
//                                   cached memory through the runner's hooks
// Each mode ends with "<mode> lost=N bad=N accesses=all writes=.. reads=.."
// (guest words that did not keep the value their thread stored; loads that
// saw bytes nobody wrote; whether every access of every guest thread was
// made; whether guest accesses faulted for writes and for reads).
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/fault_monitor.h"
#include "shim/window.h"
#include "tests/video_core/texture_cache/cache_rig.h"
#include "tests/video_core/texture_cache/guest_runtime.h"
#include "video_core/amdgpu/cp/liverpool.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "tests/video_core/renderer_vulkan/vk_probe_main.h"
#include "support/probe_main.h"

namespace vk_cache_stress_probe {

namespace {

using cache_rig::kLinear;
using cache_rig::kMiB;
using cache_rig::kThin;
using cache_rig::Rgba8;
using Caller = Common::BufferSampleCaller;
using VideoCore::TextureCache;

constexpr u64 kArenaSize = 32 * kMiB;
constexpr u64 kPage = 0x1000;
constexpr int kGuestThreads = 4;

// Where things live in the arena: buffers (always mapped), images (always
// mapped) and the slices the mapper unmaps and maps again.
constexpr u64 kBuffers = 0;
constexpr u64 kBufferCount = 16;
constexpr u64 kBufferStride = 256 * 1024;
constexpr u64 kBufferSize = 64 * 1024;
constexpr u64 kImages = 8 * kMiB;
constexpr u64 kImageCount = 12;
constexpr u64 kImageStride = 256 * 1024;
constexpr u64 kSlices = 16 * kMiB;
constexpr u64 kSliceCount = 4;
constexpr u64 kSliceSize = 2 * kMiB;

// The GPU fills the first kFillSize bytes of a buffer's pages; guest
// threads own the words at the end of each page (one word per thread), so
// no GPU byte ever lands on a guest word.
constexpr u64 kFillSize = 0x800;
constexpr u64 kGuestWords = kPage - 8 * kGuestThreads;
constexpr u32 kFillMark = 0xA5000000u;

u64 Iterations() {
    const char* text = std::getenv("TOVI_STRESS_ITERATIONS");
    const u64 value = text != nullptr ? std::strtoull(text, nullptr, 10) : 0;
    return value != 0 ? value : 4000;
}

struct Rig {
    explicit Rig(const Vulkan::Instance& instance_)
        : instance{instance_}, scheduler{instance_, true}, arena{kArenaSize} {
        test::ForwardGuestFaults();
        rasterizer = std::make_unique<Vulkan::Rasterizer>(instance, scheduler, &liverpool);
    }
    ~Rig() {
        liverpool.SendCommand<true>([&] { scheduler.Finish(); });
        rasterizer.reset();
    }

    VideoCore::BufferCache& Buffers() {
        return rasterizer->GetBufferCache();
    }
    TextureCache& Textures() {
        return rasterizer->GetTextureCache();
    }
    u64 At(u64 offset) const {
        return arena.Address(offset);
    }

    const Vulkan::Instance& instance;
    Vulkan::Scheduler scheduler;
    test::BackedArena arena;
    AmdGpu::Liverpool liverpool;
    std::unique_ptr<Vulkan::Rasterizer> rasterizer;
};

void Store(u64 address, u64 value) {
    *reinterpret_cast<volatile u64*>(address) = value;
}
u64 Load(u64 address) {
    return *reinterpret_cast<volatile u64*>(address);
}

// Guest accesses per command-processor round.
constexpr u64 kAccessesPerRound = 100;

// What the guest threads found wrong, and the pace they keep: a guest
// thread makes at most kAccessesPerRound accesses per round the command
// processor has begun, so that its faults meet the rounds' work.
struct Findings {
    std::atomic<u64> lost{0};
    std::atomic<u64> bad{0};
    std::atomic<u64> accesses{0};
    std::atomic<u64> rounds{0};
    std::atomic<bool> done{false};
};

// A guest thread: stores a fresh value into its own word of a random page
// of [begin, begin + count * stride) and loads it back, and loads a GPU
// word of another page, which holds the page's original byte or a fill.
void GuestThread(int index, u64 base, u64 count, u64 stride, u64 span, bool gpu_words,
                 u64 iterations, Findings& findings) {
    std::mt19937_64 random{0x5EED0000u + static_cast<u64>(index)};
    std::vector<u64> last(count * (span / kPage), 0);
    for (u64 i = 0; i < iterations; ++i) {
        while (i >= findings.rounds.load() * kAccessesPerRound && !findings.done.load()) {
            std::this_thread::yield();
        }
        const u64 slot = random() % last.size();
        const u64 page = base + (slot / (span / kPage)) * stride + (slot % (span / kPage)) * kPage;
        const u64 word = page + kGuestWords + 8 * static_cast<u64>(index);
        if (last[slot] != 0 && Load(word) != last[slot]) {
            findings.lost.fetch_add(1, std::memory_order_relaxed);
        }
        const u64 value = (static_cast<u64>(index) + 1) << 56 | (i + 1);
        Store(word, value);
        last[slot] = value;
        if (gpu_words) {
            const u32 seen = static_cast<u32>(Load(page + 8 * (random() % (kFillSize / 8))));
            if (seen != 0 && (seen & 0xFF000000u) != kFillMark) {
                findings.bad.fetch_add(1, std::memory_order_relaxed);
            }
        }
        findings.accesses.fetch_add(1, std::memory_order_relaxed);
    }
    for (u64 slot = 0; slot < last.size(); ++slot) {
        const u64 page = base + (slot / (span / kPage)) * stride + (slot % (span / kPage)) * kPage;
        if (last[slot] != 0 &&
            Load(page + kGuestWords + 8 * static_cast<u64>(index)) != last[slot]) {
            findings.lost.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

// One command-processor round over the buffers: every buffer obtained for
// a shader, some as written with a GPU fill over the head of each page.
void BufferRound(Rig& rig, u64 round) {
    VideoCore::BufferCache& cache = rig.Buffers();
    for (u64 i = 0; i < kBufferCount; ++i) {
        const u64 address = rig.At(kBuffers + i * kBufferStride);
        const bool written = (round + i) % 3 == 0;
        cache.ObtainBuffer(address, kBufferSize, written, false, {}, Caller::Storage);
        if (written) {
            const u32 value = kFillMark | static_cast<u32>((round * 16 + i) & 0xFFFFFF);
            for (u64 page = 0; page < kBufferSize; page += kPage) {
                cache.FillBuffer(address + page, kFillSize, value, false);
            }
        }
    }
}

std::vector<TextureCache::ImageDesc> ImageDescs(Rig& rig, u64 base, u64 count, u64 stride) {
    std::vector<TextureCache::ImageDesc> descs;
    for (u64 i = 0; i < count; ++i) {
        descs.push_back(Rgba8(rig.At(base + i * stride), 64, 64 + 32 * static_cast<u32>(i % 3),
                              i % 4 == 3 ? kThin : kLinear));
    }
    return descs;
}

// One command-processor round over images: looked up and refreshed as
// textures, every fourth as a colour target with a CMASK entry (the GPU
// writes it, so lookups by range for GPU-written images find it).
void ImageRound(Rig& rig, std::vector<TextureCache::ImageDesc>& descs) {
    TextureCache& cache = rig.Textures();
    for (u64 i = 0; i < descs.size(); ++i) {
        TextureCache::ImageDesc copy = descs[i];
        const Common::SlotId id = cache.FindImage(copy);
        if (i % 4 == 1) {
            copy.info.cmask_address = copy.info.guest_address + 0x3F000;
            cache.FindRenderTarget(id, copy);
        } else {
            cache.FindTexture(id, copy);
        }
    }
}

void EndRound(Rig& rig, u64 round) {
    rig.rasterizer->OnSubmit();
    rig.scheduler.Flush();
    if (round % 8 == 7) {
        rig.scheduler.Finish();
    }
}

// Runs `rounds` command-processor rounds of `round` (posted one at a time,
// so that faults posted by guest threads run between them) while `others`
// run on their own threads.
template <typename Round>
void RunRounds(Rig& rig, Round&& round, std::vector<std::thread>& others, Findings& findings) {
    const u64 rounds = Iterations() / kAccessesPerRound;
    for (u64 r = 0; r < rounds; ++r) {
        rig.liverpool.SendCommand<true>([&] {
            findings.rounds.fetch_add(1);
            round(r);
            EndRound(rig, r);
        });
    }
    findings.done.store(true);
    for (std::thread& thread : others) {
        thread.join();
    }
    rig.liverpool.SendCommand<true>([&] { rig.scheduler.Finish(); });
}

void StartGuests(std::vector<std::thread>& threads, u64 base, u64 count, u64 stride, u64 span,
                 bool gpu_words, u64 iterations, Findings& findings) {
    for (int i = 0; i < kGuestThreads; ++i) {
        threads.emplace_back([=, &findings] {
            GuestThread(i, base, count, stride, span, gpu_words, iterations, findings);
        });
    }
}

// A thread that asks for images by range and for metadata while images
// come and go, as the presenter and the texel-buffer path do.
void StartRangeReader(std::vector<std::thread>& threads, Rig& rig,
                      const std::vector<TextureCache::ImageDesc>& descs,
                      const std::atomic<bool>& done, std::atomic<u64>& found) {
    threads.emplace_back([&rig, &descs, &done, &found] {
        TextureCache& cache = rig.Textures();
        u64 i = 0;
        while (!done.load()) {
            const auto& info = descs[i++ % descs.size()].info;
            const Common::SlotId id =
                cache.FindImageFromRange(info.guest_address, info.guest_size, (i & 1) != 0);
            found.fetch_add(id ? 1 : 0, std::memory_order_relaxed);
            static_cast<void>(cache.FindMetadata(info.guest_address + 0x3F000));
            static_cast<void>(cache.FindTexelImage(info.guest_address, info.guest_size));
            std::this_thread::yield();
        }
    });
}

// The mode's line; whether guest accesses faulted for writes and for reads
// (the counts go to standard error).
void Report(const char* mode, const Findings& findings, const char* extra) {
    namespace FaultMonitor = Common::FaultMonitor;
    const u64 writes = FaultMonitor::guest_write_faults.load();
    const u64 reads = FaultMonitor::guest_read_faults.load();
    fprintf(stderr, "%s: %llu write faults, %llu read faults\n", mode,
            static_cast<unsigned long long>(writes), static_cast<unsigned long long>(reads));
    const bool all = findings.accesses.load() == Iterations() * kGuestThreads;
    printf("%s lost=%llu bad=%llu accesses=%s writes=%s reads=%s%s\n", mode,
           static_cast<unsigned long long>(findings.lost.load()),
           static_cast<unsigned long long>(findings.bad.load()), all ? "all" : "some",
           writes != 0 ? "some" : "none", reads != 0 ? "some" : "none", extra);
}

int Buffers(Rig& rig) {
    const u64 iterations = Iterations();
    Findings findings;
    std::vector<std::thread> threads;
    StartGuests(threads, rig.At(kBuffers), kBufferCount, kBufferStride, kBufferSize, true,
                iterations, findings);
    RunRounds(
        rig, [&](u64 r) { BufferRound(rig, r); }, threads, findings);
    Report("buffers", findings, "");
    return 0;
}

int Images(Rig& rig) {
    const u64 iterations = Iterations();
    Findings findings;
    std::atomic<u64> found{0};
    auto descs = ImageDescs(rig, kImages, kImageCount, kImageStride);
    std::vector<std::thread> threads;
    StartGuests(threads, rig.At(kImages), kImageCount, kImageStride, 4 * kPage, false, iterations,
                findings);
    StartRangeReader(threads, rig, descs, findings.done, found);
    RunRounds(
        rig, [&](u64) { ImageRound(rig, descs); }, threads, findings);
    std::string check;
    rig.liverpool.SendCommand<true>([&] { check = rig.Textures().CheckPageTable(); });
    Report("images", findings, (" check '" + check + "'").c_str());
    return 0;
}

// Buffers and images in the slices the mapper unmaps and maps again. The
// command processor leaves a slice alone while it is unmapped (a guest
// frees memory the GPU no longer uses); guest threads keep to the memory
// that stays mapped.
int Map(Rig& rig) {
    const u64 iterations = Iterations();
    Findings findings;
    std::atomic<u64> found{0};
    std::atomic<u64> cycles{0};
    auto descs = ImageDescs(rig, kImages, kImageCount, kImageStride);
    std::array<std::vector<TextureCache::ImageDesc>, kSliceCount> slice_images;
    std::array<std::mutex, kSliceCount> slice_locks;
    for (u64 s = 0; s < kSliceCount; ++s) {
        slice_images[s] = ImageDescs(rig, kSlices + s * kSliceSize + kMiB, 2, 256 * 1024);
    }
    std::vector<std::thread> threads;
    StartGuests(threads, rig.At(kBuffers), kBufferCount, kBufferStride, kBufferSize, true,
                iterations, findings);
    StartRangeReader(threads, rig, descs, findings.done, found);
    threads.emplace_back([&] {
        u64 s = 0;
        while (!findings.done.load()) {
            const std::lock_guard lock{slice_locks[s % kSliceCount]};
            const u64 address = rig.At(kSlices + (s % kSliceCount) * kSliceSize);
            test::FireUnmap(address, kSliceSize);
            test::FireMap(address, kSliceSize);
            cycles.fetch_add(1, std::memory_order_relaxed);
            ++s;
        }
    });
    const auto round = [&](u64 r) {
        BufferRound(rig, r);
        ImageRound(rig, descs);
        for (u64 s = 0; s < kSliceCount; ++s) {
            const std::unique_lock lock{slice_locks[s], std::try_to_lock};
            if (!lock.owns_lock()) {
                continue;
            }
            const u64 address = rig.At(kSlices + s * kSliceSize);
            const bool written = (r + s) % 2 == 0;
            rig.Buffers().ObtainBuffer(address, 0x20000, written, false, {}, Caller::Storage);
            if (written) {
                rig.Buffers().FillBuffer(address, 0x20000, kFillMark | static_cast<u32>(r), false);
            }
            ImageRound(rig, slice_images[s]);
        }
    };
    RunRounds(rig, round, threads, findings);
    std::string check;
    rig.liverpool.SendCommand<true>([&] { check = rig.Textures().CheckPageTable(); });
    Report("map", findings,
           (" check '" + check + "' cycles=" + (cycles.load() != 0 ? "some" : "none")).c_str());
    return 0;
}

} // namespace

TOVI_PROBE_MAIN(vk_cache_stress_probe) {
    vk_probe::ProbeMain(argc, argv, "Tovi cache stress probe",
                        [](const Vulkan::Instance& instance, const std::string& mode) {
                            Rig rig{instance};
                            if (mode == "buffers") {
                                return Buffers(rig);
                            } else if (mode == "images") {
                                return Images(rig);
                            } else if (mode == "map") {
                                return Map(rig);
                            }
                            return 2;
                        });
}

} // namespace vk_cache_stress_probe
