// The copy shader of a geometry program: a small program that loads each
// vertex attribute from the geometry-shader ring and exports it. It is read
// by pattern, not translated, to learn where each exported attribute
// component lives in a vertex's ring record.
#pragma once

#include <span>

#include "common/types.h"
#include "shader_recompiler/ir/info.h"

namespace Shader {

// Parses `code` (the whole copy shader) into its attribute map, attribute
// count, ring stride in vertices and dwords per vertex. Code that does not
// have the copy shader's shape is a fatal assertion.
CopyShaderData ParseCopyShader(std::span<const u32> code);

} // namespace Shader
