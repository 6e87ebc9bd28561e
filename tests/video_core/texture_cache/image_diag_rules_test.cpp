// The image diagnostics' rules without a device: the churn counter's
// registration counts and line cap, and the rows of one dump piece.
#include <gtest/gtest.h>

#include <string>

#include "video_core/texture_cache/image_churn.h"
#include "video_core/texture_cache/texture_cache.h"

namespace image_diag_rules_test {
namespace {

using VideoCore::ImageChurnCounter;
using VideoCore::TextureCache;

// The first two registrations at an address are quiet; from the third on
// every registration and unregistration there gets a line with the
// address's count; other addresses count apart, and an unregistration
// alone never starts a count.
TEST(ImageChurn, LinesFromTheThirdRegistration) {
    struct Step {
        const char* event;
        u64 address;
        u32 logged;
    };
    const Step steps[] = {
        {"Register", 0x1000, 0},   {"Unregister", 0x1000, 0}, {"Register", 0x1000, 0},
        {"Unregister", 0x1000, 0}, {"Unregister", 0x2000, 0}, {"Register", 0x2000, 0},
        {"Register", 0x1000, 3},   {"Unregister", 0x1000, 3}, {"Register", 0x1000, 4},
        {"Unregister", 0x2000, 0}, {"Register", 0x2000, 0},   {"Register", 0x2000, 3},
        {"Unregister", 0x1000, 4},
    };
    ImageChurnCounter counter;
    u32 lines = 0;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const Step& step = steps[i];
        EXPECT_EQ(counter.Note(step.event, step.address), step.logged) << i;
        lines += step.logged != 0 ? 1 : 0;
    }
    EXPECT_EQ(counter.Lines(), lines);
}

// 400 lines over the process: the 401st event past the third registration
// is counted but not logged.
TEST(ImageChurn, AtMost400Lines) {
    ImageChurnCounter counter;
    counter.Note("Register", 0x5000);
    counter.Note("Register", 0x5000);
    for (u32 i = 0; i < ImageChurnCounter::kMaxLines; ++i) {
        ASSERT_EQ(counter.Note("Register", 0x5000), i + 3) << i;
    }
    EXPECT_EQ(counter.Note("Register", 0x5000), 0u);
    EXPECT_EQ(counter.Note("Unregister", 0x5000), 0u);
    EXPECT_EQ(counter.Lines(), 400u);
}

// Rows of one dump piece: at most 16 MiB and half the download ring, at
// least one row (a row above 16 MiB goes alone).
TEST(ImageDump, RowsPerPiece) {
    constexpr u64 kMiB = u64{1} << 20;
    struct Row {
        u64 row_bytes;
        u64 ring_bytes;
        u32 rows;
    };
    const Row rows[] = {
        {4096 * 16, 32 * kMiB, 256}, // 1024 rows in 4 pieces
        {4096 * 4, 32 * kMiB, 1024}, {512 * 4, 1 * kMiB, 256}, {512 * 4, 64 * kMiB, 8192},
        {24 * kMiB, 32 * kMiB, 1},   {3, 32 * kMiB, 5592405},  {0, 32 * kMiB, 16 * kMiB},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(TextureCache::DumpRowsPerPiece(row.row_bytes, row.ring_bytes), row.rows)
            << row.row_bytes << " " << row.ring_bytes;
    }
}

} // namespace
} // namespace image_diag_rules_test
