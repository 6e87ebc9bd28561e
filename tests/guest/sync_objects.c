/* Read-write locks, semaphores and event flags seen from the game's side.
   Worker threads store their results; only the main thread prints, one line
   per check, after joining them. */
#include "guest.h"

/* Checks three kinds of kernel object one after another, with short-lived worker threads providing
   the second party that blocking and refusal need. A worker hands its result back as its return
   value, or through a static variable read after the join, and the main thread prints it in a
   fixed order. Where a check needs a worker to be waiting already, the main thread sleeps briefly
   or repeats a call until the object itself shows the waiter. Within each group the calls build on
   the state left by earlier ones. */
typedef struct guest_thread *ScePthread;
typedef uintptr_t ScePthreadRwlock; /* one pointer-sized slot */
typedef void *(*entry_fn)(void *);

int scePthreadCreate(ScePthread *thread, const void *attr, entry_fn entry, void *argument,
                     const char *name);
int scePthreadJoin(ScePthread thread, void **value);
int sceKernelUsleep(unsigned microseconds);
int scePthreadRwlockInit(ScePthreadRwlock *lock, const void *attr);
int scePthreadRwlockDestroy(ScePthreadRwlock *lock);
int scePthreadRwlockRdlock(ScePthreadRwlock *lock);
int scePthreadRwlockWrlock(ScePthreadRwlock *lock);
int scePthreadRwlockTryrdlock(ScePthreadRwlock *lock);
int scePthreadRwlockTrywrlock(ScePthreadRwlock *lock);
int scePthreadRwlockUnlock(ScePthreadRwlock *lock);
int sceKernelCreateSema(uint32_t *id, const char *name, uint32_t attr, int initial, int maximum,
                        const void *options);
int sceKernelWaitSema(uint32_t id, int need, uint32_t *timeout);
int sceKernelSignalSema(uint32_t id, int count);
int sceKernelPollSema(uint32_t id, int need);
int sceKernelCancelSema(uint32_t id, int count, int *waiters);
int sceKernelDeleteSema(uint32_t id);
int sceKernelCreateEventFlag(uint64_t *id, const char *name, uint32_t attr, uint64_t pattern,
                             const void *options);
int sceKernelDeleteEventFlag(uint64_t id);
int sceKernelSetEventFlag(uint64_t id, uint64_t bits);
int sceKernelClearEventFlag(uint64_t id, uint64_t mask);
int sceKernelPollEventFlag(uint64_t id, uint64_t bits, uint32_t mode, uint64_t *pattern);
int sceKernelWaitEventFlag(uint64_t id, uint64_t bits, uint32_t mode, uint64_t *pattern,
                           uint32_t *timeout);
int sceKernelCancelEventFlag(uint64_t id, uint64_t pattern, int *waiters);

/* Widens through unsigned so that error codes with the top bit set print without sign extension. */
static void print_result(const char *label, int result) {
  guest_print_hex(label, (uint64_t)(unsigned)result);
}

static ScePthread start(entry_fn entry, void *argument) {
  ScePthread thread;
  scePthreadCreate(&thread, 0, entry, argument, "worker");
  return thread;
}

/* Joining also orders memory: whatever the worker stored is visible to the caller once this
   returns. Each started thread is finished exactly once. */
static long finish(ScePthread thread) {
  void *value = 0;
  scePthreadJoin(thread, &value);
  return (long)value;
}

/* Read-write locks. */

static ScePthreadRwlock rwlock; /* made at first use */

/* Gives the lock back on success, since a read hold left behind by the ended worker would block
   the later write lock and destroy. */
static void *try_read(void *argument) {
  int result = scePthreadRwlockTryrdlock(&rwlock);
  if (result == 0) scePthreadRwlockUnlock(&rwlock);
  return (void *)(long)result;
}

/* Has no unlock because it runs only while the main thread holds the lock for reading, where the
   attempt is expected to fail. */
static void *try_write(void *argument) { return (void *)(long)scePthreadRwlockTrywrlock(&rwlock); }

static void rwlocks(void) {
  print_result("rwlock read: ", scePthreadRwlockRdlock(&rwlock));
  print_result("rwlock read again: ", scePthreadRwlockRdlock(&rwlock));
  /* The calling thread itself holds two read locks, so waiting could never end; the expected
     answer is an error, 0x8002000b, where another thread's attempt gets 0x80020010. */
  print_result("rwlock write while reading: ", scePthreadRwlockWrlock(&rwlock));
  print_result("rwlock other reader: ", (int)finish(start(try_read, 0)));
  print_result("rwlock other writer: ", (int)finish(start(try_write, 0)));
  print_result("rwlock destroy held: ", scePthreadRwlockDestroy(&rwlock));
  print_result("rwlock unlock: ", scePthreadRwlockUnlock(&rwlock));
  print_result("rwlock unlock: ", scePthreadRwlockUnlock(&rwlock));
  print_result("rwlock unlock once more: ", scePthreadRwlockUnlock(&rwlock));
  /* Possible only because both read holds are gone. The other reader, admitted earlier beside
     readers, must now be refused. */
  print_result("rwlock write: ", scePthreadRwlockWrlock(&rwlock));
  print_result("rwlock other reader: ", (int)finish(start(try_read, 0)));
  print_result("rwlock unlock: ", scePthreadRwlockUnlock(&rwlock));
  print_result("rwlock destroy: ", scePthreadRwlockDestroy(&rwlock));
  print_result("rwlock read destroyed: ", scePthreadRwlockRdlock(&rwlock));
}

/* Semaphores. */

static uint32_t sema;
static volatile int served_one;

/* Passes no timeout, so it returns only when three units are available or the semaphore is
   cancelled or deleted. */
static void *wait_three(void *argument) { return (void *)(long)sceKernelWaitSema(sema, 3, 0); }

static void *wait_one(void *argument) {
  int result = sceKernelWaitSema(sema, 1, 0);
  served_one = 1;
  return (void *)(long)result;
}

/* Yields 1 only if the wait ended with the cancel code and the 60-second limit was overwritten
   with 0, so here 1 means success and is not an error code. */
static void *wait_cancelled(void *argument) {
  uint32_t timeout = 60000000;
  int result = sceKernelWaitSema(sema, 5, &timeout);
  return (void *)(long)(result == (int)0x80020055 && timeout == 0);
}

static void semaphores(void) {
  print_result("sema create: ", sceKernelCreateSema(&sema, "sema", 0, 0, 5, 0));
  ScePthread three = start(wait_three, 0);
  /* Gives the waiter needing 3 time to queue first, so that the next signal has to pass over it. */
  sceKernelUsleep(20000);
  ScePthread one = start(wait_one, 0);
  sceKernelUsleep(20000);
  /* One unit cannot satisfy the older waiter, so the younger takes it: 0 + 1 - 1 leaves 0. The
     signal of 3 then serves the older one, 0 + 3 - 3, and the count is 0 again for the timed wait. */
  print_result("sema signal 1: ", sceKernelSignalSema(sema, 1));
  print_result("sema waiter needing 1: ", (int)finish(one));
  print_result("sema signal 3: ", sceKernelSignalSema(sema, 3));
  print_result("sema waiter needing 3: ", (int)finish(three));
  uint32_t timeout = 1000;
  print_result("sema timed wait: ", sceKernelWaitSema(sema, 1, &timeout));
  guest_print_hex("sema time left: ", timeout);
  ScePthread cancelled = start(wait_cancelled, 0);
  /* A cancel that finds nobody waiting succeeds with 0 waiters, so the loop repeats until it
     catches the worker or fails. */
  int waiters = 0, cancel = 0;
  while (cancel == 0 && waiters == 0) { /* until the waiter has queued */
    sceKernelUsleep(1000);
    cancel = sceKernelCancelSema(sema, -1, &waiters);
  }
  print_result("sema cancel: ", cancel);
  print_result("sema cancelled waiters: ", waiters);
  print_result("sema cancelled wait wrote 0: ", (int)finish(cancelled));
  print_result("sema poll: ", sceKernelPollSema(sema, 1));
  print_result("sema delete: ", sceKernelDeleteSema(sema));
  print_result("sema signal deleted: ", sceKernelSignalSema(sema, 1));
}

/* Event flags. */

static uint64_t flag;
static uint64_t flag_seen;

static void *wait_both(void *argument) {
  uint32_t timeout = 60000000;
  int result = sceKernelWaitEventFlag(flag, 0x3, 0x11, &flag_seen, &timeout); /* AND, clear all */
  return (void *)(long)(result == 0 && timeout > 0 ? 0 : result);
}

static uint64_t single; /* a single-waiter flag */

/* Bit 0x100 is never set and there is no timeout, so only deleting the flag ends this wait. */
static void *wait_deleted(void *argument) {
  uint64_t seen = 0;
  return (void *)(long)sceKernelWaitEventFlag(single, 0x100, 0x02, &seen, 0);
}

/* The pattern starts at 0x4. Setting 0x1 gives 0x5, which lacks a bit of 0x3; setting 0x2 gives
   0x7, which satisfies the AND wait, and that wait clears everything. */
static void event_flags(void) {
  print_result("flag create: ", sceKernelCreateEventFlag(&flag, "flag", 0x20, 0x4, 0));
  ScePthread both = start(wait_both, 0);
  sceKernelSetEventFlag(flag, 0x1);
  /* Lets the worker meet the half-complete pattern, which must not wake it. A worker that starts
     later still sees 0x7. */
  sceKernelUsleep(10000);
  sceKernelSetEventFlag(flag, 0x2);
  print_result("flag AND wait: ", (int)finish(both));
  guest_print_hex("flag pattern seen: ", flag_seen);
  uint64_t now = 0;
  /* Asks for any bit at all, so failure proves that the pattern is 0. */
  print_result("flag poll after clear all: ", sceKernelPollEventFlag(flag, ~0ull, 0x02, &now));
  sceKernelSetEventFlag(flag, 0x6);
  /* The pattern 0x6 shares bit 0x2 with 0x3, so the OR poll succeeds and reports 0x6 as it stood
     before clearing. Removing 0x3 leaves 0x4. */
  print_result("flag OR poll clearing its bits: ", sceKernelPollEventFlag(flag, 0x3, 0x22, &now));
  guest_print_hex("flag pattern seen: ", now);
  /* This mode clears nothing, so the poll serves just to read the pattern back. */
  sceKernelPollEventFlag(flag, ~0ull, 0x02, &now);
  guest_print_hex("flag pattern left: ", now);
  uint32_t timeout = 1000;
  /* Only 0x4 is set, so waiting for 0x1 must time out and leave 0 in `timeout`. */
  print_result("flag timed wait: ", sceKernelWaitEventFlag(flag, 0x1, 0x01, &now, &timeout));
  guest_print_hex("flag time left: ", timeout);
  print_result("flag delete: ", sceKernelDeleteEventFlag(flag));
  print_result("flag set deleted: ", sceKernelSetEventFlag(flag, 1));

  print_result("single-waiter flag create: ", sceKernelCreateEventFlag(&single, "single", 0, 0, 0));
  /* The loop below uses the refusal code as proof that the worker is waiting. Deleting the flag
     before that would test a wait on a flag already gone. */
  ScePthread deleted = start(wait_deleted, 0);
  /* A second waiter is refused while the first waits. */
  while (sceKernelPollEventFlag(single, 0x100, 0x02, &now) != (int)0x80020001)
    sceKernelUsleep(1000);
  print_result("single-waiter flag delete: ", sceKernelDeleteEventFlag(single));
  print_result("deleted while waiting: ", (int)finish(deleted));
}

/* The groups share no objects, but the expected output fixes their order and the ids that the
   creations receive. */
GUEST_EXPORT void _start(void *args, guest_exit_fn on_exit) {
  rwlocks();
  semaphores();
  event_flags();
  exit(0);
}
