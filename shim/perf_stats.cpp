/*
 * A background thread measures the process's CPU and memory use, total RAM, video memory and GPU
 * load, then publishes the figures as one record that Latest copies. StartWith launches the
 * thread, and Stop raises a flag, wakes it, joins it and clears the record. One mutex guards the
 * record, another guards the start and stop state, and the sampler gives up the second while it
 * measures. The GPU source is picked once, at the top of the thread, and read again on every pass.
 */
#include "shim/perf_stats.h"

#include <dlfcn.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/thread.h"

namespace {

std::mutex perf_sample_mutex;
ToviPerfStats perf_sample;

// The sampler thread and its stop request.
std::mutex perf_run_mutex;
std::condition_variable perf_run_cv;
// Read and written under perf_run_mutex, because it is the predicate of the sampler's timed wait.
bool perf_stop = false;
bool perf_started = false;
// Atomic so that Running can answer without taking perf_run_mutex.
std::atomic<bool> perf_running{false};
std::thread perf_thread;

constexpr double PerfGiB = 1024.0 * 1024.0 * 1024.0;

// NVML's utilisation record: GPU and memory percent.
struct PerfNvmlUtilization {
    // The library fills this record through an untyped pointer, so the two fields must keep their
    // order and size.
    unsigned gpu;
    unsigned memory;
};

void PerfSampler(const ToviPerfStatsDetail::SamplerConfig& config) {
    Common::SetCurrentThreadName("port:PerfStats");
    const ToviPerfStatsDetail::GpuSource source =
        ToviPerfStatsDetail::ChooseGpuSource(config.sysfs_root, config.nvml.c_str());
    // The standard lets this return 0 when the count is unknown, and the CPU percentage divides by
    // it.
    unsigned ncpu = std::thread::hardware_concurrency();
    if (ncpu == 0) {
        ncpu = 1;
    }
    const long tick_rate = sysconf(_SC_CLK_TCK);
    const long page_size = sysconf(_SC_PAGESIZE);
    const std::string gpu_name = config.gpu_name.substr(0, 256);
    // Zero means there is no earlier reading, so the first sample leaves cpu_busy at -1.
    u64 previous_ticks = 0;
    auto previous_time = std::chrono::steady_clock::now();
    std::unique_lock run_lock{perf_run_mutex};
    while (!perf_stop) {
        // Measuring runs without the lock, so StartWith and Stop need not wait for file reads or
        // driver calls.
        run_lock.unlock();
        ToviPerfStats sample;
        sample.gpu_name = gpu_name;
        // -1 marks a figure that could not be measured, which keeps it apart from a true zero.
        sample.gpu_busy = -1.0f;
        sample.cpu_busy = -1.0f;
        sample.ram_game_gib = -1.0;
        sample.ram_total_gib = -1.0;
        sample.vram_used_gib = -1.0;
        sample.vram_total_gib = -1.0;

        u64 ticks = 0;
        if (std::FILE* file = std::fopen("/proc/self/stat", "r")) {
            char text[1024];
            const size_t got = std::fread(text, 1, sizeof text - 1, file);
            text[got] = '\0';
            std::fclose(file);
            ticks = ToviPerfStatsDetail::ParseCpuTicks(text);
        }
        const auto now = std::chrono::steady_clock::now();
        if (previous_ticks != 0 && tick_rate > 0) {
            const double seconds = std::chrono::duration<double>(now - previous_time).count();
            const u64 elapsed = static_cast<u64>(seconds * static_cast<double>(tick_rate));
            if (elapsed != 0) {
                // The share is taken over all CPUs. With 100 ticks per second, 0.5 s gives 50
                // elapsed ticks; 40 ticks used on 8 CPUs are 40 * 100 / (50 * 8) = 10 percent.
                const double busy = static_cast<double>(ticks - previous_ticks) * 100.0 /
                                    (static_cast<double>(elapsed) * ncpu);
                sample.cpu_busy = static_cast<float>(std::clamp(busy, 0.0, 100.0));
            }
            previous_time = now;
        }
        if (std::FILE* file = std::fopen("/proc/self/statm", "r")) {
            unsigned long long size = 0, resident = 0;
            // The file counts pages, not bytes, and its second number is the resident set: 262144
            // pages of 4096 bytes make 1 GiB.
            if (std::fscanf(file, "%llu %llu", &size, &resident) == 2) {
                sample.ram_game_gib =
                    static_cast<double>(resident) * static_cast<double>(page_size) / PerfGiB;
            }
            std::fclose(file);
        }
        struct sysinfo info {};
        if (sysinfo(&info) == 0) {
            sample.ram_total_gib =
                static_cast<double>(info.totalram) * static_cast<double>(info.mem_unit) / PerfGiB;
        }
        // An empty std::function throws when called, so the callback is tested along with the
        // flag.
        if (config.memory_budget && config.vram_usage) {
            sample.vram_used_gib = static_cast<double>(config.vram_usage()) / PerfGiB;
            sample.vram_total_gib = static_cast<double>(config.budget_total) / PerfGiB;
        }
        sample.gpu_busy = ToviPerfStatsDetail::ReadGpuBusy(source);
        {
            // The finished record is moved in under a short lock, so a reader sees either the old
            // sample or the new one, not a mixture.
            std::scoped_lock lock{perf_sample_mutex};
            perf_sample = std::move(sample);
        }
        previous_ticks = ticks;
        run_lock.lock();
        // The wait releases the mutex and tests perf_stop before sleeping, so a stop requested
        // during the measurement is noticed at once instead of after 500 ms.
        perf_run_cv.wait_for(run_lock, std::chrono::milliseconds(500), [] { return perf_stop; });
    }
}

} // namespace

namespace ToviPerfStatsDetail {

// Opening the file is the whole test for a card; its content is first parsed in ReadGpuBusy. When
// neither way works, the returned kind stays None.
GpuSource ChooseGpuSource(const std::string& sysfs_root, const char* nvml) {
    GpuSource source;
    for (int card = 0; card < 8; ++card) {
        char path[512];
        std::snprintf(path, sizeof path, "%s/class/drm/card%d/device/gpu_busy_percent",
                      sysfs_root.c_str(), card);
        if (std::FILE* file = std::fopen(path, "r")) {
            std::fclose(file);
            source.kind = GpuSource::Kind::Sysfs;
            source.path = path;
            return source;
        }
    }
    void* library = nvml != nullptr ? dlopen(nvml, RTLD_NOW) : nullptr;
    if (library == nullptr) {
        return source;
    }
    using InitFn = int (*)();
    using HandleFn = int (*)(unsigned, void**);
    using UtilizationFn = int (*)(void*, void*);
    // The entry points are looked up by name, so the program runs without the library installed.
    const auto init = reinterpret_cast<InitFn>(dlsym(library, "nvmlInit_v2"));
    const auto handle = reinterpret_cast<HandleFn>(dlsym(library, "nvmlDeviceGetHandleByIndex_v2"));
    const auto rates =
        reinterpret_cast<UtilizationFn>(dlsym(library, "nvmlDeviceGetUtilizationRates"));
    void* device = nullptr;
    // The order matters: the pointers are tested before any call, and the library must be
    // initialised before it is asked for a device. Zero means success.
    if (init == nullptr || handle == nullptr || rates == nullptr || init() != 0 ||
        handle(0, &device) != 0) {
        return source; // the library stays loaded
    }
    source.kind = GpuSource::Kind::Nvml;
    source.device = device;
    source.utilization = rates;
    return source;
}

// The sysfs file is opened anew for each reading to get a current value. An unreadable file, a
// negative number or a failed library call all give -1.
float ReadGpuBusy(const GpuSource& source) {
    switch (source.kind) {
    case GpuSource::Kind::Sysfs: {
        std::FILE* file = std::fopen(source.path.c_str(), "r");
        if (file == nullptr) {
            return -1.0f;
        }
        int percent = -1;
        const int parsed = std::fscanf(file, "%d", &percent);
        std::fclose(file);
        return parsed == 1 && percent >= 0 ? static_cast<float>(percent) : -1.0f;
    }
    case GpuSource::Kind::Nvml: {
        PerfNvmlUtilization rates{};
        return source.utilization(source.device, &rates) == 0 ? static_cast<float>(rates.gpu)
                                                              : -1.0f;
    }
    case GpuSource::Kind::None:
        break;
    }
    return -1.0f;
}

// The command name stands in parentheses and may itself hold spaces or parentheses, so parsing
// starts after the last ')'. Eleven fields are skipped, then user and system ticks are added: "7
// (a) b) S 1 1 1 0 -1 0 0 0 0 0 30 12" gives 42.
u64 ParseCpuTicks(const char* stat_text) {
    const char* close = std::strrchr(stat_text, ')');
    if (close == nullptr || close[1] == '\0') {
        return 0;
    }
    unsigned long long user = 0, system = 0;
    if (std::sscanf(close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user,
                    &system) != 2) {
        return 0;
    }
    return user + system;
}

bool Running() {
    return perf_running.load();
}

void StartWith(SamplerConfig config) {
    std::scoped_lock lock{perf_run_mutex};
    if (perf_started) {
        return;
    }
    perf_started = true;
    perf_running.store(true);
    perf_stop = false;
    // The closure owns the configuration, so the reference PerfSampler receives stays valid for
    // the thread's whole life.
    perf_thread = std::thread{[config = std::move(config)] { PerfSampler(config); }};
}

} // namespace ToviPerfStatsDetail

// Before the first sample and after Stop the figures are 0, not -1.
ToviPerfStats ToviPerfStats::Latest() {
    std::scoped_lock lock{perf_sample_mutex};
    return perf_sample;
}

void ToviPerfStats::Stop() {
    std::thread thread;
    {
        std::scoped_lock lock{perf_run_mutex};
        if (!perf_started) {
            return;
        }
        perf_stop = true;
        // The handle is moved out so the join can happen without the mutex; the sampler must lock
        // it to see the flag, and joining while holding it would deadlock.
        thread = std::move(perf_thread);
    }
    perf_run_cv.notify_all();
    if (thread.joinable()) {
        thread.join();
    }
    {
        // Cleared after the join, when the sampler can no longer overwrite it.
        std::scoped_lock lock{perf_sample_mutex};
        perf_sample = {};
    }
    std::scoped_lock lock{perf_run_mutex};
    // Reset last, so a StartWith that arrives during the join does nothing.
    perf_started = false;
    perf_running.store(false);
}
