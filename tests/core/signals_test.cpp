// Guest faults travel from a real SIGSEGV through the registry to the
// handler that owns the page, which lifts the protection; the faulting
// instruction then runs again.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "common/thread.h"
#include "core/signals.h"

namespace core_signals_test {
namespace {

u8* g_page = nullptr;
std::size_t g_page_size = 0;
std::atomic<int> g_first_calls{0};
std::atomic<int> g_second_calls{0};
std::atomic<bool> g_last_was_write{false};
std::atomic<u64> g_last_rip{0};

bool InPage(void* address) {
    auto* p = static_cast<u8*>(address);
    return g_page != nullptr && p >= g_page && p < g_page + g_page_size;
}

// Key 0: owns the protected page.
bool PageHandler(void* context, void* fault_address) {
    ++g_first_calls;
    if (!InPage(fault_address)) {
        return false;
    }
    g_last_was_write = Common::IsWriteError(context);
    g_last_rip = Common::GetRip(context);
    mprotect(g_page, g_page_size, PROT_READ | PROT_WRITE);
    return true;
}

// Key 1: claims nothing; counts how often it is asked.
bool WalkerHandler(void*, void*) {
    ++g_second_calls;
    return false;
}

bool RefusingHandler(void*, void*) {
    return false;
}

void OnSegv(int, siginfo_t* info, void* context) {
    if (Core::HandleGuestFault(context, reinterpret_cast<u64>(info->si_addr)) == 0) {
        _exit(99);
    }
}

// First in this program: before any test touches the registry, loading the
// library has created it, so the signal handler never has to.
TEST(SignalDispatchRegistry, ExistsOnceTheLibraryIsLoaded) {
    EXPECT_NE(Common::Singleton<Core::SignalDispatch>::m_instance, nullptr);
}

class SignalDispatchTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        auto* dispatch = Common::Singleton<Core::SignalDispatch>::Instance();
        // Registered out of order: the walk is by key.
        EXPECT_TRUE(dispatch->RegisterAccessViolationHandler(&WalkerHandler, 1));
        EXPECT_TRUE(dispatch->RegisterAccessViolationHandler(&PageHandler, 0));
        struct sigaction action {};
        action.sa_sigaction = OnSegv;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        sigaction(SIGSEGV, &action, nullptr);
        g_page_size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        g_page = static_cast<u8*>(
            mmap(nullptr, g_page_size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    }
    void SetUp() override {
        g_first_calls = 0;
        g_second_calls = 0;
        mprotect(g_page, g_page_size, PROT_NONE);
    }
};

TEST_F(SignalDispatchTest, KeyZeroHandlerResolvesARealFault) {
    volatile u8* page = g_page;
    page[16] = 42; // faults, is handled, runs again
    EXPECT_EQ(page[16], 42);
    EXPECT_EQ(g_first_calls, 1);
    EXPECT_EQ(g_second_calls, 0); // not asked once key 0 took the fault
    EXPECT_TRUE(g_last_was_write);
    EXPECT_NE(g_last_rip.load(), 0u);

    mprotect(g_page, g_page_size, PROT_NONE);
    const u8 value = page[16]; // a read fault
    EXPECT_EQ(value, 42);
    EXPECT_FALSE(g_last_was_write);
}

TEST_F(SignalDispatchTest, UnclaimedFaultsAskEveryHandlerAndReturnZero) {
    int elsewhere = 0;
    EXPECT_EQ(Core::HandleGuestFault(nullptr, reinterpret_cast<u64>(&elsewhere)), 0);
    EXPECT_EQ(g_first_calls, 1);
    EXPECT_EQ(g_second_calls, 1);
}

TEST_F(SignalDispatchTest, ASecondHandlerUnderATakenKeyIsDropped) {
    auto* dispatch = Common::Singleton<Core::SignalDispatch>::Instance();
    EXPECT_FALSE(dispatch->RegisterAccessViolationHandler(&RefusingHandler, 0));
    volatile u8* page = g_page;
    page[0] = 1; // still taken by the first key-0 handler
    EXPECT_EQ(page[0], 1);
}

TEST(SignalDispatch, EmptyRegistryClaimsNothing) {
    Core::SignalDispatch dispatch;
    EXPECT_EQ(dispatch.HandleFault(nullptr, nullptr), 0);
}

} // namespace
} // namespace core_signals_test
