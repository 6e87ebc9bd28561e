// The A2 slot-verify map: what mode 2 files for a stretch's GPU-record
// patches, the draw path's comparisons against it, and its emptying once it
// holds more than 200,000 entries.
#include <array>
#include <vector>

#include <gtest/gtest.h>

#include "core/startup_switches.h"
#include "video_core/amdgpu/native/native_rec.h"
#include "video_core/renderer_vulkan/native/vk_a2_slot_verify.h"
#include "video_core/renderer_vulkan/native/vk_native_gpu_ring.h"

namespace {

namespace A2 = Vulkan::A2;

constexpr u32 kSvTag = 0x20000000;

// Blocks of bytes 0xA0 + draw and pairs {draw, 0x5A} for eight draws.
struct SvStretch {
    std::array<std::array<u8, 128>, 8> blocks{};
    std::array<std::array<u32, 2>, 8> pairs{};
    SvStretch() {
        for (u32 d = 0; d < 8; ++d) {
            blocks[d].fill(static_cast<u8>(0xA0 + d));
            pairs[d] = {d, 0x5A};
        }
    }
};

struct SvCompareCase {
    const char* name;
    u32 index;      // the record the draw path writes
    u32 draw;       // whose block and pair it writes
    u32 block_byte; // a byte changed in the written block (128: none)
    u32 pair_word;  // a word changed in the written pair (2: none)
    bool same;
    u64 compared;
};

class SlotVerifyCompare : public ::testing::TestWithParam<SvCompareCase> {};

// A stretch of three draws files records 10 to 12 (draws 0 to 2); its patch
// of a fourth draw (record 13) is past the draw count and not filed.
TEST_P(SlotVerifyCompare, TheDrawPathsWriteIsComparedOnce) {
    const SvCompareCase& c = GetParam();
    A2::SlotVerifyMap map;
    const SvStretch stretch;
    const std::vector<A2::SlotWrite> writes = {
        {kSvTag, 10, 0}, {kSvTag, 11, 1}, {kSvTag, 12, 2}, {kSvTag, 13, 3}};
    EXPECT_EQ(map.FileStretch(writes, 3, stretch.blocks, stretch.pairs), 0u);
    ASSERT_EQ(map.Size(), 3u);
    std::array<u8, 128> block = stretch.blocks[c.draw];
    std::array<u32, 2> pair = stretch.pairs[c.draw];
    if (c.block_byte < 128) {
        block[c.block_byte] ^= 0xFF;
    }
    if (c.pair_word < 2) {
        pair[c.pair_word] ^= 1;
    }
    EXPECT_EQ(map.Compare(kSvTag, c.index, block, pair), c.same);
    // A second write of the same record is not compared again.
    EXPECT_TRUE(map.Compare(kSvTag, c.index, block, pair));
    const A2::SlotVerifyMap::Counts counts = map.TakeWindow();
    EXPECT_EQ(counts.compared, c.compared);
    EXPECT_EQ(counts.bad, c.same ? 0u : 1u);
    EXPECT_EQ(counts.size, 3u - c.compared);
    // The window's counts are cleared; the entries stay.
    EXPECT_EQ(map.TakeWindow().compared, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, SlotVerifyCompare,
    ::testing::Values(SvCompareCase{"hit", 11, 1, 128, 2, true, 1},
                      SvCompareCase{"block_first_byte", 10, 0, 0, 2, false, 1},
                      SvCompareCase{"block_last_byte", 12, 2, 127, 2, false, 1},
                      SvCompareCase{"pair_images", 11, 1, 128, 0, false, 1},
                      SvCompareCase{"pair_samplers", 11, 1, 128, 1, false, 1},
                      // Another draw's block in the right record.
                      SvCompareCase{"other_draws_block", 12, 1, 128, 2, false, 1},
                      SvCompareCase{"past_the_draw_count", 13, 3, 128, 2, true, 0},
                      SvCompareCase{"unfiled_record", 0x11, 1, 128, 2, true, 0}),
    [](const auto& info) { return std::string{info.param.name}; });

// Filing again overwrites a record's entry (a newer stretch of the same
// record) rather than adding one.
TEST(SlotVerifyMap, ARecordFiledAgainKeepsTheNewerBlock) {
    A2::SlotVerifyMap map;
    const SvStretch stretch;
    const std::vector<A2::SlotWrite> first = {{kSvTag, 4, 0}};
    const std::vector<A2::SlotWrite> second = {{kSvTag, 4, 5}};
    map.FileStretch(first, 1, stretch.blocks, stretch.pairs);
    map.FileStretch(second, 8, stretch.blocks, stretch.pairs);
    ASSERT_EQ(map.Size(), 1u);
    EXPECT_TRUE(map.Compare(kSvTag, 4, stretch.blocks[5], stretch.pairs[5]));
}

// The map is emptied before a stretch files only when it holds more than
// 200,000 entries; the dropped entries are counted (as never written by
// the draw path).
struct SvLimitCase {
    const char* name;
    u32 held;
    u64 dropped;
    u64 size_after;
};
class SlotVerifyLimit : public ::testing::TestWithParam<SvLimitCase> {};

TEST_P(SlotVerifyLimit, EmptiedAboveTwoHundredThousand) {
    const SvLimitCase& c = GetParam();
    A2::SlotVerifyMap map;
    const SvStretch stretch;
    std::vector<A2::SlotWrite> many(c.held);
    for (u32 i = 0; i < c.held; ++i) {
        many[i] = {kSvTag | (i >> 16), i & 0xFFFF, 0};
    }
    EXPECT_EQ(map.FileStretch(many, 1, stretch.blocks, stretch.pairs), 0u);
    ASSERT_EQ(map.Size(), c.held);
    const std::vector<A2::SlotWrite> one = {{0x70000000, 1, 0}};
    EXPECT_EQ(map.FileStretch(one, 1, stretch.blocks, stretch.pairs), c.dropped);
    EXPECT_EQ(map.Size(), c.size_after);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SlotVerifyLimit,
                         ::testing::Values(SvLimitCase{"at_the_limit", 200'000, 0, 200'001},
                                           SvLimitCase{"one_above", 200'001, 200'001, 1}),
                         [](const auto& info) { return std::string{info.param.name}; });

// The draw path's bindless writes into GPU-direct records (BindlessRingWrite)
// against what mode 2 filed: a stretch's draw of 2 images and 1 sampler.
// Only the counted words are compared: images from word 0, samplers from
// the image table's size on. The job slot has no mapped ring: the check
// runs all the same.
struct SvRingCase {
    const char* name;
    u32 word;    // the word the draw path changes (32: none; 100 + k: sampler k)
    bool filed;  // the stretch filed the record
    bool checks; // A2 mode 2
    bool same;
    u64 compared;
};
class SlotVerifyRingWrite : public ::testing::TestWithParam<SvRingCase> {};

TEST_P(SlotVerifyRingWrite, TheDrawPathsWordsAreComparedWithTheStretchs) {
    const SvRingCase& c = GetParam();
    constexpr u32 kTag = 0x90000000; // job slot 9
    ASSERT_EQ(AmdGpu::NativeRec::g_gpu_recs[9].load(), nullptr);
    const u32 samplers_at = static_cast<u32>(Shader::g_bl_img_max);
    A2::SlotVerifyMap& map = A2::GetSlotVerifyMap();
    map.Clear();
    map.SetRingChecks(c.checks);
    std::array<u32, 32> expected{};
    expected[0] = 7;
    expected[1] = 8;
    expected[samplers_at] = 3;
    std::array<std::array<u8, 128>, 8> blocks{};
    std::memcpy(blocks[0].data(), expected.data(), 128);
    std::array<std::array<u32, 2>, 8> pairs{};
    pairs[0] = {2, 1};
    if (c.filed) {
        const std::vector<A2::SlotWrite> writes = {{kTag, 40, 0}};
        map.FileStretch(writes, 1, blocks, pairs);
    }
    // Words 100 and 101 stand for the first two sampler words.
    const u32 word = c.word >= 100 ? samplers_at + c.word - 100 : c.word;
    std::array<u32, 32> written = expected;
    if (word < 32) {
        written[word] ^= 0x10;
    }
    const u64 before = map.LastWrite().count;
    Vulkan::BindlessRingWrite(kTag, 40, written);
    const A2::SlotVerifyMap::Counts counts = map.TakeWindow();
    EXPECT_EQ(counts.compared, c.compared);
    EXPECT_EQ(counts.bad, c.same ? 0u : 1u);
    // Compared or not, a checked write is the last ring write.
    EXPECT_EQ(map.LastWrite().count, before + (c.checks ? 1 : 0));
    if (c.checks) {
        EXPECT_EQ(map.LastWrite().tag, kTag);
        EXPECT_EQ(map.LastWrite().position, 40u);
        EXPECT_EQ(map.LastWrite().words, written);
        EXPECT_EQ(map.Size(), 0u); // a compared entry is forgotten
    }
    map.SetRingChecks(false);
    map.Clear();
}

INSTANTIATE_TEST_SUITE_P(Words, SlotVerifyRingWrite,
                         ::testing::Values(SvRingCase{"equal", 32, true, true, true, 1},
                                           SvRingCase{"first_image", 0, true, true, false, 1},
                                           SvRingCase{"second_image", 1, true, true, false, 1},
                                           SvRingCase{"past_the_images", 2, true, true, true, 1},
                                           SvRingCase{"sampler", 100, true, true, false, 1},
                                           SvRingCase{"past_the_samplers", 101, true, true, true,
                                                      1},
                                           SvRingCase{"not_filed", 0, false, true, true, 0},
                                           SvRingCase{"mode_one", 0, true, false, true, 0}),
                         [](const auto& info) { return std::string{info.param.name}; });

} // namespace
