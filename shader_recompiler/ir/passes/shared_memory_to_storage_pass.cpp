// Shared memory in a storage buffer: when the program needs more shared
// memory than the device gives, or mixes element types without explicit
// layout, every shared access goes to a buffer slice of its workgroup. The
// buffer is addressed in units of each access's width, like every other
// buffer access.
#include "common/assert.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

namespace {

// Clearing the lowest set bit leaves zero only if it was the sole one: 0b0110 & 0b0101 = 0b0100
// means two types. An empty set is not one type either.
bool HasOneType(IR::Type types) {
    const u32 bits = static_cast<u32>(types);
    return bits != 0 && (bits & (bits - 1)) == 0;
}

// log2 of the access width in bytes.
u32 UnitShift(IR::Opcode op) {
    // The default covers the 32-bit loads, writes and atomics. It would also answer 2 for an
    // unrelated opcode, so callers must filter to shared opcodes first.
    switch (op) {
    case IR::Opcode::LoadSharedU16:
    case IR::Opcode::WriteSharedU16:
        return 1;
    case IR::Opcode::LoadSharedU64:
    case IR::Opcode::WriteSharedU64:
    case IR::Opcode::SharedAtomicIAdd64:
    case IR::Opcode::SharedAtomicISub64:
    case IR::Opcode::SharedAtomicSMin64:
    case IR::Opcode::SharedAtomicUMin64:
    case IR::Opcode::SharedAtomicSMax64:
    case IR::Opcode::SharedAtomicUMax64:
    case IR::Opcode::SharedAtomicInc64:
    case IR::Opcode::SharedAtomicDec64:
    case IR::Opcode::SharedAtomicAnd64:
    case IR::Opcode::SharedAtomicOr64:
    case IR::Opcode::SharedAtomicXor64:
        return 3;
    default:
        return 2;
    }
}

} // namespace

// Either moves all shared accesses of a compute program or leaves it untouched; the two storage
// forms are never mixed. Each rewritten access adds its workgroup's slice offset, scales the sum
// to its own width and becomes the matching buffer operation.
void SharedMemoryToStoragePass(IR::Program& program, const RuntimeInfo& runtime_info,
                               const Profile& profile) {
    Info& info = program.info;
    if (info.stage != Stage::Compute) {
        return;
    }
    // Taken from the instructions as they are now. If SharedMemorySimplifyPass has already split
    // the accesses, they count as U32 here, which can spare the program the move.
    const IR::Type types = CalculateSharedMemoryTypes(program);
    if (types == IR::Type::Void) {
        return;
    }
    const u32 shared_size = runtime_info.cs_info.shared_memory_size;
    // Both conditions must hold to stay in shared memory. With a limit of 32768 bytes, a program
    // using 16384 bytes of U32 alone stays; the same size with U32 and U64 moves unless the device
    // has explicit layout.
    if (shared_size <= profile.max_shared_memory_size &&
        (profile.supports_workgroup_explicit_memory_layout || HasOneType(types))) {
        return;
    }
    BufferResource buffer{};
    buffer.used_types = types;
    buffer.inline_cbuf = {1u, 0u, 0u, 0u};
    buffer.buffer_type = BufferType::SsboShmem;
    buffer.is_written = true;
    info.buffers.push_back(buffer);
    // The rewritten instructions hold this index as a constant. Later entries may be appended to
    // info.buffers, but removing or inserting one before it would make them point at the wrong
    // buffer.
    const u32 handle_index = static_cast<u32>(info.buffers.size() - 1);

    using IR::Opcode;
    for (IR::Block* const block : program.blocks) {
        for (IR::Inst& inst : *block) {
            const Opcode op = inst.GetOpcode();
            // Depends on the same enum order as CalculateSharedMemoryTypes: each shared opcode
            // must lie between these two to be rewritten.
            if (op < Opcode::LoadSharedU16 || op > Opcode::SharedAtomicXor64) {
                continue;
            }
            IR::IREmitter ir{inst};
            const IR::Value handle = ir.Imm32(handle_index);
            // Slices follow each other by workgroup index. With 1024 bytes per group, group 3 and
            // offset 20 give 3 * 1024 + 20 = 3092.
            const IR::U32 byte_address =
                ir.IAdd(ir.IMul(ir.GetAttributeU32(IR::Attribute::WorkgroupIndex, 0),
                                ir.Imm32(shared_size)),
                        IR::U32{inst.Arg(0)});
            // Buffer accesses count in elements, so byte 3092 becomes 773 for a dword and 1546 for
            // a 16-bit access. The shift drops the low bits, so an address that is not a multiple
            // of the width is rounded down.
            const IR::U32 address = ir.ShiftRightLogical(byte_address, ir.Imm32(UnitShift(op)));
            // An opcode that carries only an address, such as a load, leaves this empty.
            const IR::Value data = inst.NumArgs() > 1 ? inst.Arg(1) : IR::Value{};
            IR::Value result;
            switch (op) {
            case Opcode::LoadSharedU16:
                result = ir.LoadBufferU16(handle, address, {});
                break;
            case Opcode::LoadSharedU32:
                result = ir.LoadBufferU32(1, handle, address, {});
                break;
            case Opcode::LoadSharedU64:
                result = ir.LoadBufferU64(handle, address, {});
                break;
            case Opcode::WriteSharedU16:
                ir.StoreBufferU16(handle, address, IR::U16{data}, {});
                break;
            case Opcode::WriteSharedU32:
                ir.StoreBufferU32(1, handle, address, data, {});
                break;
            case Opcode::WriteSharedU64:
                ir.StoreBufferU64(handle, address, IR::U64{data}, {});
                break;
            case Opcode::SharedAtomicIAdd32:
            case Opcode::SharedAtomicIAdd64:
                result = ir.BufferAtomicIAdd(handle, address, data, {});
                break;
            case Opcode::SharedAtomicSMin32:
            case Opcode::SharedAtomicSMin64:
            case Opcode::SharedAtomicUMin32:
            case Opcode::SharedAtomicUMin64:
                // Signed and unsigned forms share one call, so the opcode has to pass on the
                // signedness; a signed opcode left out of this test would compare as unsigned.
                result = ir.BufferAtomicIMin(
                    handle, address, data,
                    op == Opcode::SharedAtomicSMin32 || op == Opcode::SharedAtomicSMin64, {});
                break;
            case Opcode::SharedAtomicSMax32:
            case Opcode::SharedAtomicSMax64:
            case Opcode::SharedAtomicUMax32:
            case Opcode::SharedAtomicUMax64:
                result = ir.BufferAtomicIMax(
                    handle, address, data,
                    op == Opcode::SharedAtomicSMax32 || op == Opcode::SharedAtomicSMax64, {});
                break;
            // From here on only the 32-bit forms have a case. The 64-bit subtract, increment,
            // decrement, and, or and xor end in the default branch, although UnitShift knows their
            // width.
            case Opcode::SharedAtomicISub32:
                result = ir.BufferAtomicISub(handle, address, data, {});
                break;
            case Opcode::SharedAtomicInc32:
                result = ir.BufferAtomicInc(handle, address, data, {});
                break;
            case Opcode::SharedAtomicDec32:
                result = ir.BufferAtomicDec(handle, address, data, {});
                break;
            case Opcode::SharedAtomicAnd32:
                result = ir.BufferAtomicAnd(handle, address, data, {});
                break;
            case Opcode::SharedAtomicOr32:
                result = ir.BufferAtomicOr(handle, address, data, {});
                break;
            case Opcode::SharedAtomicXor32:
                result = ir.BufferAtomicXor(handle, address, data, {});
                break;
            default:
                UNREACHABLE_MSG("{} has no storage-buffer form", op);
            }
            // Only the three writes leave the result empty, and they can go because nothing uses a
            // value from them. A new case for a load or atomic must assign result, or the
            // instruction would be dropped here while others still refer to it.
            if (result.IsEmpty()) {
                inst.Invalidate();
            } else {
                inst.ReplaceUsesWith(result);
            }
        }
    }
}

} // namespace Shader::Optimization
