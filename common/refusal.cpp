/*
 * Decides what a failed check does. While a RefusalScope is open on the thread, FailedCheck throws
 * a Refusal of that scope's kind; otherwise it logs a Critical line and calls assert_fail_impl.
 * LogRefusal reports a refusal handed to it, thinned by a counter that all threads share.
 */
#include "common/refusal.h"

#include <bit>
#include <cstring>

#include "common/assert.h"
#include "common/logging/log.h"

namespace Common {

namespace {

thread_local int t_depth = 0;
thread_local RefusalKind t_kind = RefusalKind::Data;

// The message without the check's own first line, so that the Error line
// reads as what was refused.
std::string RefusalText(const std::string& message) {
    for (const char* head : {"Assertion Failed!\n", "Unreachable code!\n"}) {
        if (message.starts_with(head)) {
            return message.substr(std::strlen(head));
        }
    }
    if (message == "Assertion Failed!" || message == "Unreachable code!") {
        return "a failed check";
    }
    return message;
}

} // namespace

RefusalScope::RefusalScope(RefusalKind kind) : outer_depth{t_depth}, outer_kind{t_kind} {
    ++t_depth;
    t_kind = kind;
}

RefusalScope::~RefusalScope() {
    // Puts back the saved values, also when a Refusal unwinds the scope, so scopes must close in
    // reverse order on the thread that opened them.
    t_depth = outer_depth;
    t_kind = outer_kind;
}

bool RefusalScopeOpen() {
    return t_depth > 0;
}

void FailedCheck(const char* file, int line, const char* function, std::string message) {
    if (t_depth > 0) {
        // The kind goes into the exception here, before unwinding restores the outer one.
        throw Refusal(RefusalText(message), t_kind, file, line, function);
    }
    if (Log::ShouldLog(Log::Level::Critical)) {
        Log::Write(Log::ClassName(Log::Class::Debug), Log::Level::Critical, file, line, function,
                   std::move(message));
    }
    assert_fail_impl();
}

RefusalCounts& Refusals() {
    static RefusalCounts counts;
    return counts;
}

void ResetRefusals() {
    RefusalCounts& counts = Refusals();
    // Each counter is cleared on its own, not as one snapshot. Clearing lines also lets the next
    // 16 lines through again.
    for (std::atomic<u64>* count : {&counts.draws, &counts.dispatches, &counts.queue_maps,
                                    &counts.programs, &counts.variants, &counts.lines}) {
        count->store(0, std::memory_order_relaxed);
    }
}

bool ThinnedLineDue(std::atomic<u64>& events, u64& count) {
    count = events.fetch_add(1, std::memory_order_relaxed) + 1;
    // Lets events 1 to 16 through, then 32, 64, 128 and so on; count is set even when the answer
    // is false.
    return count <= 16 || std::has_single_bit(count);
}

bool RefusalLineDue(u64& count) {
    return ThinnedLineDue(Refusals().lines, count);
}

void LogRefusal(std::string_view log_class, const Refusal& refusal, std::string_view what,
                std::string_view outcome, const char* file, int line, const char* function) {
    u64 count = 0;
    // Counting comes first, so the number advances even while Error lines are off.
    if (!RefusalLineDue(count) || !Log::ShouldLog(Log::Level::Error)) {
        return;
    }
    const bool own_site = refusal.File() != nullptr && refusal.File()[0] != '\0';
    Log::Write(log_class, Log::Level::Error, own_site ? refusal.File() : file,
               own_site ? refusal.Line() : line, own_site ? refusal.Function() : function,
               fmt::format("{}: {}; {} (refusal #{})", what, refusal.what(), outcome, count));
}

} // namespace Common
