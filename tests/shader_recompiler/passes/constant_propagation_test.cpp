// Constant propagation: the fold table as cases, each a few instructions
// built with the emitter and the block expected after one sweep (unused
// instructions cleaned away).
#include <functional>

#include "pass_fixture.h"

namespace {

using namespace pass_testing;
using Shader::Optimization::ConstantPropagationPass;

// One row of the table. The rows are aggregate-initialized by position (name, build, expected), so
// a field added or moved here changes the meaning of each row below.
struct FoldCase {
    // Becomes the last part of the gtest name, so it must be unique within the table and hold only
    // letters, digits and underscores.
    const char* name;
    // Builds the instructions; the returned value gets a Reference.
    std::function<Value(IREmitter&)> build;
    // Compared as exact text: result numbers, column padding and use counts all matter. It leaves
    // out the "Block $0" header, which the test adds, but includes the newline after its last
    // instruction.
    const char* expected;
};

// gtest constructs a new fixture object for each row, so the program and pools of one case do not
// carry over into the next.
class ConstantPropagationTest : public PassFixture,
                                public ::testing::WithParamInterface<FoldCase> {};

TEST_P(ConstantPropagationTest, Folds) {
    Block* block = NewBlock();
    IREmitter ir{*block};
    // Gives the result a use, so the cleanup keeps whatever it depends on, and the Reference line
    // shows what the value was folded to.
    ir.Reference(GetParam().build(ir));
    // The pass walks the post-order list, so this has to run after the block exists and before the
    // pass.
    MakePostOrder();
    ConstantPropagationPass(program.post_order_blocks);
    // A fold redirects uses but can leave the old operands behind. In AddChainMerges the inner add
    // of 3 has no use once the outer add reads the register directly; without this step it would
    // still be in the text.
    Clean();
    // The explicit std::string makes the + a concatenation, as two C strings cannot be added. The
    // closing newline comes on top of the one that ends the expected text.
    EXPECT_EQ(Text(), std::string{"Block $0\n"} + GetParam().expected + "\n");
}

// Opaque values the folds cannot see through.
U32 X(IREmitter& ir) {
    // Use counts are part of the expected text, so a case that needs the same value several times
    // should call this once and keep the result.
    return ir.GetUserData(Sgpr(0));
}
F32 FX(IREmitter& ir) {
    return ir.GetAttribute(Attribute::Param0, 0);
}

// The format selects the opcode pair: Unorm gives PackUnorm4x8, Snorm PackSnorm4x8, and Float
// gives PackHalf2x16 or PackUfloat10_11_11 depending on the layout.
constexpr auto Unorm = AmdGpu::NumberFormat::Unorm;
constexpr auto Uint = AmdGpu::NumberFormat::Uint;
constexpr auto Snorm = AmdGpu::NumberFormat::Snorm;
constexpr auto Float = AmdGpu::NumberFormat::Float;

// One read fills both components, so the text shows a single GetAttribute with two uses. The wider
// helpers below work the same way.
Value Vec2(IREmitter& ir) {
    const F32 x = FX(ir);
    return ir.CompositeConstruct(x, x);
}
Value Vec3(IREmitter& ir) {
    const F32 x = FX(ir);
    return ir.CompositeConstruct(x, x, x);
}
Value Vec4(IREmitter& ir) {
    const F32 x = FX(ir);
    return ir.CompositeConstruct(x, x, x, x);
}

// In the expected text %n is an instruction's result and #n an immediate, with U32 values in
// unsigned decimal. Where a case folds to a constant only the Reference line is left: in MulZero
// even the user data read goes, having lost its only use.
const FoldCase kCases[] = {
    {"AddMovesImmediateRight", [](IREmitter& ir) -> Value { return ir.IAdd(ir.Imm32(5u), X(ir)); },
     "%1     = GetUserData SGPR0 (uses: 1)\n"
     "%2     = IAdd32 %1, #5 (uses: 1)\n"
     "         Reference %2\n"},
    {"AddChainMerges",
     [](IREmitter& ir) -> Value { return ir.IAdd(ir.IAdd(X(ir), ir.Imm32(3u)), ir.Imm32(4u)); },
     "%1     = GetUserData SGPR0 (uses: 1)\n"
     "%2     = IAdd32 %1, #7 (uses: 1)\n"
     "         Reference %2\n"},
    {"AddChainMergesFromTheLeft",
     [](IREmitter& ir) -> Value { return ir.IAdd(ir.Imm32(4u), ir.IAdd(X(ir), ir.Imm32(3u))); },
     "%1     = GetUserData SGPR0 (uses: 1)\n"
     "%2     = IAdd32 %1, #7 (uses: 1)\n"
     "         Reference %2\n"},
    {"AddZero", [](IREmitter& ir) -> Value { return ir.IAdd(X(ir), ir.Imm32(0u)); },
     "%1     = GetUserData SGPR0 (uses: 1)\n"
     "         Reference %1\n"},
    {"AddWraps",
     [](IREmitter& ir) -> Value { return ir.IAdd(ir.Imm32(0xFFFFFFFFu), ir.Imm32(1u)); },
     "         Reference #0\n"},
    {"MulZero", [](IREmitter& ir) -> Value { return ir.IMul(X(ir), ir.Imm32(0u)); },
     "         Reference #0\n"},
    {"MulOne", [](IREmitter& ir) -> Value { return ir.IMul(X(ir), ir.Imm32(1u)); },
     "%1     = GetUserData SGPR0 (uses: 1)\n"
     "         Reference %1\n"},
    {"AndFalse",
     [](IREmitter& ir) -> Value {
         return ir.LogicalAnd(ir.GetThreadBitScalarReg(Sgpr(2)), ir.Imm1(false));
     },
     "         Reference #false\n"},
    {"OrTrueOnTheLeft",
     [](IREmitter& ir) -> Value {
         // The constant comes first here and second in AndFalse, so between them the logical folds
         // are tried with the immediate on either side.
         return ir.LogicalOr(ir.Imm1(true), ir.GetThreadBitScalarReg(Sgpr(2)));
     },
     "         Reference #true\n"},
    {"ShiftAmountModulo32",
     [](IREmitter& ir) -> Value { return ir.ShiftLeftLogical(ir.Imm32(1u), ir.Imm32(33u)); },
     "         Reference #2\n"},
    {"ArithmeticShiftCopiesSign",
     [](IREmitter& ir) -> Value {
         // Bit 31 is set, so an arithmetic shift by 31 fills the word with ones: 0xFFFFFFFF,
         // printed as 4294967295. A logical shift would give 1.
         return ir.ShiftRightArithmetic(ir.Imm32(0x80000000u), ir.Imm32(31u));
     },
     "         Reference #4294967295\n"},
    {"UExtractWhole",
     [](IREmitter& ir) -> Value {
         // The operands are base, offset, count and signedness. A count of 32 is the edge case: a
         // mask computed as (1u << 32) - 1 would be undefined in C++, yet the whole word must come
         // back.
         return ir.BitFieldExtract(ir.Imm32(0xDEADBEEFu), ir.Imm32(0u), ir.Imm32(32u), false);
     },
     "         Reference #3735928559\n"},
    {"UExtractNothing",
     [](IREmitter& ir) -> Value {
         // A field of no bits is 0, whatever the base and offset hold.
         return ir.BitFieldExtract(ir.Imm32(0xFFu), ir.Imm32(4u), ir.Imm32(0u), false);
     },
     "         Reference #0\n"},
    {"SExtract",
     [](IREmitter& ir) -> Value {
         // Bits 4 to 7 of 0xF0 are 1111. The top bit of the field is its sign, so the result is
         // -1, printed as 4294967295; unsigned extraction would give 15.
         return ir.BitFieldExtract(ir.Imm32(0xF0u), ir.Imm32(4u), ir.Imm32(4u), true);
     },
     "         Reference #4294967295\n"},
    {"Insert",
     [](IREmitter& ir) -> Value {
         // Only the low four bits of 0xFF are inserted at offset 0, giving 15; the rest of the
         // inserted value is dropped.
         return ir.BitFieldInsert(ir.Imm32(0u), ir.Imm32(0xFFu), ir.Imm32(0u), ir.Imm32(4u));
     },
     "         Reference #15\n"},
    {"BitCount64",
     [](IREmitter& ir) -> Value { return ir.BitCount(ir.Imm64(u64{0xFFFFFFFFFFFFFFFFull})); },
     "         Reference #64\n"},
    {"NegZero", [](IREmitter& ir) -> Value { return ir.FPNeg(ir.Imm32(0.0f)); },
     "         Reference #-0\n"},
    {"UnpackUint2x32OfConstant",
     [](IREmitter& ir) -> Value { return ir.UnpackUint2x32(ir.Imm64(u64{0x0000000500000007ull})); },
     "%1     = CompositeConstructU32x2 #7, #5 (uses: 1)\n"
     "         Reference %1\n"},
    {"ExtractThroughInsert",
     [](IREmitter& ir) -> Value {
         const Value vec = ir.CompositeConstruct(ir.Imm32(1u), ir.Imm32(2u), X(ir));
         // The insert writes component 1 and the extract reads component 2, so the fold has to
         // look past the insert to the construct, where component 2 is the user data word.
         return ir.CompositeExtract(ir.CompositeInsert(vec, ir.Imm32(9u), 1), 2);
     },
     "%1     = GetUserData SGPR0 (uses: 1)\n"
     "         Reference %1\n"},
    {"ExtractTheInserted",
     [](IREmitter& ir) -> Value {
         const Value vec = ir.CompositeConstruct(ir.Imm32(1u), ir.Imm32(2u), X(ir));
         // Here the indices match, so the result is the inserted 9 and not the 2 it replaced.
         return ir.CompositeExtract(ir.CompositeInsert(vec, ir.Imm32(9u), 1), 1);
     },
     "         Reference #9\n"},
    {"SelectTrue",
     [](IREmitter& ir) -> Value { return ir.Select(ir.Imm1(true), X(ir), ir.Imm32(3u)); },
     "%1     = GetUserData SGPR0 (uses: 1)\n"
     "         Reference %1\n"},
    {"ClassNan", [](IREmitter& ir) -> Value { return ir.FPCmpClass32(FX(ir), ir.Imm32(3u)); },
     "%1     = GetAttribute Param0, #0, #0 (uses: 1)\n"
     "%2     = FPIsNan32 %1 (uses: 1)\n"
     "         Reference %2\n"},
    {"ClassInf", [](IREmitter& ir) -> Value { return ir.FPCmpClass32(FX(ir), ir.Imm32(0x204u)); },
     "%1     = GetAttribute Param0, #0, #0 (uses: 1)\n"
     "%2     = FPIsInf32 %1 (uses: 1)\n"
     "         Reference %2\n"},
    {"ClassFinite",
     [](IREmitter& ir) -> Value { return ir.FPCmpClass32(FX(ir), ir.Imm32(0x1F8u)); },
     "%1     = GetAttribute Param0, #0, #0 (uses: 2)\n"
     "%2     = FPIsNan32 %1 (uses: 1)\n"
     "%3     = FPIsInf32 %1 (uses: 1)\n"
     "%4     = LogicalOr %2, %3 (uses: 1)\n"
     "%5     = LogicalNot %4 (uses: 1)\n"
     "         Reference %5\n"},
    {"ClassAllBitsIsNan",
     [](IREmitter& ir) -> Value { return ir.FPCmpClass32(FX(ir), ir.Imm32(0x3FFu)); },
     "%1     = GetAttribute Param0, #0, #0 (uses: 1)\n"
     "%2     = FPIsNan32 %1 (uses: 1)\n"
     "         Reference %2\n"},
    {"AncillarySampleIndex",
     [](IREmitter& ir) -> Value {
         // Bits 8 to 11 are exactly the sample index, so the attribute read replaces the
         // extraction altogether.
         return ir.BitFieldExtract(ir.GetAttributeU32(Attribute::PackedAncillary), ir.Imm32(8u),
                                   ir.Imm32(4u), false);
     },
     "%1     = GetAttributeU32 SampleIndex, #0 (uses: 1)\n"
     "         Reference %1\n"},
    {"AncillaryLayerPart",
     [](IREmitter& ir) -> Value {
         // The layer field starts at bit 16, so offset 17 becomes 17 - 16 = 1 within
         // RenderTargetIndex. As only two bits are wanted, an extraction has to remain.
         return ir.BitFieldExtract(ir.GetAttributeU32(Attribute::PackedAncillary), ir.Imm32(17u),
                                   ir.Imm32(2u), false);
     },
     "%1     = GetAttributeU32 RenderTargetIndex, #0 (uses: 1)\n"
     "%2     = BitFieldUExtract %1, #1, #2 (uses: 1)\n"
     "         Reference %2\n"},
    {"BitCastPair", [](IREmitter& ir) -> Value { return ir.BitCast<U32>(ir.BitCast<F32>(X(ir))); },
     "%1     = GetUserData SGPR0 (uses: 1)\n"
     "         Reference %1\n"},
    {"PackOfUnpackGivesTheWord",
     [](IREmitter& ir) -> Value { return ir.Pack4x8(Unorm, ir.Unpack4x8(Unorm, X(ir))); },
     "%1     = GetUserData SGPR0 (uses: 1)\n"
     "         Reference %1\n"},
    {"UnpackOfPackUintGivesTheVector",
     [](IREmitter& ir) -> Value {
         const U32 x = X(ir);
         return ir.Unpack4x8(Uint, ir.Pack4x8(Uint, ir.CompositeConstruct(x, x, x, x)));
     },
     "%1     = GetUserData SGPR0 (uses: 4)\n"
     "%2     = CompositeConstructU32x4 %1, %1, %1, %1 (uses: 1)\n"
     "         Reference %2\n"},
    // Packing clamps and rounds: an unpack of a normalized, half or small
    // float pack is not the packed vector (2.0 packs as 1.0).
    {"UnpackOfPackUnormStays",
     [](IREmitter& ir) -> Value { return ir.Unpack4x8(Unorm, ir.Pack4x8(Unorm, Vec4(ir))); },
     "%1     = GetAttribute Param0, #0, #0 (uses: 4)\n"
     "%2     = CompositeConstructF32x4 %1, %1, %1, %1 (uses: 1)\n"
     "%3     = PackUnorm4x8 %2 (uses: 1)\n"
     "%4     = UnpackUnorm4x8 %3 (uses: 1)\n"
     "         Reference %4\n"},
    // The lowest snorm code unpacks as -1.0, which packs back one higher.
    {"PackOfUnpackSnormStays",
     [](IREmitter& ir) -> Value { return ir.Pack4x8(Snorm, ir.Unpack4x8(Snorm, X(ir))); },
     "%1     = GetUserData SGPR0 (uses: 1)\n"
     "%2     = UnpackSnorm4x8 %1 (uses: 1)\n"
     "%3     = PackSnorm4x8 %2 (uses: 1)\n"
     "         Reference %3\n"},
    {"UnpackOfPackHalfStays",
     [](IREmitter& ir) -> Value { return ir.Unpack2x16(Float, ir.Pack2x16(Float, Vec2(ir))); },
     "%1     = GetAttribute Param0, #0, #0 (uses: 2)\n"
     "%2     = CompositeConstructF32x2 %1, %1 (uses: 1)\n"
     "%3     = PackHalf2x16 %2 (uses: 1)\n"
     "%4     = UnpackHalf2x16 %3 (uses: 1)\n"
     "         Reference %4\n"},
    {"UnpackOfPackSmallFloatStays",
     [](IREmitter& ir) -> Value {
         // These small floats have no sign bit, so a negative component could not come back from
         // the pair.
         return ir.Unpack10_11_11(Float, ir.Pack10_11_11(Float, Vec3(ir)));
     },
     "%1     = GetAttribute Param0, #0, #0 (uses: 3)\n"
     "%2     = CompositeConstructF32x3 %1, %1, %1 (uses: 1)\n"
     "%3     = PackUfloat10_11_11 %2 (uses: 1)\n"
     "%4     = UnpackUfloat10_11_11 %3 (uses: 1)\n"
     "         Reference %4\n"},
    {"WidenedHalfNarrowsBack",
     [](IREmitter& ir) -> Value {
         // Each finite half is exact as a 32-bit float, so widening and narrowing again gives the
         // same value and both conversions go. The reverse order in the next case must stay, since
         // narrowing can round.
         return ir.FPConvert(16, ir.FPConvert(32, ir.BitCast<F16>(U16{ir.UConvert(16, X(ir))})));
     },
     "%1     = GetUserData SGPR0 (uses: 1)\n"
     "%2     = ConvertU16U32 %1 (uses: 1)\n"
     "%3     = BitCastF16U16 %2 (uses: 1)\n"
     "         Reference %3\n"},
    {"NarrowedFloatDoesNotWidenBack",
     [](IREmitter& ir) -> Value { return ir.FPConvert(32, ir.FPConvert(16, FX(ir))); },
     "%1     = GetAttribute Param0, #0, #0 (uses: 1)\n"
     "%2     = ConvertF16F32 %1 (uses: 1)\n"
     "%3     = ConvertF32F16 %2 (uses: 1)\n"
     "         Reference %3\n"},
};

// The name generator makes a failure show up as Table/ConstantPropagationTest.Folds/AddZero and
// not under a bare row index.
INSTANTIATE_TEST_SUITE_P(Table, ConstantPropagationTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string{info.param.name}; });

} // namespace
