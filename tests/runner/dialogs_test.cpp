// The common dialogs through the game's imports, with the menu's choice list
// and text field scripted by this test (it defines the library's entry
// points the runner calls): the save-data list with a new save and three
// saves, choosing and cancelling, the message, profile and store dialogs,
// and text entry with its UTF-16 conversions.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "family_call.h"
#include "runner/dialogs.h"
#include "runner/file.h"
#include "runner/savedata.h"

namespace {

// Codes such as 0x80B80005 do not fit a positive int32_t; the cast gives the negative value that
// the calls return.
constexpr int32_t Code(uint32_t code) { return static_cast<int32_t>(code); }

// What the scripted menu saw and will answer.
struct menu_script {
  // False makes both begin functions below return 0, which the dialogs take as having no window.
  bool window = true;
  std::string title;
  std::vector<std::string> items;
  std::vector<std::string> pictures;  // "" for none
  std::vector<int> choice_answers;    // polled in order; the last one repeats
  // Counts the polls since the list was last opened, and is also the index of the next answer.
  size_t polls = 0;
  std::string text_initial, text_title;
  // 0 while the field is open, 1 when the text is accepted, 2 when it is cancelled.
  int text_state = 0;
  std::string text = "";
} menu;

}  // namespace

// Stands in for the library's function and keeps what the dialog passed. The strings are copied,
// so the checks can read them after the caller's pointers have gone. Without a window or entries
// it returns 0 before touching the record, so earlier contents stay. A null picture is kept as "".
extern "C" int tovigpu_choice_begin(const char *title, const char *const *items,
                                    const char *const *pictures, int count, int) {
  if (!menu.window || count < 1) return 0;
  menu.title = title;
  menu.items.assign(items, items + count);
  menu.pictures.clear();
  for (int i = 0; i < count; ++i) menu.pictures.push_back(pictures[i] ? pictures[i] : "");
  // Starts the scripted answers again from the first, so a test that opens two lists gets each
  // script from its beginning.
  menu.polls = 0;
  return 1;
}

// -1 means still open, -2 cancelled, and 0 or more the chosen index. With {-1, -1, 0} the third
// poll chooses entry 0, and later polls repeat it. choice_answers must hold at least one value
// before a list is polled, as the index of the last one is its size less 1.
extern "C" int tovigpu_choice_poll(void) {
  const size_t at =
      menu.polls < menu.choice_answers.size() ? menu.polls : menu.choice_answers.size() - 1;
  ++menu.polls;
  return menu.choice_answers[at];
}

extern "C" int tovigpu_text_input_begin(const char *initial, const char *title) {
  if (!menu.window) return 0;
  menu.text_initial = initial;
  menu.text_title = title;
  return 1;
}

// Fills the buffer at each poll, whatever the state. snprintf ends the text with a zero and cuts
// it to size - 1 bytes: 700 characters into 512 bytes leave 511.
extern "C" int tovigpu_text_input_poll(char *buffer, size_t size) {
  snprintf(buffer, size, "%s", menu.text.c_str());
  return menu.text_state;
}

namespace {

// The console's save-data dialog records.
struct save_items {
  // The padding puts the fields at the offsets the dialog reads: names at 16, count at 24 and
  // new_item at 32. The assertions below stop the build if a field moves.
  uint8_t pad[16];
  // Points at an array of 32-byte names, so name i starts 32 * i bytes in, however short the names
  // are.
  const char (*names)[32];
  uint32_t count;
  uint32_t pad2;
  const void *new_item;
};
static_assert(offsetof(save_items, count) == 24 && offsetof(save_items, new_item) == 32);

// 120 bytes, with the mode at 52 and the display type at 56. The tests use mode 1 for a list, 2
// for a message and 5 for a progress bar; display type 1, 2 or 3 gives the title Save game, Load
// game or Delete save.
struct save_parameter {
  uint8_t pad[52];
  int32_t mode;
  int32_t display_type;
  uint8_t pad2[12];
  const save_items *items;
  uint8_t pad3[32];
  uint64_t user_data;
};
static_assert(offsetof(save_parameter, items) == 72 && offsetof(save_parameter, user_data) == 112);

// 40 bytes that the dialog fills. name and param are the caller's own buffers and may be null.
struct save_result {
  int32_t mode;
  int32_t result;
  int32_t button;
  int32_t pad;
  char *name;
  savedata_param *param;
  uint64_t user_data;
};
static_assert(offsetof(save_result, user_data) == 32);

// The folder with the saves is made once for the suite, as the tests only read it. The scripted
// menu and the dialog's state are global, so SetUp resets both before each test.
class Dialogs : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The list prints local times. With the zone fixed to UTC, 1709294400 reads 2024-03-01 12:00
    // on each machine; tzset makes the change take effect.
    setenv("TZ", "UTC", 1);
    tzset();
    // The process id keeps test processes that run at the same time out of each other's folders.
    root_ = testing::TempDir() + "tovi-dialogs-" + std::to_string(getpid());
    mkdir(root_.c_str(), 0755);
    mkdir((root_ + "/game").c_str(), 0755);
    // The dialogs look for saves under the user folder and title configured here, so this comes
    // before a list is opened. The path built below must match both.
    runtime_file_configure((root_ + "/game").c_str(), (root_ + "/user").c_str());
    runtime_savedata_configure("CUSA00001");
    // Three saves: two with "param.bin" (one without subtitle), one without.
    const std::string saves = root_ + "/user/savedata/1/CUSA00001/";
    std::system(
        ("mkdir -p '" + saves + "SAVE0.sce_sys' '" + saves + "SAVE1.sce_sys' '" + saves + "SAVE2'")
            .c_str());
    WriteParam(saves + "SAVE0.sce_sys/param.bin", "Mission 3", "The tower", 1709294400);
    WriteParam(saves + "SAVE1.sce_sys/param.bin", "Mission 7", "", 1709380800);
  }
  static void TearDownTestSuite() { std::system(("rm -rf '" + root_ + "'").c_str()); }

  void SetUp() override {
    menu = menu_script{};
    // The result is ignored, since the first test has nothing to end. Without this call the
    // Initialize below would answer 0x80B80004 after a test that left the dialog initialized.
    bound<int32_t()>("sceSaveDataDialogTerminate")();
    ASSERT_EQ(bound<int32_t()>("sceSaveDataDialogInitialize")(), 0);
  }

  // Writes the record as raw bytes, its modification_time left at 0. The time that the list shows
  // and that the result returns is the file's own.
  static void WriteParam(const std::string &path, const char *title, const char *subtitle,
                         time_t when) {
    savedata_param p = {};
    snprintf(p.title, sizeof p.title, "%s", title);
    snprintf(p.subtitle, sizeof p.subtitle, "%s", subtitle);
    p.user_parameter = 42;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(&p), sizeof p);
    const timeval times[2] = {{when, 0}, {when, 0}};
    // Must follow the write: the stream is closed by then, so no later write replaces this time
    // with the present one.
    utimes(path.c_str(), times);
  }

  // Opens the list and polls until it finishes; the printed lines.
  static std::string RunList(const save_parameter &parameter) {
    // The capture starts before the dialog opens because opening prints lines too, and an empty
    // list is already cancelled at that point.
    testing::internal::CaptureStdout();
    EXPECT_EQ(bound<int32_t(const void *)>("sceSaveDataDialogOpen")(&parameter), 0);
    auto status = bound<int32_t()>("sceSaveDataDialogUpdateStatus");
    // Ten polls at most, so a dialog that does not finish fails the next check and does not hang
    // the test. The longest script needs three.
    for (int i = 0; i < 10 && status() != DIALOG_FINISHED; ++i) {}
    EXPECT_EQ(bound<int32_t()>("sceSaveDataDialogGetStatus")(), DIALOG_FINISHED);
    return testing::internal::GetCapturedStdout();
  }

  // Fills the record and the name with marks first, so a field that the dialog leaves alone cannot
  // pass for a zero it wrote. A name that is not null must have room for 32 bytes.
  static save_result Result(char *name, savedata_param *param) {
    save_result r = {};
    memset(&r, 0x55, sizeof r);
    r.name = name;
    r.param = param;
    if (name != nullptr) memset(name, 'x', 32);
    EXPECT_EQ(bound<int32_t(void *)>("sceSaveDataDialogGetResult")(&r), 0);
    return r;
  }

  static inline std::string root_;
  static inline const char names_[3][32] = {"SAVE0", "SAVE1", "SAVE2"};
};

TEST_F(Dialogs, EveryRowIsReachedByItsImport) {
  ExpectEveryRowReached(dialog_table(), dialog_table_size());
}

TEST_F(Dialogs, NewSaveAndThreeSavesGiveFourChoices) {
  // A new_item that is not null puts "New save" at index 0 and moves the saves up by one: SAVE0 is
  // entry 1, SAVE2 entry 3.
  const int new_item = 1;
  const save_items items = {{}, names_, 3, 0, &new_item};
  const save_parameter parameter = {{}, 1, 1, {}, &items, {}, 0x1234};
  menu.choice_answers = {-1, -1, 0};
  EXPECT_EQ(RunList(parameter),
            "Runtime: SaveDataDialog list (Save game): 4 entries shown\n"
            "Runtime: SaveDataDialog list: chose new save\n");
  EXPECT_EQ(menu.title, "Save game");
  const std::string saves = root_ + "/user/savedata/1/CUSA00001/";
  // An entry is the title, the subtitle and the time on lines of their own. SAVE1 has no subtitle,
  // so that line is left out; SAVE2 has no param.bin, so its name stands alone.
  EXPECT_EQ(menu.items,
            (std::vector<std::string>{"New save", "Mission 3\nThe tower\n2024-03-01 12:00",
                                      "Mission 7\n2024-03-02 12:00", "SAVE2"}));
  // No icon file exists in this test; the paths are made from the names alone, and the new save
  // has none.
  EXPECT_EQ(menu.pictures, (std::vector<std::string>{"", saves + "SAVE0.sce_sys/icon0.png",
                                                     saves + "SAVE1.sce_sys/icon0.png",
                                                     saves + "SAVE2.sce_sys/icon0.png"}));
  EXPECT_EQ(menu.polls, 3u);
  char name[32];
  savedata_param param;
  memset(&param, 0x77, sizeof param);
  const save_result r = Result(name, &param);
  EXPECT_EQ(r.mode, 1);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.button, 1);
  EXPECT_EQ(r.user_data, 0x1234u);
  // The 32 bytes are all cleared, not just the first, so none of the 'x' marks is left.
  EXPECT_EQ(std::string(name, 32), std::string(32, '\0'));
  EXPECT_EQ(param.user_parameter, 0x77777777u);  // no save chosen: untouched
}

TEST_F(Dialogs, ChoosingTheSecondSave) {
  // Without a new item the entries are the saves themselves, so answer 1 is SAVE1.
  const save_items items = {{}, names_, 3, 0, nullptr};
  const save_parameter parameter = {{}, 1, 2, {}, &items, {}, 7};
  menu.choice_answers = {1};
  EXPECT_EQ(RunList(parameter),
            "Runtime: SaveDataDialog list (Load game): 3 entries shown\n"
            "Runtime: SaveDataDialog list: chose SAVE1\n");
  char name[32];
  savedata_param param = {};
  const save_result r = Result(name, &param);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.button, 1);
  EXPECT_STREQ(name, "SAVE1");
  EXPECT_STREQ(param.title, "Mission 7");
  EXPECT_EQ(param.user_parameter, 42u);
  // The record on disk holds 0 here; this is the time WriteParam gave the file.
  EXPECT_EQ(param.modification_time, 1709380800);
}

TEST_F(Dialogs, CancelledAndEmptyLists) {
  // The count of 2 hides the third name of the array.
  const save_items items = {{}, names_, 2, 0, nullptr};
  const save_parameter parameter = {{}, 1, 3, {}, &items, {}, 0};
  // One poll with the list still open, then the user's cancel. It is reported as result 1 with
  // button 0, while a choice gives 0 and 1.
  menu.choice_answers = {-1, -2};
  EXPECT_EQ(RunList(parameter),
            "Runtime: SaveDataDialog list (Delete save): 2 entries shown\n"
            "Runtime: SaveDataDialog list: cancelled\n");
  char name[32];
  save_result r = Result(name, nullptr);
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.button, 0);
  EXPECT_STREQ(name, "");

  // No saves and no new save: cancelled at once, the menu is not asked.
  const save_items none = {{}, names_, 0, 0, nullptr};
  const save_parameter empty = {{}, 1, 2, {}, &none, {}, 0};
  // Emptied so that the check below can tell whether the menu was opened again.
  menu.items.clear();
  EXPECT_EQ(RunList(empty), "Runtime: SaveDataDialog list (Load game): no saves, cancelled\n");
  EXPECT_TRUE(menu.items.empty());
  r = Result(name, nullptr);
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.button, 0);

  // Without a window the list is cancelled.
  menu.window = false;
  EXPECT_EQ(RunList(parameter),
            "Runtime: SaveDataDialog list (Delete save): no window, cancelled\n");
  EXPECT_EQ(Result(name, nullptr).result, 1);
}

TEST_F(Dialogs, SaveDialogOtherModes) {
  // A progress bar needs no items and, unlike the message below, stays running until the game
  // closes it.
  const save_parameter progress = {{}, 5, 1, {}, nullptr, {}, 0};
  auto open = bound<int32_t(const void *)>("sceSaveDataDialogOpen");
  testing::internal::CaptureStdout();
  EXPECT_EQ(open(&progress), 0);
  EXPECT_EQ(bound<int32_t()>("sceSaveDataDialogGetStatus")(), DIALOG_RUNNING);
  // The null record is not what is refused here: the dialog is still running, and that state is
  // looked at first.
  EXPECT_EQ(bound<int32_t(void *)>("sceSaveDataDialogGetResult")(nullptr), Code(0x80B80005));
  auto set_value = bound<int32_t(int32_t, uint32_t)>("sceSaveDataDialogProgressBarSetValue");
  EXPECT_EQ(set_value(0, 50), 0);
  // The first argument must be 0; 1 gets a code of its own.
  EXPECT_EQ(set_value(1, 50), Code(0x80B8000A));
  EXPECT_EQ(bound<int32_t()>("sceSaveDataDialogClose")(), 0);
  // The first close finished the dialog, so the second finds nothing running; the same holds for
  // the progress value after it.
  EXPECT_EQ(bound<int32_t()>("sceSaveDataDialogClose")(), Code(0x80B8000B));
  EXPECT_EQ(set_value(0, 50), Code(0x80B8000B));
  const save_parameter message = {{}, 2, 1, {}, nullptr, {}, 0};
  // A finished dialog can be opened again without a new Initialize. The message finishes inside
  // this call, so its result can be read without a poll.
  EXPECT_EQ(open(&message), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Runtime: SaveDataDialog progress bar opened (runs until closed)\n"
            "Runtime: SaveDataDialog opened; completed immediately (no dialog UI yet)\n");
  const save_result r = Result(nullptr, nullptr);
  EXPECT_EQ(r.mode, 2);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.button, 1);
  EXPECT_EQ(open(nullptr), Code(0x80B8000D));
  EXPECT_EQ(bound<int32_t()>("sceSaveDataDialogInitialize")(), Code(0x80B80004));
  // After Terminate the dialog must be initialized again before it can be opened, and a second
  // Terminate gets the same code. IsReadyToDisplay answers 1 even then.
  EXPECT_EQ(bound<int32_t()>("sceSaveDataDialogTerminate")(), 0);
  EXPECT_EQ(open(&message), Code(0x80B80003));
  EXPECT_EQ(bound<int32_t()>("sceSaveDataDialogTerminate")(), Code(0x80B80003));
  EXPECT_EQ(bound<int32_t()>("sceSaveDataDialogIsReadyToDisplay")(), 1);
}

// A list the game closes counts as cancelled; one it terminates is no longer
// polled, so the dialog stays terminated whatever the menu answers later.
TEST_F(Dialogs, ListClosedOrTerminatedByTheGame) {
  const save_items items = {{}, names_, 3, 0, nullptr};
  const save_parameter parameter = {{}, 1, 2, {}, &items, {}, 9};
  auto open = bound<int32_t(const void *)>("sceSaveDataDialogOpen");
  auto status = bound<int32_t()>("sceSaveDataDialogUpdateStatus");
  // The third poll would choose SAVE1. The game closes the list after the first, so that answer
  // must not be reached and the poll count stays at 1.
  menu.choice_answers = {-1, -1, 1};
  testing::internal::CaptureStdout();
  ASSERT_EQ(open(&parameter), 0);
  EXPECT_EQ(status(), DIALOG_RUNNING);
  EXPECT_EQ(bound<int32_t()>("sceSaveDataDialogClose")(), 0);
  // Close does not ask the menu: these two calls report the end without another poll.
  EXPECT_EQ(status(), DIALOG_FINISHED);
  EXPECT_EQ(status(), DIALOG_FINISHED);
  EXPECT_EQ(menu.polls, 1u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Runtime: SaveDataDialog list (Load game): 3 entries shown\n"
            "Runtime: SaveDataDialog list: cancelled\n");
  char name[32];
  const save_result r = Result(name, nullptr);
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.button, 0);
  EXPECT_EQ(r.user_data, 9u);
  EXPECT_STREQ(name, "");

  // Opening sets the poll count back to 0, so a count of 0 after the status call shows that a
  // terminated list is not polled.
  menu.choice_answers = {-1, 1};
  testing::internal::CaptureStdout();
  ASSERT_EQ(open(&parameter), 0);
  EXPECT_EQ(bound<int32_t()>("sceSaveDataDialogTerminate")(), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(status(), DIALOG_NONE);
  EXPECT_EQ(bound<int32_t()>("sceSaveDataDialogGetStatus")(), DIALOG_NONE);
  EXPECT_EQ(menu.polls, 0u);
  EXPECT_EQ(bound<int32_t(void *)>("sceSaveDataDialogGetResult")(nullptr), Code(0x80B80005));
  // A new Initialize starts from a clean state: the old list does not come back and its waiting
  // answer stays unread.
  ASSERT_EQ(bound<int32_t()>("sceSaveDataDialogInitialize")(), 0);
  EXPECT_EQ(status(), DIALOG_INITIALIZED);
  EXPECT_EQ(menu.polls, 0u);
}

// Calls out of order and guest records the guest does not own: the family's
// codes, never a fault.
TEST_F(Dialogs, HostileCallsAndRecords) {
  auto open = bound<int32_t(const void *)>("sceSaveDataDialogOpen");
  auto status = bound<int32_t()>("sceSaveDataDialogUpdateStatus");
  auto result = bound<int32_t(void *)>("sceSaveDataDialogGetResult");
  // Polled, closed and asked for a result without an open dialog.
  EXPECT_EQ(status(), DIALOG_INITIALIZED);
  EXPECT_EQ(bound<int32_t()>("sceSaveDataDialogClose")(), Code(0x80B8000B));
  EXPECT_EQ(bound<int32_t(int32_t, uint32_t)>("sceSaveDataDialogProgressBarSetValue")(0, 1),
            Code(0x80B8000B));
  save_result r = {};
  EXPECT_EQ(result(&r), Code(0x80B80005));
  EXPECT_EQ(menu.polls, 0u);

  // A readable page followed by one without access. A record placed so that it ends at the border
  // makes a read of one byte too many fault.
  uint8_t *pages = static_cast<uint8_t *>(
      mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(pages, MAP_FAILED);
  ASSERT_EQ(mprotect(pages + 4096, 4096, PROT_NONE), 0);
  uint8_t *unmapped = pages + 4096;
  // A parameter or an items record running into an unmapped page.
  EXPECT_EQ(open(unmapped), Code(0x80B8000D));
  // The 120-byte parameter has its first 100 bytes mapped, the mode and items among them, but
  // user_data at 112 is out of reach. So the whole record is checked, not just its start.
  EXPECT_EQ(open(unmapped - 100), Code(0x80B8000D));
  // The parameter itself is good here; the items record it points to is not.
  save_parameter parameter = {{}, 1, 2, {}, reinterpret_cast<const save_items *>(unmapped), {}, 0};
  EXPECT_EQ(open(&parameter), Code(0x80B8000D));
  // The refused opens left the state as it was, so the dialog can still be opened.
  EXPECT_EQ(status(), DIALOG_INITIALIZED);

  // A name count of 2^32 - 1 over three names that end at an unmapped page:
  // the three are offered, the rest is not read.
  char(*names)[32] = reinterpret_cast<char(*)[32]>(unmapped - 3 * 32);
  for (int i = 0; i < 3; ++i) snprintf(names[i], 32, "SAVE%d", i);
  const save_items many = {{}, names, UINT32_MAX, 0, nullptr};
  parameter.items = &many;
  menu.choice_answers = {2};
  EXPECT_EQ(RunList(parameter),
            "Runtime: SaveDataDialog list (Load game): 3 entries shown\n"
            "Runtime: SaveDataDialog list: chose SAVE2\n");
  EXPECT_EQ(menu.items.size(), 3u);
  // Names that are all unmapped: no saves.
  const save_items gone = {{}, reinterpret_cast<const char(*)[32]>(unmapped), 5, 0, nullptr};
  parameter.items = &gone;
  EXPECT_EQ(RunList(parameter), "Runtime: SaveDataDialog list (Load game): no saves, cancelled\n");

  // The menu answers an index past the list: cancelled.
  parameter.items = &many;
  // The list has the indexes 0 to 2, so 7 names no save and must not be used to look one up.
  menu.choice_answers = {7};
  EXPECT_EQ(RunList(parameter),
            "Runtime: SaveDataDialog list (Load game): 3 entries shown\n"
            "Runtime: SaveDataDialog list: cancelled\n");

  // Result records that are unmapped, read-only, or point at unmapped buffers.
  EXPECT_EQ(result(unmapped), Code(0x80B8000D));
  // Just the first 8 of the record's 40 bytes are mapped.
  EXPECT_EQ(result(unmapped - 8), Code(0x80B8000D));
  save_result bad_name = {};
  // The record can be written, but the name buffer it points to cannot.
  bad_name.name = reinterpret_cast<char *>(unmapped);
  EXPECT_EQ(result(&bad_name), Code(0x80B8000D));
  // The page can still be read, so this tells a test for writing from one for reading. It has to
  // wait until here because the names above are written into the same page.
  ASSERT_EQ(mprotect(pages, 4096, PROT_READ), 0);
  EXPECT_EQ(result(pages), Code(0x80B8000D));
  munmap(pages, 8192);

  // Message dialog records the guest does not own.
  void *none = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(none, MAP_FAILED);
  bound<int32_t()>("sceMsgDialogInitialize")();
  EXPECT_EQ(bound<int32_t(const void *)>("sceMsgDialogOpen")(none), Code(0x80B8000D));
  // This call returns 0 even when it has nowhere to write.
  EXPECT_EQ(bound<int32_t(int32_t *)>("sceNpProfileDialogGetResult")(static_cast<int32_t *>(none)),
            0);
  // The message dialog's state outlives the test, and the next one expects to find it not
  // initialized.
  bound<int32_t()>("sceMsgDialogTerminate")();
  munmap(none, 4096);
}

TEST(MessageDialogs, OpenCloseAndResults) {
  auto init = bound<int32_t()>("sceMsgDialogInitialize");
  auto open = bound<int32_t(const void *)>("sceMsgDialogOpen");
  auto status = bound<int32_t()>("sceMsgDialogUpdateStatus");
  auto result = bound<int32_t(void *)>("sceMsgDialogGetResult");
  uint8_t parameter[64] = {};
  EXPECT_EQ(open(parameter), Code(0x80B80003));
  // The null parameter is reported although the dialog is not initialized either, so the pointer
  // is checked before the state.
  EXPECT_EQ(open(nullptr), Code(0x80B8000D));
  EXPECT_EQ(bound<int32_t()>("sceCommonDialogInitialize")(), 0);
  EXPECT_EQ(init(), 0);
  EXPECT_EQ(init(), Code(0x80B80004));
  EXPECT_EQ(status(), DIALOG_INITIALIZED);
  // Filled with 9 so that the zeros and the 1 checked below must have been written.
  int32_t record[2] = {9, 9};
  EXPECT_EQ(result(record), Code(0x80B80005));
  testing::internal::CaptureStdout();
  // The mode's lowest byte, at offset 56 of the record: 2 stays open until it is closed, 1
  // finishes inside the open call.
  parameter[56] = 2;  // progress bar
  EXPECT_EQ(open(parameter), 0);
  EXPECT_EQ(bound<int32_t()>("sceMsgDialogGetStatus")(), DIALOG_RUNNING);
  EXPECT_EQ(bound<int32_t(int32_t, uint32_t)>("sceMsgDialogProgressBarSetValue")(0, 10), 0);
  EXPECT_EQ(bound<int32_t()>("sceMsgDialogClose")(), 0);
  EXPECT_EQ(bound<int32_t()>("sceMsgDialogClose")(), Code(0x80B8000B));
  EXPECT_EQ(result(record), 0);
  EXPECT_EQ(record[0], 0);
  EXPECT_EQ(record[1], 0);
  parameter[56] = 1;
  EXPECT_EQ(open(parameter), 0);
  EXPECT_EQ(status(), DIALOG_FINISHED);
  EXPECT_EQ(result(record), 0);
  // The button is 1 for a message that finished by itself and 0 for the progress bar that the game
  // closed.
  EXPECT_EQ(record[1], 1);
  EXPECT_EQ(result(nullptr), Code(0x80B8000D));
  // Both dialogs go through one cycle: refused before Initialize, finished as soon as they open,
  // and back to none after Terminate. Once initialized they accept a null parameter, which the
  // message dialog refuses.
  for (const char *dialog : {"NpProfileDialog", "NpCommerceDialog"}) {
    const std::string name = std::string("sce") + dialog;
    EXPECT_EQ(bound<int32_t(const void *)>((name + "Open").c_str())(nullptr), Code(0x80B80003));
    EXPECT_EQ(bound<int32_t()>((name + "Initialize").c_str())(), 0);
    EXPECT_EQ(bound<int32_t()>((name + "UpdateStatus").c_str())(), DIALOG_INITIALIZED);
    EXPECT_EQ(bound<int32_t(const void *)>((name + "Open").c_str())(nullptr), 0);
    EXPECT_EQ(bound<int32_t()>((name + "UpdateStatus").c_str())(), DIALOG_FINISHED);
    EXPECT_EQ(bound<int32_t()>((name + "Terminate").c_str())(), 0);
    EXPECT_EQ(bound<int32_t()>((name + "UpdateStatus").c_str())(), DIALOG_NONE);
  }
  int32_t profile = 5;
  EXPECT_EQ(bound<int32_t(int32_t *)>("sceNpProfileDialogGetResult")(&profile), 0);
  EXPECT_EQ(profile, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Runtime: MsgDialog progress bar opened (runs until closed)\n"
            "Runtime: MsgDialog opened; completed immediately (no dialog UI yet)\n"
            "Runtime: NpProfileDialog opened; completed immediately (no dialog UI yet)\n"
            "Runtime: NpCommerceDialog opened; completed immediately (no dialog UI yet)\n");
  EXPECT_EQ(bound<int32_t()>("sceMsgDialogTerminate")(), 0);
  EXPECT_EQ(bound<int32_t()>("sceMsgDialogTerminate")(), Code(0x80B80003));
}

// --- text entry ---------------------------------------------------------------

struct ime_parameter {
  // The padding puts max_length at 36, buffer at 40 and title at 72. The buffer holds the initial
  // text when the dialog opens and receives the answer.
  uint8_t pad[36];
  uint32_t max_length;
  uint16_t *buffer;
  uint8_t pad2[24];
  const uint16_t *title;
};
static_assert(offsetof(ime_parameter, buffer) == 40 && offsetof(ime_parameter, title) == 72);

// Reads up to the first zero unit, so the buffer must hold one.
std::u16string Units(const uint16_t *buffer) {
  std::u16string text;
  while (*buffer) text += static_cast<char16_t>(*buffer++);
  return text;
}

class TextEntry : public testing::Test {
 protected:
  void SetUp() override {
    menu = menu_script{};
    // Both variables change where the text comes from: TOVI_IME_TEXT answers without the menu, and
    // TOVI_USER_NAME replaces the name offered for an empty buffer. Values from the caller's shell
    // would change the results.
    unsetenv("TOVI_IME_TEXT");
    unsetenv("TOVI_USER_NAME");
    bound<int32_t()>("sceImeDialogTerm")();
  }
  // The environment belongs to the process, so a scripted text would otherwise answer the dialogs
  // of later tests.
  void TearDown() override { unsetenv("TOVI_IME_TEXT"); }
  int32_t Status() { return bound<int32_t()>("sceImeDialogGetStatus")(); }
  int32_t EndStatus() {
    // Starts at -1, which is neither accepted (0) nor cancelled (1).
    int32_t end = -1;
    EXPECT_EQ(bound<int32_t(int32_t *)>("sceImeDialogGetResult")(&end), 0);
    return end;
  }
  auto Init() { return bound<int32_t(const void *)>("sceImeDialogInit"); }
};

TEST_F(TextEntry, ScriptedTextIsCutToTheMaximumLength) {
  setenv("TOVI_IME_TEXT", "Devil-May-", 1);
  uint16_t buffer[16];
  // The fill shows how far the call writes; the zero in the first unit makes the initial text
  // empty.
  memset(buffer, 0xFF, sizeof buffer);
  buffer[0] = 0;
  // The maximum of 4 counts text without the terminator: "Devi" fills units 0 to 3, the zero goes
  // to unit 4 and unit 5 keeps its fill. So the buffer needs one unit more than max_length.
  const ime_parameter parameter = {{}, 4, buffer, {}, nullptr};
  testing::internal::CaptureStdout();
  EXPECT_EQ(Init()(&parameter), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Runtime: ImeDialog text: Devil-May-\n");
  EXPECT_EQ(Units(buffer), u"Devi");
  EXPECT_EQ(buffer[4], 0);
  EXPECT_EQ(buffer[5], 0xFFFF);
  EXPECT_EQ(Status(), 2);
  EXPECT_EQ(EndStatus(), 0);
}

TEST_F(TextEntry, TheMenuFieldAcceptsOrCancels) {
  uint16_t buffer[32] = {};
  // 0xD83D and 0xDE00 form one character and become four bytes of UTF-8. 0xDC00 has no partner and
  // is converted by itself to the three bytes ED B0 80.
  const uint16_t title[] = {u'N', u'a', u'm', u'e', 0xD83D, 0xDE00, 0xDC00, 0};
  const ime_parameter parameter = {{}, 16, buffer, {}, title};
  EXPECT_EQ(Status(), 0);
  EXPECT_EQ(bound<int32_t(int32_t *)>("sceImeDialogGetResult")(nullptr), Code(0x80BC0101));
  testing::internal::CaptureStdout();
  EXPECT_EQ(Init()(&parameter), 0);
  // Empty initial text: the user name; a valid pair and a lone surrogate.
  EXPECT_EQ(menu.text_initial, "Redezu");
  EXPECT_EQ(menu.text_title, "Name\xF0\x9F\x98\x80\xED\xB0\x80");
  // A dialog that is still open refuses a second one.
  EXPECT_EQ(Init()(&parameter), Code(0x80BC0003));
  EXPECT_EQ(Status(), 1);
  EXPECT_EQ(Status(), 1);
  // Accepted: two-byte, three-byte and four-byte sequences.
  menu.text = "Dant\xC3\xA9 \xE2\x82\xAC\xF0\x9F\x98\x80";
  menu.text_state = 1;
  // The status call is what polls the menu: on acceptance it converts the text and copies it to
  // the guest's buffer. The nine units here, two of them for the last character, fit the maximum
  // of 16.
  EXPECT_EQ(Status(), 2);
  EXPECT_EQ(Units(buffer), u"Danté €😀");
  EXPECT_EQ(EndStatus(), 0);
  EXPECT_EQ(bound<int32_t()>("sceImeDialogTerm")(), 0);
  EXPECT_EQ(Status(), 0);

  // Cancelled: the buffer keeps its text.
  menu.text_state = 0;
  EXPECT_EQ(Init()(&parameter), 0);
  // The initial text is read from the buffer, which still holds the text accepted above.
  EXPECT_EQ(menu.text_initial, "Danté €😀");
  menu.text_state = 2;
  EXPECT_EQ(Status(), 2);
  EXPECT_EQ(EndStatus(), 1);
  EXPECT_EQ(Units(buffer), u"Danté €😀");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Runtime: ImeDialog opened: shown on screen; keyboard Enter or Cross accepts, Esc or "
            "Circle cancels\n"
            "Runtime: ImeDialog text: Danté €😀\n"
            "Runtime: ImeDialog opened: shown on screen; keyboard Enter or Cross accepts, Esc or "
            "Circle cancels\n"
            "Runtime: ImeDialog cancelled\n");
  bound<int32_t()>("sceImeDialogAbort")();
  // Bad parameters, and no window: done at once with the initial text.
  const ime_parameter no_room = {{}, 0, buffer, {}, nullptr};
  const ime_parameter no_buffer = {{}, 4, nullptr, {}, nullptr};
  EXPECT_EQ(Init()(nullptr), Code(0x80BC0004));
  EXPECT_EQ(Init()(&no_room), Code(0x80BC0004));
  EXPECT_EQ(Init()(&no_buffer), Code(0x80BC0004));
  menu.window = false;
  setenv("TOVI_USER_NAME", "Vergil", 1);
  // An empty buffer asks for the user name, now taken from the variable. With no window it becomes
  // the answer.
  buffer[0] = 0;
  testing::internal::CaptureStdout();
  EXPECT_EQ(Init()(&parameter), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Runtime: ImeDialog text: Vergil\n");
  EXPECT_EQ(Units(buffer), u"Vergil");
}

// Text-entry records and buffers the guest does not own, a maximum length
// of 2^32 - 1, and calls out of order.
TEST_F(TextEntry, HostileRecordsAndCalls) {
  // Without a dialog, ending and aborting both succeed and leave the status at 0.
  EXPECT_EQ(Status(), 0);
  EXPECT_EQ(bound<int32_t()>("sceImeDialogTerm")(), 0);
  EXPECT_EQ(bound<int32_t()>("sceImeDialogAbort")(), 0);
  EXPECT_EQ(Status(), 0);
  void *none = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(none, MAP_FAILED);
  EXPECT_EQ(Init()(none), Code(0x80BC0004));
  // A buffer that could never receive the text is refused.
  const ime_parameter unmapped_buffer = {{}, 16, static_cast<uint16_t *>(none), {}, nullptr};
  EXPECT_EQ(Init()(&unmapped_buffer), Code(0x80BC0004));
  EXPECT_EQ(Status(), 0);
  // An unmapped title is an empty one.
  uint16_t buffer[600];
  for (auto &unit : buffer) unit = u'a';
  buffer[599] = 0;
  const ime_parameter huge = {{}, UINT32_MAX, buffer, {}, static_cast<const uint16_t *>(none)};
  testing::internal::CaptureStdout();
  EXPECT_EQ(Init()(&huge), 0);
  EXPECT_LE(menu.text_initial.size(), 511u);  // 511 bytes of initial text at most
  EXPECT_EQ(menu.text_initial, std::string(menu.text_initial.size(), 'a'));
  // The title shown when the guest's is empty or cannot be read.
  EXPECT_EQ(menu.text_title, "Text");
  // The maximum length sets no limit here, so the 700 characters are cut by the size of the buffer
  // that the poll is given.
  menu.text = std::string(700, 'b');
  menu.text_state = 1;
  EXPECT_EQ(Status(), 2);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(Units(buffer), std::u16string(511, u'b'));  // the poll's 512-byte buffer
  EXPECT_EQ(EndStatus(), 0);
  EXPECT_EQ(bound<int32_t(int32_t *)>("sceImeDialogGetResult")(static_cast<int32_t *>(none)),
            Code(0x80BC0004));
  munmap(none, 4096);
}

// A surrogate pair that does not fit is left out with everything after it.
TEST(TextConversion, PairsThatDoNotFit) {
  uint16_t out[8];
  // The pair needs units 2 and 3, but the limit is 3, so the result is "ab" with its zero; the
  // "c", which would fit alone, is dropped too. The literal is split because "\x80c" would be read
  // as one longer hex escape.
  EXPECT_EQ(dialog_utf8_to_utf16("ab\xF0\x9F\x98\x80"
                                 "c",
                                 out, 3),
            2u);
  EXPECT_EQ(out[2], 0);
  // With room for 4 the pair goes in whole and the "c" is left out. The result counts units, not
  // characters, and the terminator is not part of the limit.
  EXPECT_EQ(dialog_utf8_to_utf16("ab\xF0\x9F\x98\x80"
                                 "c",
                                 out, 4),
            4u);
  EXPECT_EQ(out[2], 0xD83D);
  // Three units are used and one is free, which is too little for a pair; half of one is not
  // written.
  EXPECT_EQ(dialog_utf8_to_utf16("abc\xF0\x9F\x98\x80", out, 4), 3u);
  char text[8];
  const uint16_t units[] = {u'a', u'b', u'c', u'd', u'e', u'f', 0};
  // After "abc" 5 of the 8 bytes remain and "d" is written; then 4 remain and the conversion
  // stops. Five bytes are the longest sequence, four, and the terminator, so a character is not
  // cut in the middle.
  dialog_utf16_to_utf8(units, 16, text, sizeof text);
  EXPECT_STREQ(text, "abcd");  // stops when fewer than 5 bytes remain
}

}  // namespace
