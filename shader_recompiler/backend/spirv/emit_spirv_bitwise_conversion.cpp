// Bit casts between floats and integers of one width, and 64-bit values
// joined from or split into 32-bit pairs.
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

// The bits pass through unchanged, with no rounding or range check: half-precision 1.0 becomes
// 0x3C00. OpBitcast demands that source and result have the same total width.
Id EmitBitCastU16F16(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.U16, value);
}

Id EmitBitCastU32F32(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.U32[1], value);
}

Id EmitBitCastF16U16(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.F16[1], value);
}

// The reverse of EmitBitCastU32F32: 0x3F800000 comes back as 1.0, not as the number 1065353216.0.
Id EmitBitCastF32U32(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.F32[1], value);
}

// OpBitcast maps component 0 to the low-order bits, so the pair (1, 2) gives 0x0000000200000001.
Id EmitPackUint2x32(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.U64, value);
}

Id EmitUnpackUint2x32(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.U32[2], value);
}

Id EmitPackDouble2x32(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.F64[1], value);
}

// Yields the raw halves of the double, low word first: 1.0 splits into (0, 0x3FF00000).
Id EmitUnpackDouble2x32(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.U32[2], value);
}

// ---- Packed formats -------------------------------------------------------
// The IR keeps the integer components of packed formats in float vectors:
// they are reinterpreted with OpBitcast. Integer packs saturate each
// component to its field, as the hardware's packing conversions and
// formatted stores do: unsigned ones to [0, 2^n - 1], signed ones to
// [-2^(n-1), 2^(n-1) - 1].

namespace {

// The vector type follows from the length of the list, so the list must have as many entries as
// the operand it is combined with.
Id F32Vector(EmitContext& ctx, std::initializer_list<f32> values) {
    std::vector<Id> constants;
    for (const f32 value : values) {
        constants.push_back(ctx.ConstF32(value));
    }
    return ctx.OpConstantComposite(ctx.F32[values.size()], constants);
}

// Component `i` of the integer vector `value` (float-typed) saturated to a
// field of `bits` bits.
Id SaturatedComponent(EmitContext& ctx, Id ints, u32 i, u32 bits, bool is_signed) {
    const Id component = ctx.OpCompositeExtract(ctx.U32[1], ints, {i});
    if (is_signed) {
        // For 10 bits the maximum is 511 and the lower bound -512; for 2 bits they are 1 and -2.
        const s32 max = static_cast<s32>((1U << (bits - 1)) - 1);
        // OpSClamp compares as signed although the operands have an unsigned type, so the bounds
        // can be passed as u32 bit patterns.
        return ctx.OpSClamp(ctx.U32[1], component, ctx.ConstU32(static_cast<u32>(-max - 1)),
                            ctx.ConstU32(static_cast<u32>(max)));
    }
    // The component is compared as unsigned, so 0xFFFFFFFF becomes 1023 in a 10-bit field. `bits`
    // must stay below 32 here, or the shift is undefined.
    return ctx.OpUMin(ctx.U32[1], component, ctx.ConstU32((1U << bits) - 1));
}

// Components of `value` (F32xN holding integers) saturated and inserted at
// the given widths from bit 0 upwards; the widths add up to 32, so the later
// fields cover every bit of the first component above its own field.
Id PackFields(EmitContext& ctx, Id value, std::initializer_list<u32> widths, bool is_signed) {
    // Undoes the float typing of the IR value. The bits are the integers themselves, so a numeric
    // conversion would destroy them.
    const Id ints = ctx.OpBitcast(ctx.U32[widths.size()], value);
    Id packed{};
    u32 offset = 0;
    u32 i = 0;
    for (const u32 bits : widths) {
        const Id field = SaturatedComponent(ctx, ints, i, bits, is_signed);
        // The first field becomes the base word without masking. A signed -1 in it is 0xFFFFFFFF,
        // and inserting 5 as the second of two 16-bit fields then gives 0x0005FFFF. Widths adding
        // up to less than 32 would leave its sign bits in the top of the word.
        packed = i == 0 ? field
                        : ctx.OpBitFieldInsert(ctx.U32[1], packed, field, ctx.ConstU32(offset),
                                               ctx.ConstU32(bits));
        offset += bits;
        ++i;
    }
    return packed;
}

// Cuts the fields from bit 0 upwards, in the order PackFields writes them. The signed extract
// copies a field's top bit upwards, so 0x3FF in 10 bits reads as -1, while the unsigned one gives
// 1023.
Id UnpackFields(EmitContext& ctx, Id value, std::initializer_list<u32> widths, bool is_signed) {
    std::vector<Id> fields;
    u32 offset = 0;
    for (const u32 bits : widths) {
        fields.push_back(is_signed ? ctx.OpBitFieldSExtract(ctx.U32[1], value, ctx.ConstU32(offset),
                                                            ctx.ConstU32(bits))
                                   : ctx.OpBitFieldUExtract(ctx.U32[1], value, ctx.ConstU32(offset),
                                                            ctx.ConstU32(bits)));
        offset += bits;
    }
    const Id vector = ctx.OpCompositeConstruct(ctx.U32[widths.size()], fields);
    // The integers go back float-typed, so a caller that wants to calculate with them must cast to
    // U32 first, as the 2_10_10_10 Unorm and Snorm unpackers do.
    return ctx.OpBitcast(ctx.F32[widths.size()], vector);
}

} // namespace

// The extended instruction clamps, scales and rounds by itself, so the value needs no preparation.
// Component 0 lands in the low half of the word.
Id EmitPackUnorm2x16(EmitContext& ctx, Id value) {
    return ctx.OpPackUnorm2x16(ctx.U32[1], value);
}

Id EmitUnpackUnorm2x16(EmitContext& ctx, Id value) {
    return ctx.OpUnpackUnorm2x16(ctx.F32[2], value);
}

Id EmitPackSnorm2x16(EmitContext& ctx, Id value) {
    return ctx.OpPackSnorm2x16(ctx.U32[1], value);
}

Id EmitUnpackSnorm2x16(EmitContext& ctx, Id value) {
    return ctx.OpUnpackSnorm2x16(ctx.F32[2], value);
}

Id EmitPackHalf2x16(EmitContext& ctx, Id value) {
    return ctx.OpPackHalf2x16(ctx.U32[1], value);
}

Id EmitUnpackHalf2x16(EmitContext& ctx, Id value) {
    return ctx.OpUnpackHalf2x16(ctx.F32[2], value);
}

Id EmitPackUnorm4x8(EmitContext& ctx, Id value) {
    return ctx.OpPackUnorm4x8(ctx.U32[1], value);
}

Id EmitUnpackUnorm4x8(EmitContext& ctx, Id value) {
    return ctx.OpUnpackUnorm4x8(ctx.F32[4], value);
}

Id EmitPackSnorm4x8(EmitContext& ctx, Id value) {
    return ctx.OpPackSnorm4x8(ctx.U32[1], value);
}

Id EmitUnpackSnorm4x8(EmitContext& ctx, Id value) {
    return ctx.OpUnpackSnorm4x8(ctx.F32[4], value);
}

Id EmitPackUint2x16(EmitContext& ctx, Id value) {
    return PackFields(ctx, value, {16, 16}, false);
}

Id EmitUnpackUint2x16(EmitContext& ctx, Id value) {
    return UnpackFields(ctx, value, {16, 16}, false);
}

Id EmitPackSint2x16(EmitContext& ctx, Id value) {
    return PackFields(ctx, value, {16, 16}, true);
}

Id EmitUnpackSint2x16(EmitContext& ctx, Id value) {
    return UnpackFields(ctx, value, {16, 16}, true);
}

Id EmitPackUint4x8(EmitContext& ctx, Id value) {
    return PackFields(ctx, value, {8, 8, 8, 8}, false);
}

Id EmitUnpackUint4x8(EmitContext& ctx, Id value) {
    return UnpackFields(ctx, value, {8, 8, 8, 8}, false);
}

Id EmitPackSint4x8(EmitContext& ctx, Id value) {
    return PackFields(ctx, value, {8, 8, 8, 8}, true);
}

Id EmitUnpackSint4x8(EmitContext& ctx, Id value) {
    return UnpackFields(ctx, value, {8, 8, 8, 8}, true);
}

// The widths run from the low end: three 10-bit components fill bits 0 to 29 and the fourth takes
// bits 30 and 31.
Id EmitPackUint2_10_10_10(EmitContext& ctx, Id value) {
    return PackFields(ctx, value, {10, 10, 10, 2}, false);
}

Id EmitUnpackUint2_10_10_10(EmitContext& ctx, Id value) {
    return UnpackFields(ctx, value, {10, 10, 10, 2}, false);
}

Id EmitPackSint2_10_10_10(EmitContext& ctx, Id value) {
    return PackFields(ctx, value, {10, 10, 10, 2}, true);
}

Id EmitUnpackSint2_10_10_10(EmitContext& ctx, Id value) {
    return UnpackFields(ctx, value, {10, 10, 10, 2}, true);
}

Id EmitPackUnorm2_10_10_10(EmitContext& ctx, Id value) {
    // Clamping has to come first, because OpConvertFToU is undefined for values the integer type
    // cannot hold.
    const Id clamped =
        ctx.OpFClamp(ctx.F32[4], value, F32Vector(ctx, {0, 0, 0, 0}), F32Vector(ctx, {1, 1, 1, 1}));
    const Id scaled = ctx.OpFMul(ctx.F32[4], clamped, F32Vector(ctx, {1023, 1023, 1023, 3}));
    // 0.5 scales to 511.5 and rounds to the even 512; in the 2-bit field it scales to 1.5 and
    // gives 2. Without this step the conversion would truncate them to 511 and 1.
    const Id rounded = ctx.OpRoundEven(ctx.F32[4], scaled);
    const Id ints = ctx.OpConvertFToU(ctx.U32[4], rounded);
    // The integer packer expects float-typed integers, hence the cast. Its own saturation changes
    // nothing, as the fields are already in range.
    return EmitPackUint2_10_10_10(ctx, ctx.OpBitcast(ctx.F32[4], ints));
}

Id EmitUnpackUnorm2_10_10_10(EmitContext& ctx, Id value) {
    const Id ints = ctx.OpBitcast(ctx.U32[4], EmitUnpackUint2_10_10_10(ctx, value));
    const Id floats = ctx.OpConvertUToF(ctx.F32[4], ints);
    return ctx.OpFDiv(ctx.F32[4], floats, F32Vector(ctx, {1023, 1023, 1023, 3}));
}

Id EmitPackSnorm2_10_10_10(EmitContext& ctx, Id value) {
    const Id clamped = ctx.OpFClamp(ctx.F32[4], value, F32Vector(ctx, {-1, -1, -1, -1}),
                                    F32Vector(ctx, {1, 1, 1, 1}));
    // Scaling by 511 keeps the ends symmetric: 1.0 packs as 511 and -1.0 as -511.
    const Id scaled = ctx.OpFMul(ctx.F32[4], clamped, F32Vector(ctx, {511, 511, 511, 1}));
    const Id rounded = ctx.OpRoundEven(ctx.F32[4], scaled);
    const Id ints = ctx.OpConvertFToS(ctx.U32[4], rounded);
    return EmitPackSint2_10_10_10(ctx, ctx.OpBitcast(ctx.F32[4], ints));
}

Id EmitUnpackSnorm2_10_10_10(EmitContext& ctx, Id value) {
    // The unpacker has already sign-extended the fields, so the signed conversion sees whole
    // 32-bit integers.
    const Id ints = ctx.OpBitcast(ctx.U32[4], EmitUnpackSint2_10_10_10(ctx, value));
    const Id floats = ctx.OpConvertSToF(ctx.F32[4], ints);
    return ctx.OpFDiv(ctx.F32[4], floats, F32Vector(ctx, {511, 511, 511, 1}));
}

Id EmitPackUfloat10_11_11(EmitContext& ctx, Id value) {
    const Id x = ctx.OpCompositeExtract(ctx.F32[1], value, {0U});
    const Id y = ctx.OpCompositeExtract(ctx.F32[1], value, {1U});
    const Id z = ctx.OpCompositeExtract(ctx.F32[1], value, {2U});
    const Id a = ctx.OpFunctionCall(ctx.U32[1], ctx.f32_to_uf11, {x});
    const Id b = ctx.OpFunctionCall(ctx.U32[1], ctx.f32_to_uf11, {y});
    const Id c = ctx.OpFunctionCall(ctx.U32[1], ctx.f32_to_uf10, {z});
    // x keeps bits 0 to 10, y takes 11 to 21 and z takes 22 to 31, so the two inserts replace
    // every bit above x's field.
    const Id ab = ctx.OpBitFieldInsert(ctx.U32[1], a, b, ctx.ConstU32(11U), ctx.ConstU32(11U));
    return ctx.OpBitFieldInsert(ctx.U32[1], ab, c, ctx.ConstU32(22U), ctx.ConstU32(10U));
}

Id EmitUnpackUfloat10_11_11(EmitContext& ctx, Id value) {
    const auto field = [&](u32 offset, u32 count) {
        return ctx.OpBitFieldUExtract(ctx.U32[1], value, ctx.ConstU32(offset), ctx.ConstU32(count));
    };
    const Id x = ctx.OpFunctionCall(ctx.F32[1], ctx.uf11_to_f32, {field(0, 11)});
    const Id y = ctx.OpFunctionCall(ctx.F32[1], ctx.uf11_to_f32, {field(11, 11)});
    const Id z = ctx.OpFunctionCall(ctx.F32[1], ctx.uf10_to_f32, {field(22, 10)});
    return ctx.OpCompositeConstruct(ctx.F32[3], {x, y, z});
}

} // namespace Shader::Backend::SPIRV
