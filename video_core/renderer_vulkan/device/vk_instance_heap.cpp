// Whether the GPU may run the descriptor-heap guest bindings, and the layout
// of their heaps.
#include "common/logging/log.h"
#include "common/switches.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"

namespace Vulkan {

// Returns true only if the switch, the extensions, the features and the computed layout all pass;
// any failure returns false. It reads available_extensions, physical_device and driver_id, so
// these must be set beforehand.
bool Instance::QueryNativeBindings() {
    if (!Common::Switch::Exact(Common::Switch::Env("ORVANE_NATIVE_BINDINGS"))) {
        return false;
    }
    // The extensions are checked before their structures are chained into the queries below, as a
    // driver need not know structures of extensions it lacks. The first missing name ends the
    // search, so at most one is logged.
    for (const char* name : {DescriptorHeapExt::kExtensionName, "VK_KHR_maintenance5",
                             DescriptorHeapExt::kUntypedPointersName}) {
        if (std::find(available_extensions.begin(), available_extensions.end(), name) ==
            available_extensions.end()) {
            LOG_WARNING(Render_Vulkan, "NativeBindings: {} unavailable, using legacy", name);
            return false;
        }
    }

    vk::PhysicalDeviceFeatures2 features2;
    vk::PhysicalDeviceVulkan12Features vk12;
    vk::PhysicalDeviceMaintenance5FeaturesKHR maintenance5;
    DescriptorHeapExt::Features heap;
    // One query fills all four structures through the chain features2, vk12, maintenance5, heap.
    features2.pNext = &vk12;
    vk12.pNext = &maintenance5;
    maintenance5.pNext = &heap;
    physical_device.getFeatures2(&features2);
    // All three features are required: with values 1, 1 and 0 the warning shows which one is
    // missing and the function returns false.
    if (!heap.descriptorHeap || !maintenance5.maintenance5 || !vk12.bufferDeviceAddress) {
        LOG_WARNING(Render_Vulkan,
                    "NativeBindings: descriptorHeap={} maintenance5={} bufferDeviceAddress={}, "
                    "using legacy",
                    heap.descriptorHeap ? 1 : 0, maintenance5.maintenance5 ? 1 : 0,
                    vk12.bufferDeviceAddress ? 1 : 0);
        return false;
    }

    DescriptorHeapExt::Properties heap_props;
    vk::PhysicalDeviceProperties2 props2;
    props2.pNext = &heap_props;
    physical_device.getProperties2(&props2);
    // Logged before the layout is computed, so the raw limits are in the log even when the layout
    // is rejected.
    LOG_INFO(
        Render_Vulkan,
        "NativeBindings: resourceHeap max={:#x} align={} reserved={:#x}, samplerHeap max={:#x} "
        "align={} reserved={:#x}, descriptor size/align sampler={}/{} image={}/{} "
        "buffer={}/{}, maxPushDataSize={}",
        heap_props.maxResourceHeapSize, heap_props.resourceHeapAlignment,
        heap_props.minResourceHeapReservedRange, heap_props.maxSamplerHeapSize,
        heap_props.samplerHeapAlignment, heap_props.minSamplerHeapReservedRange,
        heap_props.samplerDescriptorSize, heap_props.samplerDescriptorAlignment,
        heap_props.imageDescriptorSize, heap_props.imageDescriptorAlignment,
        heap_props.bufferDescriptorSize, heap_props.bufferDescriptorAlignment,
        heap_props.maxPushDataSize);

    // The values are matched to the fields by position, so their order must follow the declaration
    // of DescriptorHeapLimits. Sampler values come before resource values here, the reverse of the
    // log call above.
    const DescriptorHeapLimits limits{
        heap_props.samplerHeapAlignment,
        heap_props.resourceHeapAlignment,
        heap_props.maxSamplerHeapSize,
        heap_props.maxResourceHeapSize,
        heap_props.minSamplerHeapReservedRange,
        heap_props.minResourceHeapReservedRange,
        heap_props.samplerDescriptorSize,
        heap_props.imageDescriptorSize,
        heap_props.bufferDescriptorSize,
        heap_props.samplerDescriptorAlignment,
        heap_props.imageDescriptorAlignment,
        heap_props.bufferDescriptorAlignment,
        heap_props.maxPushDataSize,
        static_cast<u32>(driver_id),
        props2.properties.limits.maxSamplerAllocationCount,
    };
    // The layout member is passed in before the verdict is known, so its contents should be relied
    // on only when this function returns true.
    const NativeLayoutResult result = ComputeNativeBindingsLayout(limits, native_bindings_layout);
    // Warnings are logged whether or not the layout is usable, so a rejected layout can still show
    // its reasons; the summary appears only on success.
    for (const std::string& warning : result.warnings) {
        LOG_WARNING(Render_Vulkan, "{}", warning);
    }
    if (result.usable) {
        LOG_INFO(Render_Vulkan, "{}", result.summary);
    }
    return result.usable;
}

} // namespace Vulkan
