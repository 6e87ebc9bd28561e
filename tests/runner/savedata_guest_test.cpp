// The runner boots a guest that keeps a save game through its imports; the
// save-data title comes from the game folder's param.sfo, and a title there
// that is not a plain folder name is refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/subprocess.h"

namespace savedata_guest_test {
namespace {

// A file that can't be opened gives an empty string, so a save that was not written shows up as a
// failed comparison instead of a crash.
std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Overwrites four bytes in place, low byte first on whatever host runs the test: 0x1234 becomes 34
// 12 00 00. The string must already reach at + 4 bytes.
void Put32(std::string &s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// A "param.sfo" (PSF) of text keys: header, 16-byte index entries, key
// table, data table.
std::string Psf(const std::vector<std::pair<std::string, std::string>> &entries) {
  std::string keys, data, index;
  for (const auto &[key, value] : entries) {
    std::string row(16, '\0');
    // The key's offset is taken before the key is appended. It is written as a single byte, so the
    // key table has to stay under 256 bytes.
    row[0] = static_cast<char>(keys.size());
    row[2] = 0x04, row[3] = 0x02;
    // Both lengths count the closing NUL and are equal, as values are stored without padding:
    // "CUSA12345" gives 10.
    Put32(row, 4, static_cast<uint32_t>(value.size() + 1));
    Put32(row, 8, static_cast<uint32_t>(value.size() + 1));
    Put32(row, 12, static_cast<uint32_t>(data.size()));
    index += row;
    keys += key + '\0';
    data += value + '\0';
  }
  // The explicit length keeps the leading NUL, at which a plain C string would end.
  std::string header("\0PSF\x01\x01\0\0", 8);
  header.resize(20);
  // With the two keys of the first case the key table starts at 20 + 2 * 16 = 52 and the data
  // table at 52 + 9 + 21 = 82.
  Put32(header, 8, static_cast<uint32_t>(20 + index.size()));
  Put32(header, 12, static_cast<uint32_t>(20 + index.size() + keys.size()));
  Put32(header, 16, static_cast<uint32_t>(entries.size()));
  return header + index + keys + data;
}

bool Exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The cases pin the order of choice: INSTALL_DIR_SAVEDATA wins over TITLE_ID, TITLE_ID serves when
// it is alone, and a refused title falls back to UNKNOWN.
struct sfo_case {
  const char *what;
  std::vector<std::pair<std::string, std::string>> keys;
  const char *title;  // folder the saves go to
  const char *line;   // a line the runner prints, or null
};

TEST(SaveDataGuest, SavesUnderTheTitleOfParamSfo) {
  const sfo_case cases[] = {
      {"save-data folder",
       {{"TITLE_ID", "CUSA12345"}, {"INSTALL_DIR_SAVEDATA", "CUSA54321"}},
       "CUSA54321",
       nullptr},
      {"title id", {{"TITLE_ID", "CUSA12345"}}, "CUSA12345", nullptr},
      {"hostile",
       {{"INSTALL_DIR_SAVEDATA", "../../../x"}},
       "UNKNOWN",
       "Runtime: save data title '../../../x' refused; saves stay under UNKNOWN\n"},
  };
  for (const sfo_case &c : cases) {
    char pattern[] = "/tmp/tovi-save-guest-XXXXXX";
    const std::string root = mkdtemp(pattern);
    // The user folder is named but not created, so the run also shows that the runner makes it.
    const std::string game = root + "/game", user = root + "/user";
    mkdir(game.c_str(), 0755);
    mkdir((game + "/sce_sys").c_str(), 0755);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // runner starts.
    std::ofstream(game + "/sce_sys/param.sfo", std::ios::binary) << Psf(c.keys);
    const auto r = testing_support::RunProgram({testing_support::BuiltProgram("runner"),
                                                TOVI_SAVEDATA_GUEST, "--timeout", "0", "--cpu-only",
                                                "--app0", game, "--user", user});
    EXPECT_EQ(r.status, 0) << c.what << r.out << r.err;
    EXPECT_NE(r.out.find("save guest: all ok\n"), std::string::npos) << c.what << r.out;
    if (c.line != nullptr) {
      EXPECT_NE(r.out.find(c.line), std::string::npos) << c.what << r.out;
    }
    const std::string saves = user + "/savedata/1/" + c.title;
    EXPECT_EQ(Slurp(saves + "/SLOT01/progress.dat"), "chapter 3") << c.what;
    // The record starts with the title; 13 bytes are its 12 characters and the NUL.
    EXPECT_EQ(Slurp(saves + "/SLOT01.sce_sys/param.bin").substr(0, 13),
              std::string("Valdrun save\0", 13))
        << c.what;
    EXPECT_FALSE(Exists(saves + "/SLOT03")) << c.what;
    EXPECT_FALSE(Exists(root + "/escape")) << c.what;
    EXPECT_NE(r.out.find("Runtime: save data 'SLOT01' mounted at /savedata0 (created)\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("Runtime: save data 'SLOT03' deleted\n"), std::string::npos);
    // SLOT01 and SLOT03 make two; the mounts refused for their title or name are not counted.
    EXPECT_NE(r.out.find("Runtime: save data mounts=2, memory writes=0\n"), std::string::npos);
    const std::string command = "rm -rf '" + root + "'";
    EXPECT_EQ(system(command.c_str()), 0);
  }
}

}  // namespace
}  // namespace savedata_guest_test
