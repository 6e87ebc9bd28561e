/*
 * Decides how the renderer sets itself up: which device, extensions and queues it takes, how much
 * memory it counts on and which formats it can fall back to. The functions work on facts and
 * switch values handed to them and make no Vulkan calls; the results are plans for the caller to
 * carry out. Problems come back as values, such as QueuePlan::Failure or warn_ignored, and are not
 * logged here.
 */
#include "video_core/renderer_vulkan/device/vk_device_rules.h"

#include <algorithm>
#include <numeric>

#include <fmt/format.h>

#include "common/switches.h"

namespace Vulkan::Rules {

u64 LargestDeviceLocalHeap(const vk::PhysicalDeviceMemoryProperties& memory) {
    u64 largest = 0;
    for (u32 i = 0; i < memory.memoryHeapCount; ++i) {
        const auto& heap = memory.memoryHeaps[i];
        if ((heap.flags & vk::MemoryHeapFlagBits::eDeviceLocal) && heap.size > largest) {
            largest = heap.size;
        }
    }
    return largest;
}

bool RanksBefore(const DeviceFacts& a, const DeviceFacts& b) {
    const bool a13 = IsAtLeast13(a.api_version);
    const bool b13 = IsAtLeast13(b.api_version);
    // The keys are compared in strict order, so a 1.3 integrated device beats an older discrete
    // one; full ties give false, as a sort comparison must.
    if (a13 != b13) {
        return a13;
    }
    const bool a_discrete = a.type == vk::PhysicalDeviceType::eDiscreteGpu;
    const bool b_discrete = b.type == vk::PhysicalDeviceType::eDiscreteGpu;
    if (a_discrete != b_discrete) {
        return a_discrete;
    }
    return a.largest_local_heap > b.largest_local_heap;
}

std::size_t ChooseDevice(std::span<const DeviceFacts> devices) {
    std::vector<std::size_t> order(devices.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return RanksBefore(devices[a], devices[b]);
    });
    // The list must not be empty. Ties keep the order of the input, since the sort is stable, and
    // the result is an index into devices.
    return order.front();
}

std::string DriverVersionName(vk::DriverId driver, u32 version) {
    switch (driver) {
    case vk::DriverId::eIntelProprietaryWindows:
        // The major number sits above 14 bits of build: 101 * 16384 + 2111 = 1656895 prints as
        // 101.2111.
        return fmt::format("{}.{}", version >> 14, version & 0x3fff);
    case vk::DriverId::eNvidiaProprietary:
        // Fields of 10, 8, 8 and 6 bits, unlike the 10, 10 and 12 of the default case.
        return fmt::format("{}.{}.{}.{}", version >> 22, (version >> 14) & 0xff,
                           (version >> 6) & 0xff, version & 0x3f);
    default:
        return fmt::format("{}.{}.{}", VersionMajor(version), VersionMinor(version),
                           VersionPatch(version));
    }
}

bool BoundsVertexFetchByBuffer(vk::DriverId driver) {
    return driver == vk::DriverId::eMesaLlvmpipe;
}

bool DropsIndirectIndexOffset(vk::DriverId driver) {
    return driver == vk::DriverId::eMesaLlvmpipe;
}

ExtensionGate GateExtension(std::string_view name, std::string_view skip_list,
                            std::span<const std::string> available) {
    // The list names extensions whole (any separators), or by fragments
    // separated by commas or blanks ("maintenance" skips every maintenance
    // extension).
    bool skipped = !skip_list.empty() && skip_list.find(name) != std::string_view::npos;
    // Now the other way round: each item of the list is sought within the name.
    std::size_t at = 0;
    while (!skipped && at < skip_list.size()) {
        const std::size_t end = std::min(skip_list.find_first_of(", \t", at), skip_list.size());
        const std::string_view item = skip_list.substr(at, end - at);
        // Two separators in a row give an empty item; without the empty test it would be found in
        // every name and skip all extensions.
        skipped = !item.empty() && name.find(item) != std::string_view::npos;
        at = end + 1;
    }
    if (skipped) {
        return ExtensionGate::Skipped;
    }
    const bool offered = std::find(available.begin(), available.end(), name) != available.end();
    return offered ? ExtensionGate::Enabled : ExtensionGate::Unavailable;
}

QueuePlan PlanQueues(std::span<const QueueFamilyFacts> families, const QueueSwitches& switches) {
    QueuePlan plan;
    if (families.empty()) {
        plan.failure = QueuePlan::Failure::NoQueues;
        return plan;
    }
    bool found = false;
    for (u32 i = 0; i < families.size(); ++i) {
        if (families[i].flags & vk::QueueFlagBits::eGraphics) {
            // There is no early exit, so the last graphics family wins.
            plan.graphics_family = i;
            found = true;
        }
    }
    if (!found) {
        plan.failure = QueuePlan::Failure::NoGraphics;
        return plan;
    }
    plan.readback_family = plan.graphics_family;

    const auto first_family = [&](vk::QueueFlags mask, vk::QueueFlags want) -> int {
        for (u32 i = 0; i < families.size(); ++i) {
            if ((families[i].flags & mask) == want) {
                return static_cast<int>(i);
            }
        }
        return -1;
    };
    using F = vk::QueueFlagBits;
    if (switches.readback == '1') {
        plan.has_readback_queue = families[plan.graphics_family].count >= 2;
    } else if (switches.readback == '2') {
        const int family = first_family(F::eGraphics | F::eCompute | F::eTransfer, F::eTransfer);
        if (family >= 0) {
            plan.readback_family = static_cast<u32>(family);
            plan.has_readback_queue = true;
        }
    } else if (switches.readback == '3') {
        const int family = first_family(F::eGraphics | F::eCompute, F::eCompute);
        if (family >= 0) {
            plan.readback_family = static_cast<u32>(family);
            plan.has_readback_queue = true;
            plan.readback_on_compute_family = true;
        }
    }

    if (plan.readback_on_compute_family) {
        const u32 q = families[plan.readback_family].count;
        // n counts the queues taken from the compute family: one for readback, plus one for the
        // stream or, failing that, the lane. Retry needs one beyond these. With stream and retry
        // on, 3 queues give n = 2 and a retry queue; 2 queues give n = 2 and none.
        u32 n = 1;
        if (switches.asc_stream) {
            plan.async_compute_stream = q >= 2;
            if (plan.async_compute_stream) {
                n = 2;
            }
        }
        if (switches.asc_lane && !plan.async_compute_stream) {
            plan.async_compute_lane = q >= 2;
            if (plan.async_compute_lane) {
                n = 2;
            }
        }
        if (switches.retry) {
            plan.has_retry_queue = q > n;
        }
        plan.readback_family_queues = n;
    }

    const bool shared = plan.has_readback_queue && plan.readback_family == plan.graphics_family;
    // Vulkan wants each family named once at device creation, so a shared family gets one record
    // of two queues, with readback at index 1.
    plan.records.push_back({plan.graphics_family, shared ? 2u : 1u});
    if (plan.has_readback_queue && !shared) {
        plan.records.push_back(
            {plan.readback_family, plan.readback_family_queues + (plan.has_retry_queue ? 1u : 0u)});
    }
    plan.readback_queue_index = shared ? 1 : 0;
    return plan;
}

MemoryBudget ComputeMemoryBudget(std::span<const HeapFacts> heaps, bool integrated,
                                 bool memory_budget) {
    MemoryBudget result;
    u64 local = 0;
    u64 initial_usage = 0;
    for (u64 i = 0; i < heaps.size(); ++i) {
        const HeapFacts& heap = heaps[i];
        if (!integrated && !heap.device_local) {
            continue;
        }
        result.valid_heaps.push_back(i);
        if (heap.device_local) {
            local += heap.size;
        }
        if (memory_budget) {
            initial_usage += heap.usage;
            result.total += heap.budget;
        } else {
            result.total += heap.size;
        }
    }
    if (!integrated) {
        // Holds back an eighth below 8 GiB and 1 GiB from there on: 4 GiB leaves 3.5, 12 GiB
        // leaves 11.
        result.total -= result.total < 8 * GiB ? result.total / 8 : GiB;
    } else {
        // The unsigned difference may wrap; read as signed it is negative, and the device-local
        // size then serves as the floor. 6 GiB in total with 1 in use gives -3 GiB, so local is
        // taken.
        const s64 left = static_cast<s64>(result.total - initial_usage - 8 * GiB);
        result.total = static_cast<u64>(std::max(left, static_cast<s64>(local)));
    }
    return result;
}

BallastPlan PlanBallast(const char* sim_vram_mb, u64 largest_local) {
    BallastPlan plan;
    if (sim_vram_mb == nullptr || sim_vram_mb[0] == '\0') {
        return plan;
    }
    plan.sim_mib = Common::Switch::Unsigned(sim_vram_mb, 0);
    // The bound on sim_mib is tested before the multiplication, so that the product cannot
    // overflow.
    if (plan.sim_mib == 0 || plan.sim_mib >= (~0ull / MiB) || plan.sim_mib * MiB >= largest_local) {
        plan.warn_ignored = true;
        return plan;
    }
    plan.active = true;
    plan.sim_bytes = plan.sim_mib * MiB;
    // 80% of the gap between the real and the simulated size: 16 GiB simulating 8 GiB wants 6.4
    // GiB.
    plan.wanted = 8 * (largest_local - plan.sim_bytes) / 10;
    return plan;
}

u64 EffectiveDeviceLocal(u64 largest_local, u64 sim_bytes) {
    return sim_bytes != 0 && sim_bytes < largest_local ? sim_bytes : largest_local;
}

u32 PageTableBits(u64 effective_device_local) {
    return effective_device_local >= 10 * GiB ? 40 : 37;
}

u64 VmaHeapLimitBytes(const char* heap_limit_mb) {
    const u64 mib = Common::Switch::Unsigned(heap_limit_mb, 0);
    return mib == 0 || mib > (u64{1} << 20) ? 0 : mib * MiB;
}

u64 VmaBlockBytes(const char* vma_block_mb) {
    const int mib = Common::Switch::Number(vma_block_mb, 0);
    if (vma_block_mb == nullptr || mib <= 15) {
        return 0;
    }
    // 16 MiB is the least size taken, and anything above 1024 is held there: 4096 gives 1 GiB.
    return static_cast<u64>(std::min(mib, 1024)) * MiB;
}

std::span<const vk::Format> FormatFallbacks(vk::Format format) {
    // Static, because the returned span points into these arrays.
    static constexpr vk::Format r8_srgb[] = {vk::Format::eR8Unorm};
    static constexpr vk::Format d16_s8[] = {vk::Format::eD24UnormS8Uint,
                                            vk::Format::eD32SfloatS8Uint};
    switch (format) {
    case vk::Format::eR8Srgb:
        return r8_srgb;
    case vk::Format::eD16UnormS8Uint:
        return d16_s8;
    default:
        return {};
    }
}

} // namespace Vulkan::Rules
