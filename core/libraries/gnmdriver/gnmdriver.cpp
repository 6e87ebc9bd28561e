// Registration of the graphics driver library: the command processor, the
// recorded SDK version, the GPU-idle handler of the submission lock, and
// the 254 records of the entry-point table (entry_points.inc), with the
// stubs the table names.
#include "core/libraries/gnmdriver/gnmdriver.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common/fault_monitor.h"
#include "common/logging/log.h"
#include "common/refusal.h"
#include "common/switches.h"
#include "core/libraries/gnmdriver/submission.h"
#include "core/libraries/kernel/service.h"
#include "core/libraries/registration.h"
#include "core/loader/symbols_resolver.h"
#include "core/memory.h"
#include "core/platform.h"
#include "core/libraries/videoout/driver.h"
#include "core/libraries/videoout/presenter.h"
#include "shim/window.h"
#include "video_core/amdgpu/cp/liverpool.h"
#include "video_core/buffer_cache/cache/deferred_copy_census.h"
#include "video_core/renderer_vulkan/present/vk_presenter.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"

namespace Libraries::GnmDriver {

namespace {

std::atomic<u32> sdk_version{0};
bool tessellation_ring_ready = false;

} // namespace

u32 SdkVersion() {
    return sdk_version.load(std::memory_order_relaxed);
}

void SetSdkVersion(u32 version) {
    sdk_version.store(version, std::memory_order_relaxed);
}

// The stubs: each logs one line under its own name and answers a constant.
#define STUB_TRACE(name, value)                                                                    \
    s32 name() {                                                                                   \
        LOG_TRACE(Lib_GnmDriver, "called");                                                        \
        return static_cast<s32>(value);                                                            \
    }
#define DEFINE_tX(name) STUB_TRACE(name, 0x8EEE00FF)
#define DEFINE_t0(name) STUB_TRACE(name, 0)
#define DEFINE_tV(name) STUB_TRACE(name, 0x80D13FFF)
#define DEFINE_tI(name) STUB_TRACE(name, 0x80000000)
#define DEFINE_tR(name) STUB_TRACE(name, 0x80D1500F)
#define DEFINE_tC(name) STUB_TRACE(name, 0x80D15001)
#define DEFINE_tM(name) STUB_TRACE(name, 0xFFFFFFFF)
#define DEFINE_t8(name) STUB_TRACE(name, 0x800000)
#define DEFINE_tv(name)                                                                            \
    void name() {                                                                                  \
        LOG_TRACE(Lib_GnmDriver, "called");                                                        \
    }
#define DEFINE_sv(name)                                                                            \
    void name() {                                                                                  \
        LOG_TRACE(Lib_GnmDriver, "(STUBBED) called");                                              \
    }
#define DEFINE_e0(name)                                                                            \
    s32 name() {                                                                                   \
        LOG_ERROR(Lib_GnmDriver, "(STUBBED) called");                                              \
        return 0;                                                                                  \
    }
#define DEFINE_S(name)
#define DEFINE_E(name)
#define DEFINE_D(name)
#define DEFINE_H(name)
#define DEFINE_I(name)
#define DEFINE_Again(name)
#define ROW(nid, library, name, kind) DEFINE_##kind(name)
#include "core/libraries/gnmdriver/entry_points.inc"
#undef ROW

u64 sceGnmGetGpuCoreClockFrequency() {
    LOG_TRACE(Lib_GnmDriver, "called");
    return 800'000'000;
}

u64 sceGnmGetTheTessellationFactorRingBufferBaseAddress() {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (!tessellation_ring_ready) {
        // The ring lives in guest memory the memory manager describes.
        (void)Core::Memory();
        tessellation_ring_ready = true;
    }
    return 0x7F0000000;
}

int sceGnmLogicalCuMaskToPhysicalCuMask(u64 /*unused*/, u32 logical_cu_mask) {
    LOG_INFO(Lib_GnmDriver, "called, logical_cu_mask: {}", logical_cu_mask);
    return static_cast<int>(logical_cu_mask);
}

Vulkan::Presenter* presenter = nullptr;

namespace {
std::once_flag shut_down;

void ShutdownOnce() {
    if (presenter != nullptr) {
        presenter->Stop();
    }
    if (VideoOut::VideoOutDriver* driver = VideoOut::Driver()) {
        driver->StopPresentThread();
    }
    if (AmdGpu::liverpool != nullptr) {
        AmdGpu::liverpool->Stop();
    }
    if (presenter != nullptr) {
        if (Vulkan::Rasterizer* rasterizer = presenter->GetRasterizer()) {
            // The segments still queued behind lane uploads go to their
            // queue before the GPU is waited for.
            rasterizer->EndLaneUploads();
        }
        presenter->WaitGpuIdle();
        // The command processor has stopped: the draw thread's statistics
        // are read here without it.
        if (Vulkan::Rasterizer* rasterizer = presenter->GetRasterizer()) {
            rasterizer->LogNativeAtEnd();
            // The batch timer's last window.
            rasterizer->GetScheduler().EndBatchTiming();
            rasterizer->LogDrawStatisticsAtEnd();
            // The colour compiler, the asynchronous pipelines' compiler and
            // the compute compile pool build inside the driver on threads of
            // their own: they end here, before the driver's exit handlers
            // run.
            rasterizer->GetPipelineCache().StopCompileThreads();
        }
    }
    // The fault monitor's reporter reads the user folders, which exit
    // destroys.
    Common::FaultMonitor::Stop();
}
} // namespace

void Shutdown() {
    // A second caller (a game thread's exit beside another's) waits for the
    // first to end the GPU work: returning at once, it would go on to exit
    // while the library's threads still run inside the driver.
    std::call_once(shut_down, ShutdownOnce);
}

void Report(bool started) {
    const Vulkan::Rasterizer::ClampCounters& clamps = Vulkan::Rasterizer::ClampStats();
    if (started) {
        std::printf("Runtime: GPU draws skipped, input in pieces on every binding pass=%llu\n",
                    static_cast<unsigned long long>(Vulkan::Rasterizer::InputBindSkips()));
        std::printf(
            "Runtime: GPU indirect counts clamped on the GPU: draws=%llu, dispatches=%llu, "
            "not clamped=%llu\n",
            static_cast<unsigned long long>(clamps.draws.load(std::memory_order_relaxed)),
            static_cast<unsigned long long>(clamps.dispatches.load(std::memory_order_relaxed)),
            static_cast<unsigned long long>(clamps.unclamped.load(std::memory_order_relaxed)));
        VideoCore::LogDeferredUploadReport();
    }
    const Common::RefusalCounts& refused = Common::Refusals();
    std::printf(
        "GPU: refused guest values: draws skipped=%llu, dispatches skipped=%llu, compute queue "
        "maps refused=%llu, precompiled programs skipped=%llu, variants not built=%llu\n",
        static_cast<unsigned long long>(refused.draws.load(std::memory_order_relaxed)),
        static_cast<unsigned long long>(refused.dispatches.load(std::memory_order_relaxed)),
        static_cast<unsigned long long>(refused.queue_maps.load(std::memory_order_relaxed)),
        static_cast<unsigned long long>(refused.programs.load(std::memory_order_relaxed)),
        static_cast<unsigned long long>(refused.variants.load(std::memory_order_relaxed)));
}

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    LOG_INFO(Lib_GnmDriver, "Initializing presenter");
    // The new command processor is installed before the old one goes.
    auto previous = std::exchange(AmdGpu::liverpool, std::make_unique<AmdGpu::Liverpool>());
    previous.reset();
    // The presenter of the window (none without one, or with
    // TOVI_VULKAN_PRESENTER=0: the video-out driver's headless presenter
    // answers then). It is kept for the process; a second registration
    // replaces it.
    static const bool wanted = ToviEnvFlag("TOVI_VULKAN_PRESENTER", true);
    Frontend::WindowSDL* window = g_window.load(std::memory_order_acquire);
    if (window != nullptr && wanted) {
        Libraries::VideoOut::SetPresenter(nullptr);
        delete std::exchange(presenter, nullptr);
        presenter = new Vulkan::Presenter(*window, AmdGpu::liverpool.get());
        Libraries::VideoOut::SetPresenter(presenter);
        static const bool stop_at_exit = std::atexit(&Shutdown) == 0;
        static_cast<void>(stop_at_exit);
    }
    SetSdkVersion(static_cast<u32>([] {
        s32 version = 0;
        Kernel::sceKernelGetCompiledSdkVersion(&version);
        return version;
    }()));
    if (ToviEnvFlag("TOVI_COPY_GPU_BUFFERS", false)) {
        AmdGpu::liverpool->ReserveCopyBuffers(524'288);
    }
    RegisterSubmissionLock();
    struct Row {
        const char* nid;
        const char* library;
        const void* function;
    };
#define ROW(nid, library, name, kind) {nid, library, reinterpret_cast<const void*>(&name)},
    static const Row kRows[] = {
#include "core/libraries/gnmdriver/entry_points.inc"
    };
#undef ROW
    for (const Row& row : kRows) {
        sym->AddSymbol(row.nid, row.library, "libSceGnmDriver", Core::Loader::SymbolType::Unknown,
                       reinterpret_cast<u64>(row.function));
    }
}

} // namespace Libraries::GnmDriver
