// Vulkan::Instance as a whole: construction order, the device list, the
// GPU choice, the device report and the destructor. Device creation, memory,
// formats and the descriptor-heap layout have their own files.
#include "video_core/renderer_vulkan/device/vk_instance.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <vk_mem_alloc.h>

#include "common/assert.h"
#include "shim/window.h"
#include "video_core/renderer_vulkan/device/vk_debug.h"
#include "video_core/renderer_vulkan/device/vk_device_rules.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/device/vk_upscaler_switches.h"

namespace Vulkan {

// Starts false and is overwritten by CreateDevice with the outcome for VK_EXT_memory_budget, true
// or false. It is global rather than a member, so with several Instance objects it shows the last
// device created.
std::atomic<bool> g_driver_budget{false};

// Asks twice in each round: once for the count, once for the handles. The list can grow between
// the two calls; the second call then returns eIncomplete and the loop starts again with a fresh
// count. Success with no devices gives an empty list, which only the window constructor treats as
// fatal.
std::vector<vk::PhysicalDevice> EnumeratePhysicalDevices(vk::Instance instance) {
    std::vector<vk::PhysicalDevice> devices;
    vk::Result result;
    do {
        u32 count = 0;
        result = instance.enumeratePhysicalDevices(&count, nullptr);
        if (result == vk::Result::eSuccess) {
            devices.resize(count);
            result = instance.enumeratePhysicalDevices(&count, devices.data());
            // The second call writes back how many handles it filled in. If 3 were announced and 2
            // written, this drops the null handle at the end.
            devices.resize(count);
        }
    } while (result == vk::Result::eIncomplete);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to enumerate physical devices: {}",
               ResultName(result));
    return devices;
}

// Uses the same count-then-fill loop as EnumeratePhysicalDevices, but a failure here is not fatal
// by itself. The empty list makes CreateDevice return false later, and the window constructor
// stops there.
std::vector<std::string> GetSupportedExtensions(vk::PhysicalDevice physical) {
    std::vector<vk::ExtensionProperties> properties;
    vk::Result result;
    do {
        u32 count = 0;
        result = physical.enumerateDeviceExtensionProperties(nullptr, &count, nullptr);
        if (result == vk::Result::eSuccess) {
            properties.resize(count);
            result =
                physical.enumerateDeviceExtensionProperties(nullptr, &count, properties.data());
            properties.resize(count);
        }
    } while (result == vk::Result::eIncomplete);
    if (result != vk::Result::eSuccess) {
        LOG_ERROR(Render_Vulkan, "Could not query supported extensions: {}", ResultName(result));
        return {};
    }
    std::vector<std::string> names;
    names.reserve(properties.size());
    for (const auto& property : properties) {
        // extensionName is a fixed-size array ending in a NUL, so the string is built from the
        // pointer to keep the padding out. The names are copied because the properties vector ends
        // with this function.
        names.emplace_back(property.extensionName.data());
    }
    return names;
}

// The member order in the header matters: instance is declared before physical_devices, so
// enumeration runs on a finished instance. The device and allocator stay null here and the ballast
// lists empty, a state the destructor handles.
Instance::Instance(bool enable_validation, bool enable_crash_diagnostic)
    : instance{CreateInstance(Frontend::WindowSystemType::Headless, enable_validation,
                              enable_crash_diagnostic)},
      physical_devices{EnumeratePhysicalDevices(*instance)} {}

// Runs in dependency order: messengers, GPU choice, facts about the GPU, logical device, then the
// steps that need the device. An assertion that fails on the way means the renderer cannot run.
Instance::Instance(Frontend::WindowSDL& window, s32 physical_device_index, bool enable_validation,
                   bool enable_crash_diagnostic, const Dlss5::DeviceCalls* dlss5_calls_)
    : instance{CreateInstance(static_cast<Frontend::WindowSystemType>(window.WindowSystemType()),
                              enable_validation, enable_crash_diagnostic)},
      physical_devices{EnumeratePhysicalDevices(*instance)}, dlss5_calls{dlss5_calls_} {
    // Created ahead of the device so that messages raised during device creation already reach it.
    if (enable_validation) {
        debug_callback = CreateDebugCallback(*instance);
    }
    if (AddrBindReportOn()) {
        address_binding_callback = CreateAddressBindingCallback(*instance);
    }

    const std::size_t num_devices = physical_devices.size();
    ASSERT_MSG(num_devices > 0, "No physical devices found");
    LOG_INFO(Render_Vulkan, "Found {} physical devices", num_devices);

    // The candidates are pushed in the order of physical_devices, so the index ChooseDevice
    // returns can be used on that list directly. The assertion above guarantees the list is not
    // empty, as ChooseDevice demands.
    if (physical_device_index < 0) {
        std::vector<Rules::DeviceFacts> candidates;
        candidates.reserve(num_devices);
        for (const vk::PhysicalDevice physical : physical_devices) {
            const auto props = physical.getProperties2();
            candidates.push_back({props.properties.apiVersion, props.properties.deviceType,
                                  Rules::LargestDeviceLocalHeap(physical.getMemoryProperties())});
        }
        physical_device = physical_devices[Rules::ChooseDevice(candidates)];
    } else {
        // The cast to an unsigned type is sound because negative values took the other branch.
        // With two devices, 0 and 1 pass and 2 stops here.
        ASSERT_MSG(static_cast<std::size_t>(physical_device_index) < num_devices,
                   "Invalid physical device index {} provided when only {} devices exist",
                   physical_device_index, num_devices);
        physical_device = physical_devices[physical_device_index];
    }

    // Must be filled before CollectDeviceParameters, which logs the list, and before CreateDevice,
    // whose AddExtension looks names up in it.
    available_extensions = GetSupportedExtensions(physical_device);
    BuildFormatTable();
    // CollectDeviceParameters reads the name, the type and both version numbers from this member,
    // so it is filled first.
    properties = physical_device.getProperties();
    memory_properties = physical_device.getMemoryProperties();
    CollectDeviceParameters();
    // Checked after the device report, so the log already names a GPU that is refused here. It
    // must precede CreateDevice, which queries the Vulkan 1.3 feature and property structures.
    ASSERT_MSG(IsAtLeast13(properties.apiVersion),
               "Vulkan {}.{} is required, but only {}.{} is supported by device!", 1, 3,
               VersionMajor(properties.apiVersion), VersionMinor(properties.apiVersion));

    // Nothing below runs without a device.
    ASSERT_MSG(CreateDevice(), "Failed to {}: vk::Result={}", "create device",
               ResultName(device_result));

    CollectPhysicalMemoryInfo();
    CreateSimBallast();
    // Runs after the ballast step because it reads sim_vram_bytes. A 12 GiB heap gives 40 address
    // bits; with 8 GiB simulated the smaller size counts and the result is 37.
    VideoCore::g_pt_auto_bits.exchange(Rules::PageTableBits(Rules::EffectiveDeviceLocal(
        Rules::LargestDeviceLocalHeap(memory_properties), sim_vram_bytes)));
    CollectImageFormatInfo();
    CollectToolingInfo();
}

// Tears down in reverse dependency order: ballast buffers, allocator, messengers, device,
// instance. Null checks let it also serve an object built without a device.
Instance::~Instance() {
    if (Dlss::Mode() == 1 && device) {
        // The GPU must have finished its work before the shutdown call. The result is dropped on
        // purpose, since teardown goes on even if the device is lost.
        static_cast<void>(device->waitIdle());
        if (dlss5_calls != nullptr && dlss5_calls->shutdown != nullptr) {
            dlss5_calls->shutdown();
        }
    }
    // The two vectors run in parallel: entry i of one belongs to entry i of the other. These
    // buffers must go before the allocator that owns their memory.
    for (std::size_t i = 0; i < ballast_buffers.size(); ++i) {
        vmaDestroyBuffer(allocator, ballast_buffers[i], ballast_allocations[i]);
    }
    ballast_buffers.clear();
    ballast_allocations.clear();
    if (allocator != nullptr) {
        vmaDestroyAllocator(allocator);
    }
    physical_devices.clear();
    available_extensions.clear();
    format_feature_table.clear();
    vendor_name.clear();
    // Messengers are children of the instance and must be gone before it. They also go before the
    // device, so messages from the device's destruction no longer reach them.
    address_binding_callback.reset();
    debug_callback.reset();
    device.reset();
    instance.reset();
}

// Valid only once driver_id and properties are both filled in, because the driver decides how the
// packed version number is read.
std::string Instance::GetDriverVersionName() const {
    return Rules::DriverVersionName(driver_id, properties.driverVersion);
}

void Instance::CollectDeviceParameters() {
    const auto chain =
        physical_device
            .getProperties2<vk::PhysicalDeviceProperties2, vk::PhysicalDeviceDriverProperties>();
    const auto& driver = chain.get<vk::PhysicalDeviceDriverProperties>();
    // driver_id and vendor_name must be set before driver_text is built below, since
    // GetDriverVersionName reads driver_id. Note that vendor_name holds the driver's name, not
    // that of the hardware maker.
    driver_id = driver.driverID;
    vendor_name = driver.driverName.data();

    const std::string model_name{properties.deviceName.data()};
    const std::string driver_text = fmt::format("{} {}", vendor_name, GetDriverVersionName());
    const u32 api = properties.apiVersion;
    const std::string api_text =
        fmt::format("{}.{}.{}", VersionMajor(api), VersionMinor(api), VersionPatch(api));
    const std::string extensions = fmt::format("{}", fmt::join(available_extensions, ", "));

    LOG_INFO(Render_Vulkan, "GPU_Vendor: {}", vendor_name);
    LOG_INFO(Render_Vulkan, "GPU_Model: {}", model_name);
    LOG_INFO(Render_Vulkan, "GPU_Integrated: {}",
             properties.deviceType == vk::PhysicalDeviceType::eIntegratedGpu ? "Yes" : "No");
    LOG_INFO(Render_Vulkan, "GPU_Vulkan_Driver: {}", driver_text);
    LOG_INFO(Render_Vulkan, "GPU_Vulkan_Version: {}", api_text);
    LOG_INFO(Render_Vulkan, "GPU_Vulkan_Extensions: {}", extensions);
}

// Only logs, so a failed query costs an error line and nothing else. On the two proprietary
// drivers tested first, it returns without asking.
void Instance::CollectToolingInfo() const {
    if (driver_id == vk::DriverId::eAmdProprietary ||
        driver_id == vk::DriverId::eIntelProprietaryWindows) {
        return;
    }
    std::vector<vk::PhysicalDeviceToolProperties> tools;
    vk::Result result;
    do {
        u32 count = 0;
        result = physical_device.getToolProperties(&count, nullptr);
        if (result == vk::Result::eSuccess) {
            tools.resize(count);
            result = physical_device.getToolProperties(&count, tools.data());
            tools.resize(count);
        }
    } while (result == vk::Result::eIncomplete);
    if (result != vk::Result::eSuccess) {
        LOG_ERROR(Render_Vulkan, "Could not get Vulkan tool properties: {}", ResultName(result));
        return;
    }
    for (const auto& tool : tools) {
        LOG_INFO(Render_Vulkan, "Attached debugging tool: {}", tool.name.data());
    }
}

} // namespace Vulkan
