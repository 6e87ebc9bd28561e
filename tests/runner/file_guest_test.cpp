// The runner boots a guest that uses the file family through its imports,
// with "--app0", "--user" and "--mount"; the guest prints what it read and
// the records it got, and the test compares them byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace file_guest_test {
namespace {

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// runner starts. Binary mode keeps them exact.
void WriteFile(const std::string &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Uses the same lowercase digits as the guest's own printing, so the two texts compare directly.
// The unsigned loop variable keeps bytes from 0x80 up from giving a negative index.
std::string Hex(const std::string &bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    out += "0123456789abcdef"[c >> 4];
    out += "0123456789abcdef"[c & 15];
  }
  return out;
}

// Low byte first: Le(0x1234, 2) gives 34 12. Bytes beyond the width are dropped, which is how a
// 64-bit inode number fits its 4-byte field.
std::string Le(uint64_t value, int width) {
  std::string out;
  for (int i = 0; i < width; ++i) out += static_cast<char>(value >> (8 * i));
  return out;
}

// The guest stat record of a host file.
std::string StatRecord(const std::string &path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  std::string r;
  // The widths below add up to 120 bytes, the size of the record the guest prints.
  r += Le(st.st_dev, 4) + Le(st.st_ino, 4) + Le(st.st_mode, 2) + Le(st.st_nlink, 2);
  r += Le(0, 4) + Le(0, 4) + Le(0, 4);
  r += Le(st.st_atim.tv_sec, 8) + Le(st.st_atim.tv_nsec, 8);
  r += Le(st.st_mtim.tv_sec, 8) + Le(st.st_mtim.tv_nsec, 8);
  r += Le(st.st_ctim.tv_sec, 8) + Le(st.st_ctim.tv_nsec, 8);
  r += Le(st.st_size, 8) + Le(st.st_blocks, 8) + Le(st.st_blksize, 4);
  r += Le(0, 4) + Le(0, 4) + Le(0, 4);
  // The host's stat structure has no birth time, so the record's last time field repeats the
  // change time.
  r += Le(st.st_ctim.tv_sec, 8) + Le(st.st_ctim.tv_nsec, 8);
  return r;
}

// Returns the rest of the first line that starts with the label. The leading newline in the search
// keeps "read " from matching inside "pread " and "stat " inside "fstat ". A missing line gives a
// text that no expected value equals.
std::string Line(const std::string &out, const std::string &label) {
  const size_t at = out.find("\n" + label);
  if (at == std::string::npos) return "(no " + label + "line)";
  const size_t start = at + 1 + label.size();
  return out.substr(start, out.find('\n', start) - start);
}

TEST(FileGuest, CallsThroughImports) {
  char pattern[] = "/tmp/tovi-file-guest-XXXXXX";
  const std::string root = mkdtemp(pattern);
  const std::string game = root + "/game", user = root + "/user", extra = root + "/extra";
  for (const std::string &dir : {game, game + "/data", game + "/listing", extra, root + "/outside"})
    mkdir(dir.c_str(), 0755);
  WriteFile(game + "/data/hello.txt", "hello, guest\n");
  WriteFile(game + "/listing/one", "1");
  WriteFile(extra + "/mounted.txt", "through --mount");
  WriteFile(root + "/outside/secret", "host secret");
  mkdir(user.c_str(), 0755);
  // This area is made before the runner starts because the link below has to be inside it. The
  // link's target exists, so the guest's refusal cannot be mistaken for a missing file.
  mkdir((user + "/temp0").c_str(), 0755);
  ASSERT_EQ(symlink((root + "/outside").c_str(), (user + "/temp0/link").c_str()), 0);

  const auto r = testing_support::RunProgram(
      {testing_support::BuiltProgram("runner"), TOVI_FILE_GUEST, "--timeout", "0", "--cpu-only",
       "--app0", game, "--user", user, "--mount", "/extra=" + extra});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The guest exits with 0 even when a check failed, so the status alone proves little and the
  // text is searched too.
  EXPECT_NE(r.out.find("file guest: all ok\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Runtime: mount /extra -> " + extra + "\n"), std::string::npos) << r.out;

  EXPECT_EQ(Line(r.out, "read "), Hex("hello, guest\n"));
  EXPECT_EQ(Line(r.out, "after seek "), Hex("guest"));
  EXPECT_EQ(Line(r.out, "pread "), Hex("hell"));
  // The guest reached this file once by descriptor and once by a relative path, so both records
  // must equal the same host record.
  EXPECT_EQ(Line(r.out, "fstat "), Hex(StatRecord(game + "/data/hello.txt")));
  EXPECT_EQ(Line(r.out, "stat "), Hex(StatRecord(game + "/data/hello.txt")));
  EXPECT_EQ(Line(r.out, "mounted "), Hex("through --mount"));

  // Three directory records, each {number, length, type, name length, name,
  // NUL padding to 8}, numbered in listing order.
  std::vector<std::string> expected;
  // Moves one character past the start of each record line found, so the next search cannot find
  // that line again.
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    const std::string record = Line(r.out.substr(at), "dirent ");
    at = r.out.find("dirent " + record, at) + 1;
    std::string name;
    // The host may list entries in any order, so each record is recognised by its name, which
    // starts at byte 8, or hex digit 16. A ".." record also matches ".", but the later candidate
    // overwrites it.
    for (const char *candidate : {".", "..", "one"})
      if (record.substr(16, 2 * strlen(candidate)) == Hex(candidate) &&
          record.size() == 2 * ((strlen(candidate) + 16) & ~7u))
        name = candidate;
    ASSERT_FALSE(name.empty()) << record;
    // Eight header bytes, the name and its NUL, rounded up to 8: "one" gives (3 + 16) & ~7 = 16.
    const size_t length = (name.size() + 16) & ~7u;
    std::string bytes =
        Le(i + 1, 4) + Le(length, 2) + Le(name == "one" ? 8 : 4, 1) + Le(name.size(), 1) + name;
    bytes.resize(length, '\0');
    EXPECT_EQ(record, Hex(bytes)) << name;
  }

  std::ifstream written(user + "/temp0/made/final.bin", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "written by guest");
  EXPECT_NE(r.out.find("Runtime: open(/app0/missing) -> not found\n"), std::string::npos);
  // The byte total is 13 + 5 + 4 + 15 + 5 = 42: the whole file, the read after the seek, the
  // pread, the mounted file and the POSIX read.
  EXPECT_NE(r.out.find("Runtime: files opened=6, reads=5 (42 bytes), writes=1, not found=2, read "
                       "errors=1\n"),
            std::string::npos)
      << r.out;
  const std::string command = "rm -rf '" + root + "'";
  EXPECT_EQ(system(command.c_str()), 0);
}

TEST(FileGuest, MountOptionErrors) {
  const std::string runner = testing_support::BuiltProgram("runner");
  // The slash and 63 letters make 64 characters, one over the limit.
  const std::string long_guest = "/" + std::string(63, 'g') + "=/tmp";
  auto r = testing_support::RunProgram({runner, TOVI_FILE_GUEST, "--cpu-only", "--app0", "/tmp",
                                        "--user", "/tmp/tovi-unused-user", "--mount", long_guest});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Cannot mount " + long_guest + ": guest path longer than 63 characters\n");
  // Likewise 512 characters for the host side, one over its limit of 511.
  const std::string long_host = "/g=/" + std::string(511, 'h');
  r = testing_support::RunProgram({runner, TOVI_FILE_GUEST, "--cpu-only", "--app0", "/tmp",
                                   "--user", "/tmp/tovi-unused-user", "--mount", long_host});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Cannot mount " + long_host +
                       ": too many mounts or host path longer than 511 characters\n");
  // rmdir removes only empty folders, so the areas go before the folder that holds them.
  rmdir("/tmp/tovi-unused-user/temp0");
  rmdir("/tmp/tovi-unused-user/download0");
  rmdir("/tmp/tovi-unused-user/data");
  rmdir("/tmp/tovi-unused-user");
}

}  // namespace
}  // namespace file_guest_test
