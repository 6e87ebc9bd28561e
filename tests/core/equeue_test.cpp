// Kernel event queues through their entry points: handles, error codes,
// user events, timers (lower bounds only), small timers, deletion while a
// thread waits. Runs with TOVI_GPU_LOG=trace so the debug lines can be seen.
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "core/libraries/kernel/event_queues.h"
#include "core/libraries/kernel/service.h"
#include "core/loader/symbols_resolver.h"
#include "core/libraries/registration.h"
#include "core/platform.h"
#include "interface/runtime_api.h"
#include "tests/support/event_bound.h"

namespace {

using namespace std::chrono_literals;
using namespace Libraries::Kernel;
using Filter = OrbisKernelEvent::Filter;
using Clock = std::chrono::steady_clock;

class Equeue : public testing::Test {
protected:
    static void SetUpTestSuite() {
        StartKernelService();
    }
    void SetUp() override {
        ASSERT_EQ(sceKernelCreateEqueue(&handle, "test"), 0);
    }
    void TearDown() override {
        sceKernelDeleteEqueue(handle);
    }

    // Waits at most `timeout_us`; returns {code, count}.
    std::pair<s32, int> Wait(u32 timeout_us, OrbisKernelEvent* out, int capacity = 8) {
        int count = -1;
        const s32 code = sceKernelWaitEqueue(handle, out, capacity, &count, &timeout_us);
        return {code, count};
    }
    s64 handle = 0;
};

// The first two queues of the process: handles 262144 and 262145 from one
// counter, whichever call makes them; kqueue names come from the handle.
TEST(EqueueHandles, OneCounterForBothCreators) {
    s64 first = 0;
    ASSERT_EQ(sceKernelCreateEqueue(&first, "first"), 0);
    EXPECT_EQ(first, 262144);
    const int second = posix_kqueue();
    EXPECT_EQ(second, 262145);
    EXPECT_EQ(GetEqueue(second)->Name(), "kqueue262145");
    EXPECT_EQ(sceKernelDeleteEqueue(first), 0);
    EXPECT_EQ(sceKernelDeleteEqueue(second), 0);
    // Deleted handles are gone and never come back.
    EXPECT_EQ(sceKernelDeleteEqueue(first), kErrorEbadf);
    s64 third = 0;
    ASSERT_EQ(sceKernelCreateEqueue(&third, "third"), 0);
    EXPECT_EQ(third, 262146);
    sceKernelDeleteEqueue(third);
}

TEST(EqueueErrors, CodeTable) {
    s64 handle = 0;
    const std::string name32(32, 'q'), name33(33, 'q');
    EXPECT_EQ(sceKernelCreateEqueue(nullptr, "x"), kErrorEinval);
    EXPECT_EQ(sceKernelCreateEqueue(&handle, nullptr), kErrorEinval);
    EXPECT_EQ(sceKernelCreateEqueue(&handle, name33.c_str()), kErrorEnametoolong);
    ASSERT_EQ(sceKernelCreateEqueue(&handle, name32.c_str()), 0);
    OrbisKernelEvent out[2]{};
    int count = 7;
    u32 zero = 0;
    const s64 missing = 0x7fff0000;
    struct Case {
        const char* what;
        s32 code;
        s32 expected;
    } cases[] = {
        {"wait, unknown handle", sceKernelWaitEqueue(missing, out, 1, &count, &zero), kErrorEbadf},
        {"wait, null array", sceKernelWaitEqueue(handle, nullptr, 1, &count, &zero), kErrorEfault},
        {"wait, poll with nothing", sceKernelWaitEqueue(handle, out, 1, &count, &zero),
         kErrorEtimedout},
        {"add user, unknown handle", sceKernelAddUserEvent(missing, 1), kErrorEbadf},
        {"trigger never added", sceKernelTriggerUserEvent(handle, 99, nullptr), kErrorEnoent},
        {"delete user never added", sceKernelDeleteUserEvent(handle, 99), kErrorEnoent},
        {"delete timer never added", sceKernelDeleteTimerEvent(handle, 99), kErrorEnoent},
        {"delete hr timer never added", sceKernelDeleteHRTimerEvent(handle, 99), kErrorEnoent},
        {"add timer, unknown handle", sceKernelAddTimerEvent(missing, 1, 1000, nullptr),
         kErrorEbadf},
        {"delete queue, unknown handle", sceKernelDeleteEqueue(missing), kErrorEbadf},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.code, c.expected) << c.what;
    // Capacity below 1 stores 0 in the count.
    count = 7;
    EXPECT_EQ(sceKernelWaitEqueue(handle, out, 0, &count, &zero), kErrorEinval);
    EXPECT_EQ(count, 0);
    // POSIX twin: -1 and the guest errno.
    *runtime_errno() = 0;
    EXPECT_EQ(posix_kevent(static_cast<int>(missing), nullptr, 0, out, 1, nullptr), -1);
    EXPECT_EQ(*runtime_errno(), 9);
    OrbisKernelEvent remove{};
    remove.ident = 5;
    remove.filter = Filter::User;
    remove.flags = OrbisKernelEvent::kDelete;
    EXPECT_EQ(posix_kevent(static_cast<int>(handle), &remove, 1, out, 0, nullptr), -1);
    EXPECT_EQ(*runtime_errno(), 2);
    OrbisKernelEvent trigger{};
    trigger.ident = 6;
    trigger.filter = Filter::User;
    trigger.fflags = OrbisKernelEvent::kTriggerUser;
    *runtime_errno() = 0;
    EXPECT_EQ(posix_kevent(static_cast<int>(handle), &trigger, 1, out, 0, nullptr), -1);
    EXPECT_EQ(*runtime_errno(), 2);
    sceKernelDeleteEqueue(handle);
}

TEST_F(Equeue, LevelUserEventStaysEdgeEventClears) {
    ASSERT_EQ(sceKernelAddUserEvent(handle, 1), 0);
    ASSERT_EQ(sceKernelAddUserEventEdge(handle, 2), 0);
    int cookie = 0;
    ASSERT_EQ(sceKernelTriggerUserEvent(handle, 1, &cookie), 0);
    ASSERT_EQ(sceKernelTriggerUserEvent(handle, 2, &cookie), 0);
    OrbisKernelEvent out[4]{};
    auto [code, count] = Wait(0, out);
    EXPECT_EQ(code, 0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(sceKernelGetEventId(&out[0]), 1u);
    EXPECT_EQ(sceKernelGetEventFilter(&out[0]), -11);
    EXPECT_EQ(sceKernelGetEventUserData(&out[0]), &cookie);
    EXPECT_EQ(out[0].flags, 0); // add cleared, no clear
    EXPECT_EQ(out[1].flags, OrbisKernelEvent::kClear);
    // Only the level event comes back.
    std::tie(code, count) = Wait(0, out);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(out[0].ident, 1u);
    EXPECT_EQ(sceKernelDeleteUserEvent(handle, 1), 0);
    std::tie(code, count) = Wait(0, out);
    EXPECT_EQ(code, kErrorEtimedout);
    EXPECT_EQ(count, 0);
}

TEST_F(Equeue, SecondAddUpdatesOnlyIntervalAndUdata) {
    EqueuePtr queue = GetEqueue(handle);
    ASSERT_EQ(sceKernelAddUserEvent(handle, 3), 0);
    ASSERT_EQ(sceKernelAddUserEventEdge(handle, 3), 0); // same ident and filter
    ASSERT_EQ(sceKernelTriggerUserEvent(handle, 3, nullptr), 0);
    OrbisKernelEvent out[4]{};
    auto [code, count] = Wait(0, out);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(out[0].flags, 0); // the first add's flags stay: level
}

TEST_F(Equeue, VideoOutTriggersCountAndSaturate) {
    EqueuePtr queue = GetEqueue(handle);
    EqueueEvent flip;
    flip.event.ident = 6;
    flip.event.filter = Filter::VideoOut;
    flip.event.flags = OrbisKernelEvent::kAdd;
    ASSERT_TRUE(queue->AddEvent(flip));
    EqueueEvent odd;
    odd.event.ident = 0xFE;
    odd.event.filter = Filter::VideoOut;
    ASSERT_TRUE(queue->AddEvent(odd));
    const u64 hint = 6 | (0x1234ull << 16);
    for (int i = 0; i < 20; ++i)
        queue->TriggerEvent(6, Filter::VideoOut, hint);
    EXPECT_TRUE(queue->TriggerEvent(6, Filter::VideoOut, 7 | (1ull << 16))); // other id: data kept
    EXPECT_TRUE(queue->TriggerEvent(0xFE, Filter::VideoOut, 0xFE));
    OrbisKernelEvent out[4]{};
    auto [code, count] = Wait(0, out);
    ASSERT_EQ(count, 2);
    EXPECT_EQ((out[0].data >> 12) & 0xF, 15u);
    EXPECT_EQ(out[0].data >> 16, 0x1234u);
    EXPECT_EQ(out[1].data, 0u);
    EXPECT_EQ(out[0].flags & OrbisKernelEvent::kClear, OrbisKernelEvent::kClear);
}

TEST_F(Equeue, OneShotEventIsRemovedByItsDelivery) {
    EqueuePtr queue = GetEqueue(handle);
    EqueueEvent gpu;
    gpu.event.ident = 64;
    gpu.event.filter = Filter::GraphicsCore;
    gpu.event.flags = OrbisKernelEvent::kAdd | OrbisKernelEvent::kOneShot;
    ASSERT_TRUE(queue->AddEvent(gpu));
    queue->TriggerEvent(64, Filter::GraphicsCore, 64);
    OrbisKernelEvent out[2]{};
    auto [code, count] = Wait(0, out);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(out[0].data, 64u);
    EXPECT_FALSE(queue->EventExists(64, Filter::GraphicsCore));
}

TEST_F(Equeue, TimedWaitReturnsAfterItsTimeout) {
    OrbisKernelEvent out[1]{};
    const auto start = Clock::now();
    auto [code, count] = Wait(1000, out);
    EXPECT_GE(Clock::now() - start, 1ms);
    EXPECT_EQ(code, kErrorEtimedout);
    EXPECT_EQ(count, 0);
}

TEST_F(Equeue, PeriodicTimerCountsExpiries) {
    // 2,500 us is a 2 ms period, counted from inside the add: the clock is
    // read before it.
    const auto start = Clock::now();
    ASSERT_EQ(sceKernelAddTimerEvent(handle, 9, 2500, nullptr), 0);
    OrbisKernelEvent out[1]{};
    int count = 0;
    ASSERT_EQ(sceKernelWaitEqueue(handle, out, 1, &count, nullptr), 0);
    EXPECT_GE(Clock::now() - start, 2ms);
    EXPECT_EQ(out[0].ident, 9u);
    EXPECT_GE(out[0].data, 1u);
    std::this_thread::sleep_for(9ms);
    ASSERT_EQ(sceKernelWaitEqueue(handle, out, 1, &count, nullptr), 0);
    EXPECT_GE(out[0].data, 1u);
    EXPECT_EQ(sceKernelDeleteTimerEvent(handle, 9), 0);
}

TEST_F(Equeue, TimerBelowOneMillisecondIsNotZero) {
    // 500 us gives 0 whole milliseconds; the period is still 1 ms, so the
    // kernel service does not spin on a timer that fires at its own expiry.
    // The clock starts before the timer is added, so the periods counted can
    // never outnumber the milliseconds measured, however late this thread runs.
    const auto start = Clock::now();
    ASSERT_EQ(sceKernelAddTimerEvent(handle, 4, 500, nullptr), 0);
    std::this_thread::sleep_for(20ms);
    OrbisKernelEvent out[1]{};
    // The expiries are counted on the kernel service thread, however late
    // it runs: the wait is for the first.
    auto [code, count] = Wait(static_cast<u32>(testing_support::kEventBound / 1us), out);
    ASSERT_EQ(count, 1);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_LE(out[0].data, static_cast<u64>(elapsed.count()) + 1);
    EXPECT_GE(out[0].data, 1u);
    EXPECT_EQ(sceKernelDeleteTimerEvent(handle, 4), 0);
}

TEST_F(Equeue, HrTimerFiresOnce) {
    OrbisKernelTimespec interval{0, 1'200'000}; // above the small-timer limit
    const auto start = Clock::now();
    ASSERT_EQ(sceKernelAddHRTimerEvent(handle, 5, &interval, nullptr), 0);
    EXPECT_TRUE(GetEqueue(handle)->EventExists(5, Filter::HrTimer));
    OrbisKernelEvent out[1]{};
    int count = 0;
    ASSERT_EQ(sceKernelWaitEqueue(handle, out, 1, &count, nullptr), 0);
    EXPECT_GE(Clock::now() - start, 1ms);
    EXPECT_EQ(out[0].data, 1u);
    // Delivered once: removed.
    EXPECT_FALSE(GetEqueue(handle)->EventExists(5, Filter::HrTimer));
}

TEST_F(Equeue, SmallTimerCarriesItsCountNotATemporary) {
    OrbisKernelTimespec interval{0, 1'199'999};
    ASSERT_EQ(sceKernelAddHRTimerEvent(handle, 7, &interval, &interval), 0);
    EXPECT_FALSE(GetEqueue(handle)->EventExists(7, Filter::HrTimer)); // small path
    // A user event triggered meanwhile is not returned while a small timer
    // is pending.
    ASSERT_EQ(sceKernelAddUserEvent(handle, 1), 0);
    ASSERT_EQ(sceKernelTriggerUserEvent(handle, 1, nullptr), 0);
    const auto start = Clock::now();
    OrbisKernelEvent out[2]{};
    int count = 0;
    ASSERT_EQ(sceKernelWaitEqueue(handle, out, 2, &count, nullptr), 0);
    EXPECT_GE(Clock::now() - start, 1ms);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(out[0].ident, 7u);
    EXPECT_EQ(out[0].filter, Filter::HrTimer);
    EXPECT_EQ(out[0].data, 1u);
    EXPECT_EQ(out[0].udata, reinterpret_cast<u64>(&interval));
}

TEST_F(Equeue, DeleteHrTimerLooksOnlyAtSmallTimersWhileOneIsPending) {
    OrbisKernelTimespec longer{10, 0};
    ASSERT_EQ(sceKernelAddHRTimerEvent(handle, 1, &longer, nullptr), 0);
    OrbisKernelTimespec shorter{0, 1'000'000};
    ASSERT_EQ(sceKernelAddHRTimerEvent(handle, 2, &shorter, nullptr), 0);
    EXPECT_EQ(sceKernelDeleteHRTimerEvent(handle, 1), kErrorEnoent);
    EXPECT_EQ(sceKernelDeleteHRTimerEvent(handle, 2), 0);
    EXPECT_EQ(sceKernelDeleteHRTimerEvent(handle, 1), 0);
}

TEST_F(Equeue, KeventAddsTriggersAndSkipsUnsupportedFilters) {
    OrbisKernelEvent changes[3]{};
    changes[0].ident = 1;
    changes[0].filter = Filter::Read; // unsupported: logged, skipped
    changes[0].flags = OrbisKernelEvent::kAdd;
    changes[1].ident = 2;
    changes[1].filter = Filter::User;
    changes[1].flags = OrbisKernelEvent::kAdd | OrbisKernelEvent::kClear;
    changes[2].ident = 2;
    changes[2].filter = Filter::User;
    changes[2].fflags = OrbisKernelEvent::kTriggerUser;
    changes[2].udata = 0x55;
    OrbisKernelEvent out[2]{};
    testing::internal::CaptureStderr();
    const OrbisKernelTimespec poll{0, 0};
    const int n = posix_kevent(static_cast<int>(handle), changes, 3, out, 2, &poll);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unsupported event filter Read"), std::string::npos) << err;
    ASSERT_EQ(n, 1);
    EXPECT_EQ(out[0].ident, 2u);
    EXPECT_EQ(out[0].udata, 0x55u);
}

TEST_F(Equeue, KeventTimeoutOfSecondsDoesNotWrap) {
    // 4295 s is 4,295,000,000 us: above 32 bits. Computed in 32 bits it
    // would wrap to about 0.03 s; the wait must still be running later.
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        OrbisKernelEvent out[1]{};
        const OrbisKernelTimespec timeout{4295, 0};
        posix_kevent(static_cast<int>(handle), nullptr, 0, out, 1, &timeout);
        returned = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(returned.load());
    ASSERT_EQ(sceKernelAddUserEvent(handle, 1), 0);
    ASSERT_EQ(sceKernelTriggerUserEvent(handle, 1, nullptr), 0);
    waiter.join();
    EXPECT_TRUE(returned.load());
}

// A high-resolution timer added through kevent carries the address of its
// interval; an address the guest cannot read is refused with EFAULT and
// registers nothing, a readable one arms the timer.
TEST_F(Equeue, KeventHrTimerIntervalAddressIsChecked) {
    // A page with no access, kept mapped so that nothing else takes its
    // address while the test runs (an unmapped page soon holds another
    // mapping under AddressSanitizer).
    void* gone = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(gone, MAP_FAILED);
    const u64 bad[] = {0x10, 0xdead000000000000ull, reinterpret_cast<u64>(gone), ~0ull - 4};
    OrbisKernelEvent out[1]{};
    for (const u64 data : bad) {
        OrbisKernelEvent change{};
        change.ident = 3;
        change.filter = Filter::HrTimer;
        change.flags = OrbisKernelEvent::kAdd;
        change.data = data;
        *runtime_errno() = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(posix_kevent(static_cast<int>(handle), &change, 1, out, 0, nullptr), -1) << data;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(*runtime_errno(), 14) << data;
        EXPECT_NE(err.find("Unreadable timer interval"), std::string::npos) << err;
        EXPECT_FALSE(GetEqueue(handle)->EventExists(3, Filter::HrTimer));
    }
    const FixedTime interval = FixedTime::FromTimespec(0, 2'000'000);
    OrbisKernelEvent change{};
    change.ident = 3;
    change.filter = Filter::HrTimer;
    change.flags = OrbisKernelEvent::kAdd;
    change.data = reinterpret_cast<u64>(&interval);
    const auto start = Clock::now();
    ASSERT_EQ(posix_kevent(static_cast<int>(handle), &change, 1, out, 1, nullptr), 1);
    EXPECT_GE(Clock::now() - start, 2ms);
    EXPECT_EQ(out[0].ident, 3u);
    EXPECT_EQ(out[0].data, 1u);
    munmap(gone, 4096);
}

// A Timer period in milliseconds too large for nanoseconds saturates: the
// timer stays far in the future instead of wrapping into one that fires at
// once and re-fires without end.
TEST_F(Equeue, KeventTimerOfHugePeriodDoesNotWrap) {
    const u64 periods[] = {9'300'000'000'000ull, 20'000'000'000'000ull, ~0ull};
    for (size_t i = 0; i < std::size(periods); ++i) {
        OrbisKernelEvent change{};
        change.ident = 20 + i;
        change.filter = Filter::Timer;
        change.flags = OrbisKernelEvent::kAdd;
        change.data = periods[i];
        ASSERT_EQ(posix_kevent(static_cast<int>(handle), &change, 1, nullptr, 0, nullptr), 0);
    }
    std::this_thread::sleep_for(20ms);
    OrbisKernelEvent out[3]{};
    EXPECT_EQ(Wait(0, out, 3).second, 0);
    for (size_t i = 0; i < std::size(periods); ++i) {
        EXPECT_EQ(sceKernelDeleteTimerEvent(handle, static_cast<int>(20 + i)), 0);
    }
}

TEST_F(Equeue, RemovedTimerIsCancelledAndTriggersNothing) {
    ASSERT_EQ(sceKernelAddTimerEvent(handle, 8, 50'000, nullptr), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(sceKernelDeleteTimerEvent(handle, 8), 0);
    std::this_thread::sleep_for(30ms);
    // The cancelled wait's handler runs on the kernel service thread, however
    // late: a handler posted after it has run once it has.
    std::atomic<bool> served{false};
    boost::asio::post(Libraries::Kernel::io_context, [&] { served = true; });
    KernelSignalRequest();
    const auto served_by = Clock::now() + testing_support::kEventBound;
    while (!served.load() && Clock::now() < served_by) {
        std::this_thread::sleep_for(1ms);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("<Debug>"), std::string::npos) << err;
    EXPECT_NE(err.find("Timer cancelled"), std::string::npos) << err;
    OrbisKernelEvent out[1]{};
    EXPECT_EQ(Wait(0, out).second, 0);
}

TEST(EqueueDelete, WaiterOnADeletedQueueReturnsBadHandle) {
    s64 handle = 0;
    ASSERT_EQ(sceKernelCreateEqueue(&handle, "gone"), 0);
    std::atomic<s32> code{1};
    std::thread waiter([&] {
        OrbisKernelEvent out[1]{};
        int count = 0;
        code = sceKernelWaitEqueue(handle, out, 1, &count, nullptr);
    });
    std::this_thread::sleep_for(30ms);
    ASSERT_EQ(sceKernelDeleteEqueue(handle), 0);
    waiter.join();
    EXPECT_EQ(code.load(), kErrorEbadf);
}

TEST(EqueueDelete, QueueDeletionRemovesItsInterruptHandlers) {
    s64 handle = 0;
    ASSERT_EQ(sceKernelCreateEqueue(&handle, "irq"), 0);
    EqueuePtr queue = GetEqueue(handle);
    std::atomic<int> calls{0};
    ASSERT_TRUE(queue->ClaimInterrupt(5));
    EXPECT_FALSE(queue->ClaimInterrupt(5));
    Platform::IrqC::Instance()->Register(
        Platform::InterruptId::Compute5RelMem, [&](Platform::InterruptId) { ++calls; },
        queue.get());
    Platform::IrqC::Instance()->Signal(Platform::InterruptId::Compute5RelMem);
    EXPECT_EQ(calls.load(), 1);
    ASSERT_EQ(sceKernelDeleteEqueue(handle), 0);
    Platform::IrqC::Instance()->Signal(Platform::InterruptId::Compute5RelMem);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_FALSE(queue->ClaimInterrupt(6)); // closed
}

TEST(EqueueRegistration, SeventeenEntryPoints) {
    const u32 before = Core::Loader::SymbolsResolver::Count();
    RegisterEventQueue(Core::Loader::GetSymbolsResolver());
    ASSERT_EQ(Core::Loader::SymbolsResolver::Count(), before + 17);
    EXPECT_EQ(Core::Loader::SymbolsResolver::Resolve("nh2IFMgKTv8#libScePosix"),
              reinterpret_cast<u64>(&posix_kqueue));
    EXPECT_EQ(Core::Loader::SymbolsResolver::Resolve("fzyMKs9kim0#libkernel"),
              reinterpret_cast<u64>(&sceKernelWaitEqueue));
    EXPECT_EQ(Core::Loader::SymbolsResolver::At(before + 2).library, "libkernel");
    EXPECT_EQ(Core::Loader::SymbolsResolver::At(before + 2).module, "libkernel");
}

} // namespace
