/* Mutexes, condition variables, read-write locks, semaphores and event flags
   with slots at bad addresses, garbage words, another kind's handle and
   destroyed objects: every case answers a code, then each kind still works. */
#include "hostile.h"

/* Sends a fixed sequence of good and bad calls to each kind of synchronisation object and reports
   every checked answer under a label, so a wrong code, a hang or a crash shows up at a named step.
   The steps depend on each other: one semaphore and one event flag made early serve the address
   checks, the racing page and the closing checks, so their count and bits must survive every
   refused call. Helper threads share a blocked_call record with _start: the thread announces
   itself, start_blocked waits until it sleeps, _start acts on the object, and joined brings back
   the thread's own result. */
typedef uintptr_t ScePthreadMutex;
typedef uintptr_t ScePthreadCond;
typedef uintptr_t ScePthreadRwlock;
typedef int32_t *ScePthreadMutexattr;

int scePthreadMutexInit(ScePthreadMutex *mutex, const ScePthreadMutexattr *attr, const char *name);
int scePthreadMutexLock(ScePthreadMutex *mutex);
int scePthreadMutexTrylock(ScePthreadMutex *mutex);
int scePthreadMutexUnlock(ScePthreadMutex *mutex);
int scePthreadMutexDestroy(ScePthreadMutex *mutex);
int scePthreadMutexattrInit(ScePthreadMutexattr *attr);
int scePthreadMutexattrSettype(ScePthreadMutexattr *attr, int type);
int scePthreadMutexattrDestroy(ScePthreadMutexattr *attr);
int scePthreadCondInit(ScePthreadCond *cond, const void *attr, const char *name);
int scePthreadCondSignal(ScePthreadCond *cond);
int scePthreadCondWait(ScePthreadCond *cond, ScePthreadMutex *mutex);
int scePthreadCondTimedwait(ScePthreadCond *cond, ScePthreadMutex *mutex, uint32_t microseconds);
int scePthreadCondDestroy(ScePthreadCond *cond);
int scePthreadRwlockInit(ScePthreadRwlock *lock, const void *attr);
int scePthreadRwlockRdlock(ScePthreadRwlock *lock);
int scePthreadRwlockWrlock(ScePthreadRwlock *lock);
int scePthreadRwlockTrywrlock(ScePthreadRwlock *lock);
int scePthreadRwlockUnlock(ScePthreadRwlock *lock);
int scePthreadRwlockDestroy(ScePthreadRwlock *lock);
int sceKernelCreateSema(uint32_t *id, const char *name, uint32_t attr, int initial, int maximum,
                        const void *options);
int sceKernelWaitSema(uint32_t id, int need, uint32_t *timeout);
int sceKernelSignalSema(uint32_t id, int count);
int sceKernelPollSema(uint32_t id, int need);
int sceKernelDeleteSema(uint32_t id);
int sceKernelCreateEventFlag(uint64_t *id, const char *name, uint32_t attr, uint64_t pattern,
                             const void *options);
int sceKernelWaitEventFlag(uint64_t id, uint64_t bits, uint32_t mode, uint64_t *pattern,
                           uint32_t *timeout);
int sceKernelPollEventFlag(uint64_t id, uint64_t bits, uint32_t mode, uint64_t *pattern);
int sceKernelDeleteEventFlag(uint64_t id);
int scePthreadCreate(void **thread, const void *attr, void *(*entry)(void *), void *argument,
                     const char *name);
int scePthreadJoin(void *thread, void **value);
int sceKernelUsleep(uint32_t microseconds);
int sceKernelMunmap(void *address, uint64_t length);

/* Addresses no mapping can hold: the kernel half, the non-canonical hole
   (its first and last words) and the last user word, whose bytes run on into
   the hole. */
static const struct {
  const char *name;
  /* With 48-bit addresses on x86-64, bits 48 to 63 must repeat bit 47. 0x0000800000000000 sets bit
     47 and leaves the bits above it clear, so the processor itself rejects it, before any page
     lookup. */
  uint64_t address;
} unreachable[] = {
    {"kernel half", 0xFFFF800000000000ull},
    {"first non-canonical", 0x0000800000000000ull},
    {"last non-canonical", 0xFFFF7FFFFFFFFFF8ull},
    {"top of user space", 0x00007FFFFFFFFFF8ull},
};

/* The result is cut to 32 bits because the calls return int: 0x8002000E arrives sign-extended as
   0xFFFFFFFF8002000E and is reported as 0x8002000E. The two strings form one label, so one of them
   has to bring the separating space. */
static void report_at(const char *where, const char *what, uint64_t result) {
  guest_print(where);
  hostile_report(what, (uint64_t)(uint32_t)result);
}

/* Maps and unmaps one page until told to stop, and leaves it unmapped. */
typedef struct {
  /* Set once by _start and read again before each round; volatile keeps the loop from reusing an
     old value. */
  volatile int stop;
  /* Written only by the toggling thread. _start reads it to see whether the race has really been
     running. */
  volatile int rounds;
  uint8_t *page;
} page_toggler;

static void *toggle_page(void *argument) {
  page_toggler *t = argument;
  while (!t->stop) {
    /* The map call takes the address by pointer, so it gets a local copy and t->page stays the
       address to unmap. */
    void *at = t->page;
    /* A failed map ends the thread early with rounds left where it was; _start still finishes,
       because its own loop is bounded. */
    if (sceKernelMapFlexibleMemory(&at, HOSTILE_PAGE, 0x03, 0x10) != 0) break;
    sceKernelMunmap(t->page, HOSTILE_PAGE);
    /* Counted after the unmap, so each round stands for one whole change from unmapped to mapped
       and back. */
    t->rounds++;
  }
  return 0;
}

/* Another thread blocked in a call while the main thread destroys or deletes
   its object: it says when it is about to block, the main thread lets it
   block, and the thread's own result comes back through the join. */
typedef struct {
  /* Carries the handshake both ways: 0 is not started, 1 is about to block or already holding the
     mutex, 2 is set by _start to let the thread go, and 3 says that wait_in_rounds has finished
     its rounds. */
  volatile int about_to_block;
  volatile long tid; /* the blocked thread's host thread */
  /* A semaphore id, cut to 32 bits by wait_sema, or a full 64-bit event flag id for wait_flag. */
  uint64_t id;
  /* Points at a slot in _start's frame, as cond does; _start joins each thread before it reuses or
     leaves those slots. */
  ScePthreadMutex *mutex;
  ScePthreadCond *cond;
} blocked_call;

static void *wait_sema(void *argument) {
  blocked_call *c = argument;
  /* Stored before the flag is raised, since start_blocked uses tid as soon as it sees the flag
     nonzero. The other thread functions keep the same order. */
  c->tid = guest_syscall3(186, 0, 0, 0); /* gettid */
  c->about_to_block = 1;
  /* Blocks because the semaphore is created with a count of 0 and there is no timeout. The cast to
     uint32_t keeps a negative code from being sign-extended in the pointer that the join returns. */
  return as_pointer((uint32_t)sceKernelWaitSema((uint32_t)c->id, 1, 0));
}

static void *wait_flag(void *argument) {
  blocked_call *c = argument;
  uint64_t pattern = 0;
  c->tid = guest_syscall3(186, 0, 0, 0); /* gettid */
  c->about_to_block = 1;
  /* Bit 1 is not set in a flag created with pattern 0, so this sleeps until the delete ends it.
     The pattern goes to a local and is not reported. */
  return as_pointer((uint32_t)sceKernelWaitEventFlag(c->id, 1, 0x01, &pattern, 0));
}

static void *wait_cond(void *argument) {
  blocked_call *c = argument;
  scePthreadMutexLock(c->mutex);
  c->tid = guest_syscall3(186, 0, 0, 0); /* gettid */
  /* Raised while the mutex is held. The wait gives the mutex up as it starts to sleep, so a
     signaller that locks the same mutex first cannot signal too early. */
  c->about_to_block = 1;
  const int result = scePthreadCondWait(c->cond, c->mutex);
  /* The wait comes back holding the mutex; it must be free again before _start can destroy it. */
  scePthreadMutexUnlock(c->mutex);
  return as_pointer((uint32_t)result);
}

static void *hold_mutex(void *argument) {
  blocked_call *c = argument;
  scePthreadMutexLock(c->mutex);
  c->tid = guest_syscall3(186, 0, 0, 0); /* gettid */
  /* From here the mutex is surely held, and the thread stays in short sleeps until _start writes
     2. */
  c->about_to_block = 1;
  while (c->about_to_block != 2) sceKernelUsleep(1000);
  /* The unlock's own code becomes the thread's value, which shows whether the holder still owned
     the mutex after another thread tried to destroy and unlock it. */
  return as_pointer((uint32_t)scePthreadMutexUnlock(c->mutex));
}

/* Holds the mutex the whole time but inside waits that time out at once,
   each giving the mutex up for a moment, and counts the waits that failed;
   says when its rounds are over and gives the mutex back when let. */
static const int TIMED_OUT = (int)0x8002003C; /* the kernel's ETIMEDOUT */

static void *wait_in_rounds(void *argument) {
  blocked_call *c = argument;
  scePthreadMutexLock(c->mutex);
  c->tid = guest_syscall3(186, 0, 0, 0); /* gettid */
  c->about_to_block = 1;
  uint32_t failed = 0;
  /* The loop ends at the first failure, so the returned count is 0 or 1. */
  for (int i = 0; i < 3000 && failed == 0; ++i) {
    /* A timeout of 0 microseconds makes the wait release the mutex and take it back almost at
       once. That short gap, repeated up to 3000 times, is what the destroys in _start run against. */
    const int result = scePthreadCondTimedwait(c->cond, c->mutex, 0);
    if (result != 0 && result != TIMED_OUT) failed++;
  }
  /* Announced while the mutex is still held. Unlocking first would let a destroy in _start succeed
     on a mutex that is simply free, and it would be counted as a win over the waits. */
  c->about_to_block = 3;
  while (c->about_to_block != 2) sceKernelUsleep(1000);
  scePthreadMutexUnlock(c->mutex);
  return as_pointer(failed);
}

/* Whether host thread `tid` sleeps (state S in /proc/self/task/<tid>/stat):
   a guest thread is a host thread, and one blocked in a call sleeps. */
static int thread_sleeps(long tid) {
  /* The prefix is 16 characters long, which is why writing starts at index 16. A 64-bit tid has at
     most 19 digits, so with "/stat" and the final zero the path needs at most 41 of the 48 bytes. */
  char path[48] = "/proc/self/task/";
  char digits[24];
  int count = 0, at = 16;
  /* Digits come out lowest first, so 1234 is stored as 4, 3, 2, 1 and then copied backwards into
     the path. */
  do digits[count++] = (char)('0' + tid % 10);
  while ((tid /= 10) != 0);
  while (count > 0) path[at++] = digits[--count];
  const char *tail = "/stat";
  for (int i = 0; tail[i]; i++) path[at++] = tail[i];
  path[at] = 0;
  char stat[512];
  const long fd = guest_syscall3(2, (long)path, 0, 0);
  /* A task file that cannot be opened, as when the thread has already ended, counts as not
     sleeping; start_blocked then polls on up to its limit. */
  if (fd < 0) return 0;
  const long n = guest_syscall3(0, fd, (long)stat, sizeof stat - 1);
  guest_syscall3(3, fd, 0, 0);
  /* The thread's name stands in parentheses and may itself contain ")", so the last one found
     marks its end. In "12 (blocked) S" that is index 11, and the state letter is at 13. */
  long name_end = -1;
  for (long i = 0; i < n; i++)
    if (stat[i] == ')') name_end = i;
  /* A failed read gives a negative n, so the loop never runs, name_end stays -1 and the answer is
     0. The second test keeps the index inside the bytes that were read. */
  return name_end >= 0 && name_end + 2 < n && stat[name_end + 2] == 'S';
}

/* The thread is let block however late it runs: once it says it is about
   to, the main thread waits until it sleeps (at most five minutes), then
   50 ms more. */
static void *start_blocked(void *(*entry)(void *), blocked_call *c) {
  void *thread = 0;
  /* The record is reused from case to case and still holds the last thread's value; without the
     reset the wait below would end at once and look at an old tid. */
  c->about_to_block = 0;
  if (scePthreadCreate(&thread, 0, entry, c, "blocked") != 0) return 0;
  while (!c->about_to_block) sceKernelUsleep(1000);
  for (int i = 0; i < 300000 && !thread_sleeps(c->tid); i++) sceKernelUsleep(1000);
  /* State S can also come from a brief sleep on the way into the call, so the extra pause gives
     the thread time to reach the real one. */
  sceKernelUsleep(50000);
  return thread;
}

/* Yields GARBAGE when the join fails, and also when it succeeds without storing a value, because
   the variable is preset. Either way the report differs from a thread's normal 0. */
static uint64_t joined(void *thread) {
  void *value = as_pointer(GARBAGE);
  return scePthreadJoin(thread, &value) == 0 ? (uint64_t)(uintptr_t)value : GARBAGE;
}

GUEST_EXPORT void _start(void *args, guest_exit_fn on_exit) {
  hostile_memory m;
  /* Exit code 3 means the test memory could not be set up and no case ran. */
  if (hostile_setup(&m) != 0) guest_raw_exit(3);
  ScePthreadMutex mutex = 0, garbage = GARBAGE;
  ScePthreadCond cond = 0;
  ScePthreadRwlock rwlock = 0;
  CASE("mutex init slot unmapped", scePthreadMutexInit((ScePthreadMutex *)m.none, 0, "m"));
  CASE("mutex init slot read-only", scePthreadMutexInit((ScePthreadMutex *)m.ro, 0, "m"));
  CASE("mutex lock slot unmapped", scePthreadMutexLock((ScePthreadMutex *)m.none));
  CASE("mutex lock garbage word", scePthreadMutexLock(&garbage));
  CASE("mutex unlock garbage word", scePthreadMutexUnlock(&garbage));
  CASE("mutex destroy garbage word", scePthreadMutexDestroy(&garbage));
  /* The attribute slot itself is readable here; the bad pointer is the word inside it, one level
     deeper than in the unmapped cases. */
  ScePthreadMutexattr bad_attr = (ScePthreadMutexattr)as_pointer(GARBAGE);
  CASE("mutex init garbage attribute", scePthreadMutexInit(&mutex, &bad_attr, "m"));
  CASE("attribute settype garbage", scePthreadMutexattrSettype(&bad_attr, 2));
  CASE("attribute destroy garbage", scePthreadMutexattrDestroy(&bad_attr));
  CASE("attribute init out read-only", scePthreadMutexattrInit((ScePthreadMutexattr *)m.ro));
  CASE("cond init slot unmapped", scePthreadCondInit((ScePthreadCond *)m.none, 0, "c"));
  CASE("cond signal garbage word", scePthreadCondSignal((ScePthreadCond *)&garbage));
  CASE("rwlock init slot unmapped", scePthreadRwlockInit((ScePthreadRwlock *)m.none, 0));
  CASE("rwlock lock garbage word", scePthreadRwlockRdlock((ScePthreadRwlock *)&garbage));

  /* Another kind's handle. */
  CASE("cond init", scePthreadCondInit(&cond, 0, "c"));
  CASE("rwlock init", scePthreadRwlockInit(&rwlock, 0));
  CASE("mutex init", scePthreadMutexInit(&mutex, 0, "m"));
  /* All three slot types are plain uintptr_t words, so the casts hand over a live handle that
     differs from a valid one only in its kind. */
  CASE("mutex lock on a condition", scePthreadMutexLock((ScePthreadMutex *)&cond));
  CASE("mutex destroy on a condition", scePthreadMutexDestroy((ScePthreadMutex *)&cond));
  CASE("mutex lock on a rwlock", scePthreadMutexLock((ScePthreadMutex *)&rwlock));
  CASE("cond signal on a mutex", scePthreadCondSignal((ScePthreadCond *)&mutex));
  /* The condition is valid and only the mutex argument is of the wrong kind, so the second
     argument has to be checked too. */
  CASE("cond wait on two conditions", scePthreadCondWait(&cond, (ScePthreadMutex *)&cond));
  CASE("rwlock lock on a mutex", scePthreadRwlockRdlock((ScePthreadRwlock *)&mutex));

  /* Destroyed objects, through a copy of the slot kept from before. */
  ScePthreadMutex stale_mutex = mutex;
  CASE("mutex destroy", scePthreadMutexDestroy(&mutex));
  /* This goes through the slot that was passed to the destroy, with whatever the destroy left in
     it. The stale_mutex cases use the word as it was before. */
  CASE("mutex lock destroyed", scePthreadMutexLock(&mutex));
  CASE("mutex destroy twice", scePthreadMutexDestroy(&mutex));
  CASE("mutex lock stale handle", scePthreadMutexLock(&stale_mutex));
  CASE("mutex unlock stale handle", scePthreadMutexUnlock(&stale_mutex));
  ScePthreadCond stale_cond = cond;
  CASE("cond destroy", scePthreadCondDestroy(&cond));
  CASE("cond signal stale handle", scePthreadCondSignal(&stale_cond));
  CASE("cond destroy stale handle", scePthreadCondDestroy(&stale_cond));
  ScePthreadRwlock stale_rwlock = rwlock;
  CASE("rwlock destroy", scePthreadRwlockDestroy(&rwlock));
  CASE("rwlock lock stale handle", scePthreadRwlockRdlock(&stale_rwlock));
  /* The next objects made take the destroyed ones' records; the stale
     handles still name nothing, and the new objects stay their own. */
  ScePthreadMutex reused_mutex = 0;
  ScePthreadRwlock reused_rwlock = 0;
  CASE("mutex init in a destroyed one's place", scePthreadMutexInit(&reused_mutex, 0, "r"));
  CASE("mutex lock stale handle after reuse", scePthreadMutexLock(&stale_mutex));
  CASE("rwlock init in a destroyed one's place", scePthreadRwlockInit(&reused_rwlock, 0));
  /* A write lock is exclusive, so if this stale handle reached the new object, the try write on
     reused_rwlock further down would find it taken. */
  CASE("rwlock write stale handle after reuse", scePthreadRwlockWrlock(&stale_rwlock));
  CASE("rwlock unlock stale handle after reuse", scePthreadRwlockUnlock(&stale_rwlock));
  CASE("rwlock destroy stale handle after reuse", scePthreadRwlockDestroy(&stale_rwlock));
  /* Words that carry a kind's tag but no live object's index and generation:
     the live object's next generation, an index never handed out, one in a
     part of the table never made, one past its end. */
  ScePthreadMutex forged[] = {reused_mutex + (1ull << 32), (0x4Dull << 56) | 1000,
                              (0x4Dull << 56) | (5u * 1024), (0x4Dull << 56) | 0xFFFFFFFFu};
  /* Shared by both forged arrays, so their entries must keep the same order: generation, unused
     index, unmade part, past the end. */
  const char *forged_names[] = {"next generation", "index never used", "index in a part never made",
                                "index past the end"};
  for (int i = 0; i < 4; i++) {
    report_at("mutex lock forged handle, ", forged_names[i], scePthreadMutexLock(&forged[i]));
    report_at("mutex unlock forged handle, ", forged_names[i], scePthreadMutexUnlock(&forged[i]));
  }
  /* Adding 1ull << 32 raises the generation by one and leaves the index in the low 32 bits alone.
     The other words have generation 0, as in 0x52000000000003E8 for index 1000. The last two sit
     on either side of 0x10000. */
  ScePthreadRwlock forged_rwlocks[] = {reused_rwlock + (1ull << 32), (0x52ull << 56) | 1000,
                                       (0x52ull << 56) | 65535, (0x52ull << 56) | 65536};
  for (int i = 0; i < 4; i++) {
    report_at("rwlock write forged handle, ", forged_names[i],
              scePthreadRwlockWrlock(&forged_rwlocks[i]));
    report_at("rwlock destroy forged handle, ", forged_names[i],
              scePthreadRwlockDestroy(&forged_rwlocks[i]));
  }
  /* Try calls are used so that a lock left behind by a stale or forged handle gives a code here
     instead of hanging the run. */
  CASE("reused mutex try lock", scePthreadMutexTrylock(&reused_mutex));
  CASE("reused mutex unlock", scePthreadMutexUnlock(&reused_mutex));
  CASE("reused rwlock try write", scePthreadRwlockTrywrlock(&reused_rwlock));
  CASE("reused rwlock unlock", scePthreadRwlockUnlock(&reused_rwlock));
  CASE("reused mutex destroy", scePthreadMutexDestroy(&reused_mutex));
  CASE("reused rwlock destroy", scePthreadRwlockDestroy(&reused_rwlock));

  /* Semaphores and event flags: out parameters and names. */
  uint32_t sema = 0;
  uint64_t flag = 0, pattern = 0;
  CASE("sema create out read-only", sceKernelCreateSema((uint32_t *)m.ro, "s", 0, 0, 1, 0));
  CASE("sema create name unmapped", sceKernelCreateSema(&sema, (const char *)m.none, 0, 0, 1, 0));
  CASE("flag create out unmapped", sceKernelCreateEventFlag((uint64_t *)m.none, "f", 0, 0, 0));
  /* Fills the last eight bytes of the mapping with no zero among them, so reading the name as a
     string must step onto the unmapped page. */
  for (int i = 0; i < 8; i++) m.edge[i] = 'f';
  CASE("flag create name running off the mapping",
       sceKernelCreateEventFlag(&flag, (const char *)m.edge, 0, 0, 0));
  /* The pattern starts at 1, so every later wait for bit 1 is already met and cannot block, even
     if a bad pointer goes unnoticed. */
  CASE("normal flag create", sceKernelCreateEventFlag(&flag, "flag", 0, 1, 0));
  CASE("flag poll out read-only", sceKernelPollEventFlag(flag, 1, 0x01, (uint64_t *)m.ro));
  CASE("flag wait timeout unmapped", sceKernelWaitEventFlag(flag, 1, 0x01, 0, (uint32_t *)m.none));
  /* Count 1 of maximum 1 is the state that later cases rely on. A refused wait that still took the
     unit would leave the later waits without a timeout blocked for good. */
  CASE("normal sema create", sceKernelCreateSema(&sema, "sema", 0, 1, 1, 0));
  CASE("sema wait timeout read-only", sceKernelWaitSema(sema, 1, (uint32_t *)m.ro));

  /* Counts and ids out of range. */
  uint32_t counted = 0;
  CASE("sema create initial -1", sceKernelCreateSema(&counted, "s", 0, -1, 1, 0));
  CASE("sema create maximum below initial", sceKernelCreateSema(&counted, "s", 0, 2, 1, 0));
  CASE("sema create attribute 3", sceKernelCreateSema(&counted, "s", 3, 0, 1, 0));
  CASE("sema create largest maximum", sceKernelCreateSema(&counted, "s", 0, 1, 0x7fffffff, 0));
  /* 1 + 0x7fffffff is 0x80000000, which does not fit a signed 32-bit int, so the limit must be
     checked without simply adding. */
  CASE("sema signal past the maximum", sceKernelSignalSema(counted, 0x7fffffff));
  CASE("sema signal -1", sceKernelSignalSema(counted, -1));
  CASE("sema wait need 0", sceKernelWaitSema(counted, 0, 0));
  /* INT_MIN is written as a subtraction because 2147483648 is not an int constant. It is also the
     one int whose negation overflows. */
  CASE("sema wait need INT_MIN", sceKernelWaitSema(counted, -2147483647 - 1, 0));
  CASE("sema wait garbage id", sceKernelWaitSema(0x41414141, 1, 0));
  CASE("sema delete", sceKernelDeleteSema(counted));
  /* counted keeps the deleted id on purpose; the stale cases below go on using it. */
  CASE("sema delete twice", sceKernelDeleteSema(counted));
  CASE("sema signal deleted", sceKernelSignalSema(counted, 1));
  uint32_t in_its_place = 0;
  /* Starts at 1 with room for one more, so a stale call that landed here would show: a signal
     would let the second poll succeed, and a poll would leave nothing for the first. */
  CASE("sema create in a deleted one's place", sceKernelCreateSema(&in_its_place, "s", 0, 1, 2, 0));
  CASE("sema signal stale id after reuse", sceKernelSignalSema(counted, 1));
  CASE("sema poll stale id after reuse", sceKernelPollSema(counted, 1));
  CASE("sema poll the new one", sceKernelPollSema(in_its_place, 1));
  CASE("sema poll the new one again", sceKernelPollSema(in_its_place, 1));
  CASE("sema delete the new one", sceKernelDeleteSema(in_its_place));
  CASE("sema signal id 0", sceKernelSignalSema(0, 1));
  CASE("sema poll id 0xFFFFFFFF", sceKernelPollSema(0xFFFFFFFFu, 1));
  CASE("flag poll id 0", sceKernelPollEventFlag(0, 1, 0x01, 0));

  /* Pointers no mapping can hold, as slots and as in and out parameters. */
  for (unsigned i = 0; i < sizeof unreachable / sizeof unreachable[0]; i++) {
    const char *where = unreachable[i].name;
    void *at = as_pointer(unreachable[i].address);
    report_at(where, " mutex lock slot", scePthreadMutexLock(at));
    report_at(where, " mutex init slot", scePthreadMutexInit(at, 0, "m"));
    report_at(where, " cond signal slot", scePthreadCondSignal(at));
    report_at(where, " rwlock lock slot", scePthreadRwlockRdlock(at));
    report_at(where, " rwlock destroy slot", scePthreadRwlockDestroy(at));
    report_at(where, " sema create out", sceKernelCreateSema(at, "s", 0, 0, 1, 0));
    report_at(where, " sema create name", sceKernelCreateSema(&counted, at, 0, 0, 1, 0));
    /* Adding 1 to a uint32_t pointer moves it four bytes, so 0xFFFF7FFFFFFFFFF8 becomes
       0xFFFF7FFFFFFFFFFC and the timeout covers the last four bytes of the hole. */
    report_at(where, " sema wait timeout", sceKernelWaitSema(sema, 1, (uint32_t *)at + 1));
    report_at(where, " flag create out", sceKernelCreateEventFlag(at, "f", 0, 0, 0));
    report_at(where, " flag poll out", sceKernelPollEventFlag(flag, 1, 0x01, at));
    report_at(where, " flag wait out", sceKernelWaitEventFlag(flag, 1, 0x01, at, 0));
    report_at(where, " flag wait timeout",
              sceKernelWaitEventFlag(flag, 1, 0x01, 0, (uint32_t *)at + 1));
  }
  /* The last bytes of a mapping serve; a word running one byte past them
     does not, and the call changes nothing. */
  CASE("flag poll out in the mapping's last bytes",
       sceKernelPollEventFlag(flag, 1, 0x01, (uint64_t *)m.edge));
  /* Reads back the eight bytes the poll stored, to show that the whole word arrived and not just a
     success code. */
  CASE64("flag pattern in the mapping's last bytes", *(uint64_t *)m.edge);
  /* The word covers m.edge + 1 to m.edge + 8; seven bytes are mapped and the eighth is the first
     byte of the unmapped page. */
  CASE("flag wait out one byte past the mapping",
       sceKernelWaitEventFlag(flag, 1, 0x11, (uint64_t *)(m.edge + 1), 0));
  /* Three bytes of this timeout lie in the mapping and the fourth is at m.none, so checking only
     the first byte would miss it. */
  CASE("sema wait timeout one byte past the mapping",
       sceKernelWaitSema(sema, 1, (uint32_t *)(m.none - 3)));
  CASE("flag poll after the refused calls", sceKernelPollEventFlag(flag, 1, 0x01, &pattern));
  /* Takes the only unit, which is there only if the refused waits took none; the signal after it
     puts the unit back. */
  CASE("sema poll after the refused calls", sceKernelPollSema(sema, 1));
  CASE("sema signal after the refused calls", sceKernelSignalSema(sema, 1));

  /* Out parameters in a page another thread maps and unmaps meanwhile:
     each call answers or refuses, never anything else. */
  page_toggler toggler = {0, 0, m.none};
  void *toggling = 0;
  int other_answers = 0;
  CASE("toggler start", scePthreadCreate(&toggling, 0, toggle_page, &toggler, "toggler"));
  /* Runs at least 300 rounds, then stops once the toggler has done 50, or at 3000 if the toggler
     hardly gets to run. */
  for (int round = 0; round < 3000 && (round < 300 || toggler.rounds < 50); round++) {
    /* Both words lie well inside the page, so they are mapped or unmapped as a whole, and they do
       not overlap. */
    uint64_t *out = (uint64_t *)(m.none + 64);
    const int polled = sceKernelPollEventFlag(flag, 1, 0x01, out);
    const int waited = sceKernelWaitSema(sema, 1, (uint32_t *)(m.none + 128));
    /* Only a wait that succeeded is paid back. Skipping this would drain the semaphore, and
       signalling after a refusal would push it past its maximum of 1. */
    if (waited == 0) sceKernelSignalSema(sema, 1);
    other_answers += polled != 0 && polled != (int)0x8002000e;
    other_answers += waited != 0 && waited != (int)0x8002000e;
  }
  /* Must come before the join, or the toggler would never leave its loop. */
  toggler.stop = 1;
  CASE64("toggler end", joined(toggling));
  /* Reports 1 only if the page really changed under the calls, since the count after it means
     little without a race. */
  CASE("page mapped and unmapped meanwhile", toggler.rounds > 0);
  CASE("answers other than success or a refusal", other_answers);

  CASE("flag wait bits 0", sceKernelWaitEventFlag(flag, 0, 0x01, 0, 0));
  CASE("flag wait mode AND and OR", sceKernelWaitEventFlag(flag, 1, 0x03, 0, 0));
  CASE("flag wait garbage id", sceKernelWaitEventFlag(GARBAGE, 1, 0x01, 0, 0));
  CASE("flag create attribute 0x30", sceKernelCreateEventFlag(&pattern, "f", 0x30, 0, 0));

  /* Objects destroyed while another thread is blocked in them. */
  blocked_call call = {0};
  void *thread;
  CASE("sema create for a waiter", sceKernelCreateSema(&counted, "waited", 0, 0, 1, 0));
  call.id = counted;
  thread = start_blocked(wait_sema, &call);
  CASE("sema delete while a thread waits", sceKernelDeleteSema(counted));
  CASE64("sema waiter woken by the delete", joined(thread));
  /* There is no timeout, so a deleted id that was still accepted would hang here instead of giving
     a code. */
  CASE("sema wait after the delete", sceKernelWaitSema(counted, 1, 0));
  uint64_t waited_flag = 0;
  CASE("flag create for a waiter", sceKernelCreateEventFlag(&waited_flag, "waited", 0, 0, 0));
  call.id = waited_flag;
  thread = start_blocked(wait_flag, &call);
  CASE("flag delete while a thread waits", sceKernelDeleteEventFlag(waited_flag));
  CASE64("flag waiter woken by the delete", joined(thread));
  CASE("flag delete twice", sceKernelDeleteEventFlag(waited_flag));
  ScePthreadMutex held = 0;
  ScePthreadCond waited = 0;
  CASE("mutex init for a holder", scePthreadMutexInit(&held, 0, "held"));
  call.mutex = &held;
  thread = start_blocked(hold_mutex, &call);
  CASE("mutex destroy while another thread holds it", scePthreadMutexDestroy(&held));
  /* Made while hold_mutex still owns the mutex, so the caller is certainly not the owner. */
  CASE("mutex unlock by a thread that does not hold it", scePthreadMutexUnlock(&held));
  /* Releases the holder, and only after both calls above have met a held mutex. */
  call.about_to_block = 2;
  CASE64("holder unlocks", joined(thread));
  CASE("cond init for a waiter", scePthreadCondInit(&waited, 0, "waited"));
  call.cond = &waited;
  thread = start_blocked(wait_cond, &call);
  CASE("cond destroy while a thread waits", scePthreadCondDestroy(&waited));
  /* The waiter gives this mutex up only inside its wait, so once it is taken here the signal
     cannot be lost. */
  scePthreadMutexLock(&held);
  CASE("cond signal the waiter", scePthreadCondSignal(&waited));
  /* Must come before the join: the woken thread needs the mutex to return from its wait, and
     joining while holding it would deadlock. */
  scePthreadMutexUnlock(&held);
  CASE64("cond waiter woken by the signal", joined(thread));
  CASE("mutex destroy after the holder left", scePthreadMutexDestroy(&held));
  CASE("cond destroy after the waiter left", scePthreadCondDestroy(&waited));
  /* A mutex destroyed over and over while its holder waits in rounds. */
  CASE("mutex init for rounds of waits", scePthreadMutexInit(&held, 0, "rounds"));
  CASE("cond init for rounds of waits", scePthreadCondInit(&waited, 0, "rounds"));
  /* Reset by hand because start_blocked is not used here; its pause would let many rounds pass
     before the first destroy. */
  call.about_to_block = 0;
  thread = 0;
  if (scePthreadCreate(&thread, 0, wait_in_rounds, &call, "rounds") == 0) {
    while (call.about_to_block == 0) sceKernelUsleep(100);
  }
  uint32_t destroyed = 0;
  while (thread != 0 && call.about_to_block != 3 && destroyed == 0) {
    /* The destroy works on a copy of the handle, so it cannot change the slot that the waiting
       thread is reading. */
    ScePthreadMutex copy = held;
    destroyed += scePthreadMutexDestroy(&copy) == 0;
  }
  call.about_to_block = 2;
  CASE64("mutex destroys that won over the waits", destroyed);
  CASE64("waits that failed while the destroys ran", joined(thread));
  CASE("mutex destroy after the rounds", scePthreadMutexDestroy(&held));
  CASE("cond destroy after the rounds", scePthreadCondDestroy(&waited));

  /* Every kind still serves the game. */
  CASE("normal mutex init", scePthreadMutexInit(&mutex, 0, "again"));
  CASE("normal mutex lock", scePthreadMutexLock(&mutex));
  CASE("normal mutex unlock", scePthreadMutexUnlock(&mutex));
  CASE("normal mutex destroy", scePthreadMutexDestroy(&mutex));
  /* A zero word that no init call has touched, so the first lock has to make the mutex itself. */
  ScePthreadMutex lazy = 0;
  CASE("normal static mutex lock", scePthreadMutexLock(&lazy));
  CASE("normal static mutex unlock", scePthreadMutexUnlock(&lazy));
  CASE("normal cond signal", scePthreadCondSignal(&cond));
  /* Starts from a zero word again instead of what the destroy left in the slot. */
  rwlock = 0;
  CASE("normal rwlock lock", scePthreadRwlockRdlock(&rwlock));
  CASE("normal rwlock unlock", scePthreadRwlockUnlock(&rwlock));
  /* With no timeout, this returns only if the semaphore still has its unit after everything above. */
  CASE("normal sema wait", sceKernelWaitSema(sema, 1, 0));
  CASE("normal sema signal", sceKernelSignalSema(sema, 1));
  CASE("normal sema delete", sceKernelDeleteSema(sema));
  CASE("normal flag wait", sceKernelWaitEventFlag(flag, 1, 0x01, &pattern, 0));
  CASE64("normal flag pattern", pattern);
  CASE("normal flag delete", sceKernelDeleteEventFlag(flag));
  /* Appears only if no earlier step crashed or hung. */
  guest_print("hostile sync: done\n");
  exit(0);
}
