// The host function bound to a console name in the kernel family's name
// table, as a game's import of that name is bound.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "runner/kernel.h"

template <typename F>
F *kernel(const char *name) {
  const runtime_function *table = kernel_table();
  for (size_t i = 0; i < kernel_table_size(); ++i) {
    if (strcmp(table[i].name, name) == 0) return reinterpret_cast<F *>(table[i].function);
  }
  ADD_FAILURE() << name << " is not in the kernel table";
  return nullptr;
}
