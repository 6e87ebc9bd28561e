// The command processor with the split channel on (this program's tests run
// with ORVANE_CP_SPLIT set; the plain suites beside them run once more that
// way): synchronous calls to the back, the back loop, the execution of
// each record type on the back and its register mirror, the statistics of
// the latency markers, the render key, and the MTB run-ahead worker. The
// test thread writes records as the front would, while the front thread
// has nothing to parse.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/switches.h"
#include "core/startup_switches.h"
#include "tests/video_core/amdgpu/fatal.h"
#include "tests/video_core/amdgpu/liverpool_fixture.h"
#include "video_core/amdgpu/diagnostics/lean_stats.h"
#include "video_core/amdgpu/diagnostics/mtb_census.h"
#include "video_core/amdgpu/diagnostics/mtb_census_log.h"
#include "video_core/amdgpu/diagnostics/split_back_stats.h"
#include "video_core/buffer_cache/readback/batch_write_notes.h"

namespace test {
namespace liverpool_split_test {
namespace {

using AmdGpu::CpSplit::Channel;
using AmdGpu::CpSplit::DrainReason;
using AmdGpu::CpSplit::RecordHeader;
using AmdGpu::CpSplit::RecordType;
using Op = AmdGpu::PM4ItOpcode;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// What the record stand-ins saw: the draw records' ids in the order they
// ran, and whether each ran on the command-processor thread.
struct SplitStandInLog {
    std::mutex mutex;
    std::vector<u32> ids;
    std::vector<bool> on_cp_thread;
    // A draw id at which the stand-in posts a command to the back.
    u32 post_at = ~0u;
    // Whether that command notes `kPostedMark` among the ids when it runs.
    bool post_marks = false;
};
constexpr u32 kPostedMark = 0xC0DE;
SplitStandInLog g_stand_in;

void SplitDrawStandIn(AmdGpu::Liverpool& self, const RecordHeader& header) {
    u32 id = 0;
    std::memcpy(&id, header.Payload(), 4);
    {
        std::scoped_lock lock{g_stand_in.mutex};
        g_stand_in.ids.push_back(id);
        g_stand_in.on_cp_thread.push_back(self.IsCpThread());
    }
    if (id == g_stand_in.post_at) {
        if (g_stand_in.post_marks) {
            self.Post([] {
                std::scoped_lock lock{g_stand_in.mutex};
                g_stand_in.ids.push_back(kPostedMark);
            });
        } else {
            self.Post([] {});
        }
    }
}

class LiverpoolSplitTest : public LiverpoolTest {
protected:
    void SetUp() override {
        if (AmdGpu::CpSplit::Mode() == 0) {
            GTEST_SKIP() << "the split channel is off (ORVANE_CP_SPLIT)";
        }
        LiverpoolTest::SetUp();
        channel = liverpool->SplitChannel();
        AmdGpu::Liverpool::split_executors.draw = &SplitDrawStandIn;
        std::scoped_lock lock{g_stand_in.mutex};
        g_stand_in.ids.clear();
        g_stand_in.on_cp_thread.clear();
        g_stand_in.post_at = ~0u;
        g_stand_in.post_marks = false;
    }
    void TearDown() override {
        if (liverpool != nullptr) {
            LiverpoolTest::TearDown();
        }
        AmdGpu::Liverpool::split_executors = {};
    }

    // Publishes what was written and waits until the back has executed it.
    void Flush() {
        channel->Publish();
        channel->WaitDone(channel->CommittedSeq());
    }
    void EmitDraw(u32 id) {
        auto* payload = static_cast<u32*>(channel->Reserve(RecordType::Draw, 4));
        payload[0] = id;
        channel->Commit();
    }
    void EmitPacket(std::span<const u32> packet, u16 flags = 0) {
        auto* payload =
            channel->Reserve(RecordType::Packet, static_cast<u32>(packet.size_bytes()), flags);
        std::memcpy(payload, packet.data(), packet.size_bytes());
        channel->Commit();
    }
    // A callable record that does not wait: it bumps `counter`.
    void EmitCounter(std::atomic<u32>& counter) {
        auto* payload = static_cast<u64*>(channel->Reserve(RecordType::Callable, 16));
        payload[0] = reinterpret_cast<uintptr_t>(
            +[](void* argument) { static_cast<std::atomic<u32>*>(argument)->fetch_add(1); });
        payload[1] = reinterpret_cast<uintptr_t>(&counter);
        channel->Commit();
    }
    std::vector<u32> DrawIds() {
        std::scoped_lock lock{g_stand_in.mutex};
        return g_stand_in.ids;
    }
    u32 DrawsOffTheCpThread() {
        std::scoped_lock lock{g_stand_in.mutex};
        return static_cast<u32>(
            std::count(g_stand_in.on_cp_thread.begin(), g_stand_in.on_cp_thread.end(), false));
    }
    bool MtbOn() const {
        return Core::Switches::mtb_p3 != 0 &&
               Common::Switch::Flag(Common::Switch::Env("ORVANE_MTB_P1"));
    }

    Channel* channel = nullptr;
};

// Synchronous calls ----------------------------------------------------------------

TEST_F(LiverpoolSplitTest, ACallRunsOnTheBackAndCountsItsDrain) {
    bool on_back = false;
    auto call = [&] { on_back = liverpool->IsCpThread(); };
    channel->CallSync(call, DrainReason::Call);
    EXPECT_TRUE(on_back);
    EXPECT_EQ(channel->GetStats().drains[static_cast<u32>(DrainReason::Call)], 1u);
    EXPECT_EQ(channel->DoneSeq(), channel->CommittedSeq());
}

// The back runs what was posted after the record during which it was
// posted, before the next record.
TEST_F(LiverpoolSplitTest, ACommandPostedDuringARecordRunsBeforeTheNextRecord) {
    if (MtbOn()) {
        GTEST_SKIP() << "the translation worker runs the draws in batches";
    }
    {
        std::scoped_lock lock{g_stand_in.mutex};
        g_stand_in.post_at = 2;
        g_stand_in.post_marks = true;
    }
    for (u32 id = 1; id <= 4; ++id) {
        EmitDraw(id);
    }
    Flush();
    EXPECT_THAT(DrawIds(), ElementsAre(1, 2, kPostedMark, 3, 4));
}

TEST_F(LiverpoolSplitTest, SemaphoreSignalsOnTheBackCountOrSetToOne) {
    for (const bool set_to_one : {false, true}) {
        guest.AtomicStore<u64>(0x100, 5);
        Pm4Stream packets;
        packets.Semaphore(guest.Address(0x100), true, set_to_one);
        packets.Semaphore(guest.Address(0x100), true, set_to_one);
        const std::vector<u32> words = packets.Words();
        auto call = [&] {
            liverpool->ExecuteGfxPacket(reinterpret_cast<const AmdGpu::PM4Header*>(&words[0]),
                                        false);
            liverpool->ExecuteGfxPacket(reinterpret_cast<const AmdGpu::PM4Header*>(&words[3]),
                                        false);
        };
        channel->CallSync(call, DrainReason::CallAscSem);
        EXPECT_EQ(guest.AtomicLoad<u64>(0x100), set_to_one ? 1u : 7u);
    }
}

TEST_F(LiverpoolSplitTest, FenceFlushClearsAnOlderTickWithoutFlushing) {
    struct Case {
        u64 pending;
        bool flushes;
    };
    // The recording renderer's current tick is 0 until a flush; 1 after.
    raster->Flush();
    const u64 current = raster->CurrentTick();
    for (const Case& c : {Case{current - 1, false}, Case{current, true}, Case{0, false}}) {
        raster->pending_fence_tick.store(c.pending);
        const size_t flushes_before = raster->Calls().size();
        auto call = [&] { liverpool->FenceAtGpuFlushBody(); };
        channel->CallSync(call, DrainReason::WaitRegMem);
        EXPECT_EQ(raster->Calls().size() - flushes_before, c.flushes ? 1u : 0u) << c.pending;
        EXPECT_EQ(raster->pending_fence_tick.load(), 0u);
    }
}

TEST_F(LiverpoolSplitTest, DumpConstRamRunsOnTheBackWithItsChecks) {
    guest.bytes[0x200] = 0x5A;
    Pm4Stream ccb;
    ccb.Packet(Op::WriteConstRam, {0x40, 0xA1, 0xB2});
    // dw2 = 0x8000: only bits 0-14 count, so nothing is copied.
    ccb.Packet(Op::DumpConstRam, {0x40, 0x8000, Pm4Stream::Lo(guest.Address(0x200)),
                                  Pm4Stream::Hi(guest.Address(0x200))});
    // Past the 48 KiB heap: refused.
    ccb.Packet(Op::DumpConstRam, {0xBFF8, 4, Pm4Stream::Lo(guest.Address(0x300)),
                                  Pm4Stream::Hi(guest.Address(0x300))});
    // Outside guest memory: refused.
    ccb.Packet(Op::DumpConstRam, {0x40, 2, 0x10, 0});
    ccb.Packet(Op::DumpConstRam,
               {0x40, 2, Pm4Stream::Lo(guest.Address(0x400)), Pm4Stream::Hi(guest.Address(0x400))});
    ccb.Packet(Op::IncrementCeCounter, {0});
    Pm4Stream dcb;
    dcb.Packet(Op::WaitOnCeCounter, {0});
    dcb.Packet(Op::IncrementDeCounter, {0});
    SetGuestWindow(guest.Address(0), GuestArena::kSize);
    const auto dcb_words = Place(guest, 0x1000, dcb);
    const auto ccb_words = Place(guest, 0x2000, ccb);
    const std::string log = Captured([&] {
        liverpool->SubmitGfx(dcb_words, ccb_words);
        ASSERT_TRUE(WaitIdle());
    });
    EXPECT_EQ(guest.bytes[0x200], 0x5A);
    EXPECT_EQ(guest.Load<u32>(0x300), 0u);
    EXPECT_EQ(guest.Load<u32>(0x400), 0xA1u);
    EXPECT_EQ(guest.Load<u32>(0x404), 0xB2u);
    EXPECT_THAT(log, HasSubstr("DUMP_CONST_RAM of 16 bytes at 0xbff8 passes the 49152-byte "
                               "constant heap; skipped"));
    EXPECT_THAT(log, HasSubstr("DUMP_CONST_RAM to 0x10 (8 bytes) is not in guest memory"));
    EXPECT_EQ(channel->GetStats().drains[static_cast<u32>(DrainReason::CallCeDump)], 4u);
}

// Record execution -------------------------------------------------------------------

TEST_F(LiverpoolSplitTest, RegisterRecordsFillTheMirror) {
    struct Case {
        const char* what;
        std::vector<u32> payload;
        std::vector<std::pair<u32, u32>> expected;
    };
    const Case cases[] = {
        {"count 0 ends the record", {0xA000, 0, 0xA001, 1, 7}, {{0xA000, 0}, {0xA001, 0}}},
        {"two runs",
         {0xA000, 2, 11, 12, 0xA100, 1, 13},
         {{0xA000, 11}, {0xA001, 12}, {0xA100, 13}}},
        // 28 payload bytes: the second head would pass the record's end.
        {"last head past the end", {0xA200, 5, 1, 2, 3, 4, 5, 0xA300}, {{0xA204, 5}, {0xA300, 0}}},
        {"run past the record", {0xA400, 9, 1, 2}, {{0xA400, 0}}},
        {"run past the file", {0xCFFF, 2, 1, 2}, {{0xCFFF, 0}}},
    };
    for (const Case& c : cases) {
        auto* payload =
            channel->Reserve(RecordType::RegWrites, static_cast<u32>(c.payload.size() * 4));
        std::memcpy(payload, c.payload.data(), c.payload.size() * 4);
        channel->Commit();
        Flush();
        for (const auto& [reg, value] : c.expected) {
            EXPECT_EQ(liverpool->BackMirror()->regs[reg], value)
                << c.what << " " << std::hex << reg;
        }
    }
}

// Runs of 1 to 24 registers, each between registers it must leave alone,
// and runs that end on the record's end or the register file's end (kept)
// or one register past them (the record ends there, logged, and the
// registers before it stay written).
TEST_F(LiverpoolSplitTest, RegisterRunsOfEveryLengthLandWhereTheySay) {
    const auto* mirror = liverpool->BackMirror();
    const auto emit = [&](const std::vector<u32>& payload) {
        auto* at = channel->Reserve(RecordType::RegWrites, static_cast<u32>(payload.size() * 4));
        std::memcpy(at, payload.data(), payload.size() * 4);
        channel->Commit();
    };
    // A run of `count` values from `base` at `reg`.
    const auto run = [](u32 reg, u32 count, u32 base) {
        std::vector<u32> words{reg, count};
        for (u32 i = 0; i < count; ++i) {
            words.push_back(base + i);
        }
        return words;
    };
    constexpr u32 kReg = 0xA040;
    for (u32 count = 1; count <= 24; ++count) {
        emit(run(kReg - 1, count + 2, 0xEE00));
        std::vector<u32> payload = run(kReg, count, count << 8);
        payload.push_back(0);
        payload.push_back(0);
        emit(payload);
        Flush();
        EXPECT_EQ(mirror->regs[kReg - 1], 0xEE00u) << count;
        for (u32 i = 0; i < count; ++i) {
            EXPECT_EQ(mirror->regs[kReg + i], (count << 8) + i) << count << " " << i;
        }
        EXPECT_EQ(mirror->regs[kReg + count], 0xEE00u + count + 1) << count;
    }

    struct Case {
        const char* what;
        // Each payload fills its record or ends where less than a run's
        // head is left.
        std::vector<u32> payload;
        // Registers and the values they hold after the record.
        std::vector<std::pair<u32, u32>> expected;
        bool dropped;
    };
    constexpr u32 kLast = AmdGpu::kNumRegs - 1;
    std::vector<u32> two_runs = run(0xA100, 3, 0x30);
    const std::vector<u32> second = run(0xA110, 1, 0x40);
    two_runs.insert(two_runs.end(), second.begin(), second.end());
    const Case cases[] = {
        // 16 + 8 + 8 bytes: the run ends on the record's end.
        {"on the record's end", run(0xA200, 2, 0x50), {{0xA200, 0x50}, {0xA201, 0x51}}, false},
        {"two runs, the second on the record's end",
         two_runs,
         {{0xA100, 0x30}, {0xA102, 0x32}, {0xA110, 0x40}},
         false},
        {"on the file's end", run(kLast - 4, 5, 0x60), {{kLast - 4, 0x60}, {kLast, 0x64}}, false},
        {"16 registers on the file's end, then the end mark",
         [&] {
             std::vector<u32> words = run(kLast - 15, 16, 0x70);
             words.push_back(0);
             words.push_back(0);
             return words;
         }(),
         {{kLast - 15, 0x70}, {kLast, 0x7F}},
         false},
        // The count says one register more than the record holds.
        {"one past the record",
         [&] {
             std::vector<u32> words = run(0xA300, 2, 0x80);
             words[1] = 3;
             return words;
         }(),
         {{0xA300, 0}, {0xA301, 0}},
         true},
        {"one past the file", run(kLast - 3, 5, 0x90), {{kLast - 3, 0}, {kLast, 0}}, true},
        {"a good run, then one past the file",
         [&] {
             std::vector<u32> words = run(0xA400, 1, 0xA0);
             const std::vector<u32> bad = run(kLast, 2, 0xB0);
             words.insert(words.end(), bad.begin(), bad.end());
             return words;
         }(),
         {{0xA400, 0xA0}, {kLast, 0}},
         true},
    };
    for (const Case& c : cases) {
        for (const auto& [reg, value] : c.expected) {
            const u32 zero = 0;
            channel->EmitRegWrite(reg, &zero, 1);
        }
        Flush();
        const std::string log = Captured([&] {
            emit(c.payload);
            Flush();
        });
        for (const auto& [reg, value] : c.expected) {
            EXPECT_EQ(mirror->regs[reg], value) << c.what << " " << std::hex << reg;
        }
        EXPECT_EQ(log.find("rest of the record dropped") != std::string::npos, c.dropped)
            << c.what << ": " << log;
    }
}

TEST_F(LiverpoolSplitTest, ExtentsAndClearStateKeepTheirParts) {
    channel->EmitExtent(3, 0x00400080);
    channel->EmitExtent(8, 0x00200040);
    channel->EmitExtent(200, 0x00100020);
    const u32 value = 0x1234;
    channel->EmitRegWrite(0xA318, &value, 1);
    Flush();
    const auto* mirror = liverpool->BackMirror();
    EXPECT_EQ(mirror->color_extents[3].raw, 0x00400080u);
    EXPECT_EQ(mirror->depth_extent.raw, 0x00100020u);
    EXPECT_EQ(mirror->regs[0xA318], 0x1234u);
    const u64 epoch = mirror->context_epoch;
    channel->EmitClearState();
    Flush();
    AmdGpu::Regs defaults{};
    defaults.SetDefaults();
    EXPECT_EQ(mirror->regs.reg_array, defaults.reg_array);
    EXPECT_EQ(mirror->color_extents[3].raw, 0x00400080u);
    EXPECT_EQ(mirror->depth_extent.raw, 0x00100020u);
    EXPECT_EQ(mirror->context_epoch, epoch);
}

TEST_F(LiverpoolSplitTest, PostedPacketsRunTheirBackActions) {
    Pm4Stream packets;
    packets.WriteData(guest.Address(0x80), {0xFEED});
    EmitPacket(packets.Words());
    Pm4Stream release;
    release.ReleaseMem(guest.Address(0x90), 0x77, 2, 0);
    EmitPacket(release.Words(), AmdGpu::CpSplit::kPacketFromCompute | 9u << 8);
    // A packet whose count runs past its record.
    const u32 cut[2] = {AmdGpu::PM4Type3Header(Op::WriteData, 6), 0};
    EmitPacket(cut);
    const std::string log = Captured([&] { Flush(); });
    EXPECT_EQ(guest.Load<u32>(0x80), 0xFEEDu);
    EXPECT_EQ(guest.Load<u64>(0x90), 0x77u);
    EXPECT_THAT(log, HasSubstr("CpSplit: posted packet record of 16 bytes does not hold its "
                               "packet"));
}

TEST_F(LiverpoolSplitTest, UnknownRecordTypesStop) {
    const auto execute = [&](u16 type) {
        RecordHeader header{};
        header.type = type;
        header.size = 16;
        header.seq = 1;
        AmdGpu::Liverpool::split_executors = {};
        liverpool->ExecuteRecordImpl(header);
    };
    EXPECT_FATAL(execute(16), "CpSplit: bad record type 16");
    EXPECT_FATAL(execute(static_cast<u16>(RecordType::DcbRef)),
                 "CpSplit: no back executor for record type 14 \\(dcbref\\)");
    // A segment record has its executor: one too short for its fixed part
    // is dropped and draws nothing.
    execute(static_cast<u16>(RecordType::Segment));
    // DCB begin and end and the lean job end do nothing here.
    for (const RecordType type : {RecordType::DcbBegin, RecordType::DcbEnd, RecordType::JobEnd}) {
        channel->Reserve(type, 8);
        channel->Commit();
    }
    Flush();
    EXPECT_TRUE(raster->Calls().empty());
}

TEST_F(LiverpoolSplitTest, RenderKeyIsFnv1aOverTargetsAndPipelineBytes) {
    std::mt19937 random{17};
    AmdGpu::Regs regs{};
    for (u32& word : std::span{regs.WritableWords(), AmdGpu::kNumRegs}) {
        word = random();
    }
    std::vector<u8> key(400);
    for (u8& byte : key) {
        byte = static_cast<u8>(random());
    }
    // Written out independently: the bytes in the order they are hashed.
    std::vector<u8> bytes;
    for (const auto& [first, count] :
         {std::pair{0xA000u, 32u}, {0xA080u, 32u}, {0xA200u, 16u}, {0xA318u, 120u}}) {
        const auto* data = reinterpret_cast<const u8*>(&regs.reg_array[first]);
        bytes.insert(bytes.end(), data, data + count * 4);
    }
    for (const auto& [first, last] : {std::pair{180, 247}, {320, 329}, {332, 335}}) {
        bytes.insert(bytes.end(), key.begin() + first, key.begin() + last + 1);
    }
    u64 hash = 14695981039346656037ull;
    for (const u8 byte : bytes) {
        hash ^= byte;
        hash *= 1099511628211ull;
    }
    const u8 last = key[336];
    hash = (hash ^ ((last & 3u) | ((last & 4u) << 2))) * 0x9FFAAC085635BC91ull;
    EXPECT_EQ(AmdGpu::SplitBackStats::RenderKey(regs, key), hash);
}

// The back loop's closing totals: ticks read as milliseconds at the
// counter's rate over the loop; a loop no time passed over prints zeros.
TEST(BackTotals, TheLineTurnsTicksIntoMillisecondsAtTheMeasuredRate) {
    using AmdGpu::SplitBackStats::BackTotals;
    using AmdGpu::SplitBackStats::BackTotalsLine;
    const BackTotals totals{10, 3'000'000'000ull, 1000, 5'000'000'000ull, 2'000'000};
    EXPECT_EQ(BackTotalsLine(totals, 1000 + 6'000'000'000ull, 7'000'000'000ull, 802'500'000),
              "BackCycles total: 10 records, 1000.0 ms executing them over 2.0 s (~3.000 GHz), "
              "back thread CPU 800.5 ms");
    EXPECT_EQ(BackTotalsLine(totals, 1000, 5'000'000'000ull, 2'000'000),
              "BackCycles total: 10 records, 0.0 ms executing them over 0.0 s (~0.000 GHz), "
              "back thread CPU 0.0 ms");
}

TEST_F(LiverpoolSplitTest, LatencyMarkersJoinSubmissionsIntoGroups) {
    AmdGpu::SplitBackStats::ResetAscRing();
    const auto marker = [&](u32 kind, u32 queue, u64 stamp) {
        auto* payload = static_cast<u8*>(channel->Reserve(RecordType::LatencyMarker, 56));
        std::memset(payload, 0, 56);
        std::memcpy(payload, &kind, 4);
        std::memcpy(payload + 4, &queue, 4);
        std::memcpy(payload + 8, &stamp, 8);
        std::memcpy(payload + 48, &stamp, 8);
        channel->Commit();
    };
    marker(2, 3, 1'000'000);
    marker(2, 3, 11'500'000);
    marker(2, 5, 1'000'000);
    marker(2, 5, 11'500'001);
    Flush();
    EXPECT_EQ(AmdGpu::SplitBackStats::OpenGroupSubmissions(3), 2u);
    EXPECT_EQ(AmdGpu::SplitBackStats::OpenGroupSubmissions(5), 1u);
    // Queue indices are taken modulo 64.
    marker(2, 64 + 3, 12'000'000);
    Flush();
    EXPECT_EQ(AmdGpu::SplitBackStats::OpenGroupSubmissions(3), 3u);
}

// Graphics submissions count the ticks since the newest EOP label the back
// reached, in the buckets of the frame-fence histogram; without a label, or
// with one stamped at or after the submission, nothing is counted.
TEST(AscRingFrameFence, SubmissionsCountTheirDistanceToTheLastEndOfPipeLabel) {
    namespace Stats = AmdGpu::SplitBackStats;
    Stats::ResetAscRing();
    const u64 saved = Stats::g_last_eop_label_tsc.load();
    Stats::g_last_eop_label_tsc = 0;
    Stats::NoteGfxSubmit(5'000'000);
    constexpr u64 kLabel = 1'000'000;
    Stats::g_last_eop_label_tsc = kLabel;
    Stats::NoteGfxSubmit(kLabel);
    Stats::NoteGfxSubmit(kLabel - 1);
    EXPECT_EQ(Stats::ReadFrameFence().submits, 0u);
    struct Row {
        u64 gap;
        size_t bucket;
    };
    const Row rows[] = {{1, 0},          {349'999, 0},         {350'000, 1},   {1'049'999, 1},
                        {1'050'000, 2},  {3'499'999, 2},       {3'500'000, 3}, {10'499'999, 3},
                        {10'500'000, 4}, {~u64{0} - kLabel, 4}};
    std::array<u64, 5> histogram{};
    u64 ticks = 0;
    for (const Row& row : rows) {
        Stats::NoteGfxSubmit(kLabel + row.gap);
        ++histogram[row.bucket];
        ticks += row.gap;
        EXPECT_EQ(Stats::ReadFrameFence().histogram, histogram) << row.gap;
    }
    const Stats::FrameFenceCounts counts = Stats::ReadFrameFence();
    EXPECT_EQ(counts.submits, std::size(rows));
    EXPECT_EQ(counts.ticks, ticks);
    EXPECT_EQ(Stats::FrameFenceLine({4, 4 * 700'000, {1, 2, 0, 1, 0}}, 3500.0),
              "AscRingFrameFence: gfx_submits=4 mean_us_since_last_eop_label=200 "
              "hist_approx[<100,<300,<1000,<3000,>=3000 us]=1/2/0/1/0");
    EXPECT_EQ(Stats::FrameFenceLine({0, 0, {}}, 3500.0),
              "AscRingFrameFence: gfx_submits=0 mean_us_since_last_eop_label=0 "
              "hist_approx[<100,<300,<1000,<3000,>=3000 us]=0/0/0/0/0");
    Stats::ResetAscRing();
    EXPECT_EQ(Stats::ReadFrameFence().submits, 0u);
    Stats::g_last_eop_label_tsc = saved;
}

TEST_F(LiverpoolSplitTest, TheFrontsLatencyMarkerCarriesTheQueueAndTheSubmissionsStamps) {
    AmdGpu::SplitBackStats::ResetAscRing();
    // Queue id 4 is ring statistics slot 5; no latency record reads as zeros.
    AmdGpu::SplitBackStats::EmitAscLatencyMarker(*channel, 4, nullptr);
    const std::array<u64, 5> near{5'000'000, 0, 0, 0, 0};
    AmdGpu::SplitBackStats::EmitAscLatencyMarker(*channel, 4, &near);
    Flush();
    EXPECT_EQ(AmdGpu::SplitBackStats::OpenGroupSubmissions(5), 2u);
    // A submission more than 10.5 ms of stamps later opens a new group.
    const std::array<u64, 5> far{16'000'000, 0, 0, 0, 0};
    AmdGpu::SplitBackStats::EmitAscLatencyMarker(*channel, 4, &far);
    Flush();
    EXPECT_EQ(AmdGpu::SplitBackStats::OpenGroupSubmissions(5), 1u);
    EXPECT_EQ(AmdGpu::SplitBackStats::OpenGroupSubmissions(4), 0u);
}

TEST_F(LiverpoolSplitTest, ComputeReleasesCountForTheQueueTheBackRuns) {
    AmdGpu::SplitBackStats::ResetAscRing();
    const auto marker = [&](u32 kind, u32 queue, u64 stamp) {
        auto* payload = static_cast<u8*>(channel->Reserve(RecordType::LatencyMarker, 56));
        std::memset(payload, 0, 56);
        std::memcpy(payload, &kind, 4);
        std::memcpy(payload + 4, &queue, 4);
        std::memcpy(payload + 8, &stamp, 8);
        std::memcpy(payload + 48, &stamp, 8);
        channel->Commit();
    };
    // The back runs queue 3, whose submission has reached it.
    marker(1, 3, 0);
    marker(2, 3, 1'000'000);
    Flush();
    AmdGpu::SplitBackStats::NoteAscRelease(0x1000, false);
    AmdGpu::SplitBackStats::NoteAscRelease(0x1008, true);
    const auto labelled = AmdGpu::SplitBackStats::ReadAscLabels(3);
    EXPECT_EQ(labelled.releases, 2u);
    EXPECT_EQ(labelled.deferred, 1u);
    EXPECT_EQ(labelled.last_label, 0x1008u);
    EXPECT_EQ(labelled.labels, 2u);
    // Only the submission's first label splits the time.
    EXPECT_EQ(labelled.labelled_submissions, 1u);
    // A queue none of whose submissions reached the back counts the release
    // and no label.
    marker(1, 7, 0);
    Flush();
    AmdGpu::SplitBackStats::NoteAscRelease(0x2000, false);
    const auto unlabelled = AmdGpu::SplitBackStats::ReadAscLabels(7);
    EXPECT_EQ(unlabelled.releases, 1u);
    EXPECT_EQ(unlabelled.labels, 0u);
    EXPECT_EQ(AmdGpu::SplitBackStats::ReadAscLabels(3).releases, 2u);
}

// The back loop ---------------------------------------------------------------------------

TEST_F(LiverpoolSplitTest, AStopExecutesEveryPublishedRecordOnce) {
    std::atomic<u32> counter{0};
    for (int i = 0; i < 2000; ++i) {
        EmitCounter(counter);
    }
    channel->Publish();
    liverpool->Stop();
    EXPECT_EQ(counter.load(), 2000u);
    EXPECT_EQ(channel->DoneSeq(), channel->CommittedSeq());
}

TEST_F(LiverpoolSplitTest, EarlyServiceRecordsAreMarkedDoneAndNotRunAgain) {
    if (!channel->HasRecordIndex()) {
        GTEST_SKIP() << "needs ORVANE_ASC_EARLY=1 with ORVANE_CP_SPLIT=2";
    }
    AmdGpu::LeanStats::ResetAll();
    channel->SetIndexOn(true);
    guest.AtomicStore<u64>(0x100, 0);
    Pm4Stream packets;
    for (int i = 0; i < 3; ++i) {
        packets.Semaphore(guest.Address(0x100), true);
    }
    const std::vector<u32> words = packets.Words();
    for (int i = 0; i < 3; ++i) {
        EmitPacket(std::span{words}.subspan(i * 3, 3));
    }
    Flush();
    channel->SetIndexOn(false);
    EXPECT_EQ(guest.AtomicLoad<u64>(0x100), 3u);
    if (Core::Switches::mtb_p3 != 0) {
        // The translation worker keeps the early service off.
        EXPECT_EQ(liverpool->early_service_calls, 0u);
        EXPECT_EQ(liverpool->early_skipped, 0u);
    } else {
        EXPECT_EQ(liverpool->early_skipped, liverpool->early_service_records);
        EXPECT_GT(liverpool->early_service_calls, 0u);
    }
    // The lean window's ASC_EARLY line counts the packets run ahead and
    // those the back then skipped in ring order.
    using AmdGpu::LeanStats::Split;
    const auto& window = AmdGpu::LeanStats::g_split;
    EXPECT_EQ(window.Get(Split::EarlyPackets), liverpool->early_service_records);
    EXPECT_EQ(window.Get(Split::EarlySkipped), liverpool->early_skipped);
    EXPECT_EQ(window.Get(Split::EarlyDispatches), 0u);
    if (liverpool->early_service_records != 0) {
        EXPECT_GT(window.Get(Split::EarlyPacketCycles), 0u);
    }
    AmdGpu::LeanStats::ResetAll();
}

// The early service's records bind synchronously: the lean window's
// ASC_EARLY line counts every binding check they made, the records whose
// bindings uploaded and the bytes, while bindings made in ring order count
// in none of them. The stand-in's fills bind as the buffer cache does: two
// checks each under the forced flag, the first of them uploading 4 KiB.
TEST_F(LiverpoolSplitTest, EarlyServiceCountsItsSynchronousBindings) {
    if (!channel->HasRecordIndex() || Core::Switches::mtb_p3 != 0) {
        GTEST_SKIP() << "needs ORVANE_ASC_EARLY=1 with ORVANE_CP_SPLIT=2 and no MTB worker";
    }
    AmdGpu::LeanStats::ResetAll();
    u32 fills = 0;
    u32 in_order = 0;
    raster->on_fill = [&fills, &in_order] {
        if (!VideoCore::t_force_binding_sync) {
            ++in_order;
            return;
        }
        VideoCore::t_forced_binding_checks += 2;
        VideoCore::t_forced_binding_bytes += fills++ == 0 ? 4096 : 0;
    };
    const u64 target = guest.Address(0x200);
    Pm4Stream fill;
    fill.Packet(Op::DmaData, {2u << 29, 0xF1, 0, Pm4Stream::Lo(target), Pm4Stream::Hi(target), 16});
    channel->SetIndexOn(true);
    for (int i = 0; i < 3; ++i) {
        EmitPacket(fill.Words());
    }
    Flush();
    channel->SetIndexOn(false);
    raster->on_fill = nullptr;
    ASSERT_EQ(fills + in_order, 3u);
    if (fills == 0) {
        GTEST_SKIP() << "the back took every record in order before the service saw it";
    }
    using AmdGpu::LeanStats::Split;
    const auto& window = AmdGpu::LeanStats::g_split;
    EXPECT_EQ(window.Get(Split::EarlySyncChecks), 2u * fills);
    EXPECT_EQ(window.Get(Split::EarlySyncUploads), 1u);
    EXPECT_EQ(window.Get(Split::EarlySyncBytes), 4096u);
    AmdGpu::LeanStats::ResetAll();
}

// With the recording lanes on, the early service records DMA_DATA and
// compute releases on the lane and brings the scheduler back to the main
// stream after each; other packets stay on the main stream, which orders the
// lane batch before them, except NOP, WRITE_DATA and ACQUIRE_MEM. Every
// record it runs sees the forced-binding flag, which is clear again after.
TEST_F(LiverpoolSplitTest, EarlyServiceRoutesPostedPacketsOnTheLane) {
    if (!channel->HasRecordIndex() || Core::Switches::mtb_p3 != 0) {
        GTEST_SKIP() << "needs ORVANE_ASC_EARLY=1 with ORVANE_CP_SPLIT=2 and no MTB worker";
    }
    raster->lanes_on = true;
    guest.AtomicStore<u64>(0x100, 0);
    const u64 target = guest.Address(0x200);
    Pm4Stream fill, nop, semaphore, write, release;
    fill.Packet(Op::DmaData, {2u << 29, 0xF1, 0, Pm4Stream::Lo(target), Pm4Stream::Hi(target), 16});
    nop.Packet(Op::Nop, {0});
    semaphore.Semaphore(guest.Address(0x100), true);
    write.WriteData(guest.Address(0x300), {7});
    release.ReleaseMem(guest.Address(0x400), 9);
    channel->SetIndexOn(true);
    EmitPacket(fill.Words());
    EmitPacket(nop.Words());
    EmitPacket(semaphore.Words());
    EmitPacket(write.Words());
    EmitPacket(release.Words(),
               AmdGpu::CpSplit::kPacketFromCompute | AmdGpu::CpSplit::PacketQueueBits(1));
    Flush();
    channel->SetIndexOn(false);
    EXPECT_FALSE(VideoCore::t_force_binding_sync);
    EXPECT_EQ(guest.AtomicLoad<u64>(0x100), 1u);
    EXPECT_EQ(guest.AtomicLoad<u32>(0x300), 7u);
    if (liverpool->early_service_records != 5) {
        // The back took a record in order before the service saw it.
        GTEST_SKIP() << liverpool->early_service_records << " of 5 records ran early";
    }
    EXPECT_EQ(liverpool->early_lane_packets, 2u);
    EXPECT_THAT(raster->LaneCalls(),
                ElementsAre("SelectStream(1) forced", "SelectStream(0) forced",
                            "SelectStream(0) forced", "LaneFallbackMain()",
                            "SelectStream(0) forced", "SelectStream(0) forced",
                            "SelectStream(1) forced", "SelectStream(0) forced"));
    EXPECT_THAT(raster->Calls(),
                testing::Contains(fmt::format("FillBuffer({:#x}, 16, 0xf1, false)", target)));
}

// The lean window's ASC_LANE line counts the early posted packets by where
// they went: recorded on the lane (DMA_DATA, a compute release) or sent
// back to the main stream (the semaphore); the NOP stays where it is and
// counts in neither.
TEST_F(LiverpoolSplitTest, EarlyServiceCountsItsPacketsOnTheLaneAndOnMain) {
    if (!channel->HasRecordIndex() || Core::Switches::mtb_p3 != 0) {
        GTEST_SKIP() << "needs ORVANE_ASC_EARLY=1 with ORVANE_CP_SPLIT=2 and no MTB worker";
    }
    AmdGpu::LeanStats::ResetAll();
    raster->lanes_on = true;
    guest.AtomicStore<u64>(0x100, 0);
    const u64 target = guest.Address(0x200);
    Pm4Stream fill, nop, semaphore, release;
    fill.Packet(Op::DmaData, {2u << 29, 0xF1, 0, Pm4Stream::Lo(target), Pm4Stream::Hi(target), 16});
    nop.Packet(Op::Nop, {0});
    semaphore.Semaphore(guest.Address(0x100), true);
    release.ReleaseMem(guest.Address(0x400), 9);
    channel->SetIndexOn(true);
    EmitPacket(fill.Words());
    EmitPacket(nop.Words());
    EmitPacket(semaphore.Words());
    EmitPacket(release.Words(),
               AmdGpu::CpSplit::kPacketFromCompute | AmdGpu::CpSplit::PacketQueueBits(1));
    Flush();
    channel->SetIndexOn(false);
    if (liverpool->early_service_records != 4) {
        GTEST_SKIP() << liverpool->early_service_records << " of 4 records ran early";
    }
    using AmdGpu::LeanStats::Split;
    const auto& window = AmdGpu::LeanStats::g_split;
    EXPECT_EQ(window.Get(Split::LanePackets), 2u);
    EXPECT_EQ(window.Get(Split::LaneMainPackets), 1u);
    EXPECT_EQ(window.Get(Split::EarlyPackets), 4u);
    AmdGpu::LeanStats::ResetAll();
}

// A compute task's records enter the record index only while the early
// service drains it: with the translation worker (ORVANE_MTB_P3) the
// service is off, and an index nobody drains would stop the front once
// full. With the service on, the task's records are indexed and drained.
TEST_F(LiverpoolSplitTest, ComputeTasksIndexTheirRecordsOnlyForTheEarlyService) {
    if (!channel->HasRecordIndex()) {
        GTEST_SKIP() << "needs ORVANE_ASC_EARLY=1 with ORVANE_CP_SPLIT=2";
    }
    alignas(64) static u32 ring[64];
    u32 read_ptr = 0;
    const u32 vqid =
        liverpool->MapComputeQueue(reinterpret_cast<uintptr_t>(ring), &read_ptr, 64, 0);
    Pm4Stream acb;
    for (u32 i = 0; i < 4; ++i) {
        acb.WriteData(guest.Address(0x500 + 4 * i), {i + 1});
    }
    std::copy(acb.Words().begin(), acb.Words().end(), ring);
    const u64 head_before = channel->IndexHead();
    liverpool->SubmitAsc(vqid, {ring, acb.Size()});
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(guest.Load<u32>(0x50C), 4u);
    EXPECT_FALSE(channel->IndexOn());
    if (Core::Switches::mtb_p3 != 0) {
        EXPECT_EQ(channel->IndexHead(), head_before);
    } else {
        EXPECT_GT(channel->IndexHead(), head_before);
    }
}

TEST_F(LiverpoolSplitTest, MtbBreakIgnoresTheExemptDmaData) {
    const u32 exempt[7] = {AmdGpu::PM4Type3Header(Op::DmaData, 6), 0, 0, 0, 0x3022C, 0, 0};
    const u32 other[7] = {AmdGpu::PM4Type3Header(Op::DmaData, 6), 0, 0, 0, 0x30000, 0, 0};
    liverpool->MtbBreakAtPacket(reinterpret_cast<const AmdGpu::PM4Header*>(exempt));
    EXPECT_TRUE(raster->Calls().empty());
    liverpool->MtbBreakAtPacket(reinterpret_cast<const AmdGpu::PM4Header*>(other));
    EXPECT_THAT(raster->Calls(), ElementsAre("MtbBreak()"));
}

// The MTB run-ahead worker ------------------------------------------------------------------

TEST_F(LiverpoolSplitTest, DrawsRunInOrderWithTheWorkerOnOrOff) {
    raster->mtb_worker = true;
    std::atomic<u32> counter{0};
    const u32 value = 1;
    const u32 exempt[7] = {AmdGpu::PM4Type3Header(Op::DmaData, 6), 1u << 30, 0, 0, 0x3022C, 0, 0};
    u32 id = 0;
    for (int round = 0; round < 40; ++round) {
        EmitDraw(id++);
        channel->EmitRegWrite(0xA000, &value, 1);
        EmitDraw(id++);
        if (round % 3 == 0) {
            EmitCounter(counter);
        }
        if (round % 5 == 0) {
            EmitPacket(exempt);
        }
        EmitDraw(id++);
    }
    Flush();
    std::vector<u32> expected(id);
    std::iota(expected.begin(), expected.end(), 0u);
    EXPECT_EQ(DrawIds(), expected);
    EXPECT_EQ(counter.load(), 14u);
    if (MtbOn()) {
        EXPECT_GT(DrawsOffTheCpThread(), 0u);
        EXPECT_GT(liverpool->mtb_runs, 0u);
    } else {
        EXPECT_EQ(DrawsOffTheCpThread(), 0u);
    }
}

TEST_F(LiverpoolSplitTest, MtbBatchesAreCutWhereTheyMustBe) {
    if (!MtbOn()) {
        GTEST_SKIP() << "needs ORVANE_MTB_P1=1 and ORVANE_MTB_P3";
    }
    raster->mtb_worker = true;
    // The first record starts the worker.
    EmitDraw(1000);
    Flush();
    const auto batches = [&] { return std::pair{liverpool->mtb_runs, liverpool->mtb_records}; };
    auto [runs, records] = batches();
    // 300 draws at once: 256, then 44.
    for (u32 i = 0; i < 300; ++i) {
        EmitDraw(i);
    }
    Flush();
    EXPECT_EQ(liverpool->mtb_runs - runs, 2u);
    EXPECT_EQ(liverpool->mtb_records - records, 300u);
    // A callable is not plain: it ends the batch and runs on the back.
    std::tie(runs, records) = batches();
    std::atomic<u32> counter{0};
    EmitDraw(1);
    EmitDraw(2);
    EmitCounter(counter);
    EmitDraw(3);
    Flush();
    EXPECT_EQ(liverpool->mtb_runs - runs, 2u);
    EXPECT_EQ(liverpool->mtb_records - records, 3u);
    // The published end cuts a batch.
    std::tie(runs, records) = batches();
    for (int part = 0; part < 2; ++part) {
        for (u32 i = 0; i < 5; ++i) {
            EmitDraw(i);
        }
        Flush();
    }
    EXPECT_EQ(liverpool->mtb_runs - runs, 2u);
    EXPECT_EQ(liverpool->mtb_records - records, 10u);
    // A posted command stops the worker after the draw that posted it.
    std::tie(runs, records) = batches();
    {
        std::scoped_lock lock{g_stand_in.mutex};
        g_stand_in.post_at = 502;
    }
    for (u32 i = 500; i < 505; ++i) {
        EmitDraw(i);
    }
    Flush();
    EXPECT_GE(liverpool->mtb_runs - runs, 2u);
    EXPECT_EQ(liverpool->mtb_records - records, 5u);
    const std::vector<u32> ids = DrawIds();
    EXPECT_THAT(std::vector<u32>(ids.end() - 5, ids.end()), ElementsAre(500, 501, 502, 503, 504));
}

TEST_F(LiverpoolSplitTest, ABatchOutOfRingOrderStops) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer starts no thread in the forked child";
#endif
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a thread started in the forked child may wait for ever on AddressSanitizer's "
                    "allocator, which another of the command processor's threads held at the fork";
#endif
    EXPECT_FATAL(
        {
            // The child has no back thread: this thread is the back.
            EmitDraw(1);
            EmitDraw(2);
            channel->Publish();
            std::jthread worker{[&](std::stop_token stop) { liverpool->MtbWorkerLoop(stop); }};
            u64 pos = channel->ReadPos();
            const RecordHeader* first = channel->PeekAt(pos);
            pos += first->size;
            liverpool->MtbRunAhead(*channel->PeekAt(pos));
        },
        "MtbP3: ring record order");
}

// The MTB census around the records the back executes ----------------------------------

// The census on while the command processor's threads live: set before they
// start and put back after they are joined.
class LiverpoolSplitCensusTest : public LiverpoolSplitTest {
protected:
    void SetUp() override {
        namespace Census = AmdGpu::MtbCensus;
        saved_enabled = Census::g_enabled;
        Census::g_enabled = true;
        Census::SegClose();
        Census::Block() = {};
        LiverpoolSplitTest::SetUp();
        if (!IsSkipped() &&
            (Core::Switches::a1 == 1 || Core::Switches::a1 == 2 || VideoCore::g_lb_on)) {
            GTEST_SKIP() << "the A1 route or the back-cycle accounts take the records";
        }
    }
    void TearDown() override {
        LiverpoolSplitTest::TearDown();
        AmdGpu::MtbCensus::g_enabled = saved_enabled;
    }
    // A callable record running `run` on the back with the rasterizer.
    void EmitOnBack(void (*run)(RecordingRasterizer&)) {
        struct Call {
            void (*run)(RecordingRasterizer&);
            RecordingRasterizer* raster;
        };
        calls.push_back(std::make_unique<Call>(Call{run, raster.get()}));
        auto* payload = static_cast<u64*>(channel->Reserve(RecordType::Callable, 16));
        payload[0] = reinterpret_cast<uintptr_t>(+[](void* argument) {
            const Call& call = *static_cast<const Call*>(argument);
            call.run(*call.raster);
        });
        payload[1] = reinterpret_cast<uintptr_t>(calls.back().get());
        channel->Commit();
    }

    bool saved_enabled = false;
    std::vector<std::shared_ptr<void>> calls;
};

// The draw stand-in of the census case: two reads of the draw tick.
RecordingRasterizer* g_census_raster = nullptr;
void SplitDrawReadingTicks(AmdGpu::Liverpool&, const RecordHeader&) {
    (void)g_census_raster->CurrentTick();
    (void)g_census_raster->CurrentTick();
}

// Around each synchronisation point the census samples whether a rendering
// pass is open and the draw tick: a callable that opens the pass keeps
// nothing, one that runs inside it keeps the pass in its batch, one that
// ends it and submits ends the pass outside the batch. A draw's tick reads
// are its own, not the census's.
TEST_F(LiverpoolSplitCensusTest, SynchronisationPointsSampleThePassAndTheTick) {
    g_census_raster = raster.get();
    AmdGpu::Liverpool::split_executors.draw = &SplitDrawReadingTicks;
    EmitOnBack([](RecordingRasterizer& r) { r.pass_open.store(true); });
    EmitOnBack([](RecordingRasterizer&) {});
    EmitOnBack([](RecordingRasterizer& r) {
        r.pass_open.store(false);
        r.Flush();
    });
    EmitDraw(1);
    Flush();
    const AmdGpu::MtbCensus::Counters& c = AmdGpu::MtbCensus::Block();
    EXPECT_EQ(AmdGpu::MtbCensus::P1dLine(c),
              "MtbP1d: draws=1 submits=1 tick_reads_per_draw=2.00 | seqpoints by kind "
              "[write_data/eop/eos/dma/other_pkt/call] total=0/0/0/0/0/3 in_batch=0/0/0/0/0/2 "
              "pass_kept=0/0/0/0/0/1 pass_ended=0/0/0/0/0/1");
    EXPECT_EQ(c.seqpoints, 3u);
    EXPECT_EQ(c.seg_draws, 1u);
    g_census_raster = nullptr;
}

} // namespace
} // namespace liverpool_split_test
} // namespace test
