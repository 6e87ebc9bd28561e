/*
 * Builds the profile that tells shader translation what the device can do, from the instance's
 * limits, features, extension checks and driver id. Most values are copied straight across, while
 * the last ones are derived from fields set earlier in the same function. The subgroup size, the
 * barycentric flag and the driver flags therefore have to be filled before the lines that read
 * them. The instance is only read.
 */
#include "video_core/renderer_vulkan/pipeline/vk_shader_profile.h"

#include "video_core/renderer_vulkan/device/vk_instance.h"

namespace Vulkan {

Shader::Profile MakeShaderProfile(const Instance& instance) {
    const vk::PhysicalDeviceLimits& limits = instance.GetLimits();
    const vk::PhysicalDeviceVulkan12Properties& vk12 = instance.GetVk12Properties();
    const vk::PhysicalDeviceVulkan12Features& vk12_features = instance.GetVk12Features();
    const auto& atomic_float2 = instance.GetShaderAtomicFloat2Features();
    // Taken as a plain integer to be compared with the driver id constants on the shader side.
    const u32 driver = static_cast<u32>(instance.GetDriverID());
    constexpr auto None = vk::ShaderFloatControlsIndependence::eNone;

    // Value-initialised, so a field without a line below keeps its default.
    Shader::Profile profile{};
    // Stays one offset alignment below the device's range: a range of 65536 with an alignment of
    // 256 gives 65280.
    profile.max_ubo_size =
        u64{limits.maxUniformBufferRange} - u64{limits.minUniformBufferOffsetAlignment};
    profile.max_viewport_width = limits.maxViewportDimensions[0];
    profile.max_viewport_height = limits.maxViewportDimensions[1];
    profile.max_shared_memory_size = limits.maxComputeSharedMemorySize;
    profile.subgroup_size = instance.SubgroupSize();
    profile.support_int8 = vk12_features.shaderInt8;
    profile.support_int16 = instance.GetFeatures().shaderInt16;
    profile.support_int64 = instance.GetFeatures().shaderInt64;
    profile.support_float16 = vk12_features.shaderFloat16;
    profile.support_float64 = instance.GetFeatures().shaderFloat64;
    // Any value but eNone counts as support, so a device that lets only the 32-bit setting differ
    // from the other widths passes too.
    profile.support_separate_denorm_behavior = vk12.denormBehaviorIndependence != None;
    profile.support_separate_rounding_mode = vk12.roundingModeIndependence != None;
    profile.support_fp16_denorm_preserve = vk12.shaderDenormPreserveFloat16;
    profile.support_fp16_denorm_flush = vk12.shaderDenormFlushToZeroFloat16;
    profile.support_fp16_round_to_zero = vk12.shaderRoundingModeRTZFloat16;
    profile.support_fp32_denorm_preserve = vk12.shaderDenormPreserveFloat32;
    profile.support_fp32_denorm_flush = vk12.shaderDenormFlushToZeroFloat32;
    profile.support_fp32_round_to_zero = vk12.shaderRoundingModeRTZFloat32;
    profile.support_fp64_denorm_preserve = vk12.shaderDenormPreserveFloat64;
    profile.support_fp64_denorm_flush = vk12.shaderDenormFlushToZeroFloat64;
    profile.support_fp64_round_to_zero = vk12.shaderRoundingModeRTZFloat64;
    profile.support_fp16_signed_zero_inf_nan = vk12.shaderSignedZeroInfNanPreserveFloat16;
    profile.support_fp32_signed_zero_inf_nan = vk12.shaderSignedZeroInfNanPreserveFloat32;
    profile.support_fp64_signed_zero_inf_nan = vk12.shaderSignedZeroInfNanPreserveFloat64;
    profile.supports_image_load_store_lod = instance.IsImageLoadStoreLodSupported();
    profile.supports_gcn_shader = instance.IsAmdGcnShaderSupported();
    profile.supports_trinary_minmax = instance.IsAmdTrinaryMinmaxSupported();
    // The feature bit counts only together with the extension check.
    profile.supports_buffer_fp32_atomic_min_max =
        instance.IsShaderAtomicFloat2Supported() && atomic_float2.shaderBufferFloat32AtomicMinMax;
    profile.supports_image_fp32_atomic_min_max =
        instance.IsShaderAtomicFloat2Supported() && atomic_float2.shaderImageFloat32AtomicMinMax;
    profile.supports_buffer_int64_atomics = vk12_features.shaderBufferInt64Atomics;
    profile.supports_shared_int64_atomics = vk12_features.shaderSharedInt64Atomics;
    // The extension alone is not enough: 16-bit access to the workgroup block is a separate
    // feature bit.
    profile.supports_workgroup_explicit_memory_layout =
        instance.IsWorkgroupMemoryExplicitLayoutSupported() &&
        instance.GetWorkgroupMemoryExplicitLayoutFeatures()
            .workgroupMemoryExplicitLayout16BitAccess;
    profile.supports_explicit_vertex_parameter =
        instance.IsAmdShaderExplicitVertexParameterSupported();
    profile.supports_fragment_shader_barycentric = instance.IsFragmentShaderBarycentricSupported();
    profile.integer_clamp_workaround = false;
    profile.reserved_flag = false;
    profile.driver_is_kosmickrisp = driver == Shader::DriverIdMesaKosmickrisp;
    profile.driver_is_nvidia = driver == Shader::DriverIdNvidiaProprietary;
    // Both fields were set just above; without barycentric support this stays false on the NVIDIA
    // driver too.
    profile.needs_manual_interpolation =
        profile.supports_fragment_shader_barycentric && profile.driver_is_nvidia;
    // Decided from the driver and the subgroup size together, so the size must already be in the
    // profile.
    profile.needs_lds_barriers = Shader::NeedsLdsBarriers(driver, profile.subgroup_size);
    // With an alignment of 4 a buffer can be bound at any dword offset. With 16, an offset of 20
    // cannot be bound directly, so the flag is set.
    profile.needs_buffer_offsets = limits.minStorageBufferOffsetAlignment > 4;
    profile.supports_shader_stencil_export = instance.IsShaderStencilExportSupported();
    return profile;
}

} // namespace Vulkan
