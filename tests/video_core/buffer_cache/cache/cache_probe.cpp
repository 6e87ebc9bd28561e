// Drives VideoCore::BufferCache and the barrier decisions of
// VideoCore::Buffer on the renderer's device (window instance, the
// validation layer on) and reports on standard output; run under Xvfb by the
// cache tests.
//   cache_probe construct               build and tear down a cache
//   cache_probe register                register 0x10000 + 0x8000, read the
//                                       device-address table through a shader,
//                                       unregister
//   cache_probe slots                   a deleted slot comes back only after its tick
//   cache_probe teardown-busy           tear down with a fault download in flight
//   cache_probe join                    two filled buffers joined by one lookup
//   cache_probe increment               two dispatches incrementing one buffer
//   cache_probe hints                   FindBufferHinted hits, misses and generations
//   cache_probe above                   buffers at and above the end of the page table
//   cache_probe hook-miss               main-stream barriers with unchecked ASC work
//   cache_probe gc                      two collector calls in a row
//   cache_probe heap                    the largest device-local heap in MiB
//   cache_probe ballast                 the ballast buffers of
//                                       ORVANE_SIM_VRAM_MB after construction:
//                                       their first and last words
//   cache_probe leap                    stream leaps from the joined buffers' scores
//   cache_probe barriers <seq>...       barrier decisions of access sequences
//   cache_probe gfx-list | asc-record   the access lists of both streams
//   cache_probe write-notes             the batch-write notes: metering ring,
//                                       early cut, hot-write trigger, the
//                                       tick-keyed write lists, the lane census
//                                       off the command processor
//   cache_probe producers               the producer-tick table and the early
//                                       flush of NoteGpuWrite
//   cache_probe readback-queue          a readback queue on the graphics queue:
//                                       a copy gated on a host-signalled value,
//                                       the 33rd acquisition waiting for a slot,
//                                       two threads recording at once
//   cache_probe readback-queue-full     32 recorded, none submitted, then one more
//   cache_probe range-conflict          RangeConflict's codes over the graphics
//                                       access records of a buffer bound on the
//                                       async-compute path
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <cstring>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <vk_mem_alloc.h>

#include "tests/support/probe_main.h"
#include "shim/window.h"
#include "core/startup_switches.h"
#include "common/fault_monitor.h"
#include "video_core/buffer_cache/readback/batch_write_notes.h"
#include "video_core/buffer_cache/cache/buffer_cache.h"
#include "video_core/buffer_cache/coherence/coherence_common.h"
#include "video_core/buffer_cache/lanes/lane_write_census.h"
#include "video_core/buffer_cache/readback/readback_queue.h"
#include "video_core/page_manager/page_manager.h"
#include "tests/video_core/page_manager/protect_runtime.h"
#include "video_core/renderer_vulkan/device/vk_device_rules.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"
#include "tests/video_core/renderer_vulkan/vk_probe_main.h"

namespace cache_probe {
namespace {

using Common::SlotId;
using VideoCore::Buffer;
using VideoCore::BufferCache;
using VideoCore::MemoryUsage;

// op 0: out[i] = in[first + i]; op 1: out[i] += 1. Words of 32 bits.
constexpr const char* kShader = R"(#version 460
layout(local_size_x = 16) in;
layout(std430, binding = 0) readonly buffer In { uint words_in[]; };
layout(std430, binding = 1) buffer Out { uint words_out[]; };
layout(push_constant) uniform P { uint first; uint op; } p;
void main() {
    uint i = gl_LocalInvocationID.x;
    if (p.op == 0u) {
        words_out[i] = words_in[p.first + i];
    } else {
        words_out[i] += 1u;
    }
}
)";

// A compute pipeline of kShader with push descriptors.
struct Kernel {
    // Builds the layout, shader module and pipeline once per fixture; Dispatch then only records
    // commands with them.
    explicit Kernel(const Vulkan::Instance& instance) : device{instance.GetDevice()} {
        const std::array bindings{
            vk::DescriptorSetLayoutBinding{0, vk::DescriptorType::eStorageBuffer, 1,
                                           vk::ShaderStageFlagBits::eCompute},
            vk::DescriptorSetLayoutBinding{1, vk::DescriptorType::eStorageBuffer, 1,
                                           vk::ShaderStageFlagBits::eCompute}};
        // The push-descriptor flag lets Dispatch write the two bindings straight into the command
        // buffer, so there is no descriptor pool or set to keep alive until the work is done.
        set_layout = device
                         .createDescriptorSetLayout(
                             {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, bindings})
                         .value;
        // Eight bytes: the two 32-bit constants `first` and `op`, in the order in which Dispatch
        // packs them.
        const vk::PushConstantRange range{vk::ShaderStageFlagBits::eCompute, 0, 8};
        layout = device.createPipelineLayout({{}, set_layout, range}).value;
        module = Vulkan::Compile(kShader, vk::ShaderStageFlagBits::eCompute, device);
        const vk::ComputePipelineCreateInfo info{
            {}, {{}, vk::ShaderStageFlagBits::eCompute, module, "main"}, layout};
        pipeline = device.createComputePipeline({}, info).value;
    }
    // Destroys the objects without waiting, so the dispatches recorded with them must have
    // finished. RunMode's last wait sees to that before the fixture goes.
    ~Kernel() {
        device.destroyPipeline(pipeline);
        device.destroyShaderModule(module);
        device.destroyPipelineLayout(layout);
        device.destroyDescriptorSetLayout(set_layout);
    }

    // One workgroup of 16 invocations handles 16 words, or 64 bytes of each binding. With op 1 the
    // shader does not use the input, so a caller may bind one buffer to both.
    void Dispatch(vk::CommandBuffer cmdbuf, vk::DescriptorBufferInfo in,
                  vk::DescriptorBufferInfo out, u32 first, u32 op) const {
        const std::array writes{
            vk::WriteDescriptorSet{{}, 0, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &in},
            vk::WriteDescriptorSet{{}, 1, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &out}};
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
        cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, layout, 0, writes);
        const std::array<u32, 2> constants{first, op};
        cmdbuf.pushConstants(layout, vk::ShaderStageFlagBits::eCompute, 0, 8, constants.data());
        cmdbuf.dispatch(1, 1, 1);
    }

    vk::Device device;
    vk::DescriptorSetLayout set_layout;
    vk::PipelineLayout layout;
    vk::ShaderModule module;
    vk::Pipeline pipeline;
};

// Raw Vulkan mask bits, in the integer form that GetBarrier takes. Access and stage bits are
// numbered separately, which is why 0x800 is both the compute stage and the transfer read.
constexpr u64 kShaderRead = 0x20;
constexpr u64 kShaderWrite = 0x40;
constexpr u64 kComputeStage = 0x800;
constexpr u64 kTransferRead = 0x800;
constexpr u64 kTransferWrite = 0x1000;
constexpr u64 kTransferStage = 0x1000;

// GetBarrier returns nothing when no barrier is needed, and then nothing is recorded.
void Record(vk::CommandBuffer cmdbuf, std::optional<vk::BufferMemoryBarrier2> barrier) {
    if (barrier) {
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, 0, nullptr, 1, &*barrier, 0, nullptr});
    }
}

// The member order matters. The page manager is given the rasterizer's address and the cache is
// given the scheduler and the page manager, so each is declared after what it uses and destroyed
// before it. The cache sits behind a pointer so that a mode can tear it down early.
struct Fixture {
    explicit Fixture(const Vulkan::Instance& instance_)
        : instance{instance_}, scheduler{instance, true},
          page_manager{&rasterizer}, cache{std::make_unique<BufferCache>(
                                         instance, scheduler, nullptr, nullptr, page_manager)} {}

    void Wait() {
        // The tick is read before the flush moves the scheduler on to the next one. Once the GPU
        // has reached it, the operations put off until that tick are run.
        const u64 tick = scheduler.CurrentTick();
        scheduler.Flush();
        scheduler.WaitMain(tick);
        scheduler.PopPendingOperations();
    }

    // 16 words of the page table from entry `first` through the shader.
    std::vector<u32> ReadTable(u64 first) {
        // An entry is 8 bytes, so entry `first` starts at first * 8 and the 64 bytes read hold 8
        // entries. Entry i of the result is words[2 * i] (low half) and words[2 * i + 1] (high
        // half).
        Buffer& table = cache->PageTableBuffer();
        Buffer out{
            instance, scheduler, MemoryUsage::Download, 0, vk::BufferUsageFlagBits::eStorageBuffer,
            64};
        // Taken at the call and captured by value, because the recorded function may run later
        // while the buffer's tracked state has to change in the order of the calls.
        const auto before = table.GetBarrier(kShaderRead, kComputeStage);
        scheduler.Record([&, before](vk::CommandBuffer cmdbuf) {
            Record(cmdbuf, before);
            kernel.Dispatch(cmdbuf, {table.Handle(), first * 8, 64}, {out.Handle(), 0, 64}, 0, 0);
            // Makes the shader's writes visible to the host. Waiting for the tick alone shows that
            // the work is done, not that mapped memory may be read.
            Record(cmdbuf, vk::BufferMemoryBarrier2{
                               vk::PipelineStageFlagBits2::eComputeShader,
                               vk::AccessFlagBits2::eShaderWrite, vk::PipelineStageFlagBits2::eHost,
                               vk::AccessFlagBits2::eHostRead, 0, 0, out.Handle(), 0, 64});
        });
        // `out` and `table` are captured by reference, so the work must be over before the
        // function returns; the words are copied out for the same reason.
        Wait();
        std::vector<u32> words(16);
        std::memcpy(words.data(), out.MappedData(), 64);
        return words;
    }

    // The bytes of a cache buffer, copied into a download buffer.
    std::vector<u8> ReadBack(Buffer& buffer) {
        Buffer out{instance,
                   scheduler,
                   MemoryUsage::Download,
                   0,
                   vk::BufferUsageFlagBits::eTransferDst,
                   buffer.SizeBytes()};
        // Asking through the buffer's own state orders the copy after earlier tracked work, such
        // as a Fill that nobody waited for.
        const auto before = buffer.GetBarrier(kTransferRead, kTransferStage);
        scheduler.Record([&, before](vk::CommandBuffer cmdbuf) {
            Record(cmdbuf, before);
            cmdbuf.copyBuffer(buffer.Handle(), out.Handle(),
                              vk::BufferCopy{0, 0, buffer.SizeBytes()});
            Record(cmdbuf, vk::BufferMemoryBarrier2{vk::PipelineStageFlagBits2::eTransfer,
                                                    vk::AccessFlagBits2::eTransferWrite,
                                                    vk::PipelineStageFlagBits2::eHost,
                                                    vk::AccessFlagBits2::eHostRead, 0, 0,
                                                    out.Handle(), 0, VK_WHOLE_SIZE});
        });
        Wait();
        return {out.MappedData(), out.MappedData() + buffer.SizeBytes()};
    }

    // Fills a cache buffer through its barrier state.
    void Fill(Buffer& buffer, u32 value) {
        // Only records the fill and does not wait. The write is now in the buffer's state, so the
        // next GetBarrier on it can order later work behind the fill. The buffer is captured by
        // reference and has to stay in place until the command is recorded.
        const auto before = buffer.GetBarrier(kTransferWrite, kTransferStage);
        scheduler.Record([&, before, value](vk::CommandBuffer cmdbuf) {
            Record(cmdbuf, before);
            cmdbuf.fillBuffer(buffer.Handle(), 0, VK_WHOLE_SIZE, value);
        });
    }

    const Vulkan::Instance& instance;
    Vulkan::Scheduler scheduler;
    test::IdleRasterizer rasterizer;
    VideoCore::PageManager page_manager;
    std::unique_ptr<BufferCache> cache;
    Kernel kernel{instance};
};

// Follows one buffer through its whole life: found, entered in the page table and in the GPU's
// address table, then deleted and cleared from both.
int Register(Fixture& f) {
    BufferCache& cache = *f.cache;
    const SlotId id = cache.FindBuffer(0x10000, 0x8000);
    Buffer& buffer = cache.GetBuffer(id);
    printf("buffer=%#llx+%#llx bytes=%#llx\n", (unsigned long long)buffer.CpuAddr(),
           (unsigned long long)buffer.SizeBytes(), (unsigned long long)cache.RegisteredBytes());
    printf("pages=");
    // Pages are 16 KiB, so 0x10000 + 0x8000 covers pages 4 (0x10000 >> 14) and 5. Pages 3 and 6
    // are the neighbours on each side.
    for (u64 page = 3; page < 7; ++page) {
        printf("%d", cache.PageTable().Find(page) == id ? 1 : 0);
    }
    // Three edges: the buffer's last byte, the first byte behind it, and a range from 0x8000 whose
    // final byte, 0x10000, is the buffer's first.
    printf(" registered=%d,%d,%d\n", cache.IsRegionRegistered(0x17FFF, 1) ? 1 : 0,
           cache.IsRegionRegistered(0x18000, 0x1000) ? 1 : 0,
           cache.IsRegionRegistered(0x8000, 0x8001) ? 1 : 0);
    const u64 address = buffer.BufferDeviceAddress();
    auto words = f.ReadTable(0);
    auto entry = [&](u32 i) { return u64{words[2 * i]} | (u64{words[2 * i + 1]} << 32); };
    // Entries 4 and 5 are printed relative to the buffer's device address, so the line does not
    // depend on where the driver placed the buffer. The others belong to pages without a buffer.
    printf("table=%llx,%llx,%d,%d,%d,%d\n", (unsigned long long)(entry(4) - address),
           (unsigned long long)(entry(5) - address), entry(3) == 0, entry(6) == 0, entry(0) == 0,
           entry(7) == 0);
    cache.DeleteBuffer(id);
    // The table is read again only after the commit, so the check covers both steps of a deletion.
    cache.CommitDeletes();
    words = f.ReadTable(0);
    bool zero = true;
    for (const u32 word : words) {
        zero = zero && word == 0;
    }
    printf("after pages=%d%d bytes=%#llx zero=%d\n", cache.PageTable().Find(4) ? 1 : 0,
           cache.PageTable().Find(5) ? 1 : 0, (unsigned long long)cache.RegisteredBytes(),
           zero ? 1 : 0);
    // Far entries were never written: they read 0 as well.
    words = f.ReadTable(BufferCache::BdaNumPages() - 8);
    zero = true;
    for (const u32 word : words) {
        zero = zero && word == 0;
    }
    printf("untouched zero=%d\n", zero ? 1 : 0);
    return 0;
}

// The order of the steps is the test: a lookup before the wait and one after it differ only in
// whether the tick of the deletion has passed.
int Slots(Fixture& f) {
    BufferCache& cache = *f.cache;
    const SlotId first = cache.FindBuffer(0x40000, 0x1000);
    cache.DeleteBuffer(first);
    printf("pending=%llu\n", (unsigned long long)cache.PendingDeletes());
    cache.CommitDeletes();
    printf("committed pending=%llu\n", (unsigned long long)cache.PendingDeletes());
    // Made while that tick is still open. The first slot must not be handed out here, since
    // submitted work could still use its buffer.
    const SlotId early = cache.FindBuffer(0x80000, 0x1000);
    printf("early reuse=%d live=%d\n", early == first ? 1 : 0, cache.IsLive(first) ? 1 : 0);
    // Finishes the tick and runs the operations put off until then, after which the slot can be
    // given out again.
    f.Wait();
    const SlotId late = cache.FindBuffer(0xC0000, 0x1000);
    printf("late reuse=%d\n", late == first ? 1 : 0);
    return 0;
}

int TeardownBusy(Fixture& f) {
    // Marks a job pending by hand, with no real download behind it. The line printed after the
    // reset shows that the teardown came back.
    f.cache->FaultJobs()[3].state = BufferCache::JobPending;
    f.cache.reset();
    printf("destroyed\n");
    return 0;
}

// Buffers at [0x100000, 0x110000) and [0x120000, 0x130000) are bridged by a lookup of [0x10F000,
// 0x12F000), which touches the end of the first and most of the second.
int Join(Fixture& f) {
    BufferCache& cache = *f.cache;
    const SlotId a = cache.FindBuffer(0x100000, 0x10000);
    const SlotId b = cache.FindBuffer(0x120000, 0x10000);
    // Two different patterns, so the bytes of the joined buffer show which of the old buffers they
    // came from.
    f.Fill(cache.GetBuffer(a), 0x11111111u);
    f.Fill(cache.GetBuffer(b), 0x22222222u);
    const SlotId joined = cache.FindBuffer(0x10F000, 0x20000);
    Buffer& buffer = cache.GetBuffer(joined);
    // The deletion flags are read before CommitDeletes, while both old ids can still be looked up.
    printf("joined=%#llx+%#llx distinct=%d deleted=%d,%d\n", (unsigned long long)buffer.CpuAddr(),
           (unsigned long long)buffer.SizeBytes(), joined != a && joined != b ? 1 : 0,
           cache.GetBuffer(a).is_deleted, cache.GetBuffer(b).is_deleted);
    cache.CommitDeletes();
    const std::vector<u8> bytes = f.ReadBack(buffer);
    bool first_ok = true;
    bool second_ok = true;
    // The second buffer's bytes lie at 0x120000 - 0x100000 = 0x20000 in the joined one. The gap
    // from 0x10000 to 0x20000 was not filled, so it is not compared.
    for (u64 i = 0; i < 0x10000; ++i) {
        first_ok = first_ok && bytes[i] == 0x11;
        second_ok = second_ok && bytes[0x20000 + i] == 0x22;
    }
    printf("patterns=%d%d score=%d\n", first_ok ? 1 : 0, second_ok ? 1 : 0, buffer.stream_score);
    printf("inside=%d\n", cache.FindBuffer(0x128000, 0x100) == joined ? 1 : 0);
    return 0;
}

// Starting from 5, two increments give 7 only if the second dispatch sees what the first wrote.
int Increment(Fixture& f) {
    BufferCache& cache = *f.cache;
    Buffer& buffer = cache.GetBuffer(cache.FindBuffer(0x200000, 0x1000));
    f.Fill(buffer, 5);
    for (int i = 0; i < 2; ++i) {
        // Each dispatch both reads and writes, so the first needs a barrier after the fill and the
        // second one after the first dispatch.
        const auto barrier = buffer.GetBarrier(kShaderRead | kShaderWrite, kComputeStage);
        printf("dispatch%d barrier=%d\n", i, barrier ? 1 : 0);
        f.scheduler.Record([&, barrier](vk::CommandBuffer cmdbuf) {
            Record(cmdbuf, barrier);
            f.kernel.Dispatch(cmdbuf, {buffer.Handle(), 0, 64}, {buffer.Handle(), 0, 64}, 0, 1);
        });
    }
    const std::vector<u8> bytes = f.ReadBack(buffer);
    u32 word = 0;
    // Byte 60 is the last of the 16 words that a dispatch touches, so it also shows that the whole
    // workgroup ran.
    std::memcpy(&word, bytes.data() + 60, 4);
    printf("value=%u\n", word);
    return 0;
}

int Hints(Fixture& f) {
    BufferCache& cache = *f.cache;
    const SlotId a = cache.FindBufferHinted(0x300000, 0x1000);
    // Another address and size inside the first buffer: a hit here has to come from the range that
    // the buffer covers, not from an equal key.
    const SlotId again = cache.FindBufferHinted(0x300100, 0x100);
    printf("hits=%llu misses=%llu same=%d\n", (unsigned long long)cache.HintHits(),
           (unsigned long long)cache.HintMisses(), a == again ? 1 : 0);
    // A new buffer changes the generation: the next lookup refills.
    static_cast<void>(cache.FindBuffer(0x400000, 0x1000));
    static_cast<void>(cache.FindBufferHinted(0x300100, 0x100));
    printf("hits=%llu misses=%llu\n", (unsigned long long)cache.HintHits(),
           (unsigned long long)cache.HintMisses());
    return 0;
}

// Three buffers of 64 KiB with the given scores, joined by one lookup from
// inside the first to inside the third.
void JoinScored(Fixture& f, u64 base, std::array<s32, 3> scores) {
    // The buffers stand 1 MiB apart and the lookup covers [base + 0x4000, base + 0x20C000). It
    // starts inside the first and ends inside the third, which occupies [base + 0x200000, base +
    // 0x210000).
    BufferCache& cache = *f.cache;
    for (u64 i = 0; i < 3; ++i) {
        cache.GetBuffer(cache.FindBuffer(base + i * 0x100000, 0x10000)).stream_score = scores[i];
    }
    const SlotId id = cache.FindBuffer(base + 0x4000, 0x208000);
    const Buffer& buffer = cache.GetBuffer(id);
    printf("scores %d,%d,%d: [%#llx, %#llx) score=%d\n", scores[0], scores[1], scores[2],
           (unsigned long long)buffer.CpuAddr(),
           (unsigned long long)(buffer.CpuAddr() + buffer.SizeBytes()), buffer.stream_score);
}

int Leap(Fixture& f) {
    BufferCache& cache = *f.cache;
    // The scores add up to 18 here and to 16 in the next call, and differ only in the third
    // buffer, so the two printed ranges can be compared for a leap.
    JoinScored(f, 0x1000000, {5, 6, 7});
    JoinScored(f, 0x2000000, {5, 6, 5});
    // A high score that starts before the wanted range leaps down.
    cache.GetBuffer(cache.FindBuffer(0x3000000, 0x10000)).stream_score = 20;
    // Starts 0x8000 inside the scored buffer, which therefore begins below the wanted range.
    const Buffer& down = cache.GetBuffer(cache.FindBuffer(0x3008000, 0x10000));
    printf("down: [%#llx, %#llx)\n", (unsigned long long)down.CpuAddr(),
           (unsigned long long)(down.CpuAddr() + down.SizeBytes()));
    // Not below the lowest leap begin.
    cache.GetBuffer(cache.FindBuffer(0x100000, 0x8000)).stream_score = 20;
    const Buffer& low = cache.GetBuffer(cache.FindBuffer(0x104000, 0x8000));
    printf("low: [%#llx, %#llx)\n", (unsigned long long)low.CpuAddr(),
           (unsigned long long)(low.CpuAddr() + low.SizeBytes()));
    // A union past 4 GiB keeps its whole size.
    const auto plan = cache.ResolveOverlaps(0x100000000ull, 0x180000000ull);
    // Only the plan is asked for, so no buffer of 6 GiB is created. The range is 0x180000000 bytes
    // long, and a size held in 32 bits would keep only 0x80000000 of it.
    printf("union: %#llx ids=%zu\n", (unsigned long long)(plan.end - plan.begin), plan.ids.size());
    cache.CommitDeletes();
    return 0;
}

int Above(Fixture& f) {
    BufferCache& cache = *f.cache;
    const u64 pages = BufferCache::BdaNumPages();
    const u64 limit = pages << 14;
    // Begins one 16 KiB page below the end of the table and runs 0xC000 bytes past it, so only its
    // first page has an entry.
    const SlotId first = cache.FindBuffer(limit - 0x4000, 0x10000);
    const u64 address = cache.GetBuffer(first).BufferDeviceAddress();
    // The last 8 entries of the table; the very last one is words 14 and 15.
    const auto words = f.ReadTable(pages - 8);
    const u64 last = u64{words[14]} | (u64{words[15]} << 32);
    printf("last entry=%d\n", last == address ? 1 : 0);
    // One buffer wholly above the table and one wholly below its end, so both sides are tried as
    // well as the straddling case.
    static_cast<void>(cache.FindBuffer(limit + 0x100000, 0x10000));
    static_cast<void>(cache.FindBuffer(limit - 0x40000, 0x20000));
    // A range running past the guest address space is cut at 2^40.
    const Buffer& top = cache.GetBuffer(cache.FindBuffer((1ull << 40) - 0x1000, 0x8000));
    printf("top end=%#llx\n", (unsigned long long)(top.CpuAddr() + top.SizeBytes()));
    // A lookup that starts at 2^40 itself is made only on request through the environment, so a
    // plain run stays below that address.
    if (std::getenv("CACHE_PROBE_BEYOND") != nullptr) {
        static_cast<void>(cache.FindBuffer(1ull << 40, 1));
    }
    return 0;
}

// Sets the async-compute globals by hand to look like open work: the write is noted at tick 5,
// while only tick 4 is known to be done and tick 6 is open.
int HookMiss(Fixture& f) {
    Buffer buffer{f.instance,
                  f.scheduler,
                  MemoryUsage::DeviceLocal,
                  0x5000,
                  vk::BufferUsageFlagBits::eStorageBuffer,
                  0x1000};
    VideoCore::g_asc_deps_active = true;
    VideoCore::g_asc_known = 4;
    VideoCore::g_asc_open_tick = 6;
    buffer.NoteAscAccess(0x5000, 0x100, 1, 5);
    // The counter is global, so the result is the difference from here.
    const u64 before = VideoCore::g_asc_hook_miss;
    // Ten barriers asked for without a dependency check before them, each a candidate for the miss
    // counter.
    for (int i = 0; i < 10; ++i) {
        static_cast<void>(buffer.GetBarrier(0x20, 0x800));
    }
    // A dependency check in this window ends the misses.
    buffer.NoteAscDependency(0x5000, 0x100, 0);
    static_cast<void>(buffer.GetBarrier(0x40, 0x800));
    printf("misses=%llu\n", (unsigned long long)(VideoCore::g_asc_hook_miss - before));
    // Switched off again, so that the remaining steps of the run are not counted.
    VideoCore::g_asc_deps_active = false;
    return 0;
}

int Gc(Fixture& f) {
    // No flush lies between the two calls, so both fall into the same tick and the report count
    // shows what the second one added.
    f.cache->RunGarbageCollector();
    f.cache->RunGarbageCollector();
    printf("reports=%llu trigger=%llu\n", (unsigned long long)f.cache->GcReports(),
           (unsigned long long)f.cache->GcTrigger());
    return 0;
}

// Each token: "<access>/<stage>[+<offset>][@<scope>]" in hexadecimal, or
// "main" / "asc" to switch the recording stream. Prints one line per access:
// Each access is "access/stage[+offset][@scope[#command]]" (hex); prints
// "-" or "src_stage/src_access>dst_stage/dst_access@offset+size".
int Barriers(Fixture& f, int argc, char** argv) {
    // The buffer only carries the tracked state. The decisions are printed and not recorded, so
    // any sequence of masks can be tried without valid GPU work behind it.
    Buffer buffer{f.instance,
                  f.scheduler,
                  MemoryUsage::DeviceLocal,
                  0x1000,
                  vk::BufferUsageFlagBits::eStorageBuffer,
                  0x10000};
    for (int i = 0; i < argc; ++i) {
        const std::string token = argv[i];
        // The stream stays selected for the tokens after it until another one switches it.
        if (token == "main" || token == "asc") {
            VideoCore::g_record_stream = token == "asc" ? 1 : 0;
            continue;
        }
        char* end = nullptr;
        // For "20/800+100@1#2" this gives access 0x20, stage 0x800, offset 0x100, scope 1 and
        // command 2. Each strtoull leaves `end` on the next separator, so the optional parts must
        // come in the order + @ #. The slash is stepped over without a check, so a token must have
        // it.
        const u64 access = std::strtoull(token.c_str(), &end, 16);
        const u64 stage = std::strtoull(end + 1, &end, 16);
        u64 offset = 0;
        uintptr_t scope = 0;
        if (*end == '+') {
            offset = std::strtoull(end + 1, &end, 16);
        }
        u64 command = 0;
        if (*end == '@') {
            scope = std::strtoull(end + 1, &end, 16);
        }
        if (*end == '#') {
            command = std::strtoull(end + 1, &end, 16);
        }
        // The scope is a number in the form of a pointer and does not point at an object; equal
        // numbers give equal scopes.
        const auto barrier = buffer.GetBarrier(access, stage, static_cast<u32>(offset),
                                               reinterpret_cast<const void*>(scope), command);
        if (!barrier) {
            printf("-\n");
            continue;
        }
        printf("%llx/%llx>%llx/%llx@%llx+%llx q=%u,%u\n",
               (unsigned long long)static_cast<u64>(barrier->srcStageMask),
               (unsigned long long)static_cast<u64>(barrier->srcAccessMask),
               (unsigned long long)static_cast<u64>(barrier->dstStageMask),
               (unsigned long long)static_cast<u64>(barrier->dstAccessMask),
               (unsigned long long)barrier->offset, (unsigned long long)barrier->size,
               barrier->srcQueueFamilyIndex, barrier->dstQueueFamilyIndex);
    }
    // The stream selection is global, so it goes back to the main stream before the caller
    // flushes.
    VideoCore::g_record_stream = 0;
    return 0;
}

int GfxList(Fixture& f) {
    Buffer buffer{f.instance,
                  f.scheduler,
                  MemoryUsage::DeviceLocal,
                  0x1000,
                  vk::BufferUsageFlagBits::eStorageBuffer,
                  0x100000};
    // Marks the buffer as bound on the async-compute path by hand, without a real binding.
    buffer.asc_bound = 1;
    // Three reads at one tick: [0x1000, 0x1100), its direct neighbour [0x1100, 0x1200), and
    // [0x1080, 0x10C0) inside the first. Merged, they are the single entry [0x1000, 0x1200).
    buffer.NoteGfxAccess(7, 0, 0x1000, 0x100, 9, nullptr);
    buffer.NoteGfxAccess(7, 0, 0x1100, 0x100, 9, nullptr);
    buffer.NoteGfxAccess(7, 0, 0x1080, 0x40, 9, nullptr);
    printf("merged=%zu [%llx,%llx)\n", buffer.gfx_current->entries.size(),
           (unsigned long long)buffer.gfx_current->entries[0].start,
           (unsigned long long)buffer.gfx_current->entries[0].end);
    // The same bytes as the last read, but written: the entry count shows that a write is not
    // folded into a read's range.
    buffer.NoteGfxAccess(7, 1, 0x1080, 0x40, 9, nullptr);
    printf("write appended=%zu\n", buffer.gfx_current->entries.size());
    // Reads of 0x10 bytes placed 0x100 apart leave gaps and cannot merge. Index 1023 is the 1024th
    // entry, printed just before the list has to take one more.
    for (u64 i = 0; i < 1025; ++i) {
        buffer.NoteGfxAccess(8, 0, 0x1000 + i * 0x100, 0x10, 4, nullptr);
        if (i == 1023) {
            printf("at1024 whole=%d entries=%zu\n", buffer.gfx_current->whole,
                   buffer.gfx_current->entries.size());
        }
    }
    printf("at1025 whole=%d reason=%d entries=%zu\n", buffer.gfx_current->whole,
           buffer.gfx_current->reason, buffer.gfx_current->entries.size());
    // The current list is now tick 8's, so questions about tick 7 are answered from the previous
    // one: a read over the write at 0x1080, then an address that tick 7 did not use. Tick 6 has no
    // record at all.
    printf("conflict=%d,%d,%d\n", buffer.GfxConflict(7, 0x1090, 0x10, false),
           buffer.GfxConflict(7, 0x5000, 0x10, true), buffer.GfxConflict(6, 0x1000, 1, true));
    // A third tick takes over the older of the two lists. Its entries and whole mark must not
    // carry over, and the printed previous tick shows which list was kept.
    buffer.NoteGfxAccess(9, 0, 0x1000, 0x10, 4, nullptr);
    printf("tick9 reused whole=%d entries=%zu previous=%llu\n", buffer.gfx_current->whole,
           buffer.gfx_current->entries.size(), (unsigned long long)buffer.gfx_previous->tick);
    return 0;
}

int AscRecord(Fixture& f) {
    Buffer buffer{f.instance,
                  f.scheduler,
                  MemoryUsage::DeviceLocal,
                  0x100000,
                  vk::BufferUsageFlagBits::eStorageBuffer,
                  0x200000};
    // Tick 9 is known to be done while the write below belongs to tick 10, so a dependency on its
    // bytes has to ask for a wait.
    VideoCore::g_asc_known = 9;
    VideoCore::g_main_wait_asc = 0;
    buffer.NoteAscAccess(0x100000, 4096, 1, 10);
    buffer.NoteAscDependency(0x100000 + 100, 100, 0);
    printf("wait=%llu\n", (unsigned long long)VideoCore::g_main_wait_asc);
    // The wanted wait is a global, so it is cleared before each check; otherwise the value of the
    // check before would be printed again.
    VideoCore::g_main_wait_asc = 0;
    // Now the write's own tick is known to be done, and the same dependency has nothing left to
    // wait for.
    VideoCore::g_asc_known = 10;
    buffer.NoteAscDependency(0x100000 + 100, 100, 0);
    printf("known wait=%llu\n", (unsigned long long)VideoCore::g_main_wait_asc);
    const u64 whole_before = VideoCore::g_asc_whole_buffers;
    // Reads of 0x100 bytes placed 0x2000 apart, so that each needs its own entry; the last starts
    // at offset 0x1FE000.
    for (u64 i = 0; i < 256; ++i) {
        buffer.NoteAscAccess(0x100000 + i * 0x2000, 0x100, 0, 20);
    }
    printf("at256 entries=%zu per_page=%d\n", buffer.asc_record->entries.size(),
           buffer.asc_record->per_page);
    // One access more than the list was just filled with, to see it change over to the per-page
    // form. It is a write and has its own tick, 21, so the checks below can tell it from the reads
    // at tick 20.
    buffer.NoteAscAccess(0x100000 + 0x1FF000, 0x100, 1, 21);
    printf("at257 entries=%zu per_page=%d whole=%llu\n", buffer.asc_record->entries.size(),
           buffer.asc_record->per_page,
           (unsigned long long)(VideoCore::g_asc_whole_buffers - whole_before));
    // A read over the whole buffer conflicts only with writes, and the newest of those is at tick
    // 21.
    buffer.NoteAscDependency(0x100000, 0x200000, 0);
    printf("read wait=%llu\n", (unsigned long long)VideoCore::g_main_wait_asc);
    VideoCore::g_main_wait_asc = 0;
    // A write conflicts with reads too; the first page was read at tick 20.
    buffer.NoteAscDependency(0x100000, 0x1000, 1);
    printf("write wait=%llu\n", (unsigned long long)VideoCore::g_main_wait_asc);
    VideoCore::g_main_wait_asc = 0;
    // Offset 0x1000 lies between the accesses noted at offsets 0 and 0x2000, so this shows whether
    // the per-page record still knows an untouched page.
    buffer.NoteAscDependency(0x100000 + 0x1000, 0x1000, 1);
    printf("gap wait=%llu\n", (unsigned long long)VideoCore::g_main_wait_asc);
    return 0;
}

// The batch-write notes on the command-processor thread (this one), with
// ORVANE_READBACK_EARLY_CUT=1, ORVANE_HOT_PAGE_PREFETCH=1 and
// ORVANE_HOT_PREFETCH_AT_WRITE=1 from the test.
int WriteNotes(Fixture& f) {
    namespace FaultMonitor = Common::FaultMonitor;
    using namespace VideoCore;
    BufferCache& cache = *f.cache;
    // The notes below are taken only on the command-processor thread, so this thread declares
    // itself to be it.
    FaultMonitor::t_is_cp_thread = true;
    const auto counter = [](MeteringCounter c) {
        return static_cast<unsigned long long>(g_metering_counters[c].load());
    };
    // Metering: 0x10000 bytes are kept, 0x10001 refused.
    t_tolerant_writer = true;
    cache.NoteBatchWrite(0x10000, 0x10000);
    cache.NoteBatchWrite(0x30000, 0x10001);
    t_tolerant_writer = false;
    printf("metering noted=%llu refused=%llu entry0=%llx-%llx\n", counter(MeteringNoted),
           counter(MeteringRefused), (unsigned long long)g_metering_writes[0].first,
           (unsigned long long)g_metering_writes[0].second);
    // Early cut: pages 0x100..0x102 armed; a dispatch write meeting only the
    // window's last page hits, one ending at its first byte does not.
    t_in_dispatch = true;
    const u32 slot = ArmEarlyCutWindow(0x100000, 0x3000);
    cache.NoteBatchWrite(0xFF000, 0x1000);
    printf("cut before=%d\n", cache.EarlyCutArmed() ? 1 : 0);
    // [0x102FFF, 0x10300F) shares one byte with the armed window [0x100000, 0x103000).
    cache.NoteBatchWrite(0x102FFF, 0x10);
    printf("cut slot=%u requested=%d mask=%x\n", slot, cache.EarlyCutArmed() ? 1 : 0,
           cache.EarlyCutMask());
    // The request is taken and its slots are disarmed. The write after it lands in the former
    // window and must not raise a new request, while arming again shows which slot has become
    // free.
    cache.DisarmEarlyCut(cache.TakeEarlyCut());
    cache.NoteBatchWrite(0x100000, 0x10);
    printf("cut after disarm=%d rearm slot=%u\n", cache.EarlyCutArmed() ? 1 : 0,
           ArmEarlyCutWindow(0x100000, 0x3000));
    // Hot-write trigger: a page read at frame 0 is hot through frame 16.
    g_arena_lo = 0x40000000;
    // With the arena at [0x40000000, 0x40100000), the second page noted below is hot but lies
    // inside it.
    g_arena_hi = 0x40100000;
    NoteHotPage(0x300000, 8);
    NoteHotPage(0x40000000, 8);
    for (const u64 frame : {16, 17}) {
        // The frame number is set by hand to the last hot frame and the one after it.
        FaultMonitor::present_count = frame;
        t_hot_write_pending = false;
        // Ends at 0x300001, so it reaches the hot page with a single byte and starts on the page
        // before.
        cache.NoteBatchWrite(0x2FF000, 0x1001);
        printf("hot frame%llu pending=%d page=%llx\n", (unsigned long long)frame,
               t_hot_write_pending ? 1 : 0, (unsigned long long)t_hot_write_page);
    }
    // Back to frame 0, where both noted pages are still hot; if the next write does not trigger,
    // its place in the arena is the reason.
    FaultMonitor::present_count = 0;
    t_hot_write_pending = false;
    t_hot_write_page = 0;
    cache.NoteBatchWrite(0x40000000, 0x1000);
    printf("hot inside arena pending=%d\n", t_hot_write_pending ? 1 : 0);
    t_in_dispatch = false;
    // The per-tick ring and the pre-batch list, with producers.
    Core::Switches::precise_producer = true;
    Core::Switches::asc_v2_census = true;
    Core::Switches::readback_prebatch = '1';
    const u64 tick = f.scheduler.CurrentTick();
    // The same range is written twice under two producer tags, so the printed counts show
    // separately how ranges and producers are kept.
    cache.SetProducerTag(3, 0x77);
    cache.NoteBatchWrite(0x500000, 0x100);
    cache.SetProducerTag(4, 0x88);
    cache.NoteBatchWrite(0x500000, 0x100);
    const auto& ring = cache.BatchWrites(tick);
    printf("ring tag=%d ranges=%zu producers=%zu prebatch=%zu tag=%d\n", ring.tag == tick ? 1 : 0,
           ring.ranges.size(), ring.producers.size(), cache.PrebatchWrites().size(),
           cache.PrebatchTag() == tick ? 1 : 0);
    // The copy starts at 0x500080, inside the range written above by both producers.
    const std::vector<BufferCache::FaultCopy> copies{{0x500080, 0, 0x10}};
    const auto newest = cache.NewestMainWriterTag(copies, 1, tick);
    // Three spans of ticks: up to the current one, up to 100 ticks past it, and one that starts
    // after its own end and is therefore empty.
    const auto far = cache.NewestMainWriterTag(copies, 1, tick + 100);
    printf("newest kind=%u id=%llx far kind=%u none kind=%u\n", newest.kind,
           (unsigned long long)newest.identity, far.kind,
           cache.NewestMainWriterTag(copies, tick + 1, tick).kind);
    // Moves on to a new tick, so the write below starts a fresh entry in the tick-keyed ring and
    // shows what the pre-batch list does with a new tag.
    f.Wait();
    const u64 next = f.scheduler.CurrentTick();
    cache.NoteBatchWrite(0x600000, 0x100);
    printf("next tick ranges=%zu prebatch=%zu\n", cache.BatchWrites(next).ranges.size(),
           cache.PrebatchWrites().size());
    Core::Switches::precise_producer = false;
    Core::Switches::asc_v2_census = false;
    // The async-compute stream's ring refuses writes inside its last 8.
    g_record_stream = 1;
    cache.NoteBatchWrite(0x700000, 0x1000);
    // Lies inside the range just noted, so it is refused while that range is among the last 8.
    cache.NoteBatchWrite(0x700100, 0x10);
    for (u64 i = 1; i <= 8; ++i) {
        cache.NoteBatchWrite(0x700000 + i * 0x10000, 0x10);
    }
    // Eight newer ranges now follow the one that covers this write, so it is no longer found among
    // the last 8 and is added.
    cache.NoteBatchWrite(0x700100, 0x10);
    g_record_stream = 0;
    printf("asc ranges=%zu\n", cache.AscWrites(0).size());
    // Off the command processor only lane census counter 13 moves.
    g_lane_census = true;
    FaultMonitor::t_is_cp_thread = false;
    const u64 seq = g_lc_seq;
    cache.NoteBatchWrite(0x800000, 0x100);
    FaultMonitor::t_is_cp_thread = true;
    printf("off cp lc13=%llu seq moved=%d\n", (unsigned long long)g_lc[13].load(),
           g_lc_seq != seq ? 1 : 0);
    // The same write again, now on the command-processor thread, so that the two printed lines
    // differ only by the thread.
    cache.NoteBatchWrite(0x800000, 0x100);
    printf("on cp seq moved=%d\n", g_lc_seq != seq ? 1 : 0);
    g_lane_census = false;
    Core::Switches::readback_prebatch = '0';
    return 0;
}

// The producer-tick table with ORVANE_READBACK_PRODUCER_STATS=1 and
// ORVANE_READBACK_EARLY_FLUSH=1 from the test.
int Producers(Fixture& f) {
    BufferCache& cache = *f.cache;
    Common::FaultMonitor::t_is_cp_thread = true;
    constexpr u64 kMiB = 1ull << 20;
    // The tick that the table answers for one byte, relative to the global tick; 0 means that the
    // lookup gives no more than the global answer.
    const auto tick_of = [&](u64 addr) {
        return static_cast<long long>(cache.ProducerTick(addr, 1)) -
               static_cast<long long>(cache.GlobalProducerTick());
    };
    const u64 t0 = f.scheduler.CurrentTick();
    // An empty write, to show that it moves neither the table nor the global tick.
    cache.NoteGpuWrite(0x10000000, 0);
    printf("empty global=%llu table=%lld\n", (unsigned long long)cache.GlobalProducerTick(),
           tick_of(0x10000000));
    // The table's pages are 1 MiB. The three lookups take the first page, the last one (index 64)
    // and the one just behind the write.
    cache.NoteGpuWrite(0x10000000, 65 * kMiB);
    printf("65 pages first=%d last=%d after=%d global=%llu\n",
           cache.ProducerTick(0x10000000, 1) == t0 ? 1 : 0,
           cache.ProducerTick(0x10000000 + 64 * kMiB, 1) == t0 ? 1 : 0,
           cache.ProducerTick(0x10000000 + 65 * kMiB, 1) == t0 ? 1 : 0,
           (unsigned long long)cache.GlobalProducerTick());
    // A new tick for each step, so that an answer can be traced to the write that caused it.
    f.Wait();
    const u64 t1 = f.scheduler.CurrentTick();
    // One page more than the write before. This one goes to the global tick, and the lookup still
    // answers t1 because the global tick stands behind each table answer.
    cache.NoteGpuWrite(0x20000000, 66 * kMiB);
    printf("66 pages global=%d table=%d\n", cache.GlobalProducerTick() == t1 ? 1 : 0,
           cache.ProducerTick(0x20000000, 1) == t1 && tick_of(0x20000000) == 0 ? 1 : 0);
    f.Wait();
    const u64 t2 = f.scheduler.CurrentTick();
    // Starts 0x1000 below 2^40 and ends 0x1000 above it, so part of the range has no page in the
    // table.
    cache.NoteGpuWrite((1ull << 40) - 0x1000, 0x2000);
    printf("past 2^40 global=%d\n", cache.GlobalProducerTick() == t2 ? 1 : 0);
    // Early flush: a write over a page read back within 64 ticks.
    cache.NoteGpuWrite(0x30000000, 0x100);
    printf("flush without fault ticks=%d\n", cache.EarlyFlushRequested() ? 1 : 0);
    // From here on the page at 0x30000000 has a download on record. The next write goes to the
    // neighbouring page, 1 MiB further, and only the one after it to the page itself.
    cache.NoteFaultDownloadTick(0x30000000, t2);
    cache.NoteGpuWrite(0x30100000, 0x100);
    printf("flush other page=%d\n", cache.EarlyFlushRequested() ? 1 : 0);
    cache.NoteGpuWrite(0x30000000, 0x100);
    printf("flush same page=%d\n", cache.EarlyFlushRequested() ? 1 : 0);
    cache.ClearEarlyFlush();
    // With the precise producer the table is left alone.
    Core::Switches::precise_producer = true;
    // A later tick than any noted so far, so an entry made by the write below would differ from
    // the global tick.
    f.Wait();
    cache.NoteGpuWrite(0x40000000, 0x100);
    printf("precise table=%d\n",
           cache.ProducerTick(0x40000000, 1) == cache.GlobalProducerTick() ? 1 : 0);
    Core::Switches::precise_producer = false;
    return 0;
}

// A host-visible buffer of `words` words holding `seed` + i, and an empty
// staging buffer of the same size.
struct QueueBuffers {
    QueueBuffers(Fixture& f, u32 words, u32 seed)
        : source{f.instance,
                 f.scheduler,
                 MemoryUsage::Upload,
                 0,
                 vk::BufferUsageFlagBits::eTransferSrc,
                 words * 4ull},
          staging{f.instance,
                  f.scheduler,
                  MemoryUsage::Download,
                  0,
                  vk::BufferUsageFlagBits::eTransferDst,
                  words * 4ull},
          count{words} {
        // Each word holds its own index added to the seed, so a copy from the wrong place or from
        // another batch does not compare equal.
        for (u32 i = 0; i < words; ++i) {
            const u32 word = seed + i;
            std::memcpy(source.MappedData() + i * 4, &word, 4);
        }
        // Zeroed, so Staged is false until the copy has arrived; the seeds in use are not 0.
        std::memset(staging.MappedData(), 0, words * 4ull);
    }
    // Reads the mapped staging memory directly. A true answer can be relied on only after the
    // copy's tick has been waited for.
    bool Staged(u32 seed) const {
        for (u32 i = 0; i < count; ++i) {
            u32 word = 0;
            std::memcpy(&word, staging.MappedData() + i * 4, 4);
            if (word != seed + i) {
                return false;
            }
        }
        return true;
    }
    Buffer source;
    Buffer staging;
    u32 count;
};

// A timeline semaphore starting at 0. The host raises it itself, which lets a mode hold GPU work
// back for as long as it needs.
vk::UniqueSemaphore HostTimeline(const Vulkan::Instance& instance) {
    const vk::StructureChain chain{vk::SemaphoreCreateInfo{},
                                   vk::SemaphoreTypeCreateInfo{vk::SemaphoreType::eTimeline, 0}};
    return instance.GetDevice().createSemaphoreUnique(chain.get()).value;
}

// A timeline can only move upward, so the gates on one semaphore are released in rising order: 5
// first, then 7.
void SignalHost(const Vulkan::Instance& instance, vk::Semaphore semaphore, u64 value) {
    (void)instance.GetDevice().signalSemaphore(vk::SemaphoreSignalInfo{semaphore, value});
}

int ReadbackQueueModes(Fixture& f) {
    using VideoCore::ReadbackQueue;
    // The queue is the one that the scheduler submits to. Vulkan wants submissions to a queue
    // serialised, so both sides share the scheduler's mutex.
    ReadbackQueue queue{f.instance, f.instance.GetGraphicsQueue(),
                        f.instance.GetGraphicsQueueFamilyIndex(), &Vulkan::Scheduler::submit_mutex};
    const vk::UniqueSemaphore host = HostTimeline(f.instance);
    // Two regions from one source in two pieces: one run.
    QueueBuffers gated{f, 64, 1000};
    const std::array<vk::Buffer, 2> sources{gated.source.Handle(), gated.source.Handle()};
    const std::array<vk::BufferCopy, 2> regions{vk::BufferCopy{0, 0, 128},
                                                vk::BufferCopy{128, 128, 128}};
    const u32 slot = queue.RecordSlot(*host, 5, {sources, gated.staging.Handle(), regions});
    const u64 tick = queue.SubmitSlot(slot);
    // Leaves an ungated copy enough time to arrive and be noticed. Refresh then updates the known
    // tick, so the answer does not rest on an old value.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    queue.Semaphore().Refresh();
    printf("gated done before signal=%d staged=%d\n", queue.Semaphore().IsTickDone(tick) ? 1 : 0,
           gated.Staged(1000) ? 1 : 0);
    SignalHost(f.instance, *host, 5);
    queue.Semaphore().Wait(tick);
    printf("gated after signal staged=%d unsubmitted=%d\n", gated.Staged(1000) ? 1 : 0,
           queue.SlotUnsubmitted(slot) ? 1 : 0);

    // 32 batches gated on value 7; the 33rd acquisition waits for the
    // oldest slot's tick.
    std::vector<std::unique_ptr<QueueBuffers>> held;
    u64 last_tick = tick;
    bool increasing = true;
    // Takes every slot with work that cannot finish before value 7. The buffers are kept in `held`
    // because the pending copies still use them.
    for (u32 i = 0; i < ReadbackQueue::kSlots; ++i) {
        held.push_back(std::make_unique<QueueBuffers>(f, 16, 2000 + i * 100));
        const vk::Buffer source = held.back()->source.Handle();
        const vk::BufferCopy region{0, 0, 64};
        const u64 t = queue.SubmitSlot(queue.RecordSlot(
            *host, 7,
            {std::span{&source, 1}, held.back()->staging.Handle(), std::span{&region, 1}}));
        increasing = increasing && t > last_tick;
        last_tick = t;
    }
    std::atomic<bool> acquired{false};
    QueueBuffers late{f, 16, 9000};
    // This acquisition blocks until the host signals 7, so it needs its own thread: made here, it
    // would wait for a signal that this thread has yet to give.
    std::thread waiter{[&] {
        const vk::Buffer source = late.source.Handle();
        const vk::BufferCopy region{0, 0, 64};
        const u32 s = queue.RecordSlot(
            {}, 0, {std::span{&source, 1}, late.staging.Handle(), std::span{&region, 1}});
        // Set after RecordSlot returns, so it marks the moment at which the slot was obtained.
        acquired = true;
        queue.Semaphore().Wait(queue.SubmitSlot(s));
    }};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    printf("33rd acquired before signal=%d ticks increasing=%d\n", acquired.load() ? 1 : 0,
           increasing ? 1 : 0);
    SignalHost(f.instance, *host, 7);
    // The waiter ends after its own tick. That tick is later than those of the 32 batches on the
    // same timeline, so their staging buffers can be read as well.
    waiter.join();
    bool all = late.Staged(9000);
    for (u32 i = 0; i < ReadbackQueue::kSlots; ++i) {
        all = all && held[i]->Staged(2000 + i * 100);
    }
    printf("33rd acquired after signal=%d all staged=%d\n", acquired.load() ? 1 : 0, all ? 1 : 0);

    // Two threads recording and submitting on the queue at once.
    constexpr u32 kRounds = 100;
    std::vector<std::unique_ptr<QueueBuffers>> mine[2];
    for (u32 t = 0; t < 2; ++t) {
        for (u32 i = 0; i < kRounds; ++i) {
            // The seeds are 16 apart for buffers of 16 words, and the threads start at 100000 and
            // 200000, so no two buffers share a value. All are made before the threads start,
            // which then touch only the queue.
            mine[t].push_back(std::make_unique<QueueBuffers>(f, 16, (t + 1) * 100000 + i * 16));
        }
    }
    std::atomic<u64> newest{0};
    const auto worker = [&](u32 t) {
        for (u32 i = 0; i < kRounds; ++i) {
            const vk::Buffer source = mine[t][i]->source.Handle();
            const vk::BufferCopy region{0, 0, 64};
            const u64 done = queue.SubmitSlot(queue.RecordSlot(
                {}, 0,
                {std::span{&source, 1}, mine[t][i]->staging.Handle(), std::span{&region, 1}}));
            u64 seen = newest.load();
            // Keeps the largest tick of both threads. A failed exchange reloads `seen`, and the
            // loop ends once another thread has stored a tick at least as new.
            while (seen < done && !newest.compare_exchange_weak(seen, done)) {
            }
        }
    };
    std::thread a{worker, 0};
    std::thread b{worker, 1};
    a.join();
    b.join();
    queue.Semaphore().Wait(newest.load());
    bool both = true;
    for (u32 t = 0; t < 2; ++t) {
        for (u32 i = 0; i < kRounds; ++i) {
            both = both && mine[t][i]->Staged((t + 1) * 100000 + i * 16);
        }
    }
    // The 1 taken off is the tick of the late batch, which came after last_tick. With one tick per
    // submission, 2 * 100 rounds leave 200.
    printf("two threads staged=%d ticks=%llu\n", both ? 1 : 0,
           static_cast<unsigned long long>(newest.load() - last_tick - 1));
    // A reserved tick, submitted later without a wait.
    QueueBuffers reserved_buffers{f, 16, 7000};
    VideoCore::ReservedReadback reserved{&queue,
                                         queue.Semaphore().TakeTick(),
                                         {{0, 0, 64}},
                                         reserved_buffers.staging.Handle(),
                                         {reserved_buffers.source.Handle()}};
    // The tick was taken before anything was submitted for it, so it completes only through this
    // submission.
    queue.Semaphore().Wait(reserved.SubmitReserved());
    printf("reserved staged=%d\n", reserved_buffers.Staged(7000) ? 1 : 0);
    // The same as a command recorded into the main stream, plain and
    // ordered.
    for (const bool ordered : {false, true}) {
        QueueBuffers recorded{f, 16, ordered ? 8100u : 8000u};
        const u64 at = queue.Semaphore().TakeTick();
        VideoCore::RecordReservedReadback(
            f.scheduler,
            {&queue, at, {{0, 0, 64}}, recorded.staging.Handle(), {recorded.source.Handle()}},
            ordered);
        // The readback is submitted when the main stream runs the recorded command, so that stream
        // is flushed first. Only then is there something that can complete `at`, and the buffers
        // must live until it has.
        f.Wait();
        queue.Semaphore().Wait(at);
        printf("recorded reserved ordered=%d staged=%d\n", ordered ? 1 : 0,
               recorded.Staged(ordered ? 8100u : 8000u) ? 1 : 0);
    }
    return 0;
}

int RangeConflicts(Fixture& f) {
    BufferCache& cache = *f.cache;
    const SlotId id = cache.FindBuffer(0x100000, 0x10000);
    Buffer& buffer = cache.GetBuffer(id);
    const u64 tick = f.scheduler.CurrentTick();
    u64 tag = 0;
    // With no access record yet, the answer can come only from the buffer's two ticks: first a
    // read one tick older than the batch, then one in it.
    buffer.read_tick = tick - 1;
    buffer.write_tick = 0;
    printf("no record older=%u", cache.RangeConflict(id, 0x100000, 16, true, tick, tag));
    buffer.read_tick = tick;
    printf(" used=%u\n", cache.RangeConflict(id, 0x100000, 16, true, tick, tag));
    // Bound on the async-compute path while used in this batch: whole.
    cache.CensusAscBinding(id, 0x100000, 0x100, false);
    // Stored before printing because the call also sets `tag`, and the order in which printf's
    // arguments are evaluated is not fixed.
    const u8 whole = cache.RangeConflict(id, 0x100000, 16, false, tick, tag);
    printf("bound whole=%u tag=%llu", whole, (unsigned long long)tag);
    buffer.NoteGfxWholeAccess(tick, 6);
    cache.RangeConflict(id, 0x100000, 16, false, tick, tag);
    printf(" again tag=%llu\n", (unsigned long long)tag);
    // A new tick gets its own record, so the whole mark of the tick before does not hide the
    // ranges noted next.
    const u64 next = tick + 1;
    int marker = 0;
    // The address of `marker` serves only as a recognisable tag, which is compared below.
    buffer.NoteGfxAccess(next, 1, 0x100100, 0x10, 7, &marker);
    buffer.NoteGfxAccess(next, 0, 0x102000, 0x10, 0, nullptr);
    const u8 written = cache.RangeConflict(id, 0x100108, 4, false, next, tag);
    printf("written site=%u tag=%d", written, tag == reinterpret_cast<u64>(&marker) ? 1 : 0);
    // The four questions go from an exact hit to none: inside the written bytes, on the bytes
    // read, on the same 4 KiB page as the read but past its bytes, and on a page that nothing
    // touched.
    printf(" read any=%u", cache.RangeConflict(id, 0x102000, 4, true, next, tag));
    printf(" read page=%u", cache.RangeConflict(id, 0x102800, 4, false, next, tag));
    printf(" apart=%u\n", cache.RangeConflict(id, 0x104000, 4, false, next, tag));
    return 0;
}

// Every slot recorded and none submitted: the next acquisition is fatal.
int ReadbackQueueFull(Fixture& f) {
    using VideoCore::ReadbackQueue;
    ReadbackQueue queue{f.instance, f.instance.GetGraphicsQueue(),
                        f.instance.GetGraphicsQueueFamilyIndex(), &Vulkan::Scheduler::submit_mutex};
    QueueBuffers buffers{f, 16, 1};
    const vk::Buffer source = buffers.source.Handle();
    const vk::BufferCopy region{0, 0, 64};
    // Runs once more than there are slots. With nothing submitted, no tick can complete and free a
    // slot, so waiting could not help the last round.
    for (u32 i = 0; i <= ReadbackQueue::kSlots; ++i) {
        printf("recorded %u\n", i);
        // Flushed each time because the process stops inside RecordSlot, and buffered output could
        // be lost with it.
        fflush(stdout);
        queue.RecordSlot({}, 0,
                         {std::span{&source, 1}, buffers.staging.Handle(), std::span{&region, 1}});
    }
    return 0;
}

// Each ballast buffer's first and last words, copied by the GPU into a
// download buffer: the ballast is device memory that was not made for the
// host to map.
int Ballast(Fixture& f) {
    const VmaAllocator allocator = f.instance.GetAllocator();
    const std::span<const vk::Buffer> buffers = f.instance.GetBallastBuffers();
    const std::span<const VmaAllocation> allocations = f.instance.GetBallastAllocations();
    printf("ballast buffers=%zu\n", buffers.size());
    for (size_t i = 0; i < buffers.size() && i < allocations.size(); ++i) {
        VmaAllocationInfo info{};
        vmaGetAllocationInfo(allocator, allocations[i], &info);
        Buffer out{f.instance,
                   f.scheduler,
                   MemoryUsage::Download,
                   0,
                   vk::BufferUsageFlagBits::eTransferDst,
                   8};
        const vk::Buffer ballast = buffers[i];
        // The last word is located from the size of the buffer's allocation.
        const vk::DeviceSize last = info.size - 4;
        f.scheduler.Record([&out, ballast, last](vk::CommandBuffer cmdbuf) {
            // A global barrier after all earlier writes: the ballast is a bare Vulkan handle
            // without the tracked state that GetBarrier relies on.
            const vk::MemoryBarrier2 before{
                vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eMemoryWrite,
                vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferRead};
            cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, before});
            // The two words are packed next to each other, at bytes 0 and 4 of the download
            // buffer.
            const std::array<vk::BufferCopy, 2> words{vk::BufferCopy{0, 0, 4},
                                                      vk::BufferCopy{last, 4, 4}};
            cmdbuf.copyBuffer(ballast, out.Handle(), words);
            const vk::MemoryBarrier2 after{
                vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferWrite,
                vk::PipelineStageFlagBits2::eHost, vk::AccessFlagBits2::eHostRead};
            cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, after});
        });
        // Waited for in each round, because `out` is captured by reference and destroyed at the
        // end of the round.
        f.Wait();
        u32 first = 0;
        u32 end = 0;
        std::memcpy(&first, out.MappedData(), 4);
        std::memcpy(&end, out.MappedData() + 4, 4);
        printf("ballast words=%08x,%08x\n", first, end);
    }
    return 0;
}

} // namespace

// The mode's status, with the cache's work waited for before it goes.
static int RunMode(const Vulkan::Instance& instance, const std::string& mode, int argc,
                   char** argv) {
    // Answered before the fixture is built, as it needs only the instance's memory properties. The
    // shift turns bytes into MiB.
    if (mode == "heap") {
        printf("heap=%llu\n",
               static_cast<unsigned long long>(
                   Vulkan::Rules::LargestDeviceLocalHeap(instance.GetMemoryProperties()) >> 20));
        return 0;
    }
    Fixture f{instance};
    // Stays 2 for a mode that none of the branches knows.
    int status = 2;
    if (mode == "construct") {
        printf("discard names the cache=%d\n",
               VideoCore::g_discard_cache.load() == f.cache.get() ? 1 : 0);
        // The global pointer has to be cleared by the cache's destructor, or later users of it
        // would reach a cache that is gone.
        f.cache.reset();
        printf("discard after teardown=%d\n", VideoCore::g_discard_cache.load() == nullptr ? 1 : 0);
        status = 0;
    } else if (mode == "register") {
        status = Register(f);
    } else if (mode == "slots") {
        status = Slots(f);
    } else if (mode == "teardown-busy") {
        status = TeardownBusy(f);
    } else if (mode == "join") {
        status = Join(f);
    } else if (mode == "increment") {
        status = Increment(f);
    } else if (mode == "above") {
        status = Above(f);
    } else if (mode == "hook-miss") {
        status = HookMiss(f);
    } else if (mode == "ballast") {
        status = Ballast(f);
    } else if (mode == "gc") {
        status = Gc(f);
    } else if (mode == "leap") {
        status = Leap(f);
    } else if (mode == "hints") {
        status = Hints(f);
    } else if (mode == "barriers") {
        // Skips the program name and the mode, so that index 0 is the first token.
        status = Barriers(f, argc - 2, argv + 2);
    } else if (mode == "gfx-list") {
        status = GfxList(f);
    } else if (mode == "asc-record") {
        status = AscRecord(f);
    } else if (mode == "write-notes") {
        status = WriteNotes(f);
    } else if (mode == "producers") {
        status = Producers(f);
    } else if (mode == "readback-queue") {
        status = ReadbackQueueModes(f);
    } else if (mode == "range-conflict") {
        status = RangeConflicts(f);
    } else if (mode == "readback-queue-full") {
        status = ReadbackQueueFull(f);
    }
    // Also right for the modes that have already destroyed the cache, since it uses only the
    // scheduler. It lets recorded work finish before the fixture destroys the pipeline and the
    // buffers.
    f.Wait();
    return status;
}

TOVI_PROBE_MAIN(cache_probe) {
    vk_probe::ProbeMain(argc, argv, "Tovi cache probe",
                        [&](const Vulkan::Instance& instance, const std::string& mode) {
                            return RunMode(instance, mode, argc, argv);
                        });
}

} // namespace cache_probe
