// Linked into every test program of the recompiler that translates whole
// programs: Shader::TranslateProgram validates the IR after every pass
// whatever the build type, and stops naming the pass that broke it.
#include "shader_recompiler/ir/validate.h"

namespace {

const bool validating = [] {
    Shader::IR::SetValidation(true);
    return true;
}();

} // namespace
