/* Time and kernel calls with records the game may not write or read: every
   case answers a code (the POSIX forms -1 and the guest errno), then the
   clock still reads. */
#include "hostile.h"

/* Two 64-bit fields make 16 bytes, so a record placed close to a page end can lie half in and half
   out of mapped memory. */
typedef struct {
  int64_t tv_sec, tv_nsec;
} guest_timespec;

int sceKernelClockGettime(int clock_id, guest_timespec *out);
int clock_gettime(int clock_id, guest_timespec *out);
int sceKernelNanosleep(const guest_timespec *request, guest_timespec *remaining);
int sceKernelGettimeofday(void *out);
int sigprocmask(int how, const void *set, void *old);
int sigemptyset(void *set);
int sysctl(const int *name, uint32_t length, void *buffer, uint64_t *size, const void *new_value,
           uint64_t new_length);

/* Bad addresses come first, then bad values in good memory, then plain calls. The done line is
   reached only after each call above it has returned. */
GUEST_EXPORT void _start(void *args, guest_exit_fn on_exit) {
  hostile_memory m;
  if (hostile_setup(&m) != 0) guest_raw_exit(3);
  CASE("clock gettime out read-only", sceKernelClockGettime(0, (guest_timespec *)m.ro));
  CASE("clock gettime out unmapped", sceKernelClockGettime(0, (guest_timespec *)m.none));
  /* The last 8 mapped bytes take tv_sec, while tv_nsec falls on the unmapped page, so checking the
     first byte of the record is not enough. */
  CASE("clock gettime out running off the mapping",
       sceKernelClockGettime(0, (guest_timespec *)(m.none - 8)));
  CASE("posix clock gettime out read-only", clock_gettime(0, (guest_timespec *)m.ro));
  CASE("nanosleep request unmapped", sceKernelNanosleep((guest_timespec *)m.none, 0));
  CASE("gettimeofday out read-only", sceKernelGettimeofday(m.ro));
  CASE("sigprocmask set unmapped", sigprocmask(1, m.none, 0));
  CASE("sigprocmask old read-only", sigprocmask(1, 0, m.ro));
  CASE("sigemptyset read-only", sigemptyset(m.ro));
  /* The sysctl cases below share this in/out size and nothing resets it between them. */
  uint64_t size = 4;
  int mib[2] = {6, 7};
  CASE("sysctl name unmapped", sysctl((const int *)m.none, 2, m.rw, &size, 0, 0));
  CASE("sysctl size unmapped", sysctl(mib, 2, m.rw, (uint64_t *)m.none, 0, 0));
  CASE("sysctl buffer read-only", sysctl(mib, 2, m.ro, &size, 0, 0));

  /* One past the largest valid tv_nsec, 999999999. */
  guest_timespec bad = {0, 1000000000};
  CASE("nanosleep 10^9 nanoseconds", sceKernelNanosleep(&bad, 0));
  bad.tv_sec = -1, bad.tv_nsec = 0;
  CASE("nanosleep -1 seconds", sceKernelNanosleep(&bad, 0));
  /* The seconds go back to 0 so that the nanoseconds alone are at fault. */
  bad.tv_sec = 0, bad.tv_nsec = -1;
  CASE("nanosleep -1 nanoseconds", sceKernelNanosleep(&bad, 0));
  /* Here bad is just a writable out record; the clock id is what is wrong. */
  CASE("clock gettime id 20", sceKernelClockGettime(20, &bad));
  CASE("clock gettime id -1", sceKernelClockGettime(-1, &bad));
  int random_mib[2] = {1, 37};
  uint64_t huge = ~0ull;
  CASE("sysctl random bytes of ~0 into one page", sysctl(random_mib, 2, m.rw, &huge, 0, 0));
  CASE("sysctl random bytes read-only", sysctl(random_mib, 2, m.ro, &size, 0, 0));
  /* The name has two ints; reading 2^32-1 of them would take almost 16 GiB, and that byte count
     wraps in 32 bits. */
  CASE("sysctl name length 2^32-1", sysctl(mib, 0xffffffffu, m.rw, &size, 0, 0));

  /* A zero start lets the next check tell that the clock call wrote the record. That check must
     come before the nanosleep, which gets now as its remaining time. */
  guest_timespec now = {0, 0}, nap = {0, 1000};
  CASE("normal clock gettime", sceKernelClockGettime(0, &now));
  CASE("normal clock is set", now.tv_sec > 0 ? 0 : 1);
  CASE("normal nanosleep", sceKernelNanosleep(&nap, &now));
  CASE("normal sigprocmask", sigprocmask(1, m.rw, m.rw + 64));
  CASE("normal sysctl", sysctl(mib, 2, m.rw, &size, 0, 0));
  guest_print("hostile kernel: done\n");
  exit(0);
}
