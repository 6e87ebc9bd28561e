// Builds the renderer's Vulkan::Instance (on the library's window, or
// headless) and reports on standard output; run under Xvfb by the device
// tests.
//   vk_probe window [index]  instance, device, queues, memory, formats
//   vk_probe headless        instance and device list only
//   vk_probe semaphore       100 timeline submissions, then Wait(100)
//   vk_probe compile         GLSL and SPIR-V into modules on the device
//   vk_probe fault           the device-fault report
//   vk_probe invalid         creates a buffer without usage flags (the
//                            validation layer must report it)
//   vk_probe hazard          fills one buffer twice in one command buffer
//                            with no barrier between (synchronisation
//                            validation must report it)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/fault_monitor.h"
#include "shim/window.h"
#include "video_core/renderer_vulkan/device/vk_debug.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_master_semaphore.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"
#include "vk_probe_main.h"
#include "support/probe_main.h"
#include "tests/support/event_bound.h"

namespace vk_device_probe {

namespace {

constexpr const char* kComputeShader = R"(#version 450
layout(local_size_x = 64) in;
layout(std430, binding = 0) buffer Data { uint values[]; };
void main() { values[gl_GlobalInvocationID.x] = VALUE + gl_GlobalInvocationID.x; }
)";

void Report(const Vulkan::Instance& instance) {
    printf("device=%d\n", instance.HasDevice() ? 1 : 0);
    printf("physical_devices=%zu\n", instance.GetPhysicalDevices().size());
    printf("graphics_family=%u\n", instance.GetGraphicsQueueFamilyIndex());
    printf("present_is_graphics=%d\n",
           instance.GetPresentQueue() == instance.GetGraphicsQueue() ? 1 : 0);
    printf("readback_queue=%d family=%u\n", instance.HasReadbackQueue() ? 1 : 0,
           instance.GetReadbackQueueFamilyIndex());
    printf("allocator=%d\n", instance.GetAllocator() != nullptr ? 1 : 0);
    printf("budget_nonzero=%d valid_heaps=%zu\n", instance.GetTotalMemoryBudget() > 0 ? 1 : 0,
           instance.GetValidHeaps().size());
    printf("memory_budget=%d usage_known=%d\n", instance.IsMemoryBudgetSupported() ? 1 : 0,
           instance.GetDeviceMemoryUsage() > 0 ? 1 : 0);
    printf("pt_bits=%u\n", VideoCore::g_pt_auto_bits.load());
    printf("native_bindings=%d\n", instance.IsNativeBindings() ? 1 : 0);
    const auto r8 = instance.GetSupportedFormat(vk::Format::eR8G8B8A8Unorm,
                                                vk::FormatFeatureFlagBits2::eColorAttachment);
    printf("rgba8_color=%s\n", vk::to_string(r8).c_str());
    const auto d16s8 = instance.GetSupportedFormat(
        vk::Format::eD16UnormS8Uint, vk::FormatFeatureFlagBits2::eDepthStencilAttachment);
    printf("d16s8_depth=%s\n", vk::to_string(d16s8).c_str());
    printf("undefined_supported=%d\n",
           instance.IsFormatSupported(vk::Format::eUndefined,
                                      vk::FormatFeatureFlagBits2::eColorAttachment)
               ? 1
               : 0);
}

int Semaphore(Vulkan::Instance& instance) {
    Vulkan::MasterSemaphore semaphore{instance};
    printf("start gpu=%llu current=%llu\n", (unsigned long long)semaphore.ReadGpuTick(),
           (unsigned long long)semaphore.ReadCurrentTick());
    semaphore.Wait(0);
    const vk::Semaphore handle = semaphore.GetHandle();
    for (int i = 0; i < 100; ++i) {
        const u64 tick = semaphore.TakeTick();
        const vk::TimelineSemaphoreSubmitInfo timeline{{}, tick};
        const vk::SubmitInfo submit{{}, {}, {}, handle, &timeline};
        if (instance.GetGraphicsQueue().submit(submit) != vk::Result::eSuccess) {
            printf("submit failed\n");
            return 1;
        }
        semaphore.Refresh();
    }
    semaphore.Wait(100);
    printf("done gpu=%llu current=%llu tick100=%d\n", (unsigned long long)semaphore.ReadGpuTick(),
           (unsigned long long)semaphore.ReadCurrentTick(), semaphore.IsTickDone(100) ? 1 : 0);
    semaphore.SpinWait(100, 0);
    printf("counter=%llu\n", (unsigned long long)semaphore.QueryCounter());

    // Ticks taken from several threads at once are distinct and consecutive.
    std::vector<u64> taken(4 * 250);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 250; ++i) {
                taken[t * 250 + i] = semaphore.TakeTick();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::sort(taken.begin(), taken.end());
    bool consecutive = true;
    for (std::size_t i = 0; i < taken.size(); ++i) {
        consecutive &= taken[i] == 101 + i;
    }
    printf("concurrent_ticks_consecutive=%d\n", consecutive ? 1 : 0);

    // A reservation is read on its own thread only, and only for its owner.
    const u64 reads_before = Vulkan::MasterSemaphore::t_tick_reads;
    Vulkan::MasterSemaphore::reservations_enabled = true;
    Vulkan::MasterSemaphore::t_reservation = {&semaphore, 42};
    u64 other_thread = 0;
    std::thread([&] { other_thread = semaphore.ReadCurrentTick(); }).join();
    printf("reserved=%llu other_thread=%llu\n", (unsigned long long)semaphore.ReadCurrentTick(),
           (unsigned long long)other_thread);
    Vulkan::MasterSemaphore::t_reservation = {nullptr, 42};
    printf("foreign_reservation=%llu\n", (unsigned long long)semaphore.ReadCurrentTick());
    Vulkan::MasterSemaphore::reservations_enabled = false;
    printf("tick_reads=%llu\n",
           (unsigned long long)(Vulkan::MasterSemaphore::t_tick_reads - reads_before));

    // A wait of the game's main thread that blocks is counted once; one that
    // finds its tick done is not.
    Common::FaultMonitor::t_is_game_main = true;
    semaphore.Wait(100);
    printf("census_after_fast_wait=%llu\n",
           (unsigned long long)Common::FaultMonitor::Inspect::GameMainGpuWaitCount());
    Vulkan::MasterSemaphore gate{instance}; // signalled from the host below
    const u64 blocked = semaphore.TakeTick();
    {
        const vk::Semaphore gate_handle = gate.GetHandle();
        const u64 gate_value = 1;
        const vk::PipelineStageFlags stage = vk::PipelineStageFlagBits::eAllCommands;
        const vk::TimelineSemaphoreSubmitInfo timeline{gate_value, blocked};
        const vk::SubmitInfo submit{gate_handle, stage, {}, handle, &timeline};
        if (instance.GetGraphicsQueue().submit(submit) != vk::Result::eSuccess) {
            printf("submit failed\n");
            return 1;
        }
    }
    // The ticks taken by the threads above were never submitted; the blocked
    // tick waits for the gate.
    // The gate opens 100 ms after this thread sleeps in its wait, however late
    // it gets there.
    const pid_t waiter = gettid();
    std::thread signaller([&] {
        testing_support::WaitUntilAsleep(waiter);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        static_cast<void>(instance.GetDevice().signalSemaphore({gate.GetHandle(), 1}));
    });
    const u64 start_counter = semaphore.QueryCounter();
    semaphore.Wait(blocked);
    signaller.join();
    printf("blocked_wait_done=%d counter_before=%llu census_after_blocking_wait=%llu in_wait=%u\n",
           semaphore.IsTickDone(blocked) ? 1 : 0, (unsigned long long)start_counter,
           (unsigned long long)Common::FaultMonitor::Inspect::GameMainGpuWaitCount(),
           Common::FaultMonitor::g_gm_in_gpu_wait.load());
    Common::FaultMonitor::t_is_game_main = false;
    static_cast<void>(instance.GetDevice().waitIdle());
    return 0;
}

int Compile(Vulkan::Instance& instance) {
    const vk::Device device = instance.GetDevice();
    const vk::ShaderModule module =
        Vulkan::Compile(kComputeShader, vk::ShaderStageFlagBits::eCompute, device, {"VALUE=7u"});
    printf("glsl_module=%d\n", module ? 1 : 0);
    Vulkan::SetObjectName(device, module, "probe compute shader");
    const auto words =
        Vulkan::CompileGlslToSpirv(kComputeShader, vk::ShaderStageFlagBits::eCompute, {"VALUE=1u"});
    const vk::ShaderModule spv = Vulkan::CompileSPV(*words, device);
    printf("spv_module=%d\n", spv ? 1 : 0);
    const vk::ShaderModule broken = Vulkan::Compile("#version 450\nvoid main() { oops; }\n",
                                                    vk::ShaderStageFlagBits::eCompute, device);
    printf("broken_module=%d\n", broken ? 1 : 0);
    device.destroyShaderModule(module);
    device.destroyShaderModule(spv);
    return 0;
}

// Two transfer writes of one buffer with nothing ordering them: a
// write-after-write hazard.
int Hazard(Vulkan::Instance& instance) {
    const vk::Device device = instance.GetDevice();
    const vk::Buffer buffer =
        device.createBuffer(vk::BufferCreateInfo{{}, 256, vk::BufferUsageFlagBits::eTransferDst})
            .value;
    const vk::MemoryRequirements needs = device.getBufferMemoryRequirements(buffer);
    const auto& types = instance.GetMemoryProperties();
    u32 type = 0;
    while (type < types.memoryTypeCount && (needs.memoryTypeBits >> type & 1) == 0) {
        ++type;
    }
    const vk::DeviceMemory memory = device.allocateMemory({needs.size, type}).value;
    static_cast<void>(device.bindBufferMemory(buffer, memory, 0));
    const vk::CommandPool pool =
        device.createCommandPool({{}, instance.GetGraphicsQueueFamilyIndex()}).value;
    const vk::CommandBuffer cmdbuf =
        device.allocateCommandBuffers({pool, vk::CommandBufferLevel::ePrimary, 1}).value[0];
    static_cast<void>(cmdbuf.begin({vk::CommandBufferUsageFlagBits::eOneTimeSubmit}));
    cmdbuf.fillBuffer(buffer, 0, 256, 1);
    cmdbuf.fillBuffer(buffer, 0, 256, 2);
    static_cast<void>(cmdbuf.end());
    const vk::SubmitInfo submit{{}, {}, cmdbuf};
    static_cast<void>(instance.GetGraphicsQueue().submit(submit));
    static_cast<void>(device.waitIdle());
    printf("hazard recorded\n");
    device.destroyCommandPool(pool);
    device.destroyBuffer(buffer);
    device.freeMemory(memory);
    return 0;
}

} // namespace

// The headless mode runs without a window and the others take a device
// index, so this probe builds its instance itself and shares only the mode
// and the end with the other probes.
TOVI_PROBE_MAIN(vk_device_probe) {
    const std::string mode = vk_probe::ProbeMode(argc, argv);
    if (mode == "headless") {
        Vulkan::Instance instance{true, false};
        printf("device=%d\n", instance.HasDevice() ? 1 : 0);
        printf("physical_devices=%zu\n", instance.GetPhysicalDevices().size());
        printf("extensions=%zu\n", instance.GetAvailableExtensions().size());
        return 0;
    }

    Frontend::StartWindowThread("Tovi Vulkan probe", 640, 360);
    Frontend::WindowSDL* window = g_window.load();
    const int index = argc > 2 ? std::atoi(argv[2]) : -1;
    int status = 0;
    {
        Vulkan::Instance instance{*window, index, true, false};
        if (mode == "window") {
            Report(instance);
            const vk::SurfaceKHR surface = Vulkan::CreateSurface(instance.GetInstance(), *window);
            printf("surface=%d\n", surface ? 1 : 0);
            instance.GetInstance().destroySurfaceKHR(surface);
        } else if (mode == "semaphore") {
            status = Semaphore(instance);
        } else if (mode == "compile") {
            status = Compile(instance);
        } else if (mode == "fault") {
            instance.LogDeviceFault();
            Vulkan::DumpAddressBindings(0x1000);
        } else if (mode == "invalid") {
            const vk::Device device = instance.GetDevice();
            auto buffer = device.createBuffer(vk::BufferCreateInfo{{}, 16, {}});
            device.destroyBuffer(buffer.value);
        } else if (mode == "hazard") {
            status = Hazard(instance);
        }
    }
    vk_probe::EndProbe(status);
}

} // namespace vk_device_probe
