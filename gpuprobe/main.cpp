// gpuprobe: asks the Vulkan loader about the GPUs, without the graphics
// library. One instance, no logical device.
#include <vulkan/vulkan.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gpuprobe/probe_rules.h"

namespace {

// Pairs a Vulkan format with the short label that BlitCheck prints when the GPU cannot blit it.
struct BlitFormat {
  VkFormat format;
  const char *name;
};

constexpr BlitFormat kBlitFormats[] = {
    {VK_FORMAT_R8G8B8A8_UNORM, "RGBA8"},
    {VK_FORMAT_R8G8B8A8_SRGB, "RGBA8 sRGB"},
    {VK_FORMAT_B10G11R11_UFLOAT_PACK32, "B10G11R11"},
    {VK_FORMAT_R16G16B16A16_SFLOAT, "RGBA16F"},
    {VK_FORMAT_D32_SFLOAT_S8_UINT, "D32S8"},
};

// Virtual and CPU devices keep their own values here although TypeText later prints both as
// "other", because probe::Better ranks a CPU device behind the rest.
probe::DeviceType ToType(VkPhysicalDeviceType type) {
  switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
      return probe::DeviceType::Integrated;
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
      return probe::DeviceType::Discrete;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
      return probe::DeviceType::Virtual;
    case VK_PHYSICAL_DEVICE_TYPE_CPU:
      return probe::DeviceType::Cpu;
    default:
      return probe::DeviceType::Other;
  }
}

// Takes the largest device-local heap, not the sum: heaps of 8 GiB and 256 MiB give 8 GiB. The
// result is 0 when no heap carries the flag.
uint64_t DeviceLocalSize(VkPhysicalDevice device) {
  VkPhysicalDeviceMemoryProperties memory;
  vkGetPhysicalDeviceMemoryProperties(device, &memory);
  uint64_t size = 0;
  for (uint32_t i = 0; i < memory.memoryHeapCount; ++i) {
    if ((memory.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) &&
        memory.memoryHeaps[i].size > size) {
      size = memory.memoryHeaps[i].size;
    }
  }
  return size;
}

probe::Device Describe(VkPhysicalDevice device) {
  VkPhysicalDeviceProperties props;
  vkGetPhysicalDeviceProperties(device, &props);
  // The initialiser is positional, so its order must follow the fields of probe::Device: version,
  // type, heap size.
  return {props.apiVersion, ToType(props.deviceType), DeviceLocalSize(device)};
}

// Returns the process exit status: 0 when each format in kBlitFormats passes, 1 otherwise. The
// loop goes on after a miss, so one run names all the missing formats.
int BlitCheck(VkPhysicalDevice device) {
  VkPhysicalDeviceProperties props;
  vkGetPhysicalDeviceProperties(device, &props);
  bool all = true;
  for (const BlitFormat &f : kBlitFormats) {
    VkFormatProperties fp;
    vkGetPhysicalDeviceFormatProperties(device, f.format, &fp);
    const VkFormatFeatureFlags both =
        VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT;
    // Both bits must be present: a format that can be a blit source but not a destination still
    // fails. Only optimal tiling counts, so support in linear images makes no difference.
    if ((fp.optimalTilingFeatures & both) != both) {
      fprintf(stderr, "GPU scene scaling: %s lacks blit support for %s\n", props.deviceName,
              f.name);
      all = false;
    }
  }
  if (all) fprintf(stderr, "GPU scene scaling: %s supports live presets\n", props.deviceName);
  return all ? 0 : 1;
}

// Prints one tab-separated row per device to stdout: index, name, type, driver text, and 1 for the
// automatic choice or 0 for the others. TOVI_GPU_ID plays no part in that mark. Both vectors must
// have the same order, since chosen is an index into described but is compared with positions in
// devices.
int ListDevices(VkInstance instance, const std::vector<VkPhysicalDevice> &devices,
                const std::vector<probe::Device> &described) {
  const size_t chosen = probe::AutoChoice(described.data(), described.size());
  auto get_props2 = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties2>(
      vkGetInstanceProcAddr(instance, "vkGetPhysicalDeviceProperties2"));
  for (size_t i = 0; i < devices.size(); ++i) {
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(devices[i], &props);
    // Stays 0 when the driver cannot be queried, which DriverText turns into "on".
    uint32_t driver_id = 0;
    // The driver properties structure became core in Vulkan 1.2, so older devices are not asked
    // for it. The query fills driver through the pNext chain, which is why both sType fields are
    // set first.
    if (get_props2 != nullptr && props.apiVersion >= VK_API_VERSION_1_2) {
      VkPhysicalDeviceDriverProperties driver{};
      driver.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES;
      VkPhysicalDeviceProperties2 props2{};
      props2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
      props2.pNext = &driver;
      get_props2(devices[i], &props2);
      driver_id = static_cast<uint32_t>(driver.driverID);
    }
    printf("%u\t%s\t%s\t%s\t%d\n", static_cast<unsigned>(i), props.deviceName,
           probe::TypeText(ToType(props.deviceType)), probe::DriverText(driver_id),
           i == chosen ? 1 : 0);
  }
  return 0;
}

// Uses the usual two calls, one for the count and one for the data. Any result but VK_SUCCESS,
// VK_INCOMPLETE included, counts as the extension being absent.
bool HasBarycentric(VkPhysicalDevice device) {
  uint32_t count = 0;
  if (vkEnumerateDeviceExtensionProperties(device, nullptr, &count, nullptr) != VK_SUCCESS)
    return false;
  std::vector<VkExtensionProperties> extensions(count);
  if (vkEnumerateDeviceExtensionProperties(device, nullptr, &count, extensions.data()) !=
      VK_SUCCESS) {
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (strcmp(extensions[i].extensionName, "VK_KHR_fragment_shader_barycentric") == 0) return true;
  }
  return false;
}

int LiveResolution(VkPhysicalDevice device) {
  VkPhysicalDeviceProperties props;
  vkGetPhysicalDeviceProperties(device, &props);
  const uint64_t local = DeviceLocalSize(device);
  // Only devices with this vendor ID need the extension; for the others the test short-circuits
  // and no extensions are enumerated.
  const bool barycentric_ok = props.vendorID != 0x10DE || HasBarycentric(device);
  const probe::DeviceType type = ToType(props.deviceType);
  const bool allowed = probe::LiveAllowed(type, local, barycentric_ok);
  // The readable sentence goes to stderr and the bare 1 or 0 to stdout, so a caller can capture
  // the answer alone. The exit status is 0 even when the answer is 0.
  fputs(probe::LiveLine(props.deviceName, type, local, allowed).c_str(), stderr);
  printf("%d\n", allowed ? 1 : 0);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  const char *mode = argc > 1 ? argv[1] : "";

  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "tovi scene scaling probe";
  app.applicationVersion = 0;
  app.apiVersion = VK_API_VERSION_1_3;
  VkInstanceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  info.pApplicationInfo = &app;
  VkInstance instance = VK_NULL_HANDLE;
  if (vkCreateInstance(&info, nullptr, &instance) != VK_SUCCESS) {
    fprintf(stderr, "GPU scene scaling: cannot create Vulkan instance\n");
    return 1;
  }

  uint32_t count = 0;
  if (vkEnumeratePhysicalDevices(instance, &count, nullptr) != VK_SUCCESS || count == 0) {
    fprintf(stderr, "GPU scene scaling: no Vulkan device\n");
    vkDestroyInstance(instance, nullptr);
    return 1;
  }
  std::vector<VkPhysicalDevice> devices;
  // Starts as a failure so that an exception from resize, swallowed below, ends in the error
  // branch, which still destroys the instance.
  VkResult enumerated = VK_ERROR_OUT_OF_HOST_MEMORY;
  try {
    devices.resize(count);
    enumerated = vkEnumeratePhysicalDevices(instance, &count, devices.data());
  } catch (...) {}
  if (enumerated != VK_SUCCESS && enumerated != VK_INCOMPLETE) {
    fprintf(stderr, "GPU scene scaling: cannot enumerate Vulkan devices\n");
    vkDestroyInstance(instance, nullptr);
    return 1;
  }
  // The second call rewrote count with the number of handles it stored, so this drops unused
  // entries if the list shrank. VK_INCOMPLETE is accepted above: the handles that did fit are
  // usable.
  devices.resize(count);

  std::vector<probe::Device> described;
  // Built in the same order as devices, so an index chosen from described also selects the
  // matching handle.
  for (VkPhysicalDevice d : devices) described.push_back(Describe(d));

  int status;
  if (strcmp(mode, "--list") == 0) {
    status = ListDevices(instance, devices, described);
  } else {
    const probe::Choice choice =
        probe::ChooseDevice(getenv("TOVI_GPU_ID"), described.data(), described.size());
    if (choice.outside_list) {
      fprintf(stderr, "GPU: TOVI_GPU_ID is outside the device list; choosing automatically\n");
    }
    // Any mode other than the two known options, or none at all, runs the blit check.
    status = strcmp(mode, "--live-resolution") == 0 ? LiveResolution(devices[choice.index])
                                                    : BlitCheck(devices[choice.index]);
  }
  // Physical device handles belong to the instance, so it is destroyed only after the chosen mode
  // has finished with them.
  vkDestroyInstance(instance, nullptr);
  return status;
}
