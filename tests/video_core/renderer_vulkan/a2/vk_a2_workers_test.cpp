// The A2 workers and the A2 back over a real split channel, with scripted
// stand-ins for the translator, the renderer's services and the clock: the
// claims by ticket, the walk's stretch rules, the waits and wake-ups, the
// shut-down, the back's following of each DCB, its two safety nets and the
// replay's fallbacks.
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <numeric>
#include <span>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/startup_switches.h"
#include "video_core/amdgpu/channel/a2_slots.h"
#include "video_core/amdgpu/channel/cp_split.h"
#include "video_core/amdgpu/fatal.h"
#include "video_core/amdgpu/diagnostics/lean_stats.h"
#include "video_core/amdgpu/cp/liverpool.h"
#include "video_core/amdgpu/defs/registers.h"
#include "video_core/amdgpu/channel/split_records.h"
#include "video_core/buffer_cache/lanes/lane_war.h"
#include "video_core/renderer_vulkan/a2/vk_a2_back.h"
#include "video_core/renderer_vulkan/native/vk_a2_slot_verify.h"
#include "video_core/renderer_vulkan/scheduler/vk_lane_census.h"
#include "video_core/renderer_vulkan/a2/vk_a2_workers.h"
#include "tests/support/event_bound.h"

namespace {

namespace A2 = Vulkan::A2;
using AmdGpu::A2SlotState;
using AmdGpu::CpSplit::Channel;
using AmdGpu::CpSplit::RecordHeader;
using AmdGpu::CpSplit::RecordType;
using namespace std::chrono_literals;

constexpr u32 kWkRing = 1u << 20;
const void* const kWkPipeline = reinterpret_cast<const void*>(0x5000);
const void* const kWkOtherPipeline = reinterpret_cast<const void*>(0x6000);

// What the scripted translator saw and decided.
struct WkScript {
    std::mutex mutex;
    std::vector<u64> taken; // sequence numbers of the draws offered
    // Per draw offered: the vertex inputs' attribute count and generation
    // ({-1, 0}: none handed over).
    std::vector<std::pair<int, u64>> inputs;
    // Refuses the draw with this sequence number (0: none).
    u64 refuse_seq = 0;
};

class WkTranslator final : public A2::WorkerTranslator {
public:
    explicit WkTranslator(WkScript& script_) : script{script_} {}
    bool Take(const AmdGpu::Regs&, const A2::DrawIn& draw) override {
        std::scoped_lock lock{script.mutex};
        script.taken.push_back(draw.sequence);
        script.inputs.emplace_back(
            draw.vertex_inputs != nullptr ? static_cast<int>(draw.vertex_inputs->attribute_count)
                                          : -1,
            draw.vertex_inputs != nullptr ? draw.vertex_inputs->layout_generation : 0);
        if (draw.sequence == script.refuse_seq) {
            return false;
        }
        if (!open) {
            open = std::make_unique<A2::Stretch>();
            open->first_sequence = draw.sequence;
            open->cmds = std::make_shared<A2::StretchCmds>();
            open->tick = A2::NewTickCell();
        }
        open->last_sequence = draw.sequence;
        ++open->draws;
        return true;
    }
    std::unique_ptr<A2::Stretch> End() override {
        std::scoped_lock lock{script.mutex};
        return std::move(open);
    }

private:
    WkScript& script;
    // The worker's own open stretch (each worker has its translator).
    std::unique_ptr<A2::Stretch> open;
};

// The front's side: records written into the channel as the split front
// writes them.
class WkFront {
public:
    explicit WkFront(Channel& channel_) : channel{channel_} {}

    // A DCB-begin record (with the register snapshot of `regs` unless
    // `snapshot` is false) announced in its slot; returns its position.
    u64 Begin(u32 dcb, const AmdGpu::Regs& regs, bool snapshot = true, bool announce = true) {
        const AmdGpu::A2DcbBeginHead head{0x1000, 64, 0, snapshot ? AmdGpu::kA2SnapshotDwords : 0,
                                          dcb};
        return AmdGpu::A2FrontBegin(channel, head, regs.reg_array.data(), announce,
                                    Core::Switches::claim_wake);
    }
    void End(u32 dcb) {
        auto* out = static_cast<u32*>(channel.Reserve(RecordType::DcbEnd, 8));
        out[0] = dcb;
        out[1] = 0;
        channel.Commit();
    }
    void Regs(u32 reg, std::initializer_list<u32> values) {
        channel.EmitRegWrite(reg, values.begin(), static_cast<u32>(values.size()));
    }
    // A draw record; returns its sequence number.
    u64 Draw(const void* pipeline = kWkPipeline, u64 epoch = 7, u64 seq_skip = 0) {
        auto* out = static_cast<u8*>(
            channel.Reserve(RecordType::Draw, sizeof(AmdGpu::CpSplit::DrawRecordHead)));
        AmdGpu::CpSplit::DrawRecordHead head{};
        head.draw.pipeline = pipeline;
        head.draw.args.indexed = 1;
        head.context_epoch = epoch;
        std::memcpy(out, &head, sizeof(head));
        auto* header = reinterpret_cast<RecordHeader*>(out - sizeof(RecordHeader));
        header->seq += seq_skip;
        channel.Commit();
        return header->seq;
    }
    // A draw record followed by packed vertex inputs whose size its head
    // announces as `claimed`.
    u64 DrawWithInputs(std::span<const u8> inputs, u32 claimed) {
        const u32 bytes = static_cast<u32>(sizeof(AmdGpu::CpSplit::DrawRecordHead) + inputs.size());
        auto* out = static_cast<u8*>(channel.Reserve(RecordType::Draw, bytes));
        AmdGpu::CpSplit::DrawRecordHead head{};
        head.draw.pipeline = kWkPipeline;
        head.draw.args.indexed = 1;
        head.context_epoch = 7;
        head.vertex_inputs_bytes = claimed;
        std::memcpy(out, &head, sizeof(head));
        std::copy(inputs.begin(), inputs.end(), out + sizeof(head));
        auto* header = reinterpret_cast<RecordHeader*>(out - sizeof(RecordHeader));
        channel.Commit();
        return header->seq;
    }
    // A posted packet: opcode and its words after the header.
    void Packet(u32 opcode, std::initializer_list<u32> body, u16 flags = 0) {
        const u32 words = 1 + static_cast<u32>(body.size());
        auto* out = static_cast<u32*>(channel.Reserve(RecordType::Packet, words * 4, flags));
        out[0] = 0xC0000000u | ((words - 2) << 16) | (opcode << 8);
        std::copy(body.begin(), body.end(), out + 1);
        channel.Commit();
    }
    void Publish() {
        channel.Publish();
    }

private:
    Channel& channel;
};

bool WkEventually(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = testing_support::kEventBound) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(100us);
    }
    return true;
}

void WkFreeStretches() {
    for (u32 d = 0; d < AmdGpu::kA2Slots; ++d) {
        for (A2::Stretch*& stretch : AmdGpu::A2Slot(d).stretches) {
            delete stretch;
            stretch = nullptr;
        }
    }
}

class A2Workers : public ::testing::Test {
protected:
    void SetUp() override {
        AmdGpu::A2ResetForTest();
        AmdGpu::A2SizeSlotArrays();
        saved_wake = Core::Switches::claim_wake;
        saved_park = Core::Switches::a2_park;
        A2::WorkerServices services;
        services.make_translator = [this](u32) { return std::make_unique<WkTranslator>(script); };
        services.mode = 1;
        A2::SetWorkerServices(std::move(services));
    }
    void TearDown() override {
        Stop();
        WkFreeStretches();
        AmdGpu::A2ResetForTest();
        A2::SetWorkerServices({});
        Core::Switches::claim_wake = saved_wake;
        Core::Switches::a2_park = saved_park;
    }
    void Start(u32 workers = 1) {
        AmdGpu::A2PoolState().started.store(1);
        A2::StartWorkers(channel, workers);
    }
    void Stop() {
        if (AmdGpu::A2PoolState().started.load() != 0) {
            AmdGpu::A2Shutdown();
            AmdGpu::A2PoolState().started.store(0);
        }
    }
    AmdGpu::A2DcbSlot& Slot(u32 dcb) {
        return AmdGpu::A2Slot(dcb);
    }
    bool Finished(u32 dcb) {
        return WkEventually([&] { return Slot(dcb).State() == A2SlotState::Finished; });
    }

    Channel channel{kWkRing};
    WkFront front{channel};
    WkScript script;
    AmdGpu::Regs regs{};
    bool saved_wake = false;
    bool saved_park = false;
};

TEST_F(A2Workers, TicketZeroIsDroppedAndDcbOneTakenWithTicketOne) {
    Start();
    front.Begin(1, regs);
    const u64 d1 = front.Draw();
    const u64 d2 = front.Draw();
    front.End(1);
    front.Publish();
    ASSERT_TRUE(Finished(1));
    const AmdGpu::A2Pool& pool = AmdGpu::A2PoolState();
    EXPECT_EQ(pool.dcbs_taken.load(), 1u);
    // Tickets 0 (dropped) and 1 used, 2 waiting.
    EXPECT_TRUE(WkEventually([&] { return pool.next_claim.load() == 3; }));
    EXPECT_EQ(Slot(1).refused.load(), 0u);
    ASSERT_EQ(Slot(1).stretch_count.load(), 1u);
    EXPECT_EQ(Slot(1).stretches[0]->first_sequence, d1);
    EXPECT_EQ(Slot(1).stretches[0]->last_sequence, d2);
    EXPECT_EQ(Slot(1).progress.load(), ~0ull);
    EXPECT_EQ(pool.draws_walked.load(), 2u);
}

// A worker whose translator is a real one, left off (no renderer): it refuses
// every draw as "off". The census of refusals keeps its counts once the
// worker has ended, as the back's last window is printed after the pool's
// shut-down.
class WkOffTranslator final : public A2::WorkerTranslator {
public:
    WkOffTranslator() : translator{A2::WorkerContext{}} {}
    bool Take(const AmdGpu::Regs& regs, const A2::DrawIn& draw) override {
        return translator.TakeDraw(regs, draw);
    }
    std::unique_ptr<A2::Stretch> End() override {
        return translator.EndStretch();
    }
    A2::StretchTranslator* Real() override {
        return &translator;
    }

private:
    A2::StretchTranslator translator;
};

TEST_F(A2Workers, TheRefusalCensusKeepsTheCountsOfWorkersThatEnded) {
    A2::GetWorkerServices().make_translator = [](u32) {
        return std::make_unique<WkOffTranslator>();
    };
    Start(2);
    front.Begin(1, regs);
    front.Draw();
    front.Draw();
    front.End(1);
    front.Begin(2, regs);
    front.Draw();
    front.End(2);
    front.Publish();
    ASSERT_TRUE(Finished(1));
    ASSERT_TRUE(Finished(2));
    EXPECT_EQ(A2::CumulativeRefusals()[A2::kOff], 3u);
    Stop();
    EXPECT_TRUE(AmdGpu::A2PoolState().translators.empty());
    const std::array<u64, A2::kRefusalCount> after = A2::CumulativeRefusals();
    EXPECT_EQ(after[A2::kOff], 3u);
    EXPECT_EQ(std::accumulate(after.begin(), after.end(), u64{0}), 3u);
}

// The census is read while a worker refuses draws (the back's window
// prints while the pool runs): every read sees a count between the last
// one and the draws offered, and the last one sees them all.
TEST_F(A2Workers, TheRefusalCensusIsReadWhileAWorkerCountsRefusals) {
    A2::GetWorkerServices().make_translator = [](u32) {
        return std::make_unique<WkOffTranslator>();
    };
    Start(1);
    constexpr u32 kDcbs = 16;
    constexpr u32 kDraws = 64;
    std::atomic<bool> done{false};
    std::thread front_thread([&] {
        for (u32 d = 1; d <= kDcbs; ++d) {
            front.Begin(d, regs);
            for (u32 i = 0; i < kDraws; ++i) {
                front.Draw();
            }
            front.End(d);
            front.Publish();
            // The slot is freed by the back; here every DCB has one of its own.
        }
        done.store(true);
    });
    u64 last = 0;
    const auto until = std::chrono::steady_clock::now() + testing_support::kEventBound;
    for (bool finished = false; !finished;) {
        finished = (done.load() && Slot(kDcbs).State() == A2SlotState::Finished) ||
                   std::chrono::steady_clock::now() > until;
        const u64 now = A2::CumulativeRefusals()[A2::kOff];
        EXPECT_GE(now, last);
        EXPECT_LE(now, u64{kDcbs} * kDraws);
        last = now;
    }
    front_thread.join();
    EXPECT_EQ(A2::CumulativeRefusals()[A2::kOff], u64{kDcbs} * kDraws);
}

// Packed vertex inputs as the front writes them behind a draw record: the
// counts, the layout generation, the used attributes, then the used ranges.
std::vector<u8> WkPackedInputs(u32 attributes, u32 ranges, u64 generation) {
    std::vector<u8> packed(16 + 32 * u64{attributes} + 16 * u64{ranges}, 0);
    std::memcpy(packed.data(), &attributes, 4);
    std::memcpy(packed.data() + 4, &ranges, 4);
    std::memcpy(packed.data() + 8, &generation, 8);
    return packed;
}

TEST_F(A2Workers, TheDrawsDerivedVertexInputsReachTheTranslator) {
    const std::vector<u8> two = WkPackedInputs(2, 1, 0x1234);
    const std::vector<u8> too_many = WkPackedInputs(33, 0, 9);
    struct Row {
        const char* what;
        std::span<const u8> packed;
        u32 claimed;
        int attributes; // -1: none handed over
        u64 generation;
    };
    const Row rows[] = {
        {"two attributes and a range", two, static_cast<u32>(two.size()), 2, 0x1234},
        {"no inputs", {}, 0, -1, 0},
        {"a head claiming more than the record holds", two, static_cast<u32>(two.size()) + 64, -1,
         0},
        {"more attributes than a draw has", too_many, static_cast<u32>(too_many.size()), -1, 0},
    };
    Start();
    front.Begin(1, regs);
    for (const Row& row : rows) {
        front.DrawWithInputs(row.packed, row.claimed);
    }
    front.End(1);
    front.Publish();
    ASSERT_TRUE(Finished(1));
    std::scoped_lock lock{script.mutex};
    ASSERT_EQ(script.inputs.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].what);
        EXPECT_EQ(script.inputs[i].first, rows[i].attributes);
        EXPECT_EQ(script.inputs[i].second, rows[i].generation);
    }
}

TEST_F(A2Workers, ABeginRecordWithoutSnapshotMarksTheSlotRefused) {
    Start();
    front.Begin(1, regs, false);
    front.Draw();
    front.End(1);
    front.Publish();
    ASSERT_TRUE(Finished(1));
    EXPECT_EQ(Slot(1).refused.load(), 1u);
    EXPECT_EQ(Slot(1).stretch_count.load(), 0u);
    std::scoped_lock lock{script.mutex};
    EXPECT_TRUE(script.taken.empty());
}

TEST_F(A2Workers, ASequenceGapFinishesTheDcbWithWhatWasPublished) {
    Start();
    front.Begin(1, regs);
    front.Draw();
    front.Packet(0x37, {0, 0, 0}); // closes the stretch
    front.Draw(kWkPipeline, 7, 5); // its sequence jumps by 5
    front.Draw();
    front.End(1);
    front.Publish();
    ASSERT_TRUE(Finished(1));
    EXPECT_EQ(AmdGpu::A2PoolState().seq_breaks.load(), 1u);
    EXPECT_EQ(Slot(1).stretch_count.load(), 1u);
    std::scoped_lock lock{script.mutex};
    EXPECT_EQ(script.taken.size(), 1u);
}

TEST_F(A2Workers, TheStretchAfterTheHundredTwentyEighthCountsACapHit) {
    Start();
    front.Begin(1, regs);
    for (u32 i = 0; i < 130; ++i) {
        front.Draw();
        front.Packet(0x37, {0, 0, 0});
    }
    front.End(1);
    front.Publish();
    ASSERT_TRUE(Finished(1));
    EXPECT_EQ(Slot(1).stretch_count.load(), AmdGpu::kA2StretchesPerDcb);
    EXPECT_EQ(AmdGpu::A2PoolState().stretch_cap.load(), 2u);
    EXPECT_EQ(AmdGpu::A2PoolState().draws_walked.load(), 130u);
}

TEST_F(A2Workers, AnEventWriteEndsTranslationAndTheExemptDmaDoesNothing) {
    Start();
    front.Begin(1, regs);
    const u64 d1 = front.Draw();
    // DMA_DATA without flag bit 1 whose fifth dword is 0x3022C.
    front.Packet(0x50, {0, 0, 0, 0x3022C, 0});
    const u64 d2 = front.Draw();
    front.Packet(0x46, {0x139});
    front.Draw();
    front.Draw();
    front.End(1);
    front.Publish();
    ASSERT_TRUE(Finished(1));
    ASSERT_EQ(Slot(1).stretch_count.load(), 1u);
    EXPECT_EQ(Slot(1).stretches[0]->first_sequence, d1);
    EXPECT_EQ(Slot(1).stretches[0]->last_sequence, d2);
    std::scoped_lock lock{script.mutex};
    EXPECT_EQ(script.taken, (std::vector<u64>{d1, d2}));
}

TEST_F(A2Workers, RegisterRunsIntoTheTargetsSplitAStretchOnlyWhenTheyChangeThem) {
    Start();
    front.Begin(1, regs);
    const u64 d1 = front.Draw();
    front.Regs(0xA390, {1, 2, 3}); // above every target range
    const u64 d2 = front.Draw();
    front.Regs(0x9FFF, {0, 0}); // reaches 0xA000 with its own value
    const u64 d3 = front.Draw();
    front.Regs(0x9FFF, {0, 0x55}); // changes 0xA000
    const u64 d4 = front.Draw();
    front.Draw(kWkOtherPipeline); // same (empty) attachments: joins
    front.End(1);
    front.Publish();
    ASSERT_TRUE(Finished(1));
    ASSERT_EQ(Slot(1).stretch_count.load(), 2u);
    EXPECT_EQ(Slot(1).stretches[0]->first_sequence, d1);
    EXPECT_EQ(Slot(1).stretches[0]->last_sequence, d3);
    EXPECT_EQ(Slot(1).stretches[1]->first_sequence, d4);
    EXPECT_EQ(Slot(1).stretches[1]->draws, 2u);
    // The first stretch's deltas: what was written between its draws.
    const auto& deltas = Slot(1).sides[0].deltas;
    EXPECT_EQ(deltas, (std::vector<std::pair<u32, u32>>{
                          {0xA390, 1}, {0xA391, 2}, {0xA392, 3}, {0x9FFF, 0}, {0xA000, 0}}));
    EXPECT_EQ(Slot(1).sides[0].lean_pos, AmdGpu::kA2NoPosition);
    (void)d2;
}

TEST_F(A2Workers, ACaughtUpWorkerPublishesItsOpenStretchWhenTheBackOrTheFrontWaits) {
    Start();
    front.Begin(1, regs);
    const u64 d1 = front.Draw();
    const u64 d2 = front.Draw();
    front.Publish();
    ASSERT_TRUE(WkEventually([&] { return Slot(1).walked >= channel.PublishedPos(); }));
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(Slot(1).stretch_count.load(), 0u);
    EXPECT_EQ(Slot(1).progress.load(), d1 - 1);
    Slot(1).back_wait_seq.store(d2);
    ASSERT_TRUE(WkEventually([&] { return Slot(1).stretch_count.load() == 1; }));
    EXPECT_GE(Slot(1).progress.load(), d2);
    EXPECT_EQ(AmdGpu::A2PoolState().cuts_back.load(), 1u);
    Slot(1).back_wait_seq.store(0);

    const u64 d3 = front.Draw();
    front.Publish();
    ASSERT_TRUE(WkEventually([&] {
        std::scoped_lock lock{script.mutex};
        return script.taken.size() == 3;
    }));
    channel.front_waiting.fetch_add(1);
    ASSERT_TRUE(WkEventually([&] { return Slot(1).stretch_count.load() == 2; }));
    channel.front_waiting.fetch_sub(1);
    EXPECT_EQ(AmdGpu::A2PoolState().cuts_front.load(), 1u);
    EXPECT_GE(Slot(1).progress.load(), d3);
}

// A worker that looks at the slot of its ticket and is held up before it
// holds the ring, while the back takes that DCB whole and frees the slot
// and the front announces the DCB 256 later in it, claims that DCB: it
// holds the ring from that DCB's begin record, not from the one it read
// more than six rings earlier. The front's next record, which needs every
// reader's position (the back has not run the DCB before), is written and
// the worker translates the DCB.
TEST_F(A2Workers, AWorkerHeldUpBeforeItsClaimHoldsTheRingFromTheDcbItClaims) {
    std::atomic<bool> paused{false};
    std::atomic<bool> resume{false};
    A2::GetWorkerServices().before_hold = [&](u32 ticket) {
        if (ticket != 1) {
            return;
        }
        paused.store(true);
        WkEventually([&] { return resume.load(); });
    };
    // The back's part: it runs every published record and frees the slot of
    // each DCB it took whole.
    const auto back_runs = [&] {
        while (const RecordHeader* header = channel.Next()) {
            channel.Done(header);
        }
    };
    const auto taken_whole = [&](u32 dcb) {
        Slot(dcb).state.store(static_cast<u32>(A2SlotState::Free), std::memory_order_release);
    };
    // A packet record of half the ring (the largest a record may be).
    const auto half_ring = [&] {
        auto* out = static_cast<u32*>(channel.Reserve(RecordType::Packet, kWkRing / 2 - 16));
        out[0] = 0xC0001000u; // a NOP
        channel.Commit();
    };
    Start();
    front.Begin(1, regs);
    front.End(1);
    front.Publish();
    ASSERT_TRUE(WkEventually([&] { return paused.load(); }));
    back_runs();
    taken_whole(1);
    for (u32 d = 2; d < 256; ++d) {
        front.Begin(d, regs);
        front.End(d);
        front.Publish();
        back_runs();
        taken_whole(d);
    }
    // The back stays behind DCB 256, half a ring long: the half-ring record
    // after the begin record of DCB 257 needs every reader's position.
    front.Begin(256, regs);
    half_ring();
    front.End(256);
    front.Begin(257, regs);
    front.Publish();
    ASSERT_EQ(Slot(257).dcb.load(), 257u);
    resume.store(true);
    ASSERT_TRUE(WkEventually([&] { return Slot(257).State() == A2SlotState::Translating; }));
    taken_whole(256);

    std::atomic<bool> written{false};
    u64 draw = 0;
    std::thread writer{[&] {
        half_ring();
        draw = front.Draw();
        front.End(257);
        front.Publish();
        written.store(true);
    }};
    const bool wrote = WkEventually([&] {
        back_runs();
        return written.load();
    });
    if (!wrote) {
        Stop(); // the worker lets the ring go
    }
    writer.join();
    ASSERT_TRUE(wrote) << "the front waited for the position of DCB 1's begin record";
    ASSERT_TRUE(Finished(257));
    EXPECT_EQ(Slot(257).refused.load(), 0u);
    ASSERT_EQ(Slot(257).stretch_count.load(), 1u);
    EXPECT_EQ(Slot(257).stretches[0]->first_sequence, draw);
    EXPECT_EQ(Slot(257).stretches[0]->last_sequence, draw);
}

// Shut-down wakes a worker asleep on `begun`, on its doorbell, or parked on
// the channel's wake word.
struct WkSleepCase {
    const char* name;
    bool claim_wake;
    bool park;
};
class A2WorkersSleep : public A2Workers, public ::testing::WithParamInterface<WkSleepCase> {};

TEST_P(A2WorkersSleep, ShutDownWakesTheSleeper) {
    Core::Switches::claim_wake = GetParam().claim_wake;
    Core::Switches::a2_park = GetParam().park;
    Start();
    if (GetParam().park) {
        front.Begin(1, regs);
        front.Draw();
        front.Publish();
        ASSERT_TRUE(WkEventually([&] { return channel.workers_parked.load() == 1; }));
    } else {
        ASSERT_TRUE(WkEventually(
            [&] { return AmdGpu::A2PoolState().status[0].load() == AmdGpu::A2Status(1, 1); }));
        std::this_thread::sleep_for(20ms); // well past the polls: asleep
    }
    Stop();
    EXPECT_TRUE(AmdGpu::A2PoolState().threads.empty());
    if (GetParam().park) {
        EXPECT_EQ(Slot(1).State(), A2SlotState::Finished);
    }
}

INSTANTIATE_TEST_SUITE_P(Sleepers, A2WorkersSleep,
                         ::testing::Values(WkSleepCase{"begun", false, false},
                                           WkSleepCase{"doorbell", true, false},
                                           WkSleepCase{"wake_word", false, true}),
                         [](const auto& info) { return std::string{info.param.name}; });

// Several workers beside a front announcing DCBs one after another: every
// DCB is taken by exactly one worker, through its ticket, whether the
// workers sleep on `begun` or on their tickets' doorbells.
struct WkClaimCase {
    const char* name;
    bool claim_wake;
};
class A2WorkersClaims : public A2Workers, public ::testing::WithParamInterface<WkClaimCase> {};

TEST_P(A2WorkersClaims, EveryDcbIsTakenOnceByTheWorkerHoldingItsTicket) {
    Core::Switches::claim_wake = GetParam().claim_wake;
    constexpr u32 kWorkers = 4;
    // More DCBs than doorbells, so that tickets share a bell (and few enough
    // that their snapshots fit the ring, which no back empties here).
    constexpr u32 kDcbs = 20;
    Start(kWorkers);
    std::vector<std::pair<u64, u64>> draws(kDcbs + 1);
    for (u32 d = 1; d <= kDcbs; ++d) {
        front.Begin(d, regs);
        draws[d].first = front.Draw();
        draws[d].second = front.Draw();
        front.End(d);
        front.Publish();
    }
    for (u32 d = 1; d <= kDcbs; ++d) {
        SCOPED_TRACE(d);
        ASSERT_TRUE(Finished(d));
        EXPECT_EQ(Slot(d).refused.load(), 0u);
        ASSERT_EQ(Slot(d).stretch_count.load(), 1u);
        EXPECT_EQ(Slot(d).stretches[0]->first_sequence, draws[d].first);
        EXPECT_EQ(Slot(d).stretches[0]->last_sequence, draws[d].second);
    }
    const AmdGpu::A2Pool& pool = AmdGpu::A2PoolState();
    EXPECT_EQ(pool.dcbs_taken.load(), kDcbs);
    EXPECT_EQ(pool.draws_walked.load(), 2u * kDcbs);
    std::scoped_lock lock{script.mutex};
    EXPECT_EQ(script.taken.size(), 2u * kDcbs);
}

TEST_P(A2WorkersClaims, AnAnnouncementWakesAWorkerAsleepOnItsTicket) {
    Core::Switches::claim_wake = GetParam().claim_wake;
    Start();
    // Ticket 0 is dropped; the worker then waits for ticket 1.
    ASSERT_TRUE(WkEventually(
        [&] { return AmdGpu::A2PoolState().status[0].load() == AmdGpu::A2Status(1, 1); }));
    front.Begin(1, regs);
    const u64 d1 = front.Draw();
    front.End(1);
    front.Publish();
    ASSERT_TRUE(Finished(1));
    ASSERT_EQ(Slot(1).stretch_count.load(), 1u);
    EXPECT_EQ(Slot(1).stretches[0]->first_sequence, d1);
}

INSTANTIATE_TEST_SUITE_P(Sleepers, A2WorkersClaims,
                         ::testing::Values(WkClaimCase{"begun", false},
                                           WkClaimCase{"doorbell", true}),
                         [](const auto& info) { return std::string{info.param.name}; });

// A worker that walked everything published waits for the next record,
// polling or parked on the channel's wake word, and goes on with it once the
// front publishes; a cancel from the back ends such a wait.
class A2WorkersWait : public A2Workers, public ::testing::WithParamInterface<WkSleepCase> {
protected:
    // Starts a DCB of one draw and waits until the worker is caught up with
    // it (parked, with parking on); returns the draw's sequence number.
    u64 CaughtUp() {
        Core::Switches::a2_park = GetParam().park;
        Start();
        front.Begin(1, regs);
        const u64 d1 = front.Draw();
        front.Publish();
        // Caught up past the draw (not still waiting for the begin record).
        EXPECT_TRUE(WkEventually([&] {
            return Slot(1).walked.load() >= channel.PublishedPos() &&
                   AmdGpu::A2PoolState().status[0].load() == AmdGpu::A2Status(3, 1) &&
                   (!GetParam().park || channel.workers_parked.load() == 1);
        }));
        return d1;
    }
};

TEST_P(A2WorkersWait, ARecordWaitedForIsTakenOncePublished) {
    const u64 d1 = CaughtUp();
    const u64 d2 = front.Draw();
    const u64 d3 = front.Draw();
    front.End(1);
    front.Publish();
    ASSERT_TRUE(Finished(1));
    EXPECT_EQ(channel.workers_parked.load(), 0u);
    // Nobody waited: the draws before and after the wait make one stretch.
    ASSERT_EQ(Slot(1).stretch_count.load(), 1u);
    EXPECT_EQ(Slot(1).stretches[0]->first_sequence, d1);
    EXPECT_EQ(Slot(1).stretches[0]->last_sequence, d3);
    EXPECT_EQ(AmdGpu::A2PoolState().cuts_back.load(), 0u);
    EXPECT_EQ(AmdGpu::A2PoolState().cuts_front.load(), 0u);
    std::scoped_lock lock{script.mutex};
    EXPECT_EQ(script.taken, (std::vector<u64>{d1, d2, d3}));
}

TEST_P(A2WorkersWait, ACancelEndsTheWaitAndFinishesTheDcb) {
    const u64 d1 = CaughtUp();
    // What the back's safety net does.
    Slot(1).cancel.store(1, std::memory_order_release);
    channel.WakeParkedWorkers();
    ASSERT_TRUE(Finished(1));
    EXPECT_EQ(AmdGpu::A2PoolState().cancels.load(), 1u);
    // The open stretch is published as it stands.
    ASSERT_EQ(Slot(1).stretch_count.load(), 1u);
    EXPECT_EQ(Slot(1).stretches[0]->last_sequence, d1);
    Slot(1).cancel.store(0);
}

INSTANTIATE_TEST_SUITE_P(Waits, A2WorkersWait,
                         ::testing::Values(WkSleepCase{"polling", false, false},
                                           WkSleepCase{"parked", false, true}),
                         [](const auto& info) { return std::string{info.param.name}; });

// --- the back ------------------------------------------------------------------

// A back that executes records into its own register mirror.
class WkHost final : public A2::BackHost {
public:
    explicit WkHost(AmdGpu::CpSplit::Channel& channel_) : channel{channel_} {}
    void ExecuteRecord(const RecordHeader& header) override {
        executed.push_back(header.seq);
        if (header.Type() == RecordType::Draw) {
            ++draws;
        }
        if (header.Type() != RecordType::RegWrites) {
            return;
        }
        const u8* record = reinterpret_cast<const u8*>(&header);
        u32 at = sizeof(RecordHeader);
        while (at + 8 <= header.size) {
            u32 reg = 0;
            u32 count = 0;
            std::memcpy(&reg, record + at, 4);
            std::memcpy(&count, record + at + 4, 4);
            if (count == 0) {
                break;
            }
            for (u32 i = 0; i < count; ++i) {
                u32 value = 0;
                std::memcpy(&value, record + at + 8 + i * 4, 4);
                mirror.Set(reg + i, value);
            }
            at += 8 + count * 4;
        }
    }
    AmdGpu::Regs* MirrorRegs() override {
        return &mirror;
    }
    u64* MirrorEpoch() override {
        return &epoch;
    }
    AmdGpu::CpSplit::Channel& Channel() override {
        return channel;
    }
    void SetBulk(u64 end, u64 seq) override {
        bulk_end = end;
        bulk_seq = seq;
    }
    // The back loop: every published record through the route.
    void RunAll() {
        while (const RecordHeader* header = channel.Next()) {
            A2::ExecuteRecord(*this, *header);
            if (bulk_end != 0) {
                channel.DoneThrough(std::exchange(bulk_end, 0), bulk_seq);
            } else {
                channel.Done(header);
            }
        }
    }

    AmdGpu::CpSplit::Channel& channel;
    AmdGpu::Regs mirror{};
    u64 epoch = 0;
    std::vector<u64> executed;
    u64 draws = 0;
    u64 bulk_end = 0;
    u64 bulk_seq = 0;
};

class WkServices final : public A2::BackServices {
public:
    bool OcclusionActive() override {
        return occlusion;
    }
    u64 BufferGeneration() override {
        return 0;
    }
    void SwitchStream0() override {}
    void GlobalBarrier() override {
        ++barriers;
    }
    void BeginStretch(const void*) override {}
    void EndStretch() override {}
    bool ColourAllowed() override {
        return colour_allowed;
    }
    u64 BindlessSetIndex() override {
        return set_moves ? set_index++ : set_index;
    }
    // Material n (from 1) resolves to a block of bytes 0x10 + n and the
    // pair {n, 0xBEEF}.
    bool ResolveMaterial(const A2::MaterialEntry&, const AmdGpu::CpSplit::BoundStages&,
                         std::array<u8, 128>& block, std::array<u32, 2>& pair,
                         std::vector<u32>&) override {
        ++resolves;
        block.fill(static_cast<u8>(0x10 + resolves));
        pair = {resolves, 0xBEEF};
        return true;
    }
    VkDescriptorSet BindlessCommit() override {
        return VK_NULL_HANDLE;
    }
    bool ImagesSafe(std::span<const u32>) override {
        return true;
    }
    bool CommitStretchSets(A2::StretchCmds&) override {
        ++commits;
        return !commit_fails;
    }
    u64 RecordReplay(std::shared_ptr<A2::StretchCmds>, VkDescriptorSet) override {
        // The sets the replay binds are written before it is recorded.
        replays_after_commit += commits > replays ? 1 : 0;
        ++replays;
        return 42;
    }
    bool StartsWorkers() override {
        return workers;
    }

    bool occlusion = false;
    bool workers = false;
    bool colour_allowed = true;
    bool set_moves = false; // the bindless set index moves at every look
    u64 set_index = 0;
    u32 barriers = 0;
    u32 resolves = 0;
    u32 replays = 0;
    bool commit_fails = false; // no descriptor set can be had
    u32 commits = 0;
    u32 replays_after_commit = 0;
};

// The stand-in clock: each read moves it by `g_wk_step` ticks.
std::atomic<u64> g_wk_clock{0};
std::atomic<u64> g_wk_step{1};
// While this word is not 0 the clock stands still (a cancel seen).
std::atomic<const std::atomic<u32>*> g_wk_hold{nullptr};
u64 WkClock() {
    const std::atomic<u32>* hold = g_wk_hold.load();
    if (hold != nullptr && hold->load() != 0) {
        return g_wk_clock.load();
    }
    return g_wk_clock.fetch_add(g_wk_step.load()) + g_wk_step.load();
}

class A2BackRoute : public A2Workers {
protected:
    void SetUp() override {
        A2Workers::SetUp();
        A2::ResetBackForTest();
        A2::SetBackServices(&services, &WkClock);
        A2::SetBackMode(1);
        g_wk_step = 1;
        g_wk_hold = nullptr;
    }
    void TearDown() override {
        A2::SetBackServices(nullptr, nullptr);
        A2::ResetBackForTest();
        A2Workers::TearDown();
    }
    // Plays the worker of DCB `dcb`: claims it and publishes `stretch`
    // (with `side`), then finishes it.
    void PlayWorker(u32 dcb, std::unique_ptr<A2::Stretch> stretch, AmdGpu::A2Entry::Side side,
                    bool finish = true) {
        AmdGpu::A2DcbSlot& slot = Slot(dcb);
        slot.state.store(static_cast<u32>(A2SlotState::Translating));
        if (stretch) {
            slot.stretches[0] = stretch.release();
            slot.sides[0] = std::move(side);
            slot.stretch_count.store(1);
        }
        if (finish) {
            slot.progress.store(~0ull);
            slot.state.store(static_cast<u32>(A2SlotState::Finished));
        }
    }
    std::unique_ptr<A2::Stretch> MakeStretch(u64 first, u64 last, u32 draws) {
        auto stretch = std::make_unique<A2::Stretch>();
        stretch->first_sequence = first;
        stretch->last_sequence = last;
        stretch->draws = draws;
        stretch->cmds = std::make_shared<A2::StretchCmds>();
        stretch->tick = A2::NewTickCell();
        return stretch;
    }

    WkServices services;
    WkHost host{channel};
};

TEST_F(A2BackRoute, AStaleDcbRunsWhole) {
    front.Begin(1, regs, true, false); // never announced
    front.Draw();
    front.Draw();
    front.End(1);
    front.Publish();
    host.RunAll();
    EXPECT_EQ(A2::CurrentBackWindow().stale, 1u);
    EXPECT_EQ(A2::CurrentBackWindow().taken_whole, 1u);
    EXPECT_EQ(host.draws, 2u);
    EXPECT_EQ(A2::CurrentBackWindow().back_draws, 2u);
}

// The front that waits for the slot of DCB 257 (held by DCB 1) publishes
// what it has and is held up once the back has freed the slot, before it
// announces DCB 257: the back must not meet DCB 257's begin record while
// the slot is not announced, or it passes the DCB as stale, never frees the
// slot and the front waits for it for good at DCB 513.
TEST_F(A2BackRoute, TheBeginRecordOfADcbIsPublishedOnlyOnceItsSlotIsAnnounced) {
    std::atomic<bool> paused{false};
    std::atomic<bool> resume{false};
    AmdGpu::A2FrontHooks().before_announce = [&](u32 dcb) {
        if (dcb != 257) {
            return;
        }
        paused.store(true);
        WkEventually([&] { return resume.load(); });
    };
    front.Begin(1, regs);
    PlayWorker(1, nullptr, {});
    front.Draw();
    front.End(1);
    std::atomic<bool> begun{false};
    std::thread later{[&] {
        front.Begin(257, regs);
        begun.store(true);
    }};
    const bool waiting =
        WkEventually([&] { return channel.front_waiting.load() != 0 || begun.load(); });
    host.RunAll(); // DCB 1, and whatever else the front published
    const bool held = WkEventually([&] { return paused.load(); });
    host.RunAll();
    resume.store(true);
    later.join();
    AmdGpu::A2FrontHooks().before_announce = nullptr;
    ASSERT_TRUE(waiting);
    ASSERT_TRUE(held);
    PlayWorker(257, nullptr, {});
    front.Draw();
    front.End(257);
    front.Publish();
    host.RunAll();
    const A2::BackWindow& window = A2::CurrentBackWindow();
    EXPECT_EQ(window.stale, 0u);
    EXPECT_EQ(window.followed, 2u);
    EXPECT_EQ(host.draws, 2u);
    EXPECT_EQ(Slot(257).State(), A2SlotState::Free) << "the back never freed the slot";
}

TEST_F(A2BackRoute, AnUnclaimedDcbIsTakenWholeAfterTheWarning) {
    g_wk_step = 10'000'000; // 50 ms of ticks pass within a few polls
    front.Begin(1, regs);
    front.Draw();
    front.End(1);
    front.Publish();
    testing::internal::CaptureStderr();
    host.RunAll();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("A2 safety net (50 ms, unclaimed): dcb 1 - begun 1 next_claim 0 front "
                       "waiting 0; workers (dcb/phase 1 wait-dcb 2 translate 3 caught-up): w0=0/0"),
              std::string::npos)
        << log;
    const A2::BackWindow& window = A2::CurrentBackWindow();
    EXPECT_EQ(window.timeouts, 1u);
    EXPECT_EQ(window.unclaimed, 1u);
    EXPECT_EQ(window.taken_whole, 1u);
    EXPECT_EQ(host.draws, 1u);
    EXPECT_EQ(Slot(1).State(), A2SlotState::Free);
}

TEST_F(A2BackRoute, AStretchIsReplayedOnceAndItsRecordsReleasedInBulk) {
    front.Begin(1, regs);
    const u64 d1 = front.Draw();
    front.Regs(0xA100, {9});
    const u64 d2 = front.Draw(kWkPipeline, 11);
    const u64 d3 = front.Draw();
    front.End(1);
    front.Publish();
    AmdGpu::A2Entry::Side side;
    side.end_pos = 0; // set below
    side.state_word = 11;
    side.deltas = {{0xA100, 9}};
    // The side's end: just past d2's record.
    u64 pos = channel.ReadPos();
    while (true) {
        const RecordHeader* h = channel.PeekAt(pos);
        ASSERT_NE(h, nullptr);
        pos += h->size;
        if (h->seq == d2) {
            break;
        }
    }
    side.end_pos = pos;
    PlayWorker(1, MakeStretch(d1, d2, 2), side);
    A2::A2BarrierNeeded() = true;
    host.RunAll();
    EXPECT_EQ(services.replays, 1u);
    EXPECT_EQ(services.replays_after_commit, 1u);
    EXPECT_EQ(services.barriers, 1u);
    EXPECT_EQ(host.draws, 1u); // d3 only
    EXPECT_EQ(host.mirror[0xA100], 9u);
    EXPECT_EQ(host.epoch, 11u); // the stretch's last epoch; d3 ran on the host
    EXPECT_EQ(A2::CurrentBackWindow().stretches, 1u);
    EXPECT_EQ(A2::CurrentBackWindow().bulk_records, d2 - d1);
    EXPECT_EQ(channel.DoneSeq(), channel.CommittedSeq());
    (void)d3;
}

// A stretch whose batches' descriptor sets cannot be written is never
// replayed with unwritten sets: its records run one by one, counted as a
// material refusal.
TEST_F(A2BackRoute, AStretchWhoseSetsCannotBeWrittenRunsRecordByRecord) {
    services.commit_fails = true;
    front.Begin(1, regs);
    const u64 d1 = front.Draw();
    const u64 d2 = front.Draw();
    front.End(1);
    front.Publish();
    PlayWorker(1, MakeStretch(d1, d2, 2), AmdGpu::A2Entry::Side{});
    host.RunAll();
    EXPECT_EQ(services.commits, 1u);
    EXPECT_EQ(services.replays, 0u);
    EXPECT_EQ(host.draws, 2u);
    EXPECT_EQ(A2::CurrentBackWindow().material_rejects, 1u);
    EXPECT_EQ(channel.DoneSeq(), channel.CommittedSeq());
}

TEST_F(A2BackRoute, TheDrawSafetyNetCancelsAndTheBackRunsTheRest) {
    front.Begin(1, regs);
    const u64 d1 = front.Draw();
    front.End(1);
    front.Publish();
    PlayWorker(1, nullptr, {}, false);
    g_wk_step = 10'000'000;
    g_wk_hold = &Slot(1).cancel; // the cancelled worker finishes in its own time
    std::jthread worker{[&](std::stop_token stop) {
        while (!stop.stop_requested() && Slot(1).cancel.load() == 0) {
            std::this_thread::yield();
        }
        Slot(1).progress.store(~0ull);
        Slot(1).state.store(static_cast<u32>(A2SlotState::Finished));
        Slot(1).state.notify_all();
    }};
    host.RunAll();
    worker.join();
    EXPECT_EQ(A2::CurrentBackWindow().safety_cancels, 1u);
    EXPECT_EQ(host.draws, 1u);
    EXPECT_EQ(host.executed.back(), d1);
}

TEST_F(A2BackRoute, AWorkerThatNeverFinishesAfterTheCancelStopsTheProcess) {
    front.Begin(1, regs);
    front.Draw();
    front.End(1);
    front.Publish();
    PlayWorker(1, nullptr, {}, false);
    AmdGpu::A2PoolState().status[0].store(AmdGpu::A2Status(2, 1));
    g_wk_step = 50'000'000;
    EXPECT_FATAL(host.RunAll(),
                 "A2: slot 1 \\(dcb 1\\) still held by its worker after the safety cancel "
                 "\\(state 2, worker status 0x20000001\\)");
}

// The window's refusal list ends with the translators' twelve sub-reasons,
// in the order the line names them.
TEST(A2BackLog, TheRefusalListEndsWithTheSubReasons) {
    using AmdGpu::LeanStats::L3Detail;
    auto& detail = AmdGpu::LeanStats::g_l3_detail;
    detail.Clear();
    EXPECT_EQ(A2::RefusalSubReasons(),
              " | sub-reasons: record fields inst_known0 0 io_ud 0 index_count0 0 push_inh 0; "
              "slot kind shadow-images 0 clip 0 not-guest 0 written 0 formatted 0 "
              "colour-inline/null 0; guest lookup no-buffer 0 outside 0");
    const L3Detail order[] = {L3Detail::InstKnownZero,    L3Detail::IoUd,
                              L3Detail::IndexCountZero,   L3Detail::PushInh,
                              L3Detail::SlotShadowImages, L3Detail::SlotClip,
                              L3Detail::SlotNotGuest,     L3Detail::SlotWritten,
                              L3Detail::SlotFormatted,    L3Detail::SlotColourInline,
                              L3Detail::LookupNoBuffer,   L3Detail::LookupOutside};
    for (u32 i = 0; i < std::size(order); ++i) {
        detail.Add(order[i], i + 1);
    }
    EXPECT_EQ(A2::RefusalSubReasons(),
              " | sub-reasons: record fields inst_known0 1 io_ud 2 index_count0 3 push_inh 4; "
              "slot kind shadow-images 5 clip 6 not-guest 7 written 8 formatted 9 "
              "colour-inline/null 10; guest lookup no-buffer 11 outside 12");
    detail.Clear();
}

// The status word keeps 28 bits of the DCB number; the fatal line still
// names the worker that holds a DCB numbered beyond them.
TEST_F(A2BackRoute, TheCancelDeadlineNamesTheWorkerOfAHighDcbNumber) {
    constexpr u32 kDcb = 0x10000001; // slot 1
    front.Begin(kDcb, regs);
    front.Draw();
    front.End(kDcb);
    front.Publish();
    PlayWorker(kDcb, nullptr, {}, false);
    AmdGpu::A2PoolState().status[0].store(AmdGpu::A2Status(2, kDcb));
    g_wk_step = 50'000'000;
    EXPECT_FATAL(host.RunAll(),
                 "A2: slot 1 \\(dcb 268435457\\) still held by its worker after the safety "
                 "cancel \\(state 2, worker status 0x20000001\\)");
}

TEST_F(A2BackRoute, ModeTwoReplaysNothingAndComparesRenderKeys) {
    A2::SetBackMode(2);
    front.Begin(1, regs);
    const u64 d1 = front.Draw();
    const u64 d2 = front.Draw();
    front.End(1);
    front.Publish();
    PlayWorker(1, MakeStretch(d1, d2, 2), {});
    host.RunAll();
    EXPECT_EQ(services.replays, 0u);
    EXPECT_EQ(host.draws, 2u);
    EXPECT_EQ(A2::CurrentBackWindow().key_checks, 2u);
    EXPECT_EQ(A2::CurrentBackWindow().would_walk, 2u);
    EXPECT_EQ(A2::CurrentBackWindow().snapshot_checks, 1u);
}

// Stretches with materials that fall back: counted, executed draw by draw.
struct WkMaterialCase {
    const char* name;
    u32 draws;
    u32 delta_reg;
    u32 resolves;
    bool colour_allowed = true;
    bool set_moves = false;
};
class A2BackMaterials : public A2BackRoute, public ::testing::WithParamInterface<WkMaterialCase> {};

TEST_P(A2BackMaterials, FallsBack) {
    const WkMaterialCase& c = GetParam();
    services.colour_allowed = c.colour_allowed;
    services.set_moves = c.set_moves;
    front.Begin(1, regs);
    std::vector<u64> draws;
    std::vector<u64> positions;
    for (u32 i = 0; i < c.draws; ++i) {
        positions.push_back(channel.CommittedPos());
        draws.push_back(front.Draw());
    }
    front.End(1);
    front.Publish();
    auto stretch = MakeStretch(draws.front(), draws.back(), c.draws);
    stretch->materials.resize(std::min<u32>(c.draws, 8));
    for (size_t i = 0; i < stretch->materials.size(); ++i) {
        stretch->materials[i].position = positions[i];
    }
    AmdGpu::A2Entry::Side side;
    side.deltas = {{c.delta_reg, 1}};
    PlayWorker(1, std::move(stretch), side);
    host.RunAll();
    EXPECT_EQ(services.replays, 0u);
    EXPECT_EQ(services.resolves, c.resolves);
    EXPECT_EQ(A2::CurrentBackWindow().material_rejects, 1u);
    EXPECT_EQ(host.draws, c.draws);
}

INSTANTIATE_TEST_SUITE_P(
    Colour, A2BackMaterials,
    ::testing::Values(WkMaterialCase{"nine_draws", 9, 0xA100, 0},
                      WkMaterialCase{"border_colour_lo", 2, 0xA020, 0},
                      WkMaterialCase{"border_colour_hi", 2, 0xA021, 0},
                      // Bind memo off, its statistics on or a
                      // stencil write-back pending.
                      WkMaterialCase{"colour_not_allowed", 2, 0xA100, 0, false},
                      WkMaterialCase{"bindless_set_moved", 2, 0xA100, 2, true, true}),
    [](const auto& info) { return std::string{info.param.name}; });

// Mode 2 resolves a colour stretch's materials without replaying it and
// files what its GPU-record patches would write: a patch of a draw index
// at or past the stretch's draw count is not filed, and the draw path's
// later writes of the same records are compared once each.
TEST_F(A2BackRoute, ModeTwoFilesTheStretchsRecordWritesForTheDrawPath) {
    A2::SetBackMode(2);
    front.Begin(1, regs);
    std::vector<u64> draws;
    std::vector<u64> positions;
    for (u32 i = 0; i < 2; ++i) {
        positions.push_back(channel.CommittedPos());
        draws.push_back(front.Draw());
    }
    front.End(1);
    front.Publish();
    auto stretch = MakeStretch(draws.front(), draws.back(), 2);
    stretch->materials.resize(2);
    for (size_t i = 0; i < 2; ++i) {
        stretch->materials[i].position = positions[i];
    }
    constexpr u32 kTag = 0x30000000;
    stretch->cmds->slot_writes = {{kTag, 5, 0}, {kTag, 6, 1}, {kTag, 7, 2}};
    PlayWorker(1, std::move(stretch), {});
    host.RunAll();
    EXPECT_EQ(services.replays, 0u);
    EXPECT_EQ(services.resolves, 2u);
    EXPECT_EQ(host.draws, 2u);
    A2::SlotVerifyMap& map = A2::GetSlotVerifyMap();
    ASSERT_EQ(map.Size(), 2u);
    EXPECT_EQ(map.Find(kTag, 7), nullptr);
    const A2::SlotVerifyEntry* first = map.Find(kTag, 5);
    ASSERT_NE(first, nullptr);
    std::array<u8, 128> block{};
    block.fill(0x11);
    EXPECT_EQ(first->block, block);
    EXPECT_EQ(first->pair, (std::array<u32, 2>{1, 0xBEEF}));
    EXPECT_TRUE(map.Compare(kTag, 5, block, {1, 0xBEEF}));
    EXPECT_FALSE(map.Compare(kTag, 6, block, {2, 0xBEEF})); // its block holds 0x12
    EXPECT_TRUE(map.Compare(kTag, 6, block, {2, 0xBEEF}));  // forgotten: not compared
    const A2::SlotVerifyMap::Counts counts = map.TakeWindow();
    EXPECT_EQ(counts.compared, 2u);
    EXPECT_EQ(counts.bad, 1u);
    EXPECT_EQ(counts.size, 0u);
}

// A replayed stretch is stamped on the lane probes at its recorded tick:
// range by range while the probes are those it was translated against,
// every probe at once (site 18) when they changed since, or (site 26) when
// its range list overflowed; nothing with the probes off.
struct WkProbeCase {
    const char* name;
    bool probes_on;
    bool same_generation;
    bool overflow;
    u64 range_lo;     // the stretch's one range
    u64 stamped_tick; // the probe's newest tick after the replay
    u64 all_18;
    u64 all_26;
};
class A2BackProbes : public A2BackRoute, public ::testing::WithParamInterface<WkProbeCase> {
protected:
    void SetUp() override {
        A2BackRoute::SetUp();
        saved_probe = VideoCore::g_lane_probe;
        saved_win = VideoCore::g_lane_win;
        VideoCore::ResetLaneWar();
        VideoCore::g_lprobe_all_c = {};
        std::memset(&VideoCore::g_lprobe[0], 0, sizeof(VideoCore::LaneProbeRegion));
        VideoCore::g_lprobe[0].lo = 0x100000;
        VideoCore::g_lprobe[0].hi = 0x200000;
        VideoCore::g_lprobe_n = 1;
        VideoCore::g_lprobe_gen = 7;
        VideoCore::g_lane_win = 0;
    }
    void TearDown() override {
        VideoCore::ResetLaneWar();
        VideoCore::g_lprobe_all_c = {};
        VideoCore::g_lane_probe = saved_probe;
        VideoCore::g_lane_win = saved_win;
        A2BackRoute::TearDown();
    }
    bool saved_probe = false;
    decltype(VideoCore::g_lane_win) saved_win{};
};

TEST_P(A2BackProbes, AReplayStampsTheLaneProbes) {
    const WkProbeCase& c = GetParam();
    VideoCore::g_lane_probe = c.probes_on;
    front.Begin(1, regs);
    const u64 d1 = front.Draw();
    front.End(1);
    front.Publish();
    auto stretch = MakeStretch(d1, d1, 1);
    stretch->probe_generation = c.same_generation ? 7 : 6;
    stretch->probe_overflow = c.overflow ? 1 : 0;
    stretch->probe_ranges = {{c.range_lo, c.range_lo + 0x1000}};
    PlayWorker(1, std::move(stretch), {});
    host.RunAll();
    ASSERT_EQ(services.replays, 1u);
    EXPECT_EQ(VideoCore::g_lprobe[0].max_tick, c.stamped_tick);
    EXPECT_EQ(VideoCore::g_lprobe_all_c[18], c.all_18);
    EXPECT_EQ(VideoCore::g_lprobe_all_c[26], c.all_26);
}

INSTANTIATE_TEST_SUITE_P(
    Stamps, A2BackProbes,
    ::testing::Values(WkProbeCase{"range_inside", true, true, false, 0x180000, 42, 0, 0},
                      WkProbeCase{"range_outside", true, true, false, 0x300000, 0, 0, 0},
                      WkProbeCase{"probes_changed", true, false, false, 0x300000, 42, 1, 0},
                      WkProbeCase{"ranges_overflowed", true, true, true, 0x300000, 42, 0, 1},
                      WkProbeCase{"probes_off", false, false, true, 0x180000, 0, 0, 0}),
    [](const auto& info) { return std::string{info.param.name}; });

// A worker with the scripted translator and the back together: the mirror
// after the replays equals the mirror of executing every record in order.
TEST_F(A2BackRoute, TheMirrorAfterReplaysEqualsTheMirrorOfEveryRecord) {
    Start(); // one worker, started here

    front.Begin(1, regs);
    for (u32 i = 0; i < 12; ++i) {
        front.Regs(0xA100 + (i % 3), {i * 3 + 1});
        front.Regs(0x2C40, {i});
        front.Draw(kWkPipeline, 100 + i);
        if (i == 5) {
            front.Packet(0x37, {0, 0, 0});
        }
    }
    front.Regs(0xA101, {77});
    front.End(1);
    front.Publish();

    AmdGpu::Regs expected{};
    u64 pos = channel.ReadPos();
    while (const RecordHeader* h = channel.PeekAt(pos)) {
        WkHost plain{channel};
        plain.mirror = expected;
        plain.ExecuteRecord(*h);
        expected = plain.mirror;
        pos += h->size;
    }
    ASSERT_TRUE(Finished(1));
    host.RunAll();
    EXPECT_EQ(services.replays, 2u);
    EXPECT_EQ(host.draws, 0u);
    EXPECT_EQ(host.mirror.reg_array, expected.reg_array);
    EXPECT_EQ(host.epoch, 111u);
}

} // namespace
