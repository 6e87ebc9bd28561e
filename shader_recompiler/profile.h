// Device capabilities that change how a shader is translated; filled by the
// pipeline cache from the Vulkan device.
#pragma once

namespace Shader {

struct Profile {
    bool supports_amd_shader_explicit_vertex_parameter{};
    bool supports_fragment_shader_barycentric{};
    bool needs_manual_interpolation{};
    bool support_fp32_fp16_conversion{};
    bool supports_native_cube_calc{};
    // Lower 8-bit normalized colour exports by 1/127500.
    bool needs_unorm8_export_bias{};
};

} // namespace Shader
