// GPU-direct vertex pulling: a native vertex stage fetches its attributes
// from the draw's record itself. Per attribute: the byte position of the
// vertex from the record's address, limit and the stride; its words from
// "native_vbuf"/"native_vbuf2" or through the device-address page table;
// the components by the attribute's kind; and, in the compare mode, a report
// of every vertex whose pulled value differs from its ordinary input.
#include <fmt/format.h>

#include "common/assert.h"
#include "core/startup_switches.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

namespace {

constexpr u32 kPullDeviceScope = static_cast<u32>(spv::Scope::Device);
constexpr u32 kPullRelaxedSemantics = 0;

// Where one attribute's bytes lie for this vertex (u32 ids unless noted).
struct PullPosition {
    u32 size{};  // bytes of one vertex's attribute
    u32 words{}; // n: words holding them
    // True when all of the attribute's bytes lie within the record's limit. When false, the words
    // are still loaded from the first vertex's place, but the components are replaced by
    // fallbacks.
    Id in_range{};
    // Low 32 bits of vertex index times stride, a byte offset from the attribute's start;
    // meaningful only together with in_range.
    Id vtx{};
    Id word_index{}; // in the vertex buffer
    Id shift{};      // bits to drop from the first word
    // True when shift is 0. Combine needs it because its joining formula does not work for that
    // shift.
    Id aligned{};
};

// Word k of the attribute from n + 1 loaded words: the bytes from `shift`
// bits into the first word on.
std::vector<Id> Combine(EmitContext& ctx, const std::vector<Id>& raw, Id shift, Id aligned, u32 n) {
    // With shift 0 this is 32, and shifting a 32-bit value by 32 is undefined in SPIR-V; the
    // select on `aligned` drops that result. With shift 8, words 0x44332211 and 0x88776655 join to
    // 0x55443322.
    const Id complement = ctx.OpISub(ctx.U32[1], ctx.ConstU32(32U), shift);
    std::vector<Id> words(n);
    for (u32 k = 0; k < n; ++k) {
        const Id joined =
            ctx.OpBitwiseOr(ctx.U32[1], ctx.OpShiftRightLogical(ctx.U32[1], raw[k], shift),
                            ctx.OpShiftLeftLogical(ctx.U32[1], raw[k + 1], complement));
        words[k] = ctx.OpSelect(ctx.U32[1], aligned, raw[k], joined);
    }
    return words;
}

// The n words of the attribute from one bound vertex buffer.
std::vector<Id> LoadBufferWords(EmitContext& ctx, Id buffer, const PullPosition& at) {
    // One word more than the attribute holds, since an attribute that starts inside a word ends in
    // the word after.
    std::vector<Id> raw(at.words + 1);
    for (u32 j = 0; j <= at.words; ++j) {
        const Id index = ctx.OpIAdd(ctx.U32[1], at.word_index, ctx.ConstU32(j));
        raw[j] = ctx.OpLoad(ctx.U32[1], ctx.OpAccessChain(ctx.native_u32_pointer, buffer,
                                                          {ctx.u32_zero_value, index}));
    }
    return Combine(ctx, raw, at.shift, at.aligned, at.words);
}

// OpPhi of each word of two routes.
std::vector<Id> PhiWords(EmitContext& ctx, const std::vector<Id>& a, Id a_label,
                         const std::vector<Id>& b, Id b_label) {
    // Both routes must deliver the same number of words, which holds as both use the same
    // PullPosition. OpPhi has to stand at the start of a block, so call this directly after adding
    // the merge label.
    std::vector<Id> words(a.size());
    for (size_t k = 0; k < a.size(); ++k) {
        words[k] = ctx.OpPhi(ctx.U32[1], {a[k], a_label, b[k], b_label});
    }
    return words;
}

// Relies on native_route_mask, which DefineNativeVertexPull loads before the first attribute.
Id RouteBit(EmitContext& ctx, u32 bit) {
    return ctx.OpINotEqual(
        ctx.U1[1], ctx.OpBitwiseAnd(ctx.U32[1], ctx.native_route_mask, ctx.ConstU32(1U << bit)),
        ctx.u32_zero_value);
}

// Buffer route: "native_vbuf", or "native_vbuf2" when it is declared and
// bit (a + 16) % 32 of the route mask is set. Leaves the current block at
// the route's last block.
std::vector<Id> BufferRoute(EmitContext& ctx, u32 a, const PullPosition& at) {
    // With a single buffer there is nothing to choose, so no blocks are opened and the caller's
    // current block stays as it was.
    if (ctx.native_vbuf2.value == 0) {
        return LoadBufferWords(ctx, ctx.native_vbuf, at);
    }
    const Id second = ctx.ForwardLabel();
    const Id first = ctx.ForwardLabel();
    const Id merge = ctx.ForwardLabel();
    // The offset of 16 sets this bit apart from bit a, which chooses the page-table route:
    // attribute 3 uses bit 3 for that and bit 19 for the second buffer.
    const Id use_second = RouteBit(ctx, (a + 16) % 32);
    ctx.OpSelectionMerge(merge, spv::SelectionControlMask::MaskNone);
    ctx.OpBranchConditional(use_second, second, first);
    ctx.AddLabel(second);
    const std::vector<Id> from_second = LoadBufferWords(ctx, ctx.native_vbuf2, at);
    ctx.OpBranch(merge);
    ctx.AddLabel(first);
    const std::vector<Id> from_first = LoadBufferWords(ctx, ctx.native_vbuf, at);
    ctx.OpBranch(merge);
    ctx.AddLabel(merge);
    ctx.current_label = merge;
    return PhiWords(ctx, from_second, second, from_first, first);
}

// Page-table route: the vertex's bytes translated like a guest buffer;
// untranslatable ranges give zero words and mark their pages as faults.
std::vector<Id> PageTableRoute(EmitContext& ctx, u32 a, const PullPosition& at) {
    using namespace Native;
    // Starts from the record's full guest address instead of the window offset that the buffer
    // route uses, so at.word_index and at.shift play no part here.
    const Id high_word = ctx.NativeRecordLoad(Record::AttributeGuestHigh + HighByteWord(a));
    const Id guest =
        ctx.MakeU64(ctx.NativeRecordLoad(Record::AttributeGuestLow + a),
                    ctx.OpBitFieldUExtract(ctx.U32[1], high_word, ctx.ConstU32(HighByteShift(a)),
                                           ctx.ConstU32(8U)));
    // A vertex outside the limit is looked up at the attribute's start, which keeps a wild index
    // from marking unrelated pages as faults. Its value is discarded later through in_range.
    const Id address = ctx.OpIAdd(
        ctx.U64, guest,
        ctx.OpUConvert(ctx.U64, ctx.OpSelect(ctx.U32[1], at.in_range, at.vtx, ctx.u32_zero_value)));
    // Rounded down because LoadDeviceU32 requires dword alignment; the bytes dropped by rounding
    // come back as `shift` in the last step.
    const Id start = ctx.OpBitwiseAnd(ctx.U64, address, ctx.ConstU64(~u64{3}));
    const Id last_byte =
        ctx.OpISub(ctx.U64, ctx.OpIAdd(ctx.U64, address, ctx.ConstU64(at.size)), ctx.u64_one_value);
    const Id table = ctx.MakeU64(ctx.NativeTableLoad(Table::PageTableAddress),
                                 ctx.NativeTableLoad(Table::PageTableAddress + 1));
    const Id page_shift = ctx.ConstU32(PageShift);
    const auto entry_of = [&](Id page) {
        const Id entry =
            ctx.OpIAdd(ctx.U64, table, ctx.OpShiftLeftLogical(ctx.U64, page, ctx.ConstU32(3U)));
        return ctx.OpLoad(ctx.U64, ctx.OpConvertUToPtr(ctx.physical_pointer_u64, entry),
                          spv::MemoryAccessMask::Aligned, {8U});
    };
    // As in NativePtTranslate, pages are clamped so that both entries can be read without a
    // branch, and `above` keeps the knowledge that the range left the table.
    const Id first = ctx.PtClampPage(ctx.OpShiftRightLogical(ctx.U64, start, page_shift));
    const Id raw_last = ctx.OpShiftRightLogical(ctx.U64, last_byte, page_shift);
    const Id above = ctx.PtAbove(raw_last);
    const Id last = ctx.PtClampPage(raw_last);
    const Id first_entry = entry_of(first);
    const Id last_entry = entry_of(last);
    const Id span = ctx.OpISub(ctx.U64, last, first);
    const Id contiguous = ctx.OpLogicalAnd(
        ctx.U1[1],
        ctx.OpIEqual(
            ctx.U1[1], last_entry,
            ctx.OpIAdd(ctx.U64, first_entry, ctx.OpShiftLeftLogical(ctx.U64, span, page_shift))),
        ctx.OpINotEqual(ctx.U1[1], last_entry, ctx.u64_zero_value));
    const Id invalid = ctx.OpLogicalOr(
        ctx.U1[1],
        ctx.OpLogicalOr(ctx.U1[1], ctx.OpIEqual(ctx.U1[1], first_entry, ctx.u64_zero_value),
                        ctx.OpLogicalNot(ctx.U1[1], contiguous)),
        above);
    // Invalid ranges are reported except for a null attribute address and for pages beyond the
    // table, which have no bit in the bitmap.
    const Id report = ctx.OpLogicalAnd(
        ctx.U1[1],
        ctx.OpLogicalAnd(ctx.U1[1], invalid, ctx.OpINotEqual(ctx.U1[1], guest, ctx.u64_zero_value)),
        ctx.OpLogicalNot(ctx.U1[1], above));
    const Id count = ctx.OpUConvert(ctx.U32[1], ctx.OpIAdd(ctx.U64, span, ctx.u64_one_value));
    // The call is unconditional and a count of 0 marks nothing. As no block is opened, the
    // caller's current_label still names the block where this route ends.
    ctx.OpFunctionCall(ctx.void_id, ctx.native_pt_fault,
                       {ctx.NativeTableLoad(Table::FaultBufferAddress),
                        ctx.NativeTableLoad(Table::FaultBufferAddress + 1),
                        ctx.OpUConvert(ctx.U32[1], first),
                        ctx.OpSelect(ctx.U32[1], report, count, ctx.u32_zero_value)});
    // An invalid range reads from the page table's own address, which is known to be readable, and
    // `zero` below discards the result.
    const Id device = ctx.OpSelect(
        ctx.U64, invalid, table,
        ctx.OpIAdd(ctx.U64, first_entry, ctx.OpBitwiseAnd(ctx.U64, start, ctx.ConstU64(PageMask))));
    ctx.Name(device, fmt::format("attr{}_dev", a));
    std::vector<Id> raw(at.words + 1);
    for (u32 j = 0; j <= at.words; ++j) {
        Id word_address = ctx.OpIAdd(ctx.U64, device, ctx.ConstU64(u64{j} * 4));
        Id zero = invalid;
        if (j == at.words) {
            // The word after the attribute's bytes only when the range
            // still holds it.
            const Id missing = ctx.OpUGreaterThan(
                ctx.U1[1], ctx.OpIAdd(ctx.U64, start, ctx.ConstU64(u64{j} * 4)), last_byte);
            // A 12-byte attribute at an aligned start ends at byte 11, so the fourth word, at byte
            // 12, is missing and the first is loaded in its place. Starting two bytes later it
            // ends at byte 13, and the fourth word is needed.
            word_address = ctx.OpSelect(ctx.U64, missing, device, word_address);
            zero = ctx.OpLogicalOr(ctx.U1[1], invalid, missing);
        }
        raw[j] =
            ctx.OpSelect(ctx.U32[1], zero, ctx.u32_zero_value, ctx.LoadDeviceU32(word_address));
    }
    // Taken from the guest address, whose alignment need not match that of the offset in the bound
    // buffer's window.
    const Id shift = ctx.OpShiftLeftLogical(
        ctx.U32[1],
        ctx.OpBitwiseAnd(ctx.U32[1], ctx.OpUConvert(ctx.U32[1], address), ctx.ConstU32(3U)),
        ctx.ConstU32(3U));
    return Combine(ctx, raw, shift, ctx.OpIEqual(ctx.U1[1], shift, ctx.u32_zero_value), at.words);
}

// x / d, correctly rounded: the product with 1/d corrected by one fma.
Id ExactDivide(EmitContext& ctx, Id x, u32 bits, bool is_signed) {
    // The largest value of the field: 8 bits give 255 unsigned and 127 signed, 2 bits give 3 and
    // 1. Shifting a u64 keeps a width of 32 from overflowing.
    const double d = is_signed ? static_cast<double>((u64{1} << (bits - 1)) - 1)
                               : static_cast<double>((u64{1} << bits) - 1);
    const Id divisor = ctx.ConstF32(static_cast<f32>(d));
    const Id reciprocal = ctx.ConstF32(static_cast<f32>(1.0 / d));
    const Id q = ctx.OpFMul(ctx.F32[1], x, reciprocal);
    // The correction is only right for the rounded product as it stands. If the compiler fused
    // this multiplication into a later operation, the remainder would belong to another value.
    ctx.Decorate(q, spv::Decoration::NoContraction);
    // The fused operation yields the remainder x - q * d without rounding the product in between;
    // the last step adds that remainder, divided by d, to q.
    const Id e = ctx.OpFma(ctx.F32[1], ctx.OpFNegate(ctx.F32[1], q), divisor, x);
    return ctx.OpFma(ctx.F32[1], e, reciprocal, q);
}

} // namespace

// Emits the position, the word loads and the component conversion for one attribute, and returns a
// four-component vector of the ordinary input's type. The record base and the route mask must be
// loaded by then. It may open blocks, so values tied to the caller's block should not be assumed
// to follow.
Id EmitContext::NativePullAttribute(u32 a, Id vertex_index) {
    using namespace Native;
    const NativeEmit::Attribute& record = native.attributes[a];
    const u32 kind = record.kind;
    const u32 bits = record.bit_width;
    const u32 count = record.components;
    ASSERT_MSG(a < MaxAttributes, "native pull: location {} has no record words", a);
    ASSERT_MSG(count <= 4, "native pull: {} components", count);
    ASSERT_MSG(bits == 0 || bits == 8 || bits == 16 || bits == 32, "native pull: bit width {}",
               bits);
    // These checks run while the shader is being built, not on the GPU. With no components the
    // kind is never looked at, so it is not checked; packed data (width 0) excludes kinds 1 to 4,
    // which read whole or half words.
    if (count >= 1) {
        if (bits == 0 && (kind < 5 || kind > 10)) {
            UNREACHABLE_MSG("native pull: packed kind {}", kind);
        }
        if (bits != 0 && (kind < 1 || kind > 10)) {
            UNREACHABLE_MSG("native pull: kind {}", kind);
        }
    }
    const AttributeRecord& attribute = input_attributes[a];
    // An attribute without a recorded component type is treated as float.
    const Id type = attribute.component_type.value != 0 ? attribute.component_type : F32[1];
    const bool is_float = type == F32[1];
    const Id vector_type = type == U32[1] ? U32[4] : type == S32[1] ? S32[4] : F32[4];

    // Size and position.
    PullPosition at;
    // Width 0 means four fields packed into one dword, hence 4 bytes. Otherwise three 16-bit
    // components make 6 bytes, which the next line rounds up to 2 words.
    at.size = bits != 0 ? bits / 8 * count : 4;
    at.words = (at.size + 3) / 4;
    Id base = NativeRecordLoad(Record::AttributeGuestLow + a);
    // Turns the guest address into an offset within the bound buffer's window; without a table the
    // record's word is that offset already.
    if (native_table) {
        base = OpISub(U32[1], base, NativeTableLoad(Table::AttributeWindowBase + a));
    }
    const Id limit = NativeRecordLoad(Record::AttributeSize + a);
    // The product in 64 bits: a vertex whose offset passes 2^32 is out of
    // range rather than wrapped onto another vertex's bytes.
    const Id product = OpUMulExtended(full_result_u32x2, vertex_index, ConstU32(record.stride));
    // Index 2^28 with stride 32 gives 2^33: the low word is 0, the same as for vertex 0, and only
    // the non-zero high word shows that the vertex is out of range.
    at.vtx = OpCompositeExtract(U32[1], product, {0U});
    const Id fits = OpIEqual(U1[1], OpCompositeExtract(U32[1], product, {1U}), u32_zero_value);
    const Id end = OpIAdd(U32[1], at.vtx, ConstU32(at.size));
    // The last comparison catches an end that wrapped: offset 0xFFFFFFFC plus 16 bytes gives 12,
    // which could pass the limit test but lies below the offset.
    at.in_range = OpLogicalAnd(U1[1], fits,
                               OpLogicalAnd(U1[1], OpULessThanEqual(U1[1], end, limit),
                                            OpUGreaterThanEqual(U1[1], end, at.vtx)));
    // Out of range, the load falls back to the attribute's start instead of following the computed
    // offset. Byte 10 then splits into word 2 and a shift of 16 bits.
    const Id byte = OpSelect(U32[1], at.in_range, OpIAdd(U32[1], base, at.vtx), base);
    at.word_index = OpShiftRightLogical(U32[1], byte, ConstU32(2U));
    at.shift = OpShiftLeftLogical(U32[1], OpBitwiseAnd(U32[1], byte, ConstU32(3U)), ConstU32(3U));
    at.aligned = OpIEqual(U1[1], at.shift, u32_zero_value);

    // Route.
    std::vector<Id> words;
    // ORVANE_A2_PT_VERTEX: 2 the page table only, other non-zero values the
    // route mask's choice.
    const bool page_route = page_table && native_table && g_pt_vertex != 0;
    // In this mode the route mask is not consulted, and no blocks are opened around the page-table
    // route.
    if (page_route && g_pt_vertex == 2) {
        words = PageTableRoute(*this, a, at);
    } else if (page_route) {
        const Id pt_label = ForwardLabel();
        const Id buffer_label = ForwardLabel();
        const Id merge = ForwardLabel();
        const Id by_page_table = RouteBit(*this, a);
        OpSelectionMerge(merge, spv::SelectionControlMask::MaskNone);
        OpBranchConditional(by_page_table, pt_label, buffer_label);
        AddLabel(pt_label);
        // AddLabel does not update current_label here, so it is set by hand at each new block; the
        // phi below depends on it.
        current_label = pt_label;
        const std::vector<Id> from_pt = PageTableRoute(*this, a, at);
        // The phi needs the block that branches to the merge, which is not bound to be the one the
        // route began in, so the label is read after the route is emitted.
        const Id pt_end = current_label;
        OpBranch(merge);
        AddLabel(buffer_label);
        current_label = buffer_label;
        const std::vector<Id> from_buffer = BufferRoute(*this, a, at);
        // BufferRoute ends either in buffer_label or in a merge block of its own. An extra empty
        // block gives the phi one known predecessor in both cases.
        const Id extra = ForwardLabel();
        OpBranch(extra);
        AddLabel(extra);
        OpBranch(merge);
        AddLabel(merge);
        current_label = merge;
        words = PhiWords(*this, from_pt, pt_end, from_buffer, extra);
    } else {
        words = BufferRoute(*this, a, at);
    }

    // Components.
    const Id zero = is_float ? f32_zero_value : type == U32[1] ? u32_zero_value : ConstS32(0);
    const Id one = is_float ? ConstF32(1.0f) : type == U32[1] ? u32_one_value : ConstS32(1);
    // For an integer input the bits are reinterpreted, not converted, so the shader sees the same
    // bit pattern whatever type it declares.
    const auto fit_float = [&](Id value) { return is_float ? value : OpBitcast(type, value); };
    const auto fit_uint = [&](Id value) { return type == U32[1] ? value : OpBitcast(type, value); };
    std::array<Id, 4> components;
    for (u32 c = 0; c < 4; ++c) {
        // Outside the limit: (0, 0, 0, 1) below four components, else zeros.
        const Id fallback = c == 3 && count < 4 && bits != 0 ? one : zero;
        if (c >= count) {
            // Components the format lacks are filled in as y = 0, z = 0 and w = 1. Out of range
            // the fallback applies, whose w is 0 for packed data.
            components[c] = OpSelect(type, at.in_range, c == 3 ? one : zero, fallback);
            continue;
        }
        // Packed fields start at bits 0, 10, 20 and 30. For 16-bit components the fourth starts at
        // bit 48, which is bit 16 of the second word. No field crosses a word, so one extraction
        // is enough.
        const u32 width = bits == 0 ? (c < 3 ? 10U : 2U) : bits;
        const u32 position = bits == 0 ? 10 * c : c * bits;
        const Id word = words[position >> 5];
        const Id offset = ConstU32(position & 31);
        const auto unsigned_field = [&] {
            return OpBitFieldUExtract(U32[1], word, offset, ConstU32(width));
        };
        const auto signed_field = [&] {
            return OpBitcast(S32[1], OpBitFieldSExtract(U32[1], word, offset, ConstU32(width)));
        };
        Id value;
        // Kinds 1 to 3 take the whole word and ignore offset and width, so they suit 32-bit
        // components.
        switch (kind) {
        case 1:
            value = fit_float(OpBitcast(F32[1], word));
            break;
        case 2:
        case 3:
            value = fit_uint(word);
            break;
        case 4:
            // Unpacks both halves and picks one by bit 4 of the position: a component at bit 16
            // takes the upper half.
            value = fit_float(OpCompositeExtract(F32[1], OpUnpackHalf2x16(F32[2], word),
                                                 {((position & 31) >> 4) & 1}));
            break;
        case 5:
            value = fit_float(
                ExactDivide(*this, OpConvertUToF(F32[1], unsigned_field()), width, false));
            break;
        case 6:
            // The lowest signed value has no positive counterpart: -128 / 127 lies below -1, and
            // the maximum brings it back to -1.
            value = fit_float(OpFMax(
                F32[1], ExactDivide(*this, OpConvertSToF(F32[1], signed_field()), width, true),
                ConstF32(-1.0f)));
            break;
        case 7:
            value = fit_uint(unsigned_field());
            break;
        case 8:
            value = fit_uint(OpBitcast(U32[1], signed_field()));
            break;
        case 9:
            value = fit_float(OpConvertUToF(F32[1], unsigned_field()));
            break;
        // Only kind 10 gets here, since the checks at the top reject other values when there are
        // components.
        default:
            value = fit_float(OpConvertSToF(F32[1], signed_field()));
            break;
        }
        components[c] = OpSelect(type, at.in_range, value, fallback);
    }
    const Id result = OpCompositeConstruct(vector_type, components);
    Name(result, fmt::format("native_attr{}", a));
    return result;
}

// Emitted for attributes that still have an ordinary input, which supplies the value to check
// against. The pulled value is used for the report alone.
void EmitContext::NativeCompareAttribute(u32 a, Id vertex_index, Id draw) {
    const AttributeRecord& attribute = input_attributes[a];
    ASSERT_MSG(attribute.Variable().value != 0,
               "native compare: attribute {} has no ordinary input", a);
    const Id pulled = NativePullAttribute(a, vertex_index);
    const Id type = attribute.component_type;
    const Id vector_type = type == U32[1] ? U32[4] : type == S32[1] ? S32[4] : F32[4];
    const Id real = OpLoad(vector_type, attribute.Variable());
    std::array<Id, 4> pulled_bits;
    std::array<Id, 4> real_bits;
    Id differ{};
    for (u32 c = 0; c < 4; ++c) {
        const auto pattern = [&](Id vector) {
            const Id value = OpCompositeExtract(type, vector, {c});
            // Compares bit patterns rather than numbers: two identical NaNs count as equal, while
            // 0.0 and -0.0 count as different.
            return type == U32[1] ? value : OpBitcast(U32[1], value);
        };
        pulled_bits[c] = pattern(pulled);
        real_bits[c] = pattern(real);
        const Id component_differs = OpINotEqual(U1[1], pulled_bits[c], real_bits[c]);
        differ = c == 0 ? component_differs : OpLogicalOr(U1[1], differ, component_differs);
    }
    const auto word_pointer = [&](Id index) {
        return OpAccessChain(native_u32_pointer, native_dbg, {u32_zero_value, index});
    };
    // Runs for every vertex but adds 0 when the values agree, so the counter holds the number of
    // differing vertices and no branch is needed.
    const Id old = OpAtomicIAdd(U32[1], word_pointer(u32_zero_value), ConstU32(kPullDeviceScope),
                                ConstU32(kPullRelaxedSemantics),
                                OpSelect(U32[1], differ, u32_one_value, u32_zero_value));
    const Id last = ConstU32(Native::Report::LastSlot);
    // Vertices that agree, and mismatches past the end, all write to the last slot. Only the slots
    // before it can be read as recorded mismatches.
    const Id slot =
        OpSelect(U32[1], OpLogicalAnd(U1[1], differ, OpULessThan(U1[1], old, last)), old, last);
    const Id base = OpIAdd(U32[1], ConstU32(Native::Report::PageTableFirst),
                           OpIMul(U32[1], slot, ConstU32(Native::Report::SlotWords)));
    const NativeEmit::Attribute& record = native.attributes[a];
    // Sixteen words, twice what the page-table report stores, so SlotWords must not be less than
    // 16.
    const std::array<Id, 16> report{
        ConstU32(a),
        vertex_index,
        draw,
        NativeRecordLoad(Native::Record::AttributeGuestLow + a),
        pulled_bits[0],
        pulled_bits[1],
        pulled_bits[2],
        pulled_bits[3],
        real_bits[0],
        real_bits[1],
        real_bits[2],
        real_bits[3],
        ConstU32(native.vertex_shader_id),
        ConstU32(record.kind),
        ConstU32(record.bit_width),
        ConstU32(record.components),
    };
    for (u32 i = 0; i < report.size(); ++i) {
        OpStore(word_pointer(OpIAdd(U32[1], base, ConstU32(i))), report[i]);
    }
}

void EmitContext::DefineNativeVertexPull() {
    const Id push_u32 = OpTypePointer(spv::StorageClass::PushConstant, U32[1]);
    // Loaded once, ahead of the attributes, from component 0 of this push constant member;
    // RouteBit only tests bits of the result.
    native_route_mask =
        OpLoad(U32[1], OpAccessChain(push_u32, push_data_block,
                                     {ConstU32(PushData::BufOffsetIndex), u32_zero_value}));
    Name(native_route_mask, "native_route_mask");
    ASSERT_MSG(vertex_index.value != 0, "The vertex stage has no vertex index input");
    const Id index = OpLoad(U32[1], vertex_index);
    for (u32 a = 0; a < native.attributes.size(); ++a) {
        if (!native.attributes[a].present) {
            continue;
        }
        // Compare mode leaves pulled_attributes unset, so a comparison does not replace an
        // attribute. Otherwise a set bit in fetch_mask keeps that attribute from being pulled.
        if (native.vertex_compare) {
            // The draw given to the report is the record's index in the ring, which differs from
            // the raw draw index once a ring base is added.
            NativeCompareAttribute(a, index, native_record_index);
        } else if (((native.fetch_mask >> a) & 1) == 0) {
            pulled_attributes[a] = NativePullAttribute(a, index);
        }
    }
}

} // namespace Shader::Backend::SPIRV
