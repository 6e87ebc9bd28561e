// The content profile and the Sysmodule and AppContent calls: a table of
// valid and broken profile files with the runner's exact answer to each, and
// a guest that calls the family through its imports.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "support/subprocess.h"

namespace content_test {
namespace {

// The signature is taken as exactly 8 characters, followed by five 32-bit values: 28 bytes in all.
// p4 is the last value, which the guest reads back as parameter 4.
std::string Profile(int32_t p0, int32_t p4 = -7, const char *signature = "KXCONT01") {
  std::string bytes(signature, 8);
  const int32_t values[5] = {p0, 1, 2, 3, p4};
  bytes.append(reinterpret_cast<const char *>(values), sizeof values);
  return bytes;
}

// present decides whether a file is written, so that "missing file" and "empty", both with empty
// bytes, stay apart.
struct profile_case {
  const char *what;
  std::string bytes;  // null: no file at all
  bool present;
  int status;
  const char *err;  // exact standard error; null: do not compare
};

TEST(ContentProfile, ValidAndBrokenFiles) {
  const std::string path = testing_support::ScratchPath("profile.bin");
  const profile_case cases[] = {
      {"missing file", "", false, 1, "ERROR: cannot open content profile\n"},
      {"empty", "", true, 1, "ERROR: invalid content profile\n"},
      {"27 bytes", Profile(3).substr(0, 27), true, 1, "ERROR: invalid content profile\n"},
      {"29 bytes", Profile(3) + "x", true, 1, "ERROR: invalid content profile\n"},
      {"other signature", Profile(3, 0, "KXCONT02"), true, 1, "ERROR: invalid content profile\n"},
      {"lower-case signature", Profile(3, 0, "kxcont01"), true, 1,
       "ERROR: invalid content profile\n"},
      {"first value 2", Profile(2), true, 1, "ERROR: invalid or late content profile\n"},
      {"first value 0", Profile(0), true, 1, "ERROR: invalid or late content profile\n"},
      {"first value -1", Profile(-1), true, 1, "ERROR: invalid or late content profile\n"},
      {"first value 1", Profile(1), true, 0, nullptr},
      {"first value 3", Profile(3), true, 0, nullptr},
  };
  for (const profile_case &c : cases) {
    // Clears the previous case's file, or the missing-file case could find one.
    unlink(path.c_str());
    if (c.present) std::ofstream(path, std::ios::binary) << c.bytes;
    // The real runner starts with a small guest, so a refused profile shows as status 1 and an
    // accepted one as a guest that runs to its end.
    const auto r =
        testing_support::RunProgram({testing_support::BuiltProgram("runner"), TOVI_HELLO_GUEST,
                                     "--timeout", "0", "--cpu-only", "--content-profile", path});
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out << r.err;
    if (c.err != nullptr) {
      EXPECT_EQ(r.err, c.err) << c.what;
    }
    // The guest's own line proves that it ran, which status 0 alone would not.
    if (c.status == 0) {
      EXPECT_NE(r.out.find("guest: hello\n"), std::string::npos) << c.what;
    }
  }
  unlink(path.c_str());
}

TEST(ContentGuest, CallsThroughImports) {
  const std::string path = testing_support::ScratchPath("profile-guest.bin");
  // The temporary stream closes at the end of the statement, before the runner opens the file. The
  // guest's checks expect just these two values, 3 and -7.
  std::ofstream(path, std::ios::binary) << Profile(3, -7);
  const auto r =
      testing_support::RunProgram({testing_support::BuiltProgram("runner"), TOVI_CONTENT_GUEST,
                                   "--timeout", "0", "--cpu-only", "--content-profile", path});
  unlink(path.c_str());
  // The guest's last query stops the runner with status 21. Had the query returned, the guest
  // would have printed FAILED and called exit(0).
  EXPECT_EQ(r.status, 21) << r.out << r.err;
  EXPECT_NE(r.out.find("content guest: all ok\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("\nSTOP: AppContent query before initialization\n"), std::string::npos)
      << r.err;
  // "references=2" comes from the guest's second load of module 180, and the parameter lines show
  // that the profile's values reached the calls.
  for (const char *line :
       {"Runtime: system module 0x80 loaded (host implementation)\n",
        "Runtime: AppContent host provider loaded; references=2\n",
        "Runtime: AppContent initialized; offline base-game profile, no "
        "mounted add-ons\n",
        "Runtime: AppContent parameter 0 = 3\n", "Runtime: AppContent parameter 4 = -7\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
}

TEST(ContentGuest, AppContentNeedsAProfile) {
  // Without a profile the guest gets as far as its first load of module 180, where the runner
  // stops it.
  const auto r = testing_support::RunProgram({testing_support::BuiltProgram("runner"),
                                              TOVI_CONTENT_GUEST, "--timeout", "0", "--cpu-only"});
  EXPECT_EQ(r.status, 21) << r.out << r.err;
  EXPECT_NE(r.err.find("\nSTOP: AppContent needs --content-profile\n"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace content_test
