// The host copy shader's list and runs without a device: entries read from
// a fake guest memory whose mapped prefix ends where a case says, the
// regions they give (32-bit products, empty regions left out) and the runs
// of at most 64 MiB a side that the regions are copied in.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "video_core/renderer_vulkan/rasterizer/vk_shader_hle.h"

namespace vk_shader_hle_test {

namespace {

using Vulkan::HleCopyEntry;
using Vulkan::HleCopyRun;

constexpr u64 kMiB = 1ull << 20;
constexpr u64 kListAt = 0x10000;

// Guest memory of the fake: the list's bytes at kListAt, of which the first
// `mapped` are mapped; reads count and may be refused.
struct FakeGuest {
    std::vector<u8> bytes;
    u64 mapped = 0;
    bool refuse_reads = false;
    u32 clamps = 0;
    u32 reads = 0;
};
FakeGuest g_fake;

u64 FakeClamp(u64 address, u64 length) {
    ++g_fake.clamps;
    if (address < kListAt || address >= kListAt + g_fake.mapped) {
        return 0;
    }
    return std::min(length, kListAt + g_fake.mapped - address);
}

bool FakeRead(u64 address, void* destination, u64 length) {
    ++g_fake.reads;
    if (g_fake.refuse_reads || address < kListAt || address - kListAt + length > g_fake.mapped) {
        return false;
    }
    std::memcpy(destination, g_fake.bytes.data() + (address - kListAt), length);
    return true;
}

constexpr Vulkan::HleCopyMemory kFakeMemory{FakeClamp, FakeRead};

void SetList(const std::vector<HleCopyEntry>& entries, u64 mapped = ~u64{0}) {
    g_fake = {};
    g_fake.bytes.resize(entries.size() * sizeof(HleCopyEntry));
    std::memcpy(g_fake.bytes.data(), entries.data(), g_fake.bytes.size());
    g_fake.mapped = std::min<u64>(mapped, g_fake.bytes.size());
}

std::vector<vk::BufferCopy> Regions(const std::vector<HleCopyEntry>& entries, u32 stride,
                                    u64 mapped = ~u64{0}) {
    SetList(entries, mapped);
    std::vector<vk::BufferCopy> regions;
    Vulkan::ReadHleCopyRegions(kListAt, static_cast<u32>(entries.size()), stride, kFakeMemory,
                               regions);
    return regions;
}

std::vector<HleCopyRun> Runs(const std::vector<vk::BufferCopy>& regions) {
    std::vector<HleCopyRun> runs;
    for (size_t first = 0; first < regions.size();) {
        runs.push_back(Vulkan::NextHleCopyRun(regions, first));
        if (runs.back().count == 0) {
            ADD_FAILURE() << "empty run at " << first;
            break;
        }
        first += runs.back().count;
    }
    return runs;
}

std::string Describe(const std::vector<HleCopyRun>& runs) {
    std::string out;
    for (const HleCopyRun& run : runs) {
        out += "[" + std::to_string(run.first) + "+" + std::to_string(run.count) + " src " +
               std::to_string(run.src_begin) + "/" + std::to_string(run.src_span) + " dst " +
               std::to_string(run.dst_begin) + "/" + std::to_string(run.dst_span) + "]";
    }
    return out;
}

// Element indices for a stride of 16 bytes.
constexpr u32 E(u64 bytes) {
    return static_cast<u32>(bytes / 16);
}

// Entries (stride 16) against the runs they are copied in.
TEST(HleCopyRuns, RunsKeepBothSpansWithin64MiB) {
    struct Case {
        std::string name;
        std::vector<HleCopyEntry> entries;
        std::vector<HleCopyRun> runs;
    };
    const std::vector<Case> cases = {
        {"sources 100 MiB apart are two runs",
         {{0, 0, E(1024) - 1}, {E(1024), E(100 * kMiB), E(1024) - 1}},
         {{0, 1, 0, 1024, 0, 1024}, {1, 1, 100 * kMiB, 1024, 1024, 1024}}},
        {"destinations 100 MiB apart are two runs",
         {{0, 0, 0}, {E(100 * kMiB), 1, 0}},
         {{0, 1, 0, 16, 0, 16}, {1, 1, 16, 16, 100 * kMiB, 16}}},
        {"entries within 64 MiB on both sides share one run, in any order",
         {{E(8 * kMiB), E(32 * kMiB), 3}, {0, 0, 0}, {E(kMiB), E(64 * kMiB - 64), 3}},
         {{0, 3, 0, 64 * kMiB, 0, 8 * kMiB + 64}}},
        {"a source span of 64 MiB + 16 starts the next run",
         {{0, 0, 0}, {1, E(64 * kMiB - 16) + 1, 0}},
         {{0, 1, 0, 16, 0, 16}, {1, 1, 64 * kMiB, 16, 16, 16}}},
        {"an 80 MiB entry is a run of its own, whatever follows",
         {{0, 0, E(80 * kMiB) - 1}, {E(80 * kMiB), E(80 * kMiB), 0}, {E(81 * kMiB), 0, 0}},
         {{0, 1, 0, 80 * kMiB, 0, 80 * kMiB},
          {1, 1, 80 * kMiB, 16, 80 * kMiB, 16},
          {2, 1, 0, 16, 81 * kMiB, 16}}},
        {"runs follow the list's order, not the addresses",
         {{0, 0, 0}, {1, E(100 * kMiB), 0}, {2, 1, 0}},
         {{0, 1, 0, 16, 0, 16}, {1, 1, 100 * kMiB, 16, 16, 16}, {2, 1, 16, 16, 32, 16}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Describe(Runs(Regions(c.entries, 16))), Describe(c.runs));
    }
}

TEST(HleCopyRuns, NoRegionsLeftIsAnEmptyRun) {
    const std::vector<vk::BufferCopy> regions{{0, 0, 16}};
    EXPECT_EQ(Vulkan::NextHleCopyRun(regions, 1).count, 0u);
    EXPECT_EQ(Vulkan::NextHleCopyRun({}, 0).count, 0u);
}

// One entry against its region: offsets are index x stride, the size
// (count - 1 + 1) x stride, each product modulo 2^32; a region that wraps
// to no bytes is left out.
TEST(HleCopyRegions, ProductsAreThirtyTwoBit) {
    struct Case {
        std::string name;
        HleCopyEntry entry;
        u32 stride;
        std::vector<vk::BufferCopy> regions;
    };
    const std::vector<Case> cases = {
        {"count minus one 0 is one element", {3, 5, 0}, 12, {{60, 36, 12}}},
        {"four elements", {1, 2, 3}, 16, {{32, 16, 64}}},
        {"source index x stride beyond 2^32 wraps", {0, 0x40000001u, 0}, 8, {{8, 0, 8}}},
        {"destination index x stride beyond 2^32 wraps", {0x20000003u, 0, 1}, 16, {{0, 48, 32}}},
        {"the size wraps", {0, 0, 0x10000000u}, 16, {{0, 0, 16}}},
        {"a size wrapping to 0 copies nothing", {0, 0, 0x0FFFFFFFu}, 16, {}},
        {"count minus one 2^32 - 1 copies nothing", {0, 0, 0xFFFFFFFFu}, 4, {}},
        {"stride 0 copies nothing", {1, 2, 3}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Regions({c.entry}, c.stride), c.regions);
    }
}

// The list is read only within the mapped prefix: an entry reaching past
// it ends the list.
TEST(HleCopyList, EndsAtTheMappedPrefix) {
    const std::vector<HleCopyEntry> entries = {
        {0, 0, 0}, {1, 1, 0}, {2, 2, 0}, {3, 3, 0}, {4, 4, 0}};
    struct Case {
        u64 mapped;
        u32 read;
    };
    for (const Case c :
         {Case{60, 5}, Case{59, 4}, Case{48, 4}, Case{40, 3}, Case{11, 0}, Case{0, 0}}) {
        SCOPED_TRACE(c.mapped);
        SetList(entries, c.mapped);
        std::vector<vk::BufferCopy> regions;
        EXPECT_EQ(Vulkan::ReadHleCopyRegions(kListAt, 5, 4, kFakeMemory, regions), c.read);
        ASSERT_EQ(regions.size(), c.read);
        for (u32 i = 0; i < c.read; ++i) {
            EXPECT_EQ(regions[i], (vk::BufferCopy{4 * i, 4 * i, 4}));
        }
    }
}

// Null lists and refused reads give no regions; no group asks nothing of
// the memory.
TEST(HleCopyList, UnreadableListsGiveNoRegions) {
    std::vector<vk::BufferCopy> regions{{1, 2, 3}};
    SetList({{0, 0, 0}});
    EXPECT_EQ(Vulkan::ReadHleCopyRegions(kListAt, 0, 4, kFakeMemory, regions), 0u);
    EXPECT_TRUE(regions.empty());
    EXPECT_EQ(g_fake.clamps + g_fake.reads, 0u);
    EXPECT_EQ(Vulkan::ReadHleCopyRegions(0, 1, 4, kFakeMemory, regions), 0u);
    EXPECT_EQ(g_fake.clamps + g_fake.reads, 0u);
    g_fake.refuse_reads = true;
    EXPECT_EQ(Vulkan::ReadHleCopyRegions(kListAt, 1, 4, kFakeMemory, regions), 0u);
    EXPECT_TRUE(regions.empty());
    // A list whose end would pass 2^64 is not read.
    EXPECT_EQ(Vulkan::ReadHleCopyRegions(~u64{0} - 20, 2, 4, kFakeMemory, regions), 0u);
}

// A long list is read in pieces, each entry at its own place; the vector
// keeps its storage for shorter lists and grows to exactly a longer one.
TEST(HleCopyList, LongListsKeepTheirOrderAndStorage) {
    std::vector<HleCopyEntry> entries;
    for (u32 i = 0; i < 1500; ++i) {
        entries.push_back({i * 2, i * 3, i % 4});
    }
    SetList(entries);
    std::vector<vk::BufferCopy> regions;
    ASSERT_EQ(Vulkan::ReadHleCopyRegions(kListAt, 1500, 4, kFakeMemory, regions), 1500u);
    EXPECT_EQ(regions.capacity(), 1500u);
    for (u32 i = 0; i < 1500; ++i) {
        ASSERT_EQ(regions[i], (vk::BufferCopy{i * 12, i * 8, (i % 4 + 1) * 4})) << i;
    }
    EXPECT_GT(g_fake.reads, 1u);
    ASSERT_EQ(Vulkan::ReadHleCopyRegions(kListAt, 10, 4, kFakeMemory, regions), 10u);
    EXPECT_EQ(regions.size(), 10u);
    EXPECT_EQ(regions.capacity(), 1500u);
    entries.resize(2000, HleCopyEntry{7, 7, 0});
    SetList(entries);
    ASSERT_EQ(Vulkan::ReadHleCopyRegions(kListAt, 2000, 4, kFakeMemory, regions), 2000u);
    EXPECT_EQ(regions.capacity(), 2000u);
    EXPECT_EQ(regions.back(), (vk::BufferCopy{28, 28, 4}));
}

} // namespace

} // namespace vk_shader_hle_test
