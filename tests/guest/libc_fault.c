/* A guest whose own C library calls fault: strlen of an unmapped text,
   memcpy into a read-only page, memset past the end of a mapping, or a
   static-initialisation guard at address 0. The case comes from the
   environment variable TOVI_LIBC_FAULT (read from /proc/self/environ with raw
   system calls); the runner must report each as the game's fault. */
#include "hostile.h"

static char environment[65536];

/* The value of TOVI_LIBC_FAULT, or "". */
static const char *fault_case(void) {
  const long fd = guest_syscall3(2, (long)"/proc/self/environ", 0, 0);
  if (fd < 0) return "";
  long length = 0, n;
  while (length < (long)sizeof environment - 1 &&
         (n = guest_syscall3(0, fd, (long)(environment + length),
                             (long)(sizeof environment - 1 - length))) > 0)
    length += n;
  guest_syscall3(3, fd, 0, 0);
  static const char key[] = "TOVI_LIBC_FAULT=";
  for (long at = 0; at < length; at += strlen(environment + at) + 1) {
    long i = 0;
    while (key[i] != '\0' && environment[at + i] == key[i]) i++;
    if (key[i] == '\0') return environment + at + i;
  }
  return "";
}

static int same(const char *a, const char *b) {
  while (*a && *a == *b) a++, b++;
  return *a == *b;
}

GUEST_EXPORT void _start(void *args, guest_exit_fn on_exit) {
  hostile_memory m;
  if (hostile_setup(&m) != 0) guest_raw_exit(3);
  const char *which = fault_case();
  guest_print("libc fault: ");
  guest_print(which);
  guest_print("\n");
  if (same(which, "strlen")) strlen((const char *)m.none);
  if (same(which, "memcpy")) memcpy(m.ro, m.rw, 64);
  if (same(which, "memset")) memset(m.edge, 0, 64);
  if (same(which, "guard")) __cxa_guard_acquire(0);
  guest_print("libc fault: no fault\n");
  exit(0);
}
