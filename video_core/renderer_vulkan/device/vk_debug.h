// Diagnostics of the Vulkan device: the debug-utils messenger that routes
// driver and validation messages into the log, the history of GPU address
// bindings (VK_EXT_device_address_binding_report) and its dump around a
// faulting address, and the device-fault report after a lost device.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

// The debug messenger (verbose to error; general, validation, performance).
// Fatal when it cannot be created.
vk::UniqueDebugUtilsMessengerEXT CreateDebugCallback(vk::Instance instance);

// ORVANE_ADDR_BIND_REPORT begins with '1' (read once).
bool AddrBindReportOn();
// The address-binding messenger; empty when it cannot be created.
vk::UniqueDebugUtilsMessengerEXT CreateAddressBindingCallback(vk::Instance instance);

// Logs, at Critical, the live bindings around `fault` and the unbinds that
// held or just preceded it.
void DumpAddressBindings(u64 fault);

// The process-wide record of address bindings. One mutex guards it; the
// messenger callback feeds it from any thread.
class AddressBindingHistory {
public:
    static constexpr std::size_t kUnbindCapacity = 65536;

    struct Binding {
        u64 seq;
        u64 base;
        u64 size;
        u32 flags;
        u32 object_type;
        u64 handle;
    };

    // A bind (replaces a live binding at the same base) or an unbind (ends
    // the live binding at its base, if any, and enters the unbind ring).
    void Report(bool unbind, u64 base, u64 size, u32 flags, u32 object_type, u64 handle);

    // The lines of a dump around `fault`, in print order.
    std::vector<std::string> Dump(u64 fault) const;

    std::size_t LiveCount() const;
    std::size_t UnbindCount() const; // records held in the ring
    u64 Reports() const;
    u64 Binds() const;
    u64 Unbinds() const;

    static AddressBindingHistory& Get();

private:
    mutable std::mutex mutex;
    std::map<u64, Binding> live;
    std::vector<Binding> unbound; // ring of at most kUnbindCapacity records
    std::size_t unbound_next = 0; // oldest record once the ring is full
    u64 reports = 0;
    u64 binds = 0;
    u64 unbinds = 0;
};

// The log level a debug-utils severity is written at.
int DebugSeverityLevel(vk::DebugUtilsMessageSeverityFlagBitsEXT severity);

} // namespace Vulkan
