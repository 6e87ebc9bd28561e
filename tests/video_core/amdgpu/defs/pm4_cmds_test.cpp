/*
 * Tests the command processor's packet definitions against hand-written words. The first tests
 * build and decode packet headers, then check the opcode table that gives lengths, names, labels
 * and the parsers that handle each opcode. The packet tests append raw body words to a stream,
 * view them as the typed structures and compare the decoded fields. Later tests cover waits on
 * registers and guest memory, the clock conversion used for timestamps, and event names. Most
 * tests keep their own state, but the wait test moves the process-wide guest memory window and
 * puts it back at the end.
 */
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/video_core/amdgpu/fatal.h"
#include "tests/video_core/amdgpu/pm4_builder.h"
#include "tests/video_core/amdgpu/test_runtime.h"
#include "video_core/amdgpu/cp/liverpool.h"
#include "video_core/amdgpu/defs/pm4_cmds.h"
#include "video_core/amdgpu/defs/registers.h"

namespace {

using namespace AmdGpu;
using Op = PM4ItOpcode;
using Shader = PM4ShaderType;

// Header words exactly as the console's command-buffer builders write them.
struct GoldenHeader {
    Op opcode;
    Shader shader;
    // Words after the header. The header stores this number less one.
    u32 body_dwords;
    u32 word;
};
// For example, 0xC0031502 has type 3 in its top two bits, 3 in the count field for a body of 4
// dwords, opcode 0x15, and 2 in the low byte, which marks the compute shader type.
constexpr GoldenHeader kGoldenHeaders[] = {
    {Op::Nop, Shader::Graphics, 1, 0xC0001000},
    {Op::ClearState, Shader::Graphics, 1, 0xC0001200},
    {Op::DispatchDirect, Shader::Compute, 4, 0xC0031502},
    {Op::DispatchIndirect, Shader::Compute, 2, 0xC0011602},
    {Op::DispatchIndirect, Shader::Compute, 3, 0xC0021602},
    {Op::DrawIndirect, Shader::Graphics, 4, 0xC0032400},
    {Op::DrawIndexIndirect, Shader::Graphics, 4, 0xC0032500},
    {Op::DrawIndex2, Shader::Graphics, 5, 0xC0042700},
    {Op::ContextControl, Shader::Graphics, 2, 0xC0012800},
    {Op::DrawIndirectMulti, Shader::Graphics, 6, 0xC0052C00},
    {Op::DrawIndexAuto, Shader::Graphics, 2, 0xC0012D00},
    {Op::NumInstances, Shader::Graphics, 1, 0xC0002F00},
    {Op::DrawIndexOffset2, Shader::Graphics, 4, 0xC0033500},
    {Op::DrawIndexIndirectMulti, Shader::Graphics, 6, 0xC0053800},
    {Op::WaitRegMem, Shader::Graphics, 6, 0xC0053C00},
    {Op::AcquireMem, Shader::Graphics, 6, 0xC0055800},
    {Op::SetContextReg, Shader::Graphics, 2, 0xC0016900},
    {Op::SetShReg, Shader::Graphics, 2, 0xC0017600},
    {Op::SetShReg, Shader::Compute, 2, 0xC0017602},
    {Op::SetUconfigReg, Shader::Graphics, 2, 0xC0017900},
    {Op::DrawIndexIndirectCountMulti, Shader::Graphics, 9, 0xC0089D00},
};

// Takes every golden word both ways, from fields to word and back, so an error shared by the
// builder and the decoder still shows against the constant.
TEST(Pm4Header, BuildsAndDecodesTheBuildersHeaderWords) {
    for (const GoldenHeader& golden : kGoldenHeaders) {
        SCOPED_TRACE(std::string{NameOf(golden.opcode)});
        EXPECT_EQ(PM4Type3Header(golden.opcode, golden.body_dwords, golden.shader), golden.word);

        const PM4Header header{golden.word};
        EXPECT_EQ(header.Type(), PM4Type::Type3);
        EXPECT_EQ(header.Opcode(), golden.opcode);
        EXPECT_EQ(header.ShaderType(), golden.shader);
        EXPECT_FALSE(header.Predicate());
        EXPECT_EQ(header.NumWords(), golden.body_dwords);
        EXPECT_EQ(header.PacketDwords(), golden.body_dwords + 1);

        // The table's length is the builders' length for fixed-length
        // packets and never more than it for the others.
        const PM4OpcodeInfo* info = FindOpcode(static_cast<u32>(golden.opcode));
        // The opcode needs a row before its length can be read, so a missing row ends the test
        // here.
        ASSERT_NE(info, nullptr);
        if (info->fixed_length) {
            EXPECT_EQ(info->length, golden.body_dwords + 1);
        } else {
            // DISPATCH_INDIRECT is listed with bodies of 2 and of 3 dwords, so no single fixed
            // length would fit it.
            EXPECT_LE(info->length, golden.body_dwords + 1);
        }
    }
}

TEST(Pm4Header, TypesAndTheCountMask) {
    struct Case {
        u32 word;
        PM4Type type;
        u32 count;
        // The count plus one, kept to 14 bits. That is why 0x3FFF gives 0 words and 0x3FFE gives
        // 0x3FFF.
        u32 num_words;
    };
    const Case cases[] = {
        {0x80000000, PM4Type::Type2, 0, 1}, // filler
        {0x00052C40, PM4Type::Type0, 5, 6}, // type 0: base register 0x2C40, 6 values
        {0x40000000, PM4Type::Type1, 0, 1},
        {0xFFFF1000, PM4Type::Type3, 0x3FFF, 0}, // count 0x3FFF: the packet is one dword
        {0xFFFE1000, PM4Type::Type3, 0x3FFE, 0x3FFF},
    };
    for (const Case& c : cases) {
        const PM4Header header{c.word};
        EXPECT_EQ(header.Type(), c.type) << std::hex << c.word;
        EXPECT_EQ(header.Count(), c.count) << std::hex << c.word;
        EXPECT_EQ(header.NumWords(), c.num_words) << std::hex << c.word;
    }
    // No body words plus the header itself.
    EXPECT_EQ(PM4Header{0xFFFF1000}.PacketDwords(), 1u);
    EXPECT_EQ(PM4Header{0x00052C40}.BaseReg(), 0x2C40u);
    EXPECT_TRUE(
        PM4Header{PM4Type3Header(Op::DrawIndexAuto, 2, Shader::Graphics, true)}.Predicate());
    EXPECT_EQ(kPM4NopHintHeader, PM4Type3Header(Op::Nop, 1));
    EXPECT_EQ(PM4Header{kPM4Type2Header}.Type(), PM4Type::Type2);
}

TEST(Pm4Opcodes, OneRowPerOpcodeWithNamesLabelsAndHandlers) {
    std::set<std::string_view> names;
    u32 previous = 0;
    for (const PM4OpcodeInfo& info : kPM4Opcodes) {
        const u32 value = static_cast<u32>(info.opcode);
        // Strictly rising values prove that the table is sorted and has no duplicate opcode;
        // starting from 0 also rules out opcode 0.
        EXPECT_GT(value, previous) << info.name;
        previous = value;
        EXPECT_TRUE(names.insert(info.name).second) << info.name;
        // Compares addresses: the lookup must return the table's own row and not an equal one.
        EXPECT_EQ(FindOpcode(value), &info);
        // Lengths include the header, so this asks for at least one body dword.
        EXPECT_GE(info.length, 2u) << info.name;
    }
    EXPECT_EQ(kPM4Opcodes.size(), 48u);

    EXPECT_EQ(NameOf(Op::DrawIndexOffset2), "DRAW_INDEX_OFFSET_2");
    EXPECT_EQ(NameOf(Op::SetUconfigReg), "SET_UCONFIG_REG");
    // 0x14 has no row, and the lookups answer with an empty name or a null pointer instead of
    // stopping. 0x100 does not even fit the header's eight opcode bits.
    EXPECT_EQ(NameOf(static_cast<Op>(0x14)), "");
    EXPECT_EQ(FindOpcode(0x14), nullptr);
    EXPECT_EQ(FindOpcode(0x100), nullptr);

    // Exactly the draws and dispatches carry a label.
    const std::set<std::string_view> labels = {"DispatchDirect",
                                               "DispatchIndirect",
                                               "DrawIndirect",
                                               "DrawIndexIndirect",
                                               "DrawIndex2",
                                               "DrawIndirectMulti",
                                               "DrawIndexAuto",
                                               "DrawIndexOffset2",
                                               "DrawIndexIndirectMulti",
                                               "DrawIndexIndirectCountMulti"};
    std::set<std::string_view> found;
    for (const PM4OpcodeInfo& info : kPM4Opcodes) {
        if (!info.label.empty()) {
            found.insert(info.label);
        }
    }
    // Comparing whole sets catches both a missing label and an extra one.
    EXPECT_EQ(found, labels);
    EXPECT_EQ(LabelOf(Op::DrawIndex2), "DrawIndex2");

    // The handlers field is a set of bits, so one opcode can belong to several parsers, and a
    // warning or an ignored packet has its own bit.
    EXPECT_TRUE(IsHandledBy(Op::ReleaseMem, kHandlerCompute));
    EXPECT_TRUE(IsHandledBy(Op::ReleaseMem, kHandlerBack));
    EXPECT_FALSE(IsHandledBy(Op::ReleaseMem, kHandlerGraphics));
    EXPECT_TRUE(IsHandledBy(Op::WriteConstRam, kHandlerConstant));
    EXPECT_TRUE(IsHandledBy(Op::SetQueueReg, kHandlerComputeWarn));
    EXPECT_TRUE(IsHandledBy(Op::AcquireMem, kHandlerGraphicsIgnored));
    // LOAD_CONST_RAM is known (for statistics) but nothing acts on it.
    ASSERT_NE(FindOpcode(0x80), nullptr);
    EXPECT_EQ(FindOpcode(0x80)->handlers, 0u);
}

TEST(Pm4Opcodes, TheSubmitEpochIsKeptAfterExactlyTheThirtyEpochKeepingOpcodes) {
    // The list as the parsers' packet loop gives it.
    const std::set<std::string_view> keeping = {
        "NOP",
        "SET_BASE",
        "CLEAR_STATE",
        "INDEX_BUFFER_SIZE",
        "DISPATCH_DIRECT",
        "DISPATCH_INDIRECT",
        "SET_PREDICATION",
        "DRAW_INDIRECT",
        "DRAW_INDEX_INDIRECT",
        "INDEX_BASE",
        "DRAW_INDEX_2",
        "CONTEXT_CONTROL",
        "INDEX_TYPE",
        "DRAW_INDIRECT_MULTI",
        "DRAW_INDEX_AUTO",
        "NUM_INSTANCES",
        "DRAW_INDEX_OFFSET_2",
        "DRAW_INDEX_INDIRECT_MULTI",
        "INDIRECT_BUFFER",
        "PFP_SYNC_ME",
        "EVENT_WRITE",
        "DMA_DATA",
        "ACQUIRE_MEM",
        "SET_CONFIG_REG",
        "SET_CONTEXT_REG",
        "SET_SH_REG",
        "SET_QUEUE_REG",
        "SET_UCONFIG_REG",
        "INCREMENT_DE_COUNTER",
        "DRAW_INDEX_INDIRECT_COUNT_MULTI",
    };
    // A set drops repeated names, so this also proves that the list above has no duplicates.
    ASSERT_EQ(keeping.size(), 30u);
    std::set<std::string_view> flagged;
    for (const PM4OpcodeInfo& info : kPM4Opcodes) {
        if (AmdGpu::LeanKeepsSubmitEpoch(info.opcode)) {
            flagged.insert(info.name);
        }
    }
    EXPECT_EQ(flagged, keeping);
    // An opcode without a row does not keep the epoch.
    EXPECT_FALSE(AmdGpu::LeanKeepsSubmitEpoch(static_cast<Op>(0x14)));
}

TEST(Pm4Opcodes, EachParsersRowsCheckTheLengthsOfWhatItActsOn) {
    // The graphics parser checks its own opcodes but not NOP, the compute
    // parser RELEASE_MEM, and neither what only the other acts on.
    constexpr u32 kGraphics = kHandlerGraphics | kHandlerGraphicsWarn | kHandlerGraphicsIgnored;
    // A parser's own mask includes what it warns about and what it ignores, so the lengths of
    // those packets are checked as well.
    constexpr u32 kCompute = kHandlerCompute | kHandlerComputeWarn | kHandlerComputeIgnored;
    // One table per mask, indexed directly by opcode value. A length of 0 means that this parser
    // has no length to check.
    const auto& graphics = AmdGpu::kPM4ParseRows<kGraphics>;
    const auto& compute = AmdGpu::kPM4ParseRows<kCompute>;
    const auto at = [](Op opcode) { return static_cast<u32>(opcode); };
    // Five body dwords and the header.
    EXPECT_EQ(graphics[at(Op::DrawIndex2)].length, 6u);
    EXPECT_EQ(graphics[at(Op::Nop)].length, 0u);
    EXPECT_EQ(graphics[at(Op::ReleaseMem)].length, 0u);
    EXPECT_EQ(compute[at(Op::ReleaseMem)].length, 7u);
    EXPECT_EQ(compute[at(Op::DrawIndex2)].length, 0u);
    EXPECT_EQ(graphics[0x14].length, 0u);
}

// Covers NOP packets whose first body word gives the payload type and whose later words hold a
// label and perhaps a colour. In these cases the label length is two bytes per count: 12 for count
// 6, 4 for count 2, 2 for count 1 and none for count 0.
TEST(Pm4Packets, NopPayloadsAndLabels) {
    test::Pm4Stream stream;
    const size_t hint = stream.Packet(Op::Nop, {0x00780438}); // count 0: one free word
    // Eleven characters and the terminator fill three dwords exactly.
    const char text[12] = "Shadow pass";
    u32 label[3];
    std::memcpy(label, text, sizeof(text));
    // Marker push with count 6: label of 12 bytes, in a body of 7 dwords.
    const size_t push = stream.Packet(Op::Nop, {0x68750001, label[0], label[1], label[2], 0, 0, 0});
    // count 2: label of 4 bytes, then the colour.
    const size_t color = stream.Packet(Op::Nop, {0x6875000E, 0x41414141, 0xFF00FF00});
    // count 1: a 2-byte label leaves no room for a colour.
    const size_t short_color = stream.Packet(Op::Nop, {0x6875000E, 0x00004242});
    const size_t flip = stream.Packet(Op::Nop, {0x68750776, 0});

    const auto& hint_nop = stream.As<PM4CmdNop>(hint);
    EXPECT_EQ(hint_nop.header.raw, kPM4NopHintHeader);
    EXPECT_EQ(hint_nop.payload, 0x00780438u);
    EXPECT_EQ(hint_nop.Label().size(), 0u);

    const auto& push_nop = stream.As<PM4CmdNop>(push);
    EXPECT_EQ(push_nop.PayloadType(), NopPayload::MarkerPush);
    // The label is cut by the packet's count and not at a terminator, so its final zero byte is
    // part of the expected view.
    EXPECT_EQ(push_nop.Label(), std::string_view(text, 12));

    const auto& color_nop = stream.As<PM4CmdNop>(color);
    EXPECT_EQ(color_nop.PayloadType(), NopPayload::ColorMarkerPush);
    EXPECT_EQ(color_nop.Label(), "AAAA");
    // The colour is the dword after the one that holds the label.
    EXPECT_EQ(color_nop.Color(), 0xFF00FF00u);
    EXPECT_EQ(stream.As<PM4CmdNop>(short_color).Label(), "BB");
    // With count 1 the label takes the last dword of the packet, so the colour reads as 0 and not
    // as whatever follows in the stream.
    EXPECT_EQ(stream.As<PM4CmdNop>(short_color).Color(), 0u);
    EXPECT_EQ(stream.As<PM4CmdNop>(flip).PayloadType(), NopPayload::PatchedFlip);

    // Count 0x3FFF: a one-dword packet; nothing after the header belongs to it.
    const std::vector<u32> lone = {0xFFFF1000, 0x68750001, 0x41414141};
    // The two words behind this header look like a marker and its text on purpose: reading past
    // the packet would return a label.
    const auto& lone_nop = *reinterpret_cast<const PM4CmdNop*>(lone.data());
    EXPECT_EQ(lone_nop.header.PacketDwords(), 1u);
    EXPECT_TRUE(lone_nop.Label().empty());
    EXPECT_EQ(lone_nop.Color(), 0u);
}

// Packs words with stray high or low bits so that a wrong mask changes the result. The packets are
// appended first and decoded afterwards through the offsets that Packet returned.
TEST(Pm4Packets, AddressesAndFieldsOfTheMemoryPackets) {
    test::Pm4Stream s;
    const size_t set_base = s.Packet(Op::SetBase, {1, 0x89ABCDEF, 0x01234567});
    // Eight bits of the second word belong to the address: 0xFFFFFF12 adds 0x12.
    const size_t index_base = s.Packet(Op::IndexBase, {0x10000000, 0xFFFFFF12});
    // The high address keeps 16 bits, 0x0045, and the size keeps the low 20 bits of its word:
    // 0xFFF12345 gives 0x12345.
    const size_t ib = s.Packet(Op::IndirectBuffer, {0x20000003, 0xFFFF0045, 0xFFF12345});
    // The low address bits are dropped, so 0x30000003 becomes 0x30000000. The count keeps 14 bits,
    // which turns 0xC010 into 0x10.
    const size_t cond = s.Packet(Op::CondExec, {0x30000003, 0x00000067, 0xFFFFC010});
    // The second word carries the high address 0x89 and, in bit 20, the signal type.
    const size_t sem = s.Packet(Op::MemSemaphore, {0x40000007, 0xC0100089});
    const size_t eop =
        s.Packet(Op::EventWriteEop, {0x0504, 0x50000000, 0x420000AB, 0xDEADBEEF, 0x12345678});
    // 0x200000CD holds the command in its top three bits, here 1, and the high address 0xCD at the
    // bottom.
    const size_t eos = s.Packet(Op::EventWriteEos, {0x062F, 0x60000000, 0x200000CD, 0x7});
    // The same packet with its last word read as two halves: offset 0x20 below and size 1 above.
    const size_t eos_gds =
        s.Packet(Op::EventWriteEos, {0x062F, 0x60000000, 0x200000CD, 0x00010020});
    // 0xA3000000 splits into 3 in bits 24-25 for the interrupt and 5 in bits 29-31 for the data
    // selection.
    const size_t rel =
        s.Packet(Op::ReleaseMem, {0x052D, 0xA3000000, 0x70000000, 0x000000EF, 0x00010008, 0x5});
    // The first word has 1 in bits 20-21 for the destination and 2 in bits 29-30 for the source.
    // The last word sets bit 21, which is not part of the byte count, so 0x40 remains.
    const size_t dma = s.Packet(Op::DmaData, {0x40100000, 0x1234, 0x1, 0x3022C, 0x2, 0x00200040});
    // One control word, two address words and two values. The control word's 5 in bits 8-11
    // selects memory.
    const size_t write = s.Packet(Op::WriteData, {0x00000500, 0x80000000, 0x1, 7, 8});
    const size_t write_short = s.Packet(Op::WriteData, {0x00000500});
    const size_t disp_ind = s.Packet(Op::DispatchIndirect, {0x90000000, 0xABCD0012});
    // Bit 30 of the fourth word says that the draw count comes from memory. The next packet clears
    // that bit, and its count address reads as 0 although the address words are the same.
    const size_t count_multi = s.Packet(Op::DrawIndexIndirectCountMulti,
                                        {0x40, 0, 0, 0x40000000, 16, 0xA0000000, 0x3, 20, 0});
    const size_t count_multi_direct =
        s.Packet(Op::DrawIndexIndirectCountMulti, {0x40, 0, 0, 0, 16, 0xA0000000, 0x3, 20, 0});
    const size_t event = s.Packet(Op::EventWrite, {0x0139, 0xB0000000, 0x4});
    // The register offset is the low half of the first word, so the upper 0xFFFF must vanish.
    const size_t sh = s.Packet(Op::SetShReg, {0xFFFF0240, 1, 2, 3});
    const size_t queue_reg = s.Packet(Op::SetQueueReg, {0x03FF0012, 0});
    // The dword count keeps 15 bits: 0x8010 gives 0x10.
    const size_t dump = s.Packet(Op::DumpConstRam, {0xFFFF0100, 0xFFFF8010, 0xC0000000, 0x1});
    // 0x0305 sets bit 0 for the memory update, has 2 in bits 1-2 for the source and 3 in bits 8-9
    // for the buffer.
    const size_t strmout = s.Packet(Op::StrmoutBufferUpdate, {0x0305});

    EXPECT_EQ(s.As<PM4CmdSetBase>(set_base).BaseIndex(), PM4CmdSetBase::kPatchTableBase);
    EXPECT_EQ(s.As<PM4CmdSetBase>(set_base).Address(), 0x0123456789ABCDEFull);
    EXPECT_EQ(s.As<PM4CmdIndexBase>(index_base).Address(), 0x1210000000ull);
    EXPECT_EQ(s.As<PM4CmdIndirectBuffer>(ib).Address(), 0x0045'20000003ull); // low not masked
    EXPECT_EQ(s.As<PM4CmdIndirectBuffer>(ib).IbSize(), 0x12345u);

    const auto& cond_exec = s.As<PM4CmdCondExec>(cond);
    EXPECT_EQ(cond_exec.Address(), 0x67'30000000ull);
    EXPECT_EQ(cond_exec.Command(), 0u);
    EXPECT_EQ(cond_exec.ExecCount(), 0x10u);

    const auto& semaphore = s.As<PM4CmdMemSemaphore>(sem);
    EXPECT_EQ(semaphore.Address(), 0x89'40000000ull);
    EXPECT_EQ(semaphore.SignalType(), 1u);
    EXPECT_TRUE(semaphore.IsSignal());

    const auto& end_of_pipe = s.As<PM4CmdEventWriteEop>(eop);
    EXPECT_EQ(end_of_pipe.event.Type(), EventType::CacheFlushTs);
    EXPECT_EQ(end_of_pipe.event.Index(), EventIndex::EopReserved);
    EXPECT_EQ(end_of_pipe.Address(), 0xAB'50000000ull);
    // Both selections come from 0x420000AB: 2 in bits 24-25 for the interrupt and 2 in bits 29-31
    // for the data, above the high address 0xAB.
    EXPECT_EQ(end_of_pipe.IntSel(), InterruptSelect::IrqWhenWriteConfirm);
    EXPECT_EQ(end_of_pipe.DataSel(), DataSelect::Data64);
    // The fourth body word is the low half and the fifth the high half.
    EXPECT_EQ(end_of_pipe.DataQWord(), 0x12345678DEADBEEFull);
    EXPECT_EQ(end_of_pipe.DataDWord(), 0xDEADBEEFu);

    const auto& end_of_shader = s.As<PM4CmdEventWriteEos>(eos);
    EXPECT_EQ(end_of_shader.event.Type(), EventType::CsDone);
    EXPECT_EQ(end_of_shader.GetCommand(), PM4CmdEventWriteEos::Command::GdsStore);
    EXPECT_EQ(end_of_shader.Address(), 0xCD'60000000ull);
    EXPECT_EQ(s.As<PM4CmdEventWriteEos>(eos_gds).GdsOffset(), 0x20u);
    EXPECT_EQ(s.As<PM4CmdEventWriteEos>(eos_gds).GdsSize(), 1u);

    const auto& release = s.As<PM4CmdReleaseMem>(rel);
    EXPECT_EQ(release.event.Type(), EventType::FlushAndInvCbDataTs);
    EXPECT_EQ(release.IntSel(), 3u);
    EXPECT_EQ(release.DataSel(), DataSelect::GdsMemStore);
    EXPECT_EQ(release.Address(), 0xEF'70000000ull);
    EXPECT_EQ(release.GdsOffset(), 8u);
    EXPECT_EQ(release.GdsSize(), 1u);

    const auto& dma_data = s.As<PM4CmdDmaData>(dma);
    EXPECT_TRUE(dma_data.IsNoop());
    EXPECT_EQ(dma_data.DstSelect(), PM4CmdDmaData::DstSel::Gds);
    EXPECT_EQ(dma_data.SrcSelect(), PM4CmdDmaData::SrcSel::Data);
    // With data as the source, the word that would be the low source address is the fill value
    // itself.
    EXPECT_EQ(dma_data.Data(), 0x1234u);
    EXPECT_EQ(dma_data.NumBytes(), 0x40u);

    const auto& write_data = s.As<PM4CmdWriteData>(write);
    EXPECT_EQ(write_data.DstSel(), PM4CmdWriteData::kDstMemory);
    EXPECT_FALSE(write_data.WrOneAddr());
    EXPECT_EQ(write_data.Address(), 0x1'80000000ull);
    // Ends the test before the values are indexed if the count is wrong.
    ASSERT_EQ(write_data.NumDataDwords(), 2u);
    EXPECT_EQ(write_data.Data()[0], 7u);
    EXPECT_EQ(write_data.Data()[1], 8u);
    // A WRITE_DATA too short for its address carries no data (count - 2
    // would otherwise wrap).
    EXPECT_EQ(s.As<PM4CmdWriteData>(write_short).NumDataDwords(), 0u);

    EXPECT_EQ(s.As<PM4CmdDispatchIndirect>(disp_ind).ArgsAddress(), 0x0012'90000000ull);
    // The same first word serves as an offset when the packet is read in its other form.
    EXPECT_EQ(s.As<PM4CmdDispatchIndirect>(disp_ind).DataOffset(), 0x90000000u);

    EXPECT_EQ(s.As<PM4CmdDrawIndexIndirectCountMulti>(count_multi).CountAddress(), 0x3'A0000000ull);
    EXPECT_EQ(s.As<PM4CmdDrawIndexIndirectCountMulti>(count_multi_direct).CountAddress(), 0u);

    const auto& event_write = s.As<PM4CmdEventWrite>(event);
    EXPECT_TRUE(event_write.IsOcclusionDump());
    EXPECT_EQ(event_write.event.Type(), EventType::PixelPipeStatDump);
    EXPECT_EQ(event_write.Address(), 0x4'B0000000ull);

    const auto& set_sh = s.As<PM4CmdSetData>(sh);
    EXPECT_EQ(set_sh.RegOffset(), 0x240u);
    // The body has four dwords, and the first is the register offset.
    ASSERT_EQ(set_sh.NumValues(), 3u);
    EXPECT_EQ(set_sh.Values()[2], 3u);

    EXPECT_EQ(s.As<PM4CmdSetQueueReg>(queue_reg).RegOffset(), 0x12u);
    EXPECT_EQ(s.As<PM4CmdSetQueueReg>(queue_reg).Vqid(), 0x3FFu);

    EXPECT_EQ(s.As<PM4CmdDumpConstRam>(dump).Offset(), 0x100u);
    EXPECT_EQ(s.As<PM4CmdDumpConstRam>(dump).NumDwords(), 0x10u);
    EXPECT_EQ(s.As<PM4CmdDumpConstRam>(dump).Address(), 0x1'C0000000ull);

    EXPECT_TRUE(s.As<PM4CmdStrmoutBufferUpdate>(strmout).UpdateMemory());
    EXPECT_EQ(s.As<PM4CmdStrmoutBufferUpdate>(strmout).SourceSel(), SourceSelect::SrcAddress);
    EXPECT_EQ(s.As<PM4CmdStrmoutBufferUpdate>(strmout).BufferSelect(), 3u);
}

// The address words mean something only for certain index values, so the accessors check the index
// first and stop with a message that names it.
TEST(Pm4Packets, AddressAccessorsRejectTheWrongIndex) {
    test::Pm4Stream s;
    const size_t set_base = s.Packet(Op::SetBase, {2, 0x1000, 0});
    const size_t event = s.Packet(Op::EventWrite, {0x0007, 0x1000, 0}); // index 0
    EXPECT_FATAL(s.As<PM4CmdSetBase>(set_base).Address(), "SET_BASE: unsupported base index 2");
    EXPECT_FATAL(s.As<PM4CmdEventWrite>(event).Address(),
                 "EVENT_WRITE: event index 0 carries no address");
}

TEST(Pm4WaitRegMem, ComparisonsAreUnsignedAndFunctionSevenIsFatal) {
    using F = PM4CmdWaitRegMem::Function;
    struct Case {
        F function;
        u32 value;
        u32 reference;
        bool result;
    };
    const Case cases[] = {
        {F::Always, 5, 9, true},
        {F::LessThan, 1, 0xFFFFFFFF, true}, // unsigned
        {F::LessThan, 9, 9, false},
        {F::LessThanEqual, 9, 9, true},
        {F::Equal, 9, 9, true},
        {F::NotEqual, 9, 9, false},
        {F::GreaterThanEqual, 0x80000000, 1, true},
        {F::GreaterThan, 9, 9, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WaitRegMemCompare(c.function, c.value, c.reference), c.result)
            << static_cast<u32>(c.function) << " " << c.value << " " << c.reference;
    }
    // Calling the comparison directly with the reserved function ends the process, so it runs in a
    // child that must exit with code 23. Test() reports such a packet as malformed instead, as the
    // next test shows.
    EXPECT_EXIT(WaitRegMemCompare(F::Reserved, 0, 0), ::testing::ExitedWithCode(23),
                "Unreachable code!");
}

TEST(Pm4WaitRegMem, RegisterSpaceReadsTheRegisterFileAndMemorySpaceGuestMemory) {
    static Regs regs{};
    regs[0x2C40] = 0x12345678;
    static u32 guest_word = 0x00000100;
    // The test uses the host address of guest_word as the guest address and splits it over two
    // packet words.
    const u64 address = reinterpret_cast<uintptr_t>(&guest_word);

    test::Pm4Stream s;
    // Register space (bit 4 clear), function 3 (equal), mask 0xFFFF.
    const size_t reg_wait = s.Packet(Op::WaitRegMem, {0x3, 0x2C40, 0, 0x5678, 0xFFFF, 10});
    // Memory space, function 4 (not equal), mask 0xFF: 0x100 masks to 0.
    const size_t mem_wait =
        s.Packet(Op::WaitRegMem,
                 {0x14, static_cast<u32>(address), static_cast<u32>(address >> 32), 0, 0xFF, 10});
    // Offset 0xFFFF lies outside the register file, while the packet after it has a valid register
    // and the reserved function 7.
    const size_t bad_reg = s.Packet(Op::WaitRegMem, {0x3, 0xFFFF, 0, 0, 0xFFFFFFFF, 10});
    const size_t reserved = s.Packet(Op::WaitRegMem, {0x7, 0x2C40, 0, 0, 0xFFFFFFFF, 10});

    using Poll = PM4CmdWaitRegMem::Poll;
    // 0x12345678 under the mask 0xFFFF leaves 0x5678. Read returns the masked value, and Test
    // compares that with the reference.
    EXPECT_EQ(s.As<PM4CmdWaitRegMem>(reg_wait).Read(regs), 0x5678u);
    EXPECT_EQ(s.As<PM4CmdWaitRegMem>(reg_wait).Test(regs), Poll::Passed);
    EXPECT_EQ(s.As<PM4CmdWaitRegMem>(mem_wait).Read(regs), 0u);
    EXPECT_EQ(s.As<PM4CmdWaitRegMem>(mem_wait).Test(regs), Poll::Waiting);
    // Under the mask 0xFF the word now reads 1, which differs from the reference 0, so the wait
    // ends.
    guest_word = 0x101;
    EXPECT_EQ(s.As<PM4CmdWaitRegMem>(mem_wait).Test(regs), Poll::Passed);
    // A word outside guest memory is read again at every test: it reads as
    // nothing while it is out, and its value once it is back.
    test::SetGuestWindow(address + 4, 4);
    EXPECT_EQ(s.As<PM4CmdWaitRegMem>(mem_wait).Read(regs), std::nullopt);
    EXPECT_EQ(s.As<PM4CmdWaitRegMem>(mem_wait).Test(regs), Poll::Unreadable);
    test::SetGuestWindow(address, 4);
    EXPECT_EQ(s.As<PM4CmdWaitRegMem>(mem_wait).Test(regs), Poll::Passed);
    // The window is shared by the whole process, so it goes back to 0, 0 for the tests that
    // follow.
    test::SetGuestWindow(0, 0);

    // The register offset and the function come from the guest: a register
    // outside the file reads as nothing, and neither it nor the reserved
    // function is waited on.
    EXPECT_EQ(s.As<PM4CmdWaitRegMem>(bad_reg).Read(regs), std::nullopt);
    EXPECT_EQ(s.As<PM4CmdWaitRegMem>(bad_reg).Test(regs), Poll::Malformed);
    EXPECT_EQ(s.As<PM4CmdWaitRegMem>(reserved).Test(regs), Poll::Malformed);
}

// Compares the conversion with a 128-bit product, since tsc times the clock rate exceeds 64 bits
// for the larger cases. The division drops the remainder, so one tick short of a second must come
// out below a full second of GPU clock.
TEST(Pm4Fences, GpuClockFromTscMatchesExactArithmetic) {
    struct Case {
        u64 tsc;
        u64 tsc_hz;
    };
    const Case cases[] = {
        {0, 3'000'000'000},
        {2'999'999'999, 3'000'000'000},
        {123'456'789'012'345, 2'893'437'000},
        {0x7FFF'FFFF'FFFF'FFFF, 3'600'000'000},
        {0xFFFF'FFFF'FFFF'FFFF, 4'200'000'000},
        {1'000'000'123, 1'000'000}, // TSC slower than the GPU clock
        {987'654'321'987, 799'999'999},
    };
    for (const Case& c : cases) {
        const unsigned __int128 exact =
            static_cast<unsigned __int128>(c.tsc) * kGpuCoreClockHz / c.tsc_hz;
        EXPECT_EQ(TscToGpuClock(c.tsc, c.tsc_hz), static_cast<u64>(exact))
            << c.tsc << " at " << c.tsc_hz;
    }
    // One second of TSC is one second of GPU clock.
    EXPECT_EQ(TscToGpuClock(3'000'000'000, 3'000'000'000), kGpuCoreClockHz);
}

TEST(Pm4Fences, SystemTimestampIsNanosecondsSinceTheEpoch) {
    const u64 now = SystemTimestampNs();
    // The bounds are 1.6 and 4 billion seconds expressed in nanoseconds. A result in seconds,
    // microseconds or milliseconds would fall below the lower one.
    EXPECT_GT(now, 1'600'000'000ull * 1'000'000'000ull); // after 2020
    EXPECT_LT(now, 4'000'000'000ull * 1'000'000'000ull);
}

TEST(Pm4Events, NamesAsPrinted) {
    EXPECT_EQ(NameOf(EventType::PixelPipeStatDump), "PixelPipeStatDump");
    EXPECT_EQ(NameOf(EventType::CacheFlushAndInvTsEvent), "CacheFlushAndInvTsEvent");
    // Event values without a name give an empty string, not a failure.
    EXPECT_EQ(NameOf(static_cast<EventType>(9)), "");
    EXPECT_EQ(NameOf(static_cast<EventType>(58)), "PixelPipeStatReset");
    EXPECT_EQ(NameOf(EventIndex::SampleStreamoutStatSx), "SampleStreamoutStatSx");
    EXPECT_EQ(NameOf(static_cast<EventIndex>(8)), "");
    // The shift binds tighter than the or: type 0x39 with index 1 in bits 8 and up gives 0x139,
    // the event word used in the EVENT_WRITE packet above.
    EXPECT_EQ(static_cast<u32>(EventType::PixelPipeStatDump) |
                  static_cast<u32>(EventIndex::ZpassDone) << 8,
              kOcclusionDumpEvent);
}

} // namespace
