// A guest that imports every function of the services, dialogs, clock and
// 1.07 lists: "--check-imports" finds each served; a run with a game folder
// reads PlayGo's chunk count from its "playgo-chunk.dat" (and survives a
// damaged one), and its save-data list is cancelled without a window.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "support/subprocess.h"

namespace services_guest_test {
namespace {

using testing_support::BuiltProgram;
using testing_support::RunProgram;

TEST(ServicesGuest, EveryImportResolves) {
  // Without the CPU check: a host that lacks a set the rewrite serves (SSE4A
  // on Intel) would add its own lines to the report.
  const auto r =
      RunProgram({BuiltProgram("runner"), TOVI_SERVICES_GUEST, "--check-imports", "--cpu-only"},
                 {"TOVI_CPU_CHECK=0"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Imports: 0 missing\n");
}

TEST(ServicesGuest, PlayGoAndSaveList) {
  const std::string root = testing::TempDir() + "tovi-services-guest-" + std::to_string(getpid());
  mkdir(root.c_str(), 0755);
  mkdir((root + "/game").c_str(), 0755);
  mkdir((root + "/game/sce_sys").c_str(), 0755);
  const std::string chunk_file = root + "/game/sce_sys/playgo-chunk.dat";
  const struct {
    std::string bytes;
    const char *lines;
  } cases[] = {
      {std::string("plgo\1\0\0\0\1\0\x07\0", 12) + std::string(20, '\0'),
       "Runtime: PlayGo initialized; 7 chunks, all installed locally\n"},
      {std::string("plgo\1\0\0\0\1", 9),
       "Runtime: PlayGo: /app0/sce_sys/playgo-chunk.dat is damaged (9 bytes, its header needs "
       "12); one chunk assumed\nRuntime: PlayGo initialized; 1 chunks, all installed locally\n"},
  };
  for (const auto &c : cases) {
    std::ofstream(chunk_file, std::ios::binary) << c.bytes;
    const auto r = RunProgram({BuiltProgram("runner"), TOVI_SERVICES_GUEST, "--timeout", "0",
                               "--cpu-only", "--app0", root + "/game", "--user", root + "/user"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("services guest: all ok\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.lines), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Runtime: SaveDataDialog list (Load game): no window, cancelled\n"),
              std::string::npos)
        << r.out;
  }
  std::system(("rm -rf '" + root + "'").c_str());
}

}  // namespace
}  // namespace services_guest_test
