// The Vulkan smoke test of "--vulkan-only". It talks to the Vulkan 1.0 core
// entry points directly, without the graphics library.
#include "runner/vulkan_smoke.h"

#include <vulkan/vulkan.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Every failing call prints its own text and result and ends the process.
#define SMOKE_CHECK(call)                                                         \
  do {                                                                            \
    VkResult smoke_result_ = (call);                                              \
    if (smoke_result_ != VK_SUCCESS) {                                            \
      printf("Vulkan: %s returned %d\n", #call, static_cast<int>(smoke_result_)); \
      exit(1);                                                                    \
    }                                                                             \
  } while (0)

// Runs the probe in one pass: instance, first device, graphics queue, buffer with memory, one
// recorded fill, submit, wait and compare. A missing device or graphics queue returns 1 to the
// caller, while a failing checked call or a missing memory type ends the process with status 1.
// The result is 0 when all words read back match.
int runner_vulkan_smoke(void) {
  const uint32_t pattern = 0xB100DB0Eu;
  // A multiple of 4, since the fill writes whole 32-bit words: 4096 bytes hold 1024 copies of the
  // pattern. The result message spells this size out, so the two must change together.
  const VkDeviceSize size = 4096;

  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "Valdrun Brann native probe";
  app.apiVersion = VK_API_VERSION_1_0;
  VkInstanceCreateInfo instance_info{};
  instance_info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  instance_info.pApplicationInfo = &app;
  VkInstance instance = VK_NULL_HANDLE;
  SMOKE_CHECK(vkCreateInstance(&instance_info, nullptr, &instance));

  uint32_t device_count = 0;
  // With a null array the call only reports the count; the second call below fills the array.
  SMOKE_CHECK(vkEnumeratePhysicalDevices(instance, &device_count, nullptr));
  if (device_count == 0) {
    printf("Vulkan: no physical devices\n");
    vkDestroyInstance(instance, nullptr);
    return 1;
  }
  VkPhysicalDevice *devices =
      static_cast<VkPhysicalDevice *>(calloc(device_count, sizeof(VkPhysicalDevice)));
  if (devices == nullptr) {
    printf("Vulkan: out of host memory\n");
    return 1;
  }
  VkResult enum_result = vkEnumeratePhysicalDevices(instance, &device_count, devices);
  // VK_INCOMPLETE means more devices exist now than were counted. The entries written are still
  // valid and only the first is used, so it is accepted here, which SMOKE_CHECK would not do.
  if (enum_result != VK_SUCCESS && enum_result != VK_INCOMPLETE) {
    printf("Vulkan: %s returned %d\n",
           "vkEnumeratePhysicalDevices(instance, &device_count, devices)",
           static_cast<int>(enum_result));
    exit(1);
  }
  // The handle belongs to the instance, not to the array, so it stays valid after the free.
  VkPhysicalDevice physical = devices[0];
  free(devices);

  VkPhysicalDeviceProperties properties;
  vkGetPhysicalDeviceProperties(physical, &properties);

  uint32_t family_count = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(physical, &family_count, nullptr);
  VkQueueFamilyProperties families[64];
  // The count tells the driver how many entries the array can take, so it is cut to the array's
  // size before the second call. Families past the 64th are not considered.
  if (family_count > 64) family_count = 64;
  vkGetPhysicalDeviceQueueFamilyProperties(physical, &family_count, families);
  uint32_t family = UINT32_MAX;
  for (uint32_t i = 0; i < family_count; ++i) {
    // Vulkan 1.0 allows vkCmdFillBuffer only on a graphics or compute queue, so a family with
    // transfer alone would not do.
    if ((families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) && families[i].queueCount > 0) {
      family = i;
      break;
    }
  }
  if (family == UINT32_MAX) {
    printf("Vulkan: no graphics queue\n");
    vkDestroyInstance(instance, nullptr);
    return 1;
  }

  const float priority = 1.0f;
  VkDeviceQueueCreateInfo queue_info{};
  queue_info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  queue_info.queueFamilyIndex = family;
  queue_info.queueCount = 1;
  queue_info.pQueuePriorities = &priority;
  VkDeviceCreateInfo device_info{};
  device_info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  device_info.queueCreateInfoCount = 1;
  device_info.pQueueCreateInfos = &queue_info;
  VkDevice device = VK_NULL_HANDLE;
  SMOKE_CHECK(vkCreateDevice(physical, &device_info, nullptr, &device));
  VkQueue queue = VK_NULL_HANDLE;
  vkGetDeviceQueue(device, family, 0, &queue);

  VkBufferCreateInfo buffer_info{};
  buffer_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  buffer_info.size = size;
  buffer_info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  buffer_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VkBuffer buffer = VK_NULL_HANDLE;
  SMOKE_CHECK(vkCreateBuffer(device, &buffer_info, nullptr, &buffer));

  VkMemoryRequirements requirements;
  vkGetBufferMemoryRequirements(device, buffer, &requirements);
  VkPhysicalDeviceMemoryProperties memory_properties;
  vkGetPhysicalDeviceMemoryProperties(physical, &memory_properties);
  // Coherent memory is required because the readback never invalidates the mapped range; without
  // it the processor could read stale words.
  const VkMemoryPropertyFlags wanted =
      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  uint32_t memory_type = UINT32_MAX;
  for (uint32_t i = 0; i < memory_properties.memoryTypeCount; ++i) {
    // Bit i of memoryTypeBits says whether the buffer may live in type i: with bits 0b110, type 0
    // is ruled out. Both wanted flags must be present, so a type that is visible but not coherent
    // is passed over.
    if ((requirements.memoryTypeBits & (1u << i)) &&
        (memory_properties.memoryTypes[i].propertyFlags & wanted) == wanted) {
      memory_type = i;
      break;
    }
  }
  if (memory_type == UINT32_MAX) {
    printf("Vulkan: no coherent host memory\n");
    exit(1);
  }
  VkMemoryAllocateInfo alloc_info{};
  alloc_info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  // The driver may need more than the 4096 bytes of the buffer itself, so its own figure is used.
  alloc_info.allocationSize = requirements.size;
  alloc_info.memoryTypeIndex = memory_type;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  SMOKE_CHECK(vkAllocateMemory(device, &alloc_info, nullptr, &memory));
  SMOKE_CHECK(vkBindBufferMemory(device, buffer, memory, 0));

  VkCommandPoolCreateInfo pool_info{};
  pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  // Command buffers of this pool may be submitted only to queues of the same family.
  pool_info.queueFamilyIndex = family;
  VkCommandPool pool = VK_NULL_HANDLE;
  SMOKE_CHECK(vkCreateCommandPool(device, &pool_info, nullptr, &pool));
  VkCommandBufferAllocateInfo cmd_info{};
  cmd_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  cmd_info.commandPool = pool;
  cmd_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  cmd_info.commandBufferCount = 1;
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  SMOKE_CHECK(vkAllocateCommandBuffers(device, &cmd_info, &cmd));

  VkCommandBufferBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  SMOKE_CHECK(vkBeginCommandBuffer(cmd, &begin));
  vkCmdFillBuffer(cmd, buffer, 0, VK_WHOLE_SIZE, pattern);
  // Waiting for the queue does not by itself make device writes visible to the host, so the
  // barrier hands the transfer write over to host reads.
  VkMemoryBarrier barrier{};
  barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
  barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1,
                       &barrier, 0, nullptr, 0, nullptr);
  SMOKE_CHECK(vkEndCommandBuffer(cmd));

  VkSubmitInfo submit{};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &cmd;
  SMOKE_CHECK(vkQueueSubmit(queue, 1, &submit, VK_NULL_HANDLE));
  // No fence was given to the submit, so this wait is what ensures that the fill has ended before
  // the memory is read and the objects are destroyed.
  SMOKE_CHECK(vkQueueWaitIdle(queue));

  void *mapped = nullptr;
  SMOKE_CHECK(vkMapMemory(device, memory, 0, size, 0, &mapped));
  const uint32_t *words = static_cast<const uint32_t *>(mapped);
  bool pass = true;
  for (uint32_t i = 0; i < size / 4; ++i) {
    if (words[i] != pattern) pass = false;
  }
  vkUnmapMemory(device, memory);

  printf("Vulkan: %s; command submission + 4096-byte readback %s\n", properties.deviceName,
         pass ? "PASS" : "FAIL");

  // Children go before their parents: the device's objects, then the device, then the instance.
  // Destroying the pool also frees its command buffer.
  vkDestroyCommandPool(device, pool, nullptr);
  vkDestroyBuffer(device, buffer, nullptr);
  vkFreeMemory(device, memory, nullptr);
  vkDestroyDevice(device, nullptr);
  vkDestroyInstance(instance, nullptr);
  return pass ? 0 : 1;
}

#undef SMOKE_CHECK
