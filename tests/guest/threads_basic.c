/* Guest threads seen from the game's side: each thread finds its control
   block at %gs:0 with its static TLS (from the program's template) just
   before it; threads are created, named, joined and detached; key
   destructors run when a thread ends; a thread asking for a 16 KiB stack
   runs a 240 KiB frame (64 KiB + 256 KiB are its own, whatever the host
   keeps on its thread stacks); a thread renames itself while the main
   thread joins it, and its host name follows. Prints one line per check. */
#include "guest.h"

typedef struct guest_thread *ScePthread;
typedef struct guest_attr *ScePthreadAttr;
typedef void *(*entry_fn)(void *);

int scePthreadAttrInit(ScePthreadAttr *attr);
int scePthreadAttrDestroy(ScePthreadAttr *attr);
int scePthreadAttrSetstacksize(ScePthreadAttr *attr, size_t size);
int scePthreadAttrSetdetachstate(ScePthreadAttr *attr, int state);
int scePthreadCreate(ScePthread *thread, const ScePthreadAttr *attr, entry_fn entry, void *argument,
                     const char *name);
int scePthreadJoin(ScePthread thread, void **value);
int scePthreadDetach(ScePthread thread);
ScePthread scePthreadSelf(void);
int scePthreadRename(ScePthread thread, const char *name);
void scePthreadExit(void *value) __attribute__((noreturn));
int scePthreadKeyCreate(int *key, void (*destructor)(void *));
int scePthreadSetspecific(int key, const void *value);
int sceKernelUsleep(unsigned microseconds);
int threads_module_value(void);

/* The program's static TLS: 24 bytes of data and 8 of zeroes; the
   variable is only reached through %gs, never by the compiler. */
struct tls_block {
  uint64_t marker;
  char text[16];
  uint64_t zero;
};
__attribute__((used, aligned(16)))
GUEST_EXPORT __thread struct tls_block tls = {0x1122334455667788ull, "template text", 0};
#define TLS_SIZE 32 /* sizeof(struct tls_block) rounded up to its alignment */

static void **control_block(void) {
  void **tcb;
  __asm__ volatile("mov %%gs:0, %0" : "=r"(tcb));
  return tcb;
}

static struct tls_block *my_tls(void) {
  return (struct tls_block *)((char *)control_block() - TLS_SIZE);
}

static int same(const char *a, const char *b) {
  while (*a && *a == *b) a++, b++;
  return *a == *b;
}

/* Checks the calling thread's control block and TLS; prints "<who>: ok". */
static void check_identity(const char *who) {
  void **tcb = control_block();
  struct tls_block *t = my_tls();
  uint64_t through_gs;
  __asm__ volatile("mov %%gs:-32, %0" : "=r"(through_gs));
  int ok = tcb[0] == tcb && tcb[2] == (void *)scePthreadSelf() &&
           t->marker == 0x1122334455667788ull && through_gs == t->marker &&
           same(t->text, "template text") && t->zero == 0;
  /* One write per line: threads print concurrently. */
  const char *verdict = ok ? ": control block and TLS ok\n" : ": control block or TLS WRONG\n";
  char line[64];
  size_t n = 0;
  while (*who && n < 16) line[n++] = *who++;
  while (*verdict) line[n++] = *verdict++;
  guest_write(line, n);
  /* Each thread owns its copy. */
  t->marker = (uint64_t)tcb;
}

static volatile int destructor_runs;
static volatile int detached_done;
static int key;

static void destructor(void *value) { destructor_runs += (int)(long)value; }

/* A frame of 240 KiB, every page of it written from its lowest address up:
   it fits only when the thread has the whole stack it was given. */
__attribute__((noinline)) static uint64_t deep_frame(void) {
  volatile uint8_t frame[240 * 1024];
  uint64_t sum = 0;
  for (size_t i = 0; i < sizeof frame; i += 4096) frame[i] = (uint8_t)(i >> 12);
  for (size_t i = 0; i < sizeof frame; i += 4096) sum += frame[i];
  return sum;
}

static void *worker(void *argument) {
  check_identity((const char *)argument);
  /* 0 + 1 + ... + 59 */
  guest_print(deep_frame() == 1770 ? "worker: 240 KiB frame ok\n"
                                   : "worker: 240 KiB frame WRONG\n");
  scePthreadSetspecific(key, (void *)1);
  return (void *)42;
}

/* Prints the host's name of the calling thread, from
   /proc/self/task/<tid>/comm. */
static void print_host_name(const char *label) {
  char path[48] = "/proc/self/task/";
  size_t n = 16;
  char digits[12];
  size_t d = 0;
  for (long tid = guest_syscall3(186, 0, 0, 0); tid > 0 && d < sizeof digits; tid /= 10)
    digits[d++] = (char)('0' + tid % 10);
  while (d > 0) path[n++] = digits[--d];
  const char *tail = "/comm";
  while (*tail) path[n++] = *tail++;
  path[n] = 0;
  char line[64];
  size_t length = 0;
  while (label[length]) line[length] = label[length], length++;
  const long fd = guest_syscall3(2, (long)path, 0, 0);
  const long got = fd >= 0 ? guest_syscall3(0, fd, (long)(line + length), 16) : -1;
  if (fd >= 0) guest_syscall3(3, fd, 0, 0);
  if (got > 0) {
    length += (size_t)got;
  } else {
    const char *none = "(unreadable)\n";
    while (*none) line[length++] = *none++;
  }
  guest_write(line, length);
}

static void *renamer(void *argument) {
  (void)argument;
  const int result = scePthreadRename(scePthreadSelf(), "renamed");
  guest_print_hex("rename self: ", (uint64_t)(unsigned)result);
  print_host_name("host name: ");
  return 0;
}

static void *exiting_worker(void *argument) {
  check_identity((const char *)argument);
  scePthreadSetspecific(key, (void *)10);
  scePthreadExit((void *)43);
}

static void *detached_worker(void *argument) {
  check_identity((const char *)argument);
  detached_done = 1;
  return 0;
}

GUEST_EXPORT void _start(void *args, guest_exit_fn on_exit) {
  guest_print_hex("module value ", (uint64_t)threads_module_value());
  check_identity("main");
  if (scePthreadKeyCreate(&key, destructor) != 0) guest_print("key create failed\n");

  ScePthreadAttr attr;
  scePthreadAttrInit(&attr);
  scePthreadAttrSetstacksize(&attr, 16384);
  ScePthread a, b, c;
  void *value = 0;
  scePthreadCreate(&a, &attr, worker, "worker", "worker");
  guest_print_hex("join worker: ", (uint64_t)(unsigned)scePthreadJoin(a, &value));
  guest_print_hex("worker returned ", (uint64_t)value);
  guest_print_hex("join worker again: ", (uint64_t)(unsigned)scePthreadJoin(a, &value));

  scePthreadCreate(&b, 0, exiting_worker, "exiting", "exiting");
  scePthreadJoin(b, &value);
  guest_print_hex("exiting worker returned ", (uint64_t)value);
  guest_print_hex("destructor runs ", (uint64_t)destructor_runs);

  scePthreadAttrSetdetachstate(&attr, 1);
  scePthreadCreate(&c, &attr, detached_worker, "detached", "detached");
  const int join_detached = scePthreadJoin(c, &value);
  const int detach_detached = scePthreadDetach(c);
  while (!detached_done) sceKernelUsleep(1000);
  guest_print_hex("join detached: ", (uint64_t)(unsigned)join_detached);
  guest_print_hex("detach detached: ", (uint64_t)(unsigned)detach_detached);
  scePthreadAttrDestroy(&attr);

  ScePthread d;
  scePthreadCreate(&d, 0, renamer, 0, "renamer");
  scePthreadJoin(d, &value);

  guest_print_hex("rename main: ",
                  (uint64_t)(unsigned)scePthreadRename(scePthreadSelf(), "game main"));
  guest_print_hex("join self: ", (uint64_t)(unsigned)scePthreadJoin(scePthreadSelf(), &value));
  exit(0);
}
