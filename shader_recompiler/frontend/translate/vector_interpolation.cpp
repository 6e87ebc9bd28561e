// Vector interpolation (VINTRP): V_INTERP_P1_F32, V_INTERP_P2_F32 and
// V_INTERP_MOV_F32 of fragment programs.
//
// By default the device interpolates: P1 emits nothing, P2 reads the
// interpolated input and records in Info how it is interpolated (from the
// barycentric input its J register carries). With the profile's manual
// interpolation, P1 and P2 compute p0 + (p1 - p0) * I + (p2 - p0) * J from
// the three per-vertex values. An input that takes its default value
// (flat or not) reads its constant in all three, and reads no parameter.
// These handlers alone write the per-input interpolation records of Info.
#include <array>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

namespace {

// Interpolation codes of Info::fs_interpolation.
constexpr u8 kSmooth = 1;
constexpr u8 kNoPerspective = 2;
constexpr u8 kPerVertex = 3;
constexpr u8 kFlat = 4;
constexpr u8 kCentre = 0;
constexpr u8 kCentroid = 5;
constexpr u8 kSample = 6;

// Constant values of an input that takes its default (SPI_PS_INPUT_CNTL
// DEFAULT_VAL), by row and component.
constexpr std::array<std::array<f32, 4>, 4> kDefaultValues{{
    {0.0f, 0.0f, 0.0f, 0.0f},
    {0.0f, 0.0f, 0.0f, 1.0f},
    {1.0f, 1.0f, 1.0f, 0.0f},
    {1.0f, 1.0f, 1.0f, 1.0f},
}};

// The value an input that takes its default reads, flat or not: its
// parameter index means nothing then.
f32 DefaultValue(const PsInput& input, u32 chan) {
    return kDefaultValues[input.default_index & 3][chan];
}

u32 AttrChan(const GcnInst& inst) {
    return (inst.control >> 8) & 3;
}
u32 Attr(const GcnInst& inst) {
    return (inst.control >> 10) & 0x3F;
}

Interpolation GetInterpolation(IR::Attribute attribute, u32 vgpr) {
    switch (attribute) {
    case IR::Attribute::BaryCoordNoPersp:
        return {kNoPerspective, kCentre};
    case IR::Attribute::BaryCoordNoPerspCentroid:
        return {kNoPerspective, kCentroid};
    case IR::Attribute::BaryCoordNoPerspSample:
        return {kNoPerspective, kSample};
    case IR::Attribute::BaryCoordSmooth:
        return {kSmooth, kCentre};
    case IR::Attribute::BaryCoordSmoothCentroid:
        return {kSmooth, kCentroid};
    case IR::Attribute::BaryCoordSmoothSample:
        return {kSmooth, kSample};
    case IR::Attribute::BaryCoordPullModel:
        UNREACHABLE_MSG("Unhandled barycentric attribute {} (J register v{})",
                        IR::NameOf(attribute), vgpr);
    default:
        // Attribute 0 stands for "none" in the table of entry registers:
        // naming it would name a render target.
        UNREACHABLE_MSG("Unhandled barycentric attribute none (J register v{} carries no "
                        "barycentric input)",
                        vgpr);
    }
}

} // namespace

void Translator::EmitVectorInterpolation(const GcnInst& inst) {
    // Only a fragment program has inputs to interpolate and barycentrics in
    // its entry registers.
    if (info.stage != Stage::Fragment) {
        LOG_ERROR(Render_Recompiler, "{}: interpolation outside a fragment program",
                  NameOf(inst.opcode));
        info.translation_failed = true;
        return;
    }
    switch (inst.opcode) {
    case Opcode::V_INTERP_P1_F32:
        return V_INTERP_P1_F32(inst);
    case Opcode::V_INTERP_P2_F32:
        return V_INTERP_P2_F32(inst);
    case Opcode::V_INTERP_MOV_F32:
        return V_INTERP_MOV_F32(inst);
    default:
        return LogMissingOpcode(inst);
    }
}

void Translator::V_INTERP_P1_F32(const GcnInst& inst) {
    if (!profile.needs_manual_interpolation) {
        return;
    }
    const u32 attr_index = Attr(inst);
    const IR::Attribute attr = IR::Attribute::Param0 + static_cast<int>(attr_index);
    const PsInput& input = runtime_info.fs_info.inputs[attr_index % 32];
    if (input.uses_default) {
        return;
    }
    const u32 chan = AttrChan(inst);
    const IR::F32 p0 = ir.GetAttribute(attr, chan, 0);
    const IR::F32 p1 = ir.GetAttribute(attr, chan, 1);
    const IR::F32 i = GetSrc<IR::F32>(inst.src[0]);
    SetDst(inst.dst[0], IR::F32{ir.FPFma(ir.FPSub(p1, p0), i, p0)});
}

void Translator::V_INTERP_P2_F32(const GcnInst& inst) {
    const u32 attr_index = Attr(inst);
    const IR::Attribute attr = IR::Attribute::Param0 + static_cast<int>(attr_index);
    const PsInput& input = runtime_info.fs_info.inputs[attr_index % 32];
    const u32 chan = AttrChan(inst);
    if (input.uses_default) {
        return SetDst(inst.dst[0], ir.Imm32(DefaultValue(input, chan)));
    }
    ASSERT(!input.flat);
    Interpolation& record = info.fs_interpolation[attr_index];
    if (profile.needs_manual_interpolation) {
        const IR::F32 p0 = ir.GetAttribute(attr, chan, 0);
        const IR::F32 p2 = ir.GetAttribute(attr, chan, 2);
        const IR::F32 j = GetSrc<IR::F32>(inst.src[0]);
        const IR::F32 partial = GetSrc<IR::F32>(inst.dst[0]);
        const IR::F32 result{ir.FPFma(ir.FPSub(p2, p0), j, partial)};
        record.primary = kPerVertex;
        return SetDst(inst.dst[0], result);
    }
    // The table of barycentric inputs covers v0-v15; a J register past it
    // carries none.
    record = GetInterpolation(InterpAttributeOf(inst.src[0].code), inst.src[0].code);
    SetDst(inst.dst[0], ir.GetAttribute(attr, chan, 0));
}

void Translator::V_INTERP_MOV_F32(const GcnInst& inst) {
    const u32 attr_index = Attr(inst);
    const IR::Attribute attr = IR::Attribute::Param0 + static_cast<int>(attr_index);
    const PsInput& input = runtime_info.fs_info.inputs[attr_index % 32];
    const u32 sel = inst.src[0].code;
    // The selector is P10 (0), P20 (1) or P0 (2); the other codes name no
    // parameter.
    if (sel > 2) {
        LOG_ERROR(Render_Recompiler, "{}: parameter selector {} names no parameter",
                  NameOf(inst.opcode), sel);
        info.translation_failed = true;
        return;
    }
    if (input.uses_default) {
        // Every vertex of the primitive has the constant.
        return SetDst(inst.dst[0], ir.Imm32(DefaultValue(input, AttrChan(inst))));
    }
    ASSERT(input.flat || sel == 2);
    Interpolation& record = info.fs_interpolation[attr_index];
    u32 index = 0;
    if (profile.supports_explicit_vertex_parameter ||
        profile.supports_fragment_shader_barycentric) {
        record.primary = kPerVertex;
        index = (sel + 1) % 3;
    } else {
        record.primary = kFlat;
    }
    SetDst(inst.dst[0], ir.GetAttribute(attr, AttrChan(inst), index));
}

} // namespace Shader::Gcn
