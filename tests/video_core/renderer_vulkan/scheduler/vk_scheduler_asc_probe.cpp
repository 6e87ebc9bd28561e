// The scheduler probe's async-compute modes (see vk_scheduler_probe.cpp).
// lavapipe has one queue: every segment goes through the submission seam,
// here a seam that notes each segment and hands it to the scheduler's
// one-queue seam (graphics queue, held until its main batch is submitted).
// Every queue submission is logged as "<m|a><signal><w<m|a><value>...>".
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "video_core/buffer_cache/cache/buffer.h"
#include "video_core/renderer_vulkan/scheduler/vk_asc_timers.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_lane_census.h"
#include "video_core/renderer_vulkan/device/vk_master_semaphore.h"
#include "video_core/renderer_vulkan/binding/vk_rasterizer_binding.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"
#include "video_core/renderer_vulkan/scheduler/vk_tick_retired.h"
#include "tests/video_core/renderer_vulkan/vk_host_buffer.h"

namespace vk_scheduler_probe {

namespace {

using vk_probe::HostBuffer;
using Vulkan::Scheduler;

// Handles of the main and async-compute semaphores of the scheduler under
// test, and the submissions the queue saw. The scheduler's recording worker
// submits on its own thread: every one of these is written and read under
// the mutex.
VkSemaphore g_asc_probe_main = VK_NULL_HANDLE;
VkSemaphore g_asc_probe_asc = VK_NULL_HANDLE;
u64 g_asc_probe_main_base = 0;
PFN_vkQueueSubmit g_asc_probe_real_submit = nullptr;
std::mutex g_asc_probe_mutex;
std::vector<std::string> g_asc_probe_log;
// Segments the test seam keeps back (not yet handed on), and its refusal.
bool g_asc_probe_hold = false;
struct AscProbeHeld {
    vk::CommandBuffer cmdbuf;
    u64 tick, dependency;
};
std::vector<AscProbeHeld> g_asc_probe_held;
VkResult g_asc_probe_refusal = VK_SUCCESS;
std::vector<std::string> g_asc_probe_seam;

std::string AscProbeName(VkSemaphore semaphore, u64 value) {
    if (semaphore == g_asc_probe_main) {
        return "m" + std::to_string(value - g_asc_probe_main_base);
    }
    if (semaphore == g_asc_probe_asc) {
        return "a" + std::to_string(value);
    }
    return "?" + std::to_string(value);
}

VKAPI_ATTR VkResult VKAPI_CALL AscProbeSubmit(VkQueue queue, uint32_t count,
                                              const VkSubmitInfo* infos, VkFence fence) {
    {
        std::scoped_lock lock{g_asc_probe_mutex};
        for (uint32_t i = 0; i < count; ++i) {
            const VkTimelineSemaphoreSubmitInfo* timeline = nullptr;
            for (auto* next = static_cast<const VkBaseInStructure*>(infos[i].pNext);
                 next != nullptr; next = next->pNext) {
                if (next->sType == VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO) {
                    timeline = reinterpret_cast<const VkTimelineSemaphoreSubmitInfo*>(next);
                }
            }
            if (timeline == nullptr) {
                continue;
            }
            std::string entry;
            for (uint32_t k = 0; k < infos[i].signalSemaphoreCount; ++k) {
                entry += AscProbeName(infos[i].pSignalSemaphores[k],
                                      timeline->pSignalSemaphoreValues[k]);
            }
            for (uint32_t k = 0; k < infos[i].waitSemaphoreCount; ++k) {
                entry += "w" + AscProbeName(infos[i].pWaitSemaphores[k],
                                            timeline->pWaitSemaphoreValues[k]);
            }
            g_asc_probe_log.push_back(entry);
        }
    }
    return g_asc_probe_real_submit(queue, count, infos, fence);
}

vk::Result AscProbeSeam(Scheduler& scheduler, vk::CommandBuffer cmdbuf, u64 tick, u64 dependency) {
    {
        std::scoped_lock lock{g_asc_probe_mutex};
        const u64 main = dependency == 0 ? 0 : dependency - g_asc_probe_main_base;
        g_asc_probe_seam.push_back(std::to_string(tick) + ":" + std::to_string(main));
        if (g_asc_probe_refusal != VK_SUCCESS) {
            return static_cast<vk::Result>(g_asc_probe_refusal);
        }
        if (g_asc_probe_hold) {
            g_asc_probe_held.push_back({cmdbuf, tick, dependency});
            return vk::Result::eSuccess;
        }
    }
    return Scheduler::SubmitAscOnGraphicsQueue(scheduler, cmdbuf, tick, dependency);
}

// The seam keeps the segments back (or hands them on), or refuses them.
void AscProbeHold(bool hold) {
    std::scoped_lock lock{g_asc_probe_mutex};
    g_asc_probe_hold = hold;
}

void AscProbeRefuse(VkResult refusal) {
    std::scoped_lock lock{g_asc_probe_mutex};
    g_asc_probe_refusal = refusal;
}

void AscProbeRelease(Scheduler& scheduler) {
    std::vector<AscProbeHeld> held;
    {
        std::scoped_lock lock{g_asc_probe_mutex};
        g_asc_probe_hold = false;
        held.swap(g_asc_probe_held);
    }
    for (const AscProbeHeld& segment : held) {
        static_cast<void>(Scheduler::SubmitAscOnGraphicsQueue(scheduler, segment.cmdbuf,
                                                              segment.tick, segment.dependency));
    }
}

// The submissions and seam calls since the last call, and the mode.
std::string AscProbeTake(std::vector<std::string>& from) {
    std::scoped_lock lock{g_asc_probe_mutex};
    std::string text;
    for (const std::string& entry : from) {
        text += entry + ",";
    }
    from.clear();
    return text;
}

void AscProbeSetUp(Scheduler& scheduler) {
    {
        std::scoped_lock lock{g_asc_probe_mutex};
        g_asc_probe_main = scheduler.GetMasterSemaphore()->GetHandle();
        g_asc_probe_asc = scheduler.GetAscSemaphore() != nullptr
                              ? static_cast<VkSemaphore>(scheduler.GetAscSemaphore()->GetHandle())
                              : VK_NULL_HANDLE;
        // Main ticks are printed from the first one this scheduler submits.
        g_asc_probe_main_base = scheduler.CurrentTick() - 1;
    }
    AscProbeTake(g_asc_probe_log);
    AscProbeTake(g_asc_probe_seam);
}

void AscProbeInstall() {
    Scheduler::asc_submit_seam = &AscProbeSeam;
    g_asc_probe_real_submit = VULKAN_HPP_DEFAULT_DISPATCHER.vkQueueSubmit;
    VULKAN_HPP_DEFAULT_DISPATCHER.vkQueueSubmit = &AscProbeSubmit;
}

const char* AscProbeMode(const Scheduler& scheduler) {
    return scheduler.IsAscStream() ? "stream" : scheduler.IsAscLane() ? "lane" : "off";
}

void AscProbeFill(Scheduler& scheduler, vk::Buffer buffer, u32 word, u32 value) {
    scheduler.Record([buffer, word, value](vk::CommandBuffer cmdbuf) {
        const vk::MemoryBarrier2 all{
            vk::PipelineStageFlagBits2::eAllCommands,
            vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
            vk::PipelineStageFlagBits2::eAllCommands,
            vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite};
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, all});
        cmdbuf.fillBuffer(buffer, 4 * word, 4, value);
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, all});
    });
}

std::string AscProbeWords(const HostBuffer& buffer, u32 count) {
    std::string text;
    for (u32 i = 0; i < count; ++i) {
        u32 value = 0;
        std::memcpy(&value, buffer.Data() + 4 * i, 4);
        text += std::to_string(value) + ",";
    }
    return text;
}

// The stream: switches, segments cut at main submissions, the main waits,
// pending operations behind unfinished segments, and the link ring.
int AscStream(const Vulkan::Instance& instance) {
    alarm(120);
    AscProbeInstall();
    Scheduler scheduler{instance, true};
    printf("mode=%s\n", AscProbeMode(scheduler));
    if (!scheduler.IsAscStream()) {
        return 0;
    }
    AscProbeSetUp(scheduler);
    HostBuffer buffer{instance, 4096};
    std::memset(buffer.Data(), 0, 4096);
    const vk::Buffer handle = buffer.Get();

    // Stream 1 twice opens one segment; stream 0 work goes on the main
    // batch, which waits for the segment cut before it.
    scheduler.SwitchStream(1);
    scheduler.SwitchStream(1);
    AscProbeFill(scheduler, handle, 0, 7);
    const Scheduler::AscSegmentView first = scheduler.Segment();
    printf("first_segment=%d:%llu stream=%u\n", first.open ? 1 : 0, (unsigned long long)first.tick,
           scheduler.ActiveStream());
    scheduler.SwitchStream(0);
    AscProbeFill(scheduler, handle, 1, 8);
    scheduler.Flush();
    // Stream 1 stays selected across a main submission: the next segment
    // is open at once.
    scheduler.SwitchStream(1);
    AscProbeFill(scheduler, handle, 2, 9);
    scheduler.Flush();
    const Scheduler::AscSegmentView next = scheduler.Segment();
    printf("after_cut=%d:%llu last=%llu\n", next.open ? 1 : 0, (unsigned long long)next.tick,
           (unsigned long long)scheduler.LastSegmentTick());
    AscProbeFill(scheduler, handle, 3, 10);
    scheduler.SwitchStream(0);
    scheduler.Finish();
    printf("words=%s\n", AscProbeWords(buffer, 4).c_str());
    printf("submits=%s\nseam=%s\n", AscProbeTake(g_asc_probe_log).c_str(),
           AscProbeTake(g_asc_probe_seam).c_str());

    // The link ring: 4100 more main submissions, the first of them after
    // one more segment, then one more segment. The tick then 4101
    // submissions old was overwritten (the evicted value answers, the
    // segment before the last); a tick not yet submitted takes the last
    // segment; a recent one its own link.
    const u64 ring_first = scheduler.CurrentTick();
    scheduler.SwitchStream(1);
    AscProbeFill(scheduler, handle, 5, 12);
    scheduler.SwitchStream(0);
    for (int i = 0; i < 4100; ++i) {
        scheduler.Flush();
    }
    // One more segment: the newest link differs from the evicted one.
    scheduler.SwitchStream(1);
    AscProbeFill(scheduler, handle, 6, 13);
    scheduler.SwitchStream(0);
    scheduler.Finish();
    const Scheduler::AscCounters before = scheduler.ReadAscCounters();
    const u64 last = scheduler.LastSegmentTick();
    const u64 old_value = scheduler.AscLinkedValue(ring_first);
    const Scheduler::AscCounters evicted = scheduler.ReadAscCounters();
    const u64 recent_value = scheduler.AscLinkedValue(scheduler.CurrentTick() - 1);
    const Scheduler::AscCounters exact = scheduler.ReadAscCounters();
    const u64 future_value = scheduler.AscLinkedValue(scheduler.CurrentTick() + 3);
    const Scheduler::AscCounters fallback = scheduler.ReadAscCounters();
    printf("ring: old=%llu evicted_hits+%llu recent=%llu exact_hits+%llu future=%llu "
           "fallback_hits+%llu last=%llu done_old=%d done_zero=%d\n",
           (unsigned long long)old_value,
           (unsigned long long)(evicted.evicted_hits - before.evicted_hits),
           (unsigned long long)recent_value,
           (unsigned long long)(exact.evicted_hits + exact.fallback_hits - evicted.evicted_hits -
                                evicted.fallback_hits),
           (unsigned long long)future_value,
           (unsigned long long)(fallback.fallback_hits - exact.fallback_hits),
           (unsigned long long)last, scheduler.AscTickDone(ring_first) ? 1 : 0,
           scheduler.AscTickDone(0) ? 1 : 0);
    const Scheduler::AscCounters end = scheduler.ReadAscCounters();
    printf("distance=%llu/%llu/%llu/%llu parked=%llu\n", (unsigned long long)end.wait_distance[0],
           (unsigned long long)end.wait_distance[1], (unsigned long long)end.wait_distance[2],
           (unsigned long long)end.wait_distance[3], (unsigned long long)end.parked);
    printf("words=%s\n", AscProbeWords(buffer, 7).c_str());
    return 0;
}

// Run with ORVANE_ASC_NO_I1=1 (main batches never wait for segments): a
// pending operation of a main tick linked to a segment the seam keeps back
// runs only once that segment is done, although the tick itself is.
int AscHeld(const Vulkan::Instance& instance) {
    alarm(120);
    AscProbeInstall();
    Scheduler scheduler{instance, true};
    printf("mode=%s\n", AscProbeMode(scheduler));
    if (!scheduler.IsAscStream()) {
        return 0;
    }
    AscProbeSetUp(scheduler);
    HostBuffer buffer{instance, 4096};
    std::memset(buffer.Data(), 0, 4096);
    const vk::Buffer handle = buffer.Get();
    // A pending operation of a main tick linked to a segment the seam keeps
    // back runs only once that segment is done.
    AscProbeHold(true);
    scheduler.SwitchStream(1);
    AscProbeFill(scheduler, handle, 4, 11);
    scheduler.SwitchStream(0);
    const u64 held_tick = scheduler.CurrentTick();
    bool ran = false;
    scheduler.DeferOperation([&ran] { ran = true; });
    scheduler.Flush();
    scheduler.GetMasterSemaphore()->Wait(held_tick);
    scheduler.PopPendingOperations();
    const bool done_held = scheduler.AscTickDone(held_tick);
    // What the bindless rotation and the descriptor-heap rings ask: the main
    // tick is done, its linked segment is not.
    const bool retired_held = Vulkan::TickRetired(scheduler, held_tick);
    printf("held: ran=%d done=%d\n", ran ? 1 : 0, done_held ? 1 : 0);
    AscProbeRelease(scheduler);
    scheduler.Wait(held_tick);
    scheduler.PopPendingOperations();
    printf("released: ran=%d done=%d word=%s\n", ran ? 1 : 0,
           scheduler.AscTickDone(held_tick) ? 1 : 0, AscProbeWords(buffer, 5).c_str());
    printf("retired: held=%d released=%d\n", retired_held ? 1 : 0,
           Vulkan::TickRetired(scheduler, held_tick) ? 1 : 0);
    const Scheduler::AscCounters held = scheduler.ReadAscCounters();
    printf("retired refreshes>0=%d blocked>0=%d\n", held.retired_refreshes > 0 ? 1 : 0,
           held.retired_blocked > 0 ? 1 : 0);
    AscProbeTake(g_asc_probe_log);
    AscProbeTake(g_asc_probe_seam);

    return 0;
}

// The main stream's wait modes: two segments submitted, the buffer cache
// asks for the first; the next main submission waits for what the mode
// gives. A second submission with nothing new waits for nothing.
int AscWaits(const Vulkan::Instance& instance) {
    alarm(120);
    AscProbeInstall();
    Scheduler scheduler{instance, true};
    printf("mode=%s\n", AscProbeMode(scheduler));
    if (!scheduler.GetAscSemaphore()) {
        return 0;
    }
    AscProbeSetUp(scheduler);
    HostBuffer buffer{instance, 4096};
    const vk::Buffer handle = buffer.Get();
    for (u32 s = 0; s < 2; ++s) {
        scheduler.SwitchStream(1);
        AscProbeFill(scheduler, handle, s, s + 1);
        scheduler.SwitchStream(0);
        if (scheduler.IsAscStream()) {
            scheduler.SubmitAscSegment();
        } else {
            scheduler.LaneCutNow();
        }
    }
    VideoCore::g_main_wait_asc = 1;
    scheduler.Flush();
    scheduler.Flush();
    scheduler.Finish();
    const Scheduler::AscCounters counters = scheduler.ReadAscCounters();
    printf("submits=%s\n", AscProbeTake(g_asc_probe_log).c_str());
    printf("stats: main_flushes=%llu unfinished=%llu precise=%llu\n",
           (unsigned long long)counters.main_flushes,
           (unsigned long long)counters.i1_unfinished_waits,
           (unsigned long long)counters.precise_waits);
    return 0;
}

// The lane: LaneWaitTick's reasons and clamps, the order of LaneCutForFlush
// and the cuts, with values each segment writes.
// Push descriptors between dispatches on the lane: each dispatch writes 31
// into the first word of the buffer range pushed just before it (with the
// lane recorder thread, the pushes go to it in order with the dispatches).
void AscLanePushes(const Vulkan::Instance& instance, Scheduler& scheduler,
                   const HostBuffer& buffer) {
    const vk::Device device = instance.GetDevice();
    const vk::DescriptorSetLayoutBinding binding{0, vk::DescriptorType::eStorageBuffer, 1,
                                                 vk::ShaderStageFlagBits::eCompute};
    const vk::DescriptorSetLayout set_layout =
        device
            .createDescriptorSetLayout(
                {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, 1, &binding})
            .value;
    const vk::PipelineLayout layout = device.createPipelineLayout({{}, set_layout}).value;
    const vk::ShaderModule module = Vulkan::Compile(R"(#version 450
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) buffer Words { uint words[]; };
void main() { words[0] = 31u; }
)",
                                                    vk::ShaderStageFlagBits::eCompute, device);
    const vk::Pipeline pipeline =
        device
            .createComputePipeline(
                {}, {{}, {{}, vk::ShaderStageFlagBits::eCompute, module, "main"}, layout})
            .value;
    const u64 pushes_before = scheduler.ReadAscCounters().rec_pushes;
    scheduler.SwitchStream(1);
    scheduler.Record([pipeline](vk::CommandBuffer cmdbuf) {
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
    });
    const std::array<u32, 3> offsets = {1024, 2048, 3072};
    for (const u32 offset : offsets) {
        const vk::DescriptorBufferInfo info{buffer.Get(), offset, 16};
        const vk::WriteDescriptorSet write{{},      0,    0, 1, vk::DescriptorType::eStorageBuffer,
                                           nullptr, &info};
        scheduler.PushDescriptors(vk::PipelineBindPoint::eCompute, layout, {&write, 1});
        scheduler.Record([](vk::CommandBuffer cmdbuf) {
            const vk::MemoryBarrier2 all{
                vk::PipelineStageFlagBits2::eAllCommands,
                vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
                vk::PipelineStageFlagBits2::eAllCommands,
                vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite};
            cmdbuf.dispatch(1, 1, 1);
            cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, all});
        });
    }
    scheduler.LaneFallbackMain();
    scheduler.SwitchStream(0);
    scheduler.Flush();
    scheduler.Finish();
    const u64 pushed = scheduler.ReadAscCounters().rec_pushes - pushes_before;
    std::string words;
    for (const u32 offset : offsets) {
        u32 value = 0;
        std::memcpy(&value, buffer.Data() + offset, 4);
        words += std::to_string(value) + ",";
    }
    printf("pushes=%s recorder_commands=%llu\n", words.c_str(), (unsigned long long)pushed);
    device.destroyPipeline(pipeline);
    device.destroyShaderModule(module);
    device.destroyPipelineLayout(layout);
    device.destroyDescriptorSetLayout(set_layout);
}

int AscLane(const Vulkan::Instance& instance) {
    alarm(120);
    AscProbeInstall();
    Scheduler scheduler{instance, true};
    printf("mode=%s recorder=%d\n", AscProbeMode(scheduler), scheduler.IsLaneRecorder() ? 1 : 0);
    if (!scheduler.IsAscLane()) {
        return 0;
    }
    HostBuffer buffer{instance, 4096};
    std::memset(buffer.Data(), 0, 4096);
    const vk::Buffer handle = buffer.Get();
    scheduler.Flush();
    scheduler.Flush();
    AscProbeSetUp(scheduler);
    const auto show = [&](const char* name) {
        const Scheduler::AscSegmentView s = scheduler.Segment();
        const Scheduler::AscCounters c = scheduler.ReadAscCounters();
        printf("%s: dep=%lld reason=%d value=%llu submitted=%llu open=%llu kinds=%llu/%llu/%llu/"
               "%llu clamped=%llu\n",
               name, (long long)s.dependency - (long long)scheduler.CurrentTick(), s.reason,
               (unsigned long long)s.value, (unsigned long long)c.raises_submitted,
               (unsigned long long)c.raises_open, (unsigned long long)c.raises_by_kind[2],
               (unsigned long long)c.raises_by_kind[3], (unsigned long long)c.raises_by_kind[4],
               (unsigned long long)c.raises_by_kind[6], (unsigned long long)c.clamped_waits);
    };
    // Wait ticks are printed relative to the current (open) main tick f.
    scheduler.SwitchStream(1);
    printf("lane_mode=%d\n", Scheduler::t_lane_mode ? 1 : 0);
    const u64 f = scheduler.CurrentTick();
    scheduler.LaneWaitTick(0, 0, 0, -1, 5);
    show("zero");
    scheduler.LaneWaitTick(f - 2, 0, 0, -1, 5);
    show("submitted");
    scheduler.LaneWaitTick(f - 2, 3, 0, -1, 6);
    show("same");
    scheduler.LaneWaitTick(f + 4, 2, 1, -1, 7);
    show("clamped");
    scheduler.LaneWaitTick(f + 4, 3, 0, -1, 8);
    show("open");
    scheduler.LaneWaitTick(f, 2, 0, 300, 9);
    show("open_again");
    // Each further case on a fresh segment after a main submission.
    struct Case {
        const char* name;
        u32 kind;
        u8 clamp;
        s32 reason;
    };
    const Case cases[] = {
        {"kind2", 2, 0, -1}, {"kind2_clamp2", 2, 2, -1}, {"kind4", 4, 0, -1},
        {"kind9", 9, 0, -1}, {"given", 1, 0, 17},
    };
    for (const Case& c : cases) {
        scheduler.Flush();
        scheduler.LaneCutNow();
        scheduler.LaneWaitTick(scheduler.CurrentTick(), c.kind, c.clamp, c.reason, 1);
        show(c.name);
    }
    scheduler.SwitchStream(0);
    scheduler.Finish();
    AscProbeTake(g_asc_probe_log);
    AscProbeTake(g_asc_probe_seam);

    // LaneCutForFlush: a segment waiting for a submitted batch goes before
    // the main wait is computed (the batch waits for it); one waiting for
    // the batch being submitted goes after it (the batch does not).
    for (const bool open_batch : {false, true}) {
        scheduler.SwitchStream(1);
        AscProbeFill(scheduler, handle, open_batch ? 1 : 0, open_batch ? 22 : 21);
        const u64 current = scheduler.CurrentTick();
        scheduler.LaneWaitTick(open_batch ? current : current - 1, 0, 0, -1, 0);
        VideoCore::g_main_wait_asc = scheduler.Segment().tick;
        scheduler.SwitchStream(0);
        scheduler.Flush();
        scheduler.Finish();
        const Scheduler::AscCounters c = scheduler.ReadAscCounters();
        printf("%s: submits=%s seam=%s deferred=%llu waiting=%llu\n",
               open_batch ? "open_batch" : "submitted_batch", AscProbeTake(g_asc_probe_log).c_str(),
               AscProbeTake(g_asc_probe_seam).c_str(), (unsigned long long)c.deferred_cuts,
               (unsigned long long)c.flushes_waiting_on_lane);
    }
    // A label cut, then a fallback with the segment open on a submitted tick:
    // the next main submission submits it first and waits for it.
    scheduler.SwitchStream(1);
    AscProbeFill(scheduler, handle, 2, 23);
    scheduler.LaneWaitTick(scheduler.CurrentTick() - 1, 1, 0, -1, 0);
    const u64 label = scheduler.LaneLabelCut();
    scheduler.LaneFallbackMain();
    const bool still_open = scheduler.Segment().open;
    scheduler.SwitchStream(0);
    scheduler.Flush();
    scheduler.Finish();
    const Scheduler::AscCounters c = scheduler.ReadAscCounters();
    printf("fallback: label=%llu open=%d submits=%s calls=%llu/%llu\n",
           (unsigned long long)(label - scheduler.LastSegmentTick()), still_open ? 1 : 0,
           AscProbeTake(g_asc_probe_log).c_str(), (unsigned long long)c.label_cuts,
           (unsigned long long)c.fallback_calls);
    printf("words=%s\n", AscProbeWords(buffer, 3).c_str());
    AscLanePushes(instance, scheduler, buffer);
    return 0;
}

// The lane upload FIFO (ORVANE_LANE_DEFER_UPLOAD=2; with
// ORVANE_LANE_UP_BATCH=1 too): each case cuts a lane segment holding one
// fill with nothing queued, behind a pushed job, behind a deferred job
// (batched, or pushed at once) or after the FIFO was drained. A job ahead
// is held at a gate until the cut returned: the segment reaches the seam
// only after it, counted as a deferred submit; with the FIFO idle it
// reaches it during the cut, an inline submit. The seam's entries are
// printed as "job" (the job's own note) and "seg" (the cut segment).
int AscLaneUploads(const Vulkan::Instance& instance) {
    alarm(120);
    AscProbeInstall();
    Scheduler scheduler{instance, true};
    printf("mode=%s uploads=%d batching=%d\n", AscProbeMode(scheduler),
           scheduler.IsLaneUpload() ? 1 : 0, Vulkan::LaneUploadQueue::BatchingRequested() ? 1 : 0);
    if (!scheduler.IsLaneUpload()) {
        return 0;
    }
    HostBuffer buffer{instance, 4096};
    std::memset(buffer.Data(), 0, 4096);
    scheduler.Flush();
    scheduler.Flush();
    AscProbeSetUp(scheduler);
    enum class Ahead { None, Push, Defer };
    struct Case {
        const char* name;
        Ahead ahead;
    };
    const Case cases[] = {{"idle", Ahead::None},
                          {"behind_push", Ahead::Push},
                          {"behind_defer", Ahead::Defer},
                          {"drained", Ahead::None}};
    u32 word = 0;
    for (const Case& c : cases) {
        std::promise<void> gate;
        std::shared_future<void> opened = gate.get_future().share();
        const auto job = [opened] {
            opened.wait();
            std::scoped_lock lock{g_asc_probe_mutex};
            g_asc_probe_seam.push_back("job");
        };
        const Vulkan::LaneUploadQueue::Counters before = scheduler.ReadLaneUploadCounters();
        if (c.ahead == Ahead::Push) {
            scheduler.LaneUploadPush(job);
        } else if (c.ahead == Ahead::Defer) {
            scheduler.LaneUploadDefer(job);
        }
        scheduler.SwitchStream(1);
        AscProbeFill(scheduler, buffer.Get(), word, 100 + word);
        const u64 tick = scheduler.LaneCutNow();
        const auto named = [tick](const std::string& seam) {
            std::string text;
            for (size_t at = 0; at < seam.size();) {
                const size_t end = seam.find(',', at);
                const std::string entry = seam.substr(at, end - at);
                text += entry == "job"                                  ? "job,"
                        : entry.starts_with(std::to_string(tick) + ":") ? "seg,"
                                                                        : "other,";
                at = end + 1;
            }
            return text;
        };
        const std::string at_cut = named(AscProbeTake(g_asc_probe_seam));
        gate.set_value();
        scheduler.LaneUploadDrain();
        const std::string after = named(AscProbeTake(g_asc_probe_seam));
        const Vulkan::LaneUploadQueue::Counters counted = scheduler.ReadLaneUploadCounters();
        printf("%s: at_cut=%s after=%s deferred=+%llu inline=+%llu\n", c.name, at_cut.c_str(),
               after.c_str(), (unsigned long long)(counted.submits - before.submits),
               (unsigned long long)(counted.inline_submits - before.inline_submits));
        scheduler.SwitchStream(0);
        scheduler.Flush();
        scheduler.Finish();
        AscProbeTake(g_asc_probe_seam);
        AscProbeTake(g_asc_probe_log);
        ++word;
    }
    printf("words=%s\n", AscProbeWords(buffer, word).c_str());
    return 0;
}

u64 g_asc_probe_clock = 5'000'000'000;

// With ORVANE_ASC_TIMING=1 and ORVANE_CHAIN_TIMING=1: three segments and
// three chains timed on the GPU; their lines come once the injected clock
// has moved 10 seconds.
int AscTimers(const Vulkan::Instance& instance) {
    alarm(120);
    Vulkan::AscTimingWindow::now_ns = [] { return g_asc_probe_clock; };
    Vulkan::ChainTimingWindow::now_ns = [] { return g_asc_probe_clock; };
    AscProbeInstall();
    Scheduler scheduler{instance, true};
    printf("mode=%s asc_timer=%d chain_timer=%d\n", AscProbeMode(scheduler),
           scheduler.HasAscTimer() ? 1 : 0, scheduler.HasChainTimer() ? 1 : 0);
    if (!scheduler.IsAscStream()) {
        return 0;
    }
    HostBuffer buffer{instance, 4096};
    const vk::Buffer handle = buffer.Get();
    for (u32 i = 0; i < 3; ++i) {
        scheduler.SwitchStream(1);
        AscProbeFill(scheduler, handle, i, i + 1);
        scheduler.AscTimerNoteWork(1, 0, 0);
        scheduler.SwitchStream(0);
        scheduler.ChainTimerBegin();
        AscProbeFill(scheduler, handle, 8 + i, i + 1);
        scheduler.ChainTimerEnd(2);
        scheduler.Flush();
    }
    scheduler.Finish();
    scheduler.DrainRecording();
    scheduler.AscTimerCollect();
    scheduler.ChainTimerCollect();
    printf("before the window ends\n");
    fflush(stdout);
    g_asc_probe_clock += 10'000'000'000;
    scheduler.AscTimerCollect();
    scheduler.ChainTimerCollect();
    return 0;
}

u64 g_asc_probe_tsc = 1'000;

// With ORVANE_LANE_SEG_CENSUS=1 and ORVANE_LANE_WAIT_CENSUS=1: three lane
// segments, one waiting for the open batch, and a lane fault copy; the
// censuses' lines come once the injected time-stamp counter has moved past
// their period.
int AscCensus(const Vulkan::Instance& instance) {
    alarm(120);
    Vulkan::LaneCensus::now_tsc = [] { return g_asc_probe_tsc; };
    AscProbeInstall();
    Scheduler scheduler{instance, true};
    printf("mode=%s census=%d\n", AscProbeMode(scheduler), scheduler.HasLaneCensus() ? 1 : 0);
    if (!scheduler.IsAscLane()) {
        return 0;
    }
    HostBuffer buffer{instance, 4096};
    const vk::Buffer handle = buffer.Get();
    scheduler.Flush();
    for (u32 i = 0; i < 3; ++i) {
        scheduler.SwitchStream(1);
        AscProbeFill(scheduler, handle, i, i + 1);
        const u64 current = scheduler.CurrentTick();
        scheduler.LaneWaitTick(i == 2 ? current : current - 1, i == 2 ? 3 : 0, 0, -1, i);
        scheduler.SwitchStream(0);
        scheduler.Flush();
    }
    scheduler.Finish();
    const u64 last = scheduler.LastSegmentTick();
    scheduler.LaneCopyCensus(last);
    printf("before the period ends\n");
    fflush(stdout);
    g_asc_probe_tsc += Vulkan::LaneCensus::kReportCycles + 1;
    scheduler.SwitchStream(1);
    AscProbeFill(scheduler, handle, 3, 4);
    scheduler.SwitchStream(0);
    scheduler.Flush();
    scheduler.Finish();
    scheduler.LaneCopyCensus(last);
    return 0;
}

// The seam refuses a segment: the process stops with the result instead of
// leaving the segment's value unsignalled.
int AscRefused(const Vulkan::Instance& instance, const std::string& result) {
    AscProbeInstall();
    Scheduler scheduler{instance, true};
    printf("mode=%s\n", AscProbeMode(scheduler));
    if (!scheduler.GetAscSemaphore()) {
        return 0;
    }
    AscProbeRefuse(result == "lost" ? VK_ERROR_DEVICE_LOST : VK_ERROR_OUT_OF_DEVICE_MEMORY);
    scheduler.SwitchStream(1);
    scheduler.Record([](vk::CommandBuffer) {});
    scheduler.SwitchStream(0);
    fflush(stdout);
    scheduler.Flush();
    scheduler.Finish(); // must never return
    printf("waited\n");
    return 0;
}

// The stream choice of a dispatch's buffer binding behind the seam: a
// candidate is recorded on the async stream, a non-candidate on the main
// stream; a raised wait reaches the segment's submission. Without the
// stream mode the binding switches nothing.
int AscChoice(const Vulkan::Instance& instance) {
    alarm(120);
    AscProbeInstall();
    Scheduler scheduler{instance, true};
    printf("mode=%s\n", AscProbeMode(scheduler));
    AscProbeSetUp(scheduler);
    HostBuffer buffer{instance, 4096};
    std::memset(buffer.Data(), 0, 4096);
    const vk::Buffer handle = buffer.Get();
    // One main batch submitted first: the segment can wait for it.
    AscProbeFill(scheduler, handle, 2, 30);
    scheduler.Flush();
    Vulkan::ResourceBinder binder{{&instance, &scheduler, nullptr, nullptr, nullptr, nullptr}, 64};
    Shader::Info info{};
    info.stage = Shader::Stage::Compute;
    info.l_stage = Shader::LogicalStage::Compute;
    const auto bind = [&](u32 candidate) {
        binder.BeginResources(true);
        binder.dispatching = true;
        binder.asc_candidate = candidate;
        binder.asc_recorded = false;
        Shader::Backend::Bindings bindings{};
        Vulkan::PushData push{};
        const bool bound = binder.BindBuffers(info, bindings, push);
        printf("candidate=%u bound=%d stream=%u recorded=%d planned=%u\n", candidate, bound ? 1 : 0,
               scheduler.ActiveStream(), binder.asc_recorded ? 1 : 0, binder.asc_candidate);
    };
    bind(1);
    AscProbeFill(scheduler, handle, 0, 31);
    // The choice's wait raise, as a conflicting candidate's would be.
    // A raise to the open batch or past it waits for the last submitted one
    // (the open batch waits for the segment); lower raises change nothing.
    const u64 current = scheduler.CurrentTick();
    const bool raised = scheduler.RaiseAscWait(~u64{0}, Vulkan::kAscChoiceWaitReason);
    const bool again = scheduler.RaiseAscWait(current - 1, 5);
    const Scheduler::AscSegmentView segment = scheduler.Segment();
    printf("raised=%d again=%d reason=%d dependency=%lld\n", raised ? 1 : 0, again ? 1 : 0,
           segment.reason,
           static_cast<long long>(segment.dependency) - static_cast<long long>(current));
    bind(0);
    AscProbeFill(scheduler, handle, 1, 32);
    scheduler.Flush();
    scheduler.Finish();
    printf("submits=%s seam=%s\n", AscProbeTake(g_asc_probe_log).c_str(),
           AscProbeTake(g_asc_probe_seam).c_str());
    printf("words=%s\n", AscProbeWords(buffer, 3).c_str());
    return 0;
}

} // namespace

int AscProbe(const Vulkan::Instance& instance, const std::string& mode,
             const std::vector<std::string>& args) {
    if (mode == "asc-stream") {
        return AscStream(instance);
    } else if (mode == "asc-held") {
        return AscHeld(instance);
    } else if (mode == "asc-timers") {
        return AscTimers(instance);
    } else if (mode == "asc-waits") {
        return AscWaits(instance);
    } else if (mode == "asc-lane") {
        return AscLane(instance);
    } else if (mode == "asc-lane-uploads") {
        return AscLaneUploads(instance);
    } else if (mode == "asc-choice") {
        return AscChoice(instance);
    } else if (mode == "asc-census") {
        return AscCensus(instance);
    } else if (mode == "asc-refused" && !args.empty()) {
        return AscRefused(instance, args[0]);
    }
    return 2;
}

} // namespace vk_scheduler_probe
