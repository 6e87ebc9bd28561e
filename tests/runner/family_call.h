// Console functions as a game's imports reach them: the import name of a
// console function name (from the runner's NID table), bound through the
// whole import chain (runtime_resolve).
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "runner/families.h"
#include "runner/imports.h"
#include "runner/lifecycle.h"
#include "runner/nid_tables.h"

// The import name of a console function the runner serves, or null.
inline const char *ImportNameOf(const char *function) {
  for (size_t i = 0; i < export_nids_count; ++i)
    if (strcmp(export_nids[i].function, function) == 0) return export_nids[i].import_name;
  return nullptr;
}

// The host function that the import of a console function binds to.
template <typename F>
F *Import(const char *function) {
  runtime_start(1);
  const char *import_name = ImportNameOf(function);
  if (import_name == nullptr) {
    ADD_FAILURE() << function << " has no NID in tools/nid/names";
    return nullptr;
  }
  void *host = runtime_resolve(import_name, 0);
  if (host == nullptr) ADD_FAILURE() << function << " (" << import_name << ") is not resolved";
  return reinterpret_cast<F *>(host);
}

// Every row of a family's table is what the import of its name binds to
// through the whole chain (no family asked earlier takes it).
inline void ExpectEveryRowReached(const runtime_function *table, size_t count) {
  runtime_start(1);
  for (size_t row = 0; row < count; ++row) {
    const char *import_name = ImportNameOf(table[row].name);
    ASSERT_NE(import_name, nullptr) << table[row].name << " has no NID";
    EXPECT_EQ(runtime_resolve(import_name, 0), table[row].function) << table[row].name;
  }
}
