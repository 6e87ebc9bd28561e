// The kernel service thread runs timers added to the I/O context when woken,
// and the kernel functions hosted beside it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/post.hpp>

#include "core/libraries/kernel/service.h"
#include "interface/runtime_api.h"
#include "tests/support/event_bound.h"

namespace {

using namespace std::chrono_literals;
namespace Kernel = Libraries::Kernel;

bool WaitFor(const std::function<bool()>& done) {
    for (long i = 0; i < testing_support::kEventBound / 1ms && !done(); ++i)
        std::this_thread::sleep_for(1ms);
    return done();
}

TEST(KernelService, RunsTimersWhenWoken) {
    Kernel::StartKernelService();
    std::atomic<int> fired{0};
    boost::asio::steady_timer timer(Kernel::io_context, 5ms);
    timer.async_wait([&](const boost::system::error_code&) { fired++; });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(fired, 0); // nobody woke the thread
    const uint64_t runs = Kernel::KernelServiceRuns();
    Kernel::KernelSignalRequest();
    ASSERT_TRUE(WaitFor([&] { return fired == 1; }));
    ASSERT_TRUE(WaitFor([&] { return Kernel::KernelServiceRuns() == runs + 1; }));

    // A request with no work runs the loop, finds nothing and waits again.
    Kernel::KernelSignalRequest();
    ASSERT_TRUE(WaitFor([&] { return Kernel::KernelServiceRuns() == runs + 2; }));

    // A second start replaces the thread; the loop still runs posted work.
    Kernel::StartKernelService();
    boost::asio::post(Kernel::io_context, [&] { fired++; });
    Kernel::KernelSignalRequest();
    EXPECT_TRUE(WaitFor([&] { return fired == 2; }));
}

TEST(KernelService, TwoRequestsBeforeTheWakeRunTheLoopOnce) {
    Kernel::StartKernelService();
    const uint64_t runs = Kernel::KernelServiceRuns();
    std::atomic<bool> started{false}, release{false};
    // The first run is held by a handler until both later requests are made.
    boost::asio::post(Kernel::io_context, [&] {
        started = true;
        while (!release)
            std::this_thread::yield();
    });
    Kernel::KernelSignalRequest();
    ASSERT_TRUE(WaitFor([&] { return started.load(); }));
    Kernel::KernelSignalRequest();
    Kernel::KernelSignalRequest();
    release = true;
    ASSERT_TRUE(WaitFor([&] { return Kernel::KernelServiceRuns() >= runs + 2; }));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(Kernel::KernelServiceRuns(), runs + 2);
}

TEST(KernelFunctions, Answers) {
    EXPECT_EQ(Kernel::sceKernelGetTscFrequency(), runtime_tsc_frequency());
    EXPECT_EQ(Kernel::sceKernelGetProcessTimeCounterFrequency(), 1000000000u);
    EXPECT_EQ(Kernel::sceKernelIsNeoMode(), 0);
    const uint64_t before = Kernel::sceKernelGetProcessTime();
    EXPECT_EQ(Kernel::sceKernelUsleep(0), 0);
    EXPECT_EQ(Kernel::sceKernelUsleep(2000), 0);
    EXPECT_GE(Kernel::sceKernelGetProcessTime() - before, 2000u);
    const uint64_t first = Kernel::sceKernelReadTsc();
    EXPECT_LE(first, Kernel::sceKernelReadTsc());
    EXPECT_EQ(Kernel::sceKernelGetCompiledSdkVersion(nullptr), int32_t(0x80020016));
    Kernel::SetCompiledSdkVersion(0x04508101);
    int32_t version = 0;
    EXPECT_EQ(Kernel::sceKernelGetCompiledSdkVersion(&version), 0);
    EXPECT_EQ(version, 0x04508101);
    EXPECT_EQ(Kernel::__Error(), runtime_errno());
}

} // namespace
