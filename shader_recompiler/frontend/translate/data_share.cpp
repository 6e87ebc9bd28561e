// Data share (DS) and lane access. No opcode of this family is translated
// yet: each is reported through LogMissingOpcode, which marks the program as
// failed without stopping the translation.
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

void Translator::EmitDataShare(const GcnInst& inst) {
    LogMissingOpcode(inst);
}

} // namespace Shader::Gcn
