// Resource tracking: every buffer, image and sampler descriptor operand is
// traced to where the descriptor lives (a user-data register or a dword of
// the flattened user data), recorded once in the Info's lists and replaced by
// the entry's index; buffer addresses are rewritten into element units, image
// coordinates into coordinates, level and sample, raw samples into the
// specific sample, gather or read, and global data share accesses into
// accesses of one GDS buffer.
#include <algorithm>
#include <bit>
#include <deque>
#include <span>
#include <tuple>

#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/reinterpret.h"
#include "video_core/amdgpu/defs/resource.h"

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

// Marks an entry whose descriptor words are constants in the program and so have no location. The
// words are then kept in the entry itself, in inline_cbuf or inline_sampler.
constexpr u32 LiteralSharp = 0xFFFFFFFFu;

// Depends on the opcode order: the stores and atomics must stay contiguous, after the loads, up to
// BufferAtomicFCmpSwap32.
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
        // Null means the first dword is a constant. Buffers with four constant words never get
        // here, as PatchBufferSharp handles them first; for an image descriptor, a constant first
        // word stops the pass.
        const Inst* const word0 = descriptor->Arg(0).TryInstRecursive();
        ASSERT_MSG(word0 != nullptr, "Descriptor with a constant first dword and other words "
                                     "computed");
        return word0;
    }
    default:
        return descriptor;
    }
}

// A range over the opcode order, covering 16, 32 and 64-bit accesses. DataAppend and DataConsume
// are not relied on to fall inside it; the pass tests them by name.
bool IsSharedAccess(Opcode op) {
    return op >= Opcode::LoadSharedU16 && op <= Opcode::SharedAtomicXor64;
}

// Gives the element types the binding must offer for this access, as flags that AddBuffer ORs
// together over all users of the entry.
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
        // A formatted access may have to work on 8, 16 or 32-bit units depending on the
        // descriptor's format, so it asks for all of them.
        return IR::Type::U8 | IR::Type::U16 | IR::Type::U32 | IR::Type::F32;
    case Opcode::BufferAtomicFMin32:
    case Opcode::BufferAtomicFMax32:
        // Without float min and max atomics on the device, the operation needs an integer view of
        // the buffer.
        return profile.supports_buffer_fp32_atomic_min_max ? IR::Type::F32 : IR::Type::U32;
    default:
        return IR::Type::U32;
    }
}

// Adds a buffer entry, or merges it into an equal one; returns its index.
u32 AddBuffer(Info& info, const BufferResource& buffer) {
    // Entries are equal when location, inline words and buffer type agree. The inline words matter
    // because all literal descriptors share LiteralSharp. What the accesses need is accumulated: a
    // 32-bit load and an 8-bit store through one descriptor give one entry with U32 | U8, marked
    // written.
    for (u32 i = 0; i < info.buffers.size(); ++i) {
        BufferResource& existing = info.buffers[i];
        if (existing.sharp_idx == buffer.sharp_idx && existing.inline_cbuf == buffer.inline_cbuf &&
            existing.buffer_type == buffer.buffer_type) {
            existing.used_types |= buffer.used_types;
            existing.is_written |= buffer.is_written;
            existing.is_formatted |= buffer.is_formatted;
            return i;
        }
    }
    // Entries are only appended, never removed or reordered, so indices already stored in
    // instructions stay valid.
    info.buffers.push_back(buffer);
    return static_cast<u32>(info.buffers.size() - 1);
}

// First phase for buffers: turns the descriptor operand into an index in info.buffers. The address
// operand is left alone until PatchBufferArgs, which relies on that index.
void PatchBufferSharp(IR::Block& block, Inst& inst, Info& info, const Profile& profile) {
    const Inst* const handle = inst.Arg(0).TryInstRecursive();
    BufferResource buffer{};
    buffer.buffer_type = BufferType::Guest;
    buffer.used_types = BufferDataType(inst, profile);
    ASSERT_MSG(handle != nullptr, "Buffer descriptor of {} is a constant", inst.GetOpcode());
    if (handle->AreAllArgsImmediates()) {
        // With all words constant there is nothing to trace; the descriptor is copied into the
        // entry.
        buffer.sharp_idx = LiteralSharp;
        for (size_t i = 0; i < 4; ++i) {
            buffer.inline_cbuf[i] = handle->Arg(i).U32();
        }
    } else {
        // The last argument is the program counter shown in failure messages; for buffers it is
        // given as 0.
        buffer.sharp_idx = TrackSharp(DescriptorWord0(handle), block, 0);
        buffer.is_written = IsBufferStoreOrAtomic(inst.GetOpcode());
        buffer.is_formatted = inst.GetOpcode() == Opcode::LoadBufferFormatF32 ||
                              inst.GetOpcode() == Opcode::StoreBufferFormatF32;
    }
    inst.SetArg(0, Value{AddBuffer(info, buffer)});
}

// Replaces a global data share access with the matching operation on one buffer. Each call
// describes the same location, words and type, so AddBuffer merges them all into a single entry
// whose used types grow as wider or narrower accesses turn up.
void PatchGlobalDataShareAccess(Inst& inst, Info& info) {
    BufferResource gds{};
    gds.sharp_idx = 0;
    gds.used_types = IR::Type::U32;
    gds.inline_cbuf = {1u, 0u, 0u, 0u};
    gds.buffer_type = BufferType::GdsBuffer;
    // Set for loads as well; the one entry is shared by reads and writes.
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
    // Share addresses are in bytes, while buffer operations count elements. Byte 24 is element 12
    // for 16-bit, 6 for 32-bit and 3 for 64-bit accesses, so the shift must match the width of the
    // operation emitted.
    const auto shifted = [&](u32 shift) { return ir.ShiftRightLogical(address, ir.Imm32(shift)); };
    // Stays empty for operations with an address only; the cases that use data are those with a
    // second operand.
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
        // The signed and unsigned opcodes share this case, and the flag picks the comparison: true
        // for SMin, false for UMin. The maximum below works the same way.
        result =
            ir.BufferAtomicIMin(handle, shifted(2), data, op == Opcode::SharedAtomicSMin32, {});
        break;
    case Opcode::SharedAtomicSMax32:
    case Opcode::SharedAtomicUMax32:
        result =
            ir.BufferAtomicIMax(handle, shifted(2), data, op == Opcode::SharedAtomicSMax32, {});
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
    // IsSharedAccess admits opcodes that have no case here, such as SharedAtomicXor64; they stop
    // the pass instead of being dropped.
    default:
        UNREACHABLE_MSG("{} on the global data share has no buffer form", op);
    }
    // Only the three WriteShared cases leave the result empty. A new case that yields a value must
    // assign result, or the instruction is removed while others still use it.
    if (result.IsEmpty()) {
        // The store is now the buffer's; the shared write goes entirely.
        inst.Invalidate();
    } else {
        inst.ReplaceUsesWith(result, preserve);
    }
}

} // namespace

// ReadConstBuffer is tested on its own, as the range starts at LoadBufferU8. PatchBufferSharp
// handles it like the rest, but PatchBufferArgs leaves its address unchanged.
bool IsBufferInstruction(const Inst& inst) {
    const Opcode op = inst.GetOpcode();
    return op == Opcode::ReadConstBuffer ||
           (op >= Opcode::LoadBufferU8 && op <= Opcode::BufferAtomicFCmpSwap32);
}

// These two opcodes are where tracing ends, and the only ones SharpLocationFromSource can turn
// into a location.
bool IsSharpSource(const Inst* inst) {
    return inst->GetOpcode() == Opcode::GetUserData || inst->GetOpcode() == Opcode::ReadConst;
}

// Both results index the same flattened user data: a user-data register is its own dword index,
// and a ReadConst carries its dword index in its flags. Those flags must therefore be filled in
// before resource tracking runs.
u32 SharpLocationFromSource(const Inst* inst) {
    if (inst->GetOpcode() == Opcode::GetUserData) {
        return static_cast<u32>(inst->Arg(0).ScalarReg());
    }
    return inst->Flags();
}

// Breadth-first search from the descriptor word back through phis, collecting the instructions
// that load it. More than one result means that different paths load it separately; TrackSharp
// then has to choose. The result is never empty, because finding nothing stops the pass.
SharpSources FindSharpSources(const Inst* inst, u32 pc) {
    SharpSources result;
    if (IsSharpSource(inst)) {
        result.push_back(inst);
        return result;
    }
    // Phis in loops can refer to each other. Remembering what was queued ends the search and keeps
    // a source from being listed twice.
    boost::container::small_vector<const Inst*, 8> visited{inst};
    std::deque<const Inst*> queue{inst};
    bool bindless = false;
    while (!queue.empty()) {
        const Inst* const current = queue.front();
        queue.pop_front();
        const Opcode op = current->GetOpcode();
        if (op == Opcode::ReadConstBuffer) {
            // Only chooses the message below: if another path has a proper source, that source is
            // used.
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

// Asks whether every way from block to use goes through dominator. The search walks forward from
// block and does not continue past dominator; reaching use by another way gives false. With A -> B
// -> use, A is dominated by B in this sense, so a value loaded in A is replaced in B before the
// use. This is also true when block cannot reach use at all.
bool IsCfgBlockDominatedBy(const Gcn::Block* dominator, const Gcn::Block* block,
                           const Gcn::Block* use) {
    // Two sources in the same block count as dominating each other, so TrackSharp drops one of
    // them.
    if (dominator == block) {
        return true;
    }
    boost::container::small_vector<const Gcn::Block*, 8> visited{block};
    std::deque<const Gcn::Block*> queue{block};
    while (!queue.empty()) {
        const Gcn::Block* const current = queue.front();
        queue.pop_front();
        // Tested before the dominator, so a dominator that is the use block itself does not hide a
        // path into it.
        if (current == use) {
            return false;
        }
        if (current == dominator) {
            continue;
        }
        for (const Gcn::Block* next : {current->branch_true, current->branch_false}) {
            if (next != nullptr &&
                std::find(visited.begin(), visited.end(), next) == visited.end()) {
                visited.push_back(next);
                queue.push_back(next);
            }
        }
    }
    return true;
}

// Returns the location of the descriptor that is in effect at use_block. One source decides it
// directly. With several, those that another source overrides on every path to the use are
// dropped, and exactly one must remain. Sources in the two arms of a branch that both reach the
// use override neither, so the assertion fires.
u32 TrackSharp(const Inst* inst, const IR::Block& use_block, u32 pc) {
    SharpSources sources = FindSharpSources(inst, pc);
    if (sources.size() == 1) {
        return SharpLocationFromSource(sources.front());
    }
    const Gcn::Block* const use = use_block.cfg_block;
    // The choice among sources needs the control flow graph, so each block involved must have its
    // graph block; with a single source this is not required.
    ASSERT_MSG(use != nullptr, "Use block without a graph block");
    const auto cfg_of = [](const Inst* source) {
        const Gcn::Block* const cfg = source->GetParent()->cfg_block;
        ASSERT_MSG(cfg != nullptr, "Sharp source in a block without a graph block");
        return cfg;
    };
    for (size_t i = 0; i < sources.size();) {
        bool dominated = false;
        for (size_t j = 0; j < sources.size(); ++j) {
            // A source is compared only with those still in the list, and never with itself, so
            // the last one cannot be removed even when two dominate each other.
            if (j != i && IsCfgBlockDominatedBy(cfg_of(sources[j]), cfg_of(sources[i]), use)) {
                dominated = true;
                break;
            }
        }
        if (dominated) {
            // Removes by moving the last element into this place. The index is not advanced,
            // because the element moved here has not been checked yet.
            std::swap(sources[i], sources.back());
            sources.pop_back();
        } else {
            ++i;
        }
    }
    ASSERT_MSG(sources.size() == 1, "Unable to deduce sharp source");
    return SharpLocationFromSource(sources.front());
}

// Component 0 is the index, 1 the variable offset and 2 the scalar offset. The operand must still
// be the original three-part address, so this cannot be used after PatchBufferArgs has replaced
// it.
IR::U32 GetBufferAddressComponent(const Inst& inst, u32 comp) {
    const Inst* const address = inst.Arg(1).TryInstRecursive();
    ASSERT_MSG(address != nullptr && address->GetOpcode() == Opcode::CompositeConstructU32x3,
               "Buffer address of {} is not an index, offset and scalar offset", inst.GetOpcode());
    return IR::U32{address->Arg(comp).Resolve()};
}

// Computes the address in elements of the size the access uses, not in bytes. The stride, swizzle
// and format come from the descriptor as it is at translation, so they become constants in the
// emitted code.
IR::U32 CalculateBufferAddress(IR::IREmitter& ir, const Inst& inst, const Info& info,
                               const AmdGpu::Buffer& sharp, u32 stride) {
    const auto flags = inst.Flags<IR::BufferInstInfo>();
    // A format given in the instruction wins over the one in the descriptor.
    u32 data_format = flags.dfmt != 0 ? flags.dfmt : static_cast<u32>(sharp.GetDataFormat());
    // Formats 7 and 8 have no case in the switch below, so they are folded into 6 and 9, which use
    // dword units.
    if (data_format == 7) {
        data_format = 6;
    } else if (data_format == 8) {
        data_format = 9;
    }
    // Base-2 logarithm of the element size. Opcodes without a case below, including the 32-bit
    // loads, stores and atomics, keep dword units.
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
        // Formats not listed are addressed by bytes.
        default:
            shift = 0;
            break;
        }
        break;
    default:
        break;
    }
    // The low address bits that the shift would discard: 3 for dword elements.
    const u32 mask = (1u << shift) - 1;
    const Value scalar_offset = GetBufferAddressComponent(inst, 2);
    const u32 inst_offset = flags.offset;
    // Short form for a plain indexed access. When stride and constant offset are whole numbers of
    // elements, both can be divided now, which saves the shift at run time. With stride 16, offset
    // 8 and dword elements this is index * 4 + 2, so index 3 gives 14, the same as (3 * 16 + 8) >>
    // 2. A variable offset, swizzling or thread ID addressing rules it out.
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
    // The descriptor can ask for the lane number to be added to the index, which makes each lane
    // address its own record.
    if (sharp.AddTid()) {
        ASSERT_MSG(info.l_stage == LogicalStage::Compute,
                   "Thread ID buffer addressing is not supported outside of compute.");
        index = ir.IAdd(index, ir.LaneId());
    }
    // All offsets are summed in bytes; the division into elements comes last, so that the parts
    // need not be aligned on their own.
    IR::U32 offset = ir.IAdd(ir.Imm32(inst_offset), IR::U32{scalar_offset});
    if (flags.offen) {
        offset = ir.IAdd(offset, GetBufferAddressComponent(inst, 1));
    }
    IR::U32 address;
    if (!sharp.SwizzleEnable()) {
        address = ir.IAdd(ir.IMul(index, ir.Imm32(stride)), offset);
    } else {
        // Swizzled layout: records are grouped by index stride, and within a group the elements of
        // the records are interleaved. With stride 16, index stride 8 and element size 4, index 9
        // and offset 6 split into 1 and 1, and 1 and 2. The block is 1 * 16 + 1 * 4 = 20, and the
        // address 20 * 8 + 1 * 4 + 2 = 166.
        const IR::U32 index_stride = ir.Imm32(sharp.IndexStride());
        const IR::U32 element_size = ir.Imm32(sharp.ElementSize());
        const IR::U32 index_msb = ir.IDiv(index, index_stride);
        const IR::U32 index_lsb = ir.IMod(index, index_stride);
        const IR::U32 offset_msb = ir.IDiv(offset, element_size);
        const IR::U32 offset_lsb = ir.IMod(offset, element_size);
        const IR::U32 block =
            ir.IAdd(ir.IMul(index_msb, ir.Imm32(stride)), ir.IMul(offset_msb, element_size));
        address = ir.IAdd(ir.IAdd(ir.IMul(block, index_stride), ir.IMul(index_lsb, element_size)),
                          offset_lsb);
    }
    // Turns bytes into elements; for byte elements the shift is left out.
    return shift == 0 ? address : IR::U32{ir.ShiftRightLogical(address, ir.Imm32(shift))};
}

// Second phase for buffers. Operand 0 must already be the entry index from PatchBufferSharp; the
// descriptor is read through that entry, and the three-part address is replaced by a single
// element index.
void PatchBufferArgs(IR::Block& block, Inst& inst, Info& info) {
    if (inst.GetOpcode() == Opcode::ReadConstBuffer) {
        return;
    }
    const BufferResource buffer = info.buffers[inst.Arg(0).U32()];
    const AmdGpu::Buffer sharp = buffer.GetSharp(info);
    IR::IREmitter ir{block, IR::Block::InstructionList::s_iterator_to(inst)};
    inst.SetArg(1, CalculateBufferAddress(ir, inst, info, sharp, sharp.Stride()));
}

// ---- Images, samplers and fmasks ---------------------------------------------------------

namespace {

using AmdGpu::ImageType;

// Depends on the image atomics being contiguous in the opcode list.
bool IsImageAtomic(Opcode op) {
    return op >= Opcode::ImageAtomicIAdd32 && op <= Opcode::ImageAtomicCmpSwap32;
}

// The data formats of FMask surfaces.
bool IsFmaskFormat(AmdGpu::DataFormat format) {
    const u32 value = static_cast<u32>(format);
    return value >= 47 && value <= 56;
}

// Images this accepts are addressed as two-dimensional: the code below gives their coordinates,
// offsets and derivatives a second component of 0.
bool IsBlockCompressed1D(const AmdGpu::Image& image) {
    const u32 format = static_cast<u32>(image.GetDataFormat());
    return format >= 35 && format <= 41 &&
           (image.GetType() == ImageType::Color1D || image.GetType() == ImageType::Color1DArray);
}

// The type an access binds: a cube is a 2D array, an array image used
// without the array flag is its single-layer type.
ImageType BoundType(const AmdGpu::Image& image, const ImageResource& resource) {
    // Cubes are handled before the array flag is looked at, so they become 2D arrays even when the
    // access does not set it.
    const ImageType type = image.GetType();
    if (type == ImageType::Cube) {
        return ImageType::Color2DArray;
    }
    if (!resource.is_array) {
        switch (type) {
        case ImageType::Color1DArray:
            return ImageType::Color1D;
        case ImageType::Color2DArray:
            return ImageType::Color2D;
        case ImageType::Color2DMsaaArray:
            return ImageType::Color2DMsaa;
        default:
            break;
        }
    }
    return type;
}

bool IsMultisampled(ImageType type) {
    return type == ImageType::Color2DMsaa || type == ImageType::Color2DMsaaArray;
}

// The defining CompositeConstruct of a coordinate or address operand.
const Inst& CompositeOf(const Inst& inst, size_t operand) {
    // Accepts a composite of any element type and width, so callers must know how many components
    // the operand has before reading one.
    const Inst* const composite = inst.Arg(operand).TryInstRecursive();
    ASSERT_MSG(composite != nullptr &&
                   IR::NameOf(composite->GetOpcode()).starts_with("CompositeConstruct"),
               "Operand {} of {} is not a composite", operand, inst.GetOpcode());
    return *composite;
}

// One descriptor gets several entries when its accesses need different bindings: with and without
// the array flag, or with different fixed mip levels. Otherwise the entry is shared, and a single
// write marks it written for the reads as well, which PatchImageArgs depends on.
u32 AddImage(Info& info, const ImageResource& image) {
    for (u32 i = 0; i < info.images.size(); ++i) {
        ImageResource& existing = info.images[i];
        if (existing.sharp_idx == image.sharp_idx && existing.is_array == image.is_array &&
            existing.mip_fallback_mode == image.mip_fallback_mode &&
            existing.constant_mip_index == image.constant_mip_index) {
            existing.is_atomic |= image.is_atomic;
            existing.is_written |= image.is_written;
            return i;
        }
    }
    info.images.push_back(image);
    return static_cast<u32>(info.images.size() - 1);
}

u32 AddSampler(Info& info, const SamplerResource& sampler) {
    for (u32 i = 0; i < info.samplers.size(); ++i) {
        const SamplerResource& existing = info.samplers[i];
        // All literal samplers have the same sharp_idx, so only comparing their words keeps
        // different ones apart.
        if (existing.sharp_idx == sampler.sharp_idx && existing.is_inline == sampler.is_inline &&
            existing.inline_sampler == sampler.inline_sampler) {
            return i;
        }
    }
    info.samplers.push_back(sampler);
    return static_cast<u32>(info.samplers.size() - 1);
}

// Keeps one entry per location. Only size queries record an FMask, since theirs is the only
// replacement result taken from the descriptor; the others are constants.
void AddFmask(Info& info, u32 sharp_idx) {
    if (std::ranges::none_of(info.fmasks, [&](const FMaskResource& fmask) {
            return fmask.sharp_idx == sharp_idx;
        })) {
        info.fmasks.push_back(FMaskResource{sharp_idx});
    }
}

// An FMask is never bound: reads see the identity mapping of samples to
// fragments, queries its size.
void PatchFmaskAccess(Inst& inst, const ImageResource& image, const AmdGpu::Image& sharp,
                      Info& info) {
    IR::IREmitter ir{inst};
    const Opcode op = inst.GetOpcode();
    // Only reads and queries have a replacement value; a write or atomic would need a real
    // surface.
    ASSERT_MSG(op != Opcode::ImageWrite && !IsImageAtomic(op),
               "FMask storage instructions are not supported");
    switch (op) {
    case Opcode::ImageSampleRaw:
    case Opcode::ImageRead: {
        // Each 4-bit field holds the fragment of one sample, and field n holds n: the low word
        // covers samples 0 to 7 and the high word 8 to 15. The bit casts keep the pattern while
        // giving the float type the result has.
        const IR::F32 low = ir.BitCast<IR::F32>(ir.Imm32(0x76543210u));
        const IR::F32 high = ir.BitCast<IR::F32>(ir.Imm32(0xFEDCBA98u));
        // The read gives four components, which the translation extracts
        // from: the two words of the mapping, then zeros.
        inst.ReplaceUsesWith(ir.CompositeConstruct(low, high, ir.Imm32(0.0f), ir.Imm32(0.0f)),
                             true);
        return;
    }
    case Opcode::ImageQueryDimensions:
        inst.ReplaceUsesWith(ir.CompositeConstruct(ir.Imm32(sharp.dw[2] & 0x3FFFu),
                                                   ir.Imm32((sharp.dw[2] >> 14) & 0x3FFFu),
                                                   ir.Imm32(1u), ir.Imm32(1u)),
                             true);
        AddFmask(info, image.sharp_idx);
        return;
    case Opcode::ImageQueryLod:
        inst.ReplaceUsesWith(ir.Imm32(1u), true);
        return;
    default:
        UNREACHABLE_MSG("Can't patch fmask instruction {}", op);
    }
}

// The component of a storage access's coordinates that holds the mip level.
u32 MipComponent(ImageType type) {
    // The level follows the coordinates, so its place is their count: x, y, level gives 2 for a 2D
    // image. This must agree with where PatchImageArgs takes extra from. Cubes need no case
    // because BoundType has already made them 2D arrays; multisampled types stop here.
    switch (type) {
    case ImageType::Color1D:
        return 1;
    case ImageType::Color2D:
    case ImageType::Color1DArray:
        return 2;
    case ImageType::Color3D:
    case ImageType::Color2DArray:
        return 3;
    default:
        UNREACHABLE_MSG("Invalid image type {}", static_cast<u32>(type));
    }
}

// First phase for images: records the image, and for samples the sampler, and replaces the
// descriptor operand with the packed indices. The coordinates are handled later, in
// PatchImageArgs.
void PatchImageSharp(IR::Block& block, Inst& inst, Info& info, const Profile& profile) {
    const auto flags = inst.Flags<IR::TextureInstInfo>();
    // The upper half of the flags carries the program counter, used only in the messages of failed
    // tracking.
    const u32 pc = inst.Flags() >> 16;
    const Opcode op = inst.GetOpcode();
    const Inst* const handle = inst.Arg(0).TryInstRecursive();
    ASSERT_MSG(handle != nullptr, "Image descriptor of {} is a constant", op);

    ImageResource image{};
    image.sharp_idx = TrackSharp(DescriptorWord0(handle), block, pc);
    image.is_depth = flags.compare != 0;
    image.is_atomic = IsImageAtomic(op);
    image.is_array = flags.da != 0;
    image.is_written = op == Opcode::ImageWrite || IsImageAtomic(op);
    image.is_r128 = flags.r128 != 0;
    // Reads the descriptor's words through the location just set, so sharp_idx has to be assigned
    // first.
    const AmdGpu::Image sharp = image.GetSharp(info);
    ASSERT_MSG(sharp.GetType() != ImageType::Invalid, "Image descriptor at {} has no type",
               image.sharp_idx);

    if (flags.lod && image.is_written && !profile.supports_image_load_store_lod) {
        // Without explicit levels on storage access, the level is part of
        // the binding.
        const Value level = CompositeOf(inst, 1).Arg(MipComponent(BoundType(sharp, image)));
        // A constant level is stored in the entry. Since AddImage compares it, writes to levels 0
        // and 1 of one image get two entries, and PatchImageArgs then passes no level.
        if (level.IsImmediate()) {
            image.mip_fallback_mode = 2;
            image.constant_mip_index = level.Resolve().U32();
        } else {
            // The level is known only at run time, so the entry just notes the mode and
            // PatchImageArgs keeps the level as an operand.
            image.mip_fallback_mode = 1;
        }
    }

    // An FMask access is replaced completely at this point, before AddImage, so it takes no place
    // in the image list.
    if (IsFmaskFormat(sharp.GetDataFormat())) {
        PatchFmaskAccess(inst, image, sharp, info);
        return;
    }
    u32 index = AddImage(info, image);

    if (op == Opcode::ImageSampleRaw) {
        const Inst* const words = inst.Arg(1).TryInstRecursive();
        ASSERT_MSG(words != nullptr && words->GetOpcode() == Opcode::CompositeConstructU32x4,
                   "Sampler descriptor of ImageSampleRaw is not four words");
        SamplerResource sampler{};
        if (words->AreAllArgsImmediates()) {
            sampler.sharp_idx = LiteralSharp;
            for (size_t i = 0; i < 4; ++i) {
                sampler.inline_sampler[i] = words->Arg(i).Resolve().U32();
            }
            // Tells SamplerWord0 to take the first word from the entry instead of from user data.
            sampler.is_inline = 1;
        } else {
            const Inst* word0 = words->Arg(0).TryInstRecursive();
            ASSERT_MSG(word0 != nullptr, "Sampler descriptor with a constant first dword and "
                                         "other words computed");
            // The anisotropy pattern is tried first because it is a select, which the mask peeling
            // cannot look through. When it does not match, source is word0 itself and the peeling
            // gets its turn.
            const auto [source, no_aniso] = TryDisableAnisoLod0(word0);
            u64 masks = 0xFFFFFFFFu;
            const Inst* tracked = source;
            if (!no_aniso) {
                std::tie(tracked, masks) = PeelSamplerWord0Masks(word0);
            }
            // The low half holds the bits to keep and the high half the bits to set; all ones in
            // the low half alone means that no constant masks were found. A keep mask of
            // 0xFFFFF1FF is stored as a clear mask of 0x00000E00.
            if (masks != 0xFFFFFFFFu) {
                sampler.word0_clear_mask = ~static_cast<u32>(masks);
                sampler.word0_set_bits = static_cast<u32>(masks >> 32);
            }
            sampler.sharp_idx = TrackSharp(tracked, block, pc);
            sampler.associated_image = index & 15;
            sampler.disable_aniso = no_aniso ? 1 : 0;
        }
        // The image index takes the low 16 bits and the sampler index the high 16: image 3 with
        // sampler 2 gives 0x00020003. PatchImageArgs and PatchImageSampleArgs take it apart again.
        index |= AddSampler(info, sampler) << 16;
    }
    inst.SetArg(0, Value{index});
}

// The word a sampler's first dword has when the program runs.
u32 SamplerWord0(const SamplerResource& sampler, const Info& info) {
    if (sampler.is_inline) {
        return sampler.inline_sampler[0];
    }
    // A location past the end of the flattened data reads as 0.
    u32 word = sampler.sharp_idx < info.flattened_ud_buf.size()
                   ? info.flattened_ud_buf[sampler.sharp_idx]
                   : 0u;
    // Repeats the changes the program makes to the word before use, clearing first and then
    // setting: 0xA01 with clear mask 0xE00 and set bits 0x200 becomes 0x201.
    if (sampler.word0_clear_mask != 0 || sampler.word0_set_bits != 0) {
        word = (word & ~sampler.word0_clear_mask) | sampler.word0_set_bits;
    }
    return word;
}

// A single value is returned as it is, whether a scalar coordinate or a vector already built.
Value Construct(IR::IREmitter& ir, std::span<const Value> values) {
    return values.size() == 1 ? values[0] : ir.CompositeConstruct(values);
}

} // namespace

bool IsImageInstruction(const Inst& inst) {
    switch (inst.GetOpcode()) {
    case Opcode::ImageSampleRaw:
    case Opcode::ImageQueryDimensions:
    case Opcode::ImageQueryLod:
    case Opcode::ImageRead:
    case Opcode::ImageWrite:
        return true;
    default:
        return IsImageAtomic(inst.GetOpcode());
    }
}

// Recognizes a first sampler word chosen by select(field == 0, word & 0xFFFFF1FF, word), where
// field is 8 bits wide starting at bit 12. On a match it returns the unmodified word and true, so
// that the sampler can be traced and the effect kept as a flag. Otherwise it returns its argument
// and false.
std::pair<const Inst*, bool> TryDisableAnisoLod0(const Inst* inst) {
    const auto no_match = std::pair{inst, false};
    if (inst->GetOpcode() != Opcode::SelectU32) {
        return no_match;
    }
    const Inst* const cond = inst->Arg(0).TryInstRecursive();
    if (cond == nullptr || cond->GetOpcode() != Opcode::IEqual32 || !cond->Arg(1).IsImmediate() ||
        cond->Arg(1).Resolve().U32() != 0) {
        return no_match;
    }
    const Inst* extract = cond->Arg(0).TryInstRecursive();
    // The field may arrive through a phi; the first bit field extraction among its first two
    // operands is taken.
    if (extract != nullptr && extract->GetOpcode() == Opcode::Phi) {
        const Inst* phi = extract;
        extract = nullptr;
        for (size_t i = 0; i < std::min<size_t>(2, phi->NumArgs()); ++i) {
            const Inst* const arg = phi->Arg(i).TryInstRecursive();
            if (arg != nullptr && arg->GetOpcode() == Opcode::BitFieldUExtract) {
                extract = arg;
                break;
            }
        }
    }
    const auto is_imm = [](const Value& value, u32 expected) {
        return value.IsImmediate() && value.Resolve().U32() == expected;
    };
    if (extract == nullptr || extract->GetOpcode() != Opcode::BitFieldUExtract ||
        !is_imm(extract->Arg(1), 12) || !is_imm(extract->Arg(2), 8)) {
        return no_match;
    }
    const Inst* const cleared = inst->Arg(1).TryInstRecursive();
    // The constant may be on either side of the AND.
    if (cleared == nullptr || cleared->GetOpcode() != Opcode::BitwiseAnd32 ||
        !(is_imm(cleared->Arg(0), 0xFFFFF1FFu) || is_imm(cleared->Arg(1), 0xFFFFF1FFu))) {
        return no_match;
    }
    const Inst* const original = inst->Arg(2).TryInstRecursive();
    // The word must be something TrackSharp can follow: a source, or a phi that may lead to one.
    if (original == nullptr || !(original->GetOpcode() == Opcode::Phi || IsSharpSource(original))) {
        return no_match;
    }
    return {original, true};
}

// Looks through up to four ANDs and ORs with a constant, down to the load of the word, and folds
// them into one keep mask (low half) and one set mask (high half). If nothing was peeled or the
// end is not a descriptor source, the argument comes back with a neutral mask.
std::pair<const Inst*, u64> PeelSamplerWord0Masks(const Inst* inst) {
    struct Step {
        bool is_and;
        u32 mask;
    };
    boost::container::small_vector<Step, 4> steps;
    const Inst* current = inst;
    while ((current->GetOpcode() == Opcode::BitwiseAnd32 ||
            current->GetOpcode() == Opcode::BitwiseOr32) &&
           steps.size() < 4) {
        const bool imm0 = current->Arg(0).IsImmediate();
        const bool imm1 = current->Arg(1).IsImmediate();
        // Exactly one side must be constant. With two there is no word left to follow, and with
        // none there is no mask to record.
        if (imm0 == imm1) {
            break;
        }
        const Value mask = current->Arg(imm0 ? 0 : 1).Resolve();
        steps.push_back({current->GetOpcode() == Opcode::BitwiseAnd32, mask.U32()});
        current = current->Arg(imm0 ? 1 : 0).InstRecursive();
    }
    if (steps.empty() || !IsSharpSource(current)) {
        return {inst, 0xFFFFFFFFu};
    }
    u32 and_mask = 0xFFFFFFFFu;
    u32 or_mask = 0;
    // The steps were collected from the outside in, but take effect from the inside out. An AND
    // also removes bits that an earlier OR set: (w | 0x600) & 0xFFFFFBFF folds to keep 0xFFFFFBFF
    // and set 0x200.
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
        if (it->is_and) {
            and_mask &= it->mask;
            or_mask &= it->mask;
        } else {
            or_mask |= it->mask;
        }
    }
    return {current, and_mask | (u64{or_mask} << 32)};
}

Value FixCubeCoords(IR::IREmitter& ir, const AmdGpu::Image& image, const Value& x, const Value& y,
                    const Value& face) {
    // Plain 2D arrays come through here too, and keep their coordinates and layer.
    if (image.GetType() != ImageType::Cube) {
        return ir.CompositeConstruct(x, y, face);
    }
    // The layer of a cube array is 8 * slice + face on the console and
    // 6 * slice + face in the binding.
    const IR::F32 f{face};
    // Computes face - 2 * slice. Layer 19 is slice 2, face 3 on the console (8 * 2 + 3); 19 - 4 =
    // 15 is 6 * 2 + 3 in the binding.
    const IR::F32 slice = ir.FPFloor(ir.FPDiv(f, ir.Imm32(8.0f)));
    return ir.CompositeConstruct(ir.FPSub(IR::F32{x}, ir.Imm32(1.0f)),
                                 ir.FPSub(IR::F32{y}, ir.Imm32(1.0f)),
                                 ir.FPFma(slice, ir.Imm32(-2.0f), f));
}

// Turns a raw sample into the specific operation its flags ask for. The address words are packed
// without gaps in a fixed order: offset, bias, depth reference, derivatives, coordinates, level,
// level clamp. The cursor k moves past each part that is present, so the blocks below must run in
// this order and advance k by exactly what they read.
void PatchImageSampleArgs(IR::Block& block, Inst& inst, Info& info, const ImageResource& image,
                          const AmdGpu::Image& sharp) {
    (void)block;
    const auto flags = inst.Flags<IR::TextureInstInfo>();
    IR::IREmitter ir{inst};
    const Value handle = inst.Arg(0);
    const SamplerResource& sampler = info.samplers[handle.U32() >> 16];
    const u32 word0 = SamplerWord0(sampler, info);
    const ImageType type = BoundType(sharp, image);
    const bool compressed_1d = IsBlockCompressed1D(sharp);

    // Words 0 to 11 lie in three composites of four, operands 2 to 4, and word 12 is operand 5.
    // Word 6 is component 2 of operand 3.
    const auto addr = [&](u32 k) -> IR::F32 {
        if (k < 12) {
            return IR::F32{CompositeOf(inst, 2 + k / 4).Arg(k % 4)};
        }
        if (k == 12) {
            return IR::F32{inst.Arg(5)};
        }
        UNREACHABLE_MSG("Sample address word {} of 13", k);
    };
    u32 k = 0;

    Value offset;
    if (flags.offset) {
        // The offsets are integer bits carried in a float-typed word. A constant is reinterpreted
        // here; a computed word must be a bit cast from an integer, whose source is then used
        // directly.
        const Value word = addr(0).Resolve();
        Value bits;
        if (word.IsImmediate()) {
            bits =
                Value{word.Type() == IR::Type::F32 ? std::bit_cast<u32>(word.F32()) : word.U32()};
        } else {
            const Inst* const cast = word.InstRaw();
            ASSERT_MSG(cast->GetOpcode() == Opcode::BitCastF32U32,
                       "Sample offset word comes from {}", cast->GetOpcode());
            bits = cast->Arg(0).Resolve();
        }
        const auto field = [&](u32 shift) -> Value {
            if (bits.IsImmediate()) {
                // Sign-extends a 6-bit field. Shifting left by 26 drops everything above it, and
                // the arithmetic shift back copies its sign: a field of 0x3F gives -1 and 0x1F
                // gives 31. The run-time extraction below does the same through its signed flag.
                const s32 value = static_cast<s32>((bits.U32() >> shift) << 26) >> 26;
                return ir.Imm32(value);
            }
            return ir.BitFieldExtract(IR::U32{bits}, ir.Imm32(shift), ir.Imm32(6u), true);
        };
        switch (type) {
        case ImageType::Color2D:
        case ImageType::Color2DArray:
        case ImageType::Color2DMsaa:
            offset = ir.CompositeConstruct(field(0), field(8));
            break;
        case ImageType::Color1D:
        case ImageType::Color1DArray:
            offset = compressed_1d ? ir.CompositeConstruct(field(0), ir.Imm32(0u)) : field(0);
            break;
        case ImageType::Color3D:
            offset = ir.CompositeConstruct(field(0), field(8), field(16));
            break;
        default:
            UNREACHABLE_MSG("Sample offset on image type {}", static_cast<u32>(type));
        }
        k = 1;
    }
    IR::F32 bias;
    if (flags.bias) {
        bias = addr(k++);
    }
    IR::F32 dref;
    if (flags.compare) {
        dref = addr(k++);
    }
    Value dx;
    Value dy;
    if (flags.derivatives) {
        // All x derivatives come before the y derivatives. Array images have none for the layer,
        // so a 2D array takes four words like a 2D image.
        switch (type) {
        case ImageType::Color2D:
        case ImageType::Color2DArray:
        case ImageType::Color2DMsaa:
            dx = ir.CompositeConstruct(addr(k), addr(k + 1));
            dy = ir.CompositeConstruct(addr(k + 2), addr(k + 3));
            k += 4;
            break;
        case ImageType::Color1D:
        case ImageType::Color1DArray:
            dx = compressed_1d ? ir.CompositeConstruct(addr(k), ir.Imm32(0.0f)) : Value{addr(k)};
            dy = compressed_1d ? ir.CompositeConstruct(addr(k + 1), ir.Imm32(0.0f))
                               : Value{addr(k + 1)};
            k += 2;
            break;
        case ImageType::Color3D:
            dx = ir.CompositeConstruct(addr(k), addr(k + 1), addr(k + 2));
            dy = ir.CompositeConstruct(addr(k + 3), addr(k + 4), addr(k + 5));
            k += 6;
            break;
        default:
            UNREACHABLE_MSG("Sample derivatives on image type {}", static_cast<u32>(type));
        }
    }

    // Either the sampler's first word or the instruction can say that coordinates are in texels.
    const bool unnormalized = ((word0 >> 15) & 1) != 0 || flags.unorm;
    const bool multisampled = IsMultisampled(type);
    Value dimensions;
    // The size is needed in two of the four combinations. A normal sample wants normalized
    // coordinates, so texel ones are divided; a multisampled fetch wants texels, so normalized
    // ones are multiplied. In the other two the coordinates already have the right scale.
    if (unnormalized != multisampled) {
        dimensions = ir.ImageQueryDimension(handle, ir.Imm32(0u), ir.Imm1(false), flags);
    }
    // On an image 256 wide, an unnormalized 128 becomes 0.5 for a sample, while a normalized 0.5
    // becomes texel 128 for a multisampled fetch.
    const auto coord = [&](u32 word, u32 dim) -> Value {
        const IR::F32 value = addr(word);
        if (!unnormalized && !multisampled) {
            return value;
        }
        const auto size = [&] {
            return IR::F32{ir.ConvertUToF(32, 32, ir.CompositeExtract(dimensions, dim))};
        };
        if (multisampled) {
            return unnormalized ? ir.ConvertFToU(32, value)
                                : ir.ConvertFToU(32, IR::F32{ir.FPMul(value, size())});
        }
        return ir.FPDiv(value, size());
    };
    boost::container::small_vector<Value, 3> coords;
    switch (type) {
    case ImageType::Color1D:
        coords.push_back(coord(k, 0));
        if (compressed_1d) {
            coords.push_back(ir.Imm32(0.0f));
        }
        k += 1;
        break;
    case ImageType::Color2D:
    case ImageType::Color2DMsaa:
        coords.push_back(coord(k, 0));
        coords.push_back(coord(k + 1, 1));
        k += 2;
        break;
    case ImageType::Color1DArray:
        // The slice is a layer number, never normalized.
        coords.push_back(coord(k, 0));
        if (compressed_1d) {
            coords.push_back(ir.Imm32(0.0f));
        }
        coords.push_back(addr(k + 1));
        k += 2;
        break;
    case ImageType::Color3D:
        coords.push_back(coord(k, 0));
        coords.push_back(coord(k + 1, 1));
        coords.push_back(coord(k + 2, 2));
        k += 3;
        break;
    case ImageType::Color2DArray:
        // Cubes arrive here as well, through BoundType; FixCubeCoords tells them apart by the
        // descriptor's own type. It returns a finished vector, which Construct passes on
        // unchanged.
        coords.push_back(FixCubeCoords(ir, sharp, coord(k, 0), coord(k + 1, 1), addr(k + 2)));
        k += 3;
        break;
    default:
        UNREACHABLE_MSG("Sample of image type {}", static_cast<u32>(type));
    }
    const Value coordinates = Construct(ir, std::span<const Value>{coords.data(), coords.size()});

    IR::F32 lod;
    if (flags.lod) {
        // Both would follow the coordinates in the address, and none of the operations below takes
        // both.
        ASSERT_MSG(!flags.lod_clamp, "Sample with both an explicit LOD and a LOD clamp");
        lod = addr(k++);
    } else if (flags.level_zero) {
        lod = ir.Imm32(0.0f);
    }
    const bool explicit_lod = flags.lod || flags.level_zero;
    IR::F32 lod_clamp;
    if (flags.lod_clamp) {
        lod_clamp = addr(k);
    }

    Value result;
    // The first test that fits decides. Multisampled images come first because they cannot be
    // sampled, only fetched; sample 0 is read. Gathers precede the tests for compare and level, so
    // that these flags do not turn them into ordinary samples.
    if (multisampled) {
        result = ir.ImageRead(handle, coordinates, {}, ir.Imm32(0u), flags);
    } else if (flags.gather && flags.compare) {
        result = ir.ImageGatherDref(handle, coordinates, offset, dref, flags);
    } else if (flags.gather) {
        result = ir.ImageGather(handle, coordinates, offset, flags);
    } else if (flags.derivatives) {
        result = ir.ImageGradient(handle, coordinates, dx, dy, offset, lod_clamp, flags);
    } else if (flags.compare && explicit_lod) {
        result = ir.ImageSampleDrefExplicitLod(handle, coordinates, dref, lod, offset, flags);
    } else if (flags.compare) {
        result = ir.ImageSampleDrefImplicitLod(handle, coordinates, dref, bias, offset, flags);
    } else if (explicit_lod) {
        result = ir.ImageSampleExplicitLod(handle, coordinates, lod, offset, flags);
    } else {
        result = ir.ImageSampleImplicitLod(handle, coordinates, bias, offset, flags);
    }

    result = IR::ApplyReadNumberConversionVec4(
        ir, result, AmdGpu::MapNumberConversion(sharp.GetNumberFormat(), sharp.GetDataFormat()));
    const u32 data_format = static_cast<u32>(sharp.GetDataFormat());
    const bool force_degamma = ((word0 >> 20) & 1) != 0;
    // An sRGB format is already decoded when it is read, so the forced conversion is done here for
    // the other formats; data formats 38 to 40 are converted whatever their number format.
    if (force_degamma && (sharp.GetNumberFormat() != AmdGpu::NumberFormat::Srgb ||
                          (data_format >= 38 && data_format <= 40))) {
        const auto linear = [&](size_t i) {
            return IR::ConvertSrgbToLinear(ir, IR::F32{ir.CompositeExtract(result, i)});
        };
        const IR::F32 x = linear(0);
        const IR::F32 y = linear(1);
        const IR::F32 z = linear(2);
        // Alpha is not gamma encoded and is passed through.
        result = ir.CompositeConstruct(x, y, z, ir.CompositeExtract(result, 3));
    }
    inst.ReplaceUsesWith(result, true);
}

// Second phase for images: splits the single coordinate operand into coordinates, level and
// sample, and adds the swizzle and number conversions the binding does not do. It needs the
// indices from PatchImageSharp and the final flags of the entry.
void PatchImageArgs(IR::Block& block, Inst& inst, Info& info) {
    const Opcode op = inst.GetOpcode();
    // A size query has no coordinates to split; only its descriptor operand had to change.
    if (op == Opcode::ImageQueryDimensions) {
        return;
    }
    // The reference stays valid because this phase adds buffers but no images.
    const ImageResource& image = info.images[inst.Arg(0).U32() & 0xFFFF];
    const AmdGpu::Image sharp = image.GetSharp(info);
    if (op == Opcode::ImageSampleRaw) {
        PatchImageSampleArgs(block, inst, info, image, sharp);
        return;
    }
    IR::IREmitter ir{inst};
    auto flags = inst.Flags<IR::TextureInstInfo>();
    const ImageType type = BoundType(sharp, image);
    const bool compressed_1d = IsBlockCompressed1D(sharp);
    const Inst& body = CompositeOf(inst, 1);
    const auto c = [&](size_t i) { return body.Arg(i); };

    Value coords;
    Value extra;
    switch (type) {
    case ImageType::Color1D:
        // The zero is the second coordinate of a compressed 1D image; in the array form below it
        // goes between x and the layer.
        coords = compressed_1d ? ir.CompositeConstruct(c(0), ir.Imm32(0u)) : c(0);
        // In each case extra is the component right after the coordinates. Whether it is a level
        // or a sample index is settled after the switch.
        extra = c(1);
        break;
    case ImageType::Color2D:
        coords = ir.CompositeConstruct(c(0), c(1));
        extra = c(2);
        break;
    case ImageType::Color1DArray:
        coords = compressed_1d ? ir.CompositeConstruct(c(0), ir.Imm32(0u), c(1))
                               : ir.CompositeConstruct(c(0), c(1));
        extra = c(2);
        break;
    case ImageType::Color3D:
    case ImageType::Color2DArray:
    case ImageType::Color2DMsaaArray:
        coords = ir.CompositeConstruct(c(0), c(1), c(2));
        extra = c(3);
        break;
    case ImageType::Color2DMsaa:
        coords = ir.CompositeConstruct(c(0), c(1));
        // With the level flag set the address is x, y, level, sample, so the sample index moves
        // one place back. Only a constant level 0 is accepted, since multisampled images have a
        // single level. The flag is cleared in the local copy and in the instruction, so that
        // neither asks for a level again.
        if (flags.lod) {
            const Value mip = c(2);
            if (!mip.IsImmediate() || mip.Resolve().U32() != 0) {
                UNREACHABLE_MSG(
                    "Encountered a _mip instruction with MSAA image, and mipid is non-zero");
            }
            LOG_WARNING(Render_Recompiler,
                        "Encountered a _mip instruction with MSAA image, and mipid is 0, "
                        "skipping LoD");
            flags.lod = 0;
            inst.SetFlags(flags);
            extra = c(3);
        } else {
            extra = c(2);
        }
        break;
    default:
        UNREACHABLE_MSG("Unknown image type {}", static_cast<u32>(type));
    }

    IR::U32 lod;
    IR::U32 sample;
    // Multisampled images have a sample index and no level, other images the reverse. Level and
    // sample stay empty when unused, and the level also when it is already fixed in the binding
    // (mode 2).
    if (IsMultisampled(type)) {
        ASSERT_MSG(!(type == ImageType::Color2DMsaaArray && flags.lod),
                   "Explicit level on a multisampled array image");
        sample = IR::U32{extra};
    } else if (flags.lod && image.mip_fallback_mode != 2) {
        lod = IR::U32{extra};
    }

    const auto conversion =
        AmdGpu::MapNumberConversion(sharp.GetNumberFormat(), sharp.GetDataFormat());
    const std::array<u32, 4> selects = sharp.DestinationSwizzle();
    if (op == Opcode::ImageRead) {
        Value texel = ir.ImageRead(inst.Arg(0), coords, lod, sample, flags);
        // A storage binding cannot swizzle, so for images that are also written the descriptor's
        // swizzle is applied here. The shuffle indexes two joined vectors: 0 and 1 pick the
        // constants 0.0 and 1.0, and 4 to 7 pick texel components. Selects of 6, 5, 4, 1 give b,
        // g, r, 1.0.
        if (image.is_written) {
            texel = ir.CompositeShuffle(ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(1.0f),
                                                              ir.Imm32(0.0f), ir.Imm32(0.0f)),
                                        texel, selects[0], selects[1], selects[2], selects[3]);
        }
        inst.ReplaceUsesWith(IR::ApplyReadNumberConversionVec4(ir, texel, conversion), true);
        return;
    }
    inst.SetArg(1, coords);
    // Atomics need only the coordinates; their other operands are not touched.
    if (op != Opcode::ImageWrite) {
        return;
    }
    inst.SetArg(2, lod);
    inst.SetArg(3, sample);
    // Storage channel c takes the texel component whose select names it.
    std::array<size_t, 4> inverse{};
    for (u32 channel = 0; channel < 4; ++channel) {
        // With selects 6, 5, 4, 7, storage channel 0 is named at position 2, so its entry is 6,
        // texel component 2. The first position wins if several name a channel. A channel that
        // none names keeps 0, which picks the constant 0.0 in the shuffle.
        for (u32 position = 0; position < 4; ++position) {
            if (selects[position] == 4 + channel) {
                inverse[channel] = 4 + position;
                break;
            }
        }
    }
    Value texel = ir.CompositeShuffle(
        ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(1.0f), ir.Imm32(0.0f), ir.Imm32(0.0f)),
        inst.Arg(4), inverse[0], inverse[1], inverse[2], inverse[3]);
    if (conversion != AmdGpu::NumberConversion::None) {
        std::array<Value, 4> comps;
        // Converted after the shuffle, when each component is already in its storage channel.
        for (size_t i = 0; i < 4; ++i) {
            comps[i] = IR::ApplyWriteNumberConversion(ir, IR::F32{ir.CompositeExtract(texel, i)},
                                                      conversion);
        }
        texel = ir.CompositeConstruct(comps[0], comps[1], comps[2], comps[3]);
    }
    inst.SetArg(4, texel);
}

// Works in two walks over the program. The first records all resources, and the second rewrites
// the accesses using the finished lists. They cannot be joined: a read may come before the write
// that marks its image as written, and must already know of it to apply the swizzle.
void ResourceTrackingPass(IR::Program& program, const Profile& profile) {
    Info& info = program.info;
    for (IR::Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            if (IsBufferInstruction(inst)) {
                PatchBufferSharp(*block, inst, info, profile);
            } else if (IsImageInstruction(inst)) {
                PatchImageSharp(*block, inst, info, profile);
            }
        }
    }
    for (IR::Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            const Opcode op = inst.GetOpcode();
            if (IsBufferInstruction(inst)) {
                PatchBufferArgs(*block, inst, info);
            } else if (IsImageInstruction(inst)) {
                PatchImageArgs(*block, inst, info);
            } else if ((IsSharedAccess(op) && (inst.Flags() & IR::SharedGdsFlag) != 0) ||
                       op == Opcode::DataAppend || op == Opcode::DataConsume) {
                PatchGlobalDataShareAccess(inst, info);
            }
        }
    }
}

} // namespace Shader::Optimization
