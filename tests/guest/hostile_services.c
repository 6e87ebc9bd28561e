/* Services and the clock writing into memory the game may not write: each
   call answers its library's code, then writes into the game's own stack. */
#include "hostile.h"

int sceUserServiceGetInitialUser(int32_t *user);
int sceUserServiceGetUserName(int32_t user, char *name, uint64_t size);
int sceSystemServiceParamGetInt(int32_t id, int32_t *value);
int sceRtcGetCurrentTick(uint64_t *tick);

GUEST_EXPORT void _start(void *args, guest_exit_fn on_exit) {
  hostile_memory m;
  if (hostile_setup(&m) != 0) guest_raw_exit(3);
  CASE("initial user out read-only", sceUserServiceGetInitialUser((int32_t *)m.ro));
  CASE("initial user out unmapped", sceUserServiceGetInitialUser((int32_t *)m.none));
  CASE("user name running off the mapping", sceUserServiceGetUserName(1, (char *)m.edge + 4, 64));
  CASE("system parameter out read-only", sceSystemServiceParamGetInt(1, (int32_t *)m.ro));
  CASE("current tick out read-only", sceRtcGetCurrentTick((uint64_t *)m.ro));
  CASE("current tick out running off the mapping", sceRtcGetCurrentTick((uint64_t *)(m.edge + 4)));

  int32_t user = 0, language = -1;
  uint64_t tick = 0;
  char name[32];
  CASE("normal initial user", sceUserServiceGetInitialUser(&user));
  CASE("normal user", user);
  CASE("normal user name", sceUserServiceGetUserName(1, name, sizeof name));
  CASE("normal system parameter", sceSystemServiceParamGetInt(1, &language));
  CASE("normal current tick", sceRtcGetCurrentTick(&tick));
  CASE("normal tick is set", tick != 0 ? 0 : 1);
  guest_print("hostile services: done\n");
  exit(0);
}
