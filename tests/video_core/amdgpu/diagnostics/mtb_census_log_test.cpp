// The MTB census's counting around records: segments cut by length and at
// synchronisation points, host actions that make the rest of a segment
// serial, the exempt DMA_DATA form, and the report's figures.
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "video_core/amdgpu/diagnostics/mtb_census.h"
#include "video_core/amdgpu/diagnostics/mtb_census_log.h"
#include "video_core/amdgpu/defs/pm4_cmds.h"

namespace test {
namespace mtb_census_log_test {
namespace {

using AmdGpu::CpSplit::RecordHeader;
using AmdGpu::CpSplit::RecordType;
namespace Census = AmdGpu::MtbCensus;
using ::testing::HasSubstr;

// A record of `type` whose payload starts with `words`.
struct FakeRecord {
    FakeRecord(RecordType type, std::vector<u32> words, u16 flags = 0) {
        storage.resize(2 + (words.size() + 3) / 4 * 2);
        RecordHeader header{static_cast<u16>(type), flags,
                            static_cast<u32>(16 + (words.size() + 3) / 4 * 16), 1};
        std::memcpy(storage.data(), &header, sizeof(header));
        std::memcpy(storage.data() + 2, words.data(), words.size() * 4);
    }
    const RecordHeader& Header() const {
        return *reinterpret_cast<const RecordHeader*>(storage.data());
    }
    std::vector<u64> storage;
};

// Runs one record through the census with `event` noted during it.
void Count(const FakeRecord& record, u64 cycles, u32 event = Census::None) {
    Census::Before(record.Header());
    Census::g_draw_event = event;
    Census::After(record.Header(), cycles, {}, {});
}

class MtbCensusLog : public ::testing::Test {
protected:
    void SetUp() override {
        Census::SegClose();
        Census::Block() = {};
    }
    const FakeRecord draw{RecordType::Draw, {0}};
};

TEST_F(MtbCensusLog, TheDrawAfterAFullSegmentOpensTheNext) {
    const u32 length = Census::SegmentLength();
    for (u32 i = 0; i < length; ++i) {
        Count(draw, 10);
    }
    EXPECT_EQ(Census::Block().segments, 0u);
    Count(draw, 10);
    EXPECT_EQ(Census::Block().segments, 1u);
    EXPECT_EQ(Census::Block().segment_draws, length);
    EXPECT_EQ(Census::Block().seg_draws, 1u);
    EXPECT_EQ(Census::Block().parallel_draws, length + 1);
}

TEST_F(MtbCensusLog, AHostActionMakesTheRestOfItsSegmentSerial) {
    Count(draw, 10);
    Count(draw, 20, Census::BufUpload);
    Count(draw, 30);
    const Census::Counters& c = Census::Block();
    EXPECT_EQ(c.parallel_draws, 1u);
    EXPECT_EQ(c.parallel_cycles, 10u);
    EXPECT_EQ(c.serial_cycles, 50u);
    EXPECT_EQ(c.first_bails[Census::BufUpload], 1u);
    // A synchronisation point closes the segment: the next draw is parallel.
    Count(FakeRecord{RecordType::Callable, {0, 0}}, 5);
    EXPECT_EQ(c.bailed_segments, 1u);
    EXPECT_EQ(c.seqpoints, 1u);
    EXPECT_EQ(c.total[5], 1u);
    Count(draw, 40);
    EXPECT_EQ(c.parallel_draws, 2u);
}

TEST_F(MtbCensusLog, TheExemptDmaPostedByAComputeQueueIsNoSynchronisationPoint) {
    const u32 dma = AmdGpu::PM4Type3Header(AmdGpu::PM4ItOpcode::DmaData, 5);
    Count(draw, 10);
    Count(FakeRecord{RecordType::Packet,
                     {dma, 0, 0, 0, 0x3022C, 0},
                     AmdGpu::CpSplit::kPacketFromCompute},
          7);
    EXPECT_EQ(Census::Block().dma_noop, 1u);
    EXPECT_EQ(Census::Block().seqpoints, 0u);
    EXPECT_EQ(Census::Block().seg_draws, 1u);
    // Another DMA_DATA from a compute queue is one, of kind "other packet".
    Count(FakeRecord{RecordType::Packet,
                     {dma, 0, 0, 0, 0x1000, 0},
                     AmdGpu::CpSplit::kPacketFromCompute},
          7);
    EXPECT_EQ(Census::Block().seqpoints, 1u);
    EXPECT_EQ(Census::Block().total[4], 1u);
    EXPECT_EQ(Census::Block().seg_draws, 0u);
}

TEST_F(MtbCensusLog, NoCyclesGiveBothAmdahlFiguresOne) {
    const std::string line = Census::CensusLine(Census::Block(), 128);
    EXPECT_THAT(line, HasSubstr("MtbCensus: segment=128 draws=0 parallel_draws=0 (0.0%)"));
    EXPECT_THAT(line, HasSubstr("Amdahl K=2 1.00x K=4 1.00x"));
    // Only parallel cycles: 2 and 4.
    Count(draw, 100);
    EXPECT_THAT(Census::CensusLine(Census::Block(), 128), HasSubstr("Amdahl K=2 2.00x K=4 4.00x"));
    EXPECT_THAT(Census::P1dLine(Census::Block()),
                HasSubstr("MtbP1d: draws=1 submits=0 tick_reads_per_draw=0.00 | seqpoints by "
                          "kind [write_data/eop/eos/dma/other_pkt/call] total=0/0/0/0/0/0"));
    // The report clears the window and keeps the open segment.
    Census::MtbLog();
    EXPECT_EQ(Census::Block().draws, 0u);
    EXPECT_EQ(Census::Block().seg_draws, 1u);
}

} // namespace
} // namespace mtb_census_log_test
} // namespace test
