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
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <vk_mem_alloc.h>

#include "tests/support/probe_main.h"
#include "shim/window.h"
#include "core/startup_switches.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/page_manager/page_manager.h"
#include "tests/video_core/page_manager/protect_runtime.h"
#include "video_core/renderer_vulkan/vk_device_rules.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"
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
    // Borrows the device and owns the four handles built on it. Order follows dependency: the
    // pipeline layout needs the set layout, and the pipeline needs the module and the pipeline
    // layout. Both bindings are storage buffers visible to the compute stage, matching In and Out
    // of kShader.
    explicit Kernel(const Vulkan::Instance& instance) : device{instance.GetDevice()} {
        const std::array bindings{
            vk::DescriptorSetLayoutBinding{0, vk::DescriptorType::eStorageBuffer, 1,
                                           vk::ShaderStageFlagBits::eCompute},
            vk::DescriptorSetLayoutBinding{1, vk::DescriptorType::eStorageBuffer, 1,
                                           vk::ShaderStageFlagBits::eCompute}};
        // The push-descriptor flag is what allows Dispatch to put its buffers straight into the
        // command buffer. Without it a descriptor pool and allocated sets would be needed, and
        // pushDescriptorSetKHR would not accept the layout.
        set_layout = device
                         .createDescriptorSetLayout(
                             {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, bindings})
                         .value;
        // Eight bytes cover the shader's block P, two 32-bit words: `first` at offset 0 and `op`
        // at offset 4. Growing P means changing this range, the size in pushConstants and the
        // array in Dispatch together.
        const vk::PushConstantRange range{vk::ShaderStageFlagBits::eCompute, 0, 8};
        layout = device.createPipelineLayout({{}, set_layout, range}).value;
        module = Vulkan::Compile(kShader, vk::ShaderStageFlagBits::eCompute, device);
        const vk::ComputePipelineCreateInfo info{
            {}, {{}, vk::ShaderStageFlagBits::eCompute, module, "main"}, layout};
        pipeline = device.createComputePipeline({}, info).value;
    }
    // No command buffer still executing may use the pipeline when this runs. RunMode waits for the
    // scheduler before the Fixture, and the Kernel in it, goes.
    ~Kernel() {
        device.destroyPipeline(pipeline);
        device.destroyShaderModule(module);
        device.destroyPipelineLayout(layout);
        device.destroyDescriptorSetLayout(set_layout);
    }

    // Records one workgroup, 16 invocations of one word each, so a call reads or writes at most 64
    // bytes of each buffer. It records no barrier: the caller orders the dispatch against work
    // before and after it. With op 1 the shader leaves `in` unread, but a valid buffer is still
    // bound there.
    void Dispatch(vk::CommandBuffer cmdbuf, vk::DescriptorBufferInfo in,
                  vk::DescriptorBufferInfo out, u32 first, u32 op) const {
        // The writes point at the parameters `in` and `out`. That is enough, because
        // pushDescriptorSetKHR consumes them while recording and nothing reads them after the
        // call.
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

// Raw synchronization2 bits in the form GetBarrier takes. The same number means different things
// as access and as stage: 0x800 is transfer read or the compute stage, 0x1000 is transfer write or
// the transfer stage. Swapped arguments would therefore still compile and ask for another barrier.
constexpr u64 kShaderRead = 0x20;
constexpr u64 kShaderWrite = 0x40;
constexpr u64 kComputeStage = 0x800;
constexpr u64 kTransferRead = 0x800;
constexpr u64 kTransferWrite = 0x1000;
constexpr u64 kTransferStage = 0x1000;

// An empty optional is GetBarrier's answer that no barrier is needed, and then nothing is
// recorded. The barrier is taken by value, so the pointer in the dependency info stays valid
// through the call.
void Record(vk::CommandBuffer cmdbuf, std::optional<vk::BufferMemoryBarrier2> barrier) {
    if (barrier) {
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, 0, nullptr, 1, &*barrier, 0, nullptr});
    }
}

struct Fixture {
    // The first null pointer stands where the coherence probe passes its Liverpool. The modes here
    // call the cache directly on the main thread and post nothing to a command processor.
    explicit Fixture(const Vulkan::Instance& instance_)
        : instance{instance_}, scheduler{instance, true},
          page_manager{&rasterizer}, cache{std::make_unique<BufferCache>(
                                         instance, scheduler, nullptr, nullptr, page_manager)} {}

    void Wait() {
        // The tick is read before the flush because the flush ends the batch that carries it. Read
        // afterwards, it would name the next batch, which has not been submitted.
        // PopPendingOperations comes last, once the tick has completed, so that operations
        // deferred to that tick can run; Slots relies on this to get its slot back.
        const u64 tick = scheduler.CurrentTick();
        scheduler.Flush();
        scheduler.WaitMain(tick);
        scheduler.PopPendingOperations();
    }

    // 16 words of the page table from entry `first` through the shader.
    std::vector<u32> ReadTable(u64 first) {
        // The table is GPU memory, so its entries go through the shader into a host-readable
        // buffer. An entry is 8 bytes, hence the offset first * 8, and the 64 bytes hold 8
        // entries, low word first: entry first + i is words 2i and 2i + 1. Callers pass 0 or the
        // table's length minus 8.
        Buffer& table = cache->PageTableBuffer();
        Buffer out{
            instance, scheduler, MemoryUsage::Download, 0, vk::BufferUsageFlagBits::eStorageBuffer,
            64};
        // The barrier decision is made here, in the order in which the commands are recorded,
        // since it depends on the accesses noted for the table before. It makes the shader's read
        // wait for the cache's own writes to the table.
        const auto before = table.GetBarrier(kShaderRead, kComputeStage);
        scheduler.Record([&, before](vk::CommandBuffer cmdbuf) {
            Record(cmdbuf, before);
            kernel.Dispatch(cmdbuf, {table.Handle(), first * 8, 64}, {out.Handle(), 0, 64}, 0, 0);
            // Makes the shader's writes visible to the host; waiting for the tick alone does not
            // do that. The equal queue family indices, 0 and 0, mean that no ownership transfer
            // takes place.
            Record(cmdbuf, vk::BufferMemoryBarrier2{
                               vk::PipelineStageFlagBits2::eComputeShader,
                               vk::AccessFlagBits2::eShaderWrite, vk::PipelineStageFlagBits2::eHost,
                               vk::AccessFlagBits2::eHostRead, 0, 0, out.Handle(), 0, 64});
        });
        // The wait has to come before the return as well as before the memcpy: `out` is a local
        // that the recorded commands use.
        Wait();
        std::vector<u32> words(16);
        std::memcpy(words.data(), out.MappedData(), 64);
        return words;
    }

    // The bytes of a cache buffer, copied into a download buffer.
    std::vector<u8> ReadBack(Buffer& buffer) {
        // The download buffer has the full size of the cache buffer, which can exceed what was
        // asked of FindBuffer when a lookup joined or extended buffers. Index the result from the
        // buffer's CpuAddr, not from the requested address.
        Buffer out{instance,
                   scheduler,
                   MemoryUsage::Download,
                   0,
                   vk::BufferUsageFlagBits::eTransferDst,
                   buffer.SizeBytes()};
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
        // The pair of pointers selects the vector's range constructor, which copies the bytes out
        // before the download buffer is destroyed.
        return {out.MappedData(), out.MappedData() + buffer.SizeBytes()};
    }

    // Fills a cache buffer through its barrier state.
    void Fill(Buffer& buffer, u32 value) {
        // Fill does not wait, so the barrier and the value are captured by copy and the command
        // does not depend on this stack frame. The buffer must stay alive until the work is done.
        // A later GetBarrier on the same buffer orders its work behind the fill.
        const auto before = buffer.GetBarrier(kTransferWrite, kTransferStage);
        scheduler.Record([&, before, value](vk::CommandBuffer cmdbuf) {
            Record(cmdbuf, before);
            cmdbuf.fillBuffer(buffer.Handle(), 0, VK_WHOLE_SIZE, value);
        });
    }

    // Declaration order matters, as members are built in it and destroyed in reverse. The
    // rasterizer must exist before the page manager takes its address, and the scheduler and page
    // manager must outlive the cache that was given them.
    const Vulkan::Instance& instance;
    Vulkan::Scheduler scheduler;
    test::IdleRasterizer rasterizer;
    VideoCore::PageManager page_manager;
    std::unique_ptr<BufferCache> cache;
    Kernel kernel{instance};
};

// Pages are 16 KiB, so [0x10000, 0x18000) covers pages 4 and 5. The loop looks at pages 3 to 6 to
// show both neighbours too, and a correct registration prints 0110.
int Register(Fixture& f) {
    BufferCache& cache = *f.cache;
    const SlotId id = cache.FindBuffer(0x10000, 0x8000);
    Buffer& buffer = cache.GetBuffer(id);
    printf("buffer=%#llx+%#llx bytes=%#llx\n", (unsigned long long)buffer.CpuAddr(),
           (unsigned long long)buffer.SizeBytes(), (unsigned long long)cache.RegisteredBytes());
    printf("pages=");
    for (u64 page = 3; page < 7; ++page) {
        printf("%d", cache.PageTable().Find(page) == id ? 1 : 0);
    }
    // Three edge queries: the buffer's last byte, the range that starts right after its end, and
    // [0x8000, 0x10001), which overlaps the buffer in its first byte only.
    printf(" registered=%d,%d,%d\n", cache.IsRegionRegistered(0x17FFF, 1) ? 1 : 0,
           cache.IsRegionRegistered(0x18000, 0x1000) ? 1 : 0,
           cache.IsRegionRegistered(0x8000, 0x8001) ? 1 : 0);
    // Entries are printed relative to this address, so the output does not change from run to run.
    // An entry holding its page's device address gives 0 for page 4 and 4000 for page 5. The
    // address is taken while the buffer is live, before the deletion below.
    const u64 address = buffer.BufferDeviceAddress();
    auto words = f.ReadTable(0);
    auto entry = [&](u32 i) { return u64{words[2 * i]} | (u64{words[2 * i + 1]} << 32); };
    printf("table=%llx,%llx,%d,%d,%d,%d\n", (unsigned long long)(entry(4) - address),
           (unsigned long long)(entry(5) - address), entry(3) == 0, entry(6) == 0, entry(0) == 0,
           entry(7) == 0);
    // DeleteBuffer only queues the deletion and CommitDeletes carries out what is queued; Slots
    // prints the pending count on either side of the commit. The second ReadTable then sees the
    // table as the deletion leaves it.
    cache.DeleteBuffer(id);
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

// The three lookups use addresses far apart, so none joins another and each needs a slot of its
// own. Nothing is flushed between the commit and the second lookup, so the deleted buffer's tick
// is still open there. Only f.Wait() completes it, and the third lookup may then get the first
// slot again.
int Slots(Fixture& f) {
    BufferCache& cache = *f.cache;
    const SlotId first = cache.FindBuffer(0x40000, 0x1000);
    cache.DeleteBuffer(first);
    printf("pending=%llu\n", (unsigned long long)cache.PendingDeletes());
    cache.CommitDeletes();
    printf("committed pending=%llu\n", (unsigned long long)cache.PendingDeletes());
    const SlotId early = cache.FindBuffer(0x80000, 0x1000);
    printf("early reuse=%d live=%d\n", early == first ? 1 : 0, cache.IsLive(first) ? 1 : 0);
    f.Wait();
    const SlotId late = cache.FindBuffer(0xC0000, 0x1000);
    printf("late reuse=%d\n", late == first ? 1 : 0);
    return 0;
}

// The pending state is written into job slot 3 by hand, with no copy behind it, so the destructor
// meets a job that it did not prepare. The line is printed only if the destructor returns. The
// cache pointer is null from here on, which RunMode's final wait does not mind.
int TeardownBusy(Fixture& f) {
    f.cache->FaultJobs()[3].state = BufferCache::JobPending;
    f.cache.reset();
    printf("destroyed\n");
    return 0;
}

// The buffers are [0x100000, 0x110000) and [0x120000, 0x130000), and the lookup wants [0x10F000,
// 0x12F000), which touches both. Their union is [0x100000, 0x130000), 0x30000 bytes including the
// gap.
int Join(Fixture& f) {
    BufferCache& cache = *f.cache;
    const SlotId a = cache.FindBuffer(0x100000, 0x10000);
    const SlotId b = cache.FindBuffer(0x120000, 0x10000);
    f.Fill(cache.GetBuffer(a), 0x11111111u);
    f.Fill(cache.GetBuffer(b), 0x22222222u);
    const SlotId joined = cache.FindBuffer(0x10F000, 0x20000);
    Buffer& buffer = cache.GetBuffer(joined);
    // The old slots are inspected before CommitDeletes, while their Buffer objects can still be
    // asked for is_deleted.
    printf("joined=%#llx+%#llx distinct=%d deleted=%d,%d\n", (unsigned long long)buffer.CpuAddr(),
           (unsigned long long)buffer.SizeBytes(), joined != a && joined != b ? 1 : 0,
           cache.GetBuffer(a).is_deleted, cache.GetBuffer(b).is_deleted);
    cache.CommitDeletes();
    const std::vector<u8> bytes = f.ReadBack(buffer);
    bool first_ok = true;
    bool second_ok = true;
    // The second pattern starts at 0x120000 - 0x100000 = 0x20000 in the joined buffer. The gap
    // [0x10000, 0x20000) was in neither source, so its contents are not checked.
    for (u64 i = 0; i < 0x10000; ++i) {
        first_ok = first_ok && bytes[i] == 0x11;
        second_ok = second_ok && bytes[0x20000 + i] == 0x22;
    }
    printf("patterns=%d%d score=%d\n", first_ok ? 1 : 0, second_ok ? 1 : 0, buffer.stream_score);
    printf("inside=%d\n", cache.FindBuffer(0x128000, 0x100) == joined ? 1 : 0);
    return 0;
}

// Each dispatch reads and writes the same words, so it depends on the write before it: the first
// on the fill, the second on the first dispatch. With both barriers in place the value is 5 + 1 +
// 1 = 7.
int Increment(Fixture& f) {
    BufferCache& cache = *f.cache;
    Buffer& buffer = cache.GetBuffer(cache.FindBuffer(0x200000, 0x1000));
    f.Fill(buffer, 5);
    for (int i = 0; i < 2; ++i) {
        const auto barrier = buffer.GetBarrier(kShaderRead | kShaderWrite, kComputeStage);
        printf("dispatch%d barrier=%d\n", i, barrier ? 1 : 0);
        f.scheduler.Record([&, barrier](vk::CommandBuffer cmdbuf) {
            Record(cmdbuf, barrier);
            f.kernel.Dispatch(cmdbuf, {buffer.Handle(), 0, 64}, {buffer.Handle(), 0, 64}, 0, 1);
        });
    }
    const std::vector<u8> bytes = f.ReadBack(buffer);
    u32 word = 0;
    // Byte 60 is word 15, the one the last of the 16 invocations increments. The words after it
    // keep the fill value.
    std::memcpy(&word, bytes.data() + 60, 4);
    printf("value=%u\n", word);
    return 0;
}

// The second lookup lies inside the buffer that the first one made, so the remembered answer can
// serve it. The buffer at 0x400000 does not touch that one, and the answer would still be right,
// yet the lookup after it has to miss: a hint is valid by the cache's generation, not by its
// address.
int Hints(Fixture& f) {
    BufferCache& cache = *f.cache;
    const SlotId a = cache.FindBufferHinted(0x300000, 0x1000);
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
    BufferCache& cache = *f.cache;
    for (u64 i = 0; i < 3; ++i) {
        cache.GetBuffer(cache.FindBuffer(base + i * 0x100000, 0x10000)).stream_score = scores[i];
    }
    // The range runs from base + 0x4000 to base + 0x20C000 and so ends inside the third buffer.
    // Without a leap the union is [base, base + 0x210000); a printed bound outside that comes from
    // the stream score.
    const SlotId id = cache.FindBuffer(base + 0x4000, 0x208000);
    const Buffer& buffer = cache.GetBuffer(id);
    printf("scores %d,%d,%d: [%#llx, %#llx) score=%d\n", scores[0], scores[1], scores[2],
           (unsigned long long)buffer.CpuAddr(),
           (unsigned long long)(buffer.CpuAddr() + buffer.SizeBytes()), buffer.stream_score);
}

int Leap(Fixture& f) {
    BufferCache& cache = *f.cache;
    // The two calls differ only in the base and in the third score, which gives sums of 18 and 16.
    // Comparing the two lines shows what the extra 2 changes.
    JoinScored(f, 0x1000000, {5, 6, 7});
    JoinScored(f, 0x2000000, {5, 6, 5});
    // A high score that starts before the wanted range leaps down.
    cache.GetBuffer(cache.FindBuffer(0x3000000, 0x10000)).stream_score = 20;
    // The wanted range [0x3008000, 0x3018000) overlaps [0x3000000, 0x3010000), whose score is
    // already high. The plain union would begin at 0x3000000, so a lower begin is the leap.
    const Buffer& down = cache.GetBuffer(cache.FindBuffer(0x3008000, 0x10000));
    printf("down: [%#llx, %#llx)\n", (unsigned long long)down.CpuAddr(),
           (unsigned long long)(down.CpuAddr() + down.SizeBytes()));
    // Not below the lowest leap begin.
    cache.GetBuffer(cache.FindBuffer(0x100000, 0x8000)).stream_score = 20;
    // The same case near the bottom of the address space: the plain union is [0x100000, 0x10C000),
    // and the begin shows how far down the leap may go.
    const Buffer& low = cache.GetBuffer(cache.FindBuffer(0x104000, 0x8000));
    printf("low: [%#llx, %#llx)\n", (unsigned long long)low.CpuAddr(),
           (unsigned long long)(low.CpuAddr() + low.SizeBytes()));
    // A union past 4 GiB keeps its whole size.
    const auto plan = cache.ResolveOverlaps(0x100000000ull, 0x180000000ull);
    printf("union: %#llx ids=%zu\n", (unsigned long long)(plan.end - plan.begin), plan.ids.size());
    cache.CommitDeletes();
    return 0;
}

int Above(Fixture& f) {
    BufferCache& cache = *f.cache;
    const u64 pages = BufferCache::BdaNumPages();
    const u64 limit = pages << 14;
    // The buffer straddles the end of the table: its first 16 KiB page is the last table entry,
    // and its other three pages have no entry. In the last 8 entries that final one is i = 7,
    // words 14 and 15.
    const SlotId first = cache.FindBuffer(limit - 0x4000, 0x10000);
    const u64 address = cache.GetBuffer(first).BufferDeviceAddress();
    const auto words = f.ReadTable(pages - 8);
    const u64 last = u64{words[14]} | (u64{words[15]} << 32);
    printf("last entry=%d\n", last == address ? 1 : 0);
    // One buffer wholly above the table and one wholly below its end, neither touching the first.
    // Nothing is printed for them; the mode has only to get through their registration.
    static_cast<void>(cache.FindBuffer(limit + 0x100000, 0x10000));
    static_cast<void>(cache.FindBuffer(limit - 0x40000, 0x20000));
    // A range running past the guest address space is cut at 2^40.
    const Buffer& top = cache.GetBuffer(cache.FindBuffer((1ull << 40) - 0x1000, 0x8000));
    printf("top end=%#llx\n", (unsigned long long)(top.CpuAddr() + top.SizeBytes()));
    // A range starting at 2^40 has no part below the limit that a cut could keep, so it runs only
    // on request. The variable counts as set even when it is empty.
    if (std::getenv("CACHE_PROBE_BEYOND") != nullptr) {
        static_cast<void>(cache.FindBuffer(1ull << 40, 1));
    }
    return 0;
}

int HookMiss(Fixture& f) {
    Buffer buffer{f.instance,
                  f.scheduler,
                  MemoryUsage::DeviceLocal,
                  0x5000,
                  vk::BufferUsageFlagBits::eStorageBuffer,
                  0x1000};
    // The globals are set by hand in place of a running async-compute lane. The access below is
    // noted at tick 5, above the known tick 4 and below the open tick 6, so the main stream cannot
    // yet count it as finished.
    VideoCore::g_asc_deps_active = true;
    VideoCore::g_asc_known = 4;
    VideoCore::g_asc_open_tick = 6;
    buffer.NoteAscAccess(0x5000, 0x100, 1, 5);
    // The counter is shared by the whole process, so the mode reports a difference. Ten barriers
    // without a dependency check come first; the one after NoteAscDependency must add nothing.
    const u64 before = VideoCore::g_asc_hook_miss;
    for (int i = 0; i < 10; ++i) {
        static_cast<void>(buffer.GetBarrier(0x20, 0x800));
    }
    // A dependency check in this window ends the misses.
    buffer.NoteAscDependency(0x5000, 0x100, 0);
    static_cast<void>(buffer.GetBarrier(0x40, 0x800));
    printf("misses=%llu\n", (unsigned long long)(VideoCore::g_asc_hook_miss - before));
    // Switched off again so that the final wait and the teardown do not run with this mode's
    // invented ticks.
    VideoCore::g_asc_deps_active = false;
    return 0;
}

// Nothing happens between the two calls, so the report count shows whether the second one reported
// again.
int Gc(Fixture& f) {
    f.cache->RunGarbageCollector();
    f.cache->RunGarbageCollector();
    printf("reports=%llu trigger=%llu\n", (unsigned long long)f.cache->GcReports(),
           (unsigned long long)f.cache->GcTrigger());
    return 0;
}

// Each token: "<access>/<stage>[+<offset>][@<scope>]" in hexadecimal, or
// "main" / "asc" to switch the recording stream. Prints one line per access:
// "-" or "src_stage/src_access>dst_stage/dst_access@offset+size".
int Barriers(Fixture& f, int argc, char** argv) {
    // One buffer serves all tokens, so each decision depends on the accesses before it, and the
    // order of the arguments is the test.
    Buffer buffer{f.instance,
                  f.scheduler,
                  MemoryUsage::DeviceLocal,
                  0x1000,
                  vk::BufferUsageFlagBits::eStorageBuffer,
                  0x10000};
    for (int i = 0; i < argc; ++i) {
        const std::string token = argv[i];
        if (token == "main" || token == "asc") {
            VideoCore::g_record_stream = token == "asc" ? 1 : 0;
            continue;
        }
        char* end = nullptr;
        // strtoull stops at the first character that is not hexadecimal, and `end` walks the token
        // from there. For example, 40/800+100@1 gives access 0x40, stage 0x800, offset 0x100 and
        // scope 1. The offset has to come before the scope.
        const u64 access = std::strtoull(token.c_str(), &end, 16);
        const u64 stage = std::strtoull(end + 1, &end, 16);
        u64 offset = 0;
        uintptr_t scope = 0;
        if (*end == '+') {
            offset = std::strtoull(end + 1, &end, 16);
        }
        if (*end == '@') {
            scope = std::strtoull(end + 1, &end, 16);
        }
        // The scope is a plain number turned into a pointer, with no object behind it; equal
        // numbers give equal scopes.
        const auto barrier = buffer.GetBarrier(access, stage, static_cast<u32>(offset),
                                               reinterpret_cast<const void*>(scope));
        if (!barrier) {
            printf("-\n");
            continue;
        }
        // The q pair holds the queue families. Two equal values mean that the barrier transfers no
        // ownership.
        printf("%llx/%llx>%llx/%llx@%llx+%llx q=%u,%u\n",
               (unsigned long long)static_cast<u64>(barrier->srcStageMask),
               (unsigned long long)static_cast<u64>(barrier->srcAccessMask),
               (unsigned long long)static_cast<u64>(barrier->dstStageMask),
               (unsigned long long)static_cast<u64>(barrier->dstAccessMask),
               (unsigned long long)barrier->offset, (unsigned long long)barrier->size,
               barrier->srcQueueFamilyIndex, barrier->dstQueueFamilyIndex);
    }
    // The stream is a global: a sequence that ends in "asc" would otherwise leave the final wait
    // and the teardown on stream 1.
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
    buffer.asc_bound = 1;
    // Three reads in tick 7: the second starts where the first ends, and the third lies inside the
    // first. Merged, they form the single entry [0x1000, 0x1200).
    buffer.NoteGfxAccess(7, 0, 0x1000, 0x100, 9, nullptr);
    buffer.NoteGfxAccess(7, 0, 0x1100, 0x100, 9, nullptr);
    buffer.NoteGfxAccess(7, 0, 0x1080, 0x40, 9, nullptr);
    printf("merged=%zu [%llx,%llx)\n", buffer.gfx_current->entries.size(),
           (unsigned long long)buffer.gfx_current->entries[0].start,
           (unsigned long long)buffer.gfx_current->entries[0].end);
    // The same bytes written instead of read. A write conflicts with more than a read does, so
    // folding it into the read entry would lose information, and it gets an entry of its own.
    buffer.NoteGfxAccess(7, 1, 0x1080, 0x40, 9, nullptr);
    printf("write appended=%zu\n", buffer.gfx_current->entries.size());
    // Each read covers 0x10 bytes and the next begins 0x100 further, so no two touch and nothing
    // merges. The tick-8 list thus holds 1024 entries at i = 1023, and the read after that shows
    // what happens past the limit.
    for (u64 i = 0; i < 1025; ++i) {
        buffer.NoteGfxAccess(8, 0, 0x1000 + i * 0x100, 0x10, 4, nullptr);
        if (i == 1023) {
            printf("at1024 whole=%d entries=%zu\n", buffer.gfx_current->whole,
                   buffer.gfx_current->entries.size());
        }
    }
    printf("at1025 whole=%d reason=%d entries=%zu\n", buffer.gfx_current->whole,
           buffer.gfx_current->reason, buffer.gfx_current->entries.size());
    // The current list belongs to tick 8 by now and the previous one to tick 7. The queries are a
    // read inside tick 7's write [0x1080, 0x10C0), a write at 0x5000 that tick 7 did not touch,
    // and a write in tick 6, for which nothing was noted.
    printf("conflict=%d,%d,%d\n", buffer.GfxConflict(7, 0x1090, 0x10, false),
           buffer.GfxConflict(7, 0x5000, 0x10, true), buffer.GfxConflict(6, 0x1000, 1, true));
    // There are two lists, so a third tick has to reuse one. The new entry must start in an
    // emptied list without the `whole` mark left by the overflow, and the previous list should
    // then be tick 8's.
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
    // A write to [0x100000, 0x101000) is noted at tick 10 while the main stream knows of
    // completion up to 9, so a read inside it has something to wait for. With the known tick
    // raised to 10, the same read has nothing left. The wait is cleared by hand between checks so
    // that each print shows one check only.
    VideoCore::g_asc_known = 9;
    VideoCore::g_main_wait_asc = 0;
    buffer.NoteAscAccess(0x100000, 4096, 1, 10);
    buffer.NoteAscDependency(0x100000 + 100, 100, 0);
    printf("wait=%llu\n", (unsigned long long)VideoCore::g_main_wait_asc);
    VideoCore::g_main_wait_asc = 0;
    VideoCore::g_asc_known = 10;
    buffer.NoteAscDependency(0x100000 + 100, 100, 0);
    printf("known wait=%llu\n", (unsigned long long)VideoCore::g_main_wait_asc);
    const u64 whole_before = VideoCore::g_asc_whole_buffers;
    // The step of 0x2000 puts each 0x100-byte read on its own 4 KiB page with an unused page after
    // it, so no two merge. The last begins at 0x2FE000; the write below lands on the free page at
    // 0x2FF000 as one access more.
    for (u64 i = 0; i < 256; ++i) {
        buffer.NoteAscAccess(0x100000 + i * 0x2000, 0x100, 0, 20);
    }
    printf("at256 entries=%zu per_page=%d\n", buffer.asc_record->entries.size(),
           buffer.asc_record->per_page);
    buffer.NoteAscAccess(0x100000 + 0x1FF000, 0x100, 1, 21);
    printf("at257 entries=%zu per_page=%d whole=%llu\n", buffer.asc_record->entries.size(),
           buffer.asc_record->per_page,
           (unsigned long long)(VideoCore::g_asc_whole_buffers - whole_before));
    // A read conflicts with writes only, and the unfinished write in this range is the one of tick
    // 21; the reads of tick 20 do not matter to it.
    buffer.NoteAscDependency(0x100000, 0x200000, 0);
    printf("read wait=%llu\n", (unsigned long long)VideoCore::g_main_wait_asc);
    VideoCore::g_main_wait_asc = 0;
    // A write conflicts with reads too: the first page holds the tick-20 read at 0x100000. The
    // next check takes [0x101000, 0x102000), where nothing was noted, so its wait shows whether
    // the record still tells pages apart after its change of form.
    buffer.NoteAscDependency(0x100000, 0x1000, 1);
    printf("write wait=%llu\n", (unsigned long long)VideoCore::g_main_wait_asc);
    VideoCore::g_main_wait_asc = 0;
    buffer.NoteAscDependency(0x100000 + 0x1000, 0x1000, 1);
    printf("gap wait=%llu\n", (unsigned long long)VideoCore::g_main_wait_asc);
    return 0;
}

// Each ballast buffer's first and last words, read through a host mapping
// of its memory where the device lets the host see it.
int Ballast(Fixture& f) {
    const VmaAllocator allocator = f.instance.GetAllocator();
    printf("ballast buffers=%zu\n", f.instance.GetBallastBuffers().size());
    for (const VmaAllocation allocation : f.instance.GetBallastAllocations()) {
        VmaAllocationInfo info{};
        vmaGetAllocationInfo(allocator, allocation, &info);
        VkMemoryPropertyFlags flags = 0;
        vmaGetAllocationMemoryProperties(allocator, allocation, &flags);
        // Memory that the host cannot see cannot be mapped, so it is reported and skipped without
        // failing the mode. A failed mapping of visible memory ends the mode with status 1.
        if ((flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) == 0) {
            printf("ballast not host-visible\n");
            continue;
        }
        void* data = nullptr;
        if (vmaMapMemory(allocator, allocation, &data) != VK_SUCCESS) {
            return 1;
        }
        // Needed on memory that is not host coherent, where the host could otherwise read stale
        // cached bytes. On coherent memory VMA makes this call do nothing.
        vmaInvalidateAllocation(allocator, allocation, 0, VK_WHOLE_SIZE);
        u32 first = 0;
        u32 last = 0;
        std::memcpy(&first, data, 4);
        // The mapped pointer already starts at this allocation, not at its memory block, so the
        // last word is at info.size - 4.
        std::memcpy(&last, static_cast<const u8*>(data) + info.size - 4, 4);
        vmaUnmapMemory(allocator, allocation);
        printf("ballast words=%08x,%08x\n", first, last);
    }
    return 0;
}

} // namespace

// The mode's status, with the cache's work waited for before it goes.
static int RunMode(const Vulkan::Instance& instance, const std::string& mode, int argc,
                   char** argv) {
    // Answered before a Fixture exists: the heap size comes from the instance alone, and no
    // scheduler or cache is built for it. The shift by 20 turns bytes into MiB.
    if (mode == "heap") {
        printf("heap=%llu\n",
               static_cast<unsigned long long>(
                   Vulkan::Rules::LargestDeviceLocalHeap(instance.GetMemoryProperties()) >> 20));
        return 0;
    }
    Fixture f{instance};
    // An unknown mode leaves 2, which differs from success (0) and from Ballast's mapping failure
    // (1).
    int status = 2;
    if (mode == "construct") {
        printf("discard names the cache=%d\n",
               VideoCore::g_discard_cache.load() == f.cache.get() ? 1 : 0);
        // Reset by hand so that the pointer can be checked after the cache's destructor has run;
        // the first line shows that it named this cache before.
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
        // Skips the program name and the mode, leaving only the sequence tokens.
        status = Barriers(f, argc - 2, argv + 2);
    } else if (mode == "gfx-list") {
        status = GfxList(f);
    } else if (mode == "asc-record") {
        status = AscRecord(f);
    }
    // Several modes, Leap among them, return with recorded work unfinished. That work must
    // complete before the Fixture's members, which it uses, are destroyed at the return.
    f.Wait();
    return status;
}

TOVI_PROBE_MAIN(cache_probe) {
    // The callback signature carries only the instance and the mode, so argc and argv are captured
    // for the barriers mode, which takes further arguments.
    vk_probe::ProbeMain(argc, argv, "Tovi cache probe",
                        [&](const Vulkan::Instance& instance, const std::string& mode) {
                            return RunMode(instance, mode, argc, argv);
                        });
}

} // namespace cache_probe
