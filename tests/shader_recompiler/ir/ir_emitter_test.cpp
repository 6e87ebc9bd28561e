// The emitter's opcode choices and its refusals, as tables of cases.
#include <sys/mman.h>

#include <cstdint>
#include <functional>
#include <new>

#include <gtest/gtest.h>

#include "ir_fixture.h"

namespace {

using namespace Shader::IR;
using AmdGpu::NumberFormat;
using ir_testing::IrFixture;

// Checks what IREmitter appends for a given call: which opcodes, with which operands and flags,
// and which calls it refuses by ending the process. The choices and refusals are tables whose rows
// pair a small lambda with the expected opcode names or message. Operands are made once per test
// in a scratch block, while the emitter under test writes to another block, so that block holds
// just what the row produced. Accepted rows get a fresh block each; refusals run in child
// processes and can share one.
constexpr int kEmitterFatalStatus = 23;

// One call, or a few, with the opcodes they must append in order. An empty list means the emitter
// has to return an immediate or one of its operands without adding an instruction.
struct ChoiceCase {
    const char* name;
    // The second argument is the scratch block, for helper instructions that must not show up
    // among the expected opcodes.
    std::function<void(IREmitter&, Block&)> build;
    std::vector<std::string> expected_ops;
};

// Operands of each type, made in a scratch block so only the instructions a
// case builds land in the block under test.
struct Operands {
    // The sources are picked only for their result types; nothing here is executed, so empty
    // buffer operands are good enough. Instruction results are used in place of immediates so that
    // the emitter cannot fold them away.
    explicit Operands(Block& scratch) : ir{scratch} {
        u32 = ir.GetM0();
        u64 = U64{ir.LoadBufferU64(Value{}, Value{}, {})};
        f32 = ir.GetAttribute(Attribute::Param0);
        // Appended directly to the block and then wrapped, so the F64 view checks the type of the
        // result.
        f64 = F64{Value{&*scratch.AppendNewInst(Opcode::FPAbs64, {Value{1.0}})}};
        u1 = ir.GetScc();
        f32x2 = ir.CompositeConstruct(f32, f32);
        u32x2 = ir.CompositeConstruct(u32, u32);
        f32x4 = ir.CompositeConstruct(f32, f32, f32, f32);
    }
    // Must be set up before the other members are filled, since the constructor body makes all but
    // one of them through it.
    IREmitter ir;
    // Inside this struct the names u32 and u64 mean these members and hide the integer types of
    // the same name.
    U32 u32;
    U64 u64;
    F32 f32;
    F64 f64;
    U1 u1;
    Value f32x2, u32x2, f32x4;
};

class EmitterTest : public IrFixture {
protected:
    // The scratch block has to exist before Operands, whose constructor appends to it. The block
    // under test is a separate one and starts empty.
    void SetUp() override {
        scratch = NewBlock();
        ops = std::make_unique<Operands>(*scratch);
        block = NewBlock();
    }
    Block* scratch{};
    Block* block{};
    // Held by pointer because Operands can only be built from a block, and there is none until
    // SetUp runs.
    std::unique_ptr<Operands> ops;
};

TEST_F(EmitterTest, OpcodeChoices) {
    const Operands& o = *ops;
    BufferInstInfo info{};
    // Rows with an empty list cover results known up front: constant conditions, a shift by 0 and
    // FPAbsNeg with nothing to do. Others pin helper steps. Registers hold U32, so an F32 gains a
    // bit cast on the way in or out; FPOrdered is "not NaN" on both sides joined by And; and
    // DebugPrint without values fills its four value slots with Void instructions before the print
    // itself.
    const std::vector<ChoiceCase> cases{
        {"Condition False",
         [](IREmitter& ir, Block&) { (void)ir.Condition(Condition::False); },
         {}},
        {"Condition True", [](IREmitter& ir, Block&) { (void)ir.Condition(Condition::True); }, {}},
        {"Condition Scc0",
         [](IREmitter& ir, Block&) { (void)ir.Condition(Condition::Scc0); },
         {"GetScc", "LogicalNot"}},
        {"Condition Vccnz",
         [](IREmitter& ir, Block&) { (void)ir.Condition(Condition::Vccnz); },
         {"GetVcc"}},
        {"BitCast U32<-U1",
         [&](IREmitter& ir, Block&) { (void)ir.BitCast<U32>(o.u1); },
         {"SelectU32"}},
        {"GetScalarReg F32",
         [](IREmitter& ir, Block&) { (void)ir.GetScalarReg<F32>(ScalarReg{103}); },
         {"GetScalarRegister", "BitCastF32U32"}},
        {"SetVectorReg F32",
         [&](IREmitter& ir, Block&) { ir.SetVectorReg(VectorReg{255}, o.f32); },
         {"BitCastU32F32", "SetVectorRegister"}},
        {"SetVectorReg U32",
         [&](IREmitter& ir, Block&) { ir.SetVectorReg(VectorReg{1}, o.u32); },
         {"SetVectorRegister"}},
        {"LoadBufferU32 x1..4",
         [&](IREmitter& ir, Block&) {
             // One pass per width, so the row expects four opcodes, from LoadBufferU32 up to
             // LoadBufferU32x4.
             for (int n = 1; n <= 4; ++n) {
                 (void)ir.LoadBufferU32(n, o.u32, o.u32, info);
             }
         },
         {"LoadBufferU32", "LoadBufferU32x2", "LoadBufferU32x3", "LoadBufferU32x4"}},
        {"StoreBufferF32 x3",
         [&](IREmitter& ir, Block&) { ir.StoreBufferF32(3, o.u32, o.u32, o.f32, info); },
         {"StoreBufferF32x3"}},
        {"LoadShared 16 signed",
         [&](IREmitter& ir, Block&) { (void)ir.LoadShared(16, true, o.u32); },
         {"LoadSharedU16"}},
        {"SharedAtomicIAdd U64",
         [&](IREmitter& ir, Block&) { (void)ir.SharedAtomicIAdd(o.u32, o.u64, false); },
         {"SharedAtomicIAdd64"}},
        {"SharedAtomicIMin signed U32",
         [&](IREmitter& ir, Block&) { (void)ir.SharedAtomicIMin(o.u32, o.u32, true, false); },
         {"SharedAtomicSMin32"}},
        {"SharedAtomicInc U64",
         [&](IREmitter& ir, Block&) { (void)ir.SharedAtomicInc(o.u32, o.u64, false); },
         {"SharedAtomicInc64"}},
        {"BufferAtomicIMin U64 unsigned",
         [&](IREmitter& ir, Block&) {
             (void)ir.BufferAtomicIMin(o.u32, o.u32, o.u64, false, info);
         },
         {"BufferAtomicUMin64"}},
        {"BufferAtomicISub U64",
         [&](IREmitter& ir, Block&) { (void)ir.BufferAtomicISub(o.u32, o.u32, o.u64, info); },
         {"BufferAtomicISub32"}},
        {"DebugPrint no values",
         [](IREmitter& ir, Block&) { ir.DebugPrint("x", {}); },
         {"Void", "Void", "Void", "Void", "DebugPrint"}},
        {"ShiftLeftLogical by 0",
         [&](IREmitter& ir, Block&) { (void)ir.ShiftLeftLogical(o.u64, ir.Imm32(0U)); },
         {}},
        {"ShiftLeftLogical by Identity(0)",
         [&](IREmitter& ir, Block& scratch_block) {
             // The Identity goes into the scratch block to keep the target empty. The row passes
             // only if the emitter looks through the Identity and sees the immediate 0.
             const U32 zero{Value{&*scratch_block.AppendNewInst(Opcode::Identity, {Value{0u}})}};
             (void)ir.ShiftLeftLogical(o.u64, zero);
         },
         {}},
        {"ShiftLeftLogical U64 by 3",
         [&](IREmitter& ir, Block&) { (void)ir.ShiftLeftLogical(o.u64, ir.Imm32(3U)); },
         {"ShiftLeftLogical64"}},
        {"FPAdd F64", [&](IREmitter& ir, Block&) { (void)ir.FPAdd(o.f64, o.f64); }, {"FPAdd64"}},
        {"FPLessThan ordered",
         [&](IREmitter& ir, Block&) { (void)ir.FPLessThan(o.f32, o.f32, true); },
         {"FPOrdLessThan32"}},
        {"FPLessThan unordered",
         [&](IREmitter& ir, Block&) { (void)ir.FPLessThan(o.f32, o.f32, false); },
         {"FPUnordLessThan32"}},
        {"FPOrdered",
         [&](IREmitter& ir, Block&) { (void)ir.FPOrdered(o.f32, o.f32); },
         {"FPIsNan32", "LogicalNot", "FPIsNan32", "LogicalNot", "LogicalAnd"}},
        {"FPUnordered",
         [&](IREmitter& ir, Block&) { (void)ir.FPUnordered(o.f64, o.f64); },
         {"FPIsNan64", "FPIsNan64", "LogicalOr"}},
        {"FPAbsNeg none",
         [&](IREmitter& ir, Block&) { (void)ir.FPAbsNeg(o.f32, false, false); },
         {}},
        {"FPAbsNeg both",
         [&](IREmitter& ir, Block&) { (void)ir.FPAbsNeg(o.f32, true, true); },
         {"FPAbs32", "FPNeg32"}},
        {"ILessThan U64 unsigned",
         [&](IREmitter& ir, Block&) { (void)ir.ILessThan(o.u64, o.u64, false); },
         {"ULessThan64"}},
        {"UConvert 32<-U16",
         [&](IREmitter& ir, Block&) { (void)ir.UConvert(32, UAny{ir.Imm16(1)}); },
         {"ConvertU32U16"}},
        {"UConvert 64<-U32",
         [&](IREmitter& ir, Block&) { (void)ir.UConvert(64, o.u32); },
         {"ConvertU64U32"}},
        {"FPConvert 16<-F32",
         [&](IREmitter& ir, Block&) { (void)ir.FPConvert(16, o.f32); },
         {"ConvertF16F32"}},
        {"ConvertIToF 32<-16 unsigned",
         [&](IREmitter& ir, Block&) { (void)ir.ConvertIToF(32, 16, false, o.u32); },
         {"ConvertF32U16"}},
        {"Pack2x16 Float",
         [&](IREmitter& ir, Block&) { (void)ir.Pack2x16(NumberFormat::Float, o.f32x2); },
         {"PackHalf2x16"}},
        {"CompositeConstruct F32x2x2",
         [&](IREmitter& ir, Block&) { (void)ir.CompositeConstruct(o.f32x2, o.f32x2); },
         {"CompositeConstructF32x2x2"}},
        {"CompositeExtract U32x2[1]",
         [&](IREmitter& ir, Block&) { (void)ir.CompositeExtract(o.u32x2, 1); },
         {"CompositeExtractU32x2"}},
        {"CompositeShuffle F32x2 3,0",
         [&](IREmitter& ir, Block&) { (void)ir.CompositeShuffle(o.f32x2, o.f32x2, 3, 0); },
         {"CompositeShuffleF32x2"}},
        {"CompositeShuffle F32x4 index 7",
         [&](IREmitter& ir, Block&) { (void)ir.CompositeShuffle(o.f32x4, o.f32x4, 7, 0, 1, 2); },
         {"CompositeShuffleF32x4"}},
        {"ImageAtomicIMin signed",
         [&](IREmitter& ir, Block&) { (void)ir.ImageAtomicIMin(o.u32, o.u32, o.u32, true, {}); },
         {"ImageAtomicSMin32"}},
        {"DataAppend", [&](IREmitter& ir, Block&) { (void)ir.DataAppend(o.u32); }, {"DataAppend"}},
    };
    for (const ChoiceCase& c : cases) {
        // A new block for each row, so that opcodes from earlier rows cannot mix with the ones
        // compared here.
        Block* const target = NewBlock();
        IREmitter ir{*target};
        c.build(ir, *scratch);
        // The row name is printed on failure because all rows share this one line.
        EXPECT_EQ(OpNames(*target), c.expected_ops) << c.name;
    }
}

// A shift by an instruction result is emitted whatever that instruction's
// address is; only an immediate 0 is dropped. The result here sits at an
// address whose low 32 bits are 0, which reads as a zero shift when the
// pointer is taken for an immediate.
TEST_F(EmitterTest, ShiftByResultAtZeroLowAddressIsEmitted) {
    constexpr std::size_t kSize = 1ull << 16;
    void* where = nullptr;
    // A base that is a multiple of 4 GiB has its low 32 bits all 0, which is the address the test
    // needs for its instruction.
    for (std::uintptr_t base = 0x500000000000ull; base < 0x500100000000ull && where == nullptr;
         base += 1ull << 32) {
        // MAP_FIXED_NOREPLACE makes the call fail when the range is taken, where plain MAP_FIXED
        // would silently replace a mapping already there.
        void* const got = mmap(reinterpret_cast<void*>(base), kSize, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        // A kernel that does not know the flag treats the address as a hint and may map somewhere
        // else. The result is therefore compared with the base, and a mapping in another place is
        // given back below.
        if (got != MAP_FAILED && got == reinterpret_cast<void*>(base)) {
            where = got;
        } else if (got != MAP_FAILED) {
            munmap(got, kSize);
        }
    }
    if (where == nullptr) {
        // Whether the address is free depends on the process layout and not on the emitter, so
        // this counts as a skip and not as a failure.
        GTEST_SKIP() << "no free 4 GiB-aligned address for the shift operand";
    }
    // Placement new puts the instruction straight into the mapping. No block or pool owns it, so
    // the test has to destroy it and unmap the memory by itself.
    Inst* const amount = new (where) Inst(Opcode::IAdd32, 0);
    // Confirms the precondition; with any other address the checks below would pass without
    // testing anything.
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(amount) & 0xFFFFFFFFu, 0u);
    IREmitter ir{*block};
    const U32U64 shifted = ir.ShiftLeftLogical(ops->u32, U32{Value{amount}});
    EXPECT_EQ(OpNames(*block), std::vector<std::string>{"ShiftLeftLogical32"});
    // A dropped shift would hand back the shifted operand itself, so the result has to be a
    // different value.
    EXPECT_NE(shifted, Value{ops->u32});
    // The emitted shift still names amount and is recorded among its uses. Clearing the arguments
    // first takes that link away; otherwise the block would keep a pointer into unmapped memory.
    // The order of these three lines matters.
    block->front().ClearArgs();
    amount->~Inst();
    munmap(where, kSize);
}

TEST_F(EmitterTest, OperandsAndFlags) {
    IREmitter ir{*block};
    // Casting a U1 to U32 becomes a select between 1 and 0, with the condition as operand 0. The
    // constants are checked here because the opcode table sees only names and would miss a swapped
    // pair.
    const U32 one = U32{ir.BitCast<U32>(ops->u1)};
    const Inst* select = one.InstRaw();
    EXPECT_EQ(select->Arg(1), Value{1u});
    EXPECT_EQ(select->Arg(2), Value{0u});

    (void)ir.LoadShared(32, false, ops->u32, true);
    // The last parameter of LoadShared travels in the flags, not as an operand: 1 when true and 0
    // when false.
    EXPECT_EQ(block->back().Flags(), 1u);
    (void)ir.LoadShared(32, false, ops->u32, false);
    EXPECT_EQ(block->back().Flags(), 0u);

    BufferInstInfo info{};
    info.offen = 1;
    info.offset = 0x123;
    info.glc = 1;
    ir.StoreBufferU32(1, ops->u32, ops->u32, ops->u32, info);
    // Comparing the raw word covers all the fields at once, and the typed read that follows shows
    // that the same bits unpack to the offset again.
    EXPECT_EQ(block->back().Flags(), info.raw);
    EXPECT_EQ(block->back().Flags<BufferInstInfo>().offset, 0x123u);

    TextureInstInfo tex{};
    tex.da = 1;
    tex.pc = 0xbeef;
    (void)ir.ImageRead(ops->u32, ops->u32, ops->u32, ops->u32, tex);
    // Image instructions carry their options the same way, as the raw word of the info struct.
    EXPECT_EQ(block->back().Flags(), tex.raw);

    const Value extracted = ir.CompositeExtract(ops->u32x2, 1);
    // The element index becomes an immediate operand of the extract instead of a part of its
    // opcode.
    EXPECT_EQ(extracted.InstRaw()->Arg(1), Value{1u});

    ir.DebugPrint("%u %u", {ops->u32, ops->u32});
    // The flags hold the number of values passed, here 2. The instruction has four value slots
    // whatever the call, so the count is what tells real values from filler.
    EXPECT_EQ(block->back().Flags(), 2u);
    // The std::string on the right forces a comparison by content; two plain char pointers would
    // be compared by address.
    EXPECT_EQ(block->back().Arg(0).StringLiteral(), std::string{"%u %u"});

    // A pass's emitter puts new instructions just before the chosen one.
    Inst& last = block->back();
    IREmitter before{last};
    before.Barrier();
    // The Barrier lands between the DebugPrint and whatever came before it. The print stays last,
    // so the Barrier is found two steps back from the end.
    EXPECT_EQ(std::prev(block->end(), 2)->GetOpcode(), Opcode::Barrier);
}

// The message is a regular expression searched for in the child's error output, so a distinctive
// part is enough. Rows that mention a function name allow extra text around it, because compilers
// spell that name differently.
struct FatalCase {
    const char* name;
    std::function<void(IREmitter&, const Operands&)> build;
    const char* message;
};

// Many rows sit one step past a limit: scalar register 104 after 103, 0 and 5 dwords around the
// valid 1 to 4, element 2 of a two-part vector. A shuffle of two four-part vectors numbers the
// elements 0 to 7, so 8 is the first bad index, while the choices table accepts 7. Other rows mix
// operand types or ask for conversions with no opcode.
TEST_F(EmitterTest, Refusals) {
    const std::vector<FatalCase> cases{
        {"sgpr 104", [](IREmitter& ir, const Operands&) { (void)ir.GetScalarReg(ScalarReg{104}); },
         "Assertion Failed!"},
        {"vgpr 256", [](IREmitter& ir, const Operands&) { (void)ir.GetVectorReg(VectorReg{256}); },
         "Assertion Failed!"},
        {"Condition 8",
         [](IREmitter& ir, const Operands&) { (void)ir.Condition(static_cast<Condition>(8)); },
         "Unreachable code!\n"},
        {"Select U64",
         [](IREmitter& ir, const Operands& o) { (void)ir.Select(o.u1, o.u64, o.u64); },
         "Unreachable code!\nInvalid type U64"},
        {"LoadShared 8",
         [](IREmitter& ir, const Operands& o) { (void)ir.LoadShared(8, false, o.u32); },
         "Invalid bit size 8"},
        {"LoadBufferU32 0",
         [](IREmitter& ir, const Operands& o) { (void)ir.LoadBufferU32(0, o.u32, o.u32, {}); },
         "Invalid number of dwords 0"},
        {"LoadBufferF32 5",
         [](IREmitter& ir, const Operands& o) { (void)ir.LoadBufferF32(5, o.u32, o.u32, {}); },
         "Invalid number of dwords 5"},
        {"BufferAtomicIMin F32",
         [](IREmitter& ir, const Operands& o) {
             (void)ir.BufferAtomicIMin(o.u32, o.u32, o.f32, false, {});
         },
         "Invalid type = F32, functionName = .*BufferAtomicIMin.*, line = [0-9]+"},
        {"FPSub F64", [](IREmitter& ir, const Operands& o) { (void)ir.FPSub(o.f64, o.f64); },
         "Invalid type = F64, functionName = .*FPSub"},
        {"IAdd U32+U64", [](IREmitter& ir, const Operands& o) { (void)ir.IAdd(o.u32, o.u64); },
         "Mismatching types U32 and U64"},
        {"FPFma mixed",
         [](IREmitter& ir, const Operands& o) { (void)ir.FPFma(o.f32, o.f32, o.f64); },
         "Mismatching types F32, F32, and F64"},
        {"UConvert 32<-U32", [](IREmitter& ir, const Operands& o) { (void)ir.UConvert(32, o.u32); },
         "Conversion from U32 to 32 bits"},
        {"SConvert 64<-U32", [](IREmitter& ir, const Operands& o) { (void)ir.SConvert(64, o.u32); },
         "Signed Conversion from U32 to 64 bits"},
        {"FPConvert 16<-F64",
         [](IREmitter& ir, const Operands& o) { (void)ir.FPConvert(16, o.f64); },
         "Conversion from F64 to 16 bits"},
        {"FPConvert 32<-F32",
         [](IREmitter& ir, const Operands& o) { (void)ir.FPConvert(32, o.f32); },
         "Conversion from F32 to 32 bits"},
        {"ConvertFToU F64",
         [](IREmitter& ir, const Operands& o) { (void)ir.ConvertFToU(32, o.f64); },
         "Invalid type = F64"},
        {"ConvertFToS 64",
         [](IREmitter& ir, const Operands& o) { (void)ir.ConvertFToS(64, o.f32); },
         "Invalid destination bitsize 64"},
        {"ConvertSToF 16<-32",
         [](IREmitter& ir, const Operands& o) { (void)ir.ConvertSToF(16, 32, o.u32); },
         "Invalid bit size combination dst=16 src=32"},
        {"Pack4x8 Float",
         [](IREmitter& ir, const Operands& o) { (void)ir.Pack4x8(NumberFormat::Float, o.f32x4); },
         "Unsupported 4x8 number format: Float"},
        {"Pack10_11_11 Unorm",
         [](IREmitter& ir, const Operands& o) {
             (void)ir.Pack10_11_11(NumberFormat::Unorm, o.f32x4);
         },
         "Unsupported 10_11_11 number format: Unorm"},
        {"CompositeConstruct U32,F32",
         [](IREmitter& ir, const Operands& o) { (void)ir.CompositeConstruct(o.u32, o.f32); },
         "Mismatching types U32 and F32"},
        {"CompositeConstruct span 5",
         [](IREmitter& ir, const Operands& o) {
             // Goes through the overload that takes a list of values, where the count is known
             // only at run time; five is one more than it accepts.
             const std::vector<Value> values(5, o.u32);
             (void)ir.CompositeConstruct(values);
         },
         "Composite construct with 5 elements, only 2-4 are supported"},
        {"CompositeExtract U32x2[2]",
         [](IREmitter& ir, const Operands& o) { (void)ir.CompositeExtract(o.u32x2, 2); },
         "Out of bounds element 2"},
        {"CompositeShuffle x4 index 8",
         [](IREmitter& ir, const Operands& o) {
             (void)ir.CompositeShuffle(o.f32x4, o.f32x4, 8, 0, 1, 2);
         },
         "One or more out of bounds elements 8, 0, 1, 2"},
        {"DebugPrint 4 values",
         [](IREmitter& ir, const Operands& o) {
             // Five values, one more than the four slots DebugPrint has after its format string.
             ir.DebugPrint("x", {o.u32, o.u32, o.u32, o.u32, o.u32});
         },
         "DebugPrint only supports up to 4 format args"},
    };
    for (const FatalCase& c : cases) {
        // Emitter and call both run in the child, so anything appended before the refusal is lost
        // with it, and block stays empty for the next row. A row whose call returns normally fails
        // too, since the child must exit with the fatal status.
        EXPECT_EXIT(
            {
                IREmitter ir{*block};
                c.build(ir, *ops);
            },
            testing::ExitedWithCode(kEmitterFatalStatus), c.message)
            << c.name;
    }
}

} // namespace
