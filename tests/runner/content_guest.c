/* A guest that loads system modules and asks AppContent for its parameters
   through its imports; "check" lines say ok or FAILED. With an argument-less
   run (no content profile) the first AppContent load stops the runner. */
#include "guest.h"

int sceSysmoduleLoadModule(uint16_t id);
int sceSysmoduleIsLoaded(uint16_t id);
int sceSysmoduleUnloadModule(uint16_t id);
int sceAppContentInitialize(const void *init, void *boot);
int sceAppContentAppParamGetInt(uint32_t id, int32_t *value);
int sceAppContentGetAddcontInfoList(uint32_t label, void *list, uint32_t size, uint32_t *count);
int sceAppContentGetAddcontInfo(uint32_t label, const void *entitlement, void *info);

/* Picks the closing line; a failed check does not end the run, so one run shows them all. */
static int failures;

/* The host test searches the output for "FAILED", so that word must not appear in a passing line. */
static void check(int ok, const char *what) {
  if (!ok) failures++;
  guest_print(ok ? "ok " : "FAILED ");
  guest_print(what);
  guest_print("\n");
}

GUEST_EXPORT void _start(void *args, guest_exit_fn on_exit) {
  _init_env();
  check(sceSysmoduleIsLoaded(0x80) == (int)0x805A1001, "never loaded");
  check(sceSysmoduleLoadModule(0) == (int)0x805A1000, "module id 0");
  check(sceSysmoduleLoadModule(0x80) == 0, "load a module");
  check(sceSysmoduleIsLoaded(0x80) == 0, "loaded");
  /* && runs the two unloads in order: the first succeeds, the second finds the module no longer
     loaded. */
  check(sceSysmoduleUnloadModule(0x80) == 0 && sceSysmoduleUnloadModule(0x80) == (int)0x805A1001,
        "unload once only");

  /* Two loads take two references, so it takes the two unloads further down to end AppContent. */
  check(sceSysmoduleLoadModule(180) == 0 && sceSysmoduleLoadModule(180) == 0, "AppContent twice");
  unsigned char init[32] = {0}, boot[40];
  /* Filled with 0xAA so that the zeros found later must come from the call. */
  for (int i = 0; i < 40; i++) boot[i] = 0xAA;
  check(sceAppContentInitialize(0, boot) == (int)0x80D90002, "null init parameter");
  /* The last of the 32 bytes, so a check of the first few would miss it. */
  init[31] = 1;
  check(sceAppContentInitialize(init, boot) == (int)0x80D90002, "non-zero init parameter");
  init[31] = 0;
  check(sceAppContentInitialize(init, boot) == 0, "initialize");
  int zero = 1;
  for (int i = 0; i < 40; i++) zero &= boot[i] == 0;
  check(zero, "boot parameter zeroed");
  check(sceAppContentInitialize(init, boot) == (int)0x80D90003, "initialized twice");
  int32_t value = 0;
  /* 3 and -7 are the first and last values of the profile the host test writes; the guest passes
     only with that profile. */
  check(sceAppContentAppParamGetInt(0, &value) == 0 && value == 3, "parameter 0");
  check(sceAppContentAppParamGetInt(4, &value) == 0 && value == -7, "parameter 4");
  check(sceAppContentAppParamGetInt(5, &value) == (int)0x80D90002, "parameter 5");
  /* Address 16 does not belong to the guest; the answer must be a code, not a fault. */
  check(sceAppContentAppParamGetInt(1, (int32_t *)16) == (int)0x80D90002, "unowned out");
  unsigned char entitlement[16] = {0}, info[64];
  check(sceAppContentGetAddcontInfo(0, entitlement, info) == (int)0x80D90007, "no add-on");
  check(sceAppContentGetAddcontInfo(0, 0, info) == (int)0x80D90002, "null label");
  /* Starts at 9 so that the 0 must have been written. */
  uint32_t count = 9;
  check(sceAppContentGetAddcontInfoList(0, 0, 0, &count) == 0 && count == 0, "no add-ons");
  check(sceAppContentGetAddcontInfoList(0, 0, 0, 0) == (int)0x80D90002, "nowhere to answer");
  check(sceSysmoduleUnloadModule(180) == 0, "unload AppContent once");
  /* One reference is left, so the initialized state must survive the first unload. */
  check(sceAppContentAppParamGetInt(0, &value) == 0, "still initialized");
  check(sceSysmoduleUnloadModule(180) == 0, "unload AppContent again");
  /* The last reference was dropped above, so this load starts without the earlier initialization. */
  check(sceSysmoduleLoadModule(180) == 0, "load AppContent again");
  guest_print(failures ? "content guest: FAILED\n" : "content guest: all ok\n");
  /* Not initialized any more: this query stops the runner. */
  sceAppContentAppParamGetInt(0, &value);
  /* Reached only if the query returned; the word FAILED then fails the host test although "all ok"
     is already printed. */
  guest_print("content guest: FAILED to stop\n");
  exit(0);
}
