// The printed names of the A2 stretch translator's refusal reasons 0-31 (the
// translator's `RefusalName` and the statistics windows read this one table).
#pragma once

#include <array>
#include <string_view>

namespace AmdGpu {

inline constexpr std::array<std::string_view, 32> kA2RefusalNames = {
    "off",           "not indexed",    "indirect",       "no variant",      "variant kind",
    "no vi",         "no job",         "no ring",        "stamp",           "lifetime",
    "record fields", "inherited slot", "union",          "slot kind",       "guest lookup",
    "index lookup",  "vertex lookup",  "record vs regs", "instance offset", "vertex offset",
    "restart index", "arena",          "stages",         "layout",          "no cmd (once)",
    "colour gates",  "colour stages",  "colour images",  "colour key hash", "colour vertex",
    "colour stream", "materials",
};

} // namespace AmdGpu
