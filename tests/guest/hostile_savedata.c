/* Save data with requests, names and buffers the game may not use that way:
   records at bad addresses, names that would leave the save folder, users
   and mount points out of range, sizes and offsets at the edges of the save
   data memory, and a mounted save's root that the file calls may not move;
   each answers its code, then a save still mounts, describes itself, keeps
   memory and unmounts. */
#include "console_savedata.h"
#include "hostile.h"

int sceKernelRename(const char *from, const char *to);
int sceKernelRmdir(const char *path);
int sceKernelOpen(const char *path, int flags, int mode);
int sceKernelClose(int fd);

static mount_request request(int32_t user, const char *name, uint32_t mode) {
  /* The values are positional and must follow the field order of mount_request. The title is among
     the zeros, and the name is kept as a pointer, so its string must outlive the request. */
  mount_request r = {user, 0, 0, name, 0, 0, mode, 0};
  return r;
}

/* Static, so it starts as zeros. It serves both as source for parameters and as buffer for save
   data memory, and is larger than the 1328-byte whole record. */
static uint8_t big[2048];

GUEST_EXPORT void _start(void *args, guest_exit_fn on_exit) {
  hostile_memory m;
  if (hostile_setup(&m) != 0) guest_raw_exit(3);
  mount_result result;
  /* A good request that the cases below bend one field at a time, putting each field back before
     they go on to the next. */
  mount_request r = request(1, "SAVE", 0x24);

  /* These three must stay ahead of the initialise call, since they test the library before it is
     set up. */
  CASE("mount before initialise", sceSaveDataMount(&r, &result));
  CASE("memory setup before initialise", sceSaveDataSetupSaveDataMemory(1, 64, 0));
  CASE("terminate before initialise", sceSaveDataTerminate());
  CASE("initialise", sceSaveDataInitialize3(0));

  /* Requests and names at bad addresses or leaving the save folder. */
  CASE("mount request unmapped", sceSaveDataMount((mount_request *)m.none, &result));
  CASE("mount request running off the mapping",
       sceSaveDataMount((mount_request *)(m.none - 24), &result));
  /* The request itself is good, so the result address has to be checked before mounting; otherwise
     SAVE would already be mounted when the normal mount case comes. */
  CASE("mount result read-only", sceSaveDataMount(&r, (mount_result *)m.ro));
  /* The mount point text alone needs 11 bytes with its ending zero, and m.edge has 8. */
  CASE("mount result running off the mapping", sceSaveDataMount(&r, (mount_result *)m.edge));
  r.name = (const char *)m.none;
  CASE("mount name unmapped", sceSaveDataMount(&r, &result));
  /* Eight letters fill the bytes up to the unmapped page with no ending zero, so a plain string
     scan would run off the mapping. */
  m.edge[0] = 'S', m.edge[1] = 'A', m.edge[2] = 'V', m.edge[3] = 'E';
  m.edge[4] = 'S', m.edge[5] = 'A', m.edge[6] = 'V', m.edge[7] = 'E';
  r.name = (const char *)m.edge;
  CASE("mount name running off the mapping", sceSaveDataMount(&r, &result));
  const char *bad_names[] = {"..", "../SAVE", "a/b", "a\\b", ".hidden", "a..b", ""};
  int refused = 0;
  for (int i = 0; i < 7; i++) {
    r.name = bad_names[i];
    /* Each comparison adds 1 only for this exact code. The cast makes the constant a negative int
       like the returned value. */
    refused += sceSaveDataMount(&r, &result) == (int)0x809f0000;
  }
  /* The value here is a count, not a code: 7 means that each name was refused as expected, 6 that
     one was mounted or drew another code. */
  CASE("mount names that leave the folder refused", refused);
  r.name = "SAVE";
  r.title = "../../../x";
  CASE("mount title leaving the user folder", sceSaveDataMount(&r, &result));
  r.title = "A/B";
  CASE("mount title with a separator", sceSaveDataMount(&r, &result));
  r.title = (const char *)m.none;
  CASE("mount title unmapped", sceSaveDataMount(&r, &result));
  r.title = 0;
  r.user_id = -5;
  CASE("mount user -5", sceSaveDataMount(&r, &result));
  /* Negating this value in 32 bits overflows, so it tests more than an ordinary negative user. */
  r.user_id = (int32_t)0x80000000;
  CASE("mount user INT_MIN", sceSaveDataMount(&r, &result));
  r.user_id = 1;

  /* One save mounted; its root cannot be moved or removed. */
  CASE("normal mount", sceSaveDataMount(&r, &result));
  /* In "/savedata0" index 9 is the digit and index 10 the ending zero. The cases below write that
     mount point out, so they depend on this slot. */
  CASE("normal mount point", result.mount_point[9] == '0' && result.mount_point[10] == 0 ? 0 : 1);
  CASE("mount it twice", sceSaveDataMount(&r, &result));
  CASE("rename the save root", sceKernelRename("/savedata0", "/temp0/stolen"));
  /* The trailing slash names the same root, so comparing the path with the bare mount point text
     would miss it. */
  CASE("rename onto the save root", sceKernelRename("/temp0", "/savedata0/"));
  CASE("rmdir the save root", sceKernelRmdir("/savedata0/"));
  CASE("open dot-dot out of the save", sceKernelOpen("/savedata0/../SAVE.sce_sys/param.bin", 0, 0));

  /* Mount points and parameter records out of range. */
  CASE("unmount /savedata16", sceSaveDataUmount("/savedata16"));
  CASE("unmount /savedata-1", sceSaveDataUmount("/savedata-1"));
  /* A lenient number parser would read 00 as 0 and unmount the live save, which the cases below
     still need. */
  CASE("unmount /savedata00", sceSaveDataUmount("/savedata00"));
  CASE("unmount mount point unmapped", sceSaveDataUmount((const char *)m.none));
  CASE("set param mount point unmapped", sceSaveDataSetParam((const char *)m.none, 1, "title", 5));
  CASE("set param type 5", sceSaveDataSetParam("/savedata0", 5, big, sizeof big));
  CASE("set param type ~0", sceSaveDataSetParam("/savedata0", ~0u, big, sizeof big));
  /* One byte short of the 1328 that the next case passes for the whole record. */
  CASE("set param whole record of 1327 bytes", sceSaveDataSetParam("/savedata0", 0, big, 1327));
  /* The first 1000 bytes are readable and the last 328 are not. */
  CASE("set param whole record running off the mapping",
       sceSaveDataSetParam("/savedata0", 0, m.none - 1000, 1328));
  CASE("set param user value of 3 bytes", sceSaveDataSetParam("/savedata0", 4, big, 3));
  CASE("set param title unmapped", sceSaveDataSetParam("/savedata0", 1, m.none, 5));
  CASE("set param title of 2^63 bytes", sceSaveDataSetParam("/savedata0", 1, "t", 1ull << 63));
  CASE("set param detail of size 0", sceSaveDataSetParam("/savedata0", 3, "d", 0));
  /* Here the data is good and the size absurd; afterwards the size is a modest 32 and the data has
     just 8 bytes before the unmapped page. */
  icon_record icon = {m.rw, 0, 1ull << 63};
  CASE("icon of 2^63 bytes", sceSaveDataSaveIcon("/savedata0", &icon));
  icon.size = 32;
  icon.data = m.edge;
  CASE("icon running off the mapping", sceSaveDataSaveIcon("/savedata0", &icon));
  CASE("icon record unmapped", sceSaveDataSaveIcon("/savedata0", (icon_record *)m.none));
  CASE("icon on an unmounted point", sceSaveDataSaveIcon("/savedata5", &icon));

  /* Searches that would write past the game's arrays. */
  search_condition condition = {1, 0, 0, 0, 0, 0};
  /* Room is claimed for 2^32-1 names of 32 bytes, about 128 GiB, at an address with 8 bytes left. */
  search_result found = {0, 0, (char(*)[32])m.edge, 0xffffffffu, 0, 0, 0};
  CASE("search names running off the mapping", sceSaveDataDirNameSearch(&condition, &found));
  /* The address is 2^64-16, so even a single 32-byte name would end at 16 after wrapping. */
  found.names = (char(*)[32])as_pointer(~0ull - 15);
  CASE("search names wrapping past 2^64", sceSaveDataDirNameSearch(&condition, &found));
  found.names = 0;
  condition.pattern = (const char *)m.none;
  CASE("search pattern unmapped", sceSaveDataDirNameSearch(&condition, &found));
  condition.pattern = 0;
  CASE("search result read-only", sceSaveDataDirNameSearch(&condition, (search_result *)m.ro));

  /* Save data memory at the edges. */
  CASE("memory get before setup", sceSaveDataGetSaveDataMemory(1, big, 4, 0));
  CASE("memory setup of 0 bytes", sceSaveDataSetupSaveDataMemory(1, 0, 0));
  CASE("memory setup of 2^63 bytes", sceSaveDataSetupSaveDataMemory(1, 1ull << 63, 0));
  CASE("memory setup of ~0 bytes", sceSaveDataSetupSaveDataMemory(1, ~0ull, 0));
  CASE("memory setup parameter unmapped", sceSaveDataSetupSaveDataMemory(1, 64, m.none));
  /* This 4096-byte memory is what the offsets below are measured against. */
  CASE("normal memory setup", sceSaveDataSetupSaveDataMemory(1, 4096, 0));
  CASE("memory get negative offset", sceSaveDataGetSaveDataMemory(1, big, 4, -1));
  /* The offset is inside the memory, but 4092 + 8 is 4100, past the end. */
  CASE("memory get past the end", sceSaveDataGetSaveDataMemory(1, big, 8, 4092));
  /* 1 + (2^64-1) wraps to 0, so a check on the sum would pass; comparing the size with the room
     left after the offset does not wrap. */
  CASE("memory get offset 1 size ~0", sceSaveDataGetSaveDataMemory(1, big, ~0ull, 1));
  /* Adding 2 to the largest signed 64-bit offset overflows it. */
  CASE("memory get offset 2^63-1", sceSaveDataGetSaveDataMemory(1, big, 2, 0x7fffffffffffffffll));
  CASE("memory get into read-only memory", sceSaveDataGetSaveDataMemory(1, m.ro, 16, 0));
  CASE("memory get running off the mapping", sceSaveDataGetSaveDataMemory(1, m.edge, 16, 0));
  CASE("memory set from unmapped memory", sceSaveDataSetSaveDataMemory(1, m.none, 16, 0));
  CASE("memory set running off the mapping", sceSaveDataSetSaveDataMemory(1, m.edge, 16, 0));
  CASE("memory set wrapping past 2^64",
       sceSaveDataSetSaveDataMemory(1, as_pointer(~0ull - 7), 16, 0));
  /* An offset equal to the size with nothing to copy ends exactly at the end, not past it. */
  CASE("memory set of 0 bytes at the end", sceSaveDataSetSaveDataMemory(1, big, 0, 4096));

  delete_request gone = {1, 0, 0, (const char *)m.none};
  CASE("delete name unmapped", sceSaveDataDelete(&gone));
  gone.name = "../SAVE";
  CASE("delete name leaving the folder", sceSaveDataDelete(&gone));
  CASE("delete request running off the mapping", sceSaveDataDelete((delete_request *)m.edge));

  big[0] = 0x5a;
  CASE("normal set param", sceSaveDataSetParam("/savedata0", 1, "A title", 7));
  CASE("normal memory set", sceSaveDataSetSaveDataMemory(1, big, 4, 100));
  /* Cleared so that the byte checked below comes from the save data memory and is not left over;
     it should read 0x5a, or 90. */
  big[0] = 0;
  CASE("normal memory get", sceSaveDataGetSaveDataMemory(1, big, 4, 100));
  CASE("normal memory byte", big[0]);
  /* A large memory that the game barely uses: a change at its very end. */
  CASE("memory setup of 256 MiB", sceSaveDataSetupSaveDataMemory(1, 1ull << 28, 0));
  big[0] = 0x77;
  /* The offset is 268435452, so the four bytes end exactly at 268435456. */
  CASE("memory set at the end of 256 MiB",
       sceSaveDataSetSaveDataMemory(1, big, 4, (1ll << 28) - 4));
  big[0] = 0;
  CASE("memory get at the end of 256 MiB",
       sceSaveDataGetSaveDataMemory(1, big, 4, (1ll << 28) - 4));
  CASE("memory byte at the end of 256 MiB", big[0]);
  /* Checks that growing the memory from 4096 bytes kept its contents. The comma drops the call's
     own code; big[0] still holds 0x77 from the case above, so a failed get would show 119 and not
     90. */
  CASE("earlier memory byte kept", (sceSaveDataGetSaveDataMemory(1, big, 4, 100), big[0]));
  CASE("normal unmount", sceSaveDataUmount("/savedata0"));
  /* The mount point is gone by now, so this and the next case test a stale one. */
  CASE("unmount twice", sceSaveDataUmount("/savedata0"));
  CASE("set param after unmount", sceSaveDataSetParam("/savedata0", 1, "t", 1));
  CASE("normal terminate", sceSaveDataTerminate());
  guest_print("hostile savedata: done\n");
  exit(0);
}
