// Thread names, the spin lock (plain and parking), futex helpers, recursive
// lock counting, precise sleeping and the pacing timer. The lock and futex
// tests are meant to run under ThreadSanitizer too (CMAKE_BUILD_TYPE=TSan).
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common/futex.h"
#include "common/recursive_lock.h"
#include "common/spin_lock.h"
#include "common/switches.h"
#include "common/thread.h"
#include "support/subprocess.h"
#include "tests/support/event_bound.h"

namespace {

using namespace std::chrono_literals;

// Linux keeps 16 bytes for a thread name including the terminator, which leaves 15 characters. The
// worker names itself, so the test's own thread keeps its name.
TEST(Thread, NameIsTruncatedToFifteenCharacters) {
    std::string seen;
    std::thread worker{[&seen] {
        Common::SetCurrentThreadName("port:twentycharsname");
        seen = Common::GetCurrentThreadName();
    }};
    worker.join();
    EXPECT_EQ(seen, "port:twentychar");
}

TEST(Thread, PriorityLevelsStayWithinThePolicyRange) {
    using Common::ThreadPriority;
    EXPECT_EQ(Common::ThreadPriorityLevel(ThreadPriority::Low), 1u);
    EXPECT_EQ(Common::ThreadPriorityLevel(ThreadPriority::Normal), 2u);
    EXPECT_EQ(Common::ThreadPriorityLevel(ThreadPriority::High), 3u);
    EXPECT_EQ(Common::ThreadPriorityLevel(ThreadPriority::VeryHigh), 4u);
    EXPECT_EQ(Common::ThreadPriorityLevel(ThreadPriority::Critical), 4u);
    // The rows fit min + (max - min) * level / 4 in integer arithmetic with the multiplication
    // first: level 1 in 1..99 gives 1 + 98 / 4 = 25. It also holds for a range that runs
    // downwards: level 2 in 10..2 gives 10 - 16 / 4 = 6.
    const struct {
        u32 level;
        int min, max, expected;
    } cases[] = {
        {1, 1, 99, 25}, {4, 1, 99, 99}, {2, 0, 0, 0}, {4, 0, 0, 0}, {4, 10, 2, 2}, {2, 10, 2, 6},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Common::ThreadPriorityValue(c.level, c.min, c.max), c.expected)
            << c.level << " in " << c.min << ".." << c.max;
    }
    Common::SetCurrentThreadPriority(ThreadPriority::Critical); // normal policy: no effect
}

TEST(SpinLock, ParkSettingRules) {
    // A leading zero turns parking off, so "07" gives 0. "1" and text that is no number give the
    // default of 512 spins, other numbers are the spin count itself, and 1,048,576 is the ceiling.
    const struct {
        const char* value;
        u32 spins;
    } cases[] = {
        {nullptr, 0}, {"", 0},  {"0", 0},       {"07", 0},
        {"1", 512},   {"2", 2}, {"5000", 5000}, {"1048577", 1'048'576},
        {"x", 512},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Common::Switch::ParkSpins(c.value), c.spins) << (c.value ? c.value : "(unset)");
    }
}

// Several threads increment a plain counter under the lock.
void Contend(Common::SpinLock& lock, int threads, int rounds, long& counter) {
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // The workers hold references to the caller's lock and counter, so they must be joined
        // before this function returns.
        workers.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                lock.lock();
                // The counter is a plain long: the lock alone keeps increments from being lost,
                // and a lost one shows up as a total below threads * rounds.
                ++counter;
                lock.unlock();
            }
        });
    }
    for (auto& w : workers) {
        w.join();
    }
}

TEST(SpinLock, ExcludesWithoutParking) {
    // The default can be checked only if whoever started the tests has not set the variable.
    if (std::getenv("ORVANE_SPINLOCK_PARK") == nullptr) {
        EXPECT_EQ(Common::SpinLockParkSetting(), 0u);
    }
    Common::SpinLock lock;
    long counter = 0;
    Contend(lock, 4, 20000, counter);
    EXPECT_EQ(counter, 4 * 20000);
    EXPECT_TRUE(lock.try_lock());
    // The lock is not re-entrant: a second attempt fails even on the thread that holds it.
    EXPECT_FALSE(lock.try_lock());
    lock.unlock();
}

// Parking is fixed per process, so this runs in a child with it on.
TEST(SpinLock, ExcludesWithParking) {
    const char* park = std::getenv("ORVANE_SPINLOCK_PARK");
    // First pass, without the variable: the test starts its own binary again with parking on and
    // judges the child's result. The child finds the variable set, skips this branch and does the
    // real work below, so there is no further nesting.
    if (park == nullptr) {
        const auto child = testing_support::RunProgram(
            {"/proc/self/exe", "--gtest_filter=SpinLock.ExcludesWithParking"},
            {"ORVANE_SPINLOCK_PARK=1"});
        EXPECT_EQ(child.status, 0) << child.out << child.err;
        // The exit status alone is not enough, because a filter that matches no test also ends
        // with 0.
        EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
        return;
    }
    // The child runs with the setting "1", which stands for 512 spins.
    EXPECT_EQ(Common::SpinLockParkSetting(), 512u);
    Common::SpinLock lock;
    long counter = 0;
    // More threads than cores keeps waiters parking.
    Contend(lock, 8, 5000, counter);
    EXPECT_EQ(counter, 8 * 5000);
}

TEST(Futex, WaiterSeesEveryHandOff) {
    std::atomic<u32> word{0};
    // Must be even. The main thread writes the odd numbers and the consumer answers with the even
    // ones, so the last exchange is 1999 and then 2000, the value checked at the end.
    constexpr u32 kRounds = 2000;
    std::thread consumer{[&] {
        for (u32 expect = 1; expect <= kRounds; expect += 2) {
            u32 value = word.load(std::memory_order_acquire);
            while (value != expect) {
                // The wait gets the value just read: if the word has changed since, it returns at
                // once and no wake-up is lost. It may also return without a change, which is why
                // the value is loaded and compared again.
                Common::FutexWait(&word, value);
                value = word.load(std::memory_order_acquire);
            }
            word.store(expect + 1, std::memory_order_release);
            Common::FutexWakeOne(&word);
        }
    }};
    for (u32 next = 1; next <= kRounds; next += 2) {
        // The store has to come before the wake, or the woken thread could read the old value and
        // go back to waiting.
        word.store(next, std::memory_order_release);
        Common::FutexWakeOne(&word);
        u32 value = word.load(std::memory_order_acquire);
        while (value != next + 1) {
            Common::FutexWait(&word, value);
            value = word.load(std::memory_order_acquire);
        }
    }
    consumer.join();
    EXPECT_EQ(word.load(), kRounds);
}

TEST(RecursiveLock, CountsPerThreadAndLock) {
    using Common::Detail::RecursiveLockType;
    int a = 0, b = 0;
    // Incrementing returns true for a thread's first hold of a lock and false for a re-entry;
    // decrementing returns true when the last hold is given up. The callers can tell from this
    // when the real lock has to be taken or released.
    EXPECT_TRUE(Common::Detail::IncrementRecursiveLock(&a, RecursiveLockType::Exclusive));
    EXPECT_FALSE(Common::Detail::IncrementRecursiveLock(&a, RecursiveLockType::Exclusive));
    EXPECT_TRUE(Common::Detail::IncrementRecursiveLock(&b, RecursiveLockType::Shared));
    bool other_thread_acquires = false;
    // This thread has no hold on the lock yet, so its first increment returns true although the
    // main thread already holds it twice.
    std::thread{[&] {
        other_thread_acquires =
            Common::Detail::IncrementRecursiveLock(&a, RecursiveLockType::Exclusive);
        Common::Detail::DecrementRecursiveLock(&a, RecursiveLockType::Exclusive);
    }}.join();
    EXPECT_TRUE(other_thread_acquires);
    EXPECT_FALSE(Common::Detail::DecrementRecursiveLock(&a, RecursiveLockType::Exclusive));
    EXPECT_TRUE(Common::Detail::DecrementRecursiveLock(&a, RecursiveLockType::Exclusive));
    EXPECT_TRUE(Common::Detail::DecrementRecursiveLock(&b, RecursiveLockType::Shared));
    // Released entries start afresh with any kind.
    EXPECT_TRUE(Common::Detail::IncrementRecursiveLock(&a, RecursiveLockType::Shared));
    EXPECT_TRUE(Common::Detail::DecrementRecursiveLock(&a, RecursiveLockType::Shared));
}

TEST(RecursiveLockDeathTest, MismatchesEndTheProcess) {
    using Common::Detail::RecursiveLockType;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Holding a lock as Exclusive and re-entering it as Shared is refused. The statements run in a
    // child process, so the parent's counts are untouched.
    EXPECT_EXIT(
        {
            int lock = 0;
            Common::Detail::IncrementRecursiveLock(&lock, RecursiveLockType::Exclusive);
            Common::Detail::IncrementRecursiveLock(&lock, RecursiveLockType::Shared);
        },
        testing::ExitedWithCode(23), "Assertion Failed!");
    // Giving up a lock this thread never counted is refused as well.
    EXPECT_EXIT(
        {
            int lock = 0;
            Common::Detail::DecrementRecursiveLock(&lock, RecursiveLockType::Exclusive);
        },
        testing::ExitedWithCode(23), "STOP: GPU library assertion failed");
}

TEST(RecursiveLock, AThreadHoldsEightLocksAndReentersEach) {
    using Common::Detail::RecursiveLockType;
    std::array<int, 8> locks{};
    for (int& lock : locks) {
        EXPECT_TRUE(Common::Detail::IncrementRecursiveLock(&lock, RecursiveLockType::Shared));
    }
    for (int& lock : locks) {
        EXPECT_FALSE(Common::Detail::IncrementRecursiveLock(&lock, RecursiveLockType::Shared));
    }
    // Released out of order: each lock keeps its own count.
    for (int& lock : locks) {
        EXPECT_FALSE(Common::Detail::DecrementRecursiveLock(&lock, RecursiveLockType::Shared));
    }
    // Stepping by 3 modulo 8 visits each index once, as the two share no factor: 5, 2, 7, 4, 1, 6,
    // 3, 0. The condition tests i before lowering it, so the unsigned index stops after 0.
    for (std::size_t i = locks.size(); i-- > 0;) {
        EXPECT_TRUE(Common::Detail::DecrementRecursiveLock(&locks[(i * 3) % locks.size()],
                                                           RecursiveLockType::Shared));
    }
    // With eight holds given up, a lock at a new address must find room again.
    int again = 0;
    EXPECT_TRUE(Common::Detail::IncrementRecursiveLock(&again, RecursiveLockType::Exclusive));
    EXPECT_TRUE(Common::Detail::DecrementRecursiveLock(&again, RecursiveLockType::Exclusive));
}

TEST(RecursiveLockDeathTest, ANinthLockHeldAtOnceEndsTheProcess) {
    using Common::Detail::RecursiveLockType;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int locks[9] = {};
    EXPECT_EXIT(
        {
            for (int& lock : locks) {
                // Eight holds are allowed at once, so the increment for the ninth element ends the
                // child.
                Common::Detail::IncrementRecursiveLock(&lock, RecursiveLockType::Exclusive);
            }
        },
        testing::ExitedWithCode(23), "more than 8 re-entrant locks");
}

// The default action of SIGUSR1 would end the process. A handler that does nothing lets the signal
// interrupt the sleep and no more.
extern "C" void IgnoreSignal(int) {}

// Sleeps on a thread that receives SIGUSR1 once the sleep has begun: an
// interruptible sleep as long as a hang's bound (the signal ends it), the
// other 300 ms, through the signal.
bool SleepThroughSignal(bool interruptible, std::chrono::nanoseconds* remaining) {
    struct sigaction action {};
    action.sa_handler = IgnoreSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr); // no SA_RESTART: nanosleep sees EINTR
    // Zero means the sleeper has not started. The kernel thread id stored here is what the wait
    // for its sleep takes, while the signal goes through the pthread handle.
    std::atomic<pid_t> started{0};
    bool result = true;
    std::thread sleeper{[&] {
        started = gettid();
        const std::chrono::nanoseconds asked =
            interruptible ? std::chrono::nanoseconds{testing_support::kEventBound} : 300ms;
        result = Common::AccurateSleep(asked, remaining, interruptible);
    }};
    while (started.load() == 0) {
        std::this_thread::yield();
    }
    testing_support::WaitUntilAsleep(started.load());
    // Puts the signal some way into the sleep, with most of the 300 ms still ahead in the
    // uninterruptible case.
    std::this_thread::sleep_for(50ms);
    pthread_kill(sleeper.native_handle(), SIGUSR1);
    sleeper.join();
    return result;
}

TEST(AccurateSleep, SignalCutsOnlyInterruptibleSleeps) {
    // Starts at -1 so that a sleep which never writes the remaining time fails the checks in both
    // cases.
    std::chrono::nanoseconds remaining{-1};
    EXPECT_FALSE(SleepThroughSignal(true, &remaining));
    EXPECT_GT(remaining.count(), 0);
    EXPECT_LE(remaining, testing_support::kEventBound);

    remaining = std::chrono::nanoseconds{-1};
    EXPECT_TRUE(SleepThroughSignal(false, &remaining));
    EXPECT_EQ(remaining.count(), 0);

    EXPECT_TRUE(Common::AccurateSleep(0ns, nullptr, true));
}

TEST(AccurateTimer, OverrunLeavesDebtThatSkipsTheNextSleep) {
    Common::AccurateTimer timer{1ms};
    timer.Start();
    std::this_thread::sleep_for(20ms); // work longer than the target
    timer.End();
    const auto debt = timer.Credit();
    // 20 ms of work against a 1 ms target leaves about -19 ms, or less on a slow machine; -15 ms
    // allows some slack.
    EXPECT_LT(debt, -15ms);
    timer.Start(); // no sleep: the credit stays negative
    EXPECT_LE(timer.Credit(), debt);
    timer.End();
    // A second round with a 1 ms target can't pay back a debt of more than 15 ms.
    EXPECT_LT(timer.Credit(), 0ms);
}

// The variable is in MiB and unset gives 0. The size must change within one process, so the result
// may not be cached.
TEST(Thread, SimulatedRamSizeIsReadOnEveryCall) {
    unsetenv("ORVANE_SIM_RAM_MB");
    EXPECT_EQ(Common::PhysicalRamBytes(), 0u);
    setenv("ORVANE_SIM_RAM_MB", "8192", 1);
    EXPECT_EQ(Common::PhysicalRamBytes(), 8192ull * 1'048'576);
    unsetenv("ORVANE_SIM_RAM_MB");
}

TEST(Thread, MutexReentryReportsThinOut) {
    std::vector<u64> reported;
    for (u64 count = 1; count <= 300; ++count) {
        // The first 20 counts are reported, then just the powers of two, which start at 32 because
        // 16 is already among the first 20.
        if (Common::ShouldReportReentry(count)) {
            reported.push_back(count);
        }
    }
    std::vector<u64> expected;
    for (u64 count = 1; count <= 20; ++count) {
        expected.push_back(count);
    }
    expected.insert(expected.end(), {32, 64, 128, 256});
    EXPECT_EQ(reported, expected);

    testing::internal::CaptureStderr();
    int outer = 0, inner = 0;
    for (int i = 0; i < 70; ++i) {
        // The last check finds #64 among these 70 calls, so the count has to begin here: an
        // earlier call in the same process would shift the numbers and the line total.
        Common::ReportMutexReentry("gfx", &outer, &inner);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    int lines = 0;
    for (char c : err) {
        // The comparison adds 1 for each newline, which counts the lines.
        lines += c == '\n';
    }
    EXPECT_EQ(lines, 22); // 1..20, 32, 64
    EXPECT_NE(err.find("GPU [Kernel] <Error>"), std::string::npos);
    EXPECT_NE(err.find("SwitchMutex re-entry #64 (gfx) tid="), std::string::npos);
}

} // namespace
