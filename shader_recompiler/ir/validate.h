// The IR validator: the invariants every pass must leave behind, checked
// between the passes so that a broken pass is found where it breaks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shader_recompiler/ir/program.h"

namespace Shader::IR {

// Every fault of the program's IR, one line each (empty when sound):
// - each argument refers to an instruction of the program that is not
//   invalidated, and its type fits the opcode table (a phi's arguments fit
//   the phi's type);
// - each instruction's use count and use list are exactly its uses;
// - phis stand only at the start of a block, with one argument per
//   predecessor;
// - each block is listed once and stands in the syntax list once, and its
//   predecessor and successor edges agree;
// - each use is dominated by its definition (a phi's argument by the end of
//   its predecessor).
[[nodiscard]] std::vector<std::string> Validate(const Program& program);

// Whether TranslateProgram validates after every pass: always in debug
// builds, else when switched on (the recompiler's tests do; so does
// TOVI_VALIDATE_IR=1 at start-up).
[[nodiscard]] bool ValidationEnabled();
void SetValidation(bool on);

// Validates the program after `pass`; on faults, stops with every fault
// named after the pass ("IR invalid after <pass>: ...").
void ValidateAfter(const Program& program, std::string_view pass);

} // namespace Shader::IR
