// Native segments on the split front: the packet classification, the
// counting tables, the vertex-input hash, the segment record's layout and
// its close through a split channel.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/startup_switches.h"
#include "tests/video_core/amdgpu/pm4_builder.h"
#include "support/subprocess.h"
#include "video_core/amdgpu/channel/cp_split.h"
#include "video_core/amdgpu/native/native_seg.h"
#include "video_core/amdgpu/defs/registers.h"
#include "video_core/amdgpu/channel/vertex_inputs.h"

namespace {

using AmdGpu::NativeSegFront;
using AmdGpu::NativeSegment;
using AmdGpu::PM4ItOpcode;
namespace SegRecord = AmdGpu::SegRecord;

// A register file and a front state of its own per test.
struct SegFixture : ::testing::Test {
    std::unique_ptr<AmdGpu::Regs> regs = std::make_unique<AmdGpu::Regs>();
    // The front state belongs to the process, not to the fixture, so it is reset on both sides of
    // each test.
    void SetUp() override {
        AmdGpu::NativeSegReset();
    }
    void TearDown() override {
        AmdGpu::NativeSegReset();
    }
    NativeSegFront& Front() {
        return AmdGpu::NativeSegState();
    }
    // Returns the reason for the one packet at the front of the words. It does not close anything
    // itself, but it is not free of effects: it can leave pending ops, marks and counts in
    // Front(), which the tests below rely on.
    u32 Classify(const std::vector<u32>& words, bool markers = false) {
        return AmdGpu::NativeSegClassify(
            Front(), reinterpret_cast<const AmdGpu::PM4Header*>(words.data()), *regs, markers);
    }
};

// For the register packets the first body word is the offset within the register block and the
// rest are values for consecutive registers.
std::vector<u32> One(PM4ItOpcode opcode, std::initializer_list<u32> body) {
    test::Pm4Stream stream;
    stream.Packet(opcode, body);
    return stream.Words();
}

// One row: the packet, the two inputs that can change its answer (a segment being open, the
// markers argument), and the reason expected.
struct ClassifyCase {
    const char* name;
    PM4ItOpcode opcode;
    std::vector<u32> body;
    bool open;
    bool markers;
    u32 reason;
};

TEST_F(SegFixture, PacketsClassifyAsTheirKind) {
    using R = AmdGpu::NativeSegPacketReason;
    // Pixel user data 0 to 15 are SH offsets 12 to 27 and the vertex stage's are 76 to 91. So {91,
    // 1} still stays inside, while {27, 1, 2} also writes offset 28 and falls outside. The context
    // rows compare with a zeroed register file: writing 0 to offset 0x100 changes nothing, writing
    // 5 does.
    const std::vector<ClassifyCase> cases = {
        {"flip nop", PM4ItOpcode::Nop, {0x68750776}, true, false, R::kSegNop},
        {"marker nop, markers on", PM4ItOpcode::Nop, {0x68750001, 0}, true, true, R::kSegNop},
        {"marker nop, markers off", PM4ItOpcode::Nop, {0x68750001, 0}, true, false, R::kSegKeep},
        {"plain nop", PM4ItOpcode::Nop, {0x1234}, true, false, R::kSegKeep},
        {"index base", PM4ItOpcode::IndexBase, {0, 0}, true, false, R::kSegKeep},
        {"num instances", PM4ItOpcode::NumInstances, {2}, true, false, R::kSegKeep},
        {"draw", PM4ItOpcode::DrawIndex2, {3, 0, 0, 3, 0}, true, false, R::kSegKeep},
        {"clear state", PM4ItOpcode::ClearState, {0}, true, false, R::kSegContext},
        {"config", PM4ItOpcode::SetConfigReg, {0, 0}, true, false, R::kSegContext},
        {"dispatch", PM4ItOpcode::DispatchDirect, {1, 1, 1, 0}, true, false, R::kSegDispatch},
        {"wait", PM4ItOpcode::WaitRegMem, {0, 0, 0, 0, 0, 0}, true, false, R::kSegSync},
        {"pfp sync", PM4ItOpcode::PfpSyncMe, {0}, true, false, R::kSegSync},
        {"indirect", PM4ItOpcode::IndirectBuffer, {0, 0, 0}, true, false, R::kSegIndirect},
        {"eop", PM4ItOpcode::EventWriteEop, {0, 0, 0, 0, 0}, true, false, R::kSegEvent},
        {"no-op dma", PM4ItOpcode::DmaData, {0, 0, 0, 0x3022C, 0, 0}, true, false, R::kSegKeep},
        {"dma", PM4ItOpcode::DmaData, {0, 0, 0, 0, 0, 0}, true, false, R::kSegMemory},
        {"write data", PM4ItOpcode::WriteData, {0, 0, 0, 1}, true, false, R::kSegMemory},
        {"ps user data 0-3", PM4ItOpcode::SetShReg, {12, 1, 2, 3, 4}, false, false, R::kSegKeep},
        {"vs user data 15", PM4ItOpcode::SetShReg, {91, 1}, false, false, R::kSegKeep},
        {"user data past 15", PM4ItOpcode::SetShReg, {27, 1, 2}, true, false, R::kSegSh},
        {"program, segment open", PM4ItOpcode::SetShReg, {8, 1}, true, false, R::kSegKeep},
        {"program, none open", PM4ItOpcode::SetShReg, {8, 1}, false, false, R::kSegSh},
        {"vs rsrc", PM4ItOpcode::SetShReg, {74, 1, 2}, false, false, R::kSegSh},
        {"index count", PM4ItOpcode::SetUconfigReg, {0x24C, 3, 1}, true, false, R::kSegKeep},
        {"primitive, records off",
         PM4ItOpcode::SetUconfigReg,
         {0x242, 4},
         true,
         false,
         R::kSegKeep},
        {"other uconfig", PM4ItOpcode::SetUconfigReg, {0x250, 4}, true, false, R::kSegUconfig},
        {"context, unchanged", PM4ItOpcode::SetContextReg, {0x100, 0}, false, false, R::kSegKeep},
        {"context, changed", PM4ItOpcode::SetContextReg, {0x100, 5}, false, false, R::kSegContext},
        {"context, no values", PM4ItOpcode::SetContextReg, {0x100}, false, false, R::kSegKeep},
        {"set base", PM4ItOpcode::SetBase, {1, 0, 0}, true, false, R::kSegOther},
    };
    for (const ClassifyCase& c : cases) {
        // Classifying can change the front state, so each row starts from a reset state with only
        // the open flag set, and records off.
        AmdGpu::NativeSegReset();
        Front().segment.open = c.open;
        test::Pm4Stream stream;
        stream.PacketOf(c.opcode, c.body);
        EXPECT_EQ(Classify(stream.Words(), c.markers), c.reason) << c.name;
    }
}

// With records on, a context write no longer has to end the segment. It becomes an op for the
// stencil and cull registers, or a mark for the next draw's compare inside the 1024-register
// block; only past the block does it give a reason to close.
TEST_F(SegFixture, ContextWritesWithRecordsOnBecomeOpsOrMarks) {
    Front().records = true;
    Front().segment.open = true;
    regs->Set(AmdGpu::kSegRegStencil, 0x11);
    regs->Set(AmdGpu::kSegRegStencil + 1, 0x22);
    // The stencil pair and the cull register become pending ops.
    EXPECT_EQ(Classify(One(PM4ItOpcode::SetContextReg, {0x10D, 0x33})), 0u);
    EXPECT_TRUE(Front().segment.stencil_pending);
    // The packet wrote only the second register of the pair, offset 0x10D. The first value, 0x11,
    // is taken from the live registers, so the op carries a complete pair.
    EXPECT_EQ(Front().segment.stencil, (std::array<u32, 2>{0x11, 0x33}));
    EXPECT_EQ(Classify(One(PM4ItOpcode::SetContextReg, {0x205, 0x44})), 0u);
    EXPECT_TRUE(Front().segment.cull_pending);
    EXPECT_EQ(Front().segment.cull, 0x44u);
    // A write turned into an op must not also mark the context as changed, or the next draw would
    // compare the block for nothing.
    EXPECT_FALSE(Front().segment.context_changed);
    // Another context register keeps the segment; the next draw compares.
    EXPECT_EQ(Classify(One(PM4ItOpcode::SetContextReg, {0x100, 9})), 0u);
    EXPECT_TRUE(Front().general_change);
    EXPECT_TRUE(Front().segment.context_changed);
    // A register past the context block closes.
    EXPECT_EQ(Classify(One(PM4ItOpcode::SetContextReg, {0x400, 9})), 1u);
    // A changed primitive type counts with records on, once.
    EXPECT_EQ(Classify(One(PM4ItOpcode::SetUconfigReg, {0x242, 4})), 3u);
    // Writing the same type again is no change, so the result is 0 and the offset is not noted a
    // second time; hence the count of 1 for 578 (0x242) below.
    EXPECT_EQ(Classify(One(PM4ItOpcode::SetUconfigReg, {0x242, 4})), 0u);
    // The offsets noted for the statistics.
    EXPECT_EQ(AmdGpu::TopCounts::Format(Front().counts.ctx_offsets), " 1024:1");
    EXPECT_EQ(AmdGpu::TopCounts::Format(Front().counts.uconfig_offsets), " 578:1");
}

// With no segment open the reason is stored as pending, to explain later why the next segment had
// to begin. With one open it is spent on the close at once, so pending stays at kSegKeep.
TEST_F(SegFixture, ADcbStartClosesTheOpenSegmentOrBecomesPending) {
    AmdGpu::NativeSegDcbStart();
    EXPECT_EQ(Front().pending, AmdGpu::kSegDcbStart);
    AmdGpu::NativeSegReset();
    Front().records = true;
    Front().segment.open = true;
    Front().segment.members = 2;
    AmdGpu::NativeSegDcbStart();
    EXPECT_FALSE(Front().segment.open);
    EXPECT_EQ(Front().pending, AmdGpu::kSegKeep);
    EXPECT_EQ(Front().counts.closes[AmdGpu::kSegClosePacket], 1u);
    EXPECT_EQ(Front().counts.packet_closes[AmdGpu::kSegDcbStart], 1u);
    // Two members fall in bucket 1, which holds two and three.
    EXPECT_EQ(Front().counts.member_buckets[1], 1u);
}

TEST_F(SegFixture, APendingReasonIsKeptUntilTheNextSegmentReadsIt) {
    const auto sh = One(PM4ItOpcode::SetShReg, {8, 1});
    AmdGpu::NativeSegPacket(reinterpret_cast<const AmdGpu::PM4Header*>(sh.data()), *regs, false);
    EXPECT_EQ(Front().pending, AmdGpu::kSegSh);
    const auto dispatch = One(PM4ItOpcode::DispatchDirect, {1, 1, 1, 0});
    AmdGpu::NativeSegPacket(reinterpret_cast<const AmdGpu::PM4Header*>(dispatch.data()), *regs,
                            false);
    // The first reason wins: the dispatch came later and does not replace the program write that
    // was already pending.
    EXPECT_EQ(Front().pending, AmdGpu::kSegSh);
}

// Thirty keys meet a table of 24 entries. A key that finds no free entry is not lost; its adds go
// to the overflow sum.
TEST(NativeSegCounts, TopCountsSortsPrintsTenAndCountsOverflow) {
    AmdGpu::TopCounts table;
    EXPECT_EQ(AmdGpu::TopCounts::Format(table), "");
    for (s32 key = 0; key < 30; ++key) {
        // Key k is added k % 12 + 1 times, so keys 11 and 23 both reach 12. Such ties are wanted,
        // to fix the order among equal counts.
        for (s32 n = 0; n <= key % 12; ++n) {
            table.Add(key);
        }
    }
    EXPECT_EQ(table.size, 24u);
    // Keys 24..29 found no entry: 1+2+3+4+5+6 adds.
    EXPECT_EQ(table.overflow, 21u);
    // Higher counts come first and the smaller key goes first among equals. Ten keys are printed,
    // and the number in brackets covers only adds that found no entry, not entries left out of the
    // print.
    EXPECT_EQ(AmdGpu::TopCounts::Format(table),
              " 11:12 23:12 10:11 22:11 9:10 21:10 8:9 20:9 7:8 19:8 (+21 in other keys)");
}

TEST(NativeSegCounts, KeyTablePrintsNineTextsOrADash) {
    AmdGpu::NativeKeyCounts table;
    EXPECT_EQ(AmdGpu::NativeKeyCounts::Format(table), " -");
    // Static so that each text keeps one address through all its adds; the table tells texts apart
    // by address.
    static const char* const kTexts[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
    for (u32 i = 0; i < 10; ++i) {
        for (u32 n = 0; n <= i; ++n) {
            table.Add(kTexts[i]);
        }
    }
    // Text "a" has the lowest count, 1, and is the tenth, so it is left out. It had an entry, so
    // no overflow note follows.
    EXPECT_EQ(AmdGpu::NativeKeyCounts::Format(table), " j:10 i:9 h:8 g:7 f:6 e:5 d:4 c:3 b:2");
}

// Texts are counted by their address: 24 entries, the texts that find no
// free entry are counted as other keys; the same text at another address is
// another key.
TEST(NativeSegCounts, KeyTableCountsTextsPastItsEntriesAsOtherKeys) {
    // Built once and kept static, because the pointers from c_str() must stay the same between the
    // adds and valid until the table is formatted.
    static const std::array<std::string, 27> kTexts = [] {
        std::array<std::string, 27> texts;
        for (u32 i = 0; i < texts.size(); ++i) {
            texts[i] = "why" + std::to_string(i);
        }
        return texts;
    }();
    AmdGpu::NativeKeyCounts table;
    for (u32 i = 0; i < kTexts.size(); ++i) {
        for (u32 n = 0; n <= i; ++n) {
            table.Add(kTexts[i].c_str());
        }
    }
    EXPECT_EQ(table.size, AmdGpu::NativeKeyCounts::kEntries);
    // Texts 24, 25 and 26: 25 + 26 + 27 adds.
    EXPECT_EQ(table.overflow, 78u);
    // Text i was added i + 1 times, so why23 leads with 24. The 15 entries below why15 are simply
    // not printed and are not part of the 78.
    EXPECT_EQ(AmdGpu::NativeKeyCounts::Format(table),
              " why23:24 why22:23 why21:22 why20:21 why19:20 why18:19 why17:18 why16:17 why15:16"
              " (+78 in other keys)");
    // Same characters at another address, which makes it a second key.
    const std::string copy = kTexts[0];
    AmdGpu::NativeKeyCounts small;
    small.Add(kTexts[0].c_str());
    small.Add(copy.c_str());
    EXPECT_EQ(small.size, 2u);
}

// The hash computed another way: byte by byte over little-endian fields.
u64 ReferenceVertexHash(const std::vector<std::array<u8, 32>>& attributes) {
    // The product is formed in 128 bits and cut back to its low 64 by the casts below, which
    // equals a wrapping 64-bit multiplication.
    const unsigned __int128 prime = 0x100000001B3ULL;
    // The number of attributes goes into the start value, so an empty list hashes to the start
    // value itself, without any folding step.
    u64 h = 0xCBF29CE484222325ULL ^ attributes.size();
    for (const auto& a : attributes) {
        u64 first = 0;
        // Running from byte 7 down to byte 0 puts byte 0 lowest, which reads the field as
        // little-endian whatever the host's order is.
        for (int i = 7; i >= 0; --i) {
            first = first << 8 | a[i];
        }
        const u64 b = static_cast<u64>((h ^ first) * prime);
        u64 k = 0;
        // Only bytes 8 to 13 enter the second word, so its upper 16 bits are zero and bytes 14 to
        // 31 have no influence.
        for (int i = 13; i >= 8; --i) {
            k = k << 8 | a[i];
        }
        // Shifting by 29 brings high bits down again, since a multiplication only carries upwards.
        // The result is the start of the next attribute, so the order of the attributes matters.
        h = static_cast<u64>((k ^ b ^ (b >> 29)) * prime);
        h ^= h >> 29;
    }
    return h;
}

TEST(NativeSegCounts, VertexInputsHashMatchesAnIndependentReference) {
    // Covers the empty list, which must still be valid, and odd and even lengths up to sixteen.
    for (u32 count : {0u, 1u, 2u, 5u, 16u}) {
        std::vector<std::array<u8, 32>> attributes(count);
        for (u32 i = 0; i < count; ++i) {
            for (u32 j = 0; j < 32; ++j) {
                // The pattern differs by attribute, byte and count, so swapped attributes or bytes
                // would show: with count 5, byte 8 of attribute 1 is 37 + 88 + 5 = 130.
                attributes[i][j] = static_cast<u8>(i * 37 + j * 11 + count);
            }
        }
        // Each 32-byte array stands for one VertexAttributeDerived, so the cast needs that type to
        // be 32 bytes in size.
        const auto got = AmdGpu::CpSplit::VertexInputsHash(
            reinterpret_cast<const AmdGpu::CpSplit::VertexAttributeDerived*>(attributes.data()),
            count);
        EXPECT_TRUE(got.valid);
        EXPECT_EQ(got.hash, ReferenceVertexHash(attributes)) << count;
        if (count != 0) {
            // Bytes past 13 are not part of the key.
            attributes[0][20] ^= 0xFF;
            // The hash was taken before the flip, so the two comparisons show which bytes count in
            // the reference: byte 20 does not, byte 13, the last one of the second word, does.
            EXPECT_EQ(got.hash, ReferenceVertexHash(attributes)) << count;
            attributes[0][13] ^= 0xFF;
            EXPECT_NE(got.hash, ReferenceVertexHash(attributes)) << count;
        }
    }
}

// The member bucket is the base-2 logarithm rounded down and capped at 6: 15 gives 3, 16 gives 4,
// 63 gives 5, and 200, which would give 7, stays at 6. Materials follow the same powers of two.
TEST(NativeSegCounts, Buckets) {
    const std::array<std::pair<u32, u32>, 9> members = {
        {{1, 0}, {2, 1}, {3, 1}, {4, 2}, {15, 3}, {16, 4}, {63, 5}, {64, 6}, {200, 6}}};
    for (const auto& [n, bucket] : members) {
        EXPECT_EQ(AmdGpu::NativeSegMemberBucket(n), bucket) << n;
    }
    EXPECT_EQ(AmdGpu::NativeSegMaterialBucket(1), 0u);
    EXPECT_EQ(AmdGpu::NativeSegMaterialBucket(2), 1u);
    EXPECT_EQ(AmdGpu::NativeSegMaterialBucket(4), 2u);
    EXPECT_EQ(AmdGpu::NativeSegMaterialBucket(8), 3u);
}

// The offsets are written as plain numbers so that a moved field fails here. They follow from the
// array sizes: sixteen 8-byte stream bounds lead from 72 to 200 and on to 328, eight 8-byte hashes
// from 976 to 1040 and 1104, and sixty-four 4-byte record offsets from 1152 to 1408.
TEST(NativeSegRecord, FixedOffsetsAndSizes) {
    EXPECT_EQ(SegRecord::OpCount, 8u);
    EXPECT_EQ(SegRecord::StreamMask, 64u);
    EXPECT_EQ(SegRecord::StreamLow, 72u);
    EXPECT_EQ(SegRecord::StreamHigh, 200u);
    EXPECT_EQ(SegRecord::UserBlock, 328u);
    EXPECT_EQ(SegRecord::OpenerBlock, 648u);
    EXPECT_EQ(SegRecord::MaterialCount, 968u);
    EXPECT_EQ(SegRecord::MaterialA, 976u);
    EXPECT_EQ(SegRecord::MaterialB, 1040u);
    EXPECT_EQ(SegRecord::MaterialFirst, 1104u);
    EXPECT_EQ(SegRecord::RecordsCarried, 1136u);
    EXPECT_EQ(SegRecord::RecordOffsets, 1152u);
    EXPECT_EQ(SegRecord::FixedBytes, 1408u);
    // 1408 + 40 rounded to 48, 3 ops, 5 members: 1456 + 48 + 120 = 1624.
    EXPECT_EQ(SegRecord::Bytes(40, 3, 5), 1632u);
    // One member takes 24 bytes and ends at 1432; the size is rounded up to a multiple of 16,
    // which gives 1440. The same rounding takes the 1624 above to 1632.
    EXPECT_EQ(SegRecord::Bytes(0, 0, 1), 1408u + 32u);
}

// A filled segment shared by the writer test and both channel tests. Their expected numbers are
// literals taken from these fields, so a change here has to be carried into them.
NativeSegment ThreeMembers() {
    NativeSegment seg;
    seg.open = true;
    seg.id = 7;
    seg.members = 3;
    seg.index_type = 1;
    seg.index_size = 4;
    seg.index_low = 0x10000;
    seg.index_high = 0x10300;
    seg.opener_index_count = 30;
    seg.opener_instance_count = 1;
    // The base is held as its high word and then its low word; the writer test reads the low one
    // at offset 36.
    seg.opener_index_base = {0x0, 0x10000};
    seg.stream_low[2] = 0x5000;
    seg.stream_high[2] = 0x6000;
    seg.stream_low[3] = 0x7000; // empty span: not carried
    seg.stream_high[3] = 0x7000;
    seg.material_count = 2;
    seg.material_a = {0xA0, 0xA1};
    seg.material_b = {0xB0, 0xB1};
    // The second material starts at member 2, so members 0 and 1 share the first.
    seg.material_first = {0, 2};
    seg.stencil_used = true;
    seg.opener_stencil = {0x11, 0x22};
    // The first op draws members 0 and 1, then the cull value changes. Member 2 is in the
    // still-open range below, which has no op yet; the writer has to add it, or that member would
    // not be drawn.
    seg.ops = {{AmdGpu::kSegOpDraws, 0, 2, 0}, {AmdGpu::kSegOpCull, 0x44, 0, 0}};
    seg.range_first = 2;
    seg.range_length = 1;
    seg.member[0] = {0x10000, 30, 1, 0x1000001, 0};
    seg.member[1] = {0x10100, 12, 2, 0x1000002, 5};
    seg.member[2] = {0x10200, 6, 1, 0x20000003, 0};
    // Two kept records in 40 bytes, at offsets 0 and 32. The size is no multiple of 16 on purpose
    // of the layout check, where the ops start only after padding.
    seg.records.assign(40, 0xEE);
    seg.records_kept = 2;
    seg.record_offset = {0, 32};
    return seg;
}

// Copies the value out, so a field can be read at an offset of any alignment. The offset is not
// checked, so the caller has to keep the whole value inside the buffer.
template <typename T>
T At(const std::vector<u8>& bytes, u64 offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

TEST(NativeSegRecord, TheWriterFillsTheLayout) {
    const NativeSegment seg = ThreeMembers();
    const u64 size = AmdGpu::NativeSegRecordBytes(seg);
    // Ops: the opener's stencil, the two recorded, the last range.
    EXPECT_EQ(size, SegRecord::Bytes(40, 4, 3));
    // Filled with 0xCD first, so that padding and unused fields pass the checks for zero only if
    // the writer really wrote them.
    std::vector<u8> out(size, 0xCD);
    EXPECT_EQ(AmdGpu::NativeSegWriteRecord(seg, out.data()), 4u);
    EXPECT_EQ(At<u32>(out, 0), 7u);
    EXPECT_EQ(At<u32>(out, 4), 3u);
    EXPECT_EQ(At<u32>(out, 8), 4u);
    EXPECT_EQ(At<u32>(out, 12), 40u);
    EXPECT_EQ(At<u32>(out, 16), 1u);
    EXPECT_EQ(At<u32>(out, 20), 4u);
    EXPECT_EQ(At<u32>(out, 24), 30u);
    EXPECT_EQ(At<u32>(out, 28), 1u);
    EXPECT_EQ(At<u32>(out, 36), 0x10000u);
    EXPECT_EQ(At<u64>(out, 40), 0x10000u);
    // Stream 3 has equal bounds, an empty span, so only bit 2 is set. Its slot is written as zero
    // rather than with the 0x7000 of the segment.
    EXPECT_EQ(At<u32>(out, 64), 1u << 2);
    EXPECT_EQ(At<u64>(out, 72 + 16), 0x5000u);
    EXPECT_EQ(At<u64>(out, 200 + 16), 0x6000u);
    EXPECT_EQ(At<u64>(out, 72 + 24), 0u);
    EXPECT_EQ(At<u32>(out, 968), 2u);
    EXPECT_EQ(At<u64>(out, 976 + 8), 0xA1u);
    EXPECT_EQ(At<u64>(out, 1040 + 8), 0xB1u);
    EXPECT_EQ(At<u32>(out, 1104 + 4), 2u);
    EXPECT_EQ(At<u32>(out, 1136), 2u);
    EXPECT_EQ(At<u32>(out, 1152 + 4), 32u);
    EXPECT_EQ(out[1408], 0xEE);
    EXPECT_EQ(out[1408 + 39], 0xEE);
    EXPECT_EQ(out[1408 + 40], 0); // padding to 16
    const u64 ops = 1408 + 48;
    // Two of the four ops are not in the segment's own list: the opener's stencil pair comes
    // first, so it applies before any draw, and the open range, one member from member 2, comes
    // last.
    const std::array<std::array<u32, 4>, 4> want_ops = {
        {{2, 0x11, 0x22, 0}, {1, 0, 2, 0}, {3, 0x44, 0, 0}, {1, 2, 1, 0}}};
    for (u32 i = 0; i < 4; ++i) {
        EXPECT_EQ((At<std::array<u32, 4>>(out, ops + 16 * i)), want_ops[i]) << i;
    }
    // Four ops of 16 bytes stand between the record bytes and the member table.
    const u64 table = ops + 64;
    // The third column is the first index counted from the segment's lowest address: (0x10100 -
    // 0x10000) / 4 is 0x40, and member 2 gives 0x80. The back can thus draw all members from a
    // single index base.
    const std::array<std::array<u32, 5>, 3> want_members = {
        {{30, 1, 0, 0x1000001, 0}, {12, 2, 0x40, 0x1000002, 0}, {6, 1, 0x80, 0x20000003, 0}}};
    for (u32 j = 0; j < 3; ++j) {
        EXPECT_EQ((At<std::array<u32, 5>>(out, table + 20 * j)), want_members[j]) << j;
    }
    // The last field of each member is not in its 20-byte entry but in a separate array of 4-byte
    // values after the entries, which makes up the 24 bytes per member.
    EXPECT_EQ(At<u32>(out, table + 60 + 4), 5u);
    // The tail up to the rounded size is zero.
    for (u64 i = table + 72; i < size; ++i) {
        // The data ends at 1592 and the size is 1600, so eight bytes are checked.
        EXPECT_EQ(out[i], 0) << i;
    }
}

// Four registers are left out of the compare. The second loop tests their direct neighbours and
// both ends of the block, so an excluded range that is one register too wide, or a compare that
// stops early, fails.
TEST(NativeSegRecord, RegsMatchLeavesOutTheDrawSetRegisters) {
    NativeSegment seg;
    for (u32 i = 0; i < 1024; ++i) {
        seg.context[i] = i * 3;
    }
    std::array<u32, 1024> live = seg.context;
    EXPECT_TRUE(AmdGpu::NativeSegRegsMatch(seg, live.data()));
    for (u32 reg : {0xA1F9u, 0xA1FAu, 0xA29Eu, 0xA29Fu}) {
        live[reg - 0xA000] ^= 1;
    }
    EXPECT_TRUE(AmdGpu::NativeSegRegsMatch(seg, live.data()));
    // These copies start from a live block in which the four excluded registers already differ, so
    // each failure comes from the one register changed here.
    for (u32 reg : {0xA000u, 0xA1F8u, 0xA1FBu, 0xA29Du, 0xA2A0u, 0xA3FFu}) {
        std::array<u32, 1024> changed = live;
        changed[reg - 0xA000] ^= 1;
        EXPECT_FALSE(AmdGpu::NativeSegRegsMatch(seg, changed.data())) << std::hex << reg;
    }
}

TEST(NativeSegRecord, StateMatchesComparesOnlyTheInheritedRegisters) {
    NativeSegment seg;
    // Bits 0 and 2: the segment depends on vertex user data 0 and 2 and on no other.
    seg.user.inherited_vs = 0b101;
    seg.user.vs_user_data[0] = 10;
    seg.user.vs_user_data[2] = 12;
    std::array<u32, 16> vs{};
    std::array<u32, 16> ps{};
    vs[0] = 10;
    vs[2] = 12;
    vs[1] = 99; // not inherited: ignored
    AmdGpu::NativeSegDrawState draw{0b101, 0, 0, 0, 0, vs.data(), ps.data()};
    EXPECT_TRUE(AmdGpu::NativeSegStateMatches(seg, draw));
    vs[2] = 13;
    EXPECT_FALSE(AmdGpu::NativeSegStateMatches(seg, draw));
    vs[2] = 12;
    // The masks themselves have to agree, not only the values under them: the segment inherits no
    // push data, so a draw that does cannot join, although its user data matches again.
    draw.inherited_push = 1;
    EXPECT_FALSE(AmdGpu::NativeSegStateMatches(seg, draw));
}

// The close through a split channel: the record follows what was committed
// before it, the held register writes after it.
TEST_F(SegFixture, CloseWritesTheSegmentRecordAndReplaysHeldWrites) {
    AmdGpu::CpSplit::Channel channel{1u << 16};
    NativeSegFront& front = Front();
    // The front is wired by hand to this test's channel instead of through NativeSegInit, so no
    // hold callback is installed and only the explicit close below ends the segment.
    front.initialised = true;
    front.channel = &channel;
    front.run_ahead = true;
    front.records = true;
    front.members_only = true;
    front.segment = ThreeMembers();
    channel.BeginHold();
    const u32 value = 5;
    // Emitted before the close, yet expected second: while the channel holds, the write waits,
    // because it must not take effect on the back ahead of the segment's draws.
    channel.EmitRegWrite(0xA100, &value, 1);
    AmdGpu::NativeSegClose(AmdGpu::kSegClosePipeline);
    channel.Publish();
    const auto* first = channel.Next();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->Type(), AmdGpu::CpSplit::RecordType::Segment);
    EXPECT_GE(first->PayloadBytes(), AmdGpu::NativeSegRecordBytes(ThreeMembers()));
    u32 id = 0;
    std::memcpy(&id, first->Payload(), 4);
    EXPECT_EQ(id, 7u);
    // Each record is handed back before the next one is asked for.
    channel.Done(first);
    const auto* second = channel.Next();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->Type(), AmdGpu::CpSplit::RecordType::RegWrites);
    channel.Done(second);
    EXPECT_FALSE(front.segment.open);
    EXPECT_FALSE(channel.Holding());
    EXPECT_EQ(front.counts.closes[AmdGpu::kSegClosePipeline], 1u);
    EXPECT_EQ(front.counts.records_posted, 1u);
    EXPECT_EQ(front.counts.record_members, 3u);
    // Kind 1 is counted twice, for the recorded range and the one added at the close. Kinds 2 and
    // 3 are the opener's stencil and the cull change.
    EXPECT_EQ(front.counts.op_kinds[1], 2u);
    EXPECT_EQ(front.counts.op_kinds[2], 1u);
    EXPECT_EQ(front.counts.op_kinds[3], 1u);
    EXPECT_EQ(front.counts.member_buckets[1], 1u);
    EXPECT_EQ(front.counts.material_buckets[1], 1u);
    // The channel is a local and is destroyed before TearDown runs its reset, so the front must
    // let go of it here.
    front.channel = nullptr;
}

// A record of another type reserved while writes are held closes the open
// segment first (the channel's hold callback).
TEST_F(SegFixture, TheHoldCallbackClosesTheSegmentBeforeAnotherRecord) {
    AmdGpu::CpSplit::Channel channel{1u << 16};
    // Both switches are process-wide. They are set only around NativeSegInit and put back at once,
    // so later tests see the values they had; 1 and 2 here give records without members_only.
    const int segb = AmdGpu::NativeRec::g_segb;
    const int segx = AmdGpu::NativeRec::g_segx;
    AmdGpu::NativeRec::g_segb = 1;
    AmdGpu::NativeRec::g_segx = 2;
    AmdGpu::NativeSegInit(&channel, true, false);
    AmdGpu::NativeRec::g_segb = segb;
    AmdGpu::NativeRec::g_segx = segx;
    NativeSegFront& front = Front();
    EXPECT_TRUE(front.records);
    EXPECT_FALSE(front.members_only);
    front.segment = ThreeMembers();
    channel.BeginHold();
    const u32 value = 5;
    channel.EmitRegWrite(0xA100, &value, 1);
    // Nothing closes the segment explicitly. Reserving a record of another type during the hold
    // does it, which puts the segment and then the held write ahead of the dispatch.
    channel.Reserve(AmdGpu::CpSplit::RecordType::Dispatch, 16);
    channel.Commit();
    channel.Publish();
    std::vector<AmdGpu::CpSplit::RecordType> types;
    while (const auto* header = channel.Next()) {
        types.push_back(header->Type());
        channel.Done(header);
    }
    using T = AmdGpu::CpSplit::RecordType;
    EXPECT_EQ(types, (std::vector<T>{T::Segment, T::RegWrites, T::Dispatch}));
    EXPECT_EQ(front.counts.hold_flushes, 1u);
    // The callback has no packet to blame, so the close is counted under kSegOther.
    EXPECT_EQ(front.counts.packet_closes[AmdGpu::kSegOther], 1u);
    // The callback is removed before the front drops the channel, so that neither refers to the
    // other when the local channel is destroyed.
    channel.SetHoldHook(nullptr, nullptr);
    front.channel = nullptr;
}

TEST(NativeSegLean, NopsWithABackEffect) {
    const auto nop = [](std::initializer_list<u32> body) {
        test::Pm4Stream stream;
        stream.Packet(PM4ItOpcode::Nop, body);
        return stream.Words();
    };
    const auto has = [](const std::vector<u32>& words, bool markers) {
        return AmdGpu::LeanNopHasBackEffect(
            reinterpret_cast<const AmdGpu::PM4Header*>(words.data()), markers);
    };
    // The first payload word decides: 0x68750776 has an effect with markers off too, 0x6875000E
    // and 0x68750002 only with markers on, and a word outside this family has none.
    EXPECT_TRUE(has(nop({0x68750776}), false));
    EXPECT_TRUE(has(nop({0x6875000E, 0}), true));
    EXPECT_FALSE(has(nop({0x6875000E, 0}), false));
    EXPECT_TRUE(has(nop({0x68750002}), true));
    EXPECT_FALSE(has(nop({0x12345678}), true));
    // Count 0x3FFF: only the header, no payload to read.
    const std::vector<u32> bare{AmdGpu::PM4Type3Header(PM4ItOpcode::Nop, 0)};
    EXPECT_FALSE(has(bare, true));
}

// ORVANE_VIEWPORT_MEMO (rule V: on when the code of its first character is
// above that of "0", whatever the character; unset off), read once: each
// row runs in a fresh child of this program, which also changes the
// variable after the first read and sees the first answer again.
TEST(NativeSegLean, ViewportMemoSwitchRowsReadOnce) {
    // The test plays two parts: started normally it runs the rows, and with this variable set it
    // is the child that reads the switch and prints it.
    const char* const child = std::getenv("TOVI_VIEWPORT_MEMO_CHILD");
    if (child != nullptr) {
        const bool first = AmdGpu::LeanViewportMemoEnabled();
        // Flips the variable after the first read; a switch read again on each call would print
        // two different digits.
        setenv("ORVANE_VIEWPORT_MEMO", first ? "0" : "1", 1);
        std::printf("viewport memo: %d %d\n", first ? 1 : 0,
                    AmdGpu::LeanViewportMemoEnabled() ? 1 : 0);
        // Without this return the child would go on to start children of its own.
        return;
    }
    struct Row {
        const char* env; // "NAME" alone: unset
        bool on;
    };
    // Only the first character counts, so "01" is off and "10" is on. "/", "-" and the space have
    // codes below that of "0" and are off, while letters lie above it and are on.
    for (const Row& row : {
             Row{"ORVANE_VIEWPORT_MEMO", false},
             Row{"ORVANE_VIEWPORT_MEMO=", false},
             Row{"ORVANE_VIEWPORT_MEMO=0", false},
             Row{"ORVANE_VIEWPORT_MEMO=01", false},
             Row{"ORVANE_VIEWPORT_MEMO=/", false},
             Row{"ORVANE_VIEWPORT_MEMO=-1", false},
             Row{"ORVANE_VIEWPORT_MEMO= 1", false},
             Row{"ORVANE_VIEWPORT_MEMO=1", true},
             Row{"ORVANE_VIEWPORT_MEMO=2", true},
             Row{"ORVANE_VIEWPORT_MEMO=9", true},
             Row{"ORVANE_VIEWPORT_MEMO=10", true},
             Row{"ORVANE_VIEWPORT_MEMO=A", true},
             Row{"ORVANE_VIEWPORT_MEMO=x", true},
         }) {
        SCOPED_TRACE(row.env);
        // The program starts itself again, limited to this one test. The filter repeats the test's
        // name, so after a rename the child would run nothing and the expected line would be
        // missing.
        const testing_support::ProcessResult run = testing_support::RunProgram(
            {"/proc/self/exe", "--gtest_filter=NativeSegLean.ViewportMemoSwitchRowsReadOnce"},
            {row.env, "TOVI_VIEWPORT_MEMO_CHILD=1"});
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        const std::string want = row.on ? "viewport memo: 1 1\n" : "viewport memo: 0 0\n";
        // Searched for rather than compared whole, because the child's output also holds the test
        // framework's own lines.
        EXPECT_NE(run.out.find(want), std::string::npos) << run.out;
    }
}

} // namespace
