// The pure rules of gpuprobe: the automatic device choice, the TOVI_GPU_ID
// choice, the live-resolution decision and the texts it prints. Kept apart
// from the Vulkan calls so that they can be tested with made-up devices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace probe {

enum class DeviceType { Other, Integrated, Discrete, Virtual, Cpu };

struct Device {
  uint32_t api_version = 0;  // VK_MAKE_API_VERSION form
  DeviceType type = DeviceType::Other;
  uint64_t device_local = 0;  // largest device-local heap
};

// True when a is better than b by the first rule that tells them apart.
bool Better(const Device &a, const Device &b);

// Index of the automatically chosen device (count must be at least 1).
size_t AutoChoice(const Device *devices, size_t count);

struct Choice {
  size_t index;
  bool outside_list;  // TOVI_GPU_ID named an index past the list
};

// The choice for the blit check and the live-resolution report; gpu_id is the
// value of TOVI_GPU_ID or null when unset.
Choice ChooseDevice(const char *gpu_id, const Device *devices, size_t count);

const char *TypeText(DeviceType type);       // "discrete", "integrated", "other"
const char *DriverText(uint32_t driver_id);  // "off" for AMD/Intel proprietary, else "on"

// Live resolution changes: a discrete GPU with more than 0x1DFFFFFFF bytes of
// device-local memory that meets the barycentric requirement.
bool LiveAllowed(DeviceType type, uint64_t device_local, bool barycentric_ok);

// "GPU: %s, %s, %llu MiB: live resolution changes %s\n"
std::string LiveLine(const char *name, DeviceType type, uint64_t device_local, bool allowed);

}  // namespace probe
