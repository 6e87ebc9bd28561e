/* A guest that imports every function of the services, dialogs, clock and
   1.07 lists (import_everything, generated from tools/nid/names, runs only
   when asked for with a special argument block, i.e. never), and calls a few
   of them: PlayGo from the game folder's "playgo-chunk.dat", and a save-data
   list, which without a window is cancelled. */
#include "guest.h"

void import_everything(void);
int scePlayGoInitialize(const void *parameter);
int scePlayGoOpen(uint32_t *handle, const void *parameter);
int scePlayGoGetChunkId(uint32_t handle, uint16_t *ids, uint32_t capacity, uint32_t *count);
int sceSaveDataDialogInitialize(void);
int sceSaveDataDialogOpen(const void *parameter);
int sceSaveDataDialogUpdateStatus(void);
int sceRtcGetDayOfWeek(int year, int month, int day);

static int failures;

static void check(int ok, const char *what) {
  if (!ok) failures++;
  guest_print(ok ? "ok " : "FAILED ");
  guest_print(what);
  guest_print("\n");
}

GUEST_EXPORT void _start(void *args, guest_exit_fn on_exit) {
  _init_env();
  if (args == (void *)1) import_everything();
  uint32_t handle = 0, count = 0;
  check(scePlayGoInitialize(0) == 0, "PlayGo initialized");
  check(scePlayGoOpen(&handle, 0) == 0 && handle == 1, "PlayGo open");
  check(scePlayGoGetChunkId(handle, 0, 0, &count) == 0, "PlayGo chunk count");
  guest_print_hex("chunks ", count);
  check(sceRtcGetDayOfWeek(2024, 3, 1) == 5, "day of week");

  char names[2][32] = {"SAVE0", "SAVE1"};
  unsigned char items[40] = {0}, parameter[120] = {0};
  *(void **)(items + 16) = names;
  *(uint32_t *)(items + 24) = 2;
  *(int32_t *)(parameter + 52) = 1; /* list */
  *(int32_t *)(parameter + 56) = 2; /* load */
  *(void **)(parameter + 72) = items;
  check(sceSaveDataDialogInitialize() == 0, "save dialog initialized");
  check(sceSaveDataDialogOpen(parameter) == 0, "save list opened");
  check(sceSaveDataDialogUpdateStatus() == 3, "save list finished");
  guest_print(failures ? "services guest: FAILED\n" : "services guest: all ok\n");
  exit(0);
}
