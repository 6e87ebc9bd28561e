// The scalar and vector registers named by an operand's register code, for
// the translator's families.
#pragma once

#include "common/types.h"
#include "shader_recompiler/ir/reg.h"

namespace Shader::Gcn {

inline IR::ScalarReg Sgpr(u32 code) {
    return static_cast<IR::ScalarReg>(code);
}

inline IR::VectorReg Vgpr(u32 code) {
    return static_cast<IR::VectorReg>(code);
}

} // namespace Shader::Gcn
