// Guests that fault or never end, booted by the real runner: the crash
// report and its status, and the watchdog's thread dump, peeks and status.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "support/subprocess.h"

namespace fault_guest_test {
namespace {

using testing_support::BuiltProgram;
using testing_support::ProcessResult;
using testing_support::RunProgram;

std::string Guest(const std::string &name) {
  return std::string(TOVI_GUEST_DIR) + "/" + name + ".bin";
}

// Image offsets of the guest's symbols, from mkboot's layout file.
std::map<std::string, uint64_t> Symbols(const std::string &name) {
  std::map<std::string, uint64_t> out;
  std::ifstream in(Guest(name) + ".layout");
  std::string what, symbol;
  uint64_t offset;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    if (fields >> what >> symbol >> offset && what == "symbol") out[symbol] = offset;
  }
  return out;
}

std::string Hex(uint64_t value) {
  std::ostringstream s;
  s << std::hex << value;
  return s.str();
}

// The game's own C library calls, served by the runner, fault on the game's
// pointers: the report names the function and the game's call site.
TEST(GuestFaults, FaultsInTheGamesLibraryCallsAreTheGames) {
  const struct {
    const char *which, *function;
  } cases[] = {
      {"strlen", "strlen"},
      {"memcpy", "memcpy"},
      {"memset", "memset"},
      {"guard", "__cxa_guard_acquire"},
  };
  const uint64_t entry = Symbols("libc_fault")["_start"];
  ASSERT_NE(entry, 0u);
  for (const auto &c : cases) {
    const ProcessResult r =
        RunProgram({BuiltProgram("runner"), Guest("libc_fault"), "--timeout", "0", "--cpu-only"},
                   {std::string("TOVI_LIBC_FAULT=") + c.which});
    EXPECT_EQ(r.status, 128 + SIGSEGV) << c.which << r.out << r.err;
    std::smatch found;
    const std::regex line(std::string("Guest fault \\(signal 11\\) in ") + c.function +
                          " called at guest offset 0x([0-9a-f]+), address ");
    ASSERT_TRUE(std::regex_search(r.err, found, line)) << c.which << "\n" << r.err;
    // The call site lies in the guest's entry function.
    const uint64_t site = std::stoull(found[1].str(), nullptr, 16);
    EXPECT_GT(site, entry) << c.which;
    EXPECT_LT(site, entry + 0x1000) << c.which;
    EXPECT_EQ(r.err.find("Host fault"), std::string::npos) << r.err;
  }
}

TEST(GuestFaults, CrashReportEndsWith128PlusTheSignal) {
  struct fault_case {
    const char *image;
    int signal;
    const char *printed;
  };
  const fault_case cases[] = {
      {"crash", SIGSEGV, "guest: writing through a null pointer\n"},
      {"breakpoint", SIGTRAP, "guest: breakpoint\n"},
      {"illegal", SIGILL, "guest: undefined instruction\n"},
  };
  for (const fault_case &c : cases) {
    const ProcessResult r =
        RunProgram({BuiltProgram("runner"), Guest(c.image), "--timeout", "0", "--cpu-only"});
    EXPECT_EQ(r.status, 128 + c.signal) << c.image << r.err;
    EXPECT_TRUE(r.out.size() >= strlen(c.printed) &&
                r.out.compare(r.out.size() - strlen(c.printed), std::string::npos, c.printed) == 0)
        << c.image << r.out;
    // The first line names the signal and the faulting instruction inside
    // the guest's entry function; the host backtrace follows.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        r.err, m,
        std::regex("Guest fault \\(signal " + std::to_string(c.signal) +
                   "\\) at guest offset 0x([0-9a-f]+), address (\\(nil\\)|0x[0-9a-f]+)\n  #2 ")))
        << c.image << r.err;
    const uint64_t offset = std::stoull(m[1].str(), nullptr, 16);
    const uint64_t start = Symbols(c.image).at("_start");
    EXPECT_GE(offset, start) << c.image;
    EXPECT_LT(offset, start + 0x40) << c.image;
    if (c.signal == SIGSEGV) {
      EXPECT_EQ(m[2].str(), "(nil)");
    }
  }
}

TEST(GuestWatchdog, TimeoutDumpsEveryThreadAndPeeks) {
  const uint64_t marker = Symbols("spin").at("peek_marker");
  // Decimal, hexadecimal and octal items; the fourth is not a number, so
  // the fifth is never read.
  std::ostringstream octal;
  octal << "0" << std::oct << marker + 16;
  const std::string peek = std::to_string(marker) + ",0x" + Hex(marker + 8) + "," + octal.str() +
                           ",later," + std::to_string(marker);
  const ProcessResult r =
      RunProgram({BuiltProgram("runner"), Guest("spin"), "--timeout", "1", "--cpu-only"},
                 {"TOVI_WATCHDOG_PEEK=" + peek});
  EXPECT_EQ(r.status, 142) << r.out << r.err;
  EXPECT_EQ(r.err.find("STOP: watchdog timeout; thread stacks:\n"), r.err.find("STOP:")) << r.err;

  // One first line per thread, with the marker each spinning thread keeps
  // in rdi; every thread dumps on its own thread id.
  const std::regex first_line("  tid=([0-9a-f]{16}) rdi=([0-9a-f]{16})\n");
  std::set<std::string> markers, tids;
  for (auto it = std::sregex_iterator(r.err.begin(), r.err.end(), first_line);
       it != std::sregex_iterator(); ++it) {
    tids.insert((*it)[1].str());
    markers.insert((*it)[2].str());
  }
  for (const char *m : {"5350494e00000000", "5350494e00000001", "5350494e00000002"})
    EXPECT_EQ(markers.count(m), 1u) << m << "\n" << r.err;
  EXPECT_EQ(tids.size(), markers.size()) << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex("  tid=[0-9a-f]{16} rip=[0-9a-f]{16} "
                                                  "image-relative=[0-9a-f]{16} "
                                                  "host-relative=[0-9a-f]{16}\n")))
      << r.err;

  const std::string expected_peeks = "peek image+0x" + Hex(marker) + " = 0x1122334455667788\n" +
                                     "peek image+0x" + Hex(marker + 8) + " = 0x0123456789abcdef\n" +
                                     "peek image+0x" + Hex(marker + 16) + " = 0xfedcba9876543210\n";
  const size_t at = r.out.find("peek image+");
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(at), expected_peeks);
}

}  // namespace
}  // namespace fault_guest_test
