// The import set of the game's 1.07 update, reached through
// `runtime_tovi107_resolve` (families.h), the last family of the chain.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runner/families.h"

enum : int32_t {
  KERNEL_107_NO_ENTRY = static_cast<int32_t>(0x80020003),
  KERNEL_107_INVALID = static_cast<int32_t>(0x80020016),
};

// The family's name table, for tests.
size_t tovi107_table_size(void);
const runtime_function *tovi107_table(void);
