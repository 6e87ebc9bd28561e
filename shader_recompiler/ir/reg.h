// Guest registers as the IR names them before the SSA rewrite.
#pragma once

#include <fmt/format.h>

#include "common/assert.h"
#include "common/types.h"

namespace Shader::IR {

// Scalar registers 0..103.
enum class ScalarReg : u32 {};
// Vector registers 0..255.
enum class VectorReg : u32 {};

// Counts, not last indices: the operators below pass the count minus one as the highest register
// allowed.
constexpr u32 NumScalarRegs = 104;
constexpr u32 NumVectorRegs = 256;

// The literals cast without a range check; only the addition operators check bounds.
constexpr ScalarReg operator""_sgpr(unsigned long long n) {
    return static_cast<ScalarReg>(n);
}
constexpr VectorReg operator""_vgpr(unsigned long long n) {
    return static_cast<VectorReg>(n);
}

namespace Detail {
// Register arithmetic: the sum must stay within 0..limit.
inline u32 OffsetRegister(u32 base, int offset, u32 limit) {
    // Added as signed numbers, so a negative offset that goes too far gives a negative sum for the
    // check below instead of wrapping to a large unsigned one. The limit itself is allowed: scalar
    // register 100 plus 3 gives 103, while 100 plus 4 is an overflow.
    const s32 sum = static_cast<s32>(base) + offset;
    if (sum > static_cast<s32>(limit)) {
        UNREACHABLE_MSG("Overflow on register arithmetic");
    }
    if (sum < 0) {
        UNREACHABLE_MSG("Underflow on register arithmetic");
    }
    return static_cast<u32>(sum);
}
} // namespace Detail

inline ScalarReg operator+(ScalarReg reg, int offset) {
    return static_cast<ScalarReg>(
        Detail::OffsetRegister(static_cast<u32>(reg), offset, NumScalarRegs - 1));
}
inline VectorReg operator+(VectorReg reg, int offset) {
    return static_cast<VectorReg>(
        Detail::OffsetRegister(static_cast<u32>(reg), offset, NumVectorRegs - 1));
}

} // namespace Shader::IR

// Parsing of the format spec is inherited from the string_view formatter, but format writes
// straight to the output, so a width or alignment has no effect. Register 5 prints as SGPR5.
template <>
struct fmt::formatter<Shader::IR::ScalarReg> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(Shader::IR::ScalarReg reg, FormatContext& ctx) const {
        return fmt::format_to(ctx.out(), "SGPR{}", static_cast<u32>(reg));
    }
};

template <>
struct fmt::formatter<Shader::IR::VectorReg> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(Shader::IR::VectorReg reg, FormatContext& ctx) const {
        return fmt::format_to(ctx.out(), "VGPR{}", static_cast<u32>(reg));
    }
};
