// The IR emitter: builds instructions before an insertion point of a block
// and hands their results back as typed values.
#pragma once

#include <cstring>
#include <source_location>
#include <span>
#include <type_traits>

#include <boost/container/small_vector.hpp>

#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/condition.h"
#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/ir/value.h"
#include "video_core/amdgpu/defs/pixel_format.h"

namespace Shader::IR {

// Holds a block and a position inside it, and turns each call into an instruction placed there.
// Callers pass values obtained from earlier calls, so a chain of calls builds a data-flow graph
// whose edges are the operands. The two private Inst templates create the instruction through the
// block and wrap its address in the requested value type. Emitting leaves the position unchanged,
// so successive instructions end up in call order, all ahead of the same point. Parameters of C++
// type are fixed while emitting; parameters of IR value type may be computed by the shader.
class IREmitter {
public:
    // An emitter with no block yet; assign one before emitting.
    IREmitter() = default;
    // The list's end stays the end as instructions are added, so this form appends to the block in
    // call order.
    explicit IREmitter(Block& block_) : block{&block_}, insertion_point{block_.end()} {}
    // The iterator must belong to block_, since nothing here checks the pair. It also has to stay
    // valid for as long as the emitter is used, so don't erase the instruction it names in the
    // meantime.
    explicit IREmitter(Block& block_, Block::iterator insertion_point_)
        : block{&block_}, insertion_point{insertion_point_} {}
    // Gets the iterator from the instruction itself without searching the list, which requires
    // inst to be linked into its parent block already. New instructions land just before inst, so
    // their results can serve as its operands.
    explicit IREmitter(IR::Inst& inst)
        : IREmitter(*inst.GetParent(), Block::InstructionList::s_iterator_to(inst)) {}

    // Changing this pointer alone leaves insertion_point in the previous block. To move to another
    // block, assign a whole new emitter so that both change together.
    Block* block{};

    // Immediates.
    [[nodiscard]] U1 Imm1(bool value) const;
    // The immediate builders are const and so cannot call the non-const Inst helpers: asking for a
    // constant adds no instruction through them.
    [[nodiscard]] U8 Imm8(u8 value) const;
    [[nodiscard]] U16 Imm16(u16 value) const;
    // The argument's type picks the overload: Imm32(1u) comes here, Imm32(1) takes the s32 form
    // and Imm32(1.0f) the f32 form. A double literal such as 1.0 is ambiguous and does not
    // compile.
    [[nodiscard]] U32 Imm32(u32 value) const noexcept;
    [[nodiscard]] U32 Imm32(s32 value) const;
    [[nodiscard]] F32 Imm32(f32 value) const;
    // A plain int converts equally well to all three 64-bit overloads, so Imm64(1) is ambiguous;
    // write Imm64(u64{1}) or Imm64(s64{1}).
    [[nodiscard]] U64 Imm64(u64 value) const;
    [[nodiscard]] U64 Imm64(s64 value) const;
    [[nodiscard]] F64 Imm64(f64 value) const;

    // Dest appears only in the return type, so the caller must name it, as in BitCast<U32>(value);
    // Source is deduced.
    template <typename Dest, typename Source>
    [[nodiscard]] Dest BitCast(const Source& value);

    // Both arms are values that exist before the call, so selecting one does not skip the work
    // that produced the other. Use control flow where that work must not run.
    [[nodiscard]] Value Select(const U1& condition, const Value& true_value,
                               const Value& false_value);

    // Conditions, markers and barriers.
    [[nodiscard]] U1 Condition(IR::Condition cond);
    // Opcode::ConditionRef counts as a side effect in Inst::MayHaveSideEffects although a value
    // comes back here, so having no uses does not make such an instruction removable.
    [[nodiscard]] U1 ConditionRef(const U1& value);
    [[nodiscard]] U1 LogicalNot(const U1& value);
    void Reference(const Value& value);
    // Takes the phi as an instruction, not as a Value, so a caller holding only a Value has to get
    // at its Inst first.
    void PhiMove(IR::Inst& phi, const Value& value);
    void Prologue();
    void Epilogue();
    void Discard();
    // The conditional form has an opcode of its own, DiscardCond; Inst::MayHaveSideEffects lists
    // it beside Discard, and a new variant would need an entry there too.
    void Discard(const U1& cond);
    // The 5 is the inline capacity of the vector, not a limit: a sixth argument moves the storage
    // to the heap.
    void DebugPrint(const char* fmt, boost::container::small_vector<Value, 5> args);
    // The barriers yield no value, so no operand ties them to the memory accesses around them.
    // Their place in the block is what orders them, and a pass that moves memory instructions has
    // to respect it.
    void Barrier();
    void WorkgroupMemoryBarrier();
    void DeviceMemoryBarrier();
    void EmitVertex();
    void EmitPrimitive();

    // Registers, flags and control-flow variables.
    [[nodiscard]] U32 GetUserData(IR::ScalarReg reg);
    // Uses the same ScalarReg numbering as GetScalarReg but carries a single U1 instead of a
    // 32-bit word.
    [[nodiscard]] U1 GetThreadBitScalarReg(IR::ScalarReg reg);
    void SetThreadBitScalarReg(IR::ScalarReg reg, const U1& value);

    // T can't be deduced from the argument: GetScalarReg(reg) yields U32, and
    // GetScalarReg<F32>(reg) has to be spelled out. The setters need no such choice because U32F32
    // accepts either type.
    template <typename T = U32>
    [[nodiscard]] T GetScalarReg(IR::ScalarReg reg);
    template <typename T = U32>
    [[nodiscard]] T GetVectorReg(IR::VectorReg reg);
    void SetScalarReg(IR::ScalarReg reg, const U32F32& value);
    void SetVectorReg(IR::VectorReg reg, const U32F32& value);

    // The id is a plain number chosen by the caller; a read meets a write only if both use the
    // same id.
    [[nodiscard]] U1 GetGotoVariable(u32 id);
    void SetGotoVariable(u32 id, const U1& value);
    // Keyed by register and lane together, so lane 3 of one register is a different variable from
    // lane 3 of another. The lane is a C++ number and must be known while emitting.
    [[nodiscard]] U1 GetMaskLaneVariable(IR::VectorReg reg, u32 lane);
    void SetMaskLaneVariable(IR::VectorReg reg, u32 lane, const U1& value);

    [[nodiscard]] U1 GetScc();
    [[nodiscard]] U1 GetExec();
    [[nodiscard]] U1 GetVcc();
    // The halves travel as 32-bit words, whereas GetVcc and SetVcc carry one U1; choose the form
    // that matches how the operand is consumed.
    [[nodiscard]] U32 GetVccLo();
    [[nodiscard]] U32 GetVccHi();
    [[nodiscard]] U32 GetM0();
    void SetScc(const U1& value);
    void SetExec(const U1& value);
    void SetVcc(const U1& value);
    void SetSccLo(const U32& value);
    void SetVccLo(const U32& value);
    void SetVccHi(const U32& value);
    void SetM0(const U32& value);

    // Constants, attributes and tessellation values.
    [[nodiscard]] U32 ReadConst(const Value& base, const U32& offset);
    // The options may be left out here, which value-initialises them; the buffer loads, stores and
    // atomics below require an explicit info.
    [[nodiscard]] U32 ReadConstBuffer(const Value& handle, const U32& index,
                                      BufferInstInfo info = {});
    // comp and index are C++ numbers, so the component is settled at emission. Mind the argument
    // order against SetAttribute, where the value sits between the attribute and comp.
    [[nodiscard]] F32 GetAttribute(IR::Attribute attribute, u32 comp = 0, u32 index = 0);
    [[nodiscard]] U32 GetAttributeU32(IR::Attribute attribute, u32 comp = 0);
    void SetAttribute(IR::Attribute attribute, const F32& value, u32 comp = 0);
    [[nodiscard]] F32 GetPatch(IR::Patch patch);
    void SetPatch(IR::Patch patch, const F32& value);
    // Unlike GetAttribute, the indices are U32 values, so the shader can compute them at run time;
    // constants have to be wrapped with Imm32.
    [[nodiscard]] F32 GetTessGenericAttribute(const U32& vertex_index, const U32& attr_index,
                                              const U32& comp_index);
    // The value comes first and there is no vertex index, unlike the matching read below, which
    // takes the vertex index as its first argument.
    void SetTcsGenericAttribute(const F32& value, const U32& attr_index, const U32& comp_index);
    [[nodiscard]] F32 ReadTcsGenericOuputAttribute(const U32& vertex_index, const U32& attr_index,
                                                   const U32& comp_index);

    // Shared memory.
    [[nodiscard]] Value LoadShared(int bit_size, bool is_signed, const U32& offset,
                                   bool is_gds = false);
    // value is an untyped Value, so the compiler can't check it against bit_size; the caller has
    // to keep the two in agreement.
    void WriteShared(int bit_size, const Value& value, const U32& offset, bool is_gds = false);
    // One method covers both widths through U32U64. Unlike LoadShared and WriteShared, the atomics
    // give is_gds no default, so each call has to state which memory it means.
    [[nodiscard]] U32U64 SharedAtomicIAdd(const U32& address, const U32U64& data, bool is_gds);
    [[nodiscard]] U32U64 SharedAtomicISub(const U32& address, const U32U64& data, bool is_gds);
    // is_signed comes before is_gds; both are bool, so swapping them compiles without complaint.
    [[nodiscard]] U32U64 SharedAtomicIMin(const U32& address, const U32U64& data, bool is_signed,
                                          bool is_gds);
    [[nodiscard]] U32U64 SharedAtomicIMax(const U32& address, const U32U64& data, bool is_signed,
                                          bool is_gds);
    [[nodiscard]] U32U64 SharedAtomicAnd(const U32& address, const U32U64& data, bool is_gds);
    [[nodiscard]] U32U64 SharedAtomicOr(const U32& address, const U32U64& data, bool is_gds);
    [[nodiscard]] U32U64 SharedAtomicXor(const U32& address, const U32U64& data, bool is_gds);
    // Wrapping increment and decrement: the word wraps to 0 when it reaches
    // `data` (increment), or to `data` when it is 0 or above it (decrement).
    [[nodiscard]] U32U64 SharedAtomicInc(const U32& address, const U32U64& data, bool is_gds);
    // With data = 3, repeated increments store 1, 2, 3, 0 starting from 0, and repeated decrements
    // store 2, 1, 0, 3 starting from 3. A word holding 7 decrements to 3, not to 6.
    [[nodiscard]] U32U64 SharedAtomicDec(const U32& address, const U32U64& data, bool is_gds);

    // Buffer memory.
    [[nodiscard]] U8 LoadBufferU8(const Value& handle, const Value& address, BufferInstInfo info);
    // The narrow loads give U8 and U16, while the integer arithmetic below is declared on U32 and
    // U64. Go through UConvert or SConvert, depending on whether the upper bits should be zeros or
    // copies of the sign.
    [[nodiscard]] U16 LoadBufferU16(const Value& handle, const Value& address, BufferInstInfo info);
    // num_dwords decides the shape of the result while emitting, which a fixed return type can't
    // express; hence a plain Value.
    [[nodiscard]] Value LoadBufferU32(int num_dwords, const Value& handle, const Value& address,
                                      BufferInstInfo info);
    [[nodiscard]] U64 LoadBufferU64(const Value& handle, const Value& address, BufferInstInfo info);
    [[nodiscard]] Value LoadBufferF32(int num_dwords, const Value& handle, const Value& address,
                                      BufferInstInfo info);
    [[nodiscard]] Value LoadBufferFormat(const Value& handle, const Value& address,
                                         BufferInstInfo info);
    // The stores return nothing and never gain uses. They stay distinguishable from dead code
    // because Inst::MayHaveSideEffects covers the opcode range that starts at StoreBufferU8.
    void StoreBufferU8(const Value& handle, const Value& address, const U8& data,
                       BufferInstInfo info);
    void StoreBufferU16(const Value& handle, const Value& address, const U16& data,
                        BufferInstInfo info);
    void StoreBufferU32(int num_dwords, const Value& handle, const Value& address,
                        const Value& data, BufferInstInfo info);
    void StoreBufferU64(const Value& handle, const Value& address, const U64& data,
                        BufferInstInfo info);
    void StoreBufferF32(int num_dwords, const Value& handle, const Value& address,
                        const Value& data, BufferInstInfo info);
    void StoreBufferFormat(const Value& handle, const Value& address, const Value& data,
                           BufferInstInfo info);

    // The atomics are [[nodiscard]], so a caller interested only in the memory effect must drop
    // the result explicitly. The effect remains even if the result has no uses.
    [[nodiscard]] Value BufferAtomicIAdd(const Value& handle, const Value& address,
                                         const Value& value, BufferInstInfo info);
    [[nodiscard]] Value BufferAtomicISub(const Value& handle, const Value& address,
                                         const Value& value, BufferInstInfo info);
    // The choice of signedness matters as soon as the top bit is set: of 0xFFFFFFFF and 1, the
    // signed minimum is 0xFFFFFFFF and the unsigned one is 1.
    [[nodiscard]] Value BufferAtomicIMin(const Value& handle, const Value& address,
                                         const Value& value, bool is_signed, BufferInstInfo info);
    [[nodiscard]] Value BufferAtomicIMax(const Value& handle, const Value& address,
                                         const Value& value, bool is_signed, BufferInstInfo info);
    [[nodiscard]] Value BufferAtomicFMin(const Value& handle, const Value& address,
                                         const Value& value, BufferInstInfo info);
    [[nodiscard]] Value BufferAtomicFMax(const Value& handle, const Value& address,
                                         const Value& value, BufferInstInfo info);
    // The value is the wrap limit: INC stores 0 once the old value reaches it,
    // DEC stores it when the old value is 0 or above it.
    [[nodiscard]] Value BufferAtomicInc(const Value& handle, const Value& address,
                                        const Value& value, BufferInstInfo info);
    [[nodiscard]] Value BufferAtomicDec(const Value& handle, const Value& address,
                                        const Value& value, BufferInstInfo info);
    [[nodiscard]] Value BufferAtomicAnd(const Value& handle, const Value& address,
                                        const Value& value, BufferInstInfo info);
    [[nodiscard]] Value BufferAtomicOr(const Value& handle, const Value& address,
                                       const Value& value, BufferInstInfo info);
    [[nodiscard]] Value BufferAtomicXor(const Value& handle, const Value& address,
                                        const Value& value, BufferInstInfo info);
    [[nodiscard]] Value BufferAtomicSwap(const Value& handle, const Value& address,
                                         const Value& value, BufferInstInfo info);
    // The new value comes before the one compared against, and both are plain Values, so a swap
    // goes unnoticed by the compiler. With value 9 and cmp_value 5, a stored 5 becomes 9 while a
    // stored 6 stays 6.
    [[nodiscard]] Value BufferAtomicCmpSwap(const Value& handle, const Value& address,
                                            const Value& value, const Value& cmp_value,
                                            BufferInstInfo info);
    [[nodiscard]] Value BufferAtomicFCmpSwap(const Value& handle, const Value& address,
                                             const Value& value, const Value& cmp_value,
                                             BufferInstInfo info);

    // Lanes, ballots and counters.
    [[nodiscard]] U32 LaneId();
    [[nodiscard]] U32 WarpId();
    [[nodiscard]] U32 QuadShuffle(const U32& value, const U32& index);
    [[nodiscard]] U32 ReadFirstLane(const U32& value);
    [[nodiscard]] U32 ReadLane(const U32& value, const U32& lane);
    // The updated word is the return value; the `value` passed in keeps its meaning for its other
    // users. To update a register, write the result back with SetVectorReg.
    [[nodiscard]] U32 WriteLane(const U32& value, const U32& write_value, const U32& lane);
    // The mask is a plain Value, the same type BallotFindLsb takes, so the two can be chained to
    // find the lowest lane whose bit is set.
    [[nodiscard]] Value Ballot(const U1& bit);
    [[nodiscard]] U32 BallotFindLsb(const Value& mask);
    [[nodiscard]] U1 GroupAny(const U1& bit);
    // Both counter operations change state as well as returning a value, so
    // Inst::MayHaveSideEffects lists them by name; they must survive even when the result is
    // ignored.
    [[nodiscard]] U32 DataAppend(const U32& counter);
    [[nodiscard]] U32 DataConsume(const U32& counter);

    // Composites.
    [[nodiscard]] Value CompositeConstruct(const Value& e1, const Value& e2);
    [[nodiscard]] Value CompositeConstruct(const Value& e1, const Value& e2, const Value& e3);
    [[nodiscard]] Value CompositeConstruct(const Value& e1, const Value& e2, const Value& e3,
                                           const Value& e4);
    // For callers that hold the components in an array; the overloads above cover two to four
    // separate values.
    [[nodiscard]] Value CompositeConstruct(std::span<const Value> values);
    // element is a C++ number, so a component that the shader picks at run time can't be expressed
    // with this call.
    [[nodiscard]] Value CompositeExtract(const Value& vector, size_t element);
    // Yields a new composite and leaves `vector` as it was, so chained inserts must each start
    // from the previous result.
    [[nodiscard]] Value CompositeInsert(const Value& vector, const Value& object, size_t element);
    [[nodiscard]] Value CompositeShuffle(const Value& vector1, const Value& vector2, size_t a,
                                         size_t b);
    [[nodiscard]] Value CompositeShuffle(const Value& vector1, const Value& vector2, size_t a,
                                         size_t b, size_t c);
    [[nodiscard]] Value CompositeShuffle(const Value& vector1, const Value& vector2, size_t a,
                                         size_t b, size_t c, size_t d);

    // Packing.
    [[nodiscard]] U64 PackUint2x32(const Value& vector);
    [[nodiscard]] Value UnpackUint2x32(const U64& value);
    [[nodiscard]] F64 PackDouble2x32(const Value& vector);
    [[nodiscard]] Value UnpackDouble2x32(const F64& value);
    // The field widths in these names add up to one word (2x16, 4x8, 10+11+11, 2+10+10+10 are all
    // 32), which is why the packed side is U32. Pack and unpack with the same number_format, or
    // the bits are read back under a different interpretation.
    [[nodiscard]] U32 Pack2x16(AmdGpu::NumberFormat number_format, const Value& vector);
    [[nodiscard]] Value Unpack2x16(AmdGpu::NumberFormat number_format, const U32& value);
    [[nodiscard]] U32 Pack4x8(AmdGpu::NumberFormat number_format, const Value& vector);
    [[nodiscard]] Value Unpack4x8(AmdGpu::NumberFormat number_format, const U32& value);
    [[nodiscard]] U32 Pack10_11_11(AmdGpu::NumberFormat number_format, const Value& vector);
    [[nodiscard]] Value Unpack10_11_11(AmdGpu::NumberFormat number_format, const U32& value);
    [[nodiscard]] U32 Pack2_10_10_10(AmdGpu::NumberFormat number_format, const Value& vector);
    [[nodiscard]] Value Unpack2_10_10_10(AmdGpu::NumberFormat number_format, const U32& value);

    // Floating point.
    [[nodiscard]] F32F64 FPAdd(const F32F64& a, const F32F64& b);
    // F32F64 admits either width for each operand, so the signature does not stop an F32 from
    // meeting an F64. Bring both to one width with FPConvert first.
    [[nodiscard]] F32F64 FPSub(const F32F64& a, const F32F64& b);
    [[nodiscard]] F32F64 FPMul(const F32F64& a, const F32F64& b);
    [[nodiscard]] F32F64 FPDiv(const F32F64& a, const F32F64& b);
    [[nodiscard]] F32F64 FPFma(const F32F64& a, const F32F64& b, const F32F64& c);
    [[nodiscard]] F32F64 FPAbs(const F32F64& value);
    [[nodiscard]] F32F64 FPNeg(const F32F64& value);
    // The modifiers are C++ bools, settled while emitting. With both set the meaningful result is
    // -|x|, so 3 and -3 both give -3; negating before taking the magnitude would lose the sign.
    [[nodiscard]] F32F64 FPAbsNeg(const F32F64& value, bool abs, bool neg);
    [[nodiscard]] F32F64 FPRecip(const F32F64& value);
    [[nodiscard]] F32F64 FPRecipSqrt(const F32F64& value);
    // From here to FPLdexp the operands are F32 only, unlike the reciprocal forms above; an F64
    // has to be narrowed by the caller.
    [[nodiscard]] F32 FPSqrt(const F32& value);
    [[nodiscard]] F32 FPSin(const F32& value);
    [[nodiscard]] F32 FPCos(const F32& value);
    [[nodiscard]] F32 FPExp2(const F32& value);
    [[nodiscard]] F32 FPLog2(const F32& value);
    [[nodiscard]] F32 FPPow(const F32& x, const F32& y);
    [[nodiscard]] F32 FPLdexp(const F32& value, const U32& exp);
    [[nodiscard]] F32F64 FPSaturate(const F32F64& value);
    [[nodiscard]] F32F64 FPClamp(const F32F64& value, const F32F64& min_value,
                                 const F32F64& max_value);
    // Ties go to the even neighbour: 2.5 becomes 2 and 3.5 becomes 4.
    [[nodiscard]] F32F64 FPRoundEven(const F32F64& value);
    [[nodiscard]] F32F64 FPFloor(const F32F64& value);
    [[nodiscard]] F32F64 FPCeil(const F32F64& value);
    [[nodiscard]] F32F64 FPTrunc(const F32F64& value);
    [[nodiscard]] F32F64 FPFract(const F32F64& value);
    // Together with FPFrexpExp this splits a number into significand and power of two: 8 is 0.5 *
    // 2^4, so the parts are 0.5 and 4.
    [[nodiscard]] F32F64 FPFrexpSig(const F32F64& value);
    // The exponent can be negative (0.25 is 0.5 * 2^-1), so treat the U32 as the bits of a signed
    // number.
    [[nodiscard]] U32 FPFrexpExp(const F32F64& value);
    [[nodiscard]] F32F64 FPMax(const F32F64& a, const F32F64& b);
    [[nodiscard]] F32F64 FPMin(const F32F64& a, const F32F64& b);
    [[nodiscard]] F32 FPMinTri(const F32F64& a, const F32F64& b, const F32F64& c);
    [[nodiscard]] F32 FPMaxTri(const F32F64& a, const F32F64& b, const F32F64& c);
    [[nodiscard]] F32 FPMedTri(const F32F64& a, const F32F64& b, const F32F64& c);

    // An ordered comparison is false when either side is NaN, an unordered one is true. Negating a
    // comparison therefore has to flip this flag as well: the opposite of an ordered a < b is an
    // unordered a >= b.
    [[nodiscard]] U1 FPEqual(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    [[nodiscard]] U1 FPNotEqual(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    [[nodiscard]] U1 FPLessThan(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    [[nodiscard]] U1 FPGreaterThan(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    [[nodiscard]] U1 FPLessThanEqual(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    [[nodiscard]] U1 FPGreaterThanEqual(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    [[nodiscard]] U1 FPIsNan(const F32F64& value);
    [[nodiscard]] U1 FPIsInf(const F32F64& value);
    [[nodiscard]] U1 FPCmpClass32(const F32& value, const U32& op);
    [[nodiscard]] U1 FPOrdered(const F32F64& lhs, const F32F64& rhs);
    // The complement of FPOrdered: true as soon as one side is NaN, even if the other is an
    // ordinary number.
    [[nodiscard]] U1 FPUnordered(const F32F64& lhs, const F32F64& rhs);

    // Integer arithmetic and bits.
    [[nodiscard]] U32U64 IAdd(const U32U64& a, const U32U64& b);
    // A plain Value because there are two results, the low word and the carry: 0xFFFFFFFF + 1
    // gives 0 with carry 1.
    [[nodiscard]] Value IAddCarry(const U32& a, const U32& b);
    [[nodiscard]] U32U64 ISub(const U32U64& a, const U32U64& b);
    [[nodiscard]] U32U64 IMul(const U32U64& a, const U32U64& b);
    // The upper half of the 64-bit product depends on signedness: 0x80000000 times 2 gives 1
    // unsigned but 0xFFFFFFFF signed. The default is unsigned.
    [[nodiscard]] U32 IMulHi(const U32& a, const U32& b, bool is_signed = false);
    // Unsigned unless told otherwise: 0xFFFFFFFE / 2 is 0x7FFFFFFF, while the signed reading, -2 /
    // 2, is 0xFFFFFFFF.
    [[nodiscard]] U32 IDiv(const U32& a, const U32& b, bool is_signed = false);
    [[nodiscard]] U32 IMod(const U32& a, const U32& b, bool is_signed = false);
    [[nodiscard]] U32U64 INeg(const U32U64& value);
    [[nodiscard]] U32 IAbs(const U32& value);
    [[nodiscard]] U32U64 ShiftLeftLogical(const U32U64& base, const U32& shift);
    [[nodiscard]] U32U64 ShiftRightLogical(const U32U64& base, const U32& shift);
    // Copies of the sign bit fill the top: 0x80000000 shifted by 4 gives 0xF8000000, against
    // 0x08000000 for the logical shift.
    [[nodiscard]] U32U64 ShiftRightArithmetic(const U32U64& base, const U32& shift);
    [[nodiscard]] U32U64 BitwiseAnd(const U32U64& a, const U32U64& b);
    [[nodiscard]] U32U64 BitwiseOr(const U32U64& a, const U32U64& b);
    // 32-bit only, unlike BitwiseAnd and BitwiseOr. A 64-bit operand has to be split with
    // UnpackUint2x32 and put together again with PackUint2x32.
    [[nodiscard]] U32 BitwiseXor(const U32& a, const U32& b);
    // Replaces count bits of base, starting at offset, with the low bits of insert: 0xAB into
    // 0x11223344 at offset 8, count 8, gives 0x1122AB44.
    [[nodiscard]] U32 BitFieldInsert(const U32& base, const U32& insert, const U32& offset,
                                     const U32& count);
    // From 0x12F03344, offset 16 and count 8 select 0xF0; with is_signed the field's top bit is
    // extended and the result is 0xFFFFFFF0. Keep offset + count within 32.
    [[nodiscard]] U32 BitFieldExtract(const U32& base, const U32& offset, const U32& count,
                                      bool is_signed = false);
    [[nodiscard]] U32 BitReverse(const U32& value);
    [[nodiscard]] U32 BitCount(const U32U64& value);
    [[nodiscard]] U32 BitwiseNot(const U32& value);
    // For a negative number the signed search looks for the highest bit that differs from the
    // sign: 0xFFFFFFF0 gives 3, where FindUMsb gives 31.
    [[nodiscard]] U32 FindSMsb(const U32& value);
    [[nodiscard]] U32 FindUMsb(const U32U64& value);
    [[nodiscard]] U32 FindILsb(const U32U64& value);
    [[nodiscard]] U32 SMin(const U32& a, const U32& b);
    [[nodiscard]] U32 UMin(const U32& a, const U32& b);
    [[nodiscard]] U32 IMin(const U32& a, const U32& b, bool is_signed);
    [[nodiscard]] U32 SMax(const U32& a, const U32& b);
    [[nodiscard]] U32 UMax(const U32& a, const U32& b);
    [[nodiscard]] U32 IMax(const U32& a, const U32& b, bool is_signed);
    [[nodiscard]] U32 SMinTri(const U32& a, const U32& b, const U32& c);
    [[nodiscard]] U32 UMinTri(const U32& a, const U32& b, const U32& c);
    [[nodiscard]] U32 IMinTri(const U32& a, const U32& b, const U32& c, bool is_signed);
    [[nodiscard]] U32 SMaxTri(const U32& a, const U32& b, const U32& c);
    [[nodiscard]] U32 UMaxTri(const U32& a, const U32& b, const U32& c);
    [[nodiscard]] U32 IMaxTri(const U32& a, const U32& b, const U32& c, bool is_signed);
    [[nodiscard]] U32 SMedTri(const U32& a, const U32& b, const U32& c);
    [[nodiscard]] U32 UMedTri(const U32& a, const U32& b, const U32& c);
    // Signedness can change which operand is the middle one: for 0xFFFFFFFF, 0 and 1 the signed
    // median is 0 and the unsigned median is 1.
    [[nodiscard]] U32 IMedTri(const U32& a, const U32& b, const U32& c, bool is_signed);
    // Expects min <= max under a signed reading; UClamp expects the same under an unsigned one.
    [[nodiscard]] U32 SClamp(const U32& value, const U32& min, const U32& max);
    [[nodiscard]] U32 UClamp(const U32& value, const U32& min, const U32& max);

    // Integer comparisons and logic.
    [[nodiscard]] U1 ILessThan(const U32U64& lhs, const U32U64& rhs, bool is_signed);
    // Equality needs no is_signed because it compares bit patterns. The relational forms take the
    // flag without a default, so each caller must decide.
    [[nodiscard]] U1 IEqual(const U32U64& lhs, const U32U64& rhs);
    [[nodiscard]] U1 ILessThanEqual(const U32U64& lhs, const U32U64& rhs, bool is_signed);
    [[nodiscard]] U1 IGreaterThan(const U32U64& lhs, const U32U64& rhs, bool is_signed);
    [[nodiscard]] U1 INotEqual(const U32U64& lhs, const U32U64& rhs);
    [[nodiscard]] U1 IGreaterThanEqual(const U32U64& lhs, const U32U64& rhs, bool is_signed);
    [[nodiscard]] U1 LogicalOr(const U1& a, const U1& b);
    // Unlike && in C++, there is no short circuit: both operands have been emitted before the
    // call.
    [[nodiscard]] U1 LogicalAnd(const U1& a, const U1& b);
    [[nodiscard]] U1 LogicalXor(const U1& a, const U1& b);

    // Conversions.
    [[nodiscard]] U32 ConvertFToS(size_t bitsize, const F32F64& value);
    [[nodiscard]] U32 ConvertFToU(size_t bitsize, const F32F64& value);
    [[nodiscard]] U32 ConvertFToI(size_t bitsize, bool is_signed, const F32F64& value);
    // Destination size first, source size second. The source size is needed because the untyped
    // Value does not state it in the signature, and swapping the two numbers still compiles.
    [[nodiscard]] F32F64 ConvertSToF(size_t dest_bitsize, size_t src_bitsize, const Value& value);
    // The same bits convert differently: 0xFFFFFFFF becomes -1.0 as signed, but 4294967296.0 as
    // unsigned in F32, which can't hold 4294967295 exactly.
    [[nodiscard]] F32F64 ConvertUToF(size_t dest_bitsize, size_t src_bitsize, const Value& value);
    [[nodiscard]] F32F64 ConvertIToF(size_t dest_bitsize, size_t src_bitsize, bool is_signed,
                                     const Value& value);
    [[nodiscard]] UAny UConvert(size_t result_bitsize, const UAny& value);
    // Widening copies the sign bit: an 8-bit 0xFF becomes 0xFFFFFFFF in 32 bits, where UConvert
    // gives 0x000000FF.
    [[nodiscard]] UAny SConvert(size_t result_bitsize, const UAny& value);
    [[nodiscard]] F16F32F64 FPConvert(size_t result_bitsize, const F16F32F64& value);

    // Images.
    [[nodiscard]] Value ImageSampleRaw(const Value& handle, const Value& sampler,
                                       const Value& address1, const Value& address2,
                                       const Value& address3, const Value& address4,
                                       TextureInstInfo info);
    [[nodiscard]] Value ImageSampleImplicitLod(const Value& handle, const Value& body,
                                               const F32& bias, const Value& offset,
                                               TextureInstInfo info);
    // The level is supplied by the caller, so unlike the implicit form no screen-space derivatives
    // are needed to choose it.
    [[nodiscard]] Value ImageSampleExplicitLod(const Value& handle, const Value& body,
                                               const F32& lod, const Value& offset,
                                               TextureInstInfo info);
    [[nodiscard]] Value ImageSampleDrefImplicitLod(const Value& handle, const Value& body,
                                                   const F32& dref, const F32& bias,
                                                   const Value& offset, TextureInstInfo info);
    [[nodiscard]] Value ImageSampleDrefExplicitLod(const Value& handle, const Value& body,
                                                   const F32& dref, const F32& lod,
                                                   const Value& offset, TextureInstInfo info);
    [[nodiscard]] Value ImageGather(const Value& handle, const Value& coords, const Value& offset,
                                    TextureInstInfo info);
    // The offset comes before dref here, the reverse of the Dref sampling calls above.
    [[nodiscard]] Value ImageGatherDref(const Value& handle, const Value& coords,
                                        const Value& offset, const F32& dref, TextureInstInfo info);
    [[nodiscard]] Value ImageGradient(const Value& handle, const Value& coords,
                                      const Value& derivatives_dx, const Value& derivatives_dy,
                                      const Value& offset, const F32& lod_clamp,
                                      TextureInstInfo info);
    [[nodiscard]] Value ImageQueryDimension(const Value& handle, const U32& lod,
                                            const U1& skip_mips, TextureInstInfo info);
    [[nodiscard]] Value ImageQueryLod(const Value& handle, const Value& coords,
                                      TextureInstInfo info);
    [[nodiscard]] Value ImageRead(const Value& handle, const Value& coords, const U32& lod,
                                  const U32& multisampling, TextureInstInfo info);
    // Takes the same addressing operands as ImageRead, with the colour after them.
    // Opcode::ImageWrite opens the range that Inst::MayHaveSideEffects treats as image writes.
    void ImageWrite(const Value& handle, const Value& coords, const U32& lod,
                    const U32& multisampling, const Value& color, TextureInstInfo info);

    [[nodiscard]] Value ImageAtomicIAdd(const Value& handle, const Value& coords,
                                        const Value& value, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicSMin(const Value& handle, const Value& coords,
                                        const Value& value, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicUMin(const Value& handle, const Value& coords,
                                        const Value& value, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicIMin(const Value& handle, const Value& coords,
                                        const Value& value, bool is_signed, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicSMax(const Value& handle, const Value& coords,
                                        const Value& value, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicUMax(const Value& handle, const Value& coords,
                                        const Value& value, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicIMax(const Value& handle, const Value& coords,
                                        const Value& value, bool is_signed, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicFMax(const Value& handle, const Value& coords,
                                        const Value& value, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicFMin(const Value& handle, const Value& coords,
                                        const Value& value, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicInc(const Value& handle, const Value& coords, const Value& value,
                                       TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicDec(const Value& handle, const Value& coords, const Value& value,
                                       TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicAnd(const Value& handle, const Value& coords, const Value& value,
                                       TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicOr(const Value& handle, const Value& coords, const Value& value,
                                      TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicXor(const Value& handle, const Value& coords, const Value& value,
                                       TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicExchange(const Value& handle, const Value& coords,
                                            const Value& value, TextureInstInfo info);
    // As with the buffer form, the new value precedes the value compared against.
    [[nodiscard]] Value ImageAtomicCmpSwap(const Value& handle, const Value& coords,
                                           const Value& value, const Value& cmp,
                                           TextureInstInfo info);

    // The face number comes back as a float; convert it before using it in integer arithmetic.
    [[nodiscard]] F32 CubeFaceIndex(const Value& cube_coords);

private:
    // Passed to the block for each new instruction and not advanced afterwards. Being private, it
    // can be set only by constructing or assigning an emitter.
    Block::iterator insertion_point;

    // For instructions that carry flags. The operands must be in braces: a braced list has no type
    // the Args pack below could deduce, so such a call resolves here. T is named by the caller,
    // while FlagType follows from the argument.
    template <typename T = Value, typename FlagType = u32>
    T Inst(Opcode op, FlagType flags, std::initializer_list<Value> args) {
        u32 raw_flags{};
        if constexpr (std::is_same_v<FlagType, u32>) {
            raw_flags = flags;
        } else {
            // Exactly four bytes are copied below: a smaller type would be read past its end and a
            // larger one would lose fields. Option structs must therefore keep to 32 bits.
            static_assert(sizeof(FlagType) == sizeof(u32));
            std::memcpy(&raw_flags, &flags, sizeof(raw_flags));
        }
        const auto it{block->PrependNewInst(insertion_point, op, args, raw_flags)};
        // The value names the instruction itself, so passing it to a later call makes that
        // instruction a user of this one.
        return T{Value{&*it}};
    }

    // For instructions without flags, which are stored as 0. Everything after the opcode becomes
    // an operand, so a bare number given here is an immediate, not a flag word.
    template <typename T = Value, typename... Args>
    T Inst(Opcode op, Args... args) {
        const auto it{block->PrependNewInst(insertion_point, op, {Value{args}...}, 0)};
        return T{Value{&*it}};
    }
};

} // namespace Shader::IR
