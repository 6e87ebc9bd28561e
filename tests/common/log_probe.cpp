// Child program for the logging tests: does one thing named by argv[1] and
// lets the parent check standard error and the exit status. log_test.cpp
// checks the line numbers of the sites below; keep them where they are.
#include <cstdio>
#include <cstring>
#include <string>

#include "common/assert.h"
#include "common/logging/log.h"

namespace {

int CountFormats() {
    static int count = 0;
    return ++count;
}

struct Counted {
    int* formats;
};

} // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
    auto format(const Counted& c, fmt::format_context& ctx) const {
        ++*c.formats;
        return fmt::formatter<int>::format(*c.formats, ctx);
    }
};

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    const std::string what = argv[1];
    if (what == "levels") {
        LOG_TRACE(Render_Vulkan, "trace {}", 0);
        LOG_DEBUG(Render_Vulkan, "debug {}", 1);
        LOG_INFO(Render_Vulkan, "info {}", 2);
        LOG_WARNING(Render_Vulkan, "warning {}", 3);
        LOG_ERROR(Render_Vulkan, "error {}", 4);
        LOG_CRITICAL(Render_Vulkan, "critical {}", 5);
        return 0;
    }
    if (what == "suppressed_not_formatted") {
        // Below the threshold the arguments are never formatted.
        int formats = 0;
        LOG_DEBUG(Common, "{}", Counted{&formats});
        LOG_ERROR(Common, "{}", Counted{&formats});
        std::printf("formats=%d\n", formats);
        return 0;
    }
    if (what == "lambda") {
        [] { LOG_WARNING(Lib_GnmDriver, "inside"); }();
        return 0;
    }
    if (what == "no_slash") {
        Common::Log::Write("Core", Common::Log::Level::Error, "plain.cpp", 7, "Fn", "whole");
        return 0;
    }
    if (what == "assert") {
        std::printf("before"); // unflushed; the assertion path flushes it
        ASSERT(argc == 99);
        return 0;
    }
    if (what == "assert_msg") {
        ASSERT_MSG(argc == 99, "bad count {}", argc);
        return 0;
    }
    if (what == "assert_pass") {
        ASSERT(argc == 2);
        ASSERT_MSG(argc == 2, "never {}", CountFormats());
        return 0;
    }
    if (what == "unreachable") {
        UNREACHABLE();
    }
    if (what == "unreachable_msg") {
        UNREACHABLE_MSG("state {}", 7);
    }
    if (what == "debug_msg") {
        assert_fail_debug_msg("from a table");
    }
    return 2;
}
