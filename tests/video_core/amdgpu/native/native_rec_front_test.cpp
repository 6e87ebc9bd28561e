// Native recording on the split front over stand-in rings: the member build
// and each of its refusal reasons, the run opening, the compare of a member
// with the normal path's blocks, the union reader and the statistics line.
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/logging/log.h"
#include "video_core/amdgpu/native/native_rec_front.h"
#include "video_core/amdgpu/native/native_seg.h"
#include "video_core/amdgpu/channel/split_records.h"
#include "tests/support/event_bound.h"

namespace {

namespace NR = AmdGpu::NativeRec;
namespace CpSplit = AmdGpu::CpSplit;

constexpr u32 kSlot = 13;
constexpr u32 kRingWord = kSlot << 28 | 0x55;
constexpr u64 kPacket = 0x4000'0000;

// Two stand-in stage Infos and pipelines.
int kVertexInfo = 1;
int kPixelInfo = 2;
int kOtherInfo = 3;
int kPipeline = 4;
int kOtherPipeline = 5;
int kPixelless = 6;

NR::RunStages StandInStages(const void* pipeline) {
    if (pipeline == &kPipeline) {
        return {&kVertexInfo, &kPixelInfo, true};
    }
    if (pipeline == &kOtherPipeline) {
        return {&kOtherInfo, &kPixelInfo, true};
    }
    if (pipeline == &kPixelless) {
        return {&kVertexInfo, nullptr, true};
    }
    return {};
}

// A ring, payload buffer and union table for kSlot, installed for each test.
struct FrontRings : ::testing::Test {
    NR::RingEntry* ring = nullptr;
    u8* payload = nullptr;
    NR::RunUnion* unions = nullptr;
    u64 claim = 0;

    void SetUp() override {
        ring = static_cast<NR::RingEntry*>(
            NR::ReserveZeroed(u64{NR::kRingRecords} * sizeof(NR::RingEntry)));
        payload = static_cast<u8*>(NR::ReserveZeroed(NR::kPayloadBytes));
        unions = static_cast<NR::RunUnion*>(NR::ReserveZeroed(NR::kUnions * sizeof(NR::RunUnion)));
        ASSERT_NE(ring, nullptr);
        NR::g_rings[kSlot].store(ring);
        NR::g_payloads[kSlot].store(payload);
        NR::g_unions[kSlot].store(unions);
        NR::g_payload_claim[kSlot].value.store(0);
    }
    void TearDown() override {
        NR::g_rings[kSlot].store(nullptr);
        NR::g_payloads[kSlot].store(nullptr);
        NR::g_unions[kSlot].store(nullptr);
    }

    // Writes record `number` with a payload of `n_vs` + `n_ps` flattened
    // words and `attributes` vertex-input attributes.
    NR::DrawRecord Put(u32 number, u32 position, u32 head, const void* pipeline, u32 n_vs = 20,
                       u32 n_ps = 16, u32 attributes = 2) {
        NR::DrawRecord rec{};
        rec.stamp = number + 1;
        rec.position = position;
        rec.tag = kRingWord;
        rec.head = head;
        rec.packet = kPacket + 64 * number;
        rec.derived = 1;
        rec.run_length = position == 0 ? 4 : 0;
        rec.pipeline = reinterpret_cast<u64>(pipeline);
        rec.vs_ud_dwords = n_vs;
        rec.ps_ud_dwords = n_ps;
        rec.vs_program = 0x1000;
        rec.ps_program = 0x2000;
        for (u32 i = 0; i < 32; ++i) {
            rec.user_data[i] = number * 100 + i;
        }
        const u64 flat = 4 * u64{n_vs + n_ps};
        const u64 padded = (flat + 7) & ~u64{7};
        std::vector<u32> words(padded / 4 + 4 + 8 * attributes + 4, 0);
        for (u32 j = 0; j < n_vs + n_ps; ++j) {
            words[j] = number * 1000 + j;
        }
        u32* inputs = words.data() + padded / 4;
        inputs[0] = attributes;
        inputs[1] = 1;      // one binding
        inputs[2] = number; // generation, replaced by the head's
        for (u32 a = 0; a < attributes; ++a) {
            for (u32 w = 0; w < 8; ++w) {
                inputs[4 + 8 * a + w] = number * 10 + a * 8 + w;
            }
        }
        rec.layout_bytes = 16 + 32 * attributes + 16;
        // The sources section: the flattened words were read from `table`.
        NR::SourceRecorder sources;
        for (u32 w = 0; w < table.size(); ++w) {
            sources.Add(reinterpret_cast<uintptr_t>(&table[w]), table[w]);
        }
        const u64 at = (padded + rec.layout_bytes) / 4;
        words.resize(at + NR::SourcesBytes(1) / 4);
        std::memcpy(&words[at], &sources.Head(), sizeof(NR::SourcesHead));
        std::memcpy(&words[at + 4], sources.Ranges(), sizeof(NR::SourceRange));
        const u64 bytes = 4 * u64{words.size()};
        // As the driver claims: a block never crosses the buffer's end, and
        // the claim is published before the bytes are written.
        if (claim % NR::kPayloadBytes + bytes > NR::kPayloadBytes) {
            claim = (claim / NR::kPayloadBytes + 1) * NR::kPayloadBytes;
        }
        rec.payload_offset = claim;
        claim += (bytes + 7) & ~u64{7};
        NR::g_payload_claim[kSlot].value.store(claim);
        std::atomic_thread_fence(std::memory_order_release);
        NR::StoreWords(payload + rec.payload_offset % NR::kPayloadBytes, words.data(), bytes);
        NR::BeginRecord(ring[number % NR::kRingRecords]);
        NR::PublishRecord(ring[number % NR::kRingRecords], rec);
        return rec;
    }

    // The user-data registers as Put writes them into the entry (VS, then PS).
    static std::array<u32, 32> LiveUserData(u32 number) {
        std::array<u32, 32> words{};
        for (u32 i = 0; i < 32; ++i) {
            words[i] = number * 100 + i;
        }
        return words;
    }
    std::array<u32, 32> live{};
    // The guest table every entry's flattened words were read from.
    std::array<u32, 4> table{11, 12, 13, 14};

    NR::MemberDraw Draw(u32 number) const {
        NR::MemberDraw draw;
        draw.index2 = true;
        draw.tag = {true, kRingWord, number};
        draw.packet_address = kPacket + 64 * number;
        draw.front_derive = 1;
        draw.epoch = 9;
        draw.primitive_type = 4;
        draw.index_type = 1;
        draw.vs_sgprs = 12;
        draw.ps_sgprs = 4;
        return draw;
    }

    NR::NativeRun Run(const void* pipeline = &kPipeline) const {
        NR::NativeRun run;
        run.open = true;
        run.head_ring = kRingWord;
        run.head_index = 100;
        run.k = 1;
        run.epoch = 9;
        run.pipeline = pipeline;
        run.vertex = StandInStages(pipeline).vertex;
        run.pixel = StandInStages(pipeline).pixel;
        run.vi_generation = 77;
        run.attribute_count = 2;
        for (u32 a = 0; a < 2; ++a) {
            run.prefixes[a].fill(static_cast<u8>(0xA0 + a));
        }
        run.primitive_type = 4;
        run.index_type = 1;
        run.vs_sgprs = 12;
        run.ps_sgprs = 4;
        return run;
    }
};

template <typename T>
T Read(const std::vector<u8>& bytes, u64 offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

TEST_F(FrontRings, AMemberIsBuiltFromItsEntry) {
    Put(100, 0, 100, &kPipeline);
    Put(101, 1, 100, &kPipeline);
    std::vector<u8> scratch;
    NR::MemberBuilt built;
    ASSERT_EQ(NR::BuildMember(Run(), Draw(101), &StandInStages, scratch, built), NR::kMemberTaken);
    EXPECT_EQ(built.stage_count, 2u);
    EXPECT_EQ(built.vertex_inputs_bytes, 16u + 64 + 16);
    // The pixel block: 16 registers (the entry's PS registers), 16 flat words.
    const u64 pixel = CpSplit::StageBlockBytes(16, 16);
    const u64 vertex = CpSplit::StageBlockBytes(16, 20);
    ASSERT_EQ(scratch.size(), pixel + vertex + built.vertex_inputs_bytes);
    const auto ps = Read<CpSplit::StageBlockHead>(scratch, 0);
    EXPECT_EQ(ps.info, reinterpret_cast<u64>(&kPixelInfo));
    EXPECT_EQ(ps.stage, 0u);
    EXPECT_EQ(ps.pgm_base, 0x2000u << 8);
    EXPECT_EQ(ps.user_count, 16u);
    EXPECT_EQ(ps.flat_count, 16u);
    EXPECT_EQ(Read<u32>(scratch, 32), 101u * 100 + 16);
    EXPECT_EQ(Read<u32>(scratch, 32 + 64), 101u * 1000 + 20); // PS flat after VS's
    const auto vs = Read<CpSplit::StageBlockHead>(scratch, pixel);
    EXPECT_EQ(vs.info, reinterpret_cast<u64>(&kVertexInfo));
    EXPECT_EQ(vs.stage, 3u);
    EXPECT_EQ(vs.flat_count, 20u);
    EXPECT_EQ(Read<u32>(scratch, pixel + 32), 101u * 100);
    EXPECT_EQ(Read<u32>(scratch, pixel + 32 + 64 + 4 * 19), 101u * 1000 + 19);
    // The vertex inputs with the head's generation and attribute prefixes.
    const u64 inputs = pixel + vertex;
    EXPECT_EQ(Read<u32>(scratch, inputs), 2u);
    EXPECT_EQ(Read<u64>(scratch, inputs + 8), 77u);
    EXPECT_EQ(scratch[inputs + 16], 0xA0);
    EXPECT_EQ(scratch[inputs + 48 + 15], 0xA1);
    EXPECT_EQ(Read<u32>(scratch, inputs + 16 + 16), 101u * 10 + 4); // past the prefix
}

TEST_F(FrontRings, APixellessPipelineGivesOneStage) {
    Put(101, 1, 100, &kPixelless, 16, 0);
    std::vector<u8> scratch;
    NR::MemberBuilt built;
    ASSERT_EQ(NR::BuildMember(Run(&kPixelless), Draw(101), &StandInStages, scratch, built),
              NR::kMemberTaken);
    EXPECT_EQ(built.stage_count, 1u);
    EXPECT_EQ(Read<CpSplit::StageBlockHead>(scratch, 0).stage, 3u);
}

struct RefusalCase {
    const char* name;
    u32 reason;
    std::function<void(FrontRings&, NR::NativeRun&, NR::MemberDraw&)> setup;
};

TEST_F(FrontRings, EachRefusalReason) {
    const std::vector<RefusalCase> cases = {
        {"not DRAW_INDEX_2", NR::kMemberTagMode, [](auto&, auto&, auto& d) { d.index2 = false; }},
        {"no tag", NR::kMemberTagMode, [](auto&, auto&, auto& d) { d.tag.valid = false; }},
        {"verification on", NR::kMemberTagMode, [](auto&, auto&, auto& d) { d.verify = true; }},
        {"front derivation off", NR::kMemberTagMode,
         [](auto&, auto&, auto& d) { d.front_derive = 0; }},
        {"no ring", NR::kMemberRingStale,
         [](auto&, auto&, auto&) { NR::g_rings[kSlot].store(nullptr); }},
        {"no payload buffer", NR::kMemberRingStale,
         [](auto&, auto&, auto&) { NR::g_payloads[kSlot].store(nullptr); }},
        {"entry reused by a later record", NR::kMemberRingStale,
         [](FrontRings& f, auto&, auto&) { f.Put(101 + NR::kRingRecords, 1, 100, &kPipeline); }},
        {"entry being written", NR::kMemberRingStale,
         [](FrontRings& f, auto&, auto&) { NR::BeginRecord(f.ring[101]); }},
        {"another packet", NR::kMemberRingStale,
         [](auto&, auto&, auto& d) { d.packet_address += 4; }},
        {"inherited registers", NR::kMemberRingStale,
         [](FrontRings& f, auto&, auto&) {
             auto rec = f.Put(101, 1, 100, &kPipeline);
             rec.inherited_ps = 2;
             NR::PublishRecord(f.ring[101], rec);
         }},
        {"position", NR::kMemberRunOrder, [](auto&, auto& r, auto&) { r.k = 2; }},
        {"another head", NR::kMemberRunOrder, [](auto&, auto& r, auto&) { r.head_index = 99; }},
        {"another ring word", NR::kMemberRunOrder, [](auto&, auto& r, auto&) { ++r.head_ring; }},
        {"not derived", NR::kMemberRunOrder,
         [](FrontRings& f, auto&, auto&) {
             auto rec = f.Put(101, 1, 100, &kPipeline);
             rec.derived = 0;
             NR::PublishRecord(f.ring[101], rec);
         }},
        {"epoch", NR::kMemberEpochRegs, [](auto&, auto&, auto& d) { ++d.epoch; }},
        {"primitive type", NR::kMemberEpochRegs,
         [](auto&, auto&, auto& d) { d.primitive_type = 5; }},
        {"index type", NR::kMemberEpochRegs, [](auto&, auto&, auto& d) { d.index_type = 0; }},
        {"pixel user SGPRs", NR::kMemberEpochRegs, [](auto&, auto&, auto& d) { d.ps_sgprs = 3; }},
        // The command buffer's user data rewritten after the game's call:
        // a register the entry saw set no longer holds the entry's value.
        {"vertex user data rewritten", NR::kMemberEpochRegs,
         [](FrontRings& f, auto&, auto& d) {
             auto rec = f.Put(101, 1, 100, &kPipeline);
             rec.vs_seen = 1u << 5;
             NR::PublishRecord(f.ring[101], rec);
             f.live = LiveUserData(101);
             f.live[5] ^= 1;
             d.vs_user_data = std::span<const u32>{f.live.data(), 16};
         }},
        {"pixel user data rewritten", NR::kMemberEpochRegs,
         [](FrontRings& f, auto&, auto& d) {
             auto rec = f.Put(101, 1, 100, &kPipeline);
             rec.ps_seen = 1u << 15;
             NR::PublishRecord(f.ring[101], rec);
             f.live = LiveUserData(101);
             f.live[16 + 15] ^= 1;
             d.ps_user_data = std::span<const u32>{f.live.data() + 16, 16};
         }},
        {"no pipeline", NR::kMemberRingStale,
         [](FrontRings& f, auto&, auto&) { f.Put(101, 1, 100, nullptr); }},
        {"too many flattened words", NR::kMemberRingStale,
         [](FrontRings& f, auto&, auto&) { f.Put(101, 1, 100, &kPipeline, 1025); }},
        {"another vertex Info", NR::kMemberInfos,
         [](FrontRings& f, auto&, auto&) { f.Put(101, 1, 100, &kOtherPipeline); }},
        {"payload overwritten past 8 MiB", NR::kMemberPayload,
         [](FrontRings& f, auto&, auto&) {
             NR::g_payload_claim[kSlot].value.store(f.claim + NR::kPayloadBytes);
         }},
        // The table the flattened words were read from written after the
        // call, or sources the driver could not note.
        {"a source word rewritten", NR::kMemberSources,
         [](FrontRings& f, auto&, auto&) { f.table[3] ^= 1; }},
        {"sources not noted", NR::kMemberSources,
         [](FrontRings& f, auto&, auto&) {
             auto rec = f.Put(101, 1, 100, &kPipeline);
             const u32 unknown = NR::kSourcesUnknown;
             NR::StoreWords(f.payload + rec.payload_offset % NR::kPayloadBytes + 4 * 36 +
                                rec.layout_bytes,
                            &unknown, 4);
         }},
        {"attribute count", NR::kMemberViCount,
         [](auto&, auto& r, auto&) { r.attribute_count = 3; }},
        {"payload size", NR::kMemberViCount,
         [](FrontRings& f, auto&, auto&) {
             auto rec = f.Put(101, 1, 100, &kPipeline);
             rec.layout_bytes += 16;
             NR::PublishRecord(f.ring[101], rec);
         }},
    };
    for (const RefusalCase& c : cases) {
        TearDown();
        SetUp();
        claim = 0;
        Put(100, 0, 100, &kPipeline);
        Put(101, 1, 100, &kPipeline);
        NR::NativeRun run = Run();
        NR::MemberDraw draw = Draw(101);
        c.setup(*this, run, draw);
        std::vector<u8> scratch;
        NR::MemberBuilt built;
        EXPECT_EQ(NR::BuildMember(run, draw, &StandInStages, scratch, built), c.reason) << c.name;
    }
}

// A block never crosses the payload buffer's end, so a read at or past the
// end of the block's lap is outside the block: it is refused, never taken
// from the buffer's start (another block's bytes), also when it starts at
// the end exactly; a read inside the block at the buffer's end is taken.
TEST_F(FrontRings, APayloadReadStaysInsideItsBlocksLap) {
    NR::DrawRecord rec{};
    rec.payload_offset = 3 * NR::kPayloadBytes - 16;
    NR::g_payload_claim[kSlot].value.store(rec.payload_offset + 16);
    const std::array<u32, 4> end{1, 2, 3, 4};
    NR::StoreWords(payload + NR::kPayloadBytes - 16, end.data(), sizeof(end));
    std::array<u32, 4> out{};
    EXPECT_TRUE(NR::ReadPayload(kSlot, rec, 0, out.data(), 16));
    EXPECT_EQ(out, end);
    EXPECT_TRUE(NR::ReadPayload(kSlot, rec, 12, out.data(), 4));
    for (const u64 offset : {u64{16}, u64{20}, u64{8}}) {
        SCOPED_TRACE(offset);
        EXPECT_FALSE(NR::ReadPayload(kSlot, rec, offset, out.data(), 16));
    }
}

// The writer's notes of the words the walkers read: a word next to a range
// joins it (above or below), a word read again counts once, a word
// elsewhere opens a range; past 32 ranges or 4096 words nothing is known.
// The hash is the sum of each distinct word's share.
TEST(NativeRecSources, TheRecorderKeepsDisjointRangesOfWholeWords) {
    struct Range {
        u64 address;
        u32 words;
    };
    struct Case {
        const char* name;
        std::vector<u64> reads; // addresses; each word's value is its address / 4
        u32 count;
        std::vector<Range> ranges;
    };
    std::vector<u64> scattered;
    std::vector<u64> long_table;
    for (u32 i = 0; i < 33; ++i) {
        scattered.push_back(0x1000 + 8 * u64{i});
    }
    for (u32 i = 0; i <= NR::kMaxSourceWords; ++i) {
        long_table.push_back(0x1000 + 4 * u64{i});
    }
    const std::vector<Case> cases = {
        {"in order", {0x1000, 0x1004, 0x1008, 0x100C}, 1, {{0x1000, 4}}},
        {"backwards", {0x100C, 0x1008, 0x1004}, 1, {{0x1004, 3}}},
        {"read again", {0x1000, 0x1004, 0x1000}, 1, {{0x1000, 2}}},
        {"two tables", {0x1000, 0x2000, 0x1004, 0x2004}, 2, {{0x1000, 2}, {0x2000, 2}}},
        {"a gap filled", {0x1000, 0x1008, 0x1004}, 2, {{0x1000, 1}, {0x1004, 2}}},
        {"33 ranges", scattered, NR::kSourcesUnknown, {}},
        {"4097 words", long_table, NR::kSourcesUnknown, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NR::SourceRecorder recorder;
        for (const u64 address : c.reads) {
            recorder.Add(address, static_cast<u32>(address / 4));
        }
        const NR::SourcesHead& head = recorder.Head();
        EXPECT_EQ(head.count, c.count);
        if (c.count == NR::kSourcesUnknown) {
            EXPECT_EQ(NR::SourcesBytes(head.count), sizeof(NR::SourcesHead));
            continue;
        }
        u64 hash = 0;
        u32 words = 0;
        for (u32 i = 0; i < c.ranges.size(); ++i) {
            EXPECT_EQ(recorder.Ranges()[i].address, c.ranges[i].address) << i;
            EXPECT_EQ(recorder.Ranges()[i].words, c.ranges[i].words) << i;
            for (u32 w = 0; w < c.ranges[i].words; ++w) {
                const u64 address = c.ranges[i].address + 4 * u64{w};
                hash += NR::SourceWordHash(address, static_cast<u32>(address / 4));
            }
            words += c.ranges[i].words;
        }
        EXPECT_EQ(head.words, words);
        EXPECT_EQ(head.hash, hash);
    }
    // One word's share changes with its value, whatever the address.
    for (const u64 address : {u64{0}, u64{0x1000}, u64{0xFFFF'FFFF'FFFC}}) {
        EXPECT_NE(NR::SourceWordHash(address, 0), NR::SourceWordHash(address, 1));
        EXPECT_NE(NR::SourceWordHash(address, 7), NR::SourceWordHash(address + 4, 7));
    }
}

// Only the registers the entry saw set are compared with the live ones:
// the same values, or a register the entry did not see, keep the member.
TEST_F(FrontRings, LiveUserDataAsRecordedKeepsTheMember) {
    Put(100, 0, 100, &kPipeline);
    auto rec = Put(101, 1, 100, &kPipeline);
    rec.vs_seen = 0xFF;
    rec.ps_seen = 0xF;
    NR::PublishRecord(ring[101], rec);
    live = LiveUserData(101);
    live[8] ^= 1;      // vertex register 8: not seen
    live[16 + 4] ^= 1; // pixel register 4: not seen
    NR::MemberDraw draw = Draw(101);
    draw.vs_user_data = std::span<const u32>{live.data(), 16};
    draw.ps_user_data = std::span<const u32>{live.data() + 16, 16};
    std::vector<u8> scratch;
    NR::MemberBuilt built;
    EXPECT_EQ(NR::BuildMember(Run(), draw, &StandInStages, scratch, built), NR::kMemberTaken);
}

// A writer reuses the member's entry and payload while the front builds
// members from it: every build is refused or holds one record's words.
TEST_F(FrontRings, ATornEntryOrPayloadIsNeverTaken) {
    Put(100, 0, 100, &kPipeline);
    std::atomic<bool> stop{false};
    std::thread writer{[&] {
        u32 lap = 0;
        while (!stop.load()) {
            // Record 101 and its reuses, all at the same ring entry.
            const u32 number = 101 + (lap % 2) * NR::kRingRecords;
            Put(number, 1, 100, &kPipeline);
            ++lap;
            // Each record stands a little while, so that whole reads happen.
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
            while (std::chrono::steady_clock::now() < until) {
            }
        }
    }};
    u64 taken = 0;
    // Builds for about five seconds at most, and past them until one is
    // taken (a hang after kEventBound).
    const auto enough = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    const auto deadline = std::chrono::steady_clock::now() + testing_support::kEventBound;
    for (u32 i = 0; i < 200000 && (taken < 1000 || i < 20000) &&
                    (taken == 0 || std::chrono::steady_clock::now() < enough) &&
                    std::chrono::steady_clock::now() < deadline;
         ++i) {
        std::vector<u8> scratch;
        NR::MemberBuilt built;
        if (NR::BuildMember(Run(), Draw(101), &StandInStages, scratch, built) != NR::kMemberTaken) {
            continue;
        }
        ++taken;
        const u64 pixel = CpSplit::StageBlockBytes(16, 16);
        ASSERT_EQ(Read<u32>(scratch, pixel + 32), 101u * 100);
        ASSERT_EQ(Read<u32>(scratch, pixel + 32 + 64), 101u * 1000);
        ASSERT_EQ(Read<u32>(scratch, 32 + 64), 101u * 1000 + 20);
    }
    stop.store(true);
    writer.join();
    EXPECT_GT(taken, 0u);
}

TEST_F(FrontRings, ARunOpensOnlyAtAQualifyingHead) {
    std::vector<u8> inputs(16 + 64 + 16, 0);
    const u32 attributes = 2;
    const u64 generation = 55;
    std::memcpy(inputs.data(), &attributes, 4);
    std::memcpy(inputs.data() + 8, &generation, 8);
    inputs[16] = 0x31;
    NR::HeadDraw head;
    head.index2 = true;
    head.tag = {true, kRingWord, 100};
    head.packet_address = kPacket + 64 * 100;
    head.vertex_inputs_bytes = static_cast<u32>(inputs.size());
    head.eligible = true;
    head.pipeline = &kPipeline;
    head.epoch = 9;
    head.vertex_inputs = inputs.data();
    NR::NativeRun run;
    // A driver run of one draw never opens a run.
    auto single = Put(100, 0, 100, &kPipeline);
    single.run_length = 1;
    NR::PublishRecord(ring[100], single);
    EXPECT_FALSE(NR::OpenRun(run, head, &StandInStages));
    EXPECT_FALSE(run.open);
    Put(100, 0, 100, &kPipeline);
    ASSERT_TRUE(NR::OpenRun(run, head, &StandInStages));
    EXPECT_EQ(run.k, 1u);
    EXPECT_EQ(run.head_index, 100u);
    EXPECT_EQ(run.vi_generation, 55u);
    EXPECT_EQ(run.prefixes[0][0], 0x31);
    EXPECT_EQ(run.pixel, &kPixelInfo);
    // Without front-derived inputs, or a member entry, or a stage other than
    // vertex and pixel: no run (and the open one is closed).
    head.vertex_inputs_bytes = 0;
    EXPECT_FALSE(NR::OpenRun(run, head, &StandInStages));
    EXPECT_FALSE(run.open);
    head.vertex_inputs_bytes = static_cast<u32>(inputs.size());
    head.pipeline = &kOtherInfo; // not a plain vertex pipeline
    EXPECT_FALSE(NR::OpenRun(run, head, &StandInStages));
}

TEST(NativeRecFront, CompareHonoursTheNeedMask) {
    // One vertex block with 16 registers and 18 flat words, then 16 bytes of
    // vertex inputs.
    std::vector<u32> regs(16, 1);
    std::vector<u32> flat(18, 2);
    const u64 block = CpSplit::StageBlockBytes(16, 18);
    std::vector<u8> a(block + 16, 0);
    CpSplit::WriteStageBlock(a.data(), 3, {&kVertexInfo, regs, flat, 0x100});
    std::vector<u8> b = a;
    const std::array<u32, 6> sgprs{0, 0, 0, 4, 0, 0};
    const auto needs = [](const void*, u32, const void*) -> u32 { return 0b0101; };
    EXPECT_TRUE(NR::CompareMember(a, b, 1, 16, sgprs, needs, nullptr, true));
    // Register 1: not needed. Register 4: past the user SGPRs.
    std::memcpy(b.data() + 32 + 4, "\x07\0\0\0", 4);
    std::memcpy(b.data() + 32 + 16, "\x07\0\0\0", 4);
    EXPECT_TRUE(NR::CompareMember(a, b, 1, 16, sgprs, needs, nullptr, true));
    // Register 2 is needed.
    std::vector<u8> c = a;
    std::memcpy(c.data() + 32 + 8, "\x07\0\0\0", 4);
    EXPECT_FALSE(NR::CompareMember(a, c, 1, 16, sgprs, needs, nullptr, true));
    EXPECT_FALSE(NR::CompareMember(a, b, 1, 16, sgprs, needs, nullptr, false));
    // Flat word 16 and up is always compared; the vertex inputs too.
    std::vector<u8> d = a;
    d[32 + 64 + 64] ^= 1;
    EXPECT_FALSE(NR::CompareMember(a, d, 1, 16, sgprs, needs, nullptr, true));
    std::vector<u8> e = a;
    e[block + 3] ^= 1;
    EXPECT_FALSE(NR::CompareMember(a, e, 1, 16, sgprs, needs, nullptr, true));
}

TEST_F(FrontRings, UnionsAreReadWhole) {
    NR::RunUnion u{};
    u.stamp = 101;
    u.members = 3;
    u.lowest[0] = 0x1000;
    NR::StoreWords(&unions[5], &u, sizeof(u));
    NR::RunUnion out{};
    ASSERT_TRUE(NR::ReadUnion(kSlot, 5 + NR::kUnions, 101, out));
    EXPECT_EQ(out.members, 3u);
    EXPECT_EQ(out.lowest[0], 0x1000u);
    EXPECT_FALSE(NR::ReadUnion(kSlot, 5, 102, out));
    EXPECT_FALSE(NR::ReadUnion(kSlot + 1, 5, 101, out));
}

TEST(NativeRecFront, MembersLine) {
    NR::MemberCounts c;
    c.taken = 4;
    c.refused = 3;
    c.why = {1, 0, 2, 0, 0, 0, 0, 0};
    c.member_cycles = 400;
    c.normal_cycles = 3000;
    c.normal_draws = 2;
    EXPECT_EQ(NR::MembersLine(c),
              "NativeRec members: taken=4 refused=3 (why 0 tag/mode 1 ring/stale 2 run order 3 "
              "epoch/regs 4 infos 5 class/skip 6 vi count 7 payload: 1 0 2 0 0 0 0 0) | mode-3 "
              "compare ok=0 MISMATCH=0 | front cycles per draw: member 100 normal EmitDraw 1500 "
              "(n=2)");
}

TEST(NativeRecFront, TagOfReadsTheNativeNop) {
    const std::array<u32, 4> words{0xC0021000, 0x4E415431, 0x30000005, 77};
    const NR::NativeTag tag = NR::TagOf(words);
    EXPECT_TRUE(tag.valid);
    EXPECT_EQ(tag.Ring(), 3u);
    EXPECT_EQ(tag.index_word, 77u);
    EXPECT_FALSE(NR::TagOf(std::array<u32, 4>{0xC0021000, 0x4E415430, 1, 2}).valid);
}

// The front's two census lines print at Info when the census draw count
// reaches a multiple of 262,144: the 262,143rd draw prints nothing, the
// 262,144th prints both lines with every counter in its place, the next
// one nothing again. Registered with TOVI_GPU_LOG=info.
TEST(NativeRecFrontLogInfo, TheLinesPrintAtThe262144thDraw) {
    if (!Common::Log::ShouldLog(Common::Log::Level::Info)) {
        GTEST_SKIP() << "runs with TOVI_GPU_LOG=info";
    }
    const NR::FrontCensus saved = NR::Census();
    NR::FrontCensus& c = NR::Census();
    c = {};
    c.draws = 262142;
    c.tagged = 10;
    c.no_ring = 1;
    c.stale = 2;
    c.runs = 3;
    c.members = 4;
    c.in_run_draws = 5;
    c.broken = 6;
    c.pipeline_moved = 7;
    c.epoch_moved = 8;
    c.ud_ok = 9;
    c.ud_mismatch = 10;
    c.ud_unknown = 11;
    c.index_mismatch = 12;
    c.instances_mismatch = 13;
    c.instances_unknown = 14;
    c.other_stage = 15;
    c.gap_dwords = 34;
    c.heads = {1, 2, 3, 4, 5, 6, 7, 8};
    c.derived = 16;
    c.not_derived = 17;
    c.pipeline_differs = 18;
    c.payload_stale = 19;
    c.derived_members = 20;
    c.derived_moved = 21;
    c.flat_ok = 22;
    c.flat_mismatch = 23;
    c.vi_ok = 24;
    c.vi_mismatch = 25;
    // An untagged draw: counted, nothing else.
    const NR::CensusDraw untagged;
    const auto draw = [&] {
        ::testing::internal::CaptureStderr();
        NR::NativeRecFront(untagged);
        return ::testing::internal::GetCapturedStderr();
    };
    const std::string before = draw();
    EXPECT_EQ(c.draws, 262143u);
    EXPECT_EQ(before.find("NativeRec front"), std::string::npos) << before;
    const std::string at = draw();
    EXPECT_EQ(c.draws, 262144u);
    const std::string front =
        "NativeRec front: draws=262144 tagged=10 no_ring=1 stale=2 | runs=3 members=4 (draws in "
        "runs of 2+ 50.0%) broken=6 pipeline_moved=7 epoch_moved=8 | ud regs ok=9 MISMATCH=10 "
        "unknown=11 | index MISMATCH=12 instances MISMATCH=13 unknown=14 | other-stage draws=15 "
        "| gap dwords per member 8.5 | heads by run length "
        "1/2-3/4-7/8-15/16-31/32-63/64-127/128+: 1 2 3 4 5 6 7 8\n";
    const std::string a2 =
        "NativeRec front a2: derived=16 not_derived=17 pipeline differs=18 | flat ok=22 "
        "MISMATCH=23 | vertex inputs ok=24 MISMATCH=25 | payload stale=19 | derived members=20 "
        "of which the pipeline moved=21\n";
    const size_t front_at = at.find(front);
    ASSERT_NE(front_at, std::string::npos) << at;
    const size_t a2_at = at.find(a2);
    ASSERT_NE(a2_at, std::string::npos) << at;
    EXPECT_LT(front_at, a2_at);
    EXPECT_EQ(at.find("NativeRec front", front_at + 1), a2_at) << at;
    const std::string after = draw();
    EXPECT_EQ(after.find("NativeRec front"), std::string::npos) << after;
    c = saved;
}

// The census: a head, a member that follows it, one that breaks the run, and
// the index and user-data comparisons.
TEST_F(FrontRings, TheCensusFollowsTheDriverRuns) {
    NR::Census() = {};
    Put(100, 0, 100, &kPipeline);
    Put(101, 1, 100, &kPipeline);
    Put(102, 2, 100, &kPipeline);
    Put(103, 1, 100, &kPipeline); // not the expected position
    const auto census = [&](u32 number) {
        NR::CensusDraw draw;
        draw.index2 = true;
        draw.tag = {true, kRingWord, number};
        draw.packet_address = kPacket + 64 * number;
        draw.pipeline = &kPipeline;
        draw.real = true;
        draw.published = true;
        draw.epoch = 9;
        return draw;
    };
    std::array<u32, 16> vs{};
    for (u32 i = 0; i < 16; ++i) {
        vs[i] = 100 * 100 + i;
    }
    auto head = census(100);
    head.vs_user_data = vs;
    head.vs_sgprs = 4;
    NR::NativeRecFront(head);
    auto second = census(101);
    second.pipeline = &kOtherPipeline;
    second.index_count = 7; // the entry has 0
    NR::NativeRecFront(second);
    NR::NativeRecFront(census(102));
    NR::NativeRecFront(census(103));
    auto untagged = census(104);
    untagged.tag.valid = false;
    NR::NativeRecFront(untagged);
    auto stale = census(105);
    NR::NativeRecFront(stale);
    const NR::FrontCensus& c = NR::Census();
    EXPECT_EQ(c.draws, 6u);
    EXPECT_EQ(c.tagged, 5u);
    EXPECT_EQ(c.stale, 1u);
    EXPECT_EQ(c.runs, 1u);
    EXPECT_EQ(c.heads[2], 1u); // a run of 4
    EXPECT_EQ(c.members, 3u);
    EXPECT_EQ(c.broken, 1u);
    EXPECT_EQ(c.pipeline_moved, 1u);
    EXPECT_EQ(c.ud_ok, 0u); // no register is known in these entries
    EXPECT_EQ(c.ud_unknown, 4u);
    EXPECT_EQ(c.index_mismatch, 1u);
    EXPECT_EQ(c.derived, 4u);
    EXPECT_EQ(c.pipeline_differs, 1u);
    EXPECT_NE(NR::FrontLine(c).find("NativeRec front: draws=6 tagged=5 no_ring=0 stale=1 | runs=1 "
                                    "members=3 (draws in runs of 2+ 80.0%) broken=1"),
              std::string::npos)
        << NR::FrontLine(c);
    EXPECT_NE(NR::FrontLine(c).find("128+: 0 0 1 0 0 0 0 0"), std::string::npos)
        << NR::FrontLine(c);
}

// The census's derived check of a head entry as Put writes it (20 vertex and
// 16 pixel flattened words, two attributes and one binding), against what
// the front bound for the draw: its flattened words, need masks and derived
// vertex inputs, all equal to the entry's until a case changes one.
struct FrontA2 : FrontRings {
    std::vector<u32> vs_flat;
    std::vector<u32> ps_flat;
    CpSplit::VertexInputsDerived derived{};

    // Record `number` with the given user-data registers known to it.
    NR::DrawRecord PutKnown(u32 number, u32 vs_seen = 0xFFFF, u32 ps_seen = 0xFFFF) {
        NR::DrawRecord rec = Put(number, 0, number, &kPipeline);
        rec.vs_seen = vs_seen;
        rec.ps_seen = ps_seen;
        NR::BeginRecord(ring[number % NR::kRingRecords]);
        NR::PublishRecord(ring[number % NR::kRingRecords], rec);
        return rec;
    }

    // The front's side of draw `number`, equal to the entry's.
    NR::CensusDraw Front(u32 number) {
        vs_flat.assign(20, 0);
        ps_flat.assign(16, 0);
        for (u32 j = 0; j < 20; ++j) {
            vs_flat[j] = number * 1000 + j;
        }
        for (u32 j = 0; j < 16; ++j) {
            ps_flat[j] = number * 1000 + 20 + j;
        }
        derived = {};
        derived.attribute_count = 2;
        derived.range_count = 1;
        derived.layout_generation = 1234; // the front's own; never compared
        for (u32 a = 0; a < 2; ++a) {
            std::array<u32, 8> words;
            for (u32 w = 0; w < 8; ++w) {
                words[w] = number * 10 + a * 8 + w;
            }
            std::memcpy(&derived.attributes[a], words.data(), 32);
        }
        NR::CensusDraw draw;
        draw.index2 = true;
        draw.tag = {true, kRingWord, number};
        draw.packet_address = kPacket + 64 * number;
        draw.pipeline = &kPipeline;
        draw.real = true;
        draw.published = true;
        draw.pixel = true;
        draw.vs_sgprs = 4;
        draw.ps_sgprs = 4;
        draw.vertex_inputs = &derived;
        return draw;
    }
    // Points the draw at the front's words (after a case changed them).
    void Bind(NR::CensusDraw& draw) {
        draw.vs_flat = vs_flat;
        draw.ps_flat = draw.pixel ? std::span<const u32>{ps_flat} : std::span<const u32>{};
    }
};

// The flat check, word by word: a flattened word at 16 and up is always
// compared; one below 16 only when it lies below the stage's user-SGPR
// count, in the stage's need mask and in the registers the entry knew; the
// counts must be equal; the pixel stage's words follow the vertex stage's.
TEST_F(FrontA2, TheFlatCheckComparesTheWordsThePartNames) {
    struct Case {
        const char* name;
        void (*change)(FrontA2& f, NR::CensusDraw& draw, u32& vs_seen);
        bool ok;
    };
    const Case cases[] = {
        {"the same words", [](FrontA2&, NR::CensusDraw&, u32&) {}, true},
        {"vertex word 16 differs", [](FrontA2& f, NR::CensusDraw&, u32&) { ++f.vs_flat[16]; },
         false},
        {"vertex word 19 differs", [](FrontA2& f, NR::CensusDraw&, u32&) { ++f.vs_flat[19]; },
         false},
        {"vertex word 2, needed, known, below the user SGPRs",
         [](FrontA2& f, NR::CensusDraw&, u32&) { ++f.vs_flat[2]; }, false},
        {"vertex word 2 not needed",
         [](FrontA2& f, NR::CensusDraw& d, u32&) {
             ++f.vs_flat[2];
             d.vs_needs = ~0b100u;
         },
         true},
        {"vertex word 2 not known to the entry",
         [](FrontA2& f, NR::CensusDraw&, u32& seen) {
             ++f.vs_flat[2];
             seen = ~0b100u & 0xFFFF;
         },
         true},
        {"vertex word 6 past the user SGPRs",
         [](FrontA2& f, NR::CensusDraw&, u32&) { ++f.vs_flat[6]; }, true},
        {"vertex word 6 with 8 user SGPRs",
         [](FrontA2& f, NR::CensusDraw& d, u32&) {
             ++f.vs_flat[6];
             d.vs_sgprs = 8;
         },
         false},
        {"one vertex word fewer", [](FrontA2& f, NR::CensusDraw&, u32&) { f.vs_flat.pop_back(); },
         false},
        {"pixel word 15 past the user SGPRs",
         [](FrontA2& f, NR::CensusDraw&, u32&) { ++f.ps_flat[15]; }, true},
        {"pixel word 15 with 16 user SGPRs",
         [](FrontA2& f, NR::CensusDraw& d, u32&) {
             ++f.ps_flat[15];
             d.ps_sgprs = 16;
         },
         false},
        {"pixel word 1 not needed",
         [](FrontA2& f, NR::CensusDraw& d, u32&) {
             ++f.ps_flat[1];
             d.ps_needs = ~0b10u;
         },
         true},
        {"pixel word 1 needed", [](FrontA2& f, NR::CensusDraw&, u32&) { ++f.ps_flat[1]; }, false},
        {"a pixel-less pipeline beside an entry with pixel words",
         [](FrontA2&, NR::CensusDraw& d, u32&) { d.pixel = false; }, false},
    };
    u32 number = 200;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        NR::Census() = {};
        NR::CensusDraw draw = Front(number);
        u32 vs_seen = 0xFFFF;
        test.change(*this, draw, vs_seen);
        PutKnown(number, vs_seen);
        Bind(draw);
        NR::NativeRecFront(draw);
        const NR::FrontCensus& c = NR::Census();
        EXPECT_EQ(c.derived, 1u);
        EXPECT_EQ(c.flat_ok, test.ok ? 1u : 0u);
        EXPECT_EQ(c.flat_mismatch, test.ok ? 0u : 1u);
        EXPECT_EQ(c.vi_ok, 1u);
        EXPECT_EQ(c.payload_stale, 0u);
        ++number;
    }
}

// The vertex-input check against the front-derived inputs, beside the
// hash the native variants are claimed under (CpSplit::VertexInputsHash):
// the check compares format, stride, location, instance mode, address,
// size, range and the bindings, not the divisor; the hash sees the layout
// (divisor included) but no address, size, range or binding.
TEST_F(FrontA2, TheVertexInputCheckComparesWhatThePartNames) {
    struct Case {
        const char* name;
        void (*change)(CpSplit::VertexInputsDerived& d);
        bool ok;
        bool same_hash;
    };
    const Case cases[] = {
        {"the same inputs", [](CpSplit::VertexInputsDerived&) {}, true, true},
        {"another generation", [](CpSplit::VertexInputsDerived& d) { d.layout_generation = 1; },
         true, true},
        {"another divisor", [](CpSplit::VertexInputsDerived& d) { ++d.attributes[1].divisor; },
         true, false},
        {"another format", [](CpSplit::VertexInputsDerived& d) { ++d.attributes[0].vk_format; },
         false, false},
        {"another stride", [](CpSplit::VertexInputsDerived& d) { ++d.attributes[1].stride; }, false,
         false},
        {"another location", [](CpSplit::VertexInputsDerived& d) { ++d.attributes[1].location; },
         false, false},
        {"another instance mode",
         [](CpSplit::VertexInputsDerived& d) { ++d.attributes[0].per_instance; }, false, false},
        {"another address", [](CpSplit::VertexInputsDerived& d) { d.attributes[1].address += 4; },
         false, true},
        {"another size", [](CpSplit::VertexInputsDerived& d) { ++d.attributes[0].size; }, false,
         true},
        {"another range", [](CpSplit::VertexInputsDerived& d) { ++d.attributes[0].range_index; },
         false, true},
        {"another binding", [](CpSplit::VertexInputsDerived& d) { d.ranges[0].end = 0x40; }, false,
         true},
        {"one attribute fewer", [](CpSplit::VertexInputsDerived& d) { d.attribute_count = 1; },
         false, false},
        {"two bindings", [](CpSplit::VertexInputsDerived& d) { d.range_count = 2; }, false, true},
    };
    u32 number = 300;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        NR::Census() = {};
        PutKnown(number);
        NR::CensusDraw draw = Front(number);
        const CpSplit::VertexInputsDerived recorded = derived;
        test.change(derived);
        Bind(draw);
        NR::NativeRecFront(draw);
        const NR::FrontCensus& c = NR::Census();
        EXPECT_EQ(c.flat_ok, 1u);
        EXPECT_EQ(c.vi_ok, test.ok ? 1u : 0u);
        EXPECT_EQ(c.vi_mismatch, test.ok ? 0u : 1u);
        const auto theirs =
            CpSplit::VertexInputsHash(recorded.attributes.data(), recorded.attribute_count);
        const auto ours =
            CpSplit::VertexInputsHash(derived.attributes.data(), derived.attribute_count);
        EXPECT_EQ(theirs.hash == ours.hash, test.same_hash);
        ++number;
    }
    // Without front-derived inputs only the flat check counts.
    NR::Census() = {};
    PutKnown(number);
    NR::CensusDraw draw = Front(number);
    draw.vertex_inputs = nullptr;
    Bind(draw);
    NR::NativeRecFront(draw);
    EXPECT_EQ(NR::Census().flat_ok, 1u);
    EXPECT_EQ(NR::Census().vi_ok + NR::Census().vi_mismatch, 0u);
}

// What the derived check leaves alone, and a payload overwritten while the
// front read it: an entry without the derived flag is "not_derived"; a
// pipeline not published is neither; a payload block the driver has come
// round to again counts "payload stale" and nothing else.
TEST_F(FrontA2, StalePayloadsAndUnderivedEntriesAreNotChecked) {
    NR::Census() = {};
    NR::DrawRecord rec = PutKnown(400);
    rec.derived = 0;
    NR::BeginRecord(ring[400]);
    NR::PublishRecord(ring[400], rec);
    NR::CensusDraw draw = Front(400);
    Bind(draw);
    NR::NativeRecFront(draw);
    PutKnown(401);
    draw = Front(401);
    draw.published = false; // a stage other than vertex and pixel
    Bind(draw);
    NR::NativeRecFront(draw);
    const NR::FrontCensus& c = NR::Census();
    EXPECT_EQ(c.not_derived, 1u);
    EXPECT_EQ(c.derived, 0u);
    EXPECT_EQ(c.flat_ok + c.flat_mismatch + c.vi_ok + c.vi_mismatch + c.payload_stale, 0u);
    // The claim one buffer length past the block: the driver has written
    // over it.
    const NR::DrawRecord lapped = PutKnown(402);
    NR::g_payload_claim[kSlot].value.store(lapped.payload_offset + NR::kPayloadBytes + 8);
    draw = Front(402);
    Bind(draw);
    NR::NativeRecFront(draw);
    NR::g_payload_claim[kSlot].value.store(claim);
    EXPECT_EQ(c.derived, 1u);
    EXPECT_EQ(c.payload_stale, 1u);
    EXPECT_EQ(c.flat_ok + c.flat_mismatch + c.vi_ok + c.vi_mismatch, 0u);
}

// A failed check logs one warning line for each of the first 16 failing
// draws; later failures are counted but not logged.
TEST_F(FrontA2, TheSeventeenthFailureIsCountedNotLogged) {
    NR::Census() = {};
    ::testing::internal::CaptureStderr();
    for (u32 number = 500; number < 517; ++number) {
        PutKnown(number);
        NR::CensusDraw draw = Front(number);
        ++vs_flat[17];
        ++derived.attributes[0].address;
        Bind(draw);
        NR::NativeRecFront(draw);
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(NR::Census().flat_mismatch, 17u);
    EXPECT_EQ(NR::Census().vi_mismatch, 17u);
    const std::string line =
        "NativeRec a2 MISMATCH: flat BAD vi BAD (VS flat 20 vs 20 dw, pipeline same)";
    size_t lines = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 16u) << log;
}

} // namespace
