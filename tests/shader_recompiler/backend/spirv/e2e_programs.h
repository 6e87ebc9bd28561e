// The fixed programs of the end-to-end tests, shared with the emission
// benchmark: each runs after kPrologue (global thread index in v1, its byte
// offset in v2) and is described, with its buffers and reference, by the test
// of the same name in spirv_e2e_test.cpp.
#pragma once

#include <array>

namespace spirv_testing::programs {

// The thread's global index in v1 and its byte offset (x4) in v2; the
// workgroup id X arrives in s16, after the 16 user-data registers.
inline constexpr const char* kPrologue = R"(
s_lshl_b32 s17, s16, 6
v_add_i32 v1, vcc, s17, v0
v_lshlrev_b32 v2, 2, v1
)";

// Adds the words at the thread's own offset in s[0:3] and s[4:7] and stores the sum in s[8:11].
// Thread 5 of group 1 has index 69 and uses byte 276 throughout. The wait is needed because loads
// complete asynchronously.
inline constexpr const char* kBufferLoadAddStore = R"(
buffer_load_dword v3, v2, s[0:3], 0 offen
buffer_load_dword v4, v2, s[4:7], 0 offen
s_waitcnt vmcnt(0)
v_add_i32 v3, vcc, v3, v4
buffer_store_dword v3, v2, s[8:11], 0 offen
s_endpgm
)";

// Writes 24 bytes into a 32-byte record per thread. The shift by 4 carries the literal's top digit
// into the high word, which becomes 8 if the literal was zero-extended and 0xfffffff8 if
// sign-extended. For the doubles the literal supplies the high 32 bits: 0x400c0000 is 3.5 and
// 0xc0240000 is -10.
inline constexpr const char* kSixtyFourBitLiterals = R"(
v_lshlrev_b32 v2, 3, v1
buffer_load_dwordx2 v[4:5], v2, s[0:3], 0 offen
s_waitcnt vmcnt(0)
v_add_f64 v[4:5], v[4:5], 1.0
v_lshlrev_b32 v6, 5, v1
buffer_store_dwordx2 v[4:5], v6, s[8:11], 0 offen
s_mov_b64 s[20:21], 0x89abcdef
s_lshl_b64 s[20:21], s[20:21], 4
v_mov_b32 v7, s20
v_mov_b32 v8, s21
buffer_store_dwordx2 v[7:8], v6, s[8:11], 0 offen offset:8
v_cvt_f32_f64 v9, 0x400c0000
v_cvt_i32_f64 v10, 0xc0240000
buffer_store_dwordx2 v[9:10], v6, s[8:11], 0 offen offset:16
s_endpgm
)";

// Reads constants at two immediate offsets and at one held in s4, a user-data register. Scalar
// loads are awaited with lgkmcnt, not vmcnt. Only the first word of each 16-byte record differs
// between threads, as it adds the index.
inline constexpr const char* kScalarConstantBufferLoads = R"(
s_buffer_load_dword s20, s[12:15], 0x1
s_buffer_load_dwordx2 s[22:23], s[12:15], 0x2
s_buffer_load_dword s24, s[12:15], s4
s_waitcnt lgkmcnt(0)
v_add_i32 v3, vcc, s20, v1
v_mov_b32 v4, s22
v_mov_b32 v5, s23
v_mov_b32 v6, s24
v_lshlrev_b32 v7, 4, v1
buffer_store_dwordx4 v[3:6], v7, s[8:11], 0 offen
s_endpgm
)";

// Each thread writes its input to its own slot and, after the barrier, reads the next one; the
// mask wraps thread 63 to slot 0. The wait before s_barrier ensures the write is done before other
// threads go on.
inline constexpr const char* kDataShareExchangeThroughABarrier = R"(
v_lshlrev_b32 v3, 2, v0
buffer_load_dword v4, v2, s[0:3], 0 offen
s_mov_b32 m0, -1
s_waitcnt vmcnt(0)
ds_write_b32 v3, v4
s_waitcnt lgkmcnt(0)
s_barrier
v_add_i32 v5, vcc, 1, v0
v_and_b32 v5, 63, v5
v_lshlrev_b32 v5, 2, v5
ds_read_b32 v6, v5
s_waitcnt lgkmcnt(0)
buffer_store_dword v6, v2, s[8:11], 0 offen
s_endpgm
)";

// All threads hit the same words, so final values do not depend on their order. The increment
// returns to 0 after 10, a cycle of 11: 64 threads starting at 0 leave 64 mod 11 = 9. Thread 0
// alone clears the shared words and later stores them, at 16 bytes per group. Both times the mask
// comes from vcc, so nothing in between may overwrite vcc.
inline constexpr const char* kAtomicsOnBuffersAndDataShare = R"(
buffer_load_dword v3, v2, s[0:3], 0 offen
v_mov_b32 v10, 0
v_mov_b32 v11, 10
s_waitcnt vmcnt(0)
buffer_atomic_add v3, v10, s[8:11], 0 offen
buffer_atomic_umax v3, v10, s[8:11], 0 offen offset:4
buffer_atomic_umin v3, v10, s[8:11], 0 offen offset:8
buffer_atomic_inc v11, v10, s[8:11], 0 offen offset:12
v_mov_b32 v12, 10
buffer_atomic_dec v12, v10, s[8:11], 0 offen offset:20
v_mov_b32 v13, v1
buffer_atomic_add v13, v10, s[8:11], 0 offen offset:16 glc
s_mov_b32 m0, -1
v_cmp_eq_u32 vcc, 0, v0
s_and_saveexec_b64 s[20:21], vcc
ds_write_b32 v10, v10
ds_write_b32 v10, v10 offset:4
ds_write_b32 v10, v10 offset:8
s_or_b64 exec, exec, s[20:21]
s_waitcnt lgkmcnt(0)
s_barrier
ds_add_u32 v10, v3
v_mov_b32 v14, 10
ds_inc_u32 v10, v14 offset:4
ds_max_u32 v10, v3 offset:8
s_waitcnt lgkmcnt(0)
s_barrier
s_and_saveexec_b64 s[20:21], vcc
ds_read_b32 v15, v10
ds_read_b32 v16, v10 offset:4
ds_read_b32 v17, v10 offset:8
s_waitcnt lgkmcnt(0)
v_lshlrev_b32 v18, 4, s16
buffer_store_dword v15, v18, s[4:7], 0 offen
buffer_store_dword v16, v18, s[4:7], 0 offen offset:4
buffer_store_dword v17, v18, s[4:7], 0 offen offset:8
s_endpgm
)";

// All threads combine their input into the same four words, minimum and maximum in turn. Without
// glc no old value is returned, so the result lies in the buffer alone.
inline constexpr const char* kFloatAtomicMinMaxOnTheBitPattern = R"(
buffer_load_dword v3, v2, s[0:3], 0 offen
v_mov_b32 v10, 0
s_waitcnt vmcnt(0)
buffer_atomic_fmin v3, v10, s[8:11], 0 offen
buffer_atomic_fmax v3, v10, s[8:11], 0 offen offset:4
buffer_atomic_fmin v3, v10, s[8:11], 0 offen offset:8
buffer_atomic_fmax v3, v10, s[8:11], 0 offen offset:12
s_endpgm
)";

// The outer loop runs 3 times, adding the input for local threads below 32 and twice the input for
// the others. The second loop sums 0 up to input - 1, with s[22:23] collecting finished threads
// until none is active; an input of 0 skips it. An input of 4 stores 12 and 6 in thread 10, 24 and
// 6 in thread 40.
inline constexpr const char* kDivergentBranchesAndLoops = R"(
buffer_load_dword v3, v2, s[0:3], 0 offen
s_waitcnt vmcnt(0)
v_mov_b32 v4, 0
v_mov_b32 v5, 0
s_mov_b32 s24, 0
outer:
v_cmp_gt_u32 vcc, 32, v0
s_and_saveexec_b64 s[20:21], vcc
s_cbranch_execz else_part
v_add_i32 v4, vcc, v4, v3
else_part:
s_xor_b64 exec, exec, s[20:21]
s_cbranch_execz join
v_lshlrev_b32 v6, 1, v3
v_add_i32 v4, vcc, v4, v6
join:
s_or_b64 exec, exec, s[20:21]
s_add_u32 s24, s24, 1
s_cmp_lt_u32 s24, 3
s_cbranch_scc1 outer
v_mov_b32 v7, 0
s_mov_b64 s[22:23], 0
v_cmp_ne_u32 vcc, 0, v3
s_and_saveexec_b64 s[26:27], vcc
s_cbranch_execz done
count:
v_add_i32 v5, vcc, v5, v7
v_add_i32 v7, vcc, 1, v7
v_cmp_ge_u32 vcc, v7, v3
s_or_b64 s[22:23], vcc, s[22:23]
s_andn2_b64 exec, exec, s[22:23]
s_cbranch_execnz count
s_or_b64 exec, exec, s[22:23]
done:
s_or_b64 exec, exec, s[26:27]
v_lshlrev_b32 v8, 3, v1
buffer_store_dword v4, v8, s[8:11], 0 offen
buffer_store_dword v5, v8, s[8:11], 0 offen offset:4
s_endpgm
)";

// Packs the first input into the low half and the second into the high half. With saturation,
// 70000 and 5 give 0x0005ffff unsigned and 0x00057fff signed; plain truncation would leave 0x1170
// in the low half.
inline constexpr const char* kPackingSaturatesToTheField = R"(
buffer_load_dword v3, v2, s[0:3], 0 offen
buffer_load_dword v4, v2, s[4:7], 0 offen
s_waitcnt vmcnt(0)
v_cvt_pk_u16_u32 v5, v3, v4
v_cvt_pk_i16_i32 v6, v3, v4
v_lshlrev_b32 v8, 3, v1
buffer_store_dword v5, v8, s[8:11], 0 offen
buffer_store_dword v6, v8, s[8:11], 0 offen offset:4
s_endpgm
)";

// Fills seven words of a 32-byte record. An input of 2.75 gives 2, then 2.0 from converting that
// integer back, and 3 from the rounding conversion at offset 24. The trip through a double must
// return the input, and the byte conversion reads bits 8 to 15 of the integer, so 300 gives 1.0.
inline constexpr const char* kConversions = R"(
buffer_load_dword v3, v2, s[0:3], 0 offen
s_waitcnt vmcnt(0)
v_lshlrev_b32 v8, 5, v1
v_cvt_i32_f32 v4, v3
buffer_store_dword v4, v8, s[8:11], 0 offen
v_cvt_f32_i32 v5, v4
buffer_store_dword v5, v8, s[8:11], 0 offen offset:4
v_cvt_f32_u32 v6, v1
buffer_store_dword v6, v8, s[8:11], 0 offen offset:8
v_cvt_f64_f32 v[10:11], v3
v_cvt_f32_f64 v12, v[10:11]
buffer_store_dword v12, v8, s[8:11], 0 offen offset:12
v_cvt_f32_ubyte1 v13, v4
buffer_store_dword v13, v8, s[8:11], 0 offen offset:16
v_cvt_f16_f32 v14, v3
buffer_store_dword v14, v8, s[8:11], 0 offen offset:20
v_cvt_rpi_i32_f32 v15, v3
buffer_store_dword v15, v8, s[8:11], 0 offen offset:24
s_endpgm
)";

// Packs three floats into one word and expands them again, so the output shows the precision lost.
// The fields have no sign and 6 or 5 mantissa bits: 1.0 survives, while 1.015625 fits only the
// 11-bit fields.
inline constexpr const char* kUnsignedSmallFloatsOfTheTenElevenElevenFormat = R"(
v_mul_u32_u24 v3, 12, v1
buffer_load_dwordx3 v[4:6], v3, s[0:3], 0 offen
s_waitcnt vmcnt(0)
tbuffer_store_format_xyz v[4:6], v2, s[8:11], 0 format:[BUF_DATA_FORMAT_10_11_11,BUF_NUM_FORMAT_FLOAT] offen
s_waitcnt vmcnt(0)
tbuffer_load_format_xyz v[7:9], v2, s[8:11], 0 format:[BUF_DATA_FORMAT_10_11_11,BUF_NUM_FORMAT_FLOAT] offen
s_waitcnt vmcnt(0)
buffer_store_dwordx3 v[7:9], v3, s[4:7], 0 offen
s_endpgm
)";

// Converts one float both ways. 3e9 gives 0x7fffffff signed but 3000000000 unsigned; -5.0 gives -5
// and 0.
inline constexpr const char* kFloatToIntegerConversionsSaturate = R"(
buffer_load_dword v3, v2, s[0:3], 0 offen
s_waitcnt vmcnt(0)
v_cvt_i32_f32 v4, v3
v_cvt_u32_f32 v5, v3
v_lshlrev_b32 v6, 3, v1
buffer_store_dwordx2 v[4:5], v6, s[8:11], 0 offen
s_endpgm
)";

// Both pointers refer to string literals, so entries can be copied freely. `body` lacks kPrologue,
// which has to be put in front before assembling.
struct CorpusProgram {
    const char* name;
    const char* body;
};

// The array's length is deduced from the list. A new program is not picked up by itself; it needs
// an entry here.
inline constexpr std::array kCorpus{
    CorpusProgram{"BufferLoadAddStore", kBufferLoadAddStore},
    CorpusProgram{"SixtyFourBitLiterals", kSixtyFourBitLiterals},
    CorpusProgram{"ScalarConstantBufferLoads", kScalarConstantBufferLoads},
    CorpusProgram{"DataShareExchangeThroughABarrier", kDataShareExchangeThroughABarrier},
    CorpusProgram{"AtomicsOnBuffersAndDataShare", kAtomicsOnBuffersAndDataShare},
    CorpusProgram{"FloatAtomicMinMaxOnTheBitPattern", kFloatAtomicMinMaxOnTheBitPattern},
    CorpusProgram{"DivergentBranchesAndLoops", kDivergentBranchesAndLoops},
    CorpusProgram{"PackingSaturatesToTheField", kPackingSaturatesToTheField},
    CorpusProgram{"Conversions", kConversions},
    CorpusProgram{"UnsignedSmallFloatsOfTheTenElevenElevenFormat",
                  kUnsignedSmallFloatsOfTheTenElevenElevenFormat},
    CorpusProgram{"FloatToIntegerConversionsSaturate", kFloatToIntegerConversionsSaturate},
};

} // namespace spirv_testing::programs
