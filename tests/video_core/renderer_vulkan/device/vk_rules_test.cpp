// The device layer's decisions as tables of made-up devices: GPU choice,
// driver-version text, extension gate, queue plan, memory budget, simulated
// limits, page-table bits and format fallbacks.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "video_core/renderer_vulkan/device/vk_device_rules.h"

namespace {

using namespace Vulkan::Rules;
using Type = vk::PhysicalDeviceType;

// Checks the device layer's decision functions with literal tables, without creating a Vulkan
// instance or device. Each test builds plain facts, such as device properties, queue families,
// heaps or setting strings, passes them to a function from Vulkan::Rules and compares the answer.
// The rows are independent and carry a description or input that is printed on failure, so a
// broken rule points at its row. Where functions feed one another, as with the ballast plan, the
// effective heap size and the page-table bits, a test chains them the same way.
constexpr u32 V12 = VK_MAKE_API_VERSION(0, 1, 2, 198);
constexpr u32 V13 = VK_MAKE_API_VERSION(0, 1, 3, 0);
constexpr u32 V14 = VK_MAKE_API_VERSION(0, 1, 4, 309);

// The first four rows put the winner at index 1, so always returning the first device fails them.
// The tie row needs index 0, so a later device must be strictly better to replace an earlier one.
TEST(DeviceChoice, RanksVersionThenDiscreteThenHeap) {
    struct Case {
        const char* what;
        std::vector<DeviceFacts> devices;
        std::size_t chosen;
    } cases[] = {
        {"Vulkan 1.3 beats a larger 1.2 discrete GPU",
         {{V12, Type::eDiscreteGpu, 24 * GiB}, {V13, Type::eDiscreteGpu, 8 * GiB}},
         1},
        {"discrete beats a larger integrated GPU",
         {{V13, Type::eIntegratedGpu, 16 * GiB}, {V13, Type::eDiscreteGpu, 4 * GiB}},
         1},
        {"the larger heap among discrete GPUs",
         {{V13, Type::eDiscreteGpu, 8 * GiB}, {V13, Type::eDiscreteGpu, 12 * GiB}},
         1},
        {"no device-local heap counts as 0 bytes",
         {{V13, Type::eCpu, 0}, {V13, Type::eVirtualGpu, 1}},
         1},
        {"integrated, virtual and CPU rank by heap alone",
         {{V13, Type::eCpu, 2 * GiB}, {V13, Type::eIntegratedGpu, 1 * GiB}},
         0},
        {"ties keep enumeration order",
         {{V14, Type::eDiscreteGpu, 8 * GiB}, {V14, Type::eDiscreteGpu, 8 * GiB}},
         0},
        {"one device", {{V12, Type::eCpu, 0}}, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ChooseDevice(c.devices), c.chosen) << c.what;
    }
}

TEST(DeviceChoice, LargestDeviceLocalHeap) {
    vk::PhysicalDeviceMemoryProperties memory;
    memory.memoryHeapCount = 3;
    // The largest heap of the three lacks the device-local flag, so picking by size alone would
    // return 64 GiB.
    memory.memoryHeaps[0] = vk::MemoryHeap{64 * GiB, {}};
    memory.memoryHeaps[1] = vk::MemoryHeap{8 * GiB, vk::MemoryHeapFlagBits::eDeviceLocal};
    memory.memoryHeaps[2] = vk::MemoryHeap{256 * MiB, vk::MemoryHeapFlagBits::eDeviceLocal};
    EXPECT_EQ(LargestDeviceLocalHeap(memory), 8 * GiB);
    // Heaps 1 and 2 are still filled in the array, so this also checks that entries past
    // memoryHeapCount are ignored. The one heap left is not device-local, hence 0.
    memory.memoryHeapCount = 1;
    EXPECT_EQ(LargestDeviceLocalHeap(memory), 0u);
}

TEST(DeviceChoice, DriverVersionText) {
    // One packed number read three ways. NVIDIA splits it into 10, 8, 8 and 6 bits: 552.244.0.0.
    // The usual Vulkan split has a 10-bit minor at bit 12, so 244 << 14 reads as 976. Intel on
    // Windows takes everything above bit 14 as one number: 552 x 256 + 244 = 141556.
    const u32 version = (552u << 22) + (244u << 14);
    struct Case {
        vk::DriverId driver;
        u32 version;
        const char* text;
    } cases[] = {
        {vk::DriverId::eNvidiaProprietary, version, "552.244.0.0"},
        {vk::DriverId::eMesaRadv, version, "552.976.0"},
        {vk::DriverId::eIntelProprietaryWindows, version, "141556.0"},
        {vk::DriverId::eMesaLlvmpipe, VK_MAKE_API_VERSION(0, 0, 0, 1), "0.0.1"},
        {vk::DriverId::eNvidiaProprietary, (535u << 22) | (86u << 14) | (5u << 6) | 3u,
         "535.86.5.3"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DriverVersionName(c.driver, c.version), c.text) << vk::to_string(c.driver);
    }
}

// Only lavapipe reads vertex records past a binding's size (up to the end
// of the buffer); its vertex bindings get buffers ending with them.
TEST(DeviceChoice, DriversBoundingVertexFetchByTheBuffer) {
    for (const vk::DriverId driver :
         {vk::DriverId::eMesaRadv, vk::DriverId::eNvidiaProprietary, vk::DriverId::eAmdProprietary,
          vk::DriverId::eIntelOpenSourceMESA, vk::DriverId::eMoltenvk}) {
        EXPECT_FALSE(BoundsVertexFetchByBuffer(driver)) << vk::to_string(driver);
    }
    EXPECT_TRUE(BoundsVertexFetchByBuffer(vk::DriverId::eMesaLlvmpipe));
}

// The skip text is consulted before the offered list: maintenance8 is not offered, yet
// "maintenance" makes it Skipped and not Unavailable. A match also counts when the name lies
// inside a longer skip entry, as with VK_KHR_swapchain_mutable_format. The " , " row must stay
// Enabled, so empty pieces between separators may not match, though an empty string is part of any
// name.
TEST(Extensions, SkipListMatchesAnyPartOfAName) {
    const std::vector<std::string> offered = {"VK_KHR_swapchain", "VK_KHR_maintenance5",
                                              "VK_KHR_maintenance7", "VK_EXT_robustness2"};
    struct Case {
        const char* name;
        const char* skip;
        ExtensionGate gate;
    } cases[] = {
        {"VK_KHR_swapchain", "", ExtensionGate::Enabled},
        {"VK_EXT_robustness2", "VK_EXT_robustness2", ExtensionGate::Skipped},
        {"VK_KHR_maintenance7", "maintenance", ExtensionGate::Skipped},
        {"VK_KHR_maintenance8", "maintenance", ExtensionGate::Skipped},
        {"VK_KHR_swapchain", "VK_EXT_robustness2,VK_KHR_swapchain", ExtensionGate::Skipped},
        {"VK_KHR_swapchain", "VK_EXT_robustness2 VK_KHR_swapchain", ExtensionGate::Skipped},
        {"VK_KHR_swapchain", "VK_EXT_robustness2;VK_KHR_swapchain", ExtensionGate::Skipped},
        {"VK_KHR_swapchain", "swapchain,push", ExtensionGate::Skipped},
        {"VK_KHR_swapchain", " , ", ExtensionGate::Enabled},
        {"VK_KHR_swapchain", "VK_KHR_swapchain_mutable_format", ExtensionGate::Skipped},
        {"VK_KHR_maintenance8", "", ExtensionGate::Unavailable},
        {"VK_KHR_maintenance", "", ExtensionGate::Unavailable}, // names compare whole
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GateExtension(c.name, c.skip, offered), c.gate) << c.name << " / " << c.skip;
    }
}

using Q = vk::QueueFlagBits;
// Graphics families here also carry the compute and transfer bits, as kCompute carries transfer. A
// plan that tests just for the wanted bit would therefore pick the wrong family; the readback rows
// depend on the other bits being absent.
const vk::QueueFlags kGfx = Q::eGraphics | Q::eCompute | Q::eTransfer;
const vk::QueueFlags kCompute = Q::eCompute | Q::eTransfer;
const vk::QueueFlags kTransfer = Q::eTransfer;

// Writes the queues to create as family x count, each followed by a space, so "0x1 2x1 " means one
// queue from family 0 and one from family 2, not hexadecimal. Order is part of the comparison.
std::string Records(const QueuePlan& plan) {
    std::string text;
    for (const auto& r : plan.records) {
        text += std::to_string(r.family) + "x" + std::to_string(r.count) + " ";
    }
    return text;
}

TEST(QueuePlan, FamiliesQueuesAndExtraStreams) {
    struct Case {
        const char* what;
        std::vector<QueueFamilyFacts> families;
        // Filled by position: the readback mode as a character, then the stream, lane and retry
        // switches. Reordering the members of QueueSwitches would silently change what the rows
        // ask for.
        QueueSwitches switches;
        u32 graphics, readback;
        // What was granted, which can be less than what was asked. Mode '2' with the stream switch
        // on yields no stream, because the transfer-only family it selects cannot run compute
        // work.
        bool has_readback, on_compute, stream, lane, retry;
        // Is 1 only where readback shares the graphics family, whose queue 0 is taken by graphics.
        // In a family of its own readback gets queue 0.
        u32 readback_index;
        // With mode '3' the compute family hands out queue 0 to readback, queue 1 to the stream or
        // the lane, and the next free one to retry. Readback, stream and retry give "1x3 "; with a
        // single queue only readback is served.
        std::string records;
    } cases[] = {
        {"graphics only", {{kGfx, 1}}, {}, 0, 0, false, false, false, false, false, 0, "0x1 "},
        {"the later graphics family wins",
         {{kGfx, 1}, {kCompute, 2}, {kGfx, 4}},
         {},
         2,
         2,
         false,
         false,
         false,
         false,
         false,
         0,
         "2x1 "},
        {"readback 1 on a one-queue family",
         {{kGfx, 1}},
         {'1'},
         0,
         0,
         false,
         false,
         false,
         false,
         false,
         0,
         "0x1 "},
        {"readback 1 on sixteen queues",
         {{kGfx, 16}},
         {'1'},
         0,
         0,
         true,
         false,
         false,
         false,
         false,
         1,
         "0x2 "},
        {"readback 2 takes the transfer-only family",
         {{kGfx, 16}, {kCompute, 4}, {kTransfer, 2}},
         {'2', true},
         0,
         2,
         true,
         false,
         false,
         false,
         false,
         0,
         "0x1 2x1 "},
        {"readback 2 without a transfer family",
         {{kGfx, 16}, {kCompute, 4}},
         {'2'},
         0,
         0,
         false,
         false,
         false,
         false,
         false,
         0,
         "0x1 "},
        {"readback 3: readback, async compute, retry",
         {{kGfx, 16}, {kCompute, 4}},
         {'3', true, false, true},
         0,
         1,
         true,
         true,
         true,
         false,
         true,
         0,
         "0x1 1x3 "},
        {"readback 3 with the lane",
         {{kGfx, 16}, {kCompute, 4}},
         {'3', false, true, false},
         0,
         1,
         true,
         true,
         false,
         true,
         false,
         0,
         "0x1 1x2 "},
        {"the lane is not considered when the stream took queue 1",
         {{kGfx, 16}, {kCompute, 4}},
         {'3', true, true, false},
         0,
         1,
         true,
         true,
         true,
         false,
         false,
         0,
         "0x1 1x2 "},
        {"one compute queue: no stream, no retry",
         {{kGfx, 16}, {kCompute, 1}},
         {'3', true, false, true},
         0,
         1,
         true,
         true,
         false,
         false,
         false,
         0,
         "0x1 1x1 "},
        {"retry alone on two queues",
         {{kGfx, 16}, {kCompute, 2}},
         {'3', false, false, true},
         0,
         1,
         true,
         true,
         false,
         false,
         true,
         0,
         "0x1 1x2 "},
        {"other readback values ask for nothing",
         {{kGfx, 16}, {kCompute, 4}},
         {'9', true, true, true},
         0,
         0,
         false,
         false,
         false,
         false,
         false,
         0,
         "0x1 "},
    };
    for (const Case& c : cases) {
        const QueuePlan plan = PlanQueues(c.families, c.switches);
        // Checked first because the remaining fields describe a successful plan; a failure here
        // ends the test.
        ASSERT_EQ(plan.failure, QueuePlan::Failure::None) << c.what;
        EXPECT_EQ(plan.graphics_family, c.graphics) << c.what;
        EXPECT_EQ(plan.readback_family, c.readback) << c.what;
        EXPECT_EQ(plan.has_readback_queue, c.has_readback) << c.what;
        EXPECT_EQ(plan.readback_on_compute_family, c.on_compute) << c.what;
        EXPECT_EQ(plan.async_compute_stream, c.stream) << c.what;
        EXPECT_EQ(plan.async_compute_lane, c.lane) << c.what;
        EXPECT_EQ(plan.has_retry_queue, c.retry) << c.what;
        EXPECT_EQ(plan.readback_queue_index, c.readback_index) << c.what;
        EXPECT_EQ(Records(plan), c.records) << c.what;
    }
}

TEST(QueuePlan, RetryQueueFollowsTheStreamQueues) {
    const std::vector<QueueFamilyFacts> families = {{kGfx, 16}, {kCompute, 4}};
    // readback_family_queues leaves the retry queue out, so it doubles as that queue's index. The
    // same switches create three queues in the family, as the "1x3 " record in the table shows.
    const QueuePlan plan = PlanQueues(families, {'3', true, false, true});
    EXPECT_EQ(plan.readback_family_queues, 2u); // retry queue index: 0 readback, 1 async, 2 retry
}

TEST(QueuePlan, NoQueuesOrNoGraphics) {
    // An empty family list and a list without graphics are separate failures, so the caller can
    // tell them apart.
    EXPECT_EQ(PlanQueues({}, {}).failure, QueuePlan::Failure::NoQueues);
    const std::vector<QueueFamilyFacts> compute_only = {{kCompute, 4}, {kTransfer, 1}};
    EXPECT_EQ(PlanQueues(compute_only, {}).failure, QueuePlan::Failure::NoGraphics);
}

TEST(Memory, BudgetOfDiscreteAndIntegratedDevices) {
    struct Case {
        const char* what;
        std::vector<HeapFacts> heaps;
        // On an integrated device the heaps are summed and 8 GiB is held back: 1 + 32 - 8 = 25
        // GiB. In the row with budgets, even the full 8.5 GiB would leave just 512 MiB, less than
        // the 1 GiB device-local heap, so that heap's size is the answer.
        bool integrated, budget_ext;
        // Indices into heaps of those that count: device-local heaps on a discrete GPU, all of
        // them on an integrated one.
        std::vector<u64> valid;
        // A discrete GPU keeps back an eighth or 1 GiB, whichever is smaller: 4 GiB loses 512 MiB,
        // while 24 GiB loses 1 GiB and not 3. With the budget extension the budget replaces the
        // heap size, so 12 GiB gives 11.
        u64 total;
    } cases[] = {
        {"8 GiB discrete: 1 GiB kept back", {{8 * GiB, true}}, false, false, {0}, 7 * GiB},
        {"4 GiB discrete: an eighth kept back",
         {{4 * GiB, true}},
         false,
         false,
         {0},
         3 * GiB + 512 * MiB},
        {"the host heap of a discrete GPU does not count",
         {{24 * GiB, true}, {64 * GiB, false}},
         false,
         false,
         {0},
         23 * GiB},
        {"integrated: every heap, less 8 GiB",
         {{1 * GiB, true}, {32 * GiB, false}},
         true,
         false,
         {0, 1},
         25 * GiB},
        {"integrated with budgets below 8 GiB falls back to local",
         {{1 * GiB, true, 512 * MiB, 256 * MiB}, {32 * GiB, false, 8 * GiB, 1 * GiB}},
         true,
         true,
         {0, 1},
         1 * GiB},
        {"discrete with the budget extension uses the budget",
         {{16 * GiB, true, 12 * GiB, 2 * GiB}, {32 * GiB, false, 30 * GiB, 0}},
         false,
         true,
         {0},
         11 * GiB},
    };
    for (const Case& c : cases) {
        const MemoryBudget budget = ComputeMemoryBudget(c.heaps, c.integrated, c.budget_ext);
        EXPECT_EQ(budget.valid_heaps, c.valid) << c.what;
        EXPECT_EQ(budget.total, c.total) << c.what;
    }
}

TEST(Memory, SimulatedLimitsAndPageTableBits) {
    const BallastPlan plan = PlanBallast("8192", 24 * GiB);
    ASSERT_TRUE(plan.active);
    EXPECT_EQ(plan.sim_bytes, 8 * GiB);
    // The setting is in MiB, so 8192 simulates 8 GiB. Of the 16 GiB to be hidden four fifths are
    // wanted: 17179869184 x 0.8 = 13743895347.2, rounded down.
    EXPECT_EQ(plan.wanted, 13743895347u);
    u64 allocated = 0;
    int buffers = 0;
    u64 last = 0;
    // Ends only if NextBallastChunk returns more than 0 while bytes are still missing. The last
    // chunk is cut to the remainder, so the sum meets wanted exactly after 25 full chunks and a
    // shorter one.
    while (allocated < plan.wanted) {
        last = NextBallastChunk(plan.wanted, allocated);
        allocated += last;
        ++buffers;
    }
    EXPECT_EQ(buffers, 26);
    EXPECT_EQ(last, plan.wanted - 25 * kBallastChunk);
    // The simulated 8 GiB lies under the 10 GiB threshold and gives 37 bits, while the real 24 GiB
    // gives 40. A sim_bytes of 0 means no simulation.
    EXPECT_EQ(PageTableBits(EffectiveDeviceLocal(24 * GiB, plan.sim_bytes)), 37u);
    EXPECT_EQ(PageTableBits(EffectiveDeviceLocal(24 * GiB, 0)), 40u);

    struct Case {
        const char* value;
        // Unset and empty are silently inactive, but a value that is given and cannot be used is
        // reported. The limit must be strictly below the real heap: 24576 MiB equals 24 GiB and is
        // ignored, 24575 is accepted.
        bool active, warned;
    } cases[] = {
        {nullptr, false, false}, {"", false, false},     {"0", false, true},
        {"32768", false, true},  {"24576", false, true}, {"lots", false, true},
        {"24575", true, false},
    };
    for (const Case& c : cases) {
        const BallastPlan p = PlanBallast(c.value, 24 * GiB);
        EXPECT_EQ(p.active, c.active) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(p.warn_ignored, c.warned) << (c.value ? c.value : "(unset)");
        if (!p.active) {
            // EffectiveDeviceLocal reads 0 as the real heap, so an ignored setting must not leave
            // a size behind.
            EXPECT_EQ(p.sim_bytes, 0u);
        }
    }

    // The threshold is inclusive: exactly 10 GiB takes the larger table, one byte less the
    // smaller.
    EXPECT_EQ(PageTableBits(10 * GiB), 40u);
    EXPECT_EQ(PageTableBits(10 * GiB - 1), 37u);
    EXPECT_EQ(EffectiveDeviceLocal(8 * GiB, 16 * GiB), 8 * GiB); // not smaller: the real heap
}

TEST(Memory, VmaBlockSize) {
    struct Case {
        // Read as MiB. The two ends differ: a value above 1024 is lowered to 1024, while one below
        // 16 gives 0, the same as unset or unreadable text.
        const char* value;
        u64 bytes;
    } cases[] = {
        {nullptr, 0}, {"16", 16 * MiB}, {"4096", 1024 * MiB}, {"15", 0},
        {"big", 0},   {"-64", 0},       {"256", 256 * MiB},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VmaBlockBytes(c.value), c.bytes) << (c.value ? c.value : "(unset)");
    }
}

TEST(Memory, VmaHeapLimit) {
    struct Case {
        // Also in MiB, but here a value over the top is rejected and not lowered: 1048576 (1 TiB)
        // is accepted and 1048577 gives 0. The smallest accepted value is 1.
        const char* value;
        u64 bytes;
    } cases[] = {
        {nullptr, 0},
        {"", 0},
        {"1024", 1024 * MiB},
        {"0", 0},
        {"1048576", GiB * 1024},
        {"1048577", 0},
        {"lots", 0},
        {"-5", 0},
        {"1", MiB},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VmaHeapLimitBytes(c.value), c.bytes) << (c.value ? c.value : "(unset)");
    }
}

TEST(Formats, FallbacksInOrder) {
    using F = vk::Format;
    using B = vk::FormatFeatureFlagBits2;
    const auto device = [](std::map<F, vk::FormatFeatureFlags2> features) {
        // Stands in for a device's format query. The map is captured by value because the returned
        // lambda outlives the parameter it comes from.
        return [features](F format, vk::FormatFeatureFlags2 wanted) {
            // Undefined passes for any feature set, so it comes back as itself and never reaches a
            // fallback.
            if (format == F::eUndefined) {
                return true;
            }
            const auto it = features.find(format);
            // A format absent from the map has no features, so it fails any non-empty request. An
            // empty request is still met, which is why the BC7 row passes with an empty map.
            return HasFeatures(it == features.end() ? vk::FormatFeatureFlags2{} : it->second,
                               wanted);
        };
    };
    const vk::FormatFeatureFlags2 color = B::eColorAttachment;
    const vk::FormatFeatureFlags2 depth = B::eDepthStencilAttachment;
    struct Case {
        const char* what;
        F asked;
        vk::FormatFeatureFlags2 wanted;
        std::map<F, vk::FormatFeatureFlags2> features;
        // The asked format wins if it is supported, then its fallbacks in order. If none qualifies
        // the asked format is returned unchanged, so the result alone does not prove support.
        F result;
    } cases[] = {
        {"R8Srgb falls back to R8Unorm",
         F::eR8Srgb,
         color,
         {{F::eR8Srgb, B::eSampledImage}, {F::eR8Unorm, color}},
         F::eR8Unorm},
        {"R8Srgb stays when R8Unorm lacks it too", F::eR8Srgb, color, {}, F::eR8Srgb},
        {"D16S8 takes D24S8 first",
         F::eD16UnormS8Uint,
         depth,
         {{F::eD24UnormS8Uint, depth}, {F::eD32SfloatS8Uint, depth}},
         F::eD24UnormS8Uint},
        {"then D32S8",
         F::eD16UnormS8Uint,
         depth,
         {{F::eD32SfloatS8Uint, depth}},
         F::eD32SfloatS8Uint},
        {"else D16S8 unchanged", F::eD16UnormS8Uint, depth, {}, F::eD16UnormS8Uint},
        {"a supported format is itself",
         F::eD16UnormS8Uint,
         depth,
         {{F::eD16UnormS8Uint, depth}, {F::eD24UnormS8Uint, depth}},
         F::eD16UnormS8Uint},
        {"no fallback: unchanged", F::eR16Unorm, B::eStorageImage, {}, F::eR16Unorm},
        {"Undefined for any set", F::eUndefined, color | depth, {}, F::eUndefined},
        {"an empty set is always met", F::eBc7UnormBlock, {}, {}, F::eBc7UnormBlock},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ChooseSupportedFormat(c.asked, c.wanted, device(c.features)), c.result) << c.what;
    }
}

} // namespace
