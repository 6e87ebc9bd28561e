// Vector ALU (VOP1, VOP2, VOP3, VOPC, VOP3P). No opcode of this family is translated
// yet: each is reported through LogMissingOpcode, which marks the program as
// failed without stopping the translation.
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

void Translator::EmitVectorAlu(const GcnInst& inst) {
    LogMissingOpcode(inst);
}

} // namespace Shader::Gcn
