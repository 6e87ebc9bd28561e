// Reads of the execution context (user data, constants, built-in values) and
// the raw buffer loads and stores.
#include <bit>
#include <mutex>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/ir/microinstruction.h"

namespace Shader::Backend::SPIRV {

namespace {

using BufferAlias = EmitContext::BufferAlias;

// The element index plus the buffer's offset in the access's unit.
Id OffsetIndex(EmitContext& ctx, Id offset, Id index) {
    // An empty Id stands for a buffer without an offset; the index is then used as it is and no
    // addition is emitted.
    return offset ? ctx.OpIAdd(ctx.U32[1], index, offset) : index;
}

// `member` is the 32-bit zero, or the 64-bit one for the 64-bit view.
Id ElementPointer(EmitContext& ctx, const EmitContext::BufferView& view, Id member, Id index) {
    // The first index selects the member of the block, the second the element of the array inside
    // it.
    return ctx.OpAccessChain(view.pointer_type, view.variable, {member, index});
}

// One element of `alias` at `index` (already offset).
Id LoadElement(EmitContext& ctx, u32 handle, BufferAlias alias, Id type, Id index) {
    // The alias decides the unit of `index`: bytes for U8, 16-bit words for U16 and dwords for U32
    // and F32. An index offset in another unit would read the wrong place.
    const auto& view = ctx.buffers[handle][alias];
    return ctx.OpLoad(type, ElementPointer(ctx, view, ctx.u32_zero_value, index));
}

void StoreElement(EmitContext& ctx, u32 handle, BufferAlias alias, Id index, Id value) {
    // The stored value must already have the element type of the alias, since nothing is converted
    // here.
    const auto& view = ctx.buffers[handle][alias];
    ctx.OpStore(ElementPointer(ctx, view, ctx.u32_zero_value, index), value);
}

// What a GPU-direct variant does for the loads of one buffer: bound them by
// the size its record gives, read through its translated device address,
// and with the comparison also read the bound buffer and report differences.
struct NativeRoute {
    // Results at or past the recorded size are replaced by zero.
    bool bounded{};
    // Set only together with `bounded`; the returned value then comes from the device address.
    bool device{};
    // Set only together with `device`; the bound buffer's value then serves the report and is not
    // returned.
    bool compare{};
    // False only when the device address replaces the bound buffer outright. The loaders then
    // leave their `bound` id empty and test for that later.
    [[nodiscard]] bool LoadsBound() const {
        return !device || compare;
    }
};

// Decides at emit time, from the ids and flags the context holds, so the choice puts no branch
// into the shader. The flags build on each other: `compare` implies `device`, and `device` implies
// `bounded`. The loaders depend on this when they return early.
NativeRoute RouteOf(const EmitContext& ctx, u32 handle) {
    NativeRoute route;
    // The handle is tested first because it indexes native_buffers. With any of these conditions
    // met, the default route stays: a plain load from the bound buffer.
    if (handle >= Shader::Native::MaxBuffers || !ctx.native_records ||
        !ctx.native_buffers[handle].size_dwords) {
        return route;
    }
    route.bounded = true;
    route.device = ctx.page_table && ctx.native_buffers[handle].pt_dev_address;
    route.compare = route.device && ctx.page_table_report && ctx.native_pt_report;
    return route;
}

// The dword holding byte `offset` of the buffer through its device address
// (rounded down to `alignment`); `shift` receives the bit position of the
// byte within the dword when asked for.
Id NativeDevLoadDword(EmitContext& ctx, u32 handle, Id offset, u32 alignment, Id* shift = nullptr) {
    // `alignment` must be a power of two for the mask to work: with 2, a base ending in 0x3 is
    // rounded down to 0x2, and with 1 it stays unchanged.
    const Id base = ctx.OpBitwiseAnd(ctx.U64, ctx.native_buffers[handle].pt_dev_address,
                                     ctx.ConstU64(~u64{alignment - 1}));
    // The offset is widened before the addition, so a carry out of the low 32 bits reaches the
    // upper half of the address.
    const Id address = ctx.OpIAdd(ctx.U64, base, ctx.OpUConvert(ctx.U64, offset));
    // The shift comes from the final address and not from the offset, because the base itself may
    // lie inside a dword. An address ending in binary 11 gives 3 * 8 = 24.
    if (shift != nullptr) {
        *shift = ctx.OpShiftLeftLogical(
            ctx.U32[1],
            ctx.OpBitwiseAnd(ctx.U32[1], ctx.OpUConvert(ctx.U32[1], address), ctx.ConstU32(3U)),
            ctx.ConstU32(3U));
    }
    // The load fetches a whole dword, so the two low address bits are cleared; a narrow caller
    // recovers its position from `shift`.
    return ctx.LoadDeviceU32(ctx.OpBitwiseAnd(ctx.U64, address, ctx.ConstU64(~u64{3})));
}

// ok = in bounds and the translation usable.
Id DeviceOk(EmitContext& ctx, u32 handle, Id in_bounds) {
    // The in-bounds test alone is not enough: the translated address also carries a flag that
    // marks it as unusable, and either failure makes the callers return zero.
    return ctx.OpLogicalAnd(ctx.U1[1], in_bounds,
                            ctx.OpLogicalNot(ctx.U1[1], ctx.native_buffers[handle].pt_invalid));
}

// An 8- or 16-bit element (log2 of its bytes `w`) through the device
// address, as a u32; reported against the bound buffer's value when given.
Id NativeDevLoadNarrow(EmitContext& ctx, u32 handle, Id index, Id in_bounds, u32 w,
                       Id bound_value) {
    const Id ok = DeviceOk(ctx, handle, in_bounds);
    // The load below is emitted without a branch, so a failed test must not feed an arbitrary
    // index into the address. The offset falls back to 0 and the result is replaced afterwards.
    const Id offset =
        ctx.OpSelect(ctx.U32[1], ok, ctx.OpShiftLeftLogical(ctx.U32[1], index, ctx.ConstU32(w)),
                     ctx.u32_zero_value);
    Id shift{};
    // Aligning the base to the element size keeps an element within one dword. For w = 1 the
    // address is even, so the shift is 0 or 16 and all 16 bits fit.
    const Id dword = NativeDevLoadDword(ctx, handle, offset, 1U << w, &shift);
    // 8 << w is the field width: 8 bits for w = 0 and 16 for w = 1. The extract zero-extends the
    // element.
    const Id value = ctx.OpSelect(
        ctx.U32[1], ok, ctx.OpBitFieldUExtract(ctx.U32[1], dword, shift, ctx.ConstU32(8U << w)),
        ctx.u32_zero_value);
    // The id is empty unless the route compares.
    if (bound_value) {
        ctx.NativePtMismatch(handle, index, value, bound_value, 8U << w, false);
    }
    return value;
}

// One 32-bit element: `element` is the index before the buffer's offset,
// `index` after it.
Id LoadDword(EmitContext& ctx, u32 handle, Id element, Id index, BufferAlias alias, Id scalar_type,
             bool scalar_access) {
    // The value comes from the bound buffer, from the bound buffer with a bounds check, or from
    // the device address, and each case returns as soon as its route is satisfied.
    const NativeRoute route = RouteOf(ctx, handle);
    Id bound{};
    if (route.LoadsBound()) {
        bound = LoadElement(ctx, handle, alias, scalar_type, index);
    }
    // An unbounded route has no device address either, so `bound` is certain to be loaded here.
    if (!route.bounded) {
        return bound;
    }
    const bool is_float = alias == BufferAlias::F32;
    // The test takes the index before the buffer's offset, because the size counts from the start
    // of the buffer. A size of 16 admits elements 0 to 15, and a size of 0 admits none.
    const Id in_bounds =
        ctx.OpULessThan(ctx.U1[1], element, ctx.native_buffers[handle].size_dwords);
    if (bound) {
        // OpSelect needs both choices in the result type, hence a zero that matches the alias.
        bound = ctx.OpSelect(scalar_type, in_bounds, bound,
                             is_float ? ctx.f32_zero_value : ctx.u32_zero_value);
    }
    if (!route.device) {
        return bound;
    }
    const Id ok = DeviceOk(ctx, handle, in_bounds);
    // A dword index times four is the byte offset. When the test fails it becomes 0, and the
    // select on the value below hides what was read there.
    const Id offset =
        ctx.OpSelect(ctx.U32[1], ok, ctx.OpShiftLeftLogical(ctx.U32[1], element, ctx.ConstU32(2U)),
                     ctx.u32_zero_value);
    const Id value = ctx.OpSelect(ctx.U32[1], ok, NativeDevLoadDword(ctx, handle, offset, 4),
                                  ctx.u32_zero_value);
    if (route.compare) {
        // Differences are judged on raw bits, so a float read from the bound buffer is cast to u32
        // first. The index passed on is the one before the buffer's offset.
        ctx.NativePtMismatch(handle, element, value,
                             is_float ? ctx.OpBitcast(ctx.U32[1], bound) : bound, 32,
                             scalar_access);
    }
    // The device path works in u32 throughout; float callers get the same bits under the float
    // type.
    return is_float ? ctx.OpBitcast(ctx.F32[1], value) : value;
}

// An 8- or 16-bit element (log2 of its bytes `w`) at `element`.
Id LoadNarrow(EmitContext& ctx, u32 handle, Id element, Id index, BufferAlias alias, Id type,
              Id zero, u32 w) {
    const NativeRoute route = RouteOf(ctx, handle);
    Id bound{};
    if (route.LoadsBound()) {
        bound = LoadElement(ctx, handle, alias, type, index);
    }
    if (!route.bounded) {
        return bound;
    }
    // The size is turned into whole elements to match the unit of `element`. With 7 bytes and w =
    // 1 it becomes 3, so element 3, which would need bytes 6 and 7, is out of range.
    Id size = ctx.native_buffers[handle].size_bytes;
    if (w != 0) {
        size = ctx.OpShiftRightLogical(ctx.U32[1], size, ctx.ConstU32(w));
    }
    const Id in_bounds = ctx.OpULessThan(ctx.U1[1], element, size);
    if (bound) {
        // `zero` must have the narrow type, because the select happens before any widening.
        bound = ctx.OpSelect(type, in_bounds, bound, zero);
    }
    if (!route.device) {
        return bound;
    }
    // Comparing implies that the bound value was loaded. It is widened since the device path and
    // the report work with u32 values.
    const Id bound_u32 = route.compare ? ctx.OpUConvert(ctx.U32[1], bound) : Id{};
    // The device value already fits the narrow type after its bit-field extract, so this
    // conversion only changes the type.
    return ctx.OpUConvert(type, NativeDevLoadNarrow(ctx, handle, element, in_bounds, w, bound_u32));
}

// N consecutive 32-bit elements joined into a vector (N 1: the scalar).
template <u32 N>
Id LoadDwords(EmitContext& ctx, u32 handle, Id address, BufferAlias alias, Id scalar_type,
              Id vector_type) {
    // `address` counts dwords here, not bytes. `index` adds the buffer's own offset and addresses
    // the binding, while `address` is kept for the bounds test.
    const Id index = OffsetIndex(ctx, ctx.buffers[handle].offset_dwords, address);
    // A single element is returned as a scalar, so `vector_type` is unused and callers pass an
    // empty Id.
    if constexpr (N == 1) {
        return LoadDword(ctx, handle, address, index, alias, scalar_type, false);
    } else {
        // The wrap check below costs instructions and matters only where the unshifted index is
        // compared with a size.
        const bool bounded = RouteOf(ctx, handle).bounded;
        std::array<Id, N> components;
        for (u32 i = 0; i < N; ++i) {
            const Id element = i == 0 ? index : ctx.OpIAdd(ctx.U32[1], index, ctx.ConstU32(i));
            // Both indices advance together: `element` addresses the bound buffer and `unshifted`
            // is tested against the size.
            Id unshifted = i == 0 ? address : ctx.OpIAdd(ctx.U32[1], address, ctx.ConstU32(i));
            // With address 0xFFFFFFFE and i = 2 the sum wraps to 0, which is less than the
            // address, so 0xFFFFFFFF is used instead. No 32-bit size is greater than that, so the
            // bounds test fails as intended.
            if (i != 0 && bounded) {
                // A component past index 2^32 - 1 is out of range; it never
                // wraps round to the buffer's first element.
                unshifted = ctx.OpSelect(ctx.U32[1], ctx.OpULessThan(ctx.U1[1], unshifted, address),
                                         ctx.ConstU32(~0U), unshifted);
            }
            // Each component is tested by itself: a four-component load starting two dwords before
            // the end returns two real values and two zeros.
            components[i] = LoadDword(ctx, handle, unshifted, element, alias, scalar_type, false);
        }
        return ctx.OpCompositeConstruct(vector_type, components);
    }
}

template <u32 N>
void StoreDwords(EmitContext& ctx, u32 handle, Id address, BufferAlias alias, Id scalar_type,
                 Id value) {
    // Stores write through the bound buffer's view; the native routes apply to loads alone. As in
    // LoadDwords, the address counts dwords.
    const Id index = OffsetIndex(ctx, ctx.buffers[handle].offset_dwords, address);
    if constexpr (N == 1) {
        StoreElement(ctx, handle, alias, index, value);
    } else {
        // The vector is taken apart and written as separate dwords, since the view's array holds
        // scalars.
        for (u32 i = 0; i < N; ++i) {
            const Id element = i == 0 ? index : ctx.OpIAdd(ctx.U32[1], index, ctx.ConstU32(i));
            StoreElement(ctx, handle, alias, element,
                         ctx.OpCompositeExtract(scalar_type, value, {i}));
        }
    }
}

} // namespace

Id EmitGetUserData(EmitContext& ctx, IR::ScalarReg reg) {
    const u32 bit = static_cast<u32>(reg) % 32;
    // Only registers set in ud_mask occupy a word, so a register's position is the number of mask
    // bits below its own. With mask 0b10110 and register 4, bits 1 and 2 lie below it, giving
    // position 2 after this stage's first word.
    const u32 index = ctx.bindings->user_data +
                      static_cast<u32>(std::popcount(ctx.info.ud_mask & ((1U << bit) - 1)));
    Id value{};
    if (ctx.native_records) {
        // The draw's record, unless the native table overrides the word.
        ASSERT_MSG(index < Shader::Native::MaxUserData, "User-data word {} beyond the record",
                   index);
        // User data occupies consecutive words of the record, so the packed index is added
        // directly to the first one.
        value = ctx.NativeRecordLoad(Shader::Native::Record::UserData + index);
        if (ctx.native_table) {
            // Bit n of the mask belongs to packed word n, not to register n. Both the record word
            // and the override are loaded, and the select picks one without a branch.
            const Id mask = ctx.NativeTableLoad(Shader::Native::Table::UserDataOverrideMask);
            const Id bit = ctx.OpBitwiseAnd(
                ctx.U32[1], ctx.OpShiftRightLogical(ctx.U32[1], mask, ctx.ConstU32(index)),
                ctx.u32_one_value);
            value = ctx.OpSelect(
                ctx.U32[1], ctx.OpINotEqual(ctx.U1[1], bit, ctx.u32_zero_value),
                ctx.NativeTableLoad(Shader::Native::Table::UserDataOverride + index), value);
        }
    } else {
        // Push constants hold the words in groups of four: index 6 is component 2 of the second
        // group after UdRegsIndex.
        const Id pointer_type = ctx.OpTypePointer(spv::StorageClass::PushConstant, ctx.U32[1]);
        const Id pointer = ctx.OpAccessChain(
            pointer_type, ctx.push_data_block,
            {ctx.ConstU32(PushData::UdRegsIndex + index / 4), ctx.ConstU32(index % 4)});
        value = ctx.OpLoad(ctx.U32[1], pointer);
    }
    // The debug name uses the register number, not the packed index, so it can be matched with the
    // program's registers.
    ctx.Name(value, fmt::format("ud_{}", static_cast<u32>(reg)));
    return value;
}

Id EmitReadConst(EmitContext& ctx, IR::Inst* inst, Id base, Id offset) {
    // The instruction's flags carry a dword position in the flat buffer; 0 means that there is
    // none to pass on when reads go through the helper functions.
    const u32 flatbuf_dword = inst->Flags();
    // Without helper functions the flat buffer is the only source, so base and offset are ignored
    // and position 0 is an ordinary position.
    if (!ctx.info.has_readconst) {
        return ctx.EmitFlatbufferLoad(ctx.ConstU32(flatbuf_dword));
    }
    // A known position goes to the helper as a third argument beside the address. The dynamic
    // helper below gets the address alone.
    if (flatbuf_dword != 0) {
        ASSERT(ctx.read_const);
        return ctx.OpFunctionCall(ctx.U32[1], ctx.read_const,
                                  {base, offset, ctx.ConstU32(flatbuf_dword)});
    }
    ASSERT(ctx.read_const_dynamic);
    return ctx.OpFunctionCall(ctx.U32[1], ctx.read_const_dynamic, {base, offset});
}

Id EmitReadConstBuffer(EmitContext& ctx, u32 handle, Id index) {
    // Both indices are handed on: the shifted one reads the binding, the original one is tested
    // against the size. The final `true` marks a scalar access and affects only the mismatch
    // report.
    const Id element = OffsetIndex(ctx, ctx.buffers[handle].offset_dwords, index);
    return LoadDword(ctx, handle, index, element, BufferAlias::U32, ctx.U32[1], true);
}

namespace {

// Component `comp` of an attribute record's variable (the variable itself
// when it has one component).
Id RecordPointer(EmitContext& ctx, const EmitContext::AttributeRecord& record, u32 comp) {
    // A scalar variable has no components to index, so an access chain into it would be invalid
    // SPIR-V.
    if (record.num_components < 2) {
        return record.Variable();
    }
    return ctx.OpAccessChain(record.pointer_type, record.Variable(), {ctx.ConstU32(comp)});
}

// Component `comp` of a built-in vector input.
Id LoadInputComponent(EmitContext& ctx, Id variable, u32 comp) {
    // An id of 0 means the variable was not declared for this program.
    ASSERT_MSG(variable.value != 0, "Built-in input read without its variable");
    return ctx.OpLoad(ctx.F32[1], ctx.OpAccessChain(ctx.input_f32, variable, {ctx.ConstU32(comp)}));
}

Id LoadBuiltIn(EmitContext& ctx, Id variable) {
    // Suits inputs declared as a single u32; vector built-ins such as the workgroup id are loaded
    // by their own cases.
    ASSERT_MSG(variable.value != 0, "Built-in input read without its variable");
    return ctx.OpLoad(ctx.U32[1], variable);
}

// A barycentric input: the KHR built-ins have a third component in front
// of the two the program reads.
Id LoadBarycentric(EmitContext& ctx, Id variable, u32 comp) {
    // With the KHR built-ins, component 0 of the program reads component 1 of the variable and 1
    // reads 2. If the explicit vertex parameter extension is supported, the component is used
    // unchanged.
    return LoadInputComponent(ctx, variable,
                              comp + (ctx.profile.supports_fragment_shader_barycentric &&
                                              !ctx.profile.supports_explicit_vertex_parameter
                                          ? 1
                                          : 0));
}

} // namespace

Id EmitGetAttribute(EmitContext& ctx, IR::Attribute attr, u32 comp, u32 index) {
    // In a geometry program `index` names a vertex of the input primitive, so it must be below the
    // primitive's vertex count.
    ASSERT_MSG(ctx.l_stage != LogicalStage::Geometry || index < ctx.input_vertices,
               "Geometry input vertex {} of a primitive of {}", index, ctx.input_vertices);
    // Parameters are numbered consecutively from Param0, so the difference is the slot in
    // input_attributes.
    if (IR::IsParam(attr)) {
        const u32 param = static_cast<u32>(attr) - static_cast<u32>(IR::Attribute::Param0);
        const EmitContext::AttributeRecord& record = ctx.input_attributes[param];
        // A pulled attribute is already a value and not a variable, so it is extracted rather than
        // loaded. This must come before the check for a declared input, which it does not need.
        if (ctx.l_stage == LogicalStage::Vertex && ctx.pulled_attributes[param].value != 0) {
            // Pulled by the prologue from the draw's vertex data.
            const Id value =
                ctx.OpCompositeExtract(record.component_type, ctx.pulled_attributes[param], {comp});
            return record.is_integer ? ctx.OpBitcast(ctx.F32[1], value) : value;
        }
        ASSERT_MSG(record.Variable().value != 0, "{} read without an input", attr);
        Id value{};
        // Per-vertex inputs have two forms. Either the three vertices' values are already held in
        // `ids` and a component is extracted, or the variable is an array indexed by vertex and
        // then component.
        if (record.is_per_vertex) {
            ASSERT(record.num_components >= 2);
            ASSERT(index < 3 || !record.has_vertex_values);
            if (record.has_vertex_values) {
                value = ctx.OpCompositeExtract(record.component_type, record.ids[index], {comp});
            } else {
                value = ctx.OpLoad(record.component_type,
                                   ctx.OpAccessChain(record.pointer_type, record.Variable(),
                                                     {ctx.ConstU32(index), ctx.ConstU32(comp)}));
            }
        } else {
            ASSERT(!record.has_vertex_values);
            // A plain input has one value for the whole invocation, so a request for another
            // vertex cannot be met.
            ASSERT_MSG(index == 0, "{} read at vertex {} from an input that is not per vertex",
                       attr, index);
            value = ctx.OpLoad(record.component_type, RecordPointer(ctx, record, comp));
        }
        // The IR reads attributes as floats; integer inputs keep their bits and only change type,
        // so the program can still use them as integers.
        return record.is_integer ? ctx.OpBitcast(ctx.F32[1], value) : value;
    }
    switch (attr) {
    case IR::Attribute::Position0:
        ASSERT(ctx.l_stage == LogicalStage::Geometry);
        // The chain goes through the vertex, then member 0 of the block, which is the position,
        // and then the component.
        return ctx.OpLoad(ctx.F32[1], ctx.OpAccessChain(ctx.input_f32, ctx.gl_in,
                                                        {ctx.ConstU32(index), ctx.u32_zero_value,
                                                         ctx.ConstU32(comp)}));
    case IR::Attribute::FragCoord:
        return LoadInputComponent(ctx, ctx.frag_coord, comp);
    case IR::Attribute::BaryCoordNoPersp:
        return LoadBarycentric(ctx, ctx.bary_coord_nopersp, comp);
    case IR::Attribute::BaryCoordNoPerspSample:
        return LoadBarycentric(ctx, ctx.bary_coord_nopersp_sample, comp);
    case IR::Attribute::BaryCoordSmooth:
        return LoadBarycentric(ctx, ctx.bary_coord_smooth, comp);
    case IR::Attribute::BaryCoordSmoothCentroid:
        return LoadBarycentric(ctx, ctx.bary_coord_smooth_centroid, comp);
    case IR::Attribute::BaryCoordSmoothSample:
        return LoadBarycentric(ctx, ctx.bary_coord_smooth_sample, comp);
    case IR::Attribute::TessellationEvaluationPointU:
        // U and V are separate attributes in the IR but components 0 and 1 of one variable, so
        // `comp` is ignored.
        return LoadInputComponent(ctx, ctx.tess_coord, 0);
    case IR::Attribute::TessellationEvaluationPointV:
        return LoadInputComponent(ctx, ctx.tess_coord, 1);
    default:
        UNREACHABLE_MSG("Read attribute {}", attr);
    }
}

Id EmitGetAttributeU32(EmitContext& ctx, IR::Attribute attr, u32 comp) {
    switch (attr) {
    case IR::Attribute::RenderTargetIndex:
        return LoadBuiltIn(ctx, ctx.input_layer);
    case IR::Attribute::VertexId:
        return LoadBuiltIn(ctx, ctx.vertex_index);
    case IR::Attribute::PrimitiveId:
        return LoadBuiltIn(ctx, ctx.primitive_id);
    case IR::Attribute::InstanceId:
        return LoadBuiltIn(ctx, ctx.instance_index);
    case IR::Attribute::IsFrontFace:
        ASSERT_MSG(ctx.front_facing.value != 0, "Built-in input read without its variable");
        // A SPIR-V boolean has no defined bit pattern and cannot be cast, so it is turned into 1
        // or 0 with a select.
        return ctx.OpSelect(ctx.U32[1], ctx.OpLoad(ctx.U1[1], ctx.front_facing), ctx.u32_one_value,
                            ctx.u32_zero_value);
    case IR::Attribute::SampleIndex:
        return LoadBuiltIn(ctx, ctx.sample_id);
    case IR::Attribute::WorkgroupId:
        // The variable is a vector of three; it is loaded whole and the wanted dimension
        // extracted.
        return ctx.OpCompositeExtract(ctx.U32[1], ctx.OpLoad(ctx.U32[3], ctx.workgroup_id), {comp});
    case IR::Attribute::WorkgroupIndex:
        // This is already a value held by the context, so no load is emitted.
        return ctx.workgroup_index;
    case IR::Attribute::LocalInvocationId:
        return ctx.OpCompositeExtract(ctx.U32[1], ctx.OpLoad(ctx.U32[3], ctx.local_invocation_id),
                                      {comp});
    case IR::Attribute::InvocationId:
        ASSERT(ctx.l_stage == LogicalStage::TessellationControl ||
               ctx.l_stage == LogicalStage::Geometry);
        return LoadBuiltIn(ctx, ctx.invocation_id);
    case IR::Attribute::PatchVertices:
        ASSERT(ctx.l_stage == LogicalStage::TessellationControl);
        return LoadBuiltIn(ctx, ctx.patch_vertices);
    case IR::Attribute::PackedHullInvocationInfo:
        ASSERT(ctx.l_stage == LogicalStage::TessellationControl);
        // A passthrough hull program gets 0 in place of the shifted invocation number.
        if (ctx.runtime_info.hs_info.IsPassthrough()) {
            return ctx.u32_zero_value;
        }
        // The invocation number is placed from bit 8 upwards: invocation 3 gives 0x300, with the
        // low eight bits zero.
        return ctx.OpShiftLeftLogical(ctx.U32[1], LoadBuiltIn(ctx, ctx.invocation_id),
                                      ctx.ConstU32(8U));
    default:
        UNREACHABLE_MSG("Read U32 attribute {}", attr);
    }
}

void EmitSetAttribute(EmitContext& ctx, IR::Attribute attr, Id value, u32 comp) {
    const auto store_record = [&](const EmitContext::AttributeRecord& record) {
        ASSERT_MSG(record.Variable().value != 0, "{} written without an output", attr);
        // The value arrives as a float; for an integer output its bits are reinterpreted,
        // mirroring the cast in EmitGetAttribute.
        const Id stored = record.is_integer ? ctx.OpBitcast(record.component_type, value) : value;
        ctx.OpStore(RecordPointer(ctx, record, comp), stored);
    };
    // Render targets are numbered from 0 in the enumeration, so the attribute itself is the index
    // into frag_outputs.
    if (IR::IsMrt(attr)) {
        return store_record(ctx.frag_outputs[static_cast<u32>(attr)]);
    }
    if (IR::IsParam(attr)) {
        const u32 param = static_cast<u32>(attr) - static_cast<u32>(IR::Attribute::Param0);
        // A local program writes its parameters into one array of four-component slots instead of
        // separate variables, so the access chain takes slot and component. Each slot covers 16
        // bytes, rounded up: a stride of 40 gives (40 + 15) / 16 = 3 slots, parameters 0 to 2.
        if (ctx.stage == Stage::Local) {
            ASSERT_MSG(ctx.output_attr_array.value != 0 &&
                           param < (ctx.runtime_info.ls_info.ls_stride + 15) / 16,
                       "{} written past the {}-byte output of a local program", attr,
                       ctx.runtime_info.ls_info.ls_stride);
            const Id pointer_type = ctx.OpTypePointer(spv::StorageClass::Output, ctx.F32[1]);
            ctx.OpStore(ctx.OpAccessChain(pointer_type, ctx.output_attr_array,
                                          {ctx.ConstU32(param), ctx.ConstU32(comp)}),
                        value);
            return;
        }
        return store_record(ctx.output_attributes[param]);
    }
    const auto store_output = [&](Id variable, Id stored) {
        ASSERT_MSG(variable.value != 0, "{} written without an output", attr);
        ctx.OpStore(variable, stored);
    };
    switch (attr) {
    case IR::Attribute::Depth:
        return store_output(ctx.frag_depth, value);
    case IR::Attribute::Position0:
        ctx.OpStore(ctx.OpAccessChain(ctx.output_f32, ctx.output_position, {ctx.ConstU32(comp)}),
                    value);
        return;
    case IR::Attribute::ClipDistance:
    case IR::Attribute::CullDistance: {
        const bool clip = attr == IR::Attribute::ClipDistance;
        Id variable = clip ? ctx.clip_distances : ctx.cull_distances;
        // When the attribute exists it replaces the built-in clip array. Cull distances are not
        // affected.
        if (clip && ctx.clip_distance_attribute.value != 0) {
            // The attribute carries the first four distances only.
            if (comp >= 4) {
                static std::once_flag warned;
                std::call_once(warned, [] {
                    LOG_WARNING(Render_Vulkan, "Clip distances 4-7 cannot travel in the "
                                               "clip-distance attribute; dropped");
                });
                // The write is left out of the shader. The flag above limits the warning to one
                // per run of the process, however many shaders do this.
                return;
            }
            variable = ctx.clip_distance_attribute;
        }
        ASSERT_MSG(variable.value != 0 && comp < MaxDistances, "{} {} written without an output",
                   attr, comp);
        // The built-in arrays hold the distances written; the attribute
        // carries distance k in component k.
        const u32 element =
            variable == ctx.clip_distance_attribute ? comp : DistanceElement(ctx.info, attr, comp);
        // Both kinds of target are indexed by one constant, so a single float output pointer type
        // serves the four-component attribute and the built-in arrays alike.
        ctx.OpStore(ctx.OpAccessChain(ctx.output_f32, variable, {ctx.ConstU32(element)}), value);
        return;
    }
    case IR::Attribute::RenderTargetIndex:
        // The layer reaches this point as a float holding integer bits, so it is cast and not
        // converted; the viewport index is handled the same way.
        return store_output(ctx.output_layer, ctx.OpBitcast(ctx.U32[1], value));
    case IR::Attribute::ViewportIndex:
        return store_output(ctx.output_viewport_index, ctx.OpBitcast(ctx.U32[1], value));
    case IR::Attribute::PointSize:
        return store_output(ctx.output_point_size, value);
    case IR::Attribute::StencilRef:
        if (!ctx.profile.supports_shader_stencil_export) {
            // Without the extension there is no output to write, so the store is dropped and the
            // fragment keeps the reference value from the pipeline state.
            return;
        }
        // Unlike the other integer outputs, the stencil reference is declared as a signed integer.
        return store_output(ctx.frag_stencil_ref, ctx.OpBitcast(ctx.S32[1], value));
    case IR::Attribute::SampleMask:
        ASSERT_MSG(ctx.sample_mask.value != 0, "{} written without an output", attr);
        // SPIR-V declares the sample mask as an array of 32-bit words; only the first one is
        // written, which covers samples 0 to 31.
        ctx.OpStore(ctx.OpAccessChain(ctx.output_u32, ctx.sample_mask, {ctx.u32_zero_value}),
                    ctx.OpBitcast(ctx.U32[1], value));
        return;
    default:
        UNREACHABLE_MSG("Write attribute {}", attr);
    }
}

// Vertex, attribute and component are ids, so all three may be computed at run time. The context
// has to supply one indexable array for this, since separate variables cannot be selected
// dynamically.
Id EmitGetTessGenericAttribute(EmitContext& ctx, Id vertex, Id attr, Id comp) {
    ASSERT_MSG(ctx.input_attr_array.value != 0, "Control-point read without input attributes");
    const Id pointer_type = ctx.OpTypePointer(spv::StorageClass::Input, ctx.F32[1]);
    return ctx.OpLoad(ctx.F32[1],
                      ctx.OpAccessChain(pointer_type, ctx.input_attr_array, {vertex, attr, comp}));
}

// Reads back from the output array, so the pointer needs the Output storage class; an Input
// pointer to this variable would be invalid. The vertex is free, so other control points can be
// read as well.
Id EmitReadTcsGenericOuputAttribute(EmitContext& ctx, Id vertex, Id attr, Id comp) {
    ASSERT_MSG(ctx.output_attr_array.value != 0, "Control-point read without output attributes");
    const Id pointer_type = ctx.OpTypePointer(spv::StorageClass::Output, ctx.F32[1]);
    return ctx.OpLoad(ctx.F32[1],
                      ctx.OpAccessChain(pointer_type, ctx.output_attr_array, {vertex, attr, comp}));
}

void EmitSetTcsGenericAttribute(EmitContext& ctx, Id value, Id attr, Id comp) {
    ASSERT_MSG(ctx.output_attr_array.value != 0, "Control-point write without output attributes");
    // A hull invocation writes only its own control point.
    const Id pointer_type = ctx.OpTypePointer(spv::StorageClass::Output, ctx.F32[1]);
    // The control point comes from the invocation and not from the caller, because SPIR-V for
    // Vulkan requires per-vertex outputs of this stage to be indexed by the invocation id.
    const Id invocation = ctx.OpLoad(ctx.U32[1], ctx.invocation_id);
    ctx.OpStore(ctx.OpAccessChain(pointer_type, ctx.output_attr_array, {invocation, attr, comp}),
                value);
}

namespace {

// The tessellation level a patch value 0-5 names, as (outer, index).
std::pair<bool, u32> TessLevelOf(IR::Patch patch) {
    const u32 value = static_cast<u32>(patch);
    // Values 0 to 3 are the outer levels and 4 and 5 the inner ones, so 5 becomes inner level 1.
    return value <= 3 ? std::pair{true, value} : std::pair{false, value - 4};
}

// A generic patch component: its slot's variable and the component.
std::pair<Id, u32> GenericPatch(EmitContext& ctx, IR::Patch patch) {
    const u32 index = IR::GenericPatchIndex(patch);
    // Checked before the slot is read, as the index would otherwise run past the array. Four
    // components share a slot: index 6 is component 2 of slot 1.
    ASSERT_MSG(index / 4 < ctx.patches.size(),
               "Patch {} is past the {} generic patch components a stage can carry", patch,
               IR::NumGenericPatchComponents);
    ASSERT_MSG(ctx.patches[index / 4].value != 0, "Patch {} has no per-patch variable", patch);
    return {ctx.patches[index / 4], index % 4};
}

} // namespace

Id EmitGetPatch(EmitContext& ctx, IR::Patch patch) {
    const bool control = ctx.l_stage == LogicalStage::TessellationControl;
    if (!IR::IsGeneric(patch)) {
        // A tessellation level: what the hull program wrote (its own output,
        // or the domain program's level input, declared on first use).
        const auto [outer, index] = TessLevelOf(patch);
        // Held by reference so that a variable declared below is stored in the context, and later
        // reads of a level reuse it.
        Id& variable = control ? (outer ? ctx.output_tess_level_outer : ctx.output_tess_level_inner)
                               : (outer ? ctx.input_tess_level_outer : ctx.input_tess_level_inner);
        // Outputs of a control program must already be declared, while the evaluation program may
        // find its input missing and declares it next. No other stage can read a level.
        ASSERT_MSG(control ? variable.value != 0 : ctx.l_stage == LogicalStage::TessellationEval,
                   "Patch {} read where no tessellation level exists", patch);
        if (variable.value == 0) {
            // The arrays have the sizes the built-ins require: four outer and two inner levels,
            // even if the program reads only one of them.
            variable = ctx.AddInterfaceVariable(
                ctx.OpTypeArray(ctx.F32[1], ctx.ConstU32(outer ? 4U : 2U)),
                outer ? spv::BuiltIn::TessLevelOuter : spv::BuiltIn::TessLevelInner,
                spv::StorageClass::Input);
            // Tessellation levels belong to the whole patch; without this decoration the input
            // would count as per-vertex data.
            ctx.Decorate(variable, spv::Decoration::Patch);
            ctx.Name(variable, outer ? "tess_level_outer" : "tess_level_inner");
        }
        const Id pointer_type = control ? ctx.output_f32 : ctx.input_f32;
        return ctx.OpLoad(ctx.F32[1],
                          ctx.OpAccessChain(pointer_type, variable, {ctx.ConstU32(index)}));
    }
    const auto [variable, comp] = GenericPatch(ctx, patch);
    // The storage class must match the variable: a control program reads back its own outputs, and
    // any other stage reads inputs.
    const Id pointer_type = control ? ctx.output_f32 : ctx.input_f32;
    return ctx.OpLoad(ctx.F32[1], ctx.OpAccessChain(pointer_type, variable, {ctx.ConstU32(comp)}));
}

// The target is always an output, so no stage is tested here. Unlike the read side, a missing
// level variable is not declared on demand but fails the assertion.
void EmitSetPatch(EmitContext& ctx, IR::Patch patch, Id value) {
    Id pointer{};
    if (IR::IsGeneric(patch)) {
        const auto [variable, comp] = GenericPatch(ctx, patch);
        pointer = ctx.OpAccessChain(ctx.output_f32, variable, {ctx.ConstU32(comp)});
    } else {
        const auto [outer, index] = TessLevelOf(patch);
        const Id variable = outer ? ctx.output_tess_level_outer : ctx.output_tess_level_inner;
        ASSERT_MSG(variable.value != 0, "Patch {} written without its output", patch);
        pointer = ctx.OpAccessChain(ctx.output_f32, variable, {ctx.ConstU32(index)});
    }
    ctx.OpStore(pointer, value);
}

// These instructions must not reach this back end. The functions exist to complete the set of
// emitters, and their only action is to report the error.
#define TOVI_UNREACHABLE_INSTRUCTION(result, name)                                                 \
    result Emit##name(EmitContext&) {                                                              \
        UNREACHABLE_MSG("Unreachable instruction");                                                \
    }
TOVI_UNREACHABLE_INSTRUCTION(Id, GetThreadBitScalarReg)
TOVI_UNREACHABLE_INSTRUCTION(void, SetThreadBitScalarReg)
TOVI_UNREACHABLE_INSTRUCTION(Id, GetScalarRegister)
TOVI_UNREACHABLE_INSTRUCTION(void, SetScalarRegister)
TOVI_UNREACHABLE_INSTRUCTION(Id, GetVectorRegister)
TOVI_UNREACHABLE_INSTRUCTION(void, SetVectorRegister)
TOVI_UNREACHABLE_INSTRUCTION(Id, GetGotoVariable)
TOVI_UNREACHABLE_INSTRUCTION(void, SetGotoVariable)
TOVI_UNREACHABLE_INSTRUCTION(Id, GetMaskLaneVariable)
TOVI_UNREACHABLE_INSTRUCTION(void, SetMaskLaneVariable)
#undef TOVI_UNREACHABLE_INSTRUCTION

Id EmitLoadBufferU8(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    // Bytes are the unit here, so the byte offset is added and the log2 width passed on is 0.
    const Id index = OffsetIndex(ctx, ctx.buffers[handle].offset, address);
    return LoadNarrow(ctx, handle, address, index, BufferAlias::U8, ctx.U8, ctx.u8_zero_value, 0);
}

Id EmitLoadBufferU16(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    // The address counts 16-bit elements, so it pairs with the offset in words and a log2 width of
    // 1. A byte address would read at twice the intended distance.
    const Id index = OffsetIndex(ctx, ctx.buffers[handle].offset_words, address);
    return LoadNarrow(ctx, handle, address, index, BufferAlias::U16, ctx.U16, ctx.u16_zero_value,
                      1);
}

Id EmitLoadBufferU32(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    // The scalar form needs no vector type; the wider forms below differ only in the count and the
    // type they join into.
    return LoadDwords<1>(ctx, handle, address, BufferAlias::U32, ctx.U32[1], {});
}

Id EmitLoadBufferU32x2(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadDwords<2>(ctx, handle, address, BufferAlias::U32, ctx.U32[1], ctx.U32[2]);
}

Id EmitLoadBufferU32x3(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadDwords<3>(ctx, handle, address, BufferAlias::U32, ctx.U32[1], ctx.U32[3]);
}

Id EmitLoadBufferU32x4(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadDwords<4>(ctx, handle, address, BufferAlias::U32, ctx.U32[1], ctx.U32[4]);
}

Id EmitLoadBufferU64(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    const Id index = OffsetIndex(ctx, ctx.buffers[handle].offset_qwords, address);
    // The 64-bit view takes a 64-bit zero as its member index, so LoadElement, which passes the
    // 32-bit one, cannot be used.
    const auto& view = ctx.buffers[handle][BufferAlias::U64];
    return ctx.OpLoad(ctx.U64, ElementPointer(ctx, view, ctx.u64_zero_value, index));
}

Id EmitLoadBufferF32(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    // Reads through the float view of the buffer, so no cast is needed on the bound path.
    return LoadDwords<1>(ctx, handle, address, BufferAlias::F32, ctx.F32[1], {});
}

Id EmitLoadBufferF32x2(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadDwords<2>(ctx, handle, address, BufferAlias::F32, ctx.F32[1], ctx.F32[2]);
}

Id EmitLoadBufferF32x3(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadDwords<3>(ctx, handle, address, BufferAlias::F32, ctx.F32[1], ctx.F32[3]);
}

Id EmitLoadBufferF32x4(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadDwords<4>(ctx, handle, address, BufferAlias::F32, ctx.F32[1], ctx.F32[4]);
}

Id EmitLoadBufferFormatF32(EmitContext&, IR::Inst*, u32, Id) {
    // Format conversion has no direct emitter here, so reaching this function is an error, as it
    // is for the matching store.
    UNREACHABLE_MSG("SPIR-V instruction");
}

void EmitStoreBufferU8(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    // `value` must be an 8-bit integer already, as the store does not narrow it.
    const Id index = OffsetIndex(ctx, ctx.buffers[handle].offset, address);
    StoreElement(ctx, handle, BufferAlias::U8, index, value);
}

void EmitStoreBufferU16(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    const Id index = OffsetIndex(ctx, ctx.buffers[handle].offset_words, address);
    StoreElement(ctx, handle, BufferAlias::U16, index, value);
}

void EmitStoreBufferU32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    // The scalar form writes `value` directly; the wider ones extract and store each component in
    // ascending order.
    StoreDwords<1>(ctx, handle, address, BufferAlias::U32, ctx.U32[1], value);
}

void EmitStoreBufferU32x2(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreDwords<2>(ctx, handle, address, BufferAlias::U32, ctx.U32[1], value);
}

void EmitStoreBufferU32x3(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreDwords<3>(ctx, handle, address, BufferAlias::U32, ctx.U32[1], value);
}

void EmitStoreBufferU32x4(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreDwords<4>(ctx, handle, address, BufferAlias::U32, ctx.U32[1], value);
}

void EmitStoreBufferU64(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    // The address counts 64-bit elements, matching the offset in qwords; the value is written in a
    // single store and not as two dwords.
    const Id index = OffsetIndex(ctx, ctx.buffers[handle].offset_qwords, address);
    const auto& view = ctx.buffers[handle][BufferAlias::U64];
    ctx.OpStore(ElementPointer(ctx, view, ctx.u64_zero_value, index), value);
}

void EmitStoreBufferF32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    // The float view matches the type of the value, so its bits reach memory without a cast.
    StoreDwords<1>(ctx, handle, address, BufferAlias::F32, ctx.F32[1], value);
}

void EmitStoreBufferF32x2(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreDwords<2>(ctx, handle, address, BufferAlias::F32, ctx.F32[1], value);
}

void EmitStoreBufferF32x3(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreDwords<3>(ctx, handle, address, BufferAlias::F32, ctx.F32[1], value);
}

void EmitStoreBufferF32x4(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreDwords<4>(ctx, handle, address, BufferAlias::F32, ctx.F32[1], value);
}

void EmitStoreBufferFormatF32(EmitContext&, IR::Inst*, u32, Id, Id) {
    UNREACHABLE_MSG("SPIR-V instruction");
}

} // namespace Shader::Backend::SPIRV
