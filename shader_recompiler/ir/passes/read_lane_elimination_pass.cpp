// Read-lane elimination: a ReadLane of a constant lane whose value can be
// traced through WriteLane chains and phis to the scalars written to that
// lane takes those scalars (a new scalar phi where paths meet), so the
// vector register no longer carries them (scalar spills into a VGPR).
#include <deque>
#include <unordered_map>

#include <boost/container/small_vector.hpp>

#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {
namespace {

using IR::Inst;
using IR::Opcode;
using IR::Value;

using PhiMap = std::unordered_map<const Inst*, Inst*>;

// Follows the WriteLane chain from `inst` until a write to `lane` or the
// first instruction that is not a WriteLane.
Inst* LaneSearch(Inst* inst, u32 lane) {
    while (inst->GetOpcode() == Opcode::WriteLane) {
        const Value lane_arg = inst->Arg(2);
        if (lane_arg.IsImmediate() && lane_arg.U32() == lane) {
            return inst;
        }
        const Value prev = inst->Arg(0);
        if (prev.IsImmediate()) {
            return inst;
        }
        inst = prev.InstRecursive();
    }
    return inst;
}

bool IsMatchingWrite(const Inst* inst, u32 lane) {
    return inst->GetOpcode() == Opcode::WriteLane && inst->Arg(2).IsImmediate() &&
           inst->Arg(2).U32() == lane;
}

// Every path from `phi` through phis ends at a write of the lane, at a
// constant or at a ReadLane (whose result is the same in every lane).
bool IsResolvable(Inst* phi, u32 lane) {
    boost::container::small_vector<Inst*, 16> visited;
    std::deque<Inst*> queue{phi};
    while (!queue.empty()) {
        Inst* const inst = LaneSearch(queue.front(), lane);
        queue.pop_front();
        if (IsMatchingWrite(inst, lane) || inst->GetOpcode() == Opcode::ReadLane) {
            continue;
        }
        if (inst->GetOpcode() != Opcode::Phi) {
            return false;
        }
        for (size_t i = inst->NumArgs(); i-- > 0;) {
            const Value arg = inst->Arg(i);
            if (arg.IsImmediate()) {
                continue;
            }
            Inst* const def = arg.InstRecursive();
            if (std::find(visited.begin(), visited.end(), def) == visited.end()) {
                visited.push_back(def);
                queue.push_back(def);
            }
        }
    }
    return true;
}

Value GetRealValue(PhiMap& phi_map, Inst* inst, u32 lane) {
    Inst* const found = LaneSearch(inst, lane);
    if (IsMatchingWrite(found, lane)) {
        return found->Arg(1);
    }
    if (found->GetOpcode() == Opcode::ReadLane) {
        // A lane read is the same in every lane.
        return Value{found};
    }
    if (const auto it = phi_map.find(found); it != phi_map.end()) {
        return Value{it->second};
    }
    IR::Block* const block = found->GetParent();
    Inst* const new_phi = &*block->PrependNewInst(IR::Block::InstructionList::s_iterator_to(*found),
                                                  Opcode::Phi, {}, static_cast<u32>(IR::Type::U32));
    phi_map.emplace(found, new_phi);
    // Grows as needed: a phi may merge any number of predecessors.
    boost::container::small_vector<Value, 5> values;
    for (size_t i = 0; i < found->NumArgs(); ++i) {
        const Value arg = found->Arg(i);
        values.push_back(arg.IsImmediate() ? arg
                                           : GetRealValue(phi_map, arg.InstRecursive(), lane));
    }
    const bool all_same = std::all_of(values.begin(), values.end(), [&](const Value& value) {
        return value.Resolve() == values.front().Resolve();
    });
    if (all_same && !values.empty()) {
        new_phi->ReplaceUsesWith(values.front(), true);
    } else {
        for (size_t i = 0; i < values.size(); ++i) {
            new_phi->AddPhiOperand(found->PhiBlock(i), values[i]);
        }
    }
    return Value{new_phi};
}

} // namespace

void ReadLaneEliminationPass(IR::Program& program) {
    PhiMap phi_map;
    for (IR::Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            if (inst.GetOpcode() != Opcode::ReadLane) {
                continue;
            }
            const Value lane_arg = inst.Arg(1);
            const Value vector = inst.Arg(0);
            if (!lane_arg.IsImmediate() || vector.IsImmediate()) {
                continue;
            }
            const u32 lane = lane_arg.U32();
            Inst* const found = LaneSearch(vector.InstRecursive(), lane);
            if (IsMatchingWrite(found, lane)) {
                inst.ReplaceUsesWith(found->Arg(1), true);
            } else if (found->GetOpcode() == Opcode::Phi && IsResolvable(found, lane)) {
                inst.ReplaceUsesWith(GetRealValue(phi_map, found, lane), true);
                phi_map.clear();
            }
        }
    }
}

} // namespace Shader::Optimization
