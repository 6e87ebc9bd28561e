// NID tables: import name ("NID#library") -> console function name.
// Generated into nid_tables.cpp by tools/nid/gen_nid_tables.py.
#pragma once

#include <cstddef>

struct nid_pair {
  const char *import_name;
  const char *function;
};

// Names of the game's imports.
extern const nid_pair import_names[];
extern const size_t import_names_count;
// Names of the functions the runner's families serve.
extern const nid_pair export_nids[];
extern const size_t export_nids_count;
