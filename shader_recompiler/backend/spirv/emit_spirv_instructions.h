// One emitter per IR opcode: `Emit` + the opcode's name. The parameters after
// the context decide how the dispatch (emit_spirv.cpp) converts the
// instruction's arguments: `IR::Inst*` (the instruction itself, only as the
// second parameter), `Id` (EmitContext::Def of the argument), `u32` and
// `bool` (the immediate), `const IR::Value&` (the value unconverted),
// `IR::Attribute`, `IR::ScalarReg`, `IR::Patch` (the payload as stored).
// An opcode whose emitter is not declared here stops at dispatch time with a
// message naming it.
#pragma once

#include "shader_recompiler/backend/sirit/sirit.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/reg.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::IR {
// A forward declaration is enough because this header only uses pointers to it; an emitter that
// reads the instruction's flags includes the full definition.
class Inst;
}

namespace Shader::Backend::SPIRV {

using Sirit::Id;
// Only passed by reference here, so emitter sources include the context's own header to use its
// types and ids.
class EmitContext;

// Decorates `result` NoContraction: the driver may not fuse or reassociate it.
Id Decorate(EmitContext& ctx, IR::Inst* inst, Id result);

// Structure (emit_spirv.cpp).
Id EmitPhi(EmitContext& ctx, IR::Inst* inst);
// A void return means that the opcode has no result id for later instructions to use.
void EmitVoid(EmitContext& ctx);
void EmitReference(EmitContext& ctx);
// The attribute is a promise to the compiler: if a body is changed so that it can return,
// [[noreturn]] must go from the declaration as well, or the behaviour is undefined. Definitions
// need not repeat it, as EmitImageSampleRaw shows. The Id return type remains although no id ever
// comes back.
[[noreturn]] Id EmitIdentity(EmitContext& ctx, const IR::Value& value);
// Takes the value unconverted, so the emitter decides itself how and when to turn it into an id.
Id EmitConditionRef(EmitContext& ctx, const IR::Value& value);
[[noreturn]] void EmitPhiMove(EmitContext& ctx);
// From here to EmitSetM0 the register accesses never return: a program must no longer contain them
// at emission. They take only the context, so no argument is converted before the stop.
[[noreturn]] Id EmitGetScc(EmitContext& ctx);
[[noreturn]] Id EmitGetExec(EmitContext& ctx);
[[noreturn]] Id EmitGetVcc(EmitContext& ctx);
[[noreturn]] Id EmitGetVccLo(EmitContext& ctx);
[[noreturn]] Id EmitGetVccHi(EmitContext& ctx);
[[noreturn]] Id EmitGetM0(EmitContext& ctx);
// The setters drop their value from the signature too; there is nothing to store it in at this
// stage.
[[noreturn]] void EmitSetScc(EmitContext& ctx);
[[noreturn]] void EmitSetExec(EmitContext& ctx);
[[noreturn]] void EmitSetVcc(EmitContext& ctx);
[[noreturn]] void EmitSetSccLo(EmitContext& ctx);
[[noreturn]] void EmitSetVccLo(EmitContext& ctx);
[[noreturn]] void EmitSetVccHi(EmitContext& ctx);
[[noreturn]] void EmitSetM0(EmitContext& ctx);

// Special, undefined and warp operations (emit_spirv_special.cpp).
void EmitPrologue(EmitContext& ctx);
void EmitEpilogue(EmitContext& ctx);
void EmitDiscard(EmitContext& ctx);
// The condition is an id, so the choice is made when the shader runs; EmitDiscard is the form
// without one.
void EmitDiscardCond(EmitContext& ctx, Id condition);
void EmitEmitVertex(EmitContext& ctx);
void EmitEmitPrimitive(EmitContext& ctx);
// Takes a fixed set of four argument ids after the format, and the instruction itself for whatever
// is not an argument.
void EmitDebugPrint(EmitContext& ctx, IR::Inst* inst, Id format, Id arg0, Id arg1, Id arg2,
                    Id arg3);
Id EmitUndefU1(EmitContext& ctx);
Id EmitUndefU32(EmitContext& ctx);
// Undefined values are available as U1 and U32; the 8-, 16- and 64-bit forms stop emission, so
// they must be gone or replaced beforehand.
[[noreturn]] Id EmitUndefU8(EmitContext& ctx);
[[noreturn]] Id EmitUndefU16(EmitContext& ctx);
[[noreturn]] Id EmitUndefU64(EmitContext& ctx);
Id EmitLaneId(EmitContext& ctx);
// Unlike the lane id, the warp id has no translation and stops emission.
[[noreturn]] Id EmitWarpId(EmitContext& ctx);
Id EmitReadFirstLane(EmitContext& ctx, Id value);
// The lane stays an IR value so that the emitter can tell an immediate lane from one computed at
// run time, which an id would hide.
Id EmitReadLane(EmitContext& ctx, Id value, const IR::Value& lane);
// The index stays unconverted for the same reason as the lane of EmitReadLane.
Id EmitQuadShuffle(EmitContext& ctx, Id value, const IR::Value& index);
// Here the lane is an id, unlike in EmitReadLane. Both value parameters and the lane are ids, so a
// swapped pair still compiles; keep the argument order of the instruction.
Id EmitWriteLane(EmitContext& ctx, Id value, Id write_value, Id lane);
Id EmitBallot(EmitContext& ctx, Id bit);
Id EmitBallotFindLsb(EmitContext& ctx, Id mask);
Id EmitGroupAny(EmitContext& ctx, Id bit);

// Shared memory (emit_spirv_shared_memory.cpp).
Id EmitLoadSharedU16(EmitContext& ctx, Id address);
Id EmitLoadSharedU32(EmitContext& ctx, Id address);
Id EmitLoadSharedU64(EmitContext& ctx, Id address);
// The address comes before the value, both as plain ids, so the compiler cannot catch a swap.
void EmitWriteSharedU16(EmitContext& ctx, Id address, Id value);
void EmitWriteSharedU32(EmitContext& ctx, Id address, Id value);
void EmitWriteSharedU64(EmitContext& ctx, Id address, Id value);

// Atomics (emit_spirv_atomic.cpp). The increments and decrements take their
// wrap limit as a value: an all-ones immediate gives the plain atomic.
#define TOVI_SHARED_ATOMIC(name)                                                                   \
    Id EmitSharedAtomic##name##32(EmitContext & ctx, Id address, Id value);                        \
    Id EmitSharedAtomic##name##64(EmitContext & ctx, Id address, Id value);
// Each use declares a 32-bit and a 64-bit emitter, here EmitSharedAtomicIAdd32 and
// EmitSharedAtomicIAdd64. The semicolons are inside the macro, so the uses have none. An operation
// added here needs both definitions once the dispatch refers to them.
TOVI_SHARED_ATOMIC(IAdd)
TOVI_SHARED_ATOMIC(ISub)
TOVI_SHARED_ATOMIC(SMin)
TOVI_SHARED_ATOMIC(UMin)
TOVI_SHARED_ATOMIC(SMax)
TOVI_SHARED_ATOMIC(UMax)
TOVI_SHARED_ATOMIC(And)
TOVI_SHARED_ATOMIC(Or)
TOVI_SHARED_ATOMIC(Xor)
#undef TOVI_SHARED_ATOMIC
Id EmitSharedAtomicInc32(EmitContext& ctx, Id address, const IR::Value& limit);
// Kept as an IR value because an id would no longer show whether the limit is the all-ones
// immediate.
Id EmitSharedAtomicInc64(EmitContext& ctx, Id address, const IR::Value& limit);
Id EmitSharedAtomicDec32(EmitContext& ctx, Id address, const IR::Value& limit);
Id EmitSharedAtomicDec64(EmitContext& ctx, Id address, const IR::Value& limit);
// The width is an argument here, since not each operation exists in both: IAdd with 32 becomes
// EmitBufferAtomicIAdd32.
#define TOVI_BUFFER_ATOMIC(name, bits)                                                             \
    Id EmitBufferAtomic##name##bits(EmitContext& ctx, IR::Inst* inst, u32 handle, Id index,        \
                                    Id value);
// Only the pairs listed exist. IAdd and the integer minimums and maximums have 64-bit forms; ISub,
// FMin, FMax, And, Or, Xor and Swap are 32-bit only, and a new width needs its own line.
TOVI_BUFFER_ATOMIC(IAdd, 32)
TOVI_BUFFER_ATOMIC(IAdd, 64)
TOVI_BUFFER_ATOMIC(ISub, 32)
TOVI_BUFFER_ATOMIC(SMin, 32)
TOVI_BUFFER_ATOMIC(SMin, 64)
TOVI_BUFFER_ATOMIC(UMin, 32)
TOVI_BUFFER_ATOMIC(UMin, 64)
TOVI_BUFFER_ATOMIC(FMin, 32)
TOVI_BUFFER_ATOMIC(SMax, 32)
TOVI_BUFFER_ATOMIC(SMax, 64)
TOVI_BUFFER_ATOMIC(UMax, 32)
TOVI_BUFFER_ATOMIC(UMax, 64)
TOVI_BUFFER_ATOMIC(FMax, 32)
TOVI_BUFFER_ATOMIC(And, 32)
TOVI_BUFFER_ATOMIC(Or, 32)
TOVI_BUFFER_ATOMIC(Xor, 32)
TOVI_BUFFER_ATOMIC(Swap, 32)
#undef TOVI_BUFFER_ATOMIC
Id EmitBufferAtomicInc32(EmitContext& ctx, IR::Inst* inst, u32 handle, Id index,
                         const IR::Value& limit);
// Takes the limit in the place where the other buffer atomics take their value, but unconverted.
Id EmitBufferAtomicDec32(EmitContext& ctx, IR::Inst* inst, u32 handle, Id index,
                         const IR::Value& limit);
// The new value comes first and the comparison value second, the order of SPIR-V's own compare
// exchange and the reverse of the C++ one. Both are ids, so a swap compiles and silently changes
// the result.
Id EmitBufferAtomicCmpSwap32(EmitContext& ctx, IR::Inst* inst, u32 handle, Id index, Id value,
                             Id cmp_value);
// Separate from the integer form because SPIR-V's compare exchange works on integers, and equal
// floats need not have equal bits: 0.0 and -0.0 compare equal.
Id EmitBufferAtomicFCmpSwap32(EmitContext& ctx, IR::Inst* inst, u32 handle, Id index, Id value,
                              Id cmp_value);
// The width is fixed at 32 in the name, so one use declares one emitter.
#define TOVI_IMAGE_ATOMIC(name)                                                                    \
    Id EmitImageAtomic##name##32(EmitContext & ctx, IR::Inst * inst, u32 handle, Id coords,        \
                                 Id value);
// The handle is an immediate, while the coordinates are an id. The plain swap is called Exchange
// here and Swap among the buffer atomics; each name follows its opcode, so the two cannot be
// unified on one side alone.
TOVI_IMAGE_ATOMIC(IAdd)
TOVI_IMAGE_ATOMIC(SMin)
TOVI_IMAGE_ATOMIC(UMin)
TOVI_IMAGE_ATOMIC(SMax)
TOVI_IMAGE_ATOMIC(UMax)
TOVI_IMAGE_ATOMIC(FMin)
TOVI_IMAGE_ATOMIC(FMax)
TOVI_IMAGE_ATOMIC(And)
TOVI_IMAGE_ATOMIC(Or)
TOVI_IMAGE_ATOMIC(Xor)
TOVI_IMAGE_ATOMIC(Exchange)
#undef TOVI_IMAGE_ATOMIC
Id EmitImageAtomicInc32(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords,
                        const IR::Value& limit);
// The limit is unconverted, as for the shared and buffer forms, so that the all-ones immediate
// remains visible.
Id EmitImageAtomicDec32(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords,
                        const IR::Value& limit);
// New value before comparison value, as in the buffer form.
Id EmitImageAtomicCmpSwap32(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords, Id value,
                            Id cmp_value);
// Both numbers are immediates. The append and consume opcodes stop emission, so they have to be
// replaced before a program gets here.
[[noreturn]] Id EmitDataAppend(EmitContext& ctx, u32 gds_addr, u32 binding);
[[noreturn]] Id EmitDataConsume(EmitContext& ctx, u32 gds_addr, u32 binding);

// Barriers (emit_spirv_barriers.cpp).
void EmitBarrier(EmitContext& ctx);
void EmitWorkgroupMemoryBarrier(EmitContext& ctx);
void EmitDeviceMemoryBarrier(EmitContext& ctx);

// Context reads and writes (emit_spirv_context_get_set.cpp).
Id EmitGetUserData(EmitContext& ctx, IR::ScalarReg reg);
// Address and offset are run-time ids here; the instruction comes along for what its arguments do
// not carry.
Id EmitReadConst(EmitContext& ctx, IR::Inst* inst, Id addr, Id offset);
// The buffer is fixed at translation time by the immediate handle, while the index into it may
// vary at run time.
Id EmitReadConstBuffer(EmitContext& ctx, u32 handle, Id index);
// Attribute, component and index are known at translation time, so the emitter can pick the
// variable directly without emitting a run-time selection.
Id EmitGetAttribute(EmitContext& ctx, IR::Attribute attr, u32 comp, u32 index);
Id EmitGetAttributeU32(EmitContext& ctx, IR::Attribute attr, u32 comp);
// The value stands between the attribute and the component; EmitSetTcsGenericAttribute puts it
// first instead.
void EmitSetAttribute(EmitContext& ctx, IR::Attribute attr, Id value, u32 comp);
// Vertex, attribute and component are ids, so they may be computed by the shader, in contrast to
// the immediates of EmitGetAttribute.
Id EmitGetTessGenericAttribute(EmitContext& ctx, Id vertex, Id attr, Id comp);
// The spelling belongs to the opcode's name. Emitters are found as `Emit` plus that name, so it
// can only be changed together with the opcode.
Id EmitReadTcsGenericOuputAttribute(EmitContext& ctx, Id vertex, Id attr, Id comp);
void EmitSetTcsGenericAttribute(EmitContext& ctx, Id value, Id attr, Id comp);
// The patch is stored in the instruction as a payload, so which one is read is settled at
// translation time.
Id EmitGetPatch(EmitContext& ctx, IR::Patch patch);
void EmitSetPatch(EmitContext& ctx, IR::Patch patch, Id value);
// From here to EmitSetMaskLaneVariable the accessors stop emission: registers and helper variables
// must have been turned into plain values by now.
[[noreturn]] Id EmitGetThreadBitScalarReg(EmitContext& ctx);
[[noreturn]] void EmitSetThreadBitScalarReg(EmitContext& ctx);
[[noreturn]] Id EmitGetScalarRegister(EmitContext& ctx);
[[noreturn]] void EmitSetScalarRegister(EmitContext& ctx);
[[noreturn]] Id EmitGetVectorRegister(EmitContext& ctx);
[[noreturn]] void EmitSetVectorRegister(EmitContext& ctx);
[[noreturn]] Id EmitGetGotoVariable(EmitContext& ctx);
[[noreturn]] void EmitSetGotoVariable(EmitContext& ctx);
[[noreturn]] Id EmitGetMaskLaneVariable(EmitContext& ctx);
[[noreturn]] void EmitSetMaskLaneVariable(EmitContext& ctx);

// Buffer loads and stores (emit_spirv_context_get_set.cpp).
Id EmitLoadBufferU8(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address);
// The handle is an immediate and the address an id: which buffer is read is fixed, where in it may
// vary.
Id EmitLoadBufferU16(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address);
Id EmitLoadBufferU32(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address);
Id EmitLoadBufferU32x2(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address);
Id EmitLoadBufferU32x3(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address);
Id EmitLoadBufferU32x4(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address);
Id EmitLoadBufferU64(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address);
Id EmitLoadBufferF32(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address);
Id EmitLoadBufferF32x2(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address);
Id EmitLoadBufferF32x3(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address);
Id EmitLoadBufferF32x4(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address);
// The one load in this group that never returns: a formatted load must have been rewritten before
// emission.
[[noreturn]] Id EmitLoadBufferFormatF32(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address);
// In the stores the address comes before the value, both as ids, so a swapped pair is not caught
// by the compiler.
void EmitStoreBufferU8(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address, Id value);
void EmitStoreBufferU16(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address, Id value);
void EmitStoreBufferU32(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address, Id value);
void EmitStoreBufferU32x2(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address, Id value);
void EmitStoreBufferU32x3(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address, Id value);
void EmitStoreBufferU32x4(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address, Id value);
void EmitStoreBufferU64(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address, Id value);
void EmitStoreBufferF32(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address, Id value);
void EmitStoreBufferF32x2(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address, Id value);
void EmitStoreBufferF32x3(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address, Id value);
void EmitStoreBufferF32x4(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address, Id value);
// Stops emission just like the formatted load, and so must not remain in the program.
[[noreturn]] void EmitStoreBufferFormatF32(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address,
                                           Id value);

// Images (emit_spirv_image.cpp). The handle's bits 0-15 index the context's
// images, bits 16-31 its samplers.
[[noreturn]] Id EmitImageSampleRaw(EmitContext& ctx, IR::Inst* inst, const IR::Value& handle,
                                   const IR::Value& sampler, const IR::Value& body1,
                                   const IR::Value& body2, const IR::Value& body3,
                                   const IR::Value& last);
// The bias may be a zero id, meaning none. Outside the fragment stage it is used as the level
// itself. The offset stays unconverted because it must be recognised as constant.
Id EmitImageSampleImplicitLod(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords, Id bias,
                              const IR::Value& offset);
// A zero id for the level samples level 0.
Id EmitImageSampleExplicitLod(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords, Id lod,
                              const IR::Value& offset);
// The reference comes before the bias, both as ids. The compare result is returned in the first of
// four lanes, the others being 0.
Id EmitImageSampleDrefImplicitLod(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords, Id dref,
                                  Id bias, const IR::Value& offset);
Id EmitImageSampleDrefExplicitLod(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords, Id dref,
                                  Id lod, const IR::Value& offset);
// The instruction is needed here: its flags hold the component to gather.
Id EmitImageGather(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords,
                   const IR::Value& offset);
// The reference is the last argument, after the offset, unlike in the sampling compares.
Id EmitImageGatherDref(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords,
                       const IR::Value& offset, Id dref);
// Both derivatives are needed; if one is a zero id, level 0 is sampled.
Id EmitImageGradient(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords, Id derivatives_dx,
                     Id derivatives_dy, const IR::Value& offset, const IR::Value& lod_clamp);
// `has_mips` is an immediate that decides whether the level count is queried at all; without it
// the fourth lane is 0.
Id EmitImageQueryDimensions(EmitContext& ctx, IR::Inst* inst, u32 handle, Id lod, bool has_mips);
Id EmitImageQueryLod(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords);
// The level precedes the sample index, and either may be a zero id when absent. A level on a
// storage image needs device support or a per-level declaration.
Id EmitImageRead(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords, Id lod, Id ms);
// Colour lanes are expected as floats even for integer images, where they are cast back bit for
// bit.
void EmitImageWrite(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords, Id lod, Id ms,
                    Id color);
Id EmitCubeFaceIndex(EmitContext& ctx, IR::Inst* inst, Id cube_coords);

// Composites (emit_spirv_composite.cpp).
Id EmitCompositeConstructU32x2(EmitContext& ctx, IR::Inst* inst, Id e1, Id e2);
Id EmitCompositeConstructU32x3(EmitContext& ctx, IR::Inst* inst, Id e1, Id e2, Id e3);
Id EmitCompositeConstructU32x4(EmitContext& ctx, IR::Inst* inst, Id e1, Id e2, Id e3, Id e4);
Id EmitCompositeConstructU32x2x2(EmitContext& ctx, IR::Inst* inst, Id e1, Id e2);
// The index is an immediate because SPIR-V's OpCompositeExtract takes literal indices; it must be
// below the component count, so 0 or 1 here.
Id EmitCompositeExtractU32x2(EmitContext& ctx, Id composite, u32 index);
Id EmitCompositeExtractU32x3(EmitContext& ctx, Id composite, u32 index);
Id EmitCompositeExtractU32x4(EmitContext& ctx, Id composite, u32 index);
// Values in SPIR-V are never changed in place: the returned id is the composite with the component
// replaced, and the id passed in keeps its old contents.
Id EmitCompositeInsertU32x2(EmitContext& ctx, Id composite, Id object, u32 index);
Id EmitCompositeInsertU32x3(EmitContext& ctx, Id composite, Id object, u32 index);
Id EmitCompositeInsertU32x4(EmitContext& ctx, Id composite, Id object, u32 index);
// The components are immediates. OpVectorShuffle numbers them across both vectors: with (a, b) and
// (c, d), components 1 and 2 give (b, c).
Id EmitCompositeShuffleU32x2(EmitContext& ctx, Id composite1, Id composite2, u32 comp0, u32 comp1);
Id EmitCompositeShuffleU32x3(EmitContext& ctx, Id composite1, Id composite2, u32 comp0, u32 comp1,
                             u32 comp2);
Id EmitCompositeShuffleU32x4(EmitContext& ctx, Id composite1, Id composite2, u32 comp0, u32 comp1,
                             u32 comp2, u32 comp3);
Id EmitCompositeConstructF32x2(EmitContext& ctx, IR::Inst* inst, Id e1, Id e2);
Id EmitCompositeConstructF32x3(EmitContext& ctx, IR::Inst* inst, Id e1, Id e2, Id e3);
Id EmitCompositeConstructF32x4(EmitContext& ctx, IR::Inst* inst, Id e1, Id e2, Id e3, Id e4);
Id EmitCompositeConstructF32x2x2(EmitContext& ctx, IR::Inst* inst, Id e1, Id e2);
// As for the integer composites, the index is an immediate and has to stay within the vector.
Id EmitCompositeExtractF32x2(EmitContext& ctx, Id composite, u32 index);
Id EmitCompositeExtractF32x3(EmitContext& ctx, Id composite, u32 index);
Id EmitCompositeExtractF32x4(EmitContext& ctx, Id composite, u32 index);
Id EmitCompositeInsertF32x2(EmitContext& ctx, Id composite, Id object, u32 index);
Id EmitCompositeInsertF32x3(EmitContext& ctx, Id composite, Id object, u32 index);
Id EmitCompositeInsertF32x4(EmitContext& ctx, Id composite, Id object, u32 index);
Id EmitCompositeShuffleF32x2(EmitContext& ctx, Id composite1, Id composite2, u32 comp0, u32 comp1);
Id EmitCompositeShuffleF32x3(EmitContext& ctx, Id composite1, Id composite2, u32 comp0, u32 comp1,
                             u32 comp2);
Id EmitCompositeShuffleF32x4(EmitContext& ctx, Id composite1, Id composite2, u32 comp0, u32 comp1,
                             u32 comp2, u32 comp3);

// Selection (emit_spirv_select.cpp).
Id EmitSelectU1(EmitContext& ctx, Id cond, Id true_value, Id false_value);
// Both values arrive as ids, so both are already computed whichever one is taken; nothing here
// skips the work of the other side.
Id EmitSelectU32(EmitContext& ctx, Id cond, Id true_value, Id false_value);
Id EmitSelectF32(EmitContext& ctx, Id cond, Id true_value, Id false_value);

// Bit casts and packing (emit_spirv_bitwise_conversion.cpp). Integer packs
// saturate each component to its field.
Id EmitBitCastU16F16(EmitContext& ctx, Id value);
Id EmitBitCastU32F32(EmitContext& ctx, Id value);
Id EmitBitCastF16U16(EmitContext& ctx, Id value);
Id EmitBitCastF32U32(EmitContext& ctx, Id value);
Id EmitPackUint2x32(EmitContext& ctx, Id value);
Id EmitUnpackUint2x32(EmitContext& ctx, Id value);
Id EmitPackDouble2x32(EmitContext& ctx, Id value);
Id EmitUnpackDouble2x32(EmitContext& ctx, Id value);
// One use declares a pair, for instance EmitPackUnorm4x8 and EmitUnpackUnorm4x8, so a format
// cannot be listed in one direction only.
#define TOVI_PACK(name)                                                                            \
    Id EmitPack##name(EmitContext& ctx, Id value);                                                 \
    Id EmitUnpack##name(EmitContext& ctx, Id value);
// Saturating means that 300 packed into an unsigned 8-bit field gives 255, where masking would
// give 44, and that 200 in a signed 8-bit field gives 127.
TOVI_PACK(Unorm2x16)
TOVI_PACK(Snorm2x16)
TOVI_PACK(Uint2x16)
TOVI_PACK(Sint2x16)
TOVI_PACK(Half2x16)
TOVI_PACK(Unorm4x8)
TOVI_PACK(Snorm4x8)
TOVI_PACK(Uint4x8)
TOVI_PACK(Sint4x8)
TOVI_PACK(Unorm2_10_10_10)
TOVI_PACK(Snorm2_10_10_10)
TOVI_PACK(Uint2_10_10_10)
TOVI_PACK(Sint2_10_10_10)
TOVI_PACK(Ufloat10_11_11)
#undef TOVI_PACK

// Floating point (emit_spirv_floating_point.cpp).
Id EmitFPAbs32(EmitContext& ctx, Id value);
Id EmitFPAbs64(EmitContext& ctx, Id value);
// The instruction is passed along in the arithmetic emitters because Decorate takes it besides the
// result. Fusing matters for exactness: a multiply and an add round twice, a fused one rounds
// once.
Id EmitFPAdd32(EmitContext& ctx, IR::Inst* inst, Id a, Id b);
Id EmitFPAdd64(EmitContext& ctx, IR::Inst* inst, Id a, Id b);
// Subtraction has a 32-bit form only; a 64-bit one has to be expressed otherwise, for instance as
// an addition of the negated operand.
Id EmitFPSub32(EmitContext& ctx, IR::Inst* inst, Id a, Id b);
Id EmitFPFma32(EmitContext& ctx, IR::Inst* inst, Id a, Id b, Id c);
Id EmitFPFma64(EmitContext& ctx, IR::Inst* inst, Id a, Id b, Id c);
Id EmitFPMax32(EmitContext& ctx, Id a, Id b);
Id EmitFPMax64(EmitContext& ctx, Id a, Id b);
Id EmitFPMin32(EmitContext& ctx, Id a, Id b);
Id EmitFPMin64(EmitContext& ctx, Id a, Id b);
Id EmitFPMinTri32(EmitContext& ctx, Id a, Id b, Id c);
Id EmitFPMaxTri32(EmitContext& ctx, Id a, Id b, Id c);
Id EmitFPMedTri32(EmitContext& ctx, Id a, Id b, Id c);
Id EmitFPMul32(EmitContext& ctx, IR::Inst* inst, Id a, Id b);
Id EmitFPMul64(EmitContext& ctx, IR::Inst* inst, Id a, Id b);
Id EmitFPDiv32(EmitContext& ctx, IR::Inst* inst, Id a, Id b);
Id EmitFPDiv64(EmitContext& ctx, IR::Inst* inst, Id a, Id b);
Id EmitFPNeg32(EmitContext& ctx, Id value);
Id EmitFPNeg64(EmitContext& ctx, Id value);
Id EmitFPRecip32(EmitContext& ctx, Id value);
Id EmitFPRecip64(EmitContext& ctx, Id value);
Id EmitFPRecipSqrt32(EmitContext& ctx, Id value);
Id EmitFPRecipSqrt64(EmitContext& ctx, Id value);
// From here to EmitFPLog2 the names carry no width, because these opcodes have none; the emitter's
// name has to stay without one as well.
Id EmitFPSqrt(EmitContext& ctx, Id value);
Id EmitFPSin(EmitContext& ctx, Id value);
Id EmitFPExp2(EmitContext& ctx, Id value);
Id EmitFPPow(EmitContext& ctx, Id a, Id b);
Id EmitFPLdexp(EmitContext& ctx, Id value, Id exp);
Id EmitFPCos(EmitContext& ctx, Id value);
Id EmitFPLog2(EmitContext& ctx, Id value);
Id EmitFPSaturate32(EmitContext& ctx, Id value);
Id EmitFPSaturate64(EmitContext& ctx, Id value);
// GLSL's clamp leaves the result undefined when the minimum exceeds the maximum, so the bounds
// should be kept in order.
Id EmitFPClamp32(EmitContext& ctx, Id value, Id min, Id max);
Id EmitFPClamp64(EmitContext& ctx, Id value, Id min, Id max);
// Halfway cases go to the even neighbour: 2.5 becomes 2 and 3.5 becomes 4.
Id EmitFPRoundEven32(EmitContext& ctx, Id value);
Id EmitFPRoundEven64(EmitContext& ctx, Id value);
Id EmitFPFloor32(EmitContext& ctx, Id value);
Id EmitFPFloor64(EmitContext& ctx, Id value);
Id EmitFPCeil32(EmitContext& ctx, Id value);
Id EmitFPCeil64(EmitContext& ctx, Id value);
Id EmitFPTrunc32(EmitContext& ctx, Id value);
Id EmitFPTrunc64(EmitContext& ctx, Id value);
Id EmitFPFract32(EmitContext& ctx, Id value);
Id EmitFPFract64(EmitContext& ctx, Id value);
// Significand and exponent are separate opcodes. In the usual frexp split 8.0 is 0.5 times 2 to
// the 4th, so one gives 0.5 and the other 4.
Id EmitFPFrexpSig32(EmitContext& ctx, Id value);
Id EmitFPFrexpSig64(EmitContext& ctx, Id value);
Id EmitFPFrexpExp32(EmitContext& ctx, Id value);
Id EmitFPFrexpExp64(EmitContext& ctx, Id value);
// Declares both widths of a comparison, for example EmitFPOrdEqual32 and EmitFPOrdEqual64.
#define TOVI_FP_COMPARE(name)                                                                      \
    Id EmitFP##name##32(EmitContext & ctx, Id a, Id b);                                            \
    Id EmitFP##name##64(EmitContext & ctx, Id a, Id b);
// Ordered and unordered forms differ only when an operand is NaN: the ordered one is then false,
// the unordered one true. Negating a comparison therefore has to switch the kind too: the opposite
// of OrdLessThan is UnordGreaterThanEqual.
TOVI_FP_COMPARE(OrdEqual)
TOVI_FP_COMPARE(UnordEqual)
TOVI_FP_COMPARE(OrdNotEqual)
TOVI_FP_COMPARE(UnordNotEqual)
TOVI_FP_COMPARE(OrdLessThan)
TOVI_FP_COMPARE(UnordLessThan)
TOVI_FP_COMPARE(OrdGreaterThan)
TOVI_FP_COMPARE(UnordGreaterThan)
TOVI_FP_COMPARE(OrdLessThanEqual)
TOVI_FP_COMPARE(UnordLessThanEqual)
TOVI_FP_COMPARE(OrdGreaterThanEqual)
TOVI_FP_COMPARE(UnordGreaterThanEqual)
#undef TOVI_FP_COMPARE
Id EmitFPIsNan32(EmitContext& ctx, Id value);
Id EmitFPIsNan64(EmitContext& ctx, Id value);
Id EmitFPIsInf32(EmitContext& ctx, Id value);
Id EmitFPIsInf64(EmitContext& ctx, Id value);
// Takes no operands and never returns, so class tests must have been replaced by other comparisons
// before emission.
[[noreturn]] Id EmitFPCmpClass32(EmitContext& ctx);

// Integer (emit_spirv_integer.cpp).
Id EmitIAdd32(EmitContext& ctx, Id a, Id b);
// Addition, subtraction and the low half of a product have the same bits for signed and unsigned
// operands, so one form serves both.
Id EmitIAdd64(EmitContext& ctx, Id a, Id b);
Id EmitIAddCarry32(EmitContext& ctx, Id a, Id b);
Id EmitISub32(EmitContext& ctx, Id a, Id b);
Id EmitISub64(EmitContext& ctx, Id a, Id b);
Id EmitIMul32(EmitContext& ctx, Id a, Id b);
Id EmitIMul64(EmitContext& ctx, Id a, Id b);
// The high half depends on the sign: 0xFFFFFFFF times itself has the high word 0 when signed (-1
// times -1 is 1) and 0xFFFFFFFE when unsigned.
Id EmitSMulHi(EmitContext& ctx, Id a, Id b);
Id EmitUMulHi(EmitContext& ctx, Id a, Id b);
// Signed and unsigned division differ as well: 0xFFFFFFFC divided by 2 is -2 signed and 0x7FFFFFFE
// unsigned. SPIR-V leaves division by zero undefined.
Id EmitSDiv32(EmitContext& ctx, Id a, Id b);
Id EmitUDiv32(EmitContext& ctx, Id a, Id b);
// SPIR-V has two signed remainders: for -5 and 3, OpSMod gives 1 and OpSRem gives -2. Swapping one
// for the other changes results for negative operands.
Id EmitSMod32(EmitContext& ctx, Id a, Id b);
Id EmitUMod32(EmitContext& ctx, Id a, Id b);
Id EmitINeg32(EmitContext& ctx, Id value);
Id EmitINeg64(EmitContext& ctx, Id value);
Id EmitIAbs32(EmitContext& ctx, Id value);
// SPIR-V leaves a shift undefined when the amount reaches the width of the base, so a 32-bit shift
// is defined for amounts 0 to 31.
Id EmitShiftLeftLogical32(EmitContext& ctx, Id base, Id shift);
Id EmitShiftLeftLogical64(EmitContext& ctx, Id base, Id shift);
Id EmitShiftRightLogical32(EmitContext& ctx, Id base, Id shift);
Id EmitShiftRightLogical64(EmitContext& ctx, Id base, Id shift);
// Copies the sign bit into the vacated places: 0x80000000 shifted by 4 gives 0xF8000000, where the
// logical shift gives 0x08000000.
Id EmitShiftRightArithmetic32(EmitContext& ctx, Id base, Id shift);
Id EmitShiftRightArithmetic64(EmitContext& ctx, Id base, Id shift);
Id EmitBitwiseAnd32(EmitContext& ctx, Id a, Id b);
Id EmitBitwiseAnd64(EmitContext& ctx, Id a, Id b);
Id EmitBitwiseOr32(EmitContext& ctx, Id a, Id b);
Id EmitBitwiseOr64(EmitContext& ctx, Id a, Id b);
// Exclusive or has a 32-bit form only, unlike the and and the or above.
Id EmitBitwiseXor32(EmitContext& ctx, Id a, Id b);
// Offset and count are run-time ids. SPIR-V leaves the result undefined if their sum exceeds the
// width of the base.
Id EmitBitFieldInsert(EmitContext& ctx, Id base, Id insert, Id offset, Id count);
// Extends the field's top bit: bits 4 to 7 of 0xF0 give -1 here and 15 in the unsigned form.
Id EmitBitFieldSExtract(EmitContext& ctx, Id base, Id offset, Id count);
Id EmitBitFieldUExtract(EmitContext& ctx, Id base, Id offset, Id count);
Id EmitBitReverse32(EmitContext& ctx, Id value);
Id EmitBitCount32(EmitContext& ctx, Id value);
Id EmitBitCount64(EmitContext& ctx, Id value);
Id EmitBitwiseNot32(EmitContext& ctx, Id value);
// For a negative number GLSL's signed search looks for the highest zero bit, so the signed and
// unsigned forms are not interchangeable; its searches give -1 when no such bit exists.
Id EmitFindSMsb32(EmitContext& ctx, Id value);
Id EmitFindUMsb32(EmitContext& ctx, Id value);
Id EmitFindUMsb64(EmitContext& ctx, Id value);
// Counts from the low end: 8 gives 3.
Id EmitFindILsb32(EmitContext& ctx, Id value);
Id EmitFindILsb64(EmitContext& ctx, Id value);
// The sign decides the order: of 0xFFFFFFFF and 1, the signed minimum is 0xFFFFFFFF (-1) and the
// unsigned one is 1.
Id EmitSMin32(EmitContext& ctx, Id a, Id b);
Id EmitUMin32(EmitContext& ctx, Id a, Id b);
Id EmitSMax32(EmitContext& ctx, Id a, Id b);
Id EmitUMax32(EmitContext& ctx, Id a, Id b);
Id EmitSMinTri32(EmitContext& ctx, Id a, Id b, Id c);
Id EmitUMinTri32(EmitContext& ctx, Id a, Id b, Id c);
Id EmitSMaxTri32(EmitContext& ctx, Id a, Id b, Id c);
Id EmitUMaxTri32(EmitContext& ctx, Id a, Id b, Id c);
Id EmitSMedTri32(EmitContext& ctx, Id a, Id b, Id c);
Id EmitUMedTri32(EmitContext& ctx, Id a, Id b, Id c);
Id EmitSClamp32(EmitContext& ctx, Id value, Id min, Id max);
Id EmitUClamp32(EmitContext& ctx, Id value, Id min, Id max);
// Declares both widths; the name already includes the S, U or I, so the first use gives
// EmitSLessThan32 and EmitSLessThan64.
#define TOVI_INT_COMPARE(name)                                                                     \
    Id Emit##name##32(EmitContext & ctx, Id a, Id b);                                              \
    Id Emit##name##64(EmitContext & ctx, Id a, Id b);
// The orderings come in signed and unsigned forms, while equality and inequality need one form,
// since they only look at the bits.
TOVI_INT_COMPARE(SLessThan)
TOVI_INT_COMPARE(ULessThan)
TOVI_INT_COMPARE(IEqual)
TOVI_INT_COMPARE(SLessThanEqual)
TOVI_INT_COMPARE(ULessThanEqual)
TOVI_INT_COMPARE(SGreaterThan)
TOVI_INT_COMPARE(UGreaterThan)
TOVI_INT_COMPARE(INotEqual)
TOVI_INT_COMPARE(SGreaterThanEqual)
TOVI_INT_COMPARE(UGreaterThanEqual)
#undef TOVI_INT_COMPARE

// Logical (emit_spirv_logical.cpp).
Id EmitLogicalOr(EmitContext& ctx, Id a, Id b);
// Both operands are ids, so there is no short circuit: the second is evaluated even if the first
// already decides the result.
Id EmitLogicalAnd(EmitContext& ctx, Id a, Id b);
Id EmitLogicalXor(EmitContext& ctx, Id a, Id b);
Id EmitLogicalNot(EmitContext& ctx, Id value);

// Conversions (emit_spirv_convert.cpp).
Id EmitConvertS32F32(EmitContext& ctx, Id value);
Id EmitConvertS32F64(EmitContext& ctx, Id value);
Id EmitConvertU32F32(EmitContext& ctx, Id value);
Id EmitConvertF16F32(EmitContext& ctx, Id value);
Id EmitConvertF32F16(EmitContext& ctx, Id value);
Id EmitConvertF32F64(EmitContext& ctx, Id value);
Id EmitConvertF64F32(EmitContext& ctx, Id value);
Id EmitConvertF32S32(EmitContext& ctx, Id value);
Id EmitConvertF32U32(EmitContext& ctx, Id value);
Id EmitConvertF64S32(EmitContext& ctx, Id value);
Id EmitConvertF64U32(EmitContext& ctx, Id value);
Id EmitConvertF32U16(EmitContext& ctx, Id value);
Id EmitConvertU16U32(EmitContext& ctx, Id value);
Id EmitConvertU32U16(EmitContext& ctx, Id value);
Id EmitConvertU64U32(EmitContext& ctx, Id value);
Id EmitConvertU8U32(EmitContext& ctx, Id value);
Id EmitConvertU32U8(EmitContext& ctx, Id value);
// Signed and unsigned widening are separate opcodes: the byte 0xFF becomes 0xFFFFFFFF (-1) when
// signed and 0x000000FF (255) when unsigned.
Id EmitConvertS32S8(EmitContext& ctx, Id value);
Id EmitConvertS32S16(EmitContext& ctx, Id value);

} // namespace Shader::Backend::SPIRV
