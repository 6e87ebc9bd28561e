// Refusals of guest values. The hardware goes on where a game hands it a
// value no part of this renderer can build from (a shader it cannot
// translate, a descriptor in unmapped memory, a register field outside its
// range): the one draw or dispatch is skipped, an Error line names the
// value and the count goes into the runtime report.
//
// The checks that meet such values are the library's ordinary ASSERT and
// UNREACHABLE checks. While a RefusalScope is open on a thread, a failed
// check there throws Refusal instead of ending the process; the code that
// opened the scope catches it, drops the call and goes on. Outside every
// scope a failed check stops the process as before.
#pragma once

#include <atomic>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/types.h"

namespace Common {

// What a refusal depends on: the program's code alone (an instruction
// without a translation, a malformed encoding, a control-flow structure the
// recompiler does not build), which the recompiler remembers for the run, or
// anything else (descriptors and tables in guest memory, registers), which
// may hold other values at the next call and is tried again then.
enum class RefusalKind : u8 { Data, Code };

class Refusal : public std::runtime_error {
public:
    explicit Refusal(const std::string& what, RefusalKind kind = RefusalKind::Data,
                     const char* file = "", int line = 0, const char* function = "")
        : std::runtime_error(what), kind_(kind), file_(file), line_(line), function_(function) {}

    RefusalKind Kind() const {
        return kind_;
    }
    // Where the failed check is (the site of the Error line); an empty file
    // for a refusal raised by its own code.
    const char* File() const {
        return file_;
    }
    int Line() const {
        return line_;
    }
    const char* Function() const {
        return function_;
    }

private:
    RefusalKind kind_;
    const char* file_;
    int line_;
    const char* function_;
};

// Opens a refusal scope on the calling thread for its lifetime; scopes nest,
// the innermost one's kind is the kind of the refusals raised in it.
class [[nodiscard]] RefusalScope {
public:
    explicit RefusalScope(RefusalKind kind = RefusalKind::Data);
    ~RefusalScope();
    RefusalScope(const RefusalScope&) = delete;
    RefusalScope& operator=(const RefusalScope&) = delete;

private:
    int outer_depth;
    RefusalKind outer_kind;
};

// True while the calling thread has a refusal scope open.
bool RefusalScopeOpen();

// A failed check: inside a refusal scope it throws Refusal with `message`
// (its first line "Assertion Failed!" or "Unreachable code!" left out) and
// the site; outside it logs `message` at Critical under "Debug" and stops
// the process with status 23.
[[noreturn]] void FailedCheck(const char* file, int line, const char* function,
                              std::string message);

// The refusals the runtime report counts.
struct RefusalCounts {
    std::atomic<u64> draws{0};      // draws skipped
    std::atomic<u64> dispatches{0}; // dispatches skipped
    std::atomic<u64> queue_maps{0}; // compute queue mappings answered with an error
    std::atomic<u64> programs{0};   // programs the boot-time precompiler skipped
    std::atomic<u64> variants{0};   // variants not built (the ordinary pipeline draws)
    std::atomic<u64> lines{0};      // refusals met (the Error lines' numbering)
};
RefusalCounts& Refusals();
// Starts every count again (tests that read the counts and the lines).
void ResetRefusals();

// Counts one refusal met; true when its Error line is to be written, with
// `count` set to the refusals so far: the first 16 and then every power of
// two, as for dropped packets, so that a game repeating one cannot flood
// the log.
bool RefusalLineDue(u64& count);

// The same thinning for any counter: true for the first 16 events and then
// every power of two, with `count` set to the events so far.
bool ThinnedLineDue(std::atomic<u64>& events, u64& count);

// Counts a refusal met and writes its Error line when due (RefusalLineDue):
// at the failed check's site when the refusal has one, else at the
// caller's, as "{what}: {refusal}; {outcome} (refusal #{n})".
void LogRefusal(std::string_view log_class, const Refusal& refusal, std::string_view what,
                std::string_view outcome, const char* file, int line, const char* function);

} // namespace Common

#define LOG_REFUSAL(log_class, refusal, what, outcome)                                             \
    ::Common::LogRefusal(::Common::Log::ClassName(::Common::Log::Class::log_class), refusal, what, \
                         outcome, __FILE__, __LINE__, __func__)
