/*
 * Turns calls such as IAdd or LoadBufferU32 into IR instructions: a method checks operand types
 * where they can differ, picks the opcode for the type, width, signedness or format, and hands it
 * with the operands to the Inst helper, whose result it returns. Immediates need no instruction,
 * and some methods are built from others, as FPOrdered is from FPIsNan and LogicalNot. Buffer,
 * image and shared-memory instructions also carry a flag word, passed ahead of a braced operand
 * list. A selection that finds no matching opcode ends in UNREACHABLE_MSG. Operand order belongs
 * to an opcode's contract, so a change here must be matched wherever the instruction is read.
 */
#include <array>
#include <bit>
#include <source_location>

#include "common/assert.h"
#include "shader_recompiler/ir/ir_emitter.h"

namespace Shader::IR {

namespace {

// The default argument is evaluated at the call, so a direct call from an emitter method reports
// that method's name and line. [[noreturn]] lets a switch in a value-returning method end in this
// call with no return statement after it.
[[noreturn]] void ThrowInvalidType(Type type,
                                   std::source_location loc = std::source_location::current()) {
    const std::string function_name{loc.function_name()};
    const u32 line = loc.line();
    UNREACHABLE_MSG("Invalid type = {}, functionName = {}, line = {}", type, function_name, line);
}

// Needed at run time because wrappers such as U32U64 and F32F64 admit two types: the C++ signature
// of IAdd accepts a U32 beside a U64, and only this comparison stops the mix. The opcode is then
// chosen from the first operand alone, which is sound only because the types were found equal.
void CheckTypes(const Value& a, const Value& b) {
    if (a.Type() != b.Type()) {
        UNREACHABLE_MSG("Mismatching types {} and {}", a.Type(), b.Type());
    }
}

// Comparing b and c with a is enough, as equality carries over: U32, U32, U64 fails on the third
// operand, and the message lists each type in argument order.
void CheckTypes(const Value& a, const Value& b, const Value& c) {
    if (a.Type() != b.Type() || a.Type() != c.Type()) {
        UNREACHABLE_MSG("Mismatching types {}, {}, and {}", a.Type(), b.Type(), c.Type());
    }
}

void CheckTypes(const Value& a, const Value& b, const Value& c, const Value& d) {
    if (a.Type() != b.Type() || a.Type() != c.Type() || a.Type() != d.Type()) {
        UNREACHABLE_MSG("Mismatching types {}, {}, {}, and {}", a.Type(), b.Type(), c.Type(),
                        d.Type());
    }
}

// Picks the 32- or 64-bit opcode by the deciding operand's type: U32/U64 for
// the integer methods, F32/F64 for the floating-point ones.
Opcode ByIntWidth(Type type, Opcode op32, Opcode op64,
                  std::source_location loc = std::source_location::current()) {
    // loc was captured where ByIntWidth was called, so handing it on makes the error name the
    // emitter method, for example BufferAtomicIAdd given an F32 value. Left out, ThrowInvalidType
    // would take its own default here and name this helper.
    switch (type) {
    case Type::U32:
        return op32;
    case Type::U64:
        return op64;
    default:
        ThrowInvalidType(type, loc);
    }
}

Opcode ByFloatWidth(Type type, Opcode op32, Opcode op64,
                    std::source_location loc = std::source_location::current()) {
    // F16 is refused along with the integer types: half floats can be bit-cast and converted here,
    // but the arithmetic methods work on F32 and F64, so a half must go through FPConvert first.
    switch (type) {
    case Type::F32:
        return op32;
    case Type::F64:
        return op64;
    default:
        ThrowInvalidType(type, loc);
    }
}

// Picks among four opcodes by a signed flag and the operand width.
Opcode BySignAndWidth(bool is_signed, Type type, Opcode s32, Opcode s64, Opcode u32_op,
                      Opcode u64_op, std::source_location loc = std::source_location::current()) {
    // Passes loc through a second level so that the report still names the emitter method. With
    // is_signed false and a U64 operand the choice falls on the last opcode; a type that is
    // neither U32 nor U64 fails in either branch.
    return is_signed ? ByIntWidth(type, s32, s64, loc) : ByIntWidth(type, u32_op, u64_op, loc);
}

} // Anonymous namespace

// ---- Immediates -------------------------------------------------------------

U1 IREmitter::Imm1(bool value) const {
    // The type of an immediate comes from the C++ type of the argument, here bool giving U1. The
    // Imm methods are const and never call Inst: the constant becomes an operand in place and adds
    // nothing to the block.
    return U1{Value{value}};
}
U8 IREmitter::Imm8(u8 value) const {
    return U8{Value{value}};
}
U16 IREmitter::Imm16(u16 value) const {
    return U16{Value{value}};
}
// The three Imm32 overloads are told apart by argument type alone, so the literal's suffix
// matters: 1U lands here, 1 in the s32 overload, and 1.0f in the one that yields an F32.
U32 IREmitter::Imm32(u32 value) const noexcept {
    return U32{Value{value}};
}
U32 IREmitter::Imm32(s32 value) const {
    // Integers in the IR have no signed type, so the bits are kept and the sign is left to the
    // opcode: -1 becomes 0xFFFFFFFF, which SLessThan32 reads as -1 and ULessThan32 as 4294967295.
    return U32{Value{static_cast<u32>(value)}};
}
// The result is typed F32 and holds a float, not its bit pattern. To use 1.0f as the integer
// 0x3F800000, pass it through BitCast<U32>.
F32 IREmitter::Imm32(f32 value) const {
    return F32{Value{value}};
}
U64 IREmitter::Imm64(u64 value) const {
    return U64{Value{value}};
}
U64 IREmitter::Imm64(s64 value) const {
    // The same two's-complement rule as for 32 bits: -1 becomes 0xFFFFFFFFFFFFFFFF.
    return U64{Value{static_cast<u64>(value)}};
}
F64 IREmitter::Imm64(f64 value) const {
    return F64{Value{value}};
}

// ---- Bit casts and selection --------------------------------------------------

template <>
U32 IREmitter::BitCast<U32, F32>(const F32& value) {
    // Keeps the 32 bits and changes only the type, so 1.0f becomes 0x3F800000. A change of numeric
    // value, 1.0f to 1, is the job of ConvertFToI. An explicit specialization has to be declared
    // before its first use, and the register accessors further down use these.
    return Inst<U32>(Opcode::BitCastU32F32, value);
}
template <>
F32 IREmitter::BitCast<F32, U32>(const U32& value) {
    return Inst<F32>(Opcode::BitCastF32U32, value);
}
template <>
U16 IREmitter::BitCast<U16, F16>(const F16& value) {
    return Inst<U16>(Opcode::BitCastU16F16, value);
}
template <>
F16 IREmitter::BitCast<F16, U16>(const U16& value) {
    return Inst<F16>(Opcode::BitCastF16U16, value);
}
template <>
U32 IREmitter::BitCast<U32, U1>(const U1& value) {
    // A U1 has no fixed bit pattern to reinterpret, so this is a selection and not a cast: true
    // gives 1 and false gives 0. Both arms are U32, which makes Select emit SelectU32.
    return U32{Select(value, Imm32(1U), Imm32(0U))};
}

Value IREmitter::Select(const U1& condition, const Value& true_value, const Value& false_value) {
    // Both arms must share one type because the opcode is picked from true_value only. The
    // condition plays no part in the choice.
    CheckTypes(true_value, false_value);
    // Only U1, U32 and F32 have a select opcode. A U64, F64 or vector has to be split into such
    // parts by the caller and put together again from the selected pieces.
    switch (true_value.Type()) {
    case Type::U1:
        return Inst(Opcode::SelectU1, condition, true_value, false_value);
    case Type::U32:
        return Inst(Opcode::SelectU32, condition, true_value, false_value);
    case Type::F32:
        return Inst(Opcode::SelectF32, condition, true_value, false_value);
    default:
        // The switch has no return after it, which is valid only because UNREACHABLE_MSG does not
        // come back. The other methods that end this way depend on the same thing.
        UNREACHABLE_MSG("Invalid type {}", true_value.Type());
    }
}

// ---- Conditions, markers and barriers -----------------------------------------

U1 IREmitter::Condition(IR::Condition cond) {
    // The enum is written IR::Condition because inside the class the plain name finds this method.
    // The pairs test one flag with both polarities: Scc1 is a plain GetScc, while Scc0 emits
    // GetScc and then LogicalNot. The two constant conditions emit nothing, as they return
    // immediates.
    switch (cond) {
    case IR::Condition::False:
        return Imm1(false);
    case IR::Condition::True:
        return Imm1(true);
    case IR::Condition::Scc0:
        return LogicalNot(GetScc());
    case IR::Condition::Scc1:
        return GetScc();
    case IR::Condition::Vccz:
        return LogicalNot(GetVcc());
    case IR::Condition::Vccnz:
        return GetVcc();
    case IR::Condition::Execz:
        return LogicalNot(GetExec());
    case IR::Condition::Execnz:
        return GetExec();
    }
    // There is no default label, so a compiler that warns about unhandled enumerators can point at
    // a newly added condition. This line catches a value outside the enumeration.
    UNREACHABLE_MSG("");
}

// Wraps the condition in an instruction of its own and returns that instruction's result. Callers
// must go on with the returned U1, since the wrapper stands between them and the original value.
U1 IREmitter::ConditionRef(const U1& value) {
    return Inst<U1>(Opcode::ConditionRef, value);
}
U1 IREmitter::LogicalNot(const U1& value) {
    return Inst<U1>(Opcode::LogicalNot, value);
}
// Yields no result; its one effect on the IR is that value gains a user.
void IREmitter::Reference(const Value& value) {
    Inst(Opcode::Reference, value);
}
// The phi is passed as a pointer to its instruction, so it is an operand of the move and not the
// place the move is inserted at. IR::Inst is spelled out because the emitter's own Inst helper
// hides the type name inside the class.
void IREmitter::PhiMove(IR::Inst& phi, const Value& value) {
    Inst(Opcode::PhiMove, Value{&phi}, value);
}
void IREmitter::Prologue() {
    Inst(Opcode::Prologue);
}
void IREmitter::Epilogue() {
    Inst(Opcode::Epilogue);
}
void IREmitter::Discard() {
    Inst(Opcode::Discard);
}
// The conditional form has its own opcode, so a discard under a condition needs no branch and no
// extra block.
void IREmitter::Discard(const U1& cond) {
    Inst(Opcode::DiscardCond, cond);
}

void IREmitter::DebugPrint(const char* fmt, boost::container::small_vector<Value, 5> format_args) {
    constexpr size_t MaxFormatArgs = 4;
    // The parameter's small_vector has inline room for 5 values, one more than the instruction can
    // take, so the limit of 4 has to be asserted here.
    ASSERT_MSG(format_args.size() <= MaxFormatArgs, "DebugPrint only supports up to {} format args",
               MaxFormatArgs);
    std::array<Value, MaxFormatArgs> args;
    for (size_t i = 0; i < MaxFormatArgs; ++i) {
        // DebugPrint has a fixed operand count, so unused slots are filled with the results of
        // Void instructions. These are emitted ahead of the DebugPrint itself: two format
        // arguments give two Void instructions and then the print.
        args[i] = i < format_args.size() ? format_args[i] : Inst(Opcode::Void);
    }
    // The flag word holds the number of real arguments. It is the only thing that tells them from
    // the Void fillers: with two arguments it is 2, and the last two operands are to be ignored.
    Inst(Opcode::DebugPrint, static_cast<u32>(format_args.size()),
         {Value{fmt}, args[0], args[1], args[2], args[3]});
}

void IREmitter::Barrier() {
    // The three barriers take no operands and return nothing. Their meaning lies in their position
    // among the memory instructions, so they must be emitted exactly where the ordering is wanted.
    Inst(Opcode::Barrier);
}
void IREmitter::WorkgroupMemoryBarrier() {
    Inst(Opcode::WorkgroupMemoryBarrier);
}
void IREmitter::DeviceMemoryBarrier() {
    Inst(Opcode::DeviceMemoryBarrier);
}
void IREmitter::EmitVertex() {
    Inst(Opcode::EmitVertex);
}
void IREmitter::EmitPrimitive() {
    Inst(Opcode::EmitPrimitive);
}

// ---- Registers, flags and control-flow variables ---------------------------------

U32 IREmitter::GetUserData(IR::ScalarReg reg) {
    // reg is used as an index into the scalar registers, so a value of NumScalarRegs or more is
    // stopped here, before it can enter an instruction. The other scalar accessors make the same
    // test.
    ASSERT(static_cast<u32>(reg) < NumScalarRegs);
    return Inst<U32>(Opcode::GetUserData, reg);
}

// Treats the scalar register as holding one bit per thread and gives the current thread's bit as a
// U1. It has opcodes apart from GetScalarReg, which sees the same register number as a 32-bit
// word.
U1 IREmitter::GetThreadBitScalarReg(IR::ScalarReg reg) {
    ASSERT(static_cast<u32>(reg) < NumScalarRegs);
    return Inst<U1>(Opcode::GetThreadBitScalarReg, reg);
}

void IREmitter::SetThreadBitScalarReg(IR::ScalarReg reg, const U1& value) {
    ASSERT(static_cast<u32>(reg) < NumScalarRegs);
    Inst(Opcode::SetThreadBitScalarReg, reg, value);
}

// Registers are read as U32, their one stored form. This specialization stands before the F32 one
// that calls it, since an explicit specialization must be declared before it is used.
template <>
U32 IREmitter::GetScalarReg(IR::ScalarReg reg) {
    ASSERT(static_cast<u32>(reg) < NumScalarRegs);
    return Inst<U32>(Opcode::GetScalarRegister, reg);
}

template <>
F32 IREmitter::GetScalarReg(IR::ScalarReg reg) {
    // Emits two instructions, the U32 read and a bit cast. The range check is made inside the U32
    // version, so it is not repeated here.
    return BitCast<F32>(GetScalarReg<U32>(reg));
}

template <>
U32 IREmitter::GetVectorReg(IR::VectorReg reg) {
    ASSERT(static_cast<u32>(reg) < NumVectorRegs);
    return Inst<U32>(Opcode::GetVectorRegister, reg);
}

// The vector counterpart of the F32 scalar read: the range check and the read happen in the U32
// version, and the bits are then seen as a float.
template <>
F32 IREmitter::GetVectorReg(IR::VectorReg reg) {
    return BitCast<F32>(GetVectorReg<U32>(reg));
}

void IREmitter::SetScalarReg(IR::ScalarReg reg, const U32F32& value) {
    ASSERT(static_cast<u32>(reg) < NumScalarRegs);
    // Register writes are U32 whatever the caller holds, so a read sees one type no matter how the
    // register was set. A float is bit-cast, not converted: writing 1.0f stores 0x3F800000, and
    // GetScalarReg<F32> casts it back to 1.0f.
    const U32 u32_value = value.Type() == Type::F32 ? BitCast<U32>(F32{value}) : U32{value};
    Inst(Opcode::SetScalarRegister, reg, u32_value);
}

void IREmitter::SetVectorReg(IR::VectorReg reg, const U32F32& value) {
    ASSERT(static_cast<u32>(reg) < NumVectorRegs);
    // The same normalising to U32 as for scalar registers. A U32 value passes straight through and
    // costs no extra instruction.
    const U32 u32_value = value.Type() == Type::F32 ? BitCast<U32>(F32{value}) : U32{value};
    Inst(Opcode::SetVectorRegister, reg, u32_value);
}

// The variable is known by its number alone. A get and the sets meant for it must use the same id,
// and nothing here checks that a set exists.
U1 IREmitter::GetGotoVariable(u32 id) {
    return Inst<U1>(Opcode::GetGotoVariable, id);
}
void IREmitter::SetGotoVariable(u32 id, const U1& value) {
    Inst(Opcode::SetGotoVariable, id, value);
}
// The variable is named by the pair of register and lane, so lanes 0 and 1 of one register are two
// separate U1 variables. SetMaskLaneVariable puts the pair in the same first two operands.
U1 IREmitter::GetMaskLaneVariable(IR::VectorReg reg, u32 lane) {
    return Inst<U1>(Opcode::GetMaskLaneVariable, reg, lane);
}
void IREmitter::SetMaskLaneVariable(IR::VectorReg reg, u32 lane, const U1& value) {
    Inst(Opcode::SetMaskLaneVariable, reg, lane, value);
}

// The flag accessors are bare reads and writes of the named state. SCC, EXEC and VCC are seen here
// as one U1 for the current thread.
U1 IREmitter::GetScc() {
    return Inst<U1>(Opcode::GetScc);
}
U1 IREmitter::GetExec() {
    return Inst<U1>(Opcode::GetExec);
}
U1 IREmitter::GetVcc() {
    return Inst<U1>(Opcode::GetVcc);
}
// VCC also has a view as two 32-bit halves, with opcodes separate from the U1 view of GetVcc. Code
// that writes one view and reads the other depends on a later step to relate them; this method
// adds no conversion.
U32 IREmitter::GetVccLo() {
    return Inst<U32>(Opcode::GetVccLo);
}
U32 IREmitter::GetVccHi() {
    return Inst<U32>(Opcode::GetVccHi);
}
U32 IREmitter::GetM0() {
    return Inst<U32>(Opcode::GetM0);
}
void IREmitter::SetScc(const U1& value) {
    Inst(Opcode::SetScc, value);
}
void IREmitter::SetExec(const U1& value) {
    Inst(Opcode::SetExec, value);
}
void IREmitter::SetVcc(const U1& value) {
    Inst(Opcode::SetVcc, value);
}
void IREmitter::SetSccLo(const U32& value) {
    Inst(Opcode::SetSccLo, value);
}
void IREmitter::SetVccLo(const U32& value) {
    Inst(Opcode::SetVccLo, value);
}
void IREmitter::SetVccHi(const U32& value) {
    Inst(Opcode::SetVccHi, value);
}
void IREmitter::SetM0(const U32& value) {
    Inst(Opcode::SetM0, value);
}

// ---- Constants, attributes and tessellation values --------------------------------

U32 IREmitter::ReadConst(const Value& base, const U32& offset) {
    // Takes base and offset as plain operands and carries no flag word, unlike ReadConstBuffer,
    // which reads through a buffer handle and brings its BufferInstInfo along.
    return Inst<U32>(Opcode::ReadConst, base, offset);
}

U32 IREmitter::ReadConstBuffer(const Value& handle, const U32& index, BufferInstInfo info) {
    // info goes in as the instruction's flag word, and only the braced values are operands.
    // Operand 0 is therefore the handle and operand 1 the index, the same places that handle and
    // address have in the buffer loads.
    return Inst<U32>(Opcode::ReadConstBuffer, info, {handle, index});
}

F32 IREmitter::GetAttribute(IR::Attribute attribute, u32 comp, u32 index) {
    // The attribute itself is an operand of its own kind, while component and index become U32
    // immediates. They are C++ numbers in the signature, so they must be known when the
    // instruction is built.
    return Inst<F32>(Opcode::GetAttribute, attribute, Imm32(comp), Imm32(index));
}
// Reads the attribute as an integer through its own opcode; no bit cast of a float read is
// involved. There is no index operand, so the operand count differs from GetAttribute.
U32 IREmitter::GetAttributeU32(IR::Attribute attribute, u32 comp) {
    return Inst<U32>(Opcode::GetAttributeU32, attribute, Imm32(comp));
}
// The value comes before the component in the operands, so the component is operand 2 here but
// operand 1 in GetAttribute. Code that inspects both must not share one position.
void IREmitter::SetAttribute(IR::Attribute attribute, const F32& value, u32 comp) {
    Inst(Opcode::SetAttribute, attribute, value, Imm32(comp));
}
F32 IREmitter::GetPatch(IR::Patch patch) {
    return Inst<F32>(Opcode::GetPatch, patch);
}
void IREmitter::SetPatch(IR::Patch patch, const F32& value) {
    Inst(Opcode::SetPatch, patch, value);
}
// Vertex, attribute and component are U32 values and not C++ numbers as in GetAttribute, so a
// shader can compute them at run time.
F32 IREmitter::GetTessGenericAttribute(const U32& vertex_index, const U32& attr_index,
                                       const U32& comp_index) {
    return Inst<F32>(Opcode::GetTessGenericAttribute, vertex_index, attr_index, comp_index);
}
// Has no vertex operand, unlike the read of the same outputs below, which names the vertex first.
// The value is operand 0.
void IREmitter::SetTcsGenericAttribute(const F32& value, const U32& attr_index,
                                       const U32& comp_index) {
    Inst(Opcode::SetTcsGenericAttribute, value, attr_index, comp_index);
}
F32 IREmitter::ReadTcsGenericOuputAttribute(const U32& vertex_index, const U32& attr_index,
                                            const U32& comp_index) {
    return Inst<F32>(Opcode::ReadTcsGenericOuputAttribute, vertex_index, attr_index, comp_index);
}

// ---- Shared memory -------------------------------------------------------------------

Value IREmitter::LoadShared(int bit_size, bool is_signed, const U32& offset, bool is_gds) {
    // Bit 0 of the flag word chooses between the global data share and local memory; the opcode is
    // the same for both. The bits above it start at zero and belong to the region marks of the
    // tessellation transforms.
    const u32 flags = is_gds ? SharedGdsFlag : 0U;
    switch (bit_size) {
    case 16:
        // The result keeps the width of the access, so this is a U16 and not a widened U32.
        // Extending it is a separate step: UConvert(32, ...) fills with zeros, SConvert(32, ...)
        // with the sign. The method returns Value because the three cases have different types.
        return Inst<U16>(Opcode::LoadSharedU16, flags, {offset});
    case 32:
        return Inst<U32>(Opcode::LoadSharedU32, flags, {offset});
    case 64:
        return Inst<U64>(Opcode::LoadSharedU64, flags, {offset});
    default:
        UNREACHABLE_MSG("Invalid bit size {}", bit_size);
    }
}

// The offset becomes operand 0 and the value operand 1, the reverse of the parameter order, so
// that the offset sits where the loads have it. bit_size alone picks the opcode, so the value must
// already have that width: a U16 for 16, a U32 for 32, a U64 for 64.
void IREmitter::WriteShared(int bit_size, const Value& value, const U32& offset, bool is_gds) {
    const u32 flags = is_gds ? SharedGdsFlag : 0U;
    switch (bit_size) {
    case 16:
        Inst(Opcode::WriteSharedU16, flags, {offset, value});
        break;
    case 32:
        Inst(Opcode::WriteSharedU32, flags, {offset, value});
        break;
    case 64:
        Inst(Opcode::WriteSharedU64, flags, {offset, value});
        break;
    default:
        UNREACHABLE_MSG("Invalid bit size {}", bit_size);
    }
}

// The width follows the data and not the address, which is a U32 in both forms. A U64 data operand
// gives SharedAtomicIAdd64 and a U64 result. The shared atomics below are built the same way, with
// SharedGdsFlag or 0 as their flag word.
U32U64 IREmitter::SharedAtomicIAdd(const U32& address, const U32U64& data, bool is_gds) {
    const Opcode op =
        ByIntWidth(data.Type(), Opcode::SharedAtomicIAdd32, Opcode::SharedAtomicIAdd64);
    return Inst<U32U64>(op, is_gds ? SharedGdsFlag : 0U, {address, data});
}

U32U64 IREmitter::SharedAtomicISub(const U32& address, const U32U64& data, bool is_gds) {
    const Opcode op =
        ByIntWidth(data.Type(), Opcode::SharedAtomicISub32, Opcode::SharedAtomicISub64);
    return Inst<U32U64>(op, is_gds ? SharedGdsFlag : 0U, {address, data});
}

// Minimum and maximum need the sign because the order depends on it: between 0xFFFFFFFF and 1 the
// signed minimum is 0xFFFFFFFF (-1) and the unsigned one is 1. Addition and subtraction give the
// same bits either way, so they take no such flag.
U32U64 IREmitter::SharedAtomicIMin(const U32& address, const U32U64& data, bool is_signed,
                                   bool is_gds) {
    const Opcode op = BySignAndWidth(is_signed, data.Type(), Opcode::SharedAtomicSMin32,
                                     Opcode::SharedAtomicSMin64, Opcode::SharedAtomicUMin32,
                                     Opcode::SharedAtomicUMin64);
    return Inst<U32U64>(op, is_gds ? SharedGdsFlag : 0U, {address, data});
}

U32U64 IREmitter::SharedAtomicIMax(const U32& address, const U32U64& data, bool is_signed,
                                   bool is_gds) {
    const Opcode op = BySignAndWidth(is_signed, data.Type(), Opcode::SharedAtomicSMax32,
                                     Opcode::SharedAtomicSMax64, Opcode::SharedAtomicUMax32,
                                     Opcode::SharedAtomicUMax64);
    return Inst<U32U64>(op, is_gds ? SharedGdsFlag : 0U, {address, data});
}

// Bitwise operations do not depend on sign, so the width is the only thing to choose.
U32U64 IREmitter::SharedAtomicAnd(const U32& address, const U32U64& data, bool is_gds) {
    const Opcode op = ByIntWidth(data.Type(), Opcode::SharedAtomicAnd32, Opcode::SharedAtomicAnd64);
    return Inst<U32U64>(op, is_gds ? SharedGdsFlag : 0U, {address, data});
}

U32U64 IREmitter::SharedAtomicOr(const U32& address, const U32U64& data, bool is_gds) {
    const Opcode op = ByIntWidth(data.Type(), Opcode::SharedAtomicOr32, Opcode::SharedAtomicOr64);
    return Inst<U32U64>(op, is_gds ? SharedGdsFlag : 0U, {address, data});
}

U32U64 IREmitter::SharedAtomicXor(const U32& address, const U32U64& data, bool is_gds) {
    const Opcode op = ByIntWidth(data.Type(), Opcode::SharedAtomicXor32, Opcode::SharedAtomicXor64);
    return Inst<U32U64>(op, is_gds ? SharedGdsFlag : 0U, {address, data});
}

U32U64 IREmitter::SharedAtomicInc(const U32& address, const U32U64& data, bool is_gds) {
    const Opcode op = ByIntWidth(data.Type(), Opcode::SharedAtomicInc32, Opcode::SharedAtomicInc64);
    return Inst<U32U64>(op, is_gds ? SharedGdsFlag : 0U, {address, data});
}

U32U64 IREmitter::SharedAtomicDec(const U32& address, const U32U64& data, bool is_gds) {
    const Opcode op = ByIntWidth(data.Type(), Opcode::SharedAtomicDec32, Opcode::SharedAtomicDec64);
    return Inst<U32U64>(op, is_gds ? SharedGdsFlag : 0U, {address, data});
}

// ---- Buffer memory -------------------------------------------------------------------

U8 IREmitter::LoadBufferU8(const Value& handle, const Value& address, BufferInstInfo info) {
    // Buffer accesses share one shape: info is the flag word, operand 0 the handle, operand 1 the
    // address. Data, where there is any, follows from operand 2 on.
    return Inst<U8>(Opcode::LoadBufferU8, info, {handle, address});
}
U16 IREmitter::LoadBufferU16(const Value& handle, const Value& address, BufferInstInfo info) {
    return Inst<U16>(Opcode::LoadBufferU16, info, {handle, address});
}
U64 IREmitter::LoadBufferU64(const Value& handle, const Value& address, BufferInstInfo info) {
    return Inst<U64>(Opcode::LoadBufferU64, info, {handle, address});
}

// Returns a plain Value because the type depends on the count. Two to four dwords give a vector
// whose parts are taken with CompositeExtract; a single dword is used as it is, since
// CompositeExtract has no case for a scalar. Zero or more than four dwords is an error.
Value IREmitter::LoadBufferU32(int num_dwords, const Value& handle, const Value& address,
                               BufferInstInfo info) {
    switch (num_dwords) {
    case 1:
        return Inst(Opcode::LoadBufferU32, info, {handle, address});
    case 2:
        return Inst(Opcode::LoadBufferU32x2, info, {handle, address});
    case 3:
        return Inst(Opcode::LoadBufferU32x3, info, {handle, address});
    case 4:
        return Inst(Opcode::LoadBufferU32x4, info, {handle, address});
    default:
        UNREACHABLE_MSG("Invalid number of dwords {}", num_dwords);
    }
}

// The same counts as LoadBufferU32 with float opcodes. The F32 type is in the opcode, so no bit
// cast is emitted between the load and its float users.
Value IREmitter::LoadBufferF32(int num_dwords, const Value& handle, const Value& address,
                               BufferInstInfo info) {
    switch (num_dwords) {
    case 1:
        return Inst(Opcode::LoadBufferF32, info, {handle, address});
    case 2:
        return Inst(Opcode::LoadBufferF32x2, info, {handle, address});
    case 3:
        return Inst(Opcode::LoadBufferF32x3, info, {handle, address});
    case 4:
        return Inst(Opcode::LoadBufferF32x4, info, {handle, address});
    default:
        UNREACHABLE_MSG("Invalid number of dwords {}", num_dwords);
    }
}

Value IREmitter::LoadBufferFormat(const Value& handle, const Value& address, BufferInstInfo info) {
    // There is no element count to choose from: one opcode serves every formatted load, and what
    // the translator knew of the format travels in the dfmt and nfmt fields of info.
    return Inst(Opcode::LoadBufferFormatF32, info, {handle, address});
}

void IREmitter::StoreBufferU8(const Value& handle, const Value& address, const U8& data,
                              BufferInstInfo info) {
    Inst(Opcode::StoreBufferU8, info, {handle, address, data});
}
void IREmitter::StoreBufferU16(const Value& handle, const Value& address, const U16& data,
                               BufferInstInfo info) {
    Inst(Opcode::StoreBufferU16, info, {handle, address, data});
}
void IREmitter::StoreBufferU64(const Value& handle, const Value& address, const U64& data,
                               BufferInstInfo info) {
    Inst(Opcode::StoreBufferU64, info, {handle, address, data});
}

// num_dwords picks the opcode and is not compared with the type of data, so the caller must pass a
// matching value: a U32 for 1, a U32x3 for 3, which CompositeConstruct can build.
void IREmitter::StoreBufferU32(int num_dwords, const Value& handle, const Value& address,
                               const Value& data, BufferInstInfo info) {
    switch (num_dwords) {
    case 1:
        Inst(Opcode::StoreBufferU32, info, {handle, address, data});
        break;
    case 2:
        Inst(Opcode::StoreBufferU32x2, info, {handle, address, data});
        break;
    case 3:
        Inst(Opcode::StoreBufferU32x3, info, {handle, address, data});
        break;
    case 4:
        Inst(Opcode::StoreBufferU32x4, info, {handle, address, data});
        break;
    default:
        UNREACHABLE_MSG("Invalid number of dwords {}", num_dwords);
    }
}

// The float counterpart, under the same rule: F32 for 1, and an F32 vector of num_dwords elements
// for 2 to 4.
void IREmitter::StoreBufferF32(int num_dwords, const Value& handle, const Value& address,
                               const Value& data, BufferInstInfo info) {
    switch (num_dwords) {
    case 1:
        Inst(Opcode::StoreBufferF32, info, {handle, address, data});
        break;
    case 2:
        Inst(Opcode::StoreBufferF32x2, info, {handle, address, data});
        break;
    case 3:
        Inst(Opcode::StoreBufferF32x3, info, {handle, address, data});
        break;
    case 4:
        Inst(Opcode::StoreBufferF32x4, info, {handle, address, data});
        break;
    default:
        UNREACHABLE_MSG("Invalid number of dwords {}", num_dwords);
    }
}

void IREmitter::StoreBufferFormat(const Value& handle, const Value& address, const Value& data,
                                  BufferInstInfo info) {
    // As with the formatted load, one opcode covers this access and the format fields in info say
    // how the data is to be written.
    Inst(Opcode::StoreBufferFormatF32, info, {handle, address, data});
}

Value IREmitter::BufferAtomicIAdd(const Value& handle, const Value& address, const Value& value,
                                  BufferInstInfo info) {
    // value is an untyped Value here, so ByIntWidth also serves as the check that it is a U32 or
    // U64; a float stops with an invalid-type error.
    const Opcode op =
        ByIntWidth(value.Type(), Opcode::BufferAtomicIAdd32, Opcode::BufferAtomicIAdd64);
    return Inst(op, info, {handle, address, value});
}

// This and the other single-opcode buffer atomics below are 32-bit operations that do not look at
// the operand's type, so the caller has to supply a 32-bit value.
Value IREmitter::BufferAtomicISub(const Value& handle, const Value& address, const Value& value,
                                  BufferInstInfo info) {
    return Inst(Opcode::BufferAtomicISub32, info, {handle, address, value});
}

// Sign and width together give four opcodes: a signed U64 picks BufferAtomicSMin64, an unsigned
// U32 BufferAtomicUMin32. The sign is known only to the caller, because the IR type does not carry
// it.
Value IREmitter::BufferAtomicIMin(const Value& handle, const Value& address, const Value& value,
                                  bool is_signed, BufferInstInfo info) {
    const Opcode op = BySignAndWidth(is_signed, value.Type(), Opcode::BufferAtomicSMin32,
                                     Opcode::BufferAtomicSMin64, Opcode::BufferAtomicUMin32,
                                     Opcode::BufferAtomicUMin64);
    return Inst(op, info, {handle, address, value});
}

Value IREmitter::BufferAtomicIMax(const Value& handle, const Value& address, const Value& value,
                                  bool is_signed, BufferInstInfo info) {
    const Opcode op = BySignAndWidth(is_signed, value.Type(), Opcode::BufferAtomicSMax32,
                                     Opcode::BufferAtomicSMax64, Opcode::BufferAtomicUMax32,
                                     Opcode::BufferAtomicUMax64);
    return Inst(op, info, {handle, address, value});
}

Value IREmitter::BufferAtomicFMin(const Value& handle, const Value& address, const Value& value,
                                  BufferInstInfo info) {
    return Inst(Opcode::BufferAtomicFMin32, info, {handle, address, value});
}
Value IREmitter::BufferAtomicFMax(const Value& handle, const Value& address, const Value& value,
                                  BufferInstInfo info) {
    return Inst(Opcode::BufferAtomicFMax32, info, {handle, address, value});
}
Value IREmitter::BufferAtomicInc(const Value& handle, const Value& address, const Value& value,
                                 BufferInstInfo info) {
    return Inst(Opcode::BufferAtomicInc32, info, {handle, address, value});
}
Value IREmitter::BufferAtomicDec(const Value& handle, const Value& address, const Value& value,
                                 BufferInstInfo info) {
    return Inst(Opcode::BufferAtomicDec32, info, {handle, address, value});
}
Value IREmitter::BufferAtomicAnd(const Value& handle, const Value& address, const Value& value,
                                 BufferInstInfo info) {
    return Inst(Opcode::BufferAtomicAnd32, info, {handle, address, value});
}
Value IREmitter::BufferAtomicOr(const Value& handle, const Value& address, const Value& value,
                                BufferInstInfo info) {
    return Inst(Opcode::BufferAtomicOr32, info, {handle, address, value});
}
Value IREmitter::BufferAtomicXor(const Value& handle, const Value& address, const Value& value,
                                 BufferInstInfo info) {
    return Inst(Opcode::BufferAtomicXor32, info, {handle, address, value});
}
Value IREmitter::BufferAtomicSwap(const Value& handle, const Value& address, const Value& value,
                                  BufferInstInfo info) {
    return Inst(Opcode::BufferAtomicSwap32, info, {handle, address, value});
}
// The comparand comes last, after the value. Both may have the same type, so swapping them would
// go unnoticed by the C++ compiler and still change what is stored.
Value IREmitter::BufferAtomicCmpSwap(const Value& handle, const Value& address, const Value& value,
                                     const Value& cmp_value, BufferInstInfo info) {
    return Inst(Opcode::BufferAtomicCmpSwap32, info, {handle, address, value, cmp_value});
}
// The float version has an opcode of its own because equality of floats is not equality of bits:
// +0.0 equals -0.0, and a NaN does not equal itself.
Value IREmitter::BufferAtomicFCmpSwap(const Value& handle, const Value& address, const Value& value,
                                      const Value& cmp_value, BufferInstInfo info) {
    return Inst(Opcode::BufferAtomicFCmpSwap32, info, {handle, address, value, cmp_value});
}

// ---- Lanes, ballots and counters --------------------------------------------------------

U32 IREmitter::LaneId() {
    return Inst<U32>(Opcode::LaneId);
}
U32 IREmitter::WarpId() {
    return Inst<U32>(Opcode::WarpId);
}
// index is a U32 operand and not a C++ number, so the lane chosen within the quad may be a
// computed value. The same holds for lane in ReadLane and WriteLane.
U32 IREmitter::QuadShuffle(const U32& value, const U32& index) {
    return Inst<U32>(Opcode::QuadShuffle, value, index);
}
U32 IREmitter::ReadFirstLane(const U32& value) {
    return Inst<U32>(Opcode::ReadFirstLane, value);
}
U32 IREmitter::ReadLane(const U32& value, const U32& lane) {
    return Inst<U32>(Opcode::ReadLane, value, lane);
}
// value is the vector register's content and write_value the word for the chosen lane. The result
// is a new value; nothing is updated in place, so the caller has to store what is returned.
U32 IREmitter::WriteLane(const U32& value, const U32& write_value, const U32& lane) {
    return Inst<U32>(Opcode::WriteLane, value, write_value, lane);
}
// Turns one bit per invocation into a mask for the group. The mask is returned as an untyped
// Value, which is also the form in which BallotFindLsb takes it.
Value IREmitter::Ballot(const U1& bit) {
    return Inst(Opcode::Ballot, bit);
}
U32 IREmitter::BallotFindLsb(const Value& mask) {
    return Inst<U32>(Opcode::BallotFindLsb, mask);
}
U1 IREmitter::GroupAny(const U1& bit) {
    return Inst<U1>(Opcode::GroupAny, bit);
}
// The second operand is fixed at 0 and cannot be set through this method. DataConsume has the same
// two-operand shape, so code that reads either can treat them alike.
U32 IREmitter::DataAppend(const U32& counter) {
    return Inst<U32>(Opcode::DataAppend, counter, Imm32(0U));
}
U32 IREmitter::DataConsume(const U32& counter) {
    return Inst<U32>(Opcode::DataConsume, counter, Imm32(0U));
}

// ---- Composites ---------------------------------------------------------------------------

Value IREmitter::CompositeConstruct(const Value& e1, const Value& e2) {
    CheckTypes(e1, e2);
    // The first element decides the opcode, which the type check has made valid for the second.
    // Only this two-element form also accepts vectors: two U32x2 values go into one U32x2x2
    // instruction and need not be taken apart first.
    switch (e1.Type()) {
    case Type::U32:
        return Inst(Opcode::CompositeConstructU32x2, e1, e2);
    case Type::F32:
        return Inst(Opcode::CompositeConstructF32x2, e1, e2);
    case Type::U32x2:
        return Inst(Opcode::CompositeConstructU32x2x2, e1, e2);
    case Type::F32x2:
        return Inst(Opcode::CompositeConstructF32x2x2, e1, e2);
    default:
        ThrowInvalidType(e1.Type());
    }
}

// The elements must be scalars of one type. Vectors are not joined here, so a U32x2 and a U32 have
// to be passed as three separate U32 values.
Value IREmitter::CompositeConstruct(const Value& e1, const Value& e2, const Value& e3) {
    CheckTypes(e1, e2, e3);
    switch (e1.Type()) {
    case Type::U32:
        return Inst(Opcode::CompositeConstructU32x3, e1, e2, e3);
    case Type::F32:
        return Inst(Opcode::CompositeConstructF32x3, e1, e2, e3);
    default:
        ThrowInvalidType(e1.Type());
    }
}

Value IREmitter::CompositeConstruct(const Value& e1, const Value& e2, const Value& e3,
                                    const Value& e4) {
    // Mixed U32 and F32 elements are refused, not cast. A caller with raw register words has to
    // bit-cast them to one type first.
    CheckTypes(e1, e2, e3, e4);
    switch (e1.Type()) {
    case Type::U32:
        return Inst(Opcode::CompositeConstructU32x4, e1, e2, e3, e4);
    case Type::F32:
        return Inst(Opcode::CompositeConstructF32x4, e1, e2, e3, e4);
    default:
        ThrowInvalidType(e1.Type());
    }
}

// For callers whose element count is known only at run time. It forwards to the fixed forms, so
// their type checks apply. A single element is an error as well, because a one-element vector does
// not exist here.
Value IREmitter::CompositeConstruct(std::span<const Value> elements) {
    switch (elements.size()) {
    case 2:
        return CompositeConstruct(elements[0], elements[1]);
    case 3:
        return CompositeConstruct(elements[0], elements[1], elements[2]);
    case 4:
        return CompositeConstruct(elements[0], elements[1], elements[2], elements[3]);
    default:
        UNREACHABLE_MSG("Composite construct with {} elements, only 2-4 are supported",
                        elements.size());
    }
}

Value IREmitter::CompositeExtract(const Value& vector, size_t element) {
    const auto read{[&](Opcode opcode, size_t limit) -> Value {
        // The test is made on the full size_t, before the cast to u32. After the cast an index of
        // 4294967297 would have become 1 and passed.
        if (element >= limit) {
            UNREACHABLE_MSG("Out of bounds element {}", element);
        }
        return Inst(opcode, vector, Value{static_cast<u32>(element)});
    }};
    // The vector's type gives both the opcode and the bound: for a U32x3, element 2 is the last
    // one accepted and element 3 stops. A scalar has no case and is refused.
    switch (vector.Type()) {
    case Type::U32x2:
        return read(Opcode::CompositeExtractU32x2, 2);
    case Type::U32x3:
        return read(Opcode::CompositeExtractU32x3, 3);
    case Type::U32x4:
        return read(Opcode::CompositeExtractU32x4, 4);
    case Type::F32x2:
        return read(Opcode::CompositeExtractF32x2, 2);
    case Type::F32x3:
        return read(Opcode::CompositeExtractF32x3, 3);
    case Type::F32x4:
        return read(Opcode::CompositeExtractF32x4, 4);
    default:
        ThrowInvalidType(vector.Type());
    }
}

// Yields a new vector with one element replaced. The input vector's value stays as it was, so the
// caller has to continue with the returned Value. object is expected to have the vector's element
// type; only the index and the vector's type are tested here.
Value IREmitter::CompositeInsert(const Value& vector, const Value& object, size_t element) {
    const auto insert{[&](Opcode opcode, size_t limit) {
        if (element >= limit) {
            UNREACHABLE_MSG("Out of bounds element {}", element);
        }
        return Inst(opcode, vector, object, Value{static_cast<u32>(element)});
    }};
    switch (vector.Type()) {
    case Type::U32x2:
        return insert(Opcode::CompositeInsertU32x2, 2);
    case Type::U32x3:
        return insert(Opcode::CompositeInsertU32x3, 3);
    case Type::U32x4:
        return insert(Opcode::CompositeInsertU32x4, 4);
    case Type::F32x2:
        return insert(Opcode::CompositeInsertF32x2, 2);
    case Type::F32x3:
        return insert(Opcode::CompositeInsertF32x3, 3);
    case Type::F32x4:
        return insert(Opcode::CompositeInsertF32x4, 4);
    default:
        ThrowInvalidType(vector.Type());
    }
}

Value IREmitter::CompositeShuffle(const Value& vector1, const Value& vector2, size_t a, size_t b) {
    CheckTypes(vector1, vector2);
    // The indices run over both vectors as one sequence, so two pairs allow 0 to 3: 0 and 1 lie in
    // vector1, 2 and 3 in vector2. Shuffling with a = 1, b = 2 gives the second element of vector1
    // and the first of vector2.
    if (a >= 4 || b >= 4) {
        UNREACHABLE_MSG("One or more out of bounds elements {}, {}", a, b);
    }
    const auto shuffle{[&](Opcode opcode) -> Value {
        // The indices are immediates after the two vectors, so the selection is fixed when the
        // instruction is built.
        return Inst(opcode, vector1, vector2, Value{static_cast<u32>(a)},
                    Value{static_cast<u32>(b)});
    }};
    switch (vector1.Type()) {
    case Type::U32x2:
        return shuffle(Opcode::CompositeShuffleU32x2);
    case Type::F32x2:
        return shuffle(Opcode::CompositeShuffleF32x2);
    default:
        ThrowInvalidType(vector1.Type());
    }
}

Value IREmitter::CompositeShuffle(const Value& vector1, const Value& vector2, size_t a, size_t b,
                                  size_t c) {
    CheckTypes(vector1, vector2);
    // Two vectors of three elements give six positions: 0 to 2 fall in vector1, 3 to 5 in vector2.
    // An index may be repeated, as no test forbids it.
    if (a >= 6 || b >= 6 || c >= 6) {
        UNREACHABLE_MSG("One or more out of bounds elements {}, {}, {}", a, b, c);
    }
    const auto shuffle{[&](Opcode opcode) -> Value {
        return Inst(opcode, vector1, vector2, Value{static_cast<u32>(a)},
                    Value{static_cast<u32>(b)}, Value{static_cast<u32>(c)});
    }};
    switch (vector1.Type()) {
    case Type::U32x3:
        return shuffle(Opcode::CompositeShuffleU32x3);
    case Type::F32x3:
        return shuffle(Opcode::CompositeShuffleF32x3);
    default:
        ThrowInvalidType(vector1.Type());
    }
}

Value IREmitter::CompositeShuffle(const Value& vector1, const Value& vector2, size_t a, size_t b,
                                  size_t c, size_t d) {
    CheckTypes(vector1, vector2);
    // Two vectors of four elements give eight positions, with vector2 starting at 4. The bound is
    // tested before the vector type, so a call wrong in both reports the indices.
    if (a >= 8 || b >= 8 || c >= 8 || d >= 8) {
        UNREACHABLE_MSG("One or more out of bounds elements {}, {}, {}, {}", a, b, c, d);
    }
    const auto shuffle{[&](Opcode opcode) -> Value {
        return Inst(opcode, vector1, vector2, Value{static_cast<u32>(a)},
                    Value{static_cast<u32>(b)}, Value{static_cast<u32>(c)},
                    Value{static_cast<u32>(d)});
    }};
    switch (vector1.Type()) {
    case Type::U32x4:
        return shuffle(Opcode::CompositeShuffleU32x4);
    case Type::F32x4:
        return shuffle(Opcode::CompositeShuffleF32x4);
    default:
        ThrowInvalidType(vector1.Type());
    }
}

// ---- Packing ---------------------------------------------------------------------------------

U64 IREmitter::PackUint2x32(const Value& vector) {
    // Joins two 32-bit words into one 64-bit value. The pack and unpack pairs are the bridge
    // between 64-bit values and the 32-bit registers, since SetScalarReg and SetVectorReg take
    // only U32 and F32.
    return Inst<U64>(Opcode::PackUint2x32, vector);
}
Value IREmitter::UnpackUint2x32(const U64& value) {
    return Inst(Opcode::UnpackUint2x32, value);
}
// Apart from PackUint2x32 because the result is typed F64, which ByFloatWidth then accepts. An F64
// has no BitCast here, so its words are reached through UnpackDouble2x32.
F64 IREmitter::PackDouble2x32(const Value& vector) {
    return Inst<F64>(Opcode::PackDouble2x32, vector);
}
Value IREmitter::UnpackDouble2x32(const F64& value) {
    return Inst(Opcode::UnpackDouble2x32, value);
}

U32 IREmitter::Pack2x16(AmdGpu::NumberFormat number_format, const Value& vector) {
    // The format says how the elements are encoded, and so also which element type the vector
    // should have: floats for Unorm, Snorm and Float, integers for Uint and Sint. The packed
    // result is a U32 in each case.
    switch (number_format) {
    case AmdGpu::NumberFormat::Unorm:
        return Inst<U32>(Opcode::PackUnorm2x16, vector);
    case AmdGpu::NumberFormat::Snorm:
        return Inst<U32>(Opcode::PackSnorm2x16, vector);
    case AmdGpu::NumberFormat::Uint:
        return Inst<U32>(Opcode::PackUint2x16, vector);
    case AmdGpu::NumberFormat::Sint:
        return Inst<U32>(Opcode::PackSint2x16, vector);
    case AmdGpu::NumberFormat::Float:
        return Inst<U32>(Opcode::PackHalf2x16, vector);
    default:
        UNREACHABLE_MSG("Unsupported 2x16 number format: {}", number_format);
    }
}

// The inverse of Pack2x16 with the same five formats. It returns a Value because the element type
// varies with the format; CompositeExtract takes the parts out.
Value IREmitter::Unpack2x16(AmdGpu::NumberFormat number_format, const U32& value) {
    switch (number_format) {
    case AmdGpu::NumberFormat::Unorm:
        return Inst(Opcode::UnpackUnorm2x16, value);
    case AmdGpu::NumberFormat::Snorm:
        return Inst(Opcode::UnpackSnorm2x16, value);
    case AmdGpu::NumberFormat::Uint:
        return Inst(Opcode::UnpackUint2x16, value);
    case AmdGpu::NumberFormat::Sint:
        return Inst(Opcode::UnpackSint2x16, value);
    case AmdGpu::NumberFormat::Float:
        return Inst(Opcode::UnpackHalf2x16, value);
    default:
        UNREACHABLE_MSG("Unsupported 2x16 number format: {}", number_format);
    }
}

U32 IREmitter::Pack4x8(AmdGpu::NumberFormat number_format, const Value& vector) {
    // Four formats, one fewer than the 2x16 packing: Float has no opcode for 8-bit elements and
    // ends in the default case.
    switch (number_format) {
    case AmdGpu::NumberFormat::Unorm:
        return Inst<U32>(Opcode::PackUnorm4x8, vector);
    case AmdGpu::NumberFormat::Snorm:
        return Inst<U32>(Opcode::PackSnorm4x8, vector);
    case AmdGpu::NumberFormat::Uint:
        return Inst<U32>(Opcode::PackUint4x8, vector);
    case AmdGpu::NumberFormat::Sint:
        return Inst<U32>(Opcode::PackSint4x8, vector);
    default:
        UNREACHABLE_MSG("Unsupported 4x8 number format: {}", number_format);
    }
}

// Accepts exactly the formats that Pack4x8 does, so a value packed there can be unpacked here with
// the same number_format.
Value IREmitter::Unpack4x8(AmdGpu::NumberFormat number_format, const U32& value) {
    switch (number_format) {
    case AmdGpu::NumberFormat::Unorm:
        return Inst(Opcode::UnpackUnorm4x8, value);
    case AmdGpu::NumberFormat::Snorm:
        return Inst(Opcode::UnpackSnorm4x8, value);
    case AmdGpu::NumberFormat::Uint:
        return Inst(Opcode::UnpackUint4x8, value);
    case AmdGpu::NumberFormat::Sint:
        return Inst(Opcode::UnpackSint4x8, value);
    default:
        UNREACHABLE_MSG("Unsupported 4x8 number format: {}", number_format);
    }
}

U32 IREmitter::Pack10_11_11(AmdGpu::NumberFormat number_format, const Value& vector) {
    // Only Float is supported. The opcode's format is unsigned, without a sign bit in its 10- and
    // 11-bit floats, so negative inputs cannot be represented.
    switch (number_format) {
    case AmdGpu::NumberFormat::Float:
        return Inst<U32>(Opcode::PackUfloat10_11_11, vector);
    default:
        UNREACHABLE_MSG("Unsupported 10_11_11 number format: {}", number_format);
    }
}

Value IREmitter::Unpack10_11_11(AmdGpu::NumberFormat number_format, const U32& value) {
    switch (number_format) {
    case AmdGpu::NumberFormat::Float:
        return Inst(Opcode::UnpackUfloat10_11_11, value);
    default:
        UNREACHABLE_MSG("Unsupported 10_11_11 number format: {}", number_format);
    }
}

// Four elements share one U32, three of 10 bits and one of 2. The 2-bit element has little range:
// 0 to 3 as Uint and -2 to 1 as Sint.
U32 IREmitter::Pack2_10_10_10(AmdGpu::NumberFormat number_format, const Value& vector) {
    switch (number_format) {
    case AmdGpu::NumberFormat::Unorm:
        return Inst<U32>(Opcode::PackUnorm2_10_10_10, vector);
    case AmdGpu::NumberFormat::Snorm:
        return Inst<U32>(Opcode::PackSnorm2_10_10_10, vector);
    case AmdGpu::NumberFormat::Uint:
        return Inst<U32>(Opcode::PackUint2_10_10_10, vector);
    case AmdGpu::NumberFormat::Sint:
        return Inst<U32>(Opcode::PackSint2_10_10_10, vector);
    default:
        UNREACHABLE_MSG("Unsupported 2_10_10_10 number format: {}", number_format);
    }
}

// Handles the same four formats as the packing above. Float is refused, as these bit widths have
// no float opcode here.
Value IREmitter::Unpack2_10_10_10(AmdGpu::NumberFormat number_format, const U32& value) {
    switch (number_format) {
    case AmdGpu::NumberFormat::Unorm:
        return Inst(Opcode::UnpackUnorm2_10_10_10, value);
    case AmdGpu::NumberFormat::Snorm:
        return Inst(Opcode::UnpackSnorm2_10_10_10, value);
    case AmdGpu::NumberFormat::Uint:
        return Inst(Opcode::UnpackUint2_10_10_10, value);
    case AmdGpu::NumberFormat::Sint:
        return Inst(Opcode::UnpackSint2_10_10_10, value);
    default:
        UNREACHABLE_MSG("Unsupported 2_10_10_10 number format: {}", number_format);
    }
}

// ---- Floating point --------------------------------------------------------------------------

#define BINARY_32_64(method, name)                                                                 \
    F32F64 IREmitter::method(const F32F64& a, const F32F64& b) {                                   \
        CheckTypes(a, b);                                                                          \
        return Inst<F32F64>(ByFloatWidth(a.Type(), Opcode::name##32, Opcode::name##64), a, b);     \
    }
// name is pasted in front of 32 and 64 to form the opcodes, so FPAbs gives Opcode::FPAbs32 and
// Opcode::FPAbs64. Both must exist or the expansion does not compile. An operation with a single
// width therefore cannot use the macro and is written out, as FPSub and FPSqrt are.
#define UNARY_32_64(method, name)                                                                  \
    F32F64 IREmitter::method(const F32F64& value) {                                                \
        return Inst<F32F64>(ByFloatWidth(value.Type(), Opcode::name##32, Opcode::name##64),        \
                            value);                                                                \
    }

// Method and opcode stem are passed separately and need not be equal. ByFloatWidth takes its
// source location inside the expanded method, so an invalid type given to FPAdd is reported under
// FPAdd's name.
BINARY_32_64(FPAdd, FPAdd)
BINARY_32_64(FPMul, FPMul)
BINARY_32_64(FPDiv, FPDiv)
BINARY_32_64(FPMax, FPMax)
BINARY_32_64(FPMin, FPMin)
UNARY_32_64(FPAbs, FPAbs)
UNARY_32_64(FPNeg, FPNeg)
UNARY_32_64(FPRecip, FPRecip)
UNARY_32_64(FPRecipSqrt, FPRecipSqrt)
UNARY_32_64(FPSaturate, FPSaturate)
UNARY_32_64(FPRoundEven, FPRoundEven)
UNARY_32_64(FPFloor, FPFloor)
UNARY_32_64(FPCeil, FPCeil)
UNARY_32_64(FPTrunc, FPTrunc)
UNARY_32_64(FPFract, FPFract)
UNARY_32_64(FPFrexpSig, FPFrexpSig)

#undef BINARY_32_64
#undef UNARY_32_64

F32F64 IREmitter::FPSub(const F32F64& a, const F32F64& b) {
    // Checked as in the binary macro, but only F32 has an opcode: two F64 operands pass this test
    // and stop in the switch.
    CheckTypes(a, b);
    switch (a.Type()) {
    case Type::F32:
        return Inst<F32>(Opcode::FPSub32, a, b);
    default:
        ThrowInvalidType(a.Type());
    }
}

// The product of a and b plus c, as one operation with a single rounding. FPMul followed by FPAdd
// rounds twice and can differ in the last bit. Operand c is the addend, so the order matters.
F32F64 IREmitter::FPFma(const F32F64& a, const F32F64& b, const F32F64& c) {
    CheckTypes(a, b, c);
    return Inst<F32F64>(ByFloatWidth(a.Type(), Opcode::FPFma32, Opcode::FPFma64), a, b, c);
}

// The limits must have the value's own type, so an F64 value needs F64 limits. Imm32(1.0f) beside
// an F64 value is stopped by the check.
F32F64 IREmitter::FPClamp(const F32F64& value, const F32F64& min_value, const F32F64& max_value) {
    CheckTypes(value, min_value, max_value);
    return Inst<F32F64>(ByFloatWidth(value.Type(), Opcode::FPClamp32, Opcode::FPClamp64), value,
                        min_value, max_value);
}

// The exponent is a U32 for both operand widths, so the type decides the opcode but not the
// result. It pairs with FPFrexpSig: in the usual split 8.0 is 0.5 times 2 to the 4th, where 0.5 is
// the significand and 4 the exponent.
U32 IREmitter::FPFrexpExp(const F32F64& value) {
    return Inst<U32>(ByFloatWidth(value.Type(), Opcode::FPFrexpExp32, Opcode::FPFrexpExp64), value);
}

// Applies the source modifiers of an operand. With neither flag set the value comes back unchanged
// and no instruction is emitted.
F32F64 IREmitter::FPAbsNeg(const F32F64& value, bool abs, bool neg) {
    F32F64 result{value};
    if (abs) {
        result = FPAbs(result);
    }
    // The negation has to come after the absolute value. For -3.0 with both flags the result is
    // -3.0, the negated magnitude; in the other order the absolute value would erase the negation
    // and give 3.0.
    if (neg) {
        result = FPNeg(result);
    }
    return result;
}

F32 IREmitter::FPSqrt(const F32& value) {
    return Inst<F32>(Opcode::FPSqrt, value);
}
F32 IREmitter::FPSin(const F32& value) {
    return Inst<F32>(Opcode::FPSin, value);
}
F32 IREmitter::FPCos(const F32& value) {
    return Inst<F32>(Opcode::FPCos, value);
}
F32 IREmitter::FPExp2(const F32& value) {
    return Inst<F32>(Opcode::FPExp2, value);
}
F32 IREmitter::FPLog2(const F32& value) {
    return Inst<F32>(Opcode::FPLog2, value);
}
F32 IREmitter::FPPow(const F32& x, const F32& y) {
    return Inst<F32>(Opcode::FPPow, x, y);
}
// The exponent is an integer operand, while FPPow takes two floats. It scales by a power of two:
// 0.5 with exponent 4 gives 8.0, the inverse of the frexp split.
F32 IREmitter::FPLdexp(const F32& value, const U32& exp) {
    return Inst<F32>(Opcode::FPLdexp, value, exp);
}
// The three-operand minimum, maximum and median yield an F32 through a 32-bit opcode chosen
// without looking at the operands, so the caller must pass three F32 values.
F32 IREmitter::FPMinTri(const F32F64& a, const F32F64& b, const F32F64& c) {
    return Inst<F32>(Opcode::FPMinTri32, a, b, c);
}
F32 IREmitter::FPMaxTri(const F32F64& a, const F32F64& b, const F32F64& c) {
    return Inst<F32>(Opcode::FPMaxTri32, a, b, c);
}
F32 IREmitter::FPMedTri(const F32F64& a, const F32F64& b, const F32F64& c) {
    return Inst<F32>(Opcode::FPMedTri32, a, b, c);
}

// The ordered flag decides what a NaN does. An ordered comparison is false when either side is
// NaN, an unordered one is true; without a NaN both agree. The opcode is pasted together as FPOrd
// or FPUnord, the relation, and the width.
#define FP_COMPARE(method, name)                                                                   \
    U1 IREmitter::method(const F32F64& lhs, const F32F64& rhs, bool ordered) {                     \
        CheckTypes(lhs, rhs);                                                                      \
        const Opcode op =                                                                          \
            ordered                                                                                \
                ? ByFloatWidth(lhs.Type(), Opcode::FPOrd##name##32, Opcode::FPOrd##name##64)       \
                : ByFloatWidth(lhs.Type(), Opcode::FPUnord##name##32, Opcode::FPUnord##name##64);  \
        return Inst<U1>(op, lhs, rhs);                                                             \
    }

// For FPLessThan with F32 operands NaN and 1.0, ordered picks FPOrdLessThan32 and gives false,
// unordered picks FPUnordLessThan32 and gives true. FPNotEqual needs care: the != of C++ is true
// for a NaN, which matches the unordered form.
FP_COMPARE(FPEqual, Equal)
FP_COMPARE(FPNotEqual, NotEqual)
FP_COMPARE(FPLessThan, LessThan)
FP_COMPARE(FPGreaterThan, GreaterThan)
FP_COMPARE(FPLessThanEqual, LessThanEqual)
FP_COMPARE(FPGreaterThanEqual, GreaterThanEqual)

#undef FP_COMPARE

U1 IREmitter::FPIsNan(const F32F64& value) {
    // The operand's width picks the opcode, but the answer is a U1 in both cases. FPOrdered and
    // FPUnordered are built on this test.
    return Inst<U1>(ByFloatWidth(value.Type(), Opcode::FPIsNan32, Opcode::FPIsNan64), value);
}
U1 IREmitter::FPIsInf(const F32F64& value) {
    return Inst<U1>(ByFloatWidth(value.Type(), Opcode::FPIsInf32, Opcode::FPIsInf64), value);
}
// op is a U32 value and not a C++ constant, so the classes to test for may be computed by the
// shader.
U1 IREmitter::FPCmpClass32(const F32& value, const U32& op) {
    return Inst<U1>(Opcode::FPCmpClass32, value, op);
}

// True when neither operand is NaN. There is no opcode for it, so five instructions are emitted:
// two NaN tests, two negations and one conjunction.
U1 IREmitter::FPOrdered(const F32F64& lhs, const F32F64& rhs) {
    CheckTypes(lhs, rhs);
    const U1 lhs_not_nan{LogicalNot(FPIsNan(lhs))};
    const U1 rhs_not_nan{LogicalNot(FPIsNan(rhs))};
    return LogicalAnd(lhs_not_nan, rhs_not_nan);
}

// The exact opposite of FPOrdered, true when at least one operand is NaN. Asking for the NaN tests
// directly needs three instructions, where negating FPOrdered would take six.
U1 IREmitter::FPUnordered(const F32F64& lhs, const F32F64& rhs) {
    CheckTypes(lhs, rhs);
    const U1 lhs_nan{FPIsNan(lhs)};
    const U1 rhs_nan{FPIsNan(rhs)};
    return LogicalOr(lhs_nan, rhs_nan);
}

// ---- Integer arithmetic and bits ---------------------------------------------------------------

U32U64 IREmitter::IAdd(const U32U64& a, const U32U64& b) {
    CheckTypes(a, b);
    // Sums wrap at the operand width: 0xFFFFFFFF + 1 is 0 as U32 but 0x100000000 as U64. The
    // caller's choice of type therefore changes the result and not just the opcode.
    return Inst<U32U64>(ByIntWidth(a.Type(), Opcode::IAdd32, Opcode::IAdd64), a, b);
}

// Returns a Value and not a U32 because the carry comes back with the sum: for 0xFFFFFFFF + 1 the
// sum is 0 and the carry 1, which IAdd would lose.
Value IREmitter::IAddCarry(const U32& a, const U32& b) {
    CheckTypes(a, b);
    switch (a.Type()) {
    case Type::U32:
        return Inst(Opcode::IAddCarry32, a, b);
    default:
        ThrowInvalidType(a.Type());
    }
}

U32U64 IREmitter::ISub(const U32U64& a, const U32U64& b) {
    CheckTypes(a, b);
    return Inst<U32U64>(ByIntWidth(a.Type(), Opcode::ISub32, Opcode::ISub64), a, b);
}

// The low half of the product is the same for signed and unsigned operands, so no sign flag is
// needed. The upper 32 bits come from IMulHi, which does need one.
U32U64 IREmitter::IMul(const U32U64& a, const U32U64& b) {
    CheckTypes(a, b);
    return Inst<U32U64>(ByIntWidth(a.Type(), Opcode::IMul32, Opcode::IMul64), a, b);
}

// Gives bits 32 to 63 of the full product. For 0x80000000 times 2 the unsigned result is 1, while
// the signed one is 0xFFFFFFFF, since the product is then -4294967296.
U32 IREmitter::IMulHi(const U32& a, const U32& b, bool is_signed) {
    return Inst<U32>(is_signed ? Opcode::SMulHi : Opcode::UMulHi, a, b);
}
// The sign changes the quotient: 0xFFFFFFFE divided by 2 is 0xFFFFFFFF (-1) when signed and
// 0x7FFFFFFF when unsigned.
U32 IREmitter::IDiv(const U32& a, const U32& b, bool is_signed) {
    return Inst<U32>(is_signed ? Opcode::SDiv32 : Opcode::UDiv32, a, b);
}
U32 IREmitter::IMod(const U32& a, const U32& b, bool is_signed) {
    return Inst<U32>(is_signed ? Opcode::SMod32 : Opcode::UMod32, a, b);
}
// Negation is two's complement, so 1 becomes 0xFFFFFFFF and the U32 0x80000000 maps to itself, as
// +2147483648 does not fit.
U32U64 IREmitter::INeg(const U32U64& value) {
    return Inst<U32U64>(ByIntWidth(value.Type(), Opcode::INeg32, Opcode::INeg64), value);
}
U32 IREmitter::IAbs(const U32& value) {
    return Inst<U32>(Opcode::IAbs32, value);
}

namespace {
// A shift operand that is the immediate 0 (behind any Identity instructions).
bool IsZeroShift(const U32& shift) {
    // Type() of an instruction result is its opcode's result type, so only
    // IsImmediate tells an immediate from a result.
    const Value resolved = shift.Resolve();
    // The order of the two tests matters: U32() reads the constant stored in an immediate and has
    // no meaning for an instruction's result, so it may run only after IsImmediate has answered
    // yes.
    return resolved.IsImmediate() && resolved.U32() == 0;
}
} // namespace

U32U64 IREmitter::ShiftLeftLogical(const U32U64& base, const U32& shift) {
    // A shift by a constant zero returns the base itself and emits nothing. A zero that only a
    // computed value would have at run time is not detected, and the shift is emitted as usual.
    if (IsZeroShift(shift)) {
        return base;
    }
    // Only the base decides the width. The shift count stays a U32 even for a U64 base, which is
    // why no CheckTypes call compares the two.
    return Inst<U32U64>(
        ByIntWidth(base.Type(), Opcode::ShiftLeftLogical32, Opcode::ShiftLeftLogical64), base,
        shift);
}

// Fills with zeros from the top: 0x80000000 shifted by 4 gives 0x08000000.
U32U64 IREmitter::ShiftRightLogical(const U32U64& base, const U32& shift) {
    if (IsZeroShift(shift)) {
        return base;
    }
    return Inst<U32U64>(
        ByIntWidth(base.Type(), Opcode::ShiftRightLogical32, Opcode::ShiftRightLogical64), base,
        shift);
}

// Fills with copies of the sign bit: 0x80000000 shifted by 4 gives 0xF8000000, where the logical
// shift has 0x08000000. This is the difference between dividing signed and unsigned numbers by a
// power of two.
U32U64 IREmitter::ShiftRightArithmetic(const U32U64& base, const U32& shift) {
    if (IsZeroShift(shift)) {
        return base;
    }
    return Inst<U32U64>(
        ByIntWidth(base.Type(), Opcode::ShiftRightArithmetic32, Opcode::ShiftRightArithmetic64),
        base, shift);
}

U32U64 IREmitter::BitwiseAnd(const U32U64& a, const U32U64& b) {
    CheckTypes(a, b);
    return Inst<U32U64>(ByIntWidth(a.Type(), Opcode::BitwiseAnd32, Opcode::BitwiseAnd64), a, b);
}
U32U64 IREmitter::BitwiseOr(const U32U64& a, const U32U64& b) {
    CheckTypes(a, b);
    return Inst<U32U64>(ByIntWidth(a.Type(), Opcode::BitwiseOr32, Opcode::BitwiseOr64), a, b);
}
U32 IREmitter::BitwiseXor(const U32& a, const U32& b) {
    return Inst<U32>(Opcode::BitwiseXor32, a, b);
}
// Replaces count bits of base, starting at offset, with the low bits of insert. With base
// 0xFFFFFFFF, insert 5, offset 4 and count 8 the result is 0xFFFFF05F.
U32 IREmitter::BitFieldInsert(const U32& base, const U32& insert, const U32& offset,
                              const U32& count) {
    return Inst<U32>(Opcode::BitFieldInsert, base, insert, offset, count);
}
// The sign flag decides how the field is widened to 32 bits. Taking 4 bits at offset 8 from
// 0x00000F00 gives 0xF unsigned and 0xFFFFFFFF signed, since the field's top bit is set.
U32 IREmitter::BitFieldExtract(const U32& base, const U32& offset, const U32& count,
                               bool is_signed) {
    return Inst<U32>(is_signed ? Opcode::BitFieldSExtract : Opcode::BitFieldUExtract, base, offset,
                     count);
}
U32 IREmitter::BitReverse(const U32& value) {
    return Inst<U32>(Opcode::BitReverse32, value);
}
// The result is a U32 even for a U64 input, as a count of at most 64 fits. Callers counting a
// 64-bit mask need no narrowing afterwards.
U32 IREmitter::BitCount(const U32U64& value) {
    return Inst<U32>(ByIntWidth(value.Type(), Opcode::BitCount32, Opcode::BitCount64), value);
}
U32 IREmitter::BitwiseNot(const U32& value) {
    return Inst<U32>(Opcode::BitwiseNot32, value);
}
U32 IREmitter::FindSMsb(const U32& value) {
    return Inst<U32>(Opcode::FindSMsb32, value);
}
// Unlike FindSMsb it accepts a U64 as well. The position is returned as a U32 in both cases.
U32 IREmitter::FindUMsb(const U32U64& value) {
    return Inst<U32>(ByIntWidth(value.Type(), Opcode::FindUMsb32, Opcode::FindUMsb64), value);
}
U32 IREmitter::FindILsb(const U32U64& value) {
    return Inst<U32>(ByIntWidth(value.Type(), Opcode::FindILsb32, Opcode::FindILsb64), value);
}
U32 IREmitter::SMin(const U32& a, const U32& b) {
    return Inst<U32>(Opcode::SMin32, a, b);
}
U32 IREmitter::UMin(const U32& a, const U32& b) {
    return Inst<U32>(Opcode::UMin32, a, b);
}
// For callers that hold the sign as a run-time flag; those that know it can call SMin or UMin
// directly. With 0xFFFFFFFF and 1 the signed result is 0xFFFFFFFF and the unsigned one is 1. The
// other I-prefixed forms below forward in the same way.
U32 IREmitter::IMin(const U32& a, const U32& b, bool is_signed) {
    return is_signed ? SMin(a, b) : UMin(a, b);
}
U32 IREmitter::SMax(const U32& a, const U32& b) {
    return Inst<U32>(Opcode::SMax32, a, b);
}
U32 IREmitter::UMax(const U32& a, const U32& b) {
    return Inst<U32>(Opcode::UMax32, a, b);
}
U32 IREmitter::IMax(const U32& a, const U32& b, bool is_signed) {
    return is_signed ? SMax(a, b) : UMax(a, b);
}
U32 IREmitter::SMinTri(const U32& a, const U32& b, const U32& c) {
    return Inst<U32>(Opcode::SMinTri32, a, b, c);
}
U32 IREmitter::UMinTri(const U32& a, const U32& b, const U32& c) {
    return Inst<U32>(Opcode::UMinTri32, a, b, c);
}
U32 IREmitter::IMinTri(const U32& a, const U32& b, const U32& c, bool is_signed) {
    return is_signed ? SMinTri(a, b, c) : UMinTri(a, b, c);
}
U32 IREmitter::SMaxTri(const U32& a, const U32& b, const U32& c) {
    return Inst<U32>(Opcode::SMaxTri32, a, b, c);
}
U32 IREmitter::UMaxTri(const U32& a, const U32& b, const U32& c) {
    return Inst<U32>(Opcode::UMaxTri32, a, b, c);
}
U32 IREmitter::IMaxTri(const U32& a, const U32& b, const U32& c, bool is_signed) {
    return is_signed ? SMaxTri(a, b, c) : UMaxTri(a, b, c);
}
// Yields the middle of the three values whatever their order: 7, 1 and 5 give 5. When two operands
// are a lower and an upper limit this amounts to a clamp of the third.
U32 IREmitter::SMedTri(const U32& a, const U32& b, const U32& c) {
    return Inst<U32>(Opcode::SMedTri32, a, b, c);
}
U32 IREmitter::UMedTri(const U32& a, const U32& b, const U32& c) {
    return Inst<U32>(Opcode::UMedTri32, a, b, c);
}
U32 IREmitter::IMedTri(const U32& a, const U32& b, const U32& c, bool is_signed) {
    return is_signed ? SMedTri(a, b, c) : UMedTri(a, b, c);
}
// The value comes first, then the lower and the upper limit. The limits are read as signed, so a
// min of 0xFFFFFFFF means -1 here but the largest number in UClamp.
U32 IREmitter::SClamp(const U32& value, const U32& min, const U32& max) {
    return Inst<U32>(Opcode::SClamp32, value, min, max);
}
U32 IREmitter::UClamp(const U32& value, const U32& min, const U32& max) {
    return Inst<U32>(Opcode::UClamp32, value, min, max);
}

// ---- Integer comparisons and logic -----------------------------------------------------------

U1 IREmitter::ILessThan(const U32U64& lhs, const U32U64& rhs, bool is_signed) {
    CheckTypes(lhs, rhs);
    // One flag and the width select among four opcodes. With 0xFFFFFFFF and 0 the signed
    // comparison is true (-1 < 0) and the unsigned one false.
    return Inst<U1>(BySignAndWidth(is_signed, lhs.Type(), Opcode::SLessThan32, Opcode::SLessThan64,
                                   Opcode::ULessThan32, Opcode::ULessThan64),
                    lhs, rhs);
}
// Equality compares bits, which do not depend on sign, so there is no is_signed parameter here or
// in INotEqual.
U1 IREmitter::IEqual(const U32U64& lhs, const U32U64& rhs) {
    CheckTypes(lhs, rhs);
    return Inst<U1>(ByIntWidth(lhs.Type(), Opcode::IEqual32, Opcode::IEqual64), lhs, rhs);
}
U1 IREmitter::ILessThanEqual(const U32U64& lhs, const U32U64& rhs, bool is_signed) {
    CheckTypes(lhs, rhs);
    return Inst<U1>(BySignAndWidth(is_signed, lhs.Type(), Opcode::SLessThanEqual32,
                                   Opcode::SLessThanEqual64, Opcode::ULessThanEqual32,
                                   Opcode::ULessThanEqual64),
                    lhs, rhs);
}
U1 IREmitter::IGreaterThan(const U32U64& lhs, const U32U64& rhs, bool is_signed) {
    CheckTypes(lhs, rhs);
    return Inst<U1>(BySignAndWidth(is_signed, lhs.Type(), Opcode::SGreaterThan32,
                                   Opcode::SGreaterThan64, Opcode::UGreaterThan32,
                                   Opcode::UGreaterThan64),
                    lhs, rhs);
}
U1 IREmitter::INotEqual(const U32U64& lhs, const U32U64& rhs) {
    CheckTypes(lhs, rhs);
    return Inst<U1>(ByIntWidth(lhs.Type(), Opcode::INotEqual32, Opcode::INotEqual64), lhs, rhs);
}
U1 IREmitter::IGreaterThanEqual(const U32U64& lhs, const U32U64& rhs, bool is_signed) {
    CheckTypes(lhs, rhs);
    return Inst<U1>(BySignAndWidth(is_signed, lhs.Type(), Opcode::SGreaterThanEqual32,
                                   Opcode::SGreaterThanEqual64, Opcode::UGreaterThanEqual32,
                                   Opcode::UGreaterThanEqual64),
                    lhs, rhs);
}
// Both operands are U1 values that already exist, so nothing is short-circuited: the instructions
// that compute b have been emitted whether or not a settles the answer.
U1 IREmitter::LogicalOr(const U1& a, const U1& b) {
    return Inst<U1>(Opcode::LogicalOr, a, b);
}
U1 IREmitter::LogicalAnd(const U1& a, const U1& b) {
    return Inst<U1>(Opcode::LogicalAnd, a, b);
}
U1 IREmitter::LogicalXor(const U1& a, const U1& b) {
    return Inst<U1>(Opcode::LogicalXor, a, b);
}

// ---- Conversions -------------------------------------------------------------------------------

U32 IREmitter::ConvertFToS(size_t bitsize, const F32F64& value) {
    // The size is a parameter although 32 is the sole accepted value; anything else stops before
    // the operand's type is looked at.
    if (bitsize != 32) {
        UNREACHABLE_MSG("Invalid destination bitsize {}", bitsize);
    }
    switch (value.Type()) {
    case Type::F32:
        // The signed result is stored in a U32 as two's complement, so -1.0 becomes 0xFFFFFFFF.
        // This changes the representation, unlike BitCast, which would keep 0xBF800000.
        return Inst<U32>(Opcode::ConvertS32F32, value);
    case Type::F64:
        return Inst<U32>(Opcode::ConvertS32F64, value);
    default:
        ThrowInvalidType(value.Type());
    }
}

U32 IREmitter::ConvertFToU(size_t bitsize, const F32F64& value) {
    if (bitsize != 32) {
        UNREACHABLE_MSG("Invalid destination bitsize {}", bitsize);
    }
    // Accepts fewer sources than the signed conversion: an F64 reaches the default case and stops.
    switch (value.Type()) {
    case Type::F32:
        return Inst<U32>(Opcode::ConvertU32F32, value);
    default:
        ThrowInvalidType(value.Type());
    }
}

U32 IREmitter::ConvertFToI(size_t bitsize, bool is_signed, const F32F64& value) {
    // Not symmetrical for F64 operands: with is_signed set they convert through ConvertS32F64,
    // without it they are refused.
    return is_signed ? ConvertFToS(bitsize, value) : ConvertFToU(bitsize, value);
}

// The opcode follows from the two sizes given by the caller; the type of value is not examined, so
// src_bitsize has to describe it truthfully. Only 32-bit sources are accepted, so a 16-bit signed
// integer must first be widened with SConvert.
F32F64 IREmitter::ConvertSToF(size_t dest_bitsize, size_t src_bitsize, const Value& value) {
    if (dest_bitsize == 32 && src_bitsize == 32) {
        return Inst<F32>(Opcode::ConvertF32S32, value);
    }
    if (dest_bitsize == 64 && src_bitsize == 32) {
        return Inst<F64>(Opcode::ConvertF64S32, value);
    }
    UNREACHABLE_MSG("Invalid bit size combination dst={} src={}", dest_bitsize, src_bitsize);
}

F32F64 IREmitter::ConvertUToF(size_t dest_bitsize, size_t src_bitsize, const Value& value) {
    if (dest_bitsize == 32 && src_bitsize == 32) {
        return Inst<F32>(Opcode::ConvertF32U32, value);
    }
    // Unsigned sources may also be 16 bits wide, but only towards F32. There is no 16-bit source
    // for an F64 result.
    if (dest_bitsize == 32 && src_bitsize == 16) {
        return Inst<F32>(Opcode::ConvertF32U16, value);
    }
    if (dest_bitsize == 64 && src_bitsize == 32) {
        return Inst<F64>(Opcode::ConvertF64U32, value);
    }
    UNREACHABLE_MSG("Invalid bit size combination dst={} src={}", dest_bitsize, src_bitsize);
}

F32F64 IREmitter::ConvertIToF(size_t dest_bitsize, size_t src_bitsize, bool is_signed,
                              const Value& value) {
    // The same bits give very different floats: 0xFFFFFFFF becomes -1.0 when signed and
    // 4294967296.0 as an unsigned F32, because 4294967295 is not representable there and rounds
    // up.
    return is_signed ? ConvertSToF(dest_bitsize, src_bitsize, value)
                     : ConvertUToF(dest_bitsize, src_bitsize, value);
}

// Changes the width of an integer without regard to sign. Narrowing keeps the low bits, 0x12345678
// to 8 bits being 0x78, and widening fills with zeros. Just the five listed pairs exist:
// converting to the width the value already has is an error and not a no-op, so callers must test
// for it.
UAny IREmitter::UConvert(size_t result_bitsize, const UAny& value) {
    const Type type = value.Type();
    if (result_bitsize == 8 && type == Type::U32) {
        return Inst<U8>(Opcode::ConvertU8U32, value);
    }
    if (result_bitsize == 16 && type == Type::U32) {
        return Inst<U16>(Opcode::ConvertU16U32, value);
    }
    if (result_bitsize == 32 && type == Type::U16) {
        return Inst<U32>(Opcode::ConvertU32U16, value);
    }
    if (result_bitsize == 32 && type == Type::U8) {
        return Inst<U32>(Opcode::ConvertU32U8, value);
    }
    if (result_bitsize == 64 && type == Type::U32) {
        return Inst<U64>(Opcode::ConvertU64U32, value);
    }
    UNREACHABLE_MSG("Conversion from {} to {} bits", type, result_bitsize);
}

// Only widens to 32 bits, copying the sign bit upwards: the U16 0xFFFF becomes 0xFFFFFFFF, where
// UConvert gives 0x0000FFFF. Narrowing has no signed form because dropping high bits is the same
// for both.
UAny IREmitter::SConvert(size_t result_bitsize, const UAny& value) {
    const Type type = value.Type();
    if (result_bitsize == 32 && type == Type::U16) {
        return Inst<U32>(Opcode::ConvertS32S16, value);
    }
    if (result_bitsize == 32 && type == Type::U8) {
        return Inst<U32>(Opcode::ConvertS32S8, value);
    }
    UNREACHABLE_MSG("Signed Conversion from {} to {} bits", type, result_bitsize);
}

// Converts between neighbouring float widths. F16 and F64 have no direct pair, so going from one
// to the other takes two calls through F32. Equal source and result widths are refused.
F16F32F64 IREmitter::FPConvert(size_t result_bitsize, const F16F32F64& value) {
    const Type type = value.Type();
    if (result_bitsize == 16 && type == Type::F32) {
        return Inst<F16>(Opcode::ConvertF16F32, value);
    }
    if (result_bitsize == 32 && type == Type::F64) {
        return Inst<F32>(Opcode::ConvertF32F64, value);
    }
    if (result_bitsize == 32 && type == Type::F16) {
        return Inst<F32>(Opcode::ConvertF32F16, value);
    }
    if (result_bitsize == 64 && type == Type::F32) {
        return Inst<F64>(Opcode::ConvertF64F32, value);
    }
    UNREACHABLE_MSG("Conversion from {} to {} bits", type, result_bitsize);
}

// ---- Images
// ---------------------------------------------------------------------------------------

Value IREmitter::ImageSampleRaw(const Value& handle, const Value& sampler, const Value& address1,
                                const Value& address2, const Value& address3, const Value& address4,
                                TextureInstInfo info) {
    // Carries the address in four groups just as the caller supplies them, without assigning roles
    // such as bias or offset. The fields of info tell which variant of the sample was encoded. The
    // sample methods below have a separate operand for each role instead.
    return Inst(Opcode::ImageSampleRaw, info,
                {handle, sampler, address1, address2, address3, address4});
}
// The third operand is a bias added to the level that the hardware derives, whereas
// ImageSampleExplicitLod has the level itself in that place. Both are F32, so only the opcode
// tells them apart.
Value IREmitter::ImageSampleImplicitLod(const Value& handle, const Value& body, const F32& bias,
                                        const Value& offset, TextureInstInfo info) {
    return Inst(Opcode::ImageSampleImplicitLod, info, {handle, body, bias, offset});
}
Value IREmitter::ImageSampleExplicitLod(const Value& handle, const Value& body, const F32& lod,
                                        const Value& offset, TextureInstInfo info) {
    return Inst(Opcode::ImageSampleExplicitLod, info, {handle, body, lod, offset});
}
// The depth reference goes in front of the bias, which moves bias and offset one place later than
// in the form without it.
Value IREmitter::ImageSampleDrefImplicitLod(const Value& handle, const Value& body, const F32& dref,
                                            const F32& bias, const Value& offset,
                                            TextureInstInfo info) {
    return Inst(Opcode::ImageSampleDrefImplicitLod, info, {handle, body, dref, bias, offset});
}
Value IREmitter::ImageSampleDrefExplicitLod(const Value& handle, const Value& body, const F32& dref,
                                            const F32& lod, const Value& offset,
                                            TextureInstInfo info) {
    return Inst(Opcode::ImageSampleDrefExplicitLod, info, {handle, body, dref, lod, offset});
}
Value IREmitter::ImageGather(const Value& handle, const Value& coords, const Value& offset,
                             TextureInstInfo info) {
    return Inst(Opcode::ImageGather, info, {handle, coords, offset});
}
// Here the reference comes last, after the offset, while the Dref sample methods have it before
// the offset. Code that rewrites operands by position must treat gathers and samples separately.
Value IREmitter::ImageGatherDref(const Value& handle, const Value& coords, const Value& offset,
                                 const F32& dref, TextureInstInfo info) {
    return Inst(Opcode::ImageGatherDref, info, {handle, coords, offset, dref});
}
// The caller supplies the derivatives in x and y, so the level does not depend on neighbouring
// invocations. The clamp of the level is the last operand.
Value IREmitter::ImageGradient(const Value& handle, const Value& coords,
                               const Value& derivatives_dx, const Value& derivatives_dy,
                               const Value& offset, const F32& lod_clamp, TextureInstInfo info) {
    return Inst(Opcode::ImageGradient, info,
                {handle, coords, derivatives_dx, derivatives_dy, offset, lod_clamp});
}
// skip_mips is a U1 operand of the instruction and not a C++ flag, so it takes part in the IR like
// other values; a caller with a plain bool wraps it in Imm1.
Value IREmitter::ImageQueryDimension(const Value& handle, const U32& lod, const U1& skip_mips,
                                     TextureInstInfo info) {
    return Inst(Opcode::ImageQueryDimensions, info, {handle, lod, skip_mips});
}
Value IREmitter::ImageQueryLod(const Value& handle, const Value& coords, TextureInstInfo info) {
    return Inst(Opcode::ImageQueryLod, info, {handle, coords});
}
// Level and sample number are U32 operands that are present in each read, so the operand positions
// stay fixed whatever the kind of image.
Value IREmitter::ImageRead(const Value& handle, const Value& coords, const U32& lod,
                           const U32& multisampling, TextureInstInfo info) {
    return Inst(Opcode::ImageRead, info, {handle, coords, lod, multisampling});
}
// The first four operands match ImageRead, and the colour is added as the fifth. Nothing is
// returned, unlike in the image atomics.
void IREmitter::ImageWrite(const Value& handle, const Value& coords, const U32& lod,
                           const U32& multisampling, const Value& color, TextureInstInfo info) {
    Inst(Opcode::ImageWrite, info, {handle, coords, lod, multisampling, color});
}

// The opcode is passed in full, with its 32, because no width is selected: the value is handed on
// without a type check and must be a 32-bit one. The operand order of handle, coordinates and
// value parallels that of the buffer atomics.
#define IMAGE_ATOMIC(method, opcode)                                                               \
    Value IREmitter::method(const Value& handle, const Value& coords, const Value& value,          \
                            TextureInstInfo info) {                                                \
        return Inst(Opcode::opcode, info, {handle, coords, value});                                \
    }

// Minimum and maximum have separate signed, unsigned and float methods here. ImageAtomicIMin and
// ImageAtomicIMax pick between the signed and unsigned ones for callers that have the sign as a
// flag.
IMAGE_ATOMIC(ImageAtomicIAdd, ImageAtomicIAdd32)
IMAGE_ATOMIC(ImageAtomicSMin, ImageAtomicSMin32)
IMAGE_ATOMIC(ImageAtomicUMin, ImageAtomicUMin32)
IMAGE_ATOMIC(ImageAtomicSMax, ImageAtomicSMax32)
IMAGE_ATOMIC(ImageAtomicUMax, ImageAtomicUMax32)
IMAGE_ATOMIC(ImageAtomicFMax, ImageAtomicFMax32)
IMAGE_ATOMIC(ImageAtomicFMin, ImageAtomicFMin32)
IMAGE_ATOMIC(ImageAtomicInc, ImageAtomicInc32)
IMAGE_ATOMIC(ImageAtomicDec, ImageAtomicDec32)
IMAGE_ATOMIC(ImageAtomicAnd, ImageAtomicAnd32)
IMAGE_ATOMIC(ImageAtomicOr, ImageAtomicOr32)
IMAGE_ATOMIC(ImageAtomicXor, ImageAtomicXor32)
IMAGE_ATOMIC(ImageAtomicExchange, ImageAtomicExchange32)

#undef IMAGE_ATOMIC

Value IREmitter::ImageAtomicIMin(const Value& handle, const Value& coords, const Value& value,
                                 bool is_signed, TextureInstInfo info) {
    // Goes through the two generated methods instead of naming opcodes, so their operand order is
    // stated in one place only, the macro.
    return is_signed ? ImageAtomicSMin(handle, coords, value, info)
                     : ImageAtomicUMin(handle, coords, value, info);
}
Value IREmitter::ImageAtomicIMax(const Value& handle, const Value& coords, const Value& value,
                                 bool is_signed, TextureInstInfo info) {
    return is_signed ? ImageAtomicSMax(handle, coords, value, info)
                     : ImageAtomicUMax(handle, coords, value, info);
}
// As in the buffer version, the value precedes the comparand, and swapping the two would still
// compile.
Value IREmitter::ImageAtomicCmpSwap(const Value& handle, const Value& coords, const Value& value,
                                    const Value& cmp, TextureInstInfo info) {
    return Inst(Opcode::ImageAtomicCmpSwap32, info, {handle, coords, value, cmp});
}

// The face index is typed F32 although it counts faces, so it can join the other float coordinates
// in a CompositeConstruct, which demands one type for its elements.
F32 IREmitter::CubeFaceIndex(const Value& cube_coords) {
    return Inst<F32>(Opcode::CubeFaceIndex, cube_coords);
}

} // namespace Shader::IR
