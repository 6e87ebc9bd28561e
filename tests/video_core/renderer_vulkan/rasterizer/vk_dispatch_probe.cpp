// Dispatches through Vulkan::Rasterizer::DispatchDirect and DispatchIndirect
// on the renderer's device (window instance, the validation layer on): a
// GCN compute program assembled by llvm-mc adds a value to every word of an
// input buffer into an output buffer of a guest arena whose mapping the
// hooks report; with TOVI_READBACKS=2 the CPU's reads of the output fault
// the GPU's words back. Reports on standard output; run under Xvfb by
// vk_dispatch_test.
//   vk_dispatch_probe direct      16 and 3 groups: "words <n> ok=<0|1>"
//   vk_dispatch_probe indirect    the group counts written by a dispatch,
//                                 then read twice by indirect dispatches
//                                 (through the clamp pass): results, the
//                                 barriers over the counts and towards the
//                                 clamped copies' indirect read
//   vk_dispatch_probe indirect-clamp  group counts of 2^32-1, 1, 1 written by
//                                 a dispatch and read by an indirect one: the
//                                 device's limit of groups ran, no more
//   vk_dispatch_probe flushes     three dispatches: the scheduler flushes
//                                 they forced (ORVANE_FLUSH_EVERY_OPS)
//   vk_dispatch_probe early-cut   an armed early cut met by a dispatch tail,
//                                 by the back end's late call and off the
//                                 main stream (ORVANE_READBACK_EARLY_CUT)
//   vk_dispatch_probe asc-flush   a compute-queue dispatch over what a
//                                 graphics-queue one wrote: the stream
//                                 choice's demotion or main-stream flush
//   vk_dispatch_probe census-dispatch  the binding census's context set by
//                                 a compute-queue and a graphics-queue
//                                 dispatch record
//   vk_dispatch_probe chain-barriers  dispatch records of one guest run
//                                 (a chain) over each other's outputs: the
//                                 chain ids, the shader-access buffer
//                                 barriers each recorded and the scope the
//                                 output's buffer keeps
//   vk_dispatch_probe producer-tags  the producer tag a compute-queue and a
//                                 graphics-queue dispatch record give their
//                                 written range and their reads' stamps
//   vk_dispatch_probe dispatch-count  the fault monitor's dispatch count
//                                 after direct dispatches and an
//                                 ExecuteDispatch without a pipeline
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/fault_monitor.h"
#include "core/startup_switches.h"
#include "support/gcn_program.h"
#include "support/probe_main.h"
#include "tests/video_core/renderer_vulkan/draw_scene.h"
#include "tests/video_core/renderer_vulkan/vk_probe_main.h"
#include "tests/video_core/texture_cache/guest_runtime.h"
#include "video_core/amdgpu/cp/liverpool.h"
#include "video_core/buffer_cache/lanes/lane_war.h"
#include "video_core/buffer_cache/readback/batch_write_notes.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/binding/vk_rasterizer_binding.h"
#include "video_core/renderer_vulkan/scheduler/vk_lane_census.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace vk_dispatch_probe {

namespace {

using draw_scene::Rig;

constexpr u64 kInputAt = 1 * draw_scene::kMiB;
constexpr u64 kOutputAt = 2 * draw_scene::kMiB;
constexpr u64 kArgumentsAt = 3 * draw_scene::kMiB;
constexpr u32 kWords = 1024;
constexpr u32 kAddend = 0x100;

u32* Words(Rig& rig, u64 at) {
    return reinterpret_cast<u32*>(rig.arena.At(at));
}

void FillInput(Rig& rig, u32 seed) {
    for (u32 i = 0; i < kWords; ++i) {
        Words(rig, kInputAt)[i] = seed + 3 * i;
        Words(rig, kOutputAt)[i] = 0xDEADBEEF;
    }
}

// Words [0, groups * 64) hold seed + 3i + addend, the rest are untouched.
bool Added(Rig& rig, u32 seed, u32 groups) {
    for (u32 i = 0; i < kWords; ++i) {
        const u32 want = i < groups * 64 ? seed + 3 * i + kAddend : 0xDEADBEEF;
        const u32 got = Words(rig, kOutputAt)[i];
        if (got != want) {
            printf("word %u holds %#x, not %#x\n", i, got, want);
            return false;
        }
    }
    return true;
}

void MakeRasterizer(Rig& rig) {
    rig.rasterizer =
        std::make_unique<Vulkan::Rasterizer>(rig.instance, rig.scheduler, &rig.liverpool);
}

int Direct(Rig& rig) {
    MakeRasterizer(rig);
    for (const u32 groups : {16u, 3u}) {
        FillInput(rig, 0x1000 * groups);
        if (!draw_scene::SetAddProgram(rig, 0xD1, rig.arena.Address(kInputAt),
                                       rig.arena.Address(kOutputAt), kWords * 4, kAddend, groups)) {
            return 3;
        }
        rig.rasterizer->DispatchDirect();
        rig.rasterizer->Flush();
        rig.Wait();
        printf("groups %u ok=%d\n", groups, Added(rig, 0x1000 * groups, groups) ? 1 : 0);
    }
    rig.rasterizer.reset();
    return 0;
}

// Counts the buffer barriers the recorded commands carry over the buffer
// that holds the group counts (towards whatever reads them), and the
// indirect-command-read barriers over other buffers (the clamped copies).
PFN_vkCmdPipelineBarrier2 g_barrier2 = nullptr;
std::atomic<VkBuffer> g_counts_buffer{VK_NULL_HANDLE};
std::atomic<u32> g_indirect_barriers{0};
std::atomic<u32> g_copy_barriers{0};
std::atomic<u32> g_indirect_dispatches{0};
PFN_vkCmdDispatchIndirect g_dispatch_indirect = nullptr;

VKAPI_ATTR void VKAPI_CALL CountingBarrier2(VkCommandBuffer cmdbuf,
                                            const VkDependencyInfo* dependency) {
    for (u32 i = 0; i < dependency->bufferMemoryBarrierCount; ++i) {
        const VkBufferMemoryBarrier2& barrier = dependency->pBufferMemoryBarriers[i];
        if (barrier.buffer == g_counts_buffer.load()) {
            ++g_indirect_barriers;
        } else if ((barrier.dstAccessMask & VK_ACCESS_2_INDIRECT_COMMAND_READ_BIT) != 0) {
            ++g_copy_barriers;
        }
    }
    g_barrier2(cmdbuf, dependency);
}

VKAPI_ATTR void VKAPI_CALL CountingDispatchIndirect(VkCommandBuffer cmdbuf, VkBuffer buffer,
                                                    VkDeviceSize offset) {
    ++g_indirect_dispatches;
    g_dispatch_indirect(cmdbuf, buffer, offset);
}

int Indirect(Rig& rig) {
    MakeRasterizer(rig);
    // A dispatch writes the group counts (5, 1, 1 from the input plus 0).
    u32* counts = Words(rig, kInputAt);
    std::memset(counts, 0, 64 * 4);
    counts[0] = 5;
    counts[1] = 1;
    counts[2] = 1;
    if (!draw_scene::SetAddProgram(rig, 0xD2, rig.arena.Address(kInputAt),
                                   rig.arena.Address(kArgumentsAt), 64 * 4, 0, 1)) {
        return 3;
    }
    rig.rasterizer->DispatchDirect();
    g_counts_buffer = rig.rasterizer->GetBufferCache()
                          .ObtainBuffer(rig.arena.Address(kArgumentsAt), 12, false, false)
                          .first->Handle();
    g_barrier2 = VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdPipelineBarrier2;
    g_dispatch_indirect = VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdDispatchIndirect;
    VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdPipelineBarrier2 = CountingBarrier2;
    VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdDispatchIndirect = CountingDispatchIndirect;
    u32 barriers[2] = {};
    u32 copies[2] = {};
    for (u32 pass = 0; pass < 2; ++pass) {
        FillInput(rig, 0x2000 + pass);
        if (!draw_scene::SetAddProgram(rig, 0xD1, rig.arena.Address(kInputAt),
                                       rig.arena.Address(kOutputAt), kWords * 4, kAddend, 0)) {
            return 3;
        }
        const u32 before = g_indirect_barriers.load();
        const u32 copies_before = g_copy_barriers.load();
        rig.rasterizer->DispatchIndirect(rig.arena.Address(kArgumentsAt), 0, 12);
        rig.scheduler.DrainRecording();
        barriers[pass] = g_indirect_barriers.load() - before;
        copies[pass] = g_copy_barriers.load() - copies_before;
        rig.rasterizer->Flush();
        rig.Wait();
        printf("pass %u ok=%d\n", pass, Added(rig, 0x2000 + pass, 5) ? 1 : 0);
    }
    VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdPipelineBarrier2 = g_barrier2;
    VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdDispatchIndirect = g_dispatch_indirect;
    printf("indirect barriers first=%u second=%u dispatches=%u\n", barriers[0], barriers[1],
           g_indirect_dispatches.load());
    printf("clamped copies first=%u second=%u (passes %llu)\n", copies[0], copies[1],
           static_cast<unsigned long long>(Vulkan::Rasterizer::ClampStats().dispatches.load()));
    rig.rasterizer.reset();
    return 0;
}

// The wide buffers of the clamp row, past the arena's usual areas.
constexpr u64 kWideInputAt = 16 * draw_scene::kMiB;
constexpr u64 kWideOutputAt = 40 * draw_scene::kMiB;
constexpr u64 kWideArenaSize = 64 * draw_scene::kMiB;

// A dispatch writes the group counts 2^32-1, 1, 1, which an indirect
// dispatch of the add program then reads: the clamp pass bounds them by the
// device's limit, so that exactly that many groups run. The words of those
// groups hold their sums, the words of one more group are untouched.
int IndirectClamped(Rig& rig) {
    const u32 limit = rig.instance.GetLimits().maxComputeWorkGroupCount[0];
    if (limit > (1u << 16)) {
        printf("limit %u: too many groups for the probe\n", limit);
        return 0;
    }
    MakeRasterizer(rig);
    u32* counts = Words(rig, kInputAt);
    std::memset(counts, 0, 64 * 4);
    counts[0] = 0xFFFFFFFF;
    counts[1] = 1;
    counts[2] = 1;
    if (!draw_scene::SetAddProgram(rig, 0xD2, rig.arena.Address(kInputAt),
                                   rig.arena.Address(kArgumentsAt), 64 * 4, 0, 1)) {
        return 3;
    }
    rig.rasterizer->DispatchDirect();
    const u32 words = (limit + 1) * 64;
    for (u32 i = 0; i < words; ++i) {
        Words(rig, kWideInputAt)[i] = 0x1000 + i;
        Words(rig, kWideOutputAt)[i] = 0xDEADBEEF;
    }
    if (!draw_scene::SetAddProgram(rig, 0xD1, rig.arena.Address(kWideInputAt),
                                   rig.arena.Address(kWideOutputAt), words * 4, kAddend, 0)) {
        return 3;
    }
    const u64 passes = Vulkan::Rasterizer::ClampStats().dispatches.load();
    rig.rasterizer->DispatchIndirect(rig.arena.Address(kArgumentsAt), 0, 12);
    rig.rasterizer->Flush();
    rig.Wait();
    u32 wrong = 0;
    u32 past = 0;
    for (u32 i = 0; i < words; ++i) {
        const u32 got = Words(rig, kWideOutputAt)[i];
        if (i < limit * 64) {
            wrong += got != 0x1000 + i + kAddend ? 1 : 0;
        } else {
            past += got != 0xDEADBEEF ? 1 : 0;
        }
    }
    printf("clamped to limit %u: wrong=%u written past=%u clamp passes=%llu\n", limit, wrong, past,
           static_cast<unsigned long long>(Vulkan::Rasterizer::ClampStats().dispatches.load() -
                                           passes));
    rig.rasterizer.reset();
    return 0;
}

u64 ArenaSizeFor(const std::string& mode) {
    return mode == "indirect-clamp" ? kWideArenaSize : draw_scene::kArenaSize;
}

int Flushes(Rig& rig) {
    MakeRasterizer(rig);
    FillInput(rig, 0x3000);
    if (!draw_scene::SetAddProgram(rig, 0xD1, rig.arena.Address(kInputAt),
                                   rig.arena.Address(kOutputAt), kWords * 4, kAddend, 1)) {
        return 3;
    }
    const u64 before = rig.scheduler.forced_flushes.load();
    for (u32 i = 0; i < 3; ++i) {
        rig.rasterizer->DispatchDirect();
    }
    printf("forced flushes=%llu\n",
           static_cast<unsigned long long>(rig.scheduler.forced_flushes.load() - before));
    rig.Wait();
    rig.rasterizer.reset();
    return 0;
}

int EarlyCut(Rig& rig) {
    MakeRasterizer(rig);
    Vulkan::Rasterizer& r = *rig.rasterizer;
    VideoCore::BufferCache& cache = r.GetBufferCache();
    FillInput(rig, 0x4000);
    if (!draw_scene::SetAddProgram(rig, 0xD1, rig.arena.Address(kInputAt),
                                   rig.arena.Address(kOutputAt), kWords * 4, kAddend, 1)) {
        return 3;
    }
    const auto report = [&](const char* what) {
        printf("%s: armed=%d taken=%llu deferred=%llu\n", what, cache.EarlyCutArmed() ? 1 : 0,
               static_cast<unsigned long long>(Vulkan::Rasterizer::EarlyCutsTaken()),
               static_cast<unsigned long long>(Vulkan::Rasterizer::EarlyCutsDeferred()));
    };
    cache.ArmEarlyCut(0x5);
    r.DispatchDirect();
    report("after dispatch");
    r.MaybeEarlyCut(true);
    report("after late call");
    cache.ArmEarlyCut(0x1);
    Vulkan::Scheduler::t_lane_mode = true;
    r.MaybeEarlyCut(Vulkan::Rasterizer::EarlyCutMode() == 2);
    Vulkan::Scheduler::t_lane_mode = false;
    report("on a lane");
    r.MaybeEarlyCut(Vulkan::Rasterizer::EarlyCutMode() == 2);
    report("back on the main stream");
    rig.Wait();
    rig.rasterizer.reset();
    return 0;
}

// Every dispatch raises the count by exactly one, one without a pipeline
// too; the words are the same whatever the cost switches.
int DispatchCount(Rig& rig) {
    MakeRasterizer(rig);
    FillInput(rig, 0x5000);
    if (!draw_scene::SetAddProgram(rig, 0xD1, rig.arena.Address(kInputAt),
                                   rig.arena.Address(kOutputAt), kWords * 4, kAddend, 2)) {
        return 3;
    }
    const auto count = [] { return Common::FaultMonitor::dispatch_count.load(); };
    u64 before = count();
    rig.rasterizer->DispatchDirect();
    printf("direct +%llu\n", static_cast<unsigned long long>(count() - before));
    before = count();
    for (u32 i = 0; i < 3; ++i) {
        rig.rasterizer->DispatchDirect();
    }
    printf("three direct +%llu\n", static_cast<unsigned long long>(count() - before));
    before = count();
    rig.rasterizer->ExecuteDispatch(nullptr, {}, false, 0, 0, 0);
    printf("null pipeline +%llu\n", static_cast<unsigned long long>(count() - before));
    rig.rasterizer->Flush();
    rig.Wait();
    printf("words ok=%d\n", Added(rig, 0x5000, 2) ? 1 : 0);
    rig.rasterizer.reset();
    return 0;
}

// Dispatch records on the async-compute lane (ORVANE_ASC_SEAM=1 with
// ORVANE_ASC_LANE=1 over the recording worker with asynchronous submission,
// binding synchronisation forced as the early
// async-compute service sets it): a compute-queue record the candidate
// rules accept is counted once, either recorded on the lane or kept on
// the main stream; a graphics-queue record is never planned for the lane
// and counted in neither. The words are the add program's either way.
int LaneDispatch(Rig& rig) {
    MakeRasterizer(rig);
    Vulkan::Rasterizer& r = *rig.rasterizer;
    FillInput(rig, 0x7000);
    if (!draw_scene::SetAddProgram(rig, 0xD5, rig.arena.Address(kInputAt),
                                   rig.arena.Address(kOutputAt), kWords * 4, kAddend, 2)) {
        return 3;
    }
    printf("lane mode=%d\n", rig.scheduler.IsAscLane() ? 1 : 0);
    const auto counts = [&] {
        const Vulkan::Scheduler::AscCounters c = rig.scheduler.ReadAscCounters();
        return std::pair{c.lane_dispatches, c.lane_planned_main};
    };
    const auto dispatch = [&](u32 queue) {
        const AmdGpu::ComputeProgram& program = rig.liverpool.MutableComputeProgram(0);
        AmdGpu::CpSplit::FrontStages front{};
        const void* pipeline = r.PrepareSplitDispatch(program, front);
        AmdGpu::CpSplit::BoundStages stages{};
        for (size_t i = 0; i < stages.size() && front.valid; ++i) {
            stages[i] = front.stages[i];
        }
        VideoCore::t_force_binding_sync = true;
        r.ExecuteSplitDispatch(pipeline, stages, queue, 0, false, 0, 0, 0);
        VideoCore::t_force_binding_sync = false;
    };
    const auto before = counts();
    dispatch(1);
    const auto compute = counts();
    dispatch(0);
    const auto graphics = counts();
    printf("compute queue: lane+planned_main=+%llu\n",
           static_cast<unsigned long long>((compute.first - before.first) +
                                           (compute.second - before.second)));
    printf("graphics queue: lane+planned_main=+%llu\n",
           static_cast<unsigned long long>((graphics.first - compute.first) +
                                           (graphics.second - compute.second)));
    r.Flush();
    rig.Wait();
    printf("words ok=%d\n", Added(rig, 0x7000, 2) ? 1 : 0);
    rig.rasterizer.reset();
    return 0;
}

// A compute-queue dispatch record that reads what a graphics-queue record
// wrote in the batch being recorded (ORVANE_ASC_SEAM=1 with
// ORVANE_ASC_STREAM over the recording worker): in mode 1 the stream choice
// demotes it (reason written); in mode 2 it flushes the main stream once
// and records the dispatch on the async stream, which waits for the
// flushed batch. The words are the two adds' either way.
int AscFlush(Rig& rig) {
    MakeRasterizer(rig);
    Vulkan::Rasterizer& r = *rig.rasterizer;
    constexpr u64 kSecondAt = 4 * draw_scene::kMiB;
    FillInput(rig, 0x5000);
    for (u32 i = 0; i < kWords; ++i) {
        Words(rig, kSecondAt)[i] = 0xDEADBEEF;
    }
    printf("asc stream=%d\n", rig.scheduler.IsAscStream() ? 1 : 0);
    const auto dispatch = [&](u32 queue) {
        const AmdGpu::ComputeProgram& program = rig.liverpool.MutableComputeProgram(0);
        AmdGpu::CpSplit::FrontStages front{};
        const void* pipeline = r.PrepareSplitDispatch(program, front);
        AmdGpu::CpSplit::BoundStages stages{};
        for (size_t i = 0; i < stages.size() && front.valid; ++i) {
            stages[i] = front.stages[i];
        }
        r.ExecuteSplitDispatch(pipeline, stages, queue, 0, false, 0, 0, 0);
    };
    // The first add on the graphics queue, then the second over its output
    // on a compute queue; twice: the first time the second dispatch's
    // binding makes its output's buffer.
    for (const char* round : {"first", "second"}) {
        if (!draw_scene::SetAddProgram(rig, 0xD7, rig.arena.Address(kInputAt),
                                       rig.arena.Address(kOutputAt), kWords * 4, kAddend, 16)) {
            return 3;
        }
        dispatch(0);
        const Vulkan::AscDemotions before = r.Binder().asc_demotions;
        const u64 async_before = r.asc_dispatches;
        const u64 tick_before = rig.scheduler.CurrentTick();
        if (!draw_scene::SetAddProgram(rig, 0xD7, rig.arena.Address(kOutputAt),
                                       rig.arena.Address(kSecondAt), kWords * 4, kAddend, 16)) {
            return 3;
        }
        dispatch(1);
        const Vulkan::AscDemotions& after = r.Binder().asc_demotions;
        printf("%s: demoted=+%llu struct=+%llu written=+%llu main_flushes=+%llu async=+%llu "
               "main_tick=+%llu stream_after=%u\n",
               round,
               static_cast<unsigned long long>(after.demoted_to_main - before.demoted_to_main),
               static_cast<unsigned long long>(after.reasons[1] - before.reasons[1]),
               static_cast<unsigned long long>(after.reasons[2] - before.reasons[2]),
               static_cast<unsigned long long>(after.main_flushes - before.main_flushes),
               static_cast<unsigned long long>(r.asc_dispatches - async_before),
               static_cast<unsigned long long>(rig.scheduler.CurrentTick() - tick_before),
               rig.scheduler.ActiveStream());
    }
    r.Flush();
    rig.Wait();
    bool ok = Added(rig, 0x5000, 16);
    for (u32 i = 0; i < kWords && ok; ++i) {
        ok = Words(rig, kSecondAt)[i] == 0x5000 + 3 * i + 2 * kAddend;
    }
    printf("words ok=%d\n", ok ? 1 : 0);
    rig.rasterizer.reset();
    return 0;
}

// The binding census's context (ORVANE_ASC_V2_CENSUS on, as start-up
// would set it): a dispatch record of a compute queue and one of the
// graphics queue each set their kind with the program's hash and reset the
// draw census's inputs.
int CensusDispatch(Rig& rig) {
    MakeRasterizer(rig);
    Vulkan::Rasterizer& r = *rig.rasterizer;
    FillInput(rig, 0x7000);
    if (!draw_scene::SetAddProgram(rig, 0xD6, rig.arena.Address(kInputAt),
                                   rig.arena.Address(kOutputAt), kWords * 4, kAddend, 2)) {
        return 3;
    }
    Core::Switches::asc_v2_census = true;
    const VideoCore::BufferCache& cache = r.GetBufferCache();
    for (const u32 queue : {1u, 0u}) {
        const AmdGpu::ComputeProgram& program = rig.liverpool.MutableComputeProgram(0);
        AmdGpu::CpSplit::FrontStages front{};
        const void* pipeline = r.PrepareSplitDispatch(program, front);
        AmdGpu::CpSplit::BoundStages stages{};
        for (size_t i = 0; i < stages.size() && front.valid; ++i) {
            stages[i] = front.stages[i];
        }
        VideoCore::g_census_vs = 0x5E47;
        VideoCore::g_census_args = 0x5E47;
        r.ExecuteSplitDispatch(pipeline, stages, queue, 0, false, 0, 0, 0);
        const VideoCore::BindingCensusContext& context = cache.CensusContext();
        printf("census queue %u: kind=%u hash=%llx draw_current=%d vs=%llu args=%llu\n", queue,
               context.kind, static_cast<unsigned long long>(context.shader_hash),
               context.draw_current ? 1 : 0,
               static_cast<unsigned long long>(VideoCore::g_census_vs.load()),
               static_cast<unsigned long long>(VideoCore::g_census_args.load()));
    }
    Core::Switches::asc_v2_census = false;
    r.Flush();
    rig.Wait();
    printf("words ok=%d\n", Added(rig, 0x7000, 2) ? 1 : 0);
    rig.rasterizer.reset();
    return 0;
}

// The producer tag of a dispatch's bindings: what it writes enters the
// per-tick write ring under its kind (3 from a compute queue, 2 from the
// graphics queue) and its program's hash, its reads stamp a lane probe's
// window with that hash, and the tag is cleared when the binding ends.
int ProducerTags(Rig& rig) {
    MakeRasterizer(rig);
    Vulkan::Rasterizer& r = *rig.rasterizer;
    FillInput(rig, 0x8000);
    if (!draw_scene::SetAddProgram(rig, 0xD7, rig.arena.Address(kInputAt),
                                   rig.arena.Address(kOutputAt), kWords * 4, kAddend, 2)) {
        return 3;
    }
    Core::Switches::precise_producer = true;
    Core::Switches::asc_v2_census = true;
    // The lane probes are stamped on the command-processor thread.
    Common::FaultMonitor::t_is_cp_thread = true;
    VideoCore::g_lane_probe = true;
    VideoCore::g_lane_win = 1;
    VideoCore::g_lprobe_n = 1;
    VideoCore::g_lprobe[0] = {};
    VideoCore::g_lprobe[0].lo = rig.arena.Address(kInputAt);
    VideoCore::g_lprobe[0].hi = rig.arena.Address(kInputAt) + draw_scene::kMiB;
    const VideoCore::BufferCache& cache = r.GetBufferCache();
    const std::vector<VideoCore::BufferCache::FaultCopy> output{
        {rig.arena.Address(kOutputAt) + 0x10, 0, 0x10}};
    for (const u32 queue : {1u, 0u}) {
        const AmdGpu::ComputeProgram& program = rig.liverpool.MutableComputeProgram(0);
        AmdGpu::CpSplit::FrontStages front{};
        const void* pipeline = r.PrepareSplitDispatch(program, front);
        AmdGpu::CpSplit::BoundStages stages{};
        for (size_t i = 0; i < stages.size() && front.valid; ++i) {
            stages[i] = front.stages[i];
        }
        const u64 tick = r.GetScheduler().CurrentTick();
        r.ExecuteSplitDispatch(pipeline, stages, queue, 0, false, 0, 0, 0);
        const auto writer = cache.NewestMainWriterTag(output, 1, tick);
        printf("queue %u writer kind=%u id=%llx stamp=%llx after kind=%u id=%llx\n", queue,
               writer.kind, static_cast<unsigned long long>(writer.identity),
               static_cast<unsigned long long>(VideoCore::g_lprobe[0].win_stamp_id[0]),
               cache.CurrentProducerTag().kind,
               static_cast<unsigned long long>(cache.CurrentProducerTag().identity));
        r.Flush();
        rig.Wait();
        VideoCore::g_lprobe[0].win_tick = {};
        VideoCore::g_lprobe[0].win_stamp_id = {};
    }
    VideoCore::ResetLaneWar();
    VideoCore::g_lane_win = 0;
    VideoCore::g_lane_probe = false;
    Common::FaultMonitor::t_is_cp_thread = false;
    Core::Switches::precise_producer = false;
    Core::Switches::asc_v2_census = false;
    printf("words ok=%d\n", Added(rig, 0x8000, 2) ? 1 : 0);
    rig.rasterizer.reset();
    return 0;
}

// Counts the buffer barriers towards shader accesses the recorded
// commands carry.
std::atomic<u32> g_shader_barriers{0};

VKAPI_ATTR void VKAPI_CALL CountingShaderBarrier2(VkCommandBuffer cmdbuf,
                                                  const VkDependencyInfo* dependency) {
    for (u32 i = 0; i < dependency->bufferMemoryBarrierCount; ++i) {
        if ((dependency->pBufferMemoryBarriers[i].dstAccessMask &
             (VK_ACCESS_2_SHADER_READ_BIT | VK_ACCESS_2_SHADER_WRITE_BIT)) != 0) {
            ++g_shader_barriers;
        }
    }
    g_barrier2(cmdbuf, dependency);
}

// Dispatch records of one guest run on a compute queue, recorded through
// the recording worker with nothing between them, so that they form one
// chain, the buffer barriers' scope: the first adds the input into the
// output, the second reads that output into a third buffer, the third
// overwrites the output (after the second read it), the fourth reads
// the input only. A flush ends the chain: the fifth, of the same run,
// starts another. Each line gives the dispatch's chain (as the number of
// the chain counter's step, 0 for none), the shader-access barriers it
// recorded and whether the output's buffer keeps the chain as its scope.
int ChainBarriers(Rig& rig) {
    MakeRasterizer(rig);
    Vulkan::Rasterizer& r = *rig.rasterizer;
    constexpr u64 kThirdAt = 4 * draw_scene::kMiB;
    constexpr u32 kRun = 7;
    FillInput(rig, 0x6000);
    for (u32 i = 0; i < kWords; ++i) {
        Words(rig, kThirdAt)[i] = 0xDEADBEEF;
    }
    g_barrier2 = VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdPipelineBarrier2;
    VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdPipelineBarrier2 = CountingShaderBarrier2;
    VideoCore::BufferCache& cache = r.GetBufferCache();
    u64 first_chain = 0;
    const auto dispatch = [&](const char* name, u64 input, u64 output, u32 addend) {
        if (!draw_scene::SetAddProgram(rig, 0xD8, rig.arena.Address(input),
                                       rig.arena.Address(output), kWords * 4, addend, 16)) {
            return false;
        }
        const AmdGpu::ComputeProgram& program = rig.liverpool.MutableComputeProgram(0);
        AmdGpu::CpSplit::FrontStages front{};
        const void* pipeline = r.PrepareSplitDispatch(program, front);
        AmdGpu::CpSplit::BoundStages stages{};
        for (size_t i = 0; i < stages.size() && front.valid; ++i) {
            stages[i] = front.stages[i];
        }
        const u64 continued = r.Chains().Stats().continued;
        rig.scheduler.DrainRecording();
        const u32 before = g_shader_barriers.load();
        r.ExecuteSplitDispatch(pipeline, stages, 1, kRun, false, 0, 0, 0);
        rig.scheduler.DrainRecording();
        const u64 chain = r.Chains().LastChain();
        first_chain = first_chain == 0 ? chain : first_chain;
        const Common::SlotId id = cache.FindBuffer(rig.arena.Address(kOutputAt), kWords * 4);
        const void* scope = cache.GetBuffer(id).CurrentBarrierState().scope_key;
        printf("%s: chain=%llu continued=%d barriers=%u output_scope=%s\n", name,
               static_cast<unsigned long long>(chain == 0 ? 0 : chain - first_chain + 1),
               r.Chains().Stats().continued != continued ? 1 : 0, g_shader_barriers.load() - before,
               scope == nullptr                                                        ? "none"
               : scope == reinterpret_cast<const void*>(static_cast<uintptr_t>(chain)) ? "chain"
                                                                                       : "other");
        return true;
    };
    if (!dispatch("first", kInputAt, kOutputAt, kAddend) ||
        !dispatch("second", kOutputAt, kThirdAt, kAddend) ||
        !dispatch("third", kInputAt, kOutputAt, 2 * kAddend) ||
        !dispatch("fourth", kInputAt, kThirdAt + 0x2000, kAddend)) {
        return 3;
    }
    r.Flush();
    if (!dispatch("after a flush", kOutputAt, kThirdAt + 0x4000, kAddend)) {
        return 3;
    }
    r.Flush();
    rig.Wait();
    VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdPipelineBarrier2 = g_barrier2;
    bool ok = Added(rig, 0x6000 + kAddend, 16);
    for (u32 i = 0; i < kWords && ok; ++i) {
        const u32 input = 0x6000 + 3 * i;
        ok = Words(rig, kThirdAt)[i] == input + 2 * kAddend &&
             Words(rig, kThirdAt + 0x2000)[i] == input + kAddend &&
             Words(rig, kThirdAt + 0x4000)[i] == input + 3 * kAddend;
    }
    printf("words ok=%d\n", ok ? 1 : 0);
    rig.rasterizer.reset();
    return 0;
}

} // namespace

TOVI_PROBE_MAIN(vk_dispatch_probe) {
    test::ForwardGuestFaults();
    vk_probe::ProbeMain(argc, argv, "Tovi dispatch probe",
                        [&](const Vulkan::Instance& instance, const std::string& mode) {
                            Rig rig{instance, ArenaSizeFor(mode)};
                            if (mode == "direct") {
                                return Direct(rig);
                            } else if (mode == "indirect") {
                                return Indirect(rig);
                            } else if (mode == "indirect-clamp") {
                                return IndirectClamped(rig);
                            } else if (mode == "flushes") {
                                return Flushes(rig);
                            } else if (mode == "early-cut") {
                                return EarlyCut(rig);
                            } else if (mode == "dispatch-count") {
                                return DispatchCount(rig);
                            } else if (mode == "asc-flush") {
                                return AscFlush(rig);
                            } else if (mode == "census-dispatch") {
                                return CensusDispatch(rig);
                            } else if (mode == "chain-barriers") {
                                return ChainBarriers(rig);
                            } else if (mode == "producer-tags") {
                                return ProducerTags(rig);
                            } else if (mode == "lane-dispatch") {
                                return LaneDispatch(rig);
                            }
                            return 2;
                        });
}

} // namespace vk_dispatch_probe
