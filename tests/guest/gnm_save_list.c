/* The save-data dialog's list reaching the graphics library's menu with
   what a hostile game may hand it: item names that are invalid UTF-8, that
   run on for 64 KiB without an end, a count of 2^31 - 1 over a short name
   table, a count of 0 and a missing table; and a text dialog whose buffer
   holds 0 characters. While the list is open the guest flips frames, so the
   overlay draws it. The status is the number of failed checks. */
#include "gpu_guest.h"

int sceSaveDataDialogInitialize(void);
int sceSaveDataDialogOpen(const void *parameter);
int sceSaveDataDialogGetStatus(void);
int sceSaveDataDialogTerminate(void);
int sceImeDialogInit(const void *parameter);
int sceImeDialogTerm(void);

enum { kWidth = 320, kHeight = 180, kNameBytes = 32 };

static int open_list(void *names, uint32_t count) {
  uint8_t items[40] = {0};
  uint8_t parameter[120] = {0};
  *(int32_t *)(parameter + 52) = 1; /* list mode */
  *(void **)(parameter + 72) = items;
  *(void **)(items + 16) = names;
  *(uint32_t *)(items + 24) = count;
  return sceSaveDataDialogOpen(parameter);
}

GUEST_EXPORT void _start(void *args, guest_exit_fn exit_callback) {
  (void)args;
  (void)exit_callback;
  void *memory = 0;
  check("map memory", sceKernelMapFlexibleMemory(&memory, 0x100000, 0x33, 0) == 0);
  memset(memory, 40, kWidth * kHeight * 4);
  /* 64 KiB of 'A' with no end, then three names: plain, invalid UTF-8, and
     one that is all bytes of 0xff. */
  void *block = 0;
  check("map names", sceKernelMapFlexibleMemory(&block, 0x20000, 0x33, 0) == 0);
  char *text = (char *)block;
  memset(text, 'A', 0x10000);
  char *table = text + 0x10000;
  memset(table, 0, 3 * kNameBytes);
  memcpy(table, "SAVE0000", 9);
  memcpy(table + kNameBytes, "\xff\xfe\xc3(\xe2\x28\xa1", 8);
  memset(table + 2 * kNameBytes, 0xff, kNameBytes - 1);

  int64_t queue = 0;
  check("create queue", sceKernelCreateEqueue(&queue, "save list") == 0);
  check("open video", sceVideoOutOpen(255, 0, 0, 0) == 1);
  BufferAttribute attribute;
  sceVideoOutSetBufferAttribute(&attribute, 0x80000000u, 1, 0, kWidth, kHeight, kWidth);
  void *buffers[1] = {memory};
  check("register", sceVideoOutRegisterBuffers(1, 0, buffers, 1, &attribute) == 0);
  check("add flip event", sceVideoOutAddFlipEvent(queue, 1, 0) == 0);

  check("dialog init", sceSaveDataDialogInitialize() == 0);
  check("missing table", open_list(0, 0x7fffffffu) == 0);
  check("count 0", open_list(table, 0) == 0);
  check("names without an end", open_list(text, 0x7fffffffu) == 0);
  check("hostile names", open_list(table, 0x7fffffffu) == 0);
  guest_print("list open\n");
  for (uint32_t flips = 0; flips < 20; flips++) {
    Event event;
    int count = 0;
    if (sceVideoOutSubmitFlip(1, 0, 1, flips) != 0 ||
        wait_gpu_events(queue, &event, 1, &count) != 0 || count != 1) {
      check("flip", 0);
      break;
    }
  }
  check("list still running", sceSaveDataDialogGetStatus() == 2);
  sceSaveDataDialogTerminate();

  /* A text dialog whose buffer holds 0 characters. */
  uint16_t buffer[4] = {0x41, 0x41, 0x41, 0x41};
  uint8_t ime[80] = {0};
  *(uint32_t *)(ime + 36) = 0;
  *(void **)(ime + 40) = buffer;
  const int ime_result = sceImeDialogInit(ime);
  guest_print_hex("text dialog: ", (uint64_t)(int64_t)ime_result);
  sceImeDialogTerm();
  guest_print("done\n");
  exit(failures);
}
