// Register writes of the command processor's parsers: the writes of
// Regs::Write and WriteShRegs, with the copy made for the few values a
// register packet carries.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include <emmintrin.h>

#include "common/types.h"
#include "video_core/amdgpu/defs/registers.h"

namespace AmdGpu {

// Copies `count` dwords between buffers that do not overlap. Up to 16 are
// copied without a branch on the count: a register packet's length varies
// from packet to packet on a real stream, and a branch on its size class (or
// a copy loop's exit, or a memcpy call) mispredicts at about every packet.
// The three single dwords at 0, count / 2 and count - 1 cover up to three
// values; four overlapping 16-byte moves inside [0, count) cover 4 to 16,
// and for fewer they copy a scratch block onto itself instead.
inline void CopyRegisterValues(u32* to, const u32* from, size_t count) {
    if (count - 1 >= 16) [[unlikely]] {
        if (count != 0) {
            std::memcpy(to, from, count * 4);
        }
        return;
    }
    to[0] = from[0];
    to[count / 2] = from[count / 2];
    to[count - 1] = from[count - 1];
    alignas(16) u32 scratch[4]{};
    // The selection is a mask, not a conditional: the compiler would make a
    // conditional a branch again.
    const uintptr_t wide = uintptr_t{0} - static_cast<uintptr_t>(count >= 4);
    const auto pick = [wide](uintptr_t when_wide, uintptr_t otherwise) {
        return (when_wide & wide) | (otherwise & ~wide);
    };
    auto* const wide_to = reinterpret_cast<u32*>(
        pick(reinterpret_cast<uintptr_t>(to), reinterpret_cast<uintptr_t>(scratch)));
    const auto* const wide_from = reinterpret_cast<const u32*>(
        pick(reinterpret_cast<uintptr_t>(from), reinterpret_cast<uintptr_t>(scratch)));
    const size_t n = pick(count, 4);
    const auto move16 = [&](size_t at) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(wide_to + at),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(wide_from + at)));
    };
    const size_t second = std::min<size_t>(4, n - 4);
    const size_t third = n >= 8 ? n - 8 : 0;
    move16(0);
    move16(second);
    move16(third);
    move16(n - 4);
}

// Whether a register packet's write of `count` values at `reg` stays inside
// the register file. The parsers drop a packet that would not (its offset
// and count are the guest's), so that the writes below never meet their
// fatal errors.
constexpr bool RegisterWriteFits(u32 reg, size_t count) {
    return reg <= kNumRegs && count <= kNumRegs - reg;
}

// The same for a SET_SH_REG write at `sh_offset`: inside the compute record
// when it starts at SH 0x200 to 0x250 (where WriteShRegisters and
// WriteShRegs put it), inside the file otherwise.
constexpr bool ShWriteFits(u32 sh_offset, size_t count) {
    if (sh_offset - kComputeProgramFirstShOffset >
        kComputeProgramLastShOffset - kComputeProgramFirstShOffset) {
        return RegisterWriteFits(kShRegBase + sh_offset, count);
    }
    const u32 first = sh_offset - kComputeProgramShOffset;
    return first <= kComputeProgramRegs && count <= kComputeProgramRegs - first;
}

// Regs::Write: the same registers, and the same fatal error past the file.
inline void WriteRegisters(Regs& regs, u32 reg, std::span<const u32> values) {
    if (reg > kNumRegs || values.size() > kNumRegs - reg) [[unlikely]] {
        regs.Write(reg, values);
        return;
    }
    CopyRegisterValues(regs.WritableWords() + reg, values.data(), values.size());
}

// WriteShRegs: the compute range to the record, other offsets to the file,
// with the same fatal errors.
inline void WriteShRegisters(Regs& regs, ComputeProgram& program, u32 sh_offset,
                             std::span<const u32> values) {
    if (sh_offset - kComputeProgramFirstShOffset >
        kComputeProgramLastShOffset - kComputeProgramFirstShOffset) {
        WriteRegisters(regs, kShRegBase + sh_offset, values);
        return;
    }
    const u32 first = sh_offset - kComputeProgramShOffset;
    if (sh_offset < kComputeProgramShOffset || first > kComputeProgramRegs ||
        values.size() > kComputeProgramRegs - first) [[unlikely]] {
        program.Write(sh_offset, values);
        return;
    }
    CopyRegisterValues(program.regs.data() + first, values.data(), values.size());
}

} // namespace AmdGpu
