// The GCN-to-IR translator: small programs assembled by LLVM, translated into
// one IR block, against the expected IR text beside them (one table per
// handler family); the operand accessors on decoded operands; the prologue
// through BuildASL; number conversions; missing opcodes.
#include <bit>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gcn_asm.h"
#include "gcn_translate_fixture.h"
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/ir/reinterpret.h"
#include "support/refusal.h"

namespace {

using namespace Shader;
using namespace Shader::Gcn;
using gcn_test::BlockText;
using gcn_test::GoldenCase;
using gcn_test::Harness;
using gcn_test::TranslateTest;

// ---- Scalar ALU -----------------------------------------------------------------------------

const GoldenCase kScalarAluCases[] = {
    {"add with carry out, then add with carry in and out",
     "s_add_u32 s0, s1, s2\ns_addc_u32 s3, s4, s5",
     R"(%1     = GetScalarRegister SGPR1 (uses: 2)
%2     = GetScalarRegister SGPR2 (uses: 1)
%3     = IAdd32 %1, %2 (uses: 2)
         SetScalarRegister SGPR0, %3
%4     = ULessThan32 %3, %1 (uses: 1)
         SetScc %4
%5     = GetScalarRegister SGPR4 (uses: 2)
%6     = GetScalarRegister SGPR5 (uses: 1)
%7     = GetScc (uses: 1)
%8     = SelectU32 %7, #1, #0 (uses: 1)
%9     = IAdd32 %5, %6 (uses: 3)
%10    = IAdd32 %9, %8 (uses: 2)
         SetScalarRegister SGPR3, %10
%11    = ULessThan32 %9, %5 (uses: 1)
%12    = ULessThan32 %10, %9 (uses: 1)
%13    = LogicalOr %11, %12 (uses: 1)
         SetScc %13
)"},
    {"signed add and subtract overflow", "s_add_i32 s0, s1, 1\ns_sub_i32 s2, s3, s4",
     R"(%1     = GetScalarRegister SGPR1 (uses: 2)
%2     = IAdd32 %1, #1 (uses: 2)
         SetScalarRegister SGPR0, %2
%3     = ShiftRightLogical32 %1, #31 (uses: 2)
%4     = ShiftRightLogical32 #1, #31 (uses: 1)
%5     = ShiftRightLogical32 %2, #31 (uses: 1)
%6     = IEqual32 %3, %4 (uses: 1)
%7     = INotEqual32 %3, %5 (uses: 1)
%8     = LogicalAnd %6, %7 (uses: 1)
         SetScc %8
%9     = GetScalarRegister SGPR3 (uses: 2)
%10    = GetScalarRegister SGPR4 (uses: 2)
%11    = ISub32 %9, %10 (uses: 2)
         SetScalarRegister SGPR2, %11
%12    = ShiftRightLogical32 %9, #31 (uses: 2)
%13    = ShiftRightLogical32 %10, #31 (uses: 1)
%14    = ShiftRightLogical32 %11, #31 (uses: 1)
%15    = INotEqual32 %12, %13 (uses: 1)
%16    = INotEqual32 %12, %14 (uses: 1)
%17    = LogicalAnd %15, %16 (uses: 1)
         SetScc %17
)"},
    {"subtract with borrow", "s_subb_u32 s0, s1, s2",
     R"(%1     = GetScalarRegister SGPR1 (uses: 2)
%2     = GetScalarRegister SGPR2 (uses: 2)
%3     = GetScc (uses: 1)
%4     = SelectU32 %3, #1, #0 (uses: 2)
%5     = ISub32 %1, %2 (uses: 2)
%6     = ISub32 %5, %4 (uses: 1)
         SetScalarRegister SGPR0, %6
%7     = ULessThan32 %1, %2 (uses: 1)
%8     = ULessThan32 %5, %4 (uses: 1)
%9     = LogicalOr %7, %8 (uses: 1)
         SetScc %9
)"},
    {"min and max set SCC only for a strictly chosen first source",
     "s_min_i32 s0, s1, s2\ns_max_u32 s3, s4, 7",
     R"(%1     = GetScalarRegister SGPR1 (uses: 2)
%2     = GetScalarRegister SGPR2 (uses: 2)
%3     = SMin32 %1, %2 (uses: 1)
         SetScalarRegister SGPR0, %3
%4     = SLessThan32 %1, %2 (uses: 1)
         SetScc %4
%5     = GetScalarRegister SGPR4 (uses: 2)
%6     = UMax32 %5, #7 (uses: 1)
         SetScalarRegister SGPR3, %6
%7     = UGreaterThan32 %5, #7 (uses: 1)
         SetScc %7
)"},
    {"AND, ANDN2, NAND and OR, XOR, NOT of 32-bit values",
     "s_andn2_b32 s0, s1, s2\ns_nand_b32 s3, s4, s5\ns_xor_b32 s6, s7, 0x80\ns_not_b32 s8, s9",
     R"(%1     = GetScalarRegister SGPR1 (uses: 1)
%2     = GetScalarRegister SGPR2 (uses: 1)
%3     = BitwiseNot32 %2 (uses: 1)
%4     = BitwiseAnd32 %1, %3 (uses: 2)
         SetScalarRegister SGPR0, %4
%5     = INotEqual32 %4, #0 (uses: 1)
         SetScc %5
%6     = GetScalarRegister SGPR4 (uses: 1)
%7     = GetScalarRegister SGPR5 (uses: 1)
%8     = BitwiseAnd32 %6, %7 (uses: 1)
%9     = BitwiseNot32 %8 (uses: 2)
         SetScalarRegister SGPR3, %9
%10    = INotEqual32 %9, #0 (uses: 1)
         SetScc %10
%11    = GetScalarRegister SGPR7 (uses: 1)
%12    = BitwiseXor32 %11, #128 (uses: 2)
         SetScalarRegister SGPR6, %12
%13    = INotEqual32 %12, #0 (uses: 1)
         SetScc %13
%14    = GetScalarRegister SGPR9 (uses: 1)
%15    = BitwiseNot32 %14 (uses: 2)
         SetScalarRegister SGPR8, %15
%16    = INotEqual32 %15, #0 (uses: 1)
         SetScc %16
)"},
    {"shifts mask their count",
     "s_lshl_b32 s0, s1, s2\ns_ashr_i32 s3, s4, 33\ns_lshl_b64 s[6:7], s[8:9], s10",
     R"(%1     = GetScalarRegister SGPR1 (uses: 1)
%2     = GetScalarRegister SGPR2 (uses: 1)
%3     = BitwiseAnd32 %2, #31 (uses: 1)
%4     = ShiftLeftLogical32 %1, %3 (uses: 2)
         SetScalarRegister SGPR0, %4
%5     = INotEqual32 %4, #0 (uses: 1)
         SetScc %5
%6     = GetScalarRegister SGPR4 (uses: 1)
%7     = BitwiseAnd32 #33, #31 (uses: 1)
%8     = ShiftRightArithmetic32 %6, %7 (uses: 2)
         SetScalarRegister SGPR3, %8
%9     = INotEqual32 %8, #0 (uses: 1)
         SetScc %9
%10    = GetScalarRegister SGPR8 (uses: 1)
%11    = GetScalarRegister SGPR9 (uses: 1)
%12    = CompositeConstructU32x2 %10, %11 (uses: 1)
%13    = PackUint2x32 %12 (uses: 1)
%14    = GetScalarRegister SGPR10 (uses: 1)
%15    = BitwiseAnd32 %14, #63 (uses: 1)
%16    = ShiftLeftLogical64 %13, %15 (uses: 2)
%17    = UnpackUint2x32 %16 (uses: 2)
%18    = CompositeExtractU32x2 %17, #1 (uses: 1)
         SetScalarRegister SGPR7, %18
%19    = CompositeExtractU32x2 %17, #0 (uses: 1)
         SetScalarRegister SGPR6, %19
%20    = INotEqual64 %16, #0 (uses: 1)
         SetScc %20
)"},
    {"bit fields",
     "s_bfe_u32 s0, s1, s2\ns_bfe_i32 s3, s4, 0x80004\ns_bfm_b32 s5, 4, 8\ns_bitset1_b32 s6, s7",
     R"(%1     = GetScalarRegister SGPR1 (uses: 1)
%2     = GetScalarRegister SGPR2 (uses: 2)
%3     = BitwiseAnd32 %2, #31 (uses: 2)
%4     = BitFieldUExtract %2, #16, #7 (uses: 1)
%5     = ISub32 #32, %3 (uses: 1)
%6     = UMin32 %4, %5 (uses: 1)
%7     = BitFieldUExtract %1, %3, %6 (uses: 2)
         SetScalarRegister SGPR0, %7
%8     = INotEqual32 %7, #0 (uses: 1)
         SetScc %8
%9     = GetScalarRegister SGPR4 (uses: 1)
%10    = BitwiseAnd32 #524292, #31 (uses: 2)
%11    = BitFieldUExtract #524292, #16, #7 (uses: 1)
%12    = ISub32 #32, %10 (uses: 1)
%13    = UMin32 %11, %12 (uses: 1)
%14    = BitFieldSExtract %9, %10, %13 (uses: 2)
         SetScalarRegister SGPR3, %14
%15    = INotEqual32 %14, #0 (uses: 1)
         SetScc %15
%16    = BitwiseAnd32 #4, #31 (uses: 1)
%17    = ShiftLeftLogical32 #1, %16 (uses: 1)
%18    = ISub32 %17, #1 (uses: 1)
%19    = BitwiseAnd32 #8, #31 (uses: 1)
%20    = ShiftLeftLogical32 %18, %19 (uses: 1)
         SetScalarRegister SGPR5, %20
%21    = GetScalarRegister SGPR6 (uses: 1)
%22    = GetScalarRegister SGPR7 (uses: 1)
%23    = BitFieldUExtract %22, #0, #5 (uses: 1)
%24    = BitFieldInsert %21, #1, %23, #1 (uses: 1)
         SetScalarRegister SGPR6, %24
)"},
    {"bit counts and scans",
     "s_bcnt1_i32_b64 s0, s[2:3]\ns_ff1_i32_b64 s4, vcc\ns_flbit_i32_b32 s5, s6\n"
     "s_flbit_i32_b64 s7, s[8:9]\ns_brev_b32 s10, s11",
     R"(%1     = GetScalarRegister SGPR2 (uses: 1)
%2     = GetScalarRegister SGPR3 (uses: 1)
%3     = CompositeConstructU32x2 %1, %2 (uses: 1)
%4     = PackUint2x32 %3 (uses: 1)
%5     = BitCount64 %4 (uses: 2)
         SetScalarRegister SGPR0, %5
%6     = INotEqual32 %5, #0 (uses: 1)
         SetScc %6
%7     = GetVccLo (uses: 1)
%8     = GetVccHi (uses: 1)
%9     = CompositeConstructU32x2 %7, %8 (uses: 1)
%10    = PackUint2x32 %9 (uses: 1)
%11    = FindILsb64 %10 (uses: 1)
         SetScalarRegister SGPR4, %11
%12    = GetScalarRegister SGPR6 (uses: 2)
%13    = FindUMsb32 %12 (uses: 1)
%14    = ISub32 #31, %13 (uses: 1)
%15    = INotEqual32 %12, #0 (uses: 1)
%16    = SelectU32 %15, %14, #4294967295 (uses: 1)
         SetScalarRegister SGPR5, %16
%17    = GetScalarRegister SGPR8 (uses: 1)
%18    = GetScalarRegister SGPR9 (uses: 1)
%19    = CompositeConstructU32x2 %17, %18 (uses: 1)
%20    = PackUint2x32 %19 (uses: 2)
%21    = FindUMsb64 %20 (uses: 1)
%22    = ISub32 #63, %21 (uses: 1)
%23    = INotEqual64 %20, #0 (uses: 1)
%24    = SelectU32 %23, %22, #4294967295 (uses: 1)
         SetScalarRegister SGPR7, %24
%25    = GetScalarRegister SGPR11 (uses: 1)
%26    = BitReverse32 %25 (uses: 1)
         SetScalarRegister SGPR10, %26
)"},
    {"lane-mask logic writes SCC before the destination",
     "s_and_b64 s[0:1], s[2:3], vcc\ns_orn2_b64 exec, exec, s[4:5]\ns_xnor_b64 vcc, s[6:7], 0\n"
     "s_not_b64 s[8:9], s[10:11]\ns_cselect_b64 s[12:13], -1, 0",
     R"(%1     = GetThreadBitScalarReg SGPR2 (uses: 1)
%2     = GetVcc (uses: 1)
%3     = LogicalAnd %1, %2 (uses: 2)
%4     = GetVccLo (uses: 1)
%5     = GetVccHi (uses: 1)
%6     = GetScalarRegister SGPR2 (uses: 1)
%7     = GetScalarRegister SGPR3 (uses: 1)
%8     = BitwiseAnd32 %6, %4 (uses: 1)
%9     = BitwiseAnd32 %7, %5 (uses: 1)
         SetScc %3
         SetThreadBitScalarReg SGPR0, %3
         SetScalarRegister SGPR0, %8
         SetScalarRegister SGPR1, %9
%10    = GetExec (uses: 1)
%11    = GetThreadBitScalarReg SGPR4 (uses: 1)
%12    = LogicalNot %11 (uses: 1)
%13    = LogicalOr %10, %12 (uses: 2)
         SetScc %13
         SetExec %13
%14    = GetThreadBitScalarReg SGPR6 (uses: 1)
%15    = LogicalXor %14, #false (uses: 1)
%16    = LogicalNot %15 (uses: 2)
%17    = GetScalarRegister SGPR6 (uses: 1)
%18    = GetScalarRegister SGPR7 (uses: 1)
%19    = BitwiseXor32 %17, #0 (uses: 1)
%20    = BitwiseXor32 %18, #0 (uses: 1)
%21    = BitwiseNot32 %19 (uses: 1)
%22    = BitwiseNot32 %20 (uses: 1)
         SetScc %16
         SetVcc %16
         SetVccLo %21
         SetVccHi %22
%23    = GetThreadBitScalarReg SGPR10 (uses: 1)
%24    = LogicalNot %23 (uses: 2)
%25    = GetScalarRegister SGPR10 (uses: 1)
%26    = GetScalarRegister SGPR11 (uses: 1)
%27    = BitwiseNot32 %25 (uses: 1)
%28    = BitwiseNot32 %26 (uses: 1)
         SetScc %24
         SetThreadBitScalarReg SGPR8, %24
         SetScalarRegister SGPR8, %27
         SetScalarRegister SGPR9, %28
%29    = GetScc (uses: 2)
%30    = SelectU32 %29, #4294967295, #0 (uses: 1)
%31    = SelectU32 %29, #4294967295, #0 (uses: 1)
%32    = GetScc (uses: 1)
%33    = SelectU1 %32, #true, #false (uses: 1)
         SetThreadBitScalarReg SGPR12, %33
         SetScalarRegister SGPR12, %30
         SetScalarRegister SGPR13, %31
)"},
    {"save-exec forms", "s_and_saveexec_b64 s[0:1], vcc\ns_orn2_saveexec_b64 s[2:3], s[4:5]",
     R"(%1     = GetExec (uses: 2)
%2     = GetVcc (uses: 1)
         SetThreadBitScalarReg SGPR0, %1
%3     = GetExec (uses: 1)
%4     = Ballot %3 (uses: 2)
%5     = CompositeExtractU32x4 %4, #0 (uses: 1)
%6     = CompositeExtractU32x4 %4, #1 (uses: 1)
         SetScalarRegister SGPR0, %5
         SetScalarRegister SGPR1, %6
%7     = LogicalAnd %1, %2 (uses: 2)
         SetExec %7
         SetScc %7
%8     = GetExec (uses: 2)
%9     = GetThreadBitScalarReg SGPR4 (uses: 1)
         SetThreadBitScalarReg SGPR2, %8
%10    = GetExec (uses: 1)
%11    = Ballot %10 (uses: 2)
%12    = CompositeExtractU32x4 %11, #0 (uses: 1)
%13    = CompositeExtractU32x4 %11, #1 (uses: 1)
         SetScalarRegister SGPR2, %12
         SetScalarRegister SGPR3, %13
%14    = LogicalNot %8 (uses: 1)
%15    = LogicalOr %14, %9 (uses: 2)
         SetExec %15
         SetScc %15
)"},
    {"32-bit moves: EXEC halves as their ballot words, the low half also as the lane bit; "
     "inline and literal constants",
     "s_mov_b32 s0, exec_lo\ns_mov_b32 s1, exec_hi\ns_mov_b32 m0, -1\ns_mov_b32 s2, 0.5\n"
     "s_mov_b32 s3, 0x12345678\ns_cselect_b32 s4, scc, s5",
     R"(%1     = GetExec (uses: 1)
         SetThreadBitScalarReg SGPR0, %1
%2     = GetExec (uses: 1)
%3     = Ballot %2 (uses: 2)
%4     = CompositeExtractU32x4 %3, #0 (uses: 1)
%5     = CompositeExtractU32x4 %3, #1 (uses: 0)
         SetScalarRegister SGPR0, %4
%6     = GetExec (uses: 1)
%7     = Ballot %6 (uses: 2)
%8     = CompositeExtractU32x4 %7, #0 (uses: 0)
%9     = CompositeExtractU32x4 %7, #1 (uses: 1)
         SetScalarRegister SGPR1, %9
         SetM0 #4294967295
         SetScalarRegister SGPR2, #1056964608
         SetScalarRegister SGPR3, #305419896
%10    = GetScc (uses: 1)
%11    = SelectU32 %10, #1, #0 (uses: 1)
%12    = GetScalarRegister SGPR5 (uses: 1)
%13    = GetScc (uses: 1)
%14    = SelectU32 %13, %11, %12 (uses: 1)
         SetScalarRegister SGPR4, %14
)"},
    {"a word written to a half of EXEC gives the lanes of that half their bit; read, a half is "
     "the ballot of the lane bits",
     "s_mov_b32 exec_lo, s0\ns_mov_b32 exec_hi, 0\ns_and_b32 exec_lo, exec_lo, s1\n"
     "s_mov_b32 vcc_lo, exec_hi",
     R"(%1     = GetScalarRegister SGPR0 (uses: 1)
%2     = LaneId (uses: 2)
%3     = ULessThan32 %2, #32 (uses: 1)
%4     = BitwiseAnd32 %2, #31 (uses: 1)
%5     = BitFieldUExtract %1, %4, #1 (uses: 1)
%6     = INotEqual32 %5, #0 (uses: 1)
%7     = GetExec (uses: 1)
%8     = SelectU1 %3, %6, %7 (uses: 1)
         SetExec %8
%9     = LaneId (uses: 2)
%10    = UGreaterThanEqual32 %9, #32 (uses: 1)
%11    = BitwiseAnd32 %9, #31 (uses: 1)
%12    = BitFieldUExtract #0, %11, #1 (uses: 1)
%13    = INotEqual32 %12, #0 (uses: 1)
%14    = GetExec (uses: 1)
%15    = SelectU1 %10, %13, %14 (uses: 1)
         SetExec %15
%16    = GetExec (uses: 1)
%17    = Ballot %16 (uses: 2)
%18    = CompositeExtractU32x4 %17, #0 (uses: 1)
%19    = CompositeExtractU32x4 %17, #1 (uses: 0)
%20    = GetScalarRegister SGPR1 (uses: 1)
%21    = BitwiseAnd32 %18, %20 (uses: 2)
%22    = LaneId (uses: 2)
%23    = ULessThan32 %22, #32 (uses: 1)
%24    = BitwiseAnd32 %22, #31 (uses: 1)
%25    = BitFieldUExtract %21, %24, #1 (uses: 1)
%26    = INotEqual32 %25, #0 (uses: 1)
%27    = GetExec (uses: 1)
%28    = SelectU1 %23, %26, %27 (uses: 1)
         SetExec %28
%29    = INotEqual32 %21, #0 (uses: 1)
         SetScc %29
%30    = GetExec (uses: 1)
%31    = Ballot %30 (uses: 2)
%32    = CompositeExtractU32x4 %31, #0 (uses: 0)
%33    = CompositeExtractU32x4 %31, #1 (uses: 1)
         SetVccLo %33
)"},
    {"64-bit moves carry both representations; a constant reaches the 32-bit values",
     "s_mov_b64 s[4:5], s[2:3]\ns_mov_b64 exec, s[4:5]\ns_mov_b64 s[6:7], 0\n"
     "s_mov_b64 s[8:9], 0x12345678",
     R"(%1     = GetScalarRegister SGPR2 (uses: 1)
%2     = GetScalarRegister SGPR3 (uses: 1)
         SetScalarRegister SGPR4, %1
         SetScalarRegister SGPR5, %2
%3     = GetThreadBitScalarReg SGPR2 (uses: 1)
         SetThreadBitScalarReg SGPR4, %3
%4     = GetThreadBitScalarReg SGPR4 (uses: 1)
         SetExec %4
%5     = UnpackUint2x32 #0 (uses: 2)
%6     = CompositeExtractU32x2 %5, #1 (uses: 1)
         SetScalarRegister SGPR7, %6
%7     = CompositeExtractU32x2 %5, #0 (uses: 1)
         SetScalarRegister SGPR6, %7
         SetThreadBitScalarReg SGPR6, #false
%8     = UnpackUint2x32 #305419896 (uses: 2)
%9     = CompositeExtractU32x2 %8, #1 (uses: 1)
         SetScalarRegister SGPR9, %9
%10    = CompositeExtractU32x2 %8, #0 (uses: 1)
         SetScalarRegister SGPR8, %10
%11    = LaneId (uses: 2)
%12    = ULessThan32 %11, #32 (uses: 1)
%13    = SelectU32 %12, #305419896, #0 (uses: 1)
%14    = BitwiseAnd32 %11, #31 (uses: 1)
%15    = BitFieldUExtract %13, %14, #1 (uses: 1)
%16    = INotEqual32 %15, #0 (uses: 1)
         SetThreadBitScalarReg SGPR8, %16
)"},
    {"compares and bit compares",
     "s_cmp_lg_u32 s0, s1\ns_cmp_ge_i32 s2, -4\ns_bitcmp0_b32 s3, s4\ns_bitcmp1_b64 s[6:7], s8",
     R"(%1     = GetScalarRegister SGPR0 (uses: 1)
%2     = GetScalarRegister SGPR1 (uses: 1)
%3     = INotEqual32 %1, %2 (uses: 1)
         SetScc %3
%4     = GetScalarRegister SGPR2 (uses: 1)
%5     = SGreaterThanEqual32 %4, #4294967292 (uses: 1)
         SetScc %5
%6     = GetScalarRegister SGPR3 (uses: 1)
%7     = GetScalarRegister SGPR4 (uses: 1)
%8     = BitwiseAnd32 %7, #31 (uses: 1)
%9     = ShiftRightLogical32 %6, %8 (uses: 1)
%10    = BitwiseAnd32 %9, #1 (uses: 1)
%11    = IEqual32 %10, #0 (uses: 1)
         SetScc %11
%12    = GetScalarRegister SGPR6 (uses: 1)
%13    = GetScalarRegister SGPR7 (uses: 1)
%14    = CompositeConstructU32x2 %12, %13 (uses: 1)
%15    = PackUint2x32 %14 (uses: 1)
%16    = GetScalarRegister SGPR8 (uses: 1)
%17    = BitwiseAnd32 %16, #63 (uses: 1)
%18    = ShiftRightLogical64 %15, %17 (uses: 1)
%19    = BitwiseAnd64 %18, #1 (uses: 1)
%20    = IEqual64 %19, #1 (uses: 1)
         SetScc %20
)"},
    {"16-bit immediates: unsigned compares zero-extend, the others sign-extend",
     "s_cmpk_eq_u32 s0, 0x8000\ns_cmpk_lt_i32 s1, 0x8000\ns_movk_i32 s2, 0xffff\n"
     "s_cmovk_i32 s3, 0x10\ns_addk_i32 s4, 0x10\ns_mulk_i32 s5, 3",
     R"(%1     = GetScalarRegister SGPR0 (uses: 1)
%2     = IEqual32 %1, #32768 (uses: 1)
         SetScc %2
%3     = GetScalarRegister SGPR1 (uses: 1)
%4     = SLessThan32 %3, #4294934528 (uses: 1)
         SetScc %4
         SetScalarRegister SGPR2, #4294967295
%5     = GetScalarRegister SGPR3 (uses: 1)
%6     = GetScc (uses: 1)
%7     = SelectU32 %6, #16, %5 (uses: 1)
         SetScalarRegister SGPR3, %7
%8     = GetScalarRegister SGPR4 (uses: 2)
%9     = IAdd32 %8, #16 (uses: 2)
         SetScalarRegister SGPR4, %9
%10    = ShiftRightLogical32 %8, #31 (uses: 2)
%11    = ShiftRightLogical32 #16, #31 (uses: 1)
%12    = ShiftRightLogical32 %9, #31 (uses: 1)
%13    = IEqual32 %10, %11 (uses: 1)
%14    = INotEqual32 %10, %12 (uses: 1)
%15    = LogicalAnd %13, %14 (uses: 1)
         SetScc %15
%16    = GetScalarRegister SGPR5 (uses: 1)
%17    = IMul32 %16, #3 (uses: 1)
         SetScalarRegister SGPR5, %17
)"},
    {"absolute values, multiply, WQM of a mask",
     "s_abs_i32 s0, s1\ns_absdiff_i32 s2, s3, s4\ns_mul_i32 s5, s6, s7\ns_wqm_b64 s[8:9], s[10:11]",
     R"(%1     = GetScalarRegister SGPR1 (uses: 1)
%2     = IAbs32 %1 (uses: 2)
         SetScalarRegister SGPR0, %2
%3     = INotEqual32 %2, #0 (uses: 1)
         SetScc %3
%4     = GetScalarRegister SGPR3 (uses: 1)
%5     = GetScalarRegister SGPR4 (uses: 1)
%6     = ISub32 %4, %5 (uses: 1)
%7     = IAbs32 %6 (uses: 2)
         SetScalarRegister SGPR2, %7
%8     = INotEqual32 %7, #0 (uses: 1)
         SetScc %8
%9     = GetScalarRegister SGPR6 (uses: 1)
%10    = GetScalarRegister SGPR7 (uses: 1)
%11    = IMul32 %9, %10 (uses: 1)
         SetScalarRegister SGPR5, %11
)"},
};

// Each case is compared as text, so emission order and use counts are part of what is tested: a
// value that is computed but never read must appear with "uses: 0", as the unused EXEC half does
// in the move cases. Operations on two constants stay unfolded: the count 33 of s_ashr_i32 is
// printed as BitwiseAnd32 #33, #31, which is 1. The field 0x80004 of s_bfe_i32 (524292) means
// offset 4 and width 8; the width is capped at 32 - 4 = 28 and stays 8.
TEST_F(TranslateTest, ScalarAlu) {
    // Carry and borrow are derived by comparison, which is why the sources show several uses. For
    // s_addc_u32 the two partial sums are tested in turn: 0xFFFFFFFF + 0 + 1 does not wrap in the
    // first sum but does in the second, so SCC is the OR of both tests. For signed overflow only
    // the sign bits matter: in an addition, equal source signs with a different result sign; in a
    // subtraction, different source signs with a result sign unlike the first source.
    RUN_GOLDEN_TABLE(kScalarAluCases, Harness{});
}

// ---- Scalar memory --------------------------------------------------------------------------

const GoldenCase kScalarMemoryCases[] = {
    {"immediate dword offset", "s_load_dwordx2 s[4:5], s[2:3], 0x10",
     R"(%1     = GetScalarRegister SGPR2 (uses: 1)
%2     = GetScalarRegister SGPR3 (uses: 1)
%3     = CompositeConstructU32x2 %1, %2 (uses: 2)
%4     = IAdd32 #16, #0 (uses: 1)
%5     = ReadConst (flags=0x0)  %3, %4 (uses: 1)
         SetScalarRegister SGPR4, %5
%6     = IAdd32 #16, #1 (uses: 1)
%7     = ReadConst (flags=0x0)  %3, %6 (uses: 1)
         SetScalarRegister SGPR5, %7
)"},
    {"byte offset in a register becomes a dword offset", "s_buffer_load_dword s0, s[4:7], s8",
     R"(%1     = GetScalarRegister SGPR8 (uses: 1)
%2     = ShiftRightLogical32 %1, #2 (uses: 1)
%3     = GetScalarRegister SGPR4 (uses: 1)
%4     = GetScalarRegister SGPR5 (uses: 1)
%5     = GetScalarRegister SGPR6 (uses: 1)
%6     = GetScalarRegister SGPR7 (uses: 1)
%7     = CompositeConstructU32x4 %3, %4, %5, %6 (uses: 1)
%8     = IAdd32 %2, #0 (uses: 1)
%9     = ReadConstBuffer %7, %8 (uses: 1)
         SetScalarRegister SGPR0, %9
)"},
    {"literal dword offset", "s_buffer_load_dword s0, s[4:7], 0x1ff",
     R"(%1     = GetScalarRegister SGPR4 (uses: 1)
%2     = GetScalarRegister SGPR5 (uses: 1)
%3     = GetScalarRegister SGPR6 (uses: 1)
%4     = GetScalarRegister SGPR7 (uses: 1)
%5     = CompositeConstructU32x4 %1, %2, %3, %4 (uses: 1)
%6     = IAdd32 #511, #0 (uses: 1)
%7     = ReadConstBuffer %5, %6 (uses: 1)
         SetScalarRegister SGPR0, %7
)"},
    {"byte offset in M0", "s_load_dword s0, s[2:3], m0",
     R"(%1     = GetM0 (uses: 1)
%2     = ShiftRightLogical32 %1, #2 (uses: 1)
%3     = GetScalarRegister SGPR2 (uses: 1)
%4     = GetScalarRegister SGPR3 (uses: 1)
%5     = CompositeConstructU32x2 %3, %4 (uses: 1)
%6     = IAdd32 %2, #0 (uses: 1)
%7     = ReadConst (flags=0x0)  %5, %6 (uses: 1)
         SetScalarRegister SGPR0, %7
)"},
    {"byte offset in VCC's low half", "s_buffer_load_dword s0, s[4:7], vcc_lo",
     R"(%1     = GetVccLo (uses: 1)
%2     = ShiftRightLogical32 %1, #2 (uses: 1)
%3     = GetScalarRegister SGPR4 (uses: 1)
%4     = GetScalarRegister SGPR5 (uses: 1)
%5     = GetScalarRegister SGPR6 (uses: 1)
%6     = GetScalarRegister SGPR7 (uses: 1)
%7     = CompositeConstructU32x4 %3, %4, %5, %6 (uses: 1)
%8     = IAdd32 %2, #0 (uses: 1)
%9     = ReadConstBuffer %7, %8 (uses: 1)
         SetScalarRegister SGPR0, %9
)"},
    {"address in VCC, result into VCC", "s_load_dwordx2 vcc, vcc, 0x4",
     R"(%1     = GetVccLo (uses: 1)
%2     = GetVccHi (uses: 1)
%3     = CompositeConstructU32x2 %1, %2 (uses: 2)
%4     = IAdd32 #4, #0 (uses: 1)
%5     = ReadConst (flags=0x0)  %3, %4 (uses: 1)
         SetVccLo %5
%6     = IAdd32 #4, #1 (uses: 1)
%7     = ReadConst (flags=0x0)  %3, %6 (uses: 1)
         SetVccHi %7
)"},
};

// The unit of the offset depends on where it comes from. An immediate or literal counts dwords, so
// 0x10 reaches the IR as #16 and 0x1ff as #511. An offset in a scalar register, M0 or the low half
// of VCC counts bytes and is shifted right by 2 first, so byte 64 would also give dword 16. A load
// of several dwords emits one read per dword, adding #0, #1 and so on, and stores each result
// before the next read.
TEST_F(TranslateTest, ScalarMemory) {
    // Loads through a two-register address use ReadConst, and buffer loads through a four-register
    // descriptor use ReadConstBuffer. The address words are read once and shared by the dwords of
    // a load. That matters in the VCC case, where the first result overwrites the low address word
    // before the second read: both reads use the composite built beforehand.
    RUN_GOLDEN_TABLE(kScalarMemoryCases, Harness{});
}

// ---- Scalar flow control --------------------------------------------------------------------

const GoldenCase kScalarFlowCases[] = {
    {"waits, no-ops and branches emit nothing",
     "s_waitcnt lgkmcnt(0)\ns_nop 0\ns_branch 0\ns_cbranch_scc1 0\ns_endpgm", ""},
    {"program counter of the next instruction", "s_nop 0\ns_getpc_b64 s[4:5]",
     R"(         SetScalarRegister SGPR4, #8
         SetScalarRegister SGPR5, #0
)"},
    {"program counter into VCC", "s_getpc_b64 vcc",
     R"(         SetVccLo #4
         SetVccHi #0
)"},
    {"barrier", "s_barrier", R"(         Barrier
)"},
    {"geometry messages: emit, cut (any stream), done and nop",
     "s_sendmsg sendmsg(MSG_GS, GS_OP_EMIT, 0)\ns_sendmsg sendmsg(MSG_GS, GS_OP_CUT, 1)\n"
     "s_sendmsg sendmsg(MSG_GS_DONE, GS_OP_NOP)\ns_sendmsg 0x2\ns_sendmsg 0x32",
     R"(         EmitVertex
         EmitPrimitive
         EmitVertex
         EmitPrimitive
)"},
    {"priority and trap only warn", "s_setprio 1\ns_trap 2", ""},
};

// The program counter is that of the following instruction, counted in bytes from the start of the
// program. After a 4-byte s_nop, the 4-byte s_getpc_b64 sits at 4 and yields 8; as the first
// instruction it yields 4. The high word is zero. The raw message 0x32 holds message 2 in its low
// bits and operation 3 above them, emit and cut together, so it gives an EmitVertex followed by an
// EmitPrimitive; 0x2 has operation 0 and gives nothing.
TEST_F(TranslateTest, ScalarFlow) {
    RUN_GOLDEN_TABLE(kScalarFlowCases, Harness{});
}

// ---- Export ---------------------------------------------------------------------------------

Harness VertexSetup() {
    // A vertex harness in which the second position export has a meaning of its own for each
    // component. The parameter and first position exports do not need this mapping.
    Harness setup{Stage::Vertex};
    // Entry 0 of the outputs describes the export pos1, not pos0: pos0 goes straight to Position0,
    // so the mapped exports are counted from the one after it.
    auto& position1 = setup.runtime_info.vs_info.outputs[0];
    // One entry per exported component, x to w. The number in a clip or cull name becomes the
    // component index of the attribute: ClipDist2 is written as ClipDistance #2 from z, and
    // CullDist1 as CullDistance #1 from w. None in the y position covers the component that has a
    // source register but no output.
    position1 = {Output::PointSize, Output::None, Output::ClipDist2, Output::CullDist1};
    return setup;
}

// An "off" component is neither read nor written, and those after it keep their own index: param3
// with v4, off, v6, off writes components #0 and #2. An unmapped component of pos1 is different:
// its register is still read and cast, which leaves a value with no uses, and only the
// SetAttribute is missing.
const GoldenCase kVertexExportCases[] = {
    {"position and parameter exports", "exp pos0 v0, v1, v2, v3 done\nexp param3 v4, off, v6, off",
     R"(%1     = GetVectorRegister VGPR0 (uses: 1)
%2     = BitCastF32U32 %1 (uses: 1)
         SetAttribute Position0, %2, #0
%3     = GetVectorRegister VGPR1 (uses: 1)
%4     = BitCastF32U32 %3 (uses: 1)
         SetAttribute Position0, %4, #1
%5     = GetVectorRegister VGPR2 (uses: 1)
%6     = BitCastF32U32 %5 (uses: 1)
         SetAttribute Position0, %6, #2
%7     = GetVectorRegister VGPR3 (uses: 1)
%8     = BitCastF32U32 %7 (uses: 1)
         SetAttribute Position0, %8, #3
%9     = GetVectorRegister VGPR4 (uses: 1)
%10    = BitCastF32U32 %9 (uses: 1)
         SetAttribute Param3, %10, #0
%11    = GetVectorRegister VGPR6 (uses: 1)
%12    = BitCastF32U32 %11 (uses: 1)
         SetAttribute Param3, %12, #2
)"},
    {"Position1 components carry their mapped outputs; an unmapped one is skipped",
     "exp pos1 v0, v1, v2, v3", R"(%1     = GetVectorRegister VGPR0 (uses: 1)
%2     = BitCastF32U32 %1 (uses: 1)
         SetAttribute PointSize, %2, #0
%3     = GetVectorRegister VGPR1 (uses: 1)
%4     = BitCastF32U32 %3 (uses: 0)
%5     = GetVectorRegister VGPR2 (uses: 1)
%6     = BitCastF32U32 %5 (uses: 1)
         SetAttribute ClipDistance, %6, #2
%7     = GetVectorRegister VGPR3 (uses: 1)
%8     = BitCastF32U32 %7 (uses: 1)
         SetAttribute CullDistance, %8, #1
)"},
    {"the valid mask discards nothing outside pixel shaders", "exp param0 v0, off, off, off vm",
     R"(%1     = GetVectorRegister VGPR0 (uses: 1)
%2     = BitCastF32U32 %1 (uses: 1)
         SetAttribute Param0, %2, #0
)"},
};

TEST_F(TranslateTest, VertexExport) {
    // The same mapped harness serves the whole table, since the mapping of pos1 has no effect on
    // the text of the pos0 and parameter cases.
    RUN_GOLDEN_TABLE(kVertexExportCases, VertexSetup());
}

// The reserved export targets (10, 11, 16 to 31; LLVM spells none of them)
// name no attribute: reported like a missing opcode, nothing written.
TEST_F(TranslateTest, ReservedExportTargetsAreReported) {
    // The export is framed by two moves to registers it does not touch. They show that translation
    // carries on after the rejected instruction, and the first one fixes the position of the
    // export in the word list. An ordinary param0 export is assembled because the target field is
    // replaced by hand afterwards.
    GCN_ASSEMBLE_OR_SKIP(assembled,
                         "s_mov_b32 s10, 1\nexp param0 v0, v1, v2, v3\ns_mov_b32 s11, 2");
    // The values cover the edges of the reserved ranges: both members of 10 to 11, then the first,
    // one inside and the last of 16 to 31.
    for (const u32 target : {10u, 11u, 16u, 24u, 31u}) {
        SCOPED_TRACE(target);
        // A fresh copy for each target, so that every patch starts from the words LLVM produced.
        std::vector<u32> words = assembled.Words();
        // The move before the export is a single dword, because 1 is an inline constant, so index
        // 1 is the first dword of the export. Its target is the 6-bit field at bits 4 to 9, and
        // the mask 0x3F0 clears the assembled target before the new one is put in. The shift binds
        // tighter than the OR: target 10 contributes 0xA0. The enable bits in 0 to 3 and the flags
        // above the field stay as assembled.
        words[1] = (words[1] & ~(0x3Fu << 4)) | target << 4;
        // A new harness each time round, because the failure flag checked below is kept in it: a
        // reused one could still carry the flag from the target before.
        Harness setup = VertexSetup();
        ::testing::internal::CaptureStderr();
        // The patched words go through the same decoder as assembled ones, so the test also needs
        // the decoder to accept a reserved target and leave the refusal to the translator.
        const std::string text = Translate(gcn_test::DecodeAll(words), setup);
        // Ends the capture begun just before the translation. GoogleTest permits one stderr
        // capture at a time, so it must end before the next target starts another.
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(setup.info.translation_failed);
        // Only the two moves may remain. Neither a write nor a leftover read of v0 to v3 is
        // allowed, which means the target has to be rejected before the sources of the export are
        // fetched.
        EXPECT_EQ(text,
                  "         SetScalarRegister SGPR10, #1\n         SetScalarRegister SGPR11, #2\n");
        // The message names the instruction class, EXP, since the fault lies in a field of the
        // export and not in an unknown opcode number. The captured log is printed when the text is
        // not found.
        EXPECT_NE(log.find("Unknown opcode EXP"), std::string::npos) << log;
    }
}

// A fragment harness whose colour targets each take a different path through the export code, so
// that one setup serves the whole table. The index of a target matters to the cases: changing the
// record of a target changes the expected text of the mrt export with the same number.
Harness PixelSetup() {
    Harness setup{Stage::Fragment};
    auto& fs = setup.runtime_info.fs_info;
    // Target 0: four 32-bit values, identity swizzle; target 1: A and R of
    // an 8-bit unsigned normalized target with the bias; target 2: four
    // 16-bit floats, swizzled; target 3: format 0.
    fs.color_buffers[0].SetExportFormat(9);
    // Data format, number format and swizzle are set so that nothing changes on the way out: the
    // four components of target 0 reach the attribute in order, with a bit cast and no arithmetic.
    // That makes it the plain reference for the other targets, and the dual-source test relies on
    // it too.
    fs.color_buffers[0].SetDataFormat(AmdGpu::DataFormat::Format32_32_32_32);
    fs.color_buffers[0].SetNumberFormat(AmdGpu::NumberFormat::Float);
    fs.color_buffers[0].swizzle = Vulkan::ColorTargetFormat::Identity();
    // Export format 3 carries two values, and the expected text takes them from the first and
    // fourth sources: v0 goes to component #0 and v3 to component #3, while v1 and v2 are not read
    // at all.
    fs.color_buffers[1].SetExportFormat(3);
    // The 8-bit normalized format is what brings in the bias: the expected text subtracts
    // 7.843138e-06 from each value, which is 0.002 / 255, a five-hundredth of one 8-bit step. The
    // value is lowered just before it is written, after the components have been picked, and the
    // 32-bit and half-float targets have no such subtraction.
    fs.color_buffers[1].SetDataFormat(AmdGpu::DataFormat::Format8_8_8_8);
    fs.color_buffers[1].SetNumberFormat(AmdGpu::NumberFormat::Unorm);
    fs.color_buffers[1].swizzle = Vulkan::ColorTargetFormat::Identity();
    // Format 4 packs two half floats into each register, so the case that uses it exports v0 and
    // v1 in compressed form and unpacks each of them into two components. The number and data
    // formats are left at their defaults.
    fs.color_buffers[2].SetExportFormat(4);
    // The swizzle reverses the first three components. With x and y unpacked from v0 and z and w
    // from v1, output #0 receives z, #1 receives y and #2 receives x. The last entry selects no
    // source component, and w is then expected to stay in #3.
    fs.color_buffers[2].swizzle = {AmdGpu::CompSwizzle{6}, AmdGpu::CompSwizzle{5},
                                   AmdGpu::CompSwizzle{4}, AmdGpu::CompSwizzle{1}};
    // Target 4 is the one with a number conversion. It uses a full 32-bit export format, since the
    // converted integer is passed on as the bit pattern of a float and has to arrive unchanged.
    fs.color_buffers[4].SetExportFormat(9);
    fs.color_buffers[4].SetDataFormat(AmdGpu::DataFormat::Format32);
    fs.color_buffers[4].SetNumberFormat(AmdGpu::NumberFormat::Unorm);
    // Makes the export run the write conversion for 32-bit normalized values: clamp to 0..1,
    // scale, convert to an integer, and cast the bits back to a float for SetAttribute. The same
    // sequence is tested by itself in NumberConversions.
    fs.color_buffers[4].SetNumberConversion(AmdGpu::NumberConversion::Unorm32);
    fs.color_buffers[4].swizzle = Vulkan::ColorTargetFormat::Identity();
    // The depth export has its own format, apart from those of the colour targets. With this one,
    // all four sources of mrtz could be carried, so the limit seen in the case comes from the
    // flags set next.
    fs.z_export_format = 9;
    // Two bits set, and two of the four exported components come through: v0 as Depth and v1 as
    // StencilRef. v2 and v3 are not even read.
    fs.export_flags = 0b0011;
    setup.profile.driver_is_kosmickrisp = true;
    return setup;
}

// With the valid mask, the discard comes first, before any register is read. The reads and casts
// of an export then come before its first SetAttribute, so conversions and swizzles work on values
// already fetched. In the 32-bit normalized case 4294967300 is the printed form of the float 2^32,
// the nearest one to 4294967295. An input of 1.0 therefore scales to 2^32, which no u32 holds, and
// the select replaces that result by 4294967295.
const GoldenCase kPixelExportCases[] = {
    {"valid mask discards lanes outside EXEC before the export", "exp mrt0 v0, v1, v2, v3 vm",
     R"(%1     = GetExec (uses: 1)
%2     = LogicalNot %1 (uses: 1)
         DiscardCond %2
%3     = GetVectorRegister VGPR0 (uses: 1)
%4     = BitCastF32U32 %3 (uses: 1)
%5     = GetVectorRegister VGPR1 (uses: 1)
%6     = BitCastF32U32 %5 (uses: 1)
%7     = GetVectorRegister VGPR2 (uses: 1)
%8     = BitCastF32U32 %7 (uses: 1)
%9     = GetVectorRegister VGPR3 (uses: 1)
%10    = BitCastF32U32 %9 (uses: 1)
         SetAttribute RenderTarget0, %4, #0
         SetAttribute RenderTarget0, %6, #1
         SetAttribute RenderTarget0, %8, #2
         SetAttribute RenderTarget0, %10, #3
)"},
    {"format 3 keeps x and w; the bias lowers 8-bit normalized values", "exp mrt1 v0, v1, v2, v3",
     R"(%1     = GetVectorRegister VGPR0 (uses: 1)
%2     = BitCastF32U32 %1 (uses: 1)
%3     = GetVectorRegister VGPR3 (uses: 1)
%4     = BitCastF32U32 %3 (uses: 1)
%5     = FPSub32 %2, #7.843138e-06 (uses: 1)
         SetAttribute RenderTarget1, %5, #0
%6     = FPSub32 %4, #7.843138e-06 (uses: 1)
         SetAttribute RenderTarget1, %6, #3
)"},
    {"compressed halves with a swizzle", "exp mrt2 v0, v0, v1, v1 compr",
     R"(%1     = GetVectorRegister VGPR0 (uses: 1)
%2     = UnpackHalf2x16 %1 (uses: 2)
%3     = CompositeExtractF32x2 %2, #0 (uses: 1)
%4     = CompositeExtractF32x2 %2, #1 (uses: 1)
%5     = GetVectorRegister VGPR1 (uses: 1)
%6     = UnpackHalf2x16 %5 (uses: 2)
%7     = CompositeExtractF32x2 %6, #0 (uses: 1)
%8     = CompositeExtractF32x2 %6, #1 (uses: 1)
         SetAttribute RenderTarget2, %7, #0
         SetAttribute RenderTarget2, %4, #1
         SetAttribute RenderTarget2, %3, #2
         SetAttribute RenderTarget2, %8, #3
)"},
    {"format 0 writes nothing but still marks the target", "exp mrt3 v0, v1, v2, v3", ""},
    {"32-bit unsigned normalized output goes through the write conversion",
     "exp mrt4 v0, off, off, off", R"(%1     = GetVectorRegister VGPR0 (uses: 1)
%2     = BitCastF32U32 %1 (uses: 1)
%3     = FPClamp32 %2, #0, #1 (uses: 2)
%4     = FPMul32 %3, #4294967300 (uses: 1)
%5     = ConvertU32F32 %4 (uses: 1)
%6     = FPOrdGreaterThanEqual32 %3, #1 (uses: 1)
%7     = SelectU32 %6, #4294967295, %5 (uses: 1)
%8     = BitCastF32U32 %7 (uses: 1)
         SetAttribute RenderTarget4, %8, #0
)"},
    {"depth export keeps the components of the depth mask", "exp mrtz v0, v1, v2, v3",
     R"(%1     = GetVectorRegister VGPR0 (uses: 1)
%2     = BitCastF32U32 %1 (uses: 1)
%3     = GetVectorRegister VGPR1 (uses: 1)
%4     = BitCastF32U32 %3 (uses: 1)
         SetAttribute Depth, %2, #0
         SetAttribute StencilRef, %4, #0
)"},
};

TEST_F(TranslateTest, PixelExport) {
    // Sharing one harness setup is what makes the target number in each source line meaningful:
    // mrt1 means the 8-bit record, mrt2 the swizzled one, and so on.
    RUN_GOLDEN_TABLE(kPixelExportCases, PixelSetup());
}

// Beside the IR, an export leaves a trace in the shader info: one bit for every colour target it
// names. This is checked apart from the table because the golden text cannot show it.
TEST_F(TranslateTest, RenderTargetMask) {
    GCN_ASSEMBLE_OR_SKIP(assembled, "exp mrt1 v0, v1, v2, v3\nexp mrt3 v0, v1, v2, v3");
    // The harness stays a named variable because the result is read from its info after the call;
    // the IR text itself is thrown away.
    Harness setup = PixelSetup();
    (void)Translate(gcn_test::DecodeAll(assembled.Words()), setup);
    // Bit n stands for target n: 1 << 1 for mrt1 and 1 << 3 for mrt3 make 0b1010. Target 3 has
    // export format 0 and writes no attribute, so its bit shows that the mask is set before, or
    // regardless of, the check of the format.
    EXPECT_EQ(setup.info.mrt_mask, 0b1010);
}

// With dual-source blending, the export to target 1 is the second blend source of target 0 and so
// follows the format of target 0. The same instruction is in the table above without blending,
// where it keeps two components and subtracts the bias.
TEST_F(TranslateTest, DualSourceTargetOneUsesRecordZero) {
    GCN_ASSEMBLE_OR_SKIP(assembled, "exp mrt1 v0, v1, v2, v3");
    Harness setup = PixelSetup();
    // The only difference from the table's harness. It has to be set before the translation, which
    // picks the record while it handles the export.
    setup.runtime_info.fs_info.dual_source_blend = true;
    const std::string text = Translate(gcn_test::DecodeAll(assembled.Words()), setup);
    // Record 0 carries four 32-bit values with an identity swizzle, so v0 to v3 all arrive without
    // arithmetic. Only the record changes: the attribute written is still RenderTarget1, which
    // keeps the two sources apart.
    EXPECT_EQ(text, R"(%1     = GetVectorRegister VGPR0 (uses: 1)
%2     = BitCastF32U32 %1 (uses: 1)
%3     = GetVectorRegister VGPR1 (uses: 1)
%4     = BitCastF32U32 %3 (uses: 1)
%5     = GetVectorRegister VGPR2 (uses: 1)
%6     = BitCastF32U32 %5 (uses: 1)
%7     = GetVectorRegister VGPR3 (uses: 1)
%8     = BitCastF32U32 %7 (uses: 1)
         SetAttribute RenderTarget1, %2, #0
         SetAttribute RenderTarget1, %4, #1
         SetAttribute RenderTarget1, %6, #2
         SetAttribute RenderTarget1, %8, #3
)") << text;
}

// ---- Vector comparisons ---------------------------------------------------------------------

const GoldenCase kVectorCompareCases[] = {
    {"ordered compare into VCC; a negated one is the unordered opposite",
     "v_cmp_lt_f32 vcc, v0, v1\nv_cmp_nge_f32_e64 s[0:1], v0, v1\nv_cmp_nlg_f32 vcc, 1.0, v2",
     R"(%1     = GetVectorRegister VGPR0 (uses: 1)
%2     = BitCastF32U32 %1 (uses: 1)
%3     = GetVectorRegister VGPR1 (uses: 1)
%4     = BitCastF32U32 %3 (uses: 1)
%5     = FPOrdLessThan32 %2, %4 (uses: 1)
%6     = GetExec (uses: 1)
%7     = LogicalAnd %5, %6 (uses: 2)
         SetVcc %7
%8     = Ballot %7 (uses: 2)
%9     = CompositeExtractU32x4 %8, #0 (uses: 1)
%10    = CompositeExtractU32x4 %8, #1 (uses: 1)
         SetVccLo %9
         SetVccHi %10
%11    = GetVectorRegister VGPR0 (uses: 1)
%12    = BitCastF32U32 %11 (uses: 1)
%13    = GetVectorRegister VGPR1 (uses: 1)
%14    = BitCastF32U32 %13 (uses: 1)
%15    = FPUnordLessThan32 %12, %14 (uses: 1)
%16    = GetExec (uses: 1)
%17    = LogicalAnd %15, %16 (uses: 2)
         SetThreadBitScalarReg SGPR0, %17
%18    = Ballot %17 (uses: 2)
%19    = CompositeExtractU32x4 %18, #0 (uses: 1)
%20    = CompositeExtractU32x4 %18, #1 (uses: 1)
         SetScalarRegister SGPR0, %19
         SetScalarRegister SGPR1, %20
%21    = GetVectorRegister VGPR2 (uses: 1)
%22    = BitCastF32U32 %21 (uses: 1)
%23    = FPUnordEqual32 #1, %22 (uses: 1)
%24    = GetExec (uses: 1)
%25    = LogicalAnd %23, %24 (uses: 2)
         SetVcc %25
%26    = Ballot %25 (uses: 2)
%27    = CompositeExtractU32x4 %26, #0 (uses: 1)
%28    = CompositeExtractU32x4 %26, #1 (uses: 1)
         SetVccLo %27
         SetVccHi %28
)"},
    {"exec-setting forms leave inactive lanes inactive",
     "v_cmpx_gt_u32 vcc, v0, v1\nv_cmpx_tru_f32 vcc, v0, v1",
     R"(%1     = GetVectorRegister VGPR0 (uses: 1)
%2     = GetVectorRegister VGPR1 (uses: 1)
%3     = UGreaterThan32 %1, %2 (uses: 1)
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
%11    = GetVectorRegister VGPR0 (uses: 1)
%12    = BitCastF32U32 %11 (uses: 0)
%13    = GetVectorRegister VGPR1 (uses: 1)
%14    = BitCastF32U32 %13 (uses: 0)
%15    = GetExec (uses: 1)
%16    = LogicalAnd %15, #true (uses: 2)
         SetExec %16
%17    = GetExec (uses: 1)
%18    = LogicalAnd %16, %17 (uses: 2)
         SetVcc %18
%19    = Ballot %18 (uses: 2)
%20    = CompositeExtractU32x4 %19, #0 (uses: 1)
%21    = CompositeExtractU32x4 %19, #1 (uses: 1)
         SetVccLo %20
         SetVccHi %21
)"},
    {"unordered test and signed integer compare",
     "v_cmp_u_f32 vcc, v0, v1\nv_cmp_gt_i32 vcc, -1, v0",
     R"(%1     = GetVectorRegister VGPR0 (uses: 1)
%2     = BitCastF32U32 %1 (uses: 1)
%3     = GetVectorRegister VGPR1 (uses: 1)
%4     = BitCastF32U32 %3 (uses: 1)
%5     = FPIsNan32 %2 (uses: 1)
%6     = FPIsNan32 %4 (uses: 1)
%7     = LogicalOr %5, %6 (uses: 1)
%8     = GetExec (uses: 1)
%9     = LogicalAnd %7, %8 (uses: 2)
         SetVcc %9
%10    = Ballot %9 (uses: 2)
%11    = CompositeExtractU32x4 %10, #0 (uses: 1)
%12    = CompositeExtractU32x4 %10, #1 (uses: 1)
         SetVccLo %11
         SetVccHi %12
%13    = GetVectorRegister VGPR0 (uses: 1)
%14    = SGreaterThan32 #4294967295, %13 (uses: 1)
%15    = GetExec (uses: 1)
%16    = LogicalAnd %14, %15 (uses: 2)
         SetVcc %16
%17    = Ballot %16 (uses: 2)
%18    = CompositeExtractU32x4 %17, #0 (uses: 1)
%19    = CompositeExtractU32x4 %17, #1 (uses: 1)
         SetVccLo %18
         SetVccHi %19
)"},
    {"64-bit float compare", "v_cmp_lt_f64 vcc, v[0:1], v[2:3]",
     R"(%1     = GetVectorRegister VGPR0 (uses: 1)
%2     = GetVectorRegister VGPR1 (uses: 1)
%3     = CompositeConstructU32x2 %1, %2 (uses: 1)
%4     = PackDouble2x32 %3 (uses: 1)
%5     = GetVectorRegister VGPR2 (uses: 1)
%6     = GetVectorRegister VGPR3 (uses: 1)
%7     = CompositeConstructU32x2 %5, %6 (uses: 1)
%8     = PackDouble2x32 %7 (uses: 1)
%9     = FPOrdLessThan64 %4, %8 (uses: 1)
%10    = GetExec (uses: 1)
%11    = LogicalAnd %9, %10 (uses: 2)
         SetVcc %11
%12    = Ballot %11 (uses: 2)
%13    = CompositeExtractU32x4 %12, #0 (uses: 1)
%14    = CompositeExtractU32x4 %12, #1 (uses: 1)
         SetVccLo %13
         SetVccHi %14
)"},
    {"lane-mask compares against 0 and -1",
     "v_cmp_eq_u64_e64 s[0:1], vcc, 0\nv_cmp_ne_u64_e64 s[0:1], s[2:3], -1\n"
     "v_cmp_gt_u64_e64 vcc, s[2:3], 0",
     R"(%1     = GetVcc (uses: 1)
%2     = LogicalNot %1 (uses: 1)
%3     = GetExec (uses: 1)
%4     = LogicalAnd %2, %3 (uses: 2)
         SetThreadBitScalarReg SGPR0, %4
%5     = Ballot %4 (uses: 2)
%6     = CompositeExtractU32x4 %5, #0 (uses: 1)
%7     = CompositeExtractU32x4 %5, #1 (uses: 1)
         SetScalarRegister SGPR0, %6
         SetScalarRegister SGPR1, %7
%8     = GetThreadBitScalarReg SGPR2 (uses: 1)
%9     = LogicalNot %8 (uses: 1)
%10    = GetExec (uses: 1)
%11    = LogicalAnd %9, %10 (uses: 2)
         SetThreadBitScalarReg SGPR0, %11
%12    = Ballot %11 (uses: 2)
%13    = CompositeExtractU32x4 %12, #0 (uses: 1)
%14    = CompositeExtractU32x4 %12, #1 (uses: 1)
         SetScalarRegister SGPR0, %13
         SetScalarRegister SGPR1, %14
%15    = GetThreadBitScalarReg SGPR2 (uses: 1)
%16    = GroupAny %15 (uses: 1)
%17    = GetExec (uses: 1)
%18    = LogicalAnd %16, %17 (uses: 2)
         SetVcc %18
%19    = Ballot %18 (uses: 2)
%20    = CompositeExtractU32x4 %19, #0 (uses: 1)
%21    = CompositeExtractU32x4 %19, #1 (uses: 1)
         SetVccLo %20
         SetVccHi %21
)"},
    {"class tests: negative denormals and zero from the bits, NaN, the negative classes (not +0.0)",
     "v_cmp_class_f32_e64 vcc, v0, 48\nv_cmp_class_f32_e64 s[0:1], v0, 3\n"
     "v_cmp_class_f32_e64 s[2:3], v0, 0x3c",
     R"(%1     = GetVectorRegister VGPR0 (uses: 1)
%2     = BitCastF32U32 %1 (uses: 1)
%3     = BitCastU32F32 %2 (uses: 4)
%4     = BitFieldUExtract %3, #23, #8 (uses: 2)
%5     = BitwiseAnd32 %3, #8388607 (uses: 1)
%6     = INotEqual32 %5, #0 (uses: 3)
%7     = LogicalNot %6 (uses: 2)
%8     = SLessThan32 %3, #0 (uses: 5)
%9     = LogicalNot %8 (uses: 4)
%10    = IEqual32 %4, #255 (uses: 3)
%11    = IEqual32 %4, #0 (uses: 3)
%12    = LogicalAnd %10, %6 (uses: 2)
%13    = BitwiseAnd32 %3, #4194304 (uses: 1)
%14    = INotEqual32 %13, #0 (uses: 2)
%15    = LogicalAnd %10, %7 (uses: 2)
%16    = LogicalAnd %11, %7 (uses: 2)
%17    = LogicalAnd %11, %6 (uses: 2)
%18    = LogicalOr %10, %11 (uses: 1)
%19    = LogicalNot %18 (uses: 2)
%20    = LogicalNot %14 (uses: 1)
%21    = LogicalAnd %12, %20 (uses: 0)
%22    = LogicalAnd %12, %14 (uses: 0)
%23    = LogicalAnd %8, %15 (uses: 0)
%24    = LogicalAnd %9, %15 (uses: 0)
%25    = LogicalAnd %8, %19 (uses: 0)
%26    = LogicalAnd %9, %19 (uses: 0)
%27    = LogicalAnd %8, %17 (uses: 1)
%28    = LogicalAnd %9, %17 (uses: 0)
%29    = LogicalAnd %8, %16 (uses: 1)
%30    = LogicalAnd %9, %16 (uses: 0)
%31    = LogicalOr %27, %29 (uses: 1)
%32    = GetExec (uses: 1)
%33    = LogicalAnd %31, %32 (uses: 2)
         SetVcc %33
%34    = Ballot %33 (uses: 2)
%35    = CompositeExtractU32x4 %34, #0 (uses: 1)
%36    = CompositeExtractU32x4 %34, #1 (uses: 1)
         SetVccLo %35
         SetVccHi %36
%37    = GetVectorRegister VGPR0 (uses: 1)
%38    = BitCastF32U32 %37 (uses: 1)
%39    = FPIsNan32 %38 (uses: 1)
%40    = GetExec (uses: 1)
%41    = LogicalAnd %39, %40 (uses: 2)
         SetThreadBitScalarReg SGPR0, %41
%42    = Ballot %41 (uses: 2)
%43    = CompositeExtractU32x4 %42, #0 (uses: 1)
%44    = CompositeExtractU32x4 %42, #1 (uses: 1)
         SetScalarRegister SGPR0, %43
         SetScalarRegister SGPR1, %44
%45    = GetVectorRegister VGPR0 (uses: 1)
%46    = BitCastF32U32 %45 (uses: 2)
%47    = BitCastU32F32 %46 (uses: 1)
%48    = SLessThan32 %47, #0 (uses: 1)
%49    = FPIsNan32 %46 (uses: 1)
%50    = LogicalNot %49 (uses: 1)
%51    = LogicalAnd %48, %50 (uses: 1)
%52    = GetExec (uses: 1)
%53    = LogicalAnd %51, %52 (uses: 2)
         SetThreadBitScalarReg SGPR2, %53
%54    = Ballot %53 (uses: 2)
%55    = CompositeExtractU32x4 %54, #0 (uses: 1)
%56    = CompositeExtractU32x4 %54, #1 (uses: 1)
         SetScalarRegister SGPR2, %55
         SetScalarRegister SGPR3, %56
)"},
};

// Every comparison result is ANDed with EXEC before it is stored, then stored twice: as the bit of
// the lane, and as the two words of its ballot. A negated float compare becomes the unordered
// opposite, because it has to be true for NaN: "not greater or equal" holds for 1 and 2, and also
// when either value is NaN, so it is FPUnordLessThan32. The exec-setting forms update EXEC first
// and store the mask afterwards, reading EXEC again.
TEST_F(TranslateTest, VectorCompare) {
    // Class masks select by bit. 48 has bits 4 and 5, negative denormal and negative zero, and is
    // answered from the exponent, mantissa and sign bits. 3 is both kinds of NaN and shortens to
    // FPIsNan32. 0x3c is the four negative classes, which shortens to a set sign bit and not NaN;
    // +0.0 fails it because its bits are not below zero as a signed integer. Among the 64-bit mask
    // compares, "greater than 0" asks whether any lane is set, hence the GroupAny.
    RUN_GOLDEN_TABLE(kVectorCompareCases, Harness{});
}

// ---- Vector ALU, two sources ----------------------------------------------------------------

const GoldenCase kVectorTwoSourceCases[] = {
    {"float arithmetic with modifiers; multiply-accumulate reads the destination",
     "v_sub_f32_e64 v0, -v1, |v2|\nv_mac_f32 v3, v4, v5\nv_madmk_f32 v6, v7, 0x40400000, v8",
     R"(%1     = GetVectorRegister VGPR1 (uses: 1)
%2     = BitCastF32U32 %1 (uses: 1)
%3     = FPNeg32 %2 (uses: 1)
%4     = GetVectorRegister VGPR2 (uses: 1)
%5     = BitCastF32U32 %4 (uses: 1)
%6     = FPAbs32 %5 (uses: 1)
%7     = FPSub32 %3, %6 (uses: 1)
%8     = BitCastU32F32 %7 (uses: 1)
         SetVectorRegister VGPR0, %8
%9     = GetVectorRegister VGPR4 (uses: 1)
%10    = BitCastF32U32 %9 (uses: 1)
%11    = GetVectorRegister VGPR5 (uses: 1)
%12    = BitCastF32U32 %11 (uses: 1)
%13    = GetVectorRegister VGPR3 (uses: 1)
%14    = BitCastF32U32 %13 (uses: 1)
%15    = FPFma32 %10, %12, %14 (uses: 1)
%16    = BitCastU32F32 %15 (uses: 1)
         SetVectorRegister VGPR3, %16
%17    = GetVectorRegister VGPR7 (uses: 1)
%18    = BitCastF32U32 %17 (uses: 1)
%19    = GetVectorRegister VGPR8 (uses: 1)
%20    = BitCastF32U32 %19 (uses: 1)
%21    = FPFma32 %18, #3, %20 (uses: 1)
%22    = BitCastU32F32 %21 (uses: 1)
         SetVectorRegister VGPR6, %22
)"},
    {"legacy multiply: a zero factor wins", "v_mul_legacy_f32 v0, 0, v1",
     R"(%1     = GetVectorRegister VGPR1 (uses: 1)
%2     = BitCastF32U32 %1 (uses: 2)
%3     = FPOrdEqual32 #0, #0 (uses: 1)
%4     = FPOrdEqual32 %2, #0 (uses: 1)
%5     = LogicalOr %3, %4 (uses: 1)
%6     = FPMul32 #0, %2 (uses: 1)
%7     = SelectF32 %5, #0, %6 (uses: 1)
%8     = BitCastU32F32 %7 (uses: 1)
         SetVectorRegister VGPR0, %8
)"},
    {"integer operations and reversed shifts mask their count",
     "v_lshlrev_b32 v0, 33, v1\nv_max_i32 v2, v3, v4\nv_mul_u32_u24 v5, v6, v7\nv_bfm_b32 v8, 16, "
     "8",
     R"(%1     = GetVectorRegister VGPR1 (uses: 1)
%2     = BitwiseAnd32 #33, #31 (uses: 1)
%3     = ShiftLeftLogical32 %1, %2 (uses: 1)
         SetVectorRegister VGPR0, %3
%4     = GetVectorRegister VGPR3 (uses: 1)
%5     = GetVectorRegister VGPR4 (uses: 1)
%6     = SMax32 %4, %5 (uses: 1)
         SetVectorRegister VGPR2, %6
%7     = GetVectorRegister VGPR6 (uses: 1)
%8     = GetVectorRegister VGPR7 (uses: 1)
%9     = BitFieldUExtract %7, #0, #24 (uses: 1)
%10    = BitFieldUExtract %8, #0, #24 (uses: 1)
%11    = IMul32 %9, %10 (uses: 1)
         SetVectorRegister VGPR5, %11
%12    = BitFieldUExtract #16, #0, #5 (uses: 1)
%13    = BitFieldUExtract #8, #0, #5 (uses: 1)
%14    = ShiftLeftLogical32 #1, %12 (uses: 1)
%15    = ISub32 %14, #1 (uses: 1)
%16    = ShiftLeftLogical32 %15, %13 (uses: 1)
         SetVectorRegister VGPR8, %16
)"},
    {"carry out to VCC or to the named pair",
     "v_add_i32 v0, vcc, v1, v2\nv_sub_i32_e64 v3, s[0:1], v4, v5",
     R"(%1     = GetVectorRegister VGPR1 (uses: 2)
%2     = GetVectorRegister VGPR2 (uses: 1)
%3     = IAdd32 %1, %2 (uses: 2)
%4     = GetVectorRegister VGPR0 (uses: 1)
%5     = GetExec (uses: 1)
%6     = SelectU32 %5, %3, %4 (uses: 1)
         SetVectorRegister VGPR0, %6
%7     = ULessThan32 %3, %1 (uses: 1)
%8     = GetExec (uses: 1)
%9     = LogicalAnd %7, %8 (uses: 2)
         SetVcc %9
%10    = Ballot %9 (uses: 2)
%11    = CompositeExtractU32x4 %10, #0 (uses: 1)
%12    = CompositeExtractU32x4 %10, #1 (uses: 1)
         SetVccLo %11
         SetVccHi %12
%13    = GetVectorRegister VGPR4 (uses: 2)
%14    = GetVectorRegister VGPR5 (uses: 2)
%15    = ISub32 %13, %14 (uses: 1)
%16    = GetVectorRegister VGPR3 (uses: 1)
%17    = GetExec (uses: 1)
%18    = SelectU32 %17, %15, %16 (uses: 1)
         SetVectorRegister VGPR3, %18
%19    = UGreaterThan32 %14, %13 (uses: 1)
%20    = GetExec (uses: 1)
%21    = LogicalAnd %19, %20 (uses: 2)
         SetThreadBitScalarReg SGPR0, %21
%22    = Ballot %21 (uses: 2)
%23    = CompositeExtractU32x4 %22, #0 (uses: 1)
%24    = CompositeExtractU32x4 %22, #1 (uses: 1)
         SetScalarRegister SGPR0, %23
         SetScalarRegister SGPR1, %24
)"},
    {"add with carry in and out", "v_addc_u32 v0, vcc, v1, v2, vcc",
     R"(%1     = GetVectorRegister VGPR1 (uses: 1)
%2     = GetVectorRegister VGPR2 (uses: 1)
%3     = GetVcc (uses: 1)
%4     = SelectU32 %3, #1, #0 (uses: 1)
%5     = IAddCarry32 %1, %2 (uses: 2)
%6     = CompositeExtractU32x2 %5, #0 (uses: 1)
%7     = CompositeExtractU32x2 %5, #1 (uses: 1)
%8     = IAddCarry32 %6, %4 (uses: 2)
%9     = CompositeExtractU32x2 %8, #0 (uses: 1)
%10    = CompositeExtractU32x2 %8, #1 (uses: 1)
%11    = GetVectorRegister VGPR0 (uses: 1)
%12    = GetExec (uses: 1)
%13    = SelectU32 %12, %9, %11 (uses: 1)
         SetVectorRegister VGPR0, %13
%14    = BitwiseOr32 %7, %10 (uses: 1)
%15    = INotEqual32 %14, #0 (uses: 1)
%16    = GetExec (uses: 1)
%17    = LogicalAnd %15, %16 (uses: 2)
         SetVcc %17
%18    = Ballot %17 (uses: 2)
%19    = CompositeExtractU32x4 %18, #0 (uses: 1)
%20    = CompositeExtractU32x4 %18, #1 (uses: 1)
         SetVccLo %19
         SetVccHi %20
)"},
    {"subtract with borrow writes its borrow out",
     "v_subb_u32 v0, vcc, v1, v2, vcc\nv_subbrev_u32_e64 v3, s[2:3], v4, v5, s[0:1]",
     R"(%1     = GetVectorRegister VGPR1 (uses: 3)
%2     = GetVectorRegister VGPR2 (uses: 3)
%3     = GetVcc (uses: 1)
%4     = SelectU32 %3, #1, #0 (uses: 2)
%5     = ISub32 %1, %2 (uses: 1)
%6     = ISub32 %5, %4 (uses: 1)
%7     = GetVectorRegister VGPR0 (uses: 1)
%8     = GetExec (uses: 1)
%9     = SelectU32 %8, %6, %7 (uses: 1)
         SetVectorRegister VGPR0, %9
%10    = UGreaterThan32 %2, %1 (uses: 1)
%11    = IEqual32 %2, %1 (uses: 1)
%12    = INotEqual32 %4, #0 (uses: 1)
%13    = LogicalAnd %11, %12 (uses: 1)
%14    = LogicalOr %10, %13 (uses: 1)
%15    = GetExec (uses: 1)
%16    = LogicalAnd %14, %15 (uses: 2)
         SetVcc %16
%17    = Ballot %16 (uses: 2)
%18    = CompositeExtractU32x4 %17, #0 (uses: 1)
%19    = CompositeExtractU32x4 %17, #1 (uses: 1)
         SetVccLo %18
         SetVccHi %19
%20    = GetVectorRegister VGPR4 (uses: 3)
%21    = GetVectorRegister VGPR5 (uses: 3)
%22    = GetThreadBitScalarReg SGPR0 (uses: 1)
%23    = SelectU32 %22, #1, #0 (uses: 2)
%24    = ISub32 %21, %20 (uses: 1)
%25    = ISub32 %24, %23 (uses: 1)
%26    = GetVectorRegister VGPR3 (uses: 1)
%27    = GetExec (uses: 1)
%28    = SelectU32 %27, %25, %26 (uses: 1)
         SetVectorRegister VGPR3, %28
%29    = UGreaterThan32 %20, %21 (uses: 1)
%30    = IEqual32 %20, %21 (uses: 1)
%31    = INotEqual32 %23, #0 (uses: 1)
%32    = LogicalAnd %30, %31 (uses: 1)
%33    = LogicalOr %29, %32 (uses: 1)
%34    = GetExec (uses: 1)
%35    = LogicalAnd %33, %34 (uses: 2)
         SetThreadBitScalarReg SGPR2, %35
%36    = Ballot %35 (uses: 2)
%37    = CompositeExtractU32x4 %36, #0 (uses: 1)
%38    = CompositeExtractU32x4 %36, #1 (uses: 1)
         SetScalarRegister SGPR2, %37
         SetScalarRegister SGPR3, %38
)"},
    {"conditional mask by VCC or a scalar pair",
     "v_cndmask_b32 v0, v1, v2, vcc\nv_cndmask_b32_e64 v3, v4, v5, s[0:1]",
     R"(%1     = GetVectorRegister VGPR2 (uses: 1)
%2     = BitCastF32U32 %1 (uses: 1)
%3     = GetVectorRegister VGPR1 (uses: 1)
%4     = BitCastF32U32 %3 (uses: 1)
%5     = GetVcc (uses: 1)
%6     = SelectF32 %5, %2, %4 (uses: 1)
%7     = BitCastU32F32 %6 (uses: 1)
         SetVectorRegister VGPR0, %7
%8     = GetVectorRegister VGPR5 (uses: 1)
%9     = BitCastF32U32 %8 (uses: 1)
%10    = GetVectorRegister VGPR4 (uses: 1)
%11    = BitCastF32U32 %10 (uses: 1)
%12    = GetThreadBitScalarReg SGPR0 (uses: 1)
%13    = SelectF32 %12, %9, %11 (uses: 1)
%14    = BitCastU32F32 %13 (uses: 1)
         SetVectorRegister VGPR3, %14
)"},
};

// Plain results are written directly, while the adds and subtracts with a carry out select between
// the new and the old destination by EXEC. The reversed forms swap their sources: v_subbrev_u32
// with v4 and v5 computes v5 - v4 - borrow. Borrow out is set if the subtrahend is larger, or
// equal with a borrow coming in: 5 - 5 - 1 borrows, 6 - 5 - 1 does not.
TEST_F(TranslateTest, VectorTwoSource) {
    // Some constants to follow in the text: 0x40400000 is the float 3 and prints as #3; the shift
    // count 33 is masked to 1; v_bfm_b32 with 16 and 8 builds ((1 << 16) - 1) << 8 = 0xFFFF00. In
    // the legacy multiply, either factor equal to zero forces a zero result, so zero times
    // infinity gives 0 where an ordinary multiply gives NaN.
    RUN_GOLDEN_TABLE(kVectorTwoSourceCases, Harness{});
}

// ---- Missing opcodes ------------------------------------------------------------------------

// Opcodes without a translation, one per family that has some: each is
// reported, marks the program as failed and emits nothing; the instructions
// around it are still translated.
TEST_F(TranslateTest, MissingOpcodesAreReportedAndTranslationGoesOn) {
    // When one of these gains a translation, it has to be replaced by another untranslated opcode
    // of the same family, or the test fails: the expected text and the failure flag both depend on
    // the opcode being unknown to the translator.
    const char* const sources[] = {
        "s_wqm_b32 s0, s1",                                  // scalar ALU
        "s_memtime s[0:1]",                                  // scalar memory
        "s_getreg_b32 s0, hwreg(HW_REG_MODE)",               // flow control (mode register)
        "s_cbranch_join s0",                                 // flow control (fork and join)
        "v_div_fmas_f32 v0, v1, v2, v3",                     // vector ALU
        "buffer_atomic_swap_x2 v[0:1], v2, s[4:7], 0 idxen", // vector memory
        "ds_min_rtn_i32 v0, v1, v2",                         // data share
    };
    for (const char* source : sources) {
        SCOPED_TRACE(source);
        // The tested line goes between two moves to s10 and s11, registers that none of the
        // sources use. Both must show up in the result: the first proves that earlier work is
        // kept, the second that the translator went on.
        GCN_ASSEMBLE_OR_SKIP(assembled,
                             fmt::format("s_mov_b32 s10, 1\n{}\ns_mov_b32 s11, 2", source));
        // Created anew for each source, so that the failure flag belongs to this opcode alone.
        Harness setup{Stage::Fragment};
        ::testing::internal::CaptureStderr();
        const std::string text = Translate(gcn_test::DecodeAll(assembled.Words()), setup);
        // Taken before the checks, and in any case before the next iteration, which could not
        // start a capture while this one is open.
        const std::string log = ::testing::internal::GetCapturedStderr();
        // The flag is the lasting mark of the failure: the translator returns normally, and
        // BuildASL later turns the flag into a refusal, as
        // BuildAslRefusesAProgramWithAMissingOpcode shows.
        EXPECT_TRUE(setup.info.translation_failed);
        // The whole text is compared, so an opcode that read its operands before being rejected
        // would also fail here, even if it wrote nothing.
        EXPECT_EQ(text,
                  "         SetScalarRegister SGPR10, #1\n         SetScalarRegister SGPR11, #2\n");
        EXPECT_NE(log.find("Unknown opcode"), std::string::npos) << log;
    }
}

// Scalar loads and the program counter read into, or from, registers the
// translator does not hold as 32-bit values (trap registers, EXEC, a run past
// s103): reported like a missing opcode, never a crash. `patch` sets the
// given bits of the first dword where LLVM refuses to spell the registers.
TEST_F(TranslateTest, ScalarRegistersOutsideTheValueFileAreReported) {
    // A row describes either a program LLVM accepts as written or one that is assembled with
    // harmless registers and then patched. In the patched rows the name tells the registers that
    // are really tested, not the source line.
    struct Case {
        const char* name;
        const char* source;
        // Position, size and new content of one register field, counted in bits from the low end
        // of the instruction's first dword.
        u32 shift, width, value; // width 0: as assembled
    };
    // The destination of a scalar load is 7 bits wide at bit 15: 96 with sixteen dwords would end
    // at 111, beyond s103. Its base is 6 bits at bit 9 and counts register pairs, so 51 means
    // s102, whose four-word descriptor would end at s105, and 63 means s126. The destination of
    // s_getpc_b64 is 7 bits at bit 16: starting at 103, its second half falls outside.
    const Case cases[] = {
        {"load into a trap register", "s_load_dword ttmp0, s[0:1], 0", 0, 0, 0},
        {"offset in a trap register", "s_load_dword s0, s[0:1], ttmp0", 0, 0, 0},
        {"offset in EXEC", "s_load_dword s0, s[0:1], exec_lo", 0, 0, 0},
        {"sixteen dwords from s96", "s_load_dwordx16 s[88:103], s[0:1], 0", 15, 7, 96},
        {"descriptor from s102", "s_buffer_load_dword s0, s[100:103], 0", 9, 6, 51},
        {"address pair from s126", "s_load_dword s0, s[0:1], 0", 9, 6, 63},
        {"program counter into EXEC", "s_getpc_b64 exec", 0, 0, 0},
        {"program counter into trap registers", "s_getpc_b64 ttmp[0:1]", 0, 0, 0},
        {"program counter into s103 and past", "s_getpc_b64 s[0:1]", 16, 7, 103},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GCN_ASSEMBLE_OR_SKIP(assembled,
                             fmt::format("s_mov_b32 s10, 1\n{}\ns_mov_b32 s11, 2", c.source));
        std::vector<u32> words = assembled.Words();
        // Rows with width 0 keep their words untouched. The check is more than a shortcut for the
        // reader: it states that shift and value have no meaning in such rows.
        if (c.width != 0) {
            // For width 7 and shift 15 this is 0x7F << 15 = 0x3F8000. The widths in use are 6 and
            // 7, far below 32, where shifting 1u would no longer be defined.
            const u32 mask = ((1u << c.width) - 1) << c.shift;
            // Index 1 because the leading move fits in one dword, which makes this the first dword
            // of the tested instruction. The value is not masked itself, so a row has to give one
            // that fits its width: 103 and 96 fit in 7 bits, 51 and 63 in 6.
            words[1] = (words[1] & ~mask) | (c.value << c.shift);
        }
        Harness setup;
        ::testing::internal::CaptureStderr();
        // A run of registers has to be checked as a whole before anything is emitted. For the load
        // of sixteen dwords from s96 the first eight destinations are valid, yet no
        // SetScalarRegister for them may appear in the text.
        const std::string text = Translate(gcn_test::DecodeAll(words), setup);
        const std::string log = ::testing::internal::GetCapturedStderr();
        // This also shows that the call came back: an assertion inside the translator would have
        // ended the test program before this point.
        EXPECT_TRUE(setup.info.translation_failed);
        EXPECT_EQ(text,
                  "         SetScalarRegister SGPR10, #1\n         SetScalarRegister SGPR11, #2\n");
        EXPECT_NE(log.find("Unknown opcode"), std::string::npos) << log;
    }
}

// Checks the wording that the other tests only search for in part, so that a log line is enough to
// find the opcode to add: its name, its number and its category.
TEST_F(TranslateTest, MissingOpcodeLineNamesOpcodeNumberAndCategory) {
    GCN_ASSEMBLE_OR_SKIP(assembled, "ds_min_rtn_i32 v0, v1, v2");
    Harness setup{Stage::Fragment};
    ::testing::internal::CaptureStderr();
    (void)Translate(gcn_test::DecodeAll(assembled.Words()), setup);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Decoded a second time because the first list was a temporary passed to the translator.
    // Taking the opcode from the decoder keeps its number out of the test.
    const GcnInst inst = gcn_test::DecodeAll(assembled.Words()).front();
    // The enum is cast to u32 so that the plain number is formatted between the brackets. The two
    // string pieces join into a single line, with no break before the category.
    EXPECT_NE(log.find(fmt::format("Unknown opcode DS_MIN_RTN_I32 ({}, category = "
                                   "DataShare)",
                                   static_cast<u32>(inst.opcode))),
              std::string::npos)
        << log;
}

// One step up from the tests above: the translator itself carries on after a missing opcode, but
// the structured program must not be used. BuildASL is where the failure flag becomes a refusal
// that reaches the caller.
TEST_F(TranslateTest, BuildAslRefusesAProgramWithAMissingOpcode) {
    GCN_ASSEMBLE_OR_SKIP(assembled, "s_wqm_b32 s0, s1\ns_endpgm");
    const auto insts = gcn_test::DecodeAll(assembled.Words());
    // The work is wrapped in a lambda so that the helper can run it and observe the refusal. The
    // graph, its pool and the harness are local to it and go away when it is left, while the
    // instructions and the fixture's two pools are captured by reference and outlive the call.
    const auto structure = [&] {
        Common::ObjectPool<Block> cfg_pool{8};
        CFG cfg{cfg_pool, insts};
        Harness setup;
        (void)BuildASL(inst_pool, block_pool, cfg, setup.info, setup.runtime_info, setup.profile);
    };
    // The helper returns the message and a flag for its kind. Both are checked, so a refusal for
    // another reason, for instance one raised while building the graph, does not pass as this one.
    const auto [refused, code] = testing_support::RefusalAndKindOf(structure);
    EXPECT_EQ(refused, "Shader translation has failed");
    EXPECT_TRUE(code);
}

// ---- Prologue through the structurer --------------------------------------------------------

std::string StructuredText(const std::vector<GcnInst>& insts, Harness& setup,
                           Common::ObjectPool<IR::Inst>& inst_pool,
                           Common::ObjectPool<IR::Block>& block_pool) {
    // Builds the control flow graph and runs BuildASL in place of the plain block translation used
    // by the golden tables, because the prologue is put in front of the first block there. The
    // pool of graph blocks is local and lasts just as long as the graph; IR instructions and
    // blocks come from the caller's pools, since the returned list points into them.
    Common::ObjectPool<Block> cfg_pool{8};
    CFG cfg{cfg_pool, insts};
    // BuildASL receives the shader info and not the harness, so the harness's user data has to be
    // put into the info before the call.
    setup.info.user_data = setup.user_data;
    const IR::AbstractSyntaxList list =
        BuildASL(inst_pool, block_pool, cfg, setup.info, setup.runtime_info, setup.profile);
    // The first node of the list has to hold a block, the one with the prologue. Its text also
    // contains the first instructions of the program, but nothing of the nodes that follow.
    return BlockText(*list.front().data.block);
}

// Each case owns a complete harness, because stage, register counts and profile differ from one to
// the next. The two strings are literals, so the pointers stay valid without being owned.
struct PrologueCase {
    const char* name;
    Harness setup;
    const char* expected;
};

// Built by a function, since the harnesses need assignments that a table initializer cannot
// express. Every expected text begins with the Prologue marker and EXEC set to true, and ends with
// the two goto variables and the write of 5 to s20. What lies between is what the stage puts into
// its input registers, and is the part to change when a rule of the prologue changes.
std::vector<PrologueCase> PrologueCases() {
    std::vector<PrologueCase> cases;
    {
        Harness setup{Stage::Vertex};
        // User data fills the scalar registers from s0 upwards, one per word, so a count of 2
        // gives s0 and s1. Whatever else a stage passes in scalar registers comes right after
        // them.
        setup.runtime_info.user_data_count = 2;
        // The count leaves out v0, which receives the vertex id regardless: 2 means that v1 and v2
        // are filled as well. v2 is expected to be zero.
        setup.runtime_info.input_vgpr_count = 2;
        // The instance id is divided by this rate before it goes to v1: with a rate of 4,
        // instances 0 to 3 read 0 and instance 9 reads 2.
        setup.runtime_info.vs_info.step_rate_0 = 4;
        cases.push_back(
            {"vertex: user data, vertex id, instance id by step rate", setup, R"(         Prologue
         SetExec #true
%1     = GetUserData SGPR0 (uses: 1)
         SetScalarRegister SGPR0, %1
%2     = GetUserData SGPR1 (uses: 1)
         SetScalarRegister SGPR1, %2
%3     = GetAttributeU32 VertexId, #0 (uses: 1)
         SetVectorRegister VGPR0, %3
%4     = GetAttributeU32 InstanceId, #0 (uses: 1)
%5     = UDiv32 %4, #4 (uses: 1)
         SetVectorRegister VGPR1, %5
         SetVectorRegister VGPR2, #0
         SetGotoVariable #0, #false
         SetGotoVariable #0, #false
         SetScalarRegister SGPR20, #5
)"});
    }
    {
        Harness setup{Stage::Local};
        // With 3, the undivided instance id appears in v3. No step rate is set for this stage, so
        // v1 is expected to be a plain zero and no division is emitted; v2 is not written.
        setup.runtime_info.input_vgpr_count = 3;
        cases.push_back({"local: no instance step", setup, R"(         Prologue
         SetExec #true
%1     = GetAttributeU32 VertexId, #0 (uses: 1)
         SetVectorRegister VGPR0, %1
         SetVectorRegister VGPR1, #0
%2     = GetAttributeU32 InstanceId, #0 (uses: 1)
         SetVectorRegister VGPR3, %2
         SetGotoVariable #0, #false
         SetGotoVariable #0, #false
         SetScalarRegister SGPR20, #5
)"});
    }
    {
        Harness setup{Stage::Fragment};
        // Perspective and linear centre, position x and w (w not enabled),
        // front face.
        setup.runtime_info.fs_info.input_address =
            (1 << 1) | (1 << 5) | (1 << 8) | (1 << 11) | (1 << 12);
        // The address bits decide which inputs take up vector registers, the enable bits which of
        // them are filled. Each barycentric pair takes two registers, so the pairs use v0 to v3,
        // position x is v4 and w is v5. Bit 11 is missing here, so v5 gets a zero but keeps its
        // place; without that, the front face flag would move from v6 to v5, and the shader would
        // read the wrong register.
        setup.runtime_info.fs_info.input_enable = (1 << 1) | (1 << 5) | (1 << 8) | (1 << 12);
        // Lets the prologue read the barycentric coordinates as attributes: the perspective pair
        // as BaryCoordSmooth and the linear pair as BaryCoordNoPersp. The next case leaves this
        // off.
        setup.profile.supports_fragment_shader_barycentric = true;
        cases.push_back({"fragment with barycentrics", setup, R"(         Prologue
         SetExec #true
%1     = GetAttribute BaryCoordSmooth, #0, #0 (uses: 1)
%2     = BitCastU32F32 %1 (uses: 1)
         SetVectorRegister VGPR0, %2
%3     = GetAttribute BaryCoordSmooth, #1, #0 (uses: 1)
%4     = BitCastU32F32 %3 (uses: 1)
         SetVectorRegister VGPR1, %4
%5     = GetAttribute BaryCoordNoPersp, #0, #0 (uses: 1)
%6     = BitCastU32F32 %5 (uses: 1)
         SetVectorRegister VGPR2, %6
%7     = GetAttribute BaryCoordNoPersp, #1, #0 (uses: 1)
%8     = BitCastU32F32 %7 (uses: 1)
         SetVectorRegister VGPR3, %8
%9     = GetAttribute FragCoord, #0, #0 (uses: 1)
%10    = BitCastU32F32 %9 (uses: 1)
         SetVectorRegister VGPR4, %10
%11    = BitCastU32F32 #0 (uses: 1)
         SetVectorRegister VGPR5, %11
%12    = GetAttributeU32 IsFrontFace, #0 (uses: 1)
         SetVectorRegister VGPR6, %12
         SetGotoVariable #0, #false
         SetGotoVariable #0, #false
         SetScalarRegister SGPR20, #5
)"});
    }
    {
        Harness setup{Stage::Fragment};
        // Bit 1 is a barycentric pair and bit 9 is position y. Without barycentric support the
        // pair is not written, but it still takes v0 and v1, so position y must land in v2.
        setup.runtime_info.fs_info.input_address = (1 << 1) | (1 << 9);
        // Equal to the address bits, so the missing writes to v0 and v1 come from the missing
        // support and not from a disabled input. A disabled one would have been filled with zero,
        // as position w is in the case before.
        setup.runtime_info.fs_info.input_enable = (1 << 1) | (1 << 9);
        cases.push_back({"fragment without barycentric support", setup, R"(         Prologue
         SetExec #true
%1     = GetAttribute FragCoord, #1, #0 (uses: 1)
%2     = BitCastU32F32 %1 (uses: 1)
         SetVectorRegister VGPR2, %2
         SetGotoVariable #0, #false
         SetGotoVariable #0, #false
         SetScalarRegister SGPR20, #5
)"});
    }
    {
        Harness setup{Stage::Compute};
        setup.runtime_info.user_data_count = 1;
        // Workgroup ids are packed: a disabled one takes no register. After the single user data
        // word in s0, x goes to s1 and z directly to s2, which differs from the pixel inputs,
        // where an allotted but disabled input keeps its register.
        setup.runtime_info.cs_info.tgid_enable = {true, false, true};
        cases.push_back(
            {"compute: local ids and the enabled workgroup ids", setup, R"(         Prologue
         SetExec #true
%1     = GetUserData SGPR0 (uses: 1)
         SetScalarRegister SGPR0, %1
%2     = GetAttributeU32 LocalInvocationId, #0 (uses: 1)
         SetVectorRegister VGPR0, %2
%3     = GetAttributeU32 LocalInvocationId, #1 (uses: 1)
         SetVectorRegister VGPR1, %3
%4     = GetAttributeU32 LocalInvocationId, #2 (uses: 1)
         SetVectorRegister VGPR2, %4
%5     = GetAttributeU32 WorkgroupId, #0 (uses: 1)
         SetScalarRegister SGPR1, %5
%6     = GetAttributeU32 WorkgroupId, #2 (uses: 1)
         SetScalarRegister SGPR2, %6
         SetGotoVariable #0, #false
         SetGotoVariable #0, #false
         SetScalarRegister SGPR20, #5
)"});
    }
    {
        Harness setup{Stage::Geometry};
        // A triangle has three vertices, so three offsets are set, here simply 0, 1 and 2. They
        // are not in consecutive registers: v0, v1 and v3 hold them, and v2 in between holds the
        // primitive id.
        setup.runtime_info.gs_info.input_primitive = 4;
        cases.push_back({"geometry: triangle vertex offsets", setup, R"(         Prologue
         SetExec #true
         SetVectorRegister VGPR0, #0
         SetVectorRegister VGPR1, #1
         SetVectorRegister VGPR3, #2
%1     = GetAttributeU32 PrimitiveId, #0 (uses: 1)
         SetVectorRegister VGPR2, %1
         SetGotoVariable #0, #false
         SetGotoVariable #0, #false
         SetScalarRegister SGPR20, #5
)"});
    }
    {
        Harness setup{Stage::Hull};
        // With this on, the base of the off-chip data takes the first scalar register after the
        // user data, s1, and the base of the tessellation factor buffer follows in s2.
        setup.runtime_info.hs_info.offchip_lds = true;
        setup.runtime_info.user_data_count = 1;
        cases.push_back({"tessellation control", setup, R"(         Prologue
         SetExec #true
%1     = GetUserData SGPR0 (uses: 1)
         SetScalarRegister SGPR0, %1
%2     = GetAttributeU32 PrimitiveId, #0 (uses: 1)
         SetVectorRegister VGPR0, %2
%3     = GetAttributeU32 PackedHullInvocationInfo, #0 (uses: 1)
         SetVectorRegister VGPR1, %3
%4     = GetAttributeU32 OffChipLdsBase, #0 (uses: 1)
         SetScalarRegister SGPR1, %4
%5     = GetAttributeU32 TessFactorsBufferBase, #0 (uses: 1)
         SetScalarRegister SGPR2, %5
         SetGotoVariable #0, #false
         SetGotoVariable #0, #false
         SetScalarRegister SGPR20, #5
)"});
    }
    return cases;
}

TEST_F(TranslateTest, Prologue) {
    // A single program serves all stages. Its move to s20 marks where the prologue ends and the
    // program begins, and s20 lies above every scalar register the expected prologues write, so
    // the two cannot be confused.
    GCN_ASSEMBLE_OR_SKIP(assembled, "s_mov_b32 s20, 5\ns_endpgm");
    const auto insts = gcn_test::DecodeAll(assembled.Words());
    // The cases are taken by non-const reference, since StructuredText writes to the harness of
    // each. The vector returned by the function lives until the loop ends.
    for (PrologueCase& c : PrologueCases()) {
        SCOPED_TRACE(c.name);
        // The fixture's pools are shared by all cases. The value numbers are not affected by that:
        // the printed text counts from %1 in every block.
        const std::string text = StructuredText(insts, c.setup, inst_pool, block_pool);
        EXPECT_EQ(text, c.expected) << "actual:\n" << text;
    }
}

// Checks the lookup from a vector register to the barycentric input it held at the start, which
// depends only on the address bits. No program is assembled, so the test has no need of LLVM.
TEST_F(TranslateTest, FragmentInterpolationVgprs) {
    Harness setup{Stage::Fragment};
    // Bit 1, the perspective pair, takes v0 and v1; bit 5, the linear pair, takes v2 and v3. Both
    // registers of a pair have to give the same attribute.
    setup.runtime_info.fs_info.input_address = (1 << 1) | (1 << 5);
    // The lookup is asked right after construction and without translating anything, so the
    // mapping must not depend on the prologue having been emitted.
    Translator translator{setup.info, setup.runtime_info, setup.profile};
    EXPECT_EQ(translator.InterpAttributeOf(0), IR::Attribute::BaryCoordSmooth);
    EXPECT_EQ(translator.InterpAttributeOf(1), IR::Attribute::BaryCoordSmooth);
    EXPECT_EQ(translator.InterpAttributeOf(2), IR::Attribute::BaryCoordNoPersp);
    EXPECT_EQ(translator.InterpAttributeOf(3), IR::Attribute::BaryCoordNoPersp);
    // v4 lies past the last allotted input. The answer is the zero-valued attribute and not an
    // assertion.
    EXPECT_EQ(translator.InterpAttributeOf(4), IR::Attribute{});
}

// Scratch registers are handed out on demand behind those the shader has allocated, one for each
// distinct key, in the order in which the keys are first seen.
TEST_F(TranslateTest, ScratchVgprsAreStableAndRunOut) {
    Harness setup;
    // Leaves just two of the 256 vector registers free, v254 and v255, so that running out takes
    // three keys.
    setup.runtime_info.allocated_vgpr_count = 254;
    Translator translator{setup.info, setup.runtime_info, setup.profile};
    EXPECT_EQ(translator.GetScratchVgpr(16), 254u);
    EXPECT_EQ(translator.GetScratchVgpr(20), 255u);
    // Asked again after another key has been served, key 16 must still give v254. If it did not, a
    // value stored in a scratch register under that key could not be found again.
    EXPECT_EQ(translator.GetScratchVgpr(16), 254u);
    // The third key would need register 256, which does not exist. The death test runs the call in
    // a child process, so the assertion ends that process and not the test program.
    EXPECT_DEATH((void)translator.GetScratchVgpr(24), "Out of VGPRs");
}

// ---- Operand accessors ----------------------------------------------------------------------

class AccessorTest : public TranslateTest {
protected:
    // The first instruction of `source`, decoded.
    GcnInst Decode(const char* source) {
        // Assembled and decoded for real, so the operands have the field and code that the decoder
        // gives them and the accessors are not tested on invented input.
        const auto assembled = gcn_test::Assemble(source);
        if (!assembled.ok()) {
            // Recorded as a non-fatal failure because the fatal assertion macros can only be used
            // in functions that return void. The empty instruction returned after it lets the
            // caller continue, but the test is already marked as failed.
            ADD_FAILURE() << assembled.error;
            return {};
        }
        // Returned by value: the decoded list is a temporary and is gone after this statement.
        return gcn_test::DecodeAll(assembled.Words()).front();
    }
    void SetUp() override {
        // Assembling a trivial instruction is the probe for the assembler. A skip in SetUp keeps
        // the test body from running, so the bodies can use the translator without checking that
        // it exists.
        if (!gcn_test::Assemble("s_nop 0").available) {
            GTEST_SKIP() << "llvm-mc-14 is not installed";
        }
        // The block comes first, because the translator needs somewhere to emit to. It belongs to
        // the fixture's pool, and the member is a plain pointer that owns nothing.
        block = block_pool.Create(inst_pool);
        // The optional is filled here and not at declaration, so that a skipped test never builds
        // a translator.
        translator.emplace(setup.info, setup.runtime_info, setup.profile);
        // Translating an empty instruction list emits nothing, but it points the translator's
        // emitter at this block. Later accessor calls, and the use of its emitter in the tests,
        // then add their instructions to the block, where BlockText can show them.
        translator->Translate(block, 0, {});
    }

    // Declared before the translator that is built from it, so it is also destroyed after it.
    Harness setup;
    IR::Block* block{};
    std::optional<Translator> translator;
};

TEST_F(AccessorTest, SixtyFourBitLiteralIsTheHighDwordOfADouble) {
    // LLVM encodes the double 1.5 (0x3FF8000000000000) as the literal
    // 0x3FF80000.
    const GcnInst cvt = Decode("v_cvt_f32_f64 v0, 1.5");
    // Fatal checks on what LLVM and the decoder delivered: if 1.5 were encoded in another way, the
    // accessor checks below would be testing something else.
    ASSERT_EQ(cvt.src[0].field, OperandField::LiteralConst);
    ASSERT_EQ(cvt.src[0].code, 0x3FF80000u);
    // A 32-bit literal cannot hold a double, so it supplies the high dword and the low one is
    // zero: 0x3FF80000 becomes 0x3FF8000000000000. This works exactly for doubles whose low 32
    // bits are zero, as with 1.5.
    const IR::F64 value = translator->GetSrc64<IR::F64>(cvt.src[0]);
    ASSERT_TRUE(value.IsImmediate());
    EXPECT_EQ(value.AsF64(), 1.5);
    // An integer operand zero-extends its literal.
    const GcnInst mov = Decode("s_mov_b64 s[0:1], 0x80000000");
    // Bit 31 is set on purpose: a sign extension would give 0xFFFFFFFF80000000, and the treatment
    // used for doubles would give 0x8000000000000000. Only zero extension gives the expected
    // value.
    EXPECT_EQ(translator->GetSrc64<IR::U64>(mov.src[0]).AsU64(), 0x80000000ull);
}

TEST_F(AccessorTest, InlineConstants) {
    // The bits expected from one operand read in four ways. One 32-bit column serves both the
    // integer and the float read, since the two must agree bit for bit; the 64-bit reads have a
    // column each.
    struct Case {
        const char* source;
        u32 u32_bits;
        u64 u64_bits;
        u64 f64_bits;
    };
    // An integer constant keeps its bits when read as a double: 1 gives the bit pattern 1, a tiny
    // denormal, and not 1.0. Negative ones are sign-extended to 64 bits. A float constant is
    // widened by value instead: 0.5 is 0x3F000000 in single and 0x3FE0000000000000 in double
    // precision, and a 64-bit integer read of it returns the bits of the double.
    const Case cases[] = {
        {"s_mov_b64 s[0:1], 0", 0, 0, 0},
        {"s_mov_b64 s[0:1], 1", 1, 1, 1},
        {"s_mov_b64 s[0:1], 64", 64, 64, 64},
        {"s_mov_b64 s[0:1], -1", 0xFFFFFFFF, ~0ull, ~0ull},
        {"s_mov_b64 s[0:1], -16", 0xFFFFFFF0, 0xFFFFFFFFFFFFFFF0ull, 0xFFFFFFFFFFFFFFF0ull},
        {"s_mov_b64 s[0:1], 0.5", 0x3F000000, 0x3FE0000000000000ull, 0x3FE0000000000000ull},
        {"s_mov_b64 s[0:1], -4.0", 0xC0800000, 0xC010000000000000ull, 0xC010000000000000ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        const GcnInst inst = Decode(c.source);
        const InstOperand& op = inst.src[0];
        EXPECT_EQ(translator->GetSrc<IR::U32>(op).AsU32(), c.u32_bits);
        // Compared as bits and not as floats: the bits of -1 form a NaN, which is unequal even to
        // itself, so a float comparison would fail on a correct result.
        EXPECT_EQ(std::bit_cast<u32>(translator->GetSrc<IR::F32>(op).AsF32()), c.u32_bits);
        EXPECT_EQ(translator->GetSrc64<IR::U64>(op).AsU64(), c.u64_bits);
        // The same holds for the double: all bits set is a NaN too, and the tiny value with
        // pattern 1 is easier to tell from zero by its bits.
        EXPECT_EQ(std::bit_cast<u64>(translator->GetSrc64<IR::F64>(op).AsF64()), c.f64_bits);
    }
}

TEST_F(AccessorTest, LaneBitConstants) {
    // 0 and -1 are the same bit in every lane; any other 64-bit constant
    // (a literal zero-extended) gives lane n its bit n, known only per lane.
    EXPECT_FALSE(translator->GetSrc1(Decode("s_mov_b64 s[0:1], 0").src[0]).AsU1());
    // -1 sets all 64 bits, so every lane reads true and the result can be an immediate. AsU1 would
    // have nothing to return for a value computed per lane.
    EXPECT_TRUE(translator->GetSrc1(Decode("s_mov_b64 s[0:1], -1").src[0]).AsU1());
    // Four masks whose lanes differ: 1 sets only lane 0, -2 all but lane 0, and 0x1234 a mixture.
    // The literal 0xffffffff looks like -1 but is zero-extended, so lanes 32 to 63 are clear and
    // it must not be folded to true.
    for (const char* source : {"s_mov_b64 s[0:1], 1", "s_mov_b64 s[0:1], -2",
                               "s_mov_b64 s[0:1], 0x1234", "s_mov_b64 s[0:1], 0xffffffff"}) {
        EXPECT_FALSE(translator->GetSrc1(Decode(source).src[0]).IsImmediate()) << source;
    }
}

// Operands are filled in by hand here, in combinations that are awkward to get from one
// instruction each. All calls up to the text comparison emit into the same block, so the expected
// text below follows the order of the calls.
TEST_F(AccessorTest, ModifiersAndRefusals) {
    // Both integer modifiers: the sign bit is cleared, then flipped.
    InstOperand reg{};
    reg.field = OperandField::VectorGPR;
    reg.code = 3;
    reg.abs = true;
    // With both modifiers on an integer read of v3, the text has an AND with 2147483647
    // (0x7FFFFFFF) followed by an XOR with 2147483648 (0x80000000), so the result always has its
    // top bit set. In the reverse order the AND would undo the negation.
    reg.neg = true;
    (void)translator->GetSrc<IR::U32>(reg);
    // A float result with the multiplier and clamp of its destination.
    InstOperand dst{};
    dst.field = OperandField::VectorGPR;
    dst.code = 4;
    dst.multiplier = 2.0f;
    dst.clamp = true;
    // The multiplier is applied before the clamp: 1.5 * 2 = 3, which then saturates to 1. Clamping
    // first would give 1 * 2 = 2, outside the range the clamp promises.
    translator->SetDst(dst, translator->ir.Imm32(1.5f));
    // The same destination with an integer value: multiplier and clamp are float modifiers and are
    // left out, so 7 is written as it is.
    translator->SetDst(dst, translator->ir.Imm32(7u));
    // 64-bit destinations: high register first; M0 takes nothing.
    InstOperand pair{};
    pair.field = OperandField::ScalarGPR;
    pair.code = 6;
    // 0x1122334455667788 is the 1234605616436508552 of the expected text. Its high half 0x11223344
    // goes to s7 before the low half 0x55667788 goes to s6; the text comparison makes this order
    // binding.
    translator->SetDst64(pair, translator->ir.Imm64(u64{0x1122334455667788}));
    pair.field = OperandField::M0;
    // M0 has no second half to take a 64-bit value. The value is still split, which leaves an
    // UnpackUint2x32 without uses, but no register is written.
    translator->SetDst64(pair, translator->ir.Imm64(u64{1}));
    // The upper half of a 16-bit destination.
    InstOperand half{};
    half.field = OperandField::VectorGPR;
    half.code = 5;
    // Selects the upper 16 bits of v5 as the destination.
    half.op_sel = true;
    // The old value of v5 is read first and 0xABCD (43981) is inserted at bit 16 with width 16, so
    // the lower half survives the write.
    translator->SetDst16<false>(half, translator->ir.Imm32(0xABCDu));
    EXPECT_EQ(BlockText(*block), R"(%1     = GetVectorRegister VGPR3 (uses: 1)
%2     = BitwiseAnd32 %1, #2147483647 (uses: 1)
%3     = BitwiseXor32 %2, #2147483648 (uses: 0)
%4     = FPMul32 #1.5, #2 (uses: 1)
%5     = FPSaturate32 %4 (uses: 1)
%6     = BitCastU32F32 %5 (uses: 1)
         SetVectorRegister VGPR4, %6
         SetVectorRegister VGPR4, #7
%7     = UnpackUint2x32 #1234605616436508552 (uses: 2)
%8     = CompositeExtractU32x2 %7, #1 (uses: 1)
         SetScalarRegister SGPR7, %8
%9     = CompositeExtractU32x2 %7, #0 (uses: 1)
         SetScalarRegister SGPR6, %9
%10    = UnpackUint2x32 #1 (uses: 0)
%11    = GetVectorRegister VGPR5 (uses: 1)
%12    = BitFieldInsert %11, #43981, #16, #16 (uses: 1)
         SetVectorRegister VGPR5, %12
)") << BlockText(*block);
    InstOperand scc{};
    scc.field = OperandField::Scc;
    // SCC is a single bit and has no reading as a float, so the request is a programming error and
    // ends in an assertion instead of a made-up value.
    EXPECT_DEATH((void)translator->GetSrc<IR::F32>(scc), "Unreachable code!");
    InstOperand inv2pi{};
    inv2pi.field = OperandField::ConstFloatInv2Pi;
    // The bits of 1 / (2 * pi), about 0.159155, in single precision. Compared as bits, so that a
    // constant off by its last digit is caught.
    EXPECT_EQ(std::bit_cast<u32>(translator->GetSrc<IR::F32>(inv2pi).AsF32()), 0x3E22F983u);
    // This constant is accepted for 32-bit floats only. The other float constants are widened for
    // a 64-bit read, as InlineConstants shows; this one asserts.
    EXPECT_DEATH((void)translator->GetSrc64<IR::F64>(inv2pi), "Unreachable code!");
}

// ---- Number conversions ---------------------------------------------------------------------

TEST_F(TranslateTest, NumberConversions) {
    using AmdGpu::NumberConversion;
    // The conversions are called directly on an emitter, without a shader around them. Each row
    // gives the direction, the conversion and the text of the small block that results.
    struct Case {
        const char* name;
        bool write;
        NumberConversion conversion;
        const char* expected;
    };
    // The read of snorm-nz 8 computes (2x + 1) / 255: 127 gives 1, -128 gives -1, and 0 gives 1 /
    // 255, so no input yields exactly zero. The srgb constants are 1 / 1.055 and 1 / 12.92, the
    // slopes of the two parts of the curve, which meet at 0.04045; both parts are computed and one
    // is selected. Integer inputs arrive as the bits of a float and are therefore cast before they
    // are converted.
    const Case cases[] = {
        {"none: the value passes through", false, NumberConversion::None,
         R"(%1     = GetAttribute Param0, #0, #0 (uses: 1)
         SetAttribute Param1, %1, #0
)"},
        {"read uscaled", false, NumberConversion::Uscaled,
         R"(%1     = GetAttribute Param0, #0, #0 (uses: 1)
%2     = BitCastU32F32 %1 (uses: 1)
%3     = ConvertF32U32 %2 (uses: 1)
         SetAttribute Param1, %3, #0
)"},
        {"read snorm-nz 8", false, NumberConversion::SnormNz8,
         R"(%1     = GetAttribute Param0, #0, #0 (uses: 1)
%2     = BitCastU32F32 %1 (uses: 1)
%3     = IMul32 %2, #2 (uses: 1)
%4     = IAdd32 %3, #1 (uses: 1)
%5     = ConvertF32S32 %4 (uses: 1)
%6     = FPDiv32 %5, #255 (uses: 1)
         SetAttribute Param1, %6, #0
)"},
        {"read unorm 32", false, NumberConversion::Unorm32,
         R"(%1     = GetAttribute Param0, #0, #0 (uses: 1)
%2     = BitCastU32F32 %1 (uses: 1)
%3     = ConvertF32U32 %2 (uses: 1)
%4     = FPDiv32 %3, #4294967300 (uses: 1)
         SetAttribute Param1, %4, #0
)"},
        {"read srgb", false, NumberConversion::Srgb,
         R"(%1     = GetAttribute Param0, #0, #0 (uses: 3)
%2     = FPAdd32 %1, #0.055 (uses: 1)
%3     = FPMul32 %2, #0.94786733 (uses: 1)
%4     = FPPow %3, #2.4 (uses: 1)
%5     = FPMul32 %1, #0.07739938 (uses: 1)
%6     = FPOrdGreaterThan32 %1, #0.04045 (uses: 1)
%7     = SelectF32 %6, %4, %5 (uses: 1)
         SetAttribute Param1, %7, #0
)"},
        {"write sscaled", true, NumberConversion::Sscaled,
         R"(%1     = GetAttribute Param0, #0, #0 (uses: 1)
%2     = ConvertS32F32 %1 (uses: 1)
%3     = BitCastF32U32 %2 (uses: 1)
         SetAttribute Param1, %3, #0
)"},
        {"write ubnorm", true, NumberConversion::Ubnorm,
         R"(%1     = GetAttribute Param0, #0, #0 (uses: 1)
%2     = FPAdd32 %1, #1 (uses: 1)
%3     = FPDiv32 %2, #2 (uses: 1)
         SetAttribute Param1, %3, #0
)"},
        {"write snorm-nz 16", true, NumberConversion::SnormNz16,
         R"(%1     = GetAttribute Param0, #0, #0 (uses: 1)
%2     = FPClamp32 %1, #-1, #1 (uses: 1)
%3     = FPMul32 %2, #65535 (uses: 1)
%4     = FPSub32 %3, #1 (uses: 1)
%5     = FPDiv32 %4, #2 (uses: 1)
%6     = ConvertS32F32 %5 (uses: 1)
%7     = BitCastF32U32 %6 (uses: 1)
         SetAttribute Param1, %7, #0
)"},
        {"write unorm 32 keeps 1.0 in range", true, NumberConversion::Unorm32,
         R"(%1     = GetAttribute Param0, #0, #0 (uses: 1)
%2     = FPClamp32 %1, #0, #1 (uses: 2)
%3     = FPMul32 %2, #4294967300 (uses: 1)
%4     = ConvertU32F32 %3 (uses: 1)
%5     = FPOrdGreaterThanEqual32 %2, #1 (uses: 1)
%6     = SelectU32 %5, #4294967295, %4 (uses: 1)
%7     = BitCastF32U32 %6 (uses: 1)
         SetAttribute Param1, %7, #0
)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new block for each row, so that its text starts at %1 and holds nothing from earlier
        // rows.
        IR::Block* block = block_pool.Create(inst_pool);
        IR::IREmitter ir{*block};
        // An attribute read stands in for an arbitrary float: being no constant, it has to be
        // carried through the instructions of the conversion.
        const IR::F32 x = ir.GetAttribute(IR::Attribute::Param0);
        // Going the other way, snorm-nz 16 computes (65535x - 1) / 2 after clamping: 1 gives 32767
        // and -1 gives -32768. Ubnorm maps -1..1 to 0..1 by (x + 1) / 2. Unorm 32 scales by 2^32,
        // because 4294967295 is not a float; 1.0 would then fall outside u32, so a select puts
        // 4294967295 in its place.
        const IR::F32 r = c.write ? IR::ApplyWriteNumberConversion(ir, x, c.conversion)
                                  : IR::ApplyReadNumberConversion(ir, x, c.conversion);
        // Writing the result to Param1 gives it a use and shows which value was returned. For the
        // conversion None, it is %1 itself, with nothing in between.
        ir.SetAttribute(IR::Attribute::Param0 + 1, r);
        const std::string text = BlockText(*block);
        EXPECT_EQ(text, c.expected) << "actual:\n" << text;
    }
    // A separate block for the checks below, which look at returned values and refusals and not at
    // text.
    IR::Block* block = block_pool.Create(inst_pool);
    IR::IREmitter ir{*block};
    const IR::F32 x = ir.GetAttribute(IR::Attribute::Param0);
    // Srgb is supported when reading only. Asking for it on a write asserts and does not pass the
    // value through unconverted.
    EXPECT_DEATH((void)IR::ApplyWriteNumberConversion(ir, x, NumberConversion::Srgb),
                 "Unreachable code!");
    const IR::Value vec = ir.CompositeConstruct(x, x, x, x);
    // Without a conversion, the vector version has to hand back the very value it was given.
    // Taking it apart and building it again would give an equal vector but a different IR value,
    // and would fail here.
    EXPECT_EQ(IR::ApplyReadNumberConversionVec4(ir, vec, NumberConversion::None), vec);
}

} // namespace
