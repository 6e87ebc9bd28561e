/*
 * Keeps an instruction's operands and the use lists of the instructions they name in step. Each
 * operand that names an instruction has a record there, holding the user and the operand index,
 * and SetArg, AddPhiOperand and ClearArgs maintain these records. ReplaceUsesWith walks them to
 * redirect the users, then retires the instruction through Invalidate. A phi keeps its operands in
 * a different container from other opcodes, so the opcode decides which one is alive.
 */
#include <algorithm>
#include <memory>
#include <vector>

#include "common/assert.h"
#include "shader_recompiler/ir/microinstruction.h"

namespace Shader::IR {

namespace {
// A value needs a use record exactly when it names an instruction itself.
// An Identity that forwards an immediate is still an instruction: its use
// must be recorded and withdrawn like any other (IsImmediate follows the
// chain and would leave the record behind when the argument changes).
bool NeedsUse(const Value& value) {
    return value.InstRaw() != nullptr;
}
} // namespace

Inst::Inst(Opcode op_, u32 flags_) noexcept : op{op_}, flags{flags_} {
    if (op == Opcode::Phi) {
        // Only the container matching op is constructed; the destructor and ReplaceOpcode rely on
        // this to destroy the right one.
        std::construct_at(&phi_args);
    } else {
        std::construct_at(&args);
    }
}

Inst::Inst(const Inst& base) : op{base.op}, flags{base.flags} {
    ASSERT_MSG(base.op != Opcode::Phi, "Copying phi node");
    std::construct_at(&args);
    const size_t num_args = base.NumArgs();
    for (size_t index = 0; index < num_args; ++index) {
        // Going through SetArg registers the copy as a user in its own right. The uses of base are
        // not taken over.
        SetArg(index, base.Arg(index));
    }
}

Inst::~Inst() {
    if (op == Opcode::Phi) {
        std::destroy_at(&phi_args);
    } else {
        std::destroy_at(&args);
    }
}

bool Inst::MayHaveSideEffects() const noexcept {
    switch (op) {
    case Opcode::ConditionRef:
    case Opcode::Reference:
    case Opcode::PhiMove:
    case Opcode::Prologue:
    case Opcode::Epilogue:
    case Opcode::Discard:
    case Opcode::DiscardCond:
    case Opcode::DebugPrint:
    case Opcode::Barrier:
    case Opcode::WorkgroupMemoryBarrier:
    case Opcode::DeviceMemoryBarrier:
    case Opcode::EmitVertex:
    case Opcode::EmitPrimitive:
    case Opcode::SetAttribute:
    case Opcode::SetPatch:
    case Opcode::SetTcsGenericAttribute:
    case Opcode::DataAppend:
    case Opcode::DataConsume:
        return true;
    default:
        break;
    }
    // Relies on declaration order in the opcode enum: a new opcode that writes memory must be
    // placed inside one of these ranges or listed above.
    const auto in = [this](Opcode first, Opcode last) { return op >= first && op <= last; };
    return in(Opcode::WriteSharedU16, Opcode::SharedAtomicXor64) ||
           in(Opcode::StoreBufferU8, Opcode::BufferAtomicFCmpSwap32) ||
           in(Opcode::ImageWrite, Opcode::ImageAtomicCmpSwap32);
}

IR::Type Inst::Type() const {
    return TypeOf(op);
}

void Inst::SetArg(size_t index, Value value) {
    if (index >= NumArgs()) {
        UNREACHABLE_MSG("Out of bounds argument index {} in opcode {}", index, op);
    }
    const Value arg = Arg(index);
    // Withdraw the old use before recording the new one. If both values name the same instruction,
    // the reverse order would remove both records and leave the operand untracked.
    if (NeedsUse(arg)) {
        UndoUse(arg.InstRaw(), static_cast<u32>(index));
    }
    if (NeedsUse(value)) {
        Use(value.InstRaw(), static_cast<u32>(index));
    }
    if (op == Opcode::Phi) {
        phi_args[index].second = value;
    } else {
        args[index] = value;
    }
}

void Inst::Use(Inst* used, u32 operand) {
    used->uses.push_front(IR::Use{this, operand});
    ++used->use_count;
}

void Inst::UndoUse(Inst* used, u32 operand) {
    // remove_if returns how many records it dropped, which keeps use_count equal to the list
    // length even when none match.
    used->use_count -= used->uses.remove_if(
        [&](const IR::Use& use) { return use.user == this && use.operand == operand; });
}

Block* Inst::PhiBlock(size_t index) const {
    if (op != Opcode::Phi) {
        UNREACHABLE_MSG("{} is not a Phi instruction", op);
    }
    if (index >= phi_args.size()) {
        UNREACHABLE_MSG("Out of bounds argument index {} in phi instruction", index);
    }
    return phi_args[index].first;
}

void Inst::AddPhiOperand(Block* predecessor, const Value& value) {
    if (NeedsUse(value)) {
        // The size before the append is the index the new operand will get.
        Use(value.InstRaw(), static_cast<u32>(phi_args.size()));
    }
    phi_args.emplace_back(predecessor, value);
}

void Inst::ClearArgs() {
    if (op == Opcode::Phi) {
        for (size_t index = 0; index < phi_args.size(); ++index) {
            const Value& value = phi_args[index].second;
            if (NeedsUse(value)) {
                UndoUse(value.InstRaw(), static_cast<u32>(index));
            }
        }
        phi_args.clear();
    } else {
        for (size_t index = 0; index < args.size(); ++index) {
            Value& value = args[index];
            if (NeedsUse(value)) {
                UndoUse(value.InstRaw(), static_cast<u32>(index));
            }
            value = Value{};
        }
    }
}

void Inst::Invalidate() {
    // Must come first: ReplaceOpcode destroys a phi's storage without withdrawing its uses.
    ClearArgs();
    ReplaceOpcode(Opcode::Void);
}

void Inst::ReplaceOpcode(Opcode opcode) {
    if (opcode == Opcode::Phi) {
        UNREACHABLE_MSG("Cannot transition into Phi");
    }
    if (op == Opcode::Phi) {
        // Callers clear a phi's operands first; only the storage goes here.
        std::destroy_at(&phi_args);
        std::construct_at(&args);
    }
    op = opcode;
}

void Inst::ReplaceUsesWith(Value replacement, bool preserve) {
    // SetArg below edits the list, so walk a copy.
    const std::vector<IR::Use> copy(uses.begin(), uses.end());
    // An instruction using this value in two operands has two records, and each operand is
    // rewritten separately.
    for (const IR::Use& use : copy) {
        use.user->SetArg(use.operand, replacement);
    }
    Invalidate();
    if (preserve) {
        // Leaves a forwarder, so values still pointing at this instruction lead to the
        // replacement.
        ReplaceOpcode(Opcode::Identity);
        SetArg(0, replacement);
    }
}

bool Inst::AreAllArgsImmediates() const {
    if (op == Opcode::Phi) {
        UNREACHABLE_MSG("Testing for all arguments are immediates on phi instruction");
    }
    const size_t num_args = NumArgs();
    for (size_t index = 0; index < num_args; ++index) {
        if (!args[index].IsImmediate()) {
            return false;
        }
    }
    // Also reached when there are no operands.
    return true;
}

} // namespace Shader::IR
