// The early-cut windows the read path arms and the batch-write notes match:
// the packed key of a read window (first page, page count), a stored window
// reusing its slot, new windows taking the slots in insertion order, and
// which writes meet an armed window (a table of ranges around its edges).
#include <gtest/gtest.h>

#include "video_core/buffer_cache/readback/batch_write_notes.h"

namespace early_cut_windows_test {
namespace {

using namespace VideoCore;

constexpr u64 kPage = 4096;

TEST(EarlyCutWindows, KeysOfReadWindows) {
    ResetBatchWriteNotes();
    struct Row {
        const char* what;
        u64 addr, size;
        u64 key;
    };
    const u64 p = 0x1234;
    const u64 q = 0x5678;
    const Row rows[] = {
        {"16 whole pages", p * kPage, 16 * kPage, (p << 24) | 16},
        {"32 KiB from 1 KiB into a page", q * kPage + 1024, 32 * 1024, (q << 24) | 9},
        {"one byte", 0x200001, 1, (u64{0x200} << 24) | 1},
        {"a page count past 24 bits", 0, u64{1} << 40, 0xFFFFFF},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const u32 slot = ArmEarlyCutWindow(row.addr, row.size);
        EXPECT_EQ(g_early_cut_windows[slot], row.key);
        EXPECT_EQ(g_early_cut_armed[slot].load() & 1, 1);
    }
    ResetBatchWriteNotes();
}

TEST(EarlyCutWindows, SlotsReusedAndTakenInOrder) {
    ResetBatchWriteNotes();
    for (u32 i = 0; i < kEarlyCutSlots; ++i) {
        EXPECT_EQ(ArmEarlyCutWindow(u64{i} << 20, kPage), i);
    }
    // An equal window is armed again in its slot; a new one takes the
    // oldest slot.
    g_early_cut_armed[5] = 0;
    EXPECT_EQ(ArmEarlyCutWindow(u64{5} << 20, kPage), 5u);
    EXPECT_EQ(g_early_cut_armed[5].load(), 1);
    EXPECT_EQ(ArmEarlyCutWindow(u64{99} << 20, kPage), 0u);
    EXPECT_EQ(g_early_cut_windows[0], (u64{99} << 32) | 1);
    EXPECT_EQ(ArmEarlyCutWindow(u64{100} << 20, kPage), 1u);
    ResetBatchWriteNotes();
}

TEST(EarlyCutWindows, WritesThatMeetAnArmedWindow) {
    ResetBatchWriteNotes();
    const u64 begin = 0x100000;
    const u32 slot = ArmEarlyCutWindow(begin, 3 * kPage); // pages 0x100-0x102
    const u32 other = ArmEarlyCutWindow(0x800000, kPage);
    g_early_cut_armed[other] = 0; // disarmed: never met
    struct Row {
        const char* what;
        u64 addr, size;
        bool meets;
    };
    const Row rows[] = {
        {"inside", begin + 0x1800, 16, true},
        {"only the window's last page", begin + 3 * kPage - 1, 16, true},
        {"the page before the window's first byte", begin - kPage, kPage, false},
        {"ending at the window's first byte", begin - 16, 16, false},
        {"one byte into the window", begin - 16, 17, true},
        {"from the page after the window", begin + 3 * kPage, kPage, false},
        {"over the whole window", begin - kPage, 5 * kPage, true},
        {"a disarmed window", 0x800000, 16, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(EarlyCutMask(row.addr, row.size), row.meets ? 1u << slot : 0u);
    }
    g_early_cut_armed[slot] = 0;
    EXPECT_EQ(EarlyCutMask(begin, kPage), 0u);
    ResetBatchWriteNotes();
}

} // namespace
} // namespace early_cut_windows_test
