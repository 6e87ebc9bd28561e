// Device capabilities that change how a shader is translated; filled by the
// pipeline cache from the Vulkan device.
#pragma once

#include "common/types.h"

namespace Shader {

struct Profile {
    bool supports_amd_shader_explicit_vertex_parameter{};
    bool supports_fragment_shader_barycentric{};
    bool needs_manual_interpolation{};
    bool support_fp32_fp16_conversion{};
    bool supports_native_cube_calc{};
    // Lower 8-bit normalized colour exports by 1/127500.
    bool needs_unorm8_export_bias{};
    // 64-bit floats; without them they are lowered to 32 bits.
    bool supports_float64{};
    bool supports_buffer_fp32_atomic_min_max{};
    bool supports_image_load_store_lod{};
    // The AMD GCN shader instructions (CubeFaceIndexAMD, ...).
    bool supports_gcn_shader{};
    // Shared memory: explicit layouts allow mixed element types.
    bool supports_workgroup_explicit_memory_layout{};
    // Bytes of shared memory a workgroup may have.
    u32 max_shared_memory_size{65536};
    // Barriers between conflicting shared accesses of 64-thread groups
    // (see NeedsLdsBarriers).
    bool needs_lds_barriers{};
    // Lanes of the device's subgroups. The console's wave has 64; on a
    // device with another width a compute program's lane numbers and lane
    // masks are placed by the thread's index in its group.
    u32 subgroup_size{64};

    // SPIR-V version word of the modules the back end writes (1.6).
    u32 supported_spirv{0x00010600};
    // Floating-point controls the device honours, per width.
    bool supports_separate_denorm_behavior{};
    bool supports_separate_rounding_mode{};
    bool supports_fp16_denorm_preserve{};
    bool supports_fp32_denorm_preserve{};
    bool supports_fp64_denorm_preserve{};
    bool supports_fp16_denorm_flush{};
    bool supports_fp32_denorm_flush{};
    bool supports_fp64_denorm_flush{};
    bool supports_fp16_round_to_zero{};
    bool supports_fp32_round_to_zero{};
    bool supports_fp64_round_to_zero{};
    bool supports_fp16_signed_zero_inf_nan_preserve{};
    bool supports_fp32_signed_zero_inf_nan_preserve{};
    bool supports_fp64_signed_zero_inf_nan_preserve{};
    bool supports_image_fp32_atomic_min_max{};
    bool supports_buffer_int64_atomics{};
    bool supports_shared_int64_atomics{};
    bool supports_stencil_export{};
    // The AMD trinary min/max instructions (FMin3AMD, ...).
    bool supports_trinary_minmax{};
    // Integer clamps are built from min and max.
    bool integer_clamp_workaround{};
    // Buffers are bound at aligned offsets; the shader adds each buffer's
    // byte offset from the push data.
    bool needs_buffer_offsets{};
    // Fragment coordinates have a lower-left origin.
    bool lower_left_origin{};
    // The NVIDIA proprietary driver: a vertex program's clip distances
    // travel as an attribute at Location 0 instead of the built-in.
    bool driver_is_nvidia{};
    u32 max_viewport_width{16384};
    u32 max_viewport_height{16384};
};

// Driver identifiers (VkDriverId) with rules of their own.
constexpr u32 DriverIdNvidiaProprietary = 4;
constexpr u32 DriverIdMesaKosmickrisp = 28;

// Whether `needs_lds_barriers` holds for a device: the console runs a
// 64-thread workgroup as one wave in lockstep, so its compilers leave out the
// barriers between that wave's shared-memory accesses; a device whose
// subgroups are narrower than 64 lanes runs the group as several subgroups
// that need them, and the two drivers named above need them whatever their
// width. Every place that makes a profile for a device sets the flag from
// this.
constexpr bool NeedsLdsBarriers(u32 driver_id, u32 subgroup_size) {
    return driver_id == DriverIdNvidiaProprietary || driver_id == DriverIdMesaKosmickrisp ||
           subgroup_size < 64;
}

} // namespace Shader
