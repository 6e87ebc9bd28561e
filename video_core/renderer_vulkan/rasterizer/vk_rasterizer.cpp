// Construction and destruction of the rasterizer and its shared caches, the
// submission hooks and GPU synchronisation, debug markers and the register
// scan.
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cctype>
#include <unordered_set>

#include "common/emulator_settings.h"
#include "common/logging/log.h"
#include "common/switches.h"
#include "common/frame_pacing.h"
#include "core/startup_switches.h"
#include "shader_recompiler/ir/info.h"
#include "video_core/amdgpu/defs/guest_memory.h"
#include "video_core/amdgpu/lean/lean_front.h"
#include "video_core/amdgpu/cp/liverpool.h"
#include "video_core/amdgpu/diagnostics/split_back_stats.h"
#include "video_core/buffer_cache/lanes/lane_war.h"
#include "video_core/buffer_cache/lanes/lane_write_census.h"
#include "video_core/buffer_cache/cache/fault_manager.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_lane_census.h"
#include "video_core/renderer_vulkan/rasterizer/vk_lean_services.h"
#include "video_core/renderer_vulkan/rasterizer/vk_occlusion.h"
#include "video_core/renderer_vulkan/persistence/vk_pipeline_store.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Vulkan {

namespace {

// TOVI_NULL_GPU by the environment-flag rule, read once.
bool NullGpu() {
    static const bool on = ToviEnvFlag("TOVI_NULL_GPU", false);
    return on;
}

// TOVI_VK_MARKERS, read once into one flag for the game's markers and one
// for the labels the renderer adds itself.
bool MarkersOn(bool from_guest) {
    static const bool guest = ToviEnvFlag("TOVI_VK_MARKERS", false);
    static const bool host = ToviEnvFlag("TOVI_VK_MARKERS", false);
    return from_guest ? guest : host;
}

} // namespace

// Cuts the text at its commas and reads each piece as hexadecimal, with or without a 0x prefix. A
// piece that is empty, starts with a non-hex character or has anything after its digits is dropped
// without a message: "0x10,zz,20" gives 16 and 32. Null text gives an empty list, and a number too
// large for 64 bits comes out as all ones.
std::vector<u64> ParseHexPieces(const char* text) {
    std::vector<u64> numbers;
    if (text == nullptr) {
        return numbers;
    }
    std::string_view rest{text};
    while (true) {
        const size_t comma = rest.find(',');
        // strtoull needs a terminated string, which a view into the middle of the text does not
        // have, so the piece is copied. With no comma left, the copy takes the whole rest.
        std::string piece{rest.substr(0, comma)};
        const char* digits = piece.c_str();
        if (piece.size() > 2 && piece[0] == '0' && (piece[1] == 'x' || piece[1] == 'X')) {
            digits += 2;
        }
        // strtoull by itself would accept leading blanks and a sign; asking for a hex digit first
        // turns those pieces away. The cast is needed because isxdigit is undefined for a negative
        // char.
        if (*digits != '\0' && std::isxdigit(static_cast<unsigned char>(*digits))) {
            char* end = nullptr;
            const u64 number = std::strtoull(digits, &end, 16);
            if (end != nullptr && *end == '\0') {
                numbers.push_back(number);
            }
        }
        if (comma == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(comma + 1);
    }
    return numbers;
}

// --- shared caches -------------------------------------------------------------

Rasterizer::Shared::Shared(Rasterizer* main, const Instance& instance, Scheduler& scheduler,
                           AmdGpu::Liverpool* liverpool)
    : native_bindings{NativeBindings::Create(instance, scheduler)},
      page_manager{std::make_unique<VideoCore::PageManager>(main)},
      buffer_cache{instance, scheduler, liverpool, &texture_cache, *page_manager},
      image_buffers{instance, scheduler, buffer_cache}, texture_cache{instance, scheduler,
                                                                      liverpool, image_buffers,
                                                                      *page_manager},
      pipeline_cache{instance, scheduler, liverpool, ProgramCacheOptions::FromEnvironment(),
                     &ProcessPersistence()},
      scheduler{scheduler} {}

// The caches are built from the page manager, so member order alone would let it go after them. It
// is therefore reset by hand here, once the scheduler has finished.
Rasterizer::Shared::~Shared() {
    // Work already recorded with the caches completes first (uploads
    // reconcile page protection when they run). Then the page manager opens
    // every page it protected and stops answering faults, before any cache
    // goes: a guest write that lands meanwhile finds its page open instead
    // of faulting into a cache being destroyed.
    scheduler.Finish();
    page_manager.reset();
}

// Only the download side gets a ring of its own here. Uploads go through StagingBuffer, which
// hands out the buffer cache's stream ring, so image and buffer uploads share that space.
Rasterizer::Shared::ImageBuffers::ImageBuffers(const Instance& instance, Scheduler& scheduler,
                                               VideoCore::BufferCache& cache_)
    : cache{cache_}, download{instance, scheduler, VideoCore::MemoryUsage::Download,
                              kDownloadSize} {}

std::pair<VideoCore::Buffer*, u32>
Rasterizer::Shared::ImageBuffers::ObtainBufferForImage(u64 address, u32 size) {
    return cache.ObtainBufferForImage(address, size);
}
VideoCore::StreamBuffer& Rasterizer::Shared::ImageBuffers::StagingBuffer() {
    return cache.StreamRing();
}
VideoCore::StreamBuffer& Rasterizer::Shared::ImageBuffers::DownloadBuffer() {
    return download;
}
void Rasterizer::Shared::ImageBuffers::PrepareGuestWrite(u64 address, u64 size) {
    cache.InvalidateMemory(address, size, VideoCore::InvalidateCommandProcessor);
}
void Rasterizer::Shared::ImageBuffers::WriteBackBuffers(u64 address, u64 size) {
    cache.ReadMemory(address, size, false, false);
}

// --- construction ----------------------------------------------------------------

Rasterizer::Rasterizer(const Instance& instance_, Scheduler& scheduler_,
                       AmdGpu::Liverpool* liverpool_, RouteInstaller install_route)
    : instance{instance_}, scheduler{scheduler_}, shared_owner{std::make_unique<Shared>(
                                                      this, instance_, scheduler_, liverpool_)},
      shared{shared_owner.get()}, page_manager{*shared->page_manager},
      buffer_cache{shared->buffer_cache}, texture_cache{shared->texture_cache},
      mapped_ranges{shared->mapped_ranges}, pipeline_cache{shared->pipeline_cache} {
    // Comes first because the steps below use what it sets: the liverpool member, the memory
    // manager, the binder and the draw switches.
    BindShared(*shared, liverpool_);
    // Has to run before the front is installed, since InstallNativeSegFront takes the native_pt_on
    // decided here.
    ReadNativeModes();
    // With no command processor, or with the null GPU, no route, front or hook is installed. The
    // rest of the construction still runs, so the memory manager has a rasterizer to report its
    // mappings to.
    if (liverpool != nullptr && !NullGpu()) {
        liverpool->SetRasterizer(this);
        // Before the lean front and its services: the front keeps the
        // route's shut-down, and the close reports keep their order.
        if (install_route != nullptr) {
            install_route(*this, *liverpool);
        }
        AmdGpu::Lean::InstallFront();
        InstallNativeRecHooks(*this);
        InstallNativeSegFront(native_pt_on);
        InstallLeanServices(*this);
    }
    // The runner reports every existing mapping before this returns, so the
    // mapped ranges are complete from here on.
    memory->SetRasterizer(this);
    BuildOcclusionQueries();
    // Descriptor writes, unless the descriptor heaps bind every pipeline
    // (their bindings were made with the shared caches).
    legacy_writes = shared->native_bindings == nullptr;
    // Needs legacy_writes from the line above, as both the draw repeat and the texture bind memo
    // are turned off with native bindings. The binder is told the memo mode only after this has
    // settled it.
    ReadMemoSwitches();
    binder->SetTexMemoMode(tex_bind_memo_mode);
    // Stays last: the worker copies the descriptor mode, the memo settings and the native flags
    // from this instance, and would copy defaults if it were built earlier.
    MaybeBuildWorker();
}

// The worker borrows the main instance's shared caches and leaves shared_owner null, which is how
// the destructor tells the two apart. It installs no hooks, does not register with the memory
// manager and copies the native flags instead of calling ReadNativeModes, which in mode 1 would
// create and publish a second set of rings.
Rasterizer::Rasterizer(Rasterizer& main, WorkerTag)
    : instance{main.instance}, scheduler{main.scheduler}, shared{main.shared},
      page_manager{main.page_manager}, buffer_cache{main.buffer_cache},
      texture_cache{main.texture_cache}, mapped_ranges{main.mapped_ranges},
      pipeline_cache{main.pipeline_cache} {
    // This reads the draw switches afresh, without the correction ReadMemoSwitches makes to
    // draw_repeat. None is needed, because that correction applies with native bindings and
    // MaybeBuildWorker builds no worker then.
    BindShared(*shared, main.liverpool);
    legacy_writes = main.legacy_writes;
    bind_memo_stats = main.bind_memo_stats;
    tex_bind_memo_mode = main.tex_bind_memo_mode;
    binder->SetTexMemoMode(tex_bind_memo_mode);
    native_pt_on = main.native_pt_on;
    native_pt_compare = main.native_pt_compare;
    native_seg_on = main.native_seg_on;
}

// Shared by both constructors. Each instance gets a binder of its own, while the caches behind it
// are common to both.
void Rasterizer::BindShared(Shared& shared_, AmdGpu::Liverpool* liverpool_) {
    liverpool = liverpool_;
    memory = Core::Memory();
    // This is the address of the owning slot, not of a tracker: BuildOcclusionQueries fills the
    // slot later, and an instance bound to the same shared state then sees the tracker through it.
    occlusion_queries = &shared_.occlusion_queries;
    fault_buffer_pending = &shared_.fault_buffer_pending;
    events = &shared_.forward;
    binder = std::make_unique<ResourceBinder>(
        ResourceBinder::Services{&instance, &scheduler, &buffer_cache, &texture_cache, &Registers(),
                                 nullptr, &shared_.mapping_epoch});
    device_facts = DeviceFactsOf(instance);
    ReadDrawSwitches();
}

void Rasterizer::ReadNativeModes() {
    const int gpu_mode = AmdGpu::NativeRec::g_gpu_mode;
    // Modes 1 and 3 both count as direct for the flags below, but only mode 1 creates rings in
    // this instance.
    const bool gpu_direct = gpu_mode == 1 || gpu_mode == 3;
    // The GPU ring allocations of the direct path come with that path; in
    // mode 1 this instance owns them.
    if (gpu_mode == 1 && !NullGpu()) {
        native_gpu_rings = std::make_unique<NativeGpuRings>(
            instance.GetDevice(), instance.GetPhysicalDevice(),
            instance.IsExternalMemoryHostSupported(),
            Shader::g_native_seg != 0 && Shader::g_native_pt != 0 &&
                instance.GetVk12Features().bufferDeviceAddress);
        // Publish receives a plain pointer; ownership stays with native_gpu_rings.
        NativeGpuRings::Publish(native_gpu_rings.get());
    }
    // Both flags need a direct mode as well as the switch. With g_native_pt at 2, GPU mode 3 turns
    // on the path and its compare, while GPU mode 2 leaves both off and the log line says so.
    native_pt_on = Shader::g_native_pt != 0 && gpu_direct;
    native_pt_compare = Shader::g_native_pt == 2 && gpu_direct;
    if (Shader::g_native_pt != 0) {
        LOG_INFO(Render_Vulkan, "NativePt: mode {}{}", Shader::g_native_pt,
                 native_pt_on ? "" : " (needs ORVANE_NATIVE_GPU_DIRECT=1; off)");
    }
    // Builds on native_pt_on, so it is worked out after it: without the page-table path the
    // segment path stays off whatever its own switch says.
    native_seg_on = native_pt_on && Shader::g_native_seg != 0;
    if (Shader::g_native_seg != 0) {
        LOG_INFO(Render_Vulkan, "NativeSeg: mode {}{}{}", Shader::g_native_seg,
                 native_seg_on ? ""
                               : " (needs ORVANE_NATIVE_GPU_DIRECT=1 and ORVANE_NATIVE_PT; off)",
                 Shader::g_native_seg == 2 && !Shader::g_native_seg_compare
                     ? " (the compare needs ORVANE_NATIVE_PT=2; running as 1)"
                     : "");
    }
}

// Each early return leaves the shared slot unfilled. Users of the tracker therefore test for null
// first, as OcclusionDump and OnSubmit do.
void Rasterizer::BuildOcclusionQueries() {
    if (!OcclusionQueries::Requested() || NullGpu()) {
        return;
    }
    // The tracker resets its queries from the host, both when the pool is created and when a slot
    // is handed out, and Vulkan allows that only with this feature enabled.
    if (instance.GetVk12Features().hostQueryReset != VK_TRUE) {
        LOG_WARNING(Render_Vulkan, "OcclusionQ: off, hostQueryReset is not supported");
        return;
    }
    *occlusion_queries = std::make_unique<OcclusionQueries>(instance, scheduler);
}

void Rasterizer::ReadMemoSwitches() {
    // Read before the memo switch because the statistics win over the memo: with both set, the
    // memo stays off and a warning says why.
    if (const char* stats = Common::Switch::Env("ORVANE_BIND_MEMO_STATS")) {
        bind_memo_stats = Common::Switch::Flag(stats);
        if (bind_memo_stats) {
            LOG_INFO(Render_Vulkan, "BindMemoStats: enabled (counters only, behaviour unchanged)");
        }
    }
    if (!legacy_writes && draw_switches.draw_repeat != 0) {
        // The repeat restores descriptor arrays, not the heap slots.
        LOG_WARNING(Render_Vulkan, "DrawRepeat: off, not supported with native bindings");
        draw_switches.draw_repeat = 0;
    }
    const int memo = Common::Switch::Digit2(Common::Switch::Env("ORVANE_TEX_BIND_MEMO"));
    if (memo == 0) {
        return;
    }
    // Only the last branch sets the mode. The two refusals leave it at its previous value, and
    // they are logged only when the memo was asked for.
    if (bind_memo_stats) {
        LOG_WARNING(Render_Vulkan, "TexBindMemo: off, ORVANE_BIND_MEMO_STATS takes precedence");
    } else if (!legacy_writes) {
        LOG_WARNING(Render_Vulkan, "TexBindMemo: off, not supported with native bindings");
    } else {
        tex_bind_memo_mode = static_cast<u8>(memo);
        LOG_INFO(Render_Vulkan, "TexBindMemo: enabled, mode={}",
                 memo == 2 ? "verify (full path + compare)" : "memo");
    }
}

void Rasterizer::MaybeBuildWorker() {
    if (!g_mtb_p1) {
        return;
    }
    // Either switch keeps state inside one rasterizer instance, so a second instance would not
    // share it. The worker is given up rather than the feature.
    if (Common::Switch::Flag(Common::Switch::Env("ORVANE_STENCIL_STORAGE")) ||
        Common::Switch::Flag(Common::Switch::Env("ORVANE_NEO_IDBUF_DERIVE"))) {
        LOG_WARNING(Render_Vulkan, "MtbP1: no worker rasterizer (Pro stencil storage / Neo ID "
                                   "derive are per instance)");
        return;
    }
    if (!legacy_writes) {
        LOG_WARNING(Render_Vulkan, "MtbP1: no worker rasterizer with native bindings (ring space "
                                   "per segment is P3 work)");
        return;
    }
    worker = std::make_unique<Rasterizer>(*this, WorkerTag{});
    LOG_INFO(Render_Vulkan, "MtbP1: worker rasterizer instance created");
}

void Rasterizer::OnBackThread() {
    // No parked translation worker runs here: the back reserves its tick.
    scheduler.InstallMtbContext(true);
}

bool Rasterizer::InstallMtbContext(bool reserve_tick) {
    return scheduler.InstallMtbContext(reserve_tick);
}

// The reservation is made only once the scheduler has attached the context. On failure nothing is
// reserved, and false tells the caller that the worker cannot record.
bool Rasterizer::AttachMtbWorker() {
    if (!scheduler.AttachMtbContext()) {
        return false;
    }
    MasterSemaphore* semaphore = scheduler.GetMasterSemaphore();
    MasterSemaphore::t_reservation = TickReservation{semaphore, semaphore->ReadTrueCurrentTick()};
    return true;
}

// Counts only the breaks that really ended a rendering pass; a call with no pass open changes
// nothing.
void Rasterizer::MtbBreak() {
    if (scheduler.IsRendering()) {
        scheduler.EndRendering();
        scheduler.CountMtbBreak();
    }
}

void Rasterizer::MtbBackExit() {
    scheduler.MtbBackExit();
}

// shared_owner is set in the main instance alone, so destroying a worker leaves the hooks, the
// memory manager's registration and the shared caches' reports untouched. The hooks go before
// anything they could use is taken down.
Rasterizer::~Rasterizer() {
    // The lean workers decide draws with this instance's caches.
    if (shared_owner) {
        RemoveLeanServices(*this);
        RemoveNativeRecHooks(*this);
    }
    // The runner's hooks stay registered after the rasterizer: the memory
    // manager forgets it first (waiting for hooks already inside it), so a
    // later map, unmap or invalidate event is ignored.
    if (shared_owner && memory->Rasterizer() == this) {
        // Reached only while this instance is still the registered one, so a rasterizer registered
        // in its place is not cleared by mistake.
        memory->SetRasterizer(nullptr);
    }
    scheduler.DrainRecording();
    // The worker holds references into the caches this instance owns. It is freed here, after the
    // recording has drained and before those caches go with the members.
    worker.reset();
    // The FSR 4 pass's objects may be named by submitted work: the GPU
    // passes it first.
    if (fsr4) {
        scheduler.Finish();
        fsr4.reset();
    }
    // The memos' lines of their last window.
    if (draw_switches.draw_repeat != 0) {
        LogDrawRepeat();
    }
    if (tex_bind_memo_mode != 0 && shared_owner) {
        binder->LogTexMemo();
    }
    // The vertex binding's last windows (the draw cost census's stay for
    // whoever reads them: they print at the library's shutdown).
    if (shared_owner) {
        buffer_cache.LogVertexBindingAtEnd();
    }
    LogNativeAtEnd();
}

// A single value-initialised register set, made at the first call and handed to every caller by
// reference. Callers should only read it, since a value written here would be seen by all later
// ones.
AmdGpu::Regs& Rasterizer::NoRegisters() {
    static AmdGpu::Regs no_registers{};
    return no_registers;
}

// --- submission hooks and GPU synchronisation -------------------------------------

void Rasterizer::CoherenceSync(bool bounded, u32 position) {
    buffer_cache.CoherenceSync(bounded, position);
}

// Makes what compute shaders wrote visible to indirect draws and dispatches that read their
// arguments from it. Rendering is ended first because a barrier from the compute stage cannot be
// recorded inside a rendering pass.
void Rasterizer::CpSync() {
    scheduler.EndRendering();
    auto borrow = scheduler.BorrowCommandBuffer();
    const vk::MemoryBarrier barrier{vk::AccessFlagBits::eShaderWrite,
                                    vk::AccessFlagBits::eIndirectCommandRead};
    (*borrow).pipelineBarrier(vk::PipelineStageFlagBits::eComputeShader,
                              vk::PipelineStageFlagBits::eDrawIndirect,
                              vk::DependencyFlagBits::eByRegion, barrier, {}, {});
}

// A stage without info is passed over. The info pointer is cast back without a check, so whoever
// fills the bound stages must store a Shader::Info there.
bool Rasterizer::StagesWriteShared(const AmdGpu::CpSplit::BoundStages& stages) const {
    return std::ranges::any_of(stages, [](const AmdGpu::CpSplit::BoundStage& stage) {
        return stage.info != nullptr &&
               static_cast<const Shader::Info*>(stage.info)->census_word != 0;
    });
}

// Answers a guest counter dump. False means there is no tracker and nothing was written, so the
// caller has to deal with the dump itself; true means the tracker took it, even if a write to
// guest memory failed. For address 0x1008, bit 3 marks an end dump: the begin counter is read at
// 0x1000, and the 128 bytes from 0x1000 are synchronised afterwards.
bool Rasterizer::OcclusionDump(u64 address) {
    OcclusionQueries* queries = GetOcclusionQueries();
    if (queries == nullptr) {
        return false;
    }
    const u64 frame = Common::FaultMonitor::presented_frames.load();
    // The batches the GPU has finished give the counts this dump answers
    // with.
    scheduler.GetMasterSemaphore()->Refresh();
    // Runs before Dump so that batches which have just finished already count in the answer. The
    // semaphore is refreshed first, or a finished batch could still look busy to IsFree.
    queries->Poll([this](u64 tick) { return scheduler.IsFree(tick); }, frame);
    u64 begin_word = 0;
    // A begin counter that cannot be read is passed as 0, the same value as for a block the guest
    // cleared before its end dump.
    if ((address & 8) != 0 && !AmdGpu::GuestMemory::Load64(address - 8, &begin_word)) {
        begin_word = 0;
    }
    for (const OcclusionQueries::GuestWrite& write :
         queries->Dump(address, scheduler.CurrentTick(), frame, begin_word)) {
        // The first address outside guest memory ends the loop, so the remaining words of this
        // dump are not written either.
        if (!AmdGpu::GuestMemory::Write(write.address, &write.value, sizeof(write.value))) {
            LOG_ERROR(Render_Vulkan,
                      "Occlusion counter dump to {:#x} is not in guest memory; not written",
                      write.address);
            break;
        }
    }
    // The words went straight into guest memory, so the buffers over the block are brought in step
    // with it. Clearing bit 3 gives the block's start for begin and end dumps alike.
    SyncCoherentRange(address & ~u64{8}, u64{OcclusionQueries::kSlots} * 16);
    return true;
}

void Rasterizer::SyncCoherentRange(u64 address, u64 bytes) {
    if (VideoCore::g_native_coherent == 0 || bytes == 0) {
        return;
    }
    // Relaxed order is enough for a plain count: no other data is published through it.
    coherent_range_syncs.fetch_add(1, std::memory_order_relaxed);
    buffer_cache.SynchronizeBuffersInRange(address, bytes);
}

// The widest barrier here: all earlier writes are made visible to all later reads and writes, in
// every stage. CpSync covers only compute writes read as indirect arguments. Rendering has to end
// first for this one too.
void Rasterizer::WaitBarrier() {
    scheduler.EndRendering();
    auto borrow = scheduler.BorrowCommandBuffer();
    const vk::MemoryBarrier barrier{vk::AccessFlagBits::eMemoryWrite,
                                    vk::AccessFlagBits::eMemoryRead |
                                        vk::AccessFlagBits::eMemoryWrite};
    (*borrow).pipelineBarrier(vk::PipelineStageFlagBits::eAllCommands,
                              vk::PipelineStageFlagBits::eAllCommands, {}, barrier, {}, {});
}

namespace {

// The image dumps of ORVANE_DUMP_IMAGES: the addresses, the delay and the
// time of the first submission (process-wide, set at the first OnSubmit).
struct ImageDumps {
    std::vector<u64> addresses;
    double delay_s = 120.0;
    std::chrono::steady_clock::time_point first{};
    u32 made = 0;
};

ImageDumps& Dumps() {
    static ImageDumps dumps = [] {
        ImageDumps d;
        d.addresses = ParseHexPieces(Common::Switch::Env("ORVANE_DUMP_IMAGES"));
        if (!d.addresses.empty()) {
            // The delay is read only when addresses were given. Text that strtod cannot read gives
            // 0, which makes the first dump due at once.
            if (const char* at = Common::Switch::Env("ORVANE_DUMP_IMAGES_AT_S")) {
                d.delay_s = std::strtod(at, nullptr);
            }
            d.first = std::chrono::steady_clock::now();
        }
        return d;
    }();
    return dumps;
}

// The NativePt fault report: pages at the last report and its time.
struct FaultReport {
    std::chrono::steady_clock::time_point last{};
    bool started = false;
    u64 pages = 0;
};

} // namespace

// The housekeeping done at each submission: due image dumps, the fault buffer, image write-backs,
// the collectors and last the occlusion batches. The middle steps are timed one after another.
void Rasterizer::OnSubmit() {
    ImageDumps& dumps = Dumps();
    if (!dumps.addresses.empty()) {
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - dumps.first).count();
        // At most two dumps are made, 0.05 s apart: with the default delay they fall due at 120.00
        // s and 120.05 s. The elapsed time is taken once, so a submission arriving at 121 s makes
        // both in this loop, and `made` tells them apart.
        while (dumps.made < 2 && elapsed >= dumps.delay_s + 0.05 * dumps.made) {
            events->DumpImages(dumps.addresses, dumps.made);
            ++dumps.made;
        }
    }
    // With the back-cycle accounts, the fault buffer, the image write-backs,
    // the collections of images and samplers and of buffers are timed.
    VideoCore::BackCycleSums& sums = VideoCore::g_g1;
    u64 mark = VideoCore::g_lb_on ? AmdGpu::CpSplit::Tsc() : 0;
    // Adds the cycles since the previous mark to one sum and moves the mark on, so each call
    // charges just the work since the last one. The image dumps above come before the first mark
    // and are not counted.
    const auto step = [&mark](std::atomic<u64>& sum) {
        if (VideoCore::g_lb_on) {
            const u64 now = AmdGpu::CpSplit::Tsc();
            sum.fetch_add(now - mark, std::memory_order_relaxed);
            mark = now;
        }
    };
    // The flag is cleared before the work starts, so a request raised while the fault buffer is
    // being processed is kept for the next submission.
    if (*fault_buffer_pending) {
        *fault_buffer_pending = false;
        events->ProcessFaultBuffer();
        if (native_pt_on) {
            static FaultReport report;
            const auto now = std::chrono::steady_clock::now();
            // The first pass only starts the clock. Later ones log the pages added since the last
            // report: 300 then and 450 now logs 150. The time is looked at only when a fault
            // buffer was pending, so the gap can be longer than 10 seconds.
            if (!report.started) {
                report.started = true;
                report.last = now;
            }
            if (now - report.last >= std::chrono::seconds{10}) {
                const u64 pages = events->FaultedPages();
                LOG_INFO(Render_Vulkan, "NativePt faults: pages={}", pages - report.pages);
                report.pages = pages;
                report.last = now;
            }
        }
    }
    step(sums.fault_buffer_cycles);
    events->ProcessDownloadImages();
    step(sums.image_download_cycles);
    // Advances the age tick when its scope closes, so both collectors below work with the same age
    // and the tick moves on even if one of them throws.
    struct AgeTick {
        CacheEvents* events;
        ~AgeTick() {
            events->AdvanceAgeTick();
        }
    };
    {
        const AgeTick advance{events};
        events->GarbageCollectImages();
        events->GarbageCollectSamplers();
    }
    step(sums.texture_gc_cycles);
    events->RunBufferCollector();
    step(sums.buffer_gc_cycles);
    // The occlusion queries of this submission form one batch; batches the
    // GPU has passed give their slots back.
    // An open guest query keeps its batch across submissions: its end dump
    // closes it.
    if (OcclusionQueries* queries = GetOcclusionQueries()) {
        // The stamp is the current tick, so the slots of this batch come back only once the GPU
        // has passed it. Retiring runs even while a guest query is open, because the batches
        // already closed do not depend on it.
        if (!queries->GuestQueryOpen()) {
            queries->CloseBatch(scheduler.CurrentTick());
        }
        queries->RetireBatches([this](u64 tick) { return scheduler.IsFree(tick); },
                               Common::FaultMonitor::presented_frames.load());
    }
}

void Rasterizer::Flush() {
    SubmitInfo info{};
    scheduler.Flush(info);
}

// The tick is read before the flush, which moves the scheduler on to a new one. The value returned
// is therefore the tick of the work just submitted, the one to wait for.
u64 Rasterizer::FlushAndTick() {
    const u64 tick = scheduler.CurrentTick();
    Flush();
    return tick;
}

void Rasterizer::Finish() {
    scheduler.Finish();
}

u64 Rasterizer::CurrentTick() const {
    return scheduler.CurrentTick();
}

void Rasterizer::RefreshLaneDone() {
    MasterSemaphore& semaphore = *scheduler.GetMasterSemaphore();
    semaphore.Refresh();
    // Taking the larger value keeps the finished tick from ever going back.
    VideoCore::g_lc_done = std::max(VideoCore::g_lc_done, semaphore.ReadGpuTick());
}

void Rasterizer::EndLaneUploads() {
    buffer_cache.LogLaneBindRoutes();
    buffer_cache.StopLaneUploads();
    scheduler.EndLaneUploads();
}

bool Rasterizer::LanesOn() const {
    return VideoCore::g_lane_on;
}

void Rasterizer::SelectStream(u32 stream) {
    scheduler.SwitchStream(stream);
}

void Rasterizer::LaneFallbackMain() {
    scheduler.LaneFallbackMain();
}

void Rasterizer::ChainTimerBegin() {
    scheduler.ChainTimerBegin();
}

void Rasterizer::ChainTimerEnd(u32 dispatches) {
    scheduler.ChainTimerEnd(dispatches);
}

void Rasterizer::LateEarlyCut() {
    if (EarlyCutMode() == 2) {
        MaybeEarlyCut(true);
    }
}

// Logs only when the lane's dispatch count is a power of two, so the lines thin out as it grows: 4
// is logged, 5 to 7 are not, 8 is. A count of 0 has no bit set and logs nothing.
void Rasterizer::LogLaneUse() {
    const Scheduler::AscCounters lane = scheduler.ReadAscCounters();
    if (!std::has_single_bit(lane.lane_dispatches)) {
        return;
    }
    LOG_INFO(Render_Vulkan,
             "AscLane: {} dispatches recorded on the lane, {} planned ran on the main stream, {} "
             "segments submitted, waits raised {} on submitted batches and {} on the open batch "
             "| lane writes: {} waited by the probes ({} at the open batch), {} by the graphics "
             "label",
             lane.lane_dispatches, lane.lane_planned_main, lane.lane_submits, lane.raises_submitted,
             lane.raises_open, VideoCore::g_war_scoped, VideoCore::g_war_open,
             VideoCore::g_war_label.load(std::memory_order_relaxed));
}

// Refreshes first, so the answer is the GPU's progress at this call and not at some earlier one.
u64 Rasterizer::RefreshCompletedTick() {
    MasterSemaphore& semaphore = *scheduler.GetMasterSemaphore();
    semaphore.Refresh();
    return semaphore.ReadGpuTick();
}

bool Rasterizer::RenderingPassOpen() const {
    return scheduler.IsRendering();
}

u64 Rasterizer::ThreadTickReads() const {
    return MasterSemaphore::t_tick_reads;
}

void Rasterizer::DeferPriorityOperation(Common::UniqueFunction<void> operation) {
    scheduler.DeferPriorityOperation(std::move(operation));
}

// The operation is queued before any flush, so it belongs to the work that flush submits. Without
// submit_now only the tick is remembered, and FlushLazyFences submits later if nothing else has
// done so by then.
void Rasterizer::DeferToGpu(Common::UniqueFunction<void> operation, bool submit_now) {
    scheduler.DeferPriorityOperation(std::move(operation));
    if (submit_now) {
        Flush();
    } else {
        lazy_fence_tick = scheduler.CurrentTick();
    }
}

// Submits only if the remembered tick is still the current one. A fence deferred at tick 57 is
// flushed while the scheduler is at 57; at 58 an earlier flush has already carried it. Zero stands
// for no waiting fence, and the mark is cleared in either case.
void Rasterizer::FlushLazyFences() {
    if (lazy_fence_tick != 0 && lazy_fence_tick == scheduler.CurrentTick()) {
        Flush();
    }
    lazy_fence_tick = 0;
}

void Rasterizer::FlushStencilWritebacks() {
    binder->FlushStencilWritebacks();
}

void Rasterizer::ProcessDownloads() {
    ProcessDownloadImages();
}

void Rasterizer::ProcessDownloadImages() {
    events->ProcessDownloadImages();
}

void Rasterizer::AscReleaseDownloads() {
    const u32 stream = scheduler.ActiveStream();
    // On the main stream, or on one that is neither an asc stream nor the lane, there is no
    // segment to keep in order and the downloads are recorded in place.
    if (stream == 0 || !(scheduler.IsAscStream() || scheduler.IsAscLane())) {
        ProcessDownloadImages();
        return;
    }
    // The open segment's wait is its largest so far: the downloads go on the
    // main stream, then the segment waits for that tick again.
    const u64 awaited = scheduler.Segment().dependency;
    // The awaited tick had to be copied before this switch, since it is a property of the segment
    // on the stream being left. The order is then fixed: record on stream 0, return to the old
    // stream, renew the wait.
    scheduler.SwitchStream(0);
    ProcessDownloadImages();
    scheduler.SwitchStream(stream);
    scheduler.LaneWaitTick(awaited, 4, 0, -1, 0);
}

void Rasterizer::SubmitAscSegment() {
    // The release's label tells the guest that the lane segment's writes
    // are done, and the graphics ring may go on past a wait on it: every
    // later main submission waits for this segment (the one being cut, or
    // the last one when none is open).
    if (scheduler.IsAscLane()) {
        // Must come before the submit below, while the segment being cut is still the open one.
        scheduler.LaneLabelCut();
    }
    scheduler.SubmitAscSegment();
}

// The flip sequence advances on every call; the ticks of the frame ends are kept only for the lane
// wait census.
void Rasterizer::NoteBackFlip() {
    ++VideoCore::g_back_flip_seq;
    if (!VideoCore::g_lane_wait_census) {
        return;
    }
    // The main tick of each frame end, the newest four kept (a repeat of the
    // newest is not a new end).
    const u64 tick = scheduler.CurrentTick();
    const u64 ends = VideoCore::g_frame_end_n;
    // The low two bits of the count pick the slot. With 5 ends noted, the newest sits in slot 0
    // and the next goes to slot 1, over the oldest. The test for 0 keeps the first call from
    // comparing against a slot not yet filled.
    if (ends != 0 && VideoCore::g_frame_end_ticks[(ends - 1) & 3] == tick) {
        return;
    }
    VideoCore::g_frame_end_ticks[ends & 3] = tick;
    VideoCore::g_frame_end_n = ends + 1;
}

// --- debug markers -----------------------------------------------------------------

namespace {

// The dispatcher's pointers are null when the debug utils extension is not loaded, and calling one
// would crash. All three are asked for together, so a begin is never recorded without its end
// being possible.
bool LabelsAvailable() {
    return VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdBeginDebugUtilsLabelEXT != nullptr &&
           VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdEndDebugUtilsLabelEXT != nullptr &&
           VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdInsertDebugUtilsLabelEXT != nullptr;
}

} // namespace

// Takes the colour as alpha, red, green, blue from the highest byte down and returns it in the
// red, green, blue, alpha order that Vulkan labels use. 0x80FF0000 becomes 1, 0, 0 and about 0.5.
std::array<float, 4> MarkerColor(u32 color) {
    return {static_cast<float>((color >> 16) & 0xFF) / 255.0f,
            static_cast<float>((color >> 8) & 0xFF) / 255.0f,
            static_cast<float>(color & 0xFF) / 255.0f,
            static_cast<float>((color >> 24) & 0xFF) / 255.0f};
}

// Each begin needs a ScopeMarkerEnd with the same from_guest value. Both make the same two checks,
// so a skipped begin is matched by a skipped end.
void Rasterizer::ScopeMarkerBegin(std::string_view label, bool from_guest) {
    if (!MarkersOn(from_guest) || !LabelsAvailable()) {
        return;
    }
    // Vulkan wants a terminated string, which a view does not promise. The copy has to live until
    // the label has been recorded.
    const std::string text{label};
    auto borrow = scheduler.BorrowCommandBuffer();
    (*borrow).beginDebugUtilsLabelEXT(vk::DebugUtilsLabelEXT{text.c_str()});
}

void Rasterizer::ScopeMarkerEnd(bool from_guest) {
    if (!MarkersOn(from_guest) || !LabelsAvailable()) {
        return;
    }
    auto borrow = scheduler.BorrowCommandBuffer();
    (*borrow).endDebugUtilsLabelEXT();
}

void Rasterizer::ScopedMarkerInsert(std::string_view label, bool from_guest) {
    if (!MarkersOn(from_guest) || !LabelsAvailable()) {
        return;
    }
    const std::string text{label};
    auto borrow = scheduler.BorrowCommandBuffer();
    (*borrow).insertDebugUtilsLabelEXT(vk::DebugUtilsLabelEXT{text.c_str()});
}

void Rasterizer::ScopedMarkerInsertColor(std::string_view label, u32 color, bool from_guest) {
    if (!MarkersOn(from_guest) || !LabelsAvailable()) {
        return;
    }
    const std::string text{label};
    auto borrow = scheduler.BorrowCommandBuffer();
    (*borrow).insertDebugUtilsLabelEXT(vk::DebugUtilsLabelEXT{text.c_str(), MarkerColor(color)});
}

// --- register scan -----------------------------------------------------------------

RegisterScan::RegisterScan(std::vector<u32> values_) : values{std::move(values_)} {}

// Compares every register word with every wanted value, but only on the first draw and each
// kEvery-th after it, as a full pass on each draw would be costly. Skipped draws still count; with
// no values to look for, not even the count moves.
std::vector<std::pair<u32, u32>> RegisterScan::Scan(const AmdGpu::Regs& regs) {
    std::vector<std::pair<u32, u32>> found;
    if (values.empty()) {
        return found;
    }
    const u64 n = draws++;
    if (n % kEvery != 0) {
        return found;
    }
    for (u32 i = 0; i < AmdGpu::kNumRegs; ++i) {
        for (const u32 value : values) {
            // The key holds the register index in its upper half and the value in its lower: index
            // 5 with value 0x10 gives 0x500000010. A pair already in the set is not returned
            // again, so each match is reported once in the life of the scan.
            if (regs[i] == value && reported.insert((u64{i} << 32) | value).second) {
                found.emplace_back(i, value);
            }
        }
    }
    return found;
}

void Rasterizer::ScanRegistersForValue() {
    // Built at the first call, so the switch is read once and the draw count and the reported
    // pairs last for the whole process.
    static RegisterScan scan{[] {
        std::vector<u32> values;
        for (const u64 value : ParseHexPieces(Common::Switch::Env("ORVANE_REG_SCAN"))) {
            // The comparison is with 32-bit words, so the upper half of a longer number is cut
            // off: 0x100000010 is searched for as 0x10.
            values.push_back(static_cast<u32>(value));
        }
        return values;
    }()};
    if (scan.Empty()) {
        return;
    }
    for (const auto& [index, value] : scan.Scan(Registers())) {
        LOG_INFO(Render_Vulkan, "REG_SCAN: value {:#x} in register word {:#x} (draw {})", value,
                 index, scan.Draws());
    }
}

} // namespace Vulkan
