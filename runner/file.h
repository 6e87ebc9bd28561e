// Files and mounts: the mount table that turns console paths into host
// paths, the guest descriptor table, and the host-style exports the other
// families and the graphics library use. The console functions themselves
// are reached through `runtime_file_resolve` (families.h).
//
// Results of the exports are a value, or minus a host errno number; the
// path translation returns 0 or a host errno number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/file_open.h"
#include "runner/families.h"

enum {
  FILE_MAX_MOUNTS = 48,
  FILE_GUEST_PREFIX_MAX = 63,
  FILE_HOST_PATH_MAX = 511,
  FILE_DESCRIPTORS = 1024,
  FILE_PATH_MAX = 1023,
  FILE_READ_CHUNK = 4 << 20,
};

// The guest stat record (120 bytes, the console's layout).
struct guest_stat {
  uint32_t device;
  uint32_t inode;
  uint16_t mode;
  uint16_t links;
  uint32_t owner;
  uint32_t group;
  uint32_t raw_device;
  int64_t access[2];
  int64_t modification[2];
  int64_t change[2];
  int64_t size;
  int64_t blocks;
  uint32_t block_size;
  uint32_t flags;
  uint32_t generation;
  uint32_t spare;
  int64_t birth[2];
};
static_assert(sizeof(guest_stat) == 120);

extern "C" {

// Guest path -> host path (0, or 2 no mount / empty, 13 a ".." component or
// a path leading out of its mount's host folder, 36 too long).
int runtime_file_translate(const char *guest_path, char *out, size_t size);

int runtime_file_mount(const char *guest_prefix, const char *host_path);
void runtime_file_unmount(const char *guest_prefix);
// Mounts "/app0" and "/hostapp" on the game folder, creates the user
// directory with "temp0", "download0" and "data" and mounts those.
void runtime_file_configure(const char *game_folder, const char *user_dir);
const char *runtime_file_user_dir(void);

int runtime_file_open(const char *guest_path, int32_t flags, int32_t mode);
int runtime_file_close(int fd);
int64_t runtime_file_read(int fd, void *buffer, uint64_t size);
int64_t runtime_file_pread(int fd, void *buffer, uint64_t size, int64_t offset);
int64_t runtime_file_write(int fd, const void *buffer, uint64_t size);
int64_t runtime_file_lseek(int fd, int64_t offset, int whence);
int runtime_file_stat(const char *guest_path, guest_stat *record);
int runtime_file_fstat(int fd, guest_stat *record);
int64_t runtime_file_getdents(int fd, void *buffer, uint64_t size, int64_t *position);

}  // extern "C"

// The family's name table (console and POSIX flavours), for tests.
size_t file_table_size(void);
const runtime_function *file_table(void);

// True for relative paths and paths under "/app0" or "/hostapp": the game's
// own files, read-only to the guest. The path is taken as the guest wrote it
// (repeated separators are folded first).
bool file_is_game_path(const char *guest_path);

// The runner's own files (boot image, content profile, patch file, rewrite
// table, param.sfo, pad files, the toggle file, save data records, audio
// dumps), opened as common/file_open.h says: a read never blocks and takes
// only a regular file, a write never goes through a link at the name. A
// refused name prints "Runtime: <path> is a named pipe, not a regular file;
// treated as missing" (or "; not written") and gives -1 or null as a
// missing file does; other failures keep errno quietly.
int own_file_open(const char *path, bool writable = false);
FILE *own_file_read(const char *path, const char *mode = "rb");
int own_file_create(const char *path, Common::FS::WriteMode mode, bool readable = false);
FILE *own_file_write(const char *path, const char *mode = "wb");
// The descriptor of `file`, opened at `path` through common/file_open.h,
// after the refusal's line when it was refused.
int own_file_kept(const char *path, const Common::FS::GuardedFile &file, bool writing);
// A temporary file made afresh (Common::FS::CreateTemporaryFile), or -1.
int own_file_temporary(const char *path);
