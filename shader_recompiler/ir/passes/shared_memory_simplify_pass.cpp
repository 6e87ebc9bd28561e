// Shared memory with one element type where the device has no explicit
// workgroup memory layout: 16-bit accesses become accesses of their dword,
// 64-bit ones pairs of dword accesses (unless 64-bit shared atomics need
// the 64-bit type anyway).
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

namespace {

// Used by both type queries below. A new 64-bit shared atomic has to be listed here, or
// CalculateSharedMemoryTypes would count it as U32 when it lies in the shared opcode range.
bool IsShared64Atomic(IR::Opcode op) {
    switch (op) {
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
        return true;
    default:
        return false;
    }
}

} // namespace

// Answers U64 or Void and stops at the first match. Plain 64-bit loads and writes do not count,
// since those can be split into dwords.
IR::Type CalculateSpecialSharedAtomicTypes(const IR::Program& program) {
    for (const IR::Block* block : program.blocks) {
        for (const IR::Inst& inst : *block) {
            if (IsShared64Atomic(inst.GetOpcode())) {
                return IR::Type::U64;
            }
        }
    }
    return IR::Type::Void;
}

// Returns the union of the element types in use, so U16 and U32 accesses together give both bits.
// Without shared accesses the result stays empty, which SharedMemoryToStoragePass takes as nothing
// to do.
IR::Type CalculateSharedMemoryTypes(const IR::Program& program) {
    IR::Type types{};
    for (const IR::Block* block : program.blocks) {
        for (const IR::Inst& inst : *block) {
            const IR::Opcode op = inst.GetOpcode();
            if (op == IR::Opcode::LoadSharedU16 || op == IR::Opcode::WriteSharedU16) {
                types |= IR::Type::U16;
            } else if (op == IR::Opcode::LoadSharedU64 || op == IR::Opcode::WriteSharedU64 ||
                       IsShared64Atomic(op)) {
                // The range test relies on all shared opcodes lying between these two in the enum.
                // The 16-bit and 64-bit tests must come first, because those opcodes fall in the
                // range too and would be counted as U32.
                types |= IR::Type::U64;
            } else if (op >= IR::Opcode::LoadSharedU16 && op <= IR::Opcode::SharedAtomicXor64) {
                types |= IR::Type::U32;
            }
        }
    }
    return types;
}

void SharedMemorySimplifyPass(IR::Program& program, const Profile& profile) {
    if (program.info.stage != Stage::Compute || profile.supports_workgroup_explicit_memory_layout) {
        return;
    }
    // Settled for the whole program before any rewrite: a 64-bit atomic in the last block also
    // keeps the loads and writes of the first block whole. 16-bit accesses are rewritten either
    // way.
    const bool keep_64 = CalculateSpecialSharedAtomicTypes(program) == IR::Type::U64;
    for (IR::Block* const block : program.blocks) {
        for (IR::Inst& inst : *block) {
            const IR::Opcode op = inst.GetOpcode();
            const bool is_16 = op == IR::Opcode::LoadSharedU16 || op == IR::Opcode::WriteSharedU16;
            const bool is_64 = op == IR::Opcode::LoadSharedU64 || op == IR::Opcode::WriteSharedU64;
            if (!is_16 && !(is_64 && !keep_64)) {
                continue;
            }
            IR::IREmitter ir{inst};
            const IR::U32 address{inst.Arg(0)};
            if (is_16) {
                const IR::U32 aligned = ir.BitwiseAnd(address, ir.Imm32(0xFFFFFFFCu));
                // Bit 1 of the address picks the half: address 6 gives dword 4 and shift 2 * 8 =
                // 16, address 4 gives dword 4 and shift 0.
                const IR::U32 shift = ir.IMul(ir.BitwiseAnd(address, ir.Imm32(2u)), ir.Imm32(8u));
                if (op == IR::Opcode::WriteSharedU16) {
                    // Two threads may write the two halves of one dword at
                    // once: clear and set the half with atomics so neither
                    // write is lost.
                    const IR::U32 value{ir.UConvert(32, IR::U16{inst.Arg(1)})};
                    // Ones everywhere but in the target half: shift 16 gives 0x0000FFFF. The And
                    // has to come before the Or, or it would wipe out the value just written.
                    const IR::U32 keep =
                        ir.BitwiseNot(ir.ShiftLeftLogical(ir.Imm32(0xFFFFu), shift));
                    (void)ir.SharedAtomicAnd(aligned, keep, false);
                    (void)ir.SharedAtomicOr(aligned, ir.ShiftLeftLogical(value, shift), false);
                    inst.Invalidate();
                } else {
                    // Reads the whole dword and cuts out the half without sign extension:
                    // 0xABCD1234 at shift 16 yields 0xABCD.
                    const IR::U32 word{ir.LoadShared(32, false, aligned)};
                    inst.ReplaceUsesWith(
                        ir.UConvert(16, ir.BitFieldExtract(word, shift, ir.Imm32(16u), false)));
                }
                continue;
            }
            // The low dword lies at the address itself and the high one 4 bytes on. Writing
            // 0x1122334455667788 at 8 puts 0x55667788 at 8 and 0x11223344 at 12; the load joins
            // them in the same order, so both sides must change together.
            const IR::U32 high_address = ir.IAdd(address, ir.Imm32(4u));
            if (op == IR::Opcode::WriteSharedU64) {
                const IR::Value dwords = ir.UnpackUint2x32(IR::U64{inst.Arg(1)});
                ir.WriteShared(32, ir.CompositeExtract(dwords, 0), address);
                ir.WriteShared(32, ir.CompositeExtract(dwords, 1), high_address);
                inst.Invalidate();
            } else {
                const IR::Value lo = ir.LoadShared(32, false, address);
                const IR::Value hi = ir.LoadShared(32, false, high_address);
                inst.ReplaceUsesWith(ir.PackUint2x32(ir.CompositeConstruct(lo, hi)));
            }
        }
    }
}

} // namespace Shader::Optimization
