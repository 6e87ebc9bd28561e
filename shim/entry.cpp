// The library's entry points. tovigpu_register_kernel and tovigpu_init run on
// the runner's main thread before any import is resolved.
#include "interface/tovigpu_api.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <cstring>
#include <mutex>
#include <string>

#include "common/elf_info.h"
#include "common/fault_monitor.h"
#include "common/readback_offload.h"
#include "common/refusal.h"
#include "common/singleton.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/kernel/service.h"
#include "core/libraries/registration.h"
#include "core/loader/symbols_resolver.h"
#include "core/signals.h"
#include "interface/runtime_api.h"
#include "shader_recompiler/ir/info.h"
#include "shim/settings.h"
#include "shim/shader_seed.h"
#include "shim/startup.h"
#include "shim/window.h"

TOVIGPU_EXPORT uint64_t tovigpu_runtime_uptime_us(void) {
    return runtime_process_time_us();
}

TOVIGPU_EXPORT void tovigpu_register_kernel(void) {
    Libraries::Kernel::StartKernelService();
    Libraries::Kernel::RegisterEventQueue(Core::Loader::GetSymbolsResolver());
    Libraries::AvPlayer::RegisterLib(Core::Loader::GetSymbolsResolver());
}

namespace {
// Whether the graphics side was started (tovigpu_init was called): the
// report's lines of the draw path follow only then.
std::atomic<bool> g_gpu_started{false};
} // namespace

TOVIGPU_EXPORT int tovigpu_init(const GpuInitParams* params) {
    g_gpu_started.store(true, std::memory_order_relaxed);
    std::set_terminate(&ToviStartup::OnTerminate);
    ToviSettings::Load();
    Libraries::Kernel::SetCompiledSdkVersion(params->sdk_version);
    if (params->user_dir != nullptr) {
        setenv("TOVI_GPU_USER_DIR", params->user_dir, 0);
    }

    auto* info = Common::Singleton<Common::ElfInfo>::Instance();
    info->filled = true;
    info->serial = params->title_id != nullptr ? params->title_id : "UNKNOWN";
    info->title = params->title != nullptr ? params->title : "";
    info->sdk_version = params->sdk_version;
    info->attributes = params->attributes;
    info->app_ver = params->app_ver != nullptr ? params->app_ver : "";
    if (params->game_dir != nullptr && params->game_dir[0] != '\0') {
        info->game_folder = params->game_dir;
        info->shader_seed = ToviStartup::ShaderSeedOfFile(info->game_folder / "eboot.bin");
        std::printf("Shader seed: game code %016llx (%s %s)\n",
                    static_cast<unsigned long long>(info->shader_seed), info->serial.c_str(),
                    info->app_ver.c_str());
    }

    Common::FaultMonitor::Start();

    // Shader translation reads guest memory through the runner's fault-free
    // copy (a call, bound at first use like the other runtime_ calls).
    Shader::SetGuestReader([](u64 address, void* destination, u64 length) {
        return runtime_guest_read(address, destination, length);
    });

    MemoryPatcher::g_eboot_address = params->image_base;
    MemoryPatcher::g_eboot_size = params->image_size;
    MemoryPatcher::g_game_serial = "QPRT07351";

    // The window opens at the size the runner asks for, unless the settings
    // name an output size other than the default 1920x1080: a game showing
    // 1280x720 frames with output_res=1280x720 is blitted one to one.
    const ToviSettings& settings = ToviSettings::Get();
    const bool own_size = settings.output_width != ToviGraphics::OutputSizes[1][0] ||
                          settings.output_height != ToviGraphics::OutputSizes[1][1];
    Frontend::StartWindowThread(
        params->title != nullptr ? params->title : "Valdrun Brann",
        own_size ? settings.output_width.load() : static_cast<int>(params->width),
        own_size ? settings.output_height.load() : static_cast<int>(params->height));

    Libraries::GnmDriver::RegisterLib(Core::Loader::GetSymbolsResolver());
    Libraries::VideoOut::RegisterLib(Core::Loader::GetSymbolsResolver());
    return 0;
}

TOVIGPU_EXPORT uint32_t tovigpu_symbol_count(void) {
    return Core::Loader::SymbolsResolver::Count();
}

TOVIGPU_EXPORT void* tovigpu_resolve(const char* name) {
    return reinterpret_cast<void*>(Core::Loader::SymbolsResolver::Resolve(name));
}

TOVIGPU_EXPORT int tovigpu_handle_fault(void* context, uint64_t fault_address) {
    return Core::HandleGuestFault(context, fault_address);
}

TOVIGPU_EXPORT bool* tovigpu_mark_game_main_thread(void) {
    Common::FaultMonitor::MarkGameMainThread();
    return &Common::FaultMonitor::t_is_game_main;
}

TOVIGPU_EXPORT void tovigpu_shutdown(void) {
    Libraries::GnmDriver::Shutdown();
}

TOVIGPU_EXPORT void tovigpu_report(void) {
    Libraries::GnmDriver::Report(g_gpu_started.load(std::memory_order_relaxed));
}

// The library declines every write; a fill is noted first, so that a fault
// the runner's memset takes on GPU-held memory is known as one.
TOVIGPU_EXPORT int tovigpu_cpu_write(void* destination, const void* source, int fill,
                                     uint64_t length) {
    if (source == nullptr && fill >= 0 && destination != nullptr) {
        Common::ReadbackOffload::NoteHleFill(reinterpret_cast<u64>(destination), length);
    } else {
        Common::ReadbackOffload::EndHleFill();
    }
    return 0;
}

TOVIGPU_EXPORT int tovigpu_text_input_begin(const char* initial, const char* title) {
    Frontend::WindowSDL* window = g_window.load(std::memory_order_acquire);
    if (window == nullptr) {
        return 0;
    }
    window->BeginTextInput(initial != nullptr ? initial : "", title != nullptr ? title : "Text");
    return 1;
}

TOVIGPU_EXPORT int tovigpu_text_input_poll(char* buffer, size_t size) {
    Frontend::WindowSDL* window = g_window.load(std::memory_order_acquire);
    if (window == nullptr) {
        return 2;
    }
    std::string text;
    const int state = window->PollTextInput(text);
    if (size > 0) {
        const size_t n = std::min<size_t>(text.size(), size - 1);
        std::memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    }
    return state;
}
