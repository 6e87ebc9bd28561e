// Fatal consistency checks. A failed check logs "Assertion Failed!" (and its
// message) at Critical under "Debug", prints the STOP line and ends the
// process at once with status 23; inside a refusal scope (common/refusal.h)
// it throws Common::Refusal instead.
#pragma once

#include "common/logging/log.h"
#include "common/refusal.h"

// Ends a failed assertion: flushes standard output, prints the STOP line and
// exits with status 23 without running exit handlers.
[[noreturn]] void assert_fail_impl();
// Ends an unreachable path; behaves exactly like assert_fail_impl.
[[noreturn]] void unreachable_impl();
// Logs "Assertion Failed!\n" followed by `msg` at Critical, then ends like
// assert_fail_impl.
[[noreturn]] void assert_fail_debug_msg(const char* msg);

#define TOVI_ASSERT_LOG(...)                                                                       \
    do {                                                                                           \
        if (::Common::Log::ShouldLog(::Common::Log::Level::Critical)) {                            \
            ::Common::Log::Write(::Common::Log::ClassName(::Common::Log::Class::Debug),            \
                                 ::Common::Log::Level::Critical, __FILE__, __LINE__, __func__,     \
                                 __VA_ARGS__);                                                     \
        }                                                                                          \
    } while (0)

#define ASSERT(_a_)                                                                                \
    do {                                                                                           \
        if (!(_a_)) [[unlikely]] {                                                                 \
            ::Common::FailedCheck(__FILE__, __LINE__, __func__, std::string{"Assertion Failed!"}); \
        }                                                                                          \
    } while (0)

#define ASSERT_MSG(_a_, ...)                                                                       \
    do {                                                                                           \
        if (!(_a_)) [[unlikely]] {                                                                 \
            ::Common::FailedCheck(__FILE__, __LINE__, __func__,                                    \
                                  std::string{"Assertion Failed!\n"} + fmt::format(__VA_ARGS__));  \
        }                                                                                          \
    } while (0)

#define UNREACHABLE()                                                                              \
    ::Common::FailedCheck(__FILE__, __LINE__, __func__, std::string{"Unreachable code!"})

#define UNREACHABLE_MSG(...)                                                                       \
    ::Common::FailedCheck(__FILE__, __LINE__, __func__,                                            \
                          std::string{"Unreachable code!\n"} + fmt::format(__VA_ARGS__))
