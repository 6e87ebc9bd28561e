// Families that resolve by name: every row of a family's table is what the
// import of its name binds to through the whole import chain (no family
// asked earlier takes it). `bound` (sync_functions.h) gives the host function
// of one console name the same way.
#pragma once

#include "runner/families.h"
#include "sync_functions.h"

inline void ExpectEveryRowReached(const runtime_function *table, size_t count) {
  runtime_start(1);
  for (size_t row = 0; row < count; ++row) {
    const char *import_name = ImportNameOf(table[row].name);
    ASSERT_NE(import_name, nullptr) << table[row].name << " has no NID";
    EXPECT_EQ(runtime_resolve(import_name, 0), table[row].function) << table[row].name;
  }
}
