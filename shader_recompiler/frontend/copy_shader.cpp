// Geometry copy shader: a walk over the decoded instructions that tracks the
// scalar registers set to constants, the ring offset each VGPR was loaded
// from, and the export of each loaded VGPR.
#include <algorithm>
#include <array>
#include <iterator>

#include "common/assert.h"
#include "shader_recompiler/frontend/copy_shader.h"
#include "shader_recompiler/frontend/decode.h"

namespace Shader {

namespace {

using Gcn::OperandField;

constexpr u32 kUnknown = 0xFFFFFFFF;

s32 SignedImm16(const Gcn::GcnInst& inst) {
    return static_cast<s16>(static_cast<u16>(inst.control & 0xFFFF));
}

// The value of an inline positive integer operand.
u32 PositiveConst(const Gcn::InstOperand& operand) {
    ASSERT(operand.field == OperandField::SignedConstIntPos);
    return operand.code - 128;
}

} // namespace

CopyShaderData ParseCopyShader(std::span<const u32> code) {
    ASSERT_MSG(!code.empty() && code[0] == 0xBEEB03FF,
               "First instruction is not s_mov_b32 vcc_hi, #imm");
    std::array<u32, 256> sgprs;
    sgprs.fill(kUnknown);
    std::array<u32, 64> offsets;
    offsets.fill(kUnknown);
    u32 last_target = 12;
    CopyShaderData data{};

    Gcn::GcnCodeSlice slice{code};
    Gcn::GcnDecodeContext decoder;
    while (!slice.atEnd()) {
        const Gcn::GcnInst inst = decoder.decodeInstruction(slice);
        switch (inst.opcode) {
        case Gcn::Opcode::S_MOV_B32:
            sgprs[inst.dst[0].code & 0xFF] = inst.src[0].code;
            break;
        case Gcn::Opcode::S_MOVK_I32:
            sgprs[inst.dst[0].code & 0xFF] = static_cast<u32>(SignedImm16(inst));
            break;
        case Gcn::Opcode::S_ADDK_I32:
            sgprs[inst.dst[0].code & 0xFF] += static_cast<u32>(SignedImm16(inst));
            break;
        case Gcn::Opcode::S_LSHL_B32:
            sgprs[inst.dst[0].code & 0xFF] = PositiveConst(inst.src[0])
                                             << (PositiveConst(inst.src[1]) % 32);
            break;
        case Gcn::Opcode::S_BFM_B32: {
            const u32 count = PositiveConst(inst.src[0]) % 32;
            const u32 shift = PositiveConst(inst.src[1]) % 32;
            sgprs[inst.dst[0].code & 0xFF] = ((1u << count) - 1) << shift;
            break;
        }
        case Gcn::Opcode::BUFFER_LOAD_DWORD: {
            const u32 vgpr = inst.src[1].code;
            ASSERT_MSG(vgpr < offsets.size(), "offsets array for geometry shaders is too short");
            u32 offset = static_cast<u32>(inst.control & 0xFFF);
            if (inst.src[3].field != OperandField::ConstZero) {
                const u32 soffset = sgprs[inst.src[3].code & 0xFF];
                ASSERT(soffset != kUnknown);
                offset += soffset;
            }
            offsets[vgpr] = offset;
            ++data.num_comps;
            break;
        }
        case Gcn::Opcode::EXP: {
            const u32 target = static_cast<u32>(inst.control >> 4) & 0x3F;
            for (u32 i = 0; i < inst.src_count && i < 4; ++i) {
                if (((inst.control >> i) & 1) == 0) {
                    continue;
                }
                const u32 vgpr = inst.src[i].code;
                const u32 offset = vgpr < offsets.size() ? offsets[vgpr] : kUnknown;
                if (offset == kUnknown) {
                    continue;
                }
                data.attr_map[offset] = {static_cast<IR::Attribute>(target), i};
                last_target = std::max(last_target, target);
            }
            break;
        }
        default:
            break;
        }
    }
    if (last_target > 15) {
        // Parameters are targets 32 and up; anything between them and the
        // positions counts no parameter.
        data.num_attrs = last_target >= 32 ? last_target - 31 : 0;
        // The ring stride: the distance of the first two offsets, in
        // vertices of 64 bytes. A single entry has no stride; it stays 0.
        if (data.attr_map.size() >= 2) {
            const auto first = data.attr_map.begin();
            data.output_vertices = (std::next(first)->first - first->first) / 64;
        }
    }
    return data;
}

} // namespace Shader
