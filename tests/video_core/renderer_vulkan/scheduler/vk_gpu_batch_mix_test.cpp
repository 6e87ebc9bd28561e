// The batch timer's device-free parts: the break-site table (intern, the
// report's order and cut, the counters it clears) and the readback
// fault-job queue with its per-kind accumulators, fed with made-up batch
// records; the queue also from eight producer threads beside the taker
// (scripts/tsan.sh runs this program under ThreadSanitizer).
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

#include "video_core/renderer_vulkan/scheduler/vk_gpu_batch_mix.h"
#include "video_core/renderer_vulkan/scheduler/vk_gpu_breaks.h"

namespace vk_gpu_batch_mix_test {
namespace {

using Vulkan::BarrierDirection;
using Vulkan::GpuBatchMix;
using Vulkan::GpuBatchRecord;
using Vulkan::GpuBreakSiteTable;
using Vulkan::GpuFaultJob;

// The entry of a made-up file and line (a source location cannot be made
// from values), added as Intern adds one.
u32 Intern(GpuBreakSiteTable& table, const char* file, u32 line) {
    std::scoped_lock lock{table.mutex};
    for (std::size_t i = 0; i < table.entries.size(); ++i) {
        if (table.entries[i].line == line && std::string(table.entries[i].file) == file) {
            return static_cast<u32>(i);
        }
    }
    table.entries.push_back({file, line});
    return static_cast<u32>(table.entries.size() - 1);
}

std::source_location Here(std::source_location where = std::source_location::current()) {
    return where;
}

// Intern: a location is found again by line and file text (also when the
// text lives elsewhere), a different line or file is a new entry, and no
// location is the site "" at line 0, found again as such.
TEST(GpuBreakSites, InternFindsEachLocationByLineAndFileText) {
    GpuBreakSiteTable table;
    const std::source_location a = Here();
    const std::source_location b = Here();
    const std::string copy = a.file_name();
    std::scoped_lock lock{table.mutex};
    struct Case {
        const char* name;
        const std::source_location* where;
        u32 index;
    };
    const std::source_location a_again = a;
    const Case cases[] = {
        {"first", &a, 0},
        {"the same location", &a_again, 0},
        {"another line of the file", &b, 1},
        {"no location", nullptr, 2},
        {"no location again", nullptr, 2},
        {"the first again", &a, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(table.Intern(c.where), c.index) << c.name;
    }
    ASSERT_EQ(table.entries.size(), 3u);
    EXPECT_STREQ(table.entries[2].file, "");
    EXPECT_EQ(table.entries[2].line, 0u);
    // Same line, another file's text: a new entry; the same text at
    // another address: the old one.
    table.entries.push_back({"other/file.cpp", a.line()});
    EXPECT_EQ(table.Intern(&a), 0u);
    table.entries[3].file = copy.c_str();
    table.entries[0].file = "moved/away.cpp";
    EXPECT_EQ(table.Intern(&a), 3u);
}

// The report: sites by weight (every counter but resumed), heaviest first,
// the file after its last separator; ties keep their order; a site with
// only resumed passes or nothing is left out; more than 14 print the 14
// heaviest; then every counter is 0 and the entries stay.
TEST(GpuBreakSites, ReportPrintsTheFourteenHeaviestAndClears) {
    GpuBreakSiteTable table;
    EXPECT_EQ(table.TakeReport(), "GpuBreakSites:");
    const u32 ends = Intern(table, "video_core/a/ends.cpp", 10);
    const u32 resumed_only = Intern(table, "video_core/resumed.cpp", 11);
    const u32 barriers = Intern(table, "C:\\src\\barriers.cpp", 12);
    table.entries[ends].ends = 3;
    table.entries[ends].resumed = 2;
    table.entries[resumed_only].resumed = 9;
    table.entries[barriers].same = {1, 0, 0, 0};
    table.entries[barriers].relayout = {0, 2, 3, 4};
    EXPECT_EQ(table.TakeReport(),
              "GpuBreakSites:"
              " | barriers.cpp:12 ends=0 resumed=0 same[w2r/w2w/r2w/r2r]=1/0/0/0 "
              "relayout[w2r/w2w/r2w/r2r]=0/2/3/4"
              " | ends.cpp:10 ends=3 resumed=2 same[w2r/w2w/r2w/r2r]=0/0/0/0 "
              "relayout[w2r/w2w/r2w/r2r]=0/0/0/0");
    EXPECT_EQ(table.entries.size(), 3u);
    EXPECT_EQ(table.TakeReport(), "GpuBreakSites:");

    // Twenty sites of weights 1 to 20 (line = weight): 20 down to 7.
    GpuBreakSiteTable many;
    for (u32 line = 1; line <= 20; ++line) {
        many.entries[Intern(many, "many.cpp", line)].ends = line;
    }
    const std::string report = many.TakeReport();
    std::string expected = "GpuBreakSites:";
    for (u32 line = 20; line >= 7; --line) {
        expected += " | many.cpp:" + std::to_string(line) + " ends=" + std::to_string(line) +
                    " resumed=0 same[w2r/w2w/r2w/r2r]=0/0/0/0 relayout[w2r/w2w/r2w/r2r]=0/0/0/0";
    }
    EXPECT_EQ(report, expected);
}

// The producers' calls: an end interns its caller and counts; a resumed
// pass counts at the index the end gave (an index the table never gave
// counts nowhere); barriers go to same or relayout by their direction.
TEST(GpuBreakSites, EndsResumesAndBarriersCountAtTheirSites) {
    GpuBreakSiteTable table;
    const std::source_location end = Here();
    const std::source_location transit = Here();
    const u32 index = table.NoteEnd(end);
    EXPECT_EQ(table.NoteEnd(end), index);
    table.NoteResumed(index);
    table.NoteResumed(GpuBreakSiteTable::kNoSite);
    struct Case {
        bool source_writes, destination_writes, same_layout;
        BarrierDirection direction;
    };
    const Case cases[] = {
        {true, false, true, BarrierDirection::WriteToRead},
        {true, true, true, BarrierDirection::WriteToWrite},
        {false, true, false, BarrierDirection::ReadToWrite},
        {false, false, false, BarrierDirection::ReadToRead},
        {false, false, false, BarrierDirection::ReadToRead},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::DirectionOf(c.source_writes, c.destination_writes), c.direction);
        table.NoteImageBarrier(transit, c.same_layout, c.direction);
    }
    ASSERT_EQ(table.entries.size(), 2u);
    EXPECT_EQ(table.entries[index].ends, 2u);
    EXPECT_EQ(table.entries[index].resumed, 1u);
    const auto& site = table.entries[1 - index];
    EXPECT_EQ(site.same, (std::array<u64, 4>{1, 1, 0, 0}));
    EXPECT_EQ(site.relayout, (std::array<u64, 4>{0, 0, 1, 2}));
}

// Made-up timed batches for the accumulators: tick t holds `draws` and
// `dispatches`, `gpu_ns` of GPU time, closed at `submit_ns`.
struct Records {
    std::unique_ptr<std::array<GpuBatchRecord, GpuBatchMix::kRecords>> records =
        std::make_unique<std::array<GpuBatchRecord, GpuBatchMix::kRecords>>();
    void Put(u64 tick, u64 gpu_ns, u64 submit_ns, u32 draws, u32 dispatches) {
        (*records)[tick % GpuBatchMix::kRecords] = {tick, gpu_ns, submit_ns, draws, dispatches};
    }
    std::span<const GpuBatchRecord, GpuBatchMix::kRecords> View() const {
        return *records;
    }
};

// One job over four batches ahead (one of each class and one untimed) and
// its own batch: every counter the accounting rules give.
TEST(GpuBatchMix, AJobIsAccountedAgainstTheBatchesAheadAndItsOwn) {
    Records r;
    r.Put(11, 1000, 100, 5, 0);                    // gfx only, before the producer, fenced
    r.Put(12, 2000, 200, 0, 3);                    // dispatch only
    r.Put(14, 4000, 400, 0, 0);                    // neither, after the fence
    r.Put(15, 8000, 500, 2, 1);                    // own batch
    r.Put(13 + GpuBatchMix::kRecords, 1, 1, 1, 1); // another tick in 13's slot: untimed
    GpuBatchMix mix;
    mix.Account({10, 14, 15, 12, 2'000'100, 5, 12}, r.View());
    using G = GpuBatchMix;
    const G::Set& a = mix.Counters(5);
    EXPECT_EQ(a[G::Jobs], 1u);
    EXPECT_EQ(a[G::OwnBatchJobs], 1u);
    EXPECT_EQ(a[G::AheadBatches], 4u);
    EXPECT_EQ(a[G::Untimed], 1u);
    EXPECT_EQ(a[G::GfxOnlyNs], 1000u);
    EXPECT_EQ(a[G::GfxOnlyNs + 1], 2000u);
    EXPECT_EQ(a[G::GfxOnlyNs + 2], 0u);
    EXPECT_EQ(a[G::GfxOnlyNs + 3], 4000u);
    EXPECT_EQ(a[G::GfxOnlyCount], 1u);
    EXPECT_EQ(a[G::GfxOnlyCount + 1], 1u);
    EXPECT_EQ(a[G::GfxOnlyCount + 3], 1u);
    EXPECT_EQ(a[G::BeforeProducerNs], 1000u);
    EXPECT_EQ(a[G::FencedNs], 3000u);
    EXPECT_EQ(a[G::TailNs], 4000u);
    EXPECT_EQ(a[G::ProducerAhead], 1u);
    // Microseconds since each batch was closed, weighted by its GPU time.
    EXPECT_EQ(a[G::AgeWeighted], 2000u * 1000 + 1999u * 2000 + 1999u * 4000);
    EXPECT_EQ(a[G::OwnTimed], 1u);
    EXPECT_EQ(a[G::OwnNs], 8000u);
    EXPECT_EQ(a[G::OwnDraws], 2u);
    EXPECT_EQ(a[G::OwnDispatches], 1u);
    EXPECT_EQ(a[G::Histogram + 4], 1u); // 4 to 7 ahead
    const std::vector<std::string> lines = mix.TakeLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "BatchMix[write_fault]: jobs=1 own_batch_jobs=1 ahead_batches=4.00 untimed=1.00 "
              "ahead_gpu_us=7.0 gfx_only_us=1.0 disp_only_us=2.0 mixed_us=0.0 neither_us=4.0 "
              "n_gfx/disp/mixed/neither=1.00/1.00/0.00/1.00 before_producer_us=1.0 "
              "producer_done/ahead/own=0/1/0 ahead_age_ms_gpu_weighted=2.00 own_us=8.0 "
              "own_draws=2.0 own_disp=1.0 hist[0,1,2,3,4-7,8-15,16-31,32+]=0/0/0/0/1/0/0/0 "
              "fenced_us=3.0 tail_us=4.0");
    // Taking the lines cleared the sets.
    EXPECT_TRUE(mix.TakeLines().empty());
    EXPECT_EQ(mix.Counters(5)[G::Jobs], 0u);
}

// The ahead range and the producer's place, as a table: at most 256 ticks
// ending at the wait tick, none when the base reaches the wait tick.
TEST(GpuBatchMix, AheadRangesHistogramsAndProducerPlaces) {
    using G = GpuBatchMix;
    struct Case {
        const char* name;
        GpuFaultJob job;
        u64 ahead;
        u32 bucket;
        u32 producer_counter; // 0: none counted
    };
    const Case cases[] = {
        {"wait 1000 base 100: ticks 745 to 1000", {100, 1000, 0, 0, 0, 2, 0}, 256, 7, 0},
        {"base equals wait: empty", {50, 50, 0, 0, 0, 2, 0}, 0, 0, 0},
        {"base above wait: empty", {60, 50, 0, 0, 0, 2, 0}, 0, 0, 0},
        {"wait below 256 from tick 1", {0, 100, 0, 0, 0, 2, 0}, 100, 7, 0},
        {"one ahead", {9, 10, 11, 0, 0, 2, 0}, 1, 1, 0},
        {"three ahead", {7, 10, 11, 0, 0, 2, 0}, 3, 3, 0},
        {"eight ahead", {2, 10, 11, 0, 0, 2, 0}, 8, 5, 0},
        {"sixteen ahead", {4, 20, 21, 0, 0, 2, 0}, 16, 6, 0},
        {"four ahead: the first of 4-7", {6, 10, 11, 0, 0, 2, 0}, 4, 4, 0},
        {"seven ahead: the last of 4-7", {3, 10, 11, 0, 0, 2, 0}, 7, 4, 0},
        {"fifteen ahead: the last of 8-15", {5, 20, 21, 0, 0, 2, 0}, 15, 5, 0},
        {"31 ahead: the last of 16-31", {0, 31, 0, 0, 0, 2, 0}, 31, 6, 0},
        {"32 ahead: the first of 32+", {0, 32, 0, 0, 0, 2, 0}, 32, 7, 0},
        {"wait 256 from tick 1: all 256", {0, 256, 0, 0, 0, 2, 0}, 256, 7, 0},
        {"wait 257: the last 256", {0, 257, 0, 0, 0, 2, 0}, 256, 7, 0},
        {"producer done", {7, 10, 11, 7, 0, 2, 0}, 3, 3, G::ProducerDone},
        {"producer ahead", {7, 10, 11, 9, 0, 2, 0}, 3, 3, G::ProducerAhead},
        {"producer ahead, no own batch", {7, 10, 0, 12, 0, 2, 0}, 3, 3, G::ProducerAhead},
        {"producer in the own batch", {7, 10, 11, 11, 0, 2, 0}, 3, 3, G::ProducerOwn},
        {"a kind out of range counts as other", {7, 10, 11, 0, 0, 99, 0}, 3, 3, 0},
    };
    const Records r; // nothing timed
    for (const Case& c : cases) {
        GpuBatchMix mix;
        mix.Account(c.job, r.View());
        const G::Set& a = mix.Counters(G::kOther);
        // The kind the job names reads the set it counted into, in range
        // or not.
        EXPECT_EQ(&mix.Counters(c.job.kind), &a) << c.name;
        EXPECT_EQ(a[G::Jobs], 1u) << c.name;
        EXPECT_EQ(a[G::AheadBatches], c.ahead) << c.name;
        EXPECT_EQ(a[G::Untimed], c.ahead) << c.name;
        EXPECT_EQ(a[G::Histogram + c.bucket], 1u) << c.name;
        EXPECT_EQ(a[G::OwnBatchJobs], c.job.own_tick != 0 ? 1u : 0u) << c.name;
        EXPECT_EQ(a[G::OwnTimed], 0u) << c.name;
        for (const u32 counter : {G::ProducerDone, G::ProducerAhead, G::ProducerOwn}) {
            EXPECT_EQ(a[counter], counter == c.producer_counter ? 1u : 0u)
                << c.name << " counter " << counter;
        }
    }
}

// The queue: at most 4096 wait, more are dropped until some are taken; a
// job is taken once both its wait and its own tick are read.
TEST(GpuBatchMix, TheQueueHoldsAtMost4096AndGivesJobsWhenTheirTicksAreRead) {
    GpuBatchMix mix;
    for (u64 i = 0; i < GpuBatchMix::kMaxJobs; ++i) {
        ASSERT_TRUE(mix.Queue({0, 1 + i % 8, i % 3 == 0 ? 0 : 2 + i % 8, 0, 0, 2, 0}));
    }
    EXPECT_FALSE(mix.Queue({0, 1, 0, 0, 0, 2, 0}));
    EXPECT_EQ(mix.Queued(), GpuBatchMix::kMaxJobs);
    std::vector<GpuFaultJob> due;
    mix.TakeDue(0, due);
    EXPECT_TRUE(due.empty());
    mix.TakeDue(4, due);
    for (const GpuFaultJob& job : due) {
        EXPECT_LE(job.wait_tick, 4u);
        EXPECT_LE(job.own_tick, 4u);
    }
    const std::size_t taken = due.size();
    EXPECT_GT(taken, 0u);
    EXPECT_EQ(mix.Queued(), GpuBatchMix::kMaxJobs - taken);
    EXPECT_TRUE(mix.Queue({0, 1, 0, 0, 0, 2, 0}));
    due.clear();
    mix.TakeDue(~u64{0}, due);
    EXPECT_EQ(due.size(), GpuBatchMix::kMaxJobs - taken + 1);
    EXPECT_EQ(mix.Queued(), 0u);
}

// Eight buffer-cache threads queue jobs while the timer's thread takes
// them: every job is either dropped (its producer saw false) or taken
// exactly once.
TEST(GpuBatchMix, EightProducersAndTheTakerAgree) {
    GpuBatchMix mix;
    constexpr u32 kThreads = 8;
    constexpr u64 kJobs = 6000;
    std::atomic<u64> accepted{0};
    std::atomic<u32> running{kThreads};
    std::vector<std::thread> producers;
    for (u32 t = 0; t < kThreads; ++t) {
        producers.emplace_back([&, t] {
            for (u64 i = 0; i < kJobs; ++i) {
                if (mix.Queue({0, i, 0, 0, t, t % GpuBatchMix::kKinds, 0})) {
                    accepted.fetch_add(1, std::memory_order_relaxed);
                }
            }
            running.fetch_sub(1, std::memory_order_release);
        });
    }
    const Records r;
    u64 taken = 0;
    std::vector<GpuFaultJob> due;
    u64 tick = 0;
    for (bool last = false; !last;) {
        last = running.load(std::memory_order_acquire) == 0;
        due.clear();
        mix.TakeDue(tick, due);
        tick = tick + 64 < kJobs ? tick + 64 : kJobs;
        for (const GpuFaultJob& job : due) {
            mix.Account(job, r.View());
        }
        taken += due.size();
    }
    for (std::thread& producer : producers) {
        producer.join();
    }
    due.clear();
    mix.TakeDue(~u64{0}, due);
    taken += due.size();
    EXPECT_EQ(taken, accepted.load());
    EXPECT_GT(accepted.load(), 0u);
}

} // namespace
} // namespace vk_gpu_batch_mix_test
