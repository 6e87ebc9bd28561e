// What a call refuses: the text of the Common::Refusal it throws (a failed
// check inside a refusal scope, or a refusal of guest data), "" when it
// returns. Tests of the checks that refuse a program, a descriptor or a
// register field compare it with the check's message.
#pragma once

#include <string>
#include <utility>

#include <gmock/gmock.h>

#include "common/refusal.h"

namespace testing_support {

template <typename Call>
std::string RefusalOf(Call&& call) {
    try {
        std::forward<Call>(call)();
    } catch (const Common::Refusal& refusal) {
        return refusal.what();
    }
    return {};
}

// The same with the refusal's kind: whether it names the code alone.
template <typename Call>
std::pair<std::string, bool> RefusalAndKindOf(Call&& call) {
    try {
        std::forward<Call>(call)();
    } catch (const Common::Refusal& refusal) {
        return {refusal.what(), refusal.Kind() == Common::RefusalKind::Code};
    }
    return {};
}

} // namespace testing_support

// `call` (an expression) is refused with a text holding `message`.
#define EXPECT_REFUSED(call, message)                                                              \
    EXPECT_THAT(::testing_support::RefusalOf([&] { (void)(call); }), ::testing::HasSubstr(message))
