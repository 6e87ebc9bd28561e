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
    // Shared memory: explicit layouts allow mixed element types.
    bool supports_workgroup_explicit_memory_layout{};
    // Bytes of shared memory a workgroup may have.
    u32 max_shared_memory_size{65536};
    // Barriers between conflicting shared accesses of 64-thread groups.
    bool needs_lds_barriers{};
};

} // namespace Shader
