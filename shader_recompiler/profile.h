// Device capabilities that change how a shader is translated; filled once by
// the pipeline cache from the Vulkan device and handed unchanged to every
// compilation. The record is stored raw (it seeds the shader cache's stamp),
// so its layout is fixed and its padding bytes are zero.
#pragma once

#include <array>
#include <cstddef>

#include "common/types.h"

namespace Shader {

struct Profile {
    // maxUniformBufferRange minus minUniformBufferOffsetAlignment.
    u64 max_ubo_size{};
    u32 max_viewport_width{16384};
    u32 max_viewport_height{16384};
    // Bytes of shared memory a workgroup may have.
    u32 max_shared_memory_size{65536};
    // SPIR-V version word of the modules the back end writes (1.6).
    u32 supported_spirv{0x00010600};
    // Lanes of the device's subgroups. The console's wave has 64; on a
    // device with another width a compute program's lane numbers and lane
    // masks are placed by the thread's index in its group.
    u32 subgroup_size{64};
    bool support_int8{};
    bool support_int16{};
    bool support_int64{};
    bool support_float16{};
    // 64-bit floats; without them they are lowered to 32 bits.
    bool support_float64{};
    // Floating-point controls the device honours, per width.
    bool support_separate_denorm_behavior{};
    bool support_separate_rounding_mode{};
    bool support_fp16_denorm_preserve{};
    bool support_fp16_denorm_flush{};
    bool support_fp16_round_to_zero{};
    bool support_fp32_denorm_preserve{};
    bool support_fp32_denorm_flush{};
    bool support_fp32_round_to_zero{};
    bool support_fp64_denorm_preserve{};
    bool support_fp64_denorm_flush{};
    bool support_fp64_round_to_zero{};
    bool support_fp16_signed_zero_inf_nan{};
    bool support_fp32_signed_zero_inf_nan{};
    bool support_fp64_signed_zero_inf_nan{};
    bool supports_image_load_store_lod{};
    // The AMD GCN shader instructions (CubeFaceIndexAMD, ...).
    bool supports_gcn_shader{};
    // The AMD trinary min/max instructions (FMin3AMD, ...).
    bool supports_trinary_minmax{};
    bool supports_buffer_fp32_atomic_min_max{};
    bool supports_image_fp32_atomic_min_max{};
    bool supports_buffer_int64_atomics{};
    bool supports_shared_int64_atomics{};
    // Shared memory: explicit layouts allow mixed element types.
    bool supports_workgroup_explicit_memory_layout{};
    bool supports_explicit_vertex_parameter{};
    bool supports_fragment_shader_barycentric{};
    // Integer clamps are built from min and max.
    bool integer_clamp_workaround{};
    bool reserved_flag{};
    bool needs_manual_interpolation{};
    // Barriers between conflicting shared accesses of 64-thread groups
    // (see NeedsLdsBarriers).
    bool needs_lds_barriers{};
    // Buffers are bound at aligned offsets; the shader adds each buffer's
    // byte offset from the push data.
    bool needs_buffer_offsets{};
    // The KosmicKrisp driver: 8-bit normalized colour exports are lowered by
    // 1/127500.
    bool driver_is_kosmickrisp{};
    // The NVIDIA proprietary driver: a vertex program's clip distances
    // travel as an attribute at Location 0 instead of the built-in.
    bool driver_is_nvidia{};
    bool supports_shader_stencil_export{};
    std::array<u8, 7> padding{};
};
static_assert(sizeof(Profile) == 72);
static_assert(offsetof(Profile, max_viewport_width) == 8);
static_assert(offsetof(Profile, max_shared_memory_size) == 16);
static_assert(offsetof(Profile, supported_spirv) == 20);
static_assert(offsetof(Profile, subgroup_size) == 24);
static_assert(offsetof(Profile, support_int8) == 28);
static_assert(offsetof(Profile, support_float64) == 32);
static_assert(offsetof(Profile, support_fp16_denorm_preserve) == 35);
static_assert(offsetof(Profile, support_fp64_signed_zero_inf_nan) == 46);
static_assert(offsetof(Profile, supports_image_load_store_lod) == 47);
static_assert(offsetof(Profile, supports_buffer_fp32_atomic_min_max) == 50);
static_assert(offsetof(Profile, supports_workgroup_explicit_memory_layout) == 54);
static_assert(offsetof(Profile, integer_clamp_workaround) == 57);
static_assert(offsetof(Profile, needs_manual_interpolation) == 59);
static_assert(offsetof(Profile, driver_is_nvidia) == 63);
static_assert(offsetof(Profile, supports_shader_stencil_export) == 64);
static_assert(offsetof(Profile, padding) == 65);

// Choices of the translator and the back end that no device property
// decides. They stay out of the profile record (which is stored raw) and are
// handed to the translation beside it; every device compiles with the
// defaults.
struct ProfileExtras {
    // Half-float conversions through FPConvert instead of packing.
    bool native_fp16_conversion{};
    // v_cubeid_f32 through CubeFaceIndexAMD.
    bool native_cube_calc{};
    // Fragment coordinates with a lower-left origin (Vulkan has only the
    // upper left; asking for it is reported and ignored).
    bool lower_left_origin{};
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
