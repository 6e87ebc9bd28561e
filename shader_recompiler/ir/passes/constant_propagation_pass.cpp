// Constant propagation: folds one instruction at a time from its operands.
// Constants are computed, commutative chains merged, inverse pairs cancelled,
// composites looked through, and the two forms the back end cannot write
// (the float class test and extracts from the packed ancillary attribute)
// rewritten. A single sweep; no fixed point.
#include <bit>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/assert.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {
namespace {

using IR::Block;
using IR::Inst;
using IR::Opcode;
using IR::Value;

// An immediate argument read as T (Identity followed).
template <typename T>
T Arg(const Value& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return value.U1();
    } else if constexpr (std::is_same_v<T, u32>) {
        return value.U32();
    } else if constexpr (std::is_same_v<T, s32>) {
        // Signed reads take the same stored bits as unsigned ones and reinterpret them, so an
        // immediate 0xFFFFFFFF arrives as -1. The caller's choice of type is thus what separates a
        // signed fold from an unsigned one.
        return static_cast<s32>(value.U32());
    } else if constexpr (std::is_same_v<T, u64>) {
        return value.U64();
    } else if constexpr (std::is_same_v<T, s64>) {
        return static_cast<s64>(value.U64());
    } else if constexpr (std::is_same_v<T, f32>) {
        return value.F32();
    }
}

// Replaces the instruction by the result of `func` over its arguments when
// every argument is immediate; the result's C++ type picks the constant's.
template <typename... Args, typename Func>
bool FoldWhenAllImmediates(Inst& inst, Func&& func) {
    if (!inst.AreAllArgsImmediates()) {
        return false;
    }
    const auto args = [&]<size_t... I>(std::index_sequence<I...>) {
        return std::tuple<Args...>{Arg<Args>(inst.Arg(I))...};
    }
    (std::index_sequence_for<Args...>{});
    // The constant is computed before the uses are moved, so a `func` that refers to `inst`, as
    // the bit-field folds do for their messages, still sees the original opcode.
    inst.ReplaceUsesWith(Value{std::apply(func, args)});
    return true;
}

// Folds two constants to one, or brings a lone constant to argument 1 and merges it with the
// constant of an operand that has the same opcode: (x + 3) + 5 becomes x + 8. With no constant
// operand nothing changes. Merging regroups operands, so `op` must be associative as well as
// commutative; wrapping u32 addition and multiplication and the two logical operations are, float
// arithmetic would not be.
void FoldCommutative(Inst& inst, auto op) {
    const Value lhs = inst.Arg(0);
    const Value rhs = inst.Arg(1);
    using T = std::invoke_result_t<decltype(op), u32, u32>;
    const auto read = [](const Value& v) {
        // The return type of `op` selects the reader: a bool result means U1 operands, anything
        // else U32.
        if constexpr (std::is_same_v<T, bool>) {
            return v.U1();
        } else {
            return v.U32();
        }
    };
    const bool lhs_imm = lhs.IsImmediate();
    const bool rhs_imm = rhs.IsImmediate();
    if (lhs_imm && rhs_imm) {
        inst.ReplaceUsesWith(Value{static_cast<T>(op(read(lhs), read(rhs)))});
        return;
    }
    if (lhs_imm && !rhs_imm) {
        Inst* const rhs_inst = rhs.InstRecursive();
        // Looking at argument 1 alone is enough for an inner instruction that has been through
        // this function, because a lone constant is left there.
        if (rhs_inst->GetOpcode() == inst.GetOpcode() && rhs_inst->Arg(1).IsImmediate()) {
            const T combined = op(read(lhs), read(rhs_inst->Arg(1)));
            // The inner instruction is only read, not altered, because other instructions may
            // still use its result. This one simply bypasses it.
            inst.SetArg(0, rhs_inst->Arg(0));
            inst.SetArg(1, Value{combined});
        } else {
            // Nothing to merge, but the swap still matters: FoldIdentityRule and later merges look
            // for the constant in argument 1 only.
            inst.SetArg(0, rhs);
            inst.SetArg(1, lhs);
        }
    }
    if (!lhs_imm && rhs_imm) {
        Inst* const lhs_inst = lhs.InstRecursive();
        if (lhs_inst->GetOpcode() == inst.GetOpcode() && lhs_inst->Arg(1).IsImmediate()) {
            // Computed before the SetArg calls, while both constants are still in hand. The sum
            // may wrap: merging 0xFFFFFFFF and 2 gives 1, and x + 1 is the same value modulo 2^32.
            const T combined = op(read(rhs), read(lhs_inst->Arg(1)));
            inst.SetArg(0, lhs_inst->Arg(0));
            inst.SetArg(1, Value{combined});
        }
    }
}

// The identity rule after the operands are in order: argument 1 equal to
// `absorbing` gives that constant, equal to `neutral` gives argument 0.
template <typename T>
void FoldIdentityRule(Inst& inst, std::optional<T> absorbing, T neutral) {
    // FoldCommutative has just run on the same instruction and may have replaced it by a constant.
    // A Void opcode means there is no operation left, so the arguments must not be read.
    if (inst.GetOpcode() == Opcode::Void) {
        return;
    }
    const Value rhs = inst.Arg(1);
    if (!rhs.IsImmediate()) {
        return;
    }
    T value;
    if constexpr (std::is_same_v<T, bool>) {
        value = rhs.U1();
    } else {
        value = rhs.U32();
    }
    // `absorbing &&` asks whether a rule was given, not what its value is. LogicalAnd passes an
    // optional holding false, which still counts as present here, while IAdd32 passes nullopt
    // because no addend fixes a sum.
    if (absorbing && value == *absorbing) {
        inst.ReplaceUsesWith(Value{*absorbing});
    } else if (value == neutral) {
        // Argument 0 may be any value, constant or not; its type is the result type for the
        // opcodes that come here.
        inst.ReplaceUsesWith(inst.Arg(0));
    }
}

// Only the condition has to be constant; the chosen arm is handed on as it is, so select(true, x,
// y) gives x even when neither arm is known.
void FoldSelect(Inst& inst) {
    const Value cond = inst.Arg(0);
    if (cond.IsImmediate()) {
        inst.ReplaceUsesWith(cond.U1() ? inst.Arg(1) : inst.Arg(2));
    }
}

void FoldLogicalNot(Inst& inst) {
    const Value value = inst.Arg(0);
    ASSERT_MSG(value.Type() == IR::Type::U1, "LogicalNot of a {}", value.Type());
    if (value.IsImmediate()) {
        inst.ReplaceUsesWith(Value{!value.U1()});
        return;
    }
    Inst* const arg = value.InstRecursive();
    if (arg->GetOpcode() == Opcode::LogicalNot) {
        // Two negations cancel: !(!x) gives x. The inner LogicalNot stays in place for its other
        // users.
        inst.ReplaceUsesWith(arg->Arg(0));
    }
}

// A conditional discard is an action rather than a value, so it is rewritten in place instead of
// having its uses replaced. A condition known to be true makes it unconditional, and one known to
// be false removes it.
void FoldDiscardCond(Inst& inst) {
    const Value cond = inst.Arg(0);
    if (!cond.IsImmediate()) {
        return;
    }
    if (cond.U1()) {
        // The argument count follows the opcode, so the condition is dropped while the opcode
        // still says there is one.
        inst.ClearArgs();
        inst.ReplaceOpcode(Opcode::Discard);
    } else {
        inst.Invalidate();
    }
}

// `reverse` is the cast in the opposite direction. A cast of that cast returns the first operand,
// whose type already matches this instruction's result.
void FoldBitCast(Inst& inst, Opcode reverse) {
    const Value value = inst.Arg(0);
    if (value.IsImmediate()) {
        // The opcode tells which type the constant has: BitCastU32F32 reads a float and yields its
        // bits, so 1.0 gives 0x3F800000, and the other cast goes back.
        if (inst.GetOpcode() == Opcode::BitCastU32F32) {
            inst.ReplaceUsesWith(Value{std::bit_cast<u32>(value.F32())});
        } else {
            inst.ReplaceUsesWith(Value{std::bit_cast<f32>(value.U32())});
        }
        return;
    }
    Inst* const arg = value.InstRecursive();
    if (arg->GetOpcode() == reverse) {
        inst.ReplaceUsesWith(arg->Arg(0));
    }
}

// Cancels an operation against its inverse, outer(reverse(x)) to x. Whether the pair really is
// exact in this direction is the caller's responsibility; nothing is checked here.
void FoldInverseFunc(Inst& inst, Opcode reverse) {
    const Value value = inst.Arg(0);
    // Constants are left unfolded, as no packing or conversion is computed here. The return also
    // keeps InstRecursive from being called on an immediate.
    if (value.IsImmediate()) {
        return;
    }
    Inst* const arg = value.InstRecursive();
    if (arg->GetOpcode() == reverse) {
        inst.ReplaceUsesWith(arg->Arg(0));
    }
}

// Splits a 64-bit value into two words. An unpack of the matching `pack` returns the packed pair
// itself, and a constant is split here and rebuilt as a pair.
void FoldUnpack32x2(Block& block, Inst& inst, Opcode pack) {
    const Value value = inst.Arg(0);
    if (!value.IsImmediate()) {
        Inst* const arg = value.InstRecursive();
        if (arg->GetOpcode() == pack) {
            inst.ReplaceUsesWith(arg->Arg(0));
        }
        return;
    }
    const u64 bits = value.U64();
    // The emitter is set to this instruction's own position, because the new pair must be defined
    // ahead of the uses it takes over.
    IR::IREmitter ir{block, Block::InstructionList::s_iterator_to(inst)};
    // Component 0 is the low word: 0x0000000100000002 gives the pair (2, 1).
    const Value lo{static_cast<u32>(bits & 0xFFFFFFFFu)};
    const Value hi{static_cast<u32>(bits >> 32)};
    inst.ReplaceUsesWith(ir.CompositeConstruct(lo, hi));
}

// Guards calls to InstRecursive: a value qualifies only if it is not an immediate and does lead to
// an instruction.
bool IsInstChain(const Value& value) {
    return !value.IsImmediate() && value.TryInstRecursive() != nullptr;
}

// Follows a vector back from its latest insert to find what component `index` holds. For
// insert(insert(v, a, 0), b, 1) and index 0, the outer insert writes position 1 and is skipped,
// then the inner one yields a. The caller must pass a `vector` that satisfies IsInstChain, as the
// first step does not test it.
std::optional<Value> FoldCompositeExtractImpl(Value vector, Opcode insert, Opcode construct,
                                              u32 index) {
    for (;;) {
        const Inst* const inst = vector.InstRecursive();
        if (inst->GetOpcode() == construct) {
            // The component number doubles as the argument number, so `index` must be below the
            // vector's component count.
            return inst->Arg(index);
        }
        if (inst->GetOpcode() != insert) {
            // Any other producer ends the search, a phi included, so a vector carried around a
            // loop is not followed through it.
            return std::nullopt;
        }
        const Value position = inst->Arg(2);
        if (!position.IsImmediate()) {
            // An insert at an unknown position might have written the wanted component, so neither
            // its value nor the older vector can be trusted to be the answer.
            return std::nullopt;
        }
        if (position.U32() == index) {
            return inst->Arg(1);
        }
        vector = inst->Arg(0);
        if (!IsInstChain(vector)) {
            return std::nullopt;
        }
    }
}

void FoldCompositeExtract(Inst& inst, Opcode construct, Opcode insert) {
    const Value vector = inst.Arg(0);
    const Value index = inst.Arg(1);
    if (!IsInstChain(vector) || !index.IsImmediate()) {
        return;
    }
    // The helper takes `insert` before `construct`, the reverse of this function's own order. Both
    // are Opcode, so the compiler would accept them swapped.
    if (const auto result = FoldCompositeExtractImpl(vector, insert, construct, index.U32())) {
        inst.ReplaceUsesWith(*result);
    }
}

void FoldCmpClass(Block& block, Inst& inst) {
    // The mask selects which instructions are generated, so it has to be known at this point; a
    // run-time mask has no fallback.
    ASSERT_MSG(inst.Arg(1).IsImmediate(), "Unable to resolve compare operation");
    const u32 mask = inst.Arg(1).U32();
    const Value value = inst.Arg(0);
    if ((mask & 0x3) == 0x3 || (mask & 0x204) == 0x204) {
        // The one-argument test keeps x; the mask is dropped.
        inst.SetArg(1, Value{});
        // Changing the opcode in place keeps all users attached to this instruction, so no uses
        // need replacing.
        inst.ReplaceOpcode((mask & 0x3) == 0x3 ? Opcode::FPIsNan32 : Opcode::FPIsInf32);
        return;
    }
    if ((mask & 0x1F8) == 0x1F8) {
        // Bits 3 to 8 together are answered as "finite", which takes several instructions: neither
        // NaN nor infinite. The users move to the final LogicalNot.
        IR::IREmitter ir{block, Block::InstructionList::s_iterator_to(inst)};
        const IR::F32 x{value};
        const IR::U1 is_nan = ir.FPIsNan(x);
        const IR::U1 is_inf = ir.FPIsInf(x);
        inst.ReplaceUsesWith(ir.LogicalNot(ir.LogicalOr(is_nan, is_inf)));
        return;
    }
    UNREACHABLE_MSG("Unsupported class mask {:#x} of FPCmpClass32", mask);
}

// Turns an extract of constant position from the packed attribute into a read of the separate
// attribute that holds the field. False means the pattern did not match and nothing was changed,
// so the caller may try other folds; true means the instruction has been replaced.
bool FoldPackedAncillary(Block& block, Inst& inst) {
    const Value base = inst.Arg(0);
    if (!IsInstChain(base) || !inst.Arg(1).IsImmediate() || !inst.Arg(2).IsImmediate()) {
        return false;
    }
    Inst* const read = base.InstRecursive();
    if (read->GetOpcode() != Opcode::GetAttributeU32 ||
        read->Arg(0).Attribute() != IR::Attribute::PackedAncillary) {
        return false;
    }
    const u32 offset = inst.Arg(1).U32();
    const u32 bits = inst.Arg(2).U32();
    IR::IREmitter ir{block, Block::InstructionList::s_iterator_to(inst)};
    // `first` and `whole` are the field's start bit and width inside the packed word. Offset 8
    // with 4 bits is the entire sample index and needs no extract; offset 9 with 2 bits becomes an
    // extract of 2 bits at offset 1 of SampleIndex.
    const auto field = [&](IR::Attribute attr, u32 first, u32 whole) -> Value {
        const IR::U32 value = ir.GetAttributeU32(attr, 0);
        if (offset == first && bits == whole) {
            return value;
        }
        return ir.BitFieldExtract(value, ir.Imm32(offset - first), ir.Imm32(bits), false);
    };
    Value result;
    // The requested range must lie inside one field, bits 8 to 11 here or 16 to 26 below. A range
    // outside both or across a boundary stops the translation.
    if (offset > 7 && offset + bits <= 12) {
        result = field(IR::Attribute::SampleIndex, 8, 4);
    } else if (offset >= 16 && offset + bits <= 27) {
        result = field(IR::Attribute::RenderTargetIndex, 16, 11);
    } else {
        UNREACHABLE_MSG("Unhandled bitfield extract from ancillary VGPR offset={}, bits={}", offset,
                        bits);
    }
    // This must precede the HasUses test, since until then the extract being replaced is itself a
    // user of the packed read.
    inst.ReplaceUsesWith(result);
    // Each extract reads its own field; the packed read goes with its last
    // extract, so one read with several extracts gives each its field.
    if (!read->HasUses()) {
        read->Invalidate();
    }
    return true;
}

u32 BitFieldUExtract(const Inst& inst, u32 base, u32 offset, u32 count) {
    // The sum is widened to 64 bits because in 32 bits an offset of 0xFFFFFFFF with a count of 2
    // would wrap to 1 and pass.
    if (static_cast<u64>(offset) + count > 32) {
        UNREACHABLE_MSG("Undefined result in {}({}, {}, {})", inst.GetOpcode(), base, offset,
                        count);
    }
    // Returning early also covers offset 32 with count 0, which passes the range check but would
    // shift by the full width below.
    if (count == 0) {
        return 0;
    }
    // A shift by 32 is undefined for a u32, so the full-width mask is written out. For base
    // 0xABCD, offset 4 and count 8, the mask is 0xFF and the result 0xBC.
    const u32 mask = count == 32 ? ~0u : ((1u << count) - 1);
    return (base >> offset) & mask;
}

u32 BitFieldSExtract(const Inst& inst, s32 base, u32 offset, u32 count) {
    // A zero count is refused here because the final right shift would then be by 32.
    if (count == 0 || static_cast<u64>(offset) + count > 32) {
        UNREACHABLE_MSG("Undefined result in {}({}, {}, {})", inst.GetOpcode(), base, offset,
                        count);
    }
    const u32 left = 32 - offset - count;
    // The field is moved to the top on unsigned bits, then the signed right shift copies its top
    // bit downwards. Base 0xF0 with offset 4 and count 4 shifts left by 24 to 0xF0000000 and right
    // by 28 to 0xFFFFFFFF, or -1.
    const u32 shifted = static_cast<u32>(base) << left;
    return static_cast<u32>(static_cast<s32>(shifted) >> (32 - count));
}

u32 BitFieldInsert(const Inst& inst, u32 base, u32 insert, u32 offset, u32 count) {
    // Both limits keep the shift amounts below 32. A count of 0 is accepted: the mask is 0 and
    // `base` comes back unchanged.
    if (offset >= 32 || count >= 32) {
        UNREACHABLE_MSG("Undefined result in {}({}, {}, {}, {})", inst.GetOpcode(), base, insert,
                        offset, count);
    }
    const u32 mask = (1u << count) - 1;
    // Clears the field in `base`, then writes the low `count` bits of `insert`. Base 0xFFFF,
    // insert 0x12, offset 4 and count 8 give 0xF00F | 0x120 = 0xF12F.
    return (base & ~(mask << offset)) | ((insert & mask) << offset);
}

} // namespace

// Picks the folding rule by opcode and applies it once. A rule may replace the uses of `inst`,
// rewrite it in place or leave it alone; `block` is needed by the rules that emit new
// instructions.
void ConstantPropagation(IR::Block& block, IR::Inst& inst) {
    switch (inst.GetOpcode()) {
    case Opcode::DiscardCond:
        return FoldDiscardCond(inst);
    case Opcode::CompositeExtractU32x2:
        // The construct and insert opcodes must have the same element type and width as the
        // extract, since their arguments are read by component number.
        return FoldCompositeExtract(inst, Opcode::CompositeConstructU32x2,
                                    Opcode::CompositeInsertU32x2);
    case Opcode::CompositeExtractU32x3:
        return FoldCompositeExtract(inst, Opcode::CompositeConstructU32x3,
                                    Opcode::CompositeInsertU32x3);
    case Opcode::CompositeExtractU32x4:
        return FoldCompositeExtract(inst, Opcode::CompositeConstructU32x4,
                                    Opcode::CompositeInsertU32x4);
    case Opcode::CompositeExtractF32x2:
        return FoldCompositeExtract(inst, Opcode::CompositeConstructF32x2,
                                    Opcode::CompositeInsertF32x2);
    case Opcode::CompositeExtractF32x3:
        return FoldCompositeExtract(inst, Opcode::CompositeConstructF32x3,
                                    Opcode::CompositeInsertF32x3);
    case Opcode::CompositeExtractF32x4:
        return FoldCompositeExtract(inst, Opcode::CompositeConstructF32x4,
                                    Opcode::CompositeInsertF32x4);
    case Opcode::SelectU1:
    case Opcode::SelectU32:
    case Opcode::SelectF32:
        return FoldSelect(inst);
    case Opcode::BitCastU32F32:
        return FoldBitCast(inst, Opcode::BitCastF32U32);
    case Opcode::BitCastF32U32:
        return FoldBitCast(inst, Opcode::BitCastU32F32);
    case Opcode::UnpackUint2x32:
        return FoldUnpack32x2(block, inst, Opcode::PackUint2x32);
    case Opcode::UnpackDouble2x32:
        return FoldUnpack32x2(block, inst, Opcode::PackDouble2x32);
    // A pack of an unpack gives the packed word back where every packed
    // component is exact in the unpacked form (not for snorm: the lowest
    // code unpacks as -1.0 and packs back one higher). The other way round
    // only the integer formats fold: an unpack of a normalized, half or
    // small-float pack would hand back the unclamped, unrounded input.
    case Opcode::PackUnorm2x16:
        return FoldInverseFunc(inst, Opcode::UnpackUnorm2x16);
    case Opcode::PackUint2x16:
        return FoldInverseFunc(inst, Opcode::UnpackUint2x16);
    case Opcode::UnpackUint2x16:
        return FoldInverseFunc(inst, Opcode::PackUint2x16);
    case Opcode::PackSint2x16:
        return FoldInverseFunc(inst, Opcode::UnpackSint2x16);
    case Opcode::UnpackSint2x16:
        return FoldInverseFunc(inst, Opcode::PackSint2x16);
    case Opcode::PackHalf2x16:
        return FoldInverseFunc(inst, Opcode::UnpackHalf2x16);
    case Opcode::PackUnorm4x8:
        return FoldInverseFunc(inst, Opcode::UnpackUnorm4x8);
    case Opcode::PackUint4x8:
        return FoldInverseFunc(inst, Opcode::UnpackUint4x8);
    case Opcode::UnpackUint4x8:
        return FoldInverseFunc(inst, Opcode::PackUint4x8);
    case Opcode::PackSint4x8:
        return FoldInverseFunc(inst, Opcode::UnpackSint4x8);
    case Opcode::UnpackSint4x8:
        return FoldInverseFunc(inst, Opcode::PackSint4x8);
    case Opcode::PackUfloat10_11_11:
        return FoldInverseFunc(inst, Opcode::UnpackUfloat10_11_11);
    case Opcode::PackUnorm2_10_10_10:
        return FoldInverseFunc(inst, Opcode::UnpackUnorm2_10_10_10);
    case Opcode::PackUint2_10_10_10:
        return FoldInverseFunc(inst, Opcode::UnpackUint2_10_10_10);
    case Opcode::UnpackUint2_10_10_10:
        return FoldInverseFunc(inst, Opcode::PackUint2_10_10_10);
    case Opcode::PackSint2_10_10_10:
        return FoldInverseFunc(inst, Opcode::UnpackSint2_10_10_10);
    case Opcode::UnpackSint2_10_10_10:
        return FoldInverseFunc(inst, Opcode::PackSint2_10_10_10);
    // A float widened from half precision narrows back exactly; a float
    // narrowed to half precision does not widen back to itself.
    case Opcode::ConvertF16F32:
        return FoldInverseFunc(inst, Opcode::ConvertF32F16);
    case Opcode::FPNeg32:
        // Negation flips bit 31 directly, which treats every bit pattern alike: 0.0 becomes -0.0
        // and a NaN keeps its payload.
        FoldWhenAllImmediates<f32>(
            inst, [](f32 a) { return std::bit_cast<f32>(std::bit_cast<u32>(a) ^ 0x80000000u); });
        return;
    case Opcode::FPCmpClass32:
        return FoldCmpClass(block, inst);
    case Opcode::IAdd32:
        // The order of the two calls matters: (x + 3) + 0xFFFFFFFD first merges to x + 0, and only
        // then can the identity rule reduce it to x.
        FoldCommutative(inst, [](u32 a, u32 b) -> u32 { return a + b; });
        return FoldIdentityRule<u32>(inst, std::nullopt, 0u);
    case Opcode::IMul32:
        FoldCommutative(inst, [](u32 a, u32 b) -> u32 { return a * b; });
        return FoldIdentityRule<u32>(inst, 0u, 1u);
    case Opcode::LogicalAnd:
        // The declared bool result is what makes FoldCommutative read U1 operands and store a U1
        // constant; the u32 parameters just receive 0 or 1.
        FoldCommutative(inst, [](u32 a, u32 b) -> bool { return a && b; });
        return FoldIdentityRule<bool>(inst, false, true);
    case Opcode::LogicalOr:
        FoldCommutative(inst, [](u32 a, u32 b) -> bool { return a || b; });
        return FoldIdentityRule<bool>(inst, true, false);
    case Opcode::LogicalNot:
        return FoldLogicalNot(inst);
    case Opcode::ISub32:
        FoldWhenAllImmediates<u32, u32>(inst, [](u32 a, u32 b) { return a - b; });
        return;
    case Opcode::UDiv32:
        FoldWhenAllImmediates<u32, u32>(inst, [](u32 a, u32 b) {
            // Reached only when both operands are constant; a zero divisor has no quotient to fold
            // to.
            ASSERT_MSG(b != 0, "Folding UDiv32 with divisor 0");
            return a / b;
        });
        return;
    case Opcode::UMod32:
        FoldWhenAllImmediates<u32, u32>(inst, [](u32 a, u32 b) {
            ASSERT_MSG(b != 0, "Folding UMod32 with modulo 0");
            return a % b;
        });
        return;
    case Opcode::ShiftLeftLogical32:
        // Only the low five bits of the count are used, so 33 shifts by 1. This also keeps the C++
        // shift within its defined range.
        FoldWhenAllImmediates<u32, u32>(inst, [](u32 a, u32 b) { return a << (b & 31); });
        return;
    case Opcode::ShiftRightLogical32:
        FoldWhenAllImmediates<u32, u32>(inst, [](u32 a, u32 b) { return a >> (b & 31); });
        return;
    case Opcode::ShiftRightArithmetic32:
        // The value is read as signed so that the sign bit is copied in, then cast back to keep a
        // U32 constant: 0x80000000 shifted by 4 gives 0xF8000000.
        FoldWhenAllImmediates<s32, u32>(
            inst, [](s32 a, u32 b) { return static_cast<u32>(a >> (b & 31)); });
        return;
    case Opcode::BitwiseAnd32:
        FoldWhenAllImmediates<u32, u32>(inst, [](u32 a, u32 b) { return a & b; });
        return;
    case Opcode::BitwiseAnd64:
        FoldWhenAllImmediates<u64, u64>(inst, [](u64 a, u64 b) { return a & b; });
        return;
    case Opcode::BitwiseOr32:
        FoldWhenAllImmediates<u32, u32>(inst, [](u32 a, u32 b) { return a | b; });
        return;
    case Opcode::BitwiseOr64:
        FoldWhenAllImmediates<u64, u64>(inst, [](u64 a, u64 b) { return a | b; });
        return;
    case Opcode::BitwiseXor32:
        FoldWhenAllImmediates<u32, u32>(inst, [](u32 a, u32 b) { return a ^ b; });
        return;
    case Opcode::BitwiseNot32:
        FoldWhenAllImmediates<u32>(inst, [](u32 a) { return ~a; });
        return;
    case Opcode::BitFieldInsert:
        FoldWhenAllImmediates<u32, u32, u32, u32>(
            inst, [&inst](u32 a, u32 b, u32 c, u32 d) { return BitFieldInsert(inst, a, b, c, d); });
        return;
    case Opcode::BitFieldSExtract:
        FoldWhenAllImmediates<s32, u32, u32>(
            inst, [&inst](s32 a, u32 b, u32 c) { return BitFieldSExtract(inst, a, b, c); });
        return;
    case Opcode::BitFieldUExtract:
        // After a successful rewrite the instruction must not be examined again, hence the return;
        // otherwise the ordinary constant fold gets its turn.
        if (FoldPackedAncillary(block, inst)) {
            return;
        }
        FoldWhenAllImmediates<u32, u32, u32>(
            inst, [&inst](u32 a, u32 b, u32 c) { return BitFieldUExtract(inst, a, b, c); });
        return;
    case Opcode::BitReverse32:
        FoldWhenAllImmediates<u32>(inst, [](u32 a) {
            u32 r = 0;
            for (u32 i = 0; i < 32; ++i) {
                // Bit i lands at 31 - i, so an input of 1 gives 0x80000000.
                r |= ((a >> i) & 1u) << (31 - i);
            }
            return r;
        });
        return;
    case Opcode::BitCount32:
        FoldWhenAllImmediates<u32>(inst, [](u32 a) { return static_cast<u32>(std::popcount(a)); });
        return;
    case Opcode::BitCount64:
        FoldWhenAllImmediates<u64>(inst, [](u64 a) { return static_cast<u32>(std::popcount(a)); });
        return;
    case Opcode::SLessThan32:
        // Signedness comes from the listed types: 0xFFFFFFFF is less than 0 here, as -1, but not
        // in the ULessThan32 case.
        FoldWhenAllImmediates<s32, s32>(inst, [](s32 a, s32 b) { return a < b; });
        return;
    case Opcode::SLessThan64:
        FoldWhenAllImmediates<s64, s64>(inst, [](s64 a, s64 b) { return a < b; });
        return;
    case Opcode::ULessThan32:
        FoldWhenAllImmediates<u32, u32>(inst, [](u32 a, u32 b) { return a < b; });
        return;
    case Opcode::ULessThan64:
        FoldWhenAllImmediates<u64, u64>(inst, [](u64 a, u64 b) { return a < b; });
        return;
    case Opcode::SLessThanEqual32:
        FoldWhenAllImmediates<s32, s32>(inst, [](s32 a, s32 b) { return a <= b; });
        return;
    case Opcode::SLessThanEqual64:
        FoldWhenAllImmediates<s64, s64>(inst, [](s64 a, s64 b) { return a <= b; });
        return;
    case Opcode::ULessThanEqual32:
        FoldWhenAllImmediates<u32, u32>(inst, [](u32 a, u32 b) { return a <= b; });
        return;
    case Opcode::ULessThanEqual64:
        FoldWhenAllImmediates<u64, u64>(inst, [](u64 a, u64 b) { return a <= b; });
        return;
    case Opcode::SGreaterThan32:
        FoldWhenAllImmediates<s32, s32>(inst, [](s32 a, s32 b) { return a > b; });
        return;
    case Opcode::SGreaterThan64:
        FoldWhenAllImmediates<s64, s64>(inst, [](s64 a, s64 b) { return a > b; });
        return;
    case Opcode::UGreaterThan32:
        FoldWhenAllImmediates<u32, u32>(inst, [](u32 a, u32 b) { return a > b; });
        return;
    case Opcode::UGreaterThan64:
        FoldWhenAllImmediates<u64, u64>(inst, [](u64 a, u64 b) { return a > b; });
        return;
    case Opcode::SGreaterThanEqual32:
        FoldWhenAllImmediates<s32, s32>(inst, [](s32 a, s32 b) { return a >= b; });
        return;
    case Opcode::SGreaterThanEqual64:
        FoldWhenAllImmediates<s64, s64>(inst, [](s64 a, s64 b) { return a >= b; });
        return;
    case Opcode::UGreaterThanEqual32:
        FoldWhenAllImmediates<u32, u32>(inst, [](u32 a, u32 b) { return a >= b; });
        return;
    case Opcode::UGreaterThanEqual64:
        FoldWhenAllImmediates<u64, u64>(inst, [](u64 a, u64 b) { return a >= b; });
        return;
    case Opcode::IEqual32:
        FoldWhenAllImmediates<u32, u32>(inst, [](u32 a, u32 b) { return a == b; });
        return;
    case Opcode::IEqual64:
        FoldWhenAllImmediates<u64, u64>(inst, [](u64 a, u64 b) { return a == b; });
        return;
    case Opcode::INotEqual32:
        FoldWhenAllImmediates<u32, u32>(inst, [](u32 a, u32 b) { return a != b; });
        return;
    case Opcode::INotEqual64:
        FoldWhenAllImmediates<u64, u64>(inst, [](u64 a, u64 b) { return a != b; });
        return;
    case Opcode::ConvertF32U32:
        // Integers above 2^24 may not fit a float exactly: 16777217 becomes 16777216 under
        // round-to-nearest.
        FoldWhenAllImmediates<u32>(inst, [](u32 a) { return static_cast<f32>(a); });
        return;
    default:
        return;
    }
}

void ConstantPropagationPass(IR::BlockList& program) {
    // Blocks are taken from the back of the list and instructions from the front of each block, so
    // an operand defined earlier in the same block is folded before its user: 2 + 3 becomes 5,
    // then 5 * 4 becomes 20 in the same sweep. An operand whose block comes later in the walk is
    // seen unfolded, and its user is not revisited.
    for (auto block_it = program.rbegin(); block_it != program.rend(); ++block_it) {
        Block& block = **block_it;
        // The step to the next instruction starts from the current one, so a fold must leave
        // `inst` linked in its block even after replacing it.
        for (auto it = block.begin(); it != block.end(); ++it) {
            ConstantPropagation(block, *it);
        }
    }
}

} // namespace Shader::Optimization
