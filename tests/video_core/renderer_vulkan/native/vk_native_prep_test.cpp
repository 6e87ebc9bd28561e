// Member preparation over a front ring filled by hand (job slot 2): the
// span list's merging, every stop reason from 0 to 11 with the members
// prepared before it, the 63-member limit, the records and draw commands of
// prepared members, and a producer thread rewriting the ring while runs are
// prepared (scripts/tsan.sh runs it under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "video_core/amdgpu/native/native_rec.h"
#include "video_core/renderer_vulkan/native/vk_native_prep.h"

namespace {

using namespace Vulkan;
namespace NR = AmdGpu::NativeRec;

TEST(NativePrepSpans, MergeWithin64MiBPerBufferAndKind) {
    NativePrepSpans spans;
    EXPECT_TRUE(spans.Add(1, 0, 0x1000, 0x2000));
    // The spans need not touch: the gap from 0x2000 to 0x3000 becomes part of the merged one,
    // which the lookup of 0x1800..0x3800 below relies on.
    EXPECT_TRUE(spans.Add(1, 0, 0x3000, 0x4000));                         // merged: 0x1000..0x4000
    EXPECT_TRUE(spans.Add(1, 1, 0x1000, 0x2000));                         // another kind
    EXPECT_TRUE(spans.Add(2, 0, 0x1000, 0x2000));                         // another buffer
    // Joined to span 0 this would reach from 0x1000 to 0x4002000, which is 0x4001000 bytes and
    // over the limit of 0x4000000.
    EXPECT_TRUE(spans.Add(1, 0, 0x1000 + 0x4000000, 0x2000 + 0x4000000)); // too far: new
    EXPECT_EQ(spans.Count(), 4u);
    EXPECT_EQ(spans[0].begin, 0x1000u);
    EXPECT_EQ(spans[0].end, 0x4000u);
    EXPECT_NE(spans.Find(1, 0, 0x1800, 0x3800), nullptr);
    // The span of kind 1 ends at 0x2000, and the wider one of kind 0 does not answer for it.
    EXPECT_EQ(spans.Find(1, 1, 0x1800, 0x3800), nullptr);
    // From 0x1000 to 0x4001000 is 0x4000000 bytes, so the limit itself is still allowed.
    EXPECT_TRUE(spans.Add(1, 0, 0x4000000, 0x4001000)); // joins span 0 (exactly 64 MiB)
    EXPECT_EQ(spans.Count(), 4u);
    // Four spans exist; a new buffer for each remaining place fills the list.
    for (u32 i = 4; i < NativePrepSpans::kMax; ++i) {
        EXPECT_TRUE(spans.Add(100 + i, 2, 0, 4));
    }
    EXPECT_FALSE(spans.Add(999, 2, 0, 4));
    EXPECT_TRUE(spans.Add(100 + 4, 2, 4, 8)); // a full list still merges
}

constexpr u32 kPrepSlot = 2;
constexpr u32 kPrepTag = kPrepSlot << 28 | 5;
// Positions 0 to 5 lie at ring entries 65530 to 65535, and position 6 continues at entry 0.
constexpr u32 kPrepHead = 65530; // members wrap the ring's positions
constexpr u64 kSlotBuffer = 11;
constexpr u64 kSlotBase = 0x200000000;
constexpr u64 kStreamBuffer = 12;
constexpr u64 kStreamBase = 0x300000000;
constexpr u64 kIndexBuffer = 13;
constexpr u64 kIndexBase = 0x400000000;
constexpr u64 kPipeline = 0x7777000;

// One ring shared by all tests here and never cleared. Entries of an earlier test stay in it past
// the positions that SetUp() publishes again.
std::vector<NR::RingEntry>& PrepRing() {
    static std::vector<NR::RingEntry> ring(NR::kRingRecords);
    return ring;
}
std::vector<u8>& PrepPayload() {
    static std::vector<u8> payload(64);
    return payload;
}

// The entry of one run member as the recording side would publish it; position 0 is the opener.
NR::DrawRecord PrepEntry(u32 position, u32 length) {
    NR::DrawRecord e{};
    // The member's absolute number plus one. The same ring entry one lap later has a stamp larger
    // by kRingRecords, which is how an overwritten entry is told from the expected one.
    e.stamp = kPrepHead + position + 1;
    e.position = position;
    e.tag = kPrepTag;
    e.head = kPrepHead;
    e.packet = 0x10000 + 0x40 * position;
    e.index_addr = kIndexBase + 0x100 * position;
    e.index_count = 6;
    e.instance_count = 1;
    // The run's length is carried by its first entry; the others hold 0.
    e.run_length = position == 0 ? length : 0;
    e.derived = 1;
    e.layout_bytes = 48;
    e.payload_offset = 0x200 * position;
    e.pipeline = kPipeline;
    return e;
}

// The stages' side: slot 0 reads 0x40 bytes per member, stream 0 moves by
// one 12-byte vertex per member.
struct PrepStandIn final : NativePrepServices {
    // ~0u matches no position, so by default no member stops.
    u32 stop_at = ~0u; // member position whose Member() stops
    u32 stop_code = 0;
    u64 slot_step = 0x40;
    u64 stream_step = 12;
    bool sync_ok = true;
    // Each buffer handle with its begin and exclusive end. Cases shrink the end to push a member
    // outside.
    std::map<u64, std::pair<u64, u64>> buffers{
        {kSlotBuffer, {kSlotBase, kSlotBase + 0x10000000}},
        {kStreamBuffer, {kStreamBase, kStreamBase + 0x100000}},
        {kIndexBuffer, {kIndexBase, kIndexBase + 0x100000}},
    };
    u32 syncs = 0;

    // Returns 0 to go on or a stop code, which the preparation reports unchanged as its stop
    // reason.
    u32 Member(const NR::DrawRecord& entry, NativePrepEntry& out) override {
        if (entry.position == stop_at) {
            return stop_code;
        }
        // Taken from the packet so that a member names the entry it was made from; the producer
        // test relies on this.
        out.user_data[0] = static_cast<u32>(entry.packet);
        out.user_data[1] = entry.position;
        out.slot_base[0] = kSlotBase + slot_step * entry.position;
        out.slot_size[0] = 0x40;
        // 0x24 bytes are three 12-byte vertices, so member p begins 3 + p vertices into the
        // buffer.
        out.stream_base[0] = kStreamBase + 0x24 + stream_step * entry.position;
        out.stream_size[0] = 12 * 4;
        out.vertex_base = 0;
        return 0;
    }
    bool Holds(u64 buffer, u64 begin, u64 end, u64& base) override {
        const auto it = buffers.find(buffer);
        // A range may end exactly at the buffer's end. The base is written only when the range is
        // held.
        if (it == buffers.end() || begin < it->second.first || end > it->second.second) {
            return false;
        }
        base = it->second.first;
        return true;
    }
    bool Sync(const NativePrepSpan&) override {
        ++syncs;
        return sync_ok;
    }
};

class NativePrepFixture : public ::testing::Test {
public:
    NativePrepOpener opener;
    PrepStandIn services;
    std::vector<NativePrepEntry> batch;
    u32 length = 8;

    // Also called by hand for each stop case, so it has to restore all that a case may change in
    // the globals and the ring.
    void SetUp() override {
        NR::g_rings[kPrepSlot] = PrepRing().data();
        NR::g_payloads[kPrepSlot] = PrepPayload().data();
        // The end of eight payloads of 0x200 bytes, so none of the run's payloads counts as
        // reclaimed.
        NR::g_payload_claim[kPrepSlot].value = 0x200 * 8;
        Publish(length);
        opener.tag = kPrepTag;
        opener.member = kPrepHead;
        // Must equal the packet of the opener's own entry, here position 0.
        opener.key = 0x10000;
        opener.pipeline = kPipeline;
        opener.index_size = 2;
        opener.slot_mask = 1;
        opener.slot_buffer[0] = kSlotBuffer;
        opener.offset[0] = 0;
        opener.range[0] = 0x40;
        opener.stream_count = 1;
        opener.stream_buffer[0] = kStreamBuffer;
        opener.stream_offset[0] = 0;
        opener.stream_stride[0] = 12;
        opener.index_buffer = kIndexBuffer;
    }
    void TearDown() override {
        // The rings are process-wide, so the pointers are taken back before another test can find
        // them.
        NR::g_rings[kPrepSlot] = nullptr;
        NR::g_payloads[kPrepSlot] = nullptr;
    }
    void Publish(u32 n) {
        length = n;
        for (u32 p = 0; p < n; ++p) {
            PublishAt(p, PrepEntry(p, n));
        }
    }
    void PublishAt(u32 position, const NR::DrawRecord& e) {
        // The modulo takes the run over the end of the ring.
        NR::PublishRecord(PrepRing()[(kPrepHead + position) % NR::kRingRecords], e);
    }
    NativePrepResult Prepare() {
        return NativePrepare(opener, services, batch);
    }
};

TEST_F(NativePrepFixture, ARunPreparesEveryFollowingMember) {
    const NativePrepResult r = Prepare();
    // kNativePrepStops is one past the last reason: the run was prepared to its end.
    EXPECT_EQ(r.stop, u32{kNativePrepStops});
    ASSERT_EQ(r.prepared, 7u);
    EXPECT_EQ(r.first, kPrepHead + 1);
    EXPECT_EQ(services.syncs, r.spans.Count());
    EXPECT_EQ(r.spans.Count(), 3u); // slot, stream, index: one span each
    for (u32 k = 0; k < r.prepared; ++k) {
        const NativePrepEntry& e = batch[k];
        // Position 0 is the opener, so the batch starts with position 1.
        const u32 p = k + 1;
        EXPECT_EQ(e.record.user_data[1], p);
        EXPECT_EQ(e.record.slot_offset[0], 0x40 * p);
        EXPECT_EQ(e.record.slot_range[0], 0x40u);
        EXPECT_EQ(e.draw.index_count, 6u);
        EXPECT_EQ(e.draw.instance_count, 1u);
        EXPECT_EQ(e.draw.first_index, 0x80 * p); // 0x100 bytes of 2-byte indices
        // The stream moved by p vertices past the opener's 0x24 (3 vertices).
        EXPECT_EQ(e.draw.vertex_offset, static_cast<s32>(3 + p));
        EXPECT_EQ(e.draw.first_instance, 0u);
    }
}

TEST_F(NativePrepFixture, AtMost63MembersAreLookedAt) {
    // 99 members follow the opener, more than the 63 places it leaves in a block of 64.
    Publish(100);
    const NativePrepResult r = Prepare();
    EXPECT_EQ(r.prepared, 63u);
    EXPECT_EQ(r.looked, 63u);
}

// Each stop reason: what causes it and how many members stay prepared.
TEST_F(NativePrepFixture, EveryStopReason) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas cannot capture and reach the fixture through
        // their argument.
        void (*plant)(NativePrepFixture&);
        u32 stop;
        u32 prepared;
    };
    // A stop at position p leaves p - 1 members. With the slot buffer cut to 0x100 bytes, member 3
    // ends at 0x100 and fits, member 4 does not: 3 stay. With steps of 0x1000040 the union of
    // members 1 to 4 is 0x3000100 bytes, while member 5 takes it past 0x4000000: 4 stay. With the
    // index buffer cut to 0x300, member 3 begins at its end: 2 stay. A 13-byte stream step puts
    // member 1 at byte 49, no multiple of 12.
    const Case cases[] = {
        {"other tag", [](NativePrepFixture& f) { f.opener.tag = kPrepTag + 1; }, 0, 0},
        {"no tag", [](NativePrepFixture& f) { f.opener.tag = 0; }, 0, 0},
        {"other key", [](NativePrepFixture& f) { f.opener.key = 1; }, 0, 0},
        {"no payload area", [](NativePrepFixture&) { NR::g_payloads[kPrepSlot] = nullptr; }, 0, 0},
        {"last member",
         [](NativePrepFixture& f) {
             f.opener.member = kPrepHead + 7;
             // The key has to follow the member, 0x101C0 for position 7; otherwise the case would
             // stop at reason 0.
             f.opener.key = PrepEntry(7, 8).packet;
         },
         1, 0},
        {"block not empty", [](NativePrepFixture& f) { f.opener.block_empty = false; }, 1, 0},
        {"overwritten entry",
         [](NativePrepFixture& f) {
             NR::DrawRecord e = PrepEntry(4, 8);
             e.stamp += NR::kRingRecords; // a later lap
             f.PublishAt(4, e);
         },
         2, 3},
        {"zero index count",
         [](NativePrepFixture& f) {
             NR::DrawRecord e = PrepEntry(2, 8);
             e.index_count = 0;
             f.PublishAt(2, e);
         },
         2, 1},
        {"too many user-data words",
         [](NativePrepFixture& f) {
             NR::DrawRecord e = PrepEntry(2, 8);
             e.ps_ud_dwords = 1025;
             f.PublishAt(2, e);
         },
         2, 1},
        {"other pipeline",
         [](NativePrepFixture& f) {
             NR::DrawRecord e = PrepEntry(5, 8);
             e.pipeline = kPipeline + 8;
             f.PublishAt(5, e);
         },
         3, 4},
        {"stage", [](NativePrepFixture& f) { f.services.stop_at = 3, f.services.stop_code = 3; }, 3,
         2},
        {"descriptor",
         [](NativePrepFixture& f) { f.services.stop_at = 1, f.services.stop_code = 4; }, 4, 0},
        {"formatted",
         [](NativePrepFixture& f) { f.services.stop_at = 6, f.services.stop_code = 5; }, 5, 5},
        {"vertex", [](NativePrepFixture& f) { f.services.stop_at = 2, f.services.stop_code = 6; },
         6, 1},
        {"image key",
         [](NativePrepFixture& f) { f.services.stop_at = 7, f.services.stop_code = 7; }, 7, 6},
        {"payload reclaimed",
         [](NativePrepFixture&) {
             // Member 1's payload starts at 0x200. A claim more than kPayloadBytes beyond that has
             // come round to its first byte.
             NR::g_payload_claim[kPrepSlot].value = 0x200 + NR::kPayloadBytes + 1;
         },
         8, 0},
        {"slot outside its buffer",
         [](NativePrepFixture& f) { f.services.buffers[kSlotBuffer].second = kSlotBase + 0x100; },
         9, 3},
        {"slot union over 64 MiB",
         [](NativePrepFixture& f) { f.services.slot_step = 0x1000000 + 0x40; }, 9, 4},
        {"index outside its buffer",
         [](NativePrepFixture& f) { f.services.buffers[kIndexBuffer].second = kIndexBase + 0x300; },
         9, 2},
        {"stream moves by a part of a vertex",
         [](NativePrepFixture& f) { f.services.stream_step = 13; }, 10, 0},
        {"misaligned index",
         [](NativePrepFixture& f) {
             NR::DrawRecord e = PrepEntry(3, 8);
             // An odd address cannot be a whole number of 2-byte indices into the buffer.
             e.index_addr += 1;
             f.PublishAt(3, e);
         },
         10, 2},
        {"no index size", [](NativePrepFixture& f) { f.opener.index_size = 0; }, 10, 0},
        {"synchronisation gave another buffer",
         [](NativePrepFixture& f) { f.services.sync_ok = false; }, 11, 0},
    };
    for (const Case& c : cases) {
        // Services and opener are replaced first, because SetUp() fills in only some of the
        // opener's fields and none of the services'. The case's own change has to come last.
        services = PrepStandIn{};
        opener = NativePrepOpener{};
        SetUp();
        c.plant(*this);
        const NativePrepResult r = Prepare();
        EXPECT_EQ(r.stop, c.stop) << c.name;
        EXPECT_EQ(r.prepared, c.prepared) << c.name;
        TearDown();
    }
}

// A producer rewrites the run's entries (the next lap of the ring: other
// stamps) while runs are prepared: a member is prepared only from a whole
// entry of the expected lap, so its user data always names its own packet.
TEST_F(NativePrepFixture, AProducerRewritingTheRingNeverYieldsATornMember) {
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        u32 lap = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            // Position 0 is left alone, so the opener's entry stays valid throughout.
            for (u32 p = 1; p < 8; ++p) {
                NR::DrawRecord e = PrepEntry(p, 8);
                if (lap % 2 == 1) {
                    e.stamp += NR::kRingRecords;
                    // Shows in the low 32 bits kept as user data: an expected stamp paired with
                    // this packet would fail the check below.
                    e.packet += 0x1000000;
                }
                NR::BeginRecord(PrepRing()[(kPrepHead + p) % NR::kRingRecords]);
                NR::PublishRecord(PrepRing()[(kPrepHead + p) % NR::kRingRecords], e);
            }
            ++lap;
        }
    });
    u32 whole = 0;
    for (int i = 0; i < 2000; ++i) {
        const NativePrepResult r = Prepare();
        // A run may end early at an entry of the other lap, so just the members that were prepared
        // are checked. EXPECT is used because an ASSERT would return while the thread is still
        // joinable, and destroying it then terminates the process.
        for (u32 k = 0; k < r.prepared; ++k) {
            EXPECT_EQ(batch[k].record.user_data[0], static_cast<u32>(PrepEntry(k + 1, 8).packet));
        }
        // How many runs come out whole depends on thread timing, so the number is reported and not
        // checked.
        whole += r.prepared == 7 ? 1 : 0;
    }
    stop = true;
    // The producer must be finished before its stop flag goes out of scope.
    producer.join();
    SUCCEED() << whole << " whole runs";
}

} // namespace
