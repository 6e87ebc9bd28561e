// 64-bit float lowering for devices without them: every 64-bit float
// operation becomes its 32-bit twin, and the packing of doubles from and
// into dword pairs converts between the two IEEE 754 layouts.
#include <array>
#include <string>

#include "common/assert.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {
namespace {

using IR::Opcode;

// The opcode named like `op` with its 64-bit float part made 32-bit
// (FPAdd64 -> FPAdd32, ConvertS32F64 -> ConvertS32F32), looked up in the
// opcode table; Void for opcodes that do not take 64-bit floats.
Opcode Twin32(Opcode op) {
    // The table is built once, on the first call, and later calls only index it by opcode number.
    // Building it compares names for all opcodes, which would be too slow to repeat for each
    // instruction.
    static const std::array<Opcode, IR::NumOpcodes> twins = [] {
        std::array<Opcode, IR::NumOpcodes> table{};
        const auto find = [](const std::string& name) {
            for (size_t i = 0; i < IR::NumOpcodes; ++i) {
                if (IR::NameOf(static_cast<Opcode>(i)) == name) {
                    return static_cast<Opcode>(i);
                }
            }
            // The whole table is filled on first use, so an FP...64 opcode without a 32-bit
            // namesake stops here even if the program never uses it.
            UNREACHABLE_MSG("No 32-bit twin {}", name);
        };
        for (size_t i = 0; i < IR::NumOpcodes; ++i) {
            const std::string name{IR::NameOf(static_cast<Opcode>(i))};
            std::string twin;
            // Only the two-digit suffix changes: FPAdd64 loses its last two characters and gains
            // 32.
            if (name.starts_with("FP") && name.ends_with("64")) {
                twin = name.substr(0, name.size() - 2) + "32";
            } else if (name == "ConvertS32F64" || name == "ConvertF64S32" ||
                       name == "ConvertF64U32") {
                twin = name;
                twin.replace(twin.find("F64"), 3, "F32");
            }
            table[i] = twin.empty() ? Opcode::Void : find(twin);
        }
        return table;
    }();
    return twins[static_cast<size_t>(op)];
}

// Rebuilds the value field by field. The 23 mantissa bits are the 20 in hi followed by the top 3
// of lo; the low 29 bits are cut off, not rounded. For 1.0, hi is 0x3FF00000 and lo is 0: exponent
// 1023 becomes 127 and the result is 0x3F800000.
IR::F32 PackedF64ToF32(IR::IREmitter& ir, const IR::Value& packed) {
    const IR::U32 lo{ir.CompositeExtract(packed, 0)};
    const IR::U32 hi{ir.CompositeExtract(packed, 1)};
    const IR::U32 sign = ir.BitFieldExtract(hi, ir.Imm32(31u), ir.Imm32(1u));
    const IR::U32 exponent = ir.BitFieldExtract(hi, ir.Imm32(20u), ir.Imm32(11u));
    const IR::U32 mantissa = ir.BitwiseOr(
        ir.ShiftLeftLogical(ir.BitFieldExtract(hi, ir.Imm32(0u), ir.Imm32(20u)), ir.Imm32(3u)),
        ir.BitFieldExtract(lo, ir.Imm32(29u), ir.Imm32(3u)));
    // 896 is the difference of the exponent biases, 1023 - 127. Zero and 2047 are special
    // encodings (zero, infinity, NaN) and map to their 32-bit counterparts 0 and 255 instead of
    // being shifted.
    const IR::U32 new_exponent{
        ir.Select(ir.IEqual(exponent, ir.Imm32(0u)), ir.Imm32(0u),
                  ir.Select(ir.IEqual(exponent, ir.Imm32(2047u)), ir.Imm32(255u),
                            ir.ISub(exponent, ir.Imm32(896u))))};
    const IR::U32 bits =
        ir.BitwiseOr(ir.BitwiseOr(ir.ShiftLeftLogical(sign, ir.Imm32(31u)),
                                  ir.ShiftLeftLogical(new_exponent, ir.Imm32(23u))),
                     mantissa);
    return ir.BitCast<IR::F32>(bits);
}

} // namespace

// The reverse of PackedF64ToF32, returning the pair with the low dword first. For 1.0f,
// 0x3F800000, exponent 127 becomes 1023, giving hi 0x3FF00000 and lo 0.
IR::Value F32ToPackedF64(IR::IREmitter& ir, const IR::Value& raw) {
    const IR::U32 bits = ir.BitCast<IR::U32>(IR::F32{raw});
    const IR::U32 sign = ir.BitFieldExtract(bits, ir.Imm32(31u), ir.Imm32(1u));
    const IR::U32 exponent = ir.BitFieldExtract(bits, ir.Imm32(23u), ir.Imm32(8u));
    const IR::U32 mantissa = ir.BitFieldExtract(bits, ir.Imm32(0u), ir.Imm32(23u));
    const IR::U32 new_exponent{
        ir.Select(ir.IEqual(exponent, ir.Imm32(0u)), ir.Imm32(0u),
                  ir.Select(ir.IEqual(exponent, ir.Imm32(255u)), ir.Imm32(2047u),
                            ir.IAdd(exponent, ir.Imm32(896u))))};
    // The upper 20 of the 23 mantissa bits fit in hi.
    const IR::U32 hi = ir.BitwiseOr(ir.BitwiseOr(ir.ShiftLeftLogical(sign, ir.Imm32(31u)),
                                                 ir.ShiftLeftLogical(new_exponent, ir.Imm32(20u))),
                                    ir.BitFieldExtract(mantissa, ir.Imm32(3u), ir.Imm32(20u)));
    // The 3 mantissa bits left over become the top of lo: a mantissa of 5 gives 0xA0000000. The
    // other 29 bits of lo stay zero.
    const IR::U32 lo = ir.ShiftLeftLogical(ir.BitFieldExtract(mantissa, ir.Imm32(0u), ir.Imm32(3u)),
                                           ir.Imm32(29u));
    return ir.CompositeConstruct(lo, hi);
}

void LowerFp64ToFp32(IR::Program& program) {
    for (IR::Block* const block : program.blocks) {
        for (IR::Inst& inst : *block) {
            const Opcode op = inst.GetOpcode();
            switch (op) {
            case Opcode::ConvertF32F64:
            case Opcode::ConvertF64F32:
                // Both sides of this conversion are 32-bit floats once the pass is done, so the
                // value passes through unchanged.
                inst.ReplaceOpcode(Opcode::Identity);
                continue;
            case Opcode::PackDouble2x32: {
                IR::IREmitter ir{inst};
                inst.ReplaceUsesWith(PackedF64ToF32(ir, inst.Arg(0)), true);
                continue;
            }
            case Opcode::UnpackDouble2x32: {
                IR::IREmitter ir{inst};
                inst.ReplaceUsesWith(F32ToPackedF64(ir, inst.Arg(0)), true);
                continue;
            }
            default:
                break;
            }
            // Only the opcode changes. The operands stay as they are, because the instructions
            // that produce them are lowered by this same walk.
            if (const Opcode twin = Twin32(op); twin != Opcode::Void) {
                inst.ReplaceOpcode(twin);
            }
        }
    }
}

} // namespace Shader::Optimization
