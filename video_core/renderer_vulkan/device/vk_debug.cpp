/*
 * Turns driver reports into log lines and keeps a record of GPU address bindings for use after a
 * fault. Two separate messengers feed it: one callback formats ordinary messages straight into the
 * log, the other stores binding reports in the process-wide AddressBindingHistory.
 * Instance::LogDeviceFault then asks the driver for faulting addresses and, if binding reports are
 * on, dumps the bindings around each one. The history knows only what was reported after its
 * messenger was created, so that must happen before the bindings of interest are made.
 */
#include "video_core/renderer_vulkan/device/vk_debug.h"

#include <fmt/format.h>

#include "common/assert.h"
#include "common/switches.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"

namespace Vulkan {

namespace {

using Severity = vk::DebugUtilsMessageSeverityFlagBitsEXT;
using MessageType = vk::DebugUtilsMessageTypeFlagBitsEXT;

constexpr vk::DebugUtilsMessageSeverityFlagsEXT kAllSeverities =
    Severity::eVerbose | Severity::eInfo | Severity::eWarning | Severity::eError;

// The callbacks take Vulkan-Hpp's types (its function pointer type); the
// message data is read through the C structure of the same layout.
VKAPI_ATTR vk::Bool32 VKAPI_CALL
DebugUtilsCallback(Severity severity, vk::DebugUtilsMessageTypeFlagsEXT type,
                   const vk::DebugUtilsMessengerCallbackDataEXT* info, void* user_data) {
    const auto* data = reinterpret_cast<const VkDebugUtilsMessengerCallbackDataEXT*>(info);
    const auto level = static_cast<Common::Log::Level>(DebugSeverityLevel(severity));
    // Tested before any string is built, so that messages below the log level cost little.
    if (!Common::Log::ShouldLog(level)) {
        // VK_FALSE lets the Vulkan call that triggered the message go on; VK_TRUE would ask the
        // layer to abort it.
        return VK_FALSE;
    }
    const char* id = data != nullptr && data->pMessageIdName != nullptr ? data->pMessageIdName : "";
    const char* message = data != nullptr && data->pMessage != nullptr ? data->pMessage : "<null>";
    // The command buffer's open label regions, outermost first, tell which
    // emulated packets the message belongs to.
    std::string labels;
    if (data != nullptr && data->pCmdBufLabels != nullptr) {
        for (u32 i = 0; i < data->cmdBufLabelCount; ++i) {
            const char* name = data->pCmdBufLabels[i].pLabelName;
            // The first label opens the bracket and later ones are joined to it: labels A and B
            // give " [labels: A > B]".
            labels += fmt::format("{}{}", labels.empty() ? " [labels: " : " > ",
                                  name != nullptr ? name : "");
        }
        if (!labels.empty()) {
            labels += "]";
        }
    }
    Common::Log::Write(Common::Log::ClassName(Common::Log::Class::Render_Vulkan), level, __FILE__,
                       __LINE__, __func__, fmt::format("{}: {}{}", id, message, labels));
    return VK_FALSE;
}

VKAPI_ATTR vk::Bool32 VKAPI_CALL
AddressBindingCallback(Severity severity, vk::DebugUtilsMessageTypeFlagsEXT type,
                       const vk::DebugUtilsMessengerCallbackDataEXT* info, void* user_data) {
    const auto* data = reinterpret_cast<const VkDebugUtilsMessengerCallbackDataEXT*>(info);
    // Bindings are recorded whatever the log level is, unlike in DebugUtilsCallback, because a
    // later fault dump needs them.
    if (!(type & MessageType::eDeviceAddressBinding) || data == nullptr) {
        return VK_FALSE;
    }
    u32 object_type = 0;
    u64 handle = 0;
    if (data->objectCount > 0 && data->pObjects != nullptr) {
        object_type = static_cast<u32>(data->pObjects[0].objectType);
        handle = data->pObjects[0].objectHandle;
    }
    // The address range is not in the message itself but in a structure on its pNext chain, which
    // may hold other structures before it.
    for (auto* node = static_cast<const VkBaseInStructure*>(data->pNext); node != nullptr;
         node = node->pNext) {
        if (node->sType != VK_STRUCTURE_TYPE_DEVICE_ADDRESS_BINDING_CALLBACK_DATA_EXT) {
            continue;
        }
        const auto* binding = reinterpret_cast<const VkDeviceAddressBindingCallbackDataEXT*>(node);
        AddressBindingHistory::Get().Report(
            binding->bindingType == VK_DEVICE_ADDRESS_BINDING_TYPE_UNBIND_EXT, binding->baseAddress,
            binding->size, binding->flags, object_type, handle);
    }
    return VK_FALSE;
}

} // namespace

int DebugSeverityLevel(Severity severity) {
    switch (severity) {
    case Severity::eVerbose:
    case Severity::eInfo:
        return static_cast<int>(Common::Log::Level::Debug);
    case Severity::eError:
        return static_cast<int>(Common::Log::Level::Error);
    case Severity::eWarning:
    default:
        return static_cast<int>(Common::Log::Level::Info);
    }
}

vk::UniqueDebugUtilsMessengerEXT CreateDebugCallback(vk::Instance instance) {
    const vk::DebugUtilsMessengerCreateInfoEXT info{
        {},
        kAllSeverities,
        MessageType::eGeneral | MessageType::eValidation | MessageType::ePerformance,
        DebugUtilsCallback};
    auto created = instance.createDebugUtilsMessengerEXTUnique(info);
    ASSERT_MSG(created.result == vk::Result::eSuccess, "Failed to create debug callback: {}",
               ResultName(created.result));
    return std::move(created.value);
}

bool AddrBindReportOn() {
    static const bool on = Common::Switch::Flag(Common::Switch::Env("ORVANE_ADDR_BIND_REPORT"));
    return on;
}

vk::UniqueDebugUtilsMessengerEXT CreateAddressBindingCallback(vk::Instance instance) {
    const vk::DebugUtilsMessengerCreateInfoEXT info{
        {}, kAllSeverities, MessageType::eDeviceAddressBinding, AddressBindingCallback};
    auto created = instance.createDebugUtilsMessengerEXTUnique(info);
    LOG_INFO(Render_Vulkan, "AddrBind: address binding messenger {}", ResultName(created.result));
    // Failure is not fatal here, unlike in CreateDebugCallback: the empty handle just means that
    // no bindings are recorded.
    if (created.result != vk::Result::eSuccess) {
        created.value.reset();
        return {};
    }
    return std::move(created.value);
}

AddressBindingHistory& AddressBindingHistory::Get() {
    static AddressBindingHistory history;
    return history;
}

void AddressBindingHistory::Report(bool unbind, u64 base, u64 size, u32 flags, u32 object_type,
                                   u64 handle) {
    std::scoped_lock lock{mutex};
    // The sequence number counts binds and unbinds together from 1, so it orders records of both
    // kinds against each other.
    const Binding record{++reports, base, size, flags, object_type, handle};
    if (unbind) {
        ++unbinds;
        // Erasing a base that is not live does nothing, but the unbind is still counted and
        // stored, with the range given in the report itself.
        live.erase(base);
        if (unbound.size() < kUnbindCapacity) {
            unbound.push_back(record);
        } else {
            // Once full, the ring overwrites its oldest record: unbind 65537 lands in slot 0 and
            // moves unbound_next to 1.
            unbound[unbound_next] = record;
            unbound_next = (unbound_next + 1) % kUnbindCapacity;
        }
    } else {
        ++binds;
        // A second bind at the same base replaces the first without an unbind, so live.size() need
        // not equal binds minus unbinds.
        live.insert_or_assign(base, record);
    }
}

std::vector<std::string> AddressBindingHistory::Dump(u64 fault) const {
    std::scoped_lock lock{mutex};
    std::vector<std::string> lines;
    lines.push_back(fmt::format("AddrBind: fault {:#x} | {} live bindings, {} binds and {} unbinds "
                                "since start",
                                fault, live.size(), binds, unbinds));
    // The distance is measured from the exclusive end: for [0x1000, 0x2000), a fault at 0x1800
    // prints -0x800 and one at 0x2010 prints +0x10. The lambda reads reports, so it may run only
    // while Dump holds the lock.
    const auto line = [&](const char* label, const Binding& b) {
        const u64 end = b.base + b.size;
        const std::string to_fault =
            fault < end ? fmt::format("-{:#x}", end - fault) : fmt::format("+{:#x}", fault - end);
        lines.push_back(fmt::format("AddrBind: {} [{:#x}, {:#x}) size {:#x} ({} B) end-to-fault {} "
                                    "| object type {} handle {:#x} flags {:#x} seq {} of {}",
                                    label, b.base, end, b.size, b.size, to_fault, b.object_type,
                                    b.handle, b.flags, b.seq, reports));
    };

    auto above = live.upper_bound(fault);
    if (above != live.end()) {
        line("live above", above->second);
    }
    int printed = 0;
    // The reverse iterator points at the element before above, so the walk starts at the nearest
    // base at or below the fault and goes down.
    for (auto it = std::make_reverse_iterator(above); it != live.rend() && printed < 8; ++it) {
        const Binding& b = it->second;
        // The nearest binding is printed however far away it is; after it, the walk ends at the
        // first one whose end lies more than 4 MiB below the fault, such as end 0x100000 for a
        // fault at 0x600000.
        if (printed > 0 && b.base + b.size + 0x400000 < fault) {
            break;
        }
        line(fault < b.base + b.size ? "LIVE HOLDS" : "live below", b);
        ++printed;
    }
    int unbound_printed = 0;
    for (const Binding& b : unbound) {
        if (unbound_printed == 16) {
            break;
        }
        // Matches a fault inside the old range or less than 64 KiB past its end. For base 0x20000
        // and size 0x1000, faults from 0x20000 to 0x30fff match, those from 0x21000 on as just
        // below.
        if (b.base <= fault && fault < b.base + b.size + 0x10000) {
            line(fault < b.base + b.size ? "UNBOUND HELD" : "unbound just below", b);
            ++unbound_printed;
        }
    }
    return lines;
}

std::size_t AddressBindingHistory::LiveCount() const {
    std::scoped_lock lock{mutex};
    return live.size();
}
// Capped by the ring, unlike Unbinds: after 70000 unbinds this gives 65536 and Unbinds gives
// 70000.
std::size_t AddressBindingHistory::UnbindCount() const {
    std::scoped_lock lock{mutex};
    return unbound.size();
}
u64 AddressBindingHistory::Reports() const {
    std::scoped_lock lock{mutex};
    return reports;
}
u64 AddressBindingHistory::Binds() const {
    std::scoped_lock lock{mutex};
    return binds;
}
u64 AddressBindingHistory::Unbinds() const {
    std::scoped_lock lock{mutex};
    return unbinds;
}

void DumpAddressBindings(u64 fault) {
    // The history's lock is taken inside Dump and released before the log's.
    for (const std::string& text : AddressBindingHistory::Get().Dump(fault)) {
        LOG_CRITICAL(Render_Vulkan, "{}", text);
    }
}

void Instance::LogDeviceFault() const {
    if (!device_fault) {
        LOG_CRITICAL(Render_Vulkan, "DeviceFault: no report (set ORVANE_DEVICE_FAULT=1)");
        return;
    }
    vk::DeviceFaultCountsEXT counts;
    // With a null info the driver only fills in the counts, which size the arrays for the second
    // call.
    const vk::Result count_result = device->getFaultInfoEXT(&counts, nullptr);
    std::vector<vk::DeviceFaultAddressInfoEXT> addresses(counts.addressInfoCount);
    std::vector<vk::DeviceFaultVendorInfoEXT> vendors(counts.vendorInfoCount);
    // A zero size asks for no vendor binary, as no buffer for one is supplied.
    counts.vendorBinarySize = 0;
    vk::DeviceFaultInfoEXT info;
    info.pAddressInfos = addresses.data();
    info.pVendorInfos = vendors.data();
    const vk::Result info_result = device->getFaultInfoEXT(&counts, &info);
    LOG_CRITICAL(Render_Vulkan,
                 "DeviceFault: count result {} info result {} description '{}' addresses {} "
                 "vendor infos {}",
                 ResultName(count_result), ResultName(info_result), info.description.data(),
                 counts.addressInfoCount, counts.vendorInfoCount);
    // The second call may change the counts, so the loop is held to both the array size and the
    // count last reported.
    const std::size_t address_count =
        std::min<std::size_t>(addresses.size(), counts.addressInfoCount);
    for (std::size_t i = 0; i < address_count; ++i) {
        const auto& address = addresses[i];
        LOG_CRITICAL(
            Render_Vulkan, "DeviceFault: address {} type {} reported {:#x} precision {:#x}", i,
            vk::to_string(address.addressType), address.reportedAddress, address.addressPrecision);
        if (address_binding_report) {
            DumpAddressBindings(address.reportedAddress);
        }
    }
    const std::size_t vendor_count = std::min<std::size_t>(vendors.size(), counts.vendorInfoCount);
    for (std::size_t i = 0; i < vendor_count; ++i) {
        LOG_CRITICAL(Render_Vulkan, "DeviceFault: vendor {} '{}' code {:#x} data {:#x}", i,
                     vendors[i].description.data(), vendors[i].vendorFaultCode,
                     vendors[i].vendorFaultData);
    }
}

} // namespace Vulkan
