// Resource tracking: every buffer descriptor operand is traced to where the
// descriptor lives (a user-data register or a dword of the flattened user
// data), recorded once in the Info's buffer list and replaced by the entry's
// index; buffer addresses are rewritten into element units and global data
// share accesses into accesses of one GDS buffer.
#include <algorithm>
#include <deque>

#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "video_core/amdgpu/resource.h"

namespace Shader::Optimization {

using IR::Inst;
using IR::Opcode;
using IR::Value;

namespace {

// Append and consume count with no limit of their own: they wrap only at
// the end of the 32-bit range. Shared increments and decrements carry theirs.
IR::U32 NoWrap(IR::IREmitter& ir) {
    return ir.Imm32(0xFFFFFFFFu);
}

constexpr u32 LiteralSharp = 0xFFFFFFFFu;

bool IsBufferStoreOrAtomic(Opcode op) {
    return op >= Opcode::StoreBufferU8 && op <= Opcode::BufferAtomicFCmpSwap32;
}

// The instruction that gives a descriptor's first dword, where the
// descriptor's location is named: the first element of a descriptor built
// from its words, else the descriptor value's own instruction.
const Inst* DescriptorWord0(const Inst* descriptor) {
    switch (descriptor->GetOpcode()) {
    case Opcode::CompositeConstructU32x2:
    case Opcode::CompositeConstructU32x3:
    case Opcode::CompositeConstructU32x4: {
        const Inst* const word0 = descriptor->Arg(0).TryInstRecursive();
        ASSERT_MSG(word0 != nullptr, "Descriptor with a constant first dword and other words "
                                     "computed");
        return word0;
    }
    default:
        return descriptor;
    }
}

bool IsSharedAccess(Opcode op) {
    return op >= Opcode::LoadSharedU16 && op <= Opcode::SharedAtomicXor64;
}

IR::Type BufferDataType(const Inst& inst, const Profile& profile) {
    switch (inst.GetOpcode()) {
    case Opcode::LoadBufferU8:
    case Opcode::StoreBufferU8:
        return IR::Type::U8;
    case Opcode::LoadBufferU16:
    case Opcode::StoreBufferU16:
        return IR::Type::U16;
    case Opcode::LoadBufferU64:
    case Opcode::StoreBufferU64:
    case Opcode::BufferAtomicIAdd64:
    case Opcode::BufferAtomicSMin64:
    case Opcode::BufferAtomicUMin64:
    case Opcode::BufferAtomicSMax64:
    case Opcode::BufferAtomicUMax64:
        return IR::Type::U64;
    case Opcode::LoadBufferFormatF32:
    case Opcode::StoreBufferFormatF32:
        return IR::Type::U8 | IR::Type::U16 | IR::Type::U32 | IR::Type::F32;
    case Opcode::BufferAtomicFMin32:
    case Opcode::BufferAtomicFMax32:
        return profile.supports_buffer_fp32_atomic_min_max ? IR::Type::F32 : IR::Type::U32;
    default:
        return IR::Type::U32;
    }
}

// Adds a buffer entry, or merges it into an equal one; returns its index.
u32 AddBuffer(Info& info, const BufferResource& buffer) {
    for (u32 i = 0; i < info.buffers.size(); ++i) {
        BufferResource& existing = info.buffers[i];
        if (existing.sharp_idx == buffer.sharp_idx &&
            existing.inline_cbuf == buffer.inline_cbuf &&
            existing.buffer_type == buffer.buffer_type) {
            existing.used_types |= buffer.used_types;
            existing.is_written |= buffer.is_written;
            existing.is_formatted |= buffer.is_formatted;
            return i;
        }
    }
    info.buffers.push_back(buffer);
    return static_cast<u32>(info.buffers.size() - 1);
}

void PatchBufferSharp(IR::Block& block, Inst& inst, Info& info, const Profile& profile) {
    const Inst* const handle = inst.Arg(0).TryInstRecursive();
    BufferResource buffer{};
    buffer.buffer_type = BufferType::Guest;
    buffer.used_types = BufferDataType(inst, profile);
    ASSERT_MSG(handle != nullptr, "Buffer descriptor of {} is a constant", inst.GetOpcode());
    if (handle->AreAllArgsImmediates()) {
        buffer.sharp_idx = LiteralSharp;
        for (size_t i = 0; i < 4; ++i) {
            buffer.inline_cbuf[i] = handle->Arg(i).U32();
        }
    } else {
        buffer.sharp_idx = TrackSharp(DescriptorWord0(handle), block, 0);
        buffer.is_written = IsBufferStoreOrAtomic(inst.GetOpcode());
        buffer.is_formatted = inst.GetOpcode() == Opcode::LoadBufferFormatF32 ||
                              inst.GetOpcode() == Opcode::StoreBufferFormatF32;
    }
    inst.SetArg(0, Value{AddBuffer(info, buffer)});
}

void PatchGlobalDataShareAccess(Inst& inst, Info& info) {
    BufferResource gds{};
    gds.sharp_idx = 0;
    gds.used_types = IR::Type::U32;
    gds.inline_cbuf = {1u, 0u, 0u, 0u};
    gds.buffer_type = BufferType::GdsBuffer;
    gds.is_written = true;
    const Opcode op = inst.GetOpcode();
    if (op == Opcode::LoadSharedU16 || op == Opcode::WriteSharedU16) {
        gds.used_types |= IR::Type::U16;
    } else if (op == Opcode::LoadSharedU64 || op == Opcode::WriteSharedU64) {
        gds.used_types |= IR::Type::U64;
    }
    const u32 index = AddBuffer(info, gds);
    IR::IREmitter ir{inst};
    const Value handle = ir.Imm32(index);
    const IR::U32 address{inst.Arg(0)};
    const auto shifted = [&](u32 shift) { return ir.ShiftRightLogical(address, ir.Imm32(shift)); };
    const Value data = inst.NumArgs() > 1 ? inst.Arg(1) : Value{};
    Value result;
    bool preserve = true;
    switch (op) {
    case Opcode::DataAppend:
        result = ir.BufferAtomicInc(handle, shifted(2), NoWrap(ir), {});
        preserve = false;
        break;
    case Opcode::DataConsume:
        result = ir.BufferAtomicDec(handle, shifted(2), NoWrap(ir), {});
        preserve = false;
        break;
    case Opcode::LoadSharedU16:
        result = ir.LoadBufferU16(handle, shifted(1), {});
        break;
    case Opcode::LoadSharedU32:
        result = ir.LoadBufferU32(1, handle, shifted(2), {});
        break;
    case Opcode::LoadSharedU64:
        result = ir.LoadBufferU64(handle, shifted(3), {});
        break;
    case Opcode::WriteSharedU16:
        ir.StoreBufferU16(handle, shifted(1), IR::U16{data}, {});
        break;
    case Opcode::WriteSharedU32:
        ir.StoreBufferU32(1, handle, shifted(2), data, {});
        break;
    case Opcode::WriteSharedU64:
        ir.StoreBufferU64(handle, shifted(3), IR::U64{data}, {});
        break;
    case Opcode::SharedAtomicIAdd32:
        result = ir.BufferAtomicIAdd(handle, shifted(2), data, {});
        break;
    case Opcode::SharedAtomicIAdd64:
        result = ir.BufferAtomicIAdd(handle, shifted(3), data, {});
        break;
    case Opcode::SharedAtomicISub32:
        result = ir.BufferAtomicISub(handle, shifted(2), data, {});
        break;
    case Opcode::SharedAtomicSMin32:
    case Opcode::SharedAtomicUMin32:
        result = ir.BufferAtomicIMin(handle, shifted(2), data, op == Opcode::SharedAtomicSMin32, {});
        break;
    case Opcode::SharedAtomicSMax32:
    case Opcode::SharedAtomicUMax32:
        result = ir.BufferAtomicIMax(handle, shifted(2), data, op == Opcode::SharedAtomicSMax32, {});
        break;
    case Opcode::SharedAtomicInc32:
        result = ir.BufferAtomicInc(handle, shifted(2), data, {});
        break;
    case Opcode::SharedAtomicDec32:
        result = ir.BufferAtomicDec(handle, shifted(2), data, {});
        break;
    case Opcode::SharedAtomicAnd32:
        result = ir.BufferAtomicAnd(handle, shifted(2), data, {});
        break;
    case Opcode::SharedAtomicOr32:
        result = ir.BufferAtomicOr(handle, shifted(2), data, {});
        break;
    case Opcode::SharedAtomicXor32:
        result = ir.BufferAtomicXor(handle, shifted(2), data, {});
        break;
    default:
        UNREACHABLE_MSG("{} on the global data share has no buffer form", op);
    }
    if (result.IsEmpty()) {
        // The store is now the buffer's; the shared write goes entirely.
        inst.Invalidate();
    } else {
        inst.ReplaceUsesWith(result, preserve);
    }
}

} // namespace

bool IsBufferInstruction(const Inst& inst) {
    const Opcode op = inst.GetOpcode();
    return op == Opcode::ReadConstBuffer ||
           (op >= Opcode::LoadBufferU8 && op <= Opcode::BufferAtomicFCmpSwap32);
}

bool IsSharpSource(const Inst* inst) {
    return inst->GetOpcode() == Opcode::GetUserData || inst->GetOpcode() == Opcode::ReadConst;
}

u32 SharpLocationFromSource(const Inst* inst) {
    if (inst->GetOpcode() == Opcode::GetUserData) {
        return static_cast<u32>(inst->Arg(0).ScalarReg());
    }
    return inst->Flags();
}

SharpSources FindSharpSources(const Inst* inst, u32 pc) {
    SharpSources result;
    if (IsSharpSource(inst)) {
        result.push_back(inst);
        return result;
    }
    boost::container::small_vector<const Inst*, 8> visited{inst};
    std::deque<const Inst*> queue{inst};
    bool bindless = false;
    while (!queue.empty()) {
        const Inst* const current = queue.front();
        queue.pop_front();
        const Opcode op = current->GetOpcode();
        if (op == Opcode::ReadConstBuffer) {
            bindless = true;
        } else if (op == Opcode::Phi) {
            for (size_t i = current->NumArgs(); i-- > 0;) {
                const Value arg = current->Arg(i);
                if (arg.IsImmediate()) {
                    continue;
                }
                const Inst* const def = arg.InstRecursive();
                if (std::find(visited.begin(), visited.end(), def) == visited.end()) {
                    visited.push_back(def);
                    queue.push_back(def);
                }
            }
        } else if (IsSharpSource(current)) {
            result.push_back(current);
        }
    }
    if (result.empty()) {
        if (bindless) {
            UNREACHABLE_MSG("Bindless sharp access detected pc={:#x}", pc);
        }
        UNREACHABLE_MSG("Unable to find sharp sources pc={:#x}", pc);
    }
    return result;
}

bool IsCfgBlockDominatedBy(const Gcn::Block* dominator, const Gcn::Block* block,
                           const Gcn::Block* use) {
    if (dominator == block) {
        return true;
    }
    boost::container::small_vector<const Gcn::Block*, 8> visited{block};
    std::deque<const Gcn::Block*> queue{block};
    while (!queue.empty()) {
        const Gcn::Block* const current = queue.front();
        queue.pop_front();
        if (current == use) {
            return false;
        }
        if (current == dominator) {
            continue;
        }
        for (const Gcn::Block* next : {current->branch_true, current->branch_false}) {
            if (next != nullptr && std::find(visited.begin(), visited.end(), next) == visited.end()) {
                visited.push_back(next);
                queue.push_back(next);
            }
        }
    }
    return true;
}

u32 TrackSharp(const Inst* inst, const IR::Block& use_block, u32 pc) {
    SharpSources sources = FindSharpSources(inst, pc);
    if (sources.size() == 1) {
        return SharpLocationFromSource(sources.front());
    }
    const Gcn::Block* const use = use_block.cfg_block;
    ASSERT_MSG(use != nullptr, "Use block without a graph block");
    const auto cfg_of = [](const Inst* source) {
        const Gcn::Block* const cfg = source->GetParent()->cfg_block;
        ASSERT_MSG(cfg != nullptr, "Sharp source in a block without a graph block");
        return cfg;
    };
    for (size_t i = 0; i < sources.size();) {
        bool dominated = false;
        for (size_t j = 0; j < sources.size(); ++j) {
            if (j != i && IsCfgBlockDominatedBy(cfg_of(sources[j]), cfg_of(sources[i]), use)) {
                dominated = true;
                break;
            }
        }
        if (dominated) {
            std::swap(sources[i], sources.back());
            sources.pop_back();
        } else {
            ++i;
        }
    }
    ASSERT_MSG(sources.size() == 1, "Unable to deduce sharp source");
    return SharpLocationFromSource(sources.front());
}

IR::U32 GetBufferAddressComponent(const Inst& inst, u32 comp) {
    const Inst* const address = inst.Arg(1).TryInstRecursive();
    ASSERT_MSG(address != nullptr && address->GetOpcode() == Opcode::CompositeConstructU32x3,
               "Buffer address of {} is not an index, offset and scalar offset", inst.GetOpcode());
    return IR::U32{address->Arg(comp).Resolve()};
}

IR::U32 CalculateBufferAddress(IR::IREmitter& ir, const Inst& inst, const Info& info,
                               const AmdGpu::Buffer& sharp, u32 stride) {
    const auto flags = inst.Flags<IR::BufferInstInfo>();
    u32 data_format = flags.dfmt != 0 ? flags.dfmt : static_cast<u32>(sharp.GetDataFormat());
    if (data_format == 7) {
        data_format = 6;
    } else if (data_format == 8) {
        data_format = 9;
    }
    u32 shift = 2;
    switch (inst.GetOpcode()) {
    case Opcode::ReadConstBuffer:
    case Opcode::LoadBufferU8:
    case Opcode::StoreBufferU8:
        shift = 0;
        break;
    case Opcode::LoadBufferU16:
    case Opcode::StoreBufferU16:
        shift = 1;
        break;
    case Opcode::LoadBufferU64:
    case Opcode::StoreBufferU64:
    case Opcode::BufferAtomicIAdd64:
    case Opcode::BufferAtomicSMin64:
    case Opcode::BufferAtomicUMin64:
    case Opcode::BufferAtomicSMax64:
    case Opcode::BufferAtomicUMax64:
        shift = 3;
        break;
    case Opcode::LoadBufferFormatF32:
    case Opcode::StoreBufferFormatF32:
        switch (data_format) {
        case 4:
        case 5:
        case 6:
        case 9:
        case 10:
        case 11:
        case 12:
        case 13:
        case 14:
            shift = 2;
            break;
        case 2:
        case 3:
            shift = 1;
            break;
        default:
            shift = 0;
            break;
        }
        break;
    default:
        break;
    }
    const u32 mask = (1u << shift) - 1;
    const Value scalar_offset = GetBufferAddressComponent(inst, 2);
    const u32 inst_offset = flags.offset;
    if (flags.idxen && !flags.offen && scalar_offset.IsImmediate() && !sharp.SwizzleEnable() &&
        !sharp.AddTid() && (stride & mask) == 0 &&
        ((scalar_offset.U32() + inst_offset) & mask) == 0) {
        const IR::U32 index = GetBufferAddressComponent(inst, 0);
        return ir.IAdd(ir.IMul(index, ir.Imm32(stride >> shift)),
                       ir.Imm32((scalar_offset.U32() + inst_offset) >> shift));
    }
    IR::U32 index = ir.Imm32(0u);
    if (flags.idxen) {
        index = ir.IAdd(ir.Imm32(0u), GetBufferAddressComponent(inst, 0));
    }
    if (sharp.AddTid()) {
        ASSERT_MSG(info.l_stage == LogicalStage::Compute,
                   "Thread ID buffer addressing is not supported outside of compute.");
        index = ir.IAdd(index, ir.LaneId());
    }
    IR::U32 offset = ir.IAdd(ir.Imm32(inst_offset), IR::U32{scalar_offset});
    if (flags.offen) {
        offset = ir.IAdd(offset, GetBufferAddressComponent(inst, 1));
    }
    IR::U32 address;
    if (!sharp.SwizzleEnable()) {
        address = ir.IAdd(ir.IMul(index, ir.Imm32(stride)), offset);
    } else {
        const IR::U32 index_stride = ir.Imm32(sharp.IndexStride());
        const IR::U32 element_size = ir.Imm32(sharp.ElementSize());
        const IR::U32 index_msb = ir.IDiv(index, index_stride);
        const IR::U32 index_lsb = ir.IMod(index, index_stride);
        const IR::U32 offset_msb = ir.IDiv(offset, element_size);
        const IR::U32 offset_lsb = ir.IMod(offset, element_size);
        const IR::U32 block = ir.IAdd(ir.IMul(index_msb, ir.Imm32(stride)),
                                      ir.IMul(offset_msb, element_size));
        address = ir.IAdd(ir.IAdd(ir.IMul(block, index_stride), ir.IMul(index_lsb, element_size)),
                          offset_lsb);
    }
    return shift == 0 ? address : IR::U32{ir.ShiftRightLogical(address, ir.Imm32(shift))};
}

void PatchBufferArgs(IR::Block& block, Inst& inst, Info& info) {
    if (inst.GetOpcode() == Opcode::ReadConstBuffer) {
        return;
    }
    const BufferResource buffer = info.buffers[inst.Arg(0).U32()];
    const AmdGpu::Buffer sharp = buffer.GetSharp(info);
    IR::IREmitter ir{block, IR::Block::InstructionList::s_iterator_to(inst)};
    inst.SetArg(1, CalculateBufferAddress(ir, inst, info, sharp, sharp.Stride()));
}

void ResourceTrackingPass(IR::Program& program, const Profile& profile) {
    Info& info = program.info;
    for (IR::Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            if (IsBufferInstruction(inst)) {
                PatchBufferSharp(*block, inst, info, profile);
            }
        }
    }
    for (IR::Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            const Opcode op = inst.GetOpcode();
            if (IsBufferInstruction(inst)) {
                PatchBufferArgs(*block, inst, info);
            } else if ((IsSharedAccess(op) && (inst.Flags() & 1) != 0) ||
                       op == Opcode::DataAppend || op == Opcode::DataConsume) {
                PatchGlobalDataShareAccess(inst, info);
            }
        }
    }
}

} // namespace Shader::Optimization
