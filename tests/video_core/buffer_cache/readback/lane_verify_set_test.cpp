// The page-hash verification set of lane-deferred uploads: the pages a range
// covers, including ranges that end at or run past the top of the address
// space (they stop at the last page and never wrap to page 0); the pages an
// upload registers, arms and a later synchronisation checks.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "video_core/buffer_cache/readback/readback_switches.h"

namespace lane_verify_set_test {
namespace {

using VideoCore::LaneDeferVerifyContains;
using VideoCore::LaneDeferVerifyErase;
using VideoCore::LaneDeferVerifyInsert;

constexpr u64 Top = ~u64{0};
constexpr u64 LastPage = Top & ~u64{0xfff};

struct Case {
    const char* name;
    u64 insert_address, insert_size;
    u64 erase_address, erase_size;
    u64 probe;
    bool inserted; // the probe's page after the insert
    bool kept;     // ... and after the erase
};

const Case kCases[] = {
    {"UnalignedRangeCoversBothPages", 0x10ff0, 0x20, 0x20000, 0x1000, 0x11000, true, true},
    {"EmptyRangeCoversNothing", 0x30000, 0, 0x30000, 0, 0x30000, false, false},
    {"RangeEndingAtTheTop", LastPage, 0x1000, LastPage, 0x1000, LastPage, true, false},
    {"InsertRunningPastTheTopStopsAtTheLastPage", LastPage - 0x1000, 0x4000, 0, 0, LastPage, true,
     true},
    {"InsertRunningPastTheTopLeavesPageZero", LastPage - 0x1000, 0x4000, 0, 0, 0, false, false},
    {"EraseRunningPastTheTopErases", LastPage, 0x1000, LastPage - 0x2000, 0x8000, LastPage, true,
     false},
    {"EraseOfTheWholeSpaceErases", 0x5000, 0x1000, 0, Top, 0x5000, true, false},
};

class LaneVerifySet : public ::testing::TestWithParam<Case> {};

TEST_P(LaneVerifySet, PagesOfTheRange) {
    const Case& c = GetParam();
    LaneDeferVerifyInsert(c.insert_address, c.insert_size);
    EXPECT_EQ(LaneDeferVerifyContains(c.probe), c.inserted);
    LaneDeferVerifyErase(c.erase_address, c.erase_size);
    EXPECT_EQ(LaneDeferVerifyContains(c.probe), c.kept);
    LaneDeferVerifyErase(0, Top); // empty for the next case
    EXPECT_FALSE(LaneDeferVerifyContains(c.probe));
}

INSTANTIATE_TEST_SUITE_P(Ranges, LaneVerifySet, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string{info.param.name}; });

// A guest of three pages for the check: their bytes, and which the CPU or
// the GPU modified since the upload, or cannot be read.
struct Guest {
    std::map<u64, std::array<u8, 4096>> pages;
    std::map<u64, bool> cpu, gpu, unreadable;
    bool cpu_after_read = false; // the CPU marks the page while it is compared
};

VideoCore::LaneVerifyPageState StateOf(Guest& guest) {
    return {&guest,
            [](void* user, u64 page) {
                Guest& g = *static_cast<Guest*>(user);
                return g.cpu[page];
            },
            [](void* user, u64 page) { return static_cast<Guest*>(user)->gpu[page]; },
            [](void* user, u64 page, void* bytes) {
                Guest& g = *static_cast<Guest*>(user);
                if (g.unreadable[page]) {
                    return false;
                }
                std::memcpy(bytes, g.pages[page].data(), 4096);
                if (g.cpu_after_read) {
                    g.cpu[page] = true;
                }
                return true;
            }};
}

struct CheckCase {
    const char* name;
    bool armed;   // the upload thread armed the page
    bool changed; // the guest bytes differ from the staged ones
    bool cpu, gpu, unreadable, cpu_after_read;
    bool kept; // the page is still in the set after the check
    u64 compares, lost_write, raced;
};

class LaneVerifyCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(LaneVerifyCheck, OnePage) {
    const CheckCase& c = GetParam();
    LaneDeferVerifyErase(0, Top);
    const VideoCore::LaneVerifyCounters before = VideoCore::LaneDeferVerifyRead();
    constexpr u64 kPage = 0x40000;
    std::vector<u8> staging(3 * 4096, 0x5A);
    std::vector<VideoCore::LaneVerifyEntry> entries;
    // Only the page wholly inside the copy registers.
    VideoCore::LaneDeferVerifyRegister(kPage - 0x800, reinterpret_cast<u64>(staging.data()),
                                       4096 + 0x1000, entries);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].page, kPage);
    EXPECT_EQ(entries[0].host, reinterpret_cast<u64>(staging.data()) + 0x800);
    if (c.armed) {
        VideoCore::LaneDeferVerifyArm(entries);
    }
    Guest guest;
    guest.pages[kPage].fill(c.changed ? 0x11 : 0x5A);
    guest.cpu[kPage] = c.cpu;
    guest.gpu[kPage] = c.gpu;
    guest.unreadable[kPage] = c.unreadable;
    guest.cpu_after_read = c.cpu_after_read;
    VideoCore::LaneDeferVerifyCheck(kPage + 0x10, 0x20, StateOf(guest));
    EXPECT_EQ(LaneDeferVerifyContains(kPage), c.kept);
    const VideoCore::LaneVerifyCounters after = VideoCore::LaneDeferVerifyRead();
    EXPECT_EQ(after.compares - before.compares, c.compares);
    EXPECT_EQ(after.lost_write - before.lost_write, c.lost_write);
    EXPECT_EQ(after.raced - before.raced, c.raced);
    LaneDeferVerifyErase(0, Top);
}

const CheckCase kCheckCases[] = {
    {"NotArmedStays", false, false, false, false, false, false, true, 0, 0, 0},
    {"CpuModifiedStays", true, true, true, false, false, false, true, 0, 0, 0},
    {"GpuModifiedGoes", true, true, false, true, false, false, false, 0, 0, 0},
    {"UnreadableGoes", true, false, false, false, true, false, false, 0, 0, 0},
    {"SameBytesGo", true, false, false, false, false, false, false, 1, 0, 0},
    {"ChangedCleanPageIsALostWrite", true, true, false, false, false, false, false, 1, 1, 0},
    {"ChangedWhileComparedIsARace", true, true, false, false, false, true, false, 1, 0, 1},
};

INSTANTIATE_TEST_SUITE_P(Pages, LaneVerifyCheck, ::testing::ValuesIn(kCheckCases),
                         [](const auto& info) { return std::string{info.param.name}; });

// Registration stops at 8192 pages; the check still runs on those held;
// a sequence re-registered since the upload is not armed by it.
TEST(LaneVerifySet, CapAndStaleArm) {
    LaneDeferVerifyErase(0, Top);
    std::vector<u8> staging(4096, 0);
    std::vector<VideoCore::LaneVerifyEntry> entries;
    for (u64 i = 0; i < VideoCore::kLaneVerifyCap + 10; ++i) {
        VideoCore::LaneDeferVerifyRegister(0x100000000ull + i * 4096,
                                           reinterpret_cast<u64>(staging.data()), 4096, entries);
    }
    EXPECT_EQ(entries.size(), VideoCore::kLaneVerifyCap);
    EXPECT_EQ(VideoCore::LaneDeferVerifyRead().tracked, VideoCore::kLaneVerifyCap);
    EXPECT_FALSE(LaneDeferVerifyContains(0x100000000ull + VideoCore::kLaneVerifyCap * 4096));
    // The first page registered again: the old entry no longer arms it.
    std::vector<VideoCore::LaneVerifyEntry> again;
    VideoCore::LaneDeferVerifyRegister(0x100000000ull, reinterpret_cast<u64>(staging.data()), 4096,
                                       again);
    ASSERT_EQ(again.size(), 1u);
    VideoCore::LaneDeferVerifyArm(std::span{entries}.first(1));
    const u64 before = VideoCore::LaneDeferVerifyRead().compares;
    Guest guest;
    guest.pages[0x100000000ull].fill(0);
    VideoCore::LaneDeferVerifyCheck(0x100000000ull, 4096, StateOf(guest));
    EXPECT_EQ(VideoCore::LaneDeferVerifyRead().compares, before);
    EXPECT_TRUE(LaneDeferVerifyContains(0x100000000ull));
    LaneDeferVerifyErase(0, Top);
    EXPECT_EQ(VideoCore::LaneDeferVerifyRead().tracked, 0u);
}

// A full set takes no new page, but an upload whose first page is new and
// whose later page is held still gives the held page its sequence: left
// armed with an older upload's hash, it would be compared with the bytes
// this upload brought and report a lost CPU write that never happened.
TEST(LaneVerifySet, AFullSetStillRenewsTheHeldPagesOfAnUpload) {
    LaneDeferVerifyErase(0, Top);
    constexpr u64 kBase = 0x200000000ull;
    std::vector<u8> staging(2 * 4096, 0);
    const u64 host = reinterpret_cast<u64>(staging.data());
    std::vector<VideoCore::LaneVerifyEntry> entries;
    // Pages 1 to 8192 of kBase: full, page 0 left out.
    for (u64 i = 1; i <= VideoCore::kLaneVerifyCap; ++i) {
        VideoCore::LaneDeferVerifyRegister(kBase + i * 4096, host, 4096, entries);
    }
    ASSERT_EQ(VideoCore::LaneDeferVerifyRead().tracked, VideoCore::kLaneVerifyCap);
    // The first upload of page 1 is armed with zeros.
    VideoCore::LaneDeferVerifyArm(std::span{entries}.first(1));
    // A second upload of pages 0 and 1 brings ones.
    std::vector<VideoCore::LaneVerifyEntry> again;
    VideoCore::LaneDeferVerifyRegister(kBase, host, 2 * 4096, again);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].page, kBase + 4096);
    EXPECT_EQ(again[0].host, host + 4096);
    EXPECT_FALSE(LaneDeferVerifyContains(kBase));
    EXPECT_EQ(VideoCore::LaneDeferVerifyRead().tracked, VideoCore::kLaneVerifyCap);
    // Not armed yet by the second upload: the check leaves it alone.
    Guest guest;
    guest.pages[kBase + 4096].fill(1);
    const VideoCore::LaneVerifyCounters before = VideoCore::LaneDeferVerifyRead();
    VideoCore::LaneDeferVerifyCheck(kBase + 4096, 4096, StateOf(guest));
    EXPECT_EQ(VideoCore::LaneDeferVerifyRead().compares, before.compares);
    EXPECT_EQ(VideoCore::LaneDeferVerifyRead().lost_write, before.lost_write);
    // The same for an insert.
    VideoCore::LaneDeferVerifyArm(std::span{again});
    VideoCore::LaneDeferVerifyInsert(kBase, 2 * 4096);
    EXPECT_FALSE(LaneDeferVerifyContains(kBase));
    VideoCore::LaneDeferVerifyCheck(kBase + 4096, 4096, StateOf(guest));
    EXPECT_EQ(VideoCore::LaneDeferVerifyRead().compares, before.compares);
    EXPECT_EQ(VideoCore::LaneDeferVerifyRead().lost_write, before.lost_write);
    LaneDeferVerifyErase(0, Top);
}

} // namespace
} // namespace lane_verify_set_test
