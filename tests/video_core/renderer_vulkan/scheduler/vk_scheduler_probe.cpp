// Drives Vulkan::Scheduler on the renderer's device (window instance, the
// validation layer on) and reports on standard output; run under Xvfb by
// the scheduler tests. Switches such as ORVANE_ASYNC_RECORDING come from
// the environment.
//   vk_scheduler_probe fill              fill + Flush + WaitMain into a host buffer
//   vk_scheduler_probe ticks [pending]   ticks across submissions and waits
//   vk_scheduler_probe pending           deferred operations and their order
//   vk_scheduler_probe workload <file>   transfers, a compute packet, a pass;
//                                        writes the result bytes to <file>
//   vk_scheduler_probe pools             pools and schedulers destroyed with
//                                        work in flight
//   vk_scheduler_probe submit-fail <r>   the queue refuses the submission with r
//   vk_scheduler_probe submit-overflow   a submit info with three signals
//   vk_scheduler_probe commands          passes, dynamic state, push descriptors,
//                                        draw packets and transfer groups, with
//                                        the recorded vkCmd calls logged (not run)
//   vk_scheduler_probe packet <case>     a packet the scheduler must refuse
//   vk_scheduler_probe worker-error      a command throws on the recording worker
//   vk_scheduler_probe lanes             batches on recording lanes: order of
//                                        submissions, ordered commands, values
//   vk_scheduler_probe lane-borrow       a synchronous submission in a borrow
//                                        while a lane submission is held back
//   vk_scheduler_probe lane-throw        a command throws on a lane
//   vk_scheduler_probe mtb               the translating record context: its
//                                        install, reserved ticks, mismatches
//   vk_scheduler_probe batch-timer       the GPU batch timer: a reader 1100
//                                        batches behind, and the report window
//                                        on an injected clock
//   vk_scheduler_probe asc-stream        the async-compute stream through the
//                                        submission seam: segments, main
//                                        waits, the link ring
//   vk_scheduler_probe asc-held          a pending operation behind a segment
//                                        the seam keeps back
//   vk_scheduler_probe asc-waits         the main wait of ORVANE_ASC_I1's modes
//   vk_scheduler_probe asc-lane          the async-compute lane: wait reasons
//                                        and clamps, the order of its cuts
//   vk_scheduler_probe asc-refused <r>   the seam refuses a segment with r
//   vk_scheduler_probe asc-timers        segment and chain timers on the GPU,
//                                        their lines on an injected clock
//   vk_scheduler_probe parrec-period     the "ParRec" line's period
//   vk_scheduler_probe native-heap       the descriptor-heap bindings' device
//                                        with stand-in heap entry points
//   vk_scheduler_probe heap-batches <layout>...
//                                        descriptor sets of large layouts from
//                                        pools that hold only their sizes
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "shim/window.h"
#include "video_core/renderer_vulkan/scheduler/vk_gpu_batch_timer.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_master_semaphore.h"
#include "video_core/renderer_vulkan/scheduler/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/scheduler/vk_resource_pool.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"
#include "tests/video_core/renderer_vulkan/vk_host_buffer.h"
#include "tests/video_core/renderer_vulkan/vk_probe_main.h"
#include "support/probe_main.h"
#include "tests/support/event_bound.h"

namespace vk_scheduler_probe {

namespace {

using vk_probe::HostBuffer;
using Vulkan::Scheduler;

constexpr vk::DeviceSize kSize = 1 << 16;

int Fill(const Vulkan::Instance& instance) {
    Scheduler scheduler{instance, true};
    HostBuffer buffer{instance, 4096};
    std::memset(buffer.Data(), 0, 4096);
    const vk::Buffer handle = buffer.Get();
    scheduler.Record(
        [handle](vk::CommandBuffer cmdbuf) { cmdbuf.fillBuffer(handle, 0, 4096, 0xA5C3E1F0u); });
    const u64 tick = scheduler.CurrentTick();
    scheduler.Flush();
    scheduler.WaitMain(tick);
    u32 value = 0;
    std::memcpy(&value, buffer.Data() + 4092, 4);
    printf("fill=%08x first=%02x worker=%d async_submit=%d lanes=%u\n", value, buffer.Data()[0],
           scheduler.GetRecordingWorker() != nullptr ? 1 : 0, scheduler.IsAsyncSubmit() ? 1 : 0,
           scheduler.LaneCount());
    return 0;
}

int Ticks(const Vulkan::Instance& instance) {
    Scheduler scheduler{instance, true};
    const u64 first = scheduler.CurrentTick();
    printf("first=%llu\n", (unsigned long long)first);
    bool one_each = true;
    for (int i = 0; i < 50; ++i) {
        const u64 before = scheduler.CurrentTick();
        scheduler.Record([](vk::CommandBuffer) {});
        scheduler.Flush();
        one_each &= scheduler.CurrentTick() == before + 1;
    }
    printf("one_per_submission=%d after=%llu\n", one_each ? 1 : 0,
           (unsigned long long)scheduler.CurrentTick());
    scheduler.WaitMain(first + 49);
    printf("done50=%d\n", scheduler.IsFree(first + 49) ? 1 : 0);
    // Waiting on the tick being recorded submits it first.
    const u64 open = scheduler.CurrentTick();
    scheduler.WaitMain(open);
    printf("waited_open=%d current=%llu\n", scheduler.IsFree(open) ? 1 : 0,
           (unsigned long long)scheduler.CurrentTick());
    const u64 last = scheduler.CurrentTick();
    scheduler.Finish();
    printf("finish_done=%d\n", scheduler.IsFree(last) ? 1 : 0);
    return 0;
}

int Pending(const Vulkan::Instance& instance) {
    Scheduler scheduler{instance, true};
    std::vector<std::string> log;
    const u64 t0 = scheduler.CurrentTick();
    scheduler.DeferOperation(
        [&, t0] { log.push_back("a:" + std::to_string(scheduler.IsFree(t0))); });
    scheduler.DeferOperation([&] { log.push_back("b"); });
    scheduler.PopPendingOperations(); // tick t0 not submitted: nothing runs
    printf("before_submit=%zu\n", log.size());
    scheduler.Flush();
    const u64 t1 = scheduler.CurrentTick();
    scheduler.DeferOperation([&] { log.push_back("c"); });
    scheduler.WaitMain(t0);
    scheduler.PopPendingOperations();
    printf("after_t0=");
    for (const auto& entry : log) {
        printf("%s,", entry.c_str());
    }
    printf("\n");
    scheduler.WaitMain(t1);
    scheduler.PopPendingOperations();
    printf("after_t1=%zu last=%s\n", log.size(), log.back().c_str());
    // With nothing queued a pop still takes in the GPU's progress: a batch
    // held back by a host semaphore is seen done once it has run.
    {
        const vk::StructureChain chain{
            vk::SemaphoreCreateInfo{},
            vk::SemaphoreTypeCreateInfo{vk::SemaphoreType::eTimeline, 0}};
        const vk::UniqueSemaphore gate =
            instance.GetDevice().createSemaphoreUnique(chain.get()).value;
        Vulkan::SubmitInfo info{};
        info.AddWait(*gate, 1);
        const u64 held = scheduler.CurrentTick();
        scheduler.Flush(info);
        scheduler.PopPendingOperations();
        const bool before = scheduler.IsFree(held);
        static_cast<void>(instance.GetDevice().signalSemaphore({*gate, 1}));
        for (long i = 0; i < testing_support::kEventBound / std::chrono::milliseconds(1) &&
                         scheduler.GetMasterSemaphore()->QueryCounter() < held;
             ++i) {
            usleep(1000);
        }
        scheduler.PopPendingOperations();
        printf("empty_pop_refreshes=%d%d\n", before ? 1 : 0, scheduler.IsFree(held) ? 1 : 0);
    }
    // With the locked queue another thread may queue: its operation is
    // popped here once its tick is done.
    if (Scheduler::pending_ops_lock) {
        std::atomic<int> posted{0};
        const u64 tick = scheduler.CurrentTick();
        std::thread([&] { scheduler.DeferOperation([&] { posted = 1; }); }).join();
        scheduler.PopPendingOperations();
        const int early = posted.load();
        scheduler.WaitMain(tick);
        scheduler.PopPendingOperations();
        printf("other_thread=%d%d\n", early, posted.load());
    }
    // Priority operations run on their own thread once their tick is done.
    std::atomic<int> priority{0};
    scheduler.DeferPriorityOperation([&] { priority = 1; });
    scheduler.Finish();
    for (long i = 0;
         i < testing_support::kEventBound / std::chrono::milliseconds(1) && priority.load() == 0;
         ++i) {
        usleep(1000);
    }
    printf("priority=%d\n", priority.load());
    // Operations still queued when the scheduler goes are destroyed unrun.
    auto ran = std::make_shared<int>(0);
    {
        Scheduler doomed{instance, false};
        doomed.DeferOperation([ran] { ++*ran; });
        doomed.DeferPriorityOperation([ran] { ++*ran; });
    }
    printf("unrun=%d released=%ld\n", *ran, ran.use_count());
    return 0;
}

// A compute shader with one push-descriptor storage buffer: values[i] =
// values[i] * 3 + push constant.
constexpr const char* kTripleShader = R"(#version 450
layout(local_size_x = 64) in;
layout(std430, set = 0, binding = 0) buffer Data { uint values[]; };
layout(push_constant) uniform Push { uint add; };
void main() { values[gl_GlobalInvocationID.x] = values[gl_GlobalInvocationID.x] * 3u + add; }
)";

int Workload(const Vulkan::Instance& instance, const char* out_path) {
    const vk::Device device = instance.GetDevice();
    Scheduler scheduler{instance, true};
    // With MtbP1 on, this thread records through the translating context.
    static_cast<void>(scheduler.InstallMtbContext(true));
    HostBuffer a{instance, kSize};
    HostBuffer b{instance, kSize};
    HostBuffer c{instance, kSize};
    for (vk::DeviceSize i = 0; i < kSize; ++i) {
        a.Data()[i] = static_cast<u8>(i * 7 + 1);
    }
    std::memset(b.Data(), 0, kSize);
    std::memset(c.Data(), 0, kSize);

    // The compute pipeline of the draw packets.
    const vk::DescriptorSetLayoutBinding binding{0, vk::DescriptorType::eStorageBuffer, 1,
                                                 vk::ShaderStageFlagBits::eCompute};
    const vk::DescriptorSetLayout set_layout =
        device
            .createDescriptorSetLayout(vk::DescriptorSetLayoutCreateInfo{
                vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, binding})
            .value;
    const vk::PushConstantRange push_range{vk::ShaderStageFlagBits::eCompute, 0, 120};
    const vk::PipelineLayout layout =
        device.createPipelineLayout(vk::PipelineLayoutCreateInfo{{}, set_layout, push_range}).value;
    const vk::ShaderModule module =
        Vulkan::Compile(kTripleShader, vk::ShaderStageFlagBits::eCompute, device);
    const vk::Pipeline pipeline =
        device
            .createComputePipeline(
                {},
                vk::ComputePipelineCreateInfo{
                    {}, {{}, vk::ShaderStageFlagBits::eCompute, module, "main"}, layout})
            .value;

    const vk::Buffer ha = a.Get(), hb = b.Get(), hc = c.Get();
    const bool coalesce = Scheduler::TransferCoalesceEnabled();
    Scheduler* sched = &scheduler;
    const auto copy = [&](vk::Buffer src, vk::Buffer dst, std::vector<vk::BufferCopy> regions) {
        scheduler.RecordArrays<true>(
            [sched, src, dst, coalesce](vk::CommandBuffer cmdbuf,
                                        std::span<const vk::BufferCopy> rs) {
                for (const vk::BufferCopy& r : rs) {
                    if (coalesce) {
                        sched->BeginTransferOnWorker(cmdbuf,
                                                     {src, r.srcOffset, r.srcOffset + r.size},
                                                     {dst, r.dstOffset, r.dstOffset + r.size});
                    } else {
                        const vk::MemoryBarrier2 barrier{vk::PipelineStageFlagBits2::eAllCommands,
                                                         vk::AccessFlagBits2::eMemoryRead |
                                                             vk::AccessFlagBits2::eMemoryWrite,
                                                         vk::PipelineStageFlagBits2::eTransfer,
                                                         vk::AccessFlagBits2::eTransferRead |
                                                             vk::AccessFlagBits2::eTransferWrite};
                        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, barrier});
                    }
                    cmdbuf.copyBuffer(src, dst, r);
                    if (!coalesce) {
                        const vk::MemoryBarrier2 barrier{vk::PipelineStageFlagBits2::eTransfer,
                                                         vk::AccessFlagBits2::eTransferWrite,
                                                         vk::PipelineStageFlagBits2::eAllCommands,
                                                         vk::AccessFlagBits2::eMemoryRead |
                                                             vk::AccessFlagBits2::eMemoryWrite};
                        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, barrier});
                    }
                }
            },
            std::span<const vk::BufferCopy>{regions});
    };
    const auto dispatch = [&](vk::Buffer target, u32 add) {
        Vulkan::DrawPacketDesc desc{};
        desc.header.layout = layout;
        desc.header.pipeline = pipeline;
        desc.header.push_stages = static_cast<u32>(vk::ShaderStageFlagBits::eCompute);
        desc.header.bind_point = static_cast<u32>(vk::PipelineBindPoint::eCompute);
        desc.header.flags = Vulkan::DrawPacketHeader::Dispatch;
        desc.header.num_barriers = 1;
        desc.header.num_writes = 1;
        desc.header.num_buffer_infos = 1;
        desc.header.groups[0] = static_cast<u32>(kSize / 4 / 64);
        desc.header.groups[1] = 1;
        desc.header.groups[2] = 1;
        std::memcpy(desc.header.push_constants, &add, 4);
        const vk::BufferMemoryBarrier2 barrier{vk::PipelineStageFlagBits2::eAllCommands,
                                               vk::AccessFlagBits2::eMemoryWrite,
                                               vk::PipelineStageFlagBits2::eComputeShader,
                                               vk::AccessFlagBits2::eShaderRead |
                                                   vk::AccessFlagBits2::eShaderWrite,
                                               VK_QUEUE_FAMILY_IGNORED,
                                               VK_QUEUE_FAMILY_IGNORED,
                                               target,
                                               0,
                                               VK_WHOLE_SIZE};
        const Vulkan::CompactWrite write{0, 1,
                                         static_cast<u32>(vk::DescriptorType::eStorageBuffer)};
        const vk::DescriptorBufferInfo info{target, 0, VK_WHOLE_SIZE};
        desc.barriers = &barrier;
        desc.num_barriers = 1;
        desc.writes = {&write, 1};
        desc.buffer_infos = {&info, 1};
        if (scheduler.GetRecordingWorker() != nullptr) {
            scheduler.RecordDrawPacket(desc);
            return;
        }
        // Without the worker the same commands go through Record and
        // PushDescriptors.
        scheduler.Record([barrier](vk::CommandBuffer cmdbuf) {
            cmdbuf.pipelineBarrier2(
                vk::DependencyInfo{vk::DependencyFlagBits::eByRegion, 0, nullptr, 1, &barrier});
        });
        scheduler.Record([layout, add](vk::CommandBuffer cmdbuf) {
            u8 bytes[120]{};
            std::memcpy(bytes, &add, 4);
            cmdbuf.pushConstants(layout, vk::ShaderStageFlagBits::eCompute, 0, 120, bytes);
        });
        const vk::WriteDescriptorSet set_write{
            {}, 0, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &info};
        scheduler.PushDescriptors(vk::PipelineBindPoint::eCompute, layout, {&set_write, 1});
        scheduler.Record([pipeline](vk::CommandBuffer cmdbuf) {
            cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
            cmdbuf.dispatch(kSize / 4 / 64, 1, 1);
        });
    };
    const auto after_compute = [&] {
        scheduler.Record([](vk::CommandBuffer cmdbuf) {
            const vk::MemoryBarrier2 barrier{
                vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderWrite,
                vk::PipelineStageFlagBits2::eAllCommands,
                vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite};
            cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, barrier});
        });
    };

    std::vector<u64> deferred;
    for (int round = 0; round < 12; ++round) {
        // Disjoint copies a -> b, then b -> c (reads what was just written).
        std::vector<vk::BufferCopy> first;
        for (u32 k = 0; k < 8; ++k) {
            first.push_back({(k * 4096 + round * 64) % (kSize - 4096), k * 8192, 4096});
        }
        copy(ha, hb, first);
        copy(hb, hc, {{static_cast<vk::DeviceSize>(round) * 512, 0, 8192}});
        dispatch(hc, static_cast<u32>(round));
        after_compute();
        if (round % 3 == 1) {
            // A borrow records directly on the command buffer.
            const auto borrow = scheduler.BorrowCommandBuffer();
            const u32 word = 0x01010101u * static_cast<u32>(round);
            const vk::MemoryBarrier2 before{
                vk::PipelineStageFlagBits2::eAllCommands,
                vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
                vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferWrite};
            borrow.Get().pipelineBarrier2(vk::DependencyInfo{{}, before});
            borrow.Get().updateBuffer(hb, 60000 + round * 4, 4, &word);
            const vk::MemoryBarrier2 after{
                vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferWrite,
                vk::PipelineStageFlagBits2::eAllCommands,
                vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite};
            borrow.Get().pipelineBarrier2(vk::DependencyInfo{{}, after});
        }
        scheduler.DeferOperation([&deferred, round] { deferred.push_back(round); });
        if (round % 2 == 0) {
            scheduler.Flush();
        }
    }
    // The coalescing counters belong to the thread that ran the copies.
    scheduler.Record([](vk::CommandBuffer) {
        const auto stats = Scheduler::TransferStats();
        printf("transfer_groups=%llu tt_barriers=%llu\n", (unsigned long long)stats.groups,
               (unsigned long long)stats.tt_barriers);
    });
    scheduler.Finish();
    scheduler.PopPendingOperations();
    std::ofstream out{out_path, std::ios::binary};
    out.write(reinterpret_cast<const char*>(b.Data()), kSize);
    out.write(reinterpret_cast<const char*>(c.Data()), kSize);
    printf("deferred=");
    for (const u64 round : deferred) {
        printf("%llu,", (unsigned long long)round);
    }
    printf("\nworker=%d async_submit=%d\n", scheduler.GetRecordingWorker() != nullptr ? 1 : 0,
           scheduler.IsAsyncSubmit() ? 1 : 0);
    device.destroyPipeline(pipeline);
    device.destroyShaderModule(module);
    device.destroyPipelineLayout(layout);
    device.destroyDescriptorSetLayout(set_layout);
    return 0;
}

// lavapipe hands out sets past a pool's limit; this stand-in refuses them
// the way other drivers do (64 sets a pool), so pools get exhausted.
PFN_vkAllocateDescriptorSets g_real_allocate = nullptr;
PFN_vkResetDescriptorPool g_real_reset = nullptr;
std::unordered_map<VkDescriptorPool, u32> g_pool_use;
VKAPI_ATTR VkResult VKAPI_CALL LimitedAllocate(VkDevice device,
                                               const VkDescriptorSetAllocateInfo* info,
                                               VkDescriptorSet* sets) {
    u32& used = g_pool_use[info->descriptorPool];
    if (used + info->descriptorSetCount > 64) {
        return VK_ERROR_OUT_OF_POOL_MEMORY;
    }
    used += info->descriptorSetCount;
    return g_real_allocate(device, info, sets);
}
VKAPI_ATTR VkResult VKAPI_CALL CountedReset(VkDevice device, VkDescriptorPool pool,
                                            VkDescriptorPoolResetFlags flags) {
    g_pool_use[pool] = 0;
    return g_real_reset(device, pool, flags);
}

// Work still in flight when its pools go: every destruction waits for the
// submitted batches that may use what it frees.
int Pools(const Vulkan::Instance& instance) {
    const vk::Device device = instance.GetDevice();
    constexpr vk::DeviceSize kBig = 32 << 20;
    auto buffer =
        device.createBuffer(vk::BufferCreateInfo{{}, kBig, vk::BufferUsageFlagBits::eTransferDst})
            .value;
    const vk::MemoryRequirements needs = device.getBufferMemoryRequirements(buffer);
    const u32 type = static_cast<u32>(__builtin_ctz(needs.memoryTypeBits));
    auto memory = device.allocateMemory(vk::MemoryAllocateInfo{needs.size, type}).value;
    static_cast<void>(device.bindBufferMemory(buffer, memory, 0));
    for (int i = 0; i < 8; ++i) {
        Scheduler scheduler{instance, i % 2 == 0};
        // Four fills of their own quarters: nothing orders them, nothing
        // needs to.
        for (int k = 0; k < 4; ++k) {
            scheduler.Record([buffer, k](vk::CommandBuffer cmdbuf) {
                cmdbuf.fillBuffer(buffer, k * (kBig / 4), kBig / 4, static_cast<u32>(k));
            });
        }
        scheduler.Flush(); // not waited for
    }
    // A descriptor heap whose pools are retired and pending when it goes.
    {
        Scheduler scheduler{instance, false};
        const vk::DescriptorSetLayoutBinding binding{0, vk::DescriptorType::eStorageBuffer, 1,
                                                     vk::ShaderStageFlagBits::eCompute};
        const vk::DescriptorSetLayout set_layout =
            device.createDescriptorSetLayout(vk::DescriptorSetLayoutCreateInfo{{}, binding}).value;
        static const vk::DescriptorPoolSize sizes[] = {{vk::DescriptorType::eStorageBuffer, 64}};
        {
            g_real_allocate = VULKAN_HPP_DEFAULT_DISPATCHER.vkAllocateDescriptorSets;
            g_real_reset = VULKAN_HPP_DEFAULT_DISPATCHER.vkResetDescriptorPool;
            VULKAN_HPP_DEFAULT_DISPATCHER.vkAllocateDescriptorSets = &LimitedAllocate;
            VULKAN_HPP_DEFAULT_DISPATCHER.vkResetDescriptorPool = &CountedReset;
            Vulkan::DescriptorHeap heap{instance, scheduler.GetMasterSemaphore(), sizes, 64};
            // Pools retire with the tick being recorded, which is never
            // submitted here: destroying the heap must not wait for it.
            for (int i = 0; i < 200; ++i) {
                static_cast<void>(heap.Commit(set_layout));
                if (i == 50) {
                    scheduler.Record([buffer](vk::CommandBuffer cmdbuf) {
                        cmdbuf.fillBuffer(buffer, 0, kBig, 7);
                    });
                    scheduler.Flush();
                }
            }
            const u64 batches = scheduler.CurrentTick() - 1;
            printf("heap_pending=%zu batches=%llu\n", heap.PendingPools(),
                   (unsigned long long)batches);
        }
        device.destroyDescriptorSetLayout(set_layout);
    }
    static_cast<void>(device.waitIdle());
    device.destroyBuffer(buffer);
    device.freeMemory(memory);
    printf("pools=done\n");
    return 0;
}

// Descriptor pools that hold what they were created for and no more
// (lavapipe never reports a pool as full): sets and descriptors by type are
// counted per pool against its create info, with each layout's needs as the
// probe declared them.
struct PoolUse {
    u32 max_sets = 0;
    u32 sets = 0;
    std::unordered_map<int, u64> capacity;
    std::unordered_map<int, u64> used;
};
PFN_vkCreateDescriptorPool g_real_create_pool = nullptr;
std::unordered_map<VkDescriptorPool, PoolUse> g_pools;
std::unordered_map<VkDescriptorSetLayout, std::vector<vk::DescriptorSetLayoutBinding>>
    g_layout_needs;
std::unordered_map<VkDescriptorSetLayout, u32> g_largest_batch;
VKAPI_ATTR VkResult VKAPI_CALL CountedCreatePool(VkDevice device,
                                                 const VkDescriptorPoolCreateInfo* info,
                                                 const VkAllocationCallbacks* allocator,
                                                 VkDescriptorPool* pool) {
    const VkResult result = g_real_create_pool(device, info, allocator, pool);
    if (result == VK_SUCCESS) {
        PoolUse use;
        use.max_sets = info->maxSets;
        for (u32 i = 0; i < info->poolSizeCount; ++i) {
            use.capacity[info->pPoolSizes[i].type] += info->pPoolSizes[i].descriptorCount;
        }
        g_pools[*pool] = use;
    }
    return result;
}
VKAPI_ATTR VkResult VKAPI_CALL CapacityAllocate(VkDevice device,
                                                const VkDescriptorSetAllocateInfo* info,
                                                VkDescriptorSet* sets) {
    PoolUse& pool = g_pools[info->descriptorPool];
    std::unordered_map<int, u64> wanted;
    for (u32 i = 0; i < info->descriptorSetCount; ++i) {
        for (const auto& binding : g_layout_needs[info->pSetLayouts[i]]) {
            wanted[static_cast<int>(binding.descriptorType)] += binding.descriptorCount;
        }
    }
    if (pool.sets + info->descriptorSetCount > pool.max_sets) {
        return VK_ERROR_OUT_OF_POOL_MEMORY;
    }
    for (const auto& [type, count] : wanted) {
        if (pool.used[type] + count > pool.capacity[type]) {
            return VK_ERROR_OUT_OF_POOL_MEMORY;
        }
    }
    const VkResult result = g_real_allocate(device, info, sets);
    if (result == VK_SUCCESS) {
        pool.sets += info->descriptorSetCount;
        for (const auto& [type, count] : wanted) {
            pool.used[type] += count;
        }
        u32& largest = g_largest_batch[info->pSetLayouts[0]];
        largest = std::max(largest, info->descriptorSetCount);
    }
    return result;
}
VKAPI_ATTR VkResult VKAPI_CALL CapacityReset(VkDevice device, VkDescriptorPool pool,
                                             VkDescriptorPoolResetFlags flags) {
    g_pools[pool].sets = 0;
    g_pools[pool].used.clear();
    return g_real_reset(device, pool, flags);
}

// Descriptor sets of layouts of one binding ("ub17": 17 uniform buffers,
// "sb": storage buffers, "si": storage images) from a heap with the
// renderer's pool sizes: 40 sets of each, with the largest batch allocated.
int HeapBatches(const Vulkan::Instance& instance, const std::vector<std::string>& names) {
    const vk::Device device = instance.GetDevice();
    Scheduler scheduler{instance, false};
    static const vk::DescriptorPoolSize sizes[] = {{vk::DescriptorType::eUniformBuffer, 512},
                                                   {vk::DescriptorType::eStorageBuffer, 256},
                                                   {vk::DescriptorType::eSampledImage, 256},
                                                   {vk::DescriptorType::eStorageImage, 32},
                                                   {vk::DescriptorType::eSampler, 32}};
    g_real_allocate = VULKAN_HPP_DEFAULT_DISPATCHER.vkAllocateDescriptorSets;
    g_real_reset = VULKAN_HPP_DEFAULT_DISPATCHER.vkResetDescriptorPool;
    g_real_create_pool = VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateDescriptorPool;
    VULKAN_HPP_DEFAULT_DISPATCHER.vkAllocateDescriptorSets = &CapacityAllocate;
    VULKAN_HPP_DEFAULT_DISPATCHER.vkResetDescriptorPool = &CapacityReset;
    VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateDescriptorPool = &CountedCreatePool;
    std::vector<vk::DescriptorSetLayout> layouts;
    {
        Vulkan::DescriptorHeap heap{instance, scheduler.GetMasterSemaphore(), sizes, 1024};
        for (const std::string& name : names) {
            const vk::DescriptorType type =
                name.starts_with("ub")   ? vk::DescriptorType::eUniformBuffer
                : name.starts_with("sb") ? vk::DescriptorType::eStorageBuffer
                                         : vk::DescriptorType::eStorageImage;
            const vk::DescriptorSetLayoutBinding binding{
                0, type, static_cast<u32>(std::stoul(name.substr(2))),
                vk::ShaderStageFlagBits::eCompute};
            const vk::DescriptorSetLayout layout =
                device.createDescriptorSetLayout(vk::DescriptorSetLayoutCreateInfo{{}, binding})
                    .value;
            layouts.push_back(layout);
            g_layout_needs[layout] = {binding};
            std::vector<VkDescriptorSet> sets;
            for (int i = 0; i < 40; ++i) {
                const vk::DescriptorSet set = heap.Commit(layout, std::span{&binding, 1});
                if (set) {
                    sets.push_back(set);
                }
            }
            std::sort(sets.begin(), sets.end());
            const auto distinct = std::unique(sets.begin(), sets.end()) - sets.begin();
            printf("%s sets=%zu distinct=%td batch=%u\n", name.c_str(), sets.size(), distinct,
                   g_largest_batch[layout]);
        }
    }
    for (const vk::DescriptorSetLayout layout : layouts) {
        device.destroyDescriptorSetLayout(layout);
    }
    printf("heap=done\n");
    return 0;
}

// The queue refuses the submission with this result.
VkResult g_refusal = VK_SUCCESS;
VKAPI_ATTR VkResult VKAPI_CALL RefuseSubmit(VkQueue, uint32_t, const VkSubmitInfo*, VkFence) {
    return g_refusal;
}

int SubmitFail(const Vulkan::Instance& instance, const std::string& result) {
    Scheduler scheduler{instance, true};
    scheduler.Record([](vk::CommandBuffer) {});
    g_refusal = result == "lost" ? VK_ERROR_DEVICE_LOST : VK_ERROR_OUT_OF_DEVICE_MEMORY;
    VULKAN_HPP_DEFAULT_DISPATCHER.vkQueueSubmit = &RefuseSubmit;
    const u64 tick = scheduler.CurrentTick();
    scheduler.Flush();
    scheduler.WaitMain(tick); // must never be reached
    printf("waited\n");
    return 0;
}

int SubmitOverflow(const Vulkan::Instance& instance) {
    Scheduler scheduler{instance, false};
    Vulkan::MasterSemaphore extra{instance};
    Vulkan::SubmitInfo info{};
    for (u64 i = 1; i <= 3; ++i) {
        info.AddSignal(extra.GetHandle(), i);
    }
    printf("caller_signals=%u\n", info.num_signal_semas);
    scheduler.Flush(info); // the scheduler's own signal does not fit
    printf("submitted\n");
    return 0;
}

// The vkCmd calls of the "commands" mode are logged, not run: handles may
// be made up. Logged from whichever thread records.
std::mutex g_log_mutex;
std::vector<std::string> g_log;

void Log(std::string line) {
    std::scoped_lock lock{g_log_mutex};
    g_log.push_back(std::move(line));
}

std::string Dump() {
    std::scoped_lock lock{g_log_mutex};
    std::string text;
    for (const std::string& line : g_log) {
        text += line + ";";
    }
    g_log.clear();
    return text;
}

const char* Face(VkStencilFaceFlags faces) {
    return faces == VK_STENCIL_FACE_FRONT_AND_BACK ? "both"
           : faces == VK_STENCIL_FACE_FRONT_BIT    ? "front"
                                                   : "back";
}

void InstallCommandLog() {
    auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    d.vkCmdBeginRendering = [](VkCommandBuffer, const VkRenderingInfo* info) {
        Log("begin " + std::to_string(info->renderArea.extent.width) + "x" +
            std::to_string(info->renderArea.extent.height) +
            " flags=" + std::to_string(info->flags));
    };
    d.vkCmdEndRendering = [](VkCommandBuffer) { Log("end"); };
    d.vkCmdSetViewportWithCount = [](VkCommandBuffer, uint32_t count, const VkViewport* vps) {
        std::string line = "viewports";
        for (uint32_t i = 0; i < count; ++i) {
            line += " " + std::to_string(static_cast<int>(vps[i].x)) + "," +
                    std::to_string(static_cast<int>(vps[i].y)) + "," +
                    std::to_string(static_cast<int>(vps[i].width)) + "," +
                    std::to_string(static_cast<int>(vps[i].height));
        }
        Log(line);
    };
    d.vkCmdSetScissorWithCount = [](VkCommandBuffer, uint32_t count, const VkRect2D* rects) {
        std::string line = "scissors";
        for (uint32_t i = 0; i < count; ++i) {
            line += " " + std::to_string(rects[i].offset.x) + "," +
                    std::to_string(rects[i].offset.y) + "," +
                    std::to_string(rects[i].extent.width) + "," +
                    std::to_string(rects[i].extent.height);
        }
        Log(line);
    };
    d.vkCmdSetDepthTestEnable = [](VkCommandBuffer, VkBool32 on) {
        Log("depth_test " + std::to_string(on));
    };
    d.vkCmdSetDepthWriteEnable = [](VkCommandBuffer, VkBool32 on) {
        Log("depth_write " + std::to_string(on));
    };
    d.vkCmdSetDepthCompareOp = [](VkCommandBuffer, VkCompareOp op) {
        Log("depth_op " + std::to_string(op));
    };
    d.vkCmdSetDepthBoundsTestEnable = [](VkCommandBuffer, VkBool32 on) {
        Log("bounds_test " + std::to_string(on));
    };
    d.vkCmdSetDepthBiasEnable = [](VkCommandBuffer, VkBool32 on) {
        Log("bias " + std::to_string(on));
    };
    d.vkCmdSetStencilTestEnable = [](VkCommandBuffer, VkBool32 on) {
        Log("stencil_test " + std::to_string(on));
    };
    d.vkCmdSetStencilOp = [](VkCommandBuffer, VkStencilFaceFlags faces, VkStencilOp, VkStencilOp,
                             VkStencilOp,
                             VkCompareOp) { Log(std::string("stencil_op ") + Face(faces)); };
    d.vkCmdSetStencilReference = [](VkCommandBuffer, VkStencilFaceFlags faces, uint32_t ref) {
        Log(std::string("stencil_ref ") + Face(faces) + " " + std::to_string(ref));
    };
    d.vkCmdSetStencilWriteMask = [](VkCommandBuffer, VkStencilFaceFlags faces, uint32_t) {
        Log(std::string("stencil_write ") + Face(faces));
    };
    d.vkCmdSetStencilCompareMask = [](VkCommandBuffer, VkStencilFaceFlags faces, uint32_t) {
        Log(std::string("stencil_compare ") + Face(faces));
    };
    d.vkCmdSetPrimitiveRestartEnable = [](VkCommandBuffer, VkBool32) { Log("restart"); };
    d.vkCmdSetRasterizerDiscardEnable = [](VkCommandBuffer, VkBool32) { Log("discard"); };
    d.vkCmdSetCullMode = [](VkCommandBuffer, VkCullModeFlags) { Log("cull"); };
    d.vkCmdSetFrontFace = [](VkCommandBuffer, VkFrontFace) { Log("front_face"); };
    d.vkCmdSetBlendConstants = [](VkCommandBuffer, const float*) { Log("blend"); };
    d.vkCmdSetLineWidth = [](VkCommandBuffer, float) { Log("line"); };
    d.vkCmdPipelineBarrier2 = [](VkCommandBuffer, const VkDependencyInfo* info) {
        std::string line = "barrier";
        if (info->memoryBarrierCount == 1) {
            const auto& b = info->pMemoryBarriers[0];
            line += b.srcStageMask == VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT ? " open"
                    : b.dstStageMask == VK_PIPELINE_STAGE_2_TRANSFER_BIT   ? " tt"
                                                                           : " close";
        }
        line += " buffers=" + std::to_string(info->bufferMemoryBarrierCount);
        Log(line);
    };
    d.vkCmdCopyBuffer = [](VkCommandBuffer, VkBuffer, VkBuffer, uint32_t, const VkBufferCopy*) {
        Log("copy");
    };
    d.vkCmdPushConstants = [](VkCommandBuffer, VkPipelineLayout, VkShaderStageFlags, uint32_t,
                              uint32_t size, const void* data) {
        u32 first = 0;
        std::memcpy(&first, data, 4);
        Log("push_constants " + std::to_string(size) + " " + std::to_string(first));
    };
    d.vkCmdPushDescriptorSetKHR = [](VkCommandBuffer, VkPipelineBindPoint, VkPipelineLayout,
                                     uint32_t set, uint32_t count,
                                     const VkWriteDescriptorSet* writes) {
        std::string line = "push_descriptors set=" + std::to_string(set);
        for (uint32_t i = 0; i < count; ++i) {
            line += " b" + std::to_string(writes[i].dstBinding) + "x" +
                    std::to_string(writes[i].descriptorCount);
            for (uint32_t k = 0; writes[i].pBufferInfo && k < writes[i].descriptorCount; ++k) {
                line += ":" + std::to_string(writes[i].pBufferInfo[k].offset) + "+" +
                        std::to_string(writes[i].pBufferInfo[k].range);
            }
            for (uint32_t k = 0; writes[i].pImageInfo && k < writes[i].descriptorCount; ++k) {
                line += ":layout" + std::to_string(writes[i].pImageInfo[k].imageLayout);
            }
        }
        Log(line);
    };
    d.vkCmdBindPipeline = [](VkCommandBuffer, VkPipelineBindPoint point, VkPipeline) {
        Log("bind " + std::to_string(point));
    };
    d.vkCmdDraw = [](VkCommandBuffer, uint32_t count, uint32_t instances, uint32_t first,
                     uint32_t) {
        Log("draw " + std::to_string(count) + " " + std::to_string(instances) + " " +
            std::to_string(first));
    };
    d.vkCmdDrawIndexed = [](VkCommandBuffer, uint32_t count, uint32_t, uint32_t, int32_t offset,
                            uint32_t) {
        Log("draw_indexed " + std::to_string(count) + " " + std::to_string(offset));
    };
    d.vkCmdDispatch = [](VkCommandBuffer, uint32_t x, uint32_t y, uint32_t z) {
        Log("dispatch " + std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(z));
    };
}

template <typename T>
T Fake(u64 value) {
    return T{reinterpret_cast<typename T::CType>(value)};
}

Vulkan::DrawPacketDesc GraphicsPacket(u32 count, const std::vector<Vulkan::CompactWrite>& writes,
                                      const std::vector<vk::DescriptorBufferInfo>& buffers) {
    Vulkan::DrawPacketDesc desc{};
    desc.header.layout = Fake<vk::PipelineLayout>(0x1000);
    desc.header.pipeline = Fake<vk::Pipeline>(0x2000);
    desc.header.push_stages = static_cast<u32>(vk::ShaderStageFlagBits::eVertex);
    desc.header.flags = Vulkan::DrawPacketHeader::Draw;
    desc.header.count = count;
    desc.header.instance_count = 1;
    desc.header.num_writes = static_cast<u32>(writes.size());
    desc.header.num_buffer_infos = static_cast<u32>(buffers.size());
    std::memcpy(desc.header.push_constants, &count, 4);
    desc.writes = writes;
    desc.buffer_infos = buffers;
    return desc;
}

// Dynamic state committed on the direct route: a commit records the dirty
// states once; one whose dirty states are all postponed (or not states at
// all) records nothing and keeps them; each change after it is recorded.
int DirectCommits(const Vulkan::Instance& instance) {
    InstallCommandLog();
    Scheduler scheduler{instance, true};
    Dump();
    Vulkan::DynamicState& dynamic = scheduler.GetDynamicState();
    const auto step = [&](const char* name) {
        scheduler.CommitDynamicState();
        printf("%s: %s dirty=%x\n", name, Dump().c_str(), dynamic.dirty);
    };
    dynamic.dirty = 0;
    dynamic.viewports.assign({vk::Viewport{10, 20, 100, 50, 0, 1}});
    dynamic.dirty = Vulkan::DynamicState::Viewports;
    step("first");
    step("again");
    dynamic.dirty = Vulkan::DynamicState::DepthCompareOp | Vulkan::DynamicState::DepthBias;
    step("postponed");
    dynamic.dirty |= 0x80000000u;
    step("stray");
    dynamic.viewports.assign({vk::Viewport{1, 2, 30, 40, 0, 1}});
    dynamic.dirty |= Vulkan::DynamicState::Viewports;
    step("viewport");
    dynamic.depth_test_enable = true;
    dynamic.dirty |= Vulkan::DynamicState::DepthTestEnable;
    step("depth_on");
    dynamic.line_width = 2.0f;
    dynamic.dirty |= Vulkan::DynamicState::LineWidth;
    step("line");
    step("after");
    // Stencil state set while the test is off waits for the test; the test
    // on, off and on again in a new command buffer records the test and the
    // state each time the command buffer needs it: the new one gets every
    // state that is not waiting, then the tests and all they waited for.
    // The depth test goes off and its compare op changes meanwhile.
    dynamic.dirty = 0;
    dynamic.front.reference = 3;
    dynamic.back.reference = 3;
    dynamic.dirty |= Vulkan::DynamicState::StencilRefFront | Vulkan::DynamicState::StencilRefBack;
    dynamic.depth_test_enable = false;
    dynamic.depth_compare_op = vk::CompareOp::eGreater;
    dynamic.dirty |= Vulkan::DynamicState::DepthTestEnable | Vulkan::DynamicState::DepthCompareOp;
    step("stencil_waits");
    dynamic.stencil_test_enable = true;
    dynamic.dirty |= Vulkan::DynamicState::StencilTestEnable;
    step("stencil_on");
    dynamic.stencil_test_enable = false;
    dynamic.dirty |= Vulkan::DynamicState::StencilTestEnable;
    step("stencil_off");
    scheduler.Flush();
    Dump();
    step("new_buffer");
    dynamic.stencil_test_enable = true;
    dynamic.depth_test_enable = true;
    dynamic.dirty |=
        Vulkan::DynamicState::StencilTestEnable | Vulkan::DynamicState::DepthTestEnable;
    step("both_on");
    return 0;
}

// Each step records, drains the worker and prints the calls it produced.
int Commands(const Vulkan::Instance& instance) {
    InstallCommandLog();
    Scheduler scheduler{instance, true};
    const auto step = [&](const char* name) {
        scheduler.DrainRecording();
        printf("%s: %s\n", name, Dump().c_str());
    };
    step("construct");

    Vulkan::RenderState pass{};
    pass.width = 640;
    pass.height = 480;
    pass.layers = 1;
    const u64 none_open = scheduler.OpenPassId();
    scheduler.BeginRendering(pass);
    const u64 first_id = scheduler.OpenPassId();
    scheduler.BeginRendering(pass);
    const bool same_open = scheduler.PassOpen(first_id) && scheduler.OpenPassId() == first_id;
    step("same_pass_twice");
    Vulkan::RenderState other = pass;
    other.reserved[3] = 1; // a byte beginning does not use
    scheduler.BeginRendering(other);
    const u64 other_id = scheduler.OpenPassId();
    step("unused_byte_differs");
    scheduler.EndRendering();
    scheduler.EndRendering();
    step("end_twice");
    // The open pass's id: one per pass begun, none once it ends.
    const bool ended = scheduler.OpenPassId() == 0 && !scheduler.PassOpen(other_id);
    scheduler.BeginRendering(pass);
    const u64 again_id = scheduler.OpenPassId();
    printf("pass ids none=%d same=%d other=%d ended=%d again=%d zero_open=%d\n",
           none_open == 0 ? 1 : 0, same_open ? 1 : 0,
           other_id != 0 && other_id != first_id && !scheduler.PassOpen(first_id) ? 1 : 0,
           ended ? 1 : 0, again_id != first_id && again_id != other_id ? 1 : 0,
           scheduler.PassOpen(0) ? 1 : 0);
    scheduler.EndRendering();
    step("pass_ids_end");

    Vulkan::DynamicState& dynamic = scheduler.GetDynamicState();
    dynamic.dirty = 0;
    dynamic.viewports.assign({vk::Viewport{10, 20, 100, 50, 0, 1}});
    dynamic.scissors.assign({vk::Rect2D{{5, 6}, {30, 40}}});
    dynamic.dirty |= Vulkan::DynamicState::Viewports | Vulkan::DynamicState::Scissors;
    scheduler.CommitDynamicState();
    step("plain");
    Vulkan::RenderState scaled = pass;
    scaled.render_scale = 2;
    scheduler.BeginRendering(scaled);
    scheduler.CommitDynamicState();
    step("scale2");
    const u64 clamps =
        VideoCore::WaterScale::g_counters[VideoCore::WaterScale::kViewportClamps].load();
    dynamic.viewports.assign({vk::Viewport{16000, 0, 1000, 50, 0, 1}});
    dynamic.dirty |= Vulkan::DynamicState::Viewports;
    scheduler.CommitDynamicState();
    step("clamped");
    printf("clamps=%llu\n", (unsigned long long)(VideoCore::WaterScale::g_counters
                                                     [VideoCore::WaterScale::kViewportClamps]
                                                         .load() -
                                                 clamps));
    Vulkan::RenderState suppressed = pass;
    suppressed.suppress = 1;
    scheduler.BeginRendering(suppressed);
    scheduler.CommitDynamicState();
    step("suppressed");
    scheduler.EndRendering();

    dynamic.depth_test_enable = false;
    dynamic.dirty = Vulkan::DynamicState::DepthCompareOp;
    scheduler.CommitDynamicState();
    printf("postponed=%x would_record=%d\n", scheduler.PostponedDynamicDirty(),
           scheduler.CommitDynamicStateWouldRecord() ? 1 : 0);
    step("depth_off");
    dynamic.depth_test_enable = true;
    dynamic.dirty |= Vulkan::DynamicState::DepthTestEnable;
    scheduler.CommitDynamicState();
    step("depth_on");
    dynamic.stencil_test_enable = true;
    dynamic.front.reference = 7;
    dynamic.back.reference = 7;
    dynamic.dirty = Vulkan::DynamicState::StencilTestEnable |
                    Vulkan::DynamicState::StencilRefFront | Vulkan::DynamicState::StencilRefBack;
    scheduler.CommitDynamicState();
    step("stencil_equal");
    dynamic.back.reference = 9;
    dynamic.dirty = Vulkan::DynamicState::StencilRefFront | Vulkan::DynamicState::StencilRefBack;
    scheduler.CommitDynamicState();
    step("stencil_apart");
    // Many commits of changed state with nothing changed: none records and
    // none writes a line of its own on standard error.
    fprintf(stderr, "unchanged commits begin\n");
    dynamic.stencil_test_enable = false;
    dynamic.dirty = Vulkan::DynamicState::StencilRefFront;
    for (int i = 0; i < 12000; ++i) {
        scheduler.CommitChangedDynamicState();
    }
    fprintf(stderr, "unchanged commits end\n");
    step("unchanged");

    // Push descriptors travel with their infos copied.
    {
        std::vector<vk::DescriptorBufferInfo> infos{{Fake<vk::Buffer>(0x3000), 256, 64},
                                                    {Fake<vk::Buffer>(0x3000), 512, 32}};
        const vk::WriteDescriptorSet write{
            {}, 2, 0, 2, vk::DescriptorType::eStorageBuffer, nullptr, infos.data()};
        scheduler.PushDescriptors(vk::PipelineBindPoint::eGraphics,
                                  Fake<vk::PipelineLayout>(0x1000), {&write, 1});
        infos[0].offset = 999; // the recorded command holds its own copy
    }
    step("push");

    // Draw packets, with the delta mode on.
    const std::vector<Vulkan::CompactWrite> writes{
        {0, 1, static_cast<u32>(vk::DescriptorType::eStorageBuffer)}};
    const std::vector<vk::DescriptorBufferInfo> buffers{{Fake<vk::Buffer>(0x3000), 0, 128}};
    scheduler.RecordDrawPacket(GraphicsPacket(3, writes, buffers));
    scheduler.RecordDrawPacket(GraphicsPacket(6, writes, buffers));
    step("two_alike_packets");
    const vk::WriteDescriptorSet between{
        {}, 0, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, buffers.data()};
    scheduler.PushDescriptors(vk::PipelineBindPoint::eGraphics, Fake<vk::PipelineLayout>(0x1000),
                              {&between, 1});
    scheduler.RecordDrawPacket(GraphicsPacket(9, writes, buffers));
    step("after_push");
    {
        Vulkan::DrawPacketDesc dispatch = GraphicsPacket(0, writes, buffers);
        dispatch.header.bind_point = 1;
        dispatch.header.flags = Vulkan::DrawPacketHeader::Dispatch;
        dispatch.header.groups[0] = 4;
        dispatch.header.groups[1] = 2;
        dispatch.header.groups[2] = 1;
        scheduler.RecordDrawPacket(dispatch);
        scheduler.RecordDrawPacket(dispatch);
    }
    step("compute_packets");

    // Ordered commands run in order like any other (one worker, no lanes).
    scheduler.RecordOrdered([](vk::CommandBuffer) { Log("ordered"); });
    const u32 values[] = {4, 5, 6};
    scheduler.RecordArraysOrdered(
        [](vk::CommandBuffer, std::span<const u32> copy) {
            Log("ordered_arrays " + std::to_string(copy.size()) + " " + std::to_string(copy[2]));
        },
        std::span<const u32>{values});
    step("ordered");

    // Transfer groups on the worker.
    const vk::Buffer src = Fake<vk::Buffer>(0x4000), dst = Fake<vk::Buffer>(0x5000);
    const auto transfer = [&](Scheduler::TransferRange from, Scheduler::TransferRange to) {
        scheduler.Record<true>([&scheduler, from, to](vk::CommandBuffer cmdbuf) {
            scheduler.BeginTransferOnWorker(cmdbuf, from, to);
            Log("copy");
        });
    };
    transfer({src, 0, 64}, {dst, 0, 64});
    transfer({src, 0, 64}, {dst, 64, 128});
    scheduler.Record([](vk::CommandBuffer) { Log("other"); });
    step("disjoint_copies");
    transfer({src, 0, 64}, {dst, 0, 64});
    transfer({dst, 32, 96}, {src, 512, 600});
    step("read_after_write");
    scheduler.Record([](vk::CommandBuffer) { Log("other"); });
    const vk::Buffer third = Fake<vk::Buffer>(0x6000);
    for (u64 i = 0; i < 65; ++i) {
        transfer({third, i * 16, i * 16 + 8}, {}); // no destination: only the read is kept
    }
    step("sixty_five_reads");
    scheduler.Record([](vk::CommandBuffer) { Log("other"); });
    scheduler.DrainRecording();
    Dump();

    // A borrow inside a borrow waits once; commands during it run at once.
    const u64 before = scheduler.RecordedCount();
    {
        const auto outer = scheduler.BorrowCommandBuffer();
        scheduler.Record([](vk::CommandBuffer) { Log("during_borrow"); });
        printf("ran_during_borrow=%s\n", Dump().c_str());
        const auto inner = scheduler.BorrowCommandBuffer();
    }
    printf("recorded_delta=%llu borrows=%llu\n",
           (unsigned long long)(scheduler.RecordedCount() - before),
           (unsigned long long)scheduler.BorrowCount());
    scheduler.Finish();
    Dump();
    return 0;
}

// The timeline values the graphics queue is asked to signal, in the order
// of the submissions.
PFN_vkQueueSubmit g_real_submit = nullptr;
std::mutex g_signal_mutex;
std::vector<u64> g_signalled;
VKAPI_ATTR VkResult VKAPI_CALL NoteSignals(VkQueue queue, uint32_t count, const VkSubmitInfo* infos,
                                           VkFence fence) {
    {
        std::scoped_lock lock{g_signal_mutex};
        for (uint32_t i = 0; i < count; ++i) {
            for (auto* next = static_cast<const VkBaseInStructure*>(infos[i].pNext);
                 next != nullptr; next = next->pNext) {
                if (next->sType == VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO) {
                    const auto* timeline =
                        reinterpret_cast<const VkTimelineSemaphoreSubmitInfo*>(next);
                    for (uint32_t k = 0; k < timeline->signalSemaphoreValueCount; ++k) {
                        g_signalled.push_back(timeline->pSignalSemaphoreValues[k]);
                    }
                }
            }
        }
    }
    return g_real_submit(queue, count, infos, fence);
}

void NoteSubmissions() {
    g_real_submit = VULKAN_HPP_DEFAULT_DISPATCHER.vkQueueSubmit;
    VULKAN_HPP_DEFAULT_DISPATCHER.vkQueueSubmit = &NoteSignals;
}

int LaneOf(const Scheduler& scheduler) {
    return Scheduler::t_rec_lane == nullptr
               ? -1
               : static_cast<int>(Scheduler::t_rec_lane - &scheduler.Lane(0));
}

// Orders everything before it against everything after it.
void FullBarrier(vk::CommandBuffer cmdbuf) {
    const vk::MemoryBarrier2 all{
        vk::PipelineStageFlagBits2::eAllCommands,
        vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
        vk::PipelineStageFlagBits2::eAllCommands,
        vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite};
    cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, all});
}

// Twelve batches; batch 3 takes long to record on its lane. Each batch
// writes its number into its own word and into one shared word.
int Lanes(const Vulkan::Instance& instance) {
    alarm(120); // a lost turn ends the probe instead of hanging the test
    NoteSubmissions();
    Scheduler scheduler{instance, true};
    printf("lanes=%u\n", scheduler.LaneCount());
    HostBuffer buffer{instance, 4096};
    std::memset(buffer.Data(), 0, 4096);
    const vk::Buffer handle = buffer.Get();
    constexpr int kBatches = 12;
    std::vector<int> lane_of(kBatches, -2);
    std::vector<int> ordered;
    u64 turn_at_batch4 = ~u64{0};
    const u64 first_tick = scheduler.CurrentTick();
    {
        std::scoped_lock lock{g_signal_mutex};
        g_signalled.clear();
    }
    for (int b = 0; b < kBatches; ++b) {
        if (b == 3) {
            scheduler.Record([](vk::CommandBuffer) { usleep(200000); });
        }
        scheduler.Record([&, b](vk::CommandBuffer cmdbuf) {
            lane_of[b] = LaneOf(scheduler);
            if (b == 4) {
                turn_at_batch4 = scheduler.LaneTurn();
            }
            FullBarrier(cmdbuf);
            cmdbuf.fillBuffer(handle, 4 * static_cast<u32>(b), 4, static_cast<u32>(b + 1));
            cmdbuf.fillBuffer(handle, 1024, 4, static_cast<u32>(b + 1));
            FullBarrier(cmdbuf);
        });
        scheduler.RecordOrdered([&ordered, b](vk::CommandBuffer) { ordered.push_back(b); });
        scheduler.Flush();
    }
    const u64 last_tick = scheduler.CurrentTick() - 1;
    scheduler.WaitMain(last_tick);
    scheduler.DrainRecording();
    std::string lanes, values, order;
    for (int b = 0; b < kBatches; ++b) {
        lanes += std::to_string(lane_of[b]) + ",";
        u32 value = 0;
        std::memcpy(&value, buffer.Data() + 4 * b, 4);
        values += std::to_string(value) + ",";
    }
    for (const int b : ordered) {
        order += std::to_string(b) + ",";
    }
    std::string ticks;
    {
        std::scoped_lock lock{g_signal_mutex};
        for (const u64 tick : g_signalled) {
            ticks += std::to_string(tick - first_tick) + ",";
        }
    }
    u32 shared = 0;
    std::memcpy(&shared, buffer.Data() + 1024, 4);
    printf("lane_of_batch=%s\nvalues=%s shared=%u\nordered=%s\nsignalled=%s\n", lanes.c_str(),
           values.c_str(), shared, order.c_str(), ticks.c_str());
    printf("timeline=%llu\n",
           (unsigned long long)(scheduler.GetMasterSemaphore()->QueryCounter() - first_tick));
    if (scheduler.LaneCount() >= 2) {
        // Batch 4 was recorded while batch 3 still slept, and was submitted
        // after it all the same.
        printf("batch4_recorded_before_batch3_submitted=%d lane_turn=%llu\n",
               turn_at_batch4 <= 3 ? 1 : 0, (unsigned long long)scheduler.LaneTurn());
        // Lane 1 waited for batch 3's turn, in batch 4's ordered command or
        // its submission.
        const u64 waits =
            scheduler.Lane(1).submit_waits.load() + scheduler.Lane(1).ordered_waits.load();
        printf("lane1_waited=%d\n", waits != 0 ? 1 : 0);
    }
    return 0;
}

// A lane submission held back by another holder of the submit mutex while
// the recording thread borrows the command buffer and submits from the
// borrow.
int LaneBorrow(const Vulkan::Instance& instance) {
    alarm(120);
    Scheduler scheduler{instance, true};
    HostBuffer buffer{instance, 4096};
    std::memset(buffer.Data(), 0, 4096);
    const vk::Buffer handle = buffer.Get();
    scheduler.Record([handle](vk::CommandBuffer cmdbuf) {
        FullBarrier(cmdbuf);
        cmdbuf.fillBuffer(handle, 0, 4, 11);
        FullBarrier(cmdbuf);
    });
    std::atomic<bool> held{false};
    std::thread holder{[&held] {
        std::scoped_lock lock{Scheduler::submit_mutex};
        held = true;
        usleep(200000);
    }};
    while (!held.load()) {
        usleep(100);
    }
    scheduler.Flush(); // its lane submission waits for the mutex
    {
        const auto borrow = scheduler.BorrowCommandBuffer();
        FullBarrier(borrow.Get());
        borrow.Get().fillBuffer(handle, 4, 4, 22);
        FullBarrier(borrow.Get());
        scheduler.Flush(); // synchronous: the borrow is open
        FullBarrier(borrow.Get());
        borrow.Get().fillBuffer(handle, 8, 4, 33);
        FullBarrier(borrow.Get());
    }
    holder.join();
    scheduler.Finish();
    u32 words[3]{};
    std::memcpy(words, buffer.Data(), sizeof(words));
    printf("borrow_sync=done words=%u,%u,%u lane_turn=%llu\n", words[0], words[1], words[2],
           (unsigned long long)scheduler.LaneTurn());
    return 0;
}

// A command that throws on a lane: the process stops with its message; no
// thread is left waiting for the failed batch's turn.
int LaneThrow(const Vulkan::Instance& instance) {
    alarm(120);
    Scheduler scheduler{instance, true};
    scheduler.Record([](vk::CommandBuffer) {});
    scheduler.Flush();
    scheduler.Record([](vk::CommandBuffer) {
        usleep(50000); // later lanes reach their turn first
        throw std::runtime_error("injected lane failure");
    });
    scheduler.Flush();
    for (int i = 0; i < 4; ++i) {
        scheduler.Record([](vk::CommandBuffer) {});
        scheduler.Flush();
    }
    const u64 tick = scheduler.CurrentTick() - 1;
    scheduler.WaitMain(tick);
    printf("waited\n");
    return 0;
}

// The translating context on this thread; a second thread's install is
// refused, and a batch another thread submits takes the reserved tick.
int Mtb(const Vulkan::Instance& instance) {
    alarm(120);
    Scheduler scheduler{instance, true};
    HostBuffer buffer{instance, 4096};
    std::memset(buffer.Data(), 0, 4096);
    const vk::Buffer handle = buffer.Get();
    const u64 before = scheduler.CurrentTick();
    const bool installed = scheduler.InstallMtbContext(true);
    const u64 reserved = scheduler.CurrentTick();
    const bool again = scheduler.InstallMtbContext(true);
    bool other = true;
    std::thread{[&] { other = scheduler.InstallMtbContext(true); }}.join();
    printf("install=%d flushed=%d again=%d same_tick=%d other_thread=%d\n", installed ? 1 : 0,
           reserved == before + 1 ? 1 : 0, again ? 1 : 0,
           scheduler.CurrentTick() == reserved ? 1 : 0, other ? 1 : 0);
    const auto fill = [&](u32 offset, u32 value) {
        scheduler.Record([=](vk::CommandBuffer cmdbuf) {
            FullBarrier(cmdbuf);
            cmdbuf.fillBuffer(handle, offset, 4, value);
            FullBarrier(cmdbuf);
        });
    };
    fill(0, 1);
    scheduler.Flush(); // takes the reserved tick
    fill(4, 2);
    // Another thread submits a batch: it takes the tick this thread reserved.
    std::thread{[&] { scheduler.Flush(); }}.join();
    fill(8, 3);
    scheduler.Flush(); // a mismatch; the next tick is reserved
    fill(12, 4);
    const u64 last = scheduler.CurrentTick();
    scheduler.Flush();
    scheduler.WaitMain(last);
    u32 words[4]{};
    std::memcpy(words, buffer.Data(), sizeof(words));
    printf("mismatches=%llu batches=%llu words=%u,%u,%u,%u\n",
           (unsigned long long)scheduler.MtbResMismatches(),
           (unsigned long long)scheduler.MtbBatches(), words[0], words[1], words[2], words[3]);
    return 0;
}

std::atomic<u64> g_fake_ns{1'000'000'000};

// A timer whose reader is held back while 1100 batches are timed: the 76
// batches whose slots were reused are skipped and counted, and every batch
// read is recorded with its own tick and draw count. Then, with
// ORVANE_GPU_BATCH_TIMING=1, the scheduler's own timer reports once the
// injected clock has moved 10 seconds, and the second window, with a fault
// job queued for its batches, when the scheduler goes.
int BatchTimer(const Vulkan::Instance& instance) {
    alarm(120);
    Vulkan::GpuBatchTimer::now_ns = [] { return g_fake_ns.load(); };
    {
        Scheduler scheduler{instance, false};
        Vulkan::GpuBatchTimer timer{instance, *scheduler.GetMasterSemaphore(), false};
        const u64 first = scheduler.CurrentTick();
        constexpr u32 kBatches = 1100;
        for (u32 b = 0; b < kBatches; ++b) {
            scheduler.Record([&timer](vk::CommandBuffer cmdbuf) { timer.OpenSlot(cmdbuf); });
            const u64 tick = scheduler.CurrentTick();
            scheduler.Record([&timer, tick, b](vk::CommandBuffer cmdbuf) {
                timer.CloseSlot(cmdbuf, tick, b, 0, false);
            });
            scheduler.Flush();
        }
        scheduler.Finish();
        while (timer.Step()) {
        }
        bool exact = true;
        for (u32 b = 0; b < kBatches; ++b) {
            const Vulkan::GpuBatchTimer::BatchRecord* record = timer.RecordOf(first + b);
            exact &= b < 76 ? record == nullptr : record != nullptr && record->draws == b;
        }
        printf("behind: read=%llu overwritten=%llu skipped=%llu exact=%d\n",
               (unsigned long long)timer.Read(), (unsigned long long)timer.Overwritten(),
               (unsigned long long)timer.Skipped(), exact ? 1 : 0);
    }
    Scheduler scheduler{instance, true};
    Vulkan::GpuBatchTimer* timer = scheduler.BatchTimer();
    printf("timer=%d\n", timer != nullptr ? 1 : 0);
    if (timer == nullptr) {
        return 0;
    }
    const auto batches = [&](int count) {
        for (int i = 0; i < count; ++i) {
            scheduler.Record([](vk::CommandBuffer) {});
            scheduler.Flush();
        }
        scheduler.Finish();
        // The reader trails the GPU by a poll or two.
        const u64 submitted = scheduler.CurrentTick() - 2;
        for (long i = 0; i < testing_support::kEventBound / std::chrono::milliseconds(1) &&
                         timer->Read() < submitted;
             ++i) {
            usleep(1000);
        }
    };
    batches(4);
    printf("window1 read=%llu\n", (unsigned long long)timer->Read());
    fflush(stdout);
    g_fake_ns += Vulkan::GpuBatchTimer::kWindowNs;
    // A fault job of the second window: one batch ahead of it, then its
    // own, the last of the three.
    const u64 next = scheduler.CurrentTick();
    printf("queued=%d\n",
           timer->QueueJob({next, next + 1, next + 2, 0, g_fake_ns.load(), 4, 0}) ? 1 : 0);
    batches(3);
    // Passes of the second window (the first one's report is done: two
    // batches were read after the one that closed it), each ended at one
    // site: the first begun again as it was (resumed), then another one
    // (not resumed).
    Vulkan::RenderState first{};
    first.width = 16;
    first.height = 16;
    first.layers = 1;
    Vulkan::RenderState other = first;
    other.width = 8;
    const auto end_pass = [&scheduler] { scheduler.EndRendering(); };
    for (const Vulkan::RenderState* pass : {&first, &first, &other}) {
        scheduler.BeginRendering(*pass);
        end_pass();
    }
    printf("window2 read=%llu\n", (unsigned long long)timer->Read());
    return 0;
}

// A command that throws on the worker: the batch's submit command is
// dropped with the rest, so its tick is never signalled. Waiting for it
// gets the error back, and the scheduler still goes without hanging.
int WorkerError(const Vulkan::Instance& instance) {
    auto scheduler = std::make_unique<Scheduler>(instance, true);
    std::atomic<int> priority{0};
    scheduler->DeferPriorityOperation([&priority] { priority = 1; });
    const u64 tick = scheduler->CurrentTick();
    scheduler->Record([](vk::CommandBuffer) { throw std::runtime_error("recording failed"); });
    try {
        // A synchronous submission drains the worker and meets the error
        // there; an asynchronous one meets it in the wait.
        scheduler->Flush();
        scheduler->WaitMain(tick);
        printf("waited\n");
    } catch (const std::runtime_error& error) {
        printf("error=%s\n", error.what());
    }
    scheduler.reset();
    printf("destroyed priority=%d\n", priority.load());
    return 0;
}

int RefusedPacket(const Vulkan::Instance& instance, const std::string& which) {
    InstallCommandLog();
    Scheduler scheduler{instance, true};
    std::vector<Vulkan::CompactWrite> writes(
        which == "65-writes" ? 65 : 1,
        {0, 1, static_cast<u32>(vk::DescriptorType::eStorageBuffer)});
    std::vector<vk::DescriptorBufferInfo> buffers(writes.size(), {Fake<vk::Buffer>(0x3000), 0, 16});
    scheduler.RecordDrawPacket(GraphicsPacket(3, writes, buffers));
    scheduler.Finish();
    printf("recorded\n");
    return 0;
}

// Submissions on recording lanes until the "ParRec" statistics line has
// just come, then 16,383 more (no line), then one more (the second line).
int ParRecPeriod(const Vulkan::Instance& instance) {
    alarm(300);
    Scheduler scheduler{instance, true};
    u64 first = 0;
    do {
        scheduler.Flush();
        ++first;
    } while (scheduler.ParRecCalls() != 0 && first < 20000);
    for (int i = 0; i < 16383; ++i) {
        scheduler.Flush();
    }
    const u64 before = scheduler.ParRecCalls();
    scheduler.Flush();
    printf("first_line_within=%d before_second=%llu after_second=%llu lanes=%u\n",
           first <= 16384 ? 1 : 0, (unsigned long long)before,
           (unsigned long long)scheduler.ParRecCalls(), scheduler.LaneCount());
    return 0;
}

} // namespace

int AscProbe(const Vulkan::Instance& instance, const std::string& mode,
             const std::vector<std::string>& args);
int NativeHeapDevice(const Vulkan::Instance& instance);

// Kept arrays on the direct route: each step records two arrays into the
// vertex-buffer slot (or the vertex-input slot) and prints whether the
// command was emitted. The same bytes split otherwise between the arrays,
// one changed byte, a new command buffer and another slot all emit.
int KeptArrays(const Vulkan::Instance& instance) {
    Scheduler scheduler{instance, true};
    using Slot = Scheduler::KeptSlot;
    const auto step = [&](const char* name, std::vector<u64> a, std::vector<u64> b,
                          Slot slot = Slot::VertexBuffers) {
        u32 emitted = 0;
        scheduler.RecordArraysKept(
            slot, {},
            [&emitted](vk::CommandBuffer, std::span<const u64>, std::span<const u64>) {
                ++emitted;
            },
            std::span<const u64>{a.data(), a.size()}, std::span<const u64>{b.data(), b.size()});
        printf("%s=%u ", name, emitted);
    };
    step("first", {1, 2}, {3});
    step("same", {1, 2}, {3});
    step("same_again", {1, 2}, {3});
    step("split", {1}, {2, 3});
    step("split_again", {1}, {2, 3});
    step("byte", {1}, {2, 4});
    step("longer", {1}, {2, 4, 0});
    step("empty", {}, {});
    step("empty_again", {}, {});
    step("other_slot", {}, {}, Slot::VertexInput);
    step("other_slot_again", {}, {}, Slot::VertexInput);
    scheduler.Flush();
    step("new_buffer", {}, {});
    step("new_buffer_again", {}, {});
    const Scheduler::KeptCounts counts = scheduler.KeptStatistics();
    printf("skipped=%llu\n",
           static_cast<unsigned long long>(counts.skipped[static_cast<u32>(Slot::VertexBuffers)] +
                                           counts.skipped[static_cast<u32>(Slot::VertexInput)]));
    scheduler.Finish();
    return 0;
}

TOVI_PROBE_MAIN(vk_scheduler_probe) {
    vk_probe::ProbeMain(
        argc, argv, "Tovi scheduler probe",
        [&](const Vulkan::Instance& instance, const std::string& mode) {
            if (mode == "fill") {
                return Fill(instance);
            } else if (mode == "ticks") {
                const int status = Ticks(instance);
                if (status == 0 && argc > 2 && std::string(argv[2]) == "pending") {
                    return Pending(instance);
                }
                return status;
            } else if (mode == "pending") {
                return Pending(instance);
            } else if (mode == "workload" && argc > 2) {
                return Workload(instance, argv[2]);
            } else if (mode == "pools") {
                return Pools(instance);
            } else if (mode == "submit-fail" && argc > 2) {
                return SubmitFail(instance, argv[2]);
            } else if (mode == "lanes") {
                return Lanes(instance);
            } else if (mode == "lane-borrow") {
                return LaneBorrow(instance);
            } else if (mode == "batch-timer") {
                return BatchTimer(instance);
            } else if (mode == "mtb") {
                return Mtb(instance);
            } else if (mode == "lane-throw") {
                return LaneThrow(instance);
            } else if (mode == "worker-error") {
                return WorkerError(instance);
            } else if (mode == "commands") {
                return Commands(instance);
            } else if (mode == "kept-arrays") {
                return KeptArrays(instance);
            } else if (mode == "direct-commits") {
                return DirectCommits(instance);
            } else if (mode == "packet" && argc > 2) {
                return RefusedPacket(instance, argv[2]);
            } else if (mode == "heap-batches") {
                return HeapBatches(instance, std::vector<std::string>(argv + 2, argv + argc));
            } else if (mode == "submit-overflow") {
                return SubmitOverflow(instance);
            } else if (mode == "parrec-period") {
                return ParRecPeriod(instance);
            } else if (mode == "native-heap") {
                return NativeHeapDevice(instance);
            } else if (mode.starts_with("asc-")) {
                return AscProbe(instance, mode, std::vector<std::string>(argv + 2, argv + argc));
            }
            return 2;
        });
}

} // namespace vk_scheduler_probe
