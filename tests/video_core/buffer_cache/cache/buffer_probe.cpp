// Drives VideoCore::Buffer and VideoCore::StreamBuffer on the renderer's
// device (window instance, the validation layer on) and reports on standard
// output; run under Xvfb by the buffer tests.
//   buffer_probe fill <offset> <bytes>   Fill with 0xA5A5A5A5 over zeroed bytes
//   buffer_probe ring                    a 64 MiB ring in 1 MiB pieces, one tick each
//   buffer_probe ring-busy               a ring whose ticks are not submitted yet
//   buffer_probe bda                     device addresses and the budget summary
//   buffer_probe bda-none                the address of a buffer without one
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/probe_main.h"
#include "shim/window.h"
#include "video_core/buffer_cache/cache/buffer.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_memory_budget.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "tests/video_core/renderer_vulkan/vk_probe_main.h"

namespace buffer_probe {
namespace {

using VideoCore::Buffer;
using VideoCore::MemoryUsage;
using VideoCore::StreamBuffer;

constexpr u64 kMiB = 1ull << 20;

// Prints all 16 bytes, so the caller sees both the filled words and the bytes around them.
int Fill(const Vulkan::Instance& instance, u64 offset, u32 bytes) {
    Vulkan::Scheduler scheduler{instance, true};
    Buffer buffer{
        instance, scheduler, MemoryUsage::Download, 0x1000, vk::BufferUsageFlagBits::eTransferDst,
        16};
    if (buffer.MappedData() == nullptr) {
        printf("unmapped\n");
        return 1;
    }
    // A background other than the fill pattern shows which bytes were left alone: offset 4 and
    // length 8 print four 11s, eight a5s and four 11s.
    std::memset(buffer.MappedData(), 0x11, 16);
    buffer.Fill(offset, bytes, 0xA5A5A5A5u);
    // Read before the flush, while it is still the tick of the batch holding the fill; after the
    // flush the current tick belongs to the next batch.
    const u64 tick = scheduler.CurrentTick();
    scheduler.Flush();
    scheduler.WaitMain(tick);
    printf("bytes=");
    for (u32 i = 0; i < 16; ++i) {
        printf("%02x", buffer.MappedData()[i]);
    }
    printf("\n");
    return 0;
}

// The wrap mark is optional and prints as -1 while the ring has not wrapped. The buffer tests
// compare these lines as text, so the format has to change on both sides.
void PrintRing(const char* what, const StreamBuffer& ring) {
    printf("%s offset=%llu watches=%llu cursor=%llu wrap=%lld\n", what,
           (unsigned long long)ring.WriteOffset(), (unsigned long long)ring.WatchCount(),
           (unsigned long long)ring.WaitCursor(),
           ring.WrapMark() ? (long long)*ring.WrapMark() : -1ll);
}

int Ring(const Vulkan::Instance& instance) {
    Vulkan::Scheduler scheduler{instance, true};
    StreamBuffer ring{instance, scheduler, MemoryUsage::Upload, 64 * kMiB};
    // Larger than the whole ring, so no wait could make room for it. It must leave the ring as it
    // was, or the first piece below would not land at offset 0.
    const auto [huge, huge_offset] = ring.Map(65 * kMiB, 0, true);
    printf("huge=%d offset=%llu\n", huge == nullptr ? 0 : 1, (unsigned long long)huge_offset);
    u64 first_tick = 0;
    bool all_fresh = true;
    for (int i = 0; i < 64; ++i) {
        const auto [ptr, offset] = ring.Map(kMiB, 256, false);
        // Piece i has to sit at i MiB with the wait cursor still at 0, which shows that the first
        // lap waited for nothing.
        all_fresh &= ptr != nullptr && offset == u64(i) * kMiB && ring.WaitCursor() == 0;
        std::memset(ptr, i, 16);
        // The tick of piece 0 is the one that the wrapped map has to see finished, as its bytes
        // are the first to be used again.
        if (i == 0) {
            first_tick = scheduler.CurrentTick();
        }
        ring.Commit();
        scheduler.Record([](vk::CommandBuffer) {});
        scheduler.Flush();
    }
    printf("first64=%d\n", all_fresh ? 1 : 0);
    PrintRing("before", ring);
    // Only the first tick is waited for: the wrapped piece overlaps piece 0 alone, so the later
    // ticks may still be running.
    scheduler.Wait(first_tick);
    const auto [ptr, offset] = ring.Map(kMiB, 256, true);
    printf("wrapped ptr=%d offset=%llu first_tick=%llu\n", ptr != nullptr ? 1 : 0,
           (unsigned long long)offset, (unsigned long long)ring.CurrentWatches()[0].tick);
    PrintRing("after", ring);
    ring.Commit();
    PrintRing("committed", ring);
    scheduler.Finish();
    return 0;
}

int RingBusy(const Vulkan::Instance& instance) {
    Vulkan::Scheduler scheduler{instance, true};
    StreamBuffer ring{instance, scheduler, MemoryUsage::Upload, 4 * kMiB};
    // Four pieces of 1 MiB fill the ring without a flush in between, so all four commits fall on
    // one tick and share one watch.
    for (int i = 0; i < 4; ++i) {
        static_cast<void>(ring.Map(kMiB, 0, false));
        ring.Commit();
    }
    PrintRing("same-tick", ring);
    // The piece would reuse bytes of a tick not yet submitted, so the map returns null. The ring
    // has wrapped all the same, and the later map continues at offset 0.
    const auto refused = ring.Map(kMiB, 0, false);
    printf("refused ptr=%d offset=%llu\n", refused.first != nullptr ? 1 : 0,
           (unsigned long long)refused.second);
    PrintRing("refused", ring);
    scheduler.Record([](vk::CommandBuffer) {});
    // Submits the tick of the four commits, so the map that may wait has submitted work to wait
    // for.
    scheduler.Flush();
    const auto waited = ring.Map(kMiB, 0, true);
    printf("waited ptr=%d offset=%llu\n", waited.first != nullptr ? 1 : 0,
           (unsigned long long)waited.second);
    PrintRing("waited", ring);
    scheduler.Finish();
    return 0;
}

int Bda(const Vulkan::Instance& instance, bool without) {
    Vulkan::Scheduler scheduler{instance, true};
    if (without) {
        // Transfer usage alone gives the buffer no device address. The test expects the process to
        // stop with status 23 inside the call below, so the return is reached only if that check
        // does not fire.
        Buffer plain{
            instance, scheduler, MemoryUsage::DeviceLocal, 0, vk::BufferUsageFlagBits::eTransferDst,
            256};
        printf("address=%llu\n", (unsigned long long)plain.BufferDeviceAddress());
        return 0;
    }
    Buffer storage{instance,
                   scheduler,
                   MemoryUsage::DeviceLocal,
                   0x10000,
                   vk::BufferUsageFlagBits::eStorageBuffer,
                   0x8000};
    printf("address_nonzero=%d coherent=%d mapped=%d\n", storage.BufferDeviceAddress() != 0 ? 1 : 0,
           storage.IsHostCoherent() ? 1 : 0, storage.MappedData() != nullptr ? 1 : 0);
    // Starts at a value that the test does not accept, so a probe that leaves the heap index
    // unwritten shows up in the output.
    u32 heap = 99;
    const bool fits =
        VideoCore::ProbeBufferAllocation(instance, MemoryUsage::DeviceLocal,
                                         vk::BufferUsageFlagBits::eStorageBuffer, kMiB, heap, true);
    printf("probe=%d heap=%u\n", fits ? 1 : 0, heap);
    printf("summary=%s\n", VideoCore::HeapBudgetSummary(instance.GetAllocator()).c_str());
    printf("driver=%s\n", VideoCore::DriverBudgetSummary(instance.GetAllocator()).c_str());
    return 0;
}

} // namespace

TOVI_PROBE_MAIN(buffer_probe) {
    vk_probe::ProbeMain(argc, argv, "Tovi buffer probe",
                        [&](const Vulkan::Instance& instance, const std::string& mode) {
                            // Fill needs two arguments after the mode; with fewer, the mode falls
                            // through to status 2 like an unknown one. Base 0 lets both numbers be
                            // decimal or 0x-prefixed.
                            if (mode == "fill" && argc > 3) {
                                return Fill(instance, std::strtoull(argv[2], nullptr, 0),
                                            static_cast<u32>(std::strtoul(argv[3], nullptr, 0)));
                            } else if (mode == "ring") {
                                return Ring(instance);
                            } else if (mode == "ring-busy") {
                                return RingBusy(instance);
                            } else if (mode == "bda") {
                                return Bda(instance, false);
                            } else if (mode == "bda-none") {
                                return Bda(instance, true);
                            }
                            return 2;
                        });
}

} // namespace buffer_probe
