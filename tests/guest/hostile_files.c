/* Files and mounts with paths and buffers the game may not use that way: the
   roots of the mounts and the game folder cannot be moved or removed, paths
   cannot leave the mounts, path texts and buffers at bad addresses or with
   lengths at the edges answer a code, descriptors that are garbage or closed
   answer EBADF; then a file still opens, reads and lists. The test runs it
   with a game folder holding "data/hello.txt" and a mount "/extra". */
#include "console_files.h"
#include "hostile.h"

/* Tries to move, remove or leave the mounts and to use bad paths, buffers and descriptors, then
   shows that ordinary file work still succeeds. The cases depend on their order: the directory
   /temp0/d is made first, serves as the source of refused renames, and is moved and removed at the
   very end. The same holds for open files, whose position and descriptor number carry over from
   one case to the next. */
int sceKernelRmdir(const char *path);
int sceKernelRename(const char *from, const char *to);
int sceKernelUnlink(const char *path);
int sceKernelFtruncate(int fd, int64_t length);
int sceKernelTruncate(const char *path, int64_t length);

/* Shared by all calls of temp_path, so a returned path is good only until the next call. The 7
   bytes in front and the terminator leave room for 1192 letters. */
static char long_path[1200];
static unsigned char buffer[4096];
/* Must have more slots than there are descriptors to take, because the refused open stores its
   code here too. */
static int fds[1100];

/* "/temp0/" followed by n 'a' characters. */
static const char *temp_path(int n) {
  const char *lead = "/temp0/";
  int at = 0;
  for (; lead[at]; at++) long_path[at] = lead[at];
  for (int i = 0; i < n; i++) long_path[at++] = 'a';
  long_path[at] = 0;
  return long_path;
}

GUEST_EXPORT void _start(void *args, guest_exit_fn on_exit) {
  hostile_memory m;
  if (hostile_setup(&m) != 0) guest_raw_exit(3);

  /* The roots of the mounts, however they are spelled. */
  CASE("mkdir in temp0", sceKernelMkdir("/temp0/d", 0));
  CASE("rename temp0 root with a trailing slash", sceKernelRename("/temp0/", "/download0/t"));
  CASE("rename temp0 root with doubled slashes", sceKernelRename("//temp0//", "/download0/t"));
  CASE("rename temp0 root spelled with a dot", sceKernelRename("/temp0/.", "/download0/t"));
  /* The source exists, so the refusal comes from the destination, which is the root of a mount. */
  CASE("rename onto the download0 root", sceKernelRename("/temp0/d", "/download0"));
  CASE("rename onto the data root with a trailing slash", sceKernelRename("/temp0/d", "/data/"));
  CASE("rmdir data root", sceKernelRmdir("/data"));
  /* The dot as the last part gets its own answer, EINVAL, where the plain spelling of a root gets
     EBUSY. */
  CASE("rmdir temp0 root spelled with a dot", sceKernelRmdir("/temp0/."));
  CASE("rmdir extra mount root", sceKernelRmdir("/extra"));
  CASE("unlink download0 root", sceKernelUnlink("/download0"));
  CASE("rename extra mount root", sceKernelRename("/extra", "/temp0/e"));
  CASE("rename app0", sceKernelRename("/app0", "/temp0/g"));
  CASE("rename hostapp with a trailing slash", sceKernelRename("/hostapp/", "/temp0/g"));
  CASE("rmdir app0", sceKernelRmdir("/app0"));
  CASE("rename into app0", sceKernelRename("/temp0/d", "/app0/d"));
  /* A path without a leading slash is looked up in the game folder, so this is refused as
     read-only like /app0. */
  CASE("rename a relative game path", sceKernelRename("data", "/temp0/g"));
  CASE("mkdir over the temp0 root", sceKernelMkdir("/temp0", 0));

  /* Paths that try to leave the mounts. */
  CASE("open dot-dot out of temp0", sceKernelOpen("/temp0/d/../../x", 0, 0));
  CASE("open dot-dot out of temp0 with a trailing slash", sceKernelOpen("/temp0/../", 0, 0));
  CASE("stat dot-dot at the start of a relative path", sceKernelStat("../x", buffer));
  CASE("open an absolute host path", sceKernelOpen("/etc/passwd", 0, 0));
  CASE("open the root", sceKernelOpen("/", 0, 0));
  /* Only one and two dots are special. The directory is removed again by the next case. */
  CASE("mkdir three dots is a name", sceKernelMkdir("/temp0/...", 0));
  CASE("rmdir three dots", sceKernelRmdir("/temp0/..."));

  /* Path texts at bad addresses and of every length. */
  CASE("open path unmapped", sceKernelOpen((const char *)m.none, 0, 0));
  CASE("open path garbage", sceKernelOpen((const char *)as_pointer(GARBAGE), 0, 0));
  /* The text starts three bytes below 2^64, so reading on would wrap round to address 0. */
  CASE("open path wrapping past 2^64", sceKernelOpen((const char *)as_pointer(~0ull - 2), 0, 0));
  /* Spells "/temp0/x" in exactly the eight bytes of the edge, leaving no room for the terminator. */
  m.edge[0] = '/', m.edge[1] = 't', m.edge[2] = 'e', m.edge[3] = 'm', m.edge[4] = 'p';
  m.edge[5] = '0', m.edge[6] = '/', m.edge[7] = 'x';
  CASE("open path running off the mapping", sceKernelOpen((const char *)m.edge, 0, 0));
  CASE("rename new path running off the mapping", sceKernelRename("/temp0/d", (char *)m.edge));
  CASE("mkdir empty path", sceKernelMkdir("", 0));
  /* 255 bytes is the longest name that passes; one more is refused as too long. */
  CASE("mkdir 255-byte name", sceKernelMkdir(temp_path(255), 0));
  CASE("mkdir 256-byte name", sceKernelMkdir(temp_path(256), 0));
  CASE("open path of 1100 bytes", sceKernelOpen(temp_path(1100), 0x201, 0));

  /* Descriptors that are garbage or closed. */
  CASE("read descriptor -1", sceKernelRead(-1, buffer, 1));
  CASE("read descriptor 1024", sceKernelRead(1024, buffer, 1));
  CASE("read descriptor 0x7fffffff", sceKernelRead(0x7fffffff, buffer, 1));
  CASE("lseek descriptor 2", sceKernelLseek(2, 0, 0));
  CASE("close descriptor -5", sceKernelClose(-5));
  /* Opened only to be closed, for a number that is no longer in use. Nothing may be opened before
     the last stale case, since a new file could get the same number. */
  int fd = sceKernelOpen("/app0/data/hello.txt", 0, 0);
  CASE("close", sceKernelClose(fd));
  CASE("close twice", sceKernelClose(fd));
  CASE("read closed descriptor", sceKernelRead(fd, buffer, 1));
  CASE("fstat closed descriptor", sceKernelFstat(fd, buffer));
  CASE("getdirentries closed descriptor", sceKernelGetdirentries(fd, buffer, 512, 0));

  /* Buffers and sizes at the edges. */
  fd = sceKernelOpen("/app0/data/hello.txt", 0, 0);
  CASE("read into read-only memory", sceKernelRead(fd, m.ro, 4));
  CASE("read into unmapped memory", sceKernelRead(fd, m.none, 4));
  /* The file has 13 bytes and the edge holds 8. The read is refused as a whole, unlike the write
     below, which answers 8 for the part it could take. */
  CASE("read running off the mapping", sceKernelRead(fd, m.edge, 13));
  CASE("read size 2^63", sceKernelRead(fd, buffer, 1ull << 63));
  CASE("read size ~0", sceKernelRead(fd, buffer, ~0ull));
  /* The buffer starts at 2^64 - 4, so its 8 bytes end at address 4 after wrapping. */
  CASE("read wrapping past 2^64", sceKernelRead(fd, as_pointer(~0ull - 3), 8));
  CASE("pread negative offset", sceKernelPread(fd, buffer, 4, -1));
  /* The offset alone still fits a signed 64-bit number, but adding the 4 bytes takes it past 2^63
     - 1. */
  CASE("pread offset near 2^63", sceKernelPread(fd, buffer, 4, 0x7ffffffffffffffell));
  /* With nothing to copy the buffer does not matter, so even an unmapped one gives 0. */
  CASE("read size 0", sceKernelRead(fd, m.none, 0));
  CASE("read after the refusals", sceKernelRead(fd, buffer, 5));
  CASE("lseek whence 3", sceKernelLseek(fd, 0, 3));
  CASE("lseek before the start", sceKernelLseek(fd, -1, 0));
  CASE("fstat record read-only", sceKernelFstat(fd, m.ro));
  CASE("fstat record running off the mapping", sceKernelFstat(fd, m.edge));
  CASE("write to a read-only descriptor", sceKernelWrite(fd, buffer, 4));
  CASE("stat record unmapped", sceKernelStat("/app0/data/hello.txt", m.none));
  CASE("close the read file", sceKernelClose(fd));

  int out = sceKernelOpen("/temp0/w.bin", 0x602, 0);
  CASE("write from unmapped memory", sceKernelWrite(out, m.none, 4));
  CASE("write running off the mapping", sceKernelWrite(out, m.edge, 16));
  CASE("write size 2^63", sceKernelWrite(out, buffer, 1ull << 63));
  CASE("write wrapping past 2^64", sceKernelWrite(out, as_pointer(~0ull - 3), 8));
  CASE("ftruncate negative", sceKernelFtruncate(out, -1));
  /* Goes by path while the descriptor is still open, and gets the code for a file that is too big. */
  CASE("truncate to 2^62", sceKernelTruncate("/temp0/w.bin", 1ll << 62));
  CASE("close the written file", sceKernelClose(out));

  int dir = sceKernelOpen("/app0/data", 0x20000, 0);
  CASE("getdirentries size 2^31-1 into a small buffer",
       sceKernelGetdirentries(dir, m.edge, 0x7fffffff, 0));
  CASE("getdirentries negative size", sceKernelGetdirentries(dir, buffer, -1, 0));
  /* Puts the directory back at its first entry, so the next cases have entries to deliver. */
  CASE("lseek a directory back to its start", sceKernelLseek(dir, 0, 0));
  CASE("getdirentries into read-only memory", sceKernelGetdirentries(dir, m.ro, 512, 0));
  CASE("getdirentries position read-only",
       sceKernelGetdirentries(dir, buffer, 512, (int64_t *)m.ro));
  CASE("lseek a directory negative", sceKernelLseek(dir, -1, 0));
  /* 2^40 needs the 64-bit report; cut to 32 bits it would read as 0. */
  CASE64("lseek a directory past its end", sceKernelLseek(dir, 1ll << 40, 0));
  /* A position beyond the last entry is no error, just an answer of 0 bytes. */
  CASE("getdirentries past the end", sceKernelGetdirentries(dir, buffer, 512, 0));
  CASE("lseek a directory to its start", sceKernelLseek(dir, 0, 0));
  /* Starts at -1, so that a 0 afterwards can only have been written by the call. */
  int64_t position = -1;
  int got = sceKernelGetdirentries(dir, buffer, 512, &position);
  CASE("normal getdirentries", got > 0 && position == 0 ? 0 : 1);
  CASE("close the directory", sceKernelClose(dir));

  /* Every descriptor taken: the next open is refused, then all close. */
  int taken = 0;
  while (taken < 1100 && (fds[taken] = sceKernelOpen("/app0/data/hello.txt", 0, 0)) >= 0) taken++;
  /* The loop stopped at the first refused open, so this is the number of files now open and the
     index of the refused one. */
  CASE("descriptors taken", taken);
  CASE("open with every descriptor taken", fds[taken]);
  int closed = 0;
  /* Counts the closes that succeed; the total must equal the number taken, or a descriptor was
     lost. */
  for (int i = 0; i < taken; i++) closed += sceKernelClose(fds[i]) == 0;
  CASE("descriptors closed", closed);

  fd = sceKernelOpen("/app0/data/hello.txt", 0, 0);
  /* Asks for 4096 bytes and gets the file's 13, which also shows that descriptors are available
     again. */
  CASE("normal read", sceKernelRead(fd, buffer, sizeof buffer));
  CASE("normal read bytes", buffer[0] == 'h' && buffer[4] == 'o' ? 0 : 1);
  CASE("normal close", sceKernelClose(fd));
  /* Works only if none of the refused renames above moved /temp0/d, and crosses from one mount to
     another. */
  CASE("normal rename", sceKernelRename("/temp0/d", "/download0/d"));
  CASE("normal rmdir", sceKernelRmdir("/download0/d"));
  CASE("normal stat of the temp0 root", sceKernelStat("/temp0", buffer));
  guest_print("hostile files: done\n");
  exit(0);
}
