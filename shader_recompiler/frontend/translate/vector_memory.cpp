// Vector memory: buffer (MUBUF, MTBUF) and image (MIMG) access.
//
// Nothing is resolved here: a buffer access hands the IR its four descriptor
// registers, its (index, offset, scalar offset) address and a BufferInstInfo
// flag word; an image access hands it the first register of the image
// descriptor, its address registers as they stand and a TextureInstInfo flag
// word. The IR passes find the descriptors and unpack the addresses.
//
// An instruction whose registers run past the register file, or whose typed
// format is not a format, is reported like a missing opcode: an Error line,
// the program's failed flag, nothing emitted, and translation goes on.
#include <array>
#include <bit>
#include <optional>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/frontend/translate/register_index.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

namespace {

// MUBUF and MTBUF control bits.
struct BufferControl {
    // Unsigned byte offset of 12 bits, so 0 to 4095; it travels in the flag word as an immediate
    // and is not added to the address vector here.
    u32 offset;
    bool offen;
    bool idxen;
    bool glc;
    // dfmt and nfmt are decoded for both encodings, but BeginBufferAccess looks at them only when
    // the instruction itself names the format; for other accesses these bits carry no format and
    // must not be used.
    u32 dfmt;
    u32 nfmt;
    bool slc;

    // Two more control bits, 15 (ADDR64) and 16 (LDS), are not kept here: BeginBufferAccess tests
    // them on the raw word, since they only decide whether the instruction is refused.
    explicit BufferControl(u64 control)
        : offset{static_cast<u32>(control & 0xFFF)}, offen{((control >> 12) & 1) != 0},
          idxen{((control >> 13) & 1) != 0}, glc{((control >> 14) & 1) != 0}, dfmt{static_cast<u32>(
                                                                                  (control >> 19) &
                                                                                  0xF)},
          nfmt{static_cast<u32>((control >> 23) & 0x7)}, slc{((control >> 54) & 1) != 0} {}
};

// MIMG control bits; the modifier set of the opcode sits at bit 26.
struct ImageControl {
    // One bit per component, x in bit 0 to w in bit 3. For loads, stores and samples it selects
    // the components that own a data register; for gathers it names the single component to fetch.
    u32 dmask;
    bool unorm;
    bool glc;
    bool da;
    bool r128;
    // Holds everything from bit 26 upward, cut to 32 bits, so it should be tested through Has and
    // not compared as a whole.
    u32 mods;

    explicit ImageControl(u64 control)
        : dmask{static_cast<u32>((control >> 8) & 0xF)}, unorm{((control >> 12) & 1) != 0},
          glc{((control >> 13) & 1) != 0}, da{((control >> 14) & 1) != 0},
          r128{((control >> 15) & 1) != 0}, mods{static_cast<u32>(control >> 26)} {}

    // True when at least one bit of `modifier` is set, which is enough for the single flags it is
    // called with.
    bool Has(MimgModifier modifier) const {
        return (mods & modifier) != 0;
    }
};

// Typed-buffer data formats 0 (invalid) and 15 (reserved) name no format.
constexpr u32 kInvalidDataFormat = 0;
constexpr u32 kReservedDataFormat = 15;

// Four consecutive registers read in order and joined into one vector: a
// descriptor (scalar, U32x4) or image address words (vector, U32x4 or F32x4).
IR::Value ScalarQuad(IR::IREmitter& ir, u32 first) {
    // `first` is a register number, not an operand code: callers multiply the code by four, so
    // code 3 reads s12 to s15. The range must have been checked with SharpFits before, because
    // nothing is checked here.
    std::array<IR::Value, 4> regs;
    for (u32 i = 0; i < 4; ++i) {
        regs[i] = ir.GetScalarReg(Sgpr(first + i));
    }
    return ir.CompositeConstruct(regs[0], regs[1], regs[2], regs[3]);
}
// T only chooses how the register bits are typed: U32 for the addresses of loads, stores and
// atomics, F32 for the coordinates of the LOD query. All four registers are read, so callers check
// four address registers first.
template <typename T>
IR::Value VectorQuad(IR::IREmitter& ir, u32 first) {
    std::array<IR::Value, 4> regs;
    for (u32 i = 0; i < 4; ++i) {
        regs[i] = ir.GetVectorReg<T>(Vgpr(first + i));
    }
    return ir.CompositeConstruct(regs[0], regs[1], regs[2], regs[3]);
}

// Refuses an instruction that names something the translator cannot read:
// an Error line naming the opcode and the program's failed flag.
template <typename... Args>
void Refuse(Info& info, const GcnInst& inst, fmt::format_string<Args...> what, Args&&... args) {
    // Reporting does not stop the handler. Each caller has to return afterwards, and the checks
    // run before the first IR instruction is created, so that a refused instruction leaves nothing
    // half emitted.
    LOG_ERROR(Render_Recompiler, "{}: {}", NameOf(inst.opcode),
              fmt::format(what, std::forward<Args>(args)...));
    info.translation_failed = true;
}

// True when `count` vector registers from `first` exist; else refuses.
bool VgprsFit(Info& info, const GcnInst& inst, const char* role, u32 first, u32 count) {
    // A count of zero passes whatever `first` is, since no register is touched: a buffer access
    // with neither index nor offset, or a dmask of 0. It also keeps the message below from
    // computing first - 1. With 256 registers, v252 and a count of 4 just fit (256 <= 256), while
    // v253 does not.
    if (count == 0 || first + count <= IR::NumVectorRegs) {
        return true;
    }
    Refuse(info, inst, "{} v{}..v{} runs past v{}", role, first, first + count - 1,
           IR::NumVectorRegs - 1);
    return false;
}

// True when the four scalar registers of the descriptor at 4 x `code` exist.
bool SharpFits(Info& info, const GcnInst& inst, const char* role, u32 code) {
    // Descriptor operands count in groups of four registers, hence the factor. The last register
    // is the one compared: with 104 scalar registers code 25 covers s100 to s103 and fits, code 26
    // would start at s104 and is refused.
    if (4 * code + 3 < IR::NumScalarRegs) {
        return true;
    }
    Refuse(info, inst, "{} s[{}:{}] runs past s{}", role, 4 * code, 4 * code + 3,
           IR::NumScalarRegs - 1);
    return false;
}

// SOFFSET may be a scalar register, VCC, M0 or an inline constant.
bool ScalarOffsetReadable(Info& info, const GcnInst& inst, const InstOperand& soffset) {
    // The numeric value of the operand field is needed for the range test on float constants in
    // the default branch.
    const u32 field = static_cast<u32>(soffset.field);
    switch (soffset.field) {
    case OperandField::ScalarGPR:
        // A scalar register operand still needs its number checked; one past the register file
        // leaves the switch and is refused like an unsupported operand.
        if (soffset.code < IR::NumScalarRegs) {
            return true;
        }
        break;
    case OperandField::VccLo:
    case OperandField::VccHi:
    case OperandField::M0:
    case OperandField::ConstZero:
    case OperandField::SignedConstIntPos:
    case OperandField::SignedConstIntNeg:
        return true;
    default:
        // The inline float constants are accepted as one range, which relies on their enumerators
        // lying together between these two. Inserting another kind of operand between them would
        // let it through to GetSrc.
        if (field >= static_cast<u32>(OperandField::ConstFloatPos_0_5) &&
            field <= static_cast<u32>(OperandField::ConstFloatInv2Pi)) {
            return true;
        }
        break;
    }
    Refuse(info, inst, "scalar offset operand {} cannot be read", soffset.code);
    return false;
}

// Number of data registers a dmask occupies, because enabled components are packed without gaps:
// 0b1011 needs three registers, not four. A dmask of 0 gives 0, which VgprsFit accepts.
u32 DmaskCount(u32 dmask) {
    return static_cast<u32>(std::popcount(dmask & 0xFu));
}

} // namespace

// ---- Dispatch -------------------------------------------------------------------------------

void Translator::EmitVectorMemory(const GcnInst& inst) {
    using A = AtomicOp;
    // Each case returns directly, so an opcode reaches exactly one handler. Register checks are
    // left to the handlers, as the number of data registers depends on the opcode and on control
    // bits.
    switch (inst.opcode) {
    // Formatted buffer access: the format comes from the descriptor.
    case Opcode::BUFFER_LOAD_FORMAT_X:
        // The leading arguments are the component count, then whether the instruction names the
        // format, then whether the descriptor does. Both flags false means raw access, where the
        // data width matters.
        return BUFFER_LOAD(1, false, true, inst);
    case Opcode::BUFFER_LOAD_FORMAT_XY:
        return BUFFER_LOAD(2, false, true, inst);
    case Opcode::BUFFER_LOAD_FORMAT_XYZ:
        return BUFFER_LOAD(3, false, true, inst);
    case Opcode::BUFFER_LOAD_FORMAT_XYZW:
        return BUFFER_LOAD(4, false, true, inst);
    case Opcode::BUFFER_STORE_FORMAT_X:
        return BUFFER_STORE(1, false, true, inst);
    case Opcode::BUFFER_STORE_FORMAT_XY:
        return BUFFER_STORE(2, false, true, inst);
    case Opcode::BUFFER_STORE_FORMAT_XYZ:
        return BUFFER_STORE(3, false, true, inst);
    case Opcode::BUFFER_STORE_FORMAT_XYZW:
        return BUFFER_STORE(4, false, true, inst);

    // Raw buffer access.
    case Opcode::BUFFER_LOAD_UBYTE:
        // Sub-dword loads fill one whole register; the last argument chooses sign or zero
        // extension.
        return BUFFER_LOAD(1, false, false, inst, 8, false);
    case Opcode::BUFFER_LOAD_SBYTE:
        return BUFFER_LOAD(1, false, false, inst, 8, true);
    case Opcode::BUFFER_LOAD_USHORT:
        return BUFFER_LOAD(1, false, false, inst, 16, false);
    case Opcode::BUFFER_LOAD_SSHORT:
        return BUFFER_LOAD(1, false, false, inst, 16, true);
    case Opcode::BUFFER_LOAD_DWORD:
        // Dword forms leave out the width and rely on the default in the declaration, which has to
        // match the 32-bit case of the handler's switch.
        return BUFFER_LOAD(1, false, false, inst);
    case Opcode::BUFFER_LOAD_DWORDX2:
        return BUFFER_LOAD(2, false, false, inst);
    case Opcode::BUFFER_LOAD_DWORDX3:
        return BUFFER_LOAD(3, false, false, inst);
    case Opcode::BUFFER_LOAD_DWORDX4:
        return BUFFER_LOAD(4, false, false, inst);
    case Opcode::BUFFER_STORE_BYTE:
        // Narrow stores take no signedness, since they keep only the low bits of the register.
        return BUFFER_STORE(1, false, false, inst, 8);
    case Opcode::BUFFER_STORE_SHORT:
        return BUFFER_STORE(1, false, false, inst, 16);
    case Opcode::BUFFER_STORE_DWORD:
        return BUFFER_STORE(1, false, false, inst);
    case Opcode::BUFFER_STORE_DWORDX2:
        return BUFFER_STORE(2, false, false, inst);
    case Opcode::BUFFER_STORE_DWORDX3:
        return BUFFER_STORE(3, false, false, inst);
    case Opcode::BUFFER_STORE_DWORDX4:
        return BUFFER_STORE(4, false, false, inst);

    // Buffer atomics.
    case Opcode::BUFFER_ATOMIC_SWAP:
        // T cannot be deduced from the arguments, so the calls without an explicit type use the
        // default in the template's declaration; float and 64-bit operations name theirs.
        return BUFFER_ATOMIC(A::Swap, inst);
    case Opcode::BUFFER_ATOMIC_CMPSWAP:
        return BUFFER_ATOMIC(A::CmpSwap, inst);
    case Opcode::BUFFER_ATOMIC_ADD:
        return BUFFER_ATOMIC(A::Add, inst);
    case Opcode::BUFFER_ATOMIC_SUB:
        return BUFFER_ATOMIC(A::Sub, inst);
    case Opcode::BUFFER_ATOMIC_SMIN:
        return BUFFER_ATOMIC(A::SMin, inst);
    case Opcode::BUFFER_ATOMIC_UMIN:
        return BUFFER_ATOMIC(A::UMin, inst);
    case Opcode::BUFFER_ATOMIC_SMAX:
        return BUFFER_ATOMIC(A::SMax, inst);
    case Opcode::BUFFER_ATOMIC_UMAX:
        return BUFFER_ATOMIC(A::UMax, inst);
    case Opcode::BUFFER_ATOMIC_AND:
        return BUFFER_ATOMIC(A::And, inst);
    case Opcode::BUFFER_ATOMIC_OR:
        return BUFFER_ATOMIC(A::Or, inst);
    case Opcode::BUFFER_ATOMIC_XOR:
        return BUFFER_ATOMIC(A::Xor, inst);
    case Opcode::BUFFER_ATOMIC_INC:
        return BUFFER_ATOMIC(A::Inc, inst);
    case Opcode::BUFFER_ATOMIC_DEC:
        return BUFFER_ATOMIC(A::Dec, inst);
    case Opcode::BUFFER_ATOMIC_FCMPSWAP:
        return BUFFER_ATOMIC<IR::F32>(A::FCmpSwap, inst);
    case Opcode::BUFFER_ATOMIC_FMIN:
        return BUFFER_ATOMIC<IR::F32>(A::FMin, inst);
    case Opcode::BUFFER_ATOMIC_FMAX:
        return BUFFER_ATOMIC<IR::F32>(A::FMax, inst);
    case Opcode::BUFFER_ATOMIC_ADD_X2:
        // The _X2 forms work on 64-bit values held in register pairs. Only add, minimum and
        // maximum are dispatched; other 64-bit atomics end in the default case as missing opcodes.
        return BUFFER_ATOMIC<IR::U64>(A::Add, inst);
    case Opcode::BUFFER_ATOMIC_SMIN_X2:
        return BUFFER_ATOMIC<IR::U64>(A::SMin, inst);
    case Opcode::BUFFER_ATOMIC_UMIN_X2:
        return BUFFER_ATOMIC<IR::U64>(A::UMin, inst);
    case Opcode::BUFFER_ATOMIC_SMAX_X2:
        return BUFFER_ATOMIC<IR::U64>(A::SMax, inst);
    case Opcode::BUFFER_ATOMIC_UMAX_X2:
        return BUFFER_ATOMIC<IR::U64>(A::UMax, inst);

    // Typed buffer access: the format comes from the instruction.
    case Opcode::TBUFFER_LOAD_FORMAT_X:
        // Same handlers as the MUBUF forms, but with the instruction-typed flag set, which makes
        // BeginBufferAccess check and pass on dfmt and nfmt.
        return BUFFER_LOAD(1, true, false, inst);
    case Opcode::TBUFFER_LOAD_FORMAT_XY:
        return BUFFER_LOAD(2, true, false, inst);
    case Opcode::TBUFFER_LOAD_FORMAT_XYZ:
        return BUFFER_LOAD(3, true, false, inst);
    case Opcode::TBUFFER_LOAD_FORMAT_XYZW:
        return BUFFER_LOAD(4, true, false, inst);
    case Opcode::TBUFFER_STORE_FORMAT_X:
        return BUFFER_STORE(1, true, false, inst);
    case Opcode::TBUFFER_STORE_FORMAT_XY:
        return BUFFER_STORE(2, true, false, inst);
    case Opcode::TBUFFER_STORE_FORMAT_XYZ:
        return BUFFER_STORE(3, true, false, inst);
    case Opcode::TBUFFER_STORE_FORMAT_XYZW:
        return BUFFER_STORE(4, true, false, inst);

    // Image loads, stores and queries.
    case Opcode::IMAGE_LOAD:
        // The flag tells whether the address includes a mip level; it ends up as the `lod` bit of
        // the flag word.
        return IMAGE_LOAD(false, inst);
    case Opcode::IMAGE_LOAD_MIP:
        return IMAGE_LOAD(true, inst);
    case Opcode::IMAGE_STORE:
        return IMAGE_STORE(false, inst);
    case Opcode::IMAGE_STORE_MIP:
        return IMAGE_STORE(true, inst);
    case Opcode::IMAGE_GET_RESINFO:
        return IMAGE_GET_RESINFO(inst);
    case Opcode::IMAGE_GET_LOD:
        return IMAGE_GET_LOD(inst);

    // Image atomics.
    case Opcode::IMAGE_ATOMIC_SWAP:
        return IMAGE_ATOMIC(A::Swap, inst);
    case Opcode::IMAGE_ATOMIC_CMPSWAP:
        return IMAGE_ATOMIC(A::CmpSwap, inst);
    case Opcode::IMAGE_ATOMIC_ADD:
        return IMAGE_ATOMIC(A::Add, inst);
    case Opcode::IMAGE_ATOMIC_SMIN:
        return IMAGE_ATOMIC(A::SMin, inst);
    case Opcode::IMAGE_ATOMIC_UMIN:
        return IMAGE_ATOMIC(A::UMin, inst);
    case Opcode::IMAGE_ATOMIC_SMAX:
        return IMAGE_ATOMIC(A::SMax, inst);
    case Opcode::IMAGE_ATOMIC_UMAX:
        return IMAGE_ATOMIC(A::UMax, inst);
    case Opcode::IMAGE_ATOMIC_AND:
        return IMAGE_ATOMIC(A::And, inst);
    case Opcode::IMAGE_ATOMIC_OR:
        return IMAGE_ATOMIC(A::Or, inst);
    case Opcode::IMAGE_ATOMIC_XOR:
        return IMAGE_ATOMIC(A::Xor, inst);
    case Opcode::IMAGE_ATOMIC_INC:
        return IMAGE_ATOMIC(A::Inc, inst);
    case Opcode::IMAGE_ATOMIC_DEC:
        return IMAGE_ATOMIC(A::Dec, inst);
    case Opcode::IMAGE_ATOMIC_FMIN:
        return IMAGE_ATOMIC(A::FMin, inst);
    case Opcode::IMAGE_ATOMIC_FMAX:
        return IMAGE_ATOMIC(A::FMax, inst);

    // Samples.
    case Opcode::IMAGE_SAMPLE:
    // One handler serves all sample forms because their differences (offset, bias, compare,
    // derivatives, level) are read from the modifier bits of the control word, not from the
    // opcode. A new form needs its modifiers decoded there as well as a case here.
    case Opcode::IMAGE_SAMPLE_D:
    case Opcode::IMAGE_SAMPLE_L:
    case Opcode::IMAGE_SAMPLE_B:
    case Opcode::IMAGE_SAMPLE_LZ:
    case Opcode::IMAGE_SAMPLE_C:
    case Opcode::IMAGE_SAMPLE_C_LZ:
    case Opcode::IMAGE_SAMPLE_O:
    case Opcode::IMAGE_SAMPLE_L_O:
    case Opcode::IMAGE_SAMPLE_B_O:
    case Opcode::IMAGE_SAMPLE_LZ_O:
    case Opcode::IMAGE_SAMPLE_C_O:
    case Opcode::IMAGE_SAMPLE_C_LZ_O:
    case Opcode::IMAGE_SAMPLE_CD:
        return IMAGE_SAMPLE(inst);

    // Gathers.
    case Opcode::IMAGE_GATHER4:
    // As with samples, the modifier bits tell the forms apart. Gathers have their own handler
    // since dmask has another meaning for them and four registers are written regardless.
    case Opcode::IMAGE_GATHER4_L:
    case Opcode::IMAGE_GATHER4_LZ:
    case Opcode::IMAGE_GATHER4_C:
    case Opcode::IMAGE_GATHER4_C_LZ:
    case Opcode::IMAGE_GATHER4_O:
    case Opcode::IMAGE_GATHER4_LZ_O:
    case Opcode::IMAGE_GATHER4_C_O:
    case Opcode::IMAGE_GATHER4_C_LZ_O:
        return IMAGE_GATHER(inst);

    default:
        return LogMissingOpcode(inst);
    }
}

// ---- Buffers --------------------------------------------------------------------------------

namespace {

// What a checked buffer instruction comes down to: `handle` joins the four descriptor registers,
// `address` joins index, register offset and scalar offset, and `flags` says which of those parts
// count and adds the immediate offset.
struct BufferAccess {
    IR::Value handle;
    IR::Value address;
    IR::BufferInstInfo flags;
};

// The checks and values every buffer handler starts with; nothing when the
// instruction is refused. `data_regs` is the number of VDATA registers read
// or written.
std::optional<BufferAccess> BeginBufferAccess(Translator& t, const GcnInst& inst, bool typed,
                                              bool inst_typed, u32 data_regs) {
    // Operand order for buffers: src[0] is VADDR, src[1] is VDATA even for loads, src[2] is the
    // descriptor and src[3] the scalar offset. Images differ, keeping their data register in
    // dst[0].
    const BufferControl control{inst.control};
    const u32 vaddr = inst.src[0].code;
    const u32 vdata = inst.src[1].code;
    const u32 srsrc = inst.src[2].code;
    // Zero, one or two address registers are used. With neither bit set, VADDR is not read, so its
    // number is not checked either.
    const u32 vaddr_regs = (control.idxen ? 1 : 0) + (control.offen ? 1 : 0);
    if (!VgprsFit(t.info, inst, "address", vaddr, vaddr_regs) ||
        !VgprsFit(t.info, inst, "data", vdata, data_regs) ||
        !SharpFits(t.info, inst, "buffer descriptor", srsrc) ||
        !ScalarOffsetReadable(t.info, inst, inst.src[3])) {
        return std::nullopt;
    }
    // ADDR64 takes the address from a 64-bit VADDR pair added to the
    // descriptor's base: it does not fit the (index, offset, scalar offset)
    // address, and as a plain access it would reach the wrong memory.
    if (((inst.control >> 15) & 1) != 0) {
        Refuse(t.info, inst, "64-bit addressing (ADDR64) is not translated");
        return std::nullopt;
    }
    // LDS (MUBUF only; the bit is part of the opcode in MTBUF) sends the
    // loaded dwords to shared memory at an address from M0, not to VDATA:
    // as a VDATA access it would overwrite registers the program still uses.
    if (inst.encoding == InstEncoding::MUBUF && ((inst.control >> 16) & 1) != 0) {
        Refuse(t.info, inst, "a load into shared memory (LDS) is not translated");
        return std::nullopt;
    }
    // Checked for instruction-typed access only; otherwise the format comes from the descriptor or
    // there is none, and these bits could refuse a valid instruction.
    if (inst_typed && (control.dfmt == kInvalidDataFormat || control.dfmt == kReservedDataFormat)) {
        Refuse(t.info, inst, "data format {} is not a format", control.dfmt);
        return std::nullopt;
    }

    IR::IREmitter& ir = t.ir;
    // From here on IR is emitted, so further refusals belong above this line. A part of the
    // address that is not enabled becomes a constant 0, keeping the vector at three components.
    const IR::U32 index = control.idxen ? ir.GetVectorReg(Vgpr(vaddr)) : ir.Imm32(0u);
    // The index comes first when both are present. With VADDR at v4, index and offset read v4 and
    // v5, while an offset alone reads v4 itself.
    const u32 voffset_reg = control.idxen ? vaddr + 1 : vaddr;
    const IR::U32 voffset = control.offen ? ir.GetVectorReg(Vgpr(voffset_reg)) : ir.Imm32(0u);
    // Read through GetSrc and not as a scalar register, because the operand may also be a
    // constant, VCC or M0; ScalarOffsetReadable has already limited it to those kinds.
    const IR::U32 soffset = t.GetSrc<IR::U32>(inst.src[3]);

    BufferAccess access;
    access.address = ir.CompositeConstruct(index, voffset, soffset);
    access.flags.idxen = control.idxen;
    access.flags.offen = control.offen;
    access.flags.offset = control.offset;
    access.flags.slc = control.slc;
    access.flags.glc = control.glc;
    // Set for both sources of the format. The dfmt and nfmt fields below are filled only when the
    // instruction gives the format, and keep their initial value when the descriptor does.
    access.flags.typed = typed;
    if (inst_typed) {
        access.flags.dfmt = control.dfmt;
        access.flags.nfmt = control.nfmt;
    }
    access.handle = ScalarQuad(ir, 4 * srsrc);
    return access;
}

} // namespace

void Translator::BUFFER_LOAD(u32 num_dwords, bool inst_typed, bool buffer_typed,
                             const GcnInst& inst, u32 data_bits, bool is_signed) {
    // Decides between the formatted path, which yields floats, and the raw path, which yields
    // integer dwords. `inst_typed` is still passed on separately, since only that case has a
    // format in the control word.
    const bool typed = inst_typed || buffer_typed;
    const auto access = BeginBufferAccess(*this, inst, typed, inst_typed, num_dwords);
    if (!access) {
        return;
    }
    const IR::VectorReg vdata = Vgpr(inst.src[1].code);
    if (typed) {
        // The load is not told how many components are wanted; the first num_dwords are extracted,
        // and registers past them stay untouched. An _XY load to v6 writes v6 and v7 only.
        const IR::Value value = ir.LoadBufferFormat(access->handle, access->address, access->flags);
        for (u32 i = 0; i < num_dwords; ++i) {
            ir.SetVectorReg(vdata + i, IR::F32{ir.CompositeExtract(value, i)});
        }
        return;
    }
    IR::Value value;
    switch (data_bits) {
    case 32:
        // The result is a single value for one dword and a vector for more, which is why the
        // register writes below are split in the same way.
        value = ir.LoadBufferU32(static_cast<int>(num_dwords), access->handle, access->address,
                                 access->flags);
        break;
    case 16: {
        const IR::U16 half = ir.LoadBufferU16(access->handle, access->address, access->flags);
        // The full register is overwritten, so the upper bits must be defined: halfword 0x8000
        // becomes 0xFFFF8000 when signed and 0x00008000 otherwise.
        value = is_signed ? ir.SConvert(32, half) : ir.UConvert(32, half);
        break;
    }
    case 8: {
        const IR::U8 byte = ir.LoadBufferU8(access->handle, access->address, access->flags);
        value = is_signed ? ir.SConvert(32, byte) : ir.UConvert(32, byte);
        break;
    }
    default:
        UNREACHABLE();
    }
    // A single dword is not a composite, so extracting component 0 would be wrong. Byte and
    // halfword loads come this way too, as the dispatch gives them a count of 1.
    if (num_dwords == 1) {
        ir.SetVectorReg(vdata, IR::U32{value});
        return;
    }
    for (u32 i = 0; i < num_dwords; ++i) {
        ir.SetVectorReg(vdata + i, IR::U32{ir.CompositeExtract(value, i)});
    }
}

void Translator::BUFFER_STORE(u32 num_dwords, bool inst_typed, bool buffer_typed,
                              const GcnInst& inst, u32 data_bits) {
    const bool typed = inst_typed || buffer_typed;
    const auto access = BeginBufferAccess(*this, inst, typed, inst_typed, num_dwords);
    if (!access) {
        return;
    }
    const IR::VectorReg vdata = Vgpr(inst.src[1].code);
    // Sized for the largest store; the raw path uses only the first num_dwords entries, the
    // formatted path fills all four.
    std::array<IR::Value, 4> comps{};
    for (u32 i = 0; i < num_dwords; ++i) {
        const IR::U32 reg = ir.GetVectorReg(vdata + i);
        // The format store takes floats, so the register is reinterpreted, not converted: its bits
        // stay the same. Raw stores keep the integer type.
        comps[i] = typed ? IR::Value{ir.BitCast<IR::F32>(reg)} : IR::Value{reg};
    }
    if (typed) {
        // The format store is given four components, so those the instruction does not supply are
        // set to 0.0: an _XY store of (a, b) passes (a, b, 0, 0).
        for (u32 i = num_dwords; i < 4; ++i) {
            comps[i] = ir.Imm32(0.0f);
        }
        const IR::Value value = ir.CompositeConstruct(comps[0], comps[1], comps[2], comps[3]);
        ir.StoreBufferFormat(access->handle, access->address, value, access->flags);
        return;
    }
    // Mirrors the load: one dword is passed as a plain value, several as a vector of just that
    // length.
    const IR::Value value =
        num_dwords == 1 ? comps[0] : ir.CompositeConstruct(std::span{comps.data(), num_dwords});
    switch (data_bits) {
    case 32:
        ir.StoreBufferU32(static_cast<int>(num_dwords), access->handle, access->address, value,
                          access->flags);
        break;
    case 16:
        // Only the low half is stored: a register holding 0x12345678 writes 0x5678, and the byte
        // case below writes 0x78.
        ir.StoreBufferU16(access->handle, access->address, IR::U16{ir.UConvert(16, IR::U32{value})},
                          access->flags);
        break;
    case 8:
        ir.StoreBufferU8(access->handle, access->address, IR::U8{ir.UConvert(8, IR::U32{value})},
                         access->flags);
        break;
    default:
        UNREACHABLE();
    }
}

// T is the type of the memory operand. U64 takes a register pair, F32 reinterprets the register
// bits, and U32 uses them as they are. The previous value goes back to the same registers, but
// only when GLC asks for it.
template <typename T>
void Translator::BUFFER_ATOMIC(AtomicOp op, const GcnInst& inst) {
    constexpr bool is_u64 = std::is_same_v<T, IR::U64>;
    constexpr bool is_f32 = std::is_same_v<T, IR::F32>;
    const bool has_compare = op == AtomicOp::CmpSwap || op == AtomicOp::FCmpSwap;
    // A compare-swap takes the new value and the comparand, one register each; a 64-bit operation
    // takes the two halves of one value. A 64-bit compare-swap would need four registers and is
    // not dispatched.
    const u32 data_regs = is_u64 ? 2 : (has_compare ? 2 : 1);
    const auto access = BeginBufferAccess(*this, inst, false, false, data_regs);
    if (!access) {
        return;
    }
    const IR::VectorReg vdata = Vgpr(inst.src[1].code);
    // Also reads the comparand, so that it has the same type as the data. The 64-bit path builds
    // its value separately below.
    const auto read_u32 = [&](IR::VectorReg reg) -> IR::Value {
        const IR::U32 bits = ir.GetVectorReg(reg);
        return is_f32 ? IR::Value{ir.BitCast<IR::F32>(bits)} : IR::Value{bits};
    };
    IR::Value data;
    if constexpr (is_u64) {
        // The low dword is in the lower register: v2 = 1 and v3 = 2 make 0x0000000200000001.
        const IR::U32 low = ir.GetVectorReg(vdata);
        const IR::U32 high = ir.GetVectorReg(vdata + 1);
        data = ir.PackUint2x32(ir.CompositeConstruct(low, high));
    } else {
        data = read_u32(vdata);
    }
    const IR::Value& handle = access->handle;
    const IR::Value& address = access->address;
    const IR::BufferInstInfo flags = access->flags;
    IR::Value result;
    switch (op) {
    case AtomicOp::Swap:
        result = ir.BufferAtomicSwap(handle, address, data, flags);
        break;
    case AtomicOp::CmpSwap:
        // The first data register holds the value to store and the second the value to compare
        // with; swapping them would still compile.
        result = ir.BufferAtomicCmpSwap(handle, address, data, read_u32(vdata + 1), flags);
        break;
    case AtomicOp::Add:
        result = ir.BufferAtomicIAdd(handle, address, data, flags);
        break;
    case AtomicOp::Sub:
        result = ir.BufferAtomicISub(handle, address, data, flags);
        break;
    case AtomicOp::SMin:
    case AtomicOp::UMin:
        // Signed and unsigned forms share one IR call and differ only in this flag, as with the
        // maximum below. They order values differently: 0xFFFFFFFF is -1 when signed and the
        // largest value when unsigned.
        result = ir.BufferAtomicIMin(handle, address, data, op == AtomicOp::SMin, flags);
        break;
    case AtomicOp::SMax:
    case AtomicOp::UMax:
        result = ir.BufferAtomicIMax(handle, address, data, op == AtomicOp::SMax, flags);
        break;
    case AtomicOp::And:
        result = ir.BufferAtomicAnd(handle, address, data, flags);
        break;
    case AtomicOp::Or:
        result = ir.BufferAtomicOr(handle, address, data, flags);
        break;
    case AtomicOp::Xor:
        result = ir.BufferAtomicXor(handle, address, data, flags);
        break;
    // The data operand is the wrap limit: INC stores 0 once the old value
    // reaches it, DEC stores it when the old value is 0 or above it.
    case AtomicOp::Inc:
        // With a limit of 3, INC steps 0, 1, 2, 3, 0 and DEC steps 3, 2, 1, 0, 3. An old value of
        // 9 becomes 0 under INC and 3 under DEC.
        result = ir.BufferAtomicInc(handle, address, data, flags);
        break;
    case AtomicOp::Dec:
        result = ir.BufferAtomicDec(handle, address, data, flags);
        break;
    case AtomicOp::FCmpSwap:
        result = ir.BufferAtomicFCmpSwap(handle, address, data, read_u32(vdata + 1), flags);
        break;
    case AtomicOp::FMin:
        result = ir.BufferAtomicFMin(handle, address, data, flags);
        break;
    case AtomicOp::FMax:
        result = ir.BufferAtomicFMax(handle, address, data, flags);
        break;
    default:
        UNREACHABLE();
    }
    // Without GLC the instruction returns nothing, and the program may still use the operands in
    // VDATA, so they must not be overwritten.
    if (!flags.glc) {
        return;
    }
    if constexpr (is_u64) {
        // The 64-bit previous value comes back low dword first.
        const IR::Value halves = ir.UnpackUint2x32(IR::U64{result});
        ir.SetVectorReg(vdata, IR::U32{ir.CompositeExtract(halves, 0)});
        ir.SetVectorReg(vdata + 1, IR::U32{ir.CompositeExtract(halves, 1)});
    } else {
        // The result is U32 or F32 depending on T, and this wrapper accepts both.
        ir.SetVectorReg(vdata, IR::U32F32{result});
    }
}

// The template body is in this source file, so these instantiations provide the definitions other
// translation units can link to. A further operand type needs a line here if it is used from
// outside.
template void Translator::BUFFER_ATOMIC<IR::U32>(AtomicOp, const GcnInst&);
template void Translator::BUFFER_ATOMIC<IR::U64>(AtomicOp, const GcnInst&);
template void Translator::BUFFER_ATOMIC<IR::F32>(AtomicOp, const GcnInst&);

// ---- Images ---------------------------------------------------------------------------------

namespace {

// Flag word of image loads, stores, atomics and queries; the pc names the
// instruction in the messages of descriptor tracing.
IR::TextureInstInfo ImageFlags(const ImageControl& control, u32 pc) {
    // GLC and the unnormalized bit are not carried over: IMAGE_ATOMIC reads GLC from the control
    // word itself, and the unnormalized bit matters to samples, which build their flags in
    // SampleFlags.
    IR::TextureInstInfo flags{};
    flags.da = control.da;
    flags.r128 = control.r128;
    // Only the low 16 bits are kept, so a pc of 0x1234C is recorded as 0x234C.
    flags.pc = pc & 0xFFFF;
    return flags;
}

// True when the address and data registers and the image descriptor exist;
// else refuses.
bool ImageOperandsFit(Info& info, const GcnInst& inst, u32 address_regs, u32 data_regs) {
    // The checks stop at the first failure, giving one message per refused instruction. The data
    // register is dst[0] for stores and atomics too, though they read it.
    return VgprsFit(info, inst, "address", inst.src[0].code, address_regs) &&
           VgprsFit(info, inst, "data", inst.dst[0].code, data_regs) &&
           SharpFits(info, inst, "image descriptor", inst.src[1].code);
}

// Writes the components of `value` whose DMASK bit is set to consecutive data
// registers from `vdata`.
template <typename T>
void WriteByDmask(IR::IREmitter& ir, const IR::Value& value, u32 dmask, u32 vdata) {
    // Advances only for enabled components, so the written registers have no gaps: dmask 0b1010
    // with v4 puts y in v4 and w in v5. The number written equals DmaskCount, which is what
    // callers check beforehand.
    u32 next = vdata;
    for (u32 i = 0; i < 4; ++i) {
        if (((dmask >> i) & 1) != 0) {
            ir.SetVectorReg(Vgpr(next++), T{ir.CompositeExtract(value, i)});
        }
    }
}

// Address words of a sample: the four body words, then one each for the
// offset, bias and depth reference, six for derivatives.
u32 SampleAddressWords(const IR::TextureInstInfo& flags) {
    // The body counts as four words whatever the image type, as the descriptor is not resolved
    // yet. A compare sample with offset takes 4 + 1 + 1 = 6 words, one with plain derivatives 10.
    // An explicit level adds no word of its own; it belongs to the body.
    return 4 + (flags.offset ? 1 : 0) + (flags.compare ? 1 : 0) + (flags.bias ? 1 : 0) +
           (flags.derivatives ? 6 : 0);
}

// Shared by the register check and the emission, so both see the same modifiers and therefore the
// same number of address words.
IR::TextureInstInfo SampleFlags(const ImageControl& control, bool gather, u32 pc) {
    IR::TextureInstInfo flags{};
    flags.compare = control.Has(MimgModifier::Compare);
    flags.bias = control.Has(MimgModifier::Bias);
    flags.lod_clamp = control.Has(MimgModifier::LodClamp);
    flags.level_zero = control.Has(MimgModifier::LodZero);
    flags.lod = control.Has(MimgModifier::Lod);
    flags.offset = control.Has(MimgModifier::Offset);
    flags.da = control.da;
    flags.unorm = control.unorm;
    flags.r128 = control.r128;
    flags.pc = pc & 0xFFFF;
    if (gather) {
        flags.gather = 1;
        // Turns the one-hot mask into a component index: 1, 2, 4 and 8 give 0, 1, 2 and 3. The
        // zero case is separate because bit_width(0) - 1 names no component; IMAGE_GATHER refuses
        // that mask before it gets here.
        flags.gather_component = control.dmask == 0 ? 3 : std::bit_width(control.dmask) - 1;
    } else {
        // The coarse forms (_CD) take user derivatives like the _D forms:
        // their address holds the same six derivative words.
        flags.derivatives =
            control.Has(MimgModifier::Derivative) || control.Has(MimgModifier::CoarseDerivative);
    }
    return flags;
}

} // namespace

// Emits one sample or gather and returns its value without writing registers. The descriptor
// arguments are register numbers, already multiplied by four. Nothing is checked here, so callers
// must first make sure that the registers exist, as SampleOperandsFit does.
IR::Value EmitImageSample(IR::IREmitter& ir, const GcnInst& inst, u32 tsharp_reg, u32 ssharp_reg,
                          u32 vaddr, bool gather, u32 pc) {
    const ImageControl control{inst.control};
    const IR::TextureInstInfo flags = SampleFlags(control, gather, pc);
    const u32 num_words = SampleAddressWords(flags);

    // The image descriptor is represented by its first register alone, while the sampler is passed
    // as all four of its words.
    const IR::Value handle = ir.GetScalarReg(Sgpr(tsharp_reg));
    const IR::Value sampler = ScalarQuad(ir, ssharp_reg);
    // Thirteen is the most SampleAddressWords can return: 4 + 1 + 1 + 1 + 6. Another kind of
    // address word would need a larger array and a place in the call below.
    std::array<IR::Value, 13> slots;
    for (u32 i = 0; i < slots.size(); ++i) {
        // Slots past the address words get a constant, not a register: the registers beyond were
        // not checked and may not exist, and reading them would add false dependencies.
        slots[i] = i < num_words ? IR::Value{ir.GetVectorReg<IR::F32>(Vgpr(vaddr) + i)}
                                 : IR::Value{ir.Imm32(0.0f)};
    }
    // The words are grouped by fours in plain register order, with the thirteenth passed on its
    // own. Which slot holds an offset, a depth reference or a coordinate is not decided here and
    // follows from the flags.
    const IR::Value body1 = ir.CompositeConstruct(slots[0], slots[1], slots[2], slots[3]);
    const IR::Value body2 = ir.CompositeConstruct(slots[4], slots[5], slots[6], slots[7]);
    const IR::Value body3 = ir.CompositeConstruct(slots[8], slots[9], slots[10], slots[11]);
    const IR::Value result =
        ir.ImageSampleRaw(handle, sampler, body1, body2, body3, slots[12], flags);
    // The shape of the return value depends on the form: a compare sample gives one scalar,
    // everything else a four-component vector, compare gathers included. Callers have to branch on
    // this before extracting components.
    if (flags.compare && !gather) {
        return ir.CompositeExtract(result, 0);
    }
    return result;
}

namespace {

// The register checks of a sample or gather; `data_regs` registers from VDATA
// are written.
bool SampleOperandsFit(Info& info, const GcnInst& inst, bool gather, u32 data_regs) {
    // The address size is derived through the same two helpers as in EmitImageSample, so the check
    // covers exactly the registers read there. The pc of 0 is harmless, as these flags are
    // discarded after counting.
    const ImageControl control{inst.control};
    const u32 address_regs = SampleAddressWords(SampleFlags(control, gather, 0));
    return ImageOperandsFit(info, inst, address_regs, data_regs) &&
           SharpFits(info, inst, "sampler descriptor", inst.src[2].code);
}

} // namespace

void Translator::IMAGE_LOAD(bool has_mip, const GcnInst& inst) {
    const ImageControl control{inst.control};
    // Four address words are checked because VectorQuad reads four, whatever the image's
    // dimension.
    if (!ImageOperandsFit(info, inst, 4, DmaskCount(control.dmask))) {
        return;
    }
    IR::TextureInstInfo flags = ImageFlags(control, pc);
    // Set after ImageFlags, which leaves it clear; it marks an address that also holds a mip
    // level.
    flags.lod = has_mip;
    const IR::Value handle = ir.GetScalarReg(Sgpr(4 * inst.src[1].code));
    const IR::Value texel =
        ir.ImageRead(handle, VectorQuad<IR::U32>(ir, inst.src[0].code), {}, {}, flags);
    WriteByDmask<IR::F32>(ir, texel, control.dmask, inst.dst[0].code);
}

void Translator::IMAGE_STORE(bool has_mip, const GcnInst& inst) {
    const ImageControl control{inst.control};
    if (!ImageOperandsFit(info, inst, 4, DmaskCount(control.dmask))) {
        return;
    }
    IR::TextureInstInfo flags = ImageFlags(control, pc);
    flags.lod = has_mip;
    const IR::Value handle = ir.GetScalarReg(Sgpr(4 * inst.src[1].code));
    const IR::Value coords = VectorQuad<IR::U32>(ir, inst.src[0].code);
    std::array<IR::Value, 4> comps;
    u32 next = inst.dst[0].code;
    for (u32 i = 0; i < 4; ++i) {
        // Stored data is packed like loaded data, and components without a dmask bit are written
        // as 0.0. With dmask 0b0101 at v8, x comes from v8 and z from v9, while y and w are 0.0.
        comps[i] = ((control.dmask >> i) & 1) != 0
                       ? IR::Value{ir.GetVectorReg<IR::F32>(Vgpr(next++))}
                       : IR::Value{ir.Imm32(0.0f)};
    }
    ir.ImageWrite(handle, coords, {}, {},
                  ir.CompositeConstruct(comps[0], comps[1], comps[2], comps[3]), flags);
}

void Translator::IMAGE_GET_RESINFO(const GcnInst& inst) {
    const ImageControl control{inst.control};
    // The query's only address word is the mip level, so a single register is checked.
    if (!ImageOperandsFit(info, inst, 1, DmaskCount(control.dmask))) {
        return;
    }
    const IR::Value handle = ir.GetScalarReg(Sgpr(4 * inst.src[1].code));
    const IR::U32 level = ir.GetVectorReg(Vgpr(inst.src[0].code));
    // Component w of the answer is the number of mip levels, so it is requested only when dmask
    // bit 3 gives it a register.
    const IR::U1 want_levels = ir.Imm1(((control.dmask >> 3) & 1) != 0);
    const IR::Value size =
        ir.ImageQueryDimension(handle, level, want_levels, ImageFlags(control, pc));
    // Sizes and level counts are integers, hence U32 here where loads write F32.
    WriteByDmask<IR::U32>(ir, size, control.dmask, inst.dst[0].code);
}

void Translator::IMAGE_ATOMIC(AtomicOp op, const GcnInst& inst) {
    const ImageControl control{inst.control};
    // Depends on the operation and not on dmask, which image atomics do not consult here.
    const u32 data_regs = op == AtomicOp::CmpSwap ? 2 : 1;
    if (!ImageOperandsFit(info, inst, 4, data_regs)) {
        return;
    }
    const IR::TextureInstInfo flags = ImageFlags(control, pc);
    const IR::VectorReg vdata = Vgpr(inst.dst[0].code);
    const IR::Value handle = ir.GetScalarReg(Sgpr(4 * inst.src[1].code));
    const IR::Value coords = VectorQuad<IR::U32>(ir, inst.src[0].code);
    const IR::U32 bits = ir.GetVectorReg(vdata);
    // The float operations need a float operand; the cast keeps the register bits. The others,
    // exchange included, use the bits as an integer.
    const IR::Value value = op == AtomicOp::FMin || op == AtomicOp::FMax
                                ? IR::Value{ir.BitCast<IR::F32>(bits)}
                                : IR::Value{bits};
    IR::Value result;
    switch (op) {
    case AtomicOp::Swap:
        result = ir.ImageAtomicExchange(handle, coords, value, flags);
        break;
    case AtomicOp::CmpSwap:
        result = ir.ImageAtomicCmpSwap(handle, coords, value, ir.GetVectorReg(vdata + 1), flags);
        break;
    case AtomicOp::Add:
        result = ir.ImageAtomicIAdd(handle, coords, value, flags);
        break;
    case AtomicOp::SMin:
    case AtomicOp::UMin:
        result = ir.ImageAtomicIMin(handle, coords, value, op == AtomicOp::SMin, flags);
        break;
    case AtomicOp::SMax:
    case AtomicOp::UMax:
        result = ir.ImageAtomicIMax(handle, coords, value, op == AtomicOp::SMax, flags);
        break;
    case AtomicOp::And:
        result = ir.ImageAtomicAnd(handle, coords, value, flags);
        break;
    case AtomicOp::Or:
        result = ir.ImageAtomicOr(handle, coords, value, flags);
        break;
    case AtomicOp::Xor:
        result = ir.ImageAtomicXor(handle, coords, value, flags);
        break;
    case AtomicOp::Inc:
        result = ir.ImageAtomicInc(handle, coords, value, flags);
        break;
    case AtomicOp::Dec:
        result = ir.ImageAtomicDec(handle, coords, value, flags);
        break;
    case AtomicOp::FMin:
        result = ir.ImageAtomicFMin(handle, coords, value, flags);
        break;
    case AtomicOp::FMax:
        result = ir.ImageAtomicFMax(handle, coords, value, flags);
        break;
    // The dispatch sends no Sub or FCmpSwap for images. Adding such an opcode needs a case in this
    // switch too, or translation stops here.
    default:
        UNREACHABLE();
    }
    // The previous value replaces the operand only on request, as for buffers, but the bit comes
    // from the control word because the image flags do not hold it.
    if (control.glc) {
        ir.SetVectorReg(vdata, IR::U32F32{result});
    }
}

void Translator::IMAGE_SAMPLE(const GcnInst& inst) {
    const ImageControl control{inst.control};
    if (!SampleOperandsFit(info, inst, false, DmaskCount(control.dmask))) {
        return;
    }
    const IR::Value result = EmitImageSample(ir, inst, 4 * inst.src[1].code, 4 * inst.src[2].code,
                                             inst.src[0].code, false, pc);
    const bool compare = control.Has(MimgModifier::Compare);
    u32 next = inst.dst[0].code;
    for (u32 i = 0; i < 4; ++i) {
        // A skipped component takes no register, so `next` stays where it is. On a compare sample,
        // dmask 0b1001 writes the result to the first register and 1.0 to the second.
        if (((control.dmask >> i) & 1) == 0) {
            continue;
        }
        // A compare sample has one result; w reads as 1.0.
        IR::F32 value;
        if (compare) {
            value = i == 3 ? ir.Imm32(1.0f) : IR::F32{result};
        } else {
            value = IR::F32{ir.CompositeExtract(result, i)};
        }
        ir.SetVectorReg(Vgpr(next++), value);
    }
}

void Translator::IMAGE_GATHER(const GcnInst& inst) {
    const ImageControl control{inst.control};
    // For a gather, dmask selects which component is fetched from the four texels, so exactly one
    // bit must be set; 0 and 0b0011 are both refused. It does not say how many registers are
    // written.
    if (DmaskCount(control.dmask) != 1) {
        Refuse(info, inst, "Unexpected bits in gather dmask {:#x}", control.dmask);
        return;
    }
    if (control.Has(MimgModifier::Compare) && control.dmask != 1) {
        Refuse(info, inst, "a compare gather reads the x component only, not dmask {:#x}",
               control.dmask);
        return;
    }
    // Four data registers are checked, one per gathered texel, even though dmask has a single bit
    // set.
    if (!SampleOperandsFit(info, inst, true, 4)) {
        return;
    }
    const IR::Value result = EmitImageSample(ir, inst, 4 * inst.src[1].code, 4 * inst.src[2].code,
                                             inst.src[0].code, true, pc);
    const IR::VectorReg vdata = Vgpr(inst.dst[0].code);
    // A compare gather also returns a vector, so unlike in IMAGE_SAMPLE no separate path is
    // needed.
    for (u32 i = 0; i < 4; ++i) {
        ir.SetVectorReg(vdata + static_cast<int>(i), IR::F32{ir.CompositeExtract(result, i)});
    }
}

void Translator::IMAGE_GET_LOD(const GcnInst& inst) {
    const ImageControl control{inst.control};
    // The query has two results, x and y, so the upper dmask bits are dropped both here and in the
    // write below. A dmask of 0xF thus checks and writes two registers; the two masks must stay
    // equal.
    if (!ImageOperandsFit(info, inst, 4, DmaskCount(control.dmask & 0x3))) {
        return;
    }
    const IR::Value handle = ir.GetScalarReg(Sgpr(4 * inst.src[1].code));
    // Read as floats, since these are sampling coordinates and not the integer texel addresses of
    // loads and stores.
    const IR::Value coords = VectorQuad<IR::F32>(ir, inst.src[0].code);
    const IR::Value lod = ir.ImageQueryLod(handle, coords, ImageFlags(control, pc));
    WriteByDmask<IR::F32>(ir, lod, control.dmask & 0x3, inst.dst[0].code);
}

} // namespace Shader::Gcn
