// The memory bridge over the runner's real guest memory: areas mapped with
// the console calls, gaps between them, and the bridge's own policies.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <numeric>
#include <thread>
#include <vector>

#include "core/memory.h"
#include "runner/memory_fixture.h"
#include "shim/stats.h"

using namespace memory_test;

namespace {

// Flexible memory at [base, base + length) filled with a counting pattern.
void MapPattern(uint64_t address, uint64_t length, uint8_t seed) {
    // A failed assertion leaves only this helper, not the test that called it.
    ASSERT_EQ(MapFlexibleAt(address, length), 0);
    std::vector<uint8_t> bytes(length);
    // The values wrap at 256: the byte at offset i is uint8_t(seed + i), so with seed 1 offset 255
    // holds 0. Tests compute their expected bytes by the same formula.
    std::iota(bytes.begin(), bytes.end(), seed);
    ASSERT_TRUE(runtime_memory_write_backing(address, bytes.data(), length));
}

// Reads through the runtime rather than the bridge, so what the bridge wrote is checked
// independently of it.
std::vector<uint8_t> Guest(uint64_t address, uint64_t length) {
    std::vector<uint8_t> bytes(length);
    EXPECT_TRUE(runtime_memory_read_backing(address, bytes.data(), length));
    return bytes;
}

struct DownloadCase {
    const char* what;
    std::vector<int64_t> excluded; // offsets from A (may be negative)
    uint64_t offset, length;       // the download, from A
    std::vector<bool> written;     // per byte of [A - 8, A + 24)
    // Counts excluded words that the download touches, not bytes: a word with just two bytes in
    // the range still counts as 1.
    uint64_t skipped;
};

TEST(MemoryBridge, DownloadsSkipExcludedWords) {
    Scratch scratch(4 * PAGE);
    // One page into the mapping, so the bytes before A, which the window and the negative
    // exclusions reach, are mapped too.
    const uint64_t a = scratch.at(PAGE);
    ASSERT_EQ(MapFlexibleAt(scratch.at(0), 4 * PAGE), 0);
    // Turns half-open runs of offsets from A into the 32-entry mask. Index 0 stands for A - 8, so
    // the run {8, 16} sets entries 16 to 23.
    auto bytes = [](std::initializer_list<std::pair<int, int>> runs) {
        std::vector<bool> written(32, false);
        for (auto [from, to] : runs)
            for (int i = from; i < to; ++i)
                written[i + 8] = true;
        return written;
    };
    // An excluded word covers four bytes from its offset. One at -2 covers [-2, 2), so a download
    // of [0, 16) writes only bytes 2 to 15. In the last case the word covers [0, 4) and the
    // download is [1, 3), so nothing is written.
    const DownloadCase cases[] = {
        {"no exclusions", {}, 0, 16, bytes({{0, 16}}), 0},
        {"word inside", {4}, 0, 16, bytes({{0, 4}, {8, 16}}), 1},
        {"word straddling the start", {-2}, 0, 16, bytes({{2, 16}}), 1},
        {"word straddling the end", {14}, 0, 16, bytes({{0, 14}}), 1},
        {"two words, listed out of order", {8, 0}, 0, 16, bytes({{4, 8}, {12, 16}}), 2},
        {"word outside the range", {16}, 0, 16, bytes({{0, 16}}), 0},
        {"word covering the whole range", {0}, 1, 2, bytes({}), 1},
    };
    for (const DownloadCase& c : cases) {
        // A new bridge for each case, because both the exclusion list and the skip count would
        // otherwise carry over.
        Core::MemoryManager bridge;
        for (int64_t e : c.excluded)
            bridge.ExcludeFromDownloads(a + e);
        std::vector<uint8_t> zeros(32, 0);
        ASSERT_TRUE(runtime_memory_write_backing(a - 8, zeros.data(), 32));
        std::vector<uint8_t> source(c.length, 0xAB);
        // Expected to succeed even where every byte is excluded; skipping is not a failure.
        EXPECT_TRUE(bridge.TryWriteBackingDownload(a + c.offset, source.data(), c.length))
            << c.what;
        const auto after = Guest(a - 8, 32);
        // The window extends eight bytes to either side of [A, A + 16), so a write that spills
        // over the range shows up as well.
        for (int i = 0; i < 32; ++i) {
            EXPECT_EQ(after[i] == 0xAB, bool(c.written[i])) << c.what << ", byte " << i - 8;
        }
        EXPECT_EQ(bridge.SkippedWords(), c.skipped) << c.what;
    }
}

// At namespace scope because the hook lambda captures nothing and still needs somewhere to record
// its calls.
std::vector<std::pair<uint64_t, uint64_t>> hooked;

TEST(MemoryBridge, BackingWritesCallTheWriteHook) {
    Scratch scratch(PAGE);
    ASSERT_EQ(MapFlexibleAt(scratch.at(0), PAGE), 0);
    Core::MemoryManager bridge;
    // Splits the 16-byte download below into [0, 8) and [12, 16), with the word at 8 left out.
    bridge.ExcludeFromDownloads(scratch.at(8));
    Core::g_backing_write_hook = [](uint64_t a, uint64_t n) { hooked.emplace_back(a, n); };
    const uint8_t bytes[16] = {1, 2, 3};
    EXPECT_TRUE(bridge.TryWriteBacking(scratch.at(0), bytes, 16));
    EXPECT_TRUE(bridge.TryWriteBackingDownload(scratch.at(0), bytes, 16)); // two pieces
    // The hook is shared by the whole process, so it must not stay set for later tests. The next
    // write also shows that a null hook is simply not called.
    Core::g_backing_write_hook = nullptr;
    EXPECT_TRUE(bridge.TryWriteBacking(scratch.at(0), bytes, 4));
    // The plain write reports its full 16 bytes despite the exclusion, which applies to downloads
    // only. The download reports each piece it really wrote, and the write after the reset is
    // absent.
    const std::vector<std::pair<uint64_t, uint64_t>> expected = {
        {scratch.at(0), 16}, {scratch.at(0), 8}, {scratch.at(12), 4}};
    EXPECT_EQ(hooked, expected);
    EXPECT_FALSE(bridge.TryWriteBacking(scratch.at(PAGE), bytes, 16)); // not mapped
}

TEST(MemoryBridge, ExclusionListKeepsSixteenDistinctWords) {
    Scratch scratch(PAGE);
    ASSERT_EQ(MapFlexibleAt(scratch.at(0), PAGE), 0);
    Core::MemoryManager bridge;
    const uint64_t a = scratch.at(0);
    bridge.ExcludeFromDownloads(a);
    // If the repeat took a slot of its own, the list would be full one word early and bytes 60 to
    // 63 would be written below.
    bridge.ExcludeFromDownloads(a); // listed once
    for (uint64_t i = 1; i < 17; ++i)
        bridge.ExcludeFromDownloads(a + 4 * i); // the 17th is dropped
    // 17 words make 68 bytes: the 16 listed words cover offsets 0 to 63, and the dropped one is at
    // 64 to 67.
    std::vector<uint8_t> source(4 * 17, 0xCD);
    std::vector<uint8_t> zeros(4 * 17, 0);
    ASSERT_TRUE(runtime_memory_write_backing(a, zeros.data(), zeros.size()));
    EXPECT_TRUE(bridge.TryWriteBackingDownload(a, source.data(), source.size()));
    const auto after = Guest(a, source.size());
    for (size_t i = 0; i < 64; ++i)
        EXPECT_EQ(after[i], 0) << i;
    for (size_t i = 64; i < 68; ++i)
        EXPECT_EQ(after[i], 0xCD) << i;
    EXPECT_EQ(bridge.SkippedWords(), 16u);
}

TEST(MemoryBridge, ReadsAndClamps) {
    Scratch scratch(4 * PAGE);
    MapPattern(scratch.at(0), 2 * PAGE, 1); // [0, 2 pages) mapped, the rest not
    Core::MemoryManager bridge;
    const uint64_t a = scratch.at(0);
    // The request starts in the second mapped page and runs one page past the mapping, so only one
    // page of it remains.
    EXPECT_EQ(bridge.ClampRangeSize(a + PAGE, 2 * PAGE), PAGE);
    EXPECT_EQ(bridge.TryClampRangeSize(a + PAGE, 2 * PAGE), PAGE);
    // Here even the start is unmapped, and the Try form answers 0.
    EXPECT_EQ(bridge.TryClampRangeSize(a + 2 * PAGE, PAGE), 0u);
    EXPECT_TRUE(bridge.IsValidMapping(a, 0));
    EXPECT_FALSE(bridge.IsValidMapping(a + 2 * PAGE, 0)); // length 0 tests one byte
    EXPECT_TRUE(bridge.FullyBacked(a, 2 * PAGE));
    EXPECT_FALSE(bridge.FullyBacked(a + PAGE, 2 * PAGE));

    // A non-zero fill, so that zeros found afterwards must have been put there by the bridge.
    std::vector<uint8_t> out(2 * PAGE, 0x77);
    EXPECT_FALSE(bridge.TryReadGuest(a + PAGE, out.data(), out.size()));
    // The first half of the range is mapped, yet the whole buffer is zero: a failed read delivers
    // no partial data.
    EXPECT_EQ(std::count(out.begin(), out.end(), 0), std::ptrdiff_t(out.size()));
    EXPECT_TRUE(bridge.TryReadGuest(a, out.data(), PAGE));
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[5], 6);
}

TEST(MemoryBridge, SparseCopyZeroFillsGaps) {
    // mapped | gap | mapped | unmapped tail
    Scratch scratch(8 * PAGE);
    MapPattern(scratch.at(0), 2 * PAGE, 3);
    MapPattern(scratch.at(3 * PAGE), 2 * PAGE, 9);
    Core::MemoryManager bridge;
    // Starting in mid-page, the range takes 1.5 pages of the first area, the one-page gap, both
    // pages of the second area and 1.5 pages of the tail, six in all.
    const uint64_t from = scratch.at(PAGE / 2), length = 6 * PAGE;
    std::vector<uint8_t> out(length, 0x55);
    bridge.CopySparseMemory(from, out.data(), length);
    for (uint64_t i = 0; i < length; ++i) {
        // Offset of the source byte from the start of the scratch area; at i = 0 it is half a
        // page. The second pattern starts afresh at its own base, hence the subtraction of three
        // pages below.
        const uint64_t guest = from + i - scratch.at(0);
        uint8_t expected = 0;
        if (guest < 2 * PAGE)
            expected = uint8_t(3 + guest);
        else if (guest >= 3 * PAGE && guest < 5 * PAGE)
            expected = uint8_t(9 + guest - 3 * PAGE);
        ASSERT_EQ(out[i], expected) << "offset " << i;
    }
}

TEST(MemoryBridge, LargeSparseCopyOnThePoolEqualsTheSmallPath) {
    // From the pool's threshold on, the copy runs as chunks on the copy
    // pool; a gap sits across a chunk boundary. The threshold itself (four
    // chunks, the fewest the pool spreads) and a copy far above it, each
    // against copies just below the threshold (inline).
    constexpr uint64_t least = Core::MemoryManager::ParallelCopyMin;
    constexpr uint64_t chunk = Core::MemoryManager::ParallelCopyChunk;
    static_assert(least == 4 * chunk);
    Scratch scratch(4 * MIB);
    // Leaves unmapped the two pages around the first chunk multiple, [chunk - PAGE, chunk + PAGE).
    MapPattern(scratch.at(0), chunk - PAGE, 1);
    MapPattern(scratch.at(chunk + PAGE), 4 * MIB - chunk - PAGE, 2);
    Core::MemoryManager bridge;
    for (const uint64_t length : {least, 3 * MIB + 12345}) {
        // The two buffers start with different fills, so a byte that either path fails to write
        // makes them unequal.
        std::vector<uint8_t> large(length, 0x5A);
        bridge.CopySparseMemory(scratch.at(100), large.data(), length);
        std::vector<uint8_t> pieces(length, 0xA5);
        // A step of one less than the threshold keeps every piece inline. For a length equal to
        // the threshold this gives a piece of least - 1 bytes and then one of a single byte.
        for (uint64_t at = 0; at < length; at += least - 1) {
            const uint64_t n = std::min<uint64_t>(least - 1, length - at);
            bridge.CopySparseMemory(scratch.at(100 + at), pieces.data() + at, n);
        }
        EXPECT_TRUE(large == pieces) << length;
        // The copy starts at guest offset 100, so this byte comes from chunk + 100, which is still
        // inside the gap.
        EXPECT_EQ(large[chunk], 0) << length; // in the gap, at the first chunk's end
    }
}

TEST(MemoryBridge, LargeSparseCopyWhileTheGameUnmapsReadsEachByteOrZero) {
    // Another thread unmaps and maps again the pages around two chunk
    // boundaries while copies of the whole range run on the pool: each byte
    // comes out as guest memory held it or as zero, and no copy faults.
    constexpr uint64_t chunk = Core::MemoryManager::ParallelCopyChunk;
    constexpr uint64_t length = 2 * MIB;
    Scratch scratch(length);
    MapPattern(scratch.at(0), length, 1);
    std::atomic<bool> stop{false};
    std::atomic<int> toggles{0};
    std::thread toggler([&] {
        std::vector<uint8_t> bytes(2 * PAGE);
        while (!stop.load()) {
            for (const uint64_t boundary : {chunk, 5 * chunk}) {
                // One page on each side of the boundary, so the area being remapped belongs to two
                // neighbouring chunks.
                const uint64_t at = scratch.at(boundary - PAGE);
                // From here until the refill below, a copy may find the pages missing or not yet
                // filled; the check accepts the resulting zeros.
                ASSERT_EQ(direct_unmap(at, 2 * PAGE), 0);
                ASSERT_EQ(MapFlexibleAt(at, 2 * PAGE), 0);
                // Continues the original pattern, in which offset o holds uint8_t(1 + o). The
                // refilled bytes equal the old ones, so any other non-zero value in a copy is an
                // error.
                std::iota(bytes.begin(), bytes.end(), uint8_t(1 + (boundary - PAGE)));
                ASSERT_TRUE(runtime_memory_write_backing(at, bytes.data(), bytes.size()));
            }
            toggles.fetch_add(1);
        }
    });
    Core::MemoryManager bridge;
    std::vector<uint8_t> out(length);
    int wrong = 0, zeros = 0;
    // Runs at least 20 rounds, then goes on until 20 remaps are done and a zero has been seen. The
    // cap of 400 ends the loop even if no copy ever meets a gap.
    for (int round = 0; round < 400 && (round < 20 || toggles.load() < 20 || zeros == 0); ++round) {
        bridge.CopySparseMemory(scratch.at(0), out.data(), length);
        for (uint64_t i = 0; i < length; ++i) {
            wrong += out[i] != uint8_t(1 + i) && out[i] != 0;
            // Offsets such as 255, where the pattern itself is 0, are left out, so only zeros
            // caused by a missing page count.
            zeros += out[i] == 0 && uint8_t(1 + i) != 0;
        }
    }
    // The toggler loops until it sees this, so the join would otherwise never return.
    stop = true;
    toggler.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(toggles.load(), 0);
}

TEST(MemoryBridge, ProtectCountsCallsAndPages) {
    Scratch scratch(2 * PAGE);
    ASSERT_EQ(MapFlexibleAt(scratch.at(0), 2 * PAGE), 0);
    // The counters are process-wide and earlier tests may have raised them, so only the
    // differences are compared.
    const uint64_t calls = ToviStats::protect_calls, pages = ToviStats::protect_pages;
    const uint64_t revokes = ToviStats::protect_revoke_calls;
    const uint64_t revoked = ToviStats::protect_revoke_pages;
    // One byte more than 4096, so each call counts two pages: two calls give 4 pages. Only this
    // one takes write access away, which gives one revoke of 2 pages.
    Core::AddressSpace::Protect(scratch.at(0), 4097, Core::MemoryPermission::Read);
    Core::AddressSpace::Protect(scratch.at(0), 4097, Core::MemoryPermission::ReadWrite);
    EXPECT_EQ(ToviStats::protect_calls - calls, 2u);
    EXPECT_EQ(ToviStats::protect_pages - pages, 4u);
    EXPECT_EQ(ToviStats::protect_revoke_calls - revokes, 1u);
    EXPECT_EQ(ToviStats::protect_revoke_pages - revoked, 2u);
    // A plain store through the host pointer, which would fault if the second Protect had not
    // restored write access.
    scratch.host(0)[0] = 1; // writable again
}

TEST(MemoryBridge, UsableRegions) {
    const auto regions = Core::AddressSpace::GetUsableRegions();
    // Counts the separate intervals, not their size: the space from 32 to 64 GiB is a hole between
    // the two.
    ASSERT_EQ(regions.iterative_size(), 2u);
    auto it = regions.begin();
    EXPECT_EQ(it->lower(), 8 * GIB);
    EXPECT_EQ(it->upper(), 32 * GIB);
    ++it;
    EXPECT_EQ(it->lower(), 64 * GIB);
    EXPECT_EQ(it->upper(), 1008 * GIB);
}

struct Recorder final : Core::RasterizerMemory {
    std::vector<std::pair<uint64_t, uint64_t>> maps, unmaps, invalidations;
    void MapMemory(uint64_t a, uint64_t n) override {
        maps.emplace_back(a, n);
    }
    void UnmapMemory(uint64_t a, uint64_t n) override {
        unmaps.emplace_back(a, n);
    }
    bool InvalidateMemory(uint64_t a, uint64_t n, int origin) override {
        // The callers below pass no origin, so the bridge has to supply 0.
        EXPECT_EQ(origin, 0);
        invalidations.emplace_back(a, n);
        return true;
    }
};

TEST(MemoryBridge, RasterizerReceivesTheRunnersHooks) {
    Recorder recorder;
    // Attached before the mapping, or its map call would be missed. The bridge keeps a pointer to
    // a local object, so it is detached again before the test ends.
    Core::Memory()->SetRasterizer(&recorder);
    Scratch scratch(2 * PAGE);
    ASSERT_EQ(MapFlexibleAt(scratch.at(0), 2 * PAGE), 0);
    EXPECT_EQ(direct_unmap(scratch.at(0), 2 * PAGE), 0);
    Core::Memory()->InvalidateMemory(0x1000, 0x20);
    Core::Memory()->SetRasterizer(nullptr);
    Core::Memory()->InvalidateMemory(0x2000, 0x20); // no rasterizer: nothing
    const std::pair<uint64_t, uint64_t> area{scratch.at(0), 2 * PAGE};
    // Searched for rather than compared as a whole list, because other ranges may be reported
    // while the recorder is attached. Invalidations come only from the direct call, so exactly one
    // is expected.
    EXPECT_NE(std::find(recorder.maps.begin(), recorder.maps.end(), area), recorder.maps.end());
    EXPECT_NE(std::find(recorder.unmaps.begin(), recorder.unmaps.end(), area),
              recorder.unmaps.end());
    ASSERT_EQ(recorder.invalidations.size(), 1u);
    EXPECT_EQ(recorder.invalidations[0], std::make_pair(uint64_t{0x1000}, uint64_t{0x20}));
}

} // namespace
