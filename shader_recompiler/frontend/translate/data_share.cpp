// Data share (DS): shared-memory reads, writes and atomics, lane swizzles,
// append and consume counters; and the cross-lane moves V_READFIRSTLANE_B32,
// V_READLANE_B32 and V_WRITELANE_B32, which the vector ALU hands here.
//
// A fragment program has no shared memory: each word it addresses by a
// multiple of 256 in the 16-bit offset is a private VGPR instead. A lane mask
// written into a VGPR lane is kept as a per-lane boolean too, so that reading
// that lane back into a mask rebuilds it.
#include "common/assert.h"
#include "shader_recompiler/frontend/translate/register_index.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

namespace {

// The fields of the DS encoding the handlers read from `control`.
u32 Offset0(const GcnInst& inst) {
    return inst.control & 0xFF;
}
u32 Offset1(const GcnInst& inst) {
    return (inst.control >> 8) & 0xFF;
}
u32 Offset16(const GcnInst& inst) {
    return inst.control & 0xFFFF;
}
bool IsGds(const GcnInst& inst) {
    return ((inst.control >> 17) & 1) != 0;
}

// An operand that names a lane mask (EXEC, VCC or an even scalar pair).
bool IsMaskOperand(const InstOperand& operand) {
    return operand.field == OperandField::ExecLo || operand.field == OperandField::VccLo ||
           (operand.field == OperandField::ScalarGPR && operand.code % 2 == 0);
}

} // namespace

void Translator::EmitDataShare(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::DS_WRITE_B32:
        return DS_WRITE(32, false, false, false, inst);
    case Opcode::DS_WRITE2_B32:
        return DS_WRITE(32, false, true, false, inst);
    case Opcode::DS_WRITE2ST64_B32:
        return DS_WRITE(32, false, true, true, inst);
    case Opcode::DS_WRITE_B64:
        return DS_WRITE(64, false, false, false, inst);
    case Opcode::DS_WRITE2_B64:
        return DS_WRITE(64, false, true, false, inst);
    case Opcode::DS_WRITE2ST64_B64:
        return DS_WRITE(64, false, true, true, inst);
    case Opcode::DS_WRITE_B16:
        return DS_WRITE(16, false, false, false, inst);
    case Opcode::DS_READ_B32:
        return DS_READ(32, false, false, false, inst);
    case Opcode::DS_READ2_B32:
        return DS_READ(32, false, true, false, inst);
    case Opcode::DS_READ2ST64_B32:
        return DS_READ(32, false, true, true, inst);
    case Opcode::DS_READ_B64:
        return DS_READ(64, false, false, false, inst);
    case Opcode::DS_READ2_B64:
        return DS_READ(64, false, true, false, inst);
    case Opcode::DS_READ2ST64_B64:
        return DS_READ(64, false, true, true, inst);
    case Opcode::DS_READ_U16:
        return DS_READ(16, false, false, false, inst);
    case Opcode::DS_ADD_U32:
    case Opcode::DS_SUB_U32:
    case Opcode::DS_MIN_I32:
    case Opcode::DS_MAX_I32:
    case Opcode::DS_MIN_U32:
    case Opcode::DS_MAX_U32:
    case Opcode::DS_AND_B32:
    case Opcode::DS_OR_B32:
    case Opcode::DS_XOR_B32:
    case Opcode::DS_INC_U32:
    case Opcode::DS_DEC_U32:
    case Opcode::DS_ADD_RTN_U32:
    case Opcode::DS_SUB_RTN_U32:
    case Opcode::DS_MIN_RTN_U32:
    case Opcode::DS_MAX_RTN_U32:
    case Opcode::DS_AND_RTN_B32:
    case Opcode::DS_OR_RTN_B32:
    case Opcode::DS_XOR_RTN_B32:
        return DS_ATOMIC(inst);
    case Opcode::DS_ADD_U64:
        return DS_ADD_U64(inst);
    case Opcode::DS_SWIZZLE_B32:
        return DS_SWIZZLE_B32(inst);
    case Opcode::DS_APPEND:
        return DS_APPEND(inst);
    case Opcode::DS_CONSUME:
        return DS_CONSUME(inst);
    default:
        return LogMissingOpcode(inst);
    }
}

// ---- Atomics --------------------------------------------------------------------------------

void Translator::DS_ATOMIC(const GcnInst& inst) {
    const IR::U32 address{ir.IAdd(GetSrc(inst.src[0]), ir.Imm32(Offset16(inst)))};
    // Every atomic takes DATA0; for INC and DEC it is the wrap limit.
    const IR::U32 data = GetSrc(inst.src[1]);
    const bool gds = IsGds(inst);
    const IR::U32 old = [&]() -> IR::U32 {
        switch (inst.opcode) {
        case Opcode::DS_ADD_U32:
        case Opcode::DS_ADD_RTN_U32:
            return IR::U32{ir.SharedAtomicIAdd(address, data, gds)};
        case Opcode::DS_SUB_U32:
        case Opcode::DS_SUB_RTN_U32:
            return IR::U32{ir.SharedAtomicISub(address, data, gds)};
        case Opcode::DS_MIN_I32:
            return IR::U32{ir.SharedAtomicIMin(address, data, true, gds)};
        case Opcode::DS_MIN_U32:
        case Opcode::DS_MIN_RTN_U32:
            return IR::U32{ir.SharedAtomicIMin(address, data, false, gds)};
        case Opcode::DS_MAX_I32:
            return IR::U32{ir.SharedAtomicIMax(address, data, true, gds)};
        case Opcode::DS_MAX_U32:
        case Opcode::DS_MAX_RTN_U32:
            return IR::U32{ir.SharedAtomicIMax(address, data, false, gds)};
        case Opcode::DS_AND_B32:
        case Opcode::DS_AND_RTN_B32:
            return IR::U32{ir.SharedAtomicAnd(address, data, gds)};
        case Opcode::DS_OR_B32:
        case Opcode::DS_OR_RTN_B32:
            return IR::U32{ir.SharedAtomicOr(address, data, gds)};
        case Opcode::DS_XOR_B32:
        case Opcode::DS_XOR_RTN_B32:
            return IR::U32{ir.SharedAtomicXor(address, data, gds)};
        case Opcode::DS_INC_U32:
            return IR::U32{ir.SharedAtomicInc(address, data, gds)};
        case Opcode::DS_DEC_U32:
            return IR::U32{ir.SharedAtomicDec(address, data, gds)};
        default:
            UNREACHABLE();
        }
    }();
    switch (inst.opcode) {
    case Opcode::DS_ADD_RTN_U32:
    case Opcode::DS_SUB_RTN_U32:
    case Opcode::DS_MIN_RTN_U32:
    case Opcode::DS_MAX_RTN_U32:
    case Opcode::DS_AND_RTN_B32:
    case Opcode::DS_OR_RTN_B32:
    case Opcode::DS_XOR_RTN_B32:
        SetDst(inst.dst[0], old);
        break;
    default:
        break;
    }
}

void Translator::DS_ADD_U64(const GcnInst& inst) {
    const IR::U32 address{ir.IAdd(GetSrc(inst.src[0]), ir.Imm32(Offset16(inst)))};
    const IR::U64 data = GetSrc64<IR::U64>(inst.src[1]);
    (void)ir.SharedAtomicIAdd(address, data, IsGds(inst));
}

// ---- Reads and writes -----------------------------------------------------------------------

void Translator::DS_WRITE(int bit_size, bool is_signed, bool is_pair, bool stride64,
                          const GcnInst& inst) {
    (void)is_signed;
    if (info.stage == Stage::Fragment) {
        ASSERT_MSG(bit_size == 32 && !is_pair && Offset0(inst) == 0,
                   "Unexpected shared memory offset alignment: {}", Offset16(inst));
        const u32 vgpr = GetScratchVgpr(Offset16(inst));
        ir.SetVectorReg(Vgpr(vgpr), GetSrc(inst.src[1]));
        return;
    }
    const IR::U32 addr = GetSrc(inst.src[0]);
    const bool gds = IsGds(inst);
    const auto value_of = [&](u32 data_vgpr) -> IR::Value {
        const IR::U32 lo = ir.GetVectorReg(Vgpr(data_vgpr));
        switch (bit_size) {
        case 16:
            return ir.UConvert(16, lo);
        case 32:
            return lo;
        default: {
            const IR::U32 hi = ir.GetVectorReg(Vgpr(data_vgpr) + 1);
            return ir.PackUint2x32(ir.CompositeConstruct(lo, hi));
        }
        }
    };
    if (!is_pair) {
        const IR::U32 address{ir.IAdd(addr, ir.Imm32(Offset16(inst)))};
        ir.WriteShared(bit_size, value_of(inst.src[1].code), address, gds);
        return;
    }
    const u32 shift = (bit_size == 64 ? 3u : 2u) + (stride64 ? 6u : 0u);
    const IR::U32 first{ir.IAdd(addr, ir.Imm32(Offset0(inst) << shift))};
    ir.WriteShared(bit_size, value_of(inst.src[1].code), first, gds);
    const IR::U32 second{ir.IAdd(addr, ir.Imm32(Offset1(inst) << shift))};
    ir.WriteShared(bit_size, value_of(inst.src[2].code), second, gds);
}

void Translator::DS_READ(int bit_size, bool is_signed, bool is_pair, bool stride64,
                         const GcnInst& inst) {
    (void)is_signed;
    if (info.stage == Stage::Fragment) {
        ASSERT_MSG(bit_size == 32 && !is_pair && Offset0(inst) == 0,
                   "Unexpected shared memory offset alignment: {}", Offset16(inst));
        const u32 vgpr = GetScratchVgpr(Offset16(inst));
        ir.SetVectorReg(Vgpr(inst.dst[0].code), ir.GetVectorReg(Vgpr(vgpr)));
        return;
    }
    const IR::U32 addr = GetSrc(inst.src[0]);
    const bool gds = IsGds(inst);
    // Loads one word into `dst` (two registers for 64 bits).
    const auto load = [&](const IR::U32& address, u32 dst) {
        const IR::Value value = ir.LoadShared(bit_size, false, address, gds);
        switch (bit_size) {
        case 16:
            ir.SetVectorReg(Vgpr(dst), IR::U32{ir.UConvert(32, IR::U16{value})});
            break;
        case 32:
            ir.SetVectorReg(Vgpr(dst), IR::U32{value});
            break;
        default: {
            const IR::Value pair = ir.UnpackUint2x32(IR::U64{value});
            ir.SetVectorReg(Vgpr(dst), IR::U32{ir.CompositeExtract(pair, 0)});
            ir.SetVectorReg(Vgpr(dst) + 1, IR::U32{ir.CompositeExtract(pair, 1)});
            break;
        }
        }
    };
    const u32 vdst = inst.dst[0].code;
    if (!is_pair) {
        load(IR::U32{ir.IAdd(addr, ir.Imm32(Offset16(inst)))}, vdst);
        return;
    }
    const u32 shift = (bit_size == 64 ? 3u : 2u) + (stride64 ? 6u : 0u);
    const u32 words = bit_size == 64 ? 2u : 1u;
    load(IR::U32{ir.IAdd(addr, ir.Imm32(Offset0(inst) << shift))}, vdst);
    load(IR::U32{ir.IAdd(addr, ir.Imm32(Offset1(inst) << shift))}, vdst + words);
}

// ---- Swizzles and counters ------------------------------------------------------------------

void Translator::DS_SWIZZLE_B32(const GcnInst& inst) {
    const IR::U32 value = GetSrc(inst.src[0]);
    const u32 offset = Offset16(inst);
    IR::U32 result;
    if ((offset & 0x8000) != 0) {
        // Quad mode: two bits of the offset per place in the quad (quads of
        // the wave are quads of the device's subgroup).
        const IR::U32 lane = ir.LaneId();
        const IR::U32 place{ir.ShiftLeftLogical(ir.BitwiseAnd(lane, ir.Imm32(3u)), ir.Imm32(1u))};
        const IR::U32 select = ir.BitFieldExtract(ir.Imm32(offset & 0xFF), place, ir.Imm32(2u));
        result = ir.QuadShuffle(value, select);
    } else {
        // Bit-mask mode on the lane's place in its wave, within each group
        // of 32 lanes.
        const IR::U32 lane = WaveLane();
        const u32 and_mask = offset & 0x1F;
        const u32 or_mask = (offset >> 5) & 0x1F;
        const u32 xor_mask = (offset >> 10) & 0x1F;
        const IR::U32 kept{ir.BitwiseAnd(lane, ir.Imm32(and_mask | 0xE0))};
        const IR::U32 index =
            ir.BitwiseXor(IR::U32{ir.BitwiseOr(kept, ir.Imm32(or_mask))}, ir.Imm32(xor_mask));
        result = ir.ReadLane(value, DeviceLane(index));
    }
    SetDst(inst.dst[0], result);
}

void Translator::DS_APPEND(const GcnInst& inst) {
    const IR::U32 base = ir.BitFieldExtract(ir.GetM0(), ir.Imm32(16u), ir.Imm32(16u));
    const IR::U32 address{ir.IAdd(base, ir.Imm32(Offset16(inst)))};
    SetDst(inst.dst[0], ir.DataAppend(address));
}

void Translator::DS_CONSUME(const GcnInst& inst) {
    const IR::U32 base = ir.BitFieldExtract(ir.GetM0(), ir.Imm32(16u), ir.Imm32(16u));
    const IR::U32 address{ir.IAdd(base, ir.Imm32(Offset16(inst)))};
    SetDst(inst.dst[0], ir.DataConsume(address));
}

// ---- Lanes ----------------------------------------------------------------------------------

void Translator::V_READFIRSTLANE_B32(const GcnInst& inst) {
    IR::U32 value = GetSrc(inst.src[0]);
    // Only stages whose lanes may differ in a uniform value read the first
    // lane; elsewhere the value itself is taken.
    if (info.l_stage == LogicalStage::TessellationControl ||
        info.l_stage == LogicalStage::Compute) {
        // The first lane in EXEC: after an EXEC change without a branch over
        // the lanes it drops, those lanes still run here. Without any lane
        // in EXEC, the first running lane.
        const IR::U1 exec = ir.GetExec();
        const IR::U32 first = ir.BallotFindLsb(ir.Ballot(exec));
        const IR::U32 in_exec = ir.ReadLane(value, first);
        const IR::U32 running = ir.ReadFirstLane(value);
        value = IR::U32{ir.Select(ir.GroupAny(exec), in_exec, running)};
    }
    SetDst(inst.dst[0], value);
}

void Translator::V_READLANE_B32(const GcnInst& inst) {
    const IR::U32 value = GetSrc(inst.src[0]);
    const IR::U32 lane = GetSrc(inst.src[1]);
    // The lane is a place in the wave.
    const IR::U32 word = ir.ReadLane(value, DeviceLane(lane));
    // EXEC is held as the lane's bit: from a known lane it takes the mask
    // below; from a lane known only at run time, the bits of the word.
    if (inst.dst[0].field != OperandField::ExecLo || !lane.IsImmediate()) {
        SetDst(inst.dst[0], word);
    }
    if (!lane.IsImmediate()) {
        return;
    }
    const u32 index = lane.AsU32();
    ASSERT(index < 64);
    if (IsMaskOperand(inst.dst[0])) {
        SetDst1(inst.dst[0], ir.GetMaskLaneVariable(Vgpr(inst.src[0].code), index));
    }
}

void Translator::V_WRITELANE_B32(const GcnInst& inst) {
    // EXEC_LO as a word is the ballot of the lane bits.
    const IR::U32 value = GetSrc(inst.src[0]);
    const IR::U32 lane = GetSrc(inst.src[1]);
    const IR::U32 old = GetSrc(inst.dst[0]);
    ir.SetVectorReg(Vgpr(inst.dst[0].code), ir.WriteLane(old, value, DeviceLane(lane)));
    if (!lane.IsImmediate()) {
        return;
    }
    const u32 index = lane.AsU32();
    ASSERT(index < 64);
    if (IsMaskOperand(inst.src[0])) {
        ir.SetMaskLaneVariable(Vgpr(inst.dst[0].code), index, GetSrc1(inst.src[0]));
    }
}

} // namespace Shader::Gcn
