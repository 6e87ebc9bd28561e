// The SPIR-V back end's entry: one finished IR program of one stage in, the
// words of one SPIR-V module with the entry point "main" out.
#pragma once

#include <vector>

#include "common/types.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Backend::SPIRV {

class EmitContext;

// Writes the module of `program`; advances `bindings` past the stage's
// resources and user-data words. A program the back end cannot express is
// refused: its failed check throws Common::Refusal; nothing partial is
// returned.
[[nodiscard]] std::vector<u32> EmitSPIRV(const Profile& profile, const RuntimeInfo& runtime_info,
                                         const IR::Program& program, Bindings& bindings,
                                         const ProfileExtras& extras = {});

// Writes the SPIR-V of one instruction through its opcode's emitter and
// stores the result id as the instruction's definition.
void EmitInst(EmitContext& ctx, IR::Inst* inst);

// Whether the opcode has an emitter yet (the rest stop at dispatch time).
[[nodiscard]] bool HasEmitter(IR::Opcode opcode);

} // namespace Shader::Backend::SPIRV
