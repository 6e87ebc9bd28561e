/*
 * Drives the interrupt controller through registration and Signal, which runs the handlers before
 * it returns, so results can be checked on the next line. Persistent handlers are keyed by an id
 * and an owner pointer and stay until unregistered; one-shot handlers queue up under an id and are
 * used up by signals. Most tests build their own controller and share nothing, while the last one
 * uses the process-wide instance. The fatal cases and the trace case run in child processes,
 * because the first end the process and the second needs its environment set before start.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "core/platform.h"
#include "support/subprocess.h"

namespace core_irq_controller_test {
namespace {

using Platform::InterruptId;
using Platform::IrqController;

TEST(IrqController, PersistentHandlersFirstThenOneOneShot) {
    IrqController irq;
    std::vector<std::string> calls;
    // Only the addresses of these two matter: they are the owner keys that tell the persistent
    // handlers apart.
    int queue_a = 0, queue_b = 0;
    irq.Register(
        InterruptId::GfxEop, [&](InterruptId) { calls.push_back("persistent a"); }, &queue_a);
    irq.RegisterOnce(InterruptId::GfxEop, [&](InterruptId) { calls.push_back("once 1"); });
    irq.RegisterOnce(InterruptId::GfxEop, [&](InterruptId) { calls.push_back("once 2"); });
    irq.Register(
        InterruptId::GfxEop, [&](InterruptId) { calls.push_back("persistent b"); }, &queue_b);

    irq.Signal(InterruptId::GfxEop);
    // Four handlers are registered but three run, as one signal takes a single one-shot. The
    // assertion also guards the indexing below.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2], "once 1");
    // Only the ten letters of "persistent" are compared, so the order between a and b is left
    // open; what is fixed is that both precede the one-shot.
    EXPECT_EQ(calls[0].substr(0, 10), "persistent");
    EXPECT_EQ(calls[1].substr(0, 10), "persistent");

    calls.clear();
    irq.Unregister(InterruptId::GfxEop, &queue_a);
    irq.Signal(InterruptId::GfxEop);
    // "once 1" was used up by the first signal, so the second takes "once 2": one-shots leave in
    // the order they were registered.
    EXPECT_EQ(calls, (std::vector<std::string>{"persistent b", "once 2"}));

    calls.clear();
    irq.Signal(InterruptId::GfxEop);
    EXPECT_EQ(calls, (std::vector<std::string>{"persistent b"}));
}

TEST(IrqController, HandlersReceiveTheIdAndIdsAreSeparate) {
    IrqController irq;
    std::vector<u32> seen;
    irq.Register(
        InterruptId::GfxFlip, [&](InterruptId id) { seen.push_back(static_cast<u32>(id)); },
        nullptr);
    irq.RegisterOnce(static_cast<InterruptId>(7),
                     [&](InterruptId id) { seen.push_back(static_cast<u32>(id)); });
    irq.Signal(InterruptId::GpuIdle); // nothing registered
    irq.Signal(static_cast<InterruptId>(7));
    irq.Signal(InterruptId::GfxFlip);
    // The order is that of the signals, not of the registrations, and GpuIdle adds nothing.
    // GfxFlip has the value 8.
    EXPECT_EQ(seen, (std::vector<u32>{7, 8}));
    int never = 0;
    irq.Unregister(InterruptId::GfxFlip, &never); // quietly nothing
}

TEST(IrqController, EachIdHasItsOwnMutex) {
    IrqController irq;
    std::latch entered{1};
    std::atomic<bool> release{false};
    std::atomic<int> inside{0};
    std::atomic<int> most_inside{0};
    irq.Register(
        InterruptId::Compute0RelMem,
        [&](InterruptId) {
            // Counts the handlers running at this moment; a peak of 2 would mean that two signals
            // of the same id overlapped.
            const int now = ++inside;
            most_inside = std::max(most_inside.load(), now);
            entered.count_down();
            while (!release) {
                std::this_thread::yield();
            }
            --inside;
        },
        nullptr);
    std::atomic<int> other_id_runs{0};
    irq.Register(
        InterruptId::Compute1RelMem, [&](InterruptId) { ++other_id_runs; }, nullptr);

    std::thread first{[&] { irq.Signal(InterruptId::Compute0RelMem); }};
    // Without this wait, id 1 could be signaled before id 0's handler is entered, and the check
    // would prove nothing about separate locks.
    entered.wait();
    // Id 1 runs while id 0's handler is still inside.
    irq.Signal(InterruptId::Compute1RelMem);
    EXPECT_EQ(other_id_runs, 1);
    // A second signal of id 0 waits for the first.
    std::atomic<bool> second_done{false};
    std::thread second{[&] {
        irq.Signal(InterruptId::Compute0RelMem);
        second_done = true;
    }};
    // Gives the second thread time to reach the controller. The flag can be true afterwards only
    // if its Signal returned while the first handler was still held.
    std::this_thread::sleep_for(std::chrono::milliseconds{20});
    EXPECT_FALSE(second_done);
    // Must come before the joins, since the first handler spins until it is set. The second run
    // then finds it already true and passes straight through.
    release = true;
    first.join();
    second.join();
    EXPECT_TRUE(second_done);
    EXPECT_EQ(most_inside, 1);
}

TEST(IrqControllerDeathTest, BadIdsAndDoubleRegistrationAreFatal) {
    // In this style each death statement runs in a freshly started copy of the test program, so
    // nothing it registers reaches the parent's controller.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    IrqController irq;
    int owner = 0;
    EXPECT_EXIT(irq.Signal(static_cast<InterruptId>(65)), testing::ExitedWithCode(23),
                "Unexpected IRQ signaled");
    EXPECT_EXIT(irq.Register(
                    static_cast<InterruptId>(65), [](InterruptId) {}, &owner),
                testing::ExitedWithCode(23), "Invalid IRQ number");
    EXPECT_EXIT(irq.RegisterOnce(static_cast<InterruptId>(100), [](InterruptId) {}),
                testing::ExitedWithCode(23), "Invalid IRQ number");
    EXPECT_EXIT(irq.Unregister(static_cast<InterruptId>(65), &owner), testing::ExitedWithCode(23),
                "Invalid IRQ number");
    // Both registrations have to be in one statement: the first succeeds, and the second is fatal
    // because the id and the owner are the same.
    EXPECT_EXIT(
        {
            irq.Register(
                InterruptId::GfxEop, [](InterruptId) {}, &owner);
            irq.Register(
                InterruptId::GfxEop, [](InterruptId) {}, &owner);
        },
        testing::ExitedWithCode(23), "The handler is already registered!");
}

// The Trace line needs the threshold at trace, which is fixed per process.
TEST(IrqController, SignalsAreTracedByName) {
    // The variable tells the two roles apart. The parent starts its own executable with only this
    // test selected and reads its error output; the child finds the variable set and goes on to
    // the signals below. Without it, each child would start another.
    if (std::getenv("TOVI_IRQ_TRACE_CHILD") == nullptr) {
        const auto child = testing_support::RunProgram(
            {"/proc/self/exe", "--gtest_filter=IrqController.SignalsAreTracedByName"},
            {"TOVI_GPU_LOG=trace", "TOVI_IRQ_TRACE_CHILD=1"});
        EXPECT_EQ(child.status, 0) << child.out;
        EXPECT_NE(child.err.find("GPU [Core] <Trace> platform.cpp:"), std::string::npos)
            << child.err;
        EXPECT_NE(child.err.find(" Signal: IRQ signaled: GfxEop\n"), std::string::npos)
            << child.err;
        // Id 7 has no name to print, so the line ends right after the colon and space.
        EXPECT_NE(child.err.find(" Signal: IRQ signaled: \n"), std::string::npos) << child.err;
        return;
    }
    // Only the child gets here. No handler is registered, so the trace line does not depend on
    // one.
    IrqController irq;
    irq.Signal(InterruptId::GfxEop);
    irq.Signal(static_cast<InterruptId>(7));
}

TEST(IrqController, ProcessWideInstance) {
    auto* irq = Platform::IrqC::Instance();
    EXPECT_EQ(irq, Common::Singleton<IrqController>::m_instance.get());
    bool ran = false;
    // The instance outlives this test, so a one-shot is used: the signal removes it, and no
    // handler is left holding a reference to the local flag.
    irq->RegisterOnce(InterruptId::GpuIdle, [&](InterruptId) { ran = true; });
    irq->Signal(InterruptId::GpuIdle);
    EXPECT_TRUE(ran);
}

} // namespace
} // namespace core_irq_controller_test
