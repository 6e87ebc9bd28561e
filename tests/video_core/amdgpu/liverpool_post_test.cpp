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

#include "liverpool_fixture.h"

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
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = PostFromHandler;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR2, &action, &previous), 0);
    g_handler_liverpool = liverpool.get();
    g_handler_state.store(0);
    std::atomic<bool> interrupted_done{false};
    std::thread interrupted{[&] {
        while (g_handler_state.load() != 2) {
            std::this_thread::sleep_for(std::chrono::microseconds{100});
        }
        interrupted_done.store(true);
    }};
    ASSERT_EQ(pthread_kill(interrupted.native_handle(), SIGUSR2), 0);
    ASSERT_TRUE(WaitPending(Liverpool::kPostSlots + 1));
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
    ASSERT_EQ(sigaction(SIGUSR2, &previous, nullptr), 0);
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
    constexpr int kThreads = 12;
    constexpr int kPosts = 1200;
    std::array<int, kThreads> next{};
    std::atomic<int> out_of_order{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPosts; ++i) {
                const auto body = [&, t, i] {
                    if (next[t] != i) {
                        out_of_order.fetch_add(1);
                    }
                    next[t] = i + 1;
                };
                if (i % 300 == 299 || i % 7 == 0) {
                    liverpool->SendCommand<true>(body);
                } else {
                    liverpool->SendCommand(body);
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(out_of_order.load(), 0);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(next[t], kPosts) << "thread " << t;
    }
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
