/* Services and the clock writing into memory the game may not write: each
   call answers its library's code, then writes into the game's own stack. */
#include "hostile.h"

int sceUserServiceGetInitialUser(int32_t *user);
int sceUserServiceGetUserName(int32_t user, char *name, uint64_t size);
int sceSystemServiceParamGetInt(int32_t id, int32_t *value);
int sceRtcGetCurrentTick(uint64_t *tick);
int scePadInit(void);
int scePadOpen(int32_t user, int32_t type, int32_t index, const void *parameter);
int scePadClose(int32_t handle);
int scePadReadState(int32_t handle, void *record);
int scePadRead(int32_t handle, void *records, int32_t count);
int scePadGetControllerInformation(int32_t handle, void *out);
int scePadSetLightBar(int32_t handle, const uint8_t *colour);
int scePadSetVibration(int32_t handle, const uint8_t *motors);
int sceAudioOutInit(void);
int sceAudioOutOpen(int32_t user, int32_t type, int32_t index, uint32_t length, uint32_t frequency,
                    uint32_t parameter);
int sceAudioOutClose(int32_t handle);
int sceAudioOutOutput(int32_t handle, const void *data);
int sceAudioOutOutputs(const void *entries, uint32_t count);
int sceAudioOutSetVolume(int32_t handle, uint32_t mask, const int32_t *volumes);
int sceAudioOutGetPortState(int32_t handle, void *record);
int sceMsgDialogInitialize(void);
int sceMsgDialogOpen(const void *parameter);
int sceMsgDialogGetResult(void *out);
int sceMsgDialogTerminate(void);
int sceSaveDataDialogInitialize(void);
int sceSaveDataDialogOpen(const void *parameter);
int sceSaveDataDialogGetResult(void *out);
int sceSaveDataDialogTerminate(void);
int sceImeDialogInit(const void *parameter);
int sceImeDialogGetResult(int32_t *out);
int sceImeDialogTerm(void);

/* General writable memory for the good side of a case: pad records, audio entries, dialog
   parameters and results all share it. */
static uint8_t record[256];
/* 256 matches the length the ports below are opened with, at two 16-bit values each; the samples
   stay zero. */
static int16_t samples[256 * 2];

/* Libraries with handles or dialogs are taken through their real order of init, open, use and
   close, with the bad calls placed in between, so that a refusal comes from the bad argument and
   not from a missing init. */
GUEST_EXPORT void _start(void *args, guest_exit_fn on_exit) {
  hostile_memory m;
  if (hostile_setup(&m) != 0) guest_raw_exit(3);
  CASE("initial user out read-only", sceUserServiceGetInitialUser((int32_t *)m.ro));
  CASE("initial user out unmapped", sceUserServiceGetInitialUser((int32_t *)m.none));
  /* The size claims 64 bytes, but 4 are left before the unmapped page. */
  CASE("user name running off the mapping", sceUserServiceGetUserName(1, (char *)m.edge + 4, 64));
  CASE("system parameter out read-only", sceSystemServiceParamGetInt(1, (int32_t *)m.ro));
  CASE("current tick out read-only", sceRtcGetCurrentTick((uint64_t *)m.ro));
  /* Half of the 8-byte tick fits before the unmapped page, so a check of the first byte alone
     would let the write fault. */
  CASE("current tick out running off the mapping", sceRtcGetCurrentTick((uint64_t *)(m.edge + 4)));

  /* The pad: handles that are garbage or closed, records the game may not
     write, counts out of range. */
  CASE("pad read before init", scePadReadState(1, record));
  CASE("pad init", scePadInit());
  CASE("pad open user -5", scePadOpen(-5, 0, 0, 0));
  CASE("pad open index 2^31-1", scePadOpen(1, 0, 0x7fffffff, 0));
  /* Opened outside a case because the calls below need the handle. The next case then shows the
     handle itself, or the negative code if the open failed. */
  int32_t pad = scePadOpen(1, 0, 0, 0);
  CASE("pad open", pad);
  CASE("pad read state garbage handle", scePadReadState(0x41414141, record));
  CASE("pad read state out read-only", scePadReadState(pad, m.ro));
  CASE("pad read state out running off the mapping", scePadReadState(pad, m.edge));
  CASE("pad read count -1", scePadRead(pad, record, -1));
  CASE("pad read count 65", scePadRead(pad, record, 65));
  /* 64 is one below the count refused just before, which leaves the address as the thing at fault. */
  CASE("pad read records unmapped", scePadRead(pad, m.none, 64));
  CASE("pad information out read-only", scePadGetControllerInformation(pad, m.ro));
  CASE("pad light bar colour unmapped", scePadSetLightBar(pad, m.none));
  /* One byte is readable, so the first motor value can be read and the second cannot. */
  CASE("pad vibration running off the mapping", scePadSetVibration(pad, m.none - 1));
  CASE("pad close", scePadClose(pad));
  /* The variable still holds the closed handle, which is what this case and the next one test. */
  CASE("pad read state after close", scePadReadState(pad, record));
  CASE("pad close twice", scePadClose(pad));
  CASE("normal pad open again", scePadOpen(1, 0, 0, 0));
  /* Reads through the handle from the first open, not the one just returned, so it depends on the
     reopened pad getting the same number. */
  CASE("normal pad read state", scePadReadState(pad, record));

  /* Audio ports: handles that are garbage, closed or reused, buffers and
     records the game may not use that way. */
  CASE("audio init", sceAudioOutInit());
  CASE("audio open length 0", sceAudioOutOpen(1, 0, 0, 0, 48000, 1));
  /* 0xffffff00 is a multiple of 256, so a check on the step alone accepts it, and turning it into
     a byte count in 32 bits would wrap. */
  CASE("audio open length 2^32-256", sceAudioOutOpen(1, 0, 0, 0xffffff00u, 48000, 1));
  CASE("audio open format 0xff", sceAudioOutOpen(1, 0, 0, 256, 48000, 0xff));
  CASE("audio open type -1", sceAudioOutOpen(1, -1, 0, 256, 48000, 1));
  /* The cases down to the double close use this port. If the open is refused, they receive the
     negative code as their handle. */
  int32_t port = sceAudioOutOpen(-5, 0, 0, 256, 48000, 1);
  /* Turns a valid handle into 0 so that the result does not depend on how handles are numbered,
     while an error code is kept. */
  CASE("audio open user -5", port < 0 ? port : 0);
  CASE("audio output garbage handle", sceAudioOutOutput(0x41414141, samples));
  CASE("audio output buffer unmapped", sceAudioOutOutput(port, m.none));
  CASE("audio output buffer running off the mapping", sceAudioOutOutput(port, m.edge));
  /* Output reads the samples and has no need to write them, so a read-only page is a fair source,
     unlike for the out records. */
  CASE("audio output buffer read-only", sceAudioOutOutput(port, m.ro));
  CASE("audio outputs count 0", sceAudioOutOutputs(record, 0));
  CASE("audio outputs count 2^32-1", sceAudioOutOutputs(record, ~0u));
  CASE("audio outputs entries running off the mapping", sceAudioOutOutputs(m.edge, 2));
  for (int i = 0; i < 8; i++) m.edge[i] = 0; /* two volumes of 0, then the unmapped page */
  /* The mask has eight bits set, so eight 32-bit volumes, 32 bytes, would be read where 8 are
     mapped. */
  CASE("audio volume array running off the mapping",
       sceAudioOutSetVolume(port, 0xff, (int32_t *)m.edge));
  /* The mask asks for one volume and the array holds one, so the negative value is what is tested. */
  CASE("audio volume -1", sceAudioOutSetVolume(port, 1, (const int32_t[]){-1}));
  CASE("audio state out read-only", sceAudioOutGetPortState(port, m.ro));
  CASE("audio close", sceAudioOutClose(port));
  CASE("audio output after close", sceAudioOutOutput(port, samples));
  CASE("audio close twice", sceAudioOutClose(port));
  /* A fresh port, since the old one has been closed twice; it shows that the failed calls did not
     use up or spoil the ports. */
  int32_t port2 = sceAudioOutOpen(1, 0, 0, 256, 48000, 1);
  CASE("normal audio open", port2 < 0 ? port2 : 0);
  CASE("normal audio output", sceAudioOutOutput(port2, samples));
  CASE("normal audio close", sceAudioOutClose(port2));

  /* Dialogs: parameter records and result records at bad addresses. */
  CASE("msg dialog init", sceMsgDialogInitialize());
  CASE("msg dialog open parameter unmapped", sceMsgDialogOpen(m.none));
  CASE("msg dialog open parameter running off the mapping", sceMsgDialogOpen(m.edge));
  CASE("msg dialog open", sceMsgDialogOpen(record));
  CASE("msg dialog result read-only", sceMsgDialogGetResult(m.ro));
  CASE("normal msg dialog result", sceMsgDialogGetResult(record));
  CASE("msg dialog terminate", sceMsgDialogTerminate());
  CASE("msg dialog terminate twice", sceMsgDialogTerminate());
  CASE("save dialog init", sceSaveDataDialogInitialize());
  /* The dialog records are plain bytes filled in by offset. Offset 72 of the parameter points to
     the items; in the items, offset 16 points to the names and offset 24 holds their count. The
     parameter and the items are readable here, so the bad address shows only after following both
     pointers. */
  uint8_t save_items[40] = {0};
  uint8_t save_parameter[120] = {0};
  *(void **)(save_parameter + 72) = save_items;
  *(void **)(save_items + 16) = m.edge; /* names running off the mapping */
  *(uint32_t *)(save_items + 24) = 0xffffffffu;
  CASE("save dialog names running off the mapping", sceSaveDataDialogOpen(save_parameter));
  *(void **)(save_parameter + 72) = m.none;
  CASE("save dialog items unmapped", sceSaveDataDialogOpen(save_parameter));
  *(void **)(save_parameter + 72) = 0;
  /* With a null items pointer there is nothing further to follow, so the dialog can open for the
     result cases below. */
  CASE("save dialog open", sceSaveDataDialogOpen(save_parameter));
  /* The record itself is writable; the name buffer it points to at offset 16 is the bad part.
     Checking the outer record alone would miss it. */
  uint8_t save_result[40] = {0};
  *(void **)(save_result + 16) = m.ro;
  CASE("save dialog result name buffer read-only", sceSaveDataDialogGetResult(save_result));
  *(void **)(save_result + 16) = m.edge;
  CASE("save dialog result name buffer running off the mapping",
       sceSaveDataDialogGetResult(save_result));
  *(void **)(save_result + 16) = 0;
  /* The name pointer is null again, so the record can be filled without a name buffer. */
  CASE("normal save dialog result", sceSaveDataDialogGetResult(save_result));
  CASE("save dialog terminate", sceSaveDataDialogTerminate());
  /* Offset 36 holds the greatest text length, here 2^32-1 units, and offset 40 the text buffer. */
  uint8_t ime[80] = {0};
  *(uint32_t *)(ime + 36) = 0xffffffffu;
  *(void **)(ime + 40) = m.ro;
  CASE("text entry buffer read-only", sceImeDialogInit(ime));
  CASE("text entry result read-only", sceImeDialogGetResult((int32_t *)m.ro));
  CASE("text entry term", sceImeDialogTerm());
  *(void **)(ime + 40) = m.edge;
  *(void **)(ime + 72) = m.edge;
  /* The buffer starts in mapped memory, but 8 bytes are far less than the length claims. */
  CASE("text entry buffer of 2^32-1 units at the edge", sceImeDialogInit(ime));
  CASE("text entry result", sceImeDialogGetResult((int32_t *)record));
  CASE("text entry term again", sceImeDialogTerm());
  *(void **)(ime + 40) = m.none;
  CASE("text entry buffer unmapped", sceImeDialogInit(ime));

  /* Start values that differ from a real answer, so that an out value left unwritten can be told
     apart. */
  int32_t user = 0, language = -1;
  uint64_t tick = 0;
  char name[32];
  CASE("normal initial user", sceUserServiceGetInitialUser(&user));
  /* Shows the user id itself, so it must follow the call that fills it. */
  CASE("normal user", user);
  CASE("normal user name", sceUserServiceGetUserName(1, name, sizeof name));
  CASE("normal system parameter", sceSystemServiceParamGetInt(1, &language));
  CASE("normal current tick", sceRtcGetCurrentTick(&tick));
  /* The tick began at 0, so any other value shows that the call wrote it. */
  CASE("normal tick is set", tick != 0 ? 0 : 1);
  guest_print("hostile services: done\n");
  exit(0);
}
