// The split hazard statistics' draw notes: which pages of a draw's programs
// and user-data pointers are looked up, the age buckets of their hits, and
// the line every 2^19 draws with the window's counters restarting.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "video_core/amdgpu/diagnostics/split_hazard.h"

namespace split_hazard_test {

namespace {

using AmdGpu::SplitHazard::Map;
using StageWords = std::array<u32, Map::kStageWords>;

// A stage's registers from PGM_LO: its program at `code` and, when
// `pointer` is not 0, a pointer in user-data words `at` and `at` + 1.
StageWords Stage(u64 code, u32 at = 0, u64 pointer = 0) {
    StageWords words{};
    words[0] = static_cast<u32>(code >> 8);
    words[1] = static_cast<u32>(code >> 40);
    if (pointer != 0) {
        words[4 + at] = static_cast<u32>(pointer);
        words[4 + at + 1] = static_cast<u32>(pointer >> 32);
    }
    return words;
}

TEST(SplitHazardDraws, ProgramsAndUserDataPointersAreLookedUp) {
    Map map;
    map.NoteWrite(0x2'0000'0000ull, 0x1000, 0);
    map.NoteWrite(0x3'0000'4000ull, 0x10, 0);
    const StageWords ps = Stage(0x2'0000'0000ull);
    // The vertex program lies below the window; its pointer in words 14
    // and 15 (the last pair) points at the second write.
    const StageWords vs = Stage(0x8000'0000ull, 14, 0x3'0000'4010ull);
    EXPECT_FALSE(map.NoteDraw(ps.data(), vs.data()));
    EXPECT_EQ(map.draws, 1u);
    EXPECT_EQ(map.pages_checked, 2u);
    EXPECT_EQ(map.hits, (std::array<u64, 5>{2, 0, 0, 0, 0}));
    // A write stamps the draw number current at the write.
    map.NoteWrite(0x2'0000'0000ull, 4, map.draws);
    EXPECT_EQ(map.StampOf(0x2'0000'0000ull), 1);
}

TEST(SplitHazardDraws, WhatCountsAsACodeAddressOrAPointer) {
    struct Case {
        const char* name;
        StageWords ps;
        u64 checked;
    };
    const Case cases[] = {
        {"nothing in the window", Stage(0), 0},
        {"program at the window's start", Stage(0x1'0000'0000ull), 1},
        {"program just below the window", Stage(0xFFFF'FF00ull), 0},
        {"program at the window's last page", Stage(0x9'FFFF'F000ull), 1},
        {"program at the window's end", Stage(0xA'0000'0000ull), 0},
        {"program address is 40 bits", Stage(0xFF'FFFF'FF00ull), 0},
        {"pointer with high word 1", Stage(0, 0, 0x1'0000'0040ull), 1},
        {"pointer with high word 9", Stage(0, 3, 0x9'0000'0040ull), 1},
        {"high word 10 is no pointer", Stage(0, 3, 0xA'0000'0040ull), 0},
        {"pointer in the first pair", Stage(0, 0, 0x5'1234'0040ull), 1},
    };
    const StageWords none = Stage(0);
    for (const Case& c : cases) {
        Map map;
        map.NoteDraw(c.ps.data(), none.data());
        EXPECT_EQ(map.pages_checked, c.checked) << c.name;
    }
    // Words 1 to 9 in a row make a pointer of every adjacent pair.
    StageWords run = Stage(0);
    for (u32 i = 0; i < 16; ++i) {
        run[4 + i] = 1 + i % 9;
    }
    Map map;
    map.NoteDraw(run.data(), none.data());
    EXPECT_EQ(map.pages_checked, 15u);
}

TEST(SplitHazardDraws, HitsAreBucketedByHowManyDrawsBack) {
    const std::array<std::pair<u64, std::size_t>, 8> ages{
        {{1, 0}, {2, 1}, {8, 1}, {9, 2}, {64, 2}, {65, 3}, {512, 3}, {513, 4}}};
    for (const auto& [back, bucket] : ages) {
        Map map;
        map.draws = 1000;
        map.NoteWrite(0x4'0000'0000ull, 1, map.draws);
        map.draws += back - 1;
        const StageWords ps = Stage(0x4'0000'0000ull);
        const StageWords vs = Stage(0);
        map.NoteDraw(ps.data(), vs.data());
        std::array<u64, 5> expected{};
        expected[bucket] = 1;
        EXPECT_EQ(map.hits, expected) << back << " draws back";
    }
}

TEST(SplitHazardDraws, TheLineComesEvery2To19DrawsAndRestartsTheWindow) {
    Map map;
    const StageWords ps = Stage(0x2'0000'0000ull);
    const StageWords vs = Stage(0);
    map.NoteWrite(0x2'0000'0000ull, 3000, 0);
    for (u64 i = 1; i < Map::kLineEvery; ++i) {
        ASSERT_FALSE(map.NoteDraw(ps.data(), vs.data())) << i;
    }
    const auto line = map.NoteDraw(ps.data(), vs.data());
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "SPLIT_HAZARD: draws 524288 cp_writes 1 (2 KB) pointer/code pages checked "
                     "524288 written-by-CP hits 524288 (draws back <=1 1, <=8 7, <=64 56, <=512 "
                     "448, older 523776)");
    EXPECT_EQ(map.writes, 0u);
    EXPECT_EQ(map.bytes, 0u);
    EXPECT_EQ(map.pages_checked, 0u);
    EXPECT_EQ(map.hits, (std::array<u64, 5>{}));
    EXPECT_EQ(map.draws, Map::kLineEvery);
    EXPECT_EQ(map.Pages(), 1u);
    EXPECT_FALSE(map.NoteDraw(ps.data(), vs.data()));
}

TEST(SplitHazardDraws, AMapAbove2To20PagesIsEmptiedAtTheLine) {
    Map map;
    for (u64 i = 0; i <= Map::kMaxPages / Map::kMaxPagesPerWrite; ++i) {
        map.NoteWrite(0x1'0000'0000ull + i * Map::kMaxPagesPerWrite * Map::kPageBytes,
                      Map::kMaxPagesPerWrite * Map::kPageBytes, 0);
    }
    ASSERT_GT(map.Pages(), Map::kMaxPages);
    map.draws = Map::kLineEvery - 1;
    const StageWords none = Stage(0);
    EXPECT_TRUE(map.NoteDraw(none.data(), none.data()));
    EXPECT_EQ(map.Pages(), 0u);
}

} // namespace

} // namespace split_hazard_test
