// The parse rules of the switch reader, each by a table of (text, result).
// nullptr stands for an unset variable.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "common/switches.h"

namespace {

namespace Switch = Common::Switch;

// One row of a rule's table: the text as the environment would deliver it and the value the rule
// must return.
template <typename Result>
struct Case {
    const char* value;
    Result expected;
};

template <typename Result, typename Rule>
void CheckTable(const char* rule_name, Rule rule, std::initializer_list<Case<Result>> cases) {
    // The result type has to be named by the caller, since it can't be deduced from nested braces;
    // the rule may be a function or a lambda. A failing row prints the rule's label and its input.
    for (const auto& c : cases) {
        EXPECT_EQ(rule(c.value), c.expected)
            << rule_name << " of " << (c.value ? '"' + std::string{c.value} + '"' : "(unset)");
    }
}

TEST(SwitchRules, Flags) {
    // The first character decides, so "10" counts as on, while a leading space or a word such as
    // "true" does not.
    CheckTable<bool>("F", Switch::Flag,
                     {{nullptr, false},
                      {"", false},
                      {"1", true},
                      {"10", true},
                      {"0", false},
                      {"true", false},
                      {"y", false},
                      {" 1", false}});
    // Here the whole text must be "1"; "10", accepted by the rule above, is refused.
    CheckTable<bool>("X", Switch::Exact,
                     {{nullptr, false}, {"1", true}, {"10", false}, {"", false}, {"01", false}});
    // The reverse default: on when unset, and off for text that starts with a zero, so "00" is off
    // but "no" is on.
    CheckTable<bool>(
        "T", Switch::OnUnlessZero,
        {{nullptr, true}, {"", true}, {"0", false}, {"00", false}, {"1", true}, {"no", true}});
    // The second argument is the answer for an unset variable only. The accepted words are lower
    // case, so "Y" is off.
    CheckTable<bool>("YesFlag(off)", [](const char* v) { return Switch::YesFlag(v, false); },
                     {{nullptr, false},
                      {"1", true},
                      {"t", true},
                      {"true", true},
                      {"yes", true},
                      {"Y", false},
                      {"0", false},
                      {"", false}});
    CheckTable<bool>("YesFlag(on)", [](const char* v) { return Switch::YesFlag(v, true); },
                     {{nullptr, true}, {"0", false}, {"false", false}, {"y", true}});
}

TEST(SwitchRules, Digits) {
    // Only the first character is looked at, so "12" gives 1 and "2x" gives 2; a digit other than
    // 1 or 2 gives 0. The exact form below turns both of those texts into 0.
    CheckTable<int>(
        "D2", Switch::Digit2,
        {{nullptr, 0}, {"", 0}, {"1", 1}, {"2", 2}, {"2x", 2}, {"3", 0}, {"0", 0}, {"12", 1}});
    CheckTable<int>("D2x", Switch::Digit2Exact,
                    {{nullptr, 0}, {"", 0}, {"1", 1}, {"2", 2}, {"2x", 0}, {"12", 0}, {"3", 0}});
    // The result is the first character's code minus that of '0', with no range check: 'A' gives
    // 65 - 48 = 17.
    CheckTable<int>("V", Switch::CharCode,
                    {{nullptr, 0}, {"7", 7}, {"0", 0}, {"9x", 9}, {"A", 'A' - '0'}, {"", -'0'}});
    // A digit outside the range gives 0 instead of the nearest bound, and characters after the
    // digit are ignored.
    CheckTable<int>("DigitInRange(1,4)",
                    [](const char* v) { return Switch::DigitInRange(v, 1, 4); },
                    {{nullptr, 0}, {"1", 1}, {"4", 4}, {"5", 0}, {"0", 0}, {"3z", 3}});
    // Returns a character, not a number: '0' stands for unset and for anything that starts with
    // neither '1' nor '2'.
    CheckTable<char>("Choice12", Switch::Choice12,
                     {{nullptr, '0'}, {"1", '1'}, {"2", '2'}, {"21", '2'}, {"3", '0'}, {"", '0'}});
}

TEST(SwitchRules, Numbers) {
    // The fallback 5 applies to an unset variable only; text without digits gives 0. Digits are
    // read up to the first other character, and a value too large for int stops at 2147483647.
    CheckTable<int>("N(unset 5)", [](const char* v) { return Switch::Number(v, 5); },
                    {{nullptr, 5},
                     {"", 0},
                     {"12", 12},
                     {"12abc", 12},
                     {"abc", 0},
                     {"-3", -3},
                     {"99999999999", 2147483647}});
    // Values above the maximum are lowered to it, so 5000 gives 1000, unlike WholeNumber, which
    // falls back to its default.
    CheckTable<u64>(
        "Unsigned(2, max 1000)", [](const char* v) { return Switch::Unsigned(v, 2, 1000); },
        {{nullptr, 2}, {"0", 0}, {"999", 999}, {"1000", 1000}, {"5000", 1000}, {"x", 0}});
    // The prefix picks the base: 0x40 is 64, while the leading zero makes 010 octal, which is 8.
    CheckTable<u64>("UnsignedAuto(128)", [](const char* v) { return Switch::UnsignedAuto(v, 128); },
                    {{nullptr, 128}, {"0x40", 64}, {"010", 8}, {"64", 64}, {"0", 0}});
    CheckTable<s64>("SignedAuto(-1)", [](const char* v) { return Switch::SignedAuto(v, -1); },
                    {{nullptr, -1}, {"-0x10", -16}, {"0x10", 16}, {"7", 7}});
    // Base 16 with or without the prefix, so "ff" and "0xff" mean the same number.
    CheckTable<u64>("Hex", [](const char* v) { return Switch::Hex(v, 0x248000000); },
                    {{nullptr, 0x248000000}, {"ff", 0xff}, {"0x100", 0x100}, {"zz", 0}});
}

TEST(SwitchRules, WholeNumbers) {
    const char* name = "TOVI_TEST_WHOLE_NUMBER";
    CheckTable<s64>("WholeNumber(7, -5..100)",
                    [&](const char* v) {
                        // WholeNumber takes a variable's name instead of its text, so each row is
                        // put into the environment first and removed after the read, leaving
                        // nothing for the next row.
                        if (v == nullptr) {
                            unsetenv(name);
                        } else {
                            setenv(name, v, 1);
                        }
                        // Both bounds are inclusive: -5 and 100 pass, -6 and 101 give the default
                        // 7. Trailing characters, even one space, and numbers too long for 64 bits
                        // also give 7, but "abc", with no digits at all, gives 0.
                        const s64 result = Switch::WholeNumber(name, 7, -5, 100);
                        unsetenv(name);
                        return result;
                    },
                    {{nullptr, 7},
                     {"", 0},
                     {"abc", 0},
                     {"12", 12},
                     {"-5", -5},
                     {"100", 100},
                     {"101", 7},
                     {"-6", 7},
                     {"12abc", 7},
                     {"12 ", 7},
                     {"99999999999999999999", 7},
                     {"-99999999999999999999", 7}});
}

TEST(SwitchRules, HexLists) {
    using List = std::vector<u64>;
    EXPECT_EQ(Switch::HexList(nullptr), List{});
    EXPECT_EQ(Switch::HexList(""), List{});
    EXPECT_EQ(Switch::HexList("a,0x1f,ffffffffffffffff"), (List{0xa, 0x1f, ~0ull}));
    // The second argument caps the number of entries, so the fifth is dropped.
    EXPECT_EQ(Switch::HexList("1,2,3,4,5", 4), (List{1, 2, 3, 4}));
    // An empty entry ends the list, and the 2 after it is not read.
    EXPECT_EQ(Switch::HexList("1,,2"), (List{1}));
}

// The default counts only while the variable is unset; once set, "no" overrides a default of true.
// The same name gives new answers after each setenv, so the value must not be cached.
TEST(SwitchRules, ToviEnvFlagReadsTheEnvironment) {
    unsetenv("TOVI_SWITCH_RULES_PROBE");
    EXPECT_TRUE(ToviEnvFlag("TOVI_SWITCH_RULES_PROBE", true));
    EXPECT_FALSE(ToviEnvFlag("TOVI_SWITCH_RULES_PROBE", false));
    setenv("TOVI_SWITCH_RULES_PROBE", "yes", 1);
    EXPECT_TRUE(ToviEnvFlag("TOVI_SWITCH_RULES_PROBE", false));
    setenv("TOVI_SWITCH_RULES_PROBE", "no", 1);
    EXPECT_FALSE(ToviEnvFlag("TOVI_SWITCH_RULES_PROBE", true));
    unsetenv("TOVI_SWITCH_RULES_PROBE");
}

} // namespace
