// SSA construction over the finished structured graph: on-the-fly
// construction with sealed blocks, incomplete phis and removal of trivial
// phis (Braun et al., 2013), with reads driven by an explicit work stack.
//
// The translator reads and writes registers, flags and control variables
// through Get*/Set* opcode pairs. Blocks are filled in reverse post order;
// each read becomes an Identity of the value that reaches it, each write
// records the current definition and stays for dead-code elimination. A
// block is sealed when it and every predecessor are filled.
#include <algorithm>
#include <array>
#include <bit>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {
namespace {

using IR::Block;
using IR::Inst;
using IR::Opcode;
using IR::Value;

// Kinds in rank order: the rank orders variables of different kinds.
enum class Kind : u32 {
    ScalarReg,
    VectorReg,
    GotoVariable,
    MaskLane,
    ThreadBit,
    Scc,
    Exec,
    Vcc,
    VccLo,
    VccHi,
    M0,
};

// A variable: its kind and key (register number, goto index, or vector
// register x 64 + lane); ordered by kind, then key.
struct Variable {
    Kind kind;
    u32 key;
    auto operator<=>(const Variable&) const = default;
};

constexpr IR::Type ValueTypeOf(Kind kind) {
    switch (kind) {
    case Kind::ScalarReg:
    case Kind::VectorReg:
    case Kind::VccLo:
    case Kind::VccHi:
    case Kind::M0:
        return IR::Type::U32;
    default:
        return IR::Type::U1;
    }
}

constexpr Opcode UndefOf(Kind kind) {
    return ValueTypeOf(kind) == IR::Type::U32 ? Opcode::UndefU32 : Opcode::UndefU1;
}

// What an instruction does to which variable.
struct Access {
    Variable var;
    bool is_write;
    Value written; // the written value (writes only)
};

std::optional<Access> Classify(const Inst& inst) {
    const auto reg_key = [&](size_t arg) {
        const Value v = inst.Arg(arg);
        switch (v.Tag()) {
        case IR::Type::ScalarReg:
            return static_cast<u32>(v.ScalarReg());
        case IR::Type::VectorReg:
            return static_cast<u32>(v.VectorReg());
        default:
            return v.U32();
        }
    };
    switch (inst.GetOpcode()) {
    case Opcode::GetScalarRegister:
        return Access{{Kind::ScalarReg, reg_key(0)}, false, {}};
    case Opcode::SetScalarRegister:
        return Access{{Kind::ScalarReg, reg_key(0)}, true, inst.Arg(1)};
    case Opcode::GetVectorRegister:
        return Access{{Kind::VectorReg, reg_key(0)}, false, {}};
    case Opcode::SetVectorRegister:
        return Access{{Kind::VectorReg, reg_key(0)}, true, inst.Arg(1)};
    case Opcode::GetGotoVariable:
        return Access{{Kind::GotoVariable, inst.Arg(0).U32()}, false, {}};
    case Opcode::SetGotoVariable:
        return Access{{Kind::GotoVariable, inst.Arg(0).U32()}, true, inst.Arg(1)};
    case Opcode::GetMaskLaneVariable:
        return Access{{Kind::MaskLane, reg_key(0) * 64 + inst.Arg(1).U32()}, false, {}};
    case Opcode::SetMaskLaneVariable:
        return Access{{Kind::MaskLane, reg_key(0) * 64 + inst.Arg(1).U32()}, true, inst.Arg(2)};
    case Opcode::GetThreadBitScalarReg:
        return Access{{Kind::ThreadBit, reg_key(0)}, false, {}};
    case Opcode::SetThreadBitScalarReg:
        return Access{{Kind::ThreadBit, reg_key(0)}, true, inst.Arg(1)};
    case Opcode::GetScc:
        return Access{{Kind::Scc, 0}, false, {}};
    case Opcode::SetScc:
        return Access{{Kind::Scc, 0}, true, inst.Arg(0)};
    case Opcode::GetExec:
        return Access{{Kind::Exec, 0}, false, {}};
    case Opcode::SetExec:
        return Access{{Kind::Exec, 0}, true, inst.Arg(0)};
    case Opcode::GetVcc:
        return Access{{Kind::Vcc, 0}, false, {}};
    case Opcode::SetVcc:
        return Access{{Kind::Vcc, 0}, true, inst.Arg(0)};
    case Opcode::GetVccLo:
        return Access{{Kind::VccLo, 0}, false, {}};
    case Opcode::SetVccLo:
        return Access{{Kind::VccLo, 0}, true, inst.Arg(0)};
    case Opcode::GetVccHi:
        return Access{{Kind::VccHi, 0}, false, {}};
    case Opcode::SetVccHi:
        return Access{{Kind::VccHi, 0}, true, inst.Arg(0)};
    case Opcode::GetM0:
        return Access{{Kind::M0, 0}, false, {}};
    case Opcode::SetM0:
        return Access{{Kind::M0, 0}, true, inst.Arg(0)};
    default:
        return std::nullopt;
    }
}

Value RemoveTrivialPhi(Inst& phi, Block* block, Opcode undef_op);

enum class Step { Lookup, StoreResult, AddOperand };

struct ReadFrame {
    Block* block{};
    Value result{};
    Inst* phi{};
    const Block* const* next_pred{};
    const Block* const* pred_end{};
    Step step{Step::Lookup};
};

// The current definition of each register variable (scalar register, vector
// register, scalar-register lane bit) per block, in one open-addressing table
// keyed by (block, variable): a block that never defines a register costs
// nothing, and a lookup is one probe sequence whatever the register file's size.
class RegisterDefinitions {
public:
    // Room for `entries` definitions before the table grows.
    void Reserve(size_t entries) {
        if (entries * 2 > slots.size()) {
            Rehash(std::bit_ceil(entries * 2));
        }
    }

    [[nodiscard]] Value Find(const Block* block, u32 code) const {
        if (slots.empty()) {
            return {};
        }
        for (size_t i = Home(block, code);; i = (i + 1) & mask) {
            const Slot& slot = slots[i];
            if (slot.block == block && slot.code == code) {
                return slot.value;
            }
            if (slot.block == nullptr) {
                return {};
            }
        }
    }

    void Store(const Block* block, u32 code, const Value& value) {
        if ((count + 1) * 2 > slots.size()) {
            Grow();
        }
        Slot& slot = Probe(block, code);
        if (slot.block == nullptr) {
            slot.block = block;
            slot.code = code;
            ++count;
        }
        slot.value = value;
    }

private:
    struct Slot {
        const Block* block{};
        u32 code{};
        Value value{};
    };

    // Multiplicative hashing: the top bits of the product pick the slot.
    size_t Home(const Block* block, u32 code) const {
        const u64 key =
            static_cast<u64>(reinterpret_cast<uintptr_t>(block)) ^ (static_cast<u64>(code) << 40);
        return static_cast<size_t>((key * 0x9E3779B97F4A7C15ULL) >> shift);
    }

    Slot& Probe(const Block* block, u32 code) {
        for (size_t i = Home(block, code);; i = (i + 1) & mask) {
            Slot& slot = slots[i];
            if (slot.block == nullptr || (slot.block == block && slot.code == code)) {
                return slot;
            }
        }
    }

    void Grow() {
        Rehash(std::max<size_t>(64, slots.size() * 2));
    }

    void Rehash(size_t size) {
        std::vector<Slot> old = std::exchange(slots, std::vector<Slot>(size));
        mask = size - 1;
        shift = 64 - std::countr_zero(size);
        for (const Slot& slot : old) {
            if (slot.block != nullptr) {
                Probe(slot.block, slot.code) = slot;
            }
        }
    }

    std::vector<Slot> slots;
    size_t mask{};
    int shift{64};
    size_t count{};
};

class SsaBuilder {
public:
    void ReserveRegisterDefinitions(size_t entries) {
        register_values.Reserve(entries);
    }

    void WriteVariable(Variable var, Block* block, const Value& value) {
        switch (var.kind) {
        case Kind::ScalarReg:
        case Kind::VectorReg:
        case Kind::ThreadBit:
            register_values.Store(block, RegisterCode(var), value);
            return;
        case Kind::GotoVariable:
            goto_values[var.key][block] = value;
            return;
        case Kind::MaskLane:
            mask_lane_values[var.key][block] = value;
            return;
        default:
            flag_values[FlagIndex(var.kind)][block] = value;
            return;
        }
    }

    Value ReadVariable(Variable var, Block* root) {
        boost::container::small_vector<ReadFrame, 64> stack;
        stack.push_back(ReadFrame{});
        stack.push_back(ReadFrame{.block = root});
        const IR::Type type = ValueTypeOf(var.kind);
        const Opcode undef_op = UndefOf(var.kind);

        const auto operand_step = [&] {
            ReadFrame& frame = stack.back();
            if (frame.next_pred == frame.pred_end) {
                Block* const block = frame.block;
                const Value r = RemoveTrivialPhi(*frame.phi, block, undef_op);
                stack.pop_back();
                stack.back().result = r;
                WriteVariable(var, block, r);
                return;
            }
            frame.step = Step::AddOperand;
            Block* const pred = const_cast<Block*>(*frame.next_pred);
            stack.push_back(ReadFrame{.block = pred});
        };

        while (stack.size() > 1) {
            ReadFrame& frame = stack.back();
            Block* const block = frame.block;
            switch (frame.step) {
            case Step::Lookup: {
                if (const Value def = Definition(var, block); !def.IsEmpty()) {
                    frame.result = def;
                    frame.step = Step::StoreResult;
                    break;
                }
                if (!block->IsSsaSealed()) {
                    Inst* const phi = NewPhi(block, type);
                    incomplete_phis[block].insert_or_assign(var, phi);
                    frame.result = Value{phi};
                    frame.step = Step::StoreResult;
                    break;
                }
                const auto& preds = block->ImmPredecessors();
                if (preds.size() == 1) {
                    frame.step = Step::StoreResult;
                    stack.push_back(ReadFrame{.block = preds.front()});
                    break;
                }
                Inst* const phi = NewPhi(block, type);
                WriteVariable(var, block, Value{phi});
                frame.phi = phi;
                frame.next_pred = preds.data();
                frame.pred_end = preds.data() + preds.size();
                operand_step();
                break;
            }
            case Step::StoreResult: {
                const Value result = frame.result;
                WriteVariable(var, block, result);
                stack.pop_back();
                stack.back().result = result;
                break;
            }
            case Step::AddOperand:
                frame.phi->AddPhiOperand(const_cast<Block*>(*frame.next_pred), frame.result);
                ++frame.next_pred;
                operand_step();
                break;
            }
        }
        return stack.front().result;
    }

    void SealBlock(Block* block) {
        if (const auto it = incomplete_phis.find(block); it != incomplete_phis.end()) {
            for (const auto& [var, phi] : it->second) {
                for (Block* const pred : block->ImmPredecessors()) {
                    phi->AddPhiOperand(pred, ReadVariable(var, pred));
                }
                RemoveTrivialPhi(*phi, block, UndefOf(var.kind));
            }
        }
        block->SsaSeal();
    }

private:
    // Register numbers stay below 2^16, so kind and number share one word.
    static u32 RegisterCode(Variable var) {
        return static_cast<u32>(var.kind) << 16 | var.key;
    }

    static size_t FlagIndex(Kind kind) {
        return static_cast<size_t>(kind) - static_cast<size_t>(Kind::Scc);
    }

    // The phi goes first in the block, before any phi already there.
    static Inst* NewPhi(Block* block, IR::Type type) {
        return &*block->PrependNewInst(block->begin(), Opcode::Phi, {}, static_cast<u32>(type));
    }

    Value Definition(Variable var, Block* block) {
        const auto lookup = [block](const std::unordered_map<Block*, Value>& map) {
            const auto it = map.find(block);
            return it == map.end() ? Value{} : it->second;
        };
        switch (var.kind) {
        case Kind::ScalarReg:
        case Kind::VectorReg:
        case Kind::ThreadBit:
            return register_values.Find(block, RegisterCode(var));
        case Kind::GotoVariable: {
            const auto it = goto_values.find(var.key);
            return it == goto_values.end() ? Value{} : lookup(it->second);
        }
        case Kind::MaskLane: {
            const auto it = mask_lane_values.find(var.key);
            return it == mask_lane_values.end() ? Value{} : lookup(it->second);
        }
        default:
            return lookup(flag_values[FlagIndex(var.kind)]);
        }
    }

    RegisterDefinitions register_values;
    std::unordered_map<u32, std::unordered_map<Block*, Value>> goto_values;
    std::unordered_map<u32, std::unordered_map<Block*, Value>> mask_lane_values;
    std::array<std::unordered_map<Block*, Value>, 6> flag_values;
    std::unordered_map<Block*, std::map<Variable, Inst*>> incomplete_phis;
};

Value RemoveTrivialPhi(Inst& phi, Block* block, Opcode undef_op) {
    Value same{};
    const Value self{&phi};
    const size_t num_args = phi.NumArgs();
    for (size_t i = 0; i < num_args; ++i) {
        const Value op = phi.Arg(i);
        if (op.Resolve() == same.Resolve() || op.Resolve() == self) {
            continue;
        }
        if (!same.IsEmpty()) {
            return self;
        }
        // The value the operand forwards, not the operand: an Identity in one
        // predecessor does not dominate the phi's block, while the value
        // every operand forwards does.
        same = op.Resolve();
    }
    // Trivial: unlink, then link back after the remaining phis.
    auto& insts = block->Instructions();
    insts.erase(Block::InstructionList::s_iterator_to(phi));
    auto insert_point = std::find_if_not(insts.begin(), insts.end(), [](const Inst& inst) {
        return inst.GetOpcode() == Opcode::Phi;
    });
    if (same.IsEmpty()) {
        const auto undef = block->PrependNewInst(insert_point, undef_op);
        same = Value{&*undef};
        insert_point = std::next(undef);
    }
    const std::vector<IR::Use> users(phi.Uses().begin(), phi.Uses().end());
    insts.insert(insert_point, phi);
    phi.ReplaceUsesWith(same, true);
    for (const IR::Use& use : users) {
        if (use.user->GetOpcode() == Opcode::Phi) {
            RemoveTrivialPhi(*use.user, use.user->GetParent(), undef_op);
        }
    }
    return same;
}

} // namespace

void SsaRewritePass(IR::BlockList& program) {
    SsaBuilder builder;
    // A few register definitions per block, as reads leave their result in
    // every block they pass, so the table rarely grows.
    builder.ReserveRegisterDefinitions(program.size() * 16);
    // A block is sealed once it and all its predecessors are filled, so a
    // loop header waits for the block that closes the loop and its phi
    // takes the value that block leaves, writes at its end included.
    std::unordered_set<const Block*> filled;
    const auto try_seal = [&](Block* block) {
        if (block->IsSsaSealed() || !filled.contains(block)) {
            return;
        }
        const auto& preds = block->ImmPredecessors();
        if (std::ranges::all_of(preds, [&](const Block* pred) { return filled.contains(pred); })) {
            builder.SealBlock(block);
        }
    };
    for (auto block_it = program.rbegin(); block_it != program.rend(); ++block_it) {
        Block* const block = *block_it;
        for (Inst& inst : block->Instructions()) {
            const std::optional<Access> access = Classify(inst);
            if (!access) {
                continue;
            }
            if (access->is_write) {
                builder.WriteVariable(access->var, block, access->written);
            } else {
                inst.ReplaceUsesWith(builder.ReadVariable(access->var, block), true);
            }
        }
        filled.insert(block);
        try_seal(block);
        for (Block* const succ : block->ImmSuccessors()) {
            try_seal(succ);
        }
    }
    // A predecessor outside the list never fills; such blocks seal last.
    for (auto block_it = program.rbegin(); block_it != program.rend(); ++block_it) {
        if (!(*block_it)->IsSsaSealed()) {
            builder.SealBlock(*block_it);
        }
    }
}

} // namespace Shader::Optimization
