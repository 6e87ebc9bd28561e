// Atomics on workgroup memory, storage buffers and storage images. Every atomic is relaxed
// (semantics None) with Device scope and returns the value memory held
// before it; only the barriers order memory.
#include <bit>

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/ir/microinstruction.h"

namespace Shader::Backend::SPIRV {

namespace {

using BufferAlias = EmitContext::BufferAlias;
using AtomicOp = Id (Sirit::Module::*)(Id, Id, Id, Id, Id);

// SPIR-V takes an atomic's scope as the id of a constant, not as a literal in the instruction, so
// the enum value is turned into a u32 constant of the module first.
Id Scope(EmitContext& ctx) {
    return ctx.ConstU32(static_cast<u32>(spv::Scope::Device));
}

// The None mask is numerically 0 and is also passed by id, so the shared zero constant serves.
// Compare-exchanges pass it twice, for the equal and the unequal outcome.
Id Semantics(EmitContext& ctx) {
    return ctx.u32_zero_value;
}

// Counts the type bits set in shared_types: 0b100 gives 1 and a bare array, 0b110 gives 2 and an
// array wrapped in a block. The answer has to agree with how the shared variables are declared,
// since it decides the number of indices in the access chain.
bool SharedIsBlock(const EmitContext& ctx) {
    return std::popcount(static_cast<u32>(ctx.info.shared_types)) > 1;
}

// The element of shared memory holding byte `address`.
Id SharedPointer(EmitContext& ctx, Id address, bool is_64) {
    const auto& mem = is_64 ? ctx.shared_u64 : ctx.shared_u32;
    // Turns the byte address into an element index by dropping the low bits: byte 24 is element 6
    // of the 32-bit view (24 >> 2) and element 3 of the 64-bit one (24 >> 3). An address between
    // two elements rounds down.
    const Id index = ctx.OpShiftRightLogical(ctx.U32[1], address, ctx.ConstU32(is_64 ? 3U : 2U));
    // In a block the array is member 0, so a leading zero index selects it before the element
    // index applies.
    if (SharedIsBlock(ctx)) {
        return ctx.OpAccessChain(mem.element_pointer, mem.variable, {ctx.u32_zero_value, index});
    }
    return ctx.OpAccessChain(mem.element_pointer, mem.variable, {index});
}

// `index` counts elements of the chosen view, not bytes. The buffer's offset is therefore picked
// in the same unit: qwords for U64, dwords for the other aliases.
Id BufferPointer(EmitContext& ctx, u32 handle, Id index, BufferAlias alias) {
    const auto& buffer = ctx.buffers[handle];
    const Id offset = alias == BufferAlias::U64 ? buffer.offset_qwords : buffer.offset_dwords;
    // The offset id may be unset, in which case no addition is written and the index is used as it
    // is. With an offset of 4, index 5 reaches element 9.
    const Id element = offset ? ctx.OpIAdd(ctx.U32[1], index, offset) : index;
    const auto& view = buffer[alias];
    return ctx.OpAccessChain(view.pointer_type, view.variable, {ctx.u32_zero_value, element});
}

// A limit of all ones makes the wrapping increment and decrement the plain
// ones (modulo 2^n).
bool IsAllOnes(const IR::Value& limit) {
    const IR::Value value = limit.Resolve();
    // A limit known only at run time cannot be tested here. It goes through the loop, which gives
    // the same result even if the value turns out to be all ones.
    if (!value.IsImmediate()) {
        return false;
    }
    return value.Type() == IR::Type::U64 ? value.U64() == ~u64{0} : value.U32() == ~u32{0};
}

// INC stores 0 once the old value reaches the limit, DEC stores the limit
// when the old value is 0 or above it: a compare-exchange loop, in blocks of
// its own, with the plain atomic for the all-ones limit.
Id WrappingIncDec(EmitContext& ctx, Id pointer, Id type, const IR::Value& limit_value,
                  bool increment) {
    // With limit 0xFFFFFFFF, an increment from the limit gives 0 and a decrement from 0 gives the
    // limit, which is just what 32-bit wraparound does. One atomic then replaces the whole loop.
    if (IsAllOnes(limit_value)) {
        return increment ? ctx.OpAtomicIIncrement(type, pointer, Scope(ctx), Semantics(ctx))
                         : ctx.OpAtomicIDecrement(type, pointer, Scope(ctx), Semantics(ctx));
    }
    const Id limit = ctx.Def(limit_value);
    // The width is read off the type id, so callers must pass ctx.U64 or ctx.U32[1], matching the
    // pointer's element type.
    const bool is_64 = type == ctx.U64;
    const Id zero = is_64 ? ctx.u64_zero_value : ctx.u32_zero_value;
    const Id one = is_64 ? ctx.u64_one_value : ctx.u32_one_value;
    // One atomic load before the loop; each failed exchange hands over the
    // value it saw. (Mesa's lavapipe returns an image texel's atomic load to
    // one lane of eight only; the exchanges it returns to every lane.)
    const Id initial = ctx.OpAtomicLoad(type, pointer, Scope(ctx), Semantics(ctx));
    // The phi in the header must name the block control comes from, so the open block's label is
    // saved before the branch ends that block.
    const Id entry = ctx.current_label;
    // The labels are reserved ahead because the phi, the loop merge and the branches refer to
    // blocks that are placed later.
    const Id header = ctx.ForwardLabel();
    const Id body = ctx.ForwardLabel();
    const Id continue_label = ctx.ForwardLabel();
    const Id merge = ctx.ForwardLabel();
    ctx.OpBranch(header);
    ctx.AddLabel(header);
    // The phi uses the exchange's result before the exchange is written, so its id is allocated
    // here and bound to the instruction further down.
    const Id exchanged = ctx.AllocateId();
    // The value the next exchange expects: the loaded one on the first pass, then whatever the
    // failed exchange saw. A phi has to precede the other instructions of its block.
    const Id old = ctx.OpPhi(type, {initial, entry, exchanged, continue_label});
    // A loop merge must stand directly before its block's final branch.
    ctx.OpLoopMerge(merge, continue_label, spv::LoopControlMask::MaskNone);
    ctx.OpBranch(body);
    ctx.AddLabel(body);
    Id next;
    if (increment) {
        // With limit 3, an old value of 2 stores 3, while 3 or 7 stores 0. The comparison is
        // unsigned, and with limit 0 every old value stores 0.
        const Id wraps = ctx.OpUGreaterThanEqual(ctx.U1[1], old, limit);
        next = ctx.OpSelect(type, wraps, zero, ctx.OpIAdd(type, old, one));
    } else {
        // With limit 3, an old value of 2 stores 1, while 0 or 5 stores 3. The subtraction is also
        // computed for 0, but the select discards that result.
        const Id wraps = ctx.OpLogicalOr(ctx.U1[1], ctx.OpIEqual(ctx.U1[1], old, zero),
                                         ctx.OpUGreaterThan(ctx.U1[1], old, limit));
        next = ctx.OpSelect(type, wraps, limit, ctx.OpISub(type, old, one));
    }
    // Every operand exists before Defining: the next result takes the id.
    const Id scope = Scope(ctx);
    const Id semantics = Semantics(ctx);
    // The new value comes before the comparand in the operand order; swapping them would still be
    // valid SPIR-V but store the wrong value.
    ctx.Defining(exchanged).OpAtomicCompareExchange(type, pointer, scope, semantics, semantics,
                                                    next, old);
    // Equality means memory still held `old` and `next` was stored. If `old` is 1 and another
    // invocation has made it 2, the exchange returns 2, nothing is stored, and the next pass
    // computes from 2.
    ctx.OpBranchConditional(ctx.OpIEqual(ctx.U1[1], exchanged, old), merge, continue_label);
    ctx.AddLabel(continue_label);
    ctx.OpBranch(header);
    ctx.AddLabel(merge);
    // Code emitted afterwards lands in the merge block. A later phi that takes current_label as
    // its predecessor would name the wrong block without this update.
    ctx.current_label = merge;
    // On leaving the loop this equals the result of the successful exchange, so it is the value
    // memory held just before the store.
    return old;
}

// `op` points to a Sirit::Module member taking type, pointer, scope, semantics and value, which
// lets one function serve the two-operand atomics. The result type has to match the element type
// of the view that SharedPointer picked.
Id SharedAtomic(EmitContext& ctx, Id address, Id value, bool is_64, AtomicOp op) {
    const Id pointer = SharedPointer(ctx, address, is_64);
    const Id type = is_64 ? ctx.U64 : ctx.U32[1];
    return (ctx.*op)(type, pointer, Scope(ctx), Semantics(ctx), value);
}

// `index` counts 32-bit words.
Id BufferAtomic32(EmitContext& ctx, u32 handle, Id index, Id value, AtomicOp op) {
    const Id pointer = BufferPointer(ctx, handle, index, BufferAlias::U32);
    return (ctx.*op)(ctx.U32[1], pointer, Scope(ctx), Semantics(ctx), value);
}

// `index` counts 64-bit elements here, so the same byte position has half the index it has in
// BufferAtomic32.
Id BufferAtomic64(EmitContext& ctx, u32 handle, Id index, Id value, AtomicOp op) {
    const Id pointer = BufferPointer(ctx, handle, index, BufferAlias::U64);
    return (ctx.*op)(ctx.U64, pointer, Scope(ctx), Semantics(ctx), value);
}

// Float minimum or maximum on the bit pattern, through an unsigned 32-bit
// pointer, for devices without float atomics: for non-negative floats the
// order of the patterns as signed integers is the order of the values, for
// negative ones the reverse order as unsigned integers.
Id FloatMinMaxOnBits(EmitContext& ctx, Id pointer, Id value, bool is_min) {
    // The sign of the operand alone picks the atomic; memory may hold either sign. For a minimum
    // with -2.0 (0xC0000000), the unsigned maximum beats 1.0 (0x3F800000) and -1.0 (0xBF800000)
    // alike, so -2.0 is stored both times.
    const Id bits = ctx.OpBitcast(ctx.U32[1], value);
    // Bit 31 is the sign, so -0.0 counts as negative and orders below +0.0.
    const Id sign = ctx.OpBitFieldUExtract(ctx.U32[1], bits, ctx.ConstU32(31U), ctx.ConstU32(1U));
    const Id negative = ctx.OpINotEqual(ctx.U1[1], sign, ctx.u32_zero_value);
    // Exactly one of the two atomics acts: each sits in its own branch.
    const Id negative_label = ctx.ForwardLabel();
    const Id positive_label = ctx.ForwardLabel();
    const Id merge = ctx.ForwardLabel();
    ctx.OpSelectionMerge(merge, spv::SelectionControlMask::MaskNone);
    ctx.OpBranchConditional(negative, negative_label, positive_label);
    ctx.AddLabel(negative_label);
    // A negative pattern is larger as an unsigned integer than every non-negative one, and grows
    // as the value falls. The minimum is thus the unsigned maximum, and the maximum the unsigned
    // minimum.
    const Id old_negative =
        is_min ? ctx.OpAtomicUMax(ctx.U32[1], pointer, Scope(ctx), Semantics(ctx), bits)
               : ctx.OpAtomicUMin(ctx.U32[1], pointer, Scope(ctx), Semantics(ctx), bits);
    ctx.OpBranch(merge);
    ctx.AddLabel(positive_label);
    // For a non-negative operand, signed comparison places any negative float in memory below it,
    // so minimum and maximum keep their direction.
    const Id old_positive =
        is_min ? ctx.OpAtomicSMin(ctx.U32[1], pointer, Scope(ctx), Semantics(ctx), bits)
               : ctx.OpAtomicSMax(ctx.U32[1], pointer, Scope(ctx), Semantics(ctx), bits);
    ctx.OpBranch(merge);
    ctx.AddLabel(merge);
    ctx.current_label = merge;
    // Only the branch taken has produced an old value; the phi picks it. Both branch labels are
    // still the right predecessors because neither branch opens further blocks.
    const Id old =
        ctx.OpPhi(ctx.U32[1], {old_negative, negative_label, old_positive, positive_label});
    return ctx.OpBitcast(ctx.F32[1], old);
}

// The F32 and U32 views share the dword offset, so either path reaches the same word for a given
// index. Both return the old value as a float.
Id BufferFloatMinMax(EmitContext& ctx, u32 handle, Id index, Id value, bool is_min) {
    if (ctx.profile.supports_buffer_fp32_atomic_min_max) {
        const Id pointer = BufferPointer(ctx, handle, index, BufferAlias::F32);
        return is_min ? ctx.OpAtomicFMinEXT(ctx.F32[1], pointer, Scope(ctx), Semantics(ctx), value)
                      : ctx.OpAtomicFMaxEXT(ctx.F32[1], pointer, Scope(ctx), Semantics(ctx), value);
    }
    return FloatMinMaxOnBits(ctx, BufferPointer(ctx, handle, index, BufferAlias::U32), value,
                             is_min);
}

// The texel of an image atomic. Its pointer type follows the image's
// components: unsigned (float images without float atomics are declared
// so), signed, or float.
struct Texel {
    // Result of OpImageTexelPointer, to be passed straight to an atomic.
    Id pointer;
    // The scalar type the atomic must use for its result and operand; callers compare it with the
    // context's type ids to decide on bitcasts.
    Id type;
};

Texel ImageTexel(EmitContext& ctx, u32 handle, Id coords) {
    // Only the low 16 bits of the handle select the image: 0x00020005 refers to image 5.
    const EmitContext::TextureDefinition& texture = ctx.images[handle & 0xFFFF];
    Id image = texture.id;
    // In this mode the id names an array of images, so element 0 is addressed. The chain yields a
    // pointer and not a loaded image, which is what OpImageTexelPointer needs.
    if (texture.mip_mode == 1) {
        image = ctx.OpAccessChain(
            ctx.OpTypePointer(spv::StorageClass::UniformConstant, texture.image_type), image,
            {ctx.u32_zero_value});
    }
    const Id scalar = (*texture.data_types)[1];
    const Id pointer_type = scalar == ctx.S32[1]   ? ctx.image_s32
                            : scalar == ctx.F32[1] ? ctx.image_f32
                                                   : ctx.image_u32;
    // The last operand is the sample index, which must be 0 for an image that is not multisampled.
    return {ctx.OpImageTexelPointer(pointer_type, image, coords, ctx.u32_zero_value), scalar};
}

// An integer atomic on the texel, on u32 values whatever the image's
// component type.
Id ImageAtomic(EmitContext& ctx, u32 handle, Id coords, Id value, AtomicOp op) {
    const Texel texel = ImageTexel(ctx, handle, coords);
    if (texel.type == ctx.U32[1]) {
        return (ctx.*op)(ctx.U32[1], texel.pointer, Scope(ctx), Semantics(ctx), value);
    }
    // A swap only moves bits, so it also works on a float image through the bitcasts below;
    // arithmetic, comparing and bitwise integer atomics do not.
    ASSERT_MSG(texel.type == ctx.S32[1] || op == &Sirit::Module::OpAtomicExchange,
               "Integer atomic on a float image");
    // The bitcasts keep the bits, and the opcode decides how they are compared. An unsigned
    // minimum therefore stays unsigned on a signed image.
    const Id old = (ctx.*op)(texel.type, texel.pointer, Scope(ctx), Semantics(ctx),
                             ctx.OpBitcast(texel.type, value));
    return ctx.OpBitcast(ctx.U32[1], old);
}

// The path follows the declared texel type and not the profile, since the atomic has to match the
// type behind the pointer.
Id ImageFloatMinMax(EmitContext& ctx, u32 handle, Id coords, Id value, bool is_min) {
    const Texel texel = ImageTexel(ctx, handle, coords);
    if (texel.type == ctx.F32[1]) {
        return is_min ? ctx.OpAtomicFMinEXT(ctx.F32[1], texel.pointer, Scope(ctx), Semantics(ctx),
                                            value)
                      : ctx.OpAtomicFMaxEXT(ctx.F32[1], texel.pointer, Scope(ctx), Semantics(ctx),
                                            value);
    }
    // FloatMinMaxOnBits writes its atomics with an unsigned result type, so the pointer must be to
    // unsigned texels.
    ASSERT_MSG(texel.type == ctx.U32[1], "Float atomic on a signed integer image");
    return FloatMinMaxOnBits(ctx, texel.pointer, value, is_min);
}

} // namespace

// Each use defines a pair of emitters; IAdd gives EmitSharedAtomicIAdd32 and
// EmitSharedAtomicIAdd64, which differ in the is_64 flag and so in view and index shift.
#define TOVI_SHARED_ATOMIC(name, op)                                                               \
    Id EmitSharedAtomic##name##32(EmitContext & ctx, Id address, Id value) {                       \
        return SharedAtomic(ctx, address, value, false, &Sirit::Module::op);                       \
    }                                                                                              \
    Id EmitSharedAtomic##name##64(EmitContext & ctx, Id address, Id value) {                       \
        return SharedAtomic(ctx, address, value, true, &Sirit::Module::op);                        \
    }
// The views are unsigned, and signedness lies in the opcode alone: with 0xFFFFFFFF in memory and
// operand 1, SMin keeps 0xFFFFFFFF (-1) while UMin stores 1.
TOVI_SHARED_ATOMIC(IAdd, OpAtomicIAdd)
TOVI_SHARED_ATOMIC(ISub, OpAtomicISub)
TOVI_SHARED_ATOMIC(SMin, OpAtomicSMin)
TOVI_SHARED_ATOMIC(UMin, OpAtomicUMin)
TOVI_SHARED_ATOMIC(SMax, OpAtomicSMax)
TOVI_SHARED_ATOMIC(UMax, OpAtomicUMax)
TOVI_SHARED_ATOMIC(And, OpAtomicAnd)
TOVI_SHARED_ATOMIC(Or, OpAtomicOr)
TOVI_SHARED_ATOMIC(Xor, OpAtomicXor)
#undef TOVI_SHARED_ATOMIC

Id EmitSharedAtomicInc32(EmitContext& ctx, Id address, const IR::Value& limit) {
    // The limit arrives as an IR value and not as an id, so that WrappingIncDec can still
    // recognise an all-ones immediate.
    return WrappingIncDec(ctx, SharedPointer(ctx, address, false), ctx.U32[1], limit, true);
}

Id EmitSharedAtomicInc64(EmitContext& ctx, Id address, const IR::Value& limit) {
    return WrappingIncDec(ctx, SharedPointer(ctx, address, true), ctx.U64, limit, true);
}

Id EmitSharedAtomicDec32(EmitContext& ctx, Id address, const IR::Value& limit) {
    return WrappingIncDec(ctx, SharedPointer(ctx, address, false), ctx.U32[1], limit, false);
}

Id EmitSharedAtomicDec64(EmitContext& ctx, Id address, const IR::Value& limit) {
    return WrappingIncDec(ctx, SharedPointer(ctx, address, true), ctx.U64, limit, false);
}

#define TOVI_BUFFER_ATOMIC32(name, op)                                                             \
    Id EmitBufferAtomic##name##32(EmitContext & ctx, IR::Inst*, u32 handle, Id index, Id value) {  \
        return BufferAtomic32(ctx, handle, index, value, &Sirit::Module::op);                      \
    }
// Kept apart from the 32-bit macro because only the additions, minimums and maximums in the list
// below have a 64-bit form.
#define TOVI_BUFFER_ATOMIC64(name, op)                                                             \
    Id EmitBufferAtomic##name##64(EmitContext & ctx, IR::Inst*, u32 handle, Id index, Id value) {  \
        return BufferAtomic64(ctx, handle, index, value, &Sirit::Module::op);                      \
    }
TOVI_BUFFER_ATOMIC32(IAdd, OpAtomicIAdd)
TOVI_BUFFER_ATOMIC64(IAdd, OpAtomicIAdd)
TOVI_BUFFER_ATOMIC32(ISub, OpAtomicISub)
TOVI_BUFFER_ATOMIC32(SMin, OpAtomicSMin)
TOVI_BUFFER_ATOMIC64(SMin, OpAtomicSMin)
TOVI_BUFFER_ATOMIC32(UMin, OpAtomicUMin)
TOVI_BUFFER_ATOMIC64(UMin, OpAtomicUMin)
TOVI_BUFFER_ATOMIC32(SMax, OpAtomicSMax)
TOVI_BUFFER_ATOMIC64(SMax, OpAtomicSMax)
TOVI_BUFFER_ATOMIC32(UMax, OpAtomicUMax)
TOVI_BUFFER_ATOMIC64(UMax, OpAtomicUMax)
TOVI_BUFFER_ATOMIC32(And, OpAtomicAnd)
TOVI_BUFFER_ATOMIC32(Or, OpAtomicOr)
TOVI_BUFFER_ATOMIC32(Xor, OpAtomicXor)
TOVI_BUFFER_ATOMIC32(Swap, OpAtomicExchange)
#undef TOVI_BUFFER_ATOMIC32
#undef TOVI_BUFFER_ATOMIC64

Id EmitBufferAtomicInc32(EmitContext& ctx, IR::Inst*, u32 handle, Id index,
                         const IR::Value& limit) {
    const Id pointer = BufferPointer(ctx, handle, index, BufferAlias::U32);
    return WrappingIncDec(ctx, pointer, ctx.U32[1], limit, true);
}

Id EmitBufferAtomicDec32(EmitContext& ctx, IR::Inst*, u32 handle, Id index,
                         const IR::Value& limit) {
    const Id pointer = BufferPointer(ctx, handle, index, BufferAlias::U32);
    return WrappingIncDec(ctx, pointer, ctx.U32[1], limit, false);
}

// Stores `value` only if memory equals `cmp_value`. The old value is returned either way, so the
// shader learns of success by comparing it with `cmp_value`.
Id EmitBufferAtomicCmpSwap32(EmitContext& ctx, IR::Inst*, u32 handle, Id index, Id value,
                             Id cmp_value) {
    const Id pointer = BufferPointer(ctx, handle, index, BufferAlias::U32);
    return ctx.OpAtomicCompareExchange(ctx.U32[1], pointer, Scope(ctx), Semantics(ctx),
                                       Semantics(ctx), value, cmp_value);
}

// The exchange works on integers, so floats are matched by bit pattern: 0.0 in memory does not
// match a comparand of -0.0, though the two are equal as floats.
Id EmitBufferAtomicFCmpSwap32(EmitContext& ctx, IR::Inst* inst, u32 handle, Id index, Id value,
                              Id cmp_value) {
    const Id old =
        EmitBufferAtomicCmpSwap32(ctx, inst, handle, index, ctx.OpBitcast(ctx.U32[1], value),
                                  ctx.OpBitcast(ctx.U32[1], cmp_value));
    return ctx.OpBitcast(ctx.F32[1], old);
}

Id EmitBufferAtomicFMin32(EmitContext& ctx, IR::Inst*, u32 handle, Id index, Id value) {
    return BufferFloatMinMax(ctx, handle, index, value, true);
}

Id EmitBufferAtomicFMax32(EmitContext& ctx, IR::Inst*, u32 handle, Id index, Id value) {
    return BufferFloatMinMax(ctx, handle, index, value, false);
}

#define TOVI_IMAGE_ATOMIC(name, op)                                                                \
    Id EmitImageAtomic##name##32(EmitContext & ctx, IR::Inst*, u32 handle, Id coords, Id value) {  \
        return ImageAtomic(ctx, handle, coords, value, &Sirit::Module::op);                        \
    }
TOVI_IMAGE_ATOMIC(IAdd, OpAtomicIAdd)
TOVI_IMAGE_ATOMIC(SMin, OpAtomicSMin)
TOVI_IMAGE_ATOMIC(UMin, OpAtomicUMin)
TOVI_IMAGE_ATOMIC(SMax, OpAtomicSMax)
TOVI_IMAGE_ATOMIC(UMax, OpAtomicUMax)
TOVI_IMAGE_ATOMIC(And, OpAtomicAnd)
TOVI_IMAGE_ATOMIC(Or, OpAtomicOr)
TOVI_IMAGE_ATOMIC(Xor, OpAtomicXor)
TOVI_IMAGE_ATOMIC(Exchange, OpAtomicExchange)
#undef TOVI_IMAGE_ATOMIC

Id EmitImageAtomicFMin32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id value) {
    return ImageFloatMinMax(ctx, handle, coords, value, true);
}

Id EmitImageAtomicFMax32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id value) {
    return ImageFloatMinMax(ctx, handle, coords, value, false);
}

// The image increment and decrement wrap at their data operand like the
// buffer ones.
Id EmitImageAtomicInc32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords,
                        const IR::Value& limit) {
    const Texel texel = ImageTexel(ctx, handle, coords);
    // WrappingIncDec writes its load, phi and exchange with the type given here, which must be the
    // one behind the texel pointer.
    ASSERT_MSG(texel.type == ctx.U32[1], "Wrapping increment on a signed or float image");
    return WrappingIncDec(ctx, texel.pointer, ctx.U32[1], limit, true);
}

Id EmitImageAtomicDec32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords,
                        const IR::Value& limit) {
    const Texel texel = ImageTexel(ctx, handle, coords);
    ASSERT_MSG(texel.type == ctx.U32[1], "Wrapping decrement on a signed or float image");
    return WrappingIncDec(ctx, texel.pointer, ctx.U32[1], limit, false);
}

Id EmitImageAtomicCmpSwap32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id value,
                            Id cmp_value) {
    const Texel texel = ImageTexel(ctx, handle, coords);
    if (texel.type == ctx.U32[1]) {
        return ctx.OpAtomicCompareExchange(ctx.U32[1], texel.pointer, Scope(ctx), Semantics(ctx),
                                           Semantics(ctx), value, cmp_value);
    }
    // SPIR-V's compare-exchange takes integers only. On a signed image both operands are bitcast,
    // which leaves the equality test unchanged.
    ASSERT_MSG(texel.type == ctx.S32[1], "Compare-exchange on a float image");
    const Id old = ctx.OpAtomicCompareExchange(
        ctx.S32[1], texel.pointer, Scope(ctx), Semantics(ctx), Semantics(ctx),
        ctx.OpBitcast(ctx.S32[1], value), ctx.OpBitcast(ctx.S32[1], cmp_value));
    return ctx.OpBitcast(ctx.U32[1], old);
}

Id EmitDataAppend(EmitContext&, u32, u32) {
    UNREACHABLE_MSG("SPIR-V Instruction");
}

Id EmitDataConsume(EmitContext&, u32, u32) {
    UNREACHABLE_MSG("SPIR-V Instruction");
}

} // namespace Shader::Backend::SPIRV
