/* A guest that keeps a save game the way a game does: it mounts a save,
   writes its file through the mount point, describes it, finds it again and
   deletes it; "check" lines say ok or FAILED. The title comes from the game
   folder's param.sfo. */
#include "console_savedata.h"

int sceKernelOpen(const char *path, int flags, int mode);
int64_t sceKernelWrite(int fd, const void *buffer, uint64_t size);
int sceKernelClose(int fd);

static int failures;

static void check(int ok, const char *what) {
  if (!ok) failures++;
  guest_print(ok ? "ok " : "FAILED ");
  guest_print(what);
  guest_print("\n");
}

GUEST_EXPORT void _start(void *args, guest_exit_fn on_exit) {
  _init_env();
  check(sceSaveDataInitialize3(0) == 0, "initialize");
  mount_request request = {1, 0, 0, "SLOT01", 0, 0, 0x24, 0};
  mount_result result;
  check(sceSaveDataMount(&request, &result) == 0 && result.status == 1, "create a save");
  check(memcmp(result.mount_point, "/savedata0", 11) == 0, "mount point");
  int fd = sceKernelOpen("/savedata0/progress.dat", 0x601, 0);
  check(fd >= 3 && sceKernelWrite(fd, "chapter 3", 9) == 9 && sceKernelClose(fd) == 0,
        "write through the mount point");
  check(sceKernelOpen("/savedata0/../../escape", 0x601, 0) == (int)0x8002000D,
        "no way out of the save");
  check(sceSaveDataSetParam("/savedata0", 1, "Valdrun save", 64) == 0, "title");
  check(sceSaveDataUmount("/savedata0") == 0, "unmount");

  mount_request hostile = {1, 0, "../../..", "SLOT02", 0, 0, 0x24, 0};
  check(sceSaveDataMount(&hostile, &result) == (int)0x809F0000, "hostile title refused");
  hostile.title = 0;
  hostile.name = "../SLOT";
  check(sceSaveDataMount(&hostile, &result) == (int)0x809F0000, "hostile name refused");

  char names[4][32];
  search_condition condition = {1, 0, 0, "SLOT%", 0, 0};
  search_result found = {0, 0, names, 4, 0, 0, 0};
  check(sceSaveDataDirNameSearch(&condition, &found) == 0 && found.hits == 1 &&
            memcmp(names[0], "SLOT01", 7) == 0,
        "search");
  request.name = "SLOT03";
  check(sceSaveDataMount(&request, &result) == 0, "second save");
  check(sceSaveDataUmount("/savedata0") == 0, "unmount the second save");
  delete_request gone = {1, 0, 0, "SLOT03"};
  check(sceSaveDataDelete(&gone) == 0, "delete");
  check(sceSaveDataDelete(&gone) == (int)0x809F0008, "deleted already");
  guest_print(failures ? "save guest: FAILED\n" : "save guest: all ok\n");
  exit(0);
}
