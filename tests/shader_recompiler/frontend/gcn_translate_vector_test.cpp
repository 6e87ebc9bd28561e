// The GCN-to-IR translator, vector and data-share families: programs
// assembled by LLVM against the expected IR text (one table per family: the
// rest of the two-source range, one source, three sources, cube maps,
// comparisons, data share, lanes), swizzle offsets against LLVM's swizzle
// macros, interpolation in both modes, and sources the register model cannot
// read.
#include <array>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gcn_asm.h"
#include "gcn_translate_fixture.h"

namespace {

using namespace gcn_test;

// Each entry holds a name, the source text and the IR listing expected for it. Value numbers,
// instruction order and use counts are part of the listing, so one added IR instruction renumbers
// what follows. The pack rounding toward zero is the least obvious: it packs, unpacks again, and
// where a half has grown in magnitude it takes 1 off the low half or 65536 (1 in the high half)
// off the high one. If 2051.0 packs to 0x6802 (2052.0), the unpacked value exceeds the input, so 1
// comes off and 0x6801 (2050.0) remains.
const GoldenCase kVectorTwoSourceRestCases[] = {
    {"min and max return the other operand when one is NaN",
     "v_min_f32 v0, v1, v2\n"
     "v_max_f32_e64 v3, v4, -v5",
     R"(%1     = GetVectorRegister VGPR1 (uses: 1)
%2     = BitCastF32U32 %1 (uses: 3)
%3     = GetVectorRegister VGPR2 (uses: 1)
%4     = BitCastF32U32 %3 (uses: 3)
%5     = FPMin32 %2, %4 (uses: 1)
%6     = FPIsNan32 %2 (uses: 1)
%7     = FPIsNan32 %4 (uses: 1)
%8     = SelectF32 %7, %2, %5 (uses: 1)
%9     = SelectF32 %6, %4, %8 (uses: 1)
%10    = BitCastU32F32 %9 (uses: 1)
         SetVectorRegister VGPR0, %10
%11    = GetVectorRegister VGPR4 (uses: 1)
%12    = BitCastF32U32 %11 (uses: 3)
%13    = GetVectorRegister VGPR5 (uses: 1)
%14    = BitCastF32U32 %13 (uses: 1)
%15    = FPNeg32 %14 (uses: 3)
%16    = FPMax32 %12, %15 (uses: 1)
%17    = FPIsNan32 %12 (uses: 1)
%18    = FPIsNan32 %15 (uses: 1)
%19    = SelectF32 %18, %12, %16 (uses: 1)
%20    = SelectF32 %17, %15, %19 (uses: 1)
%21    = BitCastU32F32 %20 (uses: 1)
         SetVectorRegister VGPR3, %21
)"},
    {"legacy min and max give the second source when either is NaN",
     "v_min_legacy_f32 v0, v1, v2\n"
     "v_max_legacy_f32 v3, v4, v5",
     R"(%1     = GetVectorRegister VGPR1 (uses: 1)
%2     = BitCastF32U32 %1 (uses: 2)
%3     = GetVectorRegister VGPR2 (uses: 1)
%4     = BitCastF32U32 %3 (uses: 3)
%5     = FPMin32 %2, %4 (uses: 1)
%6     = FPIsNan32 %2 (uses: 1)
%7     = FPIsNan32 %4 (uses: 1)
%8     = LogicalOr %6, %7 (uses: 1)
%9     = SelectF32 %8, %4, %5 (uses: 1)
%10    = BitCastU32F32 %9 (uses: 1)
         SetVectorRegister VGPR0, %10
%11    = GetVectorRegister VGPR4 (uses: 1)
%12    = BitCastF32U32 %11 (uses: 2)
%13    = GetVectorRegister VGPR5 (uses: 1)
%14    = BitCastF32U32 %13 (uses: 3)
%15    = FPMax32 %12, %14 (uses: 1)
%16    = FPIsNan32 %12 (uses: 1)
%17    = FPIsNan32 %14 (uses: 1)
%18    = LogicalOr %16, %17 (uses: 1)
%19    = SelectF32 %18, %14, %15 (uses: 1)
%20    = BitCastU32F32 %19 (uses: 1)
         SetVectorRegister VGPR3, %20
)"},
    {"pack to halves rounding toward zero", "v_cvt_pkrtz_f16_f32 v0, v1, v2",
     R"(%1     = GetVectorRegister VGPR1 (uses: 1)
%2     = BitCastF32U32 %1 (uses: 2)
%3     = GetVectorRegister VGPR2 (uses: 1)
%4     = BitCastF32U32 %3 (uses: 2)
%5     = CompositeConstructF32x2 %2, %4 (uses: 1)
%6     = PackHalf2x16 %5 (uses: 2)
%7     = UnpackHalf2x16 %6 (uses: 2)
%8     = CompositeExtractF32x2 %7, #0 (uses: 1)
%9     = FPAbs32 %8 (uses: 1)
%10    = FPAbs32 %2 (uses: 1)
%11    = FPOrdGreaterThan32 %9, %10 (uses: 1)
%12    = SelectU32 %11, #1, #0 (uses: 1)
%13    = CompositeExtractF32x2 %7, #1 (uses: 1)
%14    = FPAbs32 %13 (uses: 1)
%15    = FPAbs32 %4 (uses: 1)
%16    = FPOrdGreaterThan32 %14, %15 (uses: 1)
%17    = SelectU32 %16, #65536, #0 (uses: 1)
%18    = ISub32 %6, %12 (uses: 1)
%19    = ISub32 %18, %17 (uses: 1)
         SetVectorRegister VGPR0, %19
)"},
    {"pack to normalized and integer halves",
     "v_cvt_pknorm_i16_f32 v0, v1, v2\n"
     "v_cvt_pk_u16_u32_e64 v3, v4, 7",
     R"(%1     = GetVectorRegister VGPR1 (uses: 1)
%2     = BitCastF32U32 %1 (uses: 1)
%3     = GetVectorRegister VGPR2 (uses: 1)
%4     = BitCastF32U32 %3 (uses: 1)
%5     = CompositeConstructF32x2 %2, %4 (uses: 1)
%6     = PackSnorm2x16 %5 (uses: 1)
         SetVectorRegister VGPR0, %6
%7     = GetVectorRegister VGPR4 (uses: 1)
%8     = BitCastF32U32 %7 (uses: 1)
%9     = BitCastF32U32 #7 (uses: 1)
%10    = CompositeConstructF32x2 %8, %9 (uses: 1)
%11    = PackUint2x16 %10 (uses: 1)
         SetVectorRegister VGPR3, %11
)"},
    {"lane index from the two mask counts",
     "v_mbcnt_hi_u32_b32 v0, -1, 0\n"
     "v_mbcnt_lo_u32_b32 v0, -1, v0",
     R"(%1     = LaneId (uses: 2)
%2     = ISub32 %1, #32 (uses: 1)
%3     = BitwiseAnd32 %2, #31 (uses: 1)
%4     = ShiftLeftLogical32 #1, %3 (uses: 1)
%5     = ISub32 %4, #1 (uses: 1)
%6     = ULessThan32 %1, #32 (uses: 1)
%7     = SelectU32 %6, #0, %5 (uses: 1)
%8     = BitwiseAnd32 #4294967295, %7 (uses: 1)
%9     = BitCount32 %8 (uses: 1)
%10    = IAdd32 %9, #0 (uses: 1)
         SetVectorRegister VGPR0, %10
%11    = GetVectorRegister VGPR0 (uses: 1)
%12    = LaneId (uses: 2)
%13    = BitwiseAnd32 %12, #31 (uses: 1)
%14    = ShiftLeftLogical32 #1, %13 (uses: 1)
%15    = ISub32 %14, #1 (uses: 1)
%16    = UGreaterThanEqual32 %12, #32 (uses: 1)
%17    = SelectU32 %16, #4294967295, %15 (uses: 1)
%18    = BitwiseAnd32 #4294967295, %17 (uses: 1)
%19    = BitCount32 %18 (uses: 1)
%20    = IAdd32 %19, %11 (uses: 1)
         SetVectorRegister VGPR0, %20
)"},
    {"mask counts of a scalar pair count the bits of its words below the lane",
     "v_mbcnt_lo_u32_b32_e64 v1, s4, v2\n"
     "v_mbcnt_hi_u32_b32 v1, s5, v1",
     R"(%1     = GetScalarRegister SGPR4 (uses: 1)
%2     = GetVectorRegister VGPR2 (uses: 1)
%3     = LaneId (uses: 2)
%4     = BitwiseAnd32 %3, #31 (uses: 1)
%5     = ShiftLeftLogical32 #1, %4 (uses: 1)
%6     = ISub32 %5, #1 (uses: 1)
%7     = UGreaterThanEqual32 %3, #32 (uses: 1)
%8     = SelectU32 %7, #4294967295, %6 (uses: 1)
%9     = BitwiseAnd32 %1, %8 (uses: 1)
%10    = BitCount32 %9 (uses: 1)
%11    = IAdd32 %10, %2 (uses: 1)
         SetVectorRegister VGPR1, %11
%12    = GetScalarRegister SGPR5 (uses: 1)
%13    = GetVectorRegister VGPR1 (uses: 1)
%14    = LaneId (uses: 2)
%15    = ISub32 %14, #32 (uses: 1)
%16    = BitwiseAnd32 %15, #31 (uses: 1)
%17    = ShiftLeftLogical32 #1, %16 (uses: 1)
%18    = ISub32 %17, #1 (uses: 1)
%19    = ULessThan32 %14, #32 (uses: 1)
%20    = SelectU32 %19, #0, %18 (uses: 1)
%21    = BitwiseAnd32 %12, %20 (uses: 1)
%22    = BitCount32 %21 (uses: 1)
%23    = IAdd32 %22, %13 (uses: 1)
         SetVectorRegister VGPR1, %23
)"},
    {"mask count of a vector word counts the bits below the lane", "v_mbcnt_lo_u32_b32 v1, v3, v2",
     R"(%1     = GetVectorRegister VGPR3 (uses: 1)
%2     = GetVectorRegister VGPR2 (uses: 1)
%3     = LaneId (uses: 2)
%4     = BitwiseAnd32 %3, #31 (uses: 1)
%5     = ShiftLeftLogical32 #1, %4 (uses: 1)
%6     = ISub32 %5, #1 (uses: 1)
%7     = UGreaterThanEqual32 %3, #32 (uses: 1)
%8     = SelectU32 %7, #4294967295, %6 (uses: 1)
%9     = BitwiseAnd32 %1, %8 (uses: 1)
%10    = BitCount32 %9 (uses: 1)
%11    = IAdd32 %10, %2 (uses: 1)
         SetVectorRegister VGPR1, %11
)"},
    {"multiply-add with a constant addend", "v_madak_f32 v0, v1, v2, 0x41200000",
     R"(%1     = GetVectorRegister VGPR1 (uses: 1)
%2     = BitCastF32U32 %1 (uses: 1)
%3     = GetVectorRegister VGPR2 (uses: 1)
%4     = BitCastF32U32 %3 (uses: 1)
%5     = FPFma32 %2, %4, #10 (uses: 1)
%6     = BitCastU32F32 %5 (uses: 1)
         SetVectorRegister VGPR0, %6
)"},
};

// With an all-ones mask the two mask counts add up to the lane index. For lane 35 the high count
// takes 35 - 32 = 3, builds (1 << 3) - 1 = 7 and counts 3 bits; the low count sees a lane of 32 or
// more, uses the full word and adds 32, giving 35. For lane 5 the high mask is 0 and the low mask
// is 31, giving 0 + 5. Shift amounts are masked with 31, so the selects on lane 32 are needed to
// give the other half its full or empty mask.
TEST_F(TranslateTest, VectorTwoSourceRest) {
    // In the plain min and max the NaN test of the first source is the outer select, so two NaN
    // sources give the second one. The legacy forms join both tests with LogicalOr instead: with
    // v1 = 3.0 and v2 = NaN, v_min_f32 gives 3.0 while v_min_legacy_f32 gives NaN. The tests look
    // at the operand after its modifiers, which is why FPNeg32 comes before FPIsNan32 for -v5.
    RUN_GOLDEN_TABLE(kVectorTwoSourceRestCases, Harness{});
}

// The constants of v_cvt_off_f32_i4 are folded while translating: the low four bits are read as a
// signed nibble and divided by 16. So 7 gives 0.4375, 8 is -8 and gives -0.5, and 0x1f keeps its
// low nibble 0xf, which is -1 and gives -0.0625. A register source does the same at run time with
// a signed extract and a multiply by 0.0625. For half conversions, negation, output scale and
// clamp act on the 32-bit float: before packing when the result is a half, after unpacking when
// the source is one.
const GoldenCase kVectorOneSourceCases[] = {
    {"half conversions take their modifiers on the half",
     "v_cvt_f16_f32_e64 v0, -v1 mul:2\n"
     "v_cvt_f16_f32_e64 v2, v3 clamp\n"
     "v_cvt_f32_f16_e64 v4, |v5|\n"
     "v_cvt_f32_f16_e64 v6, -v7 clamp",
     R"(%1     = GetVectorRegister VGPR1 (uses: 1)
%2     = BitCastF32U32 %1 (uses: 1)
%3     = FPNeg32 %2 (uses: 1)
%4     = FPMul32 %3, #2 (uses: 1)
%5     = CompositeConstructF32x2 %4, #0 (uses: 1)
%6     = PackHalf2x16 %5 (uses: 1)
%7     = BitFieldUExtract %6, #0, #16 (uses: 1)
         SetVectorRegister VGPR0, %7
%8     = GetVectorRegister VGPR3 (uses: 1)
%9     = BitCastF32U32 %8 (uses: 1)
%10    = FPSaturate32 %9 (uses: 1)
%11    = CompositeConstructF32x2 %10, #0 (uses: 1)
%12    = PackHalf2x16 %11 (uses: 1)
%13    = BitFieldUExtract %12, #0, #16 (uses: 1)
         SetVectorRegister VGPR2, %13
%14    = GetVectorRegister VGPR5 (uses: 1)
%15    = UnpackHalf2x16 %14 (uses: 1)
%16    = CompositeExtractF32x2 %15, #0 (uses: 1)
%17    = FPAbs32 %16 (uses: 1)
%18    = BitCastU32F32 %17 (uses: 1)
         SetVectorRegister VGPR4, %18
%19    = GetVectorRegister VGPR7 (uses: 1)
%20    = UnpackHalf2x16 %19 (uses: 1)
%21    = CompositeExtractF32x2 %20, #0 (uses: 1)
%22    = FPNeg32 %21 (uses: 1)
%23    = FPSaturate32 %22 (uses: 1)
%24    = BitCastU32F32 %23 (uses: 1)
         SetVectorRegister VGPR6, %24
)"},
    {"move as a float",
     "v_mov_b32 v0, v1\n"
     "v_mov_b32 v2, 1.0",
     R"(%1     = GetVectorRegister VGPR1 (uses: 1)
%2     = BitCastF32U32 %1 (uses: 1)
%3     = BitCastU32F32 %2 (uses: 1)
         SetVectorRegister VGPR0, %3
%4     = BitCastU32F32 #1 (uses: 1)
         SetVectorRegister VGPR2, %4
)"},
    {"conversions between integers and floats",
     "v_cvt_f32_i32 v0, v1\n"
     "v_cvt_u32_f32 v2, v3\n"
     "v_cvt_f64_u32 v[4:5], v6\n"
     "v_cvt_i32_f64 v7, v[8:9]",
     R"(%1     = GetVectorRegister VGPR1 (uses: 1)
%2     = ConvertF32S32 %1 (uses: 1)
%3     = BitCastU32F32 %2 (uses: 1)
         SetVectorRegister VGPR0, %3
%4     = GetVectorRegister VGPR3 (uses: 1)
%5     = BitCastF32U32 %4 (uses: 1)
%6     = ConvertU32F32 %5 (uses: 1)
         SetVectorRegister VGPR2, %6
%7     = GetVectorRegister VGPR6 (uses: 1)
%8     = ConvertF64U32 %7 (uses: 1)
%9     = UnpackDouble2x32 %8 (uses: 2)
%10    = CompositeExtractU32x2 %9, #1 (uses: 1)
         SetVectorRegister VGPR5, %10
%11    = CompositeExtractU32x2 %9, #0 (uses: 1)
         SetVectorRegister VGPR4, %11
%12    = GetVectorRegister VGPR8 (uses: 1)
%13    = GetVectorRegister VGPR9 (uses: 1)
%14    = CompositeConstructU32x2 %12, %13 (uses: 1)
%15    = PackDouble2x32 %14 (uses: 1)
%16    = ConvertS32F64 %15 (uses: 1)
         SetVectorRegister VGPR7, %16
)"},
    {"round to nearest and floor before converting",
     "v_cvt_rpi_i32_f32 v0, v1\n"
     "v_cvt_flr_i32_f32 v2, v3",
     R"(%1     = GetVectorRegister VGPR1 (uses: 1)
%2     = BitCastF32U32 %1 (uses: 1)
%3     = FPAdd32 %2, #0.5 (uses: 1)
%4     = FPFloor32 %3 (uses: 1)
%5     = ConvertS32F32 %4 (uses: 1)
         SetVectorRegister VGPR0, %5
%6     = GetVectorRegister VGPR3 (uses: 1)
%7     = BitCastF32U32 %6 (uses: 1)
%8     = FPFloor32 %7 (uses: 1)
%9     = ConvertS32F32 %8 (uses: 1)
         SetVectorRegister VGPR2, %9
)"},
    {"byte to float", "v_cvt_f32_ubyte2 v0, v1",
     R"(%1     = GetVectorRegister VGPR1 (uses: 1)
%2     = BitFieldUExtract %1, #16, #8 (uses: 1)
%3     = ConvertF32U32 %2 (uses: 1)
%4     = BitCastU32F32 %3 (uses: 1)
         SetVectorRegister VGPR0, %4
)"},
    {"nibble offsets of constants and of a register",
     "v_cvt_off_f32_i4 v0, 7\n"
     "v_cvt_off_f32_i4 v1, 8\n"
     "v_cvt_off_f32_i4 v2, 0x1f\n"
     "v_cvt_off_f32_i4 v3, v4",
     R"(%1     = BitCastU32F32 #0.4375 (uses: 1)
         SetVectorRegister VGPR0, %1
%2     = BitCastU32F32 #-0.5 (uses: 1)
         SetVectorRegister VGPR1, %2
%3     = BitCastU32F32 #-0.0625 (uses: 1)
         SetVectorRegister VGPR2, %3
%4     = GetVectorRegister VGPR4 (uses: 1)
%5     = BitFieldSExtract %4, #0, #4 (uses: 1)
%6     = ConvertF32S32 %5 (uses: 1)
%7     = FPMul32 %6, #0.0625 (uses: 1)
%8     = BitCastU32F32 %7 (uses: 1)
         SetVectorRegister VGPR3, %8
)"},
    {"rounding and transcendental functions",
     "v_fract_f32 v0, v1\n"
     "v_rndne_f32 v2, v3\n"
     "v_exp_f32 v4, v5\n"
     "v_rsq_clamp_f32 v6, v7\n"
     "v_sin_f32 v8, v9",
     R"(%1     = GetVectorRegister VGPR1 (uses: 1)
%2     = BitCastF32U32 %1 (uses: 1)
%3     = FPFract32 %2 (uses: 2)
%4     = FPOrdGreaterThanEqual32 %3, #1 (uses: 1)
%5     = SelectF32 %4, #0.99999994, %3 (uses: 1)
%6     = BitCastU32F32 %5 (uses: 1)
         SetVectorRegister VGPR0, %6
%7     = GetVectorRegister VGPR3 (uses: 1)
%8     = BitCastF32U32 %7 (uses: 1)
%9     = FPRoundEven32 %8 (uses: 1)
%10    = BitCastU32F32 %9 (uses: 1)
         SetVectorRegister VGPR2, %10
%11    = GetVectorRegister VGPR5 (uses: 1)
%12    = BitCastF32U32 %11 (uses: 1)
%13    = FPExp2 %12 (uses: 1)
%14    = BitCastU32F32 %13 (uses: 1)
         SetVectorRegister VGPR4, %14
%15    = GetVectorRegister VGPR7 (uses: 1)
%16    = BitCastF32U32 %15 (uses: 1)
%17    = FPRecipSqrt32 %16 (uses: 1)
%18    = BitCastU32F32 %17 (uses: 1)
         SetVectorRegister VGPR6, %18
%19    = GetVectorRegister VGPR9 (uses: 1)
%20    = BitCastF32U32 %19 (uses: 1)
%21    = FPSin %20 (uses: 1)
%22    = BitCastU32F32 %21 (uses: 1)
         SetVectorRegister VGPR8, %22
)"},
    {"legacy reciprocal turns infinities into signed zeros", "v_rcp_legacy_f32 v0, v1",
     R"(%1     = GetVectorRegister VGPR1 (uses: 1)
%2     = BitCastF32U32 %1 (uses: 1)
%3     = FPRecip32 %2 (uses: 3)
%4     = FPIsInf32 %3 (uses: 1)
%5     = BitCastU32F32 %3 (uses: 1)
%6     = ShiftRightLogical32 %5, #31 (uses: 1)
%7     = INotEqual32 %6, #0 (uses: 1)
%8     = SelectF32 %7, #-0, #0 (uses: 1)
%9     = SelectF32 %4, %8, %3 (uses: 1)
%10    = BitCastU32F32 %9 (uses: 1)
         SetVectorRegister VGPR0, %10
)"},
    {"double floor and reciprocal",
     "v_floor_f64 v[0:1], v[2:3]\n"
     "v_rcp_f64 v[4:5], v[6:7]",
     R"(%1     = GetVectorRegister VGPR2 (uses: 1)
%2     = GetVectorRegister VGPR3 (uses: 1)
%3     = CompositeConstructU32x2 %1, %2 (uses: 1)
%4     = PackDouble2x32 %3 (uses: 1)
%5     = FPFloor64 %4 (uses: 1)
%6     = UnpackDouble2x32 %5 (uses: 2)
%7     = CompositeExtractU32x2 %6, #1 (uses: 1)
         SetVectorRegister VGPR1, %7
%8     = CompositeExtractU32x2 %6, #0 (uses: 1)
         SetVectorRegister VGPR0, %8
%9     = GetVectorRegister VGPR6 (uses: 1)
%10    = GetVectorRegister VGPR7 (uses: 1)
%11    = CompositeConstructU32x2 %9, %10 (uses: 1)
%12    = PackDouble2x32 %11 (uses: 1)
%13    = FPRecip64 %12 (uses: 1)
%14    = UnpackDouble2x32 %13 (uses: 2)
%15    = CompositeExtractU32x2 %14, #1 (uses: 1)
         SetVectorRegister VGPR5, %15
%16    = CompositeExtractU32x2 %14, #0 (uses: 1)
         SetVectorRegister VGPR4, %16
)"},
    {"double rounding and reciprocal square root",
     "v_trunc_f64 v[0:1], v[2:3]\n"
     "v_rsq_f64 v[4:5], v[6:7]",
     R"(%1     = GetVectorRegister VGPR2 (uses: 1)
%2     = GetVectorRegister VGPR3 (uses: 1)
%3     = CompositeConstructU32x2 %1, %2 (uses: 1)
%4     = PackDouble2x32 %3 (uses: 1)
%5     = FPTrunc64 %4 (uses: 1)
%6     = UnpackDouble2x32 %5 (uses: 2)
%7     = CompositeExtractU32x2 %6, #1 (uses: 1)
         SetVectorRegister VGPR1, %7
%8     = CompositeExtractU32x2 %6, #0 (uses: 1)
         SetVectorRegister VGPR0, %8
%9     = GetVectorRegister VGPR6 (uses: 1)
%10    = GetVectorRegister VGPR7 (uses: 1)
%11    = CompositeConstructU32x2 %9, %10 (uses: 1)
%12    = PackDouble2x32 %11 (uses: 1)
%13    = FPRecipSqrt64 %12 (uses: 1)
%14    = UnpackDouble2x32 %13 (uses: 2)
%15    = CompositeExtractU32x2 %14, #1 (uses: 1)
         SetVectorRegister VGPR5, %15
%16    = CompositeExtractU32x2 %14, #0 (uses: 1)
         SetVectorRegister VGPR4, %16
)"},
    {"leading bit scans",
     "v_ffbh_u32 v0, v1\n"
     "v_ffbh_i32 v2, v3\n"
     "v_ffbl_b32 v4, v5\n"
     "v_bfrev_b32 v6, v7",
     R"(%1     = GetVectorRegister VGPR1 (uses: 2)
%2     = FindUMsb32 %1 (uses: 1)
%3     = INotEqual32 %1, #0 (uses: 1)
%4     = ISub32 #31, %2 (uses: 1)
%5     = SelectU32 %3, %4, #4294967295 (uses: 1)
         SetVectorRegister VGPR0, %5
%6     = GetVectorRegister VGPR3 (uses: 3)
%7     = FindSMsb32 %6 (uses: 1)
%8     = INotEqual32 %6, #0 (uses: 1)
%9     = INotEqual32 %6, #4294967295 (uses: 1)
%10    = LogicalAnd %8, %9 (uses: 1)
%11    = ISub32 #31, %7 (uses: 1)
%12    = SelectU32 %10, %11, #4294967295 (uses: 1)
         SetVectorRegister VGPR2, %12
%13    = GetVectorRegister VGPR5 (uses: 1)
%14    = FindILsb32 %13 (uses: 1)
         SetVectorRegister VGPR4, %14
%15    = GetVectorRegister VGPR7 (uses: 1)
%16    = BitReverse32 %15 (uses: 1)
         SetVectorRegister VGPR6, %16
)"},
    {"exponent and mantissa",
     "v_frexp_exp_i32_f32 v0, v1\n"
     "v_frexp_mant_f64 v[2:3], v[4:5]",
     R"(%1     = GetVectorRegister VGPR1 (uses: 1)
%2     = BitCastF32U32 %1 (uses: 1)
%3     = FPFrexpExp32 %2 (uses: 1)
         SetVectorRegister VGPR0, %3
%4     = GetVectorRegister VGPR4 (uses: 1)
%5     = GetVectorRegister VGPR5 (uses: 1)
%6     = CompositeConstructU32x2 %4, %5 (uses: 1)
%7     = PackDouble2x32 %6 (uses: 1)
%8     = FPFrexpSig64 %7 (uses: 1)
%9     = UnpackDouble2x32 %8 (uses: 2)
%10    = CompositeExtractU32x2 %9, #1 (uses: 1)
         SetVectorRegister VGPR3, %10
%11    = CompositeExtractU32x2 %9, #0 (uses: 1)
         SetVectorRegister VGPR2, %11
)"},
    {"half conversions through packing",
     "v_cvt_f16_f32 v0, v1\n"
     "v_cvt_f32_f16 v2, v3",
     R"(%1     = GetVectorRegister VGPR1 (uses: 1)
%2     = BitCastF32U32 %1 (uses: 1)
%3     = CompositeConstructF32x2 %2, #0 (uses: 1)
%4     = PackHalf2x16 %3 (uses: 1)
%5     = BitFieldUExtract %4, #0, #16 (uses: 1)
         SetVectorRegister VGPR0, %5
%6     = GetVectorRegister VGPR3 (uses: 1)
%7     = UnpackHalf2x16 %6 (uses: 1)
%8     = CompositeExtractF32x2 %7, #0 (uses: 1)
%9     = BitCastU32F32 %8 (uses: 1)
         SetVectorRegister VGPR2, %9
)"},
};

// The bit scans turn a position counted from bit 0 into one counted from bit 31. For 0x00010000
// the highest set bit is 16, so v_ffbh_u32 gives 31 - 16 = 15. Inputs without a bit to find are
// selected out to 0xffffffff: zero for the unsigned scan, zero and -1 for the signed one.
// v_fract_f32 also needs a select: for a tiny negative input the fraction can round up to 1.0, so
// a result of 1 or more becomes 0.99999994, the largest float below 1.
TEST_F(TranslateTest, VectorOneSource) {
    // A 64-bit ALU result in this table is split with UnpackDouble2x32 and its high word is
    // written before its low word, so VGPR1 comes ahead of VGPR0. Keep that order when touching
    // the expected text; the shared memory loads further down write the low word first. The legacy
    // reciprocal rebuilds the sign of an infinite result from bit 31 of its bits: 1 / -0.0 is
    // -infinity, whose sign bit selects -0.0.
    RUN_GOLDEN_TABLE(kVectorOneSourceCases, Harness{});
}

// Bit-field extracts take five bits of offset and of width, then cut the width so that the field
// ends at bit 31 at the latest. Width 40 becomes 40 & 31 = 8, and offset 0x24 becomes 36 & 31 = 4.
// Offset 24 with width 16 is cut to 32 - 24 = 8, and offset 20 with width 31 to 12. Width 32 masks
// to 0, an empty field. With constants this is worked out while translating; with registers the
// same rule shows up as BitwiseAnd32, ISub32 and UMin32.
const GoldenCase kVectorThreeSourceCases[] = {
    {"multiply-add fused",
     "v_mad_f32 v0, v1, v2, v3\n"
     "v_fma_f64 v[4:5], v[6:7], v[8:9], v[10:11]",
     R"(%1     = GetVectorRegister VGPR1 (uses: 1)
%2     = BitCastF32U32 %1 (uses: 1)
%3     = GetVectorRegister VGPR2 (uses: 1)
%4     = BitCastF32U32 %3 (uses: 1)
%5     = GetVectorRegister VGPR3 (uses: 1)
%6     = BitCastF32U32 %5 (uses: 1)
%7     = FPFma32 %2, %4, %6 (uses: 1)
%8     = BitCastU32F32 %7 (uses: 1)
         SetVectorRegister VGPR0, %8
%9     = GetVectorRegister VGPR6 (uses: 1)
%10    = GetVectorRegister VGPR7 (uses: 1)
%11    = CompositeConstructU32x2 %9, %10 (uses: 1)
%12    = PackDouble2x32 %11 (uses: 1)
%13    = GetVectorRegister VGPR8 (uses: 1)
%14    = GetVectorRegister VGPR9 (uses: 1)
%15    = CompositeConstructU32x2 %13, %14 (uses: 1)
%16    = PackDouble2x32 %15 (uses: 1)
%17    = GetVectorRegister VGPR10 (uses: 1)
%18    = GetVectorRegister VGPR11 (uses: 1)
%19    = CompositeConstructU32x2 %17, %18 (uses: 1)
%20    = PackDouble2x32 %19 (uses: 1)
%21    = FPFma64 %12, %16, %20 (uses: 1)
%22    = UnpackDouble2x32 %21 (uses: 2)
%23    = CompositeExtractU32x2 %22, #1 (uses: 1)
         SetVectorRegister VGPR5, %23
%24    = CompositeExtractU32x2 %22, #0 (uses: 1)
         SetVectorRegister VGPR4, %24
)"},
    {"24-bit multiply-add", "v_mad_i32_i24 v0, v1, v2, v3",
     R"(%1     = GetVectorRegister VGPR1 (uses: 1)
%2     = GetVectorRegister VGPR2 (uses: 1)
%3     = GetVectorRegister VGPR3 (uses: 1)
%4     = BitFieldSExtract %1, #0, #24 (uses: 1)
%5     = BitFieldSExtract %2, #0, #24 (uses: 1)
%6     = IMul32 %4, %5 (uses: 1)
%7     = IAdd32 %6, %3 (uses: 1)
         SetVectorRegister VGPR0, %7
)"},
    {"bit-field extract with constant offset and width: five bits each",
     "v_bfe_u32 v0, v1, 4, 40\n"
     "v_bfe_i32 v2, v3, 0x24, 8",
     R"(%1     = GetVectorRegister VGPR1 (uses: 1)
%2     = BitFieldUExtract %1, #4, #8 (uses: 1)
         SetVectorRegister VGPR0, %2
%3     = GetVectorRegister VGPR3 (uses: 1)
%4     = BitFieldSExtract %3, #4, #8 (uses: 1)
         SetVectorRegister VGPR2, %4
)"},
    {"an empty signed field is the unsigned extract of nothing",
     "v_bfe_i32 v0, v1, 4, 0\n"
     "v_bfe_i32 v2, v3, 31, 32",
     R"(%1     = GetVectorRegister VGPR1 (uses: 1)
%2     = BitFieldUExtract %1, #4, #0 (uses: 1)
         SetVectorRegister VGPR0, %2
%3     = GetVectorRegister VGPR3 (uses: 1)
%4     = BitFieldUExtract %3, #31, #0 (uses: 1)
         SetVectorRegister VGPR2, %4
)"},
    {"bit-field extract reaching past bit 31 keeps every bit from the offset up",
     "v_bfe_u32 v0, v1, 24, 16\n"
     "v_bfe_i32 v2, v3, 20, 31",
     R"(%1     = GetVectorRegister VGPR1 (uses: 1)
%2     = BitFieldUExtract %1, #24, #8 (uses: 1)
         SetVectorRegister VGPR0, %2
%3     = GetVectorRegister VGPR3 (uses: 1)
%4     = BitFieldSExtract %3, #20, #12 (uses: 1)
         SetVectorRegister VGPR2, %4
)"},
    {"bit-field extract with register offset and width", "v_bfe_u32 v0, v1, v2, v3",
     R"(%1     = GetVectorRegister VGPR1 (uses: 1)
%2     = GetVectorRegister VGPR2 (uses: 1)
%3     = BitwiseAnd32 %2, #31 (uses: 2)
%4     = GetVectorRegister VGPR3 (uses: 1)
%5     = BitwiseAnd32 %4, #31 (uses: 1)
%6     = ISub32 #32, %3 (uses: 1)
%7     = UMin32 %5, %6 (uses: 1)
%8     = BitFieldUExtract %1, %3, %7 (uses: 1)
         SetVectorRegister VGPR0, %8
)"},
    {"bit-field insert and align",
     "v_bfi_b32 v0, v1, v2, v3\n"
     "v_alignbit_b32 v4, v5, v6, v7\n"
     "v_alignbyte_b32 v8, v9, v10, 1",
     R"(%1     = GetVectorRegister VGPR1 (uses: 2)
%2     = GetVectorRegister VGPR2 (uses: 1)
%3     = GetVectorRegister VGPR3 (uses: 1)
%4     = BitwiseAnd32 %1, %2 (uses: 1)
%5     = BitwiseNot32 %1 (uses: 1)
%6     = BitwiseAnd32 %5, %3 (uses: 1)
%7     = BitwiseOr32 %4, %6 (uses: 1)
         SetVectorRegister VGPR0, %7
%8     = GetVectorRegister VGPR5 (uses: 1)
%9     = GetVectorRegister VGPR6 (uses: 1)
%10    = GetVectorRegister VGPR7 (uses: 1)
%11    = BitwiseAnd32 %10, #31 (uses: 2)
%12    = ShiftRightLogical32 %9, %11 (uses: 1)
%13    = ShiftLeftLogical32 %8, #1 (uses: 1)
%14    = ISub32 #31, %11 (uses: 1)
%15    = ShiftLeftLogical32 %13, %14 (uses: 1)
%16    = BitwiseOr32 %12, %15 (uses: 1)
         SetVectorRegister VGPR4, %16
%17    = GetVectorRegister VGPR9 (uses: 1)
%18    = GetVectorRegister VGPR10 (uses: 1)
%19    = BitwiseAnd32 #1, #3 (uses: 1)
%20    = ShiftLeftLogical32 %19, #3 (uses: 2)
%21    = ShiftRightLogical32 %18, %20 (uses: 1)
%22    = ShiftLeftLogical32 %17, #1 (uses: 1)
%23    = ISub32 #31, %20 (uses: 1)
%24    = ShiftLeftLogical32 %22, %23 (uses: 1)
%25    = BitwiseOr32 %21, %24 (uses: 1)
         SetVectorRegister VGPR8, %25
)"},
    {"three-way minimum and median",
     "v_min3_f32 v0, v1, v2, v3\n"
     "v_med3_i32 v4, v5, v6, v7\n"
     "v_max3_u32 v8, v9, v10, v11",
     R"(%1     = GetVectorRegister VGPR1 (uses: 1)
%2     = BitCastF32U32 %1 (uses: 1)
%3     = GetVectorRegister VGPR2 (uses: 1)
%4     = BitCastF32U32 %3 (uses: 1)
%5     = GetVectorRegister VGPR3 (uses: 1)
%6     = BitCastF32U32 %5 (uses: 1)
%7     = FPMinTri32 %2, %4, %6 (uses: 1)
%8     = BitCastU32F32 %7 (uses: 1)
         SetVectorRegister VGPR0, %8
%9     = GetVectorRegister VGPR5 (uses: 1)
%10    = GetVectorRegister VGPR6 (uses: 1)
%11    = GetVectorRegister VGPR7 (uses: 1)
%12    = SMedTri32 %9, %10, %11 (uses: 1)
         SetVectorRegister VGPR4, %12
%13    = GetVectorRegister VGPR9 (uses: 1)
%14    = GetVectorRegister VGPR10 (uses: 1)
%15    = GetVectorRegister VGPR11 (uses: 1)
%16    = UMaxTri32 %13, %14, %15 (uses: 1)
         SetVectorRegister VGPR8, %16
)"},
    {"sum of absolute differences with a zero operand",
     "v_sad_u32 v0, 0, v1, v2\n"
     "v_sad_u32 v3, v4, v5, v6",
     R"(%1     = GetVectorRegister VGPR1 (uses: 1)
%2     = GetVectorRegister VGPR2 (uses: 1)
%3     = IAdd32 %1, %2 (uses: 1)
         SetVectorRegister VGPR0, %3
%4     = GetVectorRegister VGPR4 (uses: 2)
%5     = GetVectorRegister VGPR5 (uses: 2)
%6     = GetVectorRegister VGPR6 (uses: 1)
%7     = UMax32 %4, %5 (uses: 1)
%8     = UMin32 %4, %5 (uses: 1)
%9     = ISub32 %7, %8 (uses: 1)
%10    = IAdd32 %9, %6 (uses: 1)
         SetVectorRegister VGPR3, %10
)"},
    {"float to byte into the byte that two bits of s1 choose", "v_cvt_pk_u8_f32 v0, v1, v3, v2",
     R"(%1     = GetVectorRegister VGPR1 (uses: 1)
%2     = BitCastF32U32 %1 (uses: 1)
%3     = GetVectorRegister VGPR3 (uses: 1)
%4     = GetVectorRegister VGPR2 (uses: 1)
%5     = ConvertU32F32 %2 (uses: 1)
%6     = BitwiseAnd32 %3, #3 (uses: 1)
%7     = ShiftLeftLogical32 %6, #3 (uses: 1)
%8     = BitFieldInsert %4, %5, %7, #8 (uses: 1)
         SetVectorRegister VGPR0, %8
)"},
    {"float to byte into a chosen byte", "v_cvt_pk_u8_f32 v0, v1, 2, v2",
     R"(%1     = GetVectorRegister VGPR1 (uses: 1)
%2     = BitCastF32U32 %1 (uses: 1)
%3     = GetVectorRegister VGPR2 (uses: 1)
%4     = ConvertU32F32 %2 (uses: 1)
%5     = BitwiseAnd32 #2, #3 (uses: 1)
%6     = ShiftLeftLogical32 %5, #3 (uses: 1)
%7     = BitFieldInsert %3, %4, %6, #8 (uses: 1)
         SetVectorRegister VGPR0, %7
)"},
    {"64-bit shifts",
     "v_lshl_b64 v[0:1], v[2:3], v4\n"
     "v_lshr_b64 v[5:6], v[7:8], 33\n"
     "v_ashr_i64 v[9:10], v[11:12], v13",
     R"(%1     = GetVectorRegister VGPR2 (uses: 1)
%2     = GetVectorRegister VGPR3 (uses: 1)
%3     = CompositeConstructU32x2 %1, %2 (uses: 1)
%4     = PackUint2x32 %3 (uses: 1)
%5     = GetVectorRegister VGPR4 (uses: 1)
%6     = BitwiseAnd32 %5, #63 (uses: 1)
%7     = ShiftLeftLogical64 %4, %6 (uses: 1)
%8     = UnpackUint2x32 %7 (uses: 2)
%9     = CompositeExtractU32x2 %8, #1 (uses: 1)
         SetVectorRegister VGPR1, %9
%10    = CompositeExtractU32x2 %8, #0 (uses: 1)
         SetVectorRegister VGPR0, %10
%11    = GetVectorRegister VGPR7 (uses: 1)
%12    = GetVectorRegister VGPR8 (uses: 1)
%13    = CompositeConstructU32x2 %11, %12 (uses: 1)
%14    = PackUint2x32 %13 (uses: 1)
%15    = BitwiseAnd32 #33, #63 (uses: 1)
%16    = ShiftRightLogical64 %14, %15 (uses: 1)
%17    = UnpackUint2x32 %16 (uses: 2)
%18    = CompositeExtractU32x2 %17, #1 (uses: 1)
         SetVectorRegister VGPR6, %18
%19    = CompositeExtractU32x2 %17, #0 (uses: 1)
         SetVectorRegister VGPR5, %19
%20    = GetVectorRegister VGPR11 (uses: 1)
%21    = GetVectorRegister VGPR12 (uses: 1)
%22    = CompositeConstructU32x2 %20, %21 (uses: 1)
%23    = PackUint2x32 %22 (uses: 1)
%24    = GetVectorRegister VGPR13 (uses: 1)
%25    = BitwiseAnd32 %24, #63 (uses: 1)
%26    = ShiftRightArithmetic64 %23, %25 (uses: 1)
%27    = UnpackUint2x32 %26 (uses: 2)
%28    = CompositeExtractU32x2 %27, #1 (uses: 1)
         SetVectorRegister VGPR10, %28
%29    = CompositeExtractU32x2 %27, #0 (uses: 1)
         SetVectorRegister VGPR9, %29
)"},
    {"double add, minimum and maximum",
     "v_add_f64 v[0:1], v[2:3], v[4:5]\n"
     "v_min_f64 v[6:7], v[8:9], v[10:11]",
     R"(%1     = GetVectorRegister VGPR2 (uses: 1)
%2     = GetVectorRegister VGPR3 (uses: 1)
%3     = CompositeConstructU32x2 %1, %2 (uses: 1)
%4     = PackDouble2x32 %3 (uses: 1)
%5     = GetVectorRegister VGPR4 (uses: 1)
%6     = GetVectorRegister VGPR5 (uses: 1)
%7     = CompositeConstructU32x2 %5, %6 (uses: 1)
%8     = PackDouble2x32 %7 (uses: 1)
%9     = FPAdd64 %4, %8 (uses: 1)
%10    = UnpackDouble2x32 %9 (uses: 2)
%11    = CompositeExtractU32x2 %10, #1 (uses: 1)
         SetVectorRegister VGPR1, %11
%12    = CompositeExtractU32x2 %10, #0 (uses: 1)
         SetVectorRegister VGPR0, %12
%13    = GetVectorRegister VGPR8 (uses: 1)
%14    = GetVectorRegister VGPR9 (uses: 1)
%15    = CompositeConstructU32x2 %13, %14 (uses: 1)
%16    = PackDouble2x32 %15 (uses: 3)
%17    = GetVectorRegister VGPR10 (uses: 1)
%18    = GetVectorRegister VGPR11 (uses: 1)
%19    = CompositeConstructU32x2 %17, %18 (uses: 1)
%20    = PackDouble2x32 %19 (uses: 3)
%21    = FPMin64 %16, %20 (uses: 1)
%22    = FPIsNan64 %16 (uses: 2)
%23    = FPIsNan64 %20 (uses: 2)
%24    = UnpackDouble2x32 %16 (uses: 2)
%25    = UnpackDouble2x32 %20 (uses: 2)
%26    = UnpackDouble2x32 %21 (uses: 2)
%27    = CompositeExtractU32x2 %24, #0 (uses: 1)
%28    = CompositeExtractU32x2 %25, #0 (uses: 1)
%29    = CompositeExtractU32x2 %26, #0 (uses: 1)
%30    = SelectU32 %23, %27, %29 (uses: 1)
%31    = SelectU32 %22, %28, %30 (uses: 1)
%32    = CompositeExtractU32x2 %24, #1 (uses: 1)
%33    = CompositeExtractU32x2 %25, #1 (uses: 1)
%34    = CompositeExtractU32x2 %26, #1 (uses: 1)
%35    = SelectU32 %23, %32, %34 (uses: 1)
%36    = SelectU32 %22, %33, %35 (uses: 1)
%37    = CompositeConstructU32x2 %31, %36 (uses: 1)
%38    = PackDouble2x32 %37 (uses: 1)
%39    = UnpackDouble2x32 %38 (uses: 2)
%40    = CompositeExtractU32x2 %39, #1 (uses: 1)
         SetVectorRegister VGPR7, %40
%41    = CompositeExtractU32x2 %39, #0 (uses: 1)
         SetVectorRegister VGPR6, %41
)"},
    {"high halves of products",
     "v_mul_hi_i32 v0, v1, v2\n"
     "v_mul_lo_u32 v3, v4, v5",
     R"(%1     = GetVectorRegister VGPR1 (uses: 1)
%2     = GetVectorRegister VGPR2 (uses: 1)
%3     = SMulHi %1, %2 (uses: 1)
         SetVectorRegister VGPR0, %3
%4     = GetVectorRegister VGPR4 (uses: 1)
%5     = GetVectorRegister VGPR5 (uses: 1)
%6     = IMul32 %4, %5 (uses: 1)
         SetVectorRegister VGPR3, %6
)"},
    {"64-bit multiply-add writes its carry to the named scalar pair",
     "v_mad_u64_u32 v[0:1], s[4:5], v2, v3, v[6:7]",
     R"(%1     = GetVectorRegister VGPR2 (uses: 1)
%2     = GetVectorRegister VGPR3 (uses: 1)
%3     = GetVectorRegister VGPR6 (uses: 1)
%4     = GetVectorRegister VGPR7 (uses: 1)
%5     = CompositeConstructU32x2 %3, %4 (uses: 1)
%6     = PackUint2x32 %5 (uses: 2)
%7     = ConvertU64U32 %1 (uses: 1)
%8     = ConvertU64U32 %2 (uses: 1)
%9     = IMul64 %7, %8 (uses: 2)
%10    = IAdd64 %9, %6 (uses: 3)
%11    = UnpackUint2x32 %10 (uses: 2)
%12    = CompositeExtractU32x2 %11, #0 (uses: 1)
%13    = GetVectorRegister VGPR0 (uses: 1)
%14    = GetExec (uses: 1)
%15    = SelectU32 %14, %12, %13 (uses: 1)
         SetVectorRegister VGPR0, %15
%16    = CompositeExtractU32x2 %11, #1 (uses: 1)
%17    = GetVectorRegister VGPR1 (uses: 1)
%18    = GetExec (uses: 1)
%19    = SelectU32 %18, %16, %17 (uses: 1)
         SetVectorRegister VGPR1, %19
%20    = ULessThan64 %10, %9 (uses: 1)
%21    = ULessThan64 %10, %6 (uses: 1)
%22    = LogicalOr %20, %21 (uses: 1)
%23    = GetExec (uses: 1)
%24    = LogicalAnd %22, %23 (uses: 2)
         SetThreadBitScalarReg SGPR4, %24
%25    = Ballot %24 (uses: 2)
%26    = CompositeExtractU32x4 %25, #0 (uses: 1)
%27    = CompositeExtractU32x4 %25, #1 (uses: 1)
         SetScalarRegister SGPR4, %26
         SetScalarRegister SGPR5, %27
)"},
    {"64-bit multiply-add may name VCC for its carry", "v_mad_u64_u32 v[0:1], vcc, v2, v3, 0",
     R"(%1     = GetVectorRegister VGPR2 (uses: 1)
%2     = GetVectorRegister VGPR3 (uses: 1)
%3     = ConvertU64U32 %1 (uses: 1)
%4     = ConvertU64U32 %2 (uses: 1)
%5     = IMul64 %3, %4 (uses: 2)
%6     = IAdd64 %5, #0 (uses: 3)
%7     = UnpackUint2x32 %6 (uses: 2)
%8     = CompositeExtractU32x2 %7, #0 (uses: 1)
%9     = GetVectorRegister VGPR0 (uses: 1)
%10    = GetExec (uses: 1)
%11    = SelectU32 %10, %8, %9 (uses: 1)
         SetVectorRegister VGPR0, %11
%12    = CompositeExtractU32x2 %7, #1 (uses: 1)
%13    = GetVectorRegister VGPR1 (uses: 1)
%14    = GetExec (uses: 1)
%15    = SelectU32 %14, %12, %13 (uses: 1)
         SetVectorRegister VGPR1, %15
%16    = ULessThan64 %6, %5 (uses: 1)
%17    = ULessThan64 %6, #0 (uses: 1)
%18    = LogicalOr %16, %17 (uses: 1)
%19    = GetExec (uses: 1)
%20    = LogicalAnd %18, %19 (uses: 2)
         SetVcc %20
%21    = Ballot %20 (uses: 2)
%22    = CompositeExtractU32x4 %21, #0 (uses: 1)
%23    = CompositeExtractU32x4 %21, #1 (uses: 1)
         SetVccLo %22
         SetVccHi %23
)"},
};

// The align instructions shift the upper word left in two steps, by 1 and then by 31 - s, because
// one step of 32 - s would be a shift by 32 when s is 0. With s = 0 the upper word is shifted out
// completely and the lower source comes through unchanged. The byte form first turns its amount
// into bits: byte 1 is (1 & 3) << 3 = 8. The sum of absolute differences subtracts the unsigned
// minimum from the maximum, so 3 and 5 give 2 in either order; a constant 0 source leaves a plain
// add.
TEST_F(TranslateTest, VectorThreeSource) {
    // The carry of the 64-bit multiply-add is found by comparing the wrapped sum with its two
    // terms. 0xffffffff * 0xffffffff is 0xfffffffe00000001; adding 0x1ffffffff wraps to 0, which
    // is below the product, so the carry is set. Unlike the other results in the table, the
    // destination words here are merged with their old values under EXEC in the IR itself. The
    // carry is kept twice: as the bit of the running lane, and as the two words of its ballot, so
    // that both mask reads and word reads of the pair find it.
    RUN_GOLDEN_TABLE(kVectorThreeSourceCases, Harness{});
}

// The three cube instructions share one choice of major axis, with ties going to z before y before
// x: z wins if |z| is at least |x| and |y|, else y wins if |y| is at least |x|, else x. For (1,
// -1, 0.5) z loses, y ties with x and wins, and since y is negative the face index is 3. For (1,
// 1, 1) z wins and the index is 4. Indices are 0/1 for x, 2/3 for y and 4/5 for z, the odd one for
// a negative axis.
const GoldenCase kVectorCubeCases[] = {
    {"cube face index", "v_cubeid_f32 v0, v1, v2, v3",
     R"(%1     = GetVectorRegister VGPR1 (uses: 1)
%2     = BitCastF32U32 %1 (uses: 2)
%3     = GetVectorRegister VGPR2 (uses: 1)
%4     = BitCastF32U32 %3 (uses: 2)
%5     = GetVectorRegister VGPR3 (uses: 1)
%6     = BitCastF32U32 %5 (uses: 2)
%7     = FPOrdLessThan32 %2, #0 (uses: 1)
%8     = SelectF32 %7, #1, #0 (uses: 1)
%9     = FPOrdLessThan32 %4, #0 (uses: 1)
%10    = SelectF32 %9, #3, #2 (uses: 1)
%11    = FPOrdLessThan32 %6, #0 (uses: 1)
%12    = SelectF32 %11, #5, #4 (uses: 1)
%13    = FPAbs32 %2 (uses: 2)
%14    = FPAbs32 %4 (uses: 2)
%15    = FPAbs32 %6 (uses: 2)
%16    = FPOrdGreaterThanEqual32 %15, %13 (uses: 1)
%17    = FPOrdGreaterThanEqual32 %15, %14 (uses: 1)
%18    = LogicalAnd %16, %17 (uses: 1)
%19    = FPOrdGreaterThanEqual32 %14, %13 (uses: 1)
%20    = SelectF32 %19, %10, %8 (uses: 1)
%21    = SelectF32 %18, %12, %20 (uses: 1)
%22    = BitCastU32F32 %21 (uses: 1)
         SetVectorRegister VGPR0, %22
)"},
    {"cube coordinates",
     "v_cubesc_f32 v0, v1, v2, v3\n"
     "v_cubema_f32 v4, v1, v2, v3",
     R"(%1     = GetVectorRegister VGPR1 (uses: 1)
%2     = BitCastF32U32 %1 (uses: 5)
%3     = GetVectorRegister VGPR2 (uses: 1)
%4     = BitCastF32U32 %3 (uses: 1)
%5     = GetVectorRegister VGPR3 (uses: 1)
%6     = BitCastF32U32 %5 (uses: 4)
%7     = FPNeg32 %6 (uses: 1)
%8     = FPOrdLessThan32 %2, #0 (uses: 1)
%9     = SelectF32 %8, %6, %7 (uses: 1)
%10    = FPNeg32 %2 (uses: 1)
%11    = FPOrdLessThan32 %6, #0 (uses: 1)
%12    = SelectF32 %11, %10, %2 (uses: 1)
%13    = FPAbs32 %2 (uses: 2)
%14    = FPAbs32 %4 (uses: 2)
%15    = FPAbs32 %6 (uses: 2)
%16    = FPOrdGreaterThanEqual32 %15, %13 (uses: 1)
%17    = FPOrdGreaterThanEqual32 %15, %14 (uses: 1)
%18    = LogicalAnd %16, %17 (uses: 1)
%19    = FPOrdGreaterThanEqual32 %14, %13 (uses: 1)
%20    = SelectF32 %19, %2, %9 (uses: 1)
%21    = SelectF32 %18, %12, %20 (uses: 1)
%22    = BitCastU32F32 %21 (uses: 1)
         SetVectorRegister VGPR0, %22
%23    = GetVectorRegister VGPR1 (uses: 1)
%24    = BitCastF32U32 %23 (uses: 2)
%25    = GetVectorRegister VGPR2 (uses: 1)
%26    = BitCastF32U32 %25 (uses: 2)
%27    = GetVectorRegister VGPR3 (uses: 1)
%28    = BitCastF32U32 %27 (uses: 2)
%29    = FPMul32 %24, #2 (uses: 1)
%30    = FPMul32 %26, #2 (uses: 1)
%31    = FPMul32 %28, #2 (uses: 1)
%32    = FPAbs32 %24 (uses: 2)
%33    = FPAbs32 %26 (uses: 2)
%34    = FPAbs32 %28 (uses: 2)
%35    = FPOrdGreaterThanEqual32 %34, %32 (uses: 1)
%36    = FPOrdGreaterThanEqual32 %34, %33 (uses: 1)
%37    = LogicalAnd %35, %36 (uses: 1)
%38    = FPOrdGreaterThanEqual32 %33, %32 (uses: 1)
%39    = SelectF32 %38, %30, %29 (uses: 1)
%40    = SelectF32 %37, %31, %39 (uses: 1)
%41    = BitCastU32F32 %40 (uses: 1)
         SetVectorRegister VGPR4, %41
)"},
};

// For the same vector (1, -1, 0.5) v_cubema_f32 gives twice the major coordinate with its sign
// kept, here -2, and v_cubesc_f32 gives x, here 1, since the y faces take x unchanged. On the x
// faces the s coordinate is z or -z and on the z faces x or -x, picked by the sign of the major
// axis. The candidates for the three axes are computed first and the selects come last.
TEST_F(TranslateTest, VectorCube) {
    RUN_GOLDEN_TABLE(kVectorCubeCases, Harness{});
}

// A comparison writes its result in two forms: the bit of the running lane, ANDed with EXEC, and
// the two ballot words of that bit in the low and high registers. The v_cmpx forms AND the result
// into EXEC first and then read EXEC again for the destination, so the order SetExec, GetExec,
// LogicalAnd belongs to the expected text. Negated comparisons stay true for NaN: "not less than"
// becomes the unordered greater-or-equal.
const GoldenCase kVectorCompareRestCases[] = {
    {"ordered comparison",
     "v_cmp_o_f32 vcc, v1, v2\n"
     "v_cmpx_o_f64 s[0:1], v[2:3], v[4:5]",
     R"(%1     = GetVectorRegister VGPR1 (uses: 1)
%2     = BitCastF32U32 %1 (uses: 1)
%3     = GetVectorRegister VGPR2 (uses: 1)
%4     = BitCastF32U32 %3 (uses: 1)
%5     = FPIsNan32 %2 (uses: 1)
%6     = LogicalNot %5 (uses: 1)
%7     = FPIsNan32 %4 (uses: 1)
%8     = LogicalNot %7 (uses: 1)
%9     = LogicalAnd %6, %8 (uses: 1)
%10    = GetExec (uses: 1)
%11    = LogicalAnd %9, %10 (uses: 2)
         SetVcc %11
%12    = Ballot %11 (uses: 2)
%13    = CompositeExtractU32x4 %12, #0 (uses: 1)
%14    = CompositeExtractU32x4 %12, #1 (uses: 1)
         SetVccLo %13
         SetVccHi %14
%15    = GetVectorRegister VGPR2 (uses: 1)
%16    = GetVectorRegister VGPR3 (uses: 1)
%17    = CompositeConstructU32x2 %15, %16 (uses: 1)
%18    = PackDouble2x32 %17 (uses: 1)
%19    = GetVectorRegister VGPR4 (uses: 1)
%20    = GetVectorRegister VGPR5 (uses: 1)
%21    = CompositeConstructU32x2 %19, %20 (uses: 1)
%22    = PackDouble2x32 %21 (uses: 1)
%23    = FPIsNan64 %18 (uses: 1)
%24    = LogicalNot %23 (uses: 1)
%25    = FPIsNan64 %22 (uses: 1)
%26    = LogicalNot %25 (uses: 1)
%27    = LogicalAnd %24, %26 (uses: 1)
%28    = GetExec (uses: 1)
%29    = LogicalAnd %28, %27 (uses: 2)
         SetExec %29
%30    = GetExec (uses: 1)
%31    = LogicalAnd %29, %30 (uses: 2)
         SetThreadBitScalarReg SGPR0, %31
%32    = Ballot %31 (uses: 2)
%33    = CompositeExtractU32x4 %32, #0 (uses: 1)
%34    = CompositeExtractU32x4 %32, #1 (uses: 1)
         SetScalarRegister SGPR0, %33
         SetScalarRegister SGPR1, %34
)"},
    {"64-bit integer comparisons of registers",
     "v_cmp_lt_i64 vcc, v[0:1], v[2:3]\n"
     "v_cmpx_ge_u64 s[4:5], v[6:7], 4",
     R"(%1     = GetVectorRegister VGPR0 (uses: 1)
%2     = GetVectorRegister VGPR1 (uses: 1)
%3     = CompositeConstructU32x2 %1, %2 (uses: 1)
%4     = PackUint2x32 %3 (uses: 1)
%5     = GetVectorRegister VGPR2 (uses: 1)
%6     = GetVectorRegister VGPR3 (uses: 1)
%7     = CompositeConstructU32x2 %5, %6 (uses: 1)
%8     = PackUint2x32 %7 (uses: 1)
%9     = SLessThan64 %4, %8 (uses: 1)
%10    = GetExec (uses: 1)
%11    = LogicalAnd %9, %10 (uses: 2)
         SetVcc %11
%12    = Ballot %11 (uses: 2)
%13    = CompositeExtractU32x4 %12, #0 (uses: 1)
%14    = CompositeExtractU32x4 %12, #1 (uses: 1)
         SetVccLo %13
         SetVccHi %14
%15    = GetVectorRegister VGPR6 (uses: 1)
%16    = GetVectorRegister VGPR7 (uses: 1)
%17    = CompositeConstructU32x2 %15, %16 (uses: 1)
%18    = PackUint2x32 %17 (uses: 1)
%19    = UGreaterThanEqual64 %18, #4 (uses: 1)
%20    = GetExec (uses: 1)
%21    = LogicalAnd %20, %19 (uses: 2)
         SetExec %21
%22    = GetExec (uses: 1)
%23    = LogicalAnd %21, %22 (uses: 2)
         SetThreadBitScalarReg SGPR4, %23
%24    = Ballot %23 (uses: 2)
%25    = CompositeExtractU32x4 %24, #0 (uses: 1)
%26    = CompositeExtractU32x4 %24, #1 (uses: 1)
         SetScalarRegister SGPR4, %25
         SetScalarRegister SGPR5, %26
)"},
    {"a lane mask against zero and against -1",
     "v_cmp_eq_u64 s[0:1], s[2:3], 0\n"
     "v_cmp_ne_u64 vcc, vcc, -1",
     R"(%1     = GetThreadBitScalarReg SGPR2 (uses: 1)
%2     = LogicalNot %1 (uses: 1)
%3     = GetExec (uses: 1)
%4     = LogicalAnd %2, %3 (uses: 2)
         SetThreadBitScalarReg SGPR0, %4
%5     = Ballot %4 (uses: 2)
%6     = CompositeExtractU32x4 %5, #0 (uses: 1)
%7     = CompositeExtractU32x4 %5, #1 (uses: 1)
         SetScalarRegister SGPR0, %6
         SetScalarRegister SGPR1, %7
%8     = GetVcc (uses: 1)
%9     = LogicalNot %8 (uses: 1)
%10    = GetExec (uses: 1)
%11    = LogicalAnd %9, %10 (uses: 2)
         SetVcc %11
%12    = Ballot %11 (uses: 2)
%13    = CompositeExtractU32x4 %12, #0 (uses: 1)
%14    = CompositeExtractU32x4 %12, #1 (uses: 1)
         SetVccLo %13
         SetVccHi %14
)"},
    {"class test writing EXEC", "v_cmpx_class_f32 vcc, v0, 3",
     R"(%1     = GetVectorRegister VGPR0 (uses: 1)
%2     = BitCastF32U32 %1 (uses: 1)
%3     = FPIsNan32 %2 (uses: 1)
%4     = GetExec (uses: 1)
%5     = LogicalAnd %4, %3 (uses: 2)
         SetExec %5
%6     = GetExec (uses: 1)
%7     = LogicalAnd %5, %6 (uses: 2)
         SetVcc %7
%8     = Ballot %7 (uses: 2)
%9     = CompositeExtractU32x4 %8, #0 (uses: 1)
%10    = CompositeExtractU32x4 %8, #1 (uses: 1)
         SetVccLo %9
         SetVccHi %10
)"},
    {"double class test of a constant mask: every class is decoded, the NaN ones are taken",
     "v_cmp_class_f64 vcc, v[0:1], 3",
     R"(%1     = GetVectorRegister VGPR0 (uses: 1)
%2     = GetVectorRegister VGPR1 (uses: 1)
%3     = CompositeConstructU32x2 %1, %2 (uses: 1)
%4     = PackDouble2x32 %3 (uses: 1)
%5     = UnpackDouble2x32 %4 (uses: 2)
%6     = CompositeExtractU32x2 %5, #0 (uses: 1)
%7     = CompositeExtractU32x2 %5, #1 (uses: 4)
%8     = BitFieldUExtract %7, #20, #11 (uses: 2)
%9     = BitwiseAnd32 %7, #1048575 (uses: 1)
%10    = BitwiseOr32 %9, %6 (uses: 1)
%11    = INotEqual32 %10, #0 (uses: 3)
%12    = LogicalNot %11 (uses: 2)
%13    = SLessThan32 %7, #0 (uses: 5)
%14    = LogicalNot %13 (uses: 4)
%15    = IEqual32 %8, #2047 (uses: 3)
%16    = IEqual32 %8, #0 (uses: 3)
%17    = LogicalAnd %15, %11 (uses: 2)
%18    = BitwiseAnd32 %7, #524288 (uses: 1)
%19    = INotEqual32 %18, #0 (uses: 2)
%20    = LogicalAnd %15, %12 (uses: 2)
%21    = LogicalAnd %16, %12 (uses: 2)
%22    = LogicalAnd %16, %11 (uses: 2)
%23    = LogicalOr %15, %16 (uses: 1)
%24    = LogicalNot %23 (uses: 2)
%25    = LogicalNot %19 (uses: 1)
%26    = LogicalAnd %17, %25 (uses: 1)
%27    = LogicalAnd %17, %19 (uses: 1)
%28    = LogicalAnd %13, %20 (uses: 0)
%29    = LogicalAnd %14, %20 (uses: 0)
%30    = LogicalAnd %13, %24 (uses: 0)
%31    = LogicalAnd %14, %24 (uses: 0)
%32    = LogicalAnd %13, %22 (uses: 0)
%33    = LogicalAnd %14, %22 (uses: 0)
%34    = LogicalAnd %13, %21 (uses: 0)
%35    = LogicalAnd %14, %21 (uses: 0)
%36    = LogicalOr %26, %27 (uses: 1)
%37    = GetExec (uses: 1)
%38    = LogicalAnd %36, %37 (uses: 2)
         SetVcc %38
%39    = Ballot %38 (uses: 2)
%40    = CompositeExtractU32x4 %39, #0 (uses: 1)
%41    = CompositeExtractU32x4 %39, #1 (uses: 1)
         SetVccLo %40
         SetVccHi %41
)"},
    {"double comparisons writing EXEC",
     "v_cmpx_nlt_f64 vcc, v[0:1], v[2:3]\n"
     "v_cmpx_t_i32 s[4:5], v0, v1",
     R"(%1     = GetVectorRegister VGPR0 (uses: 1)
%2     = GetVectorRegister VGPR1 (uses: 1)
%3     = CompositeConstructU32x2 %1, %2 (uses: 1)
%4     = PackDouble2x32 %3 (uses: 1)
%5     = GetVectorRegister VGPR2 (uses: 1)
%6     = GetVectorRegister VGPR3 (uses: 1)
%7     = CompositeConstructU32x2 %5, %6 (uses: 1)
%8     = PackDouble2x32 %7 (uses: 1)
%9     = FPUnordGreaterThanEqual64 %4, %8 (uses: 1)
%10    = GetExec (uses: 1)
%11    = LogicalAnd %10, %9 (uses: 2)
         SetExec %11
%12    = GetExec (uses: 1)
%13    = LogicalAnd %11, %12 (uses: 2)
         SetVcc %13
%14    = Ballot %13 (uses: 2)
%15    = CompositeExtractU32x4 %14, #0 (uses: 1)
%16    = CompositeExtractU32x4 %14, #1 (uses: 1)
         SetVccLo %15
         SetVccHi %16
%17    = GetVectorRegister VGPR0 (uses: 0)
%18    = GetVectorRegister VGPR1 (uses: 0)
%19    = GetExec (uses: 1)
%20    = LogicalAnd %19, #true (uses: 2)
         SetExec %20
%21    = GetExec (uses: 1)
%22    = LogicalAnd %20, %21 (uses: 2)
         SetThreadBitScalarReg SGPR4, %22
%23    = Ballot %22 (uses: 2)
%24    = CompositeExtractU32x4 %23, #0 (uses: 1)
%25    = CompositeExtractU32x4 %23, #1 (uses: 1)
         SetScalarRegister SGPR4, %24
         SetScalarRegister SGPR5, %25
)"},
};

// The double class test splits the value into words and decodes them: exponent in bits 20-30 of
// the high word, sign from a signed compare with 0, and the quiet bit as bit 19 (524288). For
// 0x7ff80000:00000000 the exponent is 2047, the mantissa is not zero and bit 19 is set, so the
// quiet NaN class is true and so is the mask 3. For infinity, 0x7ff00000:00000000, the mantissa is
// zero and both NaN classes are false. The other eight classes are emitted too and stay in the
// listing with no uses.
TEST_F(TranslateTest, VectorCompareRest) {
    // A 64-bit comparison of a scalar pair or VCC with 0 or -1 is translated as an operation on a
    // lane mask, not as an integer compare: "equal to 0" and "not equal to -1" both become the
    // LogicalNot of the running lane's own bit. Vector pairs take the packed 64-bit compare
    // instead. v_cmpx_t_i32 still fetches its two sources although the result is the constant
    // true, which explains the two values with no uses.
    RUN_GOLDEN_TABLE(kVectorCompareRestCases, Harness{});
}

// Pair accesses scale their two 8-bit offsets by the element size, and the st64 forms by 64 times
// that. Offsets 1 and 3 become 4 and 12 bytes for b32, 256 and 768 for st64_b32, and 512 and 1536
// for st64_b64. Single accesses use their 16-bit offset as bytes, so offset:260 adds 260. An
// offset of 0 still produces an IAdd32 with #0, which must stay in the expected text.
const GoldenCase kDataShareCases[] = {
    {"pair writes: four-byte and 256-byte strides",
     "ds_write2_b32 v0, v1, v2 offset0:1 offset1:3\n"
     "ds_write2st64_b32 v0, v1, v2 offset0:1 offset1:3",
     R"(%1     = GetVectorRegister VGPR0 (uses: 2)
%2     = IAdd32 %1, #4 (uses: 1)
%3     = GetVectorRegister VGPR1 (uses: 1)
         WriteSharedU32 %2, %3
%4     = IAdd32 %1, #12 (uses: 1)
%5     = GetVectorRegister VGPR2 (uses: 1)
         WriteSharedU32 %4, %5
%6     = GetVectorRegister VGPR0 (uses: 2)
%7     = IAdd32 %6, #256 (uses: 1)
%8     = GetVectorRegister VGPR1 (uses: 1)
         WriteSharedU32 %7, %8
%9     = IAdd32 %6, #768 (uses: 1)
%10    = GetVectorRegister VGPR2 (uses: 1)
         WriteSharedU32 %9, %10
)"},
    {"64-bit pair write with the 512-byte stride",
     "ds_write2st64_b64 v0, v[2:3], v[4:5] offset0:1 offset1:3",
     R"(%1     = GetVectorRegister VGPR0 (uses: 2)
%2     = IAdd32 %1, #512 (uses: 1)
%3     = GetVectorRegister VGPR2 (uses: 1)
%4     = GetVectorRegister VGPR3 (uses: 1)
%5     = CompositeConstructU32x2 %3, %4 (uses: 1)
%6     = PackUint2x32 %5 (uses: 1)
         WriteSharedU64 %2, %6
%7     = IAdd32 %1, #1536 (uses: 1)
%8     = GetVectorRegister VGPR4 (uses: 1)
%9     = GetVectorRegister VGPR5 (uses: 1)
%10    = CompositeConstructU32x2 %8, %9 (uses: 1)
%11    = PackUint2x32 %10 (uses: 1)
         WriteSharedU64 %7, %11
)"},
    {"64-bit pair read fills four registers", "ds_read2_b64 v[4:7], v0 offset1:1",
     R"(%1     = GetVectorRegister VGPR0 (uses: 2)
%2     = IAdd32 %1, #0 (uses: 1)
%3     = LoadSharedU64 %2 (uses: 1)
%4     = UnpackUint2x32 %3 (uses: 2)
%5     = CompositeExtractU32x2 %4, #0 (uses: 1)
         SetVectorRegister VGPR4, %5
%6     = CompositeExtractU32x2 %4, #1 (uses: 1)
         SetVectorRegister VGPR5, %6
%7     = IAdd32 %1, #8 (uses: 1)
%8     = LoadSharedU64 %7 (uses: 1)
%9     = UnpackUint2x32 %8 (uses: 2)
%10    = CompositeExtractU32x2 %9, #0 (uses: 1)
         SetVectorRegister VGPR6, %10
%11    = CompositeExtractU32x2 %9, #1 (uses: 1)
         SetVectorRegister VGPR7, %11
)"},
    {"single accesses take the 16-bit offset",
     "ds_write_b32 v0, v1 offset:260\n"
     "ds_read_b64 v[2:3], v0 offset:8",
     R"(%1     = GetVectorRegister VGPR0 (uses: 1)
%2     = IAdd32 %1, #260 (uses: 1)
%3     = GetVectorRegister VGPR1 (uses: 1)
         WriteSharedU32 %2, %3
%4     = GetVectorRegister VGPR0 (uses: 1)
%5     = IAdd32 %4, #8 (uses: 1)
%6     = LoadSharedU64 %5 (uses: 1)
%7     = UnpackUint2x32 %6 (uses: 2)
%8     = CompositeExtractU32x2 %7, #0 (uses: 1)
         SetVectorRegister VGPR2, %8
%9     = CompositeExtractU32x2 %7, #1 (uses: 1)
         SetVectorRegister VGPR3, %9
)"},
    {"16-bit write and zero-extending read",
     "ds_write_b16 v0, v1\n"
     "ds_read_u16 v2, v0 offset:2",
     R"(%1     = GetVectorRegister VGPR0 (uses: 1)
%2     = IAdd32 %1, #0 (uses: 1)
%3     = GetVectorRegister VGPR1 (uses: 1)
%4     = ConvertU16U32 %3 (uses: 1)
         WriteSharedU16 %2, %4
%5     = GetVectorRegister VGPR0 (uses: 1)
%6     = IAdd32 %5, #2 (uses: 1)
%7     = LoadSharedU16 %6 (uses: 1)
%8     = ConvertU32U16 %7 (uses: 1)
         SetVectorRegister VGPR2, %8
)"},
    {"atomics without and with a result",
     "ds_add_u32 v0, v1\n"
     "ds_max_rtn_u32 v2, v0, v1 offset:16",
     R"(%1     = GetVectorRegister VGPR0 (uses: 1)
%2     = IAdd32 %1, #0 (uses: 1)
%3     = GetVectorRegister VGPR1 (uses: 1)
%4     = SharedAtomicIAdd32 %2, %3 (uses: 0)
%5     = GetVectorRegister VGPR0 (uses: 1)
%6     = IAdd32 %5, #16 (uses: 1)
%7     = GetVectorRegister VGPR1 (uses: 1)
%8     = SharedAtomicUMax32 %6, %7 (uses: 1)
         SetVectorRegister VGPR2, %8
)"},
    {"wrapping increment and decrement take their limit",
     "ds_inc_u32 v0, v1\n"
     "ds_dec_u32 v0, v2 gds",
     R"(%1     = GetVectorRegister VGPR0 (uses: 1)
%2     = IAdd32 %1, #0 (uses: 1)
%3     = GetVectorRegister VGPR1 (uses: 1)
%4     = SharedAtomicInc32 %2, %3 (uses: 0)
%5     = GetVectorRegister VGPR0 (uses: 1)
%6     = IAdd32 %5, #0 (uses: 1)
%7     = GetVectorRegister VGPR2 (uses: 1)
%8     = SharedAtomicDec32 %6, %7 (uses: 0)
)"},
    {"64-bit add", "ds_add_u64 v0, v[2:3] offset:8",
     R"(%1     = GetVectorRegister VGPR0 (uses: 1)
%2     = IAdd32 %1, #8 (uses: 1)
%3     = GetVectorRegister VGPR2 (uses: 1)
%4     = GetVectorRegister VGPR3 (uses: 1)
%5     = CompositeConstructU32x2 %3, %4 (uses: 1)
%6     = PackUint2x32 %5 (uses: 1)
%7     = SharedAtomicIAdd64 %2, %6 (uses: 0)
)"},
    {"swizzle in quad mode", "ds_swizzle_b32 v0, v1 offset:swizzle(QUAD_PERM,3,3,1,0)",
     R"(%1     = GetVectorRegister VGPR1 (uses: 1)
%2     = LaneId (uses: 1)
%3     = BitwiseAnd32 %2, #3 (uses: 1)
%4     = ShiftLeftLogical32 %3, #1 (uses: 1)
%5     = BitFieldUExtract #31, %4, #2 (uses: 1)
%6     = QuadShuffle %1, %5 (uses: 1)
         SetVectorRegister VGPR0, %6
)"},
    {"swizzle in bit-mask mode", "ds_swizzle_b32 v0, v1 offset:swizzle(SWAP,1)",
     R"(%1     = GetVectorRegister VGPR1 (uses: 1)
%2     = LaneId (uses: 1)
%3     = BitwiseAnd32 %2, #255 (uses: 1)
%4     = BitwiseOr32 %3, #0 (uses: 1)
%5     = BitwiseXor32 %4, #1 (uses: 1)
%6     = ReadLane %1, %5 (uses: 1)
         SetVectorRegister VGPR0, %6
)"},
    {"append and consume count at the upper half of M0",
     "ds_append v0 offset:8\n"
     "ds_consume v1",
     R"(%1     = GetM0 (uses: 1)
%2     = BitFieldUExtract %1, #16, #16 (uses: 1)
%3     = IAdd32 %2, #8 (uses: 1)
%4     = DataAppend %3, #0 (uses: 1)
         SetVectorRegister VGPR0, %4
%5     = GetM0 (uses: 1)
%6     = BitFieldUExtract %5, #16, #16 (uses: 1)
%7     = IAdd32 %6, #0 (uses: 1)
%8     = DataConsume %7, #0 (uses: 1)
         SetVectorRegister VGPR1, %8
)"},
    {"lane reads and writes with a register lane",
     "v_readlane_b32 s0, v1, s2\n"
     "v_writelane_b32 v3, 7, s5",
     R"(%1     = GetVectorRegister VGPR1 (uses: 1)
%2     = GetScalarRegister SGPR2 (uses: 1)
%3     = ReadLane %1, %2 (uses: 1)
         SetScalarRegister SGPR0, %3
%4     = GetScalarRegister SGPR5 (uses: 1)
%5     = GetVectorRegister VGPR3 (uses: 1)
%6     = WriteLane %5, #7, %4 (uses: 1)
         SetVectorRegister VGPR3, %6
)"},
};

// The quad swizzle packs four 2-bit selectors into one constant: 3, 3, 1, 0 is 3 | 3 << 2 | 1 << 4
// | 0 << 6 = 31. Each lane takes two bits at twice its place in the quad, so place 2 reads 31 >> 4
// & 3 = 1. The bit-mask form computes the source lane with AND, OR and XOR. Its AND constant is
// 255 and not 31, so lane bits above the five the swizzle works on survive: under SWAP,1 lane 40
// reads lane 41 and not lane 9.
TEST_F(TranslateTest, DataShare) {
    // An atomic without a returned value still yields an IR value, shown with no uses; the rtn
    // form differs by the register write that follows it. The decrement marked gds expects the
    // same SharedAtomicDec32 as a local one would. Append and consume form their address from bits
    // 16-31 of M0 plus the offset, so M0 = 0x00400000 with offset 8 addresses 0x48.
    RUN_GOLDEN_TABLE(kDataShareCases, Harness{});
}

// In a fragment program the byte offset picks a register and the address operand is ignored: v0
// and v3 are not fetched in the expected IR, although the write and the first read name different
// address registers. Both accesses at offset 512 meet in VGPR16, and offset 1024 lands in the next
// register, VGPR17. A read therefore sees what an earlier write at the same offset left there.
const GoldenCase kFragmentDataShareCases[] = {
    {"a fragment program keeps shared words in private registers",
     "ds_write_b32 v0, v1 offset:512\n"
     "ds_read_b32 v2, v3 offset:512\n"
     "ds_read_b32 v4, v3 offset:1024",
     R"(%1     = GetVectorRegister VGPR1 (uses: 1)
         SetVectorRegister VGPR16, %1
%2     = GetVectorRegister VGPR16 (uses: 1)
         SetVectorRegister VGPR2, %2
%3     = GetVectorRegister VGPR17 (uses: 1)
         SetVectorRegister VGPR4, %3
)"},
};

// The stage passed to the harness is what changes the translation. The same ds_write_b32 and
// ds_read_b32 that become WriteSharedU32 and LoadSharedU32 style accesses in the data-share table
// turn into plain register moves here. The offsets this mapping refuses are covered by
// FragmentSharedMemoryNeedsWholeWords.
TEST_F(TranslateTest, FragmentDataShare) {
    RUN_GOLDEN_TABLE(kFragmentDataShareCases, Harness{Stage::Fragment});
}

// Code that spills masks into lanes of a vector register must get a mask back, not just a word. A
// write of EXEC_LO or VCC_LO into a lane therefore stores the word with WriteLane and also records
// the lane's bit in a variable keyed by register and lane, here VGPR7 and 5. A read from the same
// constant lane takes the bit from that variable. When the target is s10 both forms are written;
// when it is s11 the word alone is, since the bit of a pair is held under its even register.
const GoldenCase kLaneMaskCases[] = {
    {"EXEC_LO into a lane is its ballot word and its mask; read back from a known lane as the "
     "mask, from a lane known at run time as the word's bits",
     "v_writelane_b32 v7, exec_lo, 5\n"
     "v_readlane_b32 exec_lo, v7, 5\n"
     "v_readlane_b32 exec_lo, v7, s2",
     R"(%1     = GetExec (uses: 1)
%2     = Ballot %1 (uses: 2)
%3     = CompositeExtractU32x4 %2, #0 (uses: 1)
%4     = CompositeExtractU32x4 %2, #1 (uses: 0)
%5     = GetVectorRegister VGPR7 (uses: 1)
%6     = WriteLane %5, %3, #5 (uses: 1)
         SetVectorRegister VGPR7, %6
%7     = GetExec (uses: 1)
         SetMaskLaneVariable VGPR7, #5, %7
%8     = GetVectorRegister VGPR7 (uses: 1)
%9     = ReadLane %8, #5 (uses: 0)
%10    = GetMaskLaneVariable VGPR7, #5 (uses: 1)
         SetExec %10
%11    = GetVectorRegister VGPR7 (uses: 1)
%12    = GetScalarRegister SGPR2 (uses: 1)
%13    = ReadLane %11, %12 (uses: 1)
%14    = LaneId (uses: 2)
%15    = ULessThan32 %14, #32 (uses: 1)
%16    = BitwiseAnd32 %14, #31 (uses: 1)
%17    = BitFieldUExtract %13, %16, #1 (uses: 1)
%18    = INotEqual32 %17, #0 (uses: 1)
%19    = GetExec (uses: 1)
%20    = SelectU1 %15, %18, %19 (uses: 1)
         SetExec %20
)"},
    {"a mask written into a lane is read back as a mask",
     "v_writelane_b32 v7, vcc_lo, 5\n"
     "v_readlane_b32 s10, v7, 5\n"
     "v_readlane_b32 s11, v7, 5",
     R"(%1     = GetVccLo (uses: 1)
%2     = GetVectorRegister VGPR7 (uses: 1)
%3     = WriteLane %2, %1, #5 (uses: 1)
         SetVectorRegister VGPR7, %3
%4     = GetVcc (uses: 1)
         SetMaskLaneVariable VGPR7, #5, %4
%5     = GetVectorRegister VGPR7 (uses: 1)
%6     = ReadLane %5, #5 (uses: 1)
         SetScalarRegister SGPR10, %6
%7     = GetMaskLaneVariable VGPR7, #5 (uses: 1)
         SetThreadBitScalarReg SGPR10, %7
%8     = GetVectorRegister VGPR7 (uses: 1)
%9     = ReadLane %8, #5 (uses: 1)
         SetScalarRegister SGPR11, %9
)"},
    {"first lane in EXEC in a compute program, or the first running lane without one",
     "v_readfirstlane_b32 s0, v1",
     R"(%1     = GetVectorRegister VGPR1 (uses: 2)
%2     = GetExec (uses: 2)
%3     = Ballot %2 (uses: 1)
%4     = BallotFindLsb %3 (uses: 1)
%5     = ReadLane %1, %4 (uses: 1)
%6     = ReadFirstLane %1 (uses: 1)
%7     = GroupAny %2 (uses: 1)
%8     = SelectU32 %7, %5, %6 (uses: 1)
         SetScalarRegister SGPR0, %8
)"},
};

// With a lane number held in s2 the translator cannot name a mask variable, so it rebuilds the bit
// from the word. A lane below 32 extracts its own bit: for lane 6 and word 0x40 the extract at
// offset 6 gives 1 and the lane becomes active. Lanes from 32 up are not described by EXEC_LO, so
// the final select keeps their present EXEC bit. Dropping that select would overwrite the upper
// half of the mask.
TEST_F(TranslateTest, LaneMasks) {
    // v_readfirstlane_b32 looks for the lowest set bit in the ballot of EXEC and reads that lane.
    // If no lane in the group has EXEC set there is no bit to find, so GroupAny switches the
    // result to ReadFirstLane. Both reads are emitted before the select; the choice is between
    // values and not between branches.
    RUN_GOLDEN_TABLE(kLaneMaskCases, Harness{});
}

// The listing has no ballot and no lane read, in contrast to the readfirstlane entry of the lane
// mask table. The value of the running vertex goes straight into the scalar register, so code that
// relies on one value shared by a whole group must not expect it from this stage.
const GoldenCase kVertexLaneCases[] = {
    {"first lane in a vertex program is the value itself", "v_readfirstlane_b32 s0, v1",
     R"(%1     = GetVectorRegister VGPR1 (uses: 1)
         SetScalarRegister SGPR0, %1
)"},
};

// This entry has a table of its own because the harness, and with it the stage, is given once per
// table. An instruction whose translation depends on the stage needs one table per stage tested.
TEST_F(TranslateTest, VertexLanes) {
    RUN_GOLDEN_TABLE(kVertexLaneCases, Harness{Stage::Vertex});
}

// ---- Swizzles against LLVM's macros ---------------------------------------------------------

// The lane each lane of a group of 32 reads, computed from the IR the
// translator writes for the swizzle (the constants of its bit-mask or quad
// form), for comparison with the meaning of LLVM's swizzle macro.
std::vector<u32> SwizzleSources(const std::string& text) {
    // The match results point into the text passed in and do not copy it, so the text has to
    // outlive m. Taking it by reference from the caller's variable satisfies that.
    std::smatch m;
    // One entry for each of 32 lanes, starting at zero. If neither pattern below is found, these
    // zeros are returned as they are.
    std::vector<u32> sources(32);
    // The bit-mask form is recognised by three operations on consecutive lines, AND, OR, XOR,
    // followed by ReadLane on the next line. Each [^\n]* stays inside its line, so an instruction
    // placed between them by a change in the translator makes the match fail instead of pairing
    // unrelated constants. The three groups capture the constants in that order.
    if (std::regex_search(text, m,
                          std::regex{"BitwiseAnd32 %[0-9]+, #([0-9]+)[^\n]*\n[^\n]*BitwiseOr32 "
                                     "%[0-9]+, #([0-9]+)[^\n]*\n[^\n]*BitwiseXor32 %[0-9]+, "
                                     "#([0-9]+)[^\n]*\n[^\n]*ReadLane"})) {
        const u32 and_mask = std::stoul(m[1]);
        const u32 or_mask = std::stoul(m[2]);
        const u32 xor_mask = std::stoul(m[3]);
        for (u32 lane = 0; lane < 32; ++lane) {
            // The order of the operations matters: OR after AND lets a bit be forced to 1, and XOR
            // last can still invert it. For SWAP,1 the constants are 255, 0 and 1, so lane 6 gives
            // ((6 & 255) | 0) ^ 1 = 7.
            sources[lane] = ((lane & and_mask) | or_mask) ^ xor_mask;
        }
    } else if (std::regex_search(text, m,
                                 std::regex{"BitFieldUExtract #([0-9]+), %[0-9]+, #2[^\n]*\n"
                                            "[^\n]*QuadShuffle"})) {
        // The first operand of the extract is the packed selector constant, two bits per position
        // in the quad, lowest position first.
        const u32 selects = std::stoul(m[1]);
        for (u32 lane = 0; lane < 32; ++lane) {
            // Clearing the low two bits keeps the lane inside its own quad; the selector then
            // supplies the position. With selects = 31, lane 6 is position 2 of the quad that
            // starts at 4: 31 >> 4 & 3 = 1, so it reads lane 5.
            sources[lane] = (lane & ~3u) | ((selects >> (2 * (lane & 3))) & 3);
        }
    } else {
        // ADD_FAILURE marks the test as failed but does not leave the function. The caller goes on
        // to compare the zeros, so expect further lane mismatches after this message; the IR
        // printed here is the useful part.
        ADD_FAILURE() << "no swizzle in:\n" << text;
    }
    return sources;
}

// Checks swizzles by meaning where the golden table checks them by text. The chain is macro text,
// LLVM's offset encoding, decoder, translator, and back to a lane number through SwizzleSources. A
// mistake in how the offset bits are split shows up as a wrong source lane, whichever constants
// the IR happens to contain.
TEST_F(TranslateTest, SwizzleOffsetsMeanWhatLlvmMacrosSay) {
    struct Case {
        const char* swizzle;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        u32 (*source)(u32 lane); // LLVM's meaning of the macro
    };
    // The last entry gives the raw offset 0x41f instead of a macro: AND mask 0x1f in bits 0-4, OR
    // mask 0 in bits 5-9 and XOR mask 1 in bits 10-14, which is the same as SWAP,1. For "01pip"
    // lane 21 (10101 in binary) gives 21 & 7 = 5, then 5 | 8 = 13, then 13 ^ 2 = 15. REVERSE,8
    // flips the low three bits, so lane 10 reads lane 13, and BROADCAST,4,1 sends lanes 4-7 to
    // lane 5.
    const Case cases[] = {
        {"swizzle(QUAD_PERM,3,3,1,0)",
         [](u32 lane) {
             // The array is the argument list of the macro in order, so position 2 of a quad reads
             // position 1, matching the constant 31 traced for the golden case.
             return (lane & ~3u) | std::array<u32, 4>{3, 3, 1, 0}[lane & 3];
         }},
        {"swizzle(QUAD_PERM,0,1,2,3)", [](u32 lane) { return lane; }},
        {"swizzle(SWAP,1)", [](u32 lane) { return lane ^ 1; }},
        {"swizzle(SWAP,16)", [](u32 lane) { return lane ^ 16; }},
        {"swizzle(REVERSE,8)", [](u32 lane) { return lane ^ 7; }},
        {"swizzle(BROADCAST,4,1)", [](u32 lane) { return (lane & ~3u) | 1; }},
        {"swizzle(BITMASK_PERM,\"01pip\")",
         // From the most significant lane bit: force 0, force 1, keep,
         // invert, keep.
         [](u32 lane) { return ((lane & 0x07) | 0x08) ^ 0x02; }},
        {"0x41f", [](u32 lane) { return lane ^ 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.swizzle);
        GCN_ASSEMBLE_OR_SKIP(assembled, std::string{"ds_swizzle_b32 v0, v1 offset:"} + c.swizzle);
        // A new harness per swizzle, since translating writes into its info and a failure flag
        // left by one case would carry over to the next.
        Harness setup;
        const std::string text = Translate(DecodeAll(assembled.Words()), setup);
        const std::vector<u32> sources = SwizzleSources(text);
        for (u32 lane = 0; lane < 32; ++lane) {
            // EXPECT and not ASSERT, so that one wrong mask shows its pattern over the 32 lanes in
            // a single run.
            EXPECT_EQ(sources[lane], c.source(lane)) << "lane " << lane;
        }
    }
}

// ---- Moves relative to M0 --------------------------------------------------------------------

// With eight allocated VGPRs: each register M0 may name below v8 is a
// candidate, compared with M0 in turn; none at or past v8 is touched.
const GoldenCase kRelativeMoveCases[] = {
    {"read relative to M0: v5 + M0 among v5-v7, else v0", "v_movrels_b32 v0, v5",
     R"(%1     = GetM0 (uses: 3)
%2     = GetVectorRegister VGPR0 (uses: 1)
%3     = IEqual32 %1, #0 (uses: 1)
%4     = GetVectorRegister VGPR5 (uses: 1)
%5     = SelectU32 %3, %4, %2 (uses: 1)
%6     = IEqual32 %1, #1 (uses: 1)
%7     = GetVectorRegister VGPR6 (uses: 1)
%8     = SelectU32 %6, %7, %5 (uses: 1)
%9     = IEqual32 %1, #2 (uses: 1)
%10    = GetVectorRegister VGPR7 (uses: 1)
%11    = SelectU32 %9, %10, %8 (uses: 1)
         SetVectorRegister VGPR0, %11
)"},
    {"write relative to M0: every candidate rewritten, with its own value where M0 names another",
     "v_movreld_b32 v6, v1",
     R"(%1     = GetVectorRegister VGPR1 (uses: 2)
%2     = GetM0 (uses: 2)
%3     = IEqual32 %2, #0 (uses: 1)
%4     = GetVectorRegister VGPR6 (uses: 1)
%5     = SelectU32 %3, %1, %4 (uses: 1)
         SetVectorRegister VGPR6, %5
%6     = IEqual32 %2, #1 (uses: 1)
%7     = GetVectorRegister VGPR7 (uses: 1)
%8     = SelectU32 %6, %1, %7 (uses: 1)
         SetVectorRegister VGPR7, %8
)"},
    {"read and write relative to the same M0", "v_movrelsd_b32 v6, v5",
     R"(%1     = GetM0 (uses: 5)
%2     = GetVectorRegister VGPR0 (uses: 1)
%3     = IEqual32 %1, #0 (uses: 1)
%4     = GetVectorRegister VGPR5 (uses: 1)
%5     = SelectU32 %3, %4, %2 (uses: 1)
%6     = IEqual32 %1, #1 (uses: 1)
%7     = GetVectorRegister VGPR6 (uses: 1)
%8     = SelectU32 %6, %7, %5 (uses: 1)
%9     = IEqual32 %1, #2 (uses: 1)
%10    = GetVectorRegister VGPR7 (uses: 1)
%11    = SelectU32 %9, %10, %8 (uses: 2)
%12    = IEqual32 %1, #0 (uses: 1)
%13    = GetVectorRegister VGPR6 (uses: 1)
%14    = SelectU32 %12, %11, %13 (uses: 1)
         SetVectorRegister VGPR6, %14
%15    = IEqual32 %1, #1 (uses: 1)
%16    = GetVectorRegister VGPR7 (uses: 1)
%17    = SelectU32 %15, %11, %16 (uses: 1)
         SetVectorRegister VGPR7, %17
)"},
    {"the three-source form moves alike", "v_movrels_b32_e64 v1, v7",
     R"(%1     = GetM0 (uses: 1)
%2     = GetVectorRegister VGPR0 (uses: 1)
%3     = IEqual32 %1, #0 (uses: 1)
%4     = GetVectorRegister VGPR7 (uses: 1)
%5     = SelectU32 %3, %4, %2 (uses: 1)
         SetVectorRegister VGPR1, %5
)"},
    {"a write from v8 on has no candidate; a read from v8 on gives v0",
     "v_movreld_b32 v8, v1\n"
     "v_movrels_b32 v2, v9",
     R"(%1     = GetVectorRegister VGPR1 (uses: 0)
%2     = GetM0 (uses: 0)
%3     = GetM0 (uses: 0)
%4     = GetVectorRegister VGPR0 (uses: 1)
         SetVectorRegister VGPR2, %4
)"},
};

// Traces of the table with v0-v7 allocated: for v_movrels_b32 v0, v5 the candidates are M0 = 0, 1,
// 2 for v5, v6, v7. M0 = 1 makes the second compare true and gives v6; M0 = 3 matches none and
// leaves the initial v0. For v_movreld_b32 v6, v1 with M0 = 1, v6 is written back with its own
// value and v7 receives v1. v_movrelsd_b32 finishes its chain of reads before the first write, so
// a write cannot disturb the value being moved.
TEST_F(TranslateTest, RelativeMoves) {
    Harness eight;
    // This count bounds the candidate list. Raising it to 9 would add a compare and a select for
    // v8 to the reads from v5 and change the listings in the table.
    eight.runtime_info.allocated_vgpr_count = 8;
    RUN_GOLDEN_TABLE(kRelativeMoveCases, eight);
}

// A relative read from a field that names no vector register (the words of
// v_movrels_b32 with their source replaced; LLVM refuses to write them):
// reported, no IR, and the translation goes on.
TEST_F(TranslateTest, RelativeReadsFromAnotherFieldAreReported) {
    // Three valid instructions serve as templates: two with one word and one with two. Their
    // indices 0, 1 and 2 are the inst values used in the cases below.
    GCN_ASSEMBLE_OR_SKIP(assembled, "v_movrels_b32 v0, v5\nv_movrelsd_b32 v6, v5\n"
                                    "v_movrels_b32_e64 v1, v7");
    struct Case {
        std::size_t inst;
        // Vector registers have codes from 256 up, so a code below 256 in this field names
        // something other than a vector register.
        u32 source; // the nine-bit source code
    };
    // The four codes, 1, 242, 106 and 128, are all below 256. Together the cases cover the plain
    // read, the read-and-write form and the two-word form, because the source field sits in a
    // different word for the last.
    for (const Case c : {Case{0, 1}, Case{0, 242}, Case{1, 106}, Case{2, 128}}) {
        // A copy, so that patching the source for one case leaves the assembled template intact
        // for the next one that uses the same index.
        std::vector<u32> words = assembled.insts[c.inst].words;
        if (words.size() == 1) {
            // The one-word form holds the source in the low nine bits of its word. The mask 0x1ff
            // is cleared first, because v5 is code 261 and its bits would otherwise mix with the
            // new code.
            words[0] = (words[0] & ~0x1FFu) | c.source;
        } else {
            // In the two-word form the first source is in the low nine bits of the second word;
            // the first word, with opcode and destination, stays as it was.
            words[1] = (words[1] & ~0x1FFu) | c.source;
        }
        const std::vector<GcnInst> insts = DecodeAll(words);
        // Must hold before the trace below reads insts[0]. It also shows that the patched words
        // still decode as a single instruction.
        ASSERT_EQ(insts.size(), 1u);
        SCOPED_TRACE(fmt::format("{} from code {}", NameOf(insts[0].opcode), c.source));
        Harness setup;
        ::testing::internal::CaptureStderr();
        // Translate runs between CaptureStderr and GetCapturedStderr. The two calls have to be
        // paired, because gtest allows one stderr capture at a time and the next loop pass starts
        // another.
        const std::string text = Translate(insts, setup);
        const std::string log = ::testing::internal::GetCapturedStderr();
        // An empty listing means that the refusal came before the first register read or write was
        // emitted, so no half-finished move is left in the block.
        EXPECT_EQ(text, "");
        EXPECT_TRUE(setup.info.translation_failed);
        EXPECT_NE(log.find(fmt::format("{}: the relative source", NameOf(insts[0].opcode))),
                  std::string::npos)
            << log;
    }
}

// ---- Packed halves and mixed precision -------------------------------------------------------

// The packed and mixed-precision (VOP3P) instructions have no bonaire form,
// so LLVM's bonaire assembler cannot write them. Their words are built here
// from the fields, as the decoder reads them:
//   word 0: bits 0-7 VDST; 8-10 NEG_HI (sources 0-2; for the mixed forms the
//           absolute value); 11-13 OP_SEL (sources 0-2: the low result half
//           reads the source's high half); 14 OP_SEL_HI of source 2; 15
//           CLAMP; 16-22 OP; 23-25 zero; 26-31 0b110011 (0xCC000000).
//   word 1: bits 0-8 SRC0, 9-17 SRC1, 18-26 SRC2 (source codes: 256 + n for
//           vN, the scalar codes below 256); 27-28 OP_SEL_HI of sources 0
//           and 1 (the high result half reads the source's high half); 29-31
//           NEG (sources 0-2; for the packed forms the low half only).
// gfx900 numbers the operations alike and differs only in bits 23-31 of
// word 0 (0b110100111 there): each case is checked against LLVM's gfx900
// encoding of the same text.
struct Vop3p {
    // Seven bits wide. Words() does not mask op, so a larger value would spill into the bits above
    // the field.
    u32 op;
    u32 vdst;
    // Nine-bit codes: V(n) for a vector register, or a code below 256 for a scalar register or an
    // inline constant. Two-source operations leave the third code at 0.
    std::array<u32, 3> src; // source codes
    u32 op_sel = 0;         // bit i: source i
    // The default 7 has the high result half read the high half of each source, the usual packed
    // behaviour. The mixed-precision forms use the field differently: a set bit makes that source
    // a half and a clear bit a whole 32-bit word, so their cases state it explicitly.
    u32 op_sel_hi = 7;
    u32 neg = 0;
    // In the mixed forms these bits ask for absolute values, so neg_hi = 2 there means |source 1|
    // and not a negated high half.
    u32 neg_hi = 0;
    bool clamp = false;

    std::vector<u32> Words() const {
        // OP_SEL_HI is split over the two words: bit 2 goes to bit 14 here and bits 0-1 go to word
        // 1. For the packed add with op 10, op_sel 1, op_sel_hi 6 and clamp, this gives 0xCC000000
        // | 0x000A0000 | 0x8000 | 0x4000 | 0x0800 = 0xCC0AC800.
        const u32 word0 = 0xCC000000u | op << 16 | (clamp ? 1u : 0u) << 15 |
                          ((op_sel_hi >> 2) & 1) << 14 | (op_sel & 7) << 11 | (neg_hi & 7) << 8 |
                          vdst;
        // For the same packed add, op_sel_hi & 3 = 2 gives 0x10000000, source 1 is 258 << 9 =
        // 0x20400 and source 0 is 257 = 0x101, so the word is 0x10020501. The source codes are not
        // masked, so each must stay below 512.
        const u32 word1 =
            (neg & 7) << 29 | (op_sel_hi & 3) << 27 | src[2] << 18 | src[1] << 9 | src[0];
        return {word0, word1};
    }
};

// Gives the source code of vector register n, for instance V(2) = 258. The destination field takes
// the bare register number instead, so V must not be used for vdst.
constexpr u32 V(u32 n) {
    return 256 + n;
}

// Holds one instruction twice, as text for LLVM and as hand-set fields. The two must be changed
// together, since the test compares their words whenever the assembler is present.
struct PackedCase {
    const char* name;
    const char* gfx900; // the same instruction for LLVM's gfx900 assembler
    Vop3p fields;
    const char* expected;
};

// Fields left out of an initializer keep their defaults. The clamped add works in 32 bits and then
// takes UMin32 with 65535, so 40000 + 40000 = 80000 becomes 65535. In the shift case the constant
// 17 acts on the low half as 17 & 15 = 1, while the high half sees amount 0: 0x00080004 becomes
// 0x00080002. The mixed forms end in BitFieldInsert on the old VGPR7, at bit 0 or 16, so the other
// half of the destination survives.
const PackedCase kPackedCases[] = {
    {"integer halves with swapped selects and clamp",
     "v_pk_add_u16 v0, v1, v2 op_sel:[1,0] op_sel_hi:[0,1] clamp",
     {.op = 10, .vdst = 0, .src = {V(1), V(2), 0}, .op_sel = 1, .op_sel_hi = 6, .clamp = true},
     R"(%1     = GetVectorRegister VGPR1 (uses: 1)
%2     = UnpackUint2x16 %1 (uses: 2)
%3     = CompositeExtractF32x2 %2, #1 (uses: 1)
%4     = BitCastU32F32 %3 (uses: 1)
%5     = BitFieldUExtract %4, #0, #16 (uses: 1)
%6     = CompositeExtractF32x2 %2, #0 (uses: 1)
%7     = BitCastU32F32 %6 (uses: 1)
%8     = BitFieldUExtract %7, #0, #16 (uses: 1)
%9     = GetVectorRegister VGPR2 (uses: 1)
%10    = UnpackUint2x16 %9 (uses: 2)
%11    = CompositeExtractF32x2 %10, #0 (uses: 1)
%12    = BitCastU32F32 %11 (uses: 1)
%13    = BitFieldUExtract %12, #0, #16 (uses: 1)
%14    = CompositeExtractF32x2 %10, #1 (uses: 1)
%15    = BitCastU32F32 %14 (uses: 1)
%16    = BitFieldUExtract %15, #0, #16 (uses: 1)
%17    = IAdd32 %5, %13 (uses: 1)
%18    = IAdd32 %8, %16 (uses: 1)
%19    = UMin32 %17, #65535 (uses: 1)
%20    = UMin32 %18, #65535 (uses: 1)
%21    = BitCastF32U32 %19 (uses: 1)
%22    = BitCastF32U32 %20 (uses: 1)
%23    = CompositeConstructF32x2 %21, %22 (uses: 1)
%24    = PackUint2x16 %23 (uses: 1)
         SetVectorRegister VGPR0, %24
)"},
    {"float halves with the negations of each half",
     "v_pk_fma_f16 v3, v4, v5, v6 neg_lo:[1,0,0] neg_hi:[0,0,1]",
     {.op = 14, .vdst = 3, .src = {V(4), V(5), V(6)}, .neg = 1, .neg_hi = 4},
     R"(%1     = GetVectorRegister VGPR4 (uses: 1)
%2     = UnpackHalf2x16 %1 (uses: 2)
%3     = CompositeExtractF32x2 %2, #0 (uses: 1)
%4     = CompositeExtractF32x2 %2, #1 (uses: 1)
%5     = FPNeg32 %3 (uses: 1)
%6     = GetVectorRegister VGPR5 (uses: 1)
%7     = UnpackHalf2x16 %6 (uses: 2)
%8     = CompositeExtractF32x2 %7, #0 (uses: 1)
%9     = CompositeExtractF32x2 %7, #1 (uses: 1)
%10    = GetVectorRegister VGPR6 (uses: 1)
%11    = UnpackHalf2x16 %10 (uses: 2)
%12    = CompositeExtractF32x2 %11, #0 (uses: 1)
%13    = CompositeExtractF32x2 %11, #1 (uses: 1)
%14    = FPNeg32 %13 (uses: 1)
%15    = FPFma32 %5, %8, %12 (uses: 1)
%16    = FPFma32 %4, %9, %14 (uses: 1)
%17    = CompositeConstructF32x2 %15, %16 (uses: 1)
%18    = PackHalf2x16 %17 (uses: 1)
         SetVectorRegister VGPR3, %18
)"},
    {"packed shift amounts take their low four bits; an inline constant has no high half",
     "v_pk_lshrrev_b16 v0, 17, v2",
     {.op = 5, .vdst = 0, .src = {145, V(2), 0}},
     R"(%1     = GetVectorRegister VGPR2 (uses: 1)
%2     = UnpackUint2x16 %1 (uses: 2)
%3     = CompositeExtractF32x2 %2, #0 (uses: 1)
%4     = BitCastU32F32 %3 (uses: 1)
%5     = BitFieldUExtract %4, #0, #16 (uses: 1)
%6     = CompositeExtractF32x2 %2, #1 (uses: 1)
%7     = BitCastU32F32 %6 (uses: 1)
%8     = BitFieldUExtract %7, #0, #16 (uses: 1)
%9     = BitwiseAnd32 #17, #15 (uses: 1)
%10    = ShiftRightLogical32 %5, %9 (uses: 1)
%11    = BitwiseAnd32 #0, #15 (uses: 1)
%12    = ShiftRightLogical32 %8, %11 (uses: 1)
%13    = BitCastF32U32 %10 (uses: 1)
%14    = BitCastF32U32 %12 (uses: 1)
%15    = CompositeConstructF32x2 %13, %14 (uses: 1)
%16    = PackUint2x16 %15 (uses: 1)
         SetVectorRegister VGPR0, %16
)"},
    {"mixed precision: a half of source 0, a whole word with its absolute value",
     "v_mad_mixlo_f16 v7, v8, |v9|, v10 op_sel_hi:[1,0,0]",
     {.op = 33, .vdst = 7, .src = {V(8), V(9), V(10)}, .op_sel_hi = 1, .neg_hi = 2},
     R"(%1     = GetVectorRegister VGPR8 (uses: 1)
%2     = UnpackHalf2x16 %1 (uses: 1)
%3     = CompositeExtractF32x2 %2, #0 (uses: 1)
%4     = GetVectorRegister VGPR9 (uses: 1)
%5     = BitCastF32U32 %4 (uses: 1)
%6     = FPAbs32 %5 (uses: 1)
%7     = GetVectorRegister VGPR10 (uses: 1)
%8     = BitCastF32U32 %7 (uses: 1)
%9     = FPFma32 %3, %6, %8 (uses: 1)
%10    = ConvertF16F32 %9 (uses: 1)
%11    = BitCastU16F16 %10 (uses: 1)
%12    = ConvertU32U16 %11 (uses: 1)
%13    = GetVectorRegister VGPR7 (uses: 1)
%14    = BitFieldInsert %13, %12, #0, #16 (uses: 1)
         SetVectorRegister VGPR7, %14
)"},
    {"mixed precision into the high half, from a scalar word",
     "v_mad_mixhi_f16 v7, -v8, v9, s10 op_sel:[0,1,0] op_sel_hi:[1,1,0]",
     {.op = 34, .vdst = 7, .src = {V(8), V(9), 10}, .op_sel = 2, .op_sel_hi = 3, .neg = 1},
     R"(%1     = GetVectorRegister VGPR8 (uses: 1)
%2     = UnpackHalf2x16 %1 (uses: 1)
%3     = CompositeExtractF32x2 %2, #0 (uses: 1)
%4     = FPNeg32 %3 (uses: 1)
%5     = GetVectorRegister VGPR9 (uses: 1)
%6     = UnpackHalf2x16 %5 (uses: 1)
%7     = CompositeExtractF32x2 %6, #1 (uses: 1)
%8     = GetScalarRegister SGPR10 (uses: 1)
%9     = BitCastF32U32 %8 (uses: 1)
%10    = FPFma32 %4, %7, %9 (uses: 1)
%11    = ConvertF16F32 %10 (uses: 1)
%12    = BitCastU16F16 %11 (uses: 1)
%13    = ConvertU32U16 %12 (uses: 1)
%14    = GetVectorRegister VGPR7 (uses: 1)
%15    = BitFieldInsert %14, %13, #16, #16 (uses: 1)
         SetVectorRegister VGPR7, %15
)"},
};

// Two checks per case. Where LLVM is available, the hand-built words are first compared with its
// gfx900 encoding, which guards the test data itself; then the words are decoded, translated and
// compared with the golden IR. Without the assembler the second check still runs, so these cases
// do not depend on LLVM being installed.
TEST_F(TranslateTest, PackedAndMixedFromHandWrittenWords) {
    for (const PackedCase& c : kPackedCases) {
        SCOPED_TRACE(c.name);
        const std::vector<u32> words = c.fields.Words();
        const auto llvm = Assemble(c.gfx900, "gfx900");
        if (llvm.available) {
            // The ASSERTs in this block protect the indexing that follows: the assembly must have
            // succeeded with one instruction of two words before insts[0], theirs[0] and theirs[1]
            // are read.
            ASSERT_TRUE(llvm.ok()) << llvm.error;
            ASSERT_EQ(llvm.insts.size(), 1u);
            const std::vector<u32>& theirs = llvm.insts[0].words;
            ASSERT_EQ(theirs.size(), 2u);
            // The mask 0x007fffff keeps bits 0-22, from the destination up to the operation, and
            // drops bits 23-31, where the two encodings differ by design. The second word has no
            // such difference and is compared whole.
            EXPECT_EQ(theirs[0] & 0x007FFFFFu, words[0] & 0x007FFFFFu) << std::hex << theirs[0];
            EXPECT_EQ(theirs[1], words[1]) << std::hex << theirs[1];
        }
        const std::vector<GcnInst> insts = DecodeAll(words);
        ASSERT_EQ(insts.size(), 1u);
        // Confirms that the decoder recognised the hand-built prefix as VOP3P. Without this a
        // decoding error would surface just as a confusing difference in the IR text.
        EXPECT_EQ(insts[0].encoding, InstEncoding::VOP3P);
        Harness setup;
        const std::string text = Translate(insts, setup);
        DumpGolden(c.name, text);
        EXPECT_EQ(text, c.expected) << "actual:\n" << text;
        // Checked apart from the text, because the flag reports a refused instruction
        // independently of the IR that was written.
        EXPECT_FALSE(setup.info.translation_failed);
    }
}

// The signed packed maximum, minimum, multiply-add and arithmetic shift have
// no translation: reported, and the translation goes on.
TEST_F(TranslateTest, UntranslatedPackedFormsAreReported) {
    for (const u32 op : {0u, 6u, 7u, 8u}) {
        // Three sources are filled in for all four operations, though not every one reads the
        // third. That lets one initializer serve the loop, with the default selects and no
        // modifiers.
        const Vop3p fields{.op = op, .vdst = 0, .src = {V(1), V(2), V(3)}};
        const std::vector<GcnInst> insts = DecodeAll(fields.Words());
        ASSERT_EQ(insts.size(), 1u);
        SCOPED_TRACE(NameOf(insts[0].opcode));
        Harness setup;
        ::testing::internal::CaptureStderr();
        const std::string text = Translate(insts, setup);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(text, "");
        EXPECT_TRUE(setup.info.translation_failed);
        // The space after the name is part of the search, so a log line about a longer mnemonic
        // that merely starts with this name does not count as a match.
        EXPECT_NE(log.find(fmt::format("Unknown opcode {} ", NameOf(insts[0].opcode))),
                  std::string::npos)
            << log;
    }
}

// ---- Interpolation --------------------------------------------------------------------------

class InterpolationTest : public TranslateTest {
protected:
    // A fragment program whose v0-v1 carry the smooth centroid barycentrics
    // and v2-v3 the linear ones at the centre.
    Harness Fragment() {
        Harness setup{Stage::Fragment};
        // Each set bit stands for a pair of barycentric inputs, and the pairs are packed into
        // registers in bit order: bit 2 takes v0-v1 and bit 5 takes v2-v3. The J register of a P2
        // instruction, v1 or v3, is how the translator finds out which kind of interpolation an
        // input wants, so changing this mask changes what v1 and v3 mean in the tests below.
        setup.runtime_info.fs_info.input_address = (1 << 2) | (1 << 5);
        return setup;
    }
    // Assembles and translates with the caller's harness, so the test can set options before the
    // call and read the recorded interpolation after it. The harness is taken by reference for
    // that reason.
    std::string Run(const char* source, Harness& setup) {
        const auto assembled = Assemble(source);
        if (!assembled.ok()) {
            // ADD_FAILURE is used because the ASSERT macros return without a value and so cannot
            // be used in a function that returns a string. The empty result then fails most
            // comparisons in the caller as well.
            ADD_FAILURE() << assembled.error;
            return {};
        }
        return Translate(DecodeAll(assembled.Words()), setup);
    }
    void SetUp() override {
        // Probes the assembler with a trivial instruction. Skipping in SetUp keeps the test body
        // from running, so Run and the tests can treat a failed assembly as an error in the test's
        // source text and not as a missing tool.
        if (!Assemble("s_nop 0").available) {
            GTEST_SKIP() << "llvm-mc-14 is not installed";
        }
    }
};

// With hardware interpolation P1 emits nothing, and P2 reads the finished attribute without
// looking at the value P1 would have left. That is why the first pair yields a single
// GetAttribute, and why attr4 works with no P1 at all.
TEST_F(InterpolationTest, HardwareInterpolationReadsTheInputAndRecordsItsBarycentrics) {
    Harness setup = Fragment();
    const std::string text =
        Run("v_interp_p1_f32 v4, v0, attr3.y\nv_interp_p2_f32 v4, v1, attr3.y\n"
            "v_interp_p2_f32 v5, v3, attr4.x",
            setup);
    EXPECT_EQ(text, R"(%1     = GetAttribute Param3, #1, #0 (uses: 1)
%2     = BitCastU32F32 %1 (uses: 1)
         SetVectorRegister VGPR4, %2
%3     = GetAttribute Param4, #0, #0 (uses: 1)
%4     = BitCastU32F32 %3 (uses: 1)
         SetVectorRegister VGPR5, %4
)") << text;
    // The J register decides these values: v1 belongs to the smooth centroid pair, so attribute 3
    // is recorded as 1 with auxiliary 5, while v3 belongs to the linear centre pair and attribute
    // 4 gets 2 with auxiliary 0. The entries are indexed by attribute number and not by order of
    // use.
    EXPECT_EQ(setup.info.fs_interpolation[3].primary, 1);
    EXPECT_EQ(setup.info.fs_interpolation[3].auxiliary, 5);
    EXPECT_EQ(setup.info.fs_interpolation[4].primary, 2);
    EXPECT_EQ(setup.info.fs_interpolation[4].auxiliary, 0);
}

// Here the two instructions do the arithmetic themselves, with the last operand of GetAttribute as
// the vertex index. P1 computes (a1 - a0) * I + a0 and P2 adds (a2 - a0) * J to what P1 left in
// the destination. With a0 = 1, a1 = 3, a2 = 5, I = 0.25 and J = 0.5, P1 gives 1.5 and P2 gives 4
// * 0.5 + 1.5 = 3.5. P2 therefore depends on v4 from the P1 before it, unlike the hardware case.
TEST_F(InterpolationTest, ManualInterpolationComputesFromTheVertices) {
    Harness setup = Fragment();
    setup.profile.needs_manual_interpolation = true;
    // Set ahead of the translation to show that the manual path leaves an auxiliary value it finds
    // in place: the check at the end expects the same 5 beside the new primary value 3.
    setup.info.fs_interpolation[2].auxiliary = 5;
    const std::string text =
        Run("v_interp_p1_f32 v4, v0, attr2.z\nv_interp_p2_f32 v4, v1, attr2.z", setup);
    EXPECT_EQ(text, R"(%1     = GetAttribute Param2, #2, #0 (uses: 2)
%2     = GetAttribute Param2, #2, #1 (uses: 1)
%3     = GetVectorRegister VGPR0 (uses: 1)
%4     = BitCastF32U32 %3 (uses: 1)
%5     = FPSub32 %2, %1 (uses: 1)
%6     = FPFma32 %5, %4, %1 (uses: 1)
%7     = BitCastU32F32 %6 (uses: 1)
         SetVectorRegister VGPR4, %7
%8     = GetAttribute Param2, #2, #0 (uses: 1)
%9     = GetAttribute Param2, #2, #2 (uses: 1)
%10    = GetVectorRegister VGPR1 (uses: 1)
%11    = BitCastF32U32 %10 (uses: 1)
%12    = GetVectorRegister VGPR4 (uses: 1)
%13    = BitCastF32U32 %12 (uses: 1)
%14    = FPSub32 %9, %8 (uses: 1)
%15    = FPFma32 %14, %11, %13 (uses: 1)
%16    = BitCastU32F32 %15 (uses: 1)
         SetVectorRegister VGPR4, %16
)") << text;
    EXPECT_EQ(setup.info.fs_interpolation[2].primary, 3);
    EXPECT_EQ(setup.info.fs_interpolation[2].auxiliary, 5);
}

// Default 1 stands for (0, 0, 0, 1), so channel w gives 1 and channel x gives 0. P1 emits nothing
// even in manual mode, where it would otherwise compute a partial result, and the expected text is
// therefore the same for both passes of the loop. P2 then writes the constant without reading the
// register that P1 left alone.
TEST_F(InterpolationTest, InputsWithADefaultTakeTheirConstant) {
    for (const bool manual : {false, true}) {
        SCOPED_TRACE(manual ? "manual" : "hardware");
        Harness setup = Fragment();
        setup.profile.needs_manual_interpolation = manual;
        setup.runtime_info.fs_info.inputs[1].uses_default = true;
        setup.runtime_info.fs_info.inputs[1].default_index = 1;
        const std::string text = Run("v_interp_p1_f32 v4, v0, attr1.w\n"
                                     "v_interp_p2_f32 v4, v1, attr1.w\n"
                                     "v_interp_p2_f32 v5, v1, attr1.x",
                                     setup);
        EXPECT_EQ(text, "%1     = BitCastU32F32 #1 (uses: 1)\n"
                        "         SetVectorRegister VGPR4, %1\n"
                        "%2     = BitCastU32F32 #0 (uses: 1)\n"
                        "         SetVectorRegister VGPR5, %2\n")
            << text;
        // Primary 0 shows that no kind of interpolation is recorded for an input that is replaced
        // by its constant.
        EXPECT_EQ(setup.info.fs_interpolation[1].primary, 0);
    }
}

// The result depends on whether single vertices can be read. With barycentric support a flat input
// is recorded as mode 3 and the selector picks the vertex: p10 reads index 1 and p20 index 2.
// Without it the input is recorded as mode 4 and p10 reads index 0, the one flat value there is.
// p0 is accepted on an input that is not flat, whereas p10 on such an input stops the translation,
// as the refusal test shows.
TEST_F(InterpolationTest, MovReadsAVertexOrTheFlatValue) {
    struct Case {
        const char* source;
        bool flat;
        bool barycentrics;
        const char* expected;
        // The value expected in fs_interpolation[0].primary: 3 where the vertices are read one by
        // one, 4 where the flat value is read.
        u8 mode;
    };
    const Case cases[] = {
        {"v_interp_mov_f32 v4, p10, attr0.x", true, false,
         "%1     = GetAttribute Param0, #0, #0 (uses: 1)\n%2     = BitCastU32F32 %1 (uses: 1)\n"
         "         SetVectorRegister VGPR4, %2\n",
         4},
        {"v_interp_mov_f32 v4, p10, attr0.x", true, true,
         "%1     = GetAttribute Param0, #0, #1 (uses: 1)\n%2     = BitCastU32F32 %1 (uses: 1)\n"
         "         SetVectorRegister VGPR4, %2\n",
         3},
        {"v_interp_mov_f32 v4, p20, attr0.y", true, true,
         "%1     = GetAttribute Param0, #1, #2 (uses: 1)\n%2     = BitCastU32F32 %1 (uses: 1)\n"
         "         SetVectorRegister VGPR4, %2\n",
         3},
        {"v_interp_mov_f32 v4, p0, attr0.x", false, false,
         "%1     = GetAttribute Param0, #0, #0 (uses: 1)\n%2     = BitCastU32F32 %1 (uses: 1)\n"
         "         SetVectorRegister VGPR4, %2\n",
         4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        Harness setup = Fragment();
        setup.runtime_info.fs_info.inputs[0].flat = c.flat;
        setup.profile.supports_fragment_shader_barycentric = c.barycentrics;
        // Run returns a std::string, so this compares the contents with the expected literal and
        // not two pointers.
        EXPECT_EQ(Run(c.source, setup), c.expected);
        EXPECT_EQ(setup.info.fs_interpolation[0].primary, c.mode);
    }
}

// An input that takes its default reads the DEFAULT_VAL constant however
// the program reads it: flat or not, through MOV with any selector or
// through P1/P2 (manual interpolation on or off). Its parameter index means
// nothing then and is never read. Each read takes channels x, y, z, w into
// v4-v7.
TEST_F(InterpolationTest, DefaultInputsReadTheirConstantThroughEveryRead) {
    // Indexed by default value first and by channel second: value 2 is (1, 1, 1, 0), so its x, y
    // and z read 1 and its w reads 0.
    constexpr std::array<std::array<int, 4>, 4> kDefaults{
        {{0, 0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1, 0}, {1, 1, 1, 1}}};
    struct Read {
        // A format string and not finished source. In the P1/P2 entries both lines use {0} and
        // {1}, so one call produces the whole pair for a channel.
        const char* source; // one channel: {0} the register, {1} the channel
        bool manual;
    };
    // The manual flag also switches barycentric support in the loop below, so the p20 entry runs
    // with vertex reads enabled and the p0 and p10 entries without. The P1/P2 pair appears twice
    // to cover both settings.
    const Read reads[] = {
        {"v_interp_mov_f32 v{0}, p0, attr1.{1}\n", false},
        {"v_interp_mov_f32 v{0}, p10, attr1.{1}\n", false},
        {"v_interp_mov_f32 v{0}, p20, attr1.{1}\n", true},
        {"v_interp_p1_f32 v{0}, v0, attr1.{1}\nv_interp_p2_f32 v{0}, v1, attr1.{1}\n", false},
        {"v_interp_p1_f32 v{0}, v0, attr1.{1}\nv_interp_p2_f32 v{0}, v1, attr1.{1}\n", true},
    };
    for (const Read& read : reads) {
        std::string source;
        for (u32 chan = 0; chan < 4; ++chan) {
            // fmt::runtime is needed because the format string comes from the table and cannot be
            // checked at compile time. Channel 2 of the first entry becomes "v_interp_mov_f32 v6,
            // p0, attr1.z".
            source += fmt::format(fmt::runtime(read.source), 4 + chan, "xyzw"[chan]);
        }
        const auto assembled = Assemble(source);
        // Assembled once per entry and reused for the eight combinations of default value and
        // flatness, which change the harness but not the program.
        ASSERT_TRUE(assembled.ok()) << assembled.error;
        for (u8 value = 0; value < 4; ++value) {
            for (const bool flat : {false, true}) {
                SCOPED_TRACE(fmt::format("default {}, {}, {}{}", value, flat ? "flat" : "not flat",
                                         source, read.manual ? ", manual" : ""));
                Harness setup = Fragment();
                setup.profile.needs_manual_interpolation = read.manual;
                setup.profile.supports_fragment_shader_barycentric = read.manual;
                // Positional initialization: the order must follow the declaration of PsInput. The
                // leading 0 is the parameter index, which is meaningless for an input that uses
                // its default; true is the use of the default, then come flat and the default's
                // number.
                setup.runtime_info.fs_info.inputs[1] = {0, true, flat, value};
                std::string expected;
                for (u32 chan = 0; chan < 4; ++chan) {
                    // Each channel yields one numbered value, so the numbers run from %1 to %4
                    // even where a P1 precedes the P2, because the P1 emits nothing. The width of
                    // 5 after the percent sign reproduces the column alignment of the IR listing.
                    expected += fmt::format("%{0:<5} = BitCastU32F32 #{1} (uses: 1)\n"
                                            "         SetVectorRegister VGPR{2}, %{0}\n",
                                            chan + 1, kDefaults[value][chan], 4 + chan);
                }
                EXPECT_EQ(Translate(DecodeAll(assembled.Words()), setup), expected);
                EXPECT_EQ(setup.info.fs_interpolation[1].primary, 0);
            }
        }
    }
}

// A MOV whose selector is above 2 (P0) names no parameter: reported, no IR.
TEST_F(InterpolationTest, MovWithAReservedSelectorIsReported) {
    const auto assembled = Assemble("v_interp_mov_f32 v4, p0, attr0.x");
    ASSERT_TRUE(assembled.ok()) << assembled.error;
    // The smallest reserved selector and the largest one that fits the eight-bit field.
    for (const u32 sel : {3u, 255u}) {
        SCOPED_TRACE(sel);
        std::vector<u32> words = assembled.Words();
        // The selector sits in the low eight bits of the word, where the other interpolation
        // instructions name their barycentric register. The rest of the word, with attribute,
        // channel and destination, is kept.
        words[0] = (words[0] & ~0xFFu) | sel;
        Harness setup = Fragment();
        // Makes the input flat so that the selector is the sole reason to refuse; on an input that
        // is not flat, a selector other than p0 hits an assertion instead of the report tested
        // here.
        setup.runtime_info.fs_info.inputs[0].flat = true;
        ::testing::internal::CaptureStderr();
        const std::string text = Translate(DecodeAll(words), setup);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(text, "");
        EXPECT_TRUE(setup.info.translation_failed);
        EXPECT_NE(log.find(fmt::format("V_INTERP_MOV_F32: parameter selector {} names no "
                                       "parameter",
                                       sel)),
                  std::string::npos)
            << log;
    }
}

// A program of another stage has no inputs to interpolate: reported, no IR.
TEST_F(InterpolationTest, OutsideAFragmentProgramIsReported) {
    // Neither stage gets an input_address, since the refusal has to come from the stage itself
    // before barycentrics or inputs are looked at.
    for (const Stage stage : {Stage::Vertex, Stage::Compute}) {
        for (const char* source :
             {"v_interp_p1_f32 v4, v0, attr3.y", "v_interp_p2_f32 v4, v1, attr3.y",
              "v_interp_mov_f32 v4, p0, attr3.y"}) {
            SCOPED_TRACE(source);
            Harness setup{stage};
            ::testing::internal::CaptureStderr();
            // Run adds a failure if the source does not assemble, so an empty string caused by a
            // typing error in the source cannot pass for a refusal.
            const std::string text = Run(source, setup);
            const std::string log = ::testing::internal::GetCapturedStderr();
            EXPECT_EQ(text, "");
            EXPECT_TRUE(setup.info.translation_failed);
            EXPECT_NE(log.find("interpolation outside a fragment program"), std::string::npos)
                << log;
        }
    }
}

// These refusals end the process, in contrast to the reported ones above that set
// translation_failed and go on. EXPECT_DEATH runs its statement in a child process and matches the
// pattern against what that child writes to stderr, so nothing done to a harness inside is visible
// here. The patterns are regular expressions, which is why the parentheses are escaped.
TEST_F(InterpolationTest, RefusalsEndTheTranslationWithTheirMessage) {
    const auto run = [&](const char* source, bool flat) {
        Harness setup = Fragment();
        setup.runtime_info.fs_info.inputs[0].flat = flat;
        (void)Run(source, setup);
    };
    // A J register without barycentrics, below and past the table of v0-v15:
    // no attribute is named (attribute 0 is a render target).
    EXPECT_DEATH(run("v_interp_p2_f32 v4, v9, attr0.x", false),
                 "Unhandled barycentric attribute none \\(J register v9 carries no barycentric "
                 "input\\)");
    // A register number far beyond v15 must take the same path as v9 and still be named correctly;
    // the pattern stops after the number because the rest of the message is covered by the case
    // before.
    EXPECT_DEATH(run("v_interp_p2_f32 v4, v200, attr0.x", false),
                 "Unhandled barycentric attribute none \\(J register v200");
    EXPECT_DEATH(
        {
            Harness setup = Fragment();
            setup.runtime_info.fs_info.input_address = 1 << 3; // v0-v2: the pull model
            (void)Run("v_interp_p2_f32 v4, v1, attr0.x", setup);
        },
        "Unhandled barycentric attribute BaryCoordPullModel \\(J register v1\\)");
    // P2 on a flat input: interpolating and reading flat exclude each other, so the translator
    // asserts. The next case is the reverse, a MOV that asks for p10 of an input that is
    // interpolated.
    EXPECT_DEATH(run("v_interp_p2_f32 v4, v1, attr0.x", true), "Assertion Failed!");
    EXPECT_DEATH(run("v_interp_mov_f32 v4, p10, attr0.x", false), "Assertion Failed!");
    // The parameters end at 31. Attribute 32 fits the instruction's field and LLVM accepts it, so
    // the range check in the register arithmetic is what stops it.
    EXPECT_DEATH(run("v_interp_p2_f32 v4, v1, attr32.x", false), "Overflow on register arithmetic");
}

// ---- Refusals of the other families ---------------------------------------------------------

TEST_F(TranslateTest, FragmentSharedMemoryNeedsWholeWords) {
    // The ASSERT inside leaves just the lambda. If a source failed to assemble, the statement
    // would end normally and EXPECT_DEATH would report that it did not die.
    const auto run = [&](const char* source) {
        const auto assembled = Assemble(source);
        ASSERT_TRUE(assembled.ok()) << assembled.error;
        Harness setup{Stage::Fragment};
        (void)Translate(DecodeAll(assembled.Words()), setup);
    };
    // Has to come before the death tests: without an assembler the statements would return instead
    // of dying, and the test would fail where it should be skipped.
    if (!Assemble("s_nop 0").available) {
        GTEST_SKIP() << "llvm-mc-14 is not installed";
    }
    EXPECT_DEATH(run("ds_write_b32 v0, v1 offset:4"),
                 "Unexpected shared memory offset alignment: 4");
    // The message says 256 and not 4 because the check sees the raw 16-bit offset field, in which
    // offset1 is the upper byte: offset1:1 is 1 << 8. Pair accesses are thus refused by the same
    // rule as single ones.
    EXPECT_DEATH(run("ds_read2_b32 v[0:1], v2 offset1:1"),
                 "Unexpected shared memory offset alignment: 256");
    // A lane mask has 64 bits, so lanes run from 0 to 63 and 64 is the first value out of range.
    // The constant form is checked while translating; a lane number in a register is not known
    // then.
    EXPECT_DEATH(run("v_readlane_b32 s0, v1, 64"), "Assertion Failed!");
}

// ---- Sources the register model cannot read ---------------------------------------------------

// An SDWA or DPP operand: reported and read as zero (the input modifiers
// still apply); the translation goes on. (A half of EXEC as a word is the
// ballot of the lane bits, in the scalar ALU goldens.)
TEST_F(TranslateTest, UnreadableSourcesAreReportedAndReadAsZero) {
    Harness setup;
    IR::Block* block = block_pool.Create(inst_pool);
    Translator translator{setup.info, setup.runtime_info, setup.profile};
    // An empty instruction list: the call emits nothing, but gives the translator a block to write
    // to. The GetSrc calls below need one, because applying a modifier such as the negation emits
    // an instruction.
    translator.Translate(block, 0, {});
    struct Case {
        OperandField field;
        const char* message;
    };
    const Case cases[] = {
        {OperandField::Sdwa, "unhandled SDWA operand"},
        {OperandField::Dpp, "unhandled DPP operand"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        InstOperand operand{};
        operand.field = c.field;
        ::testing::internal::CaptureStderr();
        // Taken without modifiers, so the zero comes back as a constant and can be checked by
        // value. The second read below sets neg and goes through the float path.
        const IR::U32 word = translator.GetSrc<IR::U32>(operand);
        operand.neg = true;
        const IR::F32 value = translator.GetSrc<IR::F32>(operand);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        // ASSERT and not EXPECT, since AsU32 on a value that is not an immediate would not be
        // meaningful.
        ASSERT_TRUE(word.IsImmediate());
        EXPECT_EQ(word.AsU32(), 0u);
        EXPECT_FALSE(value.IsImmediate()); // the negation of 0.0
    }
    InstOperand sdwa{};
    sdwa.field = OperandField::Sdwa;
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(translator.GetSrc16<IR::U32>(sdwa).IsImmediate());
    // The packed read returns a pair of halves. Even for a zero word its first half is the result
    // of an instruction that takes the word apart, so it is not an immediate, whereas GetSrc16
    // gives a constant here.
    EXPECT_TRUE(translator.GetSrcPk<IR::U32>(sdwa).first.IsImmediate() == false);
    (void)translator.GetSrcMix(sdwa);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // One search covers the three reads above, so this shows that at least one of them reported
    // the operand. The search cannot tell which.
    EXPECT_NE(log.find("unhandled SDWA operand"), std::string::npos) << log;
    // An unreadable operand is reported without setting the flag, in contrast to an unknown
    // opcode: the instruction is still translated, with zero in place of the source.
    EXPECT_FALSE(setup.info.translation_failed);
}

} // namespace

// ---- Completeness against LLVM ----------------------------------------------------------------

// Every vector ALU, data-share and interpolation form of gcn_all_opcodes.s
// and gcn_corpus.s (between them the forms LLVM's assembler accepts for
// gfx701; the decoder tests check them against LLVM's own list of
// mnemonics), each translated on its own: it is either translated or
// reported as missing, never a crash.
TEST_F(TranslateTest, EveryVectorAndDataShareFormIsTranslatedOrReported) {
    std::string source;
    size_t lines = 0;
    for (const char* file : {"/gcn_all_opcodes.s", "/gcn_corpus.s"}) {
        std::istringstream in{ReadTextFile(std::string{GCN_TEST_DATA_DIR} + file)};
        for (std::string line; std::getline(in, line);) {
            // Matches mnemonics at the start of a line, so indented lines, comments and scalar
            // instructions are left out. A data file that indented its instructions would drop
            // them silently here, and the count check below is what would catch a large loss.
            if (line.starts_with("v_") || line.starts_with("ds_")) {
                source += line + "\n";
                ++lines;
            }
        }
    }
    // Guards against passing on nothing: if a data file could not be read or its layout changed,
    // the loop below would have little or no work and still succeed.
    ASSERT_GT(lines, 800u);
    GCN_ASSEMBLE_OR_SKIP(assembled, source);
    const std::vector<GcnInst> insts = DecodeAll(assembled.Words());
    // One decoded instruction per source line. A wrong instruction length would make the decoder
    // run out of step with the words, and the count would most likely differ.
    ASSERT_EQ(insts.size(), lines);
    std::vector<std::string> missing;
    for (const GcnInst& inst : insts) {
        const std::string name{NameOf(inst.opcode)};
        SCOPED_TRACE(name);
        // A harness for each instruction, so that translation_failed belongs to this form alone.
        Harness setup{Stage::Compute};
        if (inst.category == InstCategory::VectorInterpolation) {
            // Barycentrics in v0-v5; flat inputs for MOV.
            setup.SetStage(Stage::Fragment);
            // Bits 0-2 enable three barycentric pairs, two registers each, which fills v0-v5. An
            // interpolation in the data files whose J register lay beyond those would end the
            // process, as the refusal test shows.
            setup.runtime_info.fs_info.input_address = 0x7;
            for (PsInput& input : setup.runtime_info.fs_info.inputs) {
                // The setting follows the opcode because the two kinds of read exclude each other:
                // MOV with p10 or p20 asserts on an input that is not flat, and P2 asserts on one
                // that is. The whole array is set, so the attribute number used by the line does
                // not matter.
                input.flat = inst.opcode == Opcode::V_INTERP_MOV_F32;
            }
        }
        ::testing::internal::CaptureStderr();
        (void)Translate({inst}, setup);
        const std::string log = ::testing::internal::GetCapturedStderr();
        if (setup.info.translation_failed) {
            // A failed translation is acceptable here when the log gives an unknown opcode as the
            // reason. A form that fails for another cause, such as a refused operand, fails the
            // test. The spaces around the name keep a longer mnemonic from matching.
            EXPECT_NE(log.find("Unknown opcode " + name + " "), std::string::npos) << log;
            missing.push_back(name);
        }
    }
    // The list of what is still reported, for the record.
    std::string names;
    for (const std::string& name : missing) {
        names += name + " ";
    }
    // Stores the list in gtest's result output, so it can be read from a report as well as from
    // the printed line. A growing list does not fail the test; it has to be noticed by comparing
    // runs.
    RecordProperty("missing", names);
    std::printf("%zu of %zu forms reported as missing: %s\n", missing.size(), insts.size(),
                names.c_str());
}
