// Refusals of guest values: failed checks inside a refusal scope throw the
// refusal with their message and site instead of stopping the process; the
// scope's kind travels with it; scopes nest and end with their owner; the
// Error lines are thinned as the dropped-packet lines are.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/assert.h"
#include "common/refusal.h"

namespace {

using Common::Refusal;
using Common::RefusalKind;
using Common::RefusalScope;

// The refusal `check` raises inside a scope of `kind`.
template <typename Check>
Refusal RefusalFrom(Check&& check, RefusalKind kind = RefusalKind::Data) {
    try {
        const RefusalScope scope{kind};
        check();
    } catch (const Refusal& refusal) {
        return refusal;
    }
    ADD_FAILURE() << "nothing was refused";
    return Refusal{""};
}

TEST(Refusal, FailedChecksInAScopeThrowTheirMessageAndSite) {
    struct Row {
        const char* name;
        void (*check)();
        const char* what;
    };
    const Row rows[] = {
        {"assert", [] { ASSERT(1 + 1 == 3); }, "a failed check"},
        {"assert with a message", [] { ASSERT_MSG(false, "bad count {}", 2); }, "bad count 2"},
        {"unreachable", [] { UNREACHABLE(); }, "a failed check"},
        {"unreachable with a message", [] { UNREACHABLE_MSG("state {}", 7); }, "state 7"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Refusal refusal = RefusalFrom(row.check);
        EXPECT_STREQ(refusal.what(), row.what);
        EXPECT_EQ(refusal.Kind(), RefusalKind::Data);
        EXPECT_NE(std::string{refusal.File()}.find("refusal_test.cpp"), std::string::npos);
        EXPECT_GT(refusal.Line(), 0);
        EXPECT_STRNE(refusal.Function(), "");
    }
}

TEST(Refusal, TheInnermostScopeNamesTheKindAndScopesEndWithTheirOwner) {
    EXPECT_FALSE(Common::RefusalScopeOpen());
    const Refusal code = RefusalFrom([] { UNREACHABLE_MSG("code"); }, RefusalKind::Code);
    EXPECT_EQ(code.Kind(), RefusalKind::Code);
    // A code scope inside a data scope, left before the check: the data
    // scope's kind again.
    const Refusal outer = RefusalFrom([] {
        { const RefusalScope inner{RefusalKind::Code}; }
        UNREACHABLE_MSG("data");
    });
    EXPECT_EQ(outer.Kind(), RefusalKind::Data);
    // A refusal thrown out of an inner scope leaves the outer one open.
    try {
        const RefusalScope scope;
        try {
            const RefusalScope inner{RefusalKind::Code};
            UNREACHABLE_MSG("inner");
        } catch (const Refusal& refusal) {
            EXPECT_EQ(refusal.Kind(), RefusalKind::Code);
        }
        EXPECT_TRUE(Common::RefusalScopeOpen());
        UNREACHABLE_MSG("outer");
    } catch (const Refusal& refusal) {
        EXPECT_EQ(refusal.Kind(), RefusalKind::Data);
        EXPECT_STREQ(refusal.what(), "outer");
    }
    EXPECT_FALSE(Common::RefusalScopeOpen());
}

// A scope is the calling thread's alone: another thread's failed check in
// the meantime still stops (here it is only asked whether a scope is open).
TEST(Refusal, ScopesAreThePerThreadState) {
    const RefusalScope scope;
    std::atomic<bool> other_open{true};
    std::thread other{[&] { other_open = Common::RefusalScopeOpen(); }};
    other.join();
    EXPECT_TRUE(Common::RefusalScopeOpen());
    EXPECT_FALSE(other_open.load());
}

TEST(Refusal, PassingChecksInAScopeDoNothing) {
    const RefusalScope scope;
    ASSERT(true);
    ASSERT_MSG(2 > 1, "never {}", 1);
    SUCCEED();
}

// The first 16 lines, then every power of two: 16 + 8 lines in 2,048
// events, with the counts the lines carry.
TEST(Refusal, LinesAreThinnedAsDroppedPacketLinesAre) {
    std::atomic<u64> events{0};
    std::vector<u64> written;
    for (int i = 0; i < 2048; ++i) {
        u64 count = 0;
        if (Common::ThinnedLineDue(events, count)) {
            written.push_back(count);
        }
    }
    std::vector<u64> want;
    for (u64 n = 1; n <= 16; ++n) {
        want.push_back(n);
    }
    for (u64 n = 32; n <= 2048; n *= 2) {
        want.push_back(n);
    }
    EXPECT_EQ(written, want);
}

// The Error line of a refusal is written at the failed check's site, or at
// the caller's for a refusal of its own; a reset starts the counts again.
TEST(Refusal, ErrorLinesNameTheFailedChecksSite) {
    Common::ResetRefusals();
    const Refusal site = RefusalFrom([] { ASSERT_MSG(false, "V# at {:#x}", 0x40); });
    const Refusal own{"a descriptor without a format"};
    testing::internal::CaptureStderr();
    LOG_REFUSAL(Render_Vulkan, site, "vs shader 0x12", "the draw is skipped");
    LOG_REFUSAL(Render_Vulkan, own, "fs shader 0x34", "the draw is skipped");
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string first =
        "GPU [Render.Vulkan] <Error> refusal_test.cpp:" + std::to_string(site.Line()) + " " +
        site.Function() + ": vs shader 0x12: V# at 0x40; the draw is skipped (refusal #1)\n";
    EXPECT_EQ(log.substr(0, first.size()), first);
    EXPECT_NE(log.find("fs shader 0x34: a descriptor without a format; the draw is skipped "
                       "(refusal #2)\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("refusal_test.cpp:" + std::to_string(site.Line()), first.size()),
              std::string::npos)
        << log;
    EXPECT_EQ(Common::Refusals().lines.load(), 2u);
    Common::ResetRefusals();
    EXPECT_EQ(Common::Refusals().lines.load(), 0u);
}

} // namespace
