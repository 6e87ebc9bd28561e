// Translator core: construction, the per-stage prologue, the instruction loop
// and its dispatch, the report of missing opcodes, scratch VGPRs and the
// operand accessors.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <cstdio>

#include <magic_enum/magic_enum.hpp>

#include "common/assert.h"
#include "common/io_file.h"
#include "common/logging/log.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/frontend/translate/register_index.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/ir/reinterpret.h"
#include "video_core/amdgpu/defs/number_conversion.h"
#include "video_core/amdgpu/defs/resource.h"

namespace Shader::Gcn {

namespace {

// Barycentric inputs of a fragment program, in the order of bits 0-6 of the
// input address register: VGPR count and attribute.
struct BaryInput {
    // Doubles as the number of attribute components: the prologue reads components 0 to num_vgprs
    // - 1 into consecutive VGPRs.
    u32 num_vgprs;
    IR::Attribute attribute;
};
// The array index is the bit number, so the position of a row matters. The constructor and
// EmitPrologue both walk this table, which keeps vgpr_to_interp in step with the registers the
// prologue fills.
constexpr std::array<BaryInput, 7> kBaryInputs{{
    {2, IR::Attribute::BaryCoordSmoothSample},
    {2, IR::Attribute::BaryCoordSmooth},
    {2, IR::Attribute::BaryCoordSmoothCentroid},
    {3, IR::Attribute::BaryCoordPullModel},
    {2, IR::Attribute::BaryCoordNoPerspSample},
    {2, IR::Attribute::BaryCoordNoPersp},
    {2, IR::Attribute::BaryCoordNoPerspCentroid},
}};

// The setters use this to choose between float handling (output modifiers, a bit cast to U32 where
// needed) and passing an integer through, since a U32F32 value carries its type only at run time.
constexpr bool IsFloat32(IR::Type type) {
    return type == IR::Type::F32;
}

// Input modifiers of a 32-bit source: float absolute value and negation,
// or the same on the sign bit of an integer.
template <typename T>
T InputModifiers(IR::IREmitter& ir, const InstOperand& operand, T value) {
    // The absolute value comes first, so an operand with both modifiers reads as -|x|: 2.0 and
    // -2.0 both become -2.0. The other source accessors with both modifiers keep this order.
    if constexpr (std::is_same_v<T, IR::F32>) {
        if (operand.abs) {
            value = IR::F32{ir.FPAbs(value)};
        }
        if (operand.neg) {
            value = IR::F32{ir.FPNeg(value)};
        }
    } else {
        // Integers are treated as raw words: abs clears bit 31 and neg flips it. With both set, 5
        // becomes 0x80000005, which is not the two's complement -5.
        if (operand.abs) {
            value = IR::U32{ir.BitwiseAnd(value, ir.Imm32(0x7FFFFFFFu))};
        }
        if (operand.neg) {
            value = ir.BitwiseXor(value, ir.Imm32(0x80000000u));
        }
    }
    return value;
}

// A source the register model cannot give a 32-bit word for (an SDWA or DPP
// operand, EXEC, which is held as the lane's bit): reported, and read as zero
// so that the translation goes on.
template <typename T>
T UnreadableSource(IR::IREmitter& ir, const InstOperand& operand) {
    // A field other than Sdwa and Dpp is described as EXEC, so callers may pass only those two and
    // the EXEC fields.
    const std::string_view what = operand.field == OperandField::Sdwa  ? "SDWA operand"
                                  : operand.field == OperandField::Dpp ? "DPP operand"
                                                                       : "EXEC as a 32-bit source";
    // This only logs. Unlike LogMissingOpcode it does not set info.translation_failed, so the
    // program still counts as translated.
    LOG_ERROR(Render_Recompiler, "unhandled {}: read as zero", what);
    if constexpr (std::is_same_v<T, IR::F32>) {
        return ir.Imm32(0.0f);
    } else {
        return ir.Imm32(0u);
    }
}

// The register word a packed or mixed-precision source takes its halves
// from. A field that holds no such word is reported and read as zero.
IR::U32 PackedSourceWord(IR::IREmitter& ir, const InstOperand& operand) {
    // Constants never get here, because GetSrcPk and GetSrcMix try ConstBits32 first. Of VCC only
    // the low word is accepted; VccHi, M0 and SCC take the default path and read as zero.
    switch (operand.field) {
    case OperandField::ScalarGPR:
        return ir.GetScalarReg(Sgpr(operand.code));
    case OperandField::VectorGPR:
        return ir.GetVectorReg(Vgpr(operand.code));
    case OperandField::VccLo:
        return ir.GetVccLo();
    case OperandField::Sdwa:
    case OperandField::Dpp:
    case OperandField::ExecLo:
        return UnreadableSource<IR::U32>(ir, operand);
    default:
        LOG_ERROR(Render_Recompiler, "unhandled packed source (field {}): read as zero",
                  static_cast<u32>(operand.field));
        return ir.Imm32(0u);
    }
}

} // namespace

// Scratch registers are numbered from the program's allocated VGPR count upwards, so
// GetScratchVgpr cannot hand out a register the program itself owns. The body only fills
// vgpr_to_interp, which records for a fragment program the barycentric attribute each input VGPR
// starts with.
Translator::Translator(Info& info_, const RuntimeInfo& runtime_info_, const Profile& profile_,
                       const ProfileExtras& extras_)
    : info{info_}, runtime_info{runtime_info_}, profile{profile_}, extras{extras_},
      next_vgpr_num{runtime_info_.allocated_vgpr_count} {
    if (runtime_info.stage != Stage::Fragment) {
        return;
    }
    // Inputs are packed: a clear address bit takes no register. With bits 1 and 5 set, v0-v1 map
    // to BaryCoordSmooth and v2-v3 to BaryCoordNoPersp.
    u32 vgpr = 0;
    for (u32 bit = 0; bit < kBaryInputs.size(); ++bit) {
        if (((runtime_info.fs_info.input_address >> bit) & 1) == 0) {
            continue;
        }
        for (u32 k = 0; k < kBaryInputs[bit].num_vgprs; ++k, ++vgpr) {
            // The bound guards the array only. The counter still advances past its end, so the
            // numbering stays that of the prologue.
            if (vgpr < vgpr_to_interp.size()) {
                vgpr_to_interp[vgpr] = kBaryInputs[bit].attribute;
            }
        }
    }
}

// Gives the registers the contents a program expects at its start: EXEC, then user data from s0,
// then the inputs of the logical stage in VGPRs, with some system values in the SGPRs after the
// user data. It replaces the member emitter, so whatever is emitted through ir afterwards also
// lands in the first block.
void Translator::EmitPrologue(IR::Block* first_block) {
    // The prologue is written after the blocks were translated, so it goes in
    // front of the first block's code.
    ir = IR::IREmitter{*first_block, first_block->begin()};
    ir.Prologue();
    // Each lane starts active. Code that tests or ballots EXEC before the program writes it,
    // including the discard at the end of a fragment program, relies on this value.
    ir.SetExec(ir.Imm1(true));

    // Declared outside the loop on purpose: afterwards it names the first SGPR behind the user
    // data, where the tessellation control and compute cases place their system values.
    u32 sgpr = 0;
    for (; sgpr < runtime_info.user_data_count; ++sgpr) {
        ir.SetScalarReg(Sgpr(sgpr), ir.GetUserData(Sgpr(sgpr)));
    }
    const auto set_vgpr = [&](u32 vgpr, const IR::U32F32& value) {
        ir.SetVectorReg(Vgpr(vgpr), value);
    };

    switch (info.l_stage) {
    case LogicalStage::Fragment: {
        // The address mask decides which inputs occupy a VGPR, and the enable mask decides whether
        // an occupied one gets real data. Mixing up the two would shift every later input.
        const u32 addr = runtime_info.fs_info.input_address;
        const u32 enable = runtime_info.fs_info.input_enable;
        u32 vgpr = 0;
        if (runtime_info.stage == Stage::Fragment) {
            // Without either feature the barycentric VGPRs stay unwritten, but the loop below
            // still counts them, so that the position and face inputs keep their register numbers.
            const bool has_barycentrics = profile.supports_explicit_vertex_parameter ||
                                          profile.supports_fragment_shader_barycentric;
            for (u32 bit = 0; bit < kBaryInputs.size(); ++bit) {
                if (((addr >> bit) & 1) == 0) {
                    continue;
                }
                for (u32 k = 0; k < kBaryInputs[bit].num_vgprs; ++k, ++vgpr) {
                    if (has_barycentrics) {
                        set_vgpr(vgpr, ir.GetAttribute(kBaryInputs[bit].attribute, k));
                    }
                }
            }
            // Bit 7 has no row in kBaryInputs, so its single register is skipped by hand before
            // the loop over bits 8 to 13.
            if ((addr >> 7) & 1) {
                ++vgpr; // line stipple: not written
            }
        }
        for (u32 bit = 8; bit <= 13; ++bit) {
            if (((addr >> bit) & 1) == 0) {
                continue;
            }
            // An input that is addressed but not enabled still takes its register and is filled
            // with zero.
            const bool enabled = ((enable >> bit) & 1) != 0;
            switch (bit) {
            // Bits 8, 9 and 10 become components 0, 1 and 2 of FragCoord.
            case 8:
            case 9:
            case 10:
                set_vgpr(vgpr, enabled ? ir.GetAttribute(IR::Attribute::FragCoord, bit - 8)
                                       : ir.Imm32(0.0f));
                break;
            case 11:
                // The w component of Vulkan's FragCoord is 1/w, so its reciprocal gives w itself.
                set_vgpr(vgpr,
                         enabled ? IR::F32{ir.FPRecip(ir.GetAttribute(IR::Attribute::FragCoord, 3))}
                                 : ir.Imm32(0.0f));
                break;
            case 12:
                set_vgpr(vgpr,
                         enabled ? ir.GetAttributeU32(IR::Attribute::IsFrontFace) : ir.Imm32(0u));
                break;
            case 13:
                set_vgpr(vgpr, enabled ? ir.GetAttributeU32(IR::Attribute::PackedAncillary)
                                       : ir.Imm32(0u));
                break;
            }
            // Advances for each addressed bit, enabled or not. With only bits 8, 9 and 12
            // addressed, v0 holds x, v1 holds y and v2 the front-face flag.
            ++vgpr;
        }
        break;
    }
    case LogicalStage::TessellationControl:
        set_vgpr(0, ir.GetAttributeU32(IR::Attribute::PrimitiveId));
        set_vgpr(1, ir.GetAttributeU32(IR::Attribute::PackedHullInvocationInfo));
        // The off-chip base takes an SGPR only when it is in use, which moves the tessellation
        // factor base up by one. With 4 user data registers the factor base is s5 with off-chip
        // LDS and s4 without.
        if (runtime_info.hs_info.offchip_lds) {
            ir.SetScalarReg(Sgpr(sgpr++), ir.GetAttributeU32(IR::Attribute::OffChipLdsBase));
        }
        ir.SetScalarReg(Sgpr(sgpr), ir.GetAttributeU32(IR::Attribute::TessFactorsBufferBase));
        break;
    case LogicalStage::TessellationEval:
        set_vgpr(0, ir.GetAttribute(IR::Attribute::TessellationEvaluationPointU));
        set_vgpr(1, ir.GetAttribute(IR::Attribute::TessellationEvaluationPointV));
        set_vgpr(2, ir.Imm32(0u));
        set_vgpr(3, ir.GetAttributeU32(IR::Attribute::PrimitiveId));
        break;
    case LogicalStage::Vertex: {
        set_vgpr(0, ir.GetAttributeU32(IR::Attribute::VertexId));
        // Counts the input VGPRs after v0, which is written regardless of it. An input beyond the
        // count is left alone, as the program may not expect that register to be set.
        const u32 n = runtime_info.input_vgpr_count;
        // A Local program has no step rates applied: v1 is zero and the plain instance index goes
        // to v3.
        if (runtime_info.stage == Stage::Local) {
            if (n >= 1) {
                set_vgpr(1, ir.Imm32(0u));
            }
            if (n >= 3) {
                set_vgpr(3, ir.GetAttributeU32(IR::Attribute::InstanceId));
            }
            break;
        }
        // A rate of zero gives the constant 0 and so avoids a division by zero. Otherwise the
        // index moves on once every `rate` instances: instance 7 at rate 3 reads 2.
        const auto instance_step = [&](u32 rate) -> IR::U32 {
            if (rate == 0) {
                return ir.Imm32(0u);
            }
            return ir.IDiv(ir.GetAttributeU32(IR::Attribute::InstanceId), ir.Imm32(rate));
        };
        if (n >= 1) {
            set_vgpr(1, instance_step(runtime_info.vs_info.step_rate_0));
        }
        if (n >= 2) {
            set_vgpr(2, instance_step(runtime_info.vs_info.step_rate_1));
        }
        if (n >= 3) {
            set_vgpr(3, ir.GetAttributeU32(IR::Attribute::InstanceId));
        }
        break;
    }
    case LogicalStage::Geometry: {
        // Takes pairs of VGPR number and vertex index. The numbers jump from 1 to 3 because v2 is
        // reserved for the primitive ID written after the switch.
        const auto vertices = [&](std::initializer_list<std::pair<u32, u32>> list) {
            for (const auto& [vgpr, value] : list) {
                set_vgpr(vgpr, ir.Imm32(value));
            }
        };
        // The input primitive only decides how many vertex indices are set up: two, three, four or
        // six, and one for a value without a case. Three vertices give v0 = 0, v1 = 1 and v3 = 2.
        switch (runtime_info.gs_info.input_primitive) {
        case 2:
        case 3:
            vertices({{0, 0}, {1, 1}});
            break;
        case 4:
        case 6:
        case 17:
            vertices({{0, 0}, {1, 1}, {3, 2}});
            break;
        case 10:
        case 11:
            vertices({{0, 0}, {1, 1}, {3, 2}, {4, 3}});
            break;
        case 12:
        case 13:
            vertices({{0, 0}, {1, 1}, {3, 2}, {4, 3}, {5, 4}, {6, 5}});
            break;
        default:
            vertices({{0, 0}});
            break;
        }
        set_vgpr(2, ir.GetAttributeU32(IR::Attribute::PrimitiveId));
        break;
    }
    case LogicalStage::Compute:
        for (u32 i = 0; i < 3; ++i) {
            set_vgpr(i, ir.GetAttributeU32(IR::Attribute::LocalInvocationId, i));
        }
        // Only enabled workgroup ID components take an SGPR, without gaps. With 4 user data
        // registers and just x and z enabled, x goes to s4 and z to s5.
        for (u32 i = 0; i < 3; ++i) {
            if (runtime_info.cs_info.tgid_enable[i]) {
                ir.SetScalarReg(Sgpr(sgpr++), ir.GetAttributeU32(IR::Attribute::WorkgroupId, i));
            }
        }
        break;
    default:
        UNREACHABLE_MSG("Unknown shader stage");
    }
    // Forgets the scratch keys but does not rewind next_vgpr_num, so a key asked for again later
    // gets a new register instead of one already used in the translated blocks.
    vgpr_map.clear();
}

// Appends the IR of one run of instructions to the end of the block. It may be called for one
// block after another: the emitter and pc are set anew on each call, while the scratch registers
// and info carry over.
void Translator::Translate(IR::Block* block, u32 start_pc, std::span<const GcnInst> insts) {
    ir = IR::IREmitter{*block, block->end()};
    pc = start_pc;
    for (const GcnInst& inst : insts) {
        // Advanced before the instruction is emitted, so S_GETPC_B64 sees the address of the
        // following instruction. From a start of 0x100, an instruction of length 4 reads 0x104.
        pc += inst.length;
        // Caught ahead of the category dispatch because this call goes to the fetch subroutine.
        // EmitFetch puts attribute reads in its place, and translation continues with the next
        // instruction as if the call had returned.
        if (inst.opcode == Opcode::S_SWAPPC_B64) {
            ASSERT(info.stage == Stage::Vertex || info.stage == Stage::Export ||
                   info.stage == Stage::Local);
            EmitFetch(inst);
            continue;
        }
        TranslateInstruction(inst);
    }
}

// Routes by category alone; each family's emitter switches on the opcode and reports those it
// cannot translate through LogMissingOpcode.
void Translator::TranslateInstruction(const GcnInst& inst) {
    switch (inst.category) {
    case InstCategory::ScalarALU:
        EmitScalarAlu(inst);
        break;
    case InstCategory::ScalarMemory:
        EmitScalarMemory(inst);
        break;
    case InstCategory::VectorALU:
        EmitVectorAlu(inst);
        break;
    case InstCategory::VectorMemory:
        EmitVectorMemory(inst);
        break;
    case InstCategory::FlowControl:
        EmitFlowControl(inst);
        break;
    case InstCategory::DataShare:
        EmitDataShare(inst);
        break;
    case InstCategory::VectorInterpolation:
        EmitVectorInterpolation(inst);
        break;
    case InstCategory::Export:
        EmitExport(inst);
        break;
    // Emits nothing and, unlike the default case, does not mark the translation as failed.
    case InstCategory::DebugProfile:
        break;
    default:
        // An instruction without a category has no family to go to: it is
        // reported like any other opcode without a translation.
        LogMissingOpcode(inst);
        break;
    }
}

void Translator::LogMissingOpcode(const GcnInst& inst) {
    // Values past DebugProfile are logged with an empty category name; the opcode's name and
    // number still identify the instruction.
    const auto category = inst.category <= InstCategory::DebugProfile
                              ? magic_enum::enum_name(inst.category)
                              : std::string_view{};
    LOG_ERROR(Render_Recompiler, "Unknown opcode {} ({}, category = {})", NameOf(inst.opcode),
              static_cast<u32>(inst.opcode), category);
    // Translation goes on after this, so one pass reports all the missing opcodes it meets. The
    // flag is the lasting record that the resulting IR is incomplete.
    info.translation_failed = true;
}

// Returns the same register for the same key until EmitPrologue clears the map, so separate
// instructions can share a temporary by agreeing on a key.
u32 Translator::GetScratchVgpr(u32 key) {
    if (const auto it = vgpr_map.find(key); it != vgpr_map.end()) {
        return it->second;
    }
    // Checked before the counter moves: the highest number that can be handed out is
    // IR::NumVectorRegs - 1.
    ASSERT_MSG(next_vgpr_num < IR::NumVectorRegs, "Out of VGPRs");
    const u32 vgpr = next_vgpr_num++;
    vgpr_map.emplace(key, vgpr);
    return vgpr;
}

// ---- Constants ------------------------------------------------------------------------------

bool Translator::ConstBits32(const InstOperand& operand, u32& bits) const {
    // Yields the raw word of a constant operand. On false, `bits` is left as it was and the
    // operand must be read as a register. Float constants are given as IEEE single patterns
    // whatever type the caller wants, so an integer read of 1.0 returns 0x3F800000.
    switch (operand.field) {
    case OperandField::ConstZero:
        bits = 0;
        return true;
    case OperandField::LiteralConst:
        bits = operand.code;
        return true;
    case OperandField::ConstFloatPos_0_5:
        bits = 0x3F000000;
        return true;
    case OperandField::ConstFloatNeg_0_5:
        bits = 0xBF000000;
        return true;
    case OperandField::ConstFloatPos_1_0:
        bits = 0x3F800000;
        return true;
    case OperandField::ConstFloatNeg_1_0:
        bits = 0xBF800000;
        return true;
    case OperandField::ConstFloatPos_2_0:
        bits = 0x40000000;
        return true;
    case OperandField::ConstFloatNeg_2_0:
        bits = 0xC0000000;
        return true;
    case OperandField::ConstFloatPos_4_0:
        bits = 0x40800000;
        return true;
    case OperandField::ConstFloatNeg_4_0:
        bits = 0xC0800000;
        return true;
    case OperandField::ConstFloatInv2Pi:
        bits = 0x3E22F983;
        return true;
    default:
        break;
    }
    // Integer constants keep their operand code: 129..192 are 1..64,
    // 193..208 are -1..-16.
    if (operand.field == OperandField::SignedConstIntPos) {
        // Code 129 gives 1 and code 192 gives 64.
        bits = operand.code - 128;
        return true;
    }
    if (operand.field == OperandField::SignedConstIntNeg) {
        // The subtraction is signed so that it can go below zero: code 193 gives -1 (0xFFFFFFFF)
        // and code 208 gives -16 (0xFFFFFFF0).
        bits = static_cast<u32>(192 - static_cast<s32>(operand.code));
        return true;
    }
    return false;
}

bool Translator::ConstBits64(const InstOperand& operand, bool is_float, u64& bits) const {
    // Same contract as ConstBits32, with 64-bit patterns. The is_float flag matters only for a
    // literal: named float constants return their double pattern for integer operands too.
    switch (operand.field) {
    case OperandField::ConstZero:
        bits = 0;
        return true;
    case OperandField::LiteralConst:
        // The 32-bit literal of a 64-bit float operand is the high dword of
        // the double (LLVM encodes `1.5` as 0x3FF80000); an integer operand
        // zero-extends it.
        bits = is_float ? u64{operand.code} << 32 : u64{operand.code};
        return true;
    case OperandField::ConstFloatPos_0_5:
        bits = 0x3FE0000000000000ULL;
        return true;
    case OperandField::ConstFloatNeg_0_5:
        bits = 0xBFE0000000000000ULL;
        return true;
    case OperandField::ConstFloatPos_1_0:
        bits = 0x3FF0000000000000ULL;
        return true;
    case OperandField::ConstFloatNeg_1_0:
        bits = 0xBFF0000000000000ULL;
        return true;
    case OperandField::ConstFloatPos_2_0:
        bits = 0x4000000000000000ULL;
        return true;
    case OperandField::ConstFloatNeg_2_0:
        bits = 0xC000000000000000ULL;
        return true;
    case OperandField::ConstFloatPos_4_0:
        bits = 0x4010000000000000ULL;
        return true;
    case OperandField::ConstFloatNeg_4_0:
        bits = 0xC010000000000000ULL;
        return true;
    case OperandField::ConstFloatInv2Pi:
        UNREACHABLE();
    default:
        break;
    }
    if (operand.field == OperandField::SignedConstIntPos) {
        bits = operand.code - 128;
        return true;
    }
    if (operand.field == OperandField::SignedConstIntNeg) {
        // Widened as a signed value, so code 193 becomes 64 one bits. Read as a mask, that is the
        // constant with every lane set, which GetSrc1 folds to true.
        bits = static_cast<u64>(static_cast<s64>(192 - static_cast<s32>(operand.code)));
        return true;
    }
    return false;
}

// ---- Sources --------------------------------------------------------------------------------

template <typename T>
T Translator::GetSrc(const InstOperand& operand) {
    // Reads one 32-bit operand as a word. Choosing F32 or U32 never converts the number: the same
    // bits are reinterpreted, then the input modifiers are applied to constants and registers
    // alike.
    constexpr bool is_float = std::is_same_v<T, IR::F32>;
    static_assert(is_float || std::is_same_v<T, IR::U32>);
    const auto from_u32 = [&](const IR::U32& value) -> T {
        if constexpr (is_float) {
            return ir.BitCast<IR::F32>(value);
        } else {
            return value;
        }
    };
    T value;
    u32 bits{};
    if (ConstBits32(operand, bits)) {
        if constexpr (is_float) {
            // Reinterprets the bits, so the inline integer 1 read as a float is the pattern
            // 0x00000001, a tiny denormal, and not 1.0.
            value = ir.Imm32(std::bit_cast<f32>(bits));
        } else {
            value = ir.Imm32(bits);
        }
    } else {
        switch (operand.field) {
        case OperandField::ScalarGPR:
            value = from_u32(ir.GetScalarReg(Sgpr(operand.code)));
            break;
        case OperandField::VectorGPR:
            value = from_u32(ir.GetVectorReg(Vgpr(operand.code)));
            break;
        case OperandField::VccLo:
            value = from_u32(ir.GetVccLo());
            break;
        case OperandField::VccHi:
            value = from_u32(ir.GetVccHi());
            break;
        case OperandField::M0:
            value = from_u32(ir.GetM0());
            break;
        case OperandField::Scc:
            // SCC is a single flag and is readable only as an integer, where it becomes 0 or 1.
            if constexpr (is_float) {
                UNREACHABLE();
            } else {
                value = IR::U32{ir.Select(ir.GetScc(), ir.Imm32(1u), ir.Imm32(0u))};
            }
            break;
        case OperandField::ExecLo:
        case OperandField::ExecHi: {
            // EXEC is held as the lane's bit: a half of it as a word is the
            // ballot of that bit over the lanes, word 0 or 1 of the ballot.
            const auto [lo, hi] = WaveBallot(ir.GetExec());
            value = from_u32(operand.field == OperandField::ExecLo ? lo : hi);
            break;
        }
        case OperandField::Sdwa:
        case OperandField::Dpp:
            value = UnreadableSource<T>(ir, operand);
            break;
        default:
            UNREACHABLE_MSG("unexpected operand: {}", static_cast<u32>(operand.field));
        }
    }
    return InputModifiers(ir, operand, value);
}

// The template bodies live in this source file, so other translation units can link only against
// the instantiations listed here. A new type needs its own line.
template IR::U32 Translator::GetSrc<IR::U32>(const InstOperand&);
template IR::F32 Translator::GetSrc<IR::F32>(const InstOperand&);

// Reads one 16-bit half of a register, the upper one if op_sel is set, and widens it to 32 bits: a
// half float becomes an F32, an integer is sign- or zero-extended according to is_signed. SetDst16
// is the counterpart that narrows a result again.
template <typename T, bool is_signed>
T Translator::GetSrc16(const InstOperand& operand) {
    constexpr bool is_float = std::is_same_v<T, IR::F32>;
    static_assert(is_float || std::is_same_v<T, IR::U32>);
    static_assert(!(is_float && is_signed));
    T value;
    u32 bits{};
    const auto half_of = [&](const IR::U32& reg) -> T {
        if constexpr (is_float) {
            const IR::Value pair = ir.Unpack2x16(AmdGpu::NumberFormat::Float, reg);
            return IR::F32{ir.CompositeExtract(pair, operand.op_sel ? 1 : 0)};
        } else {
            const IR::Value pair = ir.Unpack2x16(AmdGpu::NumberFormat::Uint, reg);
            // The unpacked components are typed F32 even for the Uint format, with the integer in
            // their bits, so they are bit cast and not converted.
            const IR::U32 lane =
                ir.BitCast<IR::U32>(IR::F32{ir.CompositeExtract(pair, operand.op_sel ? 1 : 0)});
            // This extract does the extension: the half 0xFFFE becomes 0xFFFFFFFE when signed and
            // 0x0000FFFE when unsigned.
            return ir.BitFieldExtract(lane, ir.Imm32(0u), ir.Imm32(16u), is_signed);
        }
    };
    // A constant has no halves to choose from here, so op_sel is ignored. The single-precision
    // pattern fits because 16-bit float sources are handled as F32 from this point on.
    if (ConstBits32(operand, bits)) {
        if constexpr (is_float) {
            value = ir.Imm32(std::bit_cast<f32>(bits));
        } else {
            value = ir.Imm32(bits);
        }
    } else {
        switch (operand.field) {
        case OperandField::ScalarGPR:
            value = half_of(ir.GetScalarReg(Sgpr(operand.code)));
            break;
        case OperandField::VectorGPR:
            value = half_of(ir.GetVectorReg(Vgpr(operand.code)));
            break;
        case OperandField::VccLo:
            value = half_of(ir.GetVccLo());
            break;
        case OperandField::Sdwa:
        case OperandField::Dpp:
        case OperandField::ExecLo:
            value = UnreadableSource<T>(ir, operand);
            break;
        case OperandField::VccHi:
        case OperandField::M0:
        case OperandField::Scc:
            UNREACHABLE();
        default:
            UNREACHABLE_MSG("unexpected operand: {}", static_cast<u32>(operand.field));
        }
    }
    return InputModifiers(ir, operand, value);
}

template IR::U32 Translator::GetSrc16<IR::U32, false>(const InstOperand&);
template IR::U32 Translator::GetSrc16<IR::U32, true>(const InstOperand&);
template IR::F32 Translator::GetSrc16<IR::F32, false>(const InstOperand&);

// Reads a 64-bit operand from a register pair, where the operand's code names the low word and the
// next register holds the high word.
template <typename T>
T Translator::GetSrc64(const InstOperand& operand) {
    constexpr bool is_float = std::is_same_v<T, IR::F64>;
    static_assert(is_float || std::is_same_v<T, IR::U64>);
    const auto pack = [&](const IR::U32& lo, const IR::U32& hi) -> T {
        const IR::Value pair = ir.CompositeConstruct(lo, hi);
        if constexpr (is_float) {
            return ir.PackDouble2x32(pair);
        } else {
            return ir.PackUint2x32(pair);
        }
    };
    T value;
    u64 bits{};
    if (ConstBits64(operand, is_float, bits)) {
        if constexpr (is_float) {
            value = ir.Imm64(std::bit_cast<f64>(bits));
        } else {
            value = ir.Imm64(bits);
        }
    } else {
        // Each half is read in its own statement: low, then high.
        switch (operand.field) {
        case OperandField::VectorGPR: {
            const IR::U32 lo = ir.GetVectorReg(Vgpr(operand.code));
            const IR::U32 hi = ir.GetVectorReg(Vgpr(operand.code) + 1);
            value = pack(lo, hi);
            break;
        }
        case OperandField::ScalarGPR:
        case OperandField::VccLo:
        case OperandField::ExecLo: {
            // A scalar pair, VCC or EXEC: its two words (EXEC's are the
            // ballot of its lane bits).
            const auto [lo, hi] = GetMaskWords(operand);
            value = pack(lo, hi);
            break;
        }
        default:
            UNREACHABLE_MSG("Unknown 64-bit source field {}", static_cast<u32>(operand.field));
        }
    }
    if constexpr (is_float) {
        if (operand.abs) {
            value = IR::F64{ir.FPAbs(value)};
        }
        if (operand.neg) {
            value = IR::F64{ir.FPNeg(value)};
        }
    } else if (operand.abs || operand.neg) {
        // The sign of a 64-bit value is bit 63, so only the high word is changed and the low word
        // is repacked as it was. As in InputModifiers, this is a sign-bit operation and not an
        // arithmetic negation.
        const IR::Value pair = ir.UnpackUint2x32(value);
        IR::U32 hi{ir.CompositeExtract(pair, 1)};
        if (operand.abs) {
            hi = IR::U32{ir.BitwiseAnd(hi, ir.Imm32(0x7FFFFFFFu))};
        }
        if (operand.neg) {
            hi = ir.BitwiseXor(hi, ir.Imm32(0x80000000u));
        }
        value = ir.PackUint2x32(ir.CompositeConstruct(ir.CompositeExtract(pair, 0), hi));
    }
    return value;
}

template IR::U64 Translator::GetSrc64<IR::U64>(const InstOperand&);
template IR::F64 Translator::GetSrc64<IR::F64>(const InstOperand&);

// Returns the sources of the two lanes of a packed instruction. op_sel picks the register half for
// the first lane and op_sel_hi the half for the second, so with op_sel = 1 and op_sel_hi = 0 the
// halves are swapped.
template <typename T, bool is_signed>
std::pair<T, T> Translator::GetSrcPk(const InstOperand& operand) {
    constexpr bool is_float = std::is_same_v<T, IR::F32>;
    static_assert(is_float || std::is_same_v<T, IR::U32>);
    static_assert(!(is_float && is_signed));
    std::pair<T, T> lanes;
    u32 bits{};
    if (ConstBits32(operand, bits)) {
        // A constant sits in the low half and its upper half reads as zero, so a lane that selects
        // the upper half gets 0. For 1.0 with op_sel = 0 and op_sel_hi = 1 the lanes are {1.0,
        // 0.0}.
        const auto imm = [&](bool zero) -> T {
            if constexpr (is_float) {
                return ir.Imm32(zero ? 0.0f : std::bit_cast<f32>(bits));
            } else {
                return ir.Imm32(zero ? 0u : bits);
            }
        };
        lanes = {imm(operand.op_sel), imm(operand.op_sel_hi)};
    } else {
        const IR::U32 reg = PackedSourceWord(ir, operand);
        if constexpr (is_float) {
            const IR::Value pair = ir.Unpack2x16(AmdGpu::NumberFormat::Float, reg);
            lanes = {IR::F32{ir.CompositeExtract(pair, operand.op_sel ? 1 : 0)},
                     IR::F32{ir.CompositeExtract(pair, operand.op_sel_hi ? 1 : 0)}};
        } else {
            const IR::Value pair = ir.Unpack2x16(AmdGpu::NumberFormat::Uint, reg);
            // Works like the integer path of GetSrc16: bit cast the F32-typed component, then
            // extend its low 16 bits.
            const auto lane = [&](bool high) {
                const IR::U32 raw =
                    ir.BitCast<IR::U32>(IR::F32{ir.CompositeExtract(pair, high ? 1 : 0)});
                return ir.BitFieldExtract(raw, ir.Imm32(0u), ir.Imm32(16u), is_signed);
            };
            const IR::U32 low = lane(operand.op_sel);
            const IR::U32 high = lane(operand.op_sel_hi);
            lanes = {low, high};
        }
    }
    if constexpr (is_float) {
        if (operand.neg) {
            lanes.first = IR::F32{ir.FPNeg(lanes.first)};
        }
        if (operand.neg_hi) {
            lanes.second = IR::F32{ir.FPNeg(lanes.second)};
        }
    } else {
        // Packed integers are negated arithmetically, unlike in InputModifiers: 3 becomes
        // 0xFFFFFFFD. Each lane has its own flag, neg for the first and neg_hi for the second.
        if (operand.neg) {
            lanes.first = IR::U32{ir.INeg(lanes.first)};
        }
        if (operand.neg_hi) {
            lanes.second = IR::U32{ir.INeg(lanes.second)};
        }
    }
    return lanes;
}

template std::pair<IR::U32, IR::U32> Translator::GetSrcPk<IR::U32, false>(const InstOperand&);
template std::pair<IR::U32, IR::U32> Translator::GetSrcPk<IR::U32, true>(const InstOperand&);
template std::pair<IR::F32, IR::F32> Translator::GetSrcPk<IR::F32, false>(const InstOperand&);

// Reads a source that may be either a full float or a half float. op_sel_hi chooses the
// half-precision reading and op_sel then picks the half; with op_sel_hi clear the whole word is
// taken as an F32 and op_sel has no effect. The result is an F32 in both cases.
IR::F32 Translator::GetSrcMix(const InstOperand& operand) {
    IR::F32 value;
    u32 bits{};
    if (ConstBits32(operand, bits)) {
        value = ir.Imm32(std::bit_cast<f32>(bits));
    } else {
        const IR::U32 reg = PackedSourceWord(ir, operand);
        if (operand.op_sel_hi) {
            const IR::Value pair = ir.Unpack2x16(AmdGpu::NumberFormat::Float, reg);
            value = IR::F32{ir.CompositeExtract(pair, operand.op_sel ? 1 : 0)};
        } else {
            value = ir.BitCast<IR::F32>(reg);
        }
    }
    // Mixed-precision instructions carry their absolute-value bit in neg_hi.
    if (operand.neg_hi) {
        value = IR::F32{ir.FPAbs(value)};
    }
    if (operand.neg) {
        value = IR::F32{ir.FPNeg(value)};
    }
    return value;
}

// Reads a mask operand as this lane's own bit. Registers, VCC and EXEC come from the per-lane form
// of the mask, so no lane arithmetic is needed; only a constant has to be indexed by the lane
// number. GetMaskWords is the counterpart that returns the mask as two words.
IR::U1 Translator::GetSrc1(const InstOperand& operand) {
    switch (operand.field) {
    case OperandField::ScalarGPR:
        return ir.GetThreadBitScalarReg(Sgpr(operand.code));
    case OperandField::VccLo:
        return ir.GetVcc();
    case OperandField::ExecLo:
        return ir.GetExec();
    default:
        break;
    }
    // A constant is a 64-bit value (extended as a 64-bit integer operand
    // extends it); as a mask, lane n has its bit n.
    u64 bits{};
    if (!ConstBits64(operand, false, bits)) {
        UNREACHABLE_MSG("Unknown field {}", static_cast<u32>(operand.field));
    }
    // The two common masks, no lane and every lane, become plain constants and avoid the lane
    // computation below.
    if (bits == 0 || bits == ~u64{0}) {
        return ir.Imm1(bits != 0);
    }
    // Picks the word that holds the lane's bit, then the bit within it. For the constant 5, lanes
    // 0 and 2 read true; lane 34 looks at bit 2 of the high word and reads false.
    const IR::U32 lane = WaveLane();
    const IR::U32 word{ir.Select(ir.ILessThan(lane, ir.Imm32(32u), false),
                                 ir.Imm32(static_cast<u32>(bits)),
                                 ir.Imm32(static_cast<u32>(bits >> 32)))};
    const IR::U32 place{ir.BitwiseAnd(lane, ir.Imm32(31u))};
    return ir.INotEqual(ir.BitFieldExtract(word, place, ir.Imm32(1u)), ir.Imm32(0u));
}

// ---- Destinations ---------------------------------------------------------------------------

namespace {

// Output modifiers of a float result: the multiplier, then the clamp.
template <typename Float, typename Imm>
Float OutputModifiers(IR::IREmitter& ir, const InstOperand& operand, Float value, Imm multiplier) {
    // A multiplier of 0.0 stands for no multiplier and must not be multiplied in. As scaling comes
    // before the clamp, 0.75 with a multiplier of 2 gives 1.5 and then saturates to 1.0.
    if (operand.multiplier != 0.0f) {
        value = Float{ir.FPMul(value, multiplier)};
    }
    if (operand.clamp) {
        value = Float{ir.FPSaturate(value)};
    }
    return value;
}

} // namespace

// Writes a 32-bit result to the field the operand names. Output modifiers apply only to F32
// values; the clamp flag of an integer result is ignored here, so an integer instruction that
// clamps has to do so before calling.
void Translator::SetDst(const InstOperand& operand, const IR::U32F32& value) {
    IR::U32F32 result = value;
    if (IsFloat32(value.Type())) {
        result = OutputModifiers(ir, operand, IR::F32{value}, ir.Imm32(operand.multiplier));
    }
    switch (operand.field) {
    case OperandField::ScalarGPR:
        ir.SetScalarReg(Sgpr(operand.code), result);
        break;
    case OperandField::VectorGPR:
        ir.SetVectorReg(Vgpr(operand.code), result);
        break;
    case OperandField::VccLo:
        // The VCC, M0 and EXEC paths work on U32 words, so a float result is bit cast first, while
        // the general register setters accept either type.
        ir.SetVccLo(IsFloat32(result.Type()) ? ir.BitCast<IR::U32>(IR::F32{result})
                                             : IR::U32{result});
        break;
    case OperandField::VccHi:
        ir.SetVccHi(IsFloat32(result.Type()) ? ir.BitCast<IR::U32>(IR::F32{result})
                                             : IR::U32{result});
        break;
    case OperandField::M0:
        ir.SetM0(IsFloat32(result.Type()) ? ir.BitCast<IR::U32>(IR::F32{result}) : IR::U32{result});
        break;
    case OperandField::ExecLo:
    case OperandField::ExecHi: {
        // EXEC is held as the lane's bit: a word written to one half gives
        // each lane of that half (lanes 0-31 or 32-63) its bit of the word;
        // the lanes of the other half keep theirs.
        const IR::U32 word =
            IsFloat32(result.Type()) ? ir.BitCast<IR::U32>(IR::F32{result}) : IR::U32{result};
        const IR::U32 lane = WaveLane();
        const IR::U1 in_half = operand.field == OperandField::ExecLo
                                   ? ir.ILessThan(lane, ir.Imm32(32u), false)
                                   : ir.IGreaterThanEqual(lane, ir.Imm32(32u), false);
        // The bit position within the half: lane 37 uses bit 5 of a word written to the high half.
        const IR::U32 place{ir.BitwiseAnd(lane, ir.Imm32(31u))};
        const IR::U1 bit =
            ir.INotEqual(ir.BitFieldExtract(word, place, ir.Imm32(1u)), ir.Imm32(0u));
        ir.SetExec(IR::U1{ir.Select(in_half, bit, ir.GetExec())});
        break;
    }
    default:
        UNREACHABLE_MSG("Unknown field {}", static_cast<u32>(operand.field));
    }
}

// Writes a 16-bit result into one half of a register and keeps the other half by reading the
// register and inserting into it. The result arrives widened to 32 bits, as GetSrc16 delivers its
// sources.
template <bool is_signed>
void Translator::SetDst16(const InstOperand& operand, const IR::U32F32& value) {
    IR::U32 payload;
    if (IsFloat32(value.Type())) {
        // Multiplier and clamp are applied at 32-bit precision, and the value is narrowed to a
        // half float only after that.
        const IR::F32 result =
            OutputModifiers(ir, operand, IR::F32{value}, ir.Imm32(operand.multiplier));
        const IR::F16 half{ir.FPConvert(16, result)};
        payload = IR::U32{ir.UConvert(32, ir.BitCast<IR::U16>(half))};
    } else if (value.Type() == IR::Type::U32) {
        payload = IR::U32{value};
        // Saturates to the 16-bit range: signed 40000 becomes 32767 and unsigned 70000 becomes
        // 65535. Without the clamp the insert below keeps the low 16 bits, so 70000 (0x11170) is
        // stored as 0x1170.
        if (operand.clamp) {
            if constexpr (is_signed) {
                payload = ir.SClamp(payload, ir.Imm32(static_cast<s32>(-0x8000)),
                                    ir.Imm32(static_cast<s32>(0x7FFF)));
            } else {
                payload = ir.UMin(payload, ir.Imm32(0xFFFFu));
            }
        }
    } else {
        UNREACHABLE();
    }
    // op_sel on a destination selects the half that is written: bit 16 upwards if it is set, bit 0
    // upwards if not.
    const IR::U32 offset = ir.Imm32(operand.op_sel ? 16u : 0u);
    switch (operand.field) {
    case OperandField::ScalarGPR: {
        const IR::ScalarReg reg = Sgpr(operand.code);
        ir.SetScalarReg(reg,
                        ir.BitFieldInsert(ir.GetScalarReg(reg), payload, offset, ir.Imm32(16u)));
        break;
    }
    case OperandField::VectorGPR: {
        const IR::VectorReg reg = Vgpr(operand.code);
        ir.SetVectorReg(reg,
                        ir.BitFieldInsert(ir.GetVectorReg(reg), payload, offset, ir.Imm32(16u)));
        break;
    }
    default:
        UNREACHABLE();
    }
}

template void Translator::SetDst16<false>(const InstOperand&, const IR::U32F32&);
template void Translator::SetDst16<true>(const InstOperand&, const IR::U32F32&);

// Writes the per-lane form of a mask and nothing else. A result that may later be read as words,
// for example by scalar arithmetic, has to go through SetDstMask.
void Translator::SetDst1(const InstOperand& operand, const IR::U1& value) {
    switch (operand.field) {
    case OperandField::ScalarGPR:
        ir.SetThreadBitScalarReg(Sgpr(operand.code), value);
        break;
    case OperandField::ExecLo:
        ir.SetExec(value);
        break;
    case OperandField::VccLo:
        ir.SetVcc(value);
        break;
    default:
        UNREACHABLE_MSG("Unknown field {}", static_cast<u32>(operand.field));
    }
}

void Translator::SetDstMask(const InstOperand& operand, const IR::U1& value) {
    // A vector instruction runs in every lane when it writes a mask (the
    // graph leaves it unguarded): the lanes outside EXEC write 0.
    const bool to_pair =
        operand.field == OperandField::ScalarGPR || operand.field == OperandField::VccLo;
    // For a mask written to EXEC itself the value is passed on as it is and not combined with the
    // old EXEC.
    const IR::U1 bit = to_pair ? ir.LogicalAnd(value, ir.GetExec()) : value;
    SetDst1(operand, bit);
    if (!to_pair) {
        return;
    }
    // Stores the same mask a second time as two words, balloted from the bit just written, so that
    // GetMaskWords and 32-bit reads of the pair agree with what GetSrc1 returns for each lane.
    SetMaskWords(operand, WaveBallot(bit));
}

// Tells whether a 64-lane wave has to be placed onto device subgroups of another size. If not, the
// subgroup's lane number serves directly as the wave lane; if so, WaveLane, DeviceLane and
// WaveBallot all do extra work and must agree on this answer.
bool Translator::PlacesWaves() const {
    return info.l_stage == LogicalStage::Compute && profile.subgroup_size != 64;
}

// This invocation's lane in its 64-lane wave. When waves are placed, it is derived from the local
// invocation ID with x running fastest: in an 8x8x1 group, invocation (3, 2, 0) is lane 3 + 2 * 8
// = 19.
IR::U32 Translator::WaveLane() {
    if (!PlacesWaves()) {
        return ir.LaneId();
    }
    const auto& size = runtime_info.cs_info.workgroup_size;
    IR::U32 index = ir.GetAttributeU32(IR::Attribute::LocalInvocationId, 0);
    // A size of zero is treated as one, so the stride can never collapse to zero.
    u32 stride = std::max(size[0], 1u);
    for (u32 i = 1; i < 3 && stride < 64; ++i) {
        // A dimension of size one has only ID 0 and would add nothing, so no instructions are
        // emitted for it.
        if (size[i] > 1) {
            const IR::U32 id = ir.GetAttributeU32(IR::Attribute::LocalInvocationId, i);
            index = ir.IAdd(index, ir.IMul(id, ir.Imm32(stride)));
        }
        stride *= std::max(size[i], 1u);
    }
    return ir.BitwiseAnd(index, ir.Imm32(63u));
}

// Turns a wave lane into a lane of the device's subgroup by applying the distance from the current
// lane. With 32-lane subgroups, wave lane 40 sits in subgroup lane 8, so wave lane 35 is 8 + (35 -
// 40) = 3. This works only for a target in the same subgroup, with both numberings running in the
// same order.
IR::U32 Translator::DeviceLane(const IR::U32& wave_lane) {
    if (!PlacesWaves()) {
        return wave_lane;
    }
    return ir.IAdd(ir.LaneId(), ir.ISub(wave_lane, WaveLane()));
}

// Collects one bit per lane into the low and high word of a 64-bit wave mask. It backs every place
// where a mask held per lane is needed as words, such as reads of EXEC and the word copy made by
// SetDstMask.
std::pair<IR::U32, IR::U32> Translator::WaveBallot(const IR::U1& bit) {
    const IR::Value ballot = ir.Ballot(bit);
    IR::U32 lo{ir.CompositeExtract(ballot, 0)};
    IR::U32 hi{ir.CompositeExtract(ballot, 1)};
    if (!PlacesWaves()) {
        return {lo, hi};
    }
    // A subgroup of more than 64 lanes holds the wave in its first or its
    // second 64; a narrower one starts at (wave lane - subgroup lane).
    const IR::U32 lane = ir.LaneId();
    const IR::U1 second = ir.IGreaterThanEqual(lane, ir.Imm32(64u), false);
    // Ballot components 2 and 3 hold lanes 64 to 127; an invocation there takes its wave's bits
    // from them.
    lo = IR::U32{ir.Select(second, IR::U32{ir.CompositeExtract(ballot, 2)}, lo)};
    hi = IR::U32{ir.Select(second, IR::U32{ir.CompositeExtract(ballot, 3)}, hi)};
    // With 32-lane subgroups, wave lane 40 in subgroup lane 8 gives a base of 32. In a 128-lane
    // subgroup, wave lane 5 in lane 69 gives 5 - (69 & 63) = 0, and the words stay where they are.
    const IR::U32 base = ir.ISub(WaveLane(), ir.BitwiseAnd(lane, ir.Imm32(63u)));
    // Shifted as one 64-bit value so that bits can cross between the words: a base of 32 moves the
    // whole low word into the high one.
    const IR::U64 placed{ir.ShiftLeftLogical(ir.PackUint2x32(ir.CompositeConstruct(lo, hi)), base)};
    const IR::Value words = ir.UnpackUint2x32(placed);
    return {IR::U32{ir.CompositeExtract(words, 0)}, IR::U32{ir.CompositeExtract(words, 1)}};
}

// For results computed in code that also runs in lanes outside EXEC: a VGPR write keeps the old
// value in those lanes. That path bypasses SetDst, so output modifiers are not applied, and other
// destinations are written without the EXEC test.
void Translator::SetLaneDst(const InstOperand& operand, const IR::U32& value) {
    if (operand.field != OperandField::VectorGPR) {
        return SetDst(operand, value);
    }
    const IR::VectorReg reg = Vgpr(operand.code);
    ir.SetVectorReg(reg, IR::U32{ir.Select(ir.GetExec(), value, ir.GetVectorReg(reg))});
}

// Returns a 64-bit mask operand as {low, high}. Registers and VCC give their stored words, EXEC is
// balloted because only its lane bit is kept, and a constant is split: -1 gives 0xFFFFFFFF twice.
std::pair<IR::U32, IR::U32> Translator::GetMaskWords(const InstOperand& operand) {
    switch (operand.field) {
    case OperandField::ScalarGPR: {
        // A pair starting at the last register has no high word, as
        // SetMaskWords writes none.
        const IR::U32 lo = ir.GetScalarReg(Sgpr(operand.code));
        if (operand.code + 1 >= IR::NumScalarRegs) {
            return {lo, ir.Imm32(0U)};
        }
        return {lo, ir.GetScalarReg(Sgpr(operand.code) + 1)};
    }
    case OperandField::VccLo: {
        const IR::U32 lo = ir.GetVccLo();
        return {lo, ir.GetVccHi()};
    }
    case OperandField::ExecLo:
        return WaveBallot(ir.GetExec());
    default:
        break;
    }
    u64 bits{};
    if (!ConstBits64(operand, false, bits)) {
        UNREACHABLE_MSG("Unknown field {}", static_cast<u32>(operand.field));
    }
    return {ir.Imm32(static_cast<u32>(bits)), ir.Imm32(static_cast<u32>(bits >> 32))};
}

void Translator::SetMaskWords(const InstOperand& operand,
                              const std::pair<IR::U32, IR::U32>& words) {
    switch (operand.field) {
    case OperandField::ScalarGPR:
        // A pair that starts at the last scalar register is not written at all, neither its low
        // nor its high word.
        if (operand.code + 1 < IR::NumScalarRegs) {
            ir.SetScalarReg(Sgpr(operand.code), words.first);
            ir.SetScalarReg(Sgpr(operand.code) + 1, words.second);
        }
        break;
    case OperandField::VccLo:
        ir.SetVccLo(words.first);
        ir.SetVccHi(words.second);
        break;
    // Other destinations have no word form to update. SetDstMask already returns before this call
    // for EXEC, whose words are balloted on demand.
    default:
        break;
    }
}

// Splits a 64-bit result over a register pair, low word in the register the operand names and high
// word in the next. Multiplier and clamp apply to F64 values only; a U64 is stored unchanged.
void Translator::SetDst64(const InstOperand& operand, const IR::U64F64& value) {
    IR::Value pair;
    if (value.Type() == IR::Type::F64) {
        const IR::F64 result = OutputModifiers(ir, operand, IR::F64{value},
                                               ir.Imm64(static_cast<f64>(operand.multiplier)));
        pair = ir.UnpackDouble2x32(result);
    } else {
        pair = ir.UnpackUint2x32(IR::U64{value});
    }
    // Both halves come from the value already unpacked into `pair`, so writing one register cannot
    // disturb the other half.
    const auto lo = [&] { return IR::U32{ir.CompositeExtract(pair, 0)}; };
    const auto hi = [&] { return IR::U32{ir.CompositeExtract(pair, 1)}; };
    switch (operand.field) {
    case OperandField::ScalarGPR: {
        const IR::U32 high = hi();
        ir.SetScalarReg(Sgpr(operand.code) + 1, high);
        ir.SetScalarReg(Sgpr(operand.code), lo());
        break;
    }
    case OperandField::VectorGPR: {
        const IR::U32 high = hi();
        ir.SetVectorReg(Vgpr(operand.code) + 1, high);
        ir.SetVectorReg(Vgpr(operand.code), lo());
        break;
    }
    case OperandField::VccLo: {
        const IR::U32 low = lo();
        ir.SetVccLo(low);
        ir.SetVccHi(hi());
        break;
    }
    case OperandField::M0:
        break;
    default:
        UNREACHABLE();
    }
}

// Combines two lane results into one register word, the first lane in the low half. This is the
// counterpart of GetSrcPk and replaces the whole register, unlike SetDst16, which keeps the other
// half.
template <typename T, bool is_signed>
void Translator::SetDstPk(const InstOperand& operand, const std::pair<T, T>& value) {
    constexpr bool is_float = std::is_same_v<T, IR::F32>;
    static_assert(is_float || std::is_same_v<T, IR::U32>);
    T low = value.first;
    T high = value.second;
    IR::U32 packed;
    if constexpr (is_float) {
        if (operand.clamp) {
            low = IR::F32{ir.FPSaturate(low)};
            high = IR::F32{ir.FPSaturate(high)};
        }
        packed = ir.Pack2x16(AmdGpu::NumberFormat::Float, ir.CompositeConstruct(low, high));
    } else {
        if (operand.clamp) {
            // Each lane is limited to 16 bits separately before packing: a signed lane of -40000
            // becomes -32768, an unsigned lane of 70000 becomes 65535.
            const auto clamp = [&](const IR::U32& lane) -> IR::U32 {
                if constexpr (is_signed) {
                    return ir.SClamp(lane, ir.Imm32(static_cast<s32>(-0x8000)),
                                     ir.Imm32(static_cast<s32>(0x7FFF)));
                } else {
                    return ir.UMin(lane, ir.Imm32(0xFFFFu));
                }
            };
            low = clamp(low);
            high = clamp(high);
        }
        // The Uint pack takes its components typed as F32 with the integer in the bits, mirroring
        // the unpack in GetSrcPk. A numeric conversion here would store a different pattern.
        const IR::F32 low_bits = ir.BitCast<IR::F32>(low);
        const IR::F32 high_bits = ir.BitCast<IR::F32>(high);
        packed =
            ir.Pack2x16(AmdGpu::NumberFormat::Uint, ir.CompositeConstruct(low_bits, high_bits));
    }
    // The clamp has been applied to the lanes by now, and the packed word is no longer one number.
    // The copy without modifiers makes sure SetDst stores it unchanged.
    InstOperand plain = operand;
    plain.clamp = false;
    plain.multiplier = 0.0f;
    SetDst(plain, packed);
}

template void Translator::SetDstPk<IR::U32, false>(const InstOperand&,
                                                   const std::pair<IR::U32, IR::U32>&);
template void Translator::SetDstPk<IR::U32, true>(const InstOperand&,
                                                  const std::pair<IR::U32, IR::U32>&);
template void Translator::SetDstPk<IR::F32, false>(const InstOperand&,
                                                   const std::pair<IR::F32, IR::F32>&);

// ---- Fetch subroutine -----------------------------------------------------------------------

namespace {

// Writes the fetch subroutine's code words to the shader dump directory. It finds the subroutine
// through info.fetch_shader_sgpr_base, so EmitFetch has to set that field first.
void DumpFetchShader(const Info& info) {
    const std::filesystem::path dir = IR::ShaderDumpDir();
    std::error_code ec;
    // The error code overload does not throw on a file system error; if the directory could not be
    // made, the open below fails and is logged.
    std::filesystem::create_directories(dir, ec);
    // The hash is padded to 16 hex digits after the 0x, so 0xab gives
    // vs_0x00000000000000ab.fetch.bin.
    const auto path = dir / fmt::format("vs_{:#018x}.fetch.bin", info.pgm_hash);
    const std::vector<u32> code =
        ReadFetchShaderCode(GetFetchShaderCode(info, info.fetch_shader_sgpr_base));
    std::FILE* file = Common::FS::OpenStreamForWriting(path, Common::FS::WriteMode::Truncate);
    if (file == nullptr) {
        // A dump that cannot be made is skipped (a refused name was logged).
        LOG_ERROR(Common_Filesystem, "Failed to open the file at path={}, error_message={}",
                  path.string(), std::strerror(errno));
        return;
    }
    // fwrite counts whole 32-bit words here, so a partial write shows up as a count below
    // code.size().
    const bool written = std::fwrite(code.data(), sizeof(u32), code.size(), file) == code.size();
    ASSERT_MSG(std::fclose(file) == 0 && written, "Failed to write to file, error = {}",
               std::strerror(errno));
}

} // namespace

// Stands in for the call to the fetch subroutine. For each vertex attribute the subroutine would
// load, it reads the matching IR input, converts the number format, applies the destination
// swizzle and writes the VGPRs, so the rest of the program finds the registers filled as after a
// real call.
void Translator::EmitFetch(const GcnInst& inst) {
    info.has_fetch_shader = true;
    // The source register of the call is where the subroutine's address is held. It is recorded
    // before parsing because both the parser and the dump work from info.
    info.fetch_shader_sgpr_base = inst.src[0].code;
    const std::optional<FetchShaderData> data = ParseFetchShader(info);
    ASSERT(data.has_value());
    if (IR::DumpShadersEnabled() && !g_synthetic_fetch) {
        DumpFetchShader(info);
    }
    for (const VertexAttribute& attribute : data->attributes) {
        const IR::Attribute attr = IR::Attribute::Param0 + attribute.semantic;
        // Only the last descriptor word is filled in. The descriptor serves purely to decode the
        // data format, number format and component selects from it; the other words stay zero and
        // are not used as an address or size.
        AmdGpu::Buffer sharp{};
        sharp.dw[3] = AttributeFormatWord(info, attribute);
        const AmdGpu::DataFormat data_format = sharp.GetDataFormat();

        std::array<IR::Value, 4> components;
        for (u32 i = 0; i < 4; ++i) {
            components[i] = ir.GetAttribute(attr, i);
        }
        const IR::Value loaded = ir.CompositeConstruct(components);
        // Converted before the swizzle, while the components are still in loaded order. Constants
        // that the swizzle puts in are therefore not converted.
        const IR::Value converted = IR::ApplyReadNumberConversionVec4(
            ir, loaded, AmdGpu::MapNumberConversion(sharp.GetNumberFormat(), data_format));

        // The selects index the shuffle below, whose first operand is the constant vector: 0 gives
        // 0.0, 1 gives 1.0, and 4 to 7 give the loaded x, y, z and w.
        std::array<u32, 4> selects{sharp.DstSelX(), sharp.DstSelY(), sharp.DstSelZ(),
                                   sharp.DstSelW()};
        switch (data_format) {
        case AmdGpu::DataFormat::Format8:
        case AmdGpu::DataFormat::Format16:
        case AmdGpu::DataFormat::Format32:
            for (u32& select : selects) {
                // A format with one component has its data in x, so a select of w (7) is
                // redirected to x (4). Other selects stay as they are.
                select = select == 7 ? 4 : select;
            }
            break;
        case AmdGpu::DataFormat::Format11_11_10:
            // Exchanges the first and third select: {4, 5, 6, 1} becomes {6, 5, 4, 1}, so the
            // first VGPR receives the loaded z.
            std::swap(selects[0], selects[2]);
            break;
        case AmdGpu::DataFormat::Format10_10_10_2:
            // Turns the whole order round: {4, 5, 6, 7} becomes {7, 6, 5, 4}, so the first VGPR
            // receives the loaded w.
            std::reverse(selects.begin(), selects.end());
            break;
        default:
            break;
        }
        // These take shuffle indices 0 to 3, which is what places the loaded components at 4 to 7.
        // Exchanging the two shuffle operands would break every select.
        const IR::Value constants =
            ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(1.0f), ir.Imm32(0.0f), ir.Imm32(0.0f));
        const IR::Value swizzled = ir.CompositeShuffle(constants, converted, selects[0], selects[1],
                                                       selects[2], selects[3]);
        // Only the VGPRs the load writes receive a component.
        const u32 count = std::min<u32>(attribute.num_components, 4);
        for (u32 i = 0; i < count; ++i) {
            ir.SetVectorReg(static_cast<IR::VectorReg>(attribute.dest_vgpr) + static_cast<int>(i),
                            IR::F32{ir.CompositeExtract(swizzled, i)});
        }
    }
}

// ---- Structuring with the translator --------------------------------------------------------

IR::AbstractSyntaxList BuildASL(Common::ObjectPool<IR::Inst>& inst_pool,
                                Common::ObjectPool<IR::Block>& block_pool, CFG& cfg, Info& info,
                                const RuntimeInfo& runtime_info, const Profile& profile,
                                const ProfileExtras& extras) {
    // One translator serves the whole program, so scratch registers, their numbering and the
    // interpolation map are shared by all blocks.
    Translator translator{info, runtime_info, profile, extras};
    // Has to be set before the blocks are translated, since S_ENDPGM reads it when it decides
    // whether lanes outside EXEC are discarded.
    translator.valid_mask_export = EndDiscardsOutsideExec(cfg.inst_list);
    // Calls the overload that takes a translator, which does the structuring; it is not a
    // recursive call.
    return BuildASL(inst_pool, block_pool, cfg, info, translator);
}

} // namespace Shader::Gcn
