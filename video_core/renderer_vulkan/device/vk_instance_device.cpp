// Vulkan::Instance::CreateDevice: the extensions, the features and the queue
// plan of the logical device, and the capability flags that record them.
#include <fmt/format.h>

#include "common/assert.h"
#include "common/switches.h"
#include "video_core/renderer_vulkan/device/vk_debug.h"
#include "video_core/renderer_vulkan/device/vk_device_rules.h"
#include "video_core/renderer_vulkan/device/vk_bindless.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_upscaler_switches.h"

namespace Vulkan {

namespace {

// AddExtension enforces this limit with an assertion; the descriptor-heap path checks the
// remaining room beforehand so that it can fall back instead.
constexpr std::size_t kMaxEnabledExtensions = 48;
// Each queue record points at this array and Vulkan reads one value per queue, so a record may ask
// for at most three queues of a family. A plan with more needs more entries here.
constexpr float kQueuePriorities[] = {1.0f, 1.0f, 1.0f};

// The variable is read on the first call and kept for the life of the process, so later changes to
// it have no effect. When unset, the list is an empty string, which avoids building a string from
// null.
const std::string& SkipList() {
    static const std::string list = [] {
        const char* value = Common::Switch::Env("ORVANE_SKIP_DEVICE_EXT");
        return std::string{value != nullptr ? value : ""};
    }();
    return list;
}

bool EnvBeginsWith(const char* name, char c) {
    return Common::Switch::BeginsWith(Common::Switch::Env(name), c);
}

// Links structures into a pNext chain: Append puts a structure at the end,
// Prepend at the front (right after the head).
class Chain {
public:
    // Keeps only addresses: the head and every linked structure must stay alive until the Vulkan
    // call that reads the chain. Head and tail start equal, so the first Append links right behind
    // the head.
    explicit Chain(void* head) : head{static_cast<vk::BaseOutStructure*>(head)}, tail{this->head} {}

    template <typename T>
    void Append(T& structure) {
        // Works because extensible Vulkan structures all begin with the same two members, sType
        // and pNext. A type without that layout would be corrupted.
        auto* node = reinterpret_cast<vk::BaseOutStructure*>(&structure);
        // Cuts off whatever the structure pointed to before, so a structure that already carries
        // its own chain loses it.
        node->pNext = nullptr;
        tail->pNext = node;
        tail = node;
    }
    template <typename T>
    void Prepend(T& structure) {
        auto* node = reinterpret_cast<vk::BaseOutStructure*>(&structure);
        // With head, A, B linked, prepending C gives head, C, A, B. The old first link is saved in
        // the new node before the head is redirected; the other order would lose A and B.
        node->pNext = head->pNext;
        head->pNext = node;
        // In an empty chain the new node is also the last one. Without this, the next Append would
        // write to the head's pNext and drop the node just added.
        if (tail == head) {
            tail = node;
        }
    }

private:
    vk::BaseOutStructure* head;
    vk::BaseOutStructure* tail;
};

} // namespace

// Returns true only when the name was put on the list, so callers can store the result directly as
// a capability flag. The pointer is kept, not the text: a name must outlive vkCreateDevice, as
// string literals do. Repeated names are not filtered out.
bool Instance::AddExtension(const char* name) {
    switch (Rules::GateExtension(name, SkipList(), available_extensions)) {
    case Rules::ExtensionGate::Skipped:
        LOG_WARNING(Render_Vulkan, "Extension {} skipped (ORVANE_SKIP_DEVICE_EXT)", name);
        return false;
    case Rules::ExtensionGate::Unavailable:
        LOG_WARNING(Render_Vulkan, "Extension {} unavailable.", name);
        return false;
    case Rules::ExtensionGate::Enabled:
        break;
    }
    // At 47 names one more still fits; at 48 this stops the program.
    ASSERT_MSG(enabled_extensions.size() < kMaxEnabledExtensions, "Too many device extensions");
    LOG_INFO(Render_Vulkan, "Enabling extension: {}", name);
    enabled_extensions.push_back(name);
    return true;
}

// Works in stages: query what the GPU reports, pick extensions, plan queues, fill the structures
// of enabled features, create the device, then fetch queues and the allocator. A missing required
// extension or feature is fatal here; other failures are logged and return false. On a return
// before vkCreateDevice, device_result keeps its initial error, which the constructor then prints.
bool Instance::CreateDevice() {
    // Looks only at what the driver offers and ignores the skip list. A skipped extension may
    // therefore still be queried, but AddExtension keeps it from being enabled.
    const auto offered = [&](const char* name) {
        return std::find(available_extensions.begin(), available_extensions.end(), name) !=
               available_extensions.end();
    };

    // Features as reported. An extension's structure is only chained when the
    // GPU offers the extension.
    vk::PhysicalDeviceFeatures2 features2;
    // The query structures start with every feature false. One that is not chained below keeps
    // those values, so the later copies from it read as unsupported rather than as garbage.
    vk::PhysicalDeviceVulkan11Features vk11_query;
    vk::PhysicalDeviceVulkan12Features vk12_query;
    vk::PhysicalDeviceVulkan13Features vk13_query;
    vk::PhysicalDeviceRobustness2FeaturesEXT robustness2_query;
    vk::PhysicalDeviceExtendedDynamicState3FeaturesEXT dynamic_state_3_query;
    vk::PhysicalDevicePrimitiveTopologyListRestartFeaturesEXT list_restart_query;
    vk::PhysicalDeviceShaderAtomicFloat2FeaturesEXT atomic_float2_query;
    vk::PhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR workgroup_query;
    vk::PhysicalDeviceImage2DViewOf3DFeaturesEXT view_2d_of_3d_query;
    {
        // The scope ends the helper once the query is done. The structures stay linked to each
        // other afterwards, which is why copies taken from them later have pNext cleared.
        Chain chain{&features2};
        chain.Append(vk11_query);
        chain.Append(vk12_query);
        chain.Append(vk13_query);
        if (offered("VK_EXT_robustness2")) {
            chain.Append(robustness2_query);
        }
        if (offered("VK_EXT_extended_dynamic_state3")) {
            chain.Append(dynamic_state_3_query);
        }
        if (offered("VK_EXT_primitive_topology_list_restart")) {
            chain.Append(list_restart_query);
        }
        if (offered("VK_EXT_shader_atomic_float2")) {
            chain.Append(atomic_float2_query);
        }
        if (offered("VK_KHR_workgroup_memory_explicit_layout")) {
            chain.Append(workgroup_query);
        }
        if (offered("VK_EXT_image_2d_view_of_3d")) {
            chain.Append(view_2d_of_3d_query);
        }
        physical_device.getFeatures2(&features2);
    }
    // Stores what the GPU supports, not what the device will have enabled. GetFeatures can thus
    // report a feature, such as dynamic indexing of sampled images, that is left off below.
    features = features2.features;

    {
        vk::PhysicalDeviceProperties2 props2;
        Chain chain{&props2};
        chain.Append(vk11_props);
        chain.Append(vk12_props);
        chain.Append(vk13_props);
        chain.Append(push_descriptor_props);
        physical_device.getProperties2(&props2);
        // The chain linked these members to one another. The links are cut because the getters
        // hand the structures out, and a copy would otherwise carry pointers into this object.
        vk11_props.pNext = vk12_props.pNext = vk13_props.pNext = push_descriptor_props.pNext =
            nullptr;
    }
    LOG_INFO(Render_Vulkan, "Physical device subgroup size {}", vk11_props.subgroupSize);

    // Also reached when GetSupportedExtensions failed, since it reports an error as an empty list.
    if (available_extensions.empty()) {
        LOG_CRITICAL(Render_Vulkan, "No extensions supported by device.");
        return false;
    }

    // Required extensions and features.
    for (const char* name : {"VK_KHR_swapchain", "VK_KHR_push_descriptor",
                             "VK_EXT_vertex_attribute_divisor", "VK_EXT_robustness2"}) {
        // AddExtension also returns false for a skipped name, so listing one of these four in
        // ORVANE_SKIP_DEVICE_EXT ends the program here.
        ASSERT_MSG(AddExtension(name), "Required Vulkan extension unavailable: {}", name);
    }
    // The loop above proved that VK_EXT_robustness2 is offered, so its structure was chained and a
    // false value here is the GPU's real answer. These three checks justify requesting all three
    // features unconditionally further down.
    ASSERT_MSG(robustness2_query.robustBufferAccess2,
               "Required Vulkan feature unavailable: robustBufferAccess2");
    ASSERT_MSG(robustness2_query.robustImageAccess2,
               "Required Vulkan feature unavailable: robustImageAccess2");
    ASSERT_MSG(robustness2_query.nullDescriptor,
               "Required Vulkan feature unavailable: nullDescriptor");

    // Optional extensions.
    maintenance8 = AddExtension("VK_KHR_maintenance8");
    maintenance7 = AddExtension("VK_KHR_maintenance7");
    // Both extensions are needed for the flag. AddExtension appends only on success, so if the
    // second one fails, the last entry is still the layout extension and pop_back removes exactly
    // that one.
    if (AddExtension("VK_EXT_attachment_feedback_loop_layout")) {
        attachment_feedback_loop = AddExtension("VK_EXT_attachment_feedback_loop_dynamic_state");
        if (!attachment_feedback_loop) {
            enabled_extensions.pop_back();
        }
    }
    depth_range_unrestricted = AddExtension("VK_EXT_depth_range_unrestricted");
    dynamic_state_3 = AddExtension("VK_EXT_extended_dynamic_state3");
    if (dynamic_state_3) {
        // Keeps the reported values for the getter. The copy's pNext still points at a local
        // structure of this function and would dangle after the return, so it is cleared; the
        // copies below follow the same pattern.
        dynamic_state_3_features = dynamic_state_3_query;
        dynamic_state_3_features.pNext = nullptr;
        LOG_INFO(Render_Vulkan, "- extendedDynamicState3ColorWriteMask: {}",
                 dynamic_state_3_features.extendedDynamicState3ColorWriteMask);
    }
    custom_border_color = AddExtension("VK_EXT_custom_border_color");
    depth_clip_control = AddExtension("VK_EXT_depth_clip_control");
    depth_clip_enable = AddExtension("VK_EXT_depth_clip_enable");
    vertex_input_dynamic_state = AddExtension("VK_EXT_vertex_input_dynamic_state");
    list_restart = AddExtension("VK_EXT_primitive_topology_list_restart");
    if (list_restart) {
        list_restart_features = list_restart_query;
        list_restart_features.pNext = nullptr;
        LOG_INFO(Render_Vulkan, "- primitiveTopologyListRestart: {}",
                 list_restart_features.primitiveTopologyListRestart);
        LOG_INFO(Render_Vulkan, "- primitiveTopologyPatchListRestart: {}",
                 list_restart_features.primitiveTopologyPatchListRestart);
    }
    amd_shader_explicit_vertex_parameter = AddExtension("VK_AMD_shader_explicit_vertex_parameter");
    // The KHR extension is tried only when the AMD one was not enabled, so the two flags are never
    // both true.
    if (!amd_shader_explicit_vertex_parameter) {
        fragment_shader_barycentric = AddExtension("VK_KHR_fragment_shader_barycentric");
    }
    provoking_vertex = AddExtension("VK_EXT_provoking_vertex");
    shader_stencil_export = AddExtension("VK_EXT_shader_stencil_export");
    image_load_store_lod = AddExtension("VK_AMD_shader_image_load_store_lod");
    amd_gcn_shader = AddExtension("VK_AMD_gcn_shader");
    amd_trinary_minmax = AddExtension("VK_AMD_shader_trinary_minmax");
    // With the switch set, the extension is not even tried and the flag keeps its default of
    // false.
    if (!EnvBeginsWith("ORVANE_NO_MIXED_SAMPLES", '1')) {
        nv_framebuffer_mixed_samples = AddExtension("VK_NV_framebuffer_mixed_samples");
    }
    amd_mixed_attachment_samples = AddExtension("VK_AMD_mixed_attachment_samples");
    shader_atomic_float = AddExtension("VK_EXT_shader_atomic_float");
    shader_atomic_float2 = AddExtension("VK_EXT_shader_atomic_float2");
    if (shader_atomic_float2) {
        shader_atomic_float2_features = atomic_float2_query;
        shader_atomic_float2_features.pNext = nullptr;
        LOG_INFO(Render_Vulkan, "- shaderBufferFloat32AtomicMinMax: {}",
                 shader_atomic_float2_features.shaderBufferFloat32AtomicMinMax);
        LOG_INFO(Render_Vulkan, "- shaderImageFloat32AtomicMinMax: {}",
                 shader_atomic_float2_features.shaderImageFloat32AtomicMinMax);
    }
    workgroup_memory_explicit_layout = AddExtension("VK_KHR_workgroup_memory_explicit_layout");
    if (workgroup_memory_explicit_layout) {
        workgroup_memory_explicit_layout_features = workgroup_query;
        workgroup_memory_explicit_layout_features.pNext = nullptr;
        LOG_INFO(Render_Vulkan, "- workgroupMemoryExplicitLayout: {}",
                 workgroup_query.workgroupMemoryExplicitLayout);
        LOG_INFO(Render_Vulkan, "- workgroupMemoryExplicitLayoutScalarBlockLayout: {}",
                 workgroup_query.workgroupMemoryExplicitLayoutScalarBlockLayout);
        LOG_INFO(Render_Vulkan, "- workgroupMemoryExplicitLayout16BitAccess: {}",
                 workgroup_query.workgroupMemoryExplicitLayout16BitAccess);
    }
    image_2d_view_of_3d = AddExtension("VK_EXT_image_2d_view_of_3d");
    if (image_2d_view_of_3d) {
        image_2d_view_of_3d_features = view_2d_of_3d_query;
        image_2d_view_of_3d_features.pNext = nullptr;
        LOG_INFO(Render_Vulkan, "- image2DViewOf3D: {}", view_2d_of_3d_query.image2DViewOf3D);
        LOG_INFO(Render_Vulkan, "- sampler2DViewOf3D: {}", view_2d_of_3d_query.sampler2DViewOf3D);
    }
    image_view_min_lod = AddExtension("VK_EXT_image_view_min_lod");

    // Local because it is needed only for the feature chain and the FSR 4 check below. It becomes
    // true only if FSR 4 is wanted, the GPU offers the extension, it reports linear derivative
    // groups and the skip list does not name it.
    bool derivatives = false;
    if (Fsr4Aa::Wanted() && offered("VK_KHR_compute_shader_derivatives")) {
        vk::PhysicalDeviceFeatures2 query;
        vk::PhysicalDeviceComputeShaderDerivativesFeaturesKHR derivatives_query;
        query.pNext = &derivatives_query;
        physical_device.getFeatures2(&query);
        if (derivatives_query.computeDerivativeGroupLinear) {
            derivatives = AddExtension("VK_KHR_compute_shader_derivatives");
        }
    }
    memory_budget = AddExtension("VK_EXT_memory_budget");
    // Written in both cases, so a device without the extension also clears a true value left by an
    // earlier one.
    g_driver_budget.store(memory_budget);
    if (EnvBeginsWith("ORVANE_DEVICE_FAULT", '1')) {
        device_fault = AddExtension("VK_EXT_device_fault");
        LOG_INFO(Render_Vulkan, "DeviceFault: VK_EXT_device_fault {}",
                 device_fault ? "enabled" : "not offered by the driver");
    }
    // The constructor uses the same condition to create the messenger that receives these reports.
    // The two must agree, or one side would work without the other.
    if (AddrBindReportOn()) {
        address_binding_report = AddExtension("VK_EXT_device_address_binding_report");
        LOG_INFO(Render_Vulkan, "AddrBind: VK_EXT_device_address_binding_report {}",
                 address_binding_report ? "enabled" : "not offered by the driver");
    }
    // The host mirror's chunks and the GPU-direct path's record rings
    // (GPU mode 1) are imported host memory.
    if (EnvBeginsWith("ORVANE_HOST_MIRROR", '1') ||
        EnvBeginsWith("ORVANE_NATIVE_GPU_DIRECT", '1')) {
        external_memory_host = AddExtension("VK_EXT_external_memory_host");
    }
    bool descriptor_heap = false;
    if (QueryNativeBindings()) {
        // The path needs two entries. With 47 names taken only one is left, and the second
        // AddExtension would hit the fatal limit; the test turns that into a fallback to legacy
        // bindings.
        if (kMaxEnabledExtensions - enabled_extensions.size() < 2) {
            LOG_WARNING(Render_Vulkan,
                        "NativeBindings: no room in the extension list, using legacy");
        } else if (AddExtension("VK_KHR_maintenance5")) {
            // Tried only after VK_KHR_maintenance5 was enabled. If either is refused,
            // descriptor_heap stays false and so does native_bindings.
            descriptor_heap = AddExtension(DescriptorHeapExt::kExtensionName);
        }
    }

    // Queues.
    const auto family_properties = physical_device.getQueueFamilyProperties();
    // Kept in the driver's order, because the family numbers in the plan are positions in this
    // list and go straight to Vulkan.
    std::vector<Rules::QueueFamilyFacts> families;
    for (const auto& family : family_properties) {
        families.push_back({family.queueFlags, family.queueCount});
    }
    // An unset variable and an empty one both end up as the NUL character, meaning no readback
    // mode was chosen.
    const char* readback = Common::Switch::Env("ORVANE_READBACK_QUEUE");
    const Rules::QueueSwitches switches{
        readback != nullptr ? readback[0] : '\0',
        Common::Switch::Digit2(Common::Switch::Env("ORVANE_ASC_STREAM")) != 0,
        EnvBeginsWith("ORVANE_ASC_LANE", '1'),
        EnvBeginsWith("ORVANE_ARENA_RETRY_QUEUE", '1'),
    };
    // A pure decision from the facts and switches; nothing is created yet. The plan is also used
    // after device creation, where its queue indices must match the counts requested here.
    const Rules::QueuePlan plan = Rules::PlanQueues(families, switches);
    if (plan.failure == Rules::QueuePlan::Failure::NoQueues) {
        LOG_CRITICAL(Render_Vulkan, "Physical device reported no queues.");
        return false;
    }
    if (plan.failure == Rules::QueuePlan::Failure::NoGraphics) {
        LOG_CRITICAL(Render_Vulkan, "Unable to find graphics and/or present queues.");
        return false;
    }
    queue_family_index = plan.graphics_family;
    readback_queue_family_index = plan.readback_family;
    // May still change: the ORVANE_READBACK_SEAM branch near the end sets it to true when the plan
    // has no readback queue.
    has_readback_queue = plan.has_readback_queue;
    readback_on_compute_family = plan.readback_on_compute_family;
    async_compute_stream = plan.async_compute_stream;
    async_compute_lane = plan.async_compute_lane;
    has_retry_queue = plan.has_retry_queue;
    std::vector<vk::DeviceQueueCreateInfo> queue_infos;
    for (const auto& record : plan.records) {
        // Stores a pointer to the shared priorities array, which is static and so stays valid
        // through device creation.
        queue_infos.push_back({{}, record.family, record.count, kQueuePriorities});
    }

    // As with features, this is the reported set. Descriptor indexing can read true here while the
    // device runs without it, so IsNativeBindless is the flag to test before using it.
    vk12_features = vk12_query;
    vk12_features.pNext = nullptr;
    const auto bindless_mode =
        Common::Switch::Digit2(Common::Switch::Env("ORVANE_NATIVE_BINDLESS"));
    // All six features must be present, and they are the same six switched on in vk12_enabled
    // below. A new requirement belongs in both places; if one is missing, the small table is used
    // instead.
    native_bindless = bindless_mode != 0 && vk12_query.descriptorIndexing &&
                      vk12_query.shaderSampledImageArrayNonUniformIndexing &&
                      vk12_query.descriptorBindingSampledImageUpdateAfterBind &&
                      vk12_query.descriptorBindingUpdateUnusedWhilePending &&
                      vk12_query.descriptorBindingPartiallyBound &&
                      vk12_query.runtimeDescriptorArray;
    // Without descriptor indexing the small table serves: fixed arrays
    // indexed by a dynamically uniform slot, or, on a device that cannot
    // index image and sampler arrays dynamically at all, their elements
    // chosen by a switch over constant indices.
    native_bindless_small = bindless_mode != 0 && !native_bindless;
    // Used only for the log line here; the device is created the same way for both forms of the
    // small table.
    const bool by_switch = native_bindless_small && Bindless::SmallBySwitch(features);
    LOG_INFO(Render_Vulkan, "NativeBindless: {}",
             native_bindless         ? "descriptor indexing enabled"
             : by_switch             ? "small table (no descriptor indexing, slots by switch)"
             : native_bindless_small ? "small table (no descriptor indexing)"
                                     : "off");
    vk13_features = vk13_query;
    vk13_features.pNext = nullptr;

    // The enabled features.
    vk::PhysicalDeviceFeatures2 enabled;
    // Features are copied one by one from the reported set. Requesting one the GPU lacks would
    // make vkCreateDevice fail, while copying a false value just leaves it off. Anything not named
    // here stays disabled even if supported, so code that needs another feature must add it.
    auto& core = enabled.features;
    const auto& have = features;
    core.robustBufferAccess = have.robustBufferAccess;
    // Guest indices use all 32 bits (0xffffffff is the restart index).
    core.fullDrawIndexUint32 = have.fullDrawIndexUint32;
    core.imageCubeArray = have.imageCubeArray;
    core.independentBlend = have.independentBlend;
    core.geometryShader = have.geometryShader;
    core.tessellationShader = have.tessellationShader;
    core.sampleRateShading = have.sampleRateShading;
    core.dualSrcBlend = have.dualSrcBlend;
    core.logicOp = have.logicOp;
    core.multiDrawIndirect = have.multiDrawIndirect;
    // Guest indirect records carry their own first instance.
    core.drawIndirectFirstInstance = have.drawIndirectFirstInstance;
    core.depthClamp = have.depthClamp;
    core.depthBiasClamp = have.depthBiasClamp;
    core.fillModeNonSolid = have.fillModeNonSolid;
    core.depthBounds = have.depthBounds;
    core.wideLines = have.wideLines;
    core.multiViewport = have.multiViewport;
    core.samplerAnisotropy = have.samplerAnisotropy;
    core.occlusionQueryPrecise = have.occlusionQueryPrecise;
    core.vertexPipelineStoresAndAtomics = have.vertexPipelineStoresAndAtomics;
    core.fragmentStoresAndAtomics = have.fragmentStoresAndAtomics;
    core.shaderImageGatherExtended = have.shaderImageGatherExtended;
    core.shaderStorageImageExtendedFormats = have.shaderStorageImageExtendedFormats;
    core.shaderStorageImageMultisample = have.shaderStorageImageMultisample;
    core.shaderClipDistance = have.shaderClipDistance;
    core.shaderFloat64 = have.shaderFloat64;
    core.shaderInt64 = have.shaderInt64;
    core.shaderInt16 = have.shaderInt16;
    // Requested only for the small table, which indexes fixed arrays by slot. When the GPU lacks
    // it the value stays false and the slots are chosen by a switch.
    core.shaderSampledImageArrayDynamicIndexing =
        native_bindless_small && have.shaderSampledImageArrayDynamicIndexing;

    // From here on, each Vulkan version has a second structure beside its query: the query says
    // what is possible, this one what is asked for.
    vk::PhysicalDeviceVulkan11Features vk11_enabled;
    vk11_enabled.storageBuffer16BitAccess = vk11_query.storageBuffer16BitAccess;
    vk11_enabled.uniformAndStorageBuffer16BitAccess = vk11_query.uniformAndStorageBuffer16BitAccess;
    vk11_enabled.shaderDrawParameters = vk11_query.shaderDrawParameters;

    vk::PhysicalDeviceVulkan12Features vk12_enabled;
    vk12_enabled.samplerMirrorClampToEdge = vk12_query.samplerMirrorClampToEdge;
    vk12_enabled.drawIndirectCount = vk12_query.drawIndirectCount;
    vk12_enabled.storageBuffer8BitAccess = vk12_query.storageBuffer8BitAccess;
    vk12_enabled.uniformAndStorageBuffer8BitAccess = vk12_query.uniformAndStorageBuffer8BitAccess;
    vk12_enabled.shaderBufferInt64Atomics = vk12_query.shaderBufferInt64Atomics;
    vk12_enabled.shaderSharedInt64Atomics = vk12_query.shaderSharedInt64Atomics;
    vk12_enabled.shaderFloat16 = vk12_query.shaderFloat16;
    vk12_enabled.shaderInt8 = vk12_query.shaderInt8;
    vk12_enabled.scalarBlockLayout = vk12_query.scalarBlockLayout;
    vk12_enabled.uniformBufferStandardLayout = vk12_query.uniformBufferStandardLayout;
    vk12_enabled.separateDepthStencilLayouts = vk12_query.separateDepthStencilLayouts;
    vk12_enabled.hostQueryReset = vk12_query.hostQueryReset;
    vk12_enabled.timelineSemaphore = vk12_query.timelineSemaphore;
    vk12_enabled.bufferDeviceAddress = vk12_query.bufferDeviceAddress;
    vk12_enabled.shaderOutputLayer = vk12_query.shaderOutputLayer;
    // VK_TRUE is correct without another look at the query, because native_bindless already
    // required each of these six.
    if (native_bindless) {
        vk12_enabled.descriptorIndexing = VK_TRUE;
        vk12_enabled.shaderSampledImageArrayNonUniformIndexing = VK_TRUE;
        vk12_enabled.descriptorBindingSampledImageUpdateAfterBind = VK_TRUE;
        vk12_enabled.descriptorBindingUpdateUnusedWhilePending = VK_TRUE;
        vk12_enabled.descriptorBindingPartiallyBound = VK_TRUE;
        vk12_enabled.runtimeDescriptorArray = VK_TRUE;
    }

    vk::PhysicalDeviceVulkan13Features vk13_enabled;
    vk13_enabled.robustImageAccess = vk13_query.robustImageAccess;
    vk13_enabled.shaderDemoteToHelperInvocation = vk13_query.shaderDemoteToHelperInvocation;
    vk13_enabled.subgroupSizeControl = vk13_query.subgroupSizeControl;
    vk13_enabled.synchronization2 = vk13_query.synchronization2;
    vk13_enabled.dynamicRendering = vk13_query.dynamicRendering;
    vk13_enabled.maintenance4 = vk13_query.maintenance4;
    // The one feature in this group tied to a switch: it is requested only if FSR 4 is wanted,
    // even on GPUs that support it.
    vk13_enabled.shaderIntegerDotProduct = vk13_query.shaderIntegerDotProduct && Fsr4Aa::Wanted();

    vk::PhysicalDeviceCustomBorderColorFeaturesEXT custom_border{VK_TRUE, VK_TRUE};
    vk::PhysicalDeviceExtendedDynamicState3FeaturesEXT dynamic_state_3_enabled;
    // Only the dynamic color write mask is requested. dynamic_state_3_features may show further
    // states as supported, but this device does not enable them.
    dynamic_state_3_enabled.extendedDynamicState3ColorWriteMask =
        dynamic_state_3_query.extendedDynamicState3ColorWriteMask;
    vk::PhysicalDeviceDepthClipControlFeaturesEXT depth_clip_control_enabled{VK_TRUE};
    vk::PhysicalDeviceDepthClipEnableFeaturesEXT depth_clip_enable_enabled{VK_TRUE};
    // In order: robust buffer access, robust image access and null descriptors, each asserted
    // above.
    vk::PhysicalDeviceRobustness2FeaturesEXT robustness2{VK_TRUE, VK_TRUE, VK_TRUE};
    vk::PhysicalDeviceVertexInputDynamicStateFeaturesEXT vertex_input{VK_TRUE};
    vk::PhysicalDevicePrimitiveTopologyListRestartFeaturesEXT list_restart_enabled{
        list_restart_query.primitiveTopologyListRestart,
        list_restart_query.primitiveTopologyPatchListRestart};
    vk::PhysicalDeviceFragmentShaderBarycentricFeaturesKHR barycentric{VK_TRUE};
    // Asks for the last-vertex convention; the second value leaves the transform feedback part
    // off.
    vk::PhysicalDeviceProvokingVertexFeaturesEXT provoking{VK_TRUE, VK_FALSE};
    // Enables instance-rate divisors but not a divisor of zero, so vertex bindings must not use
    // zero.
    vk::PhysicalDeviceVertexAttributeDivisorFeaturesEXT divisor{VK_TRUE, VK_FALSE};
    vk::PhysicalDeviceMaintenance8FeaturesKHR maintenance8_enabled{VK_TRUE};
    vk::PhysicalDeviceMaintenance7FeaturesKHR maintenance7_enabled{VK_TRUE};
    vk::PhysicalDeviceAttachmentFeedbackLoopLayoutFeaturesEXT feedback_layout{VK_TRUE};
    vk::PhysicalDeviceAttachmentFeedbackLoopDynamicStateFeaturesEXT feedback_dynamic{VK_TRUE};
    vk::PhysicalDeviceShaderAtomicFloat2FeaturesEXT atomic_float2_enabled;
    atomic_float2_enabled.shaderBufferFloat32AtomicMinMax =
        atomic_float2_query.shaderBufferFloat32AtomicMinMax;
    atomic_float2_enabled.shaderImageFloat32AtomicMinMax =
        atomic_float2_query.shaderImageFloat32AtomicMinMax;
    // The third value is 8-bit access, which is left off whatever the GPU reports; the other three
    // follow the query.
    vk::PhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR workgroup_enabled{
        workgroup_query.workgroupMemoryExplicitLayout,
        workgroup_query.workgroupMemoryExplicitLayoutScalarBlockLayout, VK_FALSE,
        workgroup_query.workgroupMemoryExplicitLayout16BitAccess};
    vk::PhysicalDeviceImage2DViewOf3DFeaturesEXT view_2d_of_3d_enabled{
        view_2d_of_3d_query.image2DViewOf3D, view_2d_of_3d_query.sampler2DViewOf3D};
    vk::PhysicalDeviceImageViewMinLodFeaturesEXT min_lod{VK_TRUE};
    DescriptorHeapExt::Features heap_enabled;
    heap_enabled.descriptorHeap = VK_TRUE;
    vk::PhysicalDeviceMaintenance5FeaturesKHR maintenance5_enabled{VK_TRUE};
    // The second value is the vendor-specific binary dump, which is not requested.
    vk::PhysicalDeviceFaultFeaturesEXT fault_enabled{VK_TRUE, VK_FALSE};
    vk::PhysicalDeviceComputeShaderDerivativesFeaturesKHR derivatives_enabled{VK_FALSE, VK_TRUE};
    derivatives_enabled.computeDerivativeGroupQuads = VK_FALSE;
    derivatives_enabled.computeDerivativeGroupLinear = VK_TRUE;
    vk::PhysicalDeviceAddressBindingReportFeaturesEXT binding_report{VK_TRUE};

    // A structure is linked only if its extension was enabled, since Vulkan does not allow feature
    // structures of extensions that are not. The structures are locals of the whole function
    // because the chain holds their addresses until device creation.
    Chain chain{&enabled};
    chain.Append(vk11_enabled);
    chain.Append(vk12_enabled);
    chain.Append(vk13_enabled);
    if (custom_border_color)
        chain.Append(custom_border);
    if (dynamic_state_3)
        chain.Append(dynamic_state_3_enabled);
    if (depth_clip_control)
        chain.Append(depth_clip_control_enabled);
    if (depth_clip_enable)
        chain.Append(depth_clip_enable_enabled);
    // Linked without a condition, like the divisor structure below, because both extensions are
    // required and their absence has already ended the program.
    chain.Append(robustness2);
    if (vertex_input_dynamic_state)
        chain.Append(vertex_input);
    if (list_restart)
        chain.Append(list_restart_enabled);
    if (fragment_shader_barycentric)
        chain.Append(barycentric);
    if (provoking_vertex)
        chain.Append(provoking);
    chain.Append(divisor);
    if (maintenance8)
        chain.Append(maintenance8_enabled);
    if (maintenance7)
        chain.Append(maintenance7_enabled);
    if (attachment_feedback_loop) {
        chain.Append(feedback_layout);
        chain.Append(feedback_dynamic);
    }
    if (shader_atomic_float2)
        chain.Append(atomic_float2_enabled);
    if (workgroup_memory_explicit_layout)
        chain.Append(workgroup_enabled);
    if (image_2d_view_of_3d)
        chain.Append(view_2d_of_3d_enabled);
    if (image_view_min_lod)
        chain.Append(min_lod);
    // Prepending reverses the order of the calls. With everything on, the front reads address
    // binding, derivatives, fault, descriptor heap, maintenance5, and then the Vulkan 1.1
    // structure.
    if (descriptor_heap) {
        chain.Prepend(maintenance5_enabled);
        chain.Prepend(heap_enabled);
    }
    if (device_fault)
        chain.Prepend(fault_enabled);
    if (derivatives)
        chain.Prepend(derivatives_enabled);
    if (address_binding_report)
        chain.Prepend(binding_report);

    // The null is the old pEnabledFeatures pointer. It must stay null because the core features
    // travel in the PhysicalDeviceFeatures2 at the head of the chain, and Vulkan forbids giving
    // both.
    const vk::DeviceCreateInfo device_info{{},      queue_infos, {}, enabled_extensions,
                                           nullptr, &enabled};
    auto created = physical_device.createDeviceUnique(device_info);
    // Stored before the check so that the constructor's assertion can name the error after this
    // function returns false.
    device_result = created.result;
    if (created.result != vk::Result::eSuccess) {
        LOG_CRITICAL(Render_Vulkan, "Failed to create device: {}", ResultName(created.result));
        return false;
    }
    device = std::move(created.value);
    // Loads the device-level functions of the global dispatcher for this device. It has to come
    // before the entry points and queues are fetched below.
    VULKAN_HPP_DEFAULT_DISPATCHER.init(*device);

    if (descriptor_heap) {
        // Looked up by name at run time; a function the driver does not provide comes back as
        // null, which the checks below test for.
        for (unsigned i = 0; i < DescriptorHeapExt::kEntryPointCount; ++i) {
            descriptor_heap_functions.entry[i] = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr(
                *device, DescriptorHeapExt::kEntryPointNames[i]);
        }
        const auto& f = descriptor_heap_functions;
        const bool core_entries = f.WriteSamplerDescriptors() && f.WriteResourceDescriptors() &&
                                  f.CmdBindSamplerHeap() && f.CmdBindResourceHeap() &&
                                  f.CmdPushData();
        // The two border color functions are needed only when custom border colors are enabled.
        // Without that extension their absence does not matter.
        const bool border_entries = !custom_border_color || (f.RegisterCustomBorderColor() &&
                                                             f.UnregisterCustomBorderColor());
        // The first place the flag can become true. If a function is missing, device creation
        // still succeeds and the renderer uses the legacy bindings.
        native_bindings = core_entries && border_entries;
        if (native_bindings) {
            LOG_INFO(Render_Vulkan, "NativeBindings: descriptor heap guest bindings enabled");
        } else {
            LOG_WARNING(Render_Vulkan,
                        "NativeBindings: descriptor heap entry points missing, using legacy");
        }
    }

    graphics_queue = device->getQueue(queue_family_index, 0);
    // The same handle under two names. Vulkan requires access to a queue to be synchronized by the
    // caller, so presenting and graphics submissions must share one lock.
    present_queue = graphics_queue;

    if (Dlss::Mode() == 3) {
        // The test seam (TOVI_FSR4_ASSUME_DEVICE) passes a device that lacks
        // compute derivatives or INT8 dot products.
        const bool ready = (derivatives && vk12_query.shaderFloat16 && vk12_query.shaderInt8 &&
                            features.shaderInt16 && vk13_query.shaderIntegerDotProduct &&
                            features.shaderStorageImageExtendedFormats) ||
                           Fsr4Backend::AssumesDeviceFeatures();
        // Both flags are written only in mode 3 and always with the same value. A GPU that is not
        // ready does not stop startup; the game's own anti-aliasing stays in use.
        Fsr4Aa::SetDeviceSupported(ready);
        Dlss::g_ready.store(ready);
        LOG_INFO(
            Render_Vulkan, "FSR 4: {}",
            ready ? "device ready (Native AA in place of the game's T2x)"
                  : "the GPU lacks INT8 dot products / compute derivatives - the game's AA stays");
    }
    // The calls object and its entries may each be null, so both are tested. This is reached only
    // once the device exists.
    if (Dlss::Mode() == 1 && dlss5_calls != nullptr && dlss5_calls->disable != nullptr) {
        dlss5_calls->disable("DLSS 4.5 did not start");
    }

    if (has_readback_queue) {
        readback_queue = device->getQueue(readback_queue_family_index, plan.readback_queue_index);
        if (async_compute_stream || async_compute_lane) {
            // Index 1 is fixed, so the plan must have requested at least two queues of this family
            // when either switch is on. The stream and the lane share this one queue.
            async_compute_queue = device->getQueue(readback_queue_family_index, 1);
            LOG_INFO(Render_Vulkan, "AscStream: guest async compute on queue 1 of family {}",
                     readback_queue_family_index);
        }
        if (has_retry_queue) {
            // readback_family_queues counts the queues placed before this one, so it is also the
            // first free index. With 2 such queues, they hold indices 0 and 1 and the retry queue
            // is number 2.
            retry_queue =
                device->getQueue(readback_queue_family_index, plan.readback_family_queues);
            LOG_INFO(Render_Vulkan, "ArenaRetryQueue: retry copies on queue {} of family {}",
                     plan.readback_family_queues, readback_queue_family_index);
        }
        LOG_INFO(Render_Vulkan, "ReadbackQueue: using queue {} of family {}",
                 plan.readback_queue_index, readback_queue_family_index);
    } else if (switches.readback == '1' && EnvBeginsWith("ORVANE_READBACK_SEAM", '1') &&
               (EnvBeginsWith("ORVANE_READBACK_PREBATCH", '1') ||
                EnvBeginsWith("ORVANE_READBACK_PREBATCH", '2'))) {
        // The seam for devices with one queue (tests): the graphics queue
        // stands in for the readback queue; the readback lanes submit to it
        // under the graphics submit mutex, as to any shared queue. Only with
        // the prebatch lists, which keep a copy of data the batch being
        // recorded writes out of the queue's earlier submissions.
        has_readback_queue = true;
        // Both names now refer to one queue, and the family index is changed to match, so code
        // that compares the two families sees them as equal.
        readback_queue = graphics_queue;
        readback_queue_family_index = queue_family_index;
        LOG_INFO(Render_Vulkan,
                 "ReadbackQueue: the graphics queue stands in (ORVANE_READBACK_SEAM)");
    }

    // Comes last because a VMA allocator is made for an existing device. The destructor goes the
    // other way and frees the allocator before the device.
    CreateAllocator();
    return true;
}

} // namespace Vulkan
