// The Vulkan Memory Allocator's implementation, compiled once. VMA fetches
// its entry points through the vkGetInstanceProcAddr and vkGetDeviceProcAddr
// the instance hands it (the default dispatcher's).
#define VMA_IMPLEMENTATION
#define VMA_STATIC_VULKAN_FUNCTIONS 0
#define VMA_DYNAMIC_VULKAN_FUNCTIONS 1
#include <vk_mem_alloc.h>
