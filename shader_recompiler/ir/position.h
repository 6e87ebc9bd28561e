// One component of a vertex program's position export: Position0 is the
// position itself; the components of Position1-3 carry the outputs the
// pipeline maps to them (point size, layer, viewport, clip and cull
// distances).
#pragma once

#include <magic_enum/magic_enum.hpp>

#include "common/logging/log.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::IR {

inline void ExportPosition(IREmitter& ir, const VertexRuntimeInfo& vs_info, Attribute attribute,
                           u32 comp, const F32& value) {
    if (attribute == Attribute::Position0) {
        ir.SetAttribute(attribute, value, comp);
        return;
    }
    const u32 index = static_cast<u32>(attribute) - static_cast<u32>(Attribute::Position1);
    const Output output = vs_info.outputs[index][comp];
    const u32 number = static_cast<u32>(output);
    if (output == Output::None) {
        LOG_WARNING(Render_Recompiler, "The {} component of {} isn't mapped, skipping",
                    "xyzw"[comp], NameOf(attribute));
        return;
    }
    if (output == Output::PointSize || output == Output::RenderTargetIndex ||
        output == Output::ViewportIndex) {
        if (vs_info.rect_or_quad_list) {
            LOG_WARNING(Render,
                        "{} is exported in vertex shader but tessellation-based primitive "
                        "emulation is active. Not implemented yet.",
                        magic_enum::enum_name(output));
            return;
        }
        const Attribute target = output == Output::PointSize ? Attribute::PointSize
                                 : output == Output::RenderTargetIndex
                                     ? Attribute::RenderTargetIndex
                                     : Attribute::ViewportIndex;
        ir.SetAttribute(target, value, 0);
        return;
    }
    if (number >= static_cast<u32>(Output::CullDist0) &&
        number <= static_cast<u32>(Output::CullDist7)) {
        ir.SetAttribute(Attribute::CullDistance, value,
                        number - static_cast<u32>(Output::CullDist0));
        return;
    }
    if (number >= static_cast<u32>(Output::ClipDist0) &&
        number <= static_cast<u32>(Output::ClipDist7)) {
        ir.SetAttribute(Attribute::ClipDistance, value,
                        number - static_cast<u32>(Output::ClipDist0));
        return;
    }
    // Edge, kill and cut flags have no IR output: the component is dropped.
    LOG_WARNING(Render_Recompiler, "Unhandled output {} on attribute {}", number,
                NameOf(attribute));
}

} // namespace Shader::IR
