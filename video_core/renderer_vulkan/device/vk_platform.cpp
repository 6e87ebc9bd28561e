/*
 * Brings up the Vulkan instance, makes the window surface and gives Vulkan objects their debug
 * names. CreateInstance drives the first part: it opens the loader, fills the default dispatcher
 * with the calls that need no instance, picks the layers and extensions that are really offered,
 * creates the instance and then fills the dispatcher again from it. That order matters, because
 * the queries go through the dispatcher. CreateSurface depends on the surface extensions chosen
 * there, and its window type must match the one given to CreateInstance.
 */
#include "video_core/renderer_vulkan/device/vk_platform.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <X11/Xlib.h>
#include <vulkan/vulkan_wayland.h>
#include <vulkan/vulkan_xlib.h>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "common/path_util.h"
#include "shim/window.h"

// The one default dispatcher of the renderer.
VULKAN_HPP_DEFAULT_DISPATCH_LOADER_DYNAMIC_STORAGE

namespace Vulkan {

namespace {

constexpr const char* kValidationLayer = "VK_LAYER_KHRONOS_validation";
constexpr const char* kCrashDiagnosticLayer = "VK_LAYER_LUNARG_crash_diagnostic";
constexpr const char* kLayerSettings = "VK_EXT_layer_settings";
constexpr const char* kValidationFeatures = "VK_EXT_validation_features";

// Two-call enumeration repeated while the driver answers VK_INCOMPLETE.
template <typename T, typename Query>
vk::Result Enumerate(std::vector<T>& out, Query&& query) {
    vk::Result result;
    do {
        u32 count = 0;
        // With no array given, the driver only reports how many entries there are.
        result = query(&count, static_cast<T*>(nullptr));
        if (result != vk::Result::eSuccess) {
            break;
        }
        out.resize(count);
        result = query(&count, out.data());
        // The second call may write fewer entries than were announced; this cuts off the empty
        // ones at the end. If the list has grown instead, the driver answers VK_INCOMPLETE and the
        // loop asks for the count again.
        out.resize(count);
    } while (result == vk::Result::eIncomplete);
    return result;
}

// A null layer asks for the extensions of the Vulkan implementation and of implicitly enabled
// layers; a name asks for those of that layer alone.
vk::Result EnumerateExtensions(const char* layer, std::vector<vk::ExtensionProperties>& out) {
    return Enumerate(out, [layer](u32* count, vk::ExtensionProperties* props) {
        return vk::enumerateInstanceExtensionProperties(layer, count, props);
    });
}

// Tells whether the layer can take settings through VK_EXT_layer_settings. A failed query counts
// as no and logs both messages.
bool GetLayerExtensions(const char* layer) {
    std::vector<vk::ExtensionProperties> properties;
    const vk::Result result = EnumerateExtensions(layer, properties);
    if (result != vk::Result::eSuccess) {
        LOG_ERROR(Render_Vulkan, "Failed to query extension properties of {}: {}", layer,
                  ResultName(result));
    } else {
        for (const auto& property : properties) {
            if (std::strcmp(property.extensionName, kLayerSettings) == 0) {
                return true;
            }
        }
    }
    LOG_ERROR(Render_Vulkan, "Settings for layer {} not available.", layer);
    return false;
}

// Whether `layer` offers the instance extension `name` (no message when it
// does not).
bool LayerOffers(const char* layer, const char* name) {
    std::vector<vk::ExtensionProperties> properties;
    // A failed query counts as not offered, so the caller simply leaves the extension out.
    if (EnumerateExtensions(layer, properties) != vk::Result::eSuccess) {
        return false;
    }
    return std::any_of(properties.begin(), properties.end(), [name](const auto& property) {
        return std::strcmp(property.extensionName, name) == 0;
    });
}

// Keeps the loader open from the first instance to the end of the process.
vk::detail::DynamicLoader& Loader() {
    // The dispatcher's function pointers lead into this library, so closing it earlier would leave
    // them dangling.
    static vk::detail::DynamicLoader loader;
    return loader;
}

const std::string& CrashDiagnosticOutputPath() {
    // Kept for the whole process, because LayerSettings hands out a pointer into this string.
    static const std::string path =
        Common::FS::PathToUTF8String(Common::FS::GetUserPath(Common::FS::PathType::LogDir));
    return path;
}

} // namespace

// The returned entries hold pointers to values, not the values themselves. That is why the locals
// are static: the entries are read after this function has returned.
std::vector<vk::LayerSettingEXT> LayerSettings() {
    static const VkBool32 on = VK_TRUE;
    static const VkBool32 off = VK_FALSE;
    // Read from the settings on the first call only; a later change does not reach an instance
    // created afterwards.
    static const VkBool32 sync =
        EmulatorSettingsImpl::IsVkValidationSyncEnabled() ? VK_TRUE : VK_FALSE;
    // A string setting is passed as a pointer to a char pointer, so the char pointer needs lasting
    // storage too.
    static const char* const output_path = CrashDiagnosticOutputPath().c_str();
    const auto b32 = [](const char* layer, const char* name, const VkBool32* value) {
        return vk::LayerSettingEXT{layer, name, vk::LayerSettingTypeEXT::eBool32, 1, value};
    };
    // One value drives both synchronisation entries, so the setting switches them together; the
    // gpuav entries are off whatever the settings say.
    return {
        b32(kValidationLayer, "validate_core", &on),
        b32(kValidationLayer, "validate_sync", &sync),
        b32(kValidationLayer, "syncval_submit_time_validation", &sync),
        b32(kValidationLayer, "gpuav_enable", &off),
        b32(kValidationLayer, "gpuav_descriptor_checks", &off),
        b32(kValidationLayer, "gpuav_buffers_validation", &off),
        b32(kValidationLayer, "gpuav_indirect_draws_buffers", &off),
        b32(kValidationLayer, "gpuav_indirect_dispatches_buffers", &off),
        b32(kValidationLayer, "gpuav_indirect_trace_rays_buffers", &off),
        b32(kValidationLayer, "gpuav_buffer_copies", &off),
        vk::LayerSettingEXT{"lunarg_crash_diagnostic", "output_path",
                            vk::LayerSettingTypeEXT::eString, 1, &output_path},
        b32("lunarg_crash_diagnostic", "sync_after_commands", &on),
    };
}

// Builds a list of wishes from the window type and the settings, then strikes out what the
// implementation does not offer. The names are literals, so the returned pointers stay valid.
std::vector<const char*> GetInstanceExtensions(Frontend::WindowSystemType window_type,
                                               bool enable_debug_utils) {
    std::vector<vk::ExtensionProperties> properties;
    const vk::Result result = EnumerateExtensions(nullptr, properties);
    if (result != vk::Result::eSuccess || properties.empty()) {
        LOG_ERROR(Render_Vulkan, "Failed to query extension properties: {}", ResultName(result));
        // The caller goes on with an empty list, so an instance created from it has no surface
        // extension.
        return {};
    }

    std::vector<const char*> extensions;
    // The platform's surface extension depends on VK_KHR_surface, so the two are requested
    // together; a headless run presents nothing and needs neither.
    switch (window_type) {
    case Frontend::WindowSystemType::Headless:
        break;
    case Frontend::WindowSystemType::X11:
        extensions.push_back(VK_KHR_XLIB_SURFACE_EXTENSION_NAME);
        extensions.push_back(VK_KHR_SURFACE_EXTENSION_NAME);
        break;
    case Frontend::WindowSystemType::Wayland:
        extensions.push_back(VK_KHR_WAYLAND_SURFACE_EXTENSION_NAME);
        extensions.push_back(VK_KHR_SURFACE_EXTENSION_NAME);
        break;
    default:
        LOG_ERROR(Render_Vulkan, "Presentation not supported on this platform");
        extensions.push_back(VK_KHR_SURFACE_EXTENSION_NAME);
        break;
    }
    if (EmulatorSettingsImpl::IsHdrAllowed()) {
        extensions.push_back(VK_EXT_SWAPCHAIN_COLOR_SPACE_EXTENSION_NAME);
    }
    if (enable_debug_utils) {
        extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    }

    // Creating an instance with an unknown extension fails outright. Dropping the name lets the
    // start go on, and a missing surface extension then shows up in CreateSurface.
    std::erase_if(extensions, [&](const char* name) {
        const bool offered = std::any_of(properties.begin(), properties.end(), [&](const auto& p) {
            return std::strcmp(p.extensionName, name) == 0;
        });
        if (!offered) {
            LOG_INFO(Render_Vulkan, "Candidate instance extension {} is not available", name);
        }
        return !offered;
    });
    return extensions;
}

// Works like GetInstanceExtensions: it gathers the requested layers and removes those that are not
// installed.
std::vector<const char*> GetInstanceLayers(bool enable_validation, bool enable_crash_diagnostic) {
    std::vector<vk::LayerProperties> properties;
    const vk::Result result = Enumerate(properties, [](u32* count, vk::LayerProperties* props) {
        return vk::enumerateInstanceLayerProperties(count, props);
    });
    // A system that lists no layers takes this path too and gets an instance without them.
    if (result != vk::Result::eSuccess || properties.empty()) {
        LOG_ERROR(Render_Vulkan, "Failed to query layer properties: {}", ResultName(result));
        return {};
    }

    std::vector<const char*> layers;
    if (enable_validation) {
        layers.push_back(kValidationLayer);
    }
    if (enable_crash_diagnostic) {
        layers.push_back(kCrashDiagnosticLayer);
    }
    // An absent layer would make instance creation fail, so a missing validation layer costs an
    // error line and its checks, not the start.
    std::erase_if(layers, [&](const char* name) {
        const bool offered = std::any_of(properties.begin(), properties.end(), [&](const auto& p) {
            return std::strcmp(p.layerName, name) == 0;
        });
        if (!offered) {
            LOG_ERROR(Render_Vulkan, "Requested layer {} is not available", name);
        }
        return !offered;
    });
    return layers;
}

vk::UniqueInstance CreateInstance(Frontend::WindowSystemType window_type, bool enable_validation,
                                  bool enable_crash_diagnostic) {
    LOG_INFO(Render_Vulkan, "Creating vulkan instance");

    auto& loader = Loader();
    ASSERT_MSG(loader.success(), "Failed to load the Vulkan loader (libvulkan.so, libvulkan.so.1)");
    // This first step loads only the functions that work without an instance, which the version,
    // layer and extension queries below need.
    VULKAN_HPP_DEFAULT_DISPATCHER.init(
        loader.getProcAddress<PFN_vkGetInstanceProcAddr>("vkGetInstanceProcAddr"));

    // A Vulkan 1.0 loader has no function to ask for the version. The null pointer then leaves 1.0
    // standing, and the check below rejects it.
    u32 available_version = VK_API_VERSION_1_0;
    if (VULKAN_HPP_DEFAULT_DISPATCHER.vkEnumerateInstanceVersion != nullptr) {
        const auto version = vk::enumerateInstanceVersion();
        ASSERT_MSG(version.result == vk::Result::eSuccess, "Failed to query Vulkan API version: {}",
                   ResultName(version.result));
        available_version = version.value;
    }
    ASSERT_MSG(IsAtLeast13(available_version),
               "Vulkan {}.{} is required, but only {}.{} is supported by instance!", 1, 3,
               VersionMajor(available_version), VersionMinor(available_version));

    // Layers are settled first, because two of the extensions below depend on which of them
    // remain.
    const std::vector<const char*> layers =
        GetInstanceLayers(enable_validation, enable_crash_diagnostic);
    std::vector<const char*> extensions = GetInstanceExtensions(window_type, true);
    bool layer_settings = false;
    for (const char* layer : layers) {
        // The call runs for each layer, even after one has said yes, so each layer without
        // settings gets its own message. One that offers them is enough to enable the extension.
        layer_settings |= GetLayerExtensions(layer);
    }
    if (layer_settings) {
        // Added after the filtering in GetInstanceExtensions, which asks without a layer name and
        // could strike out an extension that only a layer offers.
        extensions.push_back(kLayerSettings);
    }
    // A validation layer older than the layer settings reads its
    // synchronisation checks only from the validation-features structure:
    // without it TOVI_VK_VALIDATION_SYNC would change nothing there.
    const bool validation = std::any_of(layers.begin(), layers.end(), [](const char* layer) {
        return std::strcmp(layer, kValidationLayer) == 0;
    });
    // A fallback for when no enabled layer takes settings; the structure may only be chained if
    // its extension is offered and enabled as well.
    const bool sync_features = validation && !layer_settings &&
                               EmulatorSettingsImpl::IsVkValidationSyncEnabled() &&
                               LayerOffers(kValidationLayer, kValidationFeatures);
    if (sync_features) {
        extensions.push_back(kValidationFeatures);
    }

    // Passes on the version the loader reported, which may be above the required 1.3.
    const vk::ApplicationInfo application{"orvane", VK_MAKE_VERSION(1, 0, 0), "orvane Vulkan",
                                          VK_MAKE_VERSION(1, 0, 0), available_version};

    LOG_INFO(Render_Vulkan, "Enabled instance extensions: {}", fmt::join(extensions, ", "));
    LOG_INFO(Render_Vulkan, "Enabled instance layers: {}", fmt::join(layers, ", "));

    // The settings reach the layers through VK_EXT_layer_settings; a layer
    // that does not offer it cannot read them, and one that predates it
    // rejects the unknown structure, so they are chained only when enabled.
    const std::vector<vk::LayerSettingEXT> settings = LayerSettings();
    // Holds only a pointer to the list, so the list has to live until the instance has been
    // created.
    const vk::LayerSettingsCreateInfoEXT settings_info{static_cast<u32>(settings.size()),
                                                       settings.data()};
    static constexpr vk::ValidationFeatureEnableEXT kSyncEnable =
        vk::ValidationFeatureEnableEXT::eSynchronizationValidation;
    const vk::ValidationFeaturesEXT features_info{1, &kSyncEnable};
    const void* chain = nullptr;
    // At most one structure is chained: layer settings win, and the older validation features are
    // used only in their absence.
    if (layer_settings) {
        chain = &settings_info;
    } else if (sync_features) {
        chain = &features_info;
    }
    // Takes the counts and data pointers of both vectors, which therefore must not change before
    // the create call.
    const vk::InstanceCreateInfo info{{}, &application, layers, extensions, chain};

    auto created = vk::createInstanceUnique(info);
    ASSERT_MSG(created.result == vk::Result::eSuccess, "Failed to create instance: {}",
               ResultName(created.result));
    // The second step loads the functions that belong to the instance; calls on it through the
    // dispatcher need this to have run.
    VULKAN_HPP_DEFAULT_DISPATCHER.init(*created.value);
    // The handle is a member of the result, which the language does not move by itself on return,
    // and a unique handle cannot be copied.
    return std::move(created.value);
}

// Returns a plain handle, not a unique one, so the caller has to destroy the surface, and do so
// before the instance.
vk::SurfaceKHR CreateSurface(vk::Instance instance, const Frontend::WindowSDL& window) {
    const auto type = static_cast<Frontend::WindowSystemType>(window.WindowSystemType());
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    if (type == Frontend::WindowSystemType::X11) {
        // The lookup gives null when the instance was created without the Xlib surface extension,
        // for instance because the filter dropped it; the test below treats that like a failed
        // creation.
        const auto create = reinterpret_cast<PFN_vkCreateXlibSurfaceKHR>(
            VULKAN_HPP_DEFAULT_DISPATCHER.vkGetInstanceProcAddr(instance,
                                                                "vkCreateXlibSurfaceKHR"));
        // The surface handle is a plain number here, the X11 window id, while the Wayland branch
        // turns the same value back into a pointer.
        const VkXlibSurfaceCreateInfoKHR info{VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR,
                                              nullptr, 0,
                                              static_cast<Display*>(window.DisplayHandle()),
                                              static_cast<::Window>(window.SurfaceHandle())};
        if (create == nullptr || create(instance, &info, nullptr, &surface) != VK_SUCCESS) {
            LOG_ERROR(Render_Vulkan, "Failed to initialize Xlib surface");
            UNREACHABLE();
        }
    } else if (type == Frontend::WindowSystemType::Wayland) {
        const auto create = reinterpret_cast<PFN_vkCreateWaylandSurfaceKHR>(
            VULKAN_HPP_DEFAULT_DISPATCHER.vkGetInstanceProcAddr(instance,
                                                                "vkCreateWaylandSurfaceKHR"));
        const VkWaylandSurfaceCreateInfoKHR info{
            VK_STRUCTURE_TYPE_WAYLAND_SURFACE_CREATE_INFO_KHR, nullptr, 0,
            static_cast<wl_display*>(window.DisplayHandle()),
            reinterpret_cast<wl_surface*>(window.SurfaceHandle())};
        if (create == nullptr || create(instance, &info, nullptr, &surface) != VK_SUCCESS) {
            LOG_ERROR(Render_Vulkan, "Failed to initialize Wayland surface");
            UNREACHABLE();
        }
    }
    // Window types other than X11 and Wayland, headless among them, arrive here with the handle
    // still null. A headless run must therefore not ask for a surface.
    if (surface == VK_NULL_HANDLE) {
        LOG_CRITICAL(Render_Vulkan, "Presentation not supported on this platform");
        UNREACHABLE();
    }
    return vk::SurfaceKHR{surface};
}

// Accepts eSuccess alone. Codes that Vulkan counts as success but that say more, such as
// eSuboptimalKHR or eTimeout, fail here too, so calls that may return them need their own
// handling.
void Check(vk::Result result) {
    ASSERT_MSG(result == vk::Result::eSuccess, "vk::Result={}", ResultName(result));
}

namespace {

// Takes the object type from the handle's class, so one body serves each overload below and a name
// cannot be filed under the wrong type.
template <typename Handle>
void NameObject(vk::Device device, Handle handle, std::string_view name) {
    // A string view need not end in a null character, which Vulkan expects, so the name is copied
    // first.
    const std::string text{name};
    // Vulkan takes any handle as a 64-bit number; the C++ wrapper is first turned into its C
    // handle, whose bits are then reinterpreted.
    const vk::DebugUtilsObjectNameInfoEXT info{
        Handle::objectType, reinterpret_cast<u64>(static_cast<typename Handle::CType>(handle)),
        text.c_str()};
    const vk::Result result = device.setDebugUtilsObjectNameEXT(info);
    // A name only helps debugging tools, so a failure is noted at debug level and the caller is
    // not told.
    if (result != vk::Result::eSuccess) {
        LOG_DEBUG(Render_Vulkan, "Could not set object debug name: {}", ResultName(result));
    }
}

} // namespace

// The overloads keep the template private to this source. Naming another kind of object takes one
// more overload, here and in the header.
void SetObjectName(vk::Device device, vk::Buffer handle, std::string_view name) {
    NameObject(device, handle, name);
}
void SetObjectName(vk::Device device, vk::Image handle, std::string_view name) {
    NameObject(device, handle, name);
}
void SetObjectName(vk::Device device, vk::ImageView handle, std::string_view name) {
    NameObject(device, handle, name);
}
void SetObjectName(vk::Device device, vk::ShaderModule handle, std::string_view name) {
    NameObject(device, handle, name);
}
void SetObjectName(vk::Device device, vk::PipelineLayout handle, std::string_view name) {
    NameObject(device, handle, name);
}
void SetObjectName(vk::Device device, vk::Pipeline handle, std::string_view name) {
    NameObject(device, handle, name);
}
void SetObjectName(vk::Device device, vk::CommandPool handle, std::string_view name) {
    NameObject(device, handle, name);
}
void SetObjectName(vk::Device device, vk::CommandBuffer handle, std::string_view name) {
    NameObject(device, handle, name);
}

} // namespace Vulkan
