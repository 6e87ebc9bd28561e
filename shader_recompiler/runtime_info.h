// Per-stage pipeline state that the pipeline cache hands to the shader front
// end with each program it translates.
#pragma once

#include <array>
#include <optional>
#include <span>

#include "common/types.h"
#include "shader_recompiler/ir/info.h"
#include "video_core/amdgpu/number_conversion.h"
#include "video_core/amdgpu/pixel_format.h"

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

struct VertexRuntimeInfo {
    u32 step_rate_0{};
    u32 step_rate_1{};
    // Components x, y, z, w of Position1, Position2 and Position3.
    std::array<std::array<Output, 4>, 3> outputs{};
    // Export slots of `outputs` in use.
    u32 num_outputs{};
    // Bit j: user clip plane j (0-5) is enabled.
    u32 clip_plane_enables{};
    bool tess_emulated_primitive{};
    // The position's depth is written in -w..w and must become 0..w (the
    // device cannot take the -1..1 clip convention).
    bool convert_depth_range{};
    // Positions are written in screen space; the epilogue turns them into
    // clip space with the push data's viewport scale and offset.
    bool clip_disable{};
};

struct HullRuntimeInfo {
    bool offchip_lds_enable{};
    u32 num_input_control_points{};
    u32 num_output_control_points{}; // LS/HS configuration bits 14-19
    u32 tess_type{};                 // 0 isolines, 1 triangles, 2 quads
    // Words 0 (input control-point bytes), 1 (output control-point bytes)
    // and 3 of the tessellation constants, read when the program is
    // translated.
    u32 tess_constant0{};
    u32 tess_constant1{};
    u32 tess_constant3{};

    // A hull program that copies each input control point to its output:
    // no output area of its own, equal strides, one output control point.
    [[nodiscard]] bool IsPassthrough() const noexcept {
        return tess_constant3 == 0 && tess_constant0 == tess_constant1 &&
               num_output_control_points == 1;
    }
};

// A program that runs as tessellation evaluation (on the vertex or export
// stage).
struct TessEvalRuntimeInfo {
    u32 hs_output_cp_stride{}; // word 1 of the tessellation constants
    u32 tess_type{};           // 0 isolines, 1 triangles, 2 quads
    u32 tess_topology{};       // 0 points, 1 lines, 2 clockwise, 3 counter-clockwise triangles
    u32 tess_partitioning{};   // 0 integer, 1 pow2, 2 fractional odd, 3 fractional even
};

struct LocalRuntimeInfo {
    u32 ls_stride{}; // word 0 of the tessellation constants: bytes per output vertex
};

struct ExportRuntimeInfo {
    u32 vertex_data_size{}; // dwords per output vertex in the ES-GS ring
};

struct GeometryRuntimeInfo {
    u32 in_primitive{}; // input primitive type
    // VGT_SHADER_STAGES_EN bits 0-1 (LS_EN) are not 0: hull and domain
    // programs run before this one.
    bool tessellation{};
    std::span<const u32> copy_shader_code;
    u64 copy_shader_hash{}; // from the copy program's binary info
    u32 max_vert_out{};
    u32 vert_itemsize{}; // dwords per output vertex
    u32 vertex_config_scenario{};
    // Components x, y, z, w of Position1, Position2 and Position3.
    std::array<std::array<Output, 4>, 3> outputs{};
    u32 esgs_item_size{}; // dwords per input vertex in the ES-GS ring
    // Output primitive type per stream: 0 points, 1 line strip, 2 triangle
    // strip.
    std::array<u32, 4> out_primitive{};
    u32 num_invocations{1};
    // The geometry program is the last stage before the rasterizer: each
    // vertex it emits takes the position fix-ups of VertexRuntimeInfo.
    bool convert_depth_range{};
    bool clip_disable{};
};

struct ComputeRuntimeInfo {
    std::array<bool, 3> tgid_enable{}; // workgroup id X, Y, Z in scalar registers
    u32 shared_memory_size{};          // bytes per workgroup
    std::array<u32, 3> workgroup_size{};
};

struct PsInput {
    bool uses_default{};
    bool flat{};
    u8 default_index{}; // 0-3
    u8 param_index{};   // the parameter the vertex stage exported (0-31)
};

struct PsColorBuffer {
    AmdGpu::DataFormat data_format : 6 {};
    AmdGpu::NumberFormat num_format : 4 {};
    AmdGpu::NumberConversion num_conversion : 3 {};
    u32 export_format : 4 {};
    // Per output component: 4-7 take exported component 0-3, below 4 keep
    // the component's own value.
    std::array<u8, 4> swizzle{4, 5, 6, 7};
};

struct FragmentRuntimeInfo {
    // Copies of the pixel shader's input enable and input address registers:
    // bits 0-6 barycentrics, 7 line stipple, 8-11 position X-W, 12 front
    // face, 13 ancillary.
    u32 en_flags{};
    u32 addr_flags{};
    std::array<PsInput, 32> inputs{};
    std::array<PsColorBuffer, 8> color_buffers{};
    u32 z_export_format{};
    u8 mrtz_mask{};
    bool dual_source_blending{};
    // Interpolated inputs; the clip-distance emulation adds one.
    u32 num_inputs{};
    // Clip distances arrive as one more input and discard the fragment: the
    // pipeline sets it to ClipDistanceAsAttribute of the draw's route.
    bool clip_distance_emulation{};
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
// `clip_distance_emulation` with it; the last stage before the rasterizer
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
[[nodiscard]] constexpr bool
CarriesClipDistance(const std::array<std::array<Output, 4>, 3>& outputs) {
    for (const auto& group : outputs) {
        for (const Output output : group) {
            if (output >= Output::ClipDist0 && output <= Output::ClipDist7) {
                return true;
            }
        }
    }
    return false;
}

struct RuntimeInfo {
    Stage stage{};
    u32 num_user_data{};
    u32 num_input_vgprs{}; // vertex, export and local programs: 0-3
    u32 num_allocated_vgprs{};
    // Float mode of the program resource register: denormals 0 flush, 3
    // keep; rounding 0 nearest even, 3 toward zero.
    u32 fp_denorm_mode32{};
    u32 fp_denorm_mode16_64{};
    u32 fp_round_mode32{};
    u32 fp_round_mode16_64{};
    VertexRuntimeInfo vs_info{};
    HullRuntimeInfo hs_info{};
    TessEvalRuntimeInfo te_info{};
    ExportRuntimeInfo es_info{};
    LocalRuntimeInfo ls_info{};
    GeometryRuntimeInfo gs_info{};
    ComputeRuntimeInfo cs_info{};
    FragmentRuntimeInfo fs_info{};
};

// The route as a program of `stage` running as `l_stage` sees it, when it is
// the last stage before the rasterizer; nullopt for any other program (hull,
// local, export, fragment, compute). A vertex-stage program runs last only
// when no geometry program follows; a geometry program always runs last.
[[nodiscard]] constexpr std::optional<ClipDistanceRoute>
LastStageClipDistanceRoute(Stage stage, LogicalStage l_stage, const RuntimeInfo& info) {
    if (stage == Stage::Vertex &&
        (l_stage == LogicalStage::Vertex || l_stage == LogicalStage::TessellationEval)) {
        return ClipDistanceRoute{info.vs_info.clip_plane_enables != 0,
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
