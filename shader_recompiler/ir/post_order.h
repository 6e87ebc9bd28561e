// Orders of the program's blocks that the passes walk.
#pragma once

#include "shader_recompiler/ir/abstract_syntax_list.h"
#include "shader_recompiler/ir/basic_block.h"

namespace Shader::IR {

// Blocks reachable from the root's block, in post order. The root must be a
// Block node.
BlockList PostOrder(const AbstractSyntaxNode& root);

} // namespace Shader::IR
