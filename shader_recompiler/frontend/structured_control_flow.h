// Structured control flow: turns a program's control flow graph into a
// goto-free statement tree and, walking it, into IR blocks, translated code
// and the abstract syntax list the IR passes consume.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>

#include "common/types.h"
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/ir/abstract_syntax_list.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/object_pool.h"

namespace Shader {
struct Info;
}

namespace Shader::Gcn {

// What the structurer asks of the instruction translator: one call per basic
// block, in structured order, and one prologue after the walk.
// Shader::Gcn::Translator (translate/translate.h) is the real one, and its
// header has the BuildASL that structures a program with it; tests of the
// structuring alone supply their own.
class BlockTranslator {
public:
    virtual ~BlockTranslator() = default;

    // Appends the IR of `insts` (the block starting at `pc`) to `block`.
    virtual void Translate(IR::Block* block, u32 pc, std::span<const GcnInst> insts) = 0;
    // Appends the program's prologue to the first block of the list.
    virtual void EmitPrologue(IR::Block* first_block) = 0;
};

// The work of structuring one program, for tests that bound how it grows
// with the program: statements (and expressions) made, and steps taken
// over the statement tree (statements walked past, looked at or moved).
struct StructureWork {
    u64 statements = 0;
    u64 steps = 0;
    // Statements made, by kind, numbered as the fatal "Statement type"
    // message prints them (0 Code ... 13 Variable).
    std::array<u64, 14> made{};
    // Goto removal's moves: outward, inward, and lifts over a label that
    // lies before the goto.
    u64 outward_moves = 0;
    u64 inward_moves = 0;
    u64 lifts = 0;
};

// Bytes of one node of the goto-free statement tree and of one of its
// expressions, each aligned to its size (measures of what writing the tree
// alone costs).
inline constexpr std::size_t kStatementNodeBytes = 64;
inline constexpr std::size_t kExpressionNodeBytes = 32;

// Builds the syntax list of the program `cfg` describes. IR blocks and
// instructions come from the caller's pools; the graph is only read. Fatal
// when the graph cannot be structured or `info` comes back marked as failed.
// `work`, when given, receives what the structuring took.
IR::AbstractSyntaxList BuildASL(Common::ObjectPool<IR::Inst>& inst_pool,
                                Common::ObjectPool<IR::Block>& block_pool, CFG& cfg, Info& info,
                                BlockTranslator& translator, StructureWork* work = nullptr);

// Text of the goto-free statement tree of `cfg`, one statement a line
// (diagnostics and tests).
std::string DumpStructuredTree(CFG& cfg);

// Removes the gotos of `cfg`'s program, neither printing nor translating the
// goto-free tree (benchmarks and tests); returns what it took.
StructureWork RemoveGotos(CFG& cfg);

} // namespace Shader::Gcn
