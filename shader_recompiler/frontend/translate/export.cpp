// EXP: colour, depth, position and parameter exports become SetAttribute of
// the target's attribute, after the conversions the render target's format
// asks for.
#include <algorithm>
#include <bit>
#include <optional>

#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/ir/position.h"
#include "shader_recompiler/ir/reinterpret.h"

namespace Shader::Gcn {

namespace {

// Fields of an EXP control word, as ReadControl unpacks them: `enable` is bits 0-3, one per
// component; `target` is bits 4-9, so 0 to 63; `compressed` is bit 10 and `valid_mask` bit 12. A
// control of 0x10CF, for example, gives enable 15, target 12, not compressed, valid mask set.
struct ExportControl {
    u32 enable;
    u32 target;
    bool compressed;
    bool valid_mask;
};

ExportControl ReadControl(const GcnInst& inst) {
    const u32 control = static_cast<u32>(inst.control);
    return {control & 0xF, (control >> 4) & 0x3F, ((control >> 10) & 1) != 0,
            ((control >> 12) & 1) != 0};
}

// Components an uncompressed export of this format keeps.
u8 MaskFromExportFormat(u8 mask, u32 format) {
    switch (format) {
    case 1: // one 32-bit value (R)
        return mask & 1;
    case 2: // two 32-bit values (G, R)
        return mask & 3;
    // Components 0 and 3, not the first two: an enable of 15 becomes 0b1001.
    case 3: // two 32-bit values (A, R)
        return mask & 9;
    case 9: // four 32-bit values
        return mask;
    default:
        UNREACHABLE_MSG("Unimplemented uncompressed export format {}", format);
    }
}

// Number format of the 16-bit halves of a compressed export.
AmdGpu::NumberFormat NumberFormatCompressed(u32 format) {
    switch (format) {
    case 4:
        return AmdGpu::NumberFormat::Float;
    case 5:
        return AmdGpu::NumberFormat::Unorm;
    case 6:
        return AmdGpu::NumberFormat::Snorm;
    case 7:
        return AmdGpu::NumberFormat::Uint;
    case 8:
        return AmdGpu::NumberFormat::Sint;
    default:
        UNREACHABLE_MSG("Unimplemented compressed export format {}", format);
    }
}

using ExportValues = std::array<std::optional<IR::F32>, 4>;

} // namespace

bool IsValidMaskExport(const GcnInst& inst) {
    // The category has to be tested first, since other encodings give the same control bits other
    // meanings; in a DS instruction bit 12 belongs to the offset.
    return inst.category == InstCategory::Export && ReadControl(inst).valid_mask;
}

bool EndDiscardsOutsideExec(std::span<const GcnInst> program) {
    // EXEC at the end is the valid mask only while nothing writes EXEC
    // after the first valid-mask export; past such a write the end keeps
    // every lane and only the exports discard.
    const auto first = std::ranges::find_if(program, IsValidMaskExport);
    // The search starts after the export itself. A program without a valid-mask export gives
    // false, and the short circuit then keeps std::next off the end iterator.
    return first != program.end() &&
           std::none_of(std::next(first), program.end(),
                        [](const GcnInst& inst) { return inst.WritesExec(); });
}

void Translator::EmitExport(const GcnInst& inst) {
    const ExportControl control = ReadControl(inst);
    // The discard is emitted ahead of the export's own writes, and again for each valid-mask
    // export, with EXEC as it stands at that point.
    if (info.stage == Stage::Fragment && control.valid_mask) {
        ir.Discard(ir.LogicalNot(ir.GetExec()));
    }
    if (control.target <= 7) {
        return ExportRenderTarget(inst);
    }
    if (control.target == 8) {
        return ExportDepth(inst);
    }
    // Targets 10, 11 and 16-31 are reserved: they name no attribute, so
    // nothing is written for them.
    if (control.target == 10 || control.target == 11 ||
        (control.target >= 16 && control.target <= 31)) {
        return LogMissingOpcode(inst);
    }
    ASSERT_MSG(!control.compressed, "Compressed exports only supported for render targets");
    // Only targets 9, 12-15 and 32-63 get here, and the cast relies on IR::Attribute numbering
    // them as the export encoding does.
    const IR::Attribute attribute = static_cast<IR::Attribute>(control.target);
    for (u32 i = 0; i < 4; ++i) {
        if (((control.enable >> i) & 1) == 0) {
            continue;
        }
        const IR::F32 value =
            ir.GetVectorReg<IR::F32>(static_cast<IR::VectorReg>(inst.src[i].code));
        if (control.target >= 12 && control.target <= 15) {
            IR::ExportPosition(ir, runtime_info.vs_info, attribute, i, value);
        } else {
            ir.SetAttribute(attribute, value, i);
        }
    }
}

namespace {

// The exported values of a colour or depth export: compressed exports unpack
// two halves from each of the first two registers.
ExportValues GatherValues(IR::IREmitter& ir, const GcnInst& inst, u32 enable, u32 format,
                          bool compressed, bool depth) {
    // An empty entry marks a component the export does not supply; both callers skip it, leaving
    // that part of the attribute unwritten.
    ExportValues values{};
    const auto reg = [&](u32 i) {
        return ir.GetVectorReg(static_cast<IR::VectorReg>(inst.src[i].code));
    };
    if (compressed) {
        const AmdGpu::NumberFormat num_format = NumberFormatCompressed(format);
        // Bit 0 stands for both halves of the first register and bit 2 for both halves of the
        // second, so an enable of 5 yields the same four colour values as 15. Bits 1 and 3 are not
        // looked at.
        if (enable & 1) {
            const IR::Value pair = ir.Unpack2x16(num_format, reg(0));
            values[0] = IR::F32{ir.CompositeExtract(pair, 0)};
            values[1] = IR::F32{ir.CompositeExtract(pair, 1)};
        }
        if (enable & 4) {
            const IR::Value pair = ir.Unpack2x16(num_format, reg(1));
            values[2] = IR::F32{ir.CompositeExtract(pair, 0)};
            // The fourth component has no depth attribute: ExportDepth maps it to Null.
            if (!depth) {
                values[3] = IR::F32{ir.CompositeExtract(pair, 1)};
            }
        }
        return values;
    }
    const u8 mask = MaskFromExportFormat(static_cast<u8>(enable), format);
    for (u32 i = 0; i < 4; ++i) {
        if ((mask >> i) & 1) {
            values[i] = ir.GetVectorReg<IR::F32>(static_cast<IR::VectorReg>(inst.src[i].code));
        }
    }
    return values;
}

} // namespace

void Translator::ExportRenderTarget(const GcnInst& inst) {
    const ExportControl control = ReadControl(inst);
    // Recorded before the early return below, so a target counts as exported even when its format
    // is 0 or no component is enabled.
    info.mrt_mask |= static_cast<u8>(1u << control.target);

    const auto& fs = runtime_info.fs_info;
    // With dual-source blending, target 1 carries the second blend source of target 0 and so takes
    // the format of record 0. The attribute written further down still follows target 1.
    const u32 record = fs.dual_source_blend && control.target == 1 ? 0 : control.target;
    const Vulkan::ColorTargetFormat& color = fs.color_buffers[record];
    // Has to precede GatherValues, whose format tables both treat format 0 as unreachable.
    if (color.ExportFormat() == 0 || control.enable == 0) {
        return;
    }
    const ExportValues values =
        GatherValues(ir, inst, control.enable, color.ExportFormat(), control.compressed, false);

    // True only on this driver, and there only for normalised or sRGB targets with 8-bit
    // components; float and integer targets keep their values untouched.
    const bool bias = [&] {
        using AmdGpu::DataFormat;
        using AmdGpu::NumberFormat;
        const NumberFormat nf = color.NumberFormat();
        const DataFormat df = color.DataFormat();
        return profile.driver_is_kosmickrisp &&
               (nf == NumberFormat::Unorm || nf == NumberFormat::Snorm ||
                nf == NumberFormat::Srgb) &&
               (df == DataFormat::Format8 || df == DataFormat::Format8_8 ||
                df == DataFormat::Format8_8_8_8);
    }();
    const IR::Attribute attribute = IR::Attribute::RenderTarget0 + static_cast<int>(control.target);
    for (u32 i = 0; i < 4; ++i) {
        const u32 select = color.Select(i);
        // Selects 4 to 7 name exported components 0 to 3; a lower select names none, and the
        // component keeps its own place. For i = 0, select 6 reads values[2] while select 1 reads
        // values[0]. A select above 7 would index past the four values.
        const u32 source = select < 4 ? i : select - 4;
        if (!values[source]) {
            continue;
        }
        IR::F32 value =
            IR::ApplyWriteNumberConversion(ir, *values[source], color.NumberConversion());
        // Applied after the number conversion, so the subtraction acts on the value as it is
        // finally written.
        if (bias) {
            value = IR::F32{ir.FPSub(value, ir.Imm32(std::bit_cast<f32>(0x37039605u)))};
        }
        ir.SetAttribute(attribute, value, i);
    }
}

void Translator::ExportDepth(const GcnInst& inst) {
    const ExportControl control = ReadControl(inst);
    if (control.enable == 0) {
        return;
    }
    const auto& fs = runtime_info.fs_info;
    // The flags hold one bit per component, which fits only the uncompressed form: enable 15 with
    // flags 1 leaves component 0, the depth. In the compressed form bit 0 covers components 0 and
    // 1 together, so the enable passes unfiltered.
    const u32 enable = control.compressed ? control.enable : control.enable & fs.export_flags;
    const ExportValues values =
        GatherValues(ir, inst, enable, fs.z_export_format, control.compressed, true);
    constexpr std::array<IR::Attribute, 4> kTargets{IR::Attribute::Depth, IR::Attribute::StencilRef,
                                                    IR::Attribute::SampleMask, IR::Attribute::Null};
    for (u32 i = 0; i < 4; ++i) {
        if (values[i]) {
            // Each component goes to an attribute of its own, hence element 0 here, where a colour
            // export writes element i of one attribute.
            ir.SetAttribute(kTargets[i], *values[i], 0);
        }
    }
}

} // namespace Shader::Gcn
