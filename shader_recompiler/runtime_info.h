// Per-stage pipeline state that the pipeline cache hands to the shader front
// end with each program it translates.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <type_traits>

#include "common/types.h"
#include "shader_recompiler/ir/info.h"
#include "video_core/amdgpu/defs/color_target_format.h"

namespace Shader {

// What a component of a vertex program's Position1-3 exports carries.
enum class Output : u8 {
    None = 0,
    PointSize = 1,
    EdgeFlag = 2,
    KillFlag = 3,
    GsCutFlag = 4,
    RenderTargetIndex = 5,
    ViewportIndex = 6,
    CullDist0 = 7,
    CullDist1 = 8,
    CullDist2 = 9,
    CullDist3 = 10,
    CullDist4 = 11,
    CullDist5 = 12,
    CullDist6 = 13,
    CullDist7 = 14,
    ClipDist0 = 15,
    ClipDist1 = 16,
    ClipDist2 = 17,
    ClipDist3 = 18,
    ClipDist4 = 19,
    ClipDist5 = 20,
    ClipDist6 = 21,
    ClipDist7 = 22,
};

// The tessellation fields at the start of a program that runs as
// tessellation evaluation (vertex or export stage); a hull program's record
// begins with the same stride. Reading them through `te_info` is reading the
// first words of the stage's own record.
struct TessEvalRuntimeInfo {
    u32 tess_cp_stride;    // word 1 of the tessellation constants
    u32 tess_type;         // 0 isolines, 1 triangles, 2 quads
    u32 tess_topology;     // 0 points, 1 lines, 2 clockwise, 3 counter-clockwise triangles
    u32 tess_partitioning; // 0 integer, 1 pow2, 2 fractional odd, 3 fractional even
};

using StageOutputs = std::array<std::array<Output, 4>, 3>;

struct VertexRuntimeInfo {
    u32 tess_cp_stride;
    u32 tess_type;
    u32 tess_topology;
    u32 tess_partitioning;
    // Export slots of `outputs` in use.
    u32 output_count;
    // Components x, y, z, w of Position1, Position2 and Position3.
    StageOutputs outputs;
    // The primitive type is a rect list (0x11) or a quad list (0x13).
    bool rect_or_quad_list;
    // The position's depth is written in -w..w and must become 0..w (the
    // device cannot take the -1..1 clip convention).
    bool convert_depth_range;
    // Positions are written in screen space; the epilogue turns them into
    // clip space with the push data's viewport scale and offset.
    bool clip_disable;
    u8 padding0;
    u32 step_rate_0;
    u32 step_rate_1;
    // Bit j: user clip plane j (0-5) is enabled.
    u32 clip_plane_mask;
};

struct ExportRuntimeInfo {
    u32 tess_cp_stride;
    u32 tess_type;
    u32 tess_topology;
    u32 tess_partitioning;
    u32 esgs_item_size; // dwords per output vertex in the ES-GS ring
};

struct GeometryRuntimeInfo {
    u32 output_count;
    // Components x, y, z, w of Position1, Position2 and Position3.
    StageOutputs outputs;
    u32 invocation_count;
    u32 max_output_vertices;
    u32 esgs_item_size;    // dwords per input vertex in the ES-GS ring
    u32 gs_vert_item_size; // dwords per output vertex
    u32 input_primitive;   // input primitive type
    // Output primitive type per stream: 0 points, 1 line strip, 2 triangle
    // strip.
    std::array<u32, 4> output_primitives;
    u32 gs_mode;
    // The copy program: its guest address, its length in words and the hash
    // from its binary info.
    u64 copy_shader_address;
    u64 copy_shader_size;
    u64 copy_shader_hash;
    // Past the fields above, the state a geometry program needs as the last
    // stage before the rasterizer. VGT_SHADER_STAGES_EN bits 0-1 (LS_EN) are
    // not 0: hull and domain programs run before this one.
    bool tessellation;
    // Each vertex it emits takes the position fix-ups of VertexRuntimeInfo.
    bool convert_depth_range;
    bool clip_disable;
};

struct HullRuntimeInfo {
    u32 tess_cp_stride; // word 1 of the tessellation constants: output control-point bytes
    u32 input_control_points;
    u32 output_control_points; // LS/HS configuration bits 14-19
    u32 tess_type;             // 0 isolines, 1 triangles, 2 quads
    bool offchip_lds;
    std::array<u8, 3> padding0;
    // Words 0 (input control-point bytes) and 3 of the tessellation
    // constants, read when the program is translated.
    u32 tess_patch_stride;
    u32 tess_output_base;

    // A hull program that copies each input control point to its output:
    // no output area of its own, equal strides, one output control point.
    [[nodiscard]] bool IsPassthrough() const noexcept {
        return tess_output_base == 0 && tess_patch_stride == tess_cp_stride &&
               output_control_points == 1;
    }
};

struct LocalRuntimeInfo {
    u32 ls_stride; // word 0 of the tessellation constants: bytes per output vertex
};

struct ComputeRuntimeInfo {
    u32 shared_memory_size; // bytes per workgroup
    std::array<u32, 3> workgroup_size;
    std::array<bool, 3> tgid_enable; // workgroup id X, Y, Z in scalar registers
};

struct PsInput {
    u8 param_index; // the parameter the vertex stage exported (0-31)
    bool uses_default;
    bool flat;
    u8 default_index; // 0-3
};

struct FragmentRuntimeInfo {
    // Copies of the pixel shader's input enable and input address registers:
    // bits 0-6 barycentrics, 7 line stipple, 8-11 position X-W, 12 front
    // face, 13 ancillary.
    u32 input_enable;
    u32 input_address;
    // Interpolated inputs (the clip-distance attribute, when there is one,
    // takes the next index).
    u32 input_count;
    std::array<PsInput, 32> inputs;
    std::array<Vulkan::ColorTargetFormat, 8> color_buffers;
    u32 z_export_format;
    // Bit 0 depth, 1 stencil, 2 sample mask, 3 coverage to mask.
    u8 export_flags;
    bool dual_source_blend;
    // Clip distances arrive as one more input and discard the fragment: the
    // pipeline sets it to ClipDistanceAsAttribute of the draw's route.
    bool clip_distance_as_attribute;
    std::array<u8, 5> padding0;
};

// The draw state that decides whether the clip distances reach the
// fragment program as the attribute "cldist_attr0" at Location 0, every
// parameter one Location up, instead of through the ClipDistance built-in
// (the NVIDIA driver's route).
struct ClipDistanceRoute {
    bool user_clip_planes{}; // U: PA_CL_CLIP_CNTL bits 0-5 (UCP_ENA_0..5) not 0
    // D: the position exports carry a clip distance (a ClipDistN output, from
    // PA_CL_VS_OUT_CNTL bits 0-7 within an enabled vector).
    bool clip_distances{};
    bool geometry{};     // G: VGT_SHADER_STAGES_EN bit 5 (GS_EN)
    bool tessellation{}; // L != 0: VGT_SHADER_STAGES_EN bits 0-1 (LS_EN) not 0
};

// The one rule both sides follow. The pipeline fills the fragment stage's
// `clip_distance_as_attribute` with it; the last stage before the rasterizer
// (a vertex or domain program without a geometry program, else the
// geometry program) applies it to LastStageClipDistanceRoute. With G set U
// does not matter, so a geometry program needs only D and L.
[[nodiscard]] constexpr bool ClipDistanceAsAttribute(bool driver_is_nvidia,
                                                     const ClipDistanceRoute& route) {
    const bool u = route.user_clip_planes;
    const bool d = route.clip_distances;
    const bool g = route.geometry;
    const bool l = route.tessellation;
    return driver_is_nvidia && ((u && d && (!g || !l)) || (u && !d && !g) || (!u && d && !l));
}

// Whether any component of the output groups is a clip distance.
[[nodiscard]] constexpr bool CarriesClipDistance(const StageOutputs& outputs) {
    for (const auto& group : outputs) {
        for (const Output output : group) {
            if (output >= Output::ClipDist0 && output <= Output::ClipDist7) {
                return true;
            }
        }
    }
    return false;
}

// What one stage needs of the draw or dispatch: a header common to every
// stage, then the record of the stage. Stored raw with every compiled
// permutation, so the layout is fixed and every unused byte is zero (value
// initialisation zeroes all of it; the pipeline zero-fills before a fill).
struct RuntimeInfo {
    Stage stage{};
    u32 user_data_count{};
    u32 input_vgpr_count{}; // vertex, export and local programs: 0-3
    u32 allocated_vgpr_count{};
    // Float mode of the program resource register: denormals 0 flush, 3
    // keep; rounding 0 nearest even, 3 toward zero.
    u32 denorm_mode32{};
    u32 denorm_mode64{};
    u32 round_mode32{};
    u32 round_mode64{};
    union {
        // The largest record first: its initialiser zeroes the whole union.
        FragmentRuntimeInfo fs_info{};
        VertexRuntimeInfo vs_info;
        TessEvalRuntimeInfo te_info;
        ExportRuntimeInfo es_info;
        GeometryRuntimeInfo gs_info;
        HullRuntimeInfo hs_info;
        LocalRuntimeInfo ls_info;
        ComputeRuntimeInfo cs_info;
    };

    // Whether two records select the same compiled code, decided by this
    // record's stage (see the definition).
    [[nodiscard]] bool operator==(const RuntimeInfo& other) const;
};
static_assert(std::is_trivially_copyable_v<RuntimeInfo>);
static_assert(sizeof(RuntimeInfo) == 248);
static_assert(offsetof(RuntimeInfo, user_data_count) == 4);
static_assert(offsetof(RuntimeInfo, round_mode64) == 28);
static_assert(offsetof(RuntimeInfo, fs_info) == 32);
static_assert(offsetof(RuntimeInfo, fs_info.input_count) == 40);
static_assert(offsetof(RuntimeInfo, fs_info.inputs) == 44);
static_assert(offsetof(RuntimeInfo, fs_info.color_buffers) == 172);
static_assert(offsetof(RuntimeInfo, fs_info.z_export_format) == 236);
static_assert(offsetof(RuntimeInfo, fs_info.export_flags) == 240);
static_assert(offsetof(RuntimeInfo, fs_info.dual_source_blend) == 241);
static_assert(offsetof(RuntimeInfo, fs_info.clip_distance_as_attribute) == 242);
static_assert(offsetof(RuntimeInfo, vs_info.output_count) == 48);
static_assert(offsetof(RuntimeInfo, vs_info.outputs) == 52);
static_assert(offsetof(RuntimeInfo, vs_info.rect_or_quad_list) == 64);
static_assert(offsetof(RuntimeInfo, vs_info.clip_disable) == 66);
static_assert(offsetof(RuntimeInfo, vs_info.step_rate_0) == 68);
static_assert(offsetof(RuntimeInfo, vs_info.clip_plane_mask) == 76);
static_assert(offsetof(RuntimeInfo, es_info.esgs_item_size) == 48);
static_assert(offsetof(RuntimeInfo, gs_info.outputs) == 36);
static_assert(offsetof(RuntimeInfo, gs_info.invocation_count) == 48);
static_assert(offsetof(RuntimeInfo, gs_info.input_primitive) == 64);
static_assert(offsetof(RuntimeInfo, gs_info.output_primitives) == 68);
static_assert(offsetof(RuntimeInfo, gs_info.gs_mode) == 84);
static_assert(offsetof(RuntimeInfo, gs_info.copy_shader_address) == 88);
static_assert(offsetof(RuntimeInfo, gs_info.copy_shader_size) == 96);
static_assert(offsetof(RuntimeInfo, gs_info.copy_shader_hash) == 104);
static_assert(offsetof(RuntimeInfo, hs_info.input_control_points) == 36);
static_assert(offsetof(RuntimeInfo, hs_info.offchip_lds) == 48);
static_assert(offsetof(RuntimeInfo, hs_info.tess_patch_stride) == 52);
static_assert(offsetof(RuntimeInfo, hs_info.tess_output_base) == 56);
static_assert(offsetof(RuntimeInfo, cs_info.workgroup_size) == 36);
static_assert(offsetof(RuntimeInfo, cs_info.tgid_enable) == 48);
static_assert(offsetof(RuntimeInfo, te_info.tess_partitioning) == 44);

// The route as a program of `stage` running as `l_stage` sees it, when it is
// the last stage before the rasterizer; nullopt for any other program (hull,
// local, export, fragment, compute). A vertex-stage program runs last only
// when no geometry program follows; a geometry program always runs last.
[[nodiscard]] constexpr std::optional<ClipDistanceRoute>
LastStageClipDistanceRoute(Stage stage, LogicalStage l_stage, const RuntimeInfo& info) {
    if (stage == Stage::Vertex &&
        (l_stage == LogicalStage::Vertex || l_stage == LogicalStage::TessellationEval)) {
        return ClipDistanceRoute{info.vs_info.clip_plane_mask != 0,
                                 CarriesClipDistance(info.vs_info.outputs), false,
                                 l_stage == LogicalStage::TessellationEval};
    }
    if (stage == Stage::Geometry && l_stage == LogicalStage::Geometry) {
        return ClipDistanceRoute{false, CarriesClipDistance(info.gs_info.outputs), true,
                                 info.gs_info.tessellation};
    }
    return std::nullopt;
}

} // namespace Shader
