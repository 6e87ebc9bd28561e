/* A guest that uses the file family through its imports, as a game does: the
   game folder, the user areas, an extra mount and hostile paths. Answers are
   printed for the test to compare; "check" lines say ok or FAILED. */
#include "console_files.h"

/* The sceKernel calls report failure as a negative 0x8002xxxx code, while the plain POSIX names
   below return -1, so the two groups need different checks. */
int sceKernelRename(const char *from, const char *to);
int sceKernelUnlink(const char *path);
int open(const char *path, int flags, int mode);
int64_t read(int fd, void *buffer, uint64_t size);
int close(int fd);

/* Picks the closing summary line. The exit status stays 0 whatever this holds, so the host test
   must read the text. */
static int failures;

/* Prints the verdict and carries on, so one run can report several failures. The host test
   searches the output for the word FAILED. */
static void check(int ok, const char *what) {
  if (!ok) failures++;
  guest_print(ok ? "ok " : "FAILED ");
  guest_print(what);
  guest_print("\n");
}

/* Writes one line of lowercase hex, two digits per byte. n must lie between 0 and 512, the size of
   the line buffer. */
static void print_bytes(const char *label, const unsigned char *bytes, int n) {
  char line[2 * 512 + 1];
  for (int i = 0; i < n; i++) {
    line[2 * i] = "0123456789abcdef"[bytes[i] >> 4];
    line[2 * i + 1] = "0123456789abcdef"[bytes[i] & 15];
  }
  /* No NUL is needed because the length is passed along: 5 bytes give 11 characters, newline
     included. */
  line[2 * n] = '\n';
  guest_print(label);
  guest_write(line, 2 * n + 1);
}

static unsigned char buffer[4096];

/* The host test compares the runner's totals for opens, reads, bytes and writes, so adding or
   dropping a call here changes the numbers expected there. */
GUEST_EXPORT void _start(void *args, guest_exit_fn on_exit) {
  _init_env();

  int fd = sceKernelOpen("/app0/data/hello.txt", 0, 0);
  check(fd == 3, "first descriptor is 3");
  int64_t n = sceKernelRead(fd, buffer, sizeof buffer);
  print_bytes("read ", buffer, (int)n);
  /* Offset 7 of "hello, guest\n" is the 'g', so the next 5 bytes are "guest". */
  check(sceKernelLseek(fd, 7, 0) == 7, "seek");
  n = sceKernelRead(fd, buffer, 5);
  print_bytes("after seek ", buffer, (int)n);
  /* Reads at offset 0 although the position is now 12, giving "hell". */
  n = sceKernelPread(fd, buffer, 4, 0);
  print_bytes("pread ", buffer, (int)n);
  unsigned char record[120];
  check(sceKernelFstat(fd, record) == 0, "fstat");
  print_bytes("fstat ", record, 120);
  check(sceKernelClose(fd) == 0, "close");
  check(sceKernelStat("data/hello.txt", record) == 0, "stat of a relative path");
  print_bytes("stat ", record, 120);

  check(sceKernelMkdir("/temp0/made", 0) == 0, "mkdir");
  /* 0x601 is write-only (1) with create (0x200) and truncate (0x400). */
  fd = sceKernelOpen("/temp0/made/out.bin", 0x601, 0);
  check(fd >= 3, "create");
  check(sceKernelWrite(fd, "written by guest", 16) == 16, "write");
  check(sceKernelClose(fd) == 0, "close the written file");
  check(sceKernelRename("/temp0/made/out.bin", "/temp0/made/final.bin") == 0, "rename");

  fd = sceKernelOpen("/app0/listing", 0x20000, 0);
  check(fd >= 3, "open a directory");
  int64_t position = -1;
  int got;
  /* The first call returns the three records; the second returns 0 with position 3, the number
     already listed. */
  while ((got = sceKernelGetdirentries(fd, buffer, 512, &position)) > 0) {
    for (int at = 0; at < got;) {
      /* The record length is little-endian in bytes 4 and 5 and covers the padding, so it leads to
         the next record. */
      int length = buffer[at + 4] | buffer[at + 5] << 8;
      print_bytes("dirent ", buffer + at, length);
      at += length;
    }
  }
  check(got == 0 && position == 3, "listing ends");
  check(sceKernelGetdirentries(fd, buffer, 511, 0) == (int)0x80020016, "small listing buffer");
  check(sceKernelClose(fd) == 0, "close the directory");

  fd = sceKernelOpen("/extra/mounted.txt", 0, 0);
  n = sceKernelRead(fd, buffer, sizeof buffer);
  print_bytes("mounted ", buffer, (int)n);
  sceKernelClose(fd);

  /* The low byte of a code is the error number: 0x0D is 13, permission denied. */
  check(sceKernelOpen("/app0/../outside/secret", 0, 0) == (int)0x8002000D, "dot-dot refused");
  check(sceKernelOpen("/temp0/link/secret", 0, 0) == (int)0x8002000D, "link out refused");
  check(sceKernelOpen("/app0/data/hello.txt", 0x2, 0) == (int)0x8002001E, "game files read-only");
  check(sceKernelUnlink("/app0/data/hello.txt") == (int)0x8002001E, "no unlink in the game");
  check(sceKernelOpen("/app0/missing", 0, 0) == (int)0x80020002, "missing file");
  check(sceKernelRead(77, buffer, 1) == (int)0x80020009, "bad descriptor");
  fd = sceKernelOpen("/app0/data/hello.txt", 0, 0);
  /* Address 16 is not guest memory. The descriptor must survive the refusal, which the close below
     confirms. */
  check(sceKernelRead(fd, (void *)16, 4) == (int)0x8002000E, "unowned buffer");
  check(sceKernelClose(fd) == 0, "close after the refused read");
  check(open("/app0/missing", 0, 0) == -1, "POSIX open fails with -1");
  fd = open("data/hello.txt", 0, 0);
  check(read(fd, buffer, 5) == 5 && buffer[0] == 'h', "POSIX read");
  check(close(fd) == 0, "POSIX close");

  guest_print(failures ? "file guest: FAILED\n" : "file guest: all ok\n");
  exit(0);
}
