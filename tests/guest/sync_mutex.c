/* Mutexes and condition variables seen from the game's side: eight threads
   count under a statically initialised mutex, a condition wait gives up a
   recursive mutex held three times, and the error codes of a few misuses.
   Only the main thread prints, one line per check. */
#include "guest.h"

/* Exercises mutexes and a condition variable in three stages, each leaving its evidence in printed
   result codes. Contending threads first increment a shared counter, and the total shows whether
   any update was lost. The main thread then waits on a condition while holding a recursive mutex
   several levels deep, and a helper can only signal once all of them are released. Last come
   timeouts, destruction and misuse, where each call depends on the state left by the one before,
   so their order matters. */
typedef struct guest_thread *ScePthread;
typedef uintptr_t ScePthreadMutex; /* one pointer-sized slot */
typedef uintptr_t ScePthreadCond;
typedef int32_t *ScePthreadMutexattr;
typedef void *(*entry_fn)(void *);

int scePthreadCreate(ScePthread *thread, const void *attr, entry_fn entry, void *argument,
                     const char *name);
int scePthreadJoin(ScePthread thread, void **value);
int scePthreadMutexattrInit(ScePthreadMutexattr *attr);
int scePthreadMutexattrSettype(ScePthreadMutexattr *attr, int type);
int scePthreadMutexattrDestroy(ScePthreadMutexattr *attr);
int scePthreadMutexInit(ScePthreadMutex *mutex, const ScePthreadMutexattr *attr, const char *name);
int scePthreadMutexLock(ScePthreadMutex *mutex);
int scePthreadMutexTrylock(ScePthreadMutex *mutex);
int scePthreadMutexUnlock(ScePthreadMutex *mutex);
int scePthreadMutexDestroy(ScePthreadMutex *mutex);
int scePthreadCondInit(ScePthreadCond *cond, const void *attr, const char *name);
int scePthreadCondTimedwait(ScePthreadCond *cond, ScePthreadMutex *mutex, unsigned microseconds);
int scePthreadCondSignal(ScePthreadCond *cond);
int scePthreadCondDestroy(ScePthreadCond *cond);
int pthread_mutex_lock(ScePthreadMutex *mutex);
int pthread_mutex_trylock(ScePthreadMutex *mutex);
int pthread_mutex_unlock(ScePthreadMutex *mutex);

static ScePthreadMutex counter_mutex; /* static initialiser: 0 */
/* Volatile forces a real load and store on each pass but does not make the increment atomic; only
   counter_mutex prevents lost updates, and a lost one shows as a lower total. */
static volatile uint64_t counter;

/* Returns 1 when a lock fails and 0 otherwise, so adding up the joined values counts the failed
   threads. */
static void *count(void *argument) {
  for (int i = 0; i < 100000; i++) {
    if (scePthreadMutexLock(&counter_mutex) != 0) return (void *)1;
    counter = counter + 1;
    scePthreadMutexUnlock(&counter_mutex);
  }
  return 0;
}

static ScePthreadMutex recursive;
static ScePthreadCond cond;
static volatile int signalled;

static void *signaller(void *argument) {
  scePthreadMutexLock(&recursive); /* free only if the waiter gave up all three levels */
  /* Set under the mutex and before the signal: the main thread tests it while holding the same
     mutex, so it cannot miss the change. */
  signalled = 1;
  scePthreadCondSignal(&cond);
  scePthreadMutexUnlock(&recursive);
  return 0;
}

/* Needs a thread of its own, because the caller holds the mutex and the check is about another
   thread's attempt. The code travels back as the join value. */
static void *posix_trylock(void *argument) {
  return (void *)(long)pthread_mutex_trylock((ScePthreadMutex *)argument);
}

/* The cast through unsigned stops sign extension: 0x80020010 is negative as an int and would
   otherwise print as 0xffffffff80020010. */
static void print_result(const char *label, int result) {
  guest_print_hex(label, (uint64_t)(unsigned)result);
}

GUEST_EXPORT void _start(void *args, guest_exit_fn on_exit) {
  ScePthread threads[8];
  for (int t = 0; t < 8; t++) scePthreadCreate(&threads[t], 0, count, 0, "counter");
  uint64_t failed = 0;
  /* All threads are joined before the counter is read, so the total is final. */
  for (int t = 0; t < 8; t++) {
    void *value = 0;
    scePthreadJoin(threads[t], &value);
    failed += (uint64_t)value;
  }
  guest_print_hex("count ", counter);
  guest_print_hex("failed threads ", failed);

  ScePthreadMutexattr attr;
  scePthreadMutexattrInit(&attr);
  scePthreadMutexattrSettype(&attr, 2);
  scePthreadMutexInit(&recursive, &attr, "recursive");
  scePthreadMutexattrDestroy(&attr);
  scePthreadCondInit(&cond, 0, "cond");
  for (int i = 0; i < 3; i++) scePthreadMutexLock(&recursive);
  ScePthread helper;
  /* The mutex is already held three deep here, so the helper cannot set `signalled` before the
     wait below releases it. */
  scePthreadCreate(&helper, 0, signaller, 0, "signaller");
  /* A return of 0 without `signalled` waits again, and any error ends the loop. The limit of 300
     seconds starts afresh with each wait. */
  int waited = 0;
  /* Bounded far beyond any run: the signaller may start late on a busy
     machine. */
  while (!signalled && waited == 0) waited = scePthreadCondTimedwait(&cond, &recursive, 300000000);
  /* Once the wait has returned with `signalled` set, the helper has already released the mutex, so
     joining it while holding the mutex cannot deadlock. */
  scePthreadJoin(helper, 0);
  print_result("recursive wait: ", waited);
  /* Three successful unlocks show that the wait restored the full depth; the fourth, below, must
     be refused. */
  for (int i = 0; i < 3; i++) print_result("unlock: ", scePthreadMutexUnlock(&recursive));
  print_result("unlock once more: ", scePthreadMutexUnlock(&recursive));

  scePthreadMutexLock(&recursive);
  /* Nobody signals, so this runs out after 1,000 microseconds. The mutex is held again afterwards,
     which is why the destroy that follows is refused. */
  print_result("timed wait: ", scePthreadCondTimedwait(&cond, &recursive, 1000));
  print_result("destroy held: ", scePthreadMutexDestroy(&recursive));
  scePthreadMutexUnlock(&recursive);
  print_result("destroy: ", scePthreadMutexDestroy(&recursive));
  print_result("destroy again: ", scePthreadMutexDestroy(&recursive));
  /* A destroyed slot must stay unusable, unlike a slot of 0, which the first lock turns into a
     mutex. */
  print_result("lock destroyed: ", scePthreadMutexLock(&recursive));
  print_result("cond destroy: ", scePthreadCondDestroy(&cond));

  ScePthreadMutex fresh = 0;
  print_result("unlock never locked: ", scePthreadMutexUnlock(&fresh));
  pthread_mutex_lock(&fresh);
  void *busy = 0;
  scePthreadCreate(&helper, 0, posix_trylock, &fresh, "trylock");
  scePthreadJoin(helper, &busy);
  print_result("posix trylock held: ", (int)(long)busy);
  print_result("posix unlock: ", pthread_mutex_unlock(&fresh));
  exit(0);
}
