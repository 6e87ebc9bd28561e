// The host functions that a game's imports of the synchronisation calls bind
// to: each console name is turned into its import name through the runner's
// NID tables and resolved through the whole import chain, as the loader does.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runner/imports.h"
#include "runner/lifecycle.h"
#include "runner/nid_tables.h"
#include "tests/support/event_bound.h"

// Polls until `ready()` holds or the wait for it is taken for a hang
// (testing_support::kEventBound).
template <typename F>
bool Eventually(F ready) {
  for (long i = 0; i < testing_support::kEventBound / std::chrono::milliseconds(1) && !ready(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return ready();
}

// The import name ("NID#library") of a console function the runner serves.
inline const char *ImportNameOf(const char *function) {
  for (size_t i = 0; i < export_nids_count; ++i)
    if (strcmp(export_nids[i].function, function) == 0) return export_nids[i].import_name;
  return nullptr;
}

template <typename F>
F *bound(const char *function) {
  runtime_start(1);
  const char *import_name = ImportNameOf(function);
  if (import_name == nullptr) {
    ADD_FAILURE() << function << " has no NID in the runner's tables";
    return nullptr;
  }
  void *host = runtime_resolve(import_name, 0);
  if (host == nullptr) ADD_FAILURE() << function << " (" << import_name << ") does not resolve";
  return reinterpret_cast<F *>(host);
}

// The console functions a family serves, from its list in tools/nid/names.
inline std::vector<std::string> FamilyNames(const std::string &family) {
  std::ifstream list(fmt::format("{}/{}.txt", TOVI_NID_NAMES, family));
  std::vector<std::string> names;
  std::string line;
  while (std::getline(list, line)) {
    line = line.substr(0, line.find("//"));
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    std::string name = line.substr(space + 1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\r')) name.pop_back();
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

// Every function of the family's list resolves, through the chain, to what
// the family's own resolver gives, in the console's library and (when the
// family has POSIX twins) in its POSIX library alike; and no other named
// import resolves in the family.
inline void ExpectFamilyServesItsList(const std::string &family,
                                      void *(*family_resolve)(const char *),
                                      bool posix_too = true) {
  runtime_start(1);
  const std::vector<std::string> names = FamilyNames(family);
  ASSERT_FALSE(names.empty()) << family;
  for (size_t i = 0; i < export_nids_count; ++i) {
    if (family_resolve(export_nids[i].import_name) == nullptr) continue;
    bool listed = false;
    for (const std::string &name : names) listed = listed || name == export_nids[i].function;
    EXPECT_TRUE(listed) << export_nids[i].function << " resolves in " << family;
  }
  for (const std::string &name : names) {
    const char *import_name = ImportNameOf(name.c_str());
    ASSERT_NE(import_name, nullptr) << name;
    void *host = family_resolve(import_name);
    EXPECT_NE(host, nullptr) << name;
    EXPECT_EQ(runtime_resolve(import_name, 0), host) << name;
    if (!posix_too) continue;
    std::string posix = import_name;
    posix = posix.substr(0, posix.find('#')) + "#libScePosix";
    EXPECT_EQ(runtime_resolve(posix.c_str(), 0), host) << name;
  }
}
