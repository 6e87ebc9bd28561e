// The fragment stage of a pipeline that has none while its clip distances
// travel as an attribute: every fragment with a negative interpolated clip
// distance is demoted to a helper invocation. It writes no outputs.
#pragma once

#include <array>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Backend::SPIRV {

// Component c of group g describes component c of the vertex stage's g-th
// special output vector (Position1 + g).
using VertexOutputGroups = std::array<std::array<Output, 4>, 3>;

// The module (SPIR-V 1.5, entry point "main") for the vertex stage's
// special outputs. Its input is the vertex stage's "cldist_attr0": one f32
// vec4 at Location 0 whose component k carries clip distance k
// (ClipDist0 + k), whichever group and component exported it.
// Clip distances in more than two groups stop the process.
[[nodiscard]] std::vector<u32> EmitDiscardFragmentShader(VertexOutputGroups outputs);

} // namespace Shader::Backend::SPIRV
