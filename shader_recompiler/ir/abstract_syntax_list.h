// The structured syntax list the front end's structurizer builds and the
// SPIR-V back end turns into structured control flow.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "shader_recompiler/ir/value.h"

namespace Shader::IR {

class Block;
class Inst;

struct AbstractSyntaxNode {
    enum class Type : u32 {
        Block = 0,
        If = 1,
        EndIf = 2,
        Loop = 3,
        Repeat = 4,
        Break = 5,
        Return = 6,
        Unreachable = 7,
    };
    union Data {
        Data() : block{} {}

        Block* block;
        struct {
            U1 cond;
            Block* body;
            Block* merge;
        } if_node;
        struct {
            Block* merge;
        } end_if;
        struct {
            Block* body;
            Block* continue_block;
            Block* merge;
        } loop;
        struct {
            U1 cond;
            Block* loop_header;
            Block* merge;
        } repeat;
        struct {
            U1 cond;
            Block* merge;
            Block* skip;
        } break_node;
    };

    Data data;
    Type type{};
};
using AbstractSyntaxList = std::vector<AbstractSyntaxNode>;

// One-line text of a node; numbers are looked up, never added.
std::string DumpASLNode(const AbstractSyntaxNode& node,
                        const std::map<const Block*, size_t>& block_to_index,
                        const std::map<const Inst*, size_t>& inst_to_index);

} // namespace Shader::IR
