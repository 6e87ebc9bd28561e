// The fault preparation's optional statistics and the stale-read cover:
// read bursts per presented frame (later jobs ready, touched or overrun by
// the GPU write log, batchable when seen the frame before, their latency
// buckets, the report every 2048 frames), the control-job census line, and
// which exposure-metering ranges may serve a read stale.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "video_core/buffer_cache/coherence/fault_stats.h"

namespace fault_stats_test {
namespace {

using VideoCore::CtrlJobCensus;
using VideoCore::GpuWriteLog;
using VideoCore::ReadBurstStats;

// A write log that answers from a table of {start, end} writes logged at
// positions 0, 1, ... (more than `overrun_after` since: overrun).
struct FakeLog {
    std::vector<std::pair<u64, u64>> writes;
    u64 overrun_after = ~u64{0};
    ReadBurstStats::LogWalk Walk() const {
        return [this](u64 since, u64 begin, u64 end) {
            if (writes.size() > since && writes.size() - since > overrun_after) {
                return GpuWriteLog::Seen::Overrun;
            }
            for (u64 i = since; i < writes.size(); ++i) {
                if (writes[i].first < end && begin < writes[i].second) {
                    return GpuWriteLog::Seen::Touched;
                }
            }
            return GpuWriteLog::Seen::Clean;
        };
    }
};

constexpr u64 kMs = 1'000'000;

// The first job of a frame only counts whether it was seen the frame
// before; later jobs are ready, touched or overrun by what the GPU wrote
// since the frame's first job, batchable when ready and seen before, and
// fall into the latency bucket of their distance from the first job.
TEST(ReadBurst, LaterJobsAgainstTheFramesFirst) {
    ReadBurstStats s;
    FakeLog log;
    // Frame 5: windows A and B.
    EXPECT_TRUE(s.Note(0xA0000, 0x10000, 5, 0, 0, log.Walk()).empty());
    EXPECT_TRUE(s.Note(0xB0000, 0x10000, 5, kMs / 10, 0, log.Walk()).empty());
    EXPECT_EQ(s.frames, 1u);
    EXPECT_EQ(s.later, 1u);
    EXPECT_EQ(s.ready, 1u);
    EXPECT_EQ(s.batchable, 0u);
    EXPECT_EQ(s.first_seen_before, 0u);
    // Frame 6 begins with A (seen before), then B (seen, clean: batchable),
    // C after a write into C's page (touched), A again past 4 ms.
    const u64 head = log.writes.size();
    s.Note(0xA0000, 0x10000, 6, 10 * kMs, head, log.Walk());
    EXPECT_EQ(s.first_seen_before, 1u);
    s.Note(0xB0000, 0x10000, 6, 10 * kMs + 3 * kMs / 10, head, log.Walk());
    log.writes.push_back({0xC0FFF, 0xC1000});
    s.Note(0xC0000, 0x10000, 6, 10 * kMs + kMs + 1, head, log.Walk());
    s.Note(0xA0000, 0x10000, 6, 15 * kMs, head, log.Walk());
    EXPECT_EQ(s.frames, 2u);
    EXPECT_EQ(s.jobs, 6u);
    EXPECT_EQ(s.kib, 6u * 64);
    EXPECT_EQ(s.later, 4u);
    EXPECT_EQ(s.seen_before, 2u); // B and the second A of frame 6
    EXPECT_EQ(s.touched, 1u);
    EXPECT_EQ(s.ready, 3u);
    EXPECT_EQ(s.batchable, 2u);
    EXPECT_EQ(s.batchable_kib, 128u);
    EXPECT_EQ(s.latency, (std::array<u64, 6>{1, 1, 0, 1, 0, 1}));
    // A write log that lost its place since the first job: overrun.
    log.overrun_after = 0;
    s.Note(0xD0000, 0x1000, 6, 15 * kMs, head, log.Walk());
    EXPECT_EQ(s.overrun, 1u);
}

// The report comes when the 2049th frame begins, covering 2048 frames;
// every counter then starts again (the new frame counted).
TEST(ReadBurst, ReportsEvery2048FramesAndStartsAgain) {
    ReadBurstStats s;
    FakeLog log;
    std::string line;
    for (u64 frame = 0; frame < ReadBurstStats::kReportFrames; ++frame) {
        line += s.Note(0x10000, 0x10000, frame, frame * 20 * kMs, 0, log.Walk());
        line += s.Note(0x20000, 0x8000, frame, frame * 20 * kMs + kMs / 5, 0, log.Walk());
    }
    EXPECT_TRUE(line.empty()) << line;
    line = s.Note(0x10000, 0x10000, ReadBurstStats::kReportFrames, 0, 0, log.Walk());
    EXPECT_EQ(line, "ReadBurst: frames=2048 jobs/frame=2.00 kB/frame=96 | later jobs: ready=100.0% "
                    "touched=0.0% overrun=0.0% seen_prev=100.0% batchable=100.0% (1.00 per frame, "
                    "32 kB per frame) | first job seen_prev=100.0% | later jobs after the first: "
                    "<0.25ms 100.0% <0.5 0.0% <1 0.0% <2 0.0% <4 0.0% >=4 0.0%");
    EXPECT_EQ(s.frames, 1u);
    EXPECT_EQ(s.jobs, 1u);
    EXPECT_EQ(s.later, 0u);
}

// The census line: blockers in kind order, the six largest producers
// first with the kind byte taken off the id.
TEST(CtrlJobCensus, LineListsKindsAndTopProducers) {
    CtrlJobCensus c;
    c.jobs = 12;
    c.not_async = 2;
    c.async_done = 1;
    c.blocked_by_main = 8;
    c.async_path = 1;
    for (int i = 0; i < 3; ++i) {
        c.CountBlocker(4, 0x1234);
    }
    c.CountBlocker(2, 0xABCDEF12);
    c.CountBlocker(255, 0);
    for (int i = 0; i < 2; ++i) {
        c.CountBlocker(2, 0x77);
    }
    c.CountBlocker(1, 1);
    EXPECT_EQ(c.Line(), "AscCensusCtrl: jobs=12 producer_not_asc=2 asc_done=1 blocked_by_main=8 "
                        "asc_path=1 blockers: k1=1 k2=3 k4=3 k255=1 top: k4:00001234=3 "
                        "k2:00000077=2 k1:00000001=1 k2:abcdef12=1 k255:00000000=1");
}

// A stale read needs every copy inside one live range (noted at most 3
// presented frames ago, end non-zero); no copies, no read.
TEST(StaleRead, MeteringRangesCoverCopies) {
    const std::array<std::pair<u64, u64>, 8> ranges{{{0x1000, 0x2000}, {0x5000, 0x6000}, {0, 0}}};
    const std::array<u64, 8> frames{10, 7, 10};
    using Copies = std::vector<std::pair<u64, u64>>;
    struct Case {
        const char* what;
        Copies copies;
        u64 presented;
        bool covered;
    };
    const Case cases[] = {
        {"inside, 3 frames old", {{0x1100, 0x100}}, 13, true},
        {"inside, 4 frames old", {{0x1100, 0x100}}, 14, false},
        {"whole range", {{0x1000, 0x1000}}, 10, true},
        {"past the end", {{0x1F00, 0x200}}, 10, false},
        {"second range aged", {{0x5000, 0x10}}, 11, false},
        {"both ranges", {{0x1000, 0x10}, {0x5010, 0x10}}, 10, true},
        {"one copy outside", {{0x1000, 0x10}, {0x3000, 0x10}}, 10, false},
        {"empty range is no range", {{0, 0}}, 10, false},
        {"no copies", {}, 10, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VideoCore::MeteringCoversCopies(c.copies, ranges, frames, c.presented), c.covered)
            << c.what;
    }
}

} // namespace
} // namespace fault_stats_test
