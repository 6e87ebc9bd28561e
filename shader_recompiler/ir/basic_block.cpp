/*
 * Builds basic blocks and prints them as text. A new instruction is made in the shared pool, given
 * the block as its parent and linked into the block's list, so the list orders instructions but
 * does not own them. An edge is recorded at both of its ends in one call. The dump walks the list
 * once and draws instruction numbers from a map and a counter passed in by the caller, so blocks
 * dumped with the same pair share one numbering.
 */
#include <algorithm>
#include <bit>
#include <string>

#include <fmt/format.h>

#include "common/assert.h"
#include "shader_recompiler/ir/basic_block.h"

namespace Shader::IR {

Block::Block(Common::ObjectPool<Inst>& inst_pool_) : inst_pool{inst_pool_} {}

// The instructions belong to the instruction pool, which may already have
// been released; the block leaves them alone.
Block::~Block() = default;

Block::iterator Block::AppendNewInst(Opcode op, std::initializer_list<Value> args) {
    // Inserting before end() puts the instruction last; its flags take the default of 0.
    return PrependNewInst(end(), op, args);
}

Block::iterator Block::PrependNewInst(iterator insertion_point, Opcode op,
                                      std::initializer_list<Value> args, u32 flags) {
    Inst* const inst{inst_pool.Create(op, flags)};
    inst->SetParent(this);
    // The list is intrusive: it links the pool's object itself, without a copy, so the instruction
    // must stay where it is for as long as it is linked.
    const auto result_it{instructions.insert(insertion_point, *inst)};

    // The count must match exactly, because the loop below writes one slot per given value: too
    // few would leave slots unfilled, too many would index past the last one.
    if (inst->NumArgs() != args.size()) {
        UNREACHABLE_MSG("Invalid number of arguments {} in {}", args.size(), op);
    }
    size_t index = 0;
    for (const Value& arg : args) {
        inst->SetArg(index, arg);
        ++index;
    }
    return result_it;
}

Block::iterator Block::PrependNewInst(iterator insertion_point, const Inst& base) {
    Inst* const inst{inst_pool.Create(base)};
    // The copy belongs to this block whatever the parent of `base` is, so `base` may come from
    // another block.
    inst->SetParent(this);
    return instructions.insert(insertion_point, *inst);
}

// Both lists are checked before either is changed. An edge can be recorded only once, so a branch
// whose two targets are the same block must add it a single time. A block may be its own successor
// and then appears in both of its lists.
void Block::AddBranch(Block* block) {
    if (std::ranges::find(successors, block) != successors.end()) {
        UNREACHABLE_MSG("Successor already inserted");
    }
    if (std::ranges::find(block->predecessors, this) != block->predecessors.end()) {
        UNREACHABLE_MSG("Predecessor already inserted");
    }
    successors.push_back(block);
    block->predecessors.push_back(this);
}

namespace {

std::string BlockToIndex(const std::map<const Block*, size_t>& block_to_index, const Block* block) {
    if (const auto it{block_to_index.find(block)}; it != block_to_index.end()) {
        // Doubled braces print as single ones, so index 3 gives "{Block $3}".
        return fmt::format("{{Block ${}}}", it->second);
    }
    return fmt::format("$<unknown block {:016x}>", reinterpret_cast<u64>(block));
}

size_t InstIndex(std::map<const Inst*, size_t>& inst_to_index, size_t& inst_index,
                 const Inst* inst) {
    // emplace leaves an existing entry alone, and the counter moves on only for a new one.
    // Starting from 0, the first instruction gets 1 and the second 2; asking for the first again
    // gives 1 and the counter stays at 2.
    const auto [it, is_inserted] = inst_to_index.emplace(inst, inst_index + 1);
    if (is_inserted) {
        ++inst_index;
    }
    return it->second;
}

std::string ArgToIndex(std::map<const Inst*, size_t>& inst_to_index, size_t& inst_index,
                       const Value& arg) {
    if (arg.IsEmpty()) {
        return "<null>";
    }
    if (!arg.IsImmediate()) {
        // An argument may be numbered here before its own line is printed, as when a phi takes a
        // value defined further down; that line then finds the same number in the map.
        return fmt::format("%{}", InstIndex(inst_to_index, inst_index, arg.InstRaw()));
    }
    switch (arg.Type()) {
    case Type::U1:
        return fmt::format("#{}", arg.U1() ? "true" : "false");
    case Type::U8:
        return fmt::format("#{}", arg.U8());
    case Type::U16:
        return fmt::format("#{}", arg.U16());
    case Type::U32:
        return fmt::format("#{}", arg.U32());
    case Type::U64:
        return fmt::format("#{}", arg.U64());
    case Type::F32:
        return fmt::format("#{}", arg.F32());
    case Type::ScalarReg:
        return fmt::format("{}", arg.ScalarReg());
    case Type::VectorReg:
        return fmt::format("{}", arg.VectorReg());
    case Type::Attribute:
        return fmt::format("{}", arg.Attribute());
    case Type::Patch:
        return fmt::format("{}", arg.Patch());
    default:
        return "<unknown immediate type>";
    }
}

} // Anonymous namespace

std::string DumpBlock(const Block& block) {
    size_t inst_index{0};
    std::map<const Inst*, size_t> inst_to_index;
    // With no block map, the blocks of a phi are printed by address as unknown.
    return DumpBlock(block, {}, inst_to_index, inst_index);
}

std::string DumpBlock(const Block& block, const std::map<const Block*, size_t>& block_to_index,
                      std::map<const Inst*, size_t>& inst_to_index, size_t& inst_index) {
    std::string ret{"Block"};
    if (const auto it{block_to_index.find(&block)}; it != block_to_index.end()) {
        ret += fmt::format(" ${}", it->second);
    }
    ret += '\n';
    for (const Inst& inst : block) {
        const Opcode op{inst.GetOpcode()};
        ret += fmt::format("[{:016x}] ", reinterpret_cast<u64>(&inst));
        // Only an instruction with a result is given a number on its own line, so void ones leave
        // no gaps in the sequence.
        if (TypeOf(op) != Type::Void) {
            ret += fmt::format("%{:<5} = {}", InstIndex(inst_to_index, inst_index, &inst), op);
        } else {
            ret += fmt::format("         {}", op); // '%00000 = ' -> 1 + 5 + 3 = 9 spaces
        }
        if (op == Opcode::ImageSampleRaw || op == Opcode::ReadConst) {
            ret += fmt::format(" (flags={:#x}) ", inst.Flags());
        }
        const size_t arg_count{inst.NumArgs()};
        for (size_t arg_index = 0; arg_index < arg_count; ++arg_index) {
            const Value arg{inst.Arg(arg_index)};
            const std::string arg_str{ArgToIndex(inst_to_index, inst_index, arg)};
            ret += arg_index != 0 ? ", " : " ";
            if (op == Opcode::Phi) {
                ret += fmt::format("[ {}, {} ]",
                                   BlockToIndex(block_to_index, inst.PhiBlock(arg_index)), arg_str);
            } else {
                ret += arg_str;
            }
            if (op != Opcode::Phi) {
                // A mismatch is only marked in the text, actual type first and expected type
                // second, and the dump goes on. Opaque on either side matches everything.
                const Type actual_type{arg.Type()};
                const Type expected_type{ArgTypeOf(op, arg_index)};
                // An empty argument (printed <null>) is left for a pass to fill.
                if (expected_type != Type::Opaque && actual_type != Type::Opaque &&
                    !arg.IsEmpty() && actual_type != expected_type) {
                    ret += fmt::format("<type error: {} != {}>", actual_type, expected_type);
                }
            }
        }
        if (TypeOf(op) != Type::Void) {
            ret += fmt::format(" (uses: {})\n", inst.UseCount());
        } else {
            ret += '\n';
        }
    }
    return ret;
}

} // namespace Shader::IR
