#include "common/assert.h"

#include <cstdio>
#include <cstdlib>

namespace {
constexpr int kAssertExitStatus = 23;
} // namespace

void assert_fail_impl() {
    std::fflush(stdout);
    std::fputs("STOP: GPU library assertion failed (see GPU log above)\n", stderr);
    std::_Exit(kAssertExitStatus);
}

void unreachable_impl() {
    assert_fail_impl();
}

void assert_fail_debug_msg(const char* msg) {
    // Reported from a fixed site so that every caller's line reads the same.
    ::Common::Log::Write(::Common::Log::ClassName(::Common::Log::Class::Debug),
                         ::Common::Log::Level::Critical, "assert.cpp", 20, "assert_fail_debug_msg",
                         std::string{"Assertion Failed!\n"} + msg);
    assert_fail_impl();
}
