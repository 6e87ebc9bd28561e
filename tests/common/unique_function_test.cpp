/*
 * Checks that a callable wrapper runs, moves and releases what it captures, and that a singleton
 * is built once under contention. The wrapper tests capture instance-counting objects or unique
 * pointers, then compare call results and the live count. The singleton test has eight threads ask
 * for the instance and expects one shared object.
 */
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <thread>
#include <vector>

#include "common/singleton.h"
#include "common/unique_function.h"

namespace unique_function_test {
namespace {

// Counts live copies so that tests can see constructors and destructors run.
struct Tracked {
    static inline int live = 0;
    Tracked() {
        ++live;
    }
    Tracked(const Tracked&) {
        ++live;
    }
    // A moved-from object still runs its destructor, so a move must raise the count too.
    Tracked(Tracked&&) noexcept {
        ++live;
    }
    ~Tracked() {
        --live;
    }
};

TEST(UniqueFunction, InlineAndHeapCallablesRunAndDestroy) {
    int calls = 0;
    {
        Tracked small;
        std::array<char, 256> big_payload{};
        Common::UniqueFunction<void> inline_fn{[&calls, small] { ++calls; }};
        Common::UniqueFunction<void> heap_fn{
            [&calls, small, big_payload] { calls += 10 + big_payload[0]; }};
        // One for small itself and one for the copy held by each wrapper; temporary closures are
        // already gone.
        EXPECT_EQ(Tracked::live, 3);
        inline_fn();
        heap_fn();
        EXPECT_EQ(calls, 11);
    }
    EXPECT_EQ(Tracked::live, 0);
}

TEST(UniqueFunction, MoveOnlyCaptureSurvivesMoves) {
    auto value = std::make_unique<int>(41);
    Common::UniqueFunction<int, int> fn{[v = std::move(value)](int add) { return *v + add; }};
    Common::UniqueFunction<int, int> moved{std::move(fn)};
    EXPECT_FALSE(fn);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved(1), 42);

    std::vector<Common::UniqueFunction<int, int>> queue;
    for (int i = 0; i < 100; ++i) { // reallocation moves every element
        queue.emplace_back([i, p = std::make_unique<int>(i)](int) { return *p + i; });
    }
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(queue[i](0), 2 * i);
    }
}

TEST(UniqueFunction, AssignmentDestroysPreviousCallable) {
    Tracked t;
    Common::UniqueFunction<void> fn{[t] {}};
    EXPECT_EQ(Tracked::live, 2);
    fn = [] {};
    // Replacing the callable destroyed its captured copy, leaving only t.
    EXPECT_EQ(Tracked::live, 1);
    fn = nullptr;
    EXPECT_TRUE(fn == nullptr);
}

struct Registry {
    int created_order = ++counter;
    static inline int counter = 0;
};

TEST(Singleton, CreatedOnceOnFirstUse) {
    // Holds only if nothing earlier in the process has called Instance for Registry.
    EXPECT_EQ(Common::Singleton<Registry>::m_instance, nullptr);
    std::vector<std::thread> threads;
    std::array<Registry*, 8> seen{};
    for (int i = 0; i < 8; ++i) {
        // Each thread writes its own slot, so no lock is needed; the joins make the writes visible
        // to the checks.
        threads.emplace_back([&seen, i] { seen[i] = Common::Singleton<Registry>::Instance(); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (Registry* r : seen) {
        EXPECT_EQ(r, Common::Singleton<Registry>::m_instance.get());
    }
    EXPECT_EQ(Registry::counter, 1);
}

} // namespace
} // namespace unique_function_test
