// Branch conditions the front end attaches to its control flow.
#pragma once

#include <string_view>

#include <fmt/format.h>

#include "common/types.h"

namespace Shader::IR {

// Names the conditions and lets fmt print them. The values form pairs of opposites that differ
// only in bit 0, such as Execz at 6 and Execnz at 7.
enum class Condition : u32 {
    False = 0,
    True = 1,
    Scc0 = 2,
    Scc1 = 3,
    Vccz = 4,
    Vccnz = 5,
    Execz = 6,
    Execnz = 7,
};

constexpr std::string_view NameOf(Condition condition) {
    switch (condition) {
    case Condition::False:
        return "False";
    case Condition::True:
        return "True";
    case Condition::Scc0:
        return "Scc0";
    case Condition::Scc1:
        return "Scc1";
    case Condition::Vccz:
        return "Vccz";
    case Condition::Vccnz:
        return "Vccnz";
    case Condition::Execz:
        return "Execz";
    case Condition::Execnz:
        return "Execnz";
    }
    // Reached only by a value outside the enumeration, such as 8 from a cast.
    return "<invalid condition>";
}

} // namespace Shader::IR

template <>
struct fmt::formatter<Shader::IR::Condition> : fmt::formatter<std::string_view> {
    // Parsing is inherited from the string_view formatter, so width and alignment work as for
    // text.
    template <typename FormatContext>
    auto format(Shader::IR::Condition cond, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(NameOf(cond), ctx);
    }
};
