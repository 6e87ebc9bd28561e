#include "shader_recompiler/runtime_info.h"

#include <bit>
#include <cstddef>
#include <cstring>

namespace Shader {

namespace {

// Bits 0-16 of the packed word (the format fields) and the selects; the zero
// byte and the word's unused bits are not compared. Compared as one
// little-endian 8-byte word: bytes 0-2 are the packed word, 3-6 the selects.
bool SameColorTarget(const Vulkan::ColorTargetFormat& a, const Vulkan::ColorTargetFormat& b) {
    static_assert(sizeof(Vulkan::ColorTargetFormat) == 8 &&
                  offsetof(Vulkan::ColorTargetFormat, swizzle) == 3 &&
                  std::endian::native == std::endian::little);
    constexpr u64 FormatBits = (u64{1} << 17) - 1;
    constexpr u64 SelectBits = u64{0xFFFFFFFF} << 24;
    u64 x, y;
    std::memcpy(&x, &a, sizeof(x));
    std::memcpy(&y, &b, sizeof(y));
    return ((x ^ y) & (FormatBits | SelectBits)) == 0;
}

// An interpolated input's four one-byte fields, as one word (a bool is
// stored as 0 or 1, so equal words are equal fields).
bool SamePsInput(const PsInput& a, const PsInput& b) {
    static_assert(sizeof(PsInput) == 4);
    u32 x, y;
    std::memcpy(&x, &a, sizeof(x));
    std::memcpy(&y, &b, sizeof(y));
    return x == y;
}

// Export slots hold one-byte enumerators and no padding.
bool SameOutputs(const StageOutputs& a, const StageOutputs& b) {
    static_assert(sizeof(StageOutputs) == 12);
    return std::memcmp(&a, &b, sizeof(StageOutputs)) == 0;
}

bool SameTessEval(const TessEvalRuntimeInfo& a, const TessEvalRuntimeInfo& b) {
    return a.tess_cp_stride == b.tess_cp_stride && a.tess_type == b.tess_type &&
           a.tess_topology == b.tess_topology && a.tess_partitioning == b.tess_partitioning;
}

} // namespace

bool RuntimeInfo::operator==(const RuntimeInfo& other) const {
    // The user-data count decides which scalar registers the program reads
    // as user data, so what its translation flattens and binds: records of
    // two counts never select one compiled program, at any stage.
    if (static_cast<u32>(stage) < MaxStageTypes && user_data_count != other.user_data_count) {
        return false;
    }
    switch (stage) {
    case Stage::Fragment: {
        const FragmentRuntimeInfo& x = fs_info;
        const FragmentRuntimeInfo& y = other.fs_info;
        if (x.input_enable != y.input_enable || x.input_address != y.input_address ||
            x.input_count != y.input_count || x.z_export_format != y.z_export_format ||
            x.export_flags != y.export_flags || x.dual_source_blend != y.dual_source_blend ||
            x.clip_distance_as_attribute != y.clip_distance_as_attribute) {
            return false;
        }
        for (u32 i = 0; i < x.input_count && i < x.inputs.size(); ++i) {
            if (!SamePsInput(x.inputs[i], y.inputs[i])) {
                return false;
            }
        }
        for (u32 i = 0; i < x.color_buffers.size(); ++i) {
            if (!SameColorTarget(x.color_buffers[i], y.color_buffers[i])) {
                return false;
            }
        }
        return true;
    }
    case Stage::Vertex: {
        const VertexRuntimeInfo& x = vs_info;
        const VertexRuntimeInfo& y = other.vs_info;
        return SameTessEval(te_info, other.te_info) && x.output_count == y.output_count &&
               SameOutputs(x.outputs, y.outputs) && x.rect_or_quad_list == y.rect_or_quad_list &&
               x.convert_depth_range == y.convert_depth_range && x.clip_disable == y.clip_disable &&
               x.step_rate_0 == y.step_rate_0 && x.step_rate_1 == y.step_rate_1 &&
               x.clip_plane_mask == y.clip_plane_mask;
    }
    case Stage::Geometry: {
        // The item sizes, the mode and the copy program's address and size
        // do not change the code; the last-stage state past the fields does.
        const GeometryRuntimeInfo& x = gs_info;
        const GeometryRuntimeInfo& y = other.gs_info;
        return x.output_count == y.output_count && SameOutputs(x.outputs, y.outputs) &&
               x.invocation_count == y.invocation_count &&
               x.max_output_vertices == y.max_output_vertices &&
               x.input_primitive == y.input_primitive &&
               x.output_primitives == y.output_primitives &&
               x.copy_shader_hash == y.copy_shader_hash && x.tessellation == y.tessellation &&
               x.convert_depth_range == y.convert_depth_range && x.clip_disable == y.clip_disable;
    }
    case Stage::Export:
        return SameTessEval(te_info, other.te_info) &&
               es_info.esgs_item_size == other.es_info.esgs_item_size;
    case Stage::Hull: {
        const HullRuntimeInfo& x = hs_info;
        const HullRuntimeInfo& y = other.hs_info;
        return x.tess_cp_stride == y.tess_cp_stride &&
               x.input_control_points == y.input_control_points &&
               x.output_control_points == y.output_control_points && x.tess_type == y.tess_type &&
               x.offchip_lds == y.offchip_lds && x.tess_patch_stride == y.tess_patch_stride &&
               x.tess_output_base == y.tess_output_base;
    }
    case Stage::Local:
        return ls_info.ls_stride == other.ls_info.ls_stride;
    case Stage::Compute: {
        const ComputeRuntimeInfo& x = cs_info;
        const ComputeRuntimeInfo& y = other.cs_info;
        return x.workgroup_size == y.workgroup_size && x.tgid_enable == y.tgid_enable &&
               x.shared_memory_size == y.shared_memory_size;
    }
    }
    return true;
}

} // namespace Shader
