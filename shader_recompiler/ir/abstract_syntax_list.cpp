/*
 * Renders one node of the structured syntax list as a single line of text. The node's type tag
 * selects which union member is read, and the pointers in that member are swapped for numbers from
 * two maps the caller has filled. Blocks print with a `$` prefix and condition instructions with
 * `%`, so the two numberings can't be confused.
 */
#include <fmt/format.h>

#include "common/assert.h"
#include "shader_recompiler/ir/abstract_syntax_list.h"
#include "shader_recompiler/ir/basic_block.h"

namespace Shader::IR {

namespace {
// Missing entries print as 0, as a map lookup with a default would.
size_t Lookup(const std::map<const Block*, size_t>& map, const Block* block) {
    // The map is const, so operator[] is not available; find also keeps a dump from adding
    // entries. A printed 0 can mean either index 0 or a missing block.
    const auto it = map.find(block);
    return it != map.end() ? it->second : 0;
}
// Conditions are held as values, so the instruction pointer is taken out first to serve as the
// key.
size_t Lookup(const std::map<const Inst*, size_t>& map, const Value& value) {
    const auto it = map.find(value.InstRaw());
    return it != map.end() ? it->second : 0;
}
} // namespace

std::string DumpASLNode(const AbstractSyntaxNode& node,
                        const std::map<const Block*, size_t>& block_to_index,
                        const std::map<const Inst*, size_t>& inst_to_index) {
    // The union doesn't record which member is active. Each case may read only the member that
    // matches node.type.
    const auto& d = node.data;
    switch (node.type) {
    case AbstractSyntaxNode::Type::Block:
        return fmt::format("Block: ${}", Lookup(block_to_index, d.block));
    case AbstractSyntaxNode::Type::If:
        // With the condition numbered 12, the body 3 and the merge block 5, this gives "If: cond =
        // %12, body = $3, merge = $5".
        return fmt::format(
            "If: cond = %{}, body = ${}, merge = ${}", Lookup(inst_to_index, d.if_node.cond),
            Lookup(block_to_index, d.if_node.body), Lookup(block_to_index, d.if_node.merge));
    case AbstractSyntaxNode::Type::EndIf:
        return fmt::format("EndIf: merge = ${}", Lookup(block_to_index, d.end_if.merge));
    case AbstractSyntaxNode::Type::Loop:
        return fmt::format(
            "Loop: body = ${}, continue = ${}, merge = ${}", Lookup(block_to_index, d.loop.body),
            Lookup(block_to_index, d.loop.continue_block), Lookup(block_to_index, d.loop.merge));
    case AbstractSyntaxNode::Type::Repeat:
        return fmt::format(
            "Repeat: cond = %{}, header = ${}, merge = ${}", Lookup(inst_to_index, d.repeat.cond),
            Lookup(block_to_index, d.repeat.loop_header), Lookup(block_to_index, d.repeat.merge));
    case AbstractSyntaxNode::Type::Break:
        return fmt::format(
            "Break: cond = %{}, merge = ${}, skip = ${}", Lookup(inst_to_index, d.break_node.cond),
            Lookup(block_to_index, d.break_node.merge), Lookup(block_to_index, d.break_node.skip));
    case AbstractSyntaxNode::Type::Return:
        return "Return";
    case AbstractSyntaxNode::Type::Unreachable:
        return "Unreachable";
    }
    // Every enumerator returns above, so only a type value outside the enum gets here. Having no
    // default case lets compilers warn when a new node type is not handled.
    UNREACHABLE();
}

} // namespace Shader::IR
