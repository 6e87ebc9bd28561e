/*
 * Holds the out-of-line part of the register file: its reset state, the values decoded from raw
 * register words, and the failure reports for out-of-range accesses. The reset state is a list of
 * register and value pairs, built once on first use from a compile-time table and a short list of
 * scattered registers. SetDefaults zeroes the file and then applies that list, so the list carries
 * non-zero values only. The address getters and the swizzle lookup compute their result from the
 * current words on each call and cache nothing.
 */
#include "video_core/amdgpu/defs/registers.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <vector>

#include "common/assert.h"
#include "video_core/amdgpu/defs/resource.h"

namespace AmdGpu {

namespace {

constexpr u32 kScissorTopLeft = 0x80000000;
constexpr u32 kScissorBottomRight = 0x40004000;
constexpr u32 kOneF = 0x3F800000; // 1.0f

// Context registers 0xA080 to 0xA0D4 as CLEAR_STATE leaves them.
constexpr u32 kContextTableFirst = 0xA080;
constexpr u32 kContextTableLast = 0xA0D4;

// Registers not set here stay 0, which BuildResetValues takes as "nothing to apply". The index is
// relative to the first register, so 0xA0D4 lands in the last slot, 0x54.
constexpr std::array<u32, kContextTableLast - kContextTableFirst + 1> BuildContextTable() {
    std::array<u32, kContextTableLast - kContextTableFirst + 1> table{};
    const auto set = [&](u32 reg, u32 value) { table[reg - kContextTableFirst] = value; };
    set(0xA081, kScissorTopLeft); // window scissor
    set(0xA082, kScissorBottomRight);
    set(0xA083, 0xDEADBEEF);
    for (u32 reg : {0xA085u, 0xA087u, 0xA089u, 0xA08Bu}) { // clip rectangles
        set(reg, kScissorBottomRight);
    }
    set(0xA08C, 0xAA99AAAA);
    set(0xA08E, 0xDEADBEEF);
    set(0xA08F, 0xDEADBEEF);
    set(0xA090, kScissorTopLeft); // generic scissor
    set(0xA091, kScissorBottomRight);
    for (u32 i = 0; i < 16; ++i) { // viewport scissors
        set(0xA094 + 2 * i, kScissorTopLeft);
        set(0xA095 + 2 * i, kScissorBottomRight);
    }
    // Only the odd offsets, 0xA0B5 to 0xA0D3, are set; the minimum before each one keeps its zero,
    // which is 0.0f.
    for (u32 i = 0; i < 16; ++i) { // viewport depth ranges: 0.0 to 1.0
        set(0xA0B5 + 2 * i, kOneF);
    }
    set(0xA0D4, 0x2A00161A);
    return table;
}

// These all lie outside 0xA080 to 0xA0D4, so no register appears both here and in the table.
constexpr RegValue kSingleResets[] = {
    {0xA00D, 0x40004000}, {0xA1B6, 2},     {0xA204, 0x00090000}, {0xA205, 4},
    {0xA295, 0x100},      {0xA296, 0x80},  {0xA297, 2},          {0xA2AA, 0x1000},
    {0xA2F7, 0x1000},     {0xA2F9, 5},     {0xA2FA, kOneF},      {0xA2FB, kOneF},
    {0xA2FC, kOneF},      {0xA2FD, kOneF}, {0xA316, 0xE},        {0xA317, 0x10},
};

std::vector<RegValue> BuildResetValues() {
    std::vector<RegValue> values;
    // Being constexpr, a set() outside the table's range fails to compile instead of writing out
    // of bounds.
    constexpr auto context = BuildContextTable();
    for (u32 i = 0; i < context.size(); ++i) {
        if (context[i] != 0) {
            values.push_back({kContextTableFirst + i, context[i]});
        }
    }
    values.insert(values.end(), std::begin(kSingleResets), std::end(kSingleResets));
    return values;
}

} // namespace

// The vector is a function-local static: the first call builds it, even with several threads
// calling, and the span stays valid afterwards because nothing changes it.
std::span<const RegValue> ResetValues() {
    static const std::vector<RegValue> values = BuildResetValues();
    return values;
}

u64 FreshRegsGeneration() {
    // Each file counts its writes in its own 2^40 values.
    static std::atomic<u64> files{0};
    // The first file starts at 1 << 40 and the second at 2 << 40, so their counts stay distinct
    // while each makes fewer than 2^40 bumps. Relaxed order is enough, since only the uniqueness
    // of the number matters.
    return (files.fetch_add(1, std::memory_order_relaxed) + 1) << 40;
}

// The zero fill has to come first, because it would wipe the reset values and they do not cover
// registers whose default is 0.
void Regs::SetDefaults() {
    reg_array.words.fill(0);
    for (const RegValue& reset : ResetValues()) {
        reg_array.words[reset.reg] = reset.value;
    }
    // The whole reset counts as one write.
    ++write_generation;
}

void Regs::WritePastEnd(u32 reg, size_t count) {
    assert_fail_debug_msg(fmt::format("Register write of {} values at {:#x} passes the end of the "
                                      "register file ({:#x})",
                                      count, reg, kNumRegs)
                              .c_str());
}

u32 Regs::Read(u32 reg) const {
    ASSERT_MSG(reg < kNumRegs, "Register read at {:#x} is outside the register file ({:#x})", reg,
               kNumRegs);
    return reg_array[reg];
}

u64 Regs::PsProgramAddress() const {
    // The register pair holds the address divided by 256. Low 0x00123456 with high 0x01 gives
    // 0x10012345600; the mask keeps 48 bits, so only the low 8 bits of the high register count.
    return (reg_array[Reg::SpiShaderPgmLoPs] | u64{reg_array[Reg::SpiShaderPgmHiPs]} << 32) << 8 &
           ((u64{1} << 48) - 1);
}

u64 Regs::VsProgramAddress() const {
    return (reg_array[Reg::SpiShaderPgmLoVs] | u64{reg_array[Reg::SpiShaderPgmHiVs]} << 32) << 8 &
           ((u64{1} << 48) - 1);
}

u64 Regs::IndexBaseAddress() const {
    // Unlike the program addresses, this one is not shifted: high 0x112 and low 0x1000 give
    // 0x1200001000.
    return reg_array[Reg::VgtDmaBase] | u64{reg_array[Reg::VgtDmaBaseHi] & 0xFF} << 32;
}

CompMapping ColorBuffer::Swizzle() const {
    // Rows: component swap; columns: the format's component count (1-4).
    // 0 is Zero, 4-7 the components x-w.
    static constexpr std::array<std::array<std::array<u8, 4>, 4>, 4> kSwaps{{
        {{{4, 0, 0, 0}, {4, 5, 0, 0}, {4, 5, 6, 0}, {4, 5, 6, 7}}},
        {{{5, 0, 0, 0}, {4, 7, 0, 0}, {4, 5, 7, 0}, {6, 5, 4, 7}}},
        {{{6, 0, 0, 0}, {5, 4, 0, 0}, {6, 5, 4, 0}, {7, 6, 5, 4}}},
        {{{7, 0, 0, 0}, {7, 4, 0, 0}, {7, 5, 4, 0}, {7, 4, 5, 6}}},
    }};
    const DataFormat format = GetDataFormat();
    // A format without components (invalid or reserved; the target cannot
    // be drawn to) takes the four-component row, so a guest value never
    // stops the process here.
    u32 components = static_cast<u32>(format) < kNumDataFormats ? NumComponents(format) : 0;
    if (components == 0 || components > 4) {
        components = 4;
    }
    // CompSwap() must be 0 to 3. Swap 1 with two components picks {4, 7, 0, 0}: x, w, Zero, Zero.
    const auto& row = kSwaps[CompSwap()][components - 1];
    const std::array<u32, 4> selects =
        RemapSelectsForFormat(format, {row[0], row[1], row[2], row[3]});
    return {static_cast<CompSwizzle>(selects[0]), static_cast<CompSwizzle>(selects[1]),
            static_cast<CompSwizzle>(selects[2]), static_cast<CompSwizzle>(selects[3])};
}

void Regs::NoSuchColorBuffer(u32 n) {
    ASSERT_MSG(false, "Colour target {} does not exist", n);
    // Keeps control from returning to the caller even if the assertion does.
    std::abort();
}

void ComputeProgram::WritePastEnd(u32 sh_offset, size_t count) {
    assert_fail_debug_msg(
        fmt::format("Compute program write of {} values at SH offset {:#x} passes "
                    "the end of the record (SH {:#x} to {:#x})",
                    count, sh_offset, kComputeProgramShOffset,
                    kComputeProgramShOffset + kComputeProgramRegs - 1)
            .c_str());
}

} // namespace AmdGpu
