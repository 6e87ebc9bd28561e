// The graphics library's `runtime_` references bind to the runner's exports.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "interface/runtime_api.h"
#include "interface/tovigpu_api.h"
#include "support/subprocess.h"

namespace {

using testing_support::BuiltProgram;
using testing_support::RunProgram;

// This test program is linked like the runner (same objects, exported
// symbols, libtovigpu found through its run path): the library's call must
// land in the executable's definition.
TEST(RuntimeBinding, LibraryCallsTheRunnersExport) {
  Dl_info where{};
  void *sym = dlsym(RTLD_DEFAULT, "runtime_process_time_us");
  ASSERT_NE(sym, nullptr);
  ASSERT_NE(dladdr(sym, &where), 0);
  Dl_info self{};
  ASSERT_NE(dladdr(reinterpret_cast<void *>(&dladdr), &self), 0);
  void *main_handle = dlopen(nullptr, RTLD_NOW);
  EXPECT_EQ(dlsym(main_handle, "runtime_process_time_us"), sym);

  const uint64_t before = runtime_process_time_us();
  const uint64_t seen = tovigpu_runtime_uptime_us();
  const uint64_t after = runtime_process_time_us();
  EXPECT_LE(before, seen);
  EXPECT_LE(seen, after);
}

bool Contains(const std::string &text, const std::string &line) {
  return text.find(line) != std::string::npos;
}

// The real programs: runner exports the symbol, the library leaves it
// undefined, and runner finds the library only through $ORIGIN/gpu.
TEST(RuntimeBinding, RunnerExportsAndLibraryImports) {
  auto runner_syms = RunProgram({"/usr/bin/nm", "-D", "--defined-only", BuiltProgram("runner")});
  ASSERT_EQ(runner_syms.status, 0) << runner_syms.err;
  EXPECT_TRUE(Contains(runner_syms.out, " T runtime_process_time_us\n")) << runner_syms.out;

  auto lib_syms = RunProgram({"/usr/bin/nm", "-D", BuiltProgram("gpu/libtovigpu.so")});
  ASSERT_EQ(lib_syms.status, 0) << lib_syms.err;
  EXPECT_TRUE(Contains(lib_syms.out, " U runtime_process_time_us\n"));
  EXPECT_TRUE(Contains(lib_syms.out, " T tovigpu_runtime_uptime_us\n"));

  auto dynamic = RunProgram({"/usr/bin/readelf", "-d", BuiltProgram("runner")});
  EXPECT_TRUE(Contains(dynamic.out, "[$ORIGIN/gpu]")) << dynamic.out;
  EXPECT_TRUE(Contains(dynamic.out, "[libtovigpu.so]")) << dynamic.out;
}

}  // namespace
