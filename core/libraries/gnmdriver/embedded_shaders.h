// The three small programs the library itself holds (a screen-covering
// vertex shader and two pixel shaders that export zero), each followed by
// its shader information block, and their register blocks.
#pragma once

#include <array>
#include <span>

#include "common/types.h"

namespace Libraries::GnmDriver {

// Code and information block of each program (tests disassemble them).
std::span<const u32> EmbeddedVsProgram();
std::span<const u32> EmbeddedPsProgram(u32 id);

// Register blocks in the setters' layout, built on first use with the
// programs' real addresses.
const std::array<u32, 7>& EmbeddedVsRegs();
const std::array<u32, 12>& EmbeddedPsRegs(u32 id);

} // namespace Libraries::GnmDriver
