// Commands posted to the command processor: the ring of posts when it is
// full (posters wait for a slot, one of them inside a signal handler), many
// threads posting at once, and posts the stopped processor never runs.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/futex.h"
#include "tests/video_core/amdgpu/liverpool_fixture.h"

namespace test {
namespace {

using Liverpool = AmdGpu::Liverpool;

// What the commands of a test record, in the order the command processor
// ran them (written on its thread only).
std::vector<int>* g_ran = nullptr;

// The SIGUSR2 handler posts and waits for this command.
struct HandlerCommand {
    void operator()() const {
        g_ran->push_back(kHandlerMark);
    }
    static constexpr int kHandlerMark = 1000;
};
Liverpool* g_handler_liverpool = nullptr;
std::atomic<int> g_handler_state{0}; // 1 posting, 2 its command has run

void PostFromHandler(int) {
    g_handler_state.store(1);
    HandlerCommand command;
    g_handler_liverpool->PostAndWait(command);
    g_handler_state.store(2);
}

// The SIGUSR2 handler of the signal storm posts and waits for a command
// that checks the handler's posts run in their order.
std::atomic<int> g_storm_posted{0};
int g_storm_next = 0; // command-processor thread only
int g_storm_out_of_order = 0;

void PostFromStormHandler(int) {
    const int n = g_storm_posted.fetch_add(1);
    const auto body = [n] {
        if (n != g_storm_next) {
            ++g_storm_out_of_order;
        }
        g_storm_next = n + 1;
    };
    g_handler_liverpool->PostAndWait(body);
}

// The SIGUSR2 handler that holds its thread until the test lets it go.
std::atomic<u32> g_parked{0};
std::atomic<u32> g_unpark{0};

void ParkInHandler(int) {
    g_parked.store(1);
    while (g_unpark.load() == 0) {
        Common::FutexSleep(&g_unpark, 0);
    }
}

// Installs a SIGUSR2 handler for the life of the scope.
class Sigusr2Handler {
public:
    explicit Sigusr2Handler(void (*handler)(int)) {
        struct sigaction action {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        installed = sigaction(SIGUSR2, &action, &previous) == 0;
    }
    ~Sigusr2Handler() {
        if (installed) {
            EXPECT_EQ(sigaction(SIGUSR2, &previous, nullptr), 0);
        }
    }
    Sigusr2Handler(const Sigusr2Handler&) = delete;
    Sigusr2Handler& operator=(const Sigusr2Handler&) = delete;

    bool installed = false;

private:
    struct sigaction previous {};
};

class LiverpoolPostTest : public LiverpoolTest {
protected:
    void SetUp() override {
        LiverpoolTest::SetUp();
        g_ran = &ran;
    }
    void TearDown() override {
        LiverpoolTest::TearDown();
        g_ran = nullptr;
    }

    bool WaitPending(u32 count) {
        return WaitUntil([&] { return liverpool->PendingCommands() == count; });
    }

    // `threads` threads post `posts` commands each, blocking when `blocking`
    // says so and posting a callable otherwise; every command checks that
    // its thread's commands run in their order, each once.
    template <typename Blocking>
    void PostInOrderFromThreads(u32 threads, u64 posts, Blocking blocking) {
        std::vector<u64> next(threads);
        std::atomic<u64> out_of_order{0};
        std::vector<std::thread> posters;
        for (u32 t = 0; t < threads; ++t) {
            posters.emplace_back([&, t] {
                for (u64 i = 0; i < posts; ++i) {
                    const auto body = [&, t, i] {
                        if (next[t] != i) {
                            out_of_order.fetch_add(1);
                        }
                        next[t] = i + 1;
                    };
                    if (blocking(i)) {
                        liverpool->SendCommand<true>(body);
                    } else {
                        liverpool->SendCommand(body);
                    }
                }
            });
        }
        for (auto& poster : posters) {
            poster.join();
        }
        ASSERT_TRUE(WaitIdle());
        EXPECT_EQ(out_of_order.load(), 0u);
        for (u32 t = 0; t < threads; ++t) {
            EXPECT_EQ(next[t], posts) << "thread " << t;
        }
    }

    std::vector<int> ran;
};

TEST_F(LiverpoolPostTest, AFullRingOfWaitersRunsEveryCommandInOrder) {
    // The command processor is held inside a command until the gate opens.
    std::atomic<bool> entered{false};
    std::atomic<bool> gate{false};
    std::thread holder{[&] {
        liverpool->SendCommand<true>([&] {
            entered.store(true);
            while (!gate.load()) {
                std::this_thread::sleep_for(std::chrono::microseconds{100});
            }
            ran.push_back(-1);
        });
    }};
    ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));

    // Every slot but one holds a posted callable, the last a blocking post.
    for (int i = 0; i + 1 < static_cast<int>(Liverpool::kPostSlots); ++i) {
        liverpool->SendCommand([this, i] { ran.push_back(i); });
    }
    std::thread last{[&] {
        liverpool->SendCommand<true>(
            [&] { ran.push_back(static_cast<int>(Liverpool::kPostSlots) - 1); });
    }};
    ASSERT_TRUE(WaitPending(Liverpool::kPostSlots));

    // A thread interrupted by a signal whose handler posts: no slot is
    // free, so the handler waits for one.
    const Sigusr2Handler handler{PostFromHandler};
    ASSERT_TRUE(handler.installed);
    g_handler_liverpool = liverpool.get();
    g_handler_state.store(0);
    std::atomic<bool> interrupted_done{false};
    // The thread raises the signal itself: ThreadSanitizer seldom delivered
    // one sent by another thread to a thread sleeping in this loop.
    std::thread interrupted{[&] {
        raise(SIGUSR2);
        while (g_handler_state.load() != 2) {
            std::this_thread::sleep_for(std::chrono::microseconds{100});
        }
        interrupted_done.store(true);
    }};
    ASSERT_TRUE(WaitPending(Liverpool::kPostSlots + 1))
        << "handler state " << g_handler_state.load() << ", pending "
        << liverpool->PendingCommands();
    EXPECT_EQ(g_handler_state.load(), 1);

    // More blocking posts from other threads wait for slots as well.
    constexpr int kLateWaiters = 8;
    std::vector<std::thread> late;
    for (int k = 0; k < kLateWaiters; ++k) {
        late.emplace_back(
            [this, k] { liverpool->SendCommand<true>([this, k] { ran.push_back(2000 + k); }); });
    }
    ASSERT_TRUE(WaitPending(Liverpool::kPostSlots + 1 + kLateWaiters));

    gate.store(true);
    holder.join();
    last.join();
    interrupted.join();
    for (auto& thread : late) {
        thread.join();
    }
    ASSERT_TRUE(WaitIdle());
    EXPECT_TRUE(interrupted_done.load());

    // The held command, then the ring in posting order, then the waiters
    // for slots, each once.
    ASSERT_EQ(ran.size(), 1 + Liverpool::kPostSlots + 1 + kLateWaiters);
    EXPECT_EQ(ran[0], -1);
    for (u32 i = 0; i < Liverpool::kPostSlots; ++i) {
        ASSERT_EQ(ran[1 + i], static_cast<int>(i)) << "position " << i;
    }
    std::vector<int> rest(ran.begin() + 1 + Liverpool::kPostSlots, ran.end());
    std::ranges::sort(rest);
    std::vector<int> expected;
    for (int k = 0; k < kLateWaiters; ++k) {
        expected.push_back(2000 + k);
    }
    expected.insert(expected.begin(), HandlerCommand::kHandlerMark);
    EXPECT_EQ(rest, expected);
}

TEST_F(LiverpoolPostTest, PostsFromManyThreadsEachRunOnceInTheirThreadsOrder) {
    // Each thread posts mostly callables, which overfill the ring, with
    // blocking posts in between.
    PostInOrderFromThreads(12, 1200, [](u64 i) { return i % 300 == 299 || i % 7 == 0; });
}

TEST_F(LiverpoolPostTest, HandlersPostingInTheMiddleOfTheirThreadsPostsRunInOrder) {
    // Signals land at any point of a thread's own posts (between the
    // slot's and the tail's update, while it waits for a slot, while it
    // waits for its command): the handler posts and waits, as a guest
    // fault's handler does. Every command runs once, the thread's and the
    // handlers' each in their posting order.
    const Sigusr2Handler handler{PostFromStormHandler};
    ASSERT_TRUE(handler.installed);
    g_handler_liverpool = liverpool.get();
    g_storm_posted.store(0);
    g_storm_next = 0;
    g_storm_out_of_order = 0;

    constexpr int kPosts = 100000;
    int next = 0;
    int out_of_order = 0;
    std::atomic<bool> finished{false};
    std::thread poster{[&] {
        for (int i = 0; i < kPosts; ++i) {
            const auto body = [&, i] {
                if (next != i) {
                    ++out_of_order;
                }
                next = i + 1;
            };
            if (i % 5 == 0) {
                liverpool->SendCommand<true>(body);
            } else {
                liverpool->SendCommand(body);
            }
        }
        finished.store(true);
    }};
    int signals = 0;
    const auto deadline = std::chrono::steady_clock::now() + kTestTimeout;
    while (!finished.load()) {
        if (std::chrono::steady_clock::now() > deadline) {
            // A poster stuck in its own handler's post cannot be joined.
            std::fprintf(stderr, "the poster and its handler's post never finished\n");
            std::abort();
        }
        ASSERT_EQ(pthread_kill(poster.native_handle(), SIGUSR2), 0);
        ++signals;
        std::this_thread::sleep_for(std::chrono::microseconds{20 + signals % 50});
    }
    poster.join();
    ASSERT_TRUE(WaitIdle());

    EXPECT_EQ(next, kPosts);
    EXPECT_EQ(out_of_order, 0);
    EXPECT_GT(g_storm_posted.load(), 0);
    EXPECT_EQ(g_storm_next, g_storm_posted.load());
    EXPECT_EQ(g_storm_out_of_order, 0);
}

TEST_F(LiverpoolPostTest, DestroyingTheProcessorLetsGoPostersWaitingForASlot) {
    // The processor stopped with a full ring: more posters wait for a slot
    // no one takes, one of them held in a signal handler while the
    // processor is destroyed. Their commands are let go and they return,
    // without touching the processor after it has gone.
    liverpool->Stop();
    auto token = std::make_shared<int>(0);
    for (u32 i = 0; i < Liverpool::kPostSlots; ++i) {
        liverpool->SendCommand([token] { ++*token; });
    }
    constexpr int kWaiters = 4;
    Liverpool* const processor = liverpool.get();
    std::atomic<int> returned{0};
    std::vector<std::thread> waiters;
    for (int k = 0; k < kWaiters; ++k) {
        waiters.emplace_back([processor, token, &returned] {
            processor->SendCommand([token] { ++*token; });
            returned.fetch_add(1);
        });
    }
    ASSERT_TRUE(WaitPending(Liverpool::kPostSlots + kWaiters));

    const Sigusr2Handler handler{ParkInHandler};
    ASSERT_TRUE(handler.installed);
    g_parked.store(0);
    g_unpark.store(0);
    ASSERT_EQ(pthread_kill(waiters[0].native_handle(), SIGUSR2), 0);
    ASSERT_TRUE(WaitUntil([] { return g_parked.load() == 1; }));
    EXPECT_EQ(returned.load(), 0);

    std::thread destroyer{[this] { liverpool.reset(); }};
    std::this_thread::sleep_for(std::chrono::milliseconds{20});
    g_unpark.store(1);
    Common::FutexWake(&g_unpark);
    destroyer.join();
    for (auto& thread : waiters) {
        thread.join();
    }
    EXPECT_EQ(returned.load(), kWaiters);
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_EQ(*token, 0);
}

TEST_F(LiverpoolPostTest, NoThreadMadeAfterTheStopIsTheCommandProcessor) {
    // A thread made after the processor's thread ended may reuse its id;
    // none of them runs posted commands as if it were that thread.
    liverpool->Stop();
    int taken_for_it = 0;
    for (int i = 0; i < 32; ++i) {
        std::thread{[&] { taken_for_it += liverpool->IsCpThread() ? 1 : 0; }}.join();
    }
    EXPECT_EQ(taken_for_it, 0);
}

TEST_F(LiverpoolPostTest, PostsRunInOrderAcrossTheWrapOfTheSlotsLap) {
    // A slot's lap is kept in 16 bits: past 65536 laps of the ring it
    // starts again at 0. Two threads post across that wrap (and a little
    // beyond), each its commands in order.
    const char* slow = std::getenv("TOVI_SLOW_TESTS");
    if (slow == nullptr || slow[0] != '1') {
        GTEST_SKIP() << "posts 17 million commands: set TOVI_SLOW_TESTS=1";
    }
    constexpr u64 kPosts = (u64{1} << 16) * Liverpool::kPostSlots / 2 + 4 * Liverpool::kPostSlots;
    PostInOrderFromThreads(2, kPosts, [](u64 i) { return i % 4096 == 0; });
}

TEST_F(LiverpoolPostTest, PostsTheStoppedProcessorNeverTookAreLetGo) {
    liverpool->Stop();
    auto token = std::make_shared<int>(0);
    for (int i = 0; i < 3; ++i) {
        liverpool->SendCommand([token] { ++*token; });
    }
    EXPECT_EQ(liverpool->PendingCommands(), 3u);
    EXPECT_EQ(token.use_count(), 4);
    liverpool.reset();
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_EQ(*token, 0);
}

} // namespace
} // namespace test
