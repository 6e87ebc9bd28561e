/*
 * Walks the block graph depth first with an explicit stack and lists a block once no successor is
 * left unvisited. For A leading to B and C, both leading to D, the result is D, B, C, A.
 */
#include <algorithm>

#include <boost/container/flat_set.hpp>
#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "shader_recompiler/ir/post_order.h"

namespace Shader::IR {

BlockList PostOrder(const AbstractSyntaxNode& root) {
    boost::container::small_vector<Block*, 16> block_stack;
    boost::container::flat_set<Block*> visited;
    BlockList post_order_blocks;

    if (root.type != AbstractSyntaxNode::Type::Block) {
        UNREACHABLE_MSG("First node in abstract syntax list root is not a block");
    }
    Block* const first_block{root.data.block};
    visited.insert(first_block);
    block_stack.push_back(first_block);

    while (!block_stack.empty()) {
        Block* const block{block_stack.back()};
        block_stack.pop_back();
        const auto& successors{block->ImmSuccessors()};
        const auto it{std::ranges::find_if(
            successors, [&visited](Block* successor) { return !visited.contains(successor); })};
        if (it == successors.end()) {
            post_order_blocks.push_back(block);
            continue;
        }
        Block* const successor{*it};
        // Marking the successor as it is pushed keeps a block from being stacked twice, which also
        // ends loops. The current block goes back underneath, to have its successors searched
        // again later.
        visited.insert(successor);
        block_stack.push_back(block);
        block_stack.push_back(successor);
    }
    return post_order_blocks;
}

} // namespace Shader::IR
