// The mapped-range set's reader-writer lock with readers that re-enter
// (a shared hold taken again inside one) and writers that map and unmap
// beside a range that stays mapped throughout (also run under
// ThreadSanitizer by scripts/tsan.sh).
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_ranges.h"

namespace {

u64 Iterations() {
    const char* text = std::getenv("TOVI_STRESS_ITERATIONS");
    const u64 value = text != nullptr ? std::strtoull(text, nullptr, 10) : 0;
    return value != 0 ? value : 5000;
}

TEST(RasterizerRangesStress, RecursiveReadersBesideWriters) {
    Vulkan::MappedRanges ranges;
    constexpr u64 kStable = 0x100000;
    ranges.Add(kStable, kStable + 0x10000);
    const u64 iterations = Iterations();
    std::atomic<u64> misses{0};
    std::atomic<u64> reads{0};
    std::vector<std::thread> threads;
    for (u32 reader = 0; reader < 4; ++reader) {
        threads.emplace_back([&, reader] {
            for (u64 i = 0; i < iterations; ++i) {
                ranges.LockShared();
                // Re-entered inside the outer hold: must not wait for a
                // queued writer.
                if (!ranges.Contains(kStable + (i + reader) % 0x8000, 0x100)) {
                    misses.fetch_add(1);
                }
                u64 start = 0;
                u64 end = 0;
                if (!ranges.IntervalOf(kStable + 0x20, start, end) || start > kStable ||
                    end < kStable + 0x10000) {
                    misses.fetch_add(1);
                }
                ranges.UnlockShared();
                reads.fetch_add(1);
            }
        });
    }
    for (u32 writer = 0; writer < 2; ++writer) {
        threads.emplace_back([&, writer] {
            const u64 base = 0x200000 + writer * 0x100000;
            for (u64 i = 0; i < iterations; ++i) {
                const u64 at = base + (i % 64) * 0x1000;
                ranges.Add(at, at + 0x1000);
                if (i % 3 == 0) {
                    ranges.Subtract(at, at + 0x1000);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(misses.load(), 0u);
    EXPECT_EQ(reads.load(), 4 * iterations);
    EXPECT_TRUE(ranges.Contains(kStable, 0x10000));
}

// A guest fault handler asks whether its address is mapped: a thread's first
// shared hold may come inside a signal handler, where nothing may allocate
// (ThreadSanitizer reports a call that does).
const Vulkan::MappedRanges* g_signal_ranges = nullptr;
std::atomic<int> g_signal_answer{-1};

extern "C" void AskRangesInHandler(int) {
    g_signal_answer.store(g_signal_ranges->Contains(0x100000, 0x100) ? 1 : 0);
}

TEST(RasterizerRanges, AThreadsFirstHoldMayComeInsideASignalHandler) {
    Vulkan::MappedRanges ranges;
    ranges.Add(0x100000, 0x110000);
    g_signal_ranges = &ranges;
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = AskRangesInHandler;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR2, &action, &previous), 0);
    // A fresh thread, so the handler's hold is that thread's first.
    std::thread{[] { raise(SIGUSR2); }}.join();
    sigaction(SIGUSR2, &previous, nullptr);
    EXPECT_EQ(g_signal_answer.load(), 1);
    // The hold was released: a writer still gets in.
    ranges.Subtract(0x100000, 0x110000);
    EXPECT_FALSE(ranges.Contains(0x100000, 0x100));
}

} // namespace
