// The back's follow of a lean job channel (a DCB-reference record in the
// main ring): the test thread is the front and a scripted lean worker at
// once, writing the job channel and the stretches it publishes; a replay
// stand-in decides what the back does with each stretch.
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/logging/log.h"
#include "tests/support/cpu_time.h"
#include "tests/video_core/amdgpu/fatal.h"
#include "tests/video_core/amdgpu/liverpool_fixture.h"
#include "video_core/amdgpu/lean/lean_follow_stats.h"
#include "video_core/amdgpu/lean/lean_pool.h"
#include "video_core/amdgpu/diagnostics/lean_stats.h"

namespace test {
namespace liverpool_lean_follow_test {
namespace {

using AmdGpu::LeanReplay;
using AmdGpu::Liverpool;
using AmdGpu::CpSplit::Channel;
using AmdGpu::CpSplit::DcbRefPayload;
using AmdGpu::CpSplit::RecordHeader;
using AmdGpu::CpSplit::RecordType;
namespace Lean = AmdGpu::Lean;
using ::testing::ElementsAre;

constexpr u32 kFollowSlot = 5;
constexpr u32 kFollowJob = 133;

// What the back did: the draw ids it executed, and the verification calls
// (sequence, after).
struct FollowLog {
    std::mutex mutex;
    std::vector<u32> draws;
    std::vector<std::pair<u64, bool>> verified;
    // Per stretch index: what the replay stand-in answers.
    std::vector<LeanReplay> answers;
    std::vector<u32> tried;
};
FollowLog g_follow;

void FollowDrawStandIn(Liverpool&, const RecordHeader& header) {
    u32 id = 0;
    std::memcpy(&id, header.Payload(), 4);
    std::scoped_lock lock{g_follow.mutex};
    g_follow.draws.push_back(id);
}

LeanReplay FollowReplayStandIn(Liverpool&, Lean::JobSlot& slot, u32 index, const RecordHeader&) {
    std::scoped_lock lock{g_follow.mutex};
    g_follow.tried.push_back(index);
    const LeanReplay answer =
        index < g_follow.answers.size() ? g_follow.answers[index] : LeanReplay::Fallback;
    if (answer == LeanReplay::Replayed) {
        slot.stretches[index]->tick->store(77);
    }
    return answer;
}

void FollowVerifyStandIn(Liverpool&, Lean::JobSlot&, u32, const RecordHeader& draw, bool after) {
    std::scoped_lock lock{g_follow.mutex};
    g_follow.verified.emplace_back(draw.seq, after);
}

class LeanFollowTest : public LiverpoolTest {
protected:
    void SetUp() override {
        if (AmdGpu::CpSplit::Mode() == 0) {
            GTEST_SKIP() << "the split channel is off (ORVANE_CP_SPLIT)";
        }
        pool = std::make_unique<Lean::Pool>();
        pool->channels[kFollowSlot] = std::make_unique<Channel>(Channel::kMinCapacity);
        job = pool->channels[kFollowSlot].get();
        Lean::JobSlot& slot = pool->slots[kFollowSlot];
        slot.stretches.resize(Lean::kJobStretches);
        slot.sides.resize(Lean::kJobStretches);
        slot.job = kFollowJob;
        slot.state.store(1);
        pool->a2_lean = 1;
        pool->config.a2_mode = 1;
        Liverpool::lean_pool = pool.get();
        Liverpool::split_executors.draw = &FollowDrawStandIn;
        Liverpool::lean_follow_hooks = {&FollowReplayStandIn, &FollowVerifyStandIn};
        {
            std::scoped_lock lock{g_follow.mutex};
            g_follow.draws.clear();
            g_follow.verified.clear();
            g_follow.answers.clear();
            g_follow.tried.clear();
        }
        LiverpoolTest::SetUp();
        main = liverpool->SplitChannel();
    }
    void TearDown() override {
        if (liverpool != nullptr) {
            LiverpoolTest::TearDown();
        }
        Liverpool::split_executors = {};
        Liverpool::lean_pool = nullptr;
        Liverpool::lean_follow_hooks = {};
        Liverpool::lean_back_cycles = -1;
    }

    Lean::JobSlot& Slot() {
        return pool->slots[kFollowSlot];
    }
    // The front's reference to the job, published without waiting.
    void PostRef() {
        auto* payload = static_cast<DcbRefPayload*>(main->Reserve(RecordType::DcbRef, 8));
        *payload = {kFollowSlot, kFollowJob};
        main->Commit();
        main->Publish();
    }
    void WaitRef() {
        main->WaitDone(main->CommittedSeq());
    }
    // The worker's records; each returns its channel position.
    u64 Commit(u32 size) {
        job->Commit();
        return job->CommittedPos() - size;
    }
    u64 RegWrite(u32 reg, u32 value) {
        auto* payload = static_cast<u32*>(job->Reserve(RecordType::RegWrites, 12));
        payload[0] = reg;
        payload[1] = 1;
        payload[2] = value;
        return Commit(32);
    }
    u64 Draw(u32 id) {
        auto* payload = static_cast<u32*>(job->Reserve(RecordType::Draw, 4));
        payload[0] = id;
        return Commit(32);
    }
    void End() {
        job->Reserve(RecordType::JobEnd, 0);
        job->Commit();
        job->Publish();
    }
    // Publishes stretch `index` over draw sequences [first, last].
    std::shared_ptr<std::atomic<u64>> Stretch(u32 index, u64 first, u64 last, u64 end_pos,
                                              u64 lean_pos = Lean::kNoLeanPos, u64 lean_word = 0,
                                              std::vector<Lean::RegisterPair> lean_deltas = {}) {
        auto stretch = std::make_unique<Lean::PublishedStretch>();
        stretch->first_sequence = first;
        stretch->last_sequence = last;
        stretch->draws = static_cast<u32>(last - first + 1);
        stretch->tick = std::make_shared<std::atomic<u64>>(0);
        auto tick = stretch->tick;
        Slot().stretches[index] = std::move(stretch);
        Lean::StretchSide& side = Slot().sides[index];
        side.end_pos = end_pos;
        side.lean_pos = lean_pos;
        side.lean_word = lean_word;
        side.lean_deltas = std::move(lean_deltas);
        Slot().stretch_count.store(static_cast<s32>(index + 1), std::memory_order_release);
        return tick;
    }
    std::vector<u32> Draws() {
        std::scoped_lock lock{g_follow.mutex};
        return g_follow.draws;
    }

    std::unique_ptr<Lean::Pool> pool;
    Channel* job = nullptr;
    Channel* main = nullptr;
};

TEST_F(LeanFollowTest, AJobOfOnlyItsEndRecordFreesTheSlotAtOnce) {
    End();
    PostRef();
    WaitRef();
    EXPECT_EQ(Slot().state.load(), 0u);
    EXPECT_EQ(pool->following.load(), kFollowJob);
    EXPECT_EQ(job->DoneSeq(), 1u);
    EXPECT_TRUE(Draws().empty());
    EXPECT_FALSE(liverpool->LeanFollowing());
}

// A register run of two records ends at the stretch's first draw; the
// stretch's pre-deltas differ from the records' values, so the mirror shows
// what ran. The fold happens at the record `lean_pos` names.
enum class FoldAt { First, Second, None };
struct FoldCase {
    u32 a2_mode;
    FoldAt at;
    u32 reg0; // the mirror after the follow
    u32 reg1;
    u64 folds;
    u64 folded_records;
};
class LeanFollowFoldTest : public LeanFollowTest, public ::testing::WithParamInterface<FoldCase> {};

TEST_P(LeanFollowFoldTest, FoldsOnlyInModeOneAtTheRecordTheSideNames) {
    const FoldCase& c = GetParam();
    pool->config.a2_mode = c.a2_mode;
    const u64 folds = AmdGpu::g_lean_follow.folds.load();
    const u64 folded = AmdGpu::g_lean_follow.folded_records.load();
    using AmdGpu::LeanStats::L3;
    const auto& window = AmdGpu::LeanStats::g_l3;
    const u64 window_folds = window.Get(L3::PreDeltaFolds);
    const u64 window_folded = window.Get(L3::PreDeltaRecordsFolded);
    const u64 window_draws = window.Get(L3::OldPathRecords);
    const u64 first = RegWrite(0x2C10, 1);
    const u64 second = RegWrite(0x2C11, 2);
    const u64 draw = Draw(7);
    const u64 lean_pos = c.at == FoldAt::First    ? first
                         : c.at == FoldAt::Second ? second
                                                  : Lean::kNoLeanPos;
    Stretch(0, 3, 3, draw + 32, lean_pos, draw, {{0x2C10, 11}, {0x2C11, 12}});
    End();
    PostRef();
    WaitRef();
    const auto& regs = liverpool->BackMirror()->regs;
    EXPECT_EQ(regs[0x2C10], c.reg0);
    EXPECT_EQ(regs[0x2C11], c.reg1);
    EXPECT_EQ(AmdGpu::g_lean_follow.folds.load() - folds, c.folds);
    EXPECT_EQ(AmdGpu::g_lean_follow.folded_records.load() - folded, c.folded_records);
    // The lean window's "Lean L3 pre-delta" and "Lean L3" lines count them too.
    EXPECT_EQ(window.Get(L3::PreDeltaFolds) - window_folds, c.folds);
    EXPECT_EQ(window.Get(L3::PreDeltaRecordsFolded) - window_folded, c.folded_records);
    EXPECT_EQ(window.Get(L3::OldPathRecords) - window_draws, 1u);
    // The stretch's draw falls back and runs in every case.
    EXPECT_THAT(Draws(), ElementsAre(7u));
    EXPECT_EQ(job->DoneSeq(), 4u);
    EXPECT_EQ(Slot().state.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, LeanFollowFoldTest,
                         ::testing::Values(FoldCase{1, FoldAt::First, 11, 12, 1, 2},
                                           FoldCase{1, FoldAt::Second, 11, 12, 1, 1},
                                           FoldCase{1, FoldAt::None, 1, 2, 0, 0},
                                           FoldCase{2, FoldAt::First, 1, 2, 0, 0},
                                           FoldCase{0, FoldAt::First, 1, 2, 0, 0}));

TEST_F(LeanFollowTest, WhileTheWorkerPublishesNothingPostedCommandsRunAndTheWaitIsCounted) {
    Liverpool::lean_back_cycles = 1;
    const u64 waits = AmdGpu::g_lean_back_cycles.wait_workers.count.load();
    const u64 waited = AmdGpu::g_lean_back_cycles.wait_workers.ticks.load();
    using AmdGpu::LeanStats::Back;
    const auto& window = AmdGpu::LeanStats::BackBlock();
    const u64 window_waited = window.back.Get(Back::WaitWorkersCycles);
    const u64 window_follows = window.back.Get(Back::FollowCount);
    const u64 window_draws = window.job_channels.counts[5];
    const u64 commands = AmdGpu::g_lean_back_cycles.guest_commands.count.load();
    const u64 window_commands = window.back.Get(Back::GuestCommandCycles);
    PostRef();
    ASSERT_TRUE(WaitUntil([&] { return liverpool->LeanFollowing() != 0; }));
    std::atomic<bool> ran{false};
    liverpool->Post([&ran] { ran.store(true); });
    ASSERT_TRUE(WaitUntil([&] { return ran.load(); }));
    EXPECT_EQ(main->DoneSeq(), main->CommittedSeq() - 1);
    Draw(3);
    End();
    WaitRef();
    EXPECT_THAT(Draws(), ElementsAre(3u));
    EXPECT_EQ(AmdGpu::g_lean_back_cycles.wait_workers.count.load() - waits, 1u);
    EXPECT_GT(AmdGpu::g_lean_back_cycles.wait_workers.ticks.load(), waited);
    // The back window's "BackLean" line reads the same accounts.
    EXPECT_GT(window.back.Get(Back::WaitWorkersCycles), window_waited);
    EXPECT_EQ(window.back.Get(Back::FollowCount) - window_follows, 1u);
    EXPECT_EQ(window.job_channels.counts[5] - window_draws, 1u);
    // The posted command ran while the back waited: guest commands in
    // follow, beside the wait.
    EXPECT_GE(AmdGpu::g_lean_back_cycles.guest_commands.count.load() - commands, 1u);
    EXPECT_GT(window.back.Get(Back::GuestCommandCycles), window_commands);
}

// A worker that publishes nothing for much longer than the spin: the back
// naps through the wait instead of holding a core for all of it (the
// process's CPU time over the wait stays far below the wait), and takes the
// records published after it.
TEST_F(LeanFollowTest, AWaitFarLongerThanTheSpinGivesTheCoreUp) {
    PostRef();
    ASSERT_TRUE(WaitUntil([&] { return liverpool->LeanFollowing() != 0; }));
    const auto [used, wall] =
        testing_support::CpuOverASleep(CLOCK_PROCESS_CPUTIME_ID, std::chrono::milliseconds{200});
    EXPECT_LT(used, wall / 2) << "CPU ns " << used << " over " << wall << " ns of waiting";
    Draw(3);
    End();
    WaitRef();
    EXPECT_THAT(Draws(), ElementsAre(3u));
}

// The "Lean L2" line's back fields come from every follow, with the
// back-cycle accounts off too: the records taken from job channels (a
// replayed stretch counts as one) and the time spent waiting for the worker.
TEST_F(LeanFollowTest, TheTwoLevelWindowCountsTheRecordsFollowedAndTheWaitForTheWorker) {
    Liverpool::lean_back_cycles = 0;
    using AmdGpu::LeanStats::L2;
    const auto& window = AmdGpu::LeanStats::g_l2;
    const u64 records = window.Get(L2::WorkerChannelRecords);
    const u64 waited = window.Get(L2::WaitWorkersCycles);
    const u64 followed = AmdGpu::g_lean_follow.followed.load();
    g_follow.answers = {LeanReplay::Replayed};
    PostRef();
    ASSERT_TRUE(WaitUntil([&] { return liverpool->LeanFollowing() != 0; }));
    // A command posted now runs where the back finds the job channel empty
    // and waits: the records come after that wait, however fast they come.
    std::atomic<bool> ran{false};
    liverpool->Post([&ran] { ran.store(true); });
    ASSERT_TRUE(WaitUntil([&] { return ran.load(); }));
    RegWrite(0x2C10, 1);
    const u64 first = Draw(1);
    Draw(2);
    Stretch(0, 2, 3, first + 64);
    Draw(3);
    End();
    WaitRef();
    EXPECT_THAT(Draws(), ElementsAre(3u));
    // The register write, the stretch and the last draw.
    EXPECT_EQ(AmdGpu::g_lean_follow.followed.load() - followed, 3u);
    EXPECT_EQ(window.Get(L2::WorkerChannelRecords) - records, 3u);
    EXPECT_GT(window.Get(L2::WaitWorkersCycles), waited);
}

// The "BackLean" line's records per second are the records taken from job
// channels with the back-cycle accounts on: every record met, the job's end,
// a replayed stretch's first draw and a folded register run's first record
// too, not only the records executed one by one.
TEST_F(LeanFollowTest, TheBackWindowCountsEveryRecordTakenFromTheJobChannel) {
    Liverpool::lean_back_cycles = 1;
    AmdGpu::LeanStats::BackClearWindow();
    g_follow.answers = {LeanReplay::Replayed};
    RegWrite(0x2C10, 1);
    const u64 second = Draw(2);
    Draw(3);
    Draw(4);
    Stretch(0, 2, 3, second + 64);
    End();
    PostRef();
    WaitRef();
    EXPECT_THAT(Draws(), ElementsAre(4u));
    // Over a millisecond, k/s reads the count: the register write, the
    // stretch's first draw, the last draw and the job's end.
    const std::string line = AmdGpu::LeanStats::BackLines(0.001, {})[5];
    EXPECT_THAT(line, ::testing::HasSubstr(" over 4k records/s]")) << line;
}

TEST_F(LeanFollowTest, ReplayedStretchesSkipTheirRecordsAndUnreplayedOnesAreMarkedDone) {
    g_follow.answers = {LeanReplay::Fallback, LeanReplay::Replayed};
    Draw(1);
    Draw(2);
    const u64 third = Draw(3);
    Draw(4);
    const auto fallback = Stretch(0, 1, 1, 32);
    const auto replayed = Stretch(1, 2, 3, third + 32);
    End();
    PostRef();
    WaitRef();
    EXPECT_THAT(Draws(), ElementsAre(1u, 4u));
    EXPECT_THAT(g_follow.tried, ElementsAre(0u, 1u));
    EXPECT_EQ(fallback->load(), 1u);
    EXPECT_EQ(replayed->load(), 77u);
    EXPECT_EQ(Slot().stretch_count.load(), 0);
    EXPECT_EQ(Slot().stretches[0], nullptr);
    EXPECT_EQ(Slot().stretches[1], nullptr);
    EXPECT_EQ(Slot().state.load(), 0u);
    EXPECT_EQ(job->DoneSeq(), 5u);
}

TEST_F(LeanFollowTest, AStretchPublishedAfterItsFirstDrawRanIsPassedOver) {
    const u64 passed = AmdGpu::g_lean_follow.passed_over.load();
    const auto& window = AmdGpu::LeanStats::g_l3;
    const u64 skips = window.Get(AmdGpu::LeanStats::L3::SeqSkips);
    g_follow.answers = {LeanReplay::Replayed, LeanReplay::Fallback};
    Draw(1);
    job->Publish();
    PostRef();
    ASSERT_TRUE(WaitUntil([&] { return job->DoneSeq() == 1; }));
    // Published late: the back has run its first draw already.
    const auto late = Stretch(0, 1, 2, 64);
    Draw(2);
    Stretch(1, 2, 2, 64);
    End();
    WaitRef();
    EXPECT_THAT(Draws(), ElementsAre(1u, 2u));
    EXPECT_THAT(g_follow.tried, ElementsAre(1u));
    EXPECT_EQ(AmdGpu::g_lean_follow.passed_over.load() - passed, 1u);
    EXPECT_EQ(window.Get(AmdGpu::LeanStats::L3::SeqSkips) - skips, 1u);
    EXPECT_EQ(late->load(), 1u);
}

TEST_F(LeanFollowTest, ModeTwoVerifiesTheStretchsDrawsAroundTheirExecution) {
    pool->config.a2_mode = 2;
    g_follow.answers = {LeanReplay::Verify};
    Draw(1);
    const u64 second = Draw(2);
    Draw(3);
    Stretch(0, 1, 2, second + 32);
    End();
    PostRef();
    WaitRef();
    EXPECT_THAT(Draws(), ElementsAre(1u, 2u, 3u));
    EXPECT_THAT(g_follow.verified, ElementsAre(std::pair{u64{1}, false}, std::pair{u64{1}, true},
                                               std::pair{u64{2}, false}, std::pair{u64{2}, true}));
}

TEST_F(LeanFollowTest, AStopDuringAFollowStillReleasesTheSlot) {
    const auto tick = Stretch(0, 1, 1, 32);
    PostRef();
    ASSERT_TRUE(WaitUntil([&] { return liverpool->LeanFollowing() != 0; }));
    pool->stop.store(1);
    WaitRef();
    EXPECT_EQ(Slot().state.load(), 0u);
    EXPECT_EQ(tick->load(), 1u);
    EXPECT_EQ(Slot().stretch_count.load(), 0);
    EXPECT_FALSE(liverpool->LeanFollowing());
}

TEST_F(LeanFollowTest, BrokenReferencesStop) {
    const auto execute = [&](u32 payload_bytes, u32 slot) {
        alignas(16) u8 record[32]{};
        auto* header = reinterpret_cast<RecordHeader*>(record);
        header->type = static_cast<u16>(RecordType::DcbRef);
        header->size = 16 + payload_bytes;
        header->seq = 1;
        const DcbRefPayload payload{slot, 9};
        std::memcpy(record + 16, &payload, sizeof(payload));
        liverpool->ExecuteRecordImpl(*header);
    };
    EXPECT_FATAL(execute(0, kFollowSlot), "CpSplit: DCB reference record of 16 bytes without its "
                                          "payload");
    EXPECT_FATAL(execute(16, 200), "CpSplit: DCB reference to job 9 in slot 200 without its job "
                                   "channel");
    EXPECT_FATAL(execute(16, kFollowSlot + 1), "CpSplit: DCB reference to job 9 in slot 6");
}

// The per-second line from fixture counters (its golden text where Info is
// admitted: the Split1. registration runs with TOVI_GPU_LOG=info).
TEST(LeanSecond, CountsSinceTheLastLineAndResetsThePeCountersWhenPrinted) {
    auto pool = std::make_unique<Lean::Pool>();
    AmdGpu::LeanSecondState state;
    auto& counters = AmdGpu::g_lean_follow;
    EXPECT_FALSE(AmdGpu::LeanSecondLine(state, 1000, *pool)); // starts the clock
    counters.old_path_draws += 5;
    counters.replayed += 2;
    counters.front_offered.store(7);
    pool->l2_jobs.store(3);
    EXPECT_FALSE(AmdGpu::LeanSecondLine(state, 1000 + 3'500'000'000ull, *pool));
    bool logged = false;
    const std::string log =
        Captured([&] { logged = AmdGpu::LeanSecondLine(state, 1001 + 3'500'000'000ull, *pool); });
    EXPECT_EQ(state.last, 1001 + 3'500'000'000ull);
    EXPECT_EQ(state.old_path_draws, counters.old_path_draws.load());
    if (Common::Log::ShouldLog(Common::Log::Level::Info)) {
        EXPECT_TRUE(logged);
        EXPECT_THAT(log, ::testing::HasSubstr(
                             "Lean second: back cpu 0 (P) clock probe 0 ticks (~0.00 GHz) | back "
                             "old-path draws 5 stretches 2 | front P/E 7/0 lean P/E 3/0"));
        EXPECT_EQ(counters.front_offered.load(), 0u);
        EXPECT_EQ(pool->l2_jobs.load(), 0u);
    } else {
        // Hidden: the clock restarted, the four counters stay.
        EXPECT_FALSE(logged);
        EXPECT_EQ(log.find("Lean second"), std::string::npos);
        EXPECT_EQ(counters.front_offered.load(), 7u);
        EXPECT_EQ(pool->l2_jobs.load(), 3u);
    }
}

} // namespace
} // namespace liverpool_lean_follow_test
} // namespace test
