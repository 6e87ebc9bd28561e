// Buffer and image access in the translator: programs assembled by LLVM
// against the IR expected of them (one table per family), the flag words the
// IR instructions carry, every MUBUF, MTBUF and MIMG instruction LLVM knows
// (translated, or reported as missing), and instructions whose operands name
// registers or formats that do not exist (reported, never a stop).
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gcn_asm.h"
#include "gcn_translate_fixture.h"
#include "shader_recompiler/ir/inst_info.h"

namespace {

using namespace gcn_test;

// ---- Buffers --------------------------------------------------------------------------------

const GoldenCase kBufferCases[] = {
    {"no index, no offset: VADDR is not read", "buffer_load_dword v1, off, s[4:7], s3",
     R"(%1     = GetScalarRegister SGPR3 (uses: 1)
%2     = CompositeConstructU32x3 #0, #0, %1 (uses: 1)
%3     = GetScalarRegister SGPR4 (uses: 1)
%4     = GetScalarRegister SGPR5 (uses: 1)
%5     = GetScalarRegister SGPR6 (uses: 1)
%6     = GetScalarRegister SGPR7 (uses: 1)
%7     = CompositeConstructU32x4 %3, %4, %5, %6 (uses: 1)
%8     = LoadBufferU32 %7, %2 (uses: 1)
         SetVectorRegister VGPR1, %8
)"},
    {"offset register alone is VADDR", "buffer_load_dwordx2 v[1:2], v5, s[4:7], 0 offen offset:16",
     R"(%1     = GetVectorRegister VGPR5 (uses: 1)
%2     = CompositeConstructU32x3 #0, %1, #0 (uses: 1)
%3     = GetScalarRegister SGPR4 (uses: 1)
%4     = GetScalarRegister SGPR5 (uses: 1)
%5     = GetScalarRegister SGPR6 (uses: 1)
%6     = GetScalarRegister SGPR7 (uses: 1)
%7     = CompositeConstructU32x4 %3, %4, %5, %6 (uses: 1)
%8     = LoadBufferU32x2 %7, %2 (uses: 2)
%9     = CompositeExtractU32x2 %8, #0 (uses: 1)
         SetVectorRegister VGPR1, %9
%10    = CompositeExtractU32x2 %8, #1 (uses: 1)
         SetVectorRegister VGPR2, %10
)"},
    {"index and offset registers are VADDR and VADDR + 1",
     "buffer_load_dwordx3 v[1:3], v[5:6], s[4:7], m0 idxen offen",
     R"(%1     = GetVectorRegister VGPR5 (uses: 1)
%2     = GetVectorRegister VGPR6 (uses: 1)
%3     = GetM0 (uses: 1)
%4     = CompositeConstructU32x3 %1, %2, %3 (uses: 1)
%5     = GetScalarRegister SGPR4 (uses: 1)
%6     = GetScalarRegister SGPR5 (uses: 1)
%7     = GetScalarRegister SGPR6 (uses: 1)
%8     = GetScalarRegister SGPR7 (uses: 1)
%9     = CompositeConstructU32x4 %5, %6, %7, %8 (uses: 1)
%10    = LoadBufferU32x3 %9, %4 (uses: 3)
%11    = CompositeExtractU32x3 %10, #0 (uses: 1)
         SetVectorRegister VGPR1, %11
%12    = CompositeExtractU32x3 %10, #1 (uses: 1)
         SetVectorRegister VGPR2, %12
%13    = CompositeExtractU32x3 %10, #2 (uses: 1)
         SetVectorRegister VGPR3, %13
)"},
    {"bytes and shorts are extended to 32 bits by their sign",
     "buffer_load_sbyte v1, v5, s[4:7], 0 idxen\nbuffer_load_ubyte v2, v5, s[4:7], 0 "
     "idxen\nbuffer_load_sshort v3, v5, s[4:7], 0 idxen\nbuffer_load_ushort v4, v5, s[4:7], 0 "
     "idxen",
     R"(%1     = GetVectorRegister VGPR5 (uses: 1)
%2     = CompositeConstructU32x3 %1, #0, #0 (uses: 1)
%3     = GetScalarRegister SGPR4 (uses: 1)
%4     = GetScalarRegister SGPR5 (uses: 1)
%5     = GetScalarRegister SGPR6 (uses: 1)
%6     = GetScalarRegister SGPR7 (uses: 1)
%7     = CompositeConstructU32x4 %3, %4, %5, %6 (uses: 1)
%8     = LoadBufferU8 %7, %2 (uses: 1)
%9     = ConvertS32S8 %8 (uses: 1)
         SetVectorRegister VGPR1, %9
%10    = GetVectorRegister VGPR5 (uses: 1)
%11    = CompositeConstructU32x3 %10, #0, #0 (uses: 1)
%12    = GetScalarRegister SGPR4 (uses: 1)
%13    = GetScalarRegister SGPR5 (uses: 1)
%14    = GetScalarRegister SGPR6 (uses: 1)
%15    = GetScalarRegister SGPR7 (uses: 1)
%16    = CompositeConstructU32x4 %12, %13, %14, %15 (uses: 1)
%17    = LoadBufferU8 %16, %11 (uses: 1)
%18    = ConvertU32U8 %17 (uses: 1)
         SetVectorRegister VGPR2, %18
%19    = GetVectorRegister VGPR5 (uses: 1)
%20    = CompositeConstructU32x3 %19, #0, #0 (uses: 1)
%21    = GetScalarRegister SGPR4 (uses: 1)
%22    = GetScalarRegister SGPR5 (uses: 1)
%23    = GetScalarRegister SGPR6 (uses: 1)
%24    = GetScalarRegister SGPR7 (uses: 1)
%25    = CompositeConstructU32x4 %21, %22, %23, %24 (uses: 1)
%26    = LoadBufferU16 %25, %20 (uses: 1)
%27    = ConvertS32S16 %26 (uses: 1)
         SetVectorRegister VGPR3, %27
%28    = GetVectorRegister VGPR5 (uses: 1)
%29    = CompositeConstructU32x3 %28, #0, #0 (uses: 1)
%30    = GetScalarRegister SGPR4 (uses: 1)
%31    = GetScalarRegister SGPR5 (uses: 1)
%32    = GetScalarRegister SGPR6 (uses: 1)
%33    = GetScalarRegister SGPR7 (uses: 1)
%34    = CompositeConstructU32x4 %30, %31, %32, %33 (uses: 1)
%35    = LoadBufferU16 %34, %29 (uses: 1)
%36    = ConvertU32U16 %35 (uses: 1)
         SetVectorRegister VGPR4, %36
)"},
    {"stores of a byte, a short and four dwords",
     "buffer_store_byte v1, off, s[4:7], 0\nbuffer_store_short v1, off, s[4:7], "
     "0\nbuffer_store_dwordx4 v[1:4], off, s[4:7], 0",
     R"(%1     = CompositeConstructU32x3 #0, #0, #0 (uses: 1)
%2     = GetScalarRegister SGPR4 (uses: 1)
%3     = GetScalarRegister SGPR5 (uses: 1)
%4     = GetScalarRegister SGPR6 (uses: 1)
%5     = GetScalarRegister SGPR7 (uses: 1)
%6     = CompositeConstructU32x4 %2, %3, %4, %5 (uses: 1)
%7     = GetVectorRegister VGPR1 (uses: 1)
%8     = ConvertU8U32 %7 (uses: 1)
         StoreBufferU8 %6, %1, %8
%9     = CompositeConstructU32x3 #0, #0, #0 (uses: 1)
%10    = GetScalarRegister SGPR4 (uses: 1)
%11    = GetScalarRegister SGPR5 (uses: 1)
%12    = GetScalarRegister SGPR6 (uses: 1)
%13    = GetScalarRegister SGPR7 (uses: 1)
%14    = CompositeConstructU32x4 %10, %11, %12, %13 (uses: 1)
%15    = GetVectorRegister VGPR1 (uses: 1)
%16    = ConvertU16U32 %15 (uses: 1)
         StoreBufferU16 %14, %9, %16
%17    = CompositeConstructU32x3 #0, #0, #0 (uses: 1)
%18    = GetScalarRegister SGPR4 (uses: 1)
%19    = GetScalarRegister SGPR5 (uses: 1)
%20    = GetScalarRegister SGPR6 (uses: 1)
%21    = GetScalarRegister SGPR7 (uses: 1)
%22    = CompositeConstructU32x4 %18, %19, %20, %21 (uses: 1)
%23    = GetVectorRegister VGPR1 (uses: 1)
%24    = GetVectorRegister VGPR2 (uses: 1)
%25    = GetVectorRegister VGPR3 (uses: 1)
%26    = GetVectorRegister VGPR4 (uses: 1)
%27    = CompositeConstructU32x4 %23, %24, %25, %26 (uses: 1)
         StoreBufferU32x4 %22, %17, %27
)"},
    {"a formatted load writes only its components",
     "buffer_load_format_xyz v[1:3], v5, s[4:7], 0 idxen",
     R"(%1     = GetVectorRegister VGPR5 (uses: 1)
%2     = CompositeConstructU32x3 %1, #0, #0 (uses: 1)
%3     = GetScalarRegister SGPR4 (uses: 1)
%4     = GetScalarRegister SGPR5 (uses: 1)
%5     = GetScalarRegister SGPR6 (uses: 1)
%6     = GetScalarRegister SGPR7 (uses: 1)
%7     = CompositeConstructU32x4 %3, %4, %5, %6 (uses: 1)
%8     = LoadBufferFormatF32 %7, %2 (uses: 3)
%9     = CompositeExtractF32x4 %8, #0 (uses: 1)
%10    = BitCastU32F32 %9 (uses: 1)
         SetVectorRegister VGPR1, %10
%11    = CompositeExtractF32x4 %8, #1 (uses: 1)
%12    = BitCastU32F32 %11 (uses: 1)
         SetVectorRegister VGPR2, %12
%13    = CompositeExtractF32x4 %8, #2 (uses: 1)
%14    = BitCastU32F32 %13 (uses: 1)
         SetVectorRegister VGPR3, %14
)"},
    {"a typed store pads with zeros",
     "tbuffer_store_format_xy v[1:2], off, s[4:7], 0 "
     "format:[BUF_DATA_FORMAT_32_32,BUF_NUM_FORMAT_FLOAT]",
     R"(%1     = CompositeConstructU32x3 #0, #0, #0 (uses: 1)
%2     = GetScalarRegister SGPR4 (uses: 1)
%3     = GetScalarRegister SGPR5 (uses: 1)
%4     = GetScalarRegister SGPR6 (uses: 1)
%5     = GetScalarRegister SGPR7 (uses: 1)
%6     = CompositeConstructU32x4 %2, %3, %4, %5 (uses: 1)
%7     = GetVectorRegister VGPR1 (uses: 1)
%8     = BitCastF32U32 %7 (uses: 1)
%9     = GetVectorRegister VGPR2 (uses: 1)
%10    = BitCastF32U32 %9 (uses: 1)
%11    = CompositeConstructF32x4 %8, %10, #0, #0 (uses: 1)
         StoreBufferFormatF32 %6, %1, %11
)"},
    {"an atomic returns its previous value only with GLC",
     "buffer_atomic_add v1, off, s[4:7], 0\nbuffer_atomic_add v2, off, s[4:7], 0 glc",
     R"(%1     = CompositeConstructU32x3 #0, #0, #0 (uses: 1)
%2     = GetScalarRegister SGPR4 (uses: 1)
%3     = GetScalarRegister SGPR5 (uses: 1)
%4     = GetScalarRegister SGPR6 (uses: 1)
%5     = GetScalarRegister SGPR7 (uses: 1)
%6     = CompositeConstructU32x4 %2, %3, %4, %5 (uses: 1)
%7     = GetVectorRegister VGPR1 (uses: 1)
%8     = BufferAtomicIAdd32 %6, %1, %7 (uses: 0)
%9     = CompositeConstructU32x3 #0, #0, #0 (uses: 1)
%10    = GetScalarRegister SGPR4 (uses: 1)
%11    = GetScalarRegister SGPR5 (uses: 1)
%12    = GetScalarRegister SGPR6 (uses: 1)
%13    = GetScalarRegister SGPR7 (uses: 1)
%14    = CompositeConstructU32x4 %10, %11, %12, %13 (uses: 1)
%15    = GetVectorRegister VGPR2 (uses: 1)
%16    = BufferAtomicIAdd32 %14, %9, %15 (uses: 1)
         SetVectorRegister VGPR2, %16
)"},
    {"compare-swap stores VDATA where memory equals VDATA + 1",
     "buffer_atomic_cmpswap v[1:2], off, s[4:7], 0 glc\nbuffer_atomic_fcmpswap v[3:4], off, "
     "s[4:7], 0 glc",
     R"(%1     = CompositeConstructU32x3 #0, #0, #0 (uses: 1)
%2     = GetScalarRegister SGPR4 (uses: 1)
%3     = GetScalarRegister SGPR5 (uses: 1)
%4     = GetScalarRegister SGPR6 (uses: 1)
%5     = GetScalarRegister SGPR7 (uses: 1)
%6     = CompositeConstructU32x4 %2, %3, %4, %5 (uses: 1)
%7     = GetVectorRegister VGPR1 (uses: 1)
%8     = GetVectorRegister VGPR2 (uses: 1)
%9     = BufferAtomicCmpSwap32 %6, %1, %7, %8 (uses: 1)
         SetVectorRegister VGPR1, %9
%10    = CompositeConstructU32x3 #0, #0, #0 (uses: 1)
%11    = GetScalarRegister SGPR4 (uses: 1)
%12    = GetScalarRegister SGPR5 (uses: 1)
%13    = GetScalarRegister SGPR6 (uses: 1)
%14    = GetScalarRegister SGPR7 (uses: 1)
%15    = CompositeConstructU32x4 %11, %12, %13, %14 (uses: 1)
%16    = GetVectorRegister VGPR3 (uses: 1)
%17    = BitCastF32U32 %16 (uses: 1)
%18    = GetVectorRegister VGPR4 (uses: 1)
%19    = BitCastF32U32 %18 (uses: 1)
%20    = BufferAtomicFCmpSwap32 %15, %10, %17, %19 (uses: 1)
%21    = BitCastU32F32 %20 (uses: 1)
         SetVectorRegister VGPR3, %21
)"},
    {"increment and decrement wrap at their data operand",
     "buffer_atomic_inc v1, off, s[4:7], 0 glc\nbuffer_atomic_dec v2, off, s[4:7], 0",
     R"(%1     = CompositeConstructU32x3 #0, #0, #0 (uses: 1)
%2     = GetScalarRegister SGPR4 (uses: 1)
%3     = GetScalarRegister SGPR5 (uses: 1)
%4     = GetScalarRegister SGPR6 (uses: 1)
%5     = GetScalarRegister SGPR7 (uses: 1)
%6     = CompositeConstructU32x4 %2, %3, %4, %5 (uses: 1)
%7     = GetVectorRegister VGPR1 (uses: 1)
%8     = BufferAtomicInc32 %6, %1, %7 (uses: 1)
         SetVectorRegister VGPR1, %8
%9     = CompositeConstructU32x3 #0, #0, #0 (uses: 1)
%10    = GetScalarRegister SGPR4 (uses: 1)
%11    = GetScalarRegister SGPR5 (uses: 1)
%12    = GetScalarRegister SGPR6 (uses: 1)
%13    = GetScalarRegister SGPR7 (uses: 1)
%14    = CompositeConstructU32x4 %10, %11, %12, %13 (uses: 1)
%15    = GetVectorRegister VGPR2 (uses: 1)
%16    = BufferAtomicDec32 %14, %9, %15 (uses: 0)
)"},
    {"float minimum returns a float", "buffer_atomic_fmin v1, off, s[4:7], 0 glc",
     R"(%1     = CompositeConstructU32x3 #0, #0, #0 (uses: 1)
%2     = GetScalarRegister SGPR4 (uses: 1)
%3     = GetScalarRegister SGPR5 (uses: 1)
%4     = GetScalarRegister SGPR6 (uses: 1)
%5     = GetScalarRegister SGPR7 (uses: 1)
%6     = CompositeConstructU32x4 %2, %3, %4, %5 (uses: 1)
%7     = GetVectorRegister VGPR1 (uses: 1)
%8     = BitCastF32U32 %7 (uses: 1)
%9     = BufferAtomicFMin32 %6, %1, %8 (uses: 1)
%10    = BitCastU32F32 %9 (uses: 1)
         SetVectorRegister VGPR1, %10
)"},
    {"a 64-bit maximum returns its previous value in two registers",
     "buffer_atomic_smax_x2 v[1:2], off, s[4:7], 0 glc\nbuffer_atomic_umin_x2 v[3:4], off, "
     "s[4:7], 0",
     R"(%1     = CompositeConstructU32x3 #0, #0, #0 (uses: 1)
%2     = GetScalarRegister SGPR4 (uses: 1)
%3     = GetScalarRegister SGPR5 (uses: 1)
%4     = GetScalarRegister SGPR6 (uses: 1)
%5     = GetScalarRegister SGPR7 (uses: 1)
%6     = CompositeConstructU32x4 %2, %3, %4, %5 (uses: 1)
%7     = GetVectorRegister VGPR1 (uses: 1)
%8     = GetVectorRegister VGPR2 (uses: 1)
%9     = CompositeConstructU32x2 %7, %8 (uses: 1)
%10    = PackUint2x32 %9 (uses: 1)
%11    = BufferAtomicSMax64 %6, %1, %10 (uses: 1)
%12    = UnpackUint2x32 %11 (uses: 2)
%13    = CompositeExtractU32x2 %12, #0 (uses: 1)
         SetVectorRegister VGPR1, %13
%14    = CompositeExtractU32x2 %12, #1 (uses: 1)
         SetVectorRegister VGPR2, %14
%15    = CompositeConstructU32x3 #0, #0, #0 (uses: 1)
%16    = GetScalarRegister SGPR4 (uses: 1)
%17    = GetScalarRegister SGPR5 (uses: 1)
%18    = GetScalarRegister SGPR6 (uses: 1)
%19    = GetScalarRegister SGPR7 (uses: 1)
%20    = CompositeConstructU32x4 %16, %17, %18, %19 (uses: 1)
%21    = GetVectorRegister VGPR3 (uses: 1)
%22    = GetVectorRegister VGPR4 (uses: 1)
%23    = CompositeConstructU32x2 %21, %22 (uses: 1)
%24    = PackUint2x32 %23 (uses: 1)
%25    = BufferAtomicUMin64 %20, %15, %24 (uses: 0)
)"},
};

// The macro builds a new compute-stage `Harness` for each row and compares the whole block text.
// Instruction order, value numbers and use counts are therefore part of what is expected, and a
// harmless reordering in the translator shows up here. The macro calls the fixture's `Translate`,
// so it works only inside a test of `TranslateTest` or of a class derived from it.
TEST_F(TranslateTest, BufferAccess) {
    RUN_GOLDEN_TABLE(kBufferCases, Harness{});
}

// ---- Images ---------------------------------------------------------------------------------

const GoldenCase kImageCases[] = {
    {"a load writes the components of DMASK to consecutive registers",
     "image_load v[0:1], v[4:7], s[8:15] dmask:0xa",
     R"(%1     = GetScalarRegister SGPR8 (uses: 1)
%2     = GetVectorRegister VGPR4 (uses: 1)
%3     = GetVectorRegister VGPR5 (uses: 1)
%4     = GetVectorRegister VGPR6 (uses: 1)
%5     = GetVectorRegister VGPR7 (uses: 1)
%6     = CompositeConstructU32x4 %2, %3, %4, %5 (uses: 1)
%7     = ImageRead %1, %6, <null>, <null> (uses: 2)
%8     = CompositeExtractF32x4 %7, #1 (uses: 1)
%9     = BitCastU32F32 %8 (uses: 1)
         SetVectorRegister VGPR0, %9
%10    = CompositeExtractF32x4 %7, #3 (uses: 1)
%11    = BitCastU32F32 %10 (uses: 1)
         SetVectorRegister VGPR1, %11
)"},
    {"a store takes zeros where DMASK is clear", "image_store v[0:1], v[4:7], s[8:15] dmask:0x5",
     R"(%1     = GetScalarRegister SGPR8 (uses: 1)
%2     = GetVectorRegister VGPR4 (uses: 1)
%3     = GetVectorRegister VGPR5 (uses: 1)
%4     = GetVectorRegister VGPR6 (uses: 1)
%5     = GetVectorRegister VGPR7 (uses: 1)
%6     = CompositeConstructU32x4 %2, %3, %4, %5 (uses: 1)
%7     = GetVectorRegister VGPR0 (uses: 1)
%8     = BitCastF32U32 %7 (uses: 1)
%9     = GetVectorRegister VGPR1 (uses: 1)
%10    = BitCastF32U32 %9 (uses: 1)
%11    = CompositeConstructF32x4 %8, #0, %10, #0 (uses: 1)
         ImageWrite %1, %6, <null>, <null>, %11
)"},
    {"size query asks for the level count with DMASK w",
     "image_get_resinfo v[0:2], v4, s[8:15] dmask:0x7\nimage_get_resinfo v[0:3], v4, s[8:15] "
     "dmask:0xf",
     R"(%1     = GetScalarRegister SGPR8 (uses: 1)
%2     = GetVectorRegister VGPR4 (uses: 1)
%3     = ImageQueryDimensions %1, %2, #false (uses: 3)
%4     = CompositeExtractU32x4 %3, #0 (uses: 1)
         SetVectorRegister VGPR0, %4
%5     = CompositeExtractU32x4 %3, #1 (uses: 1)
         SetVectorRegister VGPR1, %5
%6     = CompositeExtractU32x4 %3, #2 (uses: 1)
         SetVectorRegister VGPR2, %6
%7     = GetScalarRegister SGPR8 (uses: 1)
%8     = GetVectorRegister VGPR4 (uses: 1)
%9     = ImageQueryDimensions %7, %8, #true (uses: 4)
%10    = CompositeExtractU32x4 %9, #0 (uses: 1)
         SetVectorRegister VGPR0, %10
%11    = CompositeExtractU32x4 %9, #1 (uses: 1)
         SetVectorRegister VGPR1, %11
%12    = CompositeExtractU32x4 %9, #2 (uses: 1)
         SetVectorRegister VGPR2, %12
%13    = CompositeExtractU32x4 %9, #3 (uses: 1)
         SetVectorRegister VGPR3, %13
)"},
    {"atomics: add without GLC writes nothing; compare-swap compares with VDATA + 1",
     "image_atomic_add v0, v[4:7], s[8:15] dmask:0x1\nimage_atomic_cmpswap v[0:1], v[4:7], "
     "s[8:15] dmask:0x3 glc",
     R"(%1     = GetScalarRegister SGPR8 (uses: 1)
%2     = GetVectorRegister VGPR4 (uses: 1)
%3     = GetVectorRegister VGPR5 (uses: 1)
%4     = GetVectorRegister VGPR6 (uses: 1)
%5     = GetVectorRegister VGPR7 (uses: 1)
%6     = CompositeConstructU32x4 %2, %3, %4, %5 (uses: 1)
%7     = GetVectorRegister VGPR0 (uses: 1)
%8     = ImageAtomicIAdd32 %1, %6, %7 (uses: 0)
%9     = GetScalarRegister SGPR8 (uses: 1)
%10    = GetVectorRegister VGPR4 (uses: 1)
%11    = GetVectorRegister VGPR5 (uses: 1)
%12    = GetVectorRegister VGPR6 (uses: 1)
%13    = GetVectorRegister VGPR7 (uses: 1)
%14    = CompositeConstructU32x4 %10, %11, %12, %13 (uses: 1)
%15    = GetVectorRegister VGPR0 (uses: 1)
%16    = GetVectorRegister VGPR1 (uses: 1)
%17    = ImageAtomicCmpSwap32 %9, %14, %15, %16 (uses: 1)
         SetVectorRegister VGPR0, %17
)"},
    {"atomic increment takes its data operand; float maximum a float",
     "image_atomic_inc v0, v[4:7], s[8:15] dmask:0x1 glc\nimage_atomic_fmax v1, v[4:7], s[8:15] "
     "dmask:0x1 glc",
     R"(%1     = GetScalarRegister SGPR8 (uses: 1)
%2     = GetVectorRegister VGPR4 (uses: 1)
%3     = GetVectorRegister VGPR5 (uses: 1)
%4     = GetVectorRegister VGPR6 (uses: 1)
%5     = GetVectorRegister VGPR7 (uses: 1)
%6     = CompositeConstructU32x4 %2, %3, %4, %5 (uses: 1)
%7     = GetVectorRegister VGPR0 (uses: 1)
%8     = ImageAtomicInc32 %1, %6, %7 (uses: 1)
         SetVectorRegister VGPR0, %8
%9     = GetScalarRegister SGPR8 (uses: 1)
%10    = GetVectorRegister VGPR4 (uses: 1)
%11    = GetVectorRegister VGPR5 (uses: 1)
%12    = GetVectorRegister VGPR6 (uses: 1)
%13    = GetVectorRegister VGPR7 (uses: 1)
%14    = CompositeConstructU32x4 %10, %11, %12, %13 (uses: 1)
%15    = GetVectorRegister VGPR1 (uses: 1)
%16    = BitCastF32U32 %15 (uses: 1)
%17    = ImageAtomicFMax32 %9, %14, %16 (uses: 1)
%18    = BitCastU32F32 %17 (uses: 1)
         SetVectorRegister VGPR1, %18
)"},
    {"sample: four address words, the rest zero",
     "image_sample v[0:3], v[4:7], s[8:15], s[16:19] dmask:0xf",
     R"(%1     = GetScalarRegister SGPR8 (uses: 1)
%2     = GetScalarRegister SGPR16 (uses: 1)
%3     = GetScalarRegister SGPR17 (uses: 1)
%4     = GetScalarRegister SGPR18 (uses: 1)
%5     = GetScalarRegister SGPR19 (uses: 1)
%6     = CompositeConstructU32x4 %2, %3, %4, %5 (uses: 1)
%7     = GetVectorRegister VGPR4 (uses: 1)
%8     = BitCastF32U32 %7 (uses: 1)
%9     = GetVectorRegister VGPR5 (uses: 1)
%10    = BitCastF32U32 %9 (uses: 1)
%11    = GetVectorRegister VGPR6 (uses: 1)
%12    = BitCastF32U32 %11 (uses: 1)
%13    = GetVectorRegister VGPR7 (uses: 1)
%14    = BitCastF32U32 %13 (uses: 1)
%15    = CompositeConstructF32x4 %8, %10, %12, %14 (uses: 1)
%16    = CompositeConstructF32x4 #0, #0, #0, #0 (uses: 1)
%17    = CompositeConstructF32x4 #0, #0, #0, #0 (uses: 1)
%18    = ImageSampleRaw (flags=0x80000)  %1, %6, %15, %16, %17, #0 (uses: 4)
%19    = CompositeExtractF32x4 %18, #0 (uses: 1)
%20    = BitCastU32F32 %19 (uses: 1)
         SetVectorRegister VGPR0, %20
%21    = CompositeExtractF32x4 %18, #1 (uses: 1)
%22    = BitCastU32F32 %21 (uses: 1)
         SetVectorRegister VGPR1, %22
%23    = CompositeExtractF32x4 %18, #2 (uses: 1)
%24    = BitCastU32F32 %23 (uses: 1)
         SetVectorRegister VGPR2, %24
%25    = CompositeExtractF32x4 %18, #3 (uses: 1)
%26    = BitCastU32F32 %25 (uses: 1)
         SetVectorRegister VGPR3, %26
)"},
    {"compare sample: one result for x, y, z and 1.0 for w",
     "image_sample_c v[0:3], v[4:7], s[8:15], s[16:19] dmask:0xf",
     R"(%1     = GetScalarRegister SGPR8 (uses: 1)
%2     = GetScalarRegister SGPR16 (uses: 1)
%3     = GetScalarRegister SGPR17 (uses: 1)
%4     = GetScalarRegister SGPR18 (uses: 1)
%5     = GetScalarRegister SGPR19 (uses: 1)
%6     = CompositeConstructU32x4 %2, %3, %4, %5 (uses: 1)
%7     = GetVectorRegister VGPR4 (uses: 1)
%8     = BitCastF32U32 %7 (uses: 1)
%9     = GetVectorRegister VGPR5 (uses: 1)
%10    = BitCastF32U32 %9 (uses: 1)
%11    = GetVectorRegister VGPR6 (uses: 1)
%12    = BitCastF32U32 %11 (uses: 1)
%13    = GetVectorRegister VGPR7 (uses: 1)
%14    = BitCastF32U32 %13 (uses: 1)
%15    = GetVectorRegister VGPR8 (uses: 1)
%16    = BitCastF32U32 %15 (uses: 1)
%17    = CompositeConstructF32x4 %8, %10, %12, %14 (uses: 1)
%18    = CompositeConstructF32x4 %16, #0, #0, #0 (uses: 1)
%19    = CompositeConstructF32x4 #0, #0, #0, #0 (uses: 1)
%20    = ImageSampleRaw (flags=0x80001)  %1, %6, %17, %18, %19, #0 (uses: 1)
%21    = CompositeExtractF32x4 %20, #0 (uses: 3)
%22    = BitCastU32F32 %21 (uses: 1)
         SetVectorRegister VGPR0, %22
%23    = BitCastU32F32 %21 (uses: 1)
         SetVectorRegister VGPR1, %23
%24    = BitCastU32F32 %21 (uses: 1)
         SetVectorRegister VGPR2, %24
%25    = BitCastU32F32 #1 (uses: 1)
         SetVectorRegister VGPR3, %25
)"},
    {"offset and depth reference: six address words, in the instruction's order",
     "image_sample_c_o v0, v[4:7], s[8:15], s[16:19] dmask:0x1",
     R"(%1     = GetScalarRegister SGPR8 (uses: 1)
%2     = GetScalarRegister SGPR16 (uses: 1)
%3     = GetScalarRegister SGPR17 (uses: 1)
%4     = GetScalarRegister SGPR18 (uses: 1)
%5     = GetScalarRegister SGPR19 (uses: 1)
%6     = CompositeConstructU32x4 %2, %3, %4, %5 (uses: 1)
%7     = GetVectorRegister VGPR4 (uses: 1)
%8     = BitCastF32U32 %7 (uses: 1)
%9     = GetVectorRegister VGPR5 (uses: 1)
%10    = BitCastF32U32 %9 (uses: 1)
%11    = GetVectorRegister VGPR6 (uses: 1)
%12    = BitCastF32U32 %11 (uses: 1)
%13    = GetVectorRegister VGPR7 (uses: 1)
%14    = BitCastF32U32 %13 (uses: 1)
%15    = GetVectorRegister VGPR8 (uses: 1)
%16    = BitCastF32U32 %15 (uses: 1)
%17    = GetVectorRegister VGPR9 (uses: 1)
%18    = BitCastF32U32 %17 (uses: 1)
%19    = CompositeConstructF32x4 %8, %10, %12, %14 (uses: 1)
%20    = CompositeConstructF32x4 %16, %18, #0, #0 (uses: 1)
%21    = CompositeConstructF32x4 #0, #0, #0, #0 (uses: 1)
%22    = ImageSampleRaw (flags=0x80021)  %1, %6, %19, %20, %21, #0 (uses: 1)
%23    = CompositeExtractF32x4 %22, #0 (uses: 1)
%24    = BitCastU32F32 %23 (uses: 1)
         SetVectorRegister VGPR0, %24
)"},
    {"user derivatives: ten address words",
     "image_sample_d v[0:3], v[4:11], s[8:15], s[16:19] dmask:0xf",
     R"(%1     = GetScalarRegister SGPR8 (uses: 1)
%2     = GetScalarRegister SGPR16 (uses: 1)
%3     = GetScalarRegister SGPR17 (uses: 1)
%4     = GetScalarRegister SGPR18 (uses: 1)
%5     = GetScalarRegister SGPR19 (uses: 1)
%6     = CompositeConstructU32x4 %2, %3, %4, %5 (uses: 1)
%7     = GetVectorRegister VGPR4 (uses: 1)
%8     = BitCastF32U32 %7 (uses: 1)
%9     = GetVectorRegister VGPR5 (uses: 1)
%10    = BitCastF32U32 %9 (uses: 1)
%11    = GetVectorRegister VGPR6 (uses: 1)
%12    = BitCastF32U32 %11 (uses: 1)
%13    = GetVectorRegister VGPR7 (uses: 1)
%14    = BitCastF32U32 %13 (uses: 1)
%15    = GetVectorRegister VGPR8 (uses: 1)
%16    = BitCastF32U32 %15 (uses: 1)
%17    = GetVectorRegister VGPR9 (uses: 1)
%18    = BitCastF32U32 %17 (uses: 1)
%19    = GetVectorRegister VGPR10 (uses: 1)
%20    = BitCastF32U32 %19 (uses: 1)
%21    = GetVectorRegister VGPR11 (uses: 1)
%22    = BitCastF32U32 %21 (uses: 1)
%23    = GetVectorRegister VGPR12 (uses: 1)
%24    = BitCastF32U32 %23 (uses: 1)
%25    = GetVectorRegister VGPR13 (uses: 1)
%26    = BitCastF32U32 %25 (uses: 1)
%27    = CompositeConstructF32x4 %8, %10, %12, %14 (uses: 1)
%28    = CompositeConstructF32x4 %16, %18, %20, %22 (uses: 1)
%29    = CompositeConstructF32x4 %24, %26, #0, #0 (uses: 1)
%30    = ImageSampleRaw (flags=0x80100)  %1, %6, %27, %28, %29, #0 (uses: 4)
%31    = CompositeExtractF32x4 %30, #0 (uses: 1)
%32    = BitCastU32F32 %31 (uses: 1)
         SetVectorRegister VGPR0, %32
%33    = CompositeExtractF32x4 %30, #1 (uses: 1)
%34    = BitCastU32F32 %33 (uses: 1)
         SetVectorRegister VGPR1, %34
%35    = CompositeExtractF32x4 %30, #2 (uses: 1)
%36    = BitCastU32F32 %35 (uses: 1)
         SetVectorRegister VGPR2, %36
%37    = CompositeExtractF32x4 %30, #3 (uses: 1)
%38    = BitCastU32F32 %37 (uses: 1)
         SetVectorRegister VGPR3, %38
)"},
    {"coarse user derivatives: ten address words as well",
     "image_sample_cd v0, v[4:11], s[8:15], s[16:19] dmask:0x1",
     R"(%1     = GetScalarRegister SGPR8 (uses: 1)
%2     = GetScalarRegister SGPR16 (uses: 1)
%3     = GetScalarRegister SGPR17 (uses: 1)
%4     = GetScalarRegister SGPR18 (uses: 1)
%5     = GetScalarRegister SGPR19 (uses: 1)
%6     = CompositeConstructU32x4 %2, %3, %4, %5 (uses: 1)
%7     = GetVectorRegister VGPR4 (uses: 1)
%8     = BitCastF32U32 %7 (uses: 1)
%9     = GetVectorRegister VGPR5 (uses: 1)
%10    = BitCastF32U32 %9 (uses: 1)
%11    = GetVectorRegister VGPR6 (uses: 1)
%12    = BitCastF32U32 %11 (uses: 1)
%13    = GetVectorRegister VGPR7 (uses: 1)
%14    = BitCastF32U32 %13 (uses: 1)
%15    = GetVectorRegister VGPR8 (uses: 1)
%16    = BitCastF32U32 %15 (uses: 1)
%17    = GetVectorRegister VGPR9 (uses: 1)
%18    = BitCastF32U32 %17 (uses: 1)
%19    = GetVectorRegister VGPR10 (uses: 1)
%20    = BitCastF32U32 %19 (uses: 1)
%21    = GetVectorRegister VGPR11 (uses: 1)
%22    = BitCastF32U32 %21 (uses: 1)
%23    = GetVectorRegister VGPR12 (uses: 1)
%24    = BitCastF32U32 %23 (uses: 1)
%25    = GetVectorRegister VGPR13 (uses: 1)
%26    = BitCastF32U32 %25 (uses: 1)
%27    = CompositeConstructF32x4 %8, %10, %12, %14 (uses: 1)
%28    = CompositeConstructF32x4 %16, %18, %20, %22 (uses: 1)
%29    = CompositeConstructF32x4 %24, %26, #0, #0 (uses: 1)
%30    = ImageSampleRaw (flags=0x80100)  %1, %6, %27, %28, %29, #0 (uses: 1)
%31    = CompositeExtractF32x4 %30, #0 (uses: 1)
%32    = BitCastU32F32 %31 (uses: 1)
         SetVectorRegister VGPR0, %32
)"},
    {"gather of z writes four registers",
     "image_gather4 v[0:3], v[4:7], s[8:15], s[16:19] dmask:0x4",
     R"(%1     = GetScalarRegister SGPR8 (uses: 1)
%2     = GetScalarRegister SGPR16 (uses: 1)
%3     = GetScalarRegister SGPR17 (uses: 1)
%4     = GetScalarRegister SGPR18 (uses: 1)
%5     = GetScalarRegister SGPR19 (uses: 1)
%6     = CompositeConstructU32x4 %2, %3, %4, %5 (uses: 1)
%7     = GetVectorRegister VGPR4 (uses: 1)
%8     = BitCastF32U32 %7 (uses: 1)
%9     = GetVectorRegister VGPR5 (uses: 1)
%10    = BitCastF32U32 %9 (uses: 1)
%11    = GetVectorRegister VGPR6 (uses: 1)
%12    = BitCastF32U32 %11 (uses: 1)
%13    = GetVectorRegister VGPR7 (uses: 1)
%14    = BitCastF32U32 %13 (uses: 1)
%15    = CompositeConstructF32x4 %8, %10, %12, %14 (uses: 1)
%16    = CompositeConstructF32x4 #0, #0, #0, #0 (uses: 1)
%17    = CompositeConstructF32x4 #0, #0, #0, #0 (uses: 1)
%18    = ImageSampleRaw (flags=0x80880)  %1, %6, %15, %16, %17, #0 (uses: 4)
%19    = CompositeExtractF32x4 %18, #0 (uses: 1)
%20    = BitCastU32F32 %19 (uses: 1)
         SetVectorRegister VGPR0, %20
%21    = CompositeExtractF32x4 %18, #1 (uses: 1)
%22    = BitCastU32F32 %21 (uses: 1)
         SetVectorRegister VGPR1, %22
%23    = CompositeExtractF32x4 %18, #2 (uses: 1)
%24    = BitCastU32F32 %23 (uses: 1)
         SetVectorRegister VGPR2, %24
%25    = CompositeExtractF32x4 %18, #3 (uses: 1)
%26    = BitCastU32F32 %25 (uses: 1)
         SetVectorRegister VGPR3, %26
)"},
    {"level-of-detail query writes x and y only",
     "image_get_lod v[0:1], v[4:7], s[8:15], s[16:19] dmask:0x3\nimage_get_lod v2, v[4:7], "
     "s[8:15], s[16:19] dmask:0x2",
     R"(%1     = GetScalarRegister SGPR8 (uses: 1)
%2     = GetVectorRegister VGPR4 (uses: 1)
%3     = BitCastF32U32 %2 (uses: 1)
%4     = GetVectorRegister VGPR5 (uses: 1)
%5     = BitCastF32U32 %4 (uses: 1)
%6     = GetVectorRegister VGPR6 (uses: 1)
%7     = BitCastF32U32 %6 (uses: 1)
%8     = GetVectorRegister VGPR7 (uses: 1)
%9     = BitCastF32U32 %8 (uses: 1)
%10    = CompositeConstructF32x4 %3, %5, %7, %9 (uses: 1)
%11    = ImageQueryLod %1, %10 (uses: 2)
%12    = CompositeExtractF32x4 %11, #0 (uses: 1)
%13    = BitCastU32F32 %12 (uses: 1)
         SetVectorRegister VGPR0, %13
%14    = CompositeExtractF32x4 %11, #1 (uses: 1)
%15    = BitCastU32F32 %14 (uses: 1)
         SetVectorRegister VGPR1, %15
%16    = GetScalarRegister SGPR8 (uses: 1)
%17    = GetVectorRegister VGPR4 (uses: 1)
%18    = BitCastF32U32 %17 (uses: 1)
%19    = GetVectorRegister VGPR5 (uses: 1)
%20    = BitCastF32U32 %19 (uses: 1)
%21    = GetVectorRegister VGPR6 (uses: 1)
%22    = BitCastF32U32 %21 (uses: 1)
%23    = GetVectorRegister VGPR7 (uses: 1)
%24    = BitCastF32U32 %23 (uses: 1)
%25    = CompositeConstructF32x4 %18, %20, %22, %24 (uses: 1)
%26    = ImageQueryLod %16, %25 (uses: 1)
%27    = CompositeExtractF32x4 %26, #1 (uses: 1)
%28    = BitCastU32F32 %27 (uses: 1)
         SetVectorRegister VGPR2, %28
)"},
};

// The expected texts fix how many address words are read, whatever range the source line names.
// `image_sample_c` is written with v[4:7] but reads VGPR4 to VGPR8, the fifth word being the depth
// reference, and `image_sample_d` is written with v[4:11] but reads ten words up to VGPR13. DMASK
// picks components: 0xa has bits 1 and 3 set, so components 1 and 3 go to VGPR0 and VGPR1.
TEST_F(TranslateTest, ImageAccess) {
    RUN_GOLDEN_TABLE(kImageCases, Harness{});
}

// ---- Flag words -----------------------------------------------------------------------------

bool IsMemoryOpcode(IR::Opcode op) {
    // The test goes by the printed name of the opcode, so the many widths and atomic operations
    // need no list of their own. A memory opcode whose name began differently would be passed
    // over, and the checks for a count of 1 would fail.
    const std::string name = fmt::format("{}", op);
    // "LoadBuffer" also covers the formatted loads such as LoadBufferFormatF32, and "Image" covers
    // reads, writes, samples, queries and atomics. Helpers such as CompositeConstructU32x4 or
    // GetVectorRegister match none of the prefixes.
    return name.starts_with("LoadBuffer") || name.starts_with("StoreBuffer") ||
           name.starts_with("BufferAtomic") || name.starts_with("Image");
}

// The opcode and flag word of the one memory instruction of a block.
struct FlagResult {
    // Printed name of the opcode, empty when the block holds no memory instruction.
    std::string opcode;
    // The raw flag word, meaningful only when `count` is not zero.
    u32 flags = 0;
    // Number of memory instructions found. Callers check that it is 1 before they rely on the
    // other two fields, since a second instruction would overwrite the first.
    int count = 0;
};

// Walks the block once and skips the register reads, composites and casts around the access. When
// several instructions match, the opcode and flags are those of the last one, and `count` is what
// gives that away.
FlagResult MemoryFlags(const IR::Block& block) {
    FlagResult result;
    for (const IR::Inst& inst : block) {
        if (IsMemoryOpcode(inst.GetOpcode())) {
            result.opcode = fmt::format("{}", inst.GetOpcode());
            // The whole word is taken rather than single fields, so a bit that is set by mistake
            // is noticed as well.
            result.flags = inst.Flags();
            ++result.count;
        }
    }
    return result;
}

// The sources of a table of cases, one line each, for one run of the
// assembler.
template <typename Cases>
std::string OneLineEach(const Cases& cases) {
    // The callers rely on the order: line i of the text comes from case i, so instruction i of the
    // assembled result can be checked against it.
    std::string text;
    for (const auto& c : cases) {
        // The sources are C strings, and the conversion to std::string makes the `+` join text
        // instead of moving a pointer. The newline ends the statement for the assembler, and
        // without it two cases would run together.
        text += std::string(c.source) + '\n';
    }
    return text;
}

// One buffer instruction and what its IR must carry. Each source has to assemble to exactly one
// instruction, because the test pairs instructions and cases by index.
struct FlagCase {
    const char* source;
    // Printed name of the expected IR opcode. Several instructions may share one: the formatted
    // loads of MUBUF and MTBUF both give LoadBufferFormatF32 and differ in their flags.
    const char* opcode;
    // The complete expected word, with no mask applied when it is compared.
    u32 flags;
};

// Packs named fields into a flag word, so that the expectations follow the layout of
// `BufferInstInfo`. The four switches come in the order index, offset, GLC, SLC, and the compiler
// cannot notice two of them being swapped, as all are bool. The defaults describe an untyped
// access.
IR::BufferInstInfo BufferFlags(u32 offset, bool idxen, bool offen, bool glc, bool slc,
                               bool typed = false, u32 dfmt = 0, u32 nfmt = 0) {
    // The empty braces clear the word before the fields are filled in. The result is compared bit
    // for bit, so leftover bits would make a case fail.
    IR::BufferInstInfo info{};
    info.offset = offset;
    info.idxen = idxen;
    info.offen = offen;
    info.glc = glc;
    info.slc = slc;
    // Set for both kinds of formatted access. A MUBUF format instruction has no format of its own
    // and leaves `dfmt` and `nfmt` at 0, while an MTBUF one fills them in: 8_8_8_8 with FLOAT
    // gives 10 and 7, and 16 with SNORM gives 2 and 1.
    info.typed = typed;
    info.dfmt = dfmt;
    info.nfmt = nfmt;
    return info;
}

// Translates each buffer instruction alone and compares its flag word. Apart from the plain load,
// which expects 0, the second row alone spells its word out in numbers: 0xFFF * 4 + 0x4000 +
// 0x8000 + 1 is 0xFFFD. That row pins the bit positions themselves, with the offset starting at
// bit 2, whereas the rows built by `BufferFlags` would follow a changed layout without complaint.
TEST_F(TranslateTest, BufferFlagWords) {
    const FlagCase cases[] = {
        {"buffer_load_dword v1, off, s[4:7], 0", "LoadBufferU32", 0},
        {"buffer_load_dword v1, v2, s[4:7], 0 idxen offset:4095 glc slc", "LoadBufferU32",
         0xFFF * 4 + 0x4000 + 0x8000 + 1},
        {"buffer_load_dword v1, v[2:3], s[4:7], 0 idxen offen", "LoadBufferU32",
         BufferFlags(0, true, true, false, false).raw},
        {"buffer_store_dwordx2 v[1:2], v2, s[4:7], 0 offen offset:8 slc", "StoreBufferU32x2",
         BufferFlags(8, false, true, false, true).raw},
        {"buffer_load_format_x v1, off, s[4:7], 0", "LoadBufferFormatF32",
         BufferFlags(0, false, false, false, false, true).raw},
        {"buffer_store_format_xyzw v[1:4], off, s[4:7], 0 glc", "StoreBufferFormatF32",
         BufferFlags(0, false, false, true, false, true).raw},
        {"tbuffer_load_format_xy v[1:2], off, s[4:7], 0 "
         "format:[BUF_DATA_FORMAT_8_8_8_8,BUF_NUM_FORMAT_FLOAT]",
         "LoadBufferFormatF32", BufferFlags(0, false, false, false, false, true, 10, 7).raw},
        {"tbuffer_store_format_x v1, v2, s[4:7], 0 "
         "format:[BUF_DATA_FORMAT_16,BUF_NUM_FORMAT_SNORM] idxen",
         "StoreBufferFormatF32", BufferFlags(0, true, false, false, false, true, 2, 1).raw},
        {"buffer_atomic_umax v1, off, s[4:7], 0 offset:12 glc", "BufferAtomicUMax32",
         BufferFlags(12, false, false, true, false).raw},
    };
    // All cases go through one run of the assembler instead of one process for each.
    GCN_ASSEMBLE_OR_SKIP(assembled, OneLineEach(cases));
    // An assertion and not an expectation, because the loop below indexes both lists with the same
    // number. A line that gave no instruction or two would shift all later cases against their
    // expectations.
    ASSERT_EQ(assembled.insts.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const FlagCase& c = cases[i];
        SCOPED_TRACE(c.source);
        // A new setup for each case, so that a `translation_failed` left by one case cannot make
        // the following ones fail too.
        Harness setup;
        // The words of this one instruction are decoded by themselves and translated at byte
        // offset 0, which is the default of `TranslateBlock`.
        const FlagResult result =
            MemoryFlags(*TranslateBlock(gcn_test::DecodeAll(assembled.insts[i].words), setup));
        // Separates an instruction the translator gave up on from one that was translated with the
        // wrong flags.
        EXPECT_FALSE(setup.info.translation_failed);
        // Guards the next two checks: with 0 they would look at an empty name, and with 2 only at
        // the later instruction.
        EXPECT_EQ(result.count, 1);
        EXPECT_EQ(result.opcode, c.opcode);
        // The message repeats both words in hexadecimal, where a wrong field is easier to find
        // than in the decimal numbers gtest prints.
        EXPECT_EQ(result.flags, c.flags) << fmt::format("{:#x} != {:#x}", result.flags, c.flags);
    }
}

// The flag word of an image instruction from its named fields.
struct TexFlags {
    // Fields left out of an initializer stay false. The cases use designated initializers, which
    // C++20 accepts only in declaration order, so moving a field here breaks rows such as
    // {.level_zero = true, .da = true, .gather = true}.
    bool compare = false, bias = false, lod_clamp = false, level_zero = false, lod = false,
         offset = false, derivatives = false, da = false, unorm = false, gather = false,
         r128 = false;
    // Index of the gathered channel, from 0 for x to 3 for w. It is the position of the DMASK bit
    // and not the mask itself: 0x8 gives 3, and 0x1 gives 0, which is why the gathers of x leave
    // it out.
    u32 gather_component = 0;
    // Byte offset just past the instruction. It is 8 in the table below, as an instruction of two
    // dwords is translated at offset 0.
    u32 pc = 0;

    // Packs the fields by way of the real `TextureInstInfo`, so this struct holds no bit
    // positions. The words can be compared with those in the image table: {.pc = 8} gives 0x80000,
    // adding `compare` gives 0x80001, adding `offset` as well gives 0x80021, and `derivatives`
    // alone with the pc gives 0x80100.
    u32 Raw() const {
        // Starts from a cleared word, so that a field forgotten below reads as 0 and fails the
        // cases that set it.
        IR::TextureInstInfo info{};
        info.compare = compare;
        info.bias = bias;
        info.lod_clamp = lod_clamp;
        info.level_zero = level_zero;
        info.lod = lod;
        info.offset = offset;
        info.derivatives = derivatives;
        info.da = da;
        info.unorm = unorm;
        info.gather = gather;
        info.r128 = r128;
        // The one control field here that holds a number instead of a switch. With `gather` set,
        // component 2 and pc 8, the word is 0x80880, as in the golden gather of z.
        info.gather_component = gather_component;
        // The pc takes the upper 16 bits of the word, which leaves the lower 16 for the control
        // fields.
        info.pc = pc;
        return info.raw;
    }
};

// Checks the flag word of one image instruction at a time. The rows also fix which modifiers must
// leave no trace: `unorm` sets its flag on a sample, but the `image_load` and `image_get_lod` rows
// carry it in the source and expect nothing for it.
TEST_F(TranslateTest, ImageFlagWords) {
    // A lone instruction at offset 0: the pc of a sample is its own length.
    const struct {
        // One line of assembly. The registers have to suit the modifiers: the row with `tfe` names
        // v[0:1] although its DMASK has a single bit, because TFE returns a status word after the
        // data.
        const char* source;
        // Samples and gathers share ImageSampleRaw, so for them the flags alone tell the variants
        // apart.
        const char* opcode;
        // Held as named fields and packed only at the comparison, which keeps the rows readable.
        // The MIP forms of load and store use the same `lod` field as `image_sample_l`.
        TexFlags flags;
    } cases[] = {
        // Control bits: DMASK, GLC, SLC, TFE and LWE leave no mark.
        {"image_sample v[0:3], v[4:7], s[8:15], s[16:19] dmask:0xf", "ImageSampleRaw", {.pc = 8}},
        {"image_sample v0, v[4:7], s[8:15], s[16:19] dmask:0x1 glc slc lwe",
         "ImageSampleRaw",
         {.pc = 8}},
        {"image_sample v[0:1], v[4:7], s[8:15], s[16:19] dmask:0x1 tfe",
         "ImageSampleRaw",
         {.pc = 8}},
        {"image_sample v[0:3], v[4:7], s[8:15], s[16:19] dmask:0xf unorm",
         "ImageSampleRaw",
         {.unorm = true, .pc = 8}},
        {"image_sample v[0:3], v[4:7], s[8:15], s[16:19] dmask:0xf da",
         "ImageSampleRaw",
         {.da = true, .pc = 8}},
        {"image_sample v[0:3], v[4:7], s[8:15], s[16:19] dmask:0xf r128",
         "ImageSampleRaw",
         {.r128 = true, .pc = 8}},
        // Sample variants.
        {"image_sample_l v[0:3], v[4:7], s[8:15], s[16:19] dmask:0xf",
         "ImageSampleRaw",
         {.lod = true, .pc = 8}},
        {"image_sample_b v[0:3], v[4:7], s[8:15], s[16:19] dmask:0xf",
         "ImageSampleRaw",
         {.bias = true, .pc = 8}},
        {"image_sample_lz v[0:3], v[4:7], s[8:15], s[16:19] dmask:0xf",
         "ImageSampleRaw",
         {.level_zero = true, .pc = 8}},
        {"image_sample_c v[0:3], v[4:7], s[8:15], s[16:19] dmask:0xf",
         "ImageSampleRaw",
         {.compare = true, .pc = 8}},
        {"image_sample_o v[0:3], v[4:7], s[8:15], s[16:19] dmask:0xf",
         "ImageSampleRaw",
         {.offset = true, .pc = 8}},
        {"image_sample_c_lz_o v[0:3], v[4:7], s[8:15], s[16:19] dmask:0xf",
         "ImageSampleRaw",
         {.compare = true, .level_zero = true, .offset = true, .pc = 8}},
        {"image_sample_b_o v[0:3], v[4:7], s[8:15], s[16:19] dmask:0xf",
         "ImageSampleRaw",
         {.bias = true, .offset = true, .pc = 8}},
        {"image_sample_d v[0:3], v[4:11], s[8:15], s[16:19] dmask:0xf",
         "ImageSampleRaw",
         {.derivatives = true, .pc = 8}},
        {"image_sample_cd v[0:3], v[4:11], s[8:15], s[16:19] dmask:0xf",
         "ImageSampleRaw",
         {.derivatives = true, .pc = 8}},
        // Gathers: the channel is the DMASK bit; no derivatives.
        {"image_gather4 v[0:3], v[4:7], s[8:15], s[16:19] dmask:0x1",
         "ImageSampleRaw",
         {.gather = true, .pc = 8}},
        {"image_gather4_lz v[0:3], v[4:7], s[8:15], s[16:19] dmask:0x8 da",
         "ImageSampleRaw",
         {.level_zero = true, .da = true, .gather = true, .gather_component = 3, .pc = 8}},
        {"image_gather4_c_o v[0:3], v[4:7], s[8:15], s[16:19] dmask:0x1",
         "ImageSampleRaw",
         {.compare = true, .offset = true, .gather = true, .pc = 8}},
        // Loads, stores, queries and atomics: LOD for the MIP forms, DA, R128;
        // the pc too, for the messages of descriptor tracing.
        {"image_load v[0:3], v[4:7], s[8:15] dmask:0xf unorm glc", "ImageRead", {.pc = 8}},
        {"image_load_mip v[0:3], v[4:7], s[8:15] dmask:0xf da",
         "ImageRead",
         {.lod = true, .da = true, .pc = 8}},
        {"image_store_mip v[0:3], v[4:7], s[8:15] dmask:0xf r128",
         "ImageWrite",
         {.lod = true, .r128 = true, .pc = 8}},
        {"image_get_resinfo v[0:3], v4, s[8:15] dmask:0xf da",
         "ImageQueryDimensions",
         {.da = true, .pc = 8}},
        {"image_get_lod v[0:1], v[4:7], s[8:15], s[16:19] dmask:0x3 unorm da",
         "ImageQueryLod",
         {.da = true, .pc = 8}},
        {"image_atomic_add v0, v[4:7], s[8:15] dmask:0x1 da",
         "ImageAtomicIAdd32",
         {.da = true, .pc = 8}},
        {"image_atomic_swap v0, v[4:7], s[8:15] dmask:0x1 r128 da",
         "ImageAtomicExchange32",
         {.da = true, .r128 = true, .pc = 8}},
    };
    GCN_ASSEMBLE_OR_SKIP(assembled, OneLineEach(cases));
    // Stops the test before the loop if instructions and cases no longer pair up one to one.
    ASSERT_EQ(assembled.insts.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The case type has no name, so the reference is declared with auto.
        const auto& c = cases[i];
        SCOPED_TRACE(c.source);
        // Failure marks and user data belong to this record, so each case starts with a new one.
        Harness setup;
        // Offset 0 is used for each instruction, even though the assembler placed them one after
        // another. That is why all rows expect a pc of 8 and not a growing one.
        const FlagResult result =
            MemoryFlags(*TranslateBlock(gcn_test::DecodeAll(assembled.insts[i].words), setup));
        EXPECT_FALSE(setup.info.translation_failed);
        // The register reads and bit casts of the address are not counted, so the number stays 1
        // even for samples with ten address words.
        EXPECT_EQ(result.count, 1);
        EXPECT_EQ(result.opcode, c.opcode);
        // Compares the whole word, including the pc in the upper half, so an instruction that
        // forgets its pc fails even when its control bits are right.
        EXPECT_EQ(result.flags, c.flags.Raw())
            << fmt::format("{:#x} != {:#x}", result.flags, c.flags.Raw());
    }
}

// The pc of a sample is the offset of the instruction after it, low 16 bits.
TEST_F(TranslateTest, SampleCarriesTheLowBitsOfTheNextInstructionOffset) {
    // One instruction serves all three cases, since only the offset it is translated at changes.
    // It is 8 bytes long, which is the distance between the two numbers of a case before the cut
    // to 16 bits.
    GCN_ASSEMBLE_OR_SKIP(assembled, "image_sample v[0:3], v[4:7], s[8:15], s[16:19] dmask:0xf");
    // The first case stays within 16 bits: 0x1234 + 8 = 0x123C. The second carries out of them:
    // 0x1FFF8 + 8 = 0x20000, whose low half is 0. The third starts above 16 bits without a carry:
    // 0x2FFF0 + 8 = 0x2FFF8, which leaves 0xFFF8.
    const struct {
        // Byte offset of the instruction in the program, passed to the translator as the start of
        // the block.
        u32 start;
        u32 pc;
    } cases[] = {{0x1234, 0x123C}, {0x1FFF8, 0}, {0x2FFF0, 0xFFF8}};
    for (const auto& c : cases) {
        Harness setup;
        // The third argument of `TranslateBlock` moves the block to the start offset of the case.
        // The decoded instruction itself is the same each time.
        const FlagResult result =
            MemoryFlags(*TranslateBlock(gcn_test::DecodeAll(assembled.Words()), setup, c.start));
        // The shift drops the control fields in the low half, so this test depends on the pc
        // alone.
        EXPECT_EQ(result.flags >> 16, c.pc) << fmt::format("start {:#x}", c.start);
    }
}

// ---- Every instruction LLVM knows ------------------------------------------------------------

std::string Lower(std::string_view text) {
    // Works on a copy. The opcode names of the tables have to be put in lower case before they can
    // be compared with the prefixes below and with the corpus lines.
    std::string out(text);
    for (char& ch : out) {
        // The cast to unsigned char comes first because `std::tolower` is undefined for negative
        // values other than EOF, and a plain char may be negative.
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    return out;
}

// Selects the MUBUF, MTBUF and MIMG families by prefix and expects lower case. "tbuffer_" needs
// its own test, as `starts_with` does not find "buffer_" further inside the name. The same filter
// is used for the opcode table and for the corpus, so both sides cover the same families.
bool IsVectorMemoryMnemonic(const std::string& mnemonic) {
    return mnemonic.starts_with("buffer_") || mnemonic.starts_with("tbuffer_") ||
           mnemonic.starts_with("image_");
}

// LLVM spells BUFFER_WBINVL1_SC "buffer_wbinvl1_vol".
std::string LlvmSpelling(std::string name) {
    // Expects a name already in lower case and passes all others through unchanged. It is applied
    // before LLVM is asked, so the corpus has to use LLVM's spelling too.
    return name == "buffer_wbinvl1_sc" ? "buffer_wbinvl1_vol" : name;
}

// The list comes from LLVM: each MUBUF, MTBUF and MIMG opcode name of the
// tables is put to llvm-mc, and every one it knows for bonaire must have a
// line in the all-opcodes corpus. Each line is assembled by LLVM and
// translated alone: it either gives IR with a memory instruction, or is
// reported as missing by name with the program marked failed. Nothing stops
// the process.
TEST_F(TranslateTest, EveryVectorMemoryInstructionIsTranslatedOrReported) {
    // Position matters in this list: the answers of LLVM come back by index and are matched to
    // these names further down.
    std::vector<std::string> names;
    // Goes through the numeric opcode values instead of a written list, so a newly added opcode
    // takes part without a change here.
    for (u32 value = 0; value < OpcodeValueCount; ++value) {
        const std::string name = Lower(NameOf(static_cast<Opcode>(value)));
        if (IsVectorMemoryMnemonic(name)) {
            names.push_back(LlvmSpelling(name));
        }
    }
    const std::vector<bool> known = gcn_test::KnownMnemonics(names);
    // An empty answer means that no assembler could be asked, which is different from an answer in
    // which names are unknown. Without the skip, the lookup `known[i]` below would read past the
    // end.
    if (known.empty()) {
        GTEST_SKIP() << "llvm-mc-14 is not installed";
    }

    // Keeps whole lines in file order and with repetitions, as each is assembled and translated.
    // The set beside it holds only the mnemonics and answers whether an instruction has a line at
    // all.
    std::vector<std::string> lines;
    std::set<std::string> corpus;
    std::istringstream text(
        gcn_test::ReadTextFile(std::string(GCN_TEST_DATA_DIR) + "/gcn_all_opcodes.s"));
    for (std::string line; std::getline(text, line);) {
        // For a line without operands `find` returns npos, and `substr` then yields the whole
        // line, so an instruction written as a bare name is still recognized.
        const std::string mnemonic = line.substr(0, line.find(' '));
        // Leaves out the other instruction families of the corpus, and also comments and blank
        // lines, which have none of the prefixes.
        if (IsVectorMemoryMnemonic(mnemonic)) {
            lines.push_back(line);
            corpus.insert(mnemonic);
        }
    }
    // The missing names are collected instead of failing at the first, so one run shows all the
    // lines the corpus needs.
    std::vector<std::string> absent;
    std::size_t known_count = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // A name of the tables that LLVM does not accept for this target needs no line, since it
        // could not be assembled.
        if (known[i]) {
            ++known_count;
            if (!corpus.contains(names[i])) {
                absent.push_back(names[i]);
            }
        }
    }
    // If LLVM had turned down all the names, `absent` would be empty and the next check would pass
    // without having tested anything. The lower bound rules that out.
    EXPECT_GT(known_count, 150u); // the question reached LLVM
    EXPECT_TRUE(absent.empty()) << fmt::format("{}", fmt::join(absent, " "));

    // One assembly of all lines; each instruction is translated alone.
    std::string source;
    // The text keeps the order of `lines`, so the size check after assembly can compare like with
    // like.
    for (const std::string& line : lines) {
        source += line + '\n';
    }
    GCN_ASSEMBLE_OR_SKIP(assembled, source);
    // A difference means that some line did not become exactly one instruction, and the totals at
    // the end would then have no meaning.
    ASSERT_EQ(assembled.insts.size(), lines.size());
    // The two counters cover the two permitted outcomes, and each instruction that reaches the end
    // of the loop body adds to exactly one of them.
    std::size_t translated = 0;
    std::size_t reported = 0;
    for (const gcn_test::AsmInst& asm_inst : assembled.insts) {
        // Puts the instruction's text into the messages of failures in this round, which would
        // otherwise not show which one was meant.
        SCOPED_TRACE(asm_inst.text);
        const auto insts = gcn_test::DecodeAll(asm_inst.words);
        // Must hold before `insts[0]` is read below. It also shows that the decoder agrees with
        // the assembler about the length of the instruction.
        ASSERT_EQ(insts.size(), 1u);
        // `translation_failed` decides the branch below, so it must come from this instruction and
        // not from an earlier one.
        Harness setup;
        ::testing::internal::CaptureStderr();
        // Only the translation stands between the start and the end of the capture. gtest allows
        // one capture of standard error at a time, so an early exit placed here would leave it
        // open for the next round.
        const IR::Block* block = TranslateBlock(insts, setup);
        // Ends the capture before anything is checked, so that failure messages are not swallowed
        // along with the translator's output.
        const std::string log = ::testing::internal::GetCapturedStderr();
        // The translator's own verdict chooses what is checked. There is no list of untranslated
        // instructions to maintain: adding support for one moves it to the other branch.
        if (setup.info.translation_failed) {
            ++reported;
            // The space after the name matters: without it, a report about IMAGE_SAMPLE_C would
            // also satisfy the search for IMAGE_SAMPLE.
            EXPECT_NE(log.find(fmt::format("Unknown opcode {} ", NameOf(insts[0].opcode))),
                      std::string::npos)
                << log;
            // A reported instruction must leave nothing behind, not even the register reads that
            // would have prepared its operands.
            EXPECT_TRUE(block->empty());
        } else {
            ++translated;
            // An instruction that was silently ignored would give 0 here, so it cannot pass as
            // translated.
            EXPECT_EQ(MemoryFlags(*block).count, 1) << BlockText(*block);
            // A translated instruction has to be silent as well, which catches a complaint that
            // was logged without marking the program as failed.
            EXPECT_TRUE(log.empty()) << log;
        }
    }
    // Ties the two counters back to the corpus, so that a path through the loop that counts
    // nothing would be noticed.
    EXPECT_EQ(translated + reported, lines.size());
    EXPECT_GT(translated, 0u);
    // Shows that the reporting branch was really exercised. Once the last untranslated instruction
    // of the corpus gains support, this line fails and has to be changed with it.
    EXPECT_GT(reported, 0u);
}

// ---- Operands that name nothing -------------------------------------------------------------

// An assembled instruction with one field of its 64 bits replaced.
struct HostileCase {
    // Shown in the failure trace in place of the source, because the source is the valid
    // instruction from before the field was replaced.
    const char* name;
    // A valid instruction that the assembler accepts. The faulty operand is put in afterwards,
    // since most of these encodings cannot be written as assembly text.
    const char* source;
    // Position of the field's lowest bit, counted over both dwords: 0 to 31 lie in the first and
    // 32 to 63 in the second.
    u32 shift;
    // Width of the field in bits. It has to match the encoding, because a width too small would
    // leave old bits of the field in place.
    u32 width;
    // The new content of the field, which must fit in `width` bits. The code does not cut it down,
    // so a larger value would spill into the neighbouring field.
    u32 value;
    // The expected text after the opcode name and a colon. It may stop early, so several rows give
    // only the start of the message.
    const char* says; // part of the Error line
};

// Replaces one field of a valid instruction and places the result between two scalar moves. The
// translator has to report it, mark the program as failed, emit nothing for it and still translate
// the move that follows.
TEST_F(TranslateTest, OperandsPastTheRegisterFileAreReportedAndTranslationGoesOn) {
    // These fields lie in the second dword. The register number there is the first of a run: VDATA
    // 253 with four dwords means v253 to v256, one past the end. Descriptor fields count in steps
    // of four registers, so SRSRC 26 means s104, the first beyond s103, and SSAMP 31 means s124.
    constexpr u32 kVaddr = 32, kVdata = 40, kSrsrc = 48, kSsamp = 53, kSoffset = 56;
    // These two lie in the first dword and are both used with a width of 4 bits.
    constexpr u32 kDmask = 8, kDfmt = 19;
    // The address rows depend on how many words an instruction reads. With VADDR 250 a sample with
    // derivatives reads ten, v250 to v259, and so runs over, while the four-word load needs a
    // start such as 254 to do so. The gather rows cover no DMASK bit, two bits (6 is y and z), and
    // a single bit that a compare gather does not accept.
    const HostileCase cases[] = {
        {"buffer data runs past v255", "buffer_load_dwordx4 v[1:4], off, s[4:7], 0", kVdata, 8, 253,
         "data v253..v256 runs past v255"},
        {"buffer index and offset run past v255",
         "buffer_load_dword v1, v[2:3], s[4:7], 0 idxen offen", kVaddr, 8, 255,
         "address v255..v256 runs past v255"},
        {"compare-swap data runs past v255", "buffer_atomic_cmpswap v[1:2], off, s[4:7], 0", kVdata,
         8, 255, "data v255..v256"},
        {"64-bit atomic data runs past v255", "buffer_atomic_smax_x2 v[1:2], off, s[4:7], 0",
         kVdata, 8, 255, "data v255..v256"},
        {"buffer descriptor runs past s103", "buffer_store_dword v1, off, s[4:7], 0", kSrsrc, 5, 26,
         "buffer descriptor s[104:107] runs past s103"},
        {"scalar offset is EXEC", "buffer_load_dword v1, off, s[4:7], 0", kSoffset, 8, 126,
         "scalar offset operand 126 cannot be read"},
        {"scalar offset is a literal without its dword", "buffer_load_dword v1, off, s[4:7], 0",
         kSoffset, 8, 255, "scalar offset operand 255"},
        {"scalar offset is a reserved code", "buffer_load_dword v1, off, s[4:7], 0", kSoffset, 8,
         220, "scalar offset operand 220"},
        {"64-bit address pair", "buffer_load_dword v0, v[2:3], s[4:7], 0 addr64", 15, 1, 1,
         "64-bit addressing (ADDR64) is not translated"},
        {"64-bit address pair of a store",
         "buffer_store_dword v0, v[2:3], s[4:7], s1 addr64 offset:16", 15, 1, 1,
         "64-bit addressing (ADDR64)"},
        {"64-bit address pair of a typed load", "tbuffer_load_format_x v1, off, s[4:7], 0", 15, 1,
         1, "64-bit addressing (ADDR64)"},
        {"64-bit address pair of an atomic", "buffer_atomic_add v1, off, s[4:7], 0", 15, 1, 1,
         "64-bit addressing (ADDR64)"},
        // LDS (bit 16 of MUBUF) sends the data to shared memory, not VDATA.
        {"load into shared memory", "buffer_load_dword v1, off, s[4:7], s1 lds", 16, 1, 1,
         "a load into shared memory (LDS) is not translated"},
        {"byte load into shared memory", "buffer_load_ubyte v1, v2, s[4:7], 0 offen", 16, 1, 1,
         "a load into shared memory (LDS)"},
        {"typed data format 0 is invalid", "tbuffer_load_format_x v1, off, s[4:7], 0", kDfmt, 4, 0,
         "data format 0 is not a format"},
        {"typed data format 15 is reserved", "tbuffer_store_format_x v1, off, s[4:7], 0", kDfmt, 4,
         15, "data format 15 is not a format"},
        {"image address runs past v255", "image_load v[0:3], v[4:7], s[8:15] dmask:0xf", kVaddr, 8,
         254, "address v254..v257"},
        {"image data runs past v255", "image_load v[0:3], v[4:7], s[8:15] dmask:0xf", kVdata, 8,
         253, "data v253..v256"},
        {"derivative sample address runs past v255",
         "image_sample_d v[0:3], v[4:11], s[8:15], s[16:19] dmask:0xf", kVaddr, 8, 250,
         "address v250..v259"},
        {"image descriptor runs past s103", "image_store v[0:3], v[4:7], s[8:15] dmask:0xf", kSrsrc,
         5, 27, "image descriptor s[108:111]"},
        {"sampler descriptor runs past s103",
         "image_sample v[0:3], v[4:7], s[8:15], s[16:19] dmask:0xf", kSsamp, 5, 31,
         "sampler descriptor s[124:127]"},
        {"gather with two DMASK bits", "image_gather4 v[0:3], v[4:7], s[8:15], s[16:19] dmask:0x1",
         kDmask, 4, 6, "Unexpected bits in gather dmask 0x6"},
        {"gather with no DMASK bit", "image_gather4 v[0:3], v[4:7], s[8:15], s[16:19] dmask:0x1",
         kDmask, 4, 0, "Unexpected bits in gather dmask 0x0"},
        {"compare gather of y", "image_gather4_c v[0:3], v[4:7], s[8:15], s[16:19] dmask:0x1",
         kDmask, 4, 2, "a compare gather reads the x component only, not dmask 0x2"},
    };
    // The two moves come first, so they are instructions 0 and 1, and case i is instruction i + 2.
    // They write different registers with different values, which lets the expected text tell
    // which of them was translated.
    GCN_ASSEMBLE_OR_SKIP(assembled, "s_mov_b32 s10, 1\ns_mov_b32 s11, 2\n" + OneLineEach(cases));
    // The 2 stands for the moves in front. The indexing by `i + 2` below is valid only if this
    // holds.
    ASSERT_EQ(assembled.insts.size(), std::size(cases) + 2);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const HostileCase& c = cases[i];
        SCOPED_TRACE(c.name);
        // A reference to the assembled words, which stay unchanged; the edit is made on a 64-bit
        // copy.
        const std::vector<u32>& hostile = assembled.insts[i + 2].words;
        // The case addresses its field within 64 bits, so the instruction must be exactly two
        // dwords long.
        ASSERT_EQ(hostile.size(), 2u);
        // The first dword becomes the low half. The second is widened before the shift, as
        // shifting a 32-bit value by 32 is undefined.
        u64 hex = hostile[0] | u64{hostile[1]} << 32;
        // Ones over the field and zeros elsewhere: a width of 8 at shift 40 gives 0xFF0000000000.
        // Computed in 64 bits, because most of the fields lie above bit 31.
        const u64 mask = ((u64{1} << c.width) - 1) << c.shift;
        // The old field is cleared before the new value is put in. A plain OR would mix them:
        // VDATA 1 with 252 would give 253.
        hex = (hex & ~mask) | (u64{c.value} << c.shift);
        // The program is built as move to s10, changed instruction, move to s11. This copies the
        // first move, so the assembled words can be used again by the next case.
        std::vector<u32> words = assembled.insts[0].words;
        // Low half first, in the same order as the words were joined above.
        words.push_back(static_cast<u32>(hex));
        words.push_back(static_cast<u32>(hex >> 32));
        // The second move follows directly. This matters for the scalar offset 255, which stands
        // for a literal: the dword after the instruction is this move, and it must still be
        // translated as one and not be taken as the literal.
        words.insert(words.end(), assembled.insts[1].words.begin(), assembled.insts[1].words.end());
        // The changed instruction is number 1 of the decoded list, and its opcode name is looked
        // up there for the message check.
        const auto insts = gcn_test::DecodeAll(words);
        Harness setup;
        ::testing::internal::CaptureStderr();
        // The translator writes its report to standard error, so the call stands between the start
        // and the end of the capture.
        const std::string text = Translate(insts, setup);
        const std::string log = ::testing::internal::GetCapturedStderr();
        // The failure mark must survive the translation of the valid move that comes after the
        // faulty instruction.
        EXPECT_TRUE(setup.info.translation_failed);
        // The text must match completely. The line for SGPR11 proves that translation went on, and
        // the absence of anything between the two lines proves that no half-built address or
        // descriptor was left in the block.
        EXPECT_EQ(text,
                  "         SetScalarRegister SGPR10, #1\n         SetScalarRegister SGPR11, #2\n");
        // The message has to name the opcode of the changed instruction directly before the
        // reason, so a matching reason reported under another instruction's name does not pass.
        EXPECT_NE(log.find(fmt::format("{}: {}", NameOf(insts[1].opcode), c.says)),
                  std::string::npos)
            << log;
    }
}

} // namespace
