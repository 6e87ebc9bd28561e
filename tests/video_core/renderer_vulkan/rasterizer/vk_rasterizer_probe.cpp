// Drives Vulkan::Rasterizer on the renderer's device (window instance, the
// validation layer on) over a guest arena whose mapping the hooks report,
// with a command processor; reports on standard output. Run under Xvfb by
// the rasterizer tests.
//   vk_rasterizer_probe construct   build and tear down; the command
//                                   processor's rasterizer and the mapping
//   vk_rasterizer_probe hooks       map, unmap and invalidate events through
//                                   the registered hooks, the mapped_gen
//                                   steps, and events after destruction
//   vk_rasterizer_probe submit      the order of OnSubmit's steps on
//                                   stand-in caches; the image dumps
//   vk_rasterizer_probe sync        CpSync and WaitBarrier between writes;
//                                   lazy fences
//   vk_rasterizer_probe markers     labels around a command the validation
//                                   layer reports
//   vk_rasterizer_probe viewport    a triangle through the registers'
//                                   viewport and scissor, read back
//   vk_rasterizer_probe segment     the back's segment calls: the
//                                   evaluation of records (whole, short,
//                                   with a malformed head), the segment
//                                   context and the extra materials' stages
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "shim/window.h"
#include "tests/video_core/texture_cache/guest_runtime.h"
#include "video_core/amdgpu/cp/liverpool.h"
#include "video_core/amdgpu/native/native_seg.h"
#include "video_core/amdgpu/channel/split_records.h"
#include "video_core/amdgpu/native/native_rec.h"
#include "video_core/buffer_cache/cache/buffer.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/amdgpu/channel/lean_faults.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"
#include "tests/video_core/renderer_vulkan/vk_probe_main.h"
#include "support/probe_main.h"
#include "tests/support/event_bound.h"

namespace vk_rasterizer_probe {

namespace {

using Vulkan::Rasterizer;
namespace R = Vulkan::DynamicRules::Reg;

// 8 MiB, that is 0x800000 bytes. Hooks cuts its hole at 0x100000 to 0x200000, so mapped memory
// remains on both sides of it, and A2 uses the end of the arena to build ranges that run past it.
constexpr u64 kArenaSize = 8ull << 20;

// Cache events as lines of text, in order.
class RecordingEvents final : public Vulkan::CacheEvents {
public:
    // The origin goes into the text as a third number. The other range events leave it out,
    // because Add drops the default of -1.
    void BufferInvalidate(u64 a, u64 s, int origin) override {
        Add("BufferInvalidate", a, s, origin);
    }
    void BufferRead(u64 a, u64 s) override {
        Add("BufferRead", a, s);
    }
    void BufferBeginUnmap(u64 a, u64 s) override {
        Add("BufferBeginUnmap", a, s);
    }
    void BufferEraseUnmapped(u64 a, u64 s) override {
        Add("BufferEraseUnmapped", a, s);
    }
    // Counted instead of written as a line, so Hooks can print the number of mapping changes apart
    // from the ordered list of cache events.
    void MappingChanged() override {
        ++mapping_changes;
    }
    void TextureInvalidate(u64 a, u64 s) override {
        Add("TextureInvalidate", a, s);
    }
    void TextureUnmap(u64 a, u64 s) override {
        Add("TextureUnmap", a, s);
    }
    // Builds one line such as "DumpImages(3,0x1000,0x2000)" for index 3 and two addresses. The
    // addresses are written whole; base is not subtracted here as it is in Add.
    void DumpImages(std::span<const u64> addresses, u32 index) override {
        std::string line = "DumpImages(" + std::to_string(index);
        for (const u64 address : addresses) {
            char text[32];
            std::snprintf(text, sizeof(text), ",%#llx", static_cast<unsigned long long>(address));
            line += text;
        }
        lines.push_back(line + ")");
    }
    void ProcessFaultBuffer() override {
        lines.push_back("ProcessFaultBuffer");
    }
    // Reports no faulted pages and leaves no line, so a call to it does not show in the printed
    // order.
    u64 FaultedPages() override {
        return 0;
    }
    void ProcessDownloadImages() override {
        lines.push_back("ProcessDownloadImages");
    }
    void GarbageCollectImages() override {
        lines.push_back("GarbageCollectImages");
    }
    void GarbageCollectSamplers() override {
        lines.push_back("GarbageCollectSamplers");
    }
    void AdvanceAgeTick() override {
        lines.push_back("AdvanceAgeTick");
    }
    void RunBufferCollector() override {
        lines.push_back("RunBufferCollector");
    }

    // The lines since the last call, joined by spaces.
    std::string Take() {
        // Joins the lines in the order they arrived, with a space before each but the first, then
        // empties the list. Each call therefore covers just the events since the previous one, and
        // a caller that wants a clean start can call it and drop the result. mapping_changes is
        // not reset.
        std::string text;
        for (const std::string& line : lines) {
            text += (text.empty() ? "" : " ") + line;
        }
        lines.clear();
        return text;
    }

    std::vector<std::string> lines;
    u64 mapping_changes = 0;
    // Subtracted from addresses in Add so that the output does not depend on where the arena lies.
    // It has to be set before the first event of interest; left at 0, the lines show absolute
    // addresses.
    u64 base = 0;

private:
    // With base set to the arena, a read of 0x2000 bytes at base + 0x3000 becomes
    // "BufferRead(+0x3000,0x2000)", and an origin of 0 or more adds ",N" before the bracket. The
    // longest name with two full 64-bit numbers and an origin stays under the 96 bytes of text.
    void Add(const char* what, u64 a, u64 s, int origin = -1) {
        char text[96];
        std::snprintf(text, sizeof(text), "%s(+%#llx,%#llx%s%s)", what,
                      static_cast<unsigned long long>(a - base), static_cast<unsigned long long>(s),
                      origin >= 0 ? "," : "", origin >= 0 ? std::to_string(origin).c_str() : "");
        lines.push_back(text);
    }
};

// Holds what one mode needs. Member order matters: destruction runs backwards, so the rasterizer
// goes before the command processor, the arena and the scheduler, two of which it was handed in
// Build. The instance is only referenced and must outlive the rig.
struct Rig {
    explicit Rig(const Vulkan::Instance& instance_)
        : instance{instance_}, scheduler{instance_, true}, arena{kArenaSize} {}
    // Modes that return with the rasterizer still alive get a last Finish here, before the members
    // are destroyed. Construct and Hooks reset the rasterizer themselves, after their own Wait,
    // and skip this.
    ~Rig() {
        if (rasterizer) {
            scheduler.Finish();
        }
    }
    // Kept out of the constructor so that the scheduler and the arena exist first and each mode
    // decides when the rasterizer appears. Every mode calls it before taking a reference to the
    // rasterizer.
    void Build() {
        rasterizer = std::make_unique<Rasterizer>(instance, scheduler, &liverpool);
    }
    // Finishes the scheduler, then runs what it holds as pending. Viewport reads its mapped
    // buffer, and Construct and Hooks destroy the rasterizer, only after this call.
    void Wait() {
        scheduler.Finish();
        scheduler.PopPendingOperations();
    }

    const Vulkan::Instance& instance;
    Vulkan::Scheduler scheduler;
    test::BackedArena arena;
    AmdGpu::Liverpool liverpool;
    std::unique_ptr<Rasterizer> rasterizer;
};

// Prints the state right after construction, destroys the rasterizer, then looks at the global
// allocator hook once more. The reference r must not be used after the reset.
int Construct(Rig& rig) {
    rig.Build();
    Rasterizer& r = *rig.rasterizer;
    printf("arena mapped=%d\n", r.IsMapped(rig.arena.base, kArenaSize) ? 1 : 0);
    printf("native_pt_on=%d compare=%d seg_on=%d legacy=%d\n", r.NativePtOn() ? 1 : 0,
           r.NativePtCompare() ? 1 : 0, r.NativeSegOn() ? 1 : 0, r.LegacyWrites() ? 1 : 0);
    printf("occlusion=%d\n", r.GetOcclusionQueries() != nullptr ? 1 : 0);
    // GPU mode 1's record rings: the allocator published, a job slot's ring
    // made through it; native recording's front asking for a pipeline's
    // stages.
    const bool ring_alloc = AmdGpu::NativeRec::g_gpu_alloc.load() != nullptr;
    // The allocator is called for slot 0 only when it is published, since calling the null pointer
    // would crash. An absent allocator thus prints ring=0 as well.
    printf("gpu_ring_alloc=%d ring=%d front_stages=%d\n", ring_alloc ? 1 : 0,
           ring_alloc && AmdGpu::NativeRec::g_gpu_alloc.load()(0) != nullptr ? 1 : 0,
           AmdGpu::Liverpool::split_record_hooks.native_stages != nullptr ? 1 : 0);
    printf("tex_bind_memo=%d bind_memo_stats=%d\n", r.TexBindMemoMode(), r.BindMemoStats() ? 1 : 0);
    // Worker may return null, in which case this line is missing from the output. Otherwise the
    // same settings as above are printed for the worker, so that the two can be compared.
    if (Rasterizer* worker = r.Worker()) {
        printf("worker legacy=%d memo=%d stats=%d pt=%d\n", worker->LegacyWrites() ? 1 : 0,
               worker->TexBindMemoMode(), worker->BindMemoStats() ? 1 : 0,
               worker->NativePtOn() ? 1 : 0);
    }
    rig.Wait();
    rig.rasterizer.reset();
    printf("destroyed\n");
    // The same global is read again now that its rasterizer is gone, which shows whether
    // destruction withdrew the allocator or left it published.
    printf("after it gpu_ring_alloc=%d\n",
           AmdGpu::NativeRec::g_gpu_alloc.load() != nullptr ? 1 : 0);
    return 0;
}

// Fires events at the arena and prints, for each, the change in the counters and the lines the
// recorder took. The sequence is cumulative: the hole made by the first unmap is used by the write
// and fault checks, and the later map closes it again.
int Hooks(Rig& rig) {
    rig.Build();
    Rasterizer& r = *rig.rasterizer;
    RecordingEvents events;
    events.base = rig.arena.base;
    r.SetCacheEvents(&events);
    const u64 base = rig.arena.base;
    // mapped_gen is a static counter, so its absolute value says little. The checks below take it
    // before an event and print the difference.
    const auto gen = [] { return Rasterizer::mapped_gen.load(); };

    u64 before = gen();
    // Removes the second MiB of the arena, base + 0x100000 up to base + 0x200000.
    test::FireUnmap(base + 0x100000, 0x100000);
    const u64 unmap_steps = gen() - before;
    printf("unmap gen+%llu mapping+%llu events=%s\n", static_cast<unsigned long long>(unmap_steps),
           static_cast<unsigned long long>(events.mapping_changes), events.Take().c_str());
    // Asks about one byte at the start of the hole, the whole MiB below it and the whole MiB above
    // it. A boundary that is off by a byte on either side would change left or right.
    printf("after unmap: hole=%d left=%d right=%d\n", r.IsMapped(base + 0x100000, 1) ? 1 : 0,
           r.IsMapped(base, 0x100000) ? 1 : 0, r.IsMapped(base + 0x200000, 0x100000) ? 1 : 0);

    // Writes: mapped memory reaches both caches, memory in the hole none.
    test::FireInvalidate(base + 0x3000, 0x2000);
    printf("invalidate mapped=%s\n", events.Take().c_str());
    // 16 bytes that lie wholly inside the hole, at 0x800 past its start. The brackets in the
    // output make an empty list of events visible.
    test::FireInvalidate(base + 0x100800, 0x10);
    printf("invalidate hole=[%s]\n", events.Take().c_str());
    // Direct calls, not events through the hooks, so the return values can be seen too. One write
    // is in mapped memory and one in the hole; the events of both and of the read are taken
    // together below.
    const bool fault_mapped = r.InvalidateMemory(base + 0x10, 8, VideoCore::InvalidateGuest);
    const bool fault_hole = r.InvalidateMemory(base + 0x100010, 8, VideoCore::InvalidateGuest);
    const bool read = r.ReadMemory(base + 0x20, 8);
    printf("fault mapped=%d hole=%d read=%d events=%s\n", fault_mapped ? 1 : 0, fault_hole ? 1 : 0,
           read ? 1 : 0, events.Take().c_str());

    // On the split front a fault drains the channel before the caches are
    // touched, unless the front holds the pipeline cache's lock or the
    // memory is not mapped.
    static std::string drains;
    // Static because the hook below is a lambda without captures, which can reach static variables
    // but not the locals of this function. The value is assigned on its own line so that it is set
    // on each call.
    static u64 drain_base = 0;
    drain_base = base;
    // Appends one entry per drain with the offset in the arena, the size, the kind of access and
    // the reason as a number. Nothing is actually drained.
    AmdGpu::CpSplit::g_front_drain = [](u64 address, u64 size, bool is_read, u32 reason) {
        drains += fmt::format("drain(+{:#x},{:#x},{},{}) ", address - drain_base, size,
                              is_read ? "read" : "write", reason);
    };
    // From here this thread counts as the split front. The five calls that follow use different
    // offsets, so an entry in the output can be matched to its call: a write, a read, a write in
    // the hole, a write with the lock flag set, and a write once the front flag is off.
    AmdGpu::CpSplit::t_is_front = true;
    r.InvalidateMemory(base + 0x40, 8, VideoCore::InvalidateGuest);
    r.ReadMemory(base + 0x50, 4);
    r.InvalidateMemory(base + 0x100040, 8, VideoCore::InvalidateGuest);
    AmdGpu::t_front_in_lock = true;
    r.InvalidateMemory(base + 0x60, 8, VideoCore::InvalidateGuest);
    AmdGpu::t_front_in_lock = false;
    AmdGpu::CpSplit::t_is_front = false;
    r.InvalidateMemory(base + 0x70, 8, VideoCore::InvalidateGuest);
    // The hook and the two flags are globals that outlive this block, so they are put back before
    // the map events below.
    AmdGpu::CpSplit::g_front_drain = nullptr;
    // Drops the cache events of the five calls, so that the next Take holds those of the map
    // alone.
    events.Take();
    printf("front %s\n", drains.c_str());

    before = gen();
    // mapping_changes keeps growing from the unmap on, so the map's share has to be taken as a
    // difference.
    const u64 changes = events.mapping_changes;
    // Fills exactly the hole made earlier. If the mapping joins up again, the query over all of
    // kArenaSize below succeeds and whole is 1.
    test::FireMap(base + 0x100000, 0x100000);
    const u64 map_steps = gen() - before;
    const std::string map_events = events.Take();
    printf("map gen+%llu mapping+%llu events=[%s] whole=%d\n",
           static_cast<unsigned long long>(map_steps),
           static_cast<unsigned long long>(events.mapping_changes - changes), map_events.c_str(),
           r.IsMapped(base, kArenaSize) ? 1 : 0);
    before = gen();
    // A map of zero bytes, printed with its generation steps and events to show what an empty
    // range sets off.
    test::FireMap(base, 0);
    const u64 empty_steps = gen() - before;
    printf("empty map gen+%llu events=[%s]\n", static_cast<unsigned long long>(empty_steps),
           events.Take().c_str());

    // Work in flight has to end before the rasterizer it may refer to is destroyed.
    rig.Wait();
    rig.rasterizer.reset();
    // The hooks stay registered with the runner; events now reach nothing.
    before = gen();
    test::FireMap(base + 0x100000, 0x1000);
    test::FireUnmap(base + 0x100000, 0x1000);
    test::FireInvalidate(base, 0x1000);
    // A step here would mean that a hook still acted for the destroyed rasterizer. The recorder is
    // still alive, so a late event to it would show in the list.
    const u64 late_steps = gen() - before;
    printf("after destruction gen+%llu events=[%s]\n", static_cast<unsigned long long>(late_steps),
           events.Take().c_str());
    return 0;
}

// Calls OnSubmit four times and prints the recorded steps after each, so each line belongs to one
// submission. The first two follow each other directly; the last two each come after a pause.
int Submit(Rig& rig) {
    rig.Build();
    Rasterizer& r = *rig.rasterizer;
    RecordingEvents events;
    r.SetCacheEvents(&events);
    // FaultBufferPending returns a reference, so the flag can be raised here. It is printed after
    // the first submission to show whether OnSubmit cleared it, and is not raised again for the
    // later ones.
    r.FaultBufferPending() = true;
    r.OnSubmit();
    printf("first=%s pending=%d\n", events.Take().c_str(), r.FaultBufferPending() ? 1 : 0);
    r.OnSubmit();
    printf("second=%s\n", events.Take().c_str());
    // At least 60 ms pass before the next submission. A step that depends on elapsed time can then
    // appear in the third or fourth line though it is absent from the second, which followed at
    // once.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    r.OnSubmit();
    printf("third=%s\n", events.Take().c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    r.OnSubmit();
    printf("fourth=%s\n", events.Take().c_str());
    rig.Wait();
    return 0;
}

int Sync(Rig& rig) {
    rig.Build();
    Rasterizer& r = *rig.rasterizer;
    VideoCore::Buffer buffer{rig.instance,
                             rig.scheduler,
                             VideoCore::MemoryUsage::DeviceLocal,
                             0,
                             vk::BufferUsageFlagBits::eTransferDst |
                                 vk::BufferUsageFlagBits::eIndirectBuffer,
                             4096};
    // The plain handle is captured by value in the recorded commands, which then need no reference
    // to the buffer object. The buffer itself must still live until the Wait below.
    const vk::Buffer handle = buffer.Handle();
    // Two writes of one buffer with the full barrier between them.
    rig.scheduler.Record(
        [handle](vk::CommandBuffer cmdbuf) { cmdbuf.fillBuffer(handle, 0, 4096, 1); });
    // Both fills write the same 4096 bytes. Without a barrier between them Vulkan gives no order
    // for the two writes.
    r.WaitBarrier();
    rig.scheduler.Record(
        [handle](vk::CommandBuffer cmdbuf) { cmdbuf.fillBuffer(handle, 0, 4096, 2); });
    r.WaitBarrier();
    r.CpSync();
    rig.Wait();

    // A lazy deferral owes a submission until one happens.
    std::atomic<bool> ran{false};
    // Sets ran when the deferred operation runs. The flag is atomic because that happens on
    // another thread, and it is a local, so the function polls for it before returning.
    r.DeferToGpu([&ran] { ran.store(true); }, false);
    const u64 lazy = r.LazyFenceTick();
    // Equality with the current tick means that the deferral waits for a submission that has not
    // been made yet.
    printf("lazy tick=%d\n", lazy == rig.scheduler.CurrentTick() ? 1 : 0);
    // The owed tick is still the current one, so this has to submit: the tick moves on and the
    // lazy tick goes back to 0, which stands for nothing owed.
    r.FlushLazyFences();
    printf("after flush: tick moved=%d cleared=%d\n", rig.scheduler.CurrentTick() != lazy ? 1 : 0,
           r.LazyFenceTick() == 0 ? 1 : 0);
    // Second case: Flush submits the owed tick before the lazy fences are flushed. FlushLazyFences
    // should then clear the debt without a submission of its own.
    r.DeferToGpu([] {}, false);
    const u64 second = r.LazyFenceTick();
    r.Flush();
    const u64 after_flush = rig.scheduler.CurrentTick();
    r.FlushLazyFences();
    // Two conditions in one figure: the tick did not move since Flush, and Flush had itself moved
    // it past the owed tick. Without the second, a Flush that did nothing would also pass.
    printf("already submitted: no submit=%d cleared=%d\n",
           rig.scheduler.CurrentTick() == after_flush && second != after_flush ? 1 : 0,
           r.LazyFenceTick() == 0 ? 1 : 0);
    rig.Wait();
    // The priority operations run on the scheduler's pending-operation
    // thread once the GPU has passed their tick.
    for (long i = 0;
         i < testing_support::kEventBound / std::chrono::milliseconds(10) && !ran.load(); ++i) {
        // Polls every 10 ms and stops as soon as ran is set. The number of rounds is kEventBound
        // divided by 10 ms, so a deferral that never runs ends in "deferred ran=0" and not in a
        // hang.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    printf("deferred ran=%d\n", ran.load() ? 1 : 0);
    return 0;
}

// The A2 stretch services: the texel sync records one barrier after a
// shader write and nothing once the range was read at every stage; hostile
// ranges are refused without a recording.
int A2(Rig& rig) {
    // Prepares a written buffer range first, then compares the buffer's barrier state around each
    // texel sync, and last tries ranges that are empty, null, unmapped or too long.
    rig.Build();
    Rasterizer& r = *rig.rasterizer;
    const u64 address = rig.arena.base + 0x1000;
    const auto [buffer, offset] = r.GetBufferCache().ObtainBuffer(address, 256, true, false);
    // Nothing below can run without the buffer, so the mode ends with 1, which differs from the 2
    // given for an unknown mode.
    if (buffer == nullptr) {
        printf("no buffer\n");
        return 1;
    }
    // The range is written (by a fill, entered in the buffer's state as the
    // transfer write it is, so that the barriers after it cover it).
    if (const auto barrier = buffer->GetBarrier(u64{VK_ACCESS_2_TRANSFER_WRITE_BIT},
                                                VK_PIPELINE_STAGE_2_TRANSFER_BIT, 0)) {
        // The barrier is copied out of the optional into the lambda, so the recorded command does
        // not refer to a variable that ends with this if.
        rig.scheduler.Record([barrier = *barrier](vk::CommandBuffer cmdbuf) {
            cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, {}, barrier, {}});
        });
    }
    const u64 handle = reinterpret_cast<u64>(static_cast<VkBuffer>(buffer->Handle()));
    rig.scheduler.Record([handle](vk::CommandBuffer cmdbuf) {
        cmdbuf.fillBuffer(vk::Buffer{reinterpret_cast<VkBuffer>(handle)}, 0, 256, 7);
    });
    // The scheduler records directly here, so a recorded barrier shows as
    // the buffer's barrier state moving to the read.
    auto state = buffer->CurrentBarrierState();
    // The state was saved just before this call. A difference afterwards prints recorded=1.
    const bool first = r.A2SyncTexel(address, 256);
    printf("first sync=%d recorded=%d\n", first ? 1 : 0,
           VideoCore::Buffer::SameBarrierState(state, buffer->CurrentBarrierState()) ? 0 : 1);
    // Saved again, since a comparison with the state before the first sync would show that sync's
    // change and not the second one's.
    state = buffer->CurrentBarrierState();
    const bool second = r.A2SyncTexel(address, 256);
    printf("second sync=%d recorded=%d\n", second ? 1 : 0,
           VideoCore::Buffer::SameBarrierState(state, buffer->CurrentBarrierState()) ? 0 : 1);
    // The refused ranges are judged by the scheduler's count of recordings, because they name no
    // range whose buffer state could be compared. The first of them starts 1 MiB past the end of
    // the arena.
    u64 before = rig.scheduler.RecordedCount();
    const bool unmapped = r.A2SyncTexel(rig.arena.base + kArenaSize + 0x100000, 64);
    const bool empty = r.A2SyncTexel(address, 0);
    const bool null_address = r.A2SyncTexel(0, 64);
    // The flags are inverted: a sync that returned false prints 1 for refused. The last figure is
    // the number of recordings made by the three calls together.
    printf("refused unmapped=%d empty=%d null=%d recorded=%llu\n", unmapped ? 0 : 1, empty ? 0 : 1,
           null_address ? 0 : 1,
           static_cast<unsigned long long>(rig.scheduler.RecordedCount() - before));
    // An 8 GiB request over mapped memory is clamped to the mapping.
    printf("huge=%d\n", r.A2SyncTexel(address, u64{1} << 33) ? 1 : 0);
    // A range whose end is not mapped: the mapped part.
    const bool clamped = r.A2SyncTexel(rig.arena.base + kArenaSize - 4096, 1u << 20);
    // The request started 4096 bytes before the end of the arena and asked for 1 MiB, so just 4096
    // of its 1048576 bytes lie inside.
    printf("clamped=%d\n", clamped ? 1 : 0);
    r.A2GlobalBarrier();
    // An empty list of images, the edge case of the check below.
    const std::vector<Common::SlotId> none;
    printf("images safe=%d occlusion open=%d\n", r.A2ImagesSafe(none) ? 1 : 0,
           r.A2OcclusionOpen() ? 1 : 0);
    r.A2EndStretch();
    rig.Wait();
    printf("done\n");
    return 0;
}

int Markers(Rig& rig) {
    rig.Build();
    Rasterizer& r = *rig.rasterizer;
    // Opens two nested labels, one with each value of the flag, and adds a coloured one inside
    // them, so the faulty barrier is recorded while both are open.
    r.ScopeMarkerBegin("gfx:7:9", false);
    r.ScopeMarkerBegin("GuestPass", true);
    r.ScopedMarkerInsertColor("Tint", 0xFF0000FF, true);
    {
        // A barrier whose access mask the source stage cannot perform: the
        // validation layer reports it with the open labels.
        auto borrow = rig.scheduler.BorrowCommandBuffer();
        const vk::MemoryBarrier barrier{vk::AccessFlagBits::eShaderWrite,
                                        vk::AccessFlagBits::eShaderRead};
        (*borrow).pipelineBarrier(vk::PipelineStageFlagBits::eTopOfPipe,
                                  vk::PipelineStageFlagBits::eComputeShader, {}, barrier, {}, {});
    }
    // The labels close in reverse order, each with the flag it was opened with: true for
    // GuestPass, then false for gfx:7:9. The barrier has been recorded by now, and "after" is
    // inserted when both are closed.
    r.ScopeMarkerEnd(true);
    r.ScopeMarkerEnd(false);
    r.ScopedMarkerInsert("after", false);
    rig.Wait();
    printf("markers done\n");
    return 0;
}

// One triangle made from the vertex index alone, so no vertex buffer is bound. Its corners
// (-1,-1), (3,-1) and (-1,3) cover the whole clip square, so clipping leaves exactly the viewport
// filled, and the white area in the image is the viewport itself.
constexpr const char* kVertex = R"(#version 450
void main() {
    vec2 corners[3] = vec2[](vec2(-1.0, -1.0), vec2(3.0, -1.0), vec2(-1.0, 3.0));
    gl_Position = vec4(corners[gl_VertexIndex], 0.5, 1.0);
}
)";
// All four channels are 1, which reads back as 255 and stands apart from the cleared 0 in colour
// and alpha alike.
constexpr const char* kFragment = R"(#version 450
layout(location = 0) out vec4 colour;
void main() { colour = vec4(1.0); }
)";

// Writes guest registers, lets the rasterizer turn them into dynamic state, draws with a pipeline
// built by hand and counts the pixels that were hit. The expected rectangle is worked out
// separately from the same scale and offset, so a mistake in the translation shows in the counts.
int Viewport(Rig& rig) {
    rig.Build();
    Rasterizer& r = *rig.rasterizer;
    const Vulkan::Instance& instance = rig.instance;
    const vk::Device device = instance.GetDevice();
    constexpr u32 kSize = 64;

    // The registers: one viewport (scale 8 x 4 around 24, 40), DX clip
    // space, scissors wide open on a 64 x 64 screen.
    AmdGpu::Regs& regs = rig.liverpool.regs;
    // Clears every register first, so that the result depends only on those set below.
    std::fill_n(regs.WritableWords(), AmdGpu::kNumRegs, 0);
    // The registers are 32-bit words. Float values are stored by their bit pattern; a plain
    // conversion would turn 8.0 into the integer 8.
    const auto f = [](float v) { return std::bit_cast<u32>(v); };
    // Two 16-bit halves, x in the low one and y in the high one: 64 in both gives 0x00400040.
    regs[R::PaScScreenScissorBr] = kSize | kSize << 16;
    regs[R::PaScWindowScissorBr] = 0x7FFF | 0x7FFF << 16;
    regs[R::PaScGenericScissorBr] = 0x7FFF | 0x7FFF << 16;
    regs[R::PaClVteCntl] = 0x3F;
    regs[R::PaClClipCntl] = 1u << 19;
    regs[R::VgtPrimitiveType] = 4;
    regs[R::PaSuLineCntl] = 8;
    const float xs = 8, xo = 24, ys = 4, yo = 40;
    // Six words in a row: x scale, x offset, y scale, y offset, then 1.0 and 0.0 for depth.
    regs[R::PaClVport0XScale] = f(xs);
    regs[R::PaClVport0XScale + 1] = f(xo);
    regs[R::PaClVport0XScale + 2] = f(ys);
    regs[R::PaClVport0XScale + 3] = f(yo);
    regs[R::PaClVport0XScale + 4] = f(1.0f);
    regs[R::PaClVport0XScale + 5] = f(0.0f);
    // Where the CPU puts the pixels: [xo - xs, xo + xs) x [yo - ys, yo + ys).
    const u32 left = static_cast<u32>(xo - xs), right = static_cast<u32>(xo + xs);
    // With the values above, x runs from 16 to 32 and y from 36 to 44, upper ends excluded. That
    // is 16 x 8 = 128 pixels inside and 4096 - 128 = 3968 outside.
    const u32 top = static_cast<u32>(yo - ys), bottom = static_cast<u32>(yo + ys);

    // Host-readable memory for the whole image: 64 x 64 pixels of 4 bytes, 16384 bytes.
    VideoCore::Buffer readback{instance,
                               rig.scheduler,
                               VideoCore::MemoryUsage::Download,
                               0,
                               vk::BufferUsageFlagBits::eTransferDst,
                               kSize * kSize * 4};
    const vk::ImageCreateInfo image_info{{},
                                         vk::ImageType::e2D,
                                         vk::Format::eR8G8B8A8Unorm,
                                         {kSize, kSize, 1},
                                         1,
                                         1,
                                         vk::SampleCountFlagBits::e1,
                                         vk::ImageTiling::eOptimal,
                                         vk::ImageUsageFlagBits::eColorAttachment |
                                             vk::ImageUsageFlagBits::eTransferSrc};
    vk::UniqueImage image = device.createImageUnique(image_info).value;
    const vk::MemoryRequirements needs = device.getImageMemoryRequirements(*image);
    const auto props = instance.GetPhysicalDevice().getMemoryProperties();
    u32 type = 0;
    // Bit i of memoryTypeBits tells whether type i may back the image. The loop stops at the first
    // type that is both allowed and device local: for bits 0b110 with types 0 and 1 device local,
    // that is type 1.
    while (type < props.memoryTypeCount &&
           !((needs.memoryTypeBits >> type) & 1 &&
             props.memoryTypes[type].propertyFlags & vk::MemoryPropertyFlagBits::eDeviceLocal)) {
        ++type;
    }
    vk::UniqueDeviceMemory memory = device.allocateMemoryUnique({needs.size, type}).value;
    // Vulkan requires an image to have its memory bound before a view of it is created, so this
    // comes before the view.
    static_cast<void>(device.bindImageMemory(*image, *memory, 0));
    vk::UniqueImageView view =
        device
            .createImageViewUnique({{},
                                    *image,
                                    vk::ImageViewType::e2D,
                                    vk::Format::eR8G8B8A8Unorm,
                                    {},
                                    {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}})
            .value;

    const vk::ShaderModule vs =
        Vulkan::Compile(kVertex, vk::ShaderStageFlagBits::eVertex, device, {});
    const vk::ShaderModule fs =
        Vulkan::Compile(kFragment, vk::ShaderStageFlagBits::eFragment, device, {});
    vk::UniquePipelineLayout layout = device.createPipelineLayoutUnique({}).value;
    // The feature is looked at only when the extension is supported. Both are needed before the
    // colour write mask may be declared as dynamic state.
    const bool write_mask = instance.IsDynamicState3Supported() &&
                            instance.GetDynamicState3Features().extendedDynamicState3ColorWriteMask;
    // The list the pipeline declares is fitted to what the device supports. The vector has to live
    // until the pipeline is created, since the create info below only points into it.
    const auto states = Vulkan::GraphicsDynamicStates(
        {.depth_bounds = instance.GetFeatures().depthBounds == VK_TRUE,
         .color_write_mask = write_mask});
    const vk::PipelineDynamicStateCreateInfo dynamic{
        {}, static_cast<u32>(states.size()), states.data()};
    const std::array stages{
        vk::PipelineShaderStageCreateInfo{{}, vk::ShaderStageFlagBits::eVertex, vs, "main"},
        vk::PipelineShaderStageCreateInfo{{}, vk::ShaderStageFlagBits::eFragment, fs, "main"}};
    // No bindings and no attributes, as the vertex shader makes its positions itself.
    const vk::PipelineVertexInputStateCreateInfo vertex_input{};
    const vk::PipelineInputAssemblyStateCreateInfo assembly{{},
                                                            vk::PrimitiveTopology::eTriangleList};
    // Left empty because the viewport and scissor come from the registers through the dynamic
    // state, which is what this mode tests.
    const vk::PipelineViewportStateCreateInfo viewport_state{};
    const vk::PipelineRasterizationStateCreateInfo raster{
        {}, false, false, vk::PolygonMode::eFill, {}, vk::FrontFace::eCounterClockwise, false, 0,
        0,  0,     1.0f};
    const vk::PipelineMultisampleStateCreateInfo multisample{};
    const vk::PipelineDepthStencilStateCreateInfo depth{};
    // Blending is off and all four channels are written, so the shader's output reaches the image
    // unchanged.
    const vk::PipelineColorBlendAttachmentState attachment{
        false, {}, {}, {}, {}, {}, {}, vk::ColorComponentFlags{0xF}};
    const vk::PipelineColorBlendStateCreateInfo blend{{}, false, {}, 1, &attachment};
    const vk::Format format = vk::Format::eR8G8B8A8Unorm;
    // The pipeline is made for dynamic rendering and names no render pass. It gives the attachment
    // format here, which must match that of the view used in beginRendering.
    const vk::PipelineRenderingCreateInfo rendering{0, 1, &format};
    const vk::GraphicsPipelineCreateInfo pipeline_info{{},
                                                       stages,
                                                       &vertex_input,
                                                       &assembly,
                                                       nullptr,
                                                       &viewport_state,
                                                       &raster,
                                                       &multisample,
                                                       &depth,
                                                       &blend,
                                                       &dynamic,
                                                       *layout,
                                                       {},
                                                       0,
                                                       {},
                                                       0,
                                                       &rendering};
    vk::UniquePipeline pipeline =
        std::move(device.createGraphicsPipelineUnique({}, pipeline_info).value);

    // Every state the pipeline declares is recorded by the commit: all
    // marked dirty, then the registers' values stored.
    Vulkan::DynamicState& tracked = rig.scheduler.GetDynamicState();
    // Sets every bit but FeedbackLoop. A state whose bit stayed clear would not be recorded, and
    // the draw would run with a declared dynamic state that was never set.
    tracked.dirty = ~0u & ~Vulkan::DynamicState::Bit::FeedbackLoop;
    const vk::Image target = *image;
    const vk::ImageView target_view = *view;
    const vk::Pipeline handle = *pipeline;
    // The lambda holds copies of the plain handles. It leaves rendering open on purpose: the
    // state, the draw and the endRendering follow in the borrowed command buffer.
    rig.scheduler.Record([target, target_view, handle](vk::CommandBuffer cmdbuf) {
        // Starting from the undefined layout discards the old contents, which is fine because the
        // attachment is cleared on load.
        const vk::ImageMemoryBarrier to_target{{},
                                               vk::AccessFlagBits::eColorAttachmentWrite,
                                               vk::ImageLayout::eUndefined,
                                               vk::ImageLayout::eColorAttachmentOptimal,
                                               VK_QUEUE_FAMILY_IGNORED,
                                               VK_QUEUE_FAMILY_IGNORED,
                                               target,
                                               {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
        cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eTopOfPipe,
                               vk::PipelineStageFlagBits::eColorAttachmentOutput, {}, {}, {},
                               to_target);
        // The clear to zero in all channels is what the outside check relies on: a pixel that the
        // draw does not touch reads back as 0.
        const vk::RenderingAttachmentInfo colour{target_view,
                                                 vk::ImageLayout::eColorAttachmentOptimal,
                                                 {},
                                                 {},
                                                 {},
                                                 vk::AttachmentLoadOp::eClear,
                                                 vk::AttachmentStoreOp::eStore,
                                                 vk::ClearColorValue{0.0f, 0.0f, 0.0f, 0.0f}};
        cmdbuf.beginRendering({{}, {{0, 0}, {kSize, kSize}}, 1, 0, 1, &colour});
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, handle);
    });
    // Stores the register values in the tracked state. This must come before the commit below,
    // which records them.
    r.UpdateDynamicState(nullptr, false, false);
    {
        auto borrow = rig.scheduler.BorrowCommandBuffer();
        // Has to stand between binding the pipeline and the draw, because Vulkan needs the
        // declared dynamic states set when the draw is recorded.
        rig.scheduler.CommitDynamicState();
        (*borrow).draw(3, 1, 0, 0);
        (*borrow).endRendering();
        // Recorded after endRendering, as an image cannot change layout inside a rendering
        // instance. It makes the colour writes available to the copy and moves the image to the
        // layout the copy names.
        const vk::ImageMemoryBarrier to_copy{vk::AccessFlagBits::eColorAttachmentWrite,
                                             vk::AccessFlagBits::eTransferRead,
                                             vk::ImageLayout::eColorAttachmentOptimal,
                                             vk::ImageLayout::eTransferSrcOptimal,
                                             VK_QUEUE_FAMILY_IGNORED,
                                             VK_QUEUE_FAMILY_IGNORED,
                                             target,
                                             {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
        (*borrow).pipelineBarrier(vk::PipelineStageFlagBits::eColorAttachmentOutput,
                                  vk::PipelineStageFlagBits::eTransfer, {}, {}, {}, to_copy);
        // A row length and image height of 0 mean tightly packed rows, which the index computation
        // in the check loop depends on.
        const vk::BufferImageCopy region{
            0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1}, {0, 0, 0}, {kSize, kSize, 1}};
        (*borrow).copyImageToBuffer(target, vk::ImageLayout::eTransferSrcOptimal, readback.Handle(),
                                    region);
        // Makes the copied bytes visible to host reads. Waiting for the GPU alone does not give
        // that guarantee in Vulkan.
        const vk::BufferMemoryBarrier to_host{vk::AccessFlagBits::eTransferWrite,
                                              vk::AccessFlagBits::eHostRead,
                                              VK_QUEUE_FAMILY_IGNORED,
                                              VK_QUEUE_FAMILY_IGNORED,
                                              readback.Handle(),
                                              0,
                                              VK_WHOLE_SIZE};
        (*borrow).pipelineBarrier(vk::PipelineStageFlagBits::eTransfer,
                                  vk::PipelineStageFlagBits::eHost, {}, {}, to_host, {});
    }
    rig.Wait();
    u32 inside_white = 0, inside = 0, outside_black = 0, outside = 0;
    const u8* pixels = readback.MappedData();
    for (u32 y = 0; y < kSize; ++y) {
        for (u32 x = 0; x < kSize; ++x) {
            // Four bytes per pixel in rows of 64: pixel (16, 36), the first one inside, starts at
            // byte (36 * 64 + 16) * 4 = 9280.
            const u8* p = pixels + (y * kSize + x) * 4;
            const bool in = x >= left && x < right && y >= top && y < bottom;
            if (in) {
                ++inside;
                // Red and alpha stand for the whole pixel, since the shader and the clear each
                // give all four channels one value.
                inside_white += p[0] == 255 && p[3] == 255 ? 1 : 0;
            } else {
                ++outside;
                outside_black += p[0] == 0 && p[3] == 0 ? 1 : 0;
            }
        }
    }
    printf("viewport=%g,%g,%g,%g\n", tracked.viewports[0].x, tracked.viewports[0].y,
           tracked.viewports[0].width, tracked.viewports[0].height);
    // Totals are printed beside the hits, so a wrong expected rectangle shows as well as a wrong
    // pixel. A full match is 128/128 and 3968/3968.
    printf("inside white=%u/%u outside black=%u/%u\n", inside_white, inside, outside_black,
           outside);
    // Compile returned plain handles, unlike the unique objects above, so the modules are
    // destroyed by hand. Vulkan allows that once the pipeline has been created.
    device.destroyShaderModule(vs);
    device.destroyShaderModule(fs);
    return 0;
}

// A segment record of three members whose draw records carry no stages and
// no vertex inputs (the head names no pipeline).
std::vector<u8> SegmentRecord(u32 head_stages) {
    AmdGpu::NativeSegment seg;
    seg.id = 5;
    seg.members = 3;
    seg.index_size = 2;
    // The three members below start at 0x1000, 0x1020 and 0x1040, all between this low and high
    // bound.
    seg.index_low = 0x1000;
    seg.index_high = 0x1100;
    seg.material_count = 1;
    seg.range_first = 0;
    seg.range_length = 3;
    for (u32 j = 0; j < 3; ++j) {
        AmdGpu::CpSplit::DrawRecordHead head{};
        // Just the first member's head takes the caller's stage count, which lets Segment build a
        // record whose head claims too many stages while the rest stays well formed.
        head.stage_count = j == 0 ? head_stages : 0;
        head.segment_id = 5;
        head.segment_member = j;
        // Each head starts on a 16-byte boundary. The resize that follows fills any gap with zeros
        // and may move the storage, so positions are kept as offsets and not as pointers.
        const u64 offset = AmdGpu::SegRecord::Align16(seg.records.size());
        seg.records.resize(offset + sizeof(head));
        std::memcpy(seg.records.data() + offset, &head, sizeof(head));
        // Notes where this member's head lies and counts it, so records_kept ends at 3, the same
        // as members.
        seg.record_offset[seg.records_kept++] = static_cast<u32>(offset);
        seg.member[j] = {0x1000 + 0x20 * j, 3, 1, (1u << 24) | j, 0};
    }
    // The size is asked for after the members are filled in, and the buffer is made that large
    // before the record is written into it.
    std::vector<u8> bytes(AmdGpu::NativeSegRecordBytes(seg));
    AmdGpu::NativeSegWriteRecord(seg, bytes.data());
    return bytes;
}

// Evaluates a good record and reads materials through it, then enters and leaves the segment
// context, and last passes records that must be refused. The order matters, as the context and the
// material reads refer to the latest evaluation.
int Segment(Rig& rig) {
    rig.Build();
    Rasterizer& r = *rig.rasterizer;
    const std::vector<u8> record = SegmentRecord(0);
    // The member heads start at a fixed offset in the record. The second lies one head further,
    // rounded up to 16 bytes as in SegmentRecord.
    const u8* head = record.data() + AmdGpu::SegRecord::MemberRecords;
    const u8* second = head + AmdGpu::SegRecord::Align16(sizeof(AmdGpu::CpSplit::DrawRecordHead));
    printf("evaluate=%u\n", r.NativeSegEvaluate(record.data(), record.size(), head));
    // The record has one material, so slot 7 is past its count. The third call uses valid slot 0
    // but a position just past the record's end.
    printf("material in range=%d slot 7=%d outside=%d\n",
           r.NativeSegReadMaterial(0, second) ? 1 : 0, r.NativeSegReadMaterial(7, second) ? 1 : 0,
           r.NativeSegReadMaterial(0, record.data() + record.size()) ? 1 : 0);
    // The context takes only the record evaluated last; the result word is
    // 0 (not replayed) when nothing replayed it.
    r.NativeSegEnter(record.data() + 16, 2, 1);
    // The pointer entered was 16 bytes into the record, not its start, so it does not match the
    // one evaluated.
    printf("other record leave=%u\n", r.NativeSegLeave());
    // Evaluated afresh so that the record entered next is again the latest one. This time the
    // start pointer is passed, and the context should be taken.
    r.NativeSegEvaluate(record.data(), record.size(), head);
    r.NativeSegEnter(record.data(), 2, 1);
    r.NativeSegRemaining(1);
    printf("leave=%u\n", r.NativeSegLeave());
    // Short records, a head outside the record and a head claiming more
    // stages than a draw has are refused without reading past the record.
    printf("short=%u\n", r.NativeSegEvaluate(record.data(), 100, head));
    // The head pointer is one past the last byte, the nearest position outside. The length given
    // is the true one, so just the position of the head is at fault.
    printf("head outside=%u\n",
           r.NativeSegEvaluate(record.data(), record.size(), record.data() + record.size()));
    // The same record but with 200 stages claimed by the first head, while its bytes end as
    // before. Trusting the count would lead to reads past the record.
    const std::vector<u8> malformed = SegmentRecord(200);
    printf("malformed head=%u\n",
           r.NativeSegEvaluate(malformed.data(), malformed.size(),
                               malformed.data() + AmdGpu::SegRecord::MemberRecords));
    // A slot and position that belong to the good record, asked again after the refusals, to show
    // what they left behind for material reads.
    printf("material after refusal=%d\n", r.NativeSegReadMaterial(0, second) ? 1 : 0);
    rig.Wait();
    printf("done\n");
    return 0;
}

} // namespace

TOVI_PROBE_MAIN(vk_rasterizer_probe) {
    vk_probe::ProbeMain(argc, argv, "Tovi rasterizer probe",
                        [](const Vulkan::Instance& instance, const std::string& mode) {
                            // One rig per run, made before the mode is looked at and destroyed
                            // after the mode's function returns. The function's result becomes the
                            // lambda's result.
                            Rig rig{instance};
                            if (mode == "construct") {
                                return Construct(rig);
                            } else if (mode == "hooks") {
                                return Hooks(rig);
                            } else if (mode == "submit") {
                                return Submit(rig);
                            } else if (mode == "sync") {
                                return Sync(rig);
                            } else if (mode == "a2") {
                                return A2(rig);
                            } else if (mode == "markers") {
                                return Markers(rig);
                            } else if (mode == "viewport") {
                                return Viewport(rig);
                            } else if (mode == "segment") {
                                return Segment(rig);
                            }
                            // An unknown mode name gives 2, so it can be told apart from the 0 of
                            // a finished mode and the 1 of a2 without a buffer.
                            return 2;
                        });
}

} // namespace vk_rasterizer_probe
