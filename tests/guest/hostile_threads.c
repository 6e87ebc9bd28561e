/* Threads, keys and once with pointers the game may not use that way, and a
   thread handle after its join: every case answers a code, then a thread
   still starts and joins. */
#include "hostile.h"

/* Calls the thread, attribute, key and once functions with bad addresses, bad handles and
   out-of-range values, and reports a code for each call. A thread is then joined and its old
   handle tried again with several calls. The run ends with a plain pass through the same
   functions, where a value sent into a thread has to come back through the join. */
typedef struct guest_attr *ScePthreadAttr;
typedef struct guest_thread *ScePthread;
typedef void *(*entry_fn)(void *);

int scePthreadAttrInit(ScePthreadAttr *attr);
int scePthreadAttrDestroy(ScePthreadAttr *attr);
int scePthreadAttrSetdetachstate(ScePthreadAttr *attr, int state);
int scePthreadCreate(ScePthread *thread, const ScePthreadAttr *attr, entry_fn entry, void *argument,
                     const char *name);
int scePthreadJoin(ScePthread thread, void **value);
int scePthreadSetprio(ScePthread thread, int priority);
int scePthreadGetprio(ScePthread thread, int *priority);
int scePthreadRename(ScePthread thread, const char *name);
ScePthread scePthreadSelf(void);
int scePthreadKeyCreate(int *key, void (*destructor)(void *));
int scePthreadOnce(int *control, void (*function)(void));
int scePthreadDetach(ScePthread thread);
int scePthreadAttrSetstacksize(ScePthreadAttr *attr, uint64_t size);
int scePthreadSetspecific(int key, const void *value);
void *scePthreadGetspecific(int key);
int scePthreadKeyDelete(int key);

/* Hands its argument back, so a known number can be followed through create and join. */
static void *entry(void *argument) { return argument; }
static void once_function(void) {}

GUEST_EXPORT void _start(void *args, guest_exit_fn on_exit) {
  hostile_memory m;
  if (hostile_setup(&m) != 0) guest_raw_exit(3);
  CASE("attribute init out read-only", scePthreadAttrInit((ScePthreadAttr *)m.ro));
  CASE("attribute init out unmapped", scePthreadAttrInit((ScePthreadAttr *)m.none));
  /* The address of the slot is what is bad here, so the call fails before there is any handle to
     judge. */
  CASE("attribute handle unmapped", scePthreadAttrSetdetachstate((ScePthreadAttr *)m.none, 1));
  CASE("attribute handle garbage",
       scePthreadAttrSetdetachstate((ScePthreadAttr *)as_pointer(GARBAGE), 1));
  CASE("create out read-only", scePthreadCreate((ScePthread *)m.ro, 0, entry, 0, "t"));
  CASE("create out unmapped", scePthreadCreate((ScePthread *)m.none, 0, entry, 0, "t"));
  ScePthread thread = 0;
  CASE("create name unmapped", scePthreadCreate(&thread, 0, entry, 0, (const char *)m.none));
  /* Together with the loop below, this fills the mapping's last eight bytes without a zero, so the
     name has no end before the unmapped page. */
  m.edge[0] = 'x';
  for (int i = 1; i < 8; i++) m.edge[i] = 'y';
  CASE("create name running off the mapping",
       scePthreadCreate(&thread, 0, entry, 0, (const char *)m.edge));
  CASE("rename name unmapped", scePthreadRename(scePthreadSelf(), (const char *)m.none));
  CASE("rename garbage thread", scePthreadRename((ScePthread)as_pointer(GARBAGE), "x"));
  CASE("getprio out read-only", scePthreadGetprio(scePthreadSelf(), (int *)m.ro));
  CASE("key create out read-only", scePthreadKeyCreate((int *)m.ro, 0));
  CASE("once control read-only", scePthreadOnce((int *)m.ro, once_function));
  CASE("once control unmapped", scePthreadOnce((int *)m.none, once_function));
  /* The control is ordinary writable memory and only its value is odd; the normal case further
     down starts from 0. */
  int garbage_control = 7;
  CASE("once control garbage", scePthreadOnce(&garbage_control, once_function));

  /* A joined thread is gone: its handle names no thread. */
  ScePthread joined = 0;
  CASE("normal create", scePthreadCreate(&joined, 0, entry, 0, "joined"));
  /* A null value pointer means the thread's result is not wanted. */
  CASE("normal join", scePthreadJoin(joined, 0));
  /* The join got the handle by value and could not clear this variable, so the calls below still
     pass the old handle. */
  CASE("setprio after join", scePthreadSetprio(joined, 700));
  CASE("rename after join", scePthreadRename(joined, "gone"));
  CASE("join twice", scePthreadJoin(joined, 0));
  CASE("detach after join", scePthreadDetach(joined));
  /* A thread waiting for its own end would never wake, so this has to be refused at once. */
  CASE("join self", scePthreadJoin(scePthreadSelf(), 0));
  CASE("join garbage thread", scePthreadJoin((ScePthread)as_pointer(GARBAGE), 0));
  CASE("detach garbage thread", scePthreadDetach((ScePthread)as_pointer(GARBAGE)));
  /* The two keys sit just below the valid range and at the top of int, so a lookup that checks
     only one side lets one of them through. */
  CASE("setspecific key -1", scePthreadSetspecific(-1, m.rw));
  CASE("setspecific key 2^31-1", scePthreadSetspecific(0x7fffffff, m.rw));
  /* This call returns the stored pointer and not a code, so it is reported at full width. */
  CASE64("getspecific key 2^31-1", scePthreadGetspecific(0x7fffffff));
  CASE("key delete -1", scePthreadKeyDelete(-1));
  ScePthreadAttr sized = 0;
  CASE("attribute init for sizes", scePthreadAttrInit(&sized));
  /* ~0 is 2^64 - 1; rounding it up to a whole page would wrap to 0. */
  CASE("stack size ~0", scePthreadAttrSetstacksize(&sized, ~0ull));
  CASE("stack size 0", scePthreadAttrSetstacksize(&sized, 0));
  CASE("attribute destroy for sizes", scePthreadAttrDestroy(&sized));
  /* Unlike the thread handle, the attribute is passed by slot address, so this sees whatever the
     first destroy left in the slot. */
  CASE("attribute destroy twice", scePthreadAttrDestroy(&sized));

  /* The family still serves the game. */
  ScePthreadAttr attr = 0;
  void *value = 0;
  CASE("normal attribute init", scePthreadAttrInit(&attr));
  /* The number 7 travels as a pointer, is returned by entry, and should be reported as 7 after the
     join. */
  CASE("normal create with attribute", scePthreadCreate(&thread, &attr, entry, (void *)7, "ok"));
  CASE("normal join with value", scePthreadJoin(thread, &value));
  CASE64("normal thread value", value);
  CASE("normal attribute destroy", scePthreadAttrDestroy(&attr));
  int control = 0, key = 0;
  CASE("normal once", scePthreadOnce(&control, once_function));
  CASE("normal key create", scePthreadKeyCreate(&key, 0));
  CASE("normal rename", scePthreadRename(scePthreadSelf(), "main guest"));
  guest_print("hostile threads: done\n");
  exit(0);
}
