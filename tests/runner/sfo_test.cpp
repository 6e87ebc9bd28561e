// Reading one key of a param.sfo file, on made-up files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "runner/sfo.h"
#include "support/subprocess.h"

namespace sfo_test {
namespace {

// Builds small PSF images in memory, writes each to a scratch file named after the running test
// and checks what sfo_value returns and stores. A found key gives 1; a missing key or an unusable
// file gives 0. The damaged images are made by patching bytes of a good one at fixed offsets, so
// those tests depend on the layout Psf produces and on the order of the entries in game. The last
// test reads a file made by a separate program instead.
struct Entry {
  std::string key;
  uint16_t format;
  std::string data;
};

// Stores v low byte first, so 0xFFFF becomes FF FF 00 00. It overwrites in place and never grows
// s: at + 4 must not exceed its size.
void Put32(std::string &s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// A PSF file: header, 16-byte index entries, key table, data table.
std::string Psf(const std::vector<Entry> &entries) {
  std::string keys, data, index;
  for (const Entry &e : entries) {
    std::string row(16, '\0');
    // Offsets count from the start of their own table and are taken before this entry is appended.
    // In game, TITLE_ID's key offset is 8 + 10 + 6 = 24.
    row[0] = static_cast<char>(keys.size()), row[1] = static_cast<char>(keys.size() >> 8);
    row[2] = static_cast<char>(e.format), row[3] = static_cast<char>(e.format >> 8);
    Put32(row, 4, static_cast<uint32_t>(e.data.size()));
    Put32(row, 8, static_cast<uint32_t>(e.data.size()));
    Put32(row, 12, static_cast<uint32_t>(data.size()));
    index += row;
    keys += e.key + '\0';
    data += e.data;
  }
  // The explicit length keeps the zero bytes, which would otherwise end the literal at once.
  std::string header("\0PSF\x01\x01\0\0", 8);
  header.resize(20);
  Put32(header, 8, static_cast<uint32_t>(20 + index.size()));
  Put32(header, 12, static_cast<uint32_t>(20 + index.size() + keys.size()));
  Put32(header, 16, static_cast<uint32_t>(entries.size()));
  return header + index + keys + data;
}

std::string Int(uint32_t v) {
  std::string s(4, '\0');
  Put32(s, 0, v);
  return s;
}

// TITLE_ID must stay at index 3, because BrokenFiles patches that row. The explicit lengths count
// the closing NUL.
const std::vector<Entry> game = {
    {"APP_VER", 0x0204, std::string("01.07\0", 6)},
    {"ATTRIBUTE", 0x0404, Int(0x12)},
    {"TITLE", 0x0204, std::string("Valdrun Brann\0", 14)},
    {"TITLE_ID", 0x0204, std::string("CUSA00000\0", 10)},
};

class Sfo : public testing::Test {
 protected:
  std::string path = testing_support::ScratchPath(
      testing::UnitTest::GetInstance()->current_test_info()->name() + std::string(".sfo"));
  void TearDown() override { unlink(path.c_str()); }
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // it is read.
  void Write(const std::string &bytes) { std::ofstream(path, std::ios::binary) << bytes; }
};

TEST_F(Sfo, ReadsTextAndIntegers) {
  Write(Psf(game));
  char text[16];
  uint32_t number = 0;
  EXPECT_EQ(sfo_value(path.c_str(), "TITLE_ID", text, sizeof text, nullptr), 1);
  EXPECT_STREQ(text, "CUSA00000");
  EXPECT_EQ(sfo_value(path.c_str(), "ATTRIBUTE", nullptr, 0, &number), 1);
  EXPECT_EQ(number, 0x12u);
  EXPECT_EQ(sfo_value(path.c_str(), "TITLE", text, 6, nullptr), 1);  // cut to size - 1
  EXPECT_STREQ(text, "Valdr");
  EXPECT_EQ(sfo_value(path.c_str(), "TITLE", nullptr, 0, nullptr), 1);  // found, nowhere to store
  EXPECT_EQ(sfo_value(path.c_str(), "ATTRIBUTE", text, sizeof text, nullptr),
            1);  // integer as bytes
  EXPECT_EQ(text[0], 0x12);
  // A prefix of TITLE must not match.
  EXPECT_EQ(sfo_value(path.c_str(), "TITL", text, sizeof text, nullptr), 0);
  EXPECT_EQ(sfo_value(path.c_str(), "VERSION", text, sizeof text, nullptr), 0);
}

TEST_F(Sfo, FirstMatchingEntryDecides) {
  Write(Psf({{"TITLE", 0x0204, std::string("first\0", 6)},
             {"TITLE", 0x0204, std::string("second\0", 7)}}));
  char text[16];
  EXPECT_EQ(sfo_value(path.c_str(), "TITLE", text, sizeof text, nullptr), 1);
  EXPECT_STREQ(text, "first");
}

TEST_F(Sfo, BrokenFiles) {
  std::string bad_magic = Psf(game);
  bad_magic[1] = 'X';
  std::string no_entries = Psf(game);
  Put32(no_entries, 16, 0);
  std::string key_outside = Psf(game);
  // The table starts at 84, so offset 127 points to 211 in a 151-byte file.
  key_outside[20 + 3 * 16] = '\x7f';  // TITLE_ID's key offset past the file
  std::string data_outside = Psf(game);
  Put32(data_outside, 20 + 3 * 16 + 12, 0xFFFF);
  std::string beyond_64k = Psf({{"PAD", 0x0204, std::string(70000, 'p')},
                                {"TITLE_ID", 0x0204, std::string("CUSA00000\0", 10)}});
  const struct {
    const char *what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"short header", Psf(game).substr(0, 19)},
      {"bad magic", bad_magic},
      {"no entries", no_entries},
      {"fewer than 36 bytes", Psf({{"A", 0x0204, ""}}).substr(0, 35)},
      {"key outside", key_outside},
      {"data outside", data_outside},
      {"data beyond 64 KiB", beyond_64k},
  };
  for (const auto &c : cases) {
    Write(c.bytes);
    // The preset text shows that a failed lookup leaves the buffer alone.
    char text[16] = "unchanged";
    EXPECT_EQ(sfo_value(path.c_str(), "TITLE_ID", text, sizeof text, nullptr), 0) << c.what;
    EXPECT_STREQ(text, "unchanged") << c.what;
  }
  EXPECT_EQ(sfo_value("/nonexistent/param.sfo", "TITLE_ID", nullptr, 0, nullptr), 0);
}

TEST_F(Sfo, ScanEndsWithTheBytesRead) {
  std::string too_many = Psf(game);
  // The count claims a million entries where four exist: a present key must still be found and an
  // absent one must end the scan.
  Put32(too_many, 16, 1000000);
  Write(too_many);
  char text[16];
  EXPECT_EQ(sfo_value(path.c_str(), "TITLE_ID", text, sizeof text, nullptr), 1);
  EXPECT_EQ(sfo_value(path.c_str(), "NOPE", text, sizeof text, nullptr), 0);
}

// mkboot writes the param.sfo fixtures of the guest tests and the demo.
TEST_F(Sfo, ReadsWhatMkbootWrites) {
  const auto r =
      testing_support::RunProgram({TOVI_PYTHON, TOVI_MKBOOT, "sfo", "-o", path, "TITLE=Demo",
                                   "TITLE_ID=TOVI00001", "ATTRIBUTE=int:5"});
  ASSERT_EQ(r.status, 0) << r.err;
  char text[32];
  uint32_t number = 0;
  EXPECT_EQ(sfo_value(path.c_str(), "TITLE", text, sizeof text, nullptr), 1);
  EXPECT_STREQ(text, "Demo");
  EXPECT_EQ(sfo_value(path.c_str(), "TITLE_ID", text, sizeof text, nullptr), 1);
  EXPECT_STREQ(text, "TOVI00001");
  EXPECT_EQ(sfo_value(path.c_str(), "ATTRIBUTE", nullptr, 0, &number), 1);
  EXPECT_EQ(number, 5u);
}

}  // namespace
}  // namespace sfo_test
