// The page-hash verification set of lane-deferred uploads: the pages a range
// covers, including ranges that end at or run past the top of the address
// space (they stop at the last page and never wrap to page 0).
#include <gtest/gtest.h>

#include <string>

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

} // namespace
} // namespace lane_verify_set_test
