// User clip planes of a vertex program: each enabled plane's distance is the
// dot product of the written position with the plane, read from the
// clip-planes buffer the pipeline binds, and written as a clip distance.
#include <algorithm>
#include <array>
#include <optional>

#include "common/logging/log.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

namespace {

// Mask bits from 6 up are ignored, since the loop over the planes ends here.
constexpr u32 NumClipPlanes = 6;

// The clip-planes entry: six planes of four floats, contents bound by the
// pipeline.
BufferResource ClipPlanesBuffer() {
    BufferResource buffer{};
    buffer.sharp_idx = 0;
    buffer.used_types = IR::Type::F32;
    // The third word is the size in bytes: 6 planes * 4 floats * 4 bytes = 96.
    buffer.inline_cbuf = {1u, 0u, NumClipPlanes * 4 * sizeof(f32), 0u};
    buffer.buffer_type = BufferType::ClipPlanes;
    return buffer;
}

// Relies on the eight ClipDist enumerators being consecutive, as IsCullDistance does for its own.
bool IsClipDistance(Output output) {
    return output >= Output::ClipDist0 && output <= Output::ClipDist7;
}

bool IsCullDistance(Output output) {
    return output >= Output::CullDist0 && output <= Output::CullDist7;
}

} // namespace

void LowerUserClipPlanes(IR::Program& program, const RuntimeInfo& runtime_info) {
    Info& info = program.info;
    if (info.stage != Stage::Vertex) {
        return;
    }
    auto it = std::ranges::find_if(info.buffers, [](const BufferResource& buffer) {
        return buffer.buffer_type == BufferType::ClipPlanes;
    });
    // The entry is added before the plane mask is looked at, so a vertex program has this buffer
    // in its list whether or not planes are enabled. An entry already there is reused. The
    // iterator is taken again because push_back may move the storage.
    if (it == info.buffers.end()) {
        info.buffers.push_back(ClipPlanesBuffer());
        it = info.buffers.end() - 1;
    }
    const u32 handle = static_cast<u32>(it - info.buffers.begin());
    const auto& vs = runtime_info.vs_info;
    if (vs.clip_plane_mask == 0) {
        return;
    }
    const u32 slots = std::min<u32>(vs.output_count, static_cast<u32>(vs.outputs.size()));
    for (u32 slot = 0; slot < slots; ++slot) {
        // One clip distance exported by the program is enough to leave all planes out, as both
        // would write the same outputs.
        if (std::ranges::any_of(vs.outputs[slot], IsClipDistance)) {
            LOG_WARNING(Render_Vulkan,
                        "Skipping user clip plane lowering: shader {:#x} exports its own clip "
                        "distances",
                        info.pgm_hash);
            return;
        }
    }
    std::array<std::optional<IR::Value>, 4> position;
    IR::Block* insert_block = nullptr;
    IR::Block::iterator insert_point;
    for (IR::Block* const block : program.blocks) {
        for (auto inst = block->begin(); inst != block->end(); ++inst) {
            if (inst->GetOpcode() != IR::Opcode::SetAttribute ||
                inst->Arg(0).Attribute() != IR::Attribute::Position0) {
                continue;
            }
            // A later write of the same component replaces the earlier one, in the order the
            // blocks are listed.
            position[inst->Arg(2).U32() & 3] = inst->Arg(1);
            insert_block = block;
            // The new code goes right after the last position write found, so that it follows the
            // writes whose values it uses.
            insert_point = std::next(inst);
        }
    }
    // The dot product needs x, y, z and w; if one is never written, no distance is emitted.
    if (!std::ranges::all_of(position, [](const auto& comp) { return comp.has_value(); })) {
        return;
    }
    IR::IREmitter ir{*insert_block, insert_point};
    const IR::F32 x{*position[0]};
    const IR::F32 y{*position[1]};
    const IR::F32 z{*position[2]};
    const IR::F32 w{*position[3]};
    // A vertex carries at most 8 clip and cull distances in all: planes
    // beyond the room the program's own cull distances leave are not
    // lowered.
    u32 culls = 0;
    for (u32 slot = 0; slot < slots; ++slot) {
        culls += static_cast<u32>(std::ranges::count_if(vs.outputs[slot], IsCullDistance));
    }
    u32 room = culls < 8 ? 8 - culls : 0;
    // Only enabled planes use up room. With 6 cull distances and mask 0b1011, planes 0 and 1 take
    // the two places, and plane 3 gives the warning and ends the loop.
    for (u32 plane = 0; plane < NumClipPlanes; ++plane) {
        if (((vs.clip_plane_mask >> plane) & 1) == 0) {
            continue;
        }
        if (room == 0) {
            LOG_WARNING(Render_Vulkan,
                        "Shader {:#x}: user clip planes from {} on are not applied; its {} cull "
                        "distances leave no room",
                        info.pgm_hash, plane, culls);
            break;
        }
        --room;
        // The address counts floats, not bytes: plane 2 starts at element 8.
        const IR::Value coeffs = ir.LoadBufferF32(4, ir.Imm32(handle), ir.Imm32(plane * 4), {});
        const auto c = [&](size_t i) { return IR::F32{ir.CompositeExtract(coeffs, i)}; };
        // Accumulates x*c0 + y*c1 + z*c2 + w*c3, one term per step.
        IR::F32 distance{ir.FPMul(x, c(0))};
        distance = IR::F32{ir.FPFma(y, c(1), distance)};
        distance = IR::F32{ir.FPFma(z, c(2), distance)};
        distance = IR::F32{ir.FPFma(w, c(3), distance)};
        // The output index is the plane's own number, so disabled planes leave gaps: a mask with
        // only bit 3 set writes distance 3.
        ir.SetAttribute(IR::Attribute::ClipDistance, distance, plane);
    }
}

} // namespace Shader::Optimization
