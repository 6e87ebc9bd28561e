// The split channel on its own: a front and a back thread exchanging
// records, the ring's edges (padding at the end, the largest record,
// register batching, the terminator), drains and done batches, the
// posted-write log, the hold and its hook, and the wakes of parked threads.
#include <sys/syscall.h>
#include <unistd.h>
#include <x86intrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <stop_token>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/video_core/amdgpu/fatal.h"
#include "video_core/amdgpu/channel/cp_split.h"
#include "video_core/amdgpu/defs/registers.h"

namespace test {
namespace cp_split_test {
namespace {

using AmdGpu::CpSplit::Channel;
using AmdGpu::CpSplit::DrainReason;
using AmdGpu::CpSplit::RecordHeader;
using AmdGpu::CpSplit::RecordType;

constexpr u32 kSmallRing = Channel::kMinCapacity;

// A back thread that executes callables and marks every record done; it
// leaves once the front has exited and the ring is empty. One that holds
// keeps each record until `Release` (or its stop) before it marks it done.
class BackThread {
public:
    explicit BackThread(Channel& channel_, bool hold_ = false) : channel{channel_}, hold{hold_} {
        thread = std::jthread{[this](std::stop_token stop) { Run(stop); }};
    }
    ~BackThread() {
        thread.request_stop();
        channel.WakeBack();
    }
    u64 Records() const {
        return records.load();
    }
    void Release() {
        released.store(true);
    }
    // The thread's id, once it has started.
    pid_t Tid() const {
        while (tid.load() == 0) {
            std::this_thread::yield();
        }
        return tid.load();
    }

private:
    void Run(std::stop_token stop) {
        tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
        const std::atomic<u32> none{0};
        for (;;) {
            const RecordHeader* header = channel.Next();
            if (header == nullptr) {
                if (stop.stop_requested() || channel.HasFrontExited()) {
                    if (channel.Next() == nullptr) {
                        return;
                    }
                    continue;
                }
                channel.WaitForWork(none, stop);
                continue;
            }
            while (hold && !released.load() && !stop.stop_requested()) {
                std::this_thread::yield();
            }
            if (header->Type() == RecordType::Callable) {
                Channel::RunCallable(*header);
            }
            records.fetch_add(1);
            channel.Done(header);
        }
    }

    Channel& channel;
    const bool hold;
    std::atomic<bool> released{false};
    std::atomic<u64> records{0};
    std::atomic<pid_t> tid{0};
    std::jthread thread;
};

// The payload byte at `i` of record `seq`.
u8 StressByte(u64 seq, u32 i) {
    return static_cast<u8>(seq * 31 + i * 7);
}

// How ExchangeRandomRecords runs the channel: done reports in batches of
// `done_batch` (0: the default), both sides parking at once when `park`,
// and every 61st record of the largest size when `largest`.
struct ExchangeSetup {
    u32 done_batch = 0;
    bool park = false;
    bool largest = false;
    // The front writes through runs of the channel, one from each drain to
    // the next.
    bool run = false;
    // Publishes with their own full barrier instead of the parking
    // threads' barrier.
    bool full_barrier = false;
};

// The front writes `count` records of random types and sizes (publishing in
// random runs, now and then waiting for the back); the back checks every
// sequence number and payload byte in order.
void ExchangeRandomRecords(u64 count, const ExchangeSetup& setup = {}) {
    Channel channel{kSmallRing};
    if (setup.done_batch != 0) {
        channel.SetDoneBatch(setup.done_batch);
    }
    if (setup.park) {
        channel.SetSpinNs(0);
    }
    channel.SetFullBarrierPublish(setup.full_barrier);
    std::atomic<u64> bad{0};
    std::atomic<u64> seen{0};
    std::jthread back{[&](std::stop_token stop) {
        const std::atomic<u32> none{0};
        u64 expected = 1;
        for (;;) {
            const RecordHeader* header = channel.Next();
            if (header == nullptr) {
                if (channel.HasFrontExited() && channel.Next() == nullptr) {
                    break;
                }
                channel.WaitForWork(none, stop);
                continue;
            }
            if (header->seq != expected) {
                bad.fetch_add(1);
            }
            const u8* payload = header->Payload();
            u32 length = 0;
            std::memcpy(&length, payload, 4);
            if (length + 4 > header->PayloadBytes() || header->type != 1 + header->seq % 14) {
                bad.fetch_add(1);
            } else {
                for (u32 i = 0; i < length; ++i) {
                    if (payload[4 + i] != StressByte(header->seq, i)) {
                        bad.fetch_add(1);
                        break;
                    }
                }
            }
            ++expected;
            channel.Done(header);
        }
        seen.store(expected - 1);
    }};
    std::optional<Channel::Run> run;
    if (setup.run) {
        run.emplace(channel);
    }
    std::mt19937_64 random{93};
    for (u64 seq = 1; seq <= count; ++seq) {
        // The largest record is half the ring, its 16-byte header included.
        const u32 length = setup.largest && seq % 61 == 0 ? kSmallRing / 2 - 16 - 4
                                                          : static_cast<u32>(random() % 600);
        const auto type = static_cast<RecordType>(1 + seq % 14);
        auto* payload = static_cast<u8*>(run ? run->Reserve(type, 4 + length)
                                             : channel.Reserve(type, 4 + length));
        std::memcpy(payload, &length, 4);
        for (u32 i = 0; i < length; ++i) {
            payload[4 + i] = StressByte(seq, i);
        }
        if (run) {
            run->Commit();
            EXPECT_EQ(run->CommittedSeq(), seq);
        } else {
            channel.Commit();
        }
        const u64 choice = random() % 64;
        if (choice < 16) {
            run ? run->Publish() : channel.Publish();
        } else if (choice == 16) {
            run.reset();
            channel.Sync(DrainReason::Call);
            if (setup.run) {
                run.emplace(channel);
            }
        }
    }
    run.reset();
    channel.FrontExited();
    back.join();
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_EQ(seen.load(), count);
    EXPECT_EQ(channel.DoneSeq(), count);
}

TEST(SplitChannel, TwoThreadsExchangeRandomRecordsInOrder) {
    ExchangeRandomRecords(200'000);
}

// The same exchange with done reports batched, both sides parking whenever
// they wait (a lost wake-up hangs the test) and records of the largest size
// between the small ones: none is lost, duplicated or torn.
TEST(SplitChannel, RandomRecordsOfEverySizeSurviveBatchedDoneReportsAndParking) {
    const ExchangeSetup setups[] = {
        {.done_batch = 16, .park = false, .largest = true},
        {.done_batch = 1, .park = true, .largest = true},
        {.done_batch = 16, .park = true, .largest = true},
        {.done_batch = 16, .park = true, .largest = false},
        {.done_batch = 1, .park = false, .largest = true, .run = true},
        {.done_batch = 16, .park = true, .largest = true, .run = true},
        {.done_batch = 1, .park = true, .largest = true, .full_barrier = true},
        {.done_batch = 16, .park = true, .largest = false, .run = true, .full_barrier = true},
    };
    for (const ExchangeSetup& setup : setups) {
        SCOPED_TRACE(::testing::Message() << "done batch " << setup.done_batch << " park "
                                          << setup.park << " largest " << setup.largest << " run "
                                          << setup.run << " full barrier " << setup.full_barrier);
        ExchangeRandomRecords(50'000, setup);
    }
}

// The slow suite's run (10^7 records; under ThreadSanitizer with
// scripts/tsan.sh).
TEST(SplitChannelSlow, TenMillionRandomRecords) {
    ExchangeRandomRecords(10'000'000);
}

TEST(SplitChannel, ARecordCrossingTheEndIsPrecededByPadding) {
    Channel channel{kSmallRing};
    // 48,000 bytes of 16-byte records: the next 32,768-byte record would
    // cross the end.
    for (u32 i = 0; i < 3000; ++i) {
        channel.Reserve(RecordType::ClearState, 0);
        channel.Commit();
    }
    channel.Publish();
    // The back takes them all, so the padding only waits for nothing.
    for (u32 i = 0; i < 3000; ++i) {
        const RecordHeader* header = channel.Next();
        ASSERT_NE(header, nullptr);
        channel.Done(header);
    }
    channel.Reserve(RecordType::Callable, 32768 - 16);
    channel.Commit();
    // The padding is no record and counts no bytes.
    EXPECT_EQ(channel.GetStats().records, 3001u);
    EXPECT_EQ(channel.GetStats().bytes, 48000u + 32768u);
    RecordHeader pad;
    std::memcpy(&pad, channel.RingAt(48000), sizeof(pad));
    EXPECT_EQ(pad.type, 0);
    EXPECT_EQ(pad.size, kSmallRing - 48000);
    EXPECT_EQ(pad.seq, 0u);
    channel.Publish();
    const RecordHeader* header = channel.Next();
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->Type(), RecordType::Callable);
    EXPECT_EQ(header->seq, 3001u);
    // Consumed by Next at once: the padding's space is free.
    EXPECT_EQ(channel.ReadPos(), u64{kSmallRing});
}

// What the front's state reads at the points where a record follows
// padding: the open record's start, the committed end and sequence, and the
// published end, as a publish hook, a draw hook and the caller see them.
struct FrontView {
    std::string point;
    u64 committed_pos;
    u64 committed_seq;
    u64 published_pos;
    u64 open_pos;
    bool operator==(const FrontView&) const = default;
};

void PrintTo(const FrontView& view, std::ostream* out) {
    *out << view.point << " committed " << view.committed_pos << "/" << view.committed_seq
         << " published " << view.published_pos << " open " << view.open_pos;
}

struct PaddingScene {
    Channel* channel = nullptr;
    // The run the caller writes through, if any: the caller reads the front
    // state through it, the hooks through the channel.
    Channel::Run* run = nullptr;
    std::vector<FrontView> views;
    std::atomic<bool> hooked{false};

    // `open` is the open record's start, or 0 where none is open.
    void Look(std::string point, bool open) {
        views.push_back({std::move(point), channel->CommittedPos(), channel->CommittedSeq(),
                         channel->PublishedPos(), open ? channel->OpenRecordPos() : 0});
    }
    void LookAsCaller(std::string point, bool open) {
        if (run == nullptr) {
            Look(std::move(point), open);
            return;
        }
        views.push_back({std::move(point), run->CommittedPos(), run->CommittedSeq(),
                         channel->PublishedPos(), open ? run->OpenRecordPos() : 0});
    }
    // `count` 16-byte records, taken by the back on this thread when `take`.
    void Fill(u32 count, bool take) {
        for (u32 i = 0; i < count; ++i) {
            channel->EmitClearState();
        }
        if (take) {
            channel->Publish();
            for (u32 i = 0; i < count; ++i) {
                const RecordHeader* header = channel->Next();
                ASSERT_NE(header, nullptr);
                channel->Done(header);
            }
        }
    }
};

// The scene of TheFrontStateAroundPaddingIsWhatHooksAndTheBackSee: 3,000
// records, then a 32 KiB record behind padding, written through the channel
// or a run of it; the views taken by the hooks and the caller.
void LookAroundPadding(bool wait, bool draw_hook, bool through_run,
                       const std::vector<FrontView>& expected) {
    constexpr u64 kPad = kSmallRing;
    constexpr u64 kBig = 32768;
    Channel channel{kSmallRing};
    PaddingScene scene;
    scene.channel = &channel;
    const auto publish = [](void* context) {
        auto& seen = *static_cast<PaddingScene*>(context);
        seen.Look("publish hook", false);
        seen.hooked.store(true);
    };
    const auto draw = [](void* context, u64 position) {
        auto& seen = *static_cast<PaddingScene*>(context);
        seen.Look("draw hook at " + std::to_string(position), false);
    };
    std::vector<u64> back_seen;
    std::jthread back;
    if (wait) {
        back = std::jthread{[&] {
            while (!scene.hooked.load()) {
                std::this_thread::yield();
            }
            for (u32 taken = 0; taken < 3001;) {
                const RecordHeader* header = channel.Next();
                if (header == nullptr) {
                    std::this_thread::yield();
                    continue;
                }
                if (header->Type() != RecordType::ClearState) {
                    back_seen.push_back(channel.ReadPos());
                    back_seen.push_back(header->seq);
                }
                ++taken;
                channel.Done(header);
            }
        }};
    }
    std::optional<Channel::Run> run;
    if (through_run) {
        // The hooks are the channel's configuration: set before the run.
        channel.SetHooks(draw_hook ? +draw : nullptr, wait ? +publish : nullptr, &scene);
        run.emplace(channel);
        scene.run = &*run;
        for (u32 i = 0; i < 3000; ++i) {
            run->Reserve(RecordType::ClearState, 0);
            run->Commit();
        }
        if (!wait) {
            run->Publish();
            for (u32 i = 0; i < 3000; ++i) {
                const RecordHeader* header = channel.Next();
                ASSERT_NE(header, nullptr);
                channel.Done(header);
            }
        }
    } else {
        scene.Fill(3000, !wait);
        channel.SetHooks(draw_hook ? +draw : nullptr, wait ? +publish : nullptr, &scene);
    }
    const auto type = draw_hook ? RecordType::Draw : RecordType::Callable;
    run ? run->Reserve(type, kBig - 16) : channel.Reserve(type, kBig - 16);
    scene.LookAsCaller("open", true);
    run ? run->Commit() : channel.Commit();
    scene.LookAsCaller("committed", false);
    if (wait) {
        run ? run->Publish() : channel.Publish();
        back.join();
        // The back finds the record past the padding, in sequence.
        EXPECT_EQ(back_seen, (std::vector<u64>{kPad, 3001}));
    } else {
        run ? run->Reserve(RecordType::ClearState, 0) : channel.Reserve(RecordType::ClearState, 0);
        scene.LookAsCaller("next open", true);
        run ? run->Commit() : channel.Commit();
        scene.LookAsCaller("next committed", false);
    }
    run.reset();
    EXPECT_EQ(scene.views, expected);
    EXPECT_EQ(channel.GetStats().records, wait ? 3001u : 3002u);
    // Once the run has ended the channel's own view is the run's last one.
    EXPECT_EQ(channel.CommittedPos(), expected.back().committed_pos);
    EXPECT_EQ(channel.CommittedSeq(), expected.back().committed_seq);
}

TEST(SplitChannel, TheFrontStateAroundPaddingIsWhatHooksAndTheBackSee) {
    // 48,000 bytes of records; the 32 KiB record behind them goes behind
    // 17,536 bytes of padding, at 65,536.
    constexpr u64 kPad = kSmallRing;
    constexpr u64 kBig = 32768;
    struct Case {
        const char* name;
        // The back takes nothing until the publish hook has run, so the
        // front waits for space between the padding and the record.
        bool wait;
        bool draw_hook;
        std::vector<FrontView> expected;
    };
    const std::vector<Case> cases{
        {"a record opened after padding",
         false,
         false,
         {{"open", 48000, 3000, 48000, kPad},
          {"committed", kPad + kBig, 3001, 48000, 0},
          {"next open", kPad + kBig, 3001, 48000, kPad + kBig},
          {"next committed", kPad + kBig + 16, 3002, 48000, 0}}},
        {"a publish while waiting for space between padding and open",
         true,
         false,
         {{"publish hook", 48000, 3000, 0, 0},
          {"open", 48000, 3000, 48000, kPad},
          {"committed", kPad + kBig, 3001, 48000, 0},
          {"publish hook", kPad + kBig, 3001, 48000, 0}}},
        {"the same with a draw hook at the commit",
         true,
         true,
         {{"publish hook", 48000, 3000, 0, 0},
          {"open", 48000, 3000, 48000, kPad},
          {"draw hook at 65536", kPad + kBig, 3001, 48000, 0},
          {"committed", kPad + kBig, 3001, 48000, 0},
          {"publish hook", kPad + kBig, 3001, 48000, 0}}},
    };
    // Each case also through a run of the channel opened before the fill:
    // the hooks, the back and the caller see the same.
    for (const bool through_run : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.name << (through_run ? ", through a run" : ""));
            LookAroundPadding(c.wait, c.draw_hook, through_run, c.expected);
        }
    }
}
// A batched register record behind padding, grown by a run appended to
// it: the committed end follows the growth, the sequence stays, and the
// next record opens at the grown end.
TEST(SplitChannel, ARegisterRecordBehindPaddingGrowsInPlace) {
    Channel channel{kSmallRing};
    channel.SetRegBatch(true);
    PaddingScene scene;
    scene.channel = &channel;
    // 64,000 bytes taken by the back: a 400-register run (1,632 bytes)
    // goes behind 1,536 bytes of padding.
    scene.Fill(4000, true);
    const std::vector<u32> values(400, 9);
    channel.EmitRegWrite(0xA000, values.data(), 400);
    scene.Look("run", false);
    channel.EmitRegWrite(0xA400, values.data(), 2);
    scene.Look("appended", false);
    channel.Reserve(RecordType::ClearState, 0);
    scene.Look("open", true);
    channel.Commit();
    scene.Look("committed", false);
    constexpr u64 kPad = kSmallRing;
    const std::vector<FrontView> expected{{"run", kPad + 1632, 4001, 64000, 0},
                                          {"appended", kPad + 1648, 4001, 64000, 0},
                                          {"open", kPad + 1648, 4001, 64000, kPad + 1648},
                                          {"committed", kPad + 1664, 4002, 64000, 0}};
    EXPECT_EQ(scene.views, expected);
    EXPECT_EQ(channel.GetStats().reg_appends, 1u);
    RecordHeader header;
    std::memcpy(&header, channel.RingAt(kPad), sizeof(header));
    EXPECT_EQ(header.size, 1648u);
    EXPECT_EQ(header.seq, 4001u);
}

TEST(SplitChannel, TheLargestRecordIsHalfTheRing) {
    Channel channel{kSmallRing};
    channel.Reserve(RecordType::Callable, kSmallRing / 2 - 16);
    channel.Commit();
    EXPECT_EQ(channel.GetStats().bytes, kSmallRing / 2);
    EXPECT_FATAL(
        {
            Channel other{kSmallRing};
            other.Reserve(RecordType::Callable, kSmallRing / 2 - 15);
        },
        "CP split record of 32784 bytes does not fit the ring");
}

TEST(SplitChannel, TheRingSizeIsAPowerOfTwoOfAtLeast64KiB) {
    for (const u32 bytes : {1000u, 32768u, 3u << 16}) {
        EXPECT_FATAL({ Channel channel{bytes}; },
                     "CP split ring size must be a power of two >= 64 KB")
            << bytes;
    }
    EXPECT_FATAL(
        {
            Channel channel{kSmallRing};
            channel.Reserve(RecordType::ClearState, 0);
            channel.Reserve(RecordType::ClearState, 0);
        },
        "CP split: Reserve before the previous record was committed");
}

TEST(SplitChannel, RegisterWritesMergeUntilPublishedAndWithin4KiB) {
    Channel channel{kSmallRing};
    channel.SetRegBatch(true);
    const std::vector<u32> values(400, 7);
    channel.EmitRegWrite(0xA000, values.data(), 2);
    channel.EmitRegWrite(0xA010, values.data(), 3);
    EXPECT_EQ(channel.GetStats().records, 1u);
    EXPECT_EQ(channel.GetStats().reg_appends, 1u);
    // Header, two runs (16 and 20 bytes) and the terminator: one record.
    RecordHeader header;
    std::memcpy(&header, channel.RingAt(0), sizeof(header));
    EXPECT_EQ(header.size, 64u);
    // The bytes statistic follows the record's growth.
    EXPECT_EQ(channel.GetStats().bytes, 64u);
    // Three 400-register runs pass 4 KiB: the third opens a new record.
    channel.EmitRegWrite(0xA100, values.data(), 400);
    channel.EmitRegWrite(0xA400, values.data(), 400);
    channel.EmitRegWrite(0xA800, values.data(), 400);
    EXPECT_EQ(channel.GetStats().records, 2u);
    // Once published, the record is the back's: a new one.
    channel.Publish();
    channel.EmitRegWrite(0xAC00, values.data(), 1);
    EXPECT_EQ(channel.GetStats().records, 3u);
}

TEST(SplitChannel, ARunThatFillsItsRecordHasNoTerminator) {
    Channel channel{kSmallRing};
    // Fill the ring's next 16 bytes with a marker first.
    const u32 values[2] = {5, 6};
    channel.EmitClearState();
    channel.EmitRegWrite(0xA000, values, 2);
    channel.EmitClearState();
    RecordHeader header;
    std::memcpy(&header, channel.RingAt(16), sizeof(header));
    EXPECT_EQ(header.size, 32u);
    RecordHeader next;
    std::memcpy(&next, channel.RingAt(48), sizeof(next));
    EXPECT_EQ(next.Type(), RecordType::ClearState);
    EXPECT_EQ(next.seq, 3u);
    // Count 3 leaves room: the record carries an 8-byte terminator.
    channel.EmitRegWrite(0xA000, values, 1);
    u32 words[8];
    std::memcpy(words, channel.RingAt(64), sizeof(words));
    EXPECT_EQ(words[4], 0xA000u);
    EXPECT_EQ(words[5], 1u);
    EXPECT_EQ(words[7], 0u);
}

// Register writes take an inline path when nothing watches or batches
// them; a record tap sends the same writes down the general one. Both
// leave the same records, also where a record meets the ring end.
TEST(SplitChannel, InlineRegisterWritesMatchTheGeneralPath) {
    std::vector<u32> values(2048);
    for (u32 i = 0; i < values.size(); ++i) {
        values[i] = 0x1000'0000u + i * 7;
    }
    constexpr u32 kCounts[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 40, 1024};
    struct Result {
        std::vector<u8> bytes;
        Channel::Stats stats;
        u64 seq = 0;
        std::vector<u8> wrapped;
        std::vector<u8> padding;
    };
    const auto run = [&](bool general) {
        Channel channel{kSmallRing};
        std::vector<u64> tapped;
        if (general) {
            channel.SetRecordTap(&tapped, [](std::vector<u64>&, const RecordHeader&) {});
        }
        BackThread back{channel};
        Result result;
        for (const u32 count : kCounts) {
            channel.EmitRegWrite(0xA000 + count, values.data() + count, count);
        }
        const u64 end = channel.CommittedPos();
        result.bytes.assign(channel.RingAt(0), channel.RingAt(0) + end);
        result.stats = channel.GetStats();
        result.seq = channel.CommittedSeq();
        // Fillers up to 32 bytes before the ring end; once the back has
        // taken everything, a 48-byte record goes behind padding.
        const u64 rest = kSmallRing - 32 - end;
        for (const u64 size : {(rest / 2) & ~u64{15}, rest - ((rest / 2) & ~u64{15})}) {
            channel.Reserve(RecordType::ClearState, static_cast<u32>(size - sizeof(RecordHeader)));
            channel.Commit();
        }
        channel.Sync(DrainReason::IdleTail);
        channel.EmitRegWrite(0xA123, values.data() + 3, 5);
        result.padding.assign(channel.RingAt(kSmallRing - 32),
                              channel.RingAt(kSmallRing - 32) + 32);
        result.wrapped.assign(channel.RingAt(0), channel.RingAt(0) + 48);
        EXPECT_EQ(channel.CommittedPos(), u64{kSmallRing} + 48) << general;
        EXPECT_EQ(channel.CommittedSeq(), result.seq + 3) << general;
        channel.FrontExited();
        return result;
    };
    const Result inline_path = run(false);
    const Result general = run(true);
    EXPECT_EQ(inline_path.bytes, general.bytes);
    EXPECT_EQ(inline_path.seq, std::size(kCounts));
    EXPECT_EQ(inline_path.seq, general.seq);
    EXPECT_EQ(inline_path.stats.records, general.stats.records);
    EXPECT_EQ(inline_path.stats.bytes, general.stats.bytes);
    EXPECT_EQ(inline_path.wrapped, general.wrapped);
    EXPECT_EQ(inline_path.padding, general.padding);
    // The first record holds one run of one value, the third three.
    u32 words[24];
    std::memcpy(words, inline_path.bytes.data(), sizeof(words));
    EXPECT_EQ(words[1], 32u);
    EXPECT_EQ(words[4], 0xA001u);
    EXPECT_EQ(words[5], 1u);
    EXPECT_EQ(words[6], values[1]);
    EXPECT_EQ(words[17], 48u);
    EXPECT_EQ(words[20], 0xA003u);
    EXPECT_EQ(words[21], 3u);
    EXPECT_EQ(words[22], values[3]);
    RecordHeader pad;
    std::memcpy(&pad, inline_path.padding.data(), sizeof(pad));
    EXPECT_EQ(pad.Type(), RecordType::Padding);
    EXPECT_EQ(pad.size, 32u);
}

// The inline register path ends its records at most at the end of the
// ring's lap and at the end of the space the back's last known done
// position leaves, whichever comes first; a record past either goes the
// general way (padding, a wait for space), and so does the first after a
// record of another kind ended the lap. Each step lands where the general
// path (a record tap on) puts it, and both leave the same ring.
TEST(SplitChannel, TheInlineRegisterPathStopsAtTheLapEndAndTheSpaceLeft) {
    constexpr u64 kCap = kSmallRing;
    enum class Op { Fill, Take, Reg };
    struct Step {
        Op op;
        // Fill: filler records up to this position. Take: the back takes
        // the records before it. Reg: the values of the run.
        u64 value;
        // Reg: where its record starts, whether 32 bytes of padding go
        // before it, and whether the front had to look for space.
        u64 start = 0;
        bool padded = false;
        bool waited = false;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases{
        {"a record ending at the ring's end, then one on the next lap",
         {{Op::Fill, kCap - 32},
          {Op::Reg, 1, kCap - 32},
          {Op::Take, kCap},
          {Op::Reg, 1, kCap, false, true},
          {Op::Reg, 3, kCap + 32}}},
        {"a record 16 bytes past the ring's end goes behind padding",
         {{Op::Fill, kCap - 32},
          {Op::Take, 4096},
          {Op::Reg, 3, kCap, true, true},
          {Op::Reg, 1, kCap + 48}}},
        {"a filler ends the lap: the next run takes the general path",
         {{Op::Fill, kCap}, {Op::Take, 8192}, {Op::Reg, 2, kCap, false, true}}},
        {"a record ending where the space left ends, then one past it",
         {{Op::Fill, kCap},
          {Op::Take, 4096},
          {Op::Reg, 1, kCap, false, true},
          {Op::Fill, kCap + 4096 - 32},
          {Op::Reg, 1, kCap + 4096 - 32},
          {Op::Take, kCap + 4096},
          {Op::Reg, 1, kCap + 4096, false, true},
          {Op::Reg, 1, kCap + 4096 + 32}}},
        {"a record past the ring's end while the space left reaches beyond it",
         {{Op::Fill, kCap},
          {Op::Take, 4096},
          {Op::Reg, 1, kCap, false, true},
          {Op::Take, kCap + 32},
          {Op::Fill, kCap + 4096},
          {Op::Reg, 1, kCap + 4096, false, true},
          {Op::Take, kCap + 4096 + 32},
          {Op::Fill, 2 * kCap - 32},
          {Op::Reg, 3, 2 * kCap, true, true}}},
    };
    const std::vector<u32> values{0x51, 0x52, 0x53};
    struct Result {
        std::vector<u8> ring;
        u64 end = 0;
        u64 seq = 0;
        Channel::Stats stats;
    };
    const auto run = [&](const Case& c, bool general) -> Result {
        Channel channel{kSmallRing};
        std::vector<u64> tapped;
        if (general) {
            channel.SetRecordTap(&tapped, [](std::vector<u64>&, const RecordHeader&) {});
        }
        u64 reg = 0xA000;
        for (const Step& step : c.steps) {
            SCOPED_TRACE(::testing::Message() << "step at " << channel.CommittedPos());
            switch (step.op) {
            case Op::Fill:
                // Records of at most 4 KiB that never cross the lap's end.
                while (channel.CommittedPos() < step.value) {
                    const u64 left = step.value - channel.CommittedPos();
                    const u64 to_end = kCap - (channel.CommittedPos() & (kCap - 1));
                    const u64 size = std::min({left, to_end, u64{4096}});
                    channel.Reserve(RecordType::ClearState, static_cast<u32>(size - 16));
                    channel.Commit();
                }
                EXPECT_EQ(channel.CommittedPos(), step.value);
                break;
            case Op::Take:
                channel.Publish();
                while (channel.ReadPos() < step.value) {
                    const RecordHeader* header = channel.Next();
                    if (header == nullptr) {
                        ADD_FAILURE() << "nothing published before " << step.value;
                        break;
                    }
                    channel.Done(header);
                }
                EXPECT_EQ(channel.ReadPos(), step.value);
                break;
            case Op::Reg: {
                const u64 waits = channel.GetStats().full_waits;
                const u64 seq = channel.CommittedSeq();
                const u32 count = static_cast<u32>(step.value);
                channel.EmitRegWrite(static_cast<u32>(reg), values.data(), count);
                const u64 size = (8 + 4 * u64{count} + 16 + 15) & ~u64{15};
                EXPECT_EQ(channel.CommittedPos(), step.start + size);
                EXPECT_EQ(channel.CommittedSeq(), seq + 1);
                EXPECT_EQ(channel.GetStats().full_waits, waits + (step.waited ? 1 : 0));
                RecordHeader header;
                std::memcpy(&header, channel.RingAt(step.start), sizeof(header));
                EXPECT_EQ(header.Type(), RecordType::RegWrites);
                EXPECT_EQ(header.size, size);
                EXPECT_EQ(header.seq, seq + 1);
                u32 run_words[2];
                std::memcpy(run_words, channel.RingAt(step.start + 16), sizeof(run_words));
                EXPECT_EQ(run_words[0], reg);
                EXPECT_EQ(run_words[1], count);
                if (step.padded) {
                    RecordHeader pad;
                    std::memcpy(&pad, channel.RingAt(step.start - 32), sizeof(pad));
                    EXPECT_EQ(pad.Type(), RecordType::Padding);
                    EXPECT_EQ(pad.size, 32u);
                }
                reg += 0x10;
                break;
            }
            }
        }
        Result result;
        result.ring.assign(channel.RingAt(0), channel.RingAt(0) + kCap);
        result.end = channel.CommittedPos();
        result.seq = channel.CommittedSeq();
        result.stats = channel.GetStats();
        return result;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result inline_path = run(c, false);
        const Result general = run(c, true);
        EXPECT_EQ(inline_path.ring, general.ring);
        EXPECT_EQ(inline_path.end, general.end);
        EXPECT_EQ(inline_path.seq, general.seq);
        EXPECT_EQ(inline_path.stats.records, general.stats.records);
        EXPECT_EQ(inline_path.stats.bytes, general.stats.bytes);
        EXPECT_EQ(inline_path.stats.full_waits, general.stats.full_waits);
    }
}

// Runs written as one lot make the record register batching grows from the
// same runs written one by one: the same header, runs, values and
// terminator. With a tap or a hold on, a lot goes one by one, as single
// writes do; at the ring's end it goes whole behind padding.
// The sequence number in a record's bytes.
u64 RecordHeaderSeq(const std::vector<u8>& bytes) {
    RecordHeader header;
    std::memcpy(&header, bytes.data(), sizeof(header));
    return header.seq;
}

TEST(SplitChannel, RunsWrittenAsOneLotMakeTheRecordBatchingGrowsFromThem) {
    using RegRun = Channel::RegRun;
    std::vector<u32> file(AmdGpu::kNumRegs);
    for (u32 i = 0; i < file.size(); ++i) {
        file[i] = 0x7000'0000u + i * 3;
    }
    struct Case {
        const char* name;
        std::vector<RegRun> runs;
        void (*lot)(Channel&, const u32*);
        // The record's size: with 8 bytes or more after the runs it ends in
        // a terminator.
        u32 size;
    };
    const std::vector<Case> cases{
        {"one run of one",
         {{0xA29E, 1}},
         [](Channel& c, const u32* f) {
             c.EmitRegWriteRuns<RegRun{0xA29E, 1}>(f);
         },
         32},
        {"two single registers (a terminator)",
         {{0xC24C, 1}, {0xA1FC, 1}},
         [](Channel& c, const u32* f) {
             c.EmitRegWriteRuns<RegRun{0xC24C, 1}, RegRun{0xA1FC, 1}>(f);
         },
         48},
        {"three single registers (no terminator)",
         {{0xA29E, 1}, {0xC24C, 1}, {0xA1FC, 1}},
         [](Channel& c, const u32* f) {
             c.EmitRegWriteRuns<RegRun{0xA29E, 1}, RegRun{0xC24C, 1}, RegRun{0xA1FC, 1}>(f);
         },
         64},
        {"an indexed draw's four runs",
         {{0xA29E, 1}, {0xA1F9, 2}, {0xC24C, 1}, {0xA1FC, 1}},
         [](Channel& c, const u32* f) {
             c.EmitRegWriteRuns<RegRun{0xA29E, 1}, RegRun{0xA1F9, 2}, RegRun{0xC24C, 1},
                                RegRun{0xA1FC, 1}>(f);
         },
         80},
        {"the file's last registers",
         {{AmdGpu::kNumRegs - 4, 4}},
         [](Channel& c, const u32* f) {
             c.EmitRegWriteRuns<RegRun{AmdGpu::kNumRegs - 4, 4}>(f);
         },
         48},
    };
    const auto record = [](const Channel& channel, u64 start) {
        RecordHeader header;
        std::memcpy(&header, channel.RingAt(start), sizeof(header));
        return std::vector<u8>(channel.RingAt(start), channel.RingAt(start) + header.size);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A register record before the lot, so that both start past 0.
        Channel lot{kSmallRing};
        lot.EmitRegWrite(0x2C0B, file.data() + 0x2C0B, 3);
        c.lot(lot, file.data());
        Channel batched{kSmallRing};
        batched.EmitRegWrite(0x2C0B, file.data() + 0x2C0B, 3);
        batched.SetRegBatch(true);
        for (const RegRun& run : c.runs) {
            batched.EmitRegWrite(run.reg, file.data() + run.reg, run.count);
        }
        EXPECT_EQ(batched.GetStats().reg_appends, c.runs.size() - 1);
        EXPECT_EQ(lot.CommittedPos(), 48 + c.size);
        EXPECT_EQ(lot.CommittedSeq(), 2u);
        EXPECT_EQ(record(lot, 48), record(batched, 48));
        EXPECT_EQ(record(lot, 48).size(), c.size);

        // A tap sees each value as the runs written one by one give it.
        std::vector<u64> tapped_lot;
        std::vector<u64> tapped_single;
        Channel tap_lot{kSmallRing};
        Channel tap_single{kSmallRing};
        const auto tap_fn = [](std::vector<u64>&, const RecordHeader&) {};
        tap_lot.SetRecordTap(&tapped_lot, tap_fn);
        tap_single.SetRecordTap(&tapped_single, tap_fn);
        c.lot(tap_lot, file.data());
        for (const RegRun& run : c.runs) {
            tap_single.EmitRegWrite(run.reg, file.data() + run.reg, run.count);
        }
        EXPECT_EQ(tapped_lot, tapped_single);
        EXPECT_EQ(tap_lot.CommittedSeq(), c.runs.size());
        EXPECT_EQ(
            std::vector<u8>(tap_lot.RingAt(0), tap_lot.RingAt(tap_lot.CommittedPos())),
            std::vector<u8>(tap_single.RingAt(0), tap_single.RingAt(tap_single.CommittedPos())));

        // A hold keeps the runs; its flush writes them one by one.
        Channel held{kSmallRing};
        held.BeginHold();
        c.lot(held, file.data());
        EXPECT_EQ(held.CommittedPos(), 0u);
        held.FlushHold();
        EXPECT_EQ(held.CommittedSeq(), c.runs.size());

        // 32 bytes before the ring's end (the back has taken the start):
        // padding, then the lot whole at the next lap.
        Channel edge{kSmallRing};
        while (edge.CommittedPos() < kSmallRing - 32) {
            const u64 size = std::min<u64>(kSmallRing - 32 - edge.CommittedPos(), 4096);
            edge.Reserve(RecordType::ClearState, static_cast<u32>(size - 16));
            edge.Commit();
        }
        edge.Publish();
        while (edge.ReadPos() < 4096) {
            edge.Done(edge.Next());
        }
        const u64 seq = edge.CommittedSeq();
        c.lot(edge, file.data());
        EXPECT_EQ(edge.CommittedSeq(), seq + 1);
        const bool fits = c.size <= 32;
        const u64 at = fits ? kSmallRing - 32 : kSmallRing;
        EXPECT_EQ(edge.CommittedPos(), at + c.size);
        EXPECT_EQ(edge.GetStats().full_waits, fits ? 0u : 1u);
        if (!fits) {
            RecordHeader pad;
            std::memcpy(&pad, edge.RingAt(kSmallRing - 32), sizeof(pad));
            EXPECT_EQ(pad.Type(), RecordType::Padding);
            EXPECT_EQ(pad.size, 32u);
        }
        // The same record but for its sequence number.
        std::vector<u8> moved = record(edge, at);
        std::vector<u8> expected = record(lot, 48);
        ASSERT_EQ(moved.size(), expected.size());
        EXPECT_EQ(RecordHeaderSeq(moved), seq + 1);
        std::memset(moved.data() + 8, 0, 8);
        std::memset(expected.data() + 8, 0, 8);
        EXPECT_EQ(moved, expected);
    }
}

// A register write meets whatever is installed on the channel when it is
// written (a tap, the record index, a draw hook, a hold, register
// batching), and once it is removed the next write is a plain record: the
// header, the run and its values where the previous record ended.
TEST(SplitChannel, ARegisterWriteMeetsWhatIsInstalledWhenItIsWritten) {
    struct Seen {
        std::vector<u64> tapped;
        std::vector<u64> tapped_seqs;
        std::vector<u64> draws;
    };
    static Seen* seen = nullptr;
    const auto tap = [](std::vector<u64>&, const RecordHeader& header) {
        seen->tapped_seqs.push_back(header.seq);
    };
    const auto draw = [](void*, u64 position) { seen->draws.push_back(position); };
    constexpr u32 kValues[] = {0x11, 0x22, 0x33};
    struct Case {
        const char* name;
        void (*install)(Channel&, Seen&, Channel::TapFn, Channel::DrawHook);
        void (*remove)(Channel&);
        // After two writes of 2 and 1 registers while installed: the ring's
        // committed end and sequence, register appends, and what was seen.
        u64 end;
        u64 seq;
        u64 appends;
        std::vector<u64> tapped;
        u64 indexed;
    };
    const std::vector<Case> cases{
        {"record tap",
         [](Channel& c, Seen& s, Channel::TapFn t, Channel::DrawHook) {
             c.SetRecordTap(&s.tapped, t);
         },
         [](Channel& c) { c.SetRecordTap(nullptr, nullptr); },
         64,
         2,
         0,
         // Each value with its register and the register marker; the tap
         // function is not called for register records.
         {0x11 | u64{0xA010} << 32 | u64{1} << 56, 0x22 | u64{0xA011} << 32 | u64{1} << 56,
          0x11 | u64{0xA020} << 32 | u64{1} << 56},
         0},
        {"record index",
         [](Channel& c, Seen&, Channel::TapFn, Channel::DrawHook) {
             c.EnableRecordIndex();
             c.SetIndexOn(true);
         },
         [](Channel& c) { c.SetIndexOn(false); },
         64,
         2,
         0,
         {},
         2},
        {"draw hook",
         [](Channel& c, Seen&, Channel::TapFn, Channel::DrawHook d) {
             c.SetHooks(d, nullptr, nullptr);
         },
         [](Channel& c) { c.SetHooks(nullptr, nullptr, nullptr); },
         64,
         2,
         0,
         {},
         0},
        // Held writes reach the ring only when the hold is flushed.
        {"hold",
         [](Channel& c, Seen&, Channel::TapFn, Channel::DrawHook) { c.BeginHold(); },
         [](Channel& c) { c.FlushHold(); },
         0,
         0,
         0,
         {},
         0},
        // The second run joins the first record.
        {"register batching",
         [](Channel& c, Seen&, Channel::TapFn, Channel::DrawHook) { c.SetRegBatch(true); },
         [](Channel& c) { c.SetRegBatch(false); },
         48,
         1,
         1,
         {},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Seen local;
        seen = &local;
        Channel channel{kSmallRing};
        c.install(channel, local, tap, draw);
        channel.EmitRegWrite(0xA010, kValues, 2);
        channel.EmitRegWrite(0xA020, kValues, 1);
        EXPECT_EQ(channel.CommittedPos(), c.end);
        EXPECT_EQ(channel.CommittedSeq(), c.seq);
        EXPECT_EQ(channel.GetStats().reg_appends, c.appends);
        EXPECT_EQ(local.tapped, c.tapped);
        EXPECT_TRUE(local.tapped_seqs.empty());
        EXPECT_TRUE(local.draws.empty());
        ASSERT_EQ(channel.IndexHead(), c.indexed);
        for (u64 i = 0; i < c.indexed; ++i) {
            EXPECT_EQ(channel.IndexAt(i).pos, 32 * i);
            EXPECT_EQ(channel.IndexAt(i).seq, i + 1);
            EXPECT_EQ(channel.IndexAt(i).type, static_cast<u16>(RecordType::RegWrites));
        }
        c.remove(channel);
        // A flushed hold has replayed its two writes as two records.
        const u64 start = channel.CommittedPos();
        const u64 seq = channel.CommittedSeq();
        channel.EmitRegWrite(0xA030, kValues, 3);
        EXPECT_EQ(channel.CommittedPos(), start + 48);
        EXPECT_EQ(channel.CommittedSeq(), seq + 1);
        RecordHeader header;
        std::memcpy(&header, channel.RingAt(start), sizeof(header));
        EXPECT_EQ(header.Type(), RecordType::RegWrites);
        EXPECT_EQ(header.flags, 0u);
        EXPECT_EQ(header.size, 48u);
        EXPECT_EQ(header.seq, seq + 1);
        u32 words[6];
        std::memcpy(words, channel.RingAt(start + 16), sizeof(words));
        EXPECT_EQ(words[0], 0xA030u);
        EXPECT_EQ(words[1], 3u);
        EXPECT_EQ(words[2], 0x11u);
        EXPECT_EQ(words[3], 0x22u);
        EXPECT_EQ(words[4], 0x33u);
        // The terminator: 8 bytes are left after the run.
        EXPECT_EQ(words[5], 0u);
        // Nothing removed sees the last write.
        EXPECT_EQ(local.tapped, c.tapped);
        EXPECT_EQ(channel.IndexHead(), c.indexed);
        EXPECT_TRUE(local.draws.empty());
        EXPECT_EQ(channel.GetStats().reg_appends, c.appends);
    }
    seen = nullptr;
}

// Each header field as the back reads it, for records opened by type,
// flags and payload size and for register runs, in order.
TEST(SplitChannel, HeadersCarryTypeFlagsSizeAndSequence) {
    struct Case {
        RecordType type;
        u16 flags;
        u32 payload;
        u32 reg_count; // a register run of this many values when not 0
        u32 size;
    };
    constexpr Case kCases[] = {
        {RecordType::ClearState, 0, 0, 0, 16},
        {RecordType::Packet, 0xFFFF, 4, 0, 32},
        {RecordType::Extent, 0x8001, 8, 0, 32},
        {RecordType::Draw, 0x0102, 17, 0, 48},
        {RecordType::RegWrites, 0, 0, 1, 32},
        {RecordType::RegWrites, 0, 0, 2, 32},
        {RecordType::RegWrites, 0, 0, 3, 48},
        {RecordType::JobEnd, 0x00F0, 4080, 0, 4096},
        {RecordType::RegWrites, 0, 0, 16, 96},
        // The largest record a ring takes, every flag set.
        {RecordType::JobEnd, 0xFFFF, kSmallRing / 2 - 31, 0, kSmallRing / 2},
    };
    std::vector<u32> values(16);
    for (u32 i = 0; i < values.size(); ++i) {
        values[i] = 0xC0DE'0000u + i;
    }
    Channel channel{kSmallRing};
    for (const Case& c : kCases) {
        if (c.reg_count != 0) {
            channel.EmitRegWrite(0xA100 + c.reg_count, values.data(), c.reg_count);
        } else {
            std::memset(channel.Reserve(c.type, c.payload, c.flags), 0x77, c.payload);
            channel.Commit();
        }
    }
    channel.Publish();
    u64 seq = 0;
    for (const Case& c : kCases) {
        const RecordHeader* header = channel.Next();
        ASSERT_NE(header, nullptr) << seq;
        EXPECT_EQ(header->Type(), c.type) << seq;
        EXPECT_EQ(header->flags, c.flags) << seq;
        EXPECT_EQ(header->size, c.size) << seq;
        EXPECT_EQ(header->seq, ++seq);
        if (c.reg_count != 0) {
            u32 run[2];
            std::memcpy(run, header->Payload(), sizeof(run));
            EXPECT_EQ(run[0], 0xA100 + c.reg_count) << seq;
            EXPECT_EQ(run[1], c.reg_count) << seq;
            EXPECT_EQ(std::memcmp(header->Payload() + 8, values.data(), c.reg_count * 4), 0) << seq;
        } else if (c.payload != 0) {
            EXPECT_EQ(header->Payload()[c.payload - 1], 0x77) << seq;
        }
        channel.Done(header);
    }
    EXPECT_EQ(channel.Next(), nullptr);
    EXPECT_EQ(channel.DoneSeq(), std::size(kCases));
}

// Headers and register runs at the ring's end: a record that ends on the
// last byte is written whole there, one that does not fit goes to the
// ring's start behind padding; either way its header fields, run and
// values read back as written, and the record after it follows in order.
TEST(SplitChannel, HeadersAndRunsAtTheRingsEndReadBackWhole) {
    struct Case {
        u32 left;      // bytes left before the ring's end
        u32 payload;   // a Packet record's payload when reg_count is 0
        u32 reg_count; // a register run of this many values when not 0
    };
    constexpr Case kCases[] = {
        {16, 0, 0}, {32, 16, 0}, {32, 17, 0}, {48, 32, 0}, {16, 4, 0},  {32, 0, 1},
        {32, 0, 2}, {48, 0, 3},  {32, 0, 3},  {96, 0, 16}, {80, 0, 16}, {16, 0, 1},
    };
    std::vector<u32> values(16);
    for (u32 i = 0; i < values.size(); ++i) {
        values[i] = 0xFACE'0000u + i;
    }
    for (const Case& c : kCases) {
        SCOPED_TRACE(::testing::Message() << c.left << " bytes left, payload " << c.payload
                                          << ", run of " << c.reg_count);
        Channel channel{kSmallRing};
        const u32 fill = (kSmallRing - c.left) / 16;
        for (u32 i = 0; i < fill; ++i) {
            channel.Reserve(RecordType::ClearState, 0);
            channel.Commit();
        }
        channel.Publish();
        for (u32 i = 0; i < fill; ++i) {
            const RecordHeader* header = channel.Next();
            ASSERT_NE(header, nullptr);
            channel.Done(header);
        }
        if (c.reg_count != 0) {
            channel.EmitRegWrite(0xA200, values.data(), c.reg_count);
        } else {
            std::memset(channel.Reserve(RecordType::Packet, c.payload, 0x1234), 0x5A, c.payload);
            channel.Commit();
        }
        channel.Reserve(RecordType::ClearState, 0, 0x4321);
        channel.Commit();
        channel.Publish();
        const RecordHeader* header = channel.Next();
        ASSERT_NE(header, nullptr);
        EXPECT_EQ(header->seq, fill + 1u);
        const auto at = reinterpret_cast<const u8*>(header) - channel.RingAt(0);
        EXPECT_TRUE(at == kSmallRing - c.left || at == 0) << at;
        EXPECT_LE(at + header->size, u64{kSmallRing});
        if (c.reg_count != 0) {
            EXPECT_EQ(header->Type(), RecordType::RegWrites);
            u32 run[2];
            std::memcpy(run, header->Payload(), sizeof(run));
            EXPECT_EQ(run[0], 0xA200u);
            EXPECT_EQ(run[1], c.reg_count);
            EXPECT_EQ(std::memcmp(header->Payload() + 8, values.data(), c.reg_count * 4), 0);
        } else {
            EXPECT_EQ(header->Type(), RecordType::Packet);
            EXPECT_EQ(header->flags, 0x1234);
            for (u32 i = 0; i < c.payload; ++i) {
                EXPECT_EQ(header->Payload()[i], 0x5A) << i;
            }
        }
        channel.Done(header);
        header = channel.Next();
        ASSERT_NE(header, nullptr);
        EXPECT_EQ(header->Type(), RecordType::ClearState);
        EXPECT_EQ(header->flags, 0x4321);
        EXPECT_EQ(header->seq, fill + 2u);
        channel.Done(header);
        EXPECT_EQ(channel.Next(), nullptr);
        EXPECT_EQ(channel.DoneSeq(), fill + 2u);
    }
}

TEST(SplitChannel, SyncWithNothingOutstandingCountsADrainAndNoWait) {
    Channel channel{kSmallRing};
    EXPECT_EQ(channel.Sync(DrainReason::IdleTail), 0u);
    const auto& stats = channel.GetStats();
    EXPECT_EQ(stats.drains[static_cast<u32>(DrainReason::IdleTail)], 1u);
    EXPECT_EQ(stats.drain_waits[static_cast<u32>(DrainReason::IdleTail)], 0u);
}

TEST(SplitChannel, ADoneBatchCompletesWhenTheBackRunsDry) {
    Channel channel{kSmallRing};
    channel.SetDoneBatch(4);
    for (int i = 0; i < 2; ++i) {
        channel.EmitClearState();
    }
    channel.Publish();
    for (int i = 0; i < 2; ++i) {
        const RecordHeader* header = channel.Next();
        ASSERT_NE(header, nullptr);
        channel.Done(header);
    }
    // Done published it at the published end already; a third record, taken
    // alone, is published when Next finds nothing more.
    EXPECT_EQ(channel.DoneSeq(), 2u);
    channel.SetDoneBatch(4);
    channel.EmitClearState();
    channel.EmitClearState();
    channel.Publish();
    const RecordHeader* header = channel.Next();
    ASSERT_NE(header, nullptr);
    channel.Done(header);
    EXPECT_EQ(channel.DoneSeq(), 2u);
    header = channel.Next();
    channel.Done(header);
    EXPECT_EQ(channel.DoneSeq(), 4u);
    EXPECT_EQ(channel.Next(), nullptr);
    EXPECT_EQ(channel.WaitDone(4), 0u);
}

TEST(SplitChannel, DoneThroughPastThePublishedEndStops) {
    EXPECT_FATAL(
        {
            Channel channel{kSmallRing};
            channel.EmitClearState();
            channel.Publish();
            channel.DoneThrough(32, 2);
        },
        "CpSplit: DoneThrough past the published end");
}

TEST(SplitChannel, AnOverflowingWriteLogDrainsUntilTheBackPassesIt) {
    Channel channel{kSmallRing};
    channel.EmitClearState();
    for (u32 i = 0; i <= Channel::kWriteLog; ++i) {
        channel.NotePostedWrite(0x10000 + u64{i} * 16, 4, true, i, false, 3);
    }
    EXPECT_EQ(channel.GetStats().write_log_overflows, 1u);
    // Unknown from here: every query answers conservatively.
    EXPECT_EQ(channel.OutstandingWriteSeq(0x90000, 0x90004), ~0ull);
    EXPECT_TRUE(channel.BeginGuardCheck(DrainReason::TaskGuard));
    BackThread back{channel};
    EXPECT_TRUE(channel.GuardSpan(0x90000, 0x90004, DrainReason::TaskGuard));
    const auto& stats = channel.GetStats();
    EXPECT_EQ(stats.drains[static_cast<u32>(DrainReason::TaskGuardOvf)], 1u);
    EXPECT_EQ(stats.drains[static_cast<u32>(DrainReason::TaskGuard)], 0u);
    // The back has passed the dropped write: nothing outstanding.
    EXPECT_FALSE(channel.GuardSpan(0x90000, 0x90004, DrainReason::TaskGuard));
    EXPECT_FALSE(channel.BeginGuardCheck(DrainReason::TaskGuard));
    channel.FrontExited();
}

TEST(SplitChannel, GuardSpanDrainsOnlyForAnOverlappingWrite) {
    Channel channel{kSmallRing};
    channel.EmitClearState();
    channel.NotePostedWrite(0x2000, 16, false, 0, false, 3);
    EXPECT_EQ(channel.OutstandingWriteSeq(0x2008, 0x2010), 1u);
    EXPECT_EQ(channel.OutstandingWriteSeq(0x2010, 0x2020), 0u);
    EXPECT_FALSE(channel.GuardSpan(0x3000, 0x3000, DrainReason::PktDmaGuard));
    EXPECT_FALSE(channel.GuardSpan(0x2010, 0x2020, DrainReason::PktDmaGuard));
    BackThread back{channel};
    EXPECT_TRUE(channel.GuardSpan(0x200C, 0x2014, DrainReason::PktDmaGuard));
    EXPECT_EQ(channel.GetStats().drains[static_cast<u32>(DrainReason::PktDmaGuard)], 1u);
    channel.FrontExited();
}

TEST(SplitChannel, NewestWriteValueAnswersOnlyForAnExactKnownWord) {
    Channel channel{kSmallRing};
    channel.SetWriterQueue(5);
    channel.EmitClearState();
    channel.NotePostedWrite(0x1000, 4, true, 0xAB, true, 1);
    channel.NotePostedWrite(0x2000, 8, true, 0xCD, false, 3);
    channel.NotePostedWrite(0x3000, 4, false, 0, false, 4);
    channel.NotePostedWrite(0x4000, 2, true, 0xEF, false, 3);
    struct Case {
        u64 addr;
        bool answers;
        u32 reason;
    };
    const Case cases[] = {
        {0x1000, true, 0},   {0x1002, false, 1},  {0x2000, true, 0},  {0x2004, false, 1},
        {0x3000, false, 64}, {0x4000, false, 48}, {0x5000, false, 1},
    };
    for (const Case& c : cases) {
        u64 seq = 0;
        u32 value = 0;
        bool is_fence = false;
        u32 reason = 0;
        EXPECT_EQ(channel.NewestWriteValue(c.addr, seq, value, is_fence, &reason), c.answers)
            << std::hex << c.addr;
        if (!c.answers) {
            EXPECT_EQ(reason, c.reason) << std::hex << c.addr;
        }
    }
    u64 seq = 0;
    u32 value = 0;
    bool is_fence = false;
    ASSERT_TRUE(channel.NewestWriteValue(0x1000, seq, value, is_fence, nullptr));
    EXPECT_EQ(seq, 1u);
    EXPECT_EQ(value, 0xABu);
    EXPECT_TRUE(is_fence);
    EXPECT_EQ(channel.NewestWriterQueue(0x2004), 5u);
    EXPECT_EQ(channel.NewestWriterQueue(0x9000), 0xFFFFFFFFu);
}

TEST(SplitChannel, TheHoldHookRunsForADrawAndNotForThePassingTypes) {
    Channel channel{kSmallRing};
    struct Seen {
        std::vector<RecordType> types;
    } seen;
    channel.SetHoldHook(
        [](void* context, RecordType type) { static_cast<Seen*>(context)->types.push_back(type); },
        &seen);
    const u32 value = 9;
    channel.BeginHold();
    channel.EmitRegWrite(0xA000, &value, 1);
    channel.EmitExtent(8, 0x100010);
    EXPECT_EQ(channel.GetStats().records, 0u);
    for (const RecordType type : {RecordType::RegWrites, RecordType::Extent, RecordType::Packet,
                                  RecordType::TaskDone, RecordType::LatencyMarker}) {
        channel.Reserve(type, 8);
        channel.Commit();
    }
    EXPECT_TRUE(seen.types.empty());
    EXPECT_TRUE(channel.Holding());
    channel.Reserve(RecordType::Draw, 8);
    channel.Commit();
    ASSERT_EQ(seen.types.size(), 1u);
    EXPECT_EQ(seen.types[0], RecordType::Draw);
    // The held writes went in before the draw.
    EXPECT_FALSE(channel.Holding());
    EXPECT_EQ(channel.GetStats().records, 5u + 2 + 1);
    RecordHeader draw;
    u64 pos = 0;
    channel.Publish();
    const RecordHeader* header = nullptr;
    while ((header = channel.PeekAt(pos)) != nullptr) {
        std::memcpy(&draw, header, sizeof(draw));
        pos += header->size;
    }
    EXPECT_EQ(draw.Type(), RecordType::Draw);
    EXPECT_EQ(draw.seq, 8u);
}

// The record index, the record tap and the draw hook see the commits made
// while they are installed, whenever they are installed, and none after
// they are removed.
TEST(SplitChannel, CommitObserversSeeOnlyTheCommitsWhileInstalled) {
    struct Seen {
        std::vector<u64> tapped;
        std::vector<u64> draws;
    };
    static Seen* seen = nullptr;
    Seen local;
    seen = &local;
    const auto tap = [](std::vector<u64>& list, const RecordHeader& header) {
        list.push_back(header.seq);
    };
    const auto draw = [](void*, u64 position) { seen->draws.push_back(position); };
    Channel channel{kSmallRing};
    const auto emit = [&](RecordType type) {
        channel.Reserve(type, 16);
        channel.Commit();
    };
    emit(RecordType::Draw);
    emit(RecordType::ClearState);
    channel.SetRecordTap(&local.tapped, tap);
    channel.SetHooks(draw, nullptr, nullptr);
    channel.EnableRecordIndex();
    channel.SetIndexOn(true);
    emit(RecordType::Draw);
    emit(RecordType::ClearState);
    emit(RecordType::Draw);
    channel.SetIndexOn(false);
    emit(RecordType::Draw);
    channel.SetRecordTap(nullptr, nullptr);
    channel.SetHooks(nullptr, nullptr, nullptr);
    emit(RecordType::Draw);
    EXPECT_EQ(local.tapped, (std::vector<u64>{3, 4, 5, 6}));
    // Every record is 32 bytes: draws 3, 5 and 6 start at 64, 128 and 160.
    EXPECT_EQ(local.draws, (std::vector<u64>{64, 128, 160}));
    ASSERT_EQ(channel.IndexHead(), 3u);
    for (u64 i = 0; i < 3; ++i) {
        EXPECT_EQ(channel.IndexAt(i).seq, 3 + i);
        EXPECT_EQ(channel.IndexAt(i).pos, 64 + 32 * i);
    }
    seen = nullptr;
}

// The same records written through the channel and through a run of it,
// around the ring three times with the back taking them: the ring's bytes,
// the committed end and sequence, the statistics and what a tap saw are
// the same. With a tap the run's commits feed it through the channel; with
// a hold its first record replays the held register write before it.
TEST(SplitChannel, ARunLeavesTheRecordsTheChannelLeaves) {
    struct Case {
        const char* name;
        bool tap;
        bool hold;
    };
    const Case cases[] = {{"plain", false, false}, {"a tap", true, false}, {"a hold", false, true}};
    struct Result {
        std::vector<u8> ring;
        u64 committed_pos = 0;
        u64 committed_seq = 0;
        u64 records = 0;
        u64 bytes = 0;
        std::vector<u64> tapped;
    };
    const u32 values[3] = {7, 8, 9};
    const auto write = [&](const Case& c, bool through_run) {
        Result result;
        Channel channel{kSmallRing};
        if (c.tap) {
            channel.SetRecordTap(&result.tapped, [](std::vector<u64>& list, const RecordHeader& h) {
                list.push_back(h.seq | u64{h.type} << 48);
            });
        }
        if (c.hold) {
            channel.BeginHold();
            channel.EmitRegWrite(0xA000, values, 3);
        }
        BackThread back{channel};
        std::optional<Channel::Run> run;
        if (through_run) {
            run.emplace(channel);
        }
        for (u32 i = 0; i < 1500; ++i) {
            const RecordType type = i % 3 == 0 ? RecordType::Draw : RecordType::Packet;
            // Now and then the largest record the ring takes; flags that
            // fill the header's high bits, all of them every fifth record.
            const u32 bytes = i % 500 == 250 ? kSmallRing / 2 - 16 : 16 + (i * 37) % 200;
            const u16 flags = static_cast<u16>(i % 5 == 4 ? 0xFFFF : i * 0x9E37);
            auto* payload = static_cast<u8*>(run ? run->Reserve(type, bytes, flags)
                                                 : channel.Reserve(type, bytes, flags));
            std::memset(payload, static_cast<int>(i), bytes);
            run ? run->Commit() : channel.Commit();
            if (i % 7 == 6) {
                run ? run->Publish() : channel.Publish();
            }
        }
        if (run) {
            const u64 pos = run->CommittedPos();
            const u64 seq = run->CommittedSeq();
            run.reset();
            // The run's last view is the channel's once it has ended.
            EXPECT_EQ(channel.CommittedPos(), pos);
            EXPECT_EQ(channel.CommittedSeq(), seq);
        }
        result.committed_pos = channel.CommittedPos();
        result.committed_seq = channel.CommittedSeq();
        result.records = channel.GetStats().records;
        result.bytes = channel.GetStats().bytes;
        channel.FrontExited();
        result.ring.assign(channel.RingAt(0), channel.RingAt(0) + kSmallRing);
        return result;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result direct = write(c, false);
        const Result through_run = write(c, true);
        EXPECT_GT(direct.committed_pos, 3 * u64{kSmallRing});
        EXPECT_EQ(direct.committed_seq, c.hold ? 1501u : 1500u);
        EXPECT_EQ(through_run.committed_pos, direct.committed_pos);
        EXPECT_EQ(through_run.committed_seq, direct.committed_seq);
        EXPECT_EQ(through_run.records, direct.records);
        EXPECT_EQ(through_run.bytes, direct.bytes);
        EXPECT_EQ(through_run.tapped, direct.tapped);
        EXPECT_EQ(direct.tapped.size(), c.tap ? 1500u : 0u);
        EXPECT_TRUE(through_run.ring == direct.ring);
    }
}

TEST(SplitChannel, CallSyncRunsTheCallableOnTheBackAfterEarlierRecords) {
    Channel channel{kSmallRing};
    BackThread back{channel};
    channel.EmitClearState();
    channel.EmitClearState();
    std::thread::id ran_on;
    u64 records_before = 0;
    auto call = [&] {
        ran_on = std::this_thread::get_id();
        records_before = back.Records();
    };
    channel.CallSync(call, DrainReason::CallCeDump);
    EXPECT_NE(ran_on, std::this_thread::get_id());
    EXPECT_EQ(records_before, 2u);
    EXPECT_EQ(channel.GetStats().drains[static_cast<u32>(DrainReason::CallCeDump)], 1u);
    EXPECT_EQ(channel.DoneSeq(), 3u);
    channel.FrontExited();
}

TEST(SplitChannel, ParkAndWakeRoundsLoseNoWake) {
    // Done reported per record, and in batches the back flushes when it
    // runs dry; reports and publishes leaning on the parking side's barrier
    // (the default where the host has it) and with their own. A lost wake
    // leaves one side asleep and the test hangs.
    for (const bool full_barrier : {false, true}) {
        for (const u32 done_batch : {1u, 16u}) {
            Channel channel{kSmallRing};
            channel.SetDoneBatch(done_batch);
            channel.SetFullBarrierPublish(full_barrier);
            // No spinning: every wait parks.
            channel.SetSpinNs(0);
            BackThread back{channel};
            constexpr u64 kRounds = 100'000;
            for (u64 i = 1; i <= kRounds; ++i) {
                channel.EmitClearState();
                channel.Publish();
                channel.WaitDone(i);
            }
            EXPECT_EQ(channel.DoneSeq(), kRounds) << done_batch << " " << full_barrier;
            EXPECT_GT(channel.GetStats().front_parks, 0u) << done_batch << " " << full_barrier;
            channel.FrontExited();
        }
    }
}

// A back that parks as soon as it runs dry is woken by the publish alone:
// the front never waits in the channel (it polls the done report itself),
// so nothing else wakes the back. Publishes lean on the parking back's
// barrier by default and carry their own where the host has none (or when
// asked); both keep every wake. A lost one fails the round after a bound
// far beyond a normal run.
TEST(SplitChannel, APublishWakesABackParkingBesideItWithEitherBarrier) {
    EXPECT_EQ(Channel{kSmallRing}.FullBarrierPublish(), !AmdGpu::CpSplit::ParkBarrierAvailable());
    for (const bool full_barrier : {false, true}) {
        Channel channel{kSmallRing};
        channel.SetSpinNs(0);
        channel.SetFullBarrierPublish(full_barrier);
        EXPECT_EQ(channel.FullBarrierPublish(),
                  full_barrier || !AmdGpu::CpSplit::ParkBarrierAvailable());
        BackThread back{channel};
        constexpr u64 kRounds = 50'000;
        bool lost = false;
        for (u64 i = 1; i <= kRounds && !lost; ++i) {
            channel.EmitClearState();
            channel.Publish();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{60};
            while (channel.DoneSeq() < i) {
                if (std::chrono::steady_clock::now() > deadline) {
                    ADD_FAILURE() << "the back slept through publish " << i << " (full barrier "
                                  << full_barrier << ")";
                    lost = true;
                    break;
                }
                _mm_pause();
            }
        }
        EXPECT_GT(channel.BackIdleCycles(), 0u) << full_barrier;
        // The back slept in some of its waits, and publishes woke it.
        EXPECT_GT(channel.BackParks(), 0u) << full_barrier;
        EXPECT_GE(channel.BackIdleWaits(), channel.BackParks()) << full_barrier;
        EXPECT_GT(channel.GetStats().back_wakes, 0u) << full_barrier;
        if (lost) {
            // Wakes the back so that it can leave.
            channel.WakeBack();
        }
        channel.FrontExited();
    }
}

// The front parks for records behind the newest (the back's reports, one
// per record or in batches, skip past the one it waits for) and for records
// already done; a lost wake leaves the front asleep and the test hangs.
TEST(SplitChannel, ParkedWaitsForEarlierRecordsLoseNoWake) {
    for (const u32 done_batch : {1u, 3u, 16u}) {
        Channel channel{kSmallRing};
        channel.SetDoneBatch(done_batch);
        channel.SetSpinNs(0);
        BackThread back{channel};
        std::mt19937 random{done_batch};
        constexpr u32 kRounds = 20'000;
        u64 done_waits = 0;
        for (u32 round = 0; round < kRounds; ++round) {
            const u32 records = 1 + random() % 6;
            for (u32 i = 0; i < records; ++i) {
                channel.EmitClearState();
            }
            channel.Publish();
            const u64 committed = channel.CommittedSeq();
            const u64 done = channel.DoneSeq();
            // Anything from a record done already to the newest.
            const u64 low = done > 2 ? done - 2 : 1;
            const u64 target = low + random() % (committed - low + 1);
            done_waits += target <= done ? 1 : 0;
            channel.WaitDone(target);
            ASSERT_GE(channel.DoneSeq(), target) << done_batch << " " << round;
        }
        channel.WaitDone(channel.CommittedSeq());
        EXPECT_EQ(channel.DoneSeq(), channel.CommittedSeq()) << done_batch;
        EXPECT_GT(channel.GetStats().front_parks, 0u) << done_batch;
        EXPECT_GT(done_waits, 0u) << done_batch;
        channel.FrontExited();
    }
}

// Whether thread `tid` of this process sleeps (state S in its stat line).
bool TaskSleeps(pid_t tid) {
    std::ifstream stat{"/proc/self/task/" + std::to_string(tid) + "/stat"};
    std::string line;
    std::getline(stat, line);
    const size_t name_end = line.rfind(')');
    return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'S';
}

// Waits (far beyond a normal run) until `tid` sleeps; false if it never does.
bool WaitUntilAsleep(pid_t tid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{60};
    while (!TaskSleeps(tid)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// Publishes made one by one into a parked back wake it once a park: the
// first takes its flag down, and those made while the woken back is still
// on its way out of the sleep find it down and leave the back alone.
TEST(SplitChannel, PublishesIntoAParkedBackWakeItOncePerPark) {
    Channel channel{kSmallRing};
    channel.SetSpinNs(0);
    const BackThread back{channel};
    constexpr u64 kRounds = 20;
    constexpr u64 kPublishes = 200;
    for (u64 round = 0; round < kRounds; ++round) {
        ASSERT_TRUE(WaitUntilAsleep(back.Tid())) << round;
        for (u64 i = 0; i < kPublishes; ++i) {
            channel.EmitClearState();
            channel.Publish();
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{60};
        while (channel.DoneSeq() < channel.CommittedSeq()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << round;
            std::this_thread::yield();
        }
    }
    // Every wait the back has left is counted; the one it sleeps in now
    // has had no publish.
    ASSERT_TRUE(WaitUntilAsleep(back.Tid()));
    const u64 wakes = channel.GetStats().back_wakes;
    EXPECT_GE(wakes, kRounds);
    EXPECT_LE(wakes, channel.BackIdleWaits());
    channel.FrontExited();
}

// A side that has just woken the other spins ten times its spin time in its
// next wait: the woken side comes back only after the host's wake latency,
// and a side that slept meanwhile would hand the other a sleep in turn. The
// other side answers here after three spin times, well inside the longer
// spin and far past the plain one (which the old rule parked at).
constexpr auto kGraceSpin = std::chrono::milliseconds{250};
constexpr auto kGraceAnswer = 3 * kGraceSpin;

TEST(SplitChannel, AFrontThatWokeTheBackSpinsLongerBeforeItSleeps) {
    Channel channel{kSmallRing};
    channel.SetSpinNs(std::chrono::nanoseconds{kGraceSpin}.count());
    BackThread back{channel, true};
    // Asleep in its wait for work: parked, past its spin.
    EXPECT_TRUE(WaitUntilAsleep(back.Tid()));
    channel.EmitClearState();
    channel.Publish();
    EXPECT_EQ(channel.GetStats().back_wakes, 1u);
    std::jthread answer{[&] {
        std::this_thread::sleep_for(kGraceAnswer);
        back.Release();
    }};
    channel.WaitDone(1);
    EXPECT_EQ(channel.GetStats().front_parks, 0u);
}

TEST(SplitChannel, ABackThatWokeTheFrontSpinsLongerBeforeItSleeps) {
    Channel channel{kSmallRing};
    channel.SetSpinNs(std::chrono::nanoseconds{kGraceSpin}.count());
    std::atomic<pid_t> front_tid{0};
    Channel::Stats stats;
    std::jthread front{[&] {
        front_tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
        channel.EmitClearState();
        channel.WaitDone(1);
        std::this_thread::sleep_for(kGraceAnswer);
        channel.EmitClearState();
        channel.WaitDone(2);
        stats = channel.GetStats();
    }};
    const std::atomic<u32> none{0};
    const std::stop_token never;
    const auto next = [&] {
        for (;;) {
            if (const RecordHeader* header = channel.Next()) {
                return header;
            }
            channel.WaitForWork(none, never);
        }
    };
    const RecordHeader* first = next();
    // The front sleeps for the first record's report, which wakes it.
    while (!channel.FrontParked()) {
        std::this_thread::yield();
    }
    while (front_tid.load() == 0) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(WaitUntilAsleep(front_tid.load()));
    channel.Done(first);
    const u64 parks = channel.BackParks();
    channel.Done(next());
    EXPECT_EQ(channel.BackParks(), parks);
    front.join();
    EXPECT_EQ(stats.front_parks, 1u);
    EXPECT_EQ(channel.DoneSeq(), 2u);
}

// A spin of about 31 years (one that never ends before the other side
// answers) is no shorter after a wake: ten times it is past what a
// nanosecond count holds, and the grace must not turn it into a deadline
// already gone, which would park the front at once.
TEST(SplitChannel, AFrontThatWokeTheBackKeepsAVeryLongSpin) {
    constexpr u64 kYearsOfSpin = 1'000'000'000'000'000'000ull;
    Channel channel{kSmallRing};
    // The back parks at once; the long spin is set once it sleeps.
    channel.SetSpinNs(0);
    BackThread back{channel, true};
    // The flag, read here, orders the back's last read of its spin before
    // the new one; it reads the new one only after the wake below.
    while (!channel.BackParked()) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(WaitUntilAsleep(back.Tid()));
    channel.SetSpinNs(kYearsOfSpin);
    channel.EmitClearState();
    channel.Publish();
    EXPECT_EQ(channel.GetStats().back_wakes, 1u);
    std::jthread answer{[&] {
        std::this_thread::sleep_for(std::chrono::milliseconds{200});
        back.Release();
    }};
    channel.WaitDone(1);
    EXPECT_EQ(channel.GetStats().front_parks, 0u);
}

// A front parked until the back has done record 10 sleeps through the done
// reports of records 1 to 9, each made while it sleeps, and wakes at the
// tenth.
TEST(SplitChannel, AParkedFrontWakesOnlyForTheReportItWaitsFor) {
    Channel channel{kSmallRing};
    channel.SetSpinNs(0);
    std::atomic<pid_t> front_tid{0};
    Channel::Stats stats;
    std::jthread front{[&] {
        front_tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
        for (u32 i = 0; i < 10; ++i) {
            channel.EmitClearState();
        }
        channel.Publish();
        channel.WaitDone(10);
        stats = channel.GetStats();
    }};
    while (!channel.FrontParked()) {
        std::this_thread::yield();
    }
    for (u64 seq = 1; seq <= 10; ++seq) {
        ASSERT_TRUE(WaitUntilAsleep(front_tid.load())) << seq;
        const RecordHeader* header = channel.Next();
        ASSERT_NE(header, nullptr);
        ASSERT_EQ(header->seq, seq);
        channel.Done(header);
    }
    front.join();
    EXPECT_EQ(channel.DoneSeq(), 10u);
    EXPECT_EQ(stats.front_parks, 1u);
    EXPECT_EQ(stats.front_wakes_early, 0u);
}

} // namespace
} // namespace cp_split_test
} // namespace test
