// Ring access elimination: the memory through which a stage hands its
// outputs to the next one on the console (the ES-GS and GS-VS rings, the
// shared memory of a local program ahead of a hull program) becomes
// attribute reads and writes. Ring accesses are the buffer accesses the
// translator marks with both slc and glc.
#include <algorithm>
#include <vector>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/frontend/copy_shader.h"
#include "shader_recompiler/ir/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/position.h"

namespace Shader::Optimization {

using IR::Inst;
using IR::Opcode;

namespace {

bool IsRingAccess(const Inst& inst) {
    const auto flags = inst.Flags<IR::BufferInstInfo>();
    return flags.slc && flags.glc;
}

// A ring offset past the last parameter names no attribute: the guest's
// layout is stopped here rather than aliasing the built-ins (and the
// per-attribute tables sized by them).
IR::Attribute Param(u32 index) {
    ASSERT_MSG(index < IR::NumParams, "Ring access at parameter {}", index);
    return static_cast<IR::Attribute>(static_cast<u32>(IR::Attribute::Param0) + index);
}

u32 ImmediateComponent(const Inst& inst, u32 comp, const char* what) {
    const IR::Value value = GetBufferAddressComponent(inst, comp);
    ASSERT_MSG(value.IsImmediate(), "Geometry ring {} of {} is not a constant", what,
               inst.GetOpcode());
    return value.Resolve().U32();
}

// A local program writes its outputs to shared memory at constant
// addresses: dword a of the record is component (a / 4) mod 4 of parameter
// a / 16.
void EliminateLocalWrites(IR::Program& program) {
    for (IR::Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            const Opcode op = inst.GetOpcode();
            if (op != Opcode::WriteSharedU32 && op != Opcode::WriteSharedU64) {
                continue;
            }
            const IR::Value address = inst.Arg(0).Resolve();
            ASSERT_MSG(address.IsImmediate(),
                       "Shared memory write of a local program at a computed address");
            const u32 base = address.U32();
            IR::IREmitter ir{inst};
            const auto write = [&](const IR::U32& dword, u32 at) {
                ir.SetAttribute(Param(at / 16), ir.BitCast<IR::F32>(dword), (at / 4) % 4);
            };
            if (op == Opcode::WriteSharedU32) {
                write(IR::U32{inst.Arg(1)}, base);
            } else {
                const IR::Value halves = ir.UnpackUint2x32(IR::U64{inst.Arg(1)});
                write(IR::U32{ir.CompositeExtract(halves, 0)}, base);
                write(IR::U32{ir.CompositeExtract(halves, 1)}, base + 4);
            }
            inst.Invalidate();
        }
    }
}

// An export program writes its vertex to the ES-GS ring: the first 16 bytes
// are the position, then one parameter per 16 bytes.
void EliminateExportStores(IR::Program& program, const RuntimeInfo& runtime_info) {
    const u32 vertex_bytes = 4 * runtime_info.es_info.esgs_item_size;
    for (IR::Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            if (inst.GetOpcode() != Opcode::StoreBufferU32 || !IsRingAccess(inst)) {
                continue;
            }
            const u32 offset = inst.Flags<IR::BufferInstInfo>().offset;
            ASSERT_MSG(offset < vertex_bytes, "Export ring store at byte {} of a {}-byte vertex",
                       offset, vertex_bytes);
            IR::IREmitter ir{inst};
            const IR::F32 value = ir.BitCast<IR::F32>(IR::U32{inst.Arg(2)});
            const IR::Attribute attribute =
                offset < 16 ? IR::Attribute::Position0 : Param(offset / 16 - 1);
            ir.SetAttribute(attribute, value, (offset / 4) % 4);
            inst.Invalidate();
        }
    }
}

// A geometry program reads its input vertices from the ES-GS ring and
// writes its output vertices to the GS-VS ring, where the copy program
// (whose loads give the map of ring offsets to attributes) reads them.
void EliminateGeometryAccesses(IR::Program& program, const RuntimeInfo& runtime_info) {
    const GeometryRuntimeInfo& gs_info = runtime_info.gs_info;
    Info& info = program.info;
    // The copy program's words, read from guest memory (an unreadable range
    // reads as no copy program).
    constexpr u64 MaxCopyProgramWords = u64{1} << 16;
    std::vector<u32> copy_words(std::min(gs_info.copy_shader_size, MaxCopyProgramWords));
    if (!ReadGuest(gs_info.copy_shader_address, copy_words.data(), copy_words.size() * 4)) {
        copy_words.clear();
    }
    info.gs_copy_data = ParseCopyShader(copy_words);
    const CopyShaderData& copy = info.gs_copy_data;

    u32 vertices = gs_info.max_output_vertices;
    if (copy.output_vertices != 0 && copy.output_vertices != vertices) {
        if (copy.output_vertices < vertices && gs_info.gs_mode == 3) {
            LOG_WARNING(Render_Vulkan, "MAX_VERT_OUT {} is larger than actual output vertices {}",
                        gs_info.max_output_vertices, copy.output_vertices);
            vertices = copy.output_vertices;
        } else {
            LOG_WARNING(Render_Vulkan,
                        "MAX_VERT_OUT {} does not match the copy shader's output vertices {}",
                        gs_info.max_output_vertices, copy.output_vertices);
        }
    }
    u32 dwords = gs_info.gs_vert_item_size;
    if (copy.num_comps != 0 && copy.num_comps > dwords) {
        LOG_WARNING(Render_Vulkan,
                    "VERT_ITEMSIZE {} is different than actual number of dwords per vertex {}",
                    gs_info.gs_vert_item_size, copy.num_comps);
        dwords = copy.num_comps;
    }

    VertexRuntimeInfo position_outputs{};
    position_outputs.outputs = gs_info.outputs;
    for (IR::Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            const Opcode op = inst.GetOpcode();
            if ((op != Opcode::LoadBufferU32 && op != Opcode::StoreBufferU32) ||
                !IsRingAccess(inst)) {
                continue;
            }
            IR::IREmitter ir{inst};
            if (op == Opcode::LoadBufferU32) {
                const bool idxen = inst.Flags<IR::BufferInstInfo>().idxen;
                const u32 vertex = ImmediateComponent(inst, idxen ? 0 : 1, "vertex") / 4;
                const u32 soffset = ImmediateComponent(inst, 2, "offset");
                const IR::Attribute attribute =
                    soffset < 1024 ? IR::Attribute::Position0 : Param(soffset / 1024 - 1);
                const IR::F32 value = ir.GetAttribute(attribute, (soffset / 256) % 4, vertex);
                inst.ReplaceUsesWith(ir.BitCast<IR::U32>(value));
                continue;
            }
            // A ring holding no vertex, or vertices of no dwords, has no
            // layout to find the output in.
            ASSERT_MSG(vertices != 0 && dwords != 0, "Geometry ring of {} vertices of {} dwords",
                       vertices, dwords);
            const IR::F32 value = ir.BitCast<IR::F32>(IR::U32{inst.Arg(2)});
            const u32 offset = inst.Flags<IR::BufferInstInfo>().offset;
            // In 64 bits: the guest's vertex count and size may make the
            // ring's modulus wrap to zero in 32.
            const u64 base = offset - offset % (4 * u64{vertices});
            // The record offset is below the 12-bit instruction offset.
            const u32 key = static_cast<u32>(base % (4 * u64{dwords} * vertices)) * 16;
            const auto it = copy.attr_map.find(key);
            ASSERT_MSG(
                it != copy.attr_map.end(),
                "Geometry ring store at byte {} has no attribute in the copy shader (key {})",
                offset, key);
            inst.Invalidate();
            const auto [attribute, comp] = it->second;
            if (attribute >= IR::Attribute::Position1 && attribute <= IR::Attribute::Position3) {
                IR::ExportPosition(ir, position_outputs, attribute, comp, value);
            } else {
                ir.SetAttribute(attribute, value, comp);
            }
        }
    }
}

} // namespace

void RingAccessElimination(IR::Program& program, const RuntimeInfo& runtime_info) {
    switch (program.info.stage) {
    case Stage::Local:
        EliminateLocalWrites(program);
        break;
    case Stage::Export:
        EliminateExportStores(program, runtime_info);
        break;
    case Stage::Geometry:
        EliminateGeometryAccesses(program, runtime_info);
        break;
    default:
        break;
    }
}

} // namespace Shader::Optimization
