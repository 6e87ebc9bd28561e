// The stage blocks of draw and dispatch records: blocks written into their
// slots read back, a block that leaves its bytes refused, a stage index of
// six stopping the process.
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/video_core/amdgpu/fatal.h"
#include "video_core/amdgpu/channel/split_records.h"

namespace test {
namespace split_records_test {
namespace {

using AmdGpu::CpSplit::BoundStages;

TEST(SplitStageBlocks, WrittenBlocksReadBackIntoTheirSlots) {
    const std::vector<u32> user{1, 2, 3};
    const std::vector<u32> flat{9};
    int info_a = 0;
    int info_b = 0;
    std::vector<u64> storage(64);
    auto* bytes = reinterpret_cast<u8*>(storage.data());
    const u64 first = AmdGpu::CpSplit::WriteStageBlock(bytes, 3, {&info_a, user, flat, 0x1000});
    // 32 + 4 words = 48 bytes; an odd count rounds up to 8.
    EXPECT_EQ(first, 48u);
    const u64 second =
        AmdGpu::CpSplit::WriteStageBlock(bytes + first, 5, {&info_b, flat, {}, 0x2000});
    EXPECT_EQ(second, 40u);
    BoundStages stages{};
    const u8* end = AmdGpu::CpSplit::ReadStages(bytes, storage.size() * 8, 2, stages);
    EXPECT_EQ(end, bytes + first + second);
    EXPECT_EQ(stages[3].info, &info_a);
    EXPECT_EQ(stages[3].pgm_base, 0x1000u);
    EXPECT_THAT(std::vector<u32>(stages[3].user_data.begin(), stages[3].user_data.end()),
                ::testing::ElementsAre(1, 2, 3));
    EXPECT_THAT(std::vector<u32>(stages[3].flat.begin(), stages[3].flat.end()),
                ::testing::ElementsAre(9));
    EXPECT_EQ(stages[5].info, &info_b);
    EXPECT_EQ(stages[0].info, nullptr);
    // A block that leaves the given bytes is refused.
    BoundStages cut{};
    EXPECT_EQ(AmdGpu::CpSplit::ReadStages(bytes, first - 8, 1, cut), nullptr);
}

TEST(SplitStageBlocks, AStageIndexOfSixStops) {
    std::vector<u64> storage(8);
    auto* bytes = reinterpret_cast<u8*>(storage.data());
    AmdGpu::CpSplit::WriteStageBlock(bytes, 6, {});
    BoundStages stages{};
    EXPECT_FATAL(AmdGpu::CpSplit::ReadStages(bytes, 64, 1, stages),
                 "Assertion Failed!\nstage index 6");
}

} // namespace
} // namespace split_records_test
} // namespace test
