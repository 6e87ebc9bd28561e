// Import names, the NID tables and the resolution chain.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runner/imports.h"
#include "runner/lifecycle.h"
#include "runner/loader.h"

// The graphics library's resolver, last in the chain; the runner's objects
// bind to this definition in the test program.
static int library_marker;
// The whole string is compared, library suffix included, so the same NID under another library
// gives null. Only the address of the marker matters; its value is never read.
extern "C" void *tovigpu_resolve(const char *name) {
  return strcmp(name, "zzzzzzzzzzz#libSceTest") == 0 ? &library_marker : nullptr;
}

namespace {

// NIDs computed from the console function names by tools/nid.
TEST(Imports, NidTablesNameTheConsoleFunctions) {
  const struct {
    const char *import_name;
    const char *function;
  } cases[] = {
      {"NNtFaKJbPt0#libkernel", "_close"},
      {"FN4gaPmuFV8#libkernel", "write"},
      {"bzQExy189ZI#libc", "_init_env"},
      {"f7uOxY9mM1U#libkernel", "__stack_chk_guard"},
      {"ZT4ODD2Ts9o#libSceLibcInternal", "Need_sceLibcInternal"},
      {"pv9CI5VC+R0#libSceVideoOut", "sceVideoOutAdjustColor_"},
  };
  for (const auto &c : cases) {
    // The full import name goes in, NID and library together. ASSERT_NE ends the test at the first
    // entry without a name, before the string comparison needs one.
    const char *name = runtime_symbol(c.import_name);
    ASSERT_NE(name, nullptr) << c.import_name;
    EXPECT_STREQ(name, c.function);
  }
  // This NID does have a name under #libkernel, as the second case shows. The #libScePosix
  // spelling misses because runtime_symbol does not map one library to the other;
  // runtime_import_name, given the same spelling, does find "write".
  EXPECT_EQ(runtime_symbol("FN4gaPmuFV8#libScePosix"), nullptr);  // compared unchanged
  EXPECT_EQ(runtime_symbol("AAAAAAAAAAA#libkernel"), nullptr);
}

TEST(Imports, CanonicalNames) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"FN4gaPmuFV8#libScePosix", "FN4gaPmuFV8#libkernel"},
      {"FN4gaPmuFV8#libScePosixExtra", "FN4gaPmuFV8#libScePosixExtra"},
      {"FN4gaPmuFV8#libkernel", "FN4gaPmuFV8#libkernel"},
      {"no-library", "no-library"},
      {fmt::format("{:N>100}#libScePosix", ""), fmt::format("{:N>100}#libkernel", "")},
      {fmt::format("{:N>101}#libScePosix", ""), fmt::format("{:N>101}#libScePosix", "")},
  };
  // The cases pin two limits. The library must match to its end, so #libScePosixExtra stays as it
  // is. A 100-character NID is still rewritten, while one of 101 characters comes back unchanged
  // rather than cut short.
  for (const auto &c : cases) {
    char buffer[IMPORT_NAME_SIZE];
    EXPECT_EQ(canonical_name(c.in.c_str(), buffer), c.out);
  }
}

TEST(Imports, LookupByFunctionName) {
  int write_impl, close_impl;
  // The two ints only lend distinct addresses and are never read. "write" sits in the second row,
  // so a count of 1 must hide it.
  const runtime_function table[] = {{"_close", &close_impl}, {"write", &write_impl}};
  EXPECT_EQ(runtime_lookup(table, 2, "FN4gaPmuFV8#libkernel"), &write_impl);
  EXPECT_EQ(runtime_lookup(table, 1, "FN4gaPmuFV8#libkernel"), nullptr);  // outside the count
  EXPECT_EQ(runtime_lookup(table, 2, "bzQExy189ZI#libc"), nullptr);       // named, not in table
  EXPECT_EQ(runtime_lookup(table, 2, "AAAAAAAAAAA#libkernel"), nullptr);  // no name
}

TEST(Imports, ReadableNames) {
  EXPECT_STREQ(runtime_import_name("FN4gaPmuFV8#libScePosix"), "write");
  EXPECT_STREQ(runtime_import_name("AAAAAAAAAAA#libkernel"),
               "name not resolved; see analysis.json import_name_hints");
}

TEST(Imports, NothingResolvesWithoutCapabilities) {
  // Each name below resolves in a later test after runtime_start(1), with the same second
  // argument, so the nulls here come from the 0 passed to this call.
  runtime_start(0);
  EXPECT_EQ(runtime_resolve("bzQExy189ZI#libc", 0), nullptr);
  EXPECT_EQ(runtime_resolve("f7uOxY9mM1U#libkernel", 1), nullptr);
  EXPECT_EQ(runtime_resolve("zzzzzzzzzzz#libSceTest", 0), nullptr);
}

// Deducing F lets one helper take functions of differing signatures, so their addresses fit the
// void * column of the table below.
template <typename F>
void *fn(F *f) {
  return reinterpret_cast<void *>(f);
}

// The functions the runner serves itself, before every family, and the one
// the graphics library serves.
const struct {
  const char *name;
  void *expected;
} served_functions[] = {
    {"bzQExy189ZI#libc", fn(init_env)},
    {"8G2LB+A3rzg#libc", fn(guest_atexit)},
    {"tsvEmnenz48#libc", fn(guest_cxa_atexit)},
    {"uMei1W9uyNo#libc", fn(guest_libc_exit)},
    {"H2e8t5ScQGc#libc", fn(guest_finalize)},
    {"3GPpjQdAMTw#libc", fn(guard_acquire)},
    {"9rAeANT2tyE#libc", fn(guard_release)},
    {"2emaaluWzUw#libc", fn(guard_abort)},
    {"Ou3iL1abvng#libkernel", fn(stack_fail)},
    {"Ou3iL1abvng#libScePosix", fn(stack_fail)},
    {"8zTFvBIAIN8#libc", fn(guest_memset)},
    {"Q3VBxCXhUHs#libc", fn(guest_memcpy)},
    {"+P6FRGH4LfA#libc", fn(guest_memmove)},
    {"DfivPArhucg#libc", fn(guest_memcmp)},
    {"j4ViWNHEgww#libc", fn(guest_strlen)},
    {"vNe1w4diLCs#libkernel", fn(guest_tls_get_addr)},
    {"959qrazPIrg#libkernel", fn(guest_procparam)},
    {"p5EcQeEeJAE#libkernel", fn(guest_set_heap_api)},
    {"zzzzzzzzzzz#libSceTest", &library_marker},
};

const char *const served_data[] = {"f7uOxY9mM1U#libkernel", "ZT4ODD2Ts9o#libSceLibcInternal",
                                   "djxxOmW6-aw#libkernel"};

TEST(Imports, GlueBeforeFamiliesAndTheLibraryLast) {
  runtime_start(1);
  // A second argument of 0 asks for a function, 1 for data. Ou3iL1abvng is listed under both
  // libkernel and libScePosix and must give the same address for either.
  for (const auto &c : served_functions)
    EXPECT_EQ(runtime_resolve(c.name, 0), c.expected) << c.name;
  EXPECT_EQ(runtime_resolve("zzzzzzzzzzz#libSceOther", 0), nullptr);
}

// The trap and the import listing name every import the runner serves.
TEST(Imports, EveryImportServedByTheRunnerHasAName) {
  // This must equal the runner's fallback text exactly, or the inequality checks below would pass
  // for unnamed imports too. ReadableNames pins the same text.
  const std::string unnamed = "name not resolved; see analysis.json import_name_hints";
  for (const auto &c : served_functions) {
    // The library's own entry is served by tovigpu_resolve, not by the runner, so no name is
    // required for it.
    if (c.expected == &library_marker) continue;
    EXPECT_NE(runtime_import_name(c.name), unnamed) << c.name;
  }
  for (const char *name : served_data) EXPECT_NE(runtime_import_name(name), unnamed) << name;
}

TEST(Imports, DataImports) {
  runtime_start(1);
  EXPECT_EQ(runtime_resolve("f7uOxY9mM1U#libkernel", 1), &runtime_stack_canary);
  EXPECT_EQ(*static_cast<int32_t *>(runtime_resolve("ZT4ODD2Ts9o#libSceLibcInternal", 1)), 1);
  // There are two levels here: the import resolves to the address of a pointer variable, and that
  // pointer leads to the string.
  const char *const *progname =
      static_cast<const char *const *>(runtime_resolve("djxxOmW6-aw#libScePosix", 1));
  ASSERT_NE(progname, nullptr);
  EXPECT_STREQ(*progname, "eboot.bin");
  // Data imports go no further than these three.
  EXPECT_EQ(runtime_resolve("bzQExy189ZI#libc", 1), nullptr);
  // The library does answer this name when asked for a function, so null shows that data requests
  // never reach it.
  EXPECT_EQ(runtime_resolve("zzzzzzzzzzz#libSceTest", 1), nullptr);
}

TEST(Imports, FamilyOrder) {
  // Position counts as well as presence: a family added, removed or moved in the chain needs the
  // same change here.
  const char *expected[] = {"mutex",  "thread", "content", "time",     "eventflag", "sema",
                            "rwlock", "memory", "kernel",  "services", "ajm",       "videodec",
                            "audio",  "pad",    "rtc",     "savedata", "file",      "tovi107"};
  // Equal counts are asserted first because the loop runs to family_chain_count and would
  // otherwise index past the end of expected.
  ASSERT_EQ(family_chain_count, sizeof expected / sizeof expected[0]);
  for (size_t i = 0; i < family_chain_count; ++i) EXPECT_STREQ(family_chain[i].family, expected[i]);
}

}  // namespace
