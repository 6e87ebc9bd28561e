// Stand-alone tessellation stages that draw the console's rect lists and
// quad lists as quad patches: a control shader puts the four corners in the
// order of the quad domain (computing the fourth corner of a rect), and an
// evaluation shader outputs the corner its tessellation coordinate names.
// Both pass through the attributes the fragment stage reads.
#pragma once

#include <vector>

#include "common/types.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Backend::SPIRV {

enum class AuxShaderType : u32 {
    RectToQuadControl = 0,      // tessellation control, patches of 3 vertices
    QuadReorderControl = 1,     // tessellation control, patches of 4 vertices
    CornerSelectEvaluation = 2, // tessellation evaluation, quads, all levels 1
};

// The module of `type` (SPIR-V 1.5, entry point "main"). An input of `fs`
// below its `input_count` is passed through at Location `param_index` when it
// does not use its default value or is flat.
[[nodiscard]] std::vector<u32> EmitAuxilaryTessShader(AuxShaderType type,
                                                      const FragmentRuntimeInfo& fs);

} // namespace Shader::Backend::SPIRV
