// A command processor with the recording renderer, a block of "guest
// memory" (guest addresses are host addresses) and a log of the interrupts
// it raised.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <span>
#include <string>
#include <vector>

#include <sys/mman.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/platform.h"
#include "pm4_builder.h"
#include "recording_rasterizer.h"
#include "test_runtime.h"
#include "video_core/amdgpu/defs/guest_memory.h"
#include "video_core/amdgpu/cp/liverpool.h"
#include "tests/support/event_bound.h"

namespace test {

inline constexpr auto kTestTimeout = testing_support::kEventBound;

// Guest memory of a test: 64 KiB mapped low (below 2 GiB, which the
// sanitizers leave to the program), where packets that carry only 40
// address bits reach it.
struct GuestArena {
    static constexpr size_t kSize = 64 * 1024;

    GuestArena() {
        for (uintptr_t hint = 0x1000'0000; hint < 0x7000'0000; hint += 0x100'0000) {
            void* base = mmap(reinterpret_cast<void*>(hint), kSize, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            if (base != MAP_FAILED) {
                bytes = {static_cast<u8*>(base), kSize};
                return;
            }
        }
        std::fprintf(stderr, "no room for guest memory below 2 GiB\n");
        std::abort();
    }
    ~GuestArena() {
        if (bytes.data() != nullptr) {
            munmap(bytes.data(), kSize);
        }
    }
    GuestArena(const GuestArena&) = delete;
    GuestArena& operator=(const GuestArena&) = delete;

    bool Contains(u64 address, u64 size) const {
        const u64 base = reinterpret_cast<uintptr_t>(bytes.data());
        return address >= base && size <= kSize && address - base <= kSize - size;
    }

    std::span<u8> bytes;

    u64 Address(size_t offset) {
        return reinterpret_cast<uintptr_t>(bytes.data() + offset);
    }
    template <typename T>
    T Load(size_t offset) const {
        T value;
        std::memcpy(&value, bytes.data() + offset, sizeof(T));
        return value;
    }
    template <typename T>
    T AtomicLoad(size_t offset) {
        return __atomic_load_n(reinterpret_cast<T*>(bytes.data() + offset), __ATOMIC_ACQUIRE);
    }
    template <typename T>
    void AtomicStore(size_t offset, T value) {
        __atomic_store_n(reinterpret_cast<T*>(bytes.data() + offset), value, __ATOMIC_RELEASE);
    }
};

// The interrupts raised, in order.
class InterruptLog {
public:
    static constexpr std::array kIds = {0u, 1u, 2u, 3u, 4u, 5u, 6u, 8u, 9u, 64u};

    InterruptLog() {
        for (u32 id : kIds) {
            Platform::IrqC::Instance()->Register(
                static_cast<Platform::InterruptId>(id),
                [this](Platform::InterruptId raised) {
                    std::scoped_lock lock{mutex};
                    raised_ids.push_back(static_cast<u32>(raised));
                    cv.notify_all();
                },
                this);
        }
    }
    ~InterruptLog() {
        for (u32 id : kIds) {
            Platform::IrqC::Instance()->Unregister(static_cast<Platform::InterruptId>(id), this);
        }
    }
    // Raised ids other than the idle interrupt (9).
    std::vector<u32> Work() const {
        std::scoped_lock lock{mutex};
        std::vector<u32> ids;
        std::copy_if(raised_ids.begin(), raised_ids.end(), std::back_inserter(ids),
                     [](u32 id) { return id != 9; });
        return ids;
    }
    // Forgets the interrupts raised so far.
    void Clear() {
        std::scoped_lock lock{mutex};
        raised_ids.clear();
    }
    bool WaitFor(u32 id) {
        std::unique_lock lock{mutex};
        return cv.wait_for(lock, kTestTimeout, [&] {
            return std::find(raised_ids.begin(), raised_ids.end(), id) != raised_ids.end();
        });
    }

private:
    mutable std::mutex mutex;
    std::condition_variable cv;
    std::vector<u32> raised_ids;
};

// What `run` writes to stderr (the log).
inline std::string Captured(const std::function<void()>& run) {
    ::testing::internal::CaptureStderr();
    run();
    return ::testing::internal::GetCapturedStderr();
}

// Copies a stream into the arena at `at`; returns its span there.
inline std::span<const u32> Place(GuestArena& guest, size_t at, const Pm4Stream& stream) {
    std::memcpy(guest.bytes.data() + at, stream.Words().data(), stream.Size() * 4);
    return {reinterpret_cast<const u32*>(guest.bytes.data() + at), stream.Size()};
}

// The error line of a draw command buffer dropped at `at`, an address
// inside it.
inline std::string DroppedDrawBuffer(std::span<const u32> buffer, u64 at) {
    return fmt::format("Draw command buffer at {:#x} of {} dwords is not readable guest memory "
                       "at {:#x}; dropped",
                       reinterpret_cast<uintptr_t>(buffer.data()), buffer.size(), at);
}

// Holds the back at a callable record (committed and published) until
// `OpenBackGate` opens `gate`.
inline void HoldBackAtGate(AmdGpu::CpSplit::Channel& channel, std::atomic<u32>& gate) {
    gate = 0;
    auto* record = static_cast<u64*>(channel.Reserve(AmdGpu::CpSplit::RecordType::Callable, 16));
    record[0] = reinterpret_cast<uintptr_t>(+[](void* context) {
        auto& held = *static_cast<std::atomic<u32>*>(context);
        while (held.load() == 0) {
            held.wait(0);
        }
    });
    record[1] = reinterpret_cast<uintptr_t>(&gate);
    channel.Commit();
    channel.Publish();
}

inline void OpenBackGate(std::atomic<u32>& gate) {
    gate = 1;
    gate.notify_all();
}

class LiverpoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetGuestWindow(0, 0);
        liverpool = std::make_unique<AmdGpu::Liverpool>();
        raster = std::make_unique<RecordingRasterizer>(liverpool.get());
        liverpool->SetRasterizer(raster.get());
    }
    void TearDown() override {
        liverpool.reset();
        raster.reset();
        SetGuestWindow(0, 0);
    }

    // Waits until nothing is queued or posted and the loop's idle work of
    // that pass has run. With the split, that work runs on the front after
    // Idle() holds and the command below runs on the back, so the wait also
    // takes the loop parked: a test that then writes to the channel as the
    // front would (a gate record, a noted write) never races the front's
    // own idle records.
    bool WaitIdle() {
        const auto deadline = std::chrono::steady_clock::now() + kTestTimeout;
        while (!liverpool->Idle() || !liverpool->LoopParked()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::microseconds{200});
        }
        liverpool->SendCommand<true>([] {});
        return true;
    }

    // Spins (with sleeps) until `done` holds or the timeout passes.
    template <typename F>
    static bool WaitUntil(F&& done) {
        const auto deadline = std::chrono::steady_clock::now() + kTestTimeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::microseconds{200});
        }
        return true;
    }

    void Submit(const Pm4Stream& dcb, const Pm4Stream* ccb = nullptr) {
        liverpool->SubmitGfx(dcb.Words(), ccb != nullptr ? std::span<const u32>{ccb->Words()}
                                                         : std::span<const u32>{});
    }

    static u32 Lo(u64 address) {
        return static_cast<u32>(address);
    }
    static u32 Hi(u64 address) {
        return static_cast<u32>(address >> 32);
    }

    InterruptLog interrupts;
    GuestArena guest;
    std::unique_ptr<AmdGpu::Liverpool> liverpool;
    std::unique_ptr<RecordingRasterizer> raster;
};

} // namespace test
