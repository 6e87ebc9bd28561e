/* A guest that reads the pad the way a game does: init, open, controller
   information, then state records while the test's injection file holds
   buttons and a stick; "check" lines say ok or FAILED. */
#include "guest.h"

int scePadInit(void);
int scePadOpen(int user, int type, int index, const void *parameter);
int scePadGetHandle(int user, int type, int index);
int scePadReadState(int handle, void *state);
int scePadRead(int handle, void *states, int count);
int scePadGetControllerInformation(int handle, void *info);
int scePadSetLightBar(int handle, const uint8_t *colour);
int scePadClose(int handle);

/* Counts failed checks; any value above zero turns the last line into FAILED and the exit status
   into 1. */
static int failures;

/* Reports and carries on, so one failure does not hide the results after it. */
static void check(int ok, const char *what) {
  if (!ok) failures++;
  guest_print(ok ? "ok " : "FAILED ");
  guest_print(what);
  guest_print("\n");
}

static uint8_t records[3][120];

GUEST_EXPORT void _start(void *args, guest_exit_fn on_exit) {
  _init_env();
  /* Has to come before scePadInit, as it expects the error for a pad library not yet started. */
  check(scePadOpen(1, 0, 0, 0) == (int)0x80920005, "open before init");
  check(scePadInit() == 0, "init");
  int pad = scePadOpen(1, 0, 0, 0);
  check(pad == 1, "open");
  check(scePadOpen(1, 0, 0, 0) == (int)0x80920004, "second open refused");
  check(scePadGetHandle(1, 0, 0) == 1, "handle");
  uint8_t info[28];
  /* Bytes 4 and 5 hold the width, low byte first: 0x80 + 7 * 256 = 1920. */
  check(scePadGetControllerInformation(pad, info) == 0 && info[4] == 0x80 && info[5] == 7 &&
            info[12] == 1,
        "controller information (1920 wide, connected)");
  const uint8_t colour[4] = {255, 0, 0, 0};
  check(scePadSetLightBar(pad, colour) == 0, "light bar");
  /* The injection file holds "cross r2 lx=0". */
  check(scePadReadState(pad, records[0]) == 0, "read state");
  uint32_t buttons;
  /* Copied out because the record is a plain byte array with no promised alignment for a 32-bit
     read. The expected 0x4200 is two bits, 0x4000 and 0x0200, for the two injected buttons. */
  memcpy(&buttons, records[0], 4);
  check(buttons == 0x4200, "injected buttons");
  /* lx=0 pulls byte 4 to 0, while byte 5, which the injection leaves alone, stays at the middle
     value 128. */
  check(records[0][4] == 0 && records[0][5] == 128 && records[0][9] == 255,
        "injected stick, R2 255");
  check(records[0][76] == 1, "connected");
  /* 0xcd differs from the 1 that marks a connected pad, so a record the read did not touch can be
     recognised. */
  memset(records, 0xcd, sizeof records);
  check(scePadRead(pad, records, 65) == (int)0x80920001, "65 records refused");
  /* Room for three is offered but one is returned, and the second record must keep its filler. */
  check(scePadRead(pad, records, 3) == 1 && records[0][76] == 1 && records[1][76] == 0xcd,
        "read fills one record");
  check(scePadClose(pad) == 0, "close");
  /* Reuses the old handle on purpose, so it must follow the close. */
  check(scePadReadState(pad, records[0]) == (int)0x80920003, "closed pad refused");
  guest_print(failures ? "pad guest: FAILED\n" : "pad guest: all ok\n");
  on_exit();
  exit(failures ? 1 : 0);
}
