// Barriers between conflicting shared-memory accesses of a 64-thread
// workgroup, for devices whose profile asks for them: within uniform
// control flow a barrier separates a read after a write and a write after a
// read; an If on the thread index gets one barrier where it merges.
#include <algorithm>
#include <deque>
#include <unordered_set>
#include <vector>

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

namespace {

// Whether the value differs between the threads of a group: the thread's
// own index in any form (the translator hands a compute program its
// LocalInvocationId in v0..v2) or its lane number.
bool IsThreadIndex(const IR::Inst& inst) {
    if (inst.GetOpcode() == IR::Opcode::LaneId) {
        return true;
    }
    if (inst.GetOpcode() != IR::Opcode::GetAttributeU32) {
        return false;
    }
    switch (inst.Arg(0).Attribute()) {
    case IR::Attribute::LocalInvocationId:
    case IR::Attribute::LocalInvocationIndex:
    case IR::Attribute::GlobalInvocationId:
        return true;
    default:
        return false;
    }
}

bool IsThreadDependent(const IR::Inst* root) {
    std::unordered_set<const IR::Inst*> visited{root};
    std::deque<const IR::Inst*> queue{root};
    while (!queue.empty()) {
        const IR::Inst* const inst = queue.front();
        queue.pop_front();
        if (IsThreadIndex(*inst)) {
            return true;
        }
        for (size_t i = 0; i < inst->NumArgs(); ++i) {
            const IR::Inst* const arg = inst->Arg(i).TryInstRecursive();
            if (arg != nullptr && visited.insert(arg).second) {
                queue.push_back(arg);
            }
        }
    }
    return false;
}

bool IsSharedRead(IR::Opcode op) {
    return op == IR::Opcode::LoadSharedU16 || op == IR::Opcode::LoadSharedU32 ||
           op == IR::Opcode::LoadSharedU64;
}

bool IsSharedWrite(IR::Opcode op) {
    return op == IR::Opcode::WriteSharedU16 || op == IR::Opcode::WriteSharedU32 ||
           op == IR::Opcode::WriteSharedU64;
}

void BarrierBlock(IR::Block& block) {
    enum class Last { None, Read, Write } last = Last::None;
    bool any = false;
    for (auto it = block.begin(); it != block.end(); ++it) {
        const IR::Opcode op = it->GetOpcode();
        const bool read = IsSharedRead(op);
        const bool write = IsSharedWrite(op);
        if (!read && !write) {
            continue;
        }
        any = true;
        if ((read && last == Last::Write) || (write && last == Last::Read)) {
            IR::IREmitter{block, it}.Barrier();
        }
        last = read ? Last::Read : Last::Write;
    }
    if (any) {
        IR::IREmitter{block, std::prev(block.end())}.Barrier();
    }
}

} // namespace

void SharedMemoryBarrierPass(IR::Program& program, const RuntimeInfo& runtime_info,
                             const Profile& profile) {
    const auto& cs = runtime_info.cs_info;
    const u32 threads = cs.workgroup_size[0] * cs.workgroup_size[1] * cs.workgroup_size[2];
    if (program.info.stage != Stage::Compute || cs.shared_memory_size == 0 || threads != 64 ||
        !profile.needs_lds_barriers) {
        return;
    }
    u32 depth = 0;
    std::unordered_set<const IR::Block*> merges;
    for (const IR::AbstractSyntaxNode& node : program.syntax_list) {
        switch (node.type) {
        case IR::AbstractSyntaxNode::Type::If: {
            const IR::Inst* const cond = node.data.if_node.cond.TryInstRecursive();
            if (cond == nullptr || !IsThreadDependent(cond)) {
                break;
            }
            IR::Block* const merge = node.data.if_node.merge;
            if (depth == 0) {
                const auto first = std::ranges::find_if(*merge, [](const IR::Inst& inst) {
                    return inst.GetOpcode() != IR::Opcode::Phi;
                });
                IR::IREmitter{*merge, first}.Barrier();
            }
            ++depth;
            merges.insert(merge);
            break;
        }
        case IR::AbstractSyntaxNode::Type::EndIf:
            if (depth > 0 && merges.contains(node.data.end_if.merge)) {
                --depth;
            }
            break;
        case IR::AbstractSyntaxNode::Type::Block:
            if (depth == 0) {
                BarrierBlock(*node.data.block);
            }
            break;
        default:
            break;
        }
    }
}

} // namespace Shader::Optimization
