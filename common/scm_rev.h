// The library's build description, as the caches that must follow the
// build name it (the seed stamp's build identity adds the executable's own
// hash, so two builds of one description still differ).
#pragma once

#include <string_view>

namespace Common {

inline constexpr std::string_view g_scm_desc = "tovigpu";

} // namespace Common
