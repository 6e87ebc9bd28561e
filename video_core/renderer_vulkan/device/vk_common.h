// Vulkan-Hpp as the renderer uses it: every call goes through the default
// dynamic dispatcher (filled by CreateInstance and CreateDevice), results are
// returned rather than thrown, and the library never aborts on a result
// itself. The configuration macros come from the target (CMakeLists.txt), so
// that every unit and the precompiled header agree.
#pragma once

#include <string>

#include <vulkan/vulkan.hpp>

// VMA's handles, declared the way vk_mem_alloc.h declares them, so that
// headers can hold them without pulling in the allocator's header.
struct VmaAllocator_T;
struct VmaAllocation_T;
using VmaAllocator = VmaAllocator_T*;
using VmaAllocation = VmaAllocation_T*;

namespace Vulkan {

// Vulkan-Hpp's name of a result ("ErrorDeviceLost"; "invalid ( 0x... )" for
// values it does not know).
inline std::string ResultName(vk::Result result) {
    return vk::to_string(result);
}
inline std::string ResultName(VkResult result) {
    return vk::to_string(static_cast<vk::Result>(result));
}

// Major, minor and patch of an encoded API version.
constexpr unsigned VersionMajor(unsigned version) {
    return version >> 22;
}
constexpr unsigned VersionMinor(unsigned version) {
    return (version >> 12) & 0x3ff;
}
constexpr unsigned VersionPatch(unsigned version) {
    return version & 0xfff;
}
// Vulkan 1.3.0 is the least the renderer runs on: any encoded version above
// 1.2.4095.
constexpr bool IsAtLeast13(unsigned version) {
    return version > 0x402FFF;
}

} // namespace Vulkan
