/*
 * Follows GPU progress by copying a timeline semaphore's counter into an atomic that threads can
 * test without a driver call. Wait and SpinWait test that atomic first, then refresh it, and block
 * in the driver only if the tick is still open; SpinWait falls through to Wait when its polling
 * time is over. Several threads may refresh at once, because the new value is published by a
 * compare-exchange that does not lower it.
 */
#include "video_core/renderer_vulkan/device/vk_master_semaphore.h"

#include <chrono>
#include <limits>

#include <immintrin.h>

#include "common/assert.h"
#include "common/fault_monitor.h"
#include "common/native_clock.h"
#include "common/switches.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"

namespace Vulkan {

const bool MasterSemaphore::count_tick_reads =
    Common::Switch::Flag(Common::Switch::Env("ORVANE_MTB_CENSUS"));

MasterSemaphore::MasterSemaphore(const Instance& instance_) : instance{instance_} {
    // The counter starts at 0 and the first tick taken is 1, so the first signal already raises
    // the counter, as a timeline semaphore demands.
    const vk::StructureChain chain{
        vk::SemaphoreCreateInfo{},
        vk::SemaphoreTypeCreateInfo{vk::SemaphoreType::eTimeline, 0},
    };
    auto created = instance.GetDevice().createSemaphoreUnique(chain.get());
    ASSERT_MSG(created.result == vk::Result::eSuccess, "Failed to create master semaphore: {}",
               ResultName(created.result));
    semaphore = std::move(created.value);
}

MasterSemaphore::~MasterSemaphore() = default;

void MasterSemaphore::Refresh() {
    for (;;) {
        u64 seen = gpu_tick.load(std::memory_order_acquire);
        // Every signalled value is a taken tick: once the last one taken is
        // seen, the counter cannot be any higher.
        if (seen + 1 >= current_tick.load(std::memory_order_acquire)) {
            // With a GPU tick of 4 and a current tick of 5, tick 4 was the last one taken: 4 + 1
            // >= 5, and the driver call is saved.
            return;
        }
        u64 counter = 0;
        const vk::Result result =
            instance.GetDevice().getSemaphoreCounterValue(*semaphore, &counter);
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed to get master semaphore value: {}",
                   ResultName(result));
        // An answer below the stored value brings no news and must not move the GPU tick back.
        if (counter < seen) {
            return;
        }
        // Fails when another thread changed the GPU tick after it was read; the loop then starts
        // again from the newer value.
        if (gpu_tick.compare_exchange_strong(seen, counter, std::memory_order_acq_rel)) {
            return;
        }
    }
}

// Leaves the stored GPU tick alone and does not assert. A result of 0 can also mean that nothing
// has been signalled yet.
u64 MasterSemaphore::QueryCounter() const {
    u64 counter = 0;
    if (instance.GetDevice().getSemaphoreCounterValue(*semaphore, &counter) !=
        vk::Result::eSuccess) {
        return 0;
    }
    return counter;
}

namespace {

// Counts a blocking wait of the game's main thread while the census is on;
// closes on every way out of the wait.
class GameMainWaitCensus {
public:
    GameMainWaitCensus()
        : active{Common::FaultMonitor::t_is_game_main && Common::FaultMonitor::GameMainCensus()} {
        // The decision is stored once, so the destructor closes exactly what was opened here even
        // if the census setting changes during the wait.
        if (active) {
            start = Common::FencedRDTSC();
            Common::FaultMonitor::g_gm_in_gpu_wait.store(1, std::memory_order_relaxed);
        }
    }
    ~GameMainWaitCensus() {
        if (active) {
            Common::FaultMonitor::g_gm_in_gpu_wait.store(0, std::memory_order_relaxed);
            Common::FaultMonitor::NoteGameMainGpuWait(Common::FencedRDTSC() - start);
        }
    }

private:
    bool active;
    u64 start = 0;
};

} // namespace

void MasterSemaphore::Wait(u64 tick) {
    if (IsTickDone(tick)) {
        return;
    }
    Refresh();
    if (IsTickDone(tick)) {
        return;
    }
    // Built after both quick tests, so a tick that is already done is not counted as a blocking
    // wait.
    GameMainWaitCensus census;
    const vk::Semaphore handle = *semaphore;
    const vk::SemaphoreWaitInfo info{{}, handle, tick};
    for (;;) {
        const vk::Result result =
            instance.GetDevice().waitSemaphores(info, std::numeric_limits<u64>::max());
        if (result == vk::Result::eSuccess) {
            // Success only says that the semaphore reached the tick; this stores it, so that
            // IsTickDone agrees once the caller goes on.
            Refresh();
            return;
        }
        if (result == vk::Result::eErrorDeviceLost) {
            instance.LogDeviceFault();
            ASSERT_MSG(false, "Device lost in semaphore wait (tick {})", tick);
        }
        // A time-out (possible even without one asked for) waits again; any
        // other failure would repeat for ever.
        ASSERT_MSG(result == vk::Result::eTimeout, "Failed to {}: vk::Result={}",
                   fmt::format("wait on master semaphore (tick {})", tick), ResultName(result));
    }
}

void MasterSemaphore::SpinWait(u64 tick, u64 spin_ns) {
    if (IsTickDone(tick)) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds{spin_ns};
    // The test comes at the end, so even a spin time of 0 polls once before the blocking wait.
    do {
        Refresh();
        if (IsTickDone(tick)) {
            return;
        }
        // The pauses space out the driver queries and ease the load on the core while it spins.
        for (int i = 0; i < 16; ++i) {
            _mm_pause();
        }
    } while (std::chrono::steady_clock::now() < deadline);
    Wait(tick);
}

} // namespace Vulkan
