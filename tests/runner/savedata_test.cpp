// Save data in a temporary user directory: mounts and their slots, the
// parameter record, icons, search patterns and sorting, delete, save data
// memory, and hostile titles and names, called through the family's name
// table as the game's imports reach it.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "runner/file.h"
#include "runner/imports.h"
#include "runner/lifecycle.h"
#include "runner/nid_tables.h"
#include "runner/savedata.h"

namespace savedata_test {
namespace {

// Finds a function by its name in the family's table and casts it to F. The cast checks nothing,
// so F has to match the real signature. An unknown name records a failure and returns null, which
// the callers here would then call or store unchecked.
template <typename F>
F *Save(const char *name) {
  for (size_t i = 0; i < savedata_table_size(); ++i)
    if (strcmp(savedata_table()[i].name, name) == 0)
      return reinterpret_cast<F *>(savedata_table()[i].function);
  ADD_FAILURE() << name << " is not in the save data table";
  return nullptr;
}

// The record sceSaveDataMount reads from guest memory. The field order and the padding are the
// layout itself, so a field can't be moved or resized. A null title stands for the configured one.
struct mount_request {
  int32_t user_id;
  int32_t pad;
  const char *title;
  const char *name;
  uint64_t blocks;
  uint64_t unused;
  uint32_t mode;
  uint32_t pad2;
};
// Two 32-bit fields, two pointers and two 64-bit fields come first: 8 + 16 + 16 = 40.
static_assert(offsetof(mount_request, mode) == 40);

// What a mount fills in. The status is 1 when the call created the save and 0 when it opened an
// existing one.
struct mount_result {
  char mount_point[16];
  uint64_t required_blocks;
  uint32_t unused;
  uint32_t status;
  uint8_t rest[32];
};
// The mount point, the block count and one 32-bit field precede the status: 16 + 8 + 4 = 28. The
// 32 bytes of rest bring the record to 64.
static_assert(sizeof(mount_result) == 64 && offsetof(mount_result, status) == 28);

struct delete_request {
  int32_t user_id;
  int32_t pad;
  const char *title;
  const char *name;
};

// A null or empty pattern matches every save. Sort key 0 orders by name and 1 by user parameter;
// sort order 1 reverses the result.
struct search_condition {
  int32_t user_id;
  int32_t pad;
  const char *title;
  const char *pattern;
  uint32_t sort_key;
  uint32_t sort_order;
};

// The caller supplies the arrays and their capacity. The search reports all matches in hits but in
// set only the entries it delivered, so hits can exceed set. The params and infos pointers may be
// null when the caller doesn't want them.
struct search_result {
  uint32_t hits;
  uint32_t pad;
  char (*names)[32];
  uint32_t capacity;
  uint32_t set;
  savedata_param *params;
  uint8_t *infos;
};
static_assert(offsetof(search_result, infos) == 32);

struct icon_record {
  const void *data;
  uint64_t buffer_size;
  uint64_t data_size;
};

using mount_fn = int32_t(const mount_request *, mount_result *);
using umount_fn = int32_t(const char *);
using delete_fn = int32_t(const delete_request *);
using search_fn = int32_t(const search_condition *, search_result *);
using set_param_fn = int32_t(const char *, uint32_t, const void *, uint64_t);
using icon_fn = int32_t(const char *, const icon_record *);
using memory_fn = int32_t(int32_t, void *, uint64_t, int64_t);
using setup_fn = int32_t(int32_t, uint64_t, const savedata_param *);

// Gives each test a fresh directory tree, a configured title and an initialised family. The tests
// name mount points outright, so they count on slot 0 being free when they start.
class SaveData : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tovi-save-XXXXXX";
    root = mkdtemp(pattern);
    user = root + "/user";
    // Only the game folder is made here; the user folder appears when the first save is created.
    mkdir((root + "/game").c_str(), 0755);
    runtime_file_configure((root + "/game").c_str(), user.c_str());
    runtime_savedata_configure("CUSA00001");
    Save<int32_t()>("sceSaveDataInitialize3")();
  }
  void TearDown() override {
    const std::string command = "rm -rf '" + root + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }
  // Mounts for user 1. Leaving out the result uses a throwaway record, so this helper can't pass a
  // null result; tests of that case call the table function themselves.
  int32_t Mount(const char *name, uint32_t mode, mount_result *out = nullptr,
                const char *title = nullptr) {
    mount_request request{1, 0, title, name, 0, 0, mode, 0};
    mount_result local;
    return Save<mount_fn>("sceSaveDataMount")(&request, out != nullptr ? out : &local);
  }
  // The folder of the title set in SetUp. It does not follow a later change of title, which the
  // tests of refused titles rely on.
  std::string Title() { return user + "/savedata/1/CUSA00001"; }
  std::string root, user;
};

// Looks at the entry itself without following a link, so a link whose target is gone still counts
// as existing.
bool Exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

TEST_F(SaveData, NotInitialised) {
  // The first call undoes the initialise in SetUp; the second finds nothing left to end.
  EXPECT_EQ(Save<int32_t()>("sceSaveDataTerminate")(), 0);
  EXPECT_EQ(Save<int32_t()>("sceSaveDataTerminate")(), SAVEDATA_NOT_INITIALIZED);
  EXPECT_EQ(Mount("SAVE", 0x24), SAVEDATA_NOT_INITIALIZED);
  EXPECT_EQ(Save<umount_fn>("sceSaveDataUmount")("/savedata0"), SAVEDATA_NOT_INITIALIZED);
  // No memory was set up either, yet the answer is the missing initialise, so that state is
  // checked first.
  EXPECT_EQ(Save<memory_fn>("sceSaveDataGetSaveDataMemory")(1, nullptr, 0, 0),
            SAVEDATA_NOT_INITIALIZED);
}

TEST_F(SaveData, MountCreatesAndMountsIntoTheFiles) {
  mount_result result;
  // A non-zero fill, so that a zero expected below must have been written by the mount.
  memset(&result, 0xAA, sizeof result);
  // Mode 0x2 opens an existing save and doesn't create one, while 0x24 on the next line does.
  EXPECT_EQ(Mount("SAVE0001", 0x2), SAVEDATA_NOT_FOUND);
  ASSERT_EQ(Mount("SAVE0001", 0x24, &result), 0);
  EXPECT_STREQ(result.mount_point, "/savedata0");
  EXPECT_EQ(result.status, 1u);
  EXPECT_EQ(result.required_blocks, 0u);
  EXPECT_TRUE(Exists(Title() + "/SAVE0001"));
  savedata_param param;
  // The record is readable while the save is mounted. A new save has an empty title and a
  // modification time close to now.
  ASSERT_EQ(runtime_savedata_param(1, "SAVE0001", &param), 0);
  EXPECT_EQ(param.title[0], 0);
  EXPECT_NEAR(static_cast<double>(param.modification_time), static_cast<double>(time(nullptr)), 5);
  // The game writes its save through the mount point.
  const int fd = runtime_file_open("/savedata0/data.bin", 0x601, 0);
  // Descriptors 0 to 2 belong to the standard streams, so a guest file has to start at 3 or above.
  ASSERT_GE(fd, 3);
  EXPECT_EQ(runtime_file_write(fd, "save bytes", 10), 10);
  runtime_file_close(fd);
  // Reading by the host path proves that the mount point leads to the save's own folder.
  std::ifstream in(Title() + "/SAVE0001/data.bin");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "save bytes");
  // Mode 0x2 would open this save if it were not mounted, so the refusal comes from the mount
  // already held.
  EXPECT_EQ(Mount("SAVE0001", 0x2), SAVEDATA_MOUNTED);
  EXPECT_EQ(Save<umount_fn>("sceSaveDataUmount")("/savedata0"), 0);
  EXPECT_EQ(Save<umount_fn>("sceSaveDataUmount")("/savedata0"), SAVEDATA_NOT_FOUND);
  EXPECT_EQ(runtime_file_open("/savedata0/data.bin", 0, 0), -ENOENT);
  // Mode 0x4 without 0x1 or 0x2 insists on a new save and refuses one that exists. The refused
  // call keeps no slot: SAVE0001 takes slot 0 next, and SAVE0002 lands in /savedata1.
  EXPECT_EQ(Mount("SAVE0001", 0x4), SAVEDATA_EXISTS);
  ASSERT_EQ(Mount("SAVE0001", 0x1, &result), 0);
  EXPECT_EQ(result.status, 0u);
  // The second form carries no title.
  struct {
    // Without a title the name moves up to offset 8 and the mode to 24, so this record can't be
    // read with the layout of mount_request.
    int32_t user_id, pad;
    const char *name;
    uint64_t blocks;
    uint32_t mode, pad2;
  } request2{1, 0, "SAVE0002", 0, 0x20, 0};
  ASSERT_EQ(Save<int32_t(const void *, mount_result *)>("sceSaveDataMount2")(&request2, &result),
            0);
  EXPECT_STREQ(result.mount_point, "/savedata1");
  EXPECT_TRUE(Exists(Title() + "/SAVE0002.sce_sys/param.bin"));
}

TEST_F(SaveData, SlotsAndUsers) {
  // Fills slots 0 to 15, which is all there are.
  for (int i = 0; i < 16; ++i) ASSERT_EQ(Mount(("S" + std::to_string(i)).c_str(), 0x20), 0) << i;
  EXPECT_EQ(Mount("S16", 0x20), SAVEDATA_NO_MOUNT_POINT);
  // The lack of a slot has to be noticed before anything is created, or the failed call would
  // leave an empty save behind.
  EXPECT_FALSE(Exists(Title() + "/S16"));
  EXPECT_EQ(Save<umount_fn>("sceSaveDataUmount")("/savedata3"), 0);
  mount_result result;
  ASSERT_EQ(Mount("S16", 0x20, &result), 0);
  // Slot 3 is the one just freed, so it is reused.
  EXPECT_STREQ(result.mount_point, "/savedata3");
  // All 16 slots are mounted here, so these are refused for their spelling: a number past 15, a
  // leading zero, no number, no leading slash, and a trailing character. Slot 3 is in use, and
  // "/savedata03" still doesn't reach it.
  for (const char *bad : {"/savedata16", "/savedata03", "/savedata", "savedata1", "/savedata1x"})
    EXPECT_EQ(Save<umount_fn>("sceSaveDataUmount")(bad), SAVEDATA_NOT_FOUND) << bad;
  mount_request request{-1, 0, nullptr, "X", 0, 0, 0x20, 0};
  EXPECT_EQ(Save<mount_fn>("sceSaveDataMount")(&request, &result), SAVEDATA_BAD_USER);
  // With both the user and the result wrong, the user is reported. Once the user is valid, the
  // null result is reported instead, even though no slot is free.
  EXPECT_EQ(Save<mount_fn>("sceSaveDataMount")(&request, nullptr), SAVEDATA_BAD_USER);
  EXPECT_EQ(Save<mount_fn>("sceSaveDataMount")(nullptr, &result), SAVEDATA_BAD_PARAMETER);
  request.user_id = 1;
  EXPECT_EQ(Save<mount_fn>("sceSaveDataMount")(&request, nullptr), SAVEDATA_BAD_PARAMETER);
}

// Names and titles the guest passes: only plain folder names are taken.
TEST_F(SaveData, HostileNamesAndTitles) {
  // A name field holds 32 bytes with its NUL, so 31 characters is the longest name taken and 32 is
  // one too many.
  const std::string name32(32, 'n'), name31(31, 'n');
  // Two dots are refused anywhere in a name, even in "a..b" where they climb nowhere, and so is a
  // leading dot. A single dot inside a name is fine, as "a.b" shows below.
  const char *bad_names[] = {name32.c_str(), "..x", ".x",   "a/b", "a\\b",
                             "..",           "x..", "a..b", "",    "../../../outside",
                             "/abs"};
  for (const char *name : bad_names) {
    EXPECT_EQ(Mount(name, 0x24), SAVEDATA_BAD_PARAMETER) << name;
    delete_request del{1, 0, nullptr, name};
    // None of these saves exists, so an answer other than SAVEDATA_NOT_FOUND shows that delete
    // checks the name before it looks for the folder.
    EXPECT_EQ(Save<delete_fn>("sceSaveDataDelete")(&del), SAVEDATA_BAD_PARAMETER) << name;
  }
  EXPECT_EQ(Mount(name31.c_str(), 0x24), 0);
  EXPECT_EQ(Mount("a.b", 0x24), 0);
  // A title from the guest that is too long is refused, not shortened; the configured title at the
  // end of this test is cut instead.
  const char *bad_titles[] = {
      "..", "../x", "a/b", ".hidden", "x\\y", "CUSA0000000000001", "../../../../tmp"};
  for (const char *title : bad_titles) {
    EXPECT_EQ(Mount("SAVE", 0x24, nullptr, title), SAVEDATA_BAD_PARAMETER) << title;
    delete_request del{1, 0, title, "SAVE"};
    EXPECT_EQ(Save<delete_fn>("sceSaveDataDelete")(&del), SAVEDATA_BAD_PARAMETER) << title;
  }
  // A title of the guest's own is a folder beside the configured one.
  mount_result result;
  ASSERT_EQ(Mount("SAVE", 0x24, &result, "CUSA09999"), 0);
  EXPECT_TRUE(Exists(user + "/savedata/1/CUSA09999/SAVE"));
  // Only plain names were ever created under the user directory.
  EXPECT_EQ(system(("test -z \"$(find '" + root + "' -path '*..*')\"").c_str()), 0);
  // A title from param.sfo is checked too.
  runtime_savedata_configure("../../evil");
  runtime_savedata_configure("a/b");
  // Both refused titles leave the earlier one in force, so the save still goes under CUSA00001.
  ASSERT_EQ(Mount("SAVE2", 0x24), 0);
  EXPECT_TRUE(Exists(Title() + "/SAVE2"));
  // Cut to 15 characters, then taken.
  runtime_savedata_configure("ABCDEFGHIJKLMNOPQRST");
  // The 20 letters are cut after O, the fifteenth, which leaves a plain folder name.
  ASSERT_EQ(Mount("SAVE3", 0x24), 0);
  EXPECT_TRUE(Exists(user + "/savedata/1/ABCDEFGHIJKLMNO/SAVE3"));
}

TEST_F(SaveData, GuestRecordsTheGuestDoesNotOwn) {
  // One page can't be touched at all and the other can only be read. A function that used such a
  // pointer directly would end the test with a fault, so each call has to find out first and
  // return an error.
  void *none = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  char *ro =
      static_cast<char *>(mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  EXPECT_EQ(Save<mount_fn>("sceSaveDataMount")(static_cast<mount_request *>(none), nullptr),
            SAVEDATA_BAD_PARAMETER);
  mount_request request{1, 0, nullptr, static_cast<const char *>(none), 0, 0, 0x24, 0};
  mount_result result;
  EXPECT_EQ(Save<mount_fn>("sceSaveDataMount")(&request, &result), SAVEDATA_BAD_PARAMETER);
  request.name = "SAVE";
  // The name is valid now, leaving the result page as the one thing wrong. It must be tested for
  // writing before the save is created, because the result is filled in last.
  EXPECT_EQ(Save<mount_fn>("sceSaveDataMount")(&request, reinterpret_cast<mount_result *>(ro)),
            SAVEDATA_BAD_PARAMETER);
  EXPECT_FALSE(Exists(Title() + "/SAVE"));  // nothing created for a refused call
  request.title = static_cast<const char *>(none);
  EXPECT_EQ(Save<mount_fn>("sceSaveDataMount")(&request, &result), SAVEDATA_BAD_PARAMETER);
  ASSERT_EQ(Mount("SAVE", 0x24, &result), 0);
  // 1328 is the size of a whole record, so the size is right and the refusal comes from the
  // pointer.
  EXPECT_EQ(Save<set_param_fn>("sceSaveDataSetParam")("/savedata0", 0, none, 1328),
            SAVEDATA_BAD_PARAMETER);
  icon_record icon{none, 100, 100};
  EXPECT_EQ(Save<icon_fn>("sceSaveDataSaveIcon")("/savedata0", &icon), SAVEDATA_BAD_PARAMETER);
  search_condition condition{1, 0, nullptr, nullptr, 0, 0};
  // SAVE exists and matches, so the search has a name to deliver into the unreachable page.
  search_result found{0, 0, static_cast<char(*)[32]>(none), 4, 0, nullptr, nullptr};
  EXPECT_EQ(Save<search_fn>("sceSaveDataDirNameSearch")(&condition, &found),
            SAVEDATA_BAD_PARAMETER);
  // With 64 bytes set up, 8 bytes at offset 0 are in range, and the refusals below come from the
  // buffers.
  EXPECT_EQ(Save<setup_fn>("sceSaveDataSetupSaveDataMemory")(1, 64, nullptr), 0);
  // Get writes to the guest's buffer, so a read-only page is enough to refuse it. Set only reads
  // the buffer, so it needs the page without access.
  EXPECT_EQ(Save<memory_fn>("sceSaveDataGetSaveDataMemory")(1, ro, 8, 0), SAVEDATA_BAD_PARAMETER);
  EXPECT_EQ(Save<memory_fn>("sceSaveDataSetSaveDataMemory")(1, none, 8, 0), SAVEDATA_BAD_PARAMETER);
  // The buffer starts 4 bytes below the top of the address space, so adding 8 wraps round to 4. A
  // check that merely compared the sum would take it.
  EXPECT_EQ(
      Save<memory_fn>("sceSaveDataGetSaveDataMemory")(1, reinterpret_cast<void *>(~0ull - 3), 8, 0),
      SAVEDATA_BAD_PARAMETER);
  munmap(none, 4096);
  munmap(ro, 4096);
}

TEST_F(SaveData, ParameterRecord) {
  ASSERT_EQ(Mount("SAVE", 0x24), 0);
  // The second argument picks the part to write: 0 the whole record, 1 the title, 2 the subtitle,
  // 3 the detail, 4 the user parameter. Other values, like 5 below, are refused.
  auto set = Save<set_param_fn>("sceSaveDataSetParam");
  EXPECT_EQ(set("/savedata1", 1, "x", 1), SAVEDATA_NOT_MOUNTED);
  // The size is an upper limit for text: copying stops at the NUL after 9 characters, well before
  // 100.
  EXPECT_EQ(set("/savedata0", 2, "Chapter 2", 100), 0);
  EXPECT_EQ(set("/savedata0", 3, "A long detail", 6), 0);  // up to size characters
  EXPECT_EQ(set("/savedata0", 1, "First title", 64), 0);
  EXPECT_EQ(set("/savedata0", 1, "Second", 64), 0);  // keeps subtitle and detail
  const uint32_t user_parameter = 0xC0FFEE;
  // Unlike text, a number can't be shortened, so 3 bytes are refused and nothing is stored.
  EXPECT_EQ(set("/savedata0", 4, &user_parameter, 3), SAVEDATA_BAD_PARAMETER);
  EXPECT_EQ(set("/savedata0", 4, &user_parameter, 4), 0);
  EXPECT_EQ(set("/savedata0", 5, &user_parameter, 4), SAVEDATA_BAD_PARAMETER);
  // Part 0 needs the size of a whole record; 4 bytes would replace just a piece of it.
  EXPECT_EQ(set("/savedata0", 0, &user_parameter, 4), SAVEDATA_BAD_PARAMETER);
  const std::string long_title(300, 't');
  // Text that is too long is cut without an error: the title keeps 127 characters and a NUL.
  EXPECT_EQ(set("/savedata0", 1, long_title.c_str(), 300), 0);
  savedata_param param;
  ASSERT_EQ(runtime_savedata_param(1, "SAVE", &param), 0);
  EXPECT_EQ(std::string(param.title), std::string(127, 't'));
  EXPECT_STREQ(param.subtitle, "Chapter 2");
  EXPECT_STREQ(param.detail, "A long");
  EXPECT_EQ(param.user_parameter, 0xC0FFEEu);
  // The file is exactly one record, and no temporary file stays behind.
  struct stat st;
  ASSERT_EQ(stat((Title() + "/SAVE.sce_sys/param.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1328);
  EXPECT_FALSE(Exists(Title() + "/SAVE.sce_sys/param.bin.tmp"));
  savedata_param whole{};
  strcpy(whole.detail, "whole record");
  // Writing the whole record replaces every field, so the long title is gone afterwards, whereas
  // the single parts above left the others alone.
  EXPECT_EQ(set("/savedata0", 0, &whole, sizeof whole), 0);
  ASSERT_EQ(runtime_savedata_param(1, "SAVE", &param), 0);
  EXPECT_STREQ(param.detail, "whole record");
  EXPECT_EQ(param.title[0], 0);
  // The host-side functions return -1 for a bad name and for a missing save alike, not one of the
  // SAVEDATA codes.
  EXPECT_EQ(runtime_savedata_param(1, "../SAVE", &param), -1);
  EXPECT_EQ(runtime_savedata_param(1, "NONE", &param), -1);
  char path[1024];
  // The path is given out before an icon has been saved, so success here doesn't mean that the
  // file exists.
  EXPECT_EQ(runtime_savedata_icon(1, "SAVE", path, sizeof path), 0);
  EXPECT_EQ(std::string(path), Title() + "/SAVE.sce_sys/icon0.png");
  EXPECT_EQ(runtime_savedata_icon(1, "a/b", path, sizeof path), -1);
  const char png[] = "\x89PNG fake picture";
  // The sizes include the closing NUL, and the comparison below expects it back. The bytes are no
  // real picture, so the icon is stored as given.
  icon_record icon{png, sizeof png, sizeof png};
  EXPECT_EQ(Save<icon_fn>("sceSaveDataSaveIcon")("/savedata0", &icon), 0);
  std::ifstream in(Title() + "/SAVE.sce_sys/icon0.png", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(png, sizeof png));
}

// {pattern, names found in name order}.
struct search_case {
  const char *pattern;
  std::vector<std::string> found;
};

TEST_F(SaveData, SearchPatterns) {
  // Mounted out of name order, so the sorting has work to do. The order also fixes the slots, 0
  // for SAVE0001 to 4 for SAVE22, which the parameters below depend on.
  for (const char *name : {"SAVE0001", "SAVE", "xSAVE", "SAVE1", "SAVE22"})
    ASSERT_EQ(Mount(name, 0x24), 0);
  // A percent sign stands for any run of characters, even an empty one, and an underscore for
  // exactly one. The whole name has to match, with case: "SAVE_" takes SAVE1 but neither SAVE nor
  // SAVE22.
  const search_case cases[] = {
      {"SAVE%", {"SAVE", "SAVE0001", "SAVE1", "SAVE22"}},
      {"SAVE_", {"SAVE1"}},
      {"%SAVE", {"SAVE", "xSAVE"}},
      {"S%2", {"SAVE22"}},
      {"save%", {}},
      {"", {"SAVE", "SAVE0001", "SAVE1", "SAVE22", "xSAVE"}},
      {"%", {"SAVE", "SAVE0001", "SAVE1", "SAVE22", "xSAVE"}},
      {"____", {"SAVE"}},
  };
  for (const search_case &c : cases) {
    char names[8][32];
    // Filled with a non-zero byte, so a name delivered without its NUL would run on and fail the
    // comparison.
    memset(names, 0x55, sizeof names);
    search_condition condition{1, 0, nullptr, c.pattern, 0, 0};
    // Both counts start at 99, so a search that finds nothing must still write its zeros.
    search_result result{99, 0, names, 8, 99, nullptr, nullptr};
    ASSERT_EQ(Save<search_fn>("sceSaveDataDirNameSearch")(&condition, &result), 0) << c.pattern;
    EXPECT_EQ(result.hits, c.found.size()) << c.pattern;
    EXPECT_EQ(result.set, c.found.size()) << c.pattern;
    std::vector<std::string> got;
    for (uint32_t i = 0; i < result.set; ++i) got.emplace_back(names[i]);
    EXPECT_EQ(got, c.found) << c.pattern;
  }
  // Capacity 2 over 5 saves; parameters and information delivered with them.
  auto set = Save<set_param_fn>("sceSaveDataSetParam");
  // The values give an order unlike the one by name, so a sort by the wrong key would show.
  for (int slot = 0; slot < 5; ++slot) {
    const uint32_t value = 10 - slot;  // SAVE0001 10, SAVE 9, xSAVE 8, SAVE1 7, SAVE22 6
    ASSERT_EQ(set(("/savedata" + std::to_string(slot)).c_str(), 4, &value, 4), 0);
  }
  char names[2][32];
  savedata_param params[2];
  uint8_t infos[2][48];
  search_condition condition{1, 0, nullptr, nullptr, 1, 0};  // by user parameter
  search_result result{0, 0, names, 2, 0, params, &infos[0][0]};
  ASSERT_EQ(Save<search_fn>("sceSaveDataDirNameSearch")(&condition, &result), 0);
  // All five matches are sorted before the list is cut to 2, which is why the two lowest values, 6
  // and 7, are delivered.
  EXPECT_EQ(result.hits, 5u);
  EXPECT_EQ(result.set, 2u);
  EXPECT_STREQ(names[0], "SAVE22");
  EXPECT_STREQ(names[1], "SAVE1");
  EXPECT_EQ(params[0].user_parameter, 6u);
  uint64_t blocks[2];
  // The second record is read to show that the records lie 48 bytes apart. Copying avoids reading
  // 64-bit values through a byte array.
  memcpy(blocks, infos[1], 16);
  EXPECT_EQ(blocks[0], 32768u);
  EXPECT_EQ(blocks[1], 16384u);
  condition.sort_order = 1;  // reversed
  ASSERT_EQ(Save<search_fn>("sceSaveDataDirNameSearch")(&condition, &result), 0);
  EXPECT_STREQ(names[0], "SAVE0001");
  // With no room the search still counts, so a game can ask for the number of saves first.
  result.capacity = 0;
  ASSERT_EQ(Save<search_fn>("sceSaveDataDirNameSearch")(&condition, &result), 0);
  EXPECT_EQ(result.hits, 5u);
  EXPECT_EQ(result.set, 0u);
  // No saves of another title: nothing found, no error.
  condition.title = "CUSA07777";
  result.capacity = 2;
  ASSERT_EQ(Save<search_fn>("sceSaveDataDirNameSearch")(&condition, &result), 0);
  EXPECT_EQ(result.hits, 0u);
}

TEST_F(SaveData, DeleteRemovesOnlyTheSave) {
  ASSERT_EQ(Mount("SAVE", 0x24), 0);
  ASSERT_EQ(Mount("KEEP", 0x24), 0);
  // Links inside the save are removed, never followed.
  const std::string outside = root + "/outside";
  mkdir(outside.c_str(), 0755);
  std::ofstream(outside + "/precious") << "keep me";
  // The link points out of the save, so a delete that followed it would remove the file in the
  // outside folder.
  ASSERT_EQ(symlink(outside.c_str(), (Title() + "/SAVE/link").c_str()), 0);
  mkdir((Title() + "/SAVE/sub").c_str(), 0755);
  std::ofstream(Title() + "/SAVE/sub/file") << "x";
  delete_request request{1, 0, nullptr, "SAVE"};
  // SAVE is still mounted at this point, and the delete succeeds all the same.
  EXPECT_EQ(Save<delete_fn>("sceSaveDataDelete")(&request), 0);
  EXPECT_FALSE(Exists(Title() + "/SAVE"));
  // The parameters and the icon live in a folder beside the save, so they have to be removed
  // separately.
  EXPECT_FALSE(Exists(Title() + "/SAVE.sce_sys"));
  EXPECT_TRUE(Exists(outside + "/precious"));
  // The slash at the end makes the lookup demand a folder, not just some entry of that name.
  EXPECT_TRUE(Exists(Title() + "/KEEP/"));
  EXPECT_TRUE(Exists(Title() + "/KEEP.sce_sys/param.bin"));
  EXPECT_EQ(Save<delete_fn>("sceSaveDataDelete")(&request), SAVEDATA_NOT_FOUND);
  EXPECT_EQ(Save<delete_fn>("sceSaveDataDelete")(nullptr), SAVEDATA_BAD_PARAMETER);
}

TEST_F(SaveData, SaveDataMemory) {
  auto get = Save<memory_fn>("sceSaveDataGetSaveDataMemory");
  auto put = Save<memory_fn>("sceSaveDataSetSaveDataMemory");
  char buffer[16] = {};
  // The family is initialised but no memory was set up, which has its own error code.
  EXPECT_EQ(get(1, buffer, 4, 0), SAVEDATA_NO_MEMORY);
  EXPECT_EQ(Save<setup_fn>("sceSaveDataSetupSaveDataMemory")(1, 0, nullptr),
            SAVEDATA_BAD_PARAMETER);
  savedata_param param{};
  strcpy(param.title, "memory");
  ASSERT_EQ(Save<setup_fn>("sceSaveDataSetupSaveDataMemory")(1, 64, &param), 0);
  // The memory file lies beside the title's folder, not among its saves.
  const std::string dir = Title() + ".memory";
  struct stat st;
  ASSERT_EQ(stat((dir + "/memory.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 64);
  EXPECT_TRUE(Exists(dir + "/param.bin"));
  // Offset 56 plus 8 bytes ends exactly at 64, the last range that fits.
  EXPECT_EQ(put(1, const_cast<char *>("abcdefgh"), 8, 56), 0);
  EXPECT_EQ(put(1, const_cast<char *>("0123"), 4, 2), 0);
  EXPECT_EQ(get(1, buffer, 8, 60), SAVEDATA_BAD_PARAMETER);  // offset size-4, 8 bytes
  EXPECT_EQ(get(1, buffer, 4, -1), SAVEDATA_BAD_PARAMETER);
  // The size is the largest 64-bit value, and adding 8 wraps to 7, which would look in range. The
  // size has to be checked without forming that sum.
  EXPECT_EQ(get(1, buffer, ~0ull, 8), SAVEDATA_BAD_PARAMETER);  // offset + size wraps
  EXPECT_EQ(put(1, buffer, 2, INT64_MAX), SAVEDATA_BAD_PARAMETER);
  ASSERT_EQ(get(1, buffer, 8, 56), 0);
  EXPECT_EQ(std::string(buffer, 8), "abcdefgh");
  ASSERT_EQ(get(1, buffer, 6, 0), 0);
  // Bytes 0 and 1 were not written and read as zero. The literal is split because a digit straight
  // after \0 would be taken into the octal escape.
  EXPECT_EQ(std::string(buffer, 6), std::string("\0\0"
                                                "0123",
                                                6));
  EXPECT_FALSE(Exists(dir + "/memory.dat.tmp"));
  // Setting up again never shrinks the file.
  ASSERT_EQ(Save<setup_fn>("sceSaveDataSetupSaveDataMemory")(1, 16, nullptr), 0);
  ASSERT_EQ(stat((dir + "/memory.dat").c_str(), &st), 0);
  // The file keeps its 64 bytes, but the limit for reads follows the latest setup, so the same
  // read that worked above is refused below.
  EXPECT_EQ(st.st_size, 64);
  EXPECT_EQ(get(1, buffer, 8, 56), SAVEDATA_BAD_PARAMETER);  // beyond the 16 asked for
}

TEST_F(SaveData, ImportsReachTheFamily) {
  runtime_start(1);
  for (size_t i = 0; i < savedata_table_size(); ++i)
    EXPECT_NE(savedata_table()[i].function, nullptr);
  // sceSaveDataMount by its NID.
  EXPECT_EQ(runtime_resolve("32HQAQdwM2o#libSceSaveData", 0),
            reinterpret_cast<void *>(Save<mount_fn>("sceSaveDataMount")));
  // Every row through the whole chain.
  size_t bound = 0;
  // Pairs each export with the table row of the same name and resolves it as a game's import
  // would.
  for (size_t i = 0; i < export_nids_count; ++i) {
    for (size_t row = 0; row < savedata_table_size(); ++row) {
      if (strcmp(export_nids[i].function, savedata_table()[row].name) != 0) continue;
      EXPECT_EQ(runtime_resolve(export_nids[i].import_name, 0), savedata_table()[row].function)
          << export_nids[i].function;
      ++bound;
    }
  }
  // A row that no export names would lower the count, and one named twice would raise it.
  EXPECT_EQ(bound, savedata_table_size());
}

}  // namespace
}  // namespace savedata_test
