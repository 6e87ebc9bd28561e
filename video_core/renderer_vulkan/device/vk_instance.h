// Vulkan::Instance: the one object through which the renderer reaches the
// GPU. Built once, before any other Vulkan object, and read-only afterwards
// (except native_bindings, which the descriptor-heap manager may clear):
// the instance and its messengers, the chosen GPU with its properties and
// features, the logical device and its queues, the memory allocator and the
// memory facts, the capability flags and the format table.
#pragma once

#include <atomic>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/page_table_bits.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/device/vk_descriptor_heap.h"
#include "video_core/renderer_vulkan/device/vk_native_layout.h"

namespace Frontend {
class WindowSDL;
}

namespace Vulkan::Dlss5 {
struct DeviceCalls;
}

namespace Vulkan {

// VK_EXT_memory_budget was enabled on the device.
extern std::atomic<bool> g_driver_budget;

class Instance {
public:
    // The window constructor: instance, messengers, GPU choice (a negative
    // index chooses automatically), device, queues, allocator, format table.
    // `dlss5_calls`: what the DLSS 5 pass does at the device's creation and
    // destruction in mode 1 (vk_upscaler_switches.h); null for nothing.
    Instance(Frontend::WindowSDL& window, s32 physical_device_index, bool enable_validation,
             bool enable_crash_diagnostic, const Dlss5::DeviceCalls* dlss5_calls = nullptr);
    // Instance and device list only: no messengers, device or tables.
    Instance(bool enable_validation, bool enable_crash_diagnostic);
    ~Instance();

    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    vk::Instance GetInstance() const {
        return *instance;
    }
    vk::PhysicalDevice GetPhysicalDevice() const {
        return physical_device;
    }
    vk::Device GetDevice() const {
        return *device;
    }
    bool HasDevice() const {
        return static_cast<bool>(device);
    }
    VmaAllocator GetAllocator() const {
        return allocator;
    }

    vk::Queue GetGraphicsQueue() const {
        return graphics_queue;
    }
    vk::Queue GetPresentQueue() const {
        return present_queue;
    }
    vk::Queue GetReadbackQueue() const {
        return readback_queue;
    }
    vk::Queue GetAsyncComputeQueue() const {
        return async_compute_queue;
    }
    vk::Queue GetRetryQueue() const {
        return retry_queue;
    }
    u32 GetGraphicsQueueFamilyIndex() const {
        return queue_family_index;
    }
    u32 GetReadbackQueueFamilyIndex() const {
        return readback_queue_family_index;
    }
    bool HasReadbackQueue() const {
        return has_readback_queue;
    }
    bool IsReadbackOnComputeFamily() const {
        return readback_on_compute_family;
    }
    bool IsAsyncComputeStream() const {
        return async_compute_stream;
    }
    bool IsAsyncComputeLane() const {
        return async_compute_lane;
    }
    bool HasRetryQueue() const {
        return has_retry_queue;
    }

    std::span<const vk::PhysicalDevice> GetPhysicalDevices() const {
        return physical_devices;
    }
    std::span<const std::string> GetAvailableExtensions() const {
        return available_extensions;
    }

    const vk::PhysicalDeviceProperties& GetProperties() const {
        return properties;
    }
    const vk::PhysicalDeviceMemoryProperties& GetMemoryProperties() const {
        return memory_properties;
    }
    const vk::PhysicalDeviceLimits& GetLimits() const {
        return properties.limits;
    }
    const vk::PhysicalDeviceFeatures& GetFeatures() const {
        return features;
    }
    const vk::PhysicalDeviceVulkan11Properties& GetVk11Properties() const {
        return vk11_props;
    }
    const vk::PhysicalDeviceVulkan12Properties& GetVk12Properties() const {
        return vk12_props;
    }
    const vk::PhysicalDeviceVulkan13Properties& GetVk13Properties() const {
        return vk13_props;
    }
    const vk::PhysicalDevicePushDescriptorPropertiesKHR& GetPushDescriptorProperties() const {
        return push_descriptor_props;
    }
    const vk::PhysicalDeviceVulkan12Features& GetVk12Features() const {
        return vk12_features;
    }
    const vk::PhysicalDeviceVulkan13Features& GetVk13Features() const {
        return vk13_features;
    }
    const vk::PhysicalDeviceExtendedDynamicState3FeaturesEXT& GetDynamicState3Features() const {
        return dynamic_state_3_features;
    }
    const vk::PhysicalDeviceShaderAtomicFloat2FeaturesEXT& GetShaderAtomicFloat2Features() const {
        return shader_atomic_float2_features;
    }
    const vk::PhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR&
    GetWorkgroupMemoryExplicitLayoutFeatures() const {
        return workgroup_memory_explicit_layout_features;
    }
    const vk::PhysicalDeviceImage2DViewOf3DFeaturesEXT& GetImage2DViewOf3DFeatures() const {
        return image_2d_view_of_3d_features;
    }
    const vk::PhysicalDevicePrimitiveTopologyListRestartFeaturesEXT&
    GetListRestartFeatures() const {
        return list_restart_features;
    }
    vk::DriverId GetDriverID() const {
        return driver_id;
    }
    const std::string& GetVendorName() const {
        return vendor_name;
    }
    u32 SubgroupSize() const {
        return vk11_props.subgroupSize;
    }

    // Capability flags: true exactly when the extension was enabled.
    bool IsCustomBorderColorSupported() const {
        return custom_border_color;
    }
    bool IsFragmentShaderBarycentricSupported() const {
        return fragment_shader_barycentric;
    }
    bool IsAmdShaderExplicitVertexParameterSupported() const {
        return amd_shader_explicit_vertex_parameter;
    }
    bool IsDepthClipControlSupported() const {
        return depth_clip_control;
    }
    bool IsDepthClipEnableSupported() const {
        return depth_clip_enable;
    }
    bool IsDynamicState3Supported() const {
        return dynamic_state_3;
    }
    bool IsDepthRangeUnrestrictedSupported() const {
        return depth_range_unrestricted;
    }
    bool IsVertexInputDynamicStateSupported() const {
        return vertex_input_dynamic_state;
    }
    bool IsListRestartSupported() const {
        return list_restart;
    }
    bool IsProvokingVertexSupported() const {
        return provoking_vertex;
    }
    bool IsShaderStencilExportSupported() const {
        return shader_stencil_export;
    }
    bool IsImageLoadStoreLodSupported() const {
        return image_load_store_lod;
    }
    bool IsAmdGcnShaderSupported() const {
        return amd_gcn_shader;
    }
    bool IsAmdTrinaryMinmaxSupported() const {
        return amd_trinary_minmax;
    }
    bool IsNvFramebufferMixedSamplesSupported() const {
        return nv_framebuffer_mixed_samples;
    }
    bool IsAmdMixedAttachmentSamplesSupported() const {
        return amd_mixed_attachment_samples;
    }
    bool IsShaderAtomicFloatSupported() const {
        return shader_atomic_float;
    }
    bool IsShaderAtomicFloat2Supported() const {
        return shader_atomic_float2;
    }
    bool IsWorkgroupMemoryExplicitLayoutSupported() const {
        return workgroup_memory_explicit_layout;
    }
    bool IsMaintenance8Supported() const {
        return maintenance8;
    }
    bool IsMaintenance7Supported() const {
        return maintenance7;
    }
    bool IsAttachmentFeedbackLoopSupported() const {
        return attachment_feedback_loop;
    }
    bool IsImage2DViewOf3DSupported() const {
        return image_2d_view_of_3d;
    }
    bool IsImageViewMinLodSupported() const {
        return image_view_min_lod;
    }
    bool IsMemoryBudgetSupported() const {
        return memory_budget;
    }
    bool IsDeviceFaultSupported() const {
        return device_fault;
    }
    bool IsAddressBindingReportSupported() const {
        return address_binding_report;
    }
    bool IsExternalMemoryHostSupported() const {
        return external_memory_host;
    }
    bool IsBlockTexelViewSupported() const {
        return block_texel_view_support;
    }
    // Bindless tables for the native path (ORVANE_NATIVE_BINDLESS "1" or
    // "2"): with descriptor indexing the specified tables, without it the
    // small table of vk_bindless.h, which still needs dynamically uniform
    // indexing of image and sampler arrays (lavapipe has neither).
    bool IsNativeBindless() const {
        return native_bindless || native_bindless_small;
    }
    bool IsNativeBindlessSmall() const {
        return native_bindless_small;
    }

    // Descriptor-heap guest bindings; the heap manager clears the flag when
    // it cannot set the heaps up.
    bool IsNativeBindings() const {
        return native_bindings.load(std::memory_order_relaxed);
    }
    void DisableNativeBindings() {
        native_bindings.store(false, std::memory_order_relaxed);
    }
    const NativeBindingsLayout& GetNativeBindingsLayout() const {
        return native_bindings_layout;
    }
    const DescriptorHeapExt::Functions& GetDescriptorHeapFunctions() const {
        return descriptor_heap_functions;
    }

    // Memory facts.
    u64 GetTotalMemoryBudget() const {
        return total_memory_budget;
    }
    std::span<const u64> GetValidHeaps() const {
        return valid_heaps;
    }
    u64 GetSimVramBytes() const {
        return sim_vram_bytes;
    }
    std::size_t GetBallastCount() const {
        return ballast_buffers.size();
    }
    // The ballast buffers of ORVANE_SIM_VRAM_MB and their allocations, in
    // the same order (empty outside the test mode).
    std::span<const vk::Buffer> GetBallastBuffers() const {
        return ballast_buffers;
    }
    std::span<const VmaAllocation> GetBallastAllocations() const {
        return ballast_allocations;
    }
    // Current usage of the valid heaps as VK_EXT_memory_budget reports it.
    u64 GetDeviceMemoryUsage() const;

    // Format support.
    vk::FormatFeatureFlags2 GetFormatFeatureFlags(vk::Format format) const;
    bool IsFormatSupported(vk::Format format, vk::FormatFeatureFlags2 flags) const;
    vk::Format GetSupportedFormat(vk::Format format, vk::FormatFeatureFlags2 flags) const;

    // After VK_ERROR_DEVICE_LOST: what VK_EXT_device_fault says, with the
    // address bindings around each faulting address.
    void LogDeviceFault() const;

private:
    void CollectDeviceParameters();
    void CollectToolingInfo() const;
    std::string GetDriverVersionName() const;
    bool CreateDevice();
    bool QueryNativeBindings();
    void CreateAllocator();
    void CollectPhysicalMemoryInfo();
    void CreateSimBallast();
    void CollectImageFormatInfo();
    void BuildFormatTable();
    bool AddExtension(const char* name);

    vk::UniqueInstance instance;
    vk::PhysicalDevice physical_device;
    vk::UniqueDevice device;
    vk::PhysicalDeviceProperties properties;
    vk::PhysicalDeviceMemoryProperties memory_properties;
    bool external_memory_host = false;
    vk::PhysicalDeviceVulkan11Properties vk11_props;
    vk::PhysicalDeviceVulkan12Properties vk12_props;
    vk::PhysicalDeviceVulkan13Properties vk13_props;
    vk::PhysicalDevicePushDescriptorPropertiesKHR push_descriptor_props;
    vk::PhysicalDeviceFeatures features;
    vk::PhysicalDeviceVulkan12Features vk12_features;
    bool native_bindless = false;
    bool native_bindless_small = false;
    vk::PhysicalDeviceVulkan13Features vk13_features;
    vk::PhysicalDeviceExtendedDynamicState3FeaturesEXT dynamic_state_3_features;
    vk::PhysicalDeviceShaderAtomicFloat2FeaturesEXT shader_atomic_float2_features;
    vk::PhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR
        workgroup_memory_explicit_layout_features;
    vk::PhysicalDeviceImage2DViewOf3DFeaturesEXT image_2d_view_of_3d_features;
    vk::PhysicalDevicePrimitiveTopologyListRestartFeaturesEXT list_restart_features;
    vk::DriverId driver_id{};
    vk::UniqueDebugUtilsMessengerEXT debug_callback;
    vk::UniqueDebugUtilsMessengerEXT address_binding_callback;
    std::string vendor_name;

    VmaAllocator allocator = nullptr;
    vk::Queue present_queue;
    vk::Queue graphics_queue;
    vk::Queue readback_queue;
    bool has_readback_queue = false;
    bool readback_on_compute_family = false;
    bool async_compute_stream = false;
    bool async_compute_lane = false;
    vk::Queue async_compute_queue;
    bool has_retry_queue = false;
    vk::Queue retry_queue;
    u32 readback_queue_family_index = 0;

    std::vector<vk::PhysicalDevice> physical_devices;
    std::vector<std::string> available_extensions;
    std::unordered_map<VkFormat, vk::FormatProperties3> format_feature_table;
    u32 queue_family_index = 0;

    bool custom_border_color = false;
    bool fragment_shader_barycentric = false;
    bool amd_shader_explicit_vertex_parameter = false;
    bool depth_clip_control = false;
    bool depth_clip_enable = false;
    bool dynamic_state_3 = false;
    bool depth_range_unrestricted = false;
    bool vertex_input_dynamic_state = false;
    bool list_restart = false;
    bool provoking_vertex = false;
    bool shader_stencil_export = false;
    bool image_load_store_lod = false;
    bool amd_gcn_shader = false;
    bool amd_trinary_minmax = false;
    bool nv_framebuffer_mixed_samples = false;
    bool amd_mixed_attachment_samples = false;
    bool shader_atomic_float = false;
    bool shader_atomic_float2 = false;
    bool workgroup_memory_explicit_layout = false;
    bool maintenance8 = false;
    bool maintenance7 = false;
    bool attachment_feedback_loop = false;
    bool image_2d_view_of_3d = false;
    bool image_view_min_lod = false;
    bool memory_budget = false;
    bool device_fault = false;
    bool address_binding_report = false;
    bool block_texel_view_support = false;
    std::atomic<bool> native_bindings{false};

    NativeBindingsLayout native_bindings_layout;
    DescriptorHeapExt::Functions descriptor_heap_functions;
    u64 total_memory_budget = 0;
    std::vector<u64> valid_heaps;
    u64 sim_vram_bytes = 0;
    std::vector<vk::Buffer> ballast_buffers;
    std::vector<VmaAllocation> ballast_allocations;

    // Names of the extensions CreateDevice enables (at most 48).
    std::vector<const char*> enabled_extensions;
    // The result of vkCreateDevice (or why it was not reached).
    vk::Result device_result = vk::Result::eErrorInitializationFailed;
    const Dlss5::DeviceCalls* dlss5_calls = nullptr;
};

// Every physical device of the instance, in enumeration order; fatal when
// the driver cannot list them.
std::vector<vk::PhysicalDevice> EnumeratePhysicalDevices(vk::Instance instance);
// Device extension names the GPU offers, in the driver's order; empty (with
// an Error line) when they cannot be listed.
std::vector<std::string> GetSupportedExtensions(vk::PhysicalDevice physical);

} // namespace Vulkan
