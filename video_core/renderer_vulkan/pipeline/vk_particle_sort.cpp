/*
 * Substitutes a GLSL merge sort for one compute program, recognised by its hash while a startup
 * switch is on. Compiling the replacement creates, on first use, a small host-mapped guard buffer
 * whose device address is written into the shader as preprocessor defines, so the GPU can count
 * irregular dispatches there and the host can read them through a global pointer. Without that
 * buffer the shader is compiled with no guard code. Releasing the guard resets the shared state,
 * and the next compile creates it anew; modules compiled earlier still hold the old address, so
 * they must no longer run by then.
 */
#include "video_core/renderer_vulkan/pipeline/vk_particle_sort.h"

#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <vk_mem_alloc.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/switches.h"
#include "shader_recompiler/ir/info.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

namespace VideoCore {
// Null until a guard buffer is mapped and again after its release. It points into that buffer's
// memory, so a reader must not keep using a loaded value past ReleaseParticleSortGuard.
std::atomic<u32*> g_sort_guard_words{nullptr};
} // namespace VideoCore

namespace Vulkan {

// Each invocation finds one output element per pass by binary search over two sorted runs. Widths
// must be powers of two, as `rank` is a mask. Widths 2 to 64 make six passes, A to B and back,
// ending in A. barrier() waits only for its own group of 64, so passes after a dispatch's first
// rely on widths up to 64. For keys 9,5 and 7,5 at width 4, index 2 starts with low 0 and high 2,
// narrows to low 1, compares 5 with 5 and takes the right run's element.
const char* const kParticleSortSource = R"(#version 450
#if defined(SORT_GUARD_LO)
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_buffer_reference_uvec2 : require
#endif
layout(local_size_x = 64) in;

layout(push_constant) uniform PushData { uint words[30]; } push;
layout(std430, set = 0, binding = 0) readonly buffer CountBuf { uint v[]; } count_buf;
layout(std430, set = 0, binding = 1) buffer IndirectBuf { uint v[]; } indirect_buf;
layout(std430, set = 0, binding = 2) readonly buffer ParamBuf { uint v[]; } param_buf;
layout(std430, set = 0, binding = 3) coherent buffer ElemA { uint v[]; } elem_a;
layout(std430, set = 0, binding = 4) coherent buffer ElemB { uint v[]; } elem_b;

#if defined(SORT_GUARD_LO)
layout(buffer_reference, std430, buffer_reference_align = 4) buffer SortGuard {
    uint hits, first, last, overflow, checked, in_viol, in_groups, out_viol, worst_width,
        viol_count;
};
#endif

// Word offset of binding b: its one-byte buffer offset in the push data.
uint Offset(uint b) {
    return ((push.words[20u + b / 4u] >> ((b % 4u) * 8u)) & 0xFFu) / 4u;
}

uint base_a, base_b;

uvec2 Elem(bool from_a, uint p) {
    if (from_a) {
        return uvec2(elem_a.v[base_a + 2u * p], elem_a.v[base_a + 2u * p + 1u]);
    }
    return uvec2(elem_b.v[base_b + 2u * p], elem_b.v[base_b + 2u * p + 1u]);
}

float Key(bool from_a, uint p) {
    return uintBitsToFloat(from_a ? elem_a.v[base_a + 2u * p] : elem_b.v[base_b + 2u * p]);
}

void Store(bool to_a, uint p, uvec2 e) {
    if (to_a) {
        elem_a.v[base_a + 2u * p] = e.x;
        elem_a.v[base_a + 2u * p + 1u] = e.y;
    } else {
        elem_b.v[base_b + 2u * p] = e.x;
        elem_b.v[base_b + 2u * p + 1u] = e.y;
    }
}

// The element at `index` after merging the two sorted runs of width / 2
// around it; descending keys, the right run's element first on equal keys.
uvec2 Merge(bool from_a, uint index, uint width, uint count) {
    uint rank = index & (width - 1u);
    uint start = index - rank;
    uint half_width = width / 2u;
    uint right = start + half_width;
    if (right >= count) {
        return Elem(from_a, index);
    }
    uint left_size = min(half_width, count - start);
    uint right_size = min(half_width, count - right);
    uint low = rank > right_size ? rank - right_size : 0u;
    uint high = min(rank, left_size);
    while (low < high) {
        uint mid = (low + high) / 2u;
        if (Key(from_a, start + mid) > Key(from_a, right + rank - mid - 1u)) {
            low = mid + 1u;
        } else {
            high = mid;
        }
    }
    uint left_rank = low;
    uint right_rank = rank - low;
    if (left_rank >= left_size) {
        return Elem(from_a, right + right_rank);
    }
    if (right_rank >= right_size) {
        return Elem(from_a, start + left_rank);
    }
    return Key(from_a, start + left_rank) > Key(from_a, right + right_rank)
               ? Elem(from_a, start + left_rank)
               : Elem(from_a, right + right_rank);
}

void GuardHit(bool overflow, uint first_width, uint last_width) {
#if defined(SORT_GUARD_LO)
    if (gl_LocalInvocationIndex != 0u) {
        return;
    }
    SortGuard guard = SortGuard(uvec2(SORT_GUARD_LO, SORT_GUARD_HI));
    atomicAdd(guard.hits, 1u);
    guard.first = first_width;
    guard.last = last_width;
    if (overflow) {
        atomicAdd(guard.overflow, 1u);
    }
#endif
}

#if defined(SORT_GUARD_LO) && defined(SORT_VERIFY)
shared bool group_marked;
#endif

void main() {
    uint index = gl_GlobalInvocationID.x;
    base_a = Offset(3u);
    base_b = Offset(4u);
    uint count = count_buf.v[Offset(0u)];
    uint first_width = param_buf.v[Offset(2u)];
    uint last_width = param_buf.v[Offset(2u) + 1u];
    if (index == 0u && push.words[4] != 0u) {
        indirect_buf.v[Offset(1u)] = count * 4u;
    }
    if (first_width == 0u || first_width > last_width) {
        GuardHit(false, first_width, last_width);
        return;
    }
#if defined(SORT_GUARD_LO) && defined(SORT_VERIFY)
    SortGuard guard = SortGuard(uvec2(SORT_GUARD_LO, SORT_GUARD_HI));
    if (gl_LocalInvocationIndex == 0u) {
        group_marked = false;
    }
    barrier();
    uint sorted_run = first_width / 2u;
    if (sorted_run > 1u && index + 1u < count && (index + 1u) % sorted_run != 0u &&
        Key(true, index) < Key(true, index + 1u)) {
        atomicAdd(guard.in_viol, 1u);
        atomicMax(guard.worst_width, first_width);
        guard.viol_count = count;
        group_marked = true;
    }
    barrier();
    if (gl_LocalInvocationIndex == 0u) {
        if (gl_WorkGroupID.x == 0u) {
            atomicAdd(guard.checked, 1u);
        }
        if (group_marked) {
            atomicAdd(guard.in_groups, 1u);
        }
    }
#endif
    bool from_a = true;
    for (uint width = first_width;; width *= 2u) {
        if (index < count) {
            Store(!from_a, index, Merge(from_a, index, width, count));
        }
        memoryBarrierBuffer();
        barrier();
        if (width >= last_width) {
            break;
        }
        if (width >= 0x80000000u) {
            GuardHit(true, first_width, last_width);
            break;
        }
        from_a = !from_a;
    }
#if defined(SORT_GUARD_LO) && defined(SORT_VERIFY)
    bool out_a = !from_a;
    if (last_width <= 64u && index + 1u < count && (index + 1u) % last_width != 0u &&
        Key(out_a, index) < Key(out_a, index + 1u)) {
        atomicAdd(guard.out_viol, 1u);
    }
#endif
}
)";

namespace {

// The mutex covers all the other fields. An address of 0 means there is no guard, either because
// creation has not run or because it failed; `tried` tells the two apart.
struct GuardBuffer {
    std::mutex mutex;
    bool tried{};
    VkBuffer buffer{};
    VmaAllocation allocation{};
    u64 address{};
};

GuardBuffer g_guard;

// The guard buffer, once per device; no address when it cannot be mapped
// on the host. Called with the guard's mutex held.
void CreateGuard(const Instance& instance) {
    // Set before anything can fail, so a failed attempt is not repeated by every later compile;
    // only ReleaseParticleSortGuard clears it.
    g_guard.tried = true;
    const vk::Device device = instance.GetDevice();
    // The shader's guard block is ten 32-bit words, 40 bytes, which fits well within 256. The
    // device address usage is required for the getBufferAddress call below.
    const VkBufferCreateInfo buffer_info = vk::BufferCreateInfo{
        {},
        256,
        vk::BufferUsageFlagBits::eStorageBuffer | vk::BufferUsageFlagBits::eShaderDeviceAddress};
    VmaAllocationCreateInfo alloc_info{};
    // The mapping lasts as long as the allocation, so the host can read the counts at any time
    // without map calls. Random access is requested because the host reads this memory as well as
    // writing it.
    alloc_info.flags =
        VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
    alloc_info.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
    VmaAllocationInfo info{};
    const VkResult result = vmaCreateBuffer(instance.GetAllocator(), &buffer_info, &alloc_info,
                                            &g_guard.buffer, &g_guard.allocation, &info);
    if (result != VK_SUCCESS || info.pMappedData == nullptr || info.size < 16) {
        // A buffer that was created but is unsuitable must be destroyed here, since the handles
        // are cleared next; after a failed call there is nothing to free.
        if (result == VK_SUCCESS) {
            vmaDestroyBuffer(instance.GetAllocator(), g_guard.buffer, g_guard.allocation);
        }
        g_guard.buffer = VK_NULL_HANDLE;
        g_guard.allocation = nullptr;
        LOG_WARNING(Render_Vulkan, "q36: sort guard buffer not host-mapped; guard counts off");
        // Leaves the address at 0 and the global pointer null, so the sort still compiles and
        // runs, just without counting.
        return;
    }
    // Clears all ten counter words before either the shader gets the address or the host gets the
    // pointer, as new memory has undefined contents.
    std::memset(info.pMappedData, 0, 64);
    g_guard.address = device.getBufferAddress(vk::BufferDeviceAddressInfo{g_guard.buffer});
    SetObjectName(device, vk::Buffer{g_guard.buffer}, "Particle sort guard");
    // The release store makes the cleared words visible to a thread that loads the pointer with
    // acquire order.
    VideoCore::g_sort_guard_words.store(static_cast<u32*>(info.pMappedData),
                                        std::memory_order_release);
}

} // namespace

bool SmokeSortSyncEnabled() {
    // Evaluated once, on the first call, so later changes to the environment have no effect; C++
    // makes this initialisation safe across threads.
    static const bool enabled =
        Common::Switch::Exact(Common::Switch::Env("ORVANE_SMOKE_SORT_SYNC"));
    return enabled;
}

bool SortVerifyEnabled() {
    static const bool enabled = Common::Switch::Flag(Common::Switch::Env("ORVANE_SORT_VERIFY"));
    return enabled;
}

bool UsesParticleSortRepair(const Shader::Info& info) {
    if (!SmokeSortSyncEnabled() || info.pgm_hash != kParticleSortHash) {
        return false;
    }
    // The replacement declares exactly five storage buffers, at bindings 0 to 4 of set 0: count,
    // indirect, parameters and the two element buffers. A program with the same hash but other
    // resources would not fit that layout.
    ASSERT_MSG(info.buffers.size() == 5 && info.images.empty() && info.samplers.empty(),
               "Unexpected particle sort binding contract");
    return true;
}

std::vector<std::string> ParticleSortDefines(u64 guard_address, bool verify) {
    std::vector<std::string> defines;
    // The verify define is dropped too, because its counters live in the guard buffer.
    if (guard_address == 0) {
        return defines;
    }
    // GLSL receives the 64-bit address as two 32-bit halves and joins them in a uvec2. Address
    // 0x123456780 gives SORT_GUARD_LO=591751040u and SORT_GUARD_HI=1u.
    defines.push_back(fmt::format("SORT_GUARD_LO={}u", static_cast<u32>(guard_address)));
    defines.push_back(fmt::format("SORT_GUARD_HI={}u", static_cast<u32>(guard_address >> 32)));
    if (verify) {
        defines.push_back("SORT_VERIFY=1");
    }
    return defines;
}

vk::ShaderModule CompileParticleSort(const Instance& instance) {
    u64 address;
    {
        // Concurrent compiles create one guard between them. The address is copied out so that the
        // slow shader compile runs without the lock.
        std::scoped_lock lock{g_guard.mutex};
        if (!g_guard.tried) {
            CreateGuard(instance);
        }
        address = g_guard.address;
    }
    const vk::Device device = instance.GetDevice();
    const vk::ShaderModule module =
        Compile(kParticleSortSource, vk::ShaderStageFlagBits::eCompute, device,
                ParticleSortDefines(address, SortVerifyEnabled()));
    ASSERT_MSG(module, "The particle sort replacement did not compile");
    SetObjectName(device, module, "Synchronized valdrun particle sort");
    return module;
}

void ReleaseParticleSortGuard(const Instance& instance) {
    std::scoped_lock lock{g_guard.mutex};
    // The pointer is withdrawn before the memory goes away, so a later load sees null. GPU work
    // that uses the guard must have finished by now, as the buffer is destroyed at once.
    VideoCore::g_sort_guard_words.store(nullptr, std::memory_order_release);
    if (g_guard.buffer != VK_NULL_HANDLE) {
        vmaDestroyBuffer(instance.GetAllocator(), g_guard.buffer, g_guard.allocation);
    }
    g_guard.buffer = VK_NULL_HANDLE;
    g_guard.allocation = nullptr;
    g_guard.address = 0;
    // Lets the next CompileParticleSort create a fresh guard, for instance on a new device.
    g_guard.tried = false;
}

} // namespace Vulkan
