// GPU-direct emission: the native flags, the native buffers, the draw's
// record index and per-buffer translation through the device-address page
// table, the fault and report functions, and the device-address constant
// reads (get_bda_pointer, read_const).
#include <fmt/format.h>

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/frontend/instruction.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Backend::SPIRV {

namespace {
// The fault bitmap and the report counters are updated by many invocations, of more than one
// workgroup or draw, so the atomics need a scope wider than a workgroup. Relaxed semantics are
// enough because each atomic only has to keep its own word intact; none of them orders other
// memory.
constexpr u32 DeviceScope = static_cast<u32>(spv::Scope::Device);
constexpr u32 RelaxedSemantics = 0;
} // namespace

// Assigns only the NativeFlags base of the context. The settings in `native` are copied just when
// native_records comes out set, so code that reads `native` has to sit behind that flag or one
// that implies it.
void EmitContext::DeriveNativeFlags() {
    static_cast<NativeFlags&>(*this) = Shader::DeriveNativeFlags(t_native_emit, l_stage);
    if (native_records) {
        native = t_native_emit;
    }
}

// Runs after DeriveNativeFlags, whose flags decide which buffers exist. A buffer that is not
// wanted keeps its handle unset, and later code tests some of these handles (BufferRoute does so
// for native_vbuf2) instead of the flag.
void EmitContext::DefineNativeBuffers() {
    if (!native_records) {
        return;
    }
    const Id array_type = OpTypeRuntimeArray(U32[1]);
    const Id struct_type = OpTypeStruct({array_type});
    // Requesting this array type again can give back an id that was decorated before, and an id
    // must not get ArrayStride or Block twice. strided_arrays remembers which arrays are done; the
    // struct's decorations go with its array's.
    if (std::find(strided_arrays.begin(), strided_arrays.end(), array_type) ==
        strided_arrays.end()) {
        Decorate(array_type, spv::Decoration::ArrayStride, {4U});
        Decorate(struct_type, spv::Decoration::Block);
        OpMemberName(struct_type, 0, "data");
        MemberDecorate(struct_type, 0, spv::Decoration::Offset, {0U});
        strided_arrays.push_back(array_type);
    }
    const Id struct_pointer = OpTypePointer(spv::StorageClass::StorageBuffer, struct_type);
    native_u32_pointer = OpTypePointer(spv::StorageClass::StorageBuffer, U32[1]);
    // Each buffer is a one-member block in descriptor set 0, told apart by its binding alone. The
    // two report buffers are declared without NonWritable because atomics and stores go to them.
    const auto define = [&](std::string_view name, u32 binding, bool read_only) {
        const Id variable = AddGlobalVariable(struct_pointer, spv::StorageClass::StorageBuffer);
        Decorate(variable, spv::Decoration::Binding, {binding});
        Decorate(variable, spv::Decoration::DescriptorSet, {0U});
        if (read_only) {
            Decorate(variable, spv::Decoration::NonWritable);
        }
        Name(variable, name);
        interfaces.push_back(variable);
        return variable;
    };
    native_records_buffer = define("native_records", native.records_binding, true);
    if (vertex_pull) {
        native_vbuf = define("native_vbuf", native.vertex_buffer_binding, true);
        if (native.second_vertex_buffer) {
            native_vbuf2 = define("native_vbuf2", native.second_vertex_buffer_binding, true);
        }
    }
    if (native_table) {
        native_table_buffer = define("native_table", native.table_binding, true);
    }
    if (vertex_pull && native.vertex_compare) {
        native_dbg = define("native_dbg", native.compare_binding, false);
    }
    if (page_table_report) {
        native_pt_dbg = define("native_pt_dbg", native.page_table_report_binding, false);
    }
    // The draw index a compute stage stands in with.
    if (l_stage == LogicalStage::Compute && !workgroup_id) {
        // Only created when the context has none yet, since a second input for the same built-in
        // would be redundant; DefineNativeDrawIndex takes component 0 of whichever variable is
        // here.
        workgroup_id =
            AddInterfaceVariable(U32[3], spv::BuiltIn::WorkgroupId, spv::StorageClass::Input);
        Name(workgroup_id, "workgroup_id");
    }
}

Id EmitContext::NativeTableLoad(u32 word) {
    return NativeTableLoad(ConstU32(word));
}

// `word` counts dwords from the table's start, not bytes. Each call emits a fresh load into the
// current block, so it is usable only while a function body is open and after DefineNativeBuffers
// has declared the table.
Id EmitContext::NativeTableLoad(Id word) {
    ASSERT(native_table_buffer);
    return OpLoad(U32[1],
                  OpAccessChain(native_u32_pointer, native_table_buffer, {u32_zero_value, word}));
}

// Widens both halves before combining, so the high word is not shifted out of 32 bits: lo 0x1000
// and hi 0x2 give 0x200001000.
Id EmitContext::MakeU64(Id lo, Id hi) {
    return OpBitwiseOr(U64, OpUConvert(U64, lo),
                       OpShiftLeftLogical(U64, OpUConvert(U64, hi), ConstU32(32U)));
}

// The Aligned 4 operand is a promise to the driver, so the caller must pass a dword-aligned
// address. The load is unconditional: a caller with a possibly bad address has to replace it
// first, as NativeRecordLoad and PageTableRoute do.
Id EmitContext::LoadDeviceU32(Id address) {
    const Id pointer = OpConvertUToPtr(physical_pointer_u32, address);
    return OpLoad(U32[1], pointer, spv::MemoryAccessMask::Aligned, {4U});
}

// Reads dword `word` of the current draw's record, from the ring buffer or, with segments, through
// the record's device address. DefineNativeDrawIndex must have run before, because it sets
// native_rec_base and, through NativeSegRecordPointer, the segment values used here.
Id EmitContext::NativeRecordLoad(u32 word) {
    ASSERT(native_records);
    const auto ring_word = [&] {
        const Id index = OpIAdd(U32[1], native_rec_base, ConstU32(word));
        return OpLoad(U32[1], OpAccessChain(native_u32_pointer, native_records_buffer,
                                            {u32_zero_value, index}));
    };
    if (!segments) {
        return ring_word();
    }
    // A record in a block without a base address reads 0; the load goes to
    // the segment entry's own address, which was just read.
    const Id address = OpSelect(U64, native_rec_missing, native_seg_entry_address,
                                OpIAdd(U64, native_rec_ptr, ConstU64(u64{word} * 4)));
    // OpSelect does not skip the load in its operand, so a missing record needs two selects: one
    // to give the load a readable address, and this one to turn whatever was read into 0.
    const Id value = OpSelect(U32[1], native_rec_missing, u32_zero_value, LoadDeviceU32(address));
    // Compare mode reads the same word from the ring as well. The two values are passed as the
    // third and fourth arguments, the pair a function built by DefineNativePtReport tests, so
    // equal values store nothing.
    if (segment_compare && native_seg_report) {
        const Id ring_value = ring_word();
        const Id lo = OpUConvert(U32[1], native_rec_ptr);
        const Id hi = OpUConvert(U32[1], OpShiftRightLogical(U64, native_rec_ptr, ConstU32(32U)));
        // Packs the word index and the stage into one report word: word 3 in a fragment stage
        // gives 3 * 256 + 2 = 770.
        const u32 code = word * 256 + (stage == Stage::Fragment ? 2 : 1);
        OpFunctionCall(void_id, native_seg_report,
                       {ConstU32(word), native_seg_entry, value, ring_value, native_draw_index, lo,
                        hi, ConstU32(code)});
    }
    return value;
}

// Follows the draw to its 32-bit segment entry, splits the entry into block, record index and
// slot, and turns these into addresses. It leaves the results in the native_seg_* and native_rec_*
// members, so it has to come before the first NativeRecordLoad of a segmented shader.
void EmitContext::NativeSegRecordPointer(Id draw) {
    using namespace Native;
    const Id entry_table = MakeU64(NativeTableLoad(Table::SegmentEntryAddress),
                                   NativeTableLoad(Table::SegmentEntryAddress + 1));
    // Entries are four bytes each, so draw 5 reads its entry 20 bytes into the entry table.
    const Id entry_address =
        OpIAdd(U64, entry_table, OpShiftLeftLogical(U64, OpUConvert(U64, draw), ConstU32(2U)));
    native_seg_entry_address = entry_address;
    native_seg_entry = LoadDeviceU32(entry_address);
    Name(native_seg_entry, "native_seg_entry");
    const Id block_field = OpBitwiseAnd(
        U32[1], OpShiftRightLogical(U32[1], native_seg_entry, ConstU32(Segment::BlockShift)),
        ConstU32(Segment::BlockMask));
    // The clamp keeps the table lookup below inside the list of block addresses even when the
    // entry's field holds a larger number.
    const Id block = OpUMin(U32[1], block_field, ConstU32(Segment::MaxBlock));
    // A block address takes two table words, low word first, so block 3's pair starts at
    // RecordBlockAddress + 6.
    const Id block_word = OpIAdd(U32[1], ConstU32(Table::RecordBlockAddress),
                                 OpShiftLeftLogical(U32[1], block, u32_one_value));
    const Id block_base = MakeU64(NativeTableLoad(block_word),
                                  NativeTableLoad(OpIAdd(U32[1], block_word, u32_one_value)));
    // With a zero block base native_rec_ptr is just a small offset, not a usable pointer. This
    // flag is what keeps NativeRecordLoad from following it.
    native_rec_missing = OpIEqual(U1[1], block_base, u64_zero_value);
    const Id record =
        OpUConvert(U64, OpBitwiseAnd(U32[1], native_seg_entry, ConstU32(Segment::RecordIndexMask)));
    native_rec_ptr = OpIAdd(U64, block_base, OpIMul(U64, record, ConstU64(Record::Bytes)));
    Name(native_rec_ptr, "native_rec_ptr");
    const Id slot_table = MakeU64(NativeTableLoad(Table::SegmentSlotAddress),
                                  NativeTableLoad(Table::SegmentSlotAddress + 1));
    // The slot is shifted down without a mask, so it takes up all the bits of the entry from
    // SlotShift to the top.
    const Id slot = OpUConvert(
        U64, OpShiftRightLogical(U32[1], native_seg_entry, ConstU32(Segment::SlotShift)));
    const Id in_table =
        OpIAdd(U64, slot_table, OpIMul(U64, slot, ConstU64(u64{Segment::SlotBytes})));
    const Id in_record = OpIAdd(U64, native_rec_ptr, ConstU64(u64{Segment::RecordSlotByteOffset}));
    // A zero slot table address means there is no separate table, and the slot is then found at a
    // fixed byte offset inside the record itself. Both candidates are plain arithmetic, so
    // computing the unused one reads nothing.
    native_seg_slot_ptr =
        OpSelect(U64, OpINotEqual(U1[1], slot_table, u64_zero_value), in_table, in_record);
    Name(native_seg_slot_ptr, "native_seg_slot_ptr");
}

// Order matters here: the draw index is stored first because segment reports pass it on, then the
// segment pointers, then the ring base, and vertex pulling last because it already loads record
// words.
void EmitContext::DefineNativeDrawIndex() {
    Id draw;
    if (l_stage == LogicalStage::Fragment) {
        ASSERT_MSG(native_draw_in, "The fragment stage has no native draw id input");
        draw = OpLoad(U32[1], native_draw_in);
    } else if (l_stage == LogicalStage::Compute) {
        draw = OpCompositeExtract(U32[1], OpLoad(U32[3], workgroup_id), {0U});
    } else {
        ASSERT_MSG(draw_index, "The {} stage has no draw index input", stage);
        draw = OpLoad(U32[1], draw_index);
        // Hands the draw on through native_draw_out; the fragment branch above cannot use the
        // draw_index input and takes its value from native_draw_in.
        if (draw_id_passthrough) {
            ASSERT_MSG(native_draw_out, "The vertex stage has no native draw id output");
            OpStore(native_draw_out, draw);
        }
    }
    native_draw_index = draw;
    if (segments) {
        NativeSegRecordPointer(draw);
    }
    Id record = draw;
    // Maps the draw to a ring slot; segments without the comparison never read the ring and skip
    // this. The AND works as a wrap when the mask is a power of two less one: base 1000, draw 30
    // and mask 1023 give 1030 & 1023 = 6.
    if (native_table && (!segments || segment_compare)) {
        record =
            OpBitwiseAnd(U32[1], OpIAdd(U32[1], NativeTableLoad(Native::Table::RingBase), draw),
                         NativeTableLoad(Native::Table::RingMask));
    }
    native_rec_base = OpIMul(U32[1], record, ConstU32(Native::Record::NumWords));
    Name(native_rec_base, "native_rec_base");
    native_record_index = record;
    if (vertex_pull) {
        DefineNativeVertexPull();
    }
}

// `position` indexes the context's own buffer lists, while b is the buffer's number in the record
// and the table, and the two need not agree. Record and table words must always be looked up with
// b.
void EmitContext::DefineNativeBufferProperties(size_t position) {
    using namespace Native;
    BufferDefinition& def = buffers[position];
    const u32 b = def.buffer_index;
    NativeBuffer& native_buffer = native_buffers[position];
    Id guest_lo = NativeRecordLoad(Record::BufferGuestLow + b);
    Id size = NativeRecordLoad(Record::BufferSize + b);
    if (native_table) {
        // One override bit per buffer, 32 to a word: buffer 37 is bit 5 of the second mask word.
        const Id mask = NativeTableLoad(Table::BufferOverrideMask + b / 32);
        const Id overridden = OpINotEqual(
            U1[1], OpBitwiseAnd(U32[1], mask, ConstU32(1U << (b % 32))), u32_zero_value);
        size = OpSelect(U32[1], overridden, NativeTableLoad(Table::BufferSizeOverride + b), size);
        // The size has to be stored before NativePtTranslate runs, which reads size_bytes from
        // this entry to find the buffer's last page.
        native_buffer.size_bytes = size;
        // Rounds down, so a trailing partial dword does not count: 10 bytes give 2 dwords.
        native_buffer.size_dwords = OpShiftRightLogical(U32[1], size, ConstU32(2U));
        if (page_table) {
            // The returned low word already has the override applied, so the window offset below
            // and the translated address describe the same guest address.
            guest_lo = NativePtTranslate(static_cast<u32>(position), b, guest_lo, overridden);
        }
        // Only the low halves are subtracted, modulo 2^32, which stays right across a 4 GiB
        // boundary as long as the true distance fits in 32 bits: 0x00000100 - 0xFFFFFF00 gives
        // 0x200.
        def.offset = OpISub(U32[1], guest_lo, NativeTableLoad(Table::BufferWindowBase + b));
    } else {
        native_buffer.size_bytes = size;
        native_buffer.size_dwords = OpShiftRightLogical(U32[1], size, ConstU32(2U));
        def.offset = guest_lo;
    }
}

// Sends a page beyond the table to page 0, so that its entry can be loaded without a branch. The
// result no longer shows that the page was out of range; callers must test the unclamped page with
// PtAbove too.
Id EmitContext::PtClampPage(Id page) {
    const Id count = ConstU64(u64{BdaNumPages()});
    return OpSelect(U64, OpULessThan(U1[1], page, count), page, u64_zero_value);
}

Id EmitContext::PtAbove(Id page) {
    return OpUGreaterThanEqual(U1[1], page, ConstU64(u64{BdaNumPages()}));
}

// Translates a buffer's whole range at once, which works only if its pages are contiguous on the
// device. The outcome goes to the pt_* fields of the entry, faults go to native_pt_fault, and the
// returned value is the low address word after any override.
Id EmitContext::NativePtTranslate(u32 position, u32 t, Id record_lo, Id override_flag) {
    using namespace Native;
    NativeBuffer& out = native_buffers[position];
    const Id guest_lo =
        OpSelect(U32[1], override_flag, NativeTableLoad(Table::GuestLowOverride + t), record_lo);
    // High address bytes are packed four to a word, so buffer 6 finds its byte in the second word.
    // Guest addresses therefore have at most 40 bits, and adding a 32-bit size below cannot wrap
    // 64 bits.
    const Id high_word =
        OpSelect(U32[1], override_flag, NativeTableLoad(Table::GuestHighOverride + t / 4),
                 NativeRecordLoad(Record::BufferGuestHigh + t / 4));
    const Id guest_hi =
        OpBitFieldUExtract(U32[1], high_word, ConstU32(HighByteShift(t)), ConstU32(8U));
    const Id guest = MakeU64(guest_lo, guest_hi);
    Name(guest, fmt::format("buf{}_guest", t));
    const Id table = MakeU64(NativeTableLoad(Table::PageTableAddress),
                             NativeTableLoad(Table::PageTableAddress + 1));
    const Id shift = ConstU32(PageShift);
    // A page table entry is 8 bytes: page 3 is read 24 bytes into the table. Pass only clamped
    // pages, since the load is unconditional.
    const auto entry_of = [&](Id page) {
        const Id address = OpIAdd(U64, table, OpShiftLeftLogical(U64, page, ConstU32(3U)));
        return OpLoad(U64, OpConvertUToPtr(physical_pointer_u64, address),
                      spv::MemoryAccessMask::Aligned, {8U});
    };
    const Id first = PtClampPage(OpShiftRightLogical(U64, guest, shift));
    const Id first_entry = entry_of(first);
    // An empty buffer counts as one byte. With size 0 the last byte would fall before the buffer,
    // and at a page start even on the previous page.
    const Id size = OpUConvert(U64, OpUMax(U32[1], out.size_bytes, u32_one_value));
    const Id last_byte = OpISub(U64, OpIAdd(U64, guest, size), u64_one_value);
    const Id raw_last = OpShiftRightLogical(U64, last_byte, shift);
    // Testing the last page covers the first as well, because the range cannot wrap and its last
    // page is never below its first.
    const Id above = PtAbove(raw_last);
    const Id last = PtClampPage(raw_last);
    const Id last_entry = entry_of(last);
    // If the last page was clamped to 0 this can wrap below zero. That does no harm: `above` then
    // marks the range invalid and also keeps the count out of the fault report.
    const Id span = OpISub(U64, last, first);
    // The last entry must lie exactly `span` pages after the first. For a range within one page
    // the span is 0, the equality holds by itself, and only the test for a non-zero entry decides.
    const Id contiguous = OpLogicalAnd(
        U1[1],
        OpIEqual(U1[1], last_entry, OpIAdd(U64, first_entry, OpShiftLeftLogical(U64, span, shift))),
        OpINotEqual(U1[1], last_entry, u64_zero_value));
    const Id invalid = OpLogicalOr(U1[1],
                                   OpLogicalOr(U1[1], OpIEqual(U1[1], first_entry, u64_zero_value),
                                               OpLogicalNot(U1[1], contiguous)),
                                   above);
    const Id count = OpUConvert(U32[1], OpIAdd(U64, span, u64_one_value));
    // A null guest address is an unbound buffer rather than a missing page, and pages beyond the
    // table have no bit in the bitmap, so neither is reported.
    const Id report =
        OpLogicalAnd(U1[1], OpLogicalAnd(U1[1], invalid, OpINotEqual(U1[1], guest, u64_zero_value)),
                     OpLogicalNot(U1[1], above));
    // Called in every case, with a count of 0 when there is nothing to mark. That avoids a branch
    // here, so the caller's code stays in the same block.
    OpFunctionCall(void_id, native_pt_fault,
                   {NativeTableLoad(Table::FaultBufferAddress),
                    NativeTableLoad(Table::FaultBufferAddress + 1), OpUConvert(U32[1], first),
                    OpSelect(U32[1], report, count, u32_zero_value)});
    // An invalid range points at the page table, which was just read and so can be loaded from.
    // The values read there mean nothing; pt_invalid tells users of the address to drop them.
    const Id device =
        OpSelect(U64, invalid, table,
                 OpIAdd(U64, first_entry, OpBitwiseAnd(U64, guest, ConstU64(PageMask))));
    Name(device, fmt::format("buf{}_dev", t));
    out.pt_dev_address = device;
    out.pt_invalid = invalid;
    out.pt_guest_lo = guest_lo;
    out.pt_guest_hi = guest_hi;
    return guest_lo;
}

// Passes the device and the bound value as third and fourth arguments, the pair the report
// function compares, so callers need no test of their own. Without a report function nothing is
// emitted.
void EmitContext::NativePtMismatch(u32 position, Id offset, Id device_value, Id bound_value,
                                   u32 width, bool scalar) {
    if (!native_pt_report) {
        return;
    }
    const NativeBuffer& native_buffer = native_buffers[position];
    // The access width, the scalar flag and the stage share one word: a 32-bit scalar read in a
    // fragment stage gives 32 * 256 + 4 + 2 = 8198.
    const u32 code = width * 256 + (scalar ? 4 : 0) + (stage == Stage::Fragment ? 2 : 1);
    OpFunctionCall(void_id, native_pt_report,
                   {ConstU32(buffers[position].buffer_index), offset, device_value, bound_value,
                    native_draw_index, native_buffer.pt_guest_lo, native_buffer.pt_guest_hi,
                    ConstU32(code)});
}

// The summary word (index from the bitmap's start) and bit of page `page`'s
// chunk (page: u32, below 2^26).
std::pair<Id, Id> EmitContext::FaultSummaryBit(Id page) {
    // One summary bit stands for 2^FaultChunkShift pages, and the further shift by 5 packs 32 such
    // bits into a word. A page in chunk 37 thus has bit 5 of the second summary word.
    const Id word =
        OpIAdd(U32[1], ConstU32(Native::FaultSummaryWord),
               OpShiftRightLogical(U32[1], page, ConstU32(Native::FaultChunkShift + 5)));
    const Id chunk_bit =
        OpBitwiseAnd(U32[1], OpShiftRightLogical(U32[1], page, ConstU32(Native::FaultChunkShift)),
                     ConstU32(31U));
    return {word, OpShiftLeftLogical(U32[1], u32_one_value, chunk_bit)};
}

// native_pt_fault(base_lo, base_hi, first, count): marks pages first ..
// first + min(count, 256) - 1 in the fault bitmap and their chunks in its
// summary. Each bit is set with an atomic OR, so that invocations marking
// the same word keep every mark.
Id EmitContext::DefineNativePtFault() {
    // SPIR-V functions do not nest, so this is emitted while no other function is open, and its id
    // must be stored in native_pt_fault before code that calls it is emitted.
    const Id function_type = OpTypeFunction(void_id, {U32[1], U32[1], U32[1], U32[1]});
    const Id function = OpFunction(void_id, spv::FunctionControlMask::MaskNone, function_type);
    Name(function, "native_pt_fault");
    const Id base_lo = OpFunctionParameter(U32[1]);
    const Id base_hi = OpFunctionParameter(U32[1]);
    const Id first = OpFunctionParameter(U32[1]);
    const Id count = OpFunctionParameter(U32[1]);
    OpLabel();
    // Function-local variables have to come first in a function's entry block, hence the place
    // right after the label. The initializer makes the loop start at page offset 0.
    const Id counter = AddLocalVariable(OpTypePointer(spv::StorageClass::Function, U32[1]),
                                        spv::StorageClass::Function, u32_zero_value);
    const Id bitmap = MakeU64(base_lo, base_hi);
    // Bounds the work of a single invocation; pages of a longer range past the limit are left
    // unmarked by this call.
    const Id limit = OpUMin(U32[1], count, ConstU32(Native::MaxFaultPages));
    const Id header = ForwardLabel();
    const Id body = ForwardLabel();
    const Id continue_block = ForwardLabel();
    const Id merge = ForwardLabel();
    OpBranch(header);
    AddLabel(header);
    const Id i = OpLoad(U32[1], counter);
    const Id more = OpULessThan(U1[1], i, limit);
    OpLoopMerge(merge, continue_block, spv::LoopControlMask::MaskNone);
    OpBranchConditional(more, body, merge);
    AddLabel(body);
    const Id page = OpIAdd(U32[1], first, i);
    // Page 70 lies in bitmap word 2, which is byte 8, and there it is bit 6.
    const Id word = OpUConvert(U64, OpShiftRightLogical(U32[1], page, ConstU32(5U)));
    const Id address = OpIAdd(U64, bitmap, OpShiftLeftLogical(U64, word, ConstU32(2U)));
    const Id bit =
        OpShiftLeftLogical(U32[1], u32_one_value, OpBitwiseAnd(U32[1], page, ConstU32(31U)));
    OpAtomicOr(U32[1], OpConvertUToPtr(physical_pointer_u32, address), ConstU32(DeviceScope),
               ConstU32(RelaxedSemantics), bit);
    // The summary lives in the same allocation as the bitmap, so its address is formed from the
    // same base. The two atomics are relaxed and give no order between a page's bit and its
    // chunk's bit.
    const auto [summary_word, summary_bit] = FaultSummaryBit(page);
    const Id summary =
        OpIAdd(U64, bitmap, OpShiftLeftLogical(U64, OpUConvert(U64, summary_word), ConstU32(2U)));
    OpAtomicOr(U32[1], OpConvertUToPtr(physical_pointer_u32, summary), ConstU32(DeviceScope),
               ConstU32(RelaxedSemantics), summary_bit);
    OpBranch(continue_block);
    AddLabel(continue_block);
    OpStore(counter, OpIAdd(U32[1], i, u32_one_value));
    OpBranch(header);
    AddLabel(merge);
    OpReturn();
    OpFunctionEnd();
    return function;
}

// A report function of 8 u32 parameters: when p2 differs from p3 it claims a
// slot through the counter word and stores p0..p7 there.
Id EmitContext::DefineNativePtReport(std::string_view name, u32 counter_word, u32 first_word) {
    // native_pt_dbg must be declared before this is emitted, since the counter and the slots both
    // lie in that buffer.
    std::array<Id, 8> types;
    types.fill(U32[1]);
    const Id function_type = OpTypeFunction(void_id, types);
    const Id function = OpFunction(void_id, spv::FunctionControlMask::MaskNone, function_type);
    Name(function, name);
    std::array<Id, 8> p;
    for (Id& parameter : p) {
        parameter = OpFunctionParameter(U32[1]);
    }
    OpLabel();
    const Id differ = ForwardLabel();
    const Id merge = ForwardLabel();
    const Id differs = OpINotEqual(U1[1], p[2], p[3]);
    OpSelectionMerge(merge, spv::SelectionControlMask::MaskNone);
    OpBranchConditional(differs, differ, merge);
    AddLabel(differ);
    const auto word_pointer = [&](Id index) {
        return OpAccessChain(native_u32_pointer, native_pt_dbg, {u32_zero_value, index});
    };
    // The counter grows by one for every mismatch, also after the slots have run out, so it keeps
    // the total. The value before the addition is the claimed slot.
    const Id old = OpAtomicIAdd(U32[1], word_pointer(ConstU32(counter_word)), ConstU32(DeviceScope),
                                ConstU32(RelaxedSemantics), u32_one_value);
    const Id last = ConstU32(Native::Report::LastSlot);
    // From LastSlot on, every report goes to the last slot and overwrites what was there; the
    // slots before it keep the first mismatches.
    const Id slot = OpSelect(U32[1], OpULessThan(U1[1], old, last), old, last);
    const Id base = OpIAdd(U32[1], ConstU32(first_word),
                           OpIMul(U32[1], slot, ConstU32(Native::Report::SlotWords)));
    // Stores eight words, so SlotWords must be at least eight or neighbouring reports would
    // overlap.
    for (u32 i = 0; i < p.size(); ++i) {
        OpStore(word_pointer(OpIAdd(U32[1], base, ConstU32(i))), p[i]);
    }
    OpBranch(merge);
    AddLabel(merge);
    OpReturn();
    OpFunctionEnd();
    return function;
}

// get_bda_pointer(address): the device address of a guest address through
// the bound page table, or 0 with the page's fault bit (and its chunk's
// summary bit) set. A page at or
// beyond the table's page count gives 0 and marks nothing: its entry and
// its bitmap word lie outside both buffers.
Id EmitContext::DefineGetBdaPointer() {
    // A negative index stands for a buffer the shader does not have. Both are needed, because each
    // call may read an entry and mark a fault.
    ASSERT(bda_pagetable_index >= 0 && fault_buffer_index >= 0);
    const BufferView& table = buffers[static_cast<size_t>(bda_pagetable_index)][BufferAlias::U64];
    const BufferView& faults = buffers[static_cast<size_t>(fault_buffer_index)][BufferAlias::U32];
    ASSERT(table.variable && faults.variable);
    const Id function_type = OpTypeFunction(U64, {U64});
    const Id function = OpFunction(U64, spv::FunctionControlMask::MaskNone, function_type);
    Name(function, "get_bda_pointer");
    const Id address = OpFunctionParameter(U64);
    OpLabel();
    const Id page = OpShiftRightLogical(U64, address, ConstU64(u64{Native::PageShift}));
    // The range test uses the page before it is clamped, as page 0 may well be mapped and would
    // otherwise answer for an address beyond the table.
    const Id in_table = OpLogicalNot(U1[1], PtAbove(page));
    // Narrowed only after the clamp: cutting the raw page number to 32 bits first could turn a far
    // address into a valid page.
    const Id page32 = OpUConvert(U32[1], PtClampPage(page));
    const Id entry =
        OpLoad(U64, OpAccessChain(table.pointer_type, table.variable, {u32_zero_value, page32}));
    const Id fault = ForwardLabel();
    const Id found = ForwardLabel();
    const Id merge = ForwardLabel();
    const Id unmapped =
        OpLogicalOr(U1[1], OpIEqual(U1[1], entry, u64_zero_value), OpLogicalNot(U1[1], in_table));
    OpSelectionMerge(merge, spv::SelectionControlMask::MaskNone);
    OpBranchConditional(unmapped, fault, found);
    AddLabel(fault);
    const Id word = OpShiftRightLogical(U32[1], page32, ConstU32(5U));
    // Beyond the table the bit is 0, and an atomic OR with 0 changes nothing. This saves a nested
    // branch while the word index stays inside the buffer.
    const Id bit = OpSelect(
        U32[1], in_table,
        OpShiftLeftLogical(U32[1], u32_one_value, OpBitwiseAnd(U32[1], page32, ConstU32(31U))),
        u32_zero_value);
    OpAtomicOr(U32[1], OpAccessChain(faults.pointer_type, faults.variable, {u32_zero_value, word}),
               ConstU32(DeviceScope), ConstU32(RelaxedSemantics), bit);
    const auto [summary_word, summary_bit] = FaultSummaryBit(page32);
    OpAtomicOr(U32[1],
               OpAccessChain(faults.pointer_type, faults.variable, {u32_zero_value, summary_word}),
               ConstU32(DeviceScope), ConstU32(RelaxedSemantics),
               OpSelect(U32[1], in_table, summary_bit, u32_zero_value));
    OpBranch(merge);
    AddLabel(found);
    // The entry holds the device address of the page's start; the address's offset within the page
    // is added, so 0x123 bytes into the page gives entry + 0x123.
    const Id result = OpIAdd(U64, entry, OpBitwiseAnd(U64, address, ConstU64(Native::PageMask)));
    OpBranch(merge);
    AddLabel(merge);
    OpReturnValue(OpPhi(U64, {result, found, u64_zero_value, fault}));
    OpFunctionEnd();
    return function;
}

// read_const(base, offset, flatbuf_index) / read_const_dynamic(base,
// offset): dword `offset` of the dword-aligned guest address `base` through
// get_bda_pointer; an unmapped page gives the flattened user data's dword
// (read_const) or 0 (read_const_dynamic).
Id EmitContext::DefineReadConst(bool dynamic) {
    // The dynamic form has one parameter less, so calls must match the form they name.
    // get_bda_pointer has to be defined already, as its id is used below.
    const Id function_type = dynamic ? OpTypeFunction(U32[1], {U32[2], U32[1]})
                                     : OpTypeFunction(U32[1], {U32[2], U32[1], U32[1]});
    const Id function = OpFunction(U32[1], spv::FunctionControlMask::MaskNone, function_type);
    Name(function, dynamic ? "read_const_dynamic" : "read_const");
    const Id base = OpFunctionParameter(U32[2]);
    const Id offset = OpFunctionParameter(U32[1]);
    const Id flatbuf_dword = dynamic ? Id{} : OpFunctionParameter(U32[1]);
    OpLabel();
    // The scalar memory unit ignores the low two address bits. The offset
    // is scaled in 64 bits, and a sum that wraps past 2^64 is unreadable:
    // it is looked up as the last page, beyond any table.
    const Id base_address = OpBitwiseAnd(
        U64,
        MakeU64(OpCompositeExtract(U32[1], base, {0U}), OpCompositeExtract(U32[1], base, {1U})),
        ConstU64(~u64{3}));
    const Id sum =
        OpIAdd(U64, base_address, OpShiftLeftLogical(U64, OpUConvert(U64, offset), ConstU32(2U)));
    // The scaled offset stays below 2^34, so the sum can wrap at most once, and a sum below the
    // base is an exact test for it: base 0xFFFFFFFFFFFFFFFC with offset 1 gives 0.
    const Id address = OpSelect(U64, OpULessThan(U1[1], sum, base_address), ConstU64(~u64{3}), sum);
    const Id pointer = OpFunctionCall(U64, get_bda_pointer, {address});
    const Id load = ForwardLabel();
    const Id fallback = ForwardLabel();
    const Id merge = ForwardLabel();
    const Id ok = OpINotEqual(U1[1], pointer, u64_zero_value);
    // A real branch rather than a select, because the load must not run at all with a pointer of
    // 0. The missing page has already been marked by get_bda_pointer.
    OpSelectionMerge(merge, spv::SelectionControlMask::MaskNone);
    OpBranchConditional(ok, load, fallback);
    AddLabel(load);
    const Id loaded = LoadDeviceU32(pointer);
    OpBranch(merge);
    AddLabel(fallback);
    // The phi below names `fallback` as the block this value comes from, so the flat buffer load
    // must not open a block of its own.
    const Id fallback_value = dynamic ? u32_zero_value : EmitFlatbufferLoad(flatbuf_dword);
    OpBranch(merge);
    AddLabel(merge);
    OpReturnValue(OpPhi(U32[1], {fallback_value, fallback, loaded, load}));
    OpFunctionEnd();
    return function;
}

} // namespace Shader::Backend::SPIRV
