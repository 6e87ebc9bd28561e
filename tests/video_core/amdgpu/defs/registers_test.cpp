/*
 * Checks the register file of the GPU: its reset state, bounds-checked block writes, the split of
 * SH writes between the file and a separate compute record, typed views of register groups, and
 * the generation counters. The tests fill or reset a file, write through one of the entry points,
 * then read the words back and compare them with literal register numbers. SH writes share one
 * rule: the starting offset alone picks the file or the ComputeProgram, and the chosen target then
 * checks the length. The generation tests at the end compare counters taken before and after a
 * write, so the earlier value has to be read first.
 */
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/video_core/amdgpu/fatal.h"
#include "video_core/amdgpu/defs/register_copy.h"
#include "video_core/amdgpu/defs/registers.h"

namespace {

using namespace AmdGpu;

// The register file after CLEAR_STATE, written out register by register.
std::map<u32, u32> ExpectedResetValues() {
    // Holds the 29 entries that follow no pattern. The loop below adds three for each of 16
    // viewports, 48 in all, and as none of these overlap the map ends with the 77 entries the
    // reset test counts.
    std::map<u32, u32> expected = {
        {0xA081, 0x80000000}, {0xA082, 0x40004000}, {0xA083, 0xDEADBEEF}, {0xA085, 0x40004000},
        {0xA087, 0x40004000}, {0xA089, 0x40004000}, {0xA08B, 0x40004000}, {0xA08C, 0xAA99AAAA},
        {0xA08E, 0xDEADBEEF}, {0xA08F, 0xDEADBEEF}, {0xA090, 0x80000000}, {0xA091, 0x40004000},
        {0xA0D4, 0x2A00161A}, {0xA00D, 0x40004000}, {0xA1B6, 2},          {0xA204, 0x00090000},
        {0xA205, 4},          {0xA295, 0x100},      {0xA296, 0x80},       {0xA297, 2},
        {0xA2AA, 0x1000},     {0xA2F7, 0x1000},     {0xA2F9, 5},          {0xA2FA, 0x3F800000},
        {0xA2FB, 0x3F800000}, {0xA2FC, 0x3F800000}, {0xA2FD, 0x3F800000}, {0xA316, 0xE},
        {0xA317, 0x10},
    };
    for (u32 i = 0; i < 16; ++i) {
        expected[0xA094 + 2 * i] = 0x80000000; // viewport scissor top-left
        expected[0xA095 + 2 * i] = 0x40004000; // bottom-right
        // The two ranges interleave without touching: the scissors fill 0xA094 to 0xA0B3, and the
        // depth maxima take the odd registers from 0xA0B5 to 0xA0D3. The even ones between them
        // are left out because they reset to zero.
        expected[0xA0B5 + 2 * i] = 0x3F800000; // depth range maximum 1.0 (minimum 0.0)
    }
    return expected;
}

// Fills the file with a pattern that is neither zero nor a value the tests write, so a register
// that should have been reset or left alone can be told from one that was written.
std::unique_ptr<Regs> GarbageRegs() {
    auto regs = std::make_unique<Regs>();
    std::fill_n(regs->WritableWords(), AmdGpu::kNumRegs, 0xCDCDCDCD);
    return regs;
}

// Starts from garbage instead of a fresh file, so a register that SetDefaults forgets to clear
// shows up as 0xCDCDCDCD and cannot pass as a zero that was there before.
TEST(Regs, ClearStateLeavesTheResetValuesAndZeroElsewhere) {
    auto regs = GarbageRegs();
    regs->SetDefaults();
    const auto expected = ExpectedResetValues();
    EXPECT_EQ(expected.size(), 77u);
    for (u32 reg = 0; reg < kNumRegs; ++reg) {
        const auto it = expected.find(reg);
        const u32 want = it == expected.end() ? 0 : it->second;
        // ASSERT stops at the first wrong register; with EXPECT a broken reset could print tens of
        // thousands of failures, as the file has 0xD000 registers.
        ASSERT_EQ((*regs)[reg], want) << std::hex << "register 0x" << reg;
    }
    EXPECT_EQ((*regs)[0xA083], 0xDEADBEEFu);
    EXPECT_EQ((*regs)[0xA0B5], 0x3F800000u);
    EXPECT_EQ((*regs)[0xA0B4], 0u);
    for (u32 reg : {Reg::VgtDmaBase, Reg::VgtDmaBaseHi, Reg::VgtDmaMaxSize, Reg::VgtDmaIndexType,
                    Reg::VgtNumIndices, Reg::VgtNumInstances, Reg::VgtDrawInitiator}) {
        EXPECT_EQ((*regs)[reg], 0u) << std::hex << reg;
    }
    // The reset table is what a mirror of the file applies for the same reset.
    EXPECT_EQ(ResetValues().size(), expected.size());
    // The sizes already match, so finding each table entry in the map with the same value ties the
    // two lists together. A register the map does not know makes at() throw, which fails the test.
    for (const RegValue& reset : ResetValues()) {
        EXPECT_EQ(expected.at(reset.reg), reset.value) << std::hex << reset.reg;
    }
}

TEST(Regs, BlockWritesStayInsideTheFile) {
    auto regs = std::make_unique<Regs>();
    regs->SetDefaults();
    const std::vector<u32> two = {7, 8};
    regs->Write(kContextRegBase + 0x318, two);
    EXPECT_EQ((*regs)[0xA318], 7u);
    EXPECT_EQ((*regs)[0xA319], 8u);
    // The last register, 0xCFFF, can still be written by a block of one. The same start with two
    // values is fatal below, so the check has to look at the end of the block and not only at its
    // start.
    regs->Write(kNumRegs - 1, std::span(two).first(1));
    EXPECT_EQ((*regs)[kNumRegs - 1], 7u);
    regs->Write(kNumRegs, {}); // nothing to write at the end is fine

    EXPECT_FATAL(regs->Write(kNumRegs - 1, two),
                 "Register write of 2 values at 0xcfff passes the end of the register file");
    // A 16-bit uconfig offset reaches far past the file.
    EXPECT_FATAL(regs->Write(kUconfigRegBase + 0xFFFF, std::span(two).first(1)),
                 "passes the end of the register file");
    EXPECT_FATAL((void)regs->Read(kNumRegs), "Register read at 0xd000 is outside");
}

// Runs both fast writers over many block lengths and compares a window around each target, so a
// word too many or too few is caught on either side.
TEST(Regs, ParserWritesOfEveryLengthSetExactlyTheirRegisters) {
    // Every length the copy without branches takes (none to 17), and longer.
    // The registers on either side keep their values.
    const size_t lengths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 31, 80};
    constexpr u32 kFirst = kContextRegBase + 0x100;
    for (const size_t length : lengths) {
        SCOPED_TRACE(length);
        auto regs = GarbageRegs();
        ComputeProgram program{};
        program.regs.fill(0xCDCDCDCD);
        std::vector<u32> values(length);
        for (size_t i = 0; i < length; ++i) {
            values[i] = 0x1000 + static_cast<u32>(i);
        }
        WriteRegisters(*regs, kFirst, values);
        // SH offsets outside the compute range reach the file too.
        WriteShRegisters(*regs, program, 0x300, values);
        for (const u32 first : {kFirst, kShRegBase + 0x300}) {
            // The window reaches 20 registers below the block and, for the longest block of 80, 20
            // above it.
            for (u32 reg = first - 20; reg < first + 100; ++reg) {
                // The comparison with first has to come before the subtraction, since reg - first
                // wraps for lower registers. With length 3, first + 2 expects 0x1002 and first + 3
                // still expects the garbage.
                const u32 want =
                    reg >= first && reg - first < length ? 0x1000 + (reg - first) : 0xCDCDCDCD;
                ASSERT_EQ((*regs)[reg], want) << std::hex << "register 0x" << reg;
            }
        }
        // The compute record, from inside it and from its start.
        const u32 start = length <= 40 ? 0x210 : 0x200;
        WriteShRegisters(*regs, program, start, values);
        for (u32 reg = 0; reg < kComputeProgramRegs; ++reg) {
            const u32 offset = kComputeProgramShOffset + reg;
            const u32 want =
                offset >= start && offset - start < length ? 0x1000 + (offset - start) : 0xCDCDCDCD;
            ASSERT_EQ(program.regs[reg], want) << "record register " << reg;
        }
    }
    // Past the file or the record: the errors of Regs::Write and WriteShRegs.
    auto regs = GarbageRegs();
    ComputeProgram program{};
    const std::vector<u32> two = {1, 2};
    EXPECT_FATAL(WriteRegisters(*regs, kNumRegs - 1, two),
                 "Register write of 2 values at 0xcfff passes the end of the register file");
    // The block starts on the last record register, so it belongs to the record and fails there;
    // the second word does not spill into the file.
    EXPECT_FATAL(WriteShRegisters(*regs, program, 0x24F, two), "passes the end of the record");
    EXPECT_FATAL(WriteShRegisters(*regs, program, 0xFFFF, two),
                 "passes the end of the register file");
}

// WriteShRegs returns true when the record took the values and false when the file did.
TEST(Regs, ShRegsRouteTheComputeRangeToTheQueueRecord) {
    auto regs = std::make_unique<Regs>();
    regs->SetDefaults();
    ComputeProgram program{};

    const std::vector<u32> one = {0x1234};
    EXPECT_TRUE(WriteShRegs(*regs, program, 0x240, one)); // compute user data
    // The record is indexed from SH 0x200, so offset 0x240 is word 0x40. The file's own place for
    // it, 0x2C00 + 0x240 = 0x2E40, must stay at its reset value.
    EXPECT_EQ(program.regs[0x40], 0x1234u);
    EXPECT_EQ((*regs)[0x2E40], 0u);

    // Word 0 is the dispatch initiator, whose lowest bit enables the compute shader; the three
    // dimensions follow in order.
    const std::vector<u32> dispatch = {1, 64, 2, 3};
    EXPECT_TRUE(WriteShRegs(*regs, program, 0x200, dispatch));
    EXPECT_TRUE(program.ComputeShaderEnable());
    EXPECT_EQ(program.DimX(), 64u);
    EXPECT_EQ(program.DimY(), 2u);
    EXPECT_EQ(program.DimZ(), 3u);

    // Other offsets go to the file from 0x2C00, also just below the range.
    const std::vector<u32> pair = {5, 6};
    // The second word lands at SH 0x200, yet it goes to the file at 0x2E00 because the block
    // started below the range. Word 0 of the record therefore keeps the 1 from the dispatch above.
    EXPECT_FALSE(WriteShRegs(*regs, program, 0x1FF, pair));
    EXPECT_EQ((*regs)[0x2DFF], 5u);
    EXPECT_EQ((*regs)[0x2E00], 6u);
    EXPECT_EQ(program.regs[0], 1u);
    EXPECT_FALSE(WriteShRegs(*regs, program, 0x251, one));
    EXPECT_EQ((*regs)[0x2E51], 0x1234u);

    // Eighty words from 0x200 are the largest block the record accepts.
    const std::vector<u32> full(80, 9);
    EXPECT_TRUE(WriteShRegs(*regs, program, 0x200, full));
    EXPECT_EQ(program.regs[79], 9u);
}

// Covers the ways to overrun the record: starting just past it, one word too many from its start,
// and a pair that straddles its end. The far offset 0xFFFF is routed to the file and so gives the
// file's error.
TEST(Regs, ShRegsPastTheComputeRecordAreFatal) {
    auto regs = std::make_unique<Regs>();
    ComputeProgram program{};
    const std::vector<u32> one = {1};
    const std::vector<u32> too_many(81, 1);
    const std::vector<u32> two = {1, 2};
    // 0x250 starts one register past the record.
    EXPECT_FATAL(WriteShRegs(*regs, program, 0x250, one),
                 "Compute program write of 1 values at SH offset 0x250 passes the end of the "
                 "record \\(SH 0x200 to 0x24f\\)");
    EXPECT_FATAL(WriteShRegs(*regs, program, 0x200, too_many), "passes the end of the record");
    EXPECT_FATAL(WriteShRegs(*regs, program, 0x24F, two), "passes the end of the record");
    EXPECT_FATAL(WriteShRegs(*regs, program, 0xFFFF, one), "passes the end of the register file");
}

TEST(Regs, NamedViews) {
    auto regs = std::make_unique<Regs>();
    regs->SetDefaults();
    (*regs)[Reg::SpiShaderPgmLoPs] = 0x12345678;
    (*regs)[Reg::SpiShaderPgmHiPs] = 0xAB;
    (*regs)[Reg::SpiShaderPgmLoVs] = 0xFFFFFFFF;
    (*regs)[Reg::SpiShaderPgmHiVs] = 0xFFFFFFFF;
    EXPECT_EQ(regs->PsProgramAddress(), 0xAB12345678ull << 8);
    // The high register is all ones, but only its low 8 bits count: 8 + 32 bits, shifted left by
    // 8, give the 48-bit address.
    EXPECT_EQ(regs->VsProgramAddress(), 0xFFFF'FFFF'FF00ull); // 48 bits

    (*regs)[Reg::VgtDmaBase] = 0x89ABCDEF;
    (*regs)[Reg::VgtDmaBaseHi] = 0xFFFFFF12;
    // Again only the low byte of the high register, 0x12, enters the address. There is no shift
    // here, as the index base is held in bytes.
    EXPECT_EQ(regs->IndexBaseAddress(), 0x12'89ABCDEFull);

    (*regs)[0xA318 + 15 * 3] = 0x1111;
    (*regs)[0xA31F + 15 * 3] = 0x2222;
    // Colour targets lie 15 registers apart, so target 3 starts 45 registers after target 0. The
    // CMASK register is the eighth of each group, at base + 7.
    EXPECT_EQ(Reg::CbColorBase(3), 0xA318u + 45);
    EXPECT_EQ(regs->GetColorBuffer(3).regs[ColorBuffer::kBase], 0x1111u);
    EXPECT_EQ(regs->GetColorBuffer(3).regs[ColorBuffer::kCmask], 0x2222u);
    EXPECT_EQ(Reg::CbColorCmask(7), 0xA31Fu + 105);
    EXPECT_FATAL((void)regs->GetColorBuffer(8), "Colour target 8 does not exist");

    const CbDbExtent extent{(1080u << 16) | 1920u};
    EXPECT_EQ(extent.Width(), 1920u);
    EXPECT_EQ(extent.Height(), 1080u);
}

} // namespace

namespace {

// Every way to write the file raises its write generation (the draw
// arguments' setter its own generation instead), and the word is written.
TEST(RegsGeneration, EveryWriterRaisesItsGeneration) {
    // One way of writing, together with a register it must leave nonzero.
    struct Writer {
        const char* name;
        u32 reg;
        std::function<void(Regs&)> write;
    };
    const std::array<u32, 2> values{0x11, 0x22};
    ComputeProgram program{};
    // The entry for SetDefaults watches 0xA2AA because that register resets to 0x1000; one that
    // resets to zero would not show that the write happened. The SH offsets 0x8 and 0x9 lie
    // outside the compute range, so those writes reach the file.
    const Writer writers[] = {
        {"operator[]", 0xA100, [](Regs& r) { r[0xA100] = 0x11; }},
        {"Set", 0xA101, [](Regs& r) { r.Set(0xA101, 0x11); }},
        {"Write", 0xA102, [&](Regs& r) { r.Write(0xA102, values); }},
        {"WritableWords", 0xA103, [](Regs& r) { r.WritableWords()[0xA103] = 0x11; }},
        {"WriteRegisters", 0xA104, [&](Regs& r) { WriteRegisters(r, 0xA104, values); }},
        {"WriteShRegisters", kShRegBase + 0x8,
         [&](Regs& r) { WriteShRegisters(r, program, 0x8, values); }},
        {"WriteShRegs", kShRegBase + 0x9, [&](Regs& r) { WriteShRegs(r, program, 0x9, values); }},
        {"SetDefaults", 0xA2AA, [](Regs& r) { r.SetDefaults(); }},
        {"copy", 0xA105,
         [](Regs& r) {
             auto other = std::make_unique<Regs>(r);
             (*other)[0xA105] = 0x11;
             // Assigning a whole file replaces every word, so it has to count as a write of the
             // target too.
             r = *other;
         }},
    };
    for (const Writer& writer : writers) {
        SCOPED_TRACE(writer.name);
        auto regs = std::make_unique<Regs>();
        // Both counters are read before the write, since only their change is checked.
        const u64 before = regs->WriteGeneration();
        const u64 draw_before = regs->DrawArgumentGeneration();
        writer.write(*regs);
        EXPECT_NE(regs->WriteGeneration(), before);
        EXPECT_EQ(regs->DrawArgumentGeneration(), draw_before);
        EXPECT_NE(std::as_const(*regs)[writer.reg], 0u);
    }
    auto regs = std::make_unique<Regs>();
    const u64 before = regs->WriteGeneration();
    // The write generation has to stay put here, so code that watches it alone does not notice a
    // new draw argument and must look at the other counter as well.
    regs->SetDrawArgument<Reg::VgtNumIndices>(3);
    EXPECT_EQ(regs->WriteGeneration(), before);
    EXPECT_EQ(regs->DrawArgumentGeneration(), 1u);
    // as_const picks the read-only operator[]. The other overload is one of the writers listed
    // above and would disturb the final check that the write generation is still the same.
    EXPECT_EQ(std::as_const(*regs)[Reg::VgtNumIndices], 3u);
    // Reads through a read-only file count nothing.
    const Regs& view = *regs;
    EXPECT_EQ(view[Reg::VgtNumIndices] + view.reg_array[0xA000], 3u);
    EXPECT_EQ(regs->WriteGeneration(), before);
}

// A copy, and a file made where another was, never show a generation the
// other had.
TEST(RegsGeneration, NoTwoFilesShareAGeneration) {
    auto first = std::make_unique<Regs>();
    const u64 first_generation = first->WriteGeneration();
    const Regs copy{*first};
    EXPECT_NE(copy.WriteGeneration(), first_generation);
    // Kept only to compare addresses after the file is gone; it is never dereferenced.
    const void* const where = first.get();
    first.reset();
    auto second = std::make_unique<Regs>();
    // The allocator may or may not hand out the same address again. If it does, address and
    // generation together must still tell the new file from the old one.
    if (second.get() == where) {
        EXPECT_NE(second->WriteGeneration(), first_generation);
    }
    EXPECT_NE(second->WriteGeneration(), first_generation);
}

} // namespace
